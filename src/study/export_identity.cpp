#include "study/export_identity.hpp"

#include "base/text.hpp"

namespace qrv::dicom_export {

ExportParams for_study(const loader::LoadedStudy& study) { return for_study(study, today()); }

ExportParams for_study(const loader::LoadedStudy& study, const DateTime& now) {
    const std::string_view date = text::trim(study.meta.study_date);
    const std::string series_description =
        study.active_series < study.series.size() ? study.series[study.active_series].description : std::string();
    struct Row {
        const char* keyword;
        uint16_t group, element;
        Vr vr;
        std::string value;
    };
    const Row rows[] = {
        {"PatientName", 0x0010, 0x0010, Vr::PN, study.meta.patient_name},
        {"PatientID", 0x0010, 0x0020, Vr::LO, study.meta.patient_id},
        {"PatientBirthDate", 0x0010, 0x0030, Vr::DA, ""},
        {"PatientSex", 0x0010, 0x0040, Vr::CS, "O"},
        {"StudyID", 0x0020, 0x0010, Vr::SH, "1"},
        {"StudyDescription", 0x0008, 0x1030, Vr::LO, study.meta.study_description},
        {"StudyDate", 0x0008, 0x0020, Vr::DA, date.empty() ? now.date : std::string(date)},
        {"StudyTime", 0x0008, 0x0030, Vr::TM, now.time},
        {"AccessionNumber", 0x0008, 0x0050, Vr::SH, ""},
        {"ReferringPhysicianName", 0x0008, 0x0090, Vr::PN, ""},
        {"SeriesDescription", 0x0008, 0x103E, Vr::LO, series_description},
        {"InstitutionName", 0x0008, 0x0080, Vr::LO, ""},
        {"StationName", 0x0008, 0x1010, Vr::SH, ""},
        {"Manufacturer", 0x0008, 0x0070, Vr::LO, "quorvia"},
        {"ManufacturerModelName", 0x0008, 0x1090, Vr::LO, "DICOM export"},
    };
    ExportParams p;
    for (const auto& r : rows) p.fields.push_back({r.value, r.value, r.keyword, r.group, r.element, true, r.vr});
    return p;
}

}  // namespace qrv::dicom_export
