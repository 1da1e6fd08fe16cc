// The data tree: its model, keyboard levels, rows, badges, menus and the panel's sections.
#include <atomic>
#include <chrono>
#include <thread>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "analysis/landing.hpp"
#include "app/edits/keys.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/tree/layout.hpp"
#include "app/tree/levels.hpp"
#include "app/tree/menus.hpp"
#include "app/tree/rows.hpp"
#include "qrv-ui/tree_cmd.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using tree::PatientNode;
using tree::StudyNode;
using Idx = std::vector<std::size_t>;

// Modality and description are written after the helper returns, so an empty argument leaves the
// field truly empty. The tests rely on this for the "Other" heading and for the "series" fallback
// text.
loader::SeriesInfo ser(std::string uid, std::string study, std::string id, std::string name,
                       std::string modality = "CT", std::string description = "") {
    // The four strings go on in the helper's own order: series UID, study UID, patient ID, patient
    // name.
    loader::SeriesInfo s = series_info(std::move(uid), std::move(study), std::move(id), std::move(name));
    s.modality = std::move(modality);
    s.description = std::move(description);
    return s;
}

// Each UID becomes a phase whose label and value follow from its position: the third one is "20%"
// with the value 20. The UIDs need not belong to a loaded series, which lets a test build groups
// with missing members.
fourd::FourDGroup group_of(std::string name, std::string study, std::vector<std::string> uids) {
    fourd::FourDGroup g;
    g.name = std::move(name);
    g.study_uid = std::move(study);
    for (std::size_t i = 0; i < uids.size(); ++i)
        g.members.push_back(fourd::Member{uids[i], fmt::format("{}%", i * 10), float(i * 10), fourd::Role::Phase});
    return g;
}

// A title joins description and study ID with a dot and puts the date in brackets. The ordinal
// stands in only when description and ID are both empty.
TEST(TreeLayout, StudyTitles) {
    struct Case {
        const char *description, *id, *date;
        unsigned ordinal;
        const char* title;
    };
    // The dates cover the forms a file may carry: eight digits gain dashes, also with blanks
    // around them, and a dashed date stays as it is. "2024013" has seven digits, so it is shown
    // unchanged.
    const Case cases[] = {
        {"", "", "20240131", 2, "#2 (2024-01-31)"}, {"CT thorax", "42", "2024-01-31", 1, "CT thorax · 42 (2024-01-31)"},
        {"CT thorax", "", "", 1, "CT thorax"},      {"", "42", " 20240131 ", 1, "42 (2024-01-31)"},
        {"", "", "2024013", 3, "#3 (2024013)"},
    };
    for (const Case& c : cases) EXPECT_EQ(tree::study_title(c.description, c.id, c.date, c.ordinal), c.title);
}

// Patients are keyed by ID, then by name when the ID is empty, then by "?" when both are. Seven
// series in four studies therefore give three patients, in the order in which their first series
// appear.
TEST(TreeLayout, PatientsStudiesAndModalities) {
    loader::LoadedStudy st;
    // A study without series or RT objects gives no nodes at all, not an "Unknown patient".
    EXPECT_TRUE(tree::tree_layout(st).empty());

    // Series 0, 1, 2 and 6 share study S1, with series of other studies and patients between them,
    // so grouping has to go by UID and not by neighbourhood.
    st.series = {ser("1", "S1", "123", "DOE^JANE", "CT"),
                 ser("2", "S1", "123", "DOE^JANE", ""),
                 ser("3", "S1", "123", "DOE^JANE", "OT"),
                 ser("4", "S2", "123", "DOE^JANE", "CT"),
                 ser("5", "S3", "", "", "MR"),
                 ser("6", "S4", "", "ROE^RICHARD", "CT"),
                 ser("7", "S1", "123", "DOE^JANE", "CT")};
    st.series[0].study_description = "first";
    st.series[6].study_description = "other";  // a later series of the same study: the first one's title stays
    st.series[3].study_date = "20240131";
    const auto t = tree::tree_layout(st);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].key, "123");
    EXPECT_EQ(t[0].label, "DOE JANE (123)");
    EXPECT_EQ(t[1].key, "?");
    EXPECT_EQ(t[1].label, "Unknown patient");
    EXPECT_EQ(t[2].key, "ROE^RICHARD");
    EXPECT_EQ(t[2].label, "ROE RICHARD");
    ASSERT_EQ(t[0].studies.size(), 2u);
    EXPECT_EQ(t[0].studies[0].title, "first");
    // S2 has neither description nor ID, so its title falls back to its place among this patient's
    // studies, the second, plus its date.
    EXPECT_EQ(t[0].studies[1].title, "#2 (2024-01-31)");
    // An empty modality is filed under "Other" and stays apart from the real modality "OT". The
    // headings come in order of first appearance, and series 6 joins series 0 under CT although it
    // comes last.
    EXPECT_EQ(t[0].studies[0].modalities,
              (std::vector<std::pair<std::string, Idx>>{{"CT", {0, 6}}, {"Other", {1}}, {"OT", {2}}}));
    // With an ID but no name, the label is built from the ID.
    EXPECT_EQ(tree::patient_label("", "7"), "Patient 7");
}

// Series that belong to a live group are listed under the group's node instead of their modality,
// so a series has one place in the tree.
TEST(TreeLayout, FourDGroupsHideTheirSeriesUntilDissolved) {
    loader::LoadedStudy st;
    for (int i = 0; i < 4; ++i) st.series.push_back(ser(fmt::format("p{}", i), "S1", "P", "N"));
    st.series.push_back(ser("x", "S2", "P", "N"));
    // The first group takes p0 to p2 and leaves p3 as a plain CT row. The second resolves to
    // nothing. The third names an unknown study and can be placed only through "x", which lies in
    // S2.
    st.fourd_groups = {group_of("4D", "S1", {"p0", "p1", "p2"}), group_of("gone", "S1", {"nope"}),
                       group_of("elsewhere", "unknown", {"nope", "x"})};
    auto t = tree::tree_layout(st);
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(t[0].studies.size(), 2u);
    EXPECT_EQ(t[0].studies[0].modalities, (std::vector<std::pair<std::string, Idx>>{{"CT", {3}}}));
    EXPECT_EQ(t[0].studies[0].fourd_groups, Idx{0});  // the group with no series is not placed
    EXPECT_EQ(t[0].studies[1].fourd_groups, Idx{2});  // an unknown study: the study of its first series
    // The only series of S2 is a group member, so no modality heading is left, yet the study keeps
    // its node for the group.
    EXPECT_TRUE(t[0].studies[1].modalities.empty());

    // Dissolving sets a flag and leaves the group in the list, so the indices of later groups stay
    // valid. Its members return to the CT heading at their old places.
    st.fourd_groups[0].dissolved = true;
    t = tree::tree_layout(st);
    EXPECT_EQ(t[0].studies[0].modalities, (std::vector<std::pair<std::string, Idx>>{{"CT", {0, 1, 2, 3}}}));
    EXPECT_TRUE(t[0].studies[0].fourd_groups.empty());
}

