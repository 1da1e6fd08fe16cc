// Models of the smaller objects of a study: spatial and deformable registrations, planar
// images (DX, CR, RT Image) and treatment records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "geometry/dvf.hpp"
#include "geometry/transform.hpp"

class DcmItem;

namespace qrv::extras {

// One 4×4 frame-of-reference transformation matrix of a registration object.
struct RegMatrixItem {
    std::string frame_of_reference_uid;  // of the Registration Sequence item holding it
    std::string matrix_type;
    std::array<double, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // row-major
    bool identity = true;
};

// A Spatial or Deformable Spatial Registration object.
struct SpatialReg {
    std::string label;
    std::string frame_of_reference_uid;
    std::vector<RegMatrixItem> matrices;
    std::optional<registration::dvf::VectorField> deformation;
    std::string source_frame_of_reference_uid;  // of the item whose grid became `deformation`
    bool deformable = false;
};

// A single-frame projection image ready for display.
struct PlanarImage {
    std::string label;
    std::string modality;
    std::vector<float> pixels;  // rows × cols, row by row, after the modality rescale, as stored
    // Whether the stored image is MONOCHROME1 (its lowest value white), which a display inverts
    // after the window, the values staying as stored; and what was done to give one grey value
    // per pixel (colour to luminance, a Modality LUT), empty when the samples were taken as stored.
    bool monochrome1 = false;
    std::string photometric_note;
    std::vector<std::pair<std::string, std::string>> details;  // (key, value) in display order
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::array<double, 2> spacing{1.0, 1.0};  // mm between columns (x), then between rows (y)
    float window_center = 0.0f;
    float window_width = 1.0f;
    float min_value = 0.0f;
    float max_value = 0.0f;
};

// One delivered beam of a treatment record.
struct RecordBeam {
    int32_t number = -1;
    std::string name;
    std::optional<double> specified_meterset;
    std::optional<double> delivered_meterset;
    std::string termination_status;
    std::string verification_status;
};

// One treatment session of an RT (Ion) Beams Treatment Record.
struct TreatRecord {
    std::string label;
    std::string date;  // DICOM DA as stored
    std::string machine;
    std::vector<RecordBeam> beams;
    std::optional<int32_t> fraction;
    bool ion = false;
};

// ---- readers ----------------------------------------------------------------------------

// Reads a Spatial or Deformable Spatial Registration file: every usable 4×4 matrix of its
// Registration Sequence, and for the deformable class also the pre- and post-deformation
// matrices and the first usable deformation grid. Unusable items are skipped. Fails with
// "open REG {path}: …" or, when nothing usable is found, "REG object contains no
// transformation matrices and no deformation grid".
Result<SpatialReg> load_reg(const std::filesystem::path& path);

// One item of Deformable Registration Grid Sequence as a vector field; nothing when it lacks
// the lattice (three dimensions, resolutions and position values, six orientation values), has
// a zero dimension, or holds fewer than three values per node.
std::optional<registration::dvf::VectorField> read_deformation_grid(DcmItem& item);

// A stored 4×4 matrix (row-major) as a rigid transform about (0, 0, 0), inverted first when
// `invert` is set; nothing unless the matrix is a proper rigid motion (rows of unit length
// within 0.001, and the rebuilt transform within 0.001 mm of the matrix at three points).
std::optional<registration::RigidTransform> matrix_to_rigid(const std::array<double, 16>& matrix, bool invert);

// Reads a single-frame projection image (DX, CR, RT Image, …) ready for display: pixels as
// floats after the modality rescale, MONOCHROME1 inverted, a display window and detail lines.
Result<PlanarImage> load_planar(const std::filesystem::path& path);

// Reads an RT (Ion) Beams Treatment Record: one beam per item of the session's beam sequence
// (the ion sequence when there is one). Fails with "open RTRECORD {path}: …" or "RTRECORD
// contains no treatment session beams".
Result<TreatRecord> load_record(const std::filesystem::path& path);

}  // namespace qrv::extras
