/*
 * Exercises the DICOM export code from single element texts up to complete RT Structure Set and
 * deformable registration files. The early tests build small data sets in memory, then write them
 * with write_object and check raw bytes as well as parsed values. Later tests build objects from
 * shared sample fixtures, read them back and hand them to dciodvfy, dcmdump and pydicom, so a
 * mistake shared by writer and reader can still show. new_uid draws on one process-wide counter,
 * which several tests rely on when they compare UID endings. The last test covers how export
 * fields are filled from a loaded study and a clock.
 */
#include "rt/rt_writers.hpp"
#include "study/export_identity.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::dicom_export {
namespace {

using qrv::testing::FailsWith;
using ::testing::StartsWith;

using qrv::testing::at;
using qrv::testing::has;
using qrv::testing::load;
using qrv::testing::str;
using qrv::testing::TempDir;

// Raw bytes let a test check padding, character encoding and offsets that a DICOM reader would
// hide by decoding them.
std::string file_bytes(const std::filesystem::path& p) { return fsio::read_all(p).value(); }

// ---- element text ---------------------------------------------------------------------------

TEST(DicomExport, FmtDsTable) {
    // The expected texts carry at most six decimals, with trailing zeros and a bare point dropped:
    // 3.000000 becomes 3, and 0.1 + 0.2 loses its binary error and becomes 0.3. The sign survives
    // rounding to zero, so -1e-7 gives -0. Large values are written out in full without an
    // exponent.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {2.5, "2.5"},
        {3.0, "3"},
        {1.0, "1"},
        {100.0, "100"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.1 + 0.2, "0.3"},
        {123456.7890123, "123456.789012"},
        {0.0078125, "0.007812"},  // exactly 1/128: a tie at six decimals goes to even
        {0.0234375, "0.023438"},  // 3/128: the tie goes up to the even digit
        {1e-7, "0"},
        {-1e-7, "-0"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e20, "100000000000000000000"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_ds(c.v), c.text) << c.v;
}

// Limits count characters, so a cut must fall between code points. Cutting at byte 16 would keep
// just 8 of the two-byte characters, and with other texts could split one and leave invalid UTF-8.
TEST(DicomExport, FirstCharsCountsCodePointsNotBytes) {
    EXPECT_EQ(first_chars("abcdefghijklmnopqrst", 16), "abcdefghijklmnop");
    EXPECT_EQ(first_chars("short", 16), "short");
    // 20 × "é" (two bytes each) keeps 16 characters, 32 bytes.
    std::string e20;
    for (int i = 0; i < 20; ++i) e20 += "\xC3\xA9";
    EXPECT_EQ(first_chars(e20, 16), e20.substr(0, 32));
}

// The rows fix the limits at 16 characters for SH and CS, 64 for LO and for a PN component group,
// and 1024 for ST. In the PN row the 70 letters before the equals sign shrink to 64 while the
// three after it stay, so groups are measured separately. The nine-character DA value comes back
// unchanged.
TEST(DicomExport, ValuesTooLongForTheirRepresentationAreCutValueByValue) {
    std::string e20;
    for (int i = 0; i < 20; ++i) e20 += "\xC3\xA9";
    const std::string long_lo(70, 'x');
    struct Case {
        Vr vr;
        std::string in, out;
    } cases[] = {
        {Vr::SH, "IBSI_1_STS_003_CT", "IBSI_1_STS_003_C"},
        {Vr::SH, "short", "short"},
        {Vr::SH, e20, e20.substr(0, 32)},                          // characters, not bytes
        {Vr::CS, "ABCDEFGHIJKLMNOPQ\\B", "ABCDEFGHIJKLMNOP\\B"},  // each of several values
        {Vr::LO, long_lo, long_lo.substr(0, 64)},
        {Vr::PN, std::string(70, 'a') + "=" + std::string(3, 'b'), std::string(64, 'a') + "=bbb"},
        {Vr::ST, std::string(1030, '\\'), std::string(1024, '\\')},  // one value: the backslashes are text
        {Vr::UI, "1." + std::string(80, '2'), "1." + std::string(80, '2')},  // never cut: a cut UID is another UID
        {Vr::DA, "200601281", "200601281"},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_to_vr(c.vr, c.in), c.out) << c.in;

    // One patch is a character too long and one fits, so the returned list must hold exactly one
    // notice: values that fit are not reported.
    std::vector<TagPatch> patches = {TagPatch::of(DCM_StudyID, Vr::SH, "IBSI_1_STS_003_CT"),
                                     TagPatch::of(DCM_PatientID, Vr::LO, "fits")};
    EXPECT_EQ(cut_values(patches), std::vector<std::string>{"StudyID “IBSI_1_STS_003_CT” has 17 characters where SH "
                                                            "holds 16: written as “IBSI_1_STS_003_C”"});
    auto ds = new_dataset();
    // The qualified name matters: with a std::vector argument, an unqualified call would also find
    // std::apply through argument-dependent lookup.
    qrv::dicom_export::apply(*ds, patches);
    OFString v;
    // The stored value has to equal the text the notice announced, or the user would be told
    // something other than what the file holds.
    ASSERT_TRUE(ds->findAndGetOFStringArray(DCM_StudyID, v).good());
    EXPECT_EQ(std::string(v.c_str()), "IBSI_1_STS_003_C");
}

// Letters are raised to upper case, digits stay, and other characters become underscores. Spaces
// are replaced and not trimmed, so three spaces give three underscores, and an empty input stays
// empty without a substitute.
TEST(DicomExport, SanitizeCs) {
    EXPECT_EQ(sanitize_cs("given"), "GIVEN");
    EXPECT_EQ(sanitize_cs("B-spline 2"), "B_SPLINE_2");
    EXPECT_EQ(sanitize_cs("   "), "___");
    EXPECT_EQ(sanitize_cs("M\xC3\xBCller"), "M_LLER");  // one character, one underscore
    EXPECT_EQ(sanitize_cs(""), "");
}

// ---- clock and UIDs ---------------------------------------------------------------------------

TEST(DicomExport, DateTimeInUtc) {
    using namespace std::chrono;
    // The 700 ms must be dropped and not rounded: 13:05:09.7 is expected as 130509. The leap day
    // also checks the calendar arithmetic.
    auto at_time = sys_days(2024y / February / 29) + 13h + 5min + 9s + 700ms;
    auto dt = date_time_at(time_point_cast<system_clock::duration>(at_time));
    EXPECT_EQ(dt.date, "20240229");
    EXPECT_EQ(dt.time, "130509");
    // A time 5000 hours before the epoch is clamped to the epoch itself, so a clock set wrongly
    // still gives a well-formed date and time.
    auto before = date_time_at(system_clock::time_point{} - hours(5000));
    EXPECT_EQ(before.date, "19700101");
    EXPECT_EQ(before.time, "000000");
    auto now = today();
    // The current time cannot be compared with a fixed text, so just the widths are checked:
    // YYYYMMDD and HHMMSS.
    EXPECT_EQ(now.date.size(), 8u);
    EXPECT_EQ(now.time.size(), 6u);
}

TEST(DicomExport, UidFormAndCounter) {
    // The counter is read before the first UID is made, because a UID ends in the counter's value
    // from before its own increment. The exact endings below hold only while no other thread calls
    // new_uid during this test.
    const uint64_t before = UID_COUNTER.load();
    const std::string a = new_uid();
    const std::string b = new_uid();
    ASSERT_TRUE(a.starts_with("2.25."));
    // The five characters of the prefix and the four counter digits leave 19 digits between them,
    // the width a nanosecond count since 1970 has today.
    EXPECT_EQ(a.size(), 28u);  // a clock of the present era
    // The counter is reduced modulo 10000 and padded to four digits, so 12 ends the UID in 0012
    // and 10003 ends it in 0003. The fixed width keeps the UID length constant.
    EXPECT_EQ(a.substr(a.size() - 4), fmt::format("{:04}", before % 10000));
    EXPECT_EQ(b.substr(b.size() - 4), fmt::format("{:04}", (before + 1) % 10000));
    for (char c : a.substr(5)) EXPECT_TRUE(c >= '0' && c <= '9');
    EXPECT_NE(a[5], '0');  // no leading zero in the integer under 2.25
}

// The first UIDs of a process end in 0001, 0002, 0003: checked in a fresh copy of this program.
TEST(DicomExport, FirstUidsOfAProcess) {
    // The test runs in two roles. With the variable set it is the child: it prints three UIDs and
    // returns before reaching the part that starts another process, which would otherwise recurse
    // without end.
    if (std::getenv("QRV_UID_CHILD") != nullptr) {
        for (int i = 0; i < 3; ++i) std::printf("UID=%s\n", new_uid().c_str());
        return;
    }
    // The path uses this process's own number because /proc/self would be resolved by the started
    // shell and name the wrong program. The filter limits the child to this test, so no other test
    // advances its counter first.
    auto r = qrv::testing::run_command("QRV_UID_CHILD=1 /proc/" + std::to_string(::getpid()) +
                                       "/exe --gtest_filter=DicomExport.FirstUidsOfAProcess");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> uids;
    // The output also holds the test runner's own lines, so the UIDs are picked out by their
    // marker. Each one runs from just after the four marker characters to the end of its line, and
    // the step of 4 moves the search past the marker already found.
    for (size_t pos = 0; (pos = r.output.find("UID=", pos)) != std::string::npos; pos += 4)
        uids.push_back(r.output.substr(pos + 4, r.output.find('\n', pos) - pos - 4));
    ASSERT_EQ(uids.size(), 3u) << r.output;
    // The ending is the counter's value before it is incremented, so 0001 here means the counter
    // starts at 1.
    EXPECT_TRUE(uids[0].starts_with("2.25.") && uids[0].ends_with("0001")) << uids[0];
    EXPECT_TRUE(uids[1].ends_with("0002")) << uids[1];
    EXPECT_TRUE(uids[2].ends_with("0003")) << uids[2];
}

TEST(DicomExportConcurrency, UidsFromManyThreadsAreDistinct) {
    // 8 threads of 1000 make 8000 UIDs, fewer than the 10000 different endings. With an atomic
    // counter no ending repeats within the run, so the UIDs differ even when threads read the same
    // clock value.
    constexpr int threads = 8, per_thread = 1000;
    // The outer vector gets its full size before the threads start, and each thread appends only
    // to its own entry. That is why no lock is needed and why the references stay valid.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) made[t].push_back(new_uid());
        });
    for (auto& th : pool) th.join();
    std::set<std::string> all;
    // A set drops duplicates, so one repeated UID would make its size less than 8000. The merge
    // has to wait for the joins above, since the threads write to these vectors until they end.
    for (auto& v : made) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
}

