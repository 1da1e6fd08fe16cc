// The Edit section's actions on the selected structure: one undo step per change, the status
// texts of what cannot be done, the lock, the readout, and the rigid moves with their log.
#include <algorithm>

#include "app/editor/contour_edit.hpp"
#include "app/structedit/actions.hpp"
#include "app/structedit/edit.hpp"
#include "app/structedit/moves.hpp"
#include "structedit_fixture.hpp"

namespace qrv::app::testing {
namespace {

namespace se = structedit;
using K = se::ContourAct;

// Fixture for the Edit section's actions, all run on workspace 0. The structure acted on is the
// one slot().edit_roi selects, so a test that wants the second structure sets edit_roi before
// calling act.
class ActionsTest : public StructEditTest {
protected:
    void act(K::Kind k, bool flag = false, std::string text = {}) { se::apply_contour_act(a(), 0, K{k, flag, text}); }
    // Lattice slice indices on which structure i has contours. Tests compare these instead of raw
    // z values, so a change of slices shows apart from a shift within the plane.
    std::vector<std::uint64_t> levels(std::size_t i = 0) { return levels_of(roi(i), st().volume->grid()); }
    bool has_level(std::uint64_t z) {
        const auto l = levels();
        return std::find(l.begin(), l.end(), z) != l.end();
    }
    // A 10 × 6 mm rectangle on axial slices 10 to 20.
    void rectangle_stack() {
        // Eleven slices, since both ends count. Target is centred at x 25, y 23, the point where
        // later tests put the crosshair. Other lies on slice 12 alone and serves as a second
        // structure and as the name derived recipes depend on.
        std::vector<double> zs;
        for (int z = 10; z <= 20; ++z) zs.push_back(z);
        with_set({square_roi("Target", 20, 20, 30, 26, zs, 1), square_roi("Other", 40, 40, 50, 50, {12.0}, 2)});
    }
};

// The two-point stub on slice 7 is no ring: its points are counted (4 + 2 = 6), but it adds
// neither a slice nor volume. The volume is 10 × 10 mm on one 1 mm slice, 100 mm³ or 0.10 cm³.
TEST_F(ActionsTest, ReadoutCountsSlicesOfRealRingsAndPointsOfAll) {
    with_set({square_roi("One", 10, 10, 20, 20, {5.0})});
    rtstruct::Contour stub;
    stub.points = {{1, 1, 7}, {2, 1, 7}};
    roi(0).contours.push_back(stub);
    const auto r = se::contour_readout(a(), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slices, 1u);
    EXPECT_EQ(r->points, 6u);
    EXPECT_EQ(r->text(), "0.10 cm³ · 1 slice(s) · 6 points · axial slices");
}

// Counting starts at the structure's first slice: 10, 13, 16 and 19 stay, and 20 goes although it
// is the last one. One undo has to bring back all eleven slices.
TEST_F(ActionsTest, ThinKeepsEveryThirdSliceFromTheFirst) {
    rectangle_stack();
    a().struct_tools.thin_every = 3;
    act(K::Thin);
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 13, 16, 19}));
    EXPECT_EQ(a().roi_undo.size(), 1u);
    editor::undo_roi_edit(a(), 0);
    EXPECT_EQ(levels().size(), 11u);
}

