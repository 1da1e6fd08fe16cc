// Drawing structures in the slice views: new structures, strokes and how they land, the contour
// brush and nudge, picking, the undo list and the interpolation preview, driven through the same
// pointer events the views hand to the tools.
#include <cmath>
#include <regex>
#include <set>

#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/views/draw_tools.hpp"

namespace qrv::app::testing {
namespace {

namespace ed = editor;
using views::ToolEvent;
using Kind = ToolEvent::Kind;

// Contours compared point by point.
bool same(const std::vector<rtstruct::Contour>& a, const std::vector<rtstruct::Contour>& b) {
    // The comparison is exact and depends on order. The same ring starting at another point counts
    // as different, which suits the tests that ask whether an edit left the contours untouched.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].points.size() != b[i].points.size()) return false;
        for (std::size_t k = 0; k < a[i].points.size(); ++k)
            if (a[i].points[k].x != b[i].points[k].x || a[i].points[k].y != b[i].points[k].y ||
                a[i].points[k].z != b[i].points[k].z)
                return false;
    }
    return true;
}

// Each test starts with an image of 32 x 32 x 12 voxels at 1 mm in workspace 0 and no structures.
// With this spacing a length in voxels equals its length in mm, so brush radii and areas can be
// read directly against the coordinates.
class EditorContoursTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        a().model.slots[0].study = one_series_study();
        a().model.slots[0].study->volume = volume_of({32, 32, 12}, {}, {1.0, 1.0, 1.0});
    }
    ViewerApp& a() { return h.app(); }
    // Looks the study up on each call, so it stays right when a test replaces the study in the
    // slot.
    loader::LoadedStudy& st() { return *a().model.slots[0].study; }
    // The slice is the point's coordinate along the axis the plane cuts, with the fraction
    // dropped. On plane 1, the sagittal one, {13, 18.3, 5.2} lands on slice 13.
    void event(Kind k, std::array<double, 3> p, int plane = 0, bool alt = false, bool ctrl = false) {
        const std::size_t slice = static_cast<std::size_t>(p[ed::axis_of_plane(plane)]);
        views::tool_event(a(), 0, plane, slice, ToolEvent{k, p, 0.0f, alt, ctrl});
    }
    // One press per corner, then a right click that closes the stroke. It draws with whatever draw
    // mode is set and into the selected structure, so callers set both beforehand. Passing kSpline
    // turns the same clicks into a curve.
    void polygon(std::vector<std::array<double, 2>> pts, double z, int tool = ed::kPolygon) {
        ed::set_seg_tool(editor::editing(a()), tool);
        for (auto [x, y] : pts) event(Kind::Press, {x, y, z});
        event(Kind::RightClick, {pts[0][0], pts[0][1], z});
    }
    // The area (voxels²) the structure covers on axial slice z.
    double area_at(std::size_t roi, std::uint64_t z) {
        // Builds the stack of slices afresh from the stored contours, so it measures what was
        // written and not the state of a tool. A slice without contours gives 0. The structure
        // must exist, as the index is not checked.
        const auto stack = contours::Stack::from_roi(st().structure_sets[0].rois[roi], st().volume->grid());
        for (const auto& s : stack.slices)
            if (s.level == z) return s.region.area();
        return 0.0;
    }
    // The structure's voxels on slice z (rasterised on the volume's lattice).
    std::size_t voxels_at(std::size_t roi, std::size_t z) {
        // No mask at all counts as 0 voxels. The mask runs x first, then y, then z, so slice z
        // starts at z * 1024, and its values of 0 and 1 can simply be summed.
        auto mask = segmentation::rasterize_roi(st().volume->grid(), st().structure_sets[0].rois[roi]);
        if (!mask) return 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < 32 * 32; ++i) n += (*mask)[z * 32 * 32 + i];
        return n;
    }
};

