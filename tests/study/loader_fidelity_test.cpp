// Values that 16-bit integers do not hold (PET in Bq/mL and in SUV, a fractional MR rescale),
// series with missing slices and folders of several patients, each read back against pydicom.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "study/imginfo.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::loader {
namespace {

namespace fs = std::filesystem;
using qrv::testing::run;
using qrv::testing::SliceSpec;
using qrv::testing::TempDir;
using qrv::testing::write_slice;

constexpr int N = 16;  // rows and columns of every slice

// Loads, changes and saves one file.
void amend(const fs::path& p, const std::function<void(DcmDataset&)>& change) {
    DcmFileFormat f;
    ASSERT_TRUE(f.loadFile(p.c_str()).good()) << p;
    change(*f.getDataset());
    ASSERT_TRUE(f.saveFile(p.c_str(), EXS_LittleEndianExplicit).good()) << p;
}

void put(DcmItem& ds, const DcmTagKey& tag, const std::string& v) {
    ASSERT_TRUE(ds.putAndInsertString(tag, v.c_str()).good());
}

// A series of `slices` slices 1 mm apart whose rescaled value at (i, j, k) is `value`, each
// slice stored as signed 16-bit words with its own slope (largest magnitude at 32767) unless
// `slope` is given. Returns the paths.
std::vector<fs::path> write_valued_series(const fs::path& dir, const std::string& modality, int slices,
                                          const std::function<double(int, int, int)>& value,
                                          std::optional<double> slope = std::nullopt) {
    std::vector<fs::path> out;
    fs::create_directories(dir);
    for (int k = 0; k < slices; ++k) {
        double largest = 0.0;
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i) largest = std::max(largest, std::abs(value(i, j, k)));
        const double s = slope ? *slope : (largest > 0.0 ? largest / 32767.0 : 1.0);
        SliceSpec spec;
        spec.modality = modality;
        spec.series_uid = "1.2.826.0.1.3680043.8.498.91." + std::to_string(modality.size());
        spec.rows = N;
        spec.cols = N;
        spec.pixel_spacing = "1\\1";
        spec.position = qrv::testing::z_position(k);
        spec.slope = fmt::format("{:.10g}", s);
        spec.intercept = "0";
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i)
                spec.values.push_back(
                    static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value(i, j, k) / s))));
        const fs::path p = dir / fmt::format("{}_{:02}.dcm", modality, k);
        write_slice(p, spec);
        out.push_back(p);
    }
    return out;
}

// What pydicom reads from a folder's series: the rescaled values stacked along z (written to
// `real` as doubles) and, for PET in Bq/mL, the body-weight SUV factor computed from the
// header.
struct Reading {
    std::vector<double> real;
    std::optional<double> suv_factor;
};

Reading pydicom_reading(const fs::path& folder) {
    const std::string script = R"(
import sys, glob, json, numpy as np, pydicom
ds = [pydicom.dcmread(f) for f in sorted(glob.glob(sys.argv[1] + '/*.dcm'))]
ds.sort(key=lambda d: float(d.ImagePositionPatient[2]))
v = np.stack([d.pixel_array.astype(np.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in ds])
v.astype('<f8').tofile(sys.argv[2])
d = ds[0]
factor = None
if d.Modality == 'PT' and d.get('Units') == 'BQML':
    r = d.RadiopharmaceuticalInformationSequence[0]
    def secs(t):
        t = str(t)
        return int(t[0:2]) * 3600 + int(t[2:4]) * 60 + float(t[4:])
    elapsed = secs(d.SeriesTime) - secs(r.RadiopharmaceuticalStartTime)
    decayed = float(r.RadionuclideTotalDose) * 2 ** (-elapsed / float(r.RadionuclideHalfLife))
    factor = float(d.PatientWeight) * 1000 / decayed
print(json.dumps({'suv_factor': factor}))
)";
    const fs::path raw = folder.parent_path() / (folder.filename().string() + ".f64");
    auto [rc, out] = run(fmt::format("/usr/bin/python3 -c {} {} {}", qrv::testing::quoted(script),
                                     qrv::testing::quoted(folder), qrv::testing::quoted(raw)));
    EXPECT_EQ(rc, 0) << out;
    Reading r;
    const auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    if (!j.is_discarded() && j["suv_factor"].is_number()) r.suv_factor = j["suv_factor"].get<double>();
    std::ifstream in(raw, std::ios::binary);
    r.real.resize(fs::exists(raw) ? fs::file_size(raw) / sizeof(double) : 0);
    in.read(reinterpret_cast<char*>(r.real.data()), static_cast<std::streamsize>(r.real.size() * sizeof(double)));
    EXPECT_FALSE(r.real.empty()) << "pydicom read nothing from " << folder;
    return r;
}

