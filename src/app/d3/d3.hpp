// The viewer's 3D views: opening a workspace's state, keeping its structure meshes current in the
// background (cached by content key, partial re-meshes, every phase of a 4D group in advance),
// the per-frame driver that polls the jobs and draws the floating windows, and the 3D pane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/model/jobs.hpp"
#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"

namespace qrv::app {
struct D3Window;
struct Model;
class Repaint;
}  // namespace qrv::app

namespace qrv::app::d3 {

struct D3Ctx;

// What the surfaces are made from: the workspaces, the active registration and its counter, the
// structure edit generation and the isodose table, as the viewer holds them.
struct SurfaceSources {
    JobTable& jobs;  // where the window's meshing jobs are
    const Slots& slots;
    const std::optional<ActiveRegistration>& registration;
    std::uint64_t reg_revision = 0;
    std::uint64_t edit_generation = 0;
    const std::vector<IsodoseLevel>& isodose_levels;
};

// The workspace's active set and its position, when the workspace holds a study and the index
// is in range.
std::optional<std::pair<const rtstruct::StructureSet*, std::size_t>> active_set(const Slots& slots, std::size_t ws);
// The structure key of the workspace with its active set.
std::uint64_t structure_key_of(const Slots& slots, std::uint64_t edit_generation, std::size_t ws);
// FNV-1a identity of what the workspace shows ("4D", group, phase UIDs; or the series UID).
std::uint64_t d3_scene_id(const Slots& slots, std::size_t ws);
std::array<float, 4> volume_sphere(const Slots& slots, std::size_t ws);
// The other workspace of a 3D view: the registration's other side when the workspace is one of
// its sides; B for A and A for B otherwise; none for C and D outside a registration.
std::optional<std::size_t> other_workspace(const std::optional<ActiveRegistration>& registration, std::size_t ws);

// Creates the workspace's state (or shows it again when its key is unchanged) and starts
// meshing its active set.
void open_d3_window(const D3Ctx& ctx, std::size_t ws);
// Brings the state's structure meshes up to date: cache hit, partial or full re-mesh.
void refresh_d3_meshes(const D3Ctx& ctx, D3Window& w);
// Meshes the sets of every phase of the workspace's 4D group that the cache lacks.
void start_phase_meshes(const D3Ctx& ctx, D3Window& w);
// (phases whose meshes are cached, phases in the group); (0, 0) without a group.
std::pair<std::size_t, std::size_t> phase_meshes_ready(const Model& model, const D3Window& w);
// Polls the phase job, resets the camera on a new scene, refreshes and polls the structure job,
// and refits the camera. A dead job's text goes to the status only when it is empty.
void poll_d3(const D3Ctx& ctx, D3Window& w, Repaint& repaint);
// The steps of the segment surfaces, the registered overlay and the isodose shells, in this
// order (surfaces.cpp). A dead job's text goes to `status` only when that holds no message.
void poll_surfaces(const SurfaceSources& sources, std::optional<std::string>& status, D3Window& w, Repaint& repaint);
// What the viewer's surfaces of this frame are made from.
SurfaceSources surface_sources(const D3Ctx& ctx);

// Moves `edit_generation` on when the model revision moved in a frame without a series switch.
void watch_edits(const D3Ctx& ctx);
// Once per frame (after watch_edits): keeps, polls and draws every state that is open or shown by a 3D pane
// (`row_shows_scene`: whether each workspace's view row holds a 3D pane).
void d3_windows_ui(const D3Ctx& ctx, const std::array<bool, kWorkspaces>& row_shows_scene);
// Where the 3D pane's controls lie: the bar's buttons from the right edge leftwards (maximise,
// fold, then while unfolded reset, hand, zoom out, zoom in and in a 4D group ▶4D and Prepare), the
// two control strips (unfolded, wider than 40 points) and the structure list overlay.
struct PaneLayout {
    std::vector<std::pair<ImVec2, ImVec2>> buttons;
    std::optional<std::pair<ImVec2, ImVec2>> strips;
    std::optional<std::pair<ImVec2, ImVec2>> list;
};
PaneLayout pane_layout(ImVec2 lo, ImVec2 hi, bool unfolded, bool fourd, bool dose, bool show_list);
// The 3D pane of a workspace's view row.
void scene_pane(const D3Ctx& ctx, ImDrawList* dl, int ws, ImVec2 lo, ImVec2 hi);

}  // namespace qrv::app::d3
