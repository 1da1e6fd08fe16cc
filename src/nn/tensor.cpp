/*
 * Builds, joins, adds to and slices row-major matrices, transposes token matrices into
 * channel-first activations, and up-samples activations by transposed convolution. A convolution
 * runs in a fixed order: `check_conv` validates the lengths and derives the sizes, `empty_output`
 * allocates storage with unset values, and `per_plane` multiplies the weight with one depth plane
 * at a time. A scatter callback then adds the bias and interleaves each product into the output.
 * The later steps multiply the same sizes without overflow checks, so `check_conv` has to come
 * first. Parallel work is split by row, channel or input depth, and each part writes its own
 * region of the result.
 */
#include "nn/tensor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "nn/tensor_internal.hpp"

namespace qrv::nn::tensor {

namespace {

// Multiplies two counts and stops the process if the product wraps or if that many floats would
// take more than PTRDIFF_MAX bytes. Several callers discard the result and use only this check. In
// a chain, an early overflow stops the process even when a later factor is zero.
std::size_t mul(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || r > PTRDIFF_MAX / sizeof(float))
        broken_invariant(fmt::format("a buffer of {} x {} floats overflows the address range", a, b));
    return r;
}

}  // namespace

// ---- Mat ---------------------------------------------------------------------------------------

Mat Mat::from_vec(std::size_t rows, std::size_t cols, Floats values) {
    // The checked product keeps a wrapped count from matching a short buffer: with a 64-bit size,
    // 2^32 x 2^32 would wrap to 0 and agree with an empty vector.
    const std::size_t n = mul(rows, cols);
    if (values.size() != n) broken_invariant(fmt::format("{}x{} needs {} values", rows, cols, n));
    return Mat{std::move(values), rows, cols};
}

Mat Mat::from_span(std::size_t rows, std::size_t cols, std::span<const float> values) {
    const std::size_t n = mul(rows, cols);
    if (values.size() != n) broken_invariant(fmt::format("{}x{} needs {} values", rows, cols, n));
    return Mat{Floats(values.begin(), values.end()), rows, cols};
}

Mat Mat::zeros(std::size_t rows, std::size_t cols) {
    Floats data;
    // `assign` rather than `resize`, which would leave the new values unset for this allocator.
    data.assign(mul(rows, cols), 0.0f);
    return Mat{std::move(data), rows, cols};
}

Mat Mat::vcat(const Mat& below) && {
    check_eq(cols, below.cols, "vcat needs matrices of equal width");
    // Called only for its check: the combined size must be representable before the buffer grows.
    mul(rows + below.rows, cols);
    data.insert(data.end(), below.data.begin(), below.data.end());
    rows += below.rows;
    return std::move(*this);
}

void Mat::add_assign(const Mat& other) {
    check_eq(cols, other.cols, "add_assign needs matrices of equal width");
    // Equal row counts are tested first, so adding one row to a one-row matrix takes this path and
    // not the broadcast below.
    if (other.rows == rows) {
        const std::size_t n = std::min(data.size(), other.data.size());
        float* a = data.data();
        const float* b = other.data.data();
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + a[i];
        return;
    }
    if (other.rows != 1) broken_invariant(fmt::format("cannot add {} rows to {} rows", other.rows, rows));
    // One row is broadcast: adding a 1x4 matrix to a 3x4 one reads the same four values three
    // times, once per destination row.
    const std::span<const float> add(other.data.data(), cols);
    par::rows(std::span<float>(data.data(), rows * cols), cols, [&](std::size_t, std::span<float> r) {
        for (std::size_t j = 0; j < r.size(); ++j) r[j] = add[j] + r[j];
    });
}

std::span<const float> Mat::row(std::size_t i) const {
    // The fields are public, so the buffer length is checked as well as the row count.
    if (i >= rows || (i + 1) * cols > data.size())
        broken_invariant(fmt::format("row {} is outside a matrix of {} rows", i, rows));
    return {data.data() + i * cols, cols};
}

std::span<float> Mat::row_mut(std::size_t i) {
    if (i >= rows || (i + 1) * cols > data.size())
        broken_invariant(fmt::format("row {} is outside a matrix of {} rows", i, rows));
    return {data.data() + i * cols, cols};
}

Mat Mat::rows_range(std::size_t begin, std::size_t end) const {
    // An empty range (begin == end) is accepted and gives a matrix of zero rows that keeps its
    // column count.
    if (begin > end || end > rows || end * cols > data.size())
        broken_invariant(fmt::format("rows {}..{} are outside a matrix of {} rows", begin, end, rows));
    return Mat{Floats(data.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                      data.begin() + static_cast<std::ptrdiff_t>(end * cols)),
               end - begin, cols};
}

