// Loading a 4D CT folder: ten phase series of 512×512×150 (1,500 files, about 0.8 GB), page cache
// warm. In the same run: loader::load_directory (with its fast reader, and with every file read
// through the toolkit as before it), a parallel loop reading every file's bytes, and
// dcm2niix converting the same folder (when installed). Also the share of the folder's bytes that
// the header scan reads (from /proc/self/io), and one phase's series reconstructed with
// loader::load_series_volume against reading that series' bytes, beside the floor of any fresh
// volume of its size (a new block written once; marked (*)), and the same reconstruction into the
// block a previous one gave back, and the resident memory that holding one phase's volume
// costs. load_directory and the byte loop are timed in turns, each load into fresh memory. The
// whole process (`qrv-dev load` against parallel `cat`) is measured by load_process.py beside
// this file.
//
// usage: bench_load_study [PHASES] [SLICES] [REPEATS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/large_blocks.hpp"
#include "base/par.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every byte of the file read into this worker's buffer (made once, so that the loop measures the
// reads alone).
std::size_t read_bytes(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    thread_local std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    return got;
}

// Bytes this process has read through read(2) and friends so far.
long long rchar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return -1;
}

// The resident set of this process in bytes (from /proc/self/statm), or -1.
long long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = -1;
    if (!(statm >> pages >> resident)) return -1;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median_of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::string runs_text(const std::vector<double>& ms) {
    std::string out;
    for (double m : ms) out += fmt::format(" {:.1f}", m);
    return out;
}

