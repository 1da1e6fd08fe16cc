// The RT Structure Set and Deformable Spatial Registration writers, on the writing toolkit.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "dicom/dicom_export.hpp"
#include "geometry/dvf.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::dicom_export {

// ---- RT Structure Set -------------------------------------------------------------------

// What a structure set says about the image series it was drawn on.
struct ImageRef {
    std::string series_uid;     // empty when there is none
    std::string study_uid;      // may be empty
    std::string sop_class_uid;  // empty means CT Image Storage
    // One (SOP instance UID, position along `normal` in mm) per image slice.
    std::vector<std::pair<std::string, double>> images;
    std::array<double, 3> normal{0.0, 0.0, 1.0};
    double spacing = 0.0;  // between slices, mm

    // The RT Referenced Study item (study, then series, then the contour images), or null when
    // `series_uid` is empty. `ctx_study_uid` stands in for an empty `study_uid`.
    ItemPtr rt_referenced_study(std::string_view ctx_study_uid) const;
    // The index of the image a contour lies on: the nearest within half the slice spacing
    // (at least 0.05 mm) of the contour's mean position along `normal`; the first of equals.
    std::optional<std::size_t> match(const rtstruct::Contour& c) const;
    const char* image_class() const { return sop_class_uid.empty() ? CT_IMAGE_STORAGE : sop_class_uid.c_str(); }
};

// Declares "ISO_IR 192" (UTF-8) in place of "ISO_IR 100" when a text of the data set, at any depth,
// holds a character that ISO 8859-1 lacks (a Cyrillic ROI name), so write_object keeps the text as
// it stands instead of writing "?"; each such text is then made valid UTF-8. A data set whose texts
// all fit, or that declares another set, is left as it is.
void declare_text_charset(Item& ds);

// The data set of an RT Structure Set, ready for write_object with RTSTRUCT_STORAGE; its texts
// declare UTF-8 where they need it (declare_text_charset).
DataSetPtr build_rtstruct(const rtstruct::StructureSet& set, const Ctx& ctx, int64_t series_number,
                          std::string_view sop_instance_uid, const ImageRef& image_ref);

// The three per-ROI sequences of a structure set (Structure Set ROI, ROI Contour, RT ROI
// Observations), each ROI under its own number, contours linked to their images.
void put_roi_sequences(Item& ds, std::span<const rtstruct::Roi> rois, std::string_view for_uid,
                       const ImageRef& image_ref);

// ---- Deformable Spatial Registration ------------------------------------------------------

// The identity the caller supplies for a registration object.
struct RegMeta {
    std::string source_for_uid;
    std::string for_uid;
    std::string study_uid;
    std::string patient_name;
    std::string patient_id;
    std::string label;        // becomes the Content Label after sanitize_cs
    std::string description;  // Content Description and Series Description
};

// Writes the field as a Deformable Spatial Registration object at `path`; fails with
// "the vector field is empty" (writing nothing) or the errors of write_object.
Status write_deformable_registration(const std::filesystem::path& path, const registration::dvf::VectorField& field,
                                     const RegMeta& meta);

// An item of Matrix Registration Sequence: Matrix Sequence with one RIGID matrix (row-major).
ItemPtr matrix_registration_item(const std::array<double, 16>& matrix);
// The same with the 4×4 identity.
ItemPtr identity_matrix_item();

}  // namespace qrv::dicom_export
