// `qrv-dev dvh DIR [options]`: loads a folder and prints the dose-volume histograms of its
// structures on the study's first dose, as the DVH service computes them (on the dose's own
// lattice when the folder holds no image): metrics, the structures skipped and why, the curve and
// metric tables, and the verdicts of a constraint protocol. The request is the library's one
// (dvh::service::answer_folder), which loads the folder without keeping the image's voxels.
#include <charconv>
#include <string_view>

#include "analysis/dvh_folder.hpp"
#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "bin/qrv-dev/command.hpp"

namespace qrv::dev {
namespace {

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
    auto j = dvh::service::answer_folder({.dir = args[0],
                                          .names = std::move(names),
                                          .metric_texts = std::move(metric_texts),
                                          .protocol = std::move(protocol),
                                          .bin_width = width,
                                          .relative = relative},
                                         progress);
    if (!j) return fail_with(fmt::format("{:#}", j.error()));
    print_json(*j);
    return 0;
}

Register reg("dvh",
             {"dvh DIR [--structures A,B] [--metrics D95%,V20,...] [--protocol FILE] [--bin-width GY] [--relative]",
              "dose-volume histograms of a folder's structures on its first RT Dose: metrics, curve and metric "
              "tables, protocol verdicts",
              run_dvh});

}  // namespace
}  // namespace qrv::dev
