// The image rewrite of an export: a loaded series written again from its volume, slice by slice
// under its source's header.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "export/export.hpp"
#include "export/export_run_internal.hpp"
#include "study/loader.hpp"
#include "study/reach.hpp"

namespace qrv::export_::run_detail {

namespace {

// What a rewritten series keeps of its source: the storage class (single-frame CT, MR and PET),
// with the source's own header as the base of every slice, and the rescale type.
struct SourceHead {
    std::string sop_class = de::CT_IMAGE_STORAGE;
    std::string rescale_type;
    de::DataSetPtr base;  // the source's header without per-slice and pixel elements, or null
};

// The storage class of a rewritten series of `modality` whose source class is not kept.
std::string class_of_modality(std::string_view modality) {
    if (modality == "MR") return UID_MRImageStorage;
    if (modality == "PT") return UID_PositronEmissionTomographyImageStorage;
    return de::CT_IMAGE_STORAGE;
}

SourceHead source_head(const loader::SeriesInfo& s, const loader::OpenFile* open) {
    SourceHead h;
    h.sop_class = class_of_modality(s.modality);
    if (s.files.empty()) return h;
    const loader::Reach source(open, s.files.front());
    if (!source.ok()) return h;
    auto file = dicomfile::open(source.path(), DCM_PixelData);
    if (!file) return h;
    DcmDataset& ds = *(*file)->getDataset();
    h.rescale_type = elements::str_of(ds, DCM_RescaleType).value_or("");
    const std::string cls = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    if (cls == UID_CTImageStorage || cls == UID_MRImageStorage || cls == UID_PositronEmissionTomographyImageStorage) {
        h.sop_class = cls;
        h.base.reset(static_cast<DcmDataset*>(ds.clone()));
        for (unsigned long i = h.base->card(); i-- > 0;) {
            DcmElement* el = h.base->getElement(i);
            const DcmTagKey t = el->getTag();
            if (t.getGroup() % 2 == 1 || t.getGroup() == 0x7FE0 || t == DCM_SliceLocation ||
                t == DCM_SmallestImagePixelValue || t == DCM_LargestImagePixelValue || t == DCM_NumberOfFrames ||
                t == DCM_SeriesDescription || t == DCM_RescaleType)
                delete h.base->remove(el);
        }
    }
    return h;
}

// The source slice a plane of the volume holds: its own Image Position and Slice Thickness.
struct SourcePlane {
    geometry::Vec3 position;
    std::optional<double> thickness;
    const fs::path* file = nullptr;  // the source file, when the series has one
};

// Which planes of the volume hold a real source slice: for each source file of the volume's
// orientation, the plane nearest its position along the volume's normal (the first file at a
// plane). Every plane, at the volume's own positions, when the series has no readable file (a
// volume made in the program). Each source file that no plane takes is named in `left` with why.
std::vector<std::optional<SourcePlane>> real_planes(const loader::SeriesInfo& s, const volume::Volume& v,
                                                    const loader::OpenFile* open, std::vector<std::string>& left) {
    const std::size_t n = v.dims[2];
    std::vector<std::optional<SourcePlane>> real(n);
    std::vector<const fs::path*> taken_by(n, nullptr);
    const double base = v.origin.dot(v.normal);
    const double step = v.spacing.z > 0.0 ? v.spacing.z : 1.0;
    bool any = false;
    for (const auto& f : s.files) {
        const std::string shown = text::lossy_utf8(f.filename());
        const loader::Reach source(open, f);
        auto file = source.ok() ? dicomfile::open(source.path(), DCM_PixelData) : decltype(dicomfile::open(f)){};
        if (!source.ok() || !file) {
            left.push_back(fmt::format("{} (no longer readable)", shown));
            continue;
        }
        DcmDataset& ds = *(*file)->getDataset();
        auto p = elements::f64s_of(ds, DCM_ImagePositionPatient);
        if (!p || p->size() < 3) {
            left.push_back(fmt::format("{} (no image position)", shown));
            continue;
        }
        // A slice of another orientation is not part of the volume.
        if (auto o = elements::f64s_of(ds, DCM_ImageOrientationPatient); o && o->size() >= 6) {
            const geometry::Vec3 row = geometry::Vec3{(*o)[0], (*o)[1], (*o)[2]}.normalized();
            const geometry::Vec3 col = geometry::Vec3{(*o)[3], (*o)[4], (*o)[5]}.normalized();
            if (!((row - v.row_dir).length() < 1e-3 && (col - v.col_dir).length() < 1e-3)) {
                left.push_back(fmt::format("{} (another orientation than the volume's)", shown));
                continue;
            }
        }
        const geometry::Vec3 at{(*p)[0], (*p)[1], (*p)[2]};
        const double k = std::round((at.dot(v.normal) - base) / step);
        if (!(k >= 0.0 && k < static_cast<double>(n))) {
            left.push_back(fmt::format("{} (outside the volume)", shown));
            continue;
        }
        auto& plane = real[static_cast<std::size_t>(k)];
        if (plane) {
            left.push_back(fmt::format("{} (at the position of {}, whose image the volume holds)", shown,
                                       text::lossy_utf8(taken_by[static_cast<std::size_t>(k)]->filename())));
            continue;
        }
        plane = SourcePlane{at, elements::f64_of(ds, DCM_SliceThickness), &f};
        taken_by[static_cast<std::size_t>(k)] = &f;
        any = true;
    }
    if (!any) {
        left.clear();
        for (std::size_t k = 0; k < n; ++k)
            real[k] = SourcePlane{v.origin + v.normal * (static_cast<double>(k) * v.spacing.z), std::nullopt, nullptr};
    }
    return real;
}

// A slice of real values (PET) under a rescale slope of its own: the stored values and the slope.
struct OwnScale {
    std::vector<std::int16_t> voxels;
    double slope = 1.0;
};

// Plane `k` of `v` as stored words under a slope of the slice's own, from the real values of its
// source file, so that each value keeps the step its source had (the volume holds every slice at
// one slope, often many times coarser). Nothing when the source cannot be read or its values are
// not those of the plane (the program made or changed the voxels).
std::optional<OwnScale> own_scale(const fs::path& file, const volume::Volume& v, std::size_t k,
                                  const loader::OpenFile* open) {
    const std::size_t nx = v.dims[0], ny = v.dims[1], plane = nx * ny;
    const loader::Reach source(open, file);
    if (!source.ok()) return std::nullopt;
    auto ff = dicomfile::open(source.path());
    if (!ff) return std::nullopt;
    auto d = pixels::decode(*(*ff)->getDataset());
    if (!d || d->rows != ny || d->cols != nx || d->frames != 1 || !pixels::check_samples(*d, "")) return std::nullopt;
    std::vector<float> real(plane);
    pixels::floats_of(*d, plane, real.data());
    const std::int16_t* vox = v.voxels.data() + k * plane;
    float top = 0.0f;
    for (std::size_t i = 0; i < plane; ++i) {
        const double held = static_cast<double>(vox[i]) * v.value_scale;
        if (!std::isfinite(real[i]) ||
            std::abs(held - real[i]) > v.value_scale * 0.5000001 + 1e-6 * std::abs(static_cast<double>(real[i])))
            return std::nullopt;
        top = std::max(top, std::abs(real[i]));
    }
    OwnScale o;
    o.slope = top > 0.0f ? de::ds16_value(static_cast<double>(top) / 32767.0) : v.value_scale;
    o.voxels.resize(plane);
    for (std::size_t i = 0; i < plane; ++i)
        o.voxels[i] = static_cast<std::int16_t>(std::clamp(std::round(real[i] / o.slope), -32768.0, 32767.0));
    return o;
}

}  // namespace

Status write_voxels(StudyRun& r, const SeriesNode& sn, const loader::SeriesInfo& s, const volume::Volume& v,
                    const fs::path& dir, Written& w) {
    const std::string modality = s.modality.empty() ? "CT" : s.modality;
    const int64_t number = parse_i64(tv(sn.number)).value_or(1);
    const de::Ctx ctx = r.ctx(tv(sn.for_uid));
    const SourceHead head = source_head(s, r.open);
    const std::string rescale_type =
        !head.rescale_type.empty() ? head.rescale_type : (modality == "CT" ? std::string("HU") : std::string());
    w = Written{tv(sn.uid), ctx.study_uid, ctx.for_uid, head.sop_class, {}, {v.normal.x, v.normal.y, v.normal.z},
                v.spacing.z};
    const auto patches = identity_patches(r.patient, r.node);
    r.note_cut_values(patches);
    const std::string mod = safe(modality, "IM");
    const std::size_t nx = v.dims[0], ny = v.dims[1], plane = nx * ny;
    std::vector<std::string> left;
    const std::vector<std::optional<SourcePlane>> real = real_planes(s, v, r.open, left);
    if (!left.empty())
        r.notes.push_back(
            fmt::format("series “{}”: {} of its {} source image(s) are not in the loaded volume and "
                        "were not written by the rewrite (export without it to copy them): {}",
                        tv(sn.description), left.size(), s.files.size(), fmt::join(left, ", ")));
    const auto filled = static_cast<std::size_t>(
        std::count_if(real.begin(), real.end(), [](const std::optional<SourcePlane>& p) { return !p; }));
    if (filled > 0)
        r.notes.push_back(
            fmt::format("series “{}”: {} of {} planes of the loaded volume lie in gaps between the "
                        "source slices and were not written; the {} real slices were",
                        tv(sn.description), filled, real.size(), real.size() - filled));
    // A series the load resampled onto a lattice along its normal (a gantry tilt) holds its
    // pixels where that lattice puts them: each slice is written at the lattice's position at
    // its own distance along the normal, so that the positions are those of its pixels.
    std::vector<geometry::Vec3> stored;
    for (const auto& p : real)
        if (p && p->file) stored.push_back(p->position);
    const auto stack = loader::stack_shift(stored, v.row_dir, v.col_dir, v.spacing.x, v.spacing.y);
    const bool on_lattice = stack && stack->resample;
    if (on_lattice)
        r.notes.push_back(
            fmt::format("series “{}”: its slices were resampled onto a grid along their normal when "
                        "loaded (moved up to {:.2f} mm within their planes); each is written at the "
                        "position of that grid, where its pixels are",
                        tv(sn.description), stack->largest_mm));
    const bool mr = head.sop_class == UID_MRImageStorage;
    const bool pet = head.sop_class == UID_PositronEmissionTomographyImageStorage;
    if (mr && v.value_scale != 1.0)
        r.notes.push_back(
            fmt::format("series “{}”: MR images carry no rescale, so the values are written as "
                        "stored (the loaded scale {} is not carried)",
                        tv(sn.description), de::fmt_ds16(v.value_scale)));
    // The window in the series' own units: stored values for MR, real values otherwise; a width
    // of at least 1.
    const double unit = mr ? 1.0 : v.value_scale;
    const std::string centre = de::fmt_ds16(r.study.window.first * unit);
    const std::string width = de::fmt_ds16(std::max(1.0, r.study.window.second * unit));
    std::size_t own_slices = 0, volume_slices = 0;
    for (std::size_t k = 0; k < v.dims[2]; ++k) {
        if (!real[k]) continue;
        std::optional<OwnScale> own;
        const std::string uid = de::new_uid();
        de::DataSetPtr ds =
            head.base ? de::DataSetPtr(static_cast<DcmDataset*>(head.base->clone())) : de::new_dataset();
        de::common_elements(*ds, ctx, modality);
        de::put_str(*ds, DCM_SOPClassUID, Vr::UI, head.sop_class);
        de::put_str(*ds, DCM_SOPInstanceUID, Vr::UI, uid);
        de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, tv(sn.uid));
        de::put_is(*ds, DCM_SeriesNumber, number);
        if (!tv(sn.description).empty()) de::put_str(*ds, DCM_SeriesDescription, Vr::LO, tv(sn.description));
        de::put_is(*ds, DCM_InstanceNumber, static_cast<int64_t>(k + 1));
        de::put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid);
        de::put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
        // Each slice where its source lay and as thick as it was: the volume's planes are at the
        // median spacing, which an uneven series' slices are not.
        const geometry::Vec3 p =
            on_lattice ? v.origin + v.normal * (real[k]->position - v.origin).dot(v.normal) : real[k]->position;
        de::put_ds(*ds, DCM_ImagePositionPatient, {p.x, p.y, p.z});
        de::put_ds(*ds, DCM_ImageOrientationPatient,
                   {v.row_dir.x, v.row_dir.y, v.row_dir.z, v.col_dir.x, v.col_dir.y, v.col_dir.z});
        // The grid the pixels were resampled onto runs along the slices' normal: no tilt.
        if (on_lattice && ds->tagExists(DCM_GantryDetectorTilt)) de::put_ds(*ds, DCM_GantryDetectorTilt, {0.0});
        de::put_ds(*ds, DCM_PixelSpacing, {v.spacing.y, v.spacing.x});
        de::put_ds(*ds, DCM_SliceThickness, {real[k]->thickness.value_or(v.spacing.z)});
        de::put_us(*ds, DCM_Rows, static_cast<uint16_t>(ny));
        de::put_us(*ds, DCM_Columns, static_cast<uint16_t>(nx));
        de::put_us(*ds, DCM_BitsAllocated, 16);
        de::put_us(*ds, DCM_BitsStored, 16);
        de::put_us(*ds, DCM_HighBit, 15);
        de::put_us(*ds, DCM_PixelRepresentation, 1);
        de::put_us(*ds, DCM_SamplesPerPixel, 1);
        de::put_str(*ds, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
        // Stored voxels times the volume's value scale are the real values (CT and PET); the MR
        // image has no rescale, so its values are the stored ones.
        if (mr) {
            for (const DcmTagKey& t : {DCM_RescaleIntercept, DCM_RescaleSlope, DCM_RescaleType})
                ds->findAndDeleteElement(t);
        } else {
            if (pet && real[k]->file) own = own_scale(*real[k]->file, v, k, r.open);
            (own ? own_slices : volume_slices) += pet ? 1 : 0;
            de::put_ds(*ds, DCM_RescaleIntercept, {0.0});
            de::put_str(*ds, DCM_RescaleSlope, Vr::DS, de::fmt_ds16(own ? own->slope : v.value_scale));
            if (!rescale_type.empty() && !pet) de::put_str(*ds, DCM_RescaleType, Vr::LO, rescale_type);
        }
        de::put_str(*ds, DCM_WindowCenter, Vr::DS, centre);
        de::put_str(*ds, DCM_WindowWidth, Vr::DS, width);
        ds->putAndInsertUint16Array(
            DCM_PixelData, reinterpret_cast<const Uint16*>(own ? own->voxels.data() : v.voxels.data() + k * plane),
            static_cast<unsigned long>(plane));
        de::apply(*ds, patches);
        if (s.temporal_position) de::put_is(*ds, DCM_TemporalPositionIdentifier, *s.temporal_position);
        if (auto st = r.write(std::move(ds), head.sop_class, dir / fmt::format("{}_{:04}.dcm", mod, k)); !st) return st;
        w.images.emplace_back(uid, p.dot(v.normal));
    }
    if (volume_slices > 0)
        r.notes.push_back(
            fmt::format("series “{}”: {} of {} slice(s) were written at the volume's one step ({}), "
                        "coarser than their source's, as their voxels are not those of a readable "
                        "source file; the others keep each value within their source's step",
                        tv(sn.description), volume_slices, volume_slices + own_slices, de::fmt_ds16(v.value_scale)));
    return {};
}

}  // namespace qrv::export_::run_detail
