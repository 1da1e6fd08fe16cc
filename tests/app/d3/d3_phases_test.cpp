// The 3D view's phase meshing on a 10-phase 4D group whose phases each carry their own structure
// set (the target moved along y phase by phase): "Prepare phases" meshes every phase, and stepping
// through the phases then installs each phase's surfaces from the cache without a meshing job; its
// bar rises, and its Cancel keeps the phases meshed so far and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "app/frame/contexts.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "dicom/dicom_export.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

// The target's shift of phase i of n: up to 8 mm at mid-cycle.
double shift_of(int i, int n) {
    const int pct = i * 100 / n;
    return 8.0 * (1.0 - std::abs(double(pct) - 50.0) / 50.0);
}

// n phase series in one study and frame of reference, each with its own structure set.
const fs::path& phased(int n) {
    static qrv::testing::TempDir dir;
    static const fs::path out = [&] {
        const fs::path p = dir / "4d";
        gen_test_data::Ids base;
        base.study_uid = dicom_export::new_uid();
        base.frame_uid = dicom_export::new_uid();
        base.plan_uid = dicom_export::new_uid();
        base.date = "20240101";
        base.time = "120000";
        for (int i = 0; i < n; ++i) {
            gen_test_data::GenParams params;
            params.extras = false;
            params.target_shift_y = shift_of(i, n);
            gen_test_data::Ids ids = base;
            ids.ct_series_uid = dicom_export::new_uid();
            ids.rtstruct_uid = dicom_export::new_uid();
            const fs::path scratch = p / fmt::format(".s{:02d}", i);
            const fs::path folder = p / fmt::format("P{:02d}", i);
            fs::create_directories(folder);
            fs::create_directories(scratch);
            if (!gen_test_data::write_ct(scratch, params, ids, [](std::string_view) {})) throw std::runtime_error("ct");
            qrv::testing::restamp_series(scratch, folder, "", fmt::format("CT {}%", i * 100 / n), ids.ct_series_uid,
                                         base.study_uid, base.frame_uid, 100 + i);
            if (!gen_test_data::write_rtstruct(folder, params, ids)) throw std::runtime_error("rtstruct");
            fs::remove_all(scratch);
        }
        return p;
    }();
    return out;
}

class D3PhasesTest : public ViewerTest {
protected:
    D3Window* state(std::size_t ws) {
        for (auto& w : h.app().features.d3_windows)
            if (w.workspace == ws) return &w;
        return nullptr;
    }
    bool idle(std::size_t ws, double seconds = 300.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            h.frame(0.05);
            const D3Window* w = state(ws);
            if (!w) return false;
            if (!h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace) &&
                !h.app().model.jobs.at(qrv::app::kPhaseMeshJob, w->workspace) && w->meshes)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The phased study in A on its first phase, its 3D window open with the first phase's surfaces.
    void open_phases(int phases) {
        h.start();
        auto& app = h.app();
        app.model.open[0] = true;
        app.start_load(0, phased(phases));
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(play::fourd_phases(app.model.slots, 0));
        ASSERT_EQ(play::fourd_phases(app.model.slots, 0)->indices.size(), std::size_t(phases));
        play::goto_phase(play::playing(app), 0, 0);
        ASSERT_TRUE(h.settle());
        d3::open_d3_window(app, 0);
        ASSERT_TRUE(idle(0));
    }
};

