/*
 * Draws the panel that edits the selected structure or segment and turns its buttons into edits.
 * edit_section chooses the target, brings interpolation and derived statuses up to date, and then
 * calls the row helpers from top to bottom. The helpers write plain tool settings straight into
 * the shared StructTools, but an edit of the structure is only noted in one `pending` act that is
 * passed through all rows. That act is applied after the last row, so every row of a frame is
 * drawn from the same contours.
 */
#include "app/structure/section/edit.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/structure/section/actions.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::structedit {

namespace {

// Builds an act without text; only the type change in name_rows carries text. The flag's meaning
// depends on the kind: the new state for SetSnap, all slices rather than one for AcceptInterp,
// keep rather than delete for Piece.
ContourAct act(ContourAct::Kind k, bool flag = false) { return ContourAct{k, flag, {}}; }

// Keeps the next item, `w` points wide, on this line when it fits, else starts a new one.
void wrap_width(float w) {
    const float right = widgets::visible_right();
    // SameLine has to come first, because it puts the cursor where the item would start; NewLine
    // then undoes it if needed. With the right edge at 300 and the cursor at 240, a width of 60
    // just fits and 70 wraps.
    ImGui::SameLine();
    if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
}

// The same for a button; the first of a row of buttons, which may follow other items on their
// line, moves to a new line only when it does not fit after them.
void wrap_before(const char* label, bool first) {
    const float w = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2.0f;
    if (!first) {
        wrap_width(w);
        return;
    }
    // The first button gets no SameLine, so the cursor tells whether something already stands on
    // its line. At the line's start no new line is made, however wide the button is, as that would
    // only leave an empty row. The half point absorbs rounding in the positions.
    const ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float line_start = win->Pos.x + win->DC.Indent.x + win->DC.ColumnsOffset.x;
    if (win->DC.CursorPos.x > line_start + 0.5f && win->DC.CursorPos.x + w > widgets::visible_right()) ImGui::NewLine();
}

// A label and three fields x, y and z that wrap to the panel's width.
void xyz_row(const char* label, const char* id, std::array<float, 3>& v, float speed, float limit, const char* format) {
    ImGui::TextUnformatted(label);
    for (std::size_t i = 0; i < 3; ++i) {
        constexpr float kField = 70.0f;
        wrap_width(kField);
        ImGui::SetNextItemWidth(kField);
        // The index makes the three ids differ, such as ##shift0 to ##shift2; with equal ids ImGui
        // would treat the fields as one item.
        ImGui::DragFloat(fmt::format("##{}{}", id, i).c_str(), &v[i], speed, -limit, limit, format);
    }
}

// Tells whether the segment editor has something to work on. A series index past the end falls
// back to the last series, so 5 with two series means index 1, while a segment index past the end
// gives false. The series must also have the image's dimensions.
bool selected_segment_ok(const editor::EditingView& ctx, int ws) {
    const StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!s.has_volume() || s.study->seg_series.empty()) return false;
    const auto& series = s.study->seg_series[std::min(s.seg_series, s.study->seg_series.size() - 1)];
    return series.grid.dims == s.study->volume->dims && s.segment < series.segments.size();
}

}  // namespace

// Draws one row of buttons and stores the act of a clicked one in `pending`, which otherwise stays
// as it was. The first button goes on the current line if something is there and it fits, so a
// caller puts SameLine before the call to set the row beside a field.
void act_row(std::optional<ContourAct>& pending, const std::vector<ActRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ActRow& r = rows[i];
        wrap_before(r.label.c_str(), i == 0);
        ImGui::BeginDisabled(!r.enabled);
        const bool clicked = widgets::button(r.label, "structure/act/" + r.label);
        // ImGui reports no hover on a disabled item without this flag, and the tooltip is wanted
        // there too.
        if (!r.tooltip.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", r.tooltip.c_str());
        ImGui::EndDisabled();
        if (clicked && r.enabled) pending = r.act;
    }
}

std::string ContourReadout::text() const {
    return fmt::format("{:.2f} cm³ · {} slice(s) · {} points · {} slices", cm3, slices, points,
                       editor::axis_name(axis));
}

