/*
 * Checks the image resampler from the inside out: first its table of filter weights, then small
 * images worked out by hand, then Pillow's output on random images. Images are flat row-major
 * vectors and sizes are {rows, columns}. In the weight table, output o reads source pixels from
 * starts[o] on, with its coefficients at o * taps, and the same table drives a direct two-pass
 * evaluation used to check the byte resampler. The Pillow comparison runs in a fixed order: write
 * the inputs and a script to a temporary directory, run the script, then read its results back.
 */
#include "medsam2/resample.hpp"

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dicom_testing.hpp"

namespace qrv::medsam2::resample {
namespace {

TEST(ResampleWeights, FilterTables) {
    const struct {
        std::size_t in, out;
        Filter filter;
        // Length of a row in coeffs, unused slots included. For 4 to 2 linear, output 0 is centred
        // at 1.0 in source units and pixel centres 0.5, 1.5 and 2.5 weigh 0.75, 0.75 and 0.25;
        // dividing by their sum 1.75 gives 3/7, 3/7, 1/7.
        std::size_t taps;
        std::vector<std::size_t> starts;                // of the first outputs
        std::vector<std::vector<double>> rows;          // their leading weights
    } cases[] = {
        {4, 2, Filter::Linear, 5, {0, 1}, {{3.0 / 7, 3.0 / 7, 1.0 / 7, 0}, {1.0 / 7, 3.0 / 7, 3.0 / 7, 0}}},
        {2,
         4,
         Filter::Cubic,
         5,
         {0, 0, 0, 0},
         {{1.088235, -0.088235, 0}, {0.792857, 0.207143, 0}, {0.207143, 0.792857, 0}, {-0.088235, 1.088235, 0}}},
        {512,
         128,
         Filter::Linear,
         9,
         {0, 2},
         {{0.178571, 0.25, 0.25, 0.178571, 0.107143, 0.035714, 0},
          {0.03125, 0.09375, 0.15625, 0.21875, 0.21875, 0.15625, 0.09375, 0.03125, 0}}},
        // A same-length axis reduces to a single weight 1.
        {5, 5, Filter::Cubic, 5, {0, 0, 1, 2}, {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}}},
        {5, 5, Filter::Linear, 3, {0, 1, 2}, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}},
    };
    for (const auto& c : cases) {
        const Weights w = weights(c.in, c.out, c.filter, true, -0.5);
        SCOPED_TRACE(fmt::format("{} to {}", c.in, c.out));
        EXPECT_EQ(w.taps, c.taps);
        ASSERT_EQ(w.starts.size(), c.out);
        for (std::size_t o = 0; o < c.rows.size(); ++o) {
            EXPECT_EQ(w.starts[o], c.starts[o]) << o;
            // The closing 0 of a listed row checks the slot after the last pixel in reach, so a
            // stray weight there would be caught.
            for (std::size_t t = 0; t < c.rows[o].size(); ++t)
                EXPECT_NEAR(w.coeffs[o * w.taps + t], c.rows[o][t], 1e-6);
        }
    }
}