TEST(InterpolationPreview, DashesFollowTheLengthOfTheWholeRing) {
    // A 100-point square drawn as four long sides and as 400 one-point steps: both dashed 6 on, 4
    // off along their length, so both show 60 % of the ring with dashes on all four sides.
    std::vector<ImVec2> corners{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    // Same outline as the four corners, but cut into 400 steps of one point each. Dashing each
    // edge separately would draw these steps solid, as none is longer than a dash.
    std::vector<ImVec2> steps;
    for (std::size_t s = 0; s < 4; ++s)
        for (int k = 0; k < 100; ++k) {
            // The remainder joins the last corner back to the first, which closes the ring.
            const ImVec2 a = corners[s], b = corners[(s + 1) % 4];
            steps.emplace_back(a.x + (b.x - a.x) * k / 100.0f, a.y + (b.y - a.y) * k / 100.0f);
        }
    for (const auto* ring : {&corners, &steps}) {
        const auto dashes = views::ring_dashes(*ring, 6.0f, 4.0f);
        double drawn = 0.0;
        std::array<bool, 4> sides{};
        for (const auto& [a, b] : dashes) {
            const double len = std::hypot(b.x - a.x, b.y - a.y);
            // A dash that turns a corner arrives in pieces, so a piece may be shorter than 6 but
            // not longer.
            EXPECT_LE(len, 6.0 + 1e-3);
            drawn += len;
            const ImVec2 m((a.x + b.x) / 2, (a.y + b.y) / 2);
            // The middle of a piece tells its side: y near 0, x near 100, y near 100, and the left
            // side for the rest.
            sides[m.y < 1e-3 ? 0 : m.x > 100 - 1e-3 ? 1 : m.y > 100 - 1e-3 ? 2 : 3] = true;
        }
        // The ring is 400 long and 6 of every 10 points are drawn, which makes 240.
        EXPECT_NEAR(drawn, 240.0, 1e-2) << ring->size();
        EXPECT_EQ(sides, (std::array<bool, 4>{true, true, true, true})) << ring->size();
    }
    // One point has no length to dash, so the result is empty.
    EXPECT_TRUE(views::ring_dashes({{0, 0}}, 6.0f, 4.0f).empty());
}

TEST_F(EditorContoursTest, NewStructuresTakeNamesColoursNumbersAndFreshSets) {
    // Without a set in the study, new_roi makes one first, and without a name it numbers the
    // structure itself. The result is the position of the new structure, or nothing when the set
    // is locked.
    auto r = ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN");
    ASSERT_EQ(r, 0u);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    const auto& set = st().structure_sets[0];
    EXPECT_EQ(set.label, "Contours");
    EXPECT_EQ(set.file_name, "drawn-contours");
    EXPECT_EQ(set.referenced_series_uid, "1.1");
    EXPECT_EQ(set.rois[0].name, "ROI 1");
    EXPECT_EQ(set.rois[0].interpreted_type, "ORGAN");
    EXPECT_EQ(set.rois[0].number, 1);
    EXPECT_EQ(set.rois[0].color, (ed::Rgb{255, 89, 94}));
    EXPECT_EQ(a().model.slots[0].edit_roi, 0u);
    // Eight more structures go into the set made above, not into new sets, so the reference to it
    // stays valid.
    for (int i = 0; i < 8; ++i) ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN");
    ASSERT_EQ(set.rois.size(), 9u);
    EXPECT_EQ(set.rois[8].name, "ROI 9");
    EXPECT_EQ(set.rois[8].number, 9);
    // The ninth structure has the colour of the first again: the palette starts over after eight,
    // as 8 % 8 is 0.
    EXPECT_EQ(set.rois[8].color, (ed::Rgb{255, 89, 94}));
    EXPECT_EQ(set.rois[1].color, (ed::Rgb{138, 201, 38}));
    // The visibility list has to grow with the structures, because it is read by the same
    // position.
    EXPECT_EQ(a().model.slots[0].roi_visible.size(), 9u);

    // Two new sets made at once in two workspaces: distinct, valid UIDs.
    a().model.slots[1].study = one_series_study("2.1");
    a().model.slots[2].study = one_series_study("3.1");
    ed::new_roi(ed::drawing(ed::editing(a())), 1, std::string("A"), "ORGAN");
    ed::new_roi(ed::drawing(ed::editing(a())), 2, std::string("B"), "ORGAN");
    std::set<std::string> uids;
    const std::regex valid("[0-9]+(\\.[0-9]+)*");
    for (int ws : {0, 1, 2})
        for (const auto& s : a().model.slots[static_cast<std::size_t>(ws)].study->structure_sets)
            for (const auto& u : {s.sop_instance_uid, s.series_instance_uid}) {
                EXPECT_TRUE(std::regex_match(u, valid)) << u;
                // DICOM limits a UID to 64 characters, and the pattern above allows digits in
                // groups separated by dots.
                EXPECT_LE(u.size(), 64u);
                uids.insert(u);
            }
    // Three sets with two UIDs each; a repeated one would make the count smaller than 6.
    EXPECT_EQ(uids.size(), 6u);

    // A locked set: the notice names the set and nothing changes.
    st().structure_sets[0].approved = true;
    st().structure_sets[0].label = "Approved plan";
    const auto rev = a().model.model_revision;
    EXPECT_FALSE(ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN"));
    EXPECT_EQ(a().model.notice, "'Approved plan' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(st().structure_sets[0].rois.size(), 9u);
    EXPECT_EQ(a().model.model_revision, rev);
    // Cleared so that the notice checked below can only come from the stroke and not from the
    // refused new structure.
    a().model.notice.reset();
    polygon({{2, 2}, {10, 2}, {10, 10}}, 5);
    EXPECT_TRUE(a().model.notice);
    // No undo step is left behind. A step for an edit that did not happen would make the next undo
    // appear to do nothing.
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
    EXPECT_FALSE(a().features.struct_tools.draw_stroke);  // the stroke is consumed
}

TEST_F(EditorContoursTest, StrokesCloseToRingsShapedByTheTool) {
    // Two points close to nothing and leave no undo step.
    polygon({{2, 2}, {10, 2}}, 5);
    // The stroke is dropped before a set is made for it, so a stray pair of clicks leaves no empty
    // structure.
    EXPECT_TRUE(st().structure_sets.empty());
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());

    // Three Spline clicks: a ring of 36 points through the clicks.
    const std::vector<contours::Point> clicks{{4, 4}, {20, 6}, {10, 20}};
    const auto ring = ed::spline_ring(clicks);
    ASSERT_EQ(ring.size(), 36u);
    // Each click starts a section of 12 points, so the three clicks sit at positions 0, 12 and 24
    // of the 36.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ring[12 * i], clicks[i]);
    polygon({{4, 4}, {20, 6}, {10, 20}}, 5, ed::kSpline);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    ASSERT_EQ(st().structure_sets[0].rois[0].contours.size(), 1u);
    // The bound is below 36 because the ring passes through the landing step, which need not keep
    // each of its points.
    EXPECT_GE(st().structure_sets[0].rois[0].contours[0].points.size(), 30u);
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);

    // Points closer than 0.001 voxel in the drawing plane count once, on every plane.
    for (int plane : {0, 1, 2}) {
        // Starts each plane without a stroke, so the point counts below do not depend on the plane
        // before.
        a().features.struct_tools.draw_stroke.reset();
        const unsigned axis = ed::axis_of_plane(plane);
        std::array<double, 3> p{5, 5, 5}, q = p;
        const auto [u, v] = contours::Stack::in_plane(axis);
        // A shift of 0.0005 along both axes is about 0.0007 in distance, still under 0.001. The
        // further 0.01 added later is well above it, and that point counts.
        q[u] += 0.0005;
        q[v] += 0.0005;
        ed::draw_point(ed::drawing(ed::editing(a())), 0, plane, 5, p);
        ed::draw_point(ed::drawing(ed::editing(a())), 0, plane, 5, q);
        EXPECT_EQ(a().features.struct_tools.draw_stroke->size(), 1u) << plane;
        q[u] += 0.01;
        ed::draw_point(ed::drawing(ed::editing(a())), 0, plane, 5, q);
        EXPECT_EQ(a().features.struct_tools.draw_stroke->size(), 2u) << plane;
        ed::draw_point(ed::drawing(ed::editing(a())), 0, plane, 6, q);  // another slice: a new stroke
        EXPECT_EQ(a().features.struct_tools.draw_stroke->size(), 1u) << plane;
    }
}

TEST_F(EditorContoursTest, AutoModeMakesExtendsAndCuts) {
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 5);
    const double square = area_at(0, 5);
    // The square runs from 4 to 12 both ways, 8 x 8 = 64 voxels². The margin leaves room for
    // rounding when the ring is landed.
    EXPECT_NEAR(square, 64.0, 0.5);
    // Crossing nothing: a second contour.
    polygon({{20, 20}, {26, 20}, {26, 26}, {20, 26}}, 5);
    EXPECT_EQ(st().structure_sets[0].rois[0].contours.size(), 2u);
    const double two = area_at(0, 5);
    EXPECT_GT(two, square);
    // Starting inside and crossing out: added.
    polygon({{10, 8}, {16, 7}, {16, 9}}, 5);
    const double extended = area_at(0, 5);
    // The stroke begins at (10, 8) inside the square and leaves it at x = 12. Of its triangle of 6
    // voxels² about 5.3 lie outside and are added; the rest was covered already.
    EXPECT_GT(extended, two);
    // Starting outside and crossing in: cut away.
    polygon({{8, 1}, {9, 8}, {7, 8}}, 5);
    // This one begins above the square and enters it at y = 4, so about 5.7 of its 7 voxels² are
    // taken away. The part outside the square has nothing to remove.
    EXPECT_LT(area_at(0, 5), extended);
    // Four strokes, four steps: a cut is recorded like an addition.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 4u);
}