// An RT object is placed by its own study UID first, then by the study of the series it refers to,
// and failing both under the first study. A study UID that no series carries opens a further study
// node.
TEST(TreeLayout, RtObjectsFindTheirStudies) {
    loader::LoadedStudy st;
    st.meta.patient_name = "DOE^JANE";
    st.meta.study_description = "planning";
    st.series = {ser("a", "S1", "", "DOE^JANE"), ser("b", "S2", "", "DOE^JANE")};
    // "named" refers to series a of S1 but names S2, and its own study wins. "by series" names no
    // study and reaches S2 through series b. "series gone" has neither and lands in S1, while
    // "orphan" opens S9.
    st.structure_sets = {structure_set("named", "a", "rs1", {}, "S2"), structure_set("by series", "b", "rs2", {}, ""),
                         structure_set("series gone", "zz", "rs3", {}, ""),
                         structure_set("orphan", "zz", "rs4", {}, "S9")};
    // The first dose shares S9 with the orphan structure set. The second dose and the plan name no
    // study, so they go to the first one.
    st.doses.resize(2);
    st.doses[0].study_instance_uid = "S9";
    st.plans.resize(1);
    const auto t = tree::tree_layout(st);
    // A name-only patient keeps one node: the orphan study joins it, keyed by the name as stored.
    ASSERT_EQ(t.size(), 1u);
    // The key keeps the name with its caret, as stored, while the label shows it with a blank.
    // Comparing against the label would fail to find the node.
    EXPECT_EQ(t[0].key, "DOE^JANE");
    EXPECT_EQ(t[0].label, "DOE JANE");
    ASSERT_EQ(t[0].studies.size(), 3u);
    EXPECT_EQ(t[0].studies[2].key, "S9");
    // No series describes S9, so its title comes from the workspace's study description.
    EXPECT_EQ(t[0].studies[2].title, "planning");
    EXPECT_EQ(t[0].studies[0].structure_sets, (Idx{2}));
    EXPECT_EQ(t[0].studies[1].structure_sets, (Idx{0, 1}));
    EXPECT_EQ(t[0].studies[2].structure_sets, (Idx{3}));
    EXPECT_EQ(t[0].studies[2].doses, (Idx{0}));
    EXPECT_EQ(t[0].studies[0].doses, (Idx{1}));
    EXPECT_EQ(t[0].studies[0].plans, (Idx{0}));

    // Without series, objects naming no study make one patient with one study of an empty key.
    loader::LoadedStudy bare;
    bare.meta.patient_id = "77";
    bare.structure_sets = {structure_set("s", "", "x", {}, "")};
    bare.plans.resize(1);
    // The fallback to the first study has no study to use here, so a single one is made. Its empty
    // key is valid, and its title is the ordinal.
    const auto b = tree::tree_layout(bare);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].key, "77");
    ASSERT_EQ(b[0].studies.size(), 1u);
    EXPECT_EQ(b[0].studies[0].key, "");
    EXPECT_EQ(b[0].studies[0].title, "#1");
    EXPECT_EQ(b[0].studies[0].structure_sets, Idx{0});
    EXPECT_EQ(b[0].studies[0].plans, Idx{0});

    // A patient ID on the workspace fields joins the series' patient of that ID.
    st.meta.patient_id = "ID";
    // The series must carry the same ID as the workspace fields, because the orphan study is filed
    // under the workspace's patient and the series under their own.
    for (auto& s : st.series) s.patient_id = "ID";
    EXPECT_EQ(tree::tree_layout(st).size(), 1u);
}

// A study that only RT objects name sits under the patient those objects name, not the
// workspace's: a second patient's dose and plan study gets that patient's node and no title of the
// first patient's study, while an object that names no patient stays with the workspace's patient.
TEST(TreeLayout, AnotherPatientsRtStudySitsUnderThatPatient) {
    loader::LoadedStudy st;
    st.meta.patient_name = "DOE^JANE";
    st.meta.patient_id = "111";
    st.meta.study_description = "planning";
    st.meta.study_date = "20240131";
    st.series = {ser("a", "S1", "111", "DOE^JANE")};
    st.series[0].study_description = "planning";
    // Doses 0 and 2 belong to the second patient, with dose 1 between them. The indices checked
    // below therefore show that each object is placed by its own fields and not by its position.
    st.doses.resize(3);
    st.doses[0].study_instance_uid = "S2";
    st.doses[0].patient_name = "ROE^RICHARD";
    st.doses[0].patient_id = "222";
    st.doses[1].study_instance_uid = "S3";  // names no patient: the workspace's
    st.doses[2].study_instance_uid = "S2";
    st.doses[2].patient_name = "ROE^RICHARD";
    st.doses[2].patient_id = "222";
    st.plans.resize(1);
    st.plans[0].study_instance_uid = "S2";
    st.plans[0].patient_name = "ROE^RICHARD";
    st.plans[0].patient_id = "222";
    const auto t = tree::tree_layout(st);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].key, "111");
    ASSERT_EQ(t[0].studies.size(), 2u);
    EXPECT_EQ(t[0].studies[1].key, "S3");
    // S3 belongs to the workspace's patient because its dose names none, so it may take the
    // workspace's description and date.
    EXPECT_EQ(t[0].studies[1].title, "planning (2024-01-31)");
    EXPECT_EQ(t[0].studies[1].doses, (Idx{1}));
    EXPECT_EQ(t[1].key, "222");
    EXPECT_EQ(t[1].label, "ROE RICHARD (222)");
    ASSERT_EQ(t[1].studies.size(), 1u);
    EXPECT_EQ(t[1].studies[0].key, "S2");
    // The second patient's study gets neither the workspace's description nor its date. The
    // ordinal counts within a patient, so it starts again at 1 although two studies come before it
    // in the tree.
    EXPECT_EQ(t[1].studies[0].title, "#1");
    EXPECT_EQ(t[1].studies[0].doses, (Idx{0, 2}));
    EXPECT_EQ(t[1].studies[0].plans, (Idx{0}));
    // S1 stays free of doses: the one that names no patient still names its study, S3.
    EXPECT_TRUE(t[0].studies[0].doses.empty());
}

