// Opening, describing, listing and closing datasets, and the session summary.
#include "mcp/tools/session_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/select.hpp"
#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"
#include "mcp/phi.hpp"
#include "mcp/walk.hpp"
#include "store/settings.hpp"

namespace qrv::mcp::tools::session {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string skipped_links_warning(std::size_t count) {
    return fmt::format("{} file(s) were skipped: they lead outside the readable folders", count);
}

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
// root must not load files from outside the roots. Keeps the regular files that stay in `kept`
// and returns one warning that counts what was dropped (the names outside are not shown).
std::vector<std::string> keep_inside(const Session& s, const fs::path& dir, std::vector<dirwalk::Entry>& entries,
                                     std::vector<fs::path>& kept) {
    const std::size_t dropped = walk::keep_within(entries, dir, s.config().canonical_readable());
    for (const auto& e : entries)
        if (e.type == dirwalk::FileType::Regular) kept.push_back(e.path);
    if (dropped == 0) return {};
    return {skipped_links_warning(dropped)};
}

// The loader's own progress object, relayed to the call's: the client sees the load's fraction and
// the server's own text, never the loader's texts (they name series and files before the check of
// their headers has run). A cancel of the call reaches the loader within one relay period. The
// load fills the call's fraction up to kLoadShare; the check of the headers comes after it.
constexpr float kLoadShare = 0.9f;
constexpr float kCheckAt = 0.92f;

class QuietRelay {
public:
    explicit QuietRelay(progress::Progress& outer) : outer_(outer) {
        outer_.set("Reading the dataset's files");
        // Under a process limit there may be no thread for it: the start is relayed now and the
        // end when the load returns.
        try {
            thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
        } catch (const std::system_error&) {
            forward();
        }
    }
    QuietRelay(const QuietRelay&) = delete;
    QuietRelay& operator=(const QuietRelay&) = delete;
    ~QuietRelay() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        forward();
    }
    progress::Progress& inner() { return inner_; }

private:
    void forward() {
        if (outer_.cancelled()) inner_.cancel();
        outer_.report({}, kLoadShare * inner_.fraction());
    }
    void run(const std::stop_token& stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!stop.stop_requested()) {
            forward();
            cv.wait_for(lock, stop, std::chrono::milliseconds(25), [] { return false; });
        }
    }

    progress::Progress& outer_;
    progress::Progress inner_;
    std::jthread thread_;
};

// The distinct patients of the loaded study, as the anonymiser tells them apart: each series' ID
// (else name), each structure set's, dose's and plan's, then the study's ID, in byte order.
std::set<std::string> patients_of(const loader::LoadedStudy& study) {
    std::set<std::string> ids;
    auto take = [&](const std::string& id, const std::string& name) {
        const std::string& v = id.empty() ? name : id;
        if (!v.empty() && v != "?") ids.insert(v);
    };
    for (const auto& s : study.series) take(s.patient_id, s.patient_name);
    for (const auto& o : study.structure_sets) take(o.patient_id, o.patient_name);
    for (const auto& o : study.doses) take(o.patient_id, o.patient_name);
    for (const auto& o : study.plans) take(o.patient_id, o.patient_name);
    take(study.meta.patient_id, {});
    return ids;
}

// The alias of the loaded patient, as the anonymiser forms it (under the configured key) for a
// folder of one patient.
std::string alias_of(const std::set<std::string>& patients) {
    return anonymize::patient_alias({patients.begin(), patients.end()}, settings::load().anonymizer_alias_key);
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
    // The objects name their patient too, and an export files an object that no series links to
    // under the patient it names: they take the one alias as well, and their study texts are
    // scrubbed as the series' are.
    auto alias_object = [&](auto& objects) {
        for (auto& o : objects) {
            o.patient_name = alias;
            o.patient_id = alias;
            scrub(o.study_description);
        }
    };
    alias_object(study.structure_sets);
    alias_object(study.doses);
    alias_object(study.plans);
    for (auto& w : study.warnings) scrub(w);
}

}  // namespace

