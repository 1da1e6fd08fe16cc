/*
 * Loads the weights of a vision transformer and runs it on one volume. Building checks every
 * lookup before the result is returned, so a caller gets either a complete encoder or an error.
 * The forward pass cuts the volume into patch rows, projects them to the token width, adds the
 * position table and passes the tokens through the blocks in order. Row r stands for the same
 * patch from patchify to the output, which is why the position table can be added row by row.
 */
#include "segvol/vit.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/par.hpp"
#include "nn/attention.hpp"
#include "nn/invariant.hpp"
#include "nn/linalg.hpp"

namespace qrv::segvol::vit {

namespace linalg = nn::linalg;
using nn::params::View;

namespace {

std::vector<float> copy(View v) { return {v.begin(), v.end()}; }

constexpr float kEps = 1e-5f;

}  // namespace

Result<Vit> Vit::build(const nn::params::Params& params, const weights::Sizes& sizes) {
    const std::size_t w = sizes.width;
    const std::string patch = "image_encoder.patch_embedding";
    QRV_TRY_CTX(const auto pe, params.linear_opt(patch + ".patch_embeddings.1", w, kPatchValues), "patch embedding");
    QRV_TRY(const View pos, params.get(patch + ".position_embeddings", {1, kTokens, w}));
    Vit vit;
    vit.sizes = sizes;
    vit.blocks.reserve(sizes.vit_depth);
    for (std::size_t i = 0; i < sizes.vit_depth; ++i) {
        const std::string p = fmt::format("image_encoder.blocks.{}", i);
        QRV_TRY(const auto n1, params.norm(p + ".norm1", w));
        QRV_TRY(const auto n2, params.norm(p + ".norm2", w));
        QRV_TRY(const auto qkv, params.linear_opt(p + ".attn.qkv", 3 * w, w));
        // Forward multiplies by this weight alone, so a bias in the checkpoint would otherwise be
        // dropped silently and the tokens would differ.
        if (qkv.bias)
            return fail(
                "{}.attn.qkv has a bias; MONAI's SABlock builds it with bias=False, so this checkpoint is not "
                "the network this port implements",
                p);
        QRV_TRY(const auto out, params.linear_opt(p + ".attn.out_proj", w, w));
        QRV_TRY(const auto l1, params.linear_opt(p + ".mlp.linear1", sizes.vit_mlp, w));
        QRV_TRY(const auto l2, params.linear_opt(p + ".mlp.linear2", w, sizes.vit_mlp));
        // linear_opt leaves the bias optional, so these checks must stay ahead of the dereferences
        // in the push_back below.
        if (!out.bias) return fail("attn.out_proj needs a bias");
        if (!l1.bias) return fail("mlp.linear1 needs a bias");
        if (!l2.bias) return fail("mlp.linear2 needs a bias");
        vit.blocks.push_back(Block{copy(n1.weight), copy(n1.bias), copy(qkv.weight), copy(out.weight), copy(*out.bias),
                                   copy(n2.weight), copy(n2.bias), copy(l1.weight), copy(*l1.bias), copy(l2.weight),
                                   copy(*l2.bias)});
    }
    QRV_TRY(const auto norm, params.norm("image_encoder.norm", w));
    if (!pe.bias) return fail("patch embedding needs a bias");
    vit.patch_w = copy(pe.weight);
    vit.patch_b = copy(*pe.bias);
    vit.pos = Mat::from_span(kTokens, w, pos);
    vit.norm_w = copy(norm.weight);
    vit.norm_b = copy(norm.bias);
    return vit;
}

Mat Vit::patchify(std::span<const float> volume) {
    if (volume.size() != kVolumeValues)
        nn::broken_invariant(fmt::format("the image encoder only accepts a [32, 256, 256] volume: {} != {}",
                                         volume.size(), kVolumeValues));
    Mat out = Mat::zeros(kTokens, kPatchValues);
    // Rows can be filled in parallel because each index writes only its own row.
    par::for_each_index(kTokens, [&](std::size_t r) {
        // Splits the row number into patch coordinates: r = 273 gives gz = 1, gy = 1, gx = 1.
        const std::size_t gz = r / 256, gy = (r / 16) % 16, gx = r % 16;
        const std::span<float> row = out.row_mut(r);
        for (std::size_t dz = 0; dz < 4; ++dz)
            for (std::size_t dy = 0; dy < 16; ++dy) {
                // One run of 16 neighbouring values along the last axis. For r = 273 with dz = dy
                // = 0 it starts at 4 · 65536 + 16 · 256 + 16 = 266256. The 4 · 16 runs of a patch
                // fill its 1024 columns.
                const auto src = volume.subspan((4 * gz + dz) * 65536 + (16 * gy + dy) * 256 + 16 * gx, 16);
                std::copy(src.begin(), src.end(), row.subspan((dz * 16 + dy) * 16, 16).begin());
            }
    });
    return out;
}

Mat split_cols(const Mat& m, std::size_t start, std::size_t width) {
    // Checked once up front, so that no row slice in the parallel loop can run past the columns.
    if (start + width > m.cols)
        nn::broken_invariant(fmt::format("columns {}..{} outside a matrix of {}", start, start + width, m.cols));
    Mat out = Mat::zeros(m.rows, width);
    par::for_each_index(m.rows, [&](std::size_t r) {
        const auto src = m.row(r).subspan(start, width);
        std::copy(src.begin(), src.end(), out.row_mut(r).begin());
    });
    return out;
}

Mat Vit::forward(std::span<const float> volume) const {
    const std::size_t w = sizes.width;
    Mat x = linalg::linear(patchify(volume), patch_w, w, std::span<const float>(patch_b));
    x.add_assign(pos);
    for (const Block& b : blocks) {
        // layer_norm works in place, so it gets a copy; x stays unnormalised as the residual that
        // the block's output is added to.
        Mat h = x;
        linalg::layer_norm(h.data, w, b.norm1_w, b.norm1_b, kEps);
        const Mat qkv = linalg::linear(h, b.qkv_w, 3 * w);
        // The 3 · width columns hold queries, keys and values side by side: at width 768 they
        // start at columns 0, 768 and 1536.
        const Mat a = nn::attention::attention(split_cols(qkv, 0, w), split_cols(qkv, w, w), split_cols(qkv, 2 * w, w),
                                               sizes.vit_heads, false);
        x.add_assign(linalg::linear(a, b.out_w, w, std::span<const float>(b.out_b)));
        // Copied again after the attention result was added, so the feed-forward half sees the
        // updated tokens.
        h = x;
        linalg::layer_norm(h.data, w, b.norm2_w, b.norm2_b, kEps);
        Mat m = linalg::linear(h, b.lin1_w, sizes.vit_mlp, std::span<const float>(b.lin1_b));
        linalg::gelu(m.data);
        x.add_assign(linalg::linear(m, b.lin2_w, w, std::span<const float>(b.lin2_b)));
    }
    // The blocks normalise only their inputs, so the sum they leave is normalised once here.
    linalg::layer_norm(x.data, w, norm_w, norm_b, kEps);
    return x;
}

}  // namespace qrv::segvol::vit
