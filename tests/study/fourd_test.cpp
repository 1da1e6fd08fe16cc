/*
 * Checks how series are grouped into 4D groups, using SeriesInfo values built in memory, so no
 * DICOM file is read. The first tests cover the text side: hints, labels, names and templates. The
 * later ones send lists from series() through detect, group_from and refresh, and compare member
 * order, labels and names. The last ones ask for the notes on a group, which needs the same series
 * list that detect was given.
 */
#include <gtest/gtest.h>

#include "study/fourd.hpp"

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
    // A derived image kind wins over a percentage: "MinIP 0-100%" is MinIp although it holds
    // "100%". A percentage wins over the word "phase", so "Phase 3 - 30%" gives 30 and keeps
    // "Phase 3 -". The template is the text left once the number is cut out: "4D Thorax 30 % Ex"
    // becomes "4D Thorax Ex".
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
        if (c.kind == K::Phase) {
            EXPECT_EQ(h.template_text, c.tmpl) << c.description;
            // The comparison is exact, so a new row needs a value that parses to the same float as
            // its literal.
            EXPECT_EQ(h.value, c.value) << c.description;
            EXPECT_EQ(h.percent, c.percent) << c.description;
        }
    }
}

TEST(FourD, LabelsNamesAndTemplates) {
    EXPECT_EQ(Hint::phase_label(true, 30.0f), "30%");
    EXPECT_EQ(Hint::phase_label(false, 30.0f), "phase 30");
    EXPECT_EQ(Hint::phase_label(true, 30.0004f), "30%");
    // An excess of 0.0004 is dropped but a shortfall of 0.0001 is printed, so plain rounding to
    // the nearest whole number would break this line.
    EXPECT_EQ(Hint::phase_label(true, 29.9999f), "29.9999%");
    EXPECT_EQ(Hint::phase_label(true, 12.5f), "12.5%");

    EXPECT_EQ(FourDGroup::derive_name("CT", "", 10, 0), "4DCT (10 phases)");
    // A template that merely repeats "4D" and the modality, in whatever case, adds nothing to the
    // name.
    EXPECT_EQ(FourDGroup::derive_name("CT", "4D ct", 10, 0), "4DCT (10 phases)");
    EXPECT_EQ(FourDGroup::derive_name("CT", "Thorax, ", 10, 2), "4DCT - Thorax (10 phases + 2)");
    // Separators are trimmed at both ends. The dash here takes several bytes in UTF-8, so trimming
    // has to remove whole characters.
    EXPECT_EQ(FourDGroup::derive_name("MR", "\u2014 Abdomen_ :", 4, 0), "4DMR - Abdomen (4 phases)");

    // The no-break space and the ideographic space count as blanks too; a run of mixed blanks
    // becomes one.
    EXPECT_EQ(normalize_template("  a \u00a0\t b  c "), "a b c");
    EXPECT_EQ(normalize_template(" \u3000 "), "");
}

TEST(FourD, DefaultReference) {
    FourDGroup g;
    EXPECT_FALSE(g.default_reference());
    // The reference is an index into members, not a count among the phases: the 0% phase sits at 2
    // because AVG takes place 0.
    g.members = {
        {"1", "AVG", std::nullopt, Role::Average}, {"2", "phase 1", 1.0f, Role::Phase}, {"3", "0%", 0.0f, Role::Phase}};
    EXPECT_EQ(g.default_reference(), 2u);
    EXPECT_EQ(g.phase_members(), (std::vector<std::size_t>{1, 2}));
    // With no phase at 0, the first phase is expected rather than the lowest: 1.0 at index 1 is
    // taken before 0.5 at index 2.
    g.members[2].percent = 0.5f;
    EXPECT_EQ(g.default_reference(), 1u);
}

}  // namespace
}  // namespace qrv::fourd

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "study/loader.hpp"

