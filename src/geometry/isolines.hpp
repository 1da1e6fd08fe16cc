// Raster rendering helpers shared by the slice views and the contour tools.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qrv::render {

// One piece of an iso-line, in raster units: x is the column index, y the row index.
struct Segment {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Segment&) const = default;
};

// The iso-line of `level` through a row-major raster (value (x, y) at y·width + x), as unordered
// segments appended cell by cell, row by row. A value equal to the level counts as above it, NaN
// as below. Segments that meet on an edge shared by two cells have bit-identical end points, so
// callers may join them by exact comparison. A raster smaller than 2 × 2 gives nothing.
// `values` must hold at least width·height values (std::invalid_argument otherwise).
std::vector<Segment> marching_squares(std::span<const float> values, std::size_t width, std::size_t height,
                                      float level);

}  // namespace qrv::render
