// Families of registration cases drawn from a seed over real images (the thorax CT of one patient,
// the CT, MR and PET of a soft-tissue sarcoma with their tumour contours): each family draws its
// parameters from ranges, builds the moving image through the mapping it drew and keeps that
// mapping as the truth, so that a result is scored against its construction and never against
// the code under test. The families: rigid moves up to 40 mm and 35° about a centre anywhere in the
// body; left-right mirrored copies (no rigid mapping reaches them); one series moved onto a frame
// of reference of its own (its positions and frame rewritten, its voxels as read); crops of either
// image to 30-100 % along each axis; MR-like and PET-like looks; smooth 15-20 mm deformations in
// any region of the body; noise.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/reg_service.hpp"
#include "analysis/select.hpp"
#include "base/progress.hpp"
#include "bodymask/bodymask.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_params.hpp"
#include "registration/simulate.hpp"
#include "rt/rtstruct.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"
#include "support/reg_real_cases.hpp"

namespace qrv::testing::reg_families {

using geometry::Vec3;
using registration::Metric;
using registration::RegMethod;
using simulate::SimMapping;
using simulate::SimParams;

enum class Family : std::uint8_t { Rigid, Mirrored, CrossFrame, Cropped, Remapped, Deformed, Noisy };
inline constexpr std::array<Family, 7> kFamilies{Family::Rigid,   Family::Mirrored, Family::CrossFrame,
                                                 Family::Cropped, Family::Remapped, Family::Deformed,
                                                 Family::Noisy};

inline const char* family_name(Family f) {
    switch (f) {
        case Family::Rigid: return "rigid";
        case Family::Mirrored: return "mirrored";
        case Family::CrossFrame: return "cross-frame";
        case Family::Cropped: return "cropped";
        case Family::Remapped: return "remapped";
        case Family::Deformed: return "deformed";
        case Family::Noisy: return "noisy";
    }
    return "?";
}

// A left-right mirror about the plane x = `plane_x` (mm), after which the rest of a mapping may
// act: its own inverse.
struct Mirror {
    double plane_x = 0.0;
    Vec3 forward(const Vec3& q) const { return {2.0 * plane_x - q.x, q.y, q.z}; }
    Vec3 inverse(const Vec3& p) const { return forward(p); }
};

// The body outline of a CT on its lattice: the tissue at −500 HU or above with the lungs it
// encloses, the couch, the sheets and the other equipment left out. Empty when it cannot be made.
inline std::shared_ptr<const std::vector<std::uint8_t>> body_outline(const volume::Volume& ct) {
    bodymask::BodyOptions o = bodymask::default_options("CT");
    o.rule = bodymask::Fixed{-500.0f};
    progress::Progress quiet;
    auto body = bodymask::contour_body(ct, o, {}, quiet);
    if (!body || body->mask.size() != ct.voxels.size()) return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(body->mask));
}

// One of the real images a case starts from, with its own tumour contour where it has one and,
// for a CT, its body outline.
struct Source {
    const char* name = "";
    const volume::Volume* image = nullptr;
    const char* modality = "CT";
    std::optional<workflow::select::Structure> structure;
    std::shared_ptr<const std::vector<std::uint8_t>> body;
};