namespace qrv::fourd {
namespace {

// The defaults put series in one study and modality, so that they can share a group. Temporal
// positions, series numbers and frames are left for the tests to set.
loader::SeriesInfo series(std::string uid, std::string description, std::string study = "S1",
                          std::string modality = "CT") {
    loader::SeriesInfo s;
    s.series_instance_uid = std::move(uid);
    s.description = std::move(description);
    s.study_instance_uid = std::move(study);
    s.modality = std::move(modality);
    return s;
}

std::vector<std::string> labels(const FourDGroup& g) {
    std::vector<std::string> out;
    for (const auto& m : g.members) out.push_back(m.label);
    return out;
}

std::vector<loader::SeriesInfo> ten_phases_plus_two(unsigned seed) {
    std::vector<loader::SeriesInfo> s;
    for (int p = 0; p < 100; p += 10) s.push_back(series(fmt::format("p{}", p), fmt::format("CT {}%", p)));
    // The order std::shuffle gives for a seed differs between standard libraries, so tests must
    // not count on a particular input order. The derived images are added afterwards and stay
    // last.
    std::shuffle(s.begin(), s.end(), std::mt19937(seed));
    s.push_back(series("avg", "CT AVG"));
    s.push_back(series("mip", "CT MIP"));
    return s;
}

TEST(FourDDetect, TenShuffledPhasesWithDerivedImages) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const auto groups = detect(ten_phases_plus_two(seed));
        ASSERT_EQ(groups.size(), 1u);
        const FourDGroup& g = groups[0];
        EXPECT_EQ(g.name, "4DCT - CT (10 phases + 2)");
        EXPECT_EQ(labels(g), (std::vector<std::string>{"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%",
                                                       "90%", "AVG", "MIP"}));
        EXPECT_EQ(g.members.back().role, Role::Mip);
        EXPECT_EQ(g.default_reference(), 0u);
        // Neither flag is set, which is why refresh makes such a group again instead of keeping
        // it.
        EXPECT_FALSE(g.manual || g.dissolved);
        EXPECT_EQ(g.study_uid, "S1");
    }
}

