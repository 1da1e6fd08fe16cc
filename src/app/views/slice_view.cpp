// One slice view: grey texture cache, pane layout, the screen/voxel mappings and the labels.
#include "app/views/slice_view.hpp"
#include "app/widgets/glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "render/render.hpp"

namespace qrv::app::views {

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_volume(const std::weak_ptr<const volume::Volume>& w, const std::shared_ptr<const volume::Volume>& v) {
    return !w.expired() && !w.owner_before(v) && !v.owner_before(w);
}

void text_at(ImDrawList* dl, float size, ImVec2 p, ImVec2 anchor, ImU32 colour, const std::string& s) {
    ImFont* font = ImGui::GetFont();
    const ImVec2 ext = font->CalcTextSizeA(size, 1.0e9f, 0.0f, s.c_str(), s.c_str() + s.size());
    dl->AddText(font, size, ImVec2(p.x - anchor.x * ext.x, p.y - anchor.y * ext.y), colour, s.c_str(),
                s.c_str() + s.size());
}

}  // namespace

const char* plane_name(int plane) {
    switch (plane) {
        case 0: return "Axial";
        case 1: return "Sagittal";
        default: return "Coronal";
    }
}

std::size_t slices_along(const volume::Volume& v, int plane) {
    return plane == 0 ? v.dims[2] : plane == 1 ? v.dims[0] : v.dims[1];
}

std::array<double, 3> PlaneGeometry::screen_to_voxel(ImVec2 p) const {
    const double u = (static_cast<double>(p.x) - image_min.x) / (scale * mm[0]) - 0.5;
    const double v = (static_cast<double>(p.y) - image_min.y) / (scale * mm[1]) - 0.5;
    switch (plane) {
        case 0: return {u, v, slice};
        case 1: return {slice, u, nz - 1.0 - v};
        default: return {u, slice, nz - 1.0 - v};
    }
}

ImVec2 PlaneGeometry::voxel_to_screen(const std::array<double, 3>& ijk) const {
    double h = 0.0;
    double w = 0.0;
    switch (plane) {
        case 0: h = ijk[0], w = ijk[1]; break;
        case 1: h = ijk[1], w = nz - 1.0 - ijk[2]; break;
        default: h = ijk[0], w = nz - 1.0 - ijk[2]; break;
    }
    return ImVec2(static_cast<float>(image_min.x + scale * mm[0] * (h + 0.5)),
                  static_cast<float>(image_min.y + scale * mm[1] * (w + 0.5)));
}

std::vector<ImVec2> PlaneGeometry::voxels_to_screen(std::span<const std::array<double, 3>> points) const {
    std::vector<ImVec2> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(voxel_to_screen(p));
    return out;
}

ImVec2 PlaneGeometry::plane_to_screen(float column, float row) const {
    return ImVec2(static_cast<float>(image_min.x + scale * mm[0] * (static_cast<double>(column) + 0.5)),
                  static_cast<float>(image_min.y + scale * mm[1] * (static_cast<double>(row) + 0.5)));
}

PlaneGeometry layout(const volume::Volume& v, int plane, std::size_t slice, float zoom, std::array<float, 2> pan,
                     ImVec2 pane_min, ImVec2 pane_max) {
    PlaneGeometry g;
    g.plane = plane == 0 ? 0 : plane == 1 ? 1 : 2;
    g.slice = static_cast<double>(slice);
    g.nz = static_cast<double>(v.dims[2]);
    const auto sz = render::plane_size(v, static_cast<std::uint8_t>(g.plane));
    g.size = {sz[0], sz[1]};
    switch (g.plane) {
        case 0: g.mm = {v.spacing.x, v.spacing.y}; break;
        case 1: g.mm = {v.spacing.y, v.spacing.z}; break;
        default: g.mm = {v.spacing.x, v.spacing.z}; break;
    }
    const double ext_x = static_cast<double>(g.size[0]) * g.mm[0];
    const double ext_y = static_cast<double>(g.size[1]) * g.mm[1];
    const double pw = static_cast<double>(pane_max.x) - pane_min.x;
    const double ph = static_cast<double>(pane_max.y) - pane_min.y;
    double m = std::min(pw / ext_x, ph / ext_y);
    if (std::isnan(m)) m = pw / ext_x;
    double fit = 0.97 * m;
    if (!(fit >= 0.01)) fit = 0.01;  // also catches NaN
    g.fit = fit;
    g.scale = zoom > 0.0f ? static_cast<double>(zoom) : fit;
    const double cx = 0.5 * (static_cast<double>(pane_min.x) + pane_max.x) + g.scale * pan[0];
    const double cy = 0.5 * (static_cast<double>(pane_min.y) + pane_max.y) + g.scale * pan[1];
    g.image_min =
        ImVec2(static_cast<float>(cx - 0.5 * g.scale * ext_x), static_cast<float>(cy - 0.5 * g.scale * ext_y));
    g.image_max =
        ImVec2(static_cast<float>(cx + 0.5 * g.scale * ext_x), static_cast<float>(cy + 0.5 * g.scale * ext_y));
    return g;
}