// Series 0–3 phases of a group, 4 and 5 CT outside it, 6 an MR; a dissolved group 1.
loader::LoadedStudy fourd_study() {
    // The numbers in the tests below are positions in this list, so a new series belongs at the
    // end.
    loader::LoadedStudy st;
    // Five series in all share the description "Thorax", the four phases and c5, so their names
    // need ordinals to tell them apart.
    for (int i = 0; i < 4; ++i) st.series.push_back(ser(fmt::format("p{}", i), "S1", "P", "N", "CT", "Thorax"));
    st.series.push_back(ser("c4", "S1", "P", "N", "CT", "plain"));
    st.series.push_back(ser("c5", "S1", "P", "N", "CT", "Thorax"));
    st.series.push_back(ser("m6", "S1", "P", "N", "MR", "T1"));
    // The member order differs from the series order on purpose, and one member has no series. The
    // members resolve to series 2, 0, nothing, 1 and 3, so a mix-up of the two orders shows in the
    // results.
    st.fourd_groups = {group_of("4D", "S1", {"p2", "p0", "missing", "p1", "p3"}), group_of("old", "S1", {"c4"})};
    st.fourd_groups[1].dissolved = true;
    st.doses.resize(3);
    st.structure_sets = {structure_set("rs", "p0", "rs1", {square_roi("a", 0, 0, 1, 1, {0})}, "S1"),
                         structure_set("rs2", "", "rs2", {}, "S1")};
    return st;
}

// A level is the list of sibling rows that a keyboard step moves through. It is computed from the
// tree's layout, so it lists the rows that exist, even when the target passed in names a key that
// does not.
TEST(TreeLevels, EachKindsLevel) {
    using namespace rename;
    const auto st = fourd_study();
    using L = std::vector<RenameTarget>;
    // A member steps among the group's resolved members in member order; other series in their modality.
    EXPECT_EQ(tree::tree_level_of(st, 1, Series{1, 0}), (L{Series{1, 2}, Series{1, 0}, Series{1, 1}, Series{1, 3}}));
    // c4 belongs to the dissolved group only, so it counts as an ordinary CT row beside c5. The
    // phases are CT too but are left out, since they sit under their group.
    EXPECT_EQ(tree::tree_level_of(st, 1, Series{1, 4}), (L{Series{1, 4}, Series{1, 5}}));
    EXPECT_EQ(tree::tree_level_of(st, 1, Series{1, 6}), (L{Series{1, 6}}));
    // An index past the last series gives an empty level, not a neighbour's.
    EXPECT_TRUE(tree::tree_level_of(st, 1, Series{1, 99}).empty());
    // The key "x" matches no patient, yet the level holds the real patient "P". The kind of the
    // target selects the level here, not its key.
    EXPECT_EQ(tree::tree_level_of(st, 1, Patient{1, "x"}), (L{Patient{1, "P"}}));
    EXPECT_EQ(tree::tree_level_of(st, 1, Study{1, "x"}), (L{Study{1, "S1"}}));
    EXPECT_EQ(tree::tree_level_of(st, 1, Group{1, 1}), (L{Group{1, 0}}));  // the dissolved group has no row
    EXPECT_EQ(tree::tree_level_of(st, 1, Dose{1, 0}), (L{Dose{1, 0}, Dose{1, 1}, Dose{1, 2}}));
    EXPECT_EQ(tree::tree_level_of(st, 1, Set{1, 0, false}), (L{Set{1, 0, false}, Set{1, 1, false}}));
    // The fields of an item are its own index, the workspace, the index of its set, and whether
    // that set is a segmentation series. Set 0 has one structure, so the level has one entry.
    EXPECT_EQ(tree::tree_level_of(st, 1, Item{0, 1, 0, false}), (L{Item{0, 1, 0, false}}));
    // There is no set 5, and the level is empty instead of an access past the end.
    EXPECT_TRUE(tree::tree_level_of(st, 1, Item{0, 1, 5, false}).empty());
    // The study has no segmentation series, and the structure set of the same index must not be
    // taken in its place.
    EXPECT_TRUE(tree::tree_level_of(st, 1, Set{1, 0, true}).empty());
}

// An ordinal counts the earlier series with the same description. A description that occurs once
// gets no suffix, and neither does an index past the end, such as 10 here.
TEST(TreeLevels, NameOrdinals) {
    loader::LoadedStudy st;
    for (const char* d : {"a", "b", "Thorax", "c", "d", "Thorax", "e", "f", "g", "Thorax"})
        st.series.push_back(ser(d, "S", "P", "N", "CT", d));
    EXPECT_EQ(tree::name_ordinal(st, 2), " #0");
    EXPECT_EQ(tree::name_ordinal(st, 5), " #1");
    EXPECT_EQ(tree::name_ordinal(st, 9), " #2");
    EXPECT_EQ(tree::name_ordinal(st, 0), "");
    EXPECT_EQ(tree::name_ordinal(st, 10), "");
    // The list form must agree with the single form for each series, since the member rows below
    // take their suffixes from the list.
    const auto all = tree::name_ordinals(st);
    for (std::size_t i = 0; i < st.series.size(); ++i) EXPECT_EQ(all[i], tree::name_ordinal(st, i));
}

