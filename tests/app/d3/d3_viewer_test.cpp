#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fstream>
#include "app/d3/d3.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/d3/context.hpp"
#include "app/d3/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

class D3ViewerTest : public ViewerTest {
protected:
    void load(int ws) {
        h.start();
        h.app().model.open[static_cast<std::size_t>(ws)] = true;
        h.app().start_load(ws, phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[static_cast<std::size_t>(ws)].has_volume());
    }
    // A colour no structure here has: surfaces carrying it were kept from before the next meshing.
    static constexpr std::array<std::uint8_t, 3> kMark{251, 7, 13};
    void mark(std::size_t ws) {
        D3Window* w = state(ws);
        ASSERT_TRUE(w && w->meshes);
        D3Window::Meshes marked = *w->meshes;
        for (auto& m : marked) m.color = kMark;
        w->meshes = std::make_shared<const D3Window::Meshes>(std::move(marked));
    }
    D3Window* state(std::size_t ws) {
        for (auto& w : h.app().features.d3_windows)
            if (w.workspace == ws) return &w;
        return nullptr;
    }
    // Frames until the state's structure job is idle, by time (meshing runs on other threads).
    bool mesh_idle(std::size_t ws, double seconds = 180.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            h.frame(0.05);
            const D3Window* w = state(ws);
            if (!w) return false;
            if (!h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace) && w->meshes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    rtstruct::StructureSet& active(std::size_t ws) {
        auto& s = h.app().model.slots[ws];
        return s.study->structure_sets[s.set];
    }
};

TEST_F(D3ViewerTest, MeshingKeysPartialRemeshAndLifetime) {
    load(0);
    auto& app = h.app();
    ASSERT_FALSE(app.model.slots[0].study->structure_sets.empty());
    const std::size_t rois = active(0).rois.size();
    ASSERT_GE(rois, 3u);

    d3::open_d3_window(app, 0);
    ASSERT_NE(state(0), nullptr);
    EXPECT_TRUE(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace));
    EXPECT_FALSE(state(0)->meshes);
    EXPECT_EQ(state(0)->mesh_key, d3::structure_key_of(app.model.slots, app.model.edit_generation, 0));
    const auto volume_sphere = d3::volume_sphere(app.model.slots, 0);
    EXPECT_EQ(state(0)->camera.sphere, volume_sphere);
    ASSERT_TRUE(mesh_idle(0));
    D3Window* w = state(0);
    ASSERT_FALSE(w->meshes->empty());
    EXPECT_EQ(w->mesh_generation, 1u);
    EXPECT_EQ(w->mesh_cache.size(), 1u);
    EXPECT_FALSE(w->fit_pending);  // fitted to the structures
    EXPECT_NE(w->camera.sphere, volume_sphere);
    for (std::size_t i = 1; i < w->meshes->size(); ++i)
        EXPECT_GE((*w->meshes)[i - 1].triangles.size(), (*w->meshes)[i].triangles.size());
    // Opening again with the same key only shows the state.
    w->open = false;
    d3::open_d3_window(app, 0);
    ASSERT_EQ(app.features.d3_windows.size(), 1u);
    EXPECT_TRUE(state(0)->open);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace));

    // Right after opening the digests are empty: the first edit re-meshes every ROI, so no
    // surface keeps the mark put on the ones shown (whether the job is still running at the next
    // look or not).
    ASSERT_NO_FATAL_FAILURE(mark(0));
    ++app.model.edit_generation;
    h.frame(0.05);
    ASSERT_TRUE(mesh_idle(0));
    EXPECT_EQ(state(0)->roi_hashes.size(), rois);
    for (const auto& m : *state(0)->meshes) EXPECT_NE(m.color, kMark) << "ROI " << m.roi_index << " kept from before";

    // An edit that changes names and colours only: the key moves on and the cache is emptied,
    // but every digest is the same, so nothing is meshed.
    active(0).rois[0].name += " renamed";
    active(0).rois[1].color = {1, 2, 3};
    ++app.model.edit_generation;
    h.frame(0.05);
    w = state(0);
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace));
    EXPECT_EQ(w->mesh_key, d3::structure_key_of(app.model.slots, app.model.edit_generation, 0));
    EXPECT_TRUE(w->mesh_cache.empty());
    ASSERT_TRUE(mesh_idle(0));
    w = state(0);
    const auto before = *w->meshes;

    // Two ROIs' contours change: only those two are meshed again and merged.
    std::vector<std::size_t> changed;
    for (const auto& m : before)
        if (changed.size() < 2) changed.push_back(m.roi_index);
    ASSERT_EQ(changed.size(), 2u);
    for (auto r : changed)
        for (auto& c : active(0).rois[r].contours)
            for (auto& p : c.points) p.x += 2.0;
    ASSERT_NO_FATAL_FAILURE(mark(0));
    ++app.model.edit_generation;
    h.frame(0.05);
    ASSERT_TRUE(mesh_idle(0));
    w = state(0);
    EXPECT_EQ(w->meshes->size(), before.size());
    for (const auto& m : *w->meshes) {
        const bool edited = std::find(changed.begin(), changed.end(), m.roi_index) != changed.end();
        if (edited) {
            EXPECT_NE(m.color, kMark) << "edited ROI " << m.roi_index << " was not meshed again";
        } else {
            EXPECT_EQ(m.color, kMark) << "ROI " << m.roi_index << " was meshed again though no edit touched it";
        }
    }
    for (std::size_t i = 1; i < w->meshes->size(); ++i)
        EXPECT_GE((*w->meshes)[i - 1].triangles.size(), (*w->meshes)[i].triangles.size());
    for (const auto& m : *w->meshes) {
        const bool moved = std::find(changed.begin(), changed.end(), m.roi_index) != changed.end();
        const auto old =
            std::find_if(before.begin(), before.end(), [&](const auto& o) { return o.roi_index == m.roi_index; });
        ASSERT_NE(old, before.end());
        if (moved) {
            EXPECT_NEAR(m.positions[0][0], old->positions[0][0] + 2.0f, 1.0f) << m.roi_index;
        } else {
            EXPECT_EQ(m.positions, old->positions) << m.roi_index;
        }
    }

    // An active set without ROIs shows no surfaces, not the previous set's.
    rtstruct::StructureSet empty;
    empty.sop_instance_uid = "1.2.3.empty";
    app.model.slots[0].study->structure_sets.push_back(empty);
    app.model.slots[0].set = app.model.slots[0].study->structure_sets.size() - 1;
    h.frame(0.05);
    w = state(0);
    ASSERT_TRUE(w->meshes);
    EXPECT_TRUE(w->meshes->empty());
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace));

    // Closed and not in a view row: dropped at the end of the frame.
    w->open = false;
    h.frame(0.05);
    EXPECT_EQ(state(0), nullptr);
}

