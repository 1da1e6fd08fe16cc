// The data tree's dose section and dose display node on the phantom (60 Gy peak): row texts and
// suffixes, what clicks do to the display mode, removals, the reference editor, hover texts, where
// the dose display node sits and what its levels do to the views' isodose lines.
#include <algorithm>

#include "app/support/tree_objects_fixture.hpp"
#include "app/tree/dose_section.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {
namespace {

class TreeDoseTest : public ViewerTest {
protected:
    // The phantom in A with its dose node open.
    void load_open() {
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        h.frame();
        click(h, "tree A dose 0 0");
    }
    rtdose::DoseGrid& dose(std::size_t i) { return h.app().model.slots[0].study->doses.at(i); }
    // Copies of the phantom's dose, labelled, appended to A's list.
    void add_doses(std::initializer_list<const char*> labels) {
        for (const char* l : labels) {
            rtdose::DoseGrid d = dose(0);
            d.label = l;
            h.app().model.slots[0].study->doses.push_back(std::move(d));
        }
        h.frame();
    }
};

TEST(TreeDoseTexts, SuffixesTipAndModes) {
    std::vector<rtplan::PlanInfo> plans(2);
    plans[0].sop_instance_uid = "1.1";
    plans[0].label = "";
    plans[1].sop_instance_uid = "1.2";
    plans[1].label = "Boost";
    rtdose::DoseGrid d;
    d.label = "RD";
    const std::pair<const char*, const char*> cases[] = {{"", "DOSE · RD"},
                                                         {"1.1", "DOSE · RD ▶ plan unnamed"},
                                                         {"1.2", "DOSE · RD ▶ plan Boost"},
                                                         {"9.9", "DOSE · RD ▶ (plan not loaded)"}};
    for (const auto& [uid, text] : cases) {
        d.referenced_plan_uid = uid;
        EXPECT_EQ(tree::dose_row_text(d, plans), text) << uid;
    }
    d.summation_type = "PLAN";
    d.units = "GY";
    d.max_dose = 72.345f;
    EXPECT_EQ(tree::dose_row_tip(d),
              "PLAN  max 72.35 Gy\nclick: draw this grid, or take dose off the images\nright-click: rename or "
              "remove\nF2: rename, Delete: remove");
    // (mode before, on) → mode after: off is "Off"; on keeps a shown mode, else "Colorwash".
    const std::array<std::array<int, 3>, 8> modes{
        {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {0, 0, 0}, {3, 0, 0}, {2, 0, 0}, {1, 0, 0}}};
    for (const auto& m : modes) EXPECT_EQ(tree::mode_after_click(m[0], m[1] != 0), m[2]) << m[0] << " " << m[1];
}

// What a dose is of, from its summation type and the beam it names in its plan.
TEST(TreeDoseTexts, KindAndBeam) {
    std::vector<rtplan::PlanInfo> plans(1);
    plans[0].sop_instance_uid = "1.1";
    plans[0].label = "Plan";
    plans[0].beams.resize(2);
    plans[0].beams[0].number = 1;
    plans[0].beams[0].name = "Slope";
    plans[0].beams[1].number = 2;
    rtdose::DoseGrid d;
    d.label = "RD [BEAM] max 2.00 Gy";
    struct Case {
        const char* summation;
        std::optional<int32_t> beam;
        const char* plan;
        const char* kind;
        const char* row;
    };
    const Case cases[] = {
        {"BEAM", 1, "1.1", "BEAM 1 · Slope", "BEAM 1 · Slope · RD max 2.00 Gy ▶ plan Plan"},
        {"BEAM", 2, "1.1", "BEAM 2", "BEAM 2 · RD max 2.00 Gy ▶ plan Plan"},      // a beam without a name
        {"BEAM", 1, "9.9", "BEAM 1", "BEAM 1 · RD max 2.00 Gy ▶ (plan not loaded)"},  // its plan not loaded
        {"PLAN", std::nullopt, "1.1", "PLAN", "PLAN · RD [BEAM] max 2.00 Gy ▶ plan Plan"},
        {"", std::nullopt, "", "DOSE", "DOSE · RD [BEAM] max 2.00 Gy"},
    };
    for (const Case& c : cases) {
        d.summation_type = c.summation;
        d.referenced_beam_number = c.beam;
        d.referenced_plan_uid = c.plan;
        EXPECT_EQ(tree::dose_kind_text(d, plans), c.kind) << c.row;
        EXPECT_EQ(tree::dose_row_text(d, plans), c.row);
    }
}

// Three doses of one plan named by long UID-like file names: a plan dose and two beam doses read
// apart in the tree, as drawn at the panel's width; three that differ nowhere but in their file
// name's middle end in their place in the list.
TEST_F(TreeDoseTest, ThreeDosesOfOnePlanReadApart) {
    load_open();
    ViewerApp& a = h.app();
    auto& st = *a.model.slots[0].study;
    auto& plan = st.plans.at(0);
    ASSERT_GE(plan.beams.size(), 2u);
    const std::string stem = "RD1.2.752.243.1.1.20230308154512345.1234.56789.12345.pe101010E_o_1";
    rtdose::DoseGrid base = dose(0);
    st.doses.clear();
    for (int k = 0; k < 3; ++k) {
        rtdose::DoseGrid d = base;
        d.summation_type = k == 0 ? "PLAN" : "BEAM";
        if (k > 0) d.referenced_beam_number = plan.beams[static_cast<std::size_t>(k - 1)].number;
        d.label = fmt::format("{} [{}] max {:.2f} Gy", stem, d.summation_type, d.max_dose);
        st.doses.push_back(std::move(d));
    }
    h.frame();
    h.frame();
    auto shown = [&] {
        std::vector<std::string> out;
        for (int k = 0; k < 3; ++k) out.push_back(drawn_text(fmt::format("tree A dose row {}", k)).shown);
        return out;
    };
    const auto kinds = shown();
    EXPECT_TRUE(kinds[0].starts_with("PLAN · ")) << kinds[0];
    EXPECT_TRUE(kinds[1].starts_with(fmt::format("BEAM {} · {}", plan.beams[0].number, plan.beams[0].name)))
        << kinds[1];
    EXPECT_TRUE(kinds[2].starts_with(fmt::format("BEAM {} · {}", plan.beams[1].number, plan.beams[1].name)))
        << kinds[2];
    EXPECT_NE(kinds[0], kinds[1]);
    EXPECT_NE(kinds[1], kinds[2]);
    EXPECT_NE(kinds[0], kinds[2]);
    for (const auto& t : kinds) EXPECT_NE(t.find("\u2026"), std::string::npos) << "cut at the panel: " << t;
    EXPECT_TRUE(tip_of(h, "tree A dose row 1").starts_with(text_of("tree A dose row 1") + "\n"));

    // The same kind three times, file names that differ only in their middle.
    for (int k = 0; k < 3; ++k) {
        auto& d = st.doses[static_cast<std::size_t>(k)];
        d.summation_type = "PLAN";
        d.referenced_beam_number.reset();
        d.label = fmt::format("RD1.2.752.243.1.1.2023030815451234{}.1234.56789.12345.pe101010E_o_1", k);
    }
    h.frame();
    const auto same = shown();
    EXPECT_NE(same[0], same[1]);
    EXPECT_NE(same[1], same[2]);
    EXPECT_NE(same[0], same[2]);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(same[static_cast<std::size_t>(k)].ends_with(fmt::format("#{}", k + 1)))
            << same[static_cast<std::size_t>(k)];
}

// Beam doses as a planning system writes them (pydicom copies of the phantom's dose naming beams
// 1 and 2 in their plan reference's fraction group), read from the folder: each row names its beam.
TEST_F(TreeDoseTest, BeamDosesReadFromTheirFilesNameTheirBeams) {
    const fs::path dir = tmp / "beams";
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(phantom_dir())) fs::copy_file(e.path(), dir / e.path().filename());
    const auto r = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 -c \"import pydicom,sys\n"
                    "from pydicom.dataset import Dataset\n"
                    "from pydicom.uid import generate_uid\n"
                    "for n in (1, 2):\n"
                    "    d = pydicom.dcmread(sys.argv[1] + '/RD_synth.dcm')\n"
                    "    d.SOPInstanceUID = generate_uid(); d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID\n"
                    "    d.DoseSummationType = 'BEAM'\n"
                    "    b = Dataset(); b.ReferencedBeamNumber = n\n"
                    "    g = Dataset(); g.ReferencedFractionGroupNumber = 1; g.ReferencedBeamSequence = [b]\n"
                    "    d.ReferencedRTPlanSequence[0].ReferencedFractionGroupSequence = [g]\n"
                    "    d.save_as(sys.argv[1] + '/RD_beam%d.dcm' % n)\n"
                    "print('ok')\" {}",
                    qrv::testing::quoted(dir)));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output, "ok\n");
    h.start(dir);
    ASSERT_TRUE(h.settle());
    h.frame();
    click(h, "tree A dose 0 0");
    const auto& doses = h.app().model.slots[0].study->doses;
    ASSERT_EQ(doses.size(), 3u);
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < 3; ++i) {
        kinds.push_back(tree::dose_kind_text(doses[i], h.app().model.slots[0].study->plans));
        EXPECT_TRUE(text_of(fmt::format("tree A dose row {}", i)).starts_with(kinds.back() + " · "));
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"BEAM 1 · G000", "BEAM 2 · G090", "PLAN"}));
}