Result<json> open_dataset(Session& s, const OpenArgs& args, progress::Progress& progress) {
    QRV_TRY(const config::Resolved where, s.resolve_input(args.path));
    const std::string shown = text::lossy_utf8(where.path);
    std::error_code ec;
    const bool is_folder = fs::is_directory(where.path, ec);
    std::vector<fs::path> walked;  // the folder's files that were loaded, links included
    std::vector<fs::path> files;
    if (!args.files.empty()) {
        for (const auto& f : args.files) {
            QRV_TRY(const config::Resolved r, s.resolve_input(f));
            if (r.label != where.label)
                return fail(ErrorKind::InvalidArgument, "all files of one dataset must be under the same root");
            files.push_back(r.path);
        }
    } else if (!is_folder) {
        return fail(ErrorKind::InvalidArgument, "'{}' is not a folder; pass files for single files", shown);
    }
    // Every file is read through a descriptor opened confined to the readable folders.
    const loader::OpenFile open = walk::confined_opener(s.config().canonical_readable(), where.path);
    Result<loader::LoadedStudy> loaded = [&] {
        QuietRelay relay(progress);
        if (!files.empty()) return loader::load_files(files, "selected files", relay.inner(), open);
        return loader::load_directory(
            where.path, relay.inner(),
            [&](std::vector<dirwalk::Entry>& entries) { return keep_inside(s, where.path, entries, walked); }, open);
    }();
    // A failure may quote what the files hold (or a folder named after the patient): their
    // identifying values are learned first, so the redactor sees them on the way out.
    // Under the policy allow, data is shown as it is: nothing is learnt or replaced.
    const bool as_is = s.config().phi_policy == config::PhiPolicy::Allow;
    const auto learn_then_fail = [&](Error e) -> Result<json> {
        if (as_is) return std::unexpected(std::move(e));
        progress.report("Checking the headers for identifying data", kCheckAt);
        const phi::PhiVerdict v = phi::classify(files.empty() ? walked : files, open);
        s.add_values(v.values, v.names);
        return std::unexpected(std::move(e));
    };
    if (!loaded) return learn_then_fail(std::move(loaded.error()));
    loader::LoadedStudy study = std::move(*loaded);
    // Any object counts, as in the load's own listing: a folder holding only a plan opens with it.
    if (study.series.empty() && study.structure_sets.empty() && study.seg_series.empty() && study.doses.empty() &&
        study.plans.empty() && study.planar_images.empty() && study.registrations.empty() && study.records.empty()) {
        // What was there and why none of it was read (a damaged dose, a FIFO, …), as the load said.
        if (study.warnings.empty())
            return learn_then_fail(Error::make(ErrorKind::NotFound, "no DICOM data found under '{}'", shown));
        return learn_then_fail(Error::make(ErrorKind::NotFound, "no DICOM data found under '{}': {}", shown,
                                           fmt::join(study.warnings, "; ")));
    }

    progress.report("Checking the headers for identifying data", kCheckAt);
    // A folder's sample comes from the walk that fed the load: it followed the links that stay
    // inside the readable folders, so what they led to is checked too.
    const auto sample = walked.empty()
                            ? phi::sample_files(study, is_folder ? std::optional<fs::path>(where.path) : std::nullopt)
                            : phi::sample_of(study, walked);
    const phi::PhiVerdict verdict = phi::classify(sample, open);
    const std::set<std::string> patients = patients_of(study);
    const std::string alias = alias_of(patients);
    if (!as_is) s.add_values(verdict.values, verdict.names);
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
    QRV_TRY(session::Dataset * d, s.add_dataset(std::move(study), where.path, where.label, verdict.tags));
    d->identifying_values = verdict.values;
    d->shown_as_is = as_is;
    d->patients = std::max<std::size_t>(patients.size(), 1);
    return describe(*d);
}

json describe(const Dataset& d) {
    const auto& st = d.study;
    json out = json::object();
    out["dataset"] = d.handle;
    out["origin"] = text::lossy_utf8(d.origin);
    out["root"] = d.root;
    // The load's warnings themselves (which files were skipped and why), the first few of a long
    // list with the number left unshown.
    constexpr std::size_t kShownWarnings = 20;
    json warnings = json::array();
    for (std::size_t i = 0; i < st.warnings.size() && i < kShownWarnings; ++i)
        warnings.push_back(phi::clean_text(st.warnings[i]));
    out["warnings"] = std::move(warnings);
    if (st.warnings.size() > kShownWarnings) out["warnings_not_shown"] = st.warnings.size() - kShownWarnings;
    out["phi"] = json{{"status", d.identifying_tags.empty() ? "anonymized"
                                 : d.shown_as_is            ? "identifying (shown as it is, policy allow)"
                                                            : "identifying (redacted in memory)"},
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
        json notes = json::array();
        for (const auto& n : fourd::notes(st.fourd_groups, i, st.series)) notes.push_back(phi::clean_text(n));
        groups.push_back(json{{"index", i + 1},
                              {"name", phi::clean_text(g.name)},
                              {"notes", std::move(notes)},
                              {"phases", phases},
                              {"reconstructions", recon}});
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
                             {"max", finite_or_null(static_cast<double>(g.display_max))},
                             {"impossible_voxels", g.saturated_voxels},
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
    QRV_TRY(const Dataset* d, s.dataset(args.dataset));
    return describe(*d);
}

Result<json> list_structures(const Session& s, const DatasetArgs& args) {
    QRV_TRY(const Dataset* d, s.dataset(args.dataset));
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
