// Editable voxel segments (a binary mask with its bounding box, voxel count, change counter and an
// undo history of brush strokes), the overlay of a mask slice into view pixels, and interactive
// region growing: a geodesic flood from one clicked voxel in which every step costs its length in
// millimetres, inflated where the intensity departs from the seed's neighbourhood and where it
// jumps between neighbours, so that intensity changes and edges act as barriers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "masks/morphology.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::segmentation {

using Color = std::array<std::uint8_t, 3>;  // red, green, blue
using Dims = morphology::Dims;              // columns, rows, slices
using Corner = morphology::Corner;          // a voxel (x, y, z)
// The inclusive box of the set voxels: minimum and maximum corner.
using Box = std::pair<Corner, Corner>;

// One change of a stroke: the voxel index and the value the voxel had just before the change.
struct StrokeEntry {
    std::uint32_t index = 0;
    std::uint8_t previous = 0;
    bool operator==(const StrokeEntry&) const = default;
};
using Stroke = std::vector<StrokeEntry>;

// One class of a label map: the voxels carrying `label` form the segment `name`.
struct LabelClass {
    std::uint8_t label = 0;
    std::string name;
    Color color{0, 0, 0};
};

// The occupancy of a segment's box, coarsened so that it never exceeds kMaxCells cells, with a
// one-cell empty border on every side (the input of the 3D mesher).
struct MeshGrid {
    static constexpr std::size_t kMaxCells = 6'000'000;
    std::vector<std::uint8_t> cells;      // 1 = occupied; cell (i, j, k) at i + cx·(j + cy·k)
    std::array<std::size_t, 3> cell_dims{0, 0, 0};
    Corner first_voxel{0, 0, 0};          // the box's minimum corner
    std::size_t step = 1;                 // voxels per cell edge
};

// One editable segment of a segmentation series. It knows only the size of its lattice; spacing,
// position and axes come from the image volume or grid the caller passes alongside.
//
// The mask always holds nx·ny·nz values (0 or 1), `voxel_count` is always the number of set
// voxels, and `extent` always contains every set voxel (tight after construction and
// `replace_mask`; painting, erasing and undo only grow it). `revision` grows by one for every
// operation that changed a voxel. Lattices hold fewer than 2^32 voxels.
class Segmentation {
public:
    static constexpr std::size_t kMaxUndo = 64;

    std::string name;
    Color color{0, 0, 0};
    bool visible = true;
    // The file's Segment Description; empty when none. A copy this program made (a structure
    // carried onto another image) says so here, as a structure set's ROI does in its ROI
    // Generation Description (rtstruct::copy_description).
    std::string description;

    // A visible segment with an empty history. The mask is padded with zeros, or cut, to
    // nx·ny·nz values; box and count are taken from the result.
    static Segmentation from_mask(std::string name, Color color, Dims dims, std::vector<std::uint8_t> mask);
    // One segment per class (label, name, colour), in class order: a voxel is set in the segment
    // whose label equals the voxel's label. Of classes sharing a label only the last gets voxels.
    // `labels` holds one label per voxel in index order; voxels past its end stay unset, and
    // labels past nx·ny·nz are not read.
    static std::vector<Segmentation> from_label_map_many(Dims dims, std::span<const std::uint8_t> labels,
                                                         std::span<const LabelClass> classes);
    // The segment of the voxels whose label is `label`.
    static Segmentation from_label_map(std::string name, Color color, Dims dims, std::span<const std::uint8_t> labels,
                                       std::uint8_t label);

    const Dims& dims() const { return dims_; }
    const std::vector<std::uint8_t>& mask() const { return mask_; }
    const std::optional<Box>& extent() const { return extent_; }
    std::size_t voxel_count() const { return voxel_count_; }
    std::uint64_t revision() const { return revision_; }
    // The changes since the last end_stroke, in the order made.
    const Stroke& stroke() const { return stroke_; }
    // Closed strokes, oldest first.
    const std::vector<Stroke>& undo_stack() const { return undo_stack_; }

    // Sets the listed voxels, as part of the pending stroke. A list holding an index outside the
    // lattice is refused whole: nothing changes.
    void add_voxels(std::span<const std::uint32_t> indices);
    // Paints (or erases) every voxel whose centre lies within radius_mm (at least 0.01 mm) of the
    // segment p0–p1, given in continuous voxel coordinates; only the volume's spacing is read.
    // Orientation 0, 1 or 2 confines the brush to the axial slice, column or row `slice`; any
    // other value paints in 3D. Part of the pending stroke. Non-finite input changes nothing.
    void paint_capsule(const volume::Volume& volume, const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                       bool erase, std::uint8_t orientation, double radius_mm, std::size_t slice);
    // Closes the pending stroke; the history keeps the newest kMaxUndo strokes.
    void end_stroke();
    // Replaces the whole mask (padded or cut to size) as one undoable stroke. A change of more
    // than max(n/5, 4096) voxels is not recorded and empties the history instead.
    void replace_mask(std::vector<std::uint8_t> new_mask);
    // Closes the pending stroke and reverts the newest one; false when there is none.
    bool undo_last();
    // The occupancy grid of the extent; nothing for an empty segment.
    std::optional<MeshGrid> mesh_grid() const;

private:
    void grow_extent(std::size_t x, std::size_t y, std::size_t z);
    void grow_extent_index(std::size_t i);
    void push_undo(Stroke stroke);

