// Writing a simulated study through the DICOM writing toolkit: the image series as CT images,
// the structure sets and the doses, each object under the UIDs the generator gave it.
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include "dicom/dicom_export.hpp"
#include "registration/simulate.hpp"
#include "rt/rt_writers.hpp"
#include "study/export_identity.hpp"

namespace qrv::simulate {

namespace fs = std::filesystem;
using dicom_export::Item;
using dicom_export::Vr;

namespace {

constexpr const char* RTDOSE_STORAGE = UID_RTDoseStorage;

// Shared by the CT slices (16 bits, signed) and the doses (32 bits, unsigned). Rows and columns
// are cut to 16 bits here, so callers must check the 65535 limit first.
void put_pixel_format(Item& ds, std::size_t rows, std::size_t cols, uint16_t bits, uint16_t representation) {
    dicom_export::put_us(ds, DCM_Rows, static_cast<uint16_t>(rows));
    dicom_export::put_us(ds, DCM_Columns, static_cast<uint16_t>(cols));
    dicom_export::put_us(ds, DCM_BitsAllocated, bits);
    dicom_export::put_us(ds, DCM_BitsStored, bits);
    // Bits are numbered from 0, so 16 stored bits end at bit 15 and 32 at bit 31.
    dicom_export::put_us(ds, DCM_HighBit, static_cast<uint16_t>(bits - 1));
    dicom_export::put_us(ds, DCM_PixelRepresentation, representation);
    dicom_export::put_us(ds, DCM_SamplesPerPixel, 1);
    dicom_export::put_str(ds, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
}

// The VR is given explicitly because Pixel Data may be OB or OW. The count is in 16-bit words, so
// a 32-bit dose value takes two of them.
void put_words(Item& ds, const std::vector<uint16_t>& words) {
    ds.putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), words.data(), static_cast<unsigned long>(words.size()),
                               OFTrue);
}

// Row direction first, then column direction, the order Image Orientation (Patient) expects.
std::vector<double> vec6(const Vec3& r, const Vec3& c) { return {r.x, r.y, r.z, c.x, c.y, c.z}; }

}  // namespace

