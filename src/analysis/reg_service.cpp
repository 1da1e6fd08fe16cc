#include "analysis/reg_service.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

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

bool lost_overlap(const registration::RegistrationResult& r) { return r.overlap_end < 0.6 * r.overlap_start; }

void add_once(std::vector<std::string>& to, const std::string& s) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

}  // namespace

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
    QRV_TRY(auto result, registration::register_images(*r.fixed.volume, *r.moving.volume, prepared.params, progress));
    const bool automatic = !prepared.params.region && !prepared.params.start_transform &&
                           std::holds_alternative<registration::init::Auto>(prepared.params.init);
    // A failed run from an automatic start is run again from another start; the other result is kept
    // where it holds its checks, with the note saying why. Errors: cancellation alone (a start
    // refused keeps the first result).
    const auto retry_from = [&](registration::RegInit init, const char* step,
                                std::string note) -> std::optional<Error> {
        registration::RegParams again = prepared.params;
        again.init = init;
        progress.set(step);
        auto retry = registration::register_images(*r.fixed.volume, *r.moving.volume, again, progress);
        if (!retry && retry.error().kind() == ErrorKind::Cancelled) return std::move(retry.error());
        if (retry && !retry->failed) {
            out.notes.push_back(std::move(note));
            result = std::move(*retry);
            prepared.params = std::move(again);
        }
        return std::nullopt;
    };
    // Mean squares that failed its checks with its overlap fallen from an automatic start at the
    // identity: the centres of gravity are tried before the loss is reported. A sound result is
    // kept as it is, however much of the fixed field its mapping carries past the moving image's
    // edges (an image of the fixed field's own box whose anatomy moved beyond it).
    if (result.failed && result.metric == Metric::MeanSquares && lost_overlap(result) && automatic &&
        !result.started_at_centres) {
        if (auto e = retry_from(registration::init::CentreOfGravity{}, "Trying the centres of gravity",
                                fmt::format("the run from the automatic start lost overlap ({:.0f} % of the fixed "
                                            "samples inside at the end, {:.0f} % at the start) - the centres of "
                                            "gravity were tried, and their result is the one kept",
                                            result.overlap_end * 100.0, result.overlap_start * 100.0)))
            return std::unexpected(std::move(*e));
    }
    // Mean squares from an automatic start at the centres of gravity that failed its checks: two
    // fields that each cut the anatomy along one axis (a slab of the thorax against a longer one)
    // have centres that say where the fields lie, not the anatomy, and sliding one wholly inside
    // the other lays the upper thorax over the lower (a rigid run leaves them no more alike than
    // unrelated samples, a lattice folds to match them). The identity is tried before the failure
    // is reported.
    if (result.failed && result.metric == Metric::MeanSquares && automatic && result.started_at_centres) {
        const auto faults = faults_of(result);
        if (auto e = retry_from(registration::init::Identity{}, "Trying the identity",
                                fmt::format("the run from the centres of gravity failed its checks ({}) - the "
                                            "identity was tried, and its result is the one kept",
                                            faults.empty() ? std::string("no warning") : faults.front())))
            return std::unexpected(std::move(*e));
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
