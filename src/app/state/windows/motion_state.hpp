// The state of the Structure motion window, its run and the Motion results window, held by the
// viewer (`ViewerApp::windows.motion`): plain data, so that the application object can hold it
// without depending on the windows' code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/motion_report.hpp"
#include "analysis/motion_run.hpp"
#include "app/model/job.hpp"
#include "app/widgets/item_ref.hpp"

namespace qrv::app::motion_win {

// The reference structure: a candidate of the workspace (index into `combine_candidates`) or a
// structure found on every phase (index into `motion_groups`).
struct ReferencePick {
    enum class Kind : std::uint8_t { Candidate, EveryPhase };
    Kind kind = Kind::Candidate;
    std::size_t index = 0;
    bool operator==(const ReferencePick&) const = default;
};

// One open Structure motion window.
struct MotionDialog {
    int workspace = 0;
    std::size_t group = 0;
    std::size_t reference_phase = 0;  // member index in the chosen group
    // Whether the user chose the reference phase; until then it follows the ticked structures to
    // the phase they are drawn on (see follow_drawn_on).
    bool reference_picked = false;
    std::vector<bool> phases;         // one per phase of the group
    std::vector<bool> every_phase_targets;  // one per MotionGroup
    std::vector<bool> targets;              // one per candidate
    std::optional<ReferencePick> reference_structure;
    bool rigid = true;
    bool local_rigid = true;
    double local_rigid_margin_mm = 15.0;
    bool deformable = true;
    bool contoured = true;
    bool build_itv = true;
    double itv_margin_mm = 0.0;
    bool keep_phase_segs = false;
    std::size_t levels = 3;
    std::size_t iterations = 200;
    std::size_t samples = 2000;
    double grid_spacing_mm = 30.0;
    float fixed_threshold = -500.0f;
    std::optional<std::string> message;
    std::optional<std::string> error;  // why the last run failed
};

// The choices of the last accepted Analyse, by name.
struct MotionRecipe {
    std::vector<std::string> targets;
    std::optional<std::string> reference_structure;
    bool rigid = true;
    bool local_rigid = true;
    bool deformable = true;
    bool contoured = true;
    double local_rigid_margin_mm = 15.0;
    double itv_margin_mm = 0.0;
    bool build_itv = true;
    bool keep_phase_segs = false;
    std::size_t levels = 3;
    std::size_t iterations = 200;
    std::size_t samples = 2000;
    double grid_spacing_mm = 30.0;
    float fixed_threshold = -500.0f;
};

// One structure name found on the phases of a group.
struct MotionGroup {
    std::string name;
    std::vector<std::optional<ItemRef>> per_phase;  // one slot per phase of the group
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    bool complete() const {
        for (const auto& p : per_phase)
            if (!p) return false;
        return true;
    }
};

// One 4D group offered by the window.
struct GroupChoice {
    std::size_t index = 0;
    std::string name;
    std::vector<std::pair<std::size_t, std::string>> phases;  // (member index, label)
};

// What the motion job hands back: its workspace and the run's outcome.
struct MotionDone {
    int ws = 0;
    Result<workflow::motion::MotionOutcome> result;
};

struct MotionState {
    std::optional<MotionDialog> dialog;
    std::optional<MotionRecipe> recipe;
    std::vector<qrv::motion::MotionReport> runs;
    std::size_t selected = 0;
    std::optional<std::size_t> compared;
    bool results_open = false;
    // The results window's last CSV failure, shown in that window until a write succeeds.
    std::optional<std::string> results_error;
    int workspace = 0;  // the workspace of the most recently started run
};

// The motion run's slot in the job table.
inline constexpr JobKind kMotionKind{.rank = 150, .name = "Structure motion"};
inline constexpr JobSlot<MotionDone> kMotionJob{kMotionKind};

}  // namespace qrv::app::motion_win
