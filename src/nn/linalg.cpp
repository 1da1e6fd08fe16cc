#include "nn/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <immintrin.h>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "nn/tensor_internal.hpp"

namespace qrv::nn::linalg {

using tensor::broken_invariant;
using tensor::check_eq;

namespace {

// Values per task of the element-wise passes: small enough to spread a token matrix over
// every worker, large enough that a task is not all overhead. The split does not change results.
constexpr std::size_t value_grain = 2048;

// A result whose every value the product writes (the destination is never read).
Mat uninitialised(std::size_t rows, std::size_t cols) {
    std::size_t n = 0;
    if (__builtin_mul_overflow(rows, cols, &n) || n > PTRDIFF_MAX / sizeof(float))
        broken_invariant(fmt::format("a {}x{} result overflows the address range", rows, cols));
    Mat m;
    m.rows = rows;
    m.cols = cols;
    m.data.resize(n);
    tensor::detail::large_pages(m.data.data(), n);
    return m;
}

template <class F>
void each_value(std::span<float> data, F&& f) {
    float* p = data.data();
    par::for_each_range(data.size(), value_grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) p[i] = f(p[i]);
    });
}

// ---- gelu's exponential ----------------------------------------------------------------------
//
// gelu spends its time in the double-precision exp. Where the processor has AVX2 it takes exp
// four values at a time from the C library's vector math library (libmvec), elsewhere from the
// scalar function. The arithmetic around exp is the same IEEE operations in the same order in
// both forms, without fused multiply-adds, and every value goes through the same form whatever
// its position (a short tail is padded to a full vector), so a value's result depends on the
// value alone. The two exponentials differ by at most a few units in the last place of a double,
// which the rounding of the result to single precision absorbs (no difference over 137 million
// sampled inputs in [−12, 12]).

bool vector_math() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The steps of gelu before the exponential: h, z, a and the polynomial P; returns −a·a.
inline double gelu_steps_head(double x, double& h, double& z, double& a, double& p) {
    h = x * 0.5;
    z = x * 0.7071067811865476;
    a = std::fabs(z);
    const double t = 1.0 / (0.3275911 * a + 1.0);
    p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
    return -a * a;
}

void gelu_scalar(float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        double h, z, a, p;
        const double arg = gelu_steps_head(static_cast<double>(v[i]), h, z, a, p);
        const double g = 1.0 - p * std::exp(arg);
        const double erf = z < 0.0 ? -g : g;
        v[i] = static_cast<float>((erf + 1.0) * h);
    }
}

void softmax_row_scalar(float* row, std::size_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j)
        if (row[j] > m) m = row[j];
    if (!std::isfinite(m)) {
        const float u = 1.0f / static_cast<float>(n);
        for (std::size_t j = 0; j < n; ++j) row[j] = u;
        return;
    }
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        const float e = std::exp(row[j] - m);
        row[j] = e;
        s += e;
    }
    const float q = 1.0f / s;
    for (std::size_t j = 0; j < n; ++j) row[j] *= q;
}

}  // namespace

// libmvec's exp over four doubles (the AVX2 form of the vector function ABI).
extern "C" __attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);

namespace {

// gelu of four floats from `in` into `out` (the same place is allowed).
__attribute__((target("avx2"))) inline void gelu4(const float* in, float* out) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in));
    const __m256d h = _mm256_mul_pd(x, _mm256_set1_pd(0.5));
    const __m256d z = _mm256_mul_pd(x, _mm256_set1_pd(0.7071067811865476));
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d a = _mm256_andnot_pd(sign, z);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d t = _mm256_div_pd(one, _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.3275911), a), one));
    __m256d p = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(1.061405429), t), _mm256_set1_pd(1.453152027));
    p = _mm256_add_pd(_mm256_mul_pd(p, t), _mm256_set1_pd(1.421413741));
    p = _mm256_sub_pd(_mm256_mul_pd(p, t), _mm256_set1_pd(0.284496736));
    p = _mm256_add_pd(_mm256_mul_pd(p, t), _mm256_set1_pd(0.254829592));
    p = _mm256_mul_pd(p, t);
    const __m256d arg = _mm256_mul_pd(_mm256_xor_pd(a, sign), a);  // (−a)·a
    const __m256d g = _mm256_sub_pd(one, _mm256_mul_pd(p, _ZGVdN4v_exp(arg)));
    const __m256d negative = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d erf = _mm256_blendv_pd(g, _mm256_xor_pd(g, sign), negative);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(erf, one), h)));
}

__attribute__((target("avx2"))) void gelu_avx2(float* v, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) gelu4(v + i, v + i);
    if (i < n) {
        float pad[4] = {0, 0, 0, 0};
        for (std::size_t j = i; j < n; ++j) pad[j - i] = v[j];
        gelu4(pad, pad);
        for (std::size_t j = i; j < n; ++j) v[j] = pad[j - i];
    }
}

}  // namespace

