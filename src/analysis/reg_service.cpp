#include "analysis/reg_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "registration/register.hpp"

namespace qrv::reg_service {

namespace {

using registration::Metric;
using registration::RegMethod;

// A patient text as two headers are compared: trimmed, lower-cased, a name's empty trailing
// components ("Doe^John^^") dropped.
std::string comparable(std::string_view s, bool name) {
    std::string out = text::lower(text::trim(s));
    if (name)
        while (!out.empty() && (out.back() == '^' || out.back() == ' ')) out.pop_back();
    return out;
}

// One setting within its limits, with the note of a change.
template <class T>
void limited(std::optional<double> asked, double lo, double hi, const char* what, T& target,
             std::vector<std::string>& notes) {
    if (!asked || std::isnan(*asked)) return;
    const double v = std::clamp(*asked, lo, hi);
    if constexpr (std::is_integral_v<T>)
        target = static_cast<T>(std::llround(v));
    else
        target = static_cast<T>(v);
    if (v != *asked)
        notes.push_back(fmt::format("{} {} {} to {}", what, text::plain(*asked), v > *asked ? "raised" : "lowered",
                                    text::plain(v)));
}

// The centroid start of one structure contoured on both images.
Result<registration::RegInit> start_of(const Request& r) {
    if (const auto* s = std::get_if<StructureStart>(&r.start)) {
        if (!r.fixed.volume || !r.moving.volume)
            return fail(ErrorKind::InvalidArgument, "both images are needed to start from a structure");
        QRV_TRY(auto pair, workflow::select::centroid_start(s->fixed, *r.fixed.volume, s->moving, *r.moving.volume));
        return registration::RegInit{pair};
    }
    if (const auto* pp = std::get_if<registration::init::PointPair>(&r.start)) return registration::RegInit{*pp};
    if (std::holds_alternative<registration::init::Identity>(r.start))
        return registration::RegInit{registration::init::Identity{}};
    if (std::holds_alternative<registration::init::CentreOfGravity>(r.start))
        return registration::RegInit{registration::init::CentreOfGravity{}};
    return registration::RegInit{registration::init::Auto{}};
}

// The warnings of a result without the notes the engine put before them.
std::vector<std::string> faults_of(const registration::RegistrationResult& r) {
    std::vector<std::string> out;
    for (const auto& w : r.warnings)
        if (std::find(r.notes.begin(), r.notes.end(), w) == r.notes.end() &&
            std::find(out.begin(), out.end(), w) == out.end())
            out.push_back(w);
    return out;
}

void add_once(std::vector<std::string>& to, const std::string& s) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

// ---- start consistency ----------------------------------------------------------------------

// How far apart two results of one pair end (mm, the 0 of no overlap): the mean distance between
// where they carry the fixed lattice's points (about 4000, evenly strided) that the first carries
// inside the moving image, the anatomy the metric compared.
double apart_mm(const registration::Transform3& a, const registration::Transform3& b, const volume::Volume& fixed,
                const volume::Volume& moving) {
    const auto g = fixed.grid();
    const auto mg = moving.grid();
    std::size_t stride = 1;
    while ((g.dims[0] / stride + 1) * (g.dims[1] / stride + 1) * (g.dims[2] / stride + 1) > 4000) ++stride;
    const std::size_t nx = (g.dims[0] + stride - 1) / stride, ny = (g.dims[1] + stride - 1) / stride,
                      nz = (g.dims[2] + stride - 1) / stride;
    struct Sum {
        double d = 0.0;
        std::size_t n = 0;
    };
    const Sum s = par::reduce(
        nz, 1, Sum{},
        [&](std::size_t kb, std::size_t ke) {
            Sum out;
            for (std::size_t k = kb; k != ke; ++k)
                for (std::size_t j = 0; j < ny; ++j)
                    for (std::size_t i = 0; i < nx; ++i) {
                        const auto q = g.position(static_cast<double>(i * stride), static_cast<double>(j * stride),
                                                  static_cast<double>(k * stride));
                        const auto p = a.map(q);
                        const auto u = mg.index_of(p);
                        bool in = true;
                        for (int ax = 0; ax < 3; ++ax)
                            in = in && u[ax] >= 0.0 && u[ax] <= static_cast<double>(mg.dims[ax]) - 1.0;
                        if (!in) continue;
                        out.d += (b.map(q) - p).length();
                        ++out.n;
                    }
            return out;
        },
        [](Sum x, const Sum& y) {
            x.d += y.d;
            x.n += y.n;
            return x;
        });
    return s.n > 0 ? s.d / static_cast<double>(s.n) : 0.0;
}

// Runs whose start can be taken again from elsewhere: not a refinement of a given result, nor one
// pinned by landmarks.
bool consistency_applies(const registration::RegParams& p) {
    return !p.start_transform && p.landmarks.empty() && p.method != RegMethod::Given &&
           p.method != RegMethod::Landmarks;
}

// One start of a pair: how the messages name it and the start itself.
struct StartOf {
    std::string label;
    registration::RegInit init;
};

// The start a result came from, as the messages name it.
std::string label_of(const registration::RegInit& init, const registration::RegistrationResult& result) {
    if (std::holds_alternative<registration::init::PointPair>(init)) return "the structure's centroids";
    if (std::holds_alternative<registration::init::CentreOfGravity>(init)) return "the centres of gravity";
    if (std::holds_alternative<registration::init::Identity>(init)) return "the identity";
    return result.started_at_centres ? "the centres of gravity" : "the identity";
}

struct Consistent {
    registration::RegistrationResult result;
    registration::RegInit init;
    std::vector<std::string> notes;
    double seconds = 0.0;  // what the other starts cost
};

// The pair run again from the starts it did not start from (the identity, the centres of
// gravity, a structure's centroids where the request gives them), in [from, from + span) of the bar. The
// results that hold their own checks are the candidates. Where the result held its checks and
// every candidate ends within `kStartsAgreeMm` of it, it is kept as it is; where one ends farther,
// the result is not sound: the disagreement is named and the candidate best by the metric kept.
// A result of the automatic start that failed its checks gives way to the best candidate (with a
// note); one of a start the user chose, or with no candidate, stays as it is. Errors: cancellation alone (a start
// refused for want of overlap is no candidate).
Result<Consistent> from_other_starts(const Request& r, const registration::RegParams& params,
                                     registration::RegistrationResult first, progress::Progress& progress, float from,
                                     float span) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string first_label = label_of(params.init, first);
    std::vector<StartOf> starts{{"the identity", registration::init::Identity{}},
                                {"the centres of gravity", registration::init::CentreOfGravity{}}};
    if (const auto* pp = std::get_if<registration::init::PointPair>(&params.init))
        starts.push_back({"the structure's centroids", *pp});
    std::erase_if(starts, [&](const StartOf& s) { return s.label == first_label; });
    progress.set("Checking the result from other starts");
    // One start after the other, each on the whole pool and in its own share of the bar, so that
    // the bar only rises and the runs' working memory is held once.
    std::vector<std::optional<Result<registration::RegistrationResult>>> runs(starts.size());
    const float each = starts.empty() ? 0.0f : span / static_cast<float>(starts.size());
    for (std::size_t i = 0; i < starts.size() && !progress.cancelled(); ++i) {
        registration::RegParams again = params;
        again.init = starts[i].init;
        progress.set_range(from + each * static_cast<float>(i), each);
        runs[i] = registration::register_images(*r.fixed.volume, *r.moving.volume, again, progress);
    }
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    for (auto& run : runs)
        if (run && !*run && run->error().kind() == ErrorKind::Cancelled)
            return std::unexpected(std::move(run->error()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    Consistent out{std::move(first), params.init, {}, 0.0};
    // The candidates: (label, index into runs; none for the first result).
    struct Candidate {
        std::string label;
        std::optional<std::size_t> run;
        const registration::RegistrationResult* result;
    };
    std::vector<Candidate> candidates;
    if (!out.result.failed) candidates.push_back({first_label, std::nullopt, &out.result});
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        labels.push_back(starts[i].label);
        if (runs[i] && *runs[i] && !(*runs[i])->failed) candidates.push_back({starts[i].label, i, &**runs[i]});
    }
    out.seconds = seconds;
    const std::string cost = fmt::format("checked from {}", fmt::join(labels, " and "));
    if (candidates.empty()) {
        out.notes.push_back(fmt::format("the result was {}: no run from there held its checks either", cost));
        return out;
    }
    const auto best = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.result->final_metric < b.result->final_metric;
    });
    // The reference every other candidate is measured from: the first result where it held its
    // checks, else the best.
    const Candidate& reference = out.result.failed ? *best : candidates.front();
    double farthest = 0.0;
    const Candidate* far = nullptr;
    for (const Candidate& c : candidates) {
        if (&c == &reference) continue;
        const double d =
            apart_mm(*reference.result->transform, *c.result->transform, *r.fixed.volume, *r.moving.volume);
        if (d > farthest) {
            farthest = d;
            far = &c;
        }
    }
    const bool agree = farthest <= kStartsAgreeMm;
    // A start the user chose is the user's: its failed result stays the answer, and the start that
    // held is named as advice.
    const bool automatic = std::holds_alternative<registration::init::Auto>(params.init) && !params.region;
    if (out.result.failed && !automatic) {
        out.notes.push_back(
            fmt::format("the result was {}: from {} the run holds its checks - start from there to "
                        "use it",
                        cost, best->label));
        return out;
    }
    if (!out.result.failed && agree) {
        out.notes.push_back(fmt::format("the result was {}: every run that held its checks ends within {:.1f} mm of it",
                                        cost, farthest));
        return out;
    }
    std::string replaced;
    if (out.result.failed) {
        const auto faults = faults_of(out.result);
        replaced = fmt::format("the run from {} failed its checks ({}) - {} was tried, and its result is the one kept",
                               first_label, faults.empty() ? std::string("no warning") : faults.front(), best->label);
    }
    const std::string best_label = best->label;
    const std::string far_label = far ? far->label : std::string();
    const std::string reference_label = reference.label;
    if (best->run) {
        out.init = starts[*best->run].init;
        out.result = std::move(**runs[*best->run]);
    }
    if (!replaced.empty()) out.notes.push_back(std::move(replaced));
    out.notes.push_back(fmt::format("the result was {}", cost));
    if (agree) return out;
    const std::string disagree = fmt::format(
        "the result depends on where the run starts: from {} it ends {:.1f} mm from the result from {} (both hold "
        "their checks; at most {:.1f} mm apart where the images pin one answer) - the one the metric finds best, "
        "from {}, is kept; check it by eye, or start from a structure contoured on both",
        far_label, farthest, reference_label, kStartsAgreeMm, best_label);
    out.result.failed = true;
    out.result.warnings.push_back(disagree);
    return out;
}

