// Moves of structures and segments between sets: a move takes out of the source only the items
// that arrived, a locked (approved) destination takes nothing, and a move onto the phases of a 4D
// group removes the carried items by their identity when it lands, whatever edits happened since.
#include <algorithm>
#include <chrono>
#include <thread>

#include "analysis/landing.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/support/editing_fixture.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using SetMovesTest = ViewerTest;

// The names come in list order, so comparing the result checks the order of the structures as well
// as which ones remain.
std::vector<std::string> roi_names(const rtstruct::StructureSet& s) {
    std::vector<std::string> out;
    for (const auto& r : s.rois) out.push_back(r.name);
    return out;
}
std::vector<std::string> seg_names(const dicomseg::SegSeries& s) {
    std::vector<std::string> out;
    for (const auto& g : s.segments) out.push_back(g.name);
    return out;
}

// Three transfers run on the same two studies, each starting from what the one before left behind.
// Both volumes start at 0 and span 16 × 2 mm = 32 mm in x and y, so the squares between 0 and 12
// mm arrive while the one at 500 to 520 mm cannot.
TEST_F(SetMovesTest, AMoveRemovesOnlyTheItemsThatArrived) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    a.model.slots[1].study = one_series_study("2.1");
    auto& src = *a.model.slots[0].study;
    auto& dst = *a.model.slots[1].study;
    // Three structures into a segmentation series of B, the middle one outside B's volume.
    src.structure_sets.push_back(
        structure_set("Src", "1.1", "7.1",
                      {square_roi("p", 0, 0, 8, 8, {4}, 1), square_roi("far", 500, 500, 520, 520, {4}, 2),
                       square_roi("r", 4, 4, 12, 12, {4}, 3)}));
    // The middle structure alone is switched off, so the flag that survives tells whose it was:
    // dropping the wrong entries would leave a true.
    a.model.slots[0].roi_visible = {true, false, true};
    dst.seg_series.push_back(seg_series_on(*dst.volume, "Segs B", "2.1"));
    // The braces hold the items, the source (workspace, set, whether it is a segmentation series),
    // the destination workspace and set, whether that destination is a segmentation series, and
    // the keep flag, where 0 makes it a move.
    sets::transfer_items(editor::editing(a), {{0, 1, 2}, {0, 0, false}, 1, 0, true, 0});
    EXPECT_EQ(seg_names(dst.seg_series[0]), (std::vector<std::string>{"p", "r"}));
    EXPECT_EQ(roi_names(src.structure_sets[0]), std::vector<std::string>{"far"});
    EXPECT_EQ(a.model.slots[0].roi_visible, std::vector<bool>{false});  // its switch stayed with it
    ASSERT_FALSE(dst.warnings.empty());
    EXPECT_EQ(dst.warnings.back(), "'far' has no contour inside the destination volume");

    // Segments into a structure set: the empty one stays.
    src.seg_series.push_back(seg_series_on(*src.volume, "Segs A", "1.1"));
    auto& segs = src.seg_series[0].segments;
    segs.push_back(box_segment("full", {16, 16, 8}, {2, 2, 2}, {8, 8, 5}));
    // Equal corners give a half-open box without voxels, so this mask is all zero.
    segs.push_back(box_segment("empty", {16, 16, 8}, {0, 0, 0}, {0, 0, 0}));
    segs.push_back(box_segment("other", {16, 16, 8}, {9, 9, 2}, {14, 14, 5}));
    dst.structure_sets.push_back(structure_set("Dest", "2.1", "7.2"));
    // The items are requested as 2, 0, 1, yet "full" arrives before "other": the result follows
    // the source order, not the order of the request. Item 1 stays behind and becomes index 0,
    // which is the item the next transfer asks for.
    sets::transfer_items(editor::editing(a), {{2, 0, 1}, {0, 0, true}, 1, 0, false, 0});
    EXPECT_EQ(roi_names(dst.structure_sets[0]), (std::vector<std::string>{"full", "other"}));
    EXPECT_EQ(seg_names(src.seg_series[0]), std::vector<std::string>{"empty"});

    // Nothing arrives: nothing is removed, the reasons go to the status line.
    sets::transfer_items(editor::editing(a), {{0}, {0, 0, true}, 1, 0, false, 0});
    EXPECT_EQ(seg_names(src.seg_series[0]), std::vector<std::string>{"empty"});
    EXPECT_EQ(a.model.status, "'empty' is empty - nothing was copied");
}

