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
    if (!options.remap_uids)
        for (const auto& f : scan.findings)
            if (f.keyword == "PatientName" || f.keyword == "PatientID" || f.keyword == "OtherPatientIDs")
                params.uid_identifiers.insert(params.uid_identifiers.end(), f.values.begin(), f.values.end());
    return params;
}

}  // namespace qrv::anonymize