// Gives the live figures of the selected structure, or nothing without a selection. A key from
// selected_key is taken to mean that the study, its volume and the ROI exist, as they are used
// directly below.
std::optional<ContourReadout> contour_readout(const editor::EditingView& ctx, int ws) {
    const auto key = selected_key(ctx, ws);
    if (!key) return std::nullopt;
    const StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    const auto& roi = s.study->structure_sets[key->set].rois[key->roi];
    const volume::Volume& v = *s.study->volume;
    const auto stack = contours::Stack::from_roi(roi, v.grid());
    const std::array<double, 3> sp{v.spacing.x, v.spacing.y, v.spacing.z};
    const auto [u, w] = contours::Stack::in_plane(stack.axis);
    ContourReadout r;
    double area = 0.0;
    for (const auto& sl : stack.slices) {
        area += sl.region.area();
        // A ring needs three points to enclose anything, so a slice holding only shorter ones is
        // left out of the slice count.
        if (std::any_of(sl.region.rings.begin(), sl.region.rings.end(),
                        [](const contours::Poly& p) { return p.size() >= 3; }))
            ++r.slices;
    }
    // Areas are in grid units, so both in-plane spacings turn them into mm² and the spacing along
    // the stack into mm³; dividing by 1000 gives cm³. An area sum of 2000 with spacings of 1, 1
    // and 2.5 mm gives 5 cm³.
    r.cm3 = area * sp[u] * sp[w] * sp[stack.axis] / 1000.0;
    // Points are counted on the stored contours rather than on the stack, so this is the number
    // the structure actually holds.
    for (const auto& c : roi.contours) r.points += c.points.size();
    r.axis = drawing_axis(ctx, ws);
    return r;
}

namespace {

// The switch between the selected structure and the selected segment, when both are there.
void edit_target_row(editor::StructTools& t) {
    ImGui::TextUnformatted("Edit:");
    ImGui::SameLine();
    // The explicit size matters: a Selectable without one stretches over the rest of the line and
    // would take the clicks meant for the second choice.
    if (ImGui::Selectable("Structure", !t.edit_segment, 0, ImGui::CalcTextSize("Structure"))) t.edit_segment = false;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "The selected structure of the RT structure set: contours, and everything that acts on contours");
    ImGui::SameLine();
    if (ImGui::Selectable("Segmentation", t.edit_segment, 0, ImGui::CalcTextSize("Segmentation")))
        t.edit_segment = true;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("The selected segment of the segmentation series: a mask, and the operations a mask has");
}

