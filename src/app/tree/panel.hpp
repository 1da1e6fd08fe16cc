// The data tree panel's content: one section per open workspace that holds a study, with its
// heading and workspace menu, the progress row of a copy onto the phases of a 4D group, the
// patient and study nodes, the study bodies (modality groups with their series rows, 4D group
// nodes) and the dose display node. Drawing changes no loaded data: rows and menus record pending
// actions that the end of the frame applies; a series click starts its switch after the rows.
#pragma once

#include <functional>
#include <string>

#include "app/tree/rows.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::tree {

// The side panel's scroll area with the sections of the open workspaces that hold a study.
void side_panel(ViewerApp& app);
// One workspace's section.
void study_section(ViewerApp& app, int ws);

// The tree's collapsible node: a toggle arrow, then the wrapping title, which toggles the node on
// a primary click; the body indented below while open. The open state is kept under `key` (a
// position, not the node's identity); `default_open` counts until one is stored.
RowResponse wrapped_node(const std::string& key, bool default_open, const std::string& title,
                         const std::function<void()>& body);

}  // namespace qrv::app::tree
