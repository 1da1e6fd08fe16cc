// Cost of DoseGrid::sample_uvw, the per-pixel dose lookup of the views, the DVH and the masks:
// 10^8 calls each on a 200 × 200 × 150 grid with evenly and unevenly spaced frames, with the
// allocations those calls make (counted by a replaced global operator new; must be 0). Beside it,
// as a reference, the same interpolation with a binary search for the frame on every call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "rt/rtdose.hpp"
#include "support/alloc_count.hpp"

using qrv_bench::g_allocs;

namespace {

using qrv::rtdose::DoseGrid;

constexpr long CALLS = 100'000'000;
// A power of two, so `i & (POINTS - 1)` in run wraps the index without a division: call 65,536
// takes point 0 again. It also equals 256 × 256, which lets main lay the scan out as a square
// image; changing it breaks both unless they change along with it.
constexpr std::size_t POINTS = 1 << 16;

// The fixed seed gives the same grid in each run. Offsets start at 0 and grow by 2.5, or by at
// least 0.5 when uneven, so they strictly increase, which the binary search and the division by a
// frame gap in sample_binary rely on.
DoseGrid make_grid(bool even) {
    DoseGrid g;
    g.cols = 200;
    g.rows = 200;
    g.frames = 150;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(0.5, 4.5);
    g.frame_offsets.push_back(0.0);
    for (std::size_t k = 1; k < g.frames; ++k)
        g.frame_offsets.push_back(g.frame_offsets.back() + (even ? 2.5 : step(rng)));
    g.dose.resize(g.cols * g.rows * g.frames);
    // The multiplier scatters neighbouring voxels over 0 to 69.99, so interpolation has real
    // differences to work on: voxel 1 gives 761 and so 7.61, voxel 2 gives 1522 and so 15.22.
    for (std::size_t i = 0; i < g.dose.size(); ++i) g.dose[i] = static_cast<float>((i * 2654435761u) % 7000) * 0.01f;
    return g;
}

// Plain trilinear sampling with a binary search for the frame on every call.
std::optional<float> sample_binary(const DoseGrid& g, double u, double v, double w) {
    // Written as a negated "inside" test so that a NaN coordinate, for which the comparisons are
    // false, gives nullopt before any cast to an index. Both bounds are inclusive: u = 199 is
    // accepted on 200 columns.
    if (!(u >= 0 && v >= 0 && u <= double(g.cols - 1) && v <= double(g.rows - 1))) return std::nullopt;
    const auto& o = g.frame_offsets;
    if (!(w >= o.front() && w <= o.back())) return std::nullopt;
    // upper_bound finds the first offset above w, so the frames around w are m - 1 and m. With
    // even spacing w = 6 gives m = 3, frames 2 and 3, and t = (6 - 5) / 2.5 = 0.4. At the last
    // offset m equals the frame count, and both indices clamp to the last frame.
    std::size_t m = static_cast<std::size_t>(std::upper_bound(o.begin(), o.end(), w) - o.begin());
    const std::size_t f1 = std::min(m, g.frames - 1), f0 = m == 0 ? 0 : std::min(m - 1, g.frames - 1);
    // When both frames are the same the gap is zero, so the division is skipped and t is 0.
    const float t = f1 == f0 ? 0.0f : static_cast<float>((w - o[f0]) / (o[f1] - o[f0]));
    const std::size_t c0 = static_cast<std::size_t>(u), r0 = static_cast<std::size_t>(v);
    // At u = 199 the next column would be 200, outside the row; clamping makes both columns 199,
    // and fu is 0 there anyway.
    const std::size_t c1 = std::min(c0 + 1, g.cols - 1), r1 = std::min(r0 + 1, g.rows - 1);
    const float fu = static_cast<float>(u - double(c0)), fv = static_cast<float>(v - double(r0));
    auto plane = [&](std::size_t f) {
        const float* d = g.dose.data() + f * g.rows * g.cols;
        const float a = d[r0 * g.cols + c0] + fu * (d[r0 * g.cols + c1] - d[r0 * g.cols + c0]);
        const float b = d[r1 * g.cols + c0] + fu * (d[r1 * g.cols + c1] - d[r1 * g.cols + c0]);
        return a + fv * (b - a);
    };
    const float A = plane(f0), B = plane(f1);
    return A + t * (B - A);
}

struct Point {
    double u, v, w;
};

template <class F>
void run(const char* what, const DoseGrid& g, const std::vector<Point>& pts, F&& sample) {
    // Sum and hits are printed at the end, which gives the results a use and keeps the optimiser
    // from dropping the calls.
    double sum = 0.0;
    long hits = 0;
    const long before = g_allocs.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < CALLS; ++i) {
        const Point& p = pts[static_cast<std::size_t>(i) & (POINTS - 1)];
        if (auto d = sample(g, p.u, p.v, p.w)) {
            sum += *d;
            ++hits;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    const long allocs = g_allocs.load() - before;
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(CALLS);
    std::printf("%-46s %7.2f ns/call  allocations %ld  (hits %ld, checksum %.6g)\n", what, ns, allocs, hits, sum);
}

}  // namespace

int main() {
    std::printf("sample_uvw: %ld calls per row, 200 x 200 x 150 grid, one thread\n", CALLS);
    std::printf(
        "scan: a 256 x 256 plane swept row by row at one depth, as a view renders it;\n"
        "random: points anywhere in the grid (mostly cache misses)\n");
    for (bool even : {true, false}) {
        const DoseGrid g = make_grid(even);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(0, 199), v(0, 199), w(0, g.frame_offsets.back());
        std::vector<Point> random(POINTS), scan(POINTS);
        for (auto& p : random) p = {u(rng), v(rng), w(rng)};
        // One draw serves the whole scan, so its points share the same pair of frames and differ
        // just in column and row.
        const double depth = w(rng);
        for (std::size_t i = 0; i < POINTS; ++i)
            scan[i] = {static_cast<double>(i % 256) * (199.0 / 255.0), static_cast<double>(i / 256) * (199.0 / 255.0),
                       depth};
        const char* spacing = even ? "even" : "uneven";
        auto ours = [](const DoseGrid& d, double a, double b, double c) { return d.sample_uvw(a, b, c); };
        for (const auto* pts : {&scan, &random}) {
            const char* pattern = pts == &scan ? "scan" : "random";
            char label[96];
            std::snprintf(label, sizeof label, "sample_uvw, %s offsets, %s", spacing, pattern);
            run(label, g, *pts, ours);
            std::snprintf(label, sizeof label, "binary-search reference, %s, %s", spacing, pattern);
            run(label, g, *pts, sample_binary);
        }
    }
    return 0;
}