TEST(FourDDetect, StudiesModalitiesTemporalAndSmallEntries) {
    EXPECT_TRUE(detect({}).empty());
    // The same descriptions in two studies, or in CT and MR, never share a group.
    std::vector<loader::SeriesInfo> s;
    for (const char* study : {"A", "B"})
        for (int p : {0, 50, 25}) s.push_back(series(fmt::format("{}{}", study, p), fmt::format("Lung {}%", p), study));
    // These belong to study A, yet their group is expected after that of study B, so groups are
    // not ordered by study alone.
    for (int p : {0, 50, 25}) s.push_back(series(fmt::format("mr{}", p), fmt::format("Lung {}%", p), "A", "MR"));
    const auto g = detect(s);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].members[0].series_uid, "A0");
    EXPECT_EQ(g[1].members[0].series_uid, "B0");
    EXPECT_EQ(g[2].name, "4DMR - Lung (3 phases)");

    // Two phases only: no group, and the derived image stays ungrouped.
    EXPECT_TRUE(detect({series("1", "CT 0%"), series("2", "CT 50%"), series("3", "MIP")}).empty());

    // Temporal Position Identifiers 3, 1, 2 with one description.
    std::vector<loader::SeriesInfo> t;
    for (int tp : {3, 1, 2}) {
        // Case and a doubled blank differ on purpose: the series must still count as having one
        // description.
        auto x = series(fmt::format("t{}", tp), tp == 1 ? "Dyn  Thorax" : "dyn thorax");
        x.temporal_position = tp;
        t.push_back(x);
    }
    const auto tg = detect(t);
    ASSERT_EQ(tg.size(), 1u);
    EXPECT_EQ(labels(tg[0]), (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(tg[0].name, "4DCT - Dyn  Thorax (3 phases)");  // the raw description of t1

    // 'CT 10%' and 'CT phase 2' share the template 'CT'; labels follow the first series' style.
    const auto mixed = detect({series("a", "CT 10%"), series("b", "CT phase 2"), series("c", "ct 30 %")});
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(labels(mixed[0]), (std::vector<std::string>{"2%", "10%", "30%"}));

    // Equal values keep input order.
    const auto ties = detect({series("x", "CT 10%"), series("y", "CT 10%"), series("z", "CT 0%")});
    ASSERT_EQ(ties.size(), 1u);
    EXPECT_EQ(ties[0].members[1].series_uid, "x");
    EXPECT_EQ(ties[0].members[2].series_uid, "y");
}

TEST(FourDGroupFrom, ChoicesOrderingAndNames) {
    std::vector<loader::SeriesInfo> s{series("a", "Lung 20%"), series("b", "Lung 0%"), series("c", "Lung 10%")};
    auto g = group_from(s, {0, 1, 2});
    ASSERT_TRUE(g);
    EXPECT_EQ(labels(*g), (std::vector<std::string>{"0%", "10%", "20%"}));
    EXPECT_EQ(g->name, "4DCT - Lung (3 phases)");
    EXPECT_TRUE(g->manual);

    // A repeated index counts once and one past the end is ignored, leaving one member. A single
    // series is enough here, whereas detect gives no group for two phases.
    auto one = group_from(s, {2, 2, 99});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->members.size(), 1u);
    EXPECT_EQ(one->members[0].series_uid, "c");
    EXPECT_FALSE(group_from(s, {99}));

    std::vector<loader::SeriesInfo> ct{series("a", "CT 20%"), series("b", "CT 0%"), series("c", "CT 10%")};
    EXPECT_EQ(group_from(ct, {0, 1, 2})->name, "4DCT (3 phases)");
    // The same series are named differently by the two routes: group_from drops a leftover "CT",
    // detect keeps it.
    EXPECT_EQ(detect(ct)[0].name, "4DCT - CT (3 phases)");

    // No hints: Temporal Position Identifiers order them, labels are positions.
    std::vector<loader::SeriesInfo> t{series("x", "Dyn"), series("y", "Dyn"), series("z", "Dyn")};
    t[0].temporal_position = 30;
    t[1].temporal_position = 10;
    t[2].temporal_position = 20;
    auto tg = group_from(t, {0, 1, 2});
    EXPECT_EQ(labels(*tg), (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(tg->members[0].series_uid, "y");

    // One phase without a percentage: Series Numbers decide, the others keep their labels.
    std::vector<loader::SeriesInfo> n{series("a", "CT 50%"), series("b", "CT plain"), series("c", "CT 0%")};
    n[0].series_number = 3;
    n[1].series_number = 1;
    n[2].series_number = 2;
    // The numbers 1, 2, 3 give the order b, c, a. Only b lacks a percentage, so it is labelled by
    // its place, t1, while c and a keep 0% and 50%.
    auto ng = group_from(n, {0, 1, 2});
    EXPECT_EQ(labels(*ng), (std::vector<std::string>{"t1", "0%", "50%"}));

    // A MIP chosen first names the group and goes last.
    std::vector<loader::SeriesInfo> m{series("m", "MIP 4D CT"), series("a", "CT 0%"), series("b", "CT 10%"),
                                      series("c", "CT 20%")};
    // The name comes from the first index chosen, before the members are ordered, so the MIP's
    // description is used although the phases share "CT".
    auto mg = group_from(m, {0, 1, 2, 3});
    EXPECT_EQ(mg->name, "4DCT - MIP 4D CT (3 phases + 1)");
    EXPECT_EQ(mg->members.back().label, "MIP");
}

TEST(FourDGroupFrom, SortPhasesByPercent) {
    FourDGroup g;
    g.members = {
        {"1", "AVG", std::nullopt, Role::Average}, {"2", "20%", 20.0f, Role::Phase}, {"3", "0%", 0.0f, Role::Phase}};
    sort_phases_by_percent(g);
    EXPECT_EQ(labels(g), (std::vector<std::string>{"0%", "20%", "AVG"}));
    // Role is weighed before value: the phase without a percentage goes behind 20% but stays ahead
    // of the average.
    g.members = {{"1", "AVG", std::nullopt, Role::Average},
                 {"2", "20%", 20.0f, Role::Phase},
                 {"3", "t2", std::nullopt, Role::Phase}};
    sort_phases_by_percent(g);
    EXPECT_EQ(labels(g), (std::vector<std::string>{"20%", "t2", "AVG"}));
}

TEST(FourDRefresh, KeepsManualAndDissolvedGroups) {
    std::vector<loader::SeriesInfo> s;
    for (int p = 0; p < 100; p += 10) s.push_back(series(fmt::format("p{}", p), fmt::format("CT {}%", p)));
    auto manual = *group_from(s, {0, 1, 2});
    // Seven phases lie outside the manual group, and three are enough for detection elsewhere.
    // Still one group is expected, so nothing is built from the rest beside a kept group.
    auto r = refresh({manual}, s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], manual);
    auto detected = refresh({}, s);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].members.size(), 10u);
    // An untouched detected group is made again, identical.
    EXPECT_EQ(refresh(detected, s), detected);

    // A dissolved group has to stay in the list as a marker. If it were dropped, the same ten
    // series would be detected again, as the call with an empty list shows.
    FourDGroup dissolved = detected[0];
    dissolved.dissolved = true;
    EXPECT_EQ(refresh({dissolved}, s), std::vector<FourDGroup>{dissolved});

    // Kept groups first in their order, then detection; a group with no series left goes.
    FourDGroup gone;
    gone.manual = true;
    gone.members = {{"vanished", "t1", std::nullopt, Role::Phase}};
    std::vector<loader::SeriesInfo> other{series("q1", "Abd 0%", "S2"), series("q2", "Abd 50%", "S2"),
                                          series("q3", "Abd 25%", "S2")};
    auto all = s;
    all.insert(all.end(), other.begin(), other.end());
    auto mixed = refresh({gone, manual}, all);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0], manual);
    EXPECT_EQ(mixed[1].study_uid, "S2");

    EXPECT_EQ(manual.resolve(all), (std::vector<std::optional<std::size_t>>{0, 1, 2}));
    auto dup = all;
    dup.push_back(series("p0", "copy"));
    // The copy of p0 is at index 13, behind ten series of S1 and three of S2. The first match
    // wins, so the member still resolves to 0.
    EXPECT_EQ(manual.resolve(dup)[0], 0u);
}

}  // namespace
}  // namespace qrv::fourd

