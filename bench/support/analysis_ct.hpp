// The CT of the analysis-window benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "geometry/volume.hpp"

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

}  // namespace qrv::bench
