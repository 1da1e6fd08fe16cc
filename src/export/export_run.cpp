#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirwalk.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "export/export.hpp"
#include "export/export_run_internal.hpp"
#include "export/file_copy_internal.hpp"
#include "masks/dicomseg.hpp"
#include "masks/segmentation.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"
#include "study/reach.hpp"

namespace qrv::export_ {

namespace fs = std::filesystem;
namespace de = dicom_export;
using de::Vr;
using namespace run_detail;

namespace {

// Whether two files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    if (fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

Status make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            Error(ec.message(), ErrorKind::Io).context("create directory {}", text::lossy_utf8(dir)));
    return {};
}

// The name of an object's kind in a sentence.
const char* kind_word(ObjKind k) {
    switch (k) {
        case ObjKind::Rtstruct: return "structure set";
        case ObjKind::Seg: return "segmentation";
        case ObjKind::Rtdose: return "dose";
        case ObjKind::Rtplan: return "plan";
    }
    return "";
}

// Every temporary file of this program directly in `folder` (a write cut short).
void remove_own_temps(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (dirwalk::is_own_temp(it->path().filename().native())) fs::remove(it->path(), ec);
}

// Writes one series or object, catching a failure to allocate memory: nullopt then, and any
// temporary file the write had begun in `folder` is gone, so the run can name the item as not
// written and go on with the next, leaving only complete files.
template <class Write>
std::optional<Status> guarded(const fs::path& folder, Write&& write) {
    try {
        return write();
    } catch (const std::bad_alloc&) {
        remove_own_temps(folder);
        return std::nullopt;
    }
}

// ---- image series ------------------------------------------------------------------------------------

// The identity fields edited away from the study's own values, as patches of a copied file.
void add_edited_fields(std::vector<TagPatch>& patches, const ExportParams& params) {
    for (const auto& f : params.fields)
        if (f.enabled && f.value != f.study_value)
            patches.push_back({f.group, f.element, f.vr, std::string(text::trim(f.value))});
}

Status copy_series(StudyRun& r, const SeriesNode& sn, const loader::SeriesInfo& s, const fs::path& dir, Written& w) {
    std::vector<TagPatch> patches = identity_patches(r.patient, r.node);
    patches.push_back(TagPatch::of(DCM_SeriesInstanceUID, Vr::UI, tv(sn.uid)));
    patches.push_back(TagPatch::of(DCM_SeriesNumber, Vr::IS, tv(sn.number)));
    patches.push_back(TagPatch::of(DCM_SeriesDescription, Vr::LO, tv(sn.description)));
    patches.push_back(TagPatch::of(DCM_FrameOfReferenceUID, Vr::UI, tv(sn.for_uid)));
    add_edited_fields(patches, r.params);
    r.note_cut_values(patches);
    const std::string mod = safe(s.modality, "IM");
    for (std::size_t k = 0; k < s.files.size(); ++k) {
        if (k % 25 == 0)
            r.progress.report(
                fmt::format("{} {}: copying {}/{}", s.modality, tv(sn.description), k + 1, s.files.size()),
                r.steps.at(static_cast<double>(k) / static_cast<double>(s.files.size())));
        if (auto st = go_on(r.progress); !st) return st;
        std::vector<TagPatch> p = patches;
        if (r.plan.uid_mode == UidMode::New) p.push_back(TagPatch::of(DCM_SOPInstanceUID, Vr::UI, de::new_uid()));
        const fs::path dest = r.claims.claim(dir / fmt::format("{}_{:04}.dcm", mod, k));
        auto c = copy_patched(s.files[k], dest, p, {}, present_identity(), r.open);
        if (!c && c.error().outer().starts_with("read ")) {
            // A source that vanished, became unreadable or was damaged since the load is left
            // out by name; the series goes on without it.
            r.notes.push_back(fmt::format("series “{}”: {} was not copied ({})", tv(sn.description),
                                          text::lossy_utf8(s.files[k].filename()), c.error().chain()));
            continue;
        }
        if (!c) return std::unexpected(std::move(c.error()));
        // Two source images under one SOP Instance UID: a copy of the same file is left out, an
        // image of its own is written under a new UID, so that no receiver takes one for the other.
        if (auto [first, fresh] = r.ids.copied.try_emplace(c->source_sop_instance_uid, s.files[k]);
            !fresh && !c->source_sop_instance_uid.empty() && first->second != s.files[k]) {
            const std::string a = text::lossy_utf8(first->second.filename()),
                              b = text::lossy_utf8(s.files[k].filename());
            if (same_bytes(first->second, s.files[k])) {
                std::error_code ec;
                fs::remove(dest, ec);
                r.notes.push_back(
                    fmt::format("series “{}”: {} is a copy of {} (one SOP Instance UID, the same "
                                "bytes) and was written once",
                                tv(sn.description), b, a));
                continue;
            }
            if (r.plan.uid_mode == UidMode::Keep) {
                p.push_back(TagPatch::of(DCM_SOPInstanceUID, Vr::UI, de::new_uid()));
                c = copy_patched(s.files[k], dest, p, {}, present_identity(), r.open);
                if (!c) return std::unexpected(std::move(c.error()));
            }
            r.notes.push_back(
                fmt::format("series “{}”: {} and {} carry one SOP Instance UID ({}) with images of "
                            "their own: {} was written under a new UID",
                            tv(sn.description), a, b, first->first, b));
        }
        if (w.sop_class_uid.empty()) {
            w.sop_class_uid = c->sop_class_uid;
            w.normal = c->normal;
        }
        w.images.emplace_back(c->sop_instance_uid, c->position);
        if (!c->source_sop_instance_uid.empty())
            r.ids.images.try_emplace(c->source_sop_instance_uid, c->sop_instance_uid);
        ++r.files;
    }
    return {};
}

// ---- RT objects ---------------------------------------------------------------------------------------

const char* plan_class(const rtplan::PlanInfo& p) {
    const bool ion = p.kind == "Ion" || std::any_of(p.beams.begin(), p.beams.end(), [](const auto& b) {
                         return b.radiation_type == "ION" || b.radiation_type == "PROTON";
                     });
    return ion ? UID_RTIonPlanStorage : UID_RTPlanStorage;
}

std::string mapped(const StudyRun& r, const std::string& uid) {
    auto f = r.ids.uid_map.find(uid);
    return f == r.ids.uid_map.end() ? uid : f->second;
}

