// The item rows of the data tree: the tick rule with its Shift-click ranges, the selection
// buttons and their texts, and the destination menu of copies and moves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/tree/items.hpp"
#include "app/tree/points.hpp"
#include "app/tree/rows.hpp"
#include "app/tree/seg_section.hpp"
#include "app/tree/struct_section.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

using tree::LastTick;

// The indices must be below n, as they are not checked here.
std::vector<bool> with_ticked(std::size_t n, std::initializer_list<std::size_t> on) {
    std::vector<bool> v(n, false);
    for (auto i : on) v[i] = true;
    return v;
}

TEST(TreeTicks, ShiftClickRanges) {
    const SetRef segs{0, 1, true};
    // One click: the ticks before it, the row ticked last (the anchor), the clicked row, whether
    // Shift is held, and the ticks expected afterwards.
    struct Case {
        const char* what;
        std::vector<bool> before;
        std::optional<LastTick> anchor;
        std::size_t row;
        bool shift;
        std::vector<bool> after;
    };
    // The clicked row gets the opposite of its own state, and with Shift the whole range from the
    // anchor to it gets the same new state. Row 6 is off in the first case, so 2 to 6 go on. Row 9
    // is on in the fourth, so 4 to 9 go off. An anchor counts only if it is in the same list and
    // within its length: 12 in a list of 8 is ignored.
    const Case cases[] = {
        {"2 then 6: the range ticks", with_ticked(10, {2}), LastTick{segs, 2}, 6, true,
         with_ticked(10, {2, 3, 4, 5, 6})},
        {"again on 6: 6 alone, anchored on itself", with_ticked(10, {2, 3, 4, 5, 6}), LastTick{segs, 6}, 6, true,
         with_ticked(10, {2, 3, 4, 5})},
        {"upward 7 to 3", with_ticked(10, {}), LastTick{segs, 7}, 3, true, with_ticked(10, {3, 4, 5, 6, 7})},
        {"untick 4 then 9 ticked: all off", with_ticked(10, {5, 6, 9}), LastTick{segs, 4}, 9, true,
         with_ticked(10, {})},
        {"without Shift: the row alone", with_ticked(10, {}), LastTick{segs, 2}, 6, false, with_ticked(10, {6})},
        {"another series: the row alone", with_ticked(10, {}), LastTick{SetRef{0, 2, true}, 2}, 6, true,
         with_ticked(10, {6})},
        {"another workspace: the row alone", with_ticked(10, {}), LastTick{SetRef{1, 1, true}, 2}, 6, true,
         with_ticked(10, {6})},
        {"another kind: the row alone", with_ticked(10, {}), LastTick{SetRef{0, 1, false}, 2}, 6, true,
         with_ticked(10, {6})},
        {"a stale anchor: the row alone", with_ticked(8, {}), LastTick{segs, 12}, 3, true, with_ticked(8, {3})},
        {"no anchor: the row alone", with_ticked(8, {}), std::nullopt, 3, true, with_ticked(8, {3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ticks = c.before;
        auto last = c.anchor;
        tree::tick_click(ticks, segs, c.row, c.shift, last);
        EXPECT_EQ(ticks, c.after);
        ASSERT_TRUE(last);
        // The anchor moves to the clicked row after every valid click, even when the old one was
        // missing, stale or in another list, so the next Shift-click starts from here.
        EXPECT_EQ(*last, (LastTick{segs, c.row}));
    }
    // A row past the end changes nothing, not even the anchor.
    auto ticks = with_ticked(3, {});
    std::optional<LastTick> last = LastTick{segs, 1};
    // Three rows have the indices 0 to 2, so 3 is the first one outside. The check has to come
    // before the anchor is set, or a later range would start from a row that does not exist.
    tree::tick_click(ticks, segs, 3, true, last);
    EXPECT_EQ(ticks, with_ticked(3, {}));
    EXPECT_EQ(*last, (LastTick{segs, 1}));
    // The indices come out in ascending order, whatever order the rows were ticked in.
    EXPECT_EQ(tree::ticked_list(with_ticked(6, {5, 1, 3})), (std::vector<std::size_t>{1, 3, 5}));
}

TEST(TreeTicks, SelectionTexts) {
    // The flag chooses between segments and structures. The texts are built from the count, with
    // the singular for 1 alone: 0 takes the plural, as the checks further down show.
    const auto three = tree::selection_texts(true, 3);
    EXPECT_EQ(three.ticked, "3 ticked segments");
    EXPECT_EQ(three.copy_tip, "Copy the 3 ticked segments into another series");
    EXPECT_EQ(three.move_tip, "Move the 3 ticked segments into another series");
    EXPECT_EQ(three.export_tip, "Write the 3 ticked segments as a DICOM SEG file of their own");
    const auto one = tree::selection_texts(true, 1);
    EXPECT_EQ(one.remove_tip, "Remove the 1 ticked segment");
    EXPECT_EQ(one.count, "1 selected");
    EXPECT_EQ(tree::selection_texts(false, 0).ticked, "0 ticked structures");
    EXPECT_EQ(tree::selection_texts(false, 1).ticked, "1 ticked structure");
    EXPECT_EQ(tree::selection_texts(false, 0).count, "0 selected");
}

// Phases come first and keep the default role; the derived members follow with the role Mip. This
// lets the menu test show that derived members are not counted as phases.
fourd::FourDGroup group_of(std::string name, std::size_t phases, std::size_t derived, bool dissolved = false) {
    fourd::FourDGroup g;
    g.name = std::move(name);
    g.dissolved = dissolved;
    for (std::size_t i = 0; i < phases; ++i) g.members.push_back({fmt::format("p.{}", i), "", std::nullopt});
    for (std::size_t i = 0; i < derived; ++i)
        g.members.push_back({fmt::format("d.{}", i), "", std::nullopt, fourd::Role::Mip});
    return g;
}

// Separators become "---", so one comparison covers the texts, their order and the places of the
// dividing lines.
std::vector<std::string> labels(const std::vector<tree::DestinationEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == tree::DestinationEntry::Kind::Separator ? "---" : e.label);
    return out;
}

using TreeItemsTest = ViewerTest;

TEST_F(TreeItemsTest, DestinationMenu) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(structure_set("Src", "1.1", "7.1", {square_roi("p", 0, 0, 8, 8, {4})}));
    // With an empty label the menu falls back to the file name, set on the next line, and lists
    // the set as "RS.other.dcm".
    st.structure_sets.push_back(structure_set("", "1.1", "7.2"));
    st.structure_sets[1].file_name = "RS.other.dcm";
    st.structure_sets[1].approved = true;  // a locked set is offered
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    // Of the twelve members ten are phases, and the menu says (10). The other two groups must not
    // be offered: one is dissolved, the other has no phase to copy to.
    st.fourd_groups.push_back(group_of("4DCT", 10, 2));
    st.fourd_groups.push_back(group_of("Gone", 10, 0, true));
    st.fourd_groups.push_back(group_of("Derived only", 0, 3));
    a.model.open[1] = true;  // open, without a study: absent
    a.model.open[2] = true;
    a.model.slots[2].study = one_series_study("3.1");

    // The source is set 0 itself, so "Src" is missing from the list: copying a structure into its
    // own set is not offered. Each workspace with a study gives a heading, its existing targets,
    // the two new ones, then its 4D groups.
    const auto entries = tree::destination_entries(a, SetRef{0, 0, false});
    EXPECT_EQ(labels(entries),
              (std::vector<std::string>{
                  "Workspace A", "▣ RS.other.dcm (0 ROIs)", "✏ Segs (0 segments)", "▣ ➕ a new RT structure set",
                  "✏ ➕ a new segmentation series", "✏ ⏱ each phase of 4DCT (10): a segmentation series per phase",
                  "▣ ⏱ each phase of 4DCT (10): each phase's RT structure set", "---", "Workspace C",
                  "▣ ➕ a new RT structure set", "✏ ➕ a new segmentation series", "---"}));
    EXPECT_EQ(entries[5].tip, tree::kPhasesTip);
    // Entries are counted with headings and separators: 0 is "Workspace A", 5 and 6 are the phase
    // rows, 8 is "Workspace C" and 10 its new segmentation series. The last field of Phases is
    // true for structure sets and false for segmentation series.
    EXPECT_EQ(*entries[5].destination, (tree::Destination{tree::Destination::Phases{0, 0, false}}));
    EXPECT_EQ(*entries[6].destination, (tree::Destination{tree::Destination::Phases{0, 0, true}}));
    // kNew takes the place of an index, so the same Set destination serves both an existing target
    // and one that has yet to be created.
    EXPECT_EQ(*entries[10].destination, (tree::Destination{tree::Destination::Set{SetRef{2, ItemAction::kNew, true}}}));
    // A segment's menu lists every structure set of its workspace and no own series.
    const auto from_seg = labels(tree::destination_entries(a, SetRef{0, 0, true}));
    // With segmentation series 0 as the source the roles are swapped: "Src" is now a possible
    // target and "Segs" is left out.
    EXPECT_EQ(std::count(from_seg.begin(), from_seg.end(), "▣ Src (1 ROIs)"), 1);
    EXPECT_EQ(std::count(from_seg.begin(), from_seg.end(), "✏ Segs (0 segments)"), 0);

    // The actions a destination records.
    const auto move = tree::destination_action(tree::Destination{tree::Destination::Set{SetRef{2, 0, true}}},
                                               SetRef{0, 0, false}, {1, 2}, false);
    // The target reference is taken apart into workspace 2, index 0 and the segmentation flag,
    // while the source reference is kept whole. The last argument, false, ends up as keep = 0.
    const auto& t = std::get<ItemAction::Transfer>(move.v);
    EXPECT_EQ(t.items, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(t.from, (SetRef{0, 0, false}));
    EXPECT_EQ(t.to, 2);
    EXPECT_EQ(t.to_index, 0u);
    EXPECT_TRUE(t.to_seg);
    EXPECT_EQ(t.keep, 0);
    const auto phases = tree::destination_action(tree::Destination{tree::Destination::Phases{0, 0, true}},
                                                 SetRef{0, 0, false}, {0}, true);
    // Copies to phases are an action of another type, which names the group instead of a target
    // set. The destination's flag and the last argument are both true here, so both flags are 1.
    const auto& c = std::get<ItemAction::CopyToPhases>(phases.v);
    EXPECT_EQ(c.group, 0u);
    EXPECT_EQ(c.flags, (std::array<std::uint8_t, 2>{1, 1}));
}

TEST_F(TreeItemsTest, SelectionButtonsRecordTheirActions) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    // The section below captures these by reference. Changing ticked or set between two frames is
    // therefore enough to make the next frame draw another state.
    std::vector<std::size_t> ticked;
    SetRef set{0, 0, true};
    std::optional<ItemAction> recorded;
    h.sections = [&](ViewerApp& app) {
        // A fresh action is made in each frame and kept only if a button filled it. A later frame
        // without a click thus cannot wipe what an earlier one recorded.
        std::optional<ItemAction> action;
        tree::selection_buttons(app, set, ticked, action);
        if (action) recorded = std::move(action);
    };
    h.frame();
    // The name is built from the current set, so the same helper finds the buttons of a
    // segmentation series and later those of a structure set. A button that was not drawn makes
    // at() throw, which fails the test.
    const auto rect = [&](const char* label) {
        return a.frame.item_rects.at(fmt::format("selection 0 0 {} {}", set.seg ? "seg" : "rts", label));
    };
    // Nothing ticked: the group is inert.
    click_on(h, rect("Copy to"));
    click_on(h, rect("remove"));
    click_on(h, rect("export"));
    // The buttons are drawn and have their rectangles even when nothing is ticked. Clicking them
    // must neither open the destination menu nor record an action.
    EXPECT_FALSE(a.frame.item_rects.contains("menu ✏ ➕ a new segmentation series"));
    EXPECT_FALSE(recorded);

    ticked = {0, 2};
    // The frame draws the buttons again with two rows ticked, before the mouse is moved onto one
    // of them.
    h.frame();
    rest_on(h, rect("Copy to"));
    EXPECT_EQ(widgets::shown_tip(), "Copy the 2 ticked segments into another series");
    click_on(h, rect("Copy to"));
    EXPECT_TRUE(a.frame.item_rects.contains("menu ▣ ➕ a new RT structure set"));  // the destination menu opened
    click_on(h, rect("export"));
    ASSERT_TRUE(recorded);
    const auto& e = std::get<ItemAction::ExportSeg>(recorded->v);
    // The action carries the ticked rows and the set exactly as they were passed in.
    EXPECT_EQ(e.items, ticked);
    EXPECT_EQ(e.set, set);
    // Cleared so that the next check can be met only by the click on "remove" and not by the
    // export recorded before.
    recorded.reset();
    click_on(h, rect("remove"));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(std::get<ItemAction::Remove>(recorded->v).items, ticked);

    // A structure set has no "💾".
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1"));
    set = SetRef{0, 0, false};
    // The rectangles are those of the last frame, so the buttons of the new set exist only after
    // this call.
    h.frame();
    EXPECT_TRUE(a.frame.item_rects.contains("selection 0 0 rts remove"));
    EXPECT_FALSE(a.frame.item_rects.contains("selection 0 0 rts export"));
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST(TreeSegSection, VolumeText) {
    // A voxel of 1 x 1 x 2 mm has 2 mm³, so 1000 voxels have 2000 mm³, shown as 2.00 cm³.
    EXPECT_EQ(tree::volume_text(1000, {1.0, 1.0, 2.0}), "2.00 cm³");
    EXPECT_EQ(tree::volume_text(0, {1.0, 1.0, 2.0}), "0.00 cm³");
}

TEST_F(TreeItemsTest, SegmentRowsTickInRangesAndAllNoneWin) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series[0].study_instance_uid = "9.1";
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    // All ten segments start hidden, so the visible ones are exactly those that the clicks below
    // ticked.
    for (int i = 0; i < 10; ++i) {
        st.seg_series[0].segments.push_back(box_segment(fmt::format("g{}", i), {16, 16, 8}, {0, 0, 0}, {5, 5, 5}));
        st.seg_series[0].segments.back().visible = false;
    }
    h.frame();
    h.frame();
    // The rectangle is looked up anew for each click, because rows may move from one frame to the
    // next.
    const auto tick = [&](std::size_t i) { return a.frame.item_rects.at(fmt::format("tree A 0 0 seg tick 0 {}", i)); };
    // For segments the tick is the visible flag of the segment itself. Structures keep theirs in
    // the slot's roi_visible list instead.
    const auto visible = [&] {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < st.seg_series[0].segments.size(); ++i)
            if (st.seg_series[0].segments[i].visible) out.push_back(i);
        return out;
    };
    ASSERT_TRUE(a.frame.item_rects.contains("tree A 0 0 segs"));
    click_on(h, tick(2));
    EXPECT_EQ(visible(), std::vector<std::size_t>{2});
    // Shift is set directly in ImGui's input state and cleared again after the click, so that the
    // clicks that follow are plain ones.
    ImGui::GetIO().KeyShift = true;
    click_on(h, tick(6));
    ImGui::GetIO().KeyShift = false;
    EXPECT_EQ(visible(), (std::vector<std::size_t>{2, 3, 4, 5, 6}));
    ASSERT_TRUE(a.tree_ui.last_tick);
    // The anchor is kept between frames in tree_ui as the pair of list and row. After the range
    // click it stands on row 6, where the range ended.
    EXPECT_EQ(*a.tree_ui.last_tick, (std::pair{SetRef{0, 0, true}, std::size_t{6}}));

    click_on(h, a.frame.item_rects.at("tree A 0 0 seg none 0"));
    EXPECT_TRUE(visible().empty());
    click_on(h, a.frame.item_rects.at("tree A 0 0 seg all 0"));
    EXPECT_EQ(visible().size(), 10u);

    EXPECT_TRUE(a.frame.item_rects.contains("tree A 0 0 seg series 0"));
    // Clicking the active series hides it; again shows it.
    click_on(h, a.frame.item_rects.at("tree A 0 0 seg series 0"));
    // Hiding the whole series uses a flag of the slot, separate from the visible flags of its
    // segments.
    EXPECT_FALSE(a.model.slots[0].show_segments);
    click_on(h, a.frame.item_rects.at("tree A 0 0 seg series 0"));
    EXPECT_TRUE(a.model.slots[0].show_segments);

    // "+" records a new segmentation series.
    click_on(h, a.frame.item_rects.at("tree A 0 0 segs +"));
    // The button records an action, and by the end of the click it has been carried out, so the
    // study now holds "Segs" and the new series.
    EXPECT_EQ(st.seg_series.size(), 2u);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST(TreeStructSection, RowTexts) {
    auto set = structure_set("Plan set", "1.1", "7.1");
    // The row is the label, the count in brackets and then the suffix, which brings its own
    // leading space. Without a label the file name steps in, and an approved set gets the lock in
    // front.
    EXPECT_EQ(tree::set_row_text(set, "2/3", " ▶ CT x"), "Plan set (2/3) ▶ CT x");
    set.approved = true;
    set.label.clear();
    set.file_name = "RS.dcm";
    EXPECT_EQ(tree::set_row_text(set, "3", ""), "🔒 RS.dcm (3)");

    auto roi = square_roi("Liver", 0, 0, 4, 4, {0});
    EXPECT_EQ(tree::roi_row_text(roi), "Liver");
    roi.interpreted_type = "ORGAN";
    EXPECT_EQ(tree::roi_row_text(roi), "Liver  [ORGAN]");
    // A structure made of ordinary contours has no point mark; the result is empty, not a mark
    // without text.
    EXPECT_FALSE(tree::point_mark(roi));

    rtstruct::Roi iso;
    iso.name = "Iso";
    iso.interpreted_type = "ISOCENTER";
    ASSERT_TRUE(iso.set_point({1.25, -20.0, 3.04}));
    const auto mark = tree::point_mark(iso);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->mark, "🎯");
    // Coordinates are printed with one decimal. 1.25 is stored exactly and lies halfway, so it
    // rounds to the even digit and gives 1.2, not 1.3; 3.04 gives 3.0.
    EXPECT_EQ(mark->tip, "The localization point\n1.2, -20.0, 3.0 mm");
    iso.interpreted_type = "MARKER";
    EXPECT_EQ(tree::point_mark(iso)->mark, "✱");
    // Only the first 17 characters are compared, the length of "Point of interest", since the rest
    // of the hover text is not the concern here.
    EXPECT_EQ(tree::point_mark(iso)->tip.substr(0, 17), "Point of interest");
}

