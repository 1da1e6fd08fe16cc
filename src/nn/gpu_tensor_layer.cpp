/*
 * Checks shapes and devices for each tensor operation, allocates the result, and then either
 * builds a compute dispatch itself or passes raw tensors to the compute layer in gpu_ops.cpp.
 * Permuting, slicing, joining and repeating are all expressed as strided copies built by copy_nd.
 * A tensor with no values keeps its shape and device but has no buffer, so operations must return
 * before binding one. That state differs from an empty handle, which is refused. Lists of
 * dispatches go through run_all, which splits them to fit the descriptor pool.
 */
#include "nn/gpu_tensor_layer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "nn/gpu_internal.hpp"
#include "nn/gpu_transformer.hpp"
#include "nn/invariant.hpp"

namespace qrv::nn::tl {
namespace {

using gpu::Dispatch;
using gpu::Shader;
using Strides = std::array<std::size_t, max_rank>;

// Descriptor sets of one submission (the device's pool holds 64).
constexpr std::size_t kDispatchesPerSubmission = 64;

// Failure here goes through gpu::broken, unlike the shape checks of this layer, which report
// through broken_invariant.
std::uint32_t u32(std::size_t v, const char* what) {
    if (v > 0xFFFFFFFFu) gpu::broken(fmt::format("{} {} does not fit the shaders' 32-bit counts", what, v));
    return static_cast<std::uint32_t>(v);
}

// Push constants are integer words, so a float is sent as its bit pattern: 1.0f becomes
// 0x3F800000.
std::uint32_t bits(float f) {
    std::uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// For messages only; it lets a failing check print a handle that has no shape to ask for.
std::string text(const GpuTensor& t) { return t.empty() ? std::string("none") : t.shape().text(); }

// op is the operation's name for the message. Some callers use this only as a check and ignore the
// returned device.
gpu::Device& device_of(const GpuTensor& t, const char* op) {
    if (t.empty() || !t.device()) broken_invariant(fmt::format("{} of a tensor without a device", op));
    return *t.device();
}

// Compares the device member of the two objects, where the check in gpu_ops.cpp compares the
// shared pointers themselves.
void same_device(const GpuTensor& a, const GpuTensor& b, const char* op) {
    if (device_of(a, op).device != device_of(b, op).device)
        broken_invariant(fmt::format("{} of tensors on two devices", op));
}

// A new tensor whose values the caller's work writes; no buffer for zero values.
GpuTensor make(const std::shared_ptr<gpu::Device>& device, Shape shape) {
    // Callers test the result's numel() right after this and return when it is 0, because its
    // buffer is null and there is nothing to dispatch.
    const std::size_t n = shape.numel();
    if (n == 0) return GpuTensor(nullptr, device, shape);
    return GpuTensor(std::make_shared<gpu::Buffer>(device, std::uint64_t{n} * sizeof(float), false), device, shape);
}

// The result shares the buffer; no values are copied. The compute layer refuses a tensor without a
// buffer, so callers deal with zero values first.
gpu::Tensor raw(const GpuTensor& t) {
    return gpu::Tensor{t.buffer(), std::vector<std::size_t>(t.shape().dims().begin(), t.shape().dims().end())};
}

GpuTensor wrap(const std::shared_ptr<gpu::Device>& device, gpu::Tensor t) {
    const Shape s(t.shape);
    return GpuTensor(std::move(t.buffer), device, s);
}

// Row-major strides counted in elements, not bytes: [2, 3, 4] gives 12, 4, 1. Entries past the
// rank stay 0, and callers pass on only the first rank entries.
Strides strides_of(const Shape& s) {
    Strides st{};
    std::size_t acc = 1;
    for (std::size_t i = s.rank(); i-- > 0;) {
        st[i] = acc;
        acc *= s[i];
    }
    return st;
}

// Runs the dispatches in order, in submissions of at most kDispatchesPerSubmission.
void run_all(gpu::Device& d, const std::vector<Dispatch>& work) {
    // 130 dispatches run as 64, 64 and 2. An empty list submits nothing.
    for (std::size_t i = 0; i < work.size(); i += kDispatchesPerSubmission) {
        const std::size_t n = std::min(kDispatchesPerSubmission, work.size() - i);
        gpu::run(d, std::span<const Dispatch>(work.data() + i, n));
    }
}

// The dispatch is taken by value so that the one-element span points at an object that lives until
// run returns.
void run_one(gpu::Device& d, Dispatch w) { gpu::run(d, std::span<const Dispatch>(&w, 1)); }

// The copy of `dims` (up to six axes, outermost first) between two strided views.
Dispatch copy_nd(const GpuTensor& from, const GpuTensor& to, std::span<const std::size_t> dims, std::size_t in_off,
                 std::span<const std::size_t> istr, std::size_t out_off, std::span<const std::size_t> ostr) {
    // Fewer axes are aligned to the right. The leading ones get extent 1, so their index stays 0
    // and their stride of 0 has no effect.
    const std::size_t lead = max_rank - dims.size();
    std::array<std::size_t, max_rank> d{}, is{}, os{};
    d.fill(1);
    std::copy(dims.begin(), dims.end(), d.begin() + static_cast<std::ptrdiff_t>(lead));
    std::copy(istr.begin(), istr.end(), is.begin() + static_cast<std::ptrdiff_t>(lead));
    std::copy(ostr.begin(), ostr.end(), os.begin() + static_cast<std::ptrdiff_t>(lead));
    const std::size_t total = std::accumulate(d.begin(), d.end(), std::size_t{1}, std::multiplies<>());
    // The shader reads the words by position: element count, extents, input offset, input strides,
    // output offset, output strides. Offsets and strides count elements.
    std::vector<std::uint32_t> push{u32(total, "element count")};
    for (auto v : d) push.push_back(u32(v, "extent"));
    push.push_back(u32(in_off, "offset"));
    for (auto v : is) push.push_back(u32(v, "stride"));
    push.push_back(u32(out_off, "offset"));
    for (auto v : os) push.push_back(u32(v, "stride"));
    return Dispatch{Shader::CopyNd, {from.buffer().get(), to.buffer().get()}, std::move(push), total};
}

// op is the Unary shader's operation code. The input may have no values, in which case the result
// is returned without a dispatch.
GpuTensor unary(const GpuTensor& t, std::uint32_t op, float scalar) {
    gpu::Device& d = device_of(t, "an element-wise operation");
    GpuTensor r = make(t.device(), t.shape());
    if (r.numel() == 0) return r;
    run_one(d, {Shader::Unary,
                {t.buffer().get(), r.buffer().get()},
                {op, u32(t.numel(), "element count"), bits(scalar)},
                t.numel()});
    return r;
}

GpuTensor binary(const GpuTensor& a, const GpuTensor& b, const char* op,
                 gpu::Tensor (*f)(const gpu::Tensor&, const gpu::Tensor&)) {
    same_device(a, b, op);
    // Stricter than the compute layer, which pads the shorter shape: here the ranks must match,
    // and only axes of extent 1 are stretched.
    if (a.rank() != b.rank()) broken_invariant(fmt::format("{}: ranks differ, {} and {}", op, text(a), text(b)));
    Shape os = a.shape();
    for (std::size_t i = 0; i < a.rank(); ++i) {
        if (a.dim(i) == b.dim(i)) continue;
        if (a.dim(i) != 1 && b.dim(i) != 1)
            broken_invariant(fmt::format("{}: shapes {} and {} do not broadcast", op, text(a), text(b)));
        os[i] = std::max(a.dim(i), b.dim(i));
    }
    // Returned before raw is called, since f would reject operands that have no buffer.
    if (os.numel() == 0) return make(a.device(), os);
    return wrap(a.device(), f(raw(a), raw(b)));
}

void check_rank(const GpuTensor& t, std::size_t rank, const char* op) {
    if (t.empty() || t.rank() != rank)
        broken_invariant(fmt::format("{} takes a rank-{} tensor, got {}", op, rank, text(t)));
}

void check_axis(const GpuTensor& t, std::size_t axis, const char* op) {
    if (t.empty() || axis >= t.rank()) broken_invariant(fmt::format("{}: axis {} of {}", op, axis, text(t)));
}

// One pass of the pooling and resizing shader over the planes of [N, C, H, W].
GpuTensor resize(const GpuTensor& x, std::size_t out_h, std::size_t out_w, std::uint32_t mode, const char* op) {
    check_rank(x, 4, op);
    gpu::Device& d = device_of(x, op);
    const std::size_t h = x.dim(2), w = x.dim(3);
    // Resizing cannot sample a plane without pixels, so a non-empty output from an empty input is
    // refused. Mode 0 is exempt because pooling halves the input size, so an empty input already
    // gives an empty output.
    if (mode != 0 && (h == 0 || w == 0) && out_h * out_w > 0) broken_invariant(fmt::format("{} of {}", op, text(x)));
    GpuTensor r = make(x.device(), Shape{x.dim(0), x.dim(1), out_h, out_w});
    if (r.numel() == 0) return r;
    // Batch and channels are folded into one count, as each plane is processed on its own: [2, 3,
    // H, W] is 6 planes.
    run_one(d, {Shader::Resize2d,
                {x.buffer().get(), r.buffer().get()},
                {u32(x.dim(0) * x.dim(1), "planes"), u32(h, "extent"), u32(w, "extent"), u32(out_h, "extent"),
                 u32(out_w, "extent"), mode},
                r.numel()});
    return r;
}

}  // namespace

// The operations consume the tensors they work on (see tensor_layer.hpp): taken by value, a
// handle the caller moves in is dropped when the call returns, even where the operation only
// reads it.
// NOLINTBEGIN(performance-unnecessary-value-param)

// ---- creation and layout ----------------------------------------------------------------------

GpuTensor Gpu::from_slice(std::span<const float> values, Shape shape, const Device& device) {
    if (!device) broken_invariant("a GPU tensor needs a device");
    if (values.size() != shape.numel())
        broken_invariant(
            fmt::format("a tensor of shape {} needs {} values, got {}", shape.text(), shape.numel(), values.size()));
    // The compute layer's upload refuses a shape without values, so this case is settled here with
    // a null buffer.
    if (values.empty()) return GpuTensor(nullptr, device, shape);
    return wrap(device,
                gpu::upload(device, values, std::vector<std::size_t>(shape.dims().begin(), shape.dims().end())));
}

std::vector<float> Gpu::to_vec(Tensor t) {
    // An empty handle is an error, while a tensor that merely has no values gives an empty vector
    // on the next line.
    if (t.empty()) broken_invariant("tensor is not f32");
    if (!t.buffer()) return {};
    return gpu::read(raw(t));
}

GpuTensor Gpu::zeros(Shape shape, const Device& device) {
    if (!device) broken_invariant("a GPU tensor needs a device");
    GpuTensor r = make(device, shape);
    if (r.numel() == 0) return r;
    gpu::Device& d = *device;
    // The device's command buffer is shared, so the lock covers everything from begin to the end
    // of the wait.
    std::lock_guard lock(d.mutex);
    d.begin();
    // The fill writes 32-bit words of 0, which is also the bit pattern of 0.0f.
    d.vk.vkCmdFillBuffer(d.command, r.buffer()->buffer, 0, VK_WHOLE_SIZE, 0);
    d.barrier();
    d.submit_and_wait();
    return r;
}

GpuTensor Gpu::reshape(Tensor t, Shape shape) {
    // Only the element count has to agree: [2, 6] may become [3, 4].
    if (t.empty() || shape.numel() != t.numel())
        broken_invariant(fmt::format("cannot reshape {} to {}", text(t), shape.text()));
    return std::move(t).reshape(shape);
}

// Axis i of the result is axis perm[i] of the input. The copy walks the result in its own dense
// order and reads the input through its reordered strides.
GpuTensor Gpu::permute(Tensor t, std::span<const std::size_t> perm) {
    const std::size_t r = t.rank();
    if (t.empty() || perm.size() != r) broken_invariant(fmt::format("permute of {} needs {} axes", text(t), r));
    std::array<bool, max_rank> seen{};
    for (std::size_t p : perm) {
        // The range test comes first so that seen[p] stays in bounds. With r entries, all in range
        // and none repeated, perm must name each axis exactly once.
        if (p >= r || seen[p]) broken_invariant(fmt::format("permute of {}: bad axis order", text(t)));
        seen[p] = true;
    }
    const Strides st = strides_of(t.shape());
    Shape os = t.shape();
    Strides is{};
    bool identity = true;
    for (std::size_t i = 0; i < r; ++i) {
        os[i] = t.dim(perm[i]);
        // For [2, 3, 4] with perm 2, 0, 1 the input strides 12, 4, 1 become 1, 12, 4 and the
        // result is [4, 2, 3].
        is[i] = st[perm[i]];
        identity = identity && perm[i] == i;
    }
    // With the axes already in order the input itself is returned, without a new buffer or a copy.
    if (identity) return t;
    GpuTensor out = make(t.device(), os);
    if (out.numel() == 0) return out;
    const Strides ost = strides_of(os);
    run_one(device_of(t, "permute"),
            copy_nd(t, out, os.dims(), 0, std::span(is.data(), r), 0, std::span(ost.data(), r)));
    return out;
}

GpuTensor Gpu::transpose(Tensor t, std::size_t a, std::size_t b) {
    if (t.empty() || a >= t.rank() || b >= t.rank())
        broken_invariant(fmt::format("transpose of axes {} and {} of {}", a, b, text(t)));
    std::array<std::size_t, max_rank> perm{};
    // The whole array is filled, but only the first rank entries are passed on, as permute demands
    // exactly one entry per axis.
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::swap(perm[a], perm[b]);
    const std::size_t rank = t.rank();  // read before t is moved into the call
    return permute(std::move(t), std::span<const std::size_t>(perm.data(), rank));
}

// Takes the half-open range [begin, end) of one axis; begin equal to end is allowed and gives a
// tensor without values.
GpuTensor Gpu::slice(Tensor t, std::size_t axis, std::size_t begin, std::size_t end) {
    check_axis(t, axis, "slice");
    if (begin > end || end > t.dim(axis))
        broken_invariant(fmt::format("slice [{}, {}) of axis {} of {}", begin, end, axis, text(t)));
    // The full range returns the input itself, so a result may share its buffer with the tensor it
    // came from.
    if (begin == 0 && end == t.dim(axis)) return t;
    Shape os = t.shape();
    os[axis] = end - begin;
    GpuTensor out = make(t.device(), os);
    if (out.numel() == 0) return out;
    const std::size_t r = t.rank();
    const Strides st = strides_of(t.shape()), ost = strides_of(os);
    // The input keeps its own strides and only the starting offset moves: rows [1, 3) of a [4, 5]
    // tensor start at element 5 and copy 2x5 values.
    run_one(device_of(t, "slice"),
            copy_nd(t, out, os.dims(), begin * st[axis], std::span(st.data(), r), 0, std::span(ost.data(), r)));
    return out;
}

GpuTensor Gpu::cat(std::span<const Tensor> parts, std::size_t axis) {
    if (parts.empty()) broken_invariant("cat of no tensors");
    const Tensor& first = parts[0];
    check_axis(first, axis, "cat");
    Shape os = first.shape();
    // The joined axis starts at 0 and grows by each part's extent in the loop below, the first
    // part included.
    os[axis] = 0;
    for (const Tensor& p : parts) {
        bool fits = !p.empty() && p.rank() == first.rank();
        for (std::size_t i = 0; fits && i < p.rank(); ++i) fits = i == axis || p.dim(i) == first.dim(i);
        if (!fits) broken_invariant(fmt::format("cat: {} does not fit {} on axis {}", text(p), text(first), axis));
        same_device(p, first, "cat");
        os[axis] += p.dim(axis);
    }
    GpuTensor out = make(first.device(), os);
    if (out.numel() == 0) return out;
    const std::size_t r = os.rank();
    const Strides ost = strides_of(os);
    std::vector<Dispatch> work;
    std::size_t at = 0;
    for (const Tensor& p : parts) {
        // A part without values has no buffer to bind, so it is checked like the others but adds
        // no copy.
        if (p.numel() > 0) {
            const Strides st = strides_of(p.shape());
            // Each part is written through the result's strides from its own offset. Joining [2,
            // 3] and [2, 1] on axis 1, the second part starts at element 3 with stride 4 and fills
            // elements 3 and 7.
            work.push_back(copy_nd(p, out, p.shape().dims(), 0, std::span(st.data(), r), at * ost[axis],
                                   std::span(ost.data(), r)));
        }
        at += p.dim(axis);
    }
    // More than 64 parts take several submissions. The parts write separate places in the result,
    // so their order does not matter.
    run_all(device_of(first, "cat"), work);
    return out;
}

GpuTensor Gpu::repeat(Tensor t, std::size_t axis, std::size_t times) {
    check_axis(t, axis, "repeat");
    Shape os = t.shape();
    os[axis] *= times;
    GpuTensor out = make(t.device(), os);
    if (out.numel() == 0) return out;
    std::size_t pre = 1, post = 1;
    for (std::size_t i = 0; i < axis; ++i) pre *= t.dim(i);
    for (std::size_t i = axis + 1; i < t.rank(); ++i) post *= t.dim(i);
    const std::size_t n = t.dim(axis);
    // The axes before and after the repeated one are folded into pre and post, so four axes are
    // enough whatever the rank.
    const std::size_t dims[] = {pre, times, n, post};
    // Stride 0 on the times axis rereads the same block. For [2, 3] repeated twice on axis 1 the
    // strides are 3, 0, 1, 1 into 6, 3, 1, 1, so a row a b c becomes a b c a b c.
    const std::size_t is[] = {n * post, 0, post, 1};
    const std::size_t ost[] = {times * n * post, n * post, post, 1};
    run_one(device_of(t, "repeat"), copy_nd(t, out, dims, 0, is, 0, ost));
    return out;
}

// ---- products -----------------------------------------------------------------------------------

GpuTensor Gpu::matmul(Tensor a, Tensor b, bool trans_b) {
    if (a.empty() || b.empty()) broken_invariant(fmt::format("matmul of {} and {}", text(a), text(b)));
    const Shape os = shapes::matmul(a.shape(), b.shape(), trans_b);
    same_device(a, b, "matmul");
    const std::size_t r = a.rank();
    const std::size_t m = a.dim(r - 2), k = a.dim(r - 1), n = os[r - 1];
    GpuTensor out = make(a.device(), os);
    if (out.numel() == 0) return out;
    if (k == 0) {
        // An empty sum: zeros.
        return zeros(os, a.device());
    }
    // full means that an operand's leading axes equal those of the result, single that they are
    // all 1. For plain matrices there are no leading axes, so all four hold and lead is 1.
    bool a_full = true, b_full = true, a_single = true, b_single = true;
    std::size_t lead = 1;
    for (std::size_t i = 0; i + 2 < r; ++i) {
        a_full = a_full && a.dim(i) == os[i];
        b_full = b_full && b.dim(i) == os[i];
        a_single = a_single && a.dim(i) == 1;
        b_single = b_single && b.dim(i) == 1;
        lead *= os[i];
    }
    // Steps through b along the inner size and along the columns. With k = 3 and n = 4 they are 4
    // and 1; a transposed b is stored as n x k, and they become 1 and 3. No transposed copy is
    // needed.
    const std::size_t b_ks = trans_b ? 1 : n, b_ns = trans_b ? k : 1;
    // Builds one batched product. The _off arguments are starting elements and the _bs arguments
    // the distance between batches, where 0 reuses the same matrix for every batch.
    auto product = [&](std::size_t batches, std::size_t rows, std::size_t a_off, std::size_t a_bs, std::size_t b_off,
                       std::size_t b_bs, std::size_t c_off, std::size_t c_bs) {
        return Dispatch{
            Shader::StridedMatmul,
            {a.buffer().get(), b.buffer().get(), out.buffer().get()},
            {u32(batches, "batches"), u32(rows, "rows"), u32(n, "columns"), u32(k, "inner size"), u32(a_off, "offset"),
             u32(a_bs, "stride"), u32(k, "stride"), u32(b_off, "offset"), u32(b_bs, "stride"), u32(b_ks, "stride"),
             u32(b_ns, "stride"), u32(c_off, "offset"), u32(c_bs, "stride"), u32(n, "stride"), bits(1.0f)},
            std::uint64_t{batches} * rows * n};
    };
    std::vector<Dispatch> work;
    // Taken first because it needs no batches: a of [8, 5, 3] against b of [1, 3, 4] is a single
    // product with 40 rows.
    if (b_single && a_full) {
        // Every row of a against the one b: one product of all rows.
        work.push_back(product(1, lead * m, 0, 0, 0, 0, 0, 0));
    } else if ((a_full || a_single) && (b_full || b_single)) {
        // Each operand either has a matrix for every batch entry or one matrix for all of them, so
        // a constant batch stride, possibly 0, describes it.
        work.push_back(product(lead, m, 0, a_single ? 0 : m * k, 0, b_single ? 0 : k * n, 0, m * n));
    } else {
        // Mixed broadcasting: one product per batch entry.
        for (std::size_t bi = 0; bi < lead; ++bi) {
            // No single stride fits here. Leading axes [2, 1] against [1, 3] give six entries,
            // each with its own offsets into a and b, and each writing its own m x n block of the
            // result.
            const auto [oa, ob] = shapes::batch_offsets(a.shape(), b.shape(), os, bi);
            work.push_back(product(1, m, oa, 0, ob, 0, bi * m * n, 0));
        }
    }
    run_all(device_of(a, "matmul"), work);
    return out;
}

// ---- element-wise -------------------------------------------------------------------------------

GpuTensor Gpu::add(Tensor a, Tensor b) { return binary(a, b, "add", gpu::add); }
GpuTensor Gpu::sub(Tensor a, Tensor b) { return binary(a, b, "sub", gpu::sub); }
GpuTensor Gpu::mul(Tensor a, Tensor b) { return binary(a, b, "mul", gpu::mul); }
GpuTensor Gpu::div(Tensor a, Tensor b) { return binary(a, b, "div", gpu::div); }

// The number is the Unary shader's operation code, and the scalar is narrowed to float because the
// tensors hold 32-bit values.
GpuTensor Gpu::add_scalar(Tensor t, double s) { return unary(t, 1, static_cast<float>(s)); }
GpuTensor Gpu::mul_scalar(Tensor t, double s) { return unary(t, 4, static_cast<float>(s)); }
// The exponent is sent as a float, which holds integers exactly up to 2^24. This uses code 8, not
// the 0 of gpu::pow_scalar.
GpuTensor Gpu::powi(Tensor t, int p) { return unary(t, 8, static_cast<float>(p)); }
GpuTensor Gpu::sqrt(Tensor t) { return unary(t, 2, 0.0f); }
GpuTensor Gpu::relu(Tensor t) { return unary(t, 5, 0.0f); }
GpuTensor Gpu::sigmoid(Tensor t) { return unary(t, 6, 0.0f); }
GpuTensor Gpu::gt_scalar(Tensor t, double s) { return unary(t, 7, static_cast<float>(s)); }

GpuTensor Gpu::gelu(Tensor t) {
    // Called only for its check, so an empty handle fails before t.numel() is asked for.
    device_of(t, "gelu");
    if (t.numel() == 0) return t;
    return wrap(t.device(), gpu::gelu(raw(t)));
}

// ---- reductions ---------------------------------------------------------------------------------

GpuTensor Gpu::mean(Tensor t, std::size_t axis) {
    check_axis(t, axis, "mean");
    Shape os = t.shape();
    // The axis is kept with extent 1, so the rank stays the same and the mean can go straight into
    // binary with t.
    os[axis] = 1;
    if (t.numel() == 0) return make(t.device(), os);
    return wrap(t.device(), gpu::mean_keep(raw(t), axis));
}

GpuTensor Gpu::softmax(Tensor t, std::size_t axis) {
    check_axis(t, axis, "softmax");
    if (t.numel() == 0) return t;
    const std::size_t last = t.rank() - 1;
    if (axis == last) return wrap(t.device(), gpu::softmax_last(raw(t)));
    // The compute layer handles only the last axis, so the wanted axis is swapped there and back.
    // The inner call has axis equal to last and recurses no further; the price is two extra
    // copies.
    return transpose(softmax(transpose(std::move(t), axis, last), last), axis, last);
}

double Gpu::sum(Tensor t) {
    device_of(t, "sum");
    if (t.numel() == 0) return 0.0;
    // Reads one float back from the device, so the call blocks. The sum is formed in 32 bits and
    // only then widened.
    return static_cast<double>(gpu::read(gpu::sum(raw(t)))[0]);
}

GpuTensor Gpu::norm(Tensor x, std::size_t axis, const Tensor& weight, const Tensor& bias, double eps) {
    check_axis(x, axis, "norm");
    std::size_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < axis; ++i) outer *= x.dim(i);
    for (std::size_t i = axis + 1; i < x.rank(); ++i) inner *= x.dim(i);
    const std::size_t len = x.dim(axis);
    // Only the number of values is compared, so weight and bias may have any shape that holds one
    // value per index of the axis.
    if (weight.empty() || bias.empty() || weight.numel() != len || bias.numel() != len)
        broken_invariant(fmt::format("norm over axis {} of {}: weight and bias need {} values", axis, text(x), len));
    same_device(x, weight, "norm");
    same_device(x, bias, "norm");
    GpuTensor r = make(x.device(), x.shape());
    if (r.numel() == 0) return r;
    // There is one invocation for each line of values along the axis: [2, 3, 4, 5] over axis 1 has
    // outer 2 and inner 20, so 40 lines of length 3.
    run_one(*x.device(),
            {Shader::NormAxis,
             {x.buffer().get(), weight.buffer().get(), bias.buffer().get(), r.buffer().get()},
             {u32(outer, "extent"), u32(len, "extent"), u32(inner, "extent"), bits(static_cast<float>(eps))},
             outer * inner});
    return r;
}

// ---- feature maps -------------------------------------------------------------------------------

GpuTensor Gpu::conv2d(Tensor x, const Tensor& weight, const Tensor& bias, std::size_t stride, std::size_t padding,
                      std::size_t groups) {
    check_rank(x, 4, "conv2d");
    check_rank(weight, 4, "conv2d weight");
    same_device(x, weight, "conv2d");
    // x is [batch, channels, height, width]. The weight is [output channels, input channels per
    // group, kernel height, kernel width].
    const std::size_t nb = x.dim(0), cin = x.dim(1), h = x.dim(2), w = x.dim(3);
    const std::size_t cout = weight.dim(0), kh = weight.dim(2), kw = weight.dim(3);
    // groups is tested for 0 before it is used as a divisor. With 8 channels in, 16 out and 4
    // groups, the weight must be [16, 2, kh, kw].
    if (stride == 0 || groups == 0 || cin % groups != 0 || cout % groups != 0 || weight.dim(1) != cin / groups)
        broken_invariant(
            fmt::format("conv2d of {} with weight {}, stride {}, groups {}", text(x), text(weight), stride, groups));
    if (!bias.empty() && (bias.rank() != 1 || bias.dim(0) != cout))
        broken_invariant(fmt::format("conv2d bias {} for {} channels", text(bias), cout));
    // Must come before the output size, whose unsigned subtraction would wrap for a kernel larger
    // than the padded input.
    if (kh > h + 2 * padding || kw > w + 2 * padding)
        broken_invariant(fmt::format("conv2d kernel {}x{} larger than the padded {}", kh, kw, text(x)));
    if (!bias.empty()) same_device(x, bias, "conv2d");
    // Rounded down: height 32, kernel 3, padding 1 and stride 2 give (32 + 2 - 3) / 2 + 1 = 16.
    const std::size_t ho = (h + 2 * padding - kh) / stride + 1, wo = (w + 2 * padding - kw) / stride + 1;
    GpuTensor r = make(x.device(), Shape{nb, cout, ho, wo});
    if (r.numel() == 0) return r;
    // Padding can give the output a size although the input has no values. There is no buffer to
    // bind then, so this is refused.
    if (x.numel() == 0 || weight.numel() == 0) {
        broken_invariant(fmt::format("conv2d of {} with weight {}", text(x), text(weight)));
    }
    // A missing bias leaves a null entry in its slot, so the result keeps its position, and the
    // last push word tells the shader whether to read the bias.
    run_one(*x.device(),
            {Shader::Conv2d,
             {x.buffer().get(), weight.buffer().get(), bias.empty() ? nullptr : bias.buffer().get(), r.buffer().get()},
             {u32(nb, "extent"), u32(cin, "extent"), u32(h, "extent"), u32(w, "extent"), u32(cout, "extent"),
              u32(ho, "extent"), u32(wo, "extent"), u32(kh, "extent"), u32(kw, "extent"), u32(stride, "stride"),
              u32(padding, "padding"), u32(groups, "groups"), bias.empty() ? 0u : 1u},
             r.numel()});
    return r;
}

GpuTensor Gpu::conv_transpose2d_2x(Tensor x, const Tensor& weight, const Tensor& bias) {
    check_rank(x, 4, "conv_transpose2d_2x");
    check_rank(weight, 4, "conv_transpose2d_2x weight");
    same_device(x, weight, "conv_transpose2d_2x");
    const std::size_t nb = x.dim(0), cin = x.dim(1), h = x.dim(2), w = x.dim(3);
    // The weight's first two axes are swapped against conv2d: input channels come first and output
    // channels second.
    const std::size_t cout = weight.dim(1), kh = weight.dim(2), kw = weight.dim(3);
    // Zero height and width are refused here, because h - 1 and w - 1 below would wrap.
    if (weight.dim(0) != cin || kh == 0 || kw == 0 || h == 0 || w == 0 || cin == 0)
        broken_invariant(fmt::format("conv_transpose2d_2x of {} with weight {}", text(x), text(weight)));
    if (!bias.empty() && (bias.rank() != 1 || bias.dim(0) != cout))
        broken_invariant(fmt::format("conv_transpose2d_2x bias {} for {} channels", text(bias), cout));
    if (!bias.empty()) same_device(x, bias, "conv_transpose2d_2x");
    // The size for stride 2 without padding: height 16 gives 32 with a kernel of 2, and 33 with a
    // kernel of 3, where neighbouring blocks overlap.
    const std::size_t ho = 2 * (h - 1) + kh, wo = 2 * (w - 1) + kw;
    GpuTensor r = make(x.device(), Shape{nb, cout, ho, wo});
    if (r.numel() == 0) return r;
    run_one(*x.device(),
            {Shader::ConvT2x,
             {x.buffer().get(), weight.buffer().get(), bias.empty() ? nullptr : bias.buffer().get(), r.buffer().get()},
             {u32(nb, "extent"), u32(cin, "extent"), u32(h, "extent"), u32(w, "extent"), u32(cout, "extent"),
              u32(ho, "extent"), u32(wo, "extent"), u32(kh, "extent"), u32(kw, "extent"), bias.empty() ? 0u : 1u},
             r.numel()});
    return r;
}

GpuTensor Gpu::max_pool2x2(Tensor x) {
    check_rank(x, 4, "max_pool2x2");
    // Halving rounds down, so an odd last row or column gets no output of its own: 5x4 becomes
    // 2x2. Mode 0 selects pooling in the shared shader.
    return resize(x, x.dim(2) / 2, x.dim(3) / 2, 0, "max_pool2x2");
}

// This and the two resizes below differ only in the mode number, which must match the Resize2d
// shader; the target size is free and need not keep the proportions.
GpuTensor Gpu::resize_nearest(Tensor x, std::size_t out_h, std::size_t out_w) {
    return resize(x, out_h, out_w, 1, "resize_nearest");
}

GpuTensor Gpu::resize_bilinear(Tensor x, std::size_t out_h, std::size_t out_w) {
    return resize(x, out_h, out_w, 2, "resize_bilinear");
}

GpuTensor Gpu::resize_bicubic(Tensor x, std::size_t out_h, std::size_t out_w) {
    return resize(x, out_h, out_w, 3, "resize_bicubic");
}

// NOLINTEND(performance-unnecessary-value-param)

}  // namespace qrv::nn::tl
