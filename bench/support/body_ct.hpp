// The synthetic body-outline benchmark CT: 512×512×200 at 0.98 × 0.98 × 2.5 mm, a torso with
// lungs, two arms beside it and a thin couch under it, with some noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "base/par.hpp"
#include "geometry/volume.hpp"

namespace qrv::bench::body_ct {

using qrv::volume::Volume;

constexpr std::size_t kNx = 512, kNy = 512, kNz = 200;
constexpr double kS = 0.98, kSz = 2.5;

// Patient millimetres of a voxel centre, the image centre at 0.
inline double px(std::size_t x) { return (static_cast<double>(x) - 255.5) * kS; }

struct Phantom {
    Volume ct;
    std::size_t arm_voxel = 0;    // a voxel in the middle of the left arm
    std::vector<std::size_t> couch;  // every couch voxel
};

inline Phantom make_phantom() {
    Phantom ph;
    Volume& v = ph.ct;
    v.dims = {kNx, kNy, kNz};
    v.spacing = {kS, kS, kSz};
    v.frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.1";
    v.voxels.assign(kNx * kNy * kNz, -1000);
    qrv::par::for_each_index(kNz, [&](std::size_t z) {
        std::mt19937 noise(static_cast<unsigned>(z));
        std::normal_distribution<double> n(0.0, 15.0);
        const double pz = (static_cast<double>(z) - 100.0) * kSz;
        for (std::size_t y = 0; y < kNy; ++y)
            for (std::size_t x = 0; x < kNx; ++x) {
                const double ax = px(x), ay = px(y) + 20.0;
                double hu = -1000.0;
                const double torso = (ax / 150.0) * (ax / 150.0) + (ay / 100.0) * (ay / 100.0);
                if (torso <= 1.0) {
                    hu = torso > 0.85 ? -100.0 : 40.0;  // fat under the skin, soft tissue inside
                    for (double lx : {-65.0, 65.0}) {
                        const double l = ((ax - lx) / 45.0) * ((ax - lx) / 45.0) +
                                         ((ay + 10.0) / 55.0) * ((ay + 10.0) / 55.0) + (pz / 150.0) * (pz / 150.0);
                        if (l <= 1.0) hu = -820.0;
                    }
                }
                for (double armx : {-205.0, 205.0})  // arms, 15 mm clear of the torso
                    if ((ax - armx) * (ax - armx) + ay * ay <= 40.0 * 40.0) hu = 30.0;
                // A 3 mm couch top 8 mm below the back, wider than the patient, the whole length.
                const double cy = px(y) - 88.0;
                if (cy >= 0.0 && cy < 3.0 && std::abs(ax) < 240.0) hu = 150.0;
                hu += n(noise);
                v.voxels[x + kNx * (y + kNy * z)] =
                    static_cast<std::int16_t>(std::lround(std::clamp(hu, -1024.0, 3000.0)));
            }
    });
    for (std::size_t z = 0; z < kNz; ++z)
        for (std::size_t y = 0; y < kNy; ++y)
            for (std::size_t x = 0; x < kNx; ++x) {
                const double cy = px(y) - 88.0;
                if (cy >= 0.0 && cy < 3.0 && std::abs(px(x)) < 240.0) ph.couch.push_back(x + kNx * (y + kNy * z));
            }
    const std::size_t ax = static_cast<std::size_t>(std::lround(-205.0 / kS + 255.5));
    const std::size_t ay = static_cast<std::size_t>(std::lround(-20.0 / kS + 255.5));
    ph.arm_voxel = ax + kNx * (ay + kNy * (kNz / 2));
    v.update_range();
    return ph;
}

}  // namespace qrv::bench::body_ct
