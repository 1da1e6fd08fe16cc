#include "nn/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "nn/linalg.hpp"
#include "nn/tensor_internal.hpp"

namespace qrv::nn::attention {

using tensor::broken_invariant;

// The work is cut into units of one head and one block of gemm::block_rows queries. A unit
// computes its block of scores (one product over dh), scales them, masks them when causal,
// takes the softmax of each row and multiplies by the head's values (one product over nk),
// writing its rows of the head's columns of the output. The queries, keys and values are read
// in place through their strides. The units are independent and each is computed the same way
// whichever worker runs it, so the result does not depend on the thread count; the scores of a
// unit stay small enough to remain in cache.
Mat attention(const Mat& q, const Mat& k, const Mat& v, std::size_t heads, bool causal) {
    if (q.cols != k.cols) broken_invariant("q and k must share the internal width");
    if (k.cols != v.cols) broken_invariant("k and v must share the internal width");
    if (k.rows != v.rows) broken_invariant("k and v must have the same number of tokens");
    const std::size_t width = q.cols;
    if (heads == 0 || width % heads != 0)
        broken_invariant(fmt::format("{} heads do not divide an internal width of {}", heads, width));
    const std::size_t nq = q.rows, nk = k.rows;
    if (nk == 0) broken_invariant("assertion failed: cols > 0 && data.len().is_multiple_of(cols)");
    for (const Mat* m : {&q, &k, &v})
        if (m->data.size() < m->rows * m->cols)
            broken_invariant(
                fmt::format("a matrix of {} values is shorter than {}x{}", m->data.size(), m->rows, m->cols));

    const std::size_t dh = width / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    Mat out = Mat::zeros(nq, width);
    if (nq == 0 || width == 0) return out;

    const std::size_t blocks = (nq + gemm::block_rows - 1) / gemm::block_rows;
    const float* qd = q.data.data();
    const float* kd = k.data.data();
    const float* vd = v.data.data();
    float* od = out.data.data();
    tensor::detail::WorkerScratch scratch;
    par::for_each_index(heads * blocks, [&](std::size_t unit) {
        const std::size_t h = unit / blocks;
        const std::size_t r0 = (unit % blocks) * gemm::block_rows;
        const std::size_t mb = std::min(gemm::block_rows, nq - r0);
        const std::size_t col0 = h * dh;
        scratch.with(mb * nk, [&](float* scores) {
            // scores (mb × nk) = q_h rows (mb × dh) · k_hᵀ (dh × nk)
            gemm::sgemm_serial(mb, dh, nk, 1.0f, gemm::View{qd + r0 * width + col0, width, 1},
                               gemm::View{kd + col0, 1, width}, 0.0f, gemm::ViewMut{scores, nk, 1}, false);
            for (std::size_t i = 0; i < mb; ++i) {
                float* row = scores + i * nk;
                for (std::size_t j = 0; j < nk; ++j) row[j] *= scale;
                if (causal)
                    for (std::size_t j = r0 + i + 1; j < nk; ++j) row[j] = -std::numeric_limits<float>::infinity();
                linalg::softmax_row(std::span<float>(row, nk));
            }
            // output rows, head columns (mb × dh) = weights (mb × nk) · v_h (nk × dh)
            gemm::sgemm_serial(mb, nk, dh, 1.0f, gemm::View{scores, nk, 1}, gemm::View{vd + col0, width, 1}, 0.0f,
                               gemm::ViewMut{od + r0 * width + col0, width, 1}, false);
        });
    });
    return out;
}

}  // namespace qrv::nn::attention
