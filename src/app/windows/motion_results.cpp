/*
 * Turns finished motion runs into charts, bars, tables and CSV text, and draws them in one tool
 * window. The functions above the drawing section compute plain data from a report (axis ticks,
 * label positions, bar widths, matched pairs, file text) without calling ImGui, and the drawing
 * functions place that data on screen. motion_results_turn enters motion_results_window while the
 * window is open; it draws on local copies of the two run indexes, stores them after the draw and
 * only then starts an export. The indexes can outlive the runs they point at, so they are checked
 * again in every drawn frame. An export ends later in a callback, which leaves its outcome in the
 * shared state for later frames to show.
 */
#include "app/windows/motion_results.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/dialogs.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::app::motion_results {

namespace fs = std::filesystem;
using motion::MotionModel;
using motion::MotionReport;
using motion::Track;

// Colours repeat after eight, so index 8 looks like index 0. The chart, the amplitude bars and the
// drift bars all pass the position in r.tracks, which is what gives a track the same colour in all
// three.
Rgba palette(std::size_t i) {
    static constexpr Rgba kPalette[8] = {{76, 139, 245, 255}, {56, 161, 105, 255}, {226, 116, 60, 255},
                                         {177, 91, 214, 255}, {47, 168, 168, 255}, {214, 91, 122, 255},
                                         {143, 154, 47, 255}, {128, 128, 128, 255}};
    return kPalette[i % 8];
}

// Chooses a step of 1, 2, 5 or 10 times a power of ten, taking the one whose interval count is
// nearest to n, and widens the range to whole steps. For 0 to 7.3 with n = 5, p is 1 and the steps
// 1, 2, 5 and 10 give 8, 4, 2 and 1 intervals; step 2 wins, with ticks 0, 2, 4, 6, 8. Needs finite
// bounds with hi not below lo, and n above zero.
Axis axis_for(double lo, double hi, int n) {
    // A range narrower than 1 is stretched to 1, which also keeps a flat range from sending log10
    // of zero into the step. From zero upwards the lower end stays put, so 0 to 0 becomes 0 to 1;
    // a negative start is widened about its middle, so -0.2 to 0.1 becomes -0.55 to 0.45.
    if (hi - lo < 1.0) {
        if (lo >= 0.0) {
            hi = lo + 1.0;
        } else {
            const double mid = (lo + hi) / 2.0;
            lo = mid - 0.5;
            hi = mid + 0.5;
        }
    }
    // The power of ten at or just below the ideal step, so the four candidates from p to 10p
    // bracket that step.
    const double p = std::pow(10.0, std::floor(std::log10((hi - lo) / n)));
    Axis best;
    bool have = false;
    long best_count = 0;
    for (const double s : {p, 2.0 * p, 5.0 * p, 10.0 * p}) {
        // The 1e-9 absorbs rounding in the division: a quotient of 3.0000000004 still ends the
        // axis at 3 steps, not 4. The max with first + s guarantees at least one interval, so
        // y_max stays above y_min and callers can divide by the difference.
        const double first = std::floor(lo / s + 1e-9) * s;
        const double last = std::max(std::ceil(hi / s - 1e-9) * s, first + s);
        const long count = std::lround((last - first) / s);
        bool better = !have;
        if (have) {
            const long a = std::labs(count - n), b = std::labs(best_count - n);
            // On an equal distance from n the shorter axis wins, as it wastes less height. If that
            // is equal too, the smaller step tried earlier stays.
            better = a < b || (a == b && (last - first) < (best.y_max - best.y_min));
        }
        if (better) {
            have = true;
            best_count = count;
            best.y_min = first;
            best.y_max = last;
            best.step = s;
        }
    }
    const double s = best.step;
    // Just enough decimals to tell neighbouring ticks apart: step 0.5 gives 1, step 0.01 gives 2,
    // and step 2 or 20 gives 0. The 1e-9 keeps a logarithm that lands a hair under a whole number
    // from adding a decimal.
    best.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(s) + 1e-9)));
    const long k_end = std::lround((best.y_max - best.y_min) / s);
    const long base = std::lround(best.y_min / s);
    // Each tick is a whole number times the step, not a running sum, so errors do not build up and
    // the tick at zero is exactly 0.
    for (long k = 0; k <= k_end; ++k) best.ticks.push_back(static_cast<double>(k + base) * s);
    return best;
}

// Aims at one interval per 34 pixels of plot height, kept within 2 to 8. What is taken off h, two
// text lines of height t and 12 pixels, matches the top and bottom margins in line_chart. With h =
// 300 and t = 14 that leaves 260 pixels, 7.6 intervals, cut to 7.
int tick_target(float h, float t) {
    return std::clamp(static_cast<int>(std::trunc((h - 2.0f * t - 12.0f) / 34.0f)), 2, 8);
}

