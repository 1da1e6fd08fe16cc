// Writes the RT objects that go with the benchmarks' 512×512 CT (bench_ct.hpp): a structure set of
// given ROIs and a dose grid of 2.5 mm voxels filled from a function of the patient position.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "rt/rt_writers.hpp"
#include "support/bench_ct.hpp"

namespace qrv_bench {

// The CT's slice planes: z = −375 + 2.5·k.
inline double slice_z(int k) { return -375.0 + 2.5 * k; }

// A circle of `points` points about (cx, cy) on the plane z.
inline qrv::rtstruct::Contour circle(double cx, double cy, double r, double z, int points = 128) {
    qrv::rtstruct::Contour c;
    c.geometric_type = "CLOSED_PLANAR";
    for (int p = 0; p < points; ++p) {
        const double a = p * 2.0 * std::numbers::pi / points;
        c.points.push_back({cx + r * std::cos(a), cy + r * std::sin(a), z});
    }
    return c;
}

// A sphere as circles on the slice planes it crosses.
inline void add_sphere(qrv::rtstruct::Roi& roi, double cx, double cy, double cz, double radius, int slices) {
    for (int k = 0; k < slices; ++k) {
        const double dz = slice_z(k) - cz;
        if (std::abs(dz) >= radius) continue;
        roi.contours.push_back(circle(cx, cy, std::sqrt(radius * radius - dz * dz), slice_z(k)));
    }
}

// The RT Structure Set of `rois` on the series `ids`.
inline void write_structure_set(const std::filesystem::path& path, const SeriesIds& ids,
                                std::vector<qrv::rtstruct::Roi> rois, const std::string& label) {
    namespace de = qrv::dicom_export;
    qrv::rtstruct::StructureSet set;
    set.label = label;
    set.frame_of_reference_uid = ids.frame_uid;
    set.rois = std::move(rois);
    de::ExportParams params;
    const auto now = de::today();
    const de::Ctx ctx{ids.study_uid, ids.frame_uid, now.date, now.time, params};
    de::ImageRef ref;
    auto ds = de::build_rtstruct(set, ctx, 2, de::new_uid(), ref);
    if (!de::write_object(std::move(ds), de::RTSTRUCT_STORAGE, path)) std::abort();
}

// The first voxel centre of the bench CT's dose grid.
inline constexpr std::array<double, 3> kDoseFirst{-248.75, -248.75, -375.0};

// RTDOSE: n × n × n voxels of 2.5 mm from the first centre `first` (over the bench CT by default),
// dose(x, y, z) in Gy stored as 32-bit integers of 0.001 Gy.
inline void write_dose_grid(const std::filesystem::path& path, const SeriesIds& ids, int n,
                            const std::function<double(double, double, double)>& dose,
                            const std::array<double, 3>& first = kDoseFirst) {
    DcmFileFormat file;
    DcmDataset* ds = file.getDataset();
    char uid[100];
    ds->putAndInsertString(DCM_SOPClassUID, UID_RTDoseStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    ds->putAndInsertString(DCM_Modality, "RTDOSE");
    ds->putAndInsertString(DCM_PatientName, "Bench^Phantom");
    ds->putAndInsertString(DCM_PatientID, "BENCH");
    ds->putAndInsertString(DCM_StudyInstanceUID, ids.study_uid.c_str());
    ds->putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
    ds->putAndInsertString(DCM_FrameOfReferenceUID, ids.frame_uid.c_str());
    ds->putAndInsertString(DCM_ImagePositionPatient, fmt::format("{}\\{}\\{}", first[0], first[1], first[2]).c_str());
    ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    ds->putAndInsertString(DCM_PixelSpacing, "2.5\\2.5");
    std::string offsets;
    for (int k = 0; k < n; ++k) {
        if (k) offsets += '\\';
        offsets += fmt::format("{}", 2.5 * k);
    }
    ds->putAndInsertString(DCM_GridFrameOffsetVector, offsets.c_str());
    ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(n).c_str());
    ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_GridFrameOffsetVector);
    ds->putAndInsertString(DCM_DoseUnits, "GY");
    ds->putAndInsertString(DCM_DoseType, "PHYSICAL");
    ds->putAndInsertString(DCM_DoseSummationType, "PLAN");
    ds->putAndInsertString(DCM_DoseGridScaling, "0.001");
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(n));
    ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(n));
    ds->putAndInsertUint16(DCM_BitsAllocated, 32);
    ds->putAndInsertUint16(DCM_BitsStored, 32);
    ds->putAndInsertUint16(DCM_HighBit, 31);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // 32-bit values as 16-bit words, low word first (little endian).
    const auto un = static_cast<std::size_t>(n);
    std::vector<Uint16> words(2 * un * un * un);
    qrv::par::for_each_index(un, [&](std::size_t k) {
        for (std::size_t j = 0; j < un; ++j)
            for (std::size_t i = 0; i < un; ++i) {
                const double x = first[0] + 2.5 * static_cast<double>(i), y = first[1] + 2.5 * static_cast<double>(j);
                const double z = first[2] + 2.5 * static_cast<double>(k);
                const auto v = static_cast<Uint32>(std::lround(std::max(0.0, dose(x, y, z)) * 1000.0));
                const std::size_t at = 2 * ((k * un + j) * un + i);
                words[at] = static_cast<Uint16>(v & 0xFFFFu);
                words[at + 1] = static_cast<Uint16>(v >> 16);
            }
    });
    if (ds->putAndInsertUint16Array(DCM_PixelData, words.data(), words.size()).bad()) std::abort();
    if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
}

}  // namespace qrv_bench