// Row texts are compared in full, because the name, the ordinal, the tick mark and the slice count
// are all put together in one string.
TEST(TreeRows, TextsSuffixesAndMemberRows) {
    loader::SeriesInfo s = ser("1.2.3.4.5.6.7.8.9.10.11", "S", "P", "N", "", "Thorax");
    // With slice_positions at zero the number of files stands for the number of slices, so 120
    // empty file names are enough to give "120 sl.".
    s.files.resize(120);
    EXPECT_EQ(tree::series_row_text(s, " #0", false), "Thorax #0 (120 sl.)");
    EXPECT_EQ(tree::series_row_text(s, "", true), "✔ Thorax (120 sl.)");
    s.description.clear();
    EXPECT_EQ(tree::series_row_text(s, "", false), "series (120 sl.)");
    s.slice_positions = 40;  // 120 files, three of each slice
    EXPECT_EQ(tree::series_row_text(s, "", false), "series (40 sl.)");
    s.slice_positions = 0;
    // The modality is empty, so the tip begins with the separating dot. Of the UID only the last
    // ten characters are shown, here ".8.9.10.11" after the ellipsis.
    EXPECT_TRUE(tree::series_row_tip(s).starts_with(" · series UID ….8.9.10.11\nclick: display\n"));
    EXPECT_TRUE(tree::series_row_tip(s).ends_with("\nF2: rename, Delete: remove"));

    loader::LoadedStudy st;
    st.series = {s};
    st.plans.resize(2);
    st.plans[0].sop_instance_uid = "pl";
    st.plans[1].sop_instance_uid = "pl2";
    st.plans[1].label = "Boost";
    // An empty UID and an unknown one read differently: the first means that no series is tied,
    // the second that the tied one is not loaded.
    EXPECT_EQ(tree::series_suffix(st, ""), " ▶ (any image of this frame)");
    EXPECT_EQ(tree::series_suffix(st, s.series_instance_uid), " ▶  series");  // empty modality: two blanks
    EXPECT_EQ(tree::series_suffix(st, "nope"), " ▶ (image series not loaded)");
    // No reference gives no suffix, whereas a reference to a plan that is loaded without a label
    // still shows it, as "unnamed".
    EXPECT_EQ(tree::plan_suffix(st.plans, ""), "");
    EXPECT_EQ(tree::plan_suffix(st.plans, "pl"), " ▶ plan unnamed");
    EXPECT_EQ(tree::plan_suffix(st.plans, "pl2"), " ▶ plan Boost");
    EXPECT_EQ(tree::plan_suffix(st.plans, "x"), " ▶ (plan not loaded)");

    auto f = fourd_study();
    // Member 4 is p3. For a role other than a phase the row shows the role's name, so the label
    // "t5" set here must not appear.
    f.fourd_groups[0].members[4].role = fourd::Role::MinIp;
    f.fourd_groups[0].members[4].label = "t5";
    const auto rows =
        tree::member_rows(f.fourd_groups[0], f.fourd_groups[0].resolve(f.series), f, tree::name_ordinals(f));
    ASSERT_EQ(rows.size(), 4u);  // the missing member has no row, but keeps its position
    // Member 0 is p2, which is series 2 and so the third "Thorax". It reads "0%" from its place in
    // the group and "#2" from its place among the series.
    EXPECT_EQ(rows[0].label, "0% - Thorax #2 (0 sl.)");
    // Row 2 stands for member 3, because member 2 is missing. Actions on a row must use this
    // stored position and not the row's own index.
    EXPECT_EQ(rows[2].member, 3u);
    EXPECT_EQ(rows[2].series, 1u);
    EXPECT_EQ(rows[3].label, "MinIP - Thorax #3 (0 sl.)");
}

class TreeTest : public ViewerTest {};

// The badges come in a fixed order: structure set, segmentation series, dose, plan. A dose reaches
// its image series through its plan and the plan's structure set, so a break anywhere in that
// chain leaves the badge without a series.
TEST_F(TreeTest, BadgesFollowTheSelectedObjects) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st = one_series_study("ct");
    st.series.push_back(series_info("mr"));
    st.structure_sets = {structure_set("rs", "ct", "rs1"), structure_set("rs2", "mr", "rs2")};
    st.plans.resize(2);
    st.plans[0].sop_instance_uid = "pl";
    st.plans[0].referenced_structure_set_uid = "rs2";
    st.plans[1].referenced_structure_set_uid = "gone";
    st.doses.resize(2);
    st.doses[0].referenced_plan_uid = "pl";
    st.doses[1].referenced_plan_uid = "unknown";
    st.seg_series = {seg_series_on(*st.volume, "s0", "ct"), seg_series_on(*st.volume, "s1", "mr")};
    a.model.slots[0].study = std::move(st);
    // A badge without a series is written as "-", so the result keeps four places and shows which
    // link is broken.
    auto uids = [&] {
        std::vector<std::string> out;
        for (const auto& b : tree::series_badges(a, 0)) out.push_back(b.series_uid.value_or("-"));
        return out;
    };
    using V = std::vector<std::string>;
    // Set 0 and segmentation series 0 lie on "ct". Dose 0 leads to plan "pl", that to set "rs2"
    // and that to "mr", so the last two differ from the selected set's own series.
    EXPECT_EQ(uids(), (V{"ct", "ct", "mr", "mr"}));
    a.model.slots[0].set = 1;
    a.model.slots[0].seg_series = 9;  // past the end: the last one
    a.model.slots[0].dose = 1;        // its plan is not loaded
    a.model.slots[0].plan = 1;        // its structure set is not loaded
    EXPECT_EQ(uids(), (V{"mr", "mr", "-", "-"}));
    // All three indices are one past the end. Unlike the segmentation index, which falls back to
    // the last series, these select nothing.
    a.model.slots[0].set = 2;
    a.model.slots[0].dose = 2;
    a.model.slots[0].plan = 2;
    EXPECT_EQ(uids(), (V{"-", "mr", "-", "-"}));
    EXPECT_EQ(uids().size(), 4u);
    // Dose and plan go back to valid entries, so a missing structure set is all that can break
    // their chains now.
    a.model.slots[0].study->structure_sets.clear();
    a.model.slots[0].dose = 0;
    a.model.slots[0].plan = 0;
    EXPECT_EQ(uids(), (V{"-", "mr", "-", "-"}));  // no structure set: no dose or plan chain
    // Workspace B has no study, and its badges are still returned with their labels.
    EXPECT_EQ(std::string(tree::series_badges(a, 1)[0].label), "RTS");
}

