// Models of the smaller objects of a study: spatial and deformable registrations, planar
// images (DX, CR, RT Image) and treatment records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registration/dvf.hpp"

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
    std::vector<float> pixels;  // rows × cols, row by row, rescaled and MONOCHROME1-inverted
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

}  // namespace qrv::extras
