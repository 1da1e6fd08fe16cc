// The data tree panel's content: one section per open workspace that holds a study, with its
// heading and workspace menu, the progress row of a copy onto the phases of a 4D group, the
// patient and study nodes, the study bodies (modality groups with their series rows, 4D group
// nodes) and the dose display node. Drawing changes no loaded data: rows and menus record pending
// actions that the end of the frame applies; a series click starts its switch after the rows.
#pragma once

#include <functional>
#include <string>

#include "app/tree/context.hpp"
#include "app/tree/node.hpp"
#include "app/tree/rows.hpp"

namespace qrv::app::tree {

// The side panel's scroll area with the sections of the open workspaces that hold a study.
void side_panel(const TreeCtx& ctx);
// One workspace's section.
void study_section(const TreeCtx& ctx, int ws);

}  // namespace qrv::app::tree
