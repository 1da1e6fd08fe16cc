// Dose-volume histograms of structures on a dose grid, the metrics read from them (D95%, V20Gy,
// Dmean, …), the curve and metric tables as CSV text, and dose constraint protocols.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/dvh_metric.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "rt/rtdose.hpp"

namespace qrv::dvh {

// One differential dose-volume histogram. Bin b covers doses [b·bin_width, (b + 1)·bin_width).
// It is of the part of the structure inside the dose grid: voxels without a dose value (outside
// the grid) are in no bin, so the bins add up to `in_grid_cc()`, and every dose metric, the
// extremes and the mean are of that part; `volume_cc` is the whole structure's. The bins draw the
// curve; the metrics are read from `doses`, the voxels' own values, when the histogram holds them
// (one computed from a lattice always does), so that no metric is rounded to a bin.
struct Dvh {
    std::string name;
    std::string dose_label;  // the dose grid's display label
    std::string units;       // the dose grid's DoseUnits as read ("GY", …)
    std::vector<double> bins;  // cm³ per bin, at least 2
    double bin_width = 0.0;
    double volume_cc = 0.0;   // every set voxel of the mask
    double outside_cc = 0.0;  // the part of volume_cc outside the dose grid
    double min = 0.0;         // over the voxels with a dose value; all three 0 when none has one
    double max = 0.0;
    double mean = 0.0;
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    // The dose of every voxel inside the dose grid, ascending, each voxel holding `voxel_cc`;
    // empty for a histogram made from bins alone, whose metrics are then read from the bins.
    std::vector<float> doses;
    double voxel_cc = 0.0;

    // The part of the structure inside the dose grid, which the bins hold.
    double in_grid_cc() const { return std::max(0.0, volume_cc - outside_cc); }

    // The cumulative curve: (dose, volume receiving at least that dose) at every bin edge,
    // bins + 1 points.
    std::vector<std::pair<double, double>> cumulative() const;
};

// The histogram of the voxels set in `mask` (one byte per voxel of `grid`, non-zero inside) on
// the dose grid `dose`, sampled at each voxel's centre. Without a bin width, the dose's shown
// maximum (`display_max`, which leaves out impossible values) / 2000; the bins reach at least that
// maximum and the structure's own, at most kMaxBins of them (the last then holding every dose
// above its lower edge). Errors: "the mask does not match its lattice", "the bin width must be a positive number
// of dose units", "the bin width {} needs {} bins, more than the {} a histogram may have ({} or wider fits)",
// "'{}' has no voxels on this lattice". The same result with any number of threads.
Result<Dvh> compute(std::string_view name, std::array<std::uint8_t, 3> colour, std::span<const std::uint8_t> mask,
                    std::optional<double> bin_width, const volume::Grid& grid, const rtdose::DoseGrid& dose);

// The largest dose a histogram's default bins follow and a bin width is checked against: the
// dose's maximum without the values it names impossible (`display_max` when it names any).
inline double shown_max(const rtdose::DoseGrid& dose) {
    return static_cast<double>(dose.saturated_voxels > 0 ? dose.display_max : dose.max_dose);
}

// One contoured structure of a request for `compute_boxes`: its fill prepared on the lattice.
struct BoxStructure {
    std::string_view name;
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    const segmentation::RoiFill* fill = nullptr;
};

// The histograms of several structures on one lattice and dose, as `compute` gives them on each
// structure's whole mask (bit for bit, with any number of threads), each structure's voxels read
// slice by slice within its own box only and the dose sampled once per voxel however many
// structures hold it; no mask of the lattice's size is made. Voxels of a box past the lattice's
// ends count as outside the dose grid when the dose has no value there. One result per
// structure; the whole call fails only on a bad bin width or a cancel through `progress`.
Result<std::vector<Result<Dvh>>> compute_boxes(std::span<const BoxStructure> structures,
                                               std::optional<double> bin_width, const volume::Grid& lattice,
                                               const rtdose::DoseGrid& dose, progress::Progress& progress);

// The dose grid's own lattice, on which the structures of a study without an image are filled:
// its columns, rows and frames, the frames at their mean spacing. Refused (invalid argument) for
// a grid without voxels, of one frame, or whose frames lie unevenly (more than 1 % of the step
// off the even lattice), naming why.
Result<volume::Grid> dose_lattice(const rtdose::DoseGrid& dose);

// The note a result carries when its structures were filled on the dose's own lattice.
inline constexpr std::string_view kDoseLatticeNote =
    "the study holds no image: the structures were filled on the dose grid's own lattice";

// Refuses (invalid argument) structures of a set whose frame of reference is not the dose's,
// when both are known: "the structure set's frame of reference {} is not the dose's ({}), so its
// contours do not lie in the dose's space".
Status same_frame(std::string_view structure_frame, const rtdose::DoseGrid& dose);

// The display form of a DoseUnits value: "Gy" for "" and "GY", "%" for "RELATIVE", else the
// text in upper case.
std::string nice_units(std::string_view units);

// The cumulative curves of several histograms side by side, sampled at the smallest bin width
// (at most 100,001 rows), as volumes in cm³ or, with `relative`, in % of each volume. Empty for
// no histograms. Cells holding a comma, a double quote or a line break are quoted.
std::string curves_csv(std::span<const Dvh> dvhs, bool relative);

// One row per histogram with the chosen metrics' values, Vx% read against `prescription`; a value
// the histogram cannot give is an empty cell.
std::string metrics_csv(std::span<const Dvh> dvhs, std::span<const Metric> metrics,
                        std::optional<double> prescription = std::nullopt);

// One line of a constraint protocol: STRUCTURE METRIC <=|>= LIMIT.
struct Constraint {
    Metric metric;
    std::string structure;  // a name, or a pattern with "*" at either end
    double limit = 0.0;     // in the metric's unit
    bool at_least = false;  // ">=" (the metric must reach the limit); false for "<="

    // Whether the structure name fits the pattern, ignoring case: "ptv*" begins, "*ptv" ends,
    // "*ptv*" contains, anything else equals.
    bool matches(std::string_view name) const;
    // The protocol line, the name in double quotes when it holds white space.
    std::string to_line() const;

    bool operator==(const Constraint&) const = default;
};

// The result of checking one constraint against the first histogram it matches.
struct Verdict {
    std::optional<double> value;  // absent when no histogram matched, or `reason` says why
    Constraint constraint;
    std::string matched;          // the histogram's name; empty when none matched
    bool pass = false;            // false when none matched or there is no value
    // Why the matched histogram gives the metric no value, so the constraint is neither met nor
    // failed ("V110% is a percentage of the prescription, and no plan gives one …"); empty when it
    // has a value or nothing matched.
    std::string reason;
};

// The protocol text: a comment line, then one line per constraint, each ended by "\n".
std::string write_protocol(std::span<const Constraint> constraints);
// The constraints of a protocol text in line order; lines that do not read are skipped.
std::vector<Constraint> parse_protocol(std::string_view text);
// One verdict per constraint, in constraint order; a percentage of the prescription (V110%) is
// read against `prescription` (in the dose units), and without one has no value, with the reason.
std::vector<Verdict> check(std::span<const Constraint> constraints, std::span<const Dvh> dvhs,
                           std::optional<double> prescription = std::nullopt);

}  // namespace qrv::dvh
