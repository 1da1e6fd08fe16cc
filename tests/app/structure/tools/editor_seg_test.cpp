// Segmentation series of a workspace and the voxel tools: which series is painted, new segments,
// re-binding, Paint, Erase and Grow through the views' pointer events, the mask rows, the item
// references and the filing of tool results.
#include <cmath>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/edits/keys.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/views/draw_tools.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace ed = editor;
using views::ToolEvent;
using Kind = ToolEvent::Kind;

// Drives the voxel tools as the views do: pointer events go into a running app that holds a small
// synthetic volume in slot 0, and the tests then read masks, undo stacks, status texts and tool
// state from the model. Pointer strokes, mask actions and filing calls all act on the study in
// that slot, so each test builds on what its earlier steps left there. Mask and voxel arrays run x
// fastest, then y, then z, so in a 32 x 32 slice the voxel (x, y, z) sits at z * 1024 + y * 32 +
// x.
class EditorSegTest : public ViewerTest {
protected:
    // The app has to be started before the volume is set, because use_volume writes into the model
    // of the running app.
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        use_volume({32, 32, 12}, {1.0, 1.0, 1.0});
    }
    // Only the volume is replaced when the slot already has a study. Structure sets and
    // segmentation series survive the swap, which the re-binding test needs to see them meet a new
    // lattice.
    void use_volume(std::array<std::size_t, 3> dims, volume::Vec3 spacing, volume::Vec3 origin = {}) {
        if (!a().model.slots[0].study) a().model.slots[0].study = one_series_study();
        a().model.slots[0].study->volume = volume_of(dims, origin, spacing);
    }
    ViewerApp& a() { return h.app(); }
    loader::LoadedStudy& st() { return *a().model.slots[0].study; }
    // The slice is taken from the point itself, along the axis that the plane cuts, so the two
    // can't disagree: {10, 10, 5} on plane 0 gives slice 5. The y argument is the pointer's height
    // on screen, separate from the voxel position, and Grow reads its level from it.
    void event(Kind k, std::array<double, 3> p, int plane = 0, float y = 0.0f, bool alt = false) {
        const auto slice = static_cast<std::size_t>(p[ed::axis_of_plane(plane)]);
        views::tool_event(a(), 0, plane, slice, ToolEvent{k, p, y, alt, false});
    }
    // Adds up the mask bytes of one slice, which equals a voxel count only because set voxels hold
    // 1.
    std::size_t count_on(const segmentation::Segmentation& s, std::size_t z) {
        const auto& d = s.dims();
        std::size_t n = 0;
        for (std::size_t i = 0; i < d[0] * d[1]; ++i) n += s.mask()[z * d[0] * d[1] + i];
        return n;
    }
};

