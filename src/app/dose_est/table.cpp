/*
 * Turns contoured structures and one dose grid into rows of metric values, and those rows, alone
 * or step by step from a log, into CSV text. The rows come from the copies held in a Request; one
 * row writer and one title writer serve both CSV layouts, so cells line up with headers only while
 * the same metrics list, in the same order, is used for computing and exporting. A separate hash
 * condenses the table's inputs into one number to compare, and the log can be searched for the
 * contours in force at a step.
 */
#include "app/dose_est/table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::dose_est {

// The length test comes first so that one index is valid in both texts. Only A to Z is folded,
// independent of the locale, and any other text, an empty one included, counts as Physical.
DoseKind kind_of(const rtdose::DoseGrid& dose) {
    const std::string_view t = dose.dose_type;
    constexpr std::string_view want = "effective";
    if (t.size() != want.size()) return DoseKind::Physical;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return DoseKind::Physical;
    }
    return DoseKind::Effective;
}

std::vector<dvh::Metric> default_columns() {
    return {dvh::kDoseEstimationMetrics.begin(), dvh::kDoseEstimationMetrics.end()};
}

void DoseEst::add_metric() {
    const std::string typed(text::trim(column_text));
    if (typed.empty()) return;
    // Both refusals below return before the field is cleared, so the typed text stays there to be
    // corrected.
    const auto m = dvh::Metric::parse(typed);
    if (!m) {
        error = fmt::format("\"{}\" is not a metric: try D95%, D2cc, V20 or V20cc", typed);
        return;
    }
    if (!dvh::in_range(*m)) {
        error = fmt::format("\"{}\": the number must be finite and not negative (a percentage at most 100)", typed);
        return;
    }
    // A metric that is already a column is not added twice, yet the field and the old error are
    // cleared as after a success.
    if (std::find(metrics.begin(), metrics.end(), *m) == metrics.end()) metrics.push_back(*m);
    column_text.clear();
    error.reset();
}

std::string column_title(const dvh::Metric& m, std::string_view unit) {
    return fmt::format("{} [{}]", m.label(), dvh::unit_text(m.kind, dvh::nice_units(unit)));
}

bool point_only(const rtstruct::Roi& roi) {
    // Needed because all_of holds for an empty range, which would make a structure without
    // contours a marker.
    if (roi.contours.empty()) return false;
    return std::all_of(roi.contours.begin(), roi.contours.end(),
                       [](const rtstruct::Contour& c) { return c.geometric_type == "POINT" || c.points.size() == 1; });
}

std::vector<DoseRow> compute_rows(const Request& r) {
    return par::map(r.rois, [&](const rtstruct::Roi& roi) {
        DoseRow row;
        row.name = roi.name;
        row.colour = roi.color;
        // Sized before the early returns, so a structure without a mask or a histogram still gives
        // a row with one empty cell per column and an outside share of 0.
        row.values.assign(r.metrics.size(), std::nullopt);
        const auto mask = segmentation::rasterize_roi(r.grid, roi);
        if (!mask) return row;
        const auto h = dvh::compute(roi.name, roi.color, *mask, std::nullopt, r.grid, r.dose);
        if (!h) return row;
        for (std::size_t i = 0; i < r.metrics.size(); ++i) {
            const double v = r.metrics[i].evaluate(*h);
            if (std::isfinite(v)) row.values[i] = v;
        }
        row.outside = h->volume_cc > 0.0 ? h->outside_cc / h->volume_cc : 0.0;
        return row;
    });
}