// The dose's stored values under `scaling` as 32-bit little-endian words, frame by frame, in a new
// temporary file of `folder` (one the folder walk passes over), whose path is returned.
Result<fs::path> dose_words(const rtdose::DoseGrid& d, double scaling, const fs::path& folder, const fs::path& name) {
    fs::path temp = file_copy::temp_beside(folder / name, "tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error(std::strerror(errno), ErrorKind::Io).context("create {}", temp.string()));
    const std::size_t plane = std::max<std::size_t>(1, static_cast<std::size_t>(d.rows) * d.cols);
    std::vector<unsigned char> frame(plane * 4);
    int error = 0;
    for (std::size_t b = 0; b < d.dose.size() && error == 0; b += plane) {
        const std::size_t e = std::min(d.dose.size(), b + plane);
        for (std::size_t i = b; i < e; ++i) {
            const double v = d.dose[i];
            const auto u = std::isfinite(v)
                               ? static_cast<uint32_t>(std::clamp(std::round(v / scaling), 0.0, 4294967295.0))
                               : uint32_t{0};
            unsigned char* q = frame.data() + 4 * (i - b);
            q[0] = static_cast<unsigned char>(u), q[1] = static_cast<unsigned char>(u >> 8);
            q[2] = static_cast<unsigned char>(u >> 16), q[3] = static_cast<unsigned char>(u >> 24);
        }
        const char* p = reinterpret_cast<const char*>(frame.data());
        std::size_t left = 4 * (e - b);
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(Error(std::strerror(error), ErrorKind::Io).context("write {}", temp.string()));
    }
    return temp;
}

Status write_dose(StudyRun& r, const ObjNode& o, const de::Ctx& ctx, int64_t number, std::size_t m,
                  const std::vector<TagPatch>& patches) {
    if (o.index >= r.study.doses.size()) return {};
    const auto& d = r.study.doses[o.index];
    auto ds = de::new_dataset();
    de::common_elements(*ds, ctx, "RTDOSE");
    de::put_str(*ds, DCM_SOPClassUID, Vr::UI, UID_RTDoseStorage);
    de::put_str(*ds, DCM_SOPInstanceUID, Vr::UI, r.sop_of(o));
    de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid));
    de::put_is(*ds, DCM_SeriesNumber, number);
    if (!tv(o.label).empty()) de::put_str(*ds, DCM_SeriesDescription, Vr::LO, tv(o.label));
    de::put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid);
    de::put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
    // Type 2 elements of the RT Series, General Image and Image Plane modules.
    de::put_str(*ds, DCM_OperatorsName, Vr::PN, "");
    de::put_is(*ds, DCM_InstanceNumber, 1);
    de::put_str(*ds, DCM_SliceThickness, Vr::DS, "");
    de::put_ds(*ds, DCM_ImagePositionPatient, {d.origin.x, d.origin.y, d.origin.z});
    de::put_ds(*ds, DCM_ImageOrientationPatient,
               {d.row_dir.x, d.row_dir.y, d.row_dir.z, d.col_dir.x, d.col_dir.y, d.col_dir.z});
    de::put_ds(*ds, DCM_PixelSpacing, {d.spacing[1], d.spacing[0]});
    de::put_us(*ds, DCM_Rows, static_cast<uint16_t>(d.rows));
    de::put_us(*ds, DCM_Columns, static_cast<uint16_t>(d.cols));
    de::put_is(*ds, DCM_NumberOfFrames, static_cast<int64_t>(d.frames));
    ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_GridFrameOffsetVector);
    de::put_ds(*ds, DCM_GridFrameOffsetVector, d.frame_offsets);
    de::put_us(*ds, DCM_BitsAllocated, 32);
    de::put_us(*ds, DCM_BitsStored, 32);
    de::put_us(*ds, DCM_HighBit, 31);
    de::put_us(*ds, DCM_PixelRepresentation, 0);
    de::put_us(*ds, DCM_SamplesPerPixel, 1);
    de::put_str(*ds, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
    de::put_str(*ds, DCM_DoseUnits, Vr::CS, d.units);
    de::put_str(*ds, DCM_DoseType, Vr::CS, d.dose_type.empty() ? "PHYSICAL" : d.dose_type);
    de::put_str(*ds, DCM_DoseSummationType, Vr::CS, d.summation_type.empty() ? "PLAN" : d.summation_type);
    // 32-bit stored values under a power-of-ten scaling of at most 4e9 steps to the maximum, so
    // the stored words times the scaling give every dose to a few 1e-9 of the maximum. The words
    // are computed with the value the written text reads back as.
    double scaling = 1e-14;
    while (static_cast<double>(d.max_dose) / scaling > 4.0e9) scaling *= 10.0;
    scaling = de::ds16_value(scaling);
    de::put_str(*ds, DCM_DoseGridScaling, Vr::DS, de::fmt_ds16(scaling));
    if (d.summation_type == "BEAM" || d.summation_type == "FRACTION" || d.summation_type == "CONTROL_POINT")
        r.notes.push_back(
            fmt::format("dose “{}” ({}) was written without the fraction group and beams it "
                        "names in its plan: the program holds only the plan it belongs to",
                        o.name, d.summation_type));
    // The plan the dose was computed for, also when that plan is not part of the study (the
    // reference is then kept as the source had it).
    if (!d.referenced_plan_uid.empty()) {
        const char* cls = UID_RTPlanStorage;
        for (const auto& p : r.study.plans)
            if (p.sop_instance_uid == d.referenced_plan_uid) cls = plan_class(p);
        auto it = de::new_item();
        de::put_str(*it, DCM_ReferencedSOPClassUID, Vr::UI, cls);
        de::put_str(*it, DCM_ReferencedSOPInstanceUID, Vr::UI, mapped(r, d.referenced_plan_uid));
        de::put_seq1(*ds, DCM_ReferencedRTPlanSequence, std::move(it));
    }
    de::apply(*ds, patches);
    const fs::path wanted = r.folder / fmt::format("RD_{}.dcm", safe(o.name, fmt::format("{}", m)));
    // The stored words go frame by frame into a temporary file that the pixel data element reads
    // from as the file is written, so the export holds one frame of them, not the whole grid.
    const std::uint64_t bytes = static_cast<std::uint64_t>(d.dose.size()) * 4u;
    if (bytes > 0xFFFFFFF0u)
        return fail(ErrorKind::InvalidArgument, "its {} voxels exceed what one DICOM pixel data element holds",
                    d.dose.size());
    QRV_TRY(const fs::path words, dose_words(d, scaling, r.folder, wanted.filename()));
    DcmTempFileHandler* handler = DcmTempFileHandler::newInstance(OFFilename(words.c_str()));
    auto* factory = new DcmInputTempFileStreamFactory(handler);  // the element owns it, and the file through it
    handler->decreaseRefCount();
    auto* pixels = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OW));
    pixels->createValueFromTempFile(factory, static_cast<Uint32>(bytes), EBO_LittleEndian);
    if (ds->insert(pixels, OFTrue).bad()) {
        delete pixels;
        return fail(ErrorKind::Io, "the pixel data could not be put in");
    }
    return r.write(std::move(ds), UID_RTDoseStorage, wanted);
}

// Every UID the export renames, as a copy of a source file's references are renamed: the objects
// of the study, its image series and their frames of reference, and the study itself.
std::unordered_map<std::string, std::string> renamed_uids(const StudyRun& r) {
    std::unordered_map<std::string, std::string> uids;
    auto rename = [&](const std::string& from, std::string_view to) {
        if (!from.empty() && !to.empty() && from != to) uids.emplace(from, std::string(to));
    };
    rename(r.node.uid.loaded, text::trim(r.node.uid.value));
    for (const auto& [from, to] : r.ids.uid_map) rename(from, to);
    for (const auto& [from, to] : r.ids.renames) rename(from, to);
    for (const auto& [from, to] : r.ids.new_frames) rename(from, to);
    return uids;
}

