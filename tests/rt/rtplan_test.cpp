/*
 * Checks how a treatment plan file becomes the plan model, mostly by writing small DICOM datasets
 * to a temporary folder and loading them back. The helpers below build control points, beams and
 * beam references with values that can be absent or odd, and a test nests them into sequences,
 * saves the dataset and compares what the loader returns. Other tests load real and phantom plans,
 * count beams with an outside tool, and run the developer program to see the same model as JSON.
 */
#include "rt/rtplan.hpp"

#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::rtplan {
namespace {

using dicom_export::ItemPtr;
using dicom_export::new_dataset;
using dicom_export::new_item;
using dicom_export::put_is;
using dicom_export::put_seq;
using dicom_export::put_seq1;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::Vr;
using testing::error_text;
using testing::real_data;
using testing::save;
using testing::TempDir;

// A control point with the given optional values (texts as stored).
ItemPtr control_point(const char* energy, const char* gantry = nullptr, std::vector<std::string> iso = {}) {
    // A null energy or gantry, or an empty position, leaves the element out altogether rather than
    // writing it blank. The position is written with as many values as are given, so a test can
    // store too few or too many.
    auto cp = new_item();
    if (energy) put_str(*cp, DCM_NominalBeamEnergy, Vr::DS, energy);
    if (gantry) put_str(*cp, DCM_GantryAngle, Vr::DS, gantry);
    if (!iso.empty()) put_strs(*cp, DCM_IsocenterPosition, Vr::DS, iso);
    return cp;
}

// Takes over the control points. The sequence is written even when there are none, and a missing
// number, name or description leaves out its element, which is how the fallbacks for names and
// numbers are reached.
ItemPtr beam(std::optional<int> number, const char* name, const char* description, std::vector<ItemPtr> points,
             const DcmTagKey& cp_tag = DCM_ControlPointSequence) {
    auto b = new_item();
    if (number) put_is(*b, DCM_BeamNumber, *number);
    if (name) put_str(*b, DCM_BeamName, Vr::LO, name);
    if (description) put_str(*b, DCM_BeamDescription, Vr::ST, description);
    put_str(*b, DCM_RadiationType, Vr::CS, "PHOTON");
    put_seq(*b, cp_tag, std::move(points));
    return b;
}

// Meterset and dose are passed as decimal text, while the number is what ties the reference to a
// beam in the beam sequence.
ItemPtr beam_ref(int number, const char* meterset, const char* dose) {
    auto r = new_item();
    put_is(*r, DCM_ReferencedBeamNumber, number);
    put_str(*r, DCM_BeamMeterset, Vr::DS, meterset);
    put_str(*r, DCM_BeamDose, Vr::DS, dose);
    return r;
}

TEST(RtPlanLoad, BeamsFractionsAndPrescription) {
    TempDir dir;
    auto ds = new_dataset();
    put_str(*ds, DCM_SOPClassUID, Vr::UI, UID_RTPlanStorage);
    std::vector<ItemPtr> refs;
    // The first dose reference has no prescription dose, so the 60 expected below shows that the
    // loader goes on to a later item.
    refs.push_back(new_item());
    auto with_dose = new_item();
    put_str(*with_dose, DCM_TargetPrescriptionDose, Vr::DS, "60");
    refs.push_back(std::move(with_dose));
    put_seq(*ds, DCM_DoseReferenceSequence, std::move(refs));

    std::vector<ItemPtr> groups;
    auto first = new_item();
    // Written as text because the integer helper could not store 3.5. The second group holds a
    // valid 5, yet no fraction count is expected, so the loader must not fall back to that group.
    put_str(*first, DCM_NumberOfFractionsPlanned, Vr::IS, "3.5");
    std::vector<ItemPtr> beam_refs;
    beam_refs.push_back(beam_ref(3, "100", "2"));
    beam_refs.push_back(beam_ref(3, "999", "9"));
    put_seq(*first, DCM_ReferencedBeamSequence, std::move(beam_refs));
    groups.push_back(std::move(first));
    auto second = new_item();
    put_is(*second, DCM_NumberOfFractionsPlanned, 5);
    put_seq1(*second, DCM_ReferencedBeamSequence, beam_ref(1, "50", "1"));
    groups.push_back(std::move(second));
    put_seq(*ds, DCM_FractionGroupSequence, std::move(groups));

    std::vector<ItemPtr> beams;
    {
        std::vector<ItemPtr> cps;
        // Energies run 6, 10, 6 so that the highest is in the middle: taking only the first and
        // last points would give a maximum of 6 instead of 10.
        cps.push_back(control_point("6", nullptr, {"1", "2"}));
        cps.push_back(control_point("10", "90"));
        cps.push_back(control_point("6"));
        beams.push_back(beam(3, nullptr, nullptr, std::move(cps)));
    }
    {
        std::vector<ItemPtr> cps;
        // Four position values, of which the first three are kept as 1, 2, 3; the beam above has
        // two, too few for a point.
        cps.push_back(control_point(nullptr, "45", {"1", "2", "3", "4"}));
        // Text that is not a number counts as no energy. The other point has none either, so both
        // energy limits stay empty and the load still succeeds.
        cps.push_back(control_point("abc"));
        beams.push_back(beam(1, nullptr, "described", std::move(cps)));
    }
    // With neither number nor name, the beam is still kept: its number becomes -1 and its name is
    // built from that.
    beams.push_back(beam(std::nullopt, nullptr, nullptr, {}));
    put_seq(*ds, DCM_BeamSequence, std::move(beams));
    // No plan label was stored, so the label comes from the file name. Only the last extension is
    // dropped, which leaves "plan_v2.final".
    save(std::move(ds), dir / "plan_v2.final.dcm", UID_RTPlanStorage);

    auto plan = load(dir / "plan_v2.final.dcm");
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_EQ(plan->label, "plan_v2.final");
    EXPECT_EQ(plan->kind, "Photon/Electron");
    EXPECT_EQ(plan->prescription_dose, 60.0);
    EXPECT_FALSE(plan->fractions);  // 3.5 is not an integer
    ASSERT_EQ(plan->beams.size(), 3u);
    const BeamInfo& b3 = plan->beams[0];
    EXPECT_EQ(b3.name, "Beam 3");
    EXPECT_EQ(b3.control_points, 3u);
    EXPECT_FALSE(b3.gantry_angle);  // only the first control point counts
    EXPECT_FALSE(b3.isocenter);     // two values
    EXPECT_EQ(b3.energy_min, 6.0);
    EXPECT_EQ(b3.energy_max, 10.0);
    EXPECT_EQ(b3.meterset, 100.0);  // the first of two references wins
    EXPECT_EQ(b3.beam_dose, 2.0);
    const BeamInfo& b1 = plan->beams[1];
    EXPECT_EQ(b1.name, "described");
    EXPECT_EQ(b1.gantry_angle, 45.0);
    EXPECT_EQ(b1.isocenter, (geometry::Vec3{1, 2, 3}));
    EXPECT_FALSE(b1.energy_min);
    EXPECT_FALSE(b1.energy_max);
    EXPECT_FALSE(b1.meterset);  // referenced only by the second fraction group
    EXPECT_EQ(plan->beams[2].name, "Beam -1");
    EXPECT_EQ(plan->beams[2].number, -1);
}

TEST(RtPlanLoad, IonSequenceWinsEvenEmpty) {
    TempDir dir;
    auto ds = new_dataset();
    put_str(*ds, DCM_RTPlanLabel, Vr::SH, "Ion plan");
    // Present but without items, this sequence still decides the kind, and beam B in the ordinary
    // sequence is not read in its place.
    put_seq(*ds, DCM_IonBeamSequence, {});
    put_seq1(*ds, DCM_BeamSequence, beam(1, "B", nullptr, {}));
    save(std::move(ds), dir / ".hidden", UID_RTPlanStorage);
    auto plan = load(dir / ".hidden");
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_EQ(plan->label, "Ion plan");
    EXPECT_EQ(plan->kind, "Ion");
    EXPECT_TRUE(plan->beams.empty());

    // With no label and neither beam sequence, loading still succeeds: the kind is empty text and
    // the file name serves as label.
    auto bare = new_dataset();
    save(std::move(bare), dir / "nolabel", UID_RTPlanStorage);
    auto none = load(dir / "nolabel");
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_EQ(none->label, "nolabel");
    EXPECT_EQ(none->kind, "");
    EXPECT_FALSE(none->prescription_dose);
}

TEST(RtPlanLoad, RealFiles) {
    auto plan = load(real_data("dicompyler-core-example/rtplan.dcm"));
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_EQ(plan->beams.size(), 4u);
    EXPECT_EQ(plan->kind, "Photon/Electron");
    EXPECT_EQ(plan->fractions, 7);
    EXPECT_EQ(plan->referenced_structure_set_uid, "1.2.246.352.71.4.320687012.3190.20090511122144");
    for (const auto& b : plan->beams) {
        EXPECT_TRUE(b.isocenter) << b.name;
        EXPECT_TRUE(b.meterset) << b.name;
    }

    auto small = load(real_data("pydicom-rt/rtplan.dcm"));
    ASSERT_TRUE(small) << error_text(small);
    EXPECT_EQ(small->label, "Plan1");
    EXPECT_EQ(small->beams.size(), 1u);
    // The patient as dcmdump lists it.
    EXPECT_EQ(small->patient_name, "Last^First^mid^pre");
    EXPECT_EQ(small->patient_id, "id00001");
    EXPECT_EQ(plan->patient_id, "123456");

    const auto truncated = real_data("pydicom-rt/rtplan_truncated.dcm");
    auto bad = load(truncated);
    ASSERT_FALSE(bad);
    // Finding the text at position 0 makes this a prefix check: the message must open with the
    // action and the full path, while the reason after it may vary.
    EXPECT_EQ(error_text(bad).rfind("open RTPLAN " + truncated.string() + ": ", 0), 0u) << error_text(bad);
}

// The beam count agrees with dcmdump's list of Beam Numbers.
TEST(RtPlanLoadExt, BeamCountMatchesDcmdump) {
    const auto path = real_data("dicompyler-core-example/rtplan.dcm");
    // The tool prints one line per Beam Number found, so the line count is the beam count.
    // References to beams use a different tag and do not add to it.
    auto r = testing::run_command("dcmdump +P 300a,00c0 " + testing::quoted(path) + " | wc -l");
    auto plan = load(path);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->beams.size(), std::stoul(r.output));
}

