// DVHs read from files: a CT series, an RT Structure Set with a sphere and an RT Dose with a
// linear gradient are written with the toolkit in three patient orientations, loaded as a folder
// is loaded, and the sphere's histogram is checked against the analytic one.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include "analysis/dvh.hpp"
#include "analysis/dvh_service.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "masks/segmentation.hpp"
#include "rt/gen_test_data.hpp"
#include "rt/rt_writers.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dose_lattice.hpp"
#include "support/paths.hpp"

namespace qrv::dvh {
namespace {

using geometry::Vec3;
using qrv::testing::TempDir;

constexpr int kN = 64;          // CT columns, rows and slices
constexpr double kPixel = 1.5;  // mm
constexpr double kSphere = 20.0;
constexpr double kGradient = 0.5;  // Gy per mm along patient x
constexpr double kCentreDose = 40.0;

struct Orientation {
    const char* name;
    Vec3 row, col;  // image row and column directions; slices go along row × col
};

// The patient-space corner of voxel (0, 0, 0) so that the lattice is centred on the origin.
Vec3 corner(const Orientation& o, double pixel, int n) {
    const Vec3 normal = o.row.cross(o.col);
    return (o.row + o.col + normal) * (-(n - 1) * pixel / 2.0);
}

std::string ds_text(const Vec3& v) { return fmt::format("{}\\{}\\{}", v.x, v.y, v.z); }

void common(DcmDataset* ds, const char* sop_class, const char* modality, const std::string& for_uid) {
    char uid[100];
    ds->putAndInsertString(DCM_SOPClassUID, sop_class);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds->putAndInsertString(DCM_Modality, modality);
    ds->putAndInsertString(DCM_PatientName, "Dvh^Sphere");
    ds->putAndInsertString(DCM_PatientID, "DVH1");
    ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.8.498.7001");
    ds->putAndInsertString(DCM_FrameOfReferenceUID, for_uid.c_str());
}

void write_ct(const std::filesystem::path& dir, const Orientation& o, const std::string& for_uid) {
    const Vec3 normal = o.row.cross(o.col);
    const Vec3 origin = corner(o, kPixel, kN);
    for (int k = 0; k < kN; ++k) {
        DcmFileFormat file;
        DcmDataset* ds = file.getDataset();
        common(ds, UID_CTImageStorage, "CT", for_uid);
        ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.7002");
        ds->putAndInsertString(DCM_ImagePositionPatient, ds_text(origin + normal * (k * kPixel)).c_str());
        ds->putAndInsertString(DCM_ImageOrientationPatient,
                               fmt::format("{}\\{}", ds_text(o.row), ds_text(o.col)).c_str());
        ds->putAndInsertString(DCM_PixelSpacing, fmt::format("{}\\{}", kPixel, kPixel).c_str());
        ds->putAndInsertString(DCM_SliceThickness, fmt::format("{}", kPixel).c_str());
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds->putAndInsertString(DCM_RescaleIntercept, "-1024");
        ds->putAndInsertString(DCM_RescaleSlope, "1");
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertUint16(DCM_Rows, kN);
        ds->putAndInsertUint16(DCM_Columns, kN);
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 16);
        ds->putAndInsertUint16(DCM_HighBit, 15);
        ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
        std::vector<Uint16> px(kN * kN, 1024);
        ds->putAndInsertUint16Array(DCM_PixelData, px.data(), px.size());
        ASSERT_TRUE(file.saveFile((dir / fmt::format("CT_{:03}.dcm", k)).c_str(), EXS_LittleEndianExplicit).good());
    }
}

// The sphere (centred on `centre`) as circles of 96 points on every plane of a stack it crosses:
// `count` planes `step` mm apart from `origin`; by default the CT's slice planes.
void write_structures(const std::filesystem::path& dir, const Orientation& o, const std::string& for_uid,
                      std::optional<Vec3> first_plane = std::nullopt, double step = kPixel, int count = kN,
                      const Vec3& centre = {}) {
    const Vec3 normal = o.row.cross(o.col);
    const Vec3 origin = first_plane.value_or(corner(o, kPixel, kN));
    rtstruct::StructureSet set;
    set.frame_of_reference_uid = for_uid;
    rtstruct::Roi roi;
    roi.name = "Sphere";
    roi.number = 1;
    roi.color = {200, 40, 40};
    for (int k = 0; k < count; ++k) {
        const Vec3 plane = origin + normal * (k * step);
        const double h = (plane - centre).dot(normal);  // signed distance of the plane from the centre
        if (std::abs(h) >= kSphere) continue;
        const double r = std::sqrt(kSphere * kSphere - h * h);
        rtstruct::Contour c;
        for (int p = 0; p < 96; ++p) {
            const double a = p * 2.0 * std::numbers::pi / 96.0;
            c.points.push_back(centre + normal * h + o.row * (r * std::cos(a)) + o.col * (r * std::sin(a)));
        }
        roi.contours.push_back(std::move(c));
    }
    set.rois.push_back(std::move(roi));
    dicom_export::ExportParams params;
    const dicom_export::Ctx ctx{"1.2.826.0.1.3680043.8.498.7001", for_uid, "20260101", "120000", params};
    auto ds = dicom_export::build_rtstruct(set, ctx, 2, dicom_export::new_uid(), dicom_export::ImageRef{});
    ASSERT_TRUE(dicom_export::write_object(std::move(ds), dicom_export::RTSTRUCT_STORAGE, dir / "RS.dcm"));
}

// Dose = 40 + 0.5·x Gy on a 2.5 mm lattice of `n` voxels per axis in the CT's orientation,
// centred on `centre`; stored in units of 0.0001 Gy.
void write_dose(const std::filesystem::path& dir, const Orientation& o, const std::string& for_uid, int n,
                const Vec3& centre) {
    const double step = 2.5;
    const Vec3 normal = o.row.cross(o.col);
    const Vec3 origin = centre + corner(o, step, n);
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    common(ds, UID_RTDoseStorage, "RTDOSE", for_uid);
    ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.7003");
    ds->putAndInsertString(DCM_ImagePositionPatient, ds_text(origin).c_str());
    ds->putAndInsertString(DCM_ImageOrientationPatient, fmt::format("{}\\{}", ds_text(o.row), ds_text(o.col)).c_str());
    ds->putAndInsertString(DCM_PixelSpacing, fmt::format("{}\\{}", step, step).c_str());
    std::string offsets;
    for (int k = 0; k < n; ++k) {
        if (k) offsets += '\\';
        offsets += fmt::format("{}", k * step);
    }
    ds->putAndInsertString(DCM_GridFrameOffsetVector, offsets.c_str());
    ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(n).c_str());
    ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_GridFrameOffsetVector);
    ds->putAndInsertString(DCM_DoseUnits, "GY");
    ds->putAndInsertString(DCM_DoseType, "PHYSICAL");
    ds->putAndInsertString(DCM_DoseSummationType, "PLAN");
    ds->putAndInsertString(DCM_DoseGridScaling, "0.0001");
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(n));
    ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(n));
    ds->putAndInsertUint16(DCM_BitsAllocated, 32);
    ds->putAndInsertUint16(DCM_BitsStored, 32);
    ds->putAndInsertUint16(DCM_HighBit, 31);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> words;
    words.reserve(2 * static_cast<std::size_t>(n) * n * n);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const Vec3 p = origin + o.row * (i * step) + o.col * (j * step) + normal * (k * step);
                const auto v = static_cast<Uint32>(std::lround((kCentreDose + kGradient * p.x) / 0.0001));
                words.push_back(static_cast<Uint16>(v & 0xFFFF));
                words.push_back(static_cast<Uint16>(v >> 16));
            }
    ASSERT_TRUE(ds->putAndInsertUint16Array(DCM_PixelData, words.data(), words.size()).good());
    ASSERT_TRUE(file.saveFile((dir / "RD.dcm").c_str(), EXS_LittleEndianExplicit).good());
}

