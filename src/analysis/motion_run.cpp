#include "analysis/motion_run.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/group.hpp"
#include "analysis/motion_checks.hpp"
#include "analysis/propagate.hpp"
#include "analysis/side_by_side.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"
#include "masks/segmentation.hpp"
#include "registration/register.hpp"

namespace qrv::workflow::motion {

namespace {

namespace mm = qrv::motion;
using mm::PhaseSample;
using mm::RegQa;
using Mask = std::vector<std::uint8_t>;

double voxel_cm3(const volume::Grid& g) { return g.spacing.x * g.spacing.y * g.spacing.z / 1000.0; }

// Minimum, mean and maximum image value under the mask; none when the mask is not of the
// volume's size or holds nothing.
std::optional<std::array<double, 3>> grey_of(const volume::Volume& v, const Mask& mask) {
    if (mask.size() != v.voxels.size()) return std::nullopt;
    struct Acc {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        double sum = 0.0;
        std::size_t n = 0;
    };
    const std::size_t plane = v.dims[0] * v.dims[1];
    const std::size_t slices = plane == 0 ? 0 : mask.size() / plane;
    std::vector<Acc> per(slices);
    par::for_each_index(slices, [&](std::size_t k) {
        Acc a;
        for (std::size_t i = k * plane; i < (k + 1) * plane; ++i) {
            if (!mask[i]) continue;
            const double x = v.real_value(v.voxels[i]);
            a.lo = std::min(a.lo, x);
            a.hi = std::max(a.hi, x);
            a.sum += x;
            ++a.n;
        }
        per[k] = a;
    });
    Acc all;
    for (const auto& a : per) {
        all.lo = std::min(all.lo, a.lo);
        all.hi = std::max(all.hi, a.hi);
        all.sum += a.sum;
        all.n += a.n;
    }
    if (all.n == 0) return std::nullopt;
    return std::array<double, 3>{all.lo, all.sum / static_cast<double>(all.n), all.hi};
}

void or_into(Mask& acc, const Mask& m) {
    const std::size_t n = std::min(acc.size(), m.size());
    par::for_each_range(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            if (m[i]) acc[i] = 1;
    });
}

RegQa record_of(const std::string& phase, MotionModel model, std::optional<std::string> target, std::string text,
                const registration::RegistrationResult& r, bool local) {
    RegQa q;
    q.phase = phase;
    q.model = model;
    q.target = std::move(target);
    q.text = std::move(text);
    if (r.analysis.overlap)
        q.image_dice = std::make_pair(r.analysis.overlap->dice_before, r.analysis.overlap->dice_after);
    q.metric = RegQa::Metric{std::string(registration::metric_label(r.metric)), r.initial_metric, r.final_metric,
                             r.iterations, r.elapsed_s};
    q.folding_pct = local ? 0.0 : r.analysis.jacobian.folded * 100.0;
    q.displacement_p95_mm = r.analysis.displacement.p95;
    q.warnings = r.warnings;
    return q;
}

bool has(const std::vector<MotionModel>& models, MotionModel m) {
    return std::find(models.begin(), models.end(), m) != models.end();
}

const ContouredTarget* contoured_named(const std::vector<ContouredTarget>& list, const std::string& name) {
    for (const auto& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

Status validate(const MotionRequest& r) {
    if (r.phases.size() < 2) return fail(ErrorKind::InvalidArgument, "the group needs at least two phases");
    if (r.reference >= r.phases.size())
        return fail(ErrorKind::InvalidArgument, "the reference must be one of the phases");
    if (r.targets.empty()) return fail(ErrorKind::InvalidArgument, "tick at least one target structure");
    if (r.models.empty())
        return fail(ErrorKind::InvalidArgument, "choose at least one model (rigid / deformable / as contoured)");
    if (has(r.models, MotionModel::AsContoured) &&
        std::none_of(r.contoured.begin(), r.contoured.end(), [](const ContouredTarget& c) {
            return !c.per_phase.empty() &&
                   std::all_of(c.per_phase.begin(), c.per_phase.end(), [](const auto& s) { return s.has_value(); });
        }))
        return fail(ErrorKind::InvalidArgument, "the 'as contoured' model needs a target that every phase carries");
    if (r.reference_structure)
        for (const auto& t : r.targets)
            if (t.name == r.reference_structure->name)
                return fail(ErrorKind::InvalidArgument, "'{}' cannot be both target and reference", t.name);
    return {};
}

// Where a structure is probed when two fits are compared: its centroid and the corners of its
// box (patient mm), so that a turn about the structure shows as well as a shift.
std::vector<geometry::Vec3> probe_points(const Mask& mask, const volume::Grid& g) {
    // Each plane's box and sums on its own, then combined in plane order.
    struct Part {
        std::array<std::size_t, 2> lo{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
        std::array<std::size_t, 2> hi{0, 0};
        std::array<double, 2> sum{0.0, 0.0};
        std::size_t n = 0;
    };
    const std::size_t plane = g.dims[0] * g.dims[1];
    const auto parts = par::map_index(g.dims[2], [&](std::size_t k) {
        Part p;
        if (mask.size() < (k + 1) * plane) return p;
        for (std::size_t j = 0; j < g.dims[1]; ++j) {
            const std::uint8_t* row = mask.data() + (k * g.dims[1] + j) * g.dims[0];
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                if (!row[i]) continue;
                p.lo = {std::min(p.lo[0], i), std::min(p.lo[1], j)};
                p.hi = {std::max(p.hi[0], i), std::max(p.hi[1], j)};
                p.sum[0] += static_cast<double>(i);
                p.sum[1] += static_cast<double>(j);
                ++p.n;
            }
        }
        return p;
    });
    std::array<std::size_t, 3> lo{g.dims[0], g.dims[1], g.dims[2]}, hi{0, 0, 0};
    std::array<double, 3> sum{0.0, 0.0, 0.0};
    std::size_t n = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        if (p.n == 0) continue;
        lo = {std::min(lo[0], p.lo[0]), std::min(lo[1], p.lo[1]), std::min(lo[2], k)};
        hi = {std::max(hi[0], p.hi[0]), std::max(hi[1], p.hi[1]), std::max(hi[2], k)};
        sum[0] += p.sum[0];
        sum[1] += p.sum[1];
        sum[2] += static_cast<double>(k) * static_cast<double>(p.n);
        n += p.n;
    }
    std::vector<geometry::Vec3> out;
    if (n == 0) return out;
    const double c = static_cast<double>(n);
    out.push_back(g.position(sum[0] / c, sum[1] / c, sum[2] / c));
    for (std::size_t corner = 0; corner < 8; ++corner)
        out.push_back(g.position(static_cast<double>((corner & 1) != 0 ? hi[0] : lo[0]),
                                 static_cast<double>((corner & 2) != 0 ? hi[1] : lo[1]),
                                 static_cast<double>((corner & 4) != 0 ? hi[2] : lo[2])));
    return out;
}

// The largest distance between where two transforms put the probe points (mm).
double largest_gap(const registration::Transform3& a, const registration::Transform3& b,
                   const std::vector<geometry::Vec3>& points) {
    double most = 0.0;
    for (const auto& q : points) most = std::max(most, (a.map(q) - b.map(q)).length());
    return most;
}

// How far apart a local fit and its check on the wider region may put the structure (mm): a
// millimetre, the accuracy a margin is sized to.
constexpr double kLocalFitAgreementMm = 1.0;

// The margin of the check fit beside a local fit of margin `m`: doubled, by at least 10 mm.
double check_margin(double m) { return std::max(2.0 * m, m + 10.0); }

// Where a model's reading of a target is checked: the target grown by this margin, on the
// reference lattice.
constexpr double kMissRegionMm = 5.0;
// A model misses a target on a phase when a shift of the phase beyond the check's allowance
// after its mapping lays the phase better on the reference there (see motion_checks.hpp).

// The voxels where a target's reading is checked, with the reference's values there.
struct MissRegion {
    std::vector<std::size_t> at;
    std::vector<float> ref;
};

MissRegion miss_region(const Mask& mask, const volume::Volume& ref) {
    MissRegion r;
    auto grown = morphology::dilate_mm(mask, {ref.dims[0], ref.dims[1], ref.dims[2]},
                                       {ref.spacing.x, ref.spacing.y, ref.spacing.z}, kMissRegionMm);
    if (!grown || grown->size() != ref.voxels.size()) return r;
    // Plane by plane side by side, joined in plane order.
    const std::size_t plane = ref.dims[0] * ref.dims[1];
    const auto parts = par::map_index(plane == 0 ? 0 : ref.voxels.size() / plane, [&](std::size_t k) {
        MissRegion part;
        for (std::size_t i = k * plane; i < (k + 1) * plane; ++i)
            if ((*grown)[i]) {
                part.at.push_back(i);
                part.ref.push_back(static_cast<float>(ref.real_value(ref.voxels[i])));
            }
        return part;
    });
    for (const auto& part : parts) {
        r.at.insert(r.at.end(), part.at.begin(), part.at.end());
        r.ref.insert(r.ref.end(), part.ref.begin(), part.ref.end());
    }
    return r;
}

// How far a model misses a target on a phase: the shift (mm, on the phase) that, after the model's
// mapping, best lays the phase on the reference inside the target and its inner margin, found by a
// compass search from no shift (steps of 4 mm halved down to 0.25 mm, at most 20 mm in all), with
// the mean difference there at no shift and at the shift.
struct Miss {
    geometry::Vec3 shift;
    double at_zero = 0.0, at_shift = 0.0;
};
constexpr double kMissFirstStepMm = 4.0;
constexpr double kMissLastStepMm = 0.25;
constexpr double kMissFarthestMm = 20.0;

std::optional<Miss> miss_of(const std::vector<std::size_t>& at, const std::vector<float>& ref_values,
                            const volume::Grid& ref_grid, const volume::Volume& phase,
                            const registration::Transform3& t) {
    if (at.empty()) return std::nullopt;
    const std::size_t nx = ref_grid.dims[0], nxy = ref_grid.dims[0] * ref_grid.dims[1];
    std::vector<geometry::Vec3> mapped(at.size());
    par::for_each_range(at.size(), 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) {
            const std::size_t i = at[q];
            mapped[q] = t.map(ref_grid.position(double(i % nx), double((i % nxy) / nx), double(i / nxy)));
        }
    });
    // The mean difference under a shift, over the points that map inside the phase at every shift
    // tried so far would need a second pass; points outside simply do not count.
    using Sum = std::pair<double, std::size_t>;
    const auto difference = [&](const geometry::Vec3& d) -> std::optional<double> {
        const Sum s = par::reduce(
            mapped.size(), 4096, Sum{0.0, 0},
            [&](std::size_t lo, std::size_t hi) {
                Sum part{0.0, 0};
                for (std::size_t q = lo; q < hi; ++q) {
                    const auto v = phase.sample_patient(mapped[q] + d);
                    if (!v) continue;
                    part.first += std::abs(phase.real_value(*v) - double(ref_values[q]));
                    ++part.second;
                }
                return part;
            },
            [](Sum a, Sum b) { return Sum{a.first + b.first, a.second + b.second}; });
        if (s.second == 0) return std::nullopt;
        return s.first / double(s.second);
    };
    const auto zero = difference({});
    if (!zero) return std::nullopt;
    Miss m{{}, *zero, *zero};
    static const geometry::Vec3 kAxes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (double step = kMissFirstStepMm; step >= kMissLastStepMm;) {
        std::optional<std::pair<geometry::Vec3, double>> best;
        for (const auto& axis : kAxes) {
            const geometry::Vec3 d = m.shift + axis * step;
            if (d.length() > kMissFarthestMm) continue;
            const auto v = difference(d);
            if (v && *v < m.at_shift && (!best || *v < best->second)) best = std::pair{d, *v};
        }
        if (best) {
            m.shift = best->first;
            m.at_shift = best->second;
        } else {
            step /= 2.0;
        }
    }
    return m;
}

