/*
 * Checks the RT Dose reader and the grid it returns, mostly by writing small DICOM objects to a
 * temporary directory, loading them and comparing either the grid or the error text. DoseSpec
 * describes such an object and write_dose saves it, while ramp builds a grid in memory so that
 * sampling and the iso grid can be tested without a file. Table-driven tests name each file after
 * the index of its case, so that cases do not overwrite each other. Further tests load real files
 * and the phantom, and the last one runs a driver in child processes, where exit status, peak
 * memory and CPU time can be measured.
 */
#include "rt/rtdose.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "support/child_run.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::rtdose {
namespace {

using dicom_export::put_ds;
using dicom_export::put_is;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::put_us;
using dicom_export::Vr;
using geometry::Vec3;
using testing::error_text;
using testing::real_data;
using testing::save;
using testing::TempDir;

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// A small dose object; every optional attribute is left out when unset.
struct DoseSpec {
    std::optional<int> rows = 1;
    std::optional<int> cols = 2;
    std::optional<std::string> frames;
    // DICOM separates the values of one attribute with a backslash, which a C++ literal has to
    // double.
    std::optional<std::string> position = "0\\0\\0";
    std::optional<std::string> orientation;
    std::optional<std::string> pixel_spacing;  // row spacing, column spacing
    std::optional<std::vector<std::string>> offsets;
    // Left unset, the reader takes the values as 32-bit. The two default words are then too few
    // for the two default voxels, so a test that expects a successful load sets the bits or
    // supplies four words.
    std::optional<int> bits;
    int pixel_representation = 0;
    std::optional<std::string> scaling;
    std::optional<std::string> units;
    std::optional<std::string> summation;
    // The alternative held picks the form of the pixel data: Bytes are written as OB, Words as OW,
    // and monostate writes no PixelData at all.
    std::variant<std::monostate, Bytes, Words> pixels = Words{1, 2};
};

// Writes the object and returns its path. SOP class and Modality are written for every spec, so a
// failed load comes from the attribute under test and not from the check on the kind of object.
// PixelRepresentation is also written each time.
std::filesystem::path write_dose(const TempDir& dir, const std::string& name, const DoseSpec& s) {
    auto ds = dicom_export::new_dataset();
    put_str(*ds, DCM_SOPClassUID, Vr::UI, UID_RTDoseStorage);
    put_str(*ds, DCM_Modality, Vr::CS, "RTDOSE");
    if (s.rows) put_us(*ds, DCM_Rows, static_cast<uint16_t>(*s.rows));
    if (s.cols) put_us(*ds, DCM_Columns, static_cast<uint16_t>(*s.cols));
    if (s.frames) put_str(*ds, DCM_NumberOfFrames, Vr::IS, *s.frames);
    if (s.position) put_str(*ds, DCM_ImagePositionPatient, Vr::DS, *s.position);
    if (s.orientation) put_str(*ds, DCM_ImageOrientationPatient, Vr::DS, *s.orientation);
    if (s.pixel_spacing) put_str(*ds, DCM_PixelSpacing, Vr::DS, *s.pixel_spacing);
    if (s.offsets) put_strs(*ds, DCM_GridFrameOffsetVector, Vr::DS, *s.offsets);
    if (s.bits) put_us(*ds, DCM_BitsAllocated, static_cast<uint16_t>(*s.bits));
    put_us(*ds, DCM_PixelRepresentation, static_cast<uint16_t>(s.pixel_representation));
    if (s.scaling) put_str(*ds, DCM_DoseGridScaling, Vr::DS, *s.scaling);
    if (s.units) put_str(*ds, DCM_DoseUnits, Vr::CS, *s.units);
    if (s.summation) put_str(*ds, DCM_DoseSummationType, Vr::CS, *s.summation);
    // get_if gives null for an alternative that is not held, so at most one of the two branches
    // inserts an element.
    if (auto* b = std::get_if<Bytes>(&s.pixels))
        ds->putAndInsertUint8Array(DcmTag(DCM_PixelData, EVR_OB), b->data(), static_cast<unsigned long>(b->size()));
    if (auto* w = std::get_if<Words>(&s.pixels))
        ds->putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), w->data(), static_cast<unsigned long>(w->size()));
    const auto path = dir / name;
    // Hands the dataset over; ds must not be used after this line.
    save(std::move(ds), path, UID_RTDoseStorage);
    return path;
}

// Three frames of 1 × 2 voxels holding the words 10·frame + column (16-bit).
DoseSpec three_frames(std::vector<std::string> offsets) {
    // Scaling stays unset, and the tests expect the stored words back unchanged as dose, which
    // makes the order of the frames readable from the values: 20 and 21 belong to the third frame.
    DoseSpec s;
    s.frames = "3";
    s.bits = 16;
    s.offsets = std::move(offsets);
    s.pixels = Words{0, 1, 10, 11, 20, 21};
    return s;
}

// A grid whose dose is 100·frame + 10·row + column, so interpolated values are easy to predict.
DoseGrid ramp(std::size_t cols, std::size_t rows, std::vector<double> offsets) {
    DoseGrid g;
    g.cols = cols;
    g.rows = rows;
    // Has to be read before the next line moves the vector away.
    g.frames = offsets.size();
    g.frame_offsets = std::move(offsets);
    // Voxels are stored with the column running fastest, then the row, then the frame. In a grid
    // of 4 columns and 3 rows, frame 1, row 2, column 3 lands at (1·3 + 2)·4 + 3 = 23 and holds
    // 123.
    for (std::size_t f = 0; f < g.frames; ++f)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) g.dose.push_back(static_cast<float>(100 * f + 10 * r + c));
    return g;
}

