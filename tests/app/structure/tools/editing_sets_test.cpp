// Structure sets and segmentation series: making, removing, removing items, SEG export through the
// save dialog, carrying items and whole sets between workspaces, and the copy onto 4D phases.
#include <chrono>
#include <thread>

#include "analysis/landing.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/widgets/browser.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using EditSetsTest = ViewerTest;

// Set "S" with the structures r0, r1 and r2 on series 1.1.
rtstruct::StructureSet three_structures() {
    // The three squares share one outline, so a test tells these structures apart by name or by
    // position in the list, not by shape.
    return structure_set(
        "S", "1.1", "7.1",
        {square_roi("r0", 0, 0, 4, 4, {0}), square_roi("r1", 0, 0, 4, 4, {0}), square_roi("r2", 0, 0, 4, 4, {0})});
}

// Leaves the action in the model and runs one frame, which carries it out, so the caller can check
// the result as soon as this returns. The model holds one pending set action, hence one call per
// action.
void end_frame_with(qrv::ui::Harness& h, SetAction a) {
    h.app().model.set_action = std::move(a);
    h.frame();
}

TEST_F(EditSetsTest, RemovingSetsKeepsTheSelectionOnTheSameSets) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    for (int i = 0; i < 3; ++i)
        st.structure_sets.push_back(
            structure_set(fmt::format("S{}", i), "1.1", fmt::format("7.{}", i),
                          {square_roi("a", 0, 0, 4, 4, {0}), square_roi("b", 0, 0, 4, 4, {0})}));
    // The selected last set goes: the new last is selected with every structure shown.
    a.model.slots[0].set = 2;
    // One hidden switch stands for a set of two structures. It differs from the expected {true,
    // true} in both length and value, so a list left over from before the removal cannot pass.
    a.model.slots[0].roi_visible = {false};
    const auto rev = a.model.model_revision;
    // A set reference gives the workspace, the position in its list, and a flag that is true for a
    // segmentation series and false for a structure set. Here it is the third structure set of
    // workspace 0.
    end_frame_with(h, SetAction{SetAction::Remove{{0, 2, false}}});
    EXPECT_EQ(st.structure_sets.size(), 2u);
    EXPECT_EQ(a.model.slots[0].set, 1u);
    EXPECT_EQ(a.model.slots[0].roi_visible, (std::vector<bool>{true, true}));
    // The removal also resets the selection and the switches, yet the revision rises by one, not
    // once per changed field.
    EXPECT_EQ(a.model.model_revision, rev + 1);
    // A set before the selected one shifts the selection down.
    end_frame_with(h, SetAction{SetAction::Remove{{0, 0, false}}});
    // S0 stood in front of the selected S1, so position 1 becomes 0 and still means S1. Leaving
    // the index at 1 would point past the single set that remains.
    EXPECT_EQ(a.model.slots[0].set, 0u);
    EXPECT_EQ(st.structure_sets[0].label, "S1");
    // Out of range: nothing.
    end_frame_with(h, SetAction{SetAction::Remove{{0, 5, false}}});
    // With one set left, position 5 refers to nothing and the list stays as it is.
    EXPECT_EQ(st.structure_sets.size(), 1u);
}

