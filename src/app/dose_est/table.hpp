// The Dose estimation section's state and the parts of it that need no viewer: the metric
// columns and their titles, the rows computed from copies of the structures and a dose grid on
// the data-parallel pool, and the table's CSV text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/dvh.hpp"
#include "app/model/job.hpp"
#include "app/structure/tools/section_state.hpp"
#include "geometry/volume.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::windows {
struct Context;
}  // namespace qrv::app::windows

namespace qrv::app::dose_est {

// One row of the table: a value per column (absent when it cannot be computed or is not finite),
// the share of the structure outside the dose grid (0 to 1) and its colour.
struct DoseRow {
    std::string name;
    std::vector<std::optional<double>> values;
    double outside = 0.0;
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    bool operator==(const DoseRow&) const = default;
};
// The table's slot in the job table.
inline constexpr JobKind kDoseTableKind{.rank = 130, .name = "Dose estimation"};
inline constexpr JobSlot<std::vector<DoseRow>> kDoseTableJob{kDoseTableKind};

// Everything one computation needs, owned by its job.
struct Request {
    volume::Grid grid;
    std::vector<rtstruct::Roi> rois;
    rtdose::DoseGrid dose;
    std::vector<dvh::Metric> metrics;
};

enum class DoseKind { Physical, Effective };
// Effective when the dose type reads "effective" in any ASCII case.
DoseKind kind_of(const rtdose::DoseGrid& dose);

// Volume, Dmean, Dmin, Dmax, D95%, D2%.
std::vector<dvh::Metric> default_columns();

// The saved contours of one structure: its name, a full copy of its contours and where it was
// (workspace 0-3, structure set, structure index).
struct RoiState {
    std::string name;
    std::vector<rtstruct::Contour> contours;
    int workspace = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
};

// One step of the Dynamic log: what was moved last and its summed moves since its origin, the
// table as it then stood, the structure states that put the structures back, and its number.
struct LogEntry {
    std::string moved;
    structedit::MoveSummary summary;
    std::vector<DoseRow> rows;
    std::vector<RoiState> states;
    std::size_t step = 0;
};

// What the structures and the table were when a jump or a play first left "Now": "Now" puts
// them back, so an edit made after the last logged step (a brush stroke, a contour edit) is
// never lost by looking at the log.
struct NowState {
    std::vector<RoiState> states;
    std::vector<DoseRow> rows;
    bool current = false;  // the rows belonged to those contours
};

// What the table key is kept for between frames: the section's inputs, the viewer's change counter
// and where each structure's contours of the shown set live. Every edit of a structure raises the
// change counter, so while these stay the key stays and is not hashed again.
struct KeyMemo {
    int workspace = 0;
    std::optional<std::size_t> dose;
    std::uint64_t revision = 0;
    std::vector<dvh::Metric> metrics;
    std::vector<std::string> excluded;
    std::size_t set = 0;
    std::vector<bool> ticks;
    const void* volume = nullptr;
    std::vector<std::pair<const void*, std::size_t>> contours;
    bool operator==(const KeyMemo&) const = default;
};

struct DoseEst {
    int workspace = 0;
    std::optional<std::size_t> dose;
    bool effective = false;
    std::vector<dvh::Metric> metrics = default_columns();
    std::string column_text;
    std::optional<std::string> error;
    std::vector<DoseRow> rows;
    std::string unit = "GY";
    std::optional<std::uint64_t> shown_key;
    std::optional<std::uint64_t> pending_key;
    std::vector<std::string> excluded;
    // The structure editor's move counter when the computation in flight was started.
    std::uint64_t request_move = 0;
    // Whether that computation was started while a hand drag was still under way: its rows show a
    // position the user had not let go of, so they never become a step.
    bool request_mid_drag = false;
    bool dynamic = false;
    std::vector<LogEntry> log;
    std::optional<std::uint64_t> logged_move;
    std::optional<std::size_t> shown_step;  // none: "Now", the last step
    std::optional<NowState> now;
    std::optional<std::pair<KeyMemo, std::uint64_t>> key_memo;

    // Adds the column typed in `column_text` (see the section's rules for the messages).
    void add_metric();
};

// "{label} [{unit}]": cm³ for Volume and V<x>cc, % for V<x>, the dose unit otherwise.
std::string column_title(const dvh::Metric& m, std::string_view unit);
// Whether every contour of the structure is a point (a marker or a single point); false without
// contours.
bool point_only(const rtstruct::Roi& roi);
// One row per structure, in order, computed on the pool.
std::vector<DoseRow> compute_rows(const Request& request);

// The text quoted when it holds a comma, a double quote or a line feed.
std::string csv_field(std::string_view text);
std::string row_csv(const DoseRow& row);
std::string rows_csv(const std::vector<dvh::Metric>& metrics, std::string_view unit, const std::vector<DoseRow>& rows);

// The latest state of every structure named in steps 0…`step` of the log, in the order of first
// appearance (a later state replaces an earlier one of the same workspace, set and index).
std::vector<const RoiState*> states_at(const std::vector<LogEntry>& log, std::size_t step);
// The whole log as CSV: the move columns in front of each step's rows.
std::string log_csv(const std::vector<dvh::Metric>& metrics, std::string_view unit, const std::vector<LogEntry>& log);
// 24 bytes per contour point of every state of every step.
std::uint64_t log_bytes(const std::vector<LogEntry>& log);

// The table key: SipHash-1-3 (zero keys) over the inputs of the table, in this order.
struct KeyInputs {
    int workspace = 0;
    std::optional<std::size_t> dose;
    std::uint64_t change_counter = 0;
    const std::vector<dvh::Metric>* metrics = nullptr;
    std::size_t shown_set = 0;
    std::optional<std::array<std::size_t, 3>> dims;  // when the workspace is loaded
    // The included structures of the shown set (ticked, not excluded), when the set exists.
    std::vector<const rtstruct::Roi*> rois;
};
std::uint64_t table_key(const KeyInputs& in);

// The section's state, kept among the tool windows' states by its type.
DoseEst& state_of(const windows::Context& ctx);

}  // namespace qrv::app::dose_est
