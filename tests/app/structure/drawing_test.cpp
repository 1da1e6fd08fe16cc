// The structure editor's drawing logic on the model alone, without a window or the GUI toolkit:
// what a brush drag, a closed polygon and the undo steps do to a structure, judged by areas the
// geometry gives exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"

namespace qrv::app::editor {
namespace {

// Workspace A shows a 32 × 32 × 12 lattice of 1 mm voxels (air) with one empty structure set.
class DrawingTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void reset() {
        model = Model{};
        tools = StructTools{};
        auto v = std::make_shared<volume::Volume>();
        v->dims = {32, 32, 12};
        v->spacing = {1.0, 1.0, 1.0};
        v->frame_of_reference_uid = "1.2.3.4";
        v->voxels.assign(32 * 32 * 12, 0);
        loader::LoadedStudy st;
        st.volume = v;
        rtstruct::StructureSet set;
        set.label = "Plan";
        set.sop_instance_uid = "1.9.1";
        st.structure_sets.push_back(std::move(set));
        model.slots[0].study = std::move(st);
    }
    Drawing d() { return Drawing{model, tools, {40.0f, 400.0f}}; }
    rtstruct::Roi& roi() { return model.slots[0].study->structure_sets[0].rois.at(0); }
    // The structure's area on axial slice z, in mm² (1 mm voxels).
    double area_at(std::uint64_t z) {
        const auto stack = contours::Stack::from_roi(roi(), model.slots[0].study->volume->grid());
        const contours::Region* r = region_at(stack, z);
        return r ? r->area() : 0.0;
    }
    void polygon(std::initializer_list<std::array<double, 2>> pts, double z) {
        for (auto [x, y] : pts) draw_point(d(), 0, 0, static_cast<std::size_t>(z), {x, y, z});
        commit_draw(d());
    }
    // A brush drag on axial slice z from a to b (voxel coordinates), released.
    void brush(std::array<double, 2> a, std::array<double, 2> b, double z, bool alt = false) {
        brush_in(0, {a[0], a[1], z}, {b[0], b[1], z}, alt);
    }
    // A brush drag in the view of `plane` between two voxel points on one of its slices, released.
    void brush_in(int plane, std::array<double, 3> a, std::array<double, 3> b, bool alt = false) {
        const auto level = static_cast<std::size_t>(a[axis_of_plane(plane)]);
        brush_step(d(), 0, plane, level, a, a, true, alt);
        brush_step(d(), 0, plane, level, a, b, false, alt);
        brush_release(d(), plane);
    }
    Model model;
    StructTools tools;
};

// Rings that cross are joined or cut on a fine raster of samples and traced again: the corners
// the trace rounds off lose under 2 mm² on these shapes, the straight edges nothing.
constexpr double kTraced = 2.0;

// The area of the brush's stadium of radius r over a stroke of length l: its arcs are polygons of
// `segments` sides a half, inscribed in the circle.
double stadium(double r, double l, unsigned segments = 32) {
    const double arc = segments * 0.5 * r * r * std::sin(std::numbers::pi / segments);
    return 2.0 * arc + 2.0 * r * l;
}

TEST_F(DrawingTest, ClosedPolygonFilesOneContourAndAnOverlappingOneStartedOutsideCutsInAuto) {
    tools.seg_tool = kPolygon;
    ASSERT_TRUE(new_roi(d(), 0, std::string("Box"), "ORGAN"));
    const std::uint64_t before = model.model_revision;
    polygon({{4, 4}, {20, 4}, {20, 20}, {4, 20}}, 5);
    EXPECT_EQ(roi().contours.size(), 1u);
    EXPECT_NEAR(area_at(5), 256.0, 1e-9);
    EXPECT_GT(model.model_revision, before);
    EXPECT_FALSE(tools.draw_stroke);  // the stroke is spent
    // Started outside and crossing the box: Auto cuts the overlap (8 × 16) away.
    polygon({{12, 2}, {28, 2}, {28, 22}, {12, 22}}, 5);
    EXPECT_NEAR(area_at(5), 128.0, kTraced);
    // Extend adds the same ring whatever it crosses.
    tools.draw_mode = 1;
    polygon({{12, 2}, {28, 2}, {28, 22}, {12, 22}}, 5);
    EXPECT_NEAR(area_at(5), 8.0 * 16.0 + 16.0 * 20.0, kTraced);
    // Two points are no contour: nothing is filed, no undo step is taken, and the row says why
    // until the next stroke begins.
    const std::size_t steps = tools.roi_undo.size();
    polygon({{2, 2}, {9, 9}}, 7);
    EXPECT_EQ(area_at(7), 0.0);
    EXPECT_EQ(tools.roi_undo.size(), steps);
    EXPECT_EQ(tool_note(tools), "Nothing filed: a contour needs at least 3 points");
    draw_point(d(), 0, 0, 7, {2, 2, 7});
    EXPECT_EQ(tool_note(tools), std::nullopt);
}

TEST_F(DrawingTest, BrushDragThatChangesNothingSaysWhyInTheToolRow) {
    const std::string auto_cuts = "Auto starts outside the structure: it cuts; choose Extend to add";
    const std::string nothing_cut = "Nothing cut: the brush met no contour of the structure";
    const struct {
        const char* what;
        std::uint8_t mode;  // 0 Auto, 1 Extend, 2 Subtract
        bool erase, alt;
        std::uint8_t edge;
        int plane;
        bool square;  // a 20 × 20 mm square on axial slice 5 first
        std::array<double, 3> from, to;
        std::optional<std::string> note;
    } cases[] = {
        {"Auto on an empty slice", 0, false, false, 0, 0, false, {8, 8, 5}, {20, 8, 5}, auto_cuts},
        {"Auto on an empty sagittal slice", 0, false, false, 0, 1, false, {16, 8, 3}, {16, 20, 6}, auto_cuts},
        {"Auto into the square from outside", 0, false, false, 0, 0, true, {2, 14, 5}, {14, 14, 5}, std::nullopt},
        {"Auto inside the square", 0, false, false, 0, 0, true, {12, 12, 5}, {26, 12, 5}, std::nullopt},
        {"Extend on an empty slice", 1, false, false, 0, 0, false, {8, 8, 5}, {20, 8, 5}, std::nullopt},
        {"Subtract on an empty slice", 2, false, false, 0, 0, false, {8, 8, 5}, {20, 8, 5}, nothing_cut},
        {"the erase switch on an empty slice", 1, true, false, 0, 0, false, {8, 8, 5}, {20, 8, 5}, nothing_cut},
        {"Alt on an empty slice", 1, false, true, 0, 0, false, {8, 8, 5}, {20, 8, 5}, nothing_cut},
        {"Extend inside the square",
         1,
         false,
         false,
         0,
         0,
         true,
         {12, 12, 5},
         {16, 12, 5},
         "Nothing added: the brush stayed inside the structure"},
        {"Extend in the bone band over air",
         1,
         false,
         false,
         1,
         0,
         false,
         {8, 8, 5},
         {20, 8, 5},
         "Nothing added: no voxel under the brush is in the bone band; raise reach or choose any"},
    };
    for (const auto& c : cases) {
        reset();
        ASSERT_TRUE(new_roi(d(), 0, std::string("Drawn"), "ORGAN"));
        if (c.square) {
            tools.seg_tool = kPolygon;
            polygon({{4, 4}, {24, 4}, {24, 24}, {4, 24}}, 5);
        }
        tools.seg_tool = kBrush;
        tools.brush_radius = 3.0f;
        tools.draw_mode = c.mode;
        tools.erase = c.erase;
        tools.brush_edge = c.edge;
        const double before = area_at(5);
        brush_in(c.plane, c.from, c.to, c.alt);
        EXPECT_EQ(tool_note(tools), c.note) << c.what;
        // The note comes exactly when the drag left the structure as it was.
        if (c.note) {
            EXPECT_NEAR(area_at(5), before, 0.1) << c.what;
            EXPECT_EQ(roi().contours.size(), c.square ? 1u : 0u) << c.what;
        } else {
            EXPECT_GT(std::fabs(area_at(5) - before), 10.0) << c.what;
        }
        // The note is about the mode it was made in: choosing another hides it.
        if (c.note) {
            tools.draw_mode = c.mode == 1 ? 0 : 1;
            EXPECT_EQ(tool_note(tools), std::nullopt) << c.what;
            tools.draw_mode = c.mode;
            tools.seg_tool = kPolygon;
            EXPECT_EQ(tool_note(tools), std::nullopt) << c.what;
        }
    }
    // Extend after the note adds the stadium, and the new drag clears it.
    reset();
    tools.seg_tool = kBrush;
    tools.brush_radius = 3.0f;
    brush({8, 8}, {18, 8}, 5);
    ASSERT_EQ(tool_note(tools), auto_cuts);
    tools.draw_mode = 1;
    brush({8, 8}, {18, 8}, 5);
    EXPECT_NEAR(area_at(5), stadium(3.0, 10.0), 0.1);
    EXPECT_EQ(tool_note(tools), std::nullopt);
    EXPECT_FALSE(tools.tool_note);
}

TEST_F(DrawingTest, EraseSwitchCutsLikeAltAndSubtractWhateverTheMode) {
    // Down across the square's top edge: a 6 mm wide band 10 mm long with a half disc, inside.
    const double cut = 6.0 * 10.0 + 0.5 * (stadium(3.0, 0.0));
    const struct {
        const char* what;
        std::uint8_t mode;
        bool erase, alt;
    } cases[] = {
        {"erase switch in Extend", 1, true, false},
        {"erase switch in Auto", 0, true, false},
        {"Alt in Extend", 1, false, true},
        {"Subtract", 2, false, false},
    };
    std::optional<double> first;
    for (const auto& c : cases) {
        reset();
        ASSERT_TRUE(new_roi(d(), 0, std::string("Cut"), "ORGAN"));
        tools.seg_tool = kPolygon;
        polygon({{4, 4}, {24, 4}, {24, 24}, {4, 24}}, 5);
        tools.seg_tool = kBrush;
        tools.brush_radius = 3.0f;
        tools.draw_mode = c.mode;
        tools.erase = c.erase;
        brush({14, 14}, {14, 30}, 5, c.alt);
        // The traced cut rounds its two corners on the square's edge and its half disc.
        EXPECT_NEAR(area_at(5), 400.0 - cut, 3.0) << c.what;
        // Every way of asking for the cut cuts the same.
        if (!first) first = area_at(5);
        EXPECT_DOUBLE_EQ(area_at(5), *first) << c.what;
        EXPECT_EQ(tool_note(tools), std::nullopt) << c.what;
    }
}

TEST_F(DrawingTest, BrushAddsAStadiumInExtendAndCutsWhereADragStartsOutsideInAuto) {
    tools.seg_tool = kBrush;
    tools.brush_radius = 3.0f;
    ASSERT_TRUE(new_roi(d(), 0, std::string("Brushed"), "ORGAN"));
    tools.draw_mode = 1;  // Extend
    brush({8, 16}, {18, 16}, 4);
    EXPECT_NEAR(area_at(4), stadium(3.0, 10.0), 0.1);
    // Auto starting inside extends: a second stadium crossing the first at right angles.
    tools.draw_mode = 0;
    brush({13, 16}, {13, 26}, 4);
    const double plus = area_at(4);
    EXPECT_GT(plus, stadium(3.0, 10.0) + 6.0 * 5.0);
    // Auto starting outside cuts: the same drag again from outside takes back what it covers.
    brush({13, 31}, {13, 16}, 4);
    EXPECT_LT(area_at(4), plus - 6.0 * 9.0);
    EXPECT_GT(area_at(4), 0.0);
}

TEST_F(DrawingTest, EveryStrokeIsOneUndoStepRestoredExactlyNewestFirst) {
    tools.seg_tool = kPolygon;
    ASSERT_TRUE(new_roi(d(), 0, std::string("Steps"), "ORGAN"));
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 3);
    const auto one = roi().contours;
    tools.draw_mode = 1;
    polygon({{10, 10}, {20, 10}, {20, 20}, {10, 20}}, 3);
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 6);
    ASSERT_EQ(tools.roi_undo.size(), 3u);
    EXPECT_NEAR(area_at(6), 64.0, 1e-9);
    undo_roi_edit(d(), 0);
    EXPECT_EQ(area_at(6), 0.0);
    EXPECT_NEAR(area_at(3), 64.0 + 100.0 - 4.0, kTraced);
    undo_roi_edit(d(), 0);
    ASSERT_EQ(roi().contours.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(roi().contours[i].points, one[i].points);
    undo_roi_edit(d(), 0);
    EXPECT_TRUE(roi().contours.empty());
    EXPECT_TRUE(tools.roi_undo.empty());
    undo_roi_edit(d(), 0);  // nothing left: nothing happens
    EXPECT_TRUE(roi().contours.empty());
    // A locked set keeps its steps and says so.
    polygon({{4, 4}, {12, 4}, {12, 12}, {4, 12}}, 3);
    model.slots[0].study->structure_sets[0].approved = true;
    undo_roi_edit(d(), 0);
    EXPECT_EQ(tools.roi_undo.size(), 1u);
    EXPECT_NEAR(area_at(3), 64.0, 1e-9);
    EXPECT_EQ(model.notice, "'Plan' is locked. Unlock it in the RT structures list to change it.");
}

TEST_F(DrawingTest, SliceOfTheDrawingPlaneIsCountedFromOneLikeTheViewHeader) {
    // The header of a view showing slice index k of n reads "k+1/n".
    for (const auto& [shown, text] :
         {std::pair{std::size_t{0}, "Slice 1 of 12"}, std::pair{std::size_t{7}, "Slice 8 of 12"},
          std::pair{std::size_t{11}, "Slice 12 of 12"}, std::pair{std::size_t{40}, "Slice 12 of 12"}}) {
        model.slots[0].views[0].slice = shown;  // the axial view; past the end it shows the last slice
        const DrawingView v = d();
        EXPECT_EQ(slice_label(edit_level(v, 0), model.slots[0].study->volume->dims[2]), text) << shown;
    }
}

}  // namespace
}  // namespace qrv::app::editor
