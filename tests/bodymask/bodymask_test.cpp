#include "bodymask/bodymask.hpp"

#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/par.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::bodymask {
namespace {

constexpr std::int16_t kAir = -1000;
constexpr std::int16_t kTissue = 40;

volume::Volume air_volume(std::array<std::size_t, 3> dims, double spacing) {
    volume::Volume v;
    v.dims = dims;
    v.spacing = {spacing, spacing, spacing};
    v.frame_of_reference_uid = "1.2.3.4";
    v.voxels.assign(dims[0] * dims[1] * dims[2], kAir);
    return v;
}

std::size_t index(const volume::Volume& v, std::size_t x, std::size_t y, std::size_t z) {
    return x + v.dims[0] * (y + v.dims[1] * z);
}

// Sets every voxel whose centre lies inside the ellipsoid (centre and semi-axes in mm) to `value`.
void ellipsoid(volume::Volume& v, std::array<double, 3> c, std::array<double, 3> r, std::int16_t value = kTissue) {
    for (std::size_t z = 0; z < v.dims[2]; ++z)
        for (std::size_t y = 0; y < v.dims[1]; ++y)
            for (std::size_t x = 0; x < v.dims[0]; ++x) {
                const double dx = (x * v.spacing.x - c[0]) / r[0], dy = (y * v.spacing.y - c[1]) / r[1],
                             dz = (z * v.spacing.z - c[2]) / r[2];
                if (dx * dx + dy * dy + dz * dz <= 1.0) v.voxels[index(v, x, y, z)] = value;
            }
}

// Sets the voxel box [lo, hi) to `value`.
void box(volume::Volume& v, std::array<std::size_t, 3> lo, std::array<std::size_t, 3> hi,
         std::int16_t value = kTissue) {
    for (std::size_t z = lo[2]; z < hi[2]; ++z)
        for (std::size_t y = lo[1]; y < hi[1]; ++y)
            for (std::size_t x = lo[0]; x < hi[0]; ++x) v.voxels[index(v, x, y, z)] = value;
}

std::size_t set_in_box(const volume::Volume& v, const std::vector<std::uint8_t>& m, std::array<std::size_t, 3> lo,
                       std::array<std::size_t, 3> hi) {
    std::size_t k = 0;
    for (std::size_t z = lo[2]; z < hi[2]; ++z)
        for (std::size_t y = lo[1]; y < hi[1]; ++y)
            for (std::size_t x = lo[0]; x < hi[0]; ++x) k += m[index(v, x, y, z)] != 0;
    return k;
}

Result<BodyResult> run(const volume::Volume& v, const BodyOptions& o) {
    progress::Progress p;
    return contour_body(v, o, {}, p);
}

// ---- tissue and air --------------------------------------------------------------------------

TEST(Foreground, FixedThresholds) {
    volume::Volume v = air_volume({6, 1, 1}, 1.0);
    v.voxels = {-301, -300, 0, 32766, 32767, -32768};
    const struct {
        float hu;
        std::vector<std::uint8_t> mask;
    } cases[] = {
        {-300.0f, {0, 1, 1, 1, 1, 0}},  {-300.7f, {0, 1, 1, 1, 1, 0}},  // truncated toward zero
        {40000.0f, {0, 0, 0, 0, 1, 0}},  // saturates at 32767
        {-1e9f, {1, 1, 1, 1, 1, 1}},    {std::numeric_limits<float>::quiet_NaN(), {0, 0, 1, 1, 1, 0}},  // NaN acts as 0
    };
    for (const auto& c : cases) EXPECT_EQ(foreground(v, Fixed{c.hu}), c.mask) << c.hu;
    EXPECT_TRUE(std::holds_alternative<Percentile>(default_rule("mR")));
    EXPECT_TRUE(std::holds_alternative<Fixed>(default_rule("MRI")));
    EXPECT_TRUE(std::holds_alternative<Fixed>(default_rule("")));
    EXPECT_EQ(default_options("mr").model, 2);
    EXPECT_EQ(default_options("CT").model, 0);
}

TEST(Foreground, HighPercentile) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {5, -1, 0, 3, nan, 1, 4, 2};
    const std::vector<float> before = v;
    // Positives 5 3 1 4 2: index round(4·q).
    EXPECT_EQ(high_percentile(v, 0.99), 5.0f);
    EXPECT_EQ(high_percentile(v, 0.5), 3.0f);
    EXPECT_EQ(high_percentile(v, 0.375), 3.0f);  // 1.5 rounds away from zero to 2
    EXPECT_EQ(high_percentile(v, 0.0), 1.0f);
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_TRUE(v[i] == before[i] || (std::isnan(v[i]) && std::isnan(before[i])));
    EXPECT_EQ(high_percentile(std::vector<float>{0, -2, nan}, 0.99), 0.0f);
    EXPECT_EQ(high_percentile(std::vector<float>{}, 0.99), 0.0f);
    // Across many chunks, the selection sees every positive value once.
    std::vector<float> big(300000);
    std::iota(big.begin(), big.end(), -1000.0f);
    EXPECT_EQ(high_percentile(big, 1.0), big.back());
    EXPECT_EQ(high_percentile(big, 0.0), 1.0f);
}

