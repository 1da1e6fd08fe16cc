// The Image registration and Structure propagation sections drawn in the module panel of harness
// frames: their gating, rows (the metric kept with the method that shows it), refusals, the order
// in which one frame's requests apply, the result rows with the field written as DICOM, a run's
// rising bar, the matrix editor, and the data tree's way into the propagation section.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/ranges.h>

#include "app/edits/set_actions.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/matrix_editor.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/run.hpp"
#include "app/reg/sections.hpp"
#include "app/reg/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/transfer_state.hpp"
#include "rt/extras.hpp"

namespace qrv::app::testing {
namespace {

using registration::Mat4;
using registration::RegMethod;

// Frames with the registration (and optionally the propagation) module switched on and unfolded.
class SectionsTest : public RegTest {
protected:
    ViewerApp& a() { return h.app(); }
    bool has(const std::string& name) const {
        return const_cast<SectionsTest*>(this)->h.app().frame.item_rects.count(name) > 0;
    }
    std::string keys(const std::string& prefix) {
        std::string out;
        for (const auto& [k, r] : a().frame.item_rects)
            if (k.rfind(prefix, 0) == 0) out += fmt::format("{} {} {} {} {}\n", k, r[0], r[1], r[2], r[3]);
        return out;
    }
    // Scrolls the module panel until the item lies inside the display.
    void into_view(const std::string& name) {
        for (int i = 0; i < 40 && has(name); ++i) {
            const auto r = a().frame.item_rects.at(name);
            const float bottom = ImGui::GetIO().DisplaySize.y - 40.0f;
            if (r[3] <= bottom && r[1] >= 60.0f) return;
            ImGui::GetIO().MousePos = ImVec2(r[0] + 2.0f, 400.0f);
            ImGui::GetIO().MouseWheel = r[3] > bottom ? -3.0f : 3.0f;
            h.frame();
            ImGui::GetIO().MouseWheel = 0.0f;
            h.frame();
        }
    }
    void click(const std::string& name) {
        ASSERT_TRUE(has(name)) << name << "\n" << keys(name.substr(0, name.find('/')));
        into_view(name);
        ASSERT_TRUE(has(name)) << name;
        // Near the item's left end: wide rows may run under the panel's scroll bar.
        auto r = a().frame.item_rects.at(name);
        r[2] = std::min(r[2], r[0] + 24.0f);
        click_on(h, r);
        h.frame();
    }
    // Opens a combo box and clicks one of its entries.
    void pick(const std::string& combo, const std::string& entry) {
        click(combo);
        h.frame();
        click(combo + "/" + entry);
    }
    // Clicks a section's header at its left end, clear of anything else on its row.
    void unfold(const std::string& header) {
        ASSERT_TRUE(has(header)) << header;
        auto r = a().frame.item_rects.at(header);
        r[2] = r[0] + 40.0f;
        click_on(h, r);
        h.frame();
    }
    void open_reg() {
        a().prefs.module_switches[0] = true;
        for (int i = 0; i < 10; ++i) h.frame();
        unfold("reg/header");
    }
    // Clicks "▶ Propagate" and frames until the run has ended, by wall time.
    void propagate_and_wait() {
        click("prop/▶ Propagate");
        // On a loaded machine the run can end and be taken in within the click's own frame: it
        // either runs or has left its report.
        const auto reported = [&] {
            return a().features.prop.propagate && !a().features.prop.propagate->report.blocks.empty();
        };
        ASSERT_TRUE(a().model.jobs[reg::kPropJob] || reported()) << a().model.status.value_or("");
        const auto t0 = std::chrono::steady_clock::now();
        while (a().model.jobs[reg::kPropJob] && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(180))
            h.frame();
        ASSERT_FALSE(a().model.jobs[reg::kPropJob]);
    }
    void show_only(std::size_t sw) {
        a().prefs.module_switches.fill(false);
        a().prefs.module_switches[sw] = true;
        for (int i = 0; i < 10; ++i) h.frame();
    }
};

// The Fixed and Moving drop-downs of two series of A whose long descriptions share their first 40
// characters (B holds a third): each choice holds the whole description, the closed box shortens it by its width
// with "…" keeping its start and its end (so the two stay told apart), and its hover shows the
// whole name.
TEST_F(SectionsTest, SeriesChoicesKeepTheirWholeNames) {
    const std::string common = "Thorax_PET_image with attenuation correction";
    ASSERT_GE(common.size(), 40u);
    const std::string descs[] = {common + ", reconstructed for planning at 2 mm",
                                 common + ", reconstructed for planning at 4 mm"};
    h.start();
    a().model.slots[0].study = one_series_study("1.1");
    auto& st = *a().model.slots[0].study;
    st.series = {series_info("p0"), series_info("p1")};
    st.series[0].description = descs[0];
    st.series[1].description = descs[1];
    a().model.slots[1].study = one_series_study("2.1");
    a().model.open[1] = true;
    open_reg();
    a().features.reg.reg_fixed = {0, 0};
    a().features.reg.reg_moving = {0, 1};
    h.frame();
    h.frame();
    const auto choices = reg::reg_choices(a());
    ASSERT_EQ(choices.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(choices[i].label, fmt::format("A · {} {}", i + 1, descs[i]));
    const auto& texts = widgets::drawn_texts();
    std::string shown[2];
    for (std::size_t i = 0; const char* combo : {"reg_fixed_image", "reg_moving_image"}) {
        ASSERT_TRUE(texts.contains(combo)) << combo << "\n" << keys("reg");
        const auto& t = texts.at(combo);
        EXPECT_EQ(t.whole, choices[i].label) << combo;
        EXPECT_NE(t.shown, t.whole) << combo << ": a 230-point box cannot hold it";
        EXPECT_NE(t.shown.find("…"), std::string::npos) << t.shown;
        EXPECT_LE(t.width, t.room + 0.5f) << t.shown;
        EXPECT_TRUE(t.shown.ends_with("mm")) << t.shown;
        shown[i++] = t.shown;
        // The hover shows the whole name.
        into_view(combo);
        rest_on(h, a().frame.item_rects.at(combo));
        h.frame();
        EXPECT_NE(widgets::shown_tip().find(descs[i - 1]), std::string::npos) << combo << ": " << widgets::shown_tip();
        ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
        h.frame();
    }
    // Told apart by more than their number.
    EXPECT_NE(shown[0].substr(shown[0].find("…")), shown[1].substr(shown[1].find("…")));
}

TEST_F(SectionsTest, GatingAndTheGroupRunRow) {
    h.start();
    a().model.slots[0].study = one_series_study("1.1");
    open_reg();
    // One image and nothing registered: only the hint.
    EXPECT_TRUE(has("reg/hint"));
    EXPECT_FALSE(has("reg_fixed_image"));

    // A 4D group of two phases and a derived image in A, nothing else loaded.
    auto& st = *a().model.slots[0].study;
    st.series = {series_info("p0"), series_info("p1"), series_info("mip")};
    fourd::FourDGroup g;
    g.name = "4D CT (2 phases + 1)";
    g.members = {{"p0", "0%", 0.0f, fourd::Role::Phase},
                 {"p1", "50%", 50.0f, fourd::Role::Phase},
                 {"mip", "MIP", std::nullopt, fourd::Role::Mip}};
    st.fourd_groups = {g};
    h.frame();
    h.frame();
    ASSERT_TRUE(has("reg_fixed_image"));
    EXPECT_TRUE(has("reg/Load two workspaces (comparison mode) first"));
    a().features.reg.reg_fixed = {0, 0};
    click("reg/▶ Register");  // greyed: nothing starts
    EXPECT_FALSE(a().model.jobs[reg::kRegJob]);

    pick("reg_fixed_image", "every phase of A: 4D CT (2 phases + 1)");
    ASSERT_EQ(a().features.reg.reg_fixed_group, (std::pair<int, std::size_t>{0, 0}));
    EXPECT_TRUE(has("reg/group run"));
    EXPECT_FALSE(has("reg/▶ Register"));
    // The group leaves: the choice is cleared on the next frame and the run row is back.
    st.fourd_groups.clear();
    h.frame();
    h.frame();
    EXPECT_FALSE(a().features.reg.reg_fixed_group);
}

TEST_F(SectionsTest, ParameterRowsFollowTheMethod) {
    load_pair();
    open_reg();
    click("reg/Parameters");
    struct Case {
        RegMethod method;
        std::vector<std::string> shown, hidden;
    };
    const Case cases[] = {
        {RegMethod::ElastixRigid,
         {"Resolutions", "Iterations/level", "Body threshold", "Samples/iter"},
         {"Mean squares", "Regularization", "B-spline grid", "Stiffness"}},
        {RegMethod::ElastixBSpline, {"Resolutions", "Samples/iter", "B-spline grid"}, {"Regularization"}},
        {RegMethod::PlastimatchBSpline,
         {"Resolutions", "Iterations/level", "Body threshold", "Mean squares", "Mutual information", "Regularization",
          "B-spline grid"},
         {"Samples/iter"}},
        {RegMethod::Landmarks, {"Stiffness"}, {"Resolutions", "Reach"}},
        {RegMethod::Given, {}, {"Resolutions", "Stiffness", "Samples/iter", "Mean squares"}},
    };
    a().features.reg.reg_levels = 4;
    a().features.reg.reg_samples = 1234;
    for (const auto& c : cases) {
        a().features.reg.reg_method = c.method;
        h.frame();
        for (const auto& n : c.shown) EXPECT_TRUE(has("reg/" + n)) << n << " " << int(c.method);
        for (const auto& n : c.hidden) EXPECT_FALSE(has("reg/" + n)) << n << " " << int(c.method);
    }
    // Values survive the method switches.
    EXPECT_EQ(a().features.reg.reg_levels, 4u);
    EXPECT_EQ(a().features.reg.reg_samples, 1234u);

    // Reach comes with a kernel other than the thin-plate spline, in the frame it is picked.
    a().features.reg.reg_method = RegMethod::Landmarks;
    h.frame();
    EXPECT_TRUE(has("reg_kernel"));
    EXPECT_FALSE(has("reg/Reach"));
    a().features.reg.landmark_kernel = registration::landmark::LandmarkKernel::Wendland;
    h.frame();
    EXPECT_TRUE(has("reg/Reach"));

    // Dragging stops at the ends of the ranges.
    a().features.reg.reg_method = RegMethod::ElastixRigid;
    h.frame();
    auto drag = [&](const std::string& name, float dx) {
        ASSERT_TRUE(has(name)) << name;
        const auto r = a().frame.item_rects.at(name);
        rest_on(h, r);
        ImGui::GetIO().MouseDown[0] = true;
        h.frame();
        for (int i = 1; i <= 20; ++i) {
            ImGui::GetIO().MousePos.x += dx / 20.0f;
            h.frame();
        }
        ImGui::GetIO().MouseDown[0] = false;
        h.frame();
    };
    drag("reg/Resolutions", 600.0f);
    EXPECT_EQ(a().features.reg.reg_levels, 5u);
    drag("reg/Body threshold", -600.0f);
    EXPECT_FLOAT_EQ(a().features.reg.reg_threshold_hu, -2000.0f);

    // The bending weight stays the metric's until it is dragged; then it is the user's.
    a().features.reg.reg_method = RegMethod::PlastimatchBSpline;
    a().features.reg.reg_metric = registration::Metric::MutualInformation;
    h.frame();
    EXPECT_FALSE(a().features.reg.reg_regularization);
    drag("reg/Regularization", -600.0f);
    ASSERT_TRUE(a().features.reg.reg_regularization);
    EXPECT_DOUBLE_EQ(*a().features.reg.reg_regularization, 0.0);
}

// The metric is a row of the dense method alone ("the only one with mutual information"): mutual
// information picked there stays with that method, and a run of a method whose rows do not show
// a metric optimises mean squares, also when its start is pressed right after the switch.
TEST_F(SectionsTest, AMetricPickedForTheDenseMethodStaysWithIt) {
    using registration::Metric;
    load_pair();
    open_reg();
    click("reg/Parameters");
    pick("reg_method", "B-spline (plastimatch)");
    ASSERT_EQ(a().features.reg.reg_method, RegMethod::PlastimatchBSpline);
    click("reg/Mutual information");
    ASSERT_EQ(a().features.reg.reg_metric, Metric::MutualInformation);
    {
        const auto p = reg::current_reg_params(a(), nullptr, false);
        EXPECT_EQ(p.metric, Metric::MutualInformation);
        EXPECT_DOUBLE_EQ(p.regularization, registration::front_end_bending_weight(Metric::MutualInformation));
    }
    // Every other method: no metric row, and its runs take mean squares with that metric's weight.
    struct Case {
        const char* entry;
        RegMethod method;
    };
    const Case cases[] = {{"B-spline (elastix)", RegMethod::ElastixBSpline},
                          {"Rigid (elastix)", RegMethod::ElastixRigid},
                          {"Landmarks (plastimatch)", RegMethod::Landmarks}};
    for (const auto& c : cases) {
        pick("reg_method", c.entry);
        ASSERT_EQ(a().features.reg.reg_method, c.method) << c.entry;
        EXPECT_FALSE(has("reg/Mutual information")) << c.entry;
        EXPECT_FALSE(has("reg/Regularization")) << c.entry;
        const auto p = reg::current_reg_params(a(), nullptr, false);
        EXPECT_EQ(p.metric, Metric::MeanSquares) << c.entry;
        EXPECT_DOUBLE_EQ(p.regularization, registration::front_end_bending_weight(Metric::MeanSquares)) << c.entry;
        // The choice itself is kept for the dense method.
        EXPECT_EQ(a().features.reg.reg_metric, Metric::MutualInformation) << c.entry;
    }
    // A propagation onto phases runs the dense method where the module's method is rigid: that
    // method's own metric and weight.
    pick("reg_method", "Rigid (elastix)");
    const auto dense = reg::reg_params_for(a(), RegMethod::PlastimatchBSpline, nullptr, true);
    EXPECT_EQ(dense.metric, Metric::MutualInformation);
    EXPECT_DOUBLE_EQ(dense.regularization, registration::front_end_bending_weight(Metric::MutualInformation));
    const auto stochastic = reg::reg_params_for(a(), RegMethod::ElastixBSpline, nullptr, true);
    EXPECT_EQ(stochastic.metric, Metric::MeanSquares);

    // The rigid run started from the section reports mean squares, and its result rows say so.
    click("reg/▶ Register");
    ASSERT_TRUE(a().model.jobs[reg::kRegJob]) << a().model.status.value_or("");
    ASSERT_TRUE(wait_reg());
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(a().model.registration);
    EXPECT_EQ(a().model.registration->outcome.metric, Metric::MeanSquares);
    bool shown = false;
    for (const auto& [row, value] : reg::result_facts(a()))
        if (row == "Metric ▶") shown = value.starts_with("MSD ");
    EXPECT_TRUE(shown);

    // Back on the dense method the choice is on screen again.
    pick("reg_method", "B-spline (plastimatch)");
    EXPECT_TRUE(has("reg/Mutual information"));
    EXPECT_EQ(reg::current_reg_params(a(), nullptr, false).metric, Metric::MutualInformation);
}

TEST_F(SectionsTest, LandmarkPairsFromTheTwoCrosshairs) {
    load_pair();
    open_reg();
    a().features.reg.reg_method = RegMethod::Landmarks;
    h.frame();
    EXPECT_TRUE(has("reg/Landmarks (0)"));
    EXPECT_TRUE(has("reg/No pairs yet."));

    // The refusals.
    a().features.reg.reg_moving = {0, 0};
    a().features.reg.reg_fixed = {0, 0};
    reg::RegRequests rq;
    rq.add_pair = true;
    reg::apply_reg_requests(a(), rq);
    EXPECT_EQ(a().model.refusal,
              "Landmarks are picked with the two crosshairs, one per workspace: load the moving image in "
              "the other workspace for that.");
    a().features.reg.reg_moving = {1, 0};
    auto saved = std::move(a().model.slots[1].study);
    a().model.slots[1].study.reset();
    reg::apply_reg_requests(a(), rq);
    EXPECT_EQ(a().model.refusal, "Load both workspaces before placing landmarks");
    EXPECT_TRUE(a().features.reg.landmarks.empty());
    a().model.slots[1].study = std::move(saved);
    h.frame();

    // Three pairs from the cursors, in patient millimetres.
    const auto& va = *a().model.slots[0].study->volume;
    const auto& vb = *a().model.slots[1].study->volume;
    const std::array<std::array<double, 3>, 4> at{{{20, 20, 5}, {40, 25, 8}, {30, 45, 12}, {25, 30, 3}}};
    for (std::size_t i = 0; i < 3; ++i) {
        a().model.slots[0].cursor = at[i];
        a().model.slots[1].cursor = {at[i][0] + 1, at[i][1], at[i][2]};
        click("reg/➕ Add pair");
    }
    ASSERT_EQ(a().features.reg.landmarks.size(), 3u);
    EXPECT_EQ(a().features.reg.landmarks[1].label, "L2");
    const auto p = va.grid().position(40, 25, 8);
    EXPECT_NEAR(a().features.reg.landmarks[1].fixed.x, p.x, 1e-9);
    EXPECT_NEAR(a().features.reg.landmarks[1].fixed.z, p.z, 1e-9);
    EXPECT_NEAR(a().features.reg.landmarks[1].moving.x, vb.grid().position(41, 25, 8).x, 1e-9);
    EXPECT_TRUE(has("reg/Landmarks (3)"));

    // A Gaussian warp through the three pairs: each row shows its residual, a fourth hides them.
    // Three pairs 1 mm off do not lay the structures both images hold by name on their own
    // contours, and the landing check would hold the run: B's are renamed, no pair is checked.
    for (auto& set : a().model.slots[1].study->structure_sets)
        for (auto& roi : set.rois) roi.name += " (B)";
    a().features.reg.landmark_kernel = registration::landmark::LandmarkKernel::Gaussian;
    click("reg/▶ Register");
    ASSERT_TRUE(wait_reg());
    ASSERT_TRUE(a().model.registration) << a().model.status.value_or("");
    h.frame();
    for (const char* l : {"L1", "L2", "L3"}) EXPECT_TRUE(has(std::string("reg/residual ") + l)) << l;
    a().model.slots[0].cursor = at[3];
    a().model.slots[1].cursor = at[3];
    click("reg/➕ Add pair");
    h.frame();
    EXPECT_FALSE(has("reg/residual L1"));
    // Removal keeps the labels of the pairs after it.
    click("reg/🗑 L1");
    ASSERT_EQ(a().features.reg.landmarks.size(), 3u);
    EXPECT_EQ(a().features.reg.landmarks[0].label, "L2");
    EXPECT_EQ(a().features.reg.landmarks[2].label, "L4");
    click("reg/Clear all");
    EXPECT_TRUE(a().features.reg.landmarks.empty());
}

TEST_F(SectionsTest, RequestsApplyInTheirOrderAndTheResultRows) {
    load_pair();
    install(truth());
    open_reg();
    ASSERT_TRUE(has("reg/result"));
    // A sound run shows no warning; the run's own warnings each get a line under the result.
    EXPECT_FALSE(has("reg/warning 0"));
    a().model.registration->outcome.warnings = {
        registration::no_improvement_warning(registration::Metric::MeanSquares, 812.4, 812.4),
        registration::folding_warning(0.0042)};
    a().frame.item_rects.clear();
    h.frame();
    EXPECT_TRUE(has("reg/warning 0"));
    EXPECT_TRUE(has("reg/warning 1"));
    EXPECT_FALSE(has("reg/warning 2"));
    a().model.registration->outcome.warnings.clear();
    // A clear and a score in one frame: the clear comes first, so nothing is scored.
    {
        reg::RegRequests rq;
        rq.clear_registration = true;
        rq.score = true;
        reg::apply_reg_requests(a(), rq);
        EXPECT_FALSE(a().model.registration);
        EXPECT_EQ(a().display.reg_view_mode, 0);
    }
    // A typed matrix with C fixed and only A and C open pairs C with A; its facts leave three cells empty.
    a().model.slots[2].study = a().model.slots[0].study;
    a().model.open = {true, false, true, false};
    a().features.reg.reg_fixed = {2, 0};
    a().features.reg.reg_matrix.use_matrix = true;
    a().features.reg.reg_matrix.matrix.m[3] = 5.0;
    {
        reg::RegRequests rq;
        rq.apply_matrix = true;
        reg::apply_reg_requests(a(), rq);
    }
    ASSERT_TRUE(a().model.registration);
    EXPECT_EQ(a().model.registration->fixed_slot, 2);
    EXPECT_EQ(a().model.registration->moving_slot, 0);
    EXPECT_EQ(a().model.registration->outcome.method, RegMethod::Given);
    for (const auto& [row, value] : reg::result_facts(a())) {
        if (row == "Metric ▶" || row == "Iters" || row == "t, s") {
            EXPECT_EQ(value, "") << row;
        } else if (row == "Method") {
            EXPECT_EQ(value, "Given - a transform matrix, not a recovered one");
        }
    }
    // Only A open and A fixed: nothing to pair with.
    a().model.open = {true, false, false, false};
    a().model.slots[2].study.reset();
    a().features.reg.reg_fixed = {0, 0};
    a().model.status.reset();
    {
        reg::RegRequests rq;
        rq.apply_matrix = true;
        reg::apply_reg_requests(a(), rq);
    }
    EXPECT_EQ(a().model.refusal, "A transform pairs two workspaces; open another one first.");
    a().model.open = {true, true, false, false};

    // A rigid result: "Deformation only" is greyed out; the eye of a phase toggles; clearing a
    // phase keeps the group.
    install(truth());
    h.frame();
    click("reg/Vector field");
    ASSERT_TRUE(has("reg/Deformation only"));
    click("reg/Deformation only");
    EXPECT_FALSE(a().features.reg.field_deform_only);

    reg::GroupRegistration g;
    g.label = "4D";
    g.source_ws = 1;
    g.phases.push_back({"0%", "u0", "rigid", truth(),
                        reg::RegFigures{"MSD", 100, 10, 30, 1.5, {registration::folding_warning(0.0042)}}});
    a().features.prop.group_registration = g;
    a().model.registration->note = "4D · 0%";
    a().display.field_show = true;
    h.frame();
    ASSERT_TRUE(has("reg/phase 0%"));
    // A phase's own warnings each get a line under the phases.
    EXPECT_TRUE(has("reg/phase warning 0% 0"));
    EXPECT_FALSE(has("reg/phase warning 0% 1"));
    {
        reg::RegRequests rq;  // what "👁 on the views" asks: the field hidden, the phase kept
        rq.hide_phase = true;
        reg::apply_reg_requests(a(), rq);
    }
    EXPECT_FALSE(a().display.field_show);
    EXPECT_TRUE(a().model.registration);
    click("reg/Clear registration");
    EXPECT_FALSE(a().model.registration);
    EXPECT_TRUE(a().features.prop.group_registration);
    h.frame();
    EXPECT_TRUE(has("reg/Clear group registration"));
    // Not a phase: everything goes.
    install(truth());
    a().features.reg.reg_fixed_group = std::pair{0, std::size_t{0}};
    h.frame();
    click("reg/Clear registration");
    EXPECT_FALSE(a().features.prop.group_registration);
    EXPECT_FALSE(a().features.reg.reg_fixed_group);
}

TEST_F(SectionsTest, SaveAsDicomWritesTheWholeMapping) {
    load_pair();
    // A deforming registration: the truth's rigid motion plus a landmark warp.
    const auto& va = *a().model.slots[0].study->volume;
    std::vector<registration::landmark::LandmarkPair> pairs;
    for (const auto& c : {std::array<double, 3>{20, 20, 5}, {40, 25, 8}, {30, 45, 12}}) {
        const auto pf = va.grid().position(c[0], c[1], c[2]);
        pairs.push_back({"L", pf, pf + geometry::Vec3{1.0, -2.0, 1.5}});
    }
    registration::landmark::LandmarkOptions lo;
    lo.kernel = registration::landmark::LandmarkKernel::Gaussian;
    auto warp = registration::landmark::solve(pairs, lo);
    ASSERT_TRUE(warp) << warp.error().root();
    install(std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 5, -3, 0}, {}), registration::Warp(std::move(*warp)))));
    a().model.registration->outcome.method = RegMethod::Landmarks;
    // The views show the deformation alone.
    a().features.reg.field_deform_only = true;
    reg::rebuild_field(a());
    ASSERT_TRUE(wait_reg());
    open_reg();
    click("reg/Vector field");
    const auto out = tmp / "out" / "deformable_registration.dcm";
    fs::create_directories(out.parent_path());
    h.shell.save_answers.push_back(out);
    h.shell.path_answers.push_back(out);
    click("reg/💾 Save as DICOM");
    for (int i = 0; i < 5 && !fs::exists(out); ++i) h.frame();
    ASSERT_TRUE(fs::exists(out)) << a().model.status.value_or("");
    EXPECT_EQ(a().model.notice, "✔ Deformation field written to " + out.string());
    EXPECT_FALSE(a().model.status);
    EXPECT_TRUE(std::find(h.shell.dialog_titles.begin(), h.shell.dialog_titles.end(),
                          "Save the deformation field as DICOM") != h.shell.dialog_titles.end());
    EXPECT_TRUE(std::find(h.shell.save_suggestions.begin(), h.shell.save_suggestions.end(),
                          "deformable_registration.dcm") != h.shell.save_suggestions.end());
    // Nothing but the object is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(qrv::testing::dciodvfy_lines(out, "Error"), std::vector<std::string>{});

    // Read back: the whole mapping (rigid part included) on the displayed lattice.
    auto back = extras::load_reg(out);
    ASSERT_TRUE(back) << back.error().root();
    ASSERT_TRUE(back->deformation);
    const auto whole =
        reg::sample_field(va, *a().model.registration->transform, nullptr, false, a().display.field_spacing_mm);
    ASSERT_EQ(back->deformation->dims, whole.dims);
    double worst = 0.0;
    for (std::size_t i = 0; i < whole.displacements.size(); ++i) {
        const auto d = back->deformation->displacements[i] - whole.displacements[i];
        worst = std::max(worst, std::sqrt(d.dot(d)));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(std::abs(whole.displacements[0].x - a().model.registration->field->displacements[0].x), 1.0);
    // The object names this system's engine, never another program.
    const auto dump =
        qrv::testing::run_command("dcmdump +P ContentDescription +P ContentLabel " + qrv::testing::quoted(out));
    EXPECT_NE(dump.output.find("Quorvia landmark warp (RBF)"), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("plastimatch"), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("elastix"), std::string::npos) << dump.output;

    // A writer failure is reported.
    const auto bad = tmp / "missing" / "x.dcm";
    auto w = reg::save_field_as_dicom(a(), bad);
    ASSERT_FALSE(w);
    h.shell.save_answers.push_back(bad);
    h.shell.path_answers.push_back(bad);
    a().model.notice.reset();
    click("reg/💾 Save as DICOM");
    h.frame();
    EXPECT_EQ(a().model.status, fmt::format("Writing the field failed: {:#}", w.error()));
}

