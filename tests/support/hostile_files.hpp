// Generators of files built to hurt a reader: sequences nested thousands of levels deep, headers
// declaring sizes their data cannot hold, wrong byte order, runaway items, coincident contour
// points. Each writes a new file from the phantom's good files (or from nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qrv::testing::hostile {

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// `levels` sequences (0040,0275), each holding one item that holds the next, little endian;
// with `undefined`, every sequence and item has undefined length and ends with its delimiter.
inline std::vector<std::uint8_t> nested(int levels, bool undefined, bool implicit_vr) {
    auto header = [&](std::vector<std::uint8_t>& b, std::uint32_t len) {
        put16(b, 0x0040);
        put16(b, 0x0275);
        if (!implicit_vr) {
            b.push_back('S');
            b.push_back('Q');
            put16(b, 0);
        }
        put32(b, len);
    };
    std::vector<std::uint8_t> b;
    if (undefined) {
        for (int l = 0; l < levels; ++l) {
            header(b, 0xFFFFFFFF);
            put16(b, 0xFFFE), put16(b, 0xE000), put32(b, 0xFFFFFFFF);
        }
        for (int l = 0; l < levels; ++l) {
            put16(b, 0xFFFE), put16(b, 0xE00D), put32(b, 0);
            put16(b, 0xFFFE), put16(b, 0xE0DD), put32(b, 0);
        }
        return b;
    }
    // Defined lengths: level l holds the levels below it, each a sequence header and an item header.
    const std::uint32_t per_level = (implicit_vr ? 8u : 12u) + 8u;
    for (int l = 0; l < levels; ++l) {
        const auto below = static_cast<std::uint32_t>(levels - l - 1) * per_level;
        header(b, 8 + below);
        put16(b, 0xFFFE), put16(b, 0xE000), put32(b, below);
    }
    return b;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A small valid Part-10 file (patient name only) with the nested sequences appended to its data set.
inline std::filesystem::path nested_file(const std::filesystem::path& dir, int levels, bool undefined,
                                         bool implicit_vr) {
    const auto path = dir / fmt::format("nested_{}_{}_{}.dcm", levels, undefined, implicit_vr);
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    char uid[100];
    ds->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertString(DCM_PatientName, "Deep^Nest");
    EXPECT_TRUE(file.saveFile(path.c_str(), implicit_vr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit).good());
    const auto tail = nested(levels, undefined, implicit_vr);
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    return path;
}

}  // namespace qrv::testing::hostile
