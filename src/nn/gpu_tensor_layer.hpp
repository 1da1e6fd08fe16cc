// The device backend of the small tensor library (nn/tensor_layer.hpp): `Gpu`, with the names and
// the arithmetic of `Cpu`, whose tensors live in buffers of one Vulkan device of the compute
// layer (nn/gpu.hpp).
//
// Every operation records its work, submits it and waits on the caller's thread, so a result is
// finished when the call returns; `to_vec` reads it back. Layout operations (permute, slice, cat,
// repeat) are strided copies on the device; a reshape shares the buffer. Sums run in the order of
// the host backend's loops where it has one (norms, means, softmax), in single precision, so the
// two backends differ by the rounding of the products and of the device's exp and erf only.
//
// Failures: a broken precondition (a wrong rank, extents that do not agree, a missing device)
// stops the process like the host backend's; a failure of the device (an error of the Vulkan
// layer, exhausted device memory, a lost device) throws `gpu::Failure` to the caller, which
// `device::guarded` turns into an error value at the boundary of a run.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "nn/gpu.hpp"
#include "nn/tensor_layer.hpp"

namespace qrv::nn::tl {

// A handle to device float data of a given shape. Copies share the data. A tensor without
// values (an extent of 0) has a shape but no buffer.
class GpuTensor {
public:
    GpuTensor() = default;
    GpuTensor(std::shared_ptr<gpu::Buffer> buffer, std::shared_ptr<gpu::Device> device, Shape shape)
        : buffer_(std::move(buffer)), device_(std::move(device)), shape_(shape) {}

    // A default handle holds nothing (an absent bias).
    bool empty() const { return shape_.rank() == 0; }
    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.rank(); }
    std::size_t dim(std::size_t axis) const { return shape_[axis]; }
    std::size_t numel() const { return shape_.numel(); }
    const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
    const std::shared_ptr<gpu::Device>& device() const { return device_; }
    // Handles sharing this tensor's data (this one included).
    long use_count() const { return buffer_.use_count(); }
    // This handle, taken over, under another shape with the same number of values (`Gpu::reshape`
    // checks the count).
    GpuTensor reshape(Shape shape) && {
        shape_ = shape;
        return std::move(*this);
    }

private:
    std::shared_ptr<gpu::Buffer> buffer_;
    std::shared_ptr<gpu::Device> device_;
    Shape shape_;
};

// The device backend; see `Cpu` for what each operation computes.
struct Gpu {
    using Tensor = GpuTensor;
    // The device tensors are made on (a `device::GpuContext`'s device).
    using Device = std::shared_ptr<gpu::Device>;

    static constexpr const char* name = "gpu";

    static Tensor from_slice(std::span<const float> values, Shape shape, const Device& device);
    static std::vector<float> to_vec(Tensor t);
    static Tensor zeros(Shape shape, const Device& device);
    static Shape shape(const Tensor& t) { return t.shape(); }

    static Tensor reshape(Tensor t, Shape shape);
    static Tensor permute(Tensor t, std::span<const std::size_t> perm);
    static Tensor permute(Tensor t, std::initializer_list<std::size_t> perm) {
        return permute(std::move(t), std::span<const std::size_t>(perm.begin(), perm.size()));
    }
    static Tensor transpose(Tensor t, std::size_t a, std::size_t b);
    static Tensor slice(Tensor t, std::size_t axis, std::size_t begin, std::size_t end);
    static Tensor cat(std::span<const Tensor> parts, std::size_t axis);
    static Tensor repeat(Tensor t, std::size_t axis, std::size_t times);

    static Tensor matmul(Tensor a, Tensor b, bool trans_b = false);

    static Tensor add(Tensor a, Tensor b);
    static Tensor sub(Tensor a, Tensor b);
    static Tensor mul(Tensor a, Tensor b);
    static Tensor div(Tensor a, Tensor b);
    static Tensor add_scalar(Tensor t, double s);
    static Tensor mul_scalar(Tensor t, double s);
    static Tensor powi(Tensor t, int p);
    static Tensor sqrt(Tensor t);
    static Tensor relu(Tensor t);
    static Tensor sigmoid(Tensor t);
    static Tensor gelu(Tensor t);
    static Tensor gt_scalar(Tensor t, double s);

    static Tensor mean(Tensor t, std::size_t axis);
    static Tensor softmax(Tensor t, std::size_t axis);
    static double sum(Tensor t);
    static Tensor norm(Tensor x, std::size_t axis, const Tensor& weight, const Tensor& bias, double eps);

    static Tensor conv2d(Tensor x, const Tensor& weight, const Tensor& bias, std::size_t stride, std::size_t padding,
                         std::size_t groups);
    static Tensor conv_transpose2d_2x(Tensor x, const Tensor& weight, const Tensor& bias);
    static Tensor max_pool2x2(Tensor x);
    static Tensor resize_nearest(Tensor x, std::size_t out_h, std::size_t out_w);
    static Tensor resize_bilinear(Tensor x, std::size_t out_h, std::size_t out_w);
    static Tensor resize_bicubic(Tensor x, std::size_t out_h, std::size_t out_w);
};

}  // namespace qrv::nn::tl
