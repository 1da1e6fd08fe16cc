/*
 * Reads metric text into a kind with a parameter, writes it back as a label, and does the
 * arithmetic that ties a dose maximum to a bin width under the bin limit. The words, endings,
 * units and ranges come from `kMetrics`, so parsing, labels and range checks follow the table.
 * `Metric::read` builds on `parse`, then tests the parsed value with `in_range`, because `parse`
 * accepts numbers outside a kind's range.
 */
#include "analysis/dvh_metric.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "analysis/dvh_metric_internal.hpp"
#include "base/text.hpp"

namespace qrv::dvh {

namespace {

constexpr bool table_in_kind_order() {
    // `info` finds an entry by using the kind as an index, so an entry out of place would give one
    // kind another's rules; this stops the build instead.
    for (std::size_t i = 0; i < kMetrics.size(); ++i)
        if (static_cast<std::size_t>(kMetrics[i].kind) != i) return false;
    return true;
}
static_assert(table_in_kind_order(), "kMetrics is indexed by kind");

}  // namespace

std::string trim(double x) {
    std::string s = fmt::format("{:.2f}", x);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s.empty() ? "0" : s;
}

std::optional<double> detail::read_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // `from_chars` takes no leading plus, so it is removed here. A second sign is refused, or
    // "+-5" would read as −5.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    }
    double v = 0.0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must reach the end of the text, so "20x" is refused. "inf" and "nan" do pass, and
    // `in_range` is what turns them away.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

namespace {

// The number after the kind's letter, its ending and strips removed.
std::optional<Metric> read_x(const MetricInfo& k, std::string_view rest) {
    // An empty slot in the table must be skipped: any text ends with the empty string, and
    // removing nothing would loop for ever.
    for (const std::string_view s : k.strips)
        while (!s.empty() && rest.ends_with(s)) rest.remove_suffix(s.size());
    const auto x = detail::read_number(text::trim(rest));
    if (!x) return std::nullopt;
    return Metric{k.kind, *x};
}

}  // namespace

std::optional<Metric> Metric::parse(std::string_view text_in) {
    const std::string lowered = text::lower(text::trim(text_in));
    const std::string_view t = lowered;
    if (t.empty()) return std::nullopt;
    for (const MetricInfo& k : kMetrics)
        for (const std::string_view w : k.words)
            if (!w.empty() && t == w) return Metric{k.kind, 0.0};
    // `t` holds at least one character here, so the cut is valid; for a single letter `rest` is
    // empty and no number is read.
    const std::string_view rest = t.substr(1);
    // A kind named by an ending first; the letter's kind without endings takes the rest.
    const MetricInfo* fallback = nullptr;
    // "d2cc" passes the percent kind, which has no endings and becomes the fallback, then matches
    // "cc" and reads 2; "d95" matches no ending and goes to the fallback. A matched ending is
    // final, even when its number does not read.
    for (const MetricInfo& k : kMetrics) {
        if (!k.has_x || k.letter != t.front()) continue;
        bool any = false;
        for (const std::string_view e : k.endings) {
            if (e.empty()) continue;
            any = true;
            if (rest.ends_with(e)) return read_x(k, rest.substr(0, rest.size() - e.size()));
        }
        if (!any && fallback == nullptr) fallback = &k;
    }
    if (fallback == nullptr) return std::nullopt;
    return read_x(*fallback, rest);
}

Result<Metric> Metric::read(std::string_view text_in) {
    const std::string_view shown = text::trim(text_in);
    const auto m = parse(text_in);
    if (!m) return fail(ErrorKind::InvalidArgument, "metric '{}' is not understood", shown);
    if (in_range(*m)) return *m;
    const MetricInfo& k = info(m->kind);
    const std::string range = k.x_max == kNoLimit
                                  ? fmt::format("is at least {}", text::plain(k.x_min))
                                  : fmt::format("runs from {} to {}", text::plain(k.x_min), text::plain(k.x_max));
    return fail(ErrorKind::InvalidArgument, "metric '{}' is out of range: x of {}x{} ({}) {}", shown, k.label,
                k.label_after, k.meaning, range);
}

namespace {
// A metric's parameter in its label: as a decimal, or from a million on as a power of ten
// ("1e9") where that gives the same number in fewer characters, so that a key reads as asked.
std::string label_number(double x) {
    std::string plain = text::plain(x);
    // Written this way round, the test also sends NaN to the plain form.
    if (!(std::abs(x) >= 1e6) || !std::isfinite(x)) return plain;
    const int e = static_cast<int>(std::floor(std::log10(std::abs(x))));
    const std::string mantissa = text::plain(x / std::pow(10.0, e));
    std::string power = fmt::format("{}e{}", mantissa, e);
    // 1234567 would become "1.234567e6", longer than its plain digits, so it stays plain. The
    // power is also read back, since dividing by the power of ten can round.
    if (std::strtod(power.c_str(), nullptr) != x || power.size() >= plain.size()) return plain;
    return power;
}
}  // namespace

std::string Metric::label() const {
    const MetricInfo& k = info(kind);
    if (!k.has_x) return std::string(k.label);
    return fmt::format("{}{}{}", k.label, label_number(x), k.label_after);
}

std::string unit_text(Metric::Kind kind, std::string_view dose_units) {
    switch (info(kind).unit) {
        case MetricUnit::Volume: return "cm³";
        case MetricUnit::VolumePercent: return "%";
        case MetricUnit::Dose: return std::string(dose_units);
    }
    return std::string(dose_units);
}

bool in_range(const Metric& m) {
    const MetricInfo& k = info(m.kind);
    if (!k.has_x) return true;
    // The finite test matters for kinds without an upper limit, where infinity would pass as equal
    // to `x_max`.
    return std::isfinite(m.x) && m.x >= k.x_min && m.x <= k.x_max;
}

double bins_needed(double max_dose, double bin_width) {
    const double top = max_dose > 0.0 && std::isfinite(max_dose) ? max_dose : 1e-6;
    return std::ceil(top / bin_width) + 1.0;
}

double finest_bin_width(double max_dose) {
    const double top = max_dose > 0.0 && std::isfinite(max_dose) ? max_dose : 1e-6;
    // One bin is set aside because `bins_needed` adds one. For a maximum of 70 the least width is
    // about 7.00007e-5, the unit 1e-7, and rounding up gives 7.01e-5. The loop below widens by a
    // unit if rounding still leaves too many bins.
    const double least = top / static_cast<double>(kMaxBins - 1);
    const double unit = std::pow(10.0, std::floor(std::log10(least)) - 2.0);
    double w = std::ceil(least / unit) * unit;
    while (bins_needed(top, w) > static_cast<double>(kMaxBins)) w += unit;
    return w;
}

}  // namespace qrv::dvh