TEST_F(EditSetsTest, RemovingItems) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(three_structures());
    a.model.slots[0].roi_visible = {true, false, true};
    // The positions are unsorted, name 2 twice and run past the end with 7. They refer to the list
    // as it was before the call: 0 and 2 go, r1 stays. Erasing 0 first and then looking up 2 in
    // the shortened list would leave r2 behind.
    sets::remove_items(editor::editing(a), {0, 0, false}, {2, 0, 2, 7});
    ASSERT_EQ(st.structure_sets[0].rois.size(), 1u);
    EXPECT_EQ(st.structure_sets[0].rois[0].name, "r1");
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>{false});  // the switch stayed with its structure

    // All segments removed: the selected segment falls back to 0.
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    for (int i = 0; i < 5; ++i)
        st.seg_series[0].segments.push_back(box_segment(fmt::format("g{}", i), {16, 16, 8}, {0, 0, 0}, {2, 2, 2}));
    // The selection starts on the last of the five segments, a position that no longer exists once
    // they are gone.
    a.model.slots[0].segment = 4;
    sets::remove_items(editor::editing(a), {0, 0, true}, {0, 1, 2, 3, 4});
    EXPECT_TRUE(st.seg_series[0].segments.empty());
    // The index is 0 although the list is empty, so 0 alone does not prove that a segment is
    // selected. Code that uses it has to check the list as well.
    EXPECT_EQ(a.model.slots[0].segment, 0u);

    // An approved set is never changed.
    st.structure_sets[0].approved = true;
    // Read after the edits above, so the comparison below covers the refused call alone. A refusal
    // shows up as a notice, not as a new revision.
    const auto rev = a.model.model_revision;
    sets::remove_items(editor::editing(a), {0, 0, false}, {0});
    EXPECT_EQ(st.structure_sets[0].rois.size(), 1u);
    EXPECT_EQ(a.model.notice, "'S' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(a.model.model_revision, rev);
}

// "Combine" from the item menu opens the Structure editor's Combine part on the chosen items; a
// workspace without an image volume opens nothing.
TEST_F(EditSetsTest, CombineOpensTheCombinePartWithTheItems) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(three_structures());
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    st.seg_series[0].segments.push_back(box_segment("g", {16, 16, 8}, {0, 0, 0}, {2, 2, 2}));
    // The items are given as 2 then 0, and the rows must keep that order instead of being sorted,
    // since the order of operands can matter when structures are combined.
    a.model.item_action = ItemAction{ItemAction::Combine{{2, 0}, SetRef{0, 0, false}}};
    h.frame();
    ASSERT_TRUE(a.features.struct_tools.combine);
    std::vector<ItemRef> rows;
    for (const auto& r : a.features.struct_tools.combine->rows) rows.push_back(r.item);
    // The middle number of a row's item is its position in the set and the last its kind, 0 for a
    // structure. So {0, 2, 0} is r2 and {0, 0, 0} is r0.
    EXPECT_EQ(rows, (std::vector<ItemRef>{{0, 2, 0}, {0, 0, 0}}));
    EXPECT_TRUE(a.prefs.module_switches[3]);
    EXPECT_TRUE(a.open.modules_panel_open);
    EXPECT_EQ(a.features.struct_tools.ws, 0);
    // Segments are operands of kind 1.
    a.model.item_action = ItemAction{ItemAction::Combine{{0}, SetRef{0, 0, true}}};
    h.frame();
    // The new request replaces the operand list: one row, not the two earlier rows plus one.
    ASSERT_EQ(a.features.struct_tools.combine->rows.size(), 1u);
    EXPECT_EQ(a.features.struct_tools.combine->rows[0].item, (ItemRef{0, 0, 1}));

    // Switched off by hand, so that it would show if the request below turned it on again.
    a.prefs.module_switches[3] = false;
    a.model.slots[1].study = one_series_study();
    // The workspace does have a study, but its volume has no voxels in any direction. That counts
    // as having no image, just like an empty workspace.
    a.model.slots[1].study->volume = volume_of({0, 0, 0});
    a.model.item_action = ItemAction{ItemAction::Combine{{0}, SetRef{1, 0, false}}};
    h.frame();
    EXPECT_FALSE(a.prefs.module_switches[3]);
    // The editor stays on workspace 0. A refused request must not leave it pointing at a workspace
    // it cannot work on.
    EXPECT_EQ(a.features.struct_tools.ws, 0);
}

