// The volume a structure's contours enclose against the voxels its DVH counts on a lattice, and
// where the two part: the lattice's slices standing for the contoured planes' slabs, and the voxels
// along the contours' edges, counted by their centres.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::dvh {

// A structure's contours measured against a lattice, in cm³.
struct ContourVolume {
    // Σ over the contoured planes of the area their loops cover (even-odd, in the lattice's row and
    // column axes) × the thickness the plane stands for: half way to each neighbouring plane, half
    // the contouring's step (the smallest distance between neighbouring planes) beyond the ends and
    // across a gap of more than 1.5 steps; a lone plane stands for one slice of the lattice.
    double contours_cc = 0.0;
    // Σ over the planes of (the lattice slices that take the plane's fill × the slice spacing −
    // the plane's thickness) × its area: what the lattice's slices add to, or take from, the slabs.
    double slabs_cc = 0.0;
    double step_mm = 0.0;  // the contouring's step; 0 for a lone plane
};

// The contours of `roi` on `lattice` (continued past its ends by its own size with `beyond`, as a
// dose grid's own lattice is), or nothing when no contour covers an area.
std::optional<ContourVolume> contour_volume(const rtstruct::Roi& roi, const volume::Grid& lattice, bool beyond);

// The note naming how a DVH's `counted_cc` departs from the contours' volume, and why, when it
// departs by more than 2 % of it; nothing otherwise. `lattice` is the one the DVH counted on.
std::optional<std::string> volume_note(std::string_view name, double counted_cc, const ContourVolume& contours,
                                       const volume::Grid& lattice);

// The volume, in cm³, of the voxels `fill` sets on `lattice`: on all its slices, or with
// `beyond_only` on those of the lattice continued before its first slice or past its last.
double filled_cc(const segmentation::RoiFill& fill, const volume::Grid& lattice, bool beyond_only);

// A structure's volume two ways, for a caller that shows both: the closed surface through its
// contours (the structure volume shown everywhere) and the voxels a DVH counts for it on an
// image's lattice (filled as the DVH fills it there, continued past its field and its slices).
struct StructureVolume {
    std::optional<double> surface_cc;  // nothing when no closed surface can be made
    std::optional<double> counted_cc;  // nothing when no voxel's centre lies inside
    // Why the two differ, when they do by more than 2 % of the surface's, the difference split into
    // terms that add up to it: contours off their slice-mates' plane (the DVH fills a slice's
    // contours together, the surface takes them as planes of their own), the surface's ends and
    // bands against the planes' slabs, the lattice's slices standing for the planes, the voxels
    // along the edges.
    std::optional<std::string> note;
};
StructureVolume structure_volume(const rtstruct::Roi& roi, const volume::Grid& lattice);

// The sentence a structure `name` that fills no voxel of `lattice` is skipped with: "'{name}' fills no
// voxel of the image lattice" (of "the dose grid's" with `dose_lattice`), then, when it holds
// contours, what they are and why, in mm: points or lines that enclose no area, outlines drawn
// across the slices (another orientation's), outlines beyond the slices, outlines drawn twice
// over (which the even-odd rule cancels), or outlines between the voxel centres.
std::string no_voxel_reason(std::string_view name, const rtstruct::Roi& roi, const volume::Grid& lattice,
                            bool dose_lattice);

}  // namespace qrv::dvh