// A plan read from a file is written as a copy of that file with the export's identity, UIDs and
// references, so every beam, control point, spot map and device of the source reaches the
// receiving system. Nothing is written (and nullopt returned) when the plan has no file, or when
// the model no longer matches it (a plan derived in the program, such as a simulated one).
std::optional<Status> copy_plan(StudyRun& r, const ObjNode& o, int64_t number, const std::string& file_name,
                                std::vector<TagPatch> patches) {
    const auto& p = r.study.plans[o.index];
    if (p.path.empty()) return std::nullopt;
    if (auto st = go_on(r.progress); !st) return st;
    auto reread = rtplan::load(p.path);
    if (!reread) return std::nullopt;
    // The patient the model names may have been aliased, and its study description redacted; the
    // copy takes the export's identity anyway.
    reread->patient_name = p.patient_name;
    reread->patient_id = p.patient_id;
    reread->study_description = p.study_description;
    if (!(*reread == p)) return std::nullopt;
    const auto uids = renamed_uids(r);
    add_edited_fields(patches, r.params);
    patches.push_back(TagPatch::of(DCM_SOPInstanceUID, Vr::UI, r.sop_of(o)));
    patches.push_back(TagPatch::of(DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid)));
    patches.push_back(TagPatch::of(DCM_SeriesNumber, Vr::IS, std::to_string(number)));
    patches.push_back(TagPatch::of(DCM_RTPlanName, Vr::LO, tv(o.label)));
    auto c = copy_patched(p.path, r.claims.claim(r.folder / file_name), patches, uids, present_identity(), r.open);
    if (!c) return Status(std::unexpected(std::move(c.error())));
    ++r.files;
    return Status{};
}

Status write_plan(StudyRun& r, const ObjNode& o, const de::Ctx& ctx, int64_t number, std::size_t m,
                  const std::vector<TagPatch>& patches) {
    if (o.index >= r.study.plans.size()) return {};
    const auto& p = r.study.plans[o.index];
    const std::string file_name = fmt::format("RP_{}.dcm", safe(o.name, fmt::format("{}", m)));
    if (auto copied = copy_plan(r, o, number, file_name, patches)) return std::move(*copied);
    // A plan without a file of its own: a compact plan from the summary, which lacks what a
    // complete plan needs (and so is not one a planning system should take as such).
    r.notes.push_back(
        fmt::format("“{}” was written from its summary (the program holds no file that matches it): its "
                    "control points, beam-limiting devices and other delivery data are left out, so it is "
                    "not a complete plan",
                    o.name));
    const char* cls = plan_class(p);
    const bool ion = std::string_view(cls) == UID_RTIonPlanStorage;
    auto ds = de::new_dataset();
    de::common_elements(*ds, ctx, "RTPLAN");
    de::put_str(*ds, DCM_SOPClassUID, Vr::UI, cls);
    de::put_str(*ds, DCM_SOPInstanceUID, Vr::UI, r.sop_of(o));
    de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid));
    de::put_is(*ds, DCM_SeriesNumber, number);
    de::put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid);
    de::put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");
    de::put_str(*ds, DCM_OperatorsName, Vr::PN, "");
    de::put_str(*ds, DCM_RTPlanLabel, Vr::SH, de::first_chars(p.label, 16));
    de::put_str(*ds, DCM_RTPlanName, Vr::LO, tv(o.label));
    de::put_str(*ds, DCM_RTPlanDate, Vr::DA, ctx.date);
    de::put_str(*ds, DCM_RTPlanTime, Vr::TM, ctx.time);
    de::put_str(*ds, DCM_RTPlanGeometry, Vr::CS, "PATIENT");
    if (!p.referenced_structure_set_uid.empty()) {
        auto it = de::new_item();
        de::put_str(*it, DCM_ReferencedSOPClassUID, Vr::UI, UID_RTStructureSetStorage);
        de::put_str(*it, DCM_ReferencedSOPInstanceUID, Vr::UI, mapped(r, p.referenced_structure_set_uid));
        de::put_seq1(*ds, DCM_ReferencedStructureSetSequence, std::move(it));
    }
    if (p.prescription_dose) {
        auto it = de::new_item();
        de::put_is(*it, DCM_DoseReferenceNumber, 1);
        de::put_str(*it, DCM_DoseReferenceStructureType, Vr::CS, "SITE");
        de::put_str(*it, DCM_DoseReferenceType, Vr::CS, "TARGET");
        de::put_ds(*it, DCM_TargetPrescriptionDose, {*p.prescription_dose});
        de::put_seq1(*ds, DCM_DoseReferenceSequence, std::move(it));
    }
    auto fg = de::new_item();
    de::put_is(*fg, DCM_FractionGroupNumber, 1);
    de::put_is(*fg, DCM_NumberOfFractionsPlanned, p.fractions.value_or(1));
    de::put_is(*fg, DCM_NumberOfBeams, static_cast<int64_t>(p.beams.size()));
    de::put_is(*fg, DCM_NumberOfBrachyApplicationSetups, 0);
    std::vector<de::ItemPtr> refs, beams;
    for (const auto& b : p.beams) {
        auto rb = de::new_item();
        de::put_is(*rb, DCM_ReferencedBeamNumber, b.number);
        if (b.meterset) de::put_ds(*rb, DCM_BeamMeterset, {*b.meterset});
        if (b.beam_dose) de::put_ds(*rb, DCM_BeamDose, {*b.beam_dose});
        refs.push_back(std::move(rb));
        auto bi = de::new_item();
        de::put_is(*bi, DCM_BeamNumber, b.number);
        de::put_str(*bi, DCM_BeamName, Vr::LO, b.name);
        de::put_str(*bi, DCM_BeamType, Vr::CS, "STATIC");
        de::put_str(*bi, DCM_RadiationType, Vr::CS, b.radiation_type.empty() ? "PHOTON" : b.radiation_type);
        if (ion && !b.scan_mode.empty()) de::put_str(*bi, DCM_ScanMode, Vr::CS, b.scan_mode);
        de::put_str(*bi, DCM_TreatmentDeliveryType, Vr::CS, b.delivery_type.empty() ? "TREATMENT" : b.delivery_type);
        de::put_str(*bi, DCM_TreatmentMachineName, Vr::SH, "EXPORT");
        de::put_is(*bi, DCM_NumberOfWedges, 0);
        de::put_is(*bi, DCM_NumberOfCompensators, 0);
        de::put_is(*bi, DCM_NumberOfBoli, 0);
        de::put_is(*bi, DCM_NumberOfBlocks, 0);
        if (ion) {
            de::put_is(*bi, DCM_NumberOfRangeShifters, 0);
            de::put_is(*bi, DCM_NumberOfLateralSpreadingDevices, 0);
            de::put_is(*bi, DCM_NumberOfRangeModulators, 0);
            de::put_str(*bi, DCM_PatientSupportType, Vr::CS, "TABLE");
        }
        de::put_ds(*bi, DCM_FinalCumulativeMetersetWeight, {1.0});
        // A beam needs at least two control points: the start (weight 0) and the end (weight 1).
        de::put_is(*bi, DCM_NumberOfControlPoints, 2);
        auto cp = de::new_item();
        de::put_is(*cp, DCM_ControlPointIndex, 0);
        if (auto e = b.energy_max ? b.energy_max : b.energy_min) de::put_ds(*cp, DCM_NominalBeamEnergy, {*e});
        de::put_ds(*cp, DCM_CumulativeMetersetWeight, {0.0});
        if (b.gantry_angle) {
            de::put_ds(*cp, DCM_GantryAngle, {*b.gantry_angle});
            de::put_str(*cp, DCM_GantryRotationDirection, Vr::CS, "NONE");
        }
        if (b.couch_angle) {
            de::put_ds(*cp, DCM_PatientSupportAngle, {*b.couch_angle});
            de::put_str(*cp, DCM_PatientSupportRotationDirection, Vr::CS, "NONE");
        }
        if (b.isocenter) de::put_ds(*cp, DCM_IsocenterPosition, {b.isocenter->x, b.isocenter->y, b.isocenter->z});
        auto last = de::new_item();
        de::put_is(*last, DCM_ControlPointIndex, 1);
        de::put_ds(*last, DCM_CumulativeMetersetWeight, {1.0});
        std::vector<de::ItemPtr> cps;
        cps.push_back(std::move(cp));
        cps.push_back(std::move(last));
        de::put_seq(*bi, ion ? DCM_IonControlPointSequence : DCM_ControlPointSequence, std::move(cps));
        beams.push_back(std::move(bi));
    }
    de::put_seq(*fg, DCM_ReferencedBeamSequence, std::move(refs));
    de::put_seq1(*ds, DCM_FractionGroupSequence, std::move(fg));
    de::put_seq(*ds, ion ? DCM_IonBeamSequence : DCM_BeamSequence, std::move(beams));
    de::apply(*ds, patches);
    return r.write(std::move(ds), cls, r.folder / file_name);
}