// ---- elements, patches and files -------------------------------------------------------------

TEST(DicomExport, ElementsReplaceAndApplyPatches) {
    auto ds = new_dataset();
    put_str(*ds, DCM_PatientName, Vr::PN, "A^B");
    put_str(*ds, DCM_PatientName, Vr::PN, "C^D");
    EXPECT_EQ(str(*ds, DCM_PatientName), "C^D");
    // An empty text written directly gives an element of zero length, which differs from an absent
    // one. An empty patch, further down, removes the element instead.
    put_str(*ds, DCM_AccessionNumber, Vr::SH, "");
    EXPECT_TRUE(has(*ds, DCM_AccessionNumber));
    EXPECT_EQ(str(*ds, DCM_AccessionNumber), "");
    put_is(*ds, DCM_SeriesNumber, -12);
    EXPECT_EQ(str(*ds, DCM_SeriesNumber), "-12");
    put_us(*ds, DCM_Rows, 512);
    Uint16 rows = 0;
    ASSERT_TRUE(ds->findAndGetUint16(DCM_Rows, rows).good());
    EXPECT_EQ(rows, 512);

    // The four patches are applied in order and cover the cases of add, overwrite, remove, and
    // remove what is not there.
    const TagPatch patches[] = {
        TagPatch::of(DCM_PatientID, Vr::LO, "ID1"),
        TagPatch::of(DCM_PatientID, Vr::LO, "ID2"),         // a later patch of the same tag wins
        TagPatch::of(DCM_PatientName, Vr::PN, ""),          // removes
        TagPatch::of(DCM_PatientBirthDate, Vr::DA, ""),     // absent stays absent
    };
    dicom_export::apply(*ds, patches);
    EXPECT_EQ(str(*ds, DCM_PatientID), "ID2");
    EXPECT_FALSE(has(*ds, DCM_PatientName));
    EXPECT_FALSE(has(*ds, DCM_PatientBirthDate));
    // The span selects just the third patch, the one that empties PatientName, whose element is
    // already gone at this point.
    dicom_export::apply(*ds, std::span<const TagPatch>(patches + 2, 1));  // removing again does nothing
    EXPECT_FALSE(has(*ds, DCM_PatientName));
}

