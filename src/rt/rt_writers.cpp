/*
 * Builds two kinds of DICOM object in memory: an RT Structure Set from a contour model and a
 * Deformable Spatial Registration from a displacement field. Inner items are filled first and then
 * moved into the sequence that owns them, so an item must be complete before it is handed over.
 * The structure set goes back to the caller for writing, while the registration is written to its
 * path here. Both end by scanning the texts already inserted to decide whether UTF-8 must be
 * declared, so a text added after that step would be missed.
 */
#include "rt/rt_writers.hpp"

#include <algorithm>
#include <cmath>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/text_fold.hpp"

namespace qrv::dicom_export {

namespace fs = std::filesystem;

// ---- character set ------------------------------------------------------------------------

namespace {

// Whether valid UTF-8 text holds a character beyond ISO 8859-1, once composed (a decomposed "u"
// and diaeresis is the "ü" it holds).
bool beyond_latin1(std::string_view value) {
    if (text::lossy_utf8(value) != value) return false;  // not UTF-8: written as the bytes allow
    // Without composing, the combining diaeresis U+0308 (776) would count as beyond 255 although
    // "ü" itself is U+00FC (252).
    const std::string composed = text::nfc(value);
    // next_utf8 moves i past the character it reads, which is why the loop has no increment. "é"
    // (233) passes; "Ж" (1046) ends the scan with true.
    for (std::size_t i = 0; i < composed.size();)
        if (text::next_utf8(composed, i) > 0xFF) return true;
    return false;
}

// The texts of a data set whose bytes follow its declared character set, at every depth.
template <class Visit>
void each_text(Item& ds, Visit&& visit) {
    // The stack holds the walk's position, and OFTrue makes nextObject descend into sequences, so
    // ROI names inside nested items are reached too.
    DcmStack stack;
    while (ds.nextObject(stack, OFTrue).good()) {
        DcmObject* obj = stack.top();
        // Sequences and items are containers without text of their own, and values such as UIDs or
        // numbers read the same under any character set; both are passed over.
        if (!obj->isLeaf() || !obj->isAffectedBySpecificCharacterSet()) continue;
        auto* el = static_cast<DcmElement*>(obj);
        char* raw = nullptr;
        Uint32 len = 0;
        // The visitor gets a view into the element's own buffer, with no copy. It is valid only
        // until the element's value changes, so a visitor that rewrites the element must first
        // build the new text elsewhere.
        if (el->getString(raw, len).bad() || raw == nullptr || len == 0) continue;
        visit(*el, std::string_view(raw, len));
    }
}

}  // namespace

void declare_text_charset(Item& ds) {
    OFString charset;
    // The whole value is compared, so a missing character set, or one with several values, also
    // leaves the data set untouched.
    if (ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad() || charset != "ISO_IR 100") return;
    bool needed = false;
    // The first pass only reads. The walk cannot be stopped early, but once one text needs UTF-8
    // the short circuit skips the costlier check for the rest.
    each_text(ds, [&](DcmElement&, std::string_view v) { needed = needed || beyond_latin1(v); });
    if (!needed) return;
    ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    // The declaration covers the whole data set, so one Cyrillic name also changes how the other
    // texts are read. Bytes that are not UTF-8 would now contradict it, hence the second pass;
    // texts that are already valid are not rewritten.
    each_text(ds, [](DcmElement& el, std::string_view v) {
        if (std::string valid = text::lossy_utf8(v); valid != v)
            el.putString(valid.data(), static_cast<Uint32>(valid.size()));
    });
}

// ---- RT Structure Set -------------------------------------------------------------------

namespace {

// Used both for the series' image list and for a contour's link, so the two name an image by the
// same class and instance UID.
ItemPtr image_item(const char* sop_class, std::string_view sop_instance) {
    auto it = new_item();
    put_str(*it, DCM_ReferencedSOPClassUID, Vr::UI, sop_class);
    put_str(*it, DCM_ReferencedSOPInstanceUID, Vr::UI, sop_instance);
    return it;
}

}  // namespace

ItemPtr ImageRef::rt_referenced_study(std::string_view ctx_study_uid) const {
    // The null result tells build_rtstruct to leave the referenced study out of its frame of
    // reference item altogether.
    if (series_uid.empty()) return nullptr;
    auto series = new_item();
    put_str(*series, DCM_SeriesInstanceUID, Vr::UI, series_uid);
    if (!images.empty()) {
        std::vector<ItemPtr> refs;
        refs.reserve(images.size());
        for (const auto& [uid, pos] : images) refs.push_back(image_item(image_class(), uid));
        put_seq(*series, DCM_ContourImageSequence, std::move(refs));
    }
    auto study = new_item();
    put_str(*study, DCM_ReferencedSOPClassUID, Vr::UI, UID_RETIRED_DetachedStudyManagementSOPClass);
    put_str(*study, DCM_ReferencedSOPInstanceUID, Vr::UI,
            study_uid.empty() ? ctx_study_uid : std::string_view(study_uid));
    put_seq1(*study, DCM_RTReferencedSeriesSequence, std::move(series));
    return study;
}

std::optional<std::size_t> ImageRef::match(const rtstruct::Contour& c) const {
    // Also keeps the mean below from dividing by zero points.
    if (c.points.empty() || images.empty()) return std::nullopt;
    const geometry::Vec3 n{normal[0], normal[1], normal[2]};
    double sum = 0.0;
    // The projection is measured from the coordinate origin, not from the first slice, so the
    // positions in `images` must be measured the same way. `normal` must have unit length, or the
    // mean is scaled against them.
    for (const auto& p : c.points) sum += p.dot(n);
    const double mean = sum / static_cast<double>(c.points.size());
    // A spacing of 3 mm gives 1.5 mm, and an unset spacing of 0 gives 0.05 mm. The absolute value
    // lets a negative spacing work as its size.
    const double tol = std::max(std::abs(spacing) / 2.0, 0.05);
    std::optional<std::size_t> best;
    double best_diff = 0.0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const double d = std::abs(images[i].second - mean);
        if (!(d <= tol)) continue;  // a NaN difference never matches
        // The strict comparison keeps the earlier image on a tie: with slices at 0, 3 and 6 mm and
        // a mean of 4.5, the second and third both differ by 1.5 and index 1 is returned.
        if (!best || d < best_diff) {
            best = i;
            best_diff = d;
        }
    }
    return best;
}

