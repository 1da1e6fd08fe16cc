/*
 * Turns window screenshots into files, either a picture sequence of a playback run or a single
 * snapshot. A recording is armed by the answered file dialog, starts running when a run with a
 * drawn pane appears, and is moved out of the recorder when it ends, before its file is written.
 * In the per-frame step a picture requested in one frame is collected in a later one, with the
 * waiting flag linking the two and copied into the play state. The snapshot follows the same
 * request-then-collect pattern through its own pending request. Failures end up as message text
 * for the user, not as errors to the caller.
 */
#include "app/record/capture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "app/dispatch/dispatch.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/play.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/record/record.hpp"
#include "base/text.hpp"

namespace qrv::app::record {

namespace fs = std::filesystem;

namespace {

// Reduces the play target to the recorder's own form, with the kind as a byte, so that later
// frames can compare the live run with the one picked up.
RecTarget target_of(const play::PlayTarget& t) { return RecTarget{static_cast<std::uint8_t>(t.kind), t.ws, t.pane}; }

// The pane of the current run as (workspace, pane byte), 255 for the 3D scene.
std::optional<std::array<std::uint64_t, 4>> pane_rect(const RecordCtx& ctx, const play::PlayTarget& t) {
    // The result is x, y, width and height in physical pixels, the units a screenshot is cut in.
    // An origin counts only if it lies in the run's own workspace; otherwise a slice run falls
    // back to its target pane.
    const play::PlayState& ps = ctx.play;
    std::optional<std::pair<int, settings::PaneKind>> pane;
    if (ps.run_origin && ps.run_origin->ws == t.ws) {
        pane = std::pair{t.ws, ps.run_origin->pane == 255 ? settings::PaneKind::ThreeD
                                                          : static_cast<settings::PaneKind>(ps.run_origin->pane)};
    } else if (t.kind == play::RunKind::Slices) {
        // The clamp keeps the cast on one of the three plane panes even if the target carries
        // another number.
        pane = std::pair{t.ws, static_cast<settings::PaneKind>(std::clamp(t.pane, 0, 2))};
    }
    for (const auto& r : ctx.pane_rects) {
        if (r.ws != t.ws) continue;
        // Phases and log steps without an origin take the first pane of the workspace's row.
        if (pane && r.kind != pane->second) continue;
        const double p = ctx.shell->pixels_per_point();
        // Pane rectangles are in GUI points, so a pane from x = 10 to x = 210 at 1.5 pixels per
        // point gives x = 15 and width 300. Width and height are at least 1, so a collapsed pane
        // still gives a rectangle that is not empty.
        return std::array<std::uint64_t, 4>{
            dispatch::round_saturate(r.min.x * p), dispatch::round_saturate(r.min.y * p),
            std::max<std::uint64_t>(dispatch::round_saturate((double(r.max.x) - r.min.x) * p), 1),
            std::max<std::uint64_t>(dispatch::round_saturate((double(r.max.y) - r.min.y) * p), 1)};
    }
    // No matching pane was drawn in this frame; the caller then leaves the recording armed and
    // tries again on the next one.
    return std::nullopt;
}

// Copies the waiting flag into the play state. It has to run after the flag or the recording
// itself changes, or the play state keeps a stale value.
void sync_waiting(const Recorder& rr, play::PlayState& ps) {
    ps.capture_waiting = rr.recording && rr.recording->waiting;
}
void sync_waiting(const RecordCtx& ctx) { sync_waiting(ctx.rec, ctx.play); }

}  // namespace

// Reads the position from the workspace as it is now, not from the run, so it matches what is
// displayed. Workspace and pane are range-checked first because both index fixed arrays. No
// position is a normal answer, and the cycle test then ignores that frame.
std::optional<std::size_t> run_position(const RecordCtx& ctx) {
    const play::PlayState& ps = ctx.play;
    if (!ps.run) return std::nullopt;
    const play::PlayTarget& t = ps.run->target;
    if (t.ws < 0 || t.ws > 3) return std::nullopt;
    switch (t.kind) {
        case play::RunKind::Slices: {
            if (t.pane < 0 || t.pane > 2) return std::nullopt;
            return ctx.model.slots[static_cast<std::size_t>(t.ws)].views[static_cast<std::size_t>(t.pane)].slice;
        }
        case play::RunKind::Phases: {
            const auto c = play::current_phase(ctx.model.slots, t.ws);
            if (!c) return std::nullopt;
            return c->first;
        }
        case play::RunKind::DynamicLog:
            if (!ps.move_log) return std::nullopt;
            return ps.move_log->shown();
    }
    return std::nullopt;
}

void arm_recording(const RecordCtx& ctx) {
    Recorder& r = ctx.rec;
    const RecFormat format = r.record_format;
    // A limit of 0 would end the recording at its first check, before any picture, so it counts as
    // 1. Format and limit are copied now, and later changes to the controls do not affect this
    // recording.
    const std::size_t limit = std::max<std::uint32_t>(r.record_limit, 1);
    // The recorder and the run are feature states the viewer owns: they outlive the choice.
    auto then = [format, limit, &rec = ctx.rec, &ps = ctx.play](Host& /*host*/, std::vector<fs::path> paths) {
        // An answer without a path leaves the recorder and its last message as they were.
        if (paths.empty() || paths.back().empty()) return;
        rec.record_message.reset();
        Recording armed;
        armed.path = std::move(paths.back());
        armed.limit = limit;
        armed.format = format;
        rec.recording = std::move(armed);
        sync_waiting(rec, ps);
    };
    if (format == RecFormat::PngFrames)
        ctx.calls.choose_on_host("Folder for the recorded frames", pick::Ask{pick::Ask::Folder{}}, then);
    else
        ctx.calls.choose_on_host("Save the recording",
                                 pick::Ask{pick::Ask::Save{"playback.gif", std::nullopt, std::nullopt}}, then);
}

// Works in two halves: first it stores the picture asked for earlier, then it decides whether to
// start, end or ask for the next one. Storing comes first so that the limit and cycle checks below
// already count the new picture.
void recording_capture_step(const RecordCtx& ctx) {
    Recorder& rr = ctx.rec;
    if (!rr.recording) {
        ctx.play.capture_waiting = false;
        return;
    }
    play::PlayState& ps = ctx.play;
    const std::shared_ptr<const Screenshot> shot = ctx.shell->screenshot();
    bool cycle_complete = false;
    {
        Recording& rec = *rr.recording;
        if (shot && rec.waiting) {
            // Cleared whatever becomes of the picture, since otherwise no further one would be
            // requested.
            rec.waiting = false;
            if (rec.state == RecState::Running) {
                std::optional<Picture> c;
                try {
                    // The cut can yield nothing; such a step adds no frame and takes no part in
                    // the cycle test. After the move below, the optional still holds a
                    // (moved-from) value, so the later test of it still means that a frame was
                    // stored.
                    c = picture::cut(*shot, rec.rect[0], rec.rect[1], rec.rect[2], rec.rect[3]);
                    if (c) rec.frames.push_back(std::move(*c));
                } catch (const std::bad_alloc&) {
                    // No room for another frame: end as "⏹ Stop and save" does, keeping the others.
                    sync_waiting(ctx);
                    finish_recording(ctx, false);
                    return;
                }
                if (c) {
                    // A cycle is complete when the run has left its first recorded position and
                    // come back. A loop over four phases started at phase 2 shows 2, 3, 0, 1, 2;
                    // the fifth picture repeats the first and is dropped, so four frames remain
                    // and the GIF loops without a doubled frame. Without the left-start flag, a
                    // second picture at the starting position would end the recording at once.
                    const auto pos = run_position(ctx);
                    if (!rec.first_position) {
                        rec.first_position = pos;
                    } else if (pos && *pos != *rec.first_position) {
                        rec.left_start = true;
                    } else if (pos && *pos == *rec.first_position && rec.left_start) {
                        rec.frames.pop_back();
                        cycle_complete = true;
                    }
                }
            }
        }
    }
    Recording& rec = *rr.recording;
    if (rec.state == RecState::Armed) {
        // Stays armed while nothing plays or the pane is not drawn.
        if (!ps.run) return sync_waiting(ctx);
        const auto rect = pane_rect(ctx, ps.run->target);
        if (!rect) return sync_waiting(ctx);
        rec.state = RecState::Running;
        rec.first_position.reset();
        rec.target = target_of(ps.run->target);
        // The rectangle and the speed are fixed at pick-up, so a later change of layout or speed
        // does not reach the frames or the GIF's rate.
        rec.rect = *rect;
        rec.fps = ps.speeds[static_cast<std::size_t>(ps.run->target.kind)];
        rec.left_start = false;
        // An empty last step differs from any frame count, so the first picture is requested in
        // this same call.
        rec.last_step.reset();
    } else {
        // The pane matters for slice runs alone, because phases and log steps change the whole
        // workspace.
        const bool same_run = ps.run && target_of(ps.run->target).kind == rec.target.kind &&
                              ps.run->target.ws == rec.target.ws &&
                              (ps.run->target.kind != play::RunKind::Slices || ps.run->target.pane == rec.target.pane);
        if (!same_run) return finish_recording(ctx, false);
        // With a limit of 3, the third stored picture ends the recording in the same call, before
        // a fourth is requested.
        if (rec.frames.size() >= rec.limit) return finish_recording(ctx, true);
        if (cycle_complete) return finish_recording(ctx, false);
    }
    // One request per step of the run: frames drawn while the step count stands still add no
    // duplicates. The immediate repaint keeps the window drawing so that the picture can arrive.
    if (!rec.waiting && rec.last_step != ps.frames_shown) {
        rec.last_step = ps.frames_shown;
        rec.waiting = true;
        ctx.shell->request_screenshot();
        ctx.shell->repaint_after(0.0);
    }
    sync_waiting(ctx);
}

void finish_recording(const RecordCtx& ctx, bool limit_reached) {
    Recorder& rr = ctx.rec;
    if (!rr.recording) return;
    // The recording is taken out before anything is written, so the recorder is idle again whether
    // or not the write succeeds, and a second call returns early.
    Recording rec = std::move(*rr.recording);
    rr.recording.reset();
    ctx.play.capture_waiting = false;
    if (rec.frames.empty()) {
        rr.record_message = rec.state == RecState::Armed ? "Recording cancelled before a run started."
                                                         : "Nothing was recorded: the run ended first.";
        return;
    }
    const std::string suffix = limit_reached ? " (the frame limit was reached)" : "";
    const std::string where = text::lossy_utf8(rec.path);
    if (rec.format == RecFormat::PngFrames) {
        // The PNG writer reports its own count of files, while the GIF message uses the number of
        // frames held. The frame rate goes into the GIF alone.
        const auto n = picture::write_pngs(rec.path, rec.frames);
        rr.record_message = n ? fmt::format("{} frames written to {}{}", *n, where, suffix)
                              : fmt::format("Could not write the recording: {}", n.error().chain());
    } else {
        const auto w = picture::write_gif(rec.path, rec.frames, rec.fps);
        rr.record_message = w ? fmt::format("{} frames written to {}{}", rec.frames.size(), where, suffix)
                              : fmt::format("Could not write the recording: {}", w.error().chain());
    }
}

void recording_row(const RecordCtx& ctx) {
    recording_controls(ctx.rec, ctx.item_rects, [&](RowClick click) {
        switch (click) {
            case RowClick::Record: arm_recording(ctx); break;
            case RowClick::Stop: finish_recording(ctx, false); break;
        }
    });
}

}  // namespace qrv::app::record

