// The tensor operation kit on the host backend: its edge cases in one table, and every
// operation against torch's output on random shapes (scripts/make_medsam2_fixtures.py writes
// tests/data/medsam2/ops.*; the test needs only those files).
#include "medsam2/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "nn/gpu_tensor_layer.hpp"
#include "support/gpu_testing.hpp"
#include "support/paths.hpp"

// LeakSanitizer's suppressions of this binary's GPU tests (once per binary).
QRV_GPU_LSAN_SUPPRESSIONS()

namespace qrv::medsam2::ops {
namespace {

using B = nn::tl::Cpu;
using G = nn::tl::Gpu;
using T = B::Tensor;

T make(std::vector<float> v, Shape s) { return from_slice<B>(v, s); }

class OpsGpu : public qrv::testing::GpuTest {
protected:
    static G::Device dev() { return context().device(); }
};

void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// The Part's edge cases on backend K.
template <class K>
void edge_cases(typename K::Device device) {
    auto make = [&](std::vector<float> v, Shape s) { return from_slice<K>(v, s, device); };
    using TK = typename K::Tensor;
    // Rows hold closures, so nothing is computed until the loop below calls run. In the first row
    // the mean is 2 and the biased variance (1 + 1) / 2 = 1, giving -1 and 1; dividing by n - 1
    // would give about -0.71 and 0.71.
    const struct {
        const char* what;
        std::function<std::vector<float>()> run;
        std::vector<float> want;
        double tol;
    } cases[] = {
        {"layer_norm [1, 3] uses the biased variance",
         [&] { return to_vec<K>(layer_norm<K>(make({1, 3}, {1, 1, 2}), make({1, 1}, {2}), make({0, 0}, {2}), 0.0)); },
         {-1, 1},
         1e-6},
        {"an equal row gives the bias",
         [&] {
             return to_vec<K>(
                 layer_norm<K>(make({5, 5, 5}, {1, 1, 3}), make({2, 2, 2}, {3}), make({0.5f, -1, 2}, {3}), 1e-6));
         },
         {0.5f, -1, 2},
         0},
        {"one key returns its value row for every query",
         [&] {
             // The dot products are 32, -388 and 0, yet softmax over a single key is 1 in each
             // case, so the value row must come back unchanged.
             return to_vec<K>(sdpa<K>(make({1, -7, 3, 100, 2, 2}, {1, 1, 3, 2}), make({4, -4}, {1, 1, 1, 2}),
                                      make({0.25f, 9}, {1, 1, 1, 2})));
         },
         {0.25f, 9, 0.25f, 9, 0.25f, 9},
         0},
        {"d = 64 scales the scores by 0.125",
         [&] {
             // Scores 8 and 0 for two keys: softmax of (1, 0) after scaling.
             std::vector<float> q(64, 0), k(128, 0);
             q[0] = 1;
             k[0] = 8;
             // The values 1 and 0 make the output equal to the first key's attention weight, e /
             // (e + 1) or about 0.731. Unscaled scores would give about 0.9997.
             auto a = sdpa<K>(make(q, {1, 1, 1, 64}), make(k, {1, 1, 2, 64}), make({1, 0}, {1, 1, 2, 1}));
             return to_vec<K>(std::move(a));
         },
         {static_cast<float>(std::exp(1.0) / (std::exp(1.0) + 1))},
         1e-6},
        {"linear_t without bias is x · W",
         [&] {
             // W is laid out [in, out], with rows (1, 0, 2) and (1, 0, 3). For x = (1, 2) the
             // products are 1 + 2 = 3, 0 and 2 + 6 = 8.
             return to_vec<K>(linear_t<K>(make({1, 2, 3, 4}, {1, 2, 2}), make({1, 0, 2, 1, 0, 3}, {2, 3}), nullptr));
         },
         {3, 0, 8, 7, 0, 18},
         0},
        {"linear_t adds the same bias to every position",
         [&] {
             const TK bias = make({10, 20, 30}, {3});
             return to_vec<K>(linear_t<K>(make({1, 2, 3, 4}, {1, 1, 2, 2}), make({1, 0, 2, 1, 0, 3}, {2, 3}), &bias));
         },
         {13, 20, 38, 17, 20, 48},
         0},
        {"from_slice then to_vec is the identity",
         [&] { return to_vec<K>(make({3, -1, 0.5f, 7, 1e-30f, -0.0f}, {1, 2, 3})); },
         {3, -1, 0.5f, 7, 1e-30f, -0.0f},
         0},
    };
    for (const auto& c : cases) expect_near(c.run(), c.want, c.tol, c.what);

    // Output sizes of the convolutions.
    const TK x16 = K::zeros(Shape{1, 4, 16, 16}, device);
    // The three integers are stride, padding and groups. With stride 2 each side is floor((16 + 2
    // - 3) / 2) + 1 = 8, with stride 1 it is 16. The weight is [out, in, h, w], hence 6 output
    // channels.
    EXPECT_EQ(K::shape(conv2d<K>(x16, K::zeros(Shape{6, 4, 3, 3}, device), nullptr, 2, 1, 1)), (Shape{1, 6, 8, 8}));
    EXPECT_EQ(K::shape(conv2d<K>(x16, K::zeros(Shape{6, 4, 3, 3}, device), nullptr, 1, 1, 1)), (Shape{1, 6, 16, 16}));
    EXPECT_EQ(K::shape(conv_transpose2d_2x<K>(x16, K::zeros(Shape{4, 3, 2, 2}, device), K::zeros(Shape{3}, device))),
              (Shape{1, 3, 32, 32}));

    // Rank-4 layer_norm over channels-last equals layer_norm_2d over channels-first.
    std::vector<float> v(2 * 5 * 3 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 1.7f) * 4;
    const TK w = make({1, 2, 0.5f, -1, 3}, {5}), b = make({0, 1, 2, 3, 4}, {5});
    const TK cf = make(v, {2, 5, 3, 4});
    // The first permutation takes [2, 5, 3, 4] to [2, 3, 4, 5] and the second undoes it. Both are
    // needed because expect_near compares flat vectors, which must share one element order.
    const auto a = to_vec<K>(K::permute(layer_norm<K>(K::permute(cf, {0, 2, 3, 1}), w, b, 1e-6), {0, 3, 1, 2}));
    expect_near(a, to_vec<K>(layer_norm_2d<K>(cf, w, b, 1e-6)), 1e-5, "layer_norm rank 4 vs layer_norm_2d");
}

TEST(Ops, EdgeCases) {
    edge_cases<B>({});

    std::vector<float> v(2 * 5 * 3 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i) * 1.7f) * 4;
    const T w = make({1, 2, 0.5f, -1, 3}, {5}), b = make({0, 1, 2, 3, 4}, {5});
    const T cf = make(v, {2, 5, 3, 4});

