// Pixels of one view plane of a volume: the grey image under a display window, the dose sampled on
// the same plane, the colour wash laid over the grey image, and the outlines of a structure where
// the plane cuts it. Pure library code: no GUI state, no files, no settings.
//
// Every raster here is row-major with row 0 at the top and follows one mapping from plane cells to
// voxels (volume dimensions nx, ny, nz; slice index s):
//   plane 0 axial     nx × ny, cell (c, r) on voxel (c, r, s)
//   plane 1 sagittal  ny × nz, cell (c, r) on voxel (s, c, nz − 1 − r)
//   plane 2 coronal   nx × nz, cell (c, r) on voxel (c, s, nz − 1 − r)
// so the grey image, the dose raster and the structure graphics overlay exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/volume.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::render {

// One colour, 8 bits a channel: red, green, blue, alpha (red first in memory).
using Rgba = std::array<std::uint8_t, 4>;

// Width and height of a plane raster (0 × 0 for a volume with a zero dimension). Any plane byte
// other than 0 or 1 counts as coronal.
std::array<std::size_t, 2> plane_size(const volume::Volume& volume, std::uint8_t plane);

// A display window in the volume's real unit (HU, Bq/mL, SUV, Gy; `volume.real_value`).
struct GreyWindow {
    double centre = 40.0;
    double width = 400.0;
};

// The grey image of one plane under `window`: every voxel's real value x gives g = (x − lo)·255/w'
// clamped to [0, 255] and truncated, with w' the width but at least one stored step (the volume's
// value scale) and lo = centre − w'/2; the cell is (g, g, g, 255), or (255 − g, …) for a
// MONOCHROME1 volume (`volume.monochrome1`: inverted for display, the values as stored). `out` is sized to the plane
// and `values` holds the slice's stored values afterwards (both the caller's, so a new slice of the same size allocates
// nothing). The slice index is clamped to the last slice of the orientation; an empty volume gives an empty image.
void grey_plane(const volume::Volume& volume, std::uint8_t plane, std::size_t slice, GreyWindow window,
                std::vector<int16_t>& values, std::vector<Rgba>& out);

// Fills `out` (cleared, then sized to the plane) with the dose in Gy at every cell of the plane,
// 0 where the plane leaves the dose grid. The slice index is used unchanged: a plane outside the
// volume still samples the dose wherever the grid reaches it.
void sample_dose_plane(const volume::Volume& volume, const rtdose::DoseGrid& dose, std::uint8_t plane,
                       std::size_t slice, std::vector<float>& out);

// Fills `out` (cleared, then sized to the values) with one premultiplied colour per dose value:
// transparent below the cut-off (reference × cut-off fraction) and for doses ≤ 0 or NaN, else the
// ramp blue, cyan, green, yellow, red over dose / reference, at alpha = opacity·255.
void dose_colorwash(std::span<const float> dose, std::vector<Rgba>& out, float reference_dose, float cutoff_fraction,
                    float opacity);

// A 2D point in plane coordinates: column, then row, in voxel-index units (a whole number is the
// centre of a voxel).
using PlanePoint = std::array<float, 2>;
// A segment x0, y0, x1, y1 in plane coordinates.
using PlaneSegment = std::array<float, 4>;

// One structure's outline on one view plane.
struct RoiPlaneGraphics {
    // Axial planes: each contour on the slice as its points in stored order (closing edge implied).
    std::vector<std::vector<PlanePoint>> polygons;
    // Sagittal and coronal planes: the band, one slice high, where each contour crosses the plane,
    // capped at the structure's first and last slice and at gaps.
    std::vector<PlaneSegment> segments;
    // Markers (point contours and contours of one point) within 0.75 slices of the plane.
    std::vector<PlanePoint> points;
};

// What a structure draws on a plane; three empty lists when nothing lies on it.
RoiPlaneGraphics roi_on_plane(const volume::Volume& volume, const rtstruct::Roi& roi, std::uint8_t plane,
                              std::size_t slice);

}  // namespace qrv::render