// One pass over the ROIs fills three parallel lists: definition, contours and observation. Only
// the ROI number ties the three entries together for a reader, so it must be unique within the
// set.
void put_roi_sequences(Item& ds, std::span<const rtstruct::Roi> rois, std::string_view for_uid,
                       const ImageRef& image_ref) {
    std::vector<ItemPtr> roi_items, contour_items, observation_items;
    for (const auto& roi : rois) {
        auto def = new_item();
        put_is(*def, DCM_ROINumber, roi.number);
        put_str(*def, DCM_ReferencedFrameOfReferenceUID, Vr::UI, for_uid);
        put_str(*def, DCM_ROIName, Vr::LO, roi.name);
        // The description and the generation description are left out when empty, whereas the name
        // is written even if it is empty.
        if (!roi.description.empty()) put_str(*def, DCM_ROIDescription, Vr::ST, roi.description);
        put_str(*def, DCM_ROIGenerationAlgorithm, Vr::CS, "AUTOMATIC");
        if (!roi.generation_description.empty())
            put_str(*def, DCM_ROIGenerationDescription, Vr::LO, roi.generation_description);
        roi_items.push_back(std::move(def));

        auto rc = new_item();
        put_is(*rc, DCM_ReferencedROINumber, roi.number);
        put_strs(*rc, DCM_ROIDisplayColor, Vr::IS,
                 {std::to_string(roi.color[0]), std::to_string(roi.color[1]), std::to_string(roi.color[2])});
        std::vector<ItemPtr> contours;
        contours.reserve(roi.contours.size());
        std::vector<double> coords;
        for (const auto& c : roi.contours) {
            auto ci = new_item();
            // A contour that matches no image is still written, only without the link to a slice.
            if (auto k = image_ref.match(c))
                put_seq1(*ci, DCM_ContourImageSequence,
                         image_item(image_ref.image_class(), image_ref.images[*k].first));
            put_str(*ci, DCM_ContourGeometricType, Vr::CS, c.geometric_type);
            // Counts points, not coordinates: a contour of 4 points says 4 here and has 12 numbers
            // in its Contour Data, ordered x, y, z per point.
            put_is(*ci, DCM_NumberOfContourPoints, static_cast<int64_t>(c.points.size()));
            // The buffer is shared by the ROI's contours to reuse its memory; without this clear,
            // a contour would also carry the points of those before it.
            coords.clear();
            for (const auto& p : c.points) coords.insert(coords.end(), {p.x, p.y, p.z});
            put_ds(*ci, DCM_ContourData, coords);
            contours.push_back(std::move(ci));
        }
        // Contour Sequence, when present, must hold an item: an ROI without contours leaves it out.
        if (!contours.empty()) put_seq(*rc, DCM_ContourSequence, std::move(contours));
        contour_items.push_back(std::move(rc));

        auto obs = new_item();
        // Reusing the ROI number keeps observation numbers unique as long as the ROI numbers are.
        put_is(*obs, DCM_ObservationNumber, roi.number);
        put_is(*obs, DCM_ReferencedROINumber, roi.number);
        put_str(*obs, DCM_RTROIInterpretedType, Vr::CS, roi.interpreted_type);
        put_str(*obs, DCM_ROIInterpreter, Vr::PN, "");
        observation_items.push_back(std::move(obs));
    }
    put_seq(ds, DCM_StructureSetROISequence, std::move(roi_items));
    put_seq(ds, DCM_ROIContourSequence, std::move(contour_items));
    put_seq(ds, DCM_RTROIObservationsSequence, std::move(observation_items));
}

