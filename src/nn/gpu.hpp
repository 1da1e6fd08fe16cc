// A small Vulkan compute layer: exactly the tensor operations the 3-D networks run on a GPU.
//
// `libvulkan.so.1` is opened at run time (dlopen), so the library links and runs where no Vulkan
// loader is installed; opening a device there fails like a machine without an adapter. The
// compute shaders are compiled into the library as SPIR-V at build time.
//
// Every failure inside the layer (a Vulkan error such as a lost device or exhausted device
// memory, a failed map, a broken invariant of the GPU code such as mismatched shapes) throws
// `gpu::Failure`. Only the boundaries catch it: `device::guarded`, `device::GpuContext::try_new`
// and the loaders of GPU networks; nothing else uses it as control flow.
//
// Work runs operation by operation on the caller's thread: each operation records its commands,
// submits them (submissions to the device's queue take the device's mutex) and waits until the
// device is done. Tensors are 32-bit floats in row-major order on one device; buffers larger
// than the device's storage-buffer range are bound as consecutive ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrv::nn::gpu {

// The one exception type of the layer.
class Failure : public std::runtime_error {
public:
    // `code` is the VkResult that caused it, 0 for a failure that is not a Vulkan error.
    explicit Failure(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Physical device types, in the order the default choice prefers them.
enum class DeviceType { Discrete, Integrated, Virtual, Cpu, Other };

// The index of the default device among devices of the given types: the first discrete GPU, else
// the first integrated one, else a virtual one, else a CPU-type one, else any other; empty for an
// empty list.
std::optional<std::size_t> choose_device(std::span<const DeviceType> types);

class Device;
class Buffer;

// What the opened device is.
struct DeviceInfo {
    std::string name;
    DeviceType type = DeviceType::Other;
    std::uint64_t max_storage_range = 0;  // bytes one storage-buffer binding may cover
    std::uint64_t binding_range = 0;      // bytes of each range the layer binds (a power of two)
};

// Opens the default device of the default Vulkan loader: an instance, the chosen physical
// device, a logical device with one compute queue. Throws Failure when the loader is missing,
// no instance or device can be made, or no device can run the layer's shaders.
std::shared_ptr<Device> open_default();
const DeviceInfo& info(const Device& device);

// A tensor on a device: a shared handle to its buffer and its shape (outermost first). Copies
// share the buffer.
struct Tensor {
    std::shared_ptr<Buffer> buffer;
    std::vector<std::size_t> shape;

    std::size_t numel() const;
    const std::shared_ptr<Device>& device() const;
};

// Host values → a new tensor of that shape; the value count must equal the shape's product.
Tensor upload(const std::shared_ptr<Device>& device, std::span<const float> values, std::vector<std::size_t> shape);
// The tensor's values, after the device has finished all the work before this call.
std::vector<float> read(const Tensor& t);

// 3-D convolution with groups 1 and dilation 1: x [N, C, D, H, W], w [O, C, kd, kh, kw], bias [O]
// → [N, O, D', H', W'] with D' = (D + 2·pd − kd) / sd + 1 per axis. Zero padding; the bias is
// added after the full sum.
Tensor conv3d(const Tensor& x, const Tensor& w, const Tensor& bias, std::array<std::size_t, 3> stride,
              std::array<std::size_t, 3> padding);
// 3-D transposed convolution whose kernel equals its stride, no padding: x [N, C, D, H, W],
// w [C, O, sd, sh, sw], bias [O] → [N, O, D·sd, H·sh, W·sw].
Tensor conv_transpose3d(const Tensor& x, const Tensor& w, const Tensor& bias);

// The mean over one axis, which stays with extent 1.
Tensor mean_keep(const Tensor& x, std::size_t axis);
// Element-wise with broadcasting (shapes aligned at their last axes; an axis of extent 1
// stretches to the other's).
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
// Element-wise with a scalar.
Tensor pow_scalar(const Tensor& x, float exponent);
Tensor add_scalar(const Tensor& x, float value);
Tensor sqrt(const Tensor& x);
Tensor leaky_relu(const Tensor& x, float slope);
// a and b joined along `axis`; every other axis must agree.
Tensor concat(const Tensor& a, const Tensor& b, std::size_t axis);
// The sum of all values, as a tensor of shape [1].
Tensor sum(const Tensor& x);

// Hooks for tests. Not for production use.
namespace testing {
// Makes the nth submission from now (1 = the next) fail as if the queue returned `code`
// (a VkResult such as -4, device lost); 0 clears the hook.
void fail_submission(int nth, int code);
// The library name dlopen'ed by the next open_default ("" restores libvulkan.so.1).
void set_loader_name(const std::string& name);
// The bytes of each binding range on devices opened from now on (0 restores the device's own
// limit); lets small tensors span several ranges. Rounded down to a power of two, at least 256.
void set_binding_range(std::uint64_t bytes);
// When on, devices opened from now on enable the Khronos validation layer and keep its warning
// and error messages for `take_validation_messages`.
void set_validation(bool on);
std::vector<std::string> take_validation_messages();
// How often open_default has been entered in this process.
std::uint64_t open_count();
}  // namespace testing

}  // namespace qrv::nn::gpu