TEST(MatrixEditor, TextInverseAndDeterminant) {
    Mat4 m;
    m.m = {0.5, -0.25, 0.125, 10, 0.1, 0.9, 0.2, -5, -0.3, 0.05, 1.1, 2, 0, 0, 0, 1};
    const auto back = Mat4::from_text(m.to_text());
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(back->m[i], m.m[i], 5e-7);
    const std::pair<std::string, std::optional<double>> texts[] = {
        {"[[1, 0, 0, 5]; [0, 1, 0, 0]; [0, 0, 1, 0]; [0, 0, 0, 1]]", 5.0},
        {"1 0 0 5\n0 1 0 0\n0 0 1 0\n0 0 0", std::nullopt},
        {"1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1 7", std::nullopt},
        {"1 0 0 5 0 1 0 0 word 0 0 1 0 0 0 0 1", 5.0},
    };
    for (const auto& [t, shift] : texts) {
        const auto r = Mat4::from_text(t);
        ASSERT_EQ(r.has_value(), shift.has_value()) << t;
        if (r) {
            EXPECT_DOUBLE_EQ(r->m[3], *shift) << t;
        }
    }
    Mat4 shift;
    shift.m[3] = 10;
    shift.m[7] = -5;
    shift.m[11] = 2;
    const auto inv = reg::affine_inverse(shift);
    ASSERT_TRUE(inv);
    EXPECT_DOUBLE_EQ(inv->m[3], -10);
    EXPECT_DOUBLE_EQ(inv->m[7], 5);
    EXPECT_DOUBLE_EQ(inv->m[11], -2);
    const auto twice = reg::affine_inverse(*reg::affine_inverse(m));
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(twice->m[i], m.m[i], 1e-12);
    Mat4 flat;
    flat.m[10] = 0.0;
    EXPECT_FALSE(reg::affine_inverse(flat));
}

