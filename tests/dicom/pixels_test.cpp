// The conversion of stored samples to 16-bit voxels, against its plain definition: the stored
// value (shifted, masked, sign-extended), rescaled in double, taken as a 32-bit float, rounded
// half away from zero with the C library, saturated, NaN as 0; or stored + intercept on the
// integer way. Every case runs over every stored value its bit depth can hold (and every raw
// pattern of the allocated word, so bits above Bits Stored are masked), in a buffer large enough
// to be split on the pool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/par.hpp"
#include "dicom/pixels.hpp"

namespace {

using qrv::pixels::Decoded;

std::int64_t stored_of(const Decoded& d, std::uint64_t raw, int word_bits) {
    const int bits = std::min(d.bits_stored, word_bits);
    const int shift = std::max(0, d.high_bit + 1 - bits);
    std::uint64_t v = (raw >> shift) & ((std::uint64_t{1} << bits) - 1);
    if (d.is_signed && ((v >> (bits - 1)) & 1) != 0) return static_cast<std::int64_t>(v) - (std::int64_t{1} << bits);
    return static_cast<std::int64_t>(v);
}

bool integer_way(const Decoded& d) {
    if (d.slope != 1.0 || !std::isfinite(d.intercept) || std::floor(d.intercept) != d.intercept) return false;
    int b = std::min(d.bits_stored, 16);
    if (b == 0) b = 1;
    const double lo = d.is_signed ? -std::ldexp(1.0, b - 1) : 0.0;
    const double hi = d.is_signed ? std::ldexp(1.0, b - 1) - 1.0 : std::ldexp(1.0, b) - 1.0;
    return lo + d.intercept >= -32768.0 && d.intercept + hi <= 32767.0;
}

std::int16_t expected_voxel(const Decoded& d, std::uint64_t raw) {
    const std::int64_t s = stored_of(d, raw, d.bits_allocated);
    if (integer_way(d) && d.bits_allocated <= 16)
        return static_cast<std::int16_t>(s + static_cast<std::int64_t>(d.intercept));
    const float f = static_cast<float>(static_cast<double>(s) * d.slope + d.intercept);
    if (std::isnan(f)) return 0;
    const float r = std::round(f);
    if (r <= -32768.0f) return -32768;
    if (r >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(r);
}

struct Case {
    int bits_allocated;
    int bits_stored;
    int high_bit;
    bool is_signed;
    double slope;
    double intercept;
};

// One row of `count` samples at `data`, with the pixel module given.
Decoded row_of(const void* data, std::size_t count, const Case& c) {
    Decoded d;
    d.data = static_cast<const std::uint8_t*>(data);
    d.bytes = count * static_cast<std::size_t>(c.bits_allocated / 8);
    d.rows = 1;
    d.cols = count;
    d.bits_allocated = c.bits_allocated;
    d.bits_stored = c.bits_stored;
    d.high_bit = c.high_bit;
    d.is_signed = c.is_signed;
    d.slope = c.slope;
    d.intercept = c.intercept;
    return d;
}

// The raw words of one case: every pattern of an 8- or 16-bit word (twice over, so the buffer
// spans several chunks of the pool), or for 32-bit words every stored value near zero, near the
// limits and a random spread.
std::vector<std::uint64_t> raw_words(const Case& c) {
    std::vector<std::uint64_t> raw;
    if (c.bits_allocated <= 16) {
        for (int rep = 0; rep < 3; ++rep)
            for (std::uint64_t v = 0; v < (std::uint64_t{1} << c.bits_allocated); ++v) raw.push_back(v);
        return raw;
    }
    for (std::uint64_t v = 0; v < 70000; ++v) {
        raw.push_back(v);
        raw.push_back(0xFFFFFFFFu - v);
        raw.push_back(0x7FFFFFFFu - v);
        raw.push_back(0x80000000u + v);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) raw.push_back(rng());
    return raw;
}

TEST(Pixels, ConversionMatchesItsDefinition) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        // the integer way: CT's usual rescale, signed data, 8 bits, a high bit above Bits Stored
        {16, 12, 11, false, 1.0, -1024.0},
        {16, 16, 15, true, 1.0, 0.0},
        {16, 12, 11, true, 1.0, 1000.0},
        {16, 12, 15, false, 1.0, -1024.0},
        {8, 8, 7, false, 1.0, -100.0},
        {8, 7, 7, true, 1.0, 5.0},
        // the float way: saturation past either limit, halves, fractions, huge and odd rescales
        {16, 16, 15, false, 1.0, 0.0},
        {16, 16, 15, true, 1.0, -1024.0},
        {16, 12, 11, false, 0.5, 0.0},
        {16, 16, 15, true, 0.5, -0.5},
        {16, 16, 15, true, 0.25, 0.125},
        {16, 12, 11, false, 1.0, -1024.5},
        {16, 16, 15, false, 0.1, -3276.75},
        {16, 16, 15, true, -1.5, 0.5},
        {16, 16, 15, true, 1e-7, 0.5},
        {16, 16, 15, false, 1e6, -1e9},
        {16, 14, 13, true, 2.000001, 1.0},
        {8, 8, 7, true, 0.5, 0.0},
        {8, 8, 7, false, 300.0, -32768.5},
        {16, 16, 15, false, nan, 0.0},
        {16, 16, 15, false, 1.0, inf},
        {16, 16, 15, false, inf, 0.0},
        {32, 32, 31, true, 1.0, 0.0},
        {32, 32, 31, false, 1.0, -1024.0},
        {32, 24, 23, true, 0.001, 0.5},
        {32, 16, 15, true, 1.0, -1024.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} allocated, {} stored, high bit {}, {}, slope {}, intercept {}", c.bits_allocated,
                                 c.bits_stored, c.high_bit, c.is_signed ? "signed" : "unsigned", c.slope, c.intercept));
        const std::vector<std::uint64_t> raw = raw_words(c);
        const std::size_t word = static_cast<std::size_t>(c.bits_allocated / 8);
        std::vector<std::uint8_t> bytes(raw.size() * word);
        for (std::size_t i = 0; i < raw.size(); ++i) std::memcpy(bytes.data() + i * word, &raw[i], word);  // host order
        const Decoded d = row_of(bytes.data(), raw.size(), c);
        std::vector<std::int16_t> want(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) want[i] = expected_voxel(d, raw[i]);

        // The whole buffer at once (a float way of at most 16 bits then goes through its table
        // of every stored value), and again in runs of 251 samples, fewer than twice the stored
        // values of any case of the float way, so each run converts sample by sample; 251 is not
        // a multiple of the vector width, so every run ends with a remainder. Then the whole
        // buffer once more into voxels one past a 16-byte boundary, where a vector loop has a
        // head to convert before its aligned stores.
        struct Pass {
            std::size_t run;
            std::size_t skew;  // voxels before the first one written
        };
        for (const Pass pass : {Pass{raw.size(), 0}, Pass{251, 0}, Pass{raw.size(), 1}}) {
            SCOPED_TRACE(fmt::format("runs of {} samples, {} voxel(s) off", pass.run, pass.skew));
            std::vector<std::int16_t> buffer(raw.size() + pass.skew + 1, 12345);
            std::int16_t* got = buffer.data() + pass.skew;
            std::size_t wrong = 0;
            for (std::size_t b = 0; b < raw.size(); b += pass.run) {
                const std::size_t n = std::min(pass.run, raw.size() - b);
                Decoded part = d;
                part.data += b * word;
                part.bytes = n * word;
                const qrv::pixels::Range range = qrv::pixels::convert(part, n, got + b);
                const auto [lo, hi] = std::minmax_element(want.begin() + b, want.begin() + b + n);
                EXPECT_EQ(range, (qrv::pixels::Range{*lo, *hi})) << "run from " << b;
            }
            for (std::size_t i = 0; i < raw.size(); ++i)
                if (got[i] != want[i] && wrong++ < 5)
                    ADD_FAILURE() << "raw " << raw[i] << ": " << got[i] << " instead of " << want[i];
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(buffer.back(), 12345) << "wrote past the samples asked for";
            if (pass.skew > 0) {
                EXPECT_EQ(buffer.front(), 12345) << "wrote before the samples asked for";
            }
        }
    }
    const qrv::pixels::Range none = qrv::pixels::convert(row_of(nullptr, 0, cases[0]), 0, nullptr);
    EXPECT_EQ(none, (qrv::pixels::Range{32767, -32768})) << "no samples give the empty range";
}