    // The host backend's one-pass norm gives the bytes of the composed steps.
    for (const auto& [x, axis, ps] : {std::tuple{B::permute(cf, {0, 2, 3, 1}), std::size_t{3}, Shape{1, 1, 1, 5}},
                                      std::tuple{cf, std::size_t{1}, Shape{1, 5, 1, 1}}}) {
        // The last argument is the shape that lines the 5 weights up with the normalised axis: {1,
        // 1, 1, 5} for axis 3, {1, 5, 1, 1} for axis 1. Comparing with memcmp is stricter than ==,
        // as it also tells -0.0 from 0.0.
        const auto fused = to_vec<B>(detail::norm_over<B>(x, axis, w, b, 1e-6, ps));
        const auto steps = to_vec<B>(detail::norm_over<B, true>(x, axis, w, b, 1e-6, ps));
        EXPECT_EQ(std::memcmp(fused.data(), steps.data(), fused.size() * sizeof(float)), 0) << "axis " << axis;
    }
}

TEST_F(OpsGpu, EdgeCases) { edge_cases<G>(dev()); }

TEST(Ops, WeightsAreBorrowed) {
    const T w = make({1, 2, 3, 4}, {2, 2});
    // y stays alive until after the count is read, so a result that still held a reference to w
    // would show up as a count above 1.
    auto y = linear_t<B>(make({1, 1}, {1, 1, 2}), w, nullptr);
    EXPECT_EQ(w.use_count(), 1);  // the kit held the weight only during the call
    EXPECT_EQ(to_vec<B>(std::move(y)), (std::vector<float>{4, 6}));
}

TEST(Ops, WindowPartitionPadsAndRoundTrips) {
    // [1, 5, 3, 2] in windows of 2: padded to 6 × 4, 3 × 2 windows; padding is exact zeros.
    std::vector<float> v(30);
    // Values start at 1, so a zero in a window can only be padding. Element (row, col, ch) holds
    // (row · 3 + col) · 2 + ch + 1, for example 11 at (1, 2, 0).
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
    auto w = window_partition<B>(make(v, {1, 5, 3, 2}), 2);
    EXPECT_EQ(B::shape(w.windows), (Shape{6, 2, 2, 2}));
    EXPECT_EQ(w.hp, 6u);
    EXPECT_EQ(w.wp, 4u);
    // A window holds 2 · 2 · 2 = 8 floats, so window 1 covers 8 to 15. Window 4 starts at 32, and
    // its second row, 36 to 39, is map row 5, which lies outside the 5 real rows.
    const auto wv = to_vec<B>(w.windows);
    // Window 1 (row 0, column 1) holds map columns 2 and 3: (0, 2), pad, (1, 2), pad.
    EXPECT_EQ(std::vector<float>(wv.begin() + 8, wv.begin() + 16), (std::vector<float>{5, 6, 0, 0, 11, 12, 0, 0}));
    // The last window row covers map row 4 and a padded row.
    EXPECT_EQ(std::vector<float>(wv.begin() + 36, wv.begin() + 40), (std::vector<float>{0, 0, 0, 0}));
    const auto back = window_unpartition<B>(w.windows, 2, w.hp, w.wp, 5, 3);
    EXPECT_EQ(to_vec<B>(back), v);
}

// ---- against torch --------------------------------------------------------------------------------

struct Case {
    std::string name, op;
    nlohmann::json params;
    // Inputs keyed by argument name, plus the expected output under "y".
    std::map<std::string, T> t;
};

std::vector<Case> load_cases() {
    const std::string dir = std::string(qrv::testing::source_dir()) + "/tests/data/medsam2/";
    std::ifstream mf(dir + "ops.json");
    std::ifstream bf(dir + "ops.bin", std::ios::binary);
    // ASSERT cannot be used in a function that returns a value. With a file absent the list is
    // empty, and the callers' check for at least 18 cases fails too.
    EXPECT_TRUE(mf && bf) << "missing " << dir << "ops.json or ops.bin";
    if (!mf || !bf) return {};
    const std::string blob((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>());
    std::vector<Case> out;
    const auto manifest = nlohmann::json::parse(mf);
    for (const auto& c : manifest.at("cases")) {
        Case cs{c.at("name"), c.at("op"), c.at("params"), {}};
        for (const auto& [key, te] : c.at("tensors").items()) {
            std::vector<std::size_t> dims = te.at("shape");
            const Shape s(dims);
            // Counted in floats, not bytes, hence the factor 4 below: offset 10 with shape [2, 3]
            // covers bytes 40 to 63.
            const std::size_t off = te.at("offset");
            std::vector<float> v(s.numel());
            EXPECT_LE((off + v.size()) * 4, blob.size());
            std::memcpy(v.data(), blob.data() + off * 4, v.size() * 4);
            cs.t.emplace(key, make(v, s));
        }
        out.push_back(std::move(cs));
    }
    return out;
}

// The case on backend K, its tensors uploaded to the device.
template <class K>
typename K::Tensor run_case(const Case& c, typename K::Device device = {}) {
    std::map<std::string, typename K::Tensor> t;
    for (const auto& [key, v] : c.t) t.emplace(key, K::from_slice(v.values(), v.shape(), device));
    const auto& p = c.params;
    // Null when the case has no such tensor, which runs conv2d without bias. The pointer refers
    // into t and is good until the function returns.
    auto opt = [&](const char* k) { return t.count(k) ? &t.at(k) : nullptr; };
    if (c.op == "conv2d")
        return conv2d<K>(t.at("x"), t.at("weight"), opt("bias"), p.at("stride"), p.at("padding"), p.at("groups"));
    if (c.op == "conv_transpose2d_2x") return conv_transpose2d_2x<K>(t.at("x"), t.at("weight"), t.at("bias"));
    if (c.op == "max_pool2x2") return K::max_pool2x2(t.at("x"));
    if (c.op == "resize_bicubic") return K::resize_bicubic(t.at("x"), p.at("h"), p.at("w"));
    if (c.op == "resize_nearest") return K::resize_nearest(t.at("x"), p.at("h"), p.at("w"));
    if (c.op == "layer_norm") return layer_norm<K>(t.at("x"), t.at("weight"), t.at("bias"), p.at("eps"));
    if (c.op == "layer_norm_2d") return layer_norm_2d<K>(t.at("x"), t.at("weight"), t.at("bias"), p.at("eps"));
    if (c.op == "sdpa") return sdpa<K>(t.at("q"), t.at("k"), t.at("v"));
    if (c.op == "linear_t") {
        // The checkpoint's [out, in] weight, transposed once as the loaders do.
        const typename K::Tensor wt = K::transpose(t.at("weight"), 0, 1);
        return linear_t<K>(t.at("x"), wt, &t.at("bias"));
    }
    if (c.op == "gelu") return K::gelu(t.at("x"));
    if (c.op == "sigmoid") return K::sigmoid(t.at("x"));
    ADD_FAILURE() << "unknown op " << c.op;
    // ADD_FAILURE does not return, so something must be handed back; the expected output causes no
    // second mismatch.
    return t.at("y");
}

TEST(Ops, MatchTorch) {
    const auto cases = load_cases();
    EXPECT_GE(cases.size(), 18u);
    for (const auto& c : cases) {
        const T y = run_case<B>(c);
        const T& want = c.t.at("y");
        ASSERT_EQ(B::shape(y), B::shape(want)) << c.name;
        const auto g = y.values(), w = want.values();
        // Relative plus absolute bound: a wanted 100 allows an error of about 0.001, a wanted 0
        // allows 1e-6.
        for (std::size_t i = 0; i < g.size(); ++i)
            ASSERT_NEAR(g[i], w[i], 1e-5 * std::fabs(w[i]) + 1e-6) << c.name << " at " << i;
    }
}

// The device backend against torch within the same bounds, and within 1e-6 of the host backend's
// value relative to the case's largest value.
TEST_F(OpsGpu, MatchTorchAndTheHost) {
    const auto cases = load_cases();
    EXPECT_GE(cases.size(), 18u);
    for (const auto& c : cases) {
        const auto y = G::to_vec(run_case<G>(c, dev()));
        const auto host = run_case<B>(c);
        const auto w = c.t.at("y").values();
        ASSERT_EQ(y.size(), w.size()) << c.name;
        double scale = 0;
        // The host comparison scales with the largest wanted magnitude but never below 1: a peak
        // of 50 allows 5e-5, a peak of 0.2 still 1e-6.
        for (float v : w) scale = std::max(scale, double(std::fabs(v)));
        for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], w[i], 1e-5 * std::fabs(w[i]) + 1e-6) << c.name << " at " << i;
            ASSERT_NEAR(y[i], host.values()[i], 1e-6 * std::max(1.0, scale)) << c.name << " at " << i;
        }
    }
}

}  // namespace
}  // namespace qrv::medsam2::ops