TEST_F(EditSetsTest, NewSets) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    // new_set gives back the position of the new set, or nothing when it could not make one. That
    // is why callers test the result before they dereference it.
    const auto first = sets::new_set(editor::editing(a), 0, false);
    const auto second = sets::new_set(editor::editing(a), 0, false);
    ASSERT_TRUE(first && second);
    const auto& sets_ = a.model.slots[0].study->structure_sets;
    EXPECT_EQ(sets_[0].label, "Structure Set 1");
    EXPECT_EQ(sets_[1].label, "Structure Set 2");
    // Each new set becomes the selected one, so after two calls the selection is on position 1.
    EXPECT_EQ(a.model.slots[0].set, 1u);
    // Made within one clock tick, the counter still tells them apart.
    std::set<std::string> uids{sets_[0].sop_instance_uid, sets_[0].series_instance_uid, sets_[1].sop_instance_uid,
                               sets_[1].series_instance_uid};
    // Two sets carry two UIDs each. The std::set drops duplicates, so a size of 4 means that no
    // two are equal, neither within a set nor between the sets.
    EXPECT_EQ(uids.size(), 4u);
    // 2.25 is the DICOM root for UIDs derived from a UUID, which needs no registered organisation
    // prefix.
    for (const auto& u : uids) EXPECT_TRUE(u.starts_with("2.25.")) << u;
    // The new set is tied to the series shown in the workspace and to its frame of reference,
    // which lets its contours be placed on that image.
    EXPECT_EQ(sets_[0].referenced_series_uid, "1.1");
    EXPECT_EQ(sets_[0].frame_of_reference_uid, "1.2.3.4");
    EXPECT_FALSE(sets_[0].approved);

    const auto seg = sets::new_set(editor::editing(a), 0, true);
    ASSERT_TRUE(seg);
    EXPECT_EQ(a.model.slots[0].study->seg_series[0].description, "Segmentations 1");
    // A segmentation series needs a grid from the start, since its masks are stored per voxel. It
    // takes the dimensions of the volume, 16 x 16 x 8.
    EXPECT_EQ(a.model.slots[0].study->seg_series[0].grid.dims, (std::array<std::size_t, 3>{16, 16, 8}));

    // A volume with a zero dimension takes nothing, but the action still counts as a change.
    a.model.slots[1].study = one_series_study();
    // One zero among the dimensions is enough: 16 x 0 x 8 gives no voxels, although the other two
    // are valid.
    a.model.slots[1].study->volume = volume_of({16, 0, 8});
    const auto rev = a.model.model_revision;
    end_frame_with(h, SetAction{SetAction::New{1, false}});
    EXPECT_TRUE(a.model.slots[1].study->structure_sets.empty());
    // The revision rises when a New action is handled, not when a set is made, so a higher
    // revision does not prove that something was added.
    EXPECT_EQ(a.model.model_revision, rev + 1);
}

TEST_F(EditSetsTest, ConnectingSetsToAnotherSeries) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    // The second series belongs to another study, "9.7". Connecting to it must therefore change
    // the study UID of the set along with its series UID.
    st.series.push_back(series_info("1.2", "9.7"));
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1"));
    st.seg_series.push_back(seg_series_on(*st.volume, "G", "1.1"));
    const auto rev = a.model.model_revision;
    end_frame_with(h, SetAction{SetAction::Connect{{0, 0, false}, "1.2"}});
    EXPECT_EQ(st.structure_sets[0].referenced_series_uid, "1.2");
    // Both UIDs have to move together. A set that names series 1.2 but keeps its former study UID
    // would refer to a series that is not in that study.
    EXPECT_EQ(st.structure_sets[0].study_instance_uid, "9.7");
    end_frame_with(h, SetAction{SetAction::Connect{{0, 0, true}, "1.2"}});
    EXPECT_EQ(st.seg_series[0].referenced_series_uid, "1.2");
    // Two connections, two steps. The later checks count from the same starting value.
    EXPECT_EQ(a.model.model_revision, rev + 2);
    // An unknown series changes nothing; an empty UID unties a segmentation series only.
    end_frame_with(h, SetAction{SetAction::Connect{{0, 0, false}, "9.9.9"}});
    end_frame_with(h, SetAction{SetAction::Connect{{0, 0, false}, ""}});
    EXPECT_EQ(st.structure_sets[0].referenced_series_uid, "1.2");
    // Neither refused request raised the revision, unlike the New action on an empty volume in the
    // test above.
    EXPECT_EQ(a.model.model_revision, rev + 2);
    end_frame_with(h, SetAction{SetAction::Connect{{0, 0, true}, ""}});
    // A segmentation series brings its own grid, so it can exist without a referenced series. The
    // structure set kept "1.2" when given the same empty UID.
    EXPECT_EQ(st.seg_series[0].referenced_series_uid, "");
    EXPECT_EQ(a.model.model_revision, rev + 3);

    // The rename actions only ask for the rename window, which opens at the end of the frame.
    end_frame_with(h, SetAction{SetAction::Rename{{0, 0, true}}});
    ASSERT_TRUE(a.tree_ui.rename);
    // The window starts with the current description as its text, so confirming it unchanged keeps
    // the name.
    EXPECT_EQ(a.tree_ui.rename->text, "G");
}

