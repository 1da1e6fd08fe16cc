/*
 * Maps an organ label to its name and to a fixed display colour. `class_name` indexes the name
 * table, and `class_color` works on that name first: an exact table is tried, then rules on
 * prefixes and substrings, and whatever is left gets a hue computed from the label through `hsv`.
 * Colours therefore depend on the spelling of the names, so renaming a class can change its colour
 * without any error. All of it is constant data and functions without state, so calls need no
 * order.
 */
#include "autoseg/classes.hpp"

#include <algorithm>
#include <cmath>

namespace qrv::autoseg::classes {

// The position is the label minus one, so moving an entry renames organs in label maps that
// already exist. `const` alone would give the array internal linkage; the `extern` declaration in
// the header is what lets other sources link to it.
const std::array<std::string_view, kClassCount> CLASS_NAMES{
    "spleen",
    "kidney_right",
    "kidney_left",
    "gallbladder",
    "liver",
    "stomach",
    "pancreas",
    "adrenal_gland_right",
    "adrenal_gland_left",
    "lung_upper_lobe_left",
    "lung_lower_lobe_left",
    "lung_upper_lobe_right",
    "lung_middle_lobe_right",
    "lung_lower_lobe_right",
    "esophagus",
    "trachea",
    "thyroid_gland",
    "small_bowel",
    "duodenum",
    "colon",
    "urinary_bladder",
    "prostate",
    "kidney_cyst_left",
    "kidney_cyst_right",
    "sacrum",
    "vertebrae_S1",
    "vertebrae_L5",
    "vertebrae_L4",
    "vertebrae_L3",
    "vertebrae_L2",
    "vertebrae_L1",
    "vertebrae_T12",
    "vertebrae_T11",
    "vertebrae_T10",
    "vertebrae_T9",
    "vertebrae_T8",
    "vertebrae_T7",
    "vertebrae_T6",
    "vertebrae_T5",
    "vertebrae_T4",
    "vertebrae_T3",
    "vertebrae_T2",
    "vertebrae_T1",
    "vertebrae_C7",
    "vertebrae_C6",
    "vertebrae_C5",
    "vertebrae_C4",
    "vertebrae_C3",
    "vertebrae_C2",
    "vertebrae_C1",
    "heart",
    "aorta",
    "pulmonary_vein",
    "brachiocephalic_trunk",
    "subclavian_artery_right",
    "subclavian_artery_left",
    "common_carotid_artery_right",
    "common_carotid_artery_left",
    "brachiocephalic_vein_left",
    "brachiocephalic_vein_right",
    "atrial_appendage_left",
    "superior_vena_cava",
    "inferior_vena_cava",
    "portal_vein_and_splenic_vein",
    "iliac_artery_left",
    "iliac_artery_right",
    "iliac_vena_left",
    "iliac_vena_right",
    "humerus_left",
    "humerus_right",
    "scapula_left",
    "scapula_right",
    "clavicula_left",
    "clavicula_right",
    "femur_left",
    "femur_right",
    "hip_left",
    "hip_right",
    "spinal_cord",
    "gluteus_maximus_left",
    "gluteus_maximus_right",
    "gluteus_medius_left",
    "gluteus_medius_right",
    "gluteus_minimus_left",
    "gluteus_minimus_right",
    "autochthon_left",
    "autochthon_right",
    "iliopsoas_left",
    "iliopsoas_right",
    "brain",
    "skull",
    "rib_left_1",
    "rib_left_2",
    "rib_left_3",
    "rib_left_4",
    "rib_left_5",
    "rib_left_6",
    "rib_left_7",
    "rib_left_8",
    "rib_left_9",
    "rib_left_10",
    "rib_left_11",
    "rib_left_12",
    "rib_right_1",
    "rib_right_2",
    "rib_right_3",
    "rib_right_4",
    "rib_right_5",
    "rib_right_6",
    "rib_right_7",
    "rib_right_8",
    "rib_right_9",
    "rib_right_10",
    "rib_right_11",
    "rib_right_12",
    "sternum",
    "costal_cartilages",
};

namespace {

struct Named {
    std::string_view name;
    Rgb rgb;
};

// Compared as whole names, so "kidney_left" does not catch "kidney_cyst_left", which goes on to
// the computed hue.
constexpr Named kExact[] = {
    {"liver", {221, 130, 101}},
    {"colon", {204, 168, 143}},
    {"heart", {206, 110, 84}},
    {"aorta", {224, 97, 76}},
    {"brain", {250, 250, 225}},
    {"skull", {241, 213, 144}},
    {"spleen", {157, 108, 162}},
    {"stomach", {216, 132, 105}},
    {"trachea", {182, 228, 255}},
    {"sternum", {244, 217, 154}},
    {"pancreas", {249, 180, 111}},
    {"duodenum", {255, 253, 229}},
    {"prostate", {230, 158, 140}},
    {"esophagus", {211, 171, 143}},
    {"kidney_left", {185, 102, 83}},
    {"kidney_right", {185, 102, 83}},
    {"gallbladder", {139, 150, 98}},
    {"small_bowel", {205, 167, 142}},
    {"spinal_cord", {244, 214, 49}},
    {"thyroid_gland", {220, 160, 30}},
    {"urinary_bladder", {222, 154, 132}},
    {"costal_cartilages", {200, 200, 235}},
};

bool contains_any(std::string_view name, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

// Adds the part shared by all three channels, 0.2975 (value 0.85 less chroma 0.5525), and scales
// to a byte. The cast truncates: 0.5525 gives 216.75 and so 216, and 0 gives 75. A negative hue
// can push the sum below zero, which the clamp catches before the cast.
std::uint8_t channel(float c) {
    const float v = std::clamp((c + 0.2975f) * 255.0f, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view class_name(std::uint8_t label) {
    if (label == 0 || label > kClassCount) return {};
    return CLASS_NAMES[label - 1];
}

Rgb hsv(float hue) {
    constexpr float chroma = 0.5525f;
    const float h = hue / 60.0f;
    // The middle component climbs from 0 to chroma over an even sector and falls back over an odd
    // one: h = 0.5 and h = 1.5 both give half the chroma.
    const float x = (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f)) * chroma;
    // Sectors beyond 4 all take the last row; a negative or NaN h is sector 0.
    unsigned sector = 0;
    // This is the largest float below 2^32; casting a greater one to a 32-bit unsigned would be
    // undefined. Hues are not wrapped here: 720 gives h = 12 and ends in the last sector, so the
    // caller reduces them below 360 first.
    if (h > 4294967040.0f)
        sector = 5;
    else if (h >= 1.0f)
        sector = static_cast<unsigned>(h);
    float r = 0, g = 0, b = 0;
    switch (sector) {
        case 0: r = chroma, g = x; break;
        case 1: r = x, g = chroma; break;
        case 2: g = chroma, b = x; break;
        case 3: g = x, b = chroma; break;
        case 4: r = x, b = chroma; break;
        default: r = chroma, b = x; break;
    }
    return {channel(r), channel(g), channel(b)};
}

Rgb class_color(std::uint8_t label) {
    const std::string_view name = class_name(label);
    for (const auto& e : kExact)
        if (e.name == name) return e.rgb;
    if (name.starts_with("lung_")) return {197, 165, 145};
    if (name.starts_with("vertebrae_") || name == "sacrum") return {226, 202, 134};
    if (name.starts_with("rib_")) return {253, 232, 158};
    if (contains_any(name, {"artery", "trunk"})) return {216, 101, 79};
    if (contains_any(name, {"vein", "vena", "atrial"})) return {0, 151, 206};
    if (contains_any(name, {"gluteus", "autochthon", "iliopsoas"})) return {192, 104, 88};
    if (contains_any(name, {"femur", "hip", "humerus", "scapula", "clavicula"})) return {212, 188, 102};
    // Reached by names no rule covers, such as the adrenal glands, and by labels without a name.
    // Label 8 gives 1100.064, which is 20.064 degrees after three full turns and ends as {216,
    // 122, 75}.
    const float hue = std::fmod(static_cast<float>(label) * 137.508f, 360.0f);
    return hsv(hue);
}

}  // namespace qrv::autoseg::classes
