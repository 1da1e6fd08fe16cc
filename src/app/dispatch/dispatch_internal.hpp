// What the dispatcher's windows share: the turns of its own windows, the collection of their jobs
// and a few drawing helpers.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatch.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_refs.hpp"

namespace qrv::app {
class Shell;
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::dispatch {

// What the dispatcher's own windows read of the viewer and change in it. The viewer converts to
// it where it calls in (the conversion is made in the dispatcher's unit).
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

    // The viewer's file choice: `then` runs with the answer (see `ViewerApp::choose`).
    void choose(std::string title, pick::Ask ask,
                std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const;
    // Starts loading `folder` into workspace `ws`.
    void start_load(int ws, std::filesystem::path folder) const;
};

void generator_turn(const DispatchCtx& ctx);
void anonymize_turn(const DispatchCtx& ctx);
void save_image_turn(const DispatchCtx& ctx);
// The completions that run at the start of every frame.
void collect_generation(const DispatchCtx& ctx);
void collect_rewrite(const DispatchCtx& ctx);

// A one-line text field on a growing string, `width` points wide (0: the toolkit's), with a hint;
// with `max_chars` above 0 the text is cut to that many characters. It records itself
// (widgets/rects.hpp) under `name` when one is given. True when the text changed.
bool text_field(const char* id, const char* hint, std::string& s, float width, std::size_t max_chars = 0,
                std::string_view name = {});
// Empty room of `points` height.
void gap(float points);
// Text through the glyph map.
void label(std::string_view s);
void strong(std::string_view s);
void weak(std::string_view s);
// A button through the glyph map, greyed out and inert unless enabled; recorded under
// "{window}/{label}". True when clicked.
bool button(const DispatchCtx& ctx, std::string_view window, std::string_view text, bool enabled = true);

}  // namespace qrv::app::dispatch
