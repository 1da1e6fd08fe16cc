// Choosing structures by name across a study's structure sets and segmentation series, turning
// them into masks and propagation subjects on any lattice, and resolving a 4D group into its
// phase series.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/propagate.hpp"
#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "masks/dicomseg.hpp"
#include "registration/reg_params.hpp"
#include "rt/rtstruct.hpp"
#include "study/fourd.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::select {

using Colour = std::array<std::uint8_t, 3>;

// Where a listed structure lives: (structure set, ROI) or (segmentation series, segment), as
// positions in the study's lists when the listing was made.
struct Source {
    enum class Kind : std::uint8_t { Roi, Segment };
    Kind kind = Kind::Roi;
    std::size_t first = 0;
    std::size_t second = 0;
    bool operator==(const Source&) const = default;
};

// One listed structure.
struct Entry {
    std::string name;
    std::string set;  // label of the owning structure set or segmentation series
    Source source;
    Colour colour{0, 0, 0};
};

// A segment's voxels together with the lattice they lie on.
struct SegmentGeometry {
    std::vector<std::uint8_t> mask;
    volume::Grid grid;
};

// A structure detached from its study, owning its contours or its mask.
struct Structure {
    std::string name;
    std::variant<rtstruct::Roi, SegmentGeometry> geometry;
    Colour colour{0, 0, 0};
    // The frame of reference of the structure set or segmentation it came from ("" when unknown).
    std::string frame_of_reference_uid;

    static Structure from_roi(const rtstruct::Roi& roi);
    // Nothing when the index is not below the number of segments.
    static std::optional<Structure> from_segment(const dicomseg::SegSeries& series, std::size_t index);

    // The structure's voxels on the grid: an ROI rasterised ("'{}' has no contour inside the
    // reference phase" when no contour falls on a slice), a segment copied when its lattice
    // matches, else resampled; "'{}' is empty on the reference phase" when nothing is set.
    Result<std::vector<std::uint8_t>> mask_on(const volume::Grid& grid) const;
    // A propagation subject on the grid; an ROI carries its contour-surface volume.
    Result<propagate::Subject> subject_on(const volume::Grid& grid) const;
};

// The image series the structure at `source` is drawn on (its set's referenced series); empty
// when the source no longer fits the study or its set names none.
std::string_view drawn_on_series(const loader::LoadedStudy& study, const Source& source);

// Every ROI of every structure set, then every segment of every segmentation series.
std::vector<Entry> list(const loader::LoadedStudy& study);
// The entry's structure; nothing when its indices no longer fit the study.
std::optional<Structure> structure(const loader::LoadedStudy& study, const Entry& entry);
// By name: an exact pass, then a case-insensitive one, each from the end of the list backwards;
// a set label, when given, must match byte for byte.
std::optional<Structure> find(const loader::LoadedStudy& study, std::string_view name,
                              std::optional<std::string_view> set_label = std::nullopt);
// The entry `find` takes the structure from, for a caller that reads it in the study itself.
std::optional<Entry> find_entry(const loader::LoadedStudy& study, std::string_view name,
                                std::optional<std::string_view> set_label = std::nullopt);
// Prefers structures of sets bound to the series, then of sets in the frame of reference, then
// anything `find` finds.
std::optional<Structure> find_on_series(const loader::LoadedStudy& study, std::string_view name,
                                        std::string_view series_uid, std::string_view frame_of_reference_uid);
// Only a structure drawn on that image series itself (a structure set or segmentation series
// referencing it): exact name first, then case-insensitive, latest first; never a fallback to
// other series, so a phase is never measured with another phase's contour.
// Contours read from files come before sets this program built (a propagated copy). A set label,
// when given, must match byte for byte.
std::optional<Structure> find_drawn_on(const loader::LoadedStudy& study, std::string_view name,
                                       std::string_view series_uid,
                                       std::optional<std::string_view> set_label = std::nullopt);
// `subject_on` for every structure in parallel, in order; the first failure fails the call.
Result<std::vector<propagate::Subject>> subjects_on(const std::vector<Structure>& structures, const volume::Grid& grid);

// The start alignment of a registration from one structure contoured on both images: the
// translation between its centroids (each on its own image's lattice). Errors: the mask's own,
// "'{}' is empty on the fixed volume" / "… moving volume".
Result<registration::init::PointPair> centroid_start(const Structure& fixed_structure, const volume::Volume& fixed,
                                                     const Structure& moving_structure, const volume::Volume& moving);

}  // namespace qrv::workflow::select

namespace qrv::workflow {

// The phase members of a 4D group with their image series, in member order. Fails with
// "phase '{}' of {} has no series any more" or "the group '{}' has fewer than two phases".
Result<std::vector<std::pair<std::string, loader::SeriesInfo>>> phases_of(
    const fourd::FourDGroup& group, const std::vector<loader::SeriesInfo>& series);

}  // namespace qrv::workflow