// The structure's name, its volume while drawn and its type.
void name_rows(const rtstruct::Roi& roi, const std::optional<ContourReadout>& readout,
               std::optional<ContourAct>& pending) {
    // The finished string goes through "%s", so a percent sign in a structure's name is not read
    // as a format.
    ImGui::Text("%s", fmt::format("✏ {}", roi.name).c_str());
    if (readout) {
        ImGui::TextDisabled("%s", readout->text().c_str());
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "The volume while you draw: each slice's contour area times the slice spacing, recomputed every frame. "
                "Structure details gives the surface-based volume, inside a closed surface reconstructed from the "
                "contours - the same on an organ, smaller on a small structure by its end caps.");
    }
    ImGui::TextUnformatted("Type:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120.0f);
    static constexpr const char* kTypes[11] = {"ORGAN", "PTV",     "CTV",      "GTV",    "EXTERNAL", "AVOIDANCE",
                                               "BOLUS", "SUPPORT", "FIXATION", "MARKER", "CONTROL"};
    // A type outside the list is still shown as it is, with no entry highlighted. The ROI is const
    // here, so a choice becomes an act and is not written directly.
    const std::string shown_type = roi.interpreted_type.empty() ? "(none)" : roi.interpreted_type;
    if (ImGui::BeginCombo("##roi_type", shown_type.c_str())) {
        for (const char* ty : kTypes)
            if (ImGui::Selectable(ty, roi.interpreted_type == ty)) pending = ContourAct{ContourAct::SetType, false, ty};
        ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("The RT ROI Interpreted Type - what a planning system branches on");
}

// A derived structure's state and recipe, with its steps.
void derived_rows(const editor::Editing& ctx, int ws, std::size_t roi_index, const rtstruct::Roi& roi,
                  std::optional<ContourAct>& pending) {
    const auto recipe = derived::Derived::decode(roi.description);
    // The status comes from the cache for the selected set, so refresh_derived must have run this
    // frame and roi_index must belong to that set. Without both a recipe and a status the rows are
    // left out.
    const auto status = derived_status(ctx, ws, roi_index);
    if (recipe && status) {
        ImGui::TextUnformatted("Derived");
        ImGui::SameLine();
        const auto c = status_rgb(*status);
        ImGui::TextColored(widgets::colour(c), "%s",
                           fmt::format("{} {}", status_glyph(*status), status_word(*status)).c_str());
        ImGui::SameLine();
        // Update is greyed out while any derived job runs, since start_derived_update would ignore
        // the request. The other two steps do not need the job slot and stay enabled.
        act_row(pending, {{"Update", "Run the recipe again on the current operands",
                           !ctx.model.jobs[editor::kDerivedJob], act(ContourAct::UpdateDerived)},
                          {"Edit recipe", "Open it in the Combine window", true, act(ContourAct::EditRecipe)},
                          {"Underive", "Forget the recipe and keep the geometry: an ordinary structure from here on",
                           true, act(ContourAct::Underive)}});
        const std::string line = recipe->line(roi.name);
        ImGui::TextDisabled("%s", line.c_str());
    }
}

// Interpolation: whether the views show it, its snapping, the slices it fills and their acceptance.
void interp_rows(editor::StructTools& t, int ws, unsigned axis, std::size_t level, std::size_t total,
                 std::optional<ContourAct>& pending) {
    ImGui::TextUnformatted("Interpolation");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Contours for the slices between the drawn ones, blended through their distance fields. Shown dashed until "
            "accepted - nothing is stored before that.");
    ImGui::Checkbox("Show", &t.interp_show);
    ImGui::SameLine();
    // The checkbox works on a copy, so the tool's own setting is left alone here and the new state
    // travels in the act's flag.
    bool snap = t.snap_edges;
    if (ImGui::Checkbox("Snap to edges", &snap)) pending = act(ContourAct::SetSnap, snap);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Pull every interpolated contour onto the boundary the image shows there. The preview is what gets stored, "
            "so what is dashed is what you accept.");
    // An interpolation that belongs to another workspace counts as zero, which also disables both
    // accept buttons. As in contour_readout, a slice counts only if one of its rings has three
    // points or more.
    std::size_t interp_count = 0;
    if (t.interp && t.interp->ws == ws)
        for (const auto& sl : t.interp->stack.slices)
            if (std::any_of(sl.region.rings.begin(), sl.region.rings.end(),
                            [](const contours::Poly& p) { return p.size() >= 3; }))
                ++interp_count;
    ImGui::SameLine();
    widgets::fitted_text(fmt::format("{} slice(s)", interp_count), 0.0f, "structure/interp count");
    ImGui::SameLine();
    act_row(pending,
            {{"Accept slice",
              fmt::format("{} - the one the {} view shows", editor::slice_label(level, total), editor::axis_name(axis)),
              interp_count > 0, act(ContourAct::AcceptInterp, false)},
             {"Accept all", "", interp_count > 0, act(ContourAct::AcceptInterp, true)}});
}

// The slice the drawing plane shows, its clipboard and its clearing.
void slice_rows(const editor::StructTools& t, std::size_t level, std::size_t total,
                std::optional<ContourAct>& pending) {
    widgets::text(editor::slice_label(level, total), "structure/slice");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "The slice the view along the drawing plane is showing - the one a stroke would land on; the wheel moves "
            "it");
    static constexpr const char* kModes[3] = {"auto", "extend", "subtract"};
    // Paste needs a clipboard that exists and is not empty. The mode index is capped at 2 to stay
    // inside the three words, so any higher draw mode is worded as subtract.
    act_row(pending,
            {{"Copy", "Copy this slice's contours", true, act(ContourAct::CopySlice)},
             {"Paste", fmt::format("Paste them here ({} mode)", kModes[std::min<int>(t.draw_mode, 2)]),
              t.slice_clipboard && !t.slice_clipboard->second.empty(), act(ContourAct::PasteSlice)},
             {"Delete one", "Delete the single contour the crosshair is inside - the rest of the slice is left alone",
              true, act(ContourAct::DeleteOne)},
             {"Clear", "Delete every contour on this slice", true, act(ContourAct::ClearSlice)}});
}