// ---- mirror ---------------------------------------------------------------------------------

// The volume reversed along its voxel axis nearest the patient's left-right one: each image of the
// anatomy mirrored left to right about its own middle, on the same lattice.
std::shared_ptr<const volume::Volume> mirrored_left_right(const volume::Volume& v) {
    const std::array<double, 3> along{std::abs(v.row_dir.x), std::abs(v.col_dir.x), std::abs(v.normal.x)};
    const auto axis = static_cast<std::size_t>(std::max_element(along.begin(), along.end()) - along.begin());
    auto out = std::make_shared<volume::Volume>(v);
    out->real_voxels.clear();
    const std::size_t nx = v.dims[0], ny = v.dims[1], nz = v.dims[2];
    par::for_each_index(nz, [&](std::size_t k) {
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t si = axis == 0 ? nx - 1 - i : i, sj = axis == 1 ? ny - 1 - j : j,
                                  sk = axis == 2 ? nz - 1 - k : k;
                out->voxels[(k * ny + j) * nx + i] = v.voxels[(sk * ny + sj) * nx + si];
            }
    });
    return out;
}

// The warning of a result that the fixed image mirrored left to right explains better than the
// image as it is: the moving image registered onto the mirror from the result's own start, in
// [from, from + span) of the bar. Nothing for a result that fails already, or where either share
// of the variation left unexplained is unknown. Errors: cancellation.
Result<std::optional<std::string>> mirror_check(const Request& r, const registration::RegParams& params,
                                                const registration::RegistrationResult& result,
                                                progress::Progress& progress, float from, float span) {
    if (result.failed || !result.unexplained) return std::optional<std::string>();
    progress.set("Checking the result against the fixed image mirrored");
    progress.set_range(from, span);
    const auto mirror = mirrored_left_right(*r.fixed.volume);
    auto run = registration::register_images(*mirror, *r.moving.volume, params, progress);
    if (!run) {
        if (run.error().kind() == ErrorKind::Cancelled) return std::unexpected(std::move(run.error()));
        return std::optional<std::string>();
    }
    if (!run->unexplained || *run->unexplained + kMirrorExplainsMore > *result.unexplained)
        return std::optional<std::string>();
    return std::optional<std::string>(fmt::format(
        "the moving image matches the fixed image mirrored left to right better than as it is ({:.0f} % of the "
        "variation left unexplained mirrored, {:.0f} % at the result) - one of the two may be a mirrored copy or "
        "read with the wrong orientation; check both images' left and right before using it",
        100.0 * *run->unexplained, 100.0 * *result.unexplained));
}

