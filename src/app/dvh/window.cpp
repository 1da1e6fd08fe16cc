/*
 * Runs the dose-volume histogram window from opening to export. Opening fills one kept DvhDialog,
 * start_dvh copies the chosen structures and doses into a background job, and the poll moves the
 * finished curves back into the dialog. While the window is open it is redrawn from that dialog;
 * its rows change the dialog directly but only note larger wishes in a DvhRequests, which
 * dvh_effects carries out once drawing is over. The dialog and the model's job slot are the shared
 * state: the dialog must exist before anything is drawn or computed, and a filled job slot blocks
 * a new run. The constants at the end tie the poll, the window's turn and the menu entry to these
 * functions.
 */
#include "app/dvh/window.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/dvh_service.hpp"
#include "app/dvh/dialog.hpp"
#include "app/model/shown.hpp"
#include "app/platform/dialogs.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/items.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "base/text.hpp"

namespace qrv::app::dvh_win {

namespace fs = std::filesystem;
using windows::detail::note;

namespace {

// The window's state: kept once made, among the tool windows' states by its type.
std::optional<DvhDialog>& dialog_of(const windows::Context& ctx) {
    // Empty until open_dvh_dialog first fills it, so functions that start from a context test it
    // before they dereference it.
    return ctx.windows.tools.kept<std::optional<DvhDialog>>();
}

constexpr std::string_view kJob = "DVH";

bool several_open(const windows::Context& app) { return app.model.open_slots().size() > 1; }

// The workspace letter is added only when the caller found more than one workspace open; with a
// single one the label comes back unchanged.
std::string prefixed(bool prefix, int ws, std::string_view label) {
    return prefix ? fmt::format("{} · {}", workspace_letter(ws), label) : std::string(label);
}

// Puts the next item on the same line when `width` more points fit, else on a new line.
void wrap(float width) {
    // SameLine has to come first: it puts the cursor after the previous item, so the width then
    // measured is what is left on that line. NewLine takes the step back if the item would not
    // fit.
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

// Estimates the room a button needs: its text, the frame padding on both sides and one gap to the
// next item. A text of 40 with padding 4 and spacing 8 gives 56.
float text_width(std::string_view s) {
    const std::string m = glyphs::map(s);
    return ImGui::CalcTextSize(m.c_str()).x + ImGui::GetStyle().FramePadding.x * 2.0f + ImGui::GetStyle().ItemSpacing.x;
}

// The part after "##" is not shown but counts towards the toolkit's item id, so buttons with equal
// labels stay apart as long as their ids differ. BeginDisabled and EndDisabled must stay paired,
// which is why both hang on the same flag.
bool named_button(std::string_view label, const std::string& id, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = widgets::button(fmt::format("{}##{}", label, id), label);
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}

// Returns whether the chip was clicked, not its new state; `selected` only affects the drawing,
// and the caller changes the value behind it.
bool toggle(std::string_view label, bool selected, const std::string& id, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = widgets::chip(fmt::format("{}##{}", label, id), selected, label);
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}

void warn_text(std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, warning_colour());
    // A wrap position of 0 wraps at the right edge of the window's content, so a long warning
    // breaks into lines instead of being cut.
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(s);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace

// Picks the amber by the brightness of the window background, so it stays readable in either
// theme. A background of 0.1 in each channel weighs 0.1, below 0.5, and gets the light amber; a
// white one weighs 1.0 and gets the dark brown.
ImVec4 warning_colour() {
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    const bool dark = 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
    return dark ? ImVec4(240 / 255.0f, 190 / 255.0f, 60 / 255.0f, 1.0f) : ImVec4(146 / 255.0f, 98 / 255.0f, 0.0f, 1.0f);
}

// ---- candidates ------------------------------------------------------------------------------

std::vector<std::pair<DoseRef, std::string>> dvh_dose_candidates(const windows::Context& app) {
    std::vector<std::pair<DoseRef, std::string>> out;
    const bool prefix = several_open(app);
    for (int ws : app.model.open_slots()) {
        const auto& st = app.model.slots[static_cast<std::size_t>(ws)].study;
        if (!st) continue;
        for (std::size_t i = 0; i < st->doses.size(); ++i) {
            const std::string& l = st->doses[i].label;
            // A dose without a label is named by its position counted from 1, so index 0 reads
            // "Dose 1". The number is the position within its own study, not within the whole
            // list.
            const std::string base = l.empty() ? fmt::format("Dose {}", i + 1) : l;
            // The reference is a workspace and an index, not a pointer, so the dialog can hold it
            // after the study has been closed; start_dvh checks it again before use.
            out.emplace_back(DoseRef{ws, i}, prefixed(prefix, ws, base));
        }
    }
    return out;
}

std::vector<std::pair<StructRef, std::string>> dvh_struct_candidates(const windows::Context& app) {
    std::vector<std::pair<StructRef, std::string>> out;
    const bool prefix = several_open(app);
    for (int ws : app.model.open_slots())
        for (auto& [ref, name] : editor::combine_candidates(app.model.slots, ws))
            out.emplace_back(StructRef{ws, ref}, prefixed(prefix, ws, name));
    return out;
}

// The first plan with a positive prescription wins, in workspace order and then plan order,
// whichever workspace the window was opened from. The text is the plan's label, or its name where
// the label is empty.
std::optional<std::pair<double, std::string>> prescription(const windows::Context& app) {
    for (const auto& slot : app.model.slots) {
        if (!slot.study) continue;
        for (const auto& plan : slot.study->plans)
            if (plan.prescription_dose && *plan.prescription_dose > 0.0)
                return std::pair{*plan.prescription_dose, plan.label.empty() ? plan.name : plan.label};
    }
    return std::nullopt;
}

// ---- opening and the job ---------------------------------------------------------------------

void open_dvh_dialog(const windows::Context& app, int slot, const std::vector<ItemRef>& items) {
    // The dialog is made only once, and only then is the reference dose taken from a plan. Opening
    // the window again therefore keeps a reference the user typed, along with the earlier
    // structures, doses and columns.
    if (!dialog_of(app)) {
        DvhDialog d;
        if (auto p = prescription(app)) d.reference_dose = p->first;
        dialog_of(app) = std::move(d);
    }
    DvhDialog& d = *dialog_of(app);
    const auto doses = dvh_dose_candidates(app);
    for (const auto& item : items) {
        const StructRef r{slot, item};
        // Items are added to what is already listed, and one that is there is skipped, so opening
        // twice with the same selection gives no double curves.
        if (std::find(d.structures.begin(), d.structures.end(), r) == d.structures.end()) d.structures.push_back(r);
    }
    // A study without an image, whose dose stands for it, has no image series to pick its
    // structures on: opened with none, the window lists the shown structures of its set.
    if (items.empty() && d.structures.empty() && slot >= 0 && slot < kWorkspaces) {
        const StudySlot& s = app.model.slots[static_cast<std::size_t>(slot)];
        // A structure beyond the end of the visibility list counts as shown: with five structures
        // and three flags, the last two are taken whatever the flags say.
        if (s.study && image_dose(*s.study) && s.set < s.study->structure_sets.size())
            for (std::size_t r = 0; r < s.study->structure_sets[s.set].rois.size(); ++r)
                if (r >= s.roi_visible.size() || s.roi_visible[r])
                    d.structures.push_back(StructRef{slot, ItemRef{s.set, r, 0}});
    }
    // A dose is chosen only when none is selected yet, so doses from an earlier opening stay as
    // they are.
    if (d.doses.empty() && !doses.empty()) {
        const DoseRef preferred{slot, app.model.slots[static_cast<std::size_t>(slot)].dose};
        const bool listed =
            std::any_of(doses.begin(), doses.end(), [&](const auto& c) { return c.first == preferred; });
        // The workspace's own dose is used if it is among the candidates; otherwise the first
        // candidate stands in, which may belong to another workspace.
        d.doses.push_back(listed ? preferred : doses.front().first);
    }
    app.dvh_open = true;
    // The window is already marked open at this point, so it appears even when the run does not
    // start.
    start_dvh(app);
}

void start_dvh(const windows::Context& app) {
    // Only one run at a time: while the job slot is filled, the call returns without queueing
    // anything.
    if (app.model.jobs[kDvhJob] || !dialog_of(app)) return;
    DvhDialog& d = *dialog_of(app);
    // With no structure or no dose there is nothing to compute, so the old results are emptied and
    // the plot and metrics table fall back to their hint.
    if (d.structures.empty() || d.doses.empty()) {
        d.curves.clear();
        d.skipped.clear();
        d.notes.clear();
        d.curve_notes.clear();
        return;
    }
    // Contoured structures travel as copies and are filled into their lattice by the job; a
    // segment's mask is copied. A structure that is gone refuses the run at once.
    std::vector<DvhInput> inputs;
    inputs.reserve(d.structures.size());
    Owners owners;  // every workspace a structure or a dose is read from
    for (const auto& ref : d.structures) {
        owners = owners.with(ref.slot);
        // The clamp only makes the lookup valid; the real range test follows. A slot of -1 reads
        // workspace 0 here and is then refused, because in_range looks at the unclamped number.
        const auto& slot = app.model.slots[static_cast<std::size_t>(std::clamp(ref.slot, 0, kWorkspaces - 1))];
        const bool in_range = ref.slot >= 0 && ref.slot < kWorkspaces && slot.study;
        if (!in_range) {
            app.model.status = std::string(kGoneStructure);
            return;
        }
        const auto& sets = slot.study->structure_sets;
        // Taken from the structure's own study, so structures from two workspaces each travel with
        // the image lattice of their own.
        const auto image = dvh::service::image_lattice(*slot.study);
        // Kind 0 with indices that still exist is a contoured structure and is read straight from
        // its set. Everything else, a kind 0 whose index has gone out of range included, goes to
        // item_mask_grid, and an empty answer from there ends the run.
        if (ref.item.kind == 0 && ref.item.container < sets.size() &&
            ref.item.item < sets[ref.item.container].rois.size()) {
            auto st = workflow::select::Structure::from_roi(sets[ref.item.container].rois[ref.item.item]);
            // from_roi is handed the structure alone, while the frame of reference is stored on
            // the set around it, so it is filled in here.
            st.frame_of_reference_uid = sets[ref.item.container].frame_of_reference_uid;
            inputs.push_back({std::move(st), image});
            continue;
        }
        auto made = editor::item_mask_grid(app.model.slots, ref.slot, ref.item);
        if (!made) {
            app.model.status = std::string(kGoneStructure);
            return;
        }
        // Copied out before the grid is moved in the next statement; reading it from the grid
        // afterwards would give a moved-from string.
        std::string frame = made->grid.frame_of_reference_uid;
        inputs.push_back(
            {workflow::select::Structure{
                 std::move(made->name), workflow::select::SegmentGeometry{std::move(made->mask), std::move(made->grid)},
                 made->colour, std::move(frame)},
             image});
    }
    std::vector<rtdose::DoseGrid> doses;
    // A dose that is gone is passed over and the run goes on with the rest, whereas a missing
    // structure stops it. A workspace joins the owners only when one of its doses is really used.
    for (const auto& r : d.doses) {
        if (r.slot < 0 || r.slot >= kWorkspaces) continue;
        const auto& st = app.model.slots[static_cast<std::size_t>(r.slot)].study;
        if (!st || r.index >= st->doses.size()) continue;
        doses.push_back(st->doses[r.index]);
        owners = owners.with(r.slot);
    }
    // Reached with an empty list when every chosen dose has gone; no job starts and the curves in
    // the dialog stay.
    if (doses.empty()) return;
    // Shared between the job and the window, which reads it each frame for the progress row. The
    // label is set before the start, so the row has a text from its first frame.
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Sampling dose");
    // The closure owns its inputs, doses and a copy of the metrics, so the user can go on editing
    // the dialog while it runs. It is mutable because the inputs are moved out of it, which also
    // means it can run only once.
    app.model.jobs.start(
        kDvhJob, owners,
        [inputs = std::move(inputs), doses = std::move(doses), metrics = d.metrics](progress::Progress& p) mutable {
            return run_dvh(std::move(inputs), doses, metrics, p);
        },
        progress);
}

void poll_dvh_job(const windows::Context& app) {
    if (app.shell == nullptr) return;
    auto done = poll_job(*app.shell, app.model.jobs[kDvhJob], kJob, app.model.status);
    // A finished result is taken from the job slot even if there is no dialog to receive it, and
    // is then dropped.
    if (!done || !dialog_of(app)) return;
    DvhDialog& d = *dialog_of(app);
    // A cancelled run leaves the earlier curves in place, and the message tells the user so.
    if (done->cancelled) {
        d.message = "Cancelled - the curves below are from before.";
        return;
    }
    if (done->refused) {
        // Refused as a whole: the request asked for was not computed, so no older curve stands for it.
        d.message = *done->refused;
        d.curves.clear();
        d.skipped.clear();
        d.notes.clear();
        d.curve_notes.clear();
        return;
    }
    // Must come before the moves below: the message is built from the curves and the number of
    // skipped structures, which are no longer there once moved.
    d.message = summary_message(done->curves, done->seconds, done->skipped.size());
    d.curves = std::move(done->curves);
    d.skipped = std::move(done->skipped);
    d.notes = std::move(done->notes);
    d.curve_notes = std::move(done->curve_notes);
    // The body compares this with the model's current revision and shows the stale warning as soon
    // as the two differ.
    d.computed_at = app.model.model_revision;
}

// ---- tables ----------------------------------------------------------------------------------

void metrics_table(const DvhDialog& d) {
    if (d.curves.empty()) {
        widgets::weak_text(kEmptyHint);
        return;
    }
    // The unit of the first curve heads the metric columns for all rows.
    const std::string unit = dvh::nice_units(d.curves.front().units);
    const bool dose_column = d.doses.size() >= 2;
    // Has to match the cells written per row: one for the structure, one for the dose when two or
    // more are selected, and one per metric. Two doses and three metrics make five columns.
    const int columns = 1 + (dose_column ? 1 : 0) + static_cast<int>(d.metrics.size());
    // end_table belongs inside this branch, as it may be called only when the table was begun.
    if (widgets::begin_table("dvh_metrics", columns, d.curves.size(), 180.0f, ImGuiTableFlags_BordersInnerV)) {
        ImGui::TableNextRow();
        widgets::header_cell("Structure");
        if (dose_column) widgets::header_cell("Dose");
        for (const auto& m : d.metrics) widgets::header_cell(metric_header(m, unit, d));
        for (const auto& c : d.curves) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            const ImVec2 p = ImGui::GetCursorScreenPos();
            const float y = p.y + (ImGui::GetTextLineHeight() - 10.0f) * 0.5f;
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(p.x, y), ImVec2(p.x + 10.0f, y + 10.0f),
                                                      IM_COL32(c.colour[0], c.colour[1], c.colour[2], 255), 2.0f);
            // Drawing into the draw list does not move the cursor, so an empty item of the
            // swatch's size keeps the name from being written over it.
            ImGui::Dummy(ImVec2(10.0f, ImGui::GetTextLineHeight()));
            ImGui::SameLine();
            widgets::text(c.name);
            if (dose_column) {
                ImGui::TableNextColumn();
                widgets::text(c.dose_label);
            }
            for (const auto& m : d.metrics) {
                ImGui::TableNextColumn();
                const double v = shown_value(m, c, d);
                if (std::isfinite(v)) {
                    widgets::text(fmt::format("{:.2f}", v));
                } else {
                    // A value the histogram cannot give, with why.
                    widgets::text("—");
                    const std::optional<double> rx = reference_prescription(d);
                    if (auto why = m.unanswered(c, rx)) widgets::tip(*why);
                }
            }
        }
        widgets::end_table();
    }
}

void constraint_table(const DvhDialog& d) {
    const auto verdicts = dvh::check(d.constraints, d.curves, reference_prescription(d));
    if (!widgets::begin_table("dvh_constraints", 5, verdicts.size(), 240.0f)) return;
    ImGui::TableNextRow();
    widgets::header_cell("", {}, 0.0f);
    for (const char* h : {"Structure", "Metric", "Limit", "Value"}) widgets::header_cell(h);
    const ImVec4 green(60 / 255.0f, 160 / 255.0f, 80 / 255.0f, 1.0f), red(200 / 255.0f, 70 / 255.0f, 70 / 255.0f, 1.0f);
    for (const auto& v : verdicts) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // Three states, not two: without a value the row is neither passed nor failed, so the
        // value is tested before `pass` and the row takes the warning colour with a dash.
        const ImVec4 colour = v.value ? (v.pass ? green : red) : warning_colour();
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        windows::detail::strong(v.value ? (v.pass ? "✔" : "✖") : "-");
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        widgets::text(v.value ? v.matched : fmt::format("{} (not found)", v.constraint.structure));
        ImGui::TableNextColumn();
        widgets::text(v.constraint.metric.label());
        ImGui::TableNextColumn();
        widgets::text(fmt::format("{} {:.2f}", v.constraint.at_least ? ">=" : "<=", v.constraint.limit));
        ImGui::TableNextColumn();
        if (v.value) {
            ImGui::PushStyleColor(ImGuiCol_Text, colour);
            widgets::text(fmt::format("{:.2f}", *v.value));
            ImGui::PopStyleColor();
        } else {
            widgets::text("-");
            if (!v.reason.empty()) widgets::tip(v.reason);
        }
    }
    widgets::end_table();
}