// Thinning, tidying, simplifying and smoothing the whole structure, and the piece under the crosshair.
void tidy_rows(editor::StructTools& t, std::optional<ContourAct>& pending) {
    ImGui::TextUnformatted("Thin: keep every");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(50.0f);
    int thin = static_cast<int>(t.thin_every);
    // The limits of a drag field hold while dragging, but a number typed into it can go past them,
    // so it is clamped again: 50 is stored as 20. This also keeps a negative number from wrapping
    // when it becomes unsigned. The point cap and the smoothing passes are treated the same way.
    if (ImGui::DragInt("##thin", &thin, 0.1f, 2, 20)) t.thin_every = static_cast<unsigned>(std::clamp(thin, 2, 20));
    ImGui::SameLine();
    ImGui::TextUnformatted("th slice");
    ImGui::SameLine();
    // The act carries no number, so the value has to stay in the tool settings until the act is
    // applied. The part after ## is not shown, but keeps the ids of the four Apply buttons in
    // these rows apart.
    act_row(pending, {{"Apply##thin",
                       "Drop the slices in between, over the whole structure. What interpolation is for: thin out, "
                       "correct two slices, interpolate again",
                       true, act(ContourAct::Thin)}});

    ImGui::TextUnformatted("Tidy");
    act_row(pending,
            {{"Resolve overlaps",
              "Contours of this structure that cross each other become one clean set of nested rings; the filled area "
              "does not change",
              true, act(ContourAct::ResolveOverlaps)},
             {"Remove holes", "Fill every interior cavity, on every slice", true, act(ContourAct::RemoveHoles)},
             {"Keep largest", "Keep the largest contour of each slice, with its holes", true,
              act(ContourAct::KeepLargest)}});
    ImGui::TextUnformatted("Drop under");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(70.0f);
    ImGui::DragFloat("##drop", &t.drop_under_cm2, 0.01f, 0.0f, 100.0f, "%.2f cm²");
    ImGui::SameLine();
    act_row(pending, {{"Apply##drop", "", true, act(ContourAct::DropSmall)}});
    ImGui::SameLine();
    ImGui::TextUnformatted("At most");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(60.0f);
    int maxp = static_cast<int>(t.max_points);
    if (ImGui::DragInt("##maxp", &maxp, 1.0f, 8, 2000)) t.max_points = static_cast<unsigned>(std::clamp(maxp, 8, 2000));
    ImGui::SameLine();
    ImGui::TextUnformatted("points");
    ImGui::SameLine();
    act_row(pending, {{"Apply##points",
                       "Simplified with the largest tolerance that still fits the cap, so the shape is kept and the "
                       "vertices are the original ones",
                       true, act(ContourAct::LimitPoints)}});
    ImGui::SetNextItemWidth(50.0f);
    int passes = static_cast<int>(t.smooth_passes);
    if (ImGui::DragInt("##passes", &passes, 0.1f, 1, 10))
        t.smooth_passes = static_cast<unsigned>(std::clamp(passes, 1, 10));
    ImGui::SameLine();
    ImGui::TextUnformatted("smoothing pass(es)");
    ImGui::SameLine();
    act_row(pending, {{"Apply##smooth", "Area-preserving: the outline relaxes, the volume stays", true,
                       act(ContourAct::Smooth)}});
    ImGui::TextUnformatted("Piece under the crosshair:");
    ImGui::SameLine();
    // Both buttons send the same kind of act; a true flag keeps the piece and drops the others, a
    // false one deletes it.
    act_row(pending, {{"Keep it alone", "Keep the connected piece the crosshair is in and drop every other one", true,
                       act(ContourAct::Piece, true)},
                      {"Delete it", "Delete that piece and keep the rest", true, act(ContourAct::Piece, false)}});
}

