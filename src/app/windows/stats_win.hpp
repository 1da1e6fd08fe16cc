// The Structure details window: one table of every structure of a workspace (both volumes, voxels,
// slices, points, grey levels, the Dice against a reference and the recipe state), computed in
// the frame when asked for, and its CSV file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/state/windows/context.hpp"
#include "app/windows/analysis_state.hpp"
#include "geometry/volume.hpp"
#include "study/loader.hpp"

namespace qrv::app::stats_win {

// A mask on its lattice with the label the Dice column names it by.
struct Reference {
    std::vector<std::uint8_t> mask;
    volume::Grid grid;
    std::string label;
};

// The Tools menu's request: a fresh record in place of any open one.
void open_stats_dialog(const windows::Context& app);
// The per-frame driver (the dispatcher's turn).
void stats_window(const windows::Context& app);

// The table of one workspace against a reference. The rows of the workspace's current structure
// set take the recipe states of the editor's cache (brought up to date by `refresh_derived`).
std::vector<StatRow> stats_rows(const windows::Context& app, int ws, const DiceRef& ref);
// A structure (kind 0) or segment (kind 1) of a study on its own lattice, labelled "{name}" or,
// with the letter, "{name} ({letter of w})"; none when the item is gone or yields no mask.
std::optional<Reference> reference_mask(const loader::LoadedStudy& study, const ItemRef& item, bool with_letter, int w);
// Voxel count and (minimum, mean, maximum) of the volume's values inside; grey only when a volume
// of exactly these dims is given and a voxel is set.
std::pair<std::uint64_t, std::optional<std::array<double, 3>>> measure(std::span<const std::uint8_t> mask,
                                                                       std::array<std::size_t, 3> dims,
                                                                       const volume::Volume* volume);
// The combo's text of a reference: "(nothing)", "the same name in workspace {}", the candidate
// label with the workspace letter in front, or "(gone)".
std::string dice_ref_label(const Model& model, const DiceRef& ref);
// The whole `structure_details.csv` text.
std::string stats_csv(const std::vector<StatRow>& rows);
// A text cell as CSV writes it: enclosed in double quotes, doubling any inside, when it holds a
// comma, a double quote or a line break; as it is otherwise.
std::string csv_cell(std::string_view s);
// A name as both CSV files of these windows write it: every double quote made an apostrophe,
// the whole enclosed in double quotes.
std::string quoted_name(std::string_view s);
// Where a window keeps its error line, looked up when the answer comes (nothing: the window has
// closed by then).
using ErrorSlot = std::optional<std::string>* (*)(const windows::Context&);
// Asks for a file to save and writes `text` there; a failure becomes "Could not write {}: {}", in
// the notice bar and in the window's error line (`where`), which a later success clears.
void save_csv(const windows::Context& app, std::string title, std::string default_name, std::string text,
              ErrorSlot where = nullptr);

}  // namespace qrv::app::stats_win