TEST_F(TreeItemsTest, StructureSetRowsShowHideActivateAndTick) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series[0].study_instance_uid = "9.1";
    std::vector<rtstruct::Roi> rois;
    // The last argument is the ROI number and counts from 1, so the structure at index 2 has
    // number 3. The hover text near the end of the test shows that number.
    for (int i = 0; i < 8; ++i) rois.push_back(square_roi(fmt::format("r{}", i), 0, 0, 4, 4, {0}, i + 1));
    st.structure_sets.push_back(structure_set("First", "1.1", "7.1", rois));
    st.structure_sets.push_back(structure_set("Second", "1.1", "7.2", {rois[0], rois[1], rois[2]}));
    a.model.slots[0].set = 0;
    // One flag per structure of the active set, in the same order. The list belongs to the slot,
    // so its length has to fit whichever set is active.
    a.model.slots[0].roi_visible.assign(8, false);
    h.frame();
    h.frame();
    ASSERT_TRUE(a.frame.item_rects.contains("tree A 0 0 structs"));
    const auto tick = [&](std::size_t i) { return a.frame.item_rects.at(fmt::format("tree A 0 0 roi tick 0 {}", i)); };
    // Upward range: 7 then Shift 3.
    click_on(h, tick(7));
    ImGui::GetIO().KeyShift = true;
    click_on(h, tick(3));
    ImGui::GetIO().KeyShift = false;
    // The anchor is row 7 and the clicked row 3 was off, so 3 to 7 go on, both ends included. The
    // direction of the range makes no difference.
    EXPECT_EQ(a.model.slots[0].roi_visible, (std::vector<bool>{false, false, false, true, true, true, true, true}));
    click_on(h, a.frame.item_rects.at("tree A 0 0 roi none 0"));
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>(8, false));

    // The active set's row hides and shows every outline; the tick list stays.
    click_on(h, a.frame.item_rects.at("tree A 0 0 set 0"));
    EXPECT_FALSE(a.model.slots[0].show_structures);
    click_on(h, a.frame.item_rects.at("tree A 0 0 set 0"));
    EXPECT_TRUE(a.model.slots[0].show_structures);
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>(8, false));

    // Activating another set ticks all of its structures.
    click_on(h, a.frame.item_rects.at("tree A 0 0 set 1"));
    EXPECT_EQ(a.model.slots[0].set, 1u);
    // The list shrinks from eight flags to three along with the change of set. Keeping the old
    // length would leave flags for structures that the new set does not have.
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>(3, true));
    // A name click selects the structure for the tools.
    h.frame();  // the rows of the newly active set
    click_on(h, a.frame.item_rects.at("tree A 0 0 roi name 1 2"));
    // The numbers in the row's name are the set and the structure, so "roi name 1 2" is the third
    // structure of "Second".
    EXPECT_EQ(a.model.slots[0].edit_roi, 2u);
    // "+" records a new structure set.
    click_on(h, a.frame.item_rects.at("tree A 0 0 structs +"));
    EXPECT_EQ(st.structure_sets.size(), 3u);

    // A row too wide for the panel (a set of an image series not loaded) is cut with an
    // ellipsis, and its hover text starts with the whole row.
    st.structure_sets.push_back(structure_set("Planning structures of the first plan", "5.5", "7.4", {rois[0]}));
    h.frame();
    // The new set is at index 3, after "First", "Second" and the one just made with "+". Its
    // series 5.5 is not in the study, which gives the suffix checked next. The expected text is
    // built with the functions for the row's text.
    const std::string whole = tree::set_row_text(st.structure_sets[3], "1", tree::series_suffix(st, "5.5"));
    EXPECT_TRUE(whole.ends_with("(image series not loaded)")) << whole;
    rest_on(h, a.frame.item_rects.at("tree A 0 0 set 3"));
    h.frame();
    const std::string tip = widgets::shown_tip();
    EXPECT_TRUE(tip.starts_with(whole + "\n")) << tip;
    const auto r = a.frame.item_rects.at("tree A 0 0 set 3");
    // r holds the left, top, right and bottom edges, so r[2] - r[0] is the width given to the row.
    // The shortened text must come out narrower than the whole one.
    EXPECT_LT(ImGui::CalcTextSize(tree::fit_label(whole, r[2] - r[0]).shown.c_str()).x,
              ImGui::CalcTextSize(whole.c_str()).x);

    // So is a structure's row: a name too long for the panel is shortened, and its hover names the
    // structure first, then says what a click does.
    auto& roi = st.structure_sets[1].rois[2];
    roi.name = "Parotid gland left, planning risk volume with a margin of three millimetres";
    // Set 1 is made active directly in the model, so its three tick flags must be supplied along
    // with it.
    a.model.slots[0].set = 1;
    a.model.slots[0].roi_visible.assign(3, true);
    h.frame();
    rest_on(h, a.frame.item_rects.at("tree A 0 0 roi name 1 2"));
    h.frame();
    const std::string roi_tip = widgets::shown_tip();
    // The long name is whole in the hover text even though the row cuts it. The number 3 belongs
    // to index 2, and there is one contour because the square was drawn on a single slice.
    EXPECT_TRUE(roi_tip.starts_with(tree::roi_row_text(roi) + "\nROI 3 · 1 contour(s)\nClick to make this the "))
        << roi_tip;
    const auto roi_rect = a.frame.item_rects.at("tree A 0 0 roi name 1 2");
    EXPECT_LT(roi_rect[2] - roi_rect[0], ImGui::CalcTextSize(roi.name.c_str()).x) << "the row was not shortened";
}