    Dims dims_{0, 0, 0};
    std::vector<std::uint8_t> mask_;
    std::optional<Box> extent_;
    std::size_t voxel_count_ = 0;
    std::uint64_t revision_ = 0;
    Stroke stroke_;
    std::vector<Stroke> undo_stack_;
};

// Writes the colour into every pixel whose voxel on the chosen slice is set and leaves the other
// pixels alone. Orientation 0 shows the axial slice min(index, nz − 1) (nx × ny pixels), 1 the
// column min(index, nx − 1) (ny × nz) and any other value the row min(index, ny − 1) (nx × nz); the
// two reformatted pictures show the last slice in their top row. Pixels hold the bytes red,
// green, blue, alpha in memory order, premultiplied; alpha 0 writes 0. Input outside that contract
// (a mask shorter than the slice needs, more pixels than the picture has, a zero width) is
// refused before any pixel is touched.
void overlay_slice(std::span<const std::uint8_t> mask, const Dims& dims, std::uint8_t orientation, std::size_t index,
                   Color rgb, std::uint8_t alpha, std::span<std::uint32_t> pixels);

// One region-grow session of the slice views. It keeps no reference to the image: every call that
// reads voxels receives the volume, which must be the one the flood was seeded on.
class GrowState {
public:
    // Settling stops here and `capped` is set.
    static constexpr std::size_t kMaxArrivals = 8'000'000;

    // Replaces the limit mask (volume lattice order; only voxels whose value is nonzero are entered;
    // voxels past its end are blocked). The seed itself is not tested against it.
    void set_limit(std::shared_ptr<const std::vector<std::uint8_t>> limit);
    // Starts a new flood at the voxel, grows it to cost 15 and selects the result. A voxel outside
    // the lattice leaves the state empty. A volume whose voxel list does not fit its dimensions,
    // or whose lattice is too large for 32-bit voxel indices, is refused.
    Status seed(const volume::Volume& volume, const std::array<std::size_t, 3>& voxel);
    // Target cost max(level, 0.001)·15: floods further when needed and selects anew. Does nothing
    // without a flood; refuses a volume of another lattice than the seed's.
    Status set_level(const volume::Volume& volume, float level);
    // Settles frontier voxels in cost order while their cost is at most `target`.
    Status expand_until(const volume::Volume& volume, float target);
    // Frees the flood; the limit, the box and the seed statistics stay.
    void release();

    // The region at the current level: volume voxel indices in arrival order.
    const std::vector<std::uint32_t>& selected() const { return selected_; }
    // Whether the flood stopped at kMaxArrivals settled voxels.
    bool capped() const { return capped_; }
    // Settled voxels (cost, volume voxel index), costs never decreasing.
    const std::vector<std::pair<float, std::uint32_t>>& arrivals() const { return arrivals_; }
    const std::array<std::size_t, 3>& box_origin() const { return box_origin_; }
    const std::array<std::size_t, 3>& box_size() const { return box_size_; }
    float median() const { return median_; }
    float inv_scale() const { return inv_scale_; }

private:
    using Entry = std::pair<std::uint32_t, std::uint32_t>;  // cost bits, box index
    void select(float target);
    Status check_volume(const volume::Volume& volume) const;

    struct FreeDeleter {
        void operator()(std::uint32_t* p) const;
    };
    // Best known cost of every voxel of the search box, by box index: 0 while the voxel has not
    // been reached, else the bit pattern of its (non-negative) f32 cost plus one. The block comes
    // zeroed from calloc, whose pages the system maps and zeroes only when the flood first touches
    // them, so a press does not pay for initialising the whole box.
    std::unique_ptr<std::uint32_t[], FreeDeleter> cost_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> frontier_;
    std::vector<std::pair<float, std::uint32_t>> arrivals_;
    std::vector<std::uint32_t> selected_;
    std::array<std::size_t, 3> box_origin_{0, 0, 0};
    std::array<std::size_t, 3> box_size_{0, 0, 0};
    std::array<std::size_t, 3> lattice_{0, 0, 0};  // dimensions of the seeded volume
    std::shared_ptr<const std::vector<std::uint8_t>> limit_;
    float median_ = 0.0f;
    float inv_scale_ = 0.0f;
    bool capped_ = false;
};

