/*
 * Predicts four mask volumes and their quality scores from image tokens, prompt embeddings and an
 * optional text embedding. `build` copies the weights, and `forward` only reads them. In `forward`
 * the learned tokens and the sparse prompts form the queries, while the image tokens plus the
 * dense embedding form the keys; the two-way layers update both. The mask rows of the queries then
 * become channel weights for the up-scaled keys. The row order of the queries matters throughout:
 * row 0 serves the scores, rows 1 to 4 the masks, and the prompts follow.
 */
#include "segvol/decoder.hpp"

#include <string>

#include <fmt/format.h>

#include "nn/attention.hpp"
#include "nn/invariant.hpp"
#include "nn/linalg.hpp"

namespace qrv::segvol::decoder {

namespace linalg = nn::linalg;
using nn::params::View;

namespace {

constexpr float kEps = 1e-5f;
// Equals the 8 × 16 × 16 grid into which `forward` folds the keys before up-scaling; the two must
// change together.
constexpr std::size_t kTokens = 2048;

std::vector<float> copy(View v) { return {v.begin(), v.end()}; }

// A linear layer whose bias is required; `missing` is the message when the map has none.
Result<Linear> linear_of(const nn::params::Params& params, const std::string& prefix, std::size_t out, std::size_t in,
                         const std::string& missing) {
    QRV_TRY(const auto l, params.linear_opt(prefix, out, in));
    if (!l.bias) return fail("{}", missing);
    return Linear{copy(l.weight), copy(*l.bias), out};
}

Mat plus(const Mat& a, const Mat& b) {
    Mat r = a;
    r.add_assign(b);
    return r;
}

// The group length is the column count, so each token row is normalised by itself.
void norm_in_place(Mat& m, const Norm& n) { linalg::layer_norm(m.data, m.cols, n.weight, n.bias, kEps); }

}  // namespace

Mat Linear::apply(const Mat& x) const { return linalg::linear(x, weight, out, std::span<const float>(bias)); }

Result<Norm> norm_of(const nn::params::Params& params, std::string_view prefix, std::size_t width) {
    QRV_TRY(const auto n, params.norm(prefix, width));
    return Norm{copy(n.weight), copy(n.bias)};
}

// `rate` shrinks the width inside the attention: from 768, rate 1 keeps 768 and rate 2 gives 384.
// `out_proj` returns to the full width so that callers can add the result to their tokens. `rate`
// must not be 0, and the width has to fit in 16 bits.
Result<Attn> Attn::build(const nn::params::Params& params, std::string_view prefix, std::uint16_t rate,
                         const weights::Sizes& sizes) {
    Attn a;
    const std::size_t w = sizes.width;
    a.internal_dim = static_cast<std::uint16_t>(static_cast<std::uint16_t>(w) / rate);
    a.heads = sizes.decoder_heads;
    const auto proj = [&](std::string_view name, std::size_t out, std::size_t in) {
        return linear_of(params, fmt::format("{}.{}", prefix, name), out, in,
                         fmt::format("{}.{} needs a bias", prefix, name));
    };
    QRV_TRY(a.q_proj, proj("q_proj", a.internal_dim, w));
    QRV_TRY(a.k_proj, proj("k_proj", a.internal_dim, w));
    QRV_TRY(a.v_proj, proj("v_proj", a.internal_dim, w));
    QRV_TRY(a.out_proj, proj("out_proj", w, a.internal_dim));
    return a;
}

// The result has one row per row of `q`; `k` and `v` must have equal row counts, as each key row
// weights the value row of the same index.
Mat Attn::forward(const Mat& q, const Mat& k, const Mat& v) const {
    const Mat o = nn::attention::attention(q_proj.apply(q), k_proj.apply(k), v_proj.apply(v), heads, false);
    return out_proj.apply(o);
}

Result<Mlp> Mlp::build(const nn::params::Params& params, std::string_view prefix,
                       const std::array<std::size_t, 4>& sizes) {
    Mlp m;
    // Layer j maps sizes[j] to sizes[j + 1], so four sizes describe three layers.
    for (std::size_t j = 0; j < 3; ++j) {
        const std::string p = fmt::format("{}.layers.{}", prefix, j);
        QRV_TRY(auto layer, linear_of(params, p, sizes[j + 1], sizes[j], p + " needs a bias"));
        m.layers.push_back(std::move(layer));
    }
    return m;
}

Mat Mlp::forward(const Mat& x) const {
    Mat h = x;
    for (std::size_t j = 0; j < layers.size(); ++j) {
        h = layers[j].apply(h);
        // The last layer gets no ReLU, so outputs can be negative, as mask weights need to be.
        if (j + 1 < layers.size()) linalg::relu(h.data);
    }
    return h;
}

Result<MaskDecoder> MaskDecoder::build(const nn::params::Params& params, const weights::Sizes& sizes) {
    const std::size_t w = sizes.width, up1 = sizes.upscale1(), up2 = sizes.upscale2();
    MaskDecoder m;
    m.sizes = sizes;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string p = fmt::format("mask_decoder.transformer.layers.{}", i);
        Layer l;
        QRV_TRY(l.self_attn, Attn::build(params, p + ".self_attn", 1, sizes));
        QRV_TRY(l.norm1, norm_of(params, p + ".norm1", w));
        QRV_TRY(l.cross_attn_token_to_image, Attn::build(params, p + ".cross_attn_token_to_image", 2, sizes));
        QRV_TRY(l.norm2, norm_of(params, p + ".norm2", w));
        QRV_TRY(l.mlp_lin1, linear_of(params, p + ".mlp.lin1", sizes.decoder_mlp, w, "mlp.lin1 needs a bias"));
        QRV_TRY(l.mlp_lin2, linear_of(params, p + ".mlp.lin2", w, sizes.decoder_mlp, "mlp.lin2 needs a bias"));
        QRV_TRY(l.norm3, norm_of(params, p + ".norm3", w));
        QRV_TRY(l.norm4, norm_of(params, p + ".norm4", w));
        QRV_TRY(l.cross_attn_image_to_token, Attn::build(params, p + ".cross_attn_image_to_token", 2, sizes));
        // Set for layer 0 only; `forward` reads it to pick the form of self-attention.
        l.skip_first_layer_pe = i == 0;
        m.layers.push_back(std::move(l));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // One network per mask token. Each ends at `up2` values, one per channel of the up-scaled
        // features it is multiplied with.
        QRV_TRY(auto mlp,
                Mlp::build(params, fmt::format("mask_decoder.output_hypernetworks_mlps.{}", i), {w, w, w, up2}));
        m.output_hypernetworks_mlps.push_back(std::move(mlp));
    }
    QRV_TRY(m.txt_align,
            linear_of(params, "mask_decoder.txt_align_upscaled_embedding", up2, w, "txt_align needs a bias"));
    QRV_TRY(const auto iou_token, params.get("mask_decoder.iou_token.weight", {1, w}));
    m.iou_token = copy(iou_token);
    QRV_TRY(const auto mask_tokens, params.get("mask_decoder.mask_tokens.weight", {4, w}));
    m.mask_tokens = Mat::from_span(4, w, mask_tokens);
    QRV_TRY(m.final_attn_token_to_image,
            Attn::build(params, "mask_decoder.transformer.final_attn_token_to_image", 2, sizes));
    QRV_TRY(m.norm_final_attn, norm_of(params, "mask_decoder.transformer.norm_final_attn", w));
    // Transposed convolutions hold their weights as input channels, then output channels, the
    // reverse of the linear layers; the bias therefore has the size of the second dimension.
    QRV_TRY(const auto conv1_w, params.get("mask_decoder.output_upscaling.0.weight", {w, up1, 2, 2, 2}));
    m.upscale_conv1_w = copy(conv1_w);
    QRV_TRY(const auto conv1_b, params.get("mask_decoder.output_upscaling.0.bias", {up1}));
    m.upscale_conv1_b = copy(conv1_b);
    // There is a weight and a bias for every channel and voxel of the once-doubled grid, which
    // ties the decoder to an 8 × 16 × 16 token grid.
    QRV_TRY(const auto norm_w, params.get("mask_decoder.output_upscaling.1.weight", {up1, 16, 32, 32}));
    m.upscale_norm_w = copy(norm_w);
    QRV_TRY(const auto norm_b, params.get("mask_decoder.output_upscaling.1.bias", {up1, 16, 32, 32}));
    m.upscale_norm_b = copy(norm_b);
    QRV_TRY(const auto conv2_w, params.get("mask_decoder.output_upscaling.3.weight", {up1, up2, 2, 2, 2}));
    m.upscale_conv2_w = copy(conv2_w);
    QRV_TRY(const auto conv2_b, params.get("mask_decoder.output_upscaling.3.bias", {up2}));
    m.upscale_conv2_b = copy(conv2_b);
    QRV_TRY(m.iou_prediction_head,
            Mlp::build(params, "mask_decoder.iou_prediction_head", {w, sizes.iou_hidden, sizes.iou_hidden, 4}));
    return m;
}

