// A seeded generator of 4D sets made from a real thorax CT whose contoured tumour moves by a known
// motion: the breathing's amplitude, direction, hysteresis loop and baseline drift drawn from
// ranges, and the ways a 4D set goes wrong in practice as families of their own (the body moving
// with or against its tumour, a phase lacking one plane at a drawn distance from the tumour, one
// phase's images filed under two labels, the tumour leaving the scan, the set on thicker slices).
// The truth of each case is its construction: the tumour's move per phase and what the scan holds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "geometry/volume.hpp"
#include "registration/simulate.hpp"

namespace qrv::testing::breathing {

using geometry::Vec3;

enum class Family : std::uint8_t { Breathing, BodyWith, BodyAgainst, Gap, Duplicate, Leaving, Spacing };
inline constexpr Family kFamilies[] = {Family::Breathing, Family::BodyWith, Family::BodyAgainst, Family::Gap,
                                       Family::Duplicate, Family::Leaving,  Family::Spacing};

inline const char* family_name(Family f) {
    switch (f) {
        case Family::Breathing: return "breathing";
        case Family::BodyWith: return "body with the tumour";
        case Family::BodyAgainst: return "body against the tumour";
        case Family::Gap: return "a plane missing";
        case Family::Duplicate: return "a phase filed twice";
        case Family::Leaving: return "tumour leaving the scan";
        case Family::Spacing: return "thicker slices";
    }
    return "";
}

// Where a missing plane lies against the tumour on its phase.
enum class GapAt : std::uint8_t { Inside, Edge, Away };

struct Case {
    Family family = Family::Breathing;
    std::size_t index = 0;  // within its family
    std::size_t phases = 6;
    // The tumour's motion: from rest on phase 0 to `amplitude` mm at mid-cycle along `direction`
    // (unit, mostly SI), with an AP loop of `loop_mm` lagging by `lag` (rad) and a baseline that
    // drifts by `drift_mm` SI over the cycle.
    double amplitude = 10.0;
    Vec3 direction{0, 0, 1};
    double loop_mm = 0.0, lag = 0.0;
    double drift_mm = 0.0;
    // The whole body's move as a share of the tumour's (negative: against it).
    double body_share = 0.0;
    // The phase lacking a plane and where: inside the tumour `gap_mm` of its half-height from its
    // centre (-1 to 1), else `gap_mm` beyond its top (+) or below its bottom (-), on that phase.
    std::optional<std::size_t> gap_phase;
    GapAt gap_at = GapAt::Inside;
    double gap_mm = 0.0;
    // Phase `duplicate->first` holds the images of phase `duplicate->second`.
    std::optional<std::pair<std::size_t, std::size_t>> duplicate;
    // The scan ends this far (mm) beyond the tumour's top at rest (`below`: its bottom): it leaves
    // the scan on the phases it moves further. Nothing: the scan reaches well past the motion.
    std::optional<double> scan_edge_mm;
    bool below = false;
    std::size_t slice_step = 1;  // every n-th slice of the CT

    std::string describe() const {
        std::string s = fmt::format(
            "{} #{}: {:.1f} mm along ({:+.2f} {:+.2f} {:+.2f}), loop {:.1f} mm, drift {:+.1f} mm", family_name(family),
            index, amplitude, direction.x, direction.y, direction.z, loop_mm, drift_mm);
        if (body_share != 0.0) s += fmt::format(", body {:+.0f} %", 100.0 * body_share);
        if (gap_phase)
            s += fmt::format(", phase {} lacks a plane {} ({:+.1f} mm)", *gap_phase,
                             gap_at == GapAt::Inside ? "inside"
                             : gap_at == GapAt::Edge ? "at the edge"
                                                     : "away",
                             gap_mm);
        if (duplicate) s += fmt::format(", phase {} filed as {}", duplicate->second, duplicate->first);
        if (scan_edge_mm)
            s += fmt::format(", scan ends {:.1f} mm {} the tumour", *scan_edge_mm, below ? "below" : "above");
        if (slice_step > 1) s += fmt::format(", every {} slices", slice_step);
        return s;
    }

    // The phase whose images phase `k` holds.
    std::size_t imaged(std::size_t k) const { return duplicate && duplicate->first == k ? duplicate->second : k; }

    // The tumour's move on phase `k` (mm), the truth every reading is held to.
    Vec3 tumour(std::size_t k) const {
        const double t = 2.0 * std::numbers::pi * double(imaged(k)) / double(phases);
        const double breath = 0.5 * (1.0 - std::cos(t));
        const double loop = 0.5 * (1.0 - std::cos(t - lag));
        return direction * (amplitude * breath) + Vec3{0, loop_mm * loop, 0} +
               Vec3{0, 0, drift_mm * double(imaged(k)) / double(phases)};
    }