TEST_F(EditSetsTest, SuggestedSegNames) {
    // Blank, plus and blank each become one underscore, which gives three in a row; runs are not
    // merged.
    EXPECT_EQ(sets::suggested_seg_name("Liver + spleen", std::nullopt), "SEG_Liver___spleen.dcm");
    // Letters outside ASCII stay as they are. The pair is the number of chosen segments and the
    // number in the series, written as "2_of_5".
    EXPECT_EQ(sets::suggested_seg_name("Rücken 2", std::pair<std::size_t, std::size_t>{2, 5}),
              "SEG_Rücken_2_2_of_5.dcm");
    // An empty description still gives a usable file name, made of the prefix and the extension.
    EXPECT_EQ(sets::suggested_seg_name("", std::nullopt), "SEG_.dcm");
}

TEST_F(EditSetsTest, SegToWriteKeepsTheChosenSegments) {
    auto v = volume_of({8, 8, 4});
    auto s = seg_series_on(*v, "S");
    for (int i = 0; i < 4; ++i)
        s.segments.push_back(box_segment(fmt::format("g{}", i), {8, 8, 4}, {0, 0, 0}, {1, 1, 1}));
    // An empty choice means the whole series. The result then points at the caller's own object
    // instead of copying the masks, so s has to outlive it.
    const auto whole = sets::seg_to_write(s, {});
    ASSERT_TRUE(std::holds_alternative<const dicomseg::SegSeries*>(whole));
    EXPECT_EQ(std::get<const dicomseg::SegSeries*>(whole), &s);
    // Position 3 is listed twice and 9 does not exist. The part holds g1 and g3, each once and in
    // the order of the series, not in the order of the request.
    const auto part = sets::seg_to_write(s, {3, 1, 3, 9});
    const auto& p = std::get<dicomseg::SegSeries>(part);
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_EQ(p.segments[0].name, "g1");
    EXPECT_EQ(p.segments[1].name, "g3");
    // A selection is a different DICOM object from the whole series and needs its own SOP instance
    // UID; two files with different content under one UID would be taken for the same object. The
    // series UID stays, as both belong to one series.
    EXPECT_NE(p.sop_instance_uid, s.sop_instance_uid);
    EXPECT_EQ(p.series_instance_uid, s.series_instance_uid);
}

