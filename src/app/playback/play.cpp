// Playback runs: start/stop rules, the frame-order rule and the per-frame step.
#include "app/playback/play.hpp"

#include <algorithm>

#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/state/playback/state.hpp"
#include "app/views/cursor.hpp"

namespace qrv::app::play {

namespace {

std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Without a shell the clock stands at 0.
double clock_now(const PlayingView& ctx) { return ctx.shell != nullptr ? ctx.shell->now() : 0.0; }

void repaint_after(const Playing& ctx, double seconds) {
    if (ctx.shell != nullptr) ctx.shell->repaint_after(std::max(seconds, 0.0));
}

bool synced_pair(const PlayingView& ctx) { return ctx.sync_workspaces && ctx.model.both_volumes(); }

// Whether the run may take another step (the tick's checks).
bool can_go_on(const PlayingView& ctx, const PlayTarget& t) {
    // Checked afresh on every tick, because a study, cache or log can go away between frames. The
    // tick relies on it: it subtracts 1 from the count and dereferences the cache and the move log
    // without testing them again.
    if (t.ws < 0 || t.ws >= kWorkspaces) return false;
    switch (t.kind) {
        case RunKind::Slices: return t.pane >= 0 && t.pane <= 2 && view_count(ctx, t.ws, t.pane) >= 2;
        case RunKind::Phases: return phase_cache_ready(ctx, t.ws);
        case RunKind::DynamicLog: {
            const auto& log = ctx.play.move_log;
            return log && log->workspace() == t.ws && log->dynamic() && log->entries() >= 2;
        }
    }
    return false;
}

}  // namespace

// Gives the next index and the direction to go on with, or nothing when the run is over. A step of
// 0 counts as 1. A single frame repeats in Loop and Bounce and ends the run in Once.
std::optional<std::pair<std::uint64_t, std::int32_t>> advance(std::uint64_t current, std::uint64_t count,
                                                              std::uint64_t step, std::int32_t direction,
                                                              EndMode mode) {
    if (count == 0) return std::nullopt;
    if (count == 1) {
        if (mode == EndMode::Once) return std::nullopt;
        return std::pair{std::uint64_t{0}, direction};
    }
    // Indices and steps beyond the signed range cannot name a frame; keep the arithmetic exact.
    const auto n = static_cast<__int128>(count);
    const __int128 s = step == 0 ? 1 : static_cast<__int128>(step);
    const __int128 d = direction >= 0 ? s : -s;
    const std::int32_t sign = direction >= 0 ? 1 : -1;
    const __int128 cur = static_cast<__int128>(current);
    const __int128 next = cur + d;
    if (next >= 0 && next < n) return std::pair{static_cast<std::uint64_t>(next), sign};
    switch (mode) {
        case EndMode::Loop: {
            // The remainder keeps the sign of `next`, hence the correction: with 10 frames,
            // stepping back 3 from 1 gives -2, which becomes 8. Forward from 8 by 3 gives 11, then
            // 1.
            __int128 r = next % n;
            if (r < 0) r += n;
            return std::pair{static_cast<std::uint64_t>(r), sign};
        }
        case EndMode::Bounce: {
            // Turns round from the current frame, so the end frame is not shown twice: of 10
            // frames, 9 with step 1 goes to 8, and 8 with step 3 goes to 5. The clamp covers steps
            // longer than the way back.
            const __int128 back = std::clamp<__int128>(cur - d, 0, n - 1);
            return std::pair{static_cast<std::uint64_t>(back), static_cast<std::int32_t>(-sign)};
        }
        case EndMode::Once: return std::nullopt;
    }
    return std::nullopt;
}

// Returns 0 for a bad workspace or pane and for a missing volume, which can_go_on treats as
// nothing to play.
std::size_t view_count(const PlayingView& ctx, int ws, int pane) {
    if (ws < 0 || ws >= kWorkspaces || pane < 0 || pane > 2) return 0;
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.has_volume()) return 0;
    const auto& dims = s.study->volume->dims;
    switch (s.views[static_cast<std::size_t>(pane)].plane) {
        case 1: return dims[0];
        case 2: return dims[1];
        default: return dims[2];
    }
}

// Drops the pending run too, or a phase read finishing later would start playing after the stop.
// The read itself goes on.
void stop(const Playing& ctx) {
    ctx.play.run.reset();
    ctx.play.pending.reset();
}

void stop_phases_of(const Playing& ctx, int ws) {
    PlayState& ps = ctx.play;
    if (ps.run && ps.run->target.kind == RunKind::Phases && ps.run->target.ws == ws) ps.run.reset();
    if (ps.pending && ps.pending->kind == RunKind::Phases && ps.pending->ws == ws) ps.pending.reset();
}

// Does not look at the sync switch; callers test synced_pair first.
std::vector<int> sync_phase_partners(const PlayingView& ctx, int slot) {
    std::vector<int> out;
    for (int s : ctx.model.open_slots())
        if (s != slot && fourd_phases(ctx.model.slots, s)) out.push_back(s);
    return out;
}