// The fraction of a sphere at x ≥ c·r (a spherical cap), c in [−1, 1].
double cap(double c) { return (1.0 - c) * (1.0 - c) * (2.0 + c) / 4.0; }

double analytic_dose(double fraction) {
    double lo = -1, hi = 1;
    for (int it = 0; it < 100; ++it) {
        const double mid = (lo + hi) / 2;
        (cap(mid) > fraction ? lo : hi) = mid;
    }
    return kCentreDose + kGradient * kSphere * lo;
}

// The sphere's DVH from a folder written in orientation `o` with a dose lattice of n voxels.
Dvh sphere_dvh(const Orientation& o, int dose_voxels, const Vec3& dose_centre) {
    TempDir dir;
    const std::string for_uid = "1.2.826.0.1.3680043.8.498.7004";
    write_ct(dir.path(), o, for_uid);
    write_structures(dir.path(), o, for_uid);
    write_dose(dir.path(), o, for_uid, dose_voxels, dose_centre);
    progress::Progress progress;
    auto study = loader::load_directory(dir.path(), progress);
    EXPECT_TRUE(study);
    if (!study || study->doses.empty() || study->structure_sets.empty()) return {};
    const volume::Grid grid = study->volume->grid();
    const auto mask = segmentation::rasterize_roi(grid, study->structure_sets[0].rois[0]);
    EXPECT_TRUE(mask);
    if (!mask) return {};
    auto d = compute("Sphere", {200, 40, 40}, *mask, 0.01, grid, study->doses[0]);
    EXPECT_TRUE(d) << (d ? "" : d.error().chain());
    return d ? *d : Dvh{};
}

