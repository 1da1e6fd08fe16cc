// `qrv-dev dvh DIR [options]`: loads a folder and prints the dose-volume histograms of its
// structures on the study's first dose, as the DVH service computes them (on the dose's own
// lattice when the folder holds no image): metrics, the structures skipped and why, the curve and
// metric tables, and the verdicts of a constraint protocol.
#include <charconv>
#include <cmath>
#include <string_view>

#include "analysis/dvh.hpp"
#include "analysis/dvh_service.hpp"
#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

J number_or_null(std::optional<double> v) { return v ? J(text::plain(*v)) : J(nullptr); }

int run_dvh(const Args& args) {
    if (args.empty()) return usage_error("dvh");
    std::vector<std::string> names, metric_texts;
    std::optional<std::string> protocol;
    std::optional<double> width;
    bool relative = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--structures" && has_value) {
            names = comma_list(args[++i]);
        } else if (a == "--metrics" && has_value) {
            metric_texts = comma_list(args[++i]);
        } else if (a == "--protocol" && has_value) {
            auto t = fsio::read_all(args[++i]);
            if (!t) return fail_with(fmt::format("{:#}", t.error()));
            protocol = std::move(*t);
        } else if (a == "--bin-width" && has_value) {
            const std::string& v = args[++i];
            double w = 0;
            const auto res = std::from_chars(v.data(), v.data() + v.size(), w);
            if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return usage_error("dvh");
            width = w;
        } else if (a == "--relative") {
            relative = true;
        } else {
            return usage_error("dvh");
        }
    }
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    if (study->doses.empty()) return fail_with("the folder holds no RT Dose");
    const std::span<const rtdose::DoseGrid> doses(study->doses.data(), 1);
    const rtdose::DoseGrid& dose = doses.front();
    auto answer = dvh::service::answer(
        {.study = &*study, .names = names, .doses = doses, .metric_texts = metric_texts, .bin_width = width}, progress);
    if (answer.refused) return fail_with(utf8(answer.refused->reason));
    const std::vector<dvh::Metric>& metrics = answer.metrics;

    std::vector<dvh::Dvh> dvhs;
    dvhs.reserve(answer.computed.size());
    J structures = J::array();
    for (auto& c : answer.computed) {
        J s;
        s["name"] = utf8(c.dvh.name);
        s["volume_cm3"] = text::plain(c.dvh.volume_cc);
        s["outside_cm3"] = text::plain(c.dvh.outside_cc);
        J values = J::object();
        for (std::size_t i = 0; i < metrics.size(); ++i)
            values[metrics[i].label()] = std::isfinite(c.values[i]) ? J(text::plain(c.values[i])) : J(nullptr);
        s["metrics"] = std::move(values);
        if (!c.notes.empty()) {
            J notes = J::array();
            for (const auto& n : c.notes) notes.push_back(utf8(n));
            s["notes"] = std::move(notes);
        }
        structures.push_back(std::move(s));
        dvhs.push_back(std::move(c.dvh));
    }
    J skipped = J::array();
    for (const auto& k : answer.skipped) skipped.push_back({{"structure", utf8(k.name)}, {"reason", utf8(k.reason)}});

    J j;
    j["dose"] = {{"label", utf8(dose.label)},
                 {"units", dvh::nice_units(dose.units)},
                 {"max", text::plain(static_cast<double>(dose.max_dose))}};
    for (const auto& n : answer.notes) j["note"] = n;
    j["structures"] = std::move(structures);
    j["skipped"] = std::move(skipped);
    j["metrics_csv"] = utf8(dvh::metrics_csv(dvhs, metrics, answer.prescription));
    j["curves_csv"] = utf8(dvh::curves_csv(dvhs, relative));
    if (protocol) {
        const auto constraints = dvh::parse_protocol(*protocol);
        J verdicts = J::array();
        for (const auto& v : dvh::check(constraints, dvhs, answer.prescription)) {
            J verdict{{"line", utf8(v.constraint.to_line())},
                      {"matched", utf8(v.matched)},
                      {"value", number_or_null(v.value)},
                      {"pass", v.pass}};
            if (!v.reason.empty()) verdict["reason"] = utf8(v.reason);
            verdicts.push_back(std::move(verdict));
        }
        j["protocol"] = std::move(verdicts);
    }
    print_json(j);
    return 0;
}

Register reg("dvh",
             {"dvh DIR [--structures A,B] [--metrics D95%,V20,...] [--protocol FILE] [--bin-width GY] [--relative]",
              "dose-volume histograms of a folder's structures on its first RT Dose: metrics, curve and metric "
              "tables, protocol verdicts",
              run_dvh});

}  // namespace
}  // namespace qrv::dev
