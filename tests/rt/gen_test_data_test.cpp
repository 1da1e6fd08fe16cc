/*
 * Tests a generator of synthetic radiotherapy DICOM studies: first its sample functions, then
 * whole runs of generate, and last the written files through outside tools and the dev command.
 * The expected numbers come from one geometry, in which CT slice i lies at z = 2i - 39, pixel
 * centres lie at 2k - 95, and the dose grid has its origin at index (20, 23, 23). In-process and
 * command-line runs are held to the same lists of file names and progress messages. The GenStudy
 * tests read back one shifted study made once for their suite, while the other run tests write
 * into a temporary folder of their own.
 */
#include "rt/gen_test_data.hpp"

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::gen_test_data {
namespace {

using qrv::testing::FailsWith;
using ::testing::StartsWith;

using qrv::testing::at;
using qrv::testing::has;
using qrv::testing::load;
using qrv::testing::quoted;
using qrv::testing::run_command;
using qrv::testing::seq;
using qrv::testing::str;
using qrv::testing::TempDir;
namespace fs = std::filesystem;

// The 40 slices and 3 radiotherapy objects make the 43 files of a run without extras, and the 4
// extras bring it to 47. The list is sorted so that it can be compared directly with files_in.
std::vector<std::string> expected_files(bool extras) {
    std::vector<std::string> f;
    for (int i = 0; i < 40; ++i) f.push_back(fmt::format("CT_{:03}.dcm", i));
    for (const char* n : {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm"}) f.emplace_back(n);
    if (extras)
        for (const char* n : {"DX_synth.dcm", "RI_synth.dcm", "REG_synth.dcm", "RT_record_synth.dcm"})
            f.emplace_back(n);
    std::sort(f.begin(), f.end());
    return f;
}

// Directory iteration has no defined order, hence the sort. Subfolders are listed by name but not
// entered, so comparing with an exact list also catches stray leftovers. The iterator throws if
// dir does not exist.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> f;
    for (const auto& e : fs::directory_iterator(dir)) f.push_back(e.path().filename().string());
    std::sort(f.begin(), f.end());
    return f;
}

// Slices are announced one in eight, starting with the first. Order and position both matter:
// DevCommand cuts out entries 8 and 9, the two extras messages, to get the list for a run without
// extras, so an entry added before them means adjusting that cut.
const std::vector<std::string> kProgress = {"Writing CT slice 1/40",
                                            "Writing CT slice 9/40",
                                            "Writing CT slice 17/40",
                                            "Writing CT slice 25/40",
                                            "Writing CT slice 33/40",
                                            "Writing RTSTRUCT",
                                            "Writing RTPLAN",
                                            "Writing RTDOSE",
                                            "Writing DX / RTIMAGE",
                                            "Writing REG / RTRECORD",
                                            "done"};

// Splits a multi-valued DICOM string at its backslashes. An empty component, and so an empty
// string, makes std::stod throw, which fails the calling test rather than yielding a short list.
std::vector<double> numbers(const std::string& s) {
    std::vector<double> out;
    size_t start = 0;
    // The last component has no backslash after it, so end becomes s.size() and start becomes
    // s.size() + 1, which ends the loop. With < instead of <=, a trailing backslash would go
    // unnoticed.
    while (start <= s.size()) {
        size_t end = s.find('\\', start);
        if (end == std::string::npos) end = s.size();
        out.push_back(std::stod(s.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// ---- the phantom's values --------------------------------------------------------------------

uint16_t ct_at(const std::vector<uint16_t>& s, double x, double y) {
    // Inverts the pixel centre rule x = 2k - 95, so (1, 59) becomes column 48, row 77. Both
    // coordinates must stay within -95 to 95, because the index is used as computed.
    const int k = static_cast<int>(std::lround((x + 95) / 2)), r = static_cast<int>(std::lround((y + 95) / 2));
    return s[static_cast<size_t>(r) * 96 + k];
}

TEST(GenTestData, CtSliceAtDefaults) {
    const GenParams p;
    const auto s = ct_slice(p, 19);  // z = -1
    ASSERT_EQ(s.size(), 9216u);
    EXPECT_EQ(ct_at(s, -1, -1), 1124);
    EXPECT_EQ(ct_at(s, 1, 59), 1064);
    // This point is just inside the body: 51² + 47² = 4810 against a squared radius of 4900. The
    // corners below, at 2 · 95² = 18050, are well outside.
    EXPECT_EQ(ct_at(s, -51, -47), 1024);
    for (auto [x, y] : {std::pair{-95, -95}, {95, -95}, {-95, 95}, {95, 95}}) EXPECT_EQ(ct_at(s, x, y), 24);
    // Every pixel of the slice against the region rules, counted per region.
    size_t target = 0, cord = 0, body = 0, air = 0;
    for (int r = 0; r < 96; ++r)
        for (int k = 0; k < 96; ++k) {
            // Pixel centres are odd whole numbers, so the squared distances below are exact and
            // the <= comparisons have no rounding trouble at the region edges.
            const double x = 2 * k - 95, y = 2 * r - 95;
            const uint16_t v = s[r * 96 + k];
            const bool in_cord = x * x + (y - 60) * (y - 60) <= 64;
            const bool in_target = x * x + y * y <= 624;  // 625 − z²
            const bool in_body = x * x + y * y <= 4900;
            // The order of the conditions is the order of precedence: cord over target over body
            // over air. The default regions for cord and target do not touch (y from 52 to 68
            // against at most 25), so CtShiftedContent is what tests cord over target.
            EXPECT_EQ(v, in_cord ? 1064 : in_target ? 1124 : in_body ? 1024 : 24) << x << "," << y;
            (v == 1124 ? target : v == 1064 ? cord : v == 1024 ? body : air) += 1;
        }
    EXPECT_GT(target, 0u);
    EXPECT_GT(cord, 0u);
    EXPECT_EQ(target + cord + body + air, 9216u);
    // Slice 0 (z = -39) lies beyond the target sphere.
    const auto s0 = ct_slice(p, 0);
    // At z = -39 the square is 1521, more than the target's 625, so no pixel of this slice may
    // carry the target value.
    EXPECT_EQ(std::count(s0.begin(), s0.end(), 1124), 0);
}

TEST(GenTestData, CtShiftedContent) {
    GenParams p;
    // The target's centre now coincides with the cord's at (0, 60). The point (1, 59) lies in both
    // and must stay cord, while (-1, 79) is outside the body (6242 > 4900) but inside the target
    // (362 <= 624) and must be target, not air.
    p.target_shift_y = 60;  // the target surrounds the cord and reaches past the body
    const auto s = ct_slice(p, 19);
    EXPECT_EQ(ct_at(s, 1, 59), 1064);
    EXPECT_EQ(ct_at(s, -1, 79), 1124);
    GenParams q;
    // The body now reaches from x = -40 to x = 100, past the last column at 95. Pixels up to that
    // edge must still be body, and the target must have moved along to x = 30.
    q.phantom_shift_x = 30;  // the body is cut off at the field's edge
    const auto t = ct_slice(q, 19);
    EXPECT_EQ(ct_at(t, 95, -1), 1024);
    EXPECT_EQ(ct_at(t, 29, -1), 1124);
}

TEST(GenTestData, DoseValues) {
    const auto d = dose_values(GenParams{});
    ASSERT_EQ(d.size(), 47u * 47u * 41u);
    // Samples are stored frame by frame, then row by row, with the column running fastest. Index
    // 23 in a row or column is coordinate 0 and the step is 4, so column 28 is x = 20.
    auto at_fr = [&](int f, int r, int k) { return d[(static_cast<size_t>(f) * 47 + r) * 47 + k]; };
    EXPECT_EQ(at_fr(20, 23, 23), 60000u);
    // The dose falls off as exp(-d² / 800) from the peak. At d = 20 that is 60000 · exp(-0.5) =
    // 36391.8, rounded to 36392.
    EXPECT_EQ(at_fr(20, 23, 28), 36392u);
    EXPECT_EQ(*std::max_element(d.begin(), d.end()), 60000u);
    // The samples are unsigned, so a negative peak has to come out as zeros and not as huge
    // wrapped numbers.
    for (double peak : {0.0, -5.0}) {
        GenParams p;
        p.dose_peak = peak;
        const auto z = dose_values(p);
        EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](uint32_t v) { return v == 0; })) << peak;
    }
    GenParams shifted;
    shifted.target_shift_y = 20;
    shifted.phantom_shift_x = 10;
    const auto s = dose_values(shifted);
    const size_t imax = static_cast<size_t>(std::max_element(s.begin(), s.end()) - s.begin());
    // Columns 25 (x = 8) and 26 (x = 12) are both 2 away from 10 and hold equal values.
    // max_element returns the first of equal maxima, which makes 25 the answer.
    EXPECT_EQ(imax % 47, 25u);          // x = 8, the column nearest to 10
    EXPECT_EQ((imax / 47) % 47, 28u);   // y = 20
    EXPECT_EQ(imax / (47 * 47), 20u);   // z = 0
}

TEST(GenTestData, Projection) {
    const auto w = projection(GenParams{});
    ASSERT_EQ(w.size(), 400u * 512u);
    auto px = [&](int r, int k) { return w[static_cast<size_t>(r) * 512 + k]; };
    EXPECT_EQ(px(199, 255), 3000);
    EXPECT_EQ(*std::max_element(w.begin(), w.end()), 3000);
    EXPECT_EQ(px(0, 255), 1860);
    EXPECT_EQ(px(199, 100), 720);
    for (int k = 0; k < 512; ++k) {
        // Column 0 is x = -95 and column 511 is x = 95. No column falls exactly on 0; column 255,
        // used for the centre above, is at about -0.19.
        const double x = k * 190.0 / 511.0 - 95;
        if (std::abs(x) >= 70) {
            EXPECT_EQ(px(199, k), 0) << k;
        }
    }
    GenParams away;
    // With a radius of 70 the body now spans 100 to 240, wholly beyond the field's edge at 95, so
    // nothing is projected.
    away.phantom_shift_x = 170;
    const auto z = projection(away);
    EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](uint16_t v) { return v == 0; }));
}

// ---- runs -----------------------------------------------------------------------------------

TEST(GenTestData, RunWritesTheNamedFilesWithProgress) {
    TempDir dir;
    std::vector<std::string> said;
    // The callback receives a string_view, so the text is copied into a std::string to be compared
    // after the run.
    auto n = generate(dir / "study", GenParams{}, [&](std::string_view m) { said.emplace_back(m); });
    ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
    EXPECT_EQ(*n, 47u);
    EXPECT_EQ(files_in(dir / "study"), expected_files(true));
    EXPECT_EQ(said, kProgress);

    // The Progress form leaves "done" as its message and the fraction full.
    progress::Progress prog;
    GenParams p;
    p.extras = false;
    auto m = generate(dir / "plain", p, prog);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 43u);
    EXPECT_EQ(files_in(dir / "plain"), expected_files(false));
    EXPECT_EQ(prog.get(), "done");
    EXPECT_EQ(prog.fraction(), 1.0f);
}