// ---- the body --------------------------------------------------------------------------------

namespace {

// What a frame's drawing may read but not change. The members are references and a bare pointer
// into objects held by dvh_window or the model, so it must not outlive that call. A null
// `progress` means no job is running, and `counter` is the model revision used for the stale
// warning.
struct BodyInputs {
    const std::vector<std::pair<DoseRef, std::string>>& doses;
    const std::vector<std::pair<StructRef, std::string>>& structures;
    const std::optional<std::pair<double, std::string>>& prescription;
    const progress::Progress* progress;
    std::uint64_t counter;
};

void dose_row(DvhDialog& d, const BodyInputs& in, DvhRequests& req) {
    widgets::text("Dose:");
    if (in.doses.empty()) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, warning_colour());
        widgets::text("no RTDOSE loaded");
        ImGui::PopStyleColor();
        return;
    }
    for (std::size_t i = 0; i < in.doses.size(); ++i) {
        const auto& [ref, label] = in.doses[i];
        wrap(text_width(label));
        const bool selected = std::find(d.doses.begin(), d.doses.end(), ref) != d.doses.end();
        if (toggle(label, selected, fmt::format("dvh_dose{}", i))) {
            if (selected)
                std::erase(d.doses, ref);
            else
                d.doses.push_back(ref);
            // Only noted here; dvh_effects starts the run after the window is drawn, so several
            // changes in one frame still give a single run.
            req.recompute = true;
        }
    }
}