TEST(DicomExport, WrittenFileEncoding) {
    TempDir dir;
    // The data set covers one encoding question per element: padding of odd lengths, multiple
    // values, an element without values, conversion from UTF-8, and a nested sequence.
    auto ds = new_dataset();
    put_str(*ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 100");
    put_str(*ds, DCM_SOPClassUID, Vr::UI, UID_CTImageStorage);
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, "1.2.3");  // odd length: one NUL pad byte
    put_ds(*ds, DCM_ImagePositionPatient, {1.0, 0.5, -2.25});
    // An empty list of values still creates the element, with length zero. The end of this test
    // checks that it is present in the file.
    put_strs(*ds, DCM_ImageOrientationPatient, Vr::DS, std::span<const std::string>{});
    put_str(*ds, DCM_PatientName, Vr::PN, "M\xC3\xBCller^Hans");       // UTF-8 in, Latin-1 out
    // The literal is split because a hex escape takes in every hex digit that follows, so the 5
    // would become part of the last byte. The character set was declared as ISO_IR 100 above, so
    // the minus sign has no byte of its own and comes out as a question mark.
    put_str(*ds, DCM_StudyDescription, Vr::LO,
            "\xE2\x88\x92"
            "5");  // U+2212 is outside Latin-1
    std::vector<ItemPtr> items;
    items.push_back(new_item());
    put_str(*items.back(), DCM_ReferencedSOPInstanceUID, Vr::UI, "1.2");
    put_seq(*ds, DCM_ReferencedImageSequence, std::move(items));
    const auto path = dir / "x.dcm";
    // The data set is moved into the writer and must not be used afterwards. What was written is
    // examined through the file.
    ASSERT_TRUE(write_object(std::move(ds), "9.9.9", path));

    const std::string bytes = file_bytes(path);
    // A DICOM file starts with a 128-byte preamble followed by the four letters DICM, so anything
    // up to 132 bytes would hold no elements.
    ASSERT_GT(bytes.size(), 132u);
    EXPECT_EQ(bytes.substr(128, 4), "DICM");
    EXPECT_NE(bytes.find(std::string("1\\0.5\\-2.25 ")), std::string::npos);  // 11 bytes + one space
    // The length is given explicitly because the text ends in a NUL byte, which a plain C string
    // conversion would drop. Text values are padded to even length with a space, but UIDs with
    // NUL.
    EXPECT_NE(bytes.find(std::string("1.2.3\0", 6)), std::string::npos);
    // The two UTF-8 bytes C3 BC of the u with diaeresis must have become the single Latin-1 byte
    // FC.
    EXPECT_NE(bytes.find("M\xFCller^Hans"), std::string::npos);
    EXPECT_NE(bytes.find("?5"), std::string::npos);
    // Sequences have undefined length, closed by a sequence delimitation item.
    EXPECT_NE(bytes.find(std::string("\xFE\xFF\xDD\xE0\x00\x00\x00\x00", 8)), std::string::npos);

    auto back = load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(str(*back->getMetaInfo(), DCM_TransferSyntaxUID), UID_LittleEndianExplicitTransferSyntax);
    // The data set's own SOP class wins over the given one.
    EXPECT_EQ(str(*back->getMetaInfo(), DCM_MediaStorageSOPClassUID), UID_CTImageStorage);
    EXPECT_EQ(str(*back->getMetaInfo(), DCM_MediaStorageSOPInstanceUID), "1.2.3");
    DcmElement* empty = nullptr;
    ASSERT_TRUE(back->getDataset()->findAndGetElement(DCM_ImageOrientationPatient, empty).good());
    EXPECT_EQ(empty->getLength(), 0u);
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The class passed to write_object is a fallback for the file meta group. The previous test has
// the opposite case, where the data set's own class is kept and the argument 9.9.9 is ignored.
TEST(DicomExport, WriteObjectUsesGivenClassWhenTheDataSetHasNone) {
    TempDir dir;
    auto ds = new_dataset();
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, "1.2.3.4");
    ASSERT_TRUE(write_object(std::move(ds), UID_RTStructureSetStorage, dir / "a.dcm"));
    auto back = load(dir / "a.dcm");
    ASSERT_TRUE(back);
    EXPECT_EQ(str(*back->getMetaInfo(), DCM_MediaStorageSOPClassUID), UID_RTStructureSetStorage);

    // Without a SOP Instance UID the meta group names none, and its length still fits.
    auto bare = new_dataset();
    put_str(*bare, DCM_PatientName, Vr::PN, "X");
    ASSERT_TRUE(write_object(std::move(bare), "1.2.3", dir / "b.dcm"));
    auto b = load(dir / "b.dcm");
    ASSERT_TRUE(b);
    EXPECT_EQ(str(*b->getMetaInfo(), DCM_MediaStorageSOPInstanceUID), "");
    const std::string bytes = file_bytes(dir / "b.dcm");
    // The first meta element follows the 132 bytes of preamble and prefix. Its tag (0002,0000) is
    // stored in little-endian order, followed by the value representation UL; a two-byte length
    // then puts the value at offset 140.
    ASSERT_EQ(bytes.substr(132, 6), std::string("\x02\x00\x00\x00UL", 6));
    // Two of the four length bytes are enough for a meta group shorter than 65536 bytes. The cast
    // to an unsigned type keeps a byte of 128 or more from being sign-extended.
    const uint32_t group_length = static_cast<uint8_t>(bytes[140]) | static_cast<uint8_t>(bytes[141]) << 8;
    // The group length counts from the byte after its own element, 132 + 12 = 144. Adding it must
    // land exactly on the first data set element, here Patient Name (0010,0010), because readers
    // use this length to find where the meta group ends.
    EXPECT_EQ(bytes.substr(144 + group_length, 4), std::string("\x10\x00\x10\x00", 4));
}

TEST(DicomExport, WriteObjectFailures) {
    TempDir dir;
    // The parent folder does not exist, so the write has to fail. The message names the target
    // path, which tells the user which file was affected.
    const auto missing = dir / "no-such-folder" / "x.dcm";
    auto ds = new_dataset();
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, "1.2.3");
    EXPECT_THAT(write_object(std::move(ds), "1.2", missing),
                FailsWith(ErrorKind::Io, StartsWith("write " + missing.string() + ": ")));

    // A SOP Instance UID without a text form (here a sequence) cannot name the file.
    auto bad = new_dataset();
    // The data set takes ownership of the raw pointer, so it is not deleted here.
    bad->insert(new DcmSequenceOfItems(DcmTag(DCM_SOPInstanceUID, EVR_SQ)), OFTrue);
    EXPECT_THAT(write_object(std::move(bad), "1.2", dir / "b.dcm"),
                FailsWith(ErrorKind::Failed, StartsWith("build file meta: ")));
    // The file meta is built before the target appears, so a failure there leaves no partial file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "b.dcm"));
}

// ---- identity ---------------------------------------------------------------------------------

ExportParams sample_params() {
    ExportParams p;
    // Each field exercises one rule of common_elements: surrounding spaces are trimmed, a disabled
    // field is skipped, an enabled empty one gives a zero-length element, and the series
    // description is left to the caller.
    p.fields = {
        ExportField::of(DCM_PatientName, Vr::PN, "PatientName", "  Doe^John "),
        ExportField::of(DCM_PatientID, Vr::LO, "PatientID", "ID7", false),
        ExportField::of(DCM_AccessionNumber, Vr::SH, "AccessionNumber", ""),
        ExportField::of(DCM_SeriesDescription, Vr::LO, "SeriesDescription", "Series text"),
        ExportField::of(DCM_Manufacturer, Vr::LO, "Manufacturer", "quorvia"),
    };
    p.fields[0].study_value = "Doe^John";
    return p;
}

TEST(DicomExport, CommonElements) {
    const auto params = sample_params();
    // The first two texts are the study UID and the frame of reference UID, followed by the date
    // and time to stamp. The structure set tests below rely on the same order.
    const Ctx ctx{"1.2.3", "4.5.6", "20240101", "101010", params};
    auto ds = new_dataset();
    common_elements(*ds, ctx, "RTSTRUCT");
    EXPECT_EQ(str(*ds, DCM_SpecificCharacterSet), "ISO_IR 100");
    EXPECT_EQ(str(*ds, DCM_PatientName), "Doe^John");
    EXPECT_FALSE(has(*ds, DCM_PatientID));  // disabled
    EXPECT_TRUE(has(*ds, DCM_AccessionNumber));    // enabled and empty: zero length
    EXPECT_EQ(str(*ds, DCM_AccessionNumber), "");
    EXPECT_FALSE(has(*ds, DCM_SeriesDescription));  // never written here
    EXPECT_EQ(str(*ds, DCM_Manufacturer), "quorvia");
    EXPECT_EQ(str(*ds, DCM_StudyInstanceUID), "1.2.3");
    EXPECT_EQ(str(*ds, DCM_Modality), "RTSTRUCT");
}

