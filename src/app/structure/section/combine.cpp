/*
 * Combines structures and segments of one workspace into a new structure or segmentation by a
 * boolean operation with margins and clean-ups. The panel edits one shared dialog state,
 * ctx.struct_tools.combine, which also holds the workspace its rows refer to. A run turns the rows
 * into masks on the displayed grid, hands them to a background job, and the poll passes the
 * finished result to the landing, which checks the workspace again before filing. A structure can
 * keep its recipe, and that recipe can later be loaded back into the same dialog. The job works on
 * its own copies; the model is changed on landing.
 */
#include "app/structure/section/combine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "dicom/dicom_export.hpp"
#include "masks/derived.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::structedit {

namespace {

// The axial outlines of a mask on its lattice.
std::vector<rtstruct::Contour> outlines_of(const volume::Grid& grid, std::vector<std::uint8_t> mask) {
    const auto seg = segmentation::Segmentation::from_mask("", {0, 0, 0}, grid.dims, std::move(mask));
    return segmentation::mask_to_roi(seg, grid, 0).contours;
}

// Strips blanks from both ends and keeps inner ones. An all-blank string gives an empty one, which
// callers replace with a default name. "  PTV 1 " has b = 2 and e = 6, so 5 characters are taken:
// "PTV 1".
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Takes what follows the last " / ", or the whole label when there is none. For "Set 1 / Liver" p
// is 5 and the text from 8 on is "Liver". A name that itself contains " / " is shortened to its
// last part, so this is for display and not for looking items up.
std::string own_name(const std::string& label) {
    const auto p = label.rfind(" / ");
    return p == std::string::npos ? label : label.substr(p + 3);
}

// Tells whether the six values differ, by comparing each with the first. {5,5,5,5,5,3} gives true
// and six equal values give false. The small tolerance keeps rounding noise from counting as a
// difference.
bool per_direction(const structops::Margin& m) {
    for (double v : m.mm)
        if (std::abs(v - m.mm[0]) > 1e-9) return true;
    return false;
}

// Bounds-checked lookup: null for a workspace, set or ROI index out of range, or a workspace
// without a study. The pointer goes into the set's own vector, so adding or removing ROIs there
// can invalidate it.
const rtstruct::Roi* roi_at(const editor::EditingView& ctx, int ws, std::size_t set, std::size_t roi) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    const auto& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study || set >= s.study->structure_sets.size() || roi >= s.study->structure_sets[set].rois.size())
        return nullptr;
    return &s.study->structure_sets[set].rois[roi];
}

// There is one job slot for all workspaces, so this is true whichever workspace the job was
// started for.
bool job_running(const editor::EditingView& ctx) { return ctx.model.jobs[editor::kCombineJob].has_value(); }

}  // namespace

// Creates the dialog on first use. The ws argument counts only then: an existing dialog keeps its
// own workspace, so a caller that wants another one has to set d.ws itself.
CombineDialog& combine_state(const editor::Editing& ctx, int ws) {
    auto& d = ctx.struct_tools.combine;
    if (!d) {
        d.emplace();
        d->ws = ws;
    }
    return *d;
}

// Moves the dialog to the workspace selected in the tools. The rows are dropped because their item
// references are resolved against a workspace; operation, margins, clean-ups and name carry over.
// While a job runs the dialog stays put, so its progress and rows remain in view.
void follow_workspace(const editor::Editing& ctx) {
    auto& d = ctx.struct_tools.combine;
    if (!d || job_running(ctx) || d->ws == ctx.struct_tools.ws) return;
    d->ws = ctx.struct_tools.ws;
    d->rows.clear();
    d->note.reset();
}

// Opens the panel part on workspace ws, with the given items as rows. An empty list leaves the
// present rows alone, and a running job leaves the whole dialog as it is, though the panel still
// opens. Does nothing for a workspace without a volume.
void open_combine_dialog(const editor::Editing& ctx, int ws, const std::vector<ItemRef>& items) {
    if (ws < 0 || ws >= kWorkspaces) return;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume()) return;
    CombineDialog& d = combine_state(ctx, ws);
    if (!job_running(ctx)) {
        d.ws = ws;
        if (!items.empty()) {
            d.rows.clear();
            for (const auto& it : items) d.rows.push_back(CombineRow{{}, it, false});
        }
    }
    ctx.module_switches[3] = true;
    ctx.modules_panel_open = true;
    // Has to agree with d.ws: combine_section calls follow_workspace first, and a difference there
    // would clear the rows just filled in.
    ctx.struct_tools.ws = ws;
    ctx.struct_tools.open_part = 2;
    ctx.persist_settings();
}

