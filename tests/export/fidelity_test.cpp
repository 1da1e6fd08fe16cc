// What an export writes keeps every value and link of the study: doses to 1e-6 of their
// maximum, the frame of reference series share, every dose of a study, the real slices of a
// rewritten series and the modules of its storage class.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "base/dirwalk.hpp"
#include "export/export.hpp"
#include "study/export_identity.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace export_;

std::vector<fs::path> written(const fs::path& dir) {
    auto f = dirwalk::files(dir);
    EXPECT_TRUE(f);
    std::vector<fs::path> out = f ? *f : std::vector<fs::path>{};
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> named(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& f : written(dir))
        if (f.filename().string().starts_with(prefix)) out.push_back(f);
    return out;
}

loader::LoadedStudy load(const fs::path& dir) {
    progress::Progress p;
    auto s = loader::load_directory(dir, p);
    EXPECT_TRUE(s) << testing::error_text(s);
    return s ? std::move(*s) : loader::LoadedStudy{};
}

Result<ExportSummary> export_all(const loader::LoadedStudy& st, const fs::path& out, UidMode mode, bool rewrite,
                                 Layout layout = Layout::Flat) {
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.set_uid_mode(mode);
    plan.rewrite_images = rewrite;
    plan.layout = layout;
    progress::Progress p;
    return run(plan, slots, out, p);
}

// The dose read back through pydicom (stored values times Dose Grid Scaling) differs from the
// exported one by at most 1e-6 of its maximum, for maxima from 0.01 to 100 Gy.
TEST(ExportFidelityExt, DoseScalingKeepsTheDose) {
    const loader::LoadedStudy base = load(testing::phantom());
    ASSERT_EQ(base.doses.size(), 1u);
    ASSERT_GT(base.doses[0].max_dose, 0.0f);
    for (const double max : {0.01, 0.027, 0.1, 1.0, 2.21, 10.0, 60.0, 100.0}) {
        SCOPED_TRACE(max);
        loader::LoadedStudy st;
        st.meta = base.meta;
        st.doses = base.doses;
        auto& d = st.doses[0];
        const double k = max / static_cast<double>(d.max_dose);
        for (float& v : d.dose) v = static_cast<float>(v * k);
        d.max_dose = *std::max_element(d.dose.begin(), d.dose.end());
        TempDir out;
        auto sum = export_all(st, out / "x", UidMode::Keep, false);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        const auto rd = named(out / "x", "RD_");
        ASSERT_EQ(rd.size(), 1u);
        {
            std::ofstream raw(out / "dose.f32", std::ios::binary);
            raw.write(reinterpret_cast<const char*>(d.dose.data()),
                      static_cast<std::streamsize>(d.dose.size() * sizeof(float)));
        }
        const auto py = testing::run_command(
            "/usr/bin/python3 -c \"import sys, numpy, pydicom\n"
            "ds = pydicom.dcmread(sys.argv[1])\n"
            "got = ds.pixel_array.astype(numpy.float64).ravel() * float(ds.DoseGridScaling)\n"
            "want = numpy.fromfile(sys.argv[2], dtype=numpy.float32).astype(numpy.float64)\n"
            "print(repr(float(numpy.abs(got - want).max() / want.max())))\" " +
            testing::quoted(rd[0]) + " " + testing::quoted(out / "dose.f32"));
        ASSERT_EQ(py.status, 0) << py.output;
        EXPECT_LE(std::stod(py.output), 1e-6) << py.output;
    }
}