// The last label is always shown, and a multiple of the stride gives way when it lies closer than
// one stride to the last. For n = 10 and stride 4 the result is 0, 4, 9: index 8 is dropped
// because it would run into 9. With n = 0 the list is empty.
std::vector<std::size_t> shown_labels(std::size_t n, std::size_t stride) {
    std::vector<std::size_t> out;
    // A stride of 0 would divide by zero in the remainder below.
    stride = std::max<std::size_t>(stride, 1);
    for (std::size_t i = 0; i < n; ++i)
        if (i + 1 == n || (i % stride == 0 && n - 1 - i >= stride)) out.push_back(i);
    return out;
}

// Returns the index of the first point of each segment to draw. Five points give 0, 1, 2, 3 when
// solid and 0, 2 when dashed, so a dash is a whole phase interval and its gap the next one.
// Starting k at 1 makes zero or one point yield nothing without computing n - 1 on an unsigned
// zero.
std::vector<std::size_t> segment_starts(std::size_t n, bool dashed) {
    std::vector<std::size_t> out;
    for (std::size_t k = 1; k < n; ++k)
        if (!dashed || (k - 1) % 2 == 0) out.push_back(k - 1);
    return out;
}

// Scales the bars so that the largest value fills 120 pixels, the width bar_rows reserves for
// each. Values 4, 2 and 0 become 120, 60 and 1. The result runs parallel to rows, and bar_rows
// indexes it that way.
std::vector<float> bar_widths(const std::vector<BarRow>& rows) {
    // The tiny starting maximum keeps the division below defined when there is no positive value
    // in the rows.
    double m = 1e-9;
    for (const auto& r : rows)
        if (r.value > m) m = r.value;  // NaN never wins
    std::vector<float> out;
    for (const auto& r : rows) {
        const double w = r.value / m * 120.0;
        // Written as w >= 1.0 so that a NaN fails the test and gets the one-pixel minimum, like
        // zero and negative values.
        out.push_back(w >= 1.0 ? static_cast<float>(w) : 1.0f);
    }
    return out;
}

// Width of each of the two run choosers, which share one row: what is left after 190 pixels,
// halved. 760 available gives 285; below 470 it stays at 140 and above 830 at 320.
float chooser_width(float available) { return std::clamp((available - 190.0f) * 0.5f, 140.0f, 320.0f); }

// Picks the one reference track the chart and the amplitude bars show, by model in the order
// listed and then by position in the report. The pointer refers into r, so it is good only while
// that report stays in place; null means no reference track has one of these models.
const Track* shown_reference(const MotionReport& r) {
    for (const MotionModel m : {MotionModel::AsContoured, MotionModel::Deformable, MotionModel::Rigid})
        for (const auto& t : r.reference_tracks)
            if (t.model == m) return &t;
    return nullptr;
}

namespace {

std::string track_label(const Track& t) { return fmt::format("{} ({})", t.name, motion::label(t.model)); }
std::string reference_label(const Track& t) {
    return fmt::format("{} (reference, {})", t.name, motion::label(t.model));
}

// The largest distance between any two points, not the largest length: (3,0,0) and (-3,0,0) are
// each 3 long but give 6. That makes it a peak-to-peak measure for drift vectors. Fewer than two
// points give 0. The work grows with the square of the number of points.
double max_pairwise(const std::vector<geometry::Vec3>& v) {
    double best = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = i + 1; j < v.size(); ++j) {
            const double dx = v[i].x - v[j].x, dy = v[i].y - v[j].y, dz = v[i].z - v[j].z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d > best) best = d;
        }
    return best;
}

}  // namespace

// The reference comes last, dashed and in its own colour, so it is drawn over the tracks and does
// not shift their palette positions. Without a reference to show, the list holds the tracks alone.
std::vector<Series> chart_series(const MotionReport& r) {
    std::vector<Series> out;
    out.reserve(r.tracks.size() + 1);
    for (std::size_t i = 0; i < r.tracks.size(); ++i)
        out.push_back(Series{track_label(r.tracks[i]), r.tracks[i].magnitudes(), palette(i), false});
    if (const Track* ref = shown_reference(r))
        out.push_back(Series{reference_label(*ref), ref->magnitudes(), kReferenceColour, true});
    return out;
}

// Finds the registration notes that apply to one track at one phase. An entry naming this target
// beats the entry for the whole phase, even when its own warning list is empty. Among several
// entries of the same kind the last one counts. Contoured tracks and a phase index past the end
// return nothing.
std::vector<std::string> sample_warnings(const MotionReport& r, const motion::Track& t, std::size_t phase) {
    if (t.model == motion::MotionModel::AsContoured || phase >= r.phases.size()) return {};
    const std::string& label = r.phases[phase];
    const motion::RegQa* own = nullptr;
    const motion::RegQa* whole = nullptr;
    for (const auto& q : r.quality) {
        if (q.phase != label || q.model != t.model) continue;
        if (q.target && *q.target == t.name) own = &q;
        if (!q.target) whole = &q;
    }
    const motion::RegQa* q = own ? own : whole;
    return q ? q->warnings : std::vector<std::string>{};
}