// ---- landing ------------------------------------------------------------------------------

// The centroid (patient mm) of a mask's set voxels on a lattice; nothing for an empty mask.
std::optional<geometry::Vec3> centroid_of(std::span<const std::uint8_t> mask, const volume::Grid& g) {
    geometry::Vec3 sum{};
    std::size_t n = 0;
    const std::size_t nx = g.dims[0], ny = g.dims[1];
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        sum = sum + g.position(static_cast<double>(i % nx), static_cast<double>((i / nx) % ny),
                               static_cast<double>(i / (nx * ny)));
        ++n;
    }
    if (n == 0) return std::nullopt;
    return sum * (1.0 / static_cast<double>(n));
}

std::string missed_warning(const Landing& l) {
    return fmt::format(
        "'{}' carried through the result lands {:.1f} mm from the moving image's own '{}' (Dice {:.2f}; a right "
        "result lands it within {:.1f} mm) - the result does not lay the anatomy on its own; check it by eye, or "
        "start from that structure",
        l.fixed_name, l.centroid_mm, l.moving_name, l.dice, kLandsWithinMm);
}

// Each pair of the request's landing carried through the transform onto the moving lattice and
// laid against the moving image's own contour, each pair in its own share of the bar's stage
// [from, from + span). A structure that is empty on either image is no landing. Errors:
// cancellation.
Result<std::vector<Landing>> landings_of(const Request& r, const registration::Transform3& transform,
                                         progress::Progress& progress, float from, float span) {
    std::vector<Landing> out;
    if (r.landing.empty()) return out;
    progress.set("Laying the structures on both images");
    const auto fixed = r.fixed.volume->grid(), moving = r.moving.volume->grid();
    const float each = span / static_cast<float>(r.landing.size());
    for (std::size_t at = 0; at < r.landing.size(); ++at) {
        const StructureStart& pair = r.landing[at];
        progress.set_range(from + each * static_cast<float>(at), each);
        auto subject = pair.fixed.subject_on(fixed);
        auto own = pair.moving.mask_on(moving);
        if (!subject || !own) continue;
        QRV_TRY(auto carried, propagate::propagate(fixed, moving, transform, true, {std::move(*subject)}, progress));
        if (carried.empty()) continue;
        const auto& landed = carried.front().mask;
        // The moving image's own contour where the fixed image shows it too: a structure that one
        // field cuts (a body outline on scans of two lengths) is laid over the part both show.
        const auto nx = moving.dims[0], ny = moving.dims[1];
        par::for_each_index(moving.dims[2], [&](std::size_t k) {
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t i = 0; i < nx; ++i) {
                    auto& v = (*own)[(k * ny + j) * nx + i];
                    if (!v) continue;
                    const auto u = fixed.index_of(transform.unmap(
                        moving.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k))));
                    for (int ax = 0; ax < 3; ++ax)
                        if (!(u[ax] >= -0.5 && u[ax] <= static_cast<double>(fixed.dims[ax]) - 0.5)) v = 0;
                }
        });
        const auto a = centroid_of(landed, moving), b = centroid_of(*own, moving);
        if (!b) continue;
        Landing l;
        l.fixed_name = pair.fixed.name;
        l.moving_name = pair.moving.name;
        std::size_t both = 0, sum = 0;
        for (std::size_t i = 0; i < own->size() && i < landed.size(); ++i) {
            both += (*own)[i] && landed[i];
            sum += ((*own)[i] != 0) + (landed[i] != 0);
        }
        l.dice = sum > 0 ? 2.0 * static_cast<double>(both) / static_cast<double>(sum) : 0.0;
        l.centroid_mm = a ? (*a - *b).length() : std::numeric_limits<double>::infinity();
        l.missed = !(l.centroid_mm <= kLandsWithinMm);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

