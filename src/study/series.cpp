/*
 * Reads one DICOM header into a series record, a set of patient texts or a PET SUV factor. The
 * record and the factor come from templates, so a DCMTK data set (wrapped as a ToolkitItem) and a
 * FastItem go through the same steps and follow the same rules. The factor runs from the header's
 * texts through tm_seconds to suv_bw_factor, and a missing or unreadable value on the way gives
 * nothing instead of an error.
 */
#include "study/series.hpp"

#include <charconv>
#include <cmath>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace qrv::loader {

namespace fs = std::filesystem;
using elements::text_in;
using elements::wide_i32;

namespace {
std::string text_of(DcmItem& ds, const DcmTagKey& tag) { return elements::str_of(ds, tag).value_or(std::string()); }

// Stops at the first condition that fails, so a factor exists only when the header gives
// everything the formula needs. Dose, half-life and start time are taken from the sequence's first
// item alone.
template <class Item>
std::optional<double> suv_factor_in(const Item& ds) {
    if (ds.str(DCM_Modality) != "PT") return std::nullopt;
    if (ds.str(DCM_Units) != "BQML") return std::nullopt;
    auto weight = ds.f64(DCM_PatientWeight);
    if (!weight) return std::nullopt;
    auto first = ds.first_item(DCM_RadiopharmaceuticalInformationSequence);
    if (!first) return std::nullopt;
    auto dose = first->f64(DCM_RadionuclideTotalDose);
    auto half_life = first->f64(DCM_RadionuclideHalfLife);
    auto start_text = first->str(DCM_RadiopharmaceuticalStartTime);
    if (!dose || !half_life || !start_text) return std::nullopt;
    auto start = tm_seconds(*start_text);
    if (!start) return std::nullopt;
    // A Series Time that is present but unreadable does not fall back to the Acquisition Time.
    auto series_text = ds.str(DCM_SeriesTime);
    if (!series_text) series_text = ds.str(DCM_AcquisitionTime);
    if (!series_text) return std::nullopt;
    auto series_time = tm_seconds(*series_text);
    if (!series_time) return std::nullopt;
    // Both times are times of day without a date, so the difference turns negative across
    // midnight: injection at 23:30:00 (84600) and series at 00:30:00 (1800) give -82800, which
    // suv_bw_factor turns into 3600.
    return suv_bw_factor(*weight, *dose, *half_life, *series_time - *start);
}

template <class Item>
SeriesInfo series_info_in(const Item& ds, const fs::path& path) {
    SeriesInfo s;
    s.series_instance_uid = text_in(ds, DCM_SeriesInstanceUID);
    s.modality = text_in(ds, DCM_Modality);
    s.description = text_in(ds, DCM_SeriesDescription);
    s.patient_id = text_in(ds, DCM_PatientID);
    s.patient_name = text_in(ds, DCM_PatientName);
    s.patient_birth_date = text_in(ds, DCM_PatientBirthDate);
    s.study_instance_uid = text_in(ds, DCM_StudyInstanceUID);
    s.study_date = text_in(ds, DCM_StudyDate);
    s.study_description = text_in(ds, DCM_StudyDescription);
    s.study_id = text_in(ds, DCM_StudyID);
    s.frame_of_reference_uid = text_in(ds, DCM_FrameOfReferenceUID);
    s.series_number = wide_i32(ds, DCM_SeriesNumber);
    s.temporal_position = wide_i32(ds, DCM_TemporalPositionIdentifier);
    s.suv_factor = suv_factor_in(ds);
    s.units = text_in(ds, DCM_Units);
    s.character_set = text_in(ds, DCM_SpecificCharacterSet);
    s.files.push_back(path);
    return s;
}
}  // namespace

PatientMeta patient_meta_of(DcmItem& ds) {
    return PatientMeta{text_of(ds, DCM_PatientName), text_of(ds, DCM_PatientID), text_of(ds, DCM_StudyDate),
                       text_of(ds, DCM_StudyDescription), text_of(ds, DCM_StudyID)};
}

SeriesInfo series_info_of(DcmItem& ds, const fs::path& path) {
    return series_info_in(elements::ToolkitItem{&ds}, path);
}
SeriesInfo series_info_of(const elements::FastItem& ds, const fs::path& path) { return series_info_in(ds, path); }

// Keeps digits and stops only, then cuts by position: two characters of hours, two of minutes, the
// rest seconds. "14:05:30.5" becomes "140530.5" and gives 50400 + 300 + 30.5 = 50730.5.
std::optional<double> tm_seconds(std::string_view text) {
    std::string kept;
    for (char c : text)
        if ((c >= '0' && c <= '9') || c == '.') kept += c;
    if (kept.size() < 6) return std::nullopt;
    auto part = [](std::string_view s) -> std::optional<double> {
        double v = 0.0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
        // The whole part must be consumed: seconds of "30.5.1" stop at the second stop and are
        // refused.
        if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    const std::string_view k(kept);
    auto h = part(k.substr(0, 2));
    auto m = part(k.substr(2, 2));
    auto s = part(k.substr(4));
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s;
}

std::optional<double> suv_bw_factor(double weight_kg, double dose_bq, double half_life_s, double elapsed_s) {
    // Written as "not above 0" so that a NaN input gives nothing as well.
    if (!(weight_kg > 0.0) || !(dose_bq > 0.0) || !(half_life_s > 0.0)) return std::nullopt;
    // One day is added at most, and the six-hour limit then applies: a series 60 s before the
    // injection becomes 86340 s and gives nothing.
    if (elapsed_s < 0.0) elapsed_s += 86400.0;
    if (!(elapsed_s >= 0.0) || elapsed_s > 21600.0) return std::nullopt;
    const double decayed = dose_bq * std::exp2(-elapsed_s / half_life_s);
    // A half-life tiny against the elapsed time can underflow the decayed dose to 0, and the
    // division would then give infinity.
    if (!(decayed > 0.0)) return std::nullopt;
    return weight_kg * 1000.0 / decayed;
}

std::optional<double> suv_factor_of(DcmItem& ds) { return suv_factor_in(elements::ToolkitItem{&ds}); }

}  // namespace qrv::loader
