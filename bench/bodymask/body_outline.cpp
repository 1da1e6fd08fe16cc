// Speed of the classical body outline on a synthetic 512×512×200 CT at 0.98 × 0.98 × 2.5 mm (a
// torso with lungs, two arms beside it and a thin couch under it), with two peers in the same run:
// `plastimatch segment` (a separate process reading the same volume as .mha) and a numpy/scipy
// threshold, per-slice hole fill and largest component (python3 with Debian's python3-scipy). A
// peer that is missing is reported as skipped. `--fill-holes` also times plastimatch's slow
// hole-filling variant. Prints its figures; run it from build/release as bench_body_outline.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/par.hpp"
#include "bodymask/bodymask.hpp"
#include "support/body_ct.hpp"
#include "support/mha.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using qrv::volume::Volume;

using namespace qrv::bench::body_ct;

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. The peak covers the process's
// whole life, including building the phantom, but not child processes.
double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The shell's own lookup decides: `command -v` exits with 0 only when it finds the name.
bool have(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// The set voxels of an .mha mask, or -1 when it cannot be read.
long long count_mha(const fs::path& p, bool is_short) {
    const std::size_t n = kNx * kNy * kNz;
    long long k = 0;
    if (is_short) {
        const auto v = qrv::bench::read_mha<short>(p, n);
        if (v.empty()) return -1;
        // Each comparison adds 0 or 1, so any nonzero label counts as set, whatever its value.
        for (short s : v) k += s != 0;
    } else {
        const auto v = qrv::bench::read_mha<unsigned char>(p, n);
        if (v.empty()) return -1;
        for (unsigned char s : v) k += s != 0;
    }
    return k;
}

// Times the whole external process, so start-up, reading the volume and writing the mask are
// included. `ours` is in seconds; the printed ratio is ours over theirs, so 2 s against 8 s prints
// 0.25x.
void plastimatch_peer(const fs::path& in, const fs::path& dir, bool fill_holes, double ours) {
    if (!have("plastimatch")) {
        fmt::print("plastimatch segment: skipped, plastimatch is not installed (Debian package plastimatch)\n");
        return;
    }
    const fs::path out = dir / "plastimatch_body.mha";
    const std::string cmd = fmt::format("plastimatch segment --input '{}' --output-img '{}'{} >/dev/null 2>&1",
                                        in.string(), out.string(), fill_holes ? " --fill-holes" : "");
    const double s = qrv::bench::ms_of([&] {
                         if (std::system(cmd.c_str()) != 0) fmt::print("plastimatch segment failed\n");
                     }) /
                     1000.0;
    // The mask's voxel type is not assumed: it is read as bytes first, and as shorts if that gives
    // -1.
    long long voxels = count_mha(out, false);
    if (voxels < 0) voxels = count_mha(out, true);
    fmt::print("  plastimatch segment{:<14} {:8.2f} s, {} voxels; ours is {:.2f}x its time\n",
               fill_holes ? " --fill-holes" : "", s, voxels, ours / s);
    // Removing the mask keeps a second call, with hole filling, from counting the output of the
    // first.
    fs::remove(out);
}

void scipy_peer(const fs::path& raw, double ours) {
    if (std::system("/usr/bin/python3 -c 'import scipy.ndimage' >/dev/null 2>&1") != 0) {
        fmt::print("numpy/scipy: skipped, /usr/bin/python3 has no scipy (Debian package python3-scipy)\n");
        return;
    }
    // The array is shaped z, y, x because x varies fastest in the file. The clock starts after
    // loading, so unlike the plastimatch figure this one leaves out start-up and reading. Setting
    // sizes[0] to 0 keeps the background from winning as largest component. The script may use
    // only single quotes, since the shell receives it inside double quotes.
    const std::string script = fmt::format(
        "import time, numpy as np, scipy.ndimage as nd\n"
        "v = np.fromfile('{}', dtype='<i2').reshape({}, {}, {})\n"
        "t = time.perf_counter()\n"
        "m = v >= -300\n"
        "for k in range(m.shape[0]): m[k] = nd.binary_fill_holes(m[k])\n"
        "lab, n = nd.label(m)\n"
        "sizes = np.bincount(lab.ravel()); sizes[0] = 0\n"
        "body = lab == sizes.argmax()\n"
        "print(time.perf_counter() - t, int(body.sum()))\n",
        raw.string(), kNz, kNy, kNx);
    FILE* p = popen(fmt::format("/usr/bin/python3 -c \"{}\"", script).c_str(), "r");
    double s = -1;
    long long voxels = -1;
    if (p != nullptr) {
        // Unless both numbers arrive, s goes back to -1, which also marks a failed popen, and the
        // check below reports the failure.
        if (std::fscanf(p, "%lf %lld", &s, &voxels) != 2) s = -1;
        pclose(p);
    }
    if (s < 0) {
        fmt::print("numpy/scipy: failed\n");
        return;
    }
    fmt::print("  numpy/scipy threshold, fill, largest    {:8.2f} s, {} voxels; ours is {:.2f}x its time\n", s, voxels,
               ours / s);
}

}  // namespace

