// The checks a registration makes of its own result, on pairs with a known answer: the move from
// a shared frame of reference (scaled to the pair), the folding of a warp, a run that ends worse
// than its start, and the start that images of one frame or of two kinds are given. Each case
// says whether the result is to be warned and failed, and the test holds the result to it.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registration/register.hpp"
#include "support/reg_truth.hpp"

namespace qrv::registration {
namespace {

namespace truth = ::qrv::testing::truth;
using geometry::Vec3;

constexpr std::array<std::size_t, 3> kDims{72, 60, 52};
const Vec3 kSpacing{3.0, 3.0, 2.5};

bool says(const std::vector<std::string>& lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out.empty() ? " none" : out;
}

// Images the scanner aligned (one frame of reference) are checked against the identity: loosely
// between two CTs (phases of a breathing scan move by centimetres), by a few millimetres or a
// degree between images of two kinds. A move past either the distance or the angle is named.
TEST(RegistrationChecks, SameFrameMoveIsNamedPastTheLimitOfThePair) {
    struct Case {
        const char* name;
        truth::Mapping motion;
        bool remap;      // the moving copy MR-like (another kind of image)
        bool one_frame;  // both on one frame of reference
        bool warned;
    };
    const Case cases[] = {
        {"two CTs of one frame, 25 mm along x", truth::rigid({0, 0, 0}, {25, 0, 0}), false, true, true},
        {"two CTs of one frame, 12 deg about z", truth::rigid({0, 0, 12}, {0, 0, 0}), false, true, true},
        {"two CTs of one frame, 5 mm and 2 deg", truth::rigid({0, 0, 2}, {5, 0, 0}), false, true, false},
        {"two CTs on two frames, 25 mm along x", truth::rigid({0, 0, 0}, {25, 0, 0}), false, false, false},
        {"CT and MR-like of one frame, 4 mm along y", truth::rigid({0, 0, 0}, {0, 4, 0}), true, true, true},
        {"CT and MR-like of one frame, 3 deg about x", truth::rigid({3, 0, 0}, {0, 0, 0}), true, true, true},
        {"CT and MR-like of one frame, identity", truth::rigid({0, 0, 0}, {0, 0, 0}), true, true, false},
        {"CT and MR-like on two frames, 4 mm along y", truth::rigid({0, 0, 0}, {0, 4, 0}), true, false, false},
    };
    for (const Case& c : cases) {
        auto pair = truth::make_pair(kDims, kSpacing, c.motion, c.remap);
        if (!c.one_frame) pair.moving.frame_of_reference_uid += ".2";
        RegParams p;  // mean squares asked for: images of two kinds take mutual information
        progress::Progress prog;
        const auto r = register_images(pair.fixed, pair.moving, p, prog);
        ASSERT_TRUE(r) << c.name << ": " << r.error().root();
        const auto err = truth::tre(pair.fixed, pair.truth, [&](const Vec3& q) { return r->transform->map(q); });
        const std::string account = fmt::format(
            "{}: {:.2f} mm mean from the truth, {} {:.1f} mm {:.2f} deg, warnings:{}", c.name, err.mean,
            metric_label(r->metric), r->analysis.rigid.translation.length(),
            std::max({std::abs(r->analysis.rigid.rotation_deg.x), std::abs(r->analysis.rigid.rotation_deg.y),
                      std::abs(r->analysis.rigid.rotation_deg.z)}),
            joined(r->warnings));
        // The run itself is right: whatever is named is the frame, not the fit.
        EXPECT_LT(err.mean, 1.0) << account;
        EXPECT_EQ(says(r->warnings, "share a frame of reference"), c.warned) << account;
        EXPECT_EQ(r->failed, c.warned) << account;
        if (c.remap) {
            EXPECT_EQ(r->metric, Metric::MutualInformation) << account;
            EXPECT_EQ(r->notes, (std::vector<std::string>{metric_switch_note("CT", "non-CT")})) << account;
            EXPECT_EQ(r->warnings.front(), r->notes.front()) << account;
        } else {
            EXPECT_EQ(r->metric, Metric::MeanSquares) << account;
            EXPECT_TRUE(r->notes.empty()) << account;
        }
    }
}

// The checks that do not read the metric, one figure at a time: each names its own fault and
// stays silent on what a right result shows (a real motion in a tight field leaves 84 % of the
// samples inside; a turn within the limit).
TEST(RegistrationChecks, ChecksBeyondTheMetricNameOnlyTheirFault) {
    const auto body = [](double before, double after) {
        analysis::ImageOverlap o;
        o.dice_before = before;
        o.dice_after = after;
        return o;
    };
    const auto fit = [](Vec3 t, Vec3 deg) {
        analysis::RigidFit f;
        f.translation = t;
        f.rotation_deg = deg;
        return f;
    };
    const std::pair<double, double> tight{2.0, 1.0}, loose{20.0, 10.0};
    struct Case {
        const char* name;
        ResultChecks checks;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a right result", {1.0, 0.99, body(0.9, 0.95), fit({1, 0, 0}, {0, 0, 0.5}), tight}, {}},
        {"a large motion in a tight field", {1.0, 0.84, body(0.8, 0.93), fit({25, 0, 0}, {}), std::nullopt}, {}},
        {"the overlap fell to half",
         {1.0, 0.5, std::nullopt, fit({}, {}), std::nullopt},
         {sample_overlap_warning(1.0, 0.5)}},
        {"a true shift that carries samples past edges cutting the anatomy",
         {1.0, 0.58, body(0.8, 0.93), fit({0, 0, 40}, {}), std::nullopt, 0.40},
         {}},
        {"samples carried out past edges where the moving image shows air",
         {1.0, 0.58, std::nullopt, fit({0, 0, 40}, {}), std::nullopt, 0.01},
         {sample_overlap_warning(1.0, 0.58)}},
        {"the body slid apart",
         {0.97, 0.96, body(0.936, 0.881), fit({}, {}), std::nullopt},
         {body_overlap_warning(0.936, 0.881)}},
        {"one frame, moved past the distance alone",
         {1, 1, std::nullopt, fit({0, 2.5, 0}, {0, 0.2, 0}), tight},
         {same_frame_warning(2.5, 0.2, false)}},
        {"one frame, turned past the angle alone",
         {1, 1, std::nullopt, fit({0.5, 0, 0}, {0, -1.5, 0}), tight},
         {same_frame_warning(0.5, 1.5, false)}},
        {"two CTs of one frame, 12 mm and 4 deg", {1, 1, std::nullopt, fit({12, 0, 0}, {4, 0, 0}), loose}, {}},
        {"two CTs of one frame, 23 mm alone",
         {1, 1, std::nullopt, fit({0, 0, 23}, {}), loose},
         {same_frame_warning(23, 0, false)}},
        {"two CTs of one frame, 11 deg alone",
         {1, 1, std::nullopt, fit({}, {0, 0, 11}), loose},
         {same_frame_warning(0, 11, false)}},
        {"every check at once",
         {1.0, 0.3, body(0.5, 0.1), fit({30, 0, 0}, {0, 0, 12}), loose},
         {sample_overlap_warning(1.0, 0.3), body_overlap_warning(0.5, 0.1), same_frame_warning(30, 12, false)}},
    };
    for (const Case& c : cases) EXPECT_EQ(result_warnings(c.checks), c.want) << c.name;
}

// The checks of whether a pair can be registered at all, one figure at a time: no shared
// information, a sliver of overlap, a move farther than the images are large, intensities no more
// alike than at random. Each names only its
// fault, and none fires on what a right result shows (a weak but real mutual information of a
// PET, a small moving field that holds only its share of the samples, a shift of centimetres,
// mean squares on matched anatomy under noise).
TEST(RegistrationChecks, PairChecksNameImagesThatCannotBeRegistered) {
    const auto checks = [](std::optional<std::pair<double, double>> mi, double start, double end, double share,
                           double moved, double size, std::optional<double> likeness = std::nullopt) {
        PairChecks c;
        c.likeness = likeness;
        c.information = mi;
        c.overlap_start = start;
        c.overlap_end = end;
        c.field_share = share;
        c.moved_from_start_mm = moved;
        c.image_size_mm = size;
        return c;
    };
    struct Case {
        const char* name;
        PairChecks checks;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a right CT pair", checks(std::nullopt, 1.0, 0.97, 1.0, 6.0, 400.0), {}},
        {"a right PET onto CT", checks(std::pair{0.05, 0.09}, 0.9, 0.9, 1.0, 3.0, 500.0), {}},
        {"a small moving field, well placed", checks(std::pair{0.2, 0.4}, 0.08, 0.09, 0.1, 20.0, 120.0), {}},
        {"a head onto a thigh",
         checks(std::pair{0.0047, 0.0096}, 0.6, 0.5, 1.0, 30.0, 250.0),
         {no_information_warning(0.0047, 0.0096)}},
        // Information found by the run, or at its start and kept: the images share some.
        {"little information at the start only", checks(std::pair{0.004, 0.05}, 0.9, 0.9, 1.0, 30.0, 400.0), {}},
        {"little information at the result only", checks(std::pair{0.05, 0.004}, 0.9, 0.9, 1.0, 3.0, 400.0), {}},
        {"two frames hardly overlapping",
         checks(std::nullopt, 0.026, 0.026, 0.1, 20.0, 250.0),
         {hardly_overlap_warning(0.026, 0.026)}},
        {"moved farther than the images",
         checks(std::nullopt, 0.5, 0.5, 1.0, 695.0, 250.0),
         {too_far_warning(695.0, 250.0)}},
        {"mean squares on matched anatomy", checks(std::nullopt, 0.36, 0.36, 1.0, 40.0, 400.0, 0.007), {}},
        {"mean squares on a match under 150 HU of noise", checks(std::nullopt, 1.0, 0.6, 1.0, 40.0, 400.0, 0.2), {}},
        {"mutual information on real PET and MR of one patient",
         [&] {
             auto c = checks(std::pair{0.19, 0.21}, 1.0, 0.98, 1.0, 10.0, 300.0);
             c.unexplained = 0.72;
             return c;
         }(),
         {}},
        {"mutual information laying the upper thorax over the lower",
         [&] {
             auto c = checks(std::pair{0.05, 0.06}, 1.0, 0.99, 1.0, 5.0, 400.0);
             c.unexplained = 0.96;
             return c;
         }(),
         {unexplained_warning(0.96)}},
        {"mean squares laying the upper thorax over the lower",
         checks(std::nullopt, 1.0, 0.99, 1.0, 5.0, 400.0, 0.95),
         {unlike_warning(0.95)}},
        {"every one at once",
         checks(std::pair{0.0014, 0.0016}, 0.02, 0.02, 0.5, 600.0, 300.0),
         {no_information_warning(0.0014, 0.0016), hardly_overlap_warning(0.02, 0.02), too_far_warning(600.0, 300.0)}},
    };
    for (const Case& c : cases) EXPECT_EQ(pair_warnings(c.checks), c.want) << c.name;
}

// A landmark warp whose pairs cross folds space between them, which the result names and fails
// by; pairs of one smooth motion do not fold. An image run that starts from the warp and leaves it
// as it is (no iterations) names the same fold among its own warnings.
TEST(RegistrationChecks, FoldingIsNamedWheneverAnyPointFolds) {
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 0}, {0, 0, 0}));
    struct Case {
        const char* name;
        std::vector<std::pair<Vec3, Vec3>> points;
        bool folds;
    };
    std::vector<std::pair<Vec3, Vec3>> frame;
    for (const Vec3 q : {Vec3{-80, -60, -50}, Vec3{80, -60, -50}, Vec3{-80, 60, -50}, Vec3{80, 60, -50},
                         Vec3{-80, -60, 50}, Vec3{80, -60, 50}, Vec3{-80, 60, 50}, Vec3{80, 60, 50}})
        frame.emplace_back(q, q + Vec3{2, 0, 0});
    auto crossed = frame;
    crossed.emplace_back(Vec3{-6, 0, 0}, Vec3{6, 0, 0});
    crossed.emplace_back(Vec3{6, 0, 0}, Vec3{-6, 0, 0});
    auto smooth = frame;
    smooth.emplace_back(Vec3{0, 0, 0}, Vec3{4, 1, 0});
    for (const Case& c : {Case{"two pairs crossed", crossed, true}, Case{"one smooth bend", smooth, false}}) {
        RegParams p;
        p.method = RegMethod::Landmarks;
        for (std::size_t i = 0; i < c.points.size(); ++i)
            p.landmarks.push_back({fmt::format("L{}", i), c.points[i].first, c.points[i].second});
        progress::Progress prog;
        const auto r = register_images(pair.fixed, pair.moving, p, prog);
        ASSERT_TRUE(r) << c.name << ": " << r.error().root();
        const double folded = r->analysis.jacobian.folded;
        EXPECT_EQ(folded > 0.0, c.folds) << c.name << ": " << folded;
        if (c.folds)
            EXPECT_EQ(r->warnings, (std::vector<std::string>{folding_warning(folded)})) << c.name;
        else
            EXPECT_TRUE(r->warnings.empty()) << c.name << ":" << joined(r->warnings);
        EXPECT_EQ(r->failed, c.folds) << c.name;

        RegParams q;
        q.method = RegMethod::ElastixBSpline;
        q.iterations = 0;
        q.start_transform = r->transform;
        progress::Progress again;
        const auto s = register_images(pair.fixed, pair.moving, q, again);
        ASSERT_TRUE(s) << c.name << ", image run: " << s.error().root();
        EXPECT_EQ(s->analysis.jacobian.folded > 0.0, c.folds)
            << c.name << ", image run: " << s->analysis.jacobian.folded;
        EXPECT_EQ(says(s->warnings, folding_warning(s->analysis.jacobian.folded)), c.folds)
            << c.name << ", image run:" << joined(s->warnings);
    }
}

