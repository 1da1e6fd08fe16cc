// The Image simulation section: its source and target choices, the sigma's range, one job per
// click, the "Ground truth" line, and the installed study, which equals the simulation run
// directly and replaces what the target held.
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/frame/module_contexts.hpp"
#include "app/modules/panel.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using geometry::Vec3;

// A gradient volume with one square contour, on an oblique-free lattice off the origin.
loader::LoadedStudy gradient_study(std::string patient = "SIM^SOURCE") {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {24, 20, 10};
    v->spacing = {1.5, 1.5, 3.0};
    v->origin = {-20.0, -15.0, 40.0};
    v->frame_of_reference_uid = "1.2.3.4";
    v->voxels.assign(24 * 20 * 10, 0);
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t j = 0; j < 20; ++j)
            for (std::size_t i = 0; i < 24; ++i)
                v->voxels[(k * 20 + j) * 24 + i] = static_cast<int16_t>(i * 40 + j * 7 + k * 100 - 500);
    v->update_range();
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].modality = "CT";
    st.series[0].series_instance_uid = "1.2.3.5";
    st.meta.patient_name = std::move(patient);
    rtstruct::StructureSet set;
    set.label = "RS";
    set.referenced_series_uid = "1.2.3.5";
    rtstruct::Roi roi;
    roi.name = "Box";
    roi.contours.push_back({{{-10.0, -5.0, 49.0}, {5.0, -5.0, 49.0}, {5.0, 8.0, 49.0}, {-10.0, 8.0, 49.0}}});
    set.rois.push_back(roi);
    st.structure_sets.push_back(set);
    return st;
}

class ModulesSimTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        a().prefs.module_switches[1] = true;
    }
    ViewerApp& a() { return h.app(); }
    modules::SimState& sim() { return a().features.modules_ui.sim; }
    // Draws the section unfolded in the harness's section window.
    void draw_section() {
        h.sections = [](ViewerApp& app) {
            ImGui::SetNextItemOpen(true, ImGuiCond_Always);
            modules::simulation_section(simulation_context(app));
        };
        h.frame();
    }
    const std::array<float, 4>& rect(const std::string& name) {
        static const std::array<float, 4> none{-100.0f, -100.0f, -90.0f, -90.0f};
        const auto it = a().frame.item_rects.find(name);
        EXPECT_NE(it, a().frame.item_rects.end()) << name;
        return it == a().frame.item_rects.end() ? none : it->second;
    }
    // Frames until the simulation job has ended (by wall time).
    bool wait_job(double seconds = 120.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (a().model.jobs[modules::kSimulationJob]) {
            if (std::chrono::steady_clock::now() > until) return false;
            h.frame();
        }
        return true;
    }
};

TEST_F(ModulesSimTest, TargetChoices) {
    a().model.slots[0].study = gradient_study();
    a().model.open = {true, true, false, false};
    EXPECT_EQ(modules::sim_sources(a().model), (std::vector<int>{0, 1}));
    EXPECT_EQ(modules::sim_targets(a().model, 0), (std::vector<int>{1, 2}));
    a().model.open = {true, true, true, true};
    EXPECT_EQ(modules::sim_targets(a().model, 0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(modules::sim_sources(a().model), (std::vector<int>{0, 1, 2, 3}));

    // Choosing the target as source moves the target to the first other candidate at once.
    a().model.open = {true, true, false, false};
    sim().source = 1;
    sim().target = 1;
    draw_section();
    EXPECT_EQ(sim().target, 0);
    sim().source = 0;
    draw_section();
    EXPECT_EQ(sim().target, 1);
}

TEST_F(ModulesSimTest, SectionNeedsAStudyAndSigmaStaysInRange) {
    draw_section();
    EXPECT_EQ(a().frame.item_rects.count("sim generate"), 0u) << "no study anywhere: no section";
    a().model.slots[0].study = gradient_study();
    draw_section();
    ASSERT_EQ(a().frame.item_rects.count("sim generate"), 1u);

    // Drag the sigma far to the left, then far to the right: it stops at 5 and at 200.
    auto drag_sigma = [&](float dx) {
        const auto r = rect("sim sigma");
        ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) / 2.0f, (r[1] + r[3]) / 2.0f);
        h.frame();
        ImGui::GetIO().MouseDown[0] = true;
        h.frame();
        for (int i = 0; i < 20; ++i) {
            ImGui::GetIO().MousePos.x += dx / 20.0f;
            h.frame();
        }
        ImGui::GetIO().MouseDown[0] = false;
        h.frame();
        ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
    };
    drag_sigma(-400.0f);
    EXPECT_EQ(sim().params.sigma_mm, 5.0);
    drag_sigma(600.0f);
    EXPECT_EQ(sim().params.sigma_mm, 200.0);
}