// ---- Act ---------------------------------------------------------------------------------------

Act Act::from_tokens(const Mat& tokens, std::size_t d, std::size_t h, std::size_t w) {
    const std::size_t n = mul(mul(d, h), w);
    check_eq(tokens.rows, n, "the token count must equal d x h x w");
    // Reached when an extent is zero and the matrix also has no rows, a case the equality check
    // lets through.
    if (n == 0) broken_invariant("an activation grid must not be empty");
    if (tokens.data.size() < mul(n, tokens.cols))
        broken_invariant(
            fmt::format("a token matrix of {} values is shorter than {}x{}", tokens.data.size(), n, tokens.cols));
    Act out;
    out.channels = tokens.cols;
    out.d = d;
    out.h = h;
    out.w = w;
    out.data.resize(mul(n, tokens.cols));
    const std::size_t cols = tokens.cols;
    const float* src = tokens.data.data();
    float* dst = out.data.data();
    // A transpose, parallel over channels: each channel fills its own block of n values, so no two
    // tasks write the same float and every unset value is written. With n = 4 and 3 columns, token
    // 1 of channel 2 moves from src[5] to dst[9].
    par::for_each_index(cols, [&](std::size_t c) {
        float* block = dst + c * n;
        for (std::size_t t = 0; t < n; ++t) block[t] = src[t * cols + c];
    });
    return out;
}

// ---- transposed convolutions -------------------------------------------------------------------

namespace {

// Sizes shared by the steps of one convolution: `t` is the number of kernel elements (sd·sh·sw),
// `plane` the values in one input depth plane (h·w), and `od`, `oh`, `ow` the output extents.
struct ConvShape {
    std::size_t c_in, c_out, d, h, w, sd, sh, sw, t, plane, od, oh, ow;
};

ConvShape check_conv(const Act& input, std::span<const float> weight, std::span<const float> bias, std::size_t c_out,
                     std::array<std::size_t, 3> stride) {
    ConvShape s{};
    s.c_in = input.channels;
    s.c_out = c_out;
    s.d = input.d;
    s.h = input.h;
    s.w = input.w;
    s.sd = stride[0];
    s.sh = stride[1];
    s.sw = stride[2];
    s.t = mul(mul(s.sd, s.sh), s.sw);
    s.plane = mul(s.h, s.w);
    s.od = mul(s.d, s.sd);
    s.oh = mul(s.h, s.sh);
    s.ow = mul(s.w, s.sw);
    // These two results are dropped on purpose. They prove that the output size and the per-plane
    // product buffer fit, which `empty_output` and `per_plane` then compute with plain
    // multiplication.
    mul(mul(mul(c_out, s.od), s.oh), s.ow);
    mul(mul(c_out, s.t), s.plane);
    const std::size_t in_len = mul(mul(s.c_in, s.d), s.plane);
    if (input.data.size() < in_len)
        broken_invariant(fmt::format("an activation of {} values is shorter than {} x {}x{}x{}", input.data.size(),
                                     s.c_in, s.d, s.h, s.w));
    // Longer weights and biases are accepted and their surplus is not read. For 2 input channels,
    // 3 output channels and stride (1, 2, 2) the weight needs 2·3·4 = 24 values.
    const std::size_t w_len = mul(mul(s.c_in, c_out), s.t);
    if (weight.size() < w_len)
        broken_invariant(fmt::format("transposed-convolution weight holds {} values, needs [{}, {}, {}, {}, {}]",
                                     weight.size(), s.c_in, c_out, s.sd, s.sh, s.sw));
    if (bias.size() < c_out)
        broken_invariant(fmt::format("transposed-convolution bias holds {} values, needs {}", bias.size(), c_out));
    return s;
}

// The product of every depth plane: column (C_out·t × H·W) = weight (C_out·t × C_in) · plane
// (C_in × H·W). The weight is read through its strides in place ([C_in, C_out·t] is the
// transpose of the left factor); the plane is channel ci at depth z for every ci, a row stride
// of D·H·W apart in the input. `scatter(z, column)` writes the output planes of depth z.
template <class Scatter>
void per_plane(const Act& input, std::span<const float> weight, const ConvShape& s, Scatter&& scatter) {
    const std::size_t rows = s.c_out * s.t;
    const std::size_t column_len = rows * s.plane;
    detail::WorkerScratch scratch;
    par::for_each_index(s.d, [&](std::size_t z) {
        scratch.with(column_len, [&](float* column) {
            // Without input channels the activation may hold no values, so no offset into its
            // buffer is formed.
            const float* in = s.c_in == 0 ? nullptr : input.data.data() + z * s.plane;
            // Factor element (r, ci) is weight[ci·rows + r]: with 3 output channels and t = 8,
            // rows is 24 and element (5, 1) is weight[29].
            gemm::sgemm_serial(rows, s.c_in, s.plane, 1.0f, gemm::View{weight.data(), 1, rows},
                               gemm::View{in, s.d * s.plane, 1}, 0.0f, gemm::ViewMut{column, s.plane, 1}, false);
            // Runs concurrently for different z, so a callback may write only the output depths
            // that belong to its own z. The column is scratch memory and must not be kept after
            // the call.
            scatter(z, static_cast<const float*>(column));
        });
    });
}

// The returned values are unset. The kernel equals the stride, so each output voxel receives
// exactly one product, and the callbacks assign rather than accumulate.
Act empty_output(const ConvShape& s) {
    Act out;
    out.channels = s.c_out;
    out.d = s.od;
    out.h = s.oh;
    out.w = s.ow;
    out.data.resize(s.c_out * s.od * s.oh * s.ow);
    detail::large_pages(out.data.data(), out.data.size());
    return out;
}

}  // namespace