void structures_row(DvhDialog& d, const BodyInputs& in, DvhRequests& req) {
    widgets::text("Structures:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200.0f);
    widgets::combo(
        "##dvh_add_struct", "add",
        [&] {
            for (std::size_t i = 0; i < in.structures.size(); ++i) {
                const auto& [ref, label] = in.structures[i];
                // Structures already listed are left out of the choices, which keeps the selection
                // free of duplicates.
                if (std::find(d.structures.begin(), d.structures.end(), ref) != d.structures.end()) continue;
                // The index in the id keeps two structures of the same name apart, for example
                // from two sets.
                const std::string id = glyphs::map(label) + fmt::format("##dvh_c{}", i);
                if (ImGui::Selectable(id.c_str())) {
                    d.structures.push_back(ref);
                    req.recompute = true;
                }
            }
        },
        "dvh_add_struct");
    // The removal waits until the loop is over, since erasing inside it would shift the entries
    // still to be drawn.
    std::optional<std::size_t> remove;
    for (std::size_t i = 0; i < d.structures.size(); ++i) {
        auto it = std::find_if(in.structures.begin(), in.structures.end(),
                               [&](const auto& c) { return c.first == d.structures[i]; });
        // A structure whose study or item has disappeared keeps its button under the name
        // "(gone)", so the user can take it off the list; as long as it is there, start_dvh
        // refuses to run.
        const std::string label = fmt::format("{} ✖", it != in.structures.end() ? it->second : "(gone)");
        wrap(text_width(label));
        if (named_button(label, fmt::format("dvh_rm{}", i))) remove = i;
        widgets::tip("Remove from the plot");
    }
    if (remove) {
        d.structures.erase(d.structures.begin() + static_cast<std::ptrdiff_t>(*remove));
        req.recompute = true;
    }
    if (!d.structures.empty()) {
        wrap(text_width("Clear"));
        if (named_button("Clear", "dvh_clear")) {
            d.structures.clear();
            req.recompute = true;
        }
    }
}

// Takes no DvhRequests, because these switches change only how the curves already held are shown;
// nothing has to be computed anew.
void options_row(DvhDialog& d, const BodyInputs& in) {
    // Each chip of a pair sets its own value and never flips it, so clicking the selected one
    // changes nothing and exactly one of the two is lit.
    if (toggle("Cumulative", d.cumulative, "dvh_cum")) d.cumulative = true;
    widgets::tip("Volume receiving at least each dose - the usual view");
    ImGui::SameLine();
    if (toggle("Differential", !d.cumulative, "dvh_diff")) d.cumulative = false;
    widgets::tip("Volume in each dose bin - where the cold spots are");
    wrap(120.0f);
    widgets::text("|  Dose:");
    ImGui::SameLine();
    if (toggle("Gy", !d.dose_percent, "dvh_gy")) d.dose_percent = false;
    ImGui::SameLine();
    // Per cent needs a reference above zero to divide by, so the chip stays disabled until there
    // is one.
    const bool can_percent = d.reference_dose > 0.0;
    if (toggle("% of", d.dose_percent, "dvh_pct", can_percent)) d.dose_percent = true;
    // A disabled item does not normally count as hovered; the flag lets the tooltip explain why
    // the chip cannot be used.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", can_percent ? "Per cent of the reference dose"
                                            : "No plan in this study declares a prescription - type one");
    wrap(110.0f);
    double ref = d.reference_dose;
    const double lo = 0.0, hi = 1000.0;
    ImGui::SetNextItemWidth(90.0f);
    // AlwaysClamp applies the range of 0 to 1000 to typed values as well as dragged ones.
    if (widgets::drag_double("##dvh_ref", ref, 0.1f, lo, hi, "%.2f Gy", ImGuiSliderFlags_AlwaysClamp, "dvh_ref"))
        d.reference_dose = ref;
    // The reset button appears only when there is a prescription and the reference differs from
    // it. With 60 prescribed and 50 entered it shows; the tolerance of 1e-6 hides it for mere
    // rounding differences.
    if (in.prescription && std::abs(in.prescription->first - d.reference_dose) > 1e-6) {
        ImGui::SameLine();
        if (named_button("↺", "dvh_rx")) d.reference_dose = in.prescription->first;
        widgets::tip(fmt::format("Back to the prescription of '{}'", in.prescription->second));
    }
    wrap(140.0f);
    widgets::text("|  Volume:");
    ImGui::SameLine();
    if (toggle("%", d.volume_percent, "dvh_vpct")) d.volume_percent = true;
    ImGui::SameLine();
    if (toggle("cm³", !d.volume_percent, "dvh_vcc")) d.volume_percent = false;
}

