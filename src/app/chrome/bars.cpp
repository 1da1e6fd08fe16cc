// The tool bar (display window, presets, 3D buttons, switches, reset, drawing tools) and the
// status bar.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/central/rows.hpp"
#include "app/chrome/chrome.hpp"
#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/model/pane_rect.hpp"
#include "app/model/shown.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/views/cursor.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::chrome {

namespace {

// Draws the tool bar and the status bar from the shared Bars context and writes the user's choices
// back into it. The display window is kept in stored steps; window_scale gives the factor with
// which the fields and presets convert to and from the image's unit. top_bar places its controls
// in pieces and calls draw_tools, which first puts a tool down where it no longer applies and then
// shows the settings of the one in hand. status_bar measures the items that status_items collected
// before it draws them, so that it can shorten the positions when the line is too long.
bool volume_ok(const Model& model, int ws) { return model.slots[static_cast<std::size_t>(ws)].has_volume(); }

// The study whose values the window fields speak in: the active workspace's, else the first open
// one with a volume.
const loader::LoadedStudy* window_study(const Model& model) {
    // A negative slot means there is no study to take the window's unit from, and callers get a
    // null pointer. Otherwise the pointer leads into the model's slot, so it is fetched anew for
    // each use and not stored.
    const int w = model.window_slot();
    return w < 0 ? nullptr : &*model.slots[static_cast<std::size_t>(w)].study;
}

}  // namespace

