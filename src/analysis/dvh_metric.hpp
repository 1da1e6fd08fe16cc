// The DVH metric catalogue: every metric kind with its label, unit, parameter range and text
// forms, the default metric sets and the histogram's bin limit. The library, the viewer's DVH
// window and dose estimation, and the MCP tool all read these rules from here; a new metric is
// one enumerator, one entry in `kMetrics` and its evaluation in `Metric::evaluate`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qrv::dvh {

struct Dvh;

// A short decimal for labels: two decimals, trailing zeros and then a trailing point removed
// (95, 0.5, 0, "-0" for −0.001).
std::string trim(double x);

// One DVH metric: a kind and a parameter x (ignored by the kinds without one).
struct Metric {
    enum class Kind : std::uint8_t {
        Volume = 0,
        Dmin = 1,
        Dmean = 2,
        Dmax = 3,
        DosePct = 4,
        DoseCc = 5,
        VolPct = 6,
        VolCc = 7,
        VolRx = 8
    };
    Kind kind = Kind::Volume;
    double x = 0.0;

    // "D95%", "d95", "V20Gy", "V20cc", "Dmean", "max", … in any case with blanks around;
    // nothing for text that is not a metric.
    static std::optional<Metric> parse(std::string_view text);
    // As `parse`, refusing with why (invalid argument): "metric '{}' is not understood", or a
    // parameter outside its kind's range, the message giving the range ("metric 'D150%' is out of
    // range: x of Dx% (dose received by at least x % of the volume) runs from 0 to 100").
    static Result<Metric> read(std::string_view text);
    // "Volume", "Dmin", "Dmean", "Dmax", "D{}%", "D{}cc", "V{}", "V{}cc", "V{}%" with x as
    // requested (its shortest plain decimal: D0.001cc, D95%).
    std::string label() const;
    // The metric's value on a histogram: cm³, dose units or % of the volume. D0% (and D0cc) is
    // the maximum dose; D100% the minimum (0 when part of the structure lies outside the dose
    // grid, that part counting as no dose). Not a number for what the histogram cannot answer:
    // Dxcc for more than the structure's volume, and Vx% (of the prescription) without one.
    double evaluate(const Dvh& dvh) const;
    double evaluate(const Dvh& dvh, std::optional<double> prescription) const;
    // Why the metric has no value on this histogram (the reason `evaluate` gives not a number),
    // or nothing when it has one.
    std::optional<std::string> unanswered(const Dvh& dvh, std::optional<double> prescription) const;

    bool operator==(const Metric&) const = default;
};

// What a metric's value is measured in.
enum class MetricUnit : std::uint8_t {
    Volume,         // cm³
    Dose,           // the dose grid's units
    VolumePercent,  // % of the structure's volume
};

// One kind's rules. A kind without a parameter is named by its `words`; a kind with one by its
// first letter, then x, then one of its `endings` (a kind without endings takes what no other kind
// of that letter does), then any repeats of each of `strips` in turn.
struct MetricInfo {
    Metric::Kind kind;
    std::string_view label;         // the whole label, or the part before x
    std::string_view label_after;   // the part of the label after x
    std::string_view meaning;       // what the value is, in words
    MetricUnit unit;
    bool has_x;
    double x_min;  // the parameter's range, both ends included
    double x_max;
    std::array<std::string_view, 2> words;    // lower case; kinds without a parameter
    char letter;                              // lower case; kinds with a parameter
    std::array<std::string_view, 2> endings;  // lower case, tried in order
    std::array<std::string_view, 2> strips;   // lower case, stripped in order
};

inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// Indexed by kind.
inline constexpr std::array<MetricInfo, 9> kMetrics{{
    {Metric::Kind::Volume,
     "Volume",
     "",
     "volume of the structure",
     MetricUnit::Volume,
     false,
     0,
     0,
     {"vol", "volume"},
     0,
     {},
     {}},
    {Metric::Kind::Dmin, "Dmin", "", "minimum dose", MetricUnit::Dose, false, 0, 0, {"min", "dmin"}, 0, {}, {}},
    {Metric::Kind::Dmean, "Dmean", "", "mean dose", MetricUnit::Dose, false, 0, 0, {"mean", "dmean"}, 0, {}, {}},
    {Metric::Kind::Dmax, "Dmax", "", "maximum dose", MetricUnit::Dose, false, 0, 0, {"max", "dmax"}, 0, {}, {}},
    {Metric::Kind::DosePct,
     "D",
     "%",
     "dose received by at least x % of the volume",
     MetricUnit::Dose,
     true,
     0,
     100,
     {},
     'd',
     {},
     {"%"}},
    {Metric::Kind::DoseCc,
     "D",
     "cc",
     "dose received by at least x cm³ of the volume",
     MetricUnit::Dose,
     true,
     0,
     kNoLimit,
     {},
     'd',
     {"cc"},
     {}},
    {Metric::Kind::VolPct,
     "V",
     "",
     "% of the volume receiving at least x dose units",
     MetricUnit::VolumePercent,
     true,
     0,
     kNoLimit,
     {},
     'v',
     {},
     {"gy", ""}},
    {Metric::Kind::VolCc,
     "V",
     "cc",
     "cm³ of the volume receiving at least x dose units",
     MetricUnit::Volume,
     true,
     0,
     kNoLimit,
     {},
     'v',
     {"[cc]", "cc"},
     {"gy", ""}},
    {Metric::Kind::VolRx,
     "V",
     "%",
     "% of the volume receiving at least x % of the prescription",
     MetricUnit::VolumePercent,
     true,
     0,
     kNoLimit,
     {},
     'v',
     {"%", ""},
     {}},
}};

constexpr const MetricInfo& info(Metric::Kind kind) { return kMetrics[static_cast<std::size_t>(kind)]; }

// Whether the metric is read against the plan's prescription (Vx%): refused without one.
constexpr bool needs_prescription(Metric::Kind kind) { return kind == Metric::Kind::VolRx; }

// Whether the metric's value is a dose.
constexpr bool is_dose(Metric::Kind kind) { return info(kind).unit == MetricUnit::Dose; }

// The unit text of a metric's value: "cm³", "%", or `dose_units` for a dose.
std::string unit_text(Metric::Kind kind, std::string_view dose_units);

// Whether the parameter is finite and within its kind's range (always for a kind without one).
bool in_range(const Metric& m);

// The metrics a table shows when nobody chose any: the DVH window, the MCP tool and the CSV.
inline constexpr std::array<Metric, 6> kDefaultMetrics{{{Metric::Kind::Volume, 0.0},
                                                        {Metric::Kind::Dmin, 0.0},
                                                        {Metric::Kind::Dmean, 0.0},
                                                        {Metric::Kind::Dmax, 0.0},
                                                        {Metric::Kind::DosePct, 95.0},
                                                        {Metric::Kind::DosePct, 2.0}}};
// Dose estimation's initial columns: the same metrics, the mean before the minimum.
inline constexpr std::array<Metric, 6> kDoseEstimationMetrics{{{Metric::Kind::Volume, 0.0},
                                                               {Metric::Kind::Dmean, 0.0},
                                                               {Metric::Kind::Dmin, 0.0},
                                                               {Metric::Kind::Dmax, 0.0},
                                                               {Metric::Kind::DosePct, 95.0},
                                                               {Metric::Kind::DosePct, 2.0}}};

// The largest number of bins a histogram may have: a bin width so small that it needs more is
// refused, by the library and by every front end before it loads anything.
inline constexpr std::size_t kMaxBins = 1'000'000;

// The number of bins a histogram up to `max_dose` needs at `bin_width` (a dose maximum below
// 1e-6 counts as 1e-6), as a real so that a huge count does not overflow.
double bins_needed(double max_dose, double bin_width);

// The finest bin width, to three significant digits, whose histogram up to `max_dose` keeps
// within kMaxBins bins: what a refusal of a finer one offers.
double finest_bin_width(double max_dose);

}  // namespace qrv::dvh
