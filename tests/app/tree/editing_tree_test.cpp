// Data-tree transfers between workspaces, renaming, 4D-group edits and object removals.
#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "app/edits/deferred.hpp"
#include "app/edits/rename.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/tree/levels.hpp"
#include "app/tree/tree_edit.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using EditTreeTest = ViewerTest;

// Three series of one study; a structure set on series 1, a plan on that set and a dose on the
// plan; a second chain (set, plan, dose) on series 2; planar images and the like.
loader::LoadedStudy three_series() {
    // The helper supplies series 0 with UID 1.0. With the two added below, the series indices 0, 1
    // and 2 stand for the UIDs 1.0, 1.1 and 1.2, all in study 9.1.
    loader::LoadedStudy st = one_series_study("1.0");
    st.series.push_back(series_info("1.1", "9.1", "PID", "DOE^J", true));
    st.series.push_back(series_info("1.2", "9.1", "PID", "DOE^J", true));
    // The last argument is the set's own Study Instance UID. It stays empty here, so a set can be
    // tied to a row through its referenced series alone.
    st.structure_sets.push_back(structure_set("on 1", "1.1", "7.1", {}, ""));
    st.structure_sets.push_back(structure_set("on 2", "1.2", "7.2", {}, ""));
    for (int i = 1; i <= 2; ++i) {
        // The chain is linked by UIDs, not by position. For i = 1 the plan is 8.1 and points to
        // set 7.1, which points to series 1.1, and the dose points to plan 8.1. All three sit at
        // index 0 of their lists, and the second chain sits at index 1.
        rtplan::PlanInfo p;
        p.label = fmt::format("plan {}", i);
        p.sop_instance_uid = fmt::format("8.{}", i);
        p.referenced_structure_set_uid = fmt::format("7.{}", i);
        st.plans.push_back(p);
        rtdose::DoseGrid d;
        d.label = fmt::format("dose {}", i);
        d.referenced_plan_uid = fmt::format("8.{}", i);
        st.doses.push_back(std::move(d));
    }
    // Default objects are enough, because the tests look only at how many of them travel or stay.
    // They name no series, so no single series row can claim them.
    st.planar_images.resize(2);
    st.registrations.resize(1);
    st.records.resize(1);
    return st;
}

TEST_F(EditTreeTest, RowMasksFollowTheReferenceChain) {
    const auto st = three_series();
    // Series 1 has UID 1.1, which pulls in set 7.1, then plan 8.1, then the dose on that plan.
    // Each is the first of its list, hence the masks {true, false}. Two series stay behind, so the
    // selection is not the whole study.
    const auto one = tree::subset_masks(TreeAction::Series{1}, st);
    EXPECT_EQ(one.series, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(one.sets, (std::vector<bool>{true, false}));
    EXPECT_EQ(one.plans, (std::vector<bool>{true, false}));
    EXPECT_EQ(one.doses, (std::vector<bool>{true, false}));
    EXPECT_FALSE(one.whole);

    const auto study = tree::subset_masks(TreeAction::Study{"9.1"}, st);
    EXPECT_TRUE(study.whole);
    EXPECT_EQ(study.doses, (std::vector<bool>{true, true}));
    // A whole selection also takes the objects that no reference ties to a series: two planar
    // images, one registration and one record. The volume is compared as a pointer, so the subset
    // shares the voxels of its source.
    const auto subset = tree::build_subset(st, study, 0, true);
    EXPECT_EQ(subset.planar_images.size(), 2u);
    EXPECT_EQ(subset.registrations.size(), 1u);
    EXPECT_EQ(subset.records.size(), 1u);
    EXPECT_EQ(subset.volume, st.volume);
    // A partial selection leaves the planar images behind. When the volume is not to be carried,
    // the subset still holds a volume object, with dimensions 0 x 0 x 0, so it can be dereferenced
    // as on the next line.
    EXPECT_TRUE(tree::build_subset(st, one, 1, false).planar_images.empty());
    EXPECT_EQ(tree::build_subset(st, one, 1, false).volume->dims, (std::array<std::size_t, 3>{0, 0, 0}));

    // A patient row without series takes every RT object that carries a Study Instance UID.
    loader::LoadedStudy rt_only;
    // There is no series to compare the patient key with, so the object's own study UID decides:
    // 9.9 is taken and the empty one is not.
    rt_only.structure_sets.push_back(structure_set("with", "x", "7.5", {}, "9.9"));
    rt_only.structure_sets.push_back(structure_set("without", "x", "7.6", {}, ""));
    rtdose::DoseGrid d;
    d.study_instance_uid = "9.9";
    rt_only.doses.push_back(d);
    const auto p = tree::subset_masks(TreeAction::Patient{"PID"}, rt_only);
    EXPECT_EQ(p.sets, (std::vector<bool>{true, false}));
    EXPECT_EQ(p.doses, std::vector<bool>{true});

    // Picks are pairs of workspace and series UID. For workspace 0, {1, "1.0"} belongs elsewhere
    // and "gone" matches no series, so both drop out. The result keeps the order of the picks, 2
    // before 0, and is not sorted.
    EXPECT_EQ(tree::picked_series(0, {{0, "1.2"}, {1, "1.0"}, {0, "gone"}, {0, "1.0"}}, st.series),
              (std::vector<std::size_t>{2, 0}));
}

TEST_F(EditTreeTest, CopyingTheDisplayedSeriesSharesItsVolume) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = three_series();
    // After the rows come the source workspace, the target workspace and the mode. In these tests
    // mode 0 copies, 1 moves and 2 removes, so this copies series 0 from workspace 0 to 1. The
    // action is only recorded here; the next frame carries it out.
    a.model.tree_action = TreeAction{TreeAction::Series{0}, 0, 1, 0};
    h.frame();
    ASSERT_TRUE(a.model.slots[1].study);
    EXPECT_TRUE(a.model.open[1]);
    EXPECT_EQ(a.model.slots[1].study->volume, a.model.slots[0].study->volume);  // no voxel copy
    EXPECT_EQ(a.model.slots[1].study->series.size(), 1u);
    // Series 0 is the displayed one, so its volume is already in memory and the copy needs no load
    // job. A series that is not displayed would have to be read from its files, which the next
    // test relies on.
    EXPECT_FALSE(a.model.jobs[kLoadJob]);
    EXPECT_EQ(a.model.slots[0].study->series.size(), 3u);  // a copy leaves the source alone
}