// The four cases cross the kind of item with copying and moving. The source lists are checked too,
// because a refused move that still emptied its source would lose the items.
TEST_F(SetMovesTest, ALockedDestinationTakesNothing) {
    struct Case {
        const char* what;
        bool from_seg;
        std::uint8_t keep;
    };
    h.start();
    ViewerApp& a = h.app();
    for (const Case c : {Case{"structures copied", false, 1}, Case{"structures moved", false, 0},
                         Case{"segments copied", true, 1}, Case{"segments moved", true, 0}}) {
        SCOPED_TRACE(c.what);
        // Both studies are built anew in each pass, so nothing added in one case reaches the next.
        // The references below are taken after these assignments and hold for this pass.
        a.model.slots[0].study = one_series_study("1.1");
        a.model.slots[1].study = one_series_study("2.1");
        auto& src = *a.model.slots[0].study;
        auto& dst = *a.model.slots[1].study;
        src.structure_sets.push_back(structure_set("Src", "1.1", "7.1", {square_roi("p", 0, 0, 8, 8, {4})}));
        src.seg_series.push_back(seg_series_on(*src.volume, "Segs A", "1.1"));
        src.seg_series[0].segments.push_back(box_segment("g", {16, 16, 8}, {2, 2, 2}, {8, 8, 5}));
        dst.structure_sets.push_back(structure_set("Approved", "2.1", "7.2", {square_roi("x", 0, 0, 4, 4, {0}, 5)}));
        dst.structure_sets[0].approved = true;
        // Read once the test data is in place: a refused transfer must leave the revision as it
        // was, not just the lists.
        const auto rev = a.model.model_revision;
        // The preceding case ends with the same notice text, which would satisfy the check below
        // even if this transfer gave none.
        a.model.notice.reset();
        sets::transfer_items(editor::editing(a), {{0}, {0, 0, c.from_seg}, 1, 0, false, c.keep});
        EXPECT_EQ(roi_names(dst.structure_sets[0]), std::vector<std::string>{"x"});
        EXPECT_EQ(src.structure_sets[0].rois.size(), 1u);
        EXPECT_EQ(src.seg_series[0].segments.size(), 1u);
        EXPECT_EQ(a.model.notice, "'Approved' is locked. Unlock it in the RT structures list to change it.");
        EXPECT_EQ(a.model.model_revision, rev);
    }
}

TEST_F(SetMovesTest, CarriedItemsAreFoundByTheirIdentity) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    // This set holds no structures; removing it later shifts "Src" from index 1 to index 0.
    st.structure_sets.push_back(structure_set("Other", "1.1", "7.0"));
    st.structure_sets.push_back(
        structure_set("Src", "1.1", "7.1",
                      {square_roi("a", 0, 0, 4, 4, {0}, 1), square_roi("b", 0, 0, 4, 4, {0}, 2),
                       square_roi("c", 0, 0, 4, 4, {0}, 3), square_roi("d", 0, 0, 4, 4, {0}, 4)}));
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    for (const char* n : {"x", "t", "t", "y"})
        st.seg_series[0].segments.push_back(box_segment(n, {16, 16, 8}, {0, 0, 0}, {2, 2, 2}));

    // The request records the set both by index and by UID. Index 1 is stale once the first set is
    // gone, so the lookup has to rely on the UID and the structure numbers.
    PhasesCopy req;
    req.source_ws = 0;
    req.source_set = 1;
    req.set_uid = "7.1";
    req.roi_numbers = {2, 4};  // "b" and "d"
    // Meanwhile: the set before goes, "a" goes, a new structure comes at the end.
    sets::remove_set(editor::editing(a), {0, 0, false});
    sets::remove_items(editor::editing(a), {0, 0, false}, {0});
    st.structure_sets[0].rois.push_back(square_roi("e", 0, 0, 4, 4, {0}, 9));
    const auto found = sets::carried_items(editor::editing(a), req);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 0u);
    // The list is now b, c, d, e with the numbers 2, 3, 4, 9, so numbers 2 and 4 sit at positions
    // 0 and 2. When the request was made they sat at 1 and 3.
    EXPECT_EQ(found->second, (std::vector<std::size_t>{0, 2}));
    sets::remove_carried(editor::editing(a), req);
    EXPECT_EQ(roi_names(st.structure_sets[0]), (std::vector<std::string>{"c", "e"}));
    // Carried items already gone, or a set gone: nothing more is removed.
    sets::remove_carried(editor::editing(a), req);
    EXPECT_EQ(roi_names(st.structure_sets[0]), (std::vector<std::string>{"c", "e"}));
    req.set_uid = "no such set";
    EXPECT_FALSE(sets::carried_items(editor::editing(a), req));

    // Segments by name, each carried name matched once.
    PhasesCopy seg_req;
    seg_req.seg = true;
    seg_req.set_uid = st.seg_series[0].sop_instance_uid;
    // With "x" removed the list is t, t, y. One carried "t" accounts for one of the two, so the
    // other stays; removing every segment of that name would leave just "y".
    seg_req.segment_names = {"t"};
    sets::remove_items(editor::editing(a), {0, 0, true}, {0});
    sets::remove_carried(editor::editing(a), seg_req);
    EXPECT_EQ(seg_names(st.seg_series[0]), (std::vector<std::string>{"t", "y"}));
}

