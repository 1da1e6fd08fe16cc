/*
 * Computes dose-volume curves through the DVH service and derives from them the texts, table
 * values, constraint counts and chart geometry of a window. The job body returns a DvhDone; the
 * other functions work on a DvhDialog holding such curves and the display options. One test
 * decides whether doses appear in per cent of the reference dose, and units, cell values and chart
 * axes all rely on it, so they switch together. For the chart, the axes are derived first, because
 * mapping points and reading out the pointer both need their scale and ranges. Curves keep their
 * own dose units throughout; scaling happens only on display.
 */
#include "app/dvh/dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/dvh_service.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::app::dvh_win {

namespace fs = std::filesystem;

std::vector<dvh::Metric> default_metrics() { return {dvh::kDefaultMetrics.begin(), dvh::kDefaultMetrics.end()}; }

// ---- the job ---------------------------------------------------------------------------------

DvhDone run_dvh(std::vector<DvhInput> inputs, const std::vector<rtdose::DoseGrid>& doses,
                const std::vector<dvh::Metric>& metrics, progress::Progress& progress) {
    const auto start = std::chrono::steady_clock::now();
    DvhDone done;
    // The window reads percentages of the prescription against its own reference dose, as it
    // shows them; the service evaluates the others.
    dvh::service::Query query{.structures = std::move(inputs), .doses = doses};
    // Metrics that need a prescription are left out here; shown_value evaluates them later with
    // the current reference dose, so changing that dose needs no new job.
    for (const dvh::Metric& m : metrics)
        if (!dvh::needs_prescription(m.kind)) query.metrics.push_back(m);
    auto answer = dvh::service::answer(query, progress);
    // A refusal ends the job without curves. A cancellation sets only the flag and gives no
    // reason, so the two can be told apart.
    if (answer.refused) {
        done.cancelled = answer.cancelled();
        if (!done.cancelled) done.refused = std::move(answer.refused->reason);
        return done;
    }
    for (auto& c : answer.computed) {
        // A value's note stays at its cell, which shows it as the hover of its "—".
        const auto at_cell = [&](const std::string& n) {
            return std::any_of(query.metrics.begin(), query.metrics.end(), [&](const dvh::Metric& m) {
                // Asks each queried metric why it has no value on this curve; a note with exactly
                // that text belongs to the cell and is dropped from the curve's own list.
                const auto why = m.unanswered(c.dvh, std::nullopt);
                return why && *why == n;
            });
        };
        std::vector<std::string> own;
        for (auto& n : c.notes)
            if (!at_cell(n)) own.push_back(std::move(n));
        // One list is added per curve, even an empty one, so that index i means the same curve in
        // both vectors. The notes are sorted out before the histogram is moved away, since at_cell
        // still reads it.
        done.curve_notes.push_back(std::move(own));
        done.curves.push_back(std::move(c.dvh));
    }
    for (auto& k : answer.skipped) {
        // The dose is named only when there are several, as with one dose it would tell the reader
        // nothing.
        const std::string on = doses.size() >= 2 ? fmt::format(" on {}", doses[k.dose].label) : std::string();
        done.skipped.push_back(fmt::format("{}{}: {}", k.name, on, k.reason));
    }
    done.notes = std::move(answer.notes);
    done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done;
}

std::vector<std::string> note_lines(const DvhDialog& d) {
    std::vector<std::string> lines;
    const auto add = [&](std::string line) {
        // Compares finished lines, so two sources that lead to the same wording give one line, at
        // the place of the first.
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    };
    for (const auto& n : d.notes) add(fmt::format("Note: {}.", n));
    // Each curve note once, with the doses it holds on in their order of first appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> own;
    // Bounded by both lists, so curves without a matching note list are passed over.
    for (std::size_t i = 0; i < d.curves.size() && i < d.curve_notes.size(); ++i)
        for (const auto& n : d.curve_notes[i]) {
            auto it = std::find_if(own.begin(), own.end(), [&](const auto& o) { return o.first == n; });
            // The insertion may move the vector's storage, so the iterator is taken anew from its
            // result.
            if (it == own.end()) it = own.insert(own.end(), {n, {}});
            if (std::find(it->second.begin(), it->second.end(), d.curves[i].dose_label) == it->second.end())
                it->second.push_back(d.curves[i].dose_label);
        }
    // Counts the dose labels among all curves, not those of one note: with two doses shown, a note
    // that holds on one still names it.
    const bool several = axes(d).dose_groups.size() >= 2;
    for (const auto& [n, doses] : own)
        add(several ? fmt::format("Note: {}: {}.", fmt::join(doses, ", "), n) : fmt::format("Note: {}.", n));
    return lines;
}

