// The CLIP text encoder of SegVol: a structure name, placed in a fixed sentence and tokenised,
// becomes the 768-value text embedding that the prompt encoder and mask decoder read. Twelve
// pre-norm transformer blocks of width 512 on the CPU kit (at the published sizes), pooled at the
// end-of-text token and projected to the decoder's width; embeddings of names already seen come
// from a cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "segvol/bpe.hpp"

namespace qrv::segvol::clip {

inline constexpr std::size_t CLIP_MAX_POSITIONS = 77;

// The layer sizes of the text encoder. Production uses the published values (the defaults); the
// tests run a narrow stand-in through the same code. The vocabulary and the 77 positions are fixed.
struct Sizes {
    std::size_t width = 512;    // token width of the transformer
    std::size_t hidden = 2048;  // MLP hidden width
    std::size_t heads = 8;
    std::size_t layers = 12;
    std::size_t embed = 768;  // output width (`dim_align`), the decoder's width
};

// A layer's owned weight and bias.
struct Pair {
    std::vector<float> weight;
    std::vector<float> bias;
};

struct Layer {
    Pair layer_norm1, q_proj, k_proj, v_proj, out_proj, layer_norm2, fc1, fc2;
};

// A normalisation of width `width` under `prefix`, copied out of the weight map.
Result<Pair> norm(const nn::params::Params& p, std::string_view prefix, std::size_t width);
// A linear layer under `prefix`, copied; a missing bias fails with "{prefix} needs a bias".
Result<Pair> pair(const nn::params::Params& p, std::string_view prefix, std::size_t out, std::size_t in);

class TextEncoder {
public:
    // Reads the text transformer and "text_encoder.dim_align" from the SegVol weight map; the
    // map may be dropped afterwards.
    static Result<TextEncoder> build(const nn::params::Params& p, const Sizes& sizes = {});

    TextEncoder(TextEncoder&& other) noexcept;
    TextEncoder& operator=(TextEncoder&&) = delete;

    // The embedding of 1 … 77 ids, each below 49408 (anything else stops the process).
    std::vector<float> encode_ids(std::span<const std::uint32_t> ids) const;
    // The embedding of "A computerized tomography of a {name}.", cached under the name with ASCII
    // capitals made small. Safe to call from several threads at once.
    std::vector<float> encode_structure(const bpe::Bpe& tokenizer, std::string_view name) const;

private:
    TextEncoder() = default;

    Sizes sizes_;
    std::vector<float> token_embedding_;     // [49408 × width]
    std::vector<float> position_embedding_;  // [77 × width]
    std::vector<Layer> layers_;
    Pair final_layer_norm_;
    Pair dim_align_;  // [embed × width], [embed]
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::vector<float>> cache_;
};

}  // namespace qrv::segvol::clip