// Two strokes are painted in different places and with different brushes, so the undo checks can
// tell from the slice counts which of them was taken back.
TEST_F(EditorSegTest, PaintMakesTheSeriesAndSegmentAndADragIsOneUndoStep) {
    a().features.struct_tools.brush_radius = 2.0f;
    a().features.struct_tools.brush_3d = false;  // the flat brush first
    ed::set_seg_tool(editor::editing(a()), ed::kErase);  // erasing never creates anything
    event(Kind::Press, {10, 10, 5});
    event(Kind::Release, {10, 10, 5});
    EXPECT_TRUE(st().seg_series.empty());

    // The Erase click above left the study without a series, so the press that follows has to
    // create both the series and its first segment.
    ed::set_seg_tool(editor::editing(a()), ed::kPaint);
    event(Kind::Press, {10, 10, 5});
    event(Kind::Drag, {14, 10, 5});
    event(Kind::Drag, {18, 12, 5});
    event(Kind::Release, {18, 12, 5});
    ASSERT_EQ(st().seg_series.size(), 1u);
    EXPECT_EQ(st().seg_series[0].description, "Segmentations 1");
    EXPECT_EQ(st().seg_series[0].referenced_series_uid, "1.1");
    ASSERT_EQ(st().seg_series[0].segments.size(), 1u);
    // This reference is used to the end of the test. It stays valid because the later strokes
    // paint into the same segment and add none to the vector.
    const auto& seg = st().seg_series[0].segments[0];
    EXPECT_EQ(seg.name, "Seg 1");
    EXPECT_EQ(seg.color, (ed::Rgb{255, 89, 94}));
    // A disc of radius 2 covers 13 voxel centres on this 1 mm lattice, so a count above 20 can't
    // come from the press alone: the drags must have painted too.
    EXPECT_GT(count_on(seg, 5), 20u);
    EXPECT_EQ(count_on(seg, 4), 0u);  // the flat brush spares the neighbours
    EXPECT_EQ(count_on(seg, 6), 0u);
    // Press, two drags and release are four events but one undo entry.
    EXPECT_EQ(seg.undo_stack().size(), 1u);

    // The 3D brush reaches the neighbouring slices.
    a().features.struct_tools.brush_3d = true;
    // At y = 20 this stroke is clear of the first one, and slices 4 and 6 were empty before it.
    // Whatever they hold now comes from this stroke alone.
    event(Kind::Press, {10, 20, 5});
    event(Kind::Release, {10, 20, 5});
    EXPECT_GT(count_on(seg, 4), 0u);
    EXPECT_GT(count_on(seg, 6), 0u);

    // Ctrl+Z with a voxel tool in hand: one drag at a time.
    ImGui::GetIO().KeyCtrl = true;
    // The key goes through a whole frame, so this undo tests the shortcut handling as well as the
    // undo. The next one calls keys::undo directly.
    h.shell.keys = {GLFW_KEY_Z};
    h.frame();
    // The 3D stroke is gone from the neighbours while slice 5 still holds the first drag, so
    // exactly the newest stroke was undone.
    EXPECT_EQ(count_on(seg, 4), 0u);
    EXPECT_GT(count_on(seg, 5), 20u);
    h.shell.keys.clear();
    ImGui::GetIO().KeyCtrl = false;
    keys::undo(a());
    EXPECT_EQ(seg.voxel_count(), 0u);

    // Alt with Paint erases.
    event(Kind::Press, {10, 10, 5});
    event(Kind::Release, {10, 10, 5});
    const auto n = seg.voxel_count();
    // Paint stays the selected tool here. Only the alt flag of the event turns the stroke into an
    // erasing one, at the spot that was just painted.
    event(Kind::Press, {10, 10, 5}, 0, 0.0f, true);
    event(Kind::Release, {10, 10, 5}, 0, 0.0f, true);
    EXPECT_LT(seg.voxel_count(), n);
}

// A series may be painted only if its lattice matches the displayed volume in position as well as
// in matrix size. These steps cover a wrong size, a wrong origin and a match with a foreign
// reference.
TEST_F(EditorSegTest, SeriesChoiceKeepsFittingSeriesAndNeverPaintsAShiftedOne) {
    // Two series that do not fit: the new one is the third.
    st().seg_series.push_back(dicomseg::SegSeries::make("Small", volume_of({8, 8, 4})->grid(), "1.1", "9.1"));
    st().seg_series.push_back(dicomseg::SegSeries::make("Other", volume_of({16, 16, 4})->grid(), "1.1", "9.1"));
    ASSERT_TRUE(ed::ensure_seg_series(editor::editing(a()), 0));
    EXPECT_EQ(st().seg_series.size(), 3u);
    // The number follows the place in the list: the third series is called 3 although no
    // "Segmentations 1" or 2 exists.
    EXPECT_EQ(st().seg_series[2].description, "Segmentations 3");
    EXPECT_EQ(a().model.slots[0].seg_series, 2u);

    // A same-matrix series 2 mm off, bound to the displayed series and selected: not painted.
    st().seg_series.clear();
    st().seg_series.push_back(dicomseg::SegSeries::make(
        "Shifted", volume_of({32, 32, 12}, {2.0, 0.0, 0.0}, {1.0, 1.0, 1.0})->grid(), "1.1", "9.1"));
    // The upper corner of box_segment is exclusive, so {0, 0, 0} to {1, 1, 1} is a single voxel.
    // The check after painting relies on that count of 1 to show that the shifted series was left
    // alone.
    st().seg_series[0].segments.push_back(box_segment("old", {32, 32, 12}, {0, 0, 0}, {1, 1, 1}));
    // The slot still points at index 2 from the step before, which the cleared list no longer has,
    // so both indices are set again by hand.
    a().model.slots[0].seg_series = 0;
    a().model.slots[0].segment = 0;
    // The indices are in range, yet no segment is returned: selection also checks the lattice, so
    // the tools and the segment list both treat the shifted series as absent.
    EXPECT_EQ(ed::selected_segment(editor::editing(a()), 0), nullptr);
    EXPECT_TRUE(a().model.slots[0].segs().empty());
    ed::set_seg_tool(editor::editing(a()), ed::kPaint);
    event(Kind::Press, {10, 10, 5});
    event(Kind::Release, {10, 10, 5});
    ASSERT_EQ(st().seg_series.size(), 2u);
    EXPECT_EQ(st().seg_series[0].segments[0].voxel_count(), 1u);
    EXPECT_GT(st().seg_series[1].segments.at(0).voxel_count(), 0u);

    // A fitting selected series bound to another image series of the same lattice is kept.
    st().seg_series[1].referenced_series_uid = "7.7";
    ASSERT_TRUE(ed::ensure_seg_series(editor::editing(a()), 0));
    EXPECT_EQ(a().model.slots[0].seg_series, 1u);
}

