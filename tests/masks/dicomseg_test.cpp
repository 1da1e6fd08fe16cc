/*
 * Tests reading and writing of DICOM segmentation (SEG) files and the colour conversion between
 * them. For the reader, SynSeg writes small files in which one thing at a time is unusual, and
 * load must give a known mask or a known error sentence. For the writer, the data set from build
 * is inspected directly, and files from write are read back with load. Python with pydicom,
 * dciodvfy and a separate reference reader check the results independently, so these tests need
 * the tools and the real data directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "masks/dicomseg.hpp"
#include "support/dicom_testing.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::dicomseg {
namespace {

namespace fs = std::filesystem;
using de_vr = dicom_export::Vr;
using geometry::Vec3;
using qrv::testing::at;
using qrv::testing::quoted;
using qrv::testing::run_command;
using qrv::testing::str;
using qrv::testing::TempDir;
using segmentation::Segmentation;

// ---- synthetic SEG files ----------------------------------------------------------------------

struct SynSegment {
    // Without a number the element is left out, and the reader then has to count the segment by
    // its position, starting at 1.
    std::optional<int> number;
    std::string label;
    // Written only when it is not empty, unlike the label, whose element is there even with an
    // empty text. The reader falls back from an empty label to the description.
    std::string description;
    // Written as it stands, so a case can give a wrong number of values; an empty list leaves the
    // colour out.
    std::vector<std::uint16_t> lab;
};

// Each unset member leaves its whole sequence out of the frame's item, so SynFrame{} is a frame
// with neither a place nor a segment.
struct SynFrame {
    std::optional<std::array<double, 3>> position;
    std::optional<int> segment;
};

// A SEG data set written from scratch, with only what each case sets.
struct SynSeg {
    // An unset value leaves the attribute out, whereas 0 is written as 0. The reader must refuse
    // both, so the two states are kept apart.
    std::optional<int> rows = 2, cols = 2;
    std::optional<int> frames_attr;  // Number of Frames; absent unless set
    int bits = 1;
    std::string type = "BINARY";
    std::optional<int> max_fractional;
    // Goes into Pixel Data without being checked against the rows, columns or frames, which lets a
    // case declare more than the file holds.
    std::vector<std::uint8_t> pixels;
    std::vector<SynSegment> segments{{1, "one", "", {}}};
    // Three states matter: unset leaves the sequence out, an empty list writes a sequence with no
    // items, and the default is one frame that says nothing about itself.
    std::optional<std::vector<SynFrame>> per_frame = std::vector<SynFrame>{{}};
    std::optional<double> spacing_between;
    std::string orientation = "1\\0\\0\\0\\1\\0";

    // Changes nothing in the object, so a test can write it, alter a field and write it again. A
    // failed write is recorded as a test failure, but the path is still returned.
    fs::path write(const TempDir& dir, const std::string& name) const {
        namespace de = dicom_export;
        auto ds = de::new_dataset();
        // load looks at this class first of all: an object of another kind is refused whatever
        // else it holds.
        de::put_str(*ds, DCM_SOPClassUID, de_vr::UI, SEGMENTATION_STORAGE);
        de::put_str(*ds, DCM_SOPInstanceUID, de_vr::UI, "1.2.3.4");
        if (rows) de::put_us(*ds, DCM_Rows, static_cast<std::uint16_t>(*rows));
        if (cols) de::put_us(*ds, DCM_Columns, static_cast<std::uint16_t>(*cols));
        if (frames_attr) de::put_is(*ds, DCM_NumberOfFrames, *frames_attr);
        de::put_us(*ds, DCM_SamplesPerPixel, 1);
        de::put_str(*ds, DCM_PhotometricInterpretation, de_vr::CS, "MONOCHROME2");
        de::put_us(*ds, DCM_BitsAllocated, static_cast<std::uint16_t>(bits));
        de::put_us(*ds, DCM_BitsStored, static_cast<std::uint16_t>(bits));
        // With bits = 0 this is -1, which the cast turns into 65535. The bit depth case for 0
        // therefore writes a strange High Bit too, and must still be refused for its Bits
        // Allocated.
        de::put_us(*ds, DCM_HighBit, static_cast<std::uint16_t>(bits - 1));
        de::put_us(*ds, DCM_PixelRepresentation, 0);
        de::put_str(*ds, DCM_SegmentationType, de_vr::CS, type);
        if (max_fractional) de::put_us(*ds, DCM_MaximumFractionalValue, static_cast<std::uint16_t>(*max_fractional));
        std::vector<de::ItemPtr> segs;
        for (const auto& s : segments) {
            auto it = de::new_item();
            if (s.number) de::put_us(*it, DCM_SegmentNumber, static_cast<std::uint16_t>(*s.number));
            de::put_str(*it, DCM_SegmentLabel, de_vr::LO, s.label);
            if (!s.description.empty()) de::put_str(*it, DCM_SegmentDescription, de_vr::ST, s.description);
            if (!s.lab.empty()) put_uss(*it, DCM_RecommendedDisplayCIELabValue, s.lab);
            segs.push_back(std::move(it));
        }
        de::put_seq(*ds, DCM_SegmentSequence, std::move(segs));
        auto measures = de::new_item();
        // The two spacings differ on purpose of the check: 0.5 is between rows (y) and 0.25
        // between columns (x), so a reader that swaps them is caught.
        de::put_str(*measures, DCM_PixelSpacing, de_vr::DS, "0.5\\0.25");
        if (spacing_between) de::put_ds(*measures, DCM_SpacingBetweenSlices, {*spacing_between});
        auto orient = de::new_item();
        de::put_str(*orient, DCM_ImageOrientationPatient, de_vr::DS, orientation);
        // Spacing and orientation hold for the whole object and go into the shared group; position
        // and segment number vary and go into the items for each frame.
        auto shared = de::new_item();
        de::put_seq1(*shared, DCM_PixelMeasuresSequence, std::move(measures));
        de::put_seq1(*shared, DCM_PlaneOrientationSequence, std::move(orient));
        de::put_seq1(*ds, DCM_SharedFunctionalGroupsSequence, std::move(shared));
        if (per_frame) {
            std::vector<de::ItemPtr> items;
            for (const auto& f : *per_frame) {
                auto it = de::new_item();
                if (f.position) {
                    auto pp = de::new_item();
                    de::put_ds(*pp, DCM_ImagePositionPatient, {(*f.position)[0], (*f.position)[1], (*f.position)[2]});
                    de::put_seq1(*it, DCM_PlanePositionSequence, std::move(pp));
                }
                if (f.segment) {
                    auto si = de::new_item();
                    de::put_us(*si, DCM_ReferencedSegmentNumber, static_cast<std::uint16_t>(*f.segment));
                    de::put_seq1(*it, DCM_SegmentIdentificationSequence, std::move(si));
                }
                items.push_back(std::move(it));
            }
            de::put_seq(*ds, DCM_PerFrameFunctionalGroupsSequence, std::move(items));
        }
        ds->putAndInsertUint8Array(DcmTag(DCM_PixelData, EVR_OB), pixels.data(),
                                   static_cast<unsigned long>(pixels.size()));
        const fs::path p = dir / name;
        EXPECT_TRUE(de::write_object(std::move(ds), SEGMENTATION_STORAGE, p));
        return p;
    }
};

std::array<double, 3> z_at(double z) { return {0.0, 0.0, z}; }

// Copies one slice out of the mask, whose voxels run along x first, then y, then z, so that slice
// z starts at z * plane.
std::vector<std::uint8_t> slice_of(const Segmentation& s, std::size_t z) {
    const std::size_t plane = s.dims()[0] * s.dims()[1];
    return {s.mask().begin() + std::ptrdiff_t(z * plane), s.mask().begin() + std::ptrdiff_t((z + 1) * plane)};
}

TEST(SegReader, SamplesThresholdsAndBitPacking) {
    TempDir dir;
    // FRACTIONAL with the default maximum 255: 128 and above are set, 127 is not.
    SynSeg f;
    f.bits = 8;
    f.type = "FRACTIONAL";
    f.pixels = {127, 128, 255, 0};
    auto s = load(f.write(dir, "frac.dcm"));
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
    // The threshold is half the maximum rounded up: (255 + 1) / 2 = 128, and in the next case (100
    // + 1) / 2 = 50 in whole numbers. Hence 127 and 49 stay clear.
    EXPECT_EQ(s->segments[0].mask(), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    f.max_fractional = 100;
    f.pixels = {49, 50, 0, 100};
    s = load(f.write(dir, "frac100.dcm"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->segments[0].mask(), (std::vector<std::uint8_t>{0, 1, 0, 1}));
    // 3 × 3 bit-packed frames: frame 1 starts at bit 9 (bit 1 of byte 1).
    SynSeg p;
    p.rows = p.cols = 3;
    p.per_frame = std::vector<SynFrame>{{z_at(0), 1}, {z_at(1), 1}};
    p.frames_attr = 2;
    // Bits are counted from the lowest of each byte, and frames follow each other without padding.
    // Two frames of 9 pixels take 18 bits, thus three bytes, and the fourth makes the length even.
    p.pixels = {0b00000001, 0b00000010, 0b00000000, 0b00000000};  // frame 0 pixel 0, frame 1 pixel 0
    s = load(p.write(dir, "packed.dcm"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->grid.dims, (std::array<std::size_t, 3>{3, 3, 2}));
    EXPECT_EQ(slice_of(s->segments[0], 0), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice_of(s->segments[0], 1), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SegReader, FramePlacement) {
    TempDir dir;
    // Descending positions still give ascending slices; the origin is the lowest frame.
    SynSeg d;
    d.per_frame = std::vector<SynFrame>{{z_at(6), 1}, {z_at(4), 1}, {z_at(2), 1}};
    d.frames_attr = 3;
    d.pixels = {0b0001'0010, 0b0100};  // frame 0 pixel 1, frame 1 pixel 0, frame 2 pixel 2
    auto s = load(d.write(dir, "desc.dcm"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->grid.dims[2], 3u);
    EXPECT_DOUBLE_EQ(s->grid.origin.z, 2.0);
    EXPECT_DOUBLE_EQ(s->grid.spacing.z, 2.0);
    EXPECT_DOUBLE_EQ(s->grid.spacing.x, 0.25);  // Pixel Spacing lists the row spacing first
    EXPECT_DOUBLE_EQ(s->grid.spacing.y, 0.5);
    // Slices are in ascending order of position, so the frames appear reversed: frame 2 sets voxel
    // 2 of slice 0, frame 1 voxel 0 of slice 1 (index 4), and frame 0 voxel 1 of slice 2 (index
    // 9).
    EXPECT_EQ(s->segments[0].mask(), (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0}));

    // Without positions frames go j × s along the normal (s = 2.5); Number of Frames 3 with four
    // items: the fourth adds a level but paints nothing.
    SynSeg n;
    n.spacing_between = 2.5;
    n.orientation = "0\\1\\0\\0\\0\\1";  // normal along +x
    n.per_frame = std::vector<SynFrame>{{{}, 1}, {{}, 1}, {{}, 1}, {{}, 1}};
    n.frames_attr = 3;
    // Sixteen set bits would fill four frames of four pixels. Only the three declared frames may
    // be painted, which gives the 12 voxels expected below.
    n.pixels = {0xFF, 0xFF};
    s = load(n.write(dir, "nopos.dcm"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->grid.dims[2], 4u);
    EXPECT_DOUBLE_EQ(s->grid.spacing.z, 2.5);
    EXPECT_EQ(s->grid.normal, (Vec3{1, 0, 0}));
    EXPECT_EQ(s->segments[0].voxel_count(), 12u);
    EXPECT_EQ(slice_of(s->segments[0], 3), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // All frames at one position: one slice, spacing from Spacing Between Slices, else 1.
    SynSeg one;
    // The positions are 0.0005 apart, too close to be separate slices, so both frames must land on
    // the same level instead of producing a second slice with a tiny spacing.
    one.per_frame = std::vector<SynFrame>{{z_at(5), 1}, {z_at(5.0005), 1}};
    one.pixels = {0b0001'0001};
    one.frames_attr = 2;
    for (std::optional<double> sb : {std::optional<double>(3.0), std::optional<double>()}) {
        one.spacing_between = sb;
        s = load(one.write(dir, "one.dcm"));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->grid.dims[2], 1u);
        EXPECT_DOUBLE_EQ(s->grid.spacing.z, sb.value_or(1.0));
        EXPECT_EQ(s->segments[0].mask(), (std::vector<std::uint8_t>{1, 0, 0, 0}));  // the two frames unite
    }
}

TEST(SegReader, SegmentsLabelsAndColours) {
    TempDir dir;
    // Three segments, five frames without Segment Identification: frames 2, 3, 4 go to the third.
    SynSeg s3;
    s3.segments = {{5, "", "described", {65535, 32896, 32896}},
                   {7, "", "", {0, 32896}},  // two CIELab values: palette colour 1
                   {std::nullopt, "third", "", {0, 32896, 32896}}};  // number 3, its position
    // No frame names its segment, so frame j belongs to segment j until the list runs out, and the
    // last segment takes the rest.
    s3.per_frame = std::vector<SynFrame>{{z_at(0), {}}, {z_at(0), {}}, {z_at(0), {}}, {z_at(0), {}}, {z_at(0), {}}};
    s3.frames_attr = 5;
    s3.pixels = {0b0010'0001, 0b1000'0100, 0b0000'0001};  // frame j sets pixel j % 4
    auto s = load(s3.write(dir, "three.dcm"));
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
    ASSERT_EQ(s->segments.size(), 3u);
    EXPECT_EQ(s->segments[0].name, "described");
    EXPECT_EQ(s->segments[1].name, "Segment 7");  // the number, not the position
    EXPECT_EQ(s->segments[2].name, "third");
    EXPECT_EQ(s->segments[0].color, (segmentation::Color{255, 255, 255}));
    EXPECT_EQ(s->segments[1].color, (segmentation::Color{138, 201, 38}));
    EXPECT_EQ(s->segments[2].color, (segmentation::Color{0, 0, 0}));
    // Frames 0 and 1 go to segments 5 and 7; frames 2, 3, 4 (pixels 2, 3, 0) to the third.
    EXPECT_EQ(s->segments[0].mask(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(s->segments[1].mask(), (std::vector<std::uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(s->segments[2].mask(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    // SynSeg writes no Series Description, so this is the reader's default text.
    EXPECT_EQ(s->description, "Segmentation");
    EXPECT_EQ(s->file_name, "three.dcm");
}

// A mask is the grid's size whatever the file holds for it: a segment no frame refers to is
// kept, empty, while the segments are no more than the frames; beyond that only the segments
// with frames are read, so a list of thousands of segments over one frame costs one mask.
TEST(SegReader, SegmentsWithoutFrames) {
    TempDir dir;
    SynSeg two;
    two.segments = {{1, "one", "", {}}, {2, "two", "", {}}};
    two.per_frame = std::vector<SynFrame>{{z_at(0), 1}, {z_at(1), 1}};
    two.frames_attr = 2;
    two.pixels = {0b0001'0001};
    auto kept = load(two.write(dir, "two.dcm"));
    ASSERT_TRUE(kept) << fmt::format("{:#}", kept.error());
    ASSERT_EQ(kept->segments.size(), 2u);
    EXPECT_EQ(kept->segments[1].name, "two");
    EXPECT_EQ(kept->segments[1].voxel_count(), 0u);

    SynSeg many;
    many.rows = 512;
    many.cols = 512;
    many.segments.clear();
    // Far more segments than the single frame, which is the condition under which segments without
    // frames are dropped. One mask is 512 × 512 = 262144 bytes, so keeping all 3000 would take
    // about 786 MB.
    for (int i = 1; i <= 3000; ++i) many.segments.push_back({i, fmt::format("s{}", i), "", {}});
    many.per_frame = std::vector<SynFrame>{{z_at(0), 2}};
    many.frames_attr = 1;
    // One bit per pixel: 32768 bytes of ones set the whole frame.
    many.pixels.assign(512 * 512 / 8, 0xFF);
    const auto t0 = std::chrono::steady_clock::now();
    auto one = load(many.write(dir, "many.dcm"));
    ASSERT_TRUE(one) << fmt::format("{:#}", one.error());
    ASSERT_EQ(one->segments.size(), 1u);
    EXPECT_EQ(one->segments[0].name, "s2");
    EXPECT_EQ(one->segments[0].voxel_count(), 512u * 512u);
    // A wide limit that covers writing the file as well as reading it. It is there to notice work
    // that grows with the length of the segment list.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);

    // The list ends at number 3000, so a frame for segment 4000 belongs to none of them. With no
    // segment left to read, load must fail and not return an empty series.
    many.per_frame = std::vector<SynFrame>{{z_at(0), 4000}};
    const auto none = many.write(dir, "none.dcm");
    auto refused = load(none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              fmt::format("SEG {} lists 3000 segments but no frame belongs to any of them", none.string()));
}

TEST(SegReader, ErrorSentences) {
    TempDir dir;
    // Pairs a file with the sentence it must be refused with; {} in the sentence stands for the
    // path, which is known only once the file is written.
    std::vector<std::pair<SynSeg, std::string>> cases;
    SynSeg no_rows;
    no_rows.rows.reset();
    cases.push_back({no_rows, "SEG {} has no Rows/Columns"});
    SynSeg zero_cols;
    zero_cols.cols = 0;
    cases.push_back({zero_cols, "SEG {} has no Rows/Columns"});
    SynSeg no_segments;
    no_segments.segments.clear();
    cases.push_back({no_segments, "SEG {} has an empty Segment Sequence"});
    SynSeg no_frames;
    no_frames.per_frame.reset();
    cases.push_back({no_frames, "SEG {} has no Per-frame Functional Groups - its frames cannot be placed"});
    SynSeg empty_frames;
    empty_frames.per_frame = std::vector<SynFrame>{};
    cases.push_back({empty_frames, "SEG {} has no Per-frame Functional Groups - its frames cannot be placed"});
    // Sample depths other than 1 bit (BINARY) and 8 bits (FRACTIONAL) would read as garbage.
    for (int bits : {0, 7, 8, 12, 16, 24, 64}) {
        SynSeg b;
        b.bits = bits;
        b.pixels.assign(64, 0xFF);
        // The doubled braces come out of this first formatting as a plain {}, which the loop below
        // then fills with the path. Written singly, they would take the bit count instead.
        cases.push_back(
            {b,
             fmt::format("SEG {{}} has Bits Allocated {}, but a BINARY segmentation stores 1 bit(s) per pixel", bits)});
    }
    for (int bits : {1, 16}) {
        SynSeg f;
        f.type = "FRACTIONAL";
        f.bits = bits;
        // 64 bytes are more than a 2 × 2 frame needs at either depth, so the refusal is about the
        // depth and not about missing data.
        f.pixels.assign(64, 0xFF);
        cases.push_back(
            {f, fmt::format("SEG {{}} has Bits Allocated {}, but a FRACTIONAL segmentation stores 8 bit(s) per pixel",
                            bits)});
    }
    // Declared sizes the pixel data cannot hold: refused before any mask is allocated.
    SynSeg huge;
    huge.rows = huge.cols = 65535;
    huge.pixels = {0xFF, 0xFF};
    // 65535 × 65535 = 4294836225 bits, which divided by 8 and rounded up is 536854529 bytes. The
    // bit count is close to the 32-bit limit, and the product must not wrap on the way.
    cases.push_back({huge,
                     "SEG {} declares 1 frame(s) of 65535x65535 pixels at 1 bit(s) (536854529 bytes), but its Pixel "
                     "Data holds 2 bytes"});
    SynSeg many;
    many.rows = many.cols = 3;
    // The size check goes by the declared number, not by the two per-frame items present: 100000 ×
    // 9 bits = 900000 bits = 112500 bytes.
    many.frames_attr = 100000;
    many.per_frame = std::vector<SynFrame>{{z_at(0), 1}, {z_at(1), 1}};
    many.pixels = {0xFF, 0xFF, 0xFF, 0xFF};
    cases.push_back(
        {many,
         "SEG {} declares 100000 frame(s) of 3x3 pixels at 1 bit(s) (112500 bytes), but its Pixel Data holds 4 bytes"});
    SynSeg frac_short;
    frac_short.type = "FRACTIONAL";
    frac_short.bits = 8;
    frac_short.rows = frac_short.cols = 3;
    frac_short.pixels = {1, 2, 3, 4};
    cases.push_back(
        {frac_short,
         "SEG {} declares 1 frame(s) of 3x3 pixels at 8 bit(s) (9 bytes), but its Pixel Data holds 4 bytes"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path p = cases[i].first.write(dir, fmt::format("bad{}.dcm", i));
        auto s = load(p);
        ASSERT_FALSE(s) << i;
        // The expected sentence is put together at run time, so fmt::runtime is needed to get past
        // the compile-time check of format strings.
        EXPECT_EQ(fmt::format("{:#}", s.error()), fmt::format(fmt::runtime(cases[i].second), p.string())) << i;
    }
    // Another kind of object given to the SEG reader is refused, not read.
    const fs::path ct = dir / "ct.dcm";
    qrv::testing::write_slice(ct, qrv::testing::SliceSpec{});
    auto wrong = load(ct);
    EXPECT_THAT(wrong, testing::FailsWith(ErrorKind::InvalidArgument,
                                          fmt::format("{} is not a segmentation (it is CT)", ct.string())));
    auto missing = load(dir / "missing.dcm");
    ASSERT_FALSE(missing);
    // rfind with position 0 tests for a prefix. What follows the colon is the cause reported from
    // below, so its wording is left open.
    EXPECT_EQ(missing.error().chain().rfind(fmt::format("open SEG {}: ", (dir / "missing.dcm").string()), 0), 0u)
        << missing.error().chain();
}

TEST(SegReaderExt, CompressedPixelDataIsRefused) {
    TempDir dir;
    SynSeg f;
    f.bits = 8;
    f.rows = f.cols = 4;
    f.type = "FRACTIONAL";
    f.pixels.assign(16, 200);
    const fs::path plain = f.write(dir, "plain.dcm");
    // The uncompressed file must load first; this way the refusal further down can only come from
    // the compression.
    ASSERT_TRUE(load(plain));
    const fs::path rle = dir / "rle.dcm";
    auto r = run_command("dcmcrle " + quoted(plain) + " " + quoted(rle));
    ASSERT_EQ(r.status, 0) << r.output;
    auto s = load(rle);
    ASSERT_FALSE(s);
    EXPECT_EQ(fmt::format("{:#}", s.error()),
              fmt::format("SEG {} has no readable native Pixel Data (compressed segmentations are not supported)",
                          rle.string()));
}

// ---- the series ---------------------------------------------------------------------------------

volume::Grid oblique_grid(std::size_t nx, std::size_t ny, std::size_t nz) {
    // A tilted lattice with three different spacings and an origin off zero, so that swapped axes,
    // a dropped rotation or a mixed-up spacing cannot go unnoticed.
    volume::Grid g;
    g.frame_of_reference_uid = "1.2.3";
    g.dims = {nx, ny, nz};
    g.spacing = {0.7, 1.3, 2.5};
    g.origin = {-12.5, 40.25, 101.0};
    g.row_dir = Vec3{0.95, 0.2, 0.25}.normalized();
    g.col_dir = Vec3{0.1, 0.9, -0.35}.normalized();
    // Takes the part along the row out of the column direction. The two directions given above are
    // not perpendicular, and without this step the lattice would be skewed.
    g.col_dir = (g.col_dir - g.row_dir * g.col_dir.dot(g.row_dir)).normalized();
    g.normal = g.row_dir.cross(g.col_dir).normalized();
    return g;
}

TEST(SegSeries, MakeAndRebind) {
    volume::Grid g;
    g.dims = {4, 3, 2};
    g.origin = {3, -2, 7};
    auto a = SegSeries::make("desc", g, "ref", "study");
    auto b = SegSeries::make("desc", g, "ref", "study");
    // Identifiers are made anew on every call, even from equal arguments, and the object and its
    // series do not share one.
    EXPECT_NE(a.sop_instance_uid, a.series_instance_uid);
    EXPECT_NE(a.sop_instance_uid, b.sop_instance_uid);
    // Under 2.25. DICOM places UIDs derived from a UUID, which need no registered root.
    EXPECT_EQ(a.sop_instance_uid.rfind("2.25.", 0), 0u);
    EXPECT_TRUE(a.file_name.empty());
    EXPECT_TRUE(a.segments.empty());

    std::vector<std::uint8_t> m(24, 0);
    m[5] = 1;
    a.segments.push_back(Segmentation::from_mask("organ", {1, 2, 3}, g.dims, m));
    a.segments[0].visible = false;
    a.segments[0].add_voxels(std::vector<std::uint32_t>{6});
    // Closes the edit, so the voxel added above becomes one undo step. Its presence or absence
    // later tells whether rebind has touched the segment.
    a.segments[0].end_stroke();
    volume::Volume same;
    same.set_grid(g);
    // On an equal grid rebind returns false and leaves masks and undo history alone. On another
    // grid it returns true, resamples the masks, keeps name, colour and visibility, and empties
    // the undo history, which was recorded on the old lattice.
    EXPECT_FALSE(a.rebind(same));
    EXPECT_EQ(a.segments[0].undo_stack().size(), 1u);  // untouched

    volume::Volume finer = same;
    finer.dims = {8, 3, 2};
    // Half the spacing with twice the columns covers the same extent. Voxels 5 and 6 are columns 1
    // and 2 of row 1; target columns 1 and 2 (0.5 and 1) round to source column 1, and 3 and 4
    // (1.5 and 2) to column 2.
    finer.spacing.x = g.spacing.x / 2;
    EXPECT_TRUE(a.rebind(finer));
    EXPECT_EQ(a.grid.dims, finer.dims);
    ASSERT_EQ(a.segments.size(), 1u);
    EXPECT_EQ(a.segments[0].name, "organ");
    EXPECT_EQ(a.segments[0].color, (segmentation::Color{1, 2, 3}));
    EXPECT_FALSE(a.segments[0].visible);
    EXPECT_TRUE(a.segments[0].undo_stack().empty());
    EXPECT_EQ(a.segments[0].mask().size(), 48u);
    EXPECT_EQ(a.segments[0].voxel_count(), 4u);  // voxels 5 and 6 become two target voxels each
}

// ---- writing ------------------------------------------------------------------------------------

SegWriteParams params_for(const volume::Grid& g) {
    // Gives fixed texts for everything a written object needs besides its segments. Identity
    // fields and references stay unset, so a test that checks them has to add them itself.
    SegWriteParams p;
    p.study_uid = "1.2.826.0.1.3680043.8.498.1";
    p.frame_of_reference_uid = g.frame_of_reference_uid;
    p.content_date = "20240102";
    p.content_time = "101112";
    p.series_number = 7;
    return p;
}

TEST(SegWriter, PixelPackingAndFrames) {
    // Two 3 × 3 frames: 18 bits in three bytes, padded to four; frame 1 starts at bit 1 of byte 1.
    volume::Grid g;
    g.dims = {3, 3, 2};
    auto s = SegSeries::make("d", g, "", "");
    std::vector<std::uint8_t> m(18, 0);
    m[0] = 1;
    m[9] = 1;
    // The voxels become bits 0, 9 and 17 of the stream. Bit 9 is bit 1 of byte 1 and bit 17 is bit
    // 1 of byte 2, which gives 01 02 02 and a padding byte.
    m[17] = 1;
    s.segments.push_back(Segmentation::from_mask("a", {0, 0, 0}, g.dims, m));
    auto ds = build(s, params_for(g));
    DcmElement* el = nullptr;
    ASSERT_TRUE(ds->findAndGetElement(DCM_PixelData, el).good());
    Uint8* bytes = nullptr;
    // The pointer leads into the element's own storage, so ds must stay alive while the bytes are
    // read.
    ASSERT_TRUE(el->getUint8Array(bytes).good());
    ASSERT_EQ(el->getLength(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0x01, 0x02, 0x02, 0x00}));
    EXPECT_EQ(str(*ds, DCM_NumberOfFrames), "2");

    // Voxels on slices 4 and 6 only: two frames, index values (1, 5) and (1, 7); a second
    // segment sharing slice 4 gets its own frame there; an empty segment gets none.
    volume::Grid g8 = oblique_grid(2, 2, 8);
    auto t = SegSeries::make("d", g8, "", "");
    std::vector<std::uint8_t> a(32, 0), b(32, 0);
    // A slice of this grid has 2 × 2 voxels, so 4 * 4 + 1 is pixel 1 of slice 4.
    a[4 * 4 + 1] = 1;
    a[6 * 4 + 3] = 1;
    b[4 * 4 + 0] = 1;
    // An empty vector is accepted as a mask without any voxel. The segment still takes number 1,
    // which makes the next two numbers 2 and 3.
    t.segments.push_back(Segmentation::from_mask("empty", {0, 0, 0}, g8.dims, {}));
    t.segments.push_back(Segmentation::from_mask("a", {0, 0, 0}, g8.dims, a));
    t.segments.push_back(Segmentation::from_mask("b", {0, 0, 0}, g8.dims, b));
    auto ts = build(t, params_for(g8));
    EXPECT_EQ(str(*ts, DCM_NumberOfFrames), "3");
    // The first index value is the segment and the second the slice, both counted from 1. The
    // slice is counted on the whole lattice, not among the used slices, so slices 4 and 6 give 5
    // and 7 and not 1 and 2. Frames are ordered by segment, then by slice.
    const std::vector<std::pair<std::string, std::string>> expected{{"2\\5", "2"}, {"2\\7", "2"}, {"3\\5", "3"}};
    for (std::size_t f = 0; f < expected.size(); ++f) {
        DcmItem& item = at(*ts, DCM_PerFrameFunctionalGroupsSequence, f);
        EXPECT_EQ(str(at(item, DCM_FrameContentSequence), DCM_DimensionIndexValues), expected[f].first);
        EXPECT_EQ(str(at(item, DCM_SegmentIdentificationSequence), DCM_ReferencedSegmentNumber), expected[f].second);
    }
    // Slice 4 lies 4 × 2.5 = 10 mm along the tilted normal, so all three coordinates move, not
    // just z.
    const Vec3 p4 = g8.origin + g8.normal * (4 * g8.spacing.z);
    EXPECT_EQ(
        str(at(at(*ts, DCM_PerFrameFunctionalGroupsSequence, 0), DCM_PlanePositionSequence), DCM_ImagePositionPatient),
        fmt::format("{}\\{}\\{}", dicom_export::fmt_ds(p4.x), dicom_export::fmt_ds(p4.y), dicom_export::fmt_ds(p4.z)));
    for (unsigned long i = 0; i < 3; ++i)
        EXPECT_EQ(str(at(*ts, DCM_SegmentSequence, i), DCM_SegmentNumber), std::to_string(i + 1));
}

// The texts are written in the character set the object declares: Latin-1 while they fit it,
// UTF-8 when one does not; pydicom reads every text back as it was given.
TEST(SegWriter, TextsAreWrittenInTheCharacterSetDeclared) {
    struct Case {
        std::string description, segment;
        std::string charset;
    };
    // The ü fits Latin-1. In the third case the first letter is a Cyrillic capital that merely
    // looks like an M, and in the last only the segment label falls outside; either must switch
    // the whole object to UTF-8.
    const Case cases[] = {
        {"plain RS", "GTV", "ISO_IR 100"},
        {"Müller RS", "Lunge rechts", "ISO_IR 100"},
        {"Мüller RS", "GTV", "ISO_IR 192"},
        {"RS", "Легкое", "ISO_IR 192"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description + " / " + c.segment);
        volume::Grid g = oblique_grid(2, 2, 1);
        auto s = SegSeries::make(c.description, g, "", "");
        s.segments.push_back(Segmentation::from_mask(c.segment, {255, 0, 0}, g.dims, {1, 0, 0, 0}));
        const fs::path f = tmp.path() / "seg.dcm";
        ASSERT_TRUE(write(s, params_for(g), f));
        // Standard error is joined to the output, so a Python failure shows its message. The same
        // means that any warning printed would break the exact comparison below.
        const auto r = run_command(
            "/usr/bin/python3 -c \"import sys, pydicom; d = pydicom.dcmread(sys.argv[1]); "
            "print(d.SpecificCharacterSet); print(d.SeriesDescription); "
            "print(d.SegmentSequence[0].SegmentLabel)\" " +
            qrv::testing::quoted(f) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, c.charset + "\n" + c.description + "\n" + c.segment + "\n");
    }
}

TEST(SegWriter, IdentityUidsReferencesAndTexts) {
    volume::Grid g = oblique_grid(2, 2, 1);
    // Replaces the oblique spacing by values with short decimal texts, which are compared
    // literally further down.
    g.spacing = {0.5, 0.5, 3.0};
    auto s = SegSeries::make("My seg", g, "", "");
    s.segments.push_back(Segmentation::from_mask("white", {255, 255, 255}, g.dims, {1, 0, 0, 0}));
    s.segments.push_back(Segmentation::from_mask("black", {0, 0, 0}, g.dims, {}));
    SegWriteParams p = params_for(g);
    using dicom_export::ExportField;
    // Each field tests one rule: blanks around a value are trimmed, a field switched off by the
    // last argument is left out, and a description or modality given here must not displace the
    // segmentation's own.
    p.identity.fields = {ExportField::of(DCM_PatientName, de_vr::PN, "PatientName", " Doe^Jane "),
                         ExportField::of(DCM_PatientID, de_vr::LO, "PatientID", "off", false),
                         ExportField::of(DCM_SeriesDescription, de_vr::LO, "SeriesDescription", "not this"),
                         ExportField::of(DCM_Modality, de_vr::CS, "Modality", "MR")};
    p.referenced_images = {"1.1", "1.2"};
    // Built twice from the same input: every call must give the new object fresh identifiers,
    // which also differ from those the series carries in memory. Otherwise two exports could pass
    // for the same instance.
    auto a = build(s, p);
    auto b = build(s, p);
    for (const DcmTagKey& tag : {DCM_SOPInstanceUID, DCM_SeriesInstanceUID}) {
        EXPECT_NE(str(*a, tag), str(*b, tag));
        EXPECT_NE(str(*a, tag), s.sop_instance_uid);
        EXPECT_NE(str(*a, tag), s.series_instance_uid);
    }
    EXPECT_NE(str(at(*a, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID),
              str(at(*b, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID));
    // Within one object the reference must agree: the index points to the organization by this
    // identifier, so both places need the same fresh value.
    EXPECT_EQ(str(at(*a, DCM_DimensionIndexSequence, 1), DCM_DimensionOrganizationUID),
              str(at(*a, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID));
    EXPECT_EQ(str(*a, DCM_PatientName), "Doe^Jane");
    EXPECT_FALSE(qrv::testing::has(*a, DCM_PatientID));
    EXPECT_EQ(str(*a, DCM_SeriesDescription), "My seg");
    EXPECT_EQ(str(*a, DCM_Modality), "SEG");  // the fixed values win over identity fields
    EXPECT_EQ(str(*a, DCM_SeriesNumber), "7");
    // An empty referenced series leaves the reference out, images or not.
    EXPECT_FALSE(qrv::testing::has(*a, DCM_ReferencedSeriesSequence));
    // CIELab of white and black.
    EXPECT_EQ(str(at(*a, DCM_SegmentSequence, 0), DCM_RecommendedDisplayCIELabValue), "65535\\32897\\32893");
    // One unit of a or b is 65535 / 255 = 257 steps, and zero lies at 128 × 257 = 32896, as black
    // shows. White comes out at 32897 and 32893, a few steps off neutral.
    EXPECT_EQ(str(at(*a, DCM_SegmentSequence, 1), DCM_RecommendedDisplayCIELabValue), "0\\32896\\32896");
    // Spacing texts.
    DcmItem& measures = at(at(*a, DCM_SharedFunctionalGroupsSequence), DCM_PixelMeasuresSequence);
    EXPECT_EQ(str(measures, DCM_PixelSpacing), "0.5\\0.5");
    EXPECT_EQ(str(measures, DCM_SpacingBetweenSlices), "3");

    // The source images keep their own SOP class; CT Image Storage stands in when unknown.
    p.referenced_series_uid = "1.9";
    // An empty class stands for an unknown one. The loop changes nothing else, so the references
    // must be the same in both rounds apart from the class.
    for (std::string cls : {UID_MRImageStorage, ""}) {
        p.referenced_sop_class_uid = cls;
        auto r = build(s, p);
        DcmItem& series = at(*r, DCM_ReferencedSeriesSequence);
        EXPECT_EQ(str(series, DCM_SeriesInstanceUID), "1.9");
        for (unsigned long i = 0; i < 2; ++i) {
            DcmItem& img = at(series, DCM_ReferencedInstanceSequence, i);
            EXPECT_EQ(str(img, DCM_ReferencedSOPClassUID), cls.empty() ? UID_CTImageStorage : cls);
            EXPECT_EQ(str(img, DCM_ReferencedSOPInstanceUID), p.referenced_images[i]);
        }
    }
}

// With nothing to draw, the object stays complete: the segment is still listed, the per-frame
// sequence is there without items, and Pixel Data exists with length 0. Note that load refuses
// such a per-frame sequence.
TEST(SegWriter, EmptySeriesHasNoFrames) {
    volume::Grid g = oblique_grid(3, 3, 3);
    auto s = SegSeries::make("empty", g, "", "");
    s.segments.push_back(Segmentation::from_mask("nothing", {1, 1, 1}, g.dims, {}));
    auto ds = build(s, params_for(g));
    EXPECT_EQ(str(*ds, DCM_NumberOfFrames), "0");
    // Stops the test here if the sequence is missing, because the next line dereferences it.
    ASSERT_NE(qrv::testing::seq(*ds, DCM_PerFrameFunctionalGroupsSequence), nullptr);
    EXPECT_EQ(qrv::testing::seq(*ds, DCM_PerFrameFunctionalGroupsSequence)->card(), 0u);
    EXPECT_EQ(qrv::testing::seq(*ds, DCM_SegmentSequence)->card(), 1u);
    DcmElement* el = nullptr;
    ASSERT_TRUE(ds->findAndGetElement(DCM_PixelData, el).good());
    EXPECT_EQ(el->getLength(), 0u);
}

// Covers all 16777216 colours. The parallel index holds red in its high byte and green in its low
// one, so 0x12FF means red 18 and green 255, and the inner loop runs through blue.
TEST(SegWriter, EveryColourSurvivesCielab) {
    // Atomic because the bodies run on several threads. Misses are counted and reported once after
    // the loop.
    std::atomic<std::size_t> bad{0};
    par::for_each_index(256 * 256, [&](std::size_t rg) {
        for (unsigned b = 0; b < 256; ++b) {
            const segmentation::Color c{std::uint8_t(rg >> 8), std::uint8_t(rg & 255), std::uint8_t(b)};
            const auto lab = rgb_to_cielab(c);
            if (cielab_to_rgb(lab[0], lab[1], lab[2]) != c) bad.fetch_add(1);
        }
    });
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(rgb_to_cielab({255, 255, 255}), (std::array<std::uint16_t, 3>{65535, 32897, 32893}));
    EXPECT_EQ(rgb_to_cielab({0, 0, 0}), (std::array<std::uint16_t, 3>{0, 32896, 32896}));
    // Exactly neutral white reads as white too, although the writer gives 32897 and 32893:
    // rounding to 8 bits absorbs the small offset.
    EXPECT_EQ(cielab_to_rgb(65535, 32896, 32896), (segmentation::Color{255, 255, 255}));
}

// Random masks on an oblique lattice: every slice holds voxels of some segment, so the frames
// rebuild the whole lattice.
SegSeries random_series(unsigned seed) {
    // A slice has 37 × 23 = 851 pixels, an odd number, so after the first frame the frames begin
    // in the middle of a byte.
    const volume::Grid g = oblique_grid(37, 23, 11);
    auto s = SegSeries::make("round trip", g, "1.5.6", "1.5.7");
    std::mt19937 rng(seed);
    const segmentation::Color colours[3] = {{255, 0, 0}, {12, 200, 99}, {1, 2, 3}};
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> m(g.voxel_count());
        // Sets about a quarter of the voxels, with exactly the values 0 and 1 that the masks read
        // back will hold.
        for (auto& v : m) v = (rng() % 4) == 0;
        if (k == 2) std::fill(m.begin(), m.begin() + 37 * 23 * 3, 0);  // starts at slice 3
        s.segments.push_back(Segmentation::from_mask(fmt::format("Seg {}", k), colours[k], g.dims, std::move(m)));
    }
    return s;
}

TEST(SegWriter, WriteThenReadGivesTheSeriesBack) {
    TempDir dir;
    const SegSeries s = random_series(17);
    SegWriteParams p = params_for(s.grid);
    // The reference is written from the parameters, and an empty one there leaves it out, so the
    // series' own value has to be handed over.
    p.referenced_series_uid = s.referenced_series_uid;
    const fs::path path = dir / "rt.dcm";
    ASSERT_TRUE(write(s, p, path));
    auto r = load(path);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    // Positions and directions go through decimal text, so the geometry is compared within
    // tolerances and the size exactly. matches does not look at the frame of reference, which is
    // why that is checked on its own.
    EXPECT_TRUE(r->grid.matches(s.grid));
    EXPECT_EQ(r->grid.dims, s.grid.dims);
    EXPECT_EQ(r->grid.frame_of_reference_uid, "1.2.3");
    EXPECT_EQ(r->description, "round trip");
    EXPECT_EQ(r->referenced_series_uid, "1.5.6");
    // The study comes from the parameters and not from the study the series was made with.
    EXPECT_EQ(r->study_instance_uid, p.study_uid);
    ASSERT_EQ(r->segments.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r->segments[k].name, s.segments[k].name);
        EXPECT_EQ(r->segments[k].color, s.segments[k].color);
        EXPECT_EQ(r->segments[k].mask(), s.segments[k].mask()) << k;
    }
}

// Frames of an odd pixel count start inside bytes and cross the packer's task boundaries; the
// pixel data must equal a plain bit-by-bit packing, whatever the number of threads.
SegSeries odd_series(std::size_t nx, std::size_t ny, std::size_t nz) {
    volume::Grid g = oblique_grid(nx, ny, nz);
    auto s = SegSeries::make("odd", g, "", "");
    std::mt19937 rng(23);
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> m(g.voxel_count(), 0);
        for (std::size_t z = 0; z < nz; ++z) {
            // Segment k skips the slices where z + k is a multiple of 4: 0, 4, 8 for the first, 3,
            // 7, 11 for the second. The gaps differ between segments, so the packer has to find
            // the used slices for each segment by itself.
            if ((z + std::size_t(k)) % 4 == 0) continue;  // some slices stay empty
            for (std::size_t i = 0; i < nx * ny; ++i) m[z * nx * ny + i] = (rng() % 3) == 0;
        }
        s.segments.push_back(Segmentation::from_mask(fmt::format("s{}", k), {1, 2, 3}, g.dims, std::move(m)));
    }
    return s;
}

std::vector<std::uint8_t> pixel_bytes(const dicom_export::DataSetPtr& ds) {
    DcmElement* el = nullptr;
    Uint8* bytes = nullptr;
    // Copies the bytes out, because callers pass a data set that lives only for that expression. A
    // missing or unreadable element gives an empty vector.
    if (ds->findAndGetElement(DCM_PixelData, el).bad() || el->getUint8Array(bytes).bad() || bytes == nullptr) return {};
    return {bytes, bytes + el->getLength()};
}

TEST(SegWriter, PackingMatchesAPlainPacker) {
    const SegSeries s = odd_series(301, 211, 30);
    // 63511 pixels are 7938 bytes and 7 bits, so the second frame starts at bit 7 of byte 7938 and
    // later ones at other offsets.
    const std::size_t plane = 301 * 211;
    std::vector<std::uint8_t> expected;
    std::size_t bit = 0;
    for (const auto& seg : s.segments)
        for (std::size_t z = 0; z < 30; ++z) {
            const auto first = seg.mask().begin() + std::ptrdiff_t(z * plane);
            // A slice without a set voxel yields no frame and therefore no bits, just as in the
            // writer.
            if (std::find(first, first + std::ptrdiff_t(plane), 1) == first + std::ptrdiff_t(plane)) continue;
            // bit is not reset between slices or segments: the frames form a single stream, and a
            // new byte is begun whenever eight bits are full.
            for (std::size_t p = 0; p < plane; ++p, ++bit) {
                if (bit % 8 == 0) expected.push_back(0);
                if (first[std::ptrdiff_t(p)]) expected.back() |= std::uint8_t(1u << (bit % 8));
            }
        }
    // DICOM values have an even length, so an odd count gets a zero byte.
    if (expected.size() % 2) expected.push_back(0);
    const auto ds = build(s, params_for(s.grid));
    // Each packed frame added exactly plane bits, so the quotient is the number of frames.
    EXPECT_EQ(str(*ds, DCM_NumberOfFrames), std::to_string(bit / plane));
    EXPECT_TRUE(pixel_bytes(ds) == expected);
}

TEST(SegConcurrency, ResultsDoNotDependOnThreads) {
    TempDir dir;
    const SegSeries s = odd_series(131, 97, 20);  // 95 kB of pixel data: two packing tasks
    const auto one = par::with_threads(1, [&] { return pixel_bytes(build(s, params_for(s.grid))); });
    // The same build with 32 threads. Neighbouring frames share bytes at their borders, so tasks
    // that write such a byte without coordination would show as a difference here.
    const auto many = par::with_threads(32, [&] { return pixel_bytes(build(s, params_for(s.grid))); });
    EXPECT_TRUE(one == many);
    ASSERT_TRUE(write(s, params_for(s.grid), dir / "odd.dcm"));
    auto r1 = par::with_threads(1, [&] { return load(dir / "odd.dcm"); });
    auto r32 = par::with_threads(32, [&] { return load(dir / "odd.dcm"); });
    ASSERT_TRUE(r1 && r32);
    // Both results are compared with the original masks and not just with each other, since two
    // equally wrong reads would agree.
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(r1->segments[k].mask() == s.segments[k].mask()) << k;
        EXPECT_TRUE(r32->segments[k].mask() == s.segments[k].mask()) << k;
        auto m1 = par::with_threads(1, [&] { return s.segments[k].mesh_grid(); });
        auto m32 = par::with_threads(32, [&] { return s.segments[k].mesh_grid(); });
        // Both mesh grids must exist before their cells are dereferenced.
        ASSERT_TRUE(m1 && m32);
        EXPECT_TRUE(m1->cells == m32->cells);
    }
}

// ---- independent checkers -------------------------------------------------------------------------

dicom_export::ExportParams full_identity() {
    // Supplies the patient, study and equipment fields that the conformance check expects. Some
    // values are empty on purpose of the format: those elements have to be present but may have no
    // content.
    dicom_export::ExportParams p;
    auto add = [&](const char* value, const char* keyword, const DcmTagKey& tag, de_vr vr) {
        p.fields.push_back(dicom_export::ExportField::of(tag, vr, keyword, value));
    };
    add("Doe^John", "PatientName", DCM_PatientName, de_vr::PN);
    add("P1", "PatientID", DCM_PatientID, de_vr::LO);
    add("", "PatientBirthDate", DCM_PatientBirthDate, de_vr::DA);
    add("O", "PatientSex", DCM_PatientSex, de_vr::CS);
    add("1", "StudyID", DCM_StudyID, de_vr::SH);
    add("20240101", "StudyDate", DCM_StudyDate, de_vr::DA);
    add("101010", "StudyTime", DCM_StudyTime, de_vr::TM);
    add("", "AccessionNumber", DCM_AccessionNumber, de_vr::SH);
    add("", "ReferringPhysicianName", DCM_ReferringPhysicianName, de_vr::PN);
    add("quorvia", "Manufacturer", DCM_Manufacturer, de_vr::LO);
    add("DICOM export", "ManufacturerModelName", DCM_ManufacturerModelName, de_vr::LO);
    add("0", "DeviceSerialNumber", DCM_DeviceSerialNumber, de_vr::LO);
    add("1", "SoftwareVersions", DCM_SoftwareVersions, de_vr::LO);
    return p;
}

TEST(SegWriterExt, WrittenSegsPassTheCheckers) {
    TempDir dir;
    // An oblique lattice; an empty segment; two segments sharing slices.
    SegSeries s = random_series(5);
    // Adds a fourth segment without frames: the checkers must see four entries in the list while
    // no frame refers to the last.
    s.segments.push_back(Segmentation::from_mask("empty", {9, 9, 9}, s.grid.dims, {}));
    SegWriteParams p = params_for(s.grid);
    p.identity = full_identity();
    const fs::path path = dir / "seg.dcm";
    ASSERT_TRUE(write(s, p, path));
    // Collects the lines of the validator's report that concern errors; the list must be empty.
    EXPECT_EQ(qrv::testing::dciodvfy_lines(path, "Error"), std::vector<std::string>{});

    // pydicom reads the object and unpacks its frames; each frame's count matches our mask slice.
    const std::string script = R"PY(
import sys, pydicom, numpy as np
ds = pydicom.dcmread(sys.argv[1])
a = ds.pixel_array
print(ds.file_meta.TransferSyntaxUID, ds.SOPClassUID, a.shape, len(ds.SegmentSequence))
print(" ".join(f"{f.SegmentIdentificationSequence[0].ReferencedSegmentNumber}:{int(a[i].sum())}" for i, f in enumerate(ds.PerFrameFunctionalGroupsSequence)))
)PY";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python runs it.
    std::ofstream(dir / "check.py") << script;
    auto r = run_command("/usr/bin/python3 " + quoted(dir / "check.py") + " " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.output;
    // pydicom gives the shape as frames, rows, columns. Three segments on 11 slices make 33
    // frames, less the three slices the last random segment leaves empty, thus 30.
    std::string expected =
        fmt::format("{} {} ({}, 23, 37) 4\n", UID_LittleEndianExplicitTransferSyntax, SEGMENTATION_STORAGE, 3 * 11 - 3);
    std::string counts;
    const std::size_t plane = 37 * 23;
    // Goes through segments, then slices, and skips empty slices, which is the order in which the
    // writer lays out its frames. The printed list therefore matches only if numbers, order and
    // voxel counts all agree.
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t z = 0; z < 11; ++z) {
            std::size_t c = 0;
            for (std::size_t i = 0; i < plane; ++i) c += s.segments[k].mask()[z * plane + i];
            if (c) counts += fmt::format("{}{}:{}", counts.empty() ? "" : " ", k + 1, c);
        }
    EXPECT_EQ(r.output, expected + counts + "\n");
}

// A small pydicom + numpy reader of SEG files, written from the file format: it writes each
// segment's mask as raw bytes and prints what it found as JSON.
const char* kReferenceReader = R"PY(
import sys, json, pydicom, numpy as np
ds = pydicom.dcmread(sys.argv[1]); out = sys.argv[2]
rows, cols = int(ds.Rows), int(ds.Columns)
nf = int(ds.get("NumberOfFrames", 1) or 1); nf = max(nf, 1)
bits = int(ds.BitsAllocated)
thr = 1
if ds.get("SegmentationType", "") == "FRACTIONAL":
    m = int(ds.get("MaximumFractionalValue", 255)); m = 1 if m < 2 else m
    thr = (m + 1) // 2
raw = np.frombuffer(ds.PixelData, dtype=np.uint8)
plane = rows * cols
if bits == 1:
    px = np.unpackbits(raw, bitorder="little")
else:
    px = (raw[:: bits // 8] >= thr).astype(np.uint8)
shared = ds.SharedFunctionalGroupsSequence[0] if "SharedFunctionalGroupsSequence" in ds else None
frames = list(ds.PerFrameFunctionalGroupsSequence)
def find(seq, attr):
    for fg in ([shared] if shared is not None else []) + frames:
        if seq in fg and attr in fg[seq][0]:
            v = fg[seq][0][attr].value
            return [float(x) for x in v] if isinstance(v, (list, pydicom.multival.MultiValue)) else [float(v)]
    return None
iop = find("PlaneOrientationSequence", "ImageOrientationPatient") or [1, 0, 0, 0, 1, 0]
r, c = np.array(iop[:3]), np.array(iop[3:6])
r, c = r / np.linalg.norm(r), c / np.linalg.norm(c)
n = np.cross(r, c); n = n / np.linalg.norm(n)
ps = find("PixelMeasuresSequence", "PixelSpacing") or [1, 1]
segs = list(ds.SegmentSequence)
numbers = [int(s.get("SegmentNumber", i + 1)) for i, s in enumerate(segs)]
sb = find("PixelMeasuresSequence", "SpacingBetweenSlices") or find("PixelMeasuresSequence", "SliceThickness")
s_known = sb[0] if sb and sb[0] > 1e-6 else None
pos, segnum = [], []
for j, fg in enumerate(frames):
    if "PlanePositionSequence" in fg:
        pos.append(np.array([float(v) for v in fg.PlanePositionSequence[0].ImagePositionPatient]))
    else:
        pos.append(n * (j * (s_known or 1.0)))
    if "SegmentIdentificationSequence" in fg:
        segnum.append(int(fg.SegmentIdentificationSequence[0].ReferencedSegmentNumber))
    else:
        segnum.append(numbers[min(j, len(segs) - 1)])
dist = [float(p @ n) for p in pos]
srt = sorted(dist)
gaps = [b - a for a, b in zip(srt, srt[1:]) if b - a > 0.001]
tol = 0.4 * min(gaps) if gaps else 0.25 * (s_known or 1.0)
levels = []
for d in srt:
    if not levels or abs(d - levels[-1]) > tol: levels.append(d)
lgaps = sorted(b - a for a, b in zip(levels, levels[1:]))
spacing = max(lgaps[len(lgaps) // 2], 1e-6) if lgaps else (s_known or 1.0)
origin = pos[int(np.argmin(dist))]
def lab_to_rgb(L16, a16, b16):
    L = L16 / 65535 * 100; a = a16 / 65535 * 255 - 128; b = b16 / 65535 * 255 - 128
    fy = (L + 16) / 116; fx = fy + a / 500; fz = fy - b / 200
    g = lambda t: t ** 3 if t > 6 / 29 else (t - 4 / 29) * 3 * (6 / 29) ** 2
    X, Y, Z = 0.95047 * g(fx), g(fy), 1.08883 * g(fz)
    lin = [3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z, 0.0557 * X - 0.2040 * Y + 1.0570 * Z]
    out = []
    for v in lin:
        v = min(max(v, 0.0), 1.0)
        v = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
        out.append(int(min(max(np.floor(v * 255 + 0.5), 0), 255)))
    return out
result = {"dims": [cols, rows, len(levels)], "slice_spacing": spacing, "origin": [float(v) for v in origin],
          "row_spacing": float(ps[0]), "segments": []}
for i, s in enumerate(segs):
    mask = np.zeros((len(levels), plane), np.uint8)
    for j in range(min(len(frames), nf)):
        if segnum[j] != numbers[i]: continue
        k = next(k for k, l in enumerate(levels) if abs(l - dist[j]) <= tol)
        f = px[j * plane:(j + 1) * plane]
        mask[k, :len(f)] |= f
    mask.tofile(f"{out}/seg{i}.raw")
    label = str(s.get("SegmentLabel", "") or "").strip() or f"Segment {numbers[i]}"
    lab = s.get("RecommendedDisplayCIELabValue")
    result["segments"].append({"name": label, "color": lab_to_rgb(*[int(v) for v in lab]) if lab else None,
                               "count": int(mask.sum())})
print(json.dumps(result))
)PY";

// Runs load and the Python script above on the same files and compares size, geometry, names,
// colours and masks. The script rebuilds the slices from the frame positions by itself, so a
// change to the reader's rules for levels, thresholds or colours has to be made there too.
TEST(SegReaderExt, RealFilesMatchAReferenceReader) {
    const fs::path real = qrv::testing::real_data_dir();
    // The number is how many segments the file must yield, fixed here so that the two readers
    // cannot agree on a wrong count.
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"highdicom-seg-dx/seg_image_ct_binary.dcm", 1},
        {"highdicom-seg-dx/seg_image_ct_binary_fractional.dcm", 1},
        {"highdicom-seg-dx/seg_image_ct_true_fractional.dcm", 1},
        {"highdicom-seg-dx/seg_image_ct_binary_overlap.dcm", 2},
        {"highdicom-seg-dx/seg_image_ct_binary_single_frame.dcm", 1},
        {"highdicom-seg-dx/seg_image_cr_binary.dcm", 1},
        {"dcmqi-seg/23x38x3/seg_label.dcm", 1},
        {"dcmqi-seg/24x38x3/seg_label.dcm", 1},
        {"dcmqi-seg/ct-3slice/seg_liver.dcm", 1},
        {"dcmqi-seg/ct-3slice/seg_partial_overlaps.dcm", 5},
    };
    TempDir dir;
    std::ofstream(dir / "ref.py") << kReferenceReader;
    for (const auto& [name, count] : files) {
        SCOPED_TRACE(name);
        const fs::path file = real / name;
        auto s = load(file);
        ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
        // Files from the same folder share an output directory and overwrite seg0.raw and its
        // followers. That works because the masks are compared before the next file is processed.
        const fs::path out = dir / fs::path(name).parent_path().filename();
        fs::create_directories(out);
        auto r = run_command("/usr/bin/python3 " + quoted(dir / "ref.py") + " " + quoted(file) + " " + quoted(out));
        ASSERT_EQ(r.status, 0) << r.output;
        const auto ref = nlohmann::json::parse(r.output);
        // Both counts are asserted first, since the loop below indexes both lists up to count.
        ASSERT_EQ(s->segments.size(), count);
        ASSERT_EQ(ref["segments"].size(), count);
        EXPECT_EQ(s->grid.dims[0], ref["dims"][0].get<std::size_t>());
        EXPECT_EQ(s->grid.dims[1], ref["dims"][1].get<std::size_t>());
        EXPECT_EQ(s->grid.dims[2], ref["dims"][2].get<std::size_t>());
        EXPECT_DOUBLE_EQ(s->grid.spacing.y, ref["row_spacing"].get<double>());
        if (!ref["slice_spacing"].is_null()) {
            EXPECT_NEAR(s->grid.spacing.z, ref["slice_spacing"].get<double>(), 1e-9);
        }
        for (int a = 0; a < 3; ++a)
            EXPECT_DOUBLE_EQ((std::array{s->grid.origin.x, s->grid.origin.y, s->grid.origin.z})[a],
                             ref["origin"][a].get<double>());
        for (std::size_t k = 0; k < count; ++k) {
            const auto& rs = ref["segments"][k];
            EXPECT_EQ(s->segments[k].name, rs["name"].get<std::string>());
            // A segment without a stored colour gives null in the script, which knows nothing of
            // the palette that load falls back to, so there is nothing to compare.
            if (!rs["color"].is_null()) {
                EXPECT_EQ(s->segments[k].color[0], rs["color"][0].get<int>()) << k;
                EXPECT_EQ(s->segments[k].color[1], rs["color"][1].get<int>()) << k;
                EXPECT_EQ(s->segments[k].color[2], rs["color"][2].get<int>()) << k;
            }
            std::ifstream in(out / fmt::format("seg{}.raw", k), std::ios::binary);
            // istreambuf_iterator takes the bytes unformatted; a formatted read would skip mask
            // bytes that look like white space.
            const std::vector<std::uint8_t> mask{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(s->segments[k].voxel_count(), rs["count"].get<std::size_t>()) << k;
            // Guards against an empty agreement: two masks without voxels would be equal as well.
            EXPECT_GT(s->segments[k].voxel_count(), 0u) << k;
            EXPECT_TRUE(s->segments[k].mask() == mask) << k;
        }
    }
}

TEST(SegReader, EveryRealFileLoadsOrFailsCleanly) {
    // Images, RT objects, truncated and bare files: each either loads or fails with a sentence.
    // The binary and fractional SEG files load; label-map segmentations (a newer class that stores
    // segment numbers) are refused rather than read as bit planes.
    std::size_t files = 0, segs = 0;
    for (const auto& e : fs::recursive_directory_iterator(qrv::testing::real_data_dir())) {
        // The extension has to be exactly .dcm in lower case; anything else in the directory is
        // passed over and not counted.
        if (!e.is_regular_file() || e.path().extension() != ".dcm") continue;
        ++files;
        auto s = load(e.path());
        if (s) {
            ++segs;
            // Whatever the file contains, a loaded mask has one byte for each voxel of the grid,
            // which code indexing it by grid position depends on.
            for (const auto& seg : s->segments) EXPECT_EQ(seg.mask().size(), s->grid.voxel_count()) << e.path();
        } else {
            EXPECT_FALSE(s.error().chain().empty()) << e.path();
        }
        const std::string name = e.path().filename().string();
        // This prefix has to be tested before the shorter seg_, which label-map names also begin
        // with; in the other order they would be expected to load.
        if (name.rfind("seg_labelmap", 0) == 0) {
            ASSERT_FALSE(s) << e.path();
            EXPECT_EQ(s.error().chain(),
                      fmt::format("SEG {} is a label-map segmentation, which is not supported", e.path().string()));
        } else if (name.rfind("seg_", 0) == 0) {
            EXPECT_TRUE(s) << e.path();
        }
    }
    // Without these lower bounds the test would pass on an empty or wrong directory, where the
    // loop checks nothing.
    EXPECT_GT(files, 30u);
    EXPECT_GE(segs, 10u);
}

TEST(SegDevCommand, ListsSegments) {
    const fs::path file = fs::path(qrv::testing::real_data_dir()) / "highdicom-seg-dx/seg_image_ct_binary_overlap.dcm";
    // Standard error is thrown away so that the output is pure JSON for the parser below.
    auto r = run_command(std::string(qrv::testing::dev_exe()) + " seg " + quoted(file) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j["segments"].size(), 2u);
    EXPECT_EQ(j["segments"][0]["name"], "first segment");
    EXPECT_EQ(j["segments"][1]["name"], "second segment");
    EXPECT_EQ(j["segments"][0]["color"], nlohmann::json::array({255, 89, 94}));
    EXPECT_EQ(j["segments"][1]["voxel_count"], 16);
    // The exit status tells a wrong call from a failed one: 2 when the file argument is missing, 1
    // when the file cannot be loaded.
    EXPECT_EQ(run_command(std::string(qrv::testing::dev_exe()) + " seg").status, 2);
    EXPECT_EQ(run_command(std::string(qrv::testing::dev_exe()) + " seg /nonexistent.dcm").status, 1);
}

}  // namespace
}  // namespace qrv::dicomseg
