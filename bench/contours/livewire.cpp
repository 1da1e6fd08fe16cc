// Speed of the live wire on a 512 × 512 CT slice: the cost maps (once per slice and display window),
// the shortest-path tree from an anchor in the middle of the slice (a full window of 441 × 441
// pixels, once per click), training, and the per-frame path read-out. Prints its figures; run it
// from build/release as bench_livewire.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "contours/livewire.hpp"
#include "support/timing.hpp"

namespace {

using qrv::livewire::Costs;
using qrv::livewire::Pixel;

// A body slice: soft tissue and fat in air, a liver-like organ, a spine and ±20 HU of noise.
std::vector<float> slice(std::size_t n) {
    std::vector<float> v(n * n);
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x) {
            const double px = (double(x) - 256) * 0.7, py = (double(y) - 256) * 0.7;
            std::uint32_t h = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            double hu = -1000;
            const double body = (px / 165) * (px / 165) + (py / 120) * (py / 120);
            if (body <= 1.0) hu = (body > 0.8 ? -100 : 40) + double(h % 41) - 20.0;
            const double lx = (px + 50) / 80, ly = (py + 10) / 60;
            if (lx * lx + ly * ly <= 1.0) hu = 60 + double(h % 41) - 20.0;
            if (std::hypot(px, py - 70) <= 15) hu = 700;
            v[y * n + x] = static_cast<float>(hu);
        }
    return v;
}

using qrv::bench::median;
using qrv::bench::ms_of;

}  // namespace

int main() {
    const std::size_t n = 512;
    const std::vector<float> img = slice(n);
    fmt::print("live wire on a {}x{} slice, soft-tissue window (centre 40, width 400)\n", n, n);

    Costs costs;
    std::vector<double> make;
    for (int i = 0; i < 9; ++i) make.push_back(ms_of([&] { costs = Costs::make(img, n, n, 40, 400); }));
    fmt::print("cost maps:            {:8.2f} ms median of 9\n", median(make));

    const Pixel anchor{256 - 30, 256 - 14};  // at the organ's edge, a full 441 x 441 window inside the slice
    qrv::livewire::Tree tree;
    std::vector<double> grow;
    for (int i = 0; i < 9; ++i) grow.push_back(ms_of([&] { tree = costs.tree(anchor); }));
    std::size_t reached = 0;
    for (const std::uint32_t p : tree.prev) reached += p != qrv::livewire::no_link;
    fmt::print("tree (untrained):     {:8.2f} ms median of 9, slowest {:.2f} ms, {} pixels linked (budget 50 ms)\n",
               median(grow), *std::max_element(grow.begin(), grow.end()), reached);

    std::vector<Pixel> path;
    const double walk = ms_of([&] { path = tree.path_to({anchor.x + 200, anchor.y + 150}); });
    fmt::print("path to a far pixel:  {:8.3f} ms, {} pixels\n", walk, path.size());
    const double train = ms_of([&] { costs.train(path); });
    std::vector<double> trained;
    for (int i = 0; i < 9; ++i) trained.push_back(ms_of([&] { tree = costs.tree(anchor); }));
    fmt::print("training:             {:8.3f} ms; tree (trained): {:.2f} ms median of 9\n", train, median(trained));
    return 0;
}
