// The data tree's plan section, treatment records and warnings: on the phantom (a two-beam proton
// plan, an ion treatment record) and on plans and a record written by pydicom.
#include "app/support/tree_objects_fixture.hpp"
#include "app/tree/object_sections.hpp"
#include "app/tree/plan_section.hpp"

namespace qrv::app::testing {
namespace {

// Adds nothing to ViewerTest; it gives the viewer tests below a suite name of their own.
// GoogleTest wants one fixture class per suite, so the plain TEST cases, which start no viewer, go
// under other suite names.
class TreePlanTest : public ViewerTest {};

// Calls the text functions directly on hand-filled structs. One plan and one beam are filled in
// step by step, so each expectation also depends on the assignments above it; moving a block
// changes what the later ones see.
TEST(TreePlanTexts, RowsDetailsAndBeamCells) {
    std::vector<rtstruct::StructureSet> sets(2);
    sets[0].sop_instance_uid = "2.1";
    sets[0].file_name = "RS_a.dcm";
    sets[1].sop_instance_uid = "2.2";
    sets[1].label = "Contours";
    rtplan::PlanInfo plan;
    const std::pair<const char*, const char*> suffixes[] = {{"", "unnamed"},
                                                            {"2.1", "unnamed ▶ RS_a.dcm"},
                                                            {"2.2", "unnamed ▶ Contours"},
                                                            {"2.9", "unnamed ▶ (structure set not loaded)"}};
    // The plan's label is still empty, so each text begins with "unnamed". Set 2.1 has no label
    // and is named by its file, 2.2 by its label, and 2.9 matches no set in the list.
    for (const auto& [uid, text] : suffixes) {
        plan.referenced_structure_set_uid = uid;
        EXPECT_EQ(tree::plan_row_text(plan, sets), text) << uid;
    }
    plan.label = "P";
    plan.name = "P";
    plan.kind = "Ion";
    EXPECT_EQ(tree::plan_details(plan), (std::vector<std::string>{"Type: Ion"})) << "no Name: when it is the label";
    // Once the name differs from the label "P", a Name line comes first. Fractions, prescription
    // and date were absent from the list above while unset.
    plan.name = "Prostate";
    plan.fractions = 20;
    plan.prescription_dose = 70.0;
    plan.date = "20240101";
    EXPECT_EQ(tree::plan_details(plan), (std::vector<std::string>{"Name: Prostate", "Type: Ion", "Fractions: 20",
                                                                  "Prescription: 70.00 Gy", "Date: 20240101"}));

    rtplan::BeamInfo b;
    b.name = "B1";
    b.number = 4;
    b.radiation_type = "PHOTON";
    b.control_points = 2;
    // The cells are name, type, gantry, couch, energy, meterset and control points. Angles,
    // energies and meterset that are unset read "-" rather than 0, so a real angle of 0 can be
    // told from a missing one, as the couch shows below.
    EXPECT_EQ(tree::beam_cells(b), (std::vector<std::string>{"B1", "PHOTON", "-", "-", "-", "-", "2"}));
    EXPECT_EQ(tree::beam_tip(b), "Beam 4 · TREATMENT · dose/fx n/a");
    b.radiation_type = "PROTON";
    b.scan_mode = "MODULATED";
    b.gantry_angle = 89.6;
    b.couch_angle = 0.0;
    b.energy_min = 150.0;
    b.energy_max = 150.005;
    b.meterset = 12.34;
    b.beam_dose = 1.5;
    b.delivery_type = "VERIFICATION";
    // Gantry 89.6 rounds to 90 and meterset 12.34 to 12.3. The energies 150.0 and 150.005 are
    // close enough to be written as one value, whereas 70 and 230 below give a range.
    EXPECT_EQ(tree::beam_cells(b), (std::vector<std::string>{"B1", "PROTON/MODULATED", "90", "0", "150", "12.3", "2"}));
    EXPECT_EQ(tree::beam_tip(b), "Beam 4 · VERIFICATION · dose/fx 1.50 Gy");
    b.energy_min = 70.0;
    b.energy_max = 230.0;
    EXPECT_EQ(tree::beam_cells(b)[4], "70-230");
}

TEST(TreeRecordTexts, SummaryCellsAndStatus) {
    // The summary grows from the label alone: the ion tag, fraction and date are each left out
    // while unset, and two spaces separate the parts.
    extras::TreatRecord r;
    r.label = "Rec";
    EXPECT_EQ(tree::record_summary(r), "Rec");
    r.ion = true;
    r.fraction = 7;
    r.date = "20240105";
    EXPECT_EQ(tree::record_summary(r), "Rec  [ion]  fx 7  20240105");
    struct Case {
        std::optional<double> spec, deliv;
        std::string status;
        std::array<std::string, 5> cells;
    };
    // The fourth cell is the deviation in percent of the specified meterset, signed and to one
    // decimal: (98 - 100) / 100 gives -2.0, and 101.23 against 100 gives +1.2. It is "-" when
    // either value is missing or the specified one is 0, which cannot be divided by. An empty
    // status also reads "-".
    const Case cases[] = {
        {100.0, 98.0, "NORMAL", {"b", "100.0", "98.0", "-2.0", "NORMAL"}},
        {100.0, 101.23, "NORMAL", {"b", "100.0", "101.2", "+1.2", "NORMAL"}},
        {0.0, 5.0, "", {"b", "0.0", "5.0", "-", "-"}},
        {std::nullopt, 5.0, "MACHINE", {"b", "-", "5.0", "-", "MACHINE"}},
        {10.0, std::nullopt, "OPERATOR", {"b", "10.0", "-", "-", "OPERATOR"}},
    };
    for (const Case& c : cases) {
        extras::RecordBeam b;
        b.name = "b";
        b.specified_meterset = c.spec;
        b.delivered_meterset = c.deliv;
        b.termination_status = c.status;
        EXPECT_EQ(tree::record_cells(b), c.cells) << c.status;
    }
    EXPECT_FALSE(tree::abnormal_status("NORMAL"));
    // "-" is the cell text of an empty status, so a beam without a recorded status does not count
    // as abnormal.
    EXPECT_FALSE(tree::abnormal_status("-"));
    EXPECT_TRUE(tree::abnormal_status("OPERATOR"));
    EXPECT_TRUE(tree::abnormal_status("MACHINE"));
}

TEST_F(TreePlanTest, PhantomPlanIsCurrentWithItsBeams) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    ViewerApp& a = h.app();
    // Opens the plans section; the rows, details and beam cells read below are drawn inside it.
    click(h, "tree A plans 0 0");
    EXPECT_EQ(text_of("tree A plans 0 0"), "Plans (1)");
    EXPECT_EQ(text_of("tree A plan row 0"), "DevovEredor ▶ SynthStructs");
    EXPECT_EQ(text_of("tree A plan detail 0 1"), "Type: Ion");
    EXPECT_EQ(text_of("tree A beam 0 0 0"), "G000");
    // Beam ids end in plan, beam and column, so this is the gantry angle of the first plan's
    // second beam.
    EXPECT_EQ(text_of("tree A beam 0 1 2"), "90");
    EXPECT_EQ(tip_of(h, "tree A beam 0 0 0"), "Beam 1 · TREATMENT · dose/fx 1.05 Gy");
    EXPECT_EQ(tip_of(h, "tree A plan row 0"), tree::kPlanRowTip);

