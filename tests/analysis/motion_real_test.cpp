// The 4D motion run on real anatomy: ten phases made from a real thorax CT (at a quarter of its
// in-plane resolution), its contoured tumour carried by a smooth local motion (a Gaussian bump
// along SI centred on it, wider than the tumour, so the tissue about it moves less the farther it
// lies), the rest of the body still. In every mode each model either reads each phase's
// displacement within a millimetre of the truth (and the carried mask's half slice), or its
// report says that the model may under-read the target; and the same run with the whole thorax
// moving, where every model reads the motion, carries no note at all. Both on the tumour as
// scanned and on a faint lesion painted into even soft tissue, the lesion also on a hysteresis
// loop. The check's confusion table and each ITV against the true union are printed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "analysis/motion_run.hpp"
#include "motion_cases.hpp"
#include "motion_phantom.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
namespace wm = workflow::motion;
namespace sel = workflow::select;
using geometry::Vec3;
using motion::MotionModel;

// Every mode of the run on `base` with the tumour `target` (its mask `mask` on `base`) moving
// inside a still body and with the whole thorax moving: every model either reads each phase
// within a millimetre and half a slice of the truth or is named by a note as one that may
// under-read it, and its ITV then says so; a model that reads the motion is not named, and where
// the whole thorax moves the report has no note at all. The ITV against the true union is printed
// per mode, and each reading is counted in `table`.
// A breathing cycle: where the target (moving alone) and the whole thorax (moving as one) stand at
// the angle θ of the cycle.
struct Cycle {
    Vec3 (*target)(double theta);
    Vec3 (*thorax)(double theta);
};

// Up to 10 mm along SI at the tumour's centre, or 3.5 mm of the whole image, the same path out and
// back.
const Cycle kSine{[](double t) { return Vec3{0.0, 0.0, 10.0 * std::sin(t)}; },
                  [](double t) { return Vec3{0.0, 0.0, 3.5 * std::sin(t)}; }};
// A hysteresis loop: AP lags SI by a quarter of the cycle, so the way in and the way out differ by
// up to 5 mm (1.5 mm for the whole thorax) along AP.
const Cycle kLoop{[](double t) { return Vec3{0.0, 2.5 * (1.0 - std::cos(t)), 10.0 * std::sin(t)}; },
                  [](double t) { return Vec3{0.0, 0.75 * (1.0 - std::cos(t)), 3.5 * std::sin(t)}; }};