// A drawn case: the pair as a front end hands it over, how to run it, and its truth.
struct Case {
    Family family = Family::Rigid;
    std::string name;  // the family, the images and the parameters drawn
    std::shared_ptr<const volume::Volume> fixed, moving;
    std::string fixed_modality, moving_modality;
    RegMethod method = RegMethod::ElastixRigid;
    Metric metric = Metric::MeanSquares;
    // The truth: the moving point that shows what the fixed image shows at q.
    std::function<Vec3(const Vec3&)> truth;
    // The drawn motion where the truth is one (a mirror is not): scores the deformation's reach.
    std::optional<SimMapping> motion;
    SimParams sim;
    // The fixed image's own tumour contour on its lattice (empty where it has none).
    std::vector<std::uint8_t> fixed_mask;
    // A CT of the fixed image's frame that says where the body is, for a fixed image of another
    // kind (none: the fixed image itself, at −500 HU or above).
    const volume::Volume* body_ct = nullptr;
    // The fixed image's body outline on its lattice where the fixed image is a source CT as read
    // (none otherwise): where a deformation's reach is scored.
    std::shared_ptr<const std::vector<std::uint8_t>> fixed_body;
    // What the moving image shows at truth(q), from the construction: the value the moving image
    // was made from (nothing where that source shows nothing).
    std::function<std::optional<double>(const Vec3&)> shown;
    double noise = 0.0;  // the standard deviation of the noise the moving image carries beyond that
    // The moving point's fixed point: the truth's inverse.
    std::function<Vec3(const Vec3&)> inverse;
    // The tumour contoured on both images where the source has it: the fixed image's own contour,
    // and the same tumour on the moving lattice carried there by the construction.
    std::optional<workflow::select::Structure> fixed_structure, moving_structure;
};

// A structure's mask carried onto the lattice `onto` through `inverse` (a point of `onto` to the
// point of `from` it shows): each voxel takes the nearest voxel of the mask on `from`.
inline workflow::select::Structure carried_structure(const workflow::select::Structure& s, const volume::Grid& from,
                                                     const std::vector<std::uint8_t>& mask, const volume::Grid& onto,
                                                     const std::function<Vec3(const Vec3&)>& inverse) {
    workflow::select::SegmentGeometry out{std::vector<std::uint8_t>(onto.voxel_count(), 0), onto};
    par::for_each_index(onto.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < onto.dims[1]; ++j)
            for (std::size_t i = 0; i < onto.dims[0]; ++i) {
                const Vec3 u = from.index_of(
                    inverse(onto.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k))));
                long at[3];
                bool in = true;
                for (int a = 0; a < 3; ++a) {
                    at[a] = std::lround(u[a]);
                    in = in && at[a] >= 0 && at[a] < static_cast<long>(from.dims[a]);
                }
                if (!in) continue;
                const auto src =
                    (static_cast<std::size_t>(at[2]) * from.dims[1] + static_cast<std::size_t>(at[1])) * from.dims[0] +
                    static_cast<std::size_t>(at[0]);
                out.mask[(k * onto.dims[1] + j) * onto.dims[0] + i] = mask[src];
            }
    });
    workflow::select::Structure carried;
    carried.name = s.name;
    carried.geometry = std::move(out);
    return carried;
}

// The first series of the soft-tissue set's folder with the structure of its own contour set.
inline Source sts_source(const char* folder, const char* modality) {
    static std::vector<std::unique_ptr<volume::Volume>> kept;
    Source s;
    s.name = folder;
    s.modality = modality;
    kept.push_back(std::make_unique<volume::Volume>(reg_cases::sts(folder)));
    s.image = kept.back().get();
    progress::Progress quiet;
    const auto set =
        loader::load_directory(std::filesystem::path(real_data_dir()) / "mirp-sts003" / folder / "mask", quiet);
    if (set && !set->structure_sets.empty() && !set->structure_sets.front().rois.empty())
        s.structure = workflow::select::Structure::from_roi(set->structure_sets.front().rois.front());
    return s;
}

// The real images the families draw from, read once.
struct Sources {
    Source thorax, ct, mr, pet;
    bool complete() const {
        for (const Source* s : {&thorax, &ct, &mr, &pet})
            if (!s->image || s->image->voxels.empty()) return false;
        return ct.structure && mr.structure && pet.structure && thorax.body && ct.body;
    }
};
inline const Sources& sources() {
    static const Sources s = [] {
        Sources out;
        out.thorax = {"thorax", &reg_cases::thorax(), "CT", std::nullopt};
        out.ct = sts_source("CT", "CT");
        out.mr = sts_source("MR_T1", "MR");
        out.pet = sts_source("PET", "PT");
        for (Source* s : {&out.thorax, &out.ct})
            if (s->image && !s->image->voxels.empty()) s->body = body_outline(*s->image);
        return out;
    }();
    return s;
}

