// The one set of parameters behind every channel that writes de-identified copies of a scan, and
// the redacted export's run of them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dirwalk.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"

namespace qrv::anonymize {

ApplyParams copy_params(const ScanResult& scan, const CopyOptions& options) {
    ApplyParams params;
    const auto description = [](std::string_view k) { return k == "StudyDescription" || k == "SeriesDescription"; };
    for (const auto& f : scan.findings) {
        const bool cleared = options.clear_descriptions && description(f.keyword);
        if (!f.apply && !cleared) continue;
        params.replacements.push_back({f.tag, f.vr, cleared ? std::string() : std::string(text::trim(f.replacement))});
    }
    params.remove_private = options.remove_private;
    params.remap_uids = options.remap_uids;
    params.mark_deidentified = options.mark_deidentified;
    params.uid_key = uid_key_of(scan.key);
    // UIDs kept keep no digits of the patient's name or ID.
    if (!options.remap_uids) params.uid_identifiers = patient_values(scan);
    return params;
}

std::vector<std::string> patient_values(const ScanResult& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.findings)
        if (f.keyword == "PatientName" || f.keyword == "PatientID" || f.keyword == "OtherPatientIDs")
            out.insert(out.end(), f.values.begin(), f.values.end());
    return out;
}

Result<std::size_t> write_export(const ScanResult& scan, const CopyOptions& options, const ExportFiles& files,
                                 const std::filesystem::path& out, ApplyReport& report, progress::Progress& progress) {
    ApplyParams params = copy_params(scan, options);
    // Without a site's key, one seed for both runs, so that each UID is renewed alike in both.
    params.uid_seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::vector<std::filesystem::path> all, names;
    for (const auto& f : files.copies) {
        all.push_back(f.from);
        names.push_back(f.name);
    }
    if (!files.made.empty()) {
        // The objects made, told the words, written beside under their names, their UIDs kept.
        const std::filesystem::path ruled = files.root / "made-ruled";
        ApplyParams first = params;
        first.words = files.words;
        first.remap_uids = false;
        first.uid_identifiers.clear();
        first.mark_deidentified = false;
        first.out_folder = ruled;
        std::vector<std::filesystem::path> made;
        for (const auto& f : files.made) {
            made.push_back(f.from);
            first.names.push_back(f.name);
        }
        QRV_CHECK(apply(made, files.made_root, first, progress));
        for (const auto& f : files.made) {
            all.push_back(ruled / f.name);
            names.push_back(f.name);
        }
    }
    params.out_folder = out;
    params.names = std::move(names);
    params.report = &report;
    return apply(all, files.root, params, progress);
}

}  // namespace qrv::anonymize
