/*
 * Decides what a workspace presents: whose patient it shows, which doses, structure sets and plans
 * do not belong with the displayed image, and how voxel values are scaled and worded. The mismatch
 * checks all end in one function that compares patients first and frames of reference second, and
 * the warning lines are built from their answers. When a study has no image series, a dose grid
 * can be turned into its volume; the unit and text functions later recognise that volume by its
 * grid, not by a stored flag.
 */
#include "app/model/shown.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "analysis/dvh.hpp"
#include "base/par.hpp"

namespace qrv::app {

namespace {

// Null when the active index is past the end, which covers a study without series; the callers
// take null as "no image series displayed".
const loader::SeriesInfo* displayed_series(const loader::LoadedStudy& st) {
    return st.active_series < st.series.size() ? &st.series[st.active_series] : nullptr;
}

// Patient ID, else the name as stored; empty when neither is known.
std::string_view patient_key(const loader::SeriesInfo& s) {
    return !s.patient_id.empty() ? std::string_view(s.patient_id) : std::string_view(s.patient_name);
}

// The series UID is tried first because it is the narrower link. An object naming a series that is
// not loaded falls back to the first series of its study.
const loader::SeriesInfo* series_named(const loader::LoadedStudy& st, std::string_view series_uid,
                                       std::string_view study_uid) {
    if (!series_uid.empty())
        for (const auto& s : st.series)
            if (s.series_instance_uid == series_uid) return &s;
    if (!study_uid.empty())
        for (const auto& s : st.series)
            if (s.study_instance_uid == study_uid) return &s;
    return nullptr;
}

// Whether a registration object of the study relates the two frames.
bool registered(const loader::LoadedStudy& st, std::string_view a, std::string_view b) {
    // Both frames must be named by the same registration object. Relations are not chained: one
    // object linking A to B and another linking B to C do not relate A to C.
    for (const auto& r : st.registrations) {
        auto names = [&](std::string_view f) {
            if (r.frame_of_reference_uid == f || r.source_frame_of_reference_uid == f) return true;
            return std::any_of(r.matrices.begin(), r.matrices.end(),
                               [&](const extras::RegMatrixItem& m) { return m.frame_of_reference_uid == f; });
        };
        if (names(a) && names(b)) return true;
    }
    return false;
}

// A patient as an object or an image names it.
struct Who {
    // Views into strings owned elsewhere, so a `Who` must not outlive the study or object record
    // it was made from.
    std::string_view name;
    std::string_view id;
};

// Two patients differ when both carry an ID and the IDs differ, or when neither carries one and
// both names are known and differ; what is not named is not held against either.
bool differ(const Who& a, const Who& b) {
    if (!a.id.empty() && !b.id.empty()) return a.id != b.id;
    if (a.id.empty() && b.id.empty()) return !a.name.empty() && !b.name.empty() && a.name != b.name;
    // Only one side carries an ID here, which proves nothing, even if the names differ.
    return false;
}

// The patient of the displayed series, or of the load when the workspace shows no series (a
// folder of objects only): the one the header names.
std::optional<Who> displayed_patient(const loader::LoadedStudy& st) {
    if (const loader::SeriesInfo* s = displayed_series(st)) return Who{s->patient_name, s->patient_id};
    if (st.meta.patient_id.empty() && st.meta.patient_name.empty()) return std::nullopt;
    return Who{st.meta.patient_name, st.meta.patient_id};
}

// The patient an object belongs to: that of the loaded image series or study it names (so an
// object bound to another series goes with it), else the patient ID its own file carries (a
// folder of objects only).
std::optional<Who> object_patient(const loader::LoadedStudy& st, const Who& own, std::string_view study_uid,
                                  std::string_view series_uid) {
    if (const loader::SeriesInfo* s = series_named(st, series_uid, study_uid); s && !patient_key(*s).empty())
        return Who{s->patient_name, s->patient_id};
    // A name without an ID is not enough: such an object counts as having no known patient and
    // raises no patient mismatch.
    if (!own.id.empty()) return own;
    return std::nullopt;
}

std::string patient_text(const Who& w) {
    std::string name(w.name);
    // The caret separates the parts of a DICOM person name; "A^B" with ID 7 becomes "A B (7)".
    std::replace(name.begin(), name.end(), '^', ' ');
    if (!name.empty() && !w.id.empty()) return fmt::format("{} ({})", name, w.id);
    return name.empty() ? std::string(w.id) : name;
}

}  // namespace

loader::PatientMeta shown_patient(const loader::LoadedStudy& st) {
    const loader::SeriesInfo* s = displayed_series(st);
    // All fields come from one source, so a series' patient is never mixed with the study date or
    // description of the load.
    if (!s || patient_key(*s).empty()) return st.meta;
    return {s->patient_name, s->patient_id, s->study_date, s->study_description, s->study_id};
}

// Rewrites the tail of the mixed-folder warning to name the displayed patient. The marker text is
// put back each time, so the call can be repeated after every change of series.
void name_shown_patient(loader::LoadedStudy& st) {
    const loader::SeriesInfo* s = displayed_series(st);
    if (!s || patient_key(*s).empty()) return;
    constexpr std::string_view kNote = "the folder holds files of ";
    constexpr std::string_view kShowing = "; showing ";
    for (std::string& w : st.warnings) {
        if (!w.starts_with(kNote)) continue;
        // The last occurrence is the one to cut at, as the list of patients before it is free
        // text.
        const std::size_t at = w.rfind(kShowing);
        if (at == std::string::npos) continue;
        w = fmt::format("{}{}{} ({})", std::string_view(w).substr(0, at), kShowing, s->patient_name, s->patient_id);
    }
}

// A different patient outranks a different frame, so only one reason is reported. Without a known
// displayed patient the answer is `None`, and the frames are not compared either.
Mismatch mismatch_of(const loader::LoadedStudy& st, const ObjectPatient& patient, std::string_view study_uid,
                     std::string_view series_uid, std::string_view frame_uid) {
    const std::optional<Who> shown_who = displayed_patient(st);
    if (!shown_who) return Mismatch::None;
    if (auto own = object_patient(st, Who{patient.name, patient.id}, study_uid, series_uid);
        own && differ(*own, *shown_who))
        return Mismatch::OtherPatient;
    const loader::SeriesInfo* shown = displayed_series(st);
    if (!shown) return Mismatch::None;
    // The loaded volume's frame takes precedence over the series' entry, because the volume is
    // what objects are drawn on.
    const std::string& image_frame = st.volume ? st.volume->frame_of_reference_uid : shown->frame_of_reference_uid;
    // An unknown frame on either side is not held against the object.
    if (!frame_uid.empty() && !image_frame.empty() && frame_uid != image_frame &&
        !registered(st, frame_uid, image_frame))
        return Mismatch::OtherFrame;
    return Mismatch::None;
}

Mismatch dose_mismatch(const loader::LoadedStudy& st, std::size_t dose) {
    if (dose >= st.doses.size()) return Mismatch::None;
    const auto& d = st.doses[dose];
    // A dose passes no series UID, so its patient is looked up through its study.
    return mismatch_of(st, {d.patient_name, d.patient_id}, d.study_instance_uid, {}, d.frame_of_reference_uid);
}

Mismatch set_mismatch(const loader::LoadedStudy& st, std::size_t set) {
    if (set >= st.structure_sets.size()) return Mismatch::None;
    const auto& s = st.structure_sets[set];
    return mismatch_of(st, {s.patient_name, s.patient_id}, s.study_instance_uid, s.referenced_series_uid,
                       s.frame_of_reference_uid);
}

Mismatch plan_mismatch(const loader::LoadedStudy& st, std::size_t plan) {
    if (plan >= st.plans.size()) return Mismatch::None;
    const auto& p = st.plans[plan];
    // A plan keeps no frame of its own: it goes with the structure set it was planned on.
    if (!p.referenced_structure_set_uid.empty())
        for (std::size_t k = 0; k < st.structure_sets.size(); ++k)
            if (st.structure_sets[k].sop_instance_uid == p.referenced_structure_set_uid) {
                const Mismatch m = set_mismatch(st, k);
                // The set's mismatch, of patient or frame, becomes the plan's own; only a matching
                // or absent set leads on to the plan's patient.
                if (m != Mismatch::None) return m;
                break;
            }
    // With an empty frame UID this can only answer `OtherPatient` or `None`.
    return mismatch_of(st, {p.patient_name, p.patient_id}, p.study_instance_uid, {}, {});
}

std::vector<std::string> mismatch_lines(const loader::LoadedStudy& st, bool drawn) {
    std::vector<std::string> out;
    const std::optional<Who> shown = displayed_patient(st);
    if (!shown) return out;
    // With no image displayed the patient is the one the workspace's files name, and there is no
    // image to draw on.
    const bool image = displayed_series(st) != nullptr;
    const std::string_view outcome = drawn   ? "drawn all the same where its coordinates fall on the image"
                                     : image ? "not drawn on the image"
                                             : "not drawn";
    auto say = [&](std::string_view kind, std::string_view label, Mismatch m, const ObjectPatient& patient,
                   std::string_view study_uid, std::string_view series_uid) {
        if (m == Mismatch::None) return;
        const std::string what = label.empty() ? std::string(kind) : fmt::format("{} '{}'", kind, label);
        if (m == Mismatch::OtherPatient) {
            const auto own = object_patient(st, Who{patient.name, patient.id}, study_uid, series_uid);
            // "?" arises for a plan that took its mismatch from its structure set while naming no
            // known patient itself.
            const std::string own_text = own ? patient_text(*own) : std::string("?");
            out.push_back(image ? fmt::format("{} belongs to patient {}, not to the displayed {}: {}", what, own_text,
                                              patient_text(*shown), outcome)
                                : fmt::format("{} belongs to patient {}, not to this workspace's patient {}: {}", what,
                                              own_text, patient_text(*shown), outcome));
        } else {
            out.push_back(fmt::format(
                "{} is on another frame of reference than the displayed image, and no registration relates the two: {}",
                what, outcome));
        }
    };
    for (std::size_t i = 0; i < st.doses.size(); ++i) {
        const auto& d = st.doses[i];
        say("Dose", d.label, dose_mismatch(st, i), {d.patient_name, d.patient_id}, d.study_instance_uid, {});
    }
    for (std::size_t i = 0; i < st.structure_sets.size(); ++i) {
        const auto& s = st.structure_sets[i];
        say("Structure set", s.label, set_mismatch(st, i), {s.patient_name, s.patient_id}, s.study_instance_uid,
            s.referenced_series_uid);
    }
    for (std::size_t i = 0; i < st.plans.size(); ++i) {
        const auto& p = st.plans[i];
        say("Plan", p.label, plan_mismatch(st, i), {p.patient_name, p.patient_id}, p.study_instance_uid, {});
    }
    return out;
}

float dose_display_max(const rtdose::DoseGrid& dose) {
    return dose.saturated_voxels > 0 ? dose.display_max : dose.max_dose;
}

// Acts only when there are neither series nor voxels, and takes the first dose with a usable grid.
// Returns true only if it replaced the volume.
bool show_dose_as_image(loader::LoadedStudy& st) {
    if (!st.series.empty() || (st.volume && !st.volume->voxels.empty())) return false;
    for (std::size_t i = 0; i < st.doses.size(); ++i) {
        const rtdose::DoseGrid& dose = st.doses[i];
        auto lattice = dvh::dose_lattice(dose);
        // The voxel count must equal the grid's, since the new volume takes its dimensions from
        // the grid and its voxels from the dose array.
        if (!lattice || dose.dose.size() != lattice->voxel_count()) continue;
        float top = 0.0f;
        for (const float v : dose.dose)
            if (std::isfinite(v)) top = std::max(top, v);
        // Spreads the highest finite dose over the positive 16-bit range: a top of 32.767 gives a
        // scale of 0.001, and a dose of 2 is stored as 2000. With no positive dose the scale is 1,
        // which avoids dividing by zero.
        const double scale = top > 0.0f ? static_cast<double>(top) / 32767.0 : 1.0;
        auto v = std::make_shared<volume::Volume>();
        v->set_grid(*lattice);
        v->value_scale = scale;
        v->voxels.resize(dose.dose.size());
        // Each range writes only its own voxels, so the workers need no lock.
        par::for_each_range(dose.dose.size(), 65536, [&](std::size_t a, std::size_t b) {
            for (std::size_t k = a; k < b; ++k) {
                const float d = dose.dose[k];
                const double q = std::isfinite(d) ? std::round(static_cast<double>(d) / scale) : 0.0;
                // Clamped before the cast, because converting an out-of-range double to an integer
                // is undefined; strongly negative doses can reach the lower bound.
                v->voxels[k] = static_cast<int16_t>(std::clamp(q, -32768.0, 32767.0));
            }
        });
        // Must come before the window is set, which reads `max_value`.
        v->update_range();
        st.volume = std::move(v);
        // Saturated voxels keep their value but do not stretch the window.
        const float shown_top = dose.saturated_voxels > 0
                                    ? static_cast<float>(std::round(dose_display_max(dose) / scale))
                                    : static_cast<float>(st.volume->max_value);
        // In stored units, not dose units: half the top and the full top, so the window spans 0 to
        // the top. The width stays at least 1 for an all-zero dose.
        st.window = {shown_top / 2.0f, std::max(shown_top, 1.0f)};
        st.warnings.push_back(
            fmt::format("the study holds no image series: the dose grid {} is shown as its image", dose.label));
        return true;
    }
    return false;
}

// Finds the dose behind an image made from it by comparing dimensions and grid. If several doses
// share that grid, the first is returned.
std::optional<std::size_t> image_dose(const loader::LoadedStudy& st) {
    if (!st.series.empty() || !st.volume || st.volume->voxels.empty()) return std::nullopt;
    const volume::Grid shown = st.volume->grid();
    for (std::size_t i = 0; i < st.doses.size(); ++i) {
        const auto lattice = dvh::dose_lattice(st.doses[i]);
        if (lattice && lattice->dims == shown.dims && lattice->matches(shown)) return i;
    }
    return std::nullopt;
}

std::string value_unit(const loader::LoadedStudy& st) {
    // Asked first, since a dose shown as the image has no series to take a unit from.
    if (const auto d = image_dose(st)) return dvh::nice_units(st.doses[*d].units);
    const loader::SeriesInfo* s = displayed_series(st);
    if (!s) return "raw";
    if (s->modality == "CT") return "HU";
    if (s->modality == "PT") {
        if (s->units == "BQML") return "Bq/mL";
        if (s->units == "GML") return "SUV";
        if (s->units == "CNTS") return "counts";
    }
    return "raw";
}

int value_decimals(double value_scale) {
    if (!std::isfinite(value_scale) || value_scale <= 0.0 || value_scale >= 1.0) return 0;
    // Enough decimals to tell neighbouring stored values apart: a scale of 0.002 gives 3. The
    // small subtraction keeps rounding error in the logarithm from lifting an exact 0.001 from 3
    // to 4.
    return std::clamp(static_cast<int>(std::ceil(-std::log10(value_scale) - 1e-9)), 0, 6);
}

float window_width_limit(double value_scale) {
    if (!std::isfinite(value_scale) || value_scale <= 0.0 || value_scale == 1.0) return 20000.0f;
    // The width is counted in stored units, so a small scale needs a larger limit: 0.001 allows
    // 20,000,000. The floor of 65535 covers the whole 16-bit span for scales above 1.
    return static_cast<float>(std::max(65535.0, 20000.0 / value_scale));
}

std::string value_text(const loader::LoadedStudy& st, std::int16_t voxel) {
    const double scale = st.volume ? st.volume->value_scale : 1.0;
    return fmt::format("{:5.{}f} {}", static_cast<double>(voxel) * scale, value_decimals(scale), value_unit(st));
}

// Needs a loaded volume and an index inside its voxels. The real values are used only when there
// is one for each voxel; otherwise the stored integer is scaled.
std::string value_text_at(const loader::LoadedStudy& st, std::size_t index) {
    const volume::Volume& v = *st.volume;
    if (v.real_voxels.size() == v.voxels.size() && index < v.real_voxels.size())
        return fmt::format("{:.6g} {}", v.real_at(index), value_unit(st));
    return value_text(st, v.voxels[index]);
}

}  // namespace qrv::app