TEST_F(EditorSegTest, RebindingFollowsTheDisplayedSeries) {
    // A copy taken before the volume is replaced, so the untouched series can later be compared
    // with the old dimensions.
    auto grid_a = st().volume->grid();
    st().seg_series.push_back(seg_series_on(*st().volume, "bound", "1.1"));
    st().seg_series.push_back(seg_series_on(*st().volume, "unbound", ""));
    st().seg_series.push_back(seg_series_on(*st().volume, "other", "5.5"));
    for (auto& s : st().seg_series) s.segments.push_back(box_segment("x", {32, 32, 12}, {4, 4, 4}, {8, 8, 8}));
    // The same lattice: nothing changes.
    auto rev = a().model.model_revision;
    ed::rebind_seg_series(editor::editing(a()), 0);
    EXPECT_EQ(a().model.model_revision, rev);
    // A new displayed volume (the same series re-read at half the resolution).
    use_volume({16, 16, 6}, {2.0, 2.0, 2.0});
    ed::rebind_seg_series(editor::editing(a()), 0);
    // Two series were resampled but the revision rises by one, so it counts the re-binding as a
    // whole.
    EXPECT_EQ(a().model.model_revision, rev + 1);
    EXPECT_EQ(st().seg_series[0].grid.dims, (std::array<std::size_t, 3>{16, 16, 6}));
    EXPECT_EQ(st().seg_series[1].grid.dims, (std::array<std::size_t, 3>{16, 16, 6}));
    EXPECT_EQ(st().seg_series[2].grid.dims, grid_a.dims);  // bound to another image series
    // Undo entries describe voxels of the old lattice and would not fit the new mask, so a
    // resampled segment must carry none.
    EXPECT_TRUE(st().seg_series[0].segments[0].undo_stack().empty());
    EXPECT_GT(st().seg_series[0].segments[0].voxel_count(), 0u);
    // An unbound series on another frame of reference stays.
    st().seg_series[1].grid.frame_of_reference_uid = "other";
    use_volume({32, 32, 12}, {1.0, 1.0, 1.0});
    ed::rebind_seg_series(editor::editing(a()), 0);
    EXPECT_EQ(st().seg_series[1].grid.dims, (std::array<std::size_t, 3>{16, 16, 6}));
    EXPECT_EQ(st().seg_series[0].grid.dims, (std::array<std::size_t, 3>{32, 32, 12}));
}