// Writes the recipe as one readable line. Operands are joined by the operation's symbol, and an
// operand with a margin is put in brackets with it, as is the whole expression when the result has
// a margin. Without rows the line is only the hint, with no "name =" before it.
std::string recipe_line(const CombineDialog& d, const std::vector<std::string>& labels) {
    std::string expr;
    if (d.rows.empty()) {
        expr = "Nothing selected yet.";
    } else {
        for (std::size_t i = 0; i < d.rows.size(); ++i) {
            // Labels are collected before the rows are edited in the same frame, so a row just
            // added has no label yet and shows "?" until the next frame.
            const std::string name = i < labels.size() ? own_name(labels[i]) : "?";
            const std::string term =
                d.rows[i].margin.is_zero() ? name : fmt::format("({} {})", name, d.rows[i].margin.describe());
            expr += (i == 0 ? "" : fmt::format(" {} ", structops::symbol(d.op))) + term;
        }
        if (!d.margin.is_zero()) expr = fmt::format("({}) {}", expr, d.margin.describe());
    }
    if (d.rows.empty()) return expr;
    const std::string n = trimmed(d.name);
    return fmt::format("{} = {}", n.empty() ? "result" : n, expr);
}

// A union may run on a single row, which lets one structure be grown, shrunk or cleaned up on its
// own. The other operations need two rows.
bool combine_enabled(const CombineDialog& d) { return d.rows.size() >= (d.op == structops::BoolOp::Union ? 1u : 2u); }

// Builds the recipe from the dialog and starts the job. Each operand is rasterized here, before
// the job starts, so the worker needs no access to the model. The dialog can be edited meanwhile
// without changing the run.
void start_combine(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    if (job_running(ctx) || !t.combine) return;
    const CombineDialog& d = *t.combine;
    const int ws = d.ws;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume()) return;
    // Every operand is rasterized on this one grid, and a copy travels with the result so that
    // land_combine can tell whether the displayed volume is still the same.
    const volume::Grid grid = s.study->volume->grid();
    structops::Recipe recipe;
    for (const auto& row : d.rows) {
        const std::string label = editor::combine_label(ctx.model.slots, ws, row.item);
        auto mask = editor::operand_mask(ctx.model.slots, ws, row.item, grid);
        // One operand without a mask stops the whole run; skipping it would quietly compute a
        // different expression from the one shown.
        if (!mask) {
            ctx.model.status = fmt::format(
                "'{}' has nothing on this image series, so the result would not mean what it says. Remove it from the "
                "list or pick another.",
                label);
            return;
        }
        // Operands keep the order of the rows, which decides a subtraction: the first is what the
        // others are taken from.
        recipe.operands.push_back(structops::Operand{label, std::move(*mask), row.margin});
    }
    std::string name = trimmed(d.name);
    if (name.empty()) name = "Combined";
    // The recipe is kept only with a structure. It refers to its operands by name, unlike the
    // masks above, so that it can be resolved again later.
    std::optional<derived::Derived> expr;
    if (d.as_structure && d.keep_recipe) {
        derived::Derived r;
        bool gone = false;
        for (const auto& row : d.rows) {
            const auto n = editor::combine_item_name(ctx.model.slots, ws, row.item);
            if (!n) {
                // If one operand has no name to refer to, the whole recipe is dropped, since a
                // partial one would describe another result. The run itself goes on and gives a
                // plain structure.
                gone = true;
                break;
            }
            r.deps.push_back(derived::Dep{*n, row.margin});
        }
        r.cleanup = d.cleanup;
        r.margin = d.margin;
        r.op = d.op;
        if (!gone) expr = std::move(r);
    }
    recipe.op = d.op;
    recipe.margin = d.margin;
    recipe.cleanup = d.cleanup;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Preparing");
    // Remembered so that combine_section shows the progress in the workspace the job belongs to.
    t.combine_job_ws = ws;
    ctx.model.jobs.start(
        editor::kCombineJob, ws,
        [recipe = std::move(recipe), grid, name, type = d.roi_type, expr = std::move(expr), ws,
         as_structure = d.as_structure](progress::Progress& p) mutable {
            const auto t0 = std::chrono::steady_clock::now();
            auto done = structops::combine(recipe, grid, p);
            // The error travels with its workspace number, so failure and success reach
            // land_combine by the same path.
            if (!done) return std::pair{ws, Result<CombineResult>(std::unexpected(done.error()))};
            // An RT result is traced here, off the GUI thread: the landing only files the outlines.
            std::vector<rtstruct::Contour> traced;
            // An empty result is not traced; land_combine reports it and files nothing.
            if (as_structure && done->voxels > 0) {
                p.set("Tracing the outlines");
                traced = outlines_of(grid, std::move(done->mask));
                done->mask.clear();
            }
            // Covers the combination and the tracing. Rasterizing the operands came before the job
            // and is not in this time.
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return std::pair{ws, Result<CombineResult>(CombineResult{
                                     std::move(done->mask), done->voxels, done->volume_cm3, done->pieces, name, type,
                                     grid, std::move(expr), secs, as_structure, std::move(traced)})};
        },
        progress);
}