TEST_F(EditSetsTest, SegExportThroughTheSaveDialog) {
    h.start(phantom_dir());
    // Loading runs across frames, so the test waits for it to finish before it touches the volume.
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume());
    auto& st = *a.model.slots[0].study;
    const auto made = sets::new_set(editor::editing(a), 0, true);
    ASSERT_TRUE(made);
    // A reference into the vector of series. Adding another series could move the elements and
    // leave it dangling, so the segments are added straight away.
    auto& series = st.seg_series[*made];
    series.description = "QA set+1";
    const auto dims = st.volume->dims;
    series.segments.push_back(box_segment("Box A", dims, {10, 10, 10}, {20, 20, 14}));
    // The upper corner of a box is exclusive, so equal corners give a segment without a single
    // voxel.
    series.segments.push_back(box_segment("Empty", dims, {0, 0, 0}, {0, 0, 0}));
    series.segments.push_back(box_segment("Box C", dims, {30, 30, 5}, {34, 36, 8}));

    // Nothing to write: no dialog.
    a.model.item_action = ItemAction{ItemAction::ExportSeg{{1}, {0, *made, true}}};
    h.frame();
    EXPECT_EQ(a.model.status, "nothing to write - the chosen segmentation(s) have no voxels");
    EXPECT_TRUE(h.shell.save_suggestions.empty());

    // A cancelled dialog writes nothing, silently.
    a.model.status.reset();
    // An empty item list exports the whole series. No answer is queued for the dialog, which the
    // test shell treats as a cancel.
    a.model.set_action = SetAction{SetAction::ExportSeg{{0, *made, true}, {}}};
    h.frame();
    ASSERT_EQ(h.shell.save_suggestions.size(), 1u);
    // The blank and the plus both turn into underscores, and without a selection the name has no
    // count.
    EXPECT_EQ(h.shell.save_suggestions[0], "SEG_QA_set_1.dcm");
    EXPECT_EQ(h.shell.dialog_titles.back(), "Save the segmentation series as DICOM SEG");
    EXPECT_FALSE(a.model.status);
    EXPECT_FALSE(a.model.notice);

    const fs::path out = tmp / "chosen.dcm";
    h.shell.save_answers.emplace_back(out);
    // Position 2 is asked for twice, but the name and the notice both count two segments.
    a.model.item_action = ItemAction{ItemAction::ExportSeg{{2, 0, 2}, {0, *made, true}}};
    h.frame();
    ASSERT_EQ(h.shell.save_suggestions.size(), 2u);
    EXPECT_EQ(h.shell.save_suggestions[1], "SEG_QA_set_1_2_of_3.dcm");
    EXPECT_EQ(h.shell.dialog_titles.back(), "Save the selected segmentation(s) as DICOM SEG");
    ASSERT_TRUE(fs::exists(out)) << a.model.status.value_or("");
    EXPECT_EQ(a.model.notice, fmt::format("✔ 2 segment(s) written to {}", out.string()));

    // dciodvfy judges the object; pydicom reads back exactly the chosen segments.
    EXPECT_EQ(qrv::testing::dciodvfy_lines(out, "Error"), std::vector<std::string>{});
    const fs::path py = tmp / "read.py";
    // A failed assert makes Python exit with a status other than 0 and puts the UID it found into
    // the output, which the check of r.status then prints.
    ASSERT_TRUE(fsio::write_atomic(py, R"(import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
assert ds.SOPClassUID == '1.2.840.10008.5.1.4.1.1.66.4', ds.SOPClassUID
print('|'.join(s.SegmentLabel for s in ds.SegmentSequence))
print(int(ds.SeriesNumber))
)"));
    const auto r = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 {} {}", qrv::testing::quoted(py), qrv::testing::quoted(out)));
    ASSERT_EQ(r.status, 0) << r.output;
    // The labels come back in series order although the request began with 2. The series number is
    // 20 plus the position of the series, so two series of one workspace get different numbers.
    EXPECT_EQ(r.output, fmt::format("Box A|Box C\n{}\n", 20 + *made));

    // Without a dialog program the in-app browser takes the request, offering the same name; its
    // "Save" writes the file.
    h.shell.no_dialog_service = true;
    a.model.notice.reset();
    a.model.set_action = SetAction{SetAction::ExportSeg{{0, *made, true}, {}}};
    h.frame();
    ASSERT_TRUE(a.features.picker.browser);
    EXPECT_EQ(a.features.picker.browser->title, "Save the segmentation series as DICOM SEG");
    EXPECT_EQ(a.features.picker.browser->name, "SEG_QA_set_1.dcm");
    a.features.picker.browser->navigate(tmp.path());
    // The browser needs a frame to lay itself out for the new folder; the click below uses the
    // rectangle recorded for its button.
    h.frame();
    click_on(h, a.features.picker.browser->rects.at("Save"));
    EXPECT_FALSE(a.features.picker.browser);
    EXPECT_TRUE(fs::exists(tmp / "SEG_QA_set_1.dcm")) << a.model.status.value_or("");
    // The whole series counts three segments, the one without voxels included. Having no voxels
    // stops an export when it holds for everything chosen.
    EXPECT_EQ(a.model.notice, fmt::format("✔ 3 segment(s) written to {}", (tmp / "SEG_QA_set_1.dcm").string()));
}

