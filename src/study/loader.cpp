#include "study/loader.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "study/loader_internal.hpp"

namespace qrv::loader {

namespace fs = std::filesystem;
using elements::FastItem;
using elements::tag_number;
using elements::text_in;
using elements::usable;
using detail::toolkit_only;

namespace {
std::string text_of(DcmItem& ds, const DcmTagKey& tag) { return str_of(ds, tag).value_or(std::string()); }
}  // namespace

// =============================================================================================
// Loading a study
// =============================================================================================

namespace {

using Scanned = detail::HeaderRecord;

std::optional<Scanned> scan_header(const fs::path& path) {
    if (!toolkit_only.load(std::memory_order_relaxed))
        if (auto fast = detail::scan_header_fast(path)) return fast;
    return detail::scan_header_toolkit(path);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

enum class FileKind { Struct, Seg, Dose, Plan, Reg, Record, Planar, Image, Ignored };

struct PathLists {
    std::vector<fs::path> structs, segs, doses, plans, regs, records, planar;
};

FileKind classify(const Scanned& r, bool any_positioned, const std::unordered_set<std::string>& positioned_series) {
    const std::string& m = r.info.modality;
    const std::string& c = r.sop_class_uid;
    if (m == "RTSTRUCT" || c == "1.2.840.10008.5.1.4.1.1.481.3") return FileKind::Struct;
    if (m == "SEG" || c == "1.2.840.10008.5.1.4.1.1.66.4") return FileKind::Seg;
    if (m == "RTDOSE" || c == "1.2.840.10008.5.1.4.1.1.481.2") return FileKind::Dose;
    if (m == "RTPLAN" || m == "RTIONPLAN" || c == "1.2.840.10008.5.1.4.1.1.481.5" || c == "1.2.840.10008.5.1.4.1.1.481.8")
        return FileKind::Plan;
    if (m == "REG" || c == "1.2.840.10008.5.1.4.1.1.66.1" || c == "1.2.840.10008.5.1.4.1.1.66.3") return FileKind::Reg;
    if (m == "RTRECORD" || c == "1.2.840.10008.5.1.4.1.1.481.4" || c == "1.2.840.10008.5.1.4.1.1.481.9")
        return FileKind::Record;
    const bool planar = one_of(m, {"RTIMAGE", "DX", "CR", "MG", "XA", "RF", "PX"}) ||
                        one_of(c, {"1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1",
                                   "1.2.840.10008.5.1.4.1.1.481.1"});
    if (planar && !r.positioned) return FileKind::Planar;
    if (!any_positioned || !positioned_series.contains(r.info.series_instance_uid)) return FileKind::Planar;
    if (r.positioned && one_of(m, {"", "CT", "MR", "PT", "NM", "US", "OT", "DX", "CR", "MG", "XA", "RF", "PX", "RTIMAGE"}))
        return FileKind::Image;
    return FileKind::Ignored;
}

void parse_objects(const PathLists& lists, const std::string& volume_frame, LoadedStudy& study,
                   progress::Progress& progress) {
    auto& w = study.warnings;
    study.structure_sets = parse_group<rtstruct::StructureSet>(lists.structs, "RTSTRUCT", "Parsing RT Structure Sets",
                                                               rtstruct::load, w, progress);
    study.seg_series = parse_group<dicomseg::SegSeries>(lists.segs, "SEG", "Parsing segmentations (SEG)",
                                                        dicomseg::load, w, progress);
    study.doses = parse_group<rtdose::DoseGrid>(lists.doses, "RTDOSE", "Parsing RT Dose", rtdose::load, w, progress);
    study.plans = parse_group<rtplan::PlanInfo>(lists.plans, "RTPLAN", "Parsing RT Plan", rtplan::load, w, progress);
    study.planar_images = parse_group<extras::PlanarImage>(lists.planar, "planar image",
                                                           "Loading planar images (DX/RTIMAGE)", extras::load_planar, w,
                                                           progress);
    study.registrations = parse_group<extras::SpatialReg>(lists.regs, "REG", "Parsing spatial registrations (REG)",
                                                          extras::load_reg, w, progress);
    for (const auto& r : study.registrations)
        if (r.deformable)
            w.push_back(fmt::format("REG {} is a deformable registration - only its rigid matrices are read", r.label));
    study.records = parse_group<extras::TreatRecord>(lists.records, "RTRECORD", "Parsing treatment records",
                                                     extras::load_record, w, progress);

    auto differs = [&](const std::string& f) { return !f.empty() && !volume_frame.empty() && f != volume_frame; };
    for (const auto& s : study.structure_sets)
        if (differs(s.frame_of_reference_uid))
            w.push_back(fmt::format(
                "RTSTRUCT {} frame of reference differs from the image volume - contours may be misaligned", s.file_name));
    for (const auto& s : study.seg_series)
        if (differs(s.grid.frame_of_reference_uid))
            w.push_back(fmt::format(
                "SEG {} frame of reference differs from the image volume - the segments may be misaligned", s.file_name));
    for (const auto& d : study.doses)
        if (differs(d.frame_of_reference_uid))
            w.push_back("RTDOSE frame of reference differs from the image volume - overlay may be misaligned");
}

}  // namespace

namespace detail {

std::optional<HeaderRecord> scan_header_toolkit(const fs::path& path) {
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return std::nullopt;
    DcmDataset& ds = *(*file)->getDataset();
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_of(ds, DCM_SOPClassUID);
    s.positioned = ds.tagExists(DCM_ImagePositionPatient, OFFalse) && ds.tagExists(DCM_Rows, OFFalse);
    return s;
}

std::optional<HeaderRecord> scan_header_fast(const fs::path& path) {
    auto file = dicomfile::read_fast(path, dicomfile::Extent::Header,
                                     tag_number(DCM_RadiopharmaceuticalInformationSequence));
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_in(ds, DCM_SOPClassUID);
    s.positioned = ds.exists(DCM_ImagePositionPatient) && ds.exists(DCM_Rows);
    return s;
}

void set_toolkit_only(bool on) { toolkit_only.store(on); }

}  // namespace detail

Result<LoadedStudy> load_directory(const fs::path& dir, progress::Progress& progress) {
    progress.set("Scanning directory");
    std::vector<fs::path> files;
    if (auto found = dirwalk::files(dir)) files = std::move(*found);
    if (files.empty()) return fail("No files found in {}", text::lossy_utf8(dir));
    return load_files(files, text::lossy_utf8(dir), progress);
}

Result<LoadedStudy> load_files(const std::vector<fs::path>& given, std::string_view label, progress::Progress& progress) {
    if (given.empty()) return fail("No files to open");
    progress.set(fmt::format("Reading headers of {} files", given.size()));
    dcmtk_setup::ensure();

    std::vector<fs::path> paths = given;
    std::stable_sort(paths.begin(), paths.end());

    std::vector<Scanned> records = par::filter_map(paths, [](const fs::path& p) { return scan_header(p); });

    LoadedStudy study;
    if (const std::size_t k = paths.size() - records.size(); k > 0)
        study.warnings.push_back(fmt::format("{} file(s) were not readable as DICOM and were skipped", k));
    if (records.empty()) return fail("No DICOM files found in {}", label);

    for (const auto& r : records) {
        if (!r.info.patient_id.empty()) {
            study.meta = PatientMeta{r.info.patient_name, r.info.patient_id, r.info.study_date,
                                     r.info.study_description, r.info.study_id};
            break;
        }
    }

    std::unordered_set<std::string> positioned_series;
    for (const auto& r : records)
        if (r.positioned) positioned_series.insert(r.info.series_instance_uid);
    const bool any_positioned = !positioned_series.empty();

    PathLists lists;
    std::unordered_map<std::string, std::size_t> series_index;
    for (auto& r : records) {
        const fs::path& path = r.info.files.front();
        switch (classify(r, any_positioned, positioned_series)) {
            case FileKind::Struct: lists.structs.push_back(path); break;
            case FileKind::Seg: lists.segs.push_back(path); break;
            case FileKind::Dose: lists.doses.push_back(path); break;
            case FileKind::Plan: lists.plans.push_back(path); break;
            case FileKind::Reg: lists.regs.push_back(path); break;
            case FileKind::Record: lists.records.push_back(path); break;
            case FileKind::Planar: lists.planar.push_back(path); break;
            case FileKind::Image: {
                auto [it, fresh] = series_index.try_emplace(r.info.series_instance_uid, study.series.size());
                if (fresh) study.series.push_back(std::move(r.info));
                else study.series[it->second].files.push_back(path);
                break;
            }
            case FileKind::Ignored: break;
        }
    }

    std::stable_sort(study.series.begin(), study.series.end(), [](const SeriesInfo& a, const SeriesInfo& b) {
        if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
        const int64_t na = a.series_number.value_or(std::numeric_limits<int64_t>::max());
        const int64_t nb = b.series_number.value_or(std::numeric_limits<int64_t>::max());
        if (na != nb) return na < nb;
        return a.series_instance_uid < b.series_instance_uid;
    });

    if (study.series.empty()) {
        study.warnings.push_back(
            "No image series with slice positions - nothing to reconstruct a volume from. Everything else in the "
            "selection was loaded; single images are under Planar images.");
    } else {
        SeriesVolume sv = QRV_TRY(load_series_volume(study.series.front(), progress));
        study.window = sv.window;
        for (auto& w : sv.warnings) study.warnings.push_back(std::move(w));
        study.volume = std::make_shared<const volume::Volume>(std::move(sv.volume));
    }

    parse_objects(lists, study.volume->frame_of_reference_uid, study, progress);
    study.fourd_groups = fourd::detect(study.series);
    study.active_series = 0;
    return study;
}

}  // namespace qrv::loader
