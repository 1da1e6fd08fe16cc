// The RT Image form of a DRR.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "dicom/dicom_export.hpp"
#include "render/drr.hpp"

namespace qrv::drr {

namespace {

constexpr const char* RTIMAGE_STORAGE = UID_RTImageStorage;

using dicom_export::put_ds;
using dicom_export::put_is;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::put_us;
using dicom_export::Vr;

// Decimal text of at most 16 characters (the DS limit) with as many decimals as fit, and the
// value that text reads back as, so that stored words and their rescale agree exactly.
std::pair<std::string, double> ds16(double v) {
    // Fifteen decimals already need 17 characters, so 14 is the most that can fit. -1234.5 comes
    // down to 10 decimals: "-1234.5000000000" is exactly 16 characters long.
    for (int decimals = 15; decimals > 0; --decimals) {
        std::string t = fmt::format("{:.{}f}", v, decimals);
        if (t.size() <= 16) return {t, std::strtod(t.c_str(), nullptr)};
    }
    std::string t = fmt::format("{:.0f}", v);
    return {t, std::strtod(t.c_str(), nullptr)};
}

}  // namespace

Status write_rt_image(const std::filesystem::path& path, const DrrImage& image, const DrrParams& params,
                      const RtImageMeta& meta) {
    // Rows, Columns and the pixel words are written separately further down, so the buffer has to
    // match the two sizes here.
    if (image.cols == 0 || image.rows == 0 || image.pixels.size() != image.cols * image.rows)
        return fail("write RT Image {}: the image has no pixels", path.string());
    if (image.cols > 65535 || image.rows > 65535)
        return fail("write RT Image {}: {} × {} pixels do not fit an image", path.string(), image.cols, image.rows);

    // 16-bit unsigned words with a linear rescale that restores the line integrals: the smallest
    // value stores 0, the largest 65535.
    if (!std::isfinite(image.min) || !std::isfinite(image.max) || std::fabs(image.min) >= 1e9 ||
        std::fabs(image.max) >= 1e9)
        return fail("write RT Image {}: pixel values out of range", path.string());
    // lo is the minimum after rounding to its DS text, the number a reader will add back.
    // Magnitudes below 1e9 leave that text at least five decimals.
    const auto [intercept_text, lo] = ds16(image.min);
    const double range = static_cast<double>(image.max) - lo;
    // A slope a little above range / 65535, so the largest value still fits after rounding.
    auto [slope_text, slope] = ds16(range > 0.0 ? range / 65534.0 : 1.0);
    // A slope below 5e-15 becomes zero in 14 decimals and could not be divided by. A range of
    // 3e-10 gives about 4.6e-15 and ends up here. Text and number are replaced together so that
    // they stay a pair.
    if (!(slope > 0.0)) std::tie(slope_text, slope) = ds16(1e-12);
    std::vector<uint16_t> words(image.pixels.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        // With a minimum of 0 and a maximum of 32767 the slope is 0.5: a pixel of 100.25 becomes
        // round(200.5) = 201 and reads back as 100.5, and the maximum stores 65534.
        const double q = std::round((static_cast<double>(image.pixels[i]) - lo) / slope);
        // The clamp comes before the cast, because converting an out-of-range double to uint16_t
        // is undefined. A pixel just below the rounded lo gives a negative q and stores 0.
        words[i] = static_cast<uint16_t>(q > 0.0 ? std::min(q, 65535.0) : 0.0);  // NaN stores 0
    }

    const auto now = dicom_export::today();
    // A given study UID lets the image join that study; the series and instance UIDs are requested
    // anew on each call.
    const std::string study_uid = meta.study_instance_uid.empty() ? dicom_export::new_uid() : meta.study_instance_uid;
    auto ds = dicom_export::new_dataset();
    auto& d = *ds;
    put_str(d, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 192");
    put_str(d, DCM_SOPClassUID, Vr::UI, RTIMAGE_STORAGE);
    put_str(d, DCM_SOPInstanceUID, Vr::UI, dicom_export::new_uid());
    put_strs(d, DCM_ImageType, Vr::CS, {"DERIVED", "SECONDARY", "DRR"});
    put_str(d, DCM_InstanceCreationDate, Vr::DA, now.date);
    put_str(d, DCM_InstanceCreationTime, Vr::TM, now.time);
    put_str(d, DCM_StudyDate, Vr::DA, now.date);
    put_str(d, DCM_StudyTime, Vr::TM, now.time);
    put_str(d, DCM_ContentDate, Vr::DA, now.date);
    put_str(d, DCM_ContentTime, Vr::TM, now.time);
    put_str(d, DCM_AccessionNumber, Vr::SH, "");
    put_str(d, DCM_Modality, Vr::CS, "RTIMAGE");
    put_str(d, DCM_ConversionType, Vr::CS, "WSD");
    put_str(d, DCM_Manufacturer, Vr::LO, "quorvia");
    put_str(d, DCM_ReferringPhysicianName, Vr::PN, "");
    put_str(d, DCM_OperatorsName, Vr::PN, "");
    put_str(d, DCM_SeriesDescription, Vr::LO, dicom_export::first_chars(image.to_planar(params, false).label, 64));
    put_str(d, DCM_PatientName, Vr::PN, meta.patient_name);
    put_str(d, DCM_PatientID, Vr::LO, meta.patient_id);
    put_str(d, DCM_PatientBirthDate, Vr::DA, "");
    put_str(d, DCM_PatientSex, Vr::CS, "");
    put_str(d, DCM_StudyInstanceUID, Vr::UI, study_uid);
    put_str(d, DCM_SeriesInstanceUID, Vr::UI, dicom_export::new_uid());
    put_str(d, DCM_StudyID, Vr::SH, "");
    put_is(d, DCM_SeriesNumber, 1);
    put_is(d, DCM_InstanceNumber, 1);
    put_str(d, DCM_PatientOrientation, Vr::CS, "");
    if (!meta.frame_of_reference_uid.empty()) {
        put_str(d, DCM_FrameOfReferenceUID, Vr::UI, meta.frame_of_reference_uid);
        put_str(d, DCM_PositionReferenceIndicator, Vr::LO, "");
    }

    // Image pixel: one unsigned 16-bit sample per pixel.
    put_us(d, DCM_SamplesPerPixel, 1);
    put_str(d, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
    put_us(d, DCM_Rows, static_cast<uint16_t>(image.rows));
    put_us(d, DCM_Columns, static_cast<uint16_t>(image.cols));
    put_us(d, DCM_BitsAllocated, 16);
    put_us(d, DCM_BitsStored, 16);
    put_us(d, DCM_HighBit, 15);
    put_us(d, DCM_PixelRepresentation, 0);
    // The window is in rescaled units, not stored words: values from 10 to 30 give centre 20 and
    // width 20. The floor on the width keeps it above zero for a constant image.
    put_ds(d, DCM_WindowCenter, {(static_cast<double>(image.min) + image.max) / 2.0});
    put_ds(d, DCM_WindowWidth, {std::max(range, 1e-6)});
    // The texts from ds16 are stored as they are, since formatting the numbers again could give a
    // rescale other than the one the words were computed with.
    put_str(d, DCM_RescaleIntercept, Vr::DS, intercept_text);
    put_str(d, DCM_RescaleSlope, Vr::DS, slope_text);
    put_str(d, DCM_RescaleType, Vr::LO, "US");

    // RT Image: a DRR on the plane normal to the beam at the imager distance.
    put_str(d, DCM_RTImageLabel, Vr::SH, fmt::format("DRR_G{:03.0f}", std::fmod(std::fabs(params.gantry_deg), 1000.0)));
    // Relies on to_planar listing at least two details; reordering them there changes this
    // description.
    put_str(d, DCM_RTImageDescription, Vr::ST, image.to_planar(params, false).details[1].second);
    put_str(d, DCM_RTImagePlane, Vr::CS, "NORMAL");
    put_str(d, DCM_RadiationMachineName, Vr::SH, "");
    put_str(d, DCM_PatientPosition, Vr::CS, meta.patient_position);
    put_ds(d, DCM_XRayImageReceptorTranslation, {0.0, 0.0, params.sid_mm - params.sad_mm});
    put_ds(d, DCM_XRayImageReceptorAngle, {0.0});
    // DICOM puts the spacing between rows first, so the vertical size, pixel_mm[1], precedes the
    // horizontal one.
    put_ds(d, DCM_ImagePlanePixelSpacing, {image.pixel_mm[1], image.pixel_mm[0]});
    // The centre of the top left pixel, half a pixel inside the image edge: 400 × 300 mm with 1 mm
    // pixels gives (-199.5, 149.5).
    put_ds(d, DCM_RTImagePosition,
           {-params.width_mm / 2.0 + image.pixel_mm[0] / 2.0, params.height_mm / 2.0 - image.pixel_mm[1] / 2.0});
    put_ds(d, DCM_RadiationMachineSAD, {params.sad_mm});
    put_ds(d, DCM_RTImageSID, {params.sid_mm});
    put_str(d, DCM_PrimaryDosimeterUnit, Vr::CS, "");
    put_ds(d, DCM_GantryAngle, {params.gantry_deg});
    put_ds(d, DCM_PatientSupportAngle, {params.couch_deg});
    put_ds(d, DCM_IsocenterPosition, {params.isocentre.x, params.isocentre.y, params.isocentre.z});

    // Pixel Data may be OB or OW, so the tag names OW for 16-bit words. The length counts words,
    // not bytes.
    d.putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), words.data(), static_cast<unsigned long>(words.size()),
                              OFTrue);
    return with_context(dicom_export::write_object(std::move(ds), RTIMAGE_STORAGE, path), "write RT Image {}",
                        path.string());
}

}  // namespace qrv::drr
