/*
 * Draws the dose table with its pickers and runs the computation behind it. On a drawn frame
 * dose_est_body settles workspace, dose and columns, then start_dose_est compares the key of these
 * inputs with that of the rows shown and, if they differ and no job runs, starts one.
 * poll_dose_est later installs the rows under the key noted at the start, so inputs changed in
 * between lead to a further computation. Both functions also call the log, which appends a step
 * for a finished move. Buttons that change a list are noted while it is drawn and applied
 * afterwards.
 */
#include "app/dose_est/section.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dose_est/inputs_internal.hpp"
#include "app/dose_est/log.hpp"
#include "app/dose_est/table.hpp"
#include "app/platform/dialogs.hpp"
#include "app/platform/shell.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::app::dose_est {

// The log functions and the drawing code share this object, so rows, keys and the chosen step set
// by one are what the other reads.
DoseEst& state_of(const windows::Context& ctx) { return ctx.windows.tools.kept<DoseEst>(); }

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJob = "Dose estimation";

}  // namespace

// The body calls this each time it gets past its pickers, so the usual way out is the early return
// on an equal key.
void start_dose_est(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    const int ws = e.workspace;
    const auto d = dose_est_dose(app, ws);
    const std::uint64_t key = current_key(app, ws, d);
    // One computation at a time. A change made meanwhile is not lost: once the job's rows are
    // installed, their key differs from the present one and the next call starts again.
    if (app.model.jobs[dose_est::kDoseTableJob]) return;
    if (e.shown_key == key) {
        log_finished_move(app);
        return;
    }
    if (!d) {
        e.rows.clear();
        // With no dose, the empty table is the answer for this key; recording it ends the next
        // call at the comparison above.
        e.shown_key = key;
        return;
    }
    const auto* st = loaded(app, ws);
    if (!st || *d >= st->doses.size()) return;
    // The request owns copies of the structures and the dose, so the job works on the inputs as
    // they were at this key while editing goes on.
    Request r;
    r.grid = st->volume->grid();
    // Structures for which point_only holds stay out of the request even when they are ticked.
    for (const auto* roi : included(app, ws))
        if (!point_only(*roi)) r.rois.push_back(*roi);
    r.dose = st->doses[*d];
    r.metrics = e.metrics;
    e.unit = r.dose.units;
    // The key, the move counter and the drag flag describe the moment of the request.
    // poll_dose_est turns pending_key into shown_key, and the log compares the other two with the
    // editor's state when the rows arrive.
    e.pending_key = key;
    e.request_move = app.struct_tools.moves;
    e.request_mid_drag = app.struct_tools.hand_undo != 0;
    app.model.jobs.start(dose_est::kDoseTableJob, ws,
                         [r = std::move(r)](progress::Progress&) { return compute_rows(r); });
}

void poll_dose_est(const windows::Context& app) {
    if (app.shell == nullptr) return;
    auto rows = poll_job(*app.shell, app.model.jobs[dose_est::kDoseTableJob], kJob, app.model.status);
    if (!rows) return;
    dose_est::state_of(app).rows = std::move(*rows);
    dose_est::state_of(app).shown_key = dose_est::state_of(app).pending_key;
    dose_est::state_of(app).pending_key.reset();
    // Comes after the rows are installed, because log_dose_state copies them from the shared
    // state.
    log_after_computation(app);
}

void dose_est_section(const windows::Context& app) {
    const std::string title = glyphs::map("Dose estimation");
    windows::detail::RectScope rects(app.item_rects);
    // The overlap flag lets the Dynamic chip and Clear log, drawn on the same line, take clicks
    // that the full-width header would otherwise claim. They are drawn for a collapsed header too.
    const bool open = ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_AllowItemOverlap);
    ImGui::PushID("dose_est_header");
    dynamic_header(app);
    ImGui::PopID();
    if (open) {
        ImGui::Indent();
        dose_est_body(app);
        ImGui::Unindent();
    }
    ImGui::Separator();
}