Status write_seg(StudyRun& r, const dicomseg::SegSeries& seg, const de::Ctx& ctx, const std::vector<TagPatch>& patches,
                 int64_t number, const ObjNode& o, const de::ImageRef& ref, const std::string& base) {
    if (std::none_of(seg.segments.begin(), seg.segments.end(), [](const auto& s) { return s.voxel_count() > 0; }))
        return {};
    dicomseg::SegWriteParams sp;
    sp.study_uid = ctx.study_uid;
    sp.frame_of_reference_uid = ctx.for_uid;
    sp.content_date = ctx.date;
    sp.content_time = ctx.time;
    sp.series_number = number;
    sp.referenced_series_uid = ref.series_uid;
    sp.referenced_sop_class_uid = ref.sop_class_uid;
    for (const auto& [uid, pos] : ref.images) {
        sp.referenced_images.push_back(uid);
        sp.referenced_positions.push_back(pos);
    }
    sp.referenced_normal = ref.normal;
    sp.identity = ctx.params;
    auto ds = dicomseg::build(seg, sp);
    de::apply(*ds, patches);
    de::put_str(*ds, DCM_SOPInstanceUID, Vr::UI, r.sop_of(o));
    de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid));
    return r.write(std::move(ds), dicomseg::SEGMENTATION_STORAGE, r.folder / fmt::format("SEG_{}.dcm", base));
}

// The items of a sequence of an item (none when it holds none).
std::vector<DcmItem*> items_of(DcmItem& in, const DcmTagKey& tag) {
    std::vector<DcmItem*> got;
    DcmSequenceOfItems* sq = nullptr;
    if (in.findAndGetSequence(tag, sq).good() && sq != nullptr)
        for (unsigned long i = 0; i < sq->card(); ++i) got.push_back(sq->getItem(i));
    return got;
}

// The images a structure set's contours name (each contour's Contour Image Sequence).
std::vector<std::string> contour_images(DcmItem& ds) {
    std::vector<std::string> out;
    for (DcmItem* roi : items_of(ds, DCM_ROIContourSequence))
        for (DcmItem* contour : items_of(*roi, DCM_ContourSequence))
            for (DcmItem* image : items_of(*contour, DCM_ContourImageSequence)) {
                OFString uid;
                if (image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, uid).good() && !uid.empty())
                    out.emplace_back(text::trim(std::string_view(uid.c_str(), uid.length())));
            }
    return out;
}

// What a structure set's file holds that the program's model of it does not: the ROIs given ROI
// Physical Properties (by name) and whether it references the study its images belong to.
struct Unmodelled {
    std::vector<std::string> with_properties;
    bool study_reference = false;
};
Unmodelled unmodelled(const rtstruct::StructureSet& set, const loader::OpenFile* open) {
    Unmodelled out;
    if (set.path.empty()) return out;
    const loader::Reach from(open, set.path);
    if (!from.ok()) return out;
    auto file = dicomfile::open(from.path(), DCM_PixelData);
    if (!file || !*file || (*file)->getDataset() == nullptr) return out;
    DcmDataset& ds = *(*file)->getDataset();
    std::map<Sint32, std::string> names;
    for (DcmItem* roi : items_of(ds, DCM_StructureSetROISequence)) {
        Sint32 n = -1;
        OFString name;
        roi->findAndGetSint32(DCM_ROINumber, n);
        roi->findAndGetOFString(DCM_ROIName, name);
        names[n] = name.c_str();
    }
    for (DcmItem* obs : items_of(ds, DCM_RTROIObservationsSequence)) {
        if (items_of(*obs, DCM_ROIPhysicalPropertiesSequence).empty()) continue;
        Sint32 n = -1;
        obs->findAndGetSint32(DCM_ReferencedROINumber, n);
        const auto f = names.find(n);
        out.with_properties.push_back(f != names.end() ? f->second : fmt::format("ROI {}", n));
    }
    for (DcmItem* frame : items_of(ds, DCM_ReferencedFrameOfReferenceSequence))
        out.study_reference = out.study_reference || !items_of(*frame, DCM_RTReferencedStudySequence).empty();
    return out;
}

// Names, in the run's notes, what of the set's file is not in the object written as `what`: its
// ROI Physical Properties and, written without its image series, its references to the study,
// series and images it was drawn on.
void note_unmodelled(StudyRun& r, const ObjNode& o, const Unmodelled& u, bool without_images, std::string_view what) {
    std::vector<std::string> lost;
    if (!u.with_properties.empty())
        lost.push_back(fmt::format("the ROI Physical Properties of {} ROI(s) ({})", u.with_properties.size(),
                                   fmt::join(u.with_properties, ", ")));
    if (without_images && u.study_reference)
        lost.push_back(
            "its references to the study, series and images it was drawn on (RT Referenced Study Sequence and each "
            "contour's Contour Image Sequence)");
    if (!lost.empty()) r.notes.push_back(fmt::format("“{}” {}: {} are not in it", o.name, what, fmt::join(lost, "; ")));
}