TEST(GenTestData, FolderUnderAFileFails) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    std::vector<std::string> said;
    const auto out = dir / "file" / "study";
    EXPECT_THAT(generate(out, GenParams{}, [&](std::string_view m) { said.emplace_back(m); }),
                FailsWith(ErrorKind::Failed, StartsWith("create directory " + out.string() + ": ")));
    // No message was sent, so the folder must be created before progress starts. The listing below
    // shows that the failed run left nothing behind either.
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"file"});
    // An existing regular file as the folder itself fails the same way.
    EXPECT_THAT(generate(dir / "file", GenParams{}, [](std::string_view) {}),
                FailsWith(ErrorKind::Failed, StartsWith("create directory " + (dir / "file").string() + ": ")));
}

TEST(GenTestData, WriteFailureStopsTheRun) {
    TempDir dir;
    // A folder squatting on the plan's file name makes its write fail; what came before stays.
    fs::create_directories(dir / "RP_synth.dcm" / "x");
    // The nested x keeps the squatting folder non-empty, so a plain remove of that path could not
    // clear the way. Files are written in the order structure set, plan, dose, which is why
    // RS_synth.dcm must exist afterwards and RD_synth.dcm must not.
    EXPECT_THAT(generate(dir.path(), GenParams{}, [](std::string_view) {}),
                FailsWith(ErrorKind::Io, StartsWith("write " + (dir / "RP_synth.dcm").string() + ": ")));
    EXPECT_TRUE(fs::exists(dir / "RS_synth.dcm"));
    EXPECT_FALSE(fs::exists(dir / "RD_synth.dcm"));
}

