// Opening, describing, listing and closing datasets, and the session summary.
#include "mcp/tools/session_tools.hpp"

#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/select.hpp"
#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"
#include "mcp/phi.hpp"

namespace qrv::mcp::tools::session {

namespace fs = std::filesystem;
using json = nlohmann::json;

json round2(double v) {
    const double r = std::round(v * 100.0) / 100.0;
    if (!std::isfinite(r)) return nullptr;
    return r;
}

json vec3(const geometry::Vec3& v) { return json::array({round2(v.x), round2(v.y), round2(v.z)}); }

namespace {

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json dims_json(std::size_t a, std::size_t b, std::size_t c) { return json::array({a, b, c}); }

// Drops the walk's entries whose real path lies outside every readable folder: a link inside a
// root must not load files from outside the roots. Only paths that pass through a link are
// resolved; the others lie inside the (canonical) folder. Keeps the regular files that stay in
// `kept` and returns a warning sentence per file dropped.
std::vector<std::string> keep_inside(const Session& s, const fs::path& dir, std::vector<dirwalk::Entry>& entries,
                                     std::vector<fs::path>& kept) {
    const auto folders = s.config().canonical_readable();
    std::unordered_set<std::string> linked_dirs;
    auto through_link = [&](const dirwalk::Entry& e) {
        if (e.via_link) return true;
        for (fs::path p = e.path.parent_path(); p != dir && p.has_relative_path(); p = p.parent_path())
            if (linked_dirs.contains(p.native())) return true;
        return false;
    };
    std::vector<bool> check(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.type != dirwalk::FileType::Directory && e.type != dirwalk::FileType::Regular) continue;
        check[i] = through_link(e);
        if (check[i] && e.type == dirwalk::FileType::Directory) linked_dirs.insert(e.path.native());
    }
    const auto inside = par::map_index(entries.size(), [&](std::size_t i) {
        if (!check[i]) return true;
        std::error_code ec;
        const fs::path c = fs::canonical(entries[i].path, ec);
        return !ec && std::any_of(folders.begin(), folders.end(),
                                  [&](const fs::path& f) { return config::path_within(c, f); });
    });
    std::vector<std::string> warnings;
    std::vector<dirwalk::Entry> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[i];
        if (!inside[i]) {
            // A folder outside is dropped without a word: each file below it is an entry of its own.
            if (e.type == dirwalk::FileType::Regular)
                warnings.push_back(fmt::format("{} was skipped: it leads outside the readable folders",
                                               loader::shown_name(e.path, dir)));
            continue;
        }
        if (e.type == dirwalk::FileType::Regular) kept.push_back(e.path);
        out.push_back(std::move(e));
    }
    entries = std::move(out);
    return warnings;
}

// The alias of the loaded patient: from each series' ID (else name), then the study's ID.
std::string alias_of(const loader::LoadedStudy& study) {
    std::vector<std::string> ids;
    auto take = [&](const std::string& v) {
        if (!v.empty() && v != "?") ids.push_back(v);
    };
    for (const auto& s : study.series) take(s.patient_id.empty() ? s.patient_name : s.patient_id);
    take(study.meta.patient_id);
    return anonymize::patient_alias(ids);
}

// Replaces the identifying values in the session's copy of the study (the files stay as they are).
void redact_in_memory(loader::LoadedStudy& study, const std::vector<std::string>& values, const std::string& alias) {
    auto scrub = [&](std::string& t) {
        for (const auto& v : values)
            if (v.size() >= 2 && text::ifind_ascii(t, v) != std::string::npos) t = phi::replace_ci(t, v, alias);
    };
    study.meta.patient_name = alias;
    study.meta.patient_id = alias;
    scrub(study.meta.study_description);
    for (auto& s : study.series) {
        s.patient_name = alias;
        s.patient_id = alias;
        scrub(s.description);
        scrub(s.study_description);
    }
    for (auto& w : study.warnings) scrub(w);
}

}  // namespace

