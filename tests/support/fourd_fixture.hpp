// A generated 4D CT on disk: copies of the phantom's CT series, one per breathing phase, with the
// target shifted along y phase by phase, each series described "CT {p}%", all in one study and
// one frame of reference. Optional average and MIP series are further copies of phase 0.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dicom/dicom_export.hpp"
#include "rt/gen_test_data.hpp"

namespace qrv::testing {

struct FourDFixture {
    std::vector<std::string> series_uids;  // per phase, then the derived series
    std::string study_uid;
};

// Rewrites the identity of every CT file of `dir` and moves them into `out` with a prefix.
inline void restamp_series(const std::filesystem::path& dir, const std::filesystem::path& out,
                           const std::string& prefix, const std::string& description, const std::string& series_uid,
                           const std::string& study_uid, const std::string& frame_uid, int series_number) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("CT_", 0) != 0) continue;
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(e.path().c_str()).good());
        ff.loadAllDataIntoMemory();
        DcmDataset& ds = *ff.getDataset();
        ds.putAndInsertString(DCM_SeriesDescription, description.c_str());
        ds.putAndInsertString(DCM_SeriesInstanceUID, series_uid.c_str());
        ds.putAndInsertString(DCM_StudyInstanceUID, study_uid.c_str());
        ds.putAndInsertString(DCM_FrameOfReferenceUID, frame_uid.c_str());
        ds.putAndInsertString(DCM_SeriesNumber, std::to_string(series_number).c_str());
        const std::string sop = dicom_export::new_uid();
        ds.putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
        ff.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop.c_str());
        ASSERT_TRUE(ff.saveFile((out / (prefix + name)).c_str(), EXS_LittleEndianExplicit).good());
    }
}

// Writes `phases` phase series (percentages 0, 100/phases, …) into `out`, plus "CT AVG" and
// "CT MIP" series when `derived` is set. Files are named P{phase}_CT_nnn.dcm, AVG_…, MIP_….
inline FourDFixture make_4d_ct(const std::filesystem::path& out, int phases, bool derived) {
    namespace fs = std::filesystem;
    FourDFixture fx;
    fx.study_uid = dicom_export::new_uid();
    const std::string frame_uid = dicom_export::new_uid();
    fs::create_directories(out);
    const fs::path scratch = out / ".scratch";
    auto one = [&](const std::string& prefix, const std::string& description, double shift, int number) {
        fs::remove_all(scratch);
        gen_test_data::GenParams p;
        p.extras = false;
        p.target_shift_y = shift;
        auto n = gen_test_data::generate(scratch, p, [](std::string_view) {});
        EXPECT_TRUE(n) << fmt::format("{:#}", n.error());
        const std::string uid = dicom_export::new_uid();
        fx.series_uids.push_back(uid);
        restamp_series(scratch, out, prefix, description, uid, fx.study_uid, frame_uid, number);
    };
    for (int i = 0; i < phases; ++i) {
        const int pct = i * 100 / phases;
        // A breathing-like motion: up to 8 mm at mid-cycle.
        const double shift = 8.0 * (1.0 - std::abs(double(pct) - 50.0) / 50.0);
        one(fmt::format("P{:02d}_", i), fmt::format("CT {}%", pct), shift, 100 + i);
    }
    if (derived) {
        one("AVG_", "CT AVG", 4.0, 200);
        one("MIP_", "CT MIP", 4.0, 201);
    }
    fs::remove_all(scratch);
    return fx;
}

}  // namespace qrv::testing
