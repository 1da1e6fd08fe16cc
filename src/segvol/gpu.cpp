/*
 * Runs the image encoder's transformer on the GPU. `create` uploads the weights once, with linear
 * weights transposed for row-times-matrix products. `forward` cuts the volume into patches on the
 * CPU, uploads them, adds the position embedding, passes the tokens through each block in turn,
 * and reads the normalised result back as a matrix. Upload failures in `create` become error
 * results, and `forward` does its work inside `guarded`.
 */
#include "segvol/gpu.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "nn/device.hpp"
#include "nn/gpu_transformer.hpp"
#include "segvol/vit.hpp"

namespace qrv::segvol::gpu {

namespace g = nn::gpu;

// The two leading ones let a single row broadcast over every token of a [1, tokens, width] tensor.
Tensor upload_row(const std::shared_ptr<g::Device>& device, std::span<const float> values) {
    return g::upload(device, values, {1, 1, values.size()});
}

// The map stores linear weights as [out, in], while the GPU code multiplies token rows from the
// left and needs [in, out]. For 2 rows and 3 columns, the value at row 0, column 2 moves from
// index 2 to index 2 · 2 + 0 = 4.
Tensor upload_weight_t(const std::shared_ptr<g::Device>& device, std::span<const float> w, std::size_t rows,
                       std::size_t cols) {
    std::vector<float> t(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) t[j * rows + i] = w[i * cols + j];
    return g::upload(device, t, {cols, rows});
}

// Normalises over the last axis. The means keep that axis at length 1 so that they broadcast
// against `x`, and the small term under the root prevents a division by zero when a row is
// constant.
Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b) {
    const std::size_t axis = x.shape.size() - 1;
    const Tensor mean = g::mean_keep(x, axis);
    const Tensor c = g::sub(x, mean);
    const Tensor var = g::mean_keep(g::pow_scalar(c, 2.0f), axis);
    return g::add(g::mul(g::div(c, g::sqrt(g::add_scalar(var, 1e-5f))), w), b);
}

Result<GpuVit> GpuVit::create(const nn::device::GpuContext& context, const nn::params::Params& params,
                              const weights::Sizes& sizes) {
    const std::shared_ptr<g::Device>& device = context.device();
    const std::size_t w = sizes.width;
    GpuVit v;
    v.sizes_ = sizes;
    v.device_ = device;
    try {
        const std::string patch = "image_encoder.patch_embedding";
        QRV_TRY(const auto pe, params.linear_opt(patch + ".patch_embeddings.1", w, vit::kPatchValues));
        QRV_TRY(const auto pos, params.get(patch + ".position_embeddings", {1, vit::kTokens, w}));
        for (std::size_t i = 0; i < sizes.vit_depth; ++i) {
            const std::string p = fmt::format("image_encoder.blocks.{}", i);
            QRV_TRY(const auto n1, params.norm(p + ".norm1", w));
            QRV_TRY(const auto n2, params.norm(p + ".norm2", w));
            QRV_TRY(const auto qkv, params.linear_opt(p + ".attn.qkv", 3 * w, w));
            // `block` adds no bias after the qkv product, so a bias in the map would be dropped
            // silently; refusing it keeps the results right.
            if (qkv.bias) return fail("{}.attn.qkv has a bias; this is not the network this port implements", p);
            QRV_TRY(const auto out, params.linear_opt(p + ".attn.out_proj", w, w));
            QRV_TRY(const auto l1, params.linear_opt(p + ".mlp.linear1", sizes.vit_mlp, w));
            QRV_TRY(const auto l2, params.linear_opt(p + ".mlp.linear2", w, sizes.vit_mlp));
            GBlock b;
            b.norm1_w = upload_row(device, n1.weight);
            b.norm1_b = upload_row(device, n1.bias);
            b.qkv_w = upload_weight_t(device, qkv.weight, 3 * w, w);
            b.out_w = upload_weight_t(device, out.weight, w, w);
            // The bias is optional in the loaded layer, so it is tested before it is dereferenced;
            // the other layers follow the same order.
            if (!out.bias) return fail("attn.out_proj needs a bias");
            b.out_b = upload_row(device, *out.bias);
            b.norm2_w = upload_row(device, n2.weight);
            b.norm2_b = upload_row(device, n2.bias);
            b.lin1_w = upload_weight_t(device, l1.weight, sizes.vit_mlp, w);
            if (!l1.bias) return fail("mlp.linear1 needs a bias");
            b.lin1_b = upload_row(device, *l1.bias);
            b.lin2_w = upload_weight_t(device, l2.weight, w, sizes.vit_mlp);
            if (!l2.bias) return fail("mlp.linear2 needs a bias");
            b.lin2_b = upload_row(device, *l2.bias);
            v.blocks_.push_back(std::move(b));
        }
        QRV_TRY(const auto norm, params.norm("image_encoder.norm", w));
        v.patch_w_ = upload_weight_t(device, pe.weight, w, vit::kPatchValues);
        if (!pe.bias) return fail("patch embedding needs a bias");
        v.patch_b_ = upload_row(device, *pe.bias);
        v.pos_ = g::upload(device, pos, {1, vit::kTokens, w});
        v.norm_w_ = upload_row(device, norm.weight);
        v.norm_b_ = upload_row(device, norm.bias);
    } catch (const g::Failure& e) {
        return fail("GPU upload failed: {}", e.what());
    }
    return v;
}