Result<json> open_dataset(Session& s, const OpenArgs& args, progress::Progress& progress) {
    const config::Resolved where = QRV_TRY(s.resolve_input(args.path));
    const std::string shown = text::lossy_utf8(where.path);
    std::error_code ec;
    const bool is_folder = fs::is_directory(where.path, ec);
    loader::LoadedStudy study;
    std::vector<fs::path> walked;  // the folder's files that were loaded, links included
    if (!args.files.empty()) {
        std::vector<fs::path> files;
        for (const auto& f : args.files) {
            const config::Resolved r = QRV_TRY(s.resolve_input(f));
            if (r.label != where.label)
                return fail(ErrorKind::InvalidArgument, "all files of one dataset must be under the same root");
            files.push_back(r.path);
        }
        study = QRV_TRY(loader::load_files(files, "selected files", progress));
    } else {
        if (!is_folder)
            return fail(ErrorKind::InvalidArgument, "'{}' is not a folder; pass files for single files", shown);
        study = QRV_TRY(loader::load_directory(where.path, progress, [&](std::vector<dirwalk::Entry>& entries) {
            return keep_inside(s, where.path, entries, walked);
        }));
    }
    if (study.series.empty() && study.structure_sets.empty() && study.doses.empty())
        return fail(ErrorKind::NotFound, "no DICOM data found under '{}'", shown);

    progress.set("Checking the headers for identifying data");
    // A folder's sample comes from the walk that fed the load: it followed the links that stay
    // inside the readable folders, so what they led to is checked too.
    const auto sample = walked.empty()
                            ? phi::sample_files(study, is_folder ? std::optional<fs::path>(where.path) : std::nullopt)
                            : phi::sample_of(study, walked);
    const phi::PhiVerdict verdict = phi::classify(sample);
    const std::string alias = alias_of(study);
    s.add_values(verdict.values);
    if (!verdict.tags.empty()) {
        switch (s.config().phi_policy) {
            case config::PhiPolicy::Refuse:
                return fail(
                    ErrorKind::InvalidArgument,
                    "the dataset {}. The policy is 'refuse': anonymize it first (Tools > Anonymize DICOM folder in "
                    "the viewer, or the anonymize tool) and open the copy",
                    verdict.describe());
            case config::PhiPolicy::Redact: redact_in_memory(study, verdict.values, alias); break;
            case config::PhiPolicy::Allow: break;
        }
    }
    const session::Dataset* d = QRV_TRY(s.add_dataset(std::move(study), where.path, where.label, verdict.tags));
    return describe(*d);
}

json describe(const Dataset& d) {
    const auto& st = d.study;
    json out = json::object();
    out["dataset"] = d.handle;
    out["origin"] = text::lossy_utf8(d.origin);
    out["root"] = d.root;
    out["warnings"] = st.warnings.size();
    out["phi"] = json{{"status", d.identifying_tags.empty() ? "anonymized" : "identifying (redacted in memory)"},
                      {"tags", d.identifying_tags}};

    auto group_of = [&](const std::string& uid) -> std::optional<std::string> {
        for (const auto& g : st.fourd_groups) {
            if (g.dissolved) continue;
            for (const auto& m : g.members)
                if (m.series_uid == uid) return phi::clean_text(g.name);
        }
        return std::nullopt;
    };
    json series = json::array();
    for (std::size_t i = 0; i < st.series.size(); ++i) {
        const auto& s = st.series[i];
        json item{{"number", i + 1},
                  {"active", i == st.active_series},
                  {"description", phi::clean_text(s.description)},
                  {"files", s.files.size()},
                  {"modality", text::lossy_utf8(std::string_view(s.modality))}};
        if (i == st.active_series && st.volume) {
            const auto& v = *st.volume;
            if (v.dims[0] > 0 && v.dims[1] > 0 && v.dims[2] > 0) {
                item["dims"] = dims_json(v.dims[0], v.dims[1], v.dims[2]);
                item["spacing_mm"] = json::array(
                    {finite_or_null(v.spacing.x), finite_or_null(v.spacing.y), finite_or_null(v.spacing.z)});
            }
        }
        if (auto g = group_of(s.series_instance_uid)) item["fourd_group"] = *g;
        if (s.series_number) item["series_number"] = *s.series_number;
        series.push_back(std::move(item));
    }
    out["series"] = std::move(series);

    json groups = json::array();
    for (std::size_t i = 0; i < st.fourd_groups.size(); ++i) {
        const auto& g = st.fourd_groups[i];
        if (g.dissolved) continue;
        json phases = json::array(), recon = json::array();
        for (const auto& m : g.members)
            (m.role == fourd::Role::Phase ? phases : recon).push_back(phi::clean_text(m.label));
        groups.push_back(
            json{{"index", i + 1}, {"name", phi::clean_text(g.name)}, {"phases", phases}, {"reconstructions", recon}});
    }
    out["fourd_groups"] = std::move(groups);

    json sets = json::array();
    for (const auto& ss : st.structure_sets) {
        json rois = json::array();
        for (const auto& r : ss.rois) rois.push_back(phi::clean_text(r.name));
        sets.push_back(json{{"label", phi::clean_text(ss.label)}, {"rois", rois}});
    }
    out["structure_sets"] = std::move(sets);

    json segs = json::array();
    for (const auto& sg : st.seg_series) {
        json names = json::array();
        for (const auto& seg : sg.segments) names.push_back(phi::clean_text(seg.name));
        segs.push_back(json{{"label", phi::clean_text(sg.description)},
                            {"dims", dims_json(sg.grid.dims[0], sg.grid.dims[1], sg.grid.dims[2])},
                            {"segments", names}});
    }
    out["segmentation_series"] = std::move(segs);

    json doses = json::array();
    for (std::size_t i = 0; i < st.doses.size(); ++i) {
        const auto& g = st.doses[i];
        doses.push_back(json{{"number", i + 1},
                             {"label", phi::clean_text(g.label)},
                             {"dims", dims_json(g.cols, g.rows, g.frames)},
                             {"max", finite_or_null(static_cast<double>(g.max_dose))},
                             {"unit", text::lossy_utf8(std::string_view(g.units))}});
    }
    out["doses"] = std::move(doses);

    json plans = json::array();
    for (const auto& p : st.plans) {
        plans.push_back(
            json{{"label", phi::clean_text(p.label)},
                 {"kind", text::lossy_utf8(std::string_view(p.kind))},
                 {"fractions", p.fractions ? json(*p.fractions) : json(nullptr)},
                 {"prescription_gy", p.prescription_dose ? finite_or_null(*p.prescription_dose) : json(nullptr)}});
    }
    out["plans"] = std::move(plans);
    return out;
}