TEST_F(D3PhasesTest, PreparedPhasesInstallFromTheCache) {
    constexpr int kPhases = 10;
    ASSERT_NO_FATAL_FAILURE(open_phases(kPhases));
    auto& app = h.app();
    EXPECT_EQ(d3::phase_meshes_ready(app.model, *state(0)), (std::pair<std::size_t, std::size_t>{1, kPhases}));
    d3::start_phase_meshes(app, *state(0));
    ASSERT_TRUE(h.app().model.jobs.at(qrv::app::kPhaseMeshJob, state(0)->workspace));
    ASSERT_TRUE(idle(0));
    EXPECT_EQ(d3::phase_meshes_ready(app.model, *state(0)), (std::pair<std::size_t, std::size_t>{kPhases, kPhases}));
    const std::uint64_t generation = app.model.edit_generation;
    state(0)->camera.yaw = 1.25f;
    state(0)->camera.zoom = 2.0f;
    for (int i = 0; i < kPhases; ++i) {
        play::goto_phase(play::playing(app), 0, static_cast<std::size_t>(i));
        ASSERT_TRUE(h.settle());
        h.frame(0.05);
        const D3Window* w = state(0);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace)) << "phase " << i;
        ASSERT_TRUE(w->meshes);
        const auto& set = app.model.slots[0].study->structure_sets[app.model.slots[0].set];
        const auto cur = play::current_phase(app.model.slots, 0);
        ASSERT_TRUE(cur);
        ASSERT_EQ(cur->first, std::size_t(i));
        const mesh3d::RoiMesh* target = nullptr;
        for (const auto& m : *w->meshes)
            if (m.roi_index < set.rois.size() && set.rois[m.roi_index].name == "TARGET") target = &m;
        ASSERT_NE(target, nullptr) << "phase " << i;
        double y = 0.0;
        for (const auto& p : target->positions) y += p[1];
        y /= double(target->positions.size());
        EXPECT_NEAR(y, shift_of(i, kPhases), 1.0) << "phase " << i;
        EXPECT_EQ(w->camera.yaw, 1.25f) << "a phase switch keeps the camera, phase " << i;
        EXPECT_EQ(w->camera.zoom, 2.0f) << i;
    }
    EXPECT_EQ(app.model.edit_generation, generation);  // a phase switch is no edit
    // Dissolving the group leaves one series on show: a new scene, the camera reset.
    app.model.fourd_action = FourDAction{FourDAction::Dissolve{0, 0}};
    h.frame(0.05);
    h.frame(0.05);
    ASSERT_FALSE(play::fourd_phases(app.model.slots, 0));
    ASSERT_NE(state(0), nullptr);
    EXPECT_EQ(state(0)->camera.yaw, kD3Yaw);
    EXPECT_EQ(state(0)->camera.pitch, kD3Pitch);
    EXPECT_EQ(state(0)->camera.zoom, 1.0f);
}

// Loading ten phases and meshing them takes its time: among the slow ones.
using D3PhasesSlow = D3PhasesTest;

TEST_F(D3PhasesSlow, CancelKeepsTheMeshedPhasesAndSaysSo) {
    constexpr int kPhases = 10;
    ASSERT_NO_FATAL_FAILURE(open_phases(kPhases));
    auto& app = h.app();
    d3::start_phase_meshes(app, *state(0));
    ASSERT_TRUE(h.app().model.jobs.at(qrv::app::kPhaseMeshJob, state(0)->workspace));
    const auto p = h.app().model.jobs.at(qrv::app::kPhaseMeshJob, state(0)->workspace)->progress;
    std::vector<float> seen;
    // Until the bar has moved at least once: then Cancel.
    while (h.app().model.jobs.at(qrv::app::kPhaseMeshJob, state(0)->workspace) && p->fraction() <= 0.0f) {
        h.frame(0.05);
        seen.push_back(p->fraction());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(h.app().model.jobs.at(qrv::app::kPhaseMeshJob, state(0)->workspace))
        << "the meshing ended before it could be cancelled";
    h.frame(0.05);
    ASSERT_TRUE(app.frame.item_rects.contains("d3 0 phases progress"));
    ASSERT_TRUE(app.frame.item_rects.contains("d3 0 phases cancel"));
    click_on(h, app.frame.item_rects.at("d3 0 phases cancel"));
    EXPECT_TRUE(p->cancelled());
    ASSERT_TRUE(idle(0));
    seen.push_back(p->fraction());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    const auto [ready, total] = d3::phase_meshes_ready(app.model, *state(0));
    EXPECT_GE(ready, 2u);  // the first phase and at least one meshed by the run
    EXPECT_LT(ready, total);
    ASSERT_TRUE(app.model.status);
    EXPECT_TRUE(app.model.status->starts_with("⚠ Phase meshing cancelled: ")) << *app.model.status;
    EXPECT_NE(app.model.status->find(fmt::format("{} of {} ready to play", ready, total)), std::string::npos)
        << *app.model.status;
    // Prepared again, the rest is meshed and every phase is ready.
    d3::start_phase_meshes(app, *state(0));
    ASSERT_TRUE(idle(0));
    EXPECT_EQ(d3::phase_meshes_ready(app.model, *state(0)), (std::pair<std::size_t, std::size_t>{kPhases, kPhases}));
}

}  // namespace
}  // namespace qrv::app::testing