TEST_F(EditTreeTest, MemoryOnlySeriesCannotBeCarried) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = three_series();
    // Without files there is nothing from which series 1 could be loaded as a displayed volume,
    // and only series 0 has its voxels in memory.
    a.model.slots[0].study->series[1].files.clear();
    a.model.tree_action = TreeAction{TreeAction::Series{1}, 0, 1, 1};
    h.frame();
    EXPECT_EQ(a.model.status,
              "The selected series exist only in memory (no source files) - they cannot be loaded as the displayed "
              "volume of another workspace");
    // The request was a move (mode 1). It has to be refused before either side is touched, or the
    // source would lose a series that the target never received.
    EXPECT_FALSE(a.model.slots[1].study);
    EXPECT_EQ(a.model.slots[0].study->series.size(), 3u);
}

TEST_F(EditTreeTest, RemovingRows) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = three_series();
    a.model.slots[0].set = 1;  // "on 2"
    // The last image series goes while a dose stays: an empty placeholder volume.
    a.model.tree_action = TreeAction{TreeAction::SeriesList{{0, 1, 2}}, 0, 0, 2};
    h.frame();
    // Both doses hang on series 1 and 2 through their plans and sets, so removing all three series
    // leaves no object to keep the study for. The study is reset, yet workspace 0 still counts as
    // open.
    EXPECT_FALSE(a.model.slots[0].study);  // every series and everything on them: emptied
    EXPECT_TRUE(a.model.open_slots() == std::vector<int>{0});

    a.model.slots[0].study = three_series();
    // This dose names no plan, so the reference chain of a series never reaches it. It stands for
    // an object that must survive the removal of every series.
    rtdose::DoseGrid free_dose;
    free_dose.label = "unrelated";
    a.model.slots[0].study->doses.push_back(free_dose);
    a.model.slots[0].set = 1;
    // Removing series 1.1 also takes the set "on 1" and the dose of its plan. Of three series two
    // are left, of two sets one, and of three doses two: "dose 2" and the unrelated one.
    a.model.tree_action = TreeAction{TreeAction::Series{1}, 0, 0, 2};
    h.frame();
    auto& st = *a.model.slots[0].study;
    EXPECT_EQ(st.series.size(), 2u);
    EXPECT_EQ(st.structure_sets.size(), 1u);
    EXPECT_EQ(st.doses.size(), 2u);
    // The remembered set is an index, so it must be corrected when an earlier set goes: from 1 to
    // 0 here. Left at 1 it would point past the end of a list with one set. The label below proves
    // that it is still the same set.
    EXPECT_EQ(a.model.slots[0].set, 0u);  // the remembered set "on 2" moved down
    EXPECT_EQ(st.structure_sets[0].label, "on 2");
    EXPECT_EQ(st.planar_images.size(), 2u);

    // Every series goes, but the unrelated dose stays: the workspace is kept.
    a.model.tree_action = TreeAction{TreeAction::SeriesList{{0, 1}}, 0, 0, 2};
    // After the first removal the indices 0 and 1 are the whole list again. "dose 2" goes with
    // series 1.2, so only the dose without a plan keeps the study alive.
    h.frame();
    ASSERT_TRUE(a.model.slots[0].study);
    EXPECT_TRUE(a.model.slots[0].study->series.empty());
    ASSERT_EQ(a.model.slots[0].study->doses.size(), 1u);
    EXPECT_EQ(a.model.slots[0].study->doses[0].label, "unrelated");
}