std::vector<StructureStart> same_named(const std::vector<workflow::select::Structure>& fixed,
                                       const std::vector<workflow::select::Structure>& moving) {
    std::vector<StructureStart> out;
    std::vector<std::string> seen;
    for (const auto& f : fixed) {
        const std::string key = text::lower(text::trim(f.name));
        if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        const auto m = std::find_if(moving.begin(), moving.end(), [&](const workflow::select::Structure& s) {
            return text::lower(text::trim(s.name)) == key;
        });
        if (m == moving.end()) continue;
        seen.push_back(key);
        out.push_back({f, *m});
    }
    return out;
}

std::vector<StructureStart> same_named(const loader::LoadedStudy& fixed, const loader::LoadedStudy& moving) {
    const auto all = [](const loader::LoadedStudy& study) {
        std::vector<workflow::select::Structure> out;
        for (const auto& entry : workflow::select::list(study))
            if (auto s = workflow::select::structure(study, entry)) out.push_back(std::move(*s));
        return out;
    };
    return same_named(all(fixed), all(moving));
}

Image image_of(const loader::LoadedStudy& study) {
    Image image;
    image.volume = study.volume;
    if (study.active_series < study.series.size()) {
        image.modality = study.series[study.active_series].modality;
        image.patient = patient_of(study.series[study.active_series]);
    }
    return image;
}