TEST_F(EditSetsTest, CarryingItemsOntoOtherGrids) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    a.model.slots[1].study = one_series_study("2.1");                     // the same lattice
    a.model.slots[2].study = one_series_study("3.1", {2.0, 0.0, 0.0});    // 2 mm off
    for (int w = 0; w < 3; ++w) {
        auto& st = *a.model.slots[static_cast<std::size_t>(w)].study;
        st.seg_series.push_back(seg_series_on(*st.volume, "Segs", st.series[0].series_instance_uid));
    }
    auto& src = a.model.slots[0].study->seg_series[0];
    src.segments.push_back(box_segment("box", {16, 16, 8}, {3, 4, 2}, {9, 11, 6}));

    // The fields are the source positions, the source set, the destination workspace, the
    // destination position, whether that is a segmentation series, and 1 to copy or 0 to move.
    sets::transfer_items(editor::editing(a), {{0}, {0, 0, true}, 1, 0, true, 1});
    ASSERT_EQ(a.model.slots[1].study->seg_series[0].segments.size(), 1u);
    // Both grids have the same lattice, so the mask must arrive voxel for voxel, without any
    // smoothing from resampling.
    EXPECT_EQ(a.model.slots[1].study->seg_series[0].segments[0].mask(), src.segments[0].mask());
    EXPECT_TRUE(a.model.open[1]);

    sets::transfer_items(editor::editing(a), {{0}, {0, 0, true}, 2, 0, true, 1});
    const auto& moved = a.model.slots[2].study->seg_series[0].segments;
    ASSERT_EQ(moved.size(), 1u);
    // The expected mask comes from the same resampling function, so this checks that the transfer
    // uses it with the right two grids, not the resampling itself.
    const auto expected =
        dicomseg::resample_mask(src.segments[0].mask(), src.grid, a.model.slots[2].study->seg_series[0].grid);
    EXPECT_EQ(moved[0].mask(), expected);
    // Guards the check above: had the 2 mm shift no effect, a plain copy of the mask would pass
    // too.
    EXPECT_NE(moved[0].mask(), src.segments[0].mask());
    EXPECT_EQ(src.segments.size(), 1u);  // copied, not moved

    // Structures numbered after the destination's largest ROI number.
    auto& dst_st = *a.model.slots[1].study;
    dst_st.structure_sets.push_back(structure_set("Dest", "2.1", "7.2", {square_roi("x", 0, 0, 4, 4, {0}, 12)}));
    // The largest number, 12, is not on the last structure, which has 3. Counting on from the last
    // one would give 4 and later run into 12; the new ones must get 13, 14 and 15.
    dst_st.structure_sets[0].rois.push_back(square_roi("y", 0, 0, 4, 4, {0}, 3));
    a.model.slots[0].study->structure_sets.push_back(structure_set(
        "Src", "1.1", "7.1",
        {square_roi("p", 0, 0, 8, 8, {4}), square_roi("q", 0, 0, 8, 8, {4}), square_roi("r", 0, 0, 8, 8, {4})}));
    a.model.slots[1].set = 0;
    a.model.slots[1].roi_visible = {true, true};
    sets::transfer_items(editor::editing(a), {{0, 1, 2}, {0, 0, false}, 1, 0, false, 1});
    const auto& rois = dst_st.structure_sets[0].rois;
    ASSERT_EQ(rois.size(), 5u);
    EXPECT_EQ(rois[2].number, 13);
    EXPECT_EQ(rois[3].number, 14);
    EXPECT_EQ(rois[4].number, 15);
    // Contours are stored in patient coordinates, so they are copied exactly, with no resampling
    // onto the other grid.
    EXPECT_EQ(rois[2].contours[0].points, a.model.slots[0].study->structure_sets[0].rois[0].contours[0].points);
    EXPECT_EQ(a.model.slots[1].roi_visible.size(), 5u);

    // A structure wholly outside the destination grid adds nothing.
    a.model.slots[0].study->structure_sets[0].rois.push_back(square_roi("far", 500, 500, 520, 520, {4}));
    // A structure carried into a segmentation series has to become a mask on that grid. With
    // nothing inside the grid the mask would be empty, so no segment is added.
    sets::transfer_items(editor::editing(a), {{3}, {0, 0, false}, 1, 0, true, 1});
    EXPECT_EQ(a.model.status, "'far' has no contour inside the destination volume");
    EXPECT_EQ(a.model.slots[1].study->seg_series[0].segments.size(), 1u);

    // A new destination set in an empty workspace cannot be made.
    sets::transfer_items(editor::editing(a), {{0}, {0, 0, false}, 3, ItemAction::kNew, false, 1});
    EXPECT_EQ(a.model.status, "workspace D is empty - load a study into it first");

    // Moving out of an approved set copies and leaves the source alone.
    a.model.slots[0].study->structure_sets[0].approved = true;
    a.model.status.reset();
    // The last field is 0, a move. The copy is made first and the removal is then refused: the
    // destination grows from 5 to 6 while the source keeps its 4.
    sets::transfer_items(editor::editing(a), {{0}, {0, 0, false}, 1, 0, false, 0});
    EXPECT_EQ(rois.size(), 6u);
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].rois.size(), 4u);
    EXPECT_EQ(a.model.notice, "'Src' is locked. Unlock it in the RT structures list to change it.");
}