TEST(Foreground, FlatteningAndTheImageRules) {
    // A uniform positive image: flattening changes nothing and the percentile rule marks all.
    volume::Volume uniform = air_volume({12, 10, 8}, 2.0);
    std::fill(uniform.voxels.begin(), uniform.voxels.end(), std::int16_t{500});
    for (float f : flatten_bias(uniform, 40.0)) EXPECT_NEAR(f, 500.0f, 0.01f);
    for (auto m : foreground(uniform, Percentile{0.12f, 40.0})) EXPECT_EQ(m, 1);

    // No positive voxel: with a zero somewhere the tissue mean is 0 and everything is tissue;
    // with every voxel negative, flattening keeps the values and nothing is.
    volume::Volume dark = air_volume({6, 5, 4}, 2.0);
    dark.voxels[7] = 0;
    for (const ForegroundRule& r : {ForegroundRule{Percentile{0.12f, 40.0}}, ForegroundRule{Otsu{40.0}}})
        for (auto m : foreground(dark, r)) EXPECT_EQ(m, 1);
    volume::Volume negative = air_volume({6, 5, 4}, 2.0);
    for (const ForegroundRule& r : {ForegroundRule{Percentile{0.12f, 40.0}}, ForegroundRule{Otsu{40.0}}})
        for (auto m : foreground(negative, r)) EXPECT_EQ(m, 0);

    // Without flattening the percentile rule cuts the raw values at fraction × their 0.99 quantile.
    volume::Volume ramp = air_volume({100, 1, 1}, 1.0);
    for (std::size_t i = 0; i < 100; ++i) ramp.voxels[i] = static_cast<std::int16_t>(i + 1);
    const auto cut = foreground(ramp, Percentile{0.5f, 0.0});  // 0.5 × 99 = 49.5
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(cut[i], i + 1 >= 50 ? 1 : 0) << i;

    // Otsu: two well-separated levels split between them; a single level cuts at top / 256.
    volume::Volume two = air_volume({100, 1, 1}, 1.0);
    for (std::size_t i = 0; i < 100; ++i) two.voxels[i] = i < 60 ? 10 : 1000;
    const auto otsu = foreground(two, Otsu{0.0});
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(otsu[i], i < 60 ? 0 : 1) << i;
    volume::Volume one = air_volume({10, 1, 1}, 1.0);
    std::fill(one.voxels.begin(), one.voxels.end(), std::int16_t{256});
    for (auto m : foreground(one, Otsu{0.0})) EXPECT_EQ(m, 1);  // cut at 1, below every value
}