void metric_row(DvhDialog& d) {
    widgets::text("Columns:");
    // Columns can change without a new run, because metrics_table works out each cell from the
    // held curves as it draws. As with the structures, erasing waits for the end of the loop.
    std::optional<std::size_t> remove;
    for (std::size_t i = 0; i < d.metrics.size(); ++i) {
        const std::string label = fmt::format("{} ✖", d.metrics[i].label());
        wrap(text_width(label));
        if (named_button(label, fmt::format("dvh_m{}", i))) remove = i;
    }
    if (remove) d.metrics.erase(d.metrics.begin() + static_cast<std::ptrdiff_t>(*remove));
    wrap(150.0f);
    windows::detail::input_text("##dvh_metric", d.metric_text, "D98%, V20Gy, D2cc", 110.0f, "dvh_metric");
    // Asks about the text field just drawn, so it must stay ahead of the button. Enter has to be
    // pressed in the frame the field loses focus; clicking elsewhere leaves the text without
    // adding a column.
    const bool entered =
        ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    ImGui::SameLine();
    const bool typed = !text::trim(d.metric_text).empty();
    const bool add = named_button("➕", "dvh_add_metric", typed);
    // SetTooltip takes a format string, which is why the per cent sign in the example is doubled.
    if (!typed && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Type a metric first, for example D95%%");
    if (add || (entered && typed)) add_typed_metric(d);
}

void constraints_section(DvhDialog& d, DvhRequests& req) {
    const std::string header = constraints_header(d);
    // With ImGuiCond_Once the stored value sets only the first state; after that the header keeps
    // whatever the user clicked.
    ImGui::SetNextItemOpen(d.constraints_open, ImGuiCond_Once);
    const bool open = widgets::collapsing_header(header, 0, "dvh_constraints");
    if (!open) return;
    if (named_button("Load protocol", "dvh_load")) req.load_protocol = true;
    ImGui::SameLine();
    if (named_button("Save protocol", "dvh_save", !d.constraints.empty())) req.save_protocol = true;
    if (!d.protocol_name.empty()) {
        ImGui::SameLine();
        widgets::weak_text(d.protocol_name);
    }
    if (d.constraints.empty())
        widgets::weak_text(
            "A protocol is a text file, one constraint per line:  Cord Dmax <= 45   ·   PTV* D95% >= 57   ·   "
            "\"Parotid L\" Dmean <= 26");
    else
        constraint_table(d);
}

void body(DvhDialog& d, const BodyInputs& in, DvhRequests& req) {
    dose_row(d, in, req);
    structures_row(d, in, req);
    options_row(d, in);
    ImGui::Separator();
    // While a job runs, its progress row takes the plot's place, but the tables below go on
    // showing the earlier curves.
    if (in.progress) {
        if (widgets::job_progress_row(*in.progress, {})) req.cancel = true;
    } else {
        // Takes 55 per cent of the remaining height, held between 200 and 520: 600 left gives 330,
        // 300 left gives 200 rather than 165, and 1000 left gives 520.
        const float h = std::min(520.0f, std::max(200.0f, 0.55f * ImGui::GetContentRegionAvail().y));
        plot(d, h);
    }
    ImGui::Separator();
    metric_row(d);
    metrics_table(d);
    ImGui::Separator();
    constraints_section(d, req);
    ImGui::Separator();
    // Exports and the stale and outside warnings need curves; the warning about skipped structures
    // does not, since a run may have skipped them all.
    const bool any = !d.curves.empty();
    if (named_button("Export curves", "dvh_xc", any)) req.export_ = Export::Curves;
    ImGui::SameLine();
    if (named_button("Export table", "dvh_xt", any)) req.export_ = Export::Metrics;
    ImGui::SameLine();
    if (named_button("Recompute", "dvh_re")) req.recompute = true;
    if (d.message) {
        ImGui::SameLine();
        widgets::weak_text(*d.message);
    }
    // Each note on a line of its own, shortened with "…" to the window's width; its hover is the
    // whole text.
    const auto lines = note_lines(d);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    for (std::size_t i = 0; i < lines.size(); ++i) widgets::fitted_text(lines[i], 0.0f, fmt::format("dvh_note{}", i));
    ImGui::PopStyleColor();
    if (auto w = skipped_warning(d.skipped)) warn_text(*w);
    if (any) {
        if (d.computed_at != in.counter) warn_text(kStaleWarning);
        if (auto w = outside_warning(d.curves)) warn_text(*w);
    }
}

// Ends an export once a path is chosen. An empty list writes nothing and leaves no message;
// success goes to the model's notice and failure to its status.
void write_export(const windows::Context& a, const std::string& text, const std::vector<fs::path>& paths) {
    if (paths.empty()) return;
    auto written = write_csv(paths.back(), text);
    if (written)
        a.model.notice = std::move(*written);
    else
        a.model.status = written.error().root();
}

}  // namespace