// ---- conversion between contours and masks ------------------------------------------------------

// The segment as a structure ("ORGAN", the segment's name and colour, the given ROI number) whose
// "CLOSED_PLANAR" contours run along the voxel edges through the voxel centres' plane of each
// slice: per slice, in ascending order, outer outlines with positive area and hole outlines with
// negative area in the grid's (x, y) axes, cells touching only at a corner in separate outlines.
// Only the segment's own lattice size indexes its mask; the grid gives the geometry.
rtstruct::Roi mask_to_roi(const Segmentation& segmentation, const volume::Grid& grid, std::int32_t number);

// The structure's voxels on the grid (1 inside, 0 outside), or nothing when none is set. Each
// contour of 3 or more points, other than "POINT", is split into simple loops that belong to the
// slice of its rounded mean position along the normal; the loops of one contoured plane (contours
// whose own planes lie within 0.25 mm, or a quarter slice, of each other) fill together by the
// even-odd rule, a voxel being set when its centre lies inside (a centre on a span's end counts).
// Planes that round to one slice and lie closer to each other than half the contouring's step
// (a second lesion or a hole drawn a little off its slice-mate) fill it together the same way;
// where planes drawn finer than the slices round to one slice, the plane nearest the slice's
// centre fills it.
// A contoured slice stands for its slab: the slices between contoured ones, up to half way to the
// neighbouring contoured slice, take its fill, so a structure contoured more coarsely than the
// lattice is filled between its contours. The contouring's step is the smallest distance between
// neighbouring contoured slices; a gap of more than 1.5 steps is not bridged, and the ends reach
// half a step beyond the outer contours. A structure contoured on neighbouring slices of the
// lattice (as fine as the image) therefore fills its contoured slices only.
// Contours holding a coordinate that is not finite are left out.
std::optional<std::vector<std::uint8_t>> rasterize_roi(const volume::Grid& grid, const rtstruct::Roi& roi);

// How `rasterize_roi` lays a structure's contours on the lattice's slices, for drawing what it
// fills: `planes` lists the contour planes ascending along the normal, each as the indices (into
// `roi.contours`) of the contours whose loops it fills by; `covering` holds, for every slice of the
// lattice, the plane whose fill the slice takes (`planes.size()` where it takes none).
struct ContourLayout {
    std::vector<std::vector<std::size_t>> planes;
    std::vector<std::size_t> covering;
};
ContourLayout contour_layout(const volume::Grid& grid, const rtstruct::Roi& roi);

// A structure's fill prepared once and read slice by slice within the box its contours cover,
// for a caller that needs only that box: each slice holds the voxels `rasterize_roi` sets there,
// bit for bit. With `beyond`, the box may reach past the lattice (indices below 0 or past the
// last), the lattice's spacing and axes continued, up to the lattice's own size on each side;
// `cut` says the contours reach further still and were cut there. With `Extent::InPlane`, so only
// across the rows and columns (a structure drawn past an image's field); its slices stay the
// lattice's. It holds the planes' places and reach only, not their loops: each fill reads the
// structure's contours again, so the structure must outlive it.
class RoiFill {
public:
    enum class Extent : std::uint8_t { Lattice, InPlane, Beyond };
    static std::optional<RoiFill> prepare(const volume::Grid& grid, const rtstruct::Roi& roi, bool beyond) {
        return prepare(grid, roi, beyond ? Extent::Beyond : Extent::Lattice);
    }
    static std::optional<RoiFill> prepare(const volume::Grid& grid, const rtstruct::Roi& roi, Extent extent);

    std::array<std::ptrdiff_t, 3> lo{0, 0, 0};  // the box's first and last voxel, in the lattice's indices
    std::array<std::ptrdiff_t, 3> hi{0, 0, 0};
    bool cut = false;

    std::size_t width() const { return static_cast<std::size_t>(hi[0] - lo[0] + 1); }
    std::size_t height() const { return static_cast<std::size_t>(hi[1] - lo[1] + 1); }
    // Writes slice k (lo[2] <= k <= hi[2]) of the box into `out` (width × height, rows in order)
    // and says whether it set any voxel.
    bool fill(std::ptrdiff_t k, std::span<std::uint8_t> out) const;

    struct Planes;

private:
    std::shared_ptr<const Planes> planes_;
};

// Appends to the listed voxels every voxel they enclose within its slice (background reaching the
// list's bounding box border through edge neighbours is outside), slice by slice, rows ascending,
// x ascending within a row. Only nx and ny of `dims` are read.
void fill_holes_slicewise(std::vector<std::uint32_t>& indices, const Dims& dims);

}  // namespace qrv::segmentation