// Runs started at the truth that can only drift from it (a fine lattice fitted to few samples,
// no bending): one that ends worse by its own full-resolution metric hands back its start,
// names it, and fails; none hands back a transform worse than the start.
TEST(RegistrationChecks, ARunEndingWorseThanItsStartHandsBackTheStart) {
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 4}, {3.3, -2.1, 1.2}), false,
                                       truth::edge_width(kSpacing));
    const auto& m = pair.truth.a;
    const RigidTransform exact = RigidTransform::make({std::atan2(m[7], m[8]), std::asin(-m[6]), std::atan2(m[3], m[0]),
                                                       pair.truth.b.x, pair.truth.b.y, pair.truth.b.z},
                                                      {});
    const auto start = std::make_shared<const Transform3>(Transform3::of_rigid(exact));
    struct Case {
        RegMethod method;
        Metric metric;
        double grid_mm;
        std::size_t stride, samples, iterations;
    };
    const Case cases[] = {
        {RegMethod::PlastimatchBSpline, Metric::MeanSquares, 9, 6, 2000, 30},
        {RegMethod::PlastimatchBSpline, Metric::MutualInformation, 9, 6, 2000, 30},
        {RegMethod::ElastixBSpline, Metric::MeanSquares, 9, 1, 200, 60},
        {RegMethod::ElastixBSpline, Metric::MutualInformation, 9, 1, 200, 60},
    };
    std::size_t handed_back = 0;
    for (const Case& c : cases) {
        RegParams p;
        p.method = c.method;
        p.metric = c.metric;
        p.grid_spacing_mm = c.grid_mm;
        p.min_stride = c.stride;
        p.samples = c.samples;
        p.iterations = c.iterations;
        p.regularization = 0.0;
        p.levels = 2;
        p.start_transform = start;
        progress::Progress prog;
        const auto r = register_images(pair.fixed, pair.moving, p, prog);
        const std::string name = fmt::format("{} {}", method_label(c.method), metric_label(c.metric));
        ASSERT_TRUE(r) << name << ": " << r.error().root();
        std::printf("%s: %s, warnings:%s\n", name.c_str(), r->metric_line().c_str(), joined(r->warnings).c_str());
        EXPECT_LE(r->final_metric, r->initial_metric) << name;
        const bool back = says(r->warnings, "the run ended worse than it started");
        if (!back) continue;
        ++handed_back;
        EXPECT_TRUE(r->failed) << name;
        EXPECT_EQ(r->final_metric, r->initial_metric) << name;
        // The start itself: every point maps where the start maps it.
        for (const Vec3& q : {Vec3{0, 0, 0}, Vec3{40, -30, 20}, Vec3{-50, 25, -30}})
            EXPECT_NEAR((r->transform->map(q) - start->map(q)).length(), 0.0, 1e-9) << name;
    }
    // The table holds a run that does end worse, or this test proves nothing.
    EXPECT_GE(handed_back, 1u);
}

