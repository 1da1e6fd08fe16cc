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
#include <zlib.h>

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

// A raw deflate stream of `parts` in order, each repeated `times[i]` times (so that a stream of
// gigabytes is made without holding them).
inline std::vector<std::uint8_t> deflate_raw(const std::vector<std::vector<std::uint8_t>>& parts,
                                             const std::vector<std::size_t>& times) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> packed, buf(1 << 16);
    auto feed = [&](const std::uint8_t* p, std::size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            packed.insert(packed.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t k = 0; k < times[i]; ++k) feed(parts[i].data(), parts[i].size(), Z_NO_FLUSH);
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return packed;
}

// A Part-10 file of the deflated data set `packed`, with a file meta group naming the deflated
// transfer syntax.
inline void deflated_file(const std::filesystem::path& out, const std::vector<std::uint8_t>& packed,
                          const char* sop_class) {
    char uid[100];
    std::vector<std::uint8_t> meta;
    auto ui = [&](std::uint16_t element, std::string v) {
        if (v.size() % 2) v += '\0';
        put16(meta, 0x0002), put16(meta, element), meta.push_back('U'), meta.push_back('I');
        put16(meta, static_cast<std::uint16_t>(v.size()));
        meta.insert(meta.end(), v.begin(), v.end());
    };
    ui(0x0002, sop_class);
    ui(0x0003, dcmGenerateUniqueIdentifier(uid));
    ui(0x0010, UID_DeflatedExplicitVRLittleEndianTransferSyntax);
    std::vector<std::uint8_t> file(128, 0);
    for (char c : std::string("DICM")) file.push_back(static_cast<std::uint8_t>(c));
    put16(file, 0x0002), put16(file, 0x0000), file.push_back('U'), file.push_back('L'), put16(file, 4);
    put32(file, static_cast<std::uint32_t>(meta.size()));
    file.insert(file.end(), meta.begin(), meta.end());
    file.insert(file.end(), packed.begin(), packed.end());
    write_bytes(out, file);
}

}  // namespace qrv::testing::hostile
