// A seeded generator of RT Dose files rebuilt from a real dose: its values stored again at 16 or
// 32 bits, signed or unsigned, at a random share of the stored range, with a few voxels set to a
// limit of the stored width (a writer's saturation), a few set far beyond every other voxel, or
// none (a good dose, which nothing may name). The truth comes from the construction: which voxels
// were set and the largest of the others.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

namespace qrv::testing::dose_values {

enum class Family : std::uint8_t { Good, AtTheLargest, AtTheSignedLargest, AtTheLeast, FarBeyond };
inline constexpr std::array<Family, 5> kFamilies{Family::Good, Family::AtTheLargest, Family::AtTheSignedLargest,
                                                 Family::AtTheLeast, Family::FarBeyond};

inline std::string_view family_name(Family f) {
    switch (f) {
        case Family::Good: return "good";
        case Family::AtTheLargest: return "at the largest";
        case Family::AtTheSignedLargest: return "at the signed largest";
        case Family::AtTheLeast: return "at the signed least";
        case Family::FarBeyond: return "far beyond";
    }
    return "";
}

struct Case {
    Family family = Family::Good;
    std::string what;
    int bits = 32;
    bool is_signed = false;
    std::size_t planted = 0;  // voxels set to an impossible value
    double rest_max = 0.0;    // the largest dose of the other voxels, in the file's units
    double scaling = 1.0;
};

// Writes `out`: the real dose `real` (an uncompressed RT Dose) stored again as `family` asks,
// drawn from `rng`. Fails (empty `what`) when the real file does not read.
inline Case make(Family family, std::mt19937_64& rng, const std::filesystem::path& real,
                 const std::filesystem::path& out) {
    Case c;
    c.family = family;
    DcmFileFormat file;
    if (file.loadFile(real.c_str()).bad()) return c;
    DcmDataset& ds = *file.getDataset();
    Uint16 rows = 0, cols = 0, bits_in = 0;
    Sint32 frames = 1;
    ds.findAndGetUint16(DCM_Rows, rows);
    ds.findAndGetUint16(DCM_Columns, cols);
    ds.findAndGetUint16(DCM_BitsAllocated, bits_in);
    ds.findAndGetSint32(DCM_NumberOfFrames, frames);
    const std::size_t n = std::size_t{rows} * cols * static_cast<std::size_t>(std::max<Sint32>(1, frames));
    std::vector<double> values(n, 0.0);
    if (bits_in == 32) {
        const Uint32* p = nullptr;
        if (ds.findAndGetUint32Array(DCM_PixelData, p).bad() || p == nullptr) {
            // Pixel data read as words: two per value, the low one first.
            const Uint16* w = nullptr;
            if (ds.findAndGetUint16Array(DCM_PixelData, w).bad() || w == nullptr) return c;
            for (std::size_t i = 0; i < n; ++i)
                values[i] = double(std::uint32_t{w[2 * i]} | std::uint32_t{w[2 * i + 1]} << 16);
        } else {
            for (std::size_t i = 0; i < n; ++i) values[i] = p[i];
        }
    } else {
        const Uint16* w = nullptr;
        if (ds.findAndGetUint16Array(DCM_PixelData, w).bad() || w == nullptr) return c;
        for (std::size_t i = 0; i < n; ++i) values[i] = w[i];
    }
    Float64 scaling_in = 1.0;
    ds.findAndGetFloat64(DCM_DoseGridScaling, scaling_in);
    const double top = *std::max_element(values.begin(), values.end());
    const double dose_top = top * scaling_in;

    std::uniform_int_distribution<int> coin(0, 1);
    c.bits = coin(rng) == 0 ? 16 : 32;
    c.is_signed = family == Family::AtTheLeast || (family != Family::AtTheSignedLargest && coin(rng) == 0);
    if (family == Family::AtTheSignedLargest) c.is_signed = false;
    const double half = std::ldexp(1.0, c.bits - 1);
    const double largest = c.is_signed ? half - 1.0 : 2.0 * half - 1.0;
    // The real values at a share of the range: up to 40 % of it (20 % below the signed type's
    // largest value in an unsigned one, 40 % of that), or below a thousandth of the largest for
    // values planted far beyond them.
    const double share =
        family == Family::FarBeyond
            ? std::exp(std::uniform_real_distribution<double>(std::log(1e-5), std::log(5e-4))(rng))
            : std::uniform_real_distribution<double>(0.01, family == Family::AtTheSignedLargest ? 0.2 : 0.4)(rng);
    const double stored_top = std::max(20.0, std::floor(share * largest));
    std::vector<double> stored(n);
    for (std::size_t i = 0; i < n; ++i) stored[i] = std::round(values[i] / top * stored_top);
    c.scaling = dose_top / stored_top;

    std::uniform_int_distribution<std::size_t> voxel(0, n - 1);
    c.planted = family == Family::Good ? 0 : std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    double value = 0.0;
    switch (family) {
        case Family::Good: break;
        case Family::AtTheLargest: value = largest; break;
        case Family::AtTheSignedLargest: value = half - 1.0; break;
        case Family::AtTheLeast: value = -half; break;
        case Family::FarBeyond: {
            // More than a thousand times the rest, below the largest value.
            const double lo = std::max(1001.0 * stored_top, 0.5 * largest);
            value = std::floor(std::uniform_real_distribution<double>(lo, 0.99 * largest)(rng));
            break;
        }
    }
    std::vector<std::size_t> at;
    while (at.size() < c.planted) {
        const std::size_t i = voxel(rng);
        if (std::find(at.begin(), at.end(), i) == at.end()) at.push_back(i);
    }
    for (std::size_t i : at) stored[i] = value;
    c.what = fmt::format("{} {}-bit {}, {} voxel(s) at {}, the rest up to {} stored", family_name(family), c.bits,
                         c.is_signed ? "signed" : "unsigned", c.planted, value, stored_top);

    std::vector<Uint16> words;
    words.reserve(n * (c.bits == 32 ? 2 : 1));
    for (const double v : stored) {
        const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
        words.push_back(static_cast<Uint16>(u & 0xFFFF));
        if (c.bits == 32) words.push_back(static_cast<Uint16>(u >> 16));
    }
    ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(c.bits));
    ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(c.bits));
    ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(c.bits - 1));
    ds.putAndInsertUint16(DCM_PixelRepresentation, c.is_signed ? 1 : 0);
    ds.putAndInsertString(DCM_DoseGridScaling, fmt::format("{:.10g}", c.scaling).c_str());
    c.scaling = std::stod(fmt::format("{:.10g}", c.scaling));
    c.rest_max = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::find(at.begin(), at.end(), i) == at.end()) c.rest_max = std::max(c.rest_max, stored[i] * c.scaling);
    ds.putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
    if (file.saveFile(out.c_str(), ds.getOriginalXfer()).bad()) c.what.clear();
    return c;
}