// The voxels [lo, hi) of each axis of `v`, in place in patient space.
volume::Volume crop(const volume::Volume& v, std::array<std::size_t, 3> lo, std::array<std::size_t, 3> hi) {
    volume::Volume out = v;
    out.dims = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    out.origin = v.grid().position(static_cast<double>(lo[0]), static_cast<double>(lo[1]), static_cast<double>(lo[2]));
    out.voxels.assign(out.dims[0] * out.dims[1] * out.dims[2], 0);
    for (std::size_t k = 0; k < out.dims[2]; ++k)
        for (std::size_t j = 0; j < out.dims[1]; ++j)
            for (std::size_t i = 0; i < out.dims[0]; ++i)
                out.voxels[(k * out.dims[1] + j) * out.dims[0] + i] = v.at(lo[0] + i, lo[1] + j, lo[2] + k);
    out.update_range();
    return out;
}

// A moving image of a part of the fixed field (an MR inside a CT's box) holds only that part of
// the fixed samples however well aligned: it is registered, not refused; images that do not
// overlap are refused with advice other than the start that failed.
TEST(RegistrationChecks, AMovingImageWithTheSmallerFieldRegisters) {
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 2}, {4, -3, 2}));
    struct Case {
        const char* name;
        std::array<std::size_t, 3> lo, hi;
    };
    for (const Case& c : {Case{"the middle half in x and y", {18, 15, 0}, {54, 45, 52}},
                          Case{"the middle 60 % on every axis", {14, 12, 10}, {58, 48, 42}}}) {
        volume::Volume moving = crop(pair.moving, c.lo, c.hi);
        moving.frame_of_reference_uid += ".2";
        RegParams p;
        progress::Progress prog;
        const auto r = register_images(pair.fixed, moving, p, prog);
        ASSERT_TRUE(r) << c.name << ": " << r.error().root();
        const auto err = truth::tre(pair.fixed, pair.truth, [&](const Vec3& q) { return r->transform->map(q); });
        EXPECT_LT(r->overlap_start, 0.6) << c.name;
        EXPECT_LT(err.mean, 1.0) << c.name << ": " << r->metric_line() << joined(r->warnings);
        EXPECT_FALSE(r->failed) << c.name << ":" << joined(r->warnings);
    }
    RegParams p;
    p.init = init::PointPair{{0, 0, 0}, {1000, 0, 0}};
    progress::Progress prog;
    const auto far = register_images(pair.fixed, pair.moving, p, prog);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().root(), no_overlap_refusal(0.0, false));
    EXPECT_NE(no_overlap_refusal(0.1, true).find("start from a structure contoured on both"), std::string::npos);
    EXPECT_EQ(no_overlap_refusal(0.1, true).find("Start from the centres of gravity"), std::string::npos);
}

}  // namespace
}  // namespace qrv::registration