    // The current row switches the isocentres; details and grid stay.
    click(h, "tree A plan row 0");
    EXPECT_FALSE(a.model.slots[0].show_plans);
    EXPECT_TRUE(drawn_text("tree A plan row 0").weak);
    EXPECT_TRUE(drawn("tree A beam 0 0 0"));
    // A row click also moves the tree's focus to that plan. The assertion comes first because the
    // next line dereferences the optional.
    ASSERT_TRUE(a.tree_ui.tree_focus);
    EXPECT_EQ(*a.tree_ui.tree_focus, (rename::RenameTarget{rename::Plan{0, 0}}));
    click(h, "tree A plan row 0");
    EXPECT_TRUE(a.model.slots[0].show_plans);

    // With isocentres off, another plan's row makes it current and turns them on.
    auto copy = a.model.slots[0].study->plans[0];
    // The copy is held by value and serves twice: here as "Second", and further down as the plan
    // relabelled "Third".
    copy.label = "Second";
    a.model.slots[0].study->plans.push_back(copy);
    h.frame();
    // Plan 0 is still current, so this click turns the isocentres off, which is the state the
    // click on row 1 has to start from.
    click(h, "tree A plan row 0");
    ASSERT_FALSE(a.model.slots[0].show_plans);
    click(h, "tree A plan row 1");
    EXPECT_EQ(a.model.slots[0].plan, 1u);
    EXPECT_TRUE(a.model.slots[0].show_plans);
    // Only the current plan has its beam table drawn, so the table moves from plan 0 to plan 1
    // with the click.
    EXPECT_FALSE(drawn("tree A beam 0 0 0"));
    EXPECT_TRUE(drawn("tree A beam 1 0 0"));
    // Removing a plan before the current keeps it current; removing the current last makes the
    // new last current.
    a.model.slots[0].study->plans.push_back(copy);
    a.model.slots[0].study->plans.back().label = "Third";
    // The list is now DevovEredor, Second, Third with Third current at index 2. Removing index 0
    // shifts Third to 1, and the current index must follow it down; left at 2 it would point past
    // the end.
    a.model.slots[0].plan = 2;
    a.model.object_removal = ObjectRemoval{0, 0, ObjectRemoval::Kind::Plan};
    // The removal is only a request in the model until a frame carries it out.
    h.frame();
    EXPECT_EQ(a.model.slots[0].plan, 1u);
    EXPECT_EQ(a.model.slots[0].study->plans[1].label, "Third");
    right_click(h, "tree A plan row 1");
    click(h, "menu 🗑 Remove");
    // Third was both current and last at index 1, so the index falls back to 0, where Second is
    // the one plan left.
    EXPECT_EQ(a.model.slots[0].plan, 0u);
    EXPECT_EQ(a.model.slots[0].study->plans.size(), 1u);
}

// The beam table on the first frame it is drawn: every column at least as wide as its title and
// its widest cell; with a beam name wider than the panel the table keeps its columns and scrolls
// (it is narrower than its columns).
TEST_F(TreePlanTest, BeamColumnsFitTheirTextsFromTheFirstFrame) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    ViewerApp& a = h.app();
    click(h, "tree A plans 0 0");
    // In column order: the index c below picks the title, the header rectangle and the beam cell
    // alike.
    static const char* const titles[] = {"Beam", "Type", "G°", "C°", "E (MeV)", "MU", "CPs"};
    const std::string long_name(90, 'W');
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "a beam name wider than the panel" : "short names");
        // A copy, so the long name never reaches plan 0 and each pass starts from the short names.
        auto plan = a.model.slots[0].study->plans[0];
        if (wide) plan.beams[0].name = long_name;
        a.model.slots[0].study->plans.push_back(plan);
        const std::size_t i = a.model.slots[0].study->plans.size() - 1;
        a.model.slots[0].plan = i;  // a table never drawn before
        // Exactly one frame. ImGui can fit columns to contents measured in an earlier frame, so a
        // second frame here could hide widths that were wrong on the first.
        h.frame();
        float columns = 0.0f;
        for (std::size_t c = 0; c < 7; ++c) {
            const auto head = rect(h, fmt::format("tree A beams {} head {}", i, c));
            const float width = head[2] - head[0];
            float needed = ImGui::CalcTextSize(titles[c]).x;
            for (std::size_t b = 0; b < plan.beams.size(); ++b)
                needed = std::max(needed,
                                  ImGui::CalcTextSize(text_of(fmt::format("tree A beam {} {} {}", i, b, c)).c_str()).x);
            // Half a pixel of slack allows for rounding of the column edges.
            EXPECT_GE(width, needed - 0.5f) << titles[c];
            // The width needed above comes from the text the cell reports; this compares with the
            // full name itself, so a shortened cell text could not satisfy it.
            if (c == 0 && wide) {
                EXPECT_GE(width, ImGui::CalcTextSize(long_name.c_str()).x - 0.5f);
            }
            columns += width;
        }
        const auto table = rect(h, fmt::format("tree A beams {} table", i));
        if (wide) {
            EXPECT_LT(table[2] - table[0], columns) << "a table wider than the panel scrolls";
        }
    }
}