// The result is used as a divisor, so a missing study and a scale that is zero, negative or not
// finite all give 1.0.
double window_scale(const Model& model) {
    const loader::LoadedStudy* st = window_study(model);
    const double s = st ? st->volume->value_scale : 1.0;
    return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

// Converts a preset into stored steps: with a scale of 0.5, a centre of 40 and a width of 400
// become 80 and 800.
std::pair<float, float> preset_window(const CtPreset& p, double scale) {
    return {static_cast<float>(p.centre / scale), static_cast<float>(p.width / scale)};
}

// ---- presets ----

bool ct_presets_apply(const Model& model) {
    const loader::LoadedStudy* st = window_study(model);
    // Without a study the presets count as applicable, in line with the fields, which then show
    // HU.
    return !st || value_unit(*st) == "HU";
}

// Besides giving the text of the preset box, this forgets the chosen preset once it no longer
// describes the window. That happens when the image is not in HU, or when the window or the scale
// has changed since the choice.
std::string preset_text(const Bars& ctx) {
    const Model& model = ctx.edit.model;
    if (!ct_presets_apply(model)) {
        ctx.ct_preset.reset();
        const loader::LoadedStudy* st = window_study(model);
        return fmt::format("Window ({})", st ? value_unit(*st) : std::string("HU"));
    }
    if (ctx.ct_preset && *ctx.ct_preset < CT_PRESETS.size()) {
        const CtPreset& p = CT_PRESETS[*ctx.ct_preset];
        // The exact comparison of floats works because choosing a preset stores the result of the
        // same preset_window call. Any later change to the window makes the two differ.
        if (ctx.window == preset_window(p, window_scale(model))) return std::string(p.name);
    }
    ctx.ct_preset.reset();
    return "CT presets";
}

// Returns false and changes nothing without a study. Values from -1000 to 3000 give a centre of
// 1000 and a width of 4000; an image of one single value gets a width of 1. The preset is
// forgotten, as the window no longer comes from it.
bool full_range(const Bars& ctx) {
    const loader::LoadedStudy* st = window_study(ctx.edit.model);
    if (!st) return false;
    const volume::Volume& v = *st->volume;
    ctx.ct_preset.reset();
    const float lo = static_cast<float>(v.min_value);
    const float hi = static_cast<float>(v.max_value);
    ctx.window = {(lo + hi) * 0.5f, std::max(hi - lo, 1.0f)};
    return true;
}

void reset_all_views(const Bars& ctx) {
    Model& model = ctx.edit.model;
    for (auto& s : model.slots)
        for (auto& v : s.views) {
            // A zoom of 0 stands for the fitted view.
            v.zoom = 0.0f;
            v.pan = {0.0f, 0.0f};
            // The keys of all layers are dropped along with the zoom and pan, so none made for the
            // earlier view is left to match.
            v.image_key.reset();
            v.dose_key.reset();
            v.roi_key.reset();
            v.seg_key.reset();
            v.fusion_key.reset();
            v.field_key.reset();
        }
    for (int ws = 0; ws < kWorkspaces; ++ws) {
        auto& s = model.slots[static_cast<std::size_t>(ws)];
        if (!s.study) continue;
        // The middle of each axis in voxel indices: 512 voxels give 255.5. The size is converted
        // to double before 1 is taken off, so an axis of size 0 gives 0 instead of a wrapped
        // value.
        const auto& d = s.study->volume->dims;
        for (int a = 0; a < 3; ++a)
            s.cursor[static_cast<std::size_t>(a)] =
                std::max(static_cast<double>(d[static_cast<std::size_t>(a)]) - 1.0, 0.0) * 0.5;
        // Has to follow the new cursor, since the slices of the views are set from it.
        views::sync_views_to_cursor(views::Cursors(model, ctx.sync_workspaces), ws, false, 0);
    }
}

std::string workspace_label(const Model& model) {
    std::string out;
    for (int ws : model.open_slots()) {
        const auto& st = model.slots[static_cast<std::size_t>(ws)].study;
        if (!st) continue;
        // The patient of the image on screen, whoever else's objects the folder held.
        const loader::PatientMeta meta = shown_patient(*st);
        std::string name = meta.patient_name;
        // DICOM separates the parts of a name with carets, which are shown as spaces here: \"A^B\"
        // becomes \"A B\".
        std::replace(name.begin(), name.end(), '^', ' ');
        if (!out.empty()) out += "   ";
        out += fmt::format("{}: {} {}", workspace_letter(ws), name, meta.study_date);
    }
    return out;
}

// There are three outcomes: hidden, shown but disabled, and enabled. The button is hidden when the
// row already draws the scene, and for a workspace other than the first without a study. The first
// workspace shows it disabled when empty; it takes a structure set or a segmentation to enable it.
D3Button d3_button(const Bars& ctx, int ws) {
    const Model& model = ctx.edit.model;
    const auto& s = model.slots[static_cast<std::size_t>(ws)];
    D3Button b;
    if (ws != 0 && !s.study) return b;
    if (views::row_shows_scene(model.open, ctx.view_rows, ws)) return b;
    b.shown = true;
    if (!s.study) return b;
    if (!s.study->structure_sets.empty()) {
        b.enabled = true;
    } else {
        b.enabled = !s.segs().empty();
    }
    return b;
}

// ---- drawing tools ----

const std::array<DrawToolRow, 9> DRAW_TOOLS{{
    {"🎨", "Paint",
     "Paint the active segmentation (LMB drag).\nSwitch erase on, or hold Alt, to erase · Shift+wheel or [ ] resize "
     "the brush · Ctrl+Z undo",
     1, "LMB paint · erase switch or Alt erases · Shift+wheel / [ ] brush size · Ctrl+Z undo · wheel slice"},
    {"⊖", "Erase", "Erase from the active segmentation (LMB drag)", 2,
     "LMB erase · Shift+wheel / [ ] brush size · Ctrl+Z undo · wheel slice"},
    {"✨", "Grow",
     "Interactive organ segmentation (geodesic fast marching): press to place a seed, drag up/down to grow/shrink the "
     "region with a live preview. Intensity changes and edges act as barriers, so the organ under the seed is "
     "suggested before anything leaks. Release commits (enclosed holes are filled), Esc cancels",
     3, "LMB press seed · drag up/down = grow/shrink · release commit · Esc cancel · Ctrl+Z undo"},
    {"📐", "Polygon",
     "Draw a contour into the active RT structure, click by click (right-click, double-click or Enter closes it, Esc "
     "cancels).\nCtrl-click picks the structure under the pointer · Ctrl+Z undo",
     4, "LMB add point · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick structure · Ctrl+Z undo"},
    {"✒", "Spline",
     "The same, but the clicked points are joined by a closed spline - four clicks for a smooth organ outline", 5,
     "LMB add point · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick structure · Ctrl+Z undo"},
    {"✏", "Free",
     "Draw a contour freehand: press, drag round the structure, release. The stroke is closed and thinned on release",
     6, "LMB drag draws · release closes · Ctrl-click pick structure · Ctrl+Z undo"},
    {"🔗", "Live wire",
     "Draw along the edge under the pointer: click once on the boundary, move along it, and the curve between the two "
     "follows the image gradient instead of the straight line. Click to anchor what is on screen; right-click, "
     "double-click or Enter closes, Esc cancels",
     9,
     "LMB anchors the path along the edge · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick structure "
     "· Ctrl+Z undo"},
    {"🖊", "Brush",
     "Paint into the active RT structure: a round brush on the patient that pushes the contour lines (LMB "
     "drag).\nSwitch erase on, or "
     "hold Alt, to erase · Shift+wheel or [ ] resize · Ctrl+Z undo",
     8, "LMB paints the structure · erase switch or Alt erases · Shift+wheel / [ ] radius · Ctrl+Z undo"},
    {"⌖", "Nudge",
     "Push the outline of the edited structure around: vertices within the tool radius follow the drag, with a smooth "
     "falloff. Shift+wheel or [ ] set the radius",
     7, "LMB drag pushes the outline · Shift+wheel / [ ] radius · Ctrl+Z undo"},
}};

// Looks the tool up by value, since the table is in display order and its values are not
// ascending. No tool in hand gives null; otherwise the pointer leads into the constant table and
// stays valid.
const DrawToolRow* tool_row(int value) {
    for (const auto& r : DRAW_TOOLS)
        if (r.value == value) return &r;
    return nullptr;
}

// The workspace the tools work on: the active one if it has a volume, else the first that does.
// With no volume at all the result need not be a usable index, so callers have to rule that out or
// clamp it.
int tool_target(const Model& model) {
    const int a = std::clamp(model.active_slot, 0, 3);
    return volume_ok(model, a) ? a : model.first_volume_slot();
}

namespace {

// Draws a button that looks pressed while selected, and reports the click without changing the
// state. The flag is a copy, so the colour that was pushed is popped again whatever the caller
// does with the click.
bool toggle(bool selected, std::string_view label, std::string_view tip, const std::string& key) {
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const bool clicked = widgets::small_tip_button(label, tip, key);
    if (selected) ImGui::PopStyleColor();
    return clicked;
}

void coloured(const std::string& s, const editor::Rgb& c) {
    // The name is passed as an argument and not as the format, so a percent sign in it is printed
    // as it is.
    ImGui::TextColored(widgets::colour(c), "%s", glyphs::map(s).c_str());
}

// Needs a workspace with a volume, because the target indexes the slots unchecked. draw_tools
// ensures this by folding the tools away when there is no volume.
void target_row(const Bars& ctx, int tool) {
    const editor::Editing& edit = ctx.edit;
    const int t = tool_target(edit.model);
    auto& s = edit.model.slots[static_cast<std::size_t>(t)];
    // Treats the segmentation tools as one range of values, 1 to 3 in the table. A tool value
    // placed between them would be handled as a segmentation tool too.
    if (tool >= editor::kPaint && tool <= editor::kGrow) {
        const auto segs = s.segs();
        // The selected index may lie past the end of the list, for example when the list is empty.
        // The row then announces a new segmentation.
        if (s.segment < segs.size()) {
            const auto& seg = segs[s.segment];
            coloured(fmt::format("▸ {}", seg.name), {seg.color[0], seg.color[1], seg.color[2]});
            widgets::tip("The segmentation being painted. Select another in the Segmentations list");
        } else {
            widgets::weak_text("▸ new segmentation");
            widgets::tip("There is no segmentation yet - the first stroke creates one");
        }
        ImGui::SameLine();
        if (toggle(false, "+", "New, empty segmentation, and paint into it", "tools +")) editor::create_seg(edit, t);
        return;
    }
    if (auto roi = editor::edit_roi_name(editor::drawing(edit), t)) {
        coloured(fmt::format("▸ {}", roi->first), roi->second);
        widgets::tip(
            "The structure being edited. Select another in the RT structures list, or Ctrl-click a contour in a view");
    } else {
        widgets::weak_text("▸ new structure");
        widgets::tip("There is no structure to edit yet - the first stroke creates one");
    }
    ImGui::SameLine();
    if (toggle(false, "+", "New RT structure, and edit it", "tools +"))
        editor::new_roi(editor::drawing(edit), t, std::nullopt, "ORGAN");
    static constexpr std::array<std::pair<const char*, const char*>, 3> kModes{{
        {"Auto",
         "New contour when the drawing crosses nothing; extend when it starts inside an existing one; cut when it "
         "starts outside"},
        {"Extend", "Always add to the structure"},
        {"Subtract", "Always cut away from the structure"},
    }};
    // The loop index is itself the stored draw_mode, so the order of kModes fixes what each value
    // means.
    for (std::uint8_t m = 0; m < 3; ++m) {
        ImGui::SameLine();
        ImGui::PushID(m);
        if (toggle(edit.struct_tools.draw_mode == m, kModes[m].first, kModes[m].second,
                   std::string("tools ") + kModes[m].first))
            edit.struct_tools.draw_mode = m;
        ImGui::PopID();
    }
}

// The tool in hand is put down when the structure it draws on is deselected, and when a text
// field takes the keyboard: a click meant to leave the views for a field must not draw.
void put_down_tool(const editor::Editing& edit) {
    // The window's ImGui storage carries the two states from one call to the next, so that a
    // change can be noticed.
    ImGuiStorage* store = ImGui::GetStateStorage();
    const ImGuiID roi_key = ImGui::GetID("held tool structure");
    const ImGuiID typing_key = ImGui::GetID("held tool typing");
    const StudySlot& s =
        edit.model.slots[static_cast<std::size_t>(std::clamp(tool_target(edit.model), 0, kWorkspaces - 1))];
    constexpr std::size_t kNoRoi = std::numeric_limits<std::size_t>::max();
    // The marker for no structure becomes -1, and indices are capped at 2^30 so that they fit the
    // int the storage holds.
    const int roi = s.edit_roi == kNoRoi ? -1 : static_cast<int>(std::min<std::size_t>(s.edit_roi, 1 << 30));
    // On the first call the current value is also the default, so nothing looks like a change.
    const int was_roi = store->GetInt(roi_key, roi);
    const bool typing = ImGui::GetIO().WantTextInput;
    const bool was_typing = store->GetBool(typing_key, typing);
    // Stored before the early return, so the states are followed with no tool in hand as well.
    // Otherwise a tool picked up later would be compared with an outdated state and could be
    // dropped at once.
    store->SetInt(roi_key, roi);
    store->SetBool(typing_key, typing);
    if (edit.struct_tools.seg_tool == editor::kNone) return;
    // Requires a structure that was selected before and is not now. A contour tool picked up with
    // no structure selected stays in hand, because its first stroke creates one.
    const bool deselected = editor::is_contour_tool(edit.struct_tools.seg_tool) && was_roi >= 0 && roi < 0;
    // Reacts to the moment typing starts, not to typing as such, so a tool chosen while a field
    // still has the keyboard is kept.
    if (deselected || (typing && !was_typing)) editor::set_seg_tool(edit, editor::kNone);
}

}  // namespace

void draw_tools(const Bars& ctx) {
    const editor::Editing& edit = ctx.edit;
    editor::StructTools& st = edit.struct_tools;
    const widgets::RectScope rects(ctx.item_rects);
    // With nothing to draw on, the tool is put down and the strip folded on each call, so
    // everything behind the tools_open test can rely on a workspace with a volume.
    if (!edit.model.any_volume()) {
        st.seg_tool = editor::kNone;
        st.tools_open = false;
    }
    put_down_tool(edit);
    widgets::begin_piece("bar draw");
    {
        const bool enabled = edit.model.any_volume();
        // tools_open may change only after the matching pop below. If the click were applied in
        // between, the pushed colour and the pop would not balance.
        if (st.tools_open) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        const bool clicked =
            widgets::enabled_tip_button(enabled, "✏ Draw structure",
                                        "Unfold the drawing tools: paint, erase and grow a segmentation; polygon, "
                                        "spline, freehand, live wire, brush "
                                        "and nudge for an RT structure. Fold them away to put the tool down",
                                        "✏ Draw structure");
        if (st.tools_open) ImGui::PopStyleColor();
        if (clicked) {
            st.tools_open = !st.tools_open;
            // Folding the strip also puts the tool down, so no tool stays active while its
            // controls are hidden.
            if (!st.tools_open) editor::set_seg_tool(edit, editor::kNone);
        }
    }
    widgets::end_piece("bar draw");
    if (!st.tools_open) return;

    // The click is applied after the loop, so all buttons of this pass are drawn for the same tool
    // in hand.
    std::optional<int> clicked;
    widgets::begin_piece("bar tools");
    for (const auto& r : DRAW_TOOLS) {
        if (&r != &DRAW_TOOLS.front()) ImGui::SameLine();
        // Separates the segmentation tools from those for RT structures; this relies on Polygon
        // being the first of the latter in the table.
        if (r.value == editor::kPolygon) {
            ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
            ImGui::SameLine();
        }
        ImGui::PushID(r.value);
        if (widgets::glyph_button(st.seg_tool == r.value, r.glyph, fmt::format("{}\n{}", r.name, r.tip),
                                  fmt::format("tool {}", r.name)))
            clicked = r.value;
        ImGui::PopID();
    }
    widgets::end_piece("bar tools");
    // Clicking the tool already in hand puts it down. The row is looked up afterwards, so a newly
    // chosen tool shows its settings in the same frame.
    if (clicked) editor::set_seg_tool(edit, *clicked == st.seg_tool ? editor::kNone : *clicked);
    const DrawToolRow* row = tool_row(st.seg_tool);
    if (!row) return;
    const int tool = st.seg_tool;

    // The tool's own settings, its target and its note, each a piece that wraps to the next row.
    widgets::begin_piece("bar tool");
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    widgets::strong_text(row->name);
    if (tool == editor::kPaint || tool == editor::kErase || tool == editor::kNudge || tool == editor::kBrush) {
        ImGui::SameLine();
        // The radius is also changed by the wheel and the bracket keys, so it is brought into
        // range before it is shown. The field's own clamping applies to edits made in the field.
        st.brush_radius = std::clamp(st.brush_radius, 0.5f, 80.0f);
        ImGui::SetNextItemWidth(80.0f);
        ImGui::DragFloat("##radius", &st.brush_radius, 0.5f, 0.5f, 80.0f, "%.1f mm", ImGuiSliderFlags_AlwaysClamp);
        widgets::tip("Brush radius: Shift+wheel, or [ and ]");
    }
    if (tool == editor::kPaint || tool == editor::kErase) {
        ImGui::SameLine();
        if (toggle(
                st.brush_3d, "3D",
                "Spherical 3D brush: paints through neighbouring slices.\nOff: flat 2D circle on the displayed slice "
                "only",
                "tools 3D"))
            st.brush_3d = !st.brush_3d;
    }
    if (tool == editor::kPaint || tool == editor::kBrush) {
        ImGui::SameLine();
        if (toggle(st.erase, "erase", "Erase instead of painting, as while Alt is held", "tools erase"))
            st.erase = !st.erase;
    }
    if (tool == editor::kGrow) {
        ImGui::SameLine();
        ImGui::TextUnformatted("inside:");
        ImGui::SameLine();
        // The structures on offer as a limit come from the same workspace that the tool draws on.
        const auto items = editor::combine_candidates(edit.model.slots, tool_target(edit.model));
        const auto r = widgets::item_picker("grow_limit", st.grow_limit, items, 160.0f, "no limit");
        if (r.hovered)
            widgets::tip_always(
                "Keep the region inside this structure, whatever the grey levels do. A box made with Insert structure "
                "is the limiting box.");
    }
    widgets::end_piece("bar tool");
    if (tool == editor::kBrush) {
        widgets::begin_piece("bar edge");
        ImGui::TextUnformatted("edge:");
        static constexpr std::array<std::pair<const char*, const char*>, 5> kEdges{{
            {"any", "The brush paints everything it covers"},
            {"bone", "Stop at soft tissue: only values above about 200 HU"},
            {"air", "Stay in air: only values below about -400 HU"},
            {"bright", "Stay in what looks bright in the current window"},
            {"dark", "Stay in what looks dark in the current window"},
        }};
        // The loop index is the stored brush_edge. Entry 0 has no threshold, so the reach control
        // below appears from 1 on.
        for (std::size_t e = 0; e < kEdges.size(); ++e) {
            ImGui::SameLine();
            if (toggle(st.brush_edge == e, kEdges[e].first, kEdges[e].second, std::string("edge ") + kEdges[e].first))
                st.brush_edge = static_cast<std::uint8_t>(e);
        }
        if (st.brush_edge != 0) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(120.0f);
            widgets::slider_float("reach", st.brush_tolerance, 0.0f, 1.0f, "%.2f", 0, "tools reach");
            widgets::tip(
                "How far past the threshold the brush may still paint, as a fraction of the display window. Turn it up "
                "when the brush stops short of the boundary.");
        }
        widgets::end_piece("bar edge");
    }
    if (tool == editor::kLiveWire) {
        widgets::begin_piece("bar wire");
        // The checkbox stands first in the condition so that it is drawn in either case. The
        // setting outlives a single wire and is copied to the current one if there is one.
        if (ImGui::Checkbox("learn", &st.wire_learn) && st.wire) st.wire->learn = st.wire_learn;
        widgets::tip(
            "Learn from every accepted segment: an edge that looks like the ones already taken becomes cheaper than an "
            "equally strong edge that does not");
        // There is nothing to forget until the wire has learned something, so the button appears
        // only then.
        if (st.wire && !st.wire->costs.learned.empty()) {
            ImGui::SameLine();
            if (widgets::small_tip_button("forget",
                                          "Start again from the plain gradient cost - what to press when moving from "
                                          "one organ to a different "
                                          "one",
                                          "tools forget"))
                st.wire->costs.learned.clear();
        }
        widgets::end_piece("bar wire");
    }
    widgets::begin_piece("bar target");
    target_row(ctx, tool);
    widgets::end_piece("bar target");
    if (const auto note = editor::tool_note(st)) {
        // Placed by its whole width; on a row still too narrow it is shortened, whole on hover.
        widgets::begin_piece("bar note", false, ImGui::CalcTextSize(glyphs::map(*note).c_str()).x);
        widgets::fitted_text(*note, 0.0f, "tools note");
        widgets::end_piece("bar note");
    }
}