int main(int argc, char** argv) {
    const bool fill_holes = argc > 1 && std::string(argv[1]) == "--fill-holes";
    fmt::print("building the synthetic CT ({}x{}x{} at {} x {} x {} mm)...\n", kNx, kNy, kNz, kS, kS, kSz);
    const Phantom ph = make_phantom();

    qrv::bodymask::BodyOptions options = qrv::bodymask::default_options("CT");
    std::vector<double> times;
    qrv::bodymask::BodyResult result;
    std::vector<std::pair<std::string, double>> stages;  // of the last run: message, seconds
    // Each run gets a fresh Progress and watcher. All three times are kept for the median, while
    // result and stages end up holding the last run.
    for (int i = 0; i < 3; ++i) {
        qrv::progress::Progress progress;
        // A watcher notes when each stage's message appears.
        std::atomic<bool> done{false};
        // Only the watcher touches this list until it is joined; main reads it afterwards, so it
        // needs no lock.
        std::vector<std::pair<std::string, double>> seen;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread watch([&] {
            while (!done.load()) {
                std::string m = progress.get();
                // A message is recorded only when it changes. Polling every 2 ms means that a
                // shorter stage can be missed and that start times are slightly late.
                if (seen.empty() || seen.back().first != m)
                    seen.emplace_back(m, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto r = qrv::bodymask::contour_body(ph.ct, options, {}, progress);
        // Stopping and joining must come before the error return below, because destroying a
        // thread that is still joinable terminates the program.
        done = true;
        watch.join();
        stages = std::move(seen);
        if (!r) {
            fmt::print("body outline failed: {}\n", r.error().chain());
            return 1;
        }
        times.push_back(r->seconds);
        result = std::move(*r);
    }
    std::size_t couch_in = 0;
    for (std::size_t i : ph.couch) couch_in += result.mask[i];
    const double ours = qrv::bench::median(times);
    fmt::print("classical body outline, {} pool workers\n", qrv::par::concurrency());
    fmt::print(
        "  ours                                    {:8.2f} s (median of 3), {} voxels in {} pieces; arm "
        "kept: {}; couch voxels in the body: {} of {}; peak RSS {:.0f} MB\n",
        ours, result.voxels, result.pieces.size(), result.mask[ph.arm_voxel] ? "yes" : "no", couch_in, ph.couch.size(),
        peak_rss_mb());

    // A stage lasts until the next message appears: messages at 0.10 s and 0.45 s give 0.35 s. The
    // last entry has no successor and is not printed, nor is the empty text seen before the first
    // message.
    for (std::size_t k = 0; k + 1 < stages.size(); ++k)
        if (!stages[k].first.empty())
            fmt::print("    {:<46} {:6.2f} s\n", stages[k].first, stages[k + 1].second - stages[k].second);

    // mkdtemp replaces the X's in place, so this must be a writable array, and the path is taken
    // from it only after the call.
    char tmpl[] = "/tmp/qrv_body_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    const auto& v = ph.ct;
    // The peers get the same voxels in two forms: .mha with dimensions and spacing for
    // plastimatch, and bare 16-bit values for numpy, whose script supplies the shape itself.
    qrv::bench::write_mha(dir / "ct.mha", v.voxels.data(), v.dims, {kS, kS, kSz});
    {
        std::FILE* f = std::fopen((dir / "ct.raw").c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(v.voxels.data(), 2, v.voxels.size(), f);
            std::fclose(f);
        }
    }
    // The peers run one after another, once our own timing is finished, so they do not compete
    // with it for the cores.
    plastimatch_peer(dir / "ct.mha", dir, false, ours);
    if (fill_holes) plastimatch_peer(dir / "ct.mha", dir, true, ours);
    scipy_peer(dir / "ct.raw", ours);
    fs::remove_all(dir);
    return 0;
}
