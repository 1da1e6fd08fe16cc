// The under-read check on the lattices of the motion tests: shifts the image check found on
// readings of known truth (a real thorax at 3.906 × 3.906 × 3 mm, the phantom at 3 × 3 × 1.5 mm),
// named where the reading was more than a millimetre and half a slice from the truth (or, for the
// body moving against the tumour, where no other note names it) and not named where it was within.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "analysis/motion_checks.hpp"

namespace qrv {
namespace {

namespace wm = workflow::motion;
using geometry::Vec3;

volume::Grid lattice(double in_plane, double slice) {
    volume::Grid g;
    g.dims = {64, 64, 40};
    g.spacing = {in_plane, in_plane, slice};
    return g;
}

TEST(MotionChecks, ReadingsOffAreNamedAndReadingsWithinAreNot) {
    const volume::Grid thorax = lattice(3.906, 3.0), phantom = lattice(3.0, 1.5), thick = lattice(3.906, 6.0);
    struct Case {
        const char* what;
        const volume::Grid* grid;
        Vec3 shift;
        bool contoured;
        double at_zero, at_shift;  // the mean difference there without and with the shift
        bool misses;
    };
    const Case cases[] = {
        // Local rigid fits 2.9 and 3.25 mm from the truth, and one 2.6 mm off with the body moving
        // against the tumour.
        {"local rigid, structures drawn on 50 %", &thorax, {-0.25, 0.0, -1.0}, false, 51.5, 43.6, true},
        {"local rigid, the tumour as scanned", &thorax, {0.0, 0.0, -1.5}, false, 62.3, 51.7, true},
        // Under the share: left to the models' disagreement note, which names it.
        {"local rigid, the body against the tumour", &thorax, {-0.25, 0.0, -1.0}, false, 60.1, 54.7, false},
        // A faint lesion whose whole thorax moves on a loop, read within 1.65 mm: the interpolation's
        // smoothing of its noise, beyond the allowance on the lattice but taking away too little, or
        // taking away more within it.
        {"faint lesion on a loop, read", &thorax, {0.0, -0.75, -0.75}, false, 5.2, 4.83, false},
        {"faint lesion on a loop, read, mostly in-plane", &thorax, {0.0, -0.75, -0.25}, false, 3.7, 3.07, false},
        // A deformable model 2.8 mm off on the faint lesion.
        {"deformable on the faint lesion", &thorax, {0.0, -0.25, -2.0}, false, 6.2, 1.5, true},
        // Contours drawn in whole slices, read within 1.4 mm with the body moving against the tumour;
        // the same shift of a registered model is beyond.
        {"contours, body against the tumour", &thorax, {0.0, 0.0, -2.5}, true, 76.8, 37.2, false},
        {"rigid, the same shift", &thorax, {0.0, 0.0, -2.5}, false, 76.8, 37.2, true},
        // Contours of generated sets of the thorax (its tumour moving locally), read within 1.5 mm:
        // off by up to a slice along SI and a third of a voxel in-plane, drawn and rasterised on
        // whole slices and voxels of the reference and the phase.
        {"contours on a generated set, off in-plane", &thorax, {0.75, -0.75, 2.25}, true, 100.3, 79.2, false},
        {"contours on a generated set, off a slice", &thorax, {-0.5, -0.75, 3.0}, true, 125.0, 98.7, false},
        // The phantom: contours at half the motion (2.6 mm off), contours where the bump peaks (read),
        // a whole-phantom shift read, and a global fit missing a local motion.
        {"phantom, contours at half the motion", &phantom, {0.0, 0.0, 2.25}, true, 133.4, 40.7, true},
        {"phantom, contours where the bump peaks", &phantom, {0.0, 0.0, 1.25}, true, 106.2, 36.9, false},
        {"phantom, a whole-phantom shift read", &phantom, {0.0, 0.0, 0.25}, false, 21.1, 18.4, false},
        {"phantom, a global fit on a local motion", &phantom, {0.0, 0.0, -4.5}, false, 211.8, 35.7, true},
        // The thorax on 6 mm slices (4 mm allowed): local rigid fits within 1.2 mm of the truth
        // leave shifts of up to 2.5 mm along SI, some with 0.75 mm in-plane; a shift of a slice
        // along SI is beyond.
        {"6 mm slices, local rigid read, along SI", &thick, {0.0, -0.5, -2.5}, false, 62.0, 54.6, false},
        {"6 mm slices, local rigid read, SI and in-plane", &thick, {0.0, 0.75, 2.25}, false, 58.0, 49.3, false},
        {"6 mm slices, local rigid a slice off", &thick, {0.0, 0.0, 6.0}, false, 60.0, 30.0, true},
        {"6 mm slices, local rigid off in-plane", &thick, {0.0, 1.5, 1.0}, false, 60.0, 50.0, true},
        // Nothing to take away.
        {"no difference", &thorax, {0.0, 0.0, -4.0}, false, 0.0, 0.0, false},
    };
    for (const Case& c : cases) {
        const double extent = wm::miss_extent(c.shift, *c.grid, c.contoured);
        EXPECT_EQ(wm::misses_target(extent, c.at_zero, c.at_shift), c.misses) << c.what << ": extent " << extent;
        // On a lattice turned about SI, the same shift along its axes is the same extent.
        volume::Grid turned = *c.grid;
        turned.row_dir = {0.0, 1.0, 0.0};
        turned.col_dir = {-1.0, 0.0, 0.0};
        const Vec3 s = c.shift;
        EXPECT_NEAR(wm::miss_extent({-s.y, s.x, s.z}, turned, c.contoured), extent, 1e-12) << c.what;
    }
}

// The allowance at its edges, per axis of a lattice: half a millimetre and an eighth of the
// voxel along each axis (along the normal of slices thicker than 3 mm, more), for contours a whole slice more along the
// slice normal and a quarter of a voxel more in-plane; a shift counts when it lies beyond it and takes away at least a
// tenth of the difference.
TEST(MotionChecks, TheAllowanceAndTheShareAtTheirEdges) {
    // Allowed: 1.0 mm in-plane and 0.875 along the normal; contours 2.0 and 3.875.
    const volume::Grid g = lattice(4.0, 3.0);
    struct Case {
        Vec3 shift;
        bool contoured;
        double extent;
    };
    const Case cases[] = {
        {{1.0, 0.0, 0.0}, false, 1.0},
        {{0.0, 1.0, 0.0}, false, 1.0},
        {{0.0, 0.0, 0.875}, false, 1.0},
        {{0.0, 0.0, 3.875}, true, 1.0},
        {{2.0, 0.0, 0.0}, true, 1.0},
        {{0.0, -2.0, 0.0}, true, 1.0},
        {{0.6, 0.0, 0.7}, false, std::hypot(0.6, 0.8)},
        {{-2.0, 0.0, 0.0}, false, 2.0},
        {{0.0, 0.0, -7.75}, true, 2.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wm::miss_extent(c.shift, g, c.contoured), c.extent, 1e-9)
            << c.shift.x << " " << c.shift.y << " " << c.shift.z << (c.contoured ? " contoured" : "");
    // Along the slice normal, slices thicker than 3 mm allow 0.875 mm times the square of the
    // spacing over 3 mm: 3.5 mm on 6 mm slices (contours 9.5), 1.96 on 4.5 mm; thinner ones keep
    // half a millimetre and an eighth of the slice (0.6875 mm on 1.5 mm slices).
    const volume::Grid thick = lattice(4.0, 6.0), mid = lattice(4.0, 4.5), thin = lattice(4.0, 1.5);
    const struct {
        const volume::Grid* grid;
        Vec3 shift;
        bool contoured;
        double extent;
    } normal[] = {
        {&thick, {0.0, 0.0, 3.5}, false, 1.0},   {&thick, {0.0, 0.0, -9.5}, true, 1.0},
        {&thick, {0.0, 0.0, 7.0}, false, 2.0},   {&thick, {1.0, 0.0, 0.0}, false, 1.0},
        {&mid, {0.0, 0.0, 1.96875}, false, 1.0}, {&thin, {0.0, 0.0, 0.6875}, false, 1.0},
    };
    for (const auto& c : normal)
        EXPECT_NEAR(wm::miss_extent(c.shift, *c.grid, c.contoured), c.extent, 1e-9)
            << c.shift.x << " " << c.shift.y << " " << c.shift.z << (c.contoured ? " contoured" : "");
    struct Share {
        double extent, at_zero, at_shift;
        bool misses;
    };
    const Share shares[] = {
        {1.001, 100.0, 90.0, true},  // a tenth taken away, just beyond the allowance
        {1.001, 100.0, 90.2, false},  // under a tenth
        {1.0, 100.0, 10.0, false},  // on the allowance's edge: within
        {3.0, 100.0, 100.0, false},  // nothing taken away
        {3.0, 100.0, 101.0, false},  // worse at the shift
    };
    for (const Share& c : shares)
        EXPECT_EQ(wm::misses_target(c.extent, c.at_zero, c.at_shift), c.misses)
            << c.extent << " " << c.at_zero << " " << c.at_shift;
}

// The note names a model's worst miss of a target: the farthest shift, whichever phase it is on.
TEST(MotionChecks, TheNoteNamesTheFarthestMiss) {
    using Shifts = std::vector<std::optional<Vec3>>;
    struct Case {
        const char* what;
        Shifts shifts;
        std::optional<std::size_t> worst;
    };
    const Case cases[] = {
        {"missed nowhere", {std::nullopt, std::nullopt}, std::nullopt},
        {"nothing to choose from", {}, std::nullopt},
        {"the largest last", {Vec3{0, 0, 1.0}, std::nullopt, Vec3{0, 0, -1.5}, Vec3{0, 0, 2.5}}, 3},
        {"the largest first", {Vec3{3.0, 0, 0}, Vec3{0, 0, 1.0}, Vec3{0, 0.5, 0.5}}, 0},
        {"in the middle, by length not along SI", {Vec3{0, 0, 1.2}, Vec3{1.0, 1.0, 0.5}, Vec3{0, 0, -1.3}}, 1},
        {"equal ones: the first", {std::nullopt, Vec3{0, 0, 2.0}, Vec3{0, 0, -2.0}}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(wm::worst_miss(c.shifts), c.worst) << c.what;
}

}  // namespace
}  // namespace qrv