namespace {

// The workspace, the dose type and the dose the table is of; false when the workspace has no dose.
bool dose_pickers(const windows::Context& app, DoseEst& e) {
    // A workspace that no longer holds a volume is given up for the first one that does.
    if (!loaded(app, e.workspace)) e.workspace = app.model.first_volume_slot();
    std::array<bool, 4> ok{};
    // Indexed by workspace number; slots that are not open keep false.
    for (int ws : app.model.open_slots()) ok[static_cast<std::size_t>(ws)] = loaded(app, ws) != nullptr;
    if (auto w = rows::workspace_row(e.workspace, ok, true)) {
        e.workspace = *w;
        // The chosen dose is an index into the former workspace's doses. Without it dose_est_dose
        // falls back to the active dose or the first candidate.
        e.dose.reset();
    }
    const auto* st = loaded(app, e.workspace);
    if (st && both_kinds(*st)) {
        widgets::text("Dose:");
        ImGui::SameLine();
        if (ImGui::Selectable("Physical", !e.effective, 0, ImGui::CalcTextSize("Physical"))) {
            e.effective = false;
            // The chosen dose may be of the other kind and so missing from the candidates listed
            // below.
            e.dose.reset();
        }
        widgets::tip("Dose Type PHYSICAL");
        ImGui::SameLine();
        if (ImGui::Selectable("Effective", e.effective, 0, ImGui::CalcTextSize("Effective"))) {
            e.effective = true;
            e.dose.reset();
        }
        widgets::tip("Dose Type EFFECTIVE: RBE-weighted");
    }
    const auto cands = dose_est_candidates(app, e.workspace);
    if (cands.empty()) {
        widgets::weak_text("The workspace has no dose");
        e.rows.clear();
        // Without a key the table counts as out of date, so it is computed once the workspace has
        // a dose.
        e.shown_key.reset();
        return false;
    }
    const auto in_use = dose_est_dose(app, e.workspace);
    std::string shown = "(none)";
    for (const auto& [i, l] : cands)
        if (in_use == i) shown = l;
    ImGui::SetNextItemWidth(260.0f);
    if (ImGui::BeginCombo("##dose_est_dose", glyphs::map(shown).c_str())) {
        // The index after ## keeps the ImGui ids apart when two doses have the same label, for
        // example "Plan##d0" and "Plan##d1".
        for (const auto& [i, l] : cands)
            if (ImGui::Selectable(fmt::format("{}##d{}", glyphs::map(l), i).c_str(), in_use == i)) e.dose = i;
        ImGui::EndCombo();
    }
    return true;
}

// The columns' chips, the field that adds one and the button that resets them.
void column_editor(DoseEst& e) {
    // The columns' chips, the field and its buttons wrap to further rows in a narrow panel.
    widgets::text("Columns:");
    // Only noted in the loop and erased after it, so the indices used for the ids and pieces hold
    // until the last chip is drawn.
    std::optional<std::size_t> remove;
    for (std::size_t i = 0; i < e.metrics.size(); ++i) {
        const std::string piece = fmt::format("dose_est/column {}", i);
        widgets::begin_piece(piece);
        if (ImGui::SmallButton(fmt::format("{}##dec{}", glyphs::map(e.metrics[i].label() + " ✖"), i).c_str()))
            remove = i;
        widgets::tip("Remove this column");
        widgets::end_piece(piece);
    }
    if (remove) e.metrics.erase(e.metrics.begin() + static_cast<std::ptrdiff_t>(*remove));
    widgets::begin_piece("dose_est/add column");
    // The field as wide as its hint, which shows the two forms a column is written in.
    const char* hint = "D95% / V20";
    // Text width, the padding on both sides and 2 pixels to spare: a hint 80 wide with a padding
    // of 4 gives 90. The field never gets narrower than 70.
    const float field = ImGui::CalcTextSize(hint).x + ImGui::GetStyle().FramePadding.x * 2.0f + 2.0f;
    windows::detail::input_text("##dose_est_col", e.column_text, hint, std::max(70.0f, field));
    // Has to follow the field at once, as IsItemDeactivated speaks of the last item. The key test
    // tells Enter from leaving the field by a click elsewhere, which adds no column.
    const bool entered =
        ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    ImGui::SameLine();
    // The button stands before `entered` in the condition: the other way round, the short circuit
    // would leave it undrawn in the frame Enter is pressed.
    if (widgets::small_tip_button("+",
                                  "Add a column: Dmean, Dmin, Dmax, Volume, D<X>% (dose to X % of the volume), "
                                  "D<X>cc, V<X> (per cent of the volume at X dose units or more), V<X>cc") ||
        entered)
        e.add_metric();
    widgets::end_piece("dose_est/add column");
    if (e.metrics != default_columns()) {
        widgets::begin_piece("dose_est/reset columns");
        if (widgets::small_tip_button("Reset columns", "Volume, Dmean, Dmin, Dmax, D95%, D2%"))
            e.metrics = default_columns();
        widgets::end_piece("dose_est/reset columns");
    }
    if (e.error) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(230 / 255.0f, 120 / 255.0f, 90 / 255.0f, 1.0f));
        widgets::text(*e.error);
        ImGui::PopStyleColor();
    }
}

