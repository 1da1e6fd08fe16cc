// Plane extraction on a 512 × 512 × 1,200 series (or as many slices as the argument says): the sagittal image (one
// voxel from each cache line) against the coronal (whole rows), both with 614,400 pixels, on one thread and on the
// whole pool. Each figure is the median of 3 runs, each run the median of 40 extractions. Three ways of asking, each
// for both planes so that the pair meets the same caches:
// - spread: indices spread over the volume, one after the other (the coronal rows of 40 indices
//   stay in the last-level cache between runs; the sagittal lines of 40 indices do not);
// - cold: the same indices with the caches emptied before each extraction (a 256 MiB read, not
//   timed);
// - scroll: consecutive indices, as a user scrolling through the planes asks for them.
// Beside them: the former sagittal fill (one row of the image per task), the sagittal image while
// another thread builds sagittal copies over the same pool (as the viewer's background build runs
// while the first sagittal planes are shown), and the floor of a sagittal image, a sequential read
// of as many cache lines as it has pixels.
// Then the same three ways with the sagittal-ordered copy built (what the viewer reads once its
// background build is done), the coronal measured again in the same turns, and the copy's build
// time (median of 3) and size.
// Last, on the whole pool: the process's resident memory without the copy, with it, once it is
// released (its blocks still held by the block cache, under MADV_FREE, when they fit it) and once
// the cache lets go; and the scroll's sagittal images with the copy and after its release.
// Target: sagittal at most 2× the coronal per pixel.
//
//   bench_plane_extract [SLICES]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "base/large_blocks.hpp"
#include "base/par.hpp"
#include "geometry/volume.hpp"
#include "support/timing.hpp"

namespace {

using qrv::volume::Volume;
namespace par = qrv::par;
namespace bench = qrv::bench;

constexpr std::size_t NX = 512, NY = 512;
std::size_t NZ = 1200;  // NOLINT(readability-identifier-naming): one of the three sizes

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

// The process's resident memory in MiB (from /proc/self/statm), or -1 when unreadable.
double resident_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return -1.0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return got == 2 && page > 0 ? static_cast<double>(resident) * static_cast<double>(page) / (1 << 20) : -1.0;
}

