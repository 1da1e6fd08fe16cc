/*
 * Writes a study's structure sets and segmentations to a directory as new DICOM files, one
 * RTSTRUCT or SEG file for each object that has content. For each of them export_derived settles
 * the study UID and the frame of reference, has series_image_ref gather the images of the
 * referenced series, and hands the result to the builder and then to the writer. The loaded study
 * is only read. The first failure ends the export with an error, and files written before it stay
 * in the directory.
 */
#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "export/export.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::export_ {

namespace fs = std::filesystem;
namespace de = dicom_export;

namespace {

// The object's own study UID wins, then that of the series it references, then that of the first
// series. A matching series ends the search even when its study UID is empty, so the first series
// is consulted only when no series matches.
std::string resolve_study(const loader::LoadedStudy& st, const std::string& own, const std::string& ref_series) {
    if (!own.empty()) return own;
    for (const auto& s : st.series)
        if (s.series_instance_uid == ref_series) return s.study_instance_uid;
    if (!st.series.empty() && !st.series.front().study_instance_uid.empty())
        return st.series.front().study_instance_uid;
    return {};
}

}  // namespace

// A reference to the study's series `series_uid` that names each of its images, read from the
// headers of its files, so that contours and frames link to them (a structure set or SEG that
// names its series must also list its images). Only the series and study UIDs when the study
// holds no readable file of that series.
de::ImageRef series_image_ref(const loader::LoadedStudy& st, const std::string& series_uid,
                              const std::string& study_uid) {
    de::ImageRef bare;
    bare.series_uid = series_uid;
    bare.study_uid = study_uid;
    bare.normal = {0, 0, 0};
    if (series_uid.empty()) return bare;
    const auto s = std::find_if(st.series.begin(), st.series.end(),
                                [&](const loader::SeriesInfo& x) { return x.series_instance_uid == series_uid; });
    if (s == st.series.end() || s->files.empty()) return bare;
    struct Head {
        std::string sop, cls;
        std::array<double, 3> normal;
        double position;
    };
    // A file that cannot be opened or has no SOP Instance UID gives nullopt and is passed over
    // below, so one bad file costs its own image and not the whole reference.
    const auto heads = par::map(s->files, [](const fs::path& p) -> std::optional<Head> {
        auto f = dicomfile::open(p, DCM_PixelData);
        if (!f) return std::nullopt;
        DcmDataset& ds = *(*f)->getDataset();
        Head h{elements::str_of(ds, DCM_SOPInstanceUID).value_or(""),
               elements::str_of(ds, DCM_SOPClassUID).value_or(""),
               {},
               0.0};
        if (h.sop.empty()) return std::nullopt;
        std::tie(h.normal, h.position) = slice_geometry(ds);
        return h;
    });
    Written w{series_uid, study_uid, "", "", {}, {0, 0, 0}, 1.0};
    for (const auto& h : heads) {
        if (!h) continue;
        // The class and the normal are taken together from the first head that names a SOP class.
        // While the class is still empty, each further head replaces the normal.
        if (w.sop_class_uid.empty()) {
            w.sop_class_uid = h->cls;
            w.normal = h->normal;
        }
        w.images.emplace_back(h->sop, h->position);
    }
    if (w.images.empty()) return bare;
    finish(w);
    return w.image_ref();
}

Result<std::size_t> export_derived(const loader::LoadedStudy& study, const fs::path& dir, const ExportParams& params,
                                   progress::Progress& progress) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            Error(ec.message(), ErrorKind::Io).context("create directory {}", text::lossy_utf8(dir)));
    // Read once, so all objects of one export carry the same date and time.
    const de::DateTime now = de::today();
    const std::string fallback_for = study.volume ? study.volume->frame_of_reference_uid : std::string();
    std::size_t written = 0;
    const std::size_t nrs = study.structure_sets.size();
    for (std::size_t i = 0; i < nrs; ++i) {
        const auto& rs = study.structure_sets[i];
        // A skipped set still uses up its index. With set 0 empty and set 1 filled, the only file
        // is RS_derived_1.dcm, and the builder gets the number 1 + 2 = 3.
        if (rs.rois.empty()) continue;
        progress.set(fmt::format("Writing RTSTRUCT {}/{}", i + 1, nrs));
        const std::string suid = resolve_study(study, rs.study_instance_uid, rs.referenced_series_uid);
        const de::Ctx ctx{suid, rs.frame_of_reference_uid.empty() ? fallback_for : rs.frame_of_reference_uid, now.date,
                          now.time, params};
        const de::ImageRef ref = series_image_ref(study, rs.referenced_series_uid, suid);
        auto ds = de::build_rtstruct(rs, ctx, static_cast<int64_t>(i + 2), de::new_uid(), ref);
        if (auto w = de::write_object(std::move(ds), de::RTSTRUCT_STORAGE, dir / fmt::format("RS_derived_{}.dcm", i));
            !w)
            return std::unexpected(std::move(w.error()));
        ++written;
    }
    const std::size_t nseg = study.seg_series.size();
    for (std::size_t j = 0; j < nseg; ++j) {
        const auto& sg = study.seg_series[j];
        // none_of is also true for an empty list, so a series without segments is skipped just
        // like one whose segments hold no voxels.
        if (std::none_of(sg.segments.begin(), sg.segments.end(), [](const auto& s) { return s.voxel_count() > 0; }))
            continue;
        progress.set(fmt::format("Writing SEG {}/{}", j + 1, nseg));
        dicomseg::SegWriteParams sp;
        sp.study_uid = resolve_study(study, sg.study_instance_uid, sg.referenced_series_uid);
        sp.frame_of_reference_uid =
            sg.grid.frame_of_reference_uid.empty() ? fallback_for : sg.grid.frame_of_reference_uid;
        sp.content_date = now.date;
        sp.content_time = now.time;
        sp.referenced_series_uid = sg.referenced_series_uid;
        const de::ImageRef ref = series_image_ref(study, sg.referenced_series_uid, sp.study_uid);
        sp.referenced_sop_class_uid = ref.sop_class_uid;
        // UID and position are pushed in pairs, so entry n of both lists describes the same image.
        for (const auto& [uid, pos] : ref.images) {
            sp.referenced_images.push_back(uid);
            sp.referenced_positions.push_back(pos);
        }
        sp.referenced_normal = ref.normal;
        sp.identity = params;
        // Follows the index in the study, as the file name does: series 1 gets number 21 and the
        // name SEG_derived_1.dcm.
        sp.series_number = static_cast<int64_t>(j + 20);
        auto ds = dicomseg::build(sg, sp);
        if (auto w = de::write_object(std::move(ds), dicomseg::SEGMENTATION_STORAGE,
                                      dir / fmt::format("SEG_derived_{}.dcm", j));
            !w)
            return std::unexpected(std::move(w.error()));
        ++written;
    }
    // Counts the files written, so skipped objects are not in it and a study without content
    // returns 0.
    return written;
}

}  // namespace qrv::export_
