/*
 * Turns pointer input into changes of a structure's contours. The editing tools check the lock and
 * find or create the target, change a working stack of per-slice regions cut along the view's
 * axis, and keep a copy of the old contours before the result is filed into the structure. That
 * stack is a cache tied to the model revision, so code that files contours either restamps or
 * drops it. Brush drags on sagittal and coronal views stamp a raster instead where they can, and
 * file it on release. Interpolation previews and the live wire build on the same stack and stroke.
 */
#include "app/structure/tools/contour_edit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/model/model.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "contours/livewire.hpp"
#include "dicom/dicom_export.hpp"
#include "masks/derived.hpp"

namespace qrv::app::editor {

namespace {

// Counted over all workspaces together: the 33rd push drops the oldest step.
constexpr std::size_t kMaxUndo = 32;

// Throws std::out_of_range for a bad index, so callers must hold a valid workspace;
// `edit_roi_name` tests the range first because it answers nothing instead.
StudySlot& slot_of(const Drawing& d, int ws) { return d.model.slots.at(static_cast<std::size_t>(ws)); }
const StudySlot& slot_of(const DrawingView& d, int ws) { return d.model.slots.at(static_cast<std::size_t>(ws)); }

bool has_volume(const StudySlot& s) { return s.study && s.study->volume; }

// The pointer goes into the study's vector and dangles once a set is added, as `new_roi` may do,
// so fetch it again after such a call. Null without a study or with a selection past the end.
rtstruct::StructureSet* selected_set(const Drawing& d, int ws) {
    StudySlot& s = slot_of(d, ws);
    if (!s.study || s.set >= s.study->structure_sets.size()) return nullptr;
    return &s.study->structure_sets[s.set];
}

// Takes explicit indices instead of the current selection, because a stack or raster may be filed
// after the user has selected something else. Only the ranges are checked, not the structure's
// identity.
rtstruct::Roi* roi_at(const Drawing& d, int ws, std::size_t set, std::size_t roi) {
    StudySlot& s = slot_of(d, ws);
    if (!s.study || set >= s.study->structure_sets.size()) return nullptr;
    auto& rois = s.study->structure_sets[set].rois;
    return roi < rois.size() ? &rois[roi] : nullptr;
}

// Drops the coordinate along `axis`. On a sagittal slice the voxel (5, 7, 9) becomes (7, 9), and
// `lift` with level 5 puts it back. On sagittal and coronal slices the second coordinate is z,
// which `mark_dirty` and the brush raster rely on.
contours::Point project(const std::array<double, 3>& p, unsigned axis) {
    const auto [u, v] = contours::Stack::in_plane(axis);
    return {p[u], p[v]};
}

std::array<double, 3> lift(contours::Point q, unsigned axis, double level) {
    const auto [u, v] = contours::Stack::in_plane(axis);
    std::array<double, 3> out{};
    out[axis] = level;
    out[u] = q.x;
    out[v] = q.y;
    return out;
}

// Voxel size in mm along the two in-plane axes, in the order `project` uses, so that a brush
// radius in mm stays round on voxels that are not square.
std::array<double, 2> plane_scale(const volume::Volume& v, unsigned axis) {
    const auto [u, w] = contours::Stack::in_plane(axis);
    const std::array<double, 3> sp{v.spacing.x, v.spacing.y, v.spacing.z};
    return {sp[u], sp[w]};
}

// The selected structure for an edit: lock refused with the notice, a missing one created when
// `create` (type "ORGAN"). Nothing when the edit cannot go on.
std::optional<std::pair<std::size_t, std::size_t>> edit_target(const Drawing& d, int ws, bool create) {
    if (selected_set_locked(d, ws)) {
        locked_notice(d, ws);
        return std::nullopt;
    }
    StudySlot& s = slot_of(d, ws);
    const rtstruct::StructureSet* set = selected_set(d, ws);
    // `new_roi` sets `s.set` and `s.edit_roi` itself, so the pair returned below is read from the
    // slot afterwards; `set` may point into a vector that has grown and must not be used again.
    if (!set || s.edit_roi >= set->rois.size()) {
        if (!create || !new_roi(d, ws, std::nullopt, "ORGAN")) return std::nullopt;
    }
    return std::pair{s.set, s.edit_roi};
}

// The smallest ring a tool files, in square index units of its slice: a tenth of a voxel's area.
constexpr double kSmallestRing = 0.1;

// Writes a stack into the structure, leaving out every ring (outline, hole or island) below a
// tenth of a voxel's area on its slice: such slivers are left-overs of a geometry operation, never
// something drawn. The islands inside a dropped ring are smaller still and go with it.
void file_stack(contours::Stack& stack, rtstruct::Roi& roi, const volume::Grid& grid) {
    // The negated comparison also drops a ring whose area is NaN. The absolute value is taken
    // because the sign only tells the winding: a 0.3 by 0.3 ring (0.09) goes and a 0.4 by 0.3 ring
    // (0.12) stays.
    for (auto& s : stack.slices)
        std::erase_if(s.region.rings,
                      [](const contours::Poly& r) { return !(std::fabs(r.signed_area()) >= kSmallestRing); });
    stack.prune();
    stack.apply_to_roi(roi, grid);
}

// The ring a closed live-wire path files: the outline it encloses without the stretches walked
// twice, simplified; a path that still crosses itself keeps only its largest loop.
contours::Poly live_wire_ring(const contours::Poly& path) {
    contours::Poly ring{livewire::closed_outline(path.points)};
    ring = ring.simplify(0.1);
    // A result under 3 points is handed back as it is, and `commit_draw` then reports that nothing
    // was filed.
    if (ring.size() < 3 || !ring.self_intersects()) return ring;
    // The region sorts out the crossings. What `keep_largest` leaves may still carry holes, so the
    // ring with the greatest absolute area is taken as its outline.
    contours::Region own;
    if (!own.add_ring(ring)) return ring;
    own.keep_largest();
    const auto outer = std::max_element(own.rings.begin(), own.rings.end(), [](const auto& x, const auto& y) {
        return std::fabs(x.signed_area()) < std::fabs(y.signed_area());
    });
    return outer == own.rings.end() ? contours::Poly{} : *outer;
}

// Widens the changed axial levels by the second ring coordinate of rings on a sagittal or coronal
// stack (and by `margin` levels).
void mark_dirty(StructTools& t, unsigned axis, std::span<const contours::Poly> rings, double margin) {
    // Only sagittal and coronal stacks need the range: an axial stack is filed whole by
    // `flush_edit`.
    if (axis == 2) return;
    for (const auto& ring : rings)
        for (const auto& p : ring.points) {
            // One more level on each side covers the cut at the ring's edge. A point at y = 10.4
            // without margin gives floor(10.4) - 1 = 9 and ceil(10.4) + 1 = 12.
            const auto lo = static_cast<std::int64_t>(std::floor(p.y - margin)) - 1;
            const auto hi = static_cast<std::int64_t>(std::ceil(p.y + margin)) + 1;
            t.dirty_z = t.dirty_z ? std::pair{std::min(t.dirty_z->first, lo), std::max(t.dirty_z->second, hi)}
                                  : std::pair{lo, hi};
        }
}

// Writes a sagittal or coronal stack back by cutting only the axial levels in `range` again; the
// structure's other axial contours stay as they are. False, with nothing written, when the
// structure is not held on axial slices.
bool write_levels(const contours::Stack& stack, rtstruct::Roi& roi, const volume::Grid& grid,
                  std::pair<std::int64_t, std::int64_t> range) {
    const std::size_t nz = grid.dims[2];
    if (nz == 0 || roi.contours.empty()) return false;
    contours::Stack axial = contours::Stack::from_roi(roi, grid);
    if (axial.axis != 2) return false;
    // The range may reach past the volume at both ends, as `mark_dirty` does not clamp it; with 40
    // levels, -2..3 becomes 0..3.
    const auto z0 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(range.first, 0, std::int64_t(nz) - 1));
    const auto z1 = static_cast<std::uint64_t>(std::clamp<std::int64_t>(range.second, 0, std::int64_t(nz) - 1));
    if (z1 < z0) return false;
    contours::Stack slab = stack;
    slab.off_grid.clear();
    // Only the slab is rasterised: its z is shifted so that level z0 lands on plane 0, and z0 is
    // added back to the cut levels below. A range of 10..14 takes 5 planes, and cut level 2 is
    // axial level 12.
    slab.translate({0.0, -static_cast<double>(z0)});
    const std::array<std::size_t, 3> dims{grid.dims[0], grid.dims[1], static_cast<std::size_t>(z1 - z0 + 1)};
    contours::Stack cut = contours::Stack::from_mask(slab.rasterize(dims), dims, 2);
    // The old slices of the range go first, so a level whose cut is empty ends without contours;
    // this is how a level is erased completely. The sort restores ascending order after the
    // append.
    std::erase_if(axial.slices, [&](const contours::SlicePolys& s) { return s.level >= z0 && s.level <= z1; });
    for (auto& s : cut.slices) axial.slices.push_back(contours::SlicePolys{std::move(s.region), s.level + z0});
    std::sort(axial.slices.begin(), axial.slices.end(),
              [](const contours::SlicePolys& a, const contours::SlicePolys& b) { return a.level < b.level; });
    file_stack(axial, roi, grid);
    return true;
}

// A refused operation does not stop the edit: the error goes to the status line and the caller
// goes on with the region as the call left it.
void add_or_cut(const Drawing& d, contours::Region& region, const contours::Poly& ring, bool cut) {
    const Status r = cut ? region.subtract_ring(ring) : region.add_ring(ring);
    if (!r) d.model.status = fmt::format("{:#}", r.error());
}

// Callers raise it only when the structure already has a ring, as an empty one loses nothing by
// the re-cut.
void recut_notice(const Drawing& d, const std::string& name, unsigned from, unsigned to) {
    d.model.notice = fmt::format(
        "'{}' was drawn on {} slices. Editing it here re-cuts the geometry {}, which is what a planning system does "
        "when you change drawing plane - the shape is preserved to the lattice, its exact vertices are not.",
        name, axis_name(from), axis_name(to));
}

// Why a brush drag left the structure as it was.
std::string unchanged_brush(std::uint8_t cut, std::uint8_t edge) {
    // Indexed by `brush_edge`; the order must match the cases in `smart_stamp`, where 1 is bone
    // and 4 is dark.
    static constexpr std::array<const char*, 5> kEdges{"any", "bone", "air", "bright", "dark"};
    switch (static_cast<BrushCut>(cut)) {
        case kAutoCuts: return "Auto starts outside the structure: it cuts; choose Extend to add";
        case kAskedCut: return "Nothing cut: the brush met no contour of the structure";
        case kBrushAdds: break;
    }
    if (edge != 0 && edge < kEdges.size())
        return fmt::format("Nothing added: no voxel under the brush is in the {} band; raise reach or choose any",
                           kEdges[edge]);
    return "Nothing added: the brush stayed inside the structure";
}

// ---- the brush raster of a sagittal or coronal drag ----

// The bounding box of the rings, in plane coordinates.
std::optional<std::array<double, 4>> rings_box(std::span<const contours::Poly> rings) {
    // The box starts inside out, so rings without points leave lo above hi and the test below
    // answers nothing.
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (const auto& r : rings)
        for (const auto& p : r.points) {
            lo_x = std::min(lo_x, p.x);
            lo_y = std::min(lo_y, p.y);
            hi_x = std::max(hi_x, p.x);
            hi_y = std::max(hi_y, p.y);
        }
    if (!(lo_x <= hi_x) || !(lo_y <= hi_y)) return std::nullopt;
    return std::array<double, 4>{lo_x, lo_y, hi_x, hi_y};
}

// Starts the raster of view slice `level` on `axis` (0 or 1) from the structure's axial contours;
// false when the structure is not held on axial slices.
bool raster_start(const Drawing& d, int ws, std::size_t set, std::size_t roi, unsigned axis, std::size_t level) {
    StudySlot& s = slot_of(d, ws);
    const rtstruct::Roi* r = roi_at(d, ws, set, roi);
    if (!has_volume(s) || !r || axis > 1) return false;
    const volume::Grid grid = s.study->volume->grid();
    if (level >= grid.dims[axis]) return false;
    const contours::Stack axial = contours::Stack::from_roi(*r, grid);
    // On false the brush draws on a working stack instead, so a structure held on another axis or
    // with off-grid contours can still be edited.
    if (axial.axis != 2 || !axial.off_grid.empty()) return false;
    const bool drawn = std::any_of(axial.slices.begin(), axial.slices.end(),
                                   [](const contours::SlicePolys& p) { return has_ring(p.region); });
    if (drawn) recut_notice(d, r->name, 2, axis);
    // A raster row is an axial level, and a column runs along y (sagittal) or x (coronal). For a
    // 512 x 400 x 90 volume a sagittal raster is 400 wide and 90 high.
    BrushRaster b{ws, set, roi, axis, level, grid.dims[axis == 0 ? 1 : 0], grid.dims[2], {}, std::nullopt};
    b.mask.assign(b.w * b.h, 0);
    // One line of each axial slice: the column x = level (sagittal) or the row y = level (coronal).
    const double at = static_cast<double>(level) - 0.5;
    for (const auto& sl : axial.slices) {
        if (sl.level >= b.h) continue;
        const std::span<std::uint8_t> line(b.mask.data() + sl.level * b.w, b.w);
        // `at` starts the one-cell strip half a cell before the slice, so that the cell centres
        // lie exactly on `level`: for level 40 the strip begins at 39.5.
        if (axis == 0) {
            contours::fill_region(sl.region.rings, 1, b.w, line, at, -0.5, 1.0);
        } else {
            contours::fill_region(sl.region.rings, b.w, 1, line, -0.5, at, 1.0);
        }
    }
    d.tools.brush_raster = std::move(b);
    return true;
}

// Sets (or clears) the raster cells whose centres lie inside the rings; true when a cell changed.
bool raster_stamp(BrushRaster& b, std::span<const contours::Poly> rings, bool erase) {
    const auto box = rings_box(rings);
    if (!box || b.w == 0 || b.h == 0) return false;
    const double wmax = static_cast<double>(b.w - 1), hmax = static_cast<double>(b.h - 1);
    // A stamp wholly outside must be refused before the clamping, which would otherwise pull its
    // box onto the nearest border cells.
    if ((*box)[2] < 0.0 || (*box)[3] < 0.0 || (*box)[0] > wmax || (*box)[1] > hmax) return false;
    // Filling only the stamp's box ties the cost of a step to the brush and not to the slice. A
    // box of 10.2..14.7 gives columns 10 to 15, and the origin 9.5 puts the cell centres on whole
    // indices.
    const auto x0 = static_cast<std::size_t>(std::clamp(std::floor((*box)[0]), 0.0, wmax));
    const auto y0 = static_cast<std::size_t>(std::clamp(std::floor((*box)[1]), 0.0, hmax));
    const auto x1 = static_cast<std::size_t>(std::clamp(std::ceil((*box)[2]), 0.0, wmax));
    const auto y1 = static_cast<std::size_t>(std::clamp(std::ceil((*box)[3]), 0.0, hmax));
    const std::size_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    std::vector<std::uint8_t> local(bw * bh, 0);
    contours::fill_region(rings, bw, bh, local, static_cast<double>(x0) - 0.5, static_cast<double>(y0) - 0.5, 1.0);
    const std::uint8_t value = erase ? 0 : 1;
    bool changed = false;
    for (std::size_t y = 0; y < bh; ++y)
        for (std::size_t x = 0; x < bw; ++x) {
            std::uint8_t& cell = b.mask[(y0 + y) * b.w + x0 + x];
            // A cell that already has the value is no change, so painting inside the structure
            // leaves `changed` false and the release can say that nothing was added.
            if (!local[y * bw + x] || cell == value) continue;
            cell = value;
            changed = true;
        }
    // The rows grow by the stamp's whole box, even where no cell changed; `raster_write` replaces
    // exactly these levels.
    b.rows = b.rows ? std::pair{std::min(b.rows->first, y0), std::max(b.rows->second, y1)} : std::pair{y0, y1};
    return changed;
}

// Writes the raster into the structure: the axial levels it touched are filled from their
// contours, the raster's line replaces the view slice's line, and they are traced again inside the
// box of what they hold. One revision; the edit stack is dropped (it no longer matches).
void raster_write(const Drawing& d) {
    // Taken out of the state before any return below, so a raster that cannot be filed is dropped
    // and not tried again.
    auto taken = std::exchange(d.tools.brush_raster, std::nullopt);
    if (!taken || !taken->rows) return;
    const BrushRaster& b = *taken;
    StudySlot& s = slot_of(d, b.ws);
    rtstruct::Roi* r = roi_at(d, b.ws, b.set, b.roi);
    if (!has_volume(s) || !r) return;
    const volume::Grid grid = s.study->volume->grid();
    // The mask only fits the grid it was made on; with other dimensions the indexing below would
    // read the wrong cells.
    if (grid.dims[b.axis] <= b.level || grid.dims[b.axis == 0 ? 1 : 0] != b.w || grid.dims[2] != b.h) return;
    contours::Stack axial = contours::Stack::from_roi(*r, grid);
    if (axial.axis != 2) return;
    const std::size_t z0 = b.rows->first, z1 = b.rows->second;
    // The window: what the touched levels hold, the raster's cells on those rows and the line.
    std::vector<contours::Poly> held;
    for (const auto& sl : axial.slices)
        if (sl.level >= z0 && sl.level <= z1) held.insert(held.end(), sl.region.rings.begin(), sl.region.rings.end());
    double lo_u = static_cast<double>(b.w), hi_u = -1.0;
    for (std::size_t z = z0; z <= z1; ++z)
        for (std::size_t u = 0; u < b.w; ++u)
            if (b.mask[z * b.w + u]) {
                lo_u = std::min(lo_u, static_cast<double>(u));
                hi_u = std::max(hi_u, static_cast<double>(u));
            }
    const double line = static_cast<double>(b.level);
    // The box starts as the view line itself, so `b.level - x0` and `b.level - y0` cannot
    // underflow in the copy below.
    std::array<double, 4> box{line, line, line, line};  // x lo, y lo, x hi, y hi
    if (const auto hb = rings_box(held))
        box = {std::min(box[0], (*hb)[0]), std::min(box[1], (*hb)[1]), std::max(box[2], (*hb)[2]),
               std::max(box[3], (*hb)[3])};
    // Only the side of the box along the raster's columns is widened. With no cell set `hi_u`
    // stays -1 and the box is left alone.
    if (hi_u >= lo_u) {
        const std::size_t across = b.axis == 0 ? 1 : 0;  // the grid axis the raster's columns run along
        box[across] = std::min(box[across], lo_u);
        box[across + 2] = std::max(box[across + 2], hi_u);
    }
    const auto cell = [](double v, std::size_t n, double pad) {
        return static_cast<std::size_t>(std::clamp(std::floor(v + pad), 0.0, static_cast<double>(n - 1)));
    };
    // One spare cell is kept on each side where the grid allows: 12.3..20.2 becomes 11..22.
    const std::size_t x0 = cell(box[0], grid.dims[0], -1.0), y0 = cell(box[1], grid.dims[1], -1.0);
    const std::size_t x1 = cell(std::ceil(box[2]), grid.dims[0], 1.0), y1 = cell(std::ceil(box[3]), grid.dims[1], 1.0);
    const std::size_t cw = x1 - x0 + 1, ch = y1 - y0 + 1, cz = z1 - z0 + 1;
    std::vector<std::uint8_t> crop(cw * ch * cz, 0);
    for (const auto& sl : axial.slices) {
        if (sl.level < z0 || sl.level > z1) continue;
        const std::span<std::uint8_t> plane(crop.data() + (sl.level - z0) * cw * ch, cw * ch);
        contours::fill_region(sl.region.rings, cw, ch, plane, static_cast<double>(x0) - 0.5,
                              static_cast<double>(y0) - 0.5, 1.0);
    }
    for (std::size_t z = z0; z <= z1; ++z) {
        std::uint8_t* plane = crop.data() + (z - z0) * cw * ch;
        const std::uint8_t* row = b.mask.data() + z * b.w;
        // Zeros are copied as well as ones, which is how an erased cell clears the structure on
        // this line; the neighbouring lines keep what the contours filled.
        if (b.axis == 0) {
            for (std::size_t y = y0; y <= y1; ++y) plane[(y - y0) * cw + (b.level - x0)] = row[y];
        } else {
            for (std::size_t x = x0; x <= x1; ++x) plane[(b.level - y0) * cw + (x - x0)] = row[x];
        }
    }
    contours::Stack cut = contours::Stack::from_mask(crop, {cw, ch, cz}, 2);
    // Back from crop to grid indices: x0 and y0 within the plane here, z0 on the level below.
    cut.translate({static_cast<double>(x0), static_cast<double>(y0)});
    std::erase_if(axial.slices, [&](const contours::SlicePolys& sl) { return sl.level >= z0 && sl.level <= z1; });
    for (auto& sl : cut.slices) axial.slices.push_back(contours::SlicePolys{std::move(sl.region), sl.level + z0});
    std::sort(axial.slices.begin(), axial.slices.end(),
              [](const contours::SlicePolys& a, const contours::SlicePolys& c) { return a.level < c.level; });
    file_stack(axial, *r, grid);
    // The cached stack was cut before this write, and filing it later would undo the drag.
    d.tools.edit_stack.reset();
    ++d.model.model_revision;
    mark_overridden(d, b.ws, b.set, b.roi);
}

}  // namespace