nlohmann::json dev(const std::string& args) {
    auto [rc, out] = run(fmt::format("{} {} 2>&1", qrv::testing::dev_exe(), args));
    EXPECT_EQ(rc, 0) << out;
    auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
}

// Every voxel within half a step of pydicom's value; returns the volume's loaded study.
LoadedStudy expect_like_pydicom(const fs::path& folder, const Reading& truth) {
    progress::Progress progress;
    auto study = load_directory(folder, progress);
    EXPECT_TRUE(study) << study.error().chain();
    if (!study) return {};
    const volume::Volume& v = *study->volume;
    EXPECT_EQ(v.voxels.size(), truth.real.size());
    double largest = 0.0;
    for (double x : truth.real) largest = std::max(largest, std::abs(x));
    EXPECT_NEAR(v.value_scale, largest / 32767.0, 1e-9 * largest) << folder;
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(v.voxels.size(), truth.real.size()); ++i)
        worst = std::max(worst, std::abs(v.real_value(v.voxels[i]) - truth.real[i]) - 1e-7 * std::abs(truth.real[i]));
    EXPECT_LE(worst, v.value_scale / 2) << folder;
    return std::move(*study);
}

TEST(LoaderFidelityExt, PetInBecquerelsKeepsItsPeak) {
    TempDir dir;
    const fs::path folder = dir / "pet";
    // A hot sphere reaching 300,000 Bq/mL over a fractional background.
    auto value = [](int i, int j, int k) {
        const double r2 = (i - 8) * (i - 8) + (j - 7) * (j - 7) + 4.0 * (k - 3) * (k - 3);
        return 12.375 + (300000.0 - 12.375) * std::exp(-r2 / 6.0);
    };
    for (const auto& p : write_valued_series(folder, "PT", 7, value))
        amend(p, [](DcmDataset& ds) {
            put(ds, DCM_SOPClassUID, UID_PositronEmissionTomographyImageStorage);
            put(ds, DCM_Units, "BQML");
            put(ds, DCM_PatientWeight, "72.5");
            put(ds, DCM_SeriesTime, "104512");
            DcmItem* item = nullptr;
            ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_RadiopharmaceuticalInformationSequence, item, 0).good());
            put(*item, DCM_RadiopharmaceuticalStartTime, "093000.00");
            put(*item, DCM_RadionuclideTotalDose, "350000000");
            put(*item, DCM_RadionuclideHalfLife, "6586.2");
        });
    const Reading truth = pydicom_reading(folder);
    ASSERT_TRUE(truth.suv_factor);
    const LoadedStudy study = expect_like_pydicom(folder, truth);
    ASSERT_FALSE(study.series.empty());
    ASSERT_TRUE(study.series[0].suv_factor);
    const volume::Volume& v = *study.volume;
    EXPECT_EQ(v.max_value, 32767);
    const double suv_max = v.real_value(v.max_value) * *study.series[0].suv_factor;
    const double truth_max = *std::max_element(truth.real.begin(), truth.real.end()) * *truth.suv_factor;
    EXPECT_NEAR(suv_max, truth_max, 1e-3 * truth_max);

    // The image information shows the range in Bq/mL and the step.
    const std::string info = imginfo::describe(study.series[0], v).text();
    EXPECT_NE(info.find(" to 300000\n"), std::string::npos) << info;
    EXPECT_NE(info.find(fmt::format("Value scale: {} per stored step\n", text::plain(v.value_scale))),
              std::string::npos)
        << info;

    // The driver shows the scale; the value range stays in voxel units.
    const auto j = dev("series " + qrv::testing::quoted(folder));
    EXPECT_NEAR(std::stod(j["value_scale"].get<std::string>()), v.value_scale, 1e-12);
    EXPECT_EQ(j["value_range"][1], 32767);
    EXPECT_EQ(dev("load " + qrv::testing::quoted(folder))["volume"]["value_scale"], j["value_scale"]);
}

