// The registration tests' fixture: the phantom in A and a copy of it moved by a known rigid
// motion (+5 mm x, −3 mm y, made by the simulation the qrv-dev `simulate` command runs) in B.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/reg/field_sample.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"

namespace qrv::app::testing {

// The phantom without extras, unshifted (the fixed image).
inline const fs::path& plain_phantom_dir() {
    static qrv::testing::TempDir dir;
    static const fs::path path = [] {
        auto p = dir / "plain";
        gen_test_data::GenParams params;
        params.extras = false;
        if (!gen_test_data::generate(p, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return p;
    }();
    return path;
}

inline const fs::path& simulated_dir() {
    static qrv::testing::TempDir dir;
    static const fs::path path = [] {
        progress::Progress p;
        auto src = loader::load_directory(plain_phantom_dir(), p);
        if (!src) throw std::runtime_error("phantom load");
        simulate::SimParams params;
        params.translation_mm = {5.0, -3.0, 0.0};
        const auto moved = simulate::generate_transformed_study(*src, params, p);
        auto out = dir / "simulated";
        if (!simulate::write_study(moved, out)) throw std::runtime_error("simulated study");
        return out;
    }();
    return path;
}

class RegTest : public ViewerTest {
protected:
    // A holds the phantom, B the moved copy.
    void load_pair() {
        h.start(plain_phantom_dir(), simulated_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[0].has_volume());
        ASSERT_TRUE(h.app().model.slots[1].has_volume());
    }
    // Frames until no registration job is left, by wall time.
    bool wait_reg(double seconds = 180.0) {
        const auto t0 = std::chrono::steady_clock::now();
        while (h.app().model.jobs[reg::kRegJob] || h.app().model.jobs[reg::kFieldJob]) {
            h.frame();
            if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(seconds)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Frames until no propagation job is left, by wall time.
    bool wait_prop(double seconds = 180.0) {
        const auto t0 = std::chrono::steady_clock::now();
        while (h.app().model.jobs[reg::kPropJob]) {
            h.frame();
            if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(seconds)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The rigid transform a registration should find: fixed (A) points + (5, −3, 0) mm.
    static std::shared_ptr<const registration::Transform3> truth() {
        return std::make_shared<const registration::Transform3>(
            registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 5, -3, 0}, {})));
    }
    // A finished run A → B with the given transform.
    reg::RegOutcome outcome(std::shared_ptr<const registration::Transform3> t) {
        auto& a = h.app();
        reg::RegOutcome o;
        o.result.transform = std::move(t);
        o.fixed = {a.model.slots[0].study->series[0].series_instance_uid, a.model.slots[0].study->volume, 0};
        o.moving = {a.model.slots[1].study->series[0].series_instance_uid, a.model.slots[1].study->volume, 1};
        o.field = reg::sample_field(*o.fixed.volume, *o.result.transform, nullptr, false, 12.0);
        return o;
    }
    // Installs a registration A → B with the given transform, as a finished run would.
    void install(std::shared_ptr<const registration::Transform3> t) {
        reg::install_registration(h.app(), outcome(std::move(t)));
    }
};

// The harness script's first lines: the two folders loaded into A and B, the section's rigid run
// on A ▶ B with the schedule `qrv-dev register --method rigid --levels 2 --iterations 60 --samples
// 2000` takes, and its result printed; `rest` follows.
inline std::string section_run_script(const fs::path& fixed, const fs::path& moving, std::string_view rest) {
    return fmt::format(R"(start {} {}
settle
reg set levels 2
reg set iterations 60
reg set samples 2000
reg method 0
reg start
reg wait
reg print
{})",
                       fixed.string(), moving.string(), rest);
}

}  // namespace qrv::app::testing