// A structure set read from a file and unchanged since is written as a copy of that file with the
// export's identity, UIDs and references, as a plan is: its ROI Physical Properties (the densities
// a proton dose is computed with), its references to the study, series and images it was drawn on
// and whatever else it holds that the program does not model reach the receiving system. Nothing
// is written (and nullopt returned) when the set has no file or no longer matches it, or when its
// image series is written anew from voxels (whose images no copy's reference would reach). `u` is
// what the set's file holds beyond the model (`unmodelled`).
std::optional<Status> copy_structures(StudyRun& r, const ObjNode& o, const rtstruct::StructureSet& set,
                                      const Unmodelled& u, const de::Ctx& ctx, int64_t number, const fs::path& file,
                                      std::vector<TagPatch> patches) {
    // A set written anew loses nothing but what it is copied for.
    if (set.path.empty() || u.with_properties.empty()) return std::nullopt;
    if (auto st = go_on(r.progress); !st) return st;
    const loader::Reach from(r.open, set.path);
    if (!from.ok()) return std::nullopt;
    auto reread = rtstruct::load(from.path());
    if (!reread || reread->sop_instance_uid != set.sop_instance_uid || !rtstruct::same_rois(reread->rois, set.rois))
        return std::nullopt;
    auto uids = renamed_uids(r);
    auto read = dicomfile::open(from.path(), DCM_PixelData);
    if (!read || !*read || (*read)->getDataset() == nullptr) return std::nullopt;
    DcmDataset& ds = *(*read)->getDataset();
    // A source whose series reference names no image is no sound copy: the set written anew names
    // its images (and what it lacks).
    for (DcmItem* frame : items_of(ds, DCM_ReferencedFrameOfReferenceSequence))
        for (DcmItem* study : items_of(*frame, DCM_RTReferencedStudySequence))
            for (DcmItem* series : items_of(*study, DCM_RTReferencedSeriesSequence))
                if (items_of(*series, DCM_ContourImageSequence).empty()) return std::nullopt;
    // Images written anew from voxels are named by no copy: the set is written anew then, naming them.
    if (r.ids.written.contains(set.referenced_series_uid)) {
        if (r.plan.rewrite_images) return std::nullopt;
        for (const std::string& image : contour_images(ds))
            if (const auto f = r.ids.images.find(image); f != r.ids.images.end() && f->second != image)
                uids.emplace(image, f->second);
    }
    add_edited_fields(patches, r.params);
    patches.push_back(TagPatch::of(DCM_SOPInstanceUID, Vr::UI, r.sop_of(o)));
    patches.push_back(TagPatch::of(DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid)));
    patches.push_back(TagPatch::of(DCM_SeriesNumber, Vr::IS, std::to_string(number)));
    patches.push_back(TagPatch::of(DCM_StructureSetLabel, Vr::SH, tv(o.label)));
    // The frame of reference the export writes the set on, and what a set written anew holds even
    // where its source left it out.
    if (!ctx.for_uid.empty()) patches.push_back(TagPatch::of(DCM_FrameOfReferenceUID, Vr::UI, ctx.for_uid));
    std::vector<TagPatch> present = present_identity();
    present.push_back(TagPatch::of(DCM_OperatorsName, Vr::PN, ""));
    present.push_back(TagPatch::of(DCM_PositionReferenceIndicator, Vr::LO, ""));
    auto c = copy_patched(set.path, r.claims.claim(file), patches, uids, present, r.open);
    if (!c) return Status(std::unexpected(std::move(c.error())));
    ++r.files;
    return Status{};
}

Status write_structures(StudyRun& r, const ObjNode& o, const de::Ctx& ctx, int64_t number,
                        const std::vector<TagPatch>& patches) {
    de::ImageRef ref;
    ref.normal = {0, 0, 0};
    if (auto f = r.ids.written.find(o.ref_series); f != r.ids.written.end()) {
        ref = f->second.image_ref();
    } else {
        bool found = false;
        for (const auto& [k, w] : r.ids.written)
            if (!w.for_uid.empty() && w.for_uid == ctx.for_uid) {
                ref = w.image_ref();
                found = true;
                break;
            }
        if (!found)
            r.notes.push_back(
                fmt::format("“{}” was exported without its image series - it carries a frame of reference "
                            "but no reference to the images, so a planning system will not show it on a "
                            "scan until they are exported too",
                            o.name));
    }
    const std::string base = safe(o.name, "structures");
    auto write_rs = [&](const rtstruct::StructureSet& set, bool put_series) -> Status {
        auto ds = de::build_rtstruct(set, ctx, number, r.sop_of(o), ref);
        de::apply(*ds, patches);
        if (put_series) de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, tv(o.series_uid));
        return r.write(std::move(ds), de::RTSTRUCT_STORAGE, r.folder / fmt::format("RS_{}.dcm", base));
    };
    if (o.kind == ObjKind::Rtstruct) {
        if (o.index >= r.study.structure_sets.size()) return {};
        const auto& src = r.study.structure_sets[o.index];
        // The set's file read once for what it holds beyond the model, whichever way it is written.
        const Unmodelled u = unmodelled(src, r.open);
        if (o.format == StructFormat::Rtstruct) {
            if (auto copied =
                    copy_structures(r, o, src, u, ctx, number, r.folder / fmt::format("RS_{}.dcm", base), patches))
                return std::move(*copied);
            note_unmodelled(r, o, u, ref.series_uid.empty(), "was written anew from the program's structures");
            rtstruct::StructureSet copy = src;
            copy.label = tv(o.label);
            return write_rs(copy, true);
        }
        std::optional<volume::Grid> grid;
        for (std::size_t i = 0; i < r.study.series.size(); ++i)
            if (r.study.series[i].series_instance_uid == src.referenced_series_uid) {
                std::optional<volume::Volume> own;
                if (const auto* v = series_voxels(r.study, i, own, r.open)) grid = v->grid();
                break;
            }
        if (!grid && r.study.volume && r.study.volume->dims[0] && r.study.volume->dims[1] && r.study.volume->dims[2])
            grid = r.study.volume->grid();
        if (!grid) {
            r.notes.push_back(
                fmt::format("“{}” could not be written as SEG: a segmentation needs the voxel lattice of its "
                            "image series, and that series is not loaded. It was written as RTSTRUCT instead",
                            o.name));
            if (auto copied =
                    copy_structures(r, o, src, u, ctx, number, r.folder / fmt::format("RS_{}.dcm", base), patches))
                return std::move(*copied);
            note_unmodelled(r, o, u, ref.series_uid.empty(), "was written anew from the program's structures");
            return write_rs(src, false);
        }
        auto seg = dicomseg::SegSeries::make(tv(o.label), *grid, ref.series_uid, ctx.study_uid);
        std::vector<std::string> left_out;
        for (const auto& roi : src.rois) {
            auto mask = segmentation::rasterize_roi(*grid, roi);
            if (!mask) {
                left_out.push_back(roi.name);
                continue;
            }
            seg.segments.push_back(
                segmentation::Segmentation::from_mask(roi.name, roi.color, grid->dims, std::move(*mask)));
        }
        if (!left_out.empty()) {
            std::string names;
            for (std::size_t i = 0; i < left_out.size(); ++i) names += (i ? ", " : "") + left_out[i];
            r.notes.push_back(
                fmt::format("“{}” as SEG: {} ROI(s) had no contour inside the image volume and were left out ({})",
                            o.name, left_out.size(), names));
        }
        // A segmentation holds masks and their labels only.
        note_unmodelled(r, o, u, false, "as SEG (export it as RTSTRUCT to keep them)");
        return write_seg(r, seg, ctx, patches, number, o, ref, base);
    }
    if (o.index >= r.study.seg_series.size()) return {};
    const auto& src = r.study.seg_series[o.index];
    if (o.format == StructFormat::Seg) {
        dicomseg::SegSeries copy = src;
        copy.description = tv(o.label);
        return write_seg(r, copy, ctx, patches, number, o, ref, base);
    }
    rtstruct::StructureSet set;
    set.label = tv(o.label);
    set.frame_of_reference_uid = ctx.for_uid;
    set.sop_instance_uid = r.sop_of(o);
    set.series_instance_uid = tv(o.series_uid);
    set.study_instance_uid = ctx.study_uid;
    set.referenced_series_uid = ref.series_uid;
    for (std::size_t i = 0; i < src.segments.size(); ++i)
        if (src.segments[i].voxel_count() > 0)
            set.rois.push_back(segmentation::mask_to_roi(src.segments[i], src.grid, static_cast<int32_t>(i + 1)));
    if (set.rois.empty()) {
        r.notes.push_back(fmt::format("“{}” is empty and was not written", o.name));
        return {};
    }
    return write_rs(set, true);
}

