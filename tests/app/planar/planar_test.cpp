// Planar-image windows: the window/level rules of the bar, the right-drag and the picture's scale.
#include <gtest/gtest.h>

#include "app/planar/planar.hpp"

namespace qrv::app::testing {
namespace {

using planar::auto_window;
using planar::display_scale;
using planar::drag_window;
using planar::planar_pixels;

TEST(PlanarWindow, AutoWindowSpansTheValuesAndWidthZeroActsAsOne) {
    extras::PlanarImage img;
    img.rows = 1;
    img.cols = 3;
    img.pixels = {-100.0f, 0.0f, 300.0f};
    img.min_value = -100.0f;
    img.max_value = 300.0f;
    EXPECT_EQ(auto_window(img), std::make_pair(100.0f, 400.0f));
    img.min_value = img.max_value = 7.0f;
    EXPECT_EQ(auto_window(img), std::make_pair(7.0f, 1.0f));
    // Width 0 draws as width 1: a step at the centre.
    img.pixels = {9.4f, 10.0f, 10.6f};
    const auto g = planar_pixels(img, {10.0f, 0.0f});
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[4], 127);
    EXPECT_EQ(g[8], 255);
    EXPECT_EQ(g[11], 255);
    // MONOCHROME1 keeps its values and turns only the grey the window gives: white at the lowest.
    img.monochrome1 = true;
    const auto m = planar_pixels(img, {10.0f, 0.0f});
    EXPECT_EQ(m[0], 255);
    EXPECT_EQ(m[4], 127);
    EXPECT_EQ(m[8], 0);
    EXPECT_EQ(m[11], 255);  // alpha
    EXPECT_EQ(img.pixels, (std::vector<float>{9.4f, 10.0f, 10.6f}));
}

TEST(PlanarWindow, RightDragScalesTheWidthThenMovesTheCentre) {
    struct Case {
        std::pair<float, float> from;
        float dx, dy;
        std::pair<float, float> to;
    };
    const Case cases[] = {
        {{40.0f, 400.0f}, 100.0f, 0.0f, {40.0f, 600.0f}},      // 100 points right: ×1.5
        {{40.0f, 400.0f}, -100.0f, 0.0f, {40.0f, 200.0f}},     // left narrows
        {{40.0f, 400.0f}, 0.0f, 10.0f, {48.0f, 400.0f}},       // down raises the centre
        {{40.0f, 400.0f}, 100.0f, 10.0f, {52.0f, 600.0f}},     // the centre moves by the new width
        {{40.0f, 2.0f}, -300.0f, 0.0f, {40.0f, 1.0f}},         // never below 1
        {{0.0f, 900000.0f}, 100.0f, 0.0f, {0.0f, 1000000.0f}}, // nor above 1,000,000
    };
    for (const Case& c : cases) {
        const auto got = drag_window(c.from, c.dx, c.dy);
        EXPECT_FLOAT_EQ(got.first, c.to.first) << c.dx << " " << c.dy;
        EXPECT_FLOAT_EQ(got.second, c.to.second) << c.dx << " " << c.dy;
    }
}

TEST(PlanarWindow, PictureFillsTheWidthAndStandsAtMost520PointsHigh) {
    EXPECT_FLOAT_EQ(display_scale(400.0f, 200.0, 100.0), 2.0f);  // fills the width
    EXPECT_FLOAT_EQ(display_scale(400.0f, 100.0, 400.0), 1.3f);  // 520 high at most
    EXPECT_FLOAT_EQ(display_scale(10.0f, 32.0, 10.0), 2.0f);     // at least 64 points wide
    EXPECT_FLOAT_EQ(display_scale(400.0f, 0.0, 10.0), 0.0f);     // nothing to draw
}

}  // namespace
}  // namespace qrv::app::testing
