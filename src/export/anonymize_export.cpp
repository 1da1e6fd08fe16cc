// The one set of parameters behind every channel that writes de-identified copies of a scan.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qrv::anonymize
