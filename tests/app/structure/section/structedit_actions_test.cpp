// The Edit section's actions on the selected structure: one undo step per change, the status
// texts of what cannot be done, the lock, the readout, and the rigid moves with their log.
#include <algorithm>

#include "app/frame/contexts.hpp"
#include "app/structure/section/actions.hpp"
#include "app/structure/section/edit.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/structedit_fixture.hpp"
#include "app/views/draw_tools.hpp"

namespace qrv::app::testing {
namespace {

namespace se = structedit;
using K = se::ContourAct;

// Shared helpers for the action tests. Each test fills the model with rectangle_stack() or
// with_set(), sets parameters directly in features.struct_tools, runs an action through act(), and
// then reads back contours, undo list, move log or notice.
class ActionsTest : public StructEditTest {
protected:
    // Runs one action on workspace 0. The structure acted on is not an argument: it follows
    // slot().edit_roi, which is why the Reset test changes that field between moves.
    void act(K::Kind k, bool flag = false, std::string text = {}) {
        se::apply_contour_act(editor::editing(a()), 0, K{k, flag, text});
    }
    std::vector<std::uint64_t> levels(std::size_t i = 0) { return levels_of(roi(i), st().volume->grid()); }
    // Keeps the list in a local because levels() returns by value; calling it once for begin and
    // again for end would mix iterators of two different vectors.
    bool has_level(std::uint64_t z) {
        const auto l = levels();
        return std::find(l.begin(), l.end(), z) != l.end();
    }
    // A 10 × 6 mm rectangle on axial slices 10 to 20.
    void rectangle_stack() {
        // The loop includes both ends, so the stack has 11 slices; the tests count on that number
        // and on 15 lying in its middle.
        std::vector<double> zs;
        for (int z = 10; z <= 20; ++z) zs.push_back(z);
        // The second structure stands well clear of the first and gives the derived tests a name
        // to depend on and the Reset test a second structure to move.
        with_set({square_roi("Target", 20, 20, 30, 26, zs, 1), square_roi("Other", 40, 40, 50, 50, {12.0}, 2)});
    }
};

TEST_F(ActionsTest, ReadoutCountsSlicesOfRealRingsAndPointsOfAll) {
    with_set({square_roi("One", 10, 10, 20, 20, {5.0})});
    // Two points enclose no area, so this contour at z 7 adds no slice, yet its points still
    // count: 4 corners of the square plus 2 makes 6.
    rtstruct::Contour stub;
    stub.points = {{1, 1, 7}, {2, 1, 7}};
    roi(0).contours.push_back(stub);
    const auto r = se::contour_readout(editor::editing(a()), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slices, 1u);
    EXPECT_EQ(r->points, 6u);
    // The volume comes from the one real ring: 10 mm × 10 mm × 1 mm slice is 100 mm³, or 0.10 cm³.
    EXPECT_EQ(r->text(), "0.10 cm³ · 1 slice(s) · 6 points · axial slices");
}

// Counting starts at the first slice of the structure, so 10 to 20 with a step of 3 keeps 10, 13,
// 16 and 19. Slice 20 goes although it is the end of the stack. Removing seven slices is still one
// undo step, and undoing it brings back all 11.
TEST_F(ActionsTest, ThinKeepsEveryThirdSliceFromTheFirst) {
    rectangle_stack();
    a().features.struct_tools.thin_every = 3;
    act(K::Thin);
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 13, 16, 19}));
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    editor::undo_roi_edit(editor::drawing(editor::editing(a())), 0);
    EXPECT_EQ(levels().size(), 11u);
}