// A ring under 3 points encloses nothing, so a slice holding only such rings counts as undrawn.
bool has_ring(const contours::Region& r) {
    return std::any_of(r.rings.begin(), r.rings.end(), [](const contours::Poly& p) { return p.size() >= 3; });
}

// The pointer goes into the stack and lasts only until its slices change. Null means no slice at
// that level, which is not the same as a slice with an empty region.
const contours::Region* region_at(const contours::Stack& st, std::uint64_t level) {
    for (const auto& s : st.slices)
        if (s.level == level) return &s.region;
    return nullptr;
}

// Planes are numbered 0 axial, 1 sagittal, 2 coronal, while an axis is the volume direction (x, y,
// z) the slices are stacked along. `plane_of_axis` is the inverse on 0..2.
unsigned axis_of_plane(int plane) { return plane == 1 ? 0u : plane == 2 ? 1u : 2u; }
int plane_of_axis(unsigned axis) { return axis == 0 ? 1 : axis == 1 ? 2 : 0; }
const char* axis_name(unsigned axis) { return axis == 0 ? "sagittal" : axis == 1 ? "coronal" : "axial"; }

// No study or no selected set counts as unlocked, because `new_roi` may then create a set; callers
// test for the volume themselves.
bool selected_set_locked(const DrawingView& d, int ws) {
    const StudySlot& s = slot_of(d, ws);
    return s.study && s.set < s.study->structure_sets.size() && s.study->structure_sets[s.set].approved;
}