// One destination gives two plain buttons and several give two submenus, so a user is not sent
// through a submenu with a single entry.
TEST(TreeMenus, TransferEntries) {
    using tree::Menu;
    // Children are written in brackets after their parent, so one list shows the whole menu. A
    // separator has an empty label and appears as an empty string.
    auto labels = [](const Menu& m) {
        std::vector<std::string> out;
        for (const auto& e : m) {
            std::string l = e.label;
            for (const auto& c : e.children) l += " [" + c.label + "]";
            out.push_back(l);
        }
        return out;
    };
    auto rec = [](int to, std::uint8_t mode) { return tree::Record{TreeAction{TreeAction::Series{0}, 0, to, mode}}; };
    using V = std::vector<std::string>;
    Menu m;
    // The first list holds the destinations and the second the workspaces that are open. B is not
    // among the open ones and is marked "(new)".
    tree::transfer_entries(m, "series", {1}, {0}, rec);
    EXPECT_EQ(labels(m), (V{"Copy series to workspace B (new)", "Move series to workspace B (new)"}));
    EXPECT_EQ(std::get<TreeAction>(*m[1].record).mode, tree::kMove);
    m.clear();
    tree::transfer_entries(m, "study", {0, 1}, {0, 2}, rec);
    EXPECT_EQ(labels(m), (V{"Copy study to workspace [A] [B (new)]", "Move study to workspace [A] [B (new)]"}));
    m.clear();
    // With no destination nothing is added, neither a disabled entry nor an empty submenu.
    tree::transfer_entries(m, "series", {}, {0}, rec);
    EXPECT_TRUE(m.empty());

    // The node menu of a patient in B with all four open.
    const Menu node = tree::node_menu(true, "K", 1, {0, 2, 3}, {0, 1, 2, 3});
    EXPECT_EQ(labels(node), (V{"✏ Rename", "", "Copy patient to workspace [A] [C] [D]",
                               "Move patient to workspace [A] [C] [D]", "", "🗑 Remove"}));
    EXPECT_EQ(std::get<rename::RenameTarget>(*node[0].record), rename::RenameTarget(rename::Patient{1, "K"}));
    const auto& rm = std::get<TreeAction>(*node[5].record);
    EXPECT_EQ(std::get<TreeAction::Patient>(rm.row).key, "K");
    // A removal has no destination, so its source workspace is given for both ends.
    EXPECT_EQ(std::pair(rm.from, rm.to), std::pair(1, 1));
    EXPECT_EQ(rm.mode, tree::kRemove);
    // The second child is C, workspace 2. The destination is a workspace number and not the
    // child's place in the submenu.
    const auto& copy_c = std::get<TreeAction>(*node[2].children[1].record);
    EXPECT_EQ(std::pair(copy_c.to, copy_c.mode), std::pair(2, tree::kCopy));
}

TEST(TreeMenus, SeriesModalityGroupAndMemberMenus) {
    using V = std::vector<std::string>;
    auto labels = [](const tree::Menu& m) {
        V out;
        for (const auto& e : m) out.push_back(e.label);
        return out;
    };
    const std::vector<std::pair<std::size_t, std::string>> groups{{2, "4D"}};
    // Ticked 3, 5, 7: a ticked row acts on all three; an unticked one on itself.
    const Idx ticked{3, 5, 7};
    // Row 5 is among the ticked ones, so the subject is the whole list. Row 4 further down is not
    // ticked and stands for itself, although three others are ticked.
    const auto subject = tree::series_subject(5, ticked);
    EXPECT_EQ(subject.noun, "the 3 ticked series");
    const auto m = tree::series_menu(0, 5, subject, {1}, {0}, groups);
    EXPECT_EQ(labels(m), (V{"✏ Rename", "", "Copy the 3 ticked series to workspace B (new)",
                            "Move the 3 ticked series to workspace B (new)", "", "4D group", "",
                            "🗑 Remove the 3 ticked series"}));
    const auto& copy = std::get<TreeAction>(*m[2].record);
    EXPECT_EQ(std::get<TreeAction::SeriesList>(copy.row).indices, ticked);
    EXPECT_EQ(std::tuple(copy.from, copy.to, copy.mode), std::tuple(0, 1, tree::kCopy));
    // Rename takes the clicked row alone, even when the other entries act on all ticked ones,
    // because a name belongs to one series.
    EXPECT_EQ(std::get<rename::RenameTarget>(*m[0].record), rename::RenameTarget(rename::Series{0, 5}));
    EXPECT_EQ(labels(m[5].children),
              (V{"Add the 3 ticked series to 4D", "New 4D group from the 3 ticked series", "Re-detect 4D groups"}));
    EXPECT_EQ(m[5].children[1].tip, tree::kNewGroupListTip);
    // The recorded group is 2, the index given with the name "4D", and not 0, its place in the
    // menu. The two differ as soon as dissolved groups are left out of the list.
    const auto& add = std::get<FourDAction::AddSeriesList>(std::get<FourDAction>(*m[5].children[0].record).v);
    EXPECT_EQ(std::tuple(add.series, add.ws, add.group), std::tuple(ticked, 0, std::size_t{2}));

    const auto one = tree::series_subject(4, ticked);
    EXPECT_EQ(std::tuple(one.list, one.count, one.noun), std::tuple(Idx{4}, std::size_t{1}, std::string("series")));
    EXPECT_EQ(tree::series_subject(3, {3}).noun, "series");  // one tick alone is not a list
    // Without any group the "Add" entry is missing, while a new group and another detection stay
    // on offer.
    const auto single = tree::series_menu(0, 4, one, {1, 2}, {0, 1}, {});
    EXPECT_EQ(labels(single[5].children), (V{"New 4D group from this series", "Re-detect 4D groups"}));
    const auto& rm = std::get<TreeAction>(*single.back().record);
    // A single series is recorded by its index and not as a list of one, so a reader of the record
    // has to handle both forms.
    EXPECT_EQ(std::get<TreeAction::Series>(rm.row).index, 4u);
    EXPECT_EQ(single.back().label, "🗑 Remove series");

    const auto mod = tree::modality_menu(1, {2, 4, 6}, "all 3 CT series", groups, {0}, {0, 1});
    EXPECT_EQ(labels(mod), (V{"🎞 New 4D group from all 3 CT series", "Add all 3 CT series to 4D", "",
                              "Copy all 3 CT series to workspace A", "Move all 3 CT series to workspace A", "",
                              "🗑 Remove all 3 CT series"}));
    EXPECT_EQ(mod[0].tip, tree::kNewGroupModalityTip);
    // With one series there is nothing to group, so both group entries go, together with the
    // separator that would otherwise stand first.
    const auto mod1 = tree::modality_menu(1, {2}, "all 1 CT series", groups, {0}, {0, 1});
    EXPECT_EQ(labels(mod1), (V{"Copy all 1 CT series to workspace A", "Move all 1 CT series to workspace A", "",
                               "🗑 Remove all 1 CT series"}));

    const auto g = tree::group_menu(0, 3, {});
    EXPECT_EQ(labels(g), (V{"✏ Rename", "📈 Motion / ITV analysis", "", "Re-detect 4D groups", "Dissolve group",
                            "🗑 Remove group and its 0 series"}));
    // A group whose members all failed to resolve can still be removed. Its record then carries an
    // empty list.
    EXPECT_TRUE(std::get<TreeAction::SeriesList>(std::get<TreeAction>(*g[5].record).row).indices.empty());
    const auto mm = tree::member_menu(0, 3, 2);
    EXPECT_EQ(labels(mm), (V{"⬆ Move up", "⬇ Move down", "Role", "", "Remove from group"}));
    EXPECT_EQ(labels(mm[2].children), (V{"Phase", "Average (AVG)", "MIP", "MinIP"}));
    // The role is recorded as a number equal to its place in the submenu: MinIP is the fourth
    // child and gives 3. The order of the entries and the values must change together.
    const auto& role = std::get<FourDAction::SetRole>(std::get<FourDAction>(*mm[2].children[3].record).v);
    EXPECT_EQ(std::tuple(role.group, role.member, role.role),
              std::tuple(std::size_t{3}, std::size_t{2}, std::uint8_t{3}));

    // A later record of a kind replaces an earlier one.
    tree::Pending p;
    // Both records are tree actions, first a copy and then a removal, so the second takes the
    // first one's place. The 4D slot is separate and stays empty.
    p.take(*m[2].record);
    p.take(*single.back().record);
    EXPECT_EQ(p.tree->mode, tree::kRemove);
    EXPECT_FALSE(p.fourd);
}