// ---- the tool bar ----

void top_bar(const Bars& ctx) {
    const Model& model = ctx.edit.model;
    const widgets::RectScope rects(ctx.item_rects);
    // The window is kept in stored steps, as the views apply it; the fields show and take it in
    // the displayed image's unit.
    const loader::LoadedStudy* shown = window_study(model);
    const double scale = window_scale(model);
    const std::string unit = shown ? value_unit(*shown) : std::string("HU");
    const int decimals = value_decimals(scale);
    const float widest = window_width_limit(scale);
    widgets::begin_piece("bar window", true);
    ImGui::TextUnformatted("W/L:");
    ImGui::SameLine();
    // Fields are wider for other units and for values with decimals, whose text is longer.
    const float field = unit == "HU" && decimals == 0 ? 90.0f : 120.0f;
    ImGui::SetNextItemWidth(field);
    const auto sf = static_cast<float>(scale);
    // A drag moves 2 (centre) and 4 (width) units a point; in an image of fractional values, a
    // five-hundredth of its range.
    float step = 2.0f;
    // A five-hundredth of the real range, but at least one stored step: a range of 25 with a scale
    // of 0.01 gives 25 / 500 = 0.05 per point. With a scale of 1 the step stays 2.
    if (scale != 1.0 && shown)
        step = std::max(sf, static_cast<float>((shown->volume->real_value(shown->volume->max_value) -
                                                shown->volume->real_value(shown->volume->min_value)) /
                                               500.0));
    float centre = static_cast<float>(ctx.window.first * scale);
    // The value is written back only after an edit. Converting it to the unit and back on each
    // frame could shift it by rounding, and preset_text would then no longer recognise the preset.
    // With a scale of 0.5, a stored 80 is shown as 40, and a drag to 50 stores 100.
    if (ImGui::DragFloat("##wc", &centre, step, 0.0f, 0.0f, fmt::format("C %.{}f {}", decimals, unit).c_str()))
        ctx.window.first = static_cast<float>(centre / scale);
    ImGui::SameLine();
    // The width is limited before it is shown, as it may have been set elsewhere. One stored step
    // is the least.
    ctx.window.second = std::clamp(ctx.window.second, 1.0f, widest);
    ImGui::SetNextItemWidth(field);
    float width = static_cast<float>(ctx.window.second * scale);
    // The limits are given in the image's unit, where sf is one stored step. The result is clamped
    // again in stored steps, because the division may round just past a limit.
    if (ImGui::DragFloat("##ww", &width, 2.0f * step, sf, static_cast<float>(widest * scale),
                         fmt::format("W %.{}f {}", decimals, unit).c_str(), ImGuiSliderFlags_AlwaysClamp))
        ctx.window.second = std::clamp(static_cast<float>(width / scale), 1.0f, widest);
    ImGui::SameLine();

    // Presets.
    std::optional<std::size_t> chosen;
    bool full = false;
    // Comes before the list is drawn: it may forget a preset that no longer fits, so the list does
    // not mark that entry as selected.
    const std::string text = preset_text(ctx);
    ImGui::SetNextItemWidth(150.0f);
    widgets::combo(
        "##presets", text,
        [&] {
            if (ct_presets_apply(model)) {
                for (std::size_t i = 0; i < CT_PRESETS.size(); ++i) {
                    const auto& p = CT_PRESETS[i];
                    const std::string label = fmt::format("{}  (C {:.0f} / W {:.0f})", p.name, p.centre, p.width);
                    if (widgets::selectable(label, ctx.ct_preset == i, fmt::format("preset {}", p.name))) chosen = i;
                }
            } else {
                widgets::weak_text(fmt::format("The CT presets are in HU; this image is in {}", unit));
            }
            ImGui::Separator();
            if (widgets::button("Full range", "preset Full range")) full = true;
        },
        "presets", ImGuiComboFlags_HeightLargest);
    // The popup only records the choice, and it takes effect here. The window and the index are
    // set together; with just one of them, preset_text would drop the preset on the next frame.
    if (chosen && ct_presets_apply(model)) {
        ctx.window = preset_window(CT_PRESETS[*chosen], scale);
        ctx.ct_preset = chosen;
    }
    if (full) full_range(ctx);
    widgets::end_piece("bar window");

    widgets::begin_piece("bar views");
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    for (int ws : model.open_slots()) {
        const D3Button b = d3_button(ctx, ws);
        if (!b.shown) continue;
        ImGui::SameLine();
        ImGui::PushID(ws);
        const char l = workspace_letter(ws);
        const std::string label = fmt::format("3D {}", l);
        if (widgets::enabled_tip_button(
                b.enabled, label,
                fmt::format("Open a 3D surface rendering of workspace {}'s structures and segmentations", l), label)) {
            d3::open_d3_window(ctx.d3, static_cast<std::size_t>(ws));
        }
        ImGui::PopID();
    }
    ImGui::SameLine();
    if (toggle(ctx.show_crosshair, "⌖",
               "Show / hide the slice intersection (crosshair).\nHidden: left click does not navigate - slices change "
               "only by scrolling each view",
               "⌖"))
        ctx.show_crosshair = !ctx.show_crosshair;
    // The switch is hidden unless both volumes are there, but its setting is left as it was and is
    // back when the switch returns.
    if (model.both_volumes()) {
        ImGui::SameLine();
        if (toggle(
                ctx.sync_workspaces, "Sync",
                "Keep workspaces A and B together: the crosshair, the slice, a scrolled or played slice, the zoom and "
                "the pan of a view carry over to the other workspace's view of the same plane, through the active "
                "registration when there is one, and a 4D run walks both groups at once, so the two rows show the "
                "same thing at the same scale.\nOff: each workspace is navigated on its own",
                "Sync"))
            ctx.sync_workspaces = !ctx.sync_workspaces;
    }
    ImGui::SameLine();
    if (widgets::tip_button("⟲",
                            "Reset every view of both workspaces: fit zoom, clear pan and put the crosshairs back at "
                            "the volume centers",
                            "⟲"))
        reset_all_views(ctx);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    widgets::end_piece("bar views");
    draw_tools(ctx);

    const std::string label = workspace_label(model);
    // Measured after glyphs::map, since that is the text that gets drawn and its width may differ.
    const float w = ImGui::CalcTextSize(glyphs::map(label).c_str()).x;
    // Asks for at most 200 points, so a long label does not demand its full width when the pieces
    // are placed.
    widgets::begin_piece("bar label", false, std::min(w, 200.0f));
    // Aligns the label to the right edge: with the edge at 1000 and a width of 180 it starts at
    // 820. If the tools already reach past that point, the label starts where they end and is
    // shortened to what is left.
    const float right = ImGui::GetContentRegionMax().x - w;
    if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
    // A narrow window shortens the label at its end; its whole text is then its hover text.
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    widgets::fitted_text(label, ImGui::GetContentRegionMax().x - ImGui::GetCursorPosX(), "workspace label");
    ImGui::PopStyleColor();
    widgets::end_piece("bar label");
}

