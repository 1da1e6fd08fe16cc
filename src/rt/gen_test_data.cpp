/*
 * Writes a synthetic radiotherapy study computed from formulas: a CT series, structures, an ion
 * plan and a dose, and on request a DX, an RT image, a registration and a treatment record. A run
 * creates the shared UIDs and date first, and the writers then put them into their datasets so
 * that the objects refer to one another. The CT must be written first, because it fills the list
 * of slice UIDs that the structure set links to. Images, contours, dose and isocentre are derived
 * from the same few shifts, so a change to the phantom's geometry has to be made in each of them.
 */
#include "rt/gen_test_data.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::gen_test_data {

namespace fs = std::filesystem;
using dicom_export::Item;
using dicom_export::ItemPtr;
using dicom_export::new_item;
using dicom_export::new_uid;
using dicom_export::put_ds;
using dicom_export::put_is;
using dicom_export::put_seq;
using dicom_export::put_seq1;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::put_us;
using dicom_export::Vr;

namespace {

// One planned beam. Both the fraction group and the ion beam sequence of the plan are built from
// these rows, so beam numbers agree between the two.
struct BeamRow {
    int number;
    const char* name;
    double gantry;
    double meterset;
    double dose;
};
// The plan writes its number of beams as a literal 2, so adding a row here means changing that
// value too.
constexpr BeamRow BEAMS[] = {{1, "G000", 0.0, 120.5, 1.05}, {2, "G090", 90.0, 98.3, 0.95}};

// One beam of the treatment record, matched to the plan by its number.
struct RecordRow {
    int number;
    const char* name;
    double specified;
    double delivered;
};
// The specified values repeat the metersets of `BEAMS` and must be kept equal to them. The first
// beam is recorded as 0.2 short of its plan, 120.3 of 120.5, and the second as delivered in full.
constexpr RecordRow RECORD[] = {{1, "G000", 120.5, 120.3}, {2, "G090", 98.3, 98.3}};

// Slice positions in mm, 2 mm apart: slice 0 lies at -39 and slice 20 at 1. They are odd numbers,
// so no slice passes through the centre of the target at z = 0. The CT positions, the contours and
// the image references all use this function, which keeps them exactly equal.
double slice_z(int i) { return 2.0 * i - 39.0; }

// Halves away from zero, clamped into [0, hi]; NaN gives 0.
template <class T>
T round_clamp(double v, double hi) {
    // The limit is applied before the cast, since converting a double that does not fit the
    // integer type is undefined; `hi` must therefore be representable in `T`. With a limit of
    // 65535, 2.5 gives 3, -4 gives 0 and 70000 gives 65535.
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    return static_cast<T>(std::min(r, hi));
}

// A zero-length element: what the standard asks to be present but has no value here.
void put_empty(Item& ds, const DcmTagKey& tag, Vr vr) { put_str(ds, tag, vr, ""); }

// Elements the objects' definitions require beyond the phantom's own values: a zero-length
// Study ID (the study has none) and, for series of the RT family, a zero-length Operators' Name.
void put_required_study(Item& ds) { put_empty(ds, DCM_StudyID, Vr::SH); }

// Stores binary 32-bit floats (FL), the form used here for the spot maps, spot weights and source
// distances, unlike the decimal text written by `put_ds`. The count is in values, not bytes, and
// an element already present is replaced.
void put_floats(Item& ds, const DcmTagKey& tag, std::initializer_list<float> values) {
    ds.putAndInsertFloat32Array(DcmTag(tag, EVR_FL), values.begin(), static_cast<unsigned long>(values.size()), OFTrue);
}

// The image-pixel description of a monochrome image of one sample per pixel.
void put_pixel_format(Item& ds, uint16_t rows, uint16_t cols, uint16_t bits, uint16_t pixel_representation) {
    // All allocated bits are used, so the high bit is one less than their number: 15 for the
    // images and 31 for the dose. The caller must add pixel data of exactly rows × columns ×
    // frames samples of this size.
    put_us(ds, DCM_Rows, rows);
    put_us(ds, DCM_Columns, cols);
    put_us(ds, DCM_BitsAllocated, bits);
    put_us(ds, DCM_BitsStored, bits);
    put_us(ds, DCM_HighBit, static_cast<uint16_t>(bits - 1));
    put_us(ds, DCM_PixelRepresentation, pixel_representation);
    put_us(ds, DCM_SamplesPerPixel, 1);
    put_str(ds, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
}

// The value, its coding scheme and its meaning form one coded entry; the value is unique only
// within its scheme, so the first two belong together.
ItemPtr code_item(const char* value, const char* scheme, const char* meaning) {
    auto it = new_item();
    put_str(*it, DCM_CodeValue, Vr::SH, value);
    put_str(*it, DCM_CodingSchemeDesignator, Vr::SH, scheme);
    put_str(*it, DCM_CodeMeaning, Vr::LO, meaning);
    return it;
}

// Takes over the dataset, so callers move it in and cannot use it afterwards. The class UID passed
// here has to be the one given to `base_dataset`.
Status write(dicom_export::DataSetPtr ds, const char* sop_class, const fs::path& out, const char* name) {
    return dicom_export::write_object(std::move(ds), sop_class, out / name);
}

// Points to another object by class and instance UID. The plan uses it for the structure set and
// the dose for the plan, which works because both UIDs exist before any file is written.
ItemPtr ref_item(const char* sop_class, std::string_view sop_instance) {
    auto it = new_item();
    put_str(*it, DCM_ReferencedSOPClassUID, Vr::UI, sop_class);
    put_str(*it, DCM_ReferencedSOPInstanceUID, Vr::UI, sop_instance);
    return it;
}

// The three ROIs as closed 64-point circles on the CT slices.
std::vector<rtstruct::Roi> phantom_rois(const GenParams& p) {
    // `a` moves the target along y relative to the body, while `b` and `c` move the whole phantom
    // in x and y. The other functions use the same three letters in the same sense.
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y;
    struct Def {
        int number;
        const char* name;
        const char* type;
        std::array<uint8_t, 3> color;
    };
    const Def defs[] = {
        {1, "BODY", "EXTERNAL", {0, 255, 0}}, {2, "TARGET", "PTV", {255, 0, 0}}, {3, "CORD", "ORGAN", {255, 255, 0}}};
    std::vector<rtstruct::Roi> rois;
    for (const auto& d : defs) {
        rtstruct::Roi roi;
        roi.number = d.number;
        roi.name = d.name;
        roi.interpreted_type = d.type;
        roi.color = d.color;
        const std::string_view name = d.name;
        // Body and cord are cylinders along z and get the same circle on every slice. The target
        // is a sphere of radius 25 mm, so its circle changes with z.
        for (int k = 0; k < CT_SLICES; ++k) {
            const double z = slice_z(k);
            double cx = b, cy = c, r = 70.0;
            if (name == "CORD") {
                cy = c + 60.0;
                r = 8.0;
            } else if (name != "BODY") {
                // The circle at height z has radius √(625 − z²), and slices where it would be 2 mm
                // or less are skipped. At z = 23 the radius is √96 ≈ 9.8; at z = 25 it is 0 and no
                // contour is added. The test also keeps the square root below from getting a
                // negative number.
                if (!(625.0 - z * z > 4.0)) continue;
                cy = c + a;
                r = std::sqrt(625.0 - z * z);
            }
            rtstruct::Contour contour;
            contour.geometric_type = "CLOSED_PLANAR";
            contour.points.reserve(64);
            // The points are 5.625° apart and the last one stops short of the first, because
            // CLOSED_PLANAR already implies the closing segment.
            for (int j = 0; j < 64; ++j) {
                const double theta = j * (2.0 * std::numbers::pi) * (1.0 / 64.0);
                contour.points.push_back({cx + r * std::cos(theta), cy + r * std::sin(theta), z});
            }
            roi.contours.push_back(std::move(contour));
        }
        rois.push_back(std::move(roi));
    }
    return rois;
}

}  // namespace

// ---- values -------------------------------------------------------------------------------

std::vector<uint16_t> ct_slice(const GenParams& p, int i) {
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y;
    const double z = slice_z(i);
    std::vector<uint16_t> words(static_cast<std::size_t>(CT_SIZE) * CT_SIZE);
    for (int r = 0; r < CT_SIZE; ++r) {
        // Pixel centres start at -95 mm and are 2 mm apart, which must agree with the image
        // position and pixel spacing in `write_ct`.
        const double y = 2.0 * r - 95.0;
        for (int k = 0; k < CT_SIZE; ++k) {
            const double x = 2.0 * k - 95.0;
            const double dx = x - b;
            // The limits are squared radii: 4900 for 70 mm, 625 for 25 mm and 64 for 8 mm. Later
            // tests overwrite earlier ones, so their order decides overlaps: with a target shift
            // of 40 mm the cord's centre is 20 mm from the target's, and the cord's value wins in
            // the shared pixels.
            uint16_t v = (dx * dx + (y - c) * (y - c) > 4900.0) ? 24 : 1024;
            if (dx * dx + (y - (c + a)) * (y - (c + a)) + z * z <= 625.0) v = 1124;
            if (dx * dx + (y - (c + 60.0)) * (y - (c + 60.0)) <= 64.0) v = 1064;
            words[static_cast<std::size_t>(r) * CT_SIZE + k] = v;
        }
    }
    return words;
}

// Computes a dose that falls off from the target's centre as a Gaussian, in the same position as
// the CT target. Columns vary fastest, then rows, then frames, which is the order of multi-frame
// pixel data.
std::vector<uint32_t> dose_values(const GenParams& p) {
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y, D = p.dose_peak;
    std::vector<uint32_t> out(static_cast<std::size_t>(DOSE_COLS) * DOSE_ROWS * DOSE_FRAMES);
    std::size_t n = 0;
    for (int f = 0; f < DOSE_FRAMES; ++f) {
        // The grid starts at (-92, -92, -40) mm with steps of 4, 4 and 2 mm. `write_rtdose` states
        // the same origin, spacing and frame offsets and has to be changed along with these
        // formulas.
        const double z = 2.0 * f - 40.0;
        for (int r = 0; r < DOSE_ROWS; ++r) {
            const double y = 4.0 * r - 92.0;
            for (int k = 0; k < DOSE_COLS; ++k) {
                const double x = 4.0 * k - 92.0;
                const double d2 = (x - b) * (x - b) + (y - (c + a)) * (y - (c + a)) + z * z;
                // The 800 is 2σ² for σ = 20 mm. Dividing by 0.001 turns Gy into stored steps, the
                // inverse of the grid scaling in the file. With a peak of 2 Gy the centre stores
                // 2000, and a point 20 mm away stores 2000 · e^(−0.5) ≈ 1213.
                const double v = D * std::exp(-d2 / 800.0);
                out[n++] = round_clamp<uint32_t>(v / 0.001, 4294967295.0);
            }
        }
    }
    return out;
}

// Projects the phantom along y with parallel rays, so the shifts in y drop out and only the one in
// x is used. Two passes are needed: the first finds the largest sum, and the second scales the
// image to it.
std::vector<uint16_t> projection(const GenParams& p) {
    const double b = p.phantom_shift_x;
    std::vector<double> mu(static_cast<std::size_t>(PROJ_ROWS) * PROJ_COLS);
    double m = 0.0;
    for (int r = 0; r < PROJ_ROWS; ++r) {
        // Rows run over z from -40 mm upwards and columns over x from -95 mm; the divisors are the
        // number of steps between the first and last sample when there are 400 rows and 512
        // columns.
        const double z = r * 80.0 / 399.0 - 40.0;
        for (int k = 0; k < PROJ_COLS; ++k) {
            const double x = k * 190.0 / 511.0 - 95.0;
            // A chord through a circle of radius r at distance dx is 2·√(r² − dx²) long. For a ray
            // through the centre the sum is 0.02·140 + 0.05·50 + 0.08·16 = 6.58. Limiting the
            // difference to 0 makes a ray that misses a shape add nothing, where the root of a
            // negative number would be NaN and spread into the pixel.
            const double dx = x - b;
            // Chord lengths along y through the body, the target and the cord, weighted per mm.
            const double v = 0.02 * 2.0 * std::sqrt(std::max(4900.0 - dx * dx, 0.0)) +
                             0.05 * 2.0 * std::sqrt(std::max(625.0 - dx * dx - z * z, 0.0)) +
                             0.08 * 2.0 * std::sqrt(std::max(64.0 - dx * dx, 0.0));
            mu[static_cast<std::size_t>(r) * PROJ_COLS + k] = v;
            m = std::max(m, v);
        }
    }
    // The largest sum is mapped to 3000, the upper end of the window set in `planar_common`. If
    // the phantom is shifted out of view the maximum is 0, and a scale of 0 gives a blank image
    // instead of a division by zero.
    const double scale = m > 0.0 ? 3000.0 / m : 0.0;
    std::vector<uint16_t> words(mu.size());
    for (std::size_t i = 0; i < mu.size(); ++i) words[i] = round_clamp<uint16_t>(mu[i] * scale, 65535.0);
    return words;
}

// ---- shared pieces --------------------------------------------------------------------------

dicom_export::DataSetPtr base_dataset(const Ids& ids, std::string_view sop_class, std::string_view sop_instance,
                                      std::string_view modality) {
    auto ds = dicom_export::new_dataset();
    put_str(*ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 100");
    put_str(*ds, DCM_SOPClassUID, Vr::UI, sop_class);
    put_str(*ds, DCM_SOPInstanceUID, Vr::UI, sop_instance);
    put_str(*ds, DCM_PatientName, Vr::PN, "PHANTOM^RT");
    put_str(*ds, DCM_PatientID, Vr::LO, "RTTEST001");
    put_str(*ds, DCM_PatientBirthDate, Vr::DA, "19700101");
    put_str(*ds, DCM_PatientSex, Vr::CS, "O");
    put_str(*ds, DCM_StudyInstanceUID, Vr::UI, ids.study_uid);
    put_str(*ds, DCM_StudyDate, Vr::DA, ids.date);
    put_str(*ds, DCM_StudyTime, Vr::TM, ids.time);
    put_str(*ds, DCM_StudyDescription, Vr::LO, "Synthetic RT study");
    put_str(*ds, DCM_AccessionNumber, Vr::SH, "1");
    put_str(*ds, DCM_ReferringPhysicianName, Vr::PN, "");
    put_str(*ds, DCM_Modality, Vr::CS, modality);
    put_str(*ds, DCM_Manufacturer, Vr::LO, "quorvia synthetic");
    return ds;
}

// The count is in 16-bit words. The dose passes two words per sample, so its array is twice as
// long as its number of voxels. An OW element lets the library handle the byte order of the words.
void put_pixels_u16(Item& ds, std::span<const uint16_t> words) {
    ds.putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), words.data(), static_cast<unsigned long>(words.size()),
                               OFTrue);
}