// Files a finished result. The checks come first and each returns before anything is filed:
// failure, workspace range, changed volume, empty result, locked set.
void land_combine(const editor::Editing& ctx, int ws, Result<CombineResult> result) {
    constexpr std::string_view kJob = "Combine structures";
    if (!result) {
        report_failure(kJob, result.error(), ctx.model.status);
        return;
    }
    CombineResult& r = *result;
    if (ws < 0 || ws >= kWorkspaces) return;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    // The user may have loaded or switched to something else while the job ran. The result is tied
    // to the grid it was computed on, so both the lattice and the frame of reference must still
    // agree; equal geometry in another frame is not the same place.
    if (!s.has_volume() || !s.study->volume->grid().matches(r.grid) ||
        s.study->volume->frame_of_reference_uid != r.grid.frame_of_reference_uid) {
        ctx.model.status = discarded_text(kJob);
        return;
    }
    if (r.voxels == 0) {
        ctx.model.status = fmt::format(
            "'{}' came out empty. Check the order of the list - a subtraction with its operands the wrong way round is "
            "the usual reason.",
            r.name);
        return;
    }
    auto& t = ctx.struct_tools;
    loader::LoadedStudy& st = *s.study;
    // An RT result goes into the selected set: a locked one is refused before anything is filed.
    if (r.as_structure && s.set < st.structure_sets.size() && st.structure_sets[s.set].approved) {
        ctx.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.",
                                       st.structure_sets[s.set].label);
        return;
    }
    // One running number serves both kinds of result, and the remainder wraps it round, so colours
    // repeat once the palette is used up.
    const auto colour = editor::kPalette[t.seg_serial % editor::kPalette.size()];
    ++t.seg_serial;
    bool filed = true;
    if (!r.as_structure)
        filed = editor::add_colored_segmentation(ctx, ws, r.name, colour, r.grid.dims, r.mask).has_value();
    if (r.as_structure) {
        // The new ROI gets the highest number in the set plus one: 1, 4 and 7 give 8, and an empty
        // or absent set gives 1. Gaps are not filled.
        std::int32_t top = 0;
        if (s.set < st.structure_sets.size())
            for (const auto& roi : st.structure_sets[s.set].rois) top = std::max(top, roi.number);
        rtstruct::Roi roi;
        roi.number = top + 1;
        roi.contours = r.contours.empty() ? outlines_of(r.grid, std::move(r.mask)) : std::move(r.contours);
        roi.name = r.name;
        roi.color = colour;
        roi.interpreted_type = r.roi_type;
        std::size_t set_index;
        if (s.set < st.structure_sets.size()) {
            auto& set = st.structure_sets[s.set];
            set.rois.push_back(std::move(roi));
            // Flags are matched to ROIs by position, so missing ones are filled in as visible
            // before the new one is appended. With 4 ROIs after the push and 1 flag, the list
            // grows to 3 and then to 4.
            if (s.roi_visible.size() < set.rois.size() - 1) s.roi_visible.resize(set.rois.size() - 1, true);
            s.roi_visible.push_back(true);
            set_index = s.set;
        } else {
            // No set is selected, so one is made with fresh UIDs and in the volume's frame of
            // reference. It is then selected, and the next structure result joins it.
            rtstruct::StructureSet set;
            set.label = "Segmentations";
            set.file_name = "painted-segmentation";
            set.frame_of_reference_uid = st.volume->frame_of_reference_uid;
            set.sop_instance_uid = dicom_export::new_uid();
            set.series_instance_uid = dicom_export::new_uid();
            // The study and series references are taken from the active series, and stay unset
            // when its index is out of range.
            if (st.active_series < st.series.size()) {
                set.study_instance_uid = st.series[st.active_series].study_instance_uid;
                set.referenced_series_uid = st.series[st.active_series].series_instance_uid;
            }
            set.rois.push_back(std::move(roi));
            st.structure_sets.push_back(std::move(set));
            s.set = st.structure_sets.size() - 1;
            s.roi_visible.assign(1, true);
            set_index = s.set;
        }
        ++ctx.model.model_revision;
        // The new ROI was appended last in either branch, so this index points at it.
        const std::size_t roi_index = st.structure_sets[set_index].rois.size() - 1;
        if (r.expr) {
            derived::Derived d = *r.expr;
            // Works out the fingerprint of the operands this recipe depends on and stores it with
            // the recipe; 0 is stored when none can be worked out.
            const auto fp = dep_fingerprint(ctx, ws, d);
            d.fingerprint = fp ? *fp : 0;
            d.overridden = false;
            write_derived(ctx, ws, set_index, roi_index, d);
        }
    }
    // The outcome goes to the dialog's note if there is a dialog. filed can be false only for a
    // segmentation. A success reads like "✔ Ring → an RT structure: 12.35 cm³, in 3 separate
    // pieces in 4.2 s"; the piece count appears from two upwards.
    if (t.combine) {
        if (!filed)
            t.combine->note = fmt::format(
                "Nothing was filed: '{}' is computed on the displayed series, and this workspace's segmentation series "
                "lies on another lattice.",
                r.name);
        else
            t.combine->note = fmt::format(
                "✔ {} → {}: {:.2f} cm³{} in {:.1f} s", r.name, r.as_structure ? "an RT structure" : "a segmentation",
                r.cm3, r.pieces >= 2 ? fmt::format(", in {} separate pieces", r.pieces) : "", r.seconds);
    }
    ++ctx.model.model_revision;
}