TEST(RtDose, SampleUvwEdges) {
    const DoseGrid g = ramp(4, 3, {0, 2, 4});
    // u and v count columns and rows from zero, while w is a distance in the unit of the frame
    // offsets. Both ends of each range belong to the grid, so 3.0 is valid with 4 columns and
    // 3.0001 is not.
    EXPECT_FLOAT_EQ(*g.sample_uvw(3.0, 0.0, 0.0), 3.0f);  // exactly the last column
    EXPECT_FALSE(g.sample_uvw(3.0001, 0.0, 0.0));
    EXPECT_FALSE(g.sample_uvw(-0.0001, 0.0, 0.0));
    EXPECT_FALSE(g.sample_uvw(0.0, 2.0001, 0.0));
    EXPECT_FALSE(g.sample_uvw(0.0, 0.0, 4.0001));
    EXPECT_FALSE(g.sample_uvw(0.0, 0.0, -0.0001));
    // Each ordered comparison with NaN is false, so a range check that merely looks for values
    // outside the limits would let it through to the indexing.
    EXPECT_FALSE(g.sample_uvw(std::nan(""), 0.0, 0.0));
    // w = 1 lies halfway between the offsets 0 and 2, which gives 50; one and a half rows add 15
    // and one and a half columns add 1.5.
    EXPECT_FLOAT_EQ(*g.sample_uvw(1.5, 1.5, 1.0), 50.0f + 15.0f + 1.5f);
    EXPECT_FLOAT_EQ(*g.sample_uvw(0.0, 0.0, 4.0), 200.0f);

    const DoseGrid dup = ramp(2, 2, {0, 2, 2, 4});
    // Two frames at the same offset leave a gap of zero width, which must not become a division by
    // zero. Frame 1 holds 100 here and frame 2 holds 200.
    EXPECT_FLOAT_EQ(*dup.sample_uvw(0.0, 0.0, 2.0), 100.0f);  // the lower of two equal frames
    const DoseGrid one = ramp(2, 2, {0});
    EXPECT_FLOAT_EQ(*one.sample_uvw(1.0, 1.0, 0.0), 11.0f);
    // A single frame has no thickness: it can be sampled at its own offset and nowhere beside it.
    EXPECT_FALSE(one.sample_uvw(1.0, 1.0, 0.5));
    EXPECT_FALSE(DoseGrid{}.sample_uvw(0.0, 0.0, 0.0));
}

// Against a plain trilinear interpolation in double precision, on uneven frame spacings too.
TEST(RtDose, SampleUvwOracle) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<double> offsets{0.0};
        const int frames = 1 + trial % 5;
        // Trials run through 1 to 5 frames. Odd trials use an even step of 2.5, the others draw
        // each step between 0.5 and 3.5, so both regular and irregular spacing are covered.
        for (int f = 1; f < frames; ++f) offsets.push_back(offsets.back() + (trial % 2 ? 2.5 : 0.5 + 3 * unit(rng)));
        DoseGrid g = ramp(5, 4, offsets);
        // Random values replace the ramp, because a linear dose would hide a wrong neighbour whose
        // error happens to cancel out.
        for (auto& v : g.dose) v = static_cast<float>(100 * unit(rng));
        for (int s = 0; s < 50; ++s) {
            // The factors are the last column index, the last row index and the last offset, so
            // each point lies inside the grid and must give a value.
            const double u = unit(rng) * 4, v = unit(rng) * 3, w = unit(rng) * offsets.back();
            auto got = g.sample_uvw(u, v, w);
            ASSERT_TRUE(got);
            // Finds the frame below w. The strict comparison keeps a w that equals an offset in
            // the lower interval, where t becomes 1 and gives the same value.
            std::size_t m = 0;
            while (m + 1 < offsets.size() && offsets[m + 1] < w) ++m;
            const std::size_t f1 = std::min(m + 1, offsets.size() - 1);
            // m and f1 coincide when there is a single frame; t is then set to zero, since the gap
            // between them would be a zero divisor.
            const double t = f1 == m ? 0.0 : (w - offsets[m]) / (offsets[f1] - offsets[m]);
            auto plane = [&](std::size_t f) {
                // Truncation acts as floor because u and v are not negative. The neighbours on the
                // next line are clamped, so a point on the last column or row reads that voxel
                // twice instead of the one past it.
                const std::size_t c0 = static_cast<std::size_t>(u), r0 = static_cast<std::size_t>(v);
                const std::size_t c1 = std::min<std::size_t>(c0 + 1, 4), r1 = std::min<std::size_t>(r0 + 1, 3);
                auto d = [&](std::size_t r, std::size_t c) { return static_cast<double>(g.dose[(f * 4 + r) * 5 + c]); };
                const double fu = u - c0, fv = v - r0;
                return (1 - fv) * ((1 - fu) * d(r0, c0) + fu * d(r0, c1)) +
                       fv * ((1 - fu) * d(r1, c0) + fu * d(r1, c1));
            };
            const double want = (1 - t) * plane(m) + t * plane(f1);
            EXPECT_NEAR(*got, want, 1e-3) << trial << " " << u << " " << v << " " << w;
        }
    }
}