TEST_F(EditTreeTest, LastSeriesRemovedWithADoseLeftKeepsAPlaceholder) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st = one_series_study("1.0");
    st.series.push_back(series_info("1.1"));
    rtdose::DoseGrid d;
    st.doses.push_back(d);
    a.model.slots[0].study = std::move(st);
    // Index 0 is used twice on purpose: once the first series is gone, the second has moved down
    // to index 0. Each removal needs a frame of its own, since the model holds one pending tree
    // action.
    a.model.tree_action = TreeAction{TreeAction::Series{0}, 0, 0, 2};
    h.frame();
    a.model.tree_action = TreeAction{TreeAction::Series{0}, 0, 0, 2};
    h.frame();
    ASSERT_TRUE(a.model.slots[0].study);
    EXPECT_TRUE(a.model.slots[0].study->series.empty());
    EXPECT_EQ(a.model.slots[0].study->doses.size(), 1u);
    // The volume pointer stays set and leads to an empty volume, so code that reads the dimensions
    // of a study without images finds zeros instead of a null pointer.
    EXPECT_EQ(a.model.slots[0].study->volume->dims, (std::array<std::size_t, 3>{0, 0, 0}));
}

TEST_F(EditTreeTest, PhantomStudyRowCopyAndMove) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    // This reference is good only while slot 0 holds the study. The copy leaves it in place, but
    // the move below resets the slot, so src must not be used after that frame.
    auto& src = *a.model.slots[0].study;
    ASSERT_FALSE(src.planar_images.empty());
    ASSERT_FALSE(src.doses.empty());
    const std::string study_uid = src.series[0].study_instance_uid;
    const auto n_planar = src.planar_images.size();
    a.model.tree_action = TreeAction{TreeAction::Study{study_uid}, 0, 1, 0};
    h.frame();
    ASSERT_TRUE(a.model.slots[1].study);
    const auto& copy = *a.model.slots[1].study;
    EXPECT_EQ(copy.series.size(), src.series.size());
    EXPECT_EQ(copy.planar_images.size(), n_planar);
    EXPECT_EQ(copy.registrations.size(), src.registrations.size());
    EXPECT_EQ(copy.records.size(), src.records.size());
    EXPECT_EQ(copy.doses.size(), src.doses.size());
    EXPECT_EQ(copy.volume, src.volume);

    // Moving all of it into C empties A, which stays open.
    a.model.tree_action = TreeAction{TreeAction::Patient{tree::patient_key(src.series[0])}, 0, 2, 1};
    // The patient key was taken from src before this frame, while the study still existed. The
    // move covers every series of the patient, so the source slot ends without a study.
    h.frame();
    EXPECT_FALSE(a.model.slots[0].study);
    EXPECT_EQ(a.model.open_slots().front(), 0);
    ASSERT_TRUE(a.model.slots[2].study);
    EXPECT_TRUE(a.model.slots[2].has_volume());
}

