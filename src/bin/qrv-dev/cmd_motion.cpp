// `qrv-dev motion DIR --targets A[,B…] [--reference NAME] [--models rigid,deformable,as-contoured]
// [--reference-phase LABEL] [--itv-margin MM] [--local-rigid MM] [--phase-segs] [--levels N]
// [--iterations N] [--samples N] [--grid MM]`: loads a folder holding a 4D group, runs the 4D
// motion analysis over its phases (targets and reference structure as drawn on the reference
// phase, contours per phase from each phase's own series) and prints the report as JSON together
// with its CSV text. `--local-rigid 0` is one global rigid body per phase, as the server takes it.
#include <charconv>

#include "analysis/motion_run.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/fourd_folder.hpp"
#include "registration/reg_params.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;
namespace wm = workflow::motion;
using motion::MotionModel;

// Succeeds when the whole string is one number. from_chars stops at the first character it cannot
// use, so "12mm" leaves the pointer at the "m" and gives false, as do an empty string and a
// leading space. In the "12mm" case `out` already holds 12, so callers must drop the value on
// false; run_motion does so by returning a usage error at once.
template <class T>
bool number(const std::string& s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Writes one track with its samples in the track's own order. The displacements come from a
// separate call and are matched to the samples by index, so the two lists must stay in the same
// order.
J track_json(const motion::Track& t) {
    J samples = J::array();
    const auto d = t.displacements();
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
        const auto& s = t.samples[i];
        J j;
        j["phase"] = utf8(s.phase);
        j["centroid"] = vec_json(s.centroid);
        // The index is checked because the displacement list may be shorter than the samples; a
        // sample without a partner prints null, which stays distinct from a displacement of zero.
        j["displacement"] = i < d.size() ? vec_json(d[i]) : J(nullptr);
        j["volume_cm3"] = text::plain(s.volume);
        samples.push_back(std::move(j));
    }
    return {{"name", utf8(t.name)},
            {"model", motion::label(t.model)},
            {"peak_to_peak_mm", text::plain(t.peak_to_peak())},
            {"samples", std::move(samples)}};
}

// Gives the series' label, UID and segment names; voxel data is left out. It serves both the phase
// series and the optional ITV series.
J series_json(const wm::OutSeries& s) {
    J names = J::array();
    for (const auto& seg : s.segments) names.push_back(utf8(seg.name));
    return {{"label", utf8(s.label)}, {"series_uid", s.series_uid}, {"segments", std::move(names)}};
}

