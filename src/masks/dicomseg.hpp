// DICOM segmentation series: the model of one SEG series (its identity, the voxel lattice all its
// masks lie on and its editable segments), the SEG reader and writer, the CIELab colour encoding
// of segment colours, and carrying voxel masks between lattices.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "dicom/dicom_export.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"

namespace qrv::dicomseg {

inline constexpr const char* SEGMENTATION_STORAGE = UID_SegmentationStorage;

// One segmentation series. Every segment's mask lies on `grid` (columns × rows × slices bytes).
// A copy is a deep copy, segments with their undo histories included.
struct SegSeries {
    std::string description;
    std::string sop_instance_uid;
    std::string series_instance_uid;
    std::string study_instance_uid;
    std::string referenced_series_uid;  // the image series the masks were drawn on
    std::string file_name;              // last component of the path read; empty for a new series
    volume::Grid grid;
    std::vector<segmentation::Segmentation> segments;

    // An empty series with a new SOP Instance UID and then a new Series Instance UID.
    static SegSeries make(std::string description, const volume::Grid& grid, std::string referenced_series_uid,
                          std::string study_instance_uid);

    // Moves every segment onto the volume's lattice (nearest voxel), keeping names, colours and
    // visibility; their undo histories are lost. False, and nothing changes, when the lattices
    // already match.
    bool rebind(const volume::Volume& volume);
};

// What the reader keeps of one Segment Sequence item.
struct SegmentInfo {
    std::string label;
    std::string description;  // Segment Description; empty when none
    std::int32_t number = 0;
    segmentation::Color color{0, 0, 0};
};

// What the reader keeps of one Per-frame Functional Groups item.
struct FrameRef {
    std::array<double, 3> position{0.0, 0.0, 0.0};  // patient mm
    double dist = 0.0;                              // position · normal
    std::int32_t segment_number = 0;
};

// Reads one SEG file whole: BINARY (bit-packed) or FRACTIONAL (thresholded at half the maximum)
// native pixel data, frames placed on the slice levels their positions form.
Result<SegSeries> load(const std::filesystem::path& path);

// The display colour of a DICOM CIELab value (L*, a*, b* each scaled to 0–65535).
segmentation::Color cielab_to_rgb(std::uint16_t l, std::uint16_t a, std::uint16_t b);
// The DICOM CIELab encoding of a display colour; cielab_to_rgb gives the colour back.
std::array<std::uint16_t, 3> rgb_to_cielab(segmentation::Color rgb);

// ---- writing --------------------------------------------------------------------------------

// What the caller knows of the study and the source images of a SEG to write.
struct SegWriteParams {
    std::string study_uid;
    std::string frame_of_reference_uid;
    std::string content_date;  // DA
    std::string content_time;  // TM
    std::string referenced_series_uid;          // empty: no reference to the source series
    std::vector<std::string> referenced_images;  // SOP Instance UIDs of the source images
    // SOP Class UID of the source images; empty when unknown, which writes CT Image Storage.
    std::string referenced_sop_class_uid;
    // Where known, the position of each referenced image along `referenced_normal` (mm), in the
    // order of `referenced_images`: each frame then names the image it lies on as its source.
    std::vector<double> referenced_positions;
    std::array<double, 3> referenced_normal{0.0, 0.0, 0.0};
    dicom_export::ExportParams identity;
    std::int64_t series_number = 0;
};

// Puts one US element holding all the values in order.
void put_uss(dicom_export::Item& ds, const DcmTagKey& tag, std::span<const std::uint16_t> values);

// The data set of a BINARY SEG of the series: one bit-packed frame per occupied slice of each
// segment, with new SOP Instance, Series Instance and Dimension Organization UIDs.
dicom_export::DataSetPtr build(const SegSeries& series, const SegWriteParams& params);
// Builds the SEG and writes it as a Part-10 file.
Status write(const SegSeries& series, const SegWriteParams& params, const std::filesystem::path& path);

// ---- resampling -------------------------------------------------------------------------------

// Carries a mask from one lattice to another through patient coordinates, taking the nearest
// source voxel (ties away from zero). Target voxels outside the source lattice are 0; bytes are
// copied as they are. An empty source grid or a mask shorter than it gives an all-zero target.
std::vector<uint8_t> resample_mask(std::span<const uint8_t> mask, const volume::Grid& source,
                                   const volume::Grid& target);

}  // namespace qrv::dicomseg