TEST_F(EditorContoursTest, SagittalEditOfAnAxialStructureIsRecutAndWrittenAxial) {
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 5);
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 6);
    // The two axial squares may have left a notice of their own; the one checked below must come
    // from the sagittal stroke.
    a().model.notice.reset();
    // On the sagittal view (x = 8): a rectangle through y 6–10, z 2–9 added.
    ed::set_seg_tool(editor::editing(a()), ed::kPolygon);
    // Mode 1 extends whatever the stroke crosses, so the result does not depend on where the first
    // click falls, as it would in auto mode.
    a().features.struct_tools.draw_mode = 1;
    for (auto [y, z] : std::vector<std::array<double, 2>>{{6, 2}, {10, 2}, {10, 9}, {6, 9}})
        event(Kind::Press, {8, y, z}, 1);
    // A double click closes the stroke just as a right click does.
    event(Kind::DoubleClick, {8, 6, 2}, 1);
    ASSERT_TRUE(a().model.notice);
    EXPECT_NE(a().model.notice->find("was drawn on axial slices"), std::string::npos) << *a().model.notice;
    EXPECT_NE(a().model.notice->find("re-cuts the geometry sagittal"), std::string::npos);
    // Although the edit was made on a sagittal slice, the contours must come back with one z each,
    // so that the structure is still an axial one.
    for (const auto& c : st().structure_sets[0].rois[0].contours) {
        ASSERT_FALSE(c.points.empty());
        for (const auto& p : c.points) EXPECT_DOUBLE_EQ(p.z, c.points[0].z);
    }
    EXPECT_GT(voxels_at(0, 3), 0u);  // the sagittal rectangle reached slices the axial squares did not
}

