// Workspace rows and panes of the central area.
#include "app/central/rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/views/context.hpp"
#include "app/views/cursor.hpp"
#include "app/views/gestures.hpp"
#include "app/views/slice_view.hpp"
#include "app/widgets/glyphs.hpp"

namespace qrv::app::views {

std::vector<settings::PaneKind> effective_row(const ViewRows& view_rows, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return {};
    const auto& stored = view_rows[static_cast<std::size_t>(ws)];
    if (stored.empty()) return settings::Settings::default_row();
    return {stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(stored.size(), 4))};
}

bool row_shows_scene(const OpenFlags& open, const ViewRows& view_rows, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return false;
    if (ws > 0 && !open[static_cast<std::size_t>(ws)]) return false;
    const auto row = effective_row(view_rows, ws);
    return std::find(row.begin(), row.end(), settings::PaneKind::ThreeD) != row.end();
}

bool apply_layout_edits(const Viewing& ctx, const LayoutEdits& e) {
    auto stored = [&](int ws) -> std::vector<settings::PaneKind>& {
        auto& row = ctx.view_rows[static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1))];
        if (row.empty()) row = settings::Settings::default_row();
        return row;
    };
    bool changed = false;
    if (e.toggle) {
        auto& row = stored(e.toggle->ws);
        if (e.toggle->on) {
            row.push_back(e.toggle->kind);
        } else {
            std::erase(row, e.toggle->kind);
        }
        changed = true;
    }
    if (e.reset) {
        ctx.view_rows[static_cast<std::size_t>(std::clamp(*e.reset, 0, kWorkspaces - 1))] =
            settings::Settings::default_row();
        changed = true;
    }
    if (e.move) {
        auto& row = stored(e.move->ws);
        const std::size_t p = e.move->position;
        const std::size_t q = e.move->left ? p - 1 : p + 1;  // wraps to a huge value left of 0
        if (p < row.size() && q < row.size()) {
            std::swap(row[p], row[q]);
            changed = true;
        }
    }
    if (changed && ctx.maximised) {
        const auto row = effective_row(ctx.view_rows, ctx.maximised->first);
        if (std::find(row.begin(), row.end(), ctx.maximised->second) == row.end()) ctx.maximised.reset();
    }
    return changed;
}

bool view_layout_menu(const Viewing& ctx) {
    static constexpr std::pair<settings::PaneKind, const char*> kKinds[] = {{settings::PaneKind::Axial, "Axial"},
                                                                            {settings::PaneKind::Sagittal, "Sagittal"},
                                                                            {settings::PaneKind::Coronal, "Coronal"},
                                                                            {settings::PaneKind::ThreeD, "3D"}};
    constexpr std::size_t kRowLimit = 4;
    LayoutEdits edits;
    for (int ws : ctx.model.open_slots()) {
        const auto row = effective_row(ctx.view_rows, ws);
        ImGui::PushID(ws);
        ImGui::TextUnformatted(fmt::format("Row {}", workspace_letter(ws)).c_str());
        ImGui::SameLine();
        ImGui::BeginDisabled(row == settings::Settings::default_row());
        if (ImGui::Button("⟲ Reset")) edits.reset = ws;
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && row != settings::Settings::default_row())
            ImGui::SetTooltip("Back to the standard row: axial, sagittal and coronal, in that order");
        ImGui::EndDisabled();
        // The row's kinds with their positions, then the absent kinds.
        std::vector<std::pair<settings::PaneKind, std::optional<std::size_t>>> list;
        list.reserve(row.size() + std::size(kKinds));
        for (std::size_t i = 0; i < row.size(); ++i) list.emplace_back(row[i], i);
        for (const auto& [kind, label] : kKinds)
            if (std::find(row.begin(), row.end(), kind) == row.end()) list.emplace_back(kind, std::nullopt);
        for (const auto& [kind, position] : list) {
            const char* label = "3D";
            for (const auto& [k, l] : kKinds)
                if (k == kind) label = l;
            ImGui::PushID(static_cast<int>(kind));
            bool ticked = position.has_value();
            const bool full = !ticked && row.size() >= kRowLimit;
            const bool only = ticked && row.size() == 1;
            ImGui::BeginDisabled(full || only);
            if (ImGui::Checkbox(label, &ticked)) edits.toggle = LayoutEdits::Toggle{ws, kind, ticked};
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                if (full) {
                    ImGui::SetTooltip("%s", fmt::format("A row shows at most {} panes", kRowLimit).c_str());
                } else if (only) {
                    ImGui::SetTooltip("A row has to show something");
                } else if (kind == settings::PaneKind::ThreeD) {
                    ImGui::SetTooltip(
                        "Draw this workspace's surfaces in the row instead of in a window; the 3D button in the "
                        "toolbar steps aside while it is here");
                }
            }
            ImGui::EndDisabled();
            ImGui::SameLine();
            ImGui::BeginDisabled(!position || *position == 0);
            if (ImGui::Button("◀") && position) edits.move = LayoutEdits::Move{ws, *position, true};
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Move this pane one place left in the row");
            ImGui::EndDisabled();
            ImGui::SameLine();
            ImGui::BeginDisabled(!position || *position + 1 >= row.size());
            if (ImGui::Button("▶") && position) edits.move = LayoutEdits::Move{ws, *position, false};
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Move this pane one place right in the row");
            ImGui::EndDisabled();
            ImGui::PopID();
        }
        ImGui::PopID();
        if (ws == 0) ImGui::Separator();
    }
    return apply_layout_edits(ctx, edits);
}