// The frame offsets: relative forms as stored, the coordinate form, and their errors.
TEST(RtDoseLoad, FrameOffsets) {
    TempDir dir;
    struct Case {
        const char* what;
        DoseSpec spec;
        // Decides which half of the case is checked: with an error set, the grid fields below it
        // are ignored.
        std::string error;  // empty: loads
        std::vector<double> offsets;
        double origin_z;
        std::vector<float> dose;
    };
    DoseSpec none = three_frames({});
    // Removes the attribute itself, which differs from writing an empty one. The frames are then
    // expected one unit apart, at 0, 1 and 2.
    none.offsets.reset();
    DoseSpec short_vector = three_frames({"0", "5"});
    DoseSpec absolute = three_frames({"-40", "-38", "-36"});
    // The position's z equals the first offset, which makes the offsets coordinates: the origin
    // stays at -40 and the grid keeps the distances 0, 2 and 4 from it.
    absolute.position = "1\\2\\-40";
    DoseSpec absolute_down = three_frames({"-36", "-38", "-40"});
    // The first plane is the highest. The grid is expected to start from the lowest one, so its
    // origin is -40 and not the stored -36, and the frames come out reversed.
    absolute_down.position = "1\\2\\-36";
    DoseSpec shifted{};
    shifted.frames = "2";
    shifted.bits = 16;
    // The position's z is 0, so 10 is a distance and not a coordinate. The grid moves its origin
    // to z = 10 and its offsets start from zero again: 0 and 2.5.
    shifted.offsets = {"10", "12.5"};
    shifted.pixels = Words{0, 1, 10, 11};
    DoseSpec single{};
    // A frame count of zero is read as one frame.
    single.frames = "0";
    single.offsets = {"0"};
    single.bits = 16;
    // Reversal swaps whole frames and keeps the columns within each frame in order.
    const std::vector<float> up{0, 1, 10, 11, 20, 21}, down{20, 21, 10, 11, 0, 1};
    // The expected offsets start at zero and do not decrease, whatever order the file used. For 0,
    // -2.5, -5 the origin moves to -5, the offsets become 0, 2.5, 5 and the dose is reversed with
    // them. Equal neighbours are accepted; a change of direction is an error.
    const std::vector<Case> cases{
        {"absent", none, "", {0, 1, 2}, 0, up},
        {"length", short_vector, "GridFrameOffsetVector length 2 != NumberOfFrames 3", {}, 0, {}},
        {"decreasing", three_frames({"0", "-2.5", "-5"}), "", {0, 2.5, 5}, -5, down},
        {"not monotonic", three_frames({"0", "5", "2.5"}), "GridFrameOffsetVector is not monotonic", {}, 0, {}},
        {"equal neighbours", three_frames({"0", "0", "2.5"}), "", {0, 0, 2.5}, 0, up},
        {"first not zero", shifted, "", {0, 2.5}, 10, {0, 1, 10, 11}},
        {"coordinates", absolute, "", {0, 2, 4}, -40, up},
        {"coordinates decreasing", absolute_down, "", {0, 2, 4}, -40, down},
        {"one frame", single, "", {0}, 0, {1, 2}},
    };
    for (const auto& c : cases) {
        // The address difference gives the index of the case. It works because c is a reference
        // into the vector; a copy would have an unrelated address.
        auto g = load(write_dose(dir, std::string("d_") + std::to_string(&c - cases.data()) + ".dcm", c.spec));
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(g), c.error) << c.what;
            // A failed load has no grid to examine.
            continue;
        }
        ASSERT_TRUE(g) << c.what << ": " << error_text(g);
        EXPECT_EQ(g->frame_offsets, c.offsets) << c.what;
        EXPECT_DOUBLE_EQ(g->origin.z, c.origin_z) << c.what;
        EXPECT_EQ(g->dose, c.dose) << c.what;
        EXPECT_EQ(g->frames, c.offsets.size()) << c.what;
    }
}

// Offsets written as coordinates along the normal are recognised when the first one lies within
// 1 % of the first step of the image position (0.01 mm at least), as writers round them.
TEST(RtDoseLoad, AbsoluteOffsetTolerance) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> offsets;
        bool absolute;
    };
    // With a step of 2 the tolerance is 0.02, so 0.015 is accepted and 0.025 is not. A step of 0.5
    // would give 0.005, which the lower limit raises to 0.01: 0.008 passes and 0.015 fails. A step
    // of 3 gives 0.03, and a decreasing vector is judged by the size of its step.
    const std::vector<Case> cases{
        {"step 2, 0.015 off", {"-39.985", "-37.985", "-35.985"}, true},
        {"step 2, 0.025 off", {"-39.975", "-37.975", "-35.975"}, false},
        {"step 0.5, 0.008 off", {"-39.992", "-39.492", "-38.992"}, true},
        {"step 0.5, 0.015 off", {"-39.985", "-39.485", "-38.985"}, false},
        {"step 3, decreasing, 0.02 off", {"-39.98", "-42.98", "-45.98"}, true},
    };
    for (const auto& c : cases) {
        DoseSpec spec = three_frames(c.offsets);
        spec.position = "1\\2\\-40";
        auto g = load(write_dose(dir, fmt::format("t_{}.dcm", &c - cases.data()), spec));
        ASSERT_TRUE(g) << c.what << ": " << error_text(g);
        // Shows which reading was chosen, as the two give origins far apart: a first offset of
        // -39.985 taken as a coordinate puts the plane at -39.985, while -39.975 taken as a
        // distance puts it at -79.975.
        const double first = std::stod(c.offsets.front()), last = std::stod(c.offsets.back());
        // Coordinates: the planes lie at the offsets themselves; distances: at -40 + offset.
        const double lowest = std::min(first, last) + (c.absolute ? 0.0 : -40.0);
        EXPECT_NEAR(g->origin.z, lowest, 1e-9) << c.what;
        // The extent of the grid is the same under either reading, so this holds for each case.
        EXPECT_NEAR(g->frame_offsets.back(), std::abs(last - first), 1e-9) << c.what;
    }
}