TEST(RtPlanLoad, Phantom) {
    auto plan = load(testing::phantom() / "RP_synth.dcm");
    ASSERT_TRUE(plan) << error_text(plan);
    EXPECT_EQ(plan->label, "DevovEredor");
    EXPECT_EQ(plan->kind, "Ion");
    EXPECT_EQ(plan->prescription_dose, 60.0);
    EXPECT_EQ(plan->fractions, 30);
    ASSERT_EQ(plan->beams.size(), 2u);
    const double gantry[2] = {0, 90}, meterset[2] = {120.5, 98.3}, dose[2] = {1.05, 0.95};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& b = plan->beams[i];
        EXPECT_EQ(b.number, static_cast<int>(i + 1));
        EXPECT_EQ(b.name, i == 0 ? "G000" : "G090");
        EXPECT_EQ(b.radiation_type, "PROTON");
        EXPECT_EQ(b.scan_mode, "MODULATED");
        EXPECT_EQ(b.control_points, 4u);
        EXPECT_EQ(b.gantry_angle, gantry[i]);
        EXPECT_EQ(b.couch_angle, 0.0);
        // The isocenter is optional, so this passes only if a position was read and lies at the
        // origin; a missing one would fail.
        EXPECT_EQ(b.isocenter, (geometry::Vec3{0, 0, 0}));
        EXPECT_EQ(b.energy_min, 120.0);
        EXPECT_EQ(b.energy_max, 180.0);
        EXPECT_EQ(b.meterset, meterset[i]);
        EXPECT_EQ(b.beam_dose, dose[i]);
    }
}

// The driver prints a reader's model as JSON.
TEST(RtPlanLoad, DevToolPrintsTheModel) {
    // Standard error is discarded so that log lines cannot mix with the JSON that is parsed next.
    auto r = testing::run_command(std::string(qrv::testing::dev_exe()) + " object rtplan " +
                                  testing::quoted(testing::phantom() / "RP_synth.dcm") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["kind"], "Ion");
    ASSERT_EQ(j["beams"].size(), 2u);
    // Numbers are printed as text, so the comparison is with "90"; a JSON number 90 would not be
    // equal to it.
    EXPECT_EQ(j["beams"][1]["gantry_angle"], "90");
    EXPECT_EQ(j["beams"][0]["meterset"], "120.5");

    // A dose with compressed pixels must make the program exit with 1 and give the reader's own
    // message.
    auto bad = testing::run_command(std::string(qrv::testing::dev_exe()) + " object rtdose " +
                                    testing::quoted(testing::real_data("pydicom-rt/rtdose_rle.dcm")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("RTDOSE PixelData is not in native (uncompressed) form"), std::string::npos);
}

}  // namespace
}  // namespace qrv::rtplan