// Across the axial slices a brush drag changes only the voxels of its view slice that the stamp
// covers: extend adds them, Alt takes them away, and every other voxel keeps its value.
TEST_F(EditorContoursTest, SagittalAndCoronalBrushChangeOnlyTheirSliceLine) {
    // Squares on slices 3 to 8 leave slices free above and below, so a brush at the border can
    // reach slices with no contour yet.
    for (int z = 3; z <= 8; ++z) polygon({{6, 6}, {20, 6}, {20, 20}, {6, 20}}, z);
    a().features.struct_tools.brush_radius = 2.1f;
    a().features.struct_tools.draw_mode = 1;
    ed::set_seg_tool(editor::editing(a()), ed::kBrush);
    struct Case {
        int plane;
        std::array<double, 3> from, to;
        bool alt;
    };
    // The drags cover three situations: adding past the edge at y = 20, taking away from the
    // inside with Alt, and adding around slice 1, where the structure has no contour.
    for (const Case& c :
         {Case{1, {13, 18.3, 5.2}, {13, 25.3, 6.2}, false}, Case{2, {9.3, 13, 4.2}, {16.3, 13, 4.2}, true},
          Case{1, {20, 10.3, 1.2}, {20, 14.3, 1.2}, false}}) {
        // Taken as a mask and copied before the drag. Contours would not serve here, since
        // re-cutting can change their points while the voxels stay the same.
        const auto before = *segmentation::rasterize_roi(st().volume->grid(), st().structure_sets[0].rois[0]);
        event(Kind::Press, c.from, c.plane, c.alt);
        event(Kind::Drag, c.to, c.plane, c.alt);
        event(Kind::Release, c.to, c.plane, c.alt);
        const auto after = *segmentation::rasterize_roi(st().volume->grid(), st().structure_sets[0].rois[0]);
        const unsigned axis = ed::axis_of_plane(c.plane);
        const auto [u, w] = contours::Stack::in_plane(axis);
        // The area swept by a round brush moving in a straight line: all points within 2.1 mm of
        // the path from press to release, in the two axes of the view.
        const auto stamp = contours::Poly::capsule_mm({c.from[u], c.from[w]}, {c.to[u], c.to[w]}, {1.0, 1.0}, 32, 2.1f);
        std::size_t changed = 0;
        for (std::size_t z = 0; z < 12; ++z)
            for (std::size_t y = 0; y < 32; ++y)
                for (std::size_t x = 0; x < 32; ++x) {
                    const std::size_t i = (z * 32 + y) * 32 + x;
                    const std::array<std::size_t, 3> ijk{x, y, z};
                    // The view slice is the press point's coordinate with the fraction dropped,
                    // the same rule that event() uses.
                    const bool on_line = ijk[axis] == static_cast<std::size_t>(c.from[axis]);
                    const bool covered =
                        on_line && stamp.contains({static_cast<double>(ijk[u]), static_cast<double>(ijk[w])});
                    // Covered voxels take the value the drag should give them, and all others keep
                    // the old one. This catches changes on neighbouring slices as well as voxels
                    // the brush missed.
                    const std::uint8_t want = covered ? (c.alt ? 0 : 1) : before[i];
                    changed += after[i] != before[i];
                    EXPECT_EQ(after[i], want) << "plane " << c.plane << " voxel " << x << " " << y << " " << z;
                }
        // Without this, a drag that did nothing where nothing was expected would pass unnoticed.
        EXPECT_GT(changed, 0u) << "plane " << c.plane;
    }
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 9u);  // six squares and one step per drag
}