namespace qrv::app::snapshot {

// Passes through three stages over several frames: count down, request once, then wait for the
// picture.
void snapshot_capture_step(const SnapCtx& ctx) {
    auto& pending = ctx.dialogs.pending_snapshot;
    if (!pending) return;
    if (pending->countdown > 0) {
        --pending->countdown;
        ctx.shell->repaint_after(0.0);
        return;
    }
    // The flag makes the request a single one, however many frames pass before the picture
    // arrives.
    if (!pending->requested) {
        pending->requested = true;
        ctx.shell->request_screenshot();
        ctx.shell->repaint_after(0.0);
        return;
    }
    const std::shared_ptr<const Screenshot> shot = ctx.shell->screenshot();
    if (!shot) return;
    // The request is cleared before the work starts, so a failed cut or write is reported once and
    // not repeated on the next frame.
    const dispatch::PendingSnapshot req = std::move(*pending);
    pending.reset();
    bool written = false;
    std::string outcome;
    try {
        const auto c = picture::cut(*shot, req.x, req.y, req.width, req.height);
        if (!c) {
            outcome = "The row moved out from under the picture before it was taken; nothing was written.";
        } else {
            // The wanted resolution is turned into a scale relative to the screen's, so the
            // reported size is that of the resampled picture, not of the area on screen.
            const float f = picture::scale_factor(req.dpi, ctx.shell->pixels_per_point());
            const picture::Picture pic = picture::resample(*c, f);
            const Status w = req.format == 1 ? picture::write_jpeg(req.path, pic, req.dpi, req.quality)
                                             : picture::write_png(req.path, pic, req.dpi);
            written = w.has_value();
            outcome = w ? fmt::format("{} × {} pixels written to {}", pic.width, pic.height, text::lossy_utf8(req.path))
                        : fmt::format("Could not write the image: {}", w.error().chain());
        }
    } catch (const std::bad_alloc&) {
        outcome = fmt::format("Could not write the image: write {}: the picture does not fit in memory",
                              text::lossy_utf8(req.path));
    }
    // The save-image window is gone by now: a failure also goes to the "Error" window, so the user
    // learns that no file was written. (A "Done" window for a success would stand in the next
    // picture.)
    if (!written) ctx.model.status = outcome;
    ctx.dialogs.snapshot_message = std::move(outcome);
}

}  // namespace qrv::app::snapshot