// A structure of 50 cc counts from just over 0.05 cc outside. The test for a positive volume also
// protects the division in outside_warning, which skips curves that fail here.
bool extends_outside(const dvh::Dvh& c) { return c.volume_cc > 0.0 && c.outside_cc > 0.001 * c.volume_cc; }

std::string summary_message(const std::vector<dvh::Dvh>& curves, double seconds, std::size_t skipped) {
    // Counts with the same test as outside_warning, so the number here agrees with the length of
    // that list.
    const auto n = std::count_if(curves.begin(), curves.end(), extends_outside);
    std::string suffix = n > 0 ? fmt::format(" - {} extend outside the dose grid", n) : std::string();
    if (skipped > 0) suffix += fmt::format(" - {} skipped", skipped);
    return fmt::format("{} curve(s) in {:.2f} s{}", curves.size(), seconds, suffix);
}

std::optional<std::string> skipped_warning(const std::vector<std::string>& skipped) {
    if (skipped.empty()) return std::nullopt;
    return fmt::format("⚠ Skipped: {}", fmt::join(skipped, "; "));
}

std::optional<std::string> outside_warning(const std::vector<dvh::Dvh>& curves) {
    std::string list;
    for (const auto& c : curves) {
        if (!extends_outside(c)) continue;
        if (!list.empty()) list += ", ";
        // Rounded to whole per cent, so a curve with 0.3 % outside is listed as "0 %".
        list += fmt::format("{} ({:.0f} %)", c.name, 100.0 * c.outside_cc / c.volume_cc);
    }
    if (list.empty()) return std::nullopt;
    return fmt::format("⚠ Outside the dose grid, not counted (each curve is of the part inside it): {}", list);
}

// ---- metric columns --------------------------------------------------------------------------

bool is_dose_metric(const dvh::Metric& m) { return dvh::is_dose(m.kind); }

// With the option on but no positive reference dose, the display falls back to absolute doses;
// this also keeps shown_value and axes from dividing by zero.
bool percent_in_force(const DvhDialog& d) { return d.dose_percent && d.reference_dose > 0.0; }

std::string display_unit(const dvh::Metric& m, std::string_view dose_unit, const DvhDialog& d) {
    if (is_dose_metric(m) && percent_in_force(d)) return "%";
    return dvh::unit_text(m.kind, dose_unit);
}

std::string metric_header(const dvh::Metric& m, std::string_view dose_unit, const DvhDialog& d) {
    return fmt::format("{} [{}]", m.label(), display_unit(m, dose_unit, d));
}

double shown_value(const dvh::Metric& m, const dvh::Dvh& curve, const DvhDialog& d) {
    // The prescription goes in for metrics defined against it, whatever the display option says.
    // Only dose metrics are then rescaled: 45 Gy with a reference of 60 Gy shows as 75. A value
    // that is not a number stays one.
    const double v = m.evaluate(curve, reference_prescription(d));
    return is_dose_metric(m) && percent_in_force(d) ? v / d.reference_dose * 100.0 : v;
}

void add_typed_metric(DvhDialog& d) {
    const std::string typed(text::trim(d.metric_text));
    if (typed.empty()) return;
    // Parsing alone separates text that is no metric from a metric out of range, so each gets its
    // own message. Either way the field keeps its text.
    if (!dvh::Metric::parse(typed)) {
        d.message = fmt::format("'{}' is not a metric - try D95%, D2cc, V20Gy or Dmean.", typed);
        return;
    }
    // The catalogue's rule, as every front end reads metrics: a parameter outside its range is
    // refused with the range.
    const auto m = dvh::Metric::read(typed);
    if (!m) {
        d.message = fmt::format("{:#}", m.error());
        return;
    }
    if (std::find(d.metrics.begin(), d.metrics.end(), *m) == d.metrics.end()) d.metrics.push_back(*m);
    d.metric_text.clear();
}

// ---- constraints -----------------------------------------------------------------------------

std::optional<double> reference_prescription(const DvhDialog& d) {
    return d.reference_dose > 0.0 ? std::optional<double>(d.reference_dose) : std::nullopt;
}

std::string constraints_header(const DvhDialog& d) {
    if (d.constraints.empty()) return "Constraints";
    // The verdicts are worked out anew on each call, so the count follows a change of the curves,
    // the constraints or the reference dose.
    const auto verdicts = dvh::check(d.constraints, d.curves, reference_prescription(d));
    const auto met = std::count_if(verdicts.begin(), verdicts.end(), [](const dvh::Verdict& v) { return v.pass; });
    return fmt::format("Constraints - {} of {} met", met, d.constraints.size());
}