// What one model missed of one target on one phase.
struct Residual {
    std::size_t model = 0;    // position in the request's models
    std::size_t subject = 0;  // a target
    Miss miss;
    double extent = 0.0;  // the shift against the check's allowance (miss_extent)

    bool misses() const { return misses_target(extent, miss.at_zero, miss.at_shift); }
};

// The planes of a volume's lattice (`empty`, plane indices) that lie within the extent along its
// slice normal of points `box` (a target's box on the reference, see probe_points) grown by
// kMissRegionMm: where a missing slice would be read as the target's motion.
std::vector<std::size_t> empty_planes_within(const std::vector<std::size_t>& empty, const volume::Grid& grid,
                                             const std::vector<geometry::Vec3>& box) {
    std::vector<std::size_t> out;
    if (box.empty()) return out;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& q : box) {
        lo = std::min(lo, q.dot(grid.normal));
        hi = std::max(hi, q.dot(grid.normal));
    }
    for (const std::size_t k : empty) {
        const double depth = grid.position(0, 0, static_cast<double>(k)).dot(grid.normal);
        if (depth >= lo - kMissRegionMm && depth <= hi + kMissRegionMm) out.push_back(k);
    }
    return out;
}

// "z 12.5, 14" for planes of a lattice.
std::string planes_text(const std::vector<std::size_t>& planes, const volume::Grid& grid) {
    std::vector<std::string> z;
    z.reserve(planes.size());
    for (const std::size_t k : planes)
        z.push_back(text::plain(std::round(grid.position(0, 0, static_cast<double>(k)).z * 100.0) / 100.0));
    return fmt::format("z {}", fmt::join(z, ", "));
}

