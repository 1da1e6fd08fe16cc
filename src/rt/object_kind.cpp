#include "rt/object_kind.hpp"

#include <algorithm>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "base/text.hpp"
#include "dicom/elements.hpp"

namespace qrv::object_kind {

Status check(DcmItem& ds, const std::filesystem::path& path, std::string_view what,
             std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities) {
    const std::string sop_class = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    const std::string modality = elements::str_of(ds, DCM_Modality).value_or("");
    auto in = [](const std::string& v, std::initializer_list<std::string_view> set) {
        return std::find(set.begin(), set.end(), v) != set.end();
    };
    if (!sop_class.empty() ? in(sop_class, classes) : (modality.empty() || in(modality, modalities))) return {};
    // The Modality names the file for a reader, unless it claims the kind the SOP class denies.
    const bool by_modality = !modality.empty() && (sop_class.empty() || !in(modality, modalities));
    const std::string is = by_modality ? text::lossy_utf8(std::string_view(modality))
                                       : fmt::format("SOP class {}", text::lossy_utf8(std::string_view(sop_class)));
    return fail(ErrorKind::InvalidArgument, "{} is not {} (it is {})", text::lossy_utf8(path), what, is);
}

}  // namespace qrv::object_kind