TEST_F(ActionsTest, EveryChangingActionIsOneUndoStep) {
    rectangle_stack();
    const auto before = roi(0).contours;
    // The actions run one after another on the same structure, so each works on what the previous
    // one left. Rings without holes still have to give RemoveHoles its own undo step.
    const std::vector<K::Kind> kinds{K::ClearSlice, K::ResolveOverlaps, K::RemoveHoles, K::KeepLargest,
                                     K::DropSmall,  K::LimitPoints,     K::Smooth,      K::Move,
                                     K::Scale,      K::Rotate};
    // Values that really move, scale and turn the structure, set before the loop because the
    // actions read them from the shared tool state. ClearSlice likewise needs slice 15 to lie
    // within the stack.
    a().struct_tools.shift_mm = {2.0f, 0.0f, 0.0f};
    a().struct_tools.scale_pct = 120.0f;
    a().struct_tools.rotate_deg = {0.0f, 0.0f, 30.0f};
    slot().views[0].slice = 15;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        act(kinds[i]);
        EXPECT_EQ(a().roi_undo.size(), i + 1) << int(kinds[i]);
    }
    // As many undos as there were actions must lead back to the start, including slice 15, which
    // the first action cleared.
    for (std::size_t i = 0; i < kinds.size(); ++i) editor::undo_roi_edit(a(), 0);
    EXPECT_EQ(roi(0).contours.size(), before.size());
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST_F(ActionsTest, WhatCannotBeDoneSaysSoAndChangesNothing) {
    rectangle_stack();
    // A derived structure: a refused action must not mark it as edited by hand.
    derived::Derived d;
    d.deps.push_back({"Other", {}});
    d.fingerprint = 7;
    roi(0).description = d.encode();
    const auto before = roi(0);
    slot().views[0].slice = 15;
    // Slice 15 does have a contour, but x 5, y 5 lies outside the 20 to 30 by 20 to 26 rectangle,
    // so both refusals come from the crosshair and not from an empty slice.
    slot().cursor = {5.0, 5.0, 15.0};
    struct Case {
        K::Kind kind;
        const char* text;
    };
    for (const Case& c : {Case{K::DeleteOne, "The crosshair is not inside a contour of this structure on this slice."},
                          Case{K::Piece, "The crosshair is not inside this structure - put it in the piece to keep or "
                                         "delete first."}}) {
        // Clearing the notice makes each case produce its own text; a message left from the
        // previous case cannot satisfy the check.
        a().notice.reset();
        act(c.kind, true);
        EXPECT_EQ(a().notice, c.text);
        EXPECT_TRUE(a().roi_undo.empty());
        EXPECT_EQ(roi(0).description, before.description);
        EXPECT_EQ(roi(0).contours.size(), before.contours.size());
    }
    // Slice 30 is above the stack's last slice, 20, so there is nothing to copy and the clipboard
    // must stay unset.
    slot().views[0].slice = 30;
    act(K::CopySlice);
    EXPECT_EQ(a().notice, "This slice has no contours to copy.");
    EXPECT_FALSE(a().struct_tools.slice_clipboard);

    slot().views[0].slice = 12;
    act(K::CopySlice);
    ASSERT_TRUE(a().struct_tools.slice_clipboard);
    // Called for its effect on the drawing plane, not for the stack it returns. The clipboard was
    // filled on the axial plane, so the paste that follows must be refused.
    ASSERT_TRUE(editor::working_stack(a(), 0, 0, 0, 0));  // the drawing plane is now sagittal
    act(K::PasteSlice);
    EXPECT_EQ(a().notice, "The copied contours were taken on another plane; switch back to it to paste them.");
}

TEST_F(ActionsTest, AnEditKeepsADerivedRecipeAndMarksItOverriddenOnce) {
    rectangle_stack();
    derived::Derived d;
    d.deps.push_back({"Other", {}});
    d.fingerprint = 7;
    roi(0).description = d.encode();
    act(K::Smooth);
    const auto after = derived::Derived::decode(roi(0).description);
    ASSERT_TRUE(after) << roi(0).description;
    EXPECT_TRUE(after->overridden);
    EXPECT_EQ(after->deps, d.deps);
    // Taken after the first edit has set the override mark. The second edit must leave the
    // description identical, so the mark is neither repeated nor the recipe encoded differently.
    const auto text = roi(0).description;
    act(K::Smooth);
    EXPECT_EQ(roi(0).description, text);
}

TEST_F(ActionsTest, DeleteOneAndPieceActInsideTheStructure) {
    rectangle_stack();
    slot().views[0].slice = 15;
    slot().cursor = {25.0, 23.0, 15.0};
    act(K::DeleteOne);
    EXPECT_FALSE(has_level(15));
    EXPECT_EQ(a().roi_undo.size(), 1u);
    // Only the crosshair moves; the axial view still shows slice 15. The piece is therefore picked
    // by the crosshair's own z, here 11, which lies in the part from 10 to 14.
    slot().cursor = {25.0, 23.0, 11.0};
    act(K::Piece, false);  // the stack was cut in two at 15: the lower piece goes
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{16, 17, 18, 19, 20}));
}

TEST_F(ActionsTest, SubtractPasteOntoAnEmptySliceLeavesItEmpty) {
    rectangle_stack();
    slot().views[0].slice = 12;
    act(K::CopySlice);
    // Mode 2 is Subtract and mode 0 is Auto. Both pastes use the same copy from slice 12, so
    // pasting must not use up the clipboard.
    a().struct_tools.draw_mode = 2;
    slot().views[0].slice = 30;
    act(K::PasteSlice);
    EXPECT_FALSE(has_level(30));
    a().struct_tools.draw_mode = 0;
    act(K::PasteSlice);
    EXPECT_TRUE(has_level(30));
}