// One generated study read back through the toolkit, shared by the read-back tests.
class GenStudy : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, not per test. GenStudyExt inherits it and counts as a
    // suite of its own, so it generates a fresh study. Both use the same dir_, which works because
    // suites run one after another and teardown deletes the folder first.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        GenParams p;
        // The literal is split because a hex escape takes in as many hex digits as follow, and
        // abcd would be read as part of \xA9. The é is character 16, so cutting the label at 16
        // bytes instead of 16 characters would break it in half.
        p.plan_label =
            "PlanLabelTwenty\xC3\xA9"
            "abcd";  // 20 characters, 21 bytes
        p.target_shift_y = 20;
        p.phantom_shift_x = 10;
        p.reg_translation = {0, 0, 0};
        ASSERT_TRUE(generate(dir_->path(), p, [](std::string_view) {}));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The returned object owns the dataset and the items inside it. Keep it in a local for as long
    // as any reference or pointer taken from it is in use.
    static std::unique_ptr<DcmFileFormat> file(const std::string& name) { return load(dir_->path() / name); }
    static TempDir* dir_;
};
TempDir* GenStudy::dir_ = nullptr;

TEST_F(GenStudy, CtSeriesIdentity) {
    std::set<std::string> series, frames, studies, instances;
    for (int i = 0; i < 40; ++i) {
        auto f = file(fmt::format("CT_{:03}.dcm", i));
        ASSERT_TRUE(f);
        DcmDataset& ds = *f->getDataset();
        series.insert(str(ds, DCM_SeriesInstanceUID));
        frames.insert(str(ds, DCM_FrameOfReferenceUID));
        studies.insert(str(ds, DCM_StudyInstanceUID));
        instances.insert(str(ds, DCM_SOPInstanceUID));
        EXPECT_EQ(str(ds, DCM_InstanceNumber), std::to_string(i + 1));
        EXPECT_EQ(str(ds, DCM_ImagePositionPatient), fmt::format("-95\\-95\\{}", 2 * i - 39));
        EXPECT_EQ(str(ds, DCM_PatientName), "PHANTOM^RT");
        EXPECT_EQ(str(ds, DCM_Manufacturer), "quorvia synthetic");
        EXPECT_EQ(str(ds, DCM_RescaleIntercept), "-1024");
        EXPECT_EQ(str(ds, DCM_StudyID), "");  // the study has no ID
    }
    // The sets drop duplicates, so a size of 1 means the 40 slices share the UID, and 40 instances
    // mean that none repeats.
    EXPECT_EQ(series.size(), 1u);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(studies.size(), 1u);
    EXPECT_EQ(instances.size(), 40u);
}

