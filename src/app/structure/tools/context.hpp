// What the structure editor reads and writes of the viewer: the workspaces, the editor's own state,
// the change counter of the model, the status and notice lines, the display window and theme, the
// jobs' tokens and Cancel clicks, the copy-to-phases job and the module switches the editor turns
// on. Built from the viewer in one place (frame/contexts.cpp); the editor's units see nothing else
// of it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/structure/tools/context_fwd.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "store/settings.hpp"

namespace qrv::workflow::group {
struct PhaseCopy;
}  // namespace qrv::workflow::group

namespace qrv::app::editor {

struct StructTools;

// The parts of the viewer the editor uses, read-only where `Const`.
template <bool Const>
struct EditingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    // The viewer's file choice and settings save (none in a read-only view).
    [[no_unique_address]] CallsIf<Const> calls;
    Shell* shell = nullptr;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Ref<Model> model;
    Ref<StructTools> struct_tools;
    const std::pair<float, float>& window;
    const settings::Theme& theme;
    const int& dose_display;
    Ref<CancelRequests> job_cancels;
    Ref<std::array<bool, 8>> module_switches;
    Ref<bool> modules_panel_open;

    void choose(std::string title, pick::Ask ask, pick::Then then) const {
        calls.choose(std::move(title), std::move(ask), std::move(then));
    }
    void persist_settings() const { calls.persist_settings(); }

    // A writing context read-only, for the calls that only read.
    operator EditingOf<true>() const
        requires(!Const)
    {
        return EditingOf<true>{
            .calls = {},
            .shell = shell,
            .model = model,
            .struct_tools = struct_tools,
            .window = window,
            .theme = theme,
            .dose_display = dose_display,
            .job_cancels = job_cancels,
            .module_switches = module_switches,
            .modules_panel_open = modules_panel_open,
        };
    }
};

// A file choice whose answer runs on the editor's context, made afresh when the answer comes.
inline void choose(const Editing& ctx, std::string title, pick::Ask ask,
                   std::function<void(const Editing&, std::vector<std::filesystem::path>)> then) {
    ctx.calls.choose_for(&Host::editing, std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::editor