TEST_F(EditTreeTest, RenameTextsPerKind) {
    using namespace rename;
    // The last flag of Set and Item tells a structure set from a segmentation series, and a
    // structure from a segment. Both text functions get the target alone, so no study has to be
    // loaded for this table.
    struct Case {
        RenameTarget t;
        const char* kind;
        const char* writes;
    };
    const Case cases[] = {
        {Patient{0, "k"}, "patient", "PatientName of every series of this patient"},
        {Study{0, "u"}, "study", "StudyDescription of every series of this study"},
        {Series{0, 0}, "series", "SeriesDescription"},
        {Set{0, 0, false}, "RT structure set", "StructureSetLabel"},
        {Set{0, 0, true}, "segmentation series", "SeriesDescription of the segmentation series"},
        {Item{0, 0, 0, false}, "structure", "ROIName"},
        {Item{0, 0, 0, true}, "segment", "SegmentLabel"},
        {Dose{0, 0}, "dose", "the dose label"},
        {Plan{0, 0}, "plan", "RTPlanLabel"},
        {Planar{0, 0}, "planar image", "the image label"},
        {Registration{0, 0}, "spatial registration", "the registration label"},
        {Record{0, 0}, "treatment record", "the record label"},
        {Group{0, 0}, "4D group", "the group's name (application-side only)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_word(c.t), c.kind);
        EXPECT_EQ(writes(c.t), c.writes);
    }
}

TEST_F(EditTreeTest, Renaming) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st = three_series();
    // With the IDs empty, a patient row is keyed by the patient's name, which is why the rename
    // below can address the patient as "DOE^J".
    for (auto& s : st.series) s.patient_id.clear();  // patients known by name only
    st.meta.patient_id.clear();
    st.structure_sets[0].rois.push_back(square_roi("GTV", 0, 0, 4, 4, {0}));
    a.model.slots[0].study = std::move(st);

    // The window opens on the current name; its title and note follow the kind.
    a.tree_ui.rename_request = rename::Item{0, 0, 0, false};
    // The request is turned into an open rename window during the frame, with the text field
    // filled from the current name.
    h.frame();
    ASSERT_TRUE(a.tree_ui.rename);
    EXPECT_EQ(a.tree_ui.rename->text, "GTV");
    // ImGui builds a window's ID from the part after ### alone. The lookup therefore works without
    // the visible title, and the title can change with the kind while the window stays the same
    // one.
    const ImGuiWindow* win = ImGui::FindWindowByName("###rename");
    ASSERT_NE(win, nullptr);
    EXPECT_STREQ(win->Name, "✏ Rename structure###rename");
    // Blanks and tabs at both ends are cut off, so "  GTV boost \t" is stored as "GTV boost".
    EXPECT_TRUE(rename::apply_rename(a, a.tree_ui.rename->target, "  GTV boost \t"));
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].rois[0].name, "GTV boost");
    // Blanks only: nothing changes and the window stays.
    a.tree_ui.rename->text = "   ";
    const auto rev = a.model.model_revision;
    // Blanks are cut to an empty text, which is refused with false and without a new model
    // revision.
    EXPECT_FALSE(rename::apply_rename(a, a.tree_ui.rename->target, a.tree_ui.rename->text));
    EXPECT_EQ(a.model.model_revision, rev);

    // A patient without IDs is renamed through its name, everywhere.
    EXPECT_TRUE(rename::apply_rename(a, rename::Patient{0, "DOE^J"}, "ROE^R"));
    // The patient's name is held by each series and once more in the study's meta data. Both must
    // change together, or the two would name different patients.
    for (const auto& s : a.model.slots[0].study->series) EXPECT_EQ(s.patient_name, "ROE^R");
    EXPECT_EQ(a.model.slots[0].study->meta.patient_name, "ROE^R");

    // An approved set keeps its structures' names; the notice says why.
    a.model.slots[0].study->structure_sets[0].approved = true;
    // The result is true although the name stays. It tells the window that the request is dealt
    // with, not that a name was changed; the refusal shows in the notice.
    EXPECT_TRUE(rename::apply_rename(a, rename::Item{0, 0, 0, false}, "Other"));
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].rois[0].name, "GTV boost");
    EXPECT_EQ(a.model.notice, "'on 1' is locked. Unlock it in the RT structures list to change it.");

    // A row that does not exist opens nothing.
    a.tree_ui.rename.reset();
    a.tree_ui.rename_request = rename::Dose{0, 9};
    // The study has two doses, so index 9 names no row and the request is dropped. The window was
    // closed beforehand, so an open one could only come from this request.
    h.frame();
    EXPECT_FALSE(a.tree_ui.rename);
}

