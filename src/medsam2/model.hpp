// The whole segmentation network in memory: image encoder, prompt-and-mask head, memory encoder,
// memory attention and the embeddings the slice tracker needs, built once from a weight map and
// read-only afterwards. Also the slice encoding (`encode_slice`, `without_memory`) and a mask
// taken as a slice's output (`mask_as_output`).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/decoder.hpp"
#include "medsam2/hiera.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/memattn.hpp"
#include "medsam2/memory.hpp"
#include "medsam2/neck.hpp"
#include "medsam2/ops.hpp"
#include "medsam2/prompt.hpp"
#include "medsam2/resample.hpp"
#include "medsam2/sam.hpp"
#include "nn/invariant.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::model {

using nn::params::Params;
using nn::tl::Shape;

inline constexpr std::size_t memory_slots = 7;
// A mask taken as output: inside +10, outside −10.
inline constexpr float mask_scale = 20.0f;
inline constexpr float mask_offset = -10.0f;

// The image encoding of one slice. Copies share the tensors.
template <class B>
struct SliceFeatures {
    typename B::Tensor image_embed;         // [1, d, 32, 32]
    decoder::HighRes<B> high_res_features;  // [1, d/8, 128, 128], [1, d/4, 64, 64]

    SliceFeatures clone() const { return *this; }
};

// The host values of the sine encoding [1, C, 32, 32] as tokens [1, 1024, C].
std::vector<float> image_pos_values(std::size_t channels);

template <class B>
struct Medsam2 {
    hiera::Hiera<B> trunk;
    neck::Neck<B> neck;
    sam::SamHead<B> sam;
    memory::MemoryEncoder<B> memory_encoder;
    memattn::MemoryAttention<B> memory_attention;
    typename B::Tensor no_mem_embed;      // [1, d, 1, 1]
    typename B::Tensor maskmem_tpos_enc;  // [7, mem_dim]
    layers::Lin<B> obj_ptr_tpos_proj;     // d -> mem_dim
    typename B::Tensor image_pos;         // [1, 1024, d]
    typename B::Device device{};
    config::Config cfg;

    // Built completely or not at all; the first failed look-up's error is returned unchanged, and
    // a failure of the GPU device on the way as "GPU upload failed: {}".
    static Result<Medsam2> load(const Params& p, const typename B::Device& device = {},
                                const config::Config& cfg = config::published()) {
        return layers::uploading([&] { return build(p, device, cfg); });
    }

    // The load's steps, on the caller's thread.
    static Result<Medsam2> build(const Params& p, const typename B::Device& device, const config::Config& cfg) {
        const std::size_t d = cfg.model_dim, m = cfg.mem_dim;
        auto image_pos = ops::from_slice<B>(image_pos_values(d), Shape{1, 1024, d}, device);
        QRV_TRY(auto trunk, hiera::Hiera<B>::load(p, device, cfg));
        QRV_TRY(auto nk, neck::Neck<B>::load(p, device, cfg));
        QRV_TRY(auto head, sam::SamHead<B>::load(p, device, cfg));
        QRV_TRY(auto menc, memory::MemoryEncoder<B>::load(p, device, cfg));
        QRV_TRY(auto mattn, memattn::MemoryAttention<B>::load(p, device, cfg));
        QRV_TRY(const auto nme, p.get("no_mem_embed", {1, 1, d}));
        QRV_TRY(const auto tpos, p.get("maskmem_tpos_enc", {memory_slots, 1, 1, m}));
        QRV_TRY(auto tproj, layers::Lin<B>::load(p, "obj_ptr_tpos_proj", m, d, device));
        return Medsam2{std::move(trunk),
                       std::move(nk),
                       std::move(head),
                       std::move(menc),
                       std::move(mattn),
                       ops::from_slice<B>(nme, Shape{1, d, 1, 1}, device),
                       ops::from_slice<B>(tpos, Shape{memory_slots, m}, device),
                       std::move(tproj),
                       std::move(image_pos),
                       device,
                       cfg};
    }

    // Neck levels 0 to 2 of the encoder: level 2 is the image embedding, levels 0 and 1 go
    // through the decoder's high-resolution projections.
    SliceFeatures<B> features_from_levels(std::vector<typename B::Tensor> levels) const {
        if (levels.size() < 3) nn::broken_invariant(fmt::format("the neck emitted {} levels", levels.size()));
        levels.resize(3);
        auto hr = sam.mask_decoder.project_high_res(std::move(levels[0]), std::move(levels[1]));
        return {std::move(levels[2]), std::move(hr)};
    }

    // A prepared slice [1, 3, 512, 512] -> its features.
    SliceFeatures<B> encode_slice(typename B::Tensor slice) const {
        auto stages = trunk.forward(std::move(slice), device);
        if (!stages) nn::broken_invariant(fmt::format("{}", stages.error().chain()));
        auto levels = neck.forward(*stages);
        stages->clear();
        return features_from_levels(std::move(levels));
    }

    // The decoder input of a slice decoded without memory: image_embed + no_mem_embed.
    typename B::Tensor without_memory(const SliceFeatures<B>& f) const { return B::add(f.image_embed, no_mem_embed); }

    // The mask [1, 1, 512, 512] itself as the slice's output (logits ±10); only the object
    // pointer comes from the head.
    sam::SamOutput<B> mask_as_output(typename B::Tensor image, const SliceFeatures<B>& f,
                                     typename B::Tensor mask) const {
        const auto values = ops::to_vec<B>(mask);
        bool present = false;
        for (const float v : values)
            if (v > 0.0f) {
                present = true;
                break;
            }
        auto high = B::add_scalar(B::mul_scalar(mask, mask_scale), mask_offset);
        const std::size_t n = prompt::input_size, r = sam::low_res;
        const auto low_v = resample::resize(ops::to_vec<B>(high), {n, n}, {r, r}, resample::Filter::Linear, 0.0, true);
        auto low = ops::from_slice<B>(low_v, Shape{1, 1, r, r}, device);
        auto out = sam.forward(std::move(image), f.high_res_features, {}, std::move(mask), false);
        auto ptr = present ? std::move(out.obj_ptr) : sam.no_obj_ptr;
        const float s = present ? 10.0f : -10.0f;
        return {low,
                low,
                std::move(high),
                ops::from_slice<B>(std::vector<float>{1.0f}, Shape{1, 1}, device),
                std::move(ptr),
                ops::from_slice<B>(std::vector<float>{s}, Shape{1, 1}, device)};
    }
};

}  // namespace qrv::medsam2::model
