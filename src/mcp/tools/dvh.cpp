#include "mcp/tools/dvh.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/dvh.hpp"
#include "analysis/select.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"

namespace qrv::mcp::tools::analysis {

namespace {

using json = nlohmann::json;

// A text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

struct Skipped {
    std::string structure;
    std::string reason;
};

std::string debug_list(const std::vector<Skipped>& skipped) {
    std::string out = "[";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("Object {{\"reason\": String({}), \"structure\": String({})}}",
                           debug_quoted(skipped[i].reason), debug_quoted(skipped[i].structure));
    }
    out += "]";
    return out;
}

struct Selected {
    std::string name;
    std::optional<std::string> set;
};

}  // namespace

json rounded(double v, int decimals) {
    const double f = std::pow(10.0, decimals);
    const double r = std::round(v * f) / f;
    if (!std::isfinite(r)) return nullptr;
    return r;
}

Result<json> compute_dvh(mcp::session::Session& s, const DvhArgs& args, progress::Progress& progress) {
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    const auto& doses = d->study.doses;
    if (doses.empty()) return fail(ErrorKind::NotFound, "{} holds no dose grid", args.dataset);
    std::size_t dose_index = 0;
    if (args.dose) {
        if (*args.dose == 0) return fail(ErrorKind::InvalidArgument, "dose numbers start at 1");
        if (*args.dose > doses.size())
            return fail(ErrorKind::NotFound, "{} has {} dose grids; there is no dose {}", args.dataset, doses.size(),
                        *args.dose);
        dose_index = *args.dose - 1;
    }
    QRV_TRY(const std::size_t series, mcp::session::Session::series_index(*d, args.series));

    std::vector<Selected> selected;
    if (!args.structures.empty()) {
        for (const auto& a : args.structures) selected.push_back({a.structure, a.set});
    } else {
        for (const auto& e : workflow::select::list(d->study)) selected.push_back({e.name, e.set});
    }

    std::vector<dvh::Metric> metrics;
    for (const auto& text : args.metrics) {
        auto m = dvh::Metric::parse(text);
        if (!m) return fail(ErrorKind::InvalidArgument, "metric '{}' is not understood", text);
        metrics.push_back(*m);
    }
    if (args.metrics.empty()) metrics.assign(dvh::kDefaultMetrics.begin(), dvh::kDefaultMetrics.end());

    // A width far below the dose maximum would ask for a histogram too large to hold: refused
    // before anything is allocated. Widths that are not positive are refused per structure below.
    const rtdose::DoseGrid& dose = doses[dose_index];
    if (args.bin_width && std::isfinite(*args.bin_width) && *args.bin_width > 0.0) {
        const double wanted = dvh::bins_needed(static_cast<double>(dose.max_dose), *args.bin_width);
        if (!(wanted <= static_cast<double>(dvh::kMaxBins)))
            return fail(ErrorKind::InvalidArgument, "bin width {} asks for {} bins; the most is {}",
                        text::plain(*args.bin_width), text::plain(wanted), dvh::kMaxBins);
    }

    QRV_TRY(const volume::Grid grid, s.grid(args.dataset, series, progress));
    if (selected.empty()) return fail(ErrorKind::NotFound, "no structure could be evaluated: []");

    std::vector<dvh::Dvh> dvhs;
    std::vector<Skipped> skipped;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const auto& sel = selected[i];
        progress.set(fmt::format("DVH of {} ({}/{})", sel.name, i + 1, selected.size()));
        std::optional<std::string_view> set;
        if (sel.set) set = *sel.set;
        QRV_TRY(const workflow::select::Structure st, s.structure(args.dataset, sel.name, set));
        auto mask = st.mask_on(grid);
        if (!mask) {
            skipped.push_back({phi::clean_text(sel.name), mask.error().chain()});
            continue;
        }
        auto h = dvh::compute(st.name, st.colour, *mask, args.bin_width, grid, dose);
        if (!h) {
            skipped.push_back({phi::clean_text(sel.name), h.error().chain()});
            continue;
        }
        dvhs.push_back(std::move(*h));
    }
    if (dvhs.empty()) return fail(ErrorKind::Failed, "no structure could be evaluated: {}", debug_list(skipped));

    json labels = json::array();
    for (const auto& m : metrics) labels.push_back(m.label());
    json structures = json::array();
    for (const auto& h : dvhs) {
        json values = json::object();
        for (const auto& m : metrics) values[m.label()] = rounded(m.evaluate(h), 2);
        const double fraction = h.volume_cc > 0.0 ? h.outside_cc / h.volume_cc : 0.0;
        structures.push_back(json{{"structure", phi::clean_text(h.name)},
                                  {"volume_cm3", rounded(h.volume_cc, 2)},
                                  {"min", rounded(h.min, 2)},
                                  {"mean", rounded(h.mean, 2)},
                                  {"max", rounded(h.max, 2)},
                                  {"metrics", std::move(values)},
                                  {"outside_dose_grid_cm3", rounded(h.outside_cc, 2)},
                                  {"outside_fraction", rounded(fraction, 3)}});
    }
    json skipped_json = json::array();
    for (const auto& k : skipped) skipped_json.push_back(json{{"reason", k.reason}, {"structure", k.structure}});

    json out{{"dataset", args.dataset},
             {"dose", dose_index + 1},
             {"unit", dvhs.front().units},
             {"metrics", std::move(labels)},
             {"structures", std::move(structures)},
             {"skipped", std::move(skipped_json)},
             {"metrics_csv", dvh::metrics_csv(dvhs, metrics)}};

    if (args.protocol) {
        const auto constraints = dvh::parse_protocol(*args.protocol);
        if (constraints.empty())
            return fail(ErrorKind::InvalidArgument, "the protocol text holds no constraint that could be parsed");
        const auto verdicts = dvh::check(constraints, dvhs);
        std::size_t passed = 0;
        json list = json::array();
        for (const auto& v : verdicts) {
            if (v.pass) ++passed;
            list.push_back(json{{"constraint", v.constraint.to_line()},
                                {"pass", v.pass},
                                {"structure", phi::clean_text(v.matched)},
                                {"value", v.value ? rounded(*v.value, 2) : json(nullptr)}});
        }
        out["protocol"] = json{{"constraints", constraints.size()}, {"passed", passed}, {"verdicts", std::move(list)}};
    }
    if (args.include_curves) out["curves_csv"] = dvh::curves_csv(dvhs, true);
    return out;
}

}  // namespace qrv::mcp::tools::analysis
