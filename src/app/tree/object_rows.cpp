/*
 * Gives the object sections their common row handling. A row records its menu choice or focus in
 * an ObjectOutputs, and the section hands that to commit after drawing. Texts passed to mark go
 * into one process-wide record that holds for a single frame of a single ImGui context;
 * object_texts returns a copy of it.
 */
#include "app/tree/object_rows.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/tree/levels.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

// Holds the texts of one frame of one context; record starts it afresh when either differs.
struct Recorded {
    const ImGuiContext* context = nullptr;
    int frame = -1;
    std::map<std::string, DrawnText> items;
};
Recorded& recorded() {
    static Recorded r;
    return r;
}

}  // namespace

// Only outputs that are set overwrite the viewer's state, so a frame without a click keeps an
// earlier request. `out` is emptied for reuse.
void commit(const TreeCtx& ctx, ObjectOutputs& out) {
    if (out.rename) ctx.rename_request = std::move(out.rename);
    if (out.removal) ctx.model.object_removal = out.removal;
    if (out.focus) ctx.tree_focus = std::move(out.focus);
    out = ObjectOutputs{};
}

RowResponse object_series_row(const std::string& text, bool current, bool on, bool focused, const std::string& tip) {
    // A label wider than the panel keeps its start and its end (doses named by UIDs differ only
    // there); the hover text then starts with the whole label.
    const FittedLabel fitted = fit_label(text);
    const bool weak = current && !on;
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    // The explicit width limits highlight and click area to the label; a width of 0 would fill the
    // rest of the row.
    ImGui::Selectable(fitted.shown.c_str(), current && on, ImGuiSelectableFlags_None,
                      ImVec2(ImGui::CalcTextSize(fitted.shown.c_str()).x, 0.0f));
    if (weak) ImGui::PopStyleColor();
    RowResponse r = label_response();
    r.shown = fitted.shown;
    widgets::tip(fitted_tip(fitted, text, tip));
    keyboard_badge(focused);
    return r;
}

void object_row_menu(const TreeCtx& ctx, bool secondary, const rename::RenameTarget& target, ObjectRemoval removal,
                     ObjectOutputs& out) {
    // The popup's ID depends on the ID stack, so rows need their own PushID around this call to
    // keep their menus apart.
    if (secondary) ImGui::OpenPopup("object_menu");
    if (!ImGui::BeginPopup("object_menu")) return;
    const widgets::RectScope rects(ctx.item_rects);
    const widgets::ItemNames names("menu ");
    auto entry = [](const char* label) { return widgets::menu_item(label); };
    if (entry("✏ Rename")) {
        out.rename = target;
        ImGui::CloseCurrentPopup();
    }
    ImGui::Separator();
    if (entry("🗑 Remove")) {
        out.removal = removal;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

namespace {

bool dark_theme(settings::Theme theme) {
    if (theme == settings::Theme::Light) return false;
    if (theme == settings::Theme::Dark) return true;
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Weighted brightness of the background. The weights add up to 1, so a grey of 0.2 gives 0.2
    // (dark) and one of 0.9 gives 0.9 (light).
    return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

}  // namespace

bool dark_visuals(const TreeCtx& ctx) { return dark_theme(ctx.theme); }

std::array<int, 3> abnormal_colour(const TreeCtx& ctx) {
    return dark_visuals(ctx) ? std::array<int, 3>{240, 120, 60} : std::array<int, 3>{176, 56, 8};
}

std::array<int, 3> warning_colour(const TreeCtx& ctx) { return warning_colour(ctx.theme); }

std::array<int, 3> warning_colour(settings::Theme theme) {
    return dark_theme(theme) ? std::array<int, 3>{240, 190, 60} : std::array<int, 3>{146, 98, 0};
}

namespace {

void record(const std::string& name, DrawnText item) {
    Recorded& r = recorded();
    const int frame = ImGui::GetFrameCount();
    // The first record of a new frame drops the old items; a name marked twice within a frame
    // keeps the later text.
    if (r.frame != frame || r.context != ImGui::GetCurrentContext()) {
        r.items.clear();
        r.frame = frame;
        r.context = ImGui::GetCurrentContext();
    }
    r.items[name] = std::move(item);
}

}  // namespace

void mark(const TreeCtx& ctx, const std::string& name, std::string text, const RowResponse& row, bool weak) {
    ctx.item_rects[name] = {row.min.x, row.min.y, row.max.x, row.max.y};
    // Has to come before the record call, which moves `text` away. A fitted row brings its own
    // shortened text.
    std::string shown = row.shown.empty() ? glyphs::map(text) : row.shown;
    record(name, DrawnText{std::move(text), weak, std::nullopt, std::move(shown)});
}

void mark(const TreeCtx& ctx, const std::string& name, std::string text, bool weak,
          std::optional<std::array<int, 3>> colour) {
    widgets::note(ctx.item_rects, name);
    std::string shown = glyphs::map(text);
    record(name, DrawnText{std::move(text), weak, colour, std::move(shown)});
}

std::map<std::string, DrawnText> object_texts() {
    const Recorded& r = recorded();
    // Without this check a frame that marked nothing would return the items of an earlier one.
    if (r.frame != ImGui::GetFrameCount() || r.context != ImGui::GetCurrentContext()) return {};
    return r.items;
}

}  // namespace qrv::app::tree