// The real PET of a soft-tissue sarcoma study: each of its 51 slices has its own Rescale Slope
// (2.6e-5 to 3.1e-4), so one 16-bit step for the volume is coarser than most files' own. Every
// voxel's value read from the volume is within half its own slice's step of pydicom's, while the
// 16-bit voxels alone are not (which the check must be able to see).
TEST(LoaderFidelityExt, RealPetKeepsEachValueWithinItsSlicesStep) {
    const fs::path folder = fs::path(qrv::testing::real_data_dir()) / "mirp-sts003" / "PET" / "image";
    TempDir dir;
    const std::string script = R"(
import sys, glob, numpy as np, pydicom
ds = [pydicom.dcmread(f) for f in glob.glob(sys.argv[1] + '/*')]
n = np.cross([float(x) for x in ds[0].ImageOrientationPatient[:3]], [float(x) for x in ds[0].ImageOrientationPatient[3:]])
ds.sort(key=lambda d: float(np.dot(n, [float(x) for x in d.ImagePositionPatient])))
v = np.stack([d.pixel_array.astype(np.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in ds])
step = np.concatenate([np.full(d.Rows * d.Columns, abs(float(d.RescaleSlope))) for d in ds])
np.stack([v.ravel(), step]).astype('<f8').tofile(sys.argv[2])
print(len(ds))
)";
    const fs::path raw = dir / "pet.f64";
    auto [rc, out] = run(fmt::format("/usr/bin/python3 -c {} {} {}", qrv::testing::quoted(script),
                                     qrv::testing::quoted(folder), qrv::testing::quoted(raw)));
    ASSERT_EQ(rc, 0) << out;
    std::vector<double> both(fs::file_size(raw) / sizeof(double));
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(both.data()), static_cast<std::streamsize>(both.size() * sizeof(double)));
    const std::size_t n = both.size() / 2;
    ASSERT_GT(n, 0u);

    progress::Progress progress;
    const auto study = load_directory(folder, progress);
    ASSERT_TRUE(study) << study.error().chain();
    const volume::Volume& v = *study->volume;
    ASSERT_EQ(v.voxels.size(), n);
    ASSERT_EQ(v.real_voxels.size(), n);
    double worst = 0.0;  // in units of the voxel's own step
    std::size_t coarse = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double truth = both[i], step = both[n + i];
        worst = std::max(worst, std::abs(v.real_at(i) - truth) / step);
        coarse += std::abs(v.real_value(v.voxels[i]) - truth) > 0.5 * step;
    }
    std::printf(
        "real PET: worst %.3g of its own slice's step from pydicom; the 16-bit voxels alone miss the half "
        "step at %zu of %zu voxels\n",
        worst, coarse, n);
    EXPECT_LE(worst, 0.5) << "worst departure from pydicom, in own slice steps";
    EXPECT_GT(coarse, n / 10) << "the 16-bit voxels alone should be coarser than the files";
    const auto warned = std::find_if(study->warnings.begin(), study->warnings.end(), [](const std::string& w) {
        return w.find("kept as its file stores it") != std::string::npos;
    });
    EXPECT_NE(warned, study->warnings.end());
}

