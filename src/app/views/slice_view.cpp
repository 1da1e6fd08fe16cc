// One slice view: grey texture cache, overlays in order, labels and the empty-workspace prompt.
#include "app/views/slice_view.hpp"
#include "app/widgets/widgets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/model/shown.hpp"
#include "app/platform/shell.hpp"
#include "app/views/box_view.hpp"
#include "app/views/context.hpp"
#include "app/views/draw_tools.hpp"
#include "app/views/overlays.hpp"
#include "base/large_blocks.hpp"
#include "base/text.hpp"
#include "render/render.hpp"

namespace qrv::app::views {

namespace {

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool same_volume(const std::weak_ptr<const volume::Volume>& w, const std::shared_ptr<const volume::Volume>& v) {
    return !w.expired() && !w.owner_before(v) && !v.owner_before(w);
}

void text_at(ImDrawList* dl, float size, ImVec2 p, ImVec2 anchor, ImU32 colour, const std::string& s) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 ext = font->CalcTextSizeA(size, 1.0e9f, 0.0f, s.c_str(), s.c_str() + s.size());
    dl->AddText(font, size, ImVec2(p.x - anchor.x * ext.x, p.y - anchor.y * ext.y), colour, s.c_str(),
                s.c_str() + s.size());
}

// The one window of all workspaces, kept in the stored values of its workspace's image, in real
// values of that image (HU for a CT); nothing when workspace `ws` holds that image itself.
std::optional<std::pair<double, double>> borrowed_window(const Model& model, int ws, std::pair<float, float> window) {
    const int wws = model.window_slot();
    if (wws < 0 || wws == ws) return std::nullopt;
    const auto& from = model.slots[static_cast<std::size_t>(wws)].study;
    if (!from || !from->volume) return std::nullopt;
    return real_window(model, ws, window, *from->volume);
}

// The window a pane of workspace `ws` draws `own` with, in `own`'s stored values: the window's
// numbers in its image's unit applied in this image's own unit (C 40 / W 400 of a CT in HU is
// C 40 / W 400 of a PET in SUV), not its stored steps taken as this image's steps.
std::pair<float, float> pane_window(const Model& model, int ws, std::pair<float, float> window,
                                    const volume::Volume& own) {
    if (!borrowed_window(model, ws, window)) return window;
    const auto real = real_window(model, ws, window, own);
    const double b = value_scale_of(own);
    return {static_cast<float>(real.first / b), static_cast<float>(real.second / b)};
}

}  // namespace

std::vector<std::pair<ImVec2, ImVec2>> fill_around(ImVec2 pane_min, ImVec2 pane_max, ImVec2 image_min,
                                                   ImVec2 image_max) {
    const float x0 = std::clamp(image_min.x, pane_min.x, pane_max.x);
    const float x1 = std::clamp(image_max.x, x0, pane_max.x);
    const float y0 = std::clamp(image_min.y, pane_min.y, pane_max.y);
    const float y1 = std::clamp(image_max.y, y0, pane_max.y);
    if (x0 >= x1 || y0 >= y1) return {{pane_min, pane_max}};
    std::vector<std::pair<ImVec2, ImVec2>> out;
    if (y0 > pane_min.y) out.emplace_back(pane_min, ImVec2(pane_max.x, y0));
    if (y1 < pane_max.y) out.emplace_back(ImVec2(pane_min.x, y1), pane_max);
    if (x0 > pane_min.x) out.emplace_back(ImVec2(pane_min.x, y0), ImVec2(x0, y1));
    if (x1 < pane_max.x) out.emplace_back(ImVec2(x1, y0), ImVec2(pane_max.x, y1));
    return out;
}

void plated_text(ImDrawList* dl, float size, ImVec2 p, ImVec2 anchor, ImU32 colour, const std::string& s) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 ext = font->CalcTextSizeA(size, 1.0e9f, 0.0f, s.c_str(), s.c_str() + s.size());
    const ImVec2 at(p.x - anchor.x * ext.x, p.y - anchor.y * ext.y);
    const float pad = std::round(0.25f * size);
    dl->AddRectFilled(ImVec2(at.x - pad, at.y - 0.5f * pad), ImVec2(at.x + ext.x + pad, at.y + ext.y + pad),
                      kPlateColour, 0.3f * size);
    dl->AddText(font, size, at, colour, s.c_str(), s.c_str() + s.size());
}

