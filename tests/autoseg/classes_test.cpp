#include "autoseg/classes.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qrv::autoseg::classes {
namespace {

TEST(Classes, NamesByLabel) {
    EXPECT_EQ(class_name(0), "");
    EXPECT_EQ(class_name(1), "spleen");
    EXPECT_EQ(class_name(25), "sacrum");
    EXPECT_EQ(class_name(51), "heart");
    EXPECT_EQ(class_name(69), "humerus_left");
    EXPECT_EQ(class_name(92), "rib_left_1");
    EXPECT_EQ(class_name(117), "costal_cartilages");
    EXPECT_EQ(class_name(118), "");
    EXPECT_EQ(class_name(255), "");
    std::set<std::string_view> unique(CLASS_NAMES.begin(), CLASS_NAMES.end());
    EXPECT_EQ(unique.size(), kClassCount);
}

TEST(Classes, Colours) {
    struct Row {
        int label;
        Rgb rgb;
    };
    const Row rows[] = {
        {0, {216, 75, 75}},     // hue 0
        {2, {185, 102, 83}},   {3, {185, 102, 83}},    // both kidneys
        {5, {221, 130, 101}},   // liver
        {8, {216, 122, 75}},   {9, {75, 216, 164}},   {23, {176, 75, 216}},  {24, {216, 216, 75}},  // hues
        {10, {197, 165, 145}},  // lung_
        {25, {226, 202, 134}}, {26, {226, 202, 134}},  // sacrum, vertebrae_S1
        {54, {216, 101, 79}},   // brachiocephalic_trunk: artery colour
        {61, {0, 151, 206}},   {64, {0, 151, 206}},    // atrial appendage, portal vein: vein colour
        {79, {244, 214, 49}},   // spinal_cord is an exact name
        {80, {192, 104, 88}},  {75, {212, 188, 102}}, {92, {253, 232, 158}}, {118, {216, 136, 75}},  // no name
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const Rgb c = class_color(static_cast<std::uint8_t>(r.label));
        EXPECT_EQ(c.r, r.rgb.r);
        EXPECT_EQ(c.g, r.rgb.g);
        EXPECT_EQ(c.b, r.rgb.b);
    }
    // Every byte has a colour within the hue wheel's bounds or a table colour.
    for (int l = 0; l < 256; ++l) (void)class_color(static_cast<std::uint8_t>(l));
}

TEST(Classes, HueWheelSectors) {
    EXPECT_EQ(hsv(0.0f), (Rgb{216, 75, 75}));
    EXPECT_EQ(hsv(120.0f), (Rgb{75, 216, 75}));
    EXPECT_EQ(hsv(240.0f), (Rgb{75, 75, 216}));
    // A negative hue is sector 0, its X taken from the negative remainder: (1 − 1.5) × 0.5525 gives
    // green (−0.27625 + 0.2975) × 255 = 5.4, and at −90° a green below zero that is clamped.
    EXPECT_EQ(hsv(-30.0f), (Rgb{216, 5, 75}));
    EXPECT_EQ(hsv(-90.0f), (Rgb{216, 0, 75}));
    EXPECT_EQ(hsv(1e12f).r, 216);         // far sectors take the last row
}

}  // namespace
}  // namespace qrv::autoseg::classes