// MONOCHROME1 slices keep their stored values; the volume says it is MONOCHROME1 (for a display
// to invert) only when every slice is, and the warning says how it is shown.
TEST(LoaderFidelity, MonochromeOneIsFlaggedForDisplayAndKeptAsStored) {
    struct Case {
        int inverted;  // of 3 slices
        bool flagged;
        const char* says;
    };
    for (const Case c : {Case{3, true, "kept as stored and shown inverted"},
                         Case{1, false, "shown as the others, not inverted"}, Case{0, false, nullptr}}) {
        TempDir dir;
        const auto files =
            write_valued_series(dir / "cr", "CR", 3, [](int i, int j, int k) { return i + 16 * j + 300 * k; }, 1.0);
        for (int k = 0; k < c.inverted; ++k)
            amend(files[static_cast<std::size_t>(k)],
                  [](DcmDataset& ds) { put(ds, DCM_PhotometricInterpretation, "MONOCHROME1"); });
        progress::Progress progress;
        const auto study = load_directory(dir / "cr", progress);
        ASSERT_TRUE(study) << study.error().chain();
        const volume::Volume& v = *study->volume;
        EXPECT_EQ(v.monochrome1, c.flagged) << c.inverted;
        ASSERT_EQ(v.voxels.size(), std::size_t{3 * N * N});
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < N * N; ++i)
                ASSERT_EQ(v.voxels[static_cast<std::size_t>(k * N * N + i)], i + 300 * k) << c.inverted;
        const bool warned = std::any_of(study->warnings.begin(), study->warnings.end(), [&](const std::string& w) {
            return c.says && w.find(c.says) != std::string::npos;
        });
        EXPECT_EQ(warned, c.says != nullptr) << c.inverted;
    }
}

// A tilted PET (positions stepping 15° off the normal, each slice with its own slope): the values
// kept as stored are resampled onto the lattice with the voxels, so each equals the (linear)
// truth at the point of its slice the lattice voxel falls on, within half that slice's step.
TEST(LoaderFidelity, TiltedValuesKeptAsStoredFollowTheResampling) {
    TempDir dir;
    const auto value = [](double i, double j, double k) { return 1000.37 + 13.1 * i + 7.7 * j + 50.3 * k * k; };
    const auto files = write_valued_series(dir / "pt", "PT", 5, [&](int i, int j, int k) { return value(i, j, k); });
    const double shift = std::tan(15.0 * M_PI / 180.0);  // rows per slice
    std::vector<double> slopes;
    for (std::size_t k = 0; k < files.size(); ++k)
        amend(files[k], [&](DcmDataset& ds) {
            put(ds, DCM_ImagePositionPatient, fmt::format("0\\{:.6f}\\{}", shift * double(k), k));
            Float64 slope = 0;
            ASSERT_TRUE(ds.findAndGetFloat64(DCM_RescaleSlope, slope).good());
            slopes.push_back(slope);
        });
    progress::Progress progress;
    const auto study = load_directory(dir / "pt", progress);
    ASSERT_TRUE(study) << study.error().chain();
    const volume::Volume& v = *study->volume;
    ASSERT_EQ(v.real_voxels.size(), v.voxels.size());
    ASSERT_EQ(v.voxels.size(), std::size_t{5 * N * N});
    std::size_t checked = 0;
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i) {
                const double b = j - shift * k;  // the slice's row the lattice voxel lies on
                if (b < 0.0) continue;
                const double got = v.real_at(static_cast<std::size_t>((k * N + j) * N + i));
                ASSERT_NEAR(got, value(i, b, k), 0.5 * slopes[static_cast<std::size_t>(k)] + 1e-4)
                    << i << " " << j << " " << k;
                ++checked;
            }
    EXPECT_GT(checked, std::size_t{4 * N * N});
}