// Runs frames until the job's slot is empty, and gives false if five minutes pass first. An empty
// slot also counts as done, so a caller must first assert that the job has started.
bool wait_for_phases_copy(qrv::ui::Harness& h) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (h.app().model.jobs[editor::kPhasesCopyJob] && std::chrono::steady_clock::now() < until) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !h.app().model.jobs[editor::kPhasesCopyJob];
}

TEST_F(SetMovesTest, AMoveOntoPhasesRemovesTheCarriedItemsAfterAnEditMeanwhile) {
    const fs::path dir = tmp / "4d";
    qrv::testing::make_4d_ct(dir, 10, false);
    h.start(dir);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study);
    auto& st = *a.model.slots[0].study;
    ASSERT_EQ(st.fourd_groups.size(), 1u);
    const auto made = sets::new_set(editor::editing(a), 0, true);
    ASSERT_TRUE(made);
    const auto dims = st.volume->dims;
    for (const char* n : {"Before", "Target", "After"})
        st.seg_series[*made].segments.push_back(box_segment(n, dims, {20, 20, 10}, {30, 30, 20}));
    // Identifies the series after the landing without relying on its index.
    const std::string uid = st.seg_series[*made].sop_instance_uid;

    ItemAction::CopyToPhases c;
    // Item 1 is "Target". Once "Before" is removed during the copy, "Target" is at index 0 and
    // "After" at index 1, so a removal by the recorded index would take "After".
    c.items = {1};
    c.set = {0, *made, true};
    c.flags = {0, 0};  // a move
    a.model.item_action = ItemAction{c};
    h.frame();
    // Shows that the frame above started the copy, so the edit that follows falls between its
    // start and its landing.
    ASSERT_TRUE(a.model.jobs[editor::kPhasesCopyJob]);
    // An edit while the copy runs: the segment before the carried one goes.
    sets::remove_items(editor::editing(a), {0, *made, true}, {0});
    ASSERT_TRUE(wait_for_phases_copy(h));
    const auto& after = *a.model.slots[0].study;
    const auto it = std::find_if(after.seg_series.begin(), after.seg_series.end(),
                                 [&](const dicomseg::SegSeries& s) { return s.sop_instance_uid == uid; });
    ASSERT_NE(it, after.seg_series.end());
    // The landed copy is appended to the source (bound to the displayed phase); "After" stays.
    std::vector<std::string> names = seg_names(*it);
    EXPECT_EQ(std::count(names.begin(), names.end(), "After"), 1) << a.model.status.value_or("");
    // "Before" went with the edit and "Target" with the landing, which leaves "After" in front of
    // the appended copy. A "Target" that had not been removed would come first here.
    EXPECT_EQ(names.front(), "After");
}

}  // namespace
}  // namespace qrv::app::testing
