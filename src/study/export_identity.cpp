#include "study/export_identity.hpp"

#include <dcmtk/dcmdata/dcdeftag.h>

#include "base/text.hpp"

namespace qrv::dicom_export {

ExportParams for_study(const loader::LoadedStudy& study) { return for_study(study, today()); }

ExportParams for_study(const loader::LoadedStudy& study, const DateTime& now) {
    const std::string_view date = text::trim(study.meta.study_date);
    const std::string series_description =
        study.active_series < study.series.size() ? study.series[study.active_series].description : std::string();
    ExportParams p;
    p.fields = {
        ExportField::of(DCM_PatientName, Vr::PN, "PatientName", study.meta.patient_name),
        ExportField::of(DCM_PatientID, Vr::LO, "PatientID", study.meta.patient_id),
        ExportField::of(DCM_PatientBirthDate, Vr::DA, "PatientBirthDate", ""),
        ExportField::of(DCM_PatientSex, Vr::CS, "PatientSex", "O"),
        ExportField::of(DCM_StudyID, Vr::SH, "StudyID", "1"),
        ExportField::of(DCM_StudyDescription, Vr::LO, "StudyDescription", study.meta.study_description),
        ExportField::of(DCM_StudyDate, Vr::DA, "StudyDate", date.empty() ? now.date : std::string(date)),
        ExportField::of(DCM_StudyTime, Vr::TM, "StudyTime", now.time),
        ExportField::of(DCM_AccessionNumber, Vr::SH, "AccessionNumber", ""),
        ExportField::of(DCM_ReferringPhysicianName, Vr::PN, "ReferringPhysicianName", ""),
        ExportField::of(DCM_SeriesDescription, Vr::LO, "SeriesDescription", series_description),
        ExportField::of(DCM_InstitutionName, Vr::LO, "InstitutionName", ""),
        ExportField::of(DCM_StationName, Vr::SH, "StationName", ""),
        ExportField::of(DCM_Manufacturer, Vr::LO, "Manufacturer", "quorvia"),
        ExportField::of(DCM_ManufacturerModelName, Vr::LO, "ManufacturerModelName", "DICOM export"),
    };
    return p;
}

}  // namespace qrv::dicom_export