// Runs ten different actions in a row and expects the undo list to grow by exactly one each time.
// The plain rectangles have no holes and no overlapping rings, so actions such as RemoveHoles must
// record their step even when there is little for them to do.
TEST_F(ActionsTest, EveryChangingActionIsOneUndoStep) {
    rectangle_stack();
    const auto before = roi(0).contours;
    const std::vector<K::Kind> kinds{K::ClearSlice,  K::ResolveOverlaps, K::RemoveHoles, K::KeepLargest, K::DropSmall,
                                     K::LimitPoints, K::Smooth,          K::Move,        K::Scale,       K::Rotate};
    // Move, Scale and Rotate take their amounts from these fields, so they are set to values that
    // really change the shape.
    a().features.struct_tools.shift_mm = {2.0f, 0.0f, 0.0f};
    a().features.struct_tools.scale_pct = 120.0f;
    a().features.struct_tools.rotate_deg = {0.0f, 0.0f, 30.0f};
    // ClearSlice works on the slice the view shows; 15 is inside the stack, so there is a contour
    // to clear and a gap that the undo must close again.
    slot().views[0].slice = 15;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        act(kinds[i]);
        EXPECT_EQ(a().features.struct_tools.roi_undo.size(), i + 1) << int(kinds[i]);
    }
    // Undoes as many steps as were made, so the list has to hold at least ten. The check on the
    // levels then shows that slice 15, cleared first, is restored last.
    for (std::size_t i = 0; i < kinds.size(); ++i) editor::undo_roi_edit(editor::drawing(editor::editing(a())), 0);
    EXPECT_EQ(roi(0).contours.size(), before.size());
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

// A refused action must leave a notice and nothing else: no undo step, no changed contours, and no
// change to the description, where the recipe and its override mark are kept.
TEST_F(ActionsTest, WhatCannotBeDoneSaysSoAndChangesNothing) {
    rectangle_stack();
    // A derived structure: a refused action must not mark it as edited by hand.
    derived::Derived d;
    d.deps.push_back({"Other", {}});
    d.fingerprint = 7;
    roi(0).description = d.encode();
    const auto before = roi(0);
    slot().views[0].slice = 15;
    // The crosshair is on a slice that has a contour, but at (5, 5) it lies outside the rectangle
    // from (20, 20) to (30, 26), so both actions below find nothing under it.
    slot().cursor = {5.0, 5.0, 15.0};
    struct Case {
        K::Kind kind;
        const char* text;
    };
    for (const Case& c : {Case{K::DeleteOne, "The crosshair is not inside a contour of this structure on this slice."},
                          Case{K::Piece,
                               "The crosshair is not inside this structure - put it in the piece to keep or "
                               "delete first."}}) {
        // Cleared for each case, so that a notice left by the case before cannot satisfy the
        // check.
        a().model.notice.reset();
        act(c.kind, true);
        EXPECT_EQ(a().model.notice, c.text);
        EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
        EXPECT_EQ(roi(0).description, before.description);
        EXPECT_EQ(roi(0).contours.size(), before.contours.size());
    }
    // Slice 30 is beyond the stack's last slice, 20. The failed copy must also leave the clipboard
    // unset, or a later paste would have something to work with.
    slot().views[0].slice = 30;
    act(K::CopySlice);
    EXPECT_EQ(a().model.notice, "This slice has no contours to copy.");
    EXPECT_FALSE(a().features.struct_tools.slice_clipboard);

    slot().views[0].slice = 12;
    act(K::CopySlice);
    ASSERT_TRUE(a().features.struct_tools.slice_clipboard);
    ASSERT_TRUE(
        editor::working_stack(editor::drawing(editor::editing(a())), 0, 0, 0, 0));  // the drawing plane is now sagittal
    // The clipboard was filled on the axial plane at slice 12. It remembers that plane, so the
    // paste is refused now that the drawing plane differs, even though the clipboard is full.
    act(K::PasteSlice);
    EXPECT_EQ(a().model.notice, "The copied contours were taken on another plane; switch back to it to paste them.");
}

// Editing a derived structure by hand keeps its recipe and sets the overridden mark inside the
// encoded description. The second smoothing must leave the text identical, so marking an already
// marked recipe changes nothing.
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
    const auto text = roi(0).description;
    act(K::Smooth);
    EXPECT_EQ(roi(0).description, text);
}