// One line of the table: the step of the log entry it belongs to when the table is the log.
void draw_row(const DoseEst& e, const DoseRow& row, std::size_t r, const LogEntry* entry, bool highlighted,
              std::optional<std::string>& exclude) {
    ImGui::TableNextRow();
    if (entry) {
        ImGui::TableNextColumn();
        if (highlighted) {
            ImGui::TableSetBgColor(ImGuiTableBgTarget_CellBg, ImGui::GetColorU32(ImGuiCol_HeaderActive));
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_Text));
        }
        ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
        widgets::text(fmt::format("{}", entry->step));
        ImGui::PopFont();
        if (highlighted) ImGui::PopStyleColor();
    }
    ImGui::TableNextColumn();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 10.0f, p.y + 10.0f),
                                              IM_COL32(row.colour[0], row.colour[1], row.colour[2], 255), 2.0f);
    // Drawing into the window's draw list does not move the cursor, so the dummy item reserves the
    // swatch's 10 by 10 pixels.
    ImGui::Dummy(ImVec2(10.0f, 10.0f));
    ImGui::SameLine();
    widgets::text(row.name);
    // `outside` is a fraction: 0.05 reads as 5.0 %. Up to 0.001, a tenth of a per cent, no note is
    // shown.
    if (row.outside > 0.001)
        widgets::tip(fmt::format(
            "{:.1f} % of the structure lies outside the dose grid; its dose metrics are of the part inside it",
            row.outside * 100.0));
    // Log lines get no such button; the choice is offered only on the plain table.
    if (!entry) {
        ImGui::SameLine();
        if (ImGui::SmallButton(fmt::format("{}##dex{}", glyphs::map("✖"), r).c_str())) exclude = row.name;
        widgets::tip(
            "Leave this structure out of the table (it stays ticked in the views); the Excluded line "
            "below brings it back");
    }
    // A row may hold fewer values than there are columns, for example just after one was added and
    // before the new rows arrive. With 7 columns and 6 values the seventh cell stays blank, but
    // its column is still entered, so the move texts after it keep their places.
    const std::size_t n = std::min(e.metrics.size(), row.values.size());
    for (std::size_t i = 0; i < e.metrics.size(); ++i) {
        ImGui::TableNextColumn();
        if (i >= n) continue;
        if (!row.values[i]) {
            widgets::weak_text("-");
            continue;
        }
        // Volume percentages get one decimal and other values three: 47.26 reads as 47.3, and 2 in
        // another unit as 2.000.
        const bool vpct = dvh::info(e.metrics[i].kind).unit == dvh::MetricUnit::VolumePercent;
        widgets::text(vpct ? fmt::format("{:.1f}", *row.values[i]) : fmt::format("{:.3f}", *row.values[i]));
    }
    // The order of these five texts has to match the header cells in results_table, from Moved to
    // Scale.
    if (entry)
        for (const std::string* t : {&entry->moved, &entry->summary.relative_to, &entry->summary.shift_mm,
                                     &entry->summary.rotation_deg, &entry->summary.scale_pct}) {
            ImGui::TableNextColumn();
            if (t->empty())
                widgets::weak_text("-");
            else
                widgets::text(*t);
        }
}

// The results table, the log's lines when the section follows the moves; gives the structure
// whose button asked to leave it out.
std::optional<std::string> results_table(const DoseEst& e) {
    std::optional<std::string> exclude;
    const bool dyn = e.dynamic;
    // Seven fixed columns with the log (Step, Structure and five for the move), one without. Six
    // metrics make 13 or 7 columns, and the header and draw_row must fill the same number.
    const int cols = (dyn ? 7 : 1) + static_cast<int>(e.metrics.size());
    std::size_t lines = e.rows.size();
    if (dyn) {
        lines = 0;
        // The log repeats the structures for each step, so the line count is a sum: three entries
        // of four rows give 12.
        for (const auto& entry : e.log) lines += entry.rows.size();
    }
    if (widgets::begin_table("dose_est_table", cols, lines, 300.0f)) {
        ImGui::TableNextRow();
        if (dyn) widgets::header_cell("Step");
        widgets::header_cell("Structure");
        for (const auto& m : e.metrics) widgets::header_cell(column_title(m, e.unit));
        if (dyn)
            for (const char* t : {"Moved", "Relative to", "Shift [mm]", "Rotation [°]", "Scale [%]"})
                widgets::header_cell(t);
        if (dyn) {
            // Without a chosen step the last entry is highlighted. The 0 for an empty log has no
            // effect, since no line is drawn then.
            const std::size_t on_show = e.shown_step ? *e.shown_step : (e.log.empty() ? 0 : e.log.back().step);
            for (const auto& entry : e.log)
                for (std::size_t r = 0; r < entry.rows.size(); ++r)
                    draw_row(e, entry.rows[r], r, &entry, entry.step == on_show, exclude);
        } else {
            for (std::size_t r = 0; r < e.rows.size(); ++r) draw_row(e, e.rows[r], r, nullptr, false, exclude);
        }
        widgets::end_table();
    }
    if (dyn && e.log.empty()) widgets::weak_text("Move a structure to add the first entry");
    return exclude;
}