// The part that the DX and the RT image share. `words` must come from `projection`, whose size
// matches the rows and columns given here and whose values of 0 to 3000 are exactly what this
// window covers.
void planar_common(Item& ds, std::span<const uint16_t> words) {
    put_pixel_format(ds, PROJ_ROWS, PROJ_COLS, 16, 0);
    put_ds(ds, DCM_WindowCenter, {1500.0});
    put_ds(ds, DCM_WindowWidth, {3000.0});
    put_pixels_u16(ds, words);
}

// The frame UID goes on the outer item and the matrix on the nested one, the same nesting that
// `load_reg` walks through. `matrix` is row-major.
ItemPtr registration_item(std::string_view frame_uid, const std::array<double, 16>& matrix) {
    auto it = new_item();
    put_str(*it, DCM_FrameOfReferenceUID, Vr::UI, frame_uid);
    auto mr = dicom_export::matrix_registration_item(matrix);
    put_seq(*mr, DCM_RegistrationTypeCodeSequence, {});  // Registration Type Code Sequence: required, may be empty
    put_seq1(*it, DCM_MatrixRegistrationSequence, std::move(mr));
    return it;
}

// ---- CT -------------------------------------------------------------------------------------

Status write_ct(const fs::path& out, const GenParams& params, Ids& ids, const MessageFn& say, const FractionFn& at) {
    for (int i = 0; i < CT_SLICES; ++i) {
        if (i % 8 == 0) say(fmt::format("Writing CT slice {}/{}", i + 1, CT_SLICES));
        // The share is reported before the slice is written, so it starts at 0 and never reaches 1
        // here; `generate_run` reports the end of the series itself.
        if (at) at(static_cast<float>(i) / static_cast<float>(CT_SLICES));
        const double z = slice_z(i);
        const auto words = ct_slice(params, i);
        // The UID is appended before the dataset is built from it. Position k in the list is slice
        // k, an order `write_rtstruct` relies on when it pairs UIDs with heights.
        ids.ct_uids.push_back(new_uid());
        auto ds = base_dataset(ids, UID_CTImageStorage, ids.ct_uids.back(), "CT");
        put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, ids.ct_series_uid);
        put_is(*ds, DCM_SeriesNumber, 1);
        put_str(*ds, DCM_SeriesDescription, Vr::LO, "Synthetic CT");
        put_is(*ds, DCM_InstanceNumber, i + 1);
        put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
        put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
        // The position is the centre of the first pixel, the point for r = 0 and k = 0 in
        // `ct_slice`; z is the one coordinate that differs between slices.
        put_ds(*ds, DCM_ImagePositionPatient, {-95.0, -95.0, z});
        put_ds(*ds, DCM_ImageOrientationPatient, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
        put_ds(*ds, DCM_PixelSpacing, {2.0, 2.0});
        put_ds(*ds, DCM_SliceThickness, {2.0});
        put_str(*ds, DCM_KVP, Vr::DS, "120");
        put_pixel_format(*ds, CT_SIZE, CT_SIZE, 16, 1);  // signed; every stored value is below 32768
        put_ds(*ds, DCM_RescaleIntercept, {-1024.0});
        put_ds(*ds, DCM_RescaleSlope, {1.0});
        put_str(*ds, DCM_RescaleType, Vr::LO, "HU");
        put_ds(*ds, DCM_WindowCenter, {40.0});
        put_ds(*ds, DCM_WindowWidth, {400.0});
        // Required by the CT image definition; no phantom value depends on them.
        put_required_study(*ds);
        put_strs(*ds, DCM_ImageType, Vr::CS, {"ORIGINAL", "PRIMARY", "AXIAL"});
        put_empty(*ds, DCM_AcquisitionNumber, Vr::IS);
        put_empty(*ds, DCM_Laterality, Vr::CS);
        put_empty(*ds, DCM_PatientPosition, Vr::CS);
        put_pixels_u16(*ds, words);
        // Three digits with leading zeros keep the files in slice order when sorted by name. The
        // formatted string is a temporary that lives until the call has finished, so passing its
        // `c_str` is valid.
        QRV_CHECK(write(std::move(ds), UID_CTImageStorage, out, fmt::format("CT_{:03}.dcm", i).c_str()));
    }
    return {};
}

