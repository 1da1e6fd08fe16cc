// Image-edge helpers for contour drawing on a slice image: an edge-strength map of an image crop and
// the snapping of ring vertices onto the strongest nearby edge; the live wire's per-pixel costs, its
// shortest-path tree from an anchor pixel and the paths read out of it, and the edge strength it
// learns from accepted segments.
//
// Images and maps are row-major: pixel (x, y), column x and row y (rows grow downwards), at
// y·width + x. Cost arithmetic is single precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "contours/contours.hpp"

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

// A pixel of a slice image: column x, row y.
struct Pixel {
    std::size_t x = 0, y = 0;
    bool operator==(const Pixel&) const = default;
};

// The predecessor of a pixel the search never reached, and of the seed.
inline constexpr std::uint32_t no_link = 0xFFFFFFFF;
// How far from its anchor, in x and in y, the search looks: a window of at most 441 × 441 pixels.
inline constexpr std::size_t reach = 220;

// The shortest-path tree grown from one anchor pixel.
struct Tree {
    std::vector<std::uint32_t> prev;  // predecessor index per pixel, `no_link` where none
    std::size_t width = 0;
    std::size_t height = 0;
    Pixel seed;

    // The path from the seed to the target, seed first, consecutive pixels 8-neighbours; empty for
    // a target outside the image or never reached.
    std::vector<Pixel> path_to(Pixel target) const;
};

// The local cost maps of one slice image seen through a display window.
struct Costs {
    std::vector<float> gradient;    // Sobel magnitude over its maximum, in [0, 1]; 0 on the border
    std::vector<float> dir_x;       // unit gradient direction; 0 where the magnitude is at most 1e-9
    std::vector<float> dir_y;
    std::vector<float> zero_cross;  // 0 at a zero crossing of the Laplacian, 1 elsewhere and on the border
    std::vector<float> learned;     // learned edge strength: empty (untrained) or 32 bins in [0, 1]
    std::size_t width = 0;
    std::size_t height = 0;

    // The maps of width × height raw values windowed by centre and width. Images under 3 × 3 pixels,
    // or fewer values than pixels, give flat maps.
    static Costs make(std::span<const float> values, std::size_t width, std::size_t height, float centre, float window);
    // Dijkstra over 8-connected pixels within `reach` of the seed; a seed outside the image gives a
    // tree without links.
    Tree tree(Pixel seed) const;
    // Learns the edge strengths of an accepted path: decays the table, adds the path's strengths,
    // smooths and renormalises. An empty path changes nothing.
    void train(std::span<const Pixel> path);
};

// The outline a live-wire path encloses once it is closed on its start: points equal to the one
// before them are dropped, and so is every stretch the path walks out and back along the same points
// (such as the way from an anchor off the edge to the edge, taken when leaving the anchor and again
// when closing on it), cyclically. Points are compared exactly: path pixels are whole numbers.
// What is left has no zero-width part; it may be empty.
std::vector<contours::Point> closed_outline(std::span<const contours::Point> path);

// An entry of the search queue. Ordered for a max-heap to yield the cheapest first: the smaller cost
// (IEEE total order) compares greater, and between equal costs the smaller index.
struct Node {
    float cost = 0;
    std::uint32_t index = 0;
    bool operator<(const Node& other) const;
    // The node as one integer: the cost's total-order bits above the index, so that the smaller key
    // is taken first; the index is its low 32 bits.
    std::uint64_t key() const;
};

}  // namespace qrv::livewire
