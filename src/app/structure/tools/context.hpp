// What the structure editor reads and writes of the viewer: the workspaces, the editor's own state,
// the change counter of the model, the status and notice lines, the display window and theme, the
// jobs' tokens and Cancel clicks, the copy-to-phases job and the module switches the editor turns
// on. Built from the viewer in one place (frame/contexts.cpp); the editor's units see nothing else
// of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/job.hpp"
#include "app/structure/apply/actions.hpp"
#include "app/viewer_refs.hpp"
#include "store/settings.hpp"

namespace qrv::workflow::group {
struct PhaseCopy;
}  // namespace qrv::workflow::group

namespace qrv::app::editor {

struct StructTools;

// The "Copy to phases" request and its job.
using PhasesCopyJob = std::optional<std::pair<PhasesCopy, Job<Result<std::vector<workflow::group::PhaseCopy>>>>>;

// The parts of the viewer the editor uses, read-only where `Const`.
template <bool Const>
struct EditingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    // The whole viewer, only to hand on to the calls that take it.
    Ref<ViewerApp> app;
    Shell* shell = nullptr;
    Ref<Slots> slots;
    Ref<OpenFlags> open;
    Ref<StructTools> struct_tools;
    Ref<std::uint64_t> model_revision;
    Ref<std::optional<std::string>> status;
    Ref<std::optional<std::string>> notice;
    const std::pair<float, float>& window;
    const settings::Theme& theme;
    const int& dose_display;
    Ref<StudyRevisions> study_revisions;
    Ref<CancelRequests> job_cancels;
    Ref<PhasesCopyJob> phases_copy;
    Ref<std::array<bool, 8>> module_switches;
    Ref<bool> modules_panel_open;

    int first_volume_slot() const { return app::first_volume_slot(slots, open); }
    bool any_volume() const { return app::any_volume(slots, open); }
    // The viewer's file choice (ViewerApp::choose) and settings save (ViewerApp::persist_settings).
    void choose(std::string title, pick::Ask ask, pick::Then then) const {
        viewer_choose(app, std::move(title), std::move(ask), std::move(then));
    }
    void persist_settings() const { viewer_persist_settings(app); }
};
using Editing = EditingOf<false>;
using EditingView = EditingOf<true>;

Editing editing(ViewerApp& app);
EditingView editing(const ViewerApp& app);

}  // namespace qrv::app::editor
