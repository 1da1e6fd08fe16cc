// Speed and memory of writing and reading back a 512×512×200 DICOM SEG with 10 segments, with
// pydicom + numpy reading the same file in the same run as the peer. Each phase runs in a process
// of its own (this program started again with --write or --read) so that its peak resident memory
// is its own. Prints its figures; run it from build/release as bench_dicomseg.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "masks/dicomseg.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace qrv;
namespace fs = std::filesystem;

// Each mask takes one byte per voxel, 50 MiB, so the ten together hold 500 MiB.
constexpr std::size_t kNx = 512, kNy = 512, kNz = 200, kSegments = 10;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so the moment of the
// call decides which work it covers.
double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// A body cylinder through every slice and nine ellipsoids of different sizes and places inside it.
dicomseg::SegSeries make_series() {
    volume::Grid g;
    g.frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.100";
    g.dims = {kNx, kNy, kNz};
    g.spacing = {0.977, 0.977, 2.5};
    g.origin = {-250, -250, -250};
    auto s = dicomseg::SegSeries::make("bench", g, "", "1.2.826.0.1.3680043.8.498.101");
    for (std::size_t k = 0; k < kSegments; ++k) {
        std::vector<std::uint8_t> m(kNx * kNy * kNz, 0);
        // For k = 9 the centre is (390, 215, 156) and the semi-axes are 112, 75 and 42 voxels.
        // Neighbouring ellipsoids overlap, so a voxel can be set in several segments. For k = 0
        // these values go unused, as the body has its own test below.
        const double cx = 120.0 + 30.0 * double(k), cy = 200.0 + 15.0 * double(k % 4), cz = 30.0 + 14.0 * double(k);
        const double ax = 40.0 + 8.0 * double(k), ay = 30.0 + 5.0 * double(k), az = 15.0 + 3.0 * double(k);
        // Each task writes the voxels of its own slice, so tasks share the mask without a lock.
        par::for_each_index(kNz, [&](std::size_t z) {
            for (std::size_t y = 0; y < kNy; ++y)
                for (std::size_t x = 0; x < kNx; ++x) {
                    const double dx = (double(x) - cx) / ax, dy = (double(y) - cy) / ay, dz = (double(z) - cz) / az;
                    const double bx = (double(x) - 256.0) / 200.0, by = (double(y) - 256.0) / 140.0;
                    const bool in = k == 0 ? bx * bx + by * by <= 1.0 : dx * dx + dy * dy + dz * dz <= 1.0;
                    if (in) m[x + kNx * (y + kNy * z)] = 1;
                }
        });
        // The mask is moved in rather than copied at the call. 25 × k reaches 225 at most, which
        // still fits the byte; more than eleven segments would wrap it.
        s.segments.push_back(segmentation::Segmentation::from_mask(
            fmt::format("Organ {}", k + 1), {std::uint8_t(25 * k), 100, 200}, g.dims, std::move(m)));
    }
    return s;
}

// The UIDs come from the series, so the file refers to the same study and frame of reference as
// its grid. Date, time and series number are constants, which keeps the input alike from run to
// run.
dicomseg::SegWriteParams params(const dicomseg::SegSeries& s) {
    dicomseg::SegWriteParams p;
    p.study_uid = s.study_instance_uid;
    p.frame_of_reference_uid = s.grid.frame_of_reference_uid;
    p.content_date = "20240101";
    p.content_time = "120000";
    p.series_number = 900;
    return p;
}