namespace qrv::fourd {
namespace {

// Phases named as people name them: breathing words beside the percentage keep a phase in its
// group; a series naming a breathing state but no phase, uneven steps and phases of another frame
// or slice count are named by the group's notes. A sound group has none.
TEST(FourDNotes, BreathingWordsUnevenStepsFramesAndSlices) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> phases;  // uid, description
        std::size_t members;                                       // phases in the first group
        std::vector<std::string> notes;
    };
    // An empty argument gives ten regular phases. Otherwise the text replaces the description of
    // p50, which keeps its place as sixth in the list; the expected note counts from one and says
    // "series 6".
    const auto ten = [](std::string_view exhale_as) {
        std::vector<std::pair<std::string, std::string>> out;
        for (int p = 0; p < 100; p += 10)
            out.emplace_back(fmt::format("p{}", p),
                             p == 50 && !exhale_as.empty() ? std::string(exhale_as) : fmt::format("CT {}%", p));
        return out;
    };
    // hint_of leaves a breathing word in the template, so detection has to look past it, or "CT
    // 50% Ex" would not join the "CT" phases. The step quoted in a note is the usual one, not the
    // mean: 0, 17, 50, 67, 83 are 17, 33, 17 and 16 apart, so 17 is named rather than 20.75. The
    // 16 passes as rounding and the 33 is reported.
    const Case cases[] = {
        {"ten even phases", ten(""), 10, {}},
        {"a phase with its breathing word", ten("CT 50% Ex"), 10, {}},
        {"a phase as 'CT exhale'",
         ten("CT exhale"),
         9,
         {"series 6 'CT exhale' is not in the group: 'exhale' names a breathing state but no phase percentage; make "
          "a group by hand to take it in",
          "the phases step unevenly: 10 apart, but not from 40% to 60%; a phase may be missing or mislabelled"}},
        {"Insp and Ex beside every percentage",
         {{"a", "CT 0% Insp"}, {"b", "CT 25%"}, {"c", "CT 50% Ex"}, {"d", "CT 75%"}},
         4,
         {}},
        {"40, 55, 60",
         {{"a", "CT 30%"}, {"b", "CT 40%"}, {"c", "CT 55%"}, {"d", "CT 60%"}, {"e", "CT 70%"}},
         5,
         {"the phases step unevenly: 10 apart, but not from 40% to 55%, 55% to 60%; a phase may be missing or "
          "mislabelled"}},
        // Whole percentages of six phases are rounded: 17 and 16 apart is one step within the
        // labels' rounding; one decimal is held to a tenth, and a missing phase shows either way.
        {"six phases in whole percentages",
         {{"a", "CT 0%"}, {"b", "CT 17%"}, {"c", "CT 33%"}, {"d", "CT 50%"}, {"e", "CT 67%"}, {"f", "CT 83%"}},
         6,
         {}},
        {"six phases to a tenth",
         {{"a", "CT 0.0%"}, {"b", "CT 16.7%"}, {"c", "CT 33.3%"}, {"d", "CT 50.0%"}, {"e", "CT 66.7%"}},
         5,
         {}},
        {"a tenth off beyond its rounding",
         {{"a", "CT 10.5%"}, {"b", "CT 20.5%"}, {"c", "CT 30.5%"}, {"d", "CT 40.8%"}, {"e", "CT 50.5%"}},
         5,
         {"the phases step unevenly: 10 apart, but not from 30.5% to 40.8%, 40.8% to 50.5%; a phase may be missing "
          "or mislabelled"}},
        {"six phases, one missing",
         {{"a", "CT 0%"}, {"b", "CT 17%"}, {"c", "CT 50%"}, {"d", "CT 67%"}, {"e", "CT 83%"}},
         5,
         {"the phases step unevenly: 17 apart, but not from 17% to 50%; a phase may be missing or mislabelled"}},
        {"an unrelated series in the study",
         [&] {
             // This series has neither a phase nor a breathing word, so it is left out without a
             // note, unlike "CT exhale".
             auto t = ten("");
             t.emplace_back("plan", "CT Thorax plan");
             return t;
         }(),
         10,
         {}},
    };
    for (const auto& c : cases) {
        std::vector<loader::SeriesInfo> s;
        for (const auto& [uid, d] : c.phases) s.push_back(series(uid, d));
        const auto groups = detect(s);
        // The next lines read groups[0], so an empty result must end the test here.
        ASSERT_FALSE(groups.empty()) << c.what;
        EXPECT_EQ(groups[0].phase_members().size(), c.members) << c.what;
        EXPECT_EQ(notes(groups, 0, s), c.notes) << c.what;
    }