TEST_F(ActionsTest, DeleteOneAndPieceActInsideTheStructure) {
    rectangle_stack();
    slot().views[0].slice = 15;
    // The centre of the rectangle, on the slice shown, so DeleteOne finds exactly the ring on
    // slice 15. That leaves two separate pieces, 10 to 14 and 16 to 20.
    slot().cursor = {25.0, 23.0, 15.0};
    act(K::DeleteOne);
    EXPECT_FALSE(has_level(15));
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    // Only the crosshair moves; the view still shows slice 15, which is empty now. The piece is
    // therefore found from the crosshair's own position.
    slot().cursor = {25.0, 23.0, 11.0};
    act(K::Piece, false);  // the stack was cut in two at 15: the lower piece goes
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{16, 17, 18, 19, 20}));
}

// With draw_mode 2 a paste takes the copied shape away from what is on the slice. Slice 30 holds
// nothing, so nothing may appear there. The same clipboard then pastes normally with draw_mode 0,
// which shows that the first paste did not use it up.
TEST_F(ActionsTest, SubtractPasteOntoAnEmptySliceLeavesItEmpty) {
    rectangle_stack();
    slot().views[0].slice = 12;
    act(K::CopySlice);
    a().features.struct_tools.draw_mode = 2;
    slot().views[0].slice = 30;
    act(K::PasteSlice);
    EXPECT_FALSE(has_level(30));
    a().features.struct_tools.draw_mode = 0;
    act(K::PasteSlice);
    EXPECT_TRUE(has_level(30));
}

// Slices are 1 mm apart, so 0.4 mm through the stack rounds to no slice and levels 10 to 20 stay.
// The 3 mm in x is not rounded to the lattice: the left edge goes from 20 to 23 within a millionth
// of a millimetre.
TEST_F(ActionsTest, MovesUnderHalfASliceKeepTheSlicesAndInPlaneShiftsAreExact) {
    rectangle_stack();
    a().features.struct_tools.shift_mm = {3.0f, 0.0f, 0.4f};
    act(K::Move);
    EXPECT_EQ(levels().front(), 10u);
    EXPECT_EQ(levels().back(), 20u);
    double xmin = 1e9;
    for (const auto& c : roi(0).contours)
        for (const auto& p : c.points) xmin = std::min(xmin, p.x);
    EXPECT_NEAR(xmin, 23.0, 1e-6);
    ASSERT_EQ(a().features.struct_tools.move_log.size(), 1u);
    EXPECT_EQ(a().features.struct_tools.move_log[0].step.kind, se::MoveStep::Shift);
}

TEST_F(ActionsTest, ZOnlyRotateOnASagittalPlaneResamplesThroughTheLattice) {
    rectangle_stack();
    // Changes the drawing plane before turning. A turn about z would keep axial contours in their
    // planes but takes sagittal ones out of theirs, so the shape has to be rebuilt from voxels.
    ASSERT_TRUE(editor::working_stack(editor::drawing(editor::editing(a())), 0, 0, 0, 0));
    a().features.struct_tools.rotate_deg = {0.0f, 0.0f, 90.0f};
    act(K::Rotate);
    // A 10 × 6 rectangle turned about z is 6 wide in x and 10 in y.
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const auto& c : roi(0).contours)
        for (const auto& p : c.points) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
    // Voxel edges limit the accuracy here, so each width may be off by about one 1 mm voxel,
    // unlike the exact in-plane shift tested above.
    EXPECT_NEAR(x1 - x0, 6.0, 1.01);
    EXPECT_NEAR(y1 - y0, 10.0, 1.01);
    // One entry in total, so the switch to the sagittal plane has not added an undo step of its
    // own.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    EXPECT_EQ(a().features.struct_tools.move_log.size(), 1u);
}