TEST_F(GenStudy, StructureSetContours) {
    auto rs = file("RS_synth.dcm");
    ASSERT_TRUE(rs);
    DcmDataset& ds = *rs->getDataset();
    EXPECT_EQ(str(ds, DCM_StructureSetLabel), "SynthStructs");
    EXPECT_EQ(str(ds, DCM_SeriesNumber), "2");
    EXPECT_FALSE(has(ds, DCM_ApprovalStatus));
    auto& series = at(at(at(ds, DCM_ReferencedFrameOfReferenceSequence), DCM_RTReferencedStudySequence),
                      DCM_RTReferencedSeriesSequence);
    ASSERT_EQ(seq(series, DCM_ContourImageSequence)->card(), 40u);
    std::vector<std::string> ct_uids;
    for (unsigned long i = 0; i < 40; ++i)
        ct_uids.push_back(str(at(series, DCM_ContourImageSequence, i), DCM_ReferencedSOPInstanceUID));
    EXPECT_EQ(str(at(ds, DCM_StructureSetROISequence, 1), DCM_ROIName), "TARGET");
    EXPECT_EQ(str(at(ds, DCM_RTROIObservationsSequence, 2), DCM_RTROIInterpretedType), "ORGAN");
    EXPECT_EQ(str(at(ds, DCM_ROIContourSequence, 2), DCM_ROIDisplayColor), "255\\255\\0");

    // The target is drawn where z² < 625, from z = -23 (slice 8) to z = 23 (slice 31), which is 24
    // slices. At z = ±25 the radius would be 0, so those slices get no contour.
    const unsigned long counts[3] = {40, 24, 40};
    for (unsigned long roi = 0; roi < 3; ++roi) {
        auto& rc = at(ds, DCM_ROIContourSequence, roi);
        ASSERT_EQ(seq(rc, DCM_ContourSequence)->card(), counts[roi]);
        for (unsigned long c = 0; c < counts[roi]; ++c) {
            auto& item = at(rc, DCM_ContourSequence, c);
            EXPECT_EQ(str(item, DCM_NumberOfContourPoints), "64");
            const unsigned long slice = roi == 1 ? c + 8 : c;  // the target starts at z = -23
            // The UIDs are compared with the structure set's own image list, in slice order. That
            // this list matches the CT files themselves is checked in PydicomReadsThePhantom.
            EXPECT_EQ(str(at(item, DCM_ContourImageSequence), DCM_ReferencedSOPInstanceUID), ct_uids[slice]);
            const auto v = numbers(str(item, DCM_ContourData));
            // 64 points of x, y and z make 192 values, so v[2] is the z of the first point.
            ASSERT_EQ(v.size(), 192u);
            EXPECT_EQ(v[2], 2.0 * static_cast<double>(slice) - 39.0);
            if (roi == 1) {  // centred on (10, 20), radius √(625 − z²), first point on +x
                // On the first target slice, z = -23, the radius is √96 = 9.798, so v[0] is about
                // 19.798. The tolerance allows for coordinates having been rounded to decimal
                // text.
                EXPECT_NEAR(v[0], 10 + std::sqrt(625 - v[2] * v[2]), 1e-6);
                EXPECT_NEAR(v[1], 20, 1e-6);
            }
        }
    }
}

