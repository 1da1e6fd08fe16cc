/*
 * Checks the segmentation record from the outside: masks are built, painted, extended, replaced
 * and undone, and after each step the voxel count, bounding box, revision and undo history are
 * compared with values worked out by hand or by brute force. An edit that changes voxels raises
 * the revision by one and adds to the open stroke. Closing the stroke moves it to the undo stack,
 * and an undo reverts the newest stroke, itself raising the revision. The last tests cover what is
 * derived from a mask, the coarse cell grid for meshing and the coloured slice overlay. Voxel
 * indices run x fastest, then y, then z.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/par.hpp"
#include "masks/segmentation.hpp"

namespace qrv::segmentation {
namespace {

// Sets only dimensions and spacing, no voxel values, so the brush tests depend on geometry alone.
volume::Volume spaced(Dims d, double sx, double sy, double sz) {
    volume::Volume v;
    v.dims = d;
    v.spacing = {sx, sy, sz};
    return v;
}

// The empty mask is padded with zeros to the full lattice, so edits can start from any voxel.
Segmentation empty_seg(Dims d) { return Segmentation::from_mask("s", {1, 2, 3}, d, {}); }

// Every invariant of the record against a recount of its mask.
void expect_consistent(const Segmentation& s) {
    const auto& d = s.dims();
    ASSERT_EQ(s.mask().size(), d[0] * d[1] * d[2]);
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.mask().size(); ++i) {
        if (!s.mask()[i]) continue;
        ++count;
        // Only containment is checked, not a tight fit: erasing leaves the box as it was, so it
        // may be larger than the voxels need. A failed ASSERT here leaves this helper, not the
        // test that called it.
        ASSERT_TRUE(s.extent().has_value());
        const std::size_t x = i % d[0], y = (i / d[0]) % d[1], z = i / (d[0] * d[1]);
        const auto& [lo, hi] = *s.extent();
        EXPECT_TRUE(x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2]) << i;
    }
    EXPECT_EQ(s.voxel_count(), count);
}

TEST(SegmentationModel, FromMaskPadsOrCutsAndMeasures) {
    // Two bytes for 12 voxels: the other ten are padded with 0, and only index 1 is set.
    auto s = Segmentation::from_mask("a", {9, 8, 7}, {3, 2, 2}, {0, 1});
    EXPECT_EQ(s.mask().size(), 12u);
    EXPECT_EQ(s.voxel_count(), 1u);
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.revision(), 0u);
    // A longer mask is cut: the voxel past the lattice counts for nothing.
    std::vector<std::uint8_t> longer(13, 0);
    // The lattice holds indices 0 to 11, so 12 is the first one cut off. Index 4 is 1 + 3 * (1 + 2
    // * 0), voxel (1, 1, 0), which is therefore both corners of the box.
    longer[12] = 1;
    longer[4] = 1;
    s = Segmentation::from_mask("b", {0, 0, 0}, {3, 2, 2}, longer);
    EXPECT_EQ(s.mask().size(), 12u);
    EXPECT_EQ(s.voxel_count(), 1u);
    ASSERT_TRUE(s.extent());
    EXPECT_EQ(s.extent()->first, (Corner{1, 1, 0}));
    EXPECT_EQ(s.extent()->second, (Corner{1, 1, 0}));
    EXPECT_FALSE(empty_seg({3, 2, 2}).extent());
}

TEST(SegmentationModel, LabelMaps) {
    const Dims d{3, 2, 2};
    // Labels cover the first 10 voxels only; the rest stay unset.
    const std::vector<std::uint8_t> labels{1, 2, 1, 0, 2, 2, 0, 0, 0, 1};
    // Two classes claim label 2, and the last one listed gets its voxels. Results keep the order
    // of this list, including the class left empty.
    const std::vector<LabelClass> classes{{2, "early", {1, 1, 1}}, {1, "one", {2, 2, 2}}, {2, "late", {3, 3, 3}}};
    auto segs = Segmentation::from_label_map_many(d, labels, classes);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].voxel_count(), 0u);  // its label went to the later class
    EXPECT_FALSE(segs[0].extent());
    EXPECT_EQ(segs[1].mask(), (std::vector<std::uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(segs[1].extent()->first, (Corner{0, 0, 0}));
    // Label 1 sits at indices 0, 2 and 9, which are voxels (0, 0, 0), (2, 0, 0) and (0, 1, 1). The
    // box takes the largest value of each axis separately, so its corner (2, 1, 1) is not itself a
    // set voxel.
    EXPECT_EQ(segs[1].extent()->second, (Corner{2, 1, 1}));
    EXPECT_EQ(segs[2].name, "late");
    EXPECT_EQ(segs[2].voxel_count(), 3u);
    for (const auto& s : segs) expect_consistent(s);
    auto one = Segmentation::from_label_map("x", {5, 5, 5}, d, labels, 1);
    EXPECT_EQ(one.mask(), segs[1].mask());
    EXPECT_EQ(one.name, "x");
}

TEST(SegmentationModel, PaintThenEraseInOneStrokeUndoesToTheOldValue) {
    const auto vol = spaced({5, 5, 5}, 1, 1, 1);
    auto s = empty_seg({5, 5, 5});
    s.paint_capsule(vol, {2, 2, 2}, {2, 2, 2}, false, 255, 0.0, 0);  // one voxel (radius raised to 0.01)
    EXPECT_EQ(s.voxel_count(), 1u);
    EXPECT_EQ(s.revision(), 1u);
    s.paint_capsule(vol, {2, 2, 2}, {2, 2, 2}, true, 255, 0.0, 0);
    EXPECT_EQ(s.voxel_count(), 0u);
    EXPECT_EQ(s.revision(), 2u);
    EXPECT_TRUE(s.extent());  // erasing leaves the box as it was
    EXPECT_EQ(s.stroke().size(), 2u);
    // Nothing left to change: no revision, no stroke entry.
    s.paint_capsule(vol, {2, 2, 2}, {2, 2, 2}, true, 255, 0.0, 0);
    // The capsule reaches no further than -7 on each axis, so it misses the lattice altogether.
    s.paint_capsule(vol, {-9, -9, -9}, {-8, -8, -8}, false, 255, 1.0, 0);
    EXPECT_EQ(s.revision(), 2u);
    EXPECT_EQ(s.stroke().size(), 2u);
    // Undo without end_stroke closes the stroke and reverts it, newest entry first.
    ASSERT_TRUE(s.undo_last());
    // The voxel went 0, 1, 0 within one stroke. Reverting the erase first gives 1, then reverting
    // the paint gives 0; the opposite order would leave it at 1.
    EXPECT_EQ(s.mask()[2 + 5 * (2 + 5 * 2)], 0);
    EXPECT_EQ(s.voxel_count(), 0u);
    EXPECT_EQ(s.revision(), 3u);
    EXPECT_FALSE(s.undo_last());

    // On a set voxel the same stroke gives the set value back.
    auto t = Segmentation::from_mask("t", {0, 0, 0}, {5, 5, 5}, std::vector<std::uint8_t>(125, 1));
    t.paint_capsule(vol, {1, 1, 1}, {1, 1, 1}, true, 255, 0.0, 0);
    t.paint_capsule(vol, {1, 1, 1}, {1, 1, 1}, false, 255, 0.0, 0);
    t.paint_capsule(vol, {1, 1, 1}, {1, 1, 1}, true, 255, 0.0, 0);
    EXPECT_EQ(t.voxel_count(), 124u);
    ASSERT_TRUE(t.undo_last());
    EXPECT_EQ(t.voxel_count(), 125u);
    expect_consistent(t);
}

TEST(SegmentationModel, HistoryKeepsTheNewest64Strokes) {
    auto s = empty_seg({70, 1, 1});
    for (std::uint32_t i = 0; i < 65; ++i) {
        // On a 70 × 1 × 1 lattice the index is the x position, so each stroke sets a voxel of its
        // own, and 65 strokes are one more than the history holds.
        s.add_voxels(std::vector<std::uint32_t>{i});
        s.end_stroke();
        s.end_stroke();  // closing an empty stroke changes nothing
    }
    EXPECT_EQ(s.undo_stack().size(), 64u);
    EXPECT_EQ(s.revision(), 65u);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.undo_last()) << i;
    EXPECT_FALSE(s.undo_last());
    // The oldest stroke was dropped: its voxel stays set.
    EXPECT_EQ(s.voxel_count(), 1u);
    EXPECT_EQ(s.mask()[0], 1);
    // 65 edits plus 64 undos; the refused undo adds nothing.
    EXPECT_EQ(s.revision(), 65u + 64u);
}

TEST(SegmentationModel, AddVoxels) {
    auto s = empty_seg({4, 4, 4});
    // Index 5 is voxel (1, 1, 0) and 63 is (3, 3, 3). The repeated 5 is counted and recorded once.
    s.add_voxels(std::vector<std::uint32_t>{5, 5, 63});
    EXPECT_EQ(s.voxel_count(), 2u);
    EXPECT_EQ(s.stroke().size(), 2u);
    EXPECT_EQ(s.revision(), 1u);
    EXPECT_EQ(s.extent()->first, (Corner{1, 1, 0}));
    EXPECT_EQ(s.extent()->second, (Corner{3, 3, 3}));
    s.add_voxels(std::vector<std::uint32_t>{5});  // already set
    EXPECT_EQ(s.revision(), 1u);
    // 64 is one past the last index. The valid 6 beside it is not set either, so a bad list never
    // leaves a partial edit.
    s.add_voxels(std::vector<std::uint32_t>{6, 64});  // outside the lattice: refused whole
    EXPECT_EQ(s.voxel_count(), 2u);
    EXPECT_EQ(s.revision(), 1u);
}

TEST(SegmentationModel, ReplaceMaskRecordsUpToTheLimit) {
    // 512 × 512 × 100: limit n/5 = 5,242,880 changed voxels.
    const Dims d{512, 512, 100};
    const std::size_t n = d[0] * d[1] * d[2], limit = n / 5;
    ASSERT_EQ(limit, 5'242'880u);
    for (std::size_t changed : {limit, limit + 1}) {
        auto s = empty_seg(d);
        s.add_voxels(std::vector<std::uint32_t>{7});
        s.end_stroke();
        std::vector<std::uint8_t> m(n, 0);
        m[7] = 1;
        // Filled from the end so that voxel 7 is not touched. It is set in both the old and the
        // new mask, so exactly `changed` voxels differ.
        for (std::size_t i = 0; i < changed; ++i) m[n - 1 - i] = 1;
        s.replace_mask(m);
        EXPECT_EQ(s.voxel_count(), changed + 1);
        EXPECT_EQ(s.revision(), 2u);
        if (changed == limit) {
            ASSERT_EQ(s.undo_stack().size(), 2u);
            ASSERT_TRUE(s.undo_last());
            EXPECT_EQ(s.voxel_count(), 1u);
            ASSERT_TRUE(s.undo_last());
            EXPECT_EQ(s.voxel_count(), 0u);
        } else {
            // Past the limit the earlier stroke goes too, not just the replacement. Undoing it on
            // the new mask would clear voxel 7 while keeping the other new voxels, a state that
            // never existed.
            EXPECT_TRUE(s.undo_stack().empty());
            EXPECT_FALSE(s.undo_last());
        }
    }
}

TEST(SegmentationModel, ReplaceMaskSmallCases) {
    const Dims d{10, 10, 10};  // limit 4096 > n: every change is recorded
    std::mt19937 rng(3);
    std::vector<std::uint8_t> m(1000);
    // About a third of the 1000 voxels are set, more than n/5 = 200, so the clearing below can be
    // undone only because the limit does not drop below 4096.
    for (auto& b : m) b = rng() % 3 == 0;
    auto s = Segmentation::from_mask("r", {0, 0, 0}, d, m);
    s.paint_capsule(spaced(d, 1, 1, 1), {5, 5, 5}, {5, 5, 5}, false, 255, 2.0, 0);
    const auto before = s.mask();
    const std::size_t count = s.voxel_count();
    const auto rev = s.revision();
    // An equal mask changes nothing and keeps the history (the pending stroke is closed).
    s.replace_mask(before);
    EXPECT_EQ(s.revision(), rev);
    EXPECT_EQ(s.undo_stack().size(), 1u);
    // Clearing, then undoing, restores voxels, count and a box around them.
    s.replace_mask({});
    EXPECT_EQ(s.voxel_count(), 0u);
    // Replacing with an empty mask drops the box, whereas erasing with the brush keeps it.
    EXPECT_FALSE(s.extent());
    EXPECT_EQ(s.revision(), rev + 1);
    ASSERT_TRUE(s.undo_last());
    EXPECT_EQ(s.mask(), before);
    EXPECT_EQ(s.voxel_count(), count);
    expect_consistent(s);
    ASSERT_TRUE(s.undo_last());  // the brush stroke
    EXPECT_EQ(s.mask(), m);
    expect_consistent(s);
}

// The capsule against a brute-force test of every voxel of the lattice.
TEST(SegmentationModel, CapsuleMatchesBruteForce) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(-4.0, 16.0), rad(0.0, 4.0), sp(0.4, 2.5);
    const Dims d{12, 9, 7};
    for (int trial = 0; trial < 300; ++trial) {
        const auto vol = spaced(d, sp(rng), sp(rng), sp(rng));
        const std::array<double, 3> p0{pos(rng), pos(rng), pos(rng) / 2};
        // Every fifth trial has equal end points, which turns the capsule into a ball.
        const std::array<double, 3> p1 = trial % 5 == 0 ? p0 : std::array<double, 3>{pos(rng), pos(rng), pos(rng) / 2};
        const std::uint8_t orientation = static_cast<std::uint8_t>(std::array<int, 4>{0, 1, 2, 255}[trial % 4]);
        // Goes up to 13, past the last index of each axis, so that clamping to the last slice is
        // exercised too.
        const std::size_t slice = rng() % 14;
        const double r = trial % 7 == 0 ? 0.0 : rad(rng);
        auto s = empty_seg(d);
        s.paint_capsule(vol, p0, p1, false, orientation, r, slice);
        const double rr = std::max(r, 0.01);
        const double sv[3] = {vol.spacing.x, vol.spacing.y, vol.spacing.z};
        std::size_t expected = 0;
        for (std::size_t z = 0; z < d[2]; ++z)
            for (std::size_t y = 0; y < d[1]; ++y)
                for (std::size_t x = 0; x < d[0]; ++x) {
                    const std::size_t c[3] = {x, y, z};
                    // Orientation 0 fixes z, 1 fixes x and 2 fixes y; 255 leaves the brush
                    // unconfined.
                    bool in = true;
                    if (orientation == 0) in = z == std::min<std::size_t>(slice, d[2] - 1);
                    if (orientation == 1) in = x == std::min<std::size_t>(slice, d[0] - 1);
                    if (orientation == 2) in = y == std::min<std::size_t>(slice, d[1] - 1);
                    double q[3], dd[3], l2 = 0, qd = 0;
                    for (int a = 0; a < 3; ++a) {
                        // Offsets are scaled by the spacing before distances are taken, so the
                        // brush is round in physical units even when voxels are not cubes.
                        q[a] = (double(c[a]) - p0[a]) * sv[a];
                        dd[a] = (p1[a] - p0[a]) * sv[a];
                        l2 += dd[a] * dd[a];
                        qd += q[a] * dd[a];
                    }
                    // Position of the nearest point on the segment, held between its ends; equal
                    // end points use 0 to avoid dividing by zero. With unit spacing, a segment
                    // from (0, 0, 0) to (4, 0, 0) and voxel (6, 1, 0), 24 / 16 is held to 1 and
                    // the squared distance is 4 + 1 = 5.
                    const double t = l2 > 1e-12 ? std::clamp(qd / l2, 0.0, 1.0) : 0.0;
                    double e2 = 0;
                    for (int a = 0; a < 3; ++a) e2 += (q[a] - t * dd[a]) * (q[a] - t * dd[a]);
                    // A confined brush whose unconfined box misses the lattice paints nothing.
                    bool box_hits = true;
                    for (int a = 0; a < 3; ++a) {
                        // Bounds are rounded outwards: a brush at -0.4 reaching 0.3 ends at
                        // ceil(-0.1) = 0 and still counts as a hit, leaving the decision to the
                        // distance test.
                        const double lo = std::floor(std::min(p0[a], p1[a]) - rr / sv[a]);
                        const double hi = std::ceil(std::max(p0[a], p1[a]) + rr / sv[a]);
                        if (hi < 0 || lo > double(d[a]) - 1) box_hits = false;
                    }
                    const bool set = in && box_hits && e2 <= rr * rr;
                    expected += set;
                    ASSERT_EQ(s.mask()[x + d[0] * (y + d[1] * z)], set ? 1 : 0)
                        << trial << " " << x << "," << y << "," << z;
                }
        EXPECT_EQ(s.voxel_count(), expected);
        EXPECT_EQ(s.revision(), expected ? 1u : 0u);
        expect_consistent(s);
    }
}

// Two voxels at opposite corners of an extent of n × n × n voxels.
Segmentation corners(std::size_t n) {
    auto s = empty_seg({n, n, n});
    s.add_voxels(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(n * n * n - 1)});
    return s;
}

TEST(SegmentationModel, MeshGridSteps) {
    EXPECT_FALSE(empty_seg({3, 3, 3}).mesh_grid());
    auto one = empty_seg({5, 4, 3});
    one.add_voxels(std::vector<std::uint32_t>{2 + 5 * (1 + 4 * 2)});
    auto g = one.mesh_grid();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->step, 1u);
    // The single voxel's cell is surrounded by one layer of empty cells on every side, hence 3 per
    // axis with the voxel at index 1 + 3 * (1 + 3 * 1) = 13.
    EXPECT_EQ(g->cell_dims, (std::array<std::size_t, 3>{3, 3, 3}));
    EXPECT_EQ(g->first_voxel, (Corner{2, 1, 2}));
    std::vector<std::uint8_t> centre(27, 0);
    centre[13] = 1;
    EXPECT_EQ(g->cells, centre);

    // The step changes between these two sizes: 179 voxels at step 1 give 179 + 2 = 181 cells, 180
    // at step 2 give 90 + 2 = 92.
    for (auto [n, step, cells] : {std::tuple{179u, 1u, 181u}, std::tuple{180u, 2u, 92u}}) {
        auto s = corners(n);
        auto m = s.mesh_grid();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->step, step);
        EXPECT_EQ(m->cell_dims, (std::array<std::size_t, 3>{cells, cells, cells}));
        std::size_t occupied = 0;
        for (auto c : m->cells) occupied += c;
        EXPECT_EQ(occupied, 2u);
        EXPECT_EQ(m->cells[1 + cells * (1 + cells * 1)], 1);
        // Cell `cells - 1` belongs to the empty border, so the last occupied one is just before
        // it.
        const std::size_t last = cells - 2;
        EXPECT_EQ(m->cells[last + cells * (last + cells * last)], 1);
    }
}

// Cells against the block definition on a sparse mask whose extent forces step 3.
TEST(SegmentationModel, MeshGridOfALargeExtent) {
    auto s = empty_seg({1000, 1000, 100});
    std::mt19937 rng(5);
    // The first and last voxel stretch the extent over the whole lattice, so blocks start at 0 and
    // the plain division by 3 below finds the right cell. 1000 voxels need 334 blocks, plus 2
    // border cells makes 336. Repeated random indices do no harm.
    std::vector<std::uint32_t> idx{0, 1000u * 1000u * 100u - 1};
    for (int i = 0; i < 2000; ++i) idx.push_back(rng() % (1000u * 1000u * 100u));
    s.add_voxels(idx);
    auto g = s.mesh_grid();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->step, 3u);
    EXPECT_EQ(g->cell_dims, (std::array<std::size_t, 3>{336, 336, 36}));
    std::vector<std::uint8_t> expected(g->cells.size(), 0);
    for (std::uint32_t i : idx) {
        const std::size_t x = i % 1000, y = (i / 1000) % 1000, z = i / 1000000;
        expected[(x / 3 + 1) + 336 * ((y / 3 + 1) + 336 * (z / 3 + 1))] = 1;
    }
    EXPECT_EQ(g->cells, expected);
}

TEST(SegmentationModel, OverlaySlice) {
    const Dims d{3, 2, 4};
    std::vector<std::uint8_t> m(24, 0);
    m[2 + 3 * (1 + 2 * 3)] = 1;  // voxel (2, 1, 3)
    m[0 + 3 * (0 + 2 * 1)] = 1;  // voxel (0, 0, 1)
    const std::uint32_t marker = 0xdeadbeef;
    // Packs through memory, so the bytes lie in the order r, g, b, a whatever the byte order of
    // the machine.
    auto rgba = [](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        const std::uint8_t bytes[4] = {r, g, b, a};
        std::uint32_t v;
        std::memcpy(&v, bytes, 4);
        return v;
    };
    // Axial slice 1.
    std::vector<std::uint32_t> px(6, marker);
    // The marker is neither the colour nor 0, so a pixel left alone can be told from one written,
    // even at alpha 0.
    overlay_slice(m, d, 0, 1, {10, 20, 30}, 255, px);
    EXPECT_EQ(px[0], rgba(10, 20, 30, 255));
    EXPECT_EQ(px[1], marker);
    // Orientation 1 with an index past the last column shows column 2; the top row is slice 3.
    px.assign(8, marker);
    overlay_slice(m, d, 1, 99, {10, 20, 30}, 0, px);
    EXPECT_EQ(px[1], 0u);  // pixel (c=1, r=0) is voxel (2, 1, 3); alpha 0 writes 0
    for (std::size_t i = 0; i < px.size(); ++i)
        if (i != 1) {
            EXPECT_EQ(px[i], marker) << i;
        }
    // Orientation 2, row 0, partial last row; premultiplied colour for alpha 128.
    px.assign(11, marker);
    overlay_slice(m, d, 2, 0, {255, 100, 0}, 128, px);
    EXPECT_EQ(px[0 + 3 * 2], rgba(128, 50, 0, 128));  // voxel (0, 0, 1) sits in row 4 - 1 - 1
    // Out of contract: refused before any pixel changes.
    std::vector<std::uint32_t> too_many(13, marker);
    overlay_slice(m, d, 2, 0, {1, 1, 1}, 255, too_many);
    EXPECT_EQ(too_many, std::vector<std::uint32_t>(13, marker));
    // Ten bytes do not cover the 24 voxels of the lattice, so the pixel drawn earlier must
    // survive.
    overlay_slice(std::span<const std::uint8_t>(m).first(10), d, 0, 3, {1, 1, 1}, 255, px);
    EXPECT_EQ(px[0 + 3 * 2], rgba(128, 50, 0, 128));
}

}  // namespace
}  // namespace qrv::segmentation