TEST_F(SectionsTest, MatrixEditorCopyPasteInvertAndTheReadOnlyRow) {
    load_pair();
    install(truth());
    open_reg();
    click("reg/Transform matrix");
    auto& e = a().features.reg.reg_matrix;
    // Off: the grid mirrors the registration's rigid part, and nothing edits it.
    EXPECT_NEAR(e.matrix.m[3], 5.0, 1e-9);
    EXPECT_NEAR(e.matrix.m[7], -3.0, 1e-9);
    click("reg_matrix/Identity");
    EXPECT_NEAR(e.matrix.m[3], 5.0, 1e-9);
    click("reg_matrix/use");
    ASSERT_TRUE(e.use_matrix);
    click("reg_matrix/Invert");
    EXPECT_NEAR(e.matrix.m[3], -5.0, 1e-9);
    EXPECT_NEAR(e.matrix.m[7], 3.0, 1e-9);
    click("reg_matrix/📋 Copy");
    EXPECT_EQ(h.shell.clipboard, e.matrix.to_text());
    // A paste of 17 numbers changes nothing; one of 16 in brackets does.
    const Mat4 before = e.matrix;
    ImGui::SetClipboardText("1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1 9");
    click("reg_matrix/📥 Paste");
    EXPECT_EQ(e.matrix, before);
    ImGui::SetClipboardText("[1, 0, 0, 5; 0, 1, 0, 0; 0, 0, 1, 0; 0, 0, 0, 1]");
    click("reg_matrix/📥 Paste");
    EXPECT_DOUBLE_EQ(e.matrix.m[3], 5.0);
    EXPECT_DOUBLE_EQ(e.matrix.m[7], 0.0);
    // The fourth row does not take typing.
    click("reg_matrix/cell 3 0");
    ImGui::GetIO().AddInputCharacter('7');
    h.frame();
    h.frame();
    EXPECT_DOUBLE_EQ(e.matrix.m[12], 0.0);
    // A singular matrix has no inverse: Invert is inert.
    e.matrix.m[0] = 0.0;
    h.frame();
    click("reg_matrix/Invert");
    EXPECT_DOUBLE_EQ(e.matrix.m[0], 0.0);
    EXPECT_DOUBLE_EQ(e.matrix.m[3], 5.0);
    // Applied: the typed numbers become the registration.
    e.matrix.m[0] = 1.0;
    h.frame();
    click("reg/▶ Apply as the registration");
    ASSERT_TRUE(a().model.registration);
    EXPECT_EQ(a().model.registration->outcome.method, RegMethod::Given);
    EXPECT_NEAR(a().model.registration->transform->map({0, 0, 0}).x, 5.0, 1e-9);
}