// ---- RT Structure Set -------------------------------------------------------------------------

rtstruct::Contour ring(double z, int n = 8, double r = 10.0) {
    // The points lie evenly on a circle in the plane z, and the first is not repeated at the end.
    // With 8 points and radius 10 the second lies at 45 degrees, 7.071068 in both x and y, a text
    // that BuildRtstruct looks for.
    rtstruct::Contour c;
    for (int j = 0; j < n; ++j) {
        const double t = j * 2.0 * M_PI / n;
        c.points.push_back({r * std::cos(t), r * std::sin(t), z});
    }
    return c;
}

TEST(DicomExport, ContourImageMatching) {
    ImageRef ref;
    ref.series_uid = "1.9";
    // The tolerance is half the spacing, so 3.0 allows 1.5 mm on either side. The result is an
    // index into the image list, not a UID, and is empty when nothing is near enough.
    ref.spacing = 3.0;
    ref.images = {{"B", 11.6}, {"A", 11.4}};
    EXPECT_EQ(ref.match(ring(10.0)), 1u);  // 11.4 is within 1.5 mm, 11.6 is not
    ref.images = {{"B", 11.6}};
    EXPECT_FALSE(ref.match(ring(10.0)));

    // With no usable spacing the tolerance does not shrink to zero but stops at a floor of 0.05
    // mm: 0.04 mm away still matches, 0.06 mm does not.
    ref.spacing = 0.0;  // tolerance 0.05 mm
    ref.images = {{"A", 10.04}};
    EXPECT_EQ(ref.match(ring(10.0)), 0u);
    ref.images = {{"A", 10.06}};
    EXPECT_FALSE(ref.match(ring(10.0)));

    // Both images are 0.5 mm from the contour and within the 1 mm tolerance, so the list order
    // decides. The result then stays the same from run to run.
    ref.spacing = 2.0;  // equal distances: the first listed wins
    ref.images = {{"low", 9.5}, {"high", 10.5}};
    EXPECT_EQ(ref.match(ring(10.0)), 0u);
    // Every comparison with NaN is false, so an image without a valid position must be neither
    // chosen nor allowed to block the valid one after it.
    ref.images = {{"nan", std::nan("")}, {"ok", 10.2}};
    EXPECT_EQ(ref.match(ring(10.0)), 1u);

    // Along an oblique normal the mean projection decides.
    ref.normal = {0.0, 0.6, 0.8};
    // The tolerance is now 0.5 mm. The contour's mean of 7 is 0.1 from the second image but 1.0
    // from the first, although its first point projects exactly onto 6.
    ref.spacing = 1.0;
    rtstruct::Contour c;
    c.points = {{0, 10, 0}, {0, 0, 10}};  // projections 6 and 8, mean 7
    ref.images = {{"six", 6.0}, {"seven", 7.1}};
    EXPECT_EQ(ref.match(c), 1u);
    // A contour without points has no mean position, so it has to give no match whatever the
    // images are.
    EXPECT_FALSE(ref.match(rtstruct::Contour{}));
}

// Brute force over small random sets: the match is the nearest image within tolerance, the
// earliest among equals, and nothing when none is within tolerance.
TEST(DicomExport, ContourMatchingOracle) {
    // The fixed seed makes the 500 trials repeat on a given C library, so a reported trial number
    // can be reproduced.
    std::srand(7);
    for (int trial = 0; trial < 500; ++trial) {
        ImageRef ref;
        // Spacings run from 0 to 3.0 in steps of 0.5. Positions are multiples of 0.25, which
        // binary floating point holds exactly, so ties and distances equal to the tolerance really
        // occur. Spacing 1.0, for instance, gives 0.5, exactly two position steps.
        ref.spacing = (std::rand() % 7) * 0.5;
        // The count runs from 0 to 5, so an empty image list is among the trials.
        const int n = std::rand() % 6;
        for (int i = 0; i < n; ++i) ref.images.emplace_back(std::to_string(i), (std::rand() % 41) * 0.25);
        const double z = (std::rand() % 41) * 0.25;
        const double tol = std::max(ref.spacing / 2, 0.05);
        std::optional<size_t> want;
        for (int i = 0; i < n; ++i) {
            const double d = std::abs(ref.images[i].second - z);
            // The tolerance test includes its limit, while the comparison with the best so far is
            // strict. A later image at the same distance therefore does not replace an earlier
            // one.
            if (d <= tol && (!want || d < std::abs(ref.images[*want].second - z))) want = i;
        }
        EXPECT_EQ(ref.match(ring(z, 3)), want) << "trial " << trial;
    }
}

rtstruct::StructureSet sample_set() {
    // The label has 20 characters, four more than SH holds. The first ROI has a normal contour and
    // one without points; the second has a negative number, no contours and no texts, so it brings
    // out the rules for absent values. Tests that need a valid file remove the empty contour
    // first.
    rtstruct::StructureSet set;
    set.label = "A label of twenty ch";
    rtstruct::Roi body;
    body.number = 4;
    body.name = "BODY";
    body.interpreted_type = "EXTERNAL";
    body.description = "outline";
    body.color = {0, 255, 7};
    body.contours = {ring(10.0), rtstruct::Contour{}};
    rtstruct::Roi odd;
    odd.number = -1;
    odd.name = "odd";
    set.rois = {body, odd};
    return set;
}

