// In-memory model of an RT Structure Set: regions of interest, each with planar contours in
// patient coordinates. The writers build files from it; the reader fills it from files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/geometry.hpp"

namespace qrv::rtstruct {

// One contour of a ROI: its vertices in order (patient mm).
struct Contour {
    std::vector<geometry::Vec3> points;
    // "CLOSED_PLANAR" for closed polygons, "POINT" for markers, or whatever a file held.
    std::string geometric_type = "CLOSED_PLANAR";
};

// One region of interest.
struct Roi {
    std::string name;
    std::string interpreted_type;  // "EXTERNAL", "PTV", "ORGAN", ...; empty when none
    std::string description;       // empty when none
    std::vector<Contour> contours;
    int32_t number = -1;
    std::array<uint8_t, 3> color{0, 0, 0};  // red, green, blue
    // The file's ROI Generation Description; empty when none. A copy this program made (a
    // structure carried onto another image) says so here, starting with kCopyMark.
    std::string generation_description;

    // The position of a point ROI (marker): nothing when the ROI has no contours, or when a
    // contour is neither of type "POINT" nor a single point; else the first point of the first
    // contour (nothing when that contour is empty).
    std::optional<geometry::Vec3> point() const;
    // Moves a point ROI to `p` (a ROI without contours counts as one): replaces its contours by
    // one "POINT" contour holding `p`. Returns false and changes nothing for any other ROI.
    bool set_point(const geometry::Vec3& p);
};

// How the ROI Generation Description of a copy this program made begins. A ROI another program
// generated (an auto-contouring tool, "AUTOMATIC" as every ROI this program writes) stays a user's
// structure: only this text marks a copy.
inline constexpr std::string_view kCopyMark = "Quorvia copy";

// The ROI Generation Description of a copy carried from `from` (a phase label or a series'
// description; none: the source is not named), at most 64 bytes as the element holds.
std::string copy_description(std::string_view from);
// Whether a generation description (a ROI's, or a segment's description) marks a copy this
// program made: it begins with kCopyMark.
bool is_copy_description(std::string_view description);
// Whether the ROI is a copy this program made (its generation description begins with kCopyMark).
bool is_copy(const Roi& roi);

struct StructureSet {
    std::string label;
    std::string frame_of_reference_uid;
    std::string sop_instance_uid;
    std::string series_instance_uid;
    std::string study_instance_uid;
    std::string patient_name;           // as stored in the file, "" when absent
    std::string patient_id;
    // The study texts the file names ("" when absent): they title a study that no image series
    // of the load names.
    std::string study_description;
    std::string study_date;
    std::string study_id;
    std::string referenced_series_uid;  // the image series the contours were drawn on
    std::string file_name;              // last path component it was read from; empty when built here
    std::filesystem::path path;         // the file it was read from; empty when built here
    std::vector<Roi> rois;
    bool approved = false;
};

// Whether two lists of ROIs are the same, contour point for contour point (a set the program
// changed is no longer what its file holds).
bool same_rois(const std::vector<Roi>& a, const std::vector<Roi>& b);

// Reads one RT Structure Set file. Lenient: every missing attribute takes a default, contours
// without usable points are dropped, ROIs are never dropped. ROIs come sorted by type
// (EXTERNAL, PTV, CTV, GTV, then the rest), then by lower-cased name. Fails only when the file
// cannot be opened: "open RTSTRUCT {path}: …".
Result<StructureSet> load(const std::filesystem::path& path);
// The same, reporting to `sink` the rising share of the load done (the file read, then its
// contours, at least about every hundredth of each) and answering a cancel of `sink` within a
// few elements or contours: the load then fails as cancelled.
Result<StructureSet> load(const std::filesystem::path& path, progress::ProgressSink& sink);

}  // namespace qrv::rtstruct