// The caller chooses the instance UID, but the series UID is new on every call, so building the
// same set twice gives two series.
DataSetPtr build_rtstruct(const rtstruct::StructureSet& set, const Ctx& ctx, int64_t series_number,
                          std::string_view sop_instance_uid, const ImageRef& image_ref) {
    auto ds = new_dataset();
    common_elements(*ds, ctx, "RTSTRUCT");
    put_str(*ds, DCM_SOPClassUID, Vr::UI, RTSTRUCT_STORAGE);
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, sop_instance_uid);
    put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ds, DCM_SeriesNumber, series_number);
    // SH values hold at most 16 characters.
    put_str(*ds, DCM_StructureSetLabel, Vr::SH, first_chars(set.label, 16));
    put_str(*ds, DCM_StructureSetDate, Vr::DA, ctx.date);
    put_str(*ds, DCM_StructureSetTime, Vr::TM, ctx.time);
    put_str(*ds, DCM_ApprovalStatus, Vr::CS, set.approved ? "APPROVED" : "UNAPPROVED");
    if (set.approved)  // an approved set names its review; the model holds none of it
        for (const auto& [tag, vr] :
             {std::pair{DCM_ReviewDate, Vr::DA}, {DCM_ReviewTime, Vr::TM}, {DCM_ReviewerName, Vr::PN}})
            put_str(*ds, tag, vr, "");

    auto frame = new_item();
    // The same frame UID goes here, into each ROI definition and into the data set itself; the
    // three must agree, as the contour coordinates are given in that frame.
    put_str(*frame, DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid);
    if (auto study = image_ref.rt_referenced_study(ctx.study_uid))
        put_seq1(*frame, DCM_RTReferencedStudySequence, std::move(study));
    put_seq1(*ds, DCM_ReferencedFrameOfReferenceSequence, std::move(frame));

    put_roi_sequences(*ds, set.rois, ctx.for_uid, image_ref);

    // Required by the structure set's definition beyond the model's own values.
    put_str(*ds, DCM_OperatorsName, Vr::PN, "");
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid);
    put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
    // Must follow put_roi_sequences, since ROI names and descriptions are among the texts that
    // decide the character set.
    declare_text_charset(*ds);
    return ds;
}

// ---- Deformable Spatial Registration ------------------------------------------------------

namespace {

constexpr std::array<double, 16> IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Returns the bare item, which callers either wrap in a Matrix Sequence or use directly. The type
// is RIGID whatever the numbers, so the matrix passed in should hold only a rotation and a
// translation.
ItemPtr rigid_matrix(const std::array<double, 16>& matrix) {
    auto m = new_item();
    put_str(*m, DCM_FrameOfReferenceTransformationMatrixType, Vr::CS, "RIGID");
    put_ds(*m, DCM_FrameOfReferenceTransformationMatrix, std::span<const double>(matrix));
    return m;
}

}  // namespace

ItemPtr matrix_registration_item(const std::array<double, 16>& matrix) {
    auto item = new_item();
    put_seq1(*item, DCM_MatrixSequence, rigid_matrix(matrix));
    return item;
}

// The pre- and post-deformation matrices of a deformable registration carry the matrix in the
// item itself; a Matrix Sequence there is not where other readers look for it.
ItemPtr identity_matrix_item() { return rigid_matrix(IDENTITY); }