TEST_F(SectionsTest, PropagationRowsFollowTheRegistrationAndTheTarget) {
    load_pair();
    install(truth());
    show_only(2);
    unfold("prop/header");
    auto& d = *a().features.prop.propagate;
    (void)d;
    // Through the registration: two sources, each marked; the far side names the other image.
    click("prop_src");
    h.frame();
    const auto choices = reg::reg_choices(a());
    std::vector<std::string> srcs;
    for (const auto& [name, r] : a().frame.item_rects)
        if (name.rfind("prop_src/", 0) == 0) srcs.push_back(name);
    ASSERT_EQ(srcs.size(), 2u);
    EXPECT_TRUE(srcs[0].ends_with(" · fixed") || srcs[0].ends_with(" · moving")) << srcs[0];
    click("prop_src/" + choices[1].label + " · moving");
    h.frame();
    const auto [fd, md] = a().model.registration->describe(a().model.slots);
    click("prop_target");
    h.frame();
    EXPECT_TRUE(has("prop_target/" + fd + " (fixed image)")) << keys("prop_target");
    click("prop_target/" + fd + " (fixed image)");
    EXPECT_TRUE(has("prop/▶ Propagate"));

    // Close gaps: 2 mm when ticked, 0 when unticked.
    click("prop/close gaps");
    EXPECT_DOUBLE_EQ(a().features.prop.propagate->options.close_mm, 2.0);
    EXPECT_TRUE(has("prop/close mm"));
    click("prop/close gaps");
    EXPECT_DOUBLE_EQ(a().features.prop.propagate->options.close_mm, 0.0);

    // Refinement is live through the registration: "Whole image" shown, its list starts with
    // "No refinement"; a region brings Margin and the note.
    click("prop/Refine locally first");
    EXPECT_FALSE(has("prop/refine reason"));
    click("prop_region");
    h.frame();
    EXPECT_TRUE(has("prop_region/No refinement"));
    std::string region;
    for (const auto& [name, r] : a().frame.item_rects)
        if (name.rfind("prop_region/▣", 0) == 0) region = name;
    ASSERT_FALSE(region.empty());
    click(region);
    EXPECT_TRUE(has("prop/refine note"));

    // No registration: the target falls back to the first series choice, registered on the spot.
    a().model.registration.reset();
    h.frame();
    h.frame();
    EXPECT_TRUE(std::holds_alternative<reg::SeriesTarget>(a().features.prop.propagate->target));
    EXPECT_TRUE(has("prop/▶ Register and propagate"));
    EXPECT_TRUE(has("prop/refine reason"));
}