// A structure drawn on sagittal slices is brushed on its own stack: one undo step per drag, and
// the stroke lands at the release.
TEST_F(EditorContoursTest, BrushOnASagittallyDrawnStructureIsOneStepAtTheRelease) {
    ASSERT_TRUE(ed::new_roi(ed::drawing(ed::editing(a())), 0, std::string("Side"), "ORGAN"));
    // Five contours, each at a fixed x, make the structure sagittal. They are written straight
    // into it, because drawing them with a tool would test that tool too.
    for (int x = 10; x <= 14; ++x) {
        rtstruct::Contour c;
        c.geometric_type = "CLOSED_PLANAR";
        for (auto [y, z] : std::vector<std::array<double, 2>>{{8, 3}, {20, 3}, {20, 8}, {8, 8}})
            c.points.push_back(st().volume->grid().position(x, y, z));
        st().structure_sets[0].rois[0].contours.push_back(std::move(c));
    }
    // Axis 0 is x. The check makes sure that the stack is read as sagittal, without which the test
    // would cover the re-cutting path instead.
    ASSERT_EQ(contours::Stack::from_roi(st().structure_sets[0].rois[0], st().volume->grid()).axis, 0u);
    a().features.struct_tools.roi_undo.clear();
    a().features.struct_tools.brush_radius = 1.5f;
    a().features.struct_tools.draw_mode = 1;
    ed::set_seg_tool(editor::editing(a()), ed::kBrush);
    const auto before = st().structure_sets[0].rois[0].contours;
    event(Kind::Press, {12, 22, 5}, 1);
    event(Kind::Drag, {12, 26, 5}, 1);
    event(Kind::Drag, {12, 28, 5}, 1);
    // During the drag the stored contours stay as they were; the stroke is gathered and written
    // once at the release.
    EXPECT_TRUE(same(st().structure_sets[0].rois[0].contours, before));
    event(Kind::Release, {12, 28, 5}, 1);
    EXPECT_FALSE(same(st().structure_sets[0].rois[0].contours, before));
    // A press, two drags and a release make one step, so a single undo takes the whole stroke
    // back.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
}

TEST_F(EditorContoursTest, SwitchingContourToolsKeepsTheStrokeAndVoxelToolsDropIt) {
    ed::set_seg_tool(editor::editing(a()), ed::kPolygon);
    event(Kind::Press, {4, 4, 5});
    event(Kind::Press, {12, 4, 5});
    ed::set_seg_tool(editor::editing(a()), ed::kSpline);
    ASSERT_TRUE(a().features.struct_tools.draw_stroke);
    // Both tools work on clicked points, so the two clicks made so far carry over and can be
    // finished as a curve.
    EXPECT_EQ(a().features.struct_tools.draw_stroke->size(), 2u);
    ed::set_seg_tool(editor::editing(a()), ed::kPaint);
    // The paint tool works on voxels and has no use for clicked points. A stroke left in place
    // could be closed later by an unrelated click.
    EXPECT_FALSE(a().features.struct_tools.draw_stroke);
}

