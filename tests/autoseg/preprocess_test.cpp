#include "autoseg/preprocess.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/par.hpp"

namespace qrv::autoseg::preprocess {
namespace {

// A volume of `dims` voxels (none stored when `with_voxels` is false) at `spacing`, axial by
// default: rows along +X, columns along +Y, slices along +Z.
volume::Volume make_volume(Dims3 dims, geometry::Vec3 spacing, bool with_voxels = true) {
    volume::Volume v;
    v.dims = dims;
    v.spacing = spacing;
    if (with_voxels) v.voxels.assign(dims[0] * dims[1] * dims[2], 0);
    return v;
}

std::size_t vindex(const volume::Volume& v, const std::array<std::size_t, 3>& p) {
    return p[0] + v.dims[0] * (p[1] + v.dims[1] * p[2]);
}

TEST(SarMapTest, AxialCtMapsOntoTheModelAxes) {
    const auto v = make_volume({512, 512, 100}, {0.8, 0.8, 2.5}, false);
    const SarMap m = SarMap::create(v, {3.0, 3.0, 3.0});
    EXPECT_EQ(m.axes, (Dims3{2, 1, 0}));
    EXPECT_EQ(m.flip, (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(m.src_dims, (Dims3{100, 512, 512}));
    EXPECT_EQ(m.model_dims, (Dims3{83, 137, 137}));
    EXPECT_TRUE(check_working_memory(m.model_dims, 118, {128, 128, 128}));

    // A sagittal series: rows run toward the front (−Y), columns toward the feet, slices to the
    // patient's left.
    auto s = make_volume({40, 30, 20}, {1.0, 2.0, 3.0}, false);
    s.row_dir = {0, -1, 0};
    s.col_dir = {0, 0, -1};
    s.normal = {1, 0, 0};
    const SarMap ms = SarMap::create(s, {1.0, 1.0, 1.0});
    EXPECT_EQ(ms.axes, (Dims3{1, 0, 2}));
    EXPECT_EQ(ms.flip, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(ms.model_dims, (Dims3{60, 40, 60}));
}

TEST(SarMapTest, GridSizesRoundTiesToEvenAndNeverVanish) {
    struct Case {
        std::size_t n;
        double spacing, target;
        std::size_t want;
    };
    const Case cases[] = {
        {5, 1.0, 2.0, 2},     // 2.5 → 2
        {7, 1.0, 2.0, 4},     // 3.5 → 4
        {1, 1.0, 3.0, 1},     // 0.33 → 0 → 1
        {9, 1.0, 2.0, 4},     // 4.5 → 4
        {3, 1.0, std::numeric_limits<double>::quiet_NaN(), 1},
        {3, -1.0, 1.0, 1},
    };
    for (const Case& c : cases) {
        const auto v = make_volume({c.n, c.n, c.n}, {c.spacing, c.spacing, c.spacing}, false);
        const SarMap m = SarMap::create(v, {c.target, c.target, c.target});
        EXPECT_EQ(m.model_dims, (Dims3{c.want, c.want, c.want})) << c.n << " × " << c.spacing << " / " << c.target;
    }
}

// A header with a wild slice spacing asks for a grid the machine cannot hold: refused with the
// grid's size before anything is allocated, and a saturated size never overflows the estimate.
TEST(SarMapTest, HugeGridsAreRefusedBeforeAllocating) {
    const auto v = make_volume({512, 512, 100}, {100.0, 100.0, 100.0}, false);
    const SarMap m = SarMap::create(v, {1.5, 1.5, 1.5});
    EXPECT_EQ(m.model_dims, (Dims3{6667, 34133, 34133}));
    const auto st = check_working_memory(m.model_dims, 118, {128, 128, 128});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().root().starts_with("the model grid of 6667×34133×34133 voxels needs ")) << st.error().root();
    EXPECT_TRUE(st.error().root().ends_with(" GB, more than this machine has")) << st.error().root();

    const auto w = make_volume({512, 512, 100}, {1e300, 1e300, 1e300}, false);
    const SarMap mw = SarMap::create(w, {1.5, 1.5, 1.5});
    EXPECT_EQ(mw.model_dims[0], std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(mw.model_voxels());
    EXPECT_FALSE(check_working_memory(mw.model_dims, 2, {64, 64, 64}));
    EXPECT_EQ(m.model_voxels(), std::uint64_t{6667} * 34133 * 34133);
}

TEST(ResampleTest, InterpolatedValuesTruncateTowardZero) {
    SarMap m;
    m.src_dims = {2, 1, 1};
    struct Case {
        int16_t a, b;
        std::size_t model_n, index;
        float want;
    };
    const Case cases[] = {
        {-1, 0, 3, 1, 0.0f},           // −0.5 → 0
        {1023, 1024, 11, 9, 1023.0f},  // 1023.9 → 1023
        {-10, -3, 3, 1, -6.0f},        // −6.5 → −6
        {100, 200, 5, 2, 150.0f},
    };
    for (const Case& c : cases) {
        auto v = make_volume({2, 1, 1}, {1, 1, 1});
        v.voxels[0] = c.a;
        v.voxels[1] = c.b;
        m.model_dims = {c.model_n, 1, 1};
        const auto out = resample_to_model(v, m);
        ASSERT_EQ(out.size(), c.model_n);
        EXPECT_EQ(out[c.index], c.want) << c.a << ".." << c.b;
        EXPECT_EQ(std::signbit(out[c.index]), std::signbit(c.want)) << "sign of " << c.want;
        EXPECT_EQ(out.front(), c.a);
        EXPECT_EQ(out.back(), c.b);
    }
}

void fill_random(volume::Volume& v, std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> val(lo, hi);
    for (auto& x : v.voxels) x = static_cast<int16_t>(val(rng));
}

// With as many model voxels as volume voxels on every axis, resampling only reorders: model
// voxel (i0, i1, i2) holds the volume voxel along axes[k], mirrored where flip[k] is set.
TEST(ResampleTest, EqualSizesReproduceStoredValuesInModelOrder) {
    std::mt19937 rng(7);
    struct Orientation {
        geometry::Vec3 row, col, normal;
    };
    const Orientation orientations[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},    // axial
        {{0, -1, 0}, {0, 0, -1}, {1, 0, 0}},  // sagittal
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},   // coronal
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},  // axial, feet first
    };
    for (const Orientation& o : orientations) {
        auto v = make_volume({7, 5, 4}, {1.0, 2.0, 0.5});
        v.row_dir = o.row;
        v.col_dir = o.col;
        v.normal = o.normal;
        fill_random(v, rng, -1024, 3000);
        SarMap m = SarMap::create(v, {1, 1, 1});
        m.model_dims = m.src_dims;
        const auto out = par::with_threads(32, [&] { return resample_to_model(v, m); });
        ASSERT_EQ(out.size(), v.voxels.size());
        for (std::size_t i0 = 0; i0 < m.model_dims[0]; ++i0)
            for (std::size_t i1 = 0; i1 < m.model_dims[1]; ++i1)
                for (std::size_t i2 = 0; i2 < m.model_dims[2]; ++i2) {
                    const std::array<std::size_t, 3> mi{i0, i1, i2};
                    std::array<std::size_t, 3> p{};
                    for (std::size_t k = 0; k < 3; ++k) p[m.axes[k]] = m.flip[k] ? m.src_dims[k] - 1 - mi[k] : mi[k];
                    ASSERT_EQ(out[(i0 * m.model_dims[1] + i1) * m.model_dims[2] + i2], v.voxels[vindex(v, p)]);
                }
        EXPECT_EQ(out, par::with_threads(1, [&] { return resample_to_model(v, m); }));
    }
}

// One model voxel along an axis samples the volume's first voxel there, or its last when the
// axis is flipped; one volume voxel along an axis reads model index 0 on the way back.
TEST(ResampleTest, SingleVoxelAxes) {
    auto v = make_volume({3, 4, 5}, {1, 1, 1});
    std::mt19937 rng(3);
    fill_random(v, rng, -500, 500);
    SarMap m = SarMap::create(v, {1, 1, 1});  // axes (2, 1, 0), flips (f, t, t)
    m.model_dims = {1, 1, 1};
    EXPECT_EQ(resample_to_model(v, m), std::vector<float>{static_cast<float>(v.voxels[vindex(v, {2, 3, 0})])});

    // Labels back from a model grid of 1 × 2 × 2 onto a volume of 1 × 1 × 1.
    const auto one = make_volume({1, 1, 1}, {1, 1, 1});
    SarMap m1 = SarMap::create(one, {1, 1, 1});
    m1.model_dims = {1, 2, 2};
    const std::vector<std::uint8_t> labels{9, 8, 7, 6};
    EXPECT_EQ(labels_to_volume_grid(labels, m1, one), std::vector<std::uint8_t>{9});
}

TEST(LabelsBackTest, NearestModelVoxelWithHalvesRoundingUp) {
    SarMap m;
    m.src_dims = {3, 1, 1};
    m.model_dims = {6, 1, 1};  // back factor 2.5
    const auto v = make_volume({3, 1, 1}, {1, 1, 1});
    const std::vector<std::uint8_t> labels{10, 11, 12, 13, 14, 15};
    EXPECT_EQ(labels_to_volume_grid(labels, m, v), (std::vector<std::uint8_t>{10, 13, 15}));  // 0, 2.5 → 3, 5
    m.flip[0] = true;
    EXPECT_EQ(labels_to_volume_grid(labels, m, v), (std::vector<std::uint8_t>{15, 13, 10}));
}

// Stored label values survive the trip onto an equal model grid and back, in any orientation.
TEST(LabelsBackTest, EqualGridRoundTripIsTheIdentity) {
    std::mt19937 rng(11);
    const geometry::Vec3 rows[] = {{1, 0, 0}, {0, -1, 0}};
    const geometry::Vec3 cols[] = {{0, 1, 0}, {0, 0, -1}};
    const geometry::Vec3 normals[] = {{0, 0, 1}, {1, 0, 0}};
    for (std::size_t o = 0; o < 2; ++o) {
        auto v = make_volume({9, 6, 5}, {0.8, 0.8, 2.5});
        v.row_dir = rows[o];
        v.col_dir = cols[o];
        v.normal = normals[o];
        fill_random(v, rng, 0, 200);
        SarMap m = SarMap::create(v, {1, 1, 1});
        m.model_dims = m.src_dims;
        const auto model = resample_to_model(v, m);
        std::vector<std::uint8_t> labels(model.size());
        for (std::size_t i = 0; i < model.size(); ++i) labels[i] = static_cast<std::uint8_t>(model[i]);
        const auto back = par::with_threads(32, [&] { return labels_to_volume_grid(labels, m, v); });
        ASSERT_EQ(back.size(), v.voxels.size());
        for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], v.voxels[i]) << "voxel " << i;
    }
}

}  // namespace
}  // namespace qrv::autoseg::preprocess
