#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::dicomfile {
namespace {

using qrv::testing::FailsWith;
using ::testing::HasSubstr;

using qrv::testing::TempDir;
namespace fs = std::filesystem;

// Element headers built by hand, in one encoding.
class Bytes {
public:
    explicit Bytes(Enc enc) : enc_(enc) {}
    // One element with a short-length VR ("CS" etc.), or any VR when implicit.
    Bytes& el(std::uint16_t g, std::uint16_t e, const std::string& value, const char* vr = "CS") {
        tag(g, e);
        if (enc_ == Enc::ImplicitLe) {
            u32(static_cast<std::uint32_t>(value.size()));
        } else {
            b_.push_back(static_cast<std::uint8_t>(vr[0]));
            b_.push_back(static_cast<std::uint8_t>(vr[1]));
            u16(static_cast<std::uint16_t>(value.size()));
        }
        b_.insert(b_.end(), value.begin(), value.end());
        return *this;
    }
    // One element with a 32-bit length VR (explicit) and the given length field.
    Bytes& long_el(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t length, std::size_t value_bytes) {
        tag(g, e);
        b_.push_back(static_cast<std::uint8_t>(vr[0]));
        b_.push_back(static_cast<std::uint8_t>(vr[1]));
        u16(0);
        u32(length);
        b_.insert(b_.end(), value_bytes, 0);
        return *this;
    }
    Bytes& raw(std::initializer_list<std::uint8_t> v) {
        b_.insert(b_.end(), v);
        return *this;
    }
    Bytes& tag(std::uint16_t g, std::uint16_t e) {
        u16(g);
        u16(e);
        return *this;
    }
    Bytes& tag(const DcmTagKey& t) { return tag(t.getGroup(), t.getElement()); }
    Bytes& el(const DcmTagKey& t, const std::string& value, const char* vr = "CS") {
        return el(t.getGroup(), t.getElement(), value, vr);
    }
    Bytes& long_el(const DcmTagKey& t, const char* vr, std::uint32_t length, std::size_t value_bytes) {
        return long_el(t.getGroup(), t.getElement(), vr, length, value_bytes);
    }
    Bytes& u16(std::uint16_t v) {
        if (enc_ == Enc::ExplicitBe) {
            b_.push_back(static_cast<std::uint8_t>(v >> 8));
            b_.push_back(static_cast<std::uint8_t>(v));
        } else {
            b_.push_back(static_cast<std::uint8_t>(v));
            b_.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        if (enc_ == Enc::ExplicitBe) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        } else {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        }
        return *this;
    }
    // The Pixel Data header with a short value, so a walk has something to find.
    Bytes& pixels() {
        if (enc_ == Enc::ImplicitLe) return el(DCM_PixelData, "\1\2\3\4");
        return long_el(DCM_PixelData, "OW", 4, 4);
    }
    const std::vector<std::uint8_t>& bytes() const { return b_; }
    std::size_t size() const { return b_.size(); }

private:
    Enc enc_;
    std::vector<std::uint8_t> b_;
};

// A plausible header of `n` elements in group 0x0008 and above.
Bytes header(Enc enc, int n) {
    Bytes b(enc);
    const DcmTagKey tags[] = {DCM_SOPClassUID, DCM_SOPInstanceUID,   DCM_Modality,         DCM_PatientName,
                              DCM_PatientID,   DCM_StudyInstanceUID, DCM_SeriesInstanceUID};
    const char* vrs[] = {"UI", "UI", "CS", "PN", "LO", "UI", "UI"};
    const char* values[] = {UID_CTImageStorage, "1.2.3.4", "CT", "Doe^Jane", "ID42", "1.2.3", "1.2.3.5"};
    for (int i = 0; i < n; ++i) {
        std::string v = values[i];
        if (v.size() % 2) v += (vrs[i][0] == 'U' ? '\0' : ' ');
        b.el(tags[i], v, vrs[i]);
    }
    return b;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Tags of a private group (odd group 0009) that no test data holds: DCMTK has no names for them.
const DcmTagKey kPrivateAbsent(0x0009, 0x0001);
const DcmTagKey kPrivateCreatorAbsent(0x0009, 0x0010);

TEST(DicomfileWalk, CountsElementsAndFindsTheSoughtTag) {
    for (Enc enc : {Enc::ImplicitLe, Enc::ExplicitLe, Enc::ExplicitBe}) {
        Bytes b = header(enc, 5);
        const std::size_t at = b.size();
        b.pixels();
        EXPECT_EQ(walk(b.bytes(), enc, DCM_PixelData), (Walk{at, 5})) << uid_of(enc);
        EXPECT_EQ(walk(b.bytes(), enc, std::nullopt), (Walk{std::nullopt, 6})) << uid_of(enc);
        // A tag that is not there: the whole data is walked.
        EXPECT_EQ(walk(b.bytes(), enc, kPrivateAbsent), (Walk{std::nullopt, 6})) << uid_of(enc);
    }
    EXPECT_EQ(walk(std::vector<std::uint8_t>(7, 0x08), Enc::ImplicitLe, std::nullopt), Walk{});
}

TEST(DicomfileWalk, StopsAtTheFirstUnwalkableElement) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t expected;
        Enc enc = Enc::ExplicitLe;
    };
    std::vector<Case> cases;
    // Undefined length, implicit and explicit ((0010,0011) is newer than DCMTK's dictionary).
    cases.push_back({"implicit undefined length",
                     header(Enc::ImplicitLe, 2).tag(DCM_PatientName).u32(0xFFFFFFFF).raw({0, 0, 0, 0, 0, 0, 0, 0}), 2,
                     Enc::ImplicitLe});
    cases.push_back(
        {"explicit SQ undefined length", header(Enc::ExplicitLe, 3).long_el(0x0010, 0x0011, "SQ", 0xFFFFFFFF, 8), 3});
    // Tags out of order, and a repeated tag.
    cases.push_back({"descending tag", header(Enc::ExplicitLe, 4).el(DCM_RETIRED_LengthToEnd, "AB"), 4});
    cases.push_back({"repeated tag", header(Enc::ExplicitLe, 2).el(DCM_SOPInstanceUID, "AB"), 2});
    // An explicit VR that is neither a long-length VR nor two upper-case letters.
    cases.push_back({"lower-case VR", header(Enc::ExplicitLe, 3).el(DCM_PatientName, "AB", "cs"), 3});
    cases.push_back({"digit VR", header(Enc::ExplicitLe, 3).el(DCM_PatientName, "AB", "C1"), 3});
    // A value running past the end is not counted.
    cases.push_back(
        {"past the end", header(Enc::ImplicitLe, 3).tag(DCM_PatientName).u32(100).raw({1, 2}), 3, Enc::ImplicitLe});
    cases.push_back(
        {"long VR header cut", header(Enc::ExplicitLe, 3).tag(DCM_PatientName).raw({'O', 'B', 0, 0, 9, 0}), 3});
    // Fewer than 8 bytes after an element end the walk.
    cases.push_back({"short tail", header(Enc::ExplicitLe, 3).raw({0x10, 0, 0x10, 0, 'P', 'N', 0}), 3});
    for (auto& c : cases) {
        EXPECT_EQ(walk(c.bytes.bytes(), c.enc, DCM_PixelData), (Walk{std::nullopt, c.expected})) << c.name;
    }
}

