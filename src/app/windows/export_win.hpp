// The "💾 Export DICOM" window: the selection tree of everything loaded in the four workspaces,
// the identity, UID and run-option rows that edit the plan, and the start and landing of the
// export job. The window edits a snapshot plan; the loaded studies are never changed.
//
// A turn of the window is `export_window(app)`: it draws the window through the tool-window host
// (body `export_body`) and then acts on the body's requests (`export_effects`). The job's result
// is landed by `poll_export_job`, once per frame whether the window is open or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "base/progress.hpp"
#include "export/export.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::export_win {

// What the body asks for in one frame.
struct ExportRequests {
    bool browse = false;
    bool start = false;
    bool cancel = false;
};

// What the body reads and must not change, made fresh for each frame.
struct ExportView {
    const progress::Progress* progress = nullptr;  // the running job's, while it runs
    bool busy = false;
    std::optional<std::string> status;
    std::optional<std::string> error;  // the window's last failure
    std::vector<std::string> log;
};

// ---- the window's turn ------------------------------------------------------------------------

// The File menu's "💾 Export DICOM": with at least one loaded workspace, a new plan from the four
// workspaces (identity defaults of the first loaded one), result and notes cleared, window open.
// Nothing at all when no workspace holds a study.
void open_export(const windows::Context& app);
// One frame of the window (nothing while it is closed): host, body, then the requests.
void export_window(const windows::Context& app);
// The body: output row, run options, the tree, the common tags, the counts and the export row.
void export_body(std::string& folder, export_::ExportPlan& plan, const ExportView& view, ExportRequests& req);
// The requests after drawing: the folder picker, a Cancel (asked of the job table), then the checks
// and the start of the export.
void export_effects(const windows::Context& app, ExportRequests req);
// Starts the job on a deep copy of the plan and copies of the four workspaces' studies.
void start_export(const windows::Context& app, export_::ExportPlan plan, std::filesystem::path folder);
// Lands a finished export: the result line and notes, or "Export failed: {:#}" in the status.
void poll_export_job(const windows::Context& app);

// ---- the selection tree -------------------------------------------------------------------------

enum class Tri { None, All, Partial };
enum class TriClick { NoChange, UntickAll, TickAll };

// The three-state box: a plain box for None and All, a faded tick for Partial (a click on it
// always ticks all).
TriClick tri_checkbox(Tri state, const std::string& note_as);

// The states of the headers, computed afresh from the leaves.
Tri study_state(const export_::StudyNode& study);
Tri patient_state(const export_::PatientNode& patient);
Tri workspace_state(const export_::WorkspaceNode& ws);
Tri group_state(const export_::StudyNode& study, const export_::GroupNode& group);
// Writes `selected` of every series and object below.
void set_all(export_::StudyNode& study, bool on);
void set_all(export_::PatientNode& patient, bool on);
void set_all(export_::WorkspaceNode& ws, bool on);

// Header texts.
std::string workspace_label(const export_::WorkspaceNode& ws);  // "Workspace {}"
std::string patient_label(const export_::PatientNode& p);       // "👤 {}"
std::string study_label(const export_::StudyNode& s);           // "📁 …" or "📁 (study)"
std::string study_counts(const export_::StudyNode& s);          // "{} series, {} object(s)"
std::string series_label(const export_::SeriesNode& s);         // "{} {}{}"
std::string series_files(const export_::SeriesNode& s);         // "{} file(s)" or "rendered from …"
std::string group_summary(const export_::StudyNode& s, const export_::GroupNode& g);
std::string object_label(const export_::ObjNode& o);  // icon and name
// The keyword of an object's label row.
std::string_view label_keyword(export_::ObjKind kind);
// Ticked image series and ticked RT objects over the whole plan, and the line showing them.
std::pair<std::size_t, std::size_t> selected_counts(const export_::ExportPlan& plan);
std::string counts_line(const export_::ExportPlan& plan);

void workspace_node(export_::WorkspaceNode& ws, bool& changed);
void patient_node(export_::PatientNode& p, std::size_t number, bool& changed);
void study_node(export_::StudyNode& s, const std::string& id, bool& changed);
void group_node(export_::StudyNode& s, std::size_t group, const std::string& id);
void series_node(export_::SeriesNode& s, const std::string& id);
void object_node(export_::ObjNode& o, const std::string& id, bool& changed);

// ---- identity, UID and run-option rows ---------------------------------------------------------

void text_row(std::string_view keyword, export_::Field& field, float width);
void uid_row(std::string_view keyword, export_::Field& field);
void revert_button(export_::Field& field);
// The "new" mark of a UID field: its value is the generated UID and differs from a non-empty
// loaded one.
bool shows_new(const export_::Field& field);
// "Back to what the data says: “{}”".
std::string revert_tip(const export_::Field& field);
void common_tags(export_::ExportPlan& plan);
// The attributes the tree edits, hidden from the common-tags grid (by tag).
bool hidden_common(std::uint16_t group, std::uint16_t element);
// "↺ all": every common entry back to the study's value and included, hidden ones too.
void restore_common(export_::ExportPlan& plan);
// "({:04X},{:04X}) {}".
std::string common_label(const dicom_export::ExportField& f);
std::string_view vr_code(dicom_export::Vr vr);
void run_options(export_::ExportPlan& plan);
// Every structure object (kind 0 or 1) of the plan in one format, then the UIDs brought in line.
void all_formats(export_::ExportPlan& plan, export_::StructFormat format);

}  // namespace qrv::app::export_win