TEST(DicomExport, BuildRtstruct) {
    const ExportParams params = sample_params();
    const Ctx ctx{"1.2.3", "4.5.6", "20240101", "101010", params};
    // The contour lies at z = 10 with a tolerance of 1.5 mm, so the second image at 11.4 is the
    // one to refer to. The nearer image is listed second on purpose: taking the first entry would
    // fail.
    ImageRef ref;
    ref.series_uid = "7.7";
    ref.spacing = 3.0;
    ref.images = {{"8.1", 11.6}, {"8.2", 11.4}};
    auto set = sample_set();
    set.approved = true;
    // The number 5 becomes the series number and 9.9 the SOP instance UID. The series instance UID
    // is not passed in but made inside, so only its prefix can be checked below.
    auto ds = build_rtstruct(set, ctx, 5, "9.9", ref);

    EXPECT_EQ(str(*ds, DCM_SOPClassUID), RTSTRUCT_STORAGE);
    EXPECT_EQ(str(*ds, DCM_SOPInstanceUID), "9.9");
    EXPECT_TRUE(str(*ds, DCM_SeriesInstanceUID).starts_with("2.25."));
    EXPECT_EQ(str(*ds, DCM_SeriesNumber), "5");
    EXPECT_EQ(str(*ds, DCM_StructureSetLabel), "A label of twent");
    EXPECT_EQ(str(*ds, DCM_StructureSetDate), "20240101");
    EXPECT_EQ(str(*ds, DCM_ApprovalStatus), "APPROVED");
    EXPECT_EQ(str(*ds, DCM_Modality), "RTSTRUCT");

    // The references nest as frame, study, series, images. A viewer follows this chain to find the
    // image series that the structures were drawn on.
    auto& frame = at(*ds, DCM_ReferencedFrameOfReferenceSequence);
    EXPECT_EQ(str(frame, DCM_FrameOfReferenceUID), "4.5.6");
    auto& study = at(frame, DCM_RTReferencedStudySequence);
    EXPECT_EQ(str(study, DCM_ReferencedSOPClassUID), UID_RETIRED_DetachedStudyManagementSOPClass);
    EXPECT_EQ(str(study, DCM_ReferencedSOPInstanceUID), "1.2.3");  // the context's study stands in
    auto& series = at(study, DCM_RTReferencedSeriesSequence);
    EXPECT_EQ(str(series, DCM_SeriesInstanceUID), "7.7");
    // The series lists both images, whether or not a contour lies on them. The reference inside a
    // contour names just the matched one.
    EXPECT_EQ(qrv::testing::seq(series, DCM_ContourImageSequence)->card(), 2u);
    EXPECT_EQ(str(at(series, DCM_ContourImageSequence, 1), DCM_ReferencedSOPClassUID), CT_IMAGE_STORAGE);

    auto& def = at(*ds, DCM_StructureSetROISequence, 0);
    EXPECT_EQ(str(def, DCM_ROINumber), "4");
    EXPECT_EQ(str(def, DCM_ReferencedFrameOfReferenceUID), "4.5.6");
    EXPECT_EQ(str(def, DCM_ROIDescription), "outline");
    EXPECT_EQ(str(def, DCM_ROIGenerationAlgorithm), "AUTOMATIC");
    auto& def2 = at(*ds, DCM_StructureSetROISequence, 1);
    EXPECT_EQ(str(def2, DCM_ROINumber), "-1");
    EXPECT_FALSE(has(def2, DCM_ROIDescription));  // empty description: left out

    auto& rc = at(*ds, DCM_ROIContourSequence, 0);
    EXPECT_EQ(str(rc, DCM_ROIDisplayColor), "0\\255\\7");
    auto& c0 = at(rc, DCM_ContourSequence, 0);
    EXPECT_EQ(str(at(c0, DCM_ContourImageSequence), DCM_ReferencedSOPInstanceUID), "8.2");  // 11.4, not 11.6
    EXPECT_EQ(str(c0, DCM_ContourGeometricType), "CLOSED_PLANAR");
    EXPECT_EQ(str(c0, DCM_NumberOfContourPoints), "8");
    // The data are x, y and z of each point in turn, formatted to six decimals. Two points of the
    // ring are compared: (10, 0, 10) and the one at 45 degrees.
    EXPECT_TRUE(str(c0, DCM_ContourData).starts_with("10\\0\\10\\7.071068\\7.071068\\10\\"));
    auto& c1 = at(rc, DCM_ContourSequence, 1);  // no points
    EXPECT_EQ(str(c1, DCM_NumberOfContourPoints), "0");
    EXPECT_EQ(str(c1, DCM_ContourData), "");
    EXPECT_FALSE(has(c1, DCM_ContourImageSequence));
    // An ROI without contours has no Contour Sequence (an empty one is not valid).
    EXPECT_FALSE(has(at(*ds, DCM_ROIContourSequence, 1), DCM_ContourSequence));
    // An approved set carries the (empty) review elements.
    for (const DcmTagKey& tag : {DCM_ReviewDate, DCM_ReviewTime, DCM_ReviewerName}) EXPECT_TRUE(has(*ds, tag));

    // The observation takes over the ROI number, even a negative one. The interpreted type is
    // present with zero length when the ROI has none, unlike the description above, which is left
    // out.
    auto& obs = at(*ds, DCM_RTROIObservationsSequence, 1);
    EXPECT_EQ(str(obs, DCM_ObservationNumber), "-1");
    EXPECT_EQ(str(obs, DCM_ReferencedROINumber), "-1");
    EXPECT_TRUE(has(obs, DCM_RTROIInterpretedType));
    EXPECT_EQ(str(obs, DCM_RTROIInterpretedType), "");
    EXPECT_EQ(str(obs, DCM_ROIInterpreter), "");
}

TEST(DicomExport, BuildRtstructReferences) {
    const ExportParams params;
    const Ctx ctx{"1.2.3", "4.5.6", "20240101", "101010", params};
    auto set = sample_set();
    // No series: the frame item holds only the frame of reference, whatever the images.
    ImageRef none;
    // The image lies exactly in the contour's plane and would match, which shows that the missing
    // series UID alone suppresses the references.
    none.images = {{"8.1", 10.0}};
    auto a = build_rtstruct(set, ctx, 1, "9.9", none);
    auto& frame = at(*a, DCM_ReferencedFrameOfReferenceSequence);
    // The item must hold a single element, the frame of reference UID, so even an empty study
    // sequence would fail here.
    EXPECT_EQ(frame.card(), 1u);
    EXPECT_EQ(str(*a, DCM_ApprovalStatus), "UNAPPROVED");
    // A series without images: no contour image lists anywhere.
    ImageRef bare;
    bare.series_uid = "7.7";
    // A study UID given with the images takes precedence over the context's 1.2.3, which the
    // previous test saw used when none was given.
    bare.study_uid = "3.3";
    auto b = build_rtstruct(set, ctx, 1, "9.9", bare);
    auto& study = at(at(*b, DCM_ReferencedFrameOfReferenceSequence), DCM_RTReferencedStudySequence);
    EXPECT_EQ(str(study, DCM_ReferencedSOPInstanceUID), "3.3");
    EXPECT_FALSE(has(at(study, DCM_RTReferencedSeriesSequence), DCM_ContourImageSequence));
    EXPECT_FALSE(has(at(at(*b, DCM_ROIContourSequence, 0), DCM_ContourSequence, 0), DCM_ContourImageSequence));
    // No ROIs: three empty sequences.
    rtstruct::StructureSet empty;
    std::string label;
    for (int i = 0; i < 20; ++i) label += "\xC3\xA9";
    // The label is 20 two-byte characters. It must be cut to 16 characters, which are 32 bytes, so
    // the limit is applied before the text is encoded for the file.
    empty.label = label;
    auto c = build_rtstruct(empty, ctx, 1, "9.9", bare);
    for (const DcmTagKey& tag : {DCM_StructureSetROISequence, DCM_ROIContourSequence, DCM_RTROIObservationsSequence}) {
        // The sequences must exist although they hold no items. The pointer is checked first
        // because the next line dereferences it.
        ASSERT_TRUE(qrv::testing::seq(*c, tag));
        EXPECT_EQ(qrv::testing::seq(*c, tag)->card(), 0u);
    }
    EXPECT_EQ(str(*c, DCM_StructureSetLabel), label.substr(0, 32));
}

// ---- Deformable registration ---------------------------------------------------------------------

registration::dvf::VectorField sample_field() {
    // The grid has 2 x 3 x 4 = 24 points. The y displacement is -0.25 times the point's index, so
    // each vector is distinct and a changed order shows up, while 0.1 has no exact binary form and
    // tests the narrowing to 32-bit floats.
    registration::dvf::VectorField f;
    f.dims = {2, 3, 4};
    f.spacing = {4.0, 5.0, 6.5};
    f.origin = {-10.0, -20.5, 3.0};
    for (size_t i = 0; i < 24; ++i) f.displacements.push_back({0.1, -0.25 * static_cast<double>(i), 1.0});
    return f;
}

RegMeta sample_meta(std::string label) {
    // In order: source frame of reference, the registration's own frame of reference, study,
    // patient name, patient ID, content label and description. The first two are easy to swap, and
    // the next test tells them apart by their values.
    return {"1.1.1", "2.2.2", "3.3.3", "Doe^Jane", "P1", std::move(label), "Rigid - B-spline"};
}

