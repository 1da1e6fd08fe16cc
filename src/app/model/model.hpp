// The viewer's model: the four workspaces with their studies and views, which of them are open and
// active, the folders each was loaded from, the active registration, the revision counters that mark
// what was made from an earlier state, the table of background jobs, the edits recorded during a frame for its end to
// apply, and the messages (failure, notice, hold, refusal). A value the features share through their contexts; it knows
// nothing of windows or the GUI toolkit and is built and tested without them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/model/jobs.hpp"
#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"

namespace qrv::app {

struct Model {
    // ---- the workspaces ----
    Slots slots{};
    OpenFlags open{true, false, false, false};
    int active_slot = 0;
    // The files or folders each workspace was loaded from (what a restored session loads again).
    std::array<std::vector<std::filesystem::path>, kWorkspaces> sources{};
    std::optional<ActiveRegistration> registration;

    // ---- revisions: each counts up, never down ----
    // Rises with every change of structures (edits, loads, closes), never with a phase switch; it
    // enters every 3D structure key.
    std::uint64_t edit_generation = 0;
    std::uint64_t reg_revision = 0;
    std::uint64_t model_revision = 0;
    // Each workspace's study revision, the tokens of the jobs started for a workspace.
    StudyRevisions study_revisions;

    // ---- the background jobs: their slots, stamped with `study_revisions` ----
    JobTable jobs{study_revisions};

    // ---- edits recorded during the frame and applied once at its end ----
    std::optional<TreeAction> tree_action;
    std::optional<SetAction> set_action;
    std::optional<ObjectRemoval> object_removal;
    std::optional<ItemAction> item_action;
    std::optional<FourDAction> fourd_action;

    // ---- what the user is told, each kind in its own message window until its "OK" ----
    // A failure: a run or an operation that went wrong ("Error").
    std::optional<std::string> status;
    // A completion notice ("Done").
    std::optional<std::string> notice;
    // A result kept back, not applied, until the user accepts it ("Held").
    std::optional<std::string> hold;
    // A request not carried out, with what the user can do about it ("Not started").
    std::optional<std::string> refusal;

    // The open workspaces, A first, ascending.
    std::vector<int> open_slots() const;
    // Whether an open workspace shows a volume; whether two of them do.
    bool any_volume() const;
    bool both_volumes() const;
    // The first open workspace that shows a volume; A when none does.
    int first_volume_slot() const;
    // The workspace whose values the one display window speaks in: the active one when it shows a
    // volume, else the first open one that does; -1 when none does.
    int window_slot() const;
    // Whether any workspace, open or not, holds a study.
    bool any_study() const;
    // "empty", or "{patient} · {n} series".
    std::string workspace_summary(int ws) const;
    // Every index 0 to 3 other than the source that is open (A counts as open), then the first of
    // B to D that is not open, when there is one. Without a source no workspace is left out.
    std::vector<int> transfer_targets(std::optional<int> source) const;
};

// The study workspace `ws` holds; nothing for an empty workspace or an index outside 0 to 3.
const loader::LoadedStudy* study_of(const Model& model, int ws);

}  // namespace qrv::app