// ---- RT objects -------------------------------------------------------------------------------

Status write_rtstruct(const fs::path& out, const GenParams& params, const Ids& ids) {
    auto ds = base_dataset(ids, UID_RTStructureSetStorage, ids.rtstruct_uid, "RTSTRUCT");
    put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ds, DCM_SeriesNumber, 2);
    put_str(*ds, DCM_StructureSetLabel, Vr::SH, "SynthStructs");
    put_str(*ds, DCM_StructureSetDate, Vr::DA, ids.date);
    put_str(*ds, DCM_StructureSetTime, Vr::TM, ids.time);

    // Every contour lies exactly on its slice, so matching by position links contour k to slice k.
    dicom_export::ImageRef ref;
    ref.series_uid = ids.ct_series_uid;
    ref.study_uid = ids.study_uid;
    ref.sop_class_uid = UID_CTImageStorage;
    ref.normal = {0.0, 0.0, 1.0};
    ref.spacing = 2.0;
    // The heights come from the same function as the contour points, so the two match exactly
    // without any tolerance for rounding.
    for (std::size_t k = 0; k < ids.ct_uids.size(); ++k)
        ref.images.emplace_back(ids.ct_uids[k], slice_z(static_cast<int>(k)));

    auto frame = new_item();
    put_str(*frame, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
    put_seq1(*frame, DCM_RTReferencedStudySequence, ref.rt_referenced_study(ids.study_uid));
    put_seq1(*ds, DCM_ReferencedFrameOfReferenceSequence, std::move(frame));
    const auto rois = phantom_rois(params);
    // The same `ref` serves the study reference above and the contours here, so both name the same
    // CT images.
    dicom_export::put_roi_sequences(*ds, rois, ids.frame_uid, ref);
    put_required_study(*ds);
    put_empty(*ds, DCM_OperatorsName, Vr::PN);
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
    put_empty(*ds, DCM_PositionReferenceIndicator, Vr::LO);
    return write(std::move(ds), UID_RTStructureSetStorage, out, "RS_synth.dcm");
}