TEST(DicomfileSniff, NeedsMoreThanThreeElementsBeforePixelData) {
    for (Enc enc : {Enc::ImplicitLe, Enc::ExplicitLe, Enc::ExplicitBe}) {
        Bytes three = header(enc, 3);
        three.pixels();
        EXPECT_FALSE(sniff(three.bytes())) << uid_of(enc);
        Bytes four = header(enc, 4);
        const std::size_t at = four.size();
        four.pixels();
        auto s = sniff(four.bytes());
        ASSERT_TRUE(s) << uid_of(enc);
        EXPECT_EQ(s->first, enc);
        EXPECT_EQ(s->second, (Walk{at, 4}));
    }
    EXPECT_FALSE(sniff(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(sniff(std::vector<std::uint8_t>{8, 0, 0x16, 0, 'U', 'I', 2}));
}

TEST(DicomfileSniff, FirstGroupDecidesWhichCandidatesAreTried) {
    // Group 0x0008 written little endian reads as 0x0800 big endian: only little endian is tried.
    Bytes le = header(Enc::ExplicitLe, 6);
    auto s = sniff(le.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, Enc::ExplicitLe);
    // Big-endian elements whose first group reads 0x0008 in little endian: big endian would walk
    // them all, but its own reading of that group (0x0800) rules it out.
    Bytes odd_be(Enc::ExplicitBe);
    for (std::uint16_t g : {0x0800, 0x0810, 0x0820, 0x0830, 0x0840}) odd_be.el(g, 0x0001, "AB");
    EXPECT_EQ(walk(odd_be.bytes(), Enc::ExplicitBe, DCM_PixelData).elements, 5u);
    EXPECT_FALSE(sniff(odd_be.bytes()));
    // Written big endian, the little-endian candidates see 0x0800 and are skipped.
    Bytes be = header(Enc::ExplicitBe, 6);
    s = sniff(be.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, Enc::ExplicitBe);
    // An odd first group, group 0 and a group above 0x0020 rule out every candidate.
    for (std::uint16_t g : {0x0001, 0x0000, 0x0022, 0x0009}) {
        Bytes b(Enc::ExplicitLe);
        b.el(g, 0x0010, "AB")
            .el(0x0028, 0x0010, "AB")
            .el(0x0028, 0x0011, "AB")
            .el(0x0028, 0x0012, "AB")
            .el(0x0028, 0x0013, "AB");
        EXPECT_FALSE(sniff(b.bytes())) << g;
    }
}

TEST(DicomfileSniff, EqualCountsGoToTheLaterEncoding) {
    // An explicit OB element whose value length is chosen so that the implicit reading ("OB\0\0"
    // as a 32-bit length) ends at the same byte: both encodings walk the same elements.
    const std::uint32_t implicit_len = 'O' | ('B' << 8);
    Bytes b(Enc::ExplicitLe);
    for (std::uint16_t e = 1; e <= 5; ++e) b.long_el(0x0008, e, "OB", implicit_len - 4, implicit_len - 4);
    const std::size_t at = b.size();
    b.long_el(DCM_PixelData, "OB", 0, 0);
    EXPECT_EQ(walk(b.bytes(), Enc::ImplicitLe, DCM_PixelData), (Walk{at, 5}));
    EXPECT_EQ(walk(b.bytes(), Enc::ExplicitLe, DCM_PixelData), (Walk{at, 5}));
    auto s = sniff(b.bytes());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, Enc::ExplicitLe);
}

// UN carries a 32-bit length after two reserved bytes, as OB does: a bare data set that writes
// its elements as UN (as some converters write nearly all of them) is walked element by element
// in its own encoding, found so by the sniff, and read with every value at its length.
TEST(DicomfileSniff, UnknownVrElementsHaveA32BitLength) {
    TempDir dir;
    const DcmTagKey unknown[] = {DCM_PatientName, DCM_PatientID, DCM_RETIRED_OtherPatientIDs, DCM_BodyPartExamined};
    for (Enc enc : {Enc::ExplicitLe, Enc::ExplicitBe})
        for (std::uint32_t length : {0u, 2u, 258u, 70'000u}) {
            SCOPED_TRACE(fmt::format("{}, UN values of {} bytes", uid_of(enc), length));
            Bytes b = header(enc, 2);
            for (const DcmTagKey& t : unknown) b.long_el(t, "UN", length, length);
            const std::size_t at = b.size();
            b.pixels();
            EXPECT_EQ(walk(b.bytes(), enc, DCM_PixelData), (Walk{at, 6}));
            const auto s = sniff(b.bytes());
            ASSERT_TRUE(s);
            EXPECT_EQ(s->first, enc);
            EXPECT_EQ(s->second, (Walk{at, 6}));

            const fs::path p = dir / fmt::format("bare-un-{}-{}", static_cast<int>(enc), length);
            write_bytes(p, b.bytes());
            auto f = open(p);
            ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
            DcmDataset& ds = *(*f)->getDataset();
            EXPECT_TRUE(ds.tagExists(DCM_PixelData));
            for (const DcmTagKey& t : unknown) {
                DcmElement* el = nullptr;
                ASSERT_TRUE(ds.findAndGetElement(t, el).good()) << t.toString();
                EXPECT_EQ(el->getLength(), length) << t.toString();
            }
        }
}

TEST(DicomfileOpen, BareDataSetsReadInTheirOwnEncoding) {
    TempDir dir;
    for (Enc enc : {Enc::ImplicitLe, Enc::ExplicitLe, Enc::ExplicitBe}) {
        const fs::path p = dir / fmt::format("bare-{}", static_cast<int>(enc));
        Bytes four = header(enc, 4);
        four.pixels();
        write_bytes(p, four.bytes());
        auto f = open(p);
        ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
        DcmDataset& ds = *(*f)->getDataset();
        EXPECT_EQ(loader::str_of(ds, DCM_PatientName), "Doe^Jane");
        EXPECT_EQ(loader::str_of(ds, DCM_Modality), "CT");
        EXPECT_TRUE(ds.tagExists(DCM_PixelData));
        OFString ts, sop_class, sop_instance;
        (*f)->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
        (*f)->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, sop_class);
        (*f)->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, sop_instance);
        EXPECT_EQ(std::string(ts.c_str()), uid_of(enc));
        EXPECT_EQ(std::string(sop_class.c_str()), UID_CTImageStorage);
        EXPECT_EQ(std::string(sop_instance.c_str()), "1.2.3.4");

        // Stopping before Pixel Data leaves it out; a stop tag that is absent reads everything.
        auto head = open(p, DCM_PixelData);
        ASSERT_TRUE(head);
        EXPECT_FALSE((*head)->getDataset()->tagExists(DCM_PixelData));
        EXPECT_EQ(loader::str_of(*(*head)->getDataset(), DCM_PatientName), "Doe^Jane");
        auto all = open(p, kPrivateCreatorAbsent);
        ASSERT_TRUE(all);
        EXPECT_TRUE((*all)->getDataset()->tagExists(DCM_PixelData));
    }
    // Three elements before Pixel Data are not enough.
    const fs::path three = dir / "three";
    Bytes b = header(Enc::ExplicitLe, 3);
    b.pixels();
    write_bytes(three, b.bytes());
    EXPECT_THAT(open(three),
                FailsWith(ErrorKind::Failed,
                          fmt::format("{} has no DICOM file header and does not begin with a readable data set element",
                                      three.string())));
}