void dvh_window(const windows::Context& app) {
    if (!app.dvh_open || !dialog_of(app)) return;
    // Both lists are built again each frame, so a study opened or closed meanwhile shows up in the
    // rows at once.
    const auto doses = dvh_dose_candidates(app);
    const auto structures = dvh_struct_candidates(app);
    const auto& job = app.model.jobs[kDvhJob];
    // Remembered before drawing, so that dvh_effects judges a recompute by the state the user saw
    // in this frame.
    const bool job_existed = job.has_value();
    const progress::Progress* progress = job_existed ? job->progress.get() : nullptr;
    const auto rx = prescription(app);
    const std::uint64_t counter = app.model.model_revision;
    DvhRequests req;
    bool open = true;
    {
        // The block ends this scope as soon as the window is drawn, before any effect runs.
        windows::detail::RectScope rects(app.item_rects);
        const BodyInputs in{doses, structures, rx, progress, counter};
        detach::tool_window(*ImGui::GetCurrentContext(), "dvh", "📊 Dose-volume histograms", open,
                            detach::Options{ImVec2(880.0f, 620.0f), true}, [&] { body(*dialog_of(app), in, req); });
    }
    // Closing clears only the flag; the dialog with its curves and choices is kept for the next
    // opening.
    app.dvh_open = open;
    dvh_effects(app, req, job_existed);
}

