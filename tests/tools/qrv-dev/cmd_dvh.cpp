// `qrv-dev dvh DIR [options]`: loads a folder, fills its structures into the image lattice and
// prints each one's dose-volume histogram on the study's first dose: metrics, the curve and
// metric tables, and the verdicts of a constraint protocol.
#include <charconv>
#include <string_view>

#include "analysis/dvh.hpp"
#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "command.hpp"
#include "masks/segmentation.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// A missing value becomes JSON null, which keeps a constraint that has no value apart from one
// that came out as zero.
J number_or_null(std::optional<double> v) { return v ? J(text::plain(*v)) : J(nullptr); }

// Options are parsed before the folder is loaded, so a mistyped option, an unknown metric or an
// unreadable protocol ends the run early. Usage errors return 2, other failures 1. The first
// argument is taken as the folder without a look at its form; options start at index 1.
int run_dvh(const Args& args) {
    if (args.empty()) return usage_error("dvh");
    std::vector<std::string> names;
    std::vector<dvh::Metric> metrics;
    // Defaults for a run without --metrics. The parse result is dereferenced unchecked, so a label
    // added here must be one that Metric::parse accepts.
    for (const char* m : {"Volume", "Dmin", "Dmean", "Dmax", "D95%", "D50%", "D5%"})
        metrics.push_back(*dvh::Metric::parse(m));
    std::optional<std::string> protocol;
    std::optional<double> width;
    bool relative = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but stands last matches none of the branches below and ends
        // in the usage error.
        const bool has_value = i + 1 < args.size();
        if (a == "--structures" && has_value) {
            names = comma_list(args[++i]);
        } else if (a == "--metrics" && has_value) {
            // The given list replaces the defaults, and a second --metrics replaces the first.
            metrics.clear();
            for (const std::string& m : comma_list(args[++i])) {
                const auto parsed = dvh::Metric::parse(m);
                if (!parsed) return fail_with(fmt::format("'{}' is not a DVH metric", m));
                metrics.push_back(*parsed);
            }
        } else if (a == "--protocol" && has_value) {
            auto t = fsio::read_all(args[++i]);
            if (!t) return fail_with(fmt::format("{:#}", t.error()));
            protocol = std::move(*t);
        } else if (a == "--bin-width" && has_value) {
            const std::string& v = args[++i];
            double w = 0;
            // The whole argument has to be a number: for "0.1Gy" the parse stops at the G, short
            // of the end, and the command answers with its usage.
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
    // This reference and the Roi pointers collected below point into study, which must stay alive
    // and unchanged until the JSON is built.
    const rtdose::DoseGrid& dose = study->doses.front();
    const volume::Grid grid = study->volume->grid();

    // Structures are gathered from all structure sets, so a name present in two sets gives two
    // entries. Without --structures, each one that has contours is taken.
    std::vector<const rtstruct::Roi*> rois;
    for (const auto& set : study->structure_sets)
        for (const auto& roi : set.rois)
            if (!roi.contours.empty() &&
                (names.empty() || std::find(names.begin(), names.end(), roi.name) != names.end()))
                rois.push_back(&roi);
    // A requested name also counts as missing when its structure has no contours, since such
    // structures were left out above. One missing name fails the command before any histogram is
    // computed.
    for (const std::string& n : names)
        if (std::none_of(rois.begin(), rois.end(), [&](const rtstruct::Roi* r) { return r->name == n; }))
            return fail_with(fmt::format("no structure named '{}'", n));

    std::vector<dvh::Dvh> dvhs;
    J structures = J::array();
    for (const rtstruct::Roi* roi : rois) {
        J s;
        s["name"] = utf8(roi->name);
        const auto mask = segmentation::rasterize_roi(grid, *roi);
        // width is still empty when --bin-width was not given, and goes to compute in that state.
        auto d = mask ? dvh::compute(roi->name, roi->color, *mask, width, grid, dose)
                      : Result<dvh::Dvh>(std::unexpected(Error("it has no contour on the image lattice")));
        // A failure here concerns one structure: its entry carries the error instead of volumes
        // and metrics, and the loop goes on. It never reaches dvhs, so the two CSV tables and the
        // protocol check leave it out.
        if (!d) {
            s["error"] = utf8(fmt::format("{:#}", d.error()));
            structures.push_back(std::move(s));
            continue;
        }
        s["volume_cm3"] = text::plain(d->volume_cc);
        s["outside_cm3"] = text::plain(d->outside_cc);
        J values = J::object();
        for (const auto& m : metrics) values[m.label()] = text::plain(m.evaluate(*d));
        s["metrics"] = std::move(values);
        structures.push_back(std::move(s));
        // The move comes last because the volumes and metrics above are still read from d.
        dvhs.push_back(std::move(*d));
    }

    J j;
    j["dose"] = {{"label", utf8(dose.label)},
                 {"units", dvh::nice_units(dose.units)},
                 {"max", text::plain(static_cast<double>(dose.max_dose))}};
    j["structures"] = std::move(structures);
    j["metrics_csv"] = utf8(dvh::metrics_csv(dvhs, metrics));
    j["curves_csv"] = utf8(dvh::curves_csv(dvhs, relative));
    if (protocol) {
        const auto constraints = dvh::parse_protocol(*protocol);
        J verdicts = J::array();
        for (const auto& v : dvh::check(constraints, dvhs))
            verdicts.push_back({{"line", utf8(v.constraint.to_line())},
                                {"matched", utf8(v.matched)},
                                {"value", number_or_null(v.value)},
                                {"pass", v.pass}});
        j["protocol"] = std::move(verdicts);
    }
    print_json(j);
    return 0;
}

// Constructed at namespace scope, so during static initialisation and before main looks a command
// up. The name must equal the one passed to usage_error, which finds the usage line by it and
// otherwise prints the bare name.
Register reg("dvh",
             {"dvh DIR [--structures A,B] [--metrics D95%,V20,...] [--protocol FILE] [--bin-width GY] [--relative]",
              "dose-volume histograms of a folder's structures on its first RT Dose: metrics, curve and metric "
              "tables, protocol verdicts",
              run_dvh});

}  // namespace
}  // namespace qrv::dev