TEST_F(D3ViewerTest, DeadJobsReportOnceAndNeverOverAMessage) {
    load(0);
    auto& app = h.app();
    d3::open_d3_window(app, 0);
    ASSERT_TRUE(mesh_idle(0));
    const auto dying = [] {
        return Job<D3Window::Meshes>::spawn(
            std::make_shared<progress::Progress>(),
            [](progress::Progress&) -> D3Window::Meshes { throw std::runtime_error("x"); });
    };
    const auto wait_gone = [&](auto& job) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<D3Window::Meshes> v;
        while (std::chrono::steady_clock::now() < end && job->try_receive(v) == Received::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    app.model.status.reset();
    D3Window* w = state(0);
    h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace) = dying();
    w->mesh_key = d3::structure_key_of(app.model.slots, app.model.edit_generation, 0);
    wait_gone(h.app().model.jobs.at(qrv::app::kMeshJob, w->workspace));
    h.frame(0.05);
    EXPECT_EQ(app.model.status, std::optional<std::string>("Meshing thread terminated unexpectedly"));
    EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace));
    app.model.status = "kept";
    h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace) = dying();
    wait_gone(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace));
    h.frame(0.05);
    EXPECT_EQ(app.model.status, std::optional<std::string>("kept"));
}

// A 3D pane makes a closed state that lives while the row shows it; its bar's zoom button acts on
// a click that ends inside it; the fold switch hides the view buttons.
TEST_F(D3ViewerTest, PaneStateAndBar) {
    load(0);
    auto& app = h.app();
    app.display.view_rows[0] = {settings::PaneKind::Axial, settings::PaneKind::ThreeD};
    h.frame(0.05);
    ASSERT_NE(state(0), nullptr);
    EXPECT_FALSE(state(0)->open);
    ASSERT_TRUE(mesh_idle(0));
    h.frame(0.05);
    ASSERT_NE(state(0), nullptr);
    EXPECT_TRUE(state(0)->frame.picture_key);  // the pane drew the scene
    const auto pane = std::find_if(app.frame.pane_rects.begin(), app.frame.pane_rects.end(),
                                   [](const PaneRect& r) { return r.ws == 0 && r.kind == settings::PaneKind::ThreeD; });
    ASSERT_NE(pane, app.frame.pane_rects.end());
    app.display.pane_buttons = true;
    h.frame(0.05);
    // ➕ is the sixth button from the right edge.
    const float right = pane->max.x - 4.0f - 28.0f * 5;
    const std::array<float, 4> plus{right - 24.0f, pane->min.y + 22.0f, right, pane->min.y + 42.0f};
    const float zoom = state(0)->camera.zoom;
    click_on(h, plus);
    EXPECT_NEAR(state(0)->camera.zoom, zoom * 1.25f, 1e-4);
    // The row no longer shows the pane: the closed state goes.
    app.display.view_rows[0] = {settings::PaneKind::Axial};
    h.frame(0.05);
    h.frame(0.05);
    EXPECT_EQ(state(0), nullptr);
}