// Runs after the window is drawn, so starting jobs or file choosers cannot change the data halfway
// through a frame. Requests are tested one by one, so several may be served in one call.
void dvh_effects(const windows::Context& app, const DvhRequests& req, bool job_existed) {
    if (!dialog_of(app)) return;
    if (req.cancel) app.job_cancels.ask(dvh_win::kDvhKind);
    // The callback captures nothing and looks the dialog up again through the context it is given,
    // so no reference to the dialog is held while the user chooses a file. An empty path list ends
    // it without a message.
    if (req.load_protocol)
        app.calls.choose_for(&Host::tool_windows, "Open a constraint protocol",
                             pick::Ask{pick::Ask::File{std::nullopt, pick::protocol_filter()}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 if (paths.empty() || !dialog_of(a)) return;
                                 if (auto st = load_protocol(*dialog_of(a), paths.back()); !st)
                                     a.model.status = st.error().root();
                             });
    if (req.save_protocol)
        app.calls.choose_for(&Host::tool_windows, "Save the protocol",
                             pick::Ask{pick::Ask::Save{"protocol.txt", std::nullopt, std::nullopt}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 if (paths.empty() || !dialog_of(a)) return;
                                 if (auto st = save_protocol(*dialog_of(a), paths.back()); !st)
                                     a.model.status = st.error().root();
                             });
    if (req.export_ != Export::None) {
        const DvhDialog& d = *dialog_of(app);
        const bool curves = req.export_ == Export::Curves;
        // The text is made at the moment of the click and travels inside the callback. What is
        // written is therefore what the window held then, even if a new run replaces the curves
        // while the file chooser is open.
        std::string text = curves ? dvh::curves_csv(d.curves, d.volume_percent)
                                  : dvh::metrics_csv(d.curves, d.metrics, reference_prescription(d));
        app.calls.choose_for(
            &Host::tool_windows, curves ? "Save the DVH curves" : "Save the metrics table",
            pick::Ask{pick::Ask::Save{curves ? "dvh.csv" : "dvh_metrics.csv", std::nullopt, std::nullopt}},
            [text = std::move(text)](const windows::Context& a, const std::vector<fs::path>& paths) {
                write_export(a, text, paths);
            });
    }
    // Dropped when a job was present as the frame began; start_dvh also tests the job slot itself.
    if (req.recompute && !job_existed) start_dvh(app);
}

