// The axial stack: windowing to bytes, the orientation whatever the acquisition order, the way
// back to the volume's voxels and the network input of a slice; the propagation's slice range and
// its largest-component clean-up; the tracker's memory and pointer selection.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "medsam2/infer.hpp"
#include "medsam2/preprocess.hpp"
#include "medsam2/track.hpp"

namespace qrv::medsam2 {
namespace {

using preprocess::Index3;
using preprocess::Prepared;

// Voxels run with x fastest, so (x, y, z) sits at x + dims[0] · (y + dims[1] · z). The three
// spacings differ so that a test can tell which axis was picked.
volume::Volume make_volume(std::array<std::size_t, 3> dims, geometry::Vec3 row, geometry::Vec3 col,
                           geometry::Vec3 normal) {
    volume::Volume v;
    v.dims = dims;
    v.row_dir = row;
    v.col_dir = col;
    v.normal = normal;
    v.spacing = {1.0, 2.0, 3.0};
    v.voxels.resize(dims[0] * dims[1] * dims[2]);
    // Every voxel its own value, so a byte tells where it came from.
    for (std::size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = static_cast<std::int16_t>(i);
    return v;
}

TEST(Medsam2Stack, WindowMapsValuesToBytes) {
    volume::Volume v = make_volume({5, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    const std::int16_t vals[] = {-100, 0, 50, 100, 200};
    std::copy(std::begin(vals), std::end(vals), v.voxels.begin());
    struct Case {
        float lo, hi;
        std::vector<std::uint8_t> bytes;
    };
    // Bytes are (value - min) / (max - min) · 255, cut to an integer, where min and max are those
    // of the clamped data. In the first row 50 gives 127.5 and so 127; in the second 0 gives 100 /
    // 300 · 255 = 85.
    const Case cases[] = {
        {0.0f, 100.0f, {0, 0, 127, 255, 255}},    // narrow window: clamped to 0 and 255; halfway truncates
        {-100.0f, 200.0f, {0, 85, 127, 170, 255}},  // the data's own range
        {300.0f, 400.0f, {0, 0, 0, 0, 0}},        // all clamped to one value
    };
    for (const auto& c : cases) {
        const auto p = Prepared::prepare(v, c.lo, c.hi);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->slices[0], c.bytes) << c.lo << " " << c.hi;
    }
    // A window with hi below lo, or with NaN at either end, is refused.
    for (const auto& [lo, hi] : {std::pair{1.0f, 0.0f}, std::pair{NAN, 1.0f}, std::pair{0.0f, NAN}})
        EXPECT_FALSE(Prepared::prepare(v, lo, hi)) << lo << " " << hi;
    v.voxels.resize(3);
    EXPECT_FALSE(Prepared::prepare(v, 0.0f, 1.0f));
}

// Stack index, row and column run towards superior, posterior and the patient's left, and a mask
// pixel lands on the voxel it was read from, for axial, inferior-pointing and sagittal lattices.
TEST(Medsam2Stack, OrientationAndMaskLanding) {
    struct Case {
        const char* name;
        geometry::Vec3 row, col, normal;
        // axes[k] names the volume axis that runs along stack axis k, and flips[k] says whether it
        // runs backwards. In the sagittal case the volume's column direction points to -z, so
        // stack axis 0 comes from volume axis 1, flipped.
        Index3 axes;
        std::array<bool, 3> flips;
    };
    const Case cases[] = {
        {"axial", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 1, 0}, {false, false, false}},
        {"axial feet first", {-1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {2, 1, 0}, {true, false, true}},
        {"sagittal", {0, 1, 0}, {0, 0, -1}, {1, 0, 0}, {1, 0, 2}, {true, false, false}},
    };
    for (const auto& c : cases) {
        // Three different lengths make a swapped pair of axes show up in the bound checks or the
        // byte comparison.
        const volume::Volume v = make_volume({4, 5, 6}, c.row, c.col, c.normal);
        const auto o = preprocess::axial_axes(v);
        EXPECT_EQ(o.axes, c.axes) << c.name;
        EXPECT_EQ(o.flips, c.flips) << c.name;
        // The window is wider than the data, 0 to 119, so nothing is clamped and the bytes still
        // span 0 to 255, since the scaling uses the data's own extremes.
        const auto p = Prepared::prepare(v, -1.0f, 1000.0f);
        ASSERT_TRUE(p);
        const auto g = v.grid();
        const double step = 255.0 / static_cast<double>(v.voxels.size() - 1);
        for (std::size_t x = 0; x < 4; ++x)
            for (std::size_t y = 0; y < 5; ++y)
                for (std::size_t z = 0; z < 6; ++z) {
                    const Index3 s = preprocess::volume_index_to_prepared(v, {x, y, z});
                    ASSERT_LT(s[0], p->depth);
                    ASSERT_LT(s[1], p->rows);
                    ASSERT_LT(s[2], p->cols);
                    // The stack byte at that position came from this voxel.
                    const std::size_t at = x + 4 * (y + 5 * z);
                    EXPECT_EQ(p->slices[s[0]][s[1] * p->cols + s[2]],
                              static_cast<std::uint8_t>(static_cast<float>(at) /
                                                        static_cast<float>(v.voxels.size() - 1) * 255.0f))
                        << c.name;
                    (void)step;
                    // A mask of that one pixel lands on exactly this voxel.
                    std::vector<std::vector<std::uint8_t>> masks(s[0] + 1);
                    // Slices before s[0] stay empty vectors, which mask_to_volume_grid takes as no
                    // mask there; later slices are not given at all.
                    masks[s[0]].assign(p->rows * p->cols, 0);
                    masks[s[0]][s[1] * p->cols + s[2]] = 1;
                    const auto m = p->mask_to_volume_grid(masks, v);
                    ASSERT_TRUE(m);
                    EXPECT_EQ(std::count(m->begin(), m->end(), 1), 1);
                    EXPECT_EQ((*m)[at], 1) << c.name;
                }
        // Neighbours along the stack axes step superior, posterior and left in patient space.
        auto pos_of = [&](Index3 s) {
            for (std::size_t x = 0; x < 4; ++x)
                for (std::size_t y = 0; y < 5; ++y)
                    for (std::size_t z = 0; z < 6; ++z)
                        if (preprocess::volume_index_to_prepared(v, {x, y, z}) == s)
                            return g.position(double(x), double(y), double(z));
            return geometry::Vec3{};
        };
        const auto o0 = pos_of({0, 0, 0});
        // In patient coordinates z grows towards the head, y to the back and x to the left, so
        // each step along a stack axis must raise one of them.
        EXPECT_GT(pos_of({1, 0, 0}).z, o0.z) << c.name;
        EXPECT_GT(pos_of({0, 1, 0}).y, o0.y) << c.name;
        EXPECT_GT(pos_of({0, 0, 1}).x, o0.x) << c.name;
        // The distance between stack slices is the spacing of the volume axis behind stack axis 0:
        // 3.0 for the axial cases, 2.0 for the sagittal one.
        EXPECT_EQ(p->spacing[0], (std::array<double, 3>{1.0, 2.0, 3.0})[c.axes[0]]);
    }
}

TEST(Medsam2Stack, MaskToVolumeGrid) {
    const volume::Volume v = make_volume({3, 2, 4}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    const auto p = Prepared::prepare(v, 0.0f, 100.0f);
    ASSERT_TRUE(p);
    // Fewer masks than slices, one of them empty: only slice 1 is filled.
    std::vector<std::vector<std::uint8_t>> masks{{}, std::vector<std::uint8_t>(6, 7)};
    const auto m = p->mask_to_volume_grid(masks, v);
    ASSERT_TRUE(m);
    // A slice has 3 · 2 = 6 pixels, so i / 6 is the slice number. The mask value 7 must come out
    // as 1.
    for (std::size_t i = 0; i < m->size(); ++i) EXPECT_EQ((*m)[i], i / 6 == 1 ? 1 : 0) << i;
    // Five pixels do not fit a slice of 6. Below, a volume with 5 slices instead of 4 is refused
    // even without masks.
    masks[1].resize(5);
    EXPECT_FALSE(p->mask_to_volume_grid(masks, v));
    EXPECT_FALSE(p->mask_to_volume_grid({}, make_volume({3, 2, 5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1})));
}

TEST(Medsam2Stack, BytesDoNotDependOnWorkers) {
    // Sagittal axes make a stack slice gather its pixels from across the volume rather than from
    // one contiguous block.
    volume::Volume v = make_volume({64, 48, 40}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0});
    std::mt19937 rng(5);
    for (auto& x : v.voxels) x = static_cast<std::int16_t>(static_cast<int>(rng() % 3000) - 1000);
    const auto one = par::with_threads(1, [&] { return Prepared::prepare(v, -200.0f, 400.0f); });
    const auto many = par::with_threads(32, [&] { return Prepared::prepare(v, -200.0f, 400.0f); });
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->slices, many->slices);
}

TEST(Medsam2Stack, SliceInput) {
    // A 512 × 512 slice is normalised byte for byte; another size goes through the resampler.
    std::vector<std::uint8_t> bytes(512 * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 256);
    const auto in = preprocess::slice_input(bytes, 512, 512);
    ASSERT_EQ(in.size(), 3u * 512 * 512);
    // The three planes repeat the same grey slice, each normalised with its own kMean and kStd.
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, bytes.size() - 1})
            EXPECT_EQ(in[c * 512 * 512 + i],
                      (static_cast<float>(bytes[i]) / 255.0f - preprocess::kMean[c]) / preprocess::kStd[c]);
    const std::vector<std::uint8_t> flat(96 * 96, 200);
    const auto up = preprocess::slice_input(flat, 96, 96);
    for (std::size_t i = 0; i < 512 * 512; i += 997)
        EXPECT_EQ(up[i], (200.0f / 255.0f - preprocess::kMean[0]) / preprocess::kStd[0]);
}

TEST(Medsam2Run, Range) {
    using infer::PropagateOptions;
    // The largest size_t makes s + n wrap around if it is added without a check; the expected
    // range is still cut at slice 9.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t depth, s;
        PropagateOptions o;
        std::size_t lo, hi;
    };
    auto each = [](std::optional<std::size_t> n, bool both) {
        PropagateOptions o;
        o.slices_each_way = n;
        o.both_directions = both;
        return o;
    };
    auto range = [](std::size_t a, std::size_t b, bool both) {
        PropagateOptions o;
        o.range = std::pair{a, b};
        o.both_directions = both;
        return o;
    };
    // Results are inclusive, lie within the stack and contain the start slice. The range 1 to 2
    // from slice 4 is widened to 1 to 4, 6 to 8 becomes 4 to 8, and with one direction lo stays at
    // the start, so 1 to 20 gives 4 to 9.
    const Case cases[] = {
        {10, 4, each(2, true), 2, 6},     {10, 4, each(0, true), 4, 4},
        {10, 4, each(2, false), 4, 6},    {10, 4, each(std::nullopt, true), 0, 9},
        {10, 4, each(50, true), 0, 9},    {10, 0, each(3, true), 0, 3},
        {10, 4, each(kMax, true), 0, 9},  {10, 9, each(kMax, false), 9, 9},
        {10, 4, range(1, 2, true), 1, 4}, {10, 4, range(1, 20, false), 4, 9},
        {10, 4, range(6, 8, true), 4, 8},
    };
    for (const auto& c : cases) {
        const auto r = infer::run_range(c.depth, c.s, c.o);
        EXPECT_EQ(r.lo, c.lo) << c.s;
        EXPECT_EQ(r.hi, c.hi) << c.s;
    }
    // A logit equal to the threshold is outside.
    EXPECT_EQ(infer::threshold_mask({0.5f, 0.4f, 0.6f, -1024.0f}, 0.5f), (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

// Labels by brute force: repeated 26-neighbour flooding; the largest component, ties to the one
// whose first voxel comes later in scan order.
std::vector<std::vector<std::uint8_t>> oracle(std::vector<std::vector<std::uint8_t>> m, std::size_t r, std::size_t c) {
    const std::size_t d = m.size();
    std::vector<int> lab(d * r * c, 0);
    // The emptiness test comes first: an empty slice has no pixels to index and counts as
    // background.
    auto on = [&](std::size_t k, std::size_t i, std::size_t j) { return !m[k].empty() && m[k][i * c + j] != 0; };
    int next = 0;
    std::vector<std::size_t> size{0};
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < c; ++j) {
                // Each unlabelled foreground voxel met in scan order starts a component, so a
                // higher label means a later first voxel.
                if (!on(k, i, j) || lab[(k * r + i) * c + j]) continue;
                lab[(k * r + i) * c + j] = ++next;
                size.push_back(0);
                // One sweep can miss voxels reached only backwards in scan order, so sweeps repeat
                // until nothing changes.
                for (bool changed = true; changed;) {
                    changed = false;
                    for (std::size_t a = 0; a < d; ++a)
                        for (std::size_t b = 0; b < r; ++b)
                            for (std::size_t e = 0; e < c; ++e) {
                                if (!on(a, b, e) || lab[(a * r + b) * c + e]) continue;
                                bool touch = false;
                                // The indices are unsigned, so a - 1 at 0 would wrap; the lower
                                // bound stays at 0 there and the upper one at the last index.
                                for (std::size_t a2 = a ? a - 1 : 0; a2 <= std::min(a + 1, d - 1); ++a2)
                                    for (std::size_t b2 = b ? b - 1 : 0; b2 <= std::min(b + 1, r - 1); ++b2)
                                        for (std::size_t e2 = e ? e - 1 : 0; e2 <= std::min(e + 1, c - 1); ++e2)
                                            touch = touch || lab[(a2 * r + b2) * c + e2] == next;
                                if (touch) {
                                    lab[(a * r + b) * c + e] = next;
                                    changed = true;
                                }
                            }
                }
            }
    for (int v : lab)
        if (v) ++size[static_cast<std::size_t>(v)];
    if (next == 0) return m;
    int keep = 1;
    // The >= carries the tie rule: labels rise in scan order, so the later of two equal components
    // replaces the earlier.
    for (int l = 2; l <= next; ++l)
        if (size[static_cast<std::size_t>(l)] >= size[static_cast<std::size_t>(keep)]) keep = l;
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t x = 0; x < m[k].size(); ++x)
            if (lab[k * r * c + x] != keep) m[k][x] = 0;
    return m;
}

TEST(Medsam2Run, KeepLargestComponent) {
    // (slice 0, row 3, column 3) and (1, 2, 2) touch only at a corner; the lone pixel (0, 0, 0) goes.
    std::vector<std::uint8_t> s0(16, 0), s1(16, 0);
    s0[0] = s0[15] = 1;
    s1[2 * 4 + 2] = 1;
    std::vector<std::vector<std::uint8_t>> m{s0, s1, {}};
    // Without diagonal contact all three pixels would be components of size 1 and only the last
    // one, in slice 1, would stay.
    ASSERT_TRUE(infer::keep_largest_component(m, 4, 4));
    s0[0] = 0;
    EXPECT_EQ(m[0], s0);
    EXPECT_EQ(m[1], s1);
    EXPECT_TRUE(m[2].empty());
    // Two of equal size: the later one stays.
    std::vector<std::vector<std::uint8_t>> tie{{1, 1, 0, 0, 1, 1}};
    ASSERT_TRUE(infer::keep_largest_component(tie, 1, 6));
    EXPECT_EQ(tie[0], (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1}));
    // An empty slice between two parts separates them.
    std::vector<std::vector<std::uint8_t>> gap{{1}, {}, {1}};
    ASSERT_TRUE(infer::keep_largest_component(gap, 1, 1));
    EXPECT_EQ(gap, (std::vector<std::vector<std::uint8_t>>{{0}, {}, {1}}));