TEST_F(EditorSegTest, GrowFollowsTheDragFillsHolesAndEndsWithTheTool) {
    // A bright square wall with a dark hole on every slice.
    auto v = std::const_pointer_cast<volume::Volume>(st().volume);
    // The square covers 8 to 23 in x and y with a wall three voxels thick, which leaves a dark
    // hole from 11 to 20. The seed (9, 9) lies in the wall, (16, 16) in the hole and (2, 2)
    // outside.
    for (std::size_t z = 0; z < 12; ++z)
        for (std::size_t y = 8; y < 24; ++y)
            for (std::size_t x = 8; x < 24; ++x)
                if (x < 11 || x > 20 || y < 11 || y > 20) v->voxels[z * 1024 + y * 32 + x] = 1000;
    ed::set_seg_tool(editor::editing(a()), ed::kGrow);
    event(Kind::Press, {9, 9, 5}, 0, 300.0f);
    ASSERT_TRUE(a().features.struct_tools.grow_session);
    // Moving up lowers y: 300 - 254 = 46 points.
    event(Kind::Drag, {9, 9, 5}, 0, 254.0f);  // 46 points up: the level doubles
    EXPECT_NEAR(a().features.struct_tools.grow_session->level, 2.0f, 0.02f);
    // At a doubling per 46 points, 0.1 point changes the level by about 0.15 %.
    event(Kind::Drag, {9, 9, 5}, 0, 253.9f);  // a change under 1 % is ignored
    EXPECT_NEAR(a().features.struct_tools.grow_session->level, 2.0f, 0.02f);
    // 5300 points up would pass any sensible level, so the value stops at its upper bound of 1000.
    event(Kind::Drag, {9, 9, 5}, 0, -5000.0f);
    EXPECT_FLOAT_EQ(a().features.struct_tools.grow_session->level, 1000.0f);
    EXPECT_FALSE(a().features.struct_tools.stroke_voxels.empty());
    const auto shown = a().features.struct_tools.stroke_voxels.size();
    // The preview is held twice, as a voxel list and as a mask. Both must describe the same
    // voxels, or clearing by the list would leave marks in the mask.
    EXPECT_EQ(std::count(a().features.struct_tools.stroke_mask.begin(), a().features.struct_tools.stroke_mask.end(), 1),
              static_cast<std::ptrdiff_t>(shown));
    // Release ends the session: the preview moves into the segment and its own storage is emptied.
    event(Kind::Release, {9, 9, 5}, 0, -5000.0f);
    EXPECT_FALSE(a().features.struct_tools.grow_session);
    EXPECT_TRUE(a().features.struct_tools.stroke_voxels.empty());
    const auto* seg = ed::selected_segment(editor::editing(a()), 0);
    ASSERT_NE(seg, nullptr);
    EXPECT_TRUE(seg->mask()[5 * 1024 + 16 * 32 + 16]);  // the hole is filled
    EXPECT_FALSE(seg->mask()[5 * 1024 + 2 * 32 + 2]);   // the dark outside is not

    // A seed outside the limiting structure grows without the limit, and says so.
    st().structure_sets.push_back(structure_set("S", "1.1", "7.1", {square_roi("Box", 25, 25, 30, 30, {5})}));
    // An ItemRef holds the set or series index, the item index within it, and a kind: 0 for a
    // structure, 1 for a segment. This one is the ROI 'Box', which spans 25 to 30 and so excludes
    // the seed (9, 9).
    a().features.struct_tools.grow_limit = ItemRef{0, 0, 0};
    event(Kind::Press, {9, 9, 5}, 0, 300.0f);
    EXPECT_EQ(a().model.status, "The seed is outside 'Box' - growing without the limit.");
    EXPECT_FALSE(a().features.struct_tools.stroke_voxels.empty());
    // No release is sent, so the session is still open and changing the tool has to clean up the
    // list and the mask by itself.
    ed::set_seg_tool(editor::editing(a()), ed::kPaint);  // putting Grow down removes the preview
    EXPECT_FALSE(a().features.struct_tools.grow_session);
    EXPECT_TRUE(a().features.struct_tools.stroke_voxels.empty());
    EXPECT_EQ(std::count(a().features.struct_tools.stroke_mask.begin(), a().features.struct_tools.stroke_mask.end(), 1),
              0);

    EXPECT_EQ(views::grow_label(1.26, 1.5f, false), "grow 1.3 cm³ · reach ×1.50");
    EXPECT_EQ(views::grow_label(0.0, 2.0f, true), "grow 0.0 cm³ · reach ×2.00 · CAPPED");
}