TEST_F(EditSetsTest, WholeSetTransfers) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    a.model.slots[0].study->structure_sets.push_back(
        structure_set("S", "1.1", "7.1", {square_roi("a", 0, 0, 4, 4, {0})}));
    a.model.set_action = SetAction{SetAction::Transfer{0, 2, {0, 0, false}}};
    h.frame();
    EXPECT_EQ(a.model.status, "workspace C is empty - load a study into it before moving series there");
    // The refusal must come before the set is taken out of its source, or the set would be lost.
    EXPECT_EQ(a.model.slots[0].study->structure_sets.size(), 1u);

    a.model.slots[2].study = one_series_study("3.1");
    a.model.set_action = SetAction{SetAction::Transfer{0, 2, {0, 0, false}}};
    h.frame();
    ASSERT_EQ(a.model.slots[2].study->structure_sets.size(), 1u);
    // The set keeps its SOP instance UID, since it is the same object in another workspace and not
    // a new one.
    EXPECT_EQ(a.model.slots[2].study->structure_sets[0].sop_instance_uid, "7.1");
    EXPECT_TRUE(a.model.slots[0].study->structure_sets.empty());
    EXPECT_TRUE(a.model.open[2]);
}

// The job slot is emptied during a frame, so waiting means running frames, not just sleeping. It
// gives up after 4000 rounds of at least 10 ms, about 40 seconds, and returns false if the job is
// still there.
bool wait_for_phases_copy(qrv::ui::Harness& h) {
    for (int i = 0; i < 4000 && h.app().model.jobs[editor::kPhasesCopyJob]; ++i) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !h.app().model.jobs[editor::kPhasesCopyJob];
}