TEST(DicomfileOpen, ErrorsCarryTheirContext) {
    TempDir dir;
    const fs::path good = dir / "good.dcm";
    qrv::testing::SliceSpec spec;
    spec.rows = spec.cols = 32;
    qrv::testing::write_slice(good, spec);
    std::string bytes = *fsio::read_all(good);
    ASSERT_EQ(bytes.substr(128, 4), "DICM");

    // Missing file: both the toolkit and the header test fail, so the error is the read.
    const fs::path missing = dir / "missing.dcm";
    EXPECT_THAT(open(missing),
                FailsWith(ErrorKind::NotFound, fmt::format("read {}: No such file or directory", missing.string())));

    // Empty and tiny files have no header and no readable element.
    for (std::string content : {std::string(), std::string("DIC"), std::string(7, '\x08')}) {
        const fs::path p = dir / "tiny";
        ASSERT_TRUE(fsio::write_atomic(p, content));
        EXPECT_THAT(open(p), FailsWith(ErrorKind::Failed,
                                       fmt::format("{} has no DICOM file header and does not begin with a readable "
                                                   "data set element",
                                                   p.string())));
    }

    // "DICM" at offset 0 (no preamble) reads like the full file.
    const fs::path no_preamble = dir / "no-preamble.dcm";
    ASSERT_TRUE(fsio::write_atomic(no_preamble, bytes.substr(128)));
    auto f = open(no_preamble);
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    EXPECT_EQ(loader::str_of(*(*f)->getDataset(), DCM_PatientName), "Test^Patient");

    // A damaged Part-10 file fails with "open" and is never re-read as a bare data set, with or
    // without the preamble.
    for (std::size_t skip : {std::size_t{0}, std::size_t{128}}) {
        const fs::path damaged = dir / fmt::format("damaged-{}.dcm", skip);
        std::string cut = bytes.substr(skip, bytes.size() - skip - 1000);
        ASSERT_TRUE(fsio::write_atomic(damaged, cut));
        auto r = open(damaged);
        ASSERT_FALSE(r) << damaged;
        EXPECT_EQ(r.error().outer(), fmt::format("open {}", damaged.string()));
        EXPECT_NE(r.error().root(), "");
        // Garbage inside the meta group.
        std::string garbled = bytes.substr(skip);
        for (std::size_t i = 132 - skip + 8; i < 132 - skip + 40; ++i) garbled[i] = '\xFF';
        ASSERT_TRUE(fsio::write_atomic(damaged, garbled));
        r = open(damaged);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outer(), fmt::format("open {}", damaged.string()));
    }
}

