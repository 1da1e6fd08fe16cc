// What playback reads and writes of the viewer: the workspaces and the job table, the run and the
// phase caches, the workspaces' link switch and the display window, the shell's clock and
// repaints, and the viewer's series switch and segmentation re-binding. Built from the viewer in
// one place (frame/contexts.cpp); the playback units see nothing else of it.
#pragma once

#include <utility>

#include "app/model/model.hpp"
#include "app/playback/context_fwd.hpp"
#include "app/state/playback/state.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "app/views/cursor.hpp"

namespace qrv::app::play {

// The parts of the viewer playback uses, read-only where `Const`.
template <bool Const>
struct PlayingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    // The viewer's series switch and segmentation re-binding (none in a read-only view).
    [[no_unique_address]] CallsIf<Const> calls;
    Shell* shell = nullptr;
    // The workspaces, the job table and the status line.
    Ref<Model> model;
    Ref<PlayState> play;
    // "Sync the workspaces".
    const bool& sync_workspaces;
    Ref<std::pair<float, float>> window;

    // What carrying a slice to the linked workspaces touches.
    views::Cursors cursors() const
        requires(!Const)
    {
        return {model, sync_workspaces};
    }

    // A writing context read-only, for the calls that only read.
    operator PlayingOf<true>() const
        requires(!Const)
    {
        return PlayingOf<true>{
            .calls = {},
            .shell = shell,
            .model = model,
            .play = play,
            .sync_workspaces = sync_workspaces,
            .window = window,
        };
    }
};

}  // namespace qrv::app::play