// The axis the structure moves along and turns about: drawn, kept, moved by hand, loaded and saved.
void axis_rows(const editor::Editing& ctx, int ws, std::optional<ContourAct>& pending) {
    auto& t = ctx.struct_tools;
    // Remembered before the checkbox is drawn, so that the frame in which drawing is switched off
    // can be told from those in which it simply is off.
    const bool was_drawing = t.draw_axis;
    ImGui::Checkbox("Draw axis", &t.draw_axis);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Drag with the left button in any view of this workspace to draw an axis (one slice thick, shown in "
            "every "
            "view and in 3D); the structure is then moved along it and turned about it. While this is on the left "
            "button draws instead of moving the crosshair - tick Keep when the axis is where you want it.");
    // Switching drawing off discards the axis and its hand mode, unless Keep is ticked. An axis
    // that is kept survives and goes on being usable with drawing off.
    if (was_drawing && !t.draw_axis && !t.keep_axis) {
        t.axis.reset();
        t.axis_hand = false;
    }
    ImGui::SameLine();
    // Ticking Keep also puts the hand down, so the left button is free again; the hand can be
    // picked up afterwards, as it depends only on a usable axis.
    if (ImGui::Checkbox("Keep", &t.keep_axis) && t.keep_axis) t.axis_hand = false;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Leave the axis where it is. The left button goes back to the crosshair, so the image can be looked "
            "through without a drag redrawing the axis, and the line stays on screen and usable whether Draw axis "
            "is on or off. The ✋ hand still moves it.");
    // Asked after both checkboxes, so the buttons below already follow a change made in this
    // frame.
    const bool usable = axis_usable(ctx, ws);
    ImGui::SameLine();
    ImGui::BeginDisabled(!usable);
    if (widgets::chip("✋##axis_hand", t.axis_hand, "structure/axis_hand")) {
        t.axis_hand = !t.axis_hand;
        // The axis hand and the structure hand in move_rows both take left drags in the views, so
        // switching one on switches the other off.
        if (t.axis_hand) t.hand_move = false;
    }
    ImGui::EndDisabled();
    widgets::tip_always(
        "Move the axis by hand: drag near an end to move that end, anywhere else on it to move the whole line");
    // The two number fields open as soon as drawing or keeping is on, even before an axis exists,
    // so values can be set ahead. The Move and Rotate buttons wait for a usable axis.
    const bool axis_on = t.draw_axis || t.keep_axis;
    ImGui::BeginDisabled(!axis_on);
    ImGui::SetNextItemWidth(70.0f);
    ImGui::DragFloat("##axis_shift", &t.axis_shift_mm, 0.5f, -500.0f, 500.0f, "%.1f mm");
    ImGui::EndDisabled();
    // Puts the cursor beside the field if the button fits there, because act_row never pulls its
    // first button up to the previous line by itself.
    wrap_before("Move", false);
    act_row(pending, {{"Move##axis", "Along the axis, from its first point towards its second", usable,
                       act(ContourAct::MoveAlongAxis)}});
    wrap_width(60.0f);
    ImGui::BeginDisabled(!axis_on);
    ImGui::SetNextItemWidth(60.0f);
    ImGui::DragFloat("##axis_turn", &t.axis_turn_deg, 1.0f, -180.0f, 180.0f, "%.1f°");
    ImGui::EndDisabled();
    wrap_before("Rotate", false);
    act_row(pending, {{"Rotate##axis", "About the axis", usable, act(ContourAct::TurnAboutAxis)}});
    // At most one of the two hints appears, since the first requires Keep to be off and the second
    // requires it to be on.
    if (t.draw_axis && !t.keep_axis && !usable) ImGui::TextDisabled("Drag in a view to draw the axis");
    if (t.keep_axis && !t.axis) ImGui::TextDisabled("Nothing to keep yet: switch Draw axis on and drag one");
    // Loading is tied to Draw axis, so with Keep alone an axis can be saved but not replaced from
    // here. Load last also needs an axis stored earlier by Save last.
    act_row(pending,
            {{"Load", "Load an axis from the user_axes folder (patient millimetres)", t.draw_axis,
              act(ContourAct::LoadAxis)},
             {"Load last", "Put back the axis kept with Save last", t.draw_axis && t.saved_axis.has_value(),
              act(ContourAct::LoadLastAxis)},
             {"Save", "Save the axis to the user_axes folder", usable, act(ContourAct::SaveAxis)},
             {"Save last", "Keep the axis in memory until the program closes", usable, act(ContourAct::SaveLastAxis)}});
}

