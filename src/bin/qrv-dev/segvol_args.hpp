// What the SegVol commands share: number lists of the command line, the layer sizes of a weight
// cache, and the GPU copy of the image encoder with its fallback warnings.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/qrv-dev/command.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"
#include "nn/params.hpp"
#include "segvol/clip.hpp"
#include "segvol/gpu.hpp"
#include "segvol/net.hpp"

namespace qrv::dev::segvol_args {

// Plain numbers separated by commas, between `min` and `max` of them; empty when one does not
// parse.
inline std::optional<std::vector<float>> numbers(std::string_view s, std::size_t min, std::size_t max) {
    std::vector<float> out;
    for (const auto& item : comma_list(s)) {
        try {
            std::size_t used = 0;
            out.push_back(std::stof(item, &used));
            if (used != item.size()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (out.size() < min || out.size() > max) return std::nullopt;
    return out;
}

inline std::size_t dim(const nn::cache::WeightMap& m, const std::string& key, std::size_t axis, std::size_t fallback) {
    const auto it = m.find(key);
    return it != m.end() && it->second.shape.size() > axis ? it->second.shape[axis] : fallback;
}

// The layer sizes a weight cache was made with (the published ones for the published
// checkpoint); the image encoder's head count cannot be read from shapes and comes from the
// command line.
inline segvol::weights::Sizes sizes_of(const nn::cache::WeightMap& m, std::size_t vit_heads) {
    segvol::weights::Sizes s;
    s.width = dim(m, "image_encoder.patch_embedding.patch_embeddings.1.weight", 0, s.width);
    std::size_t depth = 0;
    while (m.contains(fmt::format("image_encoder.blocks.{}.norm1.weight", depth))) ++depth;
    if (depth > 0) s.vit_depth = depth;
    s.vit_heads = vit_heads;
    s.vit_mlp = dim(m, "image_encoder.blocks.0.mlp.linear1.weight", 0, s.vit_mlp);
    s.decoder_mlp = dim(m, "mask_decoder.transformer.layers.0.mlp.lin1.weight", 0, s.decoder_mlp);
    s.iou_hidden = dim(m, "mask_decoder.iou_prediction_head.layers.0.weight", 0, s.iou_hidden);
    return s;
}

// The same for the text encoder (its head count is the published 8).
inline segvol::clip::Sizes clip_sizes_of(const nn::cache::WeightMap& m) {
    const std::string model = "text_encoder.clip_text_model.text_model";
    segvol::clip::Sizes s;
    s.width = dim(m, model + ".embeddings.token_embedding.weight", 1, s.width);
    s.hidden = dim(m, model + ".encoder.layers.0.mlp.fc1.weight", 0, s.hidden);
    std::size_t layers = 0;
    while (m.contains(fmt::format("{}.encoder.layers.{}.layer_norm1.weight", model, layers))) ++layers;
    if (layers > 0) s.layers = layers;
    s.embed = dim(m, "text_encoder.dim_align.weight", 0, s.embed);
    return s;
}

// Attaches the GPU copy of the image encoder to `net` when the preference gives a GPU context
// (Auto passes over software devices); true when attached. The warning of every pass whose GPU
// encode failed (the network then encodes on the CPU) is appended to `warnings` when given.
inline Result<bool> attach_gpu(segvol::net::SegVolNet& net, const nn::cache::WeightMap& map,
                               const segvol::weights::Sizes& sizes, nn::device::DevicePref pref,
                               const std::shared_ptr<std::vector<std::string>>& warnings) {
    auto context = nn::device::resolve(pref);
    if (!context) return fail(context.error());
    if (!*context) return false;
    auto encoder = segvol::gpu::GpuVit::create(**context, nn::params::Params(map), sizes);
    if (!encoder) return fail(encoder.error());
    auto shared = std::make_shared<const segvol::gpu::GpuVit>(std::move(*encoder));
    net.gpu = [shared, warnings](std::span<const float> image) {
        auto r = shared->forward(image);
        if (!r && warnings)
            warnings->push_back(fmt::format("segvol: GPU encode failed ({:#}); falling back to the CPU", r.error()));
        return r;
    };
    return true;
}

}  // namespace qrv::dev::segvol_args
