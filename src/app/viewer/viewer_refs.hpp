// What the features' contexts share: references that are read-only in a read-only context, and
// the handle through which a context asks the viewer itself for the few steps beyond the model,
// made in the one adapter unit that knows the whole viewer (frame/contexts.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_fwd.hpp"

namespace qrv::loader {
struct LoadedStudy;
}  // namespace qrv::loader

namespace qrv::app {

class Shell;
namespace structedit {
enum class DerivedStatus : std::uint8_t;
}  // namespace structedit
namespace play {
struct PlayTarget;
}  // namespace play

// A reference to T; to const T where `Const`.
template <bool Const, class T>
using RefIf = std::conditional_t<Const, const T&, T&>;

// The steps a feature asks of the viewer itself: a file choice, saving the settings, loading, and
// the workspaces' own steps. A context holds this handle, never the viewer: nothing else of the
// viewer is reached through it. Each function is ViewerApp's of the same name.
class ViewerCalls {
public:
    explicit ViewerCalls(ViewerApp& app) : app_(&app) {}

    void choose(std::string title, pick::Ask ask, pick::Then then) const;
    void persist_settings() const;
    void start_load(int ws, std::filesystem::path folder) const;
    void close_workspace(int ws) const;
    void clear_slot(int ws) const;
    void start_series_switch(int ws, std::size_t index) const;
    void on_study_loaded(int ws, loader::LoadedStudy study) const;
    void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                          std::size_t index) const;
    // A load or a series switch runs or waits.
    bool loading() const;

    // The steps of other features a feature takes (each the function of the same name, which
    // takes the viewer): the structure editor's new structure and new segment, its re-binding of
    // segmentation series and its derived structures, and the playback's start and stop and its
    // showing of a series.
    std::optional<std::size_t> new_roi(int ws, std::optional<std::string> name, std::string_view roi_type) const;
    std::optional<std::size_t> add_colored_segmentation(int ws, std::string name, std::array<std::uint8_t, 3> colour,
                                                        std::array<std::size_t, 3> dims,
                                                        std::span<const std::uint8_t> labels) const;
    void rebind_seg_series(int ws) const;
    void refresh_derived(int ws) const;
    void update_all_derived(int ws) const;
    std::optional<structedit::DerivedStatus> derived_status(int ws, std::size_t roi) const;
    void toggle_play(const play::PlayTarget& target, double now) const;
    void stop_play() const;
    void show_series(int ws, std::size_t series) const;
    // Both handles reach the same viewer.
    bool same_viewer(const ViewerCalls& other) const { return app_ == other.app_; }

private:
    ViewerApp* app_;
};

// The handle of a read-only context: it asks the viewer for nothing.
struct NoCalls {};
template <bool Const>
using CallsIf = std::conditional_t<Const, NoCalls, ViewerCalls>;

}  // namespace qrv::app
