// The device backend of the tensor library against the host backend: every operation on random
// shapes (broadcast patterns, every axis, strides and groups), values of zero extent, tensors that
// span several bound ranges, and a device failure reaching the caller as its exception.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nn/gpu_tensor_layer.hpp"
#include "nn/tensor_layer.hpp"
#include "support/gpu_testing.hpp"

// (LeakSanitizer's suppressions of the GPU tests are defined once per binary, in gpu_test.cpp.)

namespace qrv::nn::tl {
namespace {

using C = Cpu;
using G = Gpu;

// The fixed seed makes a second call with the same arguments return the same values, and the tests
// rely on that when they build one tensor per backend from two separate calls.
std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// One tensor on both backends.
struct Pair {
    C::Tensor c;
    G::Tensor g;
};

// Each test builds its inputs on both backends, runs the same operation on each and compares
// through expect_close. The host result is the reference, so a change in the host backend also
// moves what the device is held to.
class GpuTensorLayer : public testing::GpuTest {
protected:
    const G::Device& dev() { return context().device(); }
    // One vector feeds both uploads, so a difference in the results comes from the operation and
    // not from the inputs. The range arguments keep values inside an operation's domain, such as
    // positive divisors.
    Pair pair(Shape s, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
        const auto v = random_values(s.numel(), seed, lo, hi);
        return {C::from_slice(v, s), G::from_slice(v, s, dev())};
    }
    // The device result within tol · max(1, |host value|) of the host result, shapes equal.
    void expect_close(const C::Tensor& want, G::Tensor got, double tol, const std::string& what) {
        // A failed ASSERT here leaves this helper only, so a loop in the calling test still runs
        // its next case. Shape and size are checked first because the loop below indexes both
        // vectors with one counter.
        ASSERT_EQ(G::shape(got), C::shape(want)) << what;
        const auto g = G::to_vec(std::move(got));
        const auto w = want.values();
        ASSERT_EQ(g.size(), w.size()) << what;
        std::size_t bad = 0;
        // The test is written as not-within-tolerance so that a NaN counts as bad. The bound is
        // absolute below 1 and relative above it: with tol 1e-6 a host value of 0.5 allows 1e-6
        // and one of 40 allows 4e-5. A tol of 0 asks for equality. Mismatches are all counted, but
        // just the first three are printed.
        for (std::size_t i = 0; i < g.size(); ++i)
            if (!(std::fabs(g[i] - w[i]) <= tol * std::max(1.0, std::fabs(double(w[i])))) && ++bad <= 3)
                ADD_FAILURE() << what << " at " << i << ": " << g[i] << " vs " << w[i];
        EXPECT_EQ(bad, 0u) << what;
    }
};

TEST_F(GpuTensorLayer, LayoutOperationsCopyExactly) {
    // The four extents differ, so an operation that mixes up two axes shows in the result's shape
    // and not only in its values.
    const Pair t = pair(Shape{2, 3, 4, 5}, 1);
    const Pair six = pair(Shape{2, 1, 3, 2, 2, 3}, 2);
    // Swaps axes 2 and 3 alone, taking {2, 1, 3, 2, 2, 3} to {2, 1, 2, 3, 2, 3}.
    const std::size_t p6[] = {0, 1, 3, 2, 4, 5};
    const struct {
        const char* what;
        // The callables put the work off until the loop at the end runs them. They capture by
        // reference, so the tensors above must outlive the table.
        std::function<C::Tensor()> c;
        std::function<G::Tensor()> g;
    } cases[] = {
        {"permute", [&] { return C::permute(t.c, {2, 0, 3, 1}); }, [&] { return G::permute(t.g, {2, 0, 3, 1}); }},
        {"permute of six axes", [&] { return C::permute(six.c, p6); }, [&] { return G::permute(six.g, p6); }},
        {"transpose", [&] { return C::transpose(t.c, 1, 3); }, [&] { return G::transpose(t.g, 1, 3); }},
        {"slice of the outer axis", [&] { return C::slice(t.c, 0, 1, 2); }, [&] { return G::slice(t.g, 0, 1, 2); }},
        {"slice of an inner axis", [&] { return C::slice(t.c, 2, 1, 3); }, [&] { return G::slice(t.g, 2, 1, 3); }},
        {"slice of the last axis", [&] { return C::slice(t.c, 3, 4, 5); }, [&] { return G::slice(t.g, 3, 4, 5); }},
        {"cat of three",
         [&] {
             // The end of a slice is exclusive, so the parts have extents 1, 3 and 1 on axis 1 and
             // join to {2, 5, 4, 5}. Parts of unequal extent exercise the running offset along the
             // axis.
             const C::Tensor parts[] = {C::slice(t.c, 1, 0, 1), t.c, C::slice(t.c, 1, 2, 3)};
             return C::cat(parts, 1);
         },
         [&] {
             const G::Tensor parts[] = {G::slice(t.g, 1, 0, 1), t.g, G::slice(t.g, 1, 2, 3)};
             return G::cat(parts, 1);
         }},
        {"cat of the last axis",
         [&] {
             // On the last axis the parts interleave: each output row of ten holds five values of
             // the first part and then five of the second.
             const C::Tensor parts[] = {t.c, t.c};
             return C::cat(parts, 3);
         },
         [&] {
             const G::Tensor parts[] = {t.g, t.g};
             return G::cat(parts, 3);
         }},
        {"repeat of an inner axis", [&] { return C::repeat(t.c, 2, 3); }, [&] { return G::repeat(t.g, 2, 3); }},
        {"repeat of the outer axis", [&] { return C::repeat(t.c, 0, 2); }, [&] { return G::repeat(t.g, 0, 2); }},
        {"zeros", [&] { return C::zeros(Shape{3, 7}); }, [&] { return G::zeros(Shape{3, 7}, dev()); }},
        {"reshape", [&] { return C::reshape(t.c, Shape{6, 20}); }, [&] { return G::reshape(t.g, Shape{6, 20}); }},
    };
    // Tolerance 0, as these operations move values and do no arithmetic on them.
    for (const auto& c : cases) expect_close(c.c(), c.g(), 0.0, c.what);
}

TEST_F(GpuTensorLayer, ProductsBroadcastLikeTheHost) {
    const struct {
        Shape a, b;
        // When set, the last two axes of b are swapped for the product: {7, 5} by {4, 5} is
        // computed as 7×5 times 5×4 and gives 7×4.
        bool trans_b;
    } cases[] = {
        {{1, 7, 5}, {1, 5, 3}, false},        // one matrix
        {{2, 3, 7, 5}, {1, 1, 5, 4}, false},  // a weight against every row
        {{2, 3, 7, 5}, {2, 3, 4, 5}, true},   // attention scores
        {{1, 3, 7, 5}, {2, 3, 5, 4}, false},  // a broadcast over the first batch axis
        {{2, 1, 7, 5}, {1, 3, 5, 4}, false},  // both broadcast: one product per batch entry
        {{4, 65, 33}, {4, 33, 70}, false},    // sizes past a group of invocations
    };
    // Advances once per tensor, so the two factors of a product never share values; the first case
    // uses seeds 10 and 11.
    unsigned seed = 10;
    for (const auto& c : cases) {
        const Pair a = pair(c.a, seed++), b = pair(c.b, seed++);
        expect_close(C::matmul(a.c, b.c, c.trans_b), G::matmul(a.g, b.g, c.trans_b), 1e-5,
                     "matmul " + c.a.text() + " " + c.b.text());
    }
}

TEST_F(GpuTensorLayer, ElementWiseAndReductions) {
    const Pair x = pair(Shape{2, 3, 4, 5}, 20);
    // Stays at 0.1 or above, because it serves as divisor and as input of sqrt and of the power
    // −1, where values near zero would blow up the error.
    const Pair pos = pair(Shape{2, 3, 4, 5}, 21, 0.1f, 3.0f);
    const Pair row = pair(Shape{1, 1, 1, 5}, 22, 0.5f, 1.5f);
    // Against the row of shape {1, 1, 1, 5} this stretches both operands, and the product has
    // shape {2, 1, 4, 5}.
    const Pair col = pair(Shape{2, 1, 4, 1}, 23);
    const Pair r5a = pair(Shape{1, 2, 6, 4, 1}, 24), r5b = pair(Shape{1, 1, 6, 4, 1}, 25);
    // Weight and bias of norm hold one value per entry of the normalised axis: three for axis 1 of
    // x here, five for axis 3 on the next line.
    const Pair w = pair(Shape{3}, 26), b = pair(Shape{3}, 27);
    const Pair wl = pair(Shape{5}, 28), bl = pair(Shape{5}, 29);
    const struct {
        const char* what;
        std::function<C::Tensor()> c;
        std::function<G::Tensor()> g;
        // Zero where both backends must produce the same float, as for sums and products, which
        // Vulkan requires to be correctly rounded. Division, roots, exponentials and accumulated
        // results get some slack.
        double tol;
    } cases[] = {
        {"add a row", [&] { return C::add(x.c, row.c); }, [&] { return G::add(x.g, row.g); }, 0},
        {"sub a column", [&] { return C::sub(x.c, col.c); }, [&] { return G::sub(x.g, col.g); }, 0},
        {"mul row by column", [&] { return C::mul(row.c, col.c); }, [&] { return G::mul(row.g, col.g); }, 0},
        {"div", [&] { return C::div(x.c, pos.c); }, [&] { return G::div(x.g, pos.g); }, 1e-6},
        {"rank-5 broadcast", [&] { return C::mul(r5a.c, r5b.c); }, [&] { return G::mul(r5a.g, r5b.g); }, 0},
        {"add_scalar", [&] { return C::add_scalar(x.c, 0.3); }, [&] { return G::add_scalar(x.g, 0.3); }, 0},
        {"mul_scalar", [&] { return C::mul_scalar(x.c, -1.7); }, [&] { return G::mul_scalar(x.g, -1.7); }, 0},
        {"powi 2", [&] { return C::powi(x.c, 2); }, [&] { return G::powi(x.g, 2); }, 0},
        {"powi 3", [&] { return C::powi(x.c, 3); }, [&] { return G::powi(x.g, 3); }, 0},
        {"powi -1", [&] { return C::powi(pos.c, -1); }, [&] { return G::powi(pos.g, -1); }, 1e-6},
        {"sqrt", [&] { return C::sqrt(pos.c); }, [&] { return G::sqrt(pos.g); }, 1e-6},
        {"relu", [&] { return C::relu(x.c); }, [&] { return G::relu(x.g); }, 0},
        {"sigmoid", [&] { return C::sigmoid(x.c); }, [&] { return G::sigmoid(x.g); }, 1e-6},
        {"gelu", [&] { return C::gelu(x.c); }, [&] { return G::gelu(x.g); }, 1e-6},
        {"gt_scalar", [&] { return C::gt_scalar(x.c, 0.25); }, [&] { return G::gt_scalar(x.g, 0.25); }, 0},
        {"mean axis 0", [&] { return C::mean(x.c, 0); }, [&] { return G::mean(x.g, 0); }, 1e-6},
        {"mean axis 3", [&] { return C::mean(x.c, 3); }, [&] { return G::mean(x.g, 3); }, 1e-6},
        {"softmax last", [&] { return C::softmax(x.c, 3); }, [&] { return G::softmax(x.g, 3); }, 1e-6},
        {"softmax inner", [&] { return C::softmax(x.c, 1); }, [&] { return G::softmax(x.g, 1); }, 1e-6},
        {"norm over the channels", [&] { return C::norm(x.c, 1, w.c, b.c, 1e-6); },
         [&] { return G::norm(x.g, 1, w.g, b.g, 1e-6); }, 1e-5},
        {"norm over the last axis", [&] { return C::norm(x.c, 3, wl.c, bl.c, 1e-5); },
         [&] { return G::norm(x.g, 3, wl.g, bl.g, 1e-5); }, 1e-5},
    };
    for (const auto& c : cases) expect_close(c.c(), c.g(), c.tol, c.what);
    // Stands outside the table because sum returns a number and not a tensor. The bound is
    // absolute, over 120 values.
    EXPECT_NEAR(G::sum(x.g), C::sum(x.c), 1e-4);
    // An equal row normalises to the bias.
    const auto eq = G::norm(G::from_slice(std::vector<float>{5, 5, 5}, Shape{1, 3}, dev()), 1, w.g, b.g, 1e-6);
    // With a mean of 5 the deviations are all 0, so the weight has nothing to scale and the bias
    // must come back exactly. The variance is 0 as well, which leaves eps to keep the division
    // finite.
    EXPECT_EQ(G::to_vec(eq), std::vector<float>(b.c.values().begin(), b.c.values().end()));
}

TEST_F(GpuTensorLayer, FeatureMaps) {
    // Six channels divide into groups of 1, 2 and 6, and the odd sides 11 and 9 make strides and
    // pooling deal with a remainder. With kernel 3, stride 2 and padding 1 they shrink to (11 + 2
    // − 3) / 2 + 1 = 6 and 5.
    const Pair x = pair(Shape{2, 6, 11, 9}, 40);
    const Pair w33 = pair(Shape{4, 6, 3, 3}, 41), b4 = pair(Shape{4}, 42);
    // Depthwise: six groups of one channel, so the second extent is 1. Padding 3 keeps the 11×9
    // size under a kernel of 7.
    const Pair w77 = pair(Shape{6, 1, 7, 7}, 43), b6 = pair(Shape{6}, 44);
    // Two groups split the channels, so each of the four outputs reads three of the six inputs,
    // and the second extent is 3 rather than 6.
    const Pair wg = pair(Shape{4, 3, 1, 1}, 45);
    // Transposed weights put the input channels first, so the bias has the length of the second
    // extent, 5.
    const Pair wt = pair(Shape{6, 5, 2, 2}, 46), bt = pair(Shape{5}, 47);
    const Pair wt3 = pair(Shape{6, 5, 3, 3}, 48);
    const Pair small = pair(Shape{1, 2, 7, 5}, 49);
    const struct {
        const char* what;
        std::function<C::Tensor()> c;
        std::function<G::Tensor()> g;
    } cases[] = {
        {"conv 3x3 stride 2 padding 1", [&] { return C::conv2d(x.c, w33.c, b4.c, 2, 1, 1); },
         [&] { return G::conv2d(x.g, w33.g, b4.g, 2, 1, 1); }},
        {"conv without bias", [&] { return C::conv2d(x.c, w33.c, {}, 1, 0, 1); },
         [&] { return G::conv2d(x.g, w33.g, {}, 1, 0, 1); }},
        {"depthwise 7x7", [&] { return C::conv2d(x.c, w77.c, b6.c, 1, 3, 6); },
         [&] { return G::conv2d(x.g, w77.g, b6.g, 1, 3, 6); }},
        {"two groups 1x1", [&] { return C::conv2d(x.c, wg.c, b4.c, 1, 0, 2); },
         [&] { return G::conv2d(x.g, wg.g, b4.g, 1, 0, 2); }},
        {"transposed 2x2", [&] { return C::conv_transpose2d_2x(x.c, wt.c, bt.c); },
         [&] { return G::conv_transpose2d_2x(x.g, wt.g, bt.g); }},
        {"transposed 3x3", [&] { return C::conv_transpose2d_2x(x.c, wt3.c, bt.c); },
         [&] { return G::conv_transpose2d_2x(x.g, wt3.g, bt.g); }},
        {"max pool of odd sides", [&] { return C::max_pool2x2(x.c); }, [&] { return G::max_pool2x2(x.g); }},
        {"nearest 2x", [&] { return C::resize_nearest(small.c, 14, 10); },
         [&] { return G::resize_nearest(small.g, 14, 10); }},
        {"nearest down", [&] { return C::resize_nearest(x.c, 4, 3); }, [&] { return G::resize_nearest(x.g, 4, 3); }},
        {"bilinear up", [&] { return C::resize_bilinear(small.c, 16, 13); },
         [&] { return G::resize_bilinear(small.g, 16, 13); }},
        {"bilinear down", [&] { return C::resize_bilinear(x.c, 5, 4); }, [&] { return G::resize_bilinear(x.g, 5, 4); }},
        {"bicubic up", [&] { return C::resize_bicubic(small.c, 16, 13); },
         [&] { return G::resize_bicubic(small.g, 16, 13); }},
    };
    for (const auto& c : cases) expect_close(c.c(), c.g(), 1e-5, c.what);
}

TEST_F(GpuTensorLayer, BilinearHasHalfPixelCentres) {
    // [0, 1] doubled: sources −0.25 (clamped), 0.25, 0.75, 1.25 (the last tap clamped).
    const auto v = std::vector<float>{0, 1};
    // Tells the sampling conventions apart: with aligned corners the inner values would be 1/3 and
    // 2/3. Quarters are exact in binary, so the comparison needs no tolerance.
    const std::vector<float> want{0, 0.25f, 0.75f, 1};
    // The host is held to the literal values too; comparing the backends with each other would
    // miss an error they share.
    EXPECT_EQ(C::to_vec(C::resize_bilinear(C::from_slice(v, Shape{1, 1, 1, 2}), 1, 4)), want);
    EXPECT_EQ(G::to_vec(G::resize_bilinear(G::from_slice(v, Shape{1, 1, 1, 2}, dev()), 1, 4)), want);
}

TEST_F(GpuTensorLayer, ZeroExtentsAndRoundTrip) {
    const std::vector<float> v{3, -1, 0.5f, 7, 1e-30f, -0.0f};
    const auto t = G::from_slice(v, Shape{1, 2, 3}, dev());
    EXPECT_EQ(G::to_vec(t), v);
    // Needs its own check, since −0.0 equals 0.0 in the vector comparison above.
    EXPECT_EQ(std::signbit(G::to_vec(t)[5]), true);
    // Start equals end, which gives a valid tensor with an extent of 0 instead of an error.
    const auto none = G::slice(t, 2, 1, 1);
    EXPECT_EQ(G::shape(none), (Shape{1, 2, 0}));
    EXPECT_TRUE(G::to_vec(none).empty());
    // Empty parts at both ends must neither shift the offsets of the real part nor break the
    // dispatch.
    const G::Tensor parts[] = {none, t, none};
    EXPECT_EQ(G::to_vec(G::cat(parts, 2)), v);
    EXPECT_EQ(G::shape(G::repeat(t, 1, 0)), (Shape{1, 0, 3}));
    EXPECT_TRUE(G::Tensor().empty());
    // A weight's handle is shared, never copied.
    const auto r = G::reshape(t, Shape{6});
    EXPECT_EQ(r.buffer(), t.buffer());
}

TEST_F(GpuTensorLayer, TensorsSpanningSeveralRanges) {
    // Bound ranges of 1 KiB on a device of its own: a 1536-value tensor covers six of them.
    gpu::testing::set_binding_range(1024);
    auto ctx = device::GpuContext::try_new();
    // Put back before the assertion, which would otherwise leave the test on a failed open with
    // the small range still set for contexts opened later.
    gpu::testing::set_binding_range(0);
    ASSERT_TRUE(ctx) << ctx.error().chain();
    const auto d = ctx->device();
    const auto v = random_values(1536, 60);
    const C::Tensor c = C::from_slice(v, Shape{1, 4, 16, 24});
    const G::Tensor g = G::from_slice(v, Shape{1, 4, 16, 24}, d);
    expect_close(C::permute(c, {0, 2, 3, 1}), G::permute(g, {0, 2, 3, 1}), 0, "permute");
    // Both factors view the same 1536 values as 32×48; the 32×32 result takes 4096 bytes, so the
    // output spans four ranges too.
    expect_close(C::matmul(C::reshape(c, Shape{1, 32, 48}), C::reshape(c, Shape{1, 32, 48}), true),
                 G::matmul(G::reshape(g, Shape{1, 32, 48}), G::reshape(g, Shape{1, 32, 48}), true), 1e-5, "matmul");
    // A range holds 256 floats, no multiple of the row length 24, so rows straddle a border: the
    // eleventh row covers values 240 to 263. The repeated seed 61 gives both backends the same
    // weight.
    expect_close(C::norm(c, 3, C::from_slice(random_values(24, 61), Shape{24}), C::zeros(Shape{24}), 1e-6),
                 G::norm(g, 3, G::from_slice(random_values(24, 61), Shape{24}, d), G::zeros(Shape{24}, d), 1e-6), 1e-5,
                 "norm");
    // 4 · 4 · 3 · 3 = 144, the number of values sliced off the flattened input below to serve as
    // weight.
    const Shape ws{4, 4, 3, 3};
    expect_close(C::conv2d(c, C::reshape(C::slice(C::reshape(c, Shape{1536}), 0, 0, 144), ws), {}, 1, 1, 1),
                 G::conv2d(g, G::reshape(G::slice(G::reshape(g, Shape{1536}), 0, 0, 144), ws), {}, 1, 1, 1), 1e-5,
                 "conv2d");
}

TEST_F(GpuTensorLayer, DeviceFailureReachesTheCaller) {
    const Pair a = pair(Shape{2, 8, 8}, 70);
    // Set after the inputs are uploaded, so that the product is the submission that fails.
    gpu::testing::fail_submission(1, -2);  // VK_ERROR_OUT_OF_DEVICE_MEMORY
    try {
        (void)G::matmul(a.g, a.g);
        // Reached only if nothing was thrown; without it a swallowed failure would let the test
        // pass.
        ADD_FAILURE() << "no failure";
    } catch (const gpu::Failure& e) {
        EXPECT_EQ(e.code(), -2);
        EXPECT_NE(std::string(e.what()).find("VK_ERROR_OUT_OF_DEVICE_MEMORY"), std::string::npos) << e.what();
    }
    // The device takes work again afterwards.
    expect_close(C::matmul(a.c, a.c), G::matmul(a.g, a.g), 1e-5, "after the failure");
}

TEST_F(GpuTensorLayer, BrokenPreconditionsStopLikeTheHost) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing a fork, which matters when a driver has threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Pair a = pair(Shape{2, 3}, 80);
    EXPECT_DEATH(G::add(a.g, G::reshape(a.g, Shape{1, 2, 3})), "ranks differ");
    // {2, 3} by {2, 3} without transposing sets 3 columns against 2 rows.
    EXPECT_DEATH(G::matmul(a.g, a.g), "inner extents");
    EXPECT_DEATH(G::from_slice(std::vector<float>{1}, Shape{1}, nullptr), "needs a device");
    EXPECT_DEATH(G::to_vec(G::Tensor()), "tensor is not f32");
}

}  // namespace
}  // namespace qrv::nn::tl
