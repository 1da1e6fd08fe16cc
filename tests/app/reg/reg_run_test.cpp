// Registration runs with the real engines on the phantom and its moved copy: refusals, a rigid
// run against the known motion, cancel, a second start, an undisplayed moving series, the vector
// field's sampling rules and the re-sampling that must not land on another registration.
#include <cstring>

#include <gtest/gtest.h>

#include "app/reg/choices.hpp"
#include "app/reg/field_sample.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/state.hpp"
#include "app/views/overlays.hpp"
#include "registration/field.hpp"

namespace qrv::app::testing {
namespace {

using reg::RegRoi;

TEST_F(RegTest, RefusalsStartNothing) {
    load_pair();
    auto& a = h.app();
    // A refusal tells what to pick or do ("Not started"); a failure is an error.
    using Kind = std::optional<std::string> Model::*;
    const Kind refusal = &Model::refusal, error = &Model::status;
    struct Case {
        std::function<void(ViewerApp&)> set;
        std::string text;
        Kind kind;
    };
    const std::string landmark =
        "The landmark warp needs paired points: put the crosshair on the same anatomy in both workspaces and press "
        "➕ Add pair (turn off crosshair linking first, or both crosshairs move together).";
    const Case cases[] = {
        {[](ViewerApp& x) {
             x.features.reg.reg_moving = {0, 0};
             x.features.reg.reg_fixed = {0, 0};
             x.model.open[1] = false;
         },
         "The fixed and the moving image are the same series.", refusal},
        {[](ViewerApp& x) { x.features.reg.reg_region = RegRoi::structure(99); },
         "Local registration: the selected structure is gone", error},
        {[](ViewerApp& x) { x.features.reg.reg_init = reg::Centroid{RegRoi::segment(0)}; },
         "Registration start: the selected segmentation is gone", error},
        {[](ViewerApp& x) { x.features.reg.reg_method = registration::RegMethod::Landmarks; }, landmark, refusal},
        {[](ViewerApp& x) {
             x.features.reg.reg_region = RegRoi::structure(1);
             x.model.slots[0].study->active_series = 5;  // the fixed series is not on display
         },
         "Display the fixed image (click its series in the data tree) to use a region or a structure as the start.",
         refusal},
    };
    for (const auto& c : cases) {
        const auto saved = a.features.reg.reg_method;
        c.set(a);
        a.model.status.reset();
        a.model.refusal.reset();
        const auto rev = a.model.reg_revision;
        reg::start_registration(a, false);
        EXPECT_EQ(a.model.*c.kind, c.text);
        EXPECT_FALSE(a.model.*(c.kind == refusal ? error : refusal)) << c.text;
        EXPECT_FALSE(a.model.hold) << c.text;
        EXPECT_FALSE(a.model.jobs[reg::kRegJob]);
        EXPECT_EQ(a.model.reg_revision, rev);
        // Back to the start values.
        a.model.open[1] = true;
        a.features.reg.reg_fixed = {0, 0};
        a.features.reg.reg_moving = {1, 0};
        a.features.reg.reg_region = RegRoi::whole();
        a.features.reg.reg_init = reg::InitAuto{};
        a.features.reg.reg_method =
            saved == registration::RegMethod::Landmarks ? registration::RegMethod::ElastixRigid : saved;
        a.model.slots[0].study->active_series = 0;
    }
    // A pick on a workspace without a study.
    a.features.reg.reg_fixed = {0, 7};
    a.model.slots[1].study.reset();
    a.model.open[2] = true;
    a.model.open[3] = true;
    reg::start_registration(a, false);
    EXPECT_EQ(a.model.refusal, "Pick a fixed and a moving image.");
    EXPECT_FALSE(a.model.jobs[reg::kRegJob]);
}

TEST_F(RegTest, RigidRunFindsTheKnownMotionAndInstallsIt) {
    load_pair();
    auto& a = h.app();
    a.model.slots[0].cursor = {10.0, 20.0, 5.0};
    const auto rev = a.model.reg_revision;
    reg::start_registration(a, false);
    ASSERT_TRUE(a.model.jobs[reg::kRegJob]);
    const auto first = a.model.jobs[reg::kRegJob]->progress;
    reg::start_registration(a, false);  // ignored while the first runs
    EXPECT_EQ(a.model.jobs[reg::kRegJob]->progress, first);
    ASSERT_TRUE(wait_reg());
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.reg_revision, rev + 1);
    EXPECT_EQ(a.display.reg_view_mode, 1);
    EXPECT_EQ(a.model.registration->fixed_slot, 0);
    EXPECT_EQ(a.model.registration->moving_slot, 1);
    EXPECT_FALSE(a.model.registration->dice);
    EXPECT_FALSE(a.model.registration->note);
    ASSERT_TRUE(a.model.registration->field);
    EXPECT_GT(a.model.registration->field->max_length, 4.0);
    // Mean error against the truth over the fixed image's tissue.
    const auto& v = *a.model.slots[0].study->volume;
    const auto g = v.grid();
    double sum = 0.0, sum_xy = 0.0;
    int n = 0;
    for (std::size_t k = 0; k < v.dims[2]; k += 2)
        for (std::size_t j = 0; j < v.dims[1]; j += 4)
            for (std::size_t i = 0; i < v.dims[0]; i += 4) {
                if (v.at(i, j, k) < -500) continue;  // the tissue, as the registration sees it
                const auto p = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                const auto q = a.model.registration->transform->map(p);
                sum += std::hypot(q.x - p.x - 5.0, q.y - p.y + 3.0, q.z - p.z);
                sum_xy += std::hypot(q.x - p.x - 5.0, q.y - p.y + 3.0);
                ++n;
            }
    const auto c = g.position(v.dims[0] / 2.0, v.dims[1] / 2.0, v.dims[2] / 2.0);
    const auto mc = a.model.registration->transform->map(c);
    // In the axial plane the motion is found to half a millimetre. Along z the phantom is nearly
    // uniform: the engine settles about 1 mm off (the qrv-dev register command finds the same).
    EXPECT_LT(sum_xy / n, 0.5);
    EXPECT_LT(sum / n, 1.5) << "centre moved by " << mc.x - c.x << ", " << mc.y - c.y << ", " << mc.z - c.z << "; "
                            << a.model.registration->outcome.metric_line();
    // The cursor was set again through the new transform: B's crosshair follows A's.
    EXPECT_EQ(a.model.slots[0].cursor, (std::array<double, 3>{10.0, 20.0, 5.0}));
}

// The slice views after a run: the fused image at full weight is B through the found transform,
// and the field's arrows appear once shown.
TEST_F(RegTest, AfterARunTheViewsFuseBThroughTheTransformAndDrawArrows) {
    load_pair();
    auto& a = h.app();
    a.display.fusion_blend = 1.0f;
    reg::start_registration(a, false);
    ASSERT_TRUE(wait_reg());
    ASSERT_TRUE(a.model.registration);
    h.frame();
    const auto* t = [&]() -> const ui::HeadlessShell::RecordedTexture* {
        for (const auto& x : h.shell.textures)
            if (x.name == "fusion0_0" && !x.freed) return &x;
        return nullptr;
    }();
    ASSERT_NE(t, nullptr);
    const auto& r = *a.model.registration;
    const auto& view = a.model.slots[0].views[0];
    const auto expected = views::fuse_plane(*r.fixed_volume, 0, view.slice, view.slice_buffer, *r.moving_volume,
                                            *r.transform, false, a.display.window, 1.0f);
    ASSERT_EQ(t->rgba.size(), expected.size() * 4);
    EXPECT_EQ(std::memcmp(t->rgba.data(), expected.data(), t->rgba.size()), 0);
    // Through the found shift B lies on A: in the middle of the target green equals grey.
    const auto& vol = *r.fixed_volume;
    const std::size_t mid = (vol.dims[1] / 2 * vol.dims[0] + vol.dims[0] / 2) * 4;
    EXPECT_NEAR(t->rgba[mid + 1], t->rgba[mid], 3);
    EXPECT_TRUE(a.model.slots[0].views[0].field_glyphs.empty());
    a.display.field_show = true;
    h.frame();
    EXPECT_FALSE(a.model.slots[0].views[0].field_glyphs.empty());
}

TEST_F(RegTest, CancelChangesNothingAndSaysNothing) {
    load_pair();
    auto& a = h.app();
    install(truth());
    const auto before = a.model.registration->transform;
    const auto rev = a.model.reg_revision;
    a.features.reg.reg_method = registration::RegMethod::PlastimatchBSpline;
    a.features.reg.reg_iterations = 100000;
    reg::start_registration(a, false);
    ASSERT_TRUE(a.model.jobs[reg::kRegJob]);
    reg::cancel_registration(a);
    ASSERT_TRUE(wait_reg());
    EXPECT_FALSE(a.model.status);
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.registration->transform, before);
    EXPECT_EQ(a.model.reg_revision, rev);
}

