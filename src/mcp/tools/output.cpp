// The output tools: export, anonymized copies, archive import and the viewer launch.
#include "mcp/tools/output.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "masks/dicomseg.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/session_tools.hpp"
#include "mcp/walk.hpp"
#include "rt/rtstruct.hpp"
#include "store/archive.hpp"
#include "store/settings.hpp"
#include "study/export_identity.hpp"

extern char** environ;

namespace qrv::mcp::tools::output {

using json = nlohmann::json;

Result<std::filesystem::path> readable_folder(const mcp::session::Session& s, std::string_view client_path) {
    QRV_TRY(const config::Resolved resolved, s.resolve_input(client_path));
    std::error_code ec;
    if (!std::filesystem::is_directory(resolved.path, ec) || ec)
        return fail(ErrorKind::InvalidArgument, "'{}' is not a folder", client_path);
    return resolved.path;
}

namespace {

// Whether every source file of the study's series still resolves inside a readable folder.
Status sources_inside(const mcp::session::Session& s, const loader::LoadedStudy& study) {
    const auto folders = s.config().canonical_readable();
    std::size_t outside = 0;
    for (const auto& series : study.series)
        for (const auto& f : series.files) {
            const auto* p = folders.holder(f);
            if (p && !p->intact()) return std::unexpected(p->replaced());
            std::error_code ec;
            const std::filesystem::path real = std::filesystem::canonical(f, ec);
            if (!ec && folders.holder(real)) continue;
            // The whole path below the folder is there as it was, and still there beneath the
            // folder as it was pinned: the path leads elsewhere only because the folder itself was
            // swapped meanwhile.
            const std::filesystem::path rel = p ? f.lexically_relative(p->path) : std::filesystem::path();
            const auto ends_with_rel = [&] {
                auto a = std::distance(real.begin(), real.end());
                auto b = std::distance(rel.begin(), rel.end());
                return !ec && !rel.empty() && a >= b &&
                       std::equal(rel.begin(), rel.end(), std::next(real.begin(), a - b));
            };
            if (p && ends_with_rel() && dirwalk::open_below(*p->fd, p->path, rel))
                return std::unexpected(p->replaced());
            ++outside;
        }
    if (outside == 0) return {};
    return fail(ErrorKind::InvalidArgument,
                "{} source file(s) of the dataset now lead outside the readable folders; nothing was exported",
                outside);
}

constexpr std::string_view profile_date = "20000101";
constexpr std::string_view profile_time = "000000";

// The texts of the plan that name folders or are written as values (descriptions, labels, the
// study date and ID) as the redacting policy writes them: names replaced, the date the profile's.
// A folder name with the identifying values it holds replaced by "redacted".
std::string redacted_name(const mcp::session::Session& s, const std::string& name) {
    std::string out = s.text(name);
    for (std::size_t at = out.find(phi::MARKER); at != std::string::npos; at = out.find(phi::MARKER, at))
        out.replace(at, phi::MARKER.size(), "redacted");
    return out;
}

// A text written into an export under the redacting policy: the words of the identifying values
// taken out by the anonymiser's rule (any case, composed or decomposed, umlauts written out or
// left off, parts glued), as the anonymiser takes them out of the files; what the redactor knows
// beyond them (values of other datasets) replaced after.
std::string redacted_text(const mcp::session::Session& s, const mcp::session::Dataset& d, const std::string& t) {
    return s.text(anonymize::scrub_words(t, anonymize::identity_words(d.identifying_values)));
}

void redact_plan(const mcp::session::Session& s, const mcp::session::Dataset& d, export_::ExportPlan& plan) {
    const auto clean = [&](export_::Field& f) { f.value = redacted_text(s, d, f.value); };
    for (auto& w : plan.workspaces)
        for (auto& p : w.patients)
            for (auto& st : p.studies) {
                clean(st.description);
                clean(st.study_id);
                if (!st.date.value.empty()) st.date.value = std::string(profile_date);
                for (auto& se : st.series) clean(se.description);
                for (auto& o : st.objects) {
                    clean(o.label);
                    // The object's name makes its file's name ("RS_{name}.dcm").
                    o.name = redacted_name(s, redacted_text(s, d, o.name));
                }
            }
}

// The files a staging folder holds, its marker left out.
Result<std::vector<std::filesystem::path>> staged_files(const std::filesystem::path& dir) {
    QRV_TRY(std::vector<std::filesystem::path> files, dirwalk::files(dir));
    std::erase_if(files, [](const std::filesystem::path& f) { return f.filename() == export_::kStagingMarker; });
    return files;
}

// The dataset's folder locked against a run rewriting it in place (nothing for a dataset of one
// file): a copy is never taken half before and half after such a run, which is named instead.
Result<std::optional<anonymize::InPlaceLock>> lock_source(const mcp::session::Dataset& d) {
    std::optional<anonymize::InPlaceLock> lock;
    if (std::error_code ec; std::filesystem::is_directory(d.origin, ec)) {
        auto taken = anonymize::InPlaceLock::take(d.origin);
        if (!taken) return std::unexpected(std::move(taken.error()));
        lock.emplace(std::move(*taken));
    }
    return lock;
}

// Copies the regular files of a confined walk of `folder` (or the one file it is) into `staging`
// (same layout), each read through a descriptor opened without following links; the number of
// files left out because they lead outside the readable folders.
Result<std::size_t> stage_confined(const mcp::session::Session& s, const std::filesystem::path& folder,
                                   const std::filesystem::path& staging, progress::Progress& progress) {
    namespace fs = std::filesystem;
    const auto folders = s.config().canonical_readable();
    progress.set("Scanning the folder");
    std::error_code kind;
    const bool one_file = fs::is_regular_file(folder, kind);
    // The readable folder replaced (by a link out or another folder) before or while it was
    // copied is refused by its label, rather than read as a folder that holds nothing.
    const auto intact = [&]() -> Status {
        if (const auto* p = folders.holder(folder); p && !p->intact()) return std::unexpected(p->replaced());
        return {};
    };
    walk::Confined walked;
    if (one_file) {
        walked.files = {folder};
    } else {
        auto listed = walk::files_within(folder, folders);
        QRV_CHECK(intact());
        if (!listed) return std::unexpected(std::move(listed.error()));
        walked = std::move(*listed);
    }
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(staging)));
    std::size_t skipped = walked.skipped;
    for (const auto& f : walked.files) {
        const fs::path rel = one_file ? f.filename() : f.lexically_relative(folder);
        if (rel.empty() || *rel.begin() == "..") {
            ++skipped;
            continue;
        }
        auto fd = walk::open_confined(f, folders);
        if (!fd) {
            // A file a limit of this machine kept closed is missing from the copy, which would
            // then pass for the whole folder: the call fails instead.
            if (!fsio::machine_limit_in(fd.error()).empty())
                return std::unexpected(std::move(fd.error()).set_kind(ErrorKind::Io).context("copy the source"));
            ++skipped;
            continue;
        }
        const fs::path dest = staging / rel;
        fs::create_directories(dest.parent_path(), ec);
        if (ec)
            return std::unexpected(
                Error(ec.message(), ErrorKind::Io).context("copy {}", text::lossy_utf8(f)).context("copy the source"));
        // The system's own reason when the copy fails ("File too large" under a file-size limit).
        if (auto copied = fsio::copy_new(fd->get(), dest); !copied)
            return std::unexpected(Error(copied.error().root(), ErrorKind::Io)
                                       .context("copy {}", text::lossy_utf8(f))
                                       .context("copy the source"));
    }
    QRV_CHECK(intact());
    return skipped;
}

