// Generators of files built to hurt a reader: sequences nested thousands of levels deep, headers
// declaring sizes their data cannot hold, wrong byte order, runaway items, coincident contour
// points. Each writes a new file from the phantom's good files (or from nothing).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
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

// `levels` sequences (0040,0275) (or `tag`), each holding one item that holds the next, little
// endian; with `undefined`, every sequence and item has undefined length and ends with its delimiter.
inline std::vector<std::uint8_t> nested(int levels, bool undefined, bool implicit_vr, std::uint32_t tag = 0x00400275u) {
    auto header = [&](std::vector<std::uint8_t>& b, std::uint32_t len) {
        put16(b, static_cast<std::uint16_t>(tag >> 16));
        put16(b, static_cast<std::uint16_t>(tag & 0xFFFF));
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

// A file meta group (preamble and "DICM" included) declaring `syntax`, whose group length reads
// `group_length` (the true length when 0).
inline std::vector<std::uint8_t> meta_group(const char* sop_class, const char* sop_instance, const char* syntax,
                                            std::uint32_t group_length = 0) {
    std::vector<std::uint8_t> meta;
    auto ui = [&](std::uint16_t element, std::string v) {
        if (v.size() % 2) v += '\0';
        put16(meta, 0x0002), put16(meta, element), meta.push_back('U'), meta.push_back('I');
        put16(meta, static_cast<std::uint16_t>(v.size()));
        meta.insert(meta.end(), v.begin(), v.end());
    };
    ui(0x0002, sop_class);
    ui(0x0003, sop_instance);
    ui(0x0010, syntax);
    std::vector<std::uint8_t> file(128, 0);
    for (char c : std::string("DICM")) file.push_back(static_cast<std::uint8_t>(c));
    put16(file, 0x0002), put16(file, 0x0000), file.push_back('U'), file.push_back('L'), put16(file, 4);
    put32(file, group_length != 0 ? group_length : static_cast<std::uint32_t>(meta.size()));
    file.insert(file.end(), meta.begin(), meta.end());
    return file;
}

// A Part-10 file of the deflated data set `packed`, with a file meta group naming the deflated
// transfer syntax.
inline void deflated_file(const std::filesystem::path& out, const std::vector<std::uint8_t>& packed,
                          const char* sop_class) {
    char uid[100];
    auto file =
        meta_group(sop_class, dcmGenerateUniqueIdentifier(uid), UID_DeflatedExplicitVRLittleEndianTransferSyntax);
    file.insert(file.end(), packed.begin(), packed.end());
    write_bytes(out, file);
}

// Where a deep nest of unclosed sequences sits in a slice made hostile, in front of its elements:
// right after an honest file meta group; in explicit VR in front of an implicit-VR data set, behind
// a meta group whose group length claims 0x80000000 bytes (so a reader that trusts it reads the
// nest as meta elements); in an explicit-VR data set behind a meta group that
// declares implicit VR, and the reverse; inside a deflated data set; in implicit VR inside an
// unknown-VR element of undefined length of an explicit-VR data set (which readers take for a
// sequence whose items are implicit VR).
enum class NestAt { AfterMeta, LyingMeta, ExplicitBehindImplicit, ImplicitBehindExplicit, Deflated, InsideUnknown };

inline const char* nest_at_name(NestAt at) {
    switch (at) {
        case NestAt::AfterMeta: return "after the meta";
        case NestAt::LyingMeta: return "meta length 0x80000000";
        case NestAt::ExplicitBehindImplicit: return "explicit body, implicit meta";
        case NestAt::ImplicitBehindExplicit: return "implicit body, explicit meta";
        case NestAt::Deflated: return "deflated";
        case NestAt::InsideUnknown: return "inside an unknown-VR sequence";
    }
    return "";
}

// `levels` sequence headers (0040,0275), each opening an item, all of undefined length and none
// closed, little endian.
inline std::vector<std::uint8_t> unclosed_nest(int levels, bool implicit_vr) {
    std::vector<std::uint8_t> b;
    for (int l = 0; l < levels; ++l) {
        put16(b, 0x0040), put16(b, 0x0275);
        if (!implicit_vr) b.push_back('S'), b.push_back('Q'), put16(b, 0);
        put32(b, 0xFFFFFFFF);
        put16(b, 0xFFFE), put16(b, 0xE000), put32(b, 0xFFFFFFFF);
    }
    return b;
}

// The data set of the Part-10 file `slice` as bytes in `xfer` (no meta group).
inline std::vector<std::uint8_t> data_set_bytes(const std::filesystem::path& slice, E_TransferSyntax xfer,
                                                std::string* sop_class = nullptr, std::string* sop_instance = nullptr) {
    DcmFileFormat ff;
    EXPECT_TRUE(ff.loadFile(slice.c_str()).good()) << slice;
    DcmDataset* ds = ff.getDataset();
    OFString cls, inst;
    ds->findAndGetOFString(DCM_SOPClassUID, cls);
    ds->findAndGetOFString(DCM_SOPInstanceUID, inst);
    if (sop_class) *sop_class = cls.c_str();
    if (sop_instance) *sop_instance = inst.c_str();
    const auto tmp = std::filesystem::path(slice).concat(fmt::format(".{}.bare", static_cast<int>(xfer)));
    EXPECT_TRUE(ds->saveFile(tmp.c_str(), xfer).good());
    auto b = read_bytes(tmp);
    std::filesystem::remove(tmp);
    return b;
}

// The slice `slice` (a Part-10 file) written to `out` with `levels` unclosed sequence levels placed
// as `at` says, in front of its own elements.
inline std::filesystem::path deep_slice(const std::filesystem::path& slice, const std::filesystem::path& out,
                                        int levels, NestAt at) {
    const bool implicit_body = at == NestAt::LyingMeta || at == NestAt::ImplicitBehindExplicit;
    std::string cls, inst;
    auto body = data_set_bytes(slice, implicit_body ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit, &cls, &inst);
    // Behind a lying meta group the nest is in explicit VR, as the meta group's reader reads it.
    auto nest = unclosed_nest(levels, at == NestAt::ImplicitBehindExplicit || at == NestAt::InsideUnknown);
    if (at == NestAt::InsideUnknown) {
        std::vector<std::uint8_t> un;
        put16(un, 0x0009), put16(un, 0x1010), un.push_back('U'), un.push_back('N'), put16(un, 0);
        put32(un, 0xFFFFFFFF);
        put16(un, 0xFFFE), put16(un, 0xE000), put32(un, 0xFFFFFFFF);
        nest.insert(nest.begin(), un.begin(), un.end());
    }
    nest.insert(nest.end(), body.begin(), body.end());
    const char* syntax = UID_LittleEndianExplicitTransferSyntax;
    switch (at) {
        case NestAt::AfterMeta:
        case NestAt::ImplicitBehindExplicit:
        case NestAt::InsideUnknown: break;
        case NestAt::LyingMeta:
        case NestAt::ExplicitBehindImplicit: syntax = UID_LittleEndianImplicitTransferSyntax; break;
        case NestAt::Deflated:
            syntax = UID_DeflatedExplicitVRLittleEndianTransferSyntax;
            nest = deflate_raw({nest}, {1});
            break;
    }
    auto file = meta_group(cls.c_str(), inst.c_str(), syntax, at == NestAt::LyingMeta ? 0x80000000u : 0);
    file.insert(file.end(), nest.begin(), nest.end());
    write_bytes(out, file);
    return out;
}

// One member of the family of nested slices: a source image, a nest's depth and where it sits. A
// closed nest of at most 64 levels (a Request Attributes Sequence whose item holds the next level,
// written by the toolkit in one of the uncompressed encodings) is a good file; an unclosed one of
// more is hostile.
struct NestCase {
    std::filesystem::path source;
    int levels = 0;
    NestAt at = NestAt::AfterMeta;
    bool closed = false;  // a good file: it must open
    bool undefined = false;
    E_TransferSyntax xfer = EXS_LittleEndianExplicit;  // a closed nest's encoding
};

// Draws a member: a third are closed nests of 1 to 62 levels, the rest unclosed ones of 65 to
// 20,000 levels (log-uniform) at any of the places above.
inline NestCase draw_nest_case(std::mt19937& rng, const std::vector<std::filesystem::path>& sources) {
    NestCase c;
    c.source = sources[std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(rng)];
    c.closed = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    c.undefined = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    if (c.closed) {
        c.levels = std::uniform_int_distribution<int>(1, 62)(rng);
        const E_TransferSyntax xfers[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit};
        c.xfer = xfers[std::uniform_int_distribution<int>(0, 2)(rng)];
        return c;
    }
    c.levels =
        static_cast<int>(std::exp(std::uniform_real_distribution<double>(std::log(65.0), std::log(20'000.0))(rng)));
    c.at = static_cast<NestAt>(std::uniform_int_distribution<int>(0, 5)(rng));
    return c;
}

// The member's file at `out`.
inline std::filesystem::path nest_case_file(const NestCase& c, const std::filesystem::path& out) {
    if (!c.closed) return deep_slice(c.source, out, c.levels, c.at);
    DcmFileFormat ff;
    EXPECT_TRUE(ff.loadFile(c.source.c_str()).good()) << c.source;
    DcmItem* holder = ff.getDataset();
    for (int l = 0; l < c.levels; ++l) {
        auto* sq = new DcmSequenceOfItems(DcmTag(DCM_RequestAttributesSequence));
        auto* item = new DcmItem();
        sq->insert(item);
        holder->insert(sq, true);
        holder = item;
    }
    holder->putAndInsertString(DCM_RequestedProcedureID, "DEEPEST");
    EXPECT_TRUE(ff.saveFile(out.c_str(), c.xfer, c.undefined ? EET_UndefinedLength : EET_ExplicitLength).good());
    return out;
}

// The encodings a slice with too long pixel data is written in.
enum class PixelSyntax { ExplicitLe, ImplicitLe, ExplicitBe, Deflated };

inline const char* pixel_syntax_name(PixelSyntax s) {
    switch (s) {
        case PixelSyntax::ExplicitLe: return "explicit LE";
        case PixelSyntax::ImplicitLe: return "implicit LE";
        case PixelSyntax::ExplicitBe: return "explicit BE";
        case PixelSyntax::Deflated: return "deflated";
    }
    return "";
}

// The slice `slice` (native pixel data as its last element) written to `out` in `syntax` with
// its Pixel Data declaring `extra` bytes more than the image holds. The uncompressed files hold
// them (zeros, sparse: a file of gigabytes costs no disk); a deflated one holds at most 1 MiB of
// them, its declared length judged before anything is inflated that far.
inline std::filesystem::path long_pixels_slice(const std::filesystem::path& slice, const std::filesystem::path& out,
                                               std::uint64_t extra, PixelSyntax syntax) {
    DcmFileFormat ff;
    EXPECT_TRUE(ff.loadFile(slice.c_str()).good()) << slice;
    DcmElement* pd = nullptr;
    EXPECT_TRUE(ff.getDataset()->findAndGetElement(DCM_PixelData, pd).good());
    const std::uint64_t need = pd != nullptr ? pd->getLength() : 0;
    const std::uint64_t length = need + extra;
    const bool big = syntax == PixelSyntax::ExplicitBe;
    const auto length_bytes = [&] {
        const auto l = static_cast<std::uint32_t>(length);
        std::vector<std::uint8_t> b;
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(l >> (big ? 24 - 8 * k : 8 * k)));
        return b;
    }();
    if (syntax == PixelSyntax::Deflated) {
        std::string cls, inst;
        auto body = data_set_bytes(slice, EXS_LittleEndianExplicit, &cls, &inst);
        std::copy(length_bytes.begin(), length_bytes.end(), body.end() - static_cast<std::ptrdiff_t>(need) - 4);
        body.resize(body.size() + std::min<std::uint64_t>(extra, std::uint64_t{1} << 20), 0);
        auto file = meta_group(cls.c_str(), inst.c_str(), UID_DeflatedExplicitVRLittleEndianTransferSyntax);
        const auto packed = deflate_raw({body}, {1});
        file.insert(file.end(), packed.begin(), packed.end());
        write_bytes(out, file);
        return out;
    }
    const E_TransferSyntax xfer = syntax == PixelSyntax::ExplicitLe   ? EXS_LittleEndianExplicit
                                  : syntax == PixelSyntax::ImplicitLe ? EXS_LittleEndianImplicit
                                                                      : EXS_BigEndianExplicit;
    EXPECT_TRUE(ff.saveFile(out.c_str(), xfer).good());
    const std::uint64_t length_at = std::filesystem::file_size(out) - need - 4;
    {
        std::fstream f(out, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(length_at));
        f.write(reinterpret_cast<const char*>(length_bytes.data()), 4);
    }
    std::filesystem::resize_file(out, length_at + 4 + length);
    return out;
}

}  // namespace qrv::testing::hostile
