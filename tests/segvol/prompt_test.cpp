// The SegVol prompt encoder: token rows against torch, the row layout of each prompt kind, the
// coordinate scaling and the positional encoding of the token grid.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "net_fixture.hpp"
#include "nn/params.hpp"
#include "segvol/prompt.hpp"
#include "support/result_matchers.hpp"

namespace qrv::segvol {
namespace {

using namespace testing;
using prompt::Mat;
using prompt::Point;

const prompt::PromptEncoder& encoder() {
    static const prompt::PromptEncoder e = [] {
        auto r = prompt::PromptEncoder::build(nn::params::Params(net_weights()), stand_in());
        if (!r) throw std::runtime_error(r.error().chain());
        return std::move(*r);
    }();
    return e;
}

std::vector<float> text() { return ref("text"); }

TEST(SegvolPrompt, TokensMatchTorch) {
    const auto t = text();
    const auto full = encoder().encode(points(), boxes(), std::span<const float>(t));
    EXPECT_EQ(full.sparse.rows, 5u);  // two clicks, two corners, text; no padding point with a box
    expect_close(full.sparse.data, ref("sparse_full"), 1e-5, "points, box and text");
    const auto pts = encoder().encode(points(), {}, std::nullopt);
    EXPECT_EQ(pts.sparse.rows, 3u);
    expect_close(pts.sparse.data, ref("sparse_points"), 1e-5, "points with padding");
    expect_close(encoder().dense_pe().data, ref("dense_pe"), 1e-5, "dense positional encoding");
}

TEST(SegvolPrompt, RowLayoutOfEachPromptKind) {
    const auto& e = encoder();
    const auto t = text();
    // Points alone: n + 1 rows, the last exactly the padding embedding.
    const std::vector<Point> one = {{{3, 4, 5}, 1}};
    const auto p = e.encode(one, {}, std::nullopt);
    ASSERT_EQ(p.sparse.rows, 2u);
    const auto last = p.sparse.row(1);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), e.not_a_point_embed.begin()));
    // A box alone: its two corners.
    EXPECT_EQ(e.encode({}, boxes(), std::nullopt).sparse.rows, 2u);
    // Text alone: one row equal to the embedding.
    const auto tx = e.encode({}, {}, std::span<const float>(t));
    ASSERT_EQ(tx.sparse.rows, 1u);
    EXPECT_EQ(std::vector<float>(tx.sparse.data.begin(), tx.sparse.data.end()), t);
    // Nothing: no rows; the dense embedding is one value per channel everywhere.
    const auto none = e.encode({}, {}, std::nullopt);
    EXPECT_EQ(none.sparse.rows, 0u);
    ASSERT_EQ(none.dense.data.size(), 48u * 2048u);
    for (std::size_t c : {0u, 47u})
        for (std::size_t i : {0u, 2047u}) EXPECT_EQ(none.dense.data[c * 2048 + i], e.no_mask_embed[c]);
    // Label 2 is a foreground click, like 1.
    const std::vector<Point> fg1 = {{{7, 8, 9}, 1}}, fg2 = {{{7, 8, 9}, 2}}, bg = {{{7, 8, 9}, 0}};
    const auto a = e.encode(fg1, boxes(), std::nullopt).sparse, b = e.encode(fg2, boxes(), std::nullopt).sparse;
    EXPECT_EQ(std::vector<float>(a.data.begin(), a.data.end()), std::vector<float>(b.data.begin(), b.data.end()));
    EXPECT_NE(a.row(0)[0], e.encode(bg, boxes(), std::nullopt).sparse.row(0)[0]);
}

TEST(SegvolPrompt, CoordinateScaling) {
    const auto& e = encoder();
    const auto encode_u = [&](float u0, float u1, float u2) {
        // The Fourier encoding of a point already mapped to u = 2c − 1.
        return e.pe_encoding(Mat::from_span(1, 3, std::vector<float>{(u0 + 1) / 2, (u1 + 1) / 2, (u2 + 1) / 2}));
    };
    const std::vector<std::pair<std::array<float, 3>, std::array<float, 3>>> cases = {
        {{-0.5f, -0.5f, -0.5f}, {-1, -1, -1}},    // the corner before the first voxel
        {{255.5f, 15.5f, 127.5f}, {1, 0, 0}},     // axis 0 divides by 256, axis 1 by 32
    };
    for (const auto& [c, u] : cases) {
        const auto got =
            e.encode_coords(Mat::from_span(1, 3, std::vector<float>{c[0] + 0.5f, c[1] + 0.5f, c[2] + 0.5f}));
        expect_close(got.data, encode_u(u[0], u[1], u[2]).data, 1e-6, "scaled coordinates");
    }
    // Rows 0 and 2047 of the grid encoding.
    const auto pe = e.dense_pe();
    const auto first = e.pe_encoding(Mat::from_span(1, 3, std::vector<float>{1.0f / 32, 1.0f / 16, 1.0f / 32}));
    const auto last = e.pe_encoding(Mat::from_span(1, 3, std::vector<float>{31.0f / 32, 15.0f / 16, 31.0f / 32}));
    expect_close(pe.row(0), first.data, 0, "row 0");
    expect_close(pe.row(2047), last.data, 0, "row 2047");
}

TEST(SegvolPrompt, MissingGaussianMatrixNamesTheBuffer) {
    const std::string key = "prompt_encoder.pe_layer.positional_encoding_gaussian_matrix";
    const auto m = edited({key});
    const auto r = prompt::PromptEncoder::build(nn::params::Params(m), stand_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "the Fourier buffer is a registered buffer and must be in the checkpoint: checkpoint is missing " + key);
    const auto m2 = edited({"prompt_encoder.no_mask_embed.weight"});
    const auto r2 = prompt::PromptEncoder::build(nn::params::Params(m2), stand_in());
    EXPECT_THAT(
        r2, qrv::testing::FailsWith(ErrorKind::Failed, "checkpoint is missing prompt_encoder.no_mask_embed.weight"));
}

}  // namespace
}  // namespace qrv::segvol
