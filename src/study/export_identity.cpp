/*
 * Fills the default DICOM fields for an export from a loaded study, turning the study's texts into
 * UTF-8 on the way. The patient's and study's texts are decoded by the study's character set, the
 * series description by that of the active series. What is not taken from the study gets a fixed,
 * empty or clock value, and the overload without a time reads the clock itself.
 */
#include "study/export_identity.hpp"

#include <algorithm>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcspchrs.h>

#include "base/text.hpp"

namespace qrv::dicom_export {

ExportParams for_study(const loader::LoadedStudy& study) { return for_study(study, today()); }

// What cannot be converted is read as Latin-1 too.
std::string utf8_of(std::string_view raw, std::string_view declared) {
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(raw);
    declared = text::trim(declared);
    if (declared == "ISO_IR 192") return text::lossy_utf8(raw);
    // ISO_IR 6 is plain ASCII, yet a byte of 0x80 or above is present by now, so that declaration
    // is treated like a missing one.
    if (!declared.empty() && declared != "ISO_IR 6") {
        DcmSpecificCharacterSet to_utf8;
        OFString out;
        // A set DCMTK does not know, or text it cannot convert, falls through to the guess below;
        // the backslash is the separator between DICOM values.
        if (to_utf8.selectCharacterSet(OFString(declared.data(), declared.size())).good() &&
            to_utf8.convertString(OFString(raw.data(), raw.size()), out, "\\").good())
            return std::string(out.c_str(), out.length());
    }
    if (text::lossy_utf8(raw) == raw) return std::string(raw);
    std::string out;
    // Latin-1 codes equal their Unicode code points: byte 0xE9 is appended as U+00E9. The cast
    // keeps such a byte from turning negative where char is signed.
    for (char c : raw) text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

ExportParams for_study(const loader::LoadedStudy& study, const DateTime& now) {
    const std::string_view date = text::trim(study.meta.study_date);
    // An active index past the list's end gives no series, and the description stays empty.
    const loader::SeriesInfo* shown =
        study.active_series < study.series.size() ? &study.series[study.active_series] : nullptr;
    const std::string series_description = shown ? utf8_of(shown->description, shown->character_set) : std::string();
    // The patient's and study's texts are written as read, in the set the written object declares.
    const std::string& set = study.meta_character_set;
    ExportParams p;
    p.fields = {
        ExportField::of(DCM_PatientName, Vr::PN, "PatientName", utf8_of(study.meta.patient_name, set)),
        ExportField::of(DCM_PatientID, Vr::LO, "PatientID", utf8_of(study.meta.patient_id, set)),
        ExportField::of(DCM_PatientBirthDate, Vr::DA, "PatientBirthDate", ""),
        ExportField::of(DCM_PatientSex, Vr::CS, "PatientSex", "O"),
        ExportField::of(DCM_StudyID, Vr::SH, "StudyID", "1"),
        ExportField::of(DCM_StudyDescription, Vr::LO, "StudyDescription", utf8_of(study.meta.study_description, set)),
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
