// What the structure auto tools read and write of the viewer: the workspaces and their open flags,
// the tools' own state, the model folder's text, the status and notice lines, the display window,
// the jobs' tokens and Cancel clicks, the Models window's open flag, the windows drawn in a frame
// and the motion job (which keeps the tools waiting), and the structure editor's context for the
// results they file. Built from the viewer in one place (frame/contexts.cpp); the tools' units see
// nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/autotools/context_fwd.hpp"
#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_refs.hpp"

namespace qrv::app::dispatch {
struct Dialogs;
}  // namespace qrv::app::dispatch
namespace qrv::app::windows {
struct State;
}  // namespace qrv::app::windows

namespace qrv::app::auto_tools {

struct AutoTools;

// The parts of the viewer the auto tools use, read-only where `Const`.
template <bool Const>
struct ToolingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    // The viewer's file choice and settings save (none in a read-only view).
    [[no_unique_address]] CallsIf<Const> calls;
    Shell* shell = nullptr;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Ref<Model> model;
    Ref<AutoTools> auto_tools;
    Ref<std::string> models_dir_text;
    const std::pair<float, float>& window;
    Ref<CancelRequests> job_cancels;
    Ref<bool> show_models;
    Ref<std::map<std::string, std::array<float, 4>>> item_rects;
    Ref<dispatch::Dialogs> dialogs;
    Ref<windows::State> windows;
    // Where the tools' results are filed as structures and segmentations.
    editor::EditingOf<Const> editing;

    void choose(std::string title, pick::Ask ask, pick::Then then) const {
        calls.choose(std::move(title), std::move(ask), std::move(then));
    }
    void persist_settings() const { calls.persist_settings(); }

    // A writing context read-only, for the calls that only read.
    operator ToolingOf<true>() const
        requires(!Const)
    {
        return ToolingOf<true>{
            .calls = {},
            .shell = shell,
            .model = model,
            .auto_tools = auto_tools,
            .models_dir_text = models_dir_text,
            .window = window,
            .job_cancels = job_cancels,
            .show_models = show_models,
            .item_rects = item_rects,
            .dialogs = dialogs,
            .windows = windows,
            .editing = editing,
        };
    }
};

// A file choice whose answer runs on the auto tools' context, made afresh when the answer comes.
inline void choose(const Tooling& ctx, std::string title, pick::Ask ask,
                   std::function<void(const Tooling&, std::vector<std::filesystem::path>)> then) {
    ctx.calls.choose_for(&Host::tooling, std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::auto_tools