TEST(Resample, SmallImages) {
    // With the weights 1/7, 3/7, 3/7 on the last three pixels, the second output is 7 · 3/7 = 3,
    // while the first does not reach the 7.
    EXPECT_EQ(resize(std::vector<float>{0, 0, 0, 7}, {1, 4}, {1, 2}, Filter::Linear, 0, true),
              (std::vector<float>{0, 3}));
    // −22.5 clamps to 0 and 277.5 to 255.
    EXPECT_EQ(resize_u8(std::vector<std::uint8_t>{0, 255}, {1, 2}, {1, 4}, Filter::Cubic, -0.5, true),
              (std::vector<std::uint8_t>{0, 53, 202, 255}));
    // Constant images stay constant, whatever the sizes.
    for (std::uint8_t v : {0, 1, 77, 254, 255}) {
        const std::vector<std::uint8_t> src(37 * 53, v);
        for (const Size to : {Size{512, 512}, Size{5, 80}, Size{37, 20}})
            for (const std::uint8_t b : resize_u8(src, {37, 53}, to, Filter::Cubic, -0.5, true)) ASSERT_EQ(b, v);
    }
    // A filter parameter whose weights overflow 32-bit sums takes the 64-bit path and rounds the
    // same way as a direct evaluation of the two passes.
    {
        std::mt19937 rng(3);
        std::vector<std::uint8_t> src(9 * 11);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 255);
        // 255 · 2^22 is about 1.07e9, so weights of little more than 2 in size push a sum past the
        // 32-bit limit of about 2.15e9.
        const double a = -300.0;
        // Resamples one axis. With along_rows the input is lines × n and the output lines × m;
        // otherwise both are transposed, n × lines and m × lines.
        auto pass = [&](const std::vector<std::uint8_t>& in, std::size_t lines, std::size_t n, std::size_t m,
                        bool along_rows) {
            const Weights w = weights(n, m, Filter::Cubic, true, a);
            std::vector<std::uint8_t> out(lines * m);
            for (std::size_t line = 0; line < lines; ++line)
                for (std::size_t o = 0; o < m; ++o) {
                    // Half of 2^22, so the shift at the end rounds to nearest: 52.8 becomes 53.3
                    // and is cut to 53.
                    std::int64_t acc = std::int64_t{1} << 21;
                    for (std::size_t l = 0; l < w.taps && w.starts[o] + l < n; ++l) {
                        const std::size_t s = w.starts[o] + l;
                        const std::uint8_t v = along_rows ? in[line * n + s] : in[s * lines + line];
                        acc += std::int64_t{v} *
                               static_cast<std::int64_t>(std::round(w.coeffs[o * w.taps + l] * 4194304.0));
                    }
                    // A sum below 2^22 is below 1 after the shift, negative sums included, so it
                    // becomes 0 before the cast to an unsigned byte could wrap it.
                    const std::uint8_t b = acc < (std::int64_t{1} << 22)
                                               ? 0
                                               : static_cast<std::uint8_t>(std::min<std::int64_t>(acc >> 22, 255));
                    (along_rows ? out[line * m + o] : out[o * lines + line]) = b;
                }
            return out;
        };
        // Rows first, 9 × 11 to 9 × 4, then columns to 20 × 4. The order matters because the
        // intermediate image is rounded and clamped to bytes.
        const auto mid = pass(src, 9, 11, 4, true);
        EXPECT_EQ(resize_u8(src, {9, 11}, {20, 4}, Filter::Cubic, a, true), pass(mid, 4, 9, 20, false));
    }
    // Equal sizes give a copy; a same-length axis passes unchanged.
    const std::vector<float> ramp = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(resize(ramp, {2, 3}, {2, 3}, Filter::Cubic, -0.5, true), ramp);
    const auto wider = resize(ramp, {2, 3}, {4, 3}, Filter::Linear, 0, true);
    EXPECT_EQ(wider.size(), 12u);
    EXPECT_FLOAT_EQ(wider[0], 1.0f);
    EXPECT_FLOAT_EQ(wider[11], 6.0f);
}

TEST(ResampleDeathTest, ASourceOfTheWrongSizeStopsTheProcess) {
    EXPECT_DEATH(resize(std::vector<float>(5), {2, 3}, {4, 4}, Filter::Linear, 0, true), "source is not 2x3");
    EXPECT_DEATH(resize_u8(std::vector<std::uint8_t>(7), {2, 3}, {4, 4}, Filter::Cubic, -0.5, true),
                 "source is not 2x3");
}