Patient patient_of(const loader::SeriesInfo& s) { return Patient{s.patient_id, s.patient_name, s.patient_birth_date}; }

std::optional<std::string> patients_differ(const Patient& f, const Patient& m) {
    const std::string fid = comparable(f.id, false), mid = comparable(m.id, false);
    // The identifiers themselves are not repeated: the sentence travels to every front end.
    if (!fid.empty() && !mid.empty() && fid != mid)
        return std::string(
            "the images are of two patients: their Patient IDs differ - a registration between patients maps no "
            "anatomy onto its own; register images of one patient");
    // One Patient ID (or one of them absent): the names and the birth dates still decide, each where
    // both images carry it. Two people filed under one ID are two patients all the same.
    const std::string fname = comparable(f.name, true), mname = comparable(m.name, true);
    const std::string fdate = comparable(f.birth_date, false), mdate = comparable(m.birth_date, false);
    const bool names = !fname.empty() && !mname.empty() && fname != mname;
    const bool dates = !fdate.empty() && !mdate.empty() && fdate != mdate;
    if (!names && !dates) return std::nullopt;
    const bool one_id = !fid.empty() && fid == mid;
    return fmt::format(
        "the images are of two patients: {}{} - a registration between patients maps no anatomy onto its own; "
        "register images of one patient",
        one_id ? "under one Patient ID " : "",
        names && dates ? "their names and birth dates differ"
        : names        ? "their names differ"
                       : "their birth dates differ");
}

std::string_view verdict_word(Verdict v) {
    switch (v) {
        case Verdict::Sound: return "sound";
        case Verdict::Held: return "held";
        case Verdict::Failed: return "failed";
    }
    return "failed";
}

std::string Answer::hold_line() const {
    switch (verdict) {
        case Verdict::Sound: return {};
        case Verdict::Held:
            return "\u2716 The images are of two patients, so the result is held and not applied: accept it to use it "
                   "as it is.";
        case Verdict::Failed:
            return alternative
                       ? "\u2716 The registration failed its checks and is held, not applied: accept it as it is, "
                         "accept the scanner's alignment instead, or run again."
                       : "\u2716 The registration failed its checks and is held, not applied: read its warnings, then "
                         "accept it as it is or run again.";
    }
    return {};
}

Prepared settings_of(RegMethod method, Metric metric, const Settings& s) {
    Prepared out;
    registration::RegParams& p = out.params;
    // The metric first: the bending weight a run starts from is the metric's.
    p = registration::front_end_defaults(method, metric);
    limited(s.levels, 1.0, 6.0, "levels", p.levels, out.notes);
    limited(s.iterations, 1.0, 5000.0, "iterations", p.iterations, out.notes);
    if (!out.notes.empty() && out.notes.back().starts_with("iterations")) out.notes.back() += " a level";
    limited(s.samples, 100.0, 200000.0, "samples", p.samples, out.notes);
    limited(s.grid_spacing_mm, 4.0, 200.0, "the B-spline grid (mm)", p.grid_spacing_mm, out.notes);
    limited(s.regularization, 0.0, 1e9, "the bending weight", p.regularization, out.notes);
    if (s.fixed_threshold && std::isfinite(*s.fixed_threshold))
        p.fixed_threshold = static_cast<float>(*s.fixed_threshold);
    return out;
}