// Reads a buffer larger than the last-level cache, so that the next extraction finds none of the
// volume there.
int64_t empty_caches(std::vector<int64_t>& spill) {
    int64_t s = 0;
    for (std::size_t k = 0; k < spill.size(); k += 8) s += ++spill[k];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::atoi(argv[1]) < 16 || std::atoi(argv[1]) > 4000))) {
        std::printf("usage: bench_plane_extract [SLICES, 16 to 4000]\n");
        return 2;
    }
    if (argc == 2) NZ = static_cast<std::size_t>(std::atoi(argv[1]));
    std::printf("volume %zu x %zu x %zu\n", NX, NY, NZ);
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
    std::vector<int64_t> spill((std::size_t{256} << 20) / sizeof(int64_t), 1);
    const int cores = par::concurrency();
    for (int threads : {1, cores}) {
        par::with_threads(threads, [&] {
            // The median of 3 runs of 40 extractions at the indices `index(n)`, each after
            // `before()` (not timed).
            auto run = [&](const char* name, auto&& index, auto&& before, auto&& one) {
                std::vector<double> medians;
                for (int r = 0; r < 3; ++r) {
                    std::vector<double> t;
                    for (std::size_t n = 0; n < 40; ++n) {
                        before();
                        const std::size_t s = index(n);
                        t.push_back(bench::ms_of([&] { one(s); }));
                    }
                    medians.push_back(bench::median(std::move(t)));
                }
                const double ms = bench::median(medians);
                std::printf("threads %d %s %.3f ms\n", threads, name, ms);
                return ms;
            };
            auto spread = [](std::size_t n) { return (n * 37 + 5) % NX; };
            auto consecutive = [](std::size_t n) { return 200 + n; };
            auto nothing = [] {};
            auto cold = [&] { sink = sink + empty_caches(spill); };
            auto coronal_of = [&](std::size_t s) { v.extract_slice(2, s, out); };
            auto sagittal_of = [&](std::size_t s) { v.extract_slice(1, s, out); };
            const double coronal = run("coronal", spread, nothing, coronal_of);
            const double sagittal = run("sagittal", spread, nothing, sagittal_of);
            const double rows =
                run("sagittal_by_rows", spread, nothing, [&](std::size_t s) { sagittal_by_rows(v, s, out); });
            // While another thread builds sagittal copies over the pool, again and again (as the
            // viewer's background build runs while the first sagittal planes are shown).
            {
                std::atomic<bool> stop{false};
                Volume other;
                other.dims = v.dims;
                other.voxels = v.voxels;
                std::atomic<int> built{0};
                std::thread builder([&] {
                    par::with_threads(threads, [&] {
                        while (!stop.load()) {
                            other.drop_sagittal_copy();
                            (void)qrv::volume::build_sagittal_copy(other);
                            built.fetch_add(1);
                            built.notify_all();
                        }
                    });
                });
                // Timed once the builder runs at its pace (its first build takes the pages anew).
                for (int seen = built.load(); seen < 2; seen = built.load()) built.wait(seen);
                const double busy = run("sagittal_during_build", spread, nothing, sagittal_of);
                stop = true;
                builder.join();
                std::printf("threads %d sagittal during a build %.2fx quiet\n", threads, busy / sagittal);
            }
            const double floor =
                run("floor_lines", spread, nothing, [&](std::size_t s) { sink = sink + read_lines(v, NZ * NY, s); });
            const double coronal_cold = run("coronal_cold", spread, cold, coronal_of);
            const double sagittal_cold = run("sagittal_cold", spread, cold, sagittal_of);
            const double coronal_scroll = run("coronal_scroll", consecutive, nothing, coronal_of);
            const double sagittal_scroll = run("sagittal_scroll", consecutive, nothing, sagittal_of);
            // Both images hold NZ × 512 pixels, so the time ratio is the per-pixel ratio.
            auto verdict = [&](const char* how, double sag, double cor) {
                std::printf("threads %d %s sagittal/coronal per pixel %.2fx (target <= 2x: %s)\n", threads, how,
                            sag / cor, sag <= 2.0 * cor ? "met" : "not met");
            };
            verdict("spread", sagittal, coronal);
            verdict("cold", sagittal_cold, coronal_cold);
            verdict("scroll", sagittal_scroll, coronal_scroll);
            std::printf("threads %d sagittal/rows %.2fx  sagittal/floor %.2fx\n", threads, sagittal / rows,
                        sagittal / floor);

            std::vector<double> builds;
            for (int r = 0; r < 3; ++r) {
                v.drop_sagittal_copy();
                bool built = false;
                builds.push_back(bench::ms_of([&] { built = qrv::volume::build_sagittal_copy(v); }));
                if (!built) {
                    std::printf("threads %d the sagittal copy was skipped (limit %zu bytes)\n", threads,
                                qrv::volume::sagittal_copy_limit());
                    return;
                }
            }
            std::printf("threads %d sagittal copy build %.1f ms (median of 3), %.1f MiB (the voxels %.1f MiB)\n",
                        threads, bench::median(builds), static_cast<double>(v.sagittal.bytes()) / (1 << 20),
                        static_cast<double>(v.voxels.size() * sizeof(int16_t)) / (1 << 20));
            std::vector<int16_t> from_copy;
            for (std::size_t s : {std::size_t{0}, std::size_t{123}, NX - 1}) {
                sagittal_by_rows(v, s, plain);
                v.extract_slice(1, s, from_copy);
                if (from_copy != plain) {
                    std::printf("the sagittal image from the copy differs from the row fill at %zu\n", s);
                    std::exit(1);
                }
            }
            const double c_spread = run("coronal (copy run)", spread, nothing, coronal_of);
            const double s_spread = run("sagittal_copy", spread, nothing, sagittal_of);
            const double c_cold = run("coronal_cold (copy run)", spread, cold, coronal_of);
            const double s_cold = run("sagittal_copy_cold", spread, cold, sagittal_of);
            const double c_scroll = run("coronal_scroll (copy run)", consecutive, nothing, coronal_of);
            const double s_scroll = run("sagittal_copy_scroll", consecutive, nothing, sagittal_of);
            verdict("copy spread", s_spread, c_spread);
            verdict("copy cold", s_cold, c_cold);
            verdict("copy scroll", s_scroll, c_scroll);
            v.drop_sagittal_copy();  // the next thread count measures the voxels' path first again
        });
    }
    // Resident memory and the scroll's sagittal images, with the copy and after its release.
    std::vector<int16_t> before_release, after_release;
    v.drop_sagittal_copy();
    qrv::large_blocks::release();
    const double without = resident_mib();
    if (!qrv::volume::build_sagittal_copy(v)) {
        std::printf("the sagittal copy was skipped (limit %zu bytes)\n", qrv::volume::sagittal_copy_limit());
        return 1;
    }
    const double copy_mib = static_cast<double>(v.sagittal.bytes()) / (1 << 20);
    const double with = resident_mib();
    auto scroll_ms = [&] {
        std::vector<double> medians;
        for (int r = 0; r < 3; ++r) {
            std::vector<double> t(40);
            for (std::size_t n = 0; n < t.size(); ++n) t[n] = bench::ms_of([&] { v.extract_slice(1, 200 + n, out); });
            medians.push_back(bench::median(std::move(t)));
        }
        return bench::median(medians);
    };
    const double with_ms = scroll_ms();
    v.extract_slice(1, 77, before_release);
    if (!qrv::volume::release_sagittal_copy(v)) {
        std::printf("the ready copy was not released\n");
        return 1;
    }
    const double released = resident_mib();
    const double held = static_cast<double>(qrv::large_blocks::held_bytes()) / (1 << 20);
    qrv::large_blocks::release();
    const double let_go = resident_mib();
    const double without_ms = scroll_ms();
    v.extract_slice(1, 77, after_release);
    if (before_release != after_release) {
        std::printf("the sagittal image after the release differs from the copy's\n");
        return 1;
    }
    std::printf(
        "memory: voxels %.1f MiB, copy %.1f MiB; resident %.1f MiB without the copy, %.1f MiB with it, "
        "%.1f MiB once released (block cache holding %.1f MiB), %.1f MiB once the cache let go\n",
        static_cast<double>(v.voxels.size() * sizeof(int16_t)) / (1 << 20), copy_mib, without, with, released, held,
        let_go);
    std::printf("threads %d sagittal_scroll with the copy %.3f ms, after its release %.3f ms (%.2fx)\n", cores, with_ms,
                without_ms, without_ms / with_ms);
    return 0;
}