TEST_F(ModulesSimTest, RefusalsAndOneJobPerClick) {
    a().model.slots[0].study = gradient_study();
    a().model.open = {true, true, false, false};
    // Source without a study.
    sim().source = 1;
    sim().target = 0;
    modules::request_simulation(simulation_context(a()));
    EXPECT_EQ(a().model.status, "Load something into workspace B first");
    EXPECT_FALSE(a().model.jobs[modules::kSimulationJob]);
    // Source equal to target: nothing at all.
    a().model.status.reset();
    sim().source = 0;
    sim().target = 0;
    modules::request_simulation(simulation_context(a()));
    EXPECT_FALSE(a().model.status);
    EXPECT_FALSE(a().model.jobs[modules::kSimulationJob]);

    // A click starts the job in the frame of the click; a second request while it runs is
    // ignored, and the section shows the progress row instead of the form.
    sim().target = 1;
    draw_section();
    click_on(h, rect("sim generate"));
    ASSERT_TRUE(a().model.jobs[modules::kSimulationJob]);
    const auto* first = a().model.jobs[modules::kSimulationJob]->receiver.get();
    const auto progress = a().model.jobs[modules::kSimulationJob]->progress;
    modules::request_simulation(simulation_context(a()));
    EXPECT_EQ(a().model.jobs[modules::kSimulationJob]->receiver.get(), first);
    ASSERT_TRUE(wait_job());
    EXPECT_FALSE(a().model.status) << *a().model.status;
    EXPECT_FLOAT_EQ(progress->fraction(), 1.0f);  // the bar ends full
    ASSERT_TRUE(a().model.slots[1].study);
}

TEST_F(ModulesSimTest, GroundTruthNamesTheCrosshairAndTheResultEqualsADirectRun) {
    a().model.slots[0].study = gradient_study();
    a().model.slots[0].cursor = {4.0, 6.0, 2.0};  // patient (-14, -6, 46)
    sim().params.bump_mm = {3.0, 0.0, -2.0};
    sim().params.sigma_mm = 30.0;
    sim().target = 2;  // C, closed: the result opens it
    modules::request_simulation(simulation_context(a()));
    ASSERT_TRUE(a().model.jobs[modules::kSimulationJob]);
    ASSERT_TRUE(sim().status);
    EXPECT_EQ(*sim().status,
              "A ▶ C: t=(10.0,-8.0,5.0)mm r=(0.0,0.0,2.0)deg bump=(3.0,0.0,-2.0)mm sigma=30 at (-14,-6,46)");
    // The form keeps its values; only the job's copy has the centre.
    EXPECT_EQ(sim().params.bump_centre_mm.x, 0.0);
    draw_section();
    ASSERT_TRUE(wait_job());
    EXPECT_TRUE(a().model.open[2]);
    ASSERT_TRUE(a().model.slots[2].study);

    simulate::SimParams p = sim().params;
    p.bump_centre_mm = {-14.0, -6.0, 46.0};
    progress::Progress progress;
    const auto direct = simulate::generate_transformed_study(*a().model.slots[0].study, p, progress);
    const auto& got = *a().model.slots[2].study;
    ASSERT_TRUE(got.volume && direct.volume);
    EXPECT_EQ(got.volume->grid().dims, direct.volume->grid().dims);
    EXPECT_TRUE(got.volume->grid().matches(direct.volume->grid()));
    EXPECT_TRUE(std::equal(got.volume->voxels.begin(), got.volume->voxels.end(), direct.volume->voxels.begin(),
                           direct.volume->voxels.end()));
    ASSERT_EQ(got.structure_sets.size(), 1u);
    ASSERT_EQ(got.structure_sets[0].rois.size(), 1u);
    const auto& a_pts = got.structure_sets[0].rois[0].contours.at(0).points;
    const auto& b_pts = direct.structure_sets[0].rois[0].contours.at(0).points;
    ASSERT_EQ(a_pts.size(), b_pts.size());
    for (std::size_t i = 0; i < a_pts.size(); ++i) {
        EXPECT_EQ(a_pts[i].x, b_pts[i].x);
        EXPECT_EQ(a_pts[i].z, b_pts[i].z);
    }
    // The line stays after the result was installed.
    draw_section();
    EXPECT_TRUE(sim().status);
}

