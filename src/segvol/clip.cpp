/*
 * Turns a structure name into a text embedding. `build` copies the weights out of the map once;
 * after that the const methods change only the cache, which the mutex guards. `encode_structure`
 * looks the name up there and, on a miss, has the sentence tokenised and handed to `encode_ids`.
 * That adds token and position rows, sends the matrix through the layers in order, picks one row
 * and projects it to the output width.
 */
#include "segvol/clip.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nn/attention.hpp"
#include "nn/invariant.hpp"
#include "nn/linalg.hpp"
#include "nn/tensor.hpp"

namespace qrv::segvol::clip {

namespace {

constexpr std::string_view kModel = "text_encoder.clip_text_model.text_model";
constexpr float kEps = 1e-5f;

std::vector<float> copy(std::span<const float> v) { return {v.begin(), v.end()}; }

}  // namespace

Result<Pair> norm(const nn::params::Params& p, std::string_view prefix, std::size_t width) {
    const auto l = p.norm(prefix, width);
    if (!l) return fail(l.error());
    return Pair{copy(l->weight), copy(l->bias)};
}

Result<Pair> pair(const nn::params::Params& p, std::string_view prefix, std::size_t out, std::size_t in) {
    const auto l = p.linear_opt(prefix, out, in);
    if (!l) return fail(l.error());
    if (!l->bias) return fail(ErrorKind::InvalidArgument, "{} needs a bias", prefix);
    return Pair{copy(l->weight), copy(*l->bias)};
}

Result<TextEncoder> TextEncoder::build(const nn::params::Params& p, const Sizes& sizes) {
    const std::size_t w = sizes.width, hidden = sizes.hidden;
    // The zero test has to come first, as a remainder by zero is undefined. A width of 512 with 8
    // heads leaves 64 values to each head.
    if (sizes.heads == 0 || w % sizes.heads != 0)
        return fail(ErrorKind::InvalidArgument, "{} heads do not divide a width of {}", sizes.heads, w);
    TextEncoder e;
    e.sizes_ = sizes;
    e.layers_.reserve(sizes.layers);
    for (std::size_t i = 0; i < sizes.layers; ++i) {
        const std::string pre = fmt::format("{}.encoder.layers.{}", kModel, i);
        Layer l;
        QRV_TRY(l.layer_norm1, norm(p, pre + ".layer_norm1", w));
        QRV_TRY(l.q_proj, pair(p, pre + ".self_attn.q_proj", w, w));
        QRV_TRY(l.k_proj, pair(p, pre + ".self_attn.k_proj", w, w));
        QRV_TRY(l.v_proj, pair(p, pre + ".self_attn.v_proj", w, w));
        QRV_TRY(l.out_proj, pair(p, pre + ".self_attn.out_proj", w, w));
        QRV_TRY(l.layer_norm2, norm(p, pre + ".layer_norm2", w));
        // Sizes go in as output, then input: at the defaults fc1 widens 512 values to 2048 and fc2
        // narrows them again, so that the result can be added to the running tokens.
        QRV_TRY(l.fc1, pair(p, pre + ".mlp.fc1", hidden, w));
        QRV_TRY(l.fc2, pair(p, pre + ".mlp.fc2", w, hidden));
        e.layers_.push_back(std::move(l));
    }
    // One row per vocabulary id, so an id that passes the check in `encode_ids` stays inside the
    // table.
    QRV_TRY(const auto token_embedding,
            p.get(fmt::format("{}.embeddings.token_embedding.weight", kModel), {bpe::VOCAB_SIZE, w}));
    e.token_embedding_ = copy(token_embedding);
    QRV_TRY(const auto position_embedding,
            p.get(fmt::format("{}.embeddings.position_embedding.weight", kModel), {CLIP_MAX_POSITIONS, w}));
    e.position_embedding_ = copy(position_embedding);
    QRV_TRY(e.final_layer_norm_, norm(p, fmt::format("{}.final_layer_norm", kModel), w));
    QRV_TRY(e.dim_align_, pair(p, "text_encoder.dim_align", sizes.embed, w));
    return e;
}

// Written by hand because a mutex cannot be moved: the new encoder gets a fresh one. The cache is
// moved in the body, under the lock of `o`; the weights are moved before that lock is taken, so no
// other thread may be encoding with `o` at the time.
TextEncoder::TextEncoder(TextEncoder&& o) noexcept
    : sizes_(o.sizes_),
      token_embedding_(std::move(o.token_embedding_)),
      position_embedding_(std::move(o.position_embedding_)),
      layers_(std::move(o.layers_)),
      final_layer_norm_(std::move(o.final_layer_norm_)),
      dim_align_(std::move(o.dim_align_)) {
    std::lock_guard lock(o.mutex_);
    cache_ = std::move(o.cache_);
}

std::vector<float> TextEncoder::encode_ids(std::span<const std::uint32_t> ids) const {
    using nn::linalg::linear;
    using nn::tensor::Mat;
    if (ids.empty() || ids.size() > CLIP_MAX_POSITIONS)
        nn::broken_invariant("assertion failed: !ids.is_empty() && ids.len() <= CLIP_MAX_POSITIONS");
    const std::size_t n = ids.size();
    const std::size_t w = sizes_.width;
    Mat x = Mat::zeros(n, w);
    for (std::size_t t = 0; t < n; ++t) {
        if (ids[t] >= bpe::VOCAB_SIZE) nn::broken_invariant("token id outside the embedding");
        // The table is flat, so a row starts at id times width: at width 512, id 49406 starts at
        // value 25,295,872.
        const float* tok = token_embedding_.data() + static_cast<std::size_t>(ids[t]) * w;
        const float* pos = position_embedding_.data() + t * w;
        auto row = x.row_mut(t);
        for (std::size_t c = 0; c < w; ++c) row[c] = tok[c] + pos[c];
    }
    // Each half of a layer normalises a copy `h` and adds its result to `x`, so `x` itself is not
    // normalised until the last layer is done.
    for (const Layer& l : layers_) {
        Mat h = x;
        nn::linalg::layer_norm(h.data, w, l.layer_norm1.weight, l.layer_norm1.bias, kEps);
        const Mat q = linear(h, l.q_proj.weight, w, std::span<const float>(l.q_proj.bias));
        const Mat k = linear(h, l.k_proj.weight, w, std::span<const float>(l.k_proj.bias));
        const Mat v = linear(h, l.v_proj.weight, w, std::span<const float>(l.v_proj.bias));
        const Mat a = nn::attention::attention(q, k, v, sizes_.heads, true);
        x.add_assign(linear(a, l.out_proj.weight, w, std::span<const float>(l.out_proj.bias)));
        // Copied afresh because `x` now holds the attention result, which the second half has to
        // see.
        h = x;
        nn::linalg::layer_norm(h.data, w, l.layer_norm2.weight, l.layer_norm2.bias, kEps);
        Mat f = linear(h, l.fc1.weight, sizes_.hidden, std::span<const float>(l.fc1.bias));
        nn::linalg::quick_gelu(f.data);
        x.add_assign(linear(f, l.fc2.weight, w, std::span<const float>(l.fc2.bias)));
    }
    nn::linalg::layer_norm(x.data, w, final_layer_norm_.weight, final_layer_norm_.bias, kEps);
    // The last position of the largest id: the end of text in the tokeniser's lists.
    std::size_t at = 0;
    // The `>=` lets a later equal id win: for 49406, 5, 49407, 49407 the index goes 0, 0, 2, 3.
    for (std::size_t t = 1; t < n; ++t)
        if (ids[t] >= ids[at]) at = t;
    const Mat pooled = x.rows_range(at, at + 1);
    Mat out = linear(pooled, dim_align_.weight, sizes_.embed, std::span<const float>(dim_align_.bias));
    return {out.data.begin(), out.data.end()};
}

std::vector<float> TextEncoder::encode_structure(const bpe::Bpe& tokenizer, std::string_view name) const {
    std::string key(name);
    // Only ASCII capitals change. The bytes of longer UTF-8 characters lie outside A to Z and pass
    // through, so "Liver" and "liver" share one entry.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    {
        // The lock ends with this block, so a slow encoding does not hold up other threads. On a
        // hit the vector is copied out while the lock is still held.
        std::lock_guard lock(mutex_);
        if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    const auto ids = tokenizer.encode(fmt::format("A computerized tomography of a {}.", name));
    std::vector<float> emb = encode_ids(ids);
    std::lock_guard lock(mutex_);
    // Two threads that miss on the same name both compute it, and the later one replaces the
    // entry. `emb` is copied into the cache because it is also the return value.
    cache_.insert_or_assign(std::move(key), emb);
    return emb;
}

}  // namespace qrv::segvol::clip