TEST_F(GenStudy, PlanDoseAndReferences) {
    auto rs = file("RS_synth.dcm");
    auto rp = file("RP_synth.dcm");
    auto rd = file("RD_synth.dcm");
    ASSERT_TRUE(rs && rp && rd);
    DcmDataset& plan = *rp->getDataset();
    EXPECT_EQ(str(plan, DCM_RTPlanLabel), "PlanLabelTwenty\xE9");  // 16 characters, in Latin-1
    EXPECT_EQ(str(at(plan, DCM_ReferencedStructureSetSequence), DCM_ReferencedSOPInstanceUID),
              str(*rs->getDataset(), DCM_SOPInstanceUID));
    EXPECT_EQ(str(at(plan, DCM_DoseReferenceSequence), DCM_TargetPrescriptionDose), "60");
    auto& fg = at(plan, DCM_FractionGroupSequence);
    EXPECT_EQ(str(fg, DCM_NumberOfFractionsPlanned), "30");
    EXPECT_EQ(str(at(fg, DCM_ReferencedBeamSequence, 1), DCM_BeamMeterset), "98.3");
    auto& beam = at(plan, DCM_IonBeamSequence, 1);
    EXPECT_EQ(str(beam, DCM_BeamName), "G090");
    ASSERT_EQ(seq(beam, DCM_IonControlPointSequence)->card(), 4u);
    auto& cp0 = at(beam, DCM_IonControlPointSequence, 0);
    EXPECT_EQ(str(cp0, DCM_GantryAngle), "90");
    EXPECT_EQ(str(cp0, DCM_IsocenterPosition), "10\\20\\0");
    // Four control points divide the beam into three equal steps, so the second stands at 1/3,
    // written with six decimals.
    EXPECT_EQ(str(at(beam, DCM_IonControlPointSequence, 1), DCM_CumulativeMetersetWeight), "0.333333");
    EXPECT_EQ(str(at(beam, DCM_IonControlPointSequence, 3), DCM_NominalBeamEnergy), "120");
    // The gantry angle is given at control point 0 and not repeated at the next, since DICOM lets
    // later control points omit values that do not change.
    EXPECT_FALSE(has(at(beam, DCM_IonControlPointSequence, 1), DCM_GantryAngle));

    DcmDataset& dose = *rd->getDataset();
    EXPECT_EQ(str(at(dose, DCM_ReferencedRTPlanSequence), DCM_ReferencedSOPInstanceUID), str(plan, DCM_SOPInstanceUID));
    EXPECT_EQ(str(dose, DCM_FrameOfReferenceUID), str(plan, DCM_FrameOfReferenceUID));
    EXPECT_EQ(str(dose, DCM_NumberOfFrames), "41");
    EXPECT_EQ(str(dose, DCM_FrameIncrementPointer), "(3004,000c)");
    EXPECT_EQ(str(dose, DCM_DoseGridScaling), "0.001");
    EXPECT_EQ(str(dose, DCM_SliceThickness), "");
    const Uint16* words = nullptr;
    unsigned long n = 0;
    // words points into memory owned by the dataset, so rd has to outlive its use.
    ASSERT_TRUE(dose.findAndGetUint16Array(DCM_PixelData, words, &n).good());
    // 47 · 47 · 41 = 90569 samples of 32 bits, read as two 16-bit words each.
    ASSERT_EQ(n, 181138u);
    // The peak follows the shifted target: (10, 20, 0) lies between columns 25 and 26, on row 28.
    const size_t peak = (20 * 47 + 28) * 47 + 25;
    // The low word comes first. The expected value is 60000 · exp(-0.005), rounded to 59701, which
    // fits in 16 bits, so swapped words would give a very different number.
    const uint32_t v = words[2 * peak] | (static_cast<uint32_t>(words[2 * peak + 1]) << 16);
    EXPECT_EQ(v, static_cast<uint32_t>(std::lround(60000 * std::exp(-4.0 / 800))));
}

