// Slice view gestures through scripted input on real headless frames with the phantom.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "app/support/viewer_fixture.hpp"
#include "app/views/gestures.hpp"

namespace qrv::app::testing {
namespace {

// Drives the slice views of one running viewer with synthetic mouse input and checks the state
// that results. The helpers write straight into the toolkit's input state and run a frame, so a
// gesture is a sequence of frames, and the assertions read the app's model and display settings
// afterwards. Pointer targets come from the pane rectangles the app recorded while drawing, which
// means a frame has to run after a layout change before they are looked up again. Expected voxels
// come from the same layout function the tests include from the views code, fed with the current
// slice, zoom and pan.
class GesturesTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        // Until the side panel has slid open and the panes keep their place.
        h.app().display.pane_buttons = true;
        for (int i = 0; i < 200; ++i) h.frame();
        move(ImVec2(0.0f, 0.0f));
    }
    // Throws where other checks assert: a fatal gtest assertion only compiles in a function
    // returning void, and this one returns a reference into the app's own list.
    const PaneRect& rect(int ws, settings::PaneKind kind) {
        auto& r = h.app().frame.pane_rects;
        auto it = std::find_if(r.begin(), r.end(), [&](const auto& e) { return e.ws == ws && e.kind == kind; });
        if (it == r.end()) throw std::runtime_error("no pane");
        return *it;
    }
    // Rebuilt from the live view state at each call, so a call after a zoom describes the zoomed
    // picture. The cast relies on pane kinds and view indices sharing their numbering.
    views::PlaneGeometry geometry(int view) {
        const auto& r = rect(0, static_cast<settings::PaneKind>(view));
        const auto& vs = h.app().model.slots[0].views[static_cast<std::size_t>(view)];
        return views::layout(*h.app().model.slots[0].study->volume, view, vs.slice, vs.zoom, vs.pan,
                             ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y));
    }
    ImVec2 centre(int view) {
        const auto& r = rect(0, static_cast<settings::PaneKind>(view));
        // The toolkit floors pointer positions to whole points.
        return ImVec2(std::floor(0.5f * (r.min.x + r.max.x)), std::floor(0.5f * (r.min.y + r.max.y)));
    }
    void move(ImVec2 p) {
        ImGui::GetIO().MousePos = p;
        h.frame();
    }
    // The toolkit clears the wheel at the end of a frame but not the modifier, so Ctrl is released
    // here; otherwise later wheel calls would zoom.
    void wheel(float lines, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseWheel = lines;
        io.KeyCtrl = ctrl;
        h.frame();
        io.KeyCtrl = false;
    }
    // Each press or release gets its own frame, because a down and up written between two frames
    // would never be seen. Buttons are 0 left, 1 right, 2 middle.
    void button(int b, bool down) {
        ImGui::GetIO().MouseDown[b] = down;
        h.frame();
    }
    void click(ImVec2 p) {
        move(p);
        button(0, true);
        button(0, false);
    }
    ViewState& view(int v) { return h.app().model.slots[0].views[static_cast<std::size_t>(v)]; }
};

TEST_F(GesturesTest, OneWheelLineIsOneSliceAndQuarterLinesAddUp) {
    move(centre(0));
    const std::size_t s0 = view(0).slice;
    wheel(1.0f);
    EXPECT_EQ(view(0).slice, s0 - 1);
    wheel(-1.0f);
    EXPECT_EQ(view(0).slice, s0);
    // The remainder is kept between frames: −0.25, −0.5 and −0.75 give no step, and the fourth
    // quarter completes the line.
    for (int i = 0; i < 3; ++i) {
        wheel(-0.25f);  // 10 points at 40 points a line
        EXPECT_EQ(view(0).slice, s0) << i;
    }
    wheel(-0.25f);
    EXPECT_EQ(view(0).slice, s0 + 1);
    // Far more lines than there are slices below: the unsigned index must stop at 0 and not wrap.
    wheel(100.0f);
    EXPECT_EQ(view(0).slice, 0u);
}