TEST_F(TreeDoseTest, ClicksSwitchTheDisplayModeAndDimTheRow) {
    load_open();
    ViewerApp& a = h.app();
    ASSERT_EQ(a.display.dose_display, 3);  // set by the load
    EXPECT_EQ(text_of("tree A dose 0 0"), "Dose (1)");
    EXPECT_EQ(text_of("tree A dose row 0"), "PLAN · RD_synth max 60.00 Gy ▶ plan DevovEredor");
    EXPECT_FALSE(drawn_text("tree A dose row 0").weak);
    const auto rev = a.model.model_revision;
    click(h, "tree A dose row 0");
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_TRUE(drawn_text("tree A dose row 0").weak);
    EXPECT_GT(a.model.model_revision, rev);
    click(h, "tree A dose row 0");
    EXPECT_EQ(a.display.dose_display, 1) << "back on as a wash, not as it was";
    EXPECT_FALSE(drawn_text("tree A dose row 0").weak);

    // Another row: displayed, and a shown mode other than Off is kept.
    add_doses({"second"});
    a.display.dose_display = 0;
    h.frame();
    click(h, "tree A dose row 1");
    EXPECT_EQ(a.model.slots[0].dose, 1u);
    EXPECT_EQ(a.display.dose_display, 1);
    a.display.dose_display = 2;
    click(h, "tree A dose row 0");
    EXPECT_EQ(a.model.slots[0].dose, 0u);
    EXPECT_EQ(a.display.dose_display, 2);
    // A row click also focuses it; a stored index past the end is pulled back to the last dose.
    ASSERT_TRUE(a.tree_ui.tree_focus);
    EXPECT_EQ(*a.tree_ui.tree_focus, (rename::RenameTarget{rename::Dose{0, 0}}));
    // The label is wider than the panel and shown cut in the middle: the hover text starts with it whole.
    EXPECT_EQ(tip_of(h, "tree A dose row 0"), text_of("tree A dose row 0") + "\n" + tree::dose_row_tip(dose(0)))
        << "also on the focused row";
    a.model.slots[0].dose = 7;
    h.frame();
    EXPECT_EQ(a.model.slots[0].dose, 1u);
}