// A PET-like look of a CT number: air and lung near nothing, fat low, soft tissue a modest
// uptake, bone a little more, the densest tissue falling off again.
inline double pet_like(double hu) {
    const double x[] = {-1024, -700, -100, 0, 80, 400, 1500, 4000};
    const double y[] = {0, 30, 250, 900, 1400, 1700, 600, 600};
    if (hu <= x[0]) return y[0];
    for (int i = 0; i + 1 < 8; ++i)
        if (hu <= x[i + 1]) return y[i] + (y[i + 1] - y[i]) * (hu - x[i]) / (x[i + 1] - x[i]);
    return y[7];
}

// A point of the body's tissue (a voxel at −500 HU or above inside the body outline `body`, so
// never on the couch or a sheet) drawn at random.
inline Vec3 body_point(const volume::Volume& v, const std::vector<std::uint8_t>& body, std::mt19937_64& rng) {
    const auto g = v.grid();
    for (int tries = 0; tries < 10000; ++tries) {
        const std::size_t i = rng() % v.dims[0], j = rng() % v.dims[1], k = rng() % v.dims[2];
        if (v.at(i, j, k) >= -500 && body[(k * v.dims[1] + j) * v.dims[0] + i] != 0)
            return g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
    }
    return simulate::lattice_centre(v);
}

// The body's centre along x (the mean of its voxels' x), where a mirror plane lies.
inline double body_centre_x(const volume::Volume& v) {
    const auto g = v.grid();
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < v.dims[2]; k += 2)
        for (std::size_t j = 0; j < v.dims[1]; j += 2)
            for (std::size_t i = 0; i < v.dims[0]; i += 2)
                if (v.at(i, j, k) >= -500) {
                    sum += g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)).x;
                    ++n;
                }
    return n > 0 ? sum / static_cast<double>(n) : simulate::lattice_centre(v).x;
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A rigid move of at most `shift_mm` and about `turn_deg` (each Euler angle drawn, the three
// scaled to a drawn total) about a centre somewhere in the body.
inline SimParams drawn_rigid(std::mt19937_64& rng, double shift_mm, double turn_deg) {
    SimParams p;
    Vec3 t{uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)};
    Vec3 r{uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)};
    p.translation_mm = t * (uniform(rng, 0.05 * shift_mm, shift_mm) / std::max(t.length(), 1e-9));
    p.rotation_deg = r * (uniform(rng, 0.0, turn_deg) / std::max(r.length(), 1e-9));
    return p;
}

// The volume's patient positions moved by the mapping, its voxels as they are: the same anatomy
// as a scanner on another frame of reference places it (the rotation turns the lattice's axes).
inline volume::Volume on_other_frame(const volume::Volume& v, const SimMapping& map) {
    volume::Volume out = v;
    out.frame_of_reference_uid = v.frame_of_reference_uid + ".7";
    const Vec3 o = map.forward(Vec3{});
    const auto turned = [&](const Vec3& d) { return map.forward(d) - o; };
    out.origin = map.forward(v.origin);
    out.row_dir = turned(v.row_dir);
    out.col_dir = turned(v.col_dir);
    out.normal = turned(v.normal);
    return out;
}

inline std::shared_ptr<const volume::Volume> shared(volume::Volume v) {
    return std::make_shared<const volume::Volume>(std::move(v));
}

// The values an image shows through a look (none: as they are), nothing outside its lattice.
inline std::function<std::optional<double>(const Vec3&)> shows(const volume::Volume* image, double (*look)(double)) {
    return [image, look](const Vec3& q) -> std::optional<double> {
        const auto v = image->sample_patient(q);
        if (!v) return std::nullopt;
        return look ? look(*v) : static_cast<double>(*v);
    };
}

