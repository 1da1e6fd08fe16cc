// The module panel's own state beside the section modules': whether the panel keeps track of its
// unfolded sections yet, and the Image simulation section's form, job and last description.
// Plain data, held by the viewer (`ViewerApp::modules_ui`).
#pragma once

#include <optional>
#include <string>

#include "app/model/job.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"

namespace qrv::app::modules {

// The value of the "Simulation" job: the workspace the new study goes to and the study.
struct SimDone {
    int target = 1;
    loader::LoadedStudy study;
};

// The simulation form's start values: t = (10, −8, 5) mm, r = (0, 0, 2)°, no bump, σ = 25 mm.
inline simulate::SimParams default_sim_params() {
    simulate::SimParams p;
    p.translation_mm = {10.0, -8.0, 5.0};
    p.rotation_deg = {0.0, 0.0, 2.0};
    p.bump_mm = {0.0, 0.0, 0.0};
    p.bump_centre_mm = {0.0, 0.0, 0.0};
    p.sigma_mm = 25.0;
    return p;
}

struct SimState {
    int source = 0;  // A
    int target = 1;  // B
    simulate::SimParams params = default_sim_params();
    // "{source} ▶ {target}: {description}" of the last simulation started.
    std::optional<std::string> status;
};

struct State {
    // Set once the panel restored the remembered sections or saw one unfolded; from then on an
    // empty set of unfolded sections is remembered too.
    bool sections_tracked = false;
    SimState sim;
};

// The simulation's slot in the job table.
inline constexpr JobKind kSimulationKind{.rank = 20, .name = "Simulation"};
inline constexpr JobSlot<SimDone> kSimulationJob{kSimulationKind};

}  // namespace qrv::app::modules
