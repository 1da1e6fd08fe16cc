// nn::gemm against a double-precision triple loop, in every stride form the kernels use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::nn {
namespace {

// An m × n operand stored with the given layout inside a larger buffer.
enum class Layout { row_major, col_major, strided };

struct Operand {
    std::vector<float> data;
    std::size_t rs = 0, cs = 0;
    float at(std::size_t r, std::size_t c) const { return data[r * rs + c * cs]; }
};

Operand make(std::size_t rows, std::size_t cols, Layout layout, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Operand o;
    switch (layout) {
        case Layout::row_major:
            o.rs = cols + 3;
            o.cs = 1;
            break;      // padded leading dimension
        case Layout::col_major:
            o.rs = 1;
            o.cs = rows + 2;
            break;
        case Layout::strided:
            o.rs = 2 * cols + 1;
            o.cs = 2;
            break;   // neither stride is 1
    }
    const std::size_t len = rows && cols ? (rows - 1) * o.rs + (cols - 1) * o.cs + 1 : 0;
    o.data.resize(len);
    for (auto& x : o.data) x = u(rng);
    return o;
}

struct Case {
    const char* name;
    Layout a, b, c;
};

void check_against_loop(std::size_t m, std::size_t k, std::size_t n, const Case& cs, std::mt19937& rng) {
    const Operand a = make(m, k, cs.a, rng);
    const Operand b = make(k, n, cs.b, rng);
    Operand c = make(m, n, cs.c, rng);
    const Operand c0 = c;
    const float alpha = 0.75f, beta = -0.5f;
    gemm::sgemm(m, k, n, alpha, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, beta,
                {c.data.data(), c.rs, c.cs}, true, 4);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0, mag = 0.0;
            for (std::size_t p = 0; p < k; ++p) {
                sum += static_cast<double>(a.at(i, p)) * b.at(p, j);
                mag += std::fabs(static_cast<double>(a.at(i, p)) * b.at(p, j));
            }
            const double want = alpha * sum + beta * static_cast<double>(c0.at(i, j));
            const double tol = 4e-7 * (static_cast<double>(k) + 2) * (mag + std::fabs(c0.at(i, j))) + 1e-6;
            ASSERT_NEAR(c.at(i, j), want, tol)
                << cs.name << " " << m << "x" << k << "x" << n << " at " << i << "," << j;
        }
}

TEST(Gemm, StrideFormsMatchADoubleLoop) {
    const Case cases[] = {
        {"N.N", Layout::row_major, Layout::row_major, Layout::row_major},
        {"N.T", Layout::row_major, Layout::col_major, Layout::row_major},
        {"T.N", Layout::col_major, Layout::row_major, Layout::row_major},
        {"T.T", Layout::col_major, Layout::col_major, Layout::row_major},
        {"packed A", Layout::strided, Layout::row_major, Layout::row_major},
        {"packed B", Layout::row_major, Layout::strided, Layout::row_major},
        {"packed C", Layout::row_major, Layout::row_major, Layout::strided},
        {"transposed C", Layout::row_major, Layout::col_major, Layout::col_major},
    };
    std::mt19937 rng(27);
    std::uniform_int_distribution<std::size_t> dim(0, 300);
    for (const Case& cs : cases) {
        for (int trial = 0; trial < 6; ++trial) check_against_loop(dim(rng), dim(rng), dim(rng), cs, rng);
        // Degenerate extents: empty, a single row, column or inner step, and a remainder row.
        for (auto [m, k, n] : {std::array<std::size_t, 3>{0, 5, 7},
                               {5, 0, 7},
                               {5, 7, 0},
                               {1, 9, 1},
                               {1, 1, 1},
                               {65, 1, 3},
                               {129, 17, 1},
                               {1, 300, 200}})
            check_against_loop(m, k, n, cs, rng);
    }
}

