// The host a feature plugs into: the few steps of the viewer itself that a feature asks for (a file
// choice, saving the settings, loading, the workspaces' own steps) and the contexts it makes afresh
// for a step that runs later (a file choice's answer) or for a step of another feature (the
// structure editor's, on `editing()`; playback's, on `playing()`), so that a feature takes another's
// step through that feature's own functions and context, and the host lists none of them. The
// frame implements it; a feature sees this interface and its own context, never the frame, so a
// call through it is no use of the frame's code at the link either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_fwd.hpp"
#include "geometry/volume.hpp"

namespace qrv::loader {
struct LoadedStudy;
}  // namespace qrv::loader

namespace qrv::app {

class Host {
public:
    virtual void choose(std::string title, pick::Ask ask, pick::Then then) = 0;
    // A file choice whose answer runs on the host itself, for a feature that hands the answer to
    // one of the host's own steps (a load).
    virtual void choose_on_host(std::string title, pick::Ask ask,
                                std::function<void(Host&, std::vector<std::filesystem::path>)> then) = 0;
    // The in-app file browser's turn among the windows, while a choice waits on it.
    virtual void browser_pass() = 0;
    virtual void persist_settings() = 0;
    virtual void start_load(int ws, std::filesystem::path folder) = 0;
    virtual void close_workspace(int ws) = 0;
    virtual void clear_slot(int ws) = 0;
    virtual void start_series_switch(int ws, std::size_t index) = 0;
    virtual void on_study_loaded(int ws, loader::LoadedStudy study) = 0;
    virtual void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                                  std::size_t index) = 0;
    // A load or a series switch runs or waits.
    virtual bool loading_runs() const = 0;

    // The contexts of the features whose file choices answer later or whose steps another feature
    // takes (made afresh for each).
    virtual editor::EditingOf<false> editing() = 0;
    virtual play::PlayingOf<false> playing() = 0;
    virtual auto_tools::ToolingOf<false> tooling() = 0;
    virtual windows::Context tool_windows() = 0;
    virtual reg::RegCtx registering() = 0;
    virtual dispatch::DispatchCtx dispatching() = 0;

protected:
    Host() = default;
    Host(const Host&) = default;
    Host& operator=(const Host&) = default;
    ~Host() = default;
};

}  // namespace qrv::app
