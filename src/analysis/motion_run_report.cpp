// The report of a motion run: the phases' records merged in phase order, the trajectories, the
// notes on models that may under-read a target or disagree, the correlations and the ITVs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/motion_run_internal.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"

namespace qrv::workflow::motion::steps {

namespace {

namespace mm = qrv::motion;

// Per model and target: the phase where the model missed most, and on how many it missed.
struct Worst {
    std::optional<Residual> residual;
    std::string phase;
    std::size_t phases = 0;
};

// The phases' records merged in phase order.
struct Merged {
    std::vector<RegQa> quality;
    std::vector<OutSeries> phase_series;
    // One note per structure whose local fit depends on its region, naming the phases.
    std::vector<std::vector<std::string>> unsettled_phases;
    std::vector<double> unsettled_gap;
    std::vector<std::vector<Worst>> worst;  // [model][target]
    // The phases measured: every phase but those left out for a gap inside a target.
    std::vector<bool> measured;
    std::size_t compared = 0;  // phases measured besides the reference
    std::vector<std::string> digests;  // per phase, of its voxels
};

Result<Merged> merge(const Run& run, std::vector<Result<PhaseOut>>& outs, std::vector<std::string>& notes) {
    Merged m;
    m.unsettled_phases.resize(run.n_subjects);
    m.unsettled_gap.assign(run.n_subjects, 0.0);
    m.worst.assign(run.n_models, std::vector<Worst>(run.n_targets));
    m.measured.assign(run.n_phases, true);
    m.digests.assign(run.n_phases, std::string());
    const MotionRequest& request = run.request;
    m.digests[request.reference] = run.ref_digest;
    // Per model and target, its misses with their phases, in phase order.
    std::vector<std::vector<std::vector<std::pair<Residual, std::string>>>> misses(
        run.n_models, std::vector<std::vector<std::pair<Residual, std::string>>>(run.n_targets));
    for (std::size_t k = 0; k < outs.size(); ++k) {
        auto& r = outs[k];
        if (!r) return std::unexpected(std::move(r.error()));
        for (auto& n : r->notes) notes.push_back(std::move(n));
        m.digests[run.order[k]] = std::move(r->digest);
        if (r->left_out) {
            m.measured[run.order[k]] = false;
            continue;
        }
        ++m.compared;
        for (const auto& res : r->residuals)
            if (res.misses()) misses[res.model][res.subject].emplace_back(res, request.phases[run.order[k]].first);
        for (auto& q : r->quality) m.quality.push_back(std::move(q));
        for (const auto& u : r->unsettled) {
            m.unsettled_phases[u.subject].push_back(request.phases[run.order[k]].first);
            m.unsettled_gap[u.subject] = std::max(m.unsettled_gap[u.subject], u.gap_mm);
        }
        if (r->series) m.phase_series.push_back(std::move(*r->series));
    }
    for (std::size_t model = 0; model < run.n_models; ++model)
        for (std::size_t s = 0; s < run.n_targets; ++s) {
            const auto& list = misses[model][s];
            std::vector<std::optional<geometry::Vec3>> shifts;
            for (const auto& [res, phase] : list) shifts.emplace_back(res.miss.shift);
            Worst& w = m.worst[model][s];
            w.phases = list.size();
            if (const auto at = worst_miss(shifts)) {
                w.residual = list[*at].first;
                w.phase = list[*at].second;
            }
        }
    return m;
}

// Phases holding the same images (one digest of their voxels), named once per set: one series
// may be filed under two labels, and the motion between them reads as none.
void add_same_images(const Run& run, const Merged& merged, std::vector<std::string>& notes) {
    std::vector<bool> named(run.n_phases, false);
    for (std::size_t a = 0; a < run.n_phases; ++a) {
        if (named[a] || merged.digests[a].empty()) continue;
        std::vector<std::string> labels{run.request.phases[a].first};
        for (std::size_t b = a + 1; b < run.n_phases; ++b)
            if (merged.digests[b] == merged.digests[a]) {
                named[b] = true;
                labels.push_back(run.request.phases[b].first);
            }
        if (labels.size() > 1)
            notes.push_back(
                fmt::format("phases {} hold the same images (identical pixel data): one series may be "
                            "filed under {} labels, and the motion between them reads as none",
                            fmt::join(labels, ", "), labels.size()));
    }
}

// Each subject's trajectory under each model, over the phases measured.
void add_tracks(const Run& run, const Merged& merged, mm::MotionReport& report) {
    const MotionRequest& request = run.request;
    std::size_t ref_at = 0;  // the reference's position among the phases measured
    for (std::size_t k = 0; k < request.reference; ++k)
        if (merged.measured[k]) ++ref_at;
    for (std::size_t m = 0; m < run.n_models; ++m)
        for (std::size_t s = 0; s < run.n_subjects; ++s) {
            const auto& row = run.samples[m][s];
            qrv::motion::Track t;
            bool whole = true;
            for (std::size_t k = 0; k < run.n_phases && whole; ++k) {
                if (!merged.measured[k]) continue;
                whole = row[k].has_value();
                if (whole) t.samples.push_back(*row[k]);
            }
            if (!whole) continue;
            t.name = run.subjects[s].name;
            t.reference = ref_at;
            t.model = request.models[m];
            (s < run.n_targets ? report.tracks : report.reference_tracks).push_back(std::move(t));
        }
}

// The notes on models that may under-read a target (each model on its own reading, then the lower
// of two that disagree) and on local fits that depend on their region; what may under-read, per
// model position and target.
std::vector<std::vector<bool>> add_model_notes(const Run& run, const Merged& merged, const mm::MotionReport& report,
                                               const std::string& value_unit, std::vector<std::string>& notes) {
    const MotionRequest& request = run.request;
    // Models that may under-read a target, per model position and target: each model checked on
    // its own reading of the phases' images (`checked`), whatever the others read; and then the
    // lower of two models that disagree.
    std::vector<std::vector<bool>> checked(run.n_models, std::vector<bool>(run.n_targets, false));
    std::vector<std::vector<bool>> under_read(run.n_models, std::vector<bool>(run.n_targets, false));
    for (std::size_t m = 0; m < run.n_models; ++m)
        for (std::size_t s = 0; s < run.n_targets; ++s)
            under_read[m][s] = checked[m][s] = merged.worst[m][s].phases > 0 && merged.worst[m][s].residual.has_value();
    // Models that disagree on a target's motion by more than a voxel or a quarter: the figure a
    // margin is sized from depends on the model, and the report says so with both figures.
    // A model that reads no motion where another reads some does not follow the target; the lower
    // of two that disagree may under-read it.
    const double voxel_mm = std::max({run.ref_grid.spacing.x, run.ref_grid.spacing.y, run.ref_grid.spacing.z});
    const auto model_pos = [&](MotionModel model) {
        return static_cast<std::size_t>(std::find(request.models.begin(), request.models.end(), model) -
                                        request.models.begin());
    };
    std::vector<std::string> disagreements;
    // Per target, the pairs of model positions (lower first) whose readings lie apart.
    std::vector<std::vector<std::vector<bool>>> split(
        run.n_targets, std::vector<std::vector<bool>>(run.n_models, std::vector<bool>(run.n_models, false)));
    for (std::size_t a = 0; a < report.tracks.size(); ++a)
        for (std::size_t b = a + 1; b < report.tracks.size(); ++b) {
            const auto* ta = &report.tracks[a];
            const auto* tb = &report.tracks[b];
            if (ta->name != tb->name || ta->model == tb->model) continue;
            if (ta->peak_to_peak() > tb->peak_to_peak()) std::swap(ta, tb);  // ta reads less
            const double pa = ta->peak_to_peak(), pb = tb->peak_to_peak();
            const auto s = run.subject_index(ta->name);
            const bool none = pa < mm::kNoMotionMm && pb > voxel_mm;
            const bool apart = mm::readings_disagree(pa, pb, voxel_mm);
            if (none)
                disagreements.push_back(fmt::format(
                    "the {} model reads almost no motion of '{}' ({:.2f} mm peak to peak) where the {} model reads "
                    "{:.2f} mm - it does not follow the target: do not size a margin from it",
                    qrv::motion::label(ta->model), ta->name, pa, qrv::motion::label(tb->model), pb));
            else if (apart)
                disagreements.push_back(
                    fmt::format("the models disagree on '{}': peak to peak {:.2f} mm ({}) against {:.2f} mm ({}) - the "
                                "{} model may "
                                "under-read it: check which model follows the target before sizing a margin from it",
                                ta->name, pa, qrv::motion::label(ta->model), pb, qrv::motion::label(tb->model),
                                qrv::motion::label(ta->model)));
            if ((none || apart) && s && *s < run.n_targets) under_read[model_pos(ta->model)][*s] = true;
            if (s && *s < run.n_targets && (none || apart))
                split[*s][model_pos(ta->model)][model_pos(tb->model)] = true;
        }
    // Each phase's readings compared in direction as well as size: a model whose reading of a
    // phase lies apart from another's that the other model's own image check supports is named,
    // whatever the others read.
    std::vector<std::string> out_of_line;
    for (std::size_t s = 0; s < run.n_targets; ++s)
        for (const auto& ta : report.tracks) {
            if (ta.name != run.subjects[s].name) continue;
            const std::size_t a = model_pos(ta.model);
            const auto da = ta.displacements();
            // The supported reading it lies farthest from, on the phase it does.
            std::optional<std::size_t> worst_phase;
            const qrv::motion::Track* worst_other = nullptr;
            double worst_gap = 0.0;
            for (const auto& tb : report.tracks) {
                if (tb.name != ta.name || tb.model == ta.model) continue;
                const std::size_t b = model_pos(tb.model);
                const auto db = tb.displacements();
                if (db.size() != da.size()) continue;
                for (std::size_t k = 0; k < da.size(); ++k) {
                    if (!mm::readings_apart(da[k], db[k], voxel_mm)) continue;
                    split[s][std::min(a, b)][std::max(a, b)] = true;
                    const double gap = (da[k] - db[k]).length();
                    if (!checked[b][s] && gap > worst_gap) {
                        worst_gap = gap;
                        worst_phase = k;
                        worst_other = &tb;
                    }
                }
            }
            if (!worst_phase) continue;
            under_read[a][s] = true;
            const geometry::Vec3 va = da[*worst_phase], vb = worst_other->displacements()[*worst_phase];
            out_of_line.push_back(fmt::format(
                "the {} model reads '{}' out of line with the {} model, whose own image check supports it: on phase "
                "{} RL {:+.2f} AP {:+.2f} SI {:+.2f} mm against RL {:+.2f} AP {:+.2f} SI {:+.2f} mm, {:.2f} mm apart",
                qrv::motion::label(ta.model), ta.name, qrv::motion::label(worst_other->model),
                ta.samples[*worst_phase].phase, va.x, va.y, va.z, vb.x, vb.y, vb.z, worst_gap));
        }
    // Targets on which no two models' readings agree, unless exactly one of them passes its own
    // image check (that one is advised): the motion is uncertain, and no model is advised.
    std::vector<bool> uncertain(run.n_targets, false);
    for (std::size_t s = 0; s < run.n_targets; ++s) {
        std::vector<const qrv::motion::Track*> read;
        for (const auto& t : report.tracks)
            if (t.name == run.subjects[s].name) read.push_back(&t);
        if (read.size() < 2) continue;
        bool any_agree = false;
        for (std::size_t i = 0; i < read.size(); ++i)
            for (std::size_t j = i + 1; j < read.size(); ++j) {
                const std::size_t a = model_pos(read[i]->model), b = model_pos(read[j]->model);
                any_agree = any_agree || !split[s][std::min(a, b)][std::max(a, b)];
            }
        const auto supported = std::count_if(
            read.begin(), read.end(), [&](const qrv::motion::Track* t) { return !checked[model_pos(t->model)][s]; });
        if (any_agree || supported == 1) continue;
        uncertain[s] = true;
        std::vector<std::string> each;
        double lo = read.front()->peak_to_peak(), hi = lo;
        for (const auto* t : read) {
            each.push_back(fmt::format("{:.2f} mm ({})", t->peak_to_peak(), qrv::motion::label(t->model)));
            lo = std::min(lo, t->peak_to_peak());
            hi = std::max(hi, t->peak_to_peak());
        }
        out_of_line.push_back(fmt::format(
            "the motion of '{}' is uncertain: no two models read it alike (peak to peak {}; {:.2f} to {:.2f} mm) - "
            "do not size a margin from any one of them",
            run.subjects[s].name, fmt::join(each, ", "), lo, hi));
    }
    // The advice of a note on model `m`'s reading of structure `s`: a model of the run that reads
    // it without any sign of under-reading, or none.
    const auto advice = [&](std::size_t m, std::size_t s) -> std::string {
        if (s < run.n_targets && uncertain[s])
            return "no two models of this run read it alike: do not size a margin from it";
        for (std::size_t o = 0; o < run.n_models; ++o) {
            if (o == m || request.models[o] == request.models[m]) continue;
            if (s < run.n_targets && under_read[o][s]) continue;
            const bool tracked = std::any_of(report.tracks.begin(), report.tracks.end(), [&](const auto& t) {
                return t.model == request.models[o] && t.name == run.subjects[s].name;
            });
            if (tracked)
                return fmt::format("check with the {} model, which shows no such sign, before sizing a margin from it",
                                   qrv::motion::label(request.models[o]));
        }
        return "no other model of this run reads it without such a sign: do not size a margin from it";
    };
    for (std::size_t s = 0; s < run.n_subjects; ++s)
        if (!merged.unsettled_phases[s].empty())
            notes.push_back(fmt::format(
                "the local rigid fit of '{}' depends on its region: on a region of +{:.0f} mm instead of +{:.0f} mm "
                "it puts the structure up to {:.2f} mm elsewhere (phase{} {}) - the region may hold too little of "
                "the surroundings, or the target moves apart from them: {}",
                run.subjects[s].name, check_margin(run.margin), run.margin, merged.unsettled_gap[s],
                merged.unsettled_phases[s].size() == 1 ? "" : "s", fmt::join(merged.unsettled_phases[s], ", "),
                advice(model_pos(MotionModel::Rigid), s)));
    for (std::size_t m = 0; m < run.n_models; ++m)
        for (std::size_t s = 0; s < run.n_targets; ++s) {
            const Worst& w = merged.worst[m][s];
            if (!checked[m][s]) continue;
            const Miss& miss = w.residual->miss;
            notes.push_back(fmt::format(
                "the {} model may under-read '{}': on {} of {} phases the images at the target match better when the "
                "phase is shifted on from where the model puts it (phase {}: by {:.2f} mm, RL {:+.2f} AP {:+.2f} SI "
                "{:+.2f} mm, the mean difference inside the target and its {:.0f} mm margin falling from {:.1f} to "
                "{:.1f} {}) - the target moves apart from what the model follows: {}",
                qrv::motion::label(request.models[m]), run.subjects[s].name, w.phases, merged.compared, w.phase,
                miss.shift.length(), miss.shift.x, miss.shift.y, miss.shift.z, kMissRegionMm, miss.at_zero,
                miss.at_shift, value_unit, advice(m, s)));
        }
    for (auto& n : disagreements) notes.push_back(std::move(n));
    for (auto& n : out_of_line) notes.push_back(std::move(n));
    return under_read;
}

// Each target's correlation with the reference structure under the same model.
void add_correlations(mm::MotionReport& report) {
    for (const auto& t : report.tracks) {
        const auto rt = std::find_if(report.reference_tracks.begin(), report.reference_tracks.end(),
                                     [&](const qrv::motion::Track& r) { return r.model == t.model; });
        if (rt == report.reference_tracks.end()) continue;
        const auto a = t.displacements(), b = rt->displacements();
        qrv::motion::Correlation c{t.name, t.model, {}};
        static const char* const axes[3] = {"RL", "AP", "SI"};
        for (int ax = 0; ax < 3; ++ax) {
            std::vector<double> x, y;
            for (const auto& v : a) x.push_back(ax == 0 ? v.x : ax == 1 ? v.y : v.z);
            for (const auto& v : b) y.push_back(ax == 0 ? v.x : ax == 1 ? v.y : v.z);
            if (auto rp = qrv::motion::pearson(x, y)) c.axes.push_back({axes[ax], rp->first, rp->second});
        }
        if (!c.axes.empty()) report.correlations.push_back(std::move(c));
    }
}

// "the first plane of the scan (z -400)", "the last plane of the scan (z -250)" or both, for a mask on its lattice that
// holds voxels there; empty when it holds none.
std::string end_planes_text(const Mask& mask, const volume::Grid& g) {
    const std::size_t plane = g.dims[0] * g.dims[1];
    if (g.dims[2] == 0 || mask.size() != plane * g.dims[2]) return {};
    const auto holds = [&](std::size_t k) {
        const auto from = mask.begin() + static_cast<std::ptrdiff_t>(k * plane);
        return std::any_of(from, from + static_cast<std::ptrdiff_t>(plane), [](std::uint8_t v) { return v != 0; });
    };
    std::vector<std::string> ends;
    const auto z = [&](std::size_t k) {
        return text::plain(std::round(g.position(0, 0, static_cast<double>(k)).z * 100.0) / 100.0);
    };
    if (holds(0)) ends.push_back(fmt::format("the first plane of the scan (z {})", z(0)));
    if (g.dims[2] > 1 && holds(g.dims[2] - 1))
        ends.push_back(fmt::format("the last plane of the scan (z {})", z(g.dims[2] - 1)));
    return fmt::format("{}", fmt::join(ends, " and "));
}

// One ITV per target and model that tracked it, the union of its phases grown by the margin.
void add_itvs(Run& run, const Merged& merged, const std::vector<std::vector<bool>>& under_read, MotionOutcome& out) {
    const MotionRequest& request = run.request;
    std::vector<std::string> left_out;
    for (std::size_t k = 0; k < run.n_phases; ++k)
        if (!merged.measured[k]) left_out.push_back(request.phases[k].first);
    mm::MotionReport& report = out.report;
    std::vector<OutSeries::Segment> itv_segments;
    if (request.build_itv) {
        const double margin_itv = request.itv_margin_mm;
        for (std::size_t m = 0; m < run.n_models; ++m)
            for (std::size_t s = 0; s < run.n_targets; ++s) {
                const MotionModel model = request.models[m];
                const bool tracked = std::any_of(report.tracks.begin(), report.tracks.end(), [&](const auto& t) {
                    return t.model == model && t.name == run.subjects[s].name;
                });
                if (!tracked) continue;
                Mask mask = std::move(run.itv_acc[m][s]);
                const std::string ends = end_planes_text(mask, run.ref_grid);
                if (margin_itv > 0) {
                    auto grown = morphology::dilate_mm(
                        mask, {run.ref_grid.dims[0], run.ref_grid.dims[1], run.ref_grid.dims[2]},
                        {run.ref_grid.spacing.x, run.ref_grid.spacing.y, run.ref_grid.spacing.z}, margin_itv);
                    if (grown) mask = std::move(*grown);
                }
                const std::string name =
                    margin_itv > 0 ? fmt::format("ITV {} +{:.0f}mm ({})", run.subjects[s].name, margin_itv,
                                                 qrv::motion::label(model))
                                   : fmt::format("ITV {} ({})", run.subjects[s].name, qrv::motion::label(model));
                const double vol = static_cast<double>(morphology::count_set(mask)) * voxel_cm3(run.ref_grid);
                std::vector<std::string> lacks;
                if (under_read[m][s])
                    lacks.push_back(fmt::format("built from the {} model, which may under-read '{}' (see the notes)",
                                                qrv::motion::label(model), run.subjects[s].name));
                if (!left_out.empty())
                    lacks.push_back(fmt::format("built without phase{} {}, left out of the motion (see the notes)",
                                                left_out.size() == 1 ? "" : "s", fmt::join(left_out, ", ")));
                if (!ends.empty())
                    lacks.push_back(
                        fmt::format("it touches {} of the scan: the target may reach beyond it, where the "
                                    "ITV holds nothing",
                                    ends));
                std::string warning;
                if (!lacks.empty()) warning = fmt::format("{}: the ITV may be too small", fmt::join(lacks, "; "));
                report.itvs.push_back({run.subjects[s].name, name, margin_itv, vol, model, std::move(warning)});
                itv_segments.push_back({name, run.subjects[s].colour, std::move(mask)});
            }
    }
    if (!itv_segments.empty())
        out.itv_series = OutSeries{fmt::format("4D ITV - {}", request.group_name), run.ref_grid,
                                   run.ref_info.series_instance_uid, std::move(itv_segments)};
}

}  // namespace

Result<MotionOutcome> assemble(Run& run, MotionRequest& request, std::vector<Result<PhaseOut>> outs,
                               std::vector<std::string> notes) {
    auto merged = merge(run, outs, notes);
    if (!merged) return std::unexpected(std::move(merged.error()));
    add_same_images(run, *merged, notes);
    if (merged->compared == 0)
        return fail("no phase besides the reference phase {} could be measured (see the notes: {})", run.ref_label,
                    fmt::join(notes, "; "));
    // The unit of the images' values as the notes give them.
    const std::string value_unit =
        run.ref_info.modality.empty() || run.ref_info.modality == "CT" ? "HU" : "(image units)";
    if (run.job.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    run.job.set_range(0.95f, 0.05f);
    run.job.set("Assembling the report");
    run.job.set_prefix("");

    MotionOutcome out;
    mm::MotionReport& report = out.report;
    add_tracks(run, *merged, report);
    const auto under_read = add_model_notes(run, *merged, report, value_unit, notes);
    add_correlations(report);
    add_itvs(run, *merged, under_read, out);

    report.title = std::move(request.title);
    report.workspace = std::move(request.workspace);
    report.patient = std::move(request.patient);
    for (std::size_t k = 0; k < run.n_phases; ++k)
        if (merged->measured[k]) report.phases.push_back(request.phases[k].first);
    report.reference_phase = run.ref_label;
    report.quality = std::move(merged->quality);
    if (request.reference_structure) report.reference_structure = request.reference_structure->name;
    // Each note once, in the order first made.
    for (auto& n : notes)
        if (std::find(report.notes.begin(), report.notes.end(), n) == report.notes.end())
            report.notes.push_back(std::move(n));
    out.phase_series = std::move(merged->phase_series);
    out.study_uid = std::move(request.study_uid);
    return out;
}

}  // namespace qrv::workflow::motion::steps
