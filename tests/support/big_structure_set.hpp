// A large RT Structure Set written by the export toolkit, for tests of how the readers report
// progress and answer a cancel on one file that takes seconds to read.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "support/rt_fixture.hpp"

namespace qrv::testing {

// Writes `rois` ROIs of `contours` closed contours each, every contour a ring of `points` points
// at its own height, with the patient and frame of reference the phantom's files would not share.
inline void write_big_structure_set(const std::filesystem::path& path, int rois, int contours, int points) {
    namespace de = dicom_export;
    auto ds = de::new_dataset();
    de::put_str(*ds, DCM_SOPClassUID, de::Vr::UI, UID_RTStructureSetStorage);
    de::put_str(*ds, DCM_Modality, de::Vr::CS, "RTSTRUCT");
    de::put_str(*ds, DCM_PatientName, de::Vr::PN, "Big^Set");
    de::put_str(*ds, DCM_PatientID, de::Vr::LO, "BIG0001");
    de::put_str(*ds, DCM_StudyInstanceUID, de::Vr::UI, de::new_uid());
    de::put_str(*ds, DCM_SeriesInstanceUID, de::Vr::UI, de::new_uid());
    de::put_str(*ds, DCM_StructureSetLabel, de::Vr::SH, "big");
    std::vector<de::ItemPtr> defs, roi_items;
    for (int r = 0; r < rois; ++r) {
        auto def = de::new_item();
        de::put_is(*def, DCM_ROINumber, r + 1);
        de::put_str(*def, DCM_ROIName, de::Vr::LO, fmt::format("roi {}", r + 1));
        defs.push_back(std::move(def));
        std::vector<de::ItemPtr> items;
        items.reserve(static_cast<std::size_t>(contours));
        for (int c = 0; c < contours; ++c) {
            auto item = de::new_item();
            de::put_str(*item, DCM_ContourGeometricType, de::Vr::CS, "CLOSED_PLANAR");
            std::string data;
            data.reserve(static_cast<std::size_t>(points) * 24);
            for (int p = 0; p < points; ++p) {
                if (p > 0) data += '\\';
                data += fmt::format("{}.{}\\{}.{}\\{}", 10 + r + p % 7, p % 10, 20 + p % 5, (p * 3) % 10, c % 400);
            }
            de::put_str(*item, DCM_ContourData, de::Vr::DS, data);
            items.push_back(std::move(item));
        }
        auto roi = de::new_item();
        de::put_is(*roi, DCM_ReferencedROINumber, r + 1);
        de::put_seq(*roi, DCM_ContourSequence, std::move(items));
        roi_items.push_back(std::move(roi));
    }
    de::put_seq(*ds, DCM_StructureSetROISequence, std::move(defs));
    de::put_seq(*ds, DCM_ROIContourSequence, std::move(roi_items));
    save(std::move(ds), path, UID_RTStructureSetStorage);
}

}  // namespace qrv::testing