TEST(DicomExport, DeformableRegistration) {
    TempDir dir;
    const auto path = dir / "reg.dcm";
    ASSERT_TRUE(write_deformable_registration(path, sample_field(), sample_meta("B-spline 2")));
    auto ff = load(path);
    ASSERT_TRUE(ff);
    // The reference points into the loaded file object, which has to stay alive for the rest of
    // the test.
    DcmDataset& ds = *ff->getDataset();
    EXPECT_EQ(str(ds, DCM_SOPClassUID), DEFORMABLE_REG_STORAGE);
    EXPECT_EQ(str(ds, DCM_Modality), "REG");
    EXPECT_EQ(str(ds, DCM_ContentLabel), "B_SPLINE_2");
    EXPECT_EQ(str(ds, DCM_ContentDescription), "Rigid - B-spline");
    EXPECT_EQ(str(ds, DCM_SeriesDescription), "Rigid - B-spline");
    EXPECT_EQ(str(ds, DCM_FrameOfReferenceUID), "2.2.2");
    EXPECT_EQ(str(ds, DCM_StudyInstanceUID), "3.3.3");
    EXPECT_EQ(str(ds, DCM_PatientName), "Doe^Jane");
    EXPECT_EQ(str(ds, DCM_ContentDate), str(ds, DCM_SeriesDate));
    auto& reg = at(ds, DCM_DeformableRegistrationSequence);
    EXPECT_EQ(str(reg, DCM_SourceFrameOfReferenceUID), "1.1.1");
    for (const DcmTagKey& tag :
         {DCM_PreDeformationMatrixRegistrationSequence, DCM_PostDeformationMatrixRegistrationSequence}) {
        auto& m = at(reg, tag);  // the matrix sits in the item itself
        EXPECT_EQ(str(m, DCM_FrameOfReferenceTransformationMatrixType), "RIGID");
        // This is the 4 x 4 identity matrix written row by row. The whole motion is in the vector
        // grid, so the steps before and after it must change nothing.
        EXPECT_EQ(str(m, DCM_FrameOfReferenceTransformationMatrix), "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
    }
    auto& grid = at(reg, DCM_DeformableRegistrationGridSequence);
    EXPECT_EQ(str(grid, DCM_ImagePositionPatient), "-10\\-20.5\\3");
    EXPECT_EQ(str(grid, DCM_ImageOrientationPatient), "1\\0\\0\\0\\1\\0");
    EXPECT_EQ(str(grid, DCM_GridDimensions), "2\\3\\4");
    Float64* res = nullptr;
    unsigned long nres = 0;
    // The call hands out a pointer into the data set's own storage, so it must not be freed and is
    // valid only as long as the file object.
    ASSERT_TRUE(grid.findAndGetFloat64Array(DCM_GridResolution, const_cast<const Float64*&>(res), &nres).good());
    ASSERT_EQ(nres, 3u);
    EXPECT_EQ(res[2], 6.5);
    DcmElement* data = nullptr;
    ASSERT_TRUE(grid.findAndGetElement(DCM_VectorGridData, data).good());
    // 24 vectors of three 4-byte floats make 288 bytes.
    EXPECT_EQ(data->getLength(), 288u);
    Float32* v = nullptr;
    ASSERT_TRUE(data->getFloat32Array(v).good());
    EXPECT_EQ(v[0], 0.1f);
    // Index 3 * 23 + 1 = 70 is the y component of the last vector, -5.75. Together with the first
    // value this shows that the components are interleaved and that the grid is complete.
    EXPECT_EQ(v[3 * 23 + 1], static_cast<float>(-0.25 * 23));
}

TEST(DicomExport, DeformableRegistrationLabelsAndUids) {
    TempDir dir;
    // An empty label is replaced by a default, but one of four spaces is not empty and becomes
    // underscores. The 20-letter label is cut to the 16 characters of CS.
    const struct {
        const char* label;
        const char* content_label;
    } cases[] = {
        {"given", "GIVEN"},
        {"", "REGISTRATION"},
        {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOP"},
        {"    ", "____"},
    };
    std::vector<std::pair<std::string, std::string>> uids;
    for (const auto& c : cases) {
        const auto path = dir / (std::string("r") + std::to_string(uids.size()) + ".dcm");
        ASSERT_TRUE(write_deformable_registration(path, sample_field(), sample_meta(c.label)));
        auto ff = load(path);
        ASSERT_TRUE(ff);
        // Texts are written as given; CS content labels keep their underscores.
        EXPECT_EQ(str(*ff->getDataset(), DCM_ContentLabel), c.content_label) << c.label;
        uids.emplace_back(str(*ff->getDataset(), DCM_SOPInstanceUID), str(*ff->getDataset(), DCM_SeriesInstanceUID));
    }
    // Each file takes its SOP instance UID and then its series UID from the counter with no other
    // UID in between, so the endings differ by one. The modulo covers the step from 9999 to 0000.
    for (size_t i = 0; i < uids.size(); ++i) {
        const auto& [sop, series] = uids[i];
        EXPECT_NE(sop, series);
        const int a = std::stoi(sop.substr(sop.size() - 4));
        const int b = std::stoi(series.substr(series.size() - 4));
        EXPECT_EQ((a + 1) % 10000, b);
        if (i) {
            EXPECT_NE(sop, uids[i - 1].first);
        }
    }
}

TEST(DicomExport, EmptyFieldWritesNothing) {
    TempDir dir;
    registration::dvf::VectorField empty;
    // A default-constructed field has no vectors. The writer has to refuse it with a clear message
    // before creating a file, not write a registration without a grid.
    EXPECT_THAT(write_deformable_registration(dir / "e.dcm", empty, sample_meta("x")),
                FailsWith(ErrorKind::Failed, "the vector field is empty"));
    EXPECT_FALSE(std::filesystem::exists(dir / "e.dcm"));
}

// ---- independent checkers ----------------------------------------------------------------------

// The identity an export of a loaded study stamps by default.
ExportParams full_params() {
    ExportParams p;
    // The helper takes the value first so the list reads as value and name; it reorders the
    // arguments for ExportField::of.
    auto add = [&](const char* value, const char* keyword, const DcmTagKey& tag, Vr vr) {
        p.fields.push_back(dicom_export::ExportField::of(tag, vr, keyword, value));
    };
    add("Doe^John", "PatientName", DCM_PatientName, Vr::PN);
    add("P1", "PatientID", DCM_PatientID, Vr::LO);
    // The empty values are deliberate: an enabled field without a value gives a zero-length
    // element. DICOM requires some of these, such as the birth date and accession number, to be
    // present even when unknown.
    add("", "PatientBirthDate", DCM_PatientBirthDate, Vr::DA);
    add("O", "PatientSex", DCM_PatientSex, Vr::CS);
    add("1", "StudyID", DCM_StudyID, Vr::SH);
    add("Study", "StudyDescription", DCM_StudyDescription, Vr::LO);
    add("20240101", "StudyDate", DCM_StudyDate, Vr::DA);
    add("101010", "StudyTime", DCM_StudyTime, Vr::TM);
    add("", "AccessionNumber", DCM_AccessionNumber, Vr::SH);
    add("", "ReferringPhysicianName", DCM_ReferringPhysicianName, Vr::PN);
    add("CT", "SeriesDescription", DCM_SeriesDescription, Vr::LO);
    add("", "InstitutionName", DCM_InstitutionName, Vr::LO);
    add("", "StationName", DCM_StationName, Vr::SH);
    add("quorvia", "Manufacturer", DCM_Manufacturer, Vr::LO);
    add("DICOM export", "ManufacturerModelName", DCM_ManufacturerModelName, Vr::LO);
    return p;
}

// A reference to a series of one image at 10 mm.
ImageRef one_image_ref() {
    ImageRef ref;
    ref.series_uid = new_uid();
    // A spacing of 2.0 allows 1 mm, so the ring at 10 mm refers to this image and the one at 12 mm
    // in the next test does not.
    ref.spacing = 2.0;
    ref.images = {{new_uid(), 10.0}};
    return ref;
}

TEST(DicomExportExt, WrittenObjectsPassTheCheckers) {
    TempDir dir;
    const ExportParams params = full_params();
    const Ctx ctx{new_uid(), new_uid(), "20240101", "101010", params};
    const ImageRef ref = one_image_ref();
    auto set = sample_set();
    set.rois[0].name = "K\xC3\xB6rper";  // a non-ASCII name travels as Latin-1
    // Removes the contour without points that sample_set puts last, leaving the ring.
    set.rois[0].contours.pop_back();    // a contour without points is legal only in our model
    // This ring is 2 mm from the only image, so the checkers also see a contour that carries no
    // image reference.
    set.rois[1].contours = {ring(12.0)};
    ASSERT_TRUE(write_object(build_rtstruct(set, ctx, 3, new_uid(), ref), RTSTRUCT_STORAGE, dir / "rs.dcm"));
    RegMeta meta{new_uid(), new_uid(), new_uid(), "Doe^Jane", "P1", "B-spline 2", "Rigid - B-spline"};
    ASSERT_TRUE(write_deformable_registration(dir / "reg.dcm", sample_field(), meta));

    for (const char* name : {"rs.dcm", "reg.dcm"}) {
        const auto file = dir / name;
        EXPECT_EQ(qrv::testing::dciodvfy_lines(file, "Error"), std::vector<std::string>{}) << name;
        // The registration object files under a study whose date, time and ID its caller does not
        // pass, and its series has no body part, so these stay empty.
        std::vector<std::string> allowed;
        if (std::string(name) == "reg.dcm")
            allowed = {"Warning - Missing attribute or value that would be needed to build DICOMDIR - Study Date",
                       "Warning - Missing attribute or value that would be needed to build DICOMDIR - Study Time",
                       "Warning - Missing attribute or value that would be needed to build DICOMDIR - Study ID",
                       "Warning - is only permitted to be empty when actually unknown; should be absent (not empty) "
                       "if an unpaired body part, and have a value if a paired body part - attribute <Laterality>"};
        // The warnings are compared as a complete list, so a new one fails the test and so does an
        // expected one that disappears. The structure set must cause none.
        EXPECT_EQ(qrv::testing::dciodvfy_lines(file, "Warning"), allowed) << name;
        auto dump = qrv::testing::run_command("dcmdump -M " + qrv::testing::quoted(file));
        EXPECT_EQ(dump.status, 0) << dump.output;
        EXPECT_NE(dump.output.find("(0002,0010) UI =LittleEndianExplicit"), std::string::npos) << name;
        EXPECT_NE(dump.output.find("[ISO_IR 100]"), std::string::npos) << name;
    }

    // pydicom reads both files with code that shares nothing with the writer. The script checks
    // that the contour has 24 numbers for its 8 points, that it refers to an image the series
    // lists, and that the grid's bytes read as little-endian 32-bit floats.
    const std::string script = R"PY(
import sys, pydicom
rs = pydicom.dcmread(sys.argv[1])
print(rs.file_meta.TransferSyntaxUID)
print(rs.StructureSetROISequence[0].ROIName)
c = rs.ROIContourSequence[0].ContourSequence[0]
print(c.NumberOfContourPoints, len(c.ContourData), c.ContourImageSequence[0].ReferencedSOPInstanceUID == rs.ReferencedFrameOfReferenceSequence[0].RTReferencedStudySequence[0].RTReferencedSeriesSequence[0].ContourImageSequence[0].ReferencedSOPInstanceUID)
reg = pydicom.dcmread(sys.argv[2])
g = reg.DeformableRegistrationSequence[0].DeformableRegistrationGridSequence[0]
import numpy as np
v = np.frombuffer(g.VectorGridData, dtype='<f4')
print(list(g.GridDimensions), len(g.VectorGridData), v[0] == np.float32(0.1), reg.ContentLabel)
)PY";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the interpreter opens the script.
    std::ofstream(dir / "check.py") << script;
    auto r =
        qrv::testing::run_command("/usr/bin/python3 " + qrv::testing::quoted(dir / "check.py") + " " +
                                  qrv::testing::quoted(dir / "rs.dcm") + " " + qrv::testing::quoted(dir / "reg.dcm"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, UID_LittleEndianExplicitTransferSyntax
              "\n"
              "K\xC3\xB6rper\n"
              "8 24 True\n"
              "[2, 3, 4] 288 True B_SPLINE_2\n");
}

// An ROI name that Latin-1 cannot hold is written in UTF-8 and declared so, and an independent
// reader gets it back as it was; a name that Latin-1 holds stays in Latin-1.
TEST(DicomExportExt, TextsBeyondLatin1AreWrittenInUtf8) {
    TempDir dir;
    const ExportParams params = full_params();
    const Ctx ctx{new_uid(), new_uid(), "20240101", "101010", params};
    const ImageRef ref = one_image_ref();
    // The character set is chosen per file from its texts. Latin-1 is used when it can hold them,
    // if need be after composing letters with their accents; otherwise the file switches to UTF-8.
    // The decomposed name therefore reads back in composed form, not byte for byte as it was
    // given.
    const struct {
        const char* name;
        const char* charset;
        const char* read_back;
    } cases[] = {
        {"K\xC3\xB6rper", "ISO_IR 100", "K\xC3\xB6rper"},
        {"Ko\xCC\x88rper", "ISO_IR 100", "K\xC3\xB6rper"},  // decomposed: composed, then Latin-1
        {"\xD0\x9B\xD1\x91\xD0\xB3\xD0\xBA\xD0\xBE\xD0\xB5_\xD0\x9F", "ISO_IR 192",
         "\xD0\x9B\xD1\x91\xD0\xB3\xD0\xBA\xD0\xBE\xD0\xB5_\xD0\x9F"},
        {"GTV_\xE2\x82\xAC", "ISO_IR 192", "GTV_\xE2\x82\xAC"},  // the euro sign is not in ISO 8859-1
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = sample_set();
        set.rois[0].name = c.name;
        set.rois[0].contours.pop_back();
        const std::filesystem::path file = dir / fmt::format("rs{}.dcm", k++);
        ASSERT_TRUE(write_object(build_rtstruct(set, ctx, 3, new_uid(), ref), RTSTRUCT_STORAGE, file));
        EXPECT_EQ(qrv::testing::dciodvfy_lines(file, "Error"), std::vector<std::string>{});
        // The script writes UTF-8 bytes straight to the output buffer, so the result does not
        // depend on the locale's encoding.
        auto r = qrv::testing::run_command(
            "/usr/bin/python3 -c " +
            qrv::testing::quoted("import sys, pydicom\n"
                                 "rs = pydicom.dcmread(sys.argv[1])\n"
                                 "sys.stdout.buffer.write((str(rs.SpecificCharacterSet) + '|' + "
                                 "rs.StructureSetROISequence[0].ROIName).encode('utf-8'))") +
            " " + qrv::testing::quoted(file));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, fmt::format("{}|{}", c.charset, c.read_back));
    }
}

// A copy this program made is marked on its ROI by a generation description that the file keeps
// and the reader gives back; a ROI without one, or generated by another program (AUTOMATIC, as
// every ROI written here, with that program's own words), stays a user's structure. A long source
// name is cut within the element's 64 characters at a character's start.
TEST(DicomExportExt, ACopysMarkTravelsThroughItsFile) {
    TempDir dir;
    const ExportParams params = full_params();
    const Ctx ctx{new_uid(), new_uid(), "20240101", "101010", params};
    const ImageRef ref = one_image_ref();
    // The name is 45 ASCII characters followed by five two-byte letters, 55 bytes in all. The
    // mark's 18-byte prefix and the 45 make 63, so another letter would end at byte 65. The cut
    // has to stop at 63, since filling the last byte would split a character.
    const std::string long_name = "phase " + std::string(39, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    const struct {
        std::string generation;  // as set on the ROI
        std::string written;     // read back by pydicom ("-" when the element is absent)
        bool copy;
    } cases[] = {
        {rtstruct::copy_description("phase 50%"), "Quorvia copy from phase 50%", true},
        {rtstruct::copy_description(""), "Quorvia copy", true},
        {"", "-", false},
        {"auto-contoured by a model, version 3", "auto-contoured by a model, version 3", false},
        {"copy of Quorvia's GTV", "copy of Quorvia's GTV", false},
        {rtstruct::copy_description(long_name), "", true},
    };
    auto set = sample_set();
    // The sample ROIs are replaced by one ROI per case, numbered from 1 in table order. The checks
    // below rely on index i of the file matching index i of the table.
    set.rois.clear();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        rtstruct::Roi roi;
        roi.number = static_cast<int32_t>(i + 1);
        roi.name = fmt::format("R{}", i + 1);
        roi.contours = {ring(10.0)};
        roi.generation_description = cases[i].generation;
        set.rois.push_back(roi);
    }
    // The long one: at most 64 bytes, whole characters, still the mark.
    const std::string& cut = cases[5].generation;
    EXPECT_LE(cut.size(), 64u);
    EXPECT_EQ(cut, "Quorvia copy from " + long_name.substr(0, 45));
    const auto file = dir / "rs.dcm";
    ASSERT_TRUE(write_object(build_rtstruct(set, ctx, 3, new_uid(), ref), RTSTRUCT_STORAGE, file));
    EXPECT_EQ(qrv::testing::dciodvfy_lines(file, "Error"), std::vector<std::string>{});

    // The file is read twice, by the program's own reader and by pydicom. The first shows that the
    // mark survives a round trip, the second that it sits in the standard element.
    const auto read = rtstruct::load(file);
    ASSERT_TRUE(read) << fmt::format("{:#}", read.error());
    ASSERT_EQ(read->rois.size(), std::size(cases));
    auto r = qrv::testing::run_command(
        "/usr/bin/python3 -c " +
        qrv::testing::quoted("import sys, pydicom\n"
                             "rs = pydicom.dcmread(sys.argv[1])\n"
                             "for r in rs.StructureSetROISequence:\n"
                             "    d = r.get('ROIGenerationDescription')\n"
                             "    sys.stdout.buffer.write((r.ROIGenerationAlgorithm + '|' + ('-' if d is None else "
                             "str(d)) + '\\n').encode('utf-8'))\n") +
        " " + qrv::testing::quoted(file));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].generation);
        // The table leaves the written text of the long case empty, so the text already checked
        // above is used in its place.
        const std::string written = i == 5 ? cut : cases[i].written;
        want += "AUTOMATIC|" + written + "\n";
        // The reader does not distinguish an absent element from an empty text, so the dash that
        // stands for absence in the script's output corresponds to an empty string here.
        EXPECT_EQ(read->rois[i].generation_description, written == "-" ? "" : written);
        EXPECT_EQ(rtstruct::is_copy(read->rois[i]), cases[i].copy);
    }
    // The expected lines are gathered in the loop and compared once, which also checks the number
    // and order of the ROIs.
    EXPECT_EQ(r.output, want);
}

}  // namespace
}  // namespace qrv::dicom_export

