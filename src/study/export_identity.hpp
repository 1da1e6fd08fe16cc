// The export identity of a loaded study: the defaults stamped into every object an export writes.
#pragma once

#include "dicom/dicom_export.hpp"
#include "study/loader.hpp"

namespace qrv::dicom_export {

// The identity of a loaded study: its patient fields, its active series' description, the fixed
// defaults and, where the study has no date, today's date; StudyTime is the time now.
ExportParams for_study(const loader::LoadedStudy& study);
// The same with the clock reading given.
ExportParams for_study(const loader::LoadedStudy& study, const DateTime& now);

}  // namespace qrv::dicom_export