// The derived-status marks of the active set's rows and "Update derived": present while a recipe
// is stale, and pressed while an update runs it queues every stale structure.
TEST_F(TreeItemsTest, DerivedMarksAndUpdateDerived) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    // The recipe depends on "Heart" without a margin and "Lung" with 2.0 all round. It has not
    // been computed yet, so its fingerprint does not match its sources and the structure counts as
    // stale unless it is marked as overridden.
    const auto recipe = [](bool overridden) {
        derived::Derived d;
        d.deps = {{"Heart", {}}, {"Lung", structops::Margin::uniform(2.0)}};
        d.overridden = overridden;
        return d;
    };
    std::vector<rtstruct::Roi> rois{square_roi("Heart", 4, 4, 10, 10, {4, 6}, 1),
                                    square_roi("Lung", 16, 4, 24, 10, {4, 6}, 2)};
    // The list becomes Heart 0, Lung 1, PTV 2, PTV2 3 and Hand 4; these indices appear in the row
    // names below. Each ROI number is one more than the index, as rois.size() + 1 is taken before
    // the push.
    for (const auto& [name, over] : {std::pair{"PTV", false}, {"PTV2", false}, {"Hand", true}}) {
        auto r = square_roi(name, 4, 4, 24, 12, {4, 6}, static_cast<std::int32_t>(rois.size() + 1));
        // A recipe is stored as encoded text in the structure's description, so it travels with
        // the structure and needs no list of its own.
        r.description = recipe(over).encode();
        rois.push_back(std::move(r));
    }
    st.structure_sets.push_back(structure_set("Plan", "1.1", "7.1", rois));
    a.model.slots[0].set = 0;
    h.frame();
    h.frame();
    const auto rect = [&](const std::string& n) { return a.frame.item_rects.at("tree A 0 0 " + n); };
    EXPECT_FALSE(a.frame.item_rects.contains("tree A 0 0 roi derived 0 0"));  // no recipe, no mark
    rest_on(h, rect("roi derived 0 2"));
    EXPECT_EQ(widgets::shown_tip(), "Derived structure: needs update\nThe recipe is in the Structure editor");
    rest_on(h, rect("roi derived 0 4"));
    EXPECT_EQ(widgets::shown_tip(), "Derived structure: overridden by hand\nThe recipe is in the Structure editor");
    rest_on(h, rect("roi update 0"));
    EXPECT_EQ(widgets::shown_tip(), std::string(tree::kUpdateDerivedTip));

    // An update of another workspace runs: both stale structures wait behind it.
    // Shared with the job, and set on the way out, so that a failed check still lets the job end.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } guard{release};
    auto& t = a.features.struct_tools;
    // This job takes the place that derived updates run in, so the press below can only queue. It
    // belongs to workspace 1 and ends as cancelled: no result is applied to the study under test,
    // and no error text may remain in the status.
    a.model.jobs[editor::kDerivedJob] = Job<std::pair<int, Result<structedit::DerivedResult>>>::spawn(
        std::make_shared<progress::Progress>(), [release](progress::Progress&) {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return std::pair{
                1, Result<structedit::DerivedResult>(std::unexpected(Error("cancelled", ErrorKind::Cancelled)))};
        });
    click_on(h, rect("roi update 0"));
    using Entry = std::decay_t<decltype(t.derived_queue.front())>;
    // Each entry is workspace, set and structure. Structures 2 and 3 are stale and wait in row
    // order. Structure 4 was overridden by hand and is left out, so the update does not overwrite
    // the user's contours.
    EXPECT_EQ(t.derived_queue, (std::vector<Entry>{{0, 0, 2}, {0, 0, 3}}));
    *release = true;
    // The queue drains one update after the other; then every recipe is current and the button goes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both conditions are needed: the last job may still run with the queue already empty, and
    // entries may wait while no job runs. Only frames move the work on, and the limit of 60
    // seconds keeps a stuck queue from blocking the test run.
    while ((a.model.jobs[editor::kDerivedJob] || !t.derived_queue.empty()) && std::chrono::steady_clock::now() < end)
        h.frame();
    h.frame();
    h.frame();
    // The streamed text is evaluated only when the check fails, and then the status is set, so it
    // can be dereferenced here.
    EXPECT_FALSE(a.model.status) << *a.model.status;
    // "Hand" still has a recipe, but an overridden one does not count as stale, so nothing is left
    // for the button to do.
    EXPECT_FALSE(a.frame.item_rects.contains("tree A 0 0 roi update 0"));
    rest_on(h, rect("roi derived 0 3"));
    EXPECT_EQ(widgets::shown_tip(), "Derived structure: up to date\nThe recipe is in the Structure editor");
    EXPECT_FALSE(st.structure_sets[0].rois[2].contours.empty());

    // With the study's images off screen the button stays but is greyed out.
    auto& ptv = st.structure_sets[0].rois[2];
    auto d = *derived::Derived::decode(ptv.description);
    // A fingerprint of 0 makes the finished PTV stale again, which brings the button back.
    // Otherwise the greyed-out state could not be seen.
    d.fingerprint = 0;
    ptv.description = d.encode();
    // The description was written straight into the structure, past the functions that raise the
    // revision, so the change has to be announced by hand.
    ++a.model.model_revision;
    st.series[0].study_instance_uid = "9.2";  // the displayed series now belongs to another study
    h.frame();
    h.frame();
    // The button is searched for by the middle of its name, so the test does not depend on the
    // prefix the row has after the change of study.
    std::optional<std::array<float, 4>> update;
    for (const auto& [name, r] : a.frame.item_rects)
        if (name.find(" roi update ") != std::string::npos) update = r;
    ASSERT_TRUE(update);
    rest_on(h, *update);
    // The greyed-out button shows no hover text, and the click below neither starts a job nor
    // queues an entry.
    EXPECT_EQ(widgets::shown_tip(), "");
    click_on(h, *update);
    EXPECT_FALSE(a.model.jobs[editor::kDerivedJob]);
    EXPECT_TRUE(t.derived_queue.empty());
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST_F(TreeItemsTest, PointActionsAndTheLock) {
    h.start();
    ViewerApp& a = h.app();
    // The second argument is the position of the first voxel in mm. It differs on each axis, so a
    // mix-up of axes or a forgotten offset would show in the result below.
    a.model.slots[0].study = one_series_study("1.1", {10.0, 20.0, 30.0});
    auto& st = *a.model.slots[0].study;
    rtstruct::Roi iso, marker, organ;
    iso.name = "Iso";
    iso.interpreted_type = "ISOCENTER";
    iso.set_point({1.0, 2.0, 3.0});
    marker.name = "M";
    marker.interpreted_type = "MARKER";
    marker.set_point({4.0, 5.0, 6.0});
    organ = square_roi("Liver", 0, 0, 4, 4, {0});
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1", {iso, marker, organ}));
    a.model.slots[0].set = 0;
    a.model.slots[0].cursor = {1.5, 2.0, 3.0};  // voxels of 2 mm
    auto& rois = st.structure_sets[0].rois;

    // A locked set: both refused with the locked notice, nothing changes.
    st.structure_sets[0].approved = true;
    // Taken before the refused calls: the revision must stay the same, as a refusal is not an
    // edit.
    const auto rev = a.model.model_revision;
    EXPECT_FALSE(tree::move_point_to_crosshair(a, 0, 1));
    EXPECT_EQ(a.model.notice, "'S' is locked. Unlock it in the RT structures list to change it.");
    // Cleared so that the second call has to set the notice itself; the text left by the first
    // would match as well.
    a.model.notice.reset();
    EXPECT_FALSE(tree::make_localization_point(a, 0, 1));
    EXPECT_EQ(a.model.notice, "'S' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(*rois[1].point(), (geometry::Vec3{4.0, 5.0, 6.0}));
    EXPECT_EQ(rois[0].interpreted_type, "ISOCENTER");
    EXPECT_EQ(a.model.model_revision, rev);

    st.structure_sets[0].approved = false;
    EXPECT_TRUE(tree::move_point_to_crosshair(a, 0, 1));
    // The crosshair is given in voxels and the point in mm: 10 + 1.5 x 2 = 13, 20 + 2 x 2 = 24 and
    // 30 + 3 x 2 = 36.
    EXPECT_EQ(*rois[1].point(), (geometry::Vec3{13.0, 24.0, 36.0}));
    EXPECT_FALSE(tree::move_point_to_crosshair(a, 0, 2));  // not a point structure
    // The refused move must not replace the contour of an ordinary structure with a point.
    EXPECT_EQ(rois[2].contours.size(), 1u);
    EXPECT_TRUE(tree::make_localization_point(a, 0, 1));
    // A set has one localization point at a time: making "M" the isocentre turns the former one
    // into a marker in the same step.
    EXPECT_EQ(rois[0].interpreted_type, "MARKER");
    EXPECT_EQ(rois[1].interpreted_type, "ISOCENTER");
    EXPECT_FALSE(tree::make_localization_point(a, 0, 2));
    // The liver is not a point, so it is refused and its empty type stays empty.
    EXPECT_EQ(rois[2].interpreted_type, "");
    EXPECT_GT(a.model.model_revision, rev);
}

}  // namespace
}  // namespace qrv::app::testing