// The median time of `repeats` calls of f, each after an untimed call of `before`.
template <class F, class G = void (*)()>
double median_ms(int repeats, F&& f, G&& before = [] {}) {
    std::vector<double> ms;
    for (int r = 0; r < repeats; ++r) {
        before();
        const auto t0 = Clock::now();
        f();
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int phases = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    qrv::dcmtk_setup::ensure();

    const fs::path dir = qrv_bench::ensure_4d_folder(phases, slices);
    const auto files = *qrv::dirwalk::files(dir);
    std::size_t folder_bytes = 0;
    for (const auto& f : files) folder_bytes += fs::file_size(f);

    std::atomic<std::size_t> sink{0};
    auto bytes_loop = [&] {
        qrv::par::for_each_index(files.size(), [&](std::size_t i) { sink += read_bytes(files[i]); });
    };
    bytes_loop();  // warm the page cache

    // Share of the bytes a header-only scan reads, through the fast reader and the toolkit.
    long long r0 = rchar();
    qrv::par::for_each_index(files.size(), [&](std::size_t i) {
        auto f = qrv::dicomfile::read_fast(files[i], qrv::dicomfile::Extent::Header, 0);
        if (!f) std::abort();
    });
    const long long scan_bytes = rchar() - r0;
    r0 = rchar();
    qrv::par::for_each_index(files.size(), [&](std::size_t i) {
        auto f = qrv::dicomfile::open(files[i], DCM_PixelData);
        if (!f) std::abort();
    });
    const long long toolkit_scan_bytes = rchar() - r0;

    // The header scan alone, both ways.
    const double scan_ms = median_ms(repeats, [&] {
        qrv::par::for_each_index(files.size(), [&](std::size_t i) {
            if (!qrv::loader::detail::scan_header_fast(files[i])) std::abort();
        });
    });
    const double toolkit_scan_ms = median_ms(repeats, [&] {
        qrv::par::for_each_index(files.size(), [&](std::size_t i) {
            if (!qrv::loader::detail::scan_header_toolkit(files[i])) std::abort();
        });
    });

    const double walk_ms = median_ms(repeats, [&] {
        if (qrv::dirwalk::walk(dir)->size() < files.size()) std::abort();
    });

    std::size_t groups = 0;
    // Into fresh memory, as a process opening its first study: the cache of freed volume blocks
    // is emptied (untimed) before each run.
    const auto fresh_memory = [] { qrv::large_blocks::release(); };
    // The load and the byte loop in turns, so that both meet the machine in the same state, after
    // three loads that warm the process (its heap and its workers' buffers; shown apart, as the
    // first loads of a process); the study is kept until the next run (freeing it is not part of
    // the load).
    constexpr int kWarmLoads = 3;
    std::vector<double> warm_runs, load_runs, bytes_runs;
    {
        std::optional<qrv::loader::LoadedStudy> study;
        for (int r = -kWarmLoads; r < repeats; ++r) {
            study.reset();
            fresh_memory();
            const auto t0 = Clock::now();
            qrv::progress::Progress progress;
            auto loaded = qrv::loader::load_directory(dir, progress);
            if (!loaded) std::abort();
            study = std::move(*loaded);
            const double load_run = ms_since(t0);
            groups = study->fourd_groups.size();
            const auto t1 = Clock::now();
            bytes_loop();
            if (r < 0) {
                warm_runs.push_back(load_run);
                continue;
            }
            load_runs.push_back(load_run);
            bytes_runs.push_back(ms_since(t1));
        }
    }
    const double load_ms = median_of(load_runs);
    const double bytes_ms = median_of(bytes_runs);
    qrv::loader::detail::set_toolkit_only(true);
    const double toolkit_ms = median_ms(
        repeats,
        [&] {
            qrv::progress::Progress progress;
            if (!qrv::loader::load_directory(dir, progress)) std::abort();
        },
        fresh_memory);
    qrv::loader::detail::set_toolkit_only(false);

    // One phase's series: its reconstruction against reading its files' bytes.
    qrv::loader::SeriesInfo phase;
    phase.modality = "CT";
    phase.description = "CT 0%";
    for (const auto& f : files)
        if (f.parent_path().filename() == "ph00") phase.files.push_back(f);
    auto phase_bytes = [&] {
        qrv::par::for_each_index(phase.files.size(), [&](std::size_t i) { sink += read_bytes(phase.files[i]); });
    };
    // Twice: into fresh memory (the cache of freed volume blocks emptied first, as in a process
    // that has not held a volume yet) and into the block the previous run gave back.
    auto reconstruct_ms = [&](bool fresh) {
        std::optional<qrv::loader::SeriesVolume> kept;
        std::vector<double> runs;
        for (int r = 0; r < repeats; ++r) {
            if (fresh) qrv::large_blocks::release();
            const auto t0 = Clock::now();
            qrv::progress::Progress progress;
            auto sv = qrv::loader::load_series_volume(phase, progress);
            if (!sv || !sv->warnings.empty()) std::abort();
            kept = std::move(*sv);  // the caller keeps the volume: freeing it is not part of the load
            runs.push_back(ms_since(t0));
            kept.reset();
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    };
    const double recon_ms = reconstruct_ms(true);
    const double reused_ms = reconstruct_ms(false);
    // What holding one phase costs in memory: the growth of the resident set across one
    // reconstruction into fresh memory, with the volume kept, against the voxels' own bytes.
    qrv::large_blocks::release();
    const long long rss_before = resident_bytes();
    long long rss_held = -1;
    std::size_t phase_voxel_bytes = 0;
    {
        qrv::progress::Progress progress;
        auto sv = qrv::loader::load_series_volume(phase, progress);
        if (!sv) std::abort();
        rss_held = resident_bytes();
        phase_voxel_bytes = sv->volume.voxels.size() * sizeof(std::int16_t);
    }
    const double phase_bytes_ms = median_ms(repeats, phase_bytes);
    // The floor of any fresh volume of that size: the block allocated and every page written
    // once, in parallel, as the reconstruction's own workers do (the kernel clears each page on
    // its first touch).
    const std::size_t phase_voxels = phase.files.size() * std::size_t{qrv_bench::kSize} * qrv_bench::kSize;
    const double fresh_ms = median_ms(
        repeats,
        [&] {
            qrv::volume::Voxels block(phase_voxels);
            qrv::par::for_each_range(phase_voxels, std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
                std::fill(block.data() + b, block.data() + e, std::int16_t{1});
            });
            sink += static_cast<std::size_t>(block[phase_voxels / 2]);
        },
        fresh_memory);

    double niix_ms = -1;
    if (std::system("command -v dcm2niix >/dev/null 2>&1") == 0) {
        const fs::path out = fs::temp_directory_path() / fmt::format("qrv-bench-niix-{}", ::getpid());
        niix_ms = median_ms(repeats, [&] {
            fs::remove_all(out);
            fs::create_directories(out);
            const std::string cmd =
                fmt::format("dcm2niix -z n -o '{}' '{}' >/dev/null 2>&1", out.string(), dir.string());
            if (std::system(cmd.c_str()) != 0) std::abort();
        });
        fs::remove_all(out);
    }

    std::printf("folder: %zu files, %.2f GB, %d phases x %d slices of %dx%d; %d workers; median of %d runs\n",
                files.size(), folder_bytes / 1e9, phases, slices, qrv_bench::kSize, qrv_bench::kSize,
                qrv::par::concurrency(), repeats);
    std::printf("%-40s %9.1f ms  (%zu 4D group)  runs%s\n", "load_directory", load_ms, groups,
                runs_text(load_runs).c_str());
    std::printf("%-40s %9s     runs%s\n", "the process's first loads (not counted)", "", runs_text(warm_runs).c_str());
    std::printf("%-40s %9.1f ms\n", "load_directory, toolkit reads only", toolkit_ms);
    std::printf("%-40s %9.1f ms  runs%s\n", "read every file's bytes (parallel)", bytes_ms,
                runs_text(bytes_runs).c_str());
    std::printf("%-40s %9.1f ms\n", "load_series_volume, one phase", recon_ms);
    std::printf("%-40s %9.1f ms\n", "the same into a freed block (reused)", reused_ms);
    std::printf("%-40s %9.1f ms\n", "read one phase's bytes (parallel)", phase_bytes_ms);
    std::printf("%-40s %9.1f ms\n", "fresh block of one phase, written (*)", fresh_ms);
    std::printf("%-40s %9.1f ms\n", "directory walk", walk_ms);
    std::printf("%-40s %9.1f ms\n", "header scan, fast reader", scan_ms);
    std::printf("%-40s %9.1f ms\n", "header scan, toolkit", toolkit_scan_ms);
    if (niix_ms >= 0)
        std::printf("%-40s %9.1f ms\n", "dcm2niix (same folder)", niix_ms);
    else
        std::printf("%-40s %9s\n", "dcm2niix", "not installed");
    std::printf("header scan read %.2f MB = %.2f %% of the folder (target < 5 %%); toolkit scan %.2f MB\n",
                scan_bytes / 1e6, 100.0 * double(scan_bytes) / double(folder_bytes), toolkit_scan_bytes / 1e6);
    std::printf("load / byte loop: %.2f (target <= 1.5)\n", load_ms / bytes_ms);
    std::printf(
        "one phase's reconstruction / its bytes: %.2f (target <= 1.5); into a reused block: %.2f; "
        "(bytes + fresh block) / bytes: %.2f\n",
        recon_ms / phase_bytes_ms, reused_ms / phase_bytes_ms, (phase_bytes_ms + fresh_ms) / phase_bytes_ms);
    std::printf("resident memory of one phase: %.1f MB held for %.1f MB of voxels (%+.1f %%)\n",
                (rss_held - rss_before) / 1e6, phase_voxel_bytes / 1e6,
                100.0 * (double(rss_held - rss_before) / double(phase_voxel_bytes) - 1.0));
    if (niix_ms >= 0) std::printf("load / dcm2niix:  %.2f (target < 1)\n", load_ms / niix_ms);
    return 0;
}