// Describes two modulated proton beams aimed at the target's centre. The beams appear twice, in
// the fraction group with meterset and dose and in the beam sequence with their geometry, and are
// linked by beam number.
Status write_rtplan(const fs::path& out, const GenParams& params, const Ids& ids) {
    const double a = params.target_shift_y, b = params.phantom_shift_x, c = params.phantom_shift_y;
    auto ds = base_dataset(ids, UID_RTIonPlanStorage, ids.plan_uid, "RTPLAN");
    put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ds, DCM_SeriesNumber, 3);
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
    // An SH value holds at most 16 characters, so a longer label is cut to fit.
    put_str(*ds, DCM_RTPlanLabel, Vr::SH, dicom_export::first_chars(params.plan_label, 16));
    put_str(*ds, DCM_RTPlanName, Vr::LO, "Synthetic proton plan");
    put_str(*ds, DCM_RTPlanDate, Vr::DA, ids.date);
    put_str(*ds, DCM_RTPlanTime, Vr::TM, ids.time);
    put_str(*ds, DCM_RTPlanGeometry, Vr::CS, "PATIENT");
    put_seq1(*ds, DCM_ReferencedStructureSetSequence, ref_item(UID_RTStructureSetStorage, ids.rtstruct_uid));

    auto dose_ref = new_item();
    put_is(*dose_ref, DCM_DoseReferenceNumber, 1);
    put_str(*dose_ref, DCM_DoseReferenceStructureType, Vr::CS, "SITE");
    put_str(*dose_ref, DCM_DoseReferenceDescription, Vr::LO, "TARGET");
    put_str(*dose_ref, DCM_DoseReferenceType, Vr::CS, "TARGET");
    // The prescription equals the peak of the calculated dose, so plan and dose stay consistent
    // when the parameter changes.
    put_ds(*dose_ref, DCM_TargetPrescriptionDose, {params.dose_peak});
    put_seq1(*ds, DCM_DoseReferenceSequence, std::move(dose_ref));

    auto fraction = new_item();
    put_is(*fraction, DCM_FractionGroupNumber, 1);
    put_is(*fraction, DCM_NumberOfFractionsPlanned, 30);
    // Has to equal the number of references added from `BEAMS` just below.
    put_is(*fraction, DCM_NumberOfBeams, 2);
    put_is(*fraction, DCM_NumberOfBrachyApplicationSetups, 0);
    std::vector<ItemPtr> beam_refs;
    for (const auto& beam : BEAMS) {
        auto r = new_item();
        put_is(*r, DCM_ReferencedBeamNumber, beam.number);
        put_ds(*r, DCM_BeamMeterset, {beam.meterset});
        put_ds(*r, DCM_BeamDose, {beam.dose});
        beam_refs.push_back(std::move(r));
    }
    put_seq(*fraction, DCM_ReferencedBeamSequence, std::move(beam_refs));
    put_seq1(*ds, DCM_FractionGroupSequence, std::move(fraction));

    std::vector<ItemPtr> beams;
    for (const auto& beam : BEAMS) {
        auto it = new_item();
        put_is(*it, DCM_BeamNumber, beam.number);
        put_str(*it, DCM_BeamName, Vr::LO, beam.name);
        put_str(*it, DCM_BeamType, Vr::CS, "STATIC");
        put_str(*it, DCM_RadiationType, Vr::CS, "PROTON");
        put_str(*it, DCM_ScanMode, Vr::CS, "MODULATED");
        put_str(*it, DCM_TreatmentMachineName, Vr::SH, "SYNTH-PBS");
        put_str(*it, DCM_TreatmentDeliveryType, Vr::CS, "TREATMENT");
        put_is(*it, DCM_NumberOfWedges, 0);
        put_is(*it, DCM_NumberOfCompensators, 0);
        put_is(*it, DCM_NumberOfBoli, 0);
        put_is(*it, DCM_NumberOfBlocks, 0);
        // The scale of the cumulative weights below: the meterset reached at a control point is
        // the beam's meterset times its weight divided by this value. At weight 1/3 the first beam
        // has delivered 120.5 / 3 ≈ 40.2.
        put_ds(*it, DCM_FinalCumulativeMetersetWeight, {1.0});
        // Must match the length of the energy table and the loop that creates the control points.
        put_is(*it, DCM_NumberOfControlPoints, 4);
        put_is(*it, DCM_NumberOfRangeShifters, 0);
        put_is(*it, DCM_NumberOfLateralSpreadingDevices, 0);
        put_is(*it, DCM_NumberOfRangeModulators, 0);
        put_str(*it, DCM_PatientSupportType, Vr::CS, "TABLE");
        put_str(*it, DCM_ModulatedScanModeType, Vr::CS, "STATIONARY");
        put_floats(*it, DCM_VirtualSourceAxisDistances, {2000.0f, 2000.0f});
        std::vector<ItemPtr> points;
        const double energies[4] = {180.0, 160.0, 140.0, 120.0};
        for (int i = 0; i < 4; ++i) {
            auto cp = new_item();
            put_is(*cp, DCM_ControlPointIndex, i);
            put_ds(*cp, DCM_NominalBeamEnergy, {energies[i]});
            // The cumulative weights are 0, 1/3, 2/3 and 1, so the last control point reaches the
            // final weight exactly.
            put_ds(*cp, DCM_CumulativeMetersetWeight, {i / 3.0});
            // A modulated beam needs a spot map on every control point: one spot at the
            // isocentre, carrying the meterset weight up to the next control point.
            put_str(*cp, DCM_ScanSpotTuneID, Vr::SH, "1");
            put_is(*cp, DCM_NumberOfScanSpotPositions, 1);
            put_floats(*cp, DCM_ScanSpotPositionMap, {0.0f, 0.0f});
            // Each spot weight is the difference to the next cumulative weight: 1/3 for the first
            // three points and 0 for the last, which has nothing after it. They add up to the
            // final weight of 1 and must be changed together with the cumulative values.
            put_floats(*cp, DCM_ScanSpotMetersetWeights, {i < 3 ? static_cast<float>(1.0 / 3.0) : 0.0f});
            put_is(*cp, DCM_NumberOfPaintings, 1);
            // Gantry, table and isocentre stay constant during a beam, so they are given at the
            // first control point and hold for those that follow.
            if (i == 0) {
                put_ds(*cp, DCM_GantryAngle, {beam.gantry});
                put_str(*cp, DCM_GantryRotationDirection, Vr::CS, "NONE");
                put_ds(*cp, DCM_PatientSupportAngle, {0.0});
                put_str(*cp, DCM_PatientSupportRotationDirection, Vr::CS, "NONE");
                // The isocentre is the centre of the target sphere, shifts included: the point
                // where `dose_values` has its maximum.
                put_ds(*cp, DCM_IsocenterPosition, {b, c + a, 0.0});
            }
            points.push_back(std::move(cp));
        }
        put_seq(*it, DCM_IonControlPointSequence, std::move(points));
        beams.push_back(std::move(it));
    }
    put_seq(*ds, DCM_IonBeamSequence, std::move(beams));
    put_required_study(*ds);
    put_empty(*ds, DCM_OperatorsName, Vr::PN);
    put_empty(*ds, DCM_PositionReferenceIndicator, Vr::LO);
    return write(std::move(ds), UID_RTIonPlanStorage, out, "RP_synth.dcm");
}