namespace {

// Each view's sagittal scrolling, by workspace and view (UI thread only).
volume::SagittalScrolls& sagittal_scrolls(int ws, int view_index) {
    static std::map<std::pair<int, int>, volume::SagittalScrolls> scrolls;
    return scrolls[{ws, view_index}];
}

// When each volume's last sagittal image was made, across all views (UI thread only).
volume::SagittalUse& sagittal_use() {
    static volume::SagittalUse use;
    return use;
}

}  // namespace

bool refresh_image(Shell& shell, ViewState& view, int ws, int view_index,
                   const std::shared_ptr<const volume::Volume>& volume, std::pair<float, float> window) {
    if (!volume) return false;
    const auto& k = view.image_key;
    if (k && same_volume(k->volume, volume) && k->slice == view.slice && same_bits(k->centre, window.first) &&
        same_bits(k->width, window.second))
        return false;
    const auto plane = static_cast<std::uint8_t>(view.plane);
    const auto [w, h] = render::plane_size(*volume, plane);
    if (w == 0 || h == 0 || w > 1u << 15 || h > 1u << 15) return false;
    // The view's own buffers: a new slice needs no allocation. The shared window is kept in stored
    // values, so in this volume's unit it is the window times the volume's value scale.
    const double s = std::isfinite(volume->value_scale) && volume->value_scale > 0.0 ? volume->value_scale : 1.0;
    // Sagittal planes scrolled through on one volume start its sagittal-ordered copy, so later
    // planes read whole rows; a volume only looked at (a phase of a 4D run) gets none, which would
    // double its memory for a plane or two (the library's rule: volume::SagittalScrolls).
    // A copy no view has made a sagittal image from for a while is given back (release_idle_sagittal_copies).
    if (plane == 1) {
        sagittal_use().shown(volume, shell.now());
        if (sagittal_scrolls(ws, view_index).shown(volume, view.slice)) volume::start_sagittal_copy(volume);
    }
    render::grey_plane(*volume, plane, view.slice, render::GreyWindow{window.first * s, window.second * s},
                       view.slice_buffer, view.pixel_buffer);
    upload_texture(shell, view.image_texture, fmt::format("img{}_{}", ws, view_index), static_cast<int>(w),
                   static_cast<int>(h), view.pixel_buffer);
    view.image_key = ImageKey{volume, view.slice, window.first, window.second};
    return true;
}

std::size_t release_idle_sagittal_copies(Shell& shell) {
    const auto released = sagittal_use().release_idle(shell.now());
    // The block cache would keep the freed pages resident (the kernel takes them only when short):
    // the copy was idle, so its memory goes back now.
    if (released.bytes > 0) large_blocks::release();
    if (released.next_in) shell.repaint_after(*released.next_in);
    return released.bytes;
}