// "Move the structure": shift, rotation, scale, the axis, Back and Reset.
void move_rows(const editor::Editing& ctx, int ws, const StructKey& key, std::optional<ContourAct>& pending) {
    auto& t = ctx.struct_tools;
    // "Move the structure".
    ImGui::SetNextItemOpen(true, ImGuiCond_FirstUseEver);
    // The overlap flag lets the hand on the same line receive its clicks, which the full-width
    // header would otherwise take. The hand is drawn outside the open block, so it can be switched
    // with the section folded.
    const bool open =
        ImGui::TreeNodeEx("move_the_structure", ImGuiTreeNodeFlags_AllowItemOverlap, "Move the structure");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Millimetres and degrees along the image's own axes");
    ImGui::SameLine();
    if (ImGui::Selectable("✋##hand_move", t.hand_move, 0, ImGui::CalcTextSize("✋"))) {
        t.hand_move = !t.hand_move;
        if (t.hand_move) t.axis_hand = false;
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Drag the selected structure with the left button in any view of this workspace, in the plane of that "
            "view. "
            "One undo step per drag.");
    if (open) {
        // The fields only change the tool settings; nothing moves until the button beside them is
        // pressed, and the values stay for the next press.
        xyz_row(kShiftLabel, "shift", t.shift_mm, 0.5f, 500.0f, "%.1f mm");
        wrap_before("Move", false);
        act_row(pending, {{"Move", "", true, act(ContourAct::Move)}});
        xyz_row(kTurnLabel, "rot", t.rotate_deg, 1.0f, 180.0f, "%.1f°");
        wrap_before("Rotate", false);
        act_row(pending, {{"Rotate", "About the structure's centroid", true, act(ContourAct::Rotate)}});
        act_row(pending, {{"Move to crosshair",
                           "Put the structure's centroid under the crosshair - the \"move to slice intersection\" of a "
                           "planning system",
                           true, act(ContourAct::MoveToCrosshair)}});
        ImGui::SetNextItemWidth(80.0f);
        ImGui::DragFloat("##scale", &t.scale_pct, 0.5f, 10.0f, 400.0f, "%.1f %%");
        wrap_before("Scale", false);
        act_row(pending, {{"Scale", "About the structure's own centroid", true, act(ContourAct::Scale)}});

        axis_rows(ctx, ws, pending);
        // The remembered origin belongs to one structure. After another one is selected the keys
        // differ and Reset is disabled, so it cannot be pressed for a structure the origin was not
        // taken from.
        const bool can_reset = t.move_origin && t.move_origin->key == key;
        act_row(
            pending,
            {{"Back", "One step back: the last edit of this workspace is undone", true, act(ContourAct::Back)},
             {"Reset", "Back to where the structure was before the first move", can_reset, act(ContourAct::Reset)}});
        ImGui::TreePop();
    }
}

}  // namespace

// With both a structure and a usable segment selected, the switch decides; with only a segment,
// its editor opens whatever the switch says. With neither, the switch picks which of the two hints
// is shown. A structure alone gets the contour rows even if the switch still points at
// segmentation.
void edit_section(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    const int ws = t.ws;
    const bool S = selected_key(ctx, ws).has_value();
    const bool G = selected_segment_ok(ctx, ws);
    if (S && G) edit_target_row(t);
    if (G && (!S || t.edit_segment)) {
        editor::seg_edit_section(ctx, ws);
        return;
    }
    if (!S && t.edit_segment) {
        ImGui::TextDisabled(
            "No segmentation is selected. Click one in the Segmentations list, or paint with a voxel tool and the "
            "first "
            "stroke creates one.");
        return;
    }
    // The contour rows. The slices interpolation would fill are counted and can be accepted whether
    // or not the views show them ("Show" only draws them).
    editor::refresh_interp(editor::drawing(ctx), ws);
    // Has to run before derived_rows, which only reads the cached statuses.
    refresh_derived(ctx, ws);
    // The selection is read afresh after the two refreshes, and the rows below rely on this key.
    const auto key = selected_key(ctx, ws);
    if (!key) {
        ImGui::TextDisabled(
            "No structure is selected. Click one in the RT structures list, Ctrl-click a contour in a view, or just "
            "start drawing.");
        return;
    }
    const StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    // A reference into the study that all rows share. An act that changes the structure or its set
    // while they are being drawn could leave it dangling, which is why acts wait in `pending`.
    const auto& roi = s.study->structure_sets[key->set].rois[key->roi];
    const auto readout = contour_readout(ctx, ws);
    const unsigned axis = drawing_axis(ctx, ws);
    const std::size_t level = editor::edit_level(editor::drawing(ctx), ws);
    const std::size_t total = s.study->volume->dims[axis];
    std::optional<ContourAct> pending;

    name_rows(roi, readout, pending);
    derived_rows(ctx, ws, key->roi, roi, pending);
    interp_rows(t, ws, axis, level, total, pending);
    slice_rows(t, level, total, pending);
    tidy_rows(t, pending);
    move_rows(ctx, ws, *key, pending);
    ImGui::TextDisabled("Every button is one undo step: Ctrl+Z with a contour tool in hand.");
    // One act at most is applied per frame; if two were noted, the later row has overwritten the
    // earlier one.
    if (pending) apply_contour_act(ctx, ws, *pending);
}

}  // namespace qrv::app::structedit