// The real unsigned 32-bit dose `real` written to `out` with the voxels `at` set to 2³¹ − 1, a
// signed writer's saturation; false when it does not read or write.
inline bool write_signed_saturation(const std::filesystem::path& real, const std::filesystem::path& out,
                                    const std::vector<std::size_t>& at) {
    DcmFileFormat file;
    if (file.loadFile(real.c_str()).bad()) return false;
    DcmDataset& ds = *file.getDataset();
    Uint16 bits = 0, sign = 1;
    ds.findAndGetUint16(DCM_BitsAllocated, bits);
    ds.findAndGetUint16(DCM_PixelRepresentation, sign);
    const Uint16* w = nullptr;
    unsigned long count = 0;
    if (bits != 32 || sign != 0 || ds.findAndGetUint16Array(DCM_PixelData, w, &count).bad() || w == nullptr)
        return false;
    std::vector<Uint16> words(w, w + count);
    for (const std::size_t i : at) {
        if (2 * i + 1 >= words.size()) return false;
        words[2 * i] = 0xFFFF, words[2 * i + 1] = 0x7FFF;
    }
    return ds.putAndInsertUint16Array(DCM_PixelData, words.data(), words.size()).good() &&
           file.saveFile(out.c_str(), ds.getOriginalXfer()).good();
}

// Where the real rebuilt doses put their six saturated voxels.
inline const std::vector<std::size_t> kSixVoxels{3, 77, 310, 640, 901, 1402};

}  // namespace qrv::testing::dose_values
