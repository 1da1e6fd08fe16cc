// A small tensor library for networks written once over a backend: `Tensor`, a reference-counted
// handle to a dense row-major array of 32-bit floats with one to six axes, and `Cpu`, the backend
// that keeps the data in host memory and computes every operation at once.
//
// A backend is a type with a `Tensor` type, a `Device` type and the static operations below;
// network code is written as templates over it, so a second backend (one that queues its work on
// a GPU device) drops in beside `Cpu` with the same names and the same arithmetic.
//
// Operations take the tensors they work on by value and consume them: a caller that moves its
// last handle in has the data dropped when the call returns, where a borrowed operand would stay
// alive in the caller until its scope ends; a caller that keeps a handle shares the data and
// keeps it valid. Weights and biases, which the caller always keeps, are borrowed (const&), and
// so are devices. No operation changes the data of an operand.
//
// Broken preconditions (a wrong rank, extents that do not agree, a count of values that does not
// match the shape) stop the process with a sentence on standard error (`broken_invariant`).
//
// Every result is the same bit for bit whatever the size of the data-parallel pool: each output
// value is computed by one thread in a fixed order, and products go through `nn::gemm`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nn/tensor.hpp"

namespace qrv::nn::tl {

using tensor::Floats;

inline constexpr std::size_t max_rank = 6;

// Extents, outermost first; one to six of them.
class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::size_t> dims);
    explicit Shape(std::span<const std::size_t> dims);

    std::size_t rank() const { return rank_; }
    std::size_t operator[](std::size_t axis) const { return dims_[axis]; }
    std::size_t& operator[](std::size_t axis) { return dims_[axis]; }
    std::size_t numel() const;
    std::span<const std::size_t> dims() const { return {dims_.data(), rank_}; }
    bool operator==(const Shape& other) const;
    // "[1, 96, 7, 7]".
    std::string text() const;

private:
    std::array<std::size_t, max_rank> dims_{};
    std::size_t rank_ = 0;
};

// A handle to host float data of a given shape. Copies of a handle share the data.
class Tensor {
public:
    Tensor() = default;
    // Takes the values over; their count must equal the product of the shape.
    Tensor(Floats values, Shape shape);

    // A default handle holds nothing (an absent bias).
    bool empty() const { return !data_; }
    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.rank(); }
    std::size_t dim(std::size_t axis) const { return shape_[axis]; }
    std::size_t numel() const { return shape_.numel(); }
    std::span<const float> values() const { return {data_->data(), data_->size()}; }
    const float* data() const { return data_->data(); }
    // Handles sharing this tensor's data (this one included).
    long use_count() const { return data_.use_count(); }
    // The same data under another shape with the same number of values; the rvalue form hands
    // this handle over instead of sharing it.
    Tensor reshape(Shape shape) const&;
    Tensor reshape(Shape shape) &&;

private:
    std::shared_ptr<const Floats> data_;
    Shape shape_;
};

// Shape rules both backends share; a broken precondition stops the process.
namespace shapes {
// The result of a batched product of a [..., m, k] and b [..., k, n] (b [..., n, k] with trans_b).
Shape matmul(const Shape& a, const Shape& b, bool trans_b);
// The offsets of batch entry `index` of the result `out` of a product in the values of a and b
// (0 along a broadcast axis).
std::array<std::size_t, 2> batch_offsets(const Shape& a, const Shape& b, const Shape& out, std::size_t index);
}  // namespace shapes

// Buffers of dropped tensors are kept (up to 256 MiB) for new tensors of the same size; this hands
// them back to the system (after a job that encoded slices, say).
void release_cached_buffers();

// The host backend.
struct Cpu {
    using Tensor = tl::Tensor;
    // The single implicit device.
    struct Device {};

    static constexpr const char* name = "cpu";

    // Creation and read-back.
    static Tensor from_slice(std::span<const float> values, Shape shape, const Device& = {});
    static std::vector<float> to_vec(Tensor t);
    static Tensor zeros(Shape shape, const Device& = {});
    static Shape shape(const Tensor& t) { return t.shape(); }

    // Layout. Axes are counted from 0; `permute` takes one entry per axis (output axis i is input
    // axis perm[i]); `slice` keeps [begin, end) of one axis; `cat` joins along one axis (all other
    // extents equal); `repeat` tiles the whole tensor `times` times along one axis.
    static Tensor reshape(Tensor t, Shape shape) { return std::move(t).reshape(shape); }
    static Tensor permute(Tensor t, std::span<const std::size_t> perm);
    static Tensor permute(Tensor t, std::initializer_list<std::size_t> perm) {
        return permute(std::move(t), std::span<const std::size_t>(perm.begin(), perm.size()));
    }
    static Tensor transpose(Tensor t, std::size_t a, std::size_t b);
    static Tensor slice(Tensor t, std::size_t axis, std::size_t begin, std::size_t end);
    static Tensor cat(std::span<const Tensor> parts, std::size_t axis);
    static Tensor repeat(Tensor t, std::size_t axis, std::size_t times);

    // Batched product of a [..., m, k] and b [..., k, n] (with `trans_b`: b is [..., n, k] and
    // its last two axes are swapped); the leading axes broadcast where one side has extent 1.
    static Tensor matmul(Tensor a, Tensor b, bool trans_b = false);

    // Element-wise with broadcasting of extent-1 axes (ranks equal).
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
    // Exact GELU: x · ½ · (1 + erf(x / √2)).
    static Tensor gelu(Tensor t);
    // 1.0 where the value is greater than s, else 0.0.
    static Tensor gt_scalar(Tensor t, double s);

    // Reductions. `mean` keeps the axis at extent 1; `softmax` subtracts the maximum first.
    static Tensor mean(Tensor t, std::size_t axis);
    static Tensor softmax(Tensor t, std::size_t axis);
    static double sum(Tensor t);

    // Layer norm over one axis in one pass, with the arithmetic of the composed steps (mean,
    // centre, mean of squares, sqrt(var + eps), divide, scale and shift; weight and bias [extent]).
    static Tensor norm(Tensor x, std::size_t axis, const Tensor& weight, const Tensor& bias, double eps);

    // Feature maps [N, C, H, W].
    // Cross-correlation with stride, zero padding, dilation 1 and groups; weight
    // [C_out, C_in / groups, kH, kW]; bias [C_out] or an empty handle.
    static Tensor conv2d(Tensor x, const Tensor& weight, const Tensor& bias, std::size_t stride, std::size_t padding,
                         std::size_t groups);
    // Transposed convolution with stride 2, no padding, one group; weight [C_in, C_out, kH, kW].
    static Tensor conv_transpose2d_2x(Tensor x, const Tensor& weight, const Tensor& bias);
    // Maximum over 2 × 2 cells with stride 2: [N, C, ⌊H/2⌋, ⌊W/2⌋].
    static Tensor max_pool2x2(Tensor x);
    // Output pixel (y, x) takes input pixel (⌊y·H/Ho⌋, ⌊x·W/Wo⌋).
    static Tensor resize_nearest(Tensor x, std::size_t out_h, std::size_t out_w);
    // Bilinear with half-pixel centres, no corner alignment and no antialiasing; a source
    // coordinate below 0 is clamped to 0.
    static Tensor resize_bilinear(Tensor x, std::size_t out_h, std::size_t out_w);
    // Bicubic with half-pixel centres, kernel a = −0.75 and edge-clamped taps.
    static Tensor resize_bicubic(Tensor x, std::size_t out_h, std::size_t out_w);
};

}  // namespace qrv::nn::tl