TEST(Foreground, FlatteningTakesOffAShadingRamp) {
    // A slab of tissue whose brightness falls from 1000 to 250 across the image (coil shading), in
    // air of 5: after flattening, the inner tissue varies by less than 30 % instead of fourfold.
    volume::Volume v = air_volume({60, 40, 10}, 4.0);
    box(v, {5, 5, 0}, {55, 35, 10}, 0);
    for (std::size_t z = 0; z < 10; ++z)
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 60; ++x) {
                auto& value = v.voxels[index(v, x, y, z)];
                value = value == 0 ? static_cast<std::int16_t>(1000 - 750 * x / 59) : 5;
            }
    const auto flat = flatten_bias(v, 40.0);
    float lo = 1e9f, hi = 0.0f;
    for (std::size_t z = 0; z < 10; ++z)
        for (std::size_t y = 10; y < 30; ++y)
            for (std::size_t x = 10; x < 50; ++x) {
                lo = std::min(lo, flat[index(v, x, y, z)]);
                hi = std::max(hi, flat[index(v, x, y, z)]);
            }
    EXPECT_LT(hi / lo, 1.3f);  // 4 before flattening
    const auto mask = foreground(v, Percentile{0.12f, 40.0});
    EXPECT_EQ(set_in_box(v, mask, {5, 5, 0}, {55, 35, 10}), 50u * 30u * 10u);
    EXPECT_EQ(set_in_box(v, mask, {0, 0, 0}, {60, 3, 10}), 0u);
}

// ---- the body from network labels ------------------------------------------------------------------

TEST(BodyFromLabels, Pieces) {
    const std::array<std::size_t, 3> dims{20, 10, 10};
    const std::array<double, 3> unit{1, 1, 1};
    auto labels_with = [&](auto&& fill) {
        std::vector<std::uint8_t> l(2000, 0);
        fill(l);
        return l;
    };
    auto at = [&](std::size_t x, std::size_t y, std::size_t z) { return x + 20 * (y + 10 * z); };

    // Two label-1 pieces: only the larger; equal sizes: the one met first.
    auto two = labels_with([&](auto& l) {
        for (std::size_t x = 0; x < 3; ++x) l[at(x, 0, 0)] = 1;
        for (std::size_t x = 10; x < 15; ++x) l[at(x, 5, 5)] = 1;
    });
    auto m = body_from_labels(two, dims, unit);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::accumulate(m->begin(), m->end(), 0), 5);
    EXPECT_EQ((*m)[at(10, 5, 5)], 1);
    auto equal = labels_with([&](auto& l) {
        l[at(5, 5, 5)] = 1;
        l[at(6, 6, 5)] = 1;  // touches the first only along an edge
    });
    m = body_from_labels(equal, dims, unit);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[at(5, 5, 5)], 1);
    EXPECT_EQ((*m)[at(6, 6, 5)], 0);

    // Label 2 needs 50 cm³: 50,000 voxels of 1 mm³, or 2 voxels of 25 cm³ each.
    const std::array<double, 3> big{10, 50, 50};  // 25,000 mm³ per voxel
    auto pair = labels_with([&](auto& l) { l[at(3, 3, 3)] = l[at(4, 3, 3)] = 2; });
    auto single = labels_with([&](auto& l) { l[at(3, 3, 3)] = 2; });
    EXPECT_TRUE(body_from_labels(pair, dims, big));
    auto refused = body_from_labels(single, dims, big);
    ASSERT_THAT(refused,
                testing::FailsWith(ErrorKind::Failed, "the body-outline network found no patient in this volume"));
    // Voxels so large that one is more than 50 cm³: every piece counts.
    EXPECT_TRUE(body_from_labels(single, dims, {100, 100, 100}));
    // Only background and labels above 2.
    auto other = labels_with([&](auto& l) { std::fill(l.begin(), l.begin() + 50, std::uint8_t{7}); });
    EXPECT_FALSE(body_from_labels(other, dims, unit));
}

// ---- the pipeline ------------------------------------------------------------------------------------

