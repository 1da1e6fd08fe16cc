// The save-image window's turn: the choice of rows kept valid for the screen, the picture size for
// the chosen resolution, and on "💾 Save" the file name and the armed picture request (in physical
// pixels of the main window), which the frame's picture step serves once the window is gone.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/dispatch/dispatch_internal.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "render/picture.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

namespace {

struct SaveRequests {
    bool save = false;
    bool close = false;
};

// Both tests read the by-value `enabled`, which `pick` cannot change, so BeginDisabled and
// EndDisabled stay paired.
void selectable(const DispatchCtx& ctx, const std::string& text, bool selected, bool enabled, std::string_view tip,
                const std::function<void()>& pick) {
    const widgets::RectScope scope(ctx.item_rects);
    if (!enabled) ImGui::BeginDisabled();
    if (widgets::chip(text, selected, fmt::format("save_image/{}", text))) pick();
    if (!enabled) ImGui::EndDisabled();
    widgets::tip(tip);
}

// `size` and `factor` were worked out before the body ran, so a row or resolution changed here
// shows fully in the size line from the next frame on. A missing `size` means the chosen row has
// no rectangle in this frame.
void save_image_body(const DispatchCtx& ctx, SaveImgDialog& d, const std::vector<int>& rows, bool multi,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> size, float factor, SaveRequests& rq) {
    ImGui::Dummy(ImVec2(460.0f, 0.0f));
    ImGui::PushTextWrapPos(0.0f);
    label(
        "A picture of the central area exactly as it is on screen: the panes as laid out, with their contours, "
        "dose, crosshair, labels and 3D surfaces.");
    ImGui::PopTextWrapPos();
    gap(6.0f);
    label("Rows");
    for (int ws : rows) {
        ImGui::SameLine();
        const auto row = static_cast<std::size_t>(ws);
        selectable(ctx, fmt::format("Workspace {}", workspace_letter(ws)), !d.what.all && d.what.row == row, true,
                   "That row on its own", [&] { d.what = ImgWhat{false, row}; });
    }
    ImGui::SameLine();
    selectable(ctx, "All", d.what.all, multi, "Every row together, one above the other",
               [&] { d.what = ImgWhat{true, 0}; });
    if (!multi) {
        ImGui::SameLine();
        weak("one workspace on screen");
    }
    label("Format");
    ImGui::SameLine();
    selectable(ctx, "PNG", d.format == 0, true,
               "Lossless, and every pixel is the one that was on screen. What a figure of an image with contours "
               "and text on it should be.",
               [&] { d.format = 0; });
    ImGui::SameLine();
    selectable(ctx, "JPEG", d.format == 1, true,
               "Smaller, and lossy: the compression puts rings around high-contrast edges, which is what a contour "
               "line and a slice counter are. For a quick look rather than a publication.",
               [&] { d.format = 1; });
    if (d.format == 1) {
        ImGui::SameLine(0.0f, 8.0f);
        label("Quality");
        ImGui::SameLine();
        const std::uint8_t lo = 40, hi = 100;
        ImGui::SetNextItemWidth(70.0f);
        ImGui::DragScalar("##quality", ImGuiDataType_U8, &d.quality, 1.0f, &lo, &hi, "%u",
                          ImGuiSliderFlags_AlwaysClamp);
    }
    label("Resolution");
    ImGui::SameLine();
    const std::uint32_t lo = 48, hi = 1200;
    ImGui::SetNextItemWidth(100.0f);
    ImGui::DragScalar("##dpi", ImGuiDataType_U32, &d.dpi, 10.0f, &lo, &hi, "%u DPI", ImGuiSliderFlags_AlwaysClamp);
    widgets::tip(
        "Written into the file, so the figure is placed at its intended physical size, and the image is "
        "resampled to match.");
    // A preset is highlighted only on an exact match. The explicit size, one digit wider than a
    // preset, keeps each Selectable from stretching over the rest of the line.
    for (std::uint32_t v : {150u, 300u, 600u}) {
        ImGui::SameLine();
        if (ImGui::Selectable(std::to_string(v).c_str(), d.dpi == v, 0, ImGui::CalcTextSize("6000"))) d.dpi = v;
    }
    if (size && size->first > 0 && size->second > 0) {
        // At least 1, against a division by zero; 2400 pixels at 300 DPI read as 8.00 inches.
        const float dpi = static_cast<float>(std::max<std::uint32_t>(d.dpi, 1));
        weak(fmt::format("{} × {} pixels, {:.2f} × {:.2f} inches at {} DPI", size->first, size->second,
                         static_cast<float>(size->first) / dpi, static_cast<float>(size->second) / dpi, d.dpi));
    } else {
        weak("Nothing to save: that row is not on screen.");
    }
    if (factor > 1.01f)
        weak(
            fmt::format("Enlarged ×{:.2f} from what the window draws. It scales the picture up so it prints at the "
                        "right size; it does not add detail that was never rendered.",
                        factor));
    gap(6.0f);
    rq.save = button(ctx, "save_image", "💾 Save", size.has_value());
    widgets::tip_always("Choose a file, then take the picture");
    ImGui::SameLine();
    rq.close = button(ctx, "save_image", "Close");
    if (d.message) {
        gap(4.0f);
        weak(*d.message);
    }
}

}  // namespace

