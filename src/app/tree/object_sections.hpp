// The per-workspace object sections at the end of a workspace's part of the data tree, in this
// order: planar images (a tick opens the image in a window of its own), spatial registrations
// (matrices, their rigid reading and the actions that install one between two workspaces), treatment
// records (delivered against specified monitor units) and the load's warnings. Each is drawn only
// when its list is not empty; clicks are applied right after the section, removals and renames at
// the end of the frame.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/tree/context.hpp"
#include "rt/extras.hpp"

namespace qrv::app::tree {

// The dose display node (when this is its workspace) and the sections below, for workspace `ws`.
void workspace_object_sections(const TreeCtx& ctx, int ws);

void planar_section(const TreeCtx& ctx, int ws);
void reg_objects_section(const TreeCtx& ctx, int ws);
void records_section(const TreeCtx& ctx, int ws);
void warnings_section(const TreeCtx& ctx, int ws);

// ---- texts ----

// "…" and the UID's last 10 characters (the whole UID when it is not longer).
std::string short_uid(const std::string& uid);
// " (= {letter})" of the first (workspace, frame-of-reference UID) pair whose UID equals `uid`;
// empty when none does.
std::string workspace_tag(const std::vector<std::pair<int, std::string>>& frames, const std::string& uid);
// The lines of one matrix item: "· item {k}: identity ({type})" alone for an identity item;
// otherwise the heading, the three monospace rows and the "maps FoR" line.
std::vector<std::string> matrix_item_lines(const extras::RegMatrixItem& item, std::size_t k,
                                           const std::string& registered_frame,
                                           const std::vector<std::pair<int, std::string>>& frames);
// "  t = (…) mm  r = (…)°{  (inverted)}" of a rigid reading, or the line of a matrix that is not
// a pure rigid transform.
std::string rigid_line(const std::optional<registration::RigidTransform>& rigid, bool inverted);
// The hover text of a grid button whose fixed side is `fixed`, for the grid's own workspace.
std::string grid_button_tip(std::optional<int> grid_ws, int fixed);
// "{label}{  [ion]}{  fx n}{  date}" of a record.
std::string record_summary(const extras::TreatRecord& record);
// The five cells of a record beam: name, MU spec, MU del, Δ%, status.
std::array<std::string, 5> record_cells(const extras::RecordBeam& beam);
// Whether a status cell is drawn in the warning colour.
bool abnormal_status(const std::string& cell);

inline constexpr const char* kAcknowledgeTip =
    "Clear these warnings. They describe a load or a transfer that has already happened, so once they have been "
    "read they have nothing left to say; the next one reports its own.";
inline constexpr const char* kPlanarTip =
    "Show this image in its own window\nright-click: rename or remove\nF2: rename, Delete: remove";
inline constexpr const char* kRegRowTip = "right-click: rename or remove this registration\nF2: rename, Delete: remove";
inline constexpr const char* kRecordRowTip = "right-click: rename or remove this record\nF2: rename, Delete: remove";
inline constexpr const char* kInvertTip = "Invert the matrix before applying (flip the mapping direction)";

}  // namespace qrv::app::tree
