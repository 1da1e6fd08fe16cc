// The state of the export, archive and test-data windows that the viewer holds in one field
// (`ViewerApp::windows`): plain data, apart from the windows' code, so that the application
// object can hold it without depending on the windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/job.hpp"
#include "app/state/windows/motion_state.hpp"
#include "app/state/windows/tool_states.hpp"
#include "export/export.hpp"
#include "store/archive.hpp"
#include "store/testdata.hpp"

namespace qrv::app::export_win {

// The window's state, held by the viewer (`ViewerApp::windows.export_`).
struct ExportState {
    bool open = false;
    std::optional<export_::ExportPlan> plan;
    std::string folder;  // the output folder as typed; lives until the program ends
    // The folder the picker gave, kept with its bytes; used while `folder` still shows it.
    std::optional<std::filesystem::path> picked;
    std::optional<std::string> status;  // the result line of the last finished export
    std::optional<std::string> error;   // why the last export did not start or failed
    std::vector<std::string> log;       // the notes of that export
};
// The export's slot in the job table.
inline constexpr JobKind kExportKind{.rank = 30, .name = "Export", .writes_files = true, .whole_on_quit = true};
inline constexpr JobSlot<Result<export_::ExportSummary>> kExportJob{kExportKind};

}  // namespace qrv::app::export_win

namespace qrv::app::pacs_win {

// Nothing, a patient (its index), or a study (the patient's and the study's index).
struct Selection {
    enum class Kind { None, Patient, Study };
    Kind kind = Kind::None;
    std::size_t patient = 0;
    std::size_t study = 0;

    static Selection of_patient(std::size_t p) { return {Kind::Patient, p, 0}; }
    static Selection of_study(std::size_t p, std::size_t s) { return {Kind::Study, p, s}; }
    bool operator==(const Selection&) const = default;
};

struct PacsWindow {
    std::string folder;  // the archive folder as typed; every job derives its root from it
    std::optional<std::vector<archive::PatientEntry>> patients;  // none: "reading"
    std::optional<std::string> status;
    std::optional<std::string> error;  // why the last archive job failed
    Selection selection;
    std::optional<std::size_t> expanded;
};

// The outcome of an archive job.
struct Scanned {
    std::vector<archive::PatientEntry> patients;
};
struct Imported {
    archive::ImportSummary summary;
};
struct Sent {
    std::size_t objects = 0;
    std::string summary;
};
struct Removed {};
using PacsOutcome = std::variant<Scanned, Imported, Sent, Removed>;

// The archive's slot in the job table: a scan, import, removal or send.
inline constexpr JobKind kArchiveKind{.rank = 170, .name = "Archive", .writes_files = true};
inline constexpr JobSlot<Result<PacsOutcome>> kArchiveJob{kArchiveKind};

}  // namespace qrv::app::pacs_win

namespace qrv::app::testdata_win {

// The window's state beside the viewer's `testdata_folder` (the destination text) and
// `show_testdata` (the open flag); held by the viewer (`ViewerApp::windows.testdata`).
struct TestdataState {
    bool load_when_done = true;  // "Load the first study into workspace A when done"
    std::optional<std::string> status;  // the result line; cleared only when a download starts
    std::optional<std::string> error;   // why the last download did not start or failed
    // The folder the picker gave, kept with its bytes; used while the text still shows it.
    std::optional<std::filesystem::path> picked;
    // Where the data comes from, and the web page of its folder.
    testdata::Service service;
    std::string page = "https://github.com/quorvia/quorvia/tree/main/data-test";
};

// The download's slot in the job table.
inline constexpr JobKind kTestdataKind{.rank = 50, .name = "Test data download", .writes_files = true};
inline constexpr JobSlot<Result<testdata::Summary>> kTestdataJob{kTestdataKind};

}  // namespace qrv::app::testdata_win

namespace qrv::app::windows {

struct State {
    export_win::ExportState export_;
    std::optional<pacs_win::PacsWindow> pacs;  // the archive window, open while present
    testdata_win::TestdataState testdata;
    // The Structure motion window, its run, the kept runs and the results window.
    motion_win::MotionState motion;
    // The windows that keep their state by type (the Structure comparison window).
    ToolStates tools;
};

}  // namespace qrv::app::windows