Status write_deformable_registration(const fs::path& path, const registration::dvf::VectorField& field,
                                     const RegMeta& meta) {
    // Checked before anything is built, so an existing file at `path` is not touched.
    if (field.displacements.empty()) return fail("the vector field is empty");

    auto grid = new_item();
    put_ds(*grid, DCM_ImagePositionPatient, {field.origin.x, field.origin.y, field.origin.z});
    const auto& row = field.axes[0];
    const auto& col = field.axes[1];
    // Only the row and column directions are stored. A reader derives the third axis as their
    // cross product, so the field's slice axis must agree with it.
    put_ds(*grid, DCM_ImageOrientationPatient, {row.x, row.y, row.z, col.x, col.y, col.z});
    const Uint32 dims[3] = {static_cast<Uint32>(field.dims[0]), static_cast<Uint32>(field.dims[1]),
                            static_cast<Uint32>(field.dims[2])};
    grid->putAndInsertUint32Array(DcmTag(DCM_GridDimensions, EVR_UL), dims, 3, OFTrue);
    grid->putAndInsertFloat64Array(DcmTag(DCM_GridResolution, EVR_FD), field.spacing.data(), 3, OFTrue);
    // Vector Grid Data holds 32-bit floats, so the components are narrowed and laid out as x, y, z
    // triples in the field's own order. The field must hold as many vectors as its dimensions
    // multiply to: a 10 × 10 × 5 grid needs 500, written as 1500 floats.
    std::vector<Float32> vectors;
    vectors.reserve(field.displacements.size() * 3);
    for (const auto& d : field.displacements)
        vectors.insert(vectors.end(),
                       {static_cast<Float32>(d.x), static_cast<Float32>(d.y), static_cast<Float32>(d.z)});
    grid->putAndInsertFloat32Array(DcmTag(DCM_VectorGridData, EVR_OF), vectors.data(),
                                   static_cast<unsigned long>(vectors.size()), OFTrue);

    auto reg = new_item();
    put_str(*reg, DCM_SourceFrameOfReferenceUID, Vr::UI, meta.source_for_uid);
    // With the identity before and after, the grid alone carries the whole transformation.
    put_seq1(*reg, DCM_PreDeformationMatrixRegistrationSequence, identity_matrix_item());
    put_seq1(*reg, DCM_PostDeformationMatrixRegistrationSequence, identity_matrix_item());
    put_seq1(*reg, DCM_DeformableRegistrationGridSequence, std::move(grid));
    put_seq(*reg, DCM_RegistrationTypeCodeSequence, {});  // Registration Type Code Sequence: required, may be empty

    // Sanitizing comes before the cut so that the 16 characters a CS value may hold are counted on
    // the final text. A label with nothing left gets a fixed one, so the Content Label is never
    // empty.
    std::string label = first_chars(sanitize_cs(meta.label), 16);
    if (label.empty()) label = "REGISTRATION";
    // Read once, so the content and series stamps agree.
    const DateTime now = today();

    auto ds = new_dataset();
    // A starting value that declare_text_charset may raise to UTF-8 at the end; without it that
    // call would change nothing.
    put_str(*ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 100");
    put_str(*ds, DCM_SOPClassUID, Vr::UI, DEFORMABLE_REG_STORAGE);
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, new_uid());
    put_str(*ds, DCM_Modality, Vr::CS, "REG");
    put_str(*ds, DCM_PatientName, Vr::PN, meta.patient_name);
    put_str(*ds, DCM_PatientID, Vr::LO, meta.patient_id);
    put_str(*ds, DCM_StudyInstanceUID, Vr::UI, meta.study_uid);
    // Every call makes a new series holding this one object, which is why the series and instance
    // numbers can both be 1.
    put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ds, DCM_SeriesNumber, 1);
    put_is(*ds, DCM_InstanceNumber, 1);
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, meta.for_uid);
    put_str(*ds, DCM_ContentLabel, Vr::CS, label);
    // Both are LO: at most 64 characters.
    const std::string description = first_chars(meta.description, 64);
    put_str(*ds, DCM_ContentDescription, Vr::LO, description);
    put_str(*ds, DCM_SeriesDescription, Vr::LO, description);
    put_str(*ds, DCM_ContentDate, Vr::DA, now.date);
    put_str(*ds, DCM_ContentTime, Vr::TM, now.time);
    put_str(*ds, DCM_SeriesDate, Vr::DA, now.date);
    put_str(*ds, DCM_SeriesTime, Vr::TM, now.time);
    put_seq1(*ds, DCM_DeformableRegistrationSequence, std::move(reg));

    // Required by the object's definition; the caller supplies no values for them.
    for (const auto& [tag, vr] : {std::pair{DCM_PatientBirthDate, Vr::DA},
                                  {DCM_PatientSex, Vr::CS},
                                  {DCM_StudyDate, Vr::DA},
                                  {DCM_StudyTime, Vr::TM},
                                  {DCM_ReferringPhysicianName, Vr::PN},
                                  {DCM_StudyID, Vr::SH},
                                  {DCM_AccessionNumber, Vr::SH},
                                  {DCM_Laterality, Vr::CS},
                                  {DCM_PositionReferenceIndicator, Vr::LO}})
        put_str(*ds, tag, vr, "");
    put_str(*ds, DCM_Manufacturer, Vr::LO, "quorvia");
    put_str(*ds, DCM_ManufacturerModelName, Vr::LO, "quorvia");
    put_str(*ds, DCM_DeviceSerialNumber, Vr::LO, "0");
    put_str(*ds, DCM_SoftwareVersions, Vr::LO, "quorvia");
    // Runs once the patient name and descriptions are in place, and before write_object takes over
    // the data set.
    declare_text_charset(*ds);
    return write_object(std::move(ds), DEFORMABLE_REG_STORAGE, path);
}

}  // namespace qrv::dicom_export