namespace {

// The whole chain of an error, outer first.
std::string reason(const Error& e) { return fmt::format("{:#}", e); }

// A protocol is a short text file; anything far larger is not one.
constexpr std::uint64_t kProtocolLimit = 16u << 20;

}  // namespace

// Everything that can fail comes before the first assignment, so a failed load leaves the earlier
// protocol in place. A file without a recognised constraint is an error too, rather than a way to
// empty the list.
Status load_protocol(DvhDialog& d, const fs::path& path) {
    auto text = fsio::read_regular(path, kProtocolLimit);
    if (!text) return fail(text.error().kind(), "Could not read the protocol: {}", reason(text.error()));
    auto parsed = dvh::parse_protocol(*text);
    if (parsed.empty())
        return fail(ErrorKind::InvalidArgument,
                    "No constraints were recognised in that file. Each line is STRUCTURE METRIC <= LIMIT, for example "
                    "'Cord Dmax <= 45'.");
    d.constraints = std::move(parsed);
    d.protocol_name = path.has_filename() ? text::lossy_utf8(path.filename()) : std::string();
    d.constraints_open = true;
    return {};
}

Status save_protocol(const DvhDialog& d, const fs::path& path) {
    auto st = fsio::write_atomic(path, dvh::write_protocol(d.constraints));
    // The kind of the underlying error is passed on, and only the text gains a lead.
    if (!st) return fail(st.error().kind(), "Could not write the protocol: {}", reason(st.error()));
    return {};
}

Result<std::string> write_csv(const fs::path& path, std::string_view text) {
    auto st = fsio::write_atomic(path, text);
    if (!st) return fail(st.error().kind(), "Could not write the file: {}", reason(st.error()));
    return fmt::format("Written to {}", text::lossy_utf8(path));
}

// ---- the chart -------------------------------------------------------------------------------

double tick_step(double range, int count) {
    // The raw step is split into a power of ten and a factor from 1 to 10, which is rounded to 1,
    // 2, 5 or 10. A range of 70 with 10 ticks gives 7, so the step is 5; with 8 ticks it gives
    // 8.75, so the step is 10. The range should be positive; a range of 0 ends in a step of 0, for
    // which ticks returns nothing.
    const double raw = range / count;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double m = raw / mag;
    if (m < 1.5) return mag;
    if (m < 3.5) return 2.0 * mag;
    if (m < 7.5) return 5.0 * mag;
    return 10.0 * mag;
}

std::string tick_label(double value, double step) {
    return step < 1.0 ? fmt::format("{:.2f}", value) : fmt::format("{:.0f}", value);
}

std::vector<double> ticks(double max, double step) {
    std::vector<double> out;
    // Written as a negation so that a step that is not a number is refused as well. Without these
    // tests a step of 0 or an infinite maximum would never end the loop.
    if (!(step > 0.0) || !std::isfinite(max)) return out;
    // The small slack keeps the last tick when repeated addition overshoots: three steps of 0.1
    // add up to slightly more than 0.3.
    for (double t = 0.0; t <= max + 1e-9; t += step) out.push_back(t);
    return out;
}

Axes axes(const DvhDialog& d) {
    Axes ax;
    const bool pct = percent_in_force(d);
    ax.dose_scale = pct ? 100.0 / d.reference_dose : 1.0;
    // One unit labels the whole axis, taken from the first curve.
    ax.unit = pct ? "%" : (d.curves.empty() ? dvh::nice_units("") : dvh::nice_units(d.curves.front().units));
    double extent = 0.0, largest_volume = 0.0, largest_bin = 0.0;
    for (const auto& c : d.curves) {
        // Starts at the size as a mark for "no filled bin"; such a curve contributes the width of
        // a single bin to the range.
        std::size_t last = c.bins.size();
        for (std::size_t k = c.bins.size(); k-- > 0;)
            if (c.bins[k] > 0.0) {
                last = k;
                break;
            }
        // The upper edge of the last filled bin: index 449 at a width of 0.1 reaches 45.0, or 75
        // on a per cent axis with a reference of 60.
        const double e = last < c.bins.size() ? static_cast<double>(last + 1) * c.bin_width * ax.dose_scale
                                              : c.bin_width * ax.dose_scale;
        extent = std::max(extent, e);
        largest_volume = std::max(largest_volume, c.volume_cc);
        double top = 0.0;
        for (double b : c.bins) top = std::max(top, b);
        // Scaled by the volume inside the grid, as in map_point, so that the peak and the drawn
        // points use the same measure.
        if (d.volume_percent && c.in_grid_cc() > 0.0) top = top / c.in_grid_cc() * 100.0;
        largest_bin = std::max(largest_bin, top);
        if (std::find(ax.dose_groups.begin(), ax.dose_groups.end(), c.dose_label) == ax.dose_groups.end())
            ax.dose_groups.push_back(c.dose_label);
    }
    // The floor keeps x_max above zero, as map_point divides by it, and the factor leaves 2 % of
    // room at the right.
    ax.x_max = std::max(extent, 1e-6) * 1.02;
    if (!d.cumulative)
        ax.y_max = largest_bin * 1.1;
    else if (d.volume_percent)
        ax.y_max = 100.0;
    else
        ax.y_max = largest_volume * 1.05;
    // Guards the division by y_max when there are no curves or all their bins are empty.
    ax.y_max = std::max(ax.y_max, 1e-9);
    return ax;
}