TEST_F(TreeDoseTest, RemovalsKeepTheDisplayedGrid) {
    load_open();
    ViewerApp& a = h.app();
    add_doses({"second"});
    a.model.slots[0].dose = 1;
    // The first of two through the row menu: the second stays displayed, now at 0.
    right_click(h, "tree A dose row 0");
    click(h, "menu 🗑 Remove");
    ASSERT_EQ(a.model.slots[0].study->doses.size(), 1u);
    EXPECT_EQ(a.model.slots[0].dose, 0u);
    EXPECT_EQ(dose(0).label, "second");
    EXPECT_NE(a.display.dose_display, 0);
    // The displayed last of three: the new last is displayed.
    add_doses({"third", "fourth"});
    a.model.slots[0].dose = 2;
    a.model.object_removal = ObjectRemoval{0, 2, ObjectRemoval::Kind::Dose};
    h.frame();
    EXPECT_EQ(a.model.slots[0].dose, 1u);
    EXPECT_EQ(dose(1).label, "third");
    // Down to none: the mode goes Off and the node is gone.
    a.model.object_removal = ObjectRemoval{0, 1, ObjectRemoval::Kind::Dose};
    h.frame();
    a.model.object_removal = ObjectRemoval{0, 0, ObjectRemoval::Kind::Dose};
    h.frame();
    h.frame();
    EXPECT_TRUE(a.model.slots[0].study->doses.empty());
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_FALSE(a.frame.item_rects.count("tree A dose 0 0") && drawn("tree A dose 0 0"));
    EXPECT_FALSE(drawn("tree A dose display"));
}