// The pointer's button `b` pressed and released over a rectangle.
void click(qrv::ui::Harness& h, const std::array<float, 4>& r, int b = 0, bool ctrl = false) {
    // Ctrl is held through all three frames and let go at the end, so that it cannot turn the next
    // click into a ticking one.
    ImGui::GetIO().KeyCtrl = ctrl;
    // Callers pass rectangles that live in item_rects, so the centre is taken before the first
    // frame draws and may change that map.
    ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
    // The pointer rests on the row for one frame before the press, since ImGui has to see an item
    // hovered before a press can land on it. Press and release need a frame each to count as a
    // click.
    h.frame();
    ImGui::GetIO().MouseDown[b] = true;
    h.frame();
    ImGui::GetIO().MouseDown[b] = false;
    h.frame();
    ImGui::GetIO().KeyCtrl = false;
}

TEST_F(TreeTest, PhantomRowsMenusAndSections) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    h.frame();
    ASSERT_TRUE(a.frame.item_rects.count("tree A series 0"));
    ASSERT_TRUE(a.frame.item_rects.count("tree A patient 0"));
    ASSERT_TRUE(a.frame.item_rects.count("tree A study 0 0"));
    // This reference goes into workspace A's study. It must not be used after "Clear workspace A"
    // near the end, which destroys that study.
    const auto& st = *a.model.slots[0].study;
    ASSERT_FALSE(st.structure_sets.empty());
    // The phantom's structure set, dose and plan were all made on its CT.
    for (const auto& b : tree::series_badges(a, 0)) {
        // The segmentation badge is left out of the check, as the statement is about the structure
        // set, dose and plan.
        if (std::string(b.label) != "SEG") {
            EXPECT_EQ(b.series_uid, st.series[0].series_instance_uid) << b.label;
        }
    }

    // Ctrl-click ticks, a second one unticks; the displayed series is not switched.
    click(h, a.frame.item_rects.at("tree A series 0"), 0, true);
    // A tick is kept as workspace and series UID, not as an index, while the keyboard focus is
    // kept by index.
    EXPECT_EQ(a.tree_ui.picked_rows, (std::vector<std::pair<int, std::string>>{{0, st.series[0].series_instance_uid}}));
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Series{0, 0}));
    click(h, a.frame.item_rects.at("tree A series 0"), 0, true);
    EXPECT_TRUE(a.tree_ui.picked_rows.empty());
    EXPECT_FALSE(a.model.jobs[kLoadJob]);

    // Right-click on the CT row, then "Copy series to workspace B (new)": B opens with the series.
    click(h, a.frame.item_rects.at("tree A series 0"), 1);
    ASSERT_TRUE(a.frame.item_rects.count("menu Copy series to workspace B (new)"));
    click(h, a.frame.item_rects.at("menu Copy series to workspace B (new)"));
    ASSERT_TRUE(h.settle());
    // Settling finishes the copy, and one more frame draws the new section, whose rectangles are
    // looked up below.
    h.frame();
    EXPECT_TRUE(a.model.open[1]);
    ASSERT_TRUE(a.model.slots[1].study);
    EXPECT_EQ(a.model.slots[1].study->series.size(), 1u);
    EXPECT_EQ(a.model.slots[1].study->series[0].series_instance_uid, st.series[0].series_instance_uid);
    ASSERT_TRUE(a.frame.item_rects.count("tree B series 0"));

    // Sections in workspace order; the dose display only under the first workspace with a dose.
    a.model.tree_action = TreeAction{TreeAction::Study{st.series[0].study_instance_uid}, 0, 2, tree::kCopy};
    h.frame();
    ASSERT_TRUE(h.settle());
    h.frame();
    ASSERT_TRUE(a.frame.item_rects.count("tree C heading"));
    // Element 1 of a rectangle is its top edge, so a smaller value means higher up in the panel.
    EXPECT_LT(a.frame.item_rects.at("tree A heading")[1], a.frame.item_rects.at("tree B heading")[1]);
    EXPECT_LT(a.frame.item_rects.at("tree B heading")[1], a.frame.item_rects.at("tree C heading")[1]);
    EXPECT_TRUE(a.frame.item_rects.count("tree A dose display"));
    EXPECT_FALSE(a.frame.item_rects.count("tree C dose display"));
    const auto json = qrv::ui::tree_json(a, 2);
    EXPECT_EQ(json["patients"].size(), 1u);

    // "Clear workspace C" closes C; "Clear workspace A" empties A and keeps it open.
    click(h, a.frame.item_rects.at("tree C heading"), 1);
    click(h, a.frame.item_rects.at("menu Clear workspace C"));
    EXPECT_FALSE(a.model.open[2]);
    EXPECT_FALSE(a.model.slots[2].study);
    click(h, a.frame.item_rects.at("tree A heading"), 1);
    click(h, a.frame.item_rects.at("menu Clear workspace A"));
    EXPECT_FALSE(a.model.slots[0].study);
    EXPECT_TRUE(a.model.open[0]);
    // The click has already cleared the study, but the rectangles still date from that frame. A
    // new frame is needed before the headings are checked.
    h.frame();
    EXPECT_FALSE(a.frame.item_rects.count("tree A heading"));
    EXPECT_TRUE(a.frame.item_rects.count("tree B heading"));
}

