// The reference-counted tensor and its host backend: layout operations against index
// arithmetic, products and broadcasting against naive loops, and the same bytes on pools of
// one and of 32 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/par.hpp"
#include "nn/tensor_layer.hpp"

namespace qrv::nn::tl {
namespace {

// Exercises the tensor handle and the Cpu operations on it. Layout and broadcasting tests feed
// counting values from iota, so that each element tells which index it came from and the expected
// lists can be worked out by hand. The numeric tests feed seeded values from random and recompute
// the result in double with plain loops, within a tolerance. The last test compares no values with
// a reference: it runs one fixed list of operations under two pool sizes and requires identical
// bytes.
std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

// The generator is rebuilt from the seed on each call, so the same shape and seed give the same
// tensor again. Operands of one operation get different seeds to keep them unrelated.
Tensor random(Shape s, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(s.numel());
    for (auto& x : v) x = d(rng);
    return Cpu::from_slice(v, s);
}

TEST(TensorLayer, HandlesShareDataAndReshapeKeepsIt) {
    const auto v = iota(24);
    Tensor t = Cpu::from_slice(v, Shape{2, 3, 4});
    EXPECT_EQ(t.use_count(), 1);
    Tensor r = t.reshape(Shape{6, 4});
    // The reshaped handle points at the same storage, which raises the count seen through t as
    // well.
    EXPECT_EQ(t.use_count(), 2);
    EXPECT_EQ(r.data(), t.data());
    EXPECT_EQ(Cpu::to_vec(r), v);
    EXPECT_EQ(Shape({1, 2, 3, 4, 1, 1}).text(), "[1, 2, 3, 4, 1, 1]");
    EXPECT_TRUE(Tensor().empty());
}

TEST(TensorLayer, LayoutOperations) {
    const Tensor t = Cpu::from_slice(iota(24), Shape{2, 3, 4});
    // permute (2, 0, 1): out[k, i, j] = in[i, j, k] = 12 i + 4 j + k.
    const auto p = Cpu::permute(t, {2, 0, 1});
    ASSERT_EQ(p.shape(), (Shape{4, 2, 3}));
    // The new order puts the old last axis first, so the flat position is (k·2 + i)·3 + j. For k =
    // 1, i = 1, j = 2 that is 11, and the value there is 12 + 8 + 1 = 21.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(p.values()[(k * 2 + i) * 3 + j], 12.0f * i + 4.0f * j + k);
    const auto tr = Cpu::transpose(t, 1, 2);
    EXPECT_EQ(tr.shape(), (Shape{2, 4, 3}));
    // Output element [1, 3, 2] must be input element [1, 2, 3], which is 23; one block of the
    // output still spans 12 values.
    EXPECT_EQ(tr.values()[1 * 12 + 3 * 3 + 2], 12.0f + 8 + 3);

    // The arguments are axis, begin and end, with the end excluded: rows 1 and 2 of both blocks
    // remain, 4 to 11 and 16 to 23.
    const auto s = Cpu::slice(t, 1, 1, 3);
    EXPECT_EQ(s.shape(), (Shape{2, 2, 4}));
    EXPECT_EQ(Cpu::to_vec(s), (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}));

    // Two slices one element wide take the first and last column. Joining them on the last axis
    // must interleave them row by row, 0, 3, then 4, 7, and not append one whole slice to the
    // other.
    const Tensor parts[] = {Cpu::slice(t, 2, 0, 1), Cpu::slice(t, 2, 3, 4)};
    const auto c = Cpu::cat(parts, 2);
    EXPECT_EQ(Cpu::to_vec(c), (std::vector<float>{0, 3, 4, 7, 8, 11, 12, 15, 16, 19, 20, 23}));

    // Repeating along an axis copies the whole run, so the row 0, 1 becomes 0, 1, 0, 1, 0, 1 and
    // not 0, 0, 0, 1, 1, 1.
    const auto rep = Cpu::repeat(Cpu::from_slice(iota(4), Shape{1, 2, 2}), 2, 3);
    EXPECT_EQ(Cpu::to_vec(rep), (std::vector<float>{0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3}));

