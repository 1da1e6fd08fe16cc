/*
 * Pins down how series descriptions become 4D hints and how the resulting groups are labelled,
 * named and given a reference member. Parsing is driven by one table of descriptions, while
 * labels, names, whitespace clean-up and reference choice are checked with direct calls. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "fourd.hpp"

namespace qrv::fourd {
namespace {

using K = Hint::Kind;

TEST(FourD, HintOfDescriptions) {
    struct Case {
        const char* description;
        K kind;
        const char* tmpl = "";
        float value = 0;
        bool percent = false;
    };
    // A percentage outranks a phase number, so "Phase 3 - 30%" yields 30 and keeps "Phase 3 -" as
    // template. Projection and average words outrank both: "MinIP 0-100%" is not a phase.
    const Case cases[] = {
        {"CT 4D 30%", K::Phase, "CT 4D", 30, true},
        {"4D Thorax 30 % Ex", K::Phase, "4D Thorax Ex", 30, true},
        {"Resp phase_7 Thorax", K::Phase, "Resp Thorax", 7, false},
        {"Gated PHASE 2.5", K::Phase, "Gated", 2.5f, false},
        {"Phase 3 - 30%", K::Phase, "Phase 3 -", 30, true},
        {"CT 40  %", K::NoHint},               // two blanks: no number
        {"%50 CT 20%", K::Phase, "%50 CT", 20, true},  // a '%' at the start is skipped
        {"CT 120% 40%", K::Phase, "CT 120%", 40, true},  // out of range, the next '%' is tried
        {"CT 1.2.3% 5.%", K::Phase, "CT 1.2.3%", 5, true},
        {"CT .5%", K::Phase, "CT", 0.5f, true},
        {"Phase 150", K::NoHint},
        {"Thorax phase", K::NoHint},
        {"phase x phase 3", K::NoHint},  // only the first "phase" counts
        {"MIP 4DCT", K::Mip},
        {"MinIP 0-100%", K::MinIp},
        {"Meander 20%", K::Average},  // plain substrings
        {"CT Ave 3", K::Average},
        {"Ph 3", K::NoHint},
        {"", K::NoHint},
    };
    for (const auto& c : cases) {
        Hint h = hint_of(c.description);
        EXPECT_EQ(h.kind, c.kind) << c.description;
        // Rows of other kinds leave the last three fields at their defaults, which are never
        // compared.
        if (c.kind == K::Phase) {
            EXPECT_EQ(h.template_text, c.tmpl) << c.description;
            // Exact comparison works because the table's values, such as 2.5 and 0.5, have exact
            // binary forms.
            EXPECT_EQ(h.value, c.value) << c.description;
            EXPECT_EQ(h.percent, c.percent) << c.description;
        }
    }
}

TEST(FourD, LabelsNamesAndTemplates) {
    EXPECT_EQ(Hint::phase_label(true, 30.0f), "30%");
    EXPECT_EQ(Hint::phase_label(false, 30.0f), "phase 30");
    // Snapping to a whole number is one-sided: a tiny excess is dropped, a tiny shortfall stays
    // visible.
    EXPECT_EQ(Hint::phase_label(true, 30.0004f), "30%");
    EXPECT_EQ(Hint::phase_label(true, 29.9999f), "29.9999%");
    EXPECT_EQ(Hint::phase_label(true, 12.5f), "12.5%");

    EXPECT_EQ(FourDGroup::derive_name("CT", "", 10, 0), "4DCT (10 phases)");
    EXPECT_EQ(FourDGroup::derive_name("CT", "4D ct", 10, 0), "4DCT (10 phases)");
    EXPECT_EQ(FourDGroup::derive_name("CT", "Thorax, ", 10, 2), "4DCT - Thorax (10 phases + 2)");
    EXPECT_EQ(FourDGroup::derive_name("MR", "\u2014 Abdomen_ :", 4, 0), "4DMR - Abdomen (4 phases)");

    EXPECT_EQ(normalize_template("  a \u00a0\t b  c "), "a b c");
    EXPECT_EQ(normalize_template(" \u3000 "), "");
}

TEST(FourD, DefaultReference) {
    FourDGroup g;
    EXPECT_FALSE(g.default_reference());
    g.members = {{"1", "AVG", std::nullopt, Role::Average},
                 {"2", "phase 1", 1.0f, Role::Phase},
                 {"3", "0%", 0.0f, Role::Phase}};
    EXPECT_EQ(g.default_reference(), 2u);
    EXPECT_EQ(g.phase_members(), (std::vector<std::size_t>{1, 2}));
    // At 0.5 the member loses to index 1, although 0.5 is still below 1.0, so the lowest value
    // alone does not decide.
    g.members[2].percent = 0.5f;
    EXPECT_EQ(g.default_reference(), 1u);
}

}  // namespace
}  // namespace qrv::fourd
