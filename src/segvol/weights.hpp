// The SegVol weights: the published checkpoint, converted once into the weight cache of the model
// folder, and the layer sizes of the network built from them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "store/download.hpp"

namespace qrv::segvol::weights {

// The layer sizes of the network. Production uses the published values (the defaults); the
// tests run narrow stand-ins through the same code. The geometry is not here: the 32 × 256 × 256
// input, its 4 × 16 × 16 patches and the 8 × 16 × 16 token grid are fixed.
struct Sizes {
    std::size_t width = 768;          // image tokens, prompt tokens and decoder tokens
    std::size_t vit_depth = 12;       // transformer blocks of the image encoder
    std::size_t vit_heads = 12;       // its attention heads
    std::size_t vit_mlp = 3072;       // its MLP hidden width
    std::size_t decoder_heads = 8;    // attention heads of the mask decoder
    std::size_t decoder_mlp = 2048;   // hidden width of the decoder layers' feed-forward
    std::size_t iou_hidden = 256;     // hidden width of the quality-score head

    std::size_t upscale1() const { return width / 4; }  // channels after the first up-scaling
    std::size_t upscale2() const { return width / 8; }  // channels after the second
};

inline constexpr std::string_view kCacheFile = "segvol.safetensors";
inline constexpr std::string_view kCheckpointFile = "pytorch_model.bin";

// The published checkpoint on the model host `hub` (a setting; tests serve it on loopback).
nn::cache::RemoteFile checkpoint_file(std::string_view hub = nn::cache::kDefaultHub);

// The conversion rules of the SegVol family: root state dictionary, "model." dropped from names,
// mask-downscaling and non-float entries left out, label "SegVol".
nn::cache::ConvertSpec convert_spec();

// The weight map from folder/"segvol.safetensors", converting folder/"pytorch_model.bin" first
// (downloaded from `hub` when missing) when there is no cache yet. Errors pass through unchanged.
Result<nn::cache::WeightMap> load(const std::filesystem::path& folder, progress::ProgressSink& progress,
                                  std::string_view hub = nn::cache::kDefaultHub);

// Whether folder/"segvol.safetensors" is a regular file (links followed); never fails.
bool is_ready(const std::filesystem::path& folder);

}  // namespace qrv::segvol::weights