TEST_F(EditorContoursTest, BrushDragsAreOneUndoStepAndLandPerPlane) {
    a().features.struct_tools.brush_radius = 2.0f;
    ed::set_seg_tool(editor::editing(a()), ed::kBrush);
    // Auto mode on an empty slice erases: nothing is drawn.
    event(Kind::Press, {10, 10, 5});
    event(Kind::Release, {10, 10, 5});
    // Reads structure 0, so the press must have made a structure even though no voxel was drawn.
    EXPECT_EQ(voxels_at(0, 5), 0u);
    // Drops whatever the erasing press recorded, so the count below starts with the first
    // extending drag.
    a().features.struct_tools.roi_undo.clear();

    a().features.struct_tools.draw_mode = 1;  // extend
    event(Kind::Press, {10, 10, 5});
    const std::size_t after_press = voxels_at(0, 5);
    EXPECT_GT(after_press, 0u);  // axial: written at every step
    event(Kind::Drag, {14, 10, 5});
    event(Kind::Drag, {18, 10, 5});
    EXPECT_GT(voxels_at(0, 5), after_press);
    event(Kind::Release, {18, 10, 5});
    // The contours were rewritten at each of the three positions, but the snapshot for undo is
    // taken once, at the start of the drag.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);

    // Sagittal: the structure changes once, at the release.
    const auto before = st().structure_sets[0].rois[0].contours;
    event(Kind::Press, {10, 20, 3}, 1);
    event(Kind::Drag, {10, 24, 3}, 1);
    EXPECT_TRUE(same(st().structure_sets[0].rois[0].contours, before));
    event(Kind::Release, {10, 24, 3}, 1);
    EXPECT_FALSE(same(st().structure_sets[0].rois[0].contours, before));
    // One step from the axial drag and one from the sagittal one.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 2u);

    // Auto mode from outside erases along the way into the structure.
    a().features.struct_tools.draw_mode = 0;
    const std::size_t full = voxels_at(0, 5);
    // The press at y = 4 is outside the band drawn above, which spans about y = 8 to 12. That
    // makes auto mode erase as the drag moves into it.
    event(Kind::Press, {14, 4, 5});
    event(Kind::Drag, {14, 10, 5});
    event(Kind::Release, {14, 10, 5});
    EXPECT_LT(voxels_at(0, 5), full);

    // "bone" at tolerance 0 over water adds nothing.
    a().features.struct_tools.draw_mode = 1;
    a().features.struct_tools.brush_edge = 1;
    a().features.struct_tools.brush_tolerance = 0.0f;
    // Taken after the erasing drag, as the structure has changed since the earlier copy.
    const auto now = st().structure_sets[0].rois[0].contours;
    event(Kind::Press, {25, 25, 5});
    event(Kind::Release, {25, 25, 5});
    EXPECT_TRUE(same(st().structure_sets[0].rois[0].contours, now));
}

TEST_F(EditorContoursTest, LimitedBrushKeepsThePieceUnderThePointer) {
    // Two bright bars with a gap: the stamp covers both, only the one under the pointer lands.
    auto v = std::const_pointer_cast<volume::Volume>(st().volume);
    // The voxels are set before the brush event that reads them, on slice 5 alone. The bars are at
    // x = 8 and 9 and at x = 12 and 13, with 10 and 11 as the gap.
    for (std::size_t y = 0; y < 32; ++y)
        for (std::size_t x : {8u, 9u, 12u, 13u}) v->voxels[5 * 32 * 32 + y * 32 + x] = 1000;
    ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN");
    // A radius of 4 around x = 13 reaches as far as x = 9, so the other bar is within the stamp
    // and has to be left out for another reason.
    a().features.struct_tools.brush_radius = 4.0f;
    a().features.struct_tools.draw_mode = 1;
    a().features.struct_tools.brush_edge = 1;
    a().features.struct_tools.brush_tolerance = 0.0f;
    ed::set_seg_tool(editor::editing(a()), ed::kBrush);
    event(Kind::Press, {13, 16, 5});
    event(Kind::Release, {13, 16, 5});
    auto mask = segmentation::rasterize_roi(st().volume->grid(), st().structure_sets[0].rois[0]);
    ASSERT_TRUE(mask);
    // Position 12 belongs to the bar under the pointer. Position 9 is as bright but not connected
    // to it, and position 10 is in the gap, where the limit on the image value rules it out.
    EXPECT_TRUE((*mask)[5 * 1024 + 16 * 32 + 12]);
    EXPECT_FALSE((*mask)[5 * 1024 + 16 * 32 + 9]);
    EXPECT_FALSE((*mask)[5 * 1024 + 16 * 32 + 10]);
}

TEST_F(EditorContoursTest, NudgeIsOneUndoStepPerMovingFrameAndRespectsTheLock) {
    polygon({{4, 4}, {20, 4}, {20, 20}, {4, 20}}, 5);
    a().features.struct_tools.roi_undo.clear();
    a().features.struct_tools.brush_radius = 4.0f;
    ed::set_seg_tool(editor::editing(a()), ed::kNudge);
    event(Kind::Press, {27, 27, 5});
    // The nearest corner, (20, 20), is about 10 voxels from the press, far beyond the radius of 4.
    // A nudge that moves nothing must not leave a step.
    event(Kind::Drag, {28, 28, 5});  // nothing within reach
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
    event(Kind::Release, {28, 28, 5});
    event(Kind::Press, {20, 19, 5});
    event(Kind::Drag, {21, 20, 5});
    event(Kind::Drag, {22, 21, 5});
    event(Kind::Release, {22, 21, 5});
    // Two moving frames make two steps, and neither the press nor the release adds one. This
    // differs from the brush, where the whole drag is one step.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 2u);
    st().structure_sets[0].approved = true;
    // The copy is taken after the lock, so it shows that the drag below changes neither the
    // contours nor the undo list.
    const auto before = st().structure_sets[0].rois[0].contours;
    event(Kind::Press, {22, 21, 5});
    event(Kind::Drag, {23, 22, 5});
    EXPECT_TRUE(same(st().structure_sets[0].rois[0].contours, before));
    EXPECT_TRUE(a().model.notice);
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 2u);
}