// Values that sit exactly on a half, just below it and at the 16-bit limits, through a slope of
// 1/256 that makes each one exact in a float: halves go away from zero, and the limits saturate.
TEST(Pixels, RoundsHalvesAwayFromZeroAndSaturates) {
    struct Expect {
        std::int32_t stored;
        std::int16_t voxel;
    };
    const Expect table[] = {
        {128, 1}, {-128, -1}, {127, 0},   {-127, 0},    {384, 2},       {-384, -2},
        {0, 0},   {640, 3},   {-640, -3}, {32767, 128}, {-32768, -128}, {383, 1},
    };
    std::vector<std::int16_t> stored;
    for (const Expect& e : table) stored.push_back(static_cast<std::int16_t>(e.stored));
    Decoded d = row_of(stored.data(), stored.size(), {16, 16, 15, true, 1.0 / 256.0, 0.0});
    std::vector<std::int16_t> got(stored.size());
    qrv::pixels::convert(d, stored.size(), got.data());
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(got[i], table[i].voxel) << "stored " << table[i].stored;

    // Saturation at both ends, and halves next to the limits.
    const struct {
        double intercept;
        std::int16_t stored;
        std::int16_t voxel;
    } limits[] = {{-0.5, -32767, -32768}, {-0.5, -32768, -32768}, {0.5, 32766, 32767},   {0.5, 32767, 32767},
                  {-1.5, -32767, -32768}, {-0.25, 32767, 32767},  {0.25, -32768, -32768}};
    for (const auto& l : limits) {
        d = row_of(&l.stored, 1, {16, 16, 15, true, 1.0, l.intercept});
        std::int16_t v = 0;
        qrv::pixels::convert(d, 1, &v);
        EXPECT_EQ(v, l.voxel) << "stored " << l.stored << " + " << l.intercept;
    }
}