std::string contents_summary(const loader::LoadedStudy& st) {
    std::vector<std::string> parts;
    auto add = [&](std::size_t n, const char* one, const char* many) {
        if (n > 0) parts.push_back(fmt::format("{} {}", n, n == 1 ? one : many));
    };
    add(st.planar_images.size(), "image", "images");
    add(st.structure_sets.size(), "structure set", "structure sets");
    add(st.seg_series.size(), "segmentation series", "segmentation series");
    add(st.doses.size(), "dose grid", "dose grids");
    add(st.plans.size(), "plan", "plans");
    add(st.registrations.size(), "registration", "registrations");
    add(st.records.size(), "treatment record", "treatment records");
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

void one_view(const Site& app, ImDrawList* dl, int ws, int view_index, ImVec2 pane_min, ImVec2 pane_max,
              bool several_slices, bool primary) {
    const auto ctx = app.view;
    if (ws < 0 || ws >= kWorkspaces || view_index < 0 || view_index > 2) return;
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.study) return;
    ViewState& view = slot.views[static_cast<std::size_t>(view_index)];
    view.plane = view_index;
    const std::shared_ptr<const volume::Volume> vol = slot.study->volume;

    dl->PushClipRect(pane_min, pane_max, true);
    if (!slot.has_volume()) {
        const bool light = ctx.theme == settings::Theme::Light;
        dl->AddRectFilled(pane_min, pane_max, light ? IM_COL32(205, 205, 205, 255) : IM_COL32(14, 14, 14, 255));
        dl->PopClipRect();
        return;
    }

    const std::size_t n = slices_along(*vol, view_index);
    if (view.slice >= n) view.slice = n > 0 ? n - 1 : 0;
    bool fused = false;
    if (ctx.shell) {
        refresh_image(*ctx.shell, view, ws, view_index, vol, pane_window(ctx.model, ws, ctx.window, *vol));
        refresh_view_caches(ctx, *ctx.shell, ws, view_index);
        fused = refresh_fusion_cache(ctx, *ctx.shell, ws, view_index);
    }

    const PlaneGeometry g = layout(*vol, view_index, view.slice, view.zoom, view.pan, pane_min, pane_max);
    const auto& picture = fused && view.fusion_texture ? view.fusion_texture : view.image_texture;
    // The opaque image hides what lies under it: the pane is filled black around it only, so a
    // software renderer does not shade those pixels twice every frame.
    if (picture) {
        for (const auto& [lo, hi] : fill_around(pane_min, pane_max, g.image_min, g.image_max))
            dl->AddRectFilled(lo, hi, IM_COL32(0, 0, 0, 255));
        dl->AddImage(picture->id, g.image_min, g.image_max);
    } else {
        dl->AddRectFilled(pane_min, pane_max, IM_COL32(0, 0, 0, 255));
    }
    paint_overlays(ctx, dl, ws, view_index, g, pane_min, pane_max);
    tool_previews(app, dl, ws, view_index, g, pane_min, pane_max);
    box_view(ctx, dl, ws, view_index, g, pane_min, pane_max);

    const float cy = 0.5f * (pane_min.y + pane_max.y);
    const float cx = 0.5f * (pane_min.x + pane_max.x);
    if (ctx.show_orientation_labels) {
        const std::string name = plane_name(view_index);
        const std::string title =
            ctx.model.open_slots().size() > 1 ? fmt::format("{} · {}", name, workspace_letter(ws)) : name;
        // The slice counter stays whole, at the right of the title's row while both fit there,
        // else on a row of its own under the pane's button bar; the title is shortened with "…" (its whole
        // text on hover) only when the pane is narrower than the title itself.
        const std::string counter = fmt::format("{}/{}", view.slice + 1, n);
        ImFont* font = ImGui::GetFont();
        // Every label at the UI font's size: none is drawn smaller than the panels' text.
        const float ui = ImGui::GetFontSize();
        const float counter_w = font->CalcTextSizeA(ui, 1.0e9f, 0.0f, counter.c_str()).x;
        const float title_w = font->CalcTextSizeA(ui, 1.0e9f, 0.0f, title.c_str()).x;
        const ImVec2 title_at(pane_min.x + 8.0f, pane_min.y + 5.0f);
        // Both plates' padding (a quarter of each size) and a gap of 4 points between them.
        const float beside = pane_max.x - 8.0f - counter_w - 3.0f - 4.0f - 4.0f - title_at.x;
        const bool one_row = title_w <= beside;
        const float room = std::max(one_row ? beside : pane_max.x - 8.0f - 4.0f - title_at.x, 1.0f);
        const std::string shown = widgets::fit_end(title, room, ui);
        const float shown_w = font->CalcTextSizeA(ui, 1.0e9f, 0.0f, shown.c_str()).x;
        plated_text(dl, ui, title_at, ImVec2(0.0f, 0.0f), IM_COL32(255, 255, 255, 255), shown);
        if (one_row)
            plated_text(dl, ui, ImVec2(pane_max.x - 8.0f, pane_min.y + 5.0f), ImVec2(1.0f, 0.0f),
                        IM_COL32(220, 220, 220, 255), counter);
        else
            plated_text(dl, ui, ImVec2(title_at.x, pane_min.y + 46.0f), ImVec2(0.0f, 0.0f),
                        IM_COL32(220, 220, 220, 255), counter);
        const std::string key = fmt::format("pane/{}/{}", workspace_letter(ws), name);
        widgets::note_text(key + "/title", title, shown, shown_w, room);
        widgets::note_text(key + "/counter", counter, counter, counter_w, pane_max.x - pane_min.x - 16.0f);
        // The one window of all workspaces speaks in the unit of its workspace's image: a pane whose
        // image is of another unit says which numbers its grey levels are, applied in its own unit.
        if (const int wws = ctx.model.window_slot(); wws >= 0 && wws != ws) {
            const std::string unit = value_unit(*ctx.model.slots[static_cast<std::size_t>(wws)].study);
            const std::string own_unit = value_unit(*slot.study);
            const auto real = borrowed_window(ctx.model, ws, ctx.window);
            if (unit != own_unit && real) {
                const std::string note =
                    fmt::format("grey: {}'s window C {} / W {} ({}) applied in {}", workspace_letter(wws),
                                text::plain(std::round(real->first * 100.0) / 100.0),
                                text::plain(std::round(real->second * 100.0) / 100.0), unit, own_unit);
                const float room = std::max(pane_max.x - pane_min.x - 16.0f, 1.0f);
                const std::string fitted = widgets::fit_end(note, room, ui);
                const float note_w = font->CalcTextSizeA(ui, 1.0e9f, 0.0f, fitted.c_str()).x;
                const ImVec2 at(pane_min.x + 8.0f, pane_max.y - 30.0f);
                plated_text(dl, ui, at, ImVec2(0.0f, 1.0f), IM_COL32(255, 220, 120, 255), fitted);
                widgets::note_text(key + "/window", note, fitted, note_w, room);
                if (fitted != note &&
                    ImGui::IsMouseHoveringRect(ImVec2(at.x, at.y - 16.0f), ImVec2(at.x + note_w, at.y)) &&
                    ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
                    ImGui::SetTooltip("%s", note.c_str());
            }
        }
        if (shown != title && ImGui::IsMouseHoveringRect(title_at, ImVec2(title_at.x + shown_w, title_at.y + 16.0f)) &&
            ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
            ImGui::SetTooltip("%s", title.c_str());
        const auto letters = orientation_letters(*vol, view_index);
        const ImU32 lc = IM_COL32(120, 200, 255, 255);
        text_at(dl, ui, ImVec2(pane_min.x + 8.0f, cy), ImVec2(0.0f, 0.5f), lc, std::string(1, letters[0]));
        text_at(dl, ui, ImVec2(pane_max.x - 8.0f, cy), ImVec2(1.0f, 0.5f), lc, std::string(1, letters[1]));
        // The top letter keeps clear of the title: past its plate when the title reaches the middle.
        const std::string top(1, letters[2]);
        const float top_half = 0.5f * font->CalcTextSizeA(ui, 1.0e9f, 0.0f, top.c_str()).x;
        const float past_title = title_at.x + shown_w + 4.0f + 3.0f + top_half;
        text_at(dl, ui, ImVec2(std::max(cx, past_title), pane_min.y + 4.0f), ImVec2(0.5f, 0.0f), lc, top);
        text_at(dl, ui, ImVec2(cx, pane_max.y - (several_slices ? 26.0f : 6.0f)), ImVec2(0.5f, 1.0f), lc,
                std::string(1, letters[3]));
    }

    if (primary && ws == 0 && ctx.model.jobs[kLoadJob])
        text_at(dl, 15.0f, ImVec2(cx, cy), ImVec2(0.5f, 0.5f), IM_COL32(255, 255, 255, 255),
                fmt::format("⏳ {}", ctx.model.jobs[kLoadJob]->progress->get()));
    dl->PopClipRect();
}

}  // namespace qrv::app::views
