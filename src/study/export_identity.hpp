// The export identity of a loaded study: the defaults stamped into every object an export writes.
#pragma once

#include <string>
#include <string_view>

#include "dicom/dicom_export.hpp"
#include "study/loader.hpp"

namespace qrv::dicom_export {

// The identity of a loaded study: its patient fields, its active series' description, the fixed
// defaults and, where the study has no date, today's date; StudyTime is the time now.
ExportParams for_study(const loader::LoadedStudy& study);
// The same with the clock reading given.
ExportParams for_study(const loader::LoadedStudy& study, const DateTime& now);

// A text as the loader read it (the bytes of the set `declared`, the Specific Character Set of its
// header) in UTF-8, as the writers take their texts: converted from the declared set; without a
// declaration, kept when it is valid UTF-8 and read as Latin-1 otherwise.
std::string utf8_of(std::string_view raw, std::string_view declared);

}  // namespace qrv::dicom_export