    // The simulated mapping of phase `k` about the tumour's centre `c`: the body's share as a
    // rigid move, the rest as a local bump about the tumour (σ 30 mm).
    simulate::SimParams move(std::size_t k, const Vec3& c) const {
        const Vec3 m = tumour(k);
        simulate::SimParams p;
        p.translation_mm = m * body_share;
        p.bump_mm = m - p.translation_mm;
        p.bump_centre_mm = c;
        p.sigma_mm = 30.0;
        return p;
    }
};

inline double uniform(std::mt19937& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// One case of `family`, its parameters drawn from `rng`.
inline Case draw(Family family, std::size_t index, std::mt19937& rng) {
    Case c;
    c.family = family;
    c.index = index;
    c.phases = std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? 6 : 8;
    c.amplitude = uniform(rng, 5.0, 14.0);
    // Mostly SI, tilted by up to 25° towards AP and RL.
    const double tilt = uniform(rng, 0.0, 25.0) * std::numbers::pi / 180.0;
    const double turn = uniform(rng, 0.0, 2.0 * std::numbers::pi);
    c.direction = {std::sin(tilt) * std::cos(turn), std::sin(tilt) * std::sin(turn), std::cos(tilt)};
    if (uniform(rng, 0.0, 1.0) < 0.5) c.direction = c.direction * -1.0;
    c.loop_mm = uniform(rng, 0.0, 3.0);
    c.lag = uniform(rng, 0.2, 1.2);
    c.drift_mm = uniform(rng, -2.0, 2.0);
    switch (family) {
        case Family::Breathing: break;
        case Family::BodyWith: c.body_share = uniform(rng, 0.3, 0.8); break;
        case Family::BodyAgainst: c.body_share = -uniform(rng, 0.3, 0.7); break;
        case Family::Gap: {
            c.gap_phase = std::uniform_int_distribution<std::size_t>(1, c.phases - 1)(rng);
            c.gap_at = static_cast<GapAt>(std::uniform_int_distribution<int>(0, 2)(rng));
            const double side = uniform(rng, 0.0, 1.0) < 0.5 ? -1.0 : 1.0;
            c.gap_mm = c.gap_at == GapAt::Inside ? uniform(rng, -1.0, 1.0)  // a share of the half-height
                       : c.gap_at == GapAt::Edge ? side * uniform(rng, 0.0, 2.0)
                                                 : side * uniform(rng, 5.0, 30.0);
            break;
        }
        case Family::Duplicate: {
            const std::size_t a = std::uniform_int_distribution<std::size_t>(1, c.phases - 1)(rng);
            std::size_t b = std::uniform_int_distribution<std::size_t>(0, c.phases - 2)(rng);
            if (b >= a) ++b;
            c.duplicate = std::pair{a, b};
            break;
        }
        case Family::Leaving:
            // Up through the scan's last plane (even cases) or down through its first (odd); the
            // scan ends a tenth to a third of the motion beyond the tumour at rest (whose edge
            // moves less than its centre: the motion is local).
            c.below = index % 2 == 1;
            c.direction = {c.direction.x * 0.3, c.direction.y * 0.3, std::abs(c.direction.z) * (c.below ? -1.0 : 1.0)};
            c.direction = c.direction / c.direction.length();
            c.amplitude = uniform(rng, 8.0, 14.0);
            c.drift_mm = 0.0;
            c.scan_edge_mm = c.amplitude * uniform(rng, 0.1, 0.35);
            break;
        case Family::Spacing: c.slice_step = 2; break;
    }
    return c;
}

// `per_family` cases of each family (of `only`, when given), drawn from one seed.
inline std::vector<Case> cases(std::size_t per_family, unsigned seed, std::optional<Family> only = std::nullopt) {
    std::mt19937 rng(seed);
    std::vector<Case> out;
    for (std::size_t i = 0; i < per_family; ++i)
        for (Family f : kFamilies) {
            Case c = draw(f, i, rng);
            if (!only || *only == f) out.push_back(c);
        }
    return out;
}

// The slab of `v` from slice `first` on, `count` slices taken every `step`-th: the scan a case
// is made from.
inline volume::Volume slab(const volume::Volume& v, std::size_t first, std::size_t count, std::size_t step) {
    volume::Volume out;
    out.frame_of_reference_uid = v.frame_of_reference_uid;
    out.dims = {v.dims[0], v.dims[1], count};
    out.spacing = {v.spacing.x, v.spacing.y, v.spacing.z * double(step)};
    out.origin = v.grid().position(0, 0, double(first));
    out.row_dir = v.row_dir;
    out.col_dir = v.col_dir;
    out.normal = v.normal;
    out.value_scale = v.value_scale;
    const std::size_t plane = v.dims[0] * v.dims[1];
    out.voxels.resize(plane * count);
    for (std::size_t k = 0; k < count; ++k)
        std::copy_n(v.voxels.begin() + static_cast<std::ptrdiff_t>((first + k * step) * plane), plane,
                    out.voxels.begin() + static_cast<std::ptrdiff_t>(k * plane));
    out.update_range();
    return out;
}

}  // namespace qrv::testing::breathing
