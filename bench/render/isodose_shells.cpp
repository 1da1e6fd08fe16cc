// Isodose shell speed: five shells of a 200 × 200 × 150 dose grid, built as the 3D view builds
// them, against skimage.measure.marching_cubes (python3-skimage) on the same grid and levels in
// the same run. Prints its figures; threads: QRV_BENCH_THREADS (default 32) for ours, the peer
// runs single-threaded as the library does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "render/scene3d_surfaces.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// Sizes the whole run: 200 × 200 × 150 is 6,000,000 voxels, with x varying fastest in memory. The
// same constants go to the peer on its command line, so both sides work on one shape.
constexpr std::size_t NX = 200, NY = 200, NZ = 150;
constexpr double SX = 2.5, SY = 2.5, SZ = 2.0;
// The dose that counts as 100 percent. Our builder gets it next to the percent levels, while the
// peer gets absolute doses worked out from it.
constexpr float REF = 60.0f;

// A dose of three overlapping Gaussian lobes, peak near 60 Gy.
rtdose::DoseGrid make_dose() {
    rtdose::DoseGrid g;
    g.cols = NX;
    g.rows = NY;
    g.frames = NZ;
    g.spacing = {SX, SY};
    g.origin = {-250.0, -250.0, -150.0};
    g.row_dir = {1, 0, 0};
    g.col_dir = {0, 1, 0};
    g.normal = {0, 0, 1};
    // Offsets count from the origin's z, so they run 0, 2, ... 298 mm and put the last frame at z
    // = 148.
    for (std::size_t k = 0; k < NZ; ++k) g.frame_offsets.push_back(SZ * double(k));
    g.dose.resize(NX * NY * NZ);
    // Each k fills its own slab of NX * NY values, so the tasks never write the same element. The
    // resize above has to come first.
    par::for_each_index(NZ, [&](std::size_t k) {
        const double z = -150.0 + SZ * double(k);
        for (std::size_t j = 0; j < NY; ++j)
            for (std::size_t i = 0; i < NX; ++i) {
                // These positions repeat the origin and spacing set above (x runs from -250 to
                // 247.5 mm), so change them together.
                const double x = -250.0 + SX * double(i), y = -250.0 + SY * double(j);
                // The divisors are squared widths in mm: 60², 50² and 70² here, 30² and 40² for
                // the two round lobes below. Each lobe falls to 1/e at that distance from its
                // centre.
                const double a = std::exp(-((x * x) / 3600.0 + (y * y) / 2500.0 + (z * z) / 4900.0));
                const double b = std::exp(-(((x - 60) * (x - 60)) + (y + 30) * (y + 30) + (z - 20) * (z - 20)) / 900.0);
                const double c =
                    std::exp(-(((x + 70) * (x + 70)) + (y - 40) * (y - 40) + (z + 30) * (z + 30)) / 1600.0);
                // At x = y = z = 0 the first lobe alone gives 75 * 0.8 = 60 Gy, and the other two
                // add only about 0.3.
                g.dose[i + NX * (j + NY * k)] = static_cast<float>(75.0 * (0.8 * a + 0.35 * b + 0.3 * c));
            }
    });
    g.max_dose = *std::max_element(g.dose.begin(), g.dose.end());
    return g;
}

}  // namespace

int main() {
    const char* env = std::getenv("QRV_BENCH_THREADS");
    // Text that is not a number reads as 0 and is raised to one thread.
    const int threads = env ? std::max(1, std::atoi(env)) : 32;
    const int runs = 5;
    const auto dose = make_dose();
    fmt::print("dose {} x {} x {}, {} x {} x {} mm, peak {:.1f} Gy; threads {}\n", NX, NY, NZ, SX, SY, SZ,
               dose.max_dose, threads);
    // The first field equals the entry's position in this list, and the triangle print below looks
    // the percent up by roi_index.
    const std::vector<scene3d::ShellLevel> levels = {{0, 95.0f, {255, 0, 0}},
                                                     {1, 80.0f, {255, 128, 0}},
                                                     {2, 50.0f, {0, 220, 0}},
                                                     {3, 30.0f, {0, 255, 255}},
                                                     {4, 10.0f, {0, 0, 255}}};
    std::vector<mesh3d::RoiMesh> shells;
    // Each run replaces the shells of the run before, so the triangle counts printed below come
    // from the last one. Entering with_threads is part of the timed body.
    const double ours = bench::median_ms(runs, [&] {
        shells = *par::with_threads(threads, [&] { return std::optional(scene3d::isodose_shells(dose, REF, levels)); });
    });
    bench::figure("ours_ms", ours);
    for (const auto& s : shells) fmt::print("ours_triangles_{} {}\n", levels[s.roi_index].percent, s.triangles.size());

    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qrv-bench-iso-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    {
        // The enclosing block closes the stream, so all 24,000,000 bytes are flushed before the
        // peer opens the file. It has no header, which is why the extents travel as arguments.
        std::ofstream f(dir / "dose.f32", std::ios::binary);
        f.write(reinterpret_cast<const char*>(dose.dose.data()), static_cast<std::streamsize>(dose.dose.size() * 4));
    }
    const std::string script = std::string(QRV_BENCH_SOURCE_DIR) + "/bench/render/isodose_shells_peer.py";
    // The arguments are positional: file, three extents, three spacings, run count, then one dose
    // per level.
    std::string cmd = fmt::format("OMP_NUM_THREADS={} /usr/bin/python3 {} {} {} {} {} {} {} {} {}", threads, script,
                                  (dir / "dose.f32").string(), NX, NY, NZ, SX, SY, SZ, runs);
    // Turns percent into Gy: 95 percent of 60 becomes 57.
    for (const auto& l : levels) cmd += fmt::format(" {}", double(l.percent) / 100.0 * REF);
    // Error output lands in the same file, so a failed peer's message can be shown below.
    cmd += " > " + (dir / "peer.txt").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(dir / "peer.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    double peer = 0.0;
    // The match starts at the first character, so the peer's output has to begin with its peer_ms
    // line.
    if (status != 0 || std::sscanf(text.c_str(), "peer_ms %lf", &peer) != 1) {
        fmt::print("the peer failed or is absent (python3-skimage): {}\n", text);
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    fmt::print("ours / peer: {:.3f} ({})\n", ours / peer, ours < peer ? "faster" : "NOT faster");
    return 0;
}