TEST_F(SectionsTest, GroupDestinationsAnchorAndReuse) {
    h.start();
    a().model.slots[0].study = one_series_study("s0");
    auto& st = *a().model.slots[0].study;
    st.structure_sets.push_back(structure_set("RS", "s0", "rs1", {square_roi("Heart", 2, 2, 8, 8, {0, 1, 2})}));
    a().model.slots[1].study = one_series_study("p0");
    a().model.open[1] = true;
    auto& dst = *a().model.slots[1].study;
    dst.series = {series_info("p0"), series_info("p1"), series_info("p2")};
    fourd::FourDGroup g;
    g.name = "4D CT (3 phases)";
    g.members = {{"p0", "0%", 0.0f, fourd::Role::Phase},
                 {"p1", "30%", 30.0f, fourd::Role::Phase},
                 {"p2", "60%", 60.0f, fourd::Role::Phase}};
    dst.fourd_groups = {g};
    show_only(2);
    unfold("prop/header");
    // No registration: the target is the first group.
    ASSERT_TRUE(std::holds_alternative<reg::GroupTarget>(a().features.prop.propagate->target));
    EXPECT_TRUE(has("prop/▶ Register and propagate to 3 phases"));
    // One phase counts as one.
    pick("prop_target", "B: 4D CT · 30%");
    EXPECT_TRUE(has("prop/▶ Register and propagate to 1 phase"));
    // Registered already from this source: reused.
    reg::GroupRegistration gr;
    gr.label = "4D CT";
    gr.source_ws = 0;
    gr.source_uid = "s0";
    gr.dest_ws = 1;
    gr.group = 0;
    a().features.prop.group_registration = gr;
    h.frame();
    EXPECT_TRUE(has("prop/▶ Propagate to 1 phase"));
    // An anchor refills its name and turns the run into an anchored one.
    click("prop/Anchor on a structure");
    pick("prop_anchor", "Heart");
    h.frame();
    EXPECT_EQ(a().features.prop.propagate->anchor_name, "Heart_prop");
    EXPECT_TRUE(has("prop/▶ Anchor and propagate to 1 phase"));
    a().features.prop.propagate->anchor_name.clear();
    h.frame();
    EXPECT_EQ(a().features.prop.propagate->anchor_name, "Heart_prop");
    // Local refinement is greyed for destinations registered on the spot.
    click("prop/Refine locally first");
    EXPECT_TRUE(has("prop/refine reason"));
}