Result<Prepared> params_of(const Request& r) {
    Prepared out = settings_of(r.method, r.metric, r.settings);
    registration::RegParams& p = out.params;
    p.fixed_modality = r.fixed.modality;
    p.moving_modality = r.moving.modality;
    p.landmarks = r.landmarks;
    p.landmark_stiffness = r.landmark_stiffness;
    p.landmark_reach_mm = r.landmark_reach_mm;
    p.landmark_kernel = r.landmark_kernel;
    QRV_TRY(p.init, start_of(r));
    if (r.region) {
        if (!r.fixed.volume) return fail(ErrorKind::InvalidArgument, "no fixed image to draw the region on");
        QRV_TRY(const auto mask, r.region->structure.mask_on(r.fixed.volume->grid()));
        auto region = registration::RegionMask::from_mask(*r.fixed.volume, mask, r.region->structure.name,
                                                          std::max(r.region->margin_mm, 0.0));
        if (!region)
            return fail(ErrorKind::InvalidArgument, "'{}' is empty on the fixed volume", r.region->structure.name);
        p.region = std::make_shared<const registration::RegionMask>(std::move(*region));
    } else {
        p.region = r.region_mask;
    }
    if (r.refine) {
        if (r.method == RegMethod::ElastixRigid)
            return fail(ErrorKind::InvalidArgument, "a refinement needs a deformable method");
        p.start_transform = r.refine;
    }
    return out;
}

Result<Answer> answer(const Request& r, progress::Progress& progress) {
    if (!r.fixed.volume || !r.moving.volume) return fail(ErrorKind::InvalidArgument, "pick a fixed and a moving image");
    QRV_TRY(Prepared prepared, params_of(r));
    Answer out;
    out.notes = std::move(prepared.notes);
    // The bar's shares: the run, the other starts' runs, the landings.
    const bool checks = consistency_applies(prepared.params);
    const float landing_share = r.landing.empty() ? 0.0f : 0.05f;
    const float run_share = (1.0f - landing_share) * (checks ? 0.4f : 1.0f);
    progress.set_range(0.0f, run_share);
    QRV_TRY(auto result, registration::register_images(*r.fixed.volume, *r.moving.volume, prepared.params, progress));
    if (checks) {
        const float checks_share = 1.0f - landing_share - run_share;
        QRV_TRY(auto checked,
                from_other_starts(r, prepared.params, std::move(result), progress, run_share, checks_share * 0.75f));
        result = std::move(checked.result);
        prepared.params.init = checked.init;
        out.checks_seconds = checked.seconds;
        for (auto& n : checked.notes) out.notes.push_back(std::move(n));
        const auto t0 = std::chrono::steady_clock::now();
        QRV_TRY(auto mirrored, mirror_check(r, prepared.params, result, progress, run_share + checks_share * 0.75f,
                                            checks_share * 0.25f));
        out.checks_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (mirrored) {
            result.failed = true;
            result.warnings.push_back(std::move(*mirrored));
        }
    }
    QRV_TRY(out.landings, landings_of(r, *result.transform, progress, 1.0f - landing_share, landing_share));
    progress.set_range(0.0f, 1.0f);
    progress.report({}, 1.0f);
    for (const Landing& l : out.landings) {
        if (!l.missed) continue;
        result.failed = true;
        result.warnings.push_back(missed_warning(l));
    }
    for (const auto& n : result.notes) add_once(out.notes, n);
    if (auto differ = patients_differ(r.fixed.patient, r.moving.patient)) out.warnings.push_back(std::move(*differ));
    for (auto& w : faults_of(result)) add_once(out.warnings, w);
    out.verdict = result.failed ? Verdict::Failed : out.warnings.empty() ? Verdict::Sound : Verdict::Held;
    if (result.failed && result.left_true_frame) {
        out.alternative = std::make_shared<const registration::Transform3>(registration::Transform3::identity());
        out.alternative_label = "the scanner's alignment (identity)";
    }
    out.result = std::move(result);
    out.params = std::move(prepared.params);
    return out;
}

// ---- propagation ----------------------------------------------------------------------------

Through through(const Answer& a, std::string name, bool accepted) {
    Through t;
    t.transform = a.result.transform;
    t.name = std::move(name);
    t.verdict = a.verdict;
    t.warnings = a.warnings;
    t.accepted = accepted;
    return t;
}