// The case the family draws from `seed` (the same case for the same seed).
inline Case draw(Family family, std::uint64_t seed) {
    const Sources& src = sources();
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(family) + 1);
    Case c;
    c.family = family;
    const Source* one_kind[] = {&src.thorax, &src.ct};
    const Source& base = *one_kind[rng() % 2];
    const auto pick_metric = [&] { return rng() % 2 == 0 ? Metric::MeanSquares : Metric::MutualInformation; };
    // A moved copy of `base` through a drawn motion in a look, with its truth.
    const auto moved_copy = [&](const SimParams& sim, double (*look)(double), double noise_hu) {
        c.shown = shows(base.image, look);
        c.sim = sim;
        c.motion.emplace(sim, sim.bump_active() ? sim.bump_centre_mm : body_point(*base.image, *base.body, rng));
        c.fixed = shared(*base.image);
        c.fixed_body = base.body;
        c.moving = shared(reg_cases::moved_as(*base.image, *c.motion, look, false, noise_hu));
        c.fixed_modality = c.moving_modality = "CT";
    };
    std::string what, source_name = base.name;
    const Source* origin = &base;  // the image the fixed one was made from
    switch (family) {
        case Family::Rigid: {
            c.metric = pick_metric();
            moved_copy(drawn_rigid(rng, 40.0, 35.0), nullptr, 0.0);
            what = c.sim.describe();
            break;
        }
        case Family::Noisy: {
            c.metric = pick_metric();
            const double noise = uniform(rng, 40.0, 150.0);
            moved_copy(drawn_rigid(rng, 20.0, 15.0), nullptr, noise);
            c.noise = noise;
            what = fmt::format("{} noise {:.0f} HU", c.sim.describe(), noise);
            break;
        }
        case Family::Remapped: {
            c.metric = Metric::MutualInformation;
            const bool pet = rng() % 2 == 0;
            moved_copy(drawn_rigid(rng, 25.0, 20.0), pet ? &pet_like : &reg_cases::mr_like, 0.0);
            c.moving_modality = pet ? "PT" : "MR";
            what = fmt::format("{}-like {}", pet ? "PET" : "MR", c.sim.describe());
            break;
        }
        case Family::Deformed: {
            c.method = RegMethod::ElastixBSpline;
            c.metric = pick_metric();
            SimParams sim = drawn_rigid(rng, 5.0, 3.0);
            const double height = uniform(rng, 15.0, 20.0);
            Vec3 d{uniform(rng, -1, 1), uniform(rng, -1, 1), uniform(rng, -1, 1)};
            sim.bump_mm = d * (height / std::max(d.length(), 1e-9));
            sim.sigma_mm = uniform(rng, 2.2, 2.6) * height;
            sim.bump_centre_mm = body_point(*base.image, *base.body, rng);
            const bool look = c.metric == Metric::MutualInformation;
            moved_copy(sim, look ? &reg_cases::mr_like : nullptr, 0.0);
            if (look) c.moving_modality = "MR";
            what = fmt::format("{}{}", look ? "MR-like " : "", c.sim.describe());
            break;
        }
        case Family::Cropped: {
            c.metric = Metric::MeanSquares;
            moved_copy(drawn_rigid(rng, 20.0, 15.0), nullptr, 0.0);
            const bool fixed_side = rng() % 2 == 0;
            std::array<double, 3> keep{}, from{};
            for (int a = 0; a < 3; ++a) {
                keep[a] = uniform(rng, 0.3, 1.0);
                from[a] = uniform(rng, 0.0, 1.0);
            }
            auto& side = fixed_side ? c.fixed : c.moving;
            side = shared(reg_cases::cropped(*side, keep, from));
            what = fmt::format("{} cropped to {:.0f}/{:.0f}/{:.0f} %, {}", fixed_side ? "fixed" : "moving",
                               100 * keep[0], 100 * keep[1], 100 * keep[2], c.sim.describe());
            break;
        }
        case Family::Mirrored: {
            c.metric = pick_metric();
            const Mirror mirror{body_centre_x(*base.image) + uniform(rng, -10.0, 10.0)};
            const bool look = c.metric == Metric::MutualInformation;
            c.fixed = shared(*base.image);
            volume::Volume moving = reg_cases::moved_as(*base.image, mirror, look ? &reg_cases::mr_like : nullptr);
            moving.frame_of_reference_uid = base.image->frame_of_reference_uid + ".5";
            c.moving = shared(std::move(moving));
            c.fixed_modality = "CT";
            c.moving_modality = look ? "MR" : "CT";
            c.truth = [mirror](const Vec3& q) { return mirror.forward(q); };
            c.inverse = [mirror](const Vec3& p) { return mirror.inverse(p); };
            c.shown = shows(base.image, look ? &reg_cases::mr_like : nullptr);
            what = fmt::format("{}left-right about x = {:.0f} mm", look ? "MR-like " : "", mirror.plane_x);
            break;
        }
        case Family::CrossFrame: {
            // Two series of the sarcoma set (one frame, the scanner's alignment their truth), the
            // moving one placed on a frame of its own by a drawn move.
            const Source* kinds[] = {&src.ct, &src.mr, &src.pet};
            const std::size_t f = rng() % 3, m = (f + 1 + rng() % 2) % 3;
            const Source& fixed = *kinds[f];
            const Source& moving = *kinds[m];
            c.metric = Metric::MutualInformation;
            c.sim = drawn_rigid(rng, 40.0, 35.0);
            c.motion.emplace(c.sim, body_point(*src.ct.image, *src.ct.body, rng));
            c.body_ct = src.ct.image;
            c.shown = shows(moving.image, nullptr);
            source_name = fmt::format("{} <- {}", fixed.name, moving.name);
            origin = &fixed;
            c.fixed = shared(*fixed.image);
            c.moving = shared(on_other_frame(*moving.image, *c.motion));
            c.fixed_modality = fixed.modality;
            c.moving_modality = moving.modality;
            what = c.sim.describe();
            break;
        }
    }
    if (c.motion) {
        const SimMapping m = *c.motion;
        c.truth = [m](const Vec3& q) { return m.forward(q); };
        c.inverse = [m](const Vec3& p) { return m.inverse(p); };
    }
    // The tumour of the image the fixed one was made from, on that image's lattice.
    if (origin->structure)
        if (auto mask = origin->structure->mask_on(origin->image->grid())) {
            c.fixed_structure = origin->structure;
            c.moving_structure =
                carried_structure(*origin->structure, origin->image->grid(), *mask, c.moving->grid(), c.inverse);
            if (auto on_fixed = origin->structure->mask_on(c.fixed->grid())) c.fixed_mask = std::move(*on_fixed);
        }
    c.name = fmt::format("{} #{} {} {}: {}", family_name(family), seed, source_name,
                         registration::metric_label(c.metric), what);
    return c;
}