TEST_F(SectionsTest, ARunShowsOnlyItsProgressAndCancelChangesNothing) {
    load_pair();
    install(truth());
    open_reg();
    // Refine needs a method that refines: the rigid pick leaves it inert.
    click("reg/▶ Refine");
    EXPECT_FALSE(a().model.jobs[reg::kRegJob]);
    const auto before = a().model.registration->transform;
    a().features.reg.reg_iterations = 5000;
    click("reg/▶ Register");
    ASSERT_TRUE(a().model.jobs[reg::kRegJob]);
    h.frame();
    EXPECT_TRUE(has("reg/Cancel"));
    EXPECT_FALSE(has("reg_fixed_image"));
    EXPECT_FALSE(has("reg/result"));
    click("reg/Cancel");
    ASSERT_TRUE(wait_reg());
    ASSERT_TRUE(a().model.registration);
    EXPECT_EQ(a().model.registration->transform, before);
    EXPECT_FALSE(a().model.status);
    EXPECT_TRUE(has("reg_fixed_image"));
}

// The bar of a running registration moves: the fill it draws, read on every frame of a rigid +
// B-spline run started from the section, rises through the levels and stages, never falls back,
// and is full when the run is done.
TEST_F(SectionsTest, ARunsProgressBarRises) {
    load_pair();
    open_reg();
    pick("reg_method", "B-spline (elastix)");
    // A short run still steps through every level and stage; the bar, not the fit, is under test.
    a().features.reg.reg_iterations = 60;
    click("reg/▶ Register");
    ASSERT_TRUE(a().model.jobs[reg::kRegJob]) << a().model.status.value_or("");
    const auto progress = a().model.jobs[reg::kRegJob]->progress;
    std::vector<float> fills;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (a().model.jobs[reg::kRegJob] && std::chrono::steady_clock::now() < end) {
        fills.push_back(widgets::job_lines(*progress, {}).fill);
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(a().model.jobs[reg::kRegJob]) << "the run did not end in time";
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(a().model.registration);
    EXPECT_TRUE(std::is_sorted(fills.begin(), fills.end()));
    std::vector<float> inside;
    for (const float f : fills)
        if (f > 0.0f && f < 1.0f && (inside.empty() || f > inside.back())) inside.push_back(f);
    // Frames come every few milliseconds and the run takes seconds: many steps are seen.
    EXPECT_GE(inside.size(), 5u) << fmt::format("{}", fmt::join(fills, " "));
    EXPECT_FLOAT_EQ(progress->fraction(), 1.0f);
}

// The phantom onto itself from the identity: the start already matches exactly, so the run has
// nothing to improve and nothing to warn of. It is applied as the sound result it is, not held as
// failed.
TEST_F(SectionsTest, ARunFromAnExactMatchIsAppliedWithoutAWarning) {
    h.start(plain_phantom_dir(), plain_phantom_dir());
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a().model.slots[0].has_volume() && a().model.slots[1].has_volume());
    open_reg();
    pick("reg_init", "Identity");
    ASSERT_TRUE(std::holds_alternative<reg::InitIdentity>(a().features.reg.reg_init));
    click("reg/▶ Register");
    ASSERT_TRUE(a().model.jobs[reg::kRegJob] || a().model.registration) << a().model.status.value_or("");
    ASSERT_TRUE(wait_reg());
    EXPECT_FALSE(a().features.reg.held);
    ASSERT_TRUE(a().model.registration) << a().model.status.value_or("");
    const auto& o = a().model.registration->outcome;
    EXPECT_FALSE(o.failed);
    EXPECT_TRUE(o.warnings.empty()) << fmt::format("{}", fmt::join(o.warnings, " | "));
    h.frame();
    EXPECT_TRUE(has("reg/result"));
    EXPECT_FALSE(has("reg/held"));
    EXPECT_FALSE(has("reg/warning 0"));
}

