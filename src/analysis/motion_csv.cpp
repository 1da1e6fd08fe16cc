/*
 * Writes a motion report, or the comparison of two runs, as CSV text. Values are formatted by num,
 * p_text or metric_num, looked up by phase label, structure name and motion model, and appended
 * through Csv, whose cell method reduces typographic characters to ASCII and quotes where needed.
 * A value that is absent or not finite becomes an empty cell, which keeps the later columns in
 * place. Header rows and data rows are built separately under the same conditions, so a column
 * added to one must be added to the other. The byte order mark is not part of this text;
 * csv_file_bytes adds it.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "analysis/motion_report.hpp"

namespace qrv::motion {

namespace {

// The code point at s[i] and its length in bytes; invalid UTF-8 gives the byte itself with
// length 1 and `ok` false.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = true;
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the sequence length, and the remaining low bits start
    // the code point.
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        // A continuation byte with no lead byte before it, or a byte that starts no sequence.
        ok = false;
        return b0;
    }
    // The sequence is cut off by the end of the text; checked before the loop so that it cannot
    // read past the end.
    if (i + n > s.size()) {
        ok = false;
        return b0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ok = false;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Set only once all continuation bytes have passed, since the failure returns rely on a length
    // of 1.
    len = n;
    return cp;
}

const char* replacement(char32_t c) {
    // Control characters, line breaks and tabs among them, become spaces. Csv::cell relies on
    // this: a cell cannot hold a line break, so it does not test for one.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return " ";
    switch (c) {
        case 0x00A0: return " ";
        case 0x00B1: return "+/-";
        case 0x00B2: return "2";
        case 0x00B3: return "3";
        // The micro sign and the Greek letter mu are separate code points that look alike.
        case 0x00B5:
        case 0x03BC: return "u";
        case 0x00B7:
        case 0x2013:
        case 0x2014:
        case 0x2022:
        case 0x2212: return "-";
        case 0x00D7: return "x";
        case 0x2018:
        case 0x2019: return "'";
        case 0x201C:
        case 0x201D: return "\"";
        case 0x2026: return "...";
        case 0x2190: return "<-";
        case 0x2192:
        case 0x25B6:
        case 0x279C:
        case 0x27F6: return "->";
        case 0x2248: return "~";
        case 0x2264: return "<=";
        case 0x2265: return ">=";
        default: return nullptr;
    }
}

// In the order axis_of numbers the components. The summary also matches these texts against
// AxisCorrelation::axis, so the spelling must agree.
const char* const kAxes[3] = {"RL", "AP", "SI"};

double axis_of(const Vec3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// The p value: scientific with two decimals strictly between 0 and 0.0001, else 4 decimals.
std::string p_text(double p) {
    // A p value that is not finite gives an empty cell.
    if (!std::isfinite(p)) return {};
    if (p > 0.0 && p < 0.0001) {
        // The exponent is trimmed to its shortest form: 0.0000123 is formatted as 1.23e-05 and
        // becomes 1.23e-5.
        std::string s = fmt::format("{:.2e}", p);
        const auto e = s.find('e');
        if (e == std::string::npos) return s;
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = false;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            neg = exp[0] == '-';
            exp.erase(0, 1);
        }
        const auto nz = exp.find_first_not_of('0');
        // Drops the leading zeros but keeps one digit if there is nothing else.
        exp = nz == std::string::npos ? "0" : exp.substr(nz);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    return num(p, 4);
}

// Fewer decimals as the size grows: 9.87654 gives 9.8765, 45.678 gives 45.68 and 1234.56 gives
// 1234.6. The sign plays no part in the choice.
std::string metric_num(double v) {
    const double a = std::fabs(v);
    return num(v, a < 10.0 ? 4 : a < 100.0 ? 2 : 1);
}

// Points into the track, so the result holds only while its samples are unchanged. The first
// sample wins when a label occurs twice.
const PhaseSample* sample_at(const Track& t, std::string_view phase) {
    for (const auto& s : t.samples)
        if (s.phase == phase) return &s;
    return nullptr;
}

const PhaseSample* reference_sample(const Track& t) {
    return t.reference < t.samples.size() ? &t.samples[t.reference] : nullptr;
}

// The farthest any sample lies from the reference one, where peak_to_peak takes the farthest two
// samples from each other. It is 0 when the reference index is out of range.
double largest_d(const Track& t) {
    const PhaseSample* r = reference_sample(t);
    double m = 0.0;
    if (!r) return m;
    for (const auto& s : t.samples) m = std::max(m, (s.centroid - r->centroid).length());
    return m;
}

// Takes differences between drift vectors, so a constant offset between target and reference
// cancels: drifts of 10, 12 and 11 mm along one axis give 2.
double drift_peak_to_peak(const std::vector<Vec3>& d) {
    double m = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i)
        for (std::size_t j = i + 1; j < d.size(); ++j) m = std::max(m, (d[i] - d[j]).length());
    return m;
}

const Track* first_with_model(const std::vector<Track>& tracks, MotionModel m) {
    for (const auto& t : tracks)
        if (t.model == m) return &t;
    return nullptr;
}

// Name and model together identify a result, since one target can have an ITV under several
// models.
const ItvResult* itv_of(const std::vector<ItvResult>& itvs, std::string_view name, MotionModel m) {
    for (const auto& i : itvs)
        if (i.target == name && i.model == m) return &i;
    return nullptr;
}

}  // namespace

std::string plain_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        bool ok = true;
        const char32_t c = decode(s, i, len, ok);
        // A byte that is not valid UTF-8 is copied unchanged instead of being looked up, as its
        // value is not a code point.
        const char* r = ok ? replacement(c) : nullptr;
        if (r)
            out += r;
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string num(double value, int decimals) {
    // NaN and infinity become an empty string, which callers treat as a missing value.
    if (!std::isfinite(value)) return {};
    std::string s = fmt::format("{:.{}f}", value, std::max(decimals, 0));
    // Removes the sign from a value that rounds to zero: -0.0004 with three decimals is formatted
    // as -0.000 and becomes 0.000. In -0.010 the search finds the 1, so the sign stays.
    if (!s.empty() && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
    return s;
}

std::string csv_file_bytes(std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Pure ASCII reads the same in common encodings and needs no mark. Other text gets the UTF-8
    // byte order mark, by which spreadsheet programs recognise the encoding. Apply this once, as a
    // second call on marked text would add another.
    if (ascii) return std::string(text);
    return std::string("\xEF\xBB\xBF") + std::string(text);
}

void Csv::cell(std::string_view s) {
    // The replacement must come before the quoting test, because curly quotes turn into straight
    // ones that then need escaping.
    const std::string t = plain_text(s);
    // Outer spaces are quoted too, since some readers trim them from bare cells.
    const bool quote =
        t.find_first_of("\",") != std::string::npos || (!t.empty() && (t.front() == ' ' || t.back() == ' '));
    if (!quote) {
        text += t;
        return;
    }
    text += '"';
    for (char c : t) {
        // A quote inside a quoted cell is doubled: 5" node, left is written as "5"" node, left".
        if (c == '"') text += '"';
        text += c;
    }
    text += '"';
}

// Ends the line itself, so one call is one row. An empty list writes a bare line break.
void Csv::cells(const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        cell(values[i]);
    }
    text += '\n';
}

// Passes on all eight cells even when some are empty, so these rows have a fixed width.
void Csv::row(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e,
              std::string_view f, std::string_view g, std::string_view h) {
    cells({std::string(a), std::string(b), std::string(c), std::string(d), std::string(e), std::string(f),
           std::string(g), std::string(h)});
}

// Four label cells followed by one cell per entry of `values`. Callers build that list in the
// order of `phases`, which matches the header rows; a missing entry still takes its cell.
void Csv::phase_row(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    const std::vector<std::optional<std::string>>& values) {
    std::vector<std::string> all{std::string(a), std::string(b), std::string(c), std::string(d)};
    for (const auto& v : values) all.push_back(v.value_or(std::string()));
    cells(all);
}

// Keeps the order of first appearance, which sets the order of structures in the per-phase table
// and the summary.
std::vector<std::string> MotionReport::target_names(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks)
        if (std::find(out.begin(), out.end(), t.name) == out.end()) out.push_back(t.name);
    return out;
}

std::string MotionReport::csv() const {
    Csv c;
    c.cells({"Motion report", title});
    c.cells({"Workspace", workspace});
    c.cells({"Reference phase", reference_phase});
    // Written only when a reference structure is named, so the rows below do not sit at fixed line
    // numbers.
    if (reference_structure) c.cells({"Reference structure", *reference_structure});
    c.cells(
        {"Coordinates",
         "patient LPS in mm: RL = x (right to left), AP = y (anterior to posterior), SI = z (inferior to superior)"});
    c.cells({"Displacement", "centroid on the phase minus centroid on the reference phase"});
    c.blank();

    c.cells({"Per-phase values"});
    {
        // These four headings match the four label cells of phase_row.
        std::vector<std::string> head{"Structure", "Quantity", "Unit", "Method"};
        head.insert(head.end(), phases.begin(), phases.end());
        c.cells(head);
    }

    using Value = std::optional<std::string>;
    // Walks the report's phases, not the track's samples, so a phase the track lacks gives an
    // empty cell and a sample whose label is not listed is left out.
    auto values = [&](const Track& t, auto&& of) {
        std::vector<Value> v;
        v.reserve(phases.size());
        for (const auto& label : phases) {
            const PhaseSample* s = sample_at(t, label);
            v.push_back(s ? of(t, *s) : Value{});
        }
        return v;
    };
    const std::string ref_label = reference_structure ? *reference_structure : std::string("reference");

    // Writes the rows of one structure, with one track per motion model in `members`. The rows
    // giving the offset to the reference are added for targets alone.
    auto write_group = [&](const std::string& group, const std::vector<const Track*>& members, bool is_target) {
        struct Quantity {
            const char* name;
            const char* unit;
            int axis;  // 0..2 centroid, 3..5 displacement, 6 |d|, 7 volume, 8..10 grey
        };
        static const Quantity quantities[] = {
            {"Centroid RL (x)", "mm", 0},         {"Centroid AP (y)", "mm", 1},
            {"Centroid SI (z)", "mm", 2},         {"Displacement RL", "mm", 3},
            {"Displacement AP", "mm", 4},         {"Displacement SI", "mm", 5},
            {"Displacement |d|", "mm", 6},        {"Volume", "cm3", 7},
            {"Grey level min", "image value", 8}, {"Grey level mean", "image value", 9},
            {"Grey level max", "image value", 10}};
        // One sample with grey values is enough to bring in the three grey rows for the whole
        // group; samples without them stay blank.
        bool any_grey = false;
        for (const Track* t : members)
            for (const auto& s : t->samples) any_grey = any_grey || s.grey.has_value();
        // Quantities are the outer loop, so the methods' rows for one quantity stand next to each
        // other for comparison.
        for (const auto& q : quantities) {
            if (q.axis >= 8 && !any_grey) continue;
            for (const Track* t : members) {
                const PhaseSample* ref = reference_sample(*t);
                auto v = values(*t, [&](const Track&, const PhaseSample& s) -> Value {
                    if (q.axis < 3) return num(axis_of(s.centroid, q.axis), 3);
                    if (q.axis < 7) {
                        // Without a valid reference sample the displacement is unknown and stays
                        // blank, instead of showing as 0.
                        if (!ref) return std::nullopt;
                        const Vec3 d = s.centroid - ref->centroid;
                        // Codes 3 to 5 map to the components 0 to 2, and 6 asks for the length.
                        return num(q.axis == 6 ? d.length() : axis_of(d, q.axis - 3), 3);
                    }
                    if (q.axis == 7) return num(s.volume, 3);
                    if (!s.grey) return std::nullopt;
                    // Codes 8, 9 and 10 become 0, 1 and 2, the places of minimum, mean and maximum
                    // in the array.
                    return num((*s.grey)[static_cast<std::size_t>(q.axis - 8)], 1);
                });
                c.phase_row(group, q.name, q.unit, label(t->model), v);
            }
        }
        if (!is_target) return;
        for (int a = 0; a < 3; ++a)
            for (const Track* t : members) {
                // A target is compared with the reference track of its own motion model. With no
                // such track or a different sample count the row is left out, the same condition
                // under which drift_against gives nothing.
                const Track* rt = first_with_model(reference_tracks, t->model);
                if (!rt || rt->samples.size() != t->samples.size()) continue;
                std::vector<Value> v;
                for (const auto& lab : phases) {
                    Value cellv;
                    for (std::size_t i = 0; i < t->samples.size(); ++i)
                        if (t->samples[i].phase == lab) {
                            // The two tracks are paired by index, so the labels are checked as
                            // well; where they differ at that index, the cell stays empty.
                            if (rt->samples[i].phase == lab)
                                cellv =
                                    num(axis_of(t->samples[i].centroid, a) - axis_of(rt->samples[i].centroid, a), 3);
                            break;
                        }
                    v.push_back(std::move(cellv));
                }
                c.phase_row(group, fmt::format("Offset to {} {}", ref_label, kAxes[a]), "mm", label(t->model), v);
            }
    };

    const auto names = target_names(tracks);
    for (const auto& name : names) {
        // Holds pointers into `tracks`, which this const method does not change, in track order.
        std::vector<const Track*> members;
        for (const auto& t : tracks)
            if (t.name == name) members.push_back(&t);
        write_group(name, members, true);
    }
    // The suffix keeps the reference apart from a target of the same name. Without a named
    // structure the first reference track lends its name. The summary uses this label again.
    const std::string ref_group =
        fmt::format("{} (reference)", reference_structure
                                          ? *reference_structure
                                          : (reference_tracks.empty() ? std::string() : reference_tracks.front().name));
    if (!reference_tracks.empty()) {
        std::vector<const Track*> members;
        members.reserve(reference_tracks.size());
        for (const auto& t : reference_tracks) members.push_back(&t);
        write_group(ref_group, members, false);
    }

    c.blank();
    c.cells({"Summary"});
    // A column for the ITVs' warnings only when one has any.
    const bool itv_warned =
        std::any_of(itvs.begin(), itvs.end(), [](const ItvResult& i) { return !i.warning.empty(); });
    {
        // The conditions that add columns here are repeated where each row is built below and must
        // stay the same in both places.
        std::vector<std::string> head{"Structure", "Method", "Peak-to-peak (mm)", "Largest |d| (mm)"};
        if (!reference_tracks.empty()) {
            head.emplace_back("Target-reference drift peak-to-peak (mm)");
            // r and p alternate for each axis, and the rows are filled in that order.
            for (const char* a : kAxes) {
                head.push_back(fmt::format("Correlation r {}", a));
                head.push_back(fmt::format("Correlation p {}", a));
            }
        }
        if (!itvs.empty()) {
            head.emplace_back("ITV volume (cm3)");
            head.emplace_back("ITV margin (mm)");
            head.emplace_back("ITV structure");
            if (itv_warned) head.emplace_back("ITV warning");
        }
        c.cells(head);
    }
    for (const auto& name : names)
        for (const auto& t : tracks) {
            if (t.name != name) continue;
            std::vector<std::string> row{t.name, label(t.model), num(t.peak_to_peak(), 3), num(largest_d(t), 3)};
            if (!reference_tracks.empty()) {
                const Track* rt = first_with_model(reference_tracks, t.model);
                // Empty both when this model has no reference track and when the sample counts
                // differ; the column is kept either way.
                const auto drift = rt ? t.drift_against(*rt) : std::nullopt;
                row.push_back(drift ? num(drift_peak_to_peak(*drift), 3) : std::string());
                const Correlation* corr = nullptr;
                // Matched by name and model, so a target carried by two models shows each model's
                // own correlation.
                for (const auto& e : correlations)
                    if (e.name == t.name && e.model == t.model) {
                        corr = &e;
                        break;
                    }
                for (const char* a : kAxes) {
                    const AxisCorrelation* ac = nullptr;
                    if (corr)
                        for (const auto& x : corr->axes)
                            if (std::string_view(x.axis) == a) {
                                ac = &x;
                                break;
                            }
                    row.push_back(ac ? num(ac->r, 4) : std::string());
                    row.push_back(ac ? p_text(ac->p) : std::string());
                }
            }
            if (!itvs.empty()) {
                const ItvResult* itv = itv_of(itvs, t.name, t.model);
                // With no ITV for this target and model the cells are still written, empty, so
                // that a warning column stays in place.
                row.push_back(itv ? num(itv->volume_cm3, 3) : std::string());
                row.push_back(itv ? num(itv->margin_mm, 1) : std::string());
                row.push_back(itv ? itv->name : std::string());
                if (itv_warned) row.push_back(itv ? itv->warning : std::string());
            }
            c.cells(row);
        }
    // The reference has no drift, correlation or ITV of its own here, so its rows end after the
    // four shared columns.
    for (const auto& t : reference_tracks)
        c.cells({ref_group, label(t.model), num(t.peak_to_peak(), 3), num(largest_d(t), 3)});

    if (!quality.empty()) {
        c.blank();
        c.cells({"Registration quality"});
        {
            std::vector<std::string> head{"Quantity", "Unit", "Method", "Fit"};
            head.insert(head.end(), phases.begin(), phases.end());
            c.cells(head);
        }
        // Identifies one registration setup across the phases; an empty target means the whole
        // image was fitted.
        struct Fit {
            MotionModel model;
            std::optional<std::string> target;
        };
        // The distinct setups in order of first appearance. Each gives at most one row per
        // quantity, with its phases as columns.
        std::vector<Fit> fits;
        for (const auto& q : quality)
            if (std::none_of(fits.begin(), fits.end(),
                             [&](const Fit& f) { return f.model == q.model && f.target == q.target; }))
                fits.push_back({q.model, q.target});
        auto fit_label = [](const Fit& f) {
            return f.target ? fmt::format("{} neighbourhood", *f.target) : std::string("whole image");
        };
        // Returns the first record for the phase and setup, or null, which leaves that phase's
        // cell blank.
        auto record = [&](const Fit& f, std::string_view phase) -> const RegQa* {
            for (const auto& q : quality)
                if (q.phase == phase && q.model == f.model && q.target == f.target) return &q;
            return nullptr;
        };
        // The first record that has a metric names the unit for all metric rows; the general word
        // stays if none has one.
        std::string metric_unit = "metric";
        for (const auto& q : quality)
            if (q.metric) {
                metric_unit = q.metric->name;
                break;
            }
        // Writes a quantity's row for each setup, but drops a row in which no phase has a value,
        // so quantities a method does not record leave no empty lines.
        auto write_rows = [&](const std::string& quantity, const std::string& unit, auto&& of) {
            for (const auto& f : fits) {
                std::vector<Value> v;
                bool any = false;
                for (const auto& lab : phases) {
                    const RegQa* r = record(f, lab);
                    Value x = r ? of(*r) : Value{};
                    // num returns an empty string for a value that is not finite; treating it as
                    // absent keeps it from holding an otherwise blank row in the table.
                    if (x && x->empty()) x.reset();
                    any = any || x.has_value();
                    v.push_back(std::move(x));
                }
                if (any) c.phase_row(quantity, unit, label(f.model), fit_label(f), v);
            }
        };
        // The pair holds the Dice before registration first and the one after it second.
        write_rows("Image Dice after", "", [](const RegQa& r) -> Value {
            return r.image_dice ? Value(num(r.image_dice->second, 4)) : Value{};
        });
        write_rows("Image Dice before", "",
                   [](const RegQa& r) -> Value { return r.image_dice ? Value(num(r.image_dice->first, 4)) : Value{}; });
        write_rows("Metric at start", metric_unit,
                   [](const RegQa& r) -> Value { return r.metric ? Value(metric_num(r.metric->start)) : Value{}; });
        write_rows("Metric at end", metric_unit,
                   [](const RegQa& r) -> Value { return r.metric ? Value(metric_num(r.metric->end)) : Value{}; });
        write_rows("Iterations", "", [](const RegQa& r) -> Value {
            return r.metric ? Value(fmt::format("{}", r.metric->iterations)) : Value{};
        });
        write_rows("Time", "s",
                   [](const RegQa& r) -> Value { return r.metric ? Value(num(r.metric->seconds, 1)) : Value{}; });
        write_rows("Displacement p95", "mm", [](const RegQa& r) -> Value { return num(r.displacement_p95_mm, 3); });
        write_rows("Folding", "%", [](const RegQa& r) -> Value { return num(r.folding_pct, 3); });
        // A fit that did not improve on its start, or folds, says so on its phase.
        write_rows("Warning", "", [](const RegQa& r) -> Value {
            if (r.warnings.empty()) return Value{};
            std::string joined;
            // Several warnings share one cell, separated by semicolons.
            for (const auto& w : r.warnings) joined += (joined.empty() ? "" : "; ") + w;
            return joined;
        });
        // Records may cover different structures, so the names are collected over all of them
        // before any row is written.
        std::vector<std::string> dice_names;
        for (const auto& q : quality)
            for (const auto& [n, d] : q.structure_dice)
                if (std::find(dice_names.begin(), dice_names.end(), n) == dice_names.end()) dice_names.push_back(n);
        for (const auto& n : dice_names)
            write_rows(fmt::format("Dice {} vs contoured", n), "", [&](const RegQa& r) -> Value {
                // A record without this structure leaves its phase blank.
                for (const auto& [name, d] : r.structure_dice)
                    if (name == n) return num(d, 4);
                return Value{};
            });
    }
    if (!notes.empty()) {
        c.blank();
        c.cells({"Notes"});
        // Each note is a row with a single cell; commas in it are covered by the quoting.
        for (const auto& n : notes) c.cells({n});
    }
    return c.text;
}

// Sets two runs side by side, with one row for each structure and method found in either.
std::string comparison_csv(const MotionReport& first, const MotionReport& second) {
    Csv c;
    c.cells({"Comparison"});
    c.cells({"First run", first.title});
    c.cells({"Second run", second.title});
    c.cells({"Structure", "Method", "Peak-to-peak first (mm)", "Peak-to-peak second (mm)", "Peak-to-peak change (mm)",
             "ITV first (cm3)", "ITV second (cm3)", "ITV change (%)"});
    // The first run's tracks come first, then those found only in the second, each pair of name
    // and model once.
    std::vector<std::pair<std::string, MotionModel>> keys;
    for (const auto* r : {&first, &second})
        for (const auto& t : r->tracks)
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const auto& k) { return k.first == t.name && k.second == t.model; }))
                keys.emplace_back(t.name, t.model);
    // Empty when the run has no such track, which differs from a track that did not move and gives
    // 0.
    auto p2p = [](const MotionReport& r, const std::string& name, MotionModel m) -> std::optional<double> {
        for (const auto& t : r.tracks)
            if (t.name == name && t.model == m) return t.peak_to_peak();
        return std::nullopt;
    };
    for (const auto& [name, model] : keys) {
        const auto a = p2p(first, name, model), b = p2p(second, name, model);
        const ItvResult* ia = itv_of(first.itvs, name, model);
        const ItvResult* ib = itv_of(second.itvs, name, model);
        std::string change;
        // The change is relative to the first run: 20 to 23 cm³ gives 15.0. A first volume of
        // practically zero leaves the cell empty, as the quotient would mean nothing.
        if (ia && ib && ia->volume_cm3 > 1e-9)
            change = num((ib->volume_cm3 - ia->volume_cm3) * 100.0 / ia->volume_cm3, 1);
        // Eight cells to match the header. A change in motion is given only when both runs have
        // the track, and each run's own figure is shown even when the other lacks it.
        c.cells({name, label(model), a ? num(*a, 3) : std::string(), b ? num(*b, 3) : std::string(),
                 a && b ? num(*b - *a, 3) : std::string(), ia ? num(ia->volume_cm3, 3) : std::string(),
                 ib ? num(ib->volume_cm3, 3) : std::string(), change});
    }
    return c.text;
}

}  // namespace qrv::motion
