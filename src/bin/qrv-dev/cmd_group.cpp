// `qrv-dev group DIR --structures A[,B…] [--method bspline|dense] [--source-phase LABEL]
// [--levels N] [--iterations N] [--samples N] [--grid MM]`: loads a folder holding a 4D group and
// carries structures drawn on one phase (the one named, else the one their structure set references,
// else the group's default reference) onto every other phase of it, one deformable registration per phase, with the
// settings the viewer and the server start from; prints per phase the registration's figures and per structure what
// landed.
#include <charconv>

#include "analysis/group.hpp"
#include "analysis/select.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/fourd_folder.hpp"
#include "registration/reg_params.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

template <class T>
bool number(const std::string& s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

J phase_json(const workflow::group::PhaseOutcome& ph) {
    J carried = J::array();
    for (const auto& p : ph.propagated)
        carried.push_back({{"name", utf8(p.name)},
                           {"voxels", p.landed_voxels},
                           {"source_cm3", text::plain(p.volume_before_cm3)},
                           {"result_cm3", text::plain(p.volume_after_cm3)}});
    J j;
    j["phase"] = utf8(ph.phase);
    j["note"] = utf8(ph.note);
    if (ph.figures) {
        J warnings = J::array();
        for (const auto& w : ph.figures->warnings) warnings.push_back(utf8(w));
        j["registration"] = {{"metric", utf8(ph.figures->metric)},          {"start", text::plain(ph.figures->start)},
                             {"end", text::plain(ph.figures->end)},         {"iterations", ph.figures->iterations},
                             {"seconds", text::plain(ph.figures->seconds)}, {"warnings", std::move(warnings)}};
    } else {
        j["registration"] = nullptr;
    }
    j["structures"] = std::move(carried);
    return j;
}

int run_group(const Args& args) {
    if (args.empty() || args[0].starts_with("--")) return usage_error("group");
    std::vector<std::string> names;
    std::optional<std::string> source_phase;
    auto method = registration::RegMethod::ElastixBSpline;  // the server's default for a group
    std::optional<std::size_t> levels, iterations, samples;
    std::optional<double> grid;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--structures" && has_value) {
            names = comma_list(args[++i]);
        } else if (a == "--source-phase" && has_value) {
            source_phase = args[++i];
        } else if (a == "--method" && has_value) {
            const std::string& m = args[++i];
            if (m == "bspline")
                method = registration::RegMethod::ElastixBSpline;
            else if (m == "dense")
                method = registration::RegMethod::PlastimatchBSpline;
            else
                return usage_error("group");
        } else if (a == "--levels" && has_value) {
            std::size_t v = 0;
            if (!number(args[++i], v) || v > 6) return usage_error("group");
            levels = v;
        } else if (a == "--iterations" && has_value) {
            std::size_t v = 0;
            if (!number(args[++i], v) || v < 1 || v > 100000) return usage_error("group");
            iterations = v;
        } else if (a == "--samples" && has_value) {
            std::size_t v = 0;
            if (!number(args[++i], v) || v < 1 || v > 10000000) return usage_error("group");
            samples = v;
        } else if (a == "--grid" && has_value) {
            double v = 0;
            if (!number(args[++i], v) || !(v >= 4 && v <= 200)) return usage_error("group");
            grid = v;
        } else {
            return usage_error("group");
        }
    }
    if (names.empty()) return usage_error("group");

    auto folder = folder_group(args[0]);
    if (!folder) return fail_with(fmt::format("{:#}", folder.error()));
    // The library's run on a study, as every front end starts it: the phase picked, else the one
    // the structures are drawn on, else the group's default reference.
    workflow::group::StudyRun run;
    run.group = folder->group;
    run.structures = names;
    run.source_phase = source_phase;
    run.params = workflow::group::group_settings(method);
    if (levels) run.params.levels = *levels;
    if (iterations) run.params.iterations = *iterations;
    if (samples) run.params.samples = *samples;
    if (grid) run.params.grid_spacing_mm = *grid;
    progress::Progress prog;
    auto out = workflow::group::run_on_study(folder->study, std::move(run), prog);
    if (!out) return fail_with(fmt::format("{:#}", out.error()));

    J j;
    j["group"] = utf8(folder->the_group().name);
    j["source_phase"] = utf8(out->source_label);
    j["source_chosen"] = out->source.how;
    j["method"] = registration::method_label(method);
    J list = J::array();
    for (const auto& ph : out->outcome.phases) list.push_back(phase_json(ph));
    j["phases"] = std::move(list);
    J notes = J::array();
    for (const auto& n : out->outcome.notes) notes.push_back(utf8(n));
    j["notes"] = std::move(notes);
    print_json(j);
    return 0;
}

Register reg("group",
             {"group DIR --structures A[,B...] [--method bspline|dense] [--source-phase LABEL] [--levels N] "
              "[--iterations N] [--samples N] [--grid MM]",
              "carry structures of one phase onto every phase of the folder's 4D group and print each phase's result",
              run_group});

}  // namespace
}  // namespace qrv::dev