// Parses the options first, then loads the folder, binds the request to the study, runs the
// analysis and prints. A wrong option therefore ends the command before the folder is read, and a
// failing step returns through fail_with with no JSON printed.
int run_motion(const Args& args) {
    if (args.empty() || args[0].starts_with("--")) return usage_error("motion");
    std::vector<MotionModel> models;
    // The library's run on a study, with the settings every front end starts from (the local rigid
    // fit at the server's default margin).
    wm::StudyRun req;
    // Starts at 1 because args[0] is the folder. An option that takes a value steps `i` over it
    // with ++i. If it stands last, has_value is false, no branch matches, and the final else turns
    // it into a usage error.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--targets" && has_value) {
            // Names are appended, so a second --targets adds to the first, whereas a second
            // --reference or --reference-phase replaces the earlier value.
            for (auto& name : comma_list(args[++i])) req.targets.emplace_back(std::move(name));
        } else if (a == "--reference" && has_value) {
            req.reference_structure = args[++i];
        } else if (a == "--reference-phase" && has_value) {
            req.reference_phase = args[++i];
        } else if (a == "--models" && has_value) {
            // Models are collected in the order given, in a list of their own, so the request's
            // default set stays untouched until it is known that some were named.
            for (const auto& m : comma_list(args[++i])) {
                if (m == "rigid")
                    models.push_back(MotionModel::Rigid);
                else if (m == "deformable")
                    models.push_back(MotionModel::Deformable);
                else if (m == "as-contoured")
                    models.push_back(MotionModel::AsContoured);
                else
                    return usage_error("motion");
            }
        } else if (a == "--itv-margin" && has_value) {
            double v = 0;
            // The range test is written as a negated "inside" test so that NaN, which from_chars
            // accepts as "nan", is refused too; `v < 0 || v > 50` would let it through. Both ends
            // are allowed, and a margin of 0 still switches the ITV on.
            if (!number(args[++i], v) || !(v >= 0 && v <= 50)) return usage_error("motion");
            req.itv_margin_mm = v;
            req.build_itv = true;
        } else if (a == "--local-rigid" && has_value) {
            double v = 0;
            // 0: one global rigid body per phase, as the server takes it.
            if (!number(args[++i], v) || !(v >= 0 && v <= 100)) return usage_error("motion");
            // The margin is an optional that starts out set, so 0 has to reset it explicitly;
            // leaving the field alone would keep the default local fit.
            if (v > 0)
                req.local_rigid_margin_mm = v;
            else
                req.local_rigid_margin_mm.reset();
        } else if (a == "--phase-segs") {
            req.keep_phase_segs = true;
        } else if (a == "--levels" && has_value) {
            // Parses straight into the request, so the field's own type decides what is a valid
            // number. A refused value may already be stored there, which does no harm because the
            // command returns before the request is used.
            if (!number(args[++i], req.params.levels) || req.params.levels > 6) return usage_error("motion");
        } else if (a == "--iterations" && has_value) {
            if (!number(args[++i], req.params.iterations) || req.params.iterations > 100000)
                return usage_error("motion");
        } else if (a == "--samples" && has_value) {
            if (!number(args[++i], req.params.samples) || req.params.samples > 10000000) return usage_error("motion");
        } else if (a == "--grid" && has_value) {
            double v = 0;
            if (!number(args[++i], v) || !(v >= 4 && v <= 200)) return usage_error("motion");
            req.params.grid_spacing_mm = v;
        } else {
            return usage_error("motion");
        }
    }
    if (req.targets.empty()) return usage_error("motion");
    // Without --models the list is empty and the request keeps the models it was constructed with.
    if (!models.empty()) req.models = models;

    auto folder = folder_group(args[0]);
    if (!folder) return fail_with(fmt::format("{:#}", folder.error()));
    // The group's name is printed after the run, so `folder` has to stay alive until the JSON is
    // built.
    const fourd::FourDGroup* group = &folder->the_group();
    req.group = folder->group;
    // `req` is moved from here and must not be read afterwards. What is printed below is taken
    // from the report, so the reference phase shown is the one the run reports, not the option's
    // text.
    auto request = wm::request_on_study(folder->study, std::move(req));
    if (!request) return fail_with(fmt::format("{:#}", request.error()));

    progress::Progress prog;
    auto out = wm::run(std::move(*request), prog);
    if (!out) return fail_with(fmt::format("{:#}", out.error()));
    const auto& rep = out->report;

    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    J j;
    j["group"] = utf8(group->name);
    j["reference_phase"] = utf8(rep.reference_phase);
    J labels = J::array();
    for (const auto& p : rep.phases) labels.push_back(utf8(p));
    j["phases"] = std::move(labels);
    J tracks = J::array(), ref_tracks = J::array();
    for (const auto& t : rep.tracks) tracks.push_back(track_json(t));
    for (const auto& t : rep.reference_tracks) ref_tracks.push_back(track_json(t));
    j["tracks"] = std::move(tracks);
    j["reference_tracks"] = std::move(ref_tracks);
    J corr = J::array();
    for (const auto& c : rep.correlations) {
        J lines = J::array();
        for (const auto& a : c.axes) lines.push_back(utf8(a.line()));
        corr.push_back({{"name", utf8(c.name)}, {"model", motion::label(c.model)}, {"axes", std::move(lines)}});
    }
    j["correlations"] = std::move(corr);
    J itvs = J::array();
    // An empty warning is printed as null, so a reader can test for one without comparing strings.
    for (const auto& i : rep.itvs)
        itvs.push_back({{"target", utf8(i.target)},
                        {"name", utf8(i.name)},
                        {"model", motion::label(i.model)},
                        {"margin_mm", text::plain(i.margin_mm)},
                        {"volume_cm3", text::plain(i.volume_cm3)},
                        {"warning", i.warning.empty() ? J(nullptr) : J(utf8(i.warning))}});
    j["itvs"] = std::move(itvs);
    J quality = J::array();
    for (const auto& q : rep.quality) {
        J dice = J::object();
        // Keyed by structure name: if two entries carry the same name, the later value replaces
        // the earlier one.
        for (const auto& [n, d] : q.structure_dice) dice[utf8(n)] = text::plain(d);
        quality.push_back({{"phase", utf8(q.phase)},
                           {"model", motion::label(q.model)},
                           {"target", q.target ? J(utf8(*q.target)) : J(nullptr)},
                           {"text", utf8(q.text)},
                           {"structure_dice", std::move(dice)}});
    }
    j["quality"] = std::move(quality);
    J notes = J::array();
    for (const auto& n : rep.notes) notes.push_back(utf8(n));
    j["notes"] = std::move(notes);
    J series = J::array();
    for (const auto& s : out->phase_series) series.push_back(series_json(s));
    j["phase_series"] = std::move(series);
    // Null when the run produced no ITV series; the key itself is present either way.
    j["itv_series"] = out->itv_series ? series_json(*out->itv_series) : J(nullptr);
    j["csv"] = utf8(rep.csv());
    print_json(j);
    return 0;
}

// Constructing this namespace-scope object ties the command word to its help text and to
// run_motion. The word is the same one passed to usage_error above, so a rename has to change
// both.
Register reg("motion",
             {"motion DIR --targets A[,B...] [--reference NAME] [--models rigid,deformable,as-contoured] "
              "[--reference-phase LABEL] [--itv-margin MM] [--local-rigid MM] [--phase-segs] [--levels N] "
              "[--iterations N] [--samples N] [--grid MM]",
              "run the 4D motion analysis over the folder's 4D group and print the report and its CSV", run_motion});

}  // namespace
}  // namespace qrv::dev