const char* glyph(ObjKind k) {
    switch (k) {
        case ObjKind::Rtstruct: return "▣";
        case ObjKind::Seg: return "◍";
        case ObjKind::Rtdose: return "⊞";
        case ObjKind::Rtplan: return "☢";
    }
    return "";
}

// The frame of reference an object on the source frame `own` is written with: that of a series
// of the run on the same source frame (so they stay linked), else the source frame itself under Keep and
// one new UID per distinct source frame under New.
std::string frame_of(StudyRun& r, const std::string& own) {
    if (auto f = r.ids.frames.find(own); f != r.ids.frames.end()) return f->second;
    if (r.plan.uid_mode == UidMode::Keep) return own;
    auto [f, fresh] = r.ids.new_frames.try_emplace(own);
    if (fresh) f->second = de::new_uid();
    return f->second;
}

// The first pass over a study: its image series.
Status export_study_series(StudyRun& r) {
    const auto& node = r.node;
    std::vector<const SeriesNode*> sel;
    for (const auto& s : node.series)
        if (s.selected) sel.push_back(&s);
    for (std::size_t i = 0; i < sel.size(); ++i) {
        const SeriesNode& sn = *sel[i];
        r.steps.begin();
        if (sn.index >= r.study.series.size()) continue;
        const auto& s = r.study.series[sn.index];
        const std::string name = fmt::format("series “{}”", tv(sn.description));
        if (r.progress.cancelled()) {
            r.left_out.push_back(name);
            continue;
        }
        r.progress.report(fmt::format("Series {}/{}: {} {}", i + 1, sel.size(), s.modality, tv(sn.description)),
                          r.steps.at(0.0));
        fs::path dir = r.folder;
        if (r.plan.layout == Layout::PatientStudySeries)
            dir /= safe(fmt::format("{}_{}_{}", tv(sn.number), s.modality, tv(sn.description)), "series");
        if (auto st = make_dir(dir); !st) return st;
        Written w{tv(sn.uid), tv(node.uid), tv(sn.for_uid), "", {}, {0, 0, 0}, 1.0};
        // A series stopped by a cancel keeps the files it has, each complete.
        const auto stopped = [&](const Status& st) {
            if (st || !is_cancelled(st.error())) return false;
            r.left_out.push_back(
                w.images.empty() ? name
                                 : fmt::format("{} (only its first {} file(s) were written)", name, w.images.size()));
            return true;
        };
        bool skipped = false;
        const auto st = guarded(dir, [&]() -> Status {
            if (!r.plan.rewrite_images && !s.files.empty()) return copy_series(r, sn, s, dir, w);
            std::optional<volume::Volume> own;
            std::string why;
            const volume::Volume* v = series_voxels(r.study, sn.index, own, r.open, &why);
            if (v == nullptr && !why.empty()) {
                r.not_written(name, fmt::format("its images could not be loaded again ({})", why));
                skipped = true;
                return {};
            }
            if (v == nullptr) {
                r.notes.push_back(fmt::format("series “{}” has neither source files nor loaded voxels and was skipped",
                                              tv(sn.description)));
                skipped = true;
                return {};
            }
            return write_voxels(r, sn, s, *v, dir, w);
        });
        if (!st) {
            r.not_written(w.images.empty()
                              ? name
                              : fmt::format("{} (only its first {} file(s) were written)", name, w.images.size()));
            continue;
        }
        if (skipped) continue;
        if (stopped(*st)) continue;
        if (!*st) {
            if (!w.images.empty())
                r.done.push_back(fmt::format("{} in part ({} file(s) under {})", name, w.images.size(), r.shown(dir)));
            return *st;
        }
        r.done.push_back(fmt::format("{} ({} file(s))", name, w.images.size()));
        finish(w);
        r.ids.written[sn.source_uid] = std::move(w);
    }
    for (const auto& g : node.groups) {
        if (g.members.empty()) continue;
        std::size_t n = 0;
        for (std::size_t m : g.members)
            if (m < node.series.size() && node.series[m].selected) ++n;
        if (n > 0 && n < g.members.size())
            r.notes.push_back(
                fmt::format("4D group “{}”: {} of {} series selected - the export is not a complete 4D "
                            "acquisition and will not regroup as one",
                            g.name, n, g.members.size()));
    }
    return {};
}

// The second pass over a study: its RT objects, once every image series of the run is written.
Status export_study_objects(StudyRun& r) {
    const auto& node = r.node;
    const bool any = std::any_of(node.objects.begin(), node.objects.end(), [](const auto& o) { return o.selected; });
    if (!any) return {};
    if (!r.progress.cancelled())
        if (auto st = make_dir(r.folder); !st) return st;
    std::size_t m = 0;
    for (const auto& o : node.objects) {
        if (!o.selected) continue;
        r.steps.begin();
        if (r.progress.cancelled()) {
            r.left_out.push_back(fmt::format("“{}”", o.name));
            continue;
        }
        r.progress.report(fmt::format("Writing {} {}", glyph(o.kind), o.name), r.steps.at(0.0));
        std::string for_uid;
        if (auto f = r.ids.written.find(o.ref_series); f != r.ids.written.end() && !f->second.for_uid.empty()) {
            for_uid = f->second.for_uid;
        } else {
            std::string own;
            if (o.kind == ObjKind::Rtstruct && o.index < r.study.structure_sets.size())
                own = r.study.structure_sets[o.index].frame_of_reference_uid;
            if (o.kind == ObjKind::Seg && o.index < r.study.seg_series.size())
                own = r.study.seg_series[o.index].grid.frame_of_reference_uid;
            if (o.kind == ObjKind::Rtdose && o.index < r.study.doses.size())
                own = r.study.doses[o.index].frame_of_reference_uid;
            if (!own.empty()) {
                for_uid = frame_of(r, own);
            } else {
                for (const auto& s : node.series)
                    if (s.selected) {
                        for_uid = tv(s.for_uid);
                        break;
                    }
            }
        }
        const de::Ctx ctx = r.ctx(for_uid);
        const int64_t number = parse_i64(tv(o.number)).value_or(static_cast<int64_t>(300 + m));
        const auto patches = identity_patches(r.patient, node);
        r.note_cut_values(patches);
        const auto done = guarded(r.folder, [&]() -> Status {
            switch (o.kind) {
                case ObjKind::Rtdose: return write_dose(r, o, ctx, number, m, patches);
                case ObjKind::Rtplan: return write_plan(r, o, ctx, number, m, patches);
                case ObjKind::Rtstruct:
                case ObjKind::Seg: return write_structures(r, o, ctx, number, patches);
            }
            return {};
        });
        if (!done) {
            r.not_written(fmt::format("{} “{}”", kind_word(o.kind), o.name));
            continue;
        }
        const Status& st = *done;
        if (!st && is_cancelled(st.error())) {
            r.left_out.push_back(fmt::format("“{}”", o.name));
            continue;
        }
        if (!st) return st;
        r.done.push_back(fmt::format("“{}”", o.name));
        ++m;
    }
    return {};
}

