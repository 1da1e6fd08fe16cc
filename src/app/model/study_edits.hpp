// The end of the frame's edits that touch only the model: a recorded edit of a workspace's 4D
// groups and the removal of an object from a workspace's study. The viewer applies them through
// these and does the rest (its ticked rows, its planar windows, its dose display) itself.
#pragma once

#include "app/model/actions.hpp"
#include "app/model/model.hpp"

namespace qrv::app {

// What the caller still does after a 4D group edit.
struct FourDApplied {
    // The workspace's ticked series rows went into a group: they are no longer ticked.
    bool drop_picks = false;
};

// Applies the edit to the 4D groups of its workspace's study: nothing for an empty workspace, an
// index out of range or the motion analysis request (which is no edit). A group made by hand, or
// one whose members the user changed, is marked manual; removing a group's last member dissolves
// it, as does dissolving a detected group (a manual one is deleted); detecting again drops the
// dissolved groups and refreshes the rest from the series.
FourDApplied apply_fourd_edit(Model& model, const FourDAction& action);

// What the caller still does after a removal.
struct Removed {
    bool removed = false;       // the index named an object, which is gone
    bool no_dose_left = false;  // the removed dose was the study's last
};

// Removes the dose, plan, planar image, spatial registration or treatment record from the
// workspace's study and counts the model revision up; nothing when the workspace is empty or the
// index is out of range. The workspace's shown dose stays the same one when an earlier one goes,
// and the last when it was shown; its shown plan likewise.
Removed remove_from_study(Model& model, const ObjectRemoval& removal);

}  // namespace qrv::app
