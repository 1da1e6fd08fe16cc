// The output tools: export, anonymized copies, archive import and the viewer launch.
#include "mcp/tools/output.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/dirwalk.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/session_tools.hpp"
#include "mcp/walk.hpp"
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
        for (const auto& f : series.files)
            if (!walk::resolves_within(f, folders)) ++outside;
    if (outside == 0) return {};
    return fail(ErrorKind::InvalidArgument,
                "{} source file(s) of the dataset now lead outside the readable folders; nothing was exported",
                outside);
}

// The rows that alias or empty every identifying tag the dataset's check flagged: what an export
// writes under the redacting policy, whatever the source files still hold.
std::vector<anonymize::Replacement> redaction_rows(const mcp::session::Dataset& d) {
    std::vector<anonymize::Replacement> rows;
    const std::string& alias = d.study.meta.patient_id;
    for (const auto& rule : anonymize::rules()) {
        if (std::find(d.identifying_tags.begin(), d.identifying_tags.end(), rule.keyword) == d.identifying_tags.end())
            continue;
        std::string value;
        switch (rule.action) {
            case anonymize::RuleAction::Alias: value = alias; break;
            case anonymize::RuleAction::FixedText: value = rule.text; break;
            case anonymize::RuleAction::FixedDate:
            case anonymize::RuleAction::FixedTime:
            case anonymize::RuleAction::Blank:
            case anonymize::RuleAction::Keep: break;
        }
        rows.push_back({rule.tag, rule.vr, std::move(value)});
    }
    return rows;
}

}  // namespace

std::string_view default_format() { return "seg"; }
std::string_view default_uid_mode() { return "keep"; }

Result<json> export_(mcp::session::Session& s, const ExportArgs& args, progress::Progress& progress) {
    export_::StructFormat format = export_::StructFormat::Seg;
    if (args.format == "seg")
        format = export_::StructFormat::Seg;
    else if (args.format == "rtstruct")
        format = export_::StructFormat::Rtstruct;
    else
        return fail(ErrorKind::InvalidArgument, "format must be seg or rtstruct (got '{}')", args.format);
    export_::UidMode uid_mode = export_::UidMode::Keep;
    if (args.uid_mode == "keep")
        uid_mode = export_::UidMode::Keep;
    else if (args.uid_mode == "new")
        uid_mode = export_::UidMode::New;
    else
        return fail(ErrorKind::InvalidArgument, "uid_mode must be keep or new (got '{}')", args.uid_mode);

    // The output folder comes first: its refusal wins over an unknown dataset.
    const std::string name = args.folder ? *args.folder : args.dataset + "-export";
    QRV_TRY(const std::filesystem::path dir, s.fresh_out_subdir(name));
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    // The source files were inside the readable folders when the dataset was opened; a file
    // replaced since by a link out of them is neither read nor copied.
    QRV_CHECK(sources_inside(s, d->study));

    const export_::Slots slots{&d->study, nullptr, nullptr, nullptr};
    export_::ExportPlan plan = export_::ExportPlan::build(slots, dicom_export::for_study(d->study));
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
    if (plan.is_empty()) return fail(ErrorKind::InvalidArgument, "nothing is selected for export");

    QRV_TRY(const export_::ExportSummary summary, export_::run(plan, slots, dir, progress));

    // The copies of the source files keep the tags the export does not stamp (birth date,
    // accession number, …): under the redacting policy the written files are rewritten in place
    // with every flagged identifier aliased or emptied.
    const bool redacting = s.config().phi_policy == config::PhiPolicy::Redact && !d->identifying_tags.empty();
    if (redacting) {
        progress.set("Replacing the identifying values in the written files");
        anonymize::ApplyParams params;
        params.replacements = redaction_rows(*d);
        params.remove_private = false;
        params.remap_uids = false;
        params.mark_deidentified = false;
        QRV_TRY(const std::vector<std::filesystem::path> written, dirwalk::files(dir));
        if (auto r = anonymize::apply(written, dir, params, progress); !r)
            return std::unexpected(std::move(r.error()).context("replace the identifying values of the export"));
    }

    const bool own = s.config().phi_policy == config::PhiPolicy::Allow && !d->identifying_tags.empty();
    json warnings = json::array();
    for (const auto& n : summary.notes) warnings.push_back(phi::clean_text(n));
    return json{{"dataset", args.dataset},
                {"files", summary.files},
                {"folder", text::lossy_utf8(dir)},
                {"format", format == export_::StructFormat::Seg ? "SEG" : "RTSTRUCT"},
                {"identifiers", own         ? "the study's own (policy allow)"
                                : redacting ? "every identifying tag aliased or emptied (policy redact)"
                                            : "as loaded (anonymized or aliased)"},
                {"uid_mode", args.uid_mode},
                {"warnings", std::move(warnings)}};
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
    QRV_TRY(const archive::ImportSummary summary, store.import_files(walked.files, progress));
    s.add_root(root, "archive");
    json warnings = json::array();
    if (walked.skipped) warnings.push_back(session::skipped_links_warning(walked.skipped));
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
    QRV_TRY(anonymize::ScanResult scan, anonymize::scan(folder, progress));
    // The scan keeps to the folder; the same check as every walk still drops any file whose real
    // path has left the readable folders before anything is copied.
    const auto folders = s.config().canonical_readable();
    const std::size_t listed = scan.files.size();
    std::erase_if(scan.files, [&](const std::filesystem::path& f) { return !walk::resolves_within(f, folders); });
    const std::size_t skipped = listed - scan.files.size();
    if (scan.files.empty())
        return fail(ErrorKind::InvalidArgument, "no DICOM file of '{}' lies inside the readable folders", args.path);

    const auto description = [](std::string_view k) { return k == "StudyDescription" || k == "SeriesDescription"; };
    std::vector<std::string> values;
    std::vector<anonymize::Replacement> rows;
    json tags_replaced = json::array();
    for (const auto& f : scan.findings) {
        const bool cleared = args.clear_descriptions && description(f.keyword);
        if (!f.apply && !cleared) continue;
        // Every distinct value, not the six examples a person is shown.
        values.insert(values.end(), f.values.begin(), f.values.end());
        rows.push_back({f.tag, f.vr, cleared ? std::string() : std::string(text::trim(f.replacement))});
        if (f.apply) tags_replaced.push_back(f.keyword);
    }
    // Learned before anything is written, and kept whatever happens next.
    s.add_values(values);

    QRV_TRY(const std::filesystem::path out, s.fresh_out_subdir(args.folder ? *args.folder : "anonymized"));
    anonymize::ApplyParams params;
    params.replacements = std::move(rows);
    params.out_folder = out;
    params.remove_private = args.remove_private;
    params.remap_uids = args.remap_uids;
    params.mark_deidentified = true;
    QRV_TRY(const std::size_t files, anonymize::apply(scan.files, scan.root, params, progress));

    json warnings = json::array();
    if (skipped) warnings.push_back(session::skipped_links_warning(skipped));
    for (const auto& n : scan.notes) warnings.push_back(phi::clean_text(n));
    return json{{"files", files},
                {"folder", text::lossy_utf8(out)},
                {"note", "open the folder with open_dataset; it passes the PHI gate"},
                {"private_elements_removed", args.remove_private ? scan.private_count : 0},
                {"tags_replaced", std::move(tags_replaced)},
                {"uids_remapped", args.remap_uids ? scan.uid_count : 0},
                {"warnings", std::move(warnings)}};
}

}  // namespace qrv::mcp::tools::output