// Slices here are 3 mm apart and pixels 1 mm, so a margin applied in voxels instead of millimetres
// would give a different extent.
TEST_F(EditorSegTest, MaskRowsGrowInMillimetresDeleteAndReadOut) {
    use_volume({20, 20, 10}, {1.0, 1.0, 3.0});
    ed::create_seg(editor::editing(a()), 0);
    auto* seg = ed::selected_segment(editor::editing(a()), 0);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(ed::mask_readout(editor::editing(a()), 0)->text(), "0.00 cm³ · 0 slice(s) · 0 voxels");
    // "▣ To RT structure" of an empty mask: the error, nothing made.
    ed::apply_mask_act(editor::editing(a()), 0, ed::kToRoi);
    EXPECT_EQ(a().model.status, "Seg 1 has no voxels, so there is nothing to make contours from.");
    EXPECT_TRUE(st().structure_sets.empty());

    // The index is that of voxel (10, 10, 5) in a 20 x 20 slice of 400 voxels.
    seg->add_voxels(std::vector<std::uint32_t>{static_cast<std::uint32_t>(5 * 400 + 10 * 20 + 10)});
    seg->end_stroke();
    a().features.struct_tools.seg_margin_mm = 3.0f;
    ed::apply_mask_act(editor::editing(a()), 0, ed::kGrowMask);
    // Fetched again rather than reusing the pointer from before the action.
    seg = ed::selected_segment(editor::editing(a()), 0);
    ASSERT_TRUE(seg->extent());
    // The extent includes both ends. 3 mm is three voxels in the plane, so 10 becomes 7 to 13, but
    // one slice along z, so 5 becomes 4 to 6.
    EXPECT_EQ(seg->extent()->first, (std::array<std::size_t, 3>{7, 7, 4}));
    EXPECT_EQ(seg->extent()->second, (std::array<std::size_t, 3>{13, 13, 6}));
    const auto r = ed::mask_readout(editor::editing(a()), 0);
    EXPECT_EQ(r->slices, 3u);
    EXPECT_EQ(r->voxels, seg->voxel_count());
    // A voxel is 1 x 1 x 3 = 3 mm³, and 1000 mm³ make one cm³.
    EXPECT_NEAR(r->cm3, static_cast<double>(seg->voxel_count()) * 3.0 / 1000.0, 1e-12);

    ed::apply_mask_act(editor::editing(a()), 0, ed::kToRoi);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    const auto& roi = st().structure_sets[0].rois.at(0);
    EXPECT_EQ(roi.name, "Seg 1");
    EXPECT_EQ(roi.interpreted_type, "ORGAN");
    EXPECT_EQ(roi.color, (ed::Rgb{255, 89, 94}));
    EXPECT_FALSE(roi.contours.empty());
    EXPECT_FALSE(a().features.struct_tools.edit_segment);
    // Making contours copies the segment's shape and leaves the segment in its series.
    EXPECT_EQ(st().seg_series[0].segments.size(), 1u);

    // Delete: the index after removal (only one; index 2 of five; the last of five).
    struct Case {
        std::size_t count, selected, expect;
    };
    // The index stays put, so the next segment moves into the selection, and steps back only when
    // the last one of several was removed. With five segments, deleting 2 selects the former s3,
    // while deleting 4 leaves 3.
    for (const Case c : {Case{1, 0, 0}, Case{5, 2, 2}, Case{5, 4, 3}}) {
        auto& segs = st().seg_series[0].segments;
        segs.clear();
        for (std::size_t i = 0; i < c.count; ++i)
            segs.push_back(box_segment(fmt::format("s{}", i), {20, 20, 10}, {0, 0, 0}, {1, 1, 1}));
        a().model.slots[0].segment = c.selected;
        ed::apply_mask_act(editor::editing(a()), 0, ed::kDeleteSegment);
        EXPECT_EQ(segs.size(), c.count - 1);
        EXPECT_EQ(a().model.slots[0].segment, c.expect);
        if (c.count == 5 && c.selected == 2) {
            EXPECT_EQ(segs[2].name, "s3");
        }
    }
}