void pane(const Rows& rows, ImDrawList* dl, int ws, settings::PaneKind kind, ImVec2 lo, ImVec2 hi, bool first) {
    const Site& site = rows.site;
    const Viewing& ctx = site.view;
    auto it = std::find_if(ctx.pane_rects.begin(), ctx.pane_rects.end(),
                           [&](const PaneRect& r) { return r.ws == ws && r.kind == kind; });
    if (it == ctx.pane_rects.end())
        it = ctx.pane_rects.insert(ctx.pane_rects.end(), PaneRect{ws, kind, {lo.x, lo.y}, {hi.x, hi.y}});
    it->min = {lo.x, lo.y};
    it->max = {hi.x, hi.y};
    if (kind == settings::PaneKind::ThreeD) {
        d3::scene_pane(rows.d3, dl, ws, lo, hi);
        return;
    }
    const int view = static_cast<int>(kind);
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    std::size_t last = 0;
    if (slot.has_volume()) {
        const std::size_t n = slices_along(*slot.study->volume, view);
        last = n > 0 ? n - 1 : 0;
    }
    one_view(site, dl, ws, view, lo, hi, last > 0, first);
    if (!slot.has_volume()) return;
    {
        const ViewState& vs = slot.views[static_cast<std::size_t>(view)];
        const PlaneGeometry g = layout(*slot.study->volume, view, vs.slice, vs.zoom, vs.pan, lo, hi);
        const bool phases = play::fourd_phases(ctx.model.slots, ws).has_value();
        if (const auto target = view_input(site, ws, view, g, lo, hi, last > 0, phases)) {
            // The pane whose button started the run is the one a recording of it captures.
            ctx.playback.play.run_origin = play::RunOrigin{ws, static_cast<std::uint8_t>(view)};
            ctx.calls.toggle_play(*target, ctx.shell != nullptr ? ctx.shell->now() : 0.0);
        }
    }
    if (last == 0) return;
    dl->AddRectFilled(ImVec2(lo.x, hi.y - 22.0f), hi, IM_COL32(0, 0, 0, 90));
    ViewState& vs = slot.views[static_cast<std::size_t>(view)];
    const int max = static_cast<int>(std::min<std::size_t>(last, 1u << 30));
    int value = static_cast<int>(std::min<std::size_t>(vs.slice, last));
    ImGui::SetCursorScreenPos(ImVec2(lo.x + 10.0f, hi.y - 18.0f));
    ImGui::PushID(ws * 4 + view);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 0.0f));
    ImGui::SetNextItemWidth(std::max(1.0f, hi.x - lo.x - 20.0f));
    if (ImGui::SliderInt("##slice", &value, 0, max, "", ImGuiSliderFlags_AlwaysClamp)) {
        vs.slice = static_cast<std::size_t>(std::clamp(value, 0, max));
        carry_slice(Cursors(ctx.model, ctx.sync_workspaces), ws, static_cast<std::size_t>(view), vs.slice);
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

namespace {

void empty_row(const Viewing& ctx, ImDrawList* dl, int ws, ImVec2 lo, ImVec2 hi) {
    const bool light = ctx.theme == settings::Theme::Light;
    dl->AddRectFilled(lo, hi, light ? IM_COL32(205, 205, 205, 255) : IM_COL32(14, 14, 14, 255));
    const ImVec2 c(0.5f * (lo.x + hi.x), 0.5f * (lo.y + hi.y));
    const std::string title = fmt::format("No workspace {}", workspace_letter(ws));
    ImFont* font = ImGui::GetFont();
    const ImVec2 ext = font->CalcTextSizeA(15.0f, 1.0e9f, 0.0f, title.c_str());
    dl->AddText(font, 15.0f, ImVec2(c.x - 0.5f * ext.x, c.y - 24.0f - 0.5f * ext.y), ImGui::GetColorU32(ImGuiCol_Text),
                title.c_str());
    ImGui::PushID(100 + ws);
    ImGui::SetCursorScreenPos(ImVec2(c.x - 110.0f, c.y + 10.0f - 14.0f));
    if (ImGui::Button(glyphs::map("📂 Add DICOM folder").c_str(), ImVec2(220.0f, 28.0f)) && ctx.shell) {
        ctx.calls.choose_on_host(
            fmt::format("Select DICOM folder to add to workspace {}", workspace_letter(ws)),
            pick::Ask{pick::Ask::Folder{}},
            [ws](Host& host, std::vector<std::filesystem::path> dirs) { host.start_load(ws, std::move(dirs.back())); });
    }
    if (ctx.model.jobs[kLoadJob]) {
        const std::string line = fmt::format("⏳ {}", ctx.model.jobs[kLoadJob]->progress->get());
        const ImVec2 e = font->CalcTextSizeA(13.0f, 1.0e9f, 0.0f, line.c_str());
        dl->AddText(font, 13.0f, ImVec2(c.x - 0.5f * e.x, c.y + 44.0f - 0.5f * e.y), ImGui::GetColorU32(ImGuiCol_Text),
                    line.c_str());
    } else if (ws > 0) {
        ImGui::SetCursorScreenPos(ImVec2(c.x - 110.0f, c.y + 44.0f - 12.0f));
        if (ImGui::Button("Close this workspace", ImVec2(220.0f, 24.0f))) ctx.close_workspace(ws);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Take the row off the screen again");
    }
    ImGui::PopID();
}

}  // namespace

void central_rows(const Rows& rows_ctx, ImVec2 lo, ImVec2 hi) {
    const Viewing& ctx = rows_ctx.site.view;
    for (auto& r : ctx.row_rects) r.reset();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::vector<int> rows = ctx.model.open_slots();
    if (rows.empty()) return;
    if (ctx.maximised) {
        const auto [ws, kind] = *ctx.maximised;
        const bool shown = ws >= 0 && ws < kWorkspaces && (ws == 0 || ctx.model.open[static_cast<std::size_t>(ws)]) &&
                           ctx.model.slots[static_cast<std::size_t>(ws)].study;
        const auto row = effective_row(ctx.view_rows, ws);
        if (shown && std::find(row.begin(), row.end(), kind) != row.end()) {
            ctx.row_rects[static_cast<std::size_t>(ws)] = std::pair{Vec2{lo.x, lo.y}, Vec2{hi.x, hi.y}};
            pane(rows_ctx, dl, ws, kind, lo, hi, true);
            return;
        }
        ctx.maximised.reset();
    }
    const float h = (hi.y - lo.y) / static_cast<float>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int ws = rows[i];
        const ImVec2 rlo(lo.x, lo.y + static_cast<float>(i) * h);
        const ImVec2 rhi(hi.x, lo.y + static_cast<float>(i + 1) * h);
        ctx.row_rects[static_cast<std::size_t>(ws)] = std::pair{Vec2{rlo.x, rlo.y}, Vec2{rhi.x, rhi.y}};
        if (!ctx.model.slots[static_cast<std::size_t>(ws)].study) {
            empty_row(ctx, dl, ws, rlo, rhi);
            continue;
        }
        const auto row = effective_row(ctx.view_rows, ws);
        const float w = (rhi.x - rlo.x) / static_cast<float>(row.size());
        for (std::size_t j = 0; j < row.size(); ++j)
            pane(rows_ctx, dl, ws, row[j], ImVec2(rlo.x + static_cast<float>(j) * w, rlo.y),
                 ImVec2(rlo.x + static_cast<float>(j + 1) * w, rhi.y), j == 0);
    }
}

}  // namespace qrv::app::views