char direction_letter(const Vec3& d) {
    const double ax = std::abs(d.x);
    const double ay = std::abs(d.y);
    const double az = std::abs(d.z);
    if (ax >= ay && ax >= az) return d.x < 0.0 ? 'R' : 'L';
    if (ay >= az) return d.y < 0.0 ? 'A' : 'P';
    return d.z < 0.0 ? 'I' : 'S';
}

std::array<char, 4> orientation_letters(const volume::Volume& v, int plane) {
    const Vec3 right = plane == 1 ? v.col_dir : v.row_dir;
    const Vec3 down = plane == 0 ? v.col_dir : v.normal * -1.0;
    return {direction_letter(right * -1.0), direction_letter(right), direction_letter(down * -1.0),
            direction_letter(down)};
}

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
    const auto grey = render::slice_to_gray(*volume, plane, view.slice, window.first, window.second);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(grey.data()), grey.size() * 4);
    const int wi = static_cast<int>(w);
    const int hi = static_cast<int>(h);
    if (view.image_texture && view.image_texture->width == wi && view.image_texture->height == hi) {
        shell.update_texture(view.image_texture->id, wi, hi, bytes);
    } else {
        if (view.image_texture) shell.free_texture(view.image_texture->id);
        view.image_texture =
            Texture{shell.create_texture(fmt::format("img{}_{}", ws, view_index), wi, hi, bytes), wi, hi};
    }
    view.image_key = ImageKey{volume, view.slice, window.first, window.second};
    return true;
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

