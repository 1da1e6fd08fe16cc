// Reconstruction speed: a generated 512×512×300 CT series, reconstructed with
// loader::load_series_volume, against two peers over the same files in the same run: a plain
// parallel loop reading every file's bytes (page cache), and a parallel loop of the toolkit's
// loadFile (pixel data loaded too, as the reconstruction must).
//
// usage: bench_reconstruct [SLICES] [REPEATS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/large_blocks.hpp"
#include "base/par.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "geometry/volume.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using qrv_bench::kSize;

// Every byte of the file read into this worker's buffer (grown, never shrunk, so that the loop
// measures the reads alone).
std::size_t read_bytes(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat st{};
    ::fstat(fd, &st);
    thread_local std::vector<char> buf;
    if (buf.size() < static_cast<std::size_t>(st.st_size)) buf.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// Times f; `after` runs outside the timed part (releasing what f made).
template <class F, class A = void (*)()>
std::vector<double> time_runs(int repeats, F&& f, A&& after = [] {}) {
    std::vector<double> ms;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        after();
    }
    return ms;
}

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int slices = argc > 1 ? std::atoi(argv[1]) : 300;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    qrv::dcmtk_setup::ensure();

    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-reconstruct-{}", ::getpid());
    fs::create_directories(dir);
    qrv::loader::SeriesInfo series;
    series.modality = "CT";
    for (int k = 0; k < slices; ++k) series.files.push_back(dir / fmt::format("ct{:04}.dcm", (k * 7919) % slices));
    qrv::par::for_each_index(series.files.size(), [&](std::size_t i) {
        const int k = std::stoi(series.files[i].stem().string().substr(2));
        qrv_bench::write_ct_slice(series.files[i], k, {});
    });
    std::sort(series.files.begin(), series.files.end());

    std::atomic<std::size_t> total{0};
    auto bytes_loop = [&] {
        qrv::par::for_each_index(series.files.size(), [&](std::size_t i) { total += read_bytes(series.files[i]); });
    };
    auto dcmtk_loop = [&] {
        qrv::par::for_each_index(series.files.size(), [&](std::size_t i) {
            DcmFileFormat f;
            if (f.loadFile(series.files[i].c_str()).bad()) std::abort();
            f.loadAllDataIntoMemory();
        });
    };
    auto dcmtk_lazy_loop = [&] {
        qrv::par::for_each_index(series.files.size(), [&](std::size_t i) {
            DcmFileFormat f;
            if (f.loadFile(series.files[i].c_str()).bad()) std::abort();
        });
    };
    // The floor of any fresh volume of the series' size: a block of the volume's kind, fresh from
    // the system (the cache of freed blocks emptied first), every page written once on the pool.
    const std::size_t n_voxels = static_cast<std::size_t>(slices) * kSize * kSize;
    std::atomic<std::size_t> sink{0};
    auto fresh_block = [&] {
        qrv::volume::Voxels block(n_voxels);
        qrv::par::for_each_range(n_voxels, std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
            std::fill(block.data() + b, block.data() + e, std::int16_t{1});
        });
        sink += static_cast<std::size_t>(block[n_voxels / 2]);
    };

    std::size_t voxels = 0;
    std::optional<qrv::loader::SeriesVolume> result;
    auto reconstruct = [&] {
        qrv::progress::Progress progress;
        auto r = qrv::loader::load_series_volume(series, progress);
        if (!r || !r->warnings.empty()) std::abort();
        voxels = r->volume.voxels.size();
        result = std::move(*r);  // the caller keeps the volume: freeing it is not part of the load
    };

    bytes_loop();  // warm the page cache
    const auto bytes_ms = time_runs(repeats, bytes_loop);
    const auto dcmtk_ms = time_runs(repeats, dcmtk_loop);
    const auto lazy_ms = time_runs(repeats, dcmtk_lazy_loop);
    qrv::large_blocks::release();
    const auto block_ms = time_runs(repeats, fresh_block, [] { qrv::large_blocks::release(); });
    const auto recon_ms = time_runs(repeats, reconstruct, [&] { result.reset(); });
    // The same with every slice read through the toolkit, as before the fast reader.
    qrv::loader::detail::set_toolkit_only(true);
    const auto recon_toolkit_ms = time_runs(repeats, reconstruct, [&] { result.reset(); });
    qrv::loader::detail::set_toolkit_only(false);
    fs::remove_all(dir);

    // Each line: the least and the median, then every run in the order it ran.
    auto line = [&](const char* what, const std::vector<double>& order) {
        std::vector<double> ms = order;
        std::sort(ms.begin(), ms.end());
        std::printf("%-46s min %8.2f ms   median %8.2f ms   runs", what, ms.front(), ms[ms.size() / 2]);
        for (double m : order) std::printf(" %.2f", m);
        std::printf("\n");
    };
    std::printf("series: %d files of %dx%d (16-bit), %.1f MB; %zu voxels; %d workers; %d runs each\n", slices, kSize,
                kSize, static_cast<double>(total.load()) / (repeats + 1) / 1e6, voxels, qrv::par::concurrency(),
                repeats);
    line("read the files' bytes (parallel)", bytes_ms);
    line("toolkit loadFile + load all values (parallel)", dcmtk_ms);
    line("toolkit loadFile, values left on disk", lazy_ms);
    line("a fresh volume block, written (floor)", block_ms);
    line("load_series_volume", recon_ms);
    line("load_series_volume, toolkit reads only", recon_toolkit_ms);
    std::printf("reconstruction / byte loop:     %.2f (target <= 1.5)\n", median(recon_ms) / median(bytes_ms));
    std::printf("(bytes + fresh block) / bytes:  %.2f (what a fresh volume costs at least)\n",
                (median(bytes_ms) + median(block_ms)) / median(bytes_ms));
    std::printf("reconstruction / toolkit loop:  %.2f (target < 1)\n", median(recon_ms) / median(dcmtk_ms));
    return 0;
}
