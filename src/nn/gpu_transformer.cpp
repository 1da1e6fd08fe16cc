/*
 * Each operation here checks its shapes, allocates a result with `empty` where it returns one, and
 * hands a single shader dispatch to `run`. Buffers and 32-bit push words are passed by position,
 * so their order must match what the shader reads. `matmul` is the plain case of `strided_matmul`,
 * which takes its output tensor from the caller. Size and shape errors go through `broken` before
 * the dispatch is built or run.
 */
#include "nn/gpu_transformer.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nn/gpu_internal.hpp"

namespace qrv::nn::gpu {
namespace {

// Refuses a count above 4294967295 instead of letting the cast drop its high bits, which would
// give the shader a smaller, plausible number.
std::uint32_t u32(std::size_t v, const char* what) {
    if (v > 0xFFFFFFFFu) broken(fmt::format("{} {} does not fit the shaders' 32-bit counts", what, v));
    return static_cast<std::uint32_t>(v);
}

// The largest index a view reaches, which must lie inside the tensor.
void check_view(const Tensor& t, const MatView& v, std::size_t batches, std::size_t rows, std::size_t cols,
                const char* what) {
    // The counts must be at least 1, since 0 - 1 would wrap; `strided_matmul` rejects zeros first.
    // Two batches of 3x4 with strides 12, 4 and 1 reach 12 + 8 + 3 = 23, which fits a tensor of
    // 24.
    const std::size_t last =
        v.offset + (batches - 1) * v.batch_stride + (rows - 1) * v.row_stride + (cols - 1) * v.col_stride;
    if (last >= t.numel()) broken(fmt::format("the {} view reaches value {} of a tensor of {}", what, last, t.numel()));
}

void dispatch(Device& d, Shader s, std::vector<const Buffer*> buffers, std::vector<std::uint32_t> push,
              std::uint64_t invocations) {
    Dispatch w{s, std::move(buffers), std::move(push), invocations};
    run(d, std::span<const Dispatch>(&w, 1));
}

}  // namespace

Tensor empty(const std::shared_ptr<Device>& device, std::vector<std::size_t> shape) {
    std::size_t n = 1;
    for (std::size_t v : shape) n *= v;
    // An extent of 0 is refused, while an empty shape passes with n = 1, a single value.
    if (!device || n == 0) broken(fmt::format("a GPU tensor of shape [{}]", fmt::join(shape, ", ")));
    return Tensor{std::make_shared<Buffer>(device, std::uint64_t{n} * sizeof(float), false), std::move(shape)};
}

void strided_matmul(const Tensor& a, MatView av, const Tensor& b, MatView bv, Tensor& c, MatView cv,
                    std::size_t batches, std::size_t m, std::size_t n, std::size_t k, float alpha) {
    if (a.device() != b.device() || a.device() != c.device()) broken("tensors of two devices in one operation");
    // The push words below carry no column stride for a or c, so any value but 1 would be silently
    // ignored.
    if (batches == 0 || m == 0 || n == 0 || k == 0 || av.col_stride != 1 || cv.col_stride != 1)
        broken(fmt::format("a product of {} batches of {}x{} by {}x{}", batches, m, k, k, n));
    check_view(a, av, batches, m, k, "left");
    check_view(b, MatView{bv.offset, bv.batch_stride, bv.row_stride, bv.col_stride}, batches, k, n, "right");
    check_view(c, cv, batches, m, n, "result");
    std::uint32_t bits = 0;
    // Push words are integers, so alpha travels as its bit pattern; a numeric conversion would
    // turn 0.5 into 0.
    std::memcpy(&bits, &alpha, sizeof bits);
    dispatch(
        *a.device(), Shader::StridedMatmul, {a.buffer.get(), b.buffer.get(), c.buffer.get()},
        {u32(batches, "batches"), u32(m, "rows"), u32(n, "columns"), u32(k, "inner size"), u32(av.offset, "offset"),
         u32(av.batch_stride, "stride"), u32(av.row_stride, "stride"), u32(bv.offset, "offset"),
         u32(bv.batch_stride, "stride"), u32(bv.row_stride, "stride"), u32(bv.col_stride, "stride"),
         u32(cv.offset, "offset"), u32(cv.batch_stride, "stride"), u32(cv.row_stride, "stride"), bits},
        std::uint64_t{batches} * m * n);
}

Tensor matmul(const Tensor& x, const Tensor& w) {
    if (x.shape.size() < 2 || w.shape.size() != 2 || x.shape.back() != w.shape[0])
        broken(fmt::format("cannot multiply [{}] by [{}]", fmt::join(x.shape, ", "), fmt::join(w.shape, ", ")));
    // All leading axes fold into rows: x [2, 3, 4] by w [4, 5] gives m = 24 / 4 = 6, and the
    // result is [2, 3, 5]. With one batch the batch strides of 0 are never used.
    const std::size_t k = w.shape[0], n = w.shape[1], m = x.numel() / k;
    auto shape = x.shape;
    shape.back() = n;
    Tensor r = empty(x.device(), shape);
    strided_matmul(x, {0, 0, k, 1}, w, {0, 0, n, 1}, r, {0, 0, n, 1}, 1, m, n, k, 1.0f);
    return r;
}

Tensor softmax_last(const Tensor& x) {
    if (x.shape.empty()) broken("softmax of a scalar");
    const std::size_t cols = x.shape.back(), rows = x.numel() / cols;
    Tensor r = empty(x.device(), x.shape);
    dispatch(*x.device(), Shader::SoftmaxRows, {x.buffer.get(), r.buffer.get()},
             {u32(rows, "rows"), u32(cols, "columns")}, rows);
    return r;
}

Tensor gelu(const Tensor& x) {
    Tensor r = empty(x.device(), x.shape);
    dispatch(*x.device(), Shader::Gelu, {x.buffer.get(), r.buffer.get()}, {u32(x.numel(), "element count")}, x.numel());
    return r;
}

}  // namespace qrv::nn::gpu