TEST_F(GenStudy, ExtrasObjects) {
    auto reg = file("REG_synth.dcm");
    ASSERT_TRUE(reg);
    DcmDataset& ds = *reg->getDataset();
    auto ct = file("CT_000.dcm");
    const std::string frame = str(*ct->getDataset(), DCM_FrameOfReferenceUID);
    EXPECT_EQ(str(ds, DCM_FrameOfReferenceUID), frame);
    auto& first = at(ds, DCM_RegistrationSequence, 0);
    auto& second = at(ds, DCM_RegistrationSequence, 1);
    EXPECT_EQ(str(first, DCM_FrameOfReferenceUID), frame);
    EXPECT_NE(str(second, DCM_FrameOfReferenceUID), frame);  // a zero translation keeps its own frame
    // A 4x4 matrix written row by row, with the translation in the 4th, 8th and 12th values. The
    // fixture's zero translation therefore makes the second matrix equal to the first; the default
    // one is checked in PydicomReadsThePhantom.
    const char* identity = "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1";
    for (DcmItem* item : {&first, &second}) {
        auto& m = at(at(*item, DCM_MatrixRegistrationSequence), DCM_MatrixSequence);
        EXPECT_EQ(str(m, DCM_FrameOfReferenceTransformationMatrixType), "RIGID");
        EXPECT_EQ(str(m, DCM_FrameOfReferenceTransformationMatrix), identity);
    }
    auto rec = file("RT_record_synth.dcm");
    ASSERT_TRUE(rec);
    DcmDataset& r = *rec->getDataset();
    EXPECT_EQ(str(r, DCM_TreatmentMachineName), "SYNTH-PBS");
    auto& b0 = at(r, DCM_TreatmentSessionIonBeamSequence, 0);
    EXPECT_EQ(str(b0, DCM_DeliveredPrimaryMeterset), "120.3");
    EXPECT_EQ(str(b0, DCM_CurrentFractionNumber), "5");
    EXPECT_EQ(seq(r, DCM_ReferencedRTPlanSequence)->card(), 0u);  // no plan reference
    auto dx = file("DX_synth.dcm");
    auto ri = file("RI_synth.dcm");
    ASSERT_TRUE(dx && ri);
    // Row spacing comes first, then column spacing, which is 190 / 512 = 0.37109375 rounded to six
    // decimals.
    EXPECT_EQ(str(*dx->getDataset(), DCM_ImagerPixelSpacing), "0.2\\0.371094");
    EXPECT_EQ(str(*ri->getDataset(), DCM_ImagePlanePixelSpacing), "0.2\\0.371094");
    EXPECT_NE(str(*dx->getDataset(), DCM_SeriesInstanceUID), str(*ri->getDataset(), DCM_SeriesInstanceUID));
}

TEST(GenTestDataConcurrency, RunsIntoDifferentFolders) {
    TempDir dir;
    // Sized before the threads start, so each run assigns its own element and the vector is never
    // resized under them. The loop index is captured by value because it changes while the threads
    // run.
    std::vector<Result<std::size_t>> results(2, fail("not run"));
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i)
        runs.emplace_back(
            [&, i] { results[i] = generate(dir / std::to_string(i), GenParams{}, [](std::string_view) {}); });
    for (auto& t : runs) t.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(*results[i], 47u);
    }
    auto a = load(dir / "0" / "CT_000.dcm");
    auto b = load(dir / "1" / "CT_000.dcm");
    // Separate runs must not share a study UID, even when they start together with equal
    // parameters.
    EXPECT_NE(str(*a->getDataset(), DCM_StudyInstanceUID), str(*b->getDataset(), DCM_StudyInstanceUID));
}

// ---- independent checkers ----------------------------------------------------------------------

class GenStudyExt : public GenStudy {};

