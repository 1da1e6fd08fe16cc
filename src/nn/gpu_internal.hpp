// Inside the compute layer: the Vulkan entry points loaded at run time, the device with its
// pipelines, and device buffers. Only gpu*.cpp include this.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "nn/gpu.hpp"

namespace qrv::nn::gpu {

// Throws Failure "{what} failed ({name of r})" unless r is VK_SUCCESS.
void check_vk(VkResult r, const char* what);
// Throws Failure for a broken invariant of the GPU code.
[[noreturn]] void broken(const std::string& what);

// The compute shaders of the layer.
enum class Shader {
    Conv3d,
    ConvT3d,
    MeanAxis,
    Binary,
    Unary,
    Sum,
    StridedMatmul,
    SoftmaxRows,
    Gelu,
    CopyNd,
    NormAxis,
    Conv2d,
    ConvT2x,
    Resize2d,
    Count
};

// Buffers per dispatch, and ranges per buffer. Every pipeline has the same layout: buffers 0 to
// 3, each bound as kRanges consecutive ranges (binding b·kRanges + r), and a 128-byte
// push-constant block whose first word is log2 of the floats per range.
inline constexpr std::uint32_t kBindings = 4;
inline constexpr std::uint32_t kRanges = 8;
inline constexpr std::uint32_t kPushBytes = 128;
inline constexpr std::uint32_t kGroupSize = 256;  // local_size_x of every shader

// Vulkan functions, loaded from the loader (global and instance level) and the device.
struct Vk {
#define QRV_VK_GLOBAL(name) PFN_##name name = nullptr;
#define QRV_VK_INSTANCE(name) PFN_##name name = nullptr;
#define QRV_VK_OPTIONAL(name) PFN_##name name = nullptr;
#define QRV_VK_DEVICE(name) PFN_##name name = nullptr;
#include "nn/gpu_vkfuncs.inc"
#undef QRV_VK_GLOBAL
#undef QRV_VK_INSTANCE
#undef QRV_VK_OPTIONAL
#undef QRV_VK_DEVICE
};

class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    Vk vk;
    void* library = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint64_t max_allocation = 0;
    std::uint32_t max_groups_x = 65535;
    std::uint32_t range_shift = 0;  // log2 of the floats per bound range
    DeviceInfo info;

    // Everything below is used under `mutex`: one operation records and submits at a time.
    std::mutex mutex;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipelines[static_cast<int>(Shader::Count)] = {};
    bool lost = false;  // a submission failed: the device takes no more work

    std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags want) const;
    VkPipeline pipeline(Shader s);  // built on first use; call under the mutex
    // Starts recording the device's command buffer (under the mutex), after a barrier that makes
    // the writes of earlier submissions visible.
    void begin();
    // Records a barrier between all earlier and all later device reads and writes, and host reads.
    void barrier();
    // Ends recording, submits, waits for the device and resets the descriptor pool.
    void submit_and_wait();
};

// A buffer with its own memory. Storage buffers live in device memory; staging buffers in
// host-visible coherent memory, mapped while they live.
class Buffer {
public:
    Buffer(std::shared_ptr<Device> device, std::uint64_t bytes, bool staging);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    std::shared_ptr<Device> device;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t bytes = 0;
    void* mapped = nullptr;
};

// One dispatch: a shader, up to kBindings buffers (null = an unused binding), its push
// constants after the range word, and the number of invocations.
struct Dispatch {
    Shader shader;
    std::vector<const Buffer*> buffers;
    std::vector<std::uint32_t> push;  // at most kPushBytes / 4 − 1 words
    std::uint64_t invocations = 0;
};
// Records the dispatches in order, with a barrier between them, and runs them.
void run(Device& device, std::span<const Dispatch> dispatches);

// The SPIR-V words of a shader.
std::span<const std::uint32_t> spirv(Shader s);

}  // namespace qrv::nn::gpu