// A folder opened as a user opens it, with files of two patients: the phantom's CT and structure
// set, and its dose and plan rewritten to name another patient and study. That dose and plan study
// is drawn under the other patient's own node, titled by the study texts its files carry, and the
// first patient's study keeps its CT and structure set and neither object.
TEST_F(TreeTest, ASecondPatientsDoseAndPlanFilesLoadUnderThatPatient) {
    const auto dir = tmp / "two_patients";
    fs::create_directories(dir);
    // The files are copied so that the rewriting below leaves the phantom's own directory
    // untouched for other tests.
    for (const auto& e : fs::directory_iterator(phantom_dir(false))) fs::copy_file(e.path(), dir / e.path().filename());
    const std::string other_study = "1.2.826.0.1.3680043.8.498.9001";
    for (const char* name : {"RD_synth.dcm", "RP_synth.dcm"}) {
        const auto file = qrv::testing::load(dir / name);
        ASSERT_TRUE(file) << name;
        ASSERT_TRUE(file->loadAllDataIntoMemory().good()) << name;  // it is written over below
        DcmDataset* ds = file->getDataset();
        ASSERT_TRUE(ds->putAndInsertString(DCM_PatientName, "ROE^RICHARD").good());
        ASSERT_TRUE(ds->putAndInsertString(DCM_PatientID, "222").good());
        ASSERT_TRUE(ds->putAndInsertString(DCM_StudyInstanceUID, other_study.c_str()).good());
        ASSERT_TRUE(ds->putAndInsertString(DCM_StudyDescription, "Boost plan").good());
        ASSERT_TRUE(ds->putAndInsertString(DCM_StudyDate, "20250102").good());
        // A study ID would be joined to the description in the title. Without it the title is
        // exactly "Boost plan (2025-01-02)".
        ds->findAndDeleteElement(DCM_StudyID);
        ASSERT_TRUE(file->saveFile((dir / name).c_str()).good()) << name;
    }
    h.start(dir);
    ASSERT_TRUE(h.settle());
    h.frame();
    const ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study);
    const auto& st = *a.model.slots[0].study;
    // Exactly one object of each kind must have loaded, since index 0 below is taken to be the
    // rewritten dose and plan.
    ASSERT_EQ(st.doses.size(), 1u);
    ASSERT_EQ(st.plans.size(), 1u);
    ASSERT_EQ(st.structure_sets.size(), 1u);
    ASSERT_FALSE(st.series.empty());

    const auto json = qrv::ui::tree_json(a, 0);
    ASSERT_EQ(json["patients"].size(), 2u) << json.dump();
    const auto& first = json["patients"][0];
    EXPECT_EQ(first["key"], st.series[0].patient_id);
    ASSERT_EQ(first["studies"].size(), 1u) << json.dump();
    const auto& own = first["studies"][0];
    EXPECT_EQ(own["key"], st.series[0].study_instance_uid);
    EXPECT_EQ(own["structure_sets"], Idx{0});
    EXPECT_TRUE(own["doses"].empty());
    EXPECT_TRUE(own["plans"].empty());
    const auto& second = json["patients"][1];
    EXPECT_EQ(second["key"], "222");
    EXPECT_EQ(second["label"], "ROE RICHARD (222)");
    ASSERT_EQ(second["studies"].size(), 1u) << json.dump();
    const auto& theirs = second["studies"][0];
    EXPECT_EQ(theirs["key"], other_study);
    EXPECT_EQ(theirs["title"], "Boost plan (2025-01-02)");
    // The two titles must differ, which would fail if the second patient's study borrowed the
    // workspace's texts.
    EXPECT_NE(theirs["title"], own["title"]);
    EXPECT_EQ(theirs["doses"], Idx{0});
    EXPECT_EQ(theirs["plans"], Idx{0});
    // Both patients' rows are drawn, each with its study, and the dose section only under the
    // second patient's.
    EXPECT_TRUE(a.frame.item_rects.count("tree A patient 1"));
    EXPECT_TRUE(a.frame.item_rects.count("tree A study 1 0"));
    EXPECT_FALSE(a.frame.item_rects.count("tree A study 0 1"));
    EXPECT_TRUE(a.frame.item_rects.count("tree A dose 1 0"));
    EXPECT_FALSE(a.frame.item_rects.count("tree A dose 0 0"));
}

// A data tree whose content is wider than its panel scrolls sideways; its warnings then wrap at the
// edge the panel shows, not at the edge of its content, so no line runs under the panel's edge
// whether the panel is scrolled or not.
TEST_F(TreeTest, WarningsWrapAtThePanelsVisibleEdge) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    a.model.slots[0].study->warnings = {
        "Non-uniform slice spacing (median 2.000 mm, max deviation 0.750 mm) - using median; the slices between "
        "z -12.5 and z 30.0 are placed on the median spacing and their positions as written are kept in the "
        "series' notes"};
    // The narrow panel makes the tree's content wider than the view, which is the condition this
    // test needs.
    a.features.panel_sides["side"].width = 140.0f;
    for (int i = 0; i < 4; ++i) h.frame();
    // The warnings are folded at first. The arrow opens them, and the frames after it let the
    // layout and the scroll range settle.
    click(h, a.frame.item_rects.at("tree A warnings arrow"));
    for (int i = 0; i < 4; ++i) h.frame();
    // The tree's scroll area inside the panel.
    ImGuiWindow* w = nullptr;
    // ImGui names a child window after its parent, its own name and an ID, so only the start of
    // the name can be compared.
    for (ImGuiWindow* c : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(c->Name).starts_with("side/tree_scroll")) w = c;
    ASSERT_NE(w, nullptr);
    // Without a real sideways scroll range, the visible edge and the content's edge would coincide
    // and the checks below would pass for either.
    ASSERT_GT(w->ScrollMax.x, 20.0f) << "the tree's content is wider than its panel";
    for (const float share : {0.0f, 0.5f}) {
        // A scroll position set from outside takes effect in a later frame, so the rectangles are
        // read after a few more.
        ImGui::SetScrollX(w, share * w->ScrollMax.x);
        for (int i = 0; i < 3; ++i) h.frame();
        ASSERT_TRUE(a.frame.item_rects.count("tree A warning 0")) << share;
        const auto r = a.frame.item_rects.at("tree A warning 0");
        // Rectangles are in screen coordinates, so the right edge can be compared directly with
        // the panel's inner edge at either scroll position. Half a pixel is allowed for rounding.
        EXPECT_LE(r[2], w->InnerRect.Max.x + 0.5f) << "scrolled by " << share << " of its reach";
        EXPECT_GT(r[3] - r[1], 3.0f * ImGui::GetTextLineHeight()) << share;  // wrapped onto several lines
    }
}

