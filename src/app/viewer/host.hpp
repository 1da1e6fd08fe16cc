// The host a feature plugs into: the few steps of the viewer itself that a feature asks for (a file
// choice, saving the settings, loading, the workspaces' own steps) and the steps of other features
// it takes (the structure editor's new structure and segment, its re-binding of segmentation series
// and its derived structures, playback's start, stop and shown series). The frame implements it;
// a feature sees this interface and its own context, never the frame, so a call through it is no
// use of the frame's code at the link either.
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

namespace structedit {
enum class DerivedStatus : std::uint8_t;
}  // namespace structedit
namespace play {
struct PlayTarget;
}  // namespace play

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

    virtual std::optional<std::size_t> new_roi(int ws, std::optional<std::string> name, std::string_view roi_type) = 0;
    virtual std::optional<std::size_t> add_colored_segmentation(int ws, std::string name,
                                                                std::array<std::uint8_t, 3> colour,
                                                                std::array<std::size_t, 3> dims,
                                                                std::span<const std::uint8_t> labels) = 0;
    virtual void rebind_seg_series(int ws) = 0;
    virtual void refresh_derived(int ws) = 0;
    virtual void update_all_derived(int ws) = 0;
    virtual std::optional<structedit::DerivedStatus> derived_status(int ws, std::size_t roi) = 0;
    virtual void toggle_play(const play::PlayTarget& target, double now) = 0;
    virtual void stop_play() = 0;
    virtual void show_series(int ws, std::size_t series) = 0;
    // The contexts of the features whose file choices answer later (made afresh for the answer).
    virtual editor::EditingOf<false> editing() = 0;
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