Status write_rtdose(const fs::path& out, const GenParams& params, const Ids& ids) {
    const auto values = dose_values(params);
    std::vector<uint16_t> words;
    words.reserve(values.size() * 2);
    // Splits each 32-bit value into two 16-bit words in little-endian order. For example 70000
    // becomes 4464 and then 1, since 1 · 65536 + 4464 = 70000. Swapping the two would scramble
    // every value that does not have equal halves.
    for (uint32_t v : values) {
        words.push_back(static_cast<uint16_t>(v & 0xFFFFu));  // low word first
        words.push_back(static_cast<uint16_t>(v >> 16));
    }
    auto ds = base_dataset(ids, UID_RTDoseStorage, new_uid(), "RTDOSE");
    put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ds, DCM_SeriesNumber, 4);
    put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
    // Origin and spacing repeat the sampling grid of `dose_values`; if they differ, the dose is
    // shown displaced from the CT target.
    put_ds(*ds, DCM_ImagePositionPatient, {-92.0, -92.0, -40.0});
    put_ds(*ds, DCM_ImageOrientationPatient, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
    put_ds(*ds, DCM_PixelSpacing, {4.0, 4.0});
    put_str(*ds, DCM_SliceThickness, Vr::DS, "");
    put_is(*ds, DCM_NumberOfFrames, DOSE_FRAMES);
    // Tells a reader that the frames are spaced by the offset vector below, so the slice thickness
    // can stay empty.
    ds->putAndInsertTagKey(DcmTag(DCM_FrameIncrementPointer, EVR_AT), DCM_GridFrameOffsetVector, 0, OFTrue);
    std::vector<double> offsets;
    offsets.reserve(DOSE_FRAMES);
    // Offsets are relative to the image position, so frame 0 has offset 0 and lies at z = -40, and
    // frame 20 has offset 40 and lies at z = 0.
    for (int f = 0; f < DOSE_FRAMES; ++f) offsets.push_back(2.0 * f);
    put_ds(*ds, DCM_GridFrameOffsetVector, offsets);
    put_pixel_format(*ds, DOSE_ROWS, DOSE_COLS, 32, 0);
    put_str(*ds, DCM_DoseUnits, Vr::CS, "GY");
    put_str(*ds, DCM_DoseType, Vr::CS, "PHYSICAL");
    put_str(*ds, DCM_DoseSummationType, Vr::CS, "PLAN");
    // Turns stored values back into Gy: 2000 · 0.001 = 2. It must remain the inverse of the
    // division in `dose_values`.
    put_ds(*ds, DCM_DoseGridScaling, {0.001});
    put_seq1(*ds, DCM_ReferencedRTPlanSequence, ref_item(UID_RTIonPlanStorage, ids.plan_uid));
    put_required_study(*ds);
    put_is(*ds, DCM_InstanceNumber, 1);
    put_empty(*ds, DCM_OperatorsName, Vr::PN);
    put_empty(*ds, DCM_PositionReferenceIndicator, Vr::LO);
    put_pixels_u16(*ds, words);
    return write(std::move(ds), UID_RTDoseStorage, out, "RD_synth.dcm");
}

