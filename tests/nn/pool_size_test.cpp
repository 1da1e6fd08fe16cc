// Every CPU kernel gives the same bytes on a pool of one worker and on a pool of 32.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/par.hpp"
#include "nn/attention.hpp"
#include "nn/linalg.hpp"
#include "nn/tensor.hpp"

namespace qrv::nn {
namespace {

using tensor::Act;
using tensor::Floats;
using tensor::Mat;

Floats random_values(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    Floats v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

Mat random_mat(std::size_t rows, std::size_t cols, unsigned seed) {
    return Mat::from_vec(rows, cols, random_values(rows * cols, seed));
}

Act random_act(std::size_t c, std::size_t d, std::size_t h, std::size_t w, unsigned seed) {
    Act a;
    a.channels = c;
    a.d = d;
    a.h = h;
    a.w = w;
    a.data = random_values(c * d * h * w, seed);
    return a;
}

TEST(PoolSize, EveryKernelGivesTheSameBytes) {
    const Mat x = random_mat(333, 200, 1);
    const Floats w = random_values(150 * 200, 2, 0.1f);
    const Floats bias = random_values(150, 3);
    const Act act = random_act(24, 5, 19, 23, 4);
    const Floats cw8 = random_values(24 * 12 * 8, 5);
    const Floats cw4 = random_values(24 * 12 * 4, 6);
    const Floats cb = random_values(12, 7);
    const Mat q = random_mat(200, 96, 8), k = random_mat(150, 96, 9), v = random_mat(150, 96, 10);

    const std::vector<std::pair<std::string, std::function<Floats()>>> kernels = {
        {"linear", [&] { return linalg::linear(x, w, 150, bias).data; }},
        {"matmul", [&] { return linalg::matmul(x, random_mat(200, 170, 11)).data; }},
        {"layer_norm",
         [&] {
             Mat m = x;
             linalg::layer_norm(m.data, 200, std::span(w).first(200), std::span(w).subspan(200, 200), 1e-5f);
             return m.data;
         }},
        {"softmax_rows",
         [&] {
             Mat m = x;
             linalg::softmax_rows(m.data, 200);
             return m.data;
         }},
        {"gelu",
         [&] {
             Mat m = x;
             linalg::gelu(m.data);
             return m.data;
         }},
        {"quick_gelu",
         [&] {
             Mat m = x;
             linalg::quick_gelu(m.data);
             return m.data;
         }},
        {"relu",
         [&] {
             Mat m = x;
             linalg::relu(m.data);
             return m.data;
         }},
        {"add_assign",
         [&] {
             Mat m = x;
             m.add_assign(x.rows_range(7, 8));
             return m.data;
         }},
        {"from_tokens", [&] { return Act::from_tokens(x.rows_range(0, 330), 3, 10, 11).data; }},
        {"conv_transpose3d_2x", [&] { return tensor::conv_transpose3d_2x(act, cw8, cb, 12).data; }},
        {"conv_transpose3d_stride", [&] { return tensor::conv_transpose3d_stride(act, cw4, cb, 12, {1, 2, 2}).data; }},
        {"attention", [&] { return attention::attention(q, k, v, 6, false).data; }},
        {"attention causal",
         [&] { return attention::attention(q, q, Mat(v).vcat(random_mat(50, 96, 12)), 4, true).data; }},
    };
    for (const auto& [name, run] : kernels) {
        const Floats one = par::with_threads(1, run);
        const Floats many = par::with_threads(32, run);
        ASSERT_FALSE(one.empty()) << name;
        ASSERT_EQ(one.size(), many.size()) << name;
        EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float))) << name;
    }
}

}  // namespace
}  // namespace qrv::nn