std::vector<std::pair<double, double>> curve_points(const dvh::Dvh& c, bool cumulative) {
    if (cumulative) return c.cumulative();
    std::vector<std::pair<double, double>> out;
    out.reserve(c.bins.size());
    // Bin k is drawn at its centre: with a width of 0.5, bin 2 sits at a dose of 1.25.
    for (std::size_t k = 0; k < c.bins.size(); ++k)
        out.emplace_back((static_cast<double>(k) + 0.5) * c.bin_width, c.bins[k]);
    return out;
}

// An allocation narrower than 72 or lower than 40 pixels gives edges in reverse order, and inside
// is then false for every pointer.
Rect plot_area(Rect r) { return {r.left + 60.0f, r.top + 10.0f, r.right - 12.0f, r.bottom - 30.0f}; }

std::vector<std::array<float, 2>> thin_columns(const std::vector<std::array<float, 2>>& points) {
    if (points.size() <= 2) return points;
    std::vector<std::array<float, 2>> cols;
    cols.reserve(points.size());
    std::size_t i = 0;
    while (i < points.size()) {
        // A column is a run of neighbouring points with the same whole x, so the points must come
        // in order of x. A run with y values 5, 9, 2, 7 in the middle of a curve keeps 9 and 2, in
        // that order.
        const float column = std::floor(points[i][0]);
        std::size_t lo = i, hi = i, j = i;
        for (; j < points.size() && std::floor(points[j][0]) == column; ++j) {
            if (points[j][1] < points[lo][1]) lo = j;
            if (points[j][1] > points[hi][1]) hi = j;
        }
        // The first and last points of the whole curve stay where they are.
        if (i == 0 && lo != 0 && hi != 0) cols.push_back(points[0]);
        cols.push_back(points[std::min(lo, hi)]);
        // When the lowest and the highest are the same point, as in a level column, it is added
        // once.
        if (lo != hi) cols.push_back(points[std::max(lo, hi)]);
        if (j == points.size() && std::max(lo, hi) != j - 1) cols.push_back(points[j - 1]);
        i = j;
    }
    std::vector<std::array<float, 2>> out;
    out.reserve(cols.size());
    for (std::size_t k = 0; k < cols.size(); ++k) {
        // Compares with the neighbours in cols, not with what was already kept, so a level run of
        // any length keeps its two ends. The first and last entries are exempt.
        const bool flat = k > 0 && k + 1 < cols.size() && cols[k - 1][1] == cols[k][1] && cols[k + 1][1] == cols[k][1];
        if (!flat) out.push_back(cols[k]);
    }
    return out;
}

std::array<float, 2> map_point(double dose, double volume, const dvh::Dvh& c, const DvhDialog& d, const Axes& ax,
                               Rect a) {
    double v = volume;
    if (d.volume_percent && c.in_grid_cc() > 0.0) v = v / c.in_grid_cc() * 100.0;
    const double fx = std::clamp(dose * ax.dose_scale / ax.x_max, 0.0, 1.0);
    const double fy = std::clamp(v / ax.y_max, 0.0, 1.0);
    // Screen y grows downwards, so the height is taken off the bottom edge. In an area from 60 to
    // 460, a dose halfway along the axis lands at x 260.
    return {a.left + (a.right - a.left) * static_cast<float>(fx),
            a.bottom - (a.bottom - a.top) * static_cast<float>(fy)};
}

