// Image-edge helpers for contour drawing on a slice image: an edge-strength map of an image crop and
// the snapping of ring vertices onto the strongest nearby edge.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "contours.hpp"

namespace qrv::livewire {

// Sobel edge strength of a windowed image crop, row-major (pixel (i, j) at j·width + i). Pixel (i, j)
// lies at origin + (i, j) in ring coordinates. Border pixels, and every pixel of a map built from
// unusable input, hold 0.
struct Edges {
    std::vector<float> strength;
    std::size_t width = 0;
    std::size_t height = 0;
    contours::Point origin;

    // The map of an image of width × height intensities seen through the window (level = centre,
    // window = width). Images narrower or lower than 3 pixels, or holding too few values, give zeros.
    static Edges make(std::span<const float> image, std::size_t width, std::size_t height, contours::Point origin,
                      float level, float window);

    // Bilinear edge strength at a point in ring coordinates; 0 off the map.
    float sample(contours::Point q) const;

    // Moves every vertex along its normal, within ±radius ring units, to the best distance-weighted
    // edge strength, then smooths the ring once. Same point count; rings of fewer than 3 points, or
    // a radius of 0 or less, come back as a copy.
    contours::Poly snap(const contours::Poly& ring, double radius) const;
};

}  // namespace qrv::livewire