// The same target again stops the run; another pane of the same workspace takes it over instead.
// Phases start only when the caches of the workspace and its synced partners are ready. A missing
// one is read while the target waits in `pending`, and resume_pending comes back here for the
// next.
void toggle_play(const Playing& ctx, PlayTarget target, double now) {
    PlayState& ps = ctx.play;
    if (ps.run && ps.run->target.kind == target.kind && ps.run->target.ws == target.ws) {
        if (target.kind != RunKind::Slices || ps.run->target.pane == target.pane) {
            stop(ctx);
            return;
        }
    } else if (target.kind == RunKind::Phases) {
        if (!phase_cache_ready(ctx, target.ws)) {
            // Set before the read is started, because start_phase_cache clears it when it refuses.
            // In the other order a refused run would stay pending.
            ps.pending = target;
            start_phase_cache(ctx, target.ws);
            return;
        }
        if (synced_pair(ctx))
            for (int p : sync_phase_partners(ctx, target.ws))
                if (!phase_cache_ready(ctx, p)) {
                    ps.pending = target;
                    start_phase_cache(ctx, p);
                    return;
                }
    }
    // Counting from `now` leaves the current frame up for one full interval before the first step.
    ps.run = Run{target, now, 1};
}

void resume_pending(const Playing& ctx, int s) {
    PlayState& ps = ctx.play;
    if (!ps.pending) return;
    const PlayTarget t = *ps.pending;
    // A partner's cache counts as well, since the run may have been waiting for that one.
    bool wanted = t.ws == s;
    if (!wanted && synced_pair(ctx)) {
        const auto partners = sync_phase_partners(ctx, t.ws);
        wanted = std::find(partners.begin(), partners.end(), s) != partners.end();
    }
    if (!wanted) return;
    // Cleared before the call, as toggle_play may set it again to wait for a further partner.
    ps.pending.reset();
    toggle_play(ctx, t, clock_now(ctx));
}

// Takes at most one step per frame and asks the shell for the next repaint, so a run keeps itself
// going without constant redrawing.
void playback_tick(const Playing& ctx) {
    PlayState& ps = ctx.play;
    if (!ps.run) return;
    const PlayTarget t = ps.run->target;
    if (!can_go_on(ctx, t)) {
        stop(ctx);
        return;
    }
    // Holds the current frame until the capture is done. last_step is left alone, so the wait
    // shows up as elapsed time.
    if (ps.capture_waiting) {
        repaint_after(ctx, 0.0);
        return;
    }
    // Bounds the interval between 1/60 s and 4 s and rules out a division by zero.
    const double rate = std::clamp(static_cast<double>(ps.speeds[static_cast<std::size_t>(t.kind)]), 0.25, 60.0);
    const double interval = 1.0 / rate;
    const double now = clock_now(ctx);
    const double elapsed = now - ps.run->last_step;
    if (elapsed < interval) {
        repaint_after(ctx, interval - elapsed);
        return;
    }
    int direction = ps.run->direction;
    switch (t.kind) {
        case RunKind::Slices: {
            const std::size_t count = view_count(ctx, t.ws, t.pane);
            ViewState& view = ctx.model.slots[at(t.ws)].views[static_cast<std::size_t>(t.pane)];
            const std::size_t current = std::min(view.slice, count - 1);
            const auto next = advance(current, count, ps.slice_step, direction, ps.end_mode);
            if (!next) {
                stop(ctx);
                return;
            }
            view.slice = static_cast<std::size_t>(next->first);
            direction = next->second;
            views::carry_slice(ctx.cursors(), t.ws, static_cast<std::size_t>(t.pane), view.slice);
            break;
        }
        case RunKind::DynamicLog: {
            MoveLog& log = *ps.move_log;
            const std::size_t count = log.entries();
            const auto shown = log.shown();
            // With no step shown the log counts as standing at its last entry, so a forward run in
            // Loop mode begins at entry 0.
            const std::size_t current = shown ? std::min(*shown, count - 1) : count - 1;
            const auto next = advance(current, count, 1, direction, ps.end_mode);
            if (!next) {
                stop(ctx);
                return;
            }
            direction = next->second;
            (void)log.show_log_step(static_cast<std::size_t>(next->first));
            break;
        }
        case RunKind::Phases: {
            const std::size_t count = ps.caches[at(t.ws)]->volumes.size();
            const auto cur = current_phase(ctx.model.slots, t.ws);
            // When the active series is not one of the phases, counting starts from phase 0.
            const auto next = advance(cur ? cur->first : 0, count, 1, direction, ps.end_mode);
            if (!next) {
                stop(ctx);
                return;
            }
            direction = next->second;
            const auto k = static_cast<std::size_t>(next->first);
            show_phase(ctx, t.ws, k);
            if (count > 0 && synced_pair(ctx)) {
                for (int q : sync_phase_partners(ctx, t.ws)) {
                    // A partner whose cache no longer matches its group would get another
                    // group's volume under this index: only ready partners step.
                    if (!phase_cache_ready(ctx, q)) continue;
                    const std::size_t m = ps.caches[at(q)]->volumes.size();
                    if (m == 0) continue;
                    // Partners with a different number of phases are matched by their share of the
                    // cycle: phase 5 of 10 gives 5 * 8 / 10 = 4 in a partner with 8.
                    std::size_t j =
                        m == count ? k : static_cast<std::size_t>(static_cast<unsigned __int128>(k) * m / count);
                    j = std::min(j, m - 1);
                    show_phase(ctx, q, j);
                }
            }
            break;
        }
    }
    ++ps.frames_shown;
    // A slightly late frame keeps the schedule, so the average rate holds: at 10 per second, a
    // step taken 0.13 s after the last is booked at 0.1 s and the next is due in 0.07 s. From two
    // intervals on, the schedule restarts at `now`, which avoids a burst of catch-up steps.
    const double last = elapsed < 2.0 * interval ? ps.run->last_step + interval : now;
    ps.run->direction = direction;
    ps.run->last_step = last;
    repaint_after(ctx, last + interval - now);
}

}  // namespace qrv::app::play
