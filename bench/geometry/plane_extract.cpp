// Plane extraction on a 512 × 512 × 1,200 series: the sagittal image (one voxel from each cache
// line) against the coronal (whole rows), both with 614,400 pixels, on one thread and on the whole
// pool. Each figure is the median of 3 runs, each run the median of 40 extractions at indices
// spread over the volume. Beside them: the former sagittal fill (one row of the image per task),
// and the floor of a sagittal image, a sequential read of as many cache lines as it has pixels.
// Target: sagittal at most 2× the coronal per pixel.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "base/par.hpp"
#include "geometry/volume.hpp"
#include "support/timing.hpp"

namespace {

using qrv::volume::Volume;
namespace par = qrv::par;
namespace bench = qrv::bench;

constexpr std::size_t NX = 512, NY = 512, NZ = 1200;

// The sagittal fill before blocks: one task per image row, its pixels read down the slice.
void sagittal_by_rows(const Volume& v, std::size_t i, std::vector<int16_t>& out) {
    const std::size_t nx = v.dims[0], ny = v.dims[1], nz = v.dims[2];
    out.assign(nz * ny, 0);
    par::rows(std::span<int16_t>(out), ny, [&](std::size_t r, std::span<int16_t> row) {
        const int16_t* base = v.voxels.data() + (nz - 1 - r) * nx * ny + i;
        for (std::size_t c = 0; c < ny; ++c) row[c] = base[c * nx];
    });
}

// A sequential sum over `lines` cache lines of the volume, one value each.
int64_t read_lines(const Volume& v, std::size_t lines, std::size_t start) {
    constexpr std::size_t per_line = 64 / sizeof(int16_t);
    const std::size_t total = v.voxels.size() / per_line;
    const std::size_t first = (start * 977) % (total - lines);
    return par::reduce(
        lines, 4096, int64_t{0},
        [&](std::size_t b, std::size_t e) {
            int64_t s = 0;
            for (std::size_t l = b; l < e; ++l) s += v.voxels[(first + l) * per_line];
            return s;
        },
        [](int64_t a, int64_t b) { return a + b; });
}

}  // namespace

int main() {
    Volume v;
    v.dims = {NX, NY, NZ};
    v.voxels.resize(NX * NY * NZ);
    par::for_each_index(NZ, [&](std::size_t k) {
        for (std::size_t p = 0; p < NX * NY; ++p)
            v.voxels[k * NX * NY + p] = static_cast<int16_t>(((p * 2654435761u) + k) & 0xfff);
    });
    std::vector<int16_t> out, plain;
    // Both fills must agree before either is timed.
    v.extract_slice(1, 123, out);
    sagittal_by_rows(v, 123, plain);
    if (out != plain) {
        std::printf("the blocked sagittal image differs from the row fill\n");
        return 1;
    }
    volatile int64_t sink = 0;
    const int cores = par::concurrency();
    for (int threads : {1, cores}) {
        par::with_threads(threads, [&] {
            auto run = [&](const char* name, auto&& one) {
                std::vector<double> medians;
                for (int r = 0; r < 3; ++r) {
                    std::size_t n = 0;
                    medians.push_back(bench::median_ms(40, [&] { one((n++ * 37 + 5) % NX); }));
                }
                const double ms = bench::median(medians);
                std::printf("threads %d %s %.3f ms\n", threads, name, ms);
                return ms;
            };
            const double coronal = run("coronal", [&](std::size_t s) { v.extract_slice(2, s, out); });
            const double sagittal = run("sagittal", [&](std::size_t s) { v.extract_slice(1, s, out); });
            const double rows = run("sagittal_by_rows", [&](std::size_t s) { sagittal_by_rows(v, s, out); });
            const double floor = run("floor_lines", [&](std::size_t s) { sink = sink + read_lines(v, NZ * NY, s); });
            // Both images hold NZ × 512 pixels, so the time ratio is the per-pixel ratio.
            std::printf("threads %d sagittal/coronal per pixel %.2fx (target <= 2x: %s)\n", threads, sagittal / coronal,
                        sagittal <= 2.0 * coronal ? "met" : "not met");
            std::printf("threads %d sagittal/rows %.2fx  sagittal/floor %.2fx\n", threads, sagittal / rows,
                        sagittal / floor);
        });
    }
    return 0;
}