// Loads the recipe kept in a structure's description back into the dialog. All dependencies are
// resolved into a local list first, so a missing one leaves the dialog as it was. An ROI whose
// description does not decode as a recipe is ignored.
void edit_derived(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi) {
    const rtstruct::Roi* r = roi_at(ctx, ws, set, roi);
    if (!r) return;
    const auto d = derived::Derived::decode(r->description);
    if (!d) return;
    std::vector<CombineRow> rows;
    for (const auto& dep : d->deps) {
        const auto ref = resolve_dep(ctx, ws, dep.name);
        if (!ref) {
            ctx.model.status = fmt::format(
                "'{}' is not in this workspace any more, so the recipe cannot be opened as it stands.", dep.name);
            return;
        }
        rows.push_back(CombineRow{dep.margin, *ref, per_direction(dep.margin)});
    }
    const std::string name = r->name;
    const std::string type = r->interpreted_type;
    // Called with no items: it brings up the panel, and the rows are set below. For a workspace
    // without a volume it returns before creating a dialog, hence the check that follows.
    open_combine_dialog(ctx, ws, {});
    auto& dlg = ctx.struct_tools.combine;
    if (!dlg) return;
    dlg->ws = ws;
    dlg->op = d->op;
    dlg->rows = std::move(rows);
    dlg->margin = d->margin;
    // The flag is not taken from the recipe but worked out from the values, so six equal ones open
    // as a single field.
    dlg->margin_per_direction = per_direction(d->margin);
    dlg->cleanup = d->cleanup;
    dlg->name = name;
    dlg->as_structure = true;
    dlg->roi_type = type;
    dlg->keep_recipe = true;
    dlg->note =
        "Editing an existing recipe: running it appends a new structure with the same name; delete the old one when "
        "you are happy with it.";
}