TEST_F(EditorContoursTest, CtrlClickPicksTheSmallerVisibleStructure) {
    polygon({{2, 2}, {28, 2}, {28, 28}, {2, 28}}, 5);
    // The new structure becomes the selected one, which is what sends the next polygon into it
    // instead of into the first.
    ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN");
    polygon({{10, 10}, {16, 10}, {16, 16}, {10, 16}}, 5);
    ed::new_roi(ed::drawing(ed::editing(a())), 0, std::nullopt, "ORGAN");  // empty, selected
    // The selection starts on the empty structure, so a pick that did nothing would leave 2 and
    // fail.
    ASSERT_EQ(a().model.slots[0].edit_roi, 2u);
    event(Kind::Press, {12, 12, 5}, 0, false, true);
    // Both filled structures contain (12, 12). The inner one, 6 x 6, wins over the one of 26 x 26;
    // otherwise a structure inside another could not be reached by clicking.
    EXPECT_EQ(a().model.slots[0].edit_roi, 1u);
    // The polygon tool is still active, so a ctrl-click that was also passed on as a plain press
    // would have started a stroke here.
    EXPECT_FALSE(a().features.struct_tools.draw_stroke);
    a().model.slots[0].roi_visible[1] = false;
    event(Kind::Press, {12, 12, 5}, 0, false, true);
    EXPECT_EQ(a().model.slots[0].edit_roi, 0u);
    a().model.slots[0].roi_visible[0] = false;
    event(Kind::Press, {12, 12, 5}, 0, false, true);  // only hidden ones there: nothing changes
    EXPECT_EQ(a().model.slots[0].edit_roi, 0u);
}

TEST_F(EditorContoursTest, UndoListHolds32AndRestoresOnlyIntoItsOwnStructure) {
    for (int i = 0; i < 33; ++i) {
        // The division is between integers: edits 0 to 11 use no offset, 12 to 23 use 9 and the
        // rest 18. The triangles on one slice therefore do not touch, and each edit adds one
        // contour.
        const double off = 9.0 * (i / 12);
        polygon({{2 + off, 2}, {8 + off, 2}, {8 + off, 8}}, i % 12);
    }
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 32u);
    // The oldest step left is the one taken before the second edit, when the structure had one
    // contour. The first step would have shown none.
    EXPECT_EQ(a().features.struct_tools.roi_undo.front().before->contours.size(),
              1u);  // the first edit's snapshot is gone

    // Two structures; the first is removed after the second was edited: undo restores the second.
    a().features.struct_tools.roi_undo.clear();
    st().structure_sets.clear();
    ed::new_roi(ed::drawing(ed::editing(a())), 0, std::string("First"), "ORGAN");
    polygon({{2, 2}, {8, 2}, {8, 8}}, 5);
    ed::new_roi(ed::drawing(ed::editing(a())), 0, std::string("Second"), "ORGAN");
    polygon({{12, 12}, {18, 12}, {18, 18}}, 5);
    polygon({{20, 20}, {26, 20}, {26, 26}}, 5);
    auto& rois = st().structure_sets[0].rois;
    // Second moves from position 1 to 0, so a step that looked its structure up by position alone
    // would now miss it or write into the wrong one.
    rois.erase(rois.begin());
    ASSERT_EQ(rois[0].name, "Second");
    ASSERT_EQ(rois[0].contours.size(), 2u);
    // Locked: the notice, and the snapshot stays.
    st().structure_sets[0].approved = true;
    ed::undo_roi_edit(ed::drawing(ed::editing(a())), 0);
    EXPECT_TRUE(a().model.notice);
    // One step from First and two from Second; making the structures recorded none. The refused
    // undo must not use up its step, or the edit could not be undone after unlocking.
    EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 3u);
    EXPECT_EQ(rois[0].contours.size(), 2u);
    st().structure_sets[0].approved = false;
    ed::undo_roi_edit(ed::drawing(ed::editing(a())), 0);
    // Steps are taken back newest first: two contours become one, then none.
    EXPECT_EQ(rois[0].contours.size(), 1u);
    ed::undo_roi_edit(ed::drawing(ed::editing(a())), 0);
    EXPECT_EQ(rois[0].contours.size(), 0u);
    // The snapshot of the removed structure is consumed without writing anywhere.
    ed::undo_roi_edit(ed::drawing(ed::editing(a())), 0);
    // This step belongs to First, which is gone. Keeping it would block the list with a step that
    // can no longer be applied.
    EXPECT_TRUE(a().features.struct_tools.roi_undo.empty());
    EXPECT_EQ(rois.size(), 1u);
    EXPECT_EQ(rois[0].contours.size(), 0u);
}