// A CT, a PET and an MR on one frame of reference keep one shared frame: the source's under
// Keep, one new UID under New; the structure set and the dose stay on it.
TEST(ExportFidelityExt, SeriesOnOneFrameShareItUnderBothModes) {
    loader::LoadedStudy st = load(testing::phantom());
    ASSERT_FALSE(st.series.empty());
    const std::string frame = st.series[0].frame_of_reference_uid;
    ASSERT_FALSE(frame.empty());
    for (const char* modality : {"PT", "MR"}) {
        loader::SeriesInfo s = st.series[0];
        s.series_instance_uid += modality[0] == 'P' ? ".7" : ".8";
        s.modality = modality;
        s.description = modality;
        s.series_number = modality[0] == 'P' ? 7 : 8;
        s.files.resize(4);
        st.series.push_back(std::move(s));
    }
    for (const UidMode mode : {UidMode::Keep, UidMode::New}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TempDir out;
        auto sum = export_all(st, out.path(), mode, false, Layout::PatientStudySeries);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        std::set<std::string> frames, series;
        for (const auto& f : written(out.path())) {
            auto ff = testing::load(f);
            DcmDataset& ds = *ff->getDataset();
            series.insert(testing::str(ds, DCM_SeriesInstanceUID));
            if (testing::has(ds, DCM_FrameOfReferenceUID)) frames.insert(testing::str(ds, DCM_FrameOfReferenceUID));
        }
        EXPECT_GE(series.size(), 5u);  // CT, PET, MR, structures, dose, plan
        ASSERT_EQ(frames.size(), 1u) << fmt::format("{}", fmt::join(frames, " "));
        if (mode == UidMode::Keep) {
            EXPECT_EQ(*frames.begin(), frame);
        } else {
            EXPECT_NE(*frames.begin(), frame);
        }
    }
}

// A study of doses and a structure set without any image series exports every dose.
TEST(ExportFidelityExt, DoseOnlyStudyExportsEveryDose) {
    const loader::LoadedStudy base = load(testing::phantom());
    ASSERT_EQ(base.doses.size(), 1u);
    loader::LoadedStudy st;
    st.meta = base.meta;
    st.structure_sets = base.structure_sets;
    for (int i = 0; i < 3; ++i) {
        rtdose::DoseGrid d = base.doses[0];
        d.sop_instance_uid += fmt::format(".{}", i + 1);
        d.series_instance_uid += fmt::format(".{}", i + 1);
        st.doses.push_back(std::move(d));
    }
    TempDir out;
    auto sum = export_all(st, out.path(), UidMode::Keep, false);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const auto rd = named(out.path(), "RD_");
    ASSERT_EQ(rd.size(), 3u);
    std::set<std::string> sops;
    for (const auto& f : rd) sops.insert(testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID));
    EXPECT_EQ(sops.size(), 3u);
    EXPECT_EQ(named(out.path(), "RS_").size(), 1u);
}

// A series with gaps, rewritten from its voxels, writes its real slices only, at their own
// positions, and says so.
TEST(ExportFidelityExt, GappedSeriesRewritesItsRealSlices) {
    TempDir in;
    std::set<double> positions;
    for (const auto& f : named(testing::phantom(), "CT_")) {
        const int k = std::stoi(f.stem().string().substr(3));
        if (!(k < 4 || (k >= 20 && k < 24))) continue;  // two runs of four, a gap of 16 slices
        fs::copy_file(f, in / f.filename());
        auto ff = testing::load(f);
        positions.insert(std::round(
            100.0 * std::stod(testing::str(*ff->getDataset(), DCM_ImagePositionPatient)
                                  .substr(testing::str(*ff->getDataset(), DCM_ImagePositionPatient).rfind('\\') + 1))));
    }
    ASSERT_EQ(positions.size(), 8u);
    const loader::LoadedStudy st = load(in.path());
    ASSERT_EQ(st.series.size(), 1u);
    ASSERT_GT(st.volume->dims[2], 8u);  // the loaded volume fills the gap
    TempDir out;
    auto sum = export_all(st, out.path(), UidMode::New, true);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const auto ct = named(out.path(), "CT_");
    ASSERT_EQ(ct.size(), 8u);
    std::set<double> got;
    for (const auto& f : ct) {
        auto ff = testing::load(f);
        const std::string p = testing::str(*ff->getDataset(), DCM_ImagePositionPatient);
        got.insert(std::round(100.0 * std::stod(p.substr(p.rfind('\\') + 1))));
    }
    EXPECT_EQ(got, positions);
    ASSERT_FALSE(sum->notes.empty());
    EXPECT_NE(sum->notes.back().find("were not written"), std::string::npos) << sum->notes.back();
    EXPECT_TRUE(testing::dciodvfy_lines(ct.front(), "Error").empty());
}

// The checker's error lines of a file, without the position of the element that names where.
std::set<std::string> errors_of(const fs::path& f) {
    std::set<std::string> out;
    for (const auto& l : testing::dciodvfy_lines(f, "Error")) out.insert(l);
    return out;
}