// A result's distances from the truth (mean mm over each set; 0 over an empty one): over the
// body's tissue and the deformation's reach and core as `reg_cases::scored` takes them, and over the
// fixed image's own tumour contour where it has one. The error is the largest.
struct Score {
    reg_cases::Scored parts;
    double structure = 0.0;
    double error() const { return std::max(parts.error(), structure); }
};

inline Score score(const Case& c, const std::function<Vec3(const Vec3&)>& found) {
    Score s;
    if (c.motion && c.sim.bump_active()) {
        s.parts = reg_cases::scored(*c.fixed, *c.moving, *c.motion, c.sim, found, c.fixed_body.get());
    } else {
        struct Truth {
            const std::function<Vec3(const Vec3&)>& f;
            Vec3 forward(const Vec3& q) const { return f(q); }
        };
        s.parts.body = reg_cases::tre_inside(*c.fixed, *c.moving, Truth{c.truth}, found, c.body_ct).mean;
    }
    if (!c.fixed_mask.empty()) {
        const auto g = c.fixed->grid();
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t at = 0; at < c.fixed_mask.size(); ++at) {
            if (!c.fixed_mask[at]) continue;
            const std::size_t i = at % g.dims[0], j = (at / g.dims[0]) % g.dims[1], k = at / (g.dims[0] * g.dims[1]);
            const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
            sum += (found(q) - c.truth(q)).length();
            ++n;
        }
        if (n > 0) s.structure = sum / static_cast<double>(n);
    }
    return s;
}