void locked_notice(const Drawing& d, int ws) {
    const rtstruct::StructureSet* set = selected_set(d, ws);
    d.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.",
                                 set ? set->label : std::string());
}

// Appends a structure to the selected set, or starts a new set when none is selected, and selects
// it. Tools reach it through `edit_target`, so the first stroke on a bare image volume creates its
// own structure.
std::optional<std::size_t> new_roi(const Drawing& d, int ws, std::optional<std::string> name,
                                   std::string_view roi_type) {
    StudySlot& s = slot_of(d, ws);
    if (!has_volume(s)) return std::nullopt;
    if (selected_set_locked(d, ws)) {
        locked_notice(d, ws);
        return std::nullopt;
    }
    StructTools& t = d.tools;
    // Counts named structures too and is shared by the workspaces. It gives the default name and
    // the colour: serial 1 takes the first palette entry, and after the last one the palette
    // starts over.
    ++t.roi_serial;
    rtstruct::Roi roi;
    roi.name = name ? std::move(*name) : fmt::format("ROI {}", t.roi_serial);
    roi.color = kPalette[(t.roi_serial - 1) % kPalette.size()];
    roi.interpreted_type = std::string(roi_type);
    loader::LoadedStudy& st = *s.study;
    std::size_t index = 0;
    if (s.set < st.structure_sets.size()) {
        auto& set = st.structure_sets[s.set];
        // One above the highest number in use, not the count: 1, 2 and 7 give 8. Undo finds its
        // structure by this number, so it must stay unique within the set.
        std::int32_t top = 0;
        for (const auto& r : set.rois) top = std::max(top, r.number);
        roi.number = top + 1;
        set.rois.push_back(std::move(roi));
        index = set.rois.size() - 1;
        if (s.roi_visible.size() < set.rois.size()) s.roi_visible.resize(set.rois.size(), true);
    } else {
        roi.number = 1;
        rtstruct::StructureSet set;
        set.label = "Contours";
        set.frame_of_reference_uid = st.volume->frame_of_reference_uid;
        // Fresh identity UIDs: two sets made in one millisecond never share one.
        set.sop_instance_uid = dicom_export::new_uid();
        set.series_instance_uid = dicom_export::new_uid();
        if (st.active_series < st.series.size()) {
            set.study_instance_uid = st.series[st.active_series].study_instance_uid;
            set.referenced_series_uid = st.series[st.active_series].series_instance_uid;
        }
        set.file_name = "drawn-contours";
        set.rois.push_back(std::move(roi));
        st.structure_sets.push_back(std::move(set));
        s.set = st.structure_sets.size() - 1;
        s.roi_visible.assign(1, true);
    }
    s.edit_roi = index;
    s.show_structures = true;
    ++d.model.model_revision;
    t.edit_stack.reset();
    return index;
}

