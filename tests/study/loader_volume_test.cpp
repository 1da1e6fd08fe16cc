// Series-to-volume reconstruction.
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"

namespace qrv::loader {
namespace {

using qrv::testing::SliceSpec;
using qrv::testing::TempDir;
using qrv::testing::write_slice;
namespace fs = std::filesystem;

// Writes one file per spec (named f00.dcm, f01.dcm, ...) and returns the series record.
SeriesInfo write_series(const TempDir& dir, const std::vector<SliceSpec>& specs, std::string modality = "CT",
                        E_TransferSyntax xfer = EXS_LittleEndianExplicit) {
    // The files land in s.files in spec order, so s.files[i] belongs to specs[i] and tests can
    // swap or append entries by index. The description stays empty. The two-digit names also sort
    // in spec order for up to 100 files.
    SeriesInfo s;
    s.modality = std::move(modality);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const fs::path p = dir / fmt::format("f{:02}.dcm", i);
        // Names depend on the index alone, so a second call on the same directory writes to the
        // same paths again.
        write_slice(p, specs[i], xfer);
        s.files.push_back(p);
    }
    return s;
}

// A 4×4 slice at height z whose values all encode `tag` (tag * 100 + pixel index).
SliceSpec slice_at(double z, int tag) {
    // Tags are 100 apart and a slice has 16 values, so ranges of different tags never overlap: tag
    // 3 gives 300 to 315. The first voxel of a plane is therefore enough to tell which file filled
    // it.
    SliceSpec s;
    s.position = qrv::testing::z_position(z);
    for (int i = 0; i < 16; ++i) s.values.push_back(static_cast<std::uint16_t>(tag * 100 + i));
    return s;
}

// A failed load marks the test as failed but does not stop it: the caller gets a default
// SeriesVolume. Tests that index voxels afterwards should therefore assert the dimensions first.
// The error text is built only on failure, since gtest evaluates the streamed part just then.
SeriesVolume load(const SeriesInfo& s) {
    progress::Progress p;
    auto r = load_series_volume(s, p);
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return r ? std::move(*r) : SeriesVolume{};
}

// Planes are stored one after another, each dims[0] * dims[1] voxels long. In a 4×4 volume, slice
// 1 is the half-open range 16 to 32. There is no bounds check, so k must be below dims[2].
std::vector<int16_t> slice_values(const volume::Volume& v, std::size_t k) {
    const std::size_t plane = v.dims[0] * v.dims[1];
    return {v.voxels.begin() + static_cast<std::ptrdiff_t>(k * plane),
            v.voxels.begin() + static_cast<std::ptrdiff_t>((k + 1) * plane)};
}

// Same layout as in slice_values and likewise unchecked. With slice_at data and no rescale the
// result is tag * 100.
int16_t first_value(const volume::Volume& v, std::size_t k) { return v.voxels[k * v.dims[0] * v.dims[1]]; }

// Seven files compete for six places. The shuffled orders must all lead to the same warning,
// geometry and voxels, which holds only if the loader sorts by position before it drops
// duplicates.
TEST(LoaderVolume, FileOrderDoesNotMatter) {
    TempDir dir;
    // Six slices 2.5 mm apart, and a near-duplicate 0.004 mm above the third one.
    std::vector<SliceSpec> specs;
    for (int k = 0; k < 6; ++k) specs.push_back(slice_at(-10.0 + 2.5 * k, k + 1));
    // This slice lies at z -4.996 with values 900 to 915. Sorted by position it always comes after
    // the slice at -5, so the one with tag 3 is kept in whatever order the files arrive. If it won
    // instead, plane 2 would start with 900 and the maximum would be 915.
    specs.push_back(slice_at(-5.0 + 0.004, 9));
    SeriesInfo base = write_series(dir, specs);

    // The fixed seed makes the same sequence of shuffles come up on each run, so a failing round
    // can be repeated.
    std::mt19937 rng(7);
    std::optional<SeriesVolume> reference;
    for (int round = 0; round < 8; ++round) {
        SeriesInfo s = base;
        std::shuffle(s.files.begin(), s.files.end(), rng);
        // Odd rounds load under a limit of one thread and even rounds without it, so the
        // comparison with the reference also covers the thread count.
        SeriesVolume r = round % 2 ? par::with_threads(1, [&] { return load(s); }) : load(s);
        EXPECT_EQ(r.warnings,
                  std::vector<std::string>{
                      "1 position(s) hold more than one image (within 0.01 mm along the normal) - the first "
                      "file at each position is kept and 1 slice(s) were left out; 1 of them hold other pixels than "
                      "the image kept at their position, so the images there differ and the one shown may not be "
                      "the one meant"});
        const auto& v = r.volume;
        ASSERT_EQ(v.dims, (std::array<std::size_t, 3>{4, 4, 6}));
        // The x component is the distance between columns (0.75) and y the distance between rows
        // (0.5). The values are compared exactly, because 2.5 and the positions here have exact
        // binary forms.
        EXPECT_EQ(v.spacing, (geometry::Vec3{0.75, 0.5, 2.5}));
        EXPECT_EQ(v.origin, (geometry::Vec3{0, 0, -10}));
        for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(first_value(v, k), static_cast<int16_t>((k + 1) * 100)) << k;
        EXPECT_EQ(v.min_value, 100);
        // The highest value is the last pixel of the slice with tag 6: 6 * 100 + 15.
        EXPECT_EQ(v.max_value, 615);
        // The first round supplies the reference. v refers into r, so the move has to come after
        // all checks that read v.
        if (!reference) {
            reference = std::move(r);
        } else {
            EXPECT_EQ(v.voxels, reference->volume.voxels);
        }
    }

    // Exactly equal positions: the file earlier in the list wins.
    TempDir twins;
    // Two files share z 0 exactly, so sorting by position cannot separate them and their order in
    // the list decides. The slice at z 3 gives the stack a second plane.
    SeriesInfo t = write_series(twins, {slice_at(0, 1), slice_at(0, 2), slice_at(3, 3)});
    EXPECT_EQ(first_value(load(t).volume, 0), 100);
    // Only the list changes, not the files on disk: f01 now comes before f00, and plane 0 starts
    // with 200 instead of 100.
    std::swap(t.files[0], t.files[1]);
    EXPECT_EQ(first_value(load(t).volume, 0), 200);
}

// Covers how the spacing is taken from the gaps between sorted positions: when it passes silently,
// when it is reported as uneven and when a wide gap counts as a missing slice.
TEST(LoaderVolume, SliceSpacing) {
    struct Case {
        std::vector<double> z;
        double spacing;
        std::string warning;  // empty: none
    };
    // The spacing is the median gap. For z 0, 2.5, 5, 10 the gaps are 2.5, 2.5 and 5, so z 10
    // falls on plane 4 and plane 3 (z 7.5) stays empty. With two gaps the larger one is the
    // median: 2 and 3 give 3.0, with a deviation of 1. Gaps of 99 and 100 deviate by exactly 1 %
    // and bring no warning, while 98 and 100 do. The last case is unsorted and still gives an even
    // 2.0.
    const std::vector<Case> cases = {
        {{0, 2.5, 5, 10},
         2.5,
         "Missing slices: 1 of 5 planes have no slice (z 7.5) - each slice is placed on the median spacing (2.500 mm) "
         "and the empty planes hold the series' minimum value"},
        {{0, 2, 5}, 3.0, "Non-uniform slice spacing (median 3.000 mm, max deviation 1.000 mm) - using median"},
        {{0, 99, 199}, 100.0, ""},  // deviation exactly 1 % of the median
        {{0, 98, 198}, 100.0, "Non-uniform slice spacing (median 100.000 mm, max deviation 2.000 mm) - using median"},
        {{7, 3, 5, 1}, 2.0, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<SliceSpec> specs;
        // Tags start at 0 here, which does no harm because this test looks at the spacing and the
        // warnings, not at the voxels.
        for (std::size_t i = 0; i < c.z.size(); ++i) specs.push_back(slice_at(c.z[i], static_cast<int>(i)));
        SeriesVolume r = load(write_series(dir, specs));
        EXPECT_DOUBLE_EQ(r.volume.spacing.z, c.spacing) << c.spacing;
        // The whole list is compared, so an additional warning fails a case just as a missing one
        // does.
        EXPECT_EQ(r.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
    // One slice: its thickness, at least 1e-6; 1 mm without one.
    for (auto [thickness, spacing] :
         {std::pair<std::optional<std::string>, double>{"3", 3.0}, {std::nullopt, 1.0}, {"0", 1e-6}}) {
        TempDir dir;
        // A single slice has no neighbour to measure against, so its position (z 4) plays no part
        // in the spacing. A thickness of 0 is raised to 1e-6, which keeps the spacing positive.
        SliceSpec s = slice_at(4, 1);
        s.thickness = thickness;
        EXPECT_DOUBLE_EQ(load(write_series(dir, {s})).volume.spacing.z, spacing);
    }
}

// A series is stacked along one normal only: slices of other orientations and further images at
// a position already taken are left out, each decision a warning that says how many and why.
TEST(LoaderVolume, OneOrientationAndOneImagePerPosition) {
    // pydicom's three-plane localizer: each of its series holds a sagittal, a coronal and an
    // axial slice.
    const fs::path mr2 = "/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/98892003/MR2";
    // The localizer files belong to a system package. When they are absent the test is marked as
    // failed, yet it goes on with the synthetic series below, which need nothing from outside.
    if (fs::is_directory(mr2)) {
        progress::Progress p;
        auto study = load_directory(mr2, p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        // With one slice for each of three orientations, only one can be stacked, so the volume is
        // a single plane and the other two are counted as left out.
        EXPECT_EQ(study->volume->dims[2], 1u);
        const std::string joined = fmt::format("{}", fmt::join(study->warnings, "\n"));
        // The parts are looked up one by one in the joined warnings, so the order in which the
        // orientations are listed does not matter.
        for (const char* part : {"The series holds slices of 3 orientations (", "1 sagittal", "1 coronal", "1 axial",
                                 "2 slice(s) of other orientations were left out"})
            EXPECT_NE(joined.find(part), std::string::npos) << part << " in " << joined;
    } else {
        ADD_FAILURE() << "pydicom's test files are absent: " << mr2;
    }

    // Six axial slices and two localizers (coronal, sagittal) in one series.
    {
        TempDir dir;
        std::vector<SliceSpec> specs;
        for (int k = 0; k < 6; ++k) specs.push_back(slice_at(2.0 * k, k + 1));
        SliceSpec coronal = slice_at(0, 8);
        // Rows along x and columns along -z give a normal along y, which is what makes the slice
        // coronal. The sagittal one below has rows along y and the same columns, so its normal
        // lies along x.
        coronal.orientation = "1\\0\\0\\0\\0\\-1";
        // A thickness of 650 would show at once if a localizer had any say in the slice spacing;
        // the expected 2.0 comes from the axial positions.
        coronal.thickness = "650";
        SliceSpec sagittal = coronal;
        sagittal.orientation = "0\\1\\0\\0\\0\\-1";
        // The localizers go to the front of the file list. The axial slices must win because there
        // are more of them, not because they come first.
        specs.insert(specs.begin(), {coronal, sagittal});
        SeriesVolume r = load(write_series(dir, specs));
        EXPECT_EQ(r.volume.dims, (std::array<std::size_t, 3>{4, 4, 6}));
        EXPECT_DOUBLE_EQ(r.volume.spacing.z, 2.0);
        EXPECT_EQ(r.volume.normal, (geometry::Vec3{0, 0, 1}));
        for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(first_value(r.volume, k), static_cast<int16_t>((k + 1) * 100));
        EXPECT_EQ(r.warnings, std::vector<std::string>{
                                  "The series holds slices of 3 orientations (1 coronal, 1 sagittal, 6 axial) - the 6 "
                                  "axial slice(s) form the volume and 2 slice(s) of other orientations were left out"});
    }

    // Two orientations of one name: the note says what differs between them (their row and column
    // directions), never "24 axial, 24 axial".
    {
        // Both stacks in these cases are axial and have 24 slices, so neither name nor size
        // separates them.
        struct Case {
            const char* what;
            const char* other;  // the second stack's Image Orientation (Patient)
            const char* named;  // how the note names it
        };
        // Reversing the rows flips the normal to -z. The quarter turn keeps the normal at +z, so
        // the row and column directions themselves must be compared. In the third case the row is
        // (cos 0.2°, 0, sin 0.2°), which shows that a tilt this small already counts as another
        // orientation. The note rounds 0.00349065 to 0.003.
        const Case cases[] = {
            {"rows reversed", "-1\\0\\0\\0\\1\\0", "24 axial (rows along -1\\0\\0, columns along 0\\1\\0)"},
            {"turned a quarter", "0\\1\\0\\-1\\0\\0", "24 axial (rows along 0\\1\\0, columns along -1\\0\\0)"},
            {"tilted 0.2°", "0.99999391\\0\\0.00349065\\0\\1\\0",
             "24 axial (rows along 1\\0\\0.003, columns along 0\\1\\0)"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            TempDir dir;
            std::vector<SliceSpec> specs;
            for (int k = 0; k < 24; ++k) specs.push_back(slice_at(2.0 * k, k + 1));
            for (int k = 0; k < 24; ++k) {
                // The second stack is shifted by 1 mm and so lies between the planes of the first.
                // No two slices share a position, and the one warning can only be about
                // orientation.
                SliceSpec o = slice_at(2.0 * k + 1.0, k + 30);
                o.orientation = c.other;
                specs.push_back(o);
            }
            SeriesVolume r = load(write_series(dir, specs));
            // The stacks are equally large, and the one that comes first in the file list forms
            // the volume, as the text checked below confirms.
            EXPECT_EQ(r.volume.dims[2], 24u);
            ASSERT_EQ(r.warnings.size(), 1u);
            // Here npos is the wanted result: the bare names must not appear next to each other
            // without their directions.
            EXPECT_EQ(r.warnings[0].find("24 axial, 24 axial"), std::string::npos) << r.warnings[0];
            EXPECT_NE(r.warnings[0].find(fmt::format(
                          "2 orientations (24 axial (rows along 1\\0\\0, columns along 0\\1\\0), {})", c.named)),
                      std::string::npos)
                << r.warnings[0];
            EXPECT_NE(
                r.warnings[0].find("the 24 axial (rows along 1\\0\\0, columns along 0\\1\\0) slice(s) form the volume"),
                std::string::npos)
                << r.warnings[0];
        }
    }

    // Three acquisitions at one position: one forms the volume, and the warning says so.
    {
        TempDir dir;
        std::vector<SliceSpec> specs;
        for (int a = 1; a <= 3; ++a) {
            SliceSpec s = slice_at(0, a);
            // The slices share one position, but their acquisition numbers differ. They are
            // therefore reported as acquisitions and not as duplicate images at a position.
            s.acquisition = std::to_string(a);
            specs.push_back(s);
        }
        SeriesVolume r = load(write_series(dir, specs));
        EXPECT_EQ(r.volume.dims, (std::array<std::size_t, 3>{4, 4, 1}));
        EXPECT_EQ(first_value(r.volume, 0), 100);
        // The order of the two warnings is part of the check. The choice of an acquisition comes
        // first; the note on thickness follows from it, because a single slice is left and it has
        // no Slice Thickness, so 1 mm is used.
        const std::vector<std::string> want = {
            "Images of 3 acquisitions lie at the same positions (acquisitions 1 (1 slice(s)), 2 (1 slice(s)), 3 (1 "
            "slice(s))) - acquisition 1 forms the volume and 2 slice(s) of the others were left out",
            "One of the series' 3 decoded slices forms the volume, so no slice spacing comes from positions: the "
            "volume is 1 mm thick (no Slice Thickness)"};
        EXPECT_EQ(r.warnings, want);
    }

    // Two full acquisitions of four slices and a third of two: the larger first one is kept.
    {
        TempDir dir;
        std::vector<SliceSpec> specs;
        // The short acquisition 3 is written first, so being first in the list is not enough to be
        // kept. Acquisitions 1 and 2 tie with four slices each and 1 wins. Of the ten files 2 + 4
        // = 6 are left out.
        for (int a : {3, 1, 2})
            for (int k = 0; k < (a == 3 ? 2 : 4); ++k) {
                SliceSpec s = slice_at(1.5 * k, a);
                s.acquisition = std::to_string(a);
                specs.push_back(s);
            }
        SeriesVolume r = load(write_series(dir, specs));
        ASSERT_EQ(r.volume.dims, (std::array<std::size_t, 3>{4, 4, 4}));
        EXPECT_DOUBLE_EQ(r.volume.spacing.z, 1.5);
        // The tag is the acquisition number, so each plane starts with 100 if all four slices come
        // from acquisition 1. A mixture would show a 200 or 300.
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(first_value(r.volume, k), 100);
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_NE(r.warnings[0].find("acquisition 1 forms the volume and 6 slice(s)"), std::string::npos)
            << r.warnings[0];
    }
}

// The volume's origin, directions and frame of reference must come from the slice that is lowest
// along the normal, not from the first file read.
TEST(LoaderVolume, GeometryFromTheFirstSortedSlice) {
    TempDir dir;
    // Oblique slices along their normal, written in reverse order.
    const geometry::Vec3 row = geometry::Vec3{1, 1, 0}.normalized();
    const geometry::Vec3 col = geometry::Vec3{0, 0, -1};
    // With a = 1/√2 the row is (a, a, 0) and the normal (-a, a, 0). It has no z component, so a
    // loader that sorted by z would see four equal positions.
    const geometry::Vec3 n = row.cross(col);
    const geometry::Vec3 origin{10, -20, 30};
    std::vector<SliceSpec> specs;
    // The file order runs from k = 3 down to 0, which makes the expected first slice the last
    // file.
    for (int k = 3; k >= 0; --k) {
        SliceSpec s = slice_at(0, k);
        const geometry::Vec3 p = origin + n * (1.5 * k);
        // The default format of fmt writes the shortest text that reads back as the same double,
        // so the printing itself adds no rounding.
        s.position = fmt::format("{}\\{}\\{}", p.x, p.y, p.z);
        // The vectors have lengths √8 and 3. The column divides to exactly -1 and can be compared
        // for equality below, while the row needs a small tolerance.
        s.orientation = "2\\2\\0\\0\\0\\-3";  // normalised on reading
        // Each slice gets its own UID, so the UID found in the volume tells which slice the
        // geometry was taken from.
        s.frame_of_reference_uid = fmt::format("1.2.{}", k);
        specs.push_back(s);
    }
    SeriesVolume r = load(write_series(dir, specs));
    const auto& v = r.volume;
    EXPECT_NEAR((v.origin - origin).length(), 0.0, 1e-9);
    EXPECT_NEAR((v.row_dir - row).length(), 0.0, 1e-12);
    EXPECT_EQ(v.col_dir, col);
    EXPECT_NEAR((v.normal - n).length(), 0.0, 1e-12);
    EXPECT_NEAR(v.spacing.z, 1.5, 1e-9);
    EXPECT_EQ(v.frame_of_reference_uid, "1.2.0");
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(first_value(v, k), static_cast<int16_t>(k * 100));

    // Without orientation or pixel spacing: patient axes, 1 mm pixels, depth is z.
    TempDir plain;
    std::vector<SliceSpec> bare;
    // The higher slice is written first. After sorting, z -5 is the origin and the distance of 10
    // becomes the depth spacing.
    for (double z : {5.0, -5.0}) {
        SliceSpec s = slice_at(z, z > 0 ? 2 : 1);
        s.orientation.reset();
        s.pixel_spacing.reset();
        s.frame_of_reference_uid.clear();
        bare.push_back(s);
    }
    // This replaces the oblique volume. The reference v above still points into r and would show
    // the new contents from here on, so the checks below go through r.
    r = load(write_series(plain, bare));
    EXPECT_EQ(r.volume.row_dir, (geometry::Vec3{1, 0, 0}));
    EXPECT_EQ(r.volume.normal, (geometry::Vec3{0, 0, 1}));
    EXPECT_EQ(r.volume.spacing, (geometry::Vec3{1, 1, 10}));
    EXPECT_EQ(r.volume.origin.z, -5.0);
    EXPECT_EQ(r.volume.frame_of_reference_uid, "");
}

// Each way a file can be unusable appears once in a single series. The usable slices must still
// form a volume, and each rejected file must be accounted for.
TEST(LoaderVolume, UnusableSlicesAreSkippedWithAWarning) {
    TempDir dir;
    std::vector<SliceSpec> specs;
    SliceSpec no_position = slice_at(0, 1);
    no_position.position.reset();
    specs.push_back(no_position);                        // f00: skipped
    specs.push_back(slice_at(0, 2));                      // f01: the reference size, 4×4
    SliceSpec multi = slice_at(1, 3);
    multi.frames = "2";
    multi.values.clear();
    specs.push_back(multi);                               // f02: multi-frame
    // f03-f05: 8×8, 4×8 and 8×4 (rows × columns), each dropped: a size differing in either
    // dimension alone is a mismatch.
    double z = 2;
    // The post-increment gives the three slices z 2, 3 and 4. None of these positions is taken by
    // another file, so size is the one reason to drop them.
    for (const auto& [rows, cols] : {std::pair{8, 8}, std::pair{4, 8}, std::pair{8, 4}}) {
        SliceSpec big = slice_at(z++, 4);
        big.rows = rows;
        big.cols = cols;
        big.values.clear();
        specs.push_back(big);
    }
    SliceSpec short_data = slice_at(9, 5);
    // One value short of the 16 that 4×4 needs.
    short_data.values.resize(15);
    specs.push_back(short_data);                          // f06: too few values
    SliceSpec long_data = slice_at(12, 6);
    // Four extra values of 7 follow the 16 real ones. The check of slice 1 below expects 600 to
    // 615, so an extra value that slipped into the plane would be noticed.
    long_data.values.resize(20, 7);
    specs.push_back(long_data);                           // f07: extra values are ignored
    SeriesInfo s = write_series(dir, specs);
    s.files.push_back(dir / "missing.dcm");               // f08
    ASSERT_TRUE(fsio::write_atomic(dir / "notes.txt", "not a DICOM file at all"));
    s.files.push_back(dir / "notes.txt");                 // f09

    SeriesVolume r = load(s);
    const auto name = [&](const char* f) { return (dir / f).string(); };
    // The skipped files are listed in file order, each with its path. The three slices of another
    // size are instead counted together in one line at the end.
    const std::vector<std::string> expected = {
        fmt::format("slice skipped: missing ImagePositionPatient in {}", name("f00.dcm")),
        fmt::format("slice skipped: multi-frame image {} not supported as part of a series", name("f02.dcm")),
        fmt::format("slice skipped: pixel buffer smaller than Rows×Columns in {}", name("f06.dcm")),
        fmt::format("slice skipped: read {}: No such file or directory", name("missing.dcm")),
        fmt::format("slice skipped: {} has no DICOM file header and does not begin with a readable data set element",
                    name("notes.txt")),
        "3 slice(s) with mismatched dimensions were dropped",
    };
    // Two slices kept, z 0 and 12.
    ASSERT_EQ(r.volume.dims, (std::array<std::size_t, 3>{4, 4, 2}));
    EXPECT_EQ(r.warnings, expected);
    EXPECT_EQ(slice_values(r.volume, 1),
              (std::vector<int16_t>{600, 601, 602, 603, 604, 605, 606, 607, 608, 609, 610, 611, 612, 613, 614, 615}));

    // Nothing decodable at all.
    SeriesInfo bad;
    // None of the three files yields a slice: one is missing, one is plain text and one has no
    // position. The load then returns an error rather than an empty volume, and the message
    // carries the reason of the first file in the list.
    bad.files = {dir / "missing.dcm", dir / "notes.txt", dir / "f00.dcm"};
    progress::Progress p;
    auto none = load_series_volume(bad, p);
    ASSERT_FALSE(none);
    EXPECT_EQ(fmt::format("{:#}", none.error()),
              fmt::format("No slices of the series could be decoded: read {}: No such file or directory",
                          (dir / "missing.dcm").string()));
}

// Files whose headers promise a slice that does not come: the volume holds the kept slices
// alone, in order, whatever the headers led the reader to expect.
TEST(LoaderVolume, SlicesTheHeadersMisjudgeLeaveNoTrace) {
    // The header promises 64 values and the slice has 16. In the first case this file also leads
    // the list, so its 8×8 size must not become the size that the other slices are measured
    // against.
    SliceSpec big_but_short = slice_at(1, 8);  // 8×8 by its header, too few values
    big_but_short.rows = big_but_short.cols = 8;
    // This slice and the multi-frame one sit at z 2.5 and z 5, where good slices lie as well. Had
    // they been kept, they would compete with those slices for the plane.
    SliceSpec short_data = slice_at(2.5, 9);  // the right size by its header, too few values
    short_data.values.resize(15);
    SliceSpec multi = slice_at(5, 7);
    multi.frames = "2";
    multi.values.clear();
    // The first three cases hold one bad file each, at the front or in second place. The last has
    // none and shows the result without a disturbance. In all four the good slices are tags 1, 2
    // and 3 at z 0, 2.5 and 5, listed in varying order.
    const std::vector<std::vector<SliceSpec>> cases = {
        {big_but_short, slice_at(0, 1), slice_at(2.5, 2), slice_at(5, 3)},
        {slice_at(5, 3), short_data, slice_at(0, 1), slice_at(2.5, 2)},
        {slice_at(0, 1), multi, slice_at(5, 3), slice_at(2.5, 2)},
        {slice_at(2.5, 2), slice_at(5, 3), slice_at(0, 1)},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        TempDir dir;
        SeriesVolume r = load(write_series(dir, cases[c]));
        EXPECT_EQ(r.warnings.size(), c < 3 ? 1u : 0u) << c;
        ASSERT_EQ(r.volume.dims, (std::array<std::size_t, 3>{4, 4, 3})) << c;
        // 4 * 4 * 3 voxels: no room may remain from a slice that was expected and then dropped.
        ASSERT_EQ(r.volume.voxels.size(), 48u) << c;
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<int16_t> want(16);
            // Plane k must hold all 16 values of tag k + 1, so plane 1 is 200 to 215. A look at
            // the first voxel alone would miss a plane that was filled in part.
            std::iota(want.begin(), want.end(), static_cast<int16_t>((k + 1) * 100));
            EXPECT_EQ(slice_values(r.volume, k), want) << c << " slice " << k;
        }
        // The folder opened whole, where the plan comes from the folder's header scan.
        progress::Progress p;
        auto study = load_directory(dir.path(), p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        // A study can be returned without a volume, so the pointer is checked before it is used.
        ASSERT_TRUE(study->volume) << c;
        EXPECT_EQ(study->volume->dims, r.volume.dims) << c;
        EXPECT_EQ(study->volume->voxels, r.volume.voxels) << c;
    }
}

// Rewrites one element of a written file with a value of another VR or out of range.
void replace_element(const fs::path& p, DcmElement* el) {
    // The assertions leave only this helper when they fail; the calling test carries on with the
    // file as it is.
    DcmFileFormat f;
    ASSERT_TRUE(f.loadFile(p.c_str()).good());
    // The second argument lets the new element replace an existing one with the same tag. On
    // success the dataset owns el and deletes it, so the caller must not use or free it
    // afterwards.
    ASSERT_TRUE(f.getDataset()->insert(el, true).good());
    // An explicit transfer syntax writes the VR next to each element. With an implicit one the
    // wrong VR would be lost, and the reader would take it from its dictionary.
    ASSERT_TRUE(f.saveFile(p.c_str(), EXS_LittleEndianExplicit).good());
}

template <class El>
DcmElement* text_element(const DcmTagKey& tag, DcmEVR vr, const char* value) {
    // The VR given here overrides the dictionary's for this tag, and El has to be the DCMTK class
    // for that VR. The element is returned as a raw pointer, which replace_element hands over to a
    // dataset.
    auto* el = new El(DcmTag(tag, vr));
    el->putString(value);
    return el;
}

TEST(LoaderVolume, WrongValuesAreSkippedOrDefaulted) {
    // The element is described by a function rather than a pointer, because inserting it gives up
    // ownership. It is created just when its case runs.
    struct Case {
        const char* what;
        std::function<DcmElement*()> element;
        std::string warning;  // "{}" is the path; empty: the slice is kept
        std::string kept_note = {};  // the one warning a kept slice brings, or empty for none
    };
    const auto us = [](const DcmTagKey& tag, Uint16 v) {
        auto* el = new DcmUnsignedShort(DcmTag(tag, EVR_US));
        el->putUint16(v);
        return static_cast<DcmElement*>(el);
    };
    // A slice is skipped when its size, bit depth or position cannot be used, and kept when a
    // default can stand in. The second case changes Rows alone: 65535 × 4 asks for 262140 values
    // where the file has 16. The unreadable Pixel Spacing becomes 1 × 1 mm, so the second slice
    // with its normal spacing is the one reported as different.
    const std::vector<Case> cases = {
        {"Rows as text", [] { return text_element<DcmLongString>(DCM_Rows, EVR_LO, "abc"); },
         "slice skipped: decode pixel data of {}: the image has no valid Rows and Columns"},
        {"huge Rows and Columns", [&] { return us(DCM_Rows, 65535); },
         "slice skipped: pixel buffer smaller than Rows×Columns in {}"},
        {"Bits Allocated 12", [&] { return us(DCM_BitsAllocated, 12); },
         "slice skipped: convert pixels of {}: Bits Allocated 12 is not supported"},
        {"Bits Allocated 0", [&] { return us(DCM_BitsAllocated, 0); },
         "slice skipped: convert pixels of {}: Bits Allocated 0 is not supported"},
        {"no Bits Allocated", [] { return text_element<DcmLongString>(DCM_BitsAllocated, EVR_LO, "x"); },
         "slice skipped: decode pixel data of {}: the image has no Bits Allocated"},
        {"Image Position with two values",
         [] { return text_element<DcmDecimalString>(DCM_ImagePositionPatient, EVR_DS, "1\\2"); },
         "slice skipped: missing ImagePositionPatient in {}"},
        {"Image Position as a date", [] { return text_element<DcmDate>(DCM_ImagePositionPatient, EVR_DA, "20240101"); },
         "slice skipped: missing ImagePositionPatient in {}"},
        {"Bits Stored 0", [&] { return us(DCM_BitsStored, 0); }, ""},
        {"High Bit 99", [&] { return us(DCM_HighBit, 99); }, ""},
        {"Pixel Spacing not numbers", [] { return text_element<DcmDecimalString>(DCM_PixelSpacing, EVR_DS, "a\\b"); },
         "", "Mixed pixel spacing: 1 of the 2 slice(s) have a Pixel Spacing other than the first slice's 1 × 1 mm"},
        {"Rescale Slope not a number", [] { return text_element<DcmDecimalString>(DCM_RescaleSlope, EVR_DS, "abc"); },
         ""},
        {"Window Width as text", [] { return text_element<DcmLongString>(DCM_WindowWidth, EVR_LO, "wide"); }, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The damaged slice is the first file and also the lowest position, so a value wrongly
        // taken from it could reach the whole volume. The good slice lies at z 3.
        SliceSpec bad = slice_at(0, 1);
        bad.window_centre = "10";
        bad.window_width = "100";
        SeriesInfo s = write_series(dir, {bad, slice_at(3, 2)});
        replace_element(s.files[0], c.element());
        SeriesVolume r = load(s);
        // Three outcomes are told apart: kept with one note, kept in silence, or skipped with one
        // warning. Two planes remain in the first two and one in the last.
        if (c.warning.empty() && !c.kept_note.empty()) {
            ASSERT_EQ(r.warnings.size(), 1u) << c.what;
            EXPECT_NE(r.warnings[0].find(c.kept_note), std::string::npos) << c.what << ": " << r.warnings[0];
            EXPECT_EQ(r.volume.dims[2], 2u) << c.what;
        } else if (c.warning.empty()) {
            EXPECT_TRUE(r.warnings.empty()) << c.what << ": " << r.warnings.front();
            EXPECT_EQ(r.volume.dims[2], 2u) << c.what;
        } else {
            // The pattern comes from the table at run time, so fmt needs fmt::runtime to accept it
            // without its compile-time check.
            EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(fmt::runtime(c.warning), s.files[0].string())})
                << c.what;
            EXPECT_EQ(r.volume.dims[2], 1u) << c.what;
        }
    }
}

// A Modality LUT whose descriptor lacks its three values is named and not applied: the slice
// is read with its rescale, as a reader that takes its pixels without the table reads it.
TEST(LoaderVolume, UnreadableModalityLutIsNamedNotRefused) {
    TempDir dir;
    SliceSpec a = slice_at(0, 1), b = slice_at(1, 2);
    a.intercept = b.intercept = "-1000";
    a.slope = b.slope = "1";
    SeriesInfo s = write_series(dir, {a, b});
    for (const auto& f : s.files) {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(f.c_str()).good());
        // DCMTK can leave longer values in the file until they are asked for. They are fetched now
        // because the save below overwrites the file they would be read from.
        file.loadAllDataIntoMemory();
        DcmItem* item = nullptr;
        ASSERT_TRUE(file.getDataset()->findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, 0).good());
        // A LUT descriptor has three values: the number of entries, the first input value mapped
        // and the bits for each entry. The third is left out here.
        const Uint16 two[2] = {4096, 0};
        ASSERT_TRUE(item->putAndInsertUint16Array(DCM_LUTDescriptor, two, 2).good());
        // All entries are 7, so a table that was applied in spite of its descriptor would turn
        // each voxel into 7.
        std::vector<Uint16> table(4096, 7);
        ASSERT_TRUE(item->putAndInsertUint16Array(DCM_LUTData, table.data(), 4096).good());
        ASSERT_TRUE(file.saveFile(f.c_str(), EXS_LittleEndianExplicit).good());
    }
    const SeriesVolume r = load(s);
    ASSERT_EQ(r.volume.dims[2], 2u);
    // Both slices have the same fault, and it is reported once with a count rather than once for
    // each file.
    ASSERT_EQ(r.warnings.size(), 1u) << fmt::format("{}", fmt::join(r.warnings, "\n"));
    EXPECT_EQ(r.warnings[0],
              "2 of the 2 slice(s): its Modality LUT has no descriptor of three values, so it is not applied and its "
              "values are read with its rescale");
    for (std::size_t i = 0; i < 16; ++i) {
        // With slope 1 and intercept -1000 the stored values 100 to 115 become -900 to -885. The
        // second plane, from index 16 on, runs from -800 to -785.
        EXPECT_EQ(r.volume.voxels[i], static_cast<int16_t>(100 + i - 1000)) << i;
        EXPECT_EQ(r.volume.voxels[16 + i], static_cast<int16_t>(200 + i - 1000)) << i;
    }
}

TEST(LoaderVolume, RescaleToSixteenBits) {
    // `real` holds the rescaled values. Whole numbers within 16 bits are the voxels themselves;
    // anything else gives a value scale that maps the largest magnitude to ±32767, and each voxel
    // reads back within half a step.
    struct Case {
        const char* what;
        int bits_allocated, bits_stored, pixel_representation;
        std::optional<std::string> slope, intercept;
        std::vector<std::uint16_t> stored;
        std::vector<double> real;
    };
    // Gives the 16-bit pattern under which a signed number is stored, since SliceSpec takes
    // unsigned values: -5 becomes 0xFFFB.
    const auto s16 = [](int v) { return static_cast<std::uint16_t>(static_cast<int16_t>(v)); };
    // In the first case 0xF005 is masked to 5 and 5 - 1024 gives -1019. For signed 12-bit data bit
    // 11 is the sign, so 0x0FFF reads as -1 and 0x0800 as -2048. 65535 and -33792 are whole but
    // outside 16 bits, so they need a scale; -32768 just fits and needs none. A slope of 2 stays
    // unscaled because its results are whole numbers in range.
    const std::vector<Case> cases = {
        // Integer way: garbage above Bits Stored is masked off.
        {"unsigned 12-bit, intercept -1024",
         16,
         12,
         0,
         "1",
         "-1024",
         {0, 4095, 0xF000 | 5, 1024},
         {-1024, 3071, -1019, 0}},
        {"unsigned 16-bit above the range",
         16,
         16,
         0,
         std::nullopt,
         "0",
         {40000, 65535, 0, 32767},
         {40000, 65535, 0, 32767}},
        {"signed 16-bit below the range",
         16,
         16,
         1,
         "1",
         "-1024",
         {s16(-32768), s16(-32000), 0, 100},
         {-33792, -33024, -1024, -924}},
        {"signed 16-bit at the lower limit", 16, 16, 1, "1", "0", {s16(-32768), 5, 0, 1}, {-32768, 5, 0, 1}},
        {"slope 0.5", 16, 16, 1, "0.5", "0", {5, s16(-5), 3, s16(-3)}, {2.5, -2.5, 1.5, -1.5}},
        {"fractional intercept", 16, 16, 1, std::nullopt, "0.5", {5, s16(-6), 0, 1}, {5.5, -5.5, 0.5, 1.5}},
        {"slope 2, whole", 16, 16, 1, "2", "0", {5, s16(-6), 0, 1}, {10, -12, 0, 2}},
        {"signed 12-bit",
         16,
         12,
         1,
         std::nullopt,
         std::nullopt,
         {0x0FFF, 0x0800, 0x07FF, 0xF001},
         {-1, -2048, 2047, 1}},
        {"8-bit with intercept", 8, 8, 0, "1", "-100", {0, 255, 100, 1}, {-100, 155, 0, -99}},
        {"8-bit signed", 8, 8, 1, std::nullopt, std::nullopt, {0x80, 0x7F, 0xFF, 0}, {-128, 127, -1, 0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SliceSpec s;
        s.rows = 2;
        s.cols = 2;
        s.bits_allocated = c.bits_allocated;
        s.bits_stored = c.bits_stored;
        s.pixel_representation = c.pixel_representation;
        s.slope = c.slope;
        s.intercept = c.intercept;
        s.values = c.stored;
        SeriesVolume r = load(write_series(dir, {s}));
        const volume::Volume& v = r.volume;
        // The rule for leaving values unscaled is worked out again from the real values: one
        // fraction or one number outside -32768 to 32767 is enough to scale the whole volume.
        const bool whole = std::all_of(c.real.begin(), c.real.end(),
                                       [](double x) { return x == std::round(x) && x >= -32768 && x <= 32767; });
        double largest = 0.0;
        for (double x : c.real) largest = std::max(largest, std::abs(x));
        // With slope 0.5 the largest magnitude is 2.5, so one voxel step is 2.5 / 32767, about
        // 0.0000763, and -2.5 is stored as -32767.
        const double scale = whole ? 1.0 : largest / 32767.0;
        EXPECT_DOUBLE_EQ(v.value_scale, scale) << c.what;
        ASSERT_EQ(v.voxels.size(), c.real.size()) << c.what;
        for (std::size_t i = 0; i < c.real.size(); ++i) {
            if (whole) {
                EXPECT_EQ(v.voxels[i], c.real[i]) << c.what << " " << i;
            } else {
                // Rounding to the nearest step is off by at most half a step. The small addition
                // absorbs floating-point error in the comparison itself.
                EXPECT_LE(std::abs(v.real_value(v.voxels[i]) - c.real[i]), scale / 2 + 1e-9) << c.what << " " << i;
            }
            if (std::abs(c.real[i]) == largest && !whole) {
                EXPECT_EQ(std::abs(v.voxels[i]), 32767) << c.what;
            }
        }
        // The minimum and maximum are in voxel units, not real values, so they are compared with
        // the stored voxels even where a scale applies.
        EXPECT_EQ(v.min_value, *std::min_element(v.voxels.begin(), v.voxels.end())) << c.what;
        EXPECT_EQ(v.max_value, *std::max_element(v.voxels.begin(), v.voxels.end())) << c.what;
    }
}

// The window is kept in voxel units, so with a value scale the stated window (or the CT default
// in HU) is divided by it.
TEST(LoaderVolume, WindowOfAScaledSeries) {
    // The values 100 to 115 at slope 0.5 become 50 to 57.5. The fractions force a value scale,
    // without which dividing the window would have no effect.
    SliceSpec s = slice_at(0, 1);
    s.slope = "0.5";
    s.intercept = "0";
    TempDir plain;
    const SeriesVolume ct = load(write_series(plain, {s}));
    const double scale = ct.volume.value_scale;
    ASSERT_DOUBLE_EQ(scale, 0.5 * 115 / 32767);  // the largest stored value is 115
    // The scale is about 0.001755, so the centre of 40 HU becomes about 22794 and the width of 400
    // about 227944. The width lies far outside the 16-bit range, so the window cannot be held as
    // voxel integers.
    EXPECT_FLOAT_EQ(ct.window.first, static_cast<float>(40 / scale));
    EXPECT_FLOAT_EQ(ct.window.second, static_cast<float>(400 / scale));
    s.window_centre = "20";
    s.window_width = "50";
    TempDir stated;
    const SeriesVolume w = load(write_series(stated, {s}));
    EXPECT_FLOAT_EQ(w.window.first, static_cast<float>(20 / scale));
    EXPECT_FLOAT_EQ(w.window.second, static_cast<float>(50 / scale));
}

// Slices missing from a series: each slice sits at its own position on the median-spaced grid,
// the empty planes hold the minimum, and a grid far larger than the slices stacks them instead.
TEST(LoaderVolume, MissingSlicesKeepTheirPlaces) {
    TempDir dir;
    // The gaps are 3, 3, 90, 3, 3, 12 and 33 with median 3. From z 1 to 148 that makes 147 / 3 + 1
    // = 50 planes, and the slices fall on planes 0, 1, 2, 32, 33, 34, 38 and 49.
    const std::vector<double> z = {1, 4, 7, 97, 100, 103, 115, 148};
    std::vector<SliceSpec> specs;
    for (std::size_t i = 0; i < z.size(); ++i) specs.push_back(slice_at(z[i], static_cast<int>(i + 1)));
    SeriesVolume r = load(write_series(dir, specs));
    const volume::Volume& v = r.volume;
    ASSERT_EQ(v.dims[2], 50u);
    EXPECT_DOUBLE_EQ(v.spacing.z, 3.0);
    EXPECT_EQ(r.warnings, std::vector<std::string>{
                              "Missing slices: 42 of 50 planes have no slice (z 10 to 94, 106 to 112, 118 to 145) "
                              "- each slice is placed on the median spacing (3.000 mm) and the empty planes "
                              "hold the series' minimum value"});
    for (std::size_t i = 0; i < z.size(); ++i) {
        // The volume's own grid turns the position back into a plane index, so this checks the
        // origin and spacing together with the place of the voxels.
        const double k = v.grid().index_of(geometry::Vec3{0, 0, z[i]}).z;
        ASSERT_NEAR(k, std::round(k), 1e-9) << z[i];
        EXPECT_EQ(first_value(v, static_cast<std::size_t>(std::round(k))), static_cast<int16_t>((i + 1) * 100)) << z[i];
    }
    // Planes 3 and 48 are the first and the last empty ones. The minimum they hold is 100, from
    // the slice with tag 1.
    EXPECT_EQ(first_value(v, 3), v.min_value);
    EXPECT_EQ(first_value(v, 48), v.min_value);
    // The volume names the planes no slice filled: every plane but those of the eight slices.
    std::vector<std::size_t> empty;
    for (std::size_t k = 0; k < 50; ++k)
        if (k > 2 && (k < 32 || k > 34) && k != 38 && k != 49) empty.push_back(k);
    EXPECT_EQ(v.empty_planes, empty);
    EXPECT_TRUE(v.plane_filled(38));
    EXPECT_FALSE(v.plane_filled(37));

    // Four slices, one far away: 1001 planes would exceed the bound, so they are stacked.
    TempDir far;
    // The gaps are 1, 1 and 998. Stacking gives up the true distance of the last slice but keeps
    // all four slices, without empty planes.
    SeriesVolume f = load(write_series(far, {slice_at(0, 1), slice_at(1, 2), slice_at(2, 3), slice_at(1000, 4)}));
    EXPECT_EQ(f.volume.dims[2], 4u);
    EXPECT_EQ(f.warnings, std::vector<std::string>{"Non-uniform slice spacing (median 1.000 mm, largest gap 998.000 mm "
                                                   "between z 2 and 1000) - the slices are too far apart to place on a "
                                                   "grid and are stacked at the median"});
}

// What a stack leaves unsaid otherwise is named: slices of another Pixel Spacing than the
// first's, and images at one position whose pixels differ (a copy of a slice is no such case).
TEST(LoaderVolume, MixedSpacingAndDifferingDuplicatesAreNamed) {
    // A case can also name a text that must not appear, which is how the exact copy is told apart
    // from images that differ.
    struct Case {
        const char* name;
        std::vector<SliceSpec> specs;
        const char* warning;  // a part of a warning
        const char* absent;   // a part no warning holds, or empty
    };
    std::vector<SliceSpec> mixed;
    for (int k = 0; k < 6; ++k) {
        mixed.push_back(slice_at(k, k + 1));
        // This applies to k = 2 and k = 5, hence 2 of the 6 slices. The first slice keeps the
        // usual spacing and is the one the others are compared with.
        if (k % 3 == 2) mixed.back().pixel_spacing = "0.8\\0.8";
    }
    // In the second case the slice with tag 2 appears twice with equal pixels, so the duplicate is
    // counted without a word about other pixels. In the third, tags 2, 7 and 8 share z 1: still
    // one position, but two images left out, and both differ from the one kept.
    const Case cases[] = {
        {"mixed spacing", mixed,
         "Mixed pixel spacing: 2 of the 6 slice(s) have a Pixel Spacing other than the first slice's 0.5 × 0.75 mm "
         "(such as 0.8 × 0.8 mm)",
         ""},
        {"a copy",
         {slice_at(0, 1), slice_at(1, 2), slice_at(1, 2), slice_at(2, 3)},
         "1 position(s) hold more than one image",
         "other pixels"},
        {"other pixels",
         {slice_at(0, 1), slice_at(1, 2), slice_at(1, 7), slice_at(1, 8), slice_at(2, 3)},
         "1 position(s) hold more than one image (within 0.01 mm along the normal) - the first file at each position "
         "is kept and 2 slice(s) were left out; 2 of them hold other pixels than the image kept at their position",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const SeriesVolume r = load(write_series(dir, c.specs));
        const std::string all = fmt::format("{}", fmt::join(r.warnings, "\n"));
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
        // An empty text is found in any string, so the check must be left out when nothing is
        // forbidden.
        if (*c.absent != '\0') {
            EXPECT_EQ(all.find(c.absent), std::string::npos) << all;
        }
    }
}

// Slices a little off their plane of the median-spaced grid go to the nearest plane, whether
// they lie below or above it.
TEST(LoaderVolume, MissingSlicesGoToTheNearestPlane) {
    TempDir dir;
    // The gaps are 3, 3, 2.9, 21.2 and 2.8, so the median is 3. 8.9 / 3 is 2.97 and goes to plane
    // 3, 30.1 / 3 is 10.03 and goes to plane 10, and 32.9 / 3 is 10.97 and goes to plane 11.
    // Rounding down would put 8.9 on plane 2, where the slice at z 6 already lies.
    const std::vector<double> z = {0, 3, 6, 8.9, 30.1, 32.9};
    const std::vector<std::size_t> planes = {0, 1, 2, 3, 10, 11};
    std::vector<SliceSpec> specs;
    for (std::size_t i = 0; i < z.size(); ++i) specs.push_back(slice_at(z[i], static_cast<int>(i + 1)));
    SeriesVolume r = load(write_series(dir, specs));
    const volume::Volume& v = r.volume;
    ASSERT_EQ(v.dims[2], 12u) << fmt::format("{}", fmt::join(r.warnings, "\n"));
    for (std::size_t i = 0; i < z.size(); ++i)
        EXPECT_EQ(first_value(v, planes[i]), static_cast<int16_t>((i + 1) * 100)) << z[i];
    EXPECT_EQ(v.empty_planes, (std::vector<std::size_t>{4, 5, 6, 7, 8, 9}));
}

// Slices shifted within their planes from a straight stack (0.75 mm columns, 0.5 mm rows): a
// shear of a quarter of a pixel or more over the series, or a slice half a pixel or more away,
// is resampled onto the lattice; scatter below that is kept as stored, and named from a
// twentieth of a pixel.
TEST(LoaderVolume, PositionsOffAStraightStackAreResampledOnlyWhereItMatters) {
    // The offset is a function of the slice index, so one loop can build each kind of
    // displacement.
    struct Case {
        const char* name;
        std::function<double(int)> x;  // the in-plane offset of slice k along the rows, mm
        const char* warning;           // a part of the one warning, or empty for none
        bool resampled;
    };
    // Offsets run along the rows, where a pixel is 0.75 mm. Rounding spreads 0.008 mm, about 0.01
    // pixel, and passes in silence. Scatter spreads 0.3 mm, or 0.40 pixel, and is named but kept.
    // The shear adds up to 0.015 * 19 = 0.285 mm, or 0.38 pixel, and is resampled although it is
    // smaller than the scatter, because it is a steady drift. The single slice is 0.45 mm, or 0.6
    // pixel, away.
    const Case cases[] = {
        {"rounding", [](int k) { return k % 2 == 0 ? 0.004 : -0.004; }, "", false},
        {"scatter", [](int k) { return k % 2 == 0 ? 0.15 : -0.15; },
         "Slice positions: the slices lie up to 0.300 mm (0.40 of a pixel)", false},
        {"shear", [](int k) { return 0.015 * k; }, "Gantry tilt", true},
        {"one slice far", [](int k) { return k == 7 ? 0.45 : 0.0; }, "Gantry tilt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, straight;
        std::vector<SliceSpec> specs, plain;
        for (int k = 0; k < 20; ++k) {
            SliceSpec s;
            s.rows = s.cols = 8;
            // The values change from pixel to pixel and from slice to slice, so a shift within the
            // plane alters the voxels. In a uniform image resampling would leave no trace.
            for (int i = 0; i < 64; ++i) s.values.push_back(static_cast<std::uint16_t>((i * 37 + k * 11) % 500));
            s.position = qrv::testing::z_position(k);
            // The straight copy is stored before the position changes, so both series have the
            // same pixels and differ in position alone.
            plain.push_back(s);
            s.position = fmt::format("{}\\0\\{}", c.x(k), k);
            specs.push_back(s);
        }
        const SeriesVolume r = load(write_series(dir, specs));
        const SeriesVolume q = load(write_series(straight, plain));
        if (*c.warning == '\0') {
            EXPECT_TRUE(r.warnings.empty()) << fmt::format("{}", fmt::join(r.warnings, "\n"));
        } else {
            ASSERT_EQ(r.warnings.size(), 1u) << fmt::format("{}", fmt::join(r.warnings, "\n"));
            EXPECT_NE(r.warnings[0].find(c.warning), std::string::npos) << r.warnings[0];
        }
        // Different voxels are taken as the sign of resampling. When the slices are kept as
        // stored, both volumes must agree exactly.
        EXPECT_EQ(r.volume.voxels != q.volume.voxels, c.resampled);
    }
}

TEST(LoaderVolume, DefaultWindow) {
    struct Case {
        const char* what;
        std::string modality;
        std::optional<std::string> centre, width;
        std::vector<std::uint16_t> values;
        std::pair<float, float> window;
    };
    const auto s16 = [](int v) { return static_cast<std::uint16_t>(static_cast<int16_t>(v)); };
    // Where the file gives several windows, the first of each list is used. A width of 1 or a
    // width without a centre does not count as a stated window. What follows depends on the
    // modality: exactly "CT" gets 40/400, and others get the value range, so -5 to 5 gives centre
    // 0 and width 10. A constant image has a range of 0, and its width is raised to 1.
    const std::vector<Case> cases = {
        {"from the file", "MR", "50\\60", "350\\400", {1, 2, 3, 4}, {50.0f, 350.0f}},
        {"width 1 in a CT", "CT", "50", "1", {1, 2, 3, 4}, {40.0f, 400.0f}},
        {"CT without a window", "CT", std::nullopt, std::nullopt, {1, 2, 3, 4}, {40.0f, 400.0f}},
        {"lower-case ct is not CT", "ct", "50", "1", {s16(-5), 5, 0, 1}, {0.0f, 10.0f}},
        {"value range", "PT", std::nullopt, "300", {s16(-5), 5, 0, 1}, {0.0f, 10.0f}},
        {"constant image", "MR", std::nullopt, std::nullopt, {7, 7, 7, 7}, {7.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SliceSpec s;
        s.rows = s.cols = 2;
        s.modality = c.modality;
        s.window_centre = c.centre;
        s.window_width = c.width;
        s.values = c.values;
        // The modality goes both into the file and into the series record, so the two agree
        // whichever one the loader reads.
        SeriesVolume r = load(write_series(dir, {s}, c.modality));
        EXPECT_EQ(r.window, c.window) << c.what;
    }
}

// The progress text keeps its last value after a load has ended, so it can be read afterwards. It
// names the series by its description, or by its modality while the description is empty.
TEST(LoaderVolume, ProgressNamesTheSeries) {
    TempDir dir;
    SeriesInfo s = write_series(dir, {slice_at(0, 1), slice_at(1, 2)});
    progress::Progress p;
    ASSERT_TRUE(load_series_volume(s, p));
    EXPECT_EQ(p.get(), "Loading 2 slice(s) of series CT");
    s.description = "Thorax 3mm";
    ASSERT_TRUE(load_series_volume(s, p));
    EXPECT_EQ(p.get(), "Loading 2 slice(s) of series Thorax 3mm");
}

// ---- real files and external encoders -------------------------------------------------------

using qrv::testing::quoted;
using qrv::testing::run;

// Each copy changes how the pixels are encoded but not their values, so voxels, warnings and
// window must match those of the uncompressed original.
TEST(LoaderVolumeExt, LosslessCopiesGiveIdenticalVoxels) {
    TempDir dir;
    std::mt19937 rng(3);
    std::vector<SliceSpec> specs;
    for (double z : {0.0, 2.0, 4.0, 8.0, 10.0}) {  // one slice missing: a spacing warning
        SliceSpec s;
        // Rows and columns differ so that a swap of the two would be noticed: 48 rows of 40
        // columns give dims 40, 48. The gap between z 4 and z 8 leaves one empty plane at z 6.
        s.rows = 48;
        s.cols = 40;
        s.bits_stored = 12;
        s.pixel_representation = 0;
        s.intercept = "-1024";
        s.slope = "1";
        s.position = qrv::testing::z_position(z);
        // The remainder keeps the values within the 12 bits stated above.
        for (int i = 0; i < 48 * 40; ++i) s.values.push_back(static_cast<std::uint16_t>(rng() % 4096));
        specs.push_back(s);
    }
    const SeriesInfo original = write_series(dir, specs);
    const SeriesVolume reference = load(original);
    ASSERT_EQ(reference.warnings.size(), 1u);
    ASSERT_EQ(reference.volume.dims, (std::array<std::size_t, 3>{40, 48, 6}));  // the missing plane kept empty
    EXPECT_EQ(reference.volume.voxels[1], static_cast<int16_t>(specs[0].values[1] - 1024));

    // The first four commands compress the pixels without loss; the two dcmconv calls keep them
    // uncompressed and change only the byte order or the way the VR is written.
    for (const std::string tool :
         {"dcmcjpeg +e1", "dcmcjpeg +el", "dcmcrle", "dcmcjpls +el", "dcmconv +tb", "dcmconv +ti"}) {
        SeriesInfo copy = original;
        // The loop points the copied record at the new files as it goes. original keeps its own
        // paths, so each tool starts from the same input.
        for (auto& f : copy.files) {
            fs::path out = f;
            out.replace_extension(".copy");
            auto [rc, _] = run(fmt::format("{} {} {}", tool, qrv::testing::quoted(f), qrv::testing::quoted(out)));
            ASSERT_EQ(rc, 0) << tool;
            f = out;
        }
        const SeriesVolume r = load(copy);
        EXPECT_EQ(r.volume.voxels, reference.volume.voxels) << tool;
        // The lists can be compared although the file names differ, because the warning about
        // missing slices gives positions and no paths.
        EXPECT_EQ(r.warnings, reference.warnings) << tool;
        EXPECT_EQ(r.window, reference.window) << tool;
    }
}

// The voxels of a folder's series as pydicom reads them: stacked along the normal, SHA-256.
std::string pydicom_sha(const fs::path& folder) {
    // pixel_array gives stored values without the rescale, so the hash can match the loader's only
    // where the rescale changes nothing. The conversion to '<i2' fixes the byte order
    // independently of the machine.
    const std::string script = R"(
import sys, glob, hashlib, numpy as np, pydicom
ds = [pydicom.dcmread(f) for f in sorted(glob.glob(sys.argv[1] + '/*.dcm'))]
def depth(d):
    o = np.array(d.ImageOrientationPatient, float)
    return float(np.dot(np.cross(o[:3], o[3:]), np.array(d.ImagePositionPatient, float)))
ds.sort(key=depth)
v = np.stack([d.pixel_array.astype(np.int16) for d in ds])
print(hashlib.sha256(v.astype('<i2').tobytes()).hexdigest())
)";
    auto [rc, out] =
        run(fmt::format("/usr/bin/python3 -c {} {}", qrv::testing::quoted(script), qrv::testing::quoted(folder)));
    EXPECT_EQ(rc, 0) << folder;
    // print ends the hash with a newline, which has to go before the comparison.
    return std::string(text::trim(out));
}

nlohmann::json dev_series(const fs::path& folder) {
    auto [rc, out] = run(fmt::format("{} series {} 2>&1", qrv::testing::dev_exe(), qrv::testing::quoted(folder)));
    // With these arguments the parser returns a discarded value instead of throwing, so output
    // that is not JSON is shown in the test message. Error output is merged in by the command
    // line, because a failing run reports its reason there.
    auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    // A failed run is wrapped with its exit code. Callers that expect success then find no
    // "voxels_sha256" key, and those that expect failure can check both parts.
    if (rc != 0) return {{"exit", rc}, {"output", j}};
    return j;
}

TEST(LoaderVolumeExt, RealSeriesInEveryEncoding) {
    const fs::path mr = fs::path(qrv::testing::real_data_dir()) / "dicom2nifti-mr-compressed";
    // The compressed folders hold one series; the two uncompressed folders hold other pixel
    // values, so each folder is checked against pydicom where pydicom can decode it.
    const auto jpeg = dev_series(mr / "compressed_jpeg");
    // The other folders are compared with this result, so the test stops here if it has no hash.
    ASSERT_TRUE(jpeg.contains("voxels_sha256")) << jpeg.dump();
    EXPECT_EQ(jpeg["dims"], (nlohmann::json{256, 256, 4}));
    EXPECT_EQ(jpeg["normal"], (nlohmann::json{"-1", "0", "0"}));
    EXPECT_EQ(jpeg["warnings"], nlohmann::json::array());
    for (const char* f : {"compressed_jpegls", "compressed_rle"}) {
        const auto j = dev_series(mr / f);
        EXPECT_EQ(j["voxels_sha256"], jpeg["voxels_sha256"]) << f;
        EXPECT_EQ(j["origin"], jpeg["origin"]) << f;
    }
    for (const char* f : {"compressed_rle", "uncompressed_explicit", "uncompressed_implicit"})
        EXPECT_EQ(dev_series(mr / f)["voxels_sha256"], pydicom_sha(mr / f)) << f;

    // JPEG 2000 has no decoder: a whole series of it fails, and one such file among readable
    // ones is skipped with the reason.
    const auto j2k = dev_series(mr / "compressed_j2k");
    // The exit code and the error text come from the wrapper that dev_series builds for a failed
    // run.
    EXPECT_EQ(j2k["exit"], 1);
    EXPECT_EQ(j2k["output"]["error"],
              fmt::format("No slices of the series could be decoded: decode pixel data of {}: JPEG 2000 "
                          "(1.2.840.10008.1.2.4.90) is not supported",
                          (mr / "compressed_j2k/IM-0001-0001-0001.dcm").string()));
    TempDir mixed;
    for (const auto& e : fs::directory_iterator(mr / "compressed_rle"))
        fs::copy_file(e.path(), mixed / e.path().filename().string());
    // The unreadable file joins a complete series. The hash must stay that of the series without
    // it, and the skipped file must show up in the one warning.
    fs::copy_file(mr / "compressed_j2k/IM-0001-0001-0001.dcm", mixed / "j2k.dcm");
    const auto m = dev_series(mixed.path());
    ASSERT_EQ(m["warnings"].size(), 1u) << m.dump();
    EXPECT_EQ(m["warnings"][0],
              fmt::format("slice skipped: decode pixel data of {}: JPEG 2000 (1.2.840.10008.1.2.4.90) is not supported",
                          (mixed / "j2k.dcm").string()));
    EXPECT_EQ(m["voxels_sha256"], jpeg["voxels_sha256"]);

    // One MR slice in three encodings, each read as a series of one.
    const fs::path edge = fs::path(qrv::testing::real_data_dir()) / "pydicom-edgecases";
    // The first file is compared with itself, which holds trivially; the next two are then
    // measured against it.
    std::vector<SeriesVolume> small;
    for (const char* f : {"MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm"}) {
        SeriesInfo s;
        s.modality = "MR";
        s.files = {edge / f};
        small.push_back(load(s));
        EXPECT_EQ(small.back().volume.dims, (std::array<std::size_t, 3>{64, 64, 1})) << f;
        EXPECT_EQ(small.back().volume.voxels, small.front().volume.voxels) << f;
        EXPECT_EQ(small.back().volume.origin, small.front().volume.origin) << f;
    }
}

TEST(LoaderVolumeExt, DevToolsDescribeSeriesAndTags) {
    TempDir dir;
    std::vector<SliceSpec> specs;
    for (int k = 0; k < 3; ++k) specs.push_back(slice_at(2.0 * k, k));
    write_series(dir, specs);
    const auto j = dev_series(dir.path());
    EXPECT_EQ(j["dims"], (nlohmann::json{4, 4, 3}));
    // Spacing arrives as text, while the dims above are plain numbers, so the expected values must
    // be strings here.
    EXPECT_EQ(j["spacing"], (nlohmann::json{"0.75", "0.5", "2"}));
    EXPECT_EQ(j["window"], (nlohmann::json{{"centre", "40"}, {"width", "400"}}));
    EXPECT_EQ(j["progress"], "Loading 3 slice(s) of series CT");
    // The hash covers the voxel values as little-endian 16-bit integers.
    const SeriesVolume v = load(write_series(dir, specs));
    std::string bytes;
    for (int16_t x : v.volume.voxels) {
        // The low byte comes first. The cast to unsigned keeps the shift for the high byte from
        // carrying a sign: -2 is 0xFFFE and gives the bytes FE, FF.
        bytes += static_cast<char>(static_cast<std::uint16_t>(x) & 0xFF);
        bytes += static_cast<char>(static_cast<std::uint16_t>(x) >> 8);
    }
    const fs::path raw = dir / "voxels.raw";
    ASSERT_TRUE(fsio::write_atomic(raw, bytes));
    auto [rc, sum] = run("sha256sum " + qrv::testing::quoted(raw));
    ASSERT_EQ(rc, 0);
    // sha256sum prints 64 hexadecimal digits followed by the file name, so the name is cut off.
    EXPECT_EQ(j["voxels_sha256"], sum.substr(0, 64));

    // The tags are asked for in three notations: by keyword, as a bare number pair and in
    // parentheses. Answers come back in the order of the request.
    auto [trc, tags] = run(fmt::format("{} tags {} PatientName 0028,0010 '(0020,0032)' 0008,1140",
                                       qrv::testing::dev_exe(), qrv::testing::quoted(dir / "f01.dcm")));
    ASSERT_EQ(trc, 0);
    const auto t = nlohmann::json::parse(tags);
    EXPECT_EQ(t["tags"][0]["str"], "Test^Patient");
    EXPECT_EQ(t["tags"][1]["i32"], 4);
    // f01 is the slice with k = 1, whose position is 2.0 * 1 along z.
    EXPECT_EQ(t["tags"][2]["f64s"], (nlohmann::json{"0", "0", "2"}));
    // The file was written without this sequence, and the answer is null rather than an error.
    EXPECT_EQ(t["tags"][3]["items"], nullptr);
    auto [brc, bad] = run(
        fmt::format("{} tags {} PatientName 2>&1", qrv::testing::dev_exe(), qrv::testing::quoted(dir / "none.dcm")));
    EXPECT_EQ(brc, 1);
    EXPECT_NE(bad.find("read "), std::string::npos) << bad;
}

}  // namespace
}  // namespace qrv::loader

namespace qrv::loader {
namespace {

// Reconstruction on the pool while other threads open files and read their values: they
// share nothing but the toolkit's registries.
TEST(LoaderParallel, ReadsRunningAtOnceAgree) {
    qrv::testing::TempDir dir;
    std::vector<qrv::testing::SliceSpec> specs;
    for (int k = 0; k < 12; ++k) specs.push_back(slice_at(1.5 * k, k));
    const SeriesInfo s = write_series(dir, specs);
    // The reference is loaded on one thread before the others start, so nothing runs beside it.
    const SeriesVolume reference = par::with_threads(1, [&] { return load(s); });

    // The outer vector gets its full size before the threads start. Each thread then appends to
    // its own element, and no lock is needed.
    std::vector<std::vector<std::optional<std::string>>> seen(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads are already running.
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            for (const auto& f : s.files) {
                // Odd threads pass the Pixel Data tag as the second argument and even ones pass
                // none, so both ways of opening run side by side. A file that fails to open leaves
                // an empty entry, which keeps the count equal to the number of files.
                auto file = dicomfile::open(f, t % 2 ? std::optional(DcmTagKey(0x7FE0, 0x0010)) : std::nullopt);
                seen[t].push_back(file ? str_of(*(*file)->getDataset(), DcmTagKey(0x0020, 0x0032)) : std::nullopt);
            }
        });
    // This load runs while the threads may still be reading the same files.
    const SeriesVolume many = load(s);
    // Joining comes before the assertions: an early return with a running thread would end the
    // program in the thread's destructor, and seen must not be read while threads still write to
    // it.
    for (auto& t : threads) t.join();
    EXPECT_EQ(many.volume.voxels, reference.volume.voxels);
    for (const auto& v : seen) {
        ASSERT_EQ(v.size(), s.files.size());
        // Entry 3 belongs to f03, whose position is 1.5 * 3 = 4.5. The size check above ensures
        // that the entry exists.
        EXPECT_EQ(v[3], "0\\0\\4.5");
    }
}

}  // namespace
}  // namespace qrv::loader
