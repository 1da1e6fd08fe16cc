// `qrv-dev anonymize DIR OUT [--scan] [--in-place] [--keep-private] [--keep-uids] [--no-mark]
// [--again] [--key HEX32]`: scans DIR and prints the findings; unless --scan, writes de-identified
// copies into OUT (or, with --in-place and OUT "-", over the files of DIR) with the default rows; a
// folder an earlier in-place run finished is refused unless --again. With --keep-uids every UID
// is kept but those that carry six or more digits of the patient's name or ID, which are renewed.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "export/anonymize.hpp"
#include "store/settings.hpp"

namespace qrv::dev {
namespace {

int run_anonymize(const Args& args) {
    std::vector<std::string> pos;
    bool scan_only = false, in_place = false, again = false;
    anonymize::CopyOptions options;
    // The alias and the renewed UIDs are derived under the configured key (the
    // `anonymizer_alias_key` setting), as the server and the viewer derive them, unless --key
    // names another.
    anonymize::AliasKey key = settings::load().anonymizer_alias_key;
    std::optional<anonymize::AliasKey> uid_key = anonymize::uid_key_of(key);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--scan")
            scan_only = true;
        else if (a == "--in-place")
            in_place = true;
        else if (a == "--keep-private")
            options.remove_private = false;
        else if (a == "--keep-uids")
            options.remap_uids = false;
        else if (a == "--no-mark")
            options.mark_deidentified = false;
        else if (a == "--again")
            again = true;
        else if (a == "--key" && i + 1 < args.size()) {
            auto k = anonymize::alias_key_from_hex(args[++i]);
            if (!k) return usage_error("anonymize");
            key = *k;
            uid_key = key;
        } else if (a.starts_with("--"))
            return usage_error("anonymize");
        else
            pos.push_back(a);
    }
    if (pos.size() != 2 && !(pos.size() == 1 && (scan_only || in_place))) return usage_error("anonymize");
    progress::Progress progress;
    // The folder is locked from the scan to the last rename (in place) or the last copy, so no other
    // run comes between.
    std::optional<anonymize::InPlaceLock> lock;
    if (!scan_only) {
        auto taken = anonymize::InPlaceLock::take(pos[0]);
        if (!taken) return fail_with(fmt::format("{:#}", taken.error()));
        lock.emplace(std::move(*taken));
    }
    auto sc = anonymize::scan(pos[0], progress, key, scan_only ? 0 : anonymize::kKeepForApply);
    if (!sc) return fail_with(fmt::format("{:#}", sc.error()));
    nlohmann::ordered_json j;
    j["root"] = text::lossy_utf8(sc->root);
    j["files"] = sc->files.size();
    j["modalities"] = nlohmann::ordered_json::object();
    for (const auto& [m, n] : sc->modalities) j["modalities"][utf8(m)] = n;
    j["uid_count"] = sc->uid_count;
    j["private_count"] = sc->private_count;
    j["notes"] = nlohmann::ordered_json::array();
    for (const auto& n : sc->notes) j["notes"].push_back(utf8(n));
    j["findings"] = nlohmann::ordered_json::array();
    for (const auto& f : sc->findings) {
        nlohmann::ordered_json x;
        x["keyword"] = f.keyword;
        x["file_count"] = f.file_count;
        x["value_count"] = f.value_count;
        // The values themselves are shown for review by a scan only: a run that writes copies
        // names attributes and counts, never what it took out.
        if (scan_only) {
            x["examples"] = nlohmann::ordered_json::array();
            for (const auto& e : f.examples) x["examples"].push_back(utf8(e));
        }
        // What a kept attribute holds is a value of the source too: a run shows only what it wrote.
        if (scan_only || f.apply) x["suggested"] = utf8(f.suggested);
        x["apply"] = f.apply;
        j["findings"].push_back(std::move(x));
    }
    if (!scan_only) {
        anonymize::ApplyParams params = anonymize::copy_params(*sc, options);
        params.uid_key = uid_key;
        params.again = again;
        if (!in_place) params.out_folder = pos[1];
        anonymize::ApplyReport report;
        params.report = &report;
        auto n = anonymize::apply(*sc, params, progress);
        if (!n) return fail_with(fmt::format("{:#}", n.error()));
        j["written"] = *n;
        j["in_place"] = in_place;
        for (const auto& m : report.removed_media)
            j["notes"].push_back(
                fmt::format("{} was removed: it is a media directory (DICOMDIR) that named every "
                            "file by the name it had and the patients",
                            utf8(m)));
        if (!report.trimmed_pixels.empty())
            j["notes"].push_back(fmt::format(
                "{} file(s) held pixel data past what their image needs; the excess was "
                "cut, not copied: {}",
                report.trimmed_pixels.size(), utf8(fmt::format("{}", fmt::join(report.trimmed_pixels, ", ")))));
        // In place, a file that could not be read is left as it was: the run did not de-identify
        // the folder, and says which files still hold identifying data (a media directory it
        // removed holds nothing any more).
        std::vector<std::string> still;
        for (const auto& u : sc->unreadable)
            if (std::none_of(report.removed_media.begin(), report.removed_media.end(),
                             [&](const std::string& m) { return u.starts_with(m + " ("); }))
                still.push_back(u);
        if (in_place && !still.empty()) {
            j["still_identifying"] = nlohmann::ordered_json::array();
            for (const auto& u : still) j["still_identifying"].push_back(utf8(u));
            print_json(j);
            return fail_with(fmt::format("{} file(s) could not be rewritten and still hold identifying data: {}",
                                         still.size(), fmt::join(still, "; ")));
        }
    }
    print_json(j);
    return 0;
}

Register reg(
    "anonymize",
    {"anonymize DIR [OUT] [--scan] [--in-place] [--keep-private] [--keep-uids] [--no-mark] [--again] [--key HEX32]",
     "scan DIR for identifying data and write de-identified copies into OUT", run_anonymize});

}  // namespace
}  // namespace qrv::dev
