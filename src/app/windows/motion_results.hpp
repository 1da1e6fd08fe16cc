// The Motion results window: the finished motion runs of this session, one shown in full
// (displacement chart, amplitude and drift bars, per-phase table, synchrony, registration
// quality, ITVs), optionally a second one beside it for comparison, and CSV export of either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/motion_report.hpp"

#include "app/state/windows/context.hpp"

namespace qrv::app::motion_results {

using Rgba = std::array<std::uint8_t, 4>;

// One line of the displacement chart.
struct Series {
    std::string label;
    std::vector<double> values;  // one per phase
    Rgba colour{0, 0, 0, 255};
    bool dashed = false;
};

// One labelled bar.
struct BarRow {
    std::string label;
    double value = 0.0;
    Rgba colour{0, 0, 0, 255};
};

// Colour of track i; the reference structure's colour.
Rgba palette(std::size_t i);
inline constexpr Rgba kReferenceColour{214, 69, 69, 255};

// The Y axis of the chart for the value range [lo, hi] (0 included by the caller) and a
// target of n ticks: the axis ends, the step, the tick values and their decimals.
struct Axis {
    double y_min = 0.0;
    double y_max = 1.0;
    double step = 0.2;
    int decimals = 1;
    std::vector<double> ticks;
};
Axis axis_for(double lo, double hi, int n);
// The target tick count for a chart of height h with text height t.
int tick_target(float h, float t);
// Which phase labels the X axis shows: the last always, every stride-th unless too close to it.
std::vector<std::size_t> shown_labels(std::size_t n, std::size_t stride);
// The drawn segments of a series of n values: (k − 1, k), dashed ones only from even starts.
std::vector<std::size_t> segment_starts(std::size_t n, bool dashed);
// The bar widths (points) of the rows: value / max × 120, at least 1.
std::vector<float> bar_widths(const std::vector<BarRow>& rows);
// The width of each run chooser for the available width at the start of the row.
float chooser_width(float available);

// The report's chart series: one per track, then the reference structure's dashed line.
std::vector<Series> chart_series(const motion::MotionReport& r);
// The reference track shown (as contoured, else deformable, else rigid); none without one.
const motion::Track* shown_reference(const motion::MotionReport& r);
// The warnings of the registration behind a track's sample on phase `phase` (an index into the
// report's phases): the structure's own rigid fit, else the whole-image one; the deformable
// refinement. None for a contoured track or a phase without a registration.
std::vector<std::string> sample_warnings(const motion::MotionReport& r, const motion::Track& t, std::size_t phase);
// Peak-to-peak drift of each track against its same-model reference track.
std::vector<BarRow> drift_rows(const motion::MotionReport& r);
// The ITV rows of a comparison: label, the two volumes and the change (second − first) / first,
// "-" when the base is zero.
struct ItvPair {
    std::string label;
    std::string first;
    std::string second;
    std::string change;
};
std::vector<ItvPair> itv_pairs(const motion::MotionReport& first, const motion::MotionReport& second);

// "motion_{}.csv" with every character of the run name other than an ASCII letter or digit
// replaced by one underscore.
std::string csv_name(std::string_view run_name);
// The text of one run, or of two runs and their comparison.
std::string export_text(const std::vector<motion::MotionReport>& runs, std::size_t first, bool comparison,
                        std::size_t second);
// Asks for a destination and writes the CSV (through a temporary sibling); the outcome goes to
// the Done or the Error message.
void export_motion_csv(const windows::Context& app, std::size_t first, bool comparison, std::size_t second);

// The per-frame driver.
void motion_results_window(const windows::Context& app);

}  // namespace qrv::app::motion_results