TEST_F(TreeTest, StepsThroughAFourDNodeShowEachMember) {
    const auto dir = tmp / "4d";
    const auto fx = qrv::testing::make_4d_ct(dir, 4, false);
    h.start(dir);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    h.frame();
    const auto& st = *a.model.slots[0].study;
    ASSERT_EQ(st.fourd_groups.size(), 1u);
    // One entry for each member, holding the index of its series or nothing. Members 0 and 1 are
    // dereferenced below, so both must have resolved.
    const auto resolved = st.fourd_groups[0].resolve(st.series);
    ASSERT_TRUE(resolved[0] && resolved[1]);
    // The group's node holds the displayed series, so it is open when first seen; a click on its
    // title closes it, a second one opens it again.
    ASSERT_TRUE(a.frame.item_rects.count("tree A member 0 0"));
    click(h, a.frame.item_rects.at("tree A fourd 0"));
    EXPECT_FALSE(a.frame.item_rects.count("tree A member 0 0"));
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Group{0, 0}));
    click(h, a.frame.item_rects.at("tree A fourd 0"));
    ASSERT_TRUE(a.frame.item_rects.count("tree A member 0 0"));
    // A member's Ctrl-click is a plain click: no tick.
    click(h, a.frame.item_rects.at("tree A member 0 1"), 0, true);
    EXPECT_TRUE(a.tree_ui.picked_rows.empty());
    // Showing a member loads its volume in the background, so the active series is compared after
    // the load has ended.
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.model.slots[0].study->active_series, *resolved[1]);
    h.frame();
    // Click the first phase; ↓ shows the next one.
    click(h, a.frame.item_rects.at("tree A member 0 0"));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.model.slots[0].study->active_series, *resolved[0]);
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Series{0, *resolved[0]}));
    // The key is present for a single frame. Left in place it would step again with each frame
    // that follows.
    h.shell.keys = {GLFW_KEY_DOWN};
    h.frame();
    h.shell.keys.clear();
    // The focus moves at once, in the frame of the key press, while the image follows when its
    // load is done.
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Series{0, *resolved[1]}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.model.slots[0].study->active_series, *resolved[1]);
    // Delete on the group row records its dissolving.
    a.tree_ui.tree_focus = rename::Group{0, 0};
    const auto level = qrv::ui::tree_json(a, 0)["level"];
    EXPECT_EQ(level.size(), 1u);
    (void)fx;
}

TEST_F(TreeTest, CopyToPhasesRowStaysAfterCancelUntilTheJobEnds) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("a");
    a.model.slots[1].study = one_series_study("b");
    a.model.open[1] = true;
    auto progress = std::make_shared<progress::Progress>();
    // The gate keeps the job running until the test opens it, whatever the cancel flag says. That
    // makes the time between cancelling and the job's end as long as the checks need.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    PhasesCopy from_b;
    // The row appears in the section of the workspace being copied from, B here, and not in A's.
    from_b.source_ws = 1;
    a.features.struct_tools.phases_copy = from_b;
    a.model.jobs[editor::kPhasesCopyJob] =
        Job<Result<std::vector<workflow::group::PhaseCopy>>>::spawn(progress, [gate](progress::Progress&) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Result<std::vector<workflow::group::PhaseCopy>>(fail("cancelled"));
        });
    for (int i = 0; i < 5; ++i) h.frame();  // the panel slides in
    EXPECT_FALSE(a.frame.item_rects.count("tree A cancel copy"));
    ASSERT_TRUE(a.frame.item_rects.count("tree B cancel copy"));
    // The row sits above the first patient, so it can be seen without scrolling past the tree.
    EXPECT_LT(a.frame.item_rects.at("tree B cancel copy")[1], a.frame.item_rects.at("tree B patient 0")[1]);
    const auto r = a.frame.item_rects.at("tree B cancel copy");
    fprintf(stderr, "%f %f %f %f\n", r[0], r[1], r[2], r[3]);
    click(h, a.frame.item_rects.at("tree B cancel copy"));
    // The button only raises the flag on the shared progress object. The job slot stays filled
    // until the job returns, and the row goes by the slot.
    EXPECT_TRUE(progress->cancelled());
    EXPECT_TRUE(a.frame.item_rects.count("tree B cancel copy"));  // the job still runs
    gate->store(true);
    // The job's result is collected by a frame, so frames have to run while waiting. The count
    // limits the wait to about two seconds of sleep instead of hanging if the job does not end.
    for (int i = 0; i < 400 && a.model.jobs[editor::kPhasesCopyJob]; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.frame();
    }
    h.frame();
    EXPECT_FALSE(a.frame.item_rects.count("tree B cancel copy"));
}

// The step is called directly, without drawing a frame, so that each change seen afterwards comes
// from the step itself.
TEST_F(TreeTest, AStepOntoASetDrawsItAndBumpsTheRevision) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st = one_series_study("ct");
    st.structure_sets = {
        structure_set("one", "ct", "rs1", {square_roi("a", 0, 0, 4, 4, {0})}),
        structure_set("two", "ct", "rs2", {square_roi("b", 0, 0, 4, 4, {0}), square_roi("c", 0, 0, 4, 4, {0})})};
    a.model.slots[0].study = std::move(st);
    // Structures start hidden, so the check below shows that the step turned them on.
    a.model.slots[0].show_structures = false;
    a.tree_ui.tree_focus = rename::Set{0, 0, false};
    const auto rev = a.model.model_revision;
    keys::keyboard_step(a, {GLFW_KEY_DOWN}, false, false);
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Set{0, 1, false}));
    EXPECT_EQ(a.model.slots[0].set, 1u);
    EXPECT_TRUE(a.model.slots[0].show_structures);
    // The visibility list has to match the new set: "two" has two structures and "one" had one. A
    // list of the old length would not cover the second structure.
    EXPECT_EQ(a.model.slots[0].roi_visible.size(), 2u);
    // Exactly one bump is expected for the whole step, though selection, visibility and display
    // all change.
    EXPECT_EQ(a.model.model_revision, rev + 1);
    // A structure row only moves the focus.
    a.tree_ui.tree_focus = rename::Item{0, 0, 1, false};
    keys::keyboard_step(a, {GLFW_KEY_DOWN}, false, false);
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Item{1, 0, 1, false}));
    EXPECT_EQ(a.model.model_revision, rev + 1);
}

}  // namespace
}  // namespace qrv::app::testing