TEST_F(GesturesTest, CtrlWheelZoomsAboutThePointerWithinItsLimits) {
    const auto& r = rect(0, settings::PaneKind::Axial);
    // Off centre on purpose, since a zoom about the pane's centre would also hold a central
    // pointer's voxel still.
    const ImVec2 p(std::floor(r.min.x + 0.3f * (r.max.x - r.min.x)), std::floor(r.min.y + 0.35f * (r.max.y - r.min.y)));
    move(p);
    const std::size_t s0 = view(0).slice;
    const auto before = geometry(0).screen_to_voxel(p);
    wheel(3.0f, true);
    EXPECT_GT(view(0).zoom, 0.0f);
    EXPECT_EQ(view(0).slice, s0);
    const auto after = geometry(0).screen_to_voxel(p);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(after[a], before[a], 1e-3);
    const double fit = geometry(0).fit;
    // Enough lines to overshoot either limit. Both limits scale with the fit: a fit of 2 allows
    // 0.4 to 80.
    wheel(200.0f, true);
    EXPECT_NEAR(view(0).zoom, 40.0 * fit, 1e-3 * fit);
    wheel(-400.0f, true);
    EXPECT_NEAR(view(0).zoom, 0.2 * fit, 1e-3 * fit);
}

TEST_F(GesturesTest, RightDragOf200PointsDoublesTheWidthWithinItsLimits) {
    ViewerApp& a = h.app();
    const ImVec2 c = centre(1);
    move(c);
    button(1, true);
    move(ImVec2(c.x + 200.0f, c.y));
    EXPECT_FLOAT_EQ(a.display.window.second, 800.0f);
    // The drag is purely horizontal, so the window's centre must not move.
    EXPECT_FLOAT_EQ(a.display.window.first, 40.0f);
    // The doubling has to compound from move to move: 800 reaches 25600 after five moves and the
    // limit on the sixth. Scaling the initial 400 by the whole 2600 points would give only 5600.
    for (int i = 0; i < 12; ++i) move(ImVec2(c.x + 200.0f + 200.0f * static_cast<float>(i + 1), c.y));
    EXPECT_FLOAT_EQ(a.display.window.second, 30000.0f);
    move(ImVec2(c.x - 400.0f, c.y));  // f = −2: clamped to 1
    EXPECT_FLOAT_EQ(a.display.window.second, 1.0f);
    button(1, false);
}

TEST_F(GesturesTest, LeftClickPlacesTheCrosshairButNotFromTheBarOrTheSliderBand) {
    ViewerApp& a = h.app();
    const ImVec2 c = centre(0);
    const ImVec2 p(c.x + 17.0f, c.y - 9.0f);
    const auto expect = geometry(0).screen_to_voxel(p);
    const std::size_t axial = view(0).slice;
    click(p);
    // Only x and y follow from a click in the axial plane.
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.model.slots[0].cursor[k], expect[k], 1e-6);
    EXPECT_EQ(view(0).slice, axial);  // the clicked view keeps its slice
    // The sagittal view follows the x index and the coronal view the y index, rounded to the
    // nearest slice.
    EXPECT_EQ(view(1).slice, static_cast<std::size_t>(std::lround(expect[0])));
    EXPECT_EQ(view(2).slice, static_cast<std::size_t>(std::lround(expect[1])));

    const auto cursor = a.model.slots[0].cursor;
    const auto& r = rect(0, settings::PaneKind::Axial);
    // Button centres lie 16, 44, 72 and 100 points in from the pane's right edge.
    click(ImVec2(std::floor(r.max.x - 100.0f), std::floor(r.min.y + 32.0f)));  // the hand button
    EXPECT_TRUE(a.display.hand_mode);
    click(ImVec2(std::floor(r.max.x - 100.0f), std::floor(r.min.y + 32.0f)));
    EXPECT_FALSE(a.display.hand_mode);
    click(ImVec2(c.x, std::floor(r.max.y - 12.0f)));  // the slider band
    EXPECT_EQ(a.model.slots[0].cursor, cursor);

    // Reset: fit, no pan, the crosshair at the volume centre.
    view(0).zoom = 7.0f;
    view(0).pan = {3.0f, 4.0f};
    click(ImVec2(std::floor(r.max.x - 72.0f), std::floor(r.min.y + 32.0f)));
    // A stored zoom of 0 stands for fit to pane.
    EXPECT_EQ(view(0).zoom, 0.0f);
    EXPECT_EQ(view(0).pan, (std::array<float, 2>{0.0f, 0.0f}));
    const auto& d = a.model.slots[0].study->volume->dims;
    // Indices run from 0 to n − 1, so an even count centres between two voxels: 512 gives 255.5.
    EXPECT_DOUBLE_EQ(a.model.slots[0].cursor[0], (static_cast<double>(d[0]) - 1.0) / 2.0);
}