// Pillow (Debian's python3-pil) as the reference: bicubic bytes identical, bilinear floats within
// 1e-6, on random images growing and shrinking on each axis.
TEST(ResampleExt, MatchesPillow) {
    testing::TempDir dir;
    const std::vector<std::pair<Size, Size>> sizes = {{{96, 96}, {512, 512}},  {{700, 700}, {512, 512}},
                                                      {{37, 200}, {512, 512}}, {{512, 512}, {128, 128}},
                                                      {{3, 5}, {17, 2}},       {{64, 300}, {64, 77}}};
    std::mt19937 rng(5);
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::vector<float>> floats;
    std::ofstream list(dir.path() / "list.txt");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto [from, to] = sizes[i];
        std::vector<std::uint8_t> b(from[0] * from[1]);
        std::vector<float> f(b.size());
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() & 255);
        for (auto& x : f) x = std::uniform_real_distribution<float>(-2.0f, 3.0f)(rng);
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the script runs.
        std::ofstream(dir.path() / fmt::format("b{}.raw", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        std::ofstream(dir.path() / fmt::format("f{}.raw", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size() * 4));
        list << i << ' ' << from[0] << ' ' << from[1] << ' ' << to[0] << ' ' << to[1] << '\n';
        bytes.push_back(std::move(b));
        floats.push_back(std::move(f));
    }
    // This stream has a name and would otherwise keep buffered lines back until the end of the
    // test.
    list.close();
    // Pillow's resize takes (width, height), hence (W, H) although the list gives rows first. The
    // bytes pass through a PNG, which is lossless, and "ok" is printed only after the last case.
    std::ofstream(dir.path() / "pil.py") << R"(import sys, numpy as np
from PIL import Image
d = sys.argv[1]
for line in open(d + "/list.txt"):
    i, h, w, H, W = map(int, line.split())
    b = np.fromfile(f"{d}/b{i}.raw", dtype=np.uint8).reshape(h, w)
    Image.fromarray(b, "L").resize((W, H), Image.BICUBIC, reducing_gap=None).save(f"{d}/B{i}.png")
    f = np.fromfile(f"{d}/f{i}.raw", dtype="<f4").reshape(h, w)
    r = Image.fromarray(f, "F").resize((W, H), Image.BILINEAR, reducing_gap=None)
    np.asarray(r, dtype="<f4").tofile(f"{d}/F{i}.raw")
    np.asarray(Image.open(f"{d}/B{i}.png"), dtype=np.uint8).tofile(f"{d}/B{i}.raw")
print("ok")
)";
    // Standard error is merged in, so a traceback appears in the failure message and even a
    // warning breaks the exact match with "ok".
    const auto r = testing::run_command(
        fmt::format("/usr/bin/python3 '{}' '{}' 2>&1", (dir.path() / "pil.py").string(), dir.path().string()));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output, "ok\n");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto [from, to] = sizes[i];
        SCOPED_TRACE(fmt::format("{}x{} to {}x{}", from[0], from[1], to[0], to[1]));
        const std::size_t n = to[0] * to[1];
        std::vector<std::uint8_t> pil_b(n);
        std::vector<float> pil_f(n);
        std::ifstream(dir.path() / fmt::format("B{}.raw", i), std::ios::binary)
            .read(reinterpret_cast<char*>(pil_b.data()), static_cast<std::streamsize>(n));
        std::ifstream fin(dir.path() / fmt::format("F{}.raw", i), std::ios::binary);
        fin.read(reinterpret_cast<char*>(pil_f.data()), static_cast<std::streamsize>(n * 4));
        ASSERT_TRUE(fin);
        EXPECT_EQ(resize_u8(bytes[i], from, to, Filter::Cubic, -0.5, true), pil_b);
        const auto ours = resize(floats[i], from, to, Filter::Linear, 0, true);
        double worst = 0;
        for (std::size_t k = 0; k < n; ++k) worst = std::max(worst, std::fabs(double(ours[k]) - double(pil_f[k])));
        EXPECT_LE(worst, 1e-6);
    }
}

}  // namespace
}  // namespace qrv::medsam2::resample