TEST(DicomfileOpen, RealFilesWithoutFileHeader) {
    const fs::path real(qrv::testing::real_data_dir());
    // This copy of a CT slice without meta starts with one stray byte, so no element can be read
    // from offset 0; without that byte it reads like the original with its file header.
    const fs::path no_meta = real / "pydicom-edgecases/no_meta.dcm";
    EXPECT_THAT(open(no_meta),
                FailsWith(ErrorKind::Failed,
                          fmt::format("{} has no DICOM file header and does not begin with a readable data set element",
                                      no_meta.string())));
    TempDir dir;
    ASSERT_TRUE(fsio::write_atomic(dir / "no_meta.dcm", fsio::read_all(no_meta)->substr(1)));
    auto f = open(dir / "no_meta.dcm");
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    OFString ts;
    (*f)->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
    EXPECT_EQ(std::string(ts.c_str()), UID_LittleEndianExplicitTransferSyntax);
    auto with_meta = open(real / "pydicom-edgecases/CT_small.dcm");
    ASSERT_TRUE(with_meta);
    for (const DcmTagKey& t : {DCM_PatientName, DCM_Rows, DCM_ImagePositionPatient, DCM_SOPInstanceUID}) {
        ASSERT_TRUE(loader::str_of(*(*f)->getDataset(), t)) << t.toString();
        EXPECT_EQ(loader::str_of(*(*f)->getDataset(), t), loader::str_of(*(*with_meta)->getDataset(), t))
            << t.toString();
    }

    auto rt = open(real / "pydicom-rt/rtstruct.dcm", DCM_PixelData);
    ASSERT_TRUE(rt) << fmt::format("{:#}", rt.error());
    (*rt)->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
    EXPECT_EQ(std::string(ts.c_str()), UID_LittleEndianImplicitTransferSyntax);
    EXPECT_EQ(loader::str_of(*(*rt)->getDataset(), DCM_Modality), "RTSTRUCT");

    // Nearly every element stored as UN: values are read with the dictionary's VR.
    auto dose = open(real / "pydicom-rt/rtdose_rle_1frame.dcm");
    ASSERT_TRUE(dose) << fmt::format("{:#}", dose.error());
    DcmDataset& d = *(*dose)->getDataset();
    EXPECT_EQ(loader::str_of(d, DCM_Modality), "RTDOSE");
    auto offsets = loader::f64s_of(d, DCM_GridFrameOffsetVector);
    ASSERT_TRUE(offsets);
    EXPECT_EQ(offsets->size(), 15u);
    EXPECT_EQ(offsets->back(), 70.0);
    EXPECT_EQ(loader::i32_of(d, DCM_Rows), 10);

    // Truncated inside an element: a Part-10 file, so the toolkit's error is final.
    auto cut = open(real / "pydicom-rt/rtplan_truncated.dcm");
    if (!cut) {
        EXPECT_EQ(cut.error().outer(), fmt::format("open {}", (real / "pydicom-rt/rtplan_truncated.dcm").string()));
    }
}