TEST_F(EditorSegTest, ItemReferencesListResolveAndResampleShiftedSeries) {
    st().structure_sets.push_back(structure_set(
        "Plan", "1.1", "7.1", {square_roi("Heart", 2, 2, 8, 8, {5}), square_roi("Lung", 10, 10, 14, 14, {5}, 2)}));
    auto shifted = volume_of({32, 32, 12}, {2.0, 0.0, 0.0}, {1.0, 1.0, 1.0});
    st().seg_series.push_back(seg_series_on(*shifted, "Series A"));
    st().seg_series[0].segments.push_back(box_segment("Liver", {32, 32, 12}, {4, 4, 4}, {5, 5, 5}));
    // Structures are listed before segments, each labelled with its set or series name first.
    const auto c = ed::combine_candidates(a().model.slots, 0);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].second, "Plan / Heart");
    EXPECT_EQ(c[1].first, (ItemRef{0, 1, 0}));
    EXPECT_EQ(c[2].second, "Series A / Liver");
    EXPECT_EQ(c[2].first, (ItemRef{0, 0, 1}));
    // Kind takes part in the comparison, or the first ROI and the first segment of a slot's first
    // set and series would count as the same item.
    EXPECT_NE((ItemRef{1, 0, 0}), (ItemRef{1, 0, 1}));
    // The segment lands where it lies: 2 mm further along x on the volume's lattice.
    const auto m = ed::operand_mask(a().model.slots, 0, ItemRef{0, 0, 1}, st().volume->grid());
    ASSERT_TRUE(m);
    // Voxel 4 of a series that starts at 2 mm lies at 6 mm, which is voxel 6 of the volume.
    // Copying the mask by index would have set voxel 4 instead.
    EXPECT_TRUE((*m)[4 * 1024 + 4 * 32 + 6]);
    EXPECT_FALSE((*m)[4 * 1024 + 4 * 32 + 4]);
    // Unlike operand_mask, this returns the item on its own lattice, with the shifted origin kept.
    EXPECT_EQ(ed::item_mask_grid(a().model.slots, 0, ItemRef{0, 0, 1})->grid.origin.x, 2.0);
    // Gone: the last ROI removed.
    st().structure_sets[0].rois.pop_back();
    EXPECT_EQ(ed::combine_label(a().model.slots, 0, ItemRef{0, 1, 0}), "(gone)");
    EXPECT_FALSE(ed::combine_item_name(a().model.slots, 0, ItemRef{0, 1, 0}));
    EXPECT_FALSE(ed::operand_mask(a().model.slots, 0, ItemRef{0, 1, 0}, st().volume->grid()));
    EXPECT_FALSE(ed::item_mask_grid(a().model.slots, 0, ItemRef{0, 1, 0}));
    EXPECT_TRUE(ed::combine_candidates(a().model.slots, 3).empty());
}