// Rewritten MR and PET slices follow their storage class's module: MR without rescale (values
// stored as they are), PET with its window in its own units and a width of at least 1; no
// checker error the source did not already have.
TEST(ExportFidelityExt, RewrittenMrAndPetFollowTheirModules) {
    struct Case {
        const char* name;
        fs::path source;
    };
    TempDir pet_dir;
    // A PET series made of the phantom's CT slices under the PET storage class, in Bq/ml.
    for (const auto& f : named(testing::phantom(), "CT_")) {
        auto ff = testing::load(f);
        DcmDataset& ds = *ff->getDataset();
        ds.putAndInsertString(DCM_SOPClassUID, UID_PositronEmissionTomographyImageStorage);
        ds.putAndInsertString(DCM_Modality, "PT");
        ds.putAndInsertString(DCM_Units, "BQML");
        ds.putAndInsertString(DCM_RescaleSlope, "0.25");
        ds.putAndInsertString(DCM_RescaleIntercept, "0");
        ff->getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_PositronEmissionTomographyImageStorage);
        ASSERT_TRUE(ff->saveFile((pet_dir / f.filename()).c_str(), EXS_LittleEndianExplicit).good());
    }
    const fs::path mr = testing::real_data("dicom2nifti-mr-compressed");
    for (const Case& c : {Case{"MR", mr}, Case{"PT", pet_dir.path()}}) {
        SCOPED_TRACE(c.name);
        if (!fs::is_directory(c.source)) GTEST_SKIP() << "no real data at " << c.source;
        const loader::LoadedStudy st = load(c.source);
        ASSERT_FALSE(st.series.empty());
        TempDir out;
        auto sum = export_all(st, out.path(), UidMode::New, true);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        const auto files = named(out.path(), c.name);
        ASSERT_FALSE(files.empty());
        auto ff = testing::load(files.front());
        DcmDataset& ds = *ff->getDataset();
        if (std::string_view(c.name) == "MR") {
            EXPECT_FALSE(testing::has(ds, DCM_RescaleSlope));
            EXPECT_FALSE(testing::has(ds, DCM_RescaleIntercept));
        } else {
            EXPECT_GE(std::stod(testing::str(ds, DCM_WindowWidth)), 1.0);
            EXPECT_EQ(testing::str(ds, DCM_RescaleIntercept), "0");
        }
        const auto before = errors_of(st.series[0].files.front());
        for (const auto& e : errors_of(files.front())) EXPECT_TRUE(before.contains(e)) << e;
    }
}