// The structures left out of the table, each a button that brings it back.
void excluded_chips(DoseEst& e) {
    if (!e.excluded.empty()) {
        widgets::text("Excluded:");
        // Erased after the loop, for the same reason as the column chips.
        std::optional<std::size_t> back;
        for (std::size_t i = 0; i < e.excluded.size(); ++i) {
            ImGui::SameLine();
            if (ImGui::SmallButton(fmt::format("{}##dei{}", glyphs::map(e.excluded[i] + " ✚"), i).c_str())) back = i;
            widgets::tip("Back into the table");
        }
        if (back) e.excluded.erase(e.excluded.begin() + static_cast<std::ptrdiff_t>(*back));
    }
}

// Saves the table as it stands to a file the user picks.
void export_csv(const windows::Context& app, const DoseEst& e) {
    if (widgets::small_tip_button("💾 Export CSV", "Save the table as it stands, one line per structure",
                                  "dose_est.export")) {
        // Written out at the click and owned by the callback, so the file holds the table as it
        // was then, even if it changes while the dialog is open.
        std::string text = e.dynamic ? log_csv(e.metrics, e.unit, e.log) : rows_csv(e.metrics, e.unit, e.rows);
        app.calls.choose_for(&Host::tool_windows, "Save the dose estimation table",
                             pick::Ask{pick::Ask::Save{"dose_estimation.csv", {}, {}}},
                             [text = std::move(text)](const windows::Context& a, std::vector<fs::path> paths) {
                                 // No path means the dialog was cancelled; nothing is written or
                                 // reported.
                                 if (paths.empty()) return;
                                 auto st = fsio::write_atomic(paths.back(), text);
                                 if (st)
                                     a.model.notice = fmt::format("Written to {}", text::lossy_utf8(paths.back()));
                                 else
                                     a.model.status = fmt::format("Could not write the file: {:#}", st.error());
                             });
    }
}

}  // namespace

void dose_est_body(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    windows::detail::RectScope rects(app.item_rects);
    offer_log(app);
    if (!app.model.any_volume()) {
        widgets::weak_text("Load a workspace with an image volume and a dose");
        return;
    }
    if (!dose_pickers(app, e)) return;
    column_editor(e);
    // Comes after the pickers and the column editor, so a choice made in this frame is already
    // part of the key.
    start_dose_est(app);
    if (e.rows.empty()) {
        widgets::weak_text(app.model.jobs[dose_est::kDoseTableJob]
                               ? "Computing…"
                               : "Tick structures in the list on the left to see their dose");
        return;
    }
    // Comes before the table: a step chosen here replaces the rows, and the table below draws them
    // in the same frame.
    dose_log_transport(app);
    const std::optional<std::string> exclude = results_table(e);
    // The list holds a name once, so a single click on its chip brings the structure back.
    if (exclude && std::find(e.excluded.begin(), e.excluded.end(), *exclude) == e.excluded.end())
        e.excluded.push_back(*exclude);
    excluded_chips(e);
    export_csv(app, e);
    // Asks for another frame at once while the job runs, so its end is noticed without waiting for
    // input.
    if (app.model.jobs[dose_est::kDoseTableJob] && app.shell) app.shell->repaint_after(0.0);
}

}  // namespace qrv::app::dose_est

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
// The frame polls, not the section's body, so finished rows are installed and logged even while
// the header is collapsed.
const jobs::Poll poll_dose_est_row{dose_est::kDoseTableKind, jobs::Stage::Start, &dose_est::poll_dose_est};
}  // namespace
}  // namespace qrv::app