int run_write(const fs::path& path) {
    const auto series = make_series();
    // A voxel that lies in several segments counts once for each of them.
    std::size_t voxels = 0;
    for (const auto& seg : series.segments) voxels += seg.voxel_count();
    // Taken once the masks exist and before build, so the final line can tell the masks' share
    // from the total peak. After build it would already include the encoding.
    const double base = peak_mib();
    const long a0 = qrv_bench::g_allocs.load();
    auto t0 = std::chrono::steady_clock::now();
    auto ds = dicomseg::build(series, params(series));
    const double build_s = seconds_since(t0);
    const long allocs = qrv_bench::g_allocs.load() - a0;
    t0 = std::chrono::steady_clock::now();
    // The dataset is handed over by move, and the file's time is kept apart from the build's.
    auto st = dicom_export::write_object(std::move(ds), dicomseg::SEGMENTATION_STORAGE, path);
    const double file_s = seconds_since(t0);
    // The non-zero exit status tells the parent to skip the read phase and the peer.
    if (!st) {
        fmt::print("write failed: {:#}\n", st.error());
        return 1;
    }
    fmt::print(
        "write: build {:.3f} s + file {:.3f} s = {:.3f} s; {} set voxels; {} allocations while building "
        "(none per voxel); peak {:.0f} MiB, of which {:.0f} MiB are the masks written\n",
        build_s, file_s, build_s + file_s, voxels, allocs, peak_mib(), base);
    return 0;
}

// The read's own peak is taken before the series to compare with is made.
int run_read(const fs::path& path) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = dicomseg::load(path);
    const double t = seconds_since(t0);
    const double peak = peak_mib();
    if (!s) {
        fmt::print("read failed: {:#}\n", s.error());
        return 1;
    }
    // The same masks as written, compared after the timing.
    const auto expected = make_series();
    // The segment counts are compared first; if they differ, `same` is false and the loop never
    // indexes past the shorter list. The loop also stops at the first mask that differs.
    bool same = s->segments.size() == expected.segments.size() && s->grid.matches(expected.grid);
    for (std::size_t k = 0; same && k < s->segments.size(); ++k)
        same = s->segments[k].mask() == expected.segments[k].mask();
    fmt::print("read:  {:.3f} s, {} segments on {}x{}x{}; masks {} the written ones; peak of the read {:.0f} MiB\n", t,
               s->segments.size(), s->grid.dims[0], s->grid.dims[1], s->grid.dims[2], same ? "equal" : "DIFFER FROM",
               peak);
    return same ? 0 : 1;
}

// Runs this program again with a phase argument and reports its exit status.
int child(const char* self, const char* phase, const fs::path& file) {
    // Text still in the buffer would otherwise appear after the child's output when stdout is a
    // pipe or a file.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // execl replaces the process and returns only on failure. _exit then ends the copy without
        // running the parent's exit handlers or flushing its streams; 127 is the shell's usual
        // status for a command that could not be run.
        execl(self, self, phase, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The children take these branches and return before a directory is made; the parent, started
    // without a phase, goes on to create the directory and start them.
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return run_write(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return run_read(argv[2]);
    // The process id keeps two runs at the same time from sharing, and deleting, one directory.
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-seg-{}", getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "bench_seg.dcm";
    fmt::print("SEG of {} segments on {}x{}x{}, {} worker threads\n", kSegments, kNx, kNy, kNz, par::concurrency());
    int rc = child(argv[0], "--write", file);
    if (rc == 0) {
        fmt::print("file: {:.1f} MiB\n", double(fs::file_size(file)) / (1024.0 * 1024.0));
        rc = child(argv[0], "--read", file);
    }
    if (rc == 0) {
        // The clock starts after the imports and stops before the sum, so the peer's figure covers
        // reading and decoding alone, while its peak memory covers the whole script.
        const char* script = R"PY(
import sys, time, resource, pydicom, numpy as np
t0 = time.perf_counter()
ds = pydicom.dcmread(sys.argv[1])
a = ds.pixel_array
t = time.perf_counter() - t0
print(f"peer, pydicom + numpy (dcmread + pixel_array, no placement into volumes): {t:.3f} s, frames {a.shape}, "
      f"{int(a.sum())} set pixels, peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
)PY";
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before Python opens it.
        std::ofstream(dir / "peer.py") << script;
        std::fflush(stdout);
        const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}'", (dir / "peer.py").string(), file.string());
        // A peer that does not run prints a message and leaves rc unchanged, so the exit status
        // reflects our own two phases.
        if (std::system(cmd.c_str()) != 0) fmt::print("peer: /usr/bin/python3 with pydicom and numpy did not run\n");
    }
    std::error_code ec;
    // Reached after a failed phase too. With the error_code overload a failed removal does not
    // throw, and rc is still returned.
    fs::remove_all(dir, ec);
    return rc;
}
