// The eligible voxels of a registration on a region: every pyramid level's list against a brute
// force over the whole level (every voxel with a +1 neighbour, at or above the threshold, never
// NaN, whose nearest region voxel is set), on lattices straight, flipped and turned, with the
// region at the lattice's edges and inside it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "registration/reg_image.hpp"
#include "registration/region.hpp"

namespace qrv::registration {
namespace {

struct Case {
    const char* name;
    std::array<std::size_t, 3> dims;
    Vec3 spacing;
    Vec3 row, column, normal;
    std::array<std::size_t, 3> seed_voxel;  // the structure: one voxel grown by the margin
    double margin_mm;
    double band_mm;
};

std::vector<std::uint32_t> brute_force(const RegImage& im, float threshold, const RegionMask& region) {
    std::vector<std::uint32_t> out;
    const std::size_t nx = im.dims[0], ny = im.dims[1], nz = im.dims[2];
    if (nx < 2 || ny < 2 || nz < 2) return out;
    for (std::size_t k = 0; k + 1 < nz; ++k)
        for (std::size_t j = 0; j + 1 < ny; ++j)
            for (std::size_t i = 0; i + 1 < nx; ++i) {
                const std::size_t at = (k * ny + j) * nx + i;
                const float v = im.voxels[at];
                if (!(v >= threshold) || std::isnan(v)) continue;
                if (!region.contains_nearest(im.position(double(i), double(j), double(k)))) continue;
                out.push_back(static_cast<std::uint32_t>(at));
            }
    return out;
}

// The texture's middle value, at every level.
constexpr float kThreshold = 255.5f;

TEST(RegionSampling, EveryLevelTakesTheVoxelsABruteForceTakes) {
    const double c = std::cos(0.5), s = std::sin(0.5);
    const Case cases[] = {
        {"straight, inside", {40, 36, 20}, {1.0, 1.2, 2.5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {20, 18, 10}, 6.0, 0.0},
        {"straight, at the low corner",
         {40, 36, 20},
         {1.0, 1.0, 2.0},
         {1, 0, 0},
         {0, 1, 0},
         {0, 0, 1},
         {0, 0, 0},
         5.0,
         0.0},
        {"straight, at the high corner",
         {41, 37, 19},
         {0.9, 0.9, 3.0},
         {1, 0, 0},
         {0, 1, 0},
         {0, 0, 1},
         {40, 36, 18},
         9.0,
         0.0},
        {"flipped rows and slices",
         {40, 36, 20},
         {1.0, 1.0, 2.0},
         {-1, 0, 0},
         {0, 1, 0},
         {0, 0, -1},
         {12, 25, 6},
         5.0,
         0.0},
        {"turned in plane", {40, 36, 20}, {1.0, 1.0, 2.0}, {c, s, 0}, {-s, c, 0}, {0, 0, 1}, {22, 14, 9}, 5.0, 0.0},
        {"with a band", {40, 36, 20}, {1.0, 1.0, 2.0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {30, 10, 15}, 5.0, 3.0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        volume::Volume v;
        v.dims = cs.dims;
        v.spacing = cs.spacing;
        v.origin = {-17.25, 4.5, -30.0};
        v.row_dir = cs.row;
        v.col_dir = cs.column;
        v.normal = cs.normal;
        const std::size_t n = cs.dims[0] * cs.dims[1] * cs.dims[2];
        v.voxels.resize(n);
        // A reproducible texture, half of it under the threshold (a NaN cannot come from 16 bits:
        // one is set on the float image).
        std::uint64_t st = 0x1234567u;
        for (auto& x : v.voxels) {
            st = st * 6364136223846793005ULL + 1442695040888963407ULL;
            x = static_cast<std::int16_t>(static_cast<int>(st >> 54) - 256);
        }
        std::vector<std::uint8_t> m(n, 0);
        m[(cs.seed_voxel[2] * cs.dims[1] + cs.seed_voxel[1]) * cs.dims[0] + cs.seed_voxel[0]] = 1;
        const auto region = RegionMask::from_mask(v, m, "GTV", cs.margin_mm);
        ASSERT_TRUE(region);
        RegImage full = RegImage::from_volume(v);
        full.voxels[n / 2] = std::numeric_limits<float>::quiet_NaN();
        auto levels = build_pyramid(std::move(full), 3);
        for (std::size_t l = 0; l < levels.size(); ++l) {
            SCOPED_TRACE(l);
            RegImage& lv = levels[l];
            lv.prepare_sampling(kThreshold, &*region, cs.band_mm);
            if (cs.band_mm > 0.0) {
                // The band takes voxels under the threshold too: every listed voxel lies in the
                // region, and the band's list holds every voxel the plain threshold takes there.
                RegImage plain = lv;
                plain.prepare_sampling(kThreshold, &*region);
                for (const std::uint32_t at : lv.eligible)
                    EXPECT_TRUE(region->contains_nearest(lv.position_of_index(at)));
                EXPECT_TRUE(std::includes(lv.eligible.begin(), lv.eligible.end(), plain.eligible.begin(),
                                          plain.eligible.end()));
                EXPECT_GT(lv.eligible.size(), plain.eligible.size());
                continue;
            }
            const auto want = brute_force(lv, kThreshold, *region);
            if (l + 1 == levels.size()) {
                EXPECT_FALSE(want.empty());
            }
            EXPECT_EQ(lv.eligible, want);
        }
    }
}

}  // namespace
}  // namespace qrv::registration