std::optional<std::pair<std::string, Rgb>> edit_roi_name(const DrawingView& d, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return std::nullopt;
    const StudySlot& s = slot_of(d, ws);
    if (!s.study || s.set >= s.study->structure_sets.size()) return std::nullopt;
    const auto& rois = s.study->structure_sets[s.set].rois;
    if (s.edit_roi >= rois.size()) return std::nullopt;
    return std::pair{rois[s.edit_roi].name, rois[s.edit_roi].color};
}

// Ensures that `edit_stack` holds this structure cut along `axis`, and must succeed before a tool
// uses the stack. A hit needs the same workspace, set, structure, axis and revision, so a change
// made elsewhere forces a fresh read of the contours. On a miss the old stack is replaced together
// with its unwritten changes; file those with `flush_edit` beforehand.
bool working_stack(const Drawing& d, int ws, std::size_t set, std::size_t roi, unsigned axis) {
    auto& es = d.tools.edit_stack;
    if (es && es->ws == ws && es->set == set && es->roi == roi && es->stack.axis == axis &&
        es->version == d.model.model_revision)
        return true;
    StudySlot& s = slot_of(d, ws);
    const rtstruct::Roi* r = roi_at(d, ws, set, roi);
    if (!has_volume(s) || !r) return false;
    const volume::Grid grid = s.study->volume->grid();
    contours::Stack stack = contours::Stack::from_roi(*r, grid);
    // The re-cut touches only the working copy; the structure's own contours stay as they are
    // until something is filed.
    if (stack.axis != axis) {
        const bool drawn = std::any_of(stack.slices.begin(), stack.slices.end(),
                                       [](const contours::SlicePolys& p) { return has_ring(p.region); });
        if (drawn) recut_notice(d, r->name, stack.axis, axis);
        stack = stack.to_axis(grid.dims, axis);
    }
    es = EditStack{std::move(stack), ws, set, roi, d.model.model_revision};
    d.tools.dirty_z.reset();  // a fresh stack holds no unwritten change
    return true;
}

// Marks a derived structure as edited by hand, in the recipe kept in its description; other
// structures are left alone. It raises the revision when it marks, so a caller that stamps a
// version must read the revision after this call, as `flush_edit` does.
void mark_overridden(const Drawing& d, int ws, std::size_t set, std::size_t roi) {
    rtstruct::Roi* r = roi_at(d, ws, set, roi);
    if (!r) return;
    auto recipe = derived::Derived::decode(r->description);
    if (!recipe || recipe->overridden) return;
    recipe->overridden = true;
    r->description = recipe->encode();
    ++d.model.model_revision;
}

// Files pending edits: first the raster, which drops the cached stack when it writes, then the
// stack if one is left. The stack is moved out and put back only at the end with the new revision,
// so the next brush step finds it current and need not read the contours again.
void flush_edit(const Drawing& d) {
    if (d.tools.brush_raster) raster_write(d);
    auto& slot = d.tools.edit_stack;
    if (!slot) return;
    EditStack es = std::move(*slot);
    slot.reset();
    StudySlot& s = slot_of(d, es.ws);
    if (!has_volume(s)) return;
    const auto dirty = std::exchange(d.tools.dirty_z, std::nullopt);
    if (rtstruct::Roi* r = roi_at(d, es.ws, es.set, es.roi)) {
        const volume::Grid grid = s.study->volume->grid();
        // A sagittal or coronal stack re-cuts only the dirty levels, so the other axial contours
        // are not traced again. An axial stack is filed whole, as is one without a dirty range or
        // of a structure not held on axial slices.
        if (es.stack.axis == 2 || !dirty || !write_levels(es.stack, *r, grid, *dirty)) file_stack(es.stack, *r, grid);
    }
    ++d.model.model_revision;
    mark_overridden(d, es.ws, es.set, es.roi);
    es.version = d.model.model_revision;
    slot = std::move(es);
}

// Must run before the new contours are filed: it copies the structure as it stands, not the
// working stack. The set's UID and the structure's number are stored beside the indices, so that
// undo still finds it after others were removed.
void push_roi_undo(const Drawing& d, int ws, std::size_t set, std::size_t roi) {
    StudySlot& s = slot_of(d, ws);
    const rtstruct::Roi* r = roi_at(d, ws, set, roi);
    if (!has_volume(s) || !r) return;
    d.tools.roi_undo.push_back(
        RoiSnapshot{ws, set, roi, *r, s.study->structure_sets[set].sop_instance_uid, r->number, ++d.tools.undo_serial});
    if (d.tools.roi_undo.size() > kMaxUndo) d.tools.roi_undo.erase(d.tools.roi_undo.begin());
}

// Takes back the newest step of this workspace and leaves the steps of the others in the list:
// with steps of workspaces 0, 1, 0, 1 an undo in 0 takes the third entry.
void undo_roi_edit(const Drawing& d, int ws) {
    auto& list = d.tools.roi_undo;
    const auto it = std::find_if(list.rbegin(), list.rend(), [ws](const RoiSnapshot& r) { return r.ws == ws; });
    if (it == list.rend()) return;
    StudySlot& s = slot_of(d, ws);
    // The structure the snapshot was taken of, wherever removals have moved it since.
    rtstruct::StructureSet* set = nullptr;
    rtstruct::Roi* roi = nullptr;
    if (s.study && s.study->volume) {
        for (auto& candidate : s.study->structure_sets) {
            if (candidate.sop_instance_uid != it->set_uid) continue;
            set = &candidate;
            for (auto& r : candidate.rois)
                if (r.number == it->roi_number) roi = &r;
            break;
        }
    }
    // The step stays in the list while the set is locked, so it can still be undone after
    // unlocking.
    if (set && roi && set->approved) {
        d.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set->label);
        return;
    }
    RoiSnapshot snap = std::move(*it);
    // `it` is a reverse iterator; the base of its successor points at the same element, as `erase`
    // needs.
    list.erase(std::next(it).base());
    // Only the contours go back; name, colour and the overridden mark stay as they are now. When
    // the structure is gone the step is just used up.
    if (roi && snap.before) roi->contours = std::move(snap.before->contours);
    d.tools.edit_stack.reset();
    d.tools.brush_raster.reset();
    ++d.model.model_revision;
}

// Appends a pointer position to the stroke. A change of workspace, slice or view starts a new
// stroke, so one outline never spans two planes.
void draw_point(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    const StrokeKey key{ws, level, static_cast<std::uint8_t>(plane)};
    auto& pts = d.tools.draw_stroke;
    auto& k = d.tools.stroke;
    if (!pts || !k || *k != key) {
        pts = std::vector<std::array<double, 3>>{p};
        k = key;
        d.tools.tool_note.reset();
        return;
    }
    if (!pts->empty()) {
        const unsigned axis = axis_of_plane(plane);
        const auto a = project(pts->back(), axis);
        const auto b = project(p, axis);
        // Steps under 0.001 voxel in the plane (1e-6 squared) are dropped, so a pointer held still
        // adds no repeated points.
        if ((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) < 1e-6) return;
    }
    pts->push_back(p);
}

