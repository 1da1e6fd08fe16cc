// The box prompt: hit test, clamping and the press / drag / release protocol.
#include <gtest/gtest.h>

#include "app/state/views/box_prompt.hpp"

namespace qrv::app::box_seg {
namespace {

BoxPrompt box(float x0, float y0, float x1, float y1) {
    BoxPrompt p;
    p.a = {x1, y1};  // unordered corners on purpose
    p.b = {x0, y0};
    return p;
}

TEST(BoxPromptTest, PressGrabsCornersWithinTheRadiusElseMovesOrStartsAnew) {
    struct Case {
        BoxPrompt b;
        Pt p;
        float r;
        BoxDrag want;
        Pt a_after;  // the fixed corner after the press
    };
    const std::vector<Case> cases{
        {box(10, 10, 50, 40), {10, 13}, 3.0f, BoxDrag::Corner, {50, 40}},                // exactly r away
        {box(10, 10, 50, 40), {10.001f, 13.01f}, 3.0f, BoxDrag::Move, {50, 40}},         // r + ε inside
        {box(10, 10, 50, 40), {30, 10}, 3.0f, BoxDrag::Move, {50, 40}},                  // on the edge line
        {box(10, 10, 50, 40), {70, 70}, 3.0f, BoxDrag::NewBox, {70, 70}},               // outside
        {box(10, 10, 12, 40), {11, 10}, 3.0f, BoxDrag::Corner, {12, 40}},               // tie: top-left wins
        {box(10, 10, 12, 40), {12, 25}, 20.0f, BoxDrag::Corner, {10, 40}},  // tie: top-right over bottom-right
        {box(10, 10, 50, 40), {49, 41}, 3.0f, BoxDrag::Corner, {10, 10}},  // bottom-right
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        BoxPrompt b = cases[i].b;
        b.press(cases[i].p, cases[i].r);
        EXPECT_EQ(b.drag, cases[i].want) << i;
        EXPECT_EQ(b.a, cases[i].a_after) << i;
        EXPECT_EQ(b.press_point, cases[i].p) << i;
        if (cases[i].want == BoxDrag::Corner) {
            EXPECT_EQ(b.b, cases[i].p) << i;
        }
    }
}

TEST(BoxPromptTest, DragsMoveResizeAndReleasesClampOrDrop) {
    std::optional<BoxPrompt> p;
    EXPECT_FALSE(box_press(p, BoxTool::Box, 10, 0, {5, 5}, 3));
    box_drag(p, BoxTool::Box, {40, 30});
    auto r = box_release(p, BoxTool::Box, 64, 64, false);
    ASSERT_TRUE(p);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.range, (std::pair<std::size_t, std::size_t>{0, 42}));

    EXPECT_TRUE(box_press(p, BoxTool::Include, 10, 0, {20, 20}, 3));
    EXPECT_TRUE(box_press(p, BoxTool::Exclude, 10, 0, {60, 62}, 3));
    EXPECT_FALSE(box_press(p, BoxTool::Include, 11, 0, {20, 20}, 3));  // another slice: nothing
    EXPECT_EQ(p->clicks.size(), 2u);

    // Move it partly out of the image: the corners stop at the last pixel, a click outside is dropped.
    box_press(p, BoxTool::Box, 10, 0, {20, 20}, 3);
    EXPECT_EQ(p->drag, BoxDrag::Move);
    box_drag(p, BoxTool::Box, {50, 20});
    EXPECT_EQ(p->normalised(), (std::array<float, 4>{35, 5, 70, 30}));
    p->clicks.push_back({70, 5, true});
    r = box_release(p, BoxTool::Box, 64, 64, true);
    EXPECT_EQ(p->normalised(), (std::array<float, 4>{35, 5, 63, 30}));
    EXPECT_FALSE(r.range);
    EXPECT_EQ(p->clicks.size(), 2u);

    // A box 1.5 pixels wide goes with its clicks; 2.0 stays.
    p->a = {10, 10};
    p->b = {11.5f, 30};
    box_release(p, BoxTool::Box, 64, 64, true);
    EXPECT_FALSE(p);
    box_press(p, BoxTool::Box, 100, 1, {10, 10}, 3);
    box_drag(p, BoxTool::Box, {12, 30});
    r = box_release(p, BoxTool::Box, 64, 64, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(r.range, (std::pair<std::size_t, std::size_t>{68, 132}));
    // A click away from the box replaces it by an empty one, which the release drops.
    box_press(p, BoxTool::Box, 100, 1, {50, 50}, 3);
    box_release(p, BoxTool::Box, 64, 64, false);
    EXPECT_FALSE(p);
}

TEST(BoxPromptTest, PointerToPixelsAndTheGrabRadius) {
    EXPECT_EQ(image_pixel({110.0f, 60.0f}, {10.0f, 10.0f}, {0.5, 1.0}, 2.0), (Pt{99.5f, 24.5f}));
    EXPECT_FLOAT_EQ(grab_radius(0.5, 2.0), 9.0f);
    EXPECT_FLOAT_EQ(grab_radius(0.0, 2.0), 9000.0f);
}

}  // namespace
}  // namespace qrv::app::box_seg