TEST(Gemm, UnreadDestinationMayHoldNaN) {
    std::mt19937 rng(5);
    const std::size_t m = 70, k = 33, n = 41;
    const Operand a = make(m, k, Layout::row_major, rng);
    const Operand b = make(k, n, Layout::col_major, rng);
    for (int threads : {1, 8}) {
        std::vector<float> c(m * n, std::numeric_limits<float>::quiet_NaN());
        gemm::sgemm(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 1.0f, {c.data(), n, 1},
                    false, threads);
        for (float x : c) ASSERT_TRUE(std::isfinite(x)) << threads << " threads";
    }
    // With k = 0 the unread destination becomes zeros.
    std::vector<float> c(6, std::numeric_limits<float>::quiet_NaN());
    gemm::sgemm(2, 0, 3, 1.0f, {nullptr, 0, 1}, {nullptr, 3, 1}, 1.0f, {c.data(), 3, 1}, false, 1);
    for (float x : c) EXPECT_EQ(x, 0.0f);
}

TEST(Gemm, AlphaAndBetaAreApplied) {
    // [1 2; 3 4] · [5 6; 7 8] = [19 22; 43 50]
    const float a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8};
    struct Row {
        float alpha, beta;
        bool read;
        float want[4];
    };
    const Row rows[] = {
        {1.0f, 0.0f, true, {19, 22, 43, 50}},  {2.0f, 0.0f, true, {38, 44, 86, 100}},
        {1.0f, 1.0f, true, {20, 23, 44, 51}},  {0.5f, -2.0f, true, {7.5f, 9, 19.5f, 23}},
        {1.0f, 5.0f, false, {19, 22, 43, 50}},   // beta is ignored when the destination is not read
    };
    for (const Row& r : rows) {
        float c[] = {1, 1, 1, 1};
        gemm::sgemm(2, 2, 2, r.alpha, {a, 2, 1}, {b, 2, 1}, r.beta, {c, 2, 1}, r.read, 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], r.want[i]) << r.alpha << " " << r.beta << " at " << i;
    }
    // beta on an empty inner dimension scales the destination alone.
    float c[] = {2, 4};
    gemm::sgemm(1, 0, 2, 1.0f, {nullptr, 0, 1}, {nullptr, 2, 1}, 0.5f, {c, 2, 1}, true, 1);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], 2.0f);
}

TEST(Gemm, ThreadCountDoesNotChangeABit) {
    std::mt19937 rng(11);
    for (auto [m, k, n] : {std::array<std::size_t, 3>{300, 257, 190},
                           {129, 768, 65},
                           {1000, 64, 1000},
                           {65, 3, 1},
                           {1000, 500, 9},
                           {200, 50, 50}}) {
        const Operand a = make(m, k, Layout::row_major, rng);
        const Operand b = make(k, n, Layout::col_major, rng);
        std::vector<float> first;
        for (int threads : {1, 2, 7, 32}) {
            std::vector<float> c(m * n, 0.0f);
            gemm::sgemm(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 0.0f, {c.data(), n, 1},
                        false, threads);
            if (first.empty()) first = c;
            ASSERT_EQ(0, std::memcmp(first.data(), c.data(), c.size() * sizeof(float)))
                << m << "x" << k << "x" << n << " with " << threads << " threads";
        }
        // A pool of one worker and a pool of 32 give the same bytes too.
        std::vector<float> c1(m * n), c32(m * n);
        par::with_threads(1, [&] {
            gemm::sgemm(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 0.0f,
                        {c1.data(), n, 1}, false, gemm::pool_threads());
        });
        par::with_threads(32, [&] {
            gemm::sgemm(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 0.0f,
                        {c32.data(), n, 1}, false, gemm::pool_threads());
        });
        ASSERT_EQ(0, std::memcmp(c1.data(), c32.data(), c1.size() * sizeof(float)));
        ASSERT_EQ(0, std::memcmp(c1.data(), first.data(), c1.size() * sizeof(float)));
    }
}

// A product runs on the threads its work pays for: one below macs_per_thread, then one more for
// each further share of work, never more than it was allowed or than it has blocks.
TEST(Gemm, ThreadsFollowTheWork) {
    // 1000 rows (16 blocks) by k = share / 1000: n is the product's work in shares.
    const std::size_t k = static_cast<std::size_t>(gemm::macs_per_thread) / 1000;
    struct Case {
        std::size_t m, k, n;
        int allowed, want;
    };
    const Case cases[] = {
        {999, k, 1, 16, 1},       // just under one share
        {1000, k, 1, 16, 1},      // one share
        {1000, k, 2, 16, 2},      // two
        {1000, k, 9, 16, 9},      // nine, fewer than the blocks and the threads allowed
        {1000, k, 9, 4, 4},       // as many as allowed
        {1000, k, 100, 32, 16},   // as many as it has blocks
        {128, 32, 32, 16, 1},     // a small network's layer
        {4096, 768, 768, 16, 16}, // a published-size layer: all it may use
        {4096, 768, 768, 1, 1},   // one thread allowed
        {4096, 768, 768, 0, 1},   // none asked for: one
        {0, 768, 768, 16, 1},     // no rows
    };
    for (const Case& c : cases)
        EXPECT_EQ(gemm::threads_for(c.m, c.k, c.n, c.allowed), c.want)
            << c.m << "x" << c.k << "x" << c.n << " allowed " << c.allowed;
}