// ---- planar, registration and record objects ----------------------------------------------------

Result<std::size_t> write_extras(const fs::path& out, const GenParams& params, const Ids& ids, const MessageFn& say) {
    say("Writing DX / RTIMAGE");
    const auto words = projection(params);

    auto dx = base_dataset(ids, UID_DigitalXRayImageStorageForPresentation, new_uid(), "DX");
    put_str(*dx, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*dx, DCM_SeriesNumber, 20);
    put_str(*dx, DCM_SeriesDescription, Vr::LO, "Synthetic DX AP");
    put_ds(*dx, DCM_ImagerPixelSpacing, {80.0 / 400.0, 190.0 / 512.0});
    put_str(*dx, DCM_BodyPartExamined, Vr::CS, "ABDOMEN");
    put_str(*dx, DCM_ViewPosition, Vr::CS, "AP");
    put_str(*dx, DCM_KVP, Vr::DS, "120");
    // Required by the DX image definition; the rescale is the identity, so the pixel values
    // read back unchanged.
    put_required_study(*dx);
    put_strs(*dx, DCM_ImageType, Vr::CS, {"DERIVED", "PRIMARY"});
    put_str(*dx, DCM_PresentationIntentType, Vr::CS, "FOR PRESENTATION");
    put_is(*dx, DCM_InstanceNumber, 1);
    put_strs(*dx, DCM_PatientOrientation, Vr::CS, {"L", "H"});
    put_str(*dx, DCM_ImageLaterality, Vr::CS, "U");
    put_str(*dx, DCM_BurnedInAnnotation, Vr::CS, "NO");
    put_str(*dx, DCM_LossyImageCompression, Vr::CS, "00");
    put_str(*dx, DCM_PixelIntensityRelationship, Vr::CS, "LIN");
    // A sign of -1 says that higher pixel values mean less X-ray intensity. That fits
    // `projection`, whose values grow with the material along the ray.
    dx->putAndInsertSint16(DcmTag(DCM_PixelIntensityRelationshipSign, EVR_SS), -1, 0, OFTrue);
    put_str(*dx, DCM_PresentationLUTShape, Vr::CS, "IDENTITY");
    put_ds(*dx, DCM_RescaleIntercept, {0.0});
    put_ds(*dx, DCM_RescaleSlope, {1.0});
    put_str(*dx, DCM_RescaleType, Vr::LO, "US");
    put_seq(*dx, DCM_AcquisitionContextSequence, {});
    put_seq1(*dx, DCM_AnatomicRegionSequence, code_item("818981001", "SCT", "Abdomen"));
    put_seq1(*dx, DCM_ViewCodeSequence, code_item("399348003", "SCT", "antero-posterior"));
    put_empty(*dx, DCM_DetectorType, Vr::CS);
    put_empty(*dx, DCM_PositionerType, Vr::CS);
    planar_common(*dx, words);
    QRV_CHECK(write(std::move(dx), UID_DigitalXRayImageStorageForPresentation, out, "DX_synth.dcm"));

    auto ri = base_dataset(ids, UID_RTImageStorage, new_uid(), "RTIMAGE");
    put_str(*ri, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*ri, DCM_SeriesNumber, 21);
    put_str(*ri, DCM_RTImageLabel, Vr::SH, "DRR_G000");
    put_str(*ri, DCM_RTImageDescription, Vr::ST, "Synthetic DRR, gantry 0");
    put_str(*ri, DCM_RadiationMachineName, Vr::SH, "SYNTH-PBS");
    put_ds(*ri, DCM_RadiationMachineSAD, {2000.0});
    put_ds(*ri, DCM_RTImageSID, {1500.0});
    put_ds(*ri, DCM_GantryAngle, {0.0});
    // Distance between rows first, then between columns. `load_planar` looks for this tag before
    // the other spacing tags and swaps the pair into x, y.
    put_ds(*ri, DCM_ImagePlanePixelSpacing, {80.0 / 400.0, 190.0 / 512.0});
    put_str(*ri, DCM_RTImagePlane, Vr::CS, "NORMAL");
    // Required by the RT Image definition.
    put_required_study(*ri);
    put_strs(*ri, DCM_ImageType, Vr::CS, {"DERIVED", "SECONDARY", "DRR"});
    put_str(*ri, DCM_ConversionType, Vr::CS, "WSD");
    put_is(*ri, DCM_InstanceNumber, 1);
    put_empty(*ri, DCM_PatientOrientation, Vr::CS);
    put_empty(*ri, DCM_OperatorsName, Vr::PN);
    put_empty(*ri, DCM_PrimaryDosimeterUnit, Vr::CS);
    put_empty(*ri, DCM_RTImagePosition, Vr::DS);
    put_empty(*ri, DCM_XRayImageReceptorAngle, Vr::DS);
    planar_common(*ri, words);
    QRV_CHECK(write(std::move(ri), UID_RTImageStorage, out, "RI_synth.dcm"));

    say("Writing REG / RTRECORD");
    const auto& t = params.reg_translation;
    auto reg = base_dataset(ids, UID_SpatialRegistrationStorage, new_uid(), "REG");
    put_str(*reg, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*reg, DCM_SeriesNumber, 22);
    put_str(*reg, DCM_ContentDescription, Vr::LO, "Synthetic spatial registration");
    put_str(*reg, DCM_FrameOfReferenceUID, Vr::UI, ids.frame_uid);
    put_str(*reg, DCM_ContentDate, Vr::DA, ids.date);
    put_str(*reg, DCM_ContentTime, Vr::TM, ids.time);
    std::vector<ItemPtr> regs;
    // The first item maps the study's own frame onto itself, and the second maps a new, otherwise
    // unused frame by a pure translation. In row-major order the translation takes indices 3, 7
    // and 11, the places where `matrix_to_rigid` reads it.
    regs.push_back(registration_item(ids.frame_uid, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    regs.push_back(registration_item(new_uid(), {1, 0, 0, t[0], 0, 1, 0, t[1], 0, 0, 1, t[2], 0, 0, 0, 1}));
    put_seq(*reg, DCM_RegistrationSequence, std::move(regs));
    // Required by the Spatial Registration definition.
    put_required_study(*reg);
    put_str(*reg, DCM_ContentLabel, Vr::CS, "SYNTHETIC_REG");
    put_is(*reg, DCM_InstanceNumber, 1);
    put_empty(*reg, DCM_PositionReferenceIndicator, Vr::LO);
    put_empty(*reg, DCM_Laterality, Vr::CS);
    QRV_CHECK(write(std::move(reg), UID_SpatialRegistrationStorage, out, "REG_synth.dcm"));

    // Uses the ion class together with the ion session sequence below, which is what makes
    // `load_record` mark the record as ion.
    auto rec = base_dataset(ids, UID_RTIonBeamsTreatmentRecordStorage, new_uid(), "RTRECORD");
    put_str(*rec, DCM_SeriesInstanceUID, Vr::UI, new_uid());
    put_is(*rec, DCM_SeriesNumber, 23);
    put_str(*rec, DCM_TreatmentDate, Vr::DA, ids.date);
    put_str(*rec, DCM_TreatmentTime, Vr::TM, ids.time);
    put_str(*rec, DCM_TreatmentMachineName, Vr::SH, "SYNTH-PBS");
    std::vector<ItemPtr> beams;
    for (const auto& row : RECORD) {
        auto it = new_item();
        put_is(*it, DCM_ReferencedBeamNumber, row.number);
        put_str(*it, DCM_BeamName, Vr::LO, row.name);
        // The same fraction number is written on each beam; `load_record` takes it from the first
        // item that has one.
        put_is(*it, DCM_CurrentFractionNumber, 5);
        put_str(*it, DCM_TreatmentTerminationStatus, Vr::CS, "NORMAL");
        put_str(*it, DCM_TreatmentVerificationStatus, Vr::CS, "VERIFIED");
        put_ds(*it, DCM_SpecifiedPrimaryMeterset, {row.specified});
        put_ds(*it, DCM_DeliveredPrimaryMeterset, {row.delivered});
        put_str(*it, DCM_TreatmentDeliveryType, Vr::CS, "TREATMENT");
        // Required by the ion session record definition: the delivered beam's make-up and the
        // delivery of its control points, which follow the plan's beam of the same number.
        put_str(*it, DCM_BeamType, Vr::CS, "STATIC");
        put_str(*it, DCM_RadiationType, Vr::CS, "PROTON");
        put_str(*it, DCM_ScanMode, Vr::CS, "MODULATED");
        put_str(*it, DCM_PatientSupportType, Vr::CS, "TABLE");
        put_str(*it, DCM_ModulatedScanModeType, Vr::CS, "STATIONARY");
        for (const DcmTagKey& tag :
             {DCM_NumberOfWedges, DCM_NumberOfCompensators, DCM_NumberOfBoli, DCM_NumberOfBlocks,
              DCM_NumberOfRangeShifters, DCM_NumberOfLateralSpreadingDevices, DCM_NumberOfRangeModulators})
            put_is(*it, tag, 0);
        put_is(*it, DCM_NumberOfControlPoints, 2);
        std::vector<ItemPtr> delivered;
        for (int i = 0; i < 2; ++i) {
            auto cp = new_item();
            // The delivery is recorded at two points, which refer to the first and the last of the
            // plan's four control points, indices 0 and 3. If the plan gets a different number of
            // points, this 3 has to follow.
            put_is(*cp, DCM_ReferencedControlPointIndex, i == 0 ? 0 : 3);
            put_str(*cp, DCM_TreatmentControlPointDate, Vr::DA, ids.date);
            put_str(*cp, DCM_TreatmentControlPointTime, Vr::TM, ids.time);
            // These metersets are running totals: 0 at the start and the full value at the end, so
            // the first beam goes from 0 to 120.5 specified and from 0 to 120.3 delivered.
            put_ds(*cp, DCM_SpecifiedMeterset, {i == 0 ? 0.0 : row.specified});
            put_ds(*cp, DCM_DeliveredMeterset, {i == 0 ? 0.0 : row.delivered});
            put_str(*cp, DCM_ScanSpotTuneID, Vr::SH, "1");
            put_is(*cp, DCM_NumberOfScanSpotPositions, 1);
            put_floats(*cp, DCM_ScanSpotPositionMap, {0.0f, 0.0f});
            // Spot metersets, in contrast, belong to the stretch that begins at their point. The
            // whole delivered amount is therefore on the first point and the last one carries 0.
            put_floats(*cp, DCM_ScanSpotMetersetsDelivered, {i == 0 ? static_cast<float>(row.delivered) : 0.0f});
            put_is(*cp, DCM_NumberOfPaintings, 1);
            delivered.push_back(std::move(cp));
        }
        put_seq(*it, DCM_IonControlPointDeliverySequence, std::move(delivered));
        beams.push_back(std::move(it));
    }
    put_seq(*rec, DCM_TreatmentSessionIonBeamSequence, std::move(beams));
    put_required_study(*rec);
    put_is(*rec, DCM_InstanceNumber, 1);
    put_empty(*rec, DCM_OperatorsName, Vr::PN);
    put_seq(*rec, DCM_ReferencedRTPlanSequence, {});  // required, and empty: the record names no plan
    put_str(*rec, DCM_PrimaryDosimeterUnit, Vr::CS, "MU");
    put_empty(*rec, DCM_NumberOfFractionsPlanned, Vr::IS);
    auto machine = new_item();
    put_str(*machine, DCM_TreatmentMachineName, Vr::SH, "SYNTH-PBS");
    put_str(*machine, DCM_Manufacturer, Vr::LO, "quorvia synthetic");
    put_empty(*machine, DCM_InstitutionName, Vr::LO);
    put_empty(*machine, DCM_ManufacturerModelName, Vr::LO);
    put_empty(*machine, DCM_DeviceSerialNumber, Vr::LO);
    put_seq1(*rec, DCM_TreatmentMachineSequence, std::move(machine));
    QRV_CHECK(write(std::move(rec), UID_RTIonBeamsTreatmentRecordStorage, out, "RT_record_synth.dcm"));
    // Must equal the number of files written above, and also the 4 that `generate_run` puts into
    // its expected total.
    return 4;
}

// ---- the run ------------------------------------------------------------------------------------

namespace {

// The run, with `at` hearing the share of its files written (nothing when empty).
Result<std::size_t> generate_run(const fs::path& out, const GenParams& params, const MessageFn& say,
                                 const FractionFn& at) {
    // The expected number of files: the slices, the three RT objects and the four extras if
    // wanted. It is a float so that the shares are not computed by integer division.
    const float files = static_cast<float>(CT_SLICES + 3 + (params.extras ? 4 : 0));
    const auto done = [&](float n) {
        if (at) at(n / files);
    };
    std::error_code ec;
    // An existing directory is not an error. The check afterwards covers a path that exists as
    // something else, in case the first call did not report it.
    fs::create_directories(out, ec);
    if (!ec && !fs::is_directory(out, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail(Error(ec.message()).context("create directory {}", text::lossy_utf8(out)));

    // The UIDs are created before any file is written because objects refer to each other across
    // files: the plan names the structure set and the dose names the plan. One date and time is
    // used for the whole run.
    Ids ids;
    const auto now = dicom_export::today();
    ids.date = now.date;
    ids.time = now.time;
    ids.study_uid = new_uid();
    ids.frame_uid = new_uid();
    ids.ct_series_uid = new_uid();
    ids.rtstruct_uid = new_uid();
    ids.plan_uid = new_uid();
    ids.ct_uids.reserve(CT_SLICES);

    constexpr auto kSlices = static_cast<float>(CT_SLICES);
    // `write_ct` reports a share of its own series, which is multiplied back into a number of
    // files here. Halfway through the slices, f = 0.5 becomes half of `kSlices`, and `done`
    // divides that by the total of the whole run.
    QRV_CHECK(write_ct(out, params, ids, say, [&](float f) { done(f * kSlices); }));
    std::size_t count = CT_SLICES;
    done(kSlices);
    say("Writing RTSTRUCT");
    QRV_CHECK(write_rtstruct(out, params, ids));
    done(kSlices + 1.0f);
    say("Writing RTPLAN");
    QRV_CHECK(write_rtplan(out, params, ids));
    done(kSlices + 2.0f);
    say("Writing RTDOSE");
    QRV_CHECK(write_rtdose(out, params, ids));
    count += 3;
    done(kSlices + 3.0f);
    if (params.extras) {
        QRV_TRY(const std::size_t extras, write_extras(out, params, ids, say));
        count += extras;
    }
    // The extras report no progress of their own, so the share jumps from `kSlices + 3` files to 1
    // here. Without extras this repeats the last report.
    done(files);
    say("done");
    return count;
}

}  // namespace

// Hands over an empty progress callback, which `generate_run` and `write_ct` test for before
// calling.
Result<std::size_t> generate(const fs::path& out, const GenParams& params, const MessageFn& say) {
    return generate_run(out, params, say, {});
}

// The lambdas hold references to `progress`. That is enough because the run calls them before it
// returns and does not keep them.
Result<std::size_t> generate(const fs::path& out, const GenParams& params, progress::Progress& progress) {
    return generate_run(
        out, params, [&](std::string_view m) { progress.set(m); }, [&](float f) { progress.report("", f); });
}

}  // namespace qrv::gen_test_data
