// The compute layer's tensor operations: transfers, convolutions, reductions and element-wise
// work, each checked for shapes and run as one submission.
#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nn/gpu_internal.hpp"

namespace qrv::nn::gpu {
namespace {

// conv3d divides the output channels by this number, rounding up, to size its dispatch. It must
// equal the shader's constant, or the invocation count no longer covers the output channels
// exactly.
constexpr std::size_t kConvOutputsPerInvocation = 8;  // OB in conv3d.comp

// An empty shape gives 1, so a tensor without axes holds one value. One zero extent makes the
// whole product 0, which make refuses.
std::size_t product(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t v : shape) n *= v;
    return n;
}

// Push constants are 32-bit words, so each size passes through here instead of being cut off
// silently; what names the quantity in the message.
std::uint32_t u32(std::size_t v, const char* what) {
    if (v > 0xFFFFFFFFu) broken(fmt::format("{} {} does not fit the shaders' 32-bit counts", what, v));
    return static_cast<std::uint32_t>(v);
}

// The device is reached through the buffer, so a handle without one has no device to run on. The
// reference points into the buffer and lasts only as long as it does.
const std::shared_ptr<Device>& device_of(const Tensor& t) {
    if (!t.buffer) broken("an empty tensor handle");
    return t.buffer->device;
}

void same_device(const Tensor& a, const Tensor& b) {
    if (device_of(a) != device_of(b)) broken("tensors of two devices in one operation");
}

// The element count is taken before the shape is moved into the result. The buffer is created with
// false, where upload and read pass true for the staging buffers they map.
Tensor make(const std::shared_ptr<Device>& device, std::vector<std::size_t> shape) {
    const std::size_t n = product(shape);
    if (n == 0) broken(fmt::format("a GPU tensor of shape [{}]", fmt::join(shape, ", ")));
    return Tensor{std::make_shared<Buffer>(device, std::uint64_t{n} * sizeof(float), false), std::move(shape)};
}

// The buffers are listed in the order the shader binds them, inputs first and the result last.
// They are plain pointers that keep nothing alive, so the caller's tensors must outlive the call.
void dispatch(Device& d, Shader s, std::vector<const Buffer*> buffers, std::vector<std::uint32_t> push,
              std::uint64_t invocations) {
    Dispatch w{s, std::move(buffers), std::move(push), invocations};
    run(d, std::span<const Dispatch>(&w, 1));
}

// Both shapes right-aligned into six axes.
std::array<std::size_t, 6> six(const std::vector<std::size_t>& shape) {
    if (shape.size() > 6) broken(fmt::format("a tensor of {} axes where at most 6 are handled", shape.size()));
    std::array<std::size_t, 6> out{1, 1, 1, 1, 1, 1};
    // Shape [3, 4] becomes [1, 1, 1, 1, 3, 4]. Counting the missing leading axes as 1 is what lets
    // tensors of different rank broadcast.
    std::copy(shape.begin(), shape.end(), out.begin() + static_cast<std::ptrdiff_t>(6 - shape.size()));
    return out;
}

// Element-wise work with broadcasting: the result takes the larger extent on each axis, and the
// shader gets one set of strides per operand to find its value. The push order is op, element
// count, six result extents, a's six strides, then b's six.
Tensor binary(const Tensor& a, const Tensor& b, std::uint32_t op) {
    same_device(a, b);
    const auto da = six(a.shape), db = six(b.shape);
    std::array<std::size_t, 6> out{};
    for (int k = 0; k < 6; ++k) {
        if (da[k] != db[k] && da[k] != 1 && db[k] != 1)
            broken(fmt::format("shapes [{}] and [{}] do not broadcast", fmt::join(a.shape, ", "),
                               fmt::join(b.shape, ", ")));
        out[k] = std::max(da[k], db[k]);
    }
    const std::size_t rank = std::max(a.shape.size(), b.shape.size());
    // The padding axes are dropped again: [2, 1, 4] with [3, 4] gives out = [1, 1, 1, 2, 3, 4]
    // and, at rank 3, the shape [2, 3, 4].
    std::vector<std::size_t> shape(out.begin() + static_cast<std::ptrdiff_t>(6 - rank), out.end());
    Tensor r = make(device_of(a), shape);
    std::vector<std::uint32_t> push{op, u32(r.numel(), "element count")};
    for (int k = 0; k < 6; ++k) push.push_back(u32(out[k], "extent"));
    for (const auto* d : {&da, &db}) {
        std::size_t stride = 1;
        std::array<std::uint32_t, 6> s{};
        for (int k = 5; k >= 0; --k) {
            // Stride 0 makes an axis of extent 1 reread the same value along the whole result
            // axis. For [2, 1, 4] the strides are 0, 0, 0, 4, 0, 1.
            s[k] = (*d)[k] == 1 ? 0 : u32(stride, "stride");
            stride *= (*d)[k];
        }
        push.insert(push.end(), s.begin(), s.end());
    }
    dispatch(*device_of(a), Shader::Binary, {a.buffer.get(), b.buffer.get(), r.buffer.get()}, std::move(push),
             r.numel());
    return r;
}

Tensor unary(const Tensor& x, std::uint32_t op, float scalar) {
    Tensor r = make(device_of(x), x.shape);
    std::uint32_t bits = 0;
    // The scalar travels as its bit pattern because the push words are integers; a plain
    // conversion would turn 0.5 into 0.
    std::memcpy(&bits, &scalar, sizeof bits);
    dispatch(*device_of(x), Shader::Unary, {x.buffer.get(), r.buffer.get()},
             {op, u32(x.numel(), "element count"), bits}, x.numel());
    return r;
}

// Copies regions between buffers in one submission.
void copy(Device& d, VkBuffer from, VkBuffer to, const std::vector<VkBufferCopy>& regions) {
    // The command buffer belongs to the device and is shared by its users, so the lock is held
    // from begin until the submission has finished.
    std::lock_guard lock(d.mutex);
    d.begin();
    d.vk.vkCmdCopyBuffer(d.command, from, to, static_cast<std::uint32_t>(regions.size()), regions.data());
    d.barrier();
    // Waiting here lets read use the staging memory, and lets upload destroy its staging buffer,
    // as soon as this function returns.
    d.submit_and_wait();
}

}  // namespace

