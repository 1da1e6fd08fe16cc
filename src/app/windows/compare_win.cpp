/*
 * Draws the comparison window and computes what it shows. In a frame, compare_window finds the
 * open CompareDialog, builds the two label lists and draws body, which edits the picks and reports
 * button presses without acting on them. Once the drawing is over, compare_now measures on the
 * calling thread and moves notes, rows and CSV text into the dialog for the next frame to show.
 * Picks are positions in the list from editor::combine_candidates, so labels drawn and structures
 * measured must both come from that function, in its order.
 */
#include "app/windows/compare_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/motion.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/items.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/stats_win.hpp"
#include "app/windows/tool_rows.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::app::compare_win {

namespace {

using geometry::Vec3;

// Separates the numbers by spaces, so a vector fits one cell of the unquoted CSV values: (1, -2.5,
// 0) gives "1.000 -2.500 0.000".
std::string xyz3(const Vec3& v) { return fmt::format("{:.3f} {:.3f} {:.3f}", v.x, v.y, v.z); }
// The forced sign shows the direction along each axis: (1, -2.5, 0) gives "+1.00 -2.50 +0.00". The
// two-landmark table uses this form, while its CSV keeps three decimals through xyz3.
std::string signed2(const Vec3& v) { return fmt::format("{:+.2f} {:+.2f} {:+.2f}", v.x, v.y, v.z); }

// The ROI of a workspace behind a kind-0 reference, when it still exists.
const rtstruct::Roi* roi_of(const windows::Context& app, int ws, const ItemRef& ref) {
    // Each index is checked before it is used. The pointer returned looks into the study's own
    // list, so it holds only until that list changes or the study is replaced; take it afresh for
    // each comparison.
    if (ref.kind != 0 || ws < 0 || ws >= kWorkspaces) return nullptr;
    const auto& st = app.model.slots[static_cast<std::size_t>(ws)].study;
    if (!st || ref.container >= st->structure_sets.size()) return nullptr;
    const auto& rois = st->structure_sets[ref.container].rois;
    return ref.item < rois.size() ? &rois[ref.item] : nullptr;
}

// What one comparison gives before compare_now moves it into the dialog. An early return with just
// a note leaves rows and csv empty, which also clears the former table and the text to save.
struct Outcome {
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string csv;
};

// The offset runs from A to B: with A at (0, 0, 0) and B at (3, 4, 0) it reads "+3.00 +4.00 +0.00"
// and the distance, sqrt(9 + 16), is 5.00. No mask is built, so the rigid_offset choice has no
// effect here.
Outcome two_points(const rtstruct::Roi& a, const rtstruct::Roi& b, const Vec3& p1, const Vec3& p2) {
    Outcome o;
    o.notes.emplace_back(
        "Two points: the distance is the target registration error when they are meant to be the "
        "same landmark.");
    const Vec3 off = p2 - p1;
    const double dist = std::sqrt(off.dot(off));
    o.rows = {{"structure A", a.name},
              {"structure B", b.name},
              {"point A (mm)", signed2(p1)},
              {"point B (mm)", signed2(p2)},
              {"offset RL/AP/SI (mm)", signed2(off)},
              {"distance (mm)", fmt::format("{:.2f}", dist)}};
    // Written apart from the rows because the file has more decimals than the table, and because
    // the names go through quoted_name while the other values hold no comma.
    o.csv = "quantity,value\n";
    o.csv += "structure A," + stats_win::quoted_name(a.name) + "\n";
    o.csv += "structure B," + stats_win::quoted_name(b.name) + "\n";
    o.csv += "point A (mm)," + xyz3(p1) + "\n";
    o.csv += "point B (mm)," + xyz3(p2) + "\n";
    o.csv += "offset (mm)," + xyz3(off) + "\n";
    o.csv += fmt::format("distance (mm),{:.3f}\n", dist);
    return o;
}

// Tries the landmark case first and otherwise measures masks on A's grid. The rows with the two
// structure names must stay first, since the CSV loop skips them by position. Overlap and surface
// fit are tried separately, so one may add rows where the other adds a note.
Outcome compare(const windows::Context& app, const CompareDialog& d) {
    Outcome o;
    const auto ca = editor::combine_candidates(app.model.slots, d.workspace_a);
    const auto cb = editor::combine_candidates(app.model.slots, d.workspace_b);
    // A pick is unset until the user chooses, and may lie past the end once the list has become
    // shorter, for example pick 4 in a list of 3. Both cases end here with a note instead of
    // indexing ca or cb.
    if (!d.pick_a || !d.pick_b || *d.pick_a >= ca.size() || *d.pick_b >= cb.size()) {
        o.notes.emplace_back("Pick two structures first.");
        return o;
    }
    const auto& [ref_a, label_a] = ca[*d.pick_a];
    const auto& [ref_b, label_b] = cb[*d.pick_b];

    const rtstruct::Roi* ra = roi_of(app, d.workspace_a, ref_a);
    const rtstruct::Roi* rb = roi_of(app, d.workspace_b, ref_b);
    // Both must be landmarks for the distance case. A landmark against another kind of structure,
    // or a reference that roi_of does not resolve, goes on to the masks.
    if (ra && rb) {
        const auto p1 = ra->point(), p2 = rb->point();
        if (p1 && p2) return two_points(*ra, *rb, *p1, *p2);
    }

    auto ma = editor::item_mask_grid(app.model.slots, d.workspace_a, ref_a);
    auto mb = editor::item_mask_grid(app.model.slots, d.workspace_b, ref_b);
    if (!ma || !mb) {
        o.notes.emplace_back("One of the structures is gone or empty.");
        return o;
    }
    // Differing frames add a warning and do not stop the work: the figures below are then computed
    // as if both sets of coordinates shared one space.
    if (ma->grid.frame_of_reference_uid != mb->grid.frame_of_reference_uid)
        o.notes.emplace_back(
            "⚠ Different frames of reference - the comparison assumes the patient coordinates already "
            "correspond (register + propagate first if they do not).");
    // A's grid is the one measured on. B is resampled when its grid differs, so B's volume and
    // surfaces are then those of its mask on A's voxels, and swapping the two picks can change the
    // figures.
    const volume::Grid& g = ma->grid;
    // Declared outside the branch because b may become a view of it; inside, the buffer would be
    // destroyed before the measurements read it. The spans likewise need ma and mb to stay alive
    // and unchanged.
    std::vector<std::uint8_t> resampled;
    std::span<const std::uint8_t> b = mb->mask;
    if (!mb->grid.matches(g)) {
        resampled = dicomseg::resample_mask(mb->mask, mb->grid, g);
        b = resampled;
    }
    const std::span<const std::uint8_t> a = ma->mask;

    o.rows.emplace_back("structure A", label_a);
    o.rows.emplace_back("structure B", label_b);
    if (const auto ov = motion::overlap(a, b, g)) {
        o.rows.emplace_back("volume A (cm3)", fmt::format("{:.2f}", ov->volume_a));
        o.rows.emplace_back("volume B (cm3)", fmt::format("{:.2f}", ov->volume_b));
        if (ov->centroid_a && ov->centroid_b) {
            // B minus A, the same direction as for two landmarks.
            const Vec3 off = *ov->centroid_b - *ov->centroid_a;
            o.rows.emplace_back("centroid A (mm)", xyz3(*ov->centroid_a));
            o.rows.emplace_back("centroid B (mm)", xyz3(*ov->centroid_b));
            o.rows.emplace_back("centroid offset (mm)", xyz3(off));
            o.rows.emplace_back("centroid distance (mm)", fmt::format("{:.3f}", std::sqrt(off.dot(off))));
        }
        o.rows.emplace_back("dice", fmt::format("{:.4f}", ov->dice));
        o.rows.emplace_back("hd95 (mm)", fmt::format("{:.3f}", ov->p95));
        o.rows.emplace_back("surface mean (mm)", fmt::format("{:.3f}", ov->mean));
        o.rows.emplace_back("surface sd (mm)", fmt::format("{:.3f}", ov->sd));
        o.rows.emplace_back("surface max (mm)", fmt::format("{:.3f}", ov->max));
    } else {
        o.notes.emplace_back(
            "Nothing to compare - one of the masks is empty (a structure from the other workspace may "
            "lie outside this volume; resampling cannot invent it).");
    }
    if (d.rigid_offset) {
        if (const auto fit = motion::surface_fit(a, b, g)) {
            o.rows.emplace_back("surface distance before the fit (mm)", fmt::format("{:.3f}", fit->before_mean));
            o.rows.emplace_back("rigid translation (mm)", xyz3(fit->translation));
            o.rows.emplace_back("rigid rotation (deg)", xyz3(fit->rotation));
            o.rows.emplace_back("fit residual mean/sd/max (mm)",
                                fmt::format("{:.3f} {:.3f} {:.3f}", fit->after_mean, fit->after_sd, fit->after_max));
            o.rows.emplace_back("surface points A/B", fmt::format("{} {}", fit->points_a, fit->points_b));
        } else {
            o.notes.emplace_back("Rigid offset: one of the surfaces is empty.");
        }
    }
    o.csv = "quantity,value\n";
    o.csv += "structure A," + stats_win::quoted_name(label_a) + "\n";
    o.csv += "structure B," + stats_win::quoted_name(label_b) + "\n";
    // Starts at 2 to pass over the structure rows, already written with quoting above. The other
    // values go out unquoted, so the name and value of a new row must hold no comma; a vector
    // meets this through xyz3, as in "centroid A (mm),1.000 -2.500 0.000".
    for (std::size_t i = 2; i < o.rows.size(); ++i) o.csv += fmt::format("{},{}\n", o.rows[i].first, o.rows[i].second);
    // Without overlap or rigid rows the window shows no table: only the structure rows would be left.
    if (o.rows.size() == 2) o.rows.clear();
    return o;
}

// The button presses of one frame, kept until the drawing is over. Acting on them inside body
// would replace the notes and rows it walks through, or end the dialog it refers to.
struct BodyOut {
    bool compare = false;
    bool save = false;
    bool close = false;
};

// The workspace letters appear when at least two are open; otherwise ws stays as it is and the
// line has just the title and the picker. The labels must belong to ws as it was when the frame
// began.
void side_row(const char* title, const std::vector<int>& slots, int& ws, std::optional<std::size_t>& pick,
              const std::vector<std::string>& labels, const char* id) {
    widgets::text(title);
    if (slots.size() >= 2) {
        for (int s : slots) {
            ImGui::SameLine();
            const std::string letter(1, workspace_letter(s));
            // Both lines show the same letters, so the id pushed here keeps the chips of one apart
            // from those of the other.
            ImGui::PushID(id);
            if (widgets::chip(letter, s == ws, fmt::format("compare/{}/{}", id, letter))) {
                ws = s;
                // The pick is a position in the former workspace's list and would name some other
                // structure in the new one. The labels passed in stay the former ones for the rest
                // of this frame; compare_window builds the new list in the next.
                pick.reset();
            }
            ImGui::PopID();
        }
    }
    ImGui::SameLine();
    widgets::index_picker(id, pick, labels);
}

// The notes and table are those of the last comparison: changing a pick or the fit option leaves
// them on screen until Compare is pressed again.
BodyOut body(const windows::Context& app, CompareDialog& d, const std::vector<int>& slots,
             const std::vector<std::string>& la, const std::vector<std::string>& lb) {
    BodyOut out;
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(
        "Volumes, centroid offset, Dice, HD95 and surface distances of any two structures, and the rigid "
        "body that best carries one onto the other.");
    ImGui::PopTextWrapPos();
    tool_rows::gap(4.0f);
    side_row("Structure 1:", slots, d.workspace_a, d.pick_a, la, "cmp_a");
    side_row("Structure 2:", slots, d.workspace_b, d.pick_b, lb, "cmp_b");
    ImGui::Checkbox("Least-squares rigid offset (closest-point fit over the surfaces)", &d.rigid_offset);
    widgets::tip(
        "Translation and rotation that best carry structure 1 onto structure 2, and what distance is left "
        "over afterwards. A second or two on a large structure.");
    tool_rows::gap(4.0f);
    for (const auto& n : d.notes) widgets::text(n);
    // Empty rows are skipped before BeginTable is called. EndTable may follow only a BeginTable
    // that returned true, so it stays inside this branch.
    if (!d.rows.empty() &&
        ImGui::BeginTable("compare_rows", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
        for (const auto& [k, v] : d.rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            widgets::text(k);
            ImGui::TableNextColumn();
            ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
            widgets::text(v);
            ImGui::PopFont();
        }
        ImGui::PopStyleVar();
        ImGui::EndTable();
    }
    tool_rows::gap(4.0f);
    out.compare = tool_rows::button(app, "compare", "Compare");
    ImGui::SameLine();
    // The text comes from an earlier comparison, so a fresh window has nothing to save, and
    // neither has one whose last comparison returned early with a note.
    out.save = tool_rows::button(app, "compare", "Save CSV", !d.csv.empty());
    ImGui::SameLine();
    out.close = tool_rows::button(app, "compare", "Close");
    windows::detail::error_line(d.error);
    return out;
}

}  // namespace

// The pointer belongs to the tool windows' store, so look it up again after anything that may open
// or close a window.
CompareDialog* open_dialog(const windows::Context& app) { return app.windows.tools.find<CompareDialog>(); }

void open_compare_dialog(const windows::Context& app) { app.windows.tools.open<CompareDialog>(); }

// Runs to its end before returning, so the frame waits for the rigid fit. compare reads the dialog
// by reference, and its results are moved in once it has finished. An earlier save error stays.
void compare_now(const windows::Context& app) {
    CompareDialog* dialog = open_dialog(app);
    if (!dialog) return;
    Outcome o = compare(app, *dialog);
    auto& d = *dialog;
    d.notes = std::move(o.notes);
    d.rows = std::move(o.rows);
    d.csv = std::move(o.csv);
}

void compare_window(const windows::Context& app) {
    if (!open_dialog(app)) return;
    // The whole drawing uses this reference, so nothing in body may close or reopen the dialog.
    // The steps after the drawing look it up again.
    CompareDialog& d = *open_dialog(app);
    // Uses the same list as compare, so position i means the same structure in the picker and in
    // the measurement.
    auto labels = [&](int ws) {
        std::vector<std::string> out;
        for (auto& c : editor::combine_candidates(app.model.slots, ws)) out.push_back(std::move(c.second));
        return out;
    };
    const auto la = labels(d.workspace_a), lb = labels(d.workspace_b);
    const auto slots = app.model.open_slots();
    bool open = true;
    BodyOut out;
    {
        windows::detail::RectScope rects(app.item_rects);  // the error line is found by the checks
        detach::tool_window(*ImGui::GetCurrentContext(), "compare", "◑ Structure comparison", open,
                            detach::Options{ImVec2(420.0f, 0.0f), true}, [&] { out = body(app, d, slots, la, lb); });
    }
    // Comparing comes before saving, and saving reads the dialog anew, so it writes the text as it
    // then stands. Closing comes last because it ends the dialog the other steps need.
    if (out.compare) compare_now(app);
    if (out.save && open_dialog(app) && !open_dialog(app)->csv.empty())
        stats_win::save_csv(app, "Save the comparison", "structure_comparison.csv", open_dialog(app)->csv,
                            [](const windows::Context& a) {
                                // Looked up when the function is called, not captured, so a window
                                // closed in the meantime gives nullptr instead of a dangling
                                // pointer.
                                CompareDialog* dialog = open_dialog(a);
                                return dialog ? &dialog->error : nullptr;
                            });
    if (out.close || !open) app.windows.tools.close<CompareDialog>();
}

}  // namespace qrv::app::compare_win

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The name is noted before the drawing, in which a press of Close may already end the dialog.
void compare_turn(const windows::Context& ctx) {
    if (!compare_win::open_dialog(ctx)) return;
    ctx.dialogs.drawn.emplace_back("compare");
    compare_win::compare_window(ctx);
}
const windows::Turn compare_turn_row{"compare", 150, &compare_turn};
}  // namespace
}  // namespace qrv::app

// The Tools menu's entry that opens the window.
namespace qrv::app {
namespace {
// Built at program start, when there is no Context yet: both functions capture nothing and receive
// one with each call.
const windows::MenuEntry compare_menu{
    windows::MenuRow{"Tools", 10, "◑ Structure comparison",
                     "Volumes, centroid offset, Dice, HD95, surface distances and the least-squares "
                     "rigid offset of any two structures - within a workspace or across the two",
                     [](const windows::Context& c) { return c.model.any_volume(); },
                     [](const windows::Context& c) { compare_win::open_compare_dialog(c); }}};
}  // namespace
}  // namespace qrv::app
