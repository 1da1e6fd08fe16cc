// What the features' contexts share: references that are read-only in a read-only context, and
// the handle through which a context asks the host (`Host`, which the frame implements) for the
// few steps beyond the model.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/host.hpp"
#include "app/viewer/viewer_fwd.hpp"
#include "study/loader.hpp"

namespace qrv::app {

class Shell;

// A reference to T; to const T where `Const`.
template <bool Const, class T>
using RefIf = std::conditional_t<Const, const T&, T&>;

// The handle through which a context asks the host (the viewer's frame) for its steps: a file
// choice, saving the settings, loading and the workspaces' own steps (`Host` lists them), and, by
// `host()`, the contexts of the features whose steps it takes. A context holds this handle, never
// the viewer.
class ViewerCalls {
public:
    explicit ViewerCalls(Host& host) : host_(&host) {}

    void choose(std::string title, pick::Ask ask, pick::Then then) const {
        host_->choose(std::move(title), std::move(ask), std::move(then));
    }
    void choose_on_host(std::string title, pick::Ask ask,
                        std::function<void(Host&, std::vector<std::filesystem::path>)> then) const {
        host_->choose_on_host(std::move(title), std::move(ask), std::move(then));
    }
    void browser_pass() const { host_->browser_pass(); }
    void persist_settings() const { host_->persist_settings(); }
    void start_load(int ws, std::filesystem::path folder) const { host_->start_load(ws, std::move(folder)); }
    void close_workspace(int ws) const { host_->close_workspace(ws); }
    void clear_slot(int ws) const { host_->clear_slot(ws); }
    void start_series_switch(int ws, std::size_t index) const { host_->start_series_switch(ws, index); }
    void on_study_loaded(int ws, loader::LoadedStudy study) const { host_->on_study_loaded(ws, std::move(study)); }
    void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                          std::size_t index) const {
        host_->apply_new_volume(ws, std::move(volume), window, index);
    }
    bool loading() const { return host_->loading_runs(); }
    // A file choice whose answer runs on the context that `make` has the host build afresh when
    // the answer comes (the context it was asked from is gone by then).
    template <class Ctx>
    void choose_for(
        Ctx (Host::*make)(), std::string title, pick::Ask ask,
        std::type_identity_t<std::function<void(const Ctx&, std::vector<std::filesystem::path>)>> then) const {
        choose_on_host(std::move(title), std::move(ask),
                       [make, then = std::move(then)](Host& host, std::vector<std::filesystem::path> paths) {
                           then((host.*make)(), std::move(paths));
                       });
    }
    // The host itself, for a step that runs later on a context the host makes then.
    Host& host() const { return *host_; }
    // Both handles reach the same host.
    bool same_viewer(const ViewerCalls& other) const { return host_ == other.host_; }

private:
    Host* host_;
};

// The handle of a read-only context: it asks the viewer for nothing.
struct NoCalls {};
template <bool Const>
using CallsIf = std::conditional_t<Const, NoCalls, ViewerCalls>;

}  // namespace qrv::app
