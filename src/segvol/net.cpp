/*
 * Builds the three network parts from one weight map and runs a window through them: image to
 * tokens, prompts to embeddings, and both to the decoder.
 */
#include "segvol/net.hpp"

#include <fmt/format.h>

#include "nn/device.hpp"

namespace qrv::segvol::net {

Result<SegVolNet> SegVolNet::build(const nn::params::Params& params, const weights::Sizes& sizes) {
    SegVolNet n;
    QRV_TRY(n.prompt, prompt::PromptEncoder::build(params, sizes));
    // Taken from the prompt encoder, so it must follow that build; `forward` then reuses it for
    // each window.
    n.dense_pe = n.prompt.dense_pe();
    QRV_TRY(n.vit, vit::Vit::build(params, sizes));
    QRV_TRY(n.decoder, decoder::MaskDecoder::build(params, sizes));
    return n;
}

Encoded SegVolNet::encode_image(std::span<const float> image) const {
    Encoded out;
    if (gpu) {
        auto tokens = nn::device::guarded([&] { return gpu(image); });
        // Success skips the CPU encoder. An error becomes a warning, and control falls through to
        // `vit.forward`.
        if (tokens) {
            out.tokens = std::move(*tokens);
            return out;
        }
        Error e = std::move(tokens.error());
        e.context("GPU image encoder");
        out.warning = fmt::format("segvol: GPU encode failed ({:#}); falling back to the CPU", e);
    }
    out.tokens = vit.forward(image);
    return out;
}

decoder::Decoded SegVolNet::forward(std::span<const float> image, std::span<const prompt::Point> points,
                                    std::span<const prompt::Box> boxes,
                                    std::optional<std::span<const float>> text) const {
    Encoded emb = encode_image(image);
    const prompt::Prompts p = prompt.encode(points, boxes, text);
    decoder::Decoded out = decoder.forward(emb.tokens, dense_pe, p.sparse, p.dense, text);
    // Added after decoding because the warning travels in the decoder's result.
    if (emb.warning) out.warnings.push_back(std::move(*emb.warning));
    return out;
}

}  // namespace qrv::segvol::net