TEST_F(ModulesSimTest, ResultReplacesTheTargetsStudy) {
    a().model.slots[0].study = gradient_study();
    auto old = gradient_study("OLD^STUDY");
    old.series.resize(2);
    old.series[1].series_instance_uid = "9.9";
    a().on_study_loaded(1, std::move(old));
    a().model.open = {true, true, false, false};
    sim().target = 1;
    modules::request_simulation(simulation_context(a()));
    draw_section();
    ASSERT_TRUE(wait_job());
    const auto& got = *a().model.slots[1].study;
    // Nothing of the old study is left: one series, the simulated one, with the source's name.
    ASSERT_EQ(got.series.size(), 1u);
    EXPECT_NE(got.series[0].series_instance_uid, "9.9");
    EXPECT_NE(got.series[0].series_instance_uid, "1.2.3.5");
    EXPECT_EQ(got.meta.patient_name, "SIM^SOURCE");
    EXPECT_EQ(got.structure_sets.size(), 1u);
    EXPECT_FALSE(a().model.status);
}

// The panel and the section through the harness program's commands, on the loaded phantom.
TEST_F(ModulesSimTest, HarnessScript) {
    const fs::path script = tmp / "sim.ui";
    std::ofstream(script) << "start\nload A " << phantom_dir().string() << "\nsettle\n"
                          << "module simulation on\nmodule dose on\nframe 2\n"
                          << "click module Image simulation\nsim target B\nsim amp 2 0 0\nsim sigma 300\n"
                          << "sim start\nsim wait\nmodules-print\nprint\n";
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(out.size(), 2u) << r.output;
    const auto& m = out[0]["modules"];
    EXPECT_EQ(m["modules_open"], nlohmann::json::parse(R"(["simulation"])"));
    EXPECT_EQ(m["drawn"], nlohmann::json::parse(R"(["Image simulation", "Dose estimation"])"));
    EXPECT_EQ(m["sim"]["sigma"], 200.0);
    EXPECT_FALSE(m["sim"]["running"].get<bool>());
    ASSERT_TRUE(m["sim"]["status"].is_string());
    EXPECT_TRUE(
        m["sim"]["status"].get<std::string>().starts_with("A ▶ B: t=(10.0,-8.0,5.0)mm r=(0.0,0.0,2.0)deg "
                                                          "bump=(2.0,0.0,0.0)mm sigma=200 at ("))
        << m["sim"]["status"];
    const auto& ws = out[1]["workspaces"];
    EXPECT_TRUE(out[1]["status"].is_null()) << out[1]["status"];
    EXPECT_TRUE(ws[1]["has_volume"].get<bool>());
    EXPECT_EQ(ws[1]["dims"], ws[0]["dims"]);
    EXPECT_EQ(ws[1]["structure_sets"], ws[0]["structure_sets"]);
}

}  // namespace
}  // namespace qrv::app::testing
