// The assembled SegVol network: image encoder, prompt encoder and mask decoder, built once per
// run from a weight map (which may be dropped afterwards) and read-only from then on.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/decoder.hpp"
#include "segvol/prompt.hpp"
#include "segvol/vit.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::net {

using nn::tensor::Mat;

// A GPU copy of the image encoder: the same function as `vit::Vit::forward`, or an error.
using GpuEncoder = std::function<Result<Mat>(std::span<const float> image)>;

// The image tokens of one window, with the warning of a GPU encoder that failed on it.
struct Encoded {
    Mat tokens;
    std::optional<std::string> warning;
};

struct SegVolNet {
    vit::Vit vit;
    prompt::PromptEncoder prompt;
    decoder::MaskDecoder decoder;
    Mat dense_pe;    // 2048 × width, the positional encoding of the image-token grid
    GpuEncoder gpu;  // empty unless the caller added the GPU copy of the encoder after `build`

    // The first sub-build error, unchanged.
    static Result<SegVolNet> build(const nn::params::Params& params, const weights::Sizes& sizes = {});
    // 2048 × width image tokens of a 32 × 256 × 256 window: from the GPU encoder when there is
    // one and it succeeds, else from the CPU encoder, with the warning
    // "segvol: GPU encode failed ({}); falling back to the CPU" when the GPU encoder failed. The
    // GPU encoder is tried again on the next call.
    Encoded encode_image(std::span<const float> image) const;
    // One pass: the window and its prompt (voxel coordinates of the window) to mask logits; the
    // warning of `encode_image`, if any, is the result's one warning.
    decoder::Decoded forward(std::span<const float> image, std::span<const prompt::Point> points,
                             std::span<const prompt::Box> boxes, std::optional<std::span<const float>> text) const;
};

}  // namespace qrv::segvol::net