// One carried structure of one phase under one model, before it is measured.
struct Carried {
    std::string name;
    Mask mask;
    double volume_cm3 = 0.0;
};

}  // namespace

dicomseg::SegSeries OutSeries::into_seg_series(std::string study_uid) && {
    dicomseg::SegSeries s = dicomseg::SegSeries::make(label, grid, series_uid, std::move(study_uid));
    const segmentation::Dims dims{grid.dims[0], grid.dims[1], grid.dims[2]};
    for (auto& seg : segments) {
        s.segments.push_back(segmentation::Segmentation::from_label_map(seg.name, seg.colour, dims, seg.mask, 1));
        Mask().swap(seg.mask);
    }
    return s;
}

bool file_series(std::vector<dicomseg::SegSeries>& into, dicomseg::SegSeries series) {
    const auto earlier = std::find_if(into.begin(), into.end(), [&](const dicomseg::SegSeries& s) {
        return s.description == series.description && s.study_instance_uid == series.study_instance_uid;
    });
    if (earlier == into.end()) {
        into.push_back(std::move(series));
        return false;
    }
    *earlier = std::move(series);
    return true;
}

std::vector<ContouredTarget> contoured_targets(const loader::LoadedStudy& study, const std::vector<std::string>& names,
                                               const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases) {
    std::vector<ContouredTarget> out;
    for (const auto& name : names) {
        ContouredTarget c;
        c.name = name;
        for (const auto& [label, info] : phases)
            c.per_phase.push_back(select::find_drawn_on(study, name, info.series_instance_uid));
        out.push_back(std::move(c));
    }
    return out;
}

registration::RegParams motion_settings() {
    return registration::front_end_defaults(registration::RegMethod::ElastixRigid, registration::Metric::MeanSquares);
}

std::size_t default_reference(const loader::LoadedStudy& study, const fourd::FourDGroup& group,
                              const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                              const std::vector<std::string>& names) {
    const auto choice = group::choose_source(study, phases, names, std::nullopt, group::phase_named(group, phases, {}));
    return choice ? choice->phase : 0;
}

Result<MotionRequest> request_on_study(const loader::LoadedStudy& study, StudyRun run) {
    if (run.group >= study.fourd_groups.size()) return fail("the study has no 4D group {}", run.group + 1);
    const fourd::FourDGroup& group = study.fourd_groups[run.group];
    QRV_TRY(auto phases, phases_of(group, study.series));
    std::size_t ref = 0;
    if (run.reference_phase) {
        const auto named = group::phase_named(group, phases, run.reference_phase);
        if (!named) return fail("the group has no phase '{}'", *run.reference_phase);
        ref = *named;
    } else {
        std::vector<std::string> drawn = run.targets;
        if (run.reference_structure) drawn.push_back(*run.reference_structure);
        ref = default_reference(study, group, phases, drawn);
    }
    const auto& [ref_label, ref_info] = phases[ref];

    MotionRequest req;
    for (const auto& name : run.targets) {
        auto s = select::find_drawn_on(study, name, ref_info.series_instance_uid);
        if (!s) return fail("'{}' is not drawn on the reference phase {}", name, ref_label);
        req.targets.push_back(std::move(*s));
    }
    if (run.reference_structure) {
        req.reference_structure = select::find_drawn_on(study, *run.reference_structure, ref_info.series_instance_uid);
        if (!req.reference_structure)
            return fail("'{}' is not drawn on the reference phase {}", *run.reference_structure, ref_label);
    }
    req.params = std::move(run.params);
    req.local_rigid_margin_mm = run.local_rigid_margin_mm;
    req.title = run.title.empty() ? fmt::format("{} (reference {})", group.name, ref_label) : std::move(run.title);
    req.workspace = std::move(run.workspace);
    req.patient = study.meta.patient_name;
    req.group_name = group.name;
    req.study_uid = group.study_uid;
    req.contoured = contoured_targets(study, run.targets, phases);
    req.group_notes = fourd::notes(study.fourd_groups, run.group, study.series);
    req.models = std::move(run.models);
    req.reference = ref;
    req.itv_margin_mm = run.itv_margin_mm;
    req.build_itv = run.build_itv;
    req.keep_phase_segs = run.keep_phase_segs;
    req.open = std::move(run.open);
    req.phases = std::move(phases);
    return req;
}

