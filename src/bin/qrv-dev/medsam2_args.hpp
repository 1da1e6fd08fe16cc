// What the segmentation-network sub-commands share: the sizes of a weight cache's network.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"

namespace qrv::dev {

// The widths follow the weights (the published ones, or a test stand-in's); the geometry is fixed.
inline medsam2::config::Config medsam2_config(const nn::cache::WeightMap& map) {
    std::size_t embed = 96, model = 256;
    if (auto it = map.find("image_encoder.trunk.patch_embed.proj.weight"); it != map.end() && !it->second.shape.empty())
        embed = it->second.shape[0];
    if (auto it = map.find("image_encoder.neck.convs.0.conv.weight"); it != map.end() && !it->second.shape.empty())
        model = it->second.shape[0];
    return embed == 96 && model == 256 ? medsam2::config::published() : medsam2::config::scaled(embed, model);
}

// The GPU of `--device gpu`: the default device after its self-test, or
// "GPU requested but not available: {}".
inline Result<nn::device::GpuContext> medsam2_gpu() {
    QRV_TRY(auto context, nn::device::resolve(nn::device::DevicePref::Gpu));
    if (!context) return fail("GPU requested but not available");
    return std::move(*context);
}

}  // namespace qrv::dev