// The pixel forms: bytes and words of 16 and 32 bits, signedness, and their errors.
TEST(RtDoseLoad, PixelForms) {
    TempDir dir;
    struct Case {
        const char* what;
        std::optional<int> bits;
        int signed_rep;
        std::variant<std::monostate, Bytes, Words> pixels;
        std::string error;
        std::vector<float> dose;
    };
    // Each case fills one row of two voxels. A 32-bit value in OW takes two words, low word first:
    // 0x0001, 0x0002 is 0x00020001 = 131073. OB bytes are little-endian too, so 0x01, 0x02 is
    // 0x0201 = 513. Missing bits mean 32. Surplus words are ignored, while too few are an error
    // whose wording depends on the form: OW with 32 bits counts words, the others count whole
    // values, so six bytes of 32-bit data count as one.
    const std::vector<Case> cases{
        {"OW 16 unsigned", 16, 0, Words{0xFFFF, 7}, "", {65535, 7}},
        {"OW 16 signed", 16, 1, Words{0xFFFF, 7}, "", {-1, 7}},
        {"OW 32 low word first", 32, 0, Words{0x0001, 0x0002, 0xFFFF, 0xFFFF}, "", {131073, 4294967295.0f}},
        {"OW 32 signed", 32, 1, Words{0xFFFE, 0xFFFF, 5, 0}, "", {-2, 5}},
        {"OW 32 absent bits", std::nullopt, 0, Words{3, 0, 4, 0}, "", {3, 4}},
        {"OW 32 short", 32, 0, Words{1, 0, 2}, "RTDOSE pixel words (3) < expected (4)", {}},
        {"OW 32 absent bits short", std::nullopt, 0, Words{1, 2}, "RTDOSE pixel words (2) < expected (4)", {}},
        {"OW 16 surplus", 16, 0, Words{1, 2, 3, 4}, "", {1, 2}},
        {"OW 16 too few", 16, 0, Words{9}, "RTDOSE pixel count 1 < expected 2", {}},
        {"OB 16", 16, 1, Bytes{0x01, 0x02, 0xFF, 0xFF}, "", {513, -1}},
        {"OB 32", 32, 0, Bytes{1, 0, 1, 0, 2, 0, 0, 0}, "", {65537, 2}},
        {"OB 32 partial", 32, 0, Bytes{1, 0, 0, 0, 2, 0}, "RTDOSE pixel count 1 < expected 2", {}},
        {"OB 8", 8, 0, Bytes{1, 2}, "Unsupported RTDOSE BitsAllocated 8 (OB)", {}},
        {"OW 8", 8, 0, Words{1, 2}, "Unsupported RTDOSE BitsAllocated 8 (OW)", {}},
    };
    for (const auto& c : cases) {
        DoseSpec s;
        s.bits = c.bits;
        s.pixel_representation = c.signed_rep;
        s.pixels = c.pixels;
        auto g = load(write_dose(dir, std::string("p_") + std::to_string(&c - cases.data()) + ".dcm", s));
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(g), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(g) << c.what << ": " << error_text(g);
        EXPECT_EQ(g->dose, c.dose) << c.what;
    }
}

// Pixel Spacing is the distance between rows, then between columns: a dose of 2 rows × 3
// columns at 2 mm × 3 mm holds, at the patient point (6, 2, 0) mm from its origin, the voxel of
// column 2 and row 1.
TEST(RtDoseLoad, PixelSpacingIsRowsThenColumns) {
    TempDir dir;
    DoseSpec s;
    s.rows = 2;
    s.cols = 3;
    s.bits = 16;
    s.scaling = "1";
    s.pixel_spacing = "2\\3";
    s.pixels = Words{0, 1, 2, 10, 11, 12};
    auto g = load(write_dose(dir, "spacing.dcm", s));
    ASSERT_TRUE(g) << error_text(g);
    // The stored order is swapped in the grid: spacing[0] divides distances along row_dir and
    // gives the column, spacing[1] does the same along col_dir and gives the row.
    EXPECT_EQ(g->spacing, (std::array<double, 2>{3, 2}));  // along the rows, along the columns
    const Vec3 p{6, 2, 0};
    const Vec3 d = p - g->origin;
    // u = 6 / 3 = 2 and v = 2 / 2 = 1, which is word 1·3 + 2 = 5, holding 12. With the spacings
    // exchanged u would be 6 / 2 = 3, past the last column, and no value would come back.
    const auto at = g->sample_uvw(d.dot(g->row_dir) / g->spacing[0], d.dot(g->col_dir) / g->spacing[1], 0.0);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, 12.0f);
}

