/*
 * Checks how a volume is prepared for the network (canonical axis order, intensity clipping and
 * scaling, foreground crop) and how arrays are cropped and resized. Stored cases from segvol_cases
 * compare the results with numpy and torch, while small volumes built by make_volume have answers
 * that can be worked out by hand. Masks are taken back to the series' grid through the same
 * Prepared object that produced the crop, since it holds the axes, flips and crop start that the
 * way back needs.
 */
#include "segvol/preprocess.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "support/segvol_refs.hpp"

namespace qrv::segvol::preprocess {
namespace {

using testing::segvol_cases;

// Values are listed with x fastest, then y, then z. Their number is not checked against `dims`,
// which lets the refusal test build volumes that contradict themselves. The default directions are
// rows +X, columns +Y and slices +Z.
volume::Volume make_volume(Extent dims, std::vector<std::int16_t> values, geometry::Vec3 row = {1, 0, 0},
                           geometry::Vec3 col = {0, 1, 0}, geometry::Vec3 normal = {0, 0, 1}) {
    volume::Volume v;
    v.dims = dims;
    v.voxels.assign(values.begin(), values.end());
    v.row_dir = row;
    v.col_dir = col;
    v.normal = normal;
    return v;
}

// Distance in units in the last place between two finite floats.
std::int64_t ulps(float a, float b) {
    // Float bits are sign and magnitude, so negative values count backwards as integers. The key
    // turns them round into one rising line: -0.0 has the bits of INT32_MIN and maps to 0, the
    // same as +0.0, and the next float below it maps to -1. The 64-bit type keeps the difference
    // of two keys from overflowing.
    auto key = [](float f) {
        const auto i = std::bit_cast<std::int32_t>(f);
        return i < 0 ? std::int64_t{INT32_MIN} - i : std::int64_t{i};
    };
    return std::llabs(key(a) - key(b));
}

geometry::Vec3 vec(const nlohmann::json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

TEST(SegvolPrepare, MatchesNumpyReferenceOnAnyWorkerCount) {
    const auto cases = segvol_cases("prepare");
    ASSERT_EQ(cases.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& p = c.params;
        const Extent dims = p["dims"].get<Extent>();
        const auto& raw = c.arrays.at("volume");
        std::vector<std::int16_t> vox(raw.size());
        // The reference file stores the voxels as floats; they go back to the 16-bit integers a
        // volume is built from here.
        std::transform(raw.begin(), raw.end(), vox.begin(), [](float f) { return static_cast<std::int16_t>(f); });
        const auto vol = make_volume(dims, vox, vec(p["row_dir"]), vec(p["col_dir"]), vec(p["normal"]));

        std::vector<float> values(raw.begin(), raw.end());
        const ForegroundStats st = foreground_stats(values);
        // The order low, high, mean, std has to match the order of the "stats" array in the
        // reference.
        const std::array<float, 4> got{st.low, st.high, st.mean, st.std};
        for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(ulps(got[i], p["stats"][i].get<float>()), 1) << "stat " << i;

        // One worker and 32 must give bit-identical data, so the way work is split may not
        // influence any rounding. Only the comparison with numpy is allowed one ulp.
        const auto one = par::with_threads(1, [&] { return prepare(vol); });
        const auto many = par::with_threads(32, [&] { return prepare(vol); });
        ASSERT_TRUE(one.has_value()) << one.error().chain();
        ASSERT_TRUE(many.has_value());
        EXPECT_EQ(one->data, many->data);
        EXPECT_EQ(one->axes, p["axes"].get<Extent>());
        // The extra parentheses keep the comma inside std::array<bool, 3> from splitting the
        // macro's arguments.
        EXPECT_EQ(one->flips, (p["flips"].get<std::array<bool, 3>>()));
        EXPECT_EQ(one->canonical_dims, p["canonical_dims"].get<Extent>());
        EXPECT_EQ(one->crop_start, p["crop_start"].get<Extent>());
        EXPECT_EQ(one->dims, p["crop_size"].get<Extent>());
        const auto& want = c.arrays.at("data");
        ASSERT_EQ(one->data.size(), want.size());
        std::int64_t worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, ulps(one->data[i], want[i]));
        EXPECT_LE(worst, 1);
        EXPECT_EQ(*std::min_element(one->data.begin(), one->data.end()) >= 0.0f, true);
    }
}

// Percentiles: foregrounds of 1, 1001 and 2001 values above a background of zeros.
TEST(SegvolPrepare, PercentilesOfTheForeground) {
    // The expected bounds lie 0.0005 of the way in from either end of the sorted foreground, with
    // linear interpolation. For n = 1001 that is rank 0.5, giving 1000 + 2·0.5 = 1001, and rank
    // 999.5, giving 2999. For n = 2001 the ranks are 1 and 1999, giving 1002 and 4998.
    struct Case {
        std::size_t n;
        float low, high;
    };
    // Foreground values 1000 + i·2 for i in [0, n) (all above the global mean).
    for (const Case c : {Case{1, 1000, 1000}, Case{1001, 1001, 2999}, Case{2001, 1002, 4998}}) {
        SCOPED_TRACE(c.n);
        // The foreground is written backwards into every third place, so the result cannot lean on
        // sorted input. The number of zeros matters: for n = 2001 the global mean is 2001·3000 /
        // 6008, about 999.2, just below the smallest foreground value. A much larger n would need
        // more zeros.
        std::vector<float> v(3 * c.n + 5, 0.0f);
        for (std::size_t i = 0; i < c.n; ++i) v[v.size() - 1 - 3 * i] = 1000.0f + 2.0f * static_cast<float>(i);
        const auto st = foreground_stats(v);
        EXPECT_EQ(st.low, c.low);
        EXPECT_EQ(st.high, c.high);
        EXPECT_FLOAT_EQ(st.mean, 1000.0f + static_cast<float>(c.n - 1));
    }
}

// No voxel exceeds the mean here, so there is no foreground to crop to, and low must still be 77.
// The scaling has no spread to divide by; a NaN from it would fail the comparison with 0.
TEST(SegvolPrepare, UniformVolumeKeepsTheWholeBox) {
    const auto vol = make_volume({4, 3, 2}, std::vector<std::int16_t>(24, 77));
    const auto p = prepare(vol);
    ASSERT_TRUE(p.has_value());
    const auto st = foreground_stats(std::vector<float>(24, 77.0f));
    EXPECT_EQ(st.std, 0.0f);
    EXPECT_EQ(st.low, 77.0f);
    EXPECT_EQ(p->dims, p->canonical_dims);
    EXPECT_EQ(p->crop_start, (Extent{0, 0, 0}));
    EXPECT_TRUE(std::all_of(p->data.begin(), p->data.end(), [](float x) { return x == 0.0f; }));
}

// Head first, rows +X, columns +Y, slices +Z: canonical (0, 0, 0) is the last column and row of
// slice 0; values below `low` never widen the crop; values far above `high` equal it.
TEST(SegvolPrepare, HeadFirstOrderClippingAndCrop) {
    // Three different lengths make a swapped pair of axes show up in the dims.
    const std::size_t nx = 6, ny = 5, nz = 4;
    std::vector<std::int16_t> v(nx * ny * nz, -1000);
    auto at = [&](std::size_t x, std::size_t y, std::size_t z) -> std::int16_t& { return v[(z * ny + y) * nx + x]; };
    // A block of tissue with a gradient, a very bright voxel and a very dark one inside it.
    for (std::size_t z = 1; z < 3; ++z)
        for (std::size_t y = 1; y < 4; ++y)
            for (std::size_t x = 2; x < 5; ++x) at(x, y, z) = static_cast<std::int16_t>(100 + 10 * (x + y + z));
    // Both odd voxels replace corners of the tissue block. Its neighbours still reach every face,
    // so the crop is the same with or without them.
    at(4, 3, 2) = 30000;
    at(2, 1, 1) = -2000;  // far below the foreground: clipped to `low`
    const auto vol = make_volume({nx, ny, nz}, v);
    const auto p = prepare(vol);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->axes, (Extent{2, 1, 0}));
    EXPECT_EQ(p->flips, (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(p->canonical_dims, (Extent{nz, ny, nx}));

    // Canonical c = (z, ny-1-y, nx-1-x): the tissue spans z 1..2, y 1..3, x 2..4; the dark
    // voxel at (2, 1, 1) is as low as the background and does not count.
    EXPECT_EQ(p->crop_start, (Extent{1, 1, 1}));
    EXPECT_EQ(p->dims, (Extent{2, 3, 3}));
    // Takes volume coordinates to an index in the cropped data by undoing the flips and
    // subtracting the crop start of 1 on each axis. Voxel (4, 3, 2) becomes (1, 0, 0), index 9.
    // The subtraction is unsigned, so it holds only for voxels inside the crop.
    auto prep = [&](std::size_t x, std::size_t y, std::size_t z) {
        const std::size_t c0 = z - 1, c1 = ny - 1 - y - 1, c2 = nx - 1 - x - 1;
        return p->data[(c0 * p->dims[1] + c1) * p->dims[2] + c2];
    };
    EXPECT_EQ(prep(2, 1, 1), 0.0f);
    EXPECT_EQ(prep(4, 3, 2), 1.0f);
    // The bright voxel equals what a voxel at `high` gets: the greatest value, 1.
    const auto st = foreground_stats(std::vector<float>(v.begin(), v.end()));
    EXPECT_LT(st.high, 30000.0f);

    // Mask return: prepared (0, 0, 0) is canonical (1, 1, 1): volume voxel (nx-2, ny-2, 1).
    std::vector<std::uint8_t> mask(p->data.size(), 0);
    mask[0] = 255;
    const auto back = p->mask_to_volume_grid(mask, vol);
    ASSERT_EQ(back.size(), v.size());
    EXPECT_EQ(std::count(back.begin(), back.end(), 255), 1);
    // Canonical (1, 1, 1) is z = 1, y = 5-1-1 = 3 and x = 6-1-1 = 4, which is index (1·5 + 3)·6 +
    // 4 = 52.
    EXPECT_EQ(back[(1 * ny + (ny - 2)) * nx + (nx - 2)], 255);
    // A full mask covers exactly the crop box.
    std::fill(mask.begin(), mask.end(), 1);
    const auto full = p->mask_to_volume_grid(mask, vol);
    EXPECT_EQ(std::accumulate(full.begin(), full.end(), std::size_t{0}), 2u * 3u * 3u);
    EXPECT_EQ(full[(1 * ny + 1) * nx + 1], 0);  // outside the box: x = 1
}

TEST(SegvolPrepare, HeadFirstCanonicalOriginWithoutCrop) {
    // Voxels 1 … 12: those at or below `low` drop out of the crop, so the mapping goes through
    // both the flips and the crop start.
    const std::size_t nx = 3, ny = 2, nz = 2;
    std::vector<std::int16_t> v(nx * ny * nz);
    std::iota(v.begin(), v.end(), std::int16_t{1});
    const auto vol = make_volume({nx, ny, nz}, v);
    const auto p = prepare(vol);
    ASSERT_TRUE(p.has_value());
    std::vector<std::uint8_t> mask(p->data.size(), 0);
    mask[0] = 7;
    const auto back = p->mask_to_volume_grid(mask, vol);
    // If the mark were lost, `at` would be 12 and z would come out as 2, past the last slice, so
    // the checks below would fail.
    const std::size_t at = std::find(back.begin(), back.end(), 7) - back.begin();
    const std::size_t x = at % nx, y = (at / nx) % ny, z = at / (nx * ny);
    EXPECT_EQ(x, p->canonical_dims[2] - 1 - p->crop_start[2]);
    EXPECT_EQ(y, p->canonical_dims[1] - 1 - p->crop_start[1]);
    EXPECT_EQ(z, p->crop_start[0]);
}

TEST(SegvolPrepare, RefusesVolumesWithoutVoxels) {
    // The cases are an empty axis, 7 values for 8 voxels, and dims whose product 2^66 wraps to 0
    // in 64 bits.
    for (auto [dims, n] : {std::pair{Extent{0, 3, 3}, std::size_t{0}}, std::pair{Extent{2, 2, 2}, std::size_t{7}},
                           std::pair{Extent{1u << 22, 1u << 22, 1u << 22}, std::size_t{1}}}) {
        const auto vol = make_volume(dims, std::vector<std::int16_t>(n, 5));
        const auto p = prepare(vol);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().chain(), "the volume has no voxels");
    }
}

TEST(SegvolPrepare, RefusesWorkingVolumesBeyondMemory) {
    // 10^15 voxels at 16 bytes make 1.6·10^16 bytes, which is the 16000000 in the message when
    // counted in units of 10^9.
    const auto r = check_memory({100000, 100000, 100000}, checked_bytes({100000, 100000, 100000}, 16));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain().find("the SegVol working volume of 100000×100000×100000 voxels needs 16000000"),
              std::string::npos)
        << r.error().chain();
    // The true size, 2^92 bytes, does not fit in 64 bits, so the result sticks at the maximum
    // instead of wrapping to a small number that would pass the memory check.
    EXPECT_EQ(checked_bytes({1u << 30, 1u << 30, 1u << 30}, 4), UINT64_MAX);
    EXPECT_TRUE(check_memory({10, 10, 10}, 4000).has_value());
}

TEST(SegvolCrop, CopiesTheBox) {
    std::vector<float> a(4 * 3 * 5);
    std::iota(a.begin(), a.end(), 0.0f);
    // The last axis runs fastest: the box starts at (1·3 + 2)·5 + 1 = 26, and each step along the
    // first axis adds 15.
    const auto c = crop(a, {4, 3, 5}, {1, 2, 1}, {3, 1, 3});
    EXPECT_EQ(c, (std::vector<float>{26, 27, 28, 41, 42, 43, 56, 57, 58}));
}

TEST(SegvolResize, MatchesTorch) {
    const auto cases = segvol_cases("resize");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Extent from = c.params["from"].get<Extent>(), to = c.params["to"].get<Extent>();
        const auto& in = c.arrays.at("input");
        const auto tri = resize_trilinear(in, from, to);
        const auto& want = c.arrays.at("trilinear");
        ASSERT_EQ(tri.size(), want.size());
        for (std::size_t i = 0; i < tri.size(); ++i) ASSERT_NEAR(tri[i], want[i], 1e-6) << i;
        // Nearest picks copy input values without arithmetic, so they must match exactly, while
        // trilinear results get a tolerance.
        EXPECT_EQ(resize_nearest_exact(in, from, to), c.arrays.at("nearest"));
        if (from == to) {
            EXPECT_EQ(tri, in);
        }
    }
}