// The identity map of a workspace's run, and the notes it calls for: an object that references an
// object or series of another patient of the export (each keeps its own patient), and objects that
// share one SOP Instance UID (under kept UIDs, each after the first is written under a new one, so
// that no receiver takes one for the other).
Identities identities_of(const WorkspaceNode& ws, const loader::LoadedStudy& study, std::vector<std::string>& notes) {
    Identities ids;
    const auto rename = [&](const std::string& from, std::string_view to) {
        if (!from.empty() && !to.empty() && from != to) ids.renames.try_emplace(from, std::string(to));
    };
    // Whose each source series and object is, and what it is called, for the notes.
    std::map<std::string, std::pair<const PatientNode*, std::string>> owner;
    std::map<std::string, const ObjNode*> first_of_uid;
    for (bool selected : {true, false})
        for (const auto& pn : ws.patients)
            for (const auto& sn : pn.studies) {
                bool any = false;
                for (const auto& s : sn.series) {
                    if (s.selected != selected) continue;
                    any |= selected;
                    if (!s.for_uid.loaded.empty()) ids.frames.try_emplace(s.for_uid.loaded, tv(s.for_uid));
                    if (!selected) continue;
                    rename(s.uid.loaded, tv(s.uid));
                    rename(s.for_uid.loaded, tv(s.for_uid));
                    owner.try_emplace(s.source_uid, &pn, fmt::format("series “{}”", tv(s.description)));
                }
                if (!selected) continue;
                for (const auto& o : sn.objects) {
                    if (!o.selected) continue;
                    any = true;
                    if (o.source_uid.empty()) continue;
                    owner.try_emplace(o.source_uid, &pn, fmt::format("{} “{}”", kind_word(o.kind), o.name));
                    auto [first, fresh] = first_of_uid.try_emplace(o.source_uid, &o);
                    if (fresh) {
                        ids.uid_map[o.source_uid] = tv(o.sop_uid);
                        continue;
                    }
                    std::string how = "each is written under its own new UID";
                    if (tv(o.sop_uid) == tv(first->second->sop_uid)) {
                        ids.own_uid[&o] = de::new_uid();
                        how = fmt::format("“{}” is written under a new one", o.name);
                    }
                    notes.push_back(
                        fmt::format("{} “{}” and {} “{}” carry one SOP Instance UID ({}): {}, and "
                                    "references to that UID go to the first",
                                    kind_word(first->second->kind), first->second->name, kind_word(o.kind), o.name,
                                    o.source_uid, how));
                }
                if (any) rename(sn.uid.loaded, tv(sn.uid));
            }
    // What each object references, and whether that belongs to another patient of the export.
    for (const auto& pn : ws.patients)
        for (const auto& sn : pn.studies)
            for (const auto& o : sn.objects) {
                if (!o.selected) continue;
                std::string target = o.ref_series;
                if (o.kind == ObjKind::Rtplan && o.index < study.plans.size())
                    target = study.plans[o.index].referenced_structure_set_uid;
                if (o.kind == ObjKind::Rtdose && o.index < study.doses.size())
                    target = study.doses[o.index].referenced_plan_uid;
                const auto f = owner.find(target);
                if (target.empty() || f == owner.end() || f->second.first == &pn) continue;
                notes.push_back(
                    fmt::format("{} “{}” references {}, which belongs to another patient: each is "
                                "written under its own patient, and the reference is kept",
                                kind_word(o.kind), o.name, f->second.second));
            }
    return ids;
}

// The entries a load left out before reading their headers that may have held data an export
// would carry (a link that leads nowhere, a special file or a folder read through another path
// held none), in the warnings' words.
std::vector<std::string> skipped_with_data(const loader::LoadedStudy& st) {
    std::vector<loader::Skipped> kept;
    for (const auto& s : st.skipped) switch (s.kind) {
            case loader::SkipKind::Folder:
            case loader::SkipKind::NotDicom:
            case loader::SkipKind::Damaged:
            case loader::SkipKind::TooShort:
            case loader::SkipKind::Unopened: kept.push_back(s); break;
            case loader::SkipKind::Special:
            case loader::SkipKind::Link:
            case loader::SkipKind::Repeat: break;
        }
    return loader::skip_warnings(kept, {});
}

// A failed object in the words of the load's warning: "RTDOSE RD.dcm load failed: …".
std::string failed_text(const loader::FailedObject& f) {
    return fmt::format("{} {} load failed: {}", f.kind, f.shown, f.reason);
}

// Whether the load left the object out because the memory ran out: the file may be sound, so an
// export without it is partial, not complete.
bool failed_for_memory(const loader::FailedObject& f) {
    return f.reason.find("not enough memory") != std::string::npos;
}

// What the export of each workspace cannot carry, named before anything is written: the files its
// load left out (by the load's records of them, in its warnings' words) and the objects of kinds
// an export does not write (RT Images, secondary captures and other planar images, registrations,
// treatment records). An object the load could not hold in memory is also not written.
void note_left_out(const ExportPlan& plan, const Slots& slots, std::vector<std::string>& notes,
                   std::vector<std::string>& not_written) {
    for (const auto& ws : plan.workspaces) {
        if (ws.slot >= slots.size() || slots[ws.slot] == nullptr) continue;
        const auto& st = *slots[ws.slot];
        for (const auto& w : skipped_with_data(st))
            notes.push_back(fmt::format("not in the export, as the load left it out: {}", w));
        for (const auto& f : st.failed_objects) {
            notes.push_back(fmt::format("not in the export, as the load left it out: {}", failed_text(f)));
            if (failed_for_memory(f)) not_written.push_back(fmt::format("{} {}", f.kind, f.shown));
        }
        std::vector<std::string> kinds;
        kinds.reserve(st.planar_images.size() + st.registrations.size() + st.records.size());
        for (const auto& p : st.planar_images)
            kinds.push_back(fmt::format(
                "{} “{}”", p.modality == "RTIMAGE" ? std::string("RT Image") : fmt::format("{} image", p.modality),
                p.label));
        for (const auto& g : st.registrations) kinds.push_back(fmt::format("registration “{}”", g.label));
        for (const auto& t : st.records) kinds.push_back(fmt::format("treatment record “{}”", t.label));
        if (!kinds.empty())
            notes.push_back(fmt::format("{} object(s) of kinds an export does not write were left out: {}",
                                        kinds.size(), fmt::join(kinds, ", ")));
    }
}

}  // namespace

