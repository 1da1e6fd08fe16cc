// Image registration figures: a 512×512×100 CT pair at 0.98×0.98×3 mm whose moving image is the
// fixed one under a known rigid motion plus a smooth Gaussian bump (the simulated-study code),
// registered by our rigid and rigid-then-B-spline methods and by elastix (Euler then B-spline,
// advanced mean squares, the same levels, iterations, samples and grid spacing; parameter files
// written here) in the same run, both limited to 8 threads; then by our dense B-spline engine
// (mean squares and mutual information, on top of our rigid result) against plastimatch register
// (a rigid stage, then B-spline stages with the same grid spacing, levels and iterations; command
// files written here). Prints the mean squared difference of the pair at the known mapping, wall
// times, peak memory (ours: the process's peak during the run; the peers': the child's) and the
// mean, 95th-percentile and largest distance to the known mapping over tissue points of the fixed
// image.
// Usage: bench_registration_engines [--small] [--analytic] [--known-motion] [--remap] [--real DIR] [--mi]
// [--no-elastix]
// [--no-plastimatch] [--rigid-only] [--no-deformable] [--iterations N] [--bspline-iterations N]
// [--dense-iterations N] [--bending W] [--front-end W1,W2,...] [--cube N] [--reps R] [--threads N] [--checks]
// [--dense-rows]
// [--elastix-step MM|none]
// (--small: the same study on a 256×256×50 lattice at twice the spacing, for a quick look;
// --analytic: the asymmetric analytic phantom on 128×112×48 voxels of 2×2×2.5 mm with edges as
// wide as that lattice carries, its moving copy rendered through the known mapping rather than
// resampled; --known-motion: the pair of the slow known-motion checks instead, the phantom on
// 72×60×52 voxels of 3×3×2.5 mm under the 7 mm bump alone; --remap: that copy with remapped
// intensities, every engine on mutual information;
// --real DIR: the first CT series of DIR at a quarter of its in-plane resolution under 15 degrees
// and 20 mm; --dense-rows with it: that motion and a 7 mm bump, the dense engine against elastix's
// B-spline as in the cube rows; --mi: every engine on mutual information;
// --rigid-only: the analytic pair without its bump; --no-deformable: the rigid rows alone;
// --front-end: first the B-spline methods of both engines with the front ends' settings, once per
// bending weight listed, with mean squares and mutual information (mutual information alone on a
// remapped pair): the error, the folding and the time of each, the weight the front ends start
// from marked; --reps: the runs of each cube row, and the elastix seeds of the rigid row, 3 by
// default; --threads: the threads of every engine, 8 by default; --checks: the rigid and the
// B-spline method through the registration request, with its checks, against one plain run each;
// --elastix-step: the largest step of elastix's B-spline stage, 0.1 mm by default, "none" for
// elastix's own. Wherever a peer is set beside ours, each engine's error is checked against one
// voxel of the lattice (its largest spacing) first: one beyond it prints "failed", no ratio, and the
// exit status is 1).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../../tests/support/elastix_points.hpp"
#include "../../tests/support/peer_check.hpp"
#include "../../tests/support/reg_phantom.hpp"
#include "../../tests/support/reg_truth.hpp"
#include "analysis/reg_service.hpp"
#include "base/par.hpp"
#include "registration/reg_image.hpp"
#include "registration/register.hpp"
#include "registration/stats.hpp"
#include "support/main_guard.hpp"
#include "support/reg_cube.hpp"
#include "support/timing.hpp"

using namespace qrv;
using geometry::Vec3;
namespace fs = std::filesystem;