TEST_F(EditorSegTest, FilingNamesNumbersAndRefusals) {
    const std::array<std::size_t, 3> dims{32, 32, 12};
    std::vector<std::uint8_t> labels(32 * 32 * 12, 0);
    labels[5 * 1024 + 100] = 1;
    // The first segment of a new series has index 0 and is filed.
    EXPECT_EQ(ed::add_colored_segmentation(editor::editing(a()), 0, "One", {1, 2, 3}, dims, labels),
              std::optional<std::size_t>(0));
    // 16 x 16 x 6 is 1536 voxels, while the label array has 12288 and the volume another matrix.
    // The call is refused and the series stays as it was.
    EXPECT_FALSE(ed::add_colored_segmentation(editor::editing(a()), 0, "Two", {1, 2, 3}, {16, 16, 6}, labels));
    EXPECT_EQ(st().seg_series[0].segments.size(), 1u);

    st().structure_sets.push_back(structure_set(
        "S", "1.1", "7.1", {square_roi("N", 2, 2, 8, 8, {5}, 4), square_roi("N (2)", 2, 2, 8, 8, {6}, 2)}));
    std::vector<segmentation::Segmentation> masks;
    masks.push_back(box_segment("N", dims, {10, 10, 5}, {14, 14, 6}));
    ed::ToolOutput out;
    // Output 2 files a mask both as a structure and as a segment, yet the result is 1: it counts
    // masks, not the items made from them.
    out.output = 2;
    out.target_set = 0;
    EXPECT_EQ(ed::land_masks(editor::editing(a()), 0, out, "ORGAN", "Auto-segmentation", masks), 1u);
    const auto& rois = st().structure_sets[0].rois;
    ASSERT_EQ(rois.size(), 3u);
    // "N" and "N (2)" are taken, so the next free suffix is 3. The number is one above the highest
    // in use, 4 + 1, not the count of ROIs plus one.
    EXPECT_EQ(rois[2].name, "N (3)");
    EXPECT_EQ(rois[2].number, 5);
    EXPECT_EQ(st().seg_series[0].segments.size(), 2u);
    // A locked set: neither structures nor segments are filed.
    st().structure_sets[0].approved = true;
    EXPECT_EQ(ed::land_masks(editor::editing(a()), 0, out, "ORGAN", "Auto-segmentation", masks), 0u);
    EXPECT_EQ(st().seg_series[0].segments.size(), 2u);
    EXPECT_EQ(a().model.notice, "'S' is locked. Unlock it in the RT structures list to change it.");
    // A new set takes the caller's default name when none was typed.
    out.target_set.reset();
    out.output = 1;
    EXPECT_EQ(ed::land_masks(editor::editing(a()), 0, out, "ORGAN", "Auto-segmentation", masks), 1u);
    EXPECT_EQ(st().structure_sets.back().label, "Auto-segmentation");
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// The drawing commands of a qrv-ui script on the phantom: a polygon, its undo, a paint drag.
using EditorScriptTest = ViewerTest;

// Runs the separate program on a script and reads its output as one JSON value per line. Only the
// four dump commands print, so the lines are, in order, the ROIs drawn, the undo list, the ROIs
// after undo, and the segments.
TEST_F(EditorScriptTest, QrvUiScriptDrawsUndoesAndPaints) {
    const fs::path script = tmp / "draw.txt";
    ASSERT_TRUE(fsio::write_atomic(script, fmt::format(R"(start {}
settle
set-tool 4
pointer A 0 press 10 10 5
pointer A 0 press 30 10 5
pointer A 0 press 30 30 5
pointer A 0 right 30 30 5
dump-rois A
dump-undo
key ctrl-z
dump-rois A
set-tool 1
brush 4
pointer A 0 press 20 20 5
pointer A 0 drag 26 20 5
pointer A 0 release 26 20 5
dump-segs A
)",
                                                       phantom_dir().string())));
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u) << r.output;
    // The dump holds every set along with the index of the current one, and a newly drawn ROI is
    // the last in that set.
    const auto& drawn = lines[0]["sets"][lines[0]["set"].get<std::size_t>()]["rois"].back();
    EXPECT_EQ(drawn["name"], "ROI 1");
    // Three presses and the right click that closes the polygon give one contour and, in the next
    // line, one undo entry.
    EXPECT_EQ(drawn["contours"], 1);
    EXPECT_EQ(drawn["colour"], nlohmann::json::parse("[255, 89, 94]"));
    ASSERT_EQ(lines[1].size(), 1u);
    EXPECT_EQ(lines[1][0]["roi_number"], drawn["number"]);
    const auto& undone = lines[2]["sets"][lines[2]["set"].get<std::size_t>()]["rois"].back();
    EXPECT_EQ(undone["name"], "ROI 1");
    // Undo takes back the contour but keeps the ROI that was made for it.
    EXPECT_EQ(undone["contours"], 0);
    const auto& series = lines[3]["series"][lines[3]["seg_series"].get<std::size_t>()];
    const auto& seg = series["segments"][lines[3]["segment"].get<std::size_t>()];
    EXPECT_GT(seg["voxels"].get<int>(), 40);
    EXPECT_EQ(seg["undo"], 1);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// Painted voxels written as DICOM SEG lie, as pydicom reads the file, where they were painted.