TEST(ContourBody, RefusesWhatCannotBeMeasured) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::array<double, 3> spacing;
        std::array<std::size_t, 3> dims;
        std::string error;
    } cases[] = {
        {{1, 1, 0}, {4, 4, 4}, "[1.0, 1.0, 0.0]"},     {{1, 0.0001, 1}, {4, 4, 4}, "[1.0, 0.0001, 1.0]"},
        {{nan, 1.5, 1}, {4, 4, 4}, "[NaN, 1.5, 1.0]"}, {{1, 1, inf}, {4, 4, 4}, "[1.0, 1.0, inf]"},
        {{1, 1, 0}, {4, 0, 4}, "[1.0, 1.0, 0.0]"},     {{1, 1, 1}, {4, 0, 4}, ""},
    };
    for (const auto& c : cases) {
        volume::Volume v = air_volume(c.dims, 1.0);
        v.spacing = {c.spacing[0], c.spacing[1], c.spacing[2]};
        auto r = run(v, BodyOptions{});
        ASSERT_FALSE(r);
        if (c.error.empty())
            EXPECT_EQ(r.error().chain(), "this series has no voxels");
        else
            EXPECT_EQ(r.error().chain(), "this series declares a voxel spacing of " + c.error +
                                             " mm, which no measurement in millimetres can be made from");
    }
    // Pieces index voxels with 32 bits: a lattice of 2^32 voxels is refused before anything is made.
    volume::Volume huge;
    huge.dims = {65536, 65536, 1};
    auto too_many = run(huge, BodyOptions{});
    ASSERT_THAT(too_many, testing::FailsWith(ErrorKind::InvalidArgument, "this series has too many voxels"));
    // All air, and an opening that takes everything.
    const std::string nothing =
        "nothing above the threshold looks like a body - lower the threshold or reduce the opening radius";
    auto air = run(air_volume({20, 20, 20}, 2.0), BodyOptions{});
    ASSERT_THAT(air, testing::FailsWith(ErrorKind::Failed, nothing));
    volume::Volume small = air_volume({30, 30, 30}, 2.0);
    ellipsoid(small, {30, 30, 30}, {10, 10, 10});
    BodyOptions wide;
    wide.detail_mm = 40.0;
    auto opened_away = run(small, wide);
    ASSERT_THAT(opened_away, testing::FailsWith(ErrorKind::Failed, nothing));
    // Model-assisted with no network to run.
    BodyOptions model;
    model.method = Method::ModelAssisted;
    EXPECT_FALSE(run(small, model));
}

// Slices on which the outline keeps less than half of a sizeable amount of tissue are named in
// one warning, numbered from 1 on the whole grid; slices of little tissue, or mostly kept, are not.
TEST(ContourBody, WarnsOfSlicesWhoseTissueIsLeftOut) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> tissue, kept;
        std::size_t first;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {"all kept", {500, 500, 500}, {500, 480, 500}, 0, std::nullopt},
        {"half kept", {500, 500}, {250, 250}, 0, std::nullopt},
        {"little tissue", {500, 9, 500}, {500, 0, 500}, 0, std::nullopt},
        {"one slice",
         {500, 400, 500},
         {500, 10, 500},
         0,
         "the body outline leaves out most of the tissue on slice 2 of 40 (390 tissue voxels): the series may have "
         "gaps between its slices; check the outline there"},
        {"two ranges past the crop",
         {500, 400, 300, 500, 200},
         {500, 0, 100, 500, 0},
         10,
         "the body outline leaves out most of the tissue on slices 12–13, 15 of 40 (800 tissue voxels): the series "
         "may have gaps between its slices; check the outline there"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lost_tissue_warning(c.tissue, c.kept, 1000, c.first, 40), c.warning) << c.what;
}