namespace {

// The threads of every run, ours and the peers' (--threads N).
int kThreads = 8;
// The levels and control spacing of every run; the cube rows set the front ends' own.
std::size_t g_levels = 4;
constexpr std::size_t kSamples = 3000;
double g_grid = 30.0;

// Tissue points of the fixed image on a stride of 8 voxels in-plane (3 on small lattices) and 2 slices.
std::vector<Vec3> tissue_points(const volume::Volume& v) {
    std::vector<Vec3> out;
    const auto g = v.grid();
    const std::size_t step = v.dims[0] > 200 ? 8 : 3;
    for (std::size_t k = 2; k + 2 < v.dims[2]; k += 2)
        for (std::size_t j = 0; j < v.dims[1]; j += step)
            for (std::size_t i = 0; i < v.dims[0]; i += step)
                if (v.at(i, j, k) >= -500)
                    out.push_back(g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
    return out;
}

struct Score {
    double mean = 0, p95 = 0, max = 0;
};

using Forward = std::function<Vec3(const Vec3&)>;

Score score(const std::vector<Vec3>& pts, const std::vector<Vec3>& mapped, const Forward& truth) {
    std::vector<Vec3> err(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) err[i] = mapped[i] - truth(pts[i]);
    const auto s = registration::analysis::VectorStats::of(err);
    return {s.mean, s.p95, s.max};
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

// The peers' similarity: mean squares, or Mattes mutual information for a remapped pair.
bool g_mutual_information = false;
// The seed of elastix's sampler (its own default unless a rigid row repeats with others).
int g_elastix_seed = 121212;
// The largest step (mm) of elastix's B-spline stage per iteration (--elastix-step MM|none). With
// its own default, one voxel, the stage diverges on the cubes: its metric climbs within every
// level and it ends several millimetres from the truth while its rigid stage alone is within one.
std::optional<double> g_bspline_step = 0.1;

std::string common_params(std::size_t iterations) {
    return fmt::format(
        "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
        "(FixedImageDimension 3)\n(MovingImageDimension 3)\n(UseDirectionCosines \"true\")\n"
        "(Registration \"MultiResolutionRegistration\")\n(Interpolator \"BSplineInterpolator\")\n"
        "(BSplineInterpolationOrder 1)\n(ResampleInterpolator \"FinalBSplineInterpolator\")\n"
        "(FinalBSplineInterpolationOrder 1)\n(Resampler \"DefaultResampler\")\n"
        "(FixedImagePyramid \"FixedSmoothingImagePyramid\")\n(MovingImagePyramid \"MovingSmoothingImagePyramid\")\n"
        "(Optimizer \"AdaptiveStochasticGradientDescent\")\n(Metric \"{}\")\n(NumberOfHistogramBins 32)\n"
        "(NumberOfResolutions {})\n(MaximumNumberOfIterations {})\n(NumberOfSpatialSamples {})\n"
        "(NewSamplesEveryIteration \"true\")\n(ImageSampler \"RandomCoordinate\")\n"
        "(DefaultPixelValue -1000)\n(WriteResultImage \"false\")\n(HowToCombineTransforms \"Compose\")\n"
        "(RandomSeed {})\n",
        g_mutual_information ? "AdvancedMattesMutualInformation" : "AdvancedMeanSquares", g_levels, iterations,
        kSamples, g_elastix_seed);
}

// A shell command run as a child: its exit status, wall time and peak resident memory (MB).
struct ChildRun {
    int status = -1;
    double ms = 0, peak_mb = 0;
    double cpu_ms = 0;  // user and system time of the child and its children
};

ChildRun run_child(const std::string& cmd) {
    ChildRun out;
    out.ms = bench::ms_of([&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return;
        int st = 0;
        rusage ru{};
        if (::wait4(pid, &st, 0, &ru) == pid) {
            out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            out.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
            out.cpu_ms = 1e3 * static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         1e-3 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
        }
    });
    return out;
}

// This process's user and system time so far, in milliseconds.
double process_cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return 1e3 * static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-3 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? fmt::format("{} {} {}", one, five, fifteen) : std::string("?");
}

// Runs elastix (and transformix on the points); the mapped points, or nothing when it failed.
std::optional<std::vector<Vec3>> run_elastix(const fs::path& dir, bool bspline, std::size_t it_rigid,
                                             std::size_t it_bspline, const std::vector<Vec3>& pts, double& ms,
                                             double* cpu_ms = nullptr) {
    {
        std::ofstream r(dir / "rigid.txt");
        r << common_params(it_rigid) << "(Transform \"EulerTransform\")\n(AutomaticScalesEstimation \"true\")\n"
          << "(AutomaticTransformInitialization \"false\")\n";
        std::ofstream b(dir / "bspline.txt");
        b << common_params(it_bspline) << "(Transform \"BSplineTransform\")\n"
          << fmt::format("(FinalGridSpacingInPhysicalUnits {})\n", g_grid);
        if (g_bspline_step) b << fmt::format("(MaximumStepLength {})\n", *g_bspline_step);
        b << "(GridSpacingSchedule";
        for (std::size_t l = 0; l < g_levels; ++l) b << " 1.0";
        b << ")\n";
        testing::elastix_points::write(dir / "points.txt", pts);
    }
    const fs::path out = dir / (bspline ? "out_b" : "out_r");
    fs::create_directories(out);
    const std::string d = dir.string();
    std::string cmd = fmt::format("elastix -f {0}/fixed.mhd -m {0}/moving.mhd -p {0}/rigid.txt", d);
    if (bspline) cmd += fmt::format(" -p {}/bspline.txt", d);
    cmd += fmt::format(" -out {} -threads {} > {}/log.txt 2>&1", out.string(), kThreads, out.string());
    const ChildRun run = run_child(cmd);
    ms = run.ms;
    if (cpu_ms != nullptr) *cpu_ms = run.cpu_ms;
    if (run.status != 0) return std::nullopt;
    const std::string tp = (out / (bspline ? "TransformParameters.1.txt" : "TransformParameters.0.txt")).string();
    if (std::system(fmt::format("transformix -def {}/points.txt -tp {} -out {} > {}/tlog.txt 2>&1", d, tp, out.string(),
                                out.string())
                        .c_str()) != 0)
        return std::nullopt;
    return testing::elastix_points::read(out / "outputpoints.txt", pts.size());
}

// The process's peak resident memory (MB) since the last reset; the reset needs Linux ≥ 4.0.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// A vector field written by plastimatch as MetaImage (.mha, data in the file): displacement in
// mm at each fixed voxel. Only the forms it writes are read: float, three channels, identity
// directions.
struct FieldImage {
    std::size_t dims[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};
    std::vector<float> data;

    std::optional<Vec3> at(const Vec3& p) const {
        double u[3] = {(p.x - origin[0]) / spacing[0], (p.y - origin[1]) / spacing[1], (p.z - origin[2]) / spacing[2]};
        std::size_t i0[3];
        double f[3];
        for (int a = 0; a < 3; ++a) {
            if (!(u[a] >= 0) || u[a] > static_cast<double>(dims[a] - 1)) return std::nullopt;
            i0[a] = std::min(static_cast<std::size_t>(u[a]), dims[a] - 2);
            f[a] = u[a] - static_cast<double>(i0[a]);
        }
        Vec3 acc;
        for (int c = 0; c < 8; ++c) {
            const std::size_t ii = i0[0] + (c & 1), jj = i0[1] + ((c >> 1) & 1), kk = i0[2] + ((c >> 2) & 1);
            const double w =
                ((c & 1) ? f[0] : 1 - f[0]) * (((c >> 1) & 1) ? f[1] : 1 - f[1]) * (((c >> 2) & 1) ? f[2] : 1 - f[2]);
            const float* v = data.data() + 3 * (ii + dims[0] * (jj + dims[1] * kk));
            acc += Vec3{v[0], v[1], v[2]} * w;
        }
        return acc;
    }
};

std::optional<FieldImage> read_field(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    FieldImage f;
    std::string line, type;
    int channels = 1;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), val = line.substr(eq + 3);
        std::istringstream v(val);
        if (key == "DimSize")
            v >> f.dims[0] >> f.dims[1] >> f.dims[2];
        else if (key == "Offset")
            v >> f.origin[0] >> f.origin[1] >> f.origin[2];
        else if (key == "ElementSpacing")
            v >> f.spacing[0] >> f.spacing[1] >> f.spacing[2];
        else if (key == "ElementNumberOfChannels")
            v >> channels;
        else if (key == "ElementType")
            type = val;
        else if (key == "TransformMatrix" && val.rfind("1 0 0 0 1 0 0 0 1", 0) != 0)
            return std::nullopt;
        else if (key == "ElementDataFile") {
            if (val != "LOCAL" || channels != 3 || type != "MET_FLOAT") return std::nullopt;
            const std::size_t n = f.dims[0] * f.dims[1] * f.dims[2];
            if (n == 0 || f.dims[0] < 2 || f.dims[1] < 2 || f.dims[2] < 2 || n > (std::size_t{1} << 28))
                return std::nullopt;
            f.data.resize(3 * n);
            in.read(reinterpret_cast<char*>(f.data.data()),
                    static_cast<std::streamsize>(f.data.size() * sizeof(float)));
            if (!in) return std::nullopt;
            return f;
        }
    }
    return std::nullopt;
}