TEST_F(EditorContoursTest, InterpolationFillsTheLevelsBetweenOncePerChange) {
    polygon({{6, 6}, {14, 6}, {14, 14}, {6, 14}}, 2);
    polygon({{6, 6}, {14, 6}, {14, 14}, {6, 14}}, 6);
    ed::refresh_interp(ed::drawing(ed::editing(a())), 0);
    ASSERT_TRUE(a().features.struct_tools.interp);
    std::vector<std::uint64_t> levels;
    for (const auto& s : a().features.struct_tools.interp->stack.slices) levels.push_back(s.level);
    // Slices 2 and 6 are drawn and stay out of the preview; it holds the ones strictly between
    // them.
    EXPECT_EQ(levels, (std::vector<std::uint64_t>{3, 4, 5}));
    // Accepting for slice 4 gives one entry out of the three previewed levels.
    EXPECT_EQ(ed::accept_interp(ed::drawing(ed::editing(a())), false, 4).size(), 1u);
    // The views draw it only while "Show" is ticked.
    a().features.struct_tools.interp_show = false;
    // The preview exists but is not shown, so hiding it changes what the views get and not what
    // has been computed.
    EXPECT_TRUE(ed::interp_preview_at(ed::drawing(ed::editing(a())), 0, 0, 4).empty());
    a().features.struct_tools.interp_show = true;
    EXPECT_EQ(ed::interp_preview_at(ed::drawing(ed::editing(a())), 0, 0, 4).size(), 1u);
    // Kept while nothing changes: a mark on the cached preview survives another refresh.
    a().features.struct_tools.interp->stack.slices[0].level = 99;
    ed::refresh_interp(ed::drawing(ed::editing(a())), 0);
    // Level 99 cannot come from a computation, so finding it again proves that the refresh kept
    // the stored preview.
    EXPECT_EQ(a().features.struct_tools.interp->stack.slices[0].level, 99u);
    // The model revision is what marks the preview as out of date. An edit that does not raise it
    // would leave an old preview on the screen.
    ++a().model.model_revision;
    ed::refresh_interp(ed::drawing(ed::editing(a())), 0);
    EXPECT_EQ(a().features.struct_tools.interp->stack.slices[0].level, 3u);
}

TEST_F(EditorContoursTest, LiveWireFollowsTheEdgeOfACylinder) {
    auto v = std::const_pointer_cast<volume::Volume>(st().volume);
    const double r = 9.0, cx = 16.0, cy = 16.0;
    // A bright disc of radius 9 on every slice gives one sharp edge whose true position is known
    // at each angle.
    for (std::size_t z = 0; z < 12; ++z)
        for (std::size_t y = 0; y < 32; ++y)
            for (std::size_t x = 0; x < 32; ++x)
                v->voxels[z * 1024 + y * 32 + x] =
                    std::hypot(double(x) - cx, double(y) - cy) <= r ? int16_t{1000} : int16_t{0};
    a().display.window = {500.0f, 1000.0f};
    ed::set_seg_tool(editor::editing(a()), ed::kLiveWire);
    // Nine clicks 45 degrees apart; the last falls on the first again, so the path goes all the
    // way round before it is closed.
    for (int k = 0; k <= 8; ++k) {
        const double t = 2.0 * M_PI * k / 8.0;
        event(Kind::Press, {cx + r * std::cos(t), cy + r * std::sin(t), 5});
    }
    ASSERT_TRUE(a().features.struct_tools.draw_stroke);
    // Copied here because the right click below uses up the stroke.
    const auto pts = *a().features.struct_tools.draw_stroke;
    // Nine clicks alone would give nine points; more than 30 shows that the tool filled in the
    // path between them.
    ASSERT_GT(pts.size(), 30u);
    std::size_t near = 0;
    for (const auto& p : pts) near += std::abs(std::hypot(p[0] - cx, p[1] - cy) - r) <= 1.5;
    // Points may be up to 1.5 voxels off the circle, and 5 in 100 may be further. Multiplying both
    // sides keeps the comparison in whole numbers.
    EXPECT_GE(near * 100, pts.size() * 95) << near << " of " << pts.size();
    event(Kind::RightClick, {cx, cy, 5});
    ASSERT_EQ(st().structure_sets.size(), 1u);
    // The disc covers about 254 voxels (pi times 9 squared), so 200 leaves room for a path that
    // runs slightly inside the edge.
    EXPECT_GT(voxels_at(0, 5), 200u);
}

}  // namespace
}  // namespace qrv::app::testing
