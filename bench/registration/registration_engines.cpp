// Image registration figures: a 512×512×100 CT pair at 0.98×0.98×3 mm whose moving image is the
// fixed one under a known rigid motion plus a smooth Gaussian bump (the simulated-study code),
// registered by our rigid and rigid-then-B-spline methods and by elastix (Euler then B-spline,
// advanced mean squares, the same levels, iterations, samples and grid spacing; parameter files
// written here) in the same run, both limited to 8 threads. Prints wall times and the mean and
// 95th-percentile distance to the known mapping over tissue points of the fixed image.
// Usage: bench_registration_engines [--small] [--no-elastix] [--iterations N] [--bspline-iterations N]
// (--small: the same study on a 256×256×50 lattice at twice the spacing, for a quick look).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "../../tests/support/reg_phantom.hpp"
#include "base/par.hpp"
#include "registration/register.hpp"
#include "registration/stats.hpp"
#include "support/timing.hpp"

using namespace qrv;
using geometry::Vec3;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr std::size_t kLevels = 4;
constexpr std::size_t kSamples = 3000;
constexpr double kGrid = 30.0;

// Tissue points of the fixed image on a stride of 4 voxels in-plane and 2 slices.
std::vector<Vec3> tissue_points(const volume::Volume& v) {
    std::vector<Vec3> out;
    const auto g = v.grid();
    for (std::size_t k = 2; k + 2 < v.dims[2]; k += 2)
        for (std::size_t j = 0; j < v.dims[1]; j += 8)
            for (std::size_t i = 0; i < v.dims[0]; i += 8)
                if (v.at(i, j, k) >= -500)
                    out.push_back(g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
    return out;
}

struct Score {
    double mean = 0, p95 = 0;
};

Score score(const std::vector<Vec3>& pts, const std::vector<Vec3>& mapped, const simulate::SimMapping& truth) {
    std::vector<Vec3> err(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) err[i] = mapped[i] - truth.forward(pts[i]);
    const auto s = registration::analysis::VectorStats::of(err);
    return {s.mean, s.p95};
}

void write_mhd(const fs::path& dir, const std::string& name, const volume::Volume& v) {
    std::ofstream h(dir / (name + ".mhd"));
    h << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
      << fmt::format("TransformMatrix = {} {} {} {} {} {} {} {} {}\n", v.row_dir.x, v.row_dir.y, v.row_dir.z,
                     v.col_dir.x, v.col_dir.y, v.col_dir.z, v.normal.x, v.normal.y, v.normal.z)
      << fmt::format("Offset = {} {} {}\n", v.origin.x, v.origin.y, v.origin.z)
      << fmt::format("ElementSpacing = {} {} {}\n", v.spacing.x, v.spacing.y, v.spacing.z)
      << fmt::format("DimSize = {} {} {}\n", v.dims[0], v.dims[1], v.dims[2])
      << "ElementType = MET_SHORT\nElementDataFile = " << name << ".raw\n";
    std::ofstream r(dir / (name + ".raw"), std::ios::binary);
    r.write(reinterpret_cast<const char*>(v.voxels.data()),
            static_cast<std::streamsize>(v.voxels.size() * sizeof(int16_t)));
}

std::string common_params(std::size_t iterations) {
    return fmt::format(
        "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
        "(FixedImageDimension 3)\n(MovingImageDimension 3)\n(UseDirectionCosines \"true\")\n"
        "(Registration \"MultiResolutionRegistration\")\n(Interpolator \"BSplineInterpolator\")\n"
        "(BSplineInterpolationOrder 1)\n(ResampleInterpolator \"FinalBSplineInterpolator\")\n"
        "(FinalBSplineInterpolationOrder 1)\n(Resampler \"DefaultResampler\")\n"
        "(FixedImagePyramid \"FixedSmoothingImagePyramid\")\n(MovingImagePyramid \"MovingSmoothingImagePyramid\")\n"
        "(Optimizer \"AdaptiveStochasticGradientDescent\")\n(Metric \"AdvancedMeanSquares\")\n"
        "(NumberOfResolutions {})\n(MaximumNumberOfIterations {})\n(NumberOfSpatialSamples {})\n"
        "(NewSamplesEveryIteration \"true\")\n(ImageSampler \"RandomCoordinate\")\n"
        "(DefaultPixelValue -1000)\n(WriteResultImage \"false\")\n(HowToCombineTransforms \"Compose\")\n",
        kLevels, iterations, kSamples);
}

// Runs elastix (and transformix on the points); the mapped points, or nothing when it failed.
std::optional<std::vector<Vec3>> run_elastix(const fs::path& dir, bool bspline, std::size_t it_rigid,
                                             std::size_t it_bspline, const std::vector<Vec3>& pts, double& ms) {
    {
        std::ofstream r(dir / "rigid.txt");
        r << common_params(it_rigid) << "(Transform \"EulerTransform\")\n(AutomaticScalesEstimation \"true\")\n"
          << "(AutomaticTransformInitialization \"false\")\n";
        std::ofstream b(dir / "bspline.txt");
        b << common_params(it_bspline) << "(Transform \"BSplineTransform\")\n"
          << fmt::format("(FinalGridSpacingInPhysicalUnits {})\n", kGrid)
          << "(GridSpacingSchedule 1.0 1.0 1.0 1.0)\n";
        std::ofstream p(dir / "points.txt");
        p << "point\n" << pts.size() << "\n";
        for (const auto& q : pts) p << fmt::format("{} {} {}\n", q.x, q.y, q.z);
    }
    const fs::path out = dir / (bspline ? "out_b" : "out_r");
    fs::create_directories(out);
    const std::string d = dir.string();
    std::string cmd = fmt::format("elastix -f {0}/fixed.mhd -m {0}/moving.mhd -p {0}/rigid.txt", d);
    if (bspline) cmd += fmt::format(" -p {}/bspline.txt", d);
    cmd += fmt::format(" -out {} -threads {} > {}/log.txt 2>&1", out.string(), kThreads, out.string());
    int rc = 0;
    ms = bench::ms_of([&] { rc = std::system(cmd.c_str()); });
    if (rc != 0) return std::nullopt;
    const std::string tp = (out / (bspline ? "TransformParameters.1.txt" : "TransformParameters.0.txt")).string();
    if (std::system(fmt::format("transformix -def {}/points.txt -tp {} -out {} > {}/tlog.txt 2>&1", d, tp,
                                out.string(), out.string())
                        .c_str()) != 0)
        return std::nullopt;
    std::ifstream in(out / "outputpoints.txt");
    std::vector<Vec3> mapped;
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("OutputPoint = [");
        if (at == std::string::npos) continue;
        std::istringstream s(line.substr(at + 15));
        Vec3 q;
        s >> q.x >> q.y >> q.z;
        mapped.push_back(q);
    }
    if (mapped.size() != pts.size()) return std::nullopt;
    return mapped;
}

}  // namespace