std::string csv_field(std::string_view t) {
    // Inside quotes a double quote is doubled: a"b,c is written as "a""b,c".
    if (t.find_first_of(",\"\n") == std::string_view::npos) return std::string(t);
    std::string out = "\"";
    for (char c : t) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string row_csv(const DoseRow& row) {
    std::string out = csv_field(row.name);
    // An absent value still writes its comma, which keeps the later cells under their own titles.
    for (const auto& v : row.values) out += v ? fmt::format(",{:.4f}", *v) : std::string(",");
    // The share is stored from 0 to 1 and written in per cent: 0.125 becomes 12.50.
    out += fmt::format(",{:.2f}", row.outside * 100.0);
    return out;
}

namespace {

// The header line after its first titles: the column titles and the outside share.
std::string csv_titles(const std::vector<dvh::Metric>& metrics, std::string_view unit) {
    std::string out;
    for (const auto& m : metrics) {
        out += ',';
        out += column_title(m, unit);
    }
    out += ",outside_dose_grid_pct\n";
    return out;
}

}  // namespace

std::string rows_csv(const std::vector<dvh::Metric>& metrics, std::string_view unit, const std::vector<DoseRow>& rows) {
    std::string out = "structure" + csv_titles(metrics, unit);
    for (const auto& r : rows) {
        out += row_csv(r);
        out += '\n';
    }
    return out;
}

// The pointers lead into the log's own entries, so they hold only while the log is neither changed
// nor destroyed. A step past the end takes in the whole log.
std::vector<const RoiState*> states_at(const std::vector<LogEntry>& log, std::size_t step) {
    std::vector<const RoiState*> out;
    for (std::size_t i = 0; i <= step && i < log.size(); ++i)
        for (const auto& st : log[i].states) {
            auto same = std::find_if(out.begin(), out.end(), [&](const RoiState* o) {
                return o->workspace == st.workspace && o->set == st.set && o->roi == st.roi;
            });
            // Replacing in place keeps the position of the first appearance: states A, B and then
            // a newer A give the newer A, then B.
            if (same != out.end())
                *same = &st;
            else
                out.push_back(&st);
        }
    return out;
}

std::string log_csv(const std::vector<dvh::Metric>& metrics, std::string_view unit, const std::vector<LogEntry>& log) {
    std::string out =
        "step,moved_structure,relative_to,shift_mm,rotation_deg,scale_pct,structure" + csv_titles(metrics, unit);
    for (const auto& e : log) {
        // Built once per step and repeated on each of its rows; a step without rows leaves no
        // line.
        const std::string head = fmt::format("{},{},{},{},{},{},", e.step, csv_field(e.moved),
                                             csv_field(e.summary.relative_to), csv_field(e.summary.shift_mm),
                                             csv_field(e.summary.rotation_deg), csv_field(e.summary.scale_pct));
        for (const auto& r : e.rows) {
            out += head;
            out += row_csv(r);
            out += '\n';
        }
    }
    return out;
}

std::uint64_t log_bytes(const std::vector<LogEntry>& log) {
    std::uint64_t points = 0;
    for (const auto& e : log)
        for (const auto& st : e.states)
            for (const auto& c : st.contours) points += c.points.size();
    return points * 24;
}

namespace {

void put(std::string& b, std::uint64_t v) {
    // Writes eight bytes, lowest first, whatever the machine's byte order, so equal numbers give
    // equal bytes.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& b, std::string_view s) {
    b.append(s);
    // The byte 0xFF does not occur in valid UTF-8, so it marks the end of a text: "ab", "c" and
    // "a", "bc" stay different.
    b.push_back(static_cast<char>(0xFF));
}

}  // namespace

std::uint64_t table_key(const KeyInputs& in) {
    std::string b;
    put(b, static_cast<std::uint64_t>(in.workspace));
    // The flag keeps "no dose" apart from the dose at index 0.
    put(b, in.dose ? 1 : 0);
    if (in.dose) put(b, *in.dose);
    put(b, in.change_counter);
    if (in.metrics)
        for (const auto& m : *in.metrics) put_text(b, m.label());
    put(b, in.shown_set);
    if (in.dims) {
        put(b, 3);
        for (std::size_t d : *in.dims) put(b, d);
    }
    std::size_t points = 0;
    for (const auto* r : in.rois)
        for (const auto& c : r->contours) points += c.points.size();
    b.reserve(b.size() + points * 24 + in.rois.size() * 48);
    for (const auto* r : in.rois) {
        put_text(b, r->name);
        put(b, r->contours.size());
        for (const auto& c : r->contours)
            for (const auto& p : c.points)
                for (double v : {p.x, p.y, p.z}) put(b, std::bit_cast<std::uint64_t>(v));
    }
    return anonymize::siphash13(anonymize::AliasKey{}, b);
}

}  // namespace qrv::app::dose_est