// plastimatch register: a rigid stage, then one B-spline stage per level (subsampling 8, 4, 2, 1
// for four levels) with the given metric, grid spacing and iterations; the mapped points, or
// nothing when it failed.
std::optional<std::vector<Vec3>> run_plastimatch(const fs::path& dir, const std::string& metric, std::size_t it_rigid,
                                                 std::size_t it_dense, double lambda, const std::vector<Vec3>& pts,
                                                 ChildRun& run) {
    const fs::path cmdfile = dir / fmt::format("pl_{}.txt", metric), vf = dir / fmt::format("vf_{}.mha", metric);
    {
        std::ofstream c(cmdfile);
        c << "[GLOBAL]\n"
          << fmt::format("fixed={}\nmoving={}\nvf_out={}\n\n", (dir / "fixed.mhd").string(),
                         (dir / "moving.mhd").string(), vf.string())
          << fmt::format("[STAGE]\nxform=rigid\noptim=versor\nimpl=itk\nmetric={}\nmax_its={}\nres=4 4 2\n\n",
                         g_mutual_information ? "mi" : "mse", it_rigid);
        for (std::size_t l = g_levels; l-- > 0;) {
            const int f = 1 << l;
            c << fmt::format(
                "[STAGE]\nxform=bspline\noptim=lbfgsb\nimpl=plastimatch\nthreading=openmp\nmetric={}\n"
                "max_its={}\ngrid_spac={} {} {}\nres={} {} {}\nregularization_lambda={}\n\n",
                metric, it_dense, g_grid, g_grid, g_grid, f, f, f, lambda);
        }
    }
    run = run_child(fmt::format("OMP_NUM_THREADS={} plastimatch register {} > {} 2>&1", kThreads, cmdfile.string(),
                                (dir / fmt::format("pl_{}.log", metric)).string()));
    if (run.status != 0) return std::nullopt;
    const auto field = read_field(vf);
    if (!field) return std::nullopt;
    std::vector<Vec3> mapped;
    mapped.reserve(pts.size());
    for (const auto& q : pts) {
        const auto d = field->at(q);
        if (!d) return std::nullopt;
        mapped.push_back(q + *d);
    }
    return mapped;
}