using EditorSegExportTest = ViewerTest;

// Compares two independent routes to patient positions: the app's own grid applied to the mask,
// and pydicom applied to the written file. An equal voxel count rules out lost frames, and an
// equal centroid rules out a shift.
TEST_F(EditorSegExportTest, PaintedVoxelsReadBackAtTheirPatientPositions) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume());
    const volume::Volume& v = *a.model.slots[0].study->volume;
    ed::set_seg_tool(editor::editing(a), ed::kPaint);
    a.features.struct_tools.brush_radius = 6.0f;
    // The point is off centre in x and y, so a mirrored axis would move the centroid. z is floored
    // because the stroke belongs to a whole slice.
    const std::array<double, 3> at{v.dims[0] * 0.3, v.dims[1] * 0.6, std::floor(v.dims[2] * 0.5)};
    views::tool_event(a, 0, 0, static_cast<std::size_t>(at[2]), ToolEvent{Kind::Press, at});
    views::tool_event(a, 0, 0, static_cast<std::size_t>(at[2]), ToolEvent{Kind::Release, at});
    const auto* seg = ed::selected_segment(editor::editing(a), 0);
    ASSERT_NE(seg, nullptr);
    // The centroid below divides by this count, so it must not be zero.
    ASSERT_GT(seg->voxel_count(), 4u);
    const volume::Grid g = v.grid();
    volume::Vec3 mean{};
    const auto& m = seg->mask();
    // The flat index is split back into x, y and z, with x running fastest, before the grid turns
    // it into a position.
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i])
            mean = mean + g.position(double(i % g.dims[0]), double((i / g.dims[0]) % g.dims[1]),
                                     double(i / (g.dims[0] * g.dims[1])));
    mean = mean * (1.0 / double(seg->voxel_count()));

    const fs::path out = tmp / "painted.dcm";
    // The answer to the save dialog is queued before the export asks for it.
    h.shell.save_answers.emplace_back(out);
    sets::export_seg_series(editor::editing(a), SetRef{0, a.model.slots[0].seg_series, true}, {});
    ASSERT_TRUE(fs::exists(out)) << a.model.status.value_or("");
    const fs::path py = tmp / "read.py";
    // A file with one frame yields a 2D array, so a frame axis is added first. In DICOM the first
    // PixelSpacing value is the distance between rows and the second between columns, hence sp[1]
    // goes with the column index and sp[0] with the row index.
    ASSERT_TRUE(fsio::write_atomic(py, R"(import sys
import numpy as np
import pydicom
d = pydicom.dcmread(sys.argv[1])
px = d.pixel_array
if px.ndim == 2:
    px = px[None]
pts = []
for f, fg in enumerate(d.PerFrameFunctionalGroupsSequence):
    ipp = np.array(fg.PlanePositionSequence[0].ImagePositionPatient, float)
    sfg = d.SharedFunctionalGroupsSequence[0]
    iop = np.array(sfg.PlaneOrientationSequence[0].ImageOrientationPatient, float)
    sp = np.array(sfg.PixelMeasuresSequence[0].PixelSpacing, float)
    rows, cols = np.nonzero(px[f])
    for r, c in zip(rows, cols):
        pts.append(ipp + iop[:3] * sp[1] * c + iop[3:] * sp[0] * r)
p = np.mean(pts, axis=0)
print(len(pts), p[0], p[1], p[2])
)"));
    const auto r = qrv::testing::run_command(fmt::format("/usr/bin/python3 '{}' '{}'", py.string(), out.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    std::size_t n = 0;
    double x = 0, y = 0, z = 0;
    // The script prints the count and then the three coordinates. Anything else on the output
    // fails here, with the text shown.
    ASSERT_TRUE(in >> n >> x >> y >> z) << r.output;
    EXPECT_EQ(n, seg->voxel_count());
    EXPECT_NEAR(x, mean.x, 0.01);
    EXPECT_NEAR(y, mean.y, 0.01);
    EXPECT_NEAR(z, mean.z, 0.01);
}

}  // namespace
}  // namespace qrv::app::testing