// dcmdump's text of one element's value, e.g. "[Doe^Jane]" -> "Doe^Jane", "512" -> "512".
std::string dcmdump_value(const std::string& dump, const std::string& tag) {
    const std::size_t line = dump.find("(" + tag + ") ");
    if (line == std::string::npos) return "<absent>";
    const std::size_t value = line + tag.size() + 6;  // past "(gggg,eeee) VR "
    if (dump[value] == '[') return dump.substr(value + 1, dump.find(']', value) - value - 1);
    return dump.substr(value, dump.find(' ', value) - value);
}

// A Part-10 file's bytes with the Transfer Syntax UID element taken out of its meta group (whose
// group length is corrected).
std::string without_transfer_syntax(std::string bytes) {
    const std::string tag("\x02\x00\x10\x00UI", 6);
    const std::size_t at = bytes.find(tag, 132);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return bytes;
    const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 6]) |
                                                 static_cast<std::uint8_t>(bytes[at + 7]) << 8);
    bytes.erase(at, 8 + length);
    EXPECT_EQ(bytes.substr(132, 8), std::string("\x02\x00\x00\x00UL\x04\x00", 8));
    std::uint32_t group = 0;
    for (int i = 3; i >= 0; --i) group = group << 8 | static_cast<std::uint8_t>(bytes[140 + i]);
    group -= static_cast<std::uint32_t>(8 + length);
    for (int i = 0; i < 4; ++i) bytes[140 + i] = static_cast<char>(group >> (8 * i) & 0xFF);
    return bytes;
}

