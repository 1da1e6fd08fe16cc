// Speed of the voxel morphology on a body-sized mask of a 512×512×300 CT lattice, with the distance
// map of `plastimatch dmap` on the same mask in the same run (skipped with a message when the
// program is not installed). Prints its figures; run it from build/release as bench_morphology.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/par.hpp"
#include "masks/morphology.hpp"
#include "support/alloc_count.hpp"
#include "support/mha.hpp"

namespace {

using namespace qrv::morphology;
namespace fs = std::filesystem;

// Sizes and spacings run x, y, z with x fastest in memory: 78,643,200 voxels, which take 75 MiB as
// a byte mask and 300 MiB as a float map.
const Dims kDims{512, 512, 300};
const Spacing kSpacing{0.977, 0.977, 2.5};

// An elliptic body whose width changes along z, with two closed lung cavities inside.
Mask body_mask() {
    const std::size_t nx = kDims[0], ny = kDims[1], nz = kDims[2];
    Mask m(nx * ny * nz, 0);
    qrv::par::for_each_index(nz, [&](std::size_t z) {
        // s swings between 0.6 and 1.0, and 300 slices cover more than one full period. The
        // half-widths therefore range from 102 to 170 mm in x and from 66 to 110 mm in y.
        const double s = 0.8 + 0.2 * std::sin(double(z) / 40.0);
        const double a = 170.0 * s, b = 110.0 * s;
        // The ellipsoids below reach 45 slices either side of slice 170, from 125 to 215, so this
        // range holds them whole and spares the other slices the test.
        const bool lungs = z > 120 && z < 220;
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                // In-plane positions are in mm from voxel (256, 250), so the body is an ellipse in
                // real distances rather than in voxels.
                const double px = (double(x) - 256) * kSpacing[0], py = (double(y) - 250) * kSpacing[1];
                bool in = (px / a) * (px / a) + (py / b) * (py / b) <= 1.0;
                if (in && lungs) {
                    // Measured in slices, unlike px and py, which are in mm: 45 slices are 112.5
                    // mm.
                    const double lz = (double(z) - 170) / 45.0;
                    for (double cx : {-70.0, 70.0}) {
                        const double lx = (px - cx) / 50.0, ly = (py + 10) / 60.0;
                        if (lx * lx + ly * ly + lz * lz <= 1.0) in = false;
                    }
                }
                m[x + nx * (y + ny * z)] = in ? 1 : 0;
            }
    });
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median wall time of `runs` calls.
double time_median(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    // The middle of an odd number of runs, t[2] of 5 or t[0] of a single one; an even number would
    // give the upper of the two middle values. `runs` must be at least 1.
    return t[t.size() / 2];
}

// The shell's `command -v` succeeds when the name is found on the PATH, so the program itself is
// not started.
bool have_plastimatch() { return std::system("command -v plastimatch >/dev/null 2>&1") == 0; }

// Wall time of a shell command, or a negative value when it fails.
double run_timed(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    // A command that exits non-zero or cannot be started gives a non-zero status here. The -1
    // returned for it sorts before real times, which is how the caller finds a failed run.
    const int rc = std::system(cmd.c_str());
    return rc == 0 ? seconds_since(t0) : -1.0;
}

// `ours` holds squared distances in mm², one per voxel of `mask`, and `ours_s` the time already
// measured for making them in memory. The files are written to `dir`, which must exist.
void compare_with_plastimatch(const Mask& mask, std::span<const float> ours, double ours_s, const fs::path& dir) {
    if (!have_plastimatch()) {
        fmt::print("plastimatch dmap: skipped, plastimatch is not installed (Debian package plastimatch)\n");
        return;
    }
    const fs::path in = dir / "mask.mha";
    qrv::bench::write_mha(in, mask.data(), kDims, kSpacing);
    // The shifts divide by 2^20, and the map has four bytes per voxel: 75 read and 300 written.
    fmt::print("peer: plastimatch dmap, a separate process reading {} MB and writing {} MB of .mha\n",
               mask.size() >> 20, (mask.size() * 4) >> 20);

    // Ours the same way round: read the mask file, map, distances in mm, write the float file.
    const double ours_io = time_median(3, [&] {
        // Reading the mask back belongs to the timed work, because the peer's time includes
        // reading it as well.
        const Mask m = qrv::bench::read_mha<std::uint8_t>(in, mask.size());
        DistanceMap d = *dist2_to_foreground(m, kDims, kSpacing);
        // The square roots are taken in place, in ranges that do not overlap, so the file holds
        // distances in mm as the peer's does.
        qrv::par::for_each_range(d.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) d[i] = std::sqrt(d[i]);
        });
        qrv::bench::write_mha(dir / "ours.mha", d.data(), kDims, kSpacing);
    });
    fs::remove(dir / "ours.mha");
    fmt::print("  ours, in memory                                  {:7.3f} s\n", ours_s);
    fmt::print("  ours, file to file like the peer                 {:7.3f} s (median of 3)\n", ours_io);

    // The share of the peer's time that is its own file reading and writing.
    std::vector<double> conv;
    for (int i = 0; i < 3; ++i)
        conv.push_back(run_timed(
            fmt::format("plastimatch convert --input '{}' --output-img '{}' --output-type float >/dev/null 2>&1",
                        in.string(), (dir / "convert.mha").string())));
    std::sort(conv.begin(), conv.end());
    fs::remove(dir / "convert.mha");
    // conv is sorted and has three entries, so index 1 is the median.
    fmt::print("  plastimatch convert to float (its I/O alone)     {:7.3f} s (median of 3)\n", conv[1]);

    for (const char* alg : {"danielsson", "maurer"}) {
        const fs::path out = dir / fmt::format("dmap_{}.mha", alg);
        const std::string cmd =
            fmt::format("plastimatch dmap --input '{}' --output '{}' --algorithm {} >/dev/null 2>&1", in.string(),
                        out.string(), alg);
        // danielsson is run once, so its line leaves out the median note; the median index below
        // works for either count.
        const int runs = std::string(alg) == "maurer" ? 3 : 1;
        std::vector<double> t;
        for (int i = 0; i < runs; ++i) t.push_back(run_timed(cmd));
        std::sort(t.begin(), t.end());
        const double median = t[t.size() / 2];
        const auto theirs = qrv::bench::read_mha<float>(out, mask.size());
        // Removed before the failure check, so that the `continue` leaves no large file behind for
        // the next algorithm.
        fs::remove(out);
        // After sorting, the front is negative if at least one run failed, even when the median
        // looks valid. An empty result counts as a failure too, as the loop below indexes it for
        // each outside voxel.
        if (t.front() < 0 || theirs.empty()) {
            fmt::print("  plastimatch dmap --algorithm {}: failed\n", alg);
            continue;
        }
        // Outside the mask both are the distance to the nearest set voxel's centre; inside,
        // plastimatch measures to its boundary voxels, a different quantity, so only outside counts.
        double worst = 0;
        std::size_t differ = 0, outside = 0;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i]) continue;
            ++outside;
            // Our map is squared and the peer's is not, so ours needs the root before the two are
            // compared.
            const double d = std::abs(double(theirs[i]) - std::sqrt(double(ours[i])));
            worst = std::max(worst, d);
            // The comparison adds 1 or 0.
            differ += d > 1e-3;
        }
        fmt::print(
            "  plastimatch dmap --algorithm {:<10}        {:7.3f} s{}: {:.1f}x ours file to file; largest "
            "difference outside the mask {:.4f} mm, {} of {} outside voxels differ by more than 0.001 mm\n",
            alg, median, runs > 1 ? " (median of 3)" : "", median / ours_io, worst, differ, outside);
    }
    fs::remove(in);
}

}  // namespace