// The index each target position reads along one axis (the others kept at length 1).
std::vector<float> nearest_picks(std::size_t from, std::size_t to) {
    // Each input value is its own index, so the output shows directly which element was read.
    std::vector<float> a(from);
    std::iota(a.begin(), a.end(), 0.0f);
    return resize_nearest_exact(a, {1, 1, from}, {1, 1, to});
}

TEST(SegvolResize, NearestPicks) {
    // Target i reads floor((i + 0.5)·from / to), the source cell under its centre. From 3 to 2 the
    // positions are 0.75 and 2.25, so 0 and 2 are read and 1 is skipped.
    EXPECT_EQ(nearest_picks(4, 2), (std::vector<float>{1, 3}));
    EXPECT_EQ(nearest_picks(2, 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(nearest_picks(3, 2), (std::vector<float>{0, 2}));
    const auto p = nearest_picks(256, 32);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(p[i], static_cast<float>(4 + 8 * i));
    // Along the first axis too.
    std::vector<float> a{10, 20, 30, 40};
    EXPECT_EQ(resize_nearest_exact(a, {4, 1, 1}, {2, 1, 1}), (std::vector<float>{20, 40}));
}

TEST(SegvolResize, TrilinearEdges) {
    const std::vector<float> two{4, 8};
    // Sample positions are (i + 0.5)·2/4 - 0.5 = -0.25, 0.25, 0.75 and 1.25. The outer two are
    // clamped to the ends, giving 4 and 8; the inner two blend to 5 and 7.
    EXPECT_EQ(resize_trilinear(two, {1, 2, 1}, {1, 4, 1}), (std::vector<float>{4, 5, 7, 8}));
    std::vector<float> ramp(64);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    // The step is a quarter: positions for 0 and 1 are -0.375 and -0.125, both clamped to 0,
    // position 2 is 0.125, and position 255 is 63.375, clamped to 63.
    const auto up = resize_trilinear(ramp, {64, 1, 1}, {256, 1, 1});
    EXPECT_EQ(up[0], 0.0f);
    EXPECT_EQ(up[1], 0.0f);
    EXPECT_EQ(up[2], 0.125f);
    EXPECT_EQ(up[255], 63.0f);
}

}  // namespace
}  // namespace qrv::segvol::preprocess
