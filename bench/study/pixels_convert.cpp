// Converting stored samples to 16-bit voxels: pixels::convert on one thread over a 512×512 slice
// of 16-bit samples, the integer way (slope 1, intercept -1024) and the float way (slope 0.5):
// over the whole slice (through its table of the 4,096 stored values) and row by row (512
// samples at a time, too few for a table: the arithmetic per sample), against the plain loop of
// the same definition calling the C library's round per sample, in the same run.
//
// usage: bench_pixels_convert [REPEATS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/par.hpp"
#include "dicom/pixels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The definition, one library call per sample.
void plain_float_way(const std::vector<std::uint16_t>& stored, double slope, double icpt, std::int16_t* out) {
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const float f = static_cast<float>(static_cast<double>(stored[i] & 0x0FFF) * slope + icpt);
        if (std::isnan(f)) {
            out[i] = 0;
            continue;
        }
        const float r = std::round(f);
        out[i] = r <= -32768.0f  ? std::int16_t{-32768}
                 : r >= 32767.0f ? std::int16_t{32767}
                                 : static_cast<std::int16_t>(r);
    }
}

template <class F>
double best_us(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr std::size_t n = 512 * 512;
    std::vector<std::uint16_t> stored(n);
    std::mt19937 rng(1);
    for (auto& s : stored) s = static_cast<std::uint16_t>(rng() % 4096);
    std::vector<std::int16_t> out(n), ref(n);

    qrv::pixels::Decoded d;
    d.data = reinterpret_cast<const std::uint8_t*>(stored.data());
    d.bytes = n * 2;
    d.rows = 512;
    d.cols = 512;
    d.bits_allocated = 16;
    d.bits_stored = 12;
    d.high_bit = 11;
    d.slope = 1.0;
    d.intercept = -1024.0;
    double integer_us = 0, float_us = 0, rows_us = 0, plain_us = 0;
    std::vector<std::int16_t> by_rows(n);
    qrv::par::with_threads(1, [&] {
        integer_us = best_us(repeats, [&] { qrv::pixels::convert(d, n, out.data()); });
        d.slope = 0.5;
        d.intercept = -1024.0;
        float_us = best_us(repeats, [&] { qrv::pixels::convert(d, n, out.data()); });
        rows_us = best_us(repeats, [&] {
            for (std::size_t r = 0; r < 512; ++r) {
                qrv::pixels::Decoded row = d;
                row.data += r * 512 * 2;
                row.bytes = 512 * 2;
                qrv::pixels::convert(row, 512, by_rows.data() + r * 512);
            }
        });
        plain_us = best_us(repeats, [&] { plain_float_way(stored, 0.5, -1024.0, ref.data()); });
    });
    if (out != ref || by_rows != ref) {
        std::printf("the float way differs from its definition\n");
        return 1;
    }
    std::printf("512x512 slice, 12 of 16 bits stored, one thread, best of %d\n", repeats);
    std::printf("%-44s %8.1f us  (%.2f ns per sample)\n", "convert, integer way (slope 1, -1024)", integer_us,
                integer_us * 1e3 / n);
    std::printf("%-44s %8.1f us  (%.2f ns per sample)\n", "convert, float way (slope 0.5), whole slice", float_us,
                float_us * 1e3 / n);
    std::printf("%-44s %8.1f us  (%.2f ns per sample)\n", "convert, float way, row by row (no table)", rows_us,
                rows_us * 1e3 / n);
    std::printf("%-44s %8.1f us  (%.2f ns per sample)\n", "plain loop with round() per sample", plain_us,
                plain_us * 1e3 / n);
    std::printf("float way / plain loop: %.2f\n", float_us / plain_us);
    return 0;
}