// Removes a staging folder at the end of its call: a run that failed or was cancelled keeps
// nothing, and one that completed has already moved the folder to its final name.
class StagingGone {
public:
    explicit StagingGone(const export_::Staging& staged) : dir_(staged.dir()) {}
    StagingGone(const StagingGone&) = delete;
    StagingGone& operator=(const StagingGone&) = delete;
    ~StagingGone() { dirwalk::remove_tree(dir_); }

private:
    std::filesystem::path dir_;
};

// What the staging removed of earlier runs, said without naming them (a name may be a patient's).
void note_removed(const export_::Staging& staged, json& warnings) {
    if (!staged.removed().empty())
        warnings.push_back(fmt::format("removed {} unfinished folder(s) that an earlier run cut short had left",
                                       staged.removed().size()));
}

}  // namespace

std::string_view default_format() { return "seg"; }
std::string_view default_uid_mode() { return "keep"; }

namespace {

// The structures' format the export writes them in.
Result<export_::StructFormat> struct_format_of(const std::string& name) {
    if (name == "seg") return export_::StructFormat::Seg;
    if (name == "rtstruct") return export_::StructFormat::Rtstruct;
    return fail(ErrorKind::InvalidArgument, "format must be seg or rtstruct (got '{}')", name);
}

// Whether the written objects keep their UIDs or are given new ones.
Result<export_::UidMode> uid_mode_of(const std::string& name) {
    if (name == "keep") return export_::UidMode::Keep;
    if (name == "new") return export_::UidMode::New;
    return fail(ErrorKind::InvalidArgument, "uid_mode must be keep or new (got '{}')", name);
}

// The plan of the dataset's study: the structures in the format asked, and the kinds of object
// the arguments include selected.
export_::ExportPlan plan_of(const export_::Slots& slots, const mcp::session::Dataset& d, const ExportArgs& args,
                            export_::StructFormat format, export_::UidMode uid_mode) {
    export_::ExportPlan plan = export_::ExportPlan::build(slots, dicom_export::for_study(d.study));
    plan.set_uid_mode(uid_mode);
    const auto is_structure = [](export_::ObjKind k) {
        return k == export_::ObjKind::Rtstruct || k == export_::ObjKind::Seg;
    };
    for (auto& w : plan.workspaces)
        for (auto& p : w.patients)
            for (auto& st : p.studies)
                for (auto& o : st.objects)
                    if (is_structure(o.kind)) o.format = format;
    plan.sync_format_uids();

    const std::optional<std::string> needle =
        args.sets_matching ? std::optional(text::lower(*args.sets_matching)) : std::nullopt;
    for (auto& w : plan.workspaces)
        for (auto& p : w.patients)
            for (auto& st : p.studies) {
                for (auto& se : st.series) se.selected = args.include_images;
                for (auto& o : st.objects) {
                    switch (o.kind) {
                        case export_::ObjKind::Rtstruct:
                        case export_::ObjKind::Seg:
                            o.selected = args.include_structures &&
                                         (!needle || text::lower(o.label.loaded).find(*needle) != std::string::npos);
                            break;
                        case export_::ObjKind::Rtdose: o.selected = args.include_doses; break;
                        case export_::ObjKind::Rtplan: o.selected = args.include_plans; break;
                    }
                }
            }
    return plan;
}

// Runs the plan into the staging folder, and then `also` while the source is still locked.
Result<export_::ExportSummary> run_plan(mcp::session::Session& s, const mcp::session::Dataset& d,
                                        const export_::ExportPlan& plan, const export_::Slots& slots,
                                        const std::filesystem::path& dir, const std::filesystem::path& final_dir,
                                        progress::Progress& progress,
                                        const std::function<Result<std::size_t>()>& also = {}) {
    // Every source file is read from the readable folder that holds the dataset, one component at
    // a time without following links: one swapped for a link out after the caller's check is left
    // out with a note, never read.
    // The dataset's folder is read under its lock: a run rewriting it in place is not copied from.
    QRV_TRY(std::optional<anonymize::InPlaceLock> source_lock, lock_source(d));
    auto ran = export_::run(plan, slots, dir, progress, s.opener(d));
    if (ran && also)
        if (auto more = also(); !more) ran = std::unexpected(std::move(more.error()));
    source_lock.reset();
    // (A full disk, a file-size limit: the staging folder and whatever it held are removed.)
    if (!ran)
        return std::unexpected(
            std::move(ran.error()).context("nothing was kept under {}", s.text(text::lossy_utf8(final_dir))));
    return std::move(*ran);
}

// ---- the export under the redacting policy -----------------------------------------------------

// The refusal of a redacted export of several patients, which would give them all one alias.
Error several_patients(std::size_t n) {
    return Error::make(ErrorKind::InvalidArgument,
                       "the dataset holds {} distinct patients, and a redacted export would give them all one alias; "
                       "nothing was written. Anonymize the folder (each patient receives an alias of its own) or open "
                       "each patient's files as a dataset of their own",
                       n);
}

// A file's SOP Instance UID as its header holds it; empty when it holds none or cannot be read.
std::string instance_of(const std::filesystem::path& f) {
    auto file = dicomfile::open(f, DCM_PixelData);
    if (!file || !*file || (*file)->getDataset() == nullptr) return {};
    OFString v;
    if ((*file)->getDataset()->findAndGetOFString(DCM_SOPInstanceUID, v).bad()) return {};
    std::string uid(v.c_str(), v.length());
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
    return uid;
}

bool same_segments(const dicomseg::SegSeries& a, const dicomseg::SegSeries& b) {
    return a.grid.dims == b.grid.dims &&
           std::equal(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
                      [](const auto& x, const auto& y) { return x.name == y.name && x.mask() == y.mask(); });
}

// Whether the object the session holds under `sop` is still what its source file holds: a
// structure set or a segmentation the session added to is written by the export, never copied.
bool as_read(const loader::LoadedStudy& st, const std::string& sop, const std::filesystem::path& source) {
    for (const auto& ss : st.structure_sets)
        if (ss.sop_instance_uid == sop) {
            const auto again = rtstruct::load(source);
            return again && rtstruct::same_rois(again->rois, ss.rois);
        }
    for (const auto& sg : st.seg_series)
        if (sg.sop_instance_uid == sop) {
            const auto again = dicomseg::load(source);
            return again && same_segments(*again, sg);
        }
    return true;
}

// Runs the plan (under uid_mode keep, its objects referencing the source's UIDs) into a private
// folder beside a copy of the dataset's folder, both taken under the folder's lock, and writes the
// export into `dir` in the plan's layout (each file under the name the export gave it) as the
// anonymiser writes its copies, with the parameters it takes from its scan of that folder
// (qrv-dev anonymize, or with --keep-uids for uid_mode keep): each file the export copied as it was
// read is the anonymiser's copy of its source, byte for byte the command line's; the objects the export made are put
// through the same rule, the patient's names and IDs the session knows taken out of their texts first, and their UIDs
// renewed in the same run as those of the copies, so every reference still resolves.
Result<export_::ExportSummary> run_redacted(mcp::session::Session& s, const mcp::session::Dataset& d,
                                            const export_::ExportPlan& plan, const export_::Slots& slots,
                                            const std::filesystem::path& dir, const std::filesystem::path& final_dir,
                                            export_::UidMode uid_mode, progress::Progress& progress,
                                            anonymize::ApplyReport& report) {
    namespace fs = std::filesystem;
    QRV_TRY(const export_::PrivateTemp work, export_::PrivateTemp::make(mcp::session::kExportCopies));
    const fs::path source = work.path() / "source", made = work.path() / "made";
    // Texts about the copy of the source and about what the export made name the dataset's folder
    // and the export's as the client sees them, never the private folder.
    s.add_root(source, s.text(text::lossy_utf8(d.origin)));
    s.add_root(made, s.text(text::lossy_utf8(final_dir)));
    std::error_code ec;
    fs::create_directories(made, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create a temporary folder"));
    QRV_TRY(export_::ExportSummary summary, run_plan(s, d, plan, slots, made, final_dir, progress,
                                                     [&] { return stage_confined(s, d.origin, source, progress); }));
    if (summary.cancelled) return fail(ErrorKind::Cancelled, "the export was cancelled; nothing was kept");

    const anonymize::AliasKey key = settings::load().anonymizer_alias_key;
    QRV_TRY(const anonymize::ScanResult scan, anonymize::scan(source, progress, key));
    // The files themselves tell the patients apart (by Patient ID, else name), whatever their
    // series and studies: several under one study are refused as the load's count refuses them.
    if (scan.several_patients) {
        std::size_t n = 0;
        for (const auto& f : scan.findings)
            if (f.keyword == "PatientID" || (n == 0 && f.keyword == "PatientName")) n = f.values.size();
        return std::unexpected(several_patients(std::max<std::size_t>(n, 2)));
    }
    std::unordered_map<std::string, fs::path> by_instance;
    const std::vector<std::string> sources = par::map(scan.files, instance_of);
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (!sources[i].empty()) by_instance.try_emplace(sources[i], scan.files[i]);
    QRV_TRY(const std::vector<fs::path> written, staged_files(made));
    const std::vector<std::string> instances = par::map(written, instance_of);
    // Each file keeps the name the export gave it; one it copied as it was read is the
    // anonymiser's copy of its source.
    std::vector<anonymize::ExportFile> copies, own;
    std::set<std::string> replaced;  // the instances written as copies of their sources
    for (std::size_t i = 0; i < written.size(); ++i) {
        const fs::path name = written[i].lexically_relative(made);
        const auto f = by_instance.find(instances[i]);
        if (f == by_instance.end() || !as_read(d.study, instances[i], f->second)) {
            own.push_back({written[i], name});
            continue;
        }
        copies.push_back({f->second, name});
        replaced.insert(instances[i]);
        fs::remove(written[i], ec);
    }
    // What the export said of how it wrote an object it now copies whole (a dose without its
    // beams, a plan from its summary, a set without its images) no longer holds.
    for (const auto& w : plan.workspaces)
        for (const auto& p : w.patients)
            for (const auto& st : p.studies)
                for (const auto& o : st.objects)
                    if (o.selected && replaced.contains(std::string(text::trim(o.sop_uid.value))))
                        std::erase_if(summary.notes, [&](const std::string& n) {
                            return n.find(fmt::format("“{}”", o.name)) != std::string::npos;
                        });

    // The objects the export made name the patient by the session's alias: the rule is told the
    // names and IDs it replaced.
    auto n = anonymize::write_export(scan, {.remap_uids = uid_mode == export_::UidMode::New},
                                     {std::move(copies), std::move(own), made, work.path(), d.identifying_values}, dir,
                                     report, progress);
    if (!n) return std::unexpected(std::move(n.error()).context("replace the identifying values of the export"));
    // What was written is put through the check open_dataset makes, with the patient's names and
    // IDs: an export that still identifies is not kept.
    progress.set("Checking the export for identifying data");
    QRV_TRY(const std::vector<fs::path> exported, staged_files(dir));
    if (const phi::PhiVerdict verdict = phi::classify(exported, {}, anonymize::patient_values(scan));
        !verdict.tags.empty())
        return fail("the export {}; nothing was kept", verdict.describe());
    summary.files = *n;
    // Text burned into the pixels stays, whatever the headers say now: named in the reply.
    if (!scan.burned_in.empty()) summary.notes.push_back(scan.burned_in);
    return summary;
}

// The reply: what was written where, how the identifiers were treated, what was left out.
json reply_of(const mcp::session::Session& s, const ExportArgs& args, const mcp::session::Dataset& d,
              const export_::ExportSummary& summary, const export_::Staging& staged,
              const std::filesystem::path& final_dir, export_::StructFormat format, export_::UidMode uid_mode,
              bool redacting, const anonymize::ApplyReport& red) {
    const std::size_t embedding_uids = red.embedding_uids.size();
    const bool own = s.config().phi_policy == config::PhiPolicy::Allow && !d.identifying_tags.empty();
    json warnings = json::array();
    for (const auto& n : summary.notes) warnings.push_back(phi::clean_text(n));
    note_removed(staged, warnings);
    json out = json{
        {"dataset", args.dataset},
        {"files", summary.files},
        {"folder", text::lossy_utf8(final_dir)},
        {"format", format == export_::StructFormat::Seg ? "SEG" : "RTSTRUCT"},
        {"identifiers", own         ? "the study's own (policy allow)"
                        : redacting ? fmt::format("written as the anonymiser writes its copies ({}): identifying "
                                                  "tags aliased or emptied, dates set to {} and times to {}, the "
                                                  "de-identification profile's attributes removed or emptied, every "
                                                  "person name emptied, the patient's names taken out of "
                                                  "descriptions, labels, ROI names and texts, private elements "
                                                  "removed but {} on the safe list, each file marked as "
                                                  "de-identified; the objects the export made put through the same "
                                                  "rule (policy redact)",
                                                  uid_mode == export_::UidMode::New ? "qrv-dev anonymize"
                                                                                    : "qrv-dev anonymize --keep-uids",
                                                  profile_date, profile_time, red.private_kept)
                                    : "as loaded (anonymized or aliased)"},
        {"uid_mode", args.uid_mode},
        {"warnings", std::move(warnings)}};
    // An export that could not write all it was asked to (the memory ran out) is partial, and says
    // what it left out.
    if (!summary.not_written.empty()) {
        json left = json::array();
        for (const auto& n : summary.not_written) left.push_back(phi::clean_text(n));
        out["partial"] = true;
        out["not_written"] = std::move(left);
    }
    if (redacting) {
        // What the redaction leaves as it was.
        json kept = json::array();
        if (uid_mode == export_::UidMode::Keep)
            kept.push_back(embedding_uids == 0
                               ? std::string("the study, series and instance UIDs (uid_mode keep)")
                               : fmt::format("the study, series and instance UIDs (uid_mode keep), but {} that carried "
                                             "an identifier's digits, which were renewed in every file",
                                             embedding_uids));
        out["kept"] = std::move(kept);
        out["uids_renewed_for_identifiers"] = embedding_uids;
    }
    return out;
}

}  // namespace

Result<json> export_(mcp::session::Session& s, const ExportArgs& args, progress::Progress& progress) {
    QRV_TRY(const export_::StructFormat format, struct_format_of(args.format));
    QRV_TRY(const export_::UidMode uid_mode, uid_mode_of(args.uid_mode));

    // The output folder comes first: its refusal wins over an unknown dataset.
    // Under the redacting policy even the client's folder name holds no identifying value.
    const bool redact_policy = s.config().phi_policy == config::PhiPolicy::Redact;
    const std::string name = redact_policy ? redacted_name(s, args.folder ? *args.folder : args.dataset + "-export")
                                           : (args.folder ? *args.folder : args.dataset + "-export");
    QRV_TRY(const std::filesystem::path final_dir, s.fresh_out_subdir(name));
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    // Everything is written, and under the redacting policy rewritten, in a marked staging folder
    // that takes the final name only when complete: a run cut short (the client gone, the process
    // killed) leaves a folder the next run removes, never a partial one under the final name.
    QRV_TRY(export_::Staging staged, export_::Staging::begin(final_dir));
    const StagingGone gone(staged);
    const std::filesystem::path dir = staged.dir();
    // The source files were inside the readable folders when the dataset was opened; a file
    // replaced since by a link out of them is neither read nor copied.
    QRV_CHECK(sources_inside(s, d->study));
    fsio::step("scan", final_dir);

    const export_::Slots slots{&d->study, nullptr, nullptr, nullptr};
    const bool redacting = s.config().phi_policy == config::PhiPolicy::Redact && !d->identifying_tags.empty();
    // Under the redacting policy the UIDs are the anonymiser's to renew (see run_redacted).
    export_::ExportPlan plan = plan_of(slots, *d, args, format, redacting ? export_::UidMode::Keep : uid_mode);
    if (plan.is_empty()) return fail(ErrorKind::InvalidArgument, "nothing is selected for export");
    // The redacted copies carry one alias: a dataset of several patients would give them all the
    // same one, so it is refused, naming how many there are and no one of them.
    if (redacting && d->patients > 1) return std::unexpected(several_patients(d->patients));
    if (redacting) redact_plan(s, *d, plan);

    anonymize::ApplyReport red;
    QRV_TRY(const export_::ExportSummary summary,
            redacting ? run_redacted(s, *d, plan, slots, dir, final_dir, uid_mode, progress, red)
                      : run_plan(s, *d, plan, slots, dir, final_dir, progress));
    fsio::step("stage", dir);
    // The session's folder replaced meanwhile (by a link or by another folder): nothing takes its
    // name there, and the answer names the folder by its label.
    QRV_CHECK(s.held_out_dir());
    QRV_CHECK(staged.commit());
    return reply_of(s, args, *d, summary, staged, final_dir, format, uid_mode, redacting, red);
}

Result<json> import_to_archive(mcp::session::Session& s, const ImportArgs& args, progress::Progress& progress) {
    QRV_TRY(const std::filesystem::path folder, readable_folder(s, args.path));
    const settings::Settings cfg = settings::load();
    const std::filesystem::path root =
        archive::root_from_setting(cfg.archive_dir ? text::lossy_utf8(*cfg.archive_dir) : std::string());
    const archive::Archive store{root};
    // Only what stays inside the readable folders is read and filed.
    progress.set("Scanning the folder");
    QRV_TRY(const walk::Confined walked, walk::files_within(folder, s.config().canonical_readable()));
    // Every file is read and copied through a descriptor opened from its readable folder without
    // following links, so a file swapped for a link after the walk files nothing from outside.
    const auto folders = s.config().canonical_readable();
    QRV_TRY(const archive::ImportSummary summary,
            store.import_files(walked.files, progress,
                               [&](const std::filesystem::path& f) { return walk::open_confined(f, folders); }));
    s.add_root(root, "archive");
    json warnings = json::array();
    if (walked.skipped) warnings.push_back(session::skipped_links_warning(walked.skipped));
    // The warnings that quote patients' names and IDs are shown only where the policy allows
    // identifying data; otherwise they are counted.
    const bool names_shown = s.config().phi_policy == config::PhiPolicy::Allow;
    const std::size_t plain =
        summary.warnings.size() - std::min<std::size_t>(summary.naming_warnings, summary.warnings.size());
    for (std::size_t i = 0; i < summary.warnings.size(); ++i)
        if (names_shown || i < plain) warnings.push_back(phi::clean_text(summary.warnings[i]));
    if (!names_shown && summary.naming_warnings > 0)
        warnings.push_back(
            fmt::format("{} patient ID(s) of this import are filed in the archive under another name "
                        "(the names and IDs are not shown under the policy '{}')",
                        summary.naming_warnings, config::policy_name(s.config().phi_policy)));
    return json{{"imported_from", text::lossy_utf8(folder)},
                {"summary", phi::clean_text(summary.describe())},
                {"warnings", std::move(warnings)}};
}

namespace {

namespace fs = std::filesystem;

struct Program {
    fs::path exe;
    std::vector<std::string> leading;  // arguments before the folders
};

Result<Program> viewer_program(const config::Config& c) {
    std::error_code ec;
    if (c.viewer_exe) {
        if (!fs::is_regular_file(*c.viewer_exe, ec) || ec)
            return fail(ErrorKind::NotFound, "viewer_exe in mcp.toml does not exist");
        return Program{*c.viewer_exe, {}};
    }
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error(ec.message()).context("locate this executable"));
    if (!self.has_parent_path()) return fail(ErrorKind::NotFound, "this executable has no folder");
    fs::path viewer;
    for (const char* name : {"quorvia.exe", "quorvia"}) {
        const fs::path candidate = self.parent_path() / name;
        if (fs::is_regular_file(candidate, ec)) {
            viewer = candidate;
            break;
        }
    }
    if (viewer.empty())
        return fail(ErrorKind::NotFound,
                    "the viewer executable was not found beside qrv-mcp; set viewer_exe in mcp.toml");
    if (const auto snap = settings::snap_env())
        if (const auto launcher = config::desktop_launcher(*snap)) return Program{*launcher, {viewer.string()}};
    return Program{viewer, {}};
}

// posix_spawn with the standard streams on /dev/null and every other descriptor closed in the
// child; a detached thread waits for it so no defunct process stays behind.
Result<pid_t> spawn_detached(const fs::path& exe, const std::vector<std::string>& arguments) {
    std::vector<std::string> owned;
    owned.push_back(exe.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(Error(std::strerror(rc)).context("start the viewer"));
    int rc = 0;
    for (int fd = 0; fd < 3 && rc == 0; ++fd)
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(Error(std::strerror(rc)).context("start the viewer"));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace

Result<json> open_in_viewer(const mcp::session::Session& s, const OpenViewerArgs& args) {
    QRV_TRY(const fs::path a, readable_folder(s, args.path));
    std::optional<fs::path> b;
    if (args.path_b) {
        QRV_TRY(b, readable_folder(s, *args.path_b));
    }
    QRV_TRY(Program program, viewer_program(s.config()));
    program.leading.push_back(a.string());
    if (b) program.leading.push_back(b->string());
    QRV_TRY(const pid_t pid, spawn_detached(program.exe, program.leading));
    return json{{"a", text::lossy_utf8(a)},
                {"b", b ? json(text::lossy_utf8(*b)) : json(nullptr)},
                {"launched", true},
                {"pid", static_cast<std::uint64_t>(pid)}};
}

Result<json> anonymize(mcp::session::Session& s, const AnonymizeArgs& args, progress::Progress& progress) {
    QRV_TRY(const std::filesystem::path folder, readable_folder(s, args.path));
    const auto description = [](std::string_view k) { return k == "StudyDescription" || k == "SeriesDescription"; };
    const auto learn = [&](const anonymize::ScanResult& scan) {
        std::vector<std::string> values, names;
        for (const auto& f : scan.findings) {
            if (!f.apply && !(args.clear_descriptions && description(f.keyword))) continue;
            values.insert(values.end(), f.values.begin(), f.values.end());
            if (f.vr == anonymize::Vr::PN) names.insert(names.end(), f.values.begin(), f.values.end());
        }
        s.add_values(values, names);
    };
    auto out_dir = s.fresh_out_subdir(args.folder ? *args.folder : "anonymized");
    if (!out_dir) {
        // A refusal may quote what the folder holds: its identifying values are learned first.
        if (auto seen = anonymize::scan(folder, progress)) learn(*seen);
        return std::unexpected(std::move(out_dir.error()));
    }
    const std::filesystem::path out = *out_dir;
    QRV_TRY(export_::Staging staged, export_::Staging::begin(out));
    const StagingGone gone(staged);
    const std::filesystem::path work = staged.dir();
    // The source is first copied, file by file, through descriptors opened from its readable
    // folder without following links: what is scanned and anonymised is that copy, so a file
    // swapped for a link to outside after the walk is never read.
    // The staged copy still identifies the patient: it lives in a private temporary folder (mode
    // 0700), never in the output folder, and goes when the call ends (or, the server killed, when
    // the next one starts).
    QRV_TRY(const export_::PrivateTemp source_copy, export_::PrivateTemp::make(mcp::session::kSourceCopies));
    const std::filesystem::path& staging = source_copy.path();
    // Texts about the copy name the folder the client gave.
    s.add_root(staging, args.path);
    // The source is copied under its lock, so that a run rewriting it in place meanwhile is waited
    // for by no one: the copy is refused naming that run, never taken half before and half after.
    std::optional<anonymize::InPlaceLock> source_lock;
    {
        auto taken = anonymize::InPlaceLock::take(folder);
        if (!taken) return std::unexpected(std::move(taken.error()));
        source_lock.emplace(std::move(*taken));
    }
    fsio::step("scan", folder);
    QRV_TRY(const std::size_t skipped, stage_confined(s, folder, staging, progress));
    source_lock.reset();
    // The alias and the renewed UIDs under the configured key, as the command line and the viewer
    // derive them: the same folder gives the same files through any of them.
    const anonymize::AliasKey key = settings::load().anonymizer_alias_key;
    QRV_TRY(anonymize::ScanResult scan, anonymize::scan(staging, progress, key, anonymize::kKeepForApply));
    if (scan.files.empty())
        return fail(ErrorKind::InvalidArgument, "no DICOM file of '{}' lies inside the readable folders", args.path);

    json tags_replaced = json::array();
    for (const auto& f : scan.findings)
        if (f.apply) tags_replaced.push_back(f.keyword);
    // Every distinct value, not the six examples a person is shown: learned before anything is
    // written, and kept whatever happens next.
    learn(scan);

    anonymize::ApplyParams params = anonymize::copy_params(scan, {.remove_private = args.remove_private,
                                                                  .remap_uids = args.remap_uids,
                                                                  .clear_descriptions = args.clear_descriptions});
    params.out_folder = work;
    anonymize::ApplyReport report;
    params.report = &report;
    QRV_TRY(const std::size_t files, anonymize::apply(scan, params, progress));
    // The copy is put through the gate open_dataset uses, every file of it: a copy that still
    // identifies is not kept, and the result says what the check looked at.
    progress.set("Checking the copy for identifying data");
    const auto written = staged_files(work);
    // The patient's names and IDs, which the copy no longer holds.
    const std::vector<std::string> originals = anonymize::patient_values(scan);
    const phi::PhiVerdict verdict =
        phi::classify(written ? *written : std::vector<std::filesystem::path>{}, {}, originals);
    if (!written || !verdict.tags.empty()) {
        dirwalk::remove_tree(work);  // the staging goes with what it held
        if (!written) return std::unexpected(Error(written.error()).context("check the copy"));
        return fail("the copy {}; it was not kept", verdict.describe());
    }
    QRV_CHECK(s.held_out_dir());
    QRV_CHECK(staged.commit());

    json warnings = json::array();
    if (skipped) warnings.push_back(session::skipped_links_warning(skipped));
    for (const auto& n : scan.notes) warnings.push_back(phi::clean_text(n));
    note_removed(staged, warnings);
    std::string note = fmt::format(
        "open the folder with open_dataset; the copy passed the check open_dataset makes: {}", verdict.describe());
    // What the source held that could not be read is not in the copy, and was not de-identified.
    if (!scan.unreadable.empty())
        note += fmt::format(
            "; {} file(s) of the source were left out (unreadable, or a media directory) and "
            "still hold their identifying data there",
            scan.unreadable.size());
    return json{{"files", files},
                {"folder", text::lossy_utf8(out)},
                {"left_out", scan.unreadable.size()},
                {"note", std::move(note)},
                {"private_elements_removed",
                 args.remove_private ? scan.private_count - std::min(report.private_kept, scan.private_count) : 0},
                {"private_elements_kept_as_safe", report.private_kept},
                {"tags_replaced", std::move(tags_replaced)},
                // Without remapping, the UIDs renewed because they carried the patient's digits.
                {"uids_remapped", args.remap_uids ? scan.uid_count : report.embedding_uids.size()},
                {"warnings", std::move(warnings)}};
}

}  // namespace qrv::mcp::tools::output