// The B-spline methods as the front ends run them (their settings, the weight alone changed): the
// stochastic one from the automatic start (its own rigid stage first); the dense one from the
// automatic start when the pair differs by a bump alone, else from the front ends' rigid result
// (the viewer's Refine). One row per metric, engine and weight; the stochastic engine bends its
// lattice under mutual information alone, so its mean squares row is run once.
void front_end_rows(const volume::Volume& fixed, const volume::Volume& moving, const std::vector<Vec3>& pts,
                    const Forward& truth, const std::vector<double>& weights, bool refine) {
    using registration::Metric;
    using registration::RegMethod;
    std::printf(
        "front ends' settings: levels 3, iterations 300, samples 3000, grid 32 mm, stride 2; weight the "
        "front ends start from marked *\n");
    std::printf("%-22s %8s %9s %9s %9s %9s %9s %9s  %s\n", "engine metric", "weight", "mean mm", "p95 mm", "max mm",
                "folded %", "min detJ", "ms", "result");
    const Score unmoved = score(pts, pts, truth);
    std::printf("%-22s %8s %9.3f %9.3f %9.3f\n", "no registration", "", unmoved.mean, unmoved.p95, unmoved.max);
    for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        const bool mi = metric == Metric::MutualInformation;
        if (g_mutual_information && !mi) continue;  // mean squares cannot align remapped intensities
        std::shared_ptr<const registration::Transform3> rigid;
        if (refine) {
            progress::Progress prog;
            const auto r = par::with_threads(kThreads, [&] {
                return registration::register_images(
                    fixed, moving, registration::front_end_defaults(RegMethod::ElastixRigid, metric), prog);
            });
            if (!r) {
                std::printf("front-end rigid start (%s): failed: %s\n", mi ? "MI" : "MSD", r.error().root().c_str());
                continue;
            }
            rigid = r->transform;
        }
        for (const RegMethod method : {RegMethod::ElastixBSpline, RegMethod::PlastimatchBSpline}) {
            const bool dense = method == RegMethod::PlastimatchBSpline;
            for (std::size_t w = 0; w < weights.size(); ++w) {
                if (!dense && !mi && w > 0) break;  // no bending term: every weight runs the same
                registration::RegParams p = registration::front_end_defaults(method, metric);
                const bool as_default = p.regularization == weights[w];
                p.regularization = weights[w];
                if (dense && refine) p.start_transform = rigid;
                progress::Progress prog;
                Result<registration::RegistrationResult> r = std::unexpected(Error("not run"));
                const double ms = bench::ms_of([&] {
                    r = par::with_threads(kThreads,
                                          [&] { return registration::register_images(fixed, moving, p, prog); });
                });
                const std::string name = fmt::format("{} {}", dense ? "dense" : "stochastic", mi ? "MI" : "MSD");
                const std::string weight =
                    !dense && !mi ? "-" : fmt::format("{:g}{}", weights[w], as_default ? "*" : "");
                if (!r) {
                    std::printf("%-22s %8s failed: %s\n", name.c_str(), weight.c_str(), r.error().root().c_str());
                    continue;
                }
                std::vector<Vec3> mapped(pts.size());
                for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
                const Score s = score(pts, mapped, truth);
                const auto& jac = r->analysis.jacobian;
                std::printf("%-22s %8s %9.3f %9.3f %9.3f %9.3f %9.3f %9.0f  %s%s\n", name.c_str(), weight.c_str(),
                            s.mean, s.p95, s.max, 100.0 * jac.folded, jac.min, ms, r->metric_line().c_str(),
                            r->warnings.empty() ? "" : fmt::format("; {}", r->warnings.front()).c_str());
            }
        }
    }
}

// The dense B-spline engine against elastix's B-spline on a pair whose mapping is known, with the
// front ends' settings. Ours runs as the front ends run it (their rigid method, then the dense
// B-spline on its result, both with their settings); elastix runs Euler then B-spline with the same
// levels, iterations, samples and grid spacing. Each runs `reps` times, alternating, in this run.
// Prints each run and the medians of the whole runs' wall times and of their mean errors, each
// engine checked against `bound_mm` before the two are compared ("failed", no ratio and 1 beyond it).
int dense_rows(const volume::Volume& fixed, const volume::Volume& moving, const Forward& truth, const std::string& what,
               const std::string& label, double bound_mm, int reps, bool with_elastix) {
    const auto pts = tissue_points(fixed);
    using registration::RegMethod;
    const registration::RegParams p =
        registration::front_end_defaults(RegMethod::ElastixRigid, registration::Metric::MeanSquares);
    const registration::RegParams dense_p =
        registration::front_end_defaults(RegMethod::PlastimatchBSpline, registration::Metric::MeanSquares);
    g_levels = p.levels;
    g_grid = dense_p.grid_spacing_mm;
    const std::size_t it_rigid = p.iterations, it_bspline = dense_p.iterations;
    std::printf(
        "%s; %zu tissue points, %d threads; the front ends' settings: levels %zu, iterations %zu, samples %zu "
        "(elastix), stride %zu (dense), grid %.0f mm, bending weight %g\n",
        what.c_str(), pts.size(), kThreads, g_levels, it_rigid, p.samples, dense_p.min_stride, g_grid,
        dense_p.regularization);
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-cube-{}", ::getpid());
    fs::create_directories(dir);
    write_mhd(dir, "fixed", fixed);
    write_mhd(dir, "moving", moving);
    std::vector<double> ours_ms, dense_ms, dense_cpu, ours_err, el_ms, el_err, ours_cpu, el_cpu;
    bool failed = false;
    for (int rep = 0; rep < reps; ++rep) {
        progress::Progress prog;
        Result<registration::RegistrationResult> r = std::unexpected(Error("not run"));
        double dense = 0, dense_cpu0 = 0, dense_cpu1 = 0;
        const double cpu0 = process_cpu_ms();
        const double all = bench::ms_of([&] {
            r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
            if (!r) return;
            registration::RegParams q = dense_p;
            q.start_transform = std::make_shared<const registration::Transform3>(
                registration::Transform3::of_rigid(r->transform->rigid));
            dense_cpu0 = process_cpu_ms();
            dense = bench::ms_of([&] {
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, q, prog); });
            });
            dense_cpu1 = process_cpu_ms();
        });
        if (!r) {
            std::printf("ours dense: failed: %s\n", r.error().root().c_str());
            failed = true;
            break;
        }
        std::vector<Vec3> mapped(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
        const Score s = score(pts, mapped, truth);
        ours_cpu.push_back(process_cpu_ms() - cpu0);
        ours_ms.push_back(all);
        dense_ms.push_back(dense);
        dense_cpu.push_back(dense_cpu1 - dense_cpu0);
        ours_err.push_back(s.mean);
        std::printf(
            "run %d ours    rigid+dense    %8.0f ms, CPU %8.0f ms (B-spline stage %8.0f ms, CPU %8.0f ms)  error mean "
            "%.3f mm  max %.2f mm  (%s)\n",
            rep + 1, all, ours_cpu.back(), dense, dense_cpu.back(), s.mean, s.max, r->metric_line().c_str());
        std::fflush(stdout);
        if (!with_elastix) continue;
        double ems = 0, ecpu = 0;
        const auto em = run_elastix(dir, true, it_rigid, it_bspline, pts, ems, &ecpu);
        if (!em) {
            std::printf("elastix rigid+B-spline failed (see %s)\n", dir.c_str());
            failed = true;
            break;
        }
        const Score e = score(pts, *em, truth);
        el_ms.push_back(ems);
        el_cpu.push_back(ecpu);
        el_err.push_back(e.mean);
        std::printf(
            "run %d elastix rigid+B-spline %8.0f ms, CPU %8.0f ms                            error mean %.3f mm  max "
            "%.2f mm\n",
            rep + 1, ems, ecpu, e.mean, e.max);
        std::fflush(stdout);
    }
    if (!with_elastix && !failed) {
        std::printf(
            "median of %d %s: ours %.0f ms, CPU %.0f ms (B-spline stage %.0f ms, CPU %.0f ms), error %.3f mm; "
            "elastix not run\n",
            reps, label.c_str(), bench::median(ours_ms), bench::median(ours_cpu), bench::median(dense_ms),
            bench::median(dense_cpu), bench::median(ours_err));
    } else if (!failed) {
        // Each engine is checked against the known mapping before the two are compared: a mean
        // error beyond the bound (one voxel of the lattice) is no registration of this pair.
        const testing::peer_check::Figures ours{bench::median(ours_ms), bench::median(ours_cpu),
                                                bench::median(ours_err)};
        const testing::peer_check::Figures theirs{bench::median(el_ms), bench::median(el_cpu), bench::median(el_err)};
        const auto c = testing::peer_check::compare(ours, "elastix", theirs, bound_mm);
        std::printf(
            "median of %d %s (load %s): ours %.0f ms, CPU %.0f ms (B-spline stage %.0f ms, CPU %.0f ms), error "
            "%.3f mm; elastix %.0f ms, CPU %.0f ms, error %.3f mm; %s\n",
            reps, label.c_str(), load_average().c_str(), ours.wall_ms, ours.cpu_ms, bench::median(dense_ms),
            bench::median(dense_cpu), ours.error_mm, theirs.wall_ms, theirs.cpu_ms, theirs.error_mm, c.line.c_str());
        failed = !c.ours_ok || !c.peer_ok;
        if (std::getenv("QRV_BENCH_KEEP") == nullptr) fs::remove_all(dir);
    }
    return failed ? 1 : 0;
}