TEST_F(EditSetsTest, CopyOntoEveryPhaseOfA4DGroup) {
    const fs::path dir = tmp / "4d";
    const auto fx = qrv::testing::make_4d_ct(dir, 10, false);
    h.start(dir);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study);
    auto& st = *a.model.slots[0].study;
    ASSERT_EQ(st.fourd_groups.size(), 1u);
    ASSERT_EQ(st.fourd_groups[0].members.size(), 10u);
    const auto made = sets::new_set(editor::editing(a), 0, true);
    ASSERT_TRUE(made);
    st.seg_series[*made].segments.push_back(box_segment("Target", st.volume->dims, {20, 20, 10}, {30, 30, 20}));
    // Counted with the source series included, so the positions from here on belong to the series
    // the copy adds.
    const std::size_t before = st.seg_series.size();

    ItemAction::CopyToPhases c;
    c.items = {0};
    c.set = {0, *made, true};
    c.flags = {0, 1};
    a.model.item_action = ItemAction{c};
    h.frame();
    ASSERT_TRUE(a.model.jobs[editor::kPhasesCopyJob]);
    a.model.item_action = ItemAction{c};  // a second request while the first runs
    h.frame();
    // The first copy may already be done after one frame, in which case there is nothing to
    // refuse. The next test holds a job open to check the refusal without depending on timing.
    if (a.model.jobs[editor::kPhasesCopyJob]) {
        EXPECT_EQ(a.model.status, "a copy onto the phases of a 4D group is still running");
    }
    ASSERT_TRUE(wait_for_phases_copy(h));
    auto& after = *a.model.slots[0].study;
    // The displayed phase already has a series bound to it: its copy is appended there; every other
    // phase gets a new series.
    ASSERT_EQ(after.seg_series.size(), before + 9) << a.model.status.value_or("");
    // The source segment and its copy now share this series, because it is bound to the displayed
    // phase.
    ASSERT_EQ(after.seg_series[*made].segments.size(), 2u);
    std::set<std::string> bound{after.seg_series[*made].referenced_series_uid};
    for (std::size_t i = before; i < after.seg_series.size(); ++i) {
        ASSERT_EQ(after.seg_series[i].segments.size(), 1u);
        EXPECT_EQ(after.seg_series[i].segments[0].name, "Target");
        EXPECT_GT(after.seg_series[i].segments[0].voxel_count(), 0u);
        bound.insert(after.seg_series[i].referenced_series_uid);
    }
    // One series bound to the displayed phase and nine new ones must cover ten different phases. A
    // phase served twice would leave another one missing here.
    for (std::size_t p = 0; p < 10; ++p) EXPECT_TRUE(bound.contains(fx.series_uids[p])) << p;
    EXPECT_EQ(after.seg_series[*made].segments[0].name, "Target");  // copied, kept at the source
}

TEST_F(EditSetsTest, ASecondCopyToPhasesIsRefusedWhileOneRuns) {
    h.start();
    ViewerApp& a = h.app();
    auto progress = std::make_shared<progress::Progress>();
    // Shared with the worker through the captured pointer, so the flag lives as long as either
    // side needs it.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    a.features.struct_tools.phases_copy = PhasesCopy{};
    a.model.jobs[editor::kPhasesCopyJob] =
        Job<Result<std::vector<workflow::group::PhaseCopy>>>::spawn(progress, [gate](progress::Progress&) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Result<std::vector<workflow::group::PhaseCopy>>(fail("cancelled"));
        });
    a.model.slots[0].study = one_series_study();
    ItemAction::CopyToPhases c;
    // The request names no valid source and the study has no 4D group. The message is still the
    // one about the running copy, so that check comes before the others.
    c.items = {0};
    a.model.item_action = ItemAction{c};
    h.frame();
    EXPECT_EQ(a.model.status, "a copy onto the phases of a 4D group is still running");
    EXPECT_TRUE(a.model.jobs[editor::kPhasesCopyJob]);  // the running job is not disturbed
    // Lets the worker leave its loop; without this it would spin for good. The checks before it
    // are EXPECT and not ASSERT, so a failure there cannot skip this line.
    gate->store(true);
    EXPECT_TRUE(wait_for_phases_copy(h));
}

}  // namespace
}  // namespace qrv::app::testing