Mat linear(const Mat& x, std::span<const float> weight, std::size_t out, std::optional<std::span<const float>> bias) {
    const std::size_t in = x.cols;
    if (weight.size() != in * out)
        broken_invariant(
            fmt::format("weight is not [{}, {}]\n  left: {}\n right: {}", out, in, weight.size(), in * out));
    if (bias && bias->size() != out)
        broken_invariant(fmt::format("bias is not [{}]\n  left: {}\n right: {}", out, bias->size(), out));
    if (x.data.size() < x.rows * in)
        broken_invariant(fmt::format("a matrix of {} values is shorter than {}x{}", x.data.size(), x.rows, in));
    if (bias && out == 0) broken_invariant("a bias needs at least one output");
    const std::size_t rows = x.rows;
    Mat r;
    if (in == 0 || rows == 0 || out == 0) {
        r = Mat::zeros(rows, out);
    } else {
        r = uninitialised(rows, out);
        gemm::sgemm(rows, in, out, 1.0f, gemm::View{x.data.data(), in, 1}, gemm::View{weight.data(), 1, in}, 0.0f,
                    gemm::ViewMut{r.data.data(), out, 1}, false, gemm::pool_threads());
    }
    if (bias) {
        const float* bv = bias->data();
        par::rows(std::span<float>(r.data.data(), r.data.size()), out, [&](std::size_t, std::span<float> row) {
            for (std::size_t o = 0; o < out; ++o) row[o] = row[o] + bv[o];
        });
    }
    return r;
}

Mat matmul(const Mat& a, const Mat& b) {
    if (a.cols != b.rows)
        broken_invariant(fmt::format("cannot multiply {}x{} by {}x{}\n  left: {}\n right: {}", a.rows, a.cols, b.rows,
                                     b.cols, a.cols, b.rows));
    if (a.data.size() < a.rows * a.cols || b.data.size() < b.rows * b.cols)
        broken_invariant("a matrix is shorter than its rows x cols");
    const std::size_t m = a.rows, k = a.cols, n = b.cols;
    if (k == 0 || m == 0 || n == 0) return Mat::zeros(m, n);
    Mat r = uninitialised(m, n);
    gemm::sgemm(m, k, n, 1.0f, gemm::View{a.data.data(), k, 1}, gemm::View{b.data.data(), n, 1}, 0.0f,
                gemm::ViewMut{r.data.data(), n, 1}, false, gemm::pool_threads());
    return r;
}

void layer_norm(std::span<float> data, std::size_t group, std::span<const float> w, std::span<const float> b,
                float eps) {
    if (group == 0 || data.size() % group != 0)
        broken_invariant("assertion failed: group > 0 && data.len().is_multiple_of(group)");
    check_eq(w.size(), group, "assertion `left == right` failed");
    check_eq(b.size(), group, "assertion `left == right` failed");
    const double inv_n = 1.0 / static_cast<double>(group);
    const double eps_d = static_cast<double>(eps);
    const float* wv = w.data();
    const float* bv = b.data();
    par::rows(data, group, [&](std::size_t, std::span<float> x) {
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t j = 0; j < group; ++j) {
            const double v = static_cast<double>(x[j]);
            s1 += v;
            s2 += v * v;
        }
        const double mean = s1 * inv_n;
        const double e2 = s2 * inv_n;
        double var = e2 - mean * mean;
        if (!(var >= 0.0)) var = 0.0;
        const double rstd = 1.0 / std::sqrt(var + eps_d);
        for (std::size_t j = 0; j < group; ++j) {
            const float y = static_cast<float>((static_cast<double>(x[j]) - mean) * rstd);
            const float scaled = y * wv[j];
            x[j] = scaled + bv[j];
        }
    });
}

void softmax_row(std::span<float> row) {
    if (row.empty()) return;
    softmax_row_scalar(row.data(), row.size());
}

void softmax_rows(std::span<float> data, std::size_t cols) {
    if (cols == 0 || data.size() % cols != 0)
        broken_invariant("assertion failed: cols > 0 && data.len().is_multiple_of(cols)");
    par::rows(data, cols, [](std::size_t, std::span<float> row) { softmax_row(row); });
}

float gelu_value(float x) {
    float y = x;
    if (vector_math())
        gelu_avx2(&y, 1);
    else
        gelu_scalar(&y, 1);
    return y;
}

float quick_gelu_value(float x) { return x / (std::exp(x * -1.702f) + 1.0f); }

void gelu(std::span<float> data) {
    float* p = data.data();
    const bool vec = vector_math();
    par::for_each_range(data.size(), value_grain, [&](std::size_t b, std::size_t e) {
        if (vec)
            gelu_avx2(p + b, e - b);
        else
            gelu_scalar(p + b, e - b);
    });
}

void quick_gelu(std::span<float> data) { each_value(data, quick_gelu_value); }

void relu(std::span<float> data) {
    each_value(data, [](float x) { return x < 0.0f ? 0.0f : x; });
}

}  // namespace qrv::nn::linalg