// The analytic phantom on N³ voxels over a 256 mm cube under a small rigid motion and a 7 mm bump
// (--cube N), the dense engine against elastix's B-spline; the bound is one voxel.
int cube_rows(std::size_t n, int reps, bool with_elastix) {
    const auto pair = par::with_threads(kThreads, [&] { return bench::cube_pair(n); });
    const testing::truth::Mapping m = pair.truth;
    const double sp = 256.0 / static_cast<double>(n);
    const Forward truth = [m](const Vec3& q) { return m.forward(q); };
    return dense_rows(
        pair.fixed, pair.moving, truth,
        fmt::format("cube: analytic phantom {0}x{0}x{0} at {1:g} mm, rotation (1,-1,3) deg, shift (5,-3,4) "
                    "mm, bump 7.0 mm",
                    n, sp),
        fmt::format("at {}^3", n), sp, reps, with_elastix);
}

}  // namespace

// What the request's checks cost: each method through the request as a front end fills it (the
// defaults, the pair run again from its other starts) against the same settings run once, both
// timed on the same threads; the figures of each and the share the checks add.
int checks_rows(const volume::Volume& fixed_volume, const volume::Volume& moving_volume) {
    const auto fixed = std::make_shared<const volume::Volume>(fixed_volume);
    const auto moving = std::make_shared<const volume::Volume>(moving_volume);
    for (const auto method : {registration::RegMethod::ElastixRigid, registration::RegMethod::ElastixBSpline}) {
        reg_service::Request request;
        request.fixed = {fixed, "CT", {}};
        request.moving = {moving, "CT", {}};
        request.method = method;
        if (g_mutual_information) request.metric = registration::Metric::MutualInformation;
        const auto prepared = reg_service::params_of(request);
        if (!prepared) return 1;
        progress::Progress prog;
        Result<registration::RegistrationResult> plain = std::unexpected(Error("not run"));
        Result<reg_service::Answer> answered = std::unexpected(Error("not run"));
        const double plain_ms = bench::ms_of([&] {
            plain = par::with_threads(
                kThreads, [&] { return registration::register_images(*fixed, *moving, prepared->params, prog); });
        });
        const double answered_ms = bench::ms_of(
            [&] { answered = par::with_threads(kThreads, [&] { return reg_service::answer(request, prog); }); });
        if (!plain || !answered) {
            std::printf("checks %s: failed\n", std::string(registration::method_label(method)).c_str());
            return 1;
        }
        std::printf("checks %-45s plain %7.0f ms, through the request %7.0f ms (%+.0f %%; other starts %.2f s), %s\n",
                    std::string(registration::method_label(method)).c_str(), plain_ms, answered_ms,
                    100.0 * (answered_ms - plain_ms) / std::max(plain_ms, 1e-9), answered->checks_seconds,
                    std::string(reg_service::verdict_word(answered->verdict)).c_str());
    }
    return 0;
}