double volume_at_least(const dvh::Dvh& c, double dose) {
    double sum = 0.0;
    // Handled first because all volume receives at least zero dose, and this sum needs no bin
    // width.
    if (dose <= 0.0) {
        for (double b : c.bins) sum += b;
        return sum;
    }
    if (!(c.bin_width > 0.0)) return 0.0;
    const double b = dose / c.bin_width;
    const double fi = std::floor(b);
    // Tested before the conversion to an index, since converting a value that does not fit is
    // undefined; the negated form also catches a dose that is not a number.
    if (!(fi < static_cast<double>(c.bins.size()))) return 0.0;
    const auto i = static_cast<std::size_t>(fi);
    for (std::size_t k = i; k < c.bins.size(); ++k) sum += c.bins[k];
    // Takes off the part of the first bin below the dose, as if its volume were spread evenly.
    // Bins 2, 4, 6 of width 1 at dose 1.25 give 10 - 0.25 * 4 = 9. The floor at 0 absorbs
    // rounding.
    return std::max(sum - (b - fi) * c.bins[i], 0.0);
}

bool inside(Rect a, float x, float y) { return x >= a.left && x <= a.right && y >= a.top && y <= a.bottom; }

std::vector<std::string> hover_lines(const DvhDialog& d, const Axes& ax, Rect a, float px) {
    // Inverts map_point: the pixel becomes a value on the axis, then a dose in the curves' units.
    // Halfway along an axis up to 102 % with a reference of 60, that is 51 % and a dose of 30.6.
    // The width is held to at least one pixel to avoid dividing by zero.
    const double shown = ax.x_max * (px - a.left) / std::max(a.right - a.left, 1.0f);
    const double dose = shown / ax.dose_scale;
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{:.1f} {}", shown, ax.unit));
    for (const auto& c : d.curves) {
        // The read-out is the volume at or above the dose, also while the chart draws volume per
        // bin.
        const double v = volume_at_least(c, dose);
        if (d.volume_percent)
            lines.push_back(
                fmt::format("{}: {:.1f} %", c.name, c.in_grid_cc() > 0.0 ? v / c.in_grid_cc() * 100.0 : 0.0));
        else
            lines.push_back(fmt::format("{}: {:.2f} cm³", c.name, v));
    }
    return lines;
}

std::vector<std::vector<std::array<float, 2>>> dashed(const std::vector<std::array<float, 2>>& pts, float dash,
                                                      float gap) {
    std::vector<std::vector<std::array<float, 2>>> out;
    if (pts.size() < 2) return out;
    // The sum must be above zero, otherwise the loop below would make no progress.
    const float period = dash + gap;
    // Carried from one segment to the next, so the pattern runs on around corners instead of
    // starting again at each point.
    float phase = 0.0f;  // distance into the current period
    std::vector<std::array<float, 2>> piece{pts[0]};
    for (std::size_t i = 1; i < pts.size(); ++i) {
        auto p = pts[i - 1];
        const auto q = pts[i];
        float len = std::hypot(q[0] - p[0], q[1] - p[1]);
        while (len > 0.0f) {
            const bool on = phase < dash;
            const float left = on ? dash - phase : period - phase;
            // Goes to the next change of the pattern or to the segment's end, whichever is nearer.
            // A line of length 10 with dash 4 and gap 2 gives the pieces 0 to 4 and 6 to 10.
            const float step = std::min(left, len);
            const float t = step / len;
            const std::array<float, 2> r{p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t};
            // A segment that ends within a dash adds its end point here, so the piece bends with
            // the polyline.
            if (on) piece.push_back(r);
            phase += step;
            len -= step;
            p = r;
            if (on && phase >= dash) {
                if (piece.size() >= 2) out.push_back(std::move(piece));
                // Brings the vector back to a known empty state after the move, and also drops a
                // piece too short to draw.
                piece.clear();
            }
            if (phase >= period) {
                phase -= period;
                // The next dash begins exactly where the gap ended.
                piece = {p};
            }
        }
    }
    // Keeps the last dash when the line ends before the dash is complete.
    if (phase < dash && piece.size() >= 2) out.push_back(std::move(piece));
    return out;
}

std::vector<float> legend_rows(Rect a, std::size_t curves) {
    std::vector<float> ys;
    for (std::size_t i = 0; i < curves; ++i) {
        const float y = a.top + 4.0f + 13.0f * static_cast<float>(i);
        // The result may be shorter than the number of curves, so its size tells how many rows
        // fit. An area from 10 to 80 gives tops at 14, 27, 40, 53 and 66; the next, 79, is past
        // the limit of 68.
        if (i > 0 && y > a.bottom - 12.0f) break;
        ys.push_back(y);
    }
    return ys;
}

std::string legend_text(const dvh::Dvh& c, std::size_t groups) {
    return groups >= 2 ? fmt::format("{} · {}", c.name, c.dose_label) : c.name;
}

}  // namespace qrv::app::dvh_win