// The cache takes a structure state while it holds fewer than 64: of 66 sets shown in turn, the
// first 64 come back without a job, the 65th is meshed again.
TEST_F(D3ViewerTest, SixtyFourStatesCachedTheNextNot) {
    load(0);
    auto& app = h.app();
    auto& st = *app.model.slots[0].study;
    const rtstruct::StructureSet base = active(0);
    rtstruct::Roi small;
    for (const auto& r : base.rois)
        if (r.name == "TARGET") small = r;
    ASSERT_FALSE(small.contours.empty());
    small.contours.resize(std::min<std::size_t>(small.contours.size(), 6));
    const std::size_t first = st.structure_sets.size();
    for (int i = 0; i < 65; ++i) {
        rtstruct::StructureSet s = base;
        s.sop_instance_uid = fmt::format("1.2.826.0.1.3680043.10.{}", i);
        s.rois = {small};
        for (auto& c : s.rois[0].contours)
            for (auto& p : c.points) p.x += 0.5 * i;  // every set's own content
        st.structure_sets.push_back(std::move(s));
    }
    d3::open_d3_window(app, 0);
    ASSERT_TRUE(mesh_idle(0));
    EXPECT_EQ(state(0)->mesh_cache.size(), 1u);
    for (std::size_t i = 0; i < 65; ++i) {
        app.model.slots[0].set = first + i;
        h.frame(0.05);
        ASSERT_TRUE(mesh_idle(0)) << i;
        // Only a finished meshing job adds to the cache (a small job may land in the frame that
        // started it), so the count says each new set was meshed.
        EXPECT_EQ(state(0)->mesh_cache.size(), std::min<std::size_t>(i + 2, kD3CacheLimit)) << i;
    }
    const std::uint64_t gen = app.model.edit_generation;
    for (std::size_t i : {std::size_t(0), std::size_t(62)}) {  // cached: no job
        app.model.slots[0].set = first + i;
        h.frame(0.05);
        EXPECT_FALSE(h.app().model.jobs.at(qrv::app::kMeshJob, state(0)->workspace)) << i;
        EXPECT_EQ(state(0)->mesh_key, d3::structure_key_of(app.model.slots, app.model.edit_generation, 0));
    }
    app.model.slots[0].set = first + 63;  // the 65th state: meshed again
    h.frame(0.05);
    EXPECT_EQ(app.model.edit_generation, gen);
    ASSERT_TRUE(mesh_idle(0));
    // Not in the full cache, yet shown: its surfaces came from a job, not from a cache hit.
    const std::uint64_t k = d3::structure_key_of(app.model.slots, app.model.edit_generation, 0);
    EXPECT_EQ(state(0)->mesh_key, k);
    EXPECT_EQ(state(0)->mesh_cache.count(k), 0u);
    ASSERT_TRUE(state(0)->meshes);
    EXPECT_FALSE(state(0)->meshes->empty());
    for (const auto& [key, cached] : state(0)->mesh_cache) EXPECT_NE(cached, state(0)->meshes) << key;
}