// Compares each track with the first reference track of the same model, so drift never mixes two
// models. Tracks with no such reference, or for which drift_against gives nothing, are left out,
// and the result can be shorter than r.tracks.
std::vector<BarRow> drift_rows(const MotionReport& r) {
    std::vector<BarRow> out;
    for (std::size_t i = 0; i < r.tracks.size(); ++i) {
        const Track& t = r.tracks[i];
        const auto ref = std::find_if(r.reference_tracks.begin(), r.reference_tracks.end(),
                                      [&](const Track& o) { return o.model == t.model; });
        if (ref == r.reference_tracks.end()) continue;
        const auto drift = t.drift_against(*ref);
        if (!drift) continue;
        // The colour follows i, not the length of out, so a skipped track does not shift the
        // colours of those after it.
        out.push_back(BarRow{track_label(t), max_pairwise(*drift), palette(i)});
    }
    return out;
}

// Pairs volumes whose target name and model both match exactly, in the order of the first report;
// one without a partner is left out. A volume going from 10 to 12.5 cm³ reads "+25.0 %". A first
// volume of practically zero gives "-", since a percentage of it would mean nothing.
std::vector<ItvPair> itv_pairs(const MotionReport& first, const MotionReport& second) {
    std::vector<ItvPair> out;
    for (const auto& a : first.itvs) {
        const auto b = std::find_if(second.itvs.begin(), second.itvs.end(), [&](const motion::ItvResult& o) {
            return o.target == a.target && o.model == a.model;
        });
        if (b == second.itvs.end()) continue;
        // The same sign as the comparison CSV: the compared run relative to the selected one.
        const std::string change = a.volume_cm3 > 1e-9
                                       ? fmt::format("{:+.1f} %", (b->volume_cm3 - a.volume_cm3) / a.volume_cm3 * 100.0)
                                       : std::string("-");
        out.push_back(ItvPair{fmt::format("{} ({})", a.target, motion::label(a.model)),
                              fmt::format("{:.2f} cm³", a.volume_cm3), fmt::format("{:.2f} cm³", b->volume_cm3),
                              change});
    }
    return out;
}

// Builds a suggested file name in which only ASCII letters and digits of the run name survive, so
// no separator or control character gets in. "Run 1: A→B" becomes "motion_Run_1__A_B.csv", the
// three-byte arrow counting as one underscore.
std::string csv_name(std::string_view run_name) {
    std::string out = "motion_";
    std::size_t i = 0;
    while (i < run_name.size()) {
        // The cast matters: with a signed char, bytes from 0x80 up would be negative, would pass
        // the test below and would be invalid input to isalnum.
        const unsigned char c = static_cast<unsigned char>(run_name[i]);
        if (c < 0x80) {
            out += std::isalnum(c) ? static_cast<char>(c) : '_';
            ++i;
        } else {
            // One underscore per character, however many bytes it takes.
            text::next_utf8(run_name, i);
            out += '_';
        }
    }
    return out + ".csv";
}

// The caller must make sure that first is within runs; it is not checked here. A second index out
// of range quietly yields the single-run text even when a comparison was asked for.
std::string export_text(const std::vector<MotionReport>& runs, std::size_t first, bool comparison, std::size_t second) {
    std::string text = runs[first].csv();
    if (comparison && second < runs.size()) {
        text += '\n';
        text += runs[second].csv();
        text += '\n';
        text += motion::comparison_csv(runs[first], runs[second]);
    }
    return text;
}

void export_motion_csv(const windows::Context& app, std::size_t first, bool comparison, std::size_t second) {
    const auto& runs = app.windows.motion.runs;
    if (first >= runs.size()) return;
    // The text is built before the file dialog opens and moved into the callback, so the file
    // holds the runs as they were at the click, whatever happens to the list while the dialog is
    // up.
    std::string bytes = motion::csv_file_bytes(export_text(runs, first, comparison, second));
    app.calls.choose_for(&Host::tool_windows, "",
                         pick::Ask{pick::Ask::Save{csv_name(runs[first].title), std::nullopt, pick::csv_filter()}},
                         [bytes = std::move(bytes)](const windows::Context& a, std::vector<fs::path> paths) {
                             // With no path chosen, nothing is written and an earlier failure
                             // message stays as it was.
                             if (paths.empty()) return;
                             const fs::path& path = paths.back();
                             auto& error = a.windows.motion.results_error;
                             if (auto st = fsio::write_atomic(path, bytes); !st) {
                                 // A failure is kept in results_error, which the window shows
                                 // under its buttons until a later export succeeds and resets it.
                                 windows::detail::report(error, a.model.status,
                                                         fmt::format("CSV export: {:#}", st.error()));
                                 return;
                             }
                             error.reset();
                             a.model.notice = fmt::format("✔ report written to {}", text::lossy_utf8(path));
                         });
}

// ---- drawing ------------------------------------------------------------------------------------