TEST_F(TreePlanTest, PydicomPlansRecordAndWarnings) {
    const fs::path dir = pydicom_objects(tmp / "objects");
    h.start(dir);
    ASSERT_TRUE(h.settle());
    h.frame();
    ViewerApp& a = h.app();
    click(h, "tree A plans 0 0");
    // No arrow after the label: this plan references no structure set.
    EXPECT_EQ(text_of("tree A plan row 0"), "IonFix");
    EXPECT_EQ(text_of("tree A plan detail 0 0"), "Type: Ion") << "the name equals the label: no Name: line";
    // Column 4 of the three beams: an energy range, a single energy and no energy at all.
    const char* energies[] = {"70-230", "150", "-"};
    for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(text_of(fmt::format("tree A beam 0 {} 4", b)), energies[b]);
    EXPECT_EQ(tip_of(h, "tree A beam 0 0 0"), "Beam 1 · TREATMENT · dose/fx 1.25 Gy");
    EXPECT_EQ(tip_of(h, "tree A beam 0 2 0"), "Beam 3 · TREATMENT · dose/fx n/a");
    // Makes the second plan current, so its details can be read next.
    click(h, "tree A plan row 1");
    EXPECT_EQ(text_of("tree A plan detail 1 0"), "Name: Photon fixture");
    EXPECT_EQ(text_of("tree A plan detail 1 1"), "Type: Photon/Electron");

    click(h, "tree A records");
    EXPECT_EQ(text_of("tree A record 0"), "RT_rec  fx 3  20240103");
    EXPECT_EQ(text_of("tree A record 0 machine"), "Machine: FIX-LINAC");
    EXPECT_EQ(text_of("tree A record 0 beam 0 3"), "-2.0");
    EXPECT_EQ(text_of("tree A record 0 beam 1 3"), "+1.2");
    EXPECT_EQ(text_of("tree A record 0 beam 2 3"), "-");
    EXPECT_EQ(text_of("tree A record 0 beam 2 4"), "-");
    // A normal status has no colour of its own; the fourth beam's status is drawn in the warning
    // colour, which differs between the themes.
    EXPECT_FALSE(drawn_text("tree A record 0 beam 0 4").colour);
    EXPECT_EQ(drawn_text("tree A record 0 beam 3 4").colour, (std::array<int, 3>{240, 120, 60}));
    EXPECT_EQ(tip_of(h, "tree A record 0 beam 3 0"), "Beam 4 · verification: n/a");
    EXPECT_EQ(tip_of(h, "tree A record 0"), tree::kRecordRowTip);

    // Light visuals: the light colours.
    a.frame.scripted_menu = MenuRequests{};
    // The theme is changed through a scripted menu choice. The colours are read only after two
    // frames, so that they come from a tree drawn with the new theme.
    a.frame.scripted_menu->theme = settings::Theme::Light;
    h.frame();
    h.frame();
    EXPECT_EQ(drawn_text("tree A record 0 beam 3 4").colour, (std::array<int, 3>{176, 56, 8}));
    // This folder loads with warnings, so their header exists; the assertion stops the test before
    // the colour of a missing item is read.
    ASSERT_TRUE(drawn("tree A warnings"));
    EXPECT_EQ(drawn_text("tree A warnings").colour, (std::array<int, 3>{146, 98, 0}));
}

