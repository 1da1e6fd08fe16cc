/*
 * Builds a prompt encoder from a parameter map and encodes prompts with it. The build step has to
 * succeed first, because the other methods slice its vectors by the width it sets. Prompt
 * positions and the image-token grid both end in the same Fourier step with the same matrix, so
 * their encodings are comparable. Encoding prompts adds a learned vector to each position row,
 * according to the kind of token, and stacks the rows into one matrix. The methods are const and
 * keep no state between calls.
 */
#include "segvol/prompt.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "nn/invariant.hpp"
#include "nn/linalg.hpp"

namespace qrv::segvol::prompt {

namespace {

constexpr float kTwoPi = 6.2831855f;

// Adds over the shorter of the two lengths, so a size mismatch leaves the tail of the row
// unchanged and raises no error.
void add_to(std::span<float> row, std::span<const float> e) {
    const std::size_t n = std::min(row.size(), e.size());
    for (std::size_t i = 0; i < n; ++i) row[i] += e[i];
}

}  // namespace

Result<PromptEncoder> PromptEncoder::build(const nn::params::Params& params, const weights::Sizes& sizes) {
    const std::size_t w = sizes.width, half = w / 2;
    PromptEncoder p;
    p.width = w;
    QRV_TRY_CTX(const auto g, params.get("prompt_encoder.pe_layer.positional_encoding_gaussian_matrix", {3, half}),
                "the Fourier buffer is a registered buffer and must be in the checkpoint");
    p.gaussian.resize(half * 3);
    // The checkpoint stores [3, half], while the linear call in pe_encoding takes weights as [out,
    // in], hence the transpose: with half = 384, element (j = 2, k = 1) is read from g[386] and
    // stored at 7.
    for (std::size_t j = 0; j < half; ++j)
        for (std::size_t k = 0; k < 3; ++k) p.gaussian[j * 3 + k] = g[k * half + j];
    p.point_embeddings.reserve(4 * w);
    // The append order matters: encode finds vector i at offset i · width.
    for (int i = 0; i < 4; ++i) {
        QRV_TRY(const auto e, params.get(fmt::format("prompt_encoder.point_embeddings.{}.weight", i), {1, w}));
        p.point_embeddings.insert(p.point_embeddings.end(), e.begin(), e.end());
    }
    QRV_TRY(const auto na, params.get("prompt_encoder.not_a_point_embed.weight", {1, w}));
    p.not_a_point_embed.assign(na.begin(), na.end());
    QRV_TRY(const auto nm, params.get("prompt_encoder.no_mask_embed.weight", {1, w}));
    p.no_mask_embed.assign(nm.begin(), nm.end());
    return p;
}

// Maps [0, 1] to [-1, 1], projects without a bias, then writes sines to the first half of the
// columns and cosines to the second. The point (0.5, 0.5, 0.5) becomes zero and so encodes to
// zeros followed by ones.
Mat PromptEncoder::pe_encoding(const Mat& coords) const {
    nn::check_eq(coords.cols, 3, "coordinates have 3 columns");
    Mat u = coords;
    for (float& v : u.data) v = 2.0f * v - 1.0f;
    const std::size_t half = width / 2;
    const Mat p = nn::linalg::linear(u, gaussian, half);
    Mat out = Mat::zeros(coords.rows, width);
    for (std::size_t i = 0; i < coords.rows; ++i) {
        const auto src = p.row(i);
        const auto dst = out.row_mut(i);
        for (std::size_t j = 0; j < half; ++j) {
            const float a = kTwoPi * src[j];
            dst[j] = std::sin(a);
            dst[half + j] = std::cos(a);
        }
    }
    return out;
}

Mat PromptEncoder::encode_coords(const Mat& coords) const {
    Mat c = coords;
    for (std::size_t i = 0; i < c.rows; ++i) {
        const auto r = c.row_mut(i);
        r[0] *= 0.00390625f;
        r[1] *= 0.03125f;
        r[2] *= 0.00390625f;
    }
    return pe_encoding(c);
}

Mat PromptEncoder::dense_pe() const {
    Mat c = Mat::zeros(2048, 3);
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 16; ++j)
            for (std::size_t k = 0; k < 16; ++k) {
                // Each coordinate is the centre of its cell as a fraction of the grid: j = 0 gives
                // 0.03125 and i = 7 gives 0.9375. These are fractions already, so they go straight
                // to pe_encoding and skip the scaling in encode_coords.
                const auto r = c.row_mut(i * 256 + j * 16 + k);
                r[0] = (static_cast<float>(j) + 0.5f) / 16.0f;
                r[1] = (static_cast<float>(i) + 0.5f) / 8.0f;
                r[2] = (static_cast<float>(k) + 0.5f) / 16.0f;
            }
    return pe_encoding(c);
}