// The volume as a series of its own in `dir`, of one patient and study.
// Writes the image as one series of drawn case (its patient "P121"), with `rois` in a structure
// set drawn on it where any are given.
inline void write_series(const volume::Volume& v, const std::filesystem::path& dir, const std::string& series_uid,
                         std::vector<rtstruct::Roi> rois = {}) {
    loader::LoadedStudy study;
    study.volume = std::make_shared<const volume::Volume>(v);
    loader::SeriesInfo series;
    series.series_instance_uid = series_uid;
    series.study_instance_uid = "2.25.12100";
    series.modality = "CT";
    series.patient_id = "P121";
    series.patient_name = "Case^Drawn";
    series.description = "drawn case";
    study.series.push_back(series);
    study.meta.patient_id = series.patient_id;
    study.meta.patient_name = series.patient_name;
    if (!rois.empty()) {
        rtstruct::StructureSet set;
        set.label = "Drawn";
        set.referenced_series_uid = series_uid;
        set.study_instance_uid = series.study_instance_uid;
        set.frame_of_reference_uid = v.frame_of_reference_uid;
        set.sop_instance_uid = series_uid + ".9";
        set.patient_id = series.patient_id;
        set.patient_name = series.patient_name;
        set.rois = std::move(rois);
        study.structure_sets.push_back(std::move(set));
    }
    const auto written = simulate::write_study(study, dir);
    if (!written) ADD_FAILURE() << dir << ": " << written.error().root();
}

// A box of about `half_mm` on each side of the image's middle voxel, one square contour on each
// image plane it crosses, named `name`.
inline rtstruct::Roi box_roi(const volume::Volume& v, const std::string& name, double half_mm) {
    const auto g = v.grid();
    const Vec3 mid = g.position(0.5 * static_cast<double>(g.dims[0] - 1), 0.5 * static_cast<double>(g.dims[1] - 1),
                                0.5 * static_cast<double>(g.dims[2] - 1));
    rtstruct::Roi r;
    r.name = name;
    r.number = 1;
    r.color = {220, 40, 40};
    for (std::size_t k = 0; k < g.dims[2]; ++k) {
        const double z = g.position(0, 0, static_cast<double>(k)).z;
        if (std::abs(z - mid.z) > half_mm) continue;
        rtstruct::Contour c;
        c.points = {{mid.x - half_mm, mid.y - half_mm, z},
                    {mid.x + half_mm, mid.y - half_mm, z},
                    {mid.x + half_mm, mid.y + half_mm, z},
                    {mid.x - half_mm, mid.y + half_mm, z}};
        r.contours.push_back(std::move(c));
    }
    return r;
}

// The request `qrv-dev register` and the server's `register` fill from two studies read from
// their folders: each side's series, modality and patient, the structures both share by name.
inline reg_service::Request request_of(const loader::LoadedStudy& fixed, const loader::LoadedStudy& moving,
                                       Metric metric) {
    reg_service::Request request;
    request.fixed = reg_service::image_of(fixed);
    request.moving = reg_service::image_of(moving);
    request.metric = metric;
    request.landing = reg_service::same_named(fixed, moving);
    return request;
}

}  // namespace qrv::testing::reg_families