TEST_F(RegTest, AnUndisplayedMovingSeriesIsLoadedInTheJob) {
    load_pair();
    auto& a = h.app();
    // B shows no volume: its series must be read by the job, the workspace left alone.
    const auto own = std::make_shared<const volume::Volume>();
    a.model.slots[1].study->volume = own;
    reg::start_registration(a, false);
    ASSERT_TRUE(a.model.jobs[reg::kRegJob]);
    bool saw_loading = false;
    const auto t0 = std::chrono::steady_clock::now();
    while (a.model.jobs[reg::kRegJob] && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(180)) {
        if (a.model.jobs[reg::kRegJob]->progress->get().starts_with("Loading the moving image")) saw_loading = true;
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(a.model.jobs[reg::kRegJob]);
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.slots[1].study->volume, own);
    EXPECT_NE(a.model.registration->moving_volume, own);
    EXPECT_GT(a.model.registration->moving_volume->dims[2], 0u);
    if (!saw_loading) GTEST_LOG_(INFO) << "the loading text passed between two polls";
}

TEST(RegField, DeformOnlyAndTheNodeLattice) {
    volume::Volume v;
    v.dims = {40, 30, 20};
    v.spacing = {2.0, 2.0, 3.0};
    v.voxels.assign(v.dims[0] * v.dims[1] * v.dims[2], 0);
    const auto rigid = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 4, 0, 0}, {}));
    // A rigid run samples its full displacement even with deform-only on.
    const auto f = reg::sample_field(v, rigid, nullptr, true, 12.0);
    EXPECT_NEAR(f.max_length, 4.0, 1e-9);
    // A rigid + B-spline run with a zero lattice samples the deformation alone: zero.
    auto bs = registration::BSplineTransform::make(v.grid(), 20.0);
    const auto both = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 4, 0, 0}, {}),
                                                         registration::Warp(bs));
    EXPECT_NEAR(reg::sample_field(v, both, nullptr, true, 12.0).max_length, 0.0, 1e-12);
    EXPECT_NEAR(reg::sample_field(v, both, nullptr, false, 12.0).max_length, 4.0, 1e-9);
    // A chain of rigid-only parts does not deform: sampled whole.
    registration::WarpChain chain;
    chain.parts.emplace_back(registration::RigidOnly{});
    const auto chained = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 4, 0, 0}, {}),
                                                            registration::Warp(chain));
    EXPECT_NEAR(reg::sample_field(v, chained, nullptr, true, 12.0).max_length, 4.0, 1e-9);
    // Node steps: below the voxel spacing one voxel, beyond the extent one node.
    EXPECT_EQ(reg::sample_field(v, rigid, nullptr, false, 0.5).dims, (std::array<std::size_t, 3>{40, 30, 20}));
    EXPECT_EQ(reg::sample_field(v, rigid, nullptr, false, 1000.0).dims, (std::array<std::size_t, 3>{1, 1, 1}));
    // A region: only its box.
    std::vector<std::uint8_t> mask(v.voxels.size(), 0);
    for (std::size_t k = 5; k < 10; ++k)
        for (std::size_t j = 0; j < 10; ++j)
            for (std::size_t i = 10; i < 20; ++i) mask[(k * 30 + j) * 40 + i] = 1;
    const auto region = registration::RegionMask::from_mask(v, mask, "box", 0.0);
    ASSERT_TRUE(region);
    const auto rf = reg::sample_field(v, rigid, &*region, false, 2.0);
    EXPECT_EQ(rf.dims, (std::array<std::size_t, 3>{10, 10, 5}));
    EXPECT_EQ(rf.label, "box");
}

TEST_F(RegTest, AFieldMadeForAnotherRegistrationIsDropped) {
    load_pair();
    auto& a = h.app();
    install(truth());
    a.display.field_spacing_mm = 6.0;
    reg::rebuild_field(a);
    ASSERT_TRUE(a.model.jobs[reg::kFieldJob]);
    install(truth());  // replaced before the field arrives
    const auto mine = a.model.registration->field;
    ASSERT_TRUE(wait_reg());
    EXPECT_EQ(a.model.registration->field, mine);
    // Re-sampled for the registration still active: it lands.
    reg::rebuild_field(a);
    ASSERT_TRUE(wait_reg());
    ASSERT_NE(a.model.registration->field, mine);
    EXPECT_NEAR(a.model.registration->field->spacing[0], 6.0, 1.0);
    // Cleared meanwhile: dropped, no message.
    reg::rebuild_field(a);
    a.clear_slot(1);
    ASSERT_TRUE(wait_reg());
    EXPECT_FALSE(a.model.registration);
    EXPECT_FALSE(a.model.status);
}

}  // namespace
}  // namespace qrv::app::testing
