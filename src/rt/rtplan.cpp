/*
 * Turns a plan file into a PlanInfo in one pass over its parsed dataset. load checks the object
 * kind, copies the plan-level texts, and collects the meterset and dose figures of the first
 * fraction group into BeamRef records. Only then does it walk the beam sequence, because read_beam
 * joins those records to each beam by beam number. Absent attributes become empty strings, empty
 * optionals or -1 rather than errors.
 */
#include "rt/rtplan.hpp"

#include <cmath>
#include <utility>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "rt/object_kind.hpp"

namespace qrv::rtplan {

namespace {

using elements::f64_of;
using elements::f64s_of;
using elements::i32_of;
using elements::items_of;
using elements::str_of;

std::string text_of(DcmItem& item, const DcmTagKey& tag) { return str_of(item, tag).value_or(""); }

// One Referenced Beam item of the first fraction group.
struct BeamRef {
    int32_t number = -1;
    std::optional<double> meterset;
    std::optional<double> dose;
};

// The smaller (or larger) of two energies; a NaN gives way to the other value.
double pick(double a, double b, bool smaller) {
    // With both values NaN the result is NaN, and a later real energy still replaces it.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return smaller ? std::min(a, b) : std::max(a, b);
}

// `control_points` names the sequence to look in, since ion and conventional beams nest their
// control points under different tags. `refs` may be empty, which leaves meterset and beam dose
// unset.
BeamInfo read_beam(DcmItem& item, const DcmTagKey& control_points, const std::vector<BeamRef>& refs) {
    BeamInfo b;
    b.number = i32_of(item, DCM_BeamNumber).value_or(-1);
    // The fallback name uses b.number, so the number has to be read first: beam 3 without name or
    // description becomes "Beam 3", one without a number "Beam -1".
    b.name = str_of(item, DCM_BeamName)
                 .or_else([&] { return str_of(item, DCM_BeamDescription); })
                 .value_or(fmt::format("Beam {}", b.number));
    b.radiation_type = text_of(item, DCM_RadiationType);
    b.delivery_type = text_of(item, DCM_TreatmentDeliveryType);
    b.scan_mode = text_of(item, DCM_ScanMode);
    if (auto points = items_of(item, control_points)) {
        b.control_points = points->size();
        if (!points->empty()) {
            DcmItem& first = *points->front();
            b.gantry_angle = f64_of(first, DCM_GantryAngle);
            b.couch_angle = f64_of(first, DCM_PatientSupportAngle);
            // A position with fewer than three values leaves the isocenter unset.
            if (auto iso = f64s_of(first, DCM_IsocenterPosition); iso && iso->size() >= 3)
                b.isocenter = geometry::Vec3::from_slice(*iso);
        }
        for (DcmItem* cp : *points) {
            auto e = f64_of(*cp, DCM_NominalBeamEnergy);
            if (!e) continue;
            // The first energy found seeds both bounds and later ones widen them: 70, 150, 110
            // gives 70 and 150. Control points that state no energy are skipped, so a single
            // stated value yields equal bounds.
            b.energy_min = b.energy_min ? pick(*b.energy_min, *e, true) : *e;
            b.energy_max = b.energy_max ? pick(*b.energy_max, *e, false) : *e;
        }
    }
    // The first reference with the beam's number wins; later duplicates are ignored.
    for (const BeamRef& r : refs) {
        if (r.number != b.number) continue;
        b.meterset = r.meterset;
        b.beam_dose = r.dose;
        break;
    }
    return b;
}

}  // namespace

Result<PlanInfo> load(const std::filesystem::path& path) {
    QRV_CHECK(object_kind::check_file(path, "an RT Plan", {UID_RTPlanStorage, UID_RTIonPlanStorage},
                                      {"RTPLAN", "RTIONPLAN"}));
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "RTPLAN"));
    // The item pointers gathered below point into this dataset, which `file` owns, so `file` must
    // stay alive until the beams are read.
    DcmDataset& ds = *file->getDataset();
    QRV_CHECK(
        object_kind::check(ds, path, "an RT Plan", {UID_RTPlanStorage, UID_RTIonPlanStorage}, {"RTPLAN", "RTIONPLAN"}));

    PlanInfo plan;
    plan.path = path;
    plan.label = text_of(ds, DCM_RTPlanLabel);
    plan.name = text_of(ds, DCM_RTPlanName);
    plan.date = text_of(ds, DCM_RTPlanDate);
    plan.sop_instance_uid = text_of(ds, DCM_SOPInstanceUID);
    plan.series_instance_uid = text_of(ds, DCM_SeriesInstanceUID);
    plan.study_instance_uid = text_of(ds, DCM_StudyInstanceUID);
    plan.patient_name = text_of(ds, DCM_PatientName);
    plan.patient_id = text_of(ds, DCM_PatientID);
    plan.study_description = text_of(ds, DCM_StudyDescription);
    plan.study_date = text_of(ds, DCM_StudyDate);
    plan.study_id = text_of(ds, DCM_StudyID);
    if (auto items = items_of(ds, DCM_ReferencedStructureSetSequence); items && !items->empty())
        plan.referenced_structure_set_uid = text_of(*items->front(), DCM_ReferencedSOPInstanceUID);
    if (plan.label.empty()) plan.label = text::file_stem(path).value_or("");

    if (auto items = items_of(ds, DCM_DoseReferenceSequence)) {
        for (DcmItem* it : *items) {
            // The first dose reference that carries a target dose sets the prescription; those
            // without one are passed over.
            if (auto d = f64_of(*it, DCM_TargetPrescriptionDose)) {
                plan.prescription_dose = d;
                break;
            }
        }
    }

    std::vector<BeamRef> refs;
    if (auto groups = items_of(ds, DCM_FractionGroupSequence); groups && !groups->empty()) {
        DcmItem& group = *groups->front();
        plan.fractions = i32_of(group, DCM_NumberOfFractionsPlanned);
        if (auto items = items_of(group, DCM_ReferencedBeamSequence))
            for (DcmItem* it : *items)
                refs.push_back({i32_of(*it, DCM_ReferencedBeamNumber).value_or(-1), f64_of(*it, DCM_BeamMeterset),
                                f64_of(*it, DCM_BeamDose)});
    }

    std::optional<std::vector<DcmItem*>> beams;
    DcmTagKey control_points;
    // The sequence and its control point tag are chosen together and must stay paired, or
    // read_beam would find no control points.
    if ((beams = items_of(ds, DCM_IonBeamSequence))) {
        plan.kind = "Ion";
        control_points = DCM_IonControlPointSequence;
    } else if ((beams = items_of(ds, DCM_BeamSequence))) {
        plan.kind = "Photon/Electron";
        control_points = DCM_ControlPointSequence;
    }
    // Without either sequence, `kind` and `beams` both stay empty and the load still succeeds.
    if (beams) {
        plan.beams.reserve(beams->size());
        for (DcmItem* it : *beams) plan.beams.push_back(read_beam(*it, control_points, refs));
    }
    return plan;
}

}  // namespace qrv::rtplan