bool any_dose(const Model& model) {
    return std::any_of(model.slots.begin(), model.slots.end(),
                       [](const StudySlot& s) { return s.study && !s.study->doses.empty(); });
}

int dvh_workspace(const Model& model) {
    // Workspace 0 is preferred when its study has a dose; every other case answers 1, a model
    // without any dose included.
    const auto& a = model.slots[0].study;
    return a && !a->doses.empty() ? 0 : 1;
}

}  // namespace qrv::app::dvh_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
// The kind given here is the same one dvh_effects hands to job_cancels, so polling and cancelling
// name the same job.
const jobs::Poll poll_dvh_win_row{dvh_win::kDvhKind, jobs::Stage::Start, &dvh_win::poll_dvh_job};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The name is added to the drawn list only after both tests pass, so a closed window, or one never
// opened, is not reported as drawn. dvh_window repeats the tests for other callers.
void dvh_turn(const windows::Context& ctx) {
    if (!ctx.dvh_open || !ctx.windows.tools.kept<std::optional<dvh_win::DvhDialog>>()) return;
    ctx.dialogs.drawn.emplace_back("dvh");
    dvh_win::dvh_window(ctx);
}
const windows::Turn dvh_turn_row{"dvh", 110, &dvh_turn};
// The entry depends on some workspace having a dose. It opens the window with no items, which is
// the case where open_dvh_dialog may fill the list with the shown structures itself.
const windows::MenuEntry dvh_menu_row{
    {"Tools", 120, "📊 Dose-volume histograms",
     "Cumulative and differential DVHs of any structures against any loaded dose "
     "objects, with the metrics table, protocol constraint checking and CSV export - "
     "in a window that can go on its own monitor",
     [](const windows::Context& c) { return dvh_win::any_dose(c.model); },
     [](const windows::Context& c) { dvh_win::open_dvh_dialog(c, dvh_win::dvh_workspace(c.model), {}); }}};
}  // namespace
}  // namespace qrv::app