TEST_F(GenStudyExt, DciodvfyFindsNoErrors) {
    // Warnings that stay, and why:
    const std::set<std::string> allowed_warnings = {
        // The phantom study has no Study ID; a zero-length one is present as required.
        "Warning - Missing attribute or value that would be needed to build DICOMDIR - Study ID",
        // The phantom names no body part, so laterality is present but empty.
        "Warning - is only permitted to be empty when actually unknown; should be absent (not empty) if an "
        "unpaired body part, and have a value if a paired body part - attribute <Laterality>",
        // The record carries the machine name at the top level as well, where the record reader looks.
        "Warning - Attribute is not present in standard DICOM IOD - (0x300a,0x00b2) SH Treatment Machine Name  ",
        "Warning - Dicom dataset contains attributes not present in standard DICOM IOD - this is a Standard "
        "Extended SOP Class",
    };
    // The checker aborts on 32-bit OW pixel data, so the dose is checked on a copy without its
    // pixel data; what it then says about the pixel data being absent is the copy's doing.
    for (const auto& name : expected_files(true)) {
        auto f = dir_->path() / name;
        const bool dose = name.rfind("RD_", 0) == 0;
        if (dose) f = qrv::testing::pixelless_copy(f, dir_->path() / "pixelless");
        std::vector<std::string> errors = qrv::testing::dciodvfy_lines(f, "Error");
        // VERIFIED is one of the standard's defined terms for Treatment Verification Status, but
        // this checker's table lacks it.
        std::erase(errors,
                   "Error - Unrecognized enumerated value <VERIFIED> for value 1 of attribute "
                   "<Treatment Verification Status>");
        if (dose) {
            // The exact count proves that the checker really read the copy as a dose: fewer lines
            // would mean it stopped early or took it for something else, and the empty error list
            // below would prove nothing.
            const auto stripped = std::erase_if(errors, qrv::testing::pixelless_artifact);
            EXPECT_EQ(stripped, 1u + 7u) << "the copy was not checked as a dose without pixel data";
        }
        EXPECT_EQ(errors, std::vector<std::string>{}) << name;
        // A warning must equal an allowed entry character for character, so the two trailing
        // spaces in the Treatment Machine Name entry have to stay.
        for (const auto& w : qrv::testing::dciodvfy_lines(f, "Warning"))
            EXPECT_TRUE(allowed_warnings.count(w)) << name << ": " << w;
    }
}

TEST_F(GenStudyExt, DcmdumpShowsSyntaxAndCharacterSet) {
    for (const auto& name : expected_files(true)) {
        // The -M option keeps dcmdump from loading very long values such as pixel data; the two +P
        // options limit the output to the transfer syntax and the character set.
        auto r = run_command("dcmdump -M +P 0002,0010 +P 0008,0005 " + quoted(dir_->path() / name));
        ASSERT_EQ(r.status, 0) << name << r.output;
        EXPECT_NE(r.output.find("=LittleEndianExplicit"), std::string::npos) << name;
        EXPECT_NE(r.output.find("[ISO_IR 100]"), std::string::npos) << name;
    }
}