std::string ExportSummary::message() const {
    std::string base = !not_written.empty()
                           ? fmt::format("⚠ {} DICOM file(s) written to {}; {} item(s) could not be written: {}", files,
                                         text::lossy_utf8(dir), not_written.size(), fmt::join(not_written, ", "))
                       : cancelled
                           ? fmt::format("⚠ Export cancelled: {} DICOM file(s) written to {}, {} item(s) not written",
                                         files, text::lossy_utf8(dir), left_out.size())
                           : fmt::format("✔ {} DICOM file(s) written to {}", files, text::lossy_utf8(dir));
    if (notes.empty()) return base;
    if (notes.size() == 1) return base + "  (1 note)";
    return fmt::format("{}  ({} notes)", base, notes.size());
}

// Why a plan of the given studies holds nothing: what they could not read, named with why ("RTDOSE
// RD.dcm load failed: … truncated …", "cut.dcm: the file is truncated at byte 200 …"), at most ten.
std::vector<std::string> unread_of(const Slots& slots) {
    std::vector<std::string> out;
    for (const loader::LoadedStudy* st : slots) {
        if (st == nullptr) continue;
        for (const auto& f : st->failed_objects) out.push_back(failed_text(f));
        for (const auto& k : st->skipped)
            if (k.kind == loader::SkipKind::Damaged)
                out.push_back(fmt::format("{}: {}", text::lossy_utf8(k.path.filename()), k.reason));
    }
    if (out.size() > 10) {
        const std::size_t more = out.size() - 10;
        out.resize(10);
        out.push_back(fmt::format("and {} more", more));
    }
    return out;
}

Result<ExportSummary> run(const ExportPlan& plan, const Slots& slots, const fs::path& dir, progress::Progress& progress,
                          const loader::OpenFile& open) {
    if (plan.is_empty()) {
        const std::vector<std::string> unread = unread_of(slots);
        if (unread.empty()) return fail(ErrorKind::InvalidArgument, "Nothing is selected for export");
        return fail(ErrorKind::InvalidArgument,
                    "Nothing is selected for export: what the folder holds could not be read: {}",
                    fmt::join(unread, "; "));
    }
    // Everything is written into a staging folder that takes the final name at the end, so a run
    // killed on the way leaves no file under a final name.
    QRV_TRY(Staging stage, Staging::begin(dir));
    ExportParams params = plan.params;
    for (auto& f : params.fields) {
        const DcmTagKey t = f.tag();
        if (t == DCM_PatientName || t == DCM_PatientID || t == DCM_StudyID || t == DCM_StudyDate ||
            t == DCM_StudyDescription || t == DCM_SeriesDescription || t == DCM_SeriesNumber)
            f.enabled = false;
    }
    const de::DateTime today = de::today();
    ExportSummary sum;
    sum.dir = dir;
    PathClaims claims;
    Steps steps;
    std::vector<std::string> done;
    if (!stage.removed().empty()) {
        std::vector<std::string> names;
        for (const auto& p : stage.removed()) names.push_back(text::lossy_utf8(p.filename()));
        sum.notes.push_back(
            fmt::format("removed {} unfinished export folder(s) that an earlier run, ended before "
                        "its end, left: {}",
                        names.size(), fmt::join(names, ", ")));
    }
    note_left_out(plan, slots, sum.notes, sum.not_written);
    for (const auto& ws : plan.workspaces)
        for (const auto& pn : ws.patients)
            for (const auto& sn : pn.studies)
                steps.total += static_cast<std::size_t>(
                    std::count_if(sn.series.begin(), sn.series.end(), [](const auto& x) { return x.selected; }) +
                    std::count_if(sn.objects.begin(), sn.objects.end(), [](const auto& o) { return o.selected; }));
    for (const auto& ws : plan.workspaces) {
        if (ws.slot >= slots.size() || slots[ws.slot] == nullptr) continue;
        const auto& study = *slots[ws.slot];
        Identities ids = identities_of(ws, study, sum.notes);
        std::size_t nodes = 0;
        for (const auto& pn : ws.patients) nodes += pn.studies.size();
        std::deque<fs::path> folders;
        std::vector<StudyRun> runs;
        runs.reserve(nodes);
        for (const auto& pn : ws.patients) {
            fs::path pdir = stage.dir();
            if (plan.layout == Layout::PatientStudySeries)
                pdir /= safe(tv(pn.id).empty() ? tv(pn.name) : tv(pn.id), "patient");
            for (const auto& sn : pn.studies) {
                const bool any =
                    std::any_of(sn.series.begin(), sn.series.end(), [](const auto& s) { return s.selected; }) ||
                    std::any_of(sn.objects.begin(), sn.objects.end(), [](const auto& o) { return o.selected; });
                if (!any) continue;
                fs::path sdir = pdir;
                if (plan.layout != Layout::Flat)
                    sdir /= safe(fmt::format("{}_{}", tv(sn.date), tv(sn.description)), "study");
                folders.push_back(std::move(sdir));
                runs.push_back(StudyRun{plan, study, pn, sn, params, today, folders.back(), progress, sum.files,
                                        sum.notes, sum.left_out, done, sum.not_written, claims, steps,
                                        open ? &open : nullptr, stage.dir(), dir, ids});
            }
        }
        // Every image series first, so that each object finds the series it references, whoever
        // its patient and study.
        for (auto pass : {export_study_series, export_study_objects})
            for (auto& r : runs)
                if (auto st = pass(r); !st) {
                    // What was written is complete, file by file, and goes where the error says.
                    if (auto c = stage.commit(); !c) return std::unexpected(std::move(c.error()));
                    if (done.empty())
                        return std::unexpected(
                            std::move(st.error()).context("the export stopped before any file was written"));
                    return std::unexpected(std::move(st.error())
                                               .context("the export stopped after writing {} file(s) to {}: {}",
                                                        sum.files, text::lossy_utf8(dir), fmt::join(done, ", ")));
                }
    }
    if (auto c = stage.commit(); !c) return std::unexpected(std::move(c.error()));
    // A cancel that came after the last file left nothing out: the export is whole.
    sum.cancelled = !sum.left_out.empty();
    if (sum.cancelled)
        sum.notes.push_back(
            fmt::format("The export was cancelled between files: the {} file(s) written are complete, "
                        "and these were not written: {}",
                        sum.files, fmt::join(sum.left_out, ", ")));
    if (sum.cancelled) {
        progress.set("cancelled");
    } else {
        progress.report("done", 1.0f);
    }
    return sum;
}

}  // namespace qrv::export_