TEST_F(EditTreeTest, FocusLevelsAndSteps) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = three_series();
    auto& st = *a.model.slots[0].study;
    st.series.push_back(series_info("2.0", "9.2"));  // another study
    using rename::Series;
    // A level is made of the rows a step can reach. For series these are the series of the same
    // study, so index 3, which belongs to 9.2, is missing. For studies each UID appears once,
    // though three series share 9.1.
    EXPECT_EQ(tree::tree_level_of(st, 0, Series{0, 1}),
              (std::vector<rename::RenameTarget>{Series{0, 0}, Series{0, 1}, Series{0, 2}}));
    EXPECT_EQ(tree::tree_level_of(st, 0, rename::Study{0, "9.2"}),
              (std::vector<rename::RenameTarget>{rename::Study{0, "9.1"}, rename::Study{0, "9.2"}}));
    EXPECT_EQ(tree::tree_level_of(st, 0, rename::Dose{0, 0}).size(), 2u);

    // Down on the last series of a study stays there; a step to a dose shows that dose.
    a.tree_ui.tree_focus = Series{0, 2};
    // Index 3 does exist in the series list, but it belongs to study 9.2. The step must stop at
    // the end of the level and not at the end of the list.
    rename::step_focus(a, 1);
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(Series{0, 2}));
    a.tree_ui.tree_focus = rename::Dose{0, 0};
    const auto rev = a.model.model_revision;
    rename::step_focus(a, 1);
    EXPECT_EQ(a.model.slots[0].dose, 1u);
    // Showing another dose raises the revision by exactly one.
    EXPECT_EQ(a.model.model_revision, rev + 1);
    // A focused item turns into the removal of that one item.
    a.tree_ui.tree_focus = rename::Item{0, 0, 1, false};
    // The target Item{0, 0, 1, false} reads as workspace 0, item 0, set 1, no segment; it becomes
    // a removal of items {0} from SetRef{0, 1, false}. No frame runs in between, so the recorded
    // action can still be inspected.
    rename::delete_focused(a);
    ASSERT_TRUE(a.model.item_action);
    const auto& rm = std::get<ItemAction::Remove>(a.model.item_action->v);
    EXPECT_EQ(rm.items, std::vector<std::size_t>{0});
    EXPECT_EQ(rm.set, (SetRef{0, 1, false}));
}

TEST_F(EditTreeTest, FourDGroupEdits) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st = one_series_study("s0");
    for (int i = 1; i < 7; ++i) st.series.push_back(series_info(fmt::format("s{}", i)));
    a.model.slots[0].study = std::move(st);
    // The reference is to the vector, not to a group. Adding groups may move the elements, so each
    // access below goes through the index again.
    auto& groups = a.model.slots[0].study->fourd_groups;
    const auto rev = a.model.model_revision;
    deferred::apply_fourd_action(a, {FourDAction::NewGroupFromSeries{0, 0}});
    deferred::apply_fourd_action(a, {FourDAction::NewGroupFromSeries{0, 1}});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "4D group 1");
    EXPECT_EQ(groups[1].name, "4D group 2");
    EXPECT_TRUE(groups[0].manual);

    deferred::apply_fourd_action(a, {FourDAction::AddSeries{0, 0, 2}});
    a.tree_ui.picked_rows = {{0, "s5"}, {1, "x"}};
    // The list names series 5 twice and series 2, which is already a member. Only one member is
    // added, so s0, s2 and s5 make three. The picks of workspace 0 are used up, while the pick of
    // workspace 1 stays.
    deferred::apply_fourd_action(a, {FourDAction::AddSeriesList{{5, 5, 2}, 0, 0}});
    ASSERT_EQ(groups[0].members.size(), 3u);
    EXPECT_EQ(groups[0].members[2].series_uid, "s5");
    EXPECT_EQ(a.tree_ui.picked_rows, (std::vector<std::pair<int, std::string>>{{1, "x"}}));

    // Role back to phase: a derived label becomes t{index + 1}; an own label stays.
    groups[0].members.push_back(fourd::member_for(a.model.slots[0].study->series[6], 4));
    groups[0].members[3].label = "MIP";
    groups[0].members[3].role = fourd::Role::Mip;
    // The fields are workspace, group, member and role, with role 0 for a phase. "MIP" came from
    // the role and not from the user, so it gives way to a phase label: member index 3 becomes t4.
    deferred::apply_fourd_action(a, {FourDAction::SetRole{0, 0, 3, 0}});
    EXPECT_EQ(groups[0].members[3].label, "t4");
    groups[0].members[2].label = "inhale";
    deferred::apply_fourd_action(a, {FourDAction::SetRole{0, 0, 2, 0}});
    EXPECT_EQ(groups[0].members[2].label, "inhale");
    // The other direction does replace an own label: role 2 turns "inhale" into "MIP" and clears
    // the percentage, which belongs to a phase.
    deferred::apply_fourd_action(a, {FourDAction::SetRole{0, 0, 2, 2}});
    EXPECT_EQ(groups[0].members[2].label, "MIP");
    EXPECT_FALSE(groups[0].members[2].percent);

    // A member index out of range changes nothing, the edited flag included.
    groups[1].manual = false;
    // Group 1 has one member, so index 7 does not exist and member 0 cannot move up by one. The
    // flag was cleared by hand first, because a group made from a series starts with it set.
    deferred::apply_fourd_action(a, {FourDAction::SetRole{0, 1, 7, 1}});
    deferred::apply_fourd_action(a, {FourDAction::MoveMember{0, 1, 0, -1}});
    EXPECT_FALSE(groups[1].manual);

    // The only member removed: the group is hidden, not removed.
    deferred::apply_fourd_action(a, {FourDAction::RemoveMember{0, 1, 0}});
    // The member stays in the hidden group, so the group is never left empty and its index stays
    // valid.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(groups[1].dissolved);
    EXPECT_EQ(groups[1].members.size(), 1u);
    EXPECT_EQ(a.model.model_revision, rev);  // 4D edits leave the model revision alone
}

