#include "segvol/net.hpp"

namespace qrv::segvol::net {

Result<SegVolNet> SegVolNet::build(const nn::params::Params& params, const weights::Sizes& sizes) {
    SegVolNet n;
    n.prompt = QRV_TRY(prompt::PromptEncoder::build(params, sizes));
    n.dense_pe = n.prompt.dense_pe();
    n.vit = QRV_TRY(vit::Vit::build(params, sizes));
    n.decoder = QRV_TRY(decoder::MaskDecoder::build(params, sizes));
    return n;
}

Mat SegVolNet::encode_image(std::span<const float> image) const { return vit.forward(image); }

decoder::Decoded SegVolNet::forward(std::span<const float> image, std::span<const prompt::Point> points,
                                    std::span<const prompt::Box> boxes,
                                    std::optional<std::span<const float>> text) const {
    const Mat emb = encode_image(image);
    const prompt::Prompts p = prompt.encode(points, boxes, text);
    return decoder.forward(emb, dense_pe, p.sparse, p.dense, text);
}

}  // namespace qrv::segvol::net