TEST(Gemm, ConcurrentSerialCallsAgreeWithOneCall) {
    // Many single-threaded products at once from the pool's workers, as the convolutions do.
    std::mt19937 rng(3);
    const std::size_t m = 96, k = 200, n = 333;
    const Operand a = make(m, k, Layout::col_major, rng);
    const Operand b = make(k, n, Layout::row_major, rng);
    std::vector<float> want(m * n);
    gemm::sgemm_serial(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 0.0f,
                       {want.data(), n, 1}, false);
    std::vector<std::vector<float>> got(64, std::vector<float>(m * n));
    par::for_each_index(got.size(), [&](std::size_t i) {
        gemm::sgemm_serial(m, k, n, 1.0f, {a.data.data(), a.rs, a.cs}, {b.data.data(), b.rs, b.cs}, 0.0f,
                           {got[i].data(), n, 1}, false);
    });
    for (const auto& g : got) ASSERT_EQ(0, std::memcmp(g.data(), want.data(), want.size() * sizeof(float)));
}

// The count a benchmark's floor is made from: every product adds its m·k·n, whether one call or
// cut into blocks across the pool, and products run on many workers at once are all counted.
TEST(Gemm, CountsTheMultiplyAddsOfEveryProduct) {
    struct Shape {
        std::size_t m, k, n;
        int threads;  // 0: the serial call
    };
    for (const Shape& s : std::vector<Shape>{
             {1, 1, 1, 0}, {7, 5, 3, 0}, {300, 17, 129, 1}, {300, 17, 129, 8}, {64, 768, 2304, 16}, {0, 4, 4, 4}}) {
        std::vector<float> a(s.m * s.k, 1.0f), b(s.k * s.n, 1.0f), c(s.m * s.n);
        const auto before = gemm::multiply_adds_so_far();
        if (s.threads == 0)
            gemm::sgemm_serial(s.m, s.k, s.n, 1.0f, {a.data(), s.k, 1}, {b.data(), s.n, 1}, 0.0f, {c.data(), s.n, 1},
                               false);
        else
            gemm::sgemm(s.m, s.k, s.n, 1.0f, {a.data(), s.k, 1}, {b.data(), s.n, 1}, 0.0f, {c.data(), s.n, 1}, false,
                        s.threads);
        EXPECT_EQ(gemm::multiply_adds_so_far() - before, s.m * s.k * s.n) << s.m << "x" << s.k << "x" << s.n;
    }
    // 64 serial products of 8 × 8 × 8 from the pool's workers.
    std::vector<float> a(64, 1.0f), b(64, 1.0f);
    std::vector<std::vector<float>> c(64, std::vector<float>(64));
    const auto before = gemm::multiply_adds_so_far();
    par::for_each_index(64, [&](std::size_t i) {
        gemm::sgemm_serial(8, 8, 8, 1.0f, {a.data(), 8, 1}, {b.data(), 8, 1}, 0.0f, {c[i].data(), 8, 1}, false);
    });
    EXPECT_EQ(gemm::multiply_adds_so_far() - before, 64u * 512u);
}

TEST(Gemm, NamesItsLibraryAndInstructionSet) {
    EXPECT_EQ(gemm::library_name().rfind("oneDNN ", 0), 0u) << gemm::library_name();
    EXPECT_NE(gemm::instruction_set(), "unknown");
    // qrv-dev info reports both, as a child process sees them.
    const auto r = testing::run_command(std::string(qrv::testing::dev_exe()) + " info");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j.at("gemm").at("library"), gemm::library_name());
    EXPECT_EQ(j.at("gemm").at("instruction_set"), gemm::instruction_set());
}

}  // namespace
}  // namespace qrv::nn
