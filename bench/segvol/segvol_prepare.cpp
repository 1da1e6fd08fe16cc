// SegVol volume preparation of a 512 × 512 × 300 CT against the same steps in numpy (mean,
// foreground, percentiles, clip, reorder, min-max, crop), with peak memory.
// Usage: bench_segvol_prepare [THREADS [RUNS]]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "segvol/preprocess.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;

namespace {

// Reads the kernel's high-water mark of resident memory for this process. It covers everything
// since the start, including the test volume of about 157 MB, but not the peer, which is a process
// of its own. Cutting six characters drops the label and keeps the blanks and unit, so the final
// print puts no space before it.
std::string peak_memory() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return line.substr(6);
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : qrv::par::concurrency();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t nx = 512, ny = 512, nz = 300;
    qrv::volume::Volume vol;
    vol.dims = {nx, ny, nz};
    vol.voxels.resize(nx * ny * nz);
    // A fixed seed gives the same volume in each run.
    std::mt19937 rng(64);
    std::normal_distribution<float> noise(0.0f, 20.0f);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                // Scaled so that the body's outline is at distance 1: an ellipse with half axes of
                // 200 and 150 voxels around (256, 256).
                const double dx = (static_cast<double>(x) - 256.0) / 200.0,
                             dy = (static_cast<double>(y) - 256.0) / 150.0;
                // Only slices 6 to 294 hold body; those at both ends are air.
                const bool body = dx * dx + dy * dy < 1.0 && z > 5 && z < nz - 5;
                // A rod centred on x = 196, y = 256, with half axes of 20 and 15 voxels.
                const bool bone = body && (dx + 0.3) * (dx + 0.3) + dy * dy < 0.01;
                vol.voxels[(z * ny + y) * nx + x] = static_cast<int16_t>((bone   ? 800.0f
                                                                          : body ? 40.0f
                                                                                 : -1000.0f) +
                                                                         noise(rng));
            }
    const fs::path raw = fs::temp_directory_path() / fmt::format("bench_segvol_prepare_{}.raw", ::getpid());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the peer starts. It holds two bytes per voxel and no header.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(vol.voxels.data()), static_cast<std::streamsize>(vol.voxels.size() * 2));
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "segvol" / "segvol_prepare_numpy.py";
    const std::string said = qrv::bench::run_command(
        fmt::format("/usr/bin/python3 '{}' '{}' {} {} {}", script.string(), raw.string(), nx, ny, nz));
    // Removed before the check, so the file is gone on the failure path too.
    fs::remove(raw);
    if (said.empty()) {
        std::fprintf(stderr, "bench_segvol_prepare: the numpy peer printed nothing\n");
        return 1;
    }
    const auto peer = nlohmann::json::parse(said);

    std::vector<double> ms;
    qrv::segvol::preprocess::Extent dims{};
    // The thread count is set outside the stopwatch, so only prepare and the release of its result
    // are timed. The extent kept in dims is the last run's.
    for (int r = 0; r < runs; ++r)
        ms.push_back(qrv::par::with_threads(threads, [&] {
            return qrv::bench::ms_of([&] {
                auto p = qrv::segvol::preprocess::prepare(vol);
                if (!p) std::abort();
                dims = p->dims;
            });
        }));
    // Our median is in milliseconds and the peer reports seconds, hence the division.
    const double ours = qrv::bench::median(ms) / 1000.0, theirs = peer["numpy_s"].get<double>();
    // Both extents are printed side by side, so a crop that differs from numpy's shows next to the
    // ratio.
    std::printf(
        "prepare 512x512x300  threads %d  ours %.3f s  numpy %.3f s  ratio %.3f (target <= 0.25)  "
        "dims %zux%zux%zu (numpy %s)  peak memory%s\n",
        threads, ours, theirs, ours / theirs, dims[0], dims[1], dims[2], peer["dims"].dump().c_str(),
        peak_memory().c_str());
    return 0;
}