Result<MotionOutcome> run(MotionRequest request, progress::Progress& progress) {
    if (auto ok = validate(request); !ok) return std::unexpected(std::move(ok.error()));
    const std::size_t n_phases = request.phases.size();
    const std::size_t n_models = request.models.size();
    const std::size_t n_targets = request.targets.size();
    const bool local = request.local_rigid_margin_mm.has_value();

    // Every text of a phase's work, the loader's and the registration's own included, carries the
    // phase ("Phase {}: " then the text), so a client polling the job always sees which phase runs.
    struct PhasePrefix {
        progress::Progress& p;
        ~PhasePrefix() { p.set_prefix(""); }
    } phase_prefix{progress};

    // Reference phase.
    progress.set_range(0.0f, 0.04f);
    const auto& [ref_label, ref_info] = request.phases[request.reference];
    progress.set_prefix(fmt::format("Phase {}: ", ref_label));
    progress.set("loading");
    auto ref_loaded = loader::load_series_volume(ref_info, progress, request.open);
    if (!ref_loaded) return std::unexpected(std::move(ref_loaded.error()));
    const volume::Volume ref_volume = std::move(ref_loaded->volume);
    const volume::Grid ref_grid = ref_volume.grid();
    std::vector<std::string> notes = std::move(request.group_notes);
    for (const auto& w : ref_loaded->warnings) notes.push_back(fmt::format("phase {}: {}", ref_label, w));

    std::vector<select::Structure> structures = request.targets;
    if (request.reference_structure) structures.push_back(*request.reference_structure);
    auto made = select::subjects_on(structures, ref_grid);
    if (!made) return std::unexpected(std::move(made.error()));
    std::vector<propagate::Subject> subjects = std::move(*made);
    const std::size_t n_subjects = subjects.size();
    auto subject_index = [&](const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < n_subjects; ++i)
            if (subjects[i].name == name) return i;
        return std::nullopt;
    };

    // samples[model][subject][phase]
    std::vector<std::vector<std::vector<std::optional<PhaseSample>>>> samples(
        n_models, std::vector<std::vector<std::optional<PhaseSample>>>(
                      n_subjects, std::vector<std::optional<PhaseSample>>(n_phases)));
    std::vector<std::vector<Mask>> itv_acc;
    if (request.build_itv) itv_acc.assign(n_models, std::vector<Mask>(n_targets, Mask(ref_grid.voxel_count(), 0)));
    std::vector<RegQa> quality;
    std::vector<OutSeries> phase_series;

    std::vector<std::optional<geometry::Vec3>> ref_centroids(n_subjects);
    for (std::size_t s = 0; s < n_subjects; ++s) {
        const auto centroid = qrv::motion::centroid_mm(subjects[s].mask, ref_grid);
        if (!centroid) return fail("'{}' is empty", subjects[s].name);
        ref_centroids[s] = centroid;
        PhaseSample ps;
        ps.centroid = *centroid;
        ps.volume = static_cast<double>(morphology::count_set(subjects[s].mask)) * voxel_cm3(ref_grid);
        ps.grey = grey_of(ref_volume, subjects[s].mask);
        ps.phase = ref_label;
        for (std::size_t m = 0; m < n_models; ++m) samples[m][s][request.reference] = ps;
        if (request.build_itv && s < n_targets)
            for (std::size_t m = 0; m < n_models; ++m) or_into(itv_acc[m][s], subjects[s].mask);
    }

    // Each target's box on the reference: where a plane without a slice would be read as motion.
    // (The same points probe the local fits against their checks.)
    std::vector<std::vector<geometry::Vec3>> probes(n_subjects);
    par::for_each_index(n_subjects, [&](std::size_t s) { probes[s] = probe_points(subjects[s].mask, ref_grid); });
    const auto& boxes = probes;
    for (std::size_t s = 0; s < n_targets; ++s)
        if (const auto within = empty_planes_within(ref_loaded->empty_planes, ref_grid, boxes[s]); !within.empty())
            notes.push_back(fmt::format(
                "the reference phase {} has no slice on {} plane{} inside the extent of '{}' ({}): the target is "
                "measured there on the series' minimum value, and every phase is laid on it",
                ref_label, within.size(), within.size() == 1 ? "" : "s", subjects[s].name,
                planes_text(within, ref_grid)));

    const bool needs_registration = std::any_of(request.models.begin(), request.models.end(),
                                                [](MotionModel m) { return m != MotionModel::AsContoured; });
    const bool deformable = has(request.models, MotionModel::Deformable);
    const bool rigid = has(request.models, MotionModel::Rigid);
    const bool global_rigid = needs_registration && (deformable || !local);
    const bool local_fits = rigid && local;
    const double margin = local ? std::max(*request.local_rigid_margin_mm, 0.0) : 0.0;

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n_phases; ++i)
        if (i != request.reference) order.push_back(i);

    // A local fit beside which a fit on a wider region put the structure elsewhere.
    struct Unsettled {
        std::size_t subject = 0;
        double gap_mm = 0.0;  // the most the two fits differ at the structure
    };
    // The phases run side by side, each on its share of the pool (the loops of each registration
    // and propagation go through the same pool); every phase keeps its own records, merged in
    // phase order afterwards, so the report does not depend on which phase finished first.
    struct PhaseOut {
        std::vector<RegQa> quality;
        std::vector<std::string> notes;
        std::vector<Unsettled> unsettled;
        std::vector<Residual> residuals;
        std::optional<OutSeries> series;
        bool left_out = false;  // a plane without a slice inside a target's extent: not measured
    };
    // Where each target's residual is measured, once for the run.
    std::vector<MissRegion> regions(n_targets);
    par::for_each_index(regions.size(), [&](std::size_t s) { regions[s] = miss_region(subjects[s].mask, ref_volume); });
    // The regions of the local fits and of their checks depend on the reference alone: made once
    // for every phase, side by side, and shared read-only.
    std::vector<std::shared_ptr<const registration::RegionMask>> fit_regions(local_fits ? 2 * n_subjects : 0);
    par::for_each_index(fit_regions.size(), [&](std::size_t t) {
        auto region = registration::RegionMask::from_mask(ref_volume, subjects[t / 2].mask, subjects[t / 2].name,
                                                          t % 2 == 0 ? margin : check_margin(margin));
        if (region) fit_regions[t] = std::make_shared<const registration::RegionMask>(std::move(*region));
    });
    std::mutex itv_mutex;
    const auto run_phase = [&](std::size_t k, progress::Progress& own) -> Result<PhaseOut> {
        PhaseOut out_phase;
        auto& quality = out_phase.quality;
        auto& notes = out_phase.notes;
        const std::size_t pos = order[k];
        const auto& [label, info] = request.phases[pos];
        // The phase's own stages in [0, 1).
        const float b = 0.0f;
        const float p = 1.0f;
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        own.set_range(b, 0.15f * p);
        // The job's own prefix ("Phase ") comes in front where its progress shows this text.
        own.set_prefix(fmt::format("{}: ", label));
        own.set("loading");
        auto loaded = loader::load_series_volume(info, own, request.open);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        const volume::Volume& phase = loaded->volume;
        const volume::Grid grid = phase.grid();
        for (const auto& w : loaded->warnings) notes.push_back(fmt::format("phase {}: {}", label, w));
        // A plane the loader filled with the series' minimum inside a target's extent would read as
        // the target moving away from it: the phase is not measured at all.
        for (std::size_t s = 0; s < n_targets; ++s) {
            const auto within = empty_planes_within(loaded->empty_planes, grid, boxes[s]);
            if (within.empty()) continue;
            notes.push_back(fmt::format(
                "phase {} is left out of the motion: {} plane{} inside the extent of '{}' ha{} no slice ({}), which "
                "would read as motion",
                label, within.size(), within.size() == 1 ? "" : "s", subjects[s].name, within.size() == 1 ? "s" : "ve",
                planes_text(within, grid)));
            out_phase.left_out = true;
            return out_phase;
        }
        // The phases of one 4D acquisition share a frame of reference and a lattice; one that does
        // not may be another scan filed in the group.
        if (phase.frame_of_reference_uid != ref_volume.frame_of_reference_uid)
            notes.push_back(fmt::format("phase {} lies on another frame of reference than the reference phase {}",
                                        label, ref_label));
        if (!grid.matches(ref_grid))
            notes.push_back(fmt::format(
                "phase {} has another lattice ({}×{}×{}) than the reference phase {} ({}×{}×{})", label, grid.dims[0],
                grid.dims[1], grid.dims[2], ref_label, ref_grid.dims[0], ref_grid.dims[1], ref_grid.dims[2]));

        const registration::RegParams phase_params =
            group::with_modalities(request.params, ref_info.modality, info.modality);
        std::optional<std::size_t> global_record, deformable_record;
        std::shared_ptr<const registration::Transform3> global_transform, deformable_transform;
        std::vector<std::optional<std::size_t>> local_record(n_subjects);
        std::vector<std::shared_ptr<const registration::Transform3>> local_transform(n_subjects);

        // Each rigid registration of the phase (the global one, then one per structure) and each
        // model's propagation gets its own slice of the phase's range, so progress never goes back.
        const std::size_t rigid_slots = (global_rigid ? 1 : 0) + (local_fits ? n_subjects : 0);
        const float rigid_share = 0.35f * p / static_cast<float>(std::max<std::size_t>(rigid_slots, 1));
        std::size_t slot = 0;
        auto next_rigid_slot = [&] {
            own.set_range(b + 0.15f * p + static_cast<float>(slot) * rigid_share, rigid_share);
            ++slot;
        };
        if (global_rigid) {
            next_rigid_slot();
            own.set("rigid registration");
            registration::RegParams rp = phase_params;
            rp.method = registration::RegMethod::ElastixRigid;
            auto r = registration::register_images(ref_volume, phase, rp, own);
            if (!r) return std::unexpected(std::move(r.error()));
            const std::string line = r->metric_line();
            quality.push_back(
                record_of(label, MotionModel::Rigid, std::nullopt, local ? "global: " + line : line, *r, false));
            global_record = quality.size() - 1;
            global_transform = r->transform;
        }
        if (local_fits) {
            if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
            // Each structure's fit, and the same fit on a region twice as wide, are registrations
            // apart: all of them run side by side on the pool, each on a progress of its own that
            // the job's cancel reaches, and are read in structure order, the fit before its check,
            // as one after the other would give them.
            own.set_range(b + 0.15f * p + static_cast<float>(slot) * rigid_share,
                          static_cast<float>(n_subjects) * rigid_share);
            slot += n_subjects;
            using Fit = Result<std::optional<registration::RegistrationResult>>;
            const auto fit_text = [&](std::size_t t) {
                const std::string& name = subjects[t / 2].name;
                return t % 2 == 0 ? fmt::format("rigid fit of {}", name)
                                  : fmt::format("rigid fit of {} checked on a region of +{:.0f} mm", name,
                                                check_margin(margin));
            };
            auto fits = side_by_side(
                2 * n_subjects, own,
                [&](std::size_t t, progress::Progress& fit_progress) -> Fit {
                    fit_progress.set_prefix(fit_text(t) + ": ");
                    fit_progress.set("starting");
                    if (!fit_regions[t]) return std::optional<registration::RegistrationResult>();
                    registration::RegParams rp = phase_params;
                    rp.region = fit_regions[t];
                    rp.method = registration::RegMethod::ElastixRigid;
                    auto r = registration::register_images(ref_volume, phase, rp, fit_progress);
                    if (!r) return std::unexpected(std::move(r.error()));
                    return std::optional(std::move(*r));
                },
                fit_text, "fits");
            for (std::size_t s = 0; s < n_subjects; ++s) {
                auto& fit = fits[2 * s];
                if (!fit) return std::unexpected(std::move(fit.error()));
                if (!*fit) continue;
                const registration::RegistrationResult& r = **fit;
                quality.push_back(record_of(label, MotionModel::Rigid, subjects[s].name,
                                            fmt::format("{}: {}", subjects[s].name, r.metric_line()), r, true));
                local_record[s] = quality.size() - 1;
                local_transform[s] = r.transform;
                // A fit that follows its target carries it to the same place when its region takes
                // in more of the surroundings; one that does not depends on how much of them it saw.
                auto& check = fits[2 * s + 1];
                if (!check) return std::unexpected(std::move(check.error()));
                if (!*check) continue;
                const double gap = largest_gap(*r.transform, *(*check)->transform, probes[s]);
                if (gap > kLocalFitAgreementMm) out_phase.unsettled.push_back(Unsettled{s, gap});
            }
        }
        if (deformable) {
            own.set_range(b + 0.5f * p, 0.35f * p);
            own.set("deformable refinement");
            registration::RegParams dp = phase_params;
            dp.method = registration::RegMethod::ElastixBSpline;
            dp.start_transform = global_transform;
            auto r = registration::register_images(ref_volume, phase, dp, own);
            if (!r) return std::unexpected(std::move(r.error()));
            quality.push_back(record_of(label, MotionModel::Deformable, std::nullopt, r->metric_line(), *r, false));
            deformable_record = quality.size() - 1;
            deformable_transform = r->transform;
        }

        // How far each model misses each target: a registered model after its mapping, the contours
        // drawn on the phase after their own shift from the reference's.
        for (std::size_t m = 0; m < n_models; ++m) {
            const MotionModel model = request.models[m];
            for (std::size_t s = 0; s < n_targets && s < regions.size(); ++s) {
                std::optional<registration::Transform3> drawn_shift;
                if (model == MotionModel::AsContoured) {
                    const ContouredTarget* ct = contoured_named(request.contoured, subjects[s].name);
                    if (!ct || pos >= ct->per_phase.size() || !ct->per_phase[pos]) continue;
                    const auto own = ct->per_phase[pos]->mask_on(grid);
                    const auto c = own ? qrv::motion::centroid_mm(*own, grid) : std::nullopt;
                    if (!c) continue;  // the carried loop below names why
                    const geometry::Vec3 d = *c - *ref_centroids[s];
                    drawn_shift = registration::Transform3::of_rigid(
                        registration::RigidTransform::make({0, 0, 0, d.x, d.y, d.z}, {}));
                }
                const registration::Transform3* t = model == MotionModel::AsContoured  ? &*drawn_shift
                                                    : model == MotionModel::Deformable ? deformable_transform.get()
                                                    : local                            ? local_transform[s].get()
                                                                                       : global_transform.get();
                if (!t) continue;
                if (const auto miss = miss_of(regions[s].at, regions[s].ref, ref_grid, phase, *t))
                    out_phase.residuals.push_back(
                        Residual{m, s, *miss, miss_extent(miss->shift, grid, model == MotionModel::AsContoured)});
            }
        }

        const float model_share = 0.15f * p / static_cast<float>(n_models);
        std::vector<OutSeries::Segment> segs;
        for (std::size_t m = 0; m < n_models; ++m) {
            const MotionModel model = request.models[m];
            own.set_range(b + 0.85f * p + static_cast<float>(m) * model_share, model_share);
            own.set(qrv::motion::label(model));
            std::vector<Carried> carried;
            auto take = [&](std::vector<propagate::Propagated>&& list) {
                for (auto& e : list)
                    carried.push_back(Carried{std::move(e.name), std::move(e.mask), e.volume_after_cm3});
            };
            if (model == MotionModel::Deformable) {
                auto r = propagate::propagate(ref_grid, grid, *deformable_transform, true, subjects, own);
                if (!r) return std::unexpected(std::move(r.error()));
                take(std::move(*r));
            } else if (model == MotionModel::Rigid && !local) {
                auto r = propagate::propagate(ref_grid, grid, *global_transform, true, subjects, own);
                if (!r) return std::unexpected(std::move(r.error()));
                take(std::move(*r));
            } else if (model == MotionModel::Rigid) {
                const float subject_share = model_share / static_cast<float>(n_subjects);
                for (std::size_t s = 0; s < n_subjects; ++s) {
                    if (!local_transform[s]) continue;
                    own.set_range(
                        b + 0.85f * p + static_cast<float>(m) * model_share + static_cast<float>(s) * subject_share,
                        subject_share);
                    auto r = propagate::propagate(ref_grid, grid, *local_transform[s], true, {subjects[s]}, own);
                    if (!r) return std::unexpected(std::move(r.error()));
                    take(std::move(*r));
                }
            } else {
                for (std::size_t s = 0; s < n_subjects; ++s) {
                    const ContouredTarget* c = contoured_named(request.contoured, subjects[s].name);
                    if (!c || pos >= c->per_phase.size() || !c->per_phase[pos]) {
                        if (s < n_targets)
                            notes.push_back(
                                fmt::format("'{}' is not drawn on phase {}'s own series: no as-contoured "
                                            "sample there",
                                            subjects[s].name, label));
                        continue;
                    }
                    auto mask = c->per_phase[pos]->mask_on(grid);
                    if (!mask) return std::unexpected(std::move(mask.error()));
                    const double vol = static_cast<double>(morphology::count_set(*mask)) * voxel_cm3(grid);
                    carried.push_back(Carried{subjects[s].name, std::move(*mask), vol});
                }
            }

            for (auto& c : carried) {
                const auto si = subject_index(c.name);
                if (!si) continue;
                const auto centroid = qrv::motion::centroid_mm(c.mask, grid);
                if (!centroid) return fail("'{}' vanished on phase {} ({})", c.name, label, qrv::motion::label(model));
                PhaseSample ps;
                ps.centroid = *centroid;
                ps.volume = c.volume_cm3;
                ps.grey = grey_of(phase, c.mask);
                ps.phase = label;
                samples[m][*si][pos] = std::move(ps);

                if (model != MotionModel::AsContoured) {
                    std::optional<std::size_t> rec = model == MotionModel::Deformable ? deformable_record
                                                     : local                          ? local_record[*si]
                                                                                      : global_record;
                    const ContouredTarget* ct = contoured_named(request.contoured, c.name);
                    if (rec && ct && pos < ct->per_phase.size() && ct->per_phase[pos]) {
                        if (auto own = ct->per_phase[pos]->mask_on(grid))
                            if (auto d = qrv::motion::dice(c.mask, *own))
                                quality[*rec].structure_dice.emplace_back(c.name, *d);
                    }
                }
                if (request.build_itv && *si < n_targets) {
                    // A phase on the reference's lattice, as a 4D acquisition's are, needs no resampling.
                    const bool same = grid.matches(ref_grid);
                    const Mask on_reference = same ? Mask() : dicomseg::resample_mask(c.mask, grid, ref_grid);
                    const std::lock_guard lock(itv_mutex);
                    or_into(itv_acc[m][*si], same ? c.mask : on_reference);
                }
                if (request.keep_phase_segs)
                    segs.push_back(
                        OutSeries::Segment{fmt::format("{} ({}, {})", c.name, label, qrv::motion::label(model)),
                                           subjects[*si].colour, c.mask});
            }
        }
        if (!segs.empty())
            out_phase.series.emplace(OutSeries{fmt::format("4D {} - {}", label, request.group_name), grid,
                                               info.series_instance_uid, std::move(segs)});
        return out_phase;
    };
    // Progress in phase order: the first phase not yet done shows, and a phase is reported done
    // once every phase before it is. The texts keep "Phase " in front as every phase text before them.
    progress.set_prefix("Phase ");
    progress.set_range(0.05f, 0.9f);
    if (!order.empty())
        progress.set(fmt::format("{} to {}: registering {} phases side by side", request.phases[order.front()].first,
                                 request.phases[order.back()].first, order.size()));
    auto outs =
        side_by_side(order.size(), progress, run_phase, [&](std::size_t k) { return request.phases[order[k]].first; });
    // One note per structure whose local fit depends on its region, naming the phases.
    std::vector<std::vector<std::string>> unsettled_phases(n_subjects);
    std::vector<double> unsettled_gap(n_subjects, 0.0);
    // Per model and target: the phase where the model missed most, and on how many it missed.
    struct Worst {
        std::optional<Residual> residual;
        std::string phase;
        std::size_t phases = 0;
    };
    std::vector<std::vector<Worst>> worst(n_models, std::vector<Worst>(n_targets));
    // The phases measured: every phase but those left out for a gap inside a target.
    std::vector<bool> measured(n_phases, true);
    std::size_t compared = 0;  // phases measured besides the reference
    for (std::size_t k = 0; k < outs.size(); ++k) {
        auto& r = outs[k];
        if (!r) return std::unexpected(std::move(r.error()));
        for (auto& n : r->notes) notes.push_back(std::move(n));
        if (r->left_out) {
            measured[order[k]] = false;
            continue;
        }
        ++compared;
        for (const auto& res : r->residuals) {
            if (!res.misses()) continue;
            Worst& w = worst[res.model][res.subject];
            ++w.phases;
            if (!w.residual || res.miss.shift.length() > w.residual->miss.shift.length()) {
                w.residual = res;
                w.phase = request.phases[order[k]].first;
            }
        }
        for (auto& q : r->quality) quality.push_back(std::move(q));
        for (const auto& u : r->unsettled) {
            unsettled_phases[u.subject].push_back(request.phases[order[k]].first);
            unsettled_gap[u.subject] = std::max(unsettled_gap[u.subject], u.gap_mm);
        }
        if (r->series) phase_series.push_back(std::move(*r->series));
    }
    if (compared == 0)
        return fail("no phase besides the reference phase {} could be measured (see the notes: {})", ref_label,
                    fmt::join(notes, "; "));
    // The unit of the images' values as the notes give them.
    const std::string value_unit = ref_info.modality.empty() || ref_info.modality == "CT" ? "HU" : "(image units)";
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    progress.set_range(0.95f, 0.05f);
    progress.set("Assembling the report");
    progress.set_prefix("");

    // Trajectories, over the phases measured.
    MotionOutcome out;
    qrv::motion::MotionReport& report = out.report;
    std::size_t ref_at = 0;  // the reference's position among the phases measured
    for (std::size_t k = 0; k < request.reference; ++k)
        if (measured[k]) ++ref_at;
    for (std::size_t m = 0; m < n_models; ++m)
        for (std::size_t s = 0; s < n_subjects; ++s) {
            const auto& row = samples[m][s];
            qrv::motion::Track t;
            bool whole = true;
            for (std::size_t k = 0; k < n_phases && whole; ++k) {
                if (!measured[k]) continue;
                whole = row[k].has_value();
                if (whole) t.samples.push_back(*row[k]);
            }
            if (!whole) continue;
            t.name = subjects[s].name;
            t.reference = ref_at;
            t.model = request.models[m];
            (s < n_targets ? report.tracks : report.reference_tracks).push_back(std::move(t));
        }
    // Models that may under-read a target, per model position and target: each model checked on
    // its own reading of the phases' images (`checked`), whatever the others read; and then the
    // lower of two models that disagree.
    std::vector<std::vector<bool>> checked(n_models, std::vector<bool>(n_targets, false));
    std::vector<std::vector<bool>> under_read(n_models, std::vector<bool>(n_targets, false));
    for (std::size_t m = 0; m < n_models; ++m)
        for (std::size_t s = 0; s < n_targets; ++s)
            under_read[m][s] = checked[m][s] = worst[m][s].phases > 0 && worst[m][s].residual.has_value();
    // Models that disagree on a target's motion by more than a voxel or a quarter: the figure a
    // margin is sized from depends on the model, and the report says so with both figures.
    // A model that reads no motion where another reads some does not follow the target; the lower
    // of two that disagree may under-read it.
    const double voxel_mm = std::max({ref_grid.spacing.x, ref_grid.spacing.y, ref_grid.spacing.z});
    const auto model_pos = [&](MotionModel model) {
        return static_cast<std::size_t>(std::find(request.models.begin(), request.models.end(), model) -
                                        request.models.begin());
    };
    std::vector<std::string> disagreements;
    for (std::size_t a = 0; a < report.tracks.size(); ++a)
        for (std::size_t b = a + 1; b < report.tracks.size(); ++b) {
            const auto* ta = &report.tracks[a];
            const auto* tb = &report.tracks[b];
            if (ta->name != tb->name || ta->model == tb->model) continue;
            if (ta->peak_to_peak() > tb->peak_to_peak()) std::swap(ta, tb);  // ta reads less
            const double pa = ta->peak_to_peak(), pb = tb->peak_to_peak();
            const auto s = subject_index(ta->name);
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
            if ((none || apart) && s && *s < n_targets) under_read[model_pos(ta->model)][*s] = true;
        }
    // The advice of a note on model `m`'s reading of structure `s`: a model of the run that reads
    // it without any sign of under-reading, or none.
    const auto advice = [&](std::size_t m, std::size_t s) -> std::string {
        for (std::size_t o = 0; o < n_models; ++o) {
            if (o == m || request.models[o] == request.models[m]) continue;
            if (s < n_targets && under_read[o][s]) continue;
            const bool tracked = std::any_of(report.tracks.begin(), report.tracks.end(), [&](const auto& t) {
                return t.model == request.models[o] && t.name == subjects[s].name;
            });
            if (tracked)
                return fmt::format("check with the {} model, which shows no such sign, before sizing a margin from it",
                                   qrv::motion::label(request.models[o]));
        }
        return "no other model of this run reads it without such a sign: do not size a margin from it";
    };
    for (std::size_t s = 0; s < n_subjects; ++s)
        if (!unsettled_phases[s].empty())
            notes.push_back(fmt::format(
                "the local rigid fit of '{}' depends on its region: on a region of +{:.0f} mm instead of +{:.0f} mm "
                "it puts the structure up to {:.2f} mm elsewhere (phase{} {}) - the region may hold too little of "
                "the surroundings, or the target moves apart from them: {}",
                subjects[s].name, check_margin(margin), margin, unsettled_gap[s],
                unsettled_phases[s].size() == 1 ? "" : "s", fmt::join(unsettled_phases[s], ", "),
                advice(model_pos(MotionModel::Rigid), s)));
    for (std::size_t m = 0; m < n_models; ++m)
        for (std::size_t s = 0; s < n_targets; ++s) {
            const Worst& w = worst[m][s];
            if (!checked[m][s]) continue;
            const Miss& miss = w.residual->miss;
            notes.push_back(fmt::format(
                "the {} model may under-read '{}': on {} of {} phases the images at the target match better when the "
                "phase is shifted on from where the model puts it (phase {}: by {:.2f} mm, RL {:+.2f} AP {:+.2f} SI "
                "{:+.2f} mm, the mean difference inside the target and its {:.0f} mm margin falling from {:.1f} to "
                "{:.1f} {}) - the target moves apart from what the model follows: {}",
                qrv::motion::label(request.models[m]), subjects[s].name, w.phases, compared, w.phase,
                miss.shift.length(), miss.shift.x, miss.shift.y, miss.shift.z, kMissRegionMm, miss.at_zero,
                miss.at_shift, value_unit, advice(m, s)));
        }
    for (auto& n : disagreements) notes.push_back(std::move(n));
    // Correlations.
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
    // ITVs.
    std::vector<OutSeries::Segment> itv_segments;
    if (request.build_itv) {
        const double margin_itv = request.itv_margin_mm;
        for (std::size_t m = 0; m < n_models; ++m)
            for (std::size_t s = 0; s < n_targets; ++s) {
                const MotionModel model = request.models[m];
                const bool tracked = std::any_of(report.tracks.begin(), report.tracks.end(), [&](const auto& t) {
                    return t.model == model && t.name == subjects[s].name;
                });
                if (!tracked) continue;
                Mask mask = std::move(itv_acc[m][s]);
                if (margin_itv > 0) {
                    auto grown =
                        morphology::dilate_mm(mask, {ref_grid.dims[0], ref_grid.dims[1], ref_grid.dims[2]},
                                              {ref_grid.spacing.x, ref_grid.spacing.y, ref_grid.spacing.z}, margin_itv);
                    if (grown) mask = std::move(*grown);
                }
                const std::string name =
                    margin_itv > 0
                        ? fmt::format("ITV {} +{:.0f}mm ({})", subjects[s].name, margin_itv, qrv::motion::label(model))
                        : fmt::format("ITV {} ({})", subjects[s].name, qrv::motion::label(model));
                const double vol = static_cast<double>(morphology::count_set(mask)) * voxel_cm3(ref_grid);
                std::string warning;
                if (under_read[m][s])
                    warning = fmt::format(
                        "built from the {} model, which may under-read '{}' (see the notes): the "
                        "ITV may be too small",
                        qrv::motion::label(model), subjects[s].name);
                report.itvs.push_back({subjects[s].name, name, margin_itv, vol, model, std::move(warning)});
                itv_segments.push_back({name, subjects[s].colour, std::move(mask)});
            }
    }
    if (!itv_segments.empty())
        out.itv_series = OutSeries{fmt::format("4D ITV - {}", request.group_name), ref_grid,
                                   ref_info.series_instance_uid, std::move(itv_segments)};

    report.title = std::move(request.title);
    report.workspace = std::move(request.workspace);
    report.patient = std::move(request.patient);
    for (std::size_t k = 0; k < n_phases; ++k)
        if (measured[k]) report.phases.push_back(request.phases[k].first);
    report.reference_phase = ref_label;
    report.quality = std::move(quality);
    if (request.reference_structure) report.reference_structure = request.reference_structure->name;
    // Each note once, in the order first made.
    for (auto& n : notes)
        if (std::find(report.notes.begin(), report.notes.end(), n) == report.notes.end())
            report.notes.push_back(std::move(n));
    out.phase_series = std::move(phase_series);
    out.study_uid = std::move(request.study_uid);
    return out;
}

}  // namespace qrv::workflow::motion