// Writes the slices first, since the structure sets refer to their UIDs, then the structure sets
// and the doses. The study must hold a volume and at least one series. The first failed write ends
// the export with its error, and files already written stay in the directory.
Result<std::size_t> write_study(const loader::LoadedStudy& study, const fs::path& dir) {
    using namespace dicom_export;
    const volume::Volume& v = *study.volume;
    if (v.dims[0] == 0 || v.dims[1] == 0 || v.dims[2] == 0) return fail("the simulated study has no image to write");
    // Rows and Columns are 16-bit unsigned elements, so a larger value could not be stored.
    if (v.dims[0] > 65535 || v.dims[1] > 65535) return fail("the image is too large for one DICOM slice");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("create directory {}: {}", dir.string(), ec.message());

    const loader::SeriesInfo& series = study.series.front();
    ExportParams params = for_study(study);
    // The study description carries the simulation's text and may pass the 64 characters of LO.
    for (auto& f : params.fields)
        if (f.vr == Vr::LO) f.value = first_chars(f.value, 64);
    const DateTime now = today();
    // Gives all objects of this export the same study UID, frame of reference, date, time and
    // identity fields.
    const Ctx ctx{series.study_instance_uid, v.frame_of_reference_uid, now.date, now.time, params};
    std::size_t files = 0;

    // The image series, one CT image per slice.
    ImageRef ref;
    // Collects what the structure sets need to know about the image; the list of slices is filled
    // in the loop below.
    ref.series_uid = series.series_instance_uid;
    ref.study_uid = series.study_instance_uid;
    ref.normal = {v.normal.x, v.normal.y, v.normal.z};
    ref.spacing = v.spacing.z;
    const std::size_t nx = v.dims[0], ny = v.dims[1];
    std::vector<uint16_t> words(nx * ny);
    for (std::size_t k = 0; k < v.dims[2]; ++k) {
        // The volume keeps no UID per slice, so they are made here. Writing the same study twice
        // gives new instance UIDs under the same series UID.
        const std::string uid = new_uid();
        const Vec3 pos = v.origin + v.normal * (static_cast<double>(k) * v.spacing.z);
        // Pairs the slice's UID with its position along the normal, so that a slice can be found
        // by where it lies.
        ref.images.emplace_back(uid, pos.dot(v.normal));
        auto ds = new_dataset();
        common_elements(*ds, ctx, "CT");
        put_str(*ds, DCM_SOPClassUID, Vr::UI, CT_IMAGE_STORAGE);
        put_str(*ds, DCM_SOPInstanceUID, Vr::UI, uid);
        put_strs(*ds, DCM_ImageType, Vr::CS, {"DERIVED", "SECONDARY", "AXIAL"});
        put_str(*ds, DCM_SeriesDescription, Vr::LO, first_chars(series.description, 64));
        // The description is cut at 64 characters; the comments keep the whole text of the known
        // mapping (a bump's parameters pass the cut).
        put_str(*ds, DCM_ImageComments, Vr::LT, series.description);
        put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, series.series_instance_uid);
        put_is(*ds, DCM_SeriesNumber, 1);
        // Instance numbers start at 1 while file names start at 0: CT_0000.dcm holds instance 1.
        put_is(*ds, DCM_InstanceNumber, static_cast<int64_t>(k + 1));
        put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, v.frame_of_reference_uid);
        put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
        put_ds(*ds, DCM_ImagePositionPatient, {pos.x, pos.y, pos.z});
        put_ds(*ds, DCM_ImageOrientationPatient, vec6(v.row_dir, v.col_dir));
        // Pixel Spacing lists the distance between rows first, which is the y spacing, and then
        // the distance between columns.
        put_ds(*ds, DCM_PixelSpacing, {v.spacing.y, v.spacing.x});
        put_ds(*ds, DCM_SliceThickness, {v.spacing.z});
        put_str(*ds, DCM_KVP, Vr::DS, "");
        put_str(*ds, DCM_AcquisitionNumber, Vr::IS, "");
        put_str(*ds, DCM_Laterality, Vr::CS, "");
        put_str(*ds, DCM_PatientPosition, Vr::CS, "");
        put_str(*ds, DCM_ReferringPhysicianName, Vr::PN, "");
        put_str(*ds, DCM_AccessionNumber, Vr::SH, "");
        // The height comes first: ny is the number of rows and nx the number of columns. The final
        // 1 marks the samples as signed.
        put_pixel_format(*ds, ny, nx, 16, 1);
        put_ds(*ds, DCM_RescaleIntercept, {0.0});
        // The voxels are stored as they are; the value scale is their rescale slope, and the
        // window (in voxel units) is written in the real unit.
        put_ds(*ds, DCM_RescaleSlope, {v.value_scale});
        put_str(*ds, DCM_RescaleType, Vr::LO, "HU");
        put_ds(*ds, DCM_WindowCenter, {v.real_value(study.window.first)});
        // The width is kept to at least one stored step, so a window of zero width is still
        // written as a positive number.
        put_ds(*ds, DCM_WindowWidth, {std::max(v.value_scale, v.real_value(study.window.second))});
        const int16_t* slice = v.voxels.data() + k * nx * ny;
        // The cast keeps the bit pattern: -1000 becomes 64536, which a reader takes as -1000 again
        // because the pixel representation is signed.
        for (std::size_t i = 0; i < nx * ny; ++i) words[i] = static_cast<uint16_t>(slice[i]);
        put_words(*ds, words);
        auto st = write_object(std::move(ds), CT_IMAGE_STORAGE, dir / fmt::format("CT_{:04}.dcm", k));
        if (!st) return fail(std::move(st.error()));
        ++files;
    }

    for (std::size_t s = 0; s < study.structure_sets.size(); ++s) {
        const auto& set = study.structure_sets[s];
        // Structure sets are numbered from series 2, after the image series, and keep the instance
        // UID that the generator gave them and the plans refer to.
        auto ds = build_rtstruct(set, ctx, static_cast<int64_t>(2 + s), set.sop_instance_uid, ref);
        auto st = write_object(std::move(ds), RTSTRUCT_STORAGE, dir / fmt::format("RS_{:02}.dcm", s));
        if (!st) return fail(std::move(st.error()));
        ++files;
    }

    for (std::size_t d = 0; d < study.doses.size(); ++d) {
        const auto& g = study.doses[d];
        // A dose that is empty or too large for 16-bit rows and columns is left out without an
        // error. It is not counted, and its number is missing from the RD file names.
        if (g.cols == 0 || g.rows == 0 || g.frames == 0 || g.cols > 65535 || g.rows > 65535) continue;
        // 32-bit stored values; the scaling is the smallest power of ten (at least 1e-6) that holds the maximum.
        double scaling = 1e-6;
        while (static_cast<double>(g.max_dose) / scaling > 4.0e9) scaling *= 10.0;
        std::vector<uint16_t> dw;
        dw.reserve(g.dose.size() * 2);
        for (float x : g.dose) {
            // Negative, NaN and infinite doses are stored as 0, as the samples are unsigned. With
            // a maximum of 5000, 1e-6 would need 5e9 steps, so the scaling becomes 1e-5 and 5000
            // is stored as 500000000.
            const double q = std::isfinite(x) && x > 0.0f ? std::round(static_cast<double>(x) / scaling) : 0.0;
            // The cap guards the cast in case a value lies above the recorded maximum.
            const auto u = static_cast<uint32_t>(std::min(q, 4294967295.0));
            // The low word goes first, as little-endian 32-bit samples need: 70000 is written as
            // 4464 and then 1.
            dw.push_back(static_cast<uint16_t>(u & 0xFFFFu));
            dw.push_back(static_cast<uint16_t>(u >> 16));
        }
        auto ds = new_dataset();
        common_elements(*ds, ctx, "RTDOSE");
        put_str(*ds, DCM_SOPClassUID, Vr::UI, RTDOSE_STORAGE);
        put_str(*ds, DCM_SOPInstanceUID, Vr::UI, g.sop_instance_uid);
        put_str(*ds, DCM_SeriesDescription, Vr::LO, first_chars(g.label, 64));
        put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, g.series_instance_uid);
        put_is(*ds, DCM_SeriesNumber, static_cast<int64_t>(100 + d));
        put_is(*ds, DCM_InstanceNumber, 1);
        put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, v.frame_of_reference_uid);
        put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
        put_str(*ds, DCM_ReferringPhysicianName, Vr::PN, "");
        put_str(*ds, DCM_AccessionNumber, Vr::SH, "");
        put_str(*ds, DCM_OperatorsName, Vr::PN, "");
        put_ds(*ds, DCM_ImagePositionPatient, {g.origin.x, g.origin.y, g.origin.z});
        put_ds(*ds, DCM_ImageOrientationPatient, vec6(g.row_dir, g.col_dir));
        // The same order as for the image: spacing[1] separates the rows and spacing[0] the
        // columns.
        put_ds(*ds, DCM_PixelSpacing, {g.spacing[1], g.spacing[0]});
        put_str(*ds, DCM_SliceThickness, Vr::DS, "");
        put_is(*ds, DCM_NumberOfFrames, static_cast<int64_t>(g.frames));
        // Tells the reader that the frames are placed by the Grid Frame Offset Vector, written
        // just below.
        ds->putAndInsertTagKey(DcmTag(DCM_FrameIncrementPointer, EVR_AT), DcmTagKey(DCM_GridFrameOffsetVector), 0,
                               OFTrue);
        std::vector<double> offsets(g.frame_offsets.begin(), g.frame_offsets.end());
        // The vector must have one entry per frame, so extra offsets are dropped and missing ones
        // repeat the last.
        offsets.resize(g.frames, offsets.empty() ? 0.0 : offsets.back());
        put_ds(*ds, DCM_GridFrameOffsetVector, offsets);
        put_pixel_format(*ds, g.rows, g.cols, 32, 0);
        put_str(*ds, DCM_DoseUnits, Vr::CS, g.units.empty() ? "GY" : g.units);
        put_str(*ds, DCM_DoseType, Vr::CS, g.dose_type.empty() ? "PHYSICAL" : g.dose_type);
        put_str(*ds, DCM_DoseSummationType, Vr::CS, g.summation_type.empty() ? "PLAN" : g.summation_type);
        put_ds(*ds, DCM_DoseGridScaling, {scaling});
        // Referenced RT Plan Sequence (required for a plan, fraction or beam sum): the source's
        // plan, an ion plan when the study's plan of that UID has ion beams.
        if (!g.referenced_plan_uid.empty()) {
            // One beam with a scan mode is enough to make it an ion plan. If the study holds no
            // plan of that UID, the reference is written as an ordinary RT plan.
            bool ion = false;
            for (const auto& p : study.plans)
                if (p.sop_instance_uid == g.referenced_plan_uid)
                    for (const auto& b : p.beams) ion = ion || !b.scan_mode.empty();
            auto ref = new_item();
            put_str(*ref, DCM_ReferencedSOPClassUID, Vr::UI, ion ? UID_RTIonPlanStorage : UID_RTPlanStorage);
            put_str(*ref, DCM_ReferencedSOPInstanceUID, Vr::UI, g.referenced_plan_uid);
            put_seq1(*ds, DCM_ReferencedRTPlanSequence, std::move(ref));
        }
        put_words(*ds, dw);
        auto st = write_object(std::move(ds), RTDOSE_STORAGE, dir / fmt::format("RD_{:02}.dcm", d));
        if (!st) return fail(std::move(st.error()));
        ++files;
    }
    return files;
}

}  // namespace qrv::simulate