Result<json> describe_dataset(const Session& s, const DatasetArgs& args) {
    const Dataset* d = QRV_TRY(s.dataset(args.dataset));
    return describe(*d);
}

Result<json> list_structures(const Session& s, const DatasetArgs& args) {
    const Dataset* d = QRV_TRY(s.dataset(args.dataset));
    const auto& st = d->study;
    json list = json::array();
    for (const auto& e : workflow::select::list(st)) {
        json item{{"name", phi::clean_text(e.name)},
                  {"set", phi::clean_text(e.set)},
                  {"color", json::array({e.colour[0], e.colour[1], e.colour[2]})}};
        if (e.source.kind == workflow::select::Source::Kind::Roi) {
            item["kind"] = "roi";
            const auto& roi = st.structure_sets[e.source.first].rois[e.source.second];
            item["roi_type"] = phi::clean_text(roi.interpreted_type);
            item["contours"] = roi.contours.size();
        } else {
            item["kind"] = "segment";
            const auto& series = st.seg_series[e.source.first];
            const auto& seg = series.segments[e.source.second];
            geometry::Vec3 sp = series.grid.spacing;
            if (st.volume && series.grid.dims == st.volume->dims) sp = st.volume->spacing;
            item["volume_cm3"] = round2(sp.x * sp.y * sp.z / 1000.0 * static_cast<double>(seg.voxel_count()));
        }
        list.push_back(std::move(item));
    }
    return json{{"dataset", args.dataset}, {"structures", std::move(list)}};
}

Result<json> close_dataset(Session& s, const DatasetArgs& args) {
    QRV_CHECK(s.close_dataset(args.dataset));
    json open = json::array();
    for (const auto& d : s.datasets()) open.push_back(d.handle);
    return json{{"closed", args.dataset}, {"open", std::move(open)}};
}

Result<json> describe_session(const Session& s) {
    std::uint64_t bytes = 0;
    json datasets = json::array();
    for (const auto& d : s.datasets()) {
        if (d.study.volume) {
            const auto& dims = d.study.volume->dims;
            bytes += static_cast<std::uint64_t>(dims[0]) * dims[1] * dims[2] * 2;
        }
        for (const auto& sg : d.study.seg_series)
            for (const auto& seg : sg.segments) bytes += seg.mask().size();
        datasets.push_back(json{{"dataset", d.handle}, {"root", d.root}, {"series", d.study.series.size()}});
    }
    json regs = json::array();
    for (const auto& r : s.registrations())
        regs.push_back(
            json{{"reg", r.handle},
                 {"fixed", r.fixed},
                 {"moving", r.moving},
                 {"method", r.result ? std::string(registration::method_label(r.result->method)) : std::string()}});
    json gregs = json::array();
    for (const auto& g : s.group_registrations())
        gregs.push_back(json{{"greg", g.handle},
                             {"dataset", g.dataset},
                             {"group", phi::clean_text(g.group)},
                             {"phases", g.phases.size()}});
    json runs = json::array();
    for (const auto& r : s.runs()) runs.push_back(json{{"run", r.handle}, {"dataset", r.dataset}});
    const auto& c = s.config();
    return json{{"datasets", std::move(datasets)},
                {"registrations", std::move(regs)},
                {"group_registrations", std::move(gregs)},
                {"runs", std::move(runs)},
                {"phi_policy", std::string(config::policy_name(c.phi_policy))},
                {"roots", c.roots.size()},
                {"output_configured", c.output_dir.has_value()},
                {"model_download_allowed", c.allow_model_download},
                {"device", c.device},
                {"resident_mb", bytes >> 20},
                {"identifying_values_known", s.redactor()->value_count()}};
}

}  // namespace qrv::mcp::tools::session
