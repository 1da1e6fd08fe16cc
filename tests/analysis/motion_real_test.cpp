// The default 4D motion run on real anatomy: ten phases made from a real thorax CT (at a quarter
// of its in-plane resolution), its contoured tumour carried by a smooth local motion (a Gaussian
// bump along SI centred on it, wider than the tumour, so the tissue about it moves less the
// farther it lies), the rest of the body still. The run's local rigid fit of the tumour either
// reads each phase's displacement within a millimetre of the truth (and the carried mask's half
// slice), or its report says that the fit is not to be trusted as it stands.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/motion_run.hpp"
#include "motion_phantom.hpp"
#include "rt/rtstruct.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
namespace wm = workflow::motion;
namespace sel = workflow::select;
using geometry::Vec3;
using motion::MotionModel;

// The mean of where the mapping puts the mask's voxels, minus where they were: the displacement
// of the tumour's centroid on a phase.
Vec3 true_displacement(const std::vector<std::uint8_t>& mask, const volume::Grid& g, const simulate::SimMapping& f) {
    Vec3 sum{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if (mask[(k * g.dims[1] + j) * g.dims[0] + i]) {
                    const Vec3 q = g.position(double(i), double(j), double(k));
                    sum = sum + (f.forward(q) - q);
                    ++n;
                }
    return n == 0 ? Vec3{} : sum / double(n);
}

TEST(MotionRealSlow, TheDefaultLocalFitOfALowContrastTumourReadsItsMotionOrSaysItCannot) {
    const fs::path real = testing::real_data_dir();
    const volume::Volume base = testing::quarter_in_plane(real / "mirp-lung1" / "image");
    ASSERT_GT(base.voxels.size(), 0u);
    auto set = rtstruct::load(real / "mirp-lung1" / "mask_rtstruct" / "1-1.dcm");
    ASSERT_TRUE(set) << fmt::format("{:#}", set.error());
    const rtstruct::Roi* gtv = nullptr;
    for (const auto& roi : set->rois)
        if (roi.name == "GTV-1") gtv = &roi;
    ASSERT_NE(gtv, nullptr);
    sel::Structure target = sel::Structure::from_roi(*gtv);
    target.frame_of_reference_uid = base.frame_of_reference_uid;
    const auto mask = target.mask_on(base.grid());
    ASSERT_TRUE(mask) << fmt::format("{:#}", mask.error());
    const auto centroid = motion::centroid_mm(*mask, base.grid());
    ASSERT_TRUE(centroid);

    // A breathing cycle of ten phases: up to 10 mm along SI at the tumour's centre, falling off
    // over 30 mm.
    std::vector<simulate::SimParams> moves(10);
    std::vector<Vec3> truth;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const double s = std::sin(2.0 * std::numbers::pi * double(k) / 10.0);
        moves[k].bump_mm = {0.0, 0.0, 10.0 * s};
        moves[k].bump_centre_mm = *centroid;
        moves[k].sigma_mm = 30.0;
        truth.push_back(k == 0 ? Vec3{}
                               : true_displacement(*mask, base.grid(),
                                                   simulate::SimMapping(moves[k], simulate::lattice_centre(base))));
    }
    testing::TempDir dir;
    const auto written = testing::write_4d_moves(dir.path(), base, moves, {});
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());

    // The request the front ends make by default: the local rigid model at its default margin.
    wm::MotionRequest q;
    q.params =
        registration::front_end_defaults(registration::RegMethod::ElastixRigid, registration::Metric::MeanSquares);
    q.local_rigid_margin_mm = wm::kDefaultLocalRigidMarginMm;
    q.group_name = "4DCT";
    q.study_uid = written.study_uid;
    q.phases = testing::phase_list(*study, written);
    q.targets = {target};
    q.models = {MotionModel::Rigid};
    progress::Progress run;
    auto out = wm::run(std::move(q), run);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    const auto& rep = out->report;
    ASSERT_EQ(rep.tracks.size(), 1u);
    const auto d = rep.tracks[0].displacements();
    ASSERT_EQ(d.size(), truth.size());
    double worst = 0.0;
    for (std::size_t k = 0; k < d.size(); ++k) worst = std::max(worst, (d[k] - truth[k]).length());
    double truth_p2p = 0.0;
    for (const auto& a : truth)
        for (const auto& b : truth) truth_p2p = std::max(truth_p2p, (a - b).length());
    const bool noted = std::any_of(rep.notes.begin(), rep.notes.end(), [](const std::string& n) {
        return n.starts_with("the local rigid fit of 'GTV-1' depends on its region");
    });
    std::printf("peak to peak %.2f mm (truth %.2f mm), largest error %.2f mm, %s\n", rep.tracks[0].peak_to_peak(),
                truth_p2p, worst, noted ? "noted" : "no note");
    for (const auto& n : rep.notes) std::printf("note: %s\n", n.c_str());
    // The carried tumour moves in whole slices: half a slice on top of the millimetre.
    const double allowed = 1.0 + 0.5 * base.spacing.z;
    EXPECT_TRUE(worst <= allowed || noted)
        << "the fit reads the tumour up to " << worst << " mm from the truth and the report says nothing";
}

}  // namespace
}  // namespace qrv
