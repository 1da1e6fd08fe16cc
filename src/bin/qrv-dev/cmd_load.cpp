// `qrv-dev load DIR`: loads a folder as the viewer does and prints the study: patient fields,
// series with their file counts, the volume and its window, every object with its label, the 4D
// groups and the warnings in order.
// `qrv-dev volumes DIR`: loads a folder and prints every structure's contour-based volume.
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "contours/rt_surface.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

J opt_plain(const std::optional<double>& v) { return v ? J(text::plain(*v)) : J(nullptr); }

J study_json(const loader::LoadedStudy& s) {
    J j;
    j["patient"] = {{"name", utf8(s.meta.patient_name)},
                    {"id", utf8(s.meta.patient_id)},
                    {"study_date", utf8(s.meta.study_date)},
                    {"study_description", utf8(s.meta.study_description)},
                    {"study_id", utf8(s.meta.study_id)}};
    J series = J::array();
    for (const auto& x : s.series) {
        series.push_back({{"series_instance_uid", utf8(x.series_instance_uid)},
                          {"modality", utf8(x.modality)},
                          {"description", utf8(x.description)},
                          {"series_number", x.series_number ? J(*x.series_number) : J(nullptr)},
                          {"files", x.files.size()}});
    }
    j["series"] = std::move(series);
    j["active_series"] = s.active_series;
    j["volume"] = volume_json(*s.volume);
    j["volume"]["value_scale"] = text::plain(s.volume->value_scale);  // real value = voxel × value_scale
    j["window"] = {{"centre", text::plain(s.window.first)}, {"width", text::plain(s.window.second)}};

    J sets = J::array();
    for (const auto& ss : s.structure_sets) {
        J rois = J::array();
        for (const auto& r : ss.rois) rois.push_back({{"name", utf8(r.name)}, {"contours", r.contours.size()}});
        sets.push_back({{"label", utf8(ss.label)}, {"file", utf8(ss.file_name)}, {"rois", std::move(rois)}});
    }
    j["structure_sets"] = std::move(sets);
    J segs = J::array();
    for (const auto& sg : s.seg_series) {
        J segments = J::array();
        for (const auto& seg : sg.segments)
            segments.push_back({{"name", utf8(seg.name)}, {"color", seg.color}, {"voxels", seg.voxel_count()}});
        segs.push_back(
            {{"description", utf8(sg.description)}, {"file", utf8(sg.file_name)}, {"segments", std::move(segments)}});
    }
    j["seg_series"] = std::move(segs);
    J doses = J::array();
    for (const auto& d : s.doses)
        doses.push_back({{"label", utf8(d.label)},
                         {"dims", {d.cols, d.rows, d.frames}},
                         {"units", utf8(d.units)},
                         {"max_dose", text::plain(d.max_dose)},
                         {"display_max", text::plain(d.display_max)},
                         {"saturated_voxels", d.saturated_voxels}});
    j["doses"] = std::move(doses);
    J plans = J::array();
    for (const auto& p : s.plans) plans.push_back({{"label", utf8(p.label)}, {"beams", p.beams.size()}});
    j["plans"] = std::move(plans);
    J planar = J::array();
    for (const auto& p : s.planar_images)
        planar.push_back({{"label", utf8(p.label)},
                          {"modality", utf8(p.modality)},
                          {"rows", p.rows},
                          {"cols", p.cols},
                          {"monochrome1", p.monochrome1},
                          {"grey", utf8(p.photometric_note)}});
    j["planar_images"] = std::move(planar);
    J regs = J::array();
    for (const auto& r : s.registrations)
        regs.push_back({{"label", utf8(r.label)},
                        {"deformable", r.deformable},
                        {"matrices", r.matrices.size()},
                        {"deformation_grid", r.deformation.has_value()}});
    j["registrations"] = std::move(regs);
    J records = J::array();
    for (const auto& r : s.records) records.push_back({{"label", utf8(r.label)}, {"date", utf8(r.date)}});
    j["records"] = std::move(records);
    J groups = J::array();
    for (const auto& g : s.fourd_groups) {
        J members = J::array();
        for (const auto& m : g.members) members.push_back(utf8(m.label));
        groups.push_back({{"name", utf8(g.name)}, {"members", std::move(members)}});
    }
    j["fourd_groups"] = std::move(groups);
    J warnings = J::array();
    for (const auto& w : s.warnings) warnings.push_back(utf8(w));
    j["warnings"] = std::move(warnings);
    j["skipped"] = skipped_json(s.skipped);
    return j;
}

}  // namespace

J skipped_json(const std::vector<loader::Skipped>& skipped) {
    J out = J::array();
    for (const auto& k : skipped)
        out.push_back({{"file", text::lossy_utf8(k.path)},
                       {"kind", std::string(loader::skip_kind_name(k.kind))},
                       {"reason", utf8(k.reason)}});
    return out;
}

namespace {

int run_load(const Args& args) {
    if (args.size() != 1) return usage_error("load");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    print_json(study_json(*study));
    return 0;
}

int run_volumes(const Args& args) {
    if (args.size() != 1) return usage_error("volumes");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    const double spacing = study->volume->spacing.z;
    J sets = J::array();
    for (const auto& ss : study->structure_sets) {
        J rois = J::array();
        for (const auto& r : ss.rois)
            rois.push_back(
                {{"name", utf8(r.name)}, {"volume_cm3", opt_plain(rt_surface::surface_volume_cm3(r, spacing))}});
        sets.push_back({{"label", utf8(ss.label)}, {"file", utf8(ss.file_name)}, {"structures", std::move(rois)}});
    }
    print_json(J{{"structure_sets", std::move(sets)}});
    return 0;
}

Register reg_load("load",
                  {"load DIR",
                   "load a folder as a study and print it: patient, series, volume, objects, 4D groups, warnings",
                   run_load});
Register reg_volumes("volumes", {"volumes DIR", "load a folder and print every structure's contour-based volume in cm³",
                                 run_volumes});

}  // namespace
}  // namespace qrv::dev