// Does nothing until the job has delivered a value, then lands it in the workspace the job was
// started for, which need not be the one selected now.
void poll_combine(const editor::Editing& ctx) {
    if (!ctx.model.jobs[editor::kCombineJob] || !ctx.shell) return;
    auto value = poll_job(*ctx.shell, ctx.model.jobs[editor::kCombineJob], "Combine structures", ctx.model.status);
    if (value) land_combine(ctx, value->first, std::move(value->second));
}

// Draws six fields, one per patient direction. The order of the letters is the order of the values
// in mm, so index 0 is right and 5 is inferior; letters, tips and values must be kept in step.
void directional_margin(structops::Margin& m) {
    static constexpr const char* kLetters[6] = {"R", "L", "A", "P", "S", "I"};
    static constexpr const char* kTips[6] = {
        "toward the patient's right", "toward the patient's left", "anterior", "posterior", "superior", "inferior"};
    ImGui::Indent(18.0f);
    for (int i = 0; i < 6; ++i) {
        if (i > 0) ImGui::SameLine();
        // All six fields use the label "##m", so the pushed index is what gives each its own
        // identity.
        ImGui::PushID(i);
        ImGui::SetNextItemWidth(60.0f);
        float v = static_cast<float>(m.mm[static_cast<std::size_t>(i)]);
        // fmt fills in the letter and leaves the percent part alone, so ImGui receives a format
        // such as "R %.1fmm" for the number.
        const std::string fmtx = fmt::format("{} %.1fmm", kLetters[i]);
        // The value is written back only when the field changes, so merely drawing it does not
        // round the stored number to a float.
        if (ImGui::DragFloat("##m", &v, 0.5f, -200.0f, 200.0f, fmtx.c_str())) m.mm[static_cast<std::size_t>(i)] = v;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kTips[i]);
        ImGui::PopID();
    }
    ImGui::Unindent(18.0f);
}

