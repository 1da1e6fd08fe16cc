// What the displayed image of a workspace decides: whose study the workspace shows, which of its
// objects belong on that image, and how its voxel values read in the modality's unit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "study/loader.hpp"

namespace qrv::app {

// The patient and study texts of the displayed series; the study's own fields when no series is
// displayed or the series names no patient.
loader::PatientMeta shown_patient(const loader::LoadedStudy& st);

// Makes the loader's note on a selection of several patients ("…; showing {name} ({id})") name
// the patient of the displayed series.
void name_shown_patient(loader::LoadedStudy& st);

// Why an object of a study is not laid over its displayed image.
enum class Mismatch {
    None,          // it belongs there
    OtherPatient,  // its study or image series is another patient's
    OtherFrame,    // its frame of reference is not the image's and no registration links the two
};

// The patient an object's own file names (as stored; either may be empty).
struct ObjectPatient {
    std::string_view name;
    std::string_view id;
};

// Judges an object by the patient of the study or image series it names (else the patient ID its
// file carries) against the displayed series' patient, or the load's patient when no series
// is displayed (a folder of objects only), then by its frame of reference. Each may be empty:
// what is not named is not held against it.
Mismatch mismatch_of(const loader::LoadedStudy& st, const ObjectPatient& patient, std::string_view study_uid,
                     std::string_view series_uid, std::string_view frame_uid);
Mismatch dose_mismatch(const loader::LoadedStudy& st, std::size_t dose);
Mismatch set_mismatch(const loader::LoadedStudy& st, std::size_t set);
Mismatch plan_mismatch(const loader::LoadedStudy& st, std::size_t plan);

// One line per dose, structure set and plan that does not belong on the displayed image, saying
// why ("… belongs to patient …", "… is on another frame of reference …") and whether it is drawn
// all the same (`drawn`, the user asked for it) or not drawn.
std::vector<std::string> mismatch_lines(const loader::LoadedStudy& st, bool drawn = false);

// The largest dose a reference or a display window follows: the maximum of the voxels the
// reader did not take as saturated (`display_max`), the plain maximum for a grid without any
// (grids made here, such as sums, leave `display_max` unset).
float dose_display_max(const rtdose::DoseGrid& dose);

// A study that holds dose grids but no image series shows a dose grid as its image: the first
// whose frames lie on an even lattice, its doses as voxels (value scale: the maximum over 32767),
// windowed from 0 to its display maximum (`dose_display_max`), with a warning that says so. False, and the study
// untouched, when it holds an image series or a volume, or no dose grid is a lattice.
bool show_dose_as_image(loader::LoadedStudy& st);
// The dose grid a study shows as its image (see show_dose_as_image); nothing when it shows an
// image series or nothing.
std::optional<std::size_t> image_dose(const loader::LoadedStudy& st);

// The unit of the displayed series' real values: "HU" for CT, "SUV" for PET stored in g/mL,
// "Bq/mL" for PET in becquerels per millilitre, "counts" for PET counts, else "raw".
std::string value_unit(const loader::LoadedStudy& st);
// Decimals that show a real value of the volume to its stored precision (0 for a scale of 1).
int value_decimals(double value_scale);
// The widest display window in stored steps for a value scale: 20000 at a scale of 1, else 20000
// in the image's unit or the whole stored range, whichever is wider.
float window_width_limit(double value_scale);
// A voxel's real value with its unit, at the stored precision: "   77 HU", "1.540 SUV".
std::string value_text(const loader::LoadedStudy& st, std::int16_t voxel);
// The value at voxel `index` of the study's volume with its unit: as its file stores it where the
// volume keeps those values beside its 16-bit steps (six significant digits: "2605.29 Bq/mL"),
// else as `value_text` shows the voxel.
std::string value_text_at(const loader::LoadedStudy& st, std::size_t index);

}  // namespace qrv::app