void every_mode_reads_or_names(const volume::Volume& base, const sel::Structure& target,
                               const std::vector<std::uint8_t>& mask, const char* case_name, testing::Confusion& table,
                               const Cycle& cycle = kSine) {
    const auto centroid = motion::centroid_mm(mask, base.grid());
    ASSERT_TRUE(centroid);
    struct Motion {
        const char* what;
        bool local;  // the tumour alone, or the whole thorax
    };
    for (const Motion& motion :
         {Motion{"the target moving inside a still body", true}, Motion{"the whole thorax moving", false}}) {
        // A breathing cycle of ten phases: at the tumour's centre, falling off over 30 mm; or of the
        // whole image.
        std::vector<simulate::SimParams> moves(10);
        std::vector<Vec3> truth;
        std::vector<simulate::SimMapping> maps;
        for (std::size_t k = 0; k < moves.size(); ++k) {
            const double theta = 2.0 * std::numbers::pi * double(k) / 10.0;
            if (motion.local) {
                moves[k].bump_mm = cycle.target(theta);
                moves[k].bump_centre_mm = *centroid;
                moves[k].sigma_mm = 30.0;
            } else {
                moves[k].translation_mm = cycle.thorax(theta);
            }
            maps.emplace_back(moves[k], simulate::lattice_centre(base));
            truth.push_back(k == 0 ? Vec3{} : testing::true_displacement(mask, base.grid(), maps.back()));
        }
        const auto itv_truth = testing::true_union(mask, base.grid(), maps);
        const double voxel_cm3 = base.spacing.x * base.spacing.y * base.spacing.z / 1000.0;
        const double truth_cm3 = double(std::count(itv_truth.begin(), itv_truth.end(), std::uint8_t{1})) * voxel_cm3;
        testing::TempDir dir;
        const auto written = testing::write_4d_moves(dir.path(), base, moves, {});
        progress::Progress p;
        auto study = loader::load_directory(dir.path(), p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        double truth_p2p = 0.0;
        for (const auto& a : truth)
            for (const auto& b : truth) truth_p2p = std::max(truth_p2p, (a - b).length());
        // The carried tumour moves in whole slices: half a slice on top of the millimetre.
        const double allowed = 1.0 + 0.5 * base.spacing.z;

        struct Mode {
            const char* what;
            std::vector<MotionModel> models;
            std::optional<double> local_mm;
        };
        const Mode modes[] = {
            {"local rigid at the default margin", {MotionModel::Rigid}, wm::kDefaultLocalRigidMarginMm},
            {"local rigid at 30 mm", {MotionModel::Rigid}, 30.0},
            {"global rigid alone", {MotionModel::Rigid}, std::nullopt},
            {"deformable alone", {MotionModel::Deformable}, std::nullopt},
            {"local rigid and deformable",
             {MotionModel::Rigid, MotionModel::Deformable},
             wm::kDefaultLocalRigidMarginMm},
        };
        for (const auto& mode : modes) {
            wm::MotionRequest q;
            q.params = registration::front_end_defaults(registration::RegMethod::ElastixRigid,
                                                        registration::Metric::MeanSquares);
            q.local_rigid_margin_mm = mode.local_mm;
            q.group_name = "4DCT";
            q.study_uid = written.study_uid;
            q.phases = testing::phase_list(*study, written);
            q.targets = {target};
            q.models = mode.models;
            q.build_itv = true;
            progress::Progress run;
            auto out = wm::run(std::move(q), run);
            ASSERT_TRUE(out) << mode.what << ": " << fmt::format("{:#}", out.error());
            const auto& rep = out->report;
            ASSERT_EQ(rep.tracks.size(), mode.models.size()) << mode.what;
            // Where every model reads the motion, the report has nothing to warn of but phases
            // that hold the same images: the phases move by pure shifts along a sine, so two at one
            // height of it are the very same images.
            if (!motion.local)
                for (const auto& n : rep.notes)
                    if (!testing::names_same_images(n))
                        ADD_FAILURE() << case_name << ", " << motion.what << ", " << mode.what << ": " << n;
            std::printf("%s, %s, %s (truth: peak to peak %.2f mm, ITV %.2f cm3)\n", case_name, motion.what, mode.what,
                        truth_p2p, truth_cm3);
            for (const auto& n : rep.notes) std::printf("  note: %s\n", n.c_str());
            for (const auto& t : rep.tracks) {
                const auto off = testing::largest_error(t, truth);
                ASSERT_TRUE(off) << "one reading per phase";
                const double worst = *off;
                const std::string label = motion::label(t.model);
                const bool noted = testing::names_under_reading(rep.notes, label, target.name);
                const auto itv = std::find_if(rep.itvs.begin(), rep.itvs.end(),
                                              [&](const motion::ItvResult& i) { return i.model == t.model; });
                ASSERT_NE(itv, rep.itvs.end()) << mode.what << " " << label;
                std::printf(
                    "  %s: peak to peak %.2f mm, largest error %.2f mm, ITV %.2f cm3 (%.0f %% of the true union)%s\n",
                    label.c_str(), t.peak_to_peak(), worst, itv->volume_cm3, 100.0 * itv->volume_cm3 / truth_cm3,
                    itv->warning.empty() ? "" : ", flagged");
                EXPECT_TRUE(worst <= allowed || noted) << case_name << ", " << motion.what << ", " << mode.what
                                                       << ": the " << label << " model reads the tumour up to " << worst
                                                       << " mm from the truth and the report names it nowhere";
                // A model named as under-reading marks its ITV (the local fit's region note is about the
                // fit's region, not its reading).
                const bool under = testing::names_under_reading_any(rep.notes, label);
                EXPECT_EQ(!itv->warning.empty(), under) << mode.what << " " << label << ": " << itv->warning;
                table.count(worst > allowed, noted, under);
                // And a model that reads the motion is not named: a warning on a good reading is noise.
                EXPECT_TRUE(worst > allowed || !under)
                    << case_name << ", " << motion.what << ", " << mode.what << ": the " << label
                    << " model reads within " << worst << " mm and is named as under-reading";
            }
        }
    }
}

TEST(MotionRealSlow, EveryModelReadsTheMotionOrSaysItMayUnderRead) {
    const testing::RealThorax c = testing::real_thorax();
    ASSERT_FALSE(c.mask.empty());
    testing::Confusion table;
    every_mode_reads_or_names(c.base, c.target, c.mask, "the tumour as scanned", table);
    table.print("the tumour as scanned");
    EXPECT_GT(table.off_named, 0) << "the cases hold no reading the check must name";
}

// The centre (voxel indices) of the most even stretch of soft tissue in `v`: of the points on a
// coarse lattice whose ball of `radius` mm holds soft tissue alone (-30 to 130 HU), the one where
// the values vary least. Nothing when no such ball fits.
std::optional<std::array<std::size_t, 3>> even_soft_tissue(const volume::Volume& v, double radius) {
    const auto reach = [&](double spacing) { return static_cast<std::size_t>(std::ceil(radius / spacing)); };
    const std::size_t ri = reach(v.spacing.x), rj = reach(v.spacing.y), rk = reach(v.spacing.z);
    std::optional<std::array<std::size_t, 3>> best;
    double best_sd = std::numeric_limits<double>::infinity();
    for (std::size_t k = rk; k + rk < v.dims[2]; k += 2)
        for (std::size_t j = rj; j + rj < v.dims[1]; j += 2)
            for (std::size_t i = ri; i + ri < v.dims[0]; i += 2) {
                double sum = 0.0, sq = 0.0;
                std::size_t n = 0;
                bool soft = true;
                for (std::size_t c = k - rk; soft && c <= k + rk; ++c)
                    for (std::size_t b = j - rj; soft && b <= j + rj; ++b)
                        for (std::size_t a = i - ri; soft && a <= i + ri; ++a) {
                            const double dx = (double(a) - double(i)) * v.spacing.x;
                            const double dy = (double(b) - double(j)) * v.spacing.y;
                            const double dz = (double(c) - double(k)) * v.spacing.z;
                            if (dx * dx + dy * dy + dz * dz > radius * radius) continue;
                            const double hu = v.real_value(v.at(a, b, c));
                            soft = hu >= -30.0 && hu <= 130.0;
                            sum += hu;
                            sq += hu * hu;
                            ++n;
                        }
                if (!soft || n == 0) continue;
                const double mean = sum / double(n);
                const double sd = std::sqrt(std::max(sq / double(n) - mean * mean, 0.0));
                if (sd < best_sd) {
                    best_sd = sd;
                    best = std::array<std::size_t, 3>{i, j, k};
                }
            }
    return best;
}

// A lesion of 12 mm radius standing 30 HU above the most even stretch of soft tissue of the real
// thorax (the tissue's own texture kept), and its mask.
struct Lesion {
    volume::Volume v;
    sel::Structure target;
    std::vector<std::uint8_t> mask;
};

Lesion low_contrast_lesion() {
    Lesion out;
    const fs::path real = testing::real_data_dir();
    volume::Volume& v = out.v;
    v = testing::quarter_in_plane(real / "mirp-lung1" / "image");
    EXPECT_GT(v.voxels.size(), 0u);
    if (v.voxels.empty()) return out;
    constexpr double kRadiusMm = 12.0, kContrastHu = 30.0;
    const auto at = even_soft_tissue(v, kRadiusMm + 8.0);
    EXPECT_TRUE(at) << "no even soft tissue in the thorax";
    if (!at) return out;
    const volume::Grid g = v.grid();
    const Vec3 centre = g.position(double((*at)[0]), double((*at)[1]), double((*at)[2]));
    sel::SegmentGeometry lesion;
    lesion.grid = g;
    lesion.mask.assign(g.voxel_count(), 0);
    double around = 0.0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                const std::size_t idx = (k * g.dims[1] + j) * g.dims[0] + i;
                if ((g.position(double(i), double(j), double(k)) - centre).length() >= kRadiusMm) continue;
                lesion.mask[idx] = 1;
                around += v.real_value(v.voxels[idx]);
                ++n;
                v.voxels[idx] = static_cast<std::int16_t>(v.voxels[idx] + std::lround(kContrastHu / v.value_scale));
            }
    v.update_range();
    EXPECT_GT(n, 0u);
    std::printf("lesion of %.0f mm radius at (%.0f, %.0f, %.0f) mm, %.0f HU above the %.0f HU of the tissue\n",
                kRadiusMm, centre.x, centre.y, centre.z, kContrastHu, around / double(std::max<std::size_t>(n, 1)));
    out.target.name = "Lesion";
    out.target.colour = {255, 0, 0};
    out.target.frame_of_reference_uid = v.frame_of_reference_uid;
    out.mask = lesion.mask;
    out.target.geometry = std::move(lesion);
    return out;
}