TEST_F(TreeDoseTest, ReferenceMaxDragAndHover) {
    load_open();
    ViewerApp& a = h.app();
    EXPECT_EQ(text_of("tree A dose max 0 0"), "PLAN  max 60.00 Gy");
    a.model.slots[0].ref_dose = 5.0f;
    click(h, "tree A dose max button 0 0");
    EXPECT_FLOAT_EQ(a.model.slots[0].ref_dose, dose(0).max_dose);
    // Dragging far either way stops at the bounds.
    for (const float dx : {-100000.0f, 100000.0f}) {
        const auto r = rect(h, "tree A dose ref 0 0");
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
        h.frame();
        io.MouseDown[0] = true;
        h.frame();
        for (int i = 0; i < 8; ++i) {
            io.MousePos.x += dx / 8;
            h.frame();
        }
        io.MouseDown[0] = false;
        h.frame();
        io.MousePos = ImVec2(-1.0f, -1.0f);
        h.frame();
        if (dx < 0) {
            EXPECT_FLOAT_EQ(a.model.slots[0].ref_dose, 0.01f);
        } else {
            EXPECT_FLOAT_EQ(a.model.slots[0].ref_dose, 1000.0f);
        }
    }
    EXPECT_EQ(tip_of(h, "tree A dose row 0"),
              text_of("tree A dose row 0") +
                  "\nPLAN  max 60.00 Gy\nclick: draw this grid, or take dose off the images\nright-click: rename or "
                  "remove\nF2: rename, Delete: remove");
    // The rename entry opens the rename window on the dose's label.
    right_click(h, "tree A dose row 0");
    click(h, "menu ✏ Rename");
    ASSERT_TRUE(a.tree_ui.rename);
    EXPECT_EQ(a.tree_ui.rename->text, dose(0).label);
}

TEST_F(TreeDoseTest, DisplayNodeSitsUnderTheFirstWorkspaceWithADose) {
    h.start();
    ViewerApp& a = h.app();
    a.model.open[1] = true;
    a.start_load(0, phantom_dir());
    ASSERT_TRUE(h.settle());
    a.start_load(1, phantom_dir());
    ASSERT_TRUE(h.settle());
    // A's dose set aside: the node is B's.
    auto kept = std::move(a.model.slots[0].study->doses);
    a.model.slots[0].study->doses.clear();
    h.frame();
    EXPECT_TRUE(drawn("tree B dose display"));
    EXPECT_FALSE(drawn("tree A dose display"));
    // A holds a dose again: the node moves to A.
    a.model.slots[0].study->doses = std::move(kept);
    h.frame();
    EXPECT_TRUE(drawn("tree A dose display"));
    EXPECT_FALSE(drawn("tree B dose display"));

    click(h, "tree A dose display");
    EXPECT_FLOAT_EQ(a.display.dose_opacity, 0.45f);
    EXPECT_FLOAT_EQ(a.display.dose_threshold, 15.0f);
    const char* levels[] = {"107%", "100%", "95%", "90%", "80%", "70%", "50%", "30%"};
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(text_of(fmt::format("tree A iso {}", k)), levels[k]);
    EXPECT_EQ(text_of("tree A dose mode"), "Colorwash + isodose");

    // With the reference at 50 Gy the 107 % line (53.5 Gy) lies inside the 60 Gy peak; unticking
    // it empties that level's segments in every view of both workspaces.
    a.model.slots[0].ref_dose = 50.0f;
    a.model.slots[1].ref_dose = 50.0f;
    h.frame();
    h.frame();
    auto count_107 = [&] {
        std::size_t n = 0;
        for (int ws : {0, 1})
            for (const auto& v : a.model.slots[static_cast<std::size_t>(ws)].views)
                n += static_cast<std::size_t>(std::count_if(v.isodose_segments.begin(), v.isodose_segments.end(),
                                                            [](const IsoSegment& s) { return s.level == 0; }));
        return n;
    };
    ASSERT_GT(count_107(), 0u);
    click(h, "tree A iso 0");
    EXPECT_FALSE(a.display.isodose_levels[0].shown);
    h.frame();
    EXPECT_EQ(count_107(), 0u);
    for (int ws : {0, 1})
        for (const auto& v : a.model.slots[static_cast<std::size_t>(ws)].views)
            EXPECT_TRUE(std::any_of(v.isodose_segments.begin(), v.isodose_segments.end(),
                                    [](const IsoSegment& s) { return s.level == 1; }) ||
                        v.isodose_segments.empty());
}

}  // namespace
}  // namespace qrv::app::testing