// Voxels at the stored type's largest value far above the rest are counted as saturated and left
// out of the maximum shown; a dose whose scale puts its true maximum at that value (its
// neighbours close below) is not, nor is one below it.
TEST(RtDoseLoad, SaturatedVoxelsAreNamed) {
    TempDir dir;
    struct Case {
        const char* what;
        int bits;
        Words words;
        std::size_t saturated;
        // Given in stored units, before the dose scaling is applied.
        float display_max;
        // Placed last with a default so that the unsigned cases can leave it out of their
        // initialisers.
        int pixel_representation = 0;
    };
    // The limit follows the stored type: 65535 or 32767 for 16 bits, 4294967295 or 2147483647 for
    // 32 bits. In the first case two voxels hold 65535 and the next value is 2000, so both are
    // dropped and the maximum shown is 2.0 Gy. In the third, 65000 lies close below 65535, which
    // therefore counts as a real dose. A spike one below the limit is kept however far it stands
    // out.
    const Case cases[] = {
        {"16-bit spikes", 16, Words{100, 65535, 2000, 65535, 1500, 0}, 2, 2000.0f},
        {"16-bit spikes one below the limit", 16, Words{100, 65534, 2000, 65534, 1500, 0}, 0, 65534.0f},
        {"16-bit scaled to its range", 16, Words{65535, 65000, 64000, 100, 0, 30000}, 0, 65535.0f},
        {"16-bit below its range", 16, Words{1, 2, 3, 4, 5, 6}, 0, 6.0f},
        {"32-bit spike", 32, Words{0xFFFF, 0xFFFF, 12, 0, 7, 0}, 1, 12.0f},
        {"signed 16-bit spikes", 16, Words{100, 32767, 2000, 32767, 1500, 0}, 2, 2000.0f, 1},
        {"signed 16-bit spike one below the limit", 16, Words{100, 32766, 2000, 0, 1500, 0}, 0, 32766.0f, 1},
        {"signed 32-bit spike", 32, Words{0xFFFF, 0x7FFF, 12, 0, 7, 0}, 1, 12.0f, 1},
        {"signed 32-bit spike one below the limit", 32, Words{0xFFFE, 0x7FFF, 12, 0, 7, 0}, 0, 2147483646.0f, 1},
        {"all zero", 16, Words{0, 0, 0, 0, 0, 0}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoseSpec s;
        s.rows = 1;
        // The six words make six 16-bit voxels or three 32-bit ones.
        s.cols = c.bits == 16 ? 6 : 3;
        s.bits = c.bits;
        s.scaling = "0.001";
        s.units = "GY";
        s.pixels = c.words;
        s.pixel_representation = c.pixel_representation;
        auto g = load(write_dose(dir, fmt::format("s_{}.dcm", &c - cases), s));
        ASSERT_TRUE(g) << error_text(g);
        EXPECT_EQ(g->saturated_voxels, c.saturated);
        EXPECT_FLOAT_EQ(g->display_max, c.display_max * 0.001f);
        // The file gets a single warning that carries the count, not one warning for each voxel.
        EXPECT_EQ(g->warnings.size(), c.saturated > 0 ? 1u : 0u);
        // The label shows the maximum without the saturated voxels, so a spike does not appear
        // there as a dose.
        EXPECT_NE(g->label.find(fmt::format("max {:.2f} Gy", g->display_max)), std::string::npos) << g->label;
        if (c.saturated > 0) {
            EXPECT_NE(g->warnings.front().find(fmt::format("{} voxel(s) hold", c.saturated)), std::string::npos)
                << g->warnings.front();
        }
    }
}

// A declared frame count is checked against the pixel data before it sizes anything: two
// billion frames over two pixels are refused at once; a short last frame keeps its own message.
TEST(RtDoseLoad, DeclaredFramesAgainstThePixels) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string frames;
        std::optional<std::vector<std::string>> offsets;
        std::optional<int> bits;
        Words pixels;
        std::string error;
    };
    // The message gives columns before rows. In the second case three 16-bit frames need 12 bytes
    // and 4 are present, which is one frame. In the third, 10 of the 12 bytes are present, so just
    // the last frame is incomplete and the later count of values reports it.
    const std::vector<Case> cases{
        {"two billion frames", "2147483647", std::nullopt, std::nullopt, Words{1, 0, 2, 0},
         "RTDOSE declares 2147483647 frames of 2 × 1 pixels, more than its 8 bytes of pixel data hold"},
        {"three frames of one", "3", std::vector<std::string>{"0", "1", "2"}, 16, Words{1, 2},
         "RTDOSE declares 3 frames of 2 × 1 pixels, more than its 4 bytes of pixel data hold"},
        {"a short last frame", "3", std::vector<std::string>{"0", "1", "2"}, 16, Words{1, 2, 3, 4, 5},
         "RTDOSE pixel count 5 < expected 6"},
    };
    for (const auto& c : cases) {
        DoseSpec s;
        s.frames = c.frames;
        s.offsets = c.offsets;
        s.bits = c.bits;
        s.pixels = c.pixels;
        EXPECT_EQ(error_text(load(write_dose(dir, fmt::format("f_{}.dcm", &c - cases.data()), s))), c.error) << c.what;
    }
}