    const auto z = Cpu::zeros(Shape{2, 2});
    EXPECT_EQ(Cpu::to_vec(z), std::vector<float>(4, 0.0f));
}

TEST(TensorLayer, BroadcastingAndReductions) {
    const Tensor a = Cpu::from_slice(iota(6), Shape{2, 3});
    const Tensor col = Cpu::from_slice(std::vector<float>{10, 20}, Shape{2, 1});
    const Tensor row = Cpu::from_slice(std::vector<float>{1, 2, 3}, Shape{1, 3});
    EXPECT_EQ(Cpu::to_vec(Cpu::add(a, col)), (std::vector<float>{10, 11, 12, 23, 24, 25}));
    // Here the operand that has to be stretched stands on the left.
    EXPECT_EQ(Cpu::to_vec(Cpu::mul(row, a)), (std::vector<float>{0, 2, 6, 3, 8, 15}));
    // Both operands stretch, 2×1 and 1×3 to 2×3, so the first row is 10 less 1, 2 and 3.
    EXPECT_EQ(Cpu::to_vec(Cpu::sub(col, row)), (std::vector<float>{9, 8, 7, 19, 18, 17}));
    EXPECT_EQ(Cpu::to_vec(Cpu::mean(a, 1)), (std::vector<float>{1, 4}));
    EXPECT_EQ(Cpu::to_vec(Cpu::mean(a, 0)), (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(Cpu::sum(a), 15.0);
    EXPECT_EQ(Cpu::to_vec(Cpu::gt_scalar(a, 2.5)), (std::vector<float>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(Cpu::to_vec(Cpu::powi(a, 2)), (std::vector<float>{0, 1, 4, 9, 16, 25}));
    // Axis 0 runs down the columns, so each softmax is over the pair 1000 and 0, and sm[0] and
    // sm[2] belong to the same column.
    const auto sm = Cpu::to_vec(Cpu::softmax(Cpu::from_slice(std::vector<float>{1000, 1000, 0, 0}, Shape{2, 2}), 0));
    EXPECT_FLOAT_EQ(sm[0], 1.0f);  // the maximum is subtracted first: no overflow
    EXPECT_FLOAT_EQ(sm[2], 0.0f);
}

// Softmax and layer norm over the last axis (the attention scores' and the tokens' own rows)
// against the same arithmetic in double precision, for row lengths around the vector width.
TEST(TensorLayer, LastAxisSoftmaxAndNormMatchDoublePrecision) {
    for (const std::size_t n : {1u, 7u, 8u, 13u, 700u}) {
        SCOPED_TRACE(n);
        const std::size_t rows = 5;
        std::vector<float> v = Cpu::to_vec(random(Shape{rows, n}, static_cast<unsigned>(n)));
        for (float& x : v) x *= 10.0f;
        v[0] = -INFINITY;  // a masked score: weight 0 (unless it is the row's only one)
        const Tensor x = Cpu::from_slice(v, Shape{rows, n});
        const Tensor w = random(Shape{n}, 1), b = random(Shape{n}, 2);
        const auto sm = Cpu::to_vec(Cpu::softmax(x, 1));
        // Layer norm gets an input of its own, since the −∞ placed in v would turn the mean of its
        // row into −∞.
        const auto nx = Cpu::to_vec(random(Shape{rows, n}, 3));
        const auto nm = Cpu::to_vec(Cpu::norm(Cpu::from_slice(nx, Shape{rows, n}), 1, w, b, 1e-5));
        for (std::size_t r = 0; r < rows; ++r) {
            const float* p = v.data() + r * n;
            double mx = -INFINITY, s = 0.0, mu = 0.0, q = 0.0;
            // Subtracting the row's maximum makes the largest term exp(0) = 1, so the reference
            // sum cannot overflow. In a row of only −∞ the difference is NaN, which is why n = 1
            // is treated apart below.
            for (std::size_t j = 0; j < n; ++j) mx = std::max(mx, double(p[j]));
            for (std::size_t j = 0; j < n; ++j) s += std::exp(double(p[j]) - mx);
            for (std::size_t j = 0; j < n; ++j) mu += nx[r * n + j];
            mu /= double(n);
            for (std::size_t j = 0; j < n; ++j) q += (nx[r * n + j] - mu) * (nx[r * n + j] - mu);
            // The variance divides by n, not n − 1, and epsilon is added under the root. For n = 1
            // the variance is 0, and epsilon keeps the division finite, leaving just the bias.
            const double sd = std::sqrt(q / double(n) + 1e-5);
            for (std::size_t j = 0; j < n; ++j) {
                if (n == 1 && r == 0) {
                    EXPECT_TRUE(std::isnan(sm[0]));  // a row of only −∞ has no softmax
                } else {
                    const double want = std::exp(double(p[j]) - mx) / s;
                    // The error allowed is relative, 4e-6 of the weight, down to weights of 1e-3;
                    // below that it stays at 4e-9, so tiny weights are not held to a relative
                    // bound.
                    ASSERT_NEAR(sm[r * n + j], want, 4e-6 * std::max(want, 1e-3)) << r << " " << j;
                }
                const double want_n = (nx[r * n + j] - mu) / sd * w.values()[j] + b.values()[j];
                ASSERT_NEAR(nm[r * n + j], want_n, 2e-5 * std::max(1.0, std::abs(want_n))) << r << " " << j;
            }
        }
    }
}

TEST(TensorLayer, BatchedProductsBroadcastLikeNaiveLoops) {
    const struct {
        Shape a, b;
        bool trans_b;
    } cases[] = {
        {{3, 70, 33}, {1, 33, 600}, false},   // shared right operand: one product of all rows
        {{2, 3, 5, 7}, {2, 1, 7, 4}, false},  // broadcast over heads
        {{2, 1, 5, 7}, {2, 3, 9, 7}, true},   // broadcast on the left, transposed right
        {{130, 8}, {8, 3}, false},
    };
    for (const auto& c : cases) {
        const Tensor a = random(c.a, 1), b = random(c.b, 2);
        const Tensor y = Cpu::matmul(a, b, c.trans_b);
        const std::size_t r = c.a.rank(), m = c.a[r - 2], k = c.a[r - 1];
        // With trans_b the right operand is stored as n × k. The third case has m = 5, k = 7 and n
        // = 9, and its 2 × 3 batch axes make 6 products.
        const std::size_t n = c.trans_b ? c.b[r - 2] : c.b[r - 1];
        ASSERT_EQ(y.dim(r - 1), n);
        const std::size_t batches = y.numel() / (m * n);
        for (std::size_t bi = 0; bi < batches; ++bi) {
            // Batch coordinates (leading axes), broadcast to each operand.
            std::size_t rest = bi, oa = 0, ob = 0, sa = m * k, sb = k * n;
            // Splits the flat batch number into coordinates from the innermost batch axis
            // outwards; sa and sb are each operand's step along the current axis. In the second
            // case batch 4 is (1, 1), giving oa = 35 + 105 = 140 and ob = 28. With rank 2 the loop
            // does not run and both offsets stay 0.
            for (std::size_t i = r - 2; i-- > 0;) {
                const std::size_t ci = rest % y.dim(i);
                rest /= y.dim(i);
                // An axis of length 1 is shared by all coordinates, so it adds nothing to the
                // offset.
                if (c.a[i] != 1) oa += ci * sa;
                if (c.b[i] != 1) ob += ci * sb;
                sa *= c.a[i];
                sb *= c.b[i];
            }
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double s = 0;
                    for (std::size_t l = 0; l < k; ++l)
                        s += double(a.values()[oa + i * k + l]) * b.values()[ob + (c.trans_b ? j * k + l : l * n + j)];
                    ASSERT_NEAR(y.values()[bi * m * n + i * n + j], s, 1e-4) << c.a.text() << " " << c.b.text();
                }
        }
    }
}

TEST(TensorLayer, SameBytesOnPoolsOfOneAndThirtyTwo) {
    // Inputs are made inside the lambda from fixed seeds, so the two runs differ in nothing but
    // the number of threads. A new operation is covered by pushing its result here.
    auto run = [] {
        std::vector<std::vector<float>> out;
        const Tensor x = random(Shape{1, 6, 37, 29}, 3);
        out.push_back(Cpu::to_vec(Cpu::conv2d(x, random(Shape{70, 6, 3, 3}, 4), random(Shape{70}, 5), 2, 1, 1)));
        // The {6, 1, 7, 7} kernel gives each of the six channels its own filter, and the empty
        // Tensor stands where the call above passes its bias.
        out.push_back(Cpu::to_vec(Cpu::conv2d(x, random(Shape{6, 1, 7, 7}, 6), Tensor(), 1, 3, 6)));
        out.push_back(Cpu::to_vec(Cpu::conv_transpose2d_2x(x, random(Shape{6, 5, 2, 2}, 7), random(Shape{5}, 8))));
        const Tensor q = random(Shape{2, 4, 300, 40}, 9);
        out.push_back(Cpu::to_vec(Cpu::softmax(Cpu::matmul(q, random(Shape{2, 4, 700, 40}, 10), true), 3)));
        out.push_back(Cpu::to_vec(Cpu::matmul(random(Shape{1, 900, 96}, 11), random(Shape{1, 96, 700}, 12))));
        // The permutation moves the channels last, so that the mean is taken over the 6 channels
        // of each pixel.
        out.push_back(Cpu::to_vec(Cpu::mean(Cpu::permute(x, {0, 2, 3, 1}), 3)));
        out.push_back(
            Cpu::to_vec(Cpu::norm(Cpu::permute(x, {0, 2, 3, 1}), 3, random(Shape{6}, 13), random(Shape{6}, 14), 1e-6)));
        out.push_back(Cpu::to_vec(Cpu::add(random(Shape{1, 700, 96}, 15), random(Shape{1, 1, 96}, 16))));
        out.push_back(Cpu::to_vec(Cpu::resize_bicubic(x, 64, 80)));
        return out;
    };
    const auto one = par::with_threads(1, run);
    const auto many = par::with_threads(32, run);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].size(), many[i].size());
        // Comparing bytes is stricter than comparing floats, as 0.0 and −0.0 differ. An operation
        // whose grouping of float additions depends on the number of workers would fail here.
        EXPECT_EQ(std::memcmp(one[i].data(), many[i].data(), one[i].size() * sizeof(float)), 0) << "result " << i;
    }
}

}  // namespace
}  // namespace qrv::nn::tl
