// The ITVs a motion run files in the viewer: after a group propagation and a run through the
// Structure motion window, after a second run, and after a second propagation and a third run,
// the workspace holds exactly one ITV per target and model, the last run's, and the results list
// each run with one ITV per model.
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/support/dev_4d.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/motion_win.hpp"

namespace qrv::app::testing {
namespace {

namespace mw = motion_win;
using motion::MotionModel;

class MotionItvTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    loader::LoadedStudy& study() { return *a().model.slots[0].study; }
    // Frames until neither a propagation nor a motion run is left; false after five minutes.
    bool settled_jobs() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (a().model.jobs[reg::kPropJob] || a().model.jobs[mw::kMotionJob]) {
            h.frame();
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // A group run of the named structures from the phase they are drawn on onto every phase, with
    // the registration panel's settings cut short.
    void propagate(const std::vector<std::string>& names, unsigned iterations) {
        a().features.reg.reg_levels = 1;
        a().features.reg.reg_iterations = iterations;
        a().features.reg.reg_samples = 500;
        reg::open_propagate_module(a(), 0);
        ASSERT_TRUE(a().features.prop.propagate);
        auto& d = *a().features.prop.propagate;
        ASSERT_TRUE(d.set);
        const auto entries = reg::set_entries(a(), 0, *d.set);
        d.picked.assign(entries.size(), false);
        for (std::size_t i = 0; i < entries.size(); ++i)
            d.picked[i] = std::find(names.begin(), names.end(), std::get<0>(entries[i])) != names.end();
        d.target = reg::GroupTarget{0, 0};
        reg::start_propagation(a(), d);
        ASSERT_TRUE(a().model.jobs[reg::kPropJob]) << a().model.status.value_or("");
        ASSERT_TRUE(settled_jobs()) << "the propagation did not end in time";
        ASSERT_FALSE(a().model.status) << *a().model.status;
    }
    // "▶ Analyse" of the window opened afresh on the group, the named every-phase structures
    // ticked, every model with the registration cut short, the ITV grown by `margin_mm`.
    void analyse(const std::vector<std::string>& targets, double margin_mm) {
        mw::open_motion_dialog(a(), 0, 0);
        h.frame();
        ASSERT_TRUE(a().features.windows.motion.dialog);
        auto& d = *a().features.windows.motion.dialog;
        const auto groups = mw::motion_groups(a(), 0, d.group);
        std::size_t ticked = 0;
        for (std::size_t j = 0; j < groups.size() && j < d.every_phase_targets.size(); ++j)
            if (groups[j].complete() && std::find(targets.begin(), targets.end(), groups[j].name) != targets.end()) {
                d.every_phase_targets[j] = true;
                ++ticked;
            }
        ASSERT_EQ(ticked, targets.size());
        ASSERT_TRUE(d.rigid && d.deformable && d.contoured && d.build_itv);
        d.levels = 1;
        d.iterations = 20;
        d.samples = 500;
        d.itv_margin_mm = margin_mm;
        const std::size_t runs = a().features.windows.motion.runs.size();
        mw::motion_requests(a(), mw::BodyRequests{std::nullopt, true, false, false, false}, true);
        ASSERT_TRUE(a().model.jobs[mw::kMotionJob]) << d.message.value_or("");
        ASSERT_TRUE(settled_jobs()) << "the motion run did not end in time";
        ASSERT_FALSE(a().model.status) << *a().model.status;
        ASSERT_EQ(a().features.windows.motion.runs.size(), runs + 1);
    }
    // Every ITV segment of the workspace (name starting "ITV "), by name: how many, the first's
    // volume in cm³.
    std::map<std::string, std::pair<int, double>> filed_itvs() {
        std::map<std::string, std::pair<int, double>> out;
        for (const auto& s : study().seg_series) {
            const double voxel_cm3 = s.grid.spacing.x * s.grid.spacing.y * s.grid.spacing.z / 1000.0;
            for (const auto& g : s.segments) {
                if (!g.name.starts_with("ITV ")) continue;
                auto& e = out[g.name];
                if (e.first++ == 0) e.second = static_cast<double>(g.voxel_count()) * voxel_cm3;
            }
        }
        return out;
    }
    // The workspace holds the last run's ITVs and no other: one per target and model, each once,
    // with the run's volume; every kept run lists one ITV per target and model.
    void expect_last_runs_itvs(const std::vector<std::string>& targets, const char* when) {
        SCOPED_TRACE(when);
        const auto& runs = a().features.windows.motion.runs;
        ASSERT_FALSE(runs.empty());
        const std::vector<MotionModel> models{MotionModel::Rigid, MotionModel::Deformable, MotionModel::AsContoured};
        for (const auto& run : runs)
            for (const auto& i : run.itvs)
                EXPECT_EQ(std::count_if(
                              run.itvs.begin(), run.itvs.end(),
                              [&](const motion::ItvResult& o) { return o.target == i.target && o.model == i.model; }),
                          1)
                    << run.title << " " << i.name;
        const auto& last = runs.back();
        ASSERT_EQ(last.itvs.size(), targets.size() * models.size()) << last.title;
        const auto filed = filed_itvs();
        std::string listed;
        for (const auto& [name, e] : filed) listed += fmt::format("'{}' ×{} {:.3f} cm³\n", name, e.first, e.second);
        EXPECT_EQ(filed.size(), last.itvs.size()) << listed;
        for (const auto& i : last.itvs) {
            const auto it = filed.find(i.name);
            ASSERT_NE(it, filed.end()) << i.name << " is not filed:\n" << listed;
            EXPECT_EQ(it->second.first, 1) << i.name << "\n" << listed;
            EXPECT_NEAR(it->second.second, i.volume_cm3, 1e-6) << i.name;
        }
    }
};

TEST_F(MotionItvTest, OneItvPerModelAfterAGroupPropagationAndASecondRun) {
    ASSERT_TRUE(start_on_dev_4d_ct(h, tmp / "4d3", 3));
    ASSERT_EQ(study().fourd_groups.size(), 1u);

    propagate({"TARGET"}, 10);
    analyse({"TARGET"}, 0.0);
    expect_last_runs_itvs({"TARGET"}, "the first run");
    // The same run again: its ITVs take the place of the first's.
    analyse({"TARGET"}, 0.0);
    expect_last_runs_itvs({"TARGET"}, "the same run again");
    // Grown by a margin, under other names: the unmargined ones go.
    analyse({"TARGET"}, 2.0);
    expect_last_runs_itvs({"TARGET"}, "a run with a margin");
    EXPECT_TRUE(filed_itvs().contains("ITV TARGET +2mm (rigid)"));
    // A second group propagation, then a run on two targets without a margin.
    propagate({"TARGET", "CORD"}, 20);
    analyse({"TARGET", "CORD"}, 0.0);
    expect_last_runs_itvs({"TARGET", "CORD"}, "after a second propagation");
    EXPECT_EQ(a().features.windows.motion.runs.size(), 4u);
}

}  // namespace
}  // namespace qrv::app::testing