// A tilted series (each slice one row further along its column direction than a straight stack
// puts it) is resampled by the load; the rewrite writes each slice at the position of the grid
// its pixels are on. Read back by pydicom, every pixel of the export lies where its source put
// it (HU equal at each patient point both cover), and a load of the export equals the load of
// the source: same lattice, same voxels, no second resampling.
TEST(ExportFidelityExt, TiltedSeriesIsWrittenWhereItsPixelsAre) {
    TempDir in;
    for (const auto& f : named(testing::phantom(), "CT_")) {
        const int k = std::stoi(f.stem().string().substr(3));
        auto ff = testing::load(f);
        DcmDataset& ds = *ff->getDataset();
        const std::string spacing = testing::str(ds, DCM_PixelSpacing);
        const double row_step = std::stod(spacing.substr(0, spacing.find('\\')));
        const std::string ipp = testing::str(ds, DCM_ImagePositionPatient);
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(ipp.c_str(), "%lf\\%lf\\%lf", &x, &y, &z), 3) << ipp;
        ds.putAndInsertString(DCM_ImagePositionPatient, fmt::format("{}\\{}\\{}", x, y + row_step * k, z).c_str());
        // As the scanner names it: the stack leans one row per slice.
        const double tilt = std::atan(row_step / 2.0) * 180.0 / std::numbers::pi;
        ds.putAndInsertString(DCM_GantryDetectorTilt, fmt::format("{:.4f}", tilt).c_str());
        ASSERT_TRUE(ff->saveFile((in / f.filename()).c_str(), EXS_LittleEndianExplicit).good());
    }
    const loader::LoadedStudy st = load(in.path());
    ASSERT_EQ(st.series.size(), 1u);
    const std::string warnings = fmt::format("{}", fmt::join(st.warnings, "\n"));
    ASSERT_NE(warnings.find("Gantry tilt"), std::string::npos) << warnings;
    TempDir out;
    auto sum = export_all(st, out.path(), UidMode::New, true);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const auto ct = named(out.path(), "CT_");
    ASSERT_EQ(ct.size(), st.series[0].files.size());
    const std::string notes = fmt::format("{}", fmt::join(sum->notes, "\n"));
    EXPECT_NE(notes.find("each is written at the position of that grid"), std::string::npos) << notes;

    const auto py = testing::run_command(
        "/usr/bin/python3 -c \"import sys, glob, numpy, pydicom\n"
        "def read(folder):\n"
        "    out = []\n"
        "    for f in sorted(glob.glob(folder + '/CT_*.dcm')):\n"
        "        d = pydicom.dcmread(f)\n"
        "        hu = d.pixel_array.astype(numpy.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept)\n"
        "        o = numpy.array([float(v) for v in d.ImageOrientationPatient])\n"
        "        out.append((numpy.array([float(v) for v in d.ImagePositionPatient]), o[:3], o[3:],\n"
        "                    [float(v) for v in d.PixelSpacing], hu))\n"
        "    return out\n"
        "src, exp = read(sys.argv[1]), read(sys.argv[2])\n"
        "compared = wrong = unmatched = 0\n"
        "for p, row, col, (sy, sx), hu in exp:\n"
        "    n = numpy.cross(row, col)\n"
        "    same = [s for s in src if abs(numpy.dot(s[0] - p, n)) < 1e-3]\n"
        "    if len(same) != 1:\n"
        "        unmatched += 1\n"
        "        continue\n"
        "    q, _, _, _, shu = same[0]\n"
        "    du, dv = numpy.dot(q - p, row) / sx, numpy.dot(q - p, col) / sy\n"
        "    iu, iv = int(round(du)), int(round(dv))\n"
        "    if abs(du - iu) > 1e-3 or abs(dv - iv) > 1e-3:\n"
        "        unmatched += 1\n"
        "        continue\n"
        "    r, c = shu.shape\n"
        "    a = shu[max(0, -iv):min(r, r - iv), max(0, -iu):min(c, c - iu)]\n"
        "    b = hu[max(0, iv):min(r, r + iv), max(0, iu):min(c, c + iu)]\n"
        "    compared += a.size\n"
        "    wrong += int(numpy.count_nonzero(numpy.abs(a - b) > 1e-6))\n"
        "tilted = lambda folder: sum(1 for f in glob.glob(folder + '/CT_*.dcm')\n"
        "                            if abs(float(pydicom.dcmread(f).get('GantryDetectorTilt', 0))) > 1e-9)\n"
        "print(compared, wrong, unmatched, tilted(sys.argv[1]), tilted(sys.argv[2]))\" " +
        testing::quoted(in.path()) + " " + testing::quoted(out.path()));
    ASSERT_EQ(py.status, 0) << py.output;
    std::size_t compared = 0, wrong = 0, unmatched = 0, tilted_in = 0, tilted_out = 0;
    ASSERT_EQ(
        std::sscanf(py.output.c_str(), "%zu %zu %zu %zu %zu", &compared, &wrong, &unmatched, &tilted_in, &tilted_out),
        5)
        << py.output;
    // The source's slices name their tilt; the export's grid has none.
    EXPECT_EQ(tilted_in, ct.size());
    EXPECT_EQ(tilted_out, 0u);
    const auto before = errors_of(st.series[0].files.front());
    for (const auto& e : errors_of(ct.front())) EXPECT_TRUE(before.contains(e)) << e;
    EXPECT_EQ(unmatched, 0u);
    EXPECT_EQ(wrong, 0u) << "of " << compared;
    EXPECT_GT(compared, st.volume->dims[0] * st.volume->dims[1] * st.volume->dims[2] / 2);

    const loader::LoadedStudy again = load(out.path());
    ASSERT_EQ(again.series.size(), 1u);
    const std::string again_warnings = fmt::format("{}", fmt::join(again.warnings, "\n"));
    EXPECT_EQ(again_warnings.find("Gantry tilt"), std::string::npos) << again_warnings;
    const volume::Volume& a = *st.volume;
    const volume::Volume& b = *again.volume;
    EXPECT_EQ(a.dims, b.dims);
    EXPECT_LT((a.origin - b.origin).length(), 1e-3);
    EXPECT_LT((a.spacing - b.spacing).length(), 1e-6);
    EXPECT_LT((a.normal - b.normal).length(), 1e-9);
    EXPECT_TRUE(a.voxels == b.voxels);
}

}  // namespace
}  // namespace qrv