void one_view(ViewerApp& app, ImDrawList* dl, int ws, int view_index, ImVec2 pane_min, ImVec2 pane_max,
              bool several_slices, bool primary) {
    if (ws < 0 || ws >= kWorkspaces || view_index < 0 || view_index > 2) return;
    StudySlot& slot = app.slots[static_cast<std::size_t>(ws)];
    if (!slot.study) return;
    ViewState& view = slot.views[static_cast<std::size_t>(view_index)];
    view.plane = view_index;
    const std::shared_ptr<const volume::Volume> vol = slot.study->volume;

    dl->PushClipRect(pane_min, pane_max, true);
    if (!slot.has_volume()) {
        const bool light = app.theme == settings::Theme::Light;
        dl->AddRectFilled(pane_min, pane_max, light ? IM_COL32(205, 205, 205, 255) : IM_COL32(14, 14, 14, 255));
        if (primary) {
            const ImVec2 c(0.5f * (pane_min.x + pane_max.x), 0.5f * (pane_min.y + pane_max.y));
            const ImU32 fg = light ? IM_COL32(20, 20, 20, 255) : IM_COL32(255, 255, 255, 255);
            text_at(dl, 15.0f, ImVec2(c.x, c.y - 40.0f), ImVec2(0.5f, 0.0f), fg,
                    fmt::format("Workspace {} has no image volume", workspace_letter(ws)));
            const std::string list = contents_summary(*slot.study);
            text_at(dl, 13.0f, ImVec2(c.x, c.y - 18.0f), ImVec2(0.5f, 0.0f), fg,
                    list.empty() ? std::string("Nothing in it can be reconstructed into slices.")
                                 : fmt::format("{} - open them from the panel on the left.", list));
            ImGui::SetCursorScreenPos(ImVec2(c.x - 120.0f, c.y + 14.0f - 14.0f));
            ImGui::PushID(ws);
            if (ImGui::Button(glyphs::map("📂 Add DICOM folder").c_str(), ImVec2(240.0f, 28.0f)) && app.shell) {
                app.choose(fmt::format("Select DICOM folder to add to workspace {}", workspace_letter(ws)),
                           pick::Ask{pick::Ask::Folder{}}, [ws](ViewerApp& a, std::vector<std::filesystem::path> dirs) {
                               a.start_load(ws, std::move(dirs.back()));
                           });
            }
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("Add an image series to this workspace so the views have slices to show");
            ImGui::PopID();
        }
        dl->PopClipRect();
        return;
    }

    const std::size_t n = slices_along(*vol, view_index);
    if (view.slice >= n) view.slice = n > 0 ? n - 1 : 0;
    if (app.shell) refresh_image(*app.shell, view, ws, view_index, vol, app.window);

    const PlaneGeometry g = layout(*vol, view_index, view.slice, view.zoom, view.pan, pane_min, pane_max);
    dl->AddRectFilled(pane_min, pane_max, IM_COL32(0, 0, 0, 255));
    if (view.image_texture) dl->AddImage(view.image_texture->id, g.image_min, g.image_max);
    if (app.show_crosshair) {
        const ImVec2 c = g.voxel_to_screen(slot.cursor);
        const ImU32 col = IM_COL32(120, 255, 120, 110);
        if (c.y >= pane_min.y && c.y <= pane_max.y)
            dl->AddLine(ImVec2(pane_min.x, c.y), ImVec2(pane_max.x, c.y), col, 1.0f);
        if (c.x >= pane_min.x && c.x <= pane_max.x)
            dl->AddLine(ImVec2(c.x, pane_min.y), ImVec2(c.x, pane_max.y), col, 1.0f);
    }

    const std::string name = plane_name(view_index);
    const std::string title = app.open_slots().size() > 1 ? fmt::format("{} · {}", name, workspace_letter(ws)) : name;
    text_at(dl, 14.0f, ImVec2(pane_min.x + 6.0f, pane_min.y + 4.0f), ImVec2(0.0f, 0.0f), IM_COL32(255, 255, 255, 255),
            title);
    text_at(dl, 12.0f, ImVec2(pane_max.x - 6.0f, pane_min.y + 4.0f), ImVec2(1.0f, 0.0f), IM_COL32(220, 220, 220, 255),
            fmt::format("{}/{}", view.slice + 1, n));
    const auto letters = orientation_letters(*vol, view_index);
    const ImU32 lc = IM_COL32(120, 200, 255, 255);
    const float cy = 0.5f * (pane_min.y + pane_max.y);
    const float cx = 0.5f * (pane_min.x + pane_max.x);
    text_at(dl, 12.0f, ImVec2(pane_min.x + 8.0f, cy), ImVec2(0.0f, 0.5f), lc, std::string(1, letters[0]));
    text_at(dl, 12.0f, ImVec2(pane_max.x - 8.0f, cy), ImVec2(1.0f, 0.5f), lc, std::string(1, letters[1]));
    text_at(dl, 12.0f, ImVec2(cx, pane_min.y + 4.0f), ImVec2(0.5f, 0.0f), lc, std::string(1, letters[2]));
    text_at(dl, 12.0f, ImVec2(cx, pane_max.y - (several_slices ? 26.0f : 6.0f)), ImVec2(0.5f, 1.0f), lc,
            std::string(1, letters[3]));

    if (primary && ws == 0 && app.load_job)
        text_at(dl, 15.0f, ImVec2(cx, cy), ImVec2(0.5f, 0.5f), IM_COL32(255, 255, 255, 255),
                fmt::format("⏳ {}", app.load_job->progress->get()));
    dl->PopClipRect();
}

}  // namespace qrv::app::views