TEST_F(TreePlanTest, WarningsPerWorkspaceAndAcknowledge) {
    h.start();
    ViewerApp& a = h.app();
    // Workspace B has to be open for its part of the tree to be drawn. Each load is settled before
    // the next begins.
    a.model.open[1] = true;
    a.start_load(0, phantom_dir());
    ASSERT_TRUE(h.settle());
    a.start_load(1, phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    EXPECT_FALSE(drawn("tree A warnings")) << "a load without warnings has no header";
    // The warnings are written straight into the studies, with different counts, so that a header
    // showing the other workspace's list would be noticed.
    a.model.slots[0].study->warnings = {"first problem", "second problem"};
    a.model.slots[1].study->warnings = {"B's problem"};
    h.frame();
    EXPECT_EQ(text_of("tree A warnings"), "⚠ Warnings (2)");
    EXPECT_EQ(drawn_text("tree A warnings").colour, (std::array<int, 3>{240, 190, 60}));
    EXPECT_EQ(text_of("tree B warnings"), "⚠ Warnings (1)");
    EXPECT_FALSE(drawn("tree A warning 0")) << "collapsed at first";
    EXPECT_EQ(tip_of(h, "tree A warnings ack"), tree::kAcknowledgeTip);
    // Acknowledge works while collapsed and leaves B's warnings.
    click(h, "tree A warnings ack");
    // Acknowledging empties the study's own list rather than hiding it, and the header disappears
    // because nothing is left to count.
    EXPECT_TRUE(a.model.slots[0].study->warnings.empty());
    EXPECT_FALSE(drawn("tree A warnings"));
    EXPECT_EQ(a.model.slots[1].study->warnings.size(), 1u);
    // B's body shows each sentence as it is.
    click(h, "tree B warnings");
    EXPECT_EQ(text_of("tree B warning 0"), "B's problem");

    // A new load into A with warnings shows only its own.
    const fs::path dir = pydicom_objects(tmp / "objects");
    a.start_load(0, dir);
    ASSERT_TRUE(h.settle());
    h.frame();
    ASSERT_FALSE(a.model.slots[0].study->warnings.empty());
    // The expected count is taken from the model, so the test does not depend on how many warnings
    // the loader reports for these files.
    EXPECT_EQ(text_of("tree A warnings"), fmt::format("⚠ Warnings ({})", a.model.slots[0].study->warnings.size()));
    EXPECT_EQ(
        std::count(a.model.slots[0].study->warnings.begin(), a.model.slots[0].study->warnings.end(), "first problem"),
        0);
}

}  // namespace
}  // namespace qrv::app::testing