namespace {

ImU32 col(const Rgba& c) { return IM_COL32(c[0], c[1], c[2], c[3]); }
ImVec4 col4(const Rgba& c) { return widgets::colour({c[0], c[1], c[2]}, static_cast<float>(c[3]) / 255.0f); }

ImVec4 weak_colour() {
    const ImVec4 t = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    return t;
}

ImU32 scaled(ImVec4 c, float f) { return ImGui::GetColorU32(ImVec4(c.x * f, c.y * f, c.z * f, c.w * f)); }

// Draws phases along the x axis and values along the y axis straight into the window's draw list,
// then a legend as normal text below. Steps depend on each other: the tick labels need the axis,
// the left edge needs the widest tick label, and both coordinate lambdas need those edges.
void line_chart(const std::vector<std::string>& phases, const std::vector<Series>& series, std::string_view unit) {
    if (phases.empty() || series.empty()) return;
    const float w = std::max(ImGui::GetContentRegionAvail().x, 240.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = dl->GetClipRectMin(), clip_max = dl->GetClipRectMax();
    const float h_clip = clip_max.y - clip_min.y;
    // Height follows the width but stays within 60 % of the visible height, then within 150 to 380
    // pixels. A width of 744 with 700 visible gives about 312, as 0.42 of the width is below the
    // cap of 420.
    const float h = std::clamp(std::min(0.42f * w, 0.6f * std::max(h_clip, 200.0f)), 150.0f, 380.0f);
    const ImVec2 r0 = ImGui::GetCursorScreenPos();
    // Reserves the chart's space in the layout and makes it hoverable; the drawing itself adds no
    // items. The hover question must follow at once, because ImGui answers it for the last item.
    ImGui::InvisibleButton("##chart", ImVec2(w, h), ImGuiButtonFlags_None);
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 r1(r0.x + w, r0.y + h);
    windows::detail::note("motion_results/chart");

    const float t = ImGui::CalcTextSize("0%").y;
    // Starting lo at zero puts the zero line on the axis for positive data, so heights compare
    // fairly. Only finite values shape the range, since one infinity or NaN would make the axis
    // useless.
    double lo = 0.0, hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (const auto& s : series)
        for (double v : s.values)
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                any = true;
            }
    // With no finite value hi is still minus infinity; setting both ends to zero makes axis_for
    // return 0 to 1.
    if (!any) lo = hi = 0.0;
    const Axis axis = axis_for(lo, hi, tick_target(h, t));
    std::vector<std::string> tick_text;
    float widest = 0.0f;
    for (double v : axis.ticks) {
        tick_text.push_back(fmt::format("{:.{}f}", v, axis.decimals));
        widest = std::max(widest, ImGui::CalcTextSize(tick_text.back().c_str()).x);
    }
    float widest_phase = 0.0f;
    for (const auto& p : phases) widest_phase = std::max(widest_phase, ImGui::CalcTextSize(p.c_str()).x);
    const float left = r0.x + widest + 8.0f, top = r0.y + t + 6.0f, bottom = r1.y - t - 6.0f;
    // Half of the last phase label hangs over its point, so the plot ends early enough to keep
    // that label inside the chart.
    const float right = r1.x - std::max(0.5f * ImGui::CalcTextSize(phases.back().c_str()).x + 4.0f, 8.0f);
    const std::size_t n = phases.size();
    // Screen y grows downwards, so larger values are subtracted from the bottom edge. The divisor
    // cannot be zero because axis_for spans at least one step.
    auto y = [&](double v) {
        return bottom - static_cast<float>((v - axis.y_min) / (axis.y_max - axis.y_min)) * (bottom - top);
    };
    // A single phase sits in the middle of the plot, which also avoids dividing by n - 1 = 0.
    auto x = [&](std::size_t i) {
        return n >= 2 ? left + static_cast<float>(i) / static_cast<float>(n - 1) * (right - left)
                      : left + 0.5f * (right - left);
    };
    dl->PushClipRect(r0, r1, true);
    const ImVec4 weak = weak_colour();
    const ImU32 weak32 = ImGui::GetColorU32(weak);
    dl->AddLine(ImVec2(left, top), ImVec2(left, bottom), weak32, 1.0f);
    // The clamp holds the base line at the edge of the plot when all the data is negative and the
    // axis stops short of zero.
    const float zy = y(std::clamp(0.0, axis.y_min, axis.y_max));
    dl->AddLine(ImVec2(left, zy), ImVec2(right, zy), weak32, 1.0f);
    for (std::size_t k = 0; k < axis.ticks.size(); ++k) {
        const double v = axis.ticks[k];
        // Skips the grid line at zero, where the base line already runs. Half a step is a margin
        // no other tick can fall into; the label is still written.
        if (std::abs(v) > 0.5 * axis.step)
            dl->AddLine(ImVec2(left, y(v)), ImVec2(right, y(v)), scaled(weak, 0.3f), 0.5f);
        const ImVec2 sz = ImGui::CalcTextSize(tick_text[k].c_str());
        dl->AddText(ImVec2(left - 4.0f - sz.x, y(v) - sz.y * 0.5f), weak32, tick_text[k].c_str());
    }
    const std::string u = glyphs::map(unit);
    dl->AddText(ImVec2(left + 4.0f, r0.y), weak32, u.c_str());
    // The stride is how many phase gaps one label needs: a 30-pixel label plus 6, with points 12
    // apart, gives 3. For a single phase the infinite gap makes the quotient 0, and the lower
    // limit turns it into 1.
    const float dx = n >= 2 ? (right - left) / static_cast<float>(n - 1) : std::numeric_limits<float>::infinity();
    const auto stride = static_cast<std::size_t>(std::max(std::ceil((widest_phase + 6.0f) / dx), 1.0f));
    for (std::size_t i : shown_labels(n, stride)) {
        const ImVec2 sz = ImGui::CalcTextSize(phases[i].c_str());
        dl->AddText(ImVec2(x(i) - sz.x * 0.5f, bottom + 3.0f), weak32, phases[i].c_str());
    }
    for (const auto& s : series) {
        for (std::size_t k : segment_starts(s.values.size(), s.dashed))
            dl->AddLine(ImVec2(x(k), y(s.values[k])), ImVec2(x(k + 1), y(s.values[k + 1])), col(s.colour), 1.8f);
        for (std::size_t k = 0; k < s.values.size(); ++k)
            dl->AddCircleFilled(ImVec2(x(k), y(s.values[k])), 2.2f, col(s.colour));
    }
    // Where the points went (series, phase), for probes of the window's pixels, and the window's
    // coordinate origin.
    if (auto* sink = windows::detail::rect_sink()) {
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        (*sink)["motion_results/origin"] = {vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
        for (std::size_t i = 0; i < series.size(); ++i)
            for (std::size_t k = 0; k < series[i].values.size(); ++k) {
                const float px = x(k), py = y(series[i].values[k]);
                (*sink)[fmt::format("motion_results/point/{}/{}", i, k)] = {px, py, px, py};
            }
    }
    if (hovered && ImGui::IsMousePosValid()) {
        const float mx = ImGui::GetIO().MousePos.x;
        // Takes the phase nearest to the mouse: 130 pixels right of the first point with gaps of
        // 50 is 2.6, so phase 3. Left of the plot is held at 0 before the conversion to unsigned,
        // and right of it at the last phase.
        const std::size_t i =
            n <= 1
                ? 0
                : std::min<std::size_t>(static_cast<std::size_t>(std::lround(std::max((mx - left) / dx, 0.0f))), n - 1);
        dl->AddLine(ImVec2(x(i), top), ImVec2(x(i), bottom), scaled(ImGui::GetStyle().Colors[ImGuiCol_Text], 0.4f),
                    1.0f);
        ImGui::BeginTooltip();
        windows::detail::strong(fmt::format("Phase {} - {}", phases[i], unit));
        // The tooltip gives at least two decimals even where the axis needs none, so exact values
        // can be read off it.
        const int d = std::max(axis.decimals, 2);
        for (const auto& s : series)
            if (i < s.values.size()) {
                ImGui::PushStyleColor(ImGuiCol_Text, col4(s.colour));
                widgets::text(fmt::format("{:.{}f}  {}", s.values[i], d, s.label));
                ImGui::PopStyleColor();
            }
        ImGui::EndTooltip();
    }
    // The legend lies below the chart rectangle and would be cut away if this clip were still in
    // force.
    dl->PopClipRect();
    for (std::size_t k = 0; k < series.size(); ++k) {
        if (k > 0) {
            ImGui::SameLine();
            // Moves to a new line when the next entry would pass the right edge. The measured
            // label lacks the square in front, so 20 pixels are added.
            if (ImGui::GetCursorPosX() + ImGui::CalcTextSize(series[k].label.c_str()).x + 20.0f >
                ImGui::GetWindowContentRegionMax().x)
                ImGui::NewLine();
        }
        ImGui::PushStyleColor(ImGuiCol_Text, col4(series[k].colour));
        widgets::text(fmt::format("■ {}", series[k].label));
        ImGui::PopStyleColor();
    }
}

void bar_rows(const std::vector<BarRow>& rows, std::string_view unit) {
    const auto widths = bar_widths(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The position is read before the button, which moves the cursor on. Pushing the row
        // number keeps the identical "##bar" ids apart.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::PushID(static_cast<int>(i));
        ImGui::InvisibleButton("##bar", ImVec2(120.0f, 12.0f));
        ImGui::PopID();
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + widths[i], p.y + 12.0f), col(rows[i].colour), 2.0f);
        ImGui::SameLine();
        widgets::text(fmt::format("{:.2f} {}  {}", rows[i].value, unit, rows[i].label));
    }
}

