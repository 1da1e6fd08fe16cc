// Pyramids made once for many registrations: copies of an image share its values until one of
// them changes; a registration handed the pyramids of its volumes gives the result it gives
// without them, bit for bit, and one handed a pyramid that does not fit makes its own.
#include <utility>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "registration/reg_image.hpp"
#include "registration/region.hpp"
#include "registration/register.hpp"
#include "support/reg_truth.hpp"

namespace qrv::registration {
namespace {

namespace truth = ::qrv::testing::truth;
using geometry::Vec3;

TEST(SharedVoxels, CopiesShareTheValuesUntilOneChanges) {
    RegImage a;
    a.dims = {4, 3, 2};
    a.voxels.assign(24, 1.5f);
    const RegImage b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the case
    // (Read through const: a non-const access takes the values over.)
    const auto values = [](const RegImage& im) { return im.voxels.data(); };
    EXPECT_TRUE(a.voxels.shared());
    EXPECT_EQ(values(a), values(b));
    // Listing eligible voxels reads the values: they stay shared.
    RegImage c = a;
    c.prepare_sampling(0.0f, nullptr);
    EXPECT_EQ(c.eligible.size(), 6u);  // the 3 × 2 × 1 voxels with a +1 neighbour
    EXPECT_EQ(values(c), values(b));
    EXPECT_TRUE(a.eligible.empty());
    // A change through one copy is that copy's alone.
    c.voxels[5] = 9.0f;
    EXPECT_NE(values(c), values(b));
    EXPECT_EQ(std::as_const(c).voxels[5], 9.0f);
    EXPECT_EQ(std::as_const(a).voxels[5], 1.5f);
    EXPECT_EQ(b.voxels[5], 1.5f);
    EXPECT_EQ(values(a), values(b));
    // The last holder changes its values in place.
    RegImage d = std::move(c);
    const float* at = values(d);
    d.voxels[0] = 2.0f;
    EXPECT_EQ(values(d), at);
    EXPECT_FALSE(d.voxels.shared());
    EXPECT_TRUE(c.voxels.empty());  // NOLINT(bugprone-use-after-move): a moved-from image holds nothing
}

TEST(PreparedPyramid, FitsOnlyItsLatticeAndLevels) {
    const auto pair = truth::make_pair({20, 18, 12}, {3.0, 3.0, 2.5}, truth::rigid({0, 0, 0}, {2, 0, 0}));
    const auto made = PreparedPyramid::of(pair.fixed, 3);
    ASSERT_EQ(made->pyramid.size(), 3u);
    EXPECT_TRUE(made->fits(pair.fixed, 3));
    EXPECT_FALSE(made->fits(pair.fixed, 2));
    volume::Volume shifted = pair.fixed;
    shifted.origin.x += 0.5;
    EXPECT_FALSE(made->fits(shifted, 3));
    volume::Volume thinner = pair.fixed;
    thinner.spacing.z = 2.0;
    EXPECT_FALSE(made->fits(thinner, 3));
}

// Everything a registration's answer holds but its time.
std::string answer_of(const RegistrationResult& r, const volume::Volume& fixed) {
    std::string out =
        fmt::format("{} {} {} {} {} |", r.initial_metric, r.final_metric, r.iterations, r.overlap_start, r.overlap_end);
    const auto& g = fixed.dims;
    for (std::size_t k = 0; k < g[2]; k += 3)
        for (std::size_t j = 0; j < g[1]; j += 5)
            for (std::size_t i = 0; i < g[0]; i += 5) {
                const Vec3 p = r.transform->map(fixed.grid().position(double(i), double(j), double(k)));
                out += fmt::format(" {} {} {}", p.x, p.y, p.z);
            }
    for (const auto& w : r.warnings) out += " | " + w;
    return out;
}

TEST(PreparedPyramid, ARegistrationGivesTheSameAnswerWithThePyramidsMadeBefore) {
    const auto pair = truth::make_pair({48, 40, 32}, {3.0, 3.0, 2.5}, truth::rigid({1, -2, 3}, {4, -3, 2}));
    volume::Volume moving = pair.moving;
    moving.frame_of_reference_uid += ".2";
    std::vector<std::uint8_t> centre(pair.fixed.voxels.size(), 0);
    centre[(16 * 40 + 20) * 48 + 24] = 1;
    auto region = RegionMask::from_mask(pair.fixed, centre, "centre", 25.0);
    ASSERT_TRUE(region);
    struct Case {
        const char* name;
        RegMethod method;
        Metric metric;
        bool region;
    };
    for (const Case& c : {Case{"rigid, mean squares", RegMethod::ElastixRigid, Metric::MeanSquares, false},
                          Case{"rigid on a region", RegMethod::ElastixRigid, Metric::MeanSquares, true},
                          Case{"rigid, mutual information", RegMethod::ElastixRigid, Metric::MutualInformation, false},
                          Case{"B-spline", RegMethod::ElastixBSpline, Metric::MeanSquares, false}}) {
        SCOPED_TRACE(c.name);
        RegParams p;
        p.method = c.method;
        p.metric = c.metric;
        p.iterations = 60;
        if (c.region) p.region = std::make_shared<const RegionMask>(*region);
        progress::Progress p0, p1, p2;
        const auto plain = register_images(pair.fixed, moving, p, p0);
        ASSERT_TRUE(plain) << plain.error().root();
        const Prepared made{PreparedPyramid::of(pair.fixed, p.levels), PreparedPyramid::of(moving, p.levels)};
        const auto with = register_images(pair.fixed, moving, p, p1, made);
        ASSERT_TRUE(with) << with.error().root();
        EXPECT_EQ(answer_of(*with, pair.fixed), answer_of(*plain, pair.fixed));
        // Pyramids of another number of levels are not the run's: it makes its own.
        const Prepared other{PreparedPyramid::of(pair.fixed, p.levels + 1), PreparedPyramid::of(moving, 1)};
        const auto again = register_images(pair.fixed, moving, p, p2, other);
        ASSERT_TRUE(again) << again.error().root();
        EXPECT_EQ(answer_of(*again, pair.fixed), answer_of(*plain, pair.fixed));
        // The prepared levels are left as they were made, with no eligible voxel.
        for (const auto& lv : made.fixed->pyramid) EXPECT_TRUE(lv.eligible.empty());
    }
}

}  // namespace
}  // namespace qrv::registration