    // Another frame of reference and another slice count, named at detection.
    std::vector<loader::SeriesInfo> s;
    for (int p = 0; p < 40; p += 10) {
        auto x = series(fmt::format("p{}", p), fmt::format("CT {}%", p));
        // Each property differs in one phase, so each note has one cause. A different frame or
        // slice count does not split the group.
        x.frame_of_reference_uid = p == 20 ? "F2" : "F1";
        x.slice_positions = p == 30 ? 90 : 100;
        s.push_back(std::move(x));
    }
    const auto groups = detect(s);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(notes(groups, 0, s),
              (std::vector<std::string>{"phase 20% lies on another frame of reference than phase 0%",
                                        "phase 30% has 90 slices, phase 0% 100"}));
    // Index 1 is past the single group and gives an empty list.
    EXPECT_TRUE(notes(groups, 1, s).empty());
}

TEST(FourDNotes, BreathingWordsAsWritten) {
    // Words must match whole, so the "ex" in "Expert" and "Next" does not count, while '_' and '-'
    // separate words. The result keeps the case of the description, and is empty when there is no
    // such word.
    const std::pair<const char*, const char*> cases[] = {
        {"CT exhale", "exhale"}, {"4D Ex 50%", "Ex"}, {"Insp", "Insp"}, {"CT_end-Inspiration", "Inspiration"},
        {"CT 50%", ""},          {"Expert CT", ""},   {"Next", ""},     {"", ""},
    };
    for (const auto& [d, w] : cases) EXPECT_EQ(breathing_word(d), w) << d;
}

}  // namespace
}  // namespace qrv::fourd
