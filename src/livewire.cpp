/*
 * Turns a slice image into edge information and uses it in two ways. Both start by mapping the
 * intensities through a display window to [0, 1] and running a Sobel operator, so results depend
 * on the window. One way keeps the raw edge strengths and pulls the vertices of an existing ring
 * onto nearby strong edges. The other builds per-pixel costs, grows a shortest-path tree from a
 * seed pixel within a bounded window, and reads a path to a target by following the tree's back
 * links. Training on a path changes the gradient cost of trees grown afterwards; a tree already
 * grown keeps its links.
 */
#include "livewire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <queue>

namespace qrv::livewire {

using contours::Point;
using contours::Poly;

namespace {

// Whether an image of width × height pixels is large enough for the 3 × 3 operators and `values`
// holds all its pixels.
bool usable_image(std::span<const float> values, std::size_t width, std::size_t height) {
    // Testing width first keeps the division from dividing by zero, and dividing avoids the
    // overflow that width * height could have.
    return width >= 3 && height >= 3 && values.size() / width >= height;
}

// The image seen through a display window, clamped to [0, 1]; a window narrower than 1e-6 divides by 1.
std::vector<float> windowed(std::span<const float> values, std::size_t count, float centre, float window) {
    // With centre 40 and window 400, lower is -160, so an intensity of 40 maps to 0.5 and anything
    // from 240 up maps to 1.
    const float lower = centre - 0.5f * window;
    const float divisor = std::fabs(window) < 1e-6f ? 1.0f : window;
    std::vector<float> n(count);
    for (std::size_t i = 0; i < count; ++i) n[i] = std::clamp((values[i] - lower) / divisor, 0.0f, 1.0f);
    return n;
}

struct Gradient {
    float gx, gy;
};

// The 3 × 3 Sobel gradient at an interior pixel (rows grow downwards).
Gradient sobel(const std::vector<float>& n, std::size_t width, std::size_t i, std::size_t j) {
    auto at = [&](std::size_t x, std::size_t y) { return n[y * width + x]; };
    return {(2 * at(i + 1, j) + at(i + 1, j - 1) + at(i + 1, j + 1)) - (2 * at(i - 1, j) + at(i - 1, j - 1) + at(i - 1, j + 1)),
            (2 * at(i, j + 1) + at(i - 1, j + 1) + at(i + 1, j + 1)) - (2 * at(i, j - 1) + at(i - 1, j - 1) + at(i + 1, j - 1))};
}

}  // namespace

Edges Edges::make(std::span<const float> image, std::size_t width, std::size_t height, Point origin, float level,
                  float window) {
    Edges e;
    e.width = width;
    e.height = height;
    e.origin = origin;
    // Sized and zeroed before the input is checked, so that a map of unusable input can still be
    // indexed by `sample`.
    e.strength.assign(width * height, 0.0f);
    if (!usable_image(image, width, height)) return e;
    const std::vector<float> n = windowed(image, width * height, level, window);
    for (std::size_t j = 1; j + 1 < height; ++j) {
        for (std::size_t i = 1; i + 1 < width; ++i) {
            const Gradient g = sobel(n, width, i, j);
            e.strength[j * width + i] = std::sqrt(g.gx * g.gx + g.gy * g.gy);
        }
    }
    return e;
}

float Edges::sample(Point q) const {
    if (width < 2 || height < 2) return 0.0f;
    const double u = q.x - origin.x, v = q.y - origin.y;
    // Written as negated comparisons so that a NaN coordinate also ends here, before the casts to
    // an index below.
    if (!(u >= 0) || !(v >= 0)) return 0.0f;
    const double fk = std::floor(u), fo = std::floor(v);
    // The blend reads pixels k + 1 and o + 1, so both must exist. At width 5, u = 3.9 blends
    // columns 3 and 4, while u = 4 already counts as off the map.
    if (fk + 1 >= static_cast<double>(width) || fo + 1 >= static_cast<double>(height)) return 0.0f;
    const auto k = static_cast<std::size_t>(fk), o = static_cast<std::size_t>(fo);
    const float fx = static_cast<float>(u - fk), fy = static_cast<float>(v - fo);
    auto s = [&](std::size_t i, std::size_t j) { return strength[j * width + i]; };
    return (1 - fy) * ((1 - fx) * s(k, o) + fx * s(k + 1, o)) + fy * ((1 - fx) * s(k, o + 1) + fx * s(k + 1, o + 1));
}

Poly Edges::snap(const Poly& ring, double radius) const {
    const std::size_t n = ring.size();
    if (n < 3 || !(radius > 0)) return ring;
    // Samples lie at most half a unit apart, with at least two on each side: radius 3 gives h = 6
    // and offsets from -3 to 3 in steps of 0.5. The cap below keeps the cast to an integer defined
    // for a huge radius.
    const double steps = std::max(std::ceil(2 * radius), 2.0);
    const auto h = static_cast<std::int64_t>(std::min(steps, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    std::vector<Point> snapped(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point p = ring.points[i];
        // Neighbours come from the input ring, not from `snapped`, so the normals do not depend on
        // the order in which vertices are moved.
        const Point a = ring.points[(i + n - 1) % n], b = ring.points[(i + 1) % n];
        const double tx = b.x - a.x, ty = b.y - a.y;
        const double len = std::hypot(tx, ty);
        // Coinciding neighbours give no tangent and would divide by zero; the vertex keeps its
        // place until the smoothing.
        if (len < 1e-9) {
            snapped[i] = p;
            continue;
        }
        const Point normal{-ty / len, tx / len};
        Point best = p;
        // The vertex's own position is the score to beat, and only a strictly higher one replaces
        // it, so on a flat area the search moves nothing.
        float score_best = sample(p);
        for (std::int64_t j = -h; j <= h; ++j) {
            const double offset = static_cast<double>(j) * radius / static_cast<double>(h);
            const Point q{p.x + offset * normal.x, p.y + offset * normal.y};
            // The weight falls from 1 at the vertex to 0.6 at the full radius, so an edge that far
            // out must be more than 1.67 times as strong as one under the vertex to win.
            const float ratio = static_cast<float>(std::fabs(offset) / radius);
            const float score = (1.0f - 0.4f * ratio) * sample(q);
            if (score > score_best) {
                score_best = score;
                best = q;
            }
        }
        snapped[i] = best;
    }
    Poly out;
    out.points.resize(n);
    // A separate pass into a new ring, so each average sees only unsmoothed positions. A vertex
    // that snapped 2 units away from neighbours lying in line with it ends up 1 unit away.
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = snapped[(i + n - 1) % n], p = snapped[i], b = snapped[(i + 1) % n];
        out.points[i] = {0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y};
    }
    return out;
}


// ---- live wire --------------------------------------------------------------------------------

namespace {

// The IEEE total order of f32 as a signed integer: negative values get their magnitude bits flipped.
std::int32_t total_order(float f) {
    // For a negative value the arithmetic shift gives all ones and the unsigned shift then
    // 0x7fffffff, which flips every bit but the sign. So -2 sorts below -1, and NaN has a fixed
    // place too, which keeps the heap's ordering consistent.
    const auto b = std::bit_cast<std::int32_t>(f);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

// The learned-table bin of an edge strength: ⌊32·g⌋ up to 31, 0 for a negative or NaN product.
std::size_t bin_of(float g) {
    const float b = std::floor(32.0f * g);
    // Also catches NaN, whose cast to an integer would be undefined.
    if (!(b > 0)) return 0;
    return b >= 31 ? 31 : static_cast<std::size_t>(b);
}

// Must agree with the 32 and 31 written out in `bin_of`; a `learned` vector of another size is
// treated as no table.
constexpr std::size_t bins = 32;

}  // namespace

// Reversed on purpose: `std::priority_queue` pops the greatest element, so the cheapest node has
// to compare greatest. Equal costs pop the lower index first, which makes the tree repeatable.
bool Node::operator<(const Node& other) const {
    const std::int32_t a = total_order(cost), b = total_order(other.cost);
    if (a != b) return a > b;
    return index > other.index;
}

// Gradients are divided by the image's largest, so they lie in [0, 1]. Border pixels keep the
// defaults: no gradient, no direction and a zero-crossing cost of 1.
Costs Costs::make(std::span<const float> values, std::size_t width, std::size_t height, float centre, float window) {
    Costs c;
    c.width = width;
    c.height = height;
    const std::size_t m = width * height;
    c.gradient.assign(m, 0.0f);
    c.dir_x.assign(m, 0.0f);
    c.dir_y.assign(m, 0.0f);
    c.zero_cross.assign(m, 1.0f);
    if (!usable_image(values, width, height)) return c;
    const std::vector<float> n = windowed(values, m, centre, window);
    std::vector<float> laplacian(m, 0.0f);
    // Starting above zero keeps the normalising division defined for an image without edges.
    float most = 1e-6f;
    for (std::size_t y = 1; y + 1 < height; ++y) {
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const std::size_t k = y * width + x;
            const Gradient g = sobel(n, width, x, y);
            const float mag = std::sqrt(g.gx * g.gx + g.gy * g.gy);
            c.gradient[k] = mag;
            // Where the gradient is almost nil the direction stays (0, 0), which `tree` then
            // scores as neither along nor across an edge.
            if (mag > 1e-9f) {
                c.dir_x[k] = g.gx / mag;
                c.dir_y[k] = g.gy / mag;
            }
            laplacian[k] = n[k - 1] + n[k + 1] + n[k - width] + n[k + width] - 4 * n[k];
            if (mag > most) most = mag;
        }
    }
    for (float& g : c.gradient) g /= most;
    // On a change of sign the pixel nearer to zero is the crossing; a flat area counts as one.
    for (std::size_t y = 1; y + 1 < height; ++y) {
        // Needs the finished Laplacian, as it looks at all four neighbours. For 0.3 beside -0.1,
        // that pair marks only the -0.1 pixel; equal magnitudes mark both. Border entries are 0
        // and so never make a change of sign.
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const std::size_t k = y * width + x;
            const float j = laplacian[k];
            bool crossing = j == 0;
            for (const std::size_t q : {k - 1, k + 1, k - width, k + width})
                crossing = crossing || (j * laplacian[q] < 0 && std::fabs(j) <= std::fabs(laplacian[q]));
            if (crossing) c.zero_cross[k] = 0.0f;
        }
    }
    return c;
}

// Dijkstra's algorithm over the 8-connected pixels around the seed. It relies on link costs not
// being negative, which holds for the ranges that `make` and `train` produce. A seed off the image
// or arrays of the wrong size give a tree without links.
Tree Costs::tree(Pixel seed) const {
    Tree t;
    t.width = width;
    t.height = height;
    t.seed = seed;
    const std::size_t m = width * height;
    t.prev.assign(m, no_link);
    // Links are stored as 32-bit indices with `no_link` as the sentinel, so every pixel index has
    // to stay below it.
    if (m == 0 || m >= no_link || seed.x >= width || seed.y >= height) return t;
    if (gradient.size() != m || dir_x.size() != m || dir_y.size() != m || zero_cross.size() != m) return t;
    // Comparing before subtracting keeps the unsigned difference from wrapping when the seed is
    // near the left or top side.
    const std::size_t x0 = seed.x > reach ? seed.x - reach : 0, x1 = std::min(width - 1, seed.x + reach);
    const std::size_t y0 = seed.y > reach ? seed.y - reach : 0, y1 = std::min(height - 1, seed.y + reach);

    struct Step {
        std::ptrdiff_t dx, dy;
        float length, ux, uy;
    };
    static const std::array<Step, 8> steps = [] {
        std::array<Step, 8> s{};
        constexpr std::array<std::array<int, 2>, 8> d{{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        for (std::size_t i = 0; i < 8; ++i) {
            const auto dx = static_cast<float>(d[i][0]), dy = static_cast<float>(d[i][1]);
            const float l = std::sqrt(dx * dx + dy * dy);
            s[i] = {d[i][0], d[i][1], l, dx / std::max(l, 1e-6f), dy / std::max(l, 1e-6f)};
        }
        return s;
    }();
    const bool trained = learned.size() == bins;
    constexpr float pi = std::numbers::pi_v<float>;

    std::vector<float> dist(m, std::numeric_limits<float>::max());
    std::vector<std::uint8_t> visited(m, 0);
    std::vector<Node> heap;
    heap.reserve(4096);
    std::priority_queue<Node> queue(std::less<Node>{}, std::move(heap));
    const std::size_t s = seed.y * width + seed.x;
    dist[s] = 0;
    queue.push(Node{0.0f, static_cast<std::uint32_t>(s)});
    while (!queue.empty()) {
        const std::size_t p = queue.top().index;
        queue.pop();
        // Entries are never updated in the heap; a pixel is pushed again whenever its cost drops.
        // The first pop is the cheapest, and later ones are stale.
        if (visited[p]) continue;
        visited[p] = 1;
        const std::size_t px = p % width, py = p / width;
        // D(r) = (dir_y, −dir_x): the gradient direction turned a quarter turn, along the edge.
        const float ex = dir_y[p], ey = -dir_x[p];
        for (const Step& st : steps) {
            const std::size_t qx = px + static_cast<std::size_t>(st.dx), qy = py + static_cast<std::size_t>(st.dy);
            if (qx < x0 || qx > x1 || qy < y0 || qy > y1) continue;  // wraps below 0 to a huge value
            const std::size_t q = qy * width + qx;
            if (visited[q]) continue;
            const float g = gradient[q];
            // Once trained, half of the gradient term rewards strengths like those on the training
            // path. With g = 0.8 (bin 25) and a table value of 1 the term is 0.1, against 0.2
            // untrained.
            const float fg = trained ? 0.5f * (1 - g) + 0.5f * (1 - learned[bin_of(g)]) : 1 - g;
            const float fz = zero_cross[q];
            const float a = ex * st.ux + ey * st.uy;
            const float b = dir_y[q] * st.ux - dir_x[q] * st.uy;
            // Orients the link to agree with the edge at p, since an edge may be followed either
            // way.
            const float sign = a >= 0 ? 1.0f : -1.0f;
            // Rounding can push a dot product just past 1, where `acos` would return NaN.
            const float dp = std::clamp(sign * a, -1.0f, 1.0f), dq = std::clamp(sign * b, -1.0f, 1.0f);
            // 0 when the link runs along the edge at both pixels and 1 when it crosses both at
            // right angles or neither has a direction. It reaches 1.5 if the edge at q is reversed
            // while the link is at right angles to the edge at p.
            const float fd = (std::acos(dp) + std::acos(dq)) / pi;
            // The length factor makes a diagonal step cost 1.41 times a straight one with the same
            // terms, so paths gain nothing by zigzagging.
            const float c = dist[p] + st.length * (0.43f * fg + 0.43f * fz + 0.14f * fd);
            if (c < dist[q]) {
                dist[q] = c;
                t.prev[q] = static_cast<std::uint32_t>(p);
                queue.push(Node{c, static_cast<std::uint32_t>(q)});
            }
        }
    }
    return t;
}

// Walks the links from the target back to the seed, then reverses them, so the path runs seed
// first with both ends included. A target equal to the seed gives one pixel; one the tree did not
// reach gives an empty path.
std::vector<Pixel> Tree::path_to(Pixel target) const {
    const std::size_t m = width * height;
    if (target.x >= width || target.y >= height || seed.x >= width || seed.y >= height || prev.size() != m) return {};
    // A walk longer than any path in the window means a broken tree.
    const std::size_t limit = std::min<std::size_t>(2 * m, (2 * reach) * (2 * reach)) + 8;
    const std::size_t s = seed.y * width + seed.x;
    std::vector<Pixel> path;
    std::size_t n = target.y * width + target.x;
    while (true) {
        path.push_back({n % width, n / width});
        if (n == s) {
            std::reverse(path.begin(), path.end());
            return path;
        }
        if (path.size() >= limit || prev[n] == no_link) return {};
        n = prev[n];
    }
}

void Costs::train(std::span<const Pixel> path) {
    if (path.empty()) return;
    std::vector<float> bin = learned.size() == bins ? learned : std::vector<float>(bins, 0.0f);
    // The stored table peaks at 1, so its tallest bin counts as 0.6 of a pixel beside the new
    // path, where each pixel adds 1.
    for (float& b : bin) b *= 0.6f;
    for (const Pixel& p : path) {
        if (p.x >= width || p.y >= height) continue;
        const std::size_t k = p.y * width + p.x;
        if (k < gradient.size()) bin[bin_of(gradient[k])] += 1.0f;
    }
    std::vector<float> smooth(bins);
    // Spreads each count to the neighbouring bins, so similar strengths also profit: a single
    // count in bin 10 of an empty table ends as 0.5, 1, 0.5 in bins 9 to 11 after scaling. The end
    // bins stand in for their absent neighbour.
    for (std::size_t k = 0; k < bins; ++k)
        smooth[k] = 0.5f * bin[k] + 0.25f * bin[k == 0 ? 0 : k - 1] + 0.25f * bin[std::min(k + 1, bins - 1)];
    const float most = std::max(1e-6f, *std::max_element(smooth.begin(), smooth.end()));
    for (float& v : smooth) v /= most;
    learned = std::move(smooth);
}

}  // namespace qrv::livewire