ImVec4 dice_colour(double v, bool dark) {
    Rgba c = v >= 0.8   ? (dark ? Rgba{110, 205, 120, 255} : Rgba{20, 118, 40, 255})
             : v >= 0.6 ? (dark ? Rgba{240, 190, 60, 255} : Rgba{146, 98, 0, 255})
                        : (dark ? Rgba{240, 120, 60, 255} : Rgba{176, 56, 8, 255});
    return col4(c);
}

void mono(const std::string& s, ImVec4 colour) {
    ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    widgets::text(s);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// A warning in amber.
void warn_text(const std::string& s, bool dark, std::string_view name = {}) {
    ImGui::PushStyleColor(ImGuiCol_Text, col4(dark ? Rgba{240, 190, 60, 255} : Rgba{146, 98, 0, 255}));
    widgets::text(s, name);
    ImGui::PopStyleColor();
}

// Draws one run from top to bottom. It can be called twice in a frame, for the selected and the
// compared run, so index goes into the pushed id and the header ids; otherwise both runs would
// share one open state. The part after ### alone forms the id.
void report_body(const MotionReport& r, std::size_t index, bool dark) {
    ImGui::PushID(static_cast<int>(index));
    windows::detail::strong(r.title);
    widgets::weak_text(fmt::format(
        "{} · reference phase {} · {} phase(s){}", r.patient, r.reference_phase, r.phases.size(),
        r.reference_structure ? fmt::format(" · reference structure: {}", *r.reference_structure) : std::string()));
    // What the run says about itself (models that disagree, a local fit that depends on its
    // region, a phase on another frame) comes before the figures it qualifies, wrapped to the
    // window.
    ImGui::PushTextWrapPos(0.0f);
    for (std::size_t k = 0; k < r.notes.size(); ++k)
        warn_text(fmt::format("⚠ {}", r.notes[k]), dark, fmt::format("motion_results/note {}", k));
    ImGui::PopTextWrapPos();
    line_chart(r.phases, chart_series(r), "|d| mm");
    const Track* ref = shown_reference(r);
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    windows::detail::strong("Peak-to-peak amplitude");
    std::vector<BarRow> amps;
    amps.reserve(r.tracks.size() + 1);
    for (std::size_t i = 0; i < r.tracks.size(); ++i)
        amps.push_back(BarRow{track_label(r.tracks[i]), r.tracks[i].peak_to_peak(), palette(i)});
    if (ref) amps.push_back(BarRow{reference_label(*ref), ref->peak_to_peak(), kReferenceColour});
    bar_rows(amps, "mm");
    if (!r.reference_tracks.empty()) {
        ImGui::Dummy(ImVec2(0.0f, 6.0f));
        windows::detail::strong("Peak-to-peak target-reference drift");
        bar_rows(drift_rows(r), "mm");
    }
    if (widgets::collapsing_header(fmt::format("Per-phase table###motion_table{}", index), 0,
                                   "motion_results/per-phase table")) {
        // Holds pointers into r, tracks first and then references. Header cells, magnitudes and
        // rows all walk this one order, which keeps each figure under its heading.
        std::vector<const Track*> cols;
        cols.reserve(r.tracks.size() + r.reference_tracks.size());
        for (const auto& t : r.tracks) cols.push_back(&t);
        for (const auto& t : r.reference_tracks) cols.push_back(&t);
        // One line per phase and a two-line header.
        if (widgets::begin_table(fmt::format("motion_grid{}", index).c_str(), static_cast<int>(cols.size()) + 1,
                                 r.phases.size() + 1)) {
            ImGui::TableNextRow();
            widgets::header_cell("Phase");
            for (const Track* t : cols)
                widgets::header_cell(fmt::format("{} ({})\n|d| mm · cm³", t->name, motion::label(t->model)));
            // Magnitudes are computed once per column, not again for every cell.
            std::vector<std::vector<double>> mags;
            mags.reserve(cols.size());
            for (const Track* t : cols) mags.push_back(t->magnitudes());
            for (std::size_t p = 0; p < r.phases.size(); ++p) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                widgets::text(r.phases[p]);
                for (std::size_t c = 0; c < cols.size(); ++c) {
                    ImGui::TableNextColumn();
                    // A track may have fewer values than the run has phases. Its cell is then left
                    // empty, but the column was already entered above, so the cells after it stay
                    // in line.
                    if (p < mags[c].size() && p < cols[c]->samples.size())
                        widgets::text(fmt::format("{:.2f} · {:.2f}", mags[c][p], cols[c]->samples[p].volume));
                    // A sample whose registration did not improve or folds carries the warning.
                    const auto warnings = sample_warnings(r, *cols[c], p);
                    if (!warnings.empty()) {
                        ImGui::SameLine(0.0f, 4.0f);
                        warn_text("⚠", dark);
                        std::string tip;
                        for (const auto& w : warnings) tip += (tip.empty() ? "" : "\n") + w;
                        widgets::tip(tip);
                    }
                }
            }
            widgets::end_table();
        }
    }
    if (!r.correlations.empty() &&
        ImGui::CollapsingHeader(fmt::format("Target-reference synchrony (Pearson)###motion_corr{}", index).c_str(),
                                ImGuiTreeNodeFlags_DefaultOpen)) {
        for (const auto& c : r.correlations) {
            widgets::text(fmt::format("{} ({}):", c.name, motion::label(c.model)));
            for (const auto& a : c.axes) widgets::weak_text(fmt::format("    {}", a.line()));
        }
    }
    if (!r.quality.empty() &&
        ImGui::CollapsingHeader(fmt::format("Registration quality###motion_qa{}", index).c_str())) {
        for (const auto& q : r.quality) {
            widgets::text(fmt::format("{} ({}):", q.phase, motion::label(q.model)));
            // The pair holds the overlap before registration first and after it second: the second
            // is shown in colour, the first as "was". An absent pair is stated as not measured, so
            // it cannot be taken for a poor score.
            if (q.image_dice) {
                ImGui::SameLine(0.0f, 4.0f);
                mono(fmt::format("Dice {:.3f}", q.image_dice->second), dice_colour(q.image_dice->second, dark));
                widgets::tip(
                    "Overlap of the tissue of the two images after this registration, against what it was "
                    "before it");
                ImGui::SameLine(0.0f, 4.0f);
                widgets::weak_text(fmt::format("was {:.3f}", q.image_dice->first));
            } else {
                ImGui::SameLine(0.0f, 4.0f);
                widgets::weak_text("Dice not measured");
            }
            ImGui::Indent(16.0f);
            widgets::weak_text(
                fmt::format("{} · p95 {:.1f} mm · folding {:.2f} %", q.text, q.displacement_p95_mm, q.folding_pct));
            for (const auto& w : q.warnings) warn_text(fmt::format("⚠ {}", w), dark);
            for (const auto& [name, dice] : q.structure_dice) {
                // The group turns name and figure into one item, so the tip answers over both.
                ImGui::BeginGroup();
                widgets::weak_text(fmt::format("{} vs contoured", name));
                ImGui::SameLine();
                mono(fmt::format("{:.3f}", dice), dice_colour(dice, dark));
                ImGui::EndGroup();
                widgets::tip(
                    "Dice of the structure this model put on the phase against the contour drawn on that "
                    "phase");
            }
            ImGui::Unindent(16.0f);
        }
    }
    if (!r.itvs.empty()) {
        ImGui::Dummy(ImVec2(0.0f, 6.0f));
        windows::detail::strong("ITV volumes");
        for (const auto& i : r.itvs) widgets::text(fmt::format("    {} - {:.2f} cm³", i.name, i.volume_cm3));
    }
    ImGui::PopID();
}