Decoded MaskDecoder::forward(const Mat& image_embedding, const Mat& image_pe, const Mat& sparse, const Act& dense,
                             std::optional<std::span<const float>> text) const {
    const std::size_t w = sizes.width, up2 = sizes.upscale2();
    // The loop that adds the dense embedding indexes by these sizes without a check of its own, so
    // they are settled first.
    nn::check_eq(image_embedding.rows, kTokens, "image tokens");
    nn::check_eq(dense.channels, w, "dense embedding channels");
    nn::check_eq(dense.voxels(), kTokens, "dense embedding voxels");

    // 1-3: tokens, keys with the dense embedding as token rows, queries.
    Mat out_tokens = Mat::from_span(1, w, iou_token);
    // The score token comes first, then the four mask tokens, then the prompts: two sparse prompts
    // give 7 rows. The later row picks rely on this order.
    const Mat tokens = std::move(std::move(out_tokens).vcat(mask_tokens)).vcat(sparse);
    Mat keys = image_embedding;
    for (std::size_t i = 0; i < kTokens; ++i) {
        const auto r = keys.row_mut(i);
        // The dense embedding is stored channel by channel and the keys token by token, so this
        // reads across: channel 3 of voxel 5 is at 3 · 2048 + 5 = 6149.
        for (std::size_t c = 0; c < w; ++c) r[c] += dense.data[c * kTokens + i];
    }
    // `tokens` stays unchanged from here on, since the layers keep adding it to the queries as
    // their position term.
    Mat queries = tokens;

    // 4: the two-way layers.
    for (const Layer& l : layers) {
        // In the first layer the queries still equal `tokens`, so adding the position term would
        // merely double them. The attention result also replaces the queries here instead of being
        // added to them.
        if (l.skip_first_layer_pe) {
            queries = l.self_attn.forward(queries, queries, queries);
        } else {
            // The position term goes into the query and key inputs only; the values stay plain, so
            // positions steer the weights without being mixed into the content.
            const Mat q = plus(queries, tokens);
            queries.add_assign(l.self_attn.forward(q, q, queries));
        }
        norm_in_place(queries, l.norm1);
        queries.add_assign(l.cross_attn_token_to_image.forward(plus(queries, tokens), plus(keys, image_pe), keys));
        norm_in_place(queries, l.norm2);
        Mat hidden = l.mlp_lin1.apply(queries);
        linalg::relu(hidden.data);
        queries.add_assign(l.mlp_lin2.apply(hidden));
        norm_in_place(queries, l.norm3);
        // The roles swap: image tokens now ask and prompt tokens answer. This must follow the
        // query updates, so that the keys read this layer's queries and not the previous ones.
        keys.add_assign(l.cross_attn_image_to_token.forward(plus(keys, image_pe), plus(queries, tokens), queries));
        norm_in_place(keys, l.norm4);
    }
    // 5: the final attention.
    queries.add_assign(final_attn_token_to_image.forward(plus(queries, tokens), plus(keys, image_pe), keys));
    norm_in_place(queries, norm_final_attn);

    // 7: up-scaling of the keys.
    const Act grid = Act::from_tokens(keys, 8, 16, 16);
    Act u1 = nn::tensor::conv_transpose3d_2x(grid, upscale_conv1_w, upscale_conv1_b, sizes.upscale1());
    // The group length is the whole array, so all channels and voxels share one mean and variance,
    // unlike the per-row normalisation of the tokens.
    linalg::layer_norm(u1.data, u1.data.size(), upscale_norm_w, upscale_norm_b, kEps);
    linalg::gelu(u1.data);
    // The second doubling takes 16 × 32 × 32 to 32 × 64 × 64, which is 131,072 voxels per channel.
    Act u2 = nn::tensor::conv_transpose3d_2x(u1, upscale_conv2_w, upscale_conv2_b, up2);
    linalg::gelu(u2.data);
    // Read before the data is moved out; `up` keeps only a flat voxel count, and the result needs
    // the three sides.
    const std::size_t d = u2.d, h = u2.h, wd = u2.w, voxels = u2.voxels();
    const Mat up = Mat::from_vec(up2, voxels, std::move(u2.data));

    // 8-10: hypernetwork rows times the up-scaled features, plus the text similarity.
    Mat hyper = Mat::zeros(0, up2);
    for (std::size_t i = 0; i < 4; ++i) {
        // Row 0 is the score token, so mask i takes row i + 1.
        const Mat row = output_hypernetworks_mlps[i].forward(queries.rows_range(1 + i, 2 + i));
        nn::check_eq(row.cols, up2, "hypernetwork output width");
        hyper = std::move(hyper).vcat(row);
    }
    // Each mask logit is a sum over the channels at one voxel, weighted by that mask's row: [4,
    // up2] times [up2, voxels].
    Mat masks = linalg::matmul(hyper, up);
    if (text) {
        nn::check_eq(text->size(), w, "text embedding width");
        // Brings the text down to `up2` values, so that its product with `up` gives one similarity
        // per voxel.
        const Mat t = txt_align.apply(Mat::from_span(1, w, *text));
        masks.add_assign(linalg::matmul(t, up));
    }
    // 11: quality scores.
    const Mat iou = iou_prediction_head.forward(queries.rows_range(0, 1));

    Decoded out;
    // The rows lie one after another, which `Decoded::mask` counts on: mask 1 starts at value
    // 131,072.
    out.masks.assign(masks.data.begin(), masks.data.end());
    out.count = 4;
    out.d = d;
    out.h = h;
    out.w = wd;
    out.iou.assign(iou.data.begin(), iou.data.end());
    return out;
}

}  // namespace qrv::segvol::decoder