std::size_t Tensor::numel() const { return product(shape); }

const std::shared_ptr<Device>& Tensor::device() const { return device_of(*this); }

Tensor upload(const std::shared_ptr<Device>& device, std::span<const float> values, std::vector<std::size_t> shape) {
    if (!device) broken("upload without a device");
    // Checked before the copy, since the staging buffer is sized from the shape while memcpy takes
    // its length from values.
    if (values.size() != product(shape))
        broken(fmt::format("{} values for a tensor of shape [{}]", values.size(), fmt::join(shape, ", ")));
    Tensor t = make(device, std::move(shape));
    Buffer staging(device, t.buffer->bytes, true);
    std::memcpy(staging.mapped, values.data(), values.size_bytes());
    copy(*device, staging.buffer, t.buffer->buffer, {VkBufferCopy{0, 0, t.buffer->bytes}});
    return t;
}

std::vector<float> read(const Tensor& t) {
    const auto& device = device_of(t);
    Buffer staging(device, t.buffer->bytes, true);
    copy(*device, t.buffer->buffer, staging.buffer, {VkBufferCopy{0, 0, t.buffer->bytes}});
    std::vector<float> out(t.numel());
    // The mapped memory holds the tensor's values only once copy has returned, so this must stay
    // after it.
    std::memcpy(out.data(), staging.mapped, out.size() * sizeof(float));
    return out;
}