TEST(ContourBody, KeepsEverySizeablePart) {
    // Two legs of about 2,000 cm³ each: both are body, larger first.
    volume::Volume legs = air_volume({80, 40, 60}, 4.0);
    ellipsoid(legs, {80, 80, 120}, {40, 50, 110});  // larger
    ellipsoid(legs, {240, 80, 120}, {38, 50, 110});
    auto r = run(legs, BodyOptions{});
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->pieces.size(), 2u);
    EXPECT_GT(r->pieces[0].voxels, r->pieces[1].voxels);
    EXPECT_NEAR(r->pieces[0].volume_cm3, 4.0 / 3.0 * M_PI * 40 * 50 * 110 / 1000.0, 60.0);
    EXPECT_EQ(r->voxels, r->pieces[0].voxels + r->pieces[1].voxels);
    EXPECT_DOUBLE_EQ(r->volume_cm3, static_cast<double>(r->voxels) * 0.064);
    EXPECT_EQ(r->name, "BODY");
    EXPECT_EQ(r->frame_of_reference, "1.2.3.4");
    EXPECT_EQ(r->dims, legs.dims);
    EXPECT_EQ(r->mask.size(), legs.voxels.size());
    EXPECT_TRUE(r->device_label.empty());
    EXPECT_TRUE(r->warnings.empty());

    // A 30 cm³ phantom is the body, but no piece reaches 50 cm³.
    volume::Volume phantom = air_volume({30, 30, 30}, 2.0);
    ellipsoid(phantom, {30, 30, 30}, {19, 19, 19});
    auto small = run(phantom, BodyOptions{});
    ASSERT_TRUE(small) << small.error().chain();
    EXPECT_TRUE(small->pieces.empty());
    EXPECT_NEAR(small->volume_cm3, 4.0 / 3.0 * M_PI * 19 * 19 * 19 / 1000.0, 3.0);

    // The same mask byte for byte on one worker and on many.
    auto one = par::with_threads(1, [&] { return run(legs, BodyOptions{}); });
    auto many = par::with_threads(32, [&] { return run(legs, BodyOptions{}); });
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->mask, many->mask);
    EXPECT_EQ(one->mask, r->mask);
}

// A torso of 2 mm voxels lying on a one-voxel couch sheet along x: the long sheet repeats along x
// and is equipment; a short one does not and comes back as thin anatomy.
TEST(ContourBody, ThinEquipmentThatRepeatsIsLeftOut) {
    auto torso_on = [](std::size_t x0, std::size_t x1) {
        volume::Volume v = air_volume({170, 60, 60}, 2.0);
        ellipsoid(v, {170, 50, 60}, {90, 30, 40});
        box(v, {x0, 80 / 2, 15}, {x1, 80 / 2 + 1, 45});  // the sheet just under the torso
        return v;
    };
    volume::Volume long_sheet = torso_on(5, 165);  // 320 mm along x
    auto r = run(long_sheet, BodyOptions{});
    ASSERT_TRUE(r) << r.error().chain();
    // Beyond the torso's ends the sheet is not body, and it counts as left out.
    EXPECT_EQ(set_in_box(long_sheet, r->mask, {5, 40, 15}, {30, 41, 45}), 0u);
    EXPECT_EQ(set_in_box(long_sheet, r->mask, {145, 40, 15}, {165, 41, 45}), 0u);
    EXPECT_GE(r->left_out_voxels, (25u + 20u) * 30u);

    volume::Volume short_sheet = torso_on(30, 75);  // 90 mm, part of it beyond the torso's reach
    auto kept = run(short_sheet, BodyOptions{});
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(set_in_box(short_sheet, kept->mask, {30, 40, 15}, {75, 41, 45}), 45u * 30u);
    EXPECT_GT(kept->thin_kept_voxels, 0u);

    // Without equipment removal the long sheet is shaved by the body opening but, being thin and
    // reaching beyond the clear distance, is not given back either.
    BodyOptions keep_gear;
    keep_gear.remove_equipment = false;
    auto shaved = run(long_sheet, keep_gear);
    ASSERT_TRUE(shaved);
    EXPECT_EQ(set_in_box(long_sheet, shaved->mask, {5, 40, 15}, {30, 41, 45}), 0u);
}