int run(int argc, char** argv) {
    bool with_elastix = true, with_plastimatch = true, small = false, failed = false, analytic = false, bump = true;
    std::string real;  // a folder of real CT slices instead of the phantom
    bool deformable = true, known_motion = false;
    std::size_t it_rigid = 250, it_bspline = 500, it_dense = 50;
    double lambda = 5.0;
    std::vector<double> front_end_weights;
    std::size_t cube = 0;
    int reps = 3;
    bool checks = false, real_dense_rows = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-elastix")
            with_elastix = false;
        else if (a == "--no-plastimatch")
            with_plastimatch = false;
        else if (a == "--dense-iterations" && i + 1 < argc)
            it_dense = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--bending" && i + 1 < argc)
            lambda = std::strtod(argv[++i], nullptr);
        else if (a == "--cube" && i + 1 < argc)
            cube = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--threads" && i + 1 < argc)
            kThreads = std::clamp(std::atoi(argv[++i]), 1, 256);
        else if (a == "--elastix-step" && i + 1 < argc) {
            const std::string v = argv[++i];
            g_bspline_step = v == "none" ? std::nullopt : std::optional<double>(std::strtod(v.c_str(), nullptr));
        } else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--small")
            small = true;
        else if (a == "--real" && i + 1 < argc)
            real = argv[++i];
        else if (a == "--mi")
            g_mutual_information = true;
        else if (a == "--analytic")
            analytic = true;
        else if (a == "--known-motion")
            analytic = known_motion = true;
        else if (a == "--front-end" && i + 1 < argc) {
            for (const char* t = argv[++i]; *t != '\0';) {
                char* end = nullptr;
                const double w = std::strtod(t, &end);
                if (end == t) break;
                front_end_weights.push_back(w);
                t = *end == ',' ? end + 1 : end;
            }
        } else if (a == "--rigid-only")
            bump = false;
        else if (a == "--no-deformable")
            deformable = false;
        else if (a == "--checks")
            checks = true;
        else if (a == "--dense-rows")
            real_dense_rows = true;
        else if (a == "--remap")
            analytic = g_mutual_information = true;
        else if (a == "--iterations" && i + 1 < argc)
            it_rigid = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--bspline-iterations" && i + 1 < argc)
            it_bspline = std::strtoul(argv[++i], nullptr, 10);
    }
    if (cube >= 16) return cube_rows(cube, reps, with_elastix);
    simulate::SimParams truth_p;
    truth_p.translation_mm = {5, -3, 4};
    truth_p.rotation_deg = {1, -1, 3};
    truth_p.bump_mm = {4, 5, 0};
    truth_p.bump_centre_mm = {40, 10, 0};
    truth_p.sigma_mm = 30;
    volume::Volume fixed, moving;
    Forward truth;
    std::string what;
    if (analytic) {
        testing::truth::Mapping m =
            known_motion ? testing::truth::Mapping{} : testing::truth::rigid({1, -1, 3}, {5, -3, 4});
        if (bump) {
            m.bump = {3.5, -2.5, 5.5};
            m.bump_centre = {-25, -8, 6};
            m.sigma = 24;
        }
        const std::array<std::size_t, 3> n =
            known_motion ? std::array<std::size_t, 3>{72, 60, 52} : std::array<std::size_t, 3>{128, 112, 48};
        const Vec3 spacing = known_motion ? Vec3{3, 3, 2.5} : Vec3{2, 2, 2.5};
        // The known-motion pair as the checks render it; the rotated pair, whose lattices are out of
        // step, with edges its lattice carries.
        const double edge = known_motion ? testing::truth::kSharpEdge : testing::truth::edge_width(spacing);
        auto pair = par::with_threads(
            kThreads, [&] { return testing::truth::make_pair(n, spacing, m, g_mutual_information, edge); });
        fixed = std::move(pair.fixed);
        moving = std::move(pair.moving);
        truth = [m](const Vec3& q) { return m.forward(q); };
        what = fmt::format(
            "analytic phantom {}x{}x{} at {:g}x{:g}x{:g} mm, edges {:g} mm{}, {}{}", n[0], n[1], n[2], spacing.x,
            spacing.y, spacing.z, edge, g_mutual_information ? ", remapped intensities (MI)" : "",
            known_motion ? "no rigid motion" : "rotation (1,-1,3) deg, shift (5,-3,4) mm", bump ? ", bump 7.0 mm" : "");
    } else if (!real.empty()) {
        // A real CT at a quarter of its in-plane resolution under a rigid motion of 15 degrees and
        // 20 mm: the starts and the metrics on real anatomy.
        fixed = par::with_threads(kThreads, [&] { return testing::quarter_in_plane(real); });
        if (fixed.voxels.empty()) {
            std::printf("no CT series in %s\n", real.c_str());
            return 1;
        }
        truth_p = {};
        truth_p.translation_mm = {12, 10, -12};
        truth_p.rotation_deg = {-5, 6, 12.5};
        if (real_dense_rows) {
            // Something for a lattice to follow: a 7 mm bump of 30 mm beside the lattice's centre.
            truth_p.bump_mm = {3.5, -2.5, 5.5};
            truth_p.bump_centre_mm = simulate::lattice_centre(fixed) + Vec3{-25, -8, 6};
            truth_p.sigma_mm = 30;
        }
        moving = par::with_threads(kThreads, [&] { return testing::moved_copy(fixed, truth_p); });
        const simulate::SimMapping sim(truth_p, simulate::lattice_centre(fixed));
        truth = [sim](const Vec3& q) { return sim.forward(q); };
        what = fmt::format("{} ({}x{}x{} at {:.2f}x{:.2f}x{:.2f} mm){}, truth {}", real, fixed.dims[0], fixed.dims[1],
                           fixed.dims[2], fixed.spacing.x, fixed.spacing.y, fixed.spacing.z,
                           g_mutual_information ? ", mutual information" : "", truth_p.describe());
    } else {
        fixed = par::with_threads(kThreads, [&] {
            return small ? testing::reg_phantom(256, 256, 50, {1.96, 1.96, 6.0})
                         : testing::reg_phantom(512, 512, 100, {0.98, 0.98, 3.0});
        });
        moving = par::with_threads(kThreads, [&] { return testing::moved_copy(fixed, truth_p); });
        const simulate::SimMapping sim(truth_p, simulate::lattice_centre(fixed));
        truth = [sim](const Vec3& q) { return sim.forward(q); };
        what =
            fmt::format("{}, truth {}", small ? "256x256x50 CT at 1.96x1.96x6 mm" : "512x512x100 CT at 0.98x0.98x3 mm",
                        truth_p.describe());
    }
    if (checks) {
        std::printf("%s, %d threads\n", what.c_str(), kThreads);
        return checks_rows(fixed, moving);
    }
    if (real_dense_rows && !real.empty())
        return dense_rows(fixed, moving, truth, what, "on the real CT",
                          std::max({fixed.spacing.x, fixed.spacing.y, fixed.spacing.z}), reps, with_elastix);
    const auto pts = tissue_points(fixed);
    // Each engine is checked against the known mapping before the two are compared, as in the cube
    // rows: a mean error beyond one voxel of the lattice (its largest spacing) is no registration
    // of this pair.
    const double bound_mm = std::max({fixed.spacing.x, fixed.spacing.y, fixed.spacing.z});
    std::printf("%s, %zu tissue points, %d threads; each engine's bound %.3f mm\n", what.c_str(), pts.size(), kThreads,
                bound_mm);
    if (!g_mutual_information) {
        // How near the images match at the truth: a B-spline lattice that finds a better match away
        // from it is no fault of the engine's.
        registration::RegImage f = registration::RegImage::from_volume(fixed);
        const registration::RegImage m = registration::RegImage::from_volume(moving);
        f.prepare_sampling(-500.0f, nullptr);
        const auto s = registration::draw_samples(f, 200000, registration::kMsdSeed);
        std::printf("mean squared difference at the truth over %zu fixed samples: %.1f\n", s.size(),
                    registration::msd_of(s, m, [&](std::size_t t) { return truth(s[t].position); }));
    }
    if (!front_end_weights.empty()) front_end_rows(fixed, moving, pts, truth, front_end_weights, !known_motion);
    std::printf("levels %zu, samples %zu, iterations rigid %zu / B-spline %zu, grid %.0f mm\n", g_levels, kSamples,
                it_rigid, it_bspline, g_grid);

    fs::path dir;
    if (with_elastix || with_plastimatch) {
        dir = fs::temp_directory_path() / fmt::format("qrv-bench-reg-{}", ::getpid());
        fs::create_directories(dir);
        write_mhd(dir, "fixed", fixed);
        write_mhd(dir, "moving", moving);
    }
    for (bool bspline : {false, true}) {
        if (bspline && !deformable) break;
        registration::RegParams p;
        p.method = bspline ? registration::RegMethod::ElastixBSpline : registration::RegMethod::ElastixRigid;
        if (g_mutual_information) p.metric = registration::Metric::MutualInformation;
        p.levels = g_levels;
        p.iterations = it_rigid;
        p.samples = kSamples;
        p.grid_spacing_mm = g_grid;
        progress::Progress prog;
        double ms = 0;
        Result<registration::RegistrationResult> r = std::unexpected(Error("not run"));
        const double cpu0 = process_cpu_ms();
        if (bspline) {
            // The rigid stage with the rigid budget, then the B-spline stage with its own: run the
            // rigid method first and refine it, both timed.
            ms = bench::ms_of([&] {
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
                if (!r) return;
                registration::RegParams q = p;
                q.iterations = it_bspline;
                q.start_transform = std::make_shared<const registration::Transform3>(
                    registration::Transform3::of_rigid(r->transform->rigid));
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, q, prog); });
            });
        } else {
            ms = bench::ms_of([&] {
                r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
            });
        }
        const double cpu = process_cpu_ms() - cpu0;
        if (!r) {
            std::printf("ours %s: failed: %s\n", bspline ? "rigid+B-spline" : "rigid", r.error().root().c_str());
            continue;
        }
        std::vector<Vec3> mapped(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
        const Score s = score(pts, mapped, truth);
        std::printf("ours    %-15s %8.0f ms  error mean %.3f mm  p95 %.2f mm  max %.2f mm  (%s)\n",
                    bspline ? "rigid+B-spline" : "rigid", ms, s.mean, s.p95, s.max, r->metric_line().c_str());
        if (!with_elastix) continue;
        // elastix's rigid error moves with its sampler's seed by more than the two engines differ
        // (0.017-0.054 mm on the real thorax under mutual information): its rigid row runs `reps`
        // times, its own default seed first, and the median is compared. Ours draws the same
        // samples at every run.
        std::vector<double> el_err, el_ms, el_cpu;
        for (int rep = 0; rep < (bspline ? 1 : reps); ++rep) {
            g_elastix_seed = rep == 0 ? 121212 : rep;
            double ems = 0, ecpu = 0;
            const auto em = run_elastix(dir, bspline, it_rigid, it_bspline, pts, ems, &ecpu);
            if (!em) {
                std::printf("elastix %-15s failed (see %s)\n", bspline ? "rigid+B-spline" : "rigid", dir.c_str());
                failed = true;
                break;
            }
            const Score e = score(pts, *em, truth);
            el_err.push_back(e.mean);
            el_ms.push_back(ems);
            el_cpu.push_back(ecpu);
            std::printf("elastix %-15s %8.0f ms  error mean %.3f mm  p95 %.2f mm  max %.2f mm  (seed %d)\n",
                        bspline ? "rigid+B-spline" : "rigid", ems, e.mean, e.p95, e.max, g_elastix_seed);
        }
        g_elastix_seed = 121212;
        if (failed || el_err.empty()) continue;
        const auto c = testing::peer_check::compare(
            {ms, cpu, s.mean}, "elastix", {bench::median(el_ms), bench::median(el_cpu), bench::median(el_err)},
            bound_mm);
        std::printf("%s (load %s): %s\n", bspline ? "rigid+B-spline" : "rigid", load_average().c_str(), c.line.c_str());
        if (!bspline && c.ours_ok && c.peer_ok)
            std::printf("rigid error: ours %.3f mm, elastix median of %zu seeds %.3f mm, ratio %.2f\n", s.mean,
                        el_err.size(), bench::median(el_err), s.mean / std::max(bench::median(el_err), 1e-12));
        failed = failed || !c.ours_ok || !c.peer_ok;
    }

    if (!deformable) {
        if ((with_elastix || with_plastimatch) && !failed) fs::remove_all(dir);
        return failed ? 1 : 0;
    }
    // The dense engine on top of our rigid result, against plastimatch with its own rigid stage.
    std::printf("dense: levels %zu, iterations %zu per level, grid %.0f mm, bending weight %g\n", g_levels, it_dense,
                g_grid, lambda);
    std::shared_ptr<const registration::Transform3> rigid_start;
    {
        registration::RegParams p;
        p.method = registration::RegMethod::ElastixRigid;
        if (g_mutual_information) p.metric = registration::Metric::MutualInformation;
        p.levels = g_levels;
        p.iterations = it_rigid;
        p.samples = kSamples;
        progress::Progress prog;
        const double ms = bench::ms_of([&] {
            const auto r =
                par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
            if (r) rigid_start = r->transform;
        });
        if (!rigid_start) {
            std::printf("ours rigid start: failed\n");
            return 1;
        }
        std::printf("ours    rigid start     %8.0f ms (counted in the dense rows below)\n", ms);
    }
    for (registration::Metric metric : {registration::Metric::MeanSquares, registration::Metric::MutualInformation}) {
        const bool mi = metric == registration::Metric::MutualInformation;
        if (g_mutual_information && !mi) continue;  // mean squares cannot align remapped intensities
        registration::RegParams p;
        p.method = registration::RegMethod::PlastimatchBSpline;
        p.metric = metric;
        p.levels = g_levels;
        p.iterations = it_dense;
        p.grid_spacing_mm = g_grid;
        p.regularization = lambda;
        p.start_transform =
            std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(rigid_start->rigid));
        progress::Progress prog;
        Result<registration::RegistrationResult> r = std::unexpected(Error("not run"));
        reset_peak();
        const double cpu0 = process_cpu_ms();
        const double ms = bench::ms_of([&] {
            r = par::with_threads(kThreads, [&] { return registration::register_images(fixed, moving, p, prog); });
        });
        const double cpu = process_cpu_ms() - cpu0;
        const double peak = peak_mb();
        if (!r) {
            std::printf("ours dense %s: failed: %s\n", mi ? "MI" : "MSE", r.error().root().c_str());
            continue;
        }
        std::vector<Vec3> mapped(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) mapped[i] = r->transform->map(pts[i]);
        const Score sc = score(pts, mapped, truth);
        std::printf(
            "ours    dense %-9s %8.0f ms  peak %6.0f MB (process)  error mean %.2f mm  p95 %.2f mm  max %.2f mm  "
            "(%s)\n",
            mi ? "MI" : "MSE", ms, peak, sc.mean, sc.p95, sc.max, r->metric_line().c_str());
        if (!with_plastimatch) continue;
        ChildRun run;
        const auto pm = run_plastimatch(dir, mi ? "mi" : "mse", it_rigid, it_dense, lambda, pts, run);
        if (!pm) {
            std::printf("plastimatch %-9s failed (status %d, see %s)\n", mi ? "MI" : "MSE", run.status, dir.c_str());
            failed = true;
            continue;
        }
        const Score e = score(pts, *pm, truth);
        std::printf("plastimatch %-9s %8.0f ms  peak %6.0f MB  error mean %.2f mm  p95 %.2f mm  max %.2f mm\n",
                    mi ? "MI" : "MSE", run.ms, run.peak_mb, e.mean, e.p95, e.max);
        // Ours without the rigid start it refines (timed above), plastimatch with its own rigid stage.
        const auto c =
            testing::peer_check::compare({ms, cpu, sc.mean}, "plastimatch", {run.ms, run.cpu_ms, e.mean}, bound_mm);
        std::printf("dense %s (load %s): %s\n", mi ? "MI" : "MSE", load_average().c_str(), c.line.c_str());
        failed = failed || !c.ours_ok || !c.peer_ok;
    }
    if ((with_elastix || with_plastimatch) && !failed) fs::remove_all(dir);
    return failed ? 1 : 0;
}

int main(int argc, char** argv) {
    return qrv::bench::guarded_main("bench_registration_engines", [&] { return run(argc, argv); });
}