TEST_F(SectionsTest, PropagateThroughTheRegistrationAndCopyTheReport) {
    load_pair();
    install(truth());
    reg::aim_propagate_module(a(), 1, reg::SetPick{reg::SetPick::Kind::Rois, 0}, {1});
    show_only(2);
    unfold("prop/header");
    EXPECT_FALSE(has("prop/📋 Copy"));
    ASSERT_NO_FATAL_FAILURE(propagate_and_wait());
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_FALSE(a().features.prop.propagate->report.blocks.empty());
    h.frame();
    click("prop/📋 Copy");
    EXPECT_EQ(h.shell.clipboard, a().features.prop.propagate->report.to_tsv());
    // No group registration: no phase buttons and no deformation-only box.
    EXPECT_FALSE(has("prop/deformation only"));
}

// A run whose checks failed is held: no ✔, its warnings first, and neither the fusion nor a
// propagation gets it until it is accepted. Accepted, it keeps its failed mark, and the
// propagation's "Using:" rows and the report of a run through it repeat its warnings. Notes fail
// nothing.
TEST_F(SectionsTest, AFailedRunIsHeldUntilAcceptedAndItsWarningsFollowIt) {
    load_pair();
    open_reg();
    const std::vector<std::string> warned{
        registration::no_improvement_warning(registration::Metric::MeanSquares, 812.4, 812.4),
        registration::folding_warning(0.0042)};
    const std::vector<std::string> noted{"the images are of different kinds: mutual information is used"};
    struct Case {
        const char* what;
        bool failed;
        std::vector<std::string> warnings;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"notes only: a success", false, {}, noted},
        {"a warning but not failed", false, {warned[1]}, {}},
        {"failed", true, warned, noted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a().model.registration.reset();
        a().features.reg.held.reset();
        a().display.reg_view_mode = 0;
        auto o = outcome(truth());
        o.result.failed = c.failed;
        o.verdict = c.failed ? reg_service::Verdict::Failed : reg_service::Verdict::Sound;
        o.result.warnings = c.warnings;
        o.result.notes = c.notes;
        reg::receive_registration(a(), std::move(o));
        a().frame.item_rects.clear();
        h.frame();
        EXPECT_EQ(a().model.registration.has_value(), !c.failed);
        EXPECT_EQ(a().features.reg.held.has_value(), c.failed);
        EXPECT_EQ(a().display.reg_view_mode, c.failed ? 0 : 1) << "the fusion";
        EXPECT_EQ(has("reg/result"), !c.failed) << "the ✔ heading";
        EXPECT_EQ(has("reg/held"), c.failed) << "the failed heading";
        EXPECT_EQ(has("reg/Accept"), c.failed);
        EXPECT_FALSE(has("reg/result failed"));
        for (std::size_t i = 0; i <= c.warnings.size(); ++i)
            EXPECT_EQ(has(fmt::format("reg/warning {}", i)), i < c.warnings.size()) << i;
        EXPECT_EQ(has("reg/note 0"), !c.notes.empty());
        EXPECT_FALSE(has(fmt::format("reg/note {}", c.notes.size())));
    }
    // The held run: its warnings right under its heading, before the choice.
    const auto top = [&](const std::string& n) { return a().frame.item_rects.at(n)[1]; };
    EXPECT_LT(top("reg/held"), top("reg/warning 0"));
    EXPECT_LT(top("reg/warning 1"), top("reg/Accept"));
    // Nothing to propagate through yet: the propagation section knows of no registration.
    reg::aim_propagate_module(a(), 1, reg::SetPick{reg::SetPick::Kind::Rois, 0}, {1});
    a().prefs.module_switches[0] = true;
    for (int i = 0; i < 5; ++i) h.frame();
    unfold("prop/header");
    EXPECT_TRUE(has("prop/destination note"));
    EXPECT_FALSE(has("prop/using failed"));

    click("reg/Accept");
    a().features.prop.propagate->target = reg::RegistrationOther{};  // the series the section fell back on
    h.frame();
    ASSERT_TRUE(a().model.registration);
    EXPECT_FALSE(a().features.reg.held);
    EXPECT_TRUE(a().model.registration->outcome.failed);
    EXPECT_EQ(a().display.reg_view_mode, 1);
    EXPECT_TRUE(has("reg/result failed"));
    EXPECT_FALSE(has("reg/result"));
    EXPECT_TRUE(has("reg/warning 1"));
    EXPECT_TRUE(has("prop/using failed"));
    EXPECT_TRUE(has("prop/using warning 0"));
    EXPECT_TRUE(has("prop/using warning 1"));
    EXPECT_FALSE(has("prop/using warning 2"));
    ASSERT_NO_FATAL_FAILURE(propagate_and_wait());
    const auto& rep = a().features.prop.propagate->report;
    ASSERT_EQ(rep.blocks.size(), 1u);
    ASSERT_TRUE(rep.blocks[0].reg);
    EXPECT_EQ(rep.blocks[0].reg->warnings,
              (std::vector<std::string>{std::string(reg::kFailedChecks), warned[0], warned[1]}));
}