TEST(RtDoseLoad, MissingPartsAndLabel) {
    TempDir dir;
    DoseSpec s;
    // Each of these specs breaks one attribute and is reset before the next. Bits stay unset,
    // which would also make the default pixels too short, so these messages depend on rows,
    // columns and position being checked before the pixel data.
    s.rows.reset();
    EXPECT_EQ(error_text(load(write_dose(dir, "rows.dcm", s))), "RTDOSE missing Rows");
    s = {};
    s.cols.reset();
    EXPECT_EQ(error_text(load(write_dose(dir, "cols.dcm", s))), "RTDOSE missing Columns");
    s = {};
    // Two of the three coordinates count as no position at all.
    s.position = "1\\2";
    EXPECT_EQ(error_text(load(write_dose(dir, "ipp.dcm", s))), "RTDOSE missing ImagePositionPatient");
    s = {};
    s.pixels = std::monostate{};
    // rfind with position 0 tests for a prefix; the reason that follows the colon is left open.
    EXPECT_EQ(error_text(load(write_dose(dir, "nopix.dcm", s))).rfind("RTDOSE has no PixelData: ", 0), 0u);
    const auto missing = dir / "absent.dcm";
    EXPECT_EQ(error_text(load(missing)).rfind("open RTDOSE " + missing.string() + ": ", 0), 0u);

    s = {};
    s.bits = 32;
    // Low word first, this is 61234 and 5. Scaled by 0.001 the maximum is 61.234 Gy, which the
    // label rounds to 61.23.
    s.pixels = Words{61234, 0, 5, 0};
    s.scaling = "0.001";
    s.summation = "PLAN";
    s.units = "GY";
    auto g = load(write_dose(dir, "RD1.dcm", s));
    ASSERT_TRUE(g) << error_text(g);
    EXPECT_EQ(g->label, "RD1 [PLAN] max 61.23 Gy");
    EXPECT_FLOAT_EQ(g->max_dose, 61.234f);

    s = {};
    s.bits = 16;
    s.pixel_representation = 1;
    // As signed values these are -1 and -2. The maximum is expected to be 0 and not -1, so it does
    // not go below zero for an all-negative dose.
    s.pixels = Words{0xFFFF, 0xFFFE};
    g = load(write_dose(dir, "neg.dose.dcm", s));
    ASSERT_TRUE(g) << error_text(g);
    EXPECT_EQ(g->units, "GY");
    EXPECT_EQ(g->max_dose, 0.0f);
    // The name in the label is the file name without its last extension, so the inner dot
    // survives. Without a summation type the label says DOSE, and without units the dose counts as
    // GY.
    EXPECT_EQ(g->label, "neg.dose [DOSE] max 0.00 Gy");
}

TEST(RtDoseLoad, RealFiles) {
    auto implicit = load(real_data("pydicom-rt/rtdose.dcm"));
    auto big = load(real_data("pydicom-rt/rtdose_expb.dcm"));
    ASSERT_TRUE(implicit) << error_text(implicit);
    ASSERT_TRUE(big) << error_text(big);
    EXPECT_EQ(implicit->cols, 10u);
    EXPECT_EQ(implicit->rows, 10u);
    EXPECT_EQ(implicit->frames, 15u);
    EXPECT_EQ(implicit->frame_offsets.back(), 70.0);
    EXPECT_EQ(implicit->units, "RELATIVE");
    EXPECT_FLOAT_EQ(implicit->max_dose, 1.254f);
    // Both files hold the same dose in different encodings, so the values must match exactly, not
    // just closely.
    EXPECT_EQ(implicit->dose, big->dose);
    EXPECT_EQ(implicit->frame_offsets, big->frame_offsets);
    EXPECT_EQ(implicit->origin, big->origin);
    EXPECT_EQ(implicit->spacing, big->spacing);
    // The first value as pydicom reads it: 0x00130ee8 × 1e-6.
    EXPECT_FLOAT_EQ(implicit->dose[0], static_cast<float>(0x00130ee8 * 1e-6));
    // The patient as dcmdump lists it, in either encoding.
    for (const auto* g : {&*implicit, &*big}) {
        EXPECT_EQ(g->patient_name, "Lastname^Firstname");
        EXPECT_EQ(g->patient_id, "id11111");
    }

    for (const char* name : {"pydicom-rt/rtdose_rle.dcm"})
        EXPECT_EQ(error_text(load(real_data(name))), "RTDOSE PixelData is not in native (uncompressed) form");
    // A vector longer than the frame count is refused too; the reader does not fall back on its
    // first entry.
    EXPECT_EQ(error_text(load(real_data("pydicom-rt/rtdose_1frame.dcm"))),
              "GridFrameOffsetVector length 15 != NumberOfFrames 1");
}

TEST(RtDoseLoad, Phantom) {
    auto g = load(testing::phantom() / "RD_synth.dcm");
    ASSERT_TRUE(g) << error_text(g);
    using namespace gen_test_data;
    EXPECT_EQ(g->cols, static_cast<std::size_t>(DOSE_COLS));
    EXPECT_EQ(g->rows, static_cast<std::size_t>(DOSE_ROWS));
    EXPECT_EQ(g->frames, static_cast<std::size_t>(DOSE_FRAMES));
    EXPECT_EQ(g->origin, (Vec3{-92, -92, -40}));
    EXPECT_EQ(g->spacing, (std::array<double, 2>{4, 4}));
    EXPECT_EQ(g->frame_offsets[1], 2.0);
    EXPECT_EQ(g->units, "GY");
    EXPECT_EQ(g->summation_type, "PLAN");
    const auto values = dose_values(GenParams{});
    // Stops the test on a mismatch, because the loop below indexes both arrays by the same count.
    ASSERT_EQ(g->dose.size(), values.size());
    // The product is formed in double and rounded once to float. The comparison is exact, so a
    // reader that multiplied in float could fail here.
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(g->dose[i], static_cast<float>(values[i] * 0.001)) << i;
    EXPECT_NEAR(g->max_dose, 60.0f, 0.01f);
}

