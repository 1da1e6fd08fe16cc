// Speed of interactive region growing on a synthetic 0.7 mm CT of 512×512×300 voxels: the press
// (seed, grown to level 1) and the level changes of a drag. Prints its figures; run it from
// build/release as bench_region_grow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "support/timing.hpp"

namespace {

using qrv::segmentation::GrowState;

// A noisy body (soft tissue 40 HU, fat −100 HU) in air with a 60 HU liver-like organ and a spine
// of 700 HU, on an isotropic 0.7 mm lattice.
qrv::volume::Volume phantom() {
    qrv::volume::Volume v;
    v.dims = {512, 512, 300};
    v.spacing = {0.7, 0.7, 0.7};
    v.voxels.resize(v.dims[0] * v.dims[1] * v.dims[2], 0);
    qrv::par::for_each_index(v.dims[2], [&](std::size_t z) {
        for (std::size_t y = 0; y < 512; ++y)
            for (std::size_t x = 0; x < 512; ++x) {
                const double px = (double(x) - 256) * 0.7, py = (double(y) - 256) * 0.7, pz = (double(z) - 150) * 0.7;
                // Deterministic noise of ±20 HU.
                std::uint32_t h = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u ^ z * 83492791u);
                h ^= h >> 13;
                h *= 0x5bd1e995u;
                h ^= h >> 15;
                const double noise = double(h % 41) - 20.0;
                double hu = -1000;
                const double body = (px / 165) * (px / 165) + (py / 120) * (py / 120);
                if (body <= 1.0) hu = body > 0.8 ? -100 : 40;
                const double lx = (px + 50) / 80, ly = (py + 10) / 60, lz = pz / 70;
                if (lx * lx + ly * ly + lz * lz <= 1.0) hu = 60;
                if (std::hypot(px, py - 70) <= 15) hu = 700;
                if (hu > -1000) hu += noise;
                v.voxels[x + 512 * (y + 512 * z)] = static_cast<std::int16_t>(hu);
            }
    });
    v.update_range();
    return v;
}

using qrv::bench::median;
using qrv::bench::ms_of;

}  // namespace

int main() {
    const qrv::volume::Volume v = phantom();
    const std::array<std::size_t, 3> seed{256 - 71, 256 - 14, 150};  // inside the organ
    fmt::print("region growing on a {}x{}x{} CT of {} mm voxels, seed ({}, {}, {}) at {} HU\n", v.dims[0], v.dims[1],
               v.dims[2], v.spacing.x, seed[0], seed[1], seed[2], v.at(seed[0], seed[1], seed[2]));

    GrowState g;
    std::vector<double> fresh, reused;
    for (int i = 0; i < 7; ++i) {
        g.release();  // as the slice view does after every stroke: the next press allocates anew
        fresh.push_back(ms_of([&] { (void)g.seed(v, seed); }));
    }
    for (int i = 0; i < 7; ++i) reused.push_back(ms_of([&] { (void)g.seed(v, seed); }));
    fmt::print("search box {}x{}x{} voxels\n", g.box_size()[0], g.box_size()[1], g.box_size()[2]);
    fmt::print("seed (press, level 1) after release: {:8.2f} ms median of 7, {} voxels selected\n", median(fresh),
               g.selected().size());
    fmt::print("seed (press, level 1), state reused: {:8.2f} ms median of 7\n", median(reused));

    // A drag: the level moves up in small steps, then back down.
    std::vector<double> up, down;
    float level = 1.0f;
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        level += 0.05f;
        up.push_back(ms_of([&] { (void)g.set_level(v, level); }));
        most = g.selected().size();
    }
    fmt::print("level 1 -> {:.2f} in 40 steps of 0.05: median {:.2f} ms, slowest {:.2f} ms, {} voxels at the end\n",
               level, median(up), *std::max_element(up.begin(), up.end()), most);
    for (int i = 0; i < 40; ++i) {
        level -= 0.05f;
        down.push_back(ms_of([&] { (void)g.set_level(v, level); }));
    }
    fmt::print("level back down in 40 steps (reselection only): median {:.3f} ms, slowest {:.3f} ms\n", median(down),
               *std::max_element(down.begin(), down.end()));
    for (float jump : {1.5f, 2.0f, 4.0f}) {
        (void)g.seed(v, seed);
        const double t = ms_of([&] { (void)g.set_level(v, jump); });
        fmt::print("one jump from level 1 to {}: {:.2f} ms, {} voxels, capped {}\n", jump, t, g.selected().size(),
                   g.capped());
    }
    return 0;
}
