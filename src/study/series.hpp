// The records of image series and their patient fields, read from one header, and the PET SUV
// factor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/elements.hpp"

class DcmItem;

namespace qrv::loader {

// ---- series records -------------------------------------------------------------------------

// The patient and study texts of a load; each is empty when its element is absent.
struct PatientMeta {
    std::string patient_name;
    std::string patient_id;
    std::string study_date;
    std::string study_description;
    std::string study_id;
    bool operator==(const PatientMeta&) const = default;
};

// One image series. Every field but `files` comes from the series' first file in path order.
struct SeriesInfo {
    std::string series_instance_uid;
    std::string modality;
    std::string description;
    std::string patient_id;
    std::string patient_name;
    std::string patient_birth_date;
    std::string study_instance_uid;
    std::string study_date;
    std::string study_description;
    std::string study_id;
    std::string frame_of_reference_uid;
    std::optional<std::int64_t> series_number;
    std::optional<std::int64_t> temporal_position;
    std::optional<double> suv_factor;       // grams per becquerel (PET body-weight SUV)
    std::string units;                      // PET Units as stored ("BQML", "GML", …); empty elsewhere
    std::string character_set;              // Specific Character Set of the texts above, as declared
    std::vector<std::filesystem::path> files;  // every file of the series, in path order
    // Distinct Image Positions among the files' headers (copies of a slice count once); 0 when no
    // header gave one, and then the file count is all there is.
    std::size_t slice_positions = 0;
    bool operator==(const SeriesInfo&) const = default;
};

// The five patient and study texts of one header.
PatientMeta patient_meta_of(DcmItem& ds);

// A series record made from one file's header, with `files` holding that path alone.
SeriesInfo series_info_of(DcmItem& ds, const std::filesystem::path& path);
SeriesInfo series_info_of(const elements::FastItem& ds, const std::filesystem::path& path);

// Seconds after midnight of a DICOM time of day ("14:05:30.5" and "140530.5" read alike);
// nothing when fewer than six digits or stops remain.
std::optional<double> tm_seconds(std::string_view text);

// Body-weight SUV factor (g/Bq) from the weight (kg), the injected dose (Bq), the half-life (s)
// and the time from injection to the series (s). A negative elapsed time means the injection
// was on the previous day. Nothing for non-positive inputs or more than six hours.
std::optional<double> suv_bw_factor(double weight_kg, double dose_bq, double half_life_s, double elapsed_s);

// The SUV factor of one header: only for PT with Units BQML and complete dose information.
std::optional<double> suv_factor_of(DcmItem& ds);

}  // namespace qrv::loader
