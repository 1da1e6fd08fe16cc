// The frame's snapshot step scales a screen point to dpi / 96 pixels of the file: the factor for
// the display's pixels per point, and a 300-dpi snapshot written through real frames.
#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/support/viewer_fixture.hpp"
#include "render/picture.hpp"

namespace qrv::app::testing {
namespace {

TEST(SnapshotStep, ScaleFactorForDpiAndPixelsPerPoint) {
    struct Case {
        std::uint32_t dpi;
        float ppp;
        float want;
    };
    // The last three cases pin the limits: 10 / 96 is about 0.104 but gives 0.125, 2400 / 96 = 25
    // gives 8, and zero pixels per point must still give a finite 8.
    for (const Case c : {Case{300, 1.0f, 3.125f}, Case{96, 2.0f, 0.5f}, Case{96, 1.0f, 1.0f}, Case{10, 1.0f, 0.125f},
                         Case{2400, 1.0f, 8.0f}, Case{96, 0.0f, 8.0f}})
        EXPECT_FLOAT_EQ(picture::scale_factor(c.dpi, c.ppp), c.want) << c.dpi << " dpi at " << c.ppp;
}

class SnapshotStepTest : public ViewerTest {};

TEST_F(SnapshotStepTest, ThreeHundredDpiOnOnePixelPerPoint) {
    h.start();
    // The image is as many pixels wide and high as the display is in points, which makes the
    // factor 300 / 96 = 3.125.
    h.shell.shooter = [] {
        const ImVec2 d = ImGui::GetIO().DisplaySize;
        const int w = static_cast<int>(d.x), hh = static_cast<int>(d.y);
        // Widening w first keeps the byte count, four per pixel, out of int arithmetic.
        return Screenshot{w, hh, std::vector<std::uint8_t>(std::size_t(w) * hh * 4, 200)};
    };
    h.frame();
    const fs::path file = tmp / "pane.png";
    dispatch::PendingSnapshot r;
    r.path = file;
    r.x = 5;
    r.y = 7;
    r.width = 30;
    r.height = 41;
    r.dpi = 300;
    h.app().features.dialogs.pending_snapshot = r;
    // Stops as soon as a frame clears the request; the limit of four keeps a stuck request from
    // hanging the test.
    for (int i = 0; i < 4 && h.app().features.dialogs.pending_snapshot; ++i) h.frame();
    ASSERT_FALSE(h.app().features.dialogs.pending_snapshot);
    // 30 × 3.125 = 93.75 and 41 × 3.125 = 128.125.
    EXPECT_EQ(h.app().features.dialogs.snapshot_message, fmt::format("94 × 128 pixels written to {}", file.string()));
    // Truncating 93.75 would give 93 and fail here.
    EXPECT_EQ(picture::resampled_size(30, 3.125f), 94u);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace qrv::app::testing