namespace qrv::dicom_export {
namespace {

TEST(ExportParamsForStudy, FieldsFromTheStudyAndTheClock) {
    loader::LoadedStudy study;
    study.meta.patient_name = "Doe^Jane";
    study.meta.patient_id = "P7";
    study.meta.study_description = "Thorax";
    // The trailing space is the padding a text element may carry in a file. It has to be gone from
    // the exported value.
    study.meta.study_date = "20240102 ";
    loader::SeriesInfo s;
    s.description = "CT 2.5 mm";
    study.series = {s};
    const DateTime now{"20261217", "101500"};
    auto p = dicom_export::for_study(study, now);
    ASSERT_EQ(p.fields.size(), 15u);
    // The lookup also checks that the field is enabled and that its value equals the study's own,
    // the state before a user edits anything. It captures p by reference, so the calls after p is
    // assigned again see the new fields.
    auto value = [&](std::string_view keyword) {
        for (const auto& f : p.fields)
            if (f.keyword == keyword) {
                EXPECT_TRUE(f.enabled);
                EXPECT_EQ(f.study_value, f.value);
                return f.value;
            }
        ADD_FAILURE() << keyword;
        return std::string();
    };
    EXPECT_EQ(value("PatientName"), "Doe^Jane");
    EXPECT_EQ(value("PatientID"), "P7");
    // The test sets no sex, study ID or study time, so these lines show what is used instead: O, 1
    // and the time from the given clock.
    EXPECT_EQ(value("PatientSex"), "O");
    EXPECT_EQ(value("StudyID"), "1");
    EXPECT_EQ(value("StudyDate"), "20240102");  // trimmed
    EXPECT_EQ(value("StudyTime"), "101500");
    EXPECT_EQ(value("SeriesDescription"), "CT 2.5 mm");
    EXPECT_EQ(value("Manufacturer"), "quorvia");
    EXPECT_EQ(value("ManufacturerModelName"), "DICOM export");
    // The first and last fields are pinned because the order of the list is part of the result,
    // not just its contents.
    EXPECT_EQ(p.fields.front().keyword, "PatientName");
    EXPECT_EQ(p.fields.back().keyword, "ManufacturerModelName");

    // A date of spaces is empty once trimmed, so it must fall back to the clock's date and not be
    // exported as blank.
    study.meta.study_date = "   ";
    // Only one series exists, so index 3 refers to none. The description must then be empty,
    // without reading past the end of the list.
    study.active_series = 3;  // past the end
    p = dicom_export::for_study(study, now);
    EXPECT_EQ(value("StudyDate"), "20261217");
    EXPECT_EQ(value("SeriesDescription"), "");
}

}  // namespace
}  // namespace qrv::dicom_export