// Runs a closed centripetal Catmull-Rom curve through the points, with 12 points per segment: 4
// clicks give 48. Fewer than 3 points come back unchanged.
std::vector<contours::Point> spline_ring(std::span<const contours::Point> p) {
    const std::size_t n = p.size();
    if (n < 3) return {p.begin(), p.end()};
    std::vector<contours::Point> out;
    out.reserve(12 * n);
    auto dist = [](contours::Point a, contours::Point b) { return std::hypot(b.x - a.x, b.y - a.y); };
    auto mix = [](contours::Point a, double wa, contours::Point b, double wb, double d) {
        return contours::Point{(wa * a.x + wb * b.x) / d, (wa * a.y + wb * b.y) / d};
    };
    for (std::size_t i = 0; i < n; ++i) {
        // The indices wrap, so the last point joins the first without a seam; with 3 points p3 is
        // p0 again.
        const contours::Point p0 = p[(i + n - 1) % n], p1 = p[i], p2 = p[(i + 1) % n], p3 = p[(i + 2) % n];
        // Knots advance by the square root of each chord, and the floor of 1e-6 keeps coincident
        // points from causing a division by zero. Chords of length 4 give the knots 0, 2, 4 and 6.
        const double t1 = std::max(std::sqrt(dist(p0, p1)), 1e-6);
        const double t2 = t1 + std::max(std::sqrt(dist(p1, p2)), 1e-6);
        const double t3 = t2 + std::max(std::sqrt(dist(p2, p3)), 1e-6);
        for (int k = 0; k < 12; ++k) {
            if (k == 0) {
                out.push_back(p1);
                continue;
            }
            // Halfway up the right side of the square (0,0), (4,0), (4,4), (0,4), t is 3: a1 =
            // (6,0), a2 = (4,2), a3 = (6,4), then b1 = (4.5,1.5) and b2 = (4.5,2.5). The curve
            // passes (4.5,2), half a voxel outside the straight side.
            const double t = t1 + (k / 12.0) * (t2 - t1);
            const auto a1 = mix(p0, t1 - t, p1, t, t1);
            const auto a2 = mix(p1, t2 - t, p2, t - t1, t2 - t1);
            const auto a3 = mix(p2, t3 - t, p3, t - t2, t3 - t2);
            const auto b1 = mix(a1, t2 - t, a2, t, t2);
            const auto b2 = mix(a2, t3 - t, a3, t - t1, t3 - t1);
            out.push_back(mix(b1, t2 - t, b2, t - t1, t2 - t1));
        }
    }
    return out;
}

// The spline is computed here by the same function as at the commit, so the curve shown is the
// curve filed. Other tools show their raw points, before any thinning.
std::vector<std::array<double, 3>> draw_preview(const DrawingView& d) {
    const auto& k = d.tools.stroke;
    if (!d.tools.draw_stroke || !k) return {};
    const auto& pts = *d.tools.draw_stroke;
    if (d.tools.seg_tool != kSpline || pts.size() < 3) return pts;
    const unsigned axis = axis_of_plane(k->plane);
    std::vector<contours::Point> flat;
    flat.reserve(pts.size());
    for (const auto& p : pts) flat.push_back(project(p, axis));
    std::vector<std::array<double, 3>> out;
    for (const auto& q : spline_ring(flat)) out.push_back(lift(q, axis, static_cast<double>(k->level)));
    return out;
}

// Closes the stroke into a ring and files it as one undo step. The stroke and its key are taken
// out first, so an attempt that ends early leaves nothing behind for the next one.
void commit_draw(const Drawing& d) {
    StructTools& t = d.tools;
    // The wire's costs stay for further outlines on the slice; only the start of the path is
    // forgotten.
    if (t.wire) {
        t.wire->anchor.reset();
        t.wire->tree.reset();
    }
    auto pts = std::move(d.tools.draw_stroke);
    d.tools.draw_stroke.reset();
    const auto key = t.stroke;
    t.stroke.reset();
    if (!pts || !key) return;
    const auto too_few = [&t] {
        t.tool_note = ToolNote{t.seg_tool, t.draw_mode, "Nothing filed: a contour needs at least 3 points"};
    };
    if (pts->size() < 3) {
        if (!pts->empty()) too_few();
        return;
    }
    const unsigned axis = axis_of_plane(key->plane);
    contours::Poly ring;
    for (const auto& p : *pts) ring.points.push_back(project(p, axis));
    // Freehand points are thinned and live-wire paths are cleaned of doubled stretches. Both can
    // leave fewer than 3 points, hence the second count below.
    if (d.tools.seg_tool == kSpline) {
        ring.points = spline_ring(ring.points);
    } else if (d.tools.seg_tool == kFree) {
        ring = ring.simplify(0.08);
    } else if (d.tools.seg_tool == kLiveWire) {
        ring = live_wire_ring(ring);
    }
    if (ring.size() < 3) {
        too_few();
        return;
    }
    const int ws = key->ws;
    // The target is sought only once the ring is known to be usable, so a failed stroke does not
    // create an empty structure.
    const auto target = edit_target(d, ws, true);
    if (!target) return;
    const auto [set, roi] = *target;
    if (!working_stack(d, ws, set, roi, axis)) return;
    // After `working_stack`, so that a failure there leaves no idle undo step, and before the
    // flush below changes the contours.
    push_roi_undo(d, ws, set, roi);
    contours::Region& region = t.edit_stack->stack.region_mut(key->level);
    // Mode 2 cuts. Mode 0 cuts when the outline touches the region but begins outside it, so a
    // stroke begun inside, or one apart from the region, is added.
    const bool cut =
        t.draw_mode == 2 || (t.draw_mode == 0 && region.touches(ring.points) && !region.contains(ring.points.front()));
    add_or_cut(d, region, ring, cut);
    t.edit_stack->stack.prune();
    mark_dirty(t, axis, std::span(&ring, 1), 0.0);
    flush_edit(d);
}

// Labels the pieces of the mask and clears all but one: the piece under `at`, or the largest when
// `at` is missing, out of range or on an empty cell. Cells that touch only at a corner belong to
// different pieces.
void keep_one_piece(std::vector<std::uint8_t>& mask, std::size_t w, std::size_t h,
                    std::optional<std::pair<std::size_t, std::size_t>> at) {
    std::vector<std::uint32_t> label(w * h, 0);
    // Entry 0 stands for the background with size 0, so labels start at 1 and `keep` 0 means that
    // nothing is chosen yet.
    std::vector<std::size_t> sizes{0};
    std::vector<std::size_t> queue;
    for (std::size_t start = 0; start < w * h; ++start) {
        if (!mask[start] || label[start]) continue;
        const auto id = static_cast<std::uint32_t>(sizes.size());
        std::size_t n = 0;
        queue.assign(1, start);
        label[start] = id;
        while (!queue.empty()) {
            const std::size_t i = queue.back();
            queue.pop_back();
            ++n;
            const std::size_t x = i % w, y = i / w;
            auto visit = [&](std::size_t j) {
                if (mask[j] && !label[j]) {
                    // Labelled when queued and not when taken out, so a cell enters the queue only
                    // once.
                    label[j] = id;
                    queue.push_back(j);
                }
            };
            if (x > 0) visit(i - 1);
            if (x + 1 < w) visit(i + 1);
            if (y > 0) visit(i - w);
            if (y + 1 < h) visit(i + w);
        }
        sizes.push_back(n);
    }
    std::uint32_t keep = 0;
    if (at && at->first < w && at->second < h) keep = label[at->second * w + at->first];
    // Equal sizes go to the later label: pieces of 5, 9 and 9 cells keep the third.
    if (keep == 0)
        for (std::uint32_t id = 1; id < sizes.size(); ++id)
            if (sizes[id] >= sizes[keep]) keep = id;
    for (std::size_t i = 0; i < w * h; ++i) mask[i] = keep != 0 && label[i] == keep ? 1 : 0;
}

