// Speed and memory of a structure combination of four operands with margins and clean-up on a
// 512×512×200 CT lattice, with a margin-and-union chain of plastimatch (dmap, threshold, union)
// on the same operands in the same run (skipped with a message when it is not installed).
// Prints its figures; run it from build/release as bench_structops.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "masks/morphology.hpp"
#include "masks/segmentation.hpp"
#include "masks/structops.hpp"
#include "support/mha.hpp"
#include "support/timing.hpp"

// The live and peak bytes of the heap through operator new, so that the memory a combination
// needs on top of its operands can be told apart from the process's whole peak.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace heap {
std::atomic<long long> live{0};
std::atomic<long long> peak{0};
void reset_peak() { peak.store(live.load()); }
}  // namespace heap

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const long long now = heap::live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long seen = heap::peak.load();
    while (now > seen && !heap::peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    heap::live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace qrv;
using structops::BoolOp;
using structops::Cleanup;
using structops::Margin;
using structops::Mask;
namespace fs = std::filesystem;

constexpr std::size_t kNx = 512, kNy = 512, kNz = 200;
constexpr double kSx = 0.977, kSy = 0.977, kSz = 2.5;

volume::Grid grid() {
    volume::Grid g;
    g.dims = {kNx, kNy, kNz};
    g.spacing = {kSx, kSy, kSz};
    g.origin = {-250, -250, -250};
    return g;
}

// An ellipsoid (semi-axes in mm) around a point given in voxels.
Mask ellipsoid(double cx, double cy, double cz, double ax, double ay, double az) {
    Mask m(kNx * kNy * kNz, 0);
    par::for_each_index(kNz, [&](std::size_t z) {
        for (std::size_t y = 0; y < kNy; ++y)
            for (std::size_t x = 0; x < kNx; ++x) {
                const double dx = (double(x) - cx) * kSx / ax, dy = (double(y) - cy) * kSy / ay,
                             dz = (double(z) - cz) * kSz / az;
                m[x + kNx * (y + kNy * z)] = dx * dx + dy * dy + dz * dz <= 1.0 ? 1 : 0;
            }
    });
    return m;
}

std::vector<structops::Operand> operands() {
    return {
        {"Lung_L", ellipsoid(330, 240, 100, 60, 80, 120), {}},
        {"Lung_R", ellipsoid(180, 240, 100, 65, 85, 125), {}},
        {"Heart", ellipsoid(270, 200, 80, 55, 45, 50), {}},
        // A cord: a thin cylinder along the whole series.
        {"Cord", ellipsoid(256, 330, 100, 7, 7, 1e9), {}},
    };
}

double rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void write_mha(const fs::path& p, const Mask& m) {
    qrv::bench::write_mha(p, m.data(), {kNx, kNy, kNz}, {kSx, kSy, kSz});
}

// The voxels of an .mha file of n voxels of type T, as 0/1 (nonzero is set); empty when short.
template <class T>
Mask read_mha(const fs::path& p, std::size_t n) {
    const std::vector<T> v = qrv::bench::read_mha<T>(p, n);
    Mask m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) m[i] = v[i] != 0;
    return m;
}

struct Run {
    double seconds = 0;
    double heap_mb = 0;  // peak heap above what was live before the call
    structops::Combined result;
};

Run run(const structops::Recipe& r, int times) {
    progress::Quiet quiet;
    Run out;
    std::vector<double> t;
    for (int i = 0; i < times; ++i) {
        out.result = {};
        const long long before = heap::live.load();
        heap::reset_peak();
        t.push_back(bench::ms_of([&] { out.result = *structops::combine(r, grid(), quiet); }) / 1000.0);
        out.heap_mb = static_cast<double>(heap::peak.load() - before) / 1048576.0;
    }
    out.seconds = bench::median(t);
    return out;
}

void print(const char* what, const Run& r, int times) {
    fmt::print("{:<52} {:7.3f} s (median of {}), heap peak +{:.0f} MB, {} voxels, {:.2f} cm3, {} pieces\n", what,
               r.seconds, times, r.heap_mb, r.result.voxels, r.result.volume_cm3, r.result.pieces);
}

bool have_plastimatch() { return std::system("command -v plastimatch >/dev/null 2>&1") == 0; }

double run_timed(const std::string& cmd) {
    double s = -1;
    const double ms = bench::ms_of([&] { s = std::system(cmd.c_str()) == 0 ? 0 : -1; });
    return s < 0 ? -1 : ms / 1000.0;
}

