/*
 * Builds small RT structure sets item by item, saves them to a temporary folder, and checks what
 * load() returns for names, types, colours, contours, references and errors. The item builders
 * leave an attribute out when its argument is null or empty, so a test can feed the loader
 * incomplete input. Two tests share one large file to measure progress reports and cancellation
 * through a recording sink, and both measure CPU time. Others compare real files with fixed
 * counts, with dcmdump and with a pydicom script, and the last one exercises point ROIs without a
 * file. Item ownership moves from child to parent to data set and then into save(), so a sequence
 * is filled before it is attached.
 */
#include "rt/rtstruct.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "support/big_structure_set.hpp"
#include "support/rt_fixture.hpp"
#include "support/time_budget.hpp"

namespace qrv::rtstruct {
namespace {

namespace fs = std::filesystem;
using dicom_export::DataSetPtr;
using dicom_export::ItemPtr;
using dicom_export::new_dataset;
using dicom_export::new_item;
using dicom_export::put_is;
using dicom_export::put_seq;
using dicom_export::put_seq1;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::Vr;
using testing::error_text;
using testing::real_data;
using testing::save;
using testing::TempDir;

// One ROI Contour item: its referenced number (absent when nullopt), its colour values (absent
// when empty) and its contours as lists of Contour Data values (no Contour Sequence when null).
struct RoiSpec {
    std::optional<int> number;
    std::vector<std::string> colour;
    // Borrowed, not owned: the lists must outlive the call to roi_contour_item. Null and a pointer
    // to an empty list differ, since the latter still writes a Contour Sequence, one with no
    // items.
    const std::vector<std::vector<std::string>>* contours = nullptr;
    // Applied to each contour of the ROI. When null the attribute is absent, and the loader is
    // expected to report CLOSED_PLANAR.
    const char* geometric_type = nullptr;
};

ItemPtr roi_contour_item(const RoiSpec& r) {
    auto it = new_item();
    if (r.number) put_is(*it, DCM_ReferencedROINumber, *r.number);
    if (!r.colour.empty()) put_strs(*it, DCM_ROIDisplayColor, Vr::IS, r.colour);
    if (r.contours) {
        std::vector<ItemPtr> items;
        for (const auto& data : *r.contours) {
            auto c = new_item();
            if (r.geometric_type) put_str(*c, DCM_ContourGeometricType, Vr::CS, r.geometric_type);
            // An empty list still yields a contour item, but one without Contour Data, which the
            // loader has to drop.
            if (!data.empty()) put_strs(*c, DCM_ContourData, Vr::DS, data);
            items.push_back(std::move(c));
        }
        put_seq(*it, DCM_ContourSequence, std::move(items));
    }
    return it;
}

// The number is what the ROI Contour and observation items refer to. Passing nullopt and null
// gives an item with no attributes, a case the loader must get through.
ItemPtr roi_definition(std::optional<int> number, const char* name, const char* description = nullptr) {
    auto it = new_item();
    if (number) put_is(*it, DCM_ROINumber, *number);
    if (name) put_str(*it, DCM_ROIName, Vr::LO, name);
    if (description) put_str(*it, DCM_ROIDescription, Vr::ST, description);
    return it;
}

// Joined to a ROI by the referenced number; a null type gives an observation that names a ROI but
// says nothing of its type.
ItemPtr observation(std::optional<int> number, const char* type) {
    auto it = new_item();
    if (number) put_is(*it, DCM_ReferencedROINumber, *number);
    if (type) put_str(*it, DCM_RTROIInterpretedType, Vr::CS, type);
    return it;
}

// Holds no ROI sequence, label or approval status, so each test adds just what it is about and the
// loader's defaults show for the rest.
DataSetPtr head() {
    auto ds = new_dataset();
    put_str(*ds, DCM_SOPClassUID, Vr::UI, UID_RTStructureSetStorage);
    put_str(*ds, DCM_Modality, Vr::CS, "RTSTRUCT");
    return ds;
}

// One ROI of very many small contours reads in time linear in their number: the toolkit's
// item-by-index lookup walks its list from the head, which made 80,000 contours take 14 s.
TEST(RtStructLoad, ManySmallContoursReadInLinearTime) {
    TempDir dir;
    auto ds = head();
    std::vector<ItemPtr> defs;
    defs.push_back(roi_definition(1, "many"));
    put_seq(*ds, DCM_StructureSetROISequence, std::move(defs));
    // Large enough to tell linear from quadratic: looking up item i by walking from the head costs
    // about i steps, so 60,000 lookups would take some 1.8 billion steps.
    constexpr int kContours = 60000;
    std::vector<ItemPtr> contours;
    contours.reserve(kContours);
    for (int i = 0; i < kContours; ++i) {
        auto c = new_item();
        put_str(*c, DCM_ContourGeometricType, Vr::CS, "CLOSED_PLANAR");
        const std::string z = std::to_string(i % 50);
        // Three points, (0,0,z), (1,0,z) and (0,1,z), written as one backslash-separated string.
        // For i = 53, z is "3" and the text is 0\0\3\1\0\3\0\1\3.
        put_str(*c, DCM_ContourData, Vr::DS, "0\\0\\" + z + "\\1\\0\\" + z + "\\0\\1\\" + z);
        contours.push_back(std::move(c));
    }
    auto roi = new_item();
    put_seq(*roi, DCM_ContourSequence, std::move(contours));
    put_is(*roi, DCM_ReferencedROINumber, 1);
    std::vector<ItemPtr> rois;
    rois.push_back(std::move(roi));
    put_seq(*ds, DCM_ROIContourSequence, std::move(rois));
    save(std::move(ds), dir / "many.dcm", UID_RTStructureSetStorage);
    // The clock starts after the file is saved, so building and writing it do not count. CPU time
    // also leaves out waiting for the disk or for other processes.
    const double t0 = testing::cpu_seconds();
    auto set = load(dir / "many.dcm");
    const double s = testing::cpu_seconds() - t0;
    ASSERT_TRUE(set) << error_text(set);
    ASSERT_EQ(set->rois.size(), 1u);
    EXPECT_EQ(set->rois[0].contours.size(), static_cast<std::size_t>(kContours));
    // The last contour is checked because it is the one a reader that stops early would miss.
    EXPECT_EQ(set->rois[0].contours.back().points.size(), 3u);
    EXPECT_LT(s, testing::budget(2.0));
}

// Records what a load reports (each fraction and the process's CPU time at it) and cancels the
// load at the first report whose fraction reaches `cancel_from` (never, when it is above 1).
class Recording final : public progress::ProgressSink {
public:
    // The default lies above 1, the fraction of a finished load, so a sink made without an
    // argument just records.
    explicit Recording(float cancel_from = 2.0f) : cancel_from_(cancel_from) {}
    // Adds one entry to each vector, so index i in both describes the same report. The vectors are
    // not guarded, so reports must not arrive from two threads at once.
    void report(std::string_view, float fraction) override {
        fractions.push_back(fraction);
        seconds.push_back(testing::cpu_seconds());
        // The flag latches: later reports are still recorded but no longer move cancelled_at, so
        // the time measured runs from the first report that asked for the cancel.
        if (!cancelled_ && fraction >= cancel_from_) {
            cancelled_ = true;
            cancelled_at = seconds.back();
        }
    }
    // Reporting itself never interrupts anything; the load learns of the cancel by asking here.
    bool cancelled() const override { return cancelled_; }
    std::vector<float> fractions;
    std::vector<double> seconds;
    // Meaningful once cancelled() is true; until then it stays 0.0.
    double cancelled_at = 0.0;

private:
    float cancel_from_;
    bool cancelled_ = false;
};

// 4 ROIs of 15,000 contours of 64 points (55 MB), written once per test program.
const fs::path& big_set() {
    // Static so that the folder outlives this call. The order of the three statics matters, since
    // path is built from dir and the writer needs path.
    static TempDir dir;
    static const fs::path path = dir / "big.dcm";
    static const bool made = [] {
        testing::write_big_structure_set(path, 4, 15000, 64);
        return fs::exists(path);
    }();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. It runs on each call, so each test using the file reports its
    // absence.
    EXPECT_TRUE(made);
    return path;
}

// A structure set that takes a second to read reports a rising share all the way (the file's
// read, then its contours), with no long stretch of work between two reports, and reads what a
// load without a sink reads.
TEST(RtStructLoad, ALargeSetReportsItsProgress) {
    const fs::path& path = big_set();
    Recording sink;
    const double t0 = testing::cpu_seconds();
    auto set = load(path, sink);
    const double t1 = testing::cpu_seconds();
    ASSERT_TRUE(set) << error_text(set);
    ASSERT_EQ(set->rois.size(), 4u);
    for (const auto& roi : set->rois) {
        ASSERT_EQ(roi.contours.size(), 15000u) << roi.name;
        EXPECT_EQ(roi.contours.back().points.size(), 64u) << roi.name;
    }
    // Stops the test here if there are few reports, which also makes the front() and back() calls
    // below valid.
    ASSERT_GE(sink.fractions.size(), 100u);
    // Equal neighbours pass, so a fraction may repeat but must not fall back.
    EXPECT_TRUE(std::is_sorted(sink.fractions.begin(), sink.fractions.end()));
    EXPECT_LT(sink.fractions.front(), 0.05f);
    EXPECT_GT(sink.fractions.back(), 0.99f);
    // Both parts of the load report: the read below its share, the contours above it.
    EXPECT_TRUE(
        std::any_of(sink.fractions.begin(), sink.fractions.end(), [](float f) { return f > 0.1f && f < 0.3f; }));
    EXPECT_TRUE(
        std::any_of(sink.fractions.begin(), sink.fractions.end(), [](float f) { return f > 0.5f && f < 0.9f; }));
    // The silent stretches before the first report and after the last one count as gaps too, so a
    // load that reports briskly but then works on unannounced still fails.
    double widest = sink.seconds.front() - t0;
    for (std::size_t i = 1; i < sink.seconds.size(); ++i)
        widest = std::max(widest, sink.seconds[i] - sink.seconds[i - 1]);
    widest = std::max(widest, t1 - sink.seconds.back());
    fmt::print("{} reports over {:.3f} s of CPU, widest gap {:.3f} s\n", sink.fractions.size(), t1 - t0, widest);
    // The larger of the two limits applies, so a slow machine is judged by share: if the load
    // takes 2.4 s of CPU, a gap of up to 0.3 s passes even when the fixed budget is smaller.
    EXPECT_LT(widest, std::max(testing::budget(0.2), (t1 - t0) / 8));

    auto quiet = load(path);
    ASSERT_TRUE(quiet) << error_text(quiet);
    ASSERT_EQ(quiet->rois.size(), set->rois.size());
    for (std::size_t i = 0; i < set->rois.size(); ++i) {
        EXPECT_EQ(quiet->rois[i].name, set->rois[i].name);
        ASSERT_EQ(quiet->rois[i].contours.size(), set->rois[i].contours.size());
        // Compares one contour per ROI, value for value. Index 7 exists because the counts were
        // asserted to be 15,000 above and equal just before.
        EXPECT_EQ(quiet->rois[i].contours[7].points, set->rois[i].contours[7].points);
    }
}

// A cancel, while the file is read or while its contours are, ends the load as cancelled after
// little more work: a small share of what the whole load costs.
TEST(RtStructLoad, ALargeSetAnswersACancel) {
    const fs::path& path = big_set();
    // Times an uncancelled load first, to have a scale for the cancelled ones on this machine.
    const double t0 = testing::cpu_seconds();
    ASSERT_TRUE(load(path));
    const double whole = testing::cpu_seconds() - t0;
    struct Case {
        const char* when;
        float cancel_from;
    };
    // Any report reaches 0.0, so the first one cancels. A threshold of 0.35 lets the load run on
    // until a report gets that far, which the case text places among the contours.
    for (const Case& c : {Case{"at the first report, in the read", 0.0f}, Case{"once contours are read", 0.35f}}) {
        SCOPED_TRACE(c.when);
        Recording sink(c.cancel_from);
        auto set = load(path, sink);
        // Taken as soon as load() returns, before any checks. If nothing was cancelled,
        // cancelled_at is 0.0 and this number means nothing, which is why the next assertion comes
        // before its use.
        const double after = testing::cpu_seconds() - sink.cancelled_at;
        ASSERT_TRUE(sink.cancelled()) << "no report reached " << c.cancel_from;
        ASSERT_FALSE(set);
        EXPECT_TRUE(is_cancelled(set.error())) << error_text(set);
        // Even a cancelled load has to name the file in its error.
        EXPECT_NE(error_text(set).find(path.filename().string()), std::string::npos) << error_text(set);
        fmt::print("cancel {}: {:.3f} s of CPU after it, {:.3f} s for the whole load\n", c.when, after, whole);
        // The smaller limit applies here, so both must hold: for a whole load of 0.8 s the cancel
        // has to take effect within 0.2 s, even if the fixed budget allows more.
        EXPECT_LT(after, std::min(testing::budget(0.25), whole / 4));
    }
}

// Names, types, the join between the three ROI sequences and the sort order.
TEST(RtStructLoad, JoinNamesTypesAndOrder) {
    TempDir dir;
    auto ds = head();
    // With no Structure Set Label in the file, the name is expected to serve as the label.
    put_str(*ds, DCM_StructureSetName, Vr::LO, "Only a name");
    std::vector<ItemPtr> defs;
    defs.push_back(roi_definition(1, "body"));
    defs.push_back(roi_definition(2, "Zeta", "boost volume"));
    defs.push_back(roi_definition(3, "alpha"));
    defs.push_back(roi_definition(4, "Liver"));
    defs.push_back(roi_definition(6, "heart"));
    // A second definition of number 2: the first one wins, so the ROI stays "Zeta" with its
    // description.
    defs.push_back(roi_definition(2, "second name for 2"));
    defs.push_back(roi_definition(7, "lower"));
    defs.push_back(roi_definition(8, "blank"));
    defs.push_back(roi_definition(std::nullopt, nullptr));
    put_seq(*ds, DCM_StructureSetROISequence, std::move(defs));
    std::vector<ItemPtr> obs;
    // The trailing space in "PTV " is padding that must not count, or "blank" would lose its place
    // among the PTVs. Number 5 gets no observation and no definition.
    for (auto [n, t] : {std::pair{1, "EXTERNAL"}, {2, "PTV"}, {3, "PTV"}, {4, "ORGAN"}, {7, "ptv"}, {8, "PTV "}})
        obs.push_back(observation(n, t));
    obs.push_back(observation(6, nullptr));
    put_seq(*ds, DCM_RTROIObservationsSequence, std::move(obs));
    std::vector<ItemPtr> rois;
    // The file order differs from the expected one, so the result cannot come out right without
    // sorting.
    for (int n : {4, 6, 2, 1, 3, 5, 7, 8}) rois.push_back(roi_contour_item({n, {}, nullptr}));
    // An item without a number is kept as number -1 and, having no name, becomes "ROI -1".
    rois.push_back(roi_contour_item({std::nullopt, {}, nullptr}));
    put_seq(*ds, DCM_ROIContourSequence, std::move(rois));
    save(std::move(ds), dir / "rs.dcm", UID_RTStructureSetStorage);

    auto set = load(dir / "rs.dcm");
    ASSERT_TRUE(set) << error_text(set);
    EXPECT_EQ(set->label, "Only a name");
    EXPECT_EQ(set->file_name, "rs.dcm");
    EXPECT_FALSE(set->approved);
    std::vector<std::string> names;
    for (const auto& r : set->rois) names.push_back(r.name);
    // EXTERNAL comes first, then PTV, then the rest, and within each group names sort without
    // regard to case: "alpha" before "Zeta", "heart" before "Liver". ORGAN has no rank of its own,
    // so "Liver" sits among ROIs that have no type.
    EXPECT_EQ(names, (std::vector<std::string>{"body", "alpha", "blank", "Zeta", "heart", "Liver", "lower", "ROI -1",
                                               "ROI 5"}));
    const Roi& zeta = set->rois[3];
    EXPECT_EQ(zeta.number, 2);
    EXPECT_EQ(zeta.interpreted_type, "PTV");
    EXPECT_EQ(zeta.description, "boost volume");
    EXPECT_TRUE(zeta.contours.empty());
    const Roi& unmatched = set->rois[8];
    EXPECT_EQ(unmatched.number, 5);
    EXPECT_EQ(unmatched.interpreted_type, "");
    EXPECT_EQ(unmatched.description, "");
    // Were case ignored for types, "lower" would stand between "blank" and "Zeta" instead.
    EXPECT_EQ(set->rois[6].interpreted_type, "ptv");  // lower case keeps the last precedence
    EXPECT_EQ(set->rois[7].number, -1);
}

// Colours (given, clamped, too few values, palette by item position) and contour data.
TEST(RtStructLoad, ColoursAndContourData) {
    TempDir dir;
    auto ds = head();
    const std::vector<std::vector<std::string>> seven{{"1", "2", "3", "4", "5", "6", "7"}};
    // Two values make no whole point, and an empty list writes no Contour Data; just the third
    // contour, with one point, should survive.
    const std::vector<std::vector<std::string>> short_and_empty{{"1", "2"}, {}, {"0", "0", "9"}};
    std::vector<ItemPtr> rois;
    // Expected to become 255, 0, 12: too large and negative values are clamped, and 12.7 loses its
    // fraction rather than being rounded to 13. Number 0 is an ordinary ROI number.
    rois.push_back(roi_contour_item({0, {"300", "-5", "12.7"}, &seven, "POINT"}));
    rois.push_back(roi_contour_item({1, {"10", "20"}, &short_and_empty}));
    // Numbers run from 0 to 12 in file order, so here a ROI's number equals its item position,
    // which picks the palette entry.
    for (int n = 2; n < 13; ++n) rois.push_back(roi_contour_item({n, {}, nullptr}));
    put_seq(*ds, DCM_ROIContourSequence, std::move(rois));
    put_str(*ds, DCM_ApprovalStatus, Vr::CS, "APPROVED");
    save(std::move(ds), dir / "colours.dcm", UID_RTStructureSetStorage);

    auto set = load(dir / "colours.dcm");
    ASSERT_TRUE(set) << error_text(set);
    // Neither label nor name was written, so the fixed default appears.
    EXPECT_EQ(set->label, "Structure Set");
    EXPECT_TRUE(set->approved);
    ASSERT_EQ(set->rois.size(), 13u);
    // No names: every ROI is "ROI n", sorted as text, so "ROI 0", "ROI 1", "ROI 10", …
    EXPECT_EQ(set->rois[0].name, "ROI 0");
    EXPECT_EQ(set->rois[0].color, (std::array<uint8_t, 3>{255, 0, 12}));
    ASSERT_EQ(set->rois[0].contours.size(), 1u);
    EXPECT_EQ(set->rois[0].contours[0].geometric_type, "POINT");
    EXPECT_EQ(set->rois[0].contours[0].points,
              (std::vector<geometry::Vec3>{{1, 2, 3}, {4, 5, 6}}));  // the 7th value is ignored
    const Roi& one = set->rois[1];
    EXPECT_EQ(one.name, "ROI 1");
    EXPECT_EQ(one.color, (std::array<uint8_t, 3>{0x3c, 0xb4, 0x4b}));  // two values: palette entry 1
    ASSERT_EQ(one.contours.size(), 1u);  // 2 values and no values are dropped
    EXPECT_EQ(one.contours[0].geometric_type, "CLOSED_PLANAR");
    EXPECT_EQ(one.contours[0].points, (std::vector<geometry::Vec3>{{0, 0, 9}}));
    // Looks up by number because the text order separates index from number: "ROI 12" is at index
    // 4, ahead of "ROI 2". An unknown number gives black, which matches neither expected colour,
    // so a missing ROI fails the check.
    auto by_number = [&](int n) {
        for (const auto& r : set->rois)
            if (r.number == n) return r.color;
        return std::array<uint8_t, 3>{};
    };
    EXPECT_EQ(by_number(12), (std::array<uint8_t, 3>{0xe6, 0x19, 0x4b}));  // 13th item wraps to entry 0
    EXPECT_EQ(by_number(11), (std::array<uint8_t, 3>{0xaa, 0x6e, 0x28}));
}

TEST(RtStructLoad, ReferencedFrameAndSeries) {
    TempDir dir;
    auto ds = head();
    put_str(*ds, DCM_StructureSetLabel, Vr::SH, "Label");
    put_str(*ds, DCM_StructureSetName, Vr::LO, "Name");
    // Built from the inside out, series then study then frame, because each item is moved into its
    // parent and cannot be filled through its old pointer afterwards.
    auto series = new_item();
    put_str(*series, DCM_SeriesInstanceUID, Vr::UI, "1.2.3.4");
    auto study = new_item();
    put_seq1(*study, DCM_RTReferencedSeriesSequence, std::move(series));
    auto frame = new_item();
    put_str(*frame, DCM_FrameOfReferenceUID, Vr::UI, "1.2.3");
    put_seq1(*frame, DCM_RTReferencedStudySequence, std::move(study));
    put_seq1(*ds, DCM_ReferencedFrameOfReferenceSequence, std::move(frame));
    put_str(*ds, DCM_ApprovalStatus, Vr::CS, "approved");
    save(std::move(ds), dir / "ref.dcm", UID_RTStructureSetStorage);
    auto set = load(dir / "ref.dcm");
    ASSERT_TRUE(set) << error_text(set);
    // When both are present, the label takes precedence over the name.
    EXPECT_EQ(set->label, "Label");
    EXPECT_EQ(set->frame_of_reference_uid, "1.2.3");
    EXPECT_EQ(set->referenced_series_uid, "1.2.3.4");
    // The status is matched with case, so "approved" in lower case does not count as approval.
    EXPECT_FALSE(set->approved);
    // A file without a ROI Contour Sequence loads successfully with no ROIs; that is not an error.
    EXPECT_TRUE(set->rois.empty());
}

TEST(RtStructLoad, NotDicomFails) {
    TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before load() opens it.
    std::ofstream(dir / "notes.txt") << "just some text, not a data set";
    const auto path = dir / "notes.txt";
    auto set = load(path);
    ASSERT_FALSE(set);
    // rfind with position 0 tests for a prefix: the message must begin with the action and the
    // path, while the reason after the colon may vary.
    EXPECT_EQ(error_text(set).rfind(fmt::format("open RTSTRUCT {}: ", path.string()), 0), 0u) << error_text(set);
    EXPECT_FALSE(load(dir / "missing.dcm"));
}

TEST(RtStructLoad, RealFiles) {
    auto big = load(real_data("dicompyler-core-example/rtss.dcm"));
    ASSERT_TRUE(big) << error_text(big);
    EXPECT_EQ(big->rois.size(), 10u);
    std::size_t contours = 0;
    for (const auto& r : big->rois) contours += r.contours.size();
    EXPECT_EQ(contours, 441u);
    EXPECT_EQ(big->rois.front().name, "BODY");  // EXTERNAL first
    EXPECT_EQ(big->frame_of_reference_uid, "2.16.840.1.113662.2.12.0.3057.1241703565.36");

    auto bare = load(real_data("pydicom-rt/rtstruct.dcm"));  // no preamble, no file meta
    ASSERT_TRUE(bare) << error_text(bare);
    EXPECT_EQ(bare->rois.size(), 3u);
    // The patient as dcmdump lists it.
    EXPECT_EQ(bare->patient_name, "Test^Phantom30sep");
    EXPECT_EQ(bare->patient_id, "tPhantom30sep");
    EXPECT_EQ(big->patient_name, "boost^breast");
    EXPECT_EQ(big->patient_id, "123456");

    // Structure sets whose image references point at missing or foreign images still give their ROIs.
    for (const char* name : {"invalid_reference_rt.dcm", "non_existent_reference_rt.dcm"}) {
        auto set = load(real_data(std::string("rt-utils/mock_data/") + name));
        ASSERT_TRUE(set) << error_text(set);
        EXPECT_EQ(set->rois.size(), 4u) << name;
        std::size_t n = 0;
        for (const auto& r : set->rois) n += r.contours.size();
        EXPECT_EQ(n, 12u) << name;
    }
}

// The counts agree with what dcmdump lists: Referenced ROI Number appears once per ROI Contour
// item and once per observation (each with its Observation Number); one Contour Data per contour.
TEST(RtStructLoadExt, CountsMatchDcmdump) {
    const auto path = real_data("dicompyler-core-example/rtss.dcm");
    // dcmdump +P prints one line for each occurrence of the tag, at any depth, and wc counts the
    // lines. If the output is not a number, stoul throws and the test fails.
    auto count = [&](const char* tag) -> std::size_t {
        auto r = testing::run_command("dcmdump +P " + std::string(tag) + " " + testing::quoted(path) + " | wc -l");
        return std::stoul(r.output);
    };
    auto set = load(path);
    ASSERT_TRUE(set);
    std::size_t contours = 0;
    for (const auto& r : set->rois) contours += r.contours.size();
    // Subtracting the observations leaves the ROI Contour items: with 10 ROIs and one observation
    // each, 20 - 10 = 10.
    EXPECT_EQ(set->rois.size(), count("3006,0084") - count("3006,0082"));
    EXPECT_EQ(contours, count("3006,0050"));
}

// Every point of real structure sets equals pydicom's reading of its decimal strings, bit for bit,
// contour by contour in each ROI (the reader takes each contour's text once and lets it go).
TEST(RtStructLoadExt, RealPointsAsPydicomReadsThem) {
    for (const char* name :
         {"mirp-lung1/mask_rtstruct/1-1.dcm", "dicompyler-core-example/rtss.dcm", "pydicom-rt/rtstruct.dcm"}) {
        const auto path = real_data(name);
        const auto py = testing::run_command(fmt::format(
            "/usr/bin/python3 {} {}", testing::quoted(fs::path(testing::source_dir()) / "tests/rt/contour_points.py"),
            testing::quoted(path)));
        // Checked before the output is parsed, so a failed script shows its own message instead of
        // a confusing mismatch.
        ASSERT_EQ(py.status, 0) << py.output;
        auto set = load(path);
        ASSERT_TRUE(set) << error_text(set);
        std::istringstream lines(py.output);
        // Points into set->rois, which is not changed while the lines are read, so the pointer
        // stays valid.
        const Roi* roi = nullptr;
        std::size_t contour = 0, points = 0;
        for (std::string line; std::getline(lines, line);) {
            // A "roi N" line opens a ROI, and each following line holds one contour's values. The
            // header also closes the previous ROI by comparing its contour count; the last ROI has
            // no header after it and is checked below the loop.
            if (line.starts_with("roi ")) {
                const int number = std::stoi(line.substr(4));
                auto it =
                    std::find_if(set->rois.begin(), set->rois.end(), [&](const Roi& r) { return r.number == number; });
                ASSERT_NE(it, set->rois.end()) << name << " " << line;
                if (roi != nullptr) {
                    EXPECT_EQ(contour, roi->contours.size()) << name << " " << roi->name;
                }
                roi = &*it;
                contour = 0;
                continue;
            }
            ASSERT_NE(roi, nullptr) << name;
            ASSERT_LT(contour, roi->contours.size()) << name << " " << roi->name;
            std::vector<double> values;
            std::istringstream hex(line);
            // strtod reads hexadecimal floating-point text exactly, so no decimal rounding enters
            // the comparison.
            for (std::string v; hex >> v;) values.push_back(std::strtod(v.c_str(), nullptr));
            const auto& got = roi->contours[contour].points;
            ASSERT_EQ(got.size(), values.size() / 3) << name << " " << roi->name << " contour " << contour;
            for (std::size_t i = 0; i < got.size(); ++i)
                for (int k = 0; k < 3; ++k) {
                    const double mine = k == 0 ? got[i].x : k == 1 ? got[i].y : got[i].z;
                    // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
                    // Values lie in x, y, z triples, so y of point 2 is values[7].
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(mine), std::bit_cast<std::uint64_t>(values[3 * i + k]))
                        << name << " " << roi->name << " contour " << contour << " point " << i;
                }
            points += got.size();
            ++contour;
        }
        ASSERT_NE(roi, nullptr) << name;
        EXPECT_EQ(contour, roi->contours.size()) << name << " " << roi->name;
        // Without this, a file whose contours had no points would pass with nothing compared.
        EXPECT_GT(points, 0u) << name;
    }
}

TEST(RtStructLoad, Phantom) {
    auto set = load(testing::phantom() / "RS_synth.dcm");
    ASSERT_TRUE(set) << error_text(set);
    EXPECT_EQ(set->label, "SynthStructs");
    ASSERT_EQ(set->rois.size(), 3u);
    EXPECT_EQ(set->rois[0].name, "BODY");
    EXPECT_EQ(set->rois[1].name, "TARGET");
    EXPECT_EQ(set->rois[2].name, "CORD");
    EXPECT_EQ(set->rois[1].interpreted_type, "PTV");
    EXPECT_EQ(set->rois[1].color, (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(set->rois[0].contours.size(), 40u);
    EXPECT_EQ(set->rois[1].contours.size(), 24u);
    // Every BODY point lies on its 70 mm circle, on its slice.
    for (std::size_t k = 0; k < set->rois[0].contours.size(); ++k) {
        const auto& c = set->rois[0].contours[k];
        ASSERT_EQ(c.points.size(), 64u);
        for (const auto& p : c.points) {
            EXPECT_NEAR(std::hypot(p.x, p.y), 70.0, 1e-4);
            // The 40 slices are 2 mm apart and centred on zero: k = 0 gives z = -39 and k = 39
            // gives z = 39. This also requires the contours to come in slice order.
            EXPECT_NEAR(p.z, 2.0 * static_cast<double>(k) - 39.0, 1e-9);
        }
    }
    EXPECT_NEAR(set->rois[0].contours[0].points[0].x, 70.0, 1e-6);
}

TEST(RtStruct, PointRois) {
    Roi marker;
    marker.contours = {Contour{{{1, 2, 3}}, "POINT"}};
    EXPECT_EQ(marker.point(), (geometry::Vec3{1, 2, 3}));
    // The marker already has its point, so set_point replaces it, as the next line shows.
    EXPECT_TRUE(marker.set_point({4, 5, 6}));
    EXPECT_EQ(marker.point(), (geometry::Vec3{4, 5, 6}));

    Roi none;
    EXPECT_FALSE(none.point());
    EXPECT_TRUE(none.set_point({7, 8, 9}));  // a ROI without contours becomes a marker
    ASSERT_EQ(none.contours.size(), 1u);
    EXPECT_EQ(none.contours[0].geometric_type, "POINT");

    // One planar contour beside the marker is enough for the ROI not to count as a point: point()
    // gives nothing, and set_point refuses and leaves the number of contours as it was.
    Roi mixed;
    mixed.contours = {Contour{{{0, 0, 0}}, "POINT"},
                      Contour{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, "CLOSED_PLANAR"}};
    EXPECT_FALSE(mixed.point());
    const auto before = mixed.contours.size();
    EXPECT_FALSE(mixed.set_point({1, 1, 1}));
    EXPECT_EQ(mixed.contours.size(), before);

    // The type alone is not enough; a POINT contour that holds no coordinates has no point to
    // return.
    Roi empty_point;
    empty_point.contours = {Contour{{}, "POINT"}};
    EXPECT_FALSE(empty_point.point());
}

}  // namespace
}  // namespace qrv::rtstruct
