// Summary model of a treatment plan (RT Plan or RT Ion Plan): identity, prescription,
// fractionation and per-beam geometry and dose figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "geometry/geometry.hpp"

namespace qrv::rtplan {

struct BeamInfo {
    int32_t number = -1;
    std::string name;
    std::string radiation_type;  // PHOTON, ELECTRON, PROTON, ...
    std::string delivery_type;   // "TREATMENT", ...
    std::string scan_mode;       // ion beams only
    std::size_t control_points = 0;
    std::optional<double> gantry_angle;             // degrees, first control point
    std::optional<double> couch_angle;              // degrees, first control point
    std::optional<geometry::Vec3> isocenter;        // patient mm, first control point
    std::optional<double> energy_min;               // over all control points
    std::optional<double> energy_max;
    std::optional<double> meterset;                 // from the first fraction group
    std::optional<double> beam_dose;                // Gy, from the first fraction group

    bool operator==(const BeamInfo&) const = default;
};

struct PlanInfo {
    std::string label;
    std::string name;
    std::string date;  // DICOM DA as stored
    std::string kind;  // "Ion", "Photon/Electron", or empty without beams
    std::string sop_instance_uid;
    std::string series_instance_uid;
    std::string study_instance_uid;
    std::string patient_name;  // as stored in the file, "" when absent
    std::string patient_id;
    // The study texts the file names ("" when absent): they title a study that no image series
    // of the load names.
    std::string study_description;
    std::string study_date;
    std::string study_id;
    std::string referenced_structure_set_uid;
    std::optional<double> prescription_dose;  // Gy
    std::optional<int32_t> fractions;
    std::vector<BeamInfo> beams;
    std::filesystem::path path;  // the file it was read from; empty when built here

    bool operator==(const PlanInfo&) const = default;
};

// Reads one RT Plan or RT Ion Plan file. Lenient: every attribute is optional. Beams come from
// Ion Beam Sequence when the file has one (even empty), else from Beam Sequence, in file order.
// Fails only when the file cannot be opened: "open RTPLAN {path}: …".
Result<PlanInfo> load(const std::filesystem::path& path);

}  // namespace qrv::rtplan
