// The dialogs' context: what the dispatcher's own windows and the polls of their jobs read of the
// viewer and change in it.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_refs.hpp"

namespace qrv::app {
class Shell;
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::dispatch {

struct Dialogs;
// The rectangles of the view rows drawn this frame (as dispatch.hpp names them).
using RowRects = std::array<std::optional<std::pair<Vec2, Vec2>>, 4>;

// What the dispatcher's own windows read of the viewer and change in it. The frame makes it from
// the viewer where it calls in (frame/window_pass.cpp).
struct DispatchCtx {
    DispatchCtx(ViewerApp& app);

    // The viewer's file choice and loading.
    ViewerCalls calls;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Model& model;
    Shell*& shell;
    Dialogs& dialogs;
    const RowRects& row_rects;
    std::map<std::string, std::array<float, 4>>& item_rects;
    bool& show_generator;
    bool& show_anonymize;
    std::string& gen_folder;
    std::string& gen_patient;
    // The in-app file browser, open while a file choice waits on it.
    const pick::Picker& picker;

    // Starts loading `folder` into workspace `ws`.
    void start_load(int ws, std::filesystem::path folder) const;
};

// The polls of the jobs the dispatcher starts, run at the start of every frame whether or not their
// window is open: "Test data generation" and the anonymiser's rewrite ("Anonymize").
void collect_generation(const DispatchCtx& ctx);
void collect_rewrite(const DispatchCtx& ctx);

}  // namespace qrv::app::dispatch
