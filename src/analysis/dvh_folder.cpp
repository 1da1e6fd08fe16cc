/*
 * Loads a study folder, has the service compute histograms on its first dose grid, and turns the
 * reply into one ordered JSON object. Control runs from the load through the optional callback and
 * the service call to the rendering, and a load error, a folder without a dose or a refusal ends
 * it early with an error. The rendering empties the reply's histograms into one list, which the
 * CSV tables and the protocol check then share.
 */
#include "analysis/dvh_folder.hpp"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "analysis/dvh.hpp"
#include "analysis/dvh_service.hpp"
#include "base/text.hpp"

namespace qrv::dvh::service {

namespace {

using J = nlohmann::ordered_json;

std::string utf8(std::string_view s) { return text::lossy_utf8(s); }

J number_or_null(std::optional<double> v) { return v ? J(text::plain(*v)) : J(nullptr); }

// Consumes `reply.computed`: each histogram is moved out, so the reply's histograms must not be
// read afterwards. Keys print in the order they are first assigned, because the JSON type is
// ordered.
J render(const rtdose::DoseGrid& dose, Reply& reply, const FolderRequest& request) {
    const std::vector<Metric>& metrics = reply.metrics;
    std::vector<Dvh> dvhs;
    dvhs.reserve(reply.computed.size());
    J structures = J::array();
    for (auto& c : reply.computed) {
        J s;
        s["name"] = utf8(c.dvh.name);
        s["volume_cm3"] = text::plain(c.dvh.volume_cc);
        s["outside_cm3"] = text::plain(c.dvh.outside_cc);
        J values = J::object();
        // `values[i]` belongs to `metrics[i]`, so both must keep the same order and length. A
        // value that is not finite becomes null, as JSON has no NaN or infinity.
        for (std::size_t i = 0; i < metrics.size(); ++i)
            values[metrics[i].label()] = std::isfinite(c.values[i]) ? J(text::plain(c.values[i])) : J(nullptr);
        s["metrics"] = std::move(values);
        if (!c.notes.empty()) {
            J notes = J::array();
            for (const auto& n : c.notes) notes.push_back(utf8(n));
            s["notes"] = std::move(notes);
        }
        structures.push_back(std::move(s));
        // Must come after the last read of `c.dvh`. The tables and `check` take a contiguous span
        // of histograms, hence the separate vector.
        dvhs.push_back(std::move(c.dvh));
    }
    J skipped = J::array();
    for (const auto& k : reply.skipped) skipped.push_back({{"structure", utf8(k.name)}, {"reason", utf8(k.reason)}});

    J j;
    j["dose"] = {{"label", utf8(dose.label)},
                 {"units", nice_units(dose.units)},
                 {"max", text::plain(static_cast<double>(dose.max_dose))}};
    for (const auto& n : reply.notes) j["note"] = n;
    j["structures"] = std::move(structures);
    j["skipped"] = std::move(skipped);
    j["metrics_csv"] = utf8(metrics_csv(dvhs, metrics, reply.prescription));
    j["curves_csv"] = utf8(curves_csv(dvhs, request.relative));
    if (request.protocol) {
        const auto constraints = parse_protocol(*request.protocol);
        J verdicts = J::array();
        // The order of `dvhs` matters here: with PTV60 before PTV54, a "ptv*" constraint is judged
        // on PTV60 alone.
        for (const auto& v : check(constraints, dvhs, reply.prescription)) {
            J verdict{{"line", utf8(v.constraint.to_line())},
                      {"matched", utf8(v.matched)},
                      {"value", number_or_null(v.value)},
                      {"pass", v.pass}};
            if (!v.reason.empty()) verdict["reason"] = utf8(v.reason);
            verdicts.push_back(std::move(verdict));
        }
        j["protocol"] = std::move(verdicts);
    }
    return j;
}

}  // namespace

Result<nlohmann::ordered_json> answer_folder(const FolderRequest& request, progress::Progress& progress,
                                             const Loaded& loaded) {
    // Nothing here reads a voxel of the image: the service fills the contours on its lattice.
    auto study = loader::load_directory(request.dir, progress, {}, {}, {.image_voxels = request.keep_voxels});
    if (!study) return std::unexpected(std::move(study.error()));
    if (loaded) loaded(*study);
    if (study->doses.empty()) return fail("the folder holds no RT Dose");
    // A view of the first dose only, into storage `study` owns, so `study` must outlive it and the
    // rendering.
    const std::span<const rtdose::DoseGrid> doses(study->doses.data(), 1);
    Reply reply = answer({.study = &*study,
                          .names = request.names,
                          .doses = doses,
                          .metric_texts = request.metric_texts,
                          .bin_width = request.bin_width},
                         progress);
    if (reply.refused) return fail(reply.refused->kind, "{}", utf8(reply.refused->reason));
    return render(doses.front(), reply, request);
}

}  // namespace qrv::dvh::service
