// The assembled SegVol network: image encoder, prompt encoder and mask decoder, built once per
// run from a weight map (which may be dropped afterwards) and read-only from then on.
#pragma once

#include <optional>
#include <span>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/decoder.hpp"
#include "segvol/prompt.hpp"
#include "segvol/vit.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::net {

using nn::tensor::Mat;

struct SegVolNet {
    vit::Vit vit;
    prompt::PromptEncoder prompt;
    decoder::MaskDecoder decoder;
    Mat dense_pe;  // 2048 × width, the positional encoding of the image-token grid

    // The first sub-build error, unchanged.
    static Result<SegVolNet> build(const nn::params::Params& params, const weights::Sizes& sizes = {});
    // 2048 × width image tokens of a 32 × 256 × 256 window.
    Mat encode_image(std::span<const float> image) const;
    // One pass: the window and its prompt (voxel coordinates of the window) to mask logits.
    decoder::Decoded forward(std::span<const float> image, std::span<const prompt::Point> points,
                             std::span<const prompt::Box> boxes, std::optional<std::span<const float>> text) const;
};

}  // namespace qrv::segvol::net