// Cuts the plain stamp down to the voxels in the chosen grey band and then to one connected piece,
// and traces that as rings in slice coordinates. An empty result means that no voxel qualifies,
// and the brush step then changes nothing.
std::vector<contours::Poly> smart_stamp(const DrawingView& d, const volume::Volume& v, unsigned axis, std::size_t level,
                                        const contours::Poly& stamp, contours::Point pointer) {
    const StructTools& t = d.tools;
    const double width = std::abs(static_cast<double>(d.window.second));
    // The tolerance is a share of the window width, with widths of 1 or less counted as 1. Width
    // 400 and tolerance 0.1 give 40, so with centre 50 the limits are 160 for bone, -360 for air,
    // 10 for bright and 90 for dark.
    const double tau = (width > 1.0 ? width : 1.0) * std::clamp(static_cast<double>(t.brush_tolerance), 0.0, 1.0);
    const double centre = d.window.first;
    auto in_band = [&](double value) {
        switch (t.brush_edge) {
            case 1: return value >= 200.0 - tau;
            case 2: return value <= -400.0 + tau;
            case 3: return value >= centre - tau;
            case 4: return value <= centre + tau;
            default: return true;
        }
    };
    const auto [ua, va] = contours::Stack::in_plane(axis);
    const std::size_t sw = v.dims[ua], sh = v.dims[va];
    // Must come before the box is clamped, since `n - 1` wraps around for an empty extent.
    if (stamp.size() < 3 || sw == 0 || sh == 0 || level >= v.dims[axis]) return {};
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (const auto& p : stamp.points) {
        lo_x = std::min(lo_x, p.x);
        lo_y = std::min(lo_y, p.y);
        hi_x = std::max(hi_x, p.x);
        hi_y = std::max(hi_y, p.y);
    }
    auto clamp_to = [](double x, std::size_t n) {
        return static_cast<std::size_t>(std::clamp(x, 0.0, static_cast<double>(n - 1)));
    };
    const std::size_t x0 = clamp_to(std::floor(lo_x) - 1.0, sw), x1 = clamp_to(std::ceil(hi_x) + 1.0, sw);
    const std::size_t y0 = clamp_to(std::floor(lo_y) - 1.0, sh), y1 = clamp_to(std::ceil(hi_y) + 1.0, sh);
    // The clamped box has at least one cell even for a stamp off the slice, so such a stamp is
    // refused here.
    if (hi_x < 0.0 || hi_y < 0.0 || lo_x > static_cast<double>(sw - 1) || lo_y > static_cast<double>(sh - 1)) return {};
    const std::size_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    std::vector<std::uint8_t> mask(bw * bh, 0);
    bool any = false;
    std::array<std::size_t, 3> ijk{};
    ijk[axis] = level;
    for (std::size_t y = 0; y < bh; ++y) {
        for (std::size_t x = 0; x < bw; ++x) {
            if (!stamp.contains({static_cast<double>(x0 + x), static_cast<double>(y0 + y)})) continue;
            ijk[ua] = x0 + x;
            ijk[va] = y0 + y;
            if (in_band(v.real_value(v.at(ijk[0], ijk[1], ijk[2])))) {
                mask[y * bw + x] = 1;
                any = true;
            }
        }
    }
    if (!any) return {};
    std::optional<std::pair<std::size_t, std::size_t>> at;
    // The pointer in cells of the box. When it lies outside, no piece is preferred and the largest
    // stays.
    const double px = std::round(pointer.x) - static_cast<double>(x0),
                 py = std::round(pointer.y) - static_cast<double>(y0);
    if (px >= 0.0 && py >= 0.0 && px < static_cast<double>(bw) && py < static_cast<double>(bh))
        at = std::pair{static_cast<std::size_t>(px), static_cast<std::size_t>(py)};
    keep_one_piece(mask, bw, bh, at);
    // The box is traced as a volume of one slice, so axis 2 is right here whatever the view's
    // axis; adding x0 and y0 brings the rings back to the slice.
    const auto traced = contours::Stack::from_mask(mask, {bw, bh, 1}, 2);
    std::vector<contours::Poly> out;
    for (const auto& s : traced.slices)
        for (auto ring : s.region.rings) {
            if (ring.size() < 3) continue;
            for (auto& p : ring.points) {
                p.x += static_cast<double>(x0);
                p.y += static_cast<double>(y0);
            }
            out.push_back(std::move(ring));
        }
    return out;
}

// One step of a brush drag; `first` marks the press. Sagittal and coronal drags stamp the raster
// where the structure allows it, and others work on the cached stack. Either way the drag's undo
// step is pushed on the first call only.
void brush_step(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p, bool first, bool alt) {
    StructTools& t = d.tools;
    const auto target = edit_target(d, ws, true);
    if (!target) return;
    const auto [set, roi] = *target;
    const unsigned axis = axis_of_plane(plane);
    const contours::Point at = project(p, axis);
    const volume::Volume& v = *slot_of(d, ws).study->volume;
    // Subtract, the erase switch and Alt always cut; Auto cuts when the drag starts outside.
    const bool asked = alt || t.erase || t.draw_mode == 2;
    if (first) {
        t.tool_note.reset();
        t.brush_changed = false;
    }
    // Across the axial slices a drag stamps a raster of the view slice; the release writes it.
    auto& raster = t.brush_raster;
    bool switched = false, pushed = false;
    // A raster belongs to one view slice of one structure. When the drag has moved on, it is
    // written before a new one starts, or its stamps would be lost.
    if (raster && !(raster->ws == ws && raster->set == set && raster->roi == roi && raster->axis == axis &&
                    raster->level == level)) {
        raster_write(d);
        switched = true;
    }
    if (axis != 2 && (first || switched)) {
        // The raster is filled from the structure's own contours, so changes still waiting in the
        // stack must be filed first.
        if (t.edit_stack && t.dirty_z) flush_edit(d);
        if (first) {
            push_roi_undo(d, ws, set, roi);
            pushed = true;
        }
        if (raster_start(d, ws, set, roi, axis, level)) {
            // Auto looks at the cell under the pointer: a set cell means the brush adds, while an
            // empty one or a position off the raster means it cuts. The choice is made again for
            // each raster the drag starts.
            if (!asked && t.draw_mode == 0) {
                const auto u = static_cast<std::ptrdiff_t>(std::round(at.x)),
                           z = static_cast<std::ptrdiff_t>(std::round(at.y));
                t.brush_erasing =
                    !(u >= 0 && z >= 0 && static_cast<std::size_t>(u) < raster->w &&
                      static_cast<std::size_t>(z) < raster->h &&
                      raster->mask[static_cast<std::size_t>(z) * raster->w + static_cast<std::size_t>(u)]);
            }
        }
    }
    if (raster) {
        const bool erase = asked || (t.draw_mode == 0 && t.brush_erasing);
        if (first) t.brush_cut = asked ? kAskedCut : erase ? kAutoCuts : kBrushAdds;
        // The capsule joins the last position to this one, so a fast drag leaves no gaps; on the
        // press both ends are the same point.
        const contours::Poly capsule = contours::Poly::capsule_mm(first ? at : project(prev, axis), at,
                                                                  plane_scale(v, axis), 32, d.tools.brush_radius);
        const bool changed = t.brush_edge != 0
                                 ? raster_stamp(*raster, smart_stamp(d, v, axis, level, capsule, at), erase)
                                 : raster_stamp(*raster, std::span<const contours::Poly>(&capsule, 1), erase);
        t.brush_changed = t.brush_changed || changed;
        // Nothing of this stamp is filed yet; that waits for the release or a change of slice.
        return;
    }
    // Reached on axial views, and on the others when no raster could be started.
    if (!working_stack(d, ws, set, roi, axis)) return;
    if (first && !pushed) push_roi_undo(d, ws, set, roi);
    contours::Stack& stack = t.edit_stack->stack;
    bool erase = asked;
    if (!erase && t.draw_mode == 0) {
        // The side is chosen on the press and kept, so the brush does not flip between adding and
        // cutting as it crosses the outline.
        if (first) {
            const contours::Region* r = region_at(stack, level);
            t.brush_erasing = !(r && r->contains(at));
        }
        erase = t.brush_erasing;
    }
    if (first) t.brush_cut = asked ? kAskedCut : erase ? kAutoCuts : kBrushAdds;
    const contours::Poly capsule = contours::Poly::capsule_mm(first ? at : project(prev, axis), at,
                                                              plane_scale(v, axis), 32, d.tools.brush_radius);
    std::vector<contours::Poly> stamps;
    if (t.brush_edge != 0) {
        stamps = smart_stamp(d, v, axis, level, capsule, at);
    } else {
        stamps.push_back(capsule);
    }
    if (!stamps.empty()) {
        contours::Region& region = stack.region_mut(level);
        // Areas are compared because a stamp that lies inside the region changes nothing visible;
        // a difference of up to 0.1 square voxels counts as none.
        const double before = region.area();
        for (const auto& s : stamps) add_or_cut(d, region, s, erase);
        t.brush_changed = t.brush_changed || std::fabs(region.area() - before) > kSmallestRing;
        mark_dirty(t, axis, stamps, 0.0);
    }
    stack.prune();
    // Axial steps are filed at once, since they need no re-cut; on the other views the dirty
    // levels gather until `brush_release`.
    if (plane == 0) flush_edit(d);
}

