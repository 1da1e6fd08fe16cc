// The CT and the 40 structures of the analysis-window benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "geometry/volume.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::bench {

// A 512 × 512 × 200 CT (1 × 1 × 2 mm): an elliptic body of water with two lungs of −800 HU and a
// spine of bone.
inline std::shared_ptr<const volume::Volume> big_ct() {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {512, 512, 200};
    v->spacing = {1.0, 1.0, 2.0};
    v->origin = {-255.5, -255.5, -199.0};
    v->frame_of_reference_uid = "1.2.826.0.1.3680043.9.7.1";
    v->voxels.resize(512ull * 512 * 200);
    for (std::size_t k = 0; k < 200; ++k)
        for (std::size_t j = 0; j < 512; ++j)
            for (std::size_t i = 0; i < 512; ++i) {
                const double x = i - 255.5, y = j - 255.5;
                std::int16_t hu = -1000;
                if ((x * x) / (200.0 * 200.0) + (y * y) / (140.0 * 140.0) < 1.0) hu = 0;
                const double lx = std::abs(x) - 80.0;
                if ((lx * lx) / (60.0 * 60.0) + (y * y) / (80.0 * 80.0) < 1.0) hu = -800;
                if (x * x + (y - 90.0) * (y - 90.0) < 400.0) hu = 1000;
                v->voxels[i + 512 * (j + 512 * k)] = hu;
            }
    v->min_value = -1000;
    v->max_value = 1000;
    return v;
}

// A closed ring of n points around (cx, cy) on slice z.
inline rtstruct::Contour ring(double cx, double cy, double rx, double ry, double z, int n = 64) {
    rtstruct::Contour c;
    for (int t = 0; t < n; ++t) {
        const double a = 2.0 * M_PI * t / n;
        c.points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a), z});
    }
    return c;
}

// 40 structures: two lungs, a body and 37 small organs along the slices.
inline rtstruct::StructureSet forty(const volume::Volume& v) {
    rtstruct::StructureSet set;
    set.label = "Bench";
    set.frame_of_reference_uid = v.frame_of_reference_uid;
    for (int s = 0; s < 40; ++s) {
        rtstruct::Roi r;
        r.name = fmt::format("S{:02}", s);
        r.interpreted_type = "ORGAN";
        r.number = s + 1;
        r.color = {200, 100, static_cast<std::uint8_t>(s * 5)};
        for (int k = 20; k < 180; ++k) {
            const double z = v.origin.z + 2.0 * k;
            if (s == 0)
                r.contours.push_back(ring(0, 0, 199, 139, z));
            else if (s <= 2)
                r.contours.push_back(ring(s == 1 ? -80 : 80, 0, 58, 78, z));
            else if (k >= 20 + 4 * (s - 3) && k < 60 + 4 * (s - 3))
                r.contours.push_back(ring(-150 + 8.0 * s, -40, 12, 10, z, 32));
        }
        set.rois.push_back(std::move(r));
    }
    return set;
}

}  // namespace qrv::bench