Tensor GpuVit::block(const GBlock& b, const Tensor& x) const {
    // The strides below assume that the heads divide the width exactly.
    const std::size_t w = sizes_.width, heads = sizes_.vit_heads, dh = w / heads, n = vit::kTokens;
    const Tensor h = layer_norm(x, b.norm1_w, b.norm1_b);
    const Tensor qkv = g::matmul(h, b.qkv_w);  // [1, n, 3w]
    // All heads at once: scores [heads, n, n] = q_h · k_hᵀ / √dh, read in place from qkv.
    Tensor scores = g::empty(device_, {heads, n, n});
    // Each brace gives start, step per head, step per row and step per column. The key swaps the
    // last two steps and is thus read transposed, without a copy. With w = 768 and dh = 64, head 2
    // of token 5 has its query at 2 · 64 + 5 · 2304 = 11,648 and its key 768 further on.
    g::strided_matmul(qkv, {0, dh, 3 * w, 1}, qkv, {w, dh, 1, 3 * w}, scores, {0, n * n, n, 1}, heads, n, n, dh,
                      1.0f / std::sqrt(static_cast<float>(dh)));
    const Tensor p = g::softmax_last(scores);
    Tensor o = g::empty(device_, {1, n, w});
    // Values start at 2w, after queries and keys. The output steps by dh per head, so the heads
    // land side by side in each token's row and need no joining step.
    g::strided_matmul(p, {0, n * n, n, 1}, qkv, {2 * w, dh, 3 * w, 1}, o, {0, dh, w, 1}, heads, n, dh, n, 1.0f);
    const Tensor x1 = g::add(x, g::add(g::matmul(o, b.out_w), b.out_b));
    const Tensor h2 = layer_norm(x1, b.norm2_w, b.norm2_b);
    const Tensor m = g::gelu(g::add(g::matmul(h2, b.lin1_w), b.lin1_b));
    return g::add(x1, g::add(g::matmul(m, b.lin2_w), b.lin2_b));
}

Result<Mat> GpuVit::forward(std::span<const float> volume) const {
    return nn::device::guarded([&]() -> Result<Mat> {
        const std::size_t w = sizes_.width;
        const Mat tokens = vit::Vit::patchify(volume);
        const Tensor t = g::upload(device_, tokens.data, {1, vit::kTokens, vit::kPatchValues});
        Tensor x = g::add(g::add(g::matmul(t, patch_w_), patch_b_), pos_);
        // The blocks run in the order `create` loaded them, each taking the previous one's output.
        for (const GBlock& b : blocks_) x = block(b, x);
        x = layer_norm(x, norm_w_, norm_b_);
        std::vector<float> values = g::read(x);
        // Runs before the length check, so a filter that changes the number of values is caught as
        // well.
        if (filter_) filter_(values);
        // Checked before the matrix is built, so a short or long read becomes an error result.
        if (values.size() != vit::kTokens * w)
            return fail("GPU returned {} values, expected {}", values.size(), vit::kTokens * w);
        return Mat::from_span(vit::kTokens, w, values);
    });
}

}  // namespace qrv::segvol::gpu