// The approved flag locks the whole set. The type change and the rotation are checked by their
// notice; the turn about an axis and the move are checked through the undo list and the move log,
// which must both stay empty.
TEST_F(ActionsTest, LockedSetsRefuseTypesRecipesAndRotationsWithoutLogging) {
    rectangle_stack();
    st().structure_sets[0].approved = true;
    const std::string locked = "'Plan' is locked. Unlock it in the RT structures list to change it.";
    act(K::SetType, false, "PTV");
    EXPECT_EQ(a().model.notice, locked);
    EXPECT_EQ(roi(0).interpreted_type, "");
    a().features.struct_tools.rotate_deg = {10.0f, 0.0f, 0.0f};
    a().model.notice.reset();
    act(K::Rotate);
    EXPECT_EQ(a().model.notice, locked);
    // Gives the turn an axis to work with, parallel to z through (10, 10), so that it is not
    // turned away merely because none was drawn.
    a().features.struct_tools.axis = se::DrawnAxis{0, {10, 10, 10}, {10, 10, 20}};
    a().features.struct_tools.keep_axis = true;
    act(K::TurnAboutAxis);
    act(K::Move);
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
    // The same type change now succeeds, which shows that the lock alone had stopped it.
    st().structure_sets[0].approved = false;
    act(K::SetType, false, "PTV");
    EXPECT_EQ(roi(0).interpreted_type, "PTV");
}

// Back undoes the newest step, whatever it was. A log entry belongs to the undo step of its own
// move, so undoing the smoothing leaves the log alone and undoing the move removes the entry.
TEST_F(ActionsTest, BackDropsALogEntryOnlyWithTheUndoOfItsMove) {
    rectangle_stack();
    a().features.struct_tools.shift_mm = {2.0f, 0.0f, 0.0f};
    act(K::Move);
    act(K::Smooth);  // not a move
    const auto moves = a().features.struct_tools.moves;
    act(K::Back);  // undoes the smoothing: the move stays logged
    EXPECT_EQ(a().features.struct_tools.move_log.size(), 1u);
    EXPECT_EQ(a().features.struct_tools.moves, moves + 1);
    act(K::Back);  // undoes the move
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());
    act(K::Back);  // nothing left to undo
    // The counter rises with each Back, including the third, which finds nothing to undo. Code
    // that watches it must not take a new value as proof that contours changed.
    EXPECT_EQ(a().features.struct_tools.moves, moves + 3);
}

// Reset returns a structure to where it was before its first move, not before its latest. Two
// moves of 4 mm put an edge at x 20 on 28, and one Reset brings it back to 20 and empties the log.
TEST_F(ActionsTest, ResetPutsBackTheOriginOnlyForTheStructureItBelongsTo) {
    rectangle_stack();
    const auto origin = roi(0).contours;
    a().features.struct_tools.shift_mm = {4.0f, 0.0f, 0.0f};
    act(K::Move);
    act(K::Move);
    act(K::Reset);
    EXPECT_EQ(roi(0).contours.size(), origin.size());
    EXPECT_DOUBLE_EQ(roi(0).contours[0].points[0].x, origin[0].points[0].x);
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());

    // A moved, then B moved: Reset on A does nothing.
    act(K::Move);
    slot().edit_roi = 1;
    // From here the remembered origin is that of structure 1, so Reset on structure 0 finds no
    // origin of its own and must leave its contours where they are.
    act(K::Move);
    slot().edit_roi = 0;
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

// Drags of a three-slice stack, either by calling start, step and end directly or through the
// pointer events of a view.
class HandDragTest : public StructEditTest {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it is called by hand, before with_set()
        // uses the fixture.
        StructEditTest::SetUp();
        with_set({square_roi("Target", 20, 20, 30, 26, {10, 11, 12}, 1)});
    }
    std::vector<std::uint64_t> levels() { return levels_of(roi(0), st().volume->grid()); }
};

