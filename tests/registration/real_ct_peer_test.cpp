// Rigid mutual information on real CTs against elastix on the same pairs, run in the same test:
// the fixed image a real CT at a quarter of its in-plane resolution, the moving image its copy
// under a known turn and shift, both engines with the same levels, iterations and samples. Ours
// ends within an absolute figure of the truth on each pair and within 1.5 times elastix's error
// summed over the pairs. Without
// elastix on the PATH the absolute figure is still checked and the test is reported as skipped,
// never as passed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/par.hpp"
#include "registration/analysis.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "support/elastix_points.hpp"
#include "support/paths.hpp"
#include "support/reg_peer.hpp"
#include "support/reg_phantom.hpp"

namespace qrv::registration {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLevels = 4, kIterations = 250, kSamples = 3000;

using testing::reg_peer::elastix_on_path;
using testing::reg_peer::write_mhd;

// elastix's Euler transform with Mattes mutual information and the same budget as ours, then
// transformix on the points: the mapped points, or an explanation of the failure.
std::optional<std::vector<Vec3>> elastix_mapped(const fs::path& dir, const std::vector<Vec3>& pts, std::string& why) {
    testing::reg_peer::write_stage(dir / "rigid.txt", true, kLevels, kSamples,
                                   testing::reg_peer::euler_stage(kIterations));
    testing::elastix_points::write(dir / "points.txt", pts);
    const std::string d = dir.string();
    const int rc = std::system(
        fmt::format(
            "elastix -f {0}/fixed.mhd -m {0}/moving.mhd -p {0}/rigid.txt -out {0} -threads 8 > {0}/log.txt 2>&1", d)
            .c_str());
    if (rc != 0) {
        why = fmt::format("elastix exited with status {} (log in {}/log.txt)", rc, d);
        return std::nullopt;
    }
    const int trc = std::system(
        fmt::format("transformix -def {0}/points.txt -tp {0}/TransformParameters.0.txt -out {0} > {0}/tlog.txt 2>&1", d)
            .c_str());
    if (trc != 0) {
        why = fmt::format("transformix exited with status {}", trc);
        return std::nullopt;
    }
    auto mapped = testing::elastix_points::read(dir / "outputpoints.txt", pts.size());
    if (!mapped) why = "transformix did not map every point";
    return mapped;
}

// Tissue points of the fixed image (every second voxel on each axis, at or above −500 HU).
std::vector<Vec3> tissue_points(const volume::Volume& v) {
    std::vector<Vec3> out;
    const auto g = v.grid();
    for (std::size_t k = 2; k + 2 < v.dims[2]; k += 2)
        for (std::size_t j = 0; j < v.dims[1]; j += 2)
            for (std::size_t i = 0; i < v.dims[0]; i += 2)
                if (v.at(i, j, k) >= -500)
                    out.push_back(g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
    return out;
}

double mean_error(const std::vector<Vec3>& pts, const std::vector<Vec3>& mapped, const simulate::SimMapping& truth) {
    std::vector<Vec3> err(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) err[i] = mapped[i] - truth.forward(pts[i]);
    return analysis::VectorStats::of(err).mean;
}

struct PeerCase {
    const char* name;
    const char* folder;  // under the real data
    Vec3 translation_mm, rotation_deg;
    double most_mm;  // the largest mean error of ours that passes
};

// The pairs, and a bound on ours above what it reaches on each (0.026, 0.069 and
// 0.237 mm; elastix 0.017, 0.078 and 0.270 mm in the same run; before the sampling took in the
// air about the body, ours ended 0.054, 0.114 and 0.412 mm from the truth).
const PeerCase kPairs[] = {
    {"lung1 15°/20 mm", "mirp-lung1/image", {12, 10, -12}, {-5, 6, 12.5}, 0.055},
    {"lung1 10°/15 mm", "mirp-lung1/image", {9, -8, 9}, {4, -3, 8.5}, 0.09},
    {"sts003 15°/20 mm", "mirp-sts003/CT", {12, 10, -12}, {-5, 6, 12.5}, 0.3},
};

TEST(RealCtPeerExt, RigidMutualInformationWithinOneAndAHalfTimesElastix) {
    const bool peer = elastix_on_path();
    double ours_sum = 0.0, peer_sum = 0.0;
    std::string account;
    for (const PeerCase& c : kPairs) {
        const volume::Volume fixed = testing::quarter_in_plane(fs::path(testing::real_data_dir()) / c.folder);
        ASSERT_GT(fixed.voxels.size(), 0u) << "no CT series in " << c.folder;
        simulate::SimParams sim;
        sim.translation_mm = c.translation_mm;
        sim.rotation_deg = c.rotation_deg;
        const volume::Volume moving = testing::moved_copy(fixed, sim);
        const simulate::SimMapping truth(sim, simulate::lattice_centre(fixed));
        const auto pts = tissue_points(fixed);
        ASSERT_GT(pts.size(), 1000u);

        RegParams p;
        p.method = RegMethod::ElastixRigid;
        p.metric = Metric::MutualInformation;
        p.levels = kLevels;
        p.iterations = kIterations;
        p.samples = kSamples;
        progress::Progress prog;
        const auto r = par::with_threads(8, [&] { return register_images(fixed, moving, p, prog); });
        ASSERT_TRUE(r) << r.error().chain();
        std::vector<Vec3> mapped(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
        const double ours = mean_error(pts, mapped, truth);
        EXPECT_LE(ours, c.most_mm) << c.name;
        ours_sum += ours;
        account += fmt::format("\n  {}: ours {:.3f} mm", c.name, ours);
        if (!peer) continue;

        const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-peer-{}-{}", &c - kPairs, ::getpid());
        fs::create_directories(dir);
        write_mhd(dir, "fixed", fixed);
        write_mhd(dir, "moving", moving);
        std::string why;
        const auto em = elastix_mapped(dir, pts, why);
        ASSERT_TRUE(em) << c.name << ": " << why;
        fs::remove_all(dir);
        const double theirs = mean_error(pts, *em, truth);
        peer_sum += theirs;
        account += fmt::format(", elastix {:.3f} mm", theirs);
    }
    ::testing::Test::RecordProperty("account", account);
    std::printf("mean distance to the truth over tissue points:%s\n", account.c_str());
    if (!peer) GTEST_SKIP() << "elastix is absent: its errors were not measured and the ratio was not checked";
    // Each error is a few hundredths of a millimetre on the thorax, where either engine's own noise
    // decides a single pair: the errors are compared summed over the pairs.
    EXPECT_LE(ours_sum, 1.5 * peer_sum) << fmt::format("ours {:.3f} mm, elastix {:.3f} mm summed{}", ours_sum, peer_sum,
                                                       account);
    std::printf("summed: ours %.3f mm, elastix %.3f mm (%.2f times)\n", ours_sum, peer_sum, ours_sum / peer_sum);
}

}  // namespace
}  // namespace qrv::registration
