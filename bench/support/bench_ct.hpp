// Writes 512×512 CT slices for the benchmarks: a disc of soft tissue with some texture, 2.5 mm
// apart, 12 bits stored.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/par.hpp"

namespace qrv_bench {

// Makes synthetic DICOM CT series on disk for the benchmarks to load. write_ct_slice builds one
// slice in memory and saves it, with its height and texture depending only on the slice index k.
// ensure_4d_ct fans that out over phases and slices in parallel, giving each call its own
// SeriesIds, so the workers share no mutable state. The phase folders must exist before the
// workers start, and the marker file goes last.
inline constexpr int kSize = 512;

// Slices belong to one series only while they carry the same ids. The RT writers take study_uid
// and frame_uid from the same struct, which ties their objects to this CT.
struct SeriesIds {
    std::string series_uid = "1.2.826.0.1.3680043.8.498.990";
    std::string study_uid = "1.2.826.0.1.3680043.8.498.992";
    std::string frame_uid = "1.2.826.0.1.3680043.8.498.991";
    std::string description = "Bench CT";
    int series_number = 1;
};

inline void write_ct_slice(const std::filesystem::path& p, int k, const SeriesIds& ids) {
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    char uid[100];
    ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    ds->putAndInsertString(DCM_Modality, "CT");
    ds->putAndInsertString(DCM_PatientName, "Bench^Phantom");
    ds->putAndInsertString(DCM_PatientID, "BENCH");
    ds->putAndInsertString(DCM_StudyInstanceUID, ids.study_uid.c_str());
    ds->putAndInsertString(DCM_SeriesInstanceUID, ids.series_uid.c_str());
    ds->putAndInsertString(DCM_SeriesDescription, ids.description.c_str());
    ds->putAndInsertString(DCM_SeriesNumber, std::to_string(ids.series_number).c_str());
    ds->putAndInsertString(DCM_FrameOfReferenceUID, ids.frame_uid.c_str());
    // Slice 0 lies at z = -375 and slice 150 at z = 0; slice_z in bench_rt.hpp repeats this
    // formula and must change with it.
    ds->putAndInsertString(DCM_ImagePositionPatient, fmt::format("-250\\-250\\{}", -375.0 + 2.5 * k).c_str());
    ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    ds->putAndInsertString(DCM_PixelSpacing, "0.9765625\\0.9765625");
    ds->putAndInsertString(DCM_SliceThickness, "2.5");
    // HU is the stored value minus 1024, so the background's 24 reads as -1000 HU, which is air.
    ds->putAndInsertString(DCM_RescaleIntercept, "-1024");
    ds->putAndInsertString(DCM_RescaleSlope, "1");
    ds->putAndInsertString(DCM_WindowCenter, "40");
    ds->putAndInsertString(DCM_WindowWidth, "400");
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertUint16(DCM_Rows, kSize);
    ds->putAndInsertUint16(DCM_Columns, kSize);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 12);
    ds->putAndInsertUint16(DCM_HighBit, 11);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> px(kSize * kSize);
    // Seeding with k makes a slice's noise repeatable whichever thread writes it; slice k has the
    // same pixels in every phase.
    std::mt19937 rng(static_cast<unsigned>(k));
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const int dx = x - kSize / 2, dy = y - kSize / 2;
            const bool body = dx * dx + dy * dy < 200 * 200;
            // The body spans 1000 to 1206 (1000 + 199 + 7), or -24 to 182 HU, well inside the 12
            // bits' limit of 4095.
            px[y * kSize + x] = static_cast<Uint16>((body ? 1000 + (x + y + k) % 200 : 24) + rng() % 8);
        }
    ds->putAndInsertUint16Array(DCM_PixelData, px.data(), px.size());
    if (file.saveFile(p.c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
}

// The load benchmark's 4D CT folder in the temporary folder: PHASES series "CT {p}%" of SLICES
// slices in ph00/, ph01/, …; written once (a marker file says it is complete) and reused.
inline std::filesystem::path ensure_4d_ct(int phases, int slices) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-4d-{}x{}", phases, slices);
    // The marker sits beside the folder, so a scan of the folder finds only slices.
    const fs::path marker = dir.string() + ".complete";
    // Only the marker is tested: after changing what write_ct_slice writes, delete it to get new
    // files.
    if (fs::exists(marker)) return dir;
    fs::remove_all(dir);
    for (int ph = 0; ph < phases; ++ph) fs::create_directories(dir / fmt::format("ph{:02}", ph));
    std::printf("writing %d phases of %d slices into %s\n", phases, slices, dir.c_str());
    qrv::par::for_each_index(static_cast<std::size_t>(phases * slices), [&](std::size_t i) {
        // With 150 slices, i = 325 gives phase 2 and slice 25, hence ph02/ct0025.dcm.
        const int ph = static_cast<int>(i) / slices, k = static_cast<int>(i) % slices;
        SeriesIds ids;
        ids.series_uid = fmt::format("1.2.826.0.1.3680043.8.498.1000.{}", ph);
        // Integer division: 10 phases give 0, 10, … 90, and 3 give 0, 33 and 66.
        ids.description = fmt::format("CT {}%", ph * 100 / phases);
        ids.series_number = 100 + ph;
        write_ct_slice(dir / fmt::format("ph{:02}/ct{:04}.dcm", ph, k), k, ids);
    });
    // A failed save aborts before this point, so the next run finds no marker, clears the folder
    // and starts over.
    std::ofstream(marker) << "ok\n";
    return dir;
}

}  // namespace qrv_bench