// The pane's fold button hides and shows the bar's view buttons for every pane, and the switch
// is remembered by the next start.
TEST_F(D3ViewerTest, PaneFoldSurvivesARestart) {
    load(0);
    auto& app = h.app();
    app.display.view_rows[0] = {settings::PaneKind::Axial, settings::PaneKind::ThreeD};
    h.frame(0.05);
    ASSERT_TRUE(mesh_idle(0));
    h.frame(0.05);
    const auto pane = std::find_if(app.frame.pane_rects.begin(), app.frame.pane_rects.end(),
                                   [](const PaneRect& r) { return r.ws == 0 && r.kind == settings::PaneKind::ThreeD; });
    ASSERT_NE(pane, app.frame.pane_rects.end());
    const bool before = app.display.pane_buttons;
    const auto lay = d3::pane_layout(ImVec2(pane->min.x, pane->min.y), ImVec2(pane->max.x, pane->max.y), before, false,
                                     false, false);
    ASSERT_EQ(lay.buttons.size(), before ? 6u : 2u);
    const auto& [lo, hi] = lay.buttons[1];
    click_on(h, {lo.x, lo.y, hi.x, hi.y});
    EXPECT_EQ(app.display.pane_buttons, !before);
    EXPECT_EQ(d3::pane_layout(ImVec2(pane->min.x, pane->min.y), ImVec2(pane->max.x, pane->max.y),
                              app.display.pane_buttons, false, false, false)
                  .buttons.size(),
              !before ? 6u : 2u);
    h.start();
    EXPECT_EQ(h.app().display.pane_buttons, !before);
}

// The harness script prints a view's state: the meshing progress, then the meshes, keys and
// the painter vertices of the drawn window (three per triangle; structures opaque, the body
// outline at alpha 56).
TEST_F(D3ViewerTest, HarnessPrintsTheViewState) {
    const fs::path script = tmp / "d3.ui";
    {
        std::ofstream out(script);
        out << "start\nload A " << phantom_dir().string() << "\nsettle\nd3 open A\nd3 print A\nd3 wait A\nframe 2\n"
            << "d3 print A painter\n";
    }
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> s;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '{') s.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(s.size(), 2u) << r.output;
    const std::string progress = s[0]["mesh_job"].get<std::string>();
    EXPECT_TRUE(progress == "starting" || progress == "done" || progress.starts_with("Meshing structures "))
        << progress;
    EXPECT_TRUE(s[0]["meshes"].is_null());
    const auto& v = s[1];
    EXPECT_TRUE(v["mesh_job"].is_null());
    ASSERT_FALSE(v["meshes"].empty());
    EXPECT_EQ(v["mesh_cache"], 1);
    EXPECT_EQ(v["mesh_key"], v["structure_key"]);
    EXPECT_FALSE(v["picture_key"].is_null());
    const auto& painter = v["painter"];
    ASSERT_EQ(painter.size(), 3 * v["triangles"].get<std::size_t>());
    std::set<int> alphas;
    for (const auto& p : painter) alphas.insert(p[5].get<int>());
    bool body = false;
    for (const auto& m : v["meshes"]) body |= m["body"].get<bool>();
    EXPECT_EQ(alphas, body ? (std::set<int>{56, 255}) : (std::set<int>{255}));
}

}  // namespace
}  // namespace qrv::app::testing