TEST_F(ActionsTest, MovesUnderHalfASliceKeepTheSlicesAndInPlaneShiftsAreExact) {
    rectangle_stack();
    // The 0.4 mm along z is under half of a 1 mm slice, so the levels stay 10 to 20, while x moves
    // by the full 3 mm.
    a().struct_tools.shift_mm = {3.0f, 0.0f, 0.4f};
    act(K::Move);
    EXPECT_EQ(levels().front(), 10u);
    EXPECT_EQ(levels().back(), 20u);
    double xmin = 1e9;
    for (const auto& c : roi(0).contours)
        for (const auto& p : c.points) xmin = std::min(xmin, p.x);
    // The left edge goes from 20 to 23 exactly. The tight tolerance would fail if an in-plane
    // shift were resampled on the lattice.
    EXPECT_NEAR(xmin, 23.0, 1e-6);
    ASSERT_EQ(a().struct_tools.move_log.size(), 1u);
    EXPECT_EQ(a().struct_tools.move_log[0].step.kind, se::MoveStep::Shift);
}

TEST_F(ActionsTest, ZOnlyRotateOnASagittalPlaneResamplesThroughTheLattice) {
    rectangle_stack();
    ASSERT_TRUE(editor::working_stack(a(), 0, 0, 0, 0));
    a().struct_tools.rotate_deg = {0.0f, 0.0f, 90.0f};
    act(K::Rotate);
    // A 10 × 6 rectangle turned about z is 6 wide in x and 10 in y.
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const auto& c : roi(0).contours)
        for (const auto& p : c.points) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
    // The turned shape is sampled on 1 mm voxels, so its width may be off by about one voxel;
    // hence the tolerance of 1.01.
    EXPECT_NEAR(x1 - x0, 6.0, 1.01);
    EXPECT_NEAR(y1 - y0, 10.0, 1.01);
    EXPECT_EQ(a().roi_undo.size(), 1u);
    EXPECT_EQ(a().struct_tools.move_log.size(), 1u);
}

TEST_F(ActionsTest, LockedSetsRefuseTypesRecipesAndRotationsWithoutLogging) {
    rectangle_stack();
    st().structure_sets[0].approved = true;
    const std::string locked = "'Plan' is locked. Unlock it in the RT structures list to change it.";
    act(K::SetType, false, "PTV");
    EXPECT_EQ(a().notice, locked);
    EXPECT_EQ(roi(0).interpreted_type, "");
    a().struct_tools.rotate_deg = {10.0f, 0.0f, 0.0f};
    // Cleared so that the rotation has to report the lock itself, not pass on the text left by
    // SetType.
    a().notice.reset();
    act(K::Rotate);
    EXPECT_EQ(a().notice, locked);
    // Gives TurnAboutAxis a complete axis along z, so that the lock, and not a missing axis, is
    // what stands in its way.
    a().struct_tools.axis = se::DrawnAxis{0, {10, 10, 10}, {10, 10, 20}};
    a().struct_tools.keep_axis = true;
    act(K::TurnAboutAxis);
    act(K::Move);
    EXPECT_TRUE(a().struct_tools.move_log.empty());
    EXPECT_TRUE(a().roi_undo.empty());
    // The same SetType call now succeeds, which shows that the lock alone had stopped it.
    st().structure_sets[0].approved = false;
    act(K::SetType, false, "PTV");
    EXPECT_EQ(roi(0).interpreted_type, "PTV");
}

TEST_F(ActionsTest, BackDropsALogEntryOnlyWithTheUndoOfItsMove) {
    rectangle_stack();
    a().struct_tools.shift_mm = {2.0f, 0.0f, 0.0f};
    act(K::Move);
    act(K::Smooth);  // not a move
    // This counter is not the length of the log: it goes up by one with every Back here, even the
    // last, which finds nothing to undo.
    const auto moves = a().struct_tools.moves;
    act(K::Back);  // undoes the smoothing: the move stays logged
    EXPECT_EQ(a().struct_tools.move_log.size(), 1u);
    EXPECT_EQ(a().struct_tools.moves, moves + 1);
    act(K::Back);  // undoes the move
    EXPECT_TRUE(a().struct_tools.move_log.empty());
    act(K::Back);  // nothing left to undo
    EXPECT_EQ(a().struct_tools.moves, moves + 3);
}

