/*
 * Checks the projection of a volume of HU values onto a flat detector, from the beam geometry to
 * the written RT Image. DrrParams supplies the setup, Geometry::frame turns it into a source and
 * detector axes, and render follows one ray per pixel, adding up contribution() times path length
 * with either the Siddon or the ray-cast engine. The tests start with closed-form cases such as a
 * water slab, then compare the engines with each other and with independent calculations written
 * out here. The resulting DrrImage is then turned into a planar view, compared by DrrComparison,
 * or written to disk and read back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "render/drr.hpp"
#include "rt/extras.hpp"
#include "support/render_fixture.hpp"
#include "support/result_matchers.hpp"

namespace qrv::drr {
namespace {

using geometry::Vec3;
using testing::make_volume;

// The tolerance is absolute, so it is far tighter for the 1000 mm source offsets than for the unit
// vectors, yet leaves room for the rounding of sines and cosines.
void expect_vec(const Vec3& got, const Vec3& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-9) << what;
    EXPECT_NEAR(got.y, want.y, 1e-9) << what;
    EXPECT_NEAR(got.z, want.z, 1e-9) << what;
}

TEST(DrrGeometry, FrameForGantryAndCouch) {
    // The source is given relative to the isocentre, which lets the loop derive the beam direction
    // and the detector centre from the same numbers.
    struct Case {
        double gantry, couch;
        Vec3 source, det_u, det_v;
    };
    // An isocentre away from the origin shows that source and detector both move with it. At
    // gantry 90 the source is at (1010, 20, 30) and the detector centre at (-490, 20, 30).
    const Vec3 iso{10, 20, 30};
    const Case cases[] = {
        {0, 0, {0, -1000, 0}, {1, 0, 0}, {0, 0, 1}},   {90, 0, {1000, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {180, 0, {0, 1000, 0}, {-1, 0, 0}, {0, 0, 1}}, {270, 0, {-1000, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {90, 90, {0, 0, -1000}, {0, 1, 0}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        DrrParams p;
        p.isocentre = iso;
        p.gantry_deg = c.gantry;
        p.couch_deg = c.couch;
        const auto f = Geometry::frame(p);
        expect_vec(f.source, iso + c.source, "source");
        // The source lies 1000 mm from the isocentre, so scaling its offset by -0.001 gives the
        // unit vector from source to isocentre.
        expect_vec(f.beam_dir, c.source * -0.001, "beam");
        // With the default distances the detector is 1500 - 1000 = 500 mm beyond the isocentre,
        // which is half the source offset on the opposite side.
        expect_vec(f.detector_centre, iso - c.source * 0.5, "detector");
        expect_vec(f.det_u, c.det_u, "u");
        expect_vec(f.det_v, c.det_v, "v");
    }
    // A detector between the source and the isocentre is still a frame.
    DrrParams p;
    // The source stays at y = -1000 and the beam runs along +y, so a 400 mm imager distance puts
    // the detector at y = -600, before the isocentre at 0.
    p.sid_mm = 400;
    expect_vec(Geometry::frame(p).detector_centre, {0, -600, 0}, "short SID");
}

TEST(DrrGeometry, DefaultsForAVolume) {
    volume::Volume v;  // geometry only
    v.dims = {512, 512, 100};
    v.origin = {-250, -250, -100};
    v.spacing = {1, 1, 2};
    const auto p = DrrParams::for_volume(v);
    // The isocentre is the middle of the voxel centres, not of dims times spacing: -250 + 511 / 2
    // = 5.5 in x and y, and -100 + 99 / 2 × 2 = -1 in z.
    expect_vec(p.isocentre, {5.5, 5.5, -1}, "isocentre");
    EXPECT_EQ(p.cols, 512u);
    EXPECT_EQ(p.rows, 512u);
    EXPECT_EQ(p.width_mm, 400.0);
    EXPECT_EQ(p.sad_mm, 1000.0);
    EXPECT_EQ(p.sid_mm, 1500.0);
    EXPECT_EQ(p.step_mm, 1.0);
    EXPECT_EQ(p.hu_threshold, -800.0f);
    EXPECT_EQ(p.engine, Engine::Siddon);
    EXPECT_FALSE(p.raw);
}

TEST(DrrContribution, ThresholdAndModels) {
    DrrParams p;
    // Water contributes 0.0206 per mm, the figure behind the line integrals expected further down.
    EXPECT_FLOAT_EQ(contribution(0, p), 0.0206f);
    EXPECT_EQ(contribution(-801, p), 0.0f);
    EXPECT_GT(contribution(-800, p), 0.0f);  // equal to the threshold counts
    // With the threshold out of the way, the zeros that follow must come from the attenuation
    // model itself.
    p.hu_threshold = -5000;
    EXPECT_EQ(contribution(-1000, p), 0.0f);
    EXPECT_EQ(contribution(-1500, p), 0.0f);  // negative μ counts as 0
    p.raw = true;
    p.hu_threshold = -800;
    // Raw mode passes the signed HU through unchanged, but the threshold still applies, as -900
    // shows on the next line.
    EXPECT_EQ(contribution(-500, p), -500.0f);
    EXPECT_EQ(contribution(-900, p), 0.0f);
}

// 21 × 420 × 21 voxels of 1 × 0.5 × 1 mm: a 200 mm slab of `slab` HU across y, air around it.
volume::Volume slab_volume(int16_t slab) {
    // Indices 10 to 409 are 400 voxels of 0.5 mm, hence 200 mm. The surrounding air at -1000 HU is
    // below the default threshold of -800, so it adds nothing even in raw mode.
    return make_volume({21, 420, 21}, {1, 0.5, 1}, [slab](std::size_t, std::size_t j, std::size_t) {
        return int16_t(j >= 10 && j < 410 ? slab : -1000);
    });
}

// With a single pixel the ray ends at the detector centre and so passes through the isocentre,
// here the middle of the volume. At gantry 0 it runs straight along y and crosses the whole slab
// without any obliquity to correct for.
DrrParams central_ray(const volume::Volume& v) {
    auto p = DrrParams::for_volume(v);
    p.cols = p.rows = 1;
    p.width_mm = p.height_mm = 1;
    return p;
}

TEST(DrrRender, SlabOfWaterGivesItsLineIntegral) {
    const auto v = slab_volume(0);
    progress::Quiet quiet;
    for (Engine e : {Engine::Siddon, Engine::RayCast}) {
        auto p = central_ray(v);
        p.engine = e;
        auto img = render(v, p, quiet);
        ASSERT_TRUE(img) << testing::error_text(img);
        ASSERT_EQ(img->pixels.size(), 1u);
        // 200 mm × 0.0206 per mm = 4.12. The tolerance has to cover the ray cast, which samples at
        // intervals and so can misjudge the slab faces slightly.
        EXPECT_NEAR(img->pixels[0], 4.12, 1e-3) << label(e);
        EXPECT_EQ(img->engine, e);
        EXPECT_EQ(img->min, img->pixels[0]);
        EXPECT_GE(img->seconds, 0.0);
        // Raw mode integrates the signed values: -500 HU over 200 mm.
        p.raw = true;
        const auto raw = slab_volume(-500);
        // -500 HU is above the threshold, so it counts: -500 × 200 = -100000. The tolerance of 60
        // is 0.06 % of that.
        EXPECT_NEAR(render(raw, p, quiet)->pixels[0], -100000.0, 60.0) << label(e);
    }
    // The exact tracer is exact here.
    auto p = central_ray(v);
    // Tightened fifty-fold from the shared check above, leaving little more than float rounding.
    EXPECT_NEAR(render(v, p, quiet)->pixels[0], 4.12, 2e-5);
}

TEST(DrrRender, RaysThatMissGiveZeroAndAirGivesNothing) {
    const auto v = slab_volume(0);
    const auto air = slab_volume(-1000);
    progress::Quiet quiet;
    for (Engine e : {Engine::Siddon, Engine::RayCast}) {
        auto p = DrrParams::for_volume(v);
        p.cols = p.rows = 16;
        p.engine = e;
        p.isocentre = {500, 0, 0};  // the whole beam passes beside the volume
        auto img = render(v, p, quiet);
        ASSERT_TRUE(img);
        // A ray that misses the volume is a valid result of 0, not an error, so the render still
        // succeeds.
        EXPECT_EQ(img->min, 0.0f);
        EXPECT_EQ(img->max, 0.0f);
        // Aims the beam back at the volume, so that this zero comes from rays that do cross
        // voxels, all of them air below the threshold.
        p.isocentre = DrrParams::for_volume(air).isocentre;
        EXPECT_EQ(render(air, p, quiet)->max, 0.0f);
    }
}

TEST(DrrRender, Refusals) {
    const auto v = slab_volume(0);
    progress::Quiet quiet;
    // The rows stay at 1 from central_ray, so zero columns alone must be enough to refuse.
    struct Case {
        std::size_t cols;
        double sad, sid;
        const char* want;
    };
    // The first case is wrong in two ways and expects the pixel message, which fixes the order of
    // the checks. The NAN case matters because a test such as `sad <= 0` is false for NaN and
    // would let it through.
    const Case cases[] = {
        {0, 0, 1500, "the detector has no pixels"},
        {0, 1000, 1500, "the detector has no pixels"},
        {4, 0, 1500, "source-to-axis and source-to-imager distances must be positive"},
        {4, 1000, -1, "source-to-axis and source-to-imager distances must be positive"},
        {4, NAN, 1500, "source-to-axis and source-to-imager distances must be positive"},
    };
    for (const auto& c : cases) {
        auto p = central_ray(v);
        p.cols = c.cols;
        p.sad_mm = c.sad;
        p.sid_mm = c.sid;
        auto img = render(v, p, quiet);
        EXPECT_THAT(img, testing::FailsWith(ErrorKind::Failed, c.want));
    }
    auto p = central_ray(v);
    // 100000 × 100000 is 10^10 pixels, or 40 GB of floats. The request has to come back as a
    // failed result rather than as an exception or an exhausted machine.
    p.cols = p.rows = 100000;
    EXPECT_FALSE(render(v, p, quiet));
    // Geometry that is not a number, or absurdly far, traces nothing and breaks nothing.
    for (Engine e : {Engine::Siddon, Engine::RayCast}) {
        p = central_ray(v);
        p.cols = p.rows = 3;
        p.engine = e;
        p.isocentre = {NAN, 0, 0};
        auto img = render(v, p, quiet);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->max, 0.0f);
        p.isocentre = {0, 0, 0};
        // The sine and cosine of infinity are NaN, so the whole frame becomes NaN. No pixel value
        // is demanded here, just that the call returns an image.
        p.gantry_deg = INFINITY;
        EXPECT_TRUE(render(v, p, quiet));
        p.gantry_deg = 0;
        p.sad_mm = 1e300;
        p.sid_mm = 1e300;
        // A negative step must not turn into a negative sample count or an endless walk along the
        // ray.
        p.step_mm = -1;
        EXPECT_TRUE(render(v, p, quiet));
    }
}

// Cancels once it has been asked `after` times.
class CancelAfter final : public progress::ProgressSink {
public:
    explicit CancelAfter(int after) : left_(after) {}
    // fetch_sub returns the value before the subtraction. With `after` = 5 the first five calls
    // see 5 to 1 and return false, and the sixth sees 0 and returns true, as do later ones. The
    // counter is atomic because render may ask from several threads, and mutable because this
    // method is const.
    bool cancelled() const override { return left_.fetch_sub(1) <= 0; }
    // Keeps the latest message alone, so after a finished render it holds the closing one.
    void report(std::string_view message, float) override { reported_ = std::string(message); }
    std::string reported_;

private:
    mutable std::atomic<int> left_;
};

TEST(DrrRender, CancelGivesCancelledEvenLate) {
    const auto v = slab_volume(0);
    auto p = DrrParams::for_volume(v);
    p.cols = p.rows = 32;
    // If each of the 32 rows asks once, a budget of 32 is used up by the rows and the cancel shows
    // at a later question. The render must therefore ask again before it hands back a finished
    // image.
    for (int after : {0, 5, 32}) {  // before any row, during the rows, after all rows
        CancelAfter sink(after);
        auto img = render(v, p, sink);
        EXPECT_THAT(img, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));
    }
    // The budget is far larger than the number of questions a 32-row image can raise, so this
    // render runs to its end.
    CancelAfter never(1 << 30);
    ASSERT_TRUE(render(v, p, never));
    EXPECT_EQ(never.reported_, "done");
}

// A dense block on the patient's left (+x) and superior (+z) shows at the right-hand columns and
// the top rows of an anterior view, and on the left-hand columns of a posterior one.
TEST(DrrRender, ImageOrientation) {
    // The rest of the cube is water, so the block has to stand out against a background that is
    // not zero.
    const auto v = make_volume({40, 40, 40}, {1, 1, 1}, [](std::size_t i, std::size_t, std::size_t k) {
        return int16_t(i >= 28 && i < 36 && k >= 28 && k < 36 ? 1000 : 0);
    });
    progress::Quiet quiet;
    for (Engine e : {Engine::Siddon, Engine::RayCast}) {
        for (double gantry : {0.0, 180.0}) {
            auto p = DrrParams::for_volume(v);
            p.cols = p.rows = 20;
            // Pixels are 3 mm wide. The block centre is 31.5 - 19.5 = 12 mm off the isocentre, or
            // about 18 mm on the detector at 1500 / 1000 magnification. That is 6 pixels off
            // centre, well clear of the middle at row or column 10.
            p.width_mm = p.height_mm = 60;
            p.gantry_deg = gantry;
            p.engine = e;
            auto img = render(v, p, quiet);
            ASSERT_TRUE(img);
            std::size_t best = 0;
            for (std::size_t i = 1; i < img->pixels.size(); ++i)
                if (img->pixels[i] > img->pixels[best]) best = i;
            // Pixels are stored row by row from the top left, so index 87 would be row 4, column
            // 7.
            const std::size_t r = best / 20, c = best % 20;
            EXPECT_LT(r, 10u) << "superior is up";
            if (gantry == 0.0) {
                EXPECT_GE(c, 10u) << "patient left on the right, anterior view";
            } else {
                EXPECT_LT(c, 10u) << "patient left on the left, posterior view";
            }
        }
    }
}

TEST(DrrRender, ProjectorsAgreeOnThePhantom) {
    const auto& study = testing::phantom_study();
    const auto& vol = *study.volume;
    ASSERT_GT(vol.voxels.size(), 0u);
    progress::Quiet quiet;
    for (double gantry : {0.0, 90.0, 45.0}) {
        auto p = DrrParams::for_volume(vol);
        p.cols = p.rows = 128;
        p.gantry_deg = gantry;
        auto siddon = render(vol, p, quiet);
        p.engine = Engine::RayCast;
        auto ray = render(vol, p, quiet);
        ASSERT_TRUE(siddon && ray);
        const auto cmp = DrrComparison::of(*siddon, *ray);
        ASSERT_TRUE(cmp);
        // Pearson correlation ignores a common scale or offset, so this compares the pattern of
        // the two images. Absolute values are checked by the water slab and the oracles.
        EXPECT_GT(cmp->pearson, 0.99f) << gantry;
        EXPECT_GT(siddon->max, 1.0f);  // 140 mm of water and more
        // Thread count does not change the image.
        auto one = par::with_threads(1, [&] { return render(vol, p, quiet); });
        EXPECT_EQ(one->pixels, ray->pixels);
    }
}

// Both projectors against oracles built from the Part's own words on a small random volume with
// turned axes: the ray cast against Volume::sample_patient at the same sample points, the exact
// tracer against a fine walk along the ray that adds each nearest voxel's value.
TEST(DrrRender, ProjectorsMatchOracles) {
    // A fixed seed gives the same volume on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> hu(-1000, 1500);
    auto v = make_volume({13, 11, 9}, {1.3, 0.9, 2.2},
                         [&](std::size_t, std::size_t, std::size_t) { return int16_t(hu(rng)); }, {-8, -5, -9});
    const double a = 0.3;
    v.row_dir = {std::cos(a), 0, std::sin(a)};
    v.col_dir = {0, 1, 0};
    // Taking the cross product keeps the axes right-handed and orthogonal after the turn: the
    // normal becomes (-sin a, 0, cos a).
    v.normal = v.row_dir.cross(v.col_dir);
    progress::Quiet quiet;
    for (double gantry : {0.0, 33.0, 90.0, 200.0}) {
        auto p = DrrParams::for_volume(v);
        p.cols = 9;
        p.rows = 7;
        p.width_mm = 30;
        p.height_mm = 24;
        p.gantry_deg = gantry;
        p.couch_deg = 17;
        // An odd step seldom divides a path length evenly, so the rounding to a whole number of
        // samples is exercised.
        p.step_mm = 0.37;
        const auto f = Geometry::frame(p);
        const auto grid = v.grid();
        // Maps a pixel to the patient position of its centre. Column 0 of 9 lies (0.5 - 4.5) × 30
        // / 9 = -13.3 mm along det_u. The row term is subtracted because row 0 is the top, at the
        // positive end of det_v: +10.3 mm here.
        auto pixel_point = [&](std::size_t c, std::size_t r) {
            return f.detector_centre + f.det_u * (((c + 0.5) - p.cols / 2.0) * p.width_mm / p.cols) -
                   f.det_v * (((r + 0.5) - p.rows / 2.0) * p.height_mm / p.rows);
        };
        // The clipped span [t0, t1] of the ray in the voxel box [-0.5, n - 0.5].
        auto clip = [&](const Vec3& S, const Vec3& P, double& t0, double& t1) {
            // Working in index space turns the rotated volume into an axis-aligned box. The map is
            // affine, so a fraction t along the ray means the same point in index space and in
            // millimetres.
            const Vec3 s = grid.index_of(S), e = grid.index_of(P) - s;
            t0 = 0;
            t1 = 1;
            for (int ax = 0; ax < 3; ++ax) {
                // Voxel centres are at whole indices, so 13 voxels span -0.5 to 12.5. The two
                // crossings may come in either order, which the min and max below sort out. A ray
                // parallel to an axis and strictly between its faces gives -infinity and
                // +infinity, which clips nothing.
                const double lo = (-0.5 - s[ax]) / e[ax], hi = (double(v.dims[ax]) - 0.5 - s[ax]) / e[ax];
                t0 = std::max(t0, std::min(lo, hi));
                t1 = std::min(t1, std::max(lo, hi));
            }
            return t0 < t1;
        };
        p.engine = Engine::RayCast;
        const auto ray = render(v, p, quiet);
        p.engine = Engine::Siddon;
        const auto sid = render(v, p, quiet);
        ASSERT_TRUE(ray && sid);
        std::size_t hits = 0;
        for (std::size_t r = 0; r < p.rows; ++r)
            for (std::size_t c = 0; c < p.cols; ++c) {
                const Vec3 S = f.source, P = pixel_point(c, r);
                double t0 = 0, t1 = 0;
                double want_ray = 0, want_sid = 0;
                if (clip(S, P, t0, t1)) {
                    ++hits;
                    // The length in mm of the part inside the box; t runs from 0 at the source to
                    // 1 at the pixel.
                    const double L = (P - S).length() * (t1 - t0);
                    // Rounding up and then using L / n as the weight makes the samples fill the
                    // span exactly. For L = 10 mm that is 28 samples of 0.357 mm each, taken at
                    // the middle of their intervals.
                    const double n = std::ceil(L / 0.37);
                    for (int k = 0; k < int(n); ++k) {
                        const auto val = v.sample_patient(S + (P - S) * (t0 + (k + 0.5) * (t1 - t0) / n));
                        // A point for which the volume has no value adds nothing, though its
                        // interval still counts in n.
                        if (val) want_ray += contribution(*val, p) * (L / n);
                    }
                    // The box diagonal is under 28 mm, so each step is below 0.0015 mm and the
                    // error at voxel boundaries stays small.
                    const int fine = 20000;
                    for (int k = 0; k < fine; ++k) {
                        const Vec3 q = grid.index_of(S + (P - S) * (t0 + (k + 0.5) * (t1 - t0) / fine));
                        // Rounding picks the voxel that contains the point. At the box faces
                        // lround turns -0.5 into -1 and 12.5 into 13, so the clamp brings such
                        // points back to the outermost voxel.
                        const auto i = std::clamp<long>(std::lround(q.x), 0, 12),
                                   j = std::clamp<long>(std::lround(q.y), 0, 10),
                                   kk = std::clamp<long>(std::lround(q.z), 0, 8);
                        want_sid += contribution(float(v.at(i, j, kk)), p) * (L / fine);
                    }
                }
                const std::size_t at = r * p.cols + c;
                // The tolerance is relative, with a floor for values under 1. It can be tight here
                // because both sides use the same sample points; the exact tracer below is
                // compared with an approximation and gets twenty times more.
                EXPECT_NEAR(ray->pixels[at], want_ray, 1e-4 * std::max(1.0, std::fabs(want_ray)))
                    << gantry << " " << c << "," << r;
                EXPECT_NEAR(sid->pixels[at], want_sid, 2e-3 * std::max(1.0, std::fabs(want_sid)))
                    << gantry << " " << c << "," << r;
            }
        // At least 32 of the 63 rays must cross the volume, otherwise the comparison could pass on
        // zeros alone.
        EXPECT_GT(hits, p.cols * p.rows / 2) << gantry;
    }
}

// Builds an image without rendering. The pixels must not be empty, since the minimum and maximum
// are read through iterators, and they must be row by row with cols × rows values.
DrrImage image_of(std::vector<float> px, std::size_t cols, std::size_t rows, Engine e = Engine::Siddon) {
    DrrImage img;
    img.pixels = std::move(px);
    img.cols = cols;
    img.rows = rows;
    img.engine = e;
    img.min = *std::min_element(img.pixels.begin(), img.pixels.end());
    img.max = *std::max_element(img.pixels.begin(), img.pixels.end());
    img.pixel_mm = {0.78125, 0.5};
    img.seconds = 1.234;
    return img;
}

TEST(DrrImage, ToPlanarRowsTitleAndWindow) {
    DrrParams p;
    auto img = image_of({0, 2, 8, 4}, 2, 2);
    auto pl = img.to_planar(p, false);
    EXPECT_EQ(pl.label, "DRR Siddon · G 0° C 0°");
    EXPECT_EQ(pl.modality, "RTIMAGE");
    EXPECT_EQ(pl.pixels, (std::vector<float>{0, 2, 8, 4}));
    // The window spans the pixel range: the middle of 0 to 8 is 4 and the width is 8.
    EXPECT_EQ(pl.window_center, 4.0f);
    EXPECT_EQ(pl.window_width, 8.0f);
    EXPECT_EQ(pl.spacing, (std::array<double, 2>{0.78125, 0.5}));
    EXPECT_EQ(pl.rows, 2u);
    EXPECT_EQ(pl.cols, 2u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Source", "DRR - Siddon (plastimatch)"},
        {"Geometry", "SAD 1000 mm · SID 1500 mm · gantry 0.0° · couch 0.0°"},
        {"Isocentre", "(0.0, 0.0, 0.0) mm"},
        {"Panel", "400 × 400 mm"},
        {"HU model", "Attenuation (μ from HU)"},
        {"Threshold", "-800 HU"},
        {"Render time", "1.23 s"},
        {"Greyscale", "line integral - bright is high attenuation"},
    };
    EXPECT_EQ(pl.details, want);

    auto inv = img.to_planar(p, true);
    // Each value becomes min + max - value, so 2 turns into 0 + 8 - 2 = 6. The range stays the
    // same, which is why the window does not change.
    EXPECT_EQ(inv.pixels, (std::vector<float>{8, 6, 0, 4}));
    EXPECT_EQ(inv.window_center, 4.0f);
    EXPECT_EQ(inv.window_width, 8.0f);
    EXPECT_EQ(inv.details.back().second, "inverted - dark is high attenuation, as on a radiograph");

    p.engine = Engine::RayCast;
    p.raw = true;
    p.step_mm = 0.5;
    p.gantry_deg = 270;
    p.couch_deg = 12.4;
    auto rc = image_of({3, 3}, 2, 1, Engine::RayCast).to_planar(p, false);
    // The ray cast adds a Step entry after the threshold, giving nine rows instead of eight and
    // moving the later ones down by one.
    ASSERT_EQ(rc.details.size(), 9u);
    EXPECT_EQ(rc.details[0].second, "DRR - Ray-cast (ITK)");
    EXPECT_EQ(rc.details[4].second, "Raw line integral");
    EXPECT_EQ(rc.details[6], (std::pair<std::string, std::string>{"Step", "0.50 mm"}));
    // The label rounds the couch angle to whole degrees, so 12.4 shows as 12.
    EXPECT_EQ(rc.label, "DRR Ray-cast · G 270° C 12°");
    // The range of a constant image is 0; a width of 1 avoids a window of no width.
    EXPECT_EQ(rc.window_width, 1.0f);  // constant image
}

TEST(DrrComparison, Measures) {
    const auto a = image_of({1, 2, 3, 4}, 2, 2);
    const auto same = DrrComparison::of(a, a);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->max_abs, 0.0f);
    EXPECT_EQ(same->mean_abs, 0.0f);
    EXPECT_EQ(same->rel_mean, 0.0f);
    EXPECT_NEAR(same->pearson, 1.0f, 1e-6);

    const auto b = image_of({2, 2, 5, 4}, 2, 2);
    const auto ab = DrrComparison::of(a, b);
    // The differences are 1, 0, 2 and 0, so the largest is 2 and the mean 0.75. The relative mean
    // divides by the mean of the first image, 0.75 / 2.5 = 0.3, so the order of the arguments
    // matters.
    EXPECT_FLOAT_EQ(ab->max_abs, 2.0f);
    EXPECT_FLOAT_EQ(ab->mean_abs, 0.75f);
    EXPECT_FLOAT_EQ(ab->rel_mean, 0.3f);
    EXPECT_NEAR(ab->pearson, 0.7745967, 1e-6);

    // Images of different size have no pixel-to-pixel match, so there is no comparison, and the
    // same holds for two empty images.
    EXPECT_FALSE(DrrComparison::of(image_of(std::vector<float>(512 * 512, 1), 512, 512),
                                   image_of(std::vector<float>(256 * 256, 1), 256, 256)));
    DrrImage none;
    EXPECT_FALSE(DrrComparison::of(none, none));
    const auto flat = image_of({3, 3, 3, 3}, 2, 2);
    // A constant image has zero variance, which would make the correlation 0 / 0. The result is
    // defined as 0, even for an image compared with itself.
    EXPECT_EQ(DrrComparison::of(flat, flat)->pearson, 0.0f);
    const auto zero_mean = image_of({-1, 1, -1, 1}, 2, 2);
    // The first image averages 0, so the relative difference is reported as 0 instead of dividing
    // by it.
    EXPECT_EQ(DrrComparison::of(zero_mean, a)->rel_mean, 0.0f);
}

// Written as an RT Image, the DRR passes the standard's checker and reads back through the
// planar reader with its size, spacing and values.
TEST(DrrRtImageExt, WrittenReadBackAndValid) {
    const auto& study = testing::phantom_study();
    auto p = DrrParams::for_volume(*study.volume);
    // Unequal columns and rows make a swap visible, both in the counts and in the spacing of 400 /
    // 96 = 4.17 mm by 400 / 64 = 6.25 mm.
    p.cols = 96;
    p.rows = 64;
    p.gantry_deg = 90;
    progress::Quiet quiet;
    auto img = render(*study.volume, p, quiet);
    ASSERT_TRUE(img);
    testing::TempDir dir;
    const auto path = dir / "drr.dcm";
    RtImageMeta meta{"PHANTOM^RT", "RTTEST001", "", study.volume->frame_of_reference_uid};
    auto st = write_rt_image(path, *img, p, meta);
    ASSERT_TRUE(st) << testing::error_text(st);

    const auto r = testing::run_command("dciodvfy " + testing::quoted(path));
    // No output at all would leave no error lines either, so a checker that did not run must not
    // count as a pass.
    ASSERT_FALSE(r.output.empty());
    ASSERT_EQ(r.output.find("dciodvfy: "), std::string::npos) << r.output;  // no crash message
    EXPECT_TRUE(testing::dciodvfy_lines(path, "Error").empty()) << r.output;

    auto back = extras::load_planar(path);
    ASSERT_TRUE(back) << testing::error_text(back);
    EXPECT_EQ(back->modality, "RTIMAGE");
    EXPECT_EQ(back->cols, 96u);
    EXPECT_EQ(back->rows, 64u);
    EXPECT_NEAR(back->spacing[0], 400.0 / 96, 1e-6);
    EXPECT_NEAR(back->spacing[1], 400.0 / 64, 1e-6);
    // Stored values are quantised to 16 bits, so one step is the pixel range divided by 65535. The
    // small extra term below covers float rounding.
    const double tol = (img->max - img->min) / 65535.0;
    ASSERT_EQ(back->pixels.size(), img->pixels.size());
    for (std::size_t i = 0; i < img->pixels.size(); ++i) ASSERT_NEAR(back->pixels[i], img->pixels[i], tol + 1e-5) << i;

    // pydicom reads it too.
    const auto py = testing::run_command(
        "/usr/bin/python3 -c \"import pydicom,sys; d=pydicom.dcmread(sys.argv[1]); "
        "print(d.Modality, d.Rows, d.Columns, d.RTImagePlane, d.GantryAngle)\" " +
        testing::quoted(path));
    EXPECT_EQ(py.status, 0) << py.output;
    // Rows are printed before columns, so the 96 × 64 image reads as 64 96.
    EXPECT_EQ(py.output, "RTIMAGE 64 96 NORMAL 90\n");
}

}  // namespace
}  // namespace qrv::drr