std::string held_refusal(const Through& t) {
    return fmt::format("{} {} and is held - accept it to propagate through it as it is, or register the images again",
                       t.name, t.verdict == Verdict::Held ? "maps between two patients" : "failed its checks");
}

std::string used_as_is(const Through& t) {
    return fmt::format("{} {} and is used as it is, accepted", t.name,
                       t.verdict == Verdict::Held ? "maps between two patients" : "failed its checks");
}

std::string outside_warning(std::string_view name, double share, double source_cm3) {
    return fmt::format(
        "'{}': {:.0f} % of its {:.2f} cm\u00B3 maps outside the target image - only the part inside landed; check "
        "the registration, or carry it onto an image that covers it",
        name, share * 100.0, source_cm3);
}

namespace {

// The share of a source mask's voxels (at most about 20 000 of them, evenly strided) that the
// mapping carries outside the destination lattice.
double share_outside(const propagate::Subject& s, const volume::Grid& source, const volume::Grid& destination,
                     const registration::Transform3& t, bool to_moving) {
    std::vector<std::size_t> set;
    std::size_t count = 0;
    for (const auto b : s.mask) count += b != 0;
    if (count == 0) return 0.0;
    const std::size_t stride = std::max<std::size_t>(1, count / 20000);
    set.reserve(count / stride + 1);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.mask.size(); ++i)
        if (s.mask[i] != 0 && seen++ % stride == 0) set.push_back(i);
    const std::size_t nx = source.dims[0], ny = source.dims[1];
    const std::size_t outside = par::reduce(
        set.size(), 1024, std::size_t{0},
        [&](std::size_t b, std::size_t e) {
            std::size_t n = 0;
            for (std::size_t k = b; k != e; ++k) {
                const std::size_t i = set[k];
                const auto p = source.position(static_cast<double>(i % nx), static_cast<double>((i / nx) % ny),
                                               static_cast<double>(i / (nx * ny)));
                const auto u = destination.index_of(to_moving ? t.map(p) : t.unmap(p));
                bool in = true;
                for (int a = 0; a < 3; ++a)
                    in = in && u[a] >= -0.5 && u[a] <= static_cast<double>(destination.dims[a]) - 0.5;
                n += in ? 0 : 1;
            }
            return n;
        },
        [](std::size_t a, std::size_t b) { return a + b; });
    return static_cast<double>(outside) / static_cast<double>(set.size());
}

}  // namespace

Result<PropAnswer> answer(const PropRequest& r, progress::ProgressSink& progress) {
    if (!r.registration.transform) return fail(ErrorKind::InvalidArgument, "no registration to propagate through");
    if (r.registration.verdict != Verdict::Sound && !r.registration.accepted)
        return fail(ErrorKind::InvalidArgument, "{}", held_refusal(r.registration));
    if (!r.source || !r.destination) return fail(ErrorKind::InvalidArgument, "no source or target image");
    std::vector<propagate::Subject> subjects = r.subjects;
    if (r.keep_shape)
        for (auto& s : subjects) s.keep_shape = true;
    const auto source = r.source->grid(), destination = r.destination->grid();
    QRV_TRY(auto landed,
            propagate::propagate(source, destination, *r.registration.transform, r.to_moving, subjects, progress));
    PropAnswer out;
    if (r.registration.verdict != Verdict::Sound) {
        out.warnings.push_back(used_as_is(r.registration));
        for (const auto& w : r.registration.warnings) add_once(out.warnings, w);
    }
    for (auto& entry : landed) {
        r.finish.apply(entry, destination, progress);
        PropItem item;
        const auto subject = std::find_if(subjects.begin(), subjects.end(),
                                          [&](const propagate::Subject& s) { return s.name == entry.name; });
        if (subject != subjects.end())
            item.outside = share_outside(*subject, source, destination, *r.registration.transform, r.to_moving);
        if (auto w = entry.warning()) item.warnings.push_back(std::move(*w));
        // Mostly outside: the structure's volume is kept by the mapping but lost at the edge.
        if (item.outside > 0.5)
            item.warnings.push_back(outside_warning(entry.name, item.outside, entry.volume_before_cm3));
        for (const auto& w : item.warnings) add_once(out.warnings, w);
        item.landed = std::move(entry);
        out.items.push_back(std::move(item));
    }
    return out;
}

}  // namespace qrv::reg_service