TEST_F(SectionsTest, TheTransferWindowUsesTheSharedMatrixEditor) {
    load_pair();
    a().features.transfer = transfer_win::TransferDialog{};
    a().features.transfer->src_ws = 0;
    a().features.transfer->dst_ws = 1;
    for (int i = 0; i < 3; ++i) h.frame();
    ASSERT_TRUE(has("transfer_matrix/use"));
    // Off: the grid shows the proposal (none yet: the identity); ticked, the numbers are edited.
    EXPECT_TRUE(a().features.transfer_matrix.matrix.is_identity());
    click("transfer_matrix/use");
    EXPECT_TRUE(a().features.transfer_matrix.use);
    ImGui::SetClipboardText("1 0 0 30  0 1 0 0  0 0 1 0  0 0 0 1");
    click("transfer_matrix/📥 Paste");
    EXPECT_DOUBLE_EQ(a().features.transfer_matrix.matrix.m[3], 30.0);
}

TEST_F(SectionsTest, TheTreesPropagateOpensTheSectionWithTheItemsTicked) {
    load_pair();
    install(truth());
    ItemAction act{ItemAction::Propagate{{1}, SetRef{1, 0, false}}};
    sets::apply_item_action(a(), act);
    EXPECT_TRUE(a().prefs.module_switches[2]);
    ASSERT_TRUE(a().features.prop.propagate);
    const auto& d = *a().features.prop.propagate;
    EXPECT_EQ(d.source_ws, 1);
    ASSERT_TRUE(d.set);
    ASSERT_GT(d.picked.size(), 1u);
    EXPECT_TRUE(d.picked[1]);
    EXPECT_FALSE(d.picked[0]);
}

}  // namespace
}  // namespace qrv::app::testing