int main(int argc, char** argv) {
    bool with_elastix = true, small = false, failed = false;
    std::size_t it_rigid = 250, it_bspline = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-elastix") with_elastix = false;
        else if (a == "--small") small = true;
        else if (a == "--iterations" && i + 1 < argc) it_rigid = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--bspline-iterations" && i + 1 < argc) it_bspline = std::strtoul(argv[++i], nullptr, 10);
    }
    const volume::Volume fixed = par::with_threads(kThreads, [&] { return small ? testing::reg_phantom(256, 256, 50, {1.96, 1.96, 6.0})
                                                                      : testing::reg_phantom(512, 512, 100, {0.98, 0.98, 3.0}); });
    simulate::SimParams truth_p;
    truth_p.translation_mm = {5, -3, 4};
    truth_p.rotation_deg = {1, -1, 3};
    truth_p.bump_mm = {4, 5, 0};
    truth_p.bump_centre_mm = {40, 10, 0};
    truth_p.sigma_mm = 30;
    const volume::Volume moving = par::with_threads(kThreads, [&] { return testing::moved_copy(fixed, truth_p); });
    const simulate::SimMapping truth(truth_p, simulate::lattice_centre(fixed));
    const auto pts = tissue_points(fixed);
    std::printf("%s, truth %s, %zu tissue points, %d threads\n",
                small ? "256x256x50 CT at 1.96x1.96x6 mm" : "512x512x100 CT at 0.98x0.98x3 mm", truth_p.describe().c_str(),
                pts.size(), kThreads);
    std::printf("levels %zu, samples %zu, iterations rigid %zu / B-spline %zu, grid %.0f mm\n", kLevels, kSamples,
                it_rigid, it_bspline, kGrid);

    fs::path dir;
    if (with_elastix) {
        dir = fs::temp_directory_path() / fmt::format("qrv-bench-reg-{}", ::getpid());
        fs::create_directories(dir);
        write_mhd(dir, "fixed", fixed);
        write_mhd(dir, "moving", moving);
    }
    for (bool bspline : {false, true}) {
        registration::RegParams p;
        p.method = bspline ? registration::RegMethod::ElastixBSpline : registration::RegMethod::ElastixRigid;
        p.levels = kLevels;
        p.iterations = it_rigid;
        p.samples = kSamples;
        p.grid_spacing_mm = kGrid;
        progress::Progress prog;
        double ms = 0;
        Result<registration::RegistrationResult> r = std::unexpected(Error("not run"));
        if (bspline) {
            // The rigid stage with the rigid budget, then the B-spline stage with its own: run the
            // rigid method first and refine it, both timed.
            ms = bench::ms_of([&] {
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
                if (!r) return;
                registration::RegParams q = p;
                q.iterations = it_bspline;
                q.start_transform =
                    std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(r->transform->rigid));
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, q, prog); });
            });
        } else {
            ms = bench::ms_of([&] {
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
            });
        }
        if (!r) {
            std::printf("ours %s: failed: %s\n", bspline ? "rigid+B-spline" : "rigid", r.error().root().c_str());
            continue;
        }
        std::vector<Vec3> mapped(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
        const Score s = score(pts, mapped, truth);
        std::printf("ours    %-15s %8.0f ms  error mean %.2f mm  p95 %.2f mm  (%s)\n",
                    bspline ? "rigid+B-spline" : "rigid", ms, s.mean, s.p95, r->metric_line().c_str());
        if (with_elastix) {
            double ems = 0;
            const auto em = run_elastix(dir, bspline, it_rigid, it_bspline, pts, ems);
            if (!em) {
                std::printf("elastix %-15s failed (see %s)\n", bspline ? "rigid+B-spline" : "rigid", dir.c_str());
                failed = true;
                continue;
            }
            const Score e = score(pts, *em, truth);
            std::printf("elastix %-15s %8.0f ms  error mean %.2f mm  p95 %.2f mm\n", bspline ? "rigid+B-spline" : "rigid",
                        ems, e.mean, e.p95);
        }
    }
    if (with_elastix && !failed) fs::remove_all(dir);
    return 0;
}