int main() {
    fmt::print("voxel morphology on a {}x{}x{} lattice, spacing {} x {} x {} mm, {} worker threads\n", kDims[0],
               kDims[1], kDims[2], kSpacing[0], kSpacing[1], kSpacing[2], qrv::par::concurrency());
    const Mask mask = body_mask();
    fmt::print("body mask: {} of {} voxels set\n", count_set(mask), mask.size());

    DistanceMap map;
    // The map of the last run is kept, as the comparison with plastimatch at the end uses it
    // together with this time.
    const double dist_s = time_median(5, [&] { map = *dist2_to_foreground(mask, kDims, kSpacing); });
    fmt::print("dist2_to_foreground           {:7.3f} s (median of 5)\n", dist_s);
    // with_threads passes the lambda's result through, so this is the time of one run limited to a
    // single thread, to set against the pool's median above.
    const double dist1_s = qrv::par::with_threads(
        1, [&] { return time_median(1, [&] { (void)*dist2_to_foreground(mask, kDims, kSpacing); }); });
    fmt::print("dist2_to_foreground, 1 thread {:7.3f} s\n", dist1_s);

    // Each operation is wrapped in a callable that makes its mask afresh, so one loop can count,
    // time and print them alike.
    struct Op {
        const char* name;
        std::function<Mask()> run;
    };
    // The lambdas refer to `mask` rather than copying it. On this lattice 3 mm is about 3 voxels
    // in-plane and one slice, and 30 mm about 31 voxels and 12 slices, so each pair shows how the
    // cost grows with the radius.
    const std::vector<Op> ops = {
        {"dilate_mm 3 mm", [&] { return *dilate_mm(mask, kDims, kSpacing, 3.0); }},
        {"dilate_mm 30 mm", [&] { return *dilate_mm(mask, kDims, kSpacing, 30.0); }},
        {"erode_mm 3 mm", [&] { return *erode_mm(mask, kDims, kSpacing, 3.0); }},
        {"erode_mm 30 mm", [&] { return *erode_mm(mask, kDims, kSpacing, 30.0); }},
        {"close_mm 5 mm", [&] { return *close_mm(mask, kDims, kSpacing, 5.0); }},
        {"dilate_radii (5,5,5,5,5,5)", [&] { return *dilate_radii(mask, kDims, kSpacing, {5, 5, 5, 5, 5, 5}); }},
        {"dilate_radii (5,10,3,8,0,6)", [&] { return *dilate_radii(mask, kDims, kSpacing, {5, 10, 3, 8, 0, 6}); }},
    };
    for (const Op& op : ops) {
        Mask out;
        // Allocations are counted over one call of their own, before the timed runs, so the figure
        // is per call and leaves out the vector that time_median fills.
        const long a0 = qrv_bench::g_allocs.load();
        out = op.run();
        const long allocs = qrv_bench::g_allocs.load() - a0;
        const double t = time_median(5, [&] { out = op.run(); });
        fmt::print("{:<30}{:7.3f} s (median of 5), {} set, {} allocations in one call\n", op.name, t, count_set(out),
                   allocs);
    }

    std::size_t pieces = 0;
    const double comp_s = time_median(3, [&] { pieces = components(mask, kDims)->size(); });
    fmt::print("components                    {:7.3f} s (median of 3), {} pieces\n", comp_s, pieces);
    Mask filled;
    const double fill3_s = time_median(3, [&] {
        // The fill works in place, so each run needs the unfilled mask again; without the copy the
        // second run would meet a mask that is already filled. The copy's time is part of the
        // figure, as the printed line says.
        filled = mask;
        (void)fill_holes_3d(filled, kDims);
    });
    fmt::print("fill_holes_3d                 {:7.3f} s (median of 3, with a copy of the mask), {} set after\n",
               fill3_s, count_set(filled));
    // The last argument, 2, is the z axis, so holes are filled within each axial slice.
    const double fill2_s = time_median(3, [&] {
        filled = mask;
        (void)fill_holes_2d(filled, kDims, 2);
    });
    fmt::print("fill_holes_2d axial           {:7.3f} s (median of 3, with a copy of the mask), {} set after\n",
               fill2_s, count_set(filled));

    fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-morphology-{}", ::getpid());
    fs::create_directories(dir);
    // Passing the map and its median time spares a second computation in memory; the function
    // repeats the work just for its file-to-file figure.
    compare_with_plastimatch(mask, map, dist_s, dir);
    fs::remove_all(dir);
    return 0;
}
