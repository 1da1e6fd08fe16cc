// What the tool windows read and change of the viewer: references to the few parts of the
// application object they use, and the handful of its operations they call. A window's function
// takes a `Context`; a `ViewerApp` converts to one where such a function is called, so the windows
// compile without the application object's header (only `context.cpp` builds it).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_fwd.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "base/error.hpp"
#include "store/settings.hpp"

namespace qrv::app::windows {

// The tool windows' view of the viewer. Each member names the application object's field of the
// same name; it is made afresh for each call and never outlives the viewer it was made from.
struct Context {
    // Not explicit: a window's function is called with the viewer itself.
    Context(ViewerApp& app);

    // The viewer's own steps and the few steps of other features a window asks for.
    ViewerCalls calls;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Model& model;
    Shell*& shell;
    settings::Theme& theme;
    std::map<std::string, std::array<float, 4>>& item_rects;
    CancelRequests& job_cancels;
    std::string& testdata_folder;
    std::string& archive_dir_text;
    bool& show_testdata;
    bool& show_pacs;
    bool& show_generator;
    bool& show_anonymize;
    dispatch::Dialogs& dialogs;
    // The tool windows' states, those a window keeps by its own type among them.
    windows::State& windows;
    playback::Modules& playback;
    editor::StructTools& struct_tools;
    reg::RegModule& reg;
    bool& dvh_open;  // the DVH window's open flag (its state is kept by type in `windows.tools`)

    // The viewer's operations of the same names.
    void start_load(int ws, std::filesystem::path folder) const;
    void persist_settings() const;
};

}  // namespace qrv::app::windows