// A dose linear in patient position is reproduced exactly by the interpolation: sampled at
// random patient points through the caller's (u, v, w), on an oblique lattice with even and
// uneven frame spacings.
TEST(RtDoseSample, LinearDoseMatchesAnalyticValue) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool even : {true, false}) {
        DoseGrid g;
        g.cols = 23;
        g.rows = 17;
        g.frames = 12;
        g.spacing = {2.5, 3.0};
        g.origin = {-30, 12, 5};
        g.row_dir = Vec3{1, 0.1, 0.05}.normalized();
        // The double cross product keeps the part of the helper vector that is perpendicular to
        // row_dir, so the two directions are at right angles although neither follows a patient
        // axis.
        g.col_dir = g.row_dir.cross(Vec3{0.1, 0.2, 1}).cross(g.row_dir).normalized();
        g.normal = g.row_dir.cross(g.col_dir).normalized();
        g.frame_offsets.push_back(0);
        for (std::size_t k = 1; k < g.frames; ++k)
            g.frame_offsets.push_back(g.frame_offsets.back() + (even ? 2.0 : 0.5 + 3 * unit(rng)));
        // Trilinear interpolation reproduces a linear function, so the tolerance below has to
        // cover rounding alone, mainly that of storing the voxels as float.
        auto analytic = [](const Vec3& p) { return 1.5 + 0.01 * p.x - 0.02 * p.y + 0.015 * p.z; };
        for (std::size_t k = 0; k < g.frames; ++k)
            for (std::size_t r = 0; r < g.rows; ++r)
                for (std::size_t c = 0; c < g.cols; ++c) {
                    const Vec3 p = g.origin + g.row_dir * (c * g.spacing[0]) + g.col_dir * (r * g.spacing[1]) +
                                   g.normal * g.frame_offsets[k];
                    g.dose.push_back(static_cast<float>(analytic(p)));
                }
        for (int i = 0; i < 10000; ++i) {
            // 22 and 16 are the last column and row index, which keeps the points inside the
            // lattice.
            const Vec3 p = g.origin + g.row_dir * (unit(rng) * 22 * g.spacing[0]) +
                           g.col_dir * (unit(rng) * 16 * g.spacing[1]) +
                           g.normal * (unit(rng) * g.frame_offsets.back());
            const Vec3 d = p - g.origin;
            // Projecting onto the three perpendicular directions undoes the sum above. The
            // in-plane distances are divided by the spacing to become indices; the one along the
            // normal stays a distance, as sample_uvw expects.
            auto got = g.sample_uvw(d.dot(g.row_dir) / g.spacing[0], d.dot(g.col_dir) / g.spacing[1], d.dot(g.normal));
            ASSERT_TRUE(got) << i;
            ASSERT_NEAR(*got, analytic(p), 1e-4) << (even ? "even " : "uneven ") << i;
        }
    }
}

// Brute force: every inner cell is set exactly when some voxel of its block reaches the level.
TEST(RtDoseIso, OccupancyMatchesBlocks) {
    DoseGrid g = ramp(7, 5, {0, 1, 2, 3});
    // A level that no voxel reaches gives no grid instead of an empty one, and so does a grid
    // without voxels.
    EXPECT_FALSE(g.iso_mesh_grid(1e9f));
    EXPECT_FALSE(DoseGrid{}.iso_mesh_grid(0.0f));
    g.dose.assign(g.dose.size(), 0.0f);
    // Returns a reference, so the same helper sets voxels here and reads them in the comparison
    // below.
    auto at = [&](std::size_t c, std::size_t r, std::size_t f) -> float& { return g.dose[(f * 5 + r) * 7 + c]; };
    at(2, 1, 1) = 5;
    at(5, 3, 2) = 7;
    // NaN does not reach any level, so this corner voxel must not stretch the box. The voxel equal
    // to the level does count.
    at(6, 4, 3) = std::nanf("");
    auto iso = g.iso_mesh_grid(5.0f);
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->step, 1u);
    // The box spans the voxels that reach the level: columns 2 to 5, rows 1 to 3 and frames 1 to
    // 2, which is 4 × 3 × 2 cells. One layer of empty cells on each side adds 2 to each dimension.
    EXPECT_EQ(iso->start, (std::array<std::size_t, 3>{2, 1, 1}));
    EXPECT_EQ(iso->dims, (std::array<std::size_t, 3>{4 + 2, 3 + 2, 2 + 2}));
    std::size_t set = 0;
    for (std::size_t z = 0; z < iso->dims[2]; ++z)
        for (std::size_t y = 0; y < iso->dims[1]; ++y)
            for (std::size_t x = 0; x < iso->dims[0]; ++x) {
                const bool inner =
                    x > 0 && y > 0 && z > 0 && x + 1 < iso->dims[0] && y + 1 < iso->dims[1] && z + 1 < iso->dims[2];
                // Subtracting 1 removes the empty layer and adding the start of the box leads back
                // to the voxel; the step is 1, so a cell covers one voxel.
                const bool want = inner && at(x - 1 + 2, y - 1 + 1, z - 1 + 1) >= 5.0f;
                EXPECT_EQ(iso->mask[x + iso->dims[0] * (y + iso->dims[1] * z)], want ? 1 : 0) << x << y << z;
                set += want;
            }
    EXPECT_EQ(set, 2u);
}

// Every voxel of a 512 × 512 × 200 grid qualifies: step 3 keeps the grid under 6,000,000 cells.
TEST(RtDoseIsoSlow, LargeGridCoarsens) {
    DoseGrid g;
    g.cols = 512;
    g.rows = 512;
    g.frames = 200;
    // The offsets are all zero, which is enough here as the checks concern the cells and not their
    // positions.
    g.frame_offsets.resize(200);
    g.dose.assign(512u * 512u * 200u, 1.0f);
    auto iso = g.iso_mesh_grid(0.5f);
    ASSERT_TRUE(iso);
    EXPECT_EQ(iso->step, 3u);
    // Partial blocks at the end count as cells: 512 / 3 rounds up to 171 and 200 / 3 to 67. Step 2
    // would give 256 × 256 × 100 = 6,553,600 cells, over the limit.
    EXPECT_EQ(iso->dims, (std::array<std::size_t, 3>{171 + 2, 171 + 2, 67 + 2}));
    EXPECT_EQ(iso->mask[1 + iso->dims[0] * (1 + iso->dims[1] * 1)], 1);
    EXPECT_EQ(iso->mask[0], 0);
}

}  // namespace
}  // namespace qrv::rtdose

