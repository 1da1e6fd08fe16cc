// Each workspace's cursor (the point where its three plane views meet) and the linking of the
// workspaces: the cursor, a scrolled slice, and zoom and pan carried to the other open workspaces,
// through the active registration where the source workspace displays one of its series.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>

#include "app/model/model.hpp"
#include "app/model/workspace.hpp"

namespace qrv::app {
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::views {

using geometry::Vec3;

// What moving a cursor touches: the workspaces, and whether they are linked ("Sync the
// workspaces"). Made from the viewer, or from a context's model and switch.
struct Cursors {
    Cursors(Model& model, bool sync_workspaces) : model(model), sync_workspaces(sync_workspaces) {}
    Cursors(ViewerApp& app);

    Model& model;
    bool sync_workspaces;
};

inline constexpr std::size_t kNoView = std::numeric_limits<std::size_t>::max();

// The slice of a view whose normal coordinate is x: round half away from zero, clamped to
// [0, d − 1] (0 for d = 0).
std::size_t slice_of(double x, std::size_t d);

// Stores the clamped voxel position as the workspace's cursor, moves its views except `keep`
// (kNoView: none kept) and, while linked, carries the point to the other open workspaces.
void set_cursor(Cursors c, int ws, std::array<double, 3> ijk, std::size_t keep);

// Puts every view of `ws` (but `view` when `skip` is set) on the slice through the cursor.
void sync_views_to_cursor(Cursors c, int ws, bool skip, std::size_t view);

// While linked, puts view `view` of every other open workspace on the slice through the source's
// cursor with the view's normal component replaced by `slice`.
void carry_slice(Cursors c, int ws, std::size_t view, std::size_t slice);

// While linked, copies the pan (when given) and the zoom (when changed) into view `view` of the
// other open workspaces.
void carry_view(Cursors c, int ws, std::size_t view, bool zoom_changed, std::optional<std::array<float, 2>> pan,
                float zoom);

// Moves the cursor to a patient point, or sets the status line when the point lies more than half
// a voxel outside the displayed volume.
void set_cursor_patient(Cursors c, int ws, const Vec3& point);

}  // namespace qrv::app::views