TEST(GenTestDataExt, PydicomReadsThePhantom) {
    TempDir dir;
    ASSERT_TRUE(generate(dir / "s", GenParams{}, [](std::string_view) {}));
    // numpy indexes arrays by row and then column, so a[77, 48] is the cord point (1, 59) and
    // a[47, 47] the target point (-1, -1) of CtSliceAtDefaults. The dose and planar samples
    // likewise repeat the points of DoseValues and Projection.
    const std::string script = R"PY(
import sys, os, glob, numpy as np, pydicom
d = sys.argv[1]
r = lambda n: pydicom.dcmread(os.path.join(d, n))
cts = [r("CT_%03d.dcm" % i) for i in range(40)]
ct = cts[19]
a = ct.pixel_array
out = {}
out["ct"] = [ct.file_meta.TransferSyntaxUID, ct.SpecificCharacterSet, int(a[47, 47]), int(a[0, 0]), int(a[95, 95]), int(a[77, 48]), float(ct.RescaleIntercept), str(a.dtype)]
rd = r("RD_synth.dcm"); dose = rd.pixel_array
out["dose"] = [list(dose.shape), int(dose[20, 23, 23]), int(dose[20, 23, 28]), float(rd.DoseGridScaling)]
dx = r("DX_synth.dcm").pixel_array; ri = r("RI_synth.dcm").pixel_array
out["planar"] = [int(dx[199, 255]), int(dx[0, 255]), int(dx[199, 100]), int(dx.max()), bool((dx == ri).all())]
reg = r("REG_synth.dcm")
out["reg"] = [[float(x) for x in it.MatrixRegistrationSequence[0].MatrixSequence[0].FrameOfReferenceTransformationMatrix] for it in reg.RegistrationSequence]
rs = r("RS_synth.dcm"); rp = r("RP_synth.dcm")
ct_uids = {c.SOPInstanceUID for c in cts}
refs = {i.ReferencedSOPInstanceUID for roi in rs.ROIContourSequence for c in roi.ContourSequence for i in c.ContourImageSequence}
listed = {i.ReferencedSOPInstanceUID for i in rs.ReferencedFrameOfReferenceSequence[0].RTReferencedStudySequence[0].RTReferencedSeriesSequence[0].ContourImageSequence}
frames = {c.FrameOfReferenceUID for c in cts} | {rs.ReferencedFrameOfReferenceSequence[0].FrameOfReferenceUID, rp.FrameOfReferenceUID, rd.FrameOfReferenceUID, reg.FrameOfReferenceUID}
studies = {pydicom.dcmread(f).StudyInstanceUID for f in glob.glob(os.path.join(d, "*.dcm"))}
out["refs"] = [refs <= ct_uids, listed == ct_uids, rd.ReferencedRTPlanSequence[0].ReferencedSOPInstanceUID == rp.SOPInstanceUID, rp.ReferencedStructureSetSequence[0].ReferencedSOPInstanceUID == rs.SOPInstanceUID, len(frames), len(studies)]
import json; print(json.dumps(out))
)PY";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(dir / "check.py") << script;
    // Standard error is discarded because r.output is parsed as JSON, and a stray Python warning
    // in it would break the parse.
    auto r = run_command("/usr/bin/python3 " + quoted(dir / "check.py") + " " + quoted(dir / "s") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["ct"],
              nlohmann::json::parse(R"(["1.2.840.10008.1.2.1", "ISO_IR 100", 1124, 24, 24, 1064, -1024.0, "int16"])"));
    EXPECT_EQ(j["dose"], nlohmann::json::parse("[[41, 47, 47], 60000, 36392, 0.001]"));
    EXPECT_EQ(j["planar"], nlohmann::json::parse("[3000, 1860, 720, 3000, true]"));
    // Python prints these as floats such as 1.0; the JSON library compares integers and floats by
    // value, so whole numbers match. The default translation (12, -9, 0) appears in the last
    // column of the second matrix.
    EXPECT_EQ(j["reg"],
              nlohmann::json::parse("[[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1], [1,0,0,12, 0,1,0,-9, 0,0,1,0, 0,0,0,1]]"));
    // The two final ones count the distinct frame of reference UIDs and study UIDs across the
    // files, so CT, structure set, plan, dose and registration share one frame.
    EXPECT_EQ(j["refs"], nlohmann::json::parse("[true, true, true, true, 1, 1]"));
}

TEST(GenTestDataExt, DevCommand) {
    TempDir dir;
    auto r = run_command(std::string(qrv::testing::dev_exe()) + " gen-test-data " + quoted(dir / "a") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["files_written"], 47);
    EXPECT_EQ(j["progress"].get<std::vector<std::string>>(), kProgress);
    EXPECT_EQ(files_in(dir / "a"), expected_files(true));

    auto r2 = run_command(std::string(qrv::testing::dev_exe()) + " gen-test-data --no-extras " + quoted(dir / "b") +
                          " 2>/dev/null");
    ASSERT_EQ(r2.status, 0) << r2.output;
    auto j2 = nlohmann::json::parse(r2.output);
    EXPECT_EQ(j2["files_written"], 43);
    auto short_progress = kProgress;
    // Removes entries 8 and 9, the DX / RTIMAGE and REG / RTRECORD messages, and leaves "done"
    // last.
    short_progress.erase(short_progress.begin() + 8, short_progress.begin() + 10);
    EXPECT_EQ(j2["progress"].get<std::vector<std::string>>(), short_progress);
    EXPECT_EQ(files_in(dir / "b"), expected_files(false));

    // A missing folder argument is a usage error with status 2, distinct from status 1 for a run
    // that was started and failed.
    EXPECT_EQ(run_command(std::string(qrv::testing::dev_exe()) + " gen-test-data").status, 2);
    std::ofstream(dir / "f") << "x";
    // Standard error is not discarded here, since the test looks for the failure message in the
    // output.
    auto bad = run_command(std::string(qrv::testing::dev_exe()) + " gen-test-data " + quoted(dir / "f" / "x"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("create directory"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace qrv::gen_test_data