    std::mt19937 rng(62);
    for (int n = 0; n < 100; ++n) {
        const std::size_t d = 1 + rng() % 5, r = 1 + rng() % 6, c = 1 + rng() % 6;
        const unsigned density = 20 + rng() % 40;
        std::vector<std::vector<std::uint8_t>> s(d);
        for (auto& sl : s) {
            // About one slice in five stays empty, mixing gaps with densities of 20 to 59 percent.
            if (rng() % 5 == 0) continue;
            sl.resize(r * c);
            for (auto& b : sl) b = rng() % 100 < density ? 1 : 0;
        }
        auto got = s;
        ASSERT_TRUE(infer::keep_largest_component(got, r, c));
        EXPECT_EQ(got, oracle(s, r, c)) << n;
    }
    std::vector<std::vector<std::uint8_t>> bad{{1, 1}};
    EXPECT_FALSE(infer::keep_largest_component(bad, 3, 3));
    // 65536 · 256 · 256 is 2^32 voxels, one more than a 32-bit unsigned integer can hold. The
    // slices are empty, so the refusal rests on the count alone.
    std::vector<std::vector<std::uint8_t>> huge(65536);
    EXPECT_FALSE(infer::keep_largest_component(huge, 256, 256));
}

TEST(Medsam2Tracker, Selection) {
    using track::MemorySlot;
    using track::PointerEntry;
    struct Case {
        const char* name;
        std::vector<std::size_t> prompted;
        std::set<std::size_t> tracked;
        std::size_t t;
        bool reverse;
        std::size_t slices;
        // A memory slot pairs a time index with a slice: 6 for the prompted slice, which comes
        // first, otherwise the distance to t minus 1, farthest first. At t = 20, slice 14 is 6
        // away and gets 5.
        std::vector<MemorySlot> memory;
        std::vector<PointerEntry> pointers;
    };
    std::set<std::size_t> one_to_19;
    for (std::size_t i = 1; i <= 19; ++i) one_to_19.insert(i);
    // The prompted slice comes first with its distance 20, then the 15 nearest, slice 19 at
    // distance 1 down to slice 5 at 15. Slices 1 to 4 are tracked but left out.
    std::vector<PointerEntry> p20{{20.0f, 0}};
    for (std::size_t k = 1; k <= 15; ++k) p20.push_back({float(k), 20 - k});
    // Going backwards at t = 11, the prompt at 10 lies ahead: it still supplies memory but no
    // pointer.
    const Case cases[] = {
        {"first forward", {10}, {}, 11, false, 40, {{6, 10}}, {{1.0f, 10}}},
        {"first backward", {10}, {}, 9, true, 40, {{6, 10}}, {{1.0f, 10}}},
        {"t = 3 from 0", {0}, {1, 2}, 3, false, 40, {{6, 0}, {1, 1}, {0, 2}}, {{3.0f, 0}, {1.0f, 2}, {2.0f, 1}}},
        {"t = 20", {0}, one_to_19, 20, false, 40, {{6, 0}, {5, 14}, {4, 15}, {3, 16}, {2, 17}, {1, 18}, {0, 19}}, p20},
        {"backward near side",
         {10},
         {8, 9},
         7,
         true,
         40,
         {{6, 10}, {1, 9}, {0, 8}},
         {{3.0f, 10}, {1.0f, 8}, {2.0f, 9}}},
        {"prompted on the far side", {10}, {}, 11, true, 40, {{6, 10}}, {}},
        {"stack of 2", {0}, {}, 1, false, 2, {{6, 0}}, {{1.0f, 0}}},
        {"stack of 1",
         {0},
         {0},
         0,
         false,
         1,
         {
             {6, 0},
         },
         {{0.0f, 0}}},
    };
    for (const auto& c : cases) {
        const auto has = [&](std::size_t k) { return c.tracked.contains(k); };
        EXPECT_EQ(track::select_memory(c.prompted, has, c.t, c.reverse), c.memory) << c.name;
        EXPECT_EQ(track::pointer_entries(c.prompted, has, c.t, c.reverse, c.slices), c.pointers) << c.name;
    }
    // x = p ÷ max(min(slices, 16) − 1, 1): 1/15 on a long stack, 1/1 on stacks of 1 and 2.
    const PointerEntry e[] = {{1.0f, 0}};
    for (const auto& [slices, x] : {std::pair{40u, 1.0 / 15.0}, std::pair{2u, 1.0}, std::pair{1u, 1.0}}) {
        // Of the 8 values the first 4 are sines and the last 4 cosines. Elements 0 and 4 use x
        // itself, while element 2 divides it by 10000^(2/4) = 100.
        const auto v = track::pointer_tpos(e, slices, 8);
        EXPECT_FLOAT_EQ(v[0], static_cast<float>(std::sin(x)));
        EXPECT_FLOAT_EQ(v[4], static_cast<float>(std::cos(x)));
        EXPECT_FLOAT_EQ(v[2], static_cast<float>(std::sin(x / 100.0)));
    }
}

}  // namespace
}  // namespace qrv::medsam2