// The real values beside the voxels, against the same definition without the 16-bit step: the
// stored value rescaled in double and taken as a 32-bit float, for every stored value of each
// case (the intercept and the slope each applied once).
TEST(Pixels, FloatsMatchTheirDefinition) {
    const Case cases[] = {
        {16, 12, 11, false, 1.0, -1024.0}, {16, 16, 15, true, 0.5, -0.5},   {16, 12, 15, false, 2.5, 100.25},
        {8, 8, 7, false, 1.0, -100.0},     {8, 7, 7, true, 0.1, 3.0},       {32, 32, 31, true, 1.0, -1024.0},
        {32, 24, 23, false, 0.001, 0.5},   {16, 16, 15, false, 1.0, 1.0e6}, {16, 16, 15, true, -1.5, 7.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} allocated, {} stored, high bit {}, {}, slope {}, intercept {}", c.bits_allocated,
                                 c.bits_stored, c.high_bit, c.is_signed ? "signed" : "unsigned", c.slope, c.intercept));
        const std::vector<std::uint64_t> raw = raw_words(c);
        const std::size_t word = static_cast<std::size_t>(c.bits_allocated / 8);
        std::vector<std::uint8_t> bytes(raw.size() * word);
        for (std::size_t i = 0; i < raw.size(); ++i) std::memcpy(bytes.data() + i * word, &raw[i], word);
        const Decoded d = row_of(bytes.data(), raw.size(), c);
        std::vector<float> got(raw.size() + 1, 12345.0f);
        qrv::pixels::floats_of(d, raw.size(), got.data());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const auto want =
                static_cast<float>(static_cast<double>(stored_of(d, raw[i], c.bits_allocated)) * c.slope + c.intercept);
            if (got[i] != want && wrong++ < 5)
                ADD_FAILURE() << "raw " << raw[i] << ": " << got[i] << " instead of " << want;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(got.back(), 12345.0f) << "wrote past the samples asked for";
    }
}

// The result does not depend on the pool's size.
TEST(Pixels, ConversionIsTheSameOnOneThread) {
    std::vector<std::uint16_t> stored(300000);
    std::mt19937 rng(3);
    for (auto& s : stored) s = static_cast<std::uint16_t>(rng());
    const Decoded d = row_of(stored.data(), stored.size(), {16, 16, 15, false, 0.37, -1000.5});
    std::vector<std::int16_t> many(stored.size()), one(stored.size());
    qrv::pixels::convert(d, stored.size(), many.data());
    qrv::par::with_threads(1, [&] { qrv::pixels::convert(d, stored.size(), one.data()); });
    EXPECT_EQ(many, one);
}

}  // namespace