TEST_F(ActionsTest, ResetPutsBackTheOriginOnlyForTheStructureItBelongsTo) {
    rectangle_stack();
    const auto origin = roi(0).contours;
    a().struct_tools.shift_mm = {4.0f, 0.0f, 0.0f};
    // Two moves take the left edge from 20 to 24 and then 28. One Reset must return to 20, the
    // state before the first move, and empty the log.
    act(K::Move);
    act(K::Move);
    act(K::Reset);
    EXPECT_EQ(roi(0).contours.size(), origin.size());
    EXPECT_DOUBLE_EQ(roi(0).contours[0].points[0].x, origin[0].points[0].x);
    EXPECT_TRUE(a().struct_tools.move_log.empty());

    // A moved, then B moved: Reset on A does nothing.
    act(K::Move);
    slot().edit_roi = 1;
    act(K::Move);
    slot().edit_roi = 0;
    // A stands at 24 here, having been moved once since its reset. If Reset used an origin that is
    // no longer A's, the first point would jump away from this value.
    const auto moved = roi(0).contours;
    act(K::Reset);
    EXPECT_DOUBLE_EQ(roi(0).contours[0].points[0].x, moved[0].points[0].x);

    // B's origin names B; once A is removed, B sits at A's index and is reset only as itself.
    st().structure_sets[0].rois.erase(st().structure_sets[0].rois.begin());
    slot().edit_roi = 0;
    const auto b_moved = roi(0).contours;
    act(K::Reset);  // index 1 no longer exists: nothing
    EXPECT_DOUBLE_EQ(roi(0).contours[0].points[0].x, b_moved[0].points[0].x);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

namespace se = structedit;

// Fixture for dragging a structure by hand: hand_drag_start opens the drag, each hand_drag_step
// adds a shift in mm, and hand_drag_end closes it. The stack has three slices, 10 to 12.
class HandDragTest : public StructEditTest {
protected:
    void SetUp() override {
        StructEditTest::SetUp();
        with_set({square_roi("Target", 20, 20, 30, 26, {10, 11, 12}, 1)});
    }
    std::vector<std::uint64_t> levels() { return levels_of(roi(0), st().volume->grid()); }
};

TEST_F(HandDragTest, OneDragIsOneUndoStepOneLogEntryAndWholeSlicesOnly) {
    ASSERT_TRUE(se::hand_drag_start(a(), 0));
    EXPECT_TRUE(a().struct_tools.move_log.empty());  // nothing logged before it moves
    se::hand_drag_step(a(), 0, {1.0, 0.0, 0.4});
    se::hand_drag_step(a(), 0, {1.0, 0.0, 0.4});
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12}));  // 0.8 mm through: no slice yet
    // The shift through the slices adds up over the steps: 0.4 + 0.4 + 0.4 = 1.2 mm passes one
    // whole slice, so the stack moves up by one. At 0.8 mm it was not rounded up.
    se::hand_drag_step(a(), 0, {0.0, 0.5, 0.4});
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{11, 12, 13}));
    se::hand_drag_end(a());
    EXPECT_EQ(a().roi_undo.size(), 1u);
    ASSERT_EQ(a().struct_tools.move_log.size(), 1u);
    const auto& e = a().struct_tools.move_log[0];
    EXPECT_EQ(e.step.kind, se::MoveStep::Hand);
    // The log holds what was applied, not what was dragged: x and y in full (1 + 1 and 0.5), but z
    // as the one whole slice, without the 0.2 mm left over.
    EXPECT_EQ(e.step.v, (se::Vec3d{2.0, 0.5, 1.0}));
    se::apply_contour_act(a(), 0, se::ContourAct{se::ContourAct::Back, false, {}});
    EXPECT_TRUE(a().struct_tools.move_log.empty());
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12}));
}

TEST_F(HandDragTest, ALockedSetNeitherMovesNorLogs) {
    st().structure_sets[0].approved = true;
    EXPECT_FALSE(se::hand_drag_start(a(), 0));
    // A step after a refused start must have no effect, so a caller that goes on sending steps
    // cannot move a locked structure.
    se::hand_drag_step(a(), 0, {3.0, 0.0, 0.0});
    EXPECT_TRUE(a().struct_tools.move_log.empty());
    EXPECT_TRUE(a().roi_undo.empty());
    EXPECT_EQ(a().notice, "'Plan' is locked. Unlock it in the RT structures list to change it.");
}

}  // namespace
}  // namespace qrv::app::testing
