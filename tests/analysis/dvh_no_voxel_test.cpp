// A contoured structure that fills no voxel of the image's lattice (a real CT's, 0.977 × 0.977 ×
// 3.27 mm) is skipped by the DVH service with what it is and why, in mm: contours drawn twice
// over, sagittal contours on the axial image, contours past its last slice, an outline between
// the voxel centres, points; a structure that fills voxels is computed, with no such sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/dvh_service.hpp"
#include "base/progress.hpp"
#include "support/flat_dose.hpp"
#include "support/plane_cases.hpp"

namespace qrv::dvh {
namespace {

namespace cases = qrv::testing::plane_cases;

// A rectangle of voxel indices [i0, i1] × [j0, j1] at slice position k (fractional allowed).
rtstruct::Contour rectangle(const volume::Grid& g, double i0, double i1, double j0, double j1, double k) {
    rtstruct::Contour c;
    c.points = {g.position(i0, j0, k), g.position(i1, j0, k), g.position(i1, j1, k), g.position(i0, j1, k)};
    return c;
}

TEST(DvhNoVoxel, ASkippedStructureSaysWhatItIsAndWhy) {
    volume::Grid g = cases::real_lattice();
    ASSERT_GE(g.dims[2], 8u) << "the real CT's headers do not read";
    g.frame_of_reference_uid = "1.2.3";
    const double last = static_cast<double>(g.dims[2] - 1);
    struct Case {
        const char* name;
        std::vector<rtstruct::Contour> contours;
        const char* why;  // what the skipped structure's sentence says after its first words; empty: computed
    };
    std::vector<Case> table;
    {
        Case c{"TWICE", {}, ": each of its 6 contour(s) is drawn twice over on its plane (the same points)"};
        for (int k = 10; k < 13; ++k)
            for (int n = 0; n < 2; ++n) c.contours.push_back(rectangle(g, 40.3, 60.6, 40.4, 70.7, k));
        table.push_back(std::move(c));
    }
    {
        // In planes of constant column across 4 slices (9.81 mm along the normal): a sagittal outline.
        Case c{"SAGITTAL",
               {},
               ": its 3 contour(s) are drawn across the image's slices rather than along them, each "
               "spanning up to 9.81 mm along the slices' normal (the slices lie 3.27 mm apart)"};
        for (int i = 50; i < 53; ++i) {
            rtstruct::Contour s;
            s.points = {g.position(i, 40, 10), g.position(i, 70, 10), g.position(i, 70, 13), g.position(i, 40, 13)};
            c.contours.push_back(std::move(s));
        }
        table.push_back(std::move(c));
    }
    {
        // Further past the last slice than the image's own length (51 slices, 166.77 mm): 170.04 to
        // 176.58 mm past the centre of the last. (Nearer, the slices continued there measure it.)
        Case c{"PAST", {}, ": its 3 contour(s) lie 170.04 to 176.58 mm past the centre of the lattice's last slice"};
        for (int k = 52; k <= 54; ++k) c.contours.push_back(rectangle(g, 40.3, 60.6, 40.4, 70.7, last + k));
        table.push_back(std::move(c));
    }
    {
        // 0.2 of a voxel a side, between centres: 0.195 × 0.195 mm.
        Case c{"SPECK", {}, ": its 1 contour(s) enclose at most 0.04 mm² on one plane, and no voxel centre"};
        c.contours.push_back(rectangle(g, 40.4, 40.6, 50.4, 50.6, 12));
        table.push_back(std::move(c));
    }
    {
        Case c{"MARKS", {}, ": its 2 contour(s) are points, lines"};
        for (int k = 10; k < 12; ++k) {
            rtstruct::Contour p;
            p.geometric_type = "POINT";
            p.points = {g.position(40, 40, k)};
            c.contours.push_back(std::move(p));
        }
        table.push_back(std::move(c));
    }
    {
        Case c{"GOOD", {}, ""};
        for (int k = 10; k < 13; ++k) c.contours.push_back(rectangle(g, 40.3, 60.6, 40.4, 70.7, k));
        table.push_back(std::move(c));
    }
    std::vector<workflow::select::Structure> structures;
    for (const Case& c : table) {
        rtstruct::Roi roi;
        roi.name = c.name;
        roi.number = static_cast<std::int32_t>(structures.size() + 1);
        roi.contours = c.contours;
        auto s = workflow::select::Structure::from_roi(roi);
        s.frame_of_reference_uid = g.frame_of_reference_uid;
        structures.push_back(std::move(s));
    }
    const rtdose::DoseGrid dose =
        qrv::testing::flat_dose(g.frame_of_reference_uid, g.origin - geometry::Vec3{500.0, 500.0, 500.0});
    progress::Progress p;
    const auto a = service::run({structures,
                                 std::span<const rtdose::DoseGrid>(&dose, 1),
                                 g,
                                 {Metric{Metric::Kind::Volume, 0.0}},
                                 0.01,
                                 std::nullopt},
                                p);
    ASSERT_TRUE(a) << a.error().chain();
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const auto skipped = std::find_if(a->skipped.begin(), a->skipped.end(),
                                          [&](const service::Skipped& s) { return s.name == c.name; });
        if (std::string(c.why).empty()) {
            EXPECT_EQ(skipped, a->skipped.end()) << skipped->reason;
            continue;
        }
        ASSERT_NE(skipped, a->skipped.end());
        const std::string head = fmt::format("'{}' fills no voxel of the image lattice", c.name);
        EXPECT_TRUE(skipped->reason.starts_with(head + c.why)) << skipped->reason;
    }
}

}  // namespace
}  // namespace qrv::dvh