TEST_F(EditTreeTest, DissolvedGroupsComeBackOnRedetection) {
    const fs::path dir = tmp / "4d";
    qrv::testing::make_4d_ct(dir, 4, false);
    h.start(dir);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    auto& groups = a.model.slots[0].study->fourd_groups;
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_FALSE(groups[0].manual);
    // A detected group is only marked as dissolved and keeps its place in the list. Detection then
    // finds the entry again and clears the mark, instead of adding a second group.
    deferred::apply_fourd_action(a, {FourDAction::Dissolve{0, 0}});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].dissolved);
    deferred::apply_fourd_action(a, {FourDAction::Redetect{0}});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_FALSE(groups[0].dissolved);

    // Renamed, the group counts as the user's: Delete removes it for good.
    a.tree_ui.tree_focus = rename::Group{0, 0};
    // Focus and rename share one target type, so the focused row can be handed over as the rename
    // request. The focus stays on the group, which the later delete needs.
    a.tree_ui.rename_request = a.tree_ui.tree_focus;
    h.frame();
    ASSERT_TRUE(a.tree_ui.rename);
    ASSERT_TRUE(rename::apply_rename(a, a.tree_ui.rename->target, "Breathing"));
    EXPECT_EQ(groups[0].name, "Breathing");
    EXPECT_TRUE(groups[0].manual);
    // The focus is cleared at once, but the group itself goes in the next frame. Because the
    // rename set the manual flag, the group is erased rather than hidden.
    rename::delete_focused(a);
    EXPECT_FALSE(a.tree_ui.tree_focus);
    h.frame();
    EXPECT_TRUE(groups.empty());
}

TEST_F(EditTreeTest, ObjectRemovals) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = three_series();
    a.display.dose_display = 3;
    a.model.slots[0].dose = 1;
    // Dose 0 goes while dose 1 is shown. The shown dose moves down to index 0, so the same dose
    // stays on screen and the display mode is left as it was.
    a.model.object_removal = ObjectRemoval{0, 0, ObjectRemoval::Kind::Dose};
    h.frame();
    EXPECT_EQ(a.model.slots[0].dose, 0u);
    EXPECT_EQ(a.display.dose_display, 3);
    // The shown dose, the last one, goes: the dose display switches off.
    a.tree_ui.tree_focus = rename::Dose{0, 0};
    // Three images with one window each, so that the removal of the middle one can be seen from
    // both sides.
    a.model.slots[0].study->planar_images.resize(3);
    for (std::size_t i = 0; i < 3; ++i) a.features.planar_windows.push_back(planar(0, i));
    h.shell.keys = {GLFW_KEY_DELETE};
    h.frame();
    EXPECT_FALSE(a.tree_ui.tree_focus);
    EXPECT_TRUE(a.model.slots[0].study->doses.empty());
    EXPECT_EQ(a.display.dose_display, 0);

    // The window of image 1 closes, the window of image 0 keeps its index, and the window of image
    // 2 must now say 1, since the images behind the removed one moved down.
    a.model.object_removal = ObjectRemoval{0, 1, ObjectRemoval::Kind::Planar};
    h.frame();
    ASSERT_EQ(a.features.planar_windows.size(), 2u);
    EXPECT_EQ(a.features.planar_windows[0].image, 0u);
    EXPECT_EQ(a.features.planar_windows[1].image, 1u);
    EXPECT_EQ(a.model.slots[0].study->planar_images.size(), 2u);
}

}  // namespace
}  // namespace qrv::app::testing