TEST(LoaderFidelityExt, FractionalValuesKeepTheirSteps) {
    TempDir dir;
    // PET in SUV, 0 to 21.7 in steps of 0.001.
    write_valued_series(
        dir / "suv", "PT", 5,
        [](int i, int j, int k) {
            return std::round(21700.0 * ((i * 131 + j * 17 + k * 1009) % 997) / 996.0) / 1000.0;
        },
        0.001);
    const LoadedStudy suv = expect_like_pydicom(dir / "suv", pydicom_reading(dir / "suv"));
    // Far more than the 23 levels whole numbers would leave.
    std::vector<std::int16_t> levels(suv.volume->voxels.begin(), suv.volume->voxels.end());
    std::sort(levels.begin(), levels.end());
    EXPECT_GT(std::unique(levels.begin(), levels.end()) - levels.begin(), 300);

    // MR with slope 0.37.
    write_valued_series(
        dir / "mr", "MR", 4, [](int i, int j, int k) { return 0.37 * ((i * 37 + j * 11 + k * 101) % 1000); }, 0.37);
    expect_like_pydicom(dir / "mr", pydicom_reading(dir / "mr"));

    // The phantom CT is whole numbers: no scale, and the voxels are pydicom's integers.
    const auto ct = dev("series " + qrv::testing::quoted(testing::phantom()));
    EXPECT_EQ(ct["value_scale"], "1");
    const std::string script = R"(
import sys, glob, hashlib, numpy as np, pydicom
ds = [pydicom.dcmread(f) for f in sorted(glob.glob(sys.argv[1] + '/CT_*.dcm'))]
ds.sort(key=lambda d: float(d.ImagePositionPatient[2]))
v = np.stack([d.pixel_array.astype(np.int32) * int(d.RescaleSlope) + int(d.RescaleIntercept) for d in ds])
print(hashlib.sha256(v.astype('<i2').tobytes()).hexdigest())
)";
    auto [rc, out] = run(fmt::format("/usr/bin/python3 -c {} {}", qrv::testing::quoted(script),
                                     qrv::testing::quoted(testing::phantom())));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(ct["voxels_sha256"], std::string(text::trim(out)));
}

// The gapped CT of eight slices: each lands on its own plane, and a structure contoured on
// every slice rasterises inside the volume on all eight.
TEST(LoaderFidelityExt, GappedCtKeepsItsStructure) {
    TempDir dir;
    const std::vector<double> z = {1, 4, 7, 97, 100, 103, 115, 148};
    for (std::size_t k = 0; k < z.size(); ++k) {
        SliceSpec s;
        s.rows = N;
        s.cols = N;
        s.pixel_spacing = "1\\1";
        s.position = qrv::testing::z_position(z[k]);
        s.slope = "1";
        s.intercept = "-1024";
        for (int i = 0; i < N * N; ++i) s.values.push_back(static_cast<std::uint16_t>(1000 + 10 * k));
        write_slice(dir / fmt::format("CT_{:02}.dcm", k), s);
    }
    // The structure set, written by pydicom: a square 3.5..8.5 mm (5 × 5 voxel centres) on each slice.
    const std::string script = R"(
import sys, json, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
z = json.loads(sys.argv[2])
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.481.3'
meta.MediaStorageSOPInstanceUID = generate_uid()
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset()
ds.file_meta = meta
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
ds.Modality = 'RTSTRUCT'
ds.PatientID = 'QRV-1'
ds.StudyInstanceUID = '1.2.826.0.1.3680043.8.498.76'
ds.SeriesInstanceUID = generate_uid()
ds.StructureSetLabel = 'Gapped'
roi = Dataset(); roi.ROINumber = 1; roi.ROIName = 'Box'; roi.ReferencedFrameOfReferenceUID = '1.2.826.0.1.3680043.8.498.78'
ds.StructureSetROISequence = Sequence([roi])
contours = []
for zz in z:
    c = Dataset(); c.ContourGeometricType = 'CLOSED_PLANAR'; c.NumberOfContourPoints = 4
    c.ContourData = [3.5, 3.5, zz, 8.5, 3.5, zz, 8.5, 8.5, zz, 3.5, 8.5, zz]
    contours.append(c)
rc = Dataset(); rc.ReferencedROINumber = 1; rc.ContourSequence = Sequence(contours)
ds.ROIContourSequence = Sequence([rc])
ds.save_as(sys.argv[1], write_like_original=False)
)";
    auto [rc, out] = run(fmt::format("/usr/bin/python3 -c {} {} '[1,4,7,97,100,103,115,148]'",
                                     qrv::testing::quoted(script), qrv::testing::quoted(dir / "RS.dcm")));
    ASSERT_EQ(rc, 0) << out;
    const auto j = dev("combine " + qrv::testing::quoted(dir.path()) + " union Box");
    EXPECT_EQ(j["voxels"], 8 * 25) << j.dump();
    const auto series = dev("series " + qrv::testing::quoted(dir.path()));
    EXPECT_EQ(series["dims"], (nlohmann::json{N, N, 50}));
}

}  // namespace
}  // namespace qrv::loader