namespace {

// The operation, and a word when there is nothing to combine.
void operation_row(const editor::Editing& ctx, CombineDialog& d, bool no_candidates) {
    // The position in this list is cast to and from the operation's enum value, so both must keep
    // the same order.
    static constexpr const char* kOps[4] = {"Union (A ∪ B)", "Intersection (A ∩ B)", "Subtraction (A − B)",
                                            "Symmetric difference (A ⊕ B)"};
    ImGui::TextUnformatted("Operation:");
    ImGui::SameLine();
    int op = static_cast<int>(d.op);
    ImGui::SetNextItemWidth(200.0f);
    if (ImGui::BeginCombo("##combine_op", kOps[std::clamp(op, 0, 3)])) {
        for (int i = 0; i < 4; ++i)
            if (ImGui::Selectable(kOps[i], i == op)) d.op = static_cast<structops::BoolOp>(i);
        ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Union, intersection, subtraction or symmetric difference, with a margin on any operand. Contours and "
            "segmentations mix freely - each is rasterized onto the displayed series first.");
    if (d.op == structops::BoolOp::Subtract) {
        ImGui::SameLine();
        ImGui::TextDisabled("the first row is what the rest are taken out of");
    }
    if (no_candidates) {
        const bool dark = ctx.theme != settings::Theme::Light;
        ImGui::TextColored(
            dark ? ImVec4(240 / 255.f, 190 / 255.f, 60 / 255.f, 1) : ImVec4(146 / 255.f, 98 / 255.f, 0, 1),
            "This workspace has no structures or segments to combine yet.");
    }
}

// The operands, each with its margin, moved up or down or removed, and the rows' Add and Clear.
void operand_rows(CombineDialog& d, const std::vector<std::pair<ItemRef, std::string>>& candidates,
                  const std::vector<std::string>& labels) {
    // Moves and removals are noted in the loop and carried out after it, because changing the
    // vector while drawing would shift the rows still to come. swap_up names the lower row of a
    // pair: "down" on row 0 stores 1, which swaps rows 0 and 1.
    std::optional<std::size_t> swap_up, remove;
    for (std::size_t i = 0; i < d.rows.size(); ++i) {
        CombineRow& row = d.rows[i];
        ImGui::PushID(static_cast<int>(i));
        ImGui::Text("%zu.", i + 1);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(130.0f);
        // Needs a label for every row, which combine_section provides by building the list just
        // before. After a new pick the old name shows for the rest of that frame.
        const std::string shown = own_name(labels[i]);
        if (ImGui::BeginCombo("##pick", shown.c_str())) {
            for (const auto& [ref, label] : candidates)
                if (ImGui::Selectable(label.c_str(), ref == row.item)) row.item = ref;
            ImGui::EndCombo();
        }
        ImGui::SameLine();
        // The single field shows the first of the six values, and dragging it sets all six alike.
        // Switching the mode alone changes no value.
        if (!row.per_direction) {
            float v = static_cast<float>(row.margin.mm[0]);
            ImGui::SetNextItemWidth(110.0f);
            if (ImGui::DragFloat("##margin", &v, 0.5f, -200.0f, 200.0f, "margin %.1f mm"))
                row.margin = structops::Margin::uniform(v);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip(
                    "Grow (+) or shrink (−) this operand before it is combined. A crop is an intersection whose second "
                    "operand was shrunk.");
        } else {
            ImGui::TextUnformatted(row.margin.describe().c_str());
        }
        ImGui::SameLine();
        // The explicit size keeps the selectable as wide as its text; by default it would take the
        // rest of the line.
        if (ImGui::Selectable("R/L/A/P/S/I", row.per_direction, 0, ImGui::CalcTextSize("R/L/A/P/S/I")))
            row.per_direction = !row.per_direction;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Give the margin a value per patient direction");
        ImGui::SameLine();
        // The button is tested first so that it is drawn on every row; on the first row a press
        // has no effect.
        if (widgets::small_button("↑", fmt::format("structure/combine/{}/up", i)) && i > 0) swap_up = i;
        ImGui::SameLine();
        if (widgets::small_button("↓", fmt::format("structure/combine/{}/down", i)) && i + 1 < d.rows.size())
            swap_up = i + 1;
        ImGui::SameLine();
        if (widgets::small_button("✖", fmt::format("structure/combine/{}/remove", i))) remove = i;
        if (row.per_direction) directional_margin(row.margin);
        ImGui::PopID();
    }
    if (swap_up && *swap_up > 0 && *swap_up < d.rows.size()) std::swap(d.rows[*swap_up - 1], d.rows[*swap_up]);
    if (remove && *remove < d.rows.size()) d.rows.erase(d.rows.begin() + static_cast<std::ptrdiff_t>(*remove));

    ImGui::BeginDisabled(candidates.empty());
    if (ImGui::Button("➕ Add") && !candidates.empty())
        d.rows.push_back(CombineRow{{}, candidates.front().first, false});
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Clear")) d.rows.clear();
}

// The margin and the clean-ups applied to the result.
void result_options(CombineDialog& d) {
    if (ImGui::CollapsingHeader("Result")) {
        ImGui::TextUnformatted("Margin on the result:");
        ImGui::SameLine();
        if (!d.margin_per_direction) {
            float v = static_cast<float>(d.margin.mm[0]);
            ImGui::SetNextItemWidth(90.0f);
            if (ImGui::DragFloat("##result_margin", &v, 0.5f, -200.0f, 200.0f, "%.1f mm"))
                d.margin = structops::Margin::uniform(v);
        } else {
            ImGui::TextUnformatted(d.margin.describe().c_str());
        }
        ImGui::SameLine();
        // The "##result" suffix is part of the identity and not of the visible text, so the width
        // is measured without it.
        if (ImGui::Selectable("R/L/A/P/S/I##result", d.margin_per_direction, 0, ImGui::CalcTextSize("R/L/A/P/S/I")))
            d.margin_per_direction = !d.margin_per_direction;
        if (d.margin_per_direction) directional_margin(d.margin);
        ImGui::Checkbox("Fill interior cavities", &d.cleanup.fill);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Slice by slice, so a lung that drains through the trachea still closes.");
        ImGui::TextUnformatted("Smooth:");
        ImGui::SameLine();
        float close = static_cast<float>(d.cleanup.close);
        ImGui::SetNextItemWidth(120.0f);
        if (ImGui::SliderFloat("##smooth", &close, 0.0f, 10.0f, "%.1f mm")) d.cleanup.close = close;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("A closing, to take the staircase off the surface.");
        ImGui::Checkbox("Keep only the largest piece", &d.cleanup.largest);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "Useful after a subtraction that leaves slivers; destructive on anything genuinely paired, like two "
                "lungs.");
        // Only the field is greyed out. Its value stays in the clean-up settings and is passed on
        // with them, and it is there again when the box is cleared.
        ImGui::BeginDisabled(d.cleanup.largest);
        ImGui::TextUnformatted("or drop pieces under:");
        ImGui::SameLine();
        float mn = static_cast<float>(d.cleanup.min);
        ImGui::SetNextItemWidth(90.0f);
        if (ImGui::DragFloat("##min", &mn, 0.1f, 0.0f, 1000.0f, "%.1f cm³")) d.cleanup.min = mn;
        ImGui::EndDisabled();
    }
}