// The same runs on a target of low contrast, moving inside the still body. Its motion can be read
// only from its faint edge and from farther anatomy; every model either reads it or is named, in
// every mode, and where the whole thorax moves nothing is.
TEST(MotionRealSlow, ALowContrastTargetIsReadOrNamed) {
    const Lesion l = low_contrast_lesion();
    ASSERT_FALSE(l.mask.empty());
    testing::Confusion table;
    every_mode_reads_or_names(l.v, l.target, l.mask, "a lesion of low contrast", table);
    table.print("a lesion of low contrast");
}

// The faint lesion on a hysteresis loop: breathing in and out take paths apart along AP, so a
// reading that holds on the way in but not on the way out (or only along SI) is off somewhere on
// the loop. Every model reads each phase or is named.
TEST(MotionRealSlow, ALowContrastTargetOnAHysteresisLoopIsReadOrNamed) {
    const Lesion l = low_contrast_lesion();
    ASSERT_FALSE(l.mask.empty());
    testing::Confusion table;
    every_mode_reads_or_names(l.v, l.target, l.mask, "a lesion of low contrast on a hysteresis loop", table, kLoop);
    table.print("a lesion of low contrast on a hysteresis loop");
    EXPECT_GT(table.off_named, 0) << "the cases hold no reading the check must name";
}

}  // namespace
}  // namespace qrv