TEST(DvhFiles, AnalyticSphereInThreePatientOrientations) {
    const Orientation orientations[] = {
        {"head first supine", {1, 0, 0}, {0, 1, 0}},
        {"feet first supine", {-1, 0, 0}, {0, 1, 0}},
        {"head first prone", {-1, 0, 0}, {0, -1, 0}},
    };
    const double volume = 4.0 / 3.0 * std::numbers::pi * std::pow(kSphere, 3) / 1000.0;
    std::optional<Dvh> first;
    for (const auto& o : orientations) {
        const Dvh d = sphere_dvh(o, 40, {0, 0, 0});
        ASSERT_FALSE(d.bins.empty()) << o.name;
        EXPECT_NEAR(d.volume_cc, volume, 0.01 * volume) << o.name;
        EXPECT_EQ(d.outside_cc, 0.0) << o.name;
        const double prescription = kCentreDose;
        EXPECT_NEAR(d.mean, kCentreDose, 0.01 * prescription) << o.name;
        for (double pct : {95.0, 50.0, 5.0})
            EXPECT_NEAR((Metric{Metric::Kind::DosePct, pct}.evaluate(d)), analytic_dose(pct / 100), 0.01 * prescription)
                << o.name << " D" << pct;
        // Levels on voxel boundaries along the gradient (x = −10.5, 0, 10.5 mm): the histogram
        // samples each voxel at its centre, so a level inside a voxel counts the voxel whole.
        for (double level : {34.75, 40.0, 45.25})
            EXPECT_NEAR((Metric{Metric::Kind::VolPct, level}.evaluate(d)),
                        100.0 * cap((level - kCentreDose) / (kGradient * kSphere)), 1.0)
                << o.name << " V" << level;
        if (!first) {
            first = d;
            continue;
        }
        // The same patient in another orientation: the same histogram within the voxel rounding.
        for (double pct : {95.0, 50.0, 5.0})
            EXPECT_NEAR((Metric{Metric::Kind::DosePct, pct}.evaluate(d)),
                        (Metric{Metric::Kind::DosePct, pct}.evaluate(*first)), 0.005 * prescription)
                << o.name;
    }
}

