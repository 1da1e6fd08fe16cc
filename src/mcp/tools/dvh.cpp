/*
 * Computes dose-volume histograms for one request and shapes the result as a JSON reply. Control
 * runs one way: dose grid and lattice are chosen, structures are looked up through the session,
 * the analysis service answers, and the answer becomes rows, CSV text and, on request, protocol
 * verdicts. Failures return early, before a reply is built or in place of it. The numeric fields
 * of the rows and verdicts go through one rounding helper, which turns non-finite values into
 * null.
 */
#include "mcp/tools/dvh.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/dvh.hpp"
#include "analysis/dvh_service.hpp"
#include "analysis/select.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"

namespace qrv::mcp::tools::analysis {

namespace {

using json = nlohmann::json;

}  // namespace

// Scales, rounds and scales back: 0.125 at 2 decimals becomes 12.5, then 13, then 0.13. The finite
// test runs on the result, so a huge finite input whose scaled value overflows also gives null.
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
    // Clients count grids from 1 and the vector from 0. With three grids, dose 3 selects index 2
    // and dose 4 is NotFound; zero is refused first because the subtraction below needs at least
    // 1. No number means the first grid.
    if (args.dose) {
        if (*args.dose == 0) return fail(ErrorKind::InvalidArgument, "dose numbers start at 1");
        if (*args.dose > doses.size())
            return fail(ErrorKind::NotFound, "{} has {} dose grids; there is no dose {}", args.dataset, doses.size(),
                        *args.dose);
        dose_index = *args.dose - 1;
    }
    // A study without an image series is analysed on the dose's own lattice, and says so.
    const bool dose_only = d->study.series.empty() && !args.series;
    // Stays 0 and is not read in the dose-only case. A series named on a study without any still
    // goes to series_index, so that request is judged there rather than answered on the dose
    // lattice.
    std::size_t series = 0;
    if (!dose_only) {
        QRV_TRY(series, mcp::session::Session::series_index(*d, args.series));
    }

    // The structures named, each found through the session (which knows their sets), on the
    // series' lattice; none named: every structure of the study.
    dvh::service::Query query{.doses = std::span<const rtdose::DoseGrid>(&doses[dose_index], 1),
                              .metric_texts = args.metrics,
                              .bin_width = args.bin_width};
    // Empty in the dose-only case, and that emptiness is what reaches the query and its
    // structures.
    std::optional<volume::Grid> grid;
    if (!dose_only) {
        QRV_TRY(grid, s.grid(args.dataset, series, progress));
    }
    query.study = &d->study;
    query.image = grid;
    // One structure that cannot be found ends the whole call. The grid is copied into each entry
    // because the next one needs it too.
    for (const auto& a : args.structures) {
        std::optional<std::string_view> set;
        if (a.set) set = *a.set;
        QRV_TRY(auto st, s.structure(args.dataset, a.structure, set));
        query.structures.push_back({std::move(st), grid});
    }
    // A refusal comes back inside the answer and not as a failed Result, so it has to be tested by
    // hand below.
    auto answer = dvh::service::answer(query, progress);
    // Cleaned in place before either use, the refusal text and the skipped list, so neither cleans
    // the name again.
    for (auto& k : answer.skipped) k.name = phi::clean_text(k.name);
    if (answer.refused) {
        // Every structure skipped: worded again with the names as this server shows them.
        if (!answer.skipped.empty()) answer.refused->reason = dvh::service::nothing_evaluated(answer.skipped);
        return fail(answer.refused->kind, "{}", answer.refused->reason);
    }
    const std::vector<dvh::Metric>& metrics = answer.metrics;

    json labels = json::array();
    for (const auto& m : metrics) labels.push_back(m.label());
    json structures = json::array();
    std::vector<dvh::Dvh> dvhs;
    dvhs.reserve(answer.computed.size());
    // The histogram is moved out of c, so its figures are read through h from here on; c.values
    // and c.notes are untouched by the move.
    for (auto& c : answer.computed) {
        const dvh::Dvh& h = dvhs.emplace_back(std::move(c.dvh));
        json values = json::object();
        // Values pair with metrics by position. Two metrics with the same label share one key,
        // where the later value stands, while the labels array keeps both.
        for (std::size_t i = 0; i < metrics.size(); ++i) values[metrics[i].label()] = rounded(c.values[i], 2);
        // A structure of zero volume gets 0 instead of a division by zero; 2.5 outside of 10 gives
        // 0.25.
        const double fraction = h.volume_cc > 0.0 ? h.outside_cc / h.volume_cc : 0.0;
        json entry{{"structure", phi::clean_text(h.name)},
                   {"volume_cm3", rounded(h.volume_cc, 2)},
                   {"min", rounded(h.min, 2)},
                   {"mean", rounded(h.mean, 2)},
                   {"max", rounded(h.max, 2)},
                   {"metrics", std::move(values)},
                   {"outside_dose_grid_cm3", rounded(h.outside_cc, 2)},
                   {"outside_fraction", rounded(fraction, 3)}};
        // Why a metric's value is null.
        if (!c.notes.empty()) entry["notes"] = c.notes;
        structures.push_back(std::move(entry));
    }
    json skipped_json = json::array();
    for (const auto& k : answer.skipped) skipped_json.push_back(json{{"reason", k.reason}, {"structure", k.name}});

    // dvhs.front() needs a non-empty list, so this relies on an answer that was not refused
    // holding at least one computed structure.
    json out{{"dataset", args.dataset},
             {"dose", dose_index + 1},
             {"unit", dvhs.front().units},
             {"metrics", std::move(labels)},
             {"structures", std::move(structures)},
             {"skipped", std::move(skipped_json)},
             {"metrics_csv", dvh::metrics_csv(dvhs, metrics, answer.prescription)}};

    if (args.protocol) {
        const auto constraints = dvh::parse_protocol(*args.protocol);
        // Text that yields no constraint fails the whole call, histograms included, rather than
        // returning an empty verdict list.
        if (constraints.empty())
            return fail(ErrorKind::InvalidArgument, "the protocol text holds no constraint that could be parsed");
        const auto verdicts = dvh::check(constraints, dvhs, answer.prescription);
        std::size_t passed = 0;
        json list = json::array();
        for (const auto& v : verdicts) {
            if (v.pass) ++passed;
            json verdict{{"constraint", v.constraint.to_line()},
                         {"pass", v.pass},
                         {"structure", phi::clean_text(v.matched)},
                         {"value", v.value ? rounded(*v.value, 2) : json(nullptr)}};
            if (!v.reason.empty()) verdict["reason"] = phi::clean_text(v.reason);
            list.push_back(std::move(verdict));
        }
        out["protocol"] = json{{"constraints", constraints.size()}, {"passed", passed}, {"verdicts", std::move(list)}};
    }
    if (!answer.notes.empty()) out["note"] = answer.notes.front();
    if (args.include_curves) out["curves_csv"] = dvh::curves_csv(dvhs, true);
    return out;
}

}  // namespace qrv::mcp::tools::analysis