TEST_F(HandDragTest, OneDragIsOneUndoStepOneLogEntryAndWholeSlicesOnly) {
    ASSERT_TRUE(se::hand_drag_start(editor::editing(a()), 0));
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());  // nothing logged before it moves
    // Each step passes the motion since the previous step, not since the start; hand_drag_step
    // adds the parts up itself.
    se::hand_drag_step(editor::editing(a()), 0, {1.0, 0.0, 0.2});
    se::hand_drag_step(editor::editing(a()), 0, {1.0, 0.0, 0.2});
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12}));  // 0.4 mm through: under half a slice
    se::hand_drag_step(editor::editing(a()), 0, {0.0, 0.5, 0.2});
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{11, 12, 13}));  // 0.6 mm: one slice, −0.4 mm left over
    // The −0.4 mm left over plus 0.3 gives −0.1, still under half a slice, so nothing moves.
    // Without carrying the remainder, small steps would drift away from the pointer.
    se::hand_drag_step(editor::editing(a()), 0, {0.0, 0.0, 0.3});
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{11, 12, 13}));
    const auto moves = a().features.struct_tools.moves;
    se::hand_drag_end(editor::editing(a()));
    EXPECT_EQ(a().features.struct_tools.moves, moves + 1);
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    ASSERT_EQ(a().features.struct_tools.move_log.size(), 1u);
    const auto& e = a().features.struct_tools.move_log[0];
    EXPECT_EQ(e.step.kind, se::MoveStep::Hand);
    // The unrounded total of the pointer's motion.
    EXPECT_NEAR(e.step.v[0], 2.0, 1e-12);
    EXPECT_NEAR(e.step.v[1], 0.5, 1e-12);
    EXPECT_NEAR(e.step.v[2], 0.9, 1e-12);
    // One Back takes away the whole drag, all four steps together, along with its log entry.
    se::apply_contour_act(editor::editing(a()), 0, se::ContourAct{se::ContourAct::Back, false, {}});
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{10, 11, 12}));
}

