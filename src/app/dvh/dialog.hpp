// The DVH window's state and the parts of it that need no viewer: the picks, options, metric
// columns, protocol and curves of `DvhDialog`; the job body that turns masks and dose copies into
// curves; the texts of the window's summary, warnings and tables; the chart's ranges, ticks,
// point mapping and read-out; and the protocol and CSV files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/dvh.hpp"
#include "analysis/dvh_service.hpp"
#include "analysis/select.hpp"
#include "app/model/job.hpp"
#include "app/widgets/item_ref.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "rt/rtdose.hpp"

namespace qrv::app::dvh_win {

// One structure anywhere in the viewer: a workspace (0–3) and an item of it.
struct StructRef {
    int slot = 0;
    ItemRef item;
    bool operator==(const StructRef&) const = default;
};

// One dose grid: a workspace and a position in its list of dose grids.
struct DoseRef {
    int slot = 0;
    std::size_t index = 0;
    bool operator==(const DoseRef&) const = default;
};

// Volume, Dmin, Dmean, Dmax, D95%, D2%.
std::vector<dvh::Metric> default_metrics();

// The window's state: present from the first opening on.
struct DvhDialog {
    std::vector<StructRef> structures;
    std::vector<DoseRef> doses;
    std::vector<dvh::Metric> metrics = default_metrics();
    std::string metric_text;
    std::vector<dvh::Constraint> constraints;
    std::string protocol_name;
    std::vector<dvh::Dvh> curves;
    std::vector<std::string> skipped;  // of the curves' computation, as in `DvhDone`
    std::vector<std::string> notes;
    std::vector<std::vector<std::string>> curve_notes;  // one list per curve, as in `DvhDone`
    std::optional<std::string> message;
    double reference_dose = 0.0;  // Gy
    std::uint64_t computed_at = 0;
    bool cumulative = true;
    bool dose_percent = false;
    bool volume_percent = true;
    bool constraints_open = false;
};

// The job's result: one curve per (dose, structure) pair that computed, dose-major; the pairs
// skipped, each "{structure}: {why}" (" on {dose}" after the name with two or more doses); the
// service's notes (the dose's own lattice used); a request refused as a whole, or cancelled.
// `curve_notes` holds, curve by curve, the service's notes on that structure and dose (its volume
// against its contours', its part outside the grid, saturated voxels, …) but those of a value the
// table shows as "—", whose cell carries the same text as its hover.
struct DvhDone {
    std::vector<dvh::Dvh> curves;
    double seconds = 0.0;
    std::vector<std::string> skipped;
    std::vector<std::string> notes;
    std::vector<std::vector<std::string>> curve_notes;
    std::optional<std::string> refused;
    bool cancelled = false;
};
// The DVH window's job, in the model's job table.
inline constexpr JobKind kDvhKind{.rank = 140, .name = "DVH"};
inline constexpr JobSlot<DvhDone> kDvhJob{kDvhKind};

// A structure as handed to the job, detached from its workspace (a contoured structure is filled
// by the job, so the GUI thread never waits for the filling), with the lattice of its workspace's
// image: nothing when that workspace holds no image, so the dose's own lattice is used.
using DvhInput = dvh::service::Item;

// The job body (the inputs are handed on to the service, not copied): the DVH service's answer
// to the inputs on every dose, the metrics evaluated; the curves dose by dose, within a dose in the
// inputs' order. A structure that cannot be evaluated is skipped with its reason, the others
// computed.
DvhDone run_dvh(std::vector<DvhInput> inputs, const std::vector<rtdose::DoseGrid>& doses,
                const std::vector<dvh::Metric>& metrics, progress::Progress& progress);

// Whether the curve lies more than 0.1 % outside its dose grid.
bool extends_outside(const dvh::Dvh& curve);
// "{} curve(s) in {:.2} s", with " - {} extend outside the dose grid" when any does and
// " - {} skipped" when a structure was.
std::string summary_message(const std::vector<dvh::Dvh>& curves, double seconds, std::size_t skipped = 0);
// "⚠ Skipped: {line}; {line}"; nothing when none was skipped.
std::optional<std::string> skipped_warning(const std::vector<std::string>& skipped);
// "⚠ Outside the dose grid, not counted (each curve is of the part inside it): {name} ({:.0} %), …"; nothing when no
// curve is.
std::optional<std::string> outside_warning(const std::vector<dvh::Dvh>& curves);
// The window's note lines, "Note: {}.": the request's notes, then the curves' own in the curves'
// order, each text once; with two or more dose groups a curve's note is led by the doses it was
// given on ("{dose}, {dose}: …").
std::vector<std::string> note_lines(const DvhDialog& d);
inline constexpr std::string_view kStaleWarning =
    "⚠ A structure has changed since these curves were computed - the numbers below describe the geometry as it "
    "was. Recompute.";
inline constexpr std::string_view kEmptyHint = "Pick a dose object and one or more structures.";
inline constexpr std::string_view kGoneStructure =
    "One of the picked structures is empty on its image series, so its histogram would be meaningless. Remove it "
    "from the list.";

// ---- metric columns ------------------------------------------------------------------------

bool is_dose_metric(const dvh::Metric& m);
// Whether dose metrics are shown in per cent of the reference dose.
bool percent_in_force(const DvhDialog& d);
// The unit of a metric column's header.
std::string display_unit(const dvh::Metric& m, std::string_view dose_unit, const DvhDialog& d);
// "{label} [{unit}]".
std::string metric_header(const dvh::Metric& m, std::string_view dose_unit, const DvhDialog& d);
// The value shown in the table: the metric, a dose metric in per cent while that is in force.
double shown_value(const dvh::Metric& m, const dvh::Dvh& curve, const DvhDialog& d);
// Adds the metric typed in `metric_text` (trimmed) unless it is already a column and clears the
// field; text that is not a metric leaves the field and puts the not-a-metric text into `message`,
// a metric outside its kind's range the catalogue's refusal (which names the range). Nothing for
// blank text.
void add_typed_metric(DvhDialog& d);

// ---- constraints ---------------------------------------------------------------------------

// The dose the window reads percentages of the prescription against: its reference dose, or none
// when that is not above 0 (a V110% then has no value and says why).
std::optional<double> reference_prescription(const DvhDialog& d);
// "Constraints", or "Constraints - {met} of {n} met".
std::string constraints_header(const DvhDialog& d);
// Reads a protocol file (a regular file only, so a FIFO is refused at once) into the dialog; an
// error whose text is the Error message otherwise, the dialog unchanged.
Status load_protocol(DvhDialog& d, const std::filesystem::path& path);
// Writes the protocol through a temporary sibling; an error with the message's text otherwise.
Status save_protocol(const DvhDialog& d, const std::filesystem::path& path);
// Writes CSV text through a temporary sibling: "Written to {}", or an error with the message's text.
Result<std::string> write_csv(const std::filesystem::path& path, std::string_view text);

// ---- the chart ------------------------------------------------------------------------------

// The round tick step of a range for about `count` ticks.
double tick_step(double range, int count);
// "{:.2}" below a step of 1, else "{:.0}".
std::string tick_label(double value, double step);
// The tick values 0, step, … up to `max`.
std::vector<double> ticks(double max, double step);

// What the chart derives from the dialog on every frame.
struct Axes {
    double dose_scale = 1.0;
    std::string unit;
    double x_max = 0.0;
    double y_max = 0.0;
    std::vector<std::string> dose_groups;  // distinct dose labels in order of first appearance
};
Axes axes(const DvhDialog& d);

// The points of one curve in data units (dose, cm³): bin edges with the volume receiving at least
// that dose, or bin centres with the bin's volume.
std::vector<std::pair<double, double>> curve_points(const dvh::Dvh& curve, bool cumulative);

struct Rect {
    float left = 0, top = 0, right = 0, bottom = 0;
};
// The plot area inside the allocated rectangle.
Rect plot_area(Rect allocated);
// The screen points of a curve thinned for drawing, invisibly: within each pixel column only the
// points of the lowest and the highest y stay (in their order), and a point between two of the
// same y goes. The first and the last point always stay.
std::vector<std::array<float, 2>> thin_columns(const std::vector<std::array<float, 2>>& points);
// A data point on the screen, clamped into the plot area.
std::array<float, 2> map_point(double dose, double volume, const dvh::Dvh& curve, const DvhDialog& d, const Axes& ax,
                               Rect area);

// The volume (cm³) receiving at least `dose` (the curve's own units), linear inside a bin.
double volume_at_least(const dvh::Dvh& curve, double dose);
// The tooltip lines for a pointer at screen x inside the plot area.
std::vector<std::string> hover_lines(const DvhDialog& d, const Axes& ax, Rect area, float pointer_x);
// Whether a pointer lies inside the plot area, edges included.
bool inside(Rect area, float x, float y);

// The pieces of a polyline drawn with dashes of `dash` and gaps of `gap` pixels (the pattern
// starts at the first point); each piece is a polyline of its own.
std::vector<std::vector<std::array<float, 2>>> dashed(const std::vector<std::array<float, 2>>& points, float dash,
                                                      float gap);
// Legend row tops: the first always, the others while at or above bottom − 12.
std::vector<float> legend_rows(Rect area, std::size_t curves);
// "{name} · {dose}" with two or more dose groups, else the name.
std::string legend_text(const dvh::Dvh& curve, std::size_t dose_groups);

}  // namespace qrv::app::dvh_win