Act conv_transpose3d_2x(const Act& input, std::span<const float> weight, std::span<const float> bias,
                        std::size_t c_out) {
    const ConvShape s = check_conv(input, weight, bias, c_out, {2, 2, 2});
    Act out = empty_output(s);
    // Past this point every extent, stride and the output channel count is non-zero; only the
    // input channel count may still be zero.
    if (out.data.empty()) return out;
    float* dst = out.data.data();
    per_plane(input, weight, s, [&](std::size_t z, const float* column) {
        for (std::size_t o = 0; o < s.c_out; ++o) {
            const float b = bias[o];
            for (std::size_t kd = 0; kd < 2; ++kd)
                for (std::size_t y = 0; y < s.h; ++y)
                    for (std::size_t kh = 0; kh < 2; ++kh) {
                        // `k` is the kernel element with kw = 0, and kw = 1 is the next column
                        // row, one plane further on. For o = 1, kd = 1, kh = 0, k is 4, so `s0`
                        // reads column row 12 and `s1` row 13; they fill the even and odd x of one
                        // output row.
                        const std::size_t k = (kd * 2 + kh) * 2;
                        const float* s0 = column + (o * 8 + k) * s.plane + y * s.w;
                        const float* s1 = s0 + s.plane;
                        float* row = dst + ((o * s.od + 2 * z + kd) * s.oh + 2 * y + kh) * s.ow;
                        for (std::size_t x = 0; x < s.w; ++x) {
                            row[2 * x] = s0[x] + b;
                            row[2 * x + 1] = s1[x] + b;
                        }
                    }
        }
    });
    return out;
}

Act conv_transpose3d_stride(const Act& input, std::span<const float> weight, std::span<const float> bias,
                            std::size_t c_out, std::array<std::size_t, 3> stride) {
    // Delegated before any checking, because the called function runs `check_conv` itself.
    if (stride[0] == 2 && stride[1] == 2 && stride[2] == 2) return conv_transpose3d_2x(input, weight, bias, c_out);
    const ConvShape s = check_conv(input, weight, bias, c_out, stride);
    Act out = empty_output(s);
    if (out.data.empty()) return out;
    float* dst = out.data.data();
    per_plane(input, weight, s, [&](std::size_t z, const float* column) {
        for (std::size_t o = 0; o < s.c_out; ++o) {
            const float b = bias[o];
            for (std::size_t kd = 0; kd < s.sd; ++kd)
                for (std::size_t y = 0; y < s.h; ++y)
                    for (std::size_t kh = 0; kh < s.sh; ++kh) {
                        float* row = dst + ((o * s.od + z * s.sd + kd) * s.oh + y * s.sh + kh) * s.ow;
                        for (std::size_t kw = 0; kw < s.sw; ++kw) {
                            // Row-major kernel index. With stride (1, 2, 2), kh = 1 and kw = 1
                            // give k = 3, so output channel 1 reads column row 1·4 + 3 = 7 and
                            // writes x positions 1, 3, 5 and so on. The passes over kw together
                            // fill the whole row.
                            const std::size_t k = (kd * s.sh + kh) * s.sw + kw;
                            const float* src = column + (o * s.t + k) * s.plane + y * s.w;
                            for (std::size_t x = 0; x < s.w; ++x) row[x * s.sw + kw] = src[x] + b;
                        }
                    }
        }
    });
    return out;
}

}  // namespace qrv::nn::tensor