// The views' left button while the editor is open: which gesture applies, the axis drawn and its
// ends dragged, and a sagittal hand drag that moves the structure in whole slices.
TEST_F(HandDragTest, ViewsDrawTheAxisDragItsEndsAndMoveTheStructureByHand) {
    using views::EditorGesture;
    auto& t = a().features.struct_tools;
    // Gestures apply while the section is shown for this workspace; closing it further down turns
    // the same state into None.
    t.shown = true;
    t.ws = 0;
    struct Case {
        bool draw, keep, ends, hand, axis, tool;
        EditorGesture want;
    };
    // The rows pin down the order of precedence. Grabbing the ends wins over moving by hand,
    // provided an axis exists; moving by hand wins over drawing an axis; an axis with no mode
    // switched on gives None; and an active brush keeps the button for itself.
    for (const Case& c : {Case{true, false, false, false, false, false, EditorGesture::DrawAxis},
                          Case{true, false, true, false, false, false, EditorGesture::DrawAxis},  // no axis to grab
                          Case{true, false, true, false, true, false, EditorGesture::MoveEnds},
                          Case{false, true, true, true, true, false, EditorGesture::MoveEnds},
                          Case{true, false, false, true, true, false, EditorGesture::HandMove},
                          Case{false, false, false, false, true, false, EditorGesture::None},
                          Case{true, false, false, true, false, true, EditorGesture::None}}) {
        t.draw_axis = c.draw;
        t.keep_axis = c.keep;
        t.axis_hand = c.ends;
        t.hand_move = c.hand;
        t.axis.reset();
        if (c.axis) t.axis = se::DrawnAxis{0, {0, 0, 0}, {1, 1, 1}};
        a().features.struct_tools.seg_tool = c.tool ? editor::kBrush : editor::kNone;
        // The flags are printed in column order, so a failure shows which row it came from.
        EXPECT_EQ(views::editor_gesture(a(), 0), c.want) << c.draw << c.keep << c.ends << c.hand << c.axis << c.tool;
    }
    a().features.struct_tools.seg_tool = editor::kNone;
    t.shown = false;
    EXPECT_EQ(views::editor_gesture(a(), 0), EditorGesture::None);  // the section is closed
    t.shown = true;

    using Kind = views::ToolEvent::Kind;
    // Sends one pointer event to workspace 0. Plane 0 is axial and 1 sagittal; the last argument,
    // 3.0, is the reach for grabbing an end of the axis.
    auto ev = [&](Kind k, std::array<double, 3> p, int plane = 0) {
        return views::editor_event(a(), 0, plane, views::ToolEvent{k, p, 0.0f, false, false}, 3.0);
    };
    // The table's last row leaves hand_move on, which would win over drawing, so the modes are set
    // again from scratch.
    t.hand_move = false;
    t.axis_hand = false;
    t.draw_axis = true;
    t.axis.reset();
    // The press fixes the first end and each drag replaces the second, so the point at (30, 12)
    // leaves no trace.
    ASSERT_TRUE(ev(Kind::Press, {10, 10, 24}));
    ev(Kind::Drag, {30, 12, 24});
    ev(Kind::Drag, {40, 20, 24});
    ev(Kind::Release, {40, 20, 24});
    ASSERT_TRUE(t.axis);
    EXPECT_EQ(t.axis->a, (se::Vec3d{10, 10, 24}));
    EXPECT_EQ(t.axis->b, (se::Vec3d{40, 20, 24}));

    // Ends: within 3 pixels of the first end (in the view's plane) grabs it, elsewhere both move.
    t.axis_hand = true;
    // The distance is taken in the plane: (12, 11) is about 2.2 from the end at (10, 10), within
    // reach, although z differs by 19. The drag then adds its motion of 2 in x, so the end goes to
    // 12 and does not jump to the pointer.
    ev(Kind::Press, {12, 11, 5});
    ev(Kind::Drag, {14, 11, 5});
    ev(Kind::Release, {14, 11, 5});
    EXPECT_EQ(t.axis->a, (se::Vec3d{12, 10, 24}));
    EXPECT_EQ(t.axis->b, (se::Vec3d{40, 20, 24}));
    // This point is over 20 from both ends, so the axis is moved as a whole, by 3 in y.
    ev(Kind::Press, {25, 40, 24});
    ev(Kind::Drag, {25, 43, 24});
    ev(Kind::Release, {25, 43, 24});
    EXPECT_EQ(t.axis->a, (se::Vec3d{12, 13, 24}));
    EXPECT_EQ(t.axis->b, (se::Vec3d{40, 23, 24}));

    // A sagittal hand drag: 2 mm down the slices moves 2 slices, the in-plane part as it is.
    t.axis_hand = false;
    t.hand_move = true;
    const auto before = levels();
    // The press is at x 32, outside the structure's 20 to 30, and still starts the drag: the
    // pointer need not be on the structure.
    ASSERT_TRUE(ev(Kind::Press, {32, 20, 11}, 1));
    // 0.4 mm down is under half a slice; the next event brings the total to 2.0 mm, which is two
    // slices.
    ev(Kind::Drag, {32, 23, 11.4}, 1);
    ev(Kind::Drag, {32, 23, 13}, 1);
    ev(Kind::Release, {32, 23, 13}, 1);
    EXPECT_EQ(before, (std::vector<std::uint64_t>{10, 11, 12}));
    EXPECT_EQ(levels(), (std::vector<std::uint64_t>{12, 13, 14}));
    // Drawing the axis and dragging its ends left no undo step and no log entry; the hand drag
    // accounts for the single one of each.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    ASSERT_EQ(t.move_log.size(), 1u);
    EXPECT_EQ(t.move_log[0].step.kind, se::MoveStep::Hand);
    EXPECT_NEAR(t.move_log[0].step.v[1], 3.0, 1e-9);
    EXPECT_NEAR(t.move_log[0].step.v[2], 2.0, 1e-9);
    double lo_y = 1e9;
    for (const auto& c : roi(0).contours)
        for (const auto& p : c.points) lo_y = std::min(lo_y, p.y);
    double was_y = 1e9;
    // Builds the starting shape anew, since the structure itself has moved. The arguments must
    // match those in SetUp.
    for (const auto& c : square_roi("Target", 20, 20, 30, 26, {10, 11, 12}, 1).contours)
        for (const auto& p : c.points) was_y = std::min(was_y, p.y);
    EXPECT_NEAR(lo_y - was_y, 3.0, 0.51);
}

TEST_F(HandDragTest, ALockedSetNeitherMovesNorLogs) {
    st().structure_sets[0].approved = true;
    EXPECT_FALSE(se::hand_drag_start(editor::editing(a()), 0));
    // A step after a refused start must do nothing, because a view may go on sending motion while
    // the button is down.
    se::hand_drag_step(editor::editing(a()), 0, {3.0, 0.0, 0.0});
    EXPECT_TRUE(a().features.struct_tools.move_log.empty());
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
    EXPECT_EQ(a().model.notice, "'Plan' is locked. Unlock it in the RT structures list to change it.");
}

}  // namespace
}  // namespace qrv::app::testing