TEST(DicomfileExt, FiveEncodingsOfOneHeaderReadTheSame) {
    TempDir dir;
    const fs::path original = dir / "original.dcm";
    qrv::testing::SliceSpec spec;
    spec.patient_name = "Doe^Jane^M";
    spec.rows = 12;
    spec.cols = 10;
    spec.position = "-120.5\\-99.25\\42";
    qrv::testing::write_slice(original, spec);
    auto [rc, dump] = qrv::testing::run("dcmdump " + qrv::testing::quoted(original));
    ASSERT_EQ(rc, 0);
    const std::string name = dcmdump_value(dump, "0010,0010");
    const std::string rows = dcmdump_value(dump, "0028,0010");
    const std::string ipp = dcmdump_value(dump, "0020,0032");
    ASSERT_EQ(name, "Doe^Jane^M");
    ASSERT_EQ(rows, "12");

    struct Variant {
        std::string name;
        std::string dcmconv_options;
        bool strip_preamble = false;
        // The meta group's transfer syntax element removed: the encoding is the one the toolkit
        // detects, and that is what the meta group names after the read.
        std::string strip_syntax{};
    };
    const std::vector<Variant> variants = {
        {"implicit-le", "+ti"},
        {"explicit-le", "+te"},
        {"explicit-be", "+tb"},
        {"part10-no-preamble", "+te", true},
        {"bare-implicit", "-F +ti"},
        {"bare-explicit-le", "-F +te"},
        {"bare-explicit-be", "-F +tb"},
        {"meta-without-syntax-implicit", "+ti", false, UID_LittleEndianImplicitTransferSyntax},
        {"meta-without-syntax-explicit-le", "+te", false, UID_LittleEndianExplicitTransferSyntax},
        {"meta-without-syntax-explicit-be", "+tb", false, UID_BigEndianExplicitTransferSyntax},
    };
    for (const auto& v : variants) {
        const fs::path out = dir / (v.name + ".dcm");
        auto [crc, _] = qrv::testing::run(fmt::format("dcmconv {} {} {}", v.dcmconv_options,
                                                      qrv::testing::quoted(original), qrv::testing::quoted(out)));
        ASSERT_EQ(crc, 0) << v.name;
        if (v.strip_preamble) {
            ASSERT_TRUE(fsio::write_atomic(out, fsio::read_all(out)->substr(128)));
        }
        if (!v.strip_syntax.empty()) {
            ASSERT_TRUE(fsio::write_atomic(out, without_transfer_syntax(*fsio::read_all(out)))) << v.name;
            const auto [drc, stripped_dump] = qrv::testing::run("dcmdump " + qrv::testing::quoted(out));
            ASSERT_EQ(stripped_dump.find("(0002,0010)"), std::string::npos) << stripped_dump;
            EXPECT_EQ(dcmdump_value(stripped_dump, "0010,0010"), name) << v.name << " " << drc;
        }
        for (std::optional<DcmTagKey> until : {std::optional<DcmTagKey>(), std::optional<DcmTagKey>(DCM_PixelData)}) {
            auto f = open(out, until);
            ASSERT_TRUE(f) << v.name << ": " << fmt::format("{:#}", f.error());
            DcmDataset& ds = *(*f)->getDataset();
            EXPECT_EQ(loader::str_of(ds, DCM_PatientName), name) << v.name;
            EXPECT_EQ(loader::i32_of(ds, DCM_Rows), std::stoi(rows)) << v.name;
            EXPECT_EQ(loader::str_of(ds, DCM_ImagePositionPatient), ipp) << v.name;
            EXPECT_EQ(loader::f64s_of(ds, DCM_ImagePositionPatient), (std::vector<double>{-120.5, -99.25, 42}))
                << v.name;
            EXPECT_EQ(ds.tagExists(DCM_PixelData), !until) << v.name;
            if (!v.strip_syntax.empty()) {
                OFString ts;
                (*f)->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, ts);
                EXPECT_EQ(std::string(ts.c_str()), v.strip_syntax) << v.name;
            }
        }
    }
}