// x is [batch, channels, three spatial axes] and w is [outputs, channels, three kernel axes], with
// one bias value per output. There are no groups: w must take every channel of x.
Tensor conv3d(const Tensor& x, const Tensor& w, const Tensor& bias, std::array<std::size_t, 3> stride,
              std::array<std::size_t, 3> padding) {
    same_device(x, w);
    same_device(x, bias);
    if (x.shape.size() != 5 || w.shape.size() != 5 || w.shape[1] != x.shape[1] || bias.numel() != w.shape[0])
        broken(fmt::format("conv3d of [{}] with weights [{}] and {} bias values", fmt::join(x.shape, ", "),
                           fmt::join(w.shape, ", "), bias.numel()));
    std::array<std::size_t, 3> out{};
    for (int a = 0; a < 3; ++a) {
        const std::size_t size = x.shape[2 + a], k = w.shape[2 + a];
        // A kernel larger than the padded input must be caught here, because the unsigned
        // subtraction in the output size would wrap around.
        if (stride[a] == 0 || k == 0 || size + 2 * padding[a] < k)
            broken(fmt::format("conv3d axis {}: size {}, kernel {}, stride {}, padding {}", a, size, k, stride[a],
                               padding[a]));
        // The division rounds down: size 16, kernel 3, stride 2 and padding 1 give (16 + 2 - 3) /
        // 2 + 1 = 8.
        out[a] = (size + 2 * padding[a] - k) / stride[a] + 1;
    }
    const std::size_t n = x.shape[0], o = w.shape[0];
    Tensor r = make(device_of(x), {n, o, out[0], out[1], out[2]});
    std::vector<std::uint32_t> push;
    // The shader reads these 18 words by position, so their order may only change together with
    // its push block.
    for (std::size_t v : {n, x.shape[1], x.shape[2], x.shape[3], x.shape[4], o, out[0], out[1], out[2], w.shape[2],
                          w.shape[3], w.shape[4], stride[0], stride[1], stride[2], padding[0], padding[1], padding[2]})
        push.push_back(u32(v, "conv3d size"));
    // One invocation computes up to eight output channels at one position, so 20 channels need (20
    // + 7) / 8 = 3 invocations for each position and batch entry.
    const std::uint64_t invocations =
        std::uint64_t{n} * ((o + kConvOutputsPerInvocation - 1) / kConvOutputsPerInvocation) * out[0] * out[1] * out[2];
    dispatch(*device_of(x), Shader::Conv3d, {x.buffer.get(), w.buffer.get(), bias.buffer.get(), r.buffer.get()},
             std::move(push), invocations);
    return r;
}

// The weights are [input channels, outputs, three kernel axes], the first two swapped against
// conv3d. Each output extent is input times kernel, as for a stride equal to the kernel, so blocks
// do not overlap: 4x8x8 with a 1x2x2 kernel gives 4x16x16.
Tensor conv_transpose3d(const Tensor& x, const Tensor& w, const Tensor& bias) {
    same_device(x, w);
    same_device(x, bias);
    if (x.shape.size() != 5 || w.shape.size() != 5 || w.shape[0] != x.shape[1] || bias.numel() != w.shape[1] ||
        w.shape[2] == 0 || w.shape[3] == 0 || w.shape[4] == 0)
        broken(fmt::format("conv_transpose3d of [{}] with weights [{}] and {} bias values", fmt::join(x.shape, ", "),
                           fmt::join(w.shape, ", "), bias.numel()));
    const std::size_t n = x.shape[0], o = w.shape[1];
    Tensor r = make(device_of(x), {n, o, x.shape[2] * w.shape[2], x.shape[3] * w.shape[3], x.shape[4] * w.shape[4]});
    std::vector<std::uint32_t> push;
    for (std::size_t v : {n, x.shape[1], x.shape[2], x.shape[3], x.shape[4], o, w.shape[2], w.shape[3], w.shape[4]})
        push.push_back(u32(v, "conv_transpose3d size"));
    dispatch(*device_of(x), Shader::ConvT3d, {x.buffer.get(), w.buffer.get(), bias.buffer.get(), r.buffer.get()},
             std::move(push), r.numel());
    return r;
}

// The axis stays with extent 1, so the result broadcasts against x in binary. The shader sees
// three axes only: [2, 3, 4, 5] over axis 1 becomes outer 2, length 3, inner 20, which is 40
// means.
Tensor mean_keep(const Tensor& x, std::size_t axis) {
    if (axis >= x.shape.size()) broken(fmt::format("mean over axis {} of a tensor of {} axes", axis, x.shape.size()));
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= x.shape[k];
    for (std::size_t k = axis + 1; k < x.shape.size(); ++k) inner *= x.shape[k];
    auto shape = x.shape;
    shape[axis] = 1;
    Tensor r = make(device_of(x), shape);
    dispatch(*device_of(x), Shader::MeanAxis, {x.buffer.get(), r.buffer.get()},
             {u32(outer, "extent"), u32(x.shape[axis], "extent"), u32(inner, "extent")}, r.numel());
    return r;
}