// Four operands each grown by 5 mm, then united: plastimatch's dmap + threshold per operand and
// one union, against the same recipe here read from and written to the same files.
void compare_with_plastimatch(const std::vector<structops::Operand>& ops) {
    if (!have_plastimatch()) {
        fmt::print("plastimatch: skipped, it is not installed (Debian package plastimatch)\n");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-structops-{}", ::getpid());
    fs::create_directories(dir);
    std::vector<fs::path> inputs;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        inputs.push_back(dir / fmt::format("op{}.mha", k));
        write_mha(inputs.back(), ops[k].mask);
    }
    structops::Recipe r;
    for (const auto& o : ops) r.operands.push_back({o.name, o.mask, Margin::uniform(5)});
    const std::size_t n = kNx * kNy * kNz;
    progress::Quiet quiet;
    Mask ours;
    std::vector<double> t;
    for (int i = 0; i < 3; ++i)
        t.push_back(bench::ms_of([&] {
                        structops::Recipe file_recipe;
                        for (std::size_t k = 0; k < inputs.size(); ++k)
                            file_recipe.operands.push_back(
                                {ops[k].name, read_mha<std::uint8_t>(inputs[k], n), Margin::uniform(5)});
                        ours = structops::combine(file_recipe, grid(), quiet)->mask;
                        write_mha(dir / "ours.mha", ours);
                    }) /
                    1000.0);
    const double ours_s = bench::median(t);

    // The peer, one process per step as a user would chain them.
    double peer_s = 0;
    std::string grown;
    for (std::size_t k = 0; k < inputs.size() && peer_s >= 0; ++k) {
        const fs::path d = dir / fmt::format("dmap{}.mha", k), g = dir / fmt::format("grown{}.mha", k);
        const double a =
            run_timed(fmt::format("plastimatch dmap --algorithm maurer --input '{}' --output '{}' >/dev/null 2>&1",
                                  inputs[k].string(), d.string()));
        const double b = run_timed(fmt::format(
            "plastimatch threshold --below 5 --input '{}' --output '{}' >/dev/null 2>&1", d.string(), g.string()));
        peer_s = a < 0 || b < 0 ? -1 : peer_s + a + b;
        grown += fmt::format(" '{}'", g.string());
    }
    const fs::path united = dir / "peer.mha";
    if (peer_s >= 0) {
        const double u =
            run_timed(fmt::format("plastimatch union --output '{}'{} >/dev/null 2>&1", united.string(), grown));
        peer_s = u < 0 ? -1 : peer_s + u;
    }
    fmt::print("peer: four operands grown by 5 mm and united, file to file\n");
    fmt::print("  ours (read 4 files, combine, write)                {:7.3f} s (median of 3)\n", ours_s);
    if (peer_s < 0) {
        fmt::print("  plastimatch dmap + threshold x4, union: failed\n");
    } else {
        const Mask theirs = read_mha<std::uint8_t>(united, n);
        std::size_t differ = 0, set = 0;
        for (std::size_t i = 0; i < n && !theirs.empty(); ++i) {
            differ += theirs[i] != ours[i];
            set += ours[i];
        }
        fmt::print(
            "  plastimatch dmap + threshold x4, union             {:7.3f} s: {:.1f}x ours; {} of {} voxels "
            "differ ({} set here){}\n",
            peer_s, peer_s / ours_s, differ, n, set, theirs.empty() ? " (its output could not be read)" : "");
    }
    fs::remove_all(dir);
}

}  // namespace

int main() {
    fmt::print("structure combination on a {}x{}x{} lattice, spacing {} x {} x {} mm, {} worker threads\n", kNx, kNy,
               kNz, kSx, kSy, kSz, par::concurrency());
    const auto ops = operands();
    for (const auto& o : ops) fmt::print("  operand {:<8} {} voxels\n", o.name, morphology::count_set(o.mask));
    const double rss_operands = rss_mb();

    // The main case: four operands, each its own margin (one of them shrinking), an output margin
    // and every clean-up step.
    structops::Recipe r;
    r.operands = ops;
    r.operands[0].margin = Margin::uniform(5);
    r.operands[1].margin = Margin::uniform(5);
    r.operands[2].margin = Margin{{3, 3, 5, 5, 10, 10}};
    r.operands[3].margin = Margin::uniform(-2);
    r.op = BoolOp::Union;
    r.margin = Margin::uniform(2);
    r.cleanup = Cleanup{3.0, 0.5, true, false};
    const double rss_recipe = rss_mb();
    const Run main_run = run(r, 3);
    const double rss_after = rss_mb();
    print("union of 4, margins, output margin, clean-up", main_run, 3);
    fmt::print(
        "process peak (ru_maxrss): {:.0f} MB with the operands, {:.0f} MB with the recipe's copies, {:.0f} MB "
        "after the combination ({:.0f} MB more)\n",
        rss_operands, rss_recipe, rss_after, rss_after - rss_recipe);

    const Run one = par::with_threads(1, [&] { return run(r, 1); });
    print("the same on 1 thread", one, 1);
    fmt::print("  same result on 1 thread: {}\n", one.result.mask == main_run.result.mask ? "yes" : "NO");

    structops::Recipe sub = r;
    sub.op = BoolOp::Subtract;
    sub.cleanup.largest = true;
    print("subtract 3 from the first, same margins, largest", run(sub, 3), 3);

    structops::Recipe bare;
    bare.operands = ops;
    bare.op = BoolOp::Xor;
    print("xor of 4, no margins, no clean-up", run(bare, 3), 3);

    structops::Recipe margins_only = r;
    margins_only.cleanup = Cleanup{};
    print("union of 4 with margins, no clean-up", run(margins_only, 3), 3);

    // The result as a structure and back: trace it into voxel-edge contours, then fill them again.
    const auto segment =
        segmentation::Segmentation::from_mask("Result", {255, 0, 0}, {kNx, kNy, kNz}, main_run.result.mask);
    rtstruct::Roi roi;
    const double trace_s = bench::ms_of([&] { roi = segmentation::mask_to_roi(segment, grid(), 0); }) / 1000.0;
    std::size_t points = 0;
    for (const auto& c : roi.contours) points += c.points.size();
    std::optional<std::vector<std::uint8_t>> back;
    const double fill_s = bench::ms_of([&] { back = segmentation::rasterize_roi(grid(), roi); }) / 1000.0;
    fmt::print("{:<52} {:7.3f} s, {} contours, {} points\n", "mask_to_roi of the result", trace_s, roi.contours.size(),
               points);
    fmt::print("{:<52} {:7.3f} s, {}\n", "rasterize_roi of those contours", fill_s,
               back && *back == main_run.result.mask ? "the same voxels" : "DIFFERENT voxels");

    compare_with_plastimatch(ops);
    return 0;
}