// Shows only what the two runs have in common, in the order of a. The indexes ia and ib serve only
// to give the tables ids of their own for each pair of runs.
void comparison_body(const MotionReport& a, const MotionReport& b, std::size_t ia, std::size_t ib) {
    windows::detail::strong(fmt::format("{}  vs  {}", a.title, b.title));
    const auto pairs = itv_pairs(a, b);
    if (widgets::begin_table(fmt::format("motion_cmp_grid{}_{}", ia, ib).c_str(), 4, pairs.size())) {
        ImGui::TableNextRow();
        for (const std::string& h : {std::string("ITV"), fmt::format("workspace {}", a.workspace),
                                     fmt::format("workspace {}", b.workspace), std::string("change")})
            widgets::header_cell(h);
        for (const auto& p : pairs) {
            ImGui::TableNextRow();
            for (const std::string* s : {&p.label, &p.first, &p.second}) {
                ImGui::TableNextColumn();
                widgets::text(*s);
            }
            ImGui::TableNextColumn();
            widgets::text(p.change, "motion_results/itv_change");
        }
        widgets::end_table();
    }
    if (pairs.empty()) widgets::weak_text("No ITV appears in both runs under the same target name and model.");
    std::vector<std::array<std::string, 3>> amp;
    // A track needs the same name and the same model in both runs; otherwise the amplitudes would
    // compare two methods, not two runs.
    for (const auto& t : a.tracks) {
        const auto o = std::find_if(b.tracks.begin(), b.tracks.end(),
                                    [&](const Track& x) { return x.name == t.name && x.model == t.model; });
        if (o != b.tracks.end())
            amp.push_back({track_label(t), fmt::format("{:.2f} mm", t.peak_to_peak()),
                           fmt::format("{:.2f} mm", o->peak_to_peak())});
    }
    // Returning here drops the heading as well, so no empty amplitude table is shown.
    if (amp.empty()) return;
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    windows::detail::strong("Peak-to-peak amplitude");
    if (widgets::begin_table(fmt::format("motion_cmp_pp{}_{}", ia, ib).c_str(), 3, amp.size())) {
        ImGui::TableNextRow();
        for (const std::string& h :
             {std::string("Track"), fmt::format("workspace {}", a.workspace), fmt::format("workspace {}", b.workspace)})
            widgets::header_cell(h);
        for (const auto& row : amp) {
            ImGui::TableNextRow();
            for (const auto& s : row) {
                ImGui::TableNextColumn();
                widgets::text(s);
            }
        }
        widgets::end_table();
    }
}

