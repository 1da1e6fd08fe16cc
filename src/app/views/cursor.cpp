// Cursor placement and linked workspaces.
#include "app/views/cursor.hpp"

#include <algorithm>
#include <cmath>

#include "base/numeric.hpp"

namespace qrv::app::views {

namespace {

// The cursor component of a plane's normal: k axial, i sagittal, j coronal.
int normal_axis(int plane) { return plane == 0 ? 2 : plane == 1 ? 0 : 1; }

bool has_dims(const StudySlot& s) { return s.has_volume(); }

// Limits each component to the voxel centres, 0 to dims − 1: with 512 columns, 600.3 becomes 511.
std::array<double, 3> clamp_to(const volume::Volume& v, std::array<double, 3> p) {
    for (int a = 0; a < 3; ++a) {
        const double hi = static_cast<double>(v.dims[static_cast<std::size_t>(a)]) - 1.0;
        p[static_cast<std::size_t>(a)] = std::min(std::max(p[static_cast<std::size_t>(a)], 0.0), hi);
    }
    return p;
}

Vec3 patient_of(const volume::Volume& v, const std::array<double, 3>& p) {
    return v.origin + v.row_dir * (p[0] * v.spacing.x) + v.col_dir * (p[1] * v.spacing.y) +
           v.normal * (p[2] * v.spacing.z);
}

// Inverts `patient_of` by projecting on the three directions, which holds only while they are unit
// vectors at right angles to each other.
std::array<double, 3> voxel_of(const volume::Volume& v, const Vec3& q) {
    const Vec3 d = q - v.origin;
    return {d.dot(v.row_dir) / v.spacing.x, d.dot(v.col_dir) / v.spacing.y, d.dot(v.normal) / v.spacing.z};
}

// A point of workspace `ws` as the other workspaces see it.
Vec3 carry(const Cursors& ctx, int ws, const Vec3& p) {
    const auto& reg = ctx.model.registration;
    // Without a transform the point passes unchanged, so the workspaces are taken to share one
    // patient space.
    if (!reg || !reg->transform) return p;
    if (reg->fusion_on_slot(ws, Side::Fixed, ctx.model.slots)) return reg->transform->map(p);
    if (reg->fusion_on_slot(ws, Side::Moving, ctx.model.slots)) return reg->transform->unmap(p);
    return p;
}

}  // namespace

std::size_t slice_of(double x, std::size_t d) {
    // Returning early keeps d − 1 from wrapping round to the largest value. Otherwise, with d =
    // 100, x = 99.7 rounds to 100 and is cut to 99.
    if (d == 0) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(base::round_count(x), d - 1));
}

void sync_views_to_cursor(Cursors ctx, int ws, bool skip, std::size_t view) {
    if (ws < 0 || ws >= kWorkspaces) return;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study || !s.study->volume) return;
    const auto& v = *s.study->volume;
    for (std::size_t i = 0; i < 3; ++i) {
        // `kNoView` equals none of the indices 0 to 2, so passing it as the view moves all three.
        if (skip && i == view) continue;
        ViewState& vs = s.views[i];
        const auto axis = static_cast<std::size_t>(normal_axis(vs.plane));
        vs.slice = slice_of(s.cursor[axis], v.dims[axis]);
    }
}

void set_cursor(Cursors ctx, int ws, std::array<double, 3> ijk, std::size_t keep) {
    if (ws < 0 || ws >= kWorkspaces) return;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!has_dims(s)) return;
    const auto& v = *s.study->volume;
    s.cursor = clamp_to(v, ijk);
    sync_views_to_cursor(ctx, ws, true, keep);
    if (!ctx.sync_workspaces) return;
    // The clamped cursor is carried, not the requested point, so linked workspaces follow what the
    // source really shows.
    const Vec3 q = carry(ctx, ws, patient_of(v, s.cursor));
    for (int t : ctx.model.open_slots()) {
        if (t == ws) continue;
        StudySlot& o = ctx.model.slots[static_cast<std::size_t>(t)];
        if (!has_dims(o)) continue;
        // A point outside the other volume lands on its border. The views are synced directly
        // instead of through `set_cursor`, which would carry the point back again.
        o.cursor = clamp_to(*o.study->volume, voxel_of(*o.study->volume, q));
        sync_views_to_cursor(ctx, t, false, 0);
    }
}

void carry_slice(Cursors ctx, int ws, std::size_t view, std::size_t slice) {
    if (!ctx.sync_workspaces || !ctx.model.both_volumes() || view > 2 || ws < 0 || ws >= kWorkspaces) return;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!has_dims(s)) return;
    // Works on a copy: scrolling moves slices in the other workspaces but leaves every stored
    // cursor as it was.
    std::array<double, 3> p = s.cursor;
    p[static_cast<std::size_t>(normal_axis(s.views[view].plane))] = static_cast<double>(slice);
    const Vec3 q = carry(ctx, ws, patient_of(*s.study->volume, p));
    for (int t : ctx.model.open_slots()) {
        if (t == ws) continue;
        StudySlot& o = ctx.model.slots[static_cast<std::size_t>(t)];
        if (!has_dims(o)) continue;
        const auto& ov = *o.study->volume;
        ViewState& vs = o.views[view];
        // The axis comes from the target view's own plane, which may differ from the source's.
        const auto axis = static_cast<std::size_t>(normal_axis(vs.plane));
        vs.slice = slice_of(voxel_of(ov, q)[axis], ov.dims[axis]);
    }
}

void carry_view(Cursors ctx, int ws, std::size_t view, bool zoom_changed, std::optional<std::array<float, 2>> pan,
                float zoom) {
    if (!ctx.sync_workspaces || !ctx.model.both_volumes() || view > 2) return;
    for (int t : ctx.model.open_slots()) {
        if (t == ws) continue;
        ViewState& vs = ctx.model.slots[static_cast<std::size_t>(t)].views[view];
        // Pan and zoom are copied as plain numbers, without the registration or any allowance for
        // different voxel sizes.
        if (pan) vs.pan = *pan;
        if (zoom_changed) vs.zoom = zoom;
    }
}

void set_cursor_patient(Cursors ctx, int ws, const Vec3& point) {
    if (ws < 0 || ws >= kWorkspaces) return;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study || !s.study->volume) return;
    const auto& v = *s.study->volume;
    const auto p = voxel_of(v, point);
    for (std::size_t a = 0; a < 3; ++a) {
        // The negated comparisons also reject NaN. With 100 voxels the accepted range is −0.5 to
        // 99.5, and all axes are checked before anything moves.
        if (!(p[a] >= -0.5) || !(p[a] <= static_cast<double>(v.dims[a]) - 0.5)) {
            ctx.model.status = "That point lies outside the displayed images.";
            return;
        }
    }
    // `set_cursor` clamps again, so an accepted −0.3 is stored as 0.
    set_cursor(ctx, ws, p, kNoView);
}

}  // namespace qrv::app::views