// An ear: a thin plate standing 20 mm off the head. Touching through a face it comes back; touching
// only along an edge it does not; with keep_thin off it never does.
TEST(ContourBody, ThinAnatomyComesBackThroughAFace) {
    auto head_with_ear = [](bool edge_only) {
        volume::Volume v = air_volume({60, 60, 50}, 2.0);
        box(v, {10, 10, 10}, {40, 40, 40});  // a 60 mm cube of a head
        if (edge_only)
            box(v, {40, 40, 20}, {50, 43, 30});  // meets the cube along its edge x = 40, y = 40
        else
            box(v, {40, 20, 20}, {50, 23, 30});  // 20 mm out from the face x = 40, 6 mm thick
        return v;
    };
    volume::Volume face = head_with_ear(false);
    auto r = run(face, BodyOptions{});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(set_in_box(face, r->mask, {40, 20, 20}, {50, 23, 30}), 10u * 3u * 10u);
    EXPECT_GE(r->thin_kept_voxels, 300u);

    volume::Volume edge = head_with_ear(true);
    auto e = run(edge, BodyOptions{});
    ASSERT_TRUE(e);
    EXPECT_EQ(set_in_box(edge, e->mask, {41, 41, 20}, {50, 43, 30}), 0u);

    BodyOptions no_thin;
    no_thin.keep_thin = false;
    auto n = run(face, no_thin);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->thin_kept_voxels, 0u);
    EXPECT_EQ(set_in_box(face, n->mask, {42, 20, 20}, {50, 23, 30}), 0u);
}

TEST(ContourBody, SolidSmoothAndProgress) {
    // A body with an air cavity (a lung): solid fills it, not solid leaves it open with the same
    // left-out count.
    volume::Volume v = air_volume({50, 50, 50}, 2.0);
    ellipsoid(v, {50, 50, 50}, {40, 40, 40});
    ellipsoid(v, {50, 50, 50}, {15, 15, 15}, kAir);
    auto solid = run(v, BodyOptions{});
    BodyOptions open_lungs;
    open_lungs.solid = false;
    auto hollow = run(v, open_lungs);
    ASSERT_TRUE(solid && hollow);
    const std::size_t centre = index(v, 25, 25, 25);
    EXPECT_EQ(solid->mask[centre], 1);
    EXPECT_EQ(hollow->mask[centre], 0);
    EXPECT_EQ(solid->left_out_voxels, hollow->left_out_voxels);
    EXPECT_LT(hollow->voxels, solid->voxels);

    BodyOptions smooth;
    smooth.smooth_mm = 4.0;
    auto smoothed = run(v, smooth);
    ASSERT_TRUE(smoothed);
    EXPECT_GE(smoothed->voxels, solid->voxels);

    // The fraction ends at the end of the enclosing range, with the closing message.
    progress::Progress p;
    p.set_base(0.5f, 0.25f);
    auto ranged = contour_body(v, BodyOptions{}, {}, p);
    ASSERT_TRUE(ranged);
    EXPECT_FLOAT_EQ(p.fraction(), 0.75f);
    EXPECT_EQ(p.get(), "Body contour finished");
    EXPECT_EQ(ranged->mask, solid->mask);

    progress::Progress cancelled;
    cancelled.cancel();
    auto stopped = contour_body(v, BodyOptions{}, {}, cancelled);
    ASSERT_THAT(stopped, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));
    EXPECT_EQ(cancelled.get(), "Separating tissue from air");
}