// Random damage to real files of every encoding ends in an error or a warning, never a crash
// (this suite matters most under the sanitizers).
TEST(DicomfileFuzz, DamagedFilesNeverCrash) {
    const fs::path real(qrv::testing::real_data_dir());
    const std::vector<fs::path> sources = {
        real / "pydicom-edgecases/CT_small.dcm",
        real / "pydicom-edgecases/MR_small_bigendian.dcm",
        real / "pydicom-edgecases/MR_small_implicit.dcm",
        real / "pydicom-edgecases/no_meta.dcm",
        real / "pydicom-rt/rtstruct.dcm",
        real / "pydicom-rt/rtdose_rle_1frame.dcm",
        real / "dicom2nifti-mr-compressed/compressed_jpeg/IM-0001-0001-0001.dcm",
        real / "dicom2nifti-mr-compressed/compressed_jpegls/IM-0001-0001-0001.dcm",
    };
    TempDir dir;
    std::mt19937 rng(12345);
    progress::Progress progress;
    int opened = 0, failed = 0;
    for (const auto& src : sources) {
        const std::string bytes = *fsio::read_all(src);
        for (int round = 0; round < 40; ++round) {
            std::string m = bytes;
            switch (round % 4) {
                case 0:  // truncation anywhere
                    m.resize(std::uniform_int_distribution<std::size_t>(0, m.size())(rng));
                    break;
                case 1:  // a few flipped bytes in the header region
                    for (int k = 0; k < 4; ++k)
                        m[std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(m.size(), 2048) - 1)(
                            rng)] ^= static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(rng));
                    break;
                case 2:  // a length field set to a huge value
                {
                    std::size_t at =
                        std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(m.size(), 1500) - 4)(rng);
                    m[at] = '\xF0';
                    m[at + 1] = '\xFF';
                    m[at + 2] = '\xFF';
                    m[at + 3] = '\x7F';
                    break;
                }
                default:  // random bytes anywhere
                    for (int k = 0; k < 16; ++k)
                        m[std::uniform_int_distribution<std::size_t>(0, m.size() - 1)(rng)] = static_cast<char>(rng());
            }
            const fs::path p = dir / fmt::format("m{}-{}.dcm", opened + failed, round);
            ASSERT_TRUE(fsio::write_atomic(p, m));
            for (std::optional<DcmTagKey> until :
                 {std::optional<DcmTagKey>(), std::optional<DcmTagKey>(DCM_PixelData)}) {
                auto f = open(p, until);
                if (!f) {
                    ++failed;
                    EXPECT_FALSE(f.error().chain().empty());
                    continue;
                }
                ++opened;
                DcmDataset& ds = *(*f)->getDataset();
                for (const DcmTagKey& t : {DCM_PatientName, DCM_Rows, DCM_ImagePositionPatient, DCM_PixelData,
                                           DCM_ROIContourSequence, DCM_WindowCenter}) {
                    (void)loader::str_of(ds, t);
                    (void)loader::f64_of(ds, t);
                    (void)loader::i32_of(ds, t);
                    (void)loader::f64s_of(ds, t);
                    (void)loader::items_of(ds, t);
                }
            }
            loader::SeriesInfo s;
            s.modality = "CT";
            s.files = {p};
            auto v = loader::load_series_volume(s, progress);
            if (v) {
                EXPECT_EQ(v->volume.voxels.size(), v->volume.grid().voxel_count());
            } else {
                EXPECT_TRUE(v.error().chain().starts_with("No slices of the series could be decoded: "))
                    << v.error().chain();
            }
            fs::remove(p);
        }
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::dicomfile {
namespace {

// Each of the phantom's objects cut short at several points: a whole read names the truncation
// with the byte the file ends at; a header-only read that fails says what it means, the toolkit's
// own text at most quoted.
TEST(DicomfileOpen, ACutFileIsNamedTruncated) {
    TempDir dir;
    for (const char* name : {"CT_000.dcm", "RS_synth.dcm", "RD_synth.dcm", "RP_synth.dcm"}) {
        const auto bytes = fsio::read_all(qrv::testing::phantom() / name);
        ASSERT_TRUE(bytes) << name;
        for (double at : {0.35, 0.6, 0.9, 0.999}) {
            const auto cut = static_cast<std::size_t>(static_cast<double>(bytes->size()) * at);
            const fs::path p = dir / fmt::format("cut_{}_{}", cut, name);
            std::ofstream(p, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(cut));
            EXPECT_THAT(open(p),
                        FailsWith(ErrorKind::Io, HasSubstr(fmt::format("the file is truncated at byte {}", cut))))
                << p;
            if (auto header = open(p, DCM_PixelData); !header) {
                const std::string chain = header.error().chain();
                EXPECT_TRUE(chain.find("truncated at byte") != std::string::npos ||
                            chain.find("(the toolkit reports \"") != std::string::npos)
                    << chain;
            }
        }
    }
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::dicomfile {
namespace {

// A sink whose cancel comes after it has been asked a given number of times: the read is stopped
// at a known point, wherever that falls in the file.
class CancelAfter final : public progress::ProgressSink {
public:
    explicit CancelAfter(long asks) : left_(asks) {}
    bool cancelled() const override {
        ++asked_;
        return left_-- <= 0;
    }
    long asked() const { return asked_; }

private:
    mutable long left_;
    mutable long asked_ = 0;
};

// A cancel before the read or in the middle of it ends the read as cancelled, and the stream is
// not asked again for long after (the rest of the file is not read); a sink never cancelled reads
// the file as an open without one does, whole or up to its pixel data.
TEST(DicomfileOpen, ACancelEndsTheReadWhereItComes) {
    const fs::path rs = qrv::testing::phantom() / "RS_synth.dcm";
    for (const auto& until : {std::optional<DcmTagKey>{}, std::optional(DCM_PixelData)}) {
        const auto plain = open(rs, until);
        ASSERT_TRUE(plain);
        for (const long asks : {0L, 1L, 500L}) {
            SCOPED_TRACE(asks);
            CancelAfter sink(asks);
            EXPECT_THAT(open(rs, until, &sink), FailsWith(ErrorKind::Cancelled, HasSubstr("RS_synth.dcm")));
            EXPECT_LT(sink.asked(), asks + 50);
        }
        CancelAfter never(1L << 40);
        const auto read = open(rs, until, &never);
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_GT(never.asked(), 500) << "the stream is asked as it goes";
        EXPECT_EQ((*read)->getDataset()->card(), (*plain)->getDataset()->card());
        std::ostringstream a, b;
        (*read)->getDataset()->print(a);
        (*plain)->getDataset()->print(b);
        EXPECT_EQ(a.str(), b.str());
    }
}

}  // namespace
}  // namespace qrv::dicomfile