// The result's name, what it is made as, and, for a structure, its recipe's keeping and its type.
void output_rows(CombineDialog& d) {
    ImGui::SetNextItemWidth(110.0f);
    widgets::text_field("##combine_name", "", d.name);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Name of the result");
    ImGui::SameLine();
    ImGui::TextUnformatted("as");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120.0f);
    if (ImGui::BeginCombo("##combine_kind", d.as_structure ? "an RT structure" : "a segmentation")) {
        if (ImGui::Selectable("a segmentation", !d.as_structure)) d.as_structure = false;
        if (ImGui::Selectable("an RT structure", d.as_structure)) d.as_structure = true;
        ImGui::EndCombo();
    }
    // Hiding these controls for a segmentation does not reset them; start_combine asks for both
    // as_structure and keep_recipe before it keeps a recipe.
    if (d.as_structure) {
        ImGui::SameLine();
        ImGui::Checkbox("Derived", &d.keep_recipe);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "Keep this recipe on the result: it can be re-run when an operand changes, and the structure list says "
                "when it is out of date");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(100.0f);
        static constexpr const char* kTypes[7] = {"ORGAN", "PTV", "CTV", "GTV", "AVOIDANCE", "EXTERNAL", "CONTROL"};
        // The preview shows the current type even when it is not in the list, as can happen after
        // edit_derived copies it from an existing structure. It stays until another is chosen.
        if (ImGui::BeginCombo("##combine_type", d.roi_type.c_str())) {
            for (const char* ty : kTypes)
                if (ImGui::Selectable(ty, d.roi_type == ty)) d.roi_type = ty;
            ImGui::EndCombo();
        }
    }
}

}  // namespace

// Draws the panel for one frame. The workspace is settled first, then candidates and labels are
// collected for it, and only then are the rows drawn and edited, so the button at the end acts on
// this frame's edits.
void combine_section(const editor::Editing& ctx) {
    follow_workspace(ctx);
    CombineDialog& d = combine_state(ctx, ctx.struct_tools.ws);
    const int ws = d.ws;
    const auto candidates = editor::combine_candidates(ctx.model.slots, ws);
    std::vector<std::string> labels;
    labels.reserve(d.rows.size());
    for (const auto& row : d.rows) labels.push_back(editor::combine_label(ctx.model.slots, ws, row.item));

    operation_row(ctx, d, candidates.empty());
    operand_rows(d, candidates, labels);
    result_options(d);
    output_rows(d);
    ImGui::TextWrapped("%s", recipe_line(d, labels).c_str());
    // edit_derived can move the dialog to another workspace during a run. The button is shown
    // there instead of the progress, and start_combine returns at once while the job lasts.
    const bool running_here = job_running(ctx) && ctx.struct_tools.combine_job_ws == ws;
    if (running_here) {
        widgets::job_progress(ctx.job_cancels, editor::kCombineKind, *ctx.model.jobs[editor::kCombineJob]->progress);
    } else if (widgets::enabled_tip_button(combine_enabled(d), "▶ Combine",
                                           "Evaluate the recipe on the displayed series")) {
        start_combine(ctx);
    }
    // The note stays until another takes its place or follow_workspace changes the workspace. A
    // failed run leaves it standing, since failures are reported in the status line.
    if (d.note) {
        // The result line wraps to the panel, so it is read whole at any width.
        widgets::push_visible_wrap();
        widgets::weak_text(*d.note, "combine_result");
        ImGui::PopTextWrapPos();
    }
}

}  // namespace qrv::app::structedit

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_combine_row{editor::kCombineKind, jobs::Stage::Start, &structedit::poll_combine};
}  // namespace
}  // namespace qrv::app
