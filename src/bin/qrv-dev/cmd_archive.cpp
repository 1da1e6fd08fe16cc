// `qrv-dev archive scan|import|remove`: the local study archive from the command line. The root
// is --root DIR, else the archive folder of the settings.
#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "store/archive.hpp"
#include "store/settings.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// Builds the nested patient and study array that `scan` prints. Folder paths go through lossy_utf8
// because a path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
nlohmann::ordered_json listing_json(const std::vector<archive::PatientEntry>& patients) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : patients) {
        nlohmann::ordered_json pj;
        pj["title"] = p.title();
        pj["name"] = p.name;
        pj["id"] = p.id;
        pj["dir"] = text::lossy_utf8(p.dir);
        auto studies = nlohmann::ordered_json::array();
        for (const auto& s : p.studies) {
            nlohmann::ordered_json sj;
            sj["describe"] = s.describe();
            sj["uid"] = s.uid;
            sj["date"] = s.date;
            sj["description"] = s.description;
            sj["modalities"] = s.modalities;
            sj["files"] = s.files;
            sj["dir"] = text::lossy_utf8(s.dir);
            studies.push_back(std::move(sj));
        }
        // Attached only once the inner loop has filled it; after the move `studies` is spent, and
        // the next patient starts a new one.
        pj["studies"] = std::move(studies);
        out.push_back(std::move(pj));
    }
    return out;
}

// The first bare word is the verb and the second its operand; a third is a usage error. `archive
// import /data --root /arc` gives verb "import", operand "/data" and root "/arc", wherever --root
// stands.
int run_archive(const Args& args) {
    std::string verb, operand, root_text;
    bool have_root = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size()) {
            root_text = args[++i];
            have_root = true;
        } else if (verb.empty()) {
            verb = args[i];
        } else if (operand.empty()) {
            operand = args[i];
        } else {
            return usage_error("archive");
        }
    }
    // The flag decides, not an empty text, so an explicit `--root ""` does not fall back to the
    // settings, which are loaded only when --root is absent.
    if (!have_root) {
        const auto s = settings::load();
        root_text = s.archive_dir ? s.archive_dir->string() : std::string();
    }
    const archive::Archive arc{archive::root_from_setting(root_text)};
    nlohmann::ordered_json j;
    j["root"] = text::lossy_utf8(arc.root);
    // Each branch also checks whether its verb takes an operand, so `scan X` and a bare `import`
    // both end in the usage error of the last branch.
    if (verb == "scan" && operand.empty()) {
        j["has_patients"] = arc.has_patients();
        j["patients"] = listing_json(arc.scan());
    } else if (verb == "import" && !operand.empty()) {
        progress::Progress progress;
        auto summary = arc.import(fs::path(operand), progress);
        // Returning here skips print_json, so a failed import prints no half-filled summary.
        if (!summary) return fail_with(fmt::format("{:#}", summary.error()));
        j["filed"] = summary->filed;
        j["already_there"] = summary->already_there;
        j["not_dicom"] = summary->not_dicom;
        j["patients"] = summary->patients;
        j["studies"] = summary->studies;
        j["differ"] = summary->differ;
        j["differ_not_filed"] = summary->differ_not_filed;
        j["describe"] = summary->describe();
        j["warnings"] = nlohmann::ordered_json::array();
        for (const auto& w : summary->warnings) j["warnings"].push_back(utf8(w));
        // Read after import has returned, so it shows the state the run ended in.
        j["progress"] = progress.get();
    } else if (verb == "remove" && !operand.empty()) {
        if (auto r = arc.remove(fs::path(operand)); !r) return fail_with(fmt::format("{:#}", r.error()));
        j["removed"] = operand;
    } else {
        return usage_error("archive");
    }
    print_json(j);
    return 0;
}

// Constructed during static initialisation, this object hands the command word, its texts and
// run_archive to Register.
Register reg("archive",
             {"archive scan|import SOURCE|remove PATH [--root DIR]",
              "list the local archive, file a folder into it, or remove a patient or study folder", run_archive});

}  // namespace
}  // namespace qrv::dev