// ---- the status bar ----

std::int64_t voxel_index(double x) {
    // NaN and values beyond the range are caught first, because casting them to an integer is
    // undefined. Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1, which is outside
    // the volume.
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    // The limit is 2^63, one more than the largest 64-bit value, which a double cannot hold
    // exactly. Equality therefore has to count as too large.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::array<double, 3> status_point(const Bars& ctx, int ws) {
    const auto& s = ctx.edit.model.slots[static_cast<std::size_t>(ws)];
    // The recorded pointer is accepted if it dates from this frame or the one before; an older one
    // means that the pointer has left the pane.
    const PanePointer& p = ctx.pane_pointer;
    // With a drawing tool in hand, the point under the pointer: where the next click lands.
    if (ctx.edit.struct_tools.seg_tool != editor::kNone && p.ws == ws && p.frame >= ImGui::GetFrameCount() - 1)
        return p.ijk;
    // Otherwise where the three slices shown meet: the crosshair, with the slice of each view that
    // was scrolled away from it.
    std::array<double, 3> out = s.cursor;
    if (!s.study || !s.study->volume) return out;
    const volume::Volume& v = *s.study->volume;
    for (const ViewState& view : s.views) {
        // The axis a plane is scrolled along: plane 0 moves through k, plane 1 through i and the
        // remaining one through j.
        const auto axis = static_cast<std::size_t>(view.plane == 0 ? 2 : view.plane == 1 ? 0 : 1);
        // Replaced only when another slice is on screen. A cursor between two voxels thus keeps
        // its fraction as long as its own slice is shown.
        if (views::slice_of(out[axis], v.dims[axis]) != view.slice) out[axis] = static_cast<double>(view.slice);
    }
    return out;
}