// A dose lattice covering only part of the sphere: the rest is reported outside, in no bin.
TEST(DvhFiles, PartialDoseCoverageIsReportedNotDropped) {
    const Dvh d = sphere_dvh({"head first supine", {1, 0, 0}, {0, 1, 0}}, 12, {25, 0, 0});
    ASSERT_FALSE(d.bins.empty());
    const double volume = 4.0 / 3.0 * std::numbers::pi * std::pow(kSphere, 3) / 1000.0;
    EXPECT_NEAR(d.volume_cc, volume, 0.01 * volume);
    EXPECT_GT(d.outside_cc, 0.5 * d.volume_cc);
    EXPECT_LT(d.outside_cc, d.volume_cc);
    double binned = 0.0;
    for (double b : d.bins) binned += b;
    EXPECT_NEAR(binned, d.in_grid_cc(), 1e-9 * d.volume_cc);  // the bins hold the covered part alone
    EXPECT_GT(d.min, kCentreDose);  // only the covered, higher-dose side was sampled
}

// The driver on the phantom: every structure's metrics, both tables and a protocol's verdicts.
TEST(DvhFiles, DriverOnThePhantom) {
    TempDir dir;
    progress::Progress progress;
    ASSERT_TRUE(gen_test_data::generate(dir / "study", {}, progress));
    std::ofstream(dir / "protocol.txt") << "TARGET D95% >= 25 # coverage\n\"Spinal Cord\" Dmax <= 45\nCORD Dmax <= 1\n";
    const auto r = qrv::testing::run_command(fmt::format("'{}' dvh '{}' --protocol '{}' --metrics D95%,V20,Dmean",
                                                         qrv::testing::dev_exe(), (dir / "study").string(),
                                                         (dir / "protocol.txt").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j["structures"].size(), 3u);
    EXPECT_EQ(j["dose"]["units"], "Gy");
    EXPECT_EQ(j["structures"][1]["name"], "TARGET");
    EXPECT_TRUE(j["structures"][1]["metrics"].contains("D95%"));
    EXPECT_TRUE(j["metrics_csv"].get<std::string>().starts_with("Structure,Dose,D95% [Gy],V20 [%],Dmean [Gy]\n"));
    EXPECT_TRUE(j["curves_csv"].get<std::string>().starts_with("Dose [Gy],BODY [cm³] ("));
    const auto& verdicts = j["protocol"];
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[0]["matched"], "TARGET");
    EXPECT_TRUE(verdicts[0]["pass"]);
    EXPECT_TRUE(verdicts[1]["value"].is_null());  // no structure of that name
    EXPECT_FALSE(verdicts[1]["pass"]);
    EXPECT_EQ(verdicts[2]["line"], "CORD Dmax <= 1");
    EXPECT_FALSE(verdicts[2]["pass"]);  // the cord's maximum is above 1 Gy

    // V110% reads a percentage of the plan's prescription; without a plan it has no value and says why.
    std::ofstream(dir / "rx.txt") << "TARGET V110% <= 1\nTARGET V90% >= 1\n";
    const auto with_rx = qrv::testing::run_command(fmt::format("'{}' dvh '{}' --protocol '{}'", qrv::testing::dev_exe(),
                                                               (dir / "study").string(), (dir / "rx.txt").string()));
    ASSERT_EQ(with_rx.status, 0) << with_rx.output;
    const auto rx = nlohmann::json::parse(with_rx.output)["protocol"];
    ASSERT_EQ(rx.size(), 2u);
    for (const auto& v : rx) {
        EXPECT_TRUE(v["value"].is_string()) << v.dump();  // a number in plain text
        EXPECT_TRUE(v["pass"]) << v.dump();
        EXPECT_FALSE(v.contains("reason")) << v.dump();
    }
    for (const auto& e : std::filesystem::directory_iterator(dir / "study"))
        if (e.path().filename().string().starts_with("RP")) std::filesystem::remove(e.path());
    const auto without_rx = qrv::testing::run_command(fmt::format(
        "'{}' dvh '{}' --protocol '{}'", qrv::testing::dev_exe(), (dir / "study").string(), (dir / "rx.txt").string()));
    ASSERT_EQ(without_rx.status, 0) << without_rx.output;
    const auto without = nlohmann::json::parse(without_rx.output);
    for (const auto& v : without["protocol"]) {
        EXPECT_TRUE(v["value"].is_null()) << v.dump();
        EXPECT_FALSE(v["pass"]) << v.dump();
        EXPECT_NE(v.value("reason", "").find("prescription"), std::string::npos) << v.dump();
    }

    // Without --metrics: the catalogue's default set.
    const auto plain = qrv::testing::run_command(
        fmt::format("'{}' dvh '{}' --structures TARGET", qrv::testing::dev_exe(), (dir / "study").string()));
    ASSERT_EQ(plain.status, 0) << plain.output;
    const auto plain_json = nlohmann::json::parse(plain.output);
    std::vector<std::string> labels;
    for (const auto& [key, value] : plain_json["structures"][0]["metrics"].items()) labels.push_back(key);
    std::vector<std::string> want;
    for (const Metric& m : kDefaultMetrics) want.push_back(m.label());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(labels, want);  // the object's keys come sorted

    // A metric outside its range is refused with the range.
    for (const auto& [metric, why] : {
             std::pair{"D-5%", "x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
             {"D150%", "x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
             {"V-10", "x of Vx (% of the volume receiving at least x dose units) is at least 0"},
         }) {
        const auto refused = qrv::testing::run_command(
            fmt::format("'{}' dvh '{}' --metrics Dmax,{}", qrv::testing::dev_exe(), (dir / "study").string(), metric));
        EXPECT_NE(refused.status, 0) << metric;
        EXPECT_NE(refused.output.find(fmt::format("metric '{}' is out of range: {}", metric, why)), std::string::npos)
            << refused.output;
    }
}

// The edges of the metrics and a sphere half off the dose grid, with and without its CT, against
// an independent numpy reading of the same files (tests/analysis/dvh_reference.py): the volume,
// the part outside the grid, and every dose metric of the part inside it (the extremes, D100% its
// minimum, D0% its maximum, D50%, V45); the labels as asked, a volume larger than the in-grid
// part and the outside part noted, and V110% read against the prescription only.
TEST(DvhFiles, HalfOffTheDoseGridEqualsAnIndependentReading) {
    const Orientation axial{"head first supine", {1, 0, 0}, {0, 1, 0}};
    const std::string for_uid = "1.2.826.0.1.3680043.8.498.7014";
    // A 2.5 mm dose lattice of 20 voxels a side covering x from 0.15 to 47.65 mm: the sphere's
    // half at x < 0.15 lies outside it.
    const Vec3 dose_centre{23.9, 0.3, 0.2};
    const Vec3 dose_first = dose_centre + corner(axial, 2.5, 20);
    // One contour per dose frame without a CT, one per CT slice with it.
    const Vec3 centre{0.0, 0.0, 0.0};
    const struct {
        const char* what;
        bool with_ct;
    } cases[] = {{"dose only", false}, {"with its CT", true}};
    for (const auto& c : cases) {
        TempDir dir;
        if (c.with_ct) {
            write_ct(dir.path(), axial, for_uid);
            write_structures(dir.path(), axial, for_uid);
        } else {
            write_structures(dir.path(), axial, for_uid, dose_first, 2.5, 20, centre);
        }
        write_dose(dir.path(), axial, for_uid, 20, dose_centre);
        const auto ref_run = qrv::testing::run_command(fmt::format(
            "/usr/bin/python3 '{}' '{}'",
            (std::filesystem::path(qrv::testing::source_dir()) / "tests/analysis/dvh_reference.py").string(),
            dir.path().string()));
        ASSERT_EQ(ref_run.status, 0) << ref_run.output;
        const auto ref = nlohmann::json::parse(ref_run.output);

        progress::Progress progress;
        auto study = loader::load_directory(dir.path(), progress);
        ASSERT_TRUE(study) << study.error().chain();
        auto chosen = service::choose(*study, {});
        ASSERT_TRUE(chosen);
        std::vector<Metric> metrics;
        for (const char* t : {"D100%", "D0%", "D50%", "D0.001cc", "V45Gy", "D1e9cc", "Volume"})
            metrics.push_back(*Metric::parse(t));
        service::Request request{*chosen, study->doses, service::image_lattice(*study), metrics, 0.001, std::nullopt};
        auto answer = service::run(request, progress);
        ASSERT_TRUE(answer) << answer.error().chain();
        ASSERT_EQ(answer->computed.size(), 1u) << c.what;
        const service::Computed& got = answer->computed[0];
        const Dvh& h = got.dvh;
        const double voxel = ref["voxel_cc"];
        EXPECT_NEAR(h.volume_cc, ref["volume_cc"].get<double>(), 1e-9) << c.what;
        EXPECT_NEAR(h.outside_cc, ref["outside_cc"].get<double>(), 1e-9) << c.what;
        EXPECT_GT(h.outside_cc, 0.45 * h.volume_cc) << c.what;
        EXPECT_LT(h.outside_cc, 0.55 * h.volume_cc) << c.what;
        EXPECT_NEAR(h.min, ref["min"].get<double>(), 1e-3) << c.what;
        EXPECT_NEAR(h.max, ref["max"].get<double>(), 1e-3) << c.what;
        EXPECT_NEAR(h.mean, ref["mean"].get<double>(), 1e-3) << c.what;
        // Every dose metric is of the part inside the grid, as numpy reads it: D100% its
        // minimum, D0% its maximum, D50% the dose half of it receives (within a bin), V45 the
        // share of it at 45 Gy or more; Volume the whole structure's.
        const auto doses = ref["doses"].get<std::vector<double>>();
        const double total = ref["volume_cc"].get<double>();
        const auto in = static_cast<double>(doses.size());
        const double in_grid = in * voxel;
        EXPECT_NEAR(h.in_grid_cc(), in_grid, 1e-9) << c.what;
        EXPECT_NEAR(got.values[0], ref["min"].get<double>(), 1e-3) << c.what;
        EXPECT_EQ(got.values[1], h.max) << c.what;
        // The n voxels with the highest doses hold n·voxel cm³.
        const double d50 = doses[static_cast<std::size_t>(in - 0.5 * in)];
        EXPECT_NEAR(got.values[2], d50, 0.01) << c.what;
        EXPECT_NEAR(got.values[3], h.max, 0.01) << c.what;
        const auto share_at = [&](double level) {
            return 100.0 *
                   static_cast<double>(
                       std::count_if(doses.begin(), doses.end(), [&](double d) { return d >= level; })) /
                   in;
        };
        EXPECT_NEAR(got.values[4], share_at(45.0), 100.0 / in + 0.05) << c.what;
        EXPECT_TRUE(std::isnan(got.values[5])) << c.what;
        EXPECT_NEAR(got.values[6], total, 1e-9) << c.what;
        const auto cc = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
        EXPECT_EQ(got.notes,
                  (std::vector<std::string>{
                      fmt::format("D1e9cc asks for 1000000000 cm³, more than the {} cm³ of the structure inside the "
                                  "dose grid",
                                  cc(h.in_grid_cc())),
                      fmt::format("'{}': {} cm³ of its {} cm³ lie outside the dose grid; every dose metric is of the "
                                  "{} cm³ inside it",
                                  h.name, cc(h.outside_cc), cc(h.volume_cc), cc(h.in_grid_cc()))}))
            << c.what;
        std::vector<std::string> labels;
        for (const Metric& m : answer->metrics) labels.push_back(m.label());
        EXPECT_EQ(labels, (std::vector<std::string>{"D100%", "D0%", "D50%", "D0.001cc", "V45", "D1e9cc", "Volume"}));

        // Percentages of the prescription: refused without one, read against it with one.
        request.metrics = {*Metric::parse("V110%")};
        const auto refused = service::run(request, progress);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(),
                  "V110% is a percentage of the prescription, and no plan gives one (ask for V110Gy for a dose)");
        request.prescription = 40.0;
        const auto rx = service::run(request, progress);
        ASSERT_TRUE(rx) << rx.error().chain();
        EXPECT_NEAR(rx->computed[0].values[0], share_at(44.0), 100.0 / in + 0.05) << c.what;
    }
}

// A planning system's export without its CT: the structures are filled on the dose's own lattice,
// the output says so, and every number equals the same DVH with a CT on that lattice.
TEST(DvhFiles, DoseOnlyStudyOnTheDoseLattice) {
    TempDir dir;
    progress::Progress progress;
    gen_test_data::GenParams gp;
    gp.extras = false;
    ASSERT_TRUE(gen_test_data::generate(dir / "study", gp, progress));
    qrv::testing::split_on_dose_grid(dir / "study", dir / "dose_only", dir / "with_ct");
    const auto driver = [&](const std::filesystem::path& folder) {
        const auto r =
            qrv::testing::run_command(fmt::format("'{}' dvh '{}'", qrv::testing::dev_exe(), folder.string()));
        EXPECT_EQ(r.status, 0) << r.output;
        return nlohmann::json::parse(r.output, nullptr, false);
    };
    const auto alone = driver(dir / "dose_only");
    const auto with_ct = driver(dir / "with_ct");
    ASSERT_FALSE(alone.is_discarded());
    ASSERT_FALSE(with_ct.is_discarded());
    EXPECT_EQ(alone["note"], std::string(kDoseLatticeNote));
    EXPECT_FALSE(with_ct.contains("note"));
    ASSERT_EQ(alone["structures"].size(), 3u) << alone.dump();
    EXPECT_EQ(alone["skipped"], nlohmann::json::array());
    EXPECT_EQ(alone["structures"], with_ct["structures"]);
    EXPECT_EQ(alone["metrics_csv"], with_ct["metrics_csv"]);

    // A structure set in another frame of reference than the dose's is refused with why.
    TempDir other;
    ASSERT_TRUE(gen_test_data::generate(other / "study", gp, progress));
    std::filesystem::create_directories(dir / "mixed");
    std::filesystem::copy_file(dir / "dose_only" / "RD_synth.dcm", dir / "mixed" / "RD_synth.dcm");
    std::filesystem::copy_file(other / "study" / "RS_synth.dcm", dir / "mixed" / "RS_synth.dcm");
    // Nothing could be evaluated: the command fails, saying for each structure why.
    const auto mixed =
        qrv::testing::run_command(fmt::format("'{}' dvh '{}'", qrv::testing::dev_exe(), (dir / "mixed").string()));
    EXPECT_NE(mixed.status, 0) << mixed.output;
    EXPECT_NE(mixed.output.find("no structure could be evaluated: 'BODY': the structure set's frame of reference "),
              std::string::npos)
        << mixed.output;
    for (const char* name : {"'BODY': ", "'TARGET': ", "'CORD': "})
        EXPECT_NE(mixed.output.find(name), std::string::npos) << mixed.output;
    EXPECT_NE(mixed.output.find("so its contours do not lie in the dose's space"), std::string::npos) << mixed.output;
    EXPECT_EQ(mixed.output.find("Object {"), std::string::npos) << mixed.output;
}

}  // namespace
}  // namespace qrv::dvh
