// `qrv-dev export DIR OUT [--uids keep|new] [--rewrite-images] [--layout tree|study|flat]
// [--format rtstruct|seg]`: loads DIR as one workspace, exports all of it into OUT and prints the
// summary; exits 1 (the summary still printed) when an item could not be written.
#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "export/export.hpp"
#include "study/export_identity.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

// Options and the two paths may come in any order, since arguments that are not options are
// collected and counted at the end. If an option is repeated, the last value holds.
int run_export(const Args& args) {
    std::vector<std::string> pos;
    export_::UidMode mode = export_::UidMode::Keep;
    export_::Layout layout = export_::Layout::PatientStudySeries;
    // Left empty, each object keeps the format that the plan gave it; there is no default to fall
    // back on here.
    std::optional<export_::StructFormat> format;
    bool rewrite = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i onto the value, so it is not taken for a path later. At the end of the list it
        // returns nothing, and an empty optional equals none of the accepted words, so a missing
        // value ends in the same usage error as a wrong one.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--uids") {
            auto v = next();
            if (v == "keep")
                mode = export_::UidMode::Keep;
            else if (v == "new")
                mode = export_::UidMode::New;
            else
                return usage_error("export");
        } else if (a == "--layout") {
            auto v = next();
            if (v == "tree")
                layout = export_::Layout::PatientStudySeries;
            else if (v == "study")
                layout = export_::Layout::OnePerStudy;
            else if (v == "flat")
                layout = export_::Layout::Flat;
            else
                return usage_error("export");
        } else if (a == "--format") {
            auto v = next();
            if (v == "rtstruct")
                format = export_::StructFormat::Rtstruct;
            else if (v == "seg")
                format = export_::StructFormat::Seg;
            else
                return usage_error("export");
        } else if (a == "--rewrite-images") {
            rewrite = true;
        } else if (a.starts_with("--")) {
            // Stops a misspelt option from being counted as a path. A folder whose name starts
            // with two dashes has to be given as "./--name".
            return usage_error("export");
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) return usage_error("export");
    progress::Progress progress;
    auto study = loader::load_directory(pos[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    // The slots hold a pointer to the local study, not a copy, so study must stay alive and in
    // place until the run has finished. The other three slots are left empty.
    const export_::Slots slots{&*study, nullptr, nullptr, nullptr};
    auto plan = export_::ExportPlan::build(slots, dicom_export::for_study(*study));
    plan.layout = layout;
    plan.rewrite_images = rewrite;
    plan.set_uid_mode(mode);
    if (format) {
        // Only structure sets and segmentations have their format replaced; other kinds, such as
        // images, are passed over. The sync call comes after the loops so that it sees all the new
        // formats at once.
        for (auto& w : plan.workspaces)
            for (auto& p : w.patients)
                for (auto& s : p.studies)
                    for (auto& o : s.objects)
                        if (o.kind == export_::ObjKind::Rtstruct || o.kind == export_::ObjKind::Seg) o.format = *format;
        plan.sync_format_uids();
    }
    auto sum = export_::run(plan, slots, pos[1], progress);
    // This covers an export that failed as a whole. Items that failed one by one still give a
    // summary and are handled below.
    if (!sum) return fail_with(fmt::format("{:#}", sum.error()));
    nlohmann::ordered_json j;
    j["dir"] = text::lossy_utf8(sum->dir);
    j["files"] = sum->files;
    j["notes"] = nlohmann::ordered_json::array();
    for (const auto& n : sum->notes) j["notes"].push_back(utf8(n));
    j["message"] = utf8(sum->message());
    // An export that could not write all it was asked to is no success, though its JSON is whole.
    if (!sum->not_written.empty()) {
        // The keys not_written and error appear only when something failed, so a script can test
        // for them as well as for the exit status.
        j["not_written"] = nlohmann::ordered_json::array();
        for (const auto& n : sum->not_written) j["not_written"].push_back(utf8(n));
        j["error"] = utf8(fmt::format("{} item(s) could not be written (the notes say why)", sum->not_written.size()));
    }
    print_json(j);
    // The status is decided after printing, so the caller gets the full JSON with either result.
    return sum->not_written.empty() ? 0 : 1;
}

Register reg("export",
             {"export DIR OUT [--uids keep|new] [--rewrite-images] [--layout tree|study|flat] [--format rtstruct|seg]",
              "load DIR and export every series and object of it into OUT", run_export});

}  // namespace
}  // namespace qrv::dev