std::vector<StatusItem> status_items(const Bars& ctx) {
    const Model& model = ctx.edit.model;
    std::vector<StatusItem> out;
    if (!model.any_study()) {
        out.push_back({StatusItem::Kind::Weak, "No data loaded", false, {}});
        return out;
    }
    const auto open = model.open_slots();
    const bool many = open.size() > 1;
    for (int ws : open) {
        const auto& s = model.slots[static_cast<std::size_t>(ws)];
        if (!s.study) continue;
        const std::string prefix = many ? fmt::format("{}: ", workspace_letter(ws)) : std::string();
        const std::string name = std::string(1, workspace_letter(ws));
        const volume::Volume& v = *s.study->volume;
        // A study without images has a volume of size zero. It gets this note and skips the rest,
        // which needs valid voxels.
        if (v.dims[0] == 0 || v.dims[1] == 0 || v.dims[2] == 0) {
            out.push_back({StatusItem::Kind::Weak, fmt::format("{}no image volume", prefix), false, {}});
            continue;
        }
        const auto [i, j, k] = status_point(ctx, ws);
        // Walks from the origin along the three directions in millimetres: an i of 10 with a
        // spacing of 2 adds 20 mm along row_dir. The fractional indices are used here, while the
        // rounded ones below pick the voxel for the value.
        const geometry::Vec3 p =
            v.origin + v.row_dir * (i * v.spacing.x) + v.col_dir * (j * v.spacing.y) + v.normal * (k * v.spacing.z);
        const std::int64_t I = voxel_index(i), J = voxel_index(j), K = voxel_index(k);
        // The position is the one kind of item marked as yielding, so status_bar shortens it
        // before anything else.
        out.push_back({StatusItem::Kind::Mono,
                       fmt::format("{}({:6.1f},{:6.1f},{:6.1f})mm ijk({:3},{:3},{:3})", prefix, p.x, p.y, p.z, I, J, K),
                       true, name + " position"});
        const auto in = [](std::int64_t x, std::size_t n) { return x >= 0 && static_cast<std::uint64_t>(x) < n; };
        // The point may lie outside the volume, for instance under a pointer beside the image. The
        // position is shown all the same, but no value is read.
        if (in(I, v.dims[0]) && in(J, v.dims[1]) && in(K, v.dims[2])) {
            // A plane no slice filled holds the series' minimum, which nobody measured.
            if (!v.plane_filled(static_cast<std::size_t>(K))) {
                out.push_back({StatusItem::Kind::Mono, "gap: no slice", false, name + " value"});
            } else {
                // The first axis runs fastest. In a volume of 512 by 512 per slice, voxel (4, 5,
                // 6) is at (6 * 512 + 5) * 512 + 4 = 1575428.
                const std::size_t n =
                    (static_cast<std::size_t>(K) * v.dims[1] + static_cast<std::size_t>(J)) * v.dims[0] +
                    static_cast<std::size_t>(I);
                out.push_back({StatusItem::Kind::Mono, value_text_at(*s.study, n), false, name + " value"});
            }
        }
        // Another patient's dose, or one on an unrelated frame, has no value at this point.
        if (s.dose < s.study->doses.size() && (s.draw_unmatched || dose_mismatch(*s.study, s.dose) == Mismatch::None)) {
            const rtdose::DoseGrid& g = s.study->doses[s.dose];
            const geometry::Vec3 d = p - g.origin;
            // The patient point in the dose grid's own axes. The in-plane offsets are divided by
            // the spacing, so 15 mm at 2.5 mm per pixel gives 6, while the distance along the
            // normal stays in millimetres.
            const double u = d.dot(g.row_dir) / g.spacing[0];
            const double vv = d.dot(g.col_dir) / g.spacing[1];
            const double w = d.dot(g.normal);
            // A point for which the grid has no sample adds no dose item to the line.
            if (auto dose = g.sample_uvw(u, vv, w)) {
                // The percentage is relative to the reference dose, 30 Gy of 60 Gy being 50%. The
                // small lower bound avoids dividing by zero when no reference is set.
                const float pct = *dose * 100.0f / std::max(s.ref_dose, 0.000001f);
                out.push_back(
                    {StatusItem::Kind::Mono, fmt::format("{:.2f} Gy ({:.0f}%)", *dose, pct), false, name + " dose"});
            }
        }
        if (many) out.push_back({StatusItem::Kind::Separator, {}, false, {}});
    }
    const DrawToolRow* row = tool_row(ctx.edit.struct_tools.seg_tool);
    out.push_back({StatusItem::Kind::Hint,
                   row ? std::string(row->hint) : "LMB crosshair · RMB W/L · MMB pan · wheel slice · Ctrl+wheel zoom",
                   false,
                   {}});
    return out;
}

