// The state of the DRR and Structure details windows, held by the viewer as optional fields (each
// window is open exactly while its field is set). Plain data: the windows' code lives in drr_win
// and stats_win.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

#include "app/model/job.hpp"
#include "app/widgets/item_ref.hpp"
#include "render/drr.hpp"

namespace qrv::app::stats_win {

// What every row's Dice is measured against.
struct DiceNothing {
    bool operator==(const DiceNothing&) const = default;
};
// The structure of the row's name in workspace `ws`.
struct DiceSameName {
    int ws = 0;
    bool operator==(const DiceSameName&) const = default;
};
// One structure of workspace `ws`, the same for every row.
struct DiceStructure {
    int ws = 0;
    ItemRef item;
    bool operator==(const DiceStructure&) const = default;
};
using DiceRef = std::variant<DiceNothing, DiceSameName, DiceStructure>;

// The recipe state of a derived structure.
enum class DerivedState : std::uint8_t { UpToDate, NeedsUpdate, Overridden };

// One row of the table.
struct StatRow {
    std::string name;
    std::string roi_type;
    const char* format = "contours";  // "contours", "voxels" or "point"
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    std::optional<double> surface_cm3;
    double voxel_cm3 = 0.0;
    std::uint64_t voxels = 0;
    std::uint64_t slices = 0;
    std::uint64_t points = 0;
    std::optional<std::array<double, 3>> grey;  // minimum, mean, maximum
    std::optional<std::pair<double, std::string>> dice;  // value and the reference's label
    std::optional<DerivedState> derived;
    std::optional<std::array<double, 3>> point_mm;
};

struct StatsDialog {
    int workspace = 0;
    DiceRef dice_ref = DiceNothing{};
    std::vector<StatRow> rows;
    std::uint64_t computed_at = 0;
    bool dirty = true;
    // The last failure to save the table, shown in the window until a save succeeds.
    std::optional<std::string> error;
};

}  // namespace qrv::app::stats_win

namespace qrv::app::drr_win {

// One rendered image with the parameters it was computed with (its own projector included), so
// that a filed image names the geometry that made it whatever the form shows by then.
struct DrrResult {
    drr::DrrImage image;
    drr::DrrParams params;
};
// The DRR window's slot in the job table: the images rendered, or why not.
inline constexpr JobKind kDrrKind{.rank = 180, .name = "DRR"};
inline constexpr JobSlot<Result<std::vector<DrrResult>>> kDrrJob{kDrrKind};

// A texture the window shows.
struct DrrTexture {
    ImTextureID id{};
    int width = 0;
    int height = 0;
};

struct DrrDialog {
    std::vector<DrrResult> results;
    std::vector<DrrTexture> textures;
    drr::DrrParams params;
    int workspace = 0;
    float black = 0.0f;
    float white = 1.0f;
    std::uint64_t texture_key = 0;
    std::optional<drr::DrrComparison> comparison;
    bool run_both = true;
    bool show_difference = false;
    bool invert = true;
    std::optional<std::string> error;  // why the last rendering did not start or failed
};

using DrrJob = Job<Result<std::vector<DrrResult>>>;

}  // namespace qrv::app::drr_win