// Carries a button press out of the drawing code until the window is finished. second counts only
// when comparison is set.
struct ExportAsk {
    std::size_t first = 0;
    bool comparison = false;
    std::size_t second = 0;
};

}  // namespace

// Draws one frame of the window and applies the user's choices afterwards. The title, both
// choosers and the report all read the same local indexes, which reach the shared state only at
// the end.
void motion_results_window(const windows::Context& app) {
    auto& m = app.windows.motion;
    if (!m.results_open) return;
    // An open window with no runs closes itself. Past this point there is at least one run, which
    // size() - 1 below relies on.
    if (m.runs.empty()) {
        m.results_open = false;
        return;
    }
    std::size_t selected = std::min(m.selected, m.runs.size() - 1);
    std::optional<std::size_t> compared = m.compared;
    // Drops a comparison that points past the list or at the selected run itself. With 3 runs, a
    // stored selection of 5 becomes 2, and a comparison with 2 is then cleared. This also clears
    // the comparison one frame after the user selects the very run being compared.
    if (compared && (*compared >= m.runs.size() || *compared == selected)) compared.reset();
    std::optional<ExportAsk> ask;
    const bool dark = app.theme != settings::Theme::Light;
    bool open = true;
    {
        windows::detail::RectScope rects(app.item_rects);
        detach::tool_window(
            *ImGui::GetCurrentContext(), "motion_results",
            fmt::format("📈 Structure motion results - workspace {}", workspace_letter(std::min(m.workspace, 3))), open,
            detach::Options{ImVec2(760.0f, 780.0f), false}, [&] {
                const float width = chooser_width(ImGui::GetContentRegionAvail().x);
                widgets::text("Run:");
                ImGui::SameLine();
                ImGui::SetNextItemWidth(width);
                widgets::combo(
                    "##motion_run", m.runs[selected].title,
                    [&] {
                        // The index after ## keeps runs with equal titles apart, since ImGui
                        // builds the id from the whole string but shows only what precedes the
                        // marks.
                        for (std::size_t i = 0; i < m.runs.size(); ++i)
                            if (ImGui::Selectable(glyphs::map(fmt::format("{}##r{}", m.runs[i].title, i)).c_str(),
                                                  i == selected))
                                selected = i;
                    },
                    "motion_results/run");
                ImGui::SameLine();
                widgets::text("Compare with:");
                ImGui::SameLine();
                ImGui::SetNextItemWidth(width);
                const std::string shown = compared ? m.runs[*compared].title : std::string("(none)");
                widgets::combo(
                    "##motion_cmp", shown,
                    [&] {
                        if (ImGui::Selectable("(none)", !compared)) compared.reset();
                        // The selected run is not offered, as comparing it with itself says
                        // nothing.
                        for (std::size_t i = 0; i < m.runs.size(); ++i)
                            if (i != selected &&
                                ImGui::Selectable(glyphs::map(fmt::format("{}##c{}", m.runs[i].title, i)).c_str(),
                                                  compared == i))
                                compared = i;
                    },
                    "motion_results/compare");
                ImGui::Separator();
                // The button row, and room for two lines of a failure under it.
                const float strip = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y +
                                    (m.results_error ? 2.0f * ImGui::GetTextLineHeightWithSpacing() : 0.0f);
                // A negative height leaves that much free below the child, so the buttons and the
                // error stay visible while the reports scroll.
                if (ImGui::BeginChild("motion_results_scroll", ImVec2(0.0f, -strip))) {
                    report_body(m.runs[selected], selected, dark);
                    if (compared && *compared < m.runs.size()) {
                        ImGui::Separator();
                        windows::detail::strong(fmt::format("Comparison - {}", m.runs[*compared].title));
                        report_body(m.runs[*compared], *compared, dark);
                        ImGui::Separator();
                        comparison_body(m.runs[selected], m.runs[*compared], selected, *compared);
                    }
                }
                // ImGui needs EndChild even when BeginChild returned false, so it stands outside
                // the condition.
                ImGui::EndChild();
                if (widgets::tip_button("💾 Export CSV",
                                        "The selected run as a CSV: phases as columns, one row per method under "
                                        "every quantity",
                                        "💾 Export CSV"))
                    ask = ExportAsk{selected, false, selected};
                if (compared) {
                    ImGui::SameLine();
                    if (widgets::tip_button("💾 Export comparison CSV",
                                            "Both runs, one after the other, and the matched peak-to-peak amplitudes "
                                            "and ITVs side by side",
                                            "💾 Export comparison CSV"))
                        ask = ExportAsk{selected, true, *compared};
                }
                windows::detail::error_line(m.results_error);
            });
    }
    m.selected = selected;
    m.compared = compared;
    // The save dialog is requested only after the window has been drawn and the choices stored.
    // The indexes are still valid, as nothing here changes the runs.
    if (ask) export_motion_csv(app, ask->first, ask->comparison, ask->second);
    // Only the open flag is cleared, so the chosen runs are still selected when the window is
    // opened again.
    if (!open) m.results_open = false;
}

}  // namespace qrv::app::motion_results

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// Tests the flag before adding the name, so a closed window is not listed as drawn in this frame.
void motion_results_turn(const windows::Context& ctx) {
    if (!ctx.windows.motion.results_open) return;
    ctx.dialogs.drawn.emplace_back("motion_results");
    motion_results::motion_results_window(ctx);
}
const windows::Turn motion_results_turn_row{"motion_results", 130, &motion_results_turn};
// The first lambda requires at least one run, the same condition without which the window closes
// itself. The second only sets the flag; the drawing is left to the turn.
const windows::MenuEntry motion_results_menu_row{
    {"Tools", 130, "📈 Motion results", "The finished 4D motion runs of this session",
     [](const windows::Context& c) { return !c.windows.motion.runs.empty(); },
     [](const windows::Context& c) { c.windows.motion.results_open = true; }}};
}  // namespace
}  // namespace qrv::app