namespace qrv::rtdose {
namespace {

using testing::TempDir;
using namespace qrv::testing::child;

// A dose of 600 frames of 256 × 256 32-bit values (157 MB of voxels), as the planning systems
// write for a fine grid.
std::filesystem::path large_dose(const TempDir& dir) {
    constexpr std::size_t kCols = 256, kRows = 256, kFrames = 600;
    auto ds = dicom_export::new_dataset();
    dicom_export::put_str(*ds, DCM_SOPClassUID, dicom_export::Vr::UI, UID_RTDoseStorage);
    dicom_export::put_str(*ds, DCM_Modality, dicom_export::Vr::CS, "RTDOSE");
    dicom_export::put_us(*ds, DCM_Rows, kRows);
    dicom_export::put_us(*ds, DCM_Columns, kCols);
    dicom_export::put_str(*ds, DCM_NumberOfFrames, dicom_export::Vr::IS, std::to_string(kFrames));
    dicom_export::put_str(*ds, DCM_ImagePositionPatient, dicom_export::Vr::DS, "0\\0\\0");
    dicom_export::put_us(*ds, DCM_BitsAllocated, 32);
    dicom_export::put_us(*ds, DCM_PixelRepresentation, 0);
    dicom_export::put_str(*ds, DCM_DoseGridScaling, dicom_export::Vr::DS, "0.001");
    std::vector<Uint16> words(kCols * kRows * kFrames * 2);
    // Writes the low word of each value and leaves the high word zero. The remainder keeps values
    // below 60000, so they fit in 16 bits and the highest dose is 59.999 at the scale of 0.001.
    for (std::size_t i = 0; i < words.size() / 2; ++i) words[2 * i] = static_cast<Uint16>(i % 60000);
    ds->putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), words.data(), static_cast<unsigned long>(words.size()));
    const auto path = dir / "RD_large.dcm";
    testing::save(std::move(ds), path, UID_RTDoseStorage);
    return path;
}

TEST(RtDoseLargeSlow, ReadOnceRefusedByKindAndTruncationNamed) {
    TempDir dir;
    const auto path = large_dose(dir);
    // 153,600 KB, the size of the voxels in memory at four bytes each.
    constexpr long kVoxelKb = 256L * 256 * 600 * 4 / 1024;

    // Read: the values are held once, as the grid.
    const ChildRun read = run_driver({"object", "rtdose", path.string()}, rlim_t{4} << 30);
    EXPECT_EQ(read.status, 0) << read.output.substr(0, 600);
    // The limit of one and a half times the voxels is 225 MB, so a second full copy held at the
    // same time would exceed it.
    EXPECT_LT(read.peak_kb, kVoxelKb * 3 / 2)
        << "peak " << read.peak_kb / 1024 << " MB for " << kVoxelKb / 1024 << " MB of voxels";

    // The planar reader refuses it from its header, without reading its pixel data.
    const ChildRun planar = run_driver({"object", "planar", path.string()});
    EXPECT_EQ(planar.status, 1);
    EXPECT_NE(planar.output.find("is not a planar image (it is RTDOSE)"), std::string::npos) << planar.output;
    EXPECT_LT(planar.cpu_seconds, 0.5);
    // 100 MB is less than the voxels alone take, so a reader that loaded the pixel data would go
    // over it.
    EXPECT_LT(planar.peak_kb, 100L * 1024);

    // Cut short before the read, and while it is read: the error names the truncation.
    const auto cut = dir / "RD_cut.dcm";
    std::filesystem::copy_file(path, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(path) / 2);
    const ChildRun before = run_driver({"object", "rtdose", cut.string()});
    EXPECT_EQ(before.status, 1);
    // The byte named must be the length of the shortened file, the point where the data really
    // ends.
    EXPECT_NE(before.output.find(fmt::format("truncated at byte {}", std::filesystem::file_size(cut))),
              std::string::npos)
        << before.output;
    // The delays aim at different stages of the read. Which stage each one hits depends on the
    // machine, so the checks below accept a read that finished as well as one that failed.
    for (int delay_ms : {0, 10, 40, 100}) {
        const auto during = dir / fmt::format("RD_during_{}.dcm", delay_ms);
        // Each round needs a fresh copy, since shortening the file destroys it.
        std::filesystem::copy_file(path, during);
        const ChildRun r = run_driver({"object", "rtdose", during.string()}, rlim_t{4} << 30, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            std::filesystem::resize_file(during, 100000);
        });
        EXPECT_EQ(judge(r, fmt::format("truncated after {} ms", delay_ms), 1L << 30), "");
        // A child that had finished reading before the cut exits with 0 and has no error to show,
        // so the message is required just of those that failed.
        if (r.status != 0) {
            EXPECT_NE(r.output.find("truncated at byte 100000 ("), std::string::npos)
                << delay_ms << " ms: " << r.output.substr(0, 600);
        }
        // Frees the space at once, so that the large copies do not pile up over the rounds.
        std::filesystem::remove(during);
    }
}

}  // namespace
}  // namespace qrv::rtdose