TEST(ContourBody, ModelAssistedBoundsTheTissue) {
    // A torso with a bright couch touching its skin along the whole back: the threshold cannot
    // tell them apart, the network can.
    volume::Volume v = air_volume({60, 50, 40}, 4.0);
    ellipsoid(v, {120, 90, 80}, {100, 60, 70});
    box(v, {0, 36, 0}, {60, 42, 40}, 900);  // a 24 mm couch from y = 144 mm
    const auto torso_only = [&](const volume::Volume& vol, std::uint8_t, float start, float span,
                                progress::Progress& p) -> Result<NetworkAnswer> {
        p.set_range(start, span);
        NetworkAnswer a{std::vector<std::uint8_t>(vol.voxels.size(), 0), "CPU (1 threads)"};
        for (std::size_t i = 0; i < vol.voxels.size(); ++i) a.labels[i] = vol.voxels[i] == kTissue ? 1 : 0;
        return a;
    };
    BodyOptions model;
    model.method = Method::ModelAssisted;
    progress::Progress p;
    auto m = contour_body(v, model, torso_only, p);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->device_label, "CPU (1 threads)");
    EXPECT_EQ(m->method, Method::ModelAssisted);
    EXPECT_FLOAT_EQ(p.fraction(), 1.0f);
    // Couch voxels far from the torso are out (the grown bound reaches 6 mm past the skin).
    EXPECT_EQ(set_in_box(v, m->mask, {0, 36, 0}, {5, 42, 40}), 0u);
    EXPECT_EQ(set_in_box(v, m->mask, {55, 36, 0}, {60, 42, 40}), 0u);
    auto classical = run(v, BodyOptions{});
    ASSERT_TRUE(classical);
    EXPECT_GT(set_in_box(v, classical->mask, {0, 36, 0}, {5, 42, 40}), 0u);

    // A network that finds nothing ends the run before any classical stage.
    const auto empty = [](const volume::Volume& vol, std::uint8_t, float, float,
                          progress::Progress&) -> Result<NetworkAnswer> {
        return NetworkAnswer{std::vector<std::uint8_t>(vol.voxels.size(), 0), "CPU"};
    };
    progress::Progress q;
    auto none = contour_body(v, model, empty, q);
    ASSERT_THAT(none,
                testing::FailsWith(ErrorKind::Failed, "the body-outline network found no patient in this volume"));
    EXPECT_EQ(q.get(), "Cleaning up the network's answer");
    // The network's own failure passes unchanged.
    const auto broken = [](const volume::Volume&, std::uint8_t, float, float,
                           progress::Progress&) -> Result<NetworkAnswer> { return fail("GPU upload failed: x"); };
    auto failed = contour_body(v, model, broken, q);
    ASSERT_THAT(failed, testing::FailsWith(ErrorKind::Failed, "GPU upload failed: x"));
}

// On the phantom every voxel of -300 HU or more is inside one piece, and the driver prints the same
// mask's digest.
TEST(ContourBody, ThePhantomIsOnePiece) {
    testing::TempDir dir;
    ASSERT_TRUE(gen_test_data::generate(dir.path() / "study", {}, [](std::string_view) {}));
    progress::Progress p;
    auto study = loader::load_directory(dir.path() / "study", p);
    ASSERT_TRUE(study) << study.error().chain();
    const volume::Volume& v = *study->volume;
    auto r = contour_body(v, default_options(study->series[0].modality), {}, p);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->pieces.size(), 1u);
    std::uint64_t tissue = 0, inside = 0;
    for (std::size_t i = 0; i < v.voxels.size(); ++i)
        if (v.voxels[i] >= -300) {
            ++tissue;
            inside += r->mask[i];
        }
    EXPECT_EQ(inside, tissue);

    const auto dev =
        testing::run_command(fmt::format("'{}' body '{}'", qrv::testing::dev_exe(), (dir.path() / "study").string()));
    ASSERT_EQ(dev.status, 0) << dev.output;
    const auto j = nlohmann::json::parse(dev.output);
    EXPECT_EQ(j["mask_sha256"], hash::sha256(r->mask));
    EXPECT_EQ(j["voxels"], r->voxels);
    EXPECT_EQ(j["method"], "classical");
    EXPECT_EQ(testing::run_command(fmt::format("'{}' body '{}' --method nonsense 2>&1", qrv::testing::dev_exe(),
                                               (dir.path() / "study").string()))
                  .status,
              2);
}

}  // namespace
}  // namespace qrv::bodymask