Prompts PromptEncoder::encode(std::span<const Point> points, std::span<const Box> boxes,
                              std::optional<std::span<const float>> text) const {
    const std::size_t w = width;
    const auto embed = [&](std::size_t i) { return std::span<const float>(point_embeddings).subspan(i * w, w); };
    Mat sparse = Mat::zeros(0, w);
    if (!points.empty()) {
        // A padding point is appended only when there are clicks but no boxes: two clicks alone
        // give three rows, two clicks with a box give two plus the box corners.
        const bool pad = boxes.empty();
        const std::size_t n = points.size() + (pad ? 1 : 0);
        Mat c = Mat::zeros(n, 3);
        std::vector<std::int8_t> labels;
        labels.reserve(n);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The half shift moves a voxel index to the centre of that voxel.
            for (std::size_t k = 0; k < 3; ++k) c.row_mut(i)[k] = points[i].coords[k] + 0.5f;
            labels.push_back(points[i].label);
        }
        if (pad) {
            for (std::size_t k = 0; k < 3; ++k) c.row_mut(n - 1)[k] = 0.5f;
            labels.push_back(-1);
        }
        Mat rows = encode_coords(c);
        for (std::size_t i = 0; i < n; ++i) {
            const auto r = rows.row_mut(i);
            if (labels[i] == 0) {
                add_to(r, embed(0));
            } else if (labels[i] == -1) {
                // The positional encoding is wiped first, so every padding row is the same vector
                // whatever its coordinates were.
                std::fill(r.begin(), r.end(), 0.0f);
                add_to(r, not_a_point_embed);
            } else {
                add_to(r, embed(1));
            }
        }
        sparse = std::move(sparse).vcat(rows);
    }
    if (!boxes.empty()) {
        Mat c = Mat::zeros(2 * boxes.size(), 3);
        for (std::size_t b = 0; b < boxes.size(); ++b)
            for (std::size_t k = 0; k < 3; ++k) {
                c.row_mut(2 * b)[k] = boxes[b][k] + 0.5f;
                c.row_mut(2 * b + 1)[k] = boxes[b][3 + k] + 0.5f;
            }
        Mat rows = encode_coords(c);
        // Corners were written in pairs, so even rows are first corners and odd rows second
        // corners.
        for (std::size_t i = 0; i < rows.rows; ++i) add_to(rows.row_mut(i), embed(i % 2 == 0 ? 2 : 3));
        sparse = std::move(sparse).vcat(rows);
    }
    if (text) {
        if (text->size() != w) nn::broken_invariant(fmt::format("the text embedding must be {} wide", w));
        sparse = std::move(sparse).vcat(Mat::from_span(1, w, *text));
    }
    Act dense;
    dense.channels = w;
    dense.d = 8;
    dense.h = 16;
    dense.w = 16;
    dense.data.resize(w * 2048);
    // Channels come first in the dense data, so each one fills a run of 2048 = 8 · 16 · 16 equal
    // values.
    for (std::size_t ch = 0; ch < w; ++ch)
        std::fill_n(dense.data.begin() + static_cast<std::ptrdiff_t>(ch * 2048), 2048, no_mask_embed[ch]);
    return Prompts{std::move(sparse), std::move(dense)};
}

}  // namespace qrv::segvol::prompt