// The last argument is the operation code the Binary shader switches on, so the numbers must agree
// with it.
Tensor add(const Tensor& a, const Tensor& b) { return binary(a, b, 0); }
Tensor sub(const Tensor& a, const Tensor& b) { return binary(a, b, 1); }
Tensor mul(const Tensor& a, const Tensor& b) { return binary(a, b, 2); }
Tensor div(const Tensor& a, const Tensor& b) { return binary(a, b, 3); }
// These codes belong to the Unary shader. gpu_tensor_layer.cpp passes codes to the same shader as
// bare numbers, so a renumbering has to reach both places.
Tensor pow_scalar(const Tensor& x, float exponent) { return unary(x, 0, exponent); }
Tensor add_scalar(const Tensor& x, float value) { return unary(x, 1, value); }
Tensor sqrt(const Tensor& x) { return unary(x, 2, 0.0f); }
Tensor leaky_relu(const Tensor& x, float slope) { return unary(x, 3, slope); }

Tensor concat(const Tensor& a, const Tensor& b, std::size_t axis) {
    same_device(a, b);
    bool ok = a.shape.size() == b.shape.size() && axis < a.shape.size();
    // The loop ends at the first mismatch, and does not start when the ranks differ, so b.shape[k]
    // stays in range.
    for (std::size_t k = 0; ok && k < a.shape.size(); ++k) ok = k == axis || a.shape[k] == b.shape[k];
    if (!ok)
        broken(fmt::format("concat of [{}] and [{}] along axis {}", fmt::join(a.shape, ", "), fmt::join(b.shape, ", "),
                           axis));
    auto shape = a.shape;
    shape[axis] += b.shape[axis];
    Tensor r = make(device_of(a), shape);
    std::size_t outer = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= a.shape[k];
    // Per outer index: a's block, then b's block, each contiguous in its source.
    const std::uint64_t ablock = a.numel() / outer * sizeof(float), bblock = b.numel() / outer * sizeof(float);
    std::vector<VkBufferCopy> ra, rb;
    for (std::size_t i = 0; i < outer; ++i) {
        // Each region is source offset, target offset and size in bytes. For [2, 3] and [2, 1] on
        // axis 1 the blocks are 12 and 4 bytes: a's go to 0 and 16, b's to 12 and 28.
        ra.push_back({i * ablock, i * (ablock + bblock), ablock});
        rb.push_back({i * bblock, i * (ablock + bblock) + ablock, bblock});
    }
    Device& d = *device_of(a);
    // Recorded by hand instead of through copy, so that both sources go into one submission. Their
    // target ranges are disjoint, so no barrier is needed between the two copies.
    std::lock_guard lock(d.mutex);
    d.begin();
    d.vk.vkCmdCopyBuffer(d.command, a.buffer->buffer, r.buffer->buffer, static_cast<std::uint32_t>(ra.size()),
                         ra.data());
    d.vk.vkCmdCopyBuffer(d.command, b.buffer->buffer, r.buffer->buffer, static_cast<std::uint32_t>(rb.size()),
                         rb.data());
    d.barrier();
    d.submit_and_wait();
    return r;
}

Tensor sum(const Tensor& x) {
    const std::size_t n = x.numel();
    const auto& device = device_of(x);
    // First pass: up to 1024 groups of equal contiguous chunks; second pass: one group over them.
    const std::size_t chunk = std::max<std::size_t>(kGroupSize, (n + 1023) / 1024);
    const std::size_t groups = (n + chunk - 1) / chunk;
    Tensor partial = make(device, {groups});
    Tensor r = make(device, {1});
    std::vector<Dispatch> work;
    // The invocation count is groups times kGroupSize, one workgroup for each chunk, and not one
    // invocation per element.
    work.push_back({Shader::Sum,
                    {x.buffer.get(), partial.buffer.get()},
                    {u32(n, "element count"), u32(chunk, "chunk")},
                    std::uint64_t{groups} * kGroupSize});
    // Count and chunk are both groups, so all partial sums fall into a single chunk and leave one
    // value. This pass reads what the first wrote and must follow it.
    work.push_back({Shader::Sum,
                    {partial.buffer.get(), r.buffer.get()},
                    {u32(groups, "groups"), u32(groups, "groups")},
                    kGroupSize});
    run(*device, work);
    return r;
}

}  // namespace qrv::nn::gpu