std::uint64_t round_saturate(double v) {
    // Written as a negation so that NaN, for which the comparison is false, leaves here along with
    // zero and the negatives.
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    // The literal is not exact as a double and becomes 2^64, the first value that no longer fits;
    // converting that or more would be undefined behaviour. Below it, 2.5 gives 3 and 0.4 gives 0.
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// With rows {1, 3}, row 0 becomes row 1 and row 3 stays; "All" needs two rows, so with {2} it
// becomes row 2. No rows at all give row 0.
ImgWhat corrected(ImgWhat what, const std::vector<int>& rows) {
    const auto first = static_cast<std::size_t>(rows.empty() ? 0 : rows.front());
    if (what.all) return rows.size() < 2 ? ImgWhat{false, first} : what;
    const bool shown = std::find(rows.begin(), rows.end(), static_cast<int>(what.row)) != rows.end();
    return shown ? what : ImgWhat{false, first};
}

// "All" gives the smallest box around the drawn rows, gaps between them included: (0,0)-(800,300)
// and (0,310)-(800,600) give 0, 0, 800, 600. The result is empty when the chosen row, or under
// "All" every row, has no rectangle.
std::optional<std::array<float, 4>> region(const ImgWhat& what, const RowRects& rects) {
    if (!what.all) {
        const auto& r = rects[std::min<std::size_t>(what.row, 3)];
        if (!r) return std::nullopt;
        return std::array<float, 4>{r->first.x, r->first.y, r->second.x, r->second.y};
    }
    std::optional<std::array<float, 4>> u;
    for (const auto& r : rects) {
        if (!r) continue;
        // The first drawn row starts the box; starting from zeros would stretch it to the origin.
        if (!u) {
            u = std::array<float, 4>{r->first.x, r->first.y, r->second.x, r->second.y};
        } else {
            (*u)[0] = std::min((*u)[0], r->first.x);
            (*u)[1] = std::min((*u)[1], r->first.y);
            (*u)[2] = std::max((*u)[2], r->second.x);
            (*u)[3] = std::max((*u)[3], r->second.y);
        }
    }
    return u;
}

// Rows 0 and 1 under "All" with format 1 give view_AB.jpg; a format other than 1 is named png.
std::string default_image_name(const ImgWhat& what, const std::vector<int>& rows, std::uint8_t format) {
    std::string letters;
    if (what.all) {
        for (int ws : rows) letters += workspace_letter(ws);
    } else {
        letters += workspace_letter(static_cast<int>(std::min<std::size_t>(what.row, 3)));
    }
    return fmt::format("view_{}.{}", letters, format == 1 ? "jpg" : "png");
}

// Width and height come from the difference in points, scaled and rounded apart from the corner.
// At 1.5 pixels per point {10, 20, 110, 70} gives 15, 30, 150, 75.
std::array<std::uint64_t, 4> pixel_rect(const std::array<float, 4>& r, float ppp) {
    const double p = ppp;
    return {round_saturate(p * r[0]), round_saturate(p * r[1]),
            std::max<std::uint64_t>(round_saturate(p * (double(r[2]) - r[0])), 1),
            std::max<std::uint64_t>(round_saturate(p * (double(r[3]) - r[1])), 1)};
}

void save_image_turn(const DispatchCtx& ctx) {
    Dialogs& dl = ctx.dialogs;
    if (!dl.save_image) return;
    // The dialog is held in a local for the whole turn and goes back only if the window stays
    // open. dl.save_image is therefore empty meanwhile, which lets the picker's callback tell an
    // answer within the call from a later one.
    SaveImgDialog d = std::move(*dl.save_image);
    dl.save_image.reset();
    const std::vector<int> rows = open_slots(ctx.model.open);
    // Workspaces can open and close between frames, so the choice is repaired before anything
    // reads it.
    d.what = corrected(d.what, rows);
    const bool multi = rows.size() > 1;
    const float ppp = ctx.shell->pixels_per_point();
    const float factor = picture::scale_factor(d.dpi, ppp);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
    if (const auto r = region(d.what, ctx.row_rects)) {
        // The preview counts output pixels, enlargement included: 800 points at 1.5 pixels per
        // point and factor 2 make 2400.
        const double k = double(ppp) * factor;
        size = std::pair{round_saturate(((*r)[2] - (*r)[0]) * k), round_saturate(((*r)[3] - (*r)[1]) * k)};
    }
    SaveRequests rq;
    bool open = true;
    detach::tool_window(*ImGui::GetCurrentContext(), "save_image", "💾 Save image", open,
                        detach::Options{ImVec2(420.0f, 0.0f), true},
                        [&] { save_image_body(ctx, d, rows, multi, size, factor, rq); });
    dl.drawn.emplace_back("save_image");
    if (rq.save) {
        // Asked again because the body may have changed the row after `size` was worked out.
        if (const auto r = region(d.what, ctx.row_rects)) {
            // This rectangle is in window pixels without the enlargement; the DPI goes along
            // separately.
            const auto px = pixel_rect(*r, ppp);
            PendingSnapshot req;
            req.x = px[0];
            req.y = px[1];
            req.width = px[2];
            req.height = px[3];
            req.dpi = d.dpi;
            req.format = d.format;
            req.quality = d.quality;
            // The callback owns a copy of the request, so a later answer still carries the
            // rectangle, format and resolution as they were at the click.
            ctx.calls.choose_for(
                &Host::dispatching, "Save the image",
                pick::Ask{pick::Ask::Save{default_image_name(d.what, rows, d.format), std::nullopt, std::nullopt}},
                [req](const DispatchCtx& a, std::vector<fs::path> paths) mutable {
                    if (paths.empty()) return;
                    req.path = std::move(paths.back());
                    a.dialogs.pending_snapshot = std::move(req);
                    // A window stored meanwhile (an answer from the in-app browser) closes too.
                    if (a.dialogs.save_image) {
                        a.dialogs.snapshot_message = std::move(a.dialogs.save_image->message);
                        a.dialogs.save_image.reset();
                    }
                });
            // An answer given within the call has armed the request by now, and this flag has to
            // close the window, because the callback could not reach the dialog in the local.
            if (dl.pending_snapshot) rq.close = true;
        } else {
            // Drawn by the body in the next frame, once `d` has gone back.
            d.message = "that row is not on screen";
        }
    }
    if (open && !rq.close) {
        dl.save_image = std::move(d);
    } else {
        dl.snapshot_message = std::move(d.message);
    }
}

}  // namespace qrv::app::dispatch

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
const windows::Turn save_image_turn_row{"save_image", 30, &dispatch::save_image_turn};
}  // namespace
}  // namespace qrv::app