// Ends the drag by filing what is still held back. Taking `brush_cut` out lets the note appear
// once per drag; it is set only by a press that got as far as stamping, so a press refused by the
// lock gives no note.
void brush_release(const Drawing& d, int plane) {
    StructTools& t = d.tools;
    if (t.brush_raster) raster_write(d);
    if (plane != 0 && t.edit_stack) flush_edit(d);
    const auto cut = std::exchange(t.brush_cut, std::nullopt);
    if (cut && !t.brush_changed) t.tool_note = ToolNote{kBrush, t.draw_mode, unchanged_brush(*cut, t.brush_edge)};
}

// A note is hidden, not deleted, while the tool or mode differs from the one it was written for.
std::optional<std::string> tool_note(const StructTools& t) {
    if (!t.tool_note || t.tool_note->tool != t.seg_tool || t.tool_note->mode != t.draw_mode) return std::nullopt;
    return t.tool_note->text;
}

// Pushes the outline on this slice along with the pointer. It creates no structure, and false
// means that the structure's contours were not changed.
bool nudge_step(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p) {
    const auto target = edit_target(d, ws, false);
    if (!target) return false;
    const auto [set, roi] = *target;
    const unsigned axis = axis_of_plane(plane);
    if (!working_stack(d, ws, set, roi, axis)) return false;
    contours::Stack& stack = d.tools.edit_stack->stack;
    contours::Region* region = nullptr;
    for (auto& s : stack.slices)
        if (s.level == level) region = &s.region;
    if (!region) return false;
    const volume::Volume& v = *slot_of(d, ws).study->volume;
    const auto scale = plane_scale(v, axis);
    if (!region->nudge(project(prev, axis), project(p, axis), scale, d.tools.brush_radius)) return false;
    const contours::Poly reach{{project(prev, axis), project(p, axis)}};
    // The brush reaches past the pointer by its radius, turned from mm into levels: 6 mm on 3 mm
    // slices adds 2 levels on each side. The floor of 1e-9 avoids a division by zero.
    mark_dirty(d.tools, axis, std::span(&reach, 1), d.tools.brush_radius / std::max(scale[1], 1e-9));
    // So far the nudge has changed only the working stack, so this copy still holds the old
    // contours. A nudge that did nothing has returned above without an undo step.
    push_roi_undo(d, ws, set, roi);
    flush_edit(d);
    return true;
}

// Selects the smallest visible structure under the pointer, so one inside another can be picked:
// areas of 900 and 40 select the second. With equal areas the earlier one stays.
bool pick_roi_at(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    StudySlot& s = slot_of(d, ws);
    if (!has_volume(s) || s.set >= s.study->structure_sets.size()) return false;
    const auto& rois = s.study->structure_sets[s.set].rois;
    const volume::Grid grid = s.study->volume->grid();
    const unsigned axis = axis_of_plane(plane);
    const contours::Point at = project(p, axis);
    std::optional<std::size_t> best;
    double best_area = 0.0;
    for (std::size_t i = 0; i < rois.size(); ++i) {
        if (i < s.roi_visible.size() && !s.roi_visible[i]) continue;
        contours::Stack st = contours::Stack::from_roi(rois[i], grid);
        // Re-cut on a temporary copy, so picking in a sagittal view does not change the structure.
        if (st.axis != axis) st = st.to_axis(grid.dims, axis);
        const contours::Region* r = region_at(st, level);
        if (!r) continue;
        contours::Region rings;
        for (const auto& ring : r->rings)
            if (ring.size() >= 3) rings.rings.push_back(ring);
        if (!rings.contains(at)) continue;
        const double area = rings.area();
        if (!best || area < best_area) {
            best = i;
            best_area = area;
        }
    }
    if (!best) return false;
    s.edit_roi = *best;
    d.tools.edit_stack.reset();
    return true;
}

// Keeps the preview in step with the selected structure. Repeated calls are cheap: it returns
// early while workspace, set, structure, axis and revision are those it was computed for.
void refresh_interp(const Drawing& d, int ws) {
    StructTools& t = d.tools;
    StudySlot& s = slot_of(d, ws);
    // A preview of another structure, or of one that changed, is never left for this one.
    if (!has_volume(s) || s.set >= s.study->structure_sets.size() ||
        s.edit_roi >= s.study->structure_sets[s.set].rois.size()) {
        t.interp.reset();
        return;
    }
    // Follows the axis being drawn on in this workspace; without a stack the structure is taken on
    // axial slices.
    const unsigned axis = t.edit_stack && t.edit_stack->ws == ws ? t.edit_stack->stack.axis : 2u;
    const std::size_t set = s.set, roi = s.edit_roi;
    if (t.interp && t.interp->ws == ws && t.interp->set == set && t.interp->roi == roi && t.interp->axis == axis &&
        t.interp->version == d.model.model_revision)
        return;
    if (!working_stack(d, ws, set, roi, axis)) {
        t.interp.reset();
        return;
    }
    const volume::Volume& v = *s.study->volume;
    contours::Stack result = t.edit_stack->stack.interpolated(v.dims);
    if (t.snap_edges) {
        const auto [ua, va] = contours::Stack::in_plane(axis);
        const std::size_t sw = v.dims[ua], sh = v.dims[va];
        std::vector<float> crop;
        for (auto& slice : result.slices) {
            if (slice.level >= v.dims[axis] || !has_ring(slice.region)) continue;
            double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
            for (const auto& ring : slice.region.rings)
                for (const auto& q : ring.points) {
                    lo_x = std::min(lo_x, q.x);
                    lo_y = std::min(lo_y, q.y);
                    hi_x = std::max(hi_x, q.x);
                    hi_y = std::max(hi_y, q.y);
                }
            // Five voxels of surroundings are added around the rings: 10.2..20.7 gives 5..26. The
            // values are signed because rings wholly off the slice can leave x1 below x0.
            const auto x0 = static_cast<std::int64_t>(std::max(0.0, std::floor(lo_x) - 5.0));
            const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::floor(lo_y) - 5.0));
            const auto x1 = static_cast<std::int64_t>(std::min(static_cast<double>(sw) - 1.0, std::ceil(hi_x) + 5.0));
            const auto y1 = static_cast<std::int64_t>(std::min(static_cast<double>(sh) - 1.0, std::ceil(hi_y) + 5.0));
            // Boxes under 4 voxels on a side are left unsnapped.
            if (x1 < x0 + 3 || y1 < y0 + 3) continue;
            const auto bw = static_cast<std::size_t>(x1 - x0 + 1), bh = static_cast<std::size_t>(y1 - y0 + 1);
            crop.resize(bw * bh);
            std::array<std::size_t, 3> ijk{};
            ijk[axis] = static_cast<std::size_t>(slice.level);
            for (std::size_t y = 0; y < bh; ++y)
                for (std::size_t x = 0; x < bw; ++x) {
                    ijk[ua] = static_cast<std::size_t>(x0) + x;
                    ijk[va] = static_cast<std::size_t>(y0) + y;
                    crop[y * bw + x] = static_cast<float>(v.real_value(v.at(ijk[0], ijk[1], ijk[2])));
                }
            // The crop's origin is passed along, so the rings are snapped in slice coordinates and
            // need no shift.
            const auto edges = livewire::Edges::make(crop, bw, bh, {static_cast<double>(x0), static_cast<double>(y0)},
                                                     d.window.first, d.window.second);
            for (auto& ring : slice.region.rings) ring = edges.snap(ring, 3.0);
        }
    }
    t.interp = InterpPreview{std::move(result), ws, set, roi, axis, d.model.model_revision};
}