namespace {

// A position without its column padding ("(1.0,-2.5,3.0)mm ijk(4,5,6)"): what a short line
// shows before it cuts the position's end.
std::string squeezed(std::string_view s) {
    // A space is dropped at the start and after a bracket, a comma or another space. \"(   1.0,
    // -2.5)mm ijk(  4\" becomes \"(1.0,-2.5)mm ijk(4\", with the space before ijk kept as a
    // separator.
    std::string out;
    for (char c : s)
        if (c != ' ' || (!out.empty() && out.back() != '(' && out.back() != ',' && out.back() != ' ')) out += c;
    return out;
}

}  // namespace

void status_bar(const Bars& ctx) {
    const Model& model = ctx.edit.model;
    const widgets::RectScope rects(ctx.item_rects);
    // A running load keeps its progress and its Cancel button at the left.
    if (model.jobs[kLoadJob]) {
        using P = widgets::JobPart;
        static constexpr std::array<P, 5> kParts{P::Bar, P::SameLine, P::Text, P::SameLine, P::Cancel};
        widgets::job_progress(ctx.edit.job_cancels, kLoadKind, *model.jobs[kLoadJob]->progress,
                              {.parts = kParts,
                               .bar_width = 160.0f,
                               .percent = true,
                               .prefix = "Loading: ",
                               .idle = {},
                               .small_button = true});
        ImGui::SameLine();
    }
    ImFont* mono = glyphs::font(glyphs::Face::Mono);
    const auto items = status_items(ctx);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float gap = style.ItemSpacing.x;
    // The line's widths; the "?" keeps its place at the right.
    std::vector<std::string> mapped(items.size());
    std::vector<float> wide(items.size(), 0.0f);
    float line = 0.0f, yielding = 0.0f;
    for (std::size_t n = 0; n < items.size(); ++n) {
        const StatusItem& item = items[n];
        // The hint is shown as the \"?\" button and has its room reserved separately, so it does
        // not count towards the line.
        if (item.kind == StatusItem::Kind::Hint) continue;
        mapped[n] = glyphs::map(item.text);
        // Mono items are measured in the font they are drawn with; otherwise the widths would not
        // match the text.
        if (item.kind == StatusItem::Kind::Mono) ImGui::PushFont(mono);
        wide[n] = item.kind == StatusItem::Kind::Separator ? 1.0f : ImGui::CalcTextSize(mapped[n].c_str()).x;
        if (item.kind == StatusItem::Kind::Mono) ImGui::PopFont();
        line += (n > 0 ? gap : 0.0f) + wide[n];
        if (item.yields) yielding += wide[n];
    }
    const float hint = ImGui::CalcTextSize("?").x + style.FramePadding.x * 2.0f;
    // The room left between the cursor, which stands after a running load's progress, and the
    // place of the \"?\".
    const float room = ImGui::GetContentRegionMax().x - hint - gap - ImGui::GetCursorPosX();
    // Too long a line: the positions give way first, each by its share of what is missing, so the
    // values and doses stay whole.
    const float missing = std::max(line - room, 0.0f);
    const float keep = yielding > 0.0f ? std::max(1.0f - missing / yielding, 0.0f) : 1.0f;
    const float cut_rest = std::max(missing - yielding, 0.0f);
    bool first = true;
    for (std::size_t n = 0; n < items.size(); ++n) {
        const StatusItem& item = items[n];
        if (!first) ImGui::SameLine();
        first = false;
        switch (item.kind) {
            case StatusItem::Kind::Weak: widgets::weak_text(item.text); break;
            case StatusItem::Kind::Mono: {
                ImGui::PushFont(mono);
                // Items that do not yield are drawn whole even on a line that is too long; for
                // them the reduced width only goes into the noted text.
                const float given = item.yields ? std::floor(wide[n] * keep) : wide[n] - cut_rest;
                // The column padding goes first, and the end is cut only if the rest is still too
                // wide. A position that has its full width keeps the padding, so its numbers stay
                // in their columns.
                const std::string shown =
                    item.yields && wide[n] > given ? widgets::fit_end(squeezed(mapped[n]), given) : mapped[n];
                ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
                if (shown != mapped[n] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", mapped[n].c_str());
                if (!item.name.empty())
                    widgets::note_text("status/" + item.name, mapped[n], shown, ImGui::CalcTextSize(shown.c_str()).x,
                                       given);
                ImGui::PopFont();
                break;
            }
            case StatusItem::Kind::Separator: ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical); break;
            case StatusItem::Kind::Hint: {
                // The button moves to the right edge only if the line has not passed that point
                // already; otherwise it follows directly after the last item.
                const float right = ImGui::GetContentRegionMax().x - hint;
                if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
                widgets::small_button("?", "status ?");
                widgets::tip(item.text);
                break;
            }
        }
    }
}

}  // namespace qrv::app::chrome