TEST_F(GesturesTest, MaximiseShowsOnePaneAndFoldHidesTheOtherButtons) {
    ViewerApp& a = h.app();
    // A copy, as the pane's recorded rectangle changes once it is maximised.
    const auto r = rect(0, settings::PaneKind::Sagittal);
    const float width = r.max.x - r.min.x;
    click(ImVec2(std::floor(r.max.x - 16.0f), std::floor(r.min.y + 32.0f)));
    ASSERT_TRUE(a.display.maximised);
    EXPECT_EQ(a.display.maximised->second, settings::PaneKind::Sagittal);
    h.frame();
    const auto m = rect(0, settings::PaneKind::Sagittal);
    EXPECT_GT(m.max.x - m.min.x, 2.5f * width);
    // The button has moved with the enlarged pane's right edge, so its place is taken from the new
    // rectangle.
    click(ImVec2(std::floor(m.max.x - 16.0f), std::floor(m.min.y + 32.0f)));
    EXPECT_FALSE(a.display.maximised);

    // A maximised pane the row no longer has is dropped.
    a.display.maximised = std::pair{0, settings::PaneKind::ThreeD};
    h.frame();
    EXPECT_FALSE(a.display.maximised);

    // Fold: the reset button's place no longer resets.
    h.frame();
    const auto n = rect(0, settings::PaneKind::Axial);
    click(ImVec2(std::floor(n.max.x - 44.0f), std::floor(n.min.y + 32.0f)));
    EXPECT_FALSE(a.display.pane_buttons);
    // A value that a reset would turn into 0, so its survival shows the click hit no reset button.
    view(0).zoom = 7.0f;
    click(ImVec2(std::floor(n.max.x - 72.0f), std::floor(n.min.y + 32.0f)));
    EXPECT_EQ(view(0).zoom, 7.0f);
}

TEST_F(GesturesTest, ThePanesOwnPlayButtonStartsAndStopsItsSliceRun) {
    ViewerApp& a = h.app();
    auto& ps = a.features.playback.play;
    const auto r = rect(0, settings::PaneKind::Coronal);
    h.frame();
    // Left of the six 24-point buttons: ▶3D, 38 points wide; no ▶4D without a 4D group.
    ASSERT_TRUE(a.frame.item_rects.count("pane/A/coronal/play3d"));
    const auto b = a.frame.item_rects.at("pane/A/coronal/play3d");
    // A 4-point margin, six buttons of 24 and five gaps of 4 make 168; one more gap gives 172.
    EXPECT_EQ(b[2], r.max.x - 172.0f);
    EXPECT_EQ(b[2] - b[0], 38.0f);
    EXPECT_FALSE(a.frame.item_rects.count("pane/A/coronal/play4d"));
    const ImVec2 at(std::floor(0.5f * (b[0] + b[2])), std::floor(0.5f * (b[1] + b[3])));
    const std::size_t slice = view(2).slice;
    click(at);
    ASSERT_TRUE(ps.run);
    EXPECT_EQ(ps.run->target, (play::PlayTarget{play::RunKind::Slices, 0, 2}));
    EXPECT_EQ(ps.run_origin, (play::RunOrigin{0, 2}));
    EXPECT_EQ(view(2).slice, slice);  // the press placed no crosshair
    click(at);
    EXPECT_FALSE(ps.run);
    // Folded, the bar has no play button.
    a.display.pane_buttons = false;
    // Emptied first so that an entry found afterwards can only come from the folded frame.
    a.frame.item_rects.clear();
    h.frame();
    EXPECT_FALSE(a.frame.item_rects.count("pane/A/coronal/play3d"));
}

TEST_F(GesturesTest, PanAndZoomUploadNothing) {
    int uploads = 0;
    // Counts each texture's creation as one upload plus its later updates, so a recreated texture
    // would show as well.
    for (const auto& t : h.shell.textures) uploads += 1 + t.updates;
    const ImVec2 c = centre(2);
    move(c);
    wheel(2.0f, true);
    button(2, true);
    move(ImVec2(c.x + 30.0f, c.y + 10.0f));
    button(2, false);
    // Proves the drag really panned; otherwise equal upload counts would mean nothing.
    EXPECT_NE(view(2).pan, (std::array<float, 2>{0.0f, 0.0f}));
    int after = 0;
    for (const auto& t : h.shell.textures) after += 1 + t.updates;
    EXPECT_EQ(after, uploads);
}

}  // namespace
}  // namespace qrv::app::testing