// Hands out copies of the previewed regions; nothing is written and the preview stays. With `all`
// set, `level` is ignored.
std::vector<std::pair<std::uint64_t, contours::Region>> accept_interp(const DrawingView& d, bool all,
                                                                      std::uint64_t level) {
    std::vector<std::pair<std::uint64_t, contours::Region>> out;
    if (!d.tools.interp) return out;
    for (const auto& s : d.tools.interp->stack.slices)
        if (all || s.level == level) out.emplace_back(s.level, s.region);
    return out;
}

// Answers only for views along the preview's axis, as its rings lie on slices of that axis and
// have no meaning in another plane.
std::vector<std::vector<std::array<double, 3>>> interp_preview_at(const DrawingView& d, int ws, int plane,
                                                                  std::size_t level) {
    std::vector<std::vector<std::array<double, 3>>> out;
    const auto& ip = d.tools.interp;
    if (!d.tools.interp_show || !ip || ip->ws != ws || ip->axis != axis_of_plane(plane)) return out;
    const contours::Region* r = region_at(ip->stack, level);
    if (!r) return out;
    for (const auto& ring : r->rings) {
        if (ring.size() < 3) continue;
        auto& line = out.emplace_back();
        for (const auto& q : ring.points) line.push_back(lift(q, ip->axis, static_cast<double>(level)));
    }
    return out;
}

// Takes the slice from the view that shows the stack's axis, or from the axial view without a
// stack, and holds it to the last level of the volume.
std::size_t edit_level(const DrawingView& d, int ws) {
    const StudySlot& s = slot_of(d, ws);
    if (!has_volume(s)) return 0;
    const auto& es = d.tools.edit_stack;
    const unsigned axis = es && es->ws == ws ? es->stack.axis : 2u;
    const std::size_t n = s.study->volume->dims[axis];
    const std::size_t last = n > 0 ? n - 1 : 0;
    const int plane = plane_of_axis(axis);
    return std::min(s.views[static_cast<std::size_t>(plane)].slice, last);
}

// Levels count from 0 and the label from 1: level 0 of 80 reads "Slice 1 of 80".
std::string slice_label(std::size_t level, std::size_t total) {
    return fmt::format("Slice {} of {}", level + 1, total);
}

// Moves the structure so that its centre lands on the crosshair, as one undo step. Within the
// plane the shift may be a fraction of a voxel; along the stack axis it is rounded, because levels
// are whole numbers.
bool move_to_crosshair(const Drawing& d, int ws) {
    StructTools& t = d.tools;
    StudySlot& s = slot_of(d, ws);
    if (!has_volume(s)) return false;
    const auto target = edit_target(d, ws, false);
    if (!target) return false;
    const auto [set, roi] = *target;
    const unsigned axis = t.edit_stack && t.edit_stack->ws == ws ? t.edit_stack->stack.axis : 2u;
    if (!working_stack(d, ws, set, roi, axis)) return false;
    push_roi_undo(d, ws, set, roi);
    contours::Stack& st = t.edit_stack->stack;
    const contours::Point c = st.centroid();
    const contours::Point cross = project(s.cursor, axis);
    st.translate({cross.x - c.x, cross.y - c.y});
    const auto c3 = st.centroid3();
    const std::array<double, 3> c3a{c3.x, c3.y, c3.z};
    // A crosshair at 42.6 and a centre at 40.0 along the axis give round(2.6) = 3 levels.
    st.shift_levels(static_cast<std::int64_t>(std::round(s.cursor[axis] - c3a[axis])), s.study->volume->dims);
    st.prune();
    t.dirty_z.reset();  // every level moved: the whole stack is written back
    flush_edit(d);
    t.interp.reset();
    return true;
}

// Keeps the levels first, first + step and so on within the range, and leaves slices outside it
// alone. With 10..20 and step 3 the levels 10, 13, 16 and 19 stay; `last` gets no exception.
// Levels are counted, not the slices that exist.
void thin_slices(contours::Stack& stack, std::uint64_t first, std::uint64_t last, std::uint64_t step) {
    std::erase_if(stack.slices, [&](const contours::SlicePolys& s) {
        if (s.level < first || s.level > last) return false;
        // Step 0 keeps just the first level and spares the modulo below a division by zero.
        if (step == 0) return s.level != first;
        return (s.level - first) % step != 0;
    });
}

// ---- live wire ----

std::optional<livewire::Pixel> wire_pixel(const volume::Volume& v, int plane, const std::array<double, 3>& p) {
    const unsigned axis = axis_of_plane(plane);
    const contours::Point q = project(p, axis);
    const auto [ua, va] = contours::Stack::in_plane(axis);
    const double x = std::round(q.x);
    double y = std::round(q.y);
    // On sagittal and coronal images row 0 is the highest axial level: with 100 levels z = 30 is
    // row 69. `wire_voxels` applies the same flip, so the two must change together.
    if (plane != 0) y = static_cast<double>(v.dims[2]) - 1.0 - y;
    if (x < 0.0 || y < 0.0 || x >= static_cast<double>(v.dims[ua]) || y >= static_cast<double>(v.dims[va]))
        return std::nullopt;
    return livewire::Pixel{static_cast<std::size_t>(x), static_cast<std::size_t>(y)};
}

// The inverse of `wire_pixel` for whole pixels: row 69 of 100 levels is z = 30 again.
std::array<double, 3> wire_voxels(const volume::Volume& v, int plane, std::size_t level, livewire::Pixel px) {
    const auto u = static_cast<double>(px.x);
    const auto l = static_cast<double>(level);
    const double flipped = static_cast<double>(v.dims[2]) - 1.0 - static_cast<double>(px.y);
    if (plane == 1) return {l, u, flipped};
    if (plane == 2) return {u, l, flipped};
    return {u, static_cast<double>(px.y), l};
}

// Extends the outline from the last click to this one along a path over the slice's live-wire
// costs. The first click has no anchor and sets a single point; an accepted click becomes the
// anchor of the next stretch, and `commit_draw` files the whole stroke.
void wire_click(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    StudySlot& s = slot_of(d, ws);
    if (!has_volume(s)) return;
    const volume::Volume& v = *s.study->volume;
    StructTools& t = d.tools;
    auto& w = t.wire;
    const std::array<float, 2> window{d.window.first, d.window.second};
    // The costs are made from the slice and the window, so a change of either builds them anew.
    // The anchor and tree go too, since they refer to pixels of the old image.
    if (!w || w->ws != ws || w->plane != plane || w->level != level || w->window != window) {
        const unsigned axis = axis_of_plane(plane);
        const auto [ua, va] = contours::Stack::in_plane(axis);
        const std::size_t iw = v.dims[ua], ih = v.dims[va];
        if (iw < 3 || ih < 3 || level >= v.dims[axis]) return;
        std::vector<int16_t> raw;
        v.extract_slice(plane, level, raw);
        std::vector<float> values(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) values[i] = static_cast<float>(v.real_value(raw[i]));
        w = WireState{std::nullopt, livewire::Costs::make(values, iw, ih, window[0], window[1]),
                      std::nullopt, ws,
                      level,        window,
                      t.wire_learn, static_cast<std::uint8_t>(plane)};
    }
    // A click off the image is ignored, and the anchor stays where it was.
    const auto px = wire_pixel(v, plane, p);
    if (!px) return;
    std::vector<livewire::Pixel> path;
    if (w->anchor && w->tree) path = w->tree->path_to(*px);
    const StrokeKey key{ws, level, static_cast<std::uint8_t>(plane)};
    if (!d.tools.draw_stroke || t.stroke != key) {
        d.tools.draw_stroke = std::vector<std::array<double, 3>>{};
        t.stroke = key;
        t.tool_note.reset();
    }
    if (path.size() < 2) {
        // The anchor's pixel itself, so that a path closed on it ends exactly where it began.
        const auto at = wire_voxels(v, plane, level, *px);
        if (d.tools.draw_stroke->empty()) {
            d.tools.draw_stroke->push_back(at);
        } else {
            draw_point(d, ws, plane, level, at);
        }
    } else {
        // Starts at 1 because the path's first pixel is the anchor, which the stroke already
        // holds.
        for (std::size_t i = 1; i < path.size(); ++i)
            draw_point(d, ws, plane, level, wire_voxels(v, plane, level, path[i]));
        // Training comes before the new tree is made, so the next stretch already uses the costs
        // learned from this one.
        if (w->learn) w->costs.train(path);
    }
    w->anchor = *px;
    w->tree = w->costs.tree(*px);
}

}  // namespace qrv::app::editor
