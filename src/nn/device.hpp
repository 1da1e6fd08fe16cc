// The compute device of a network run: the user's preference, the GPU context that passed the
// self-test, the labels a run reports, and the guard that turns any failure of the work it runs
// into an error value.
//
// Call order in a run: resolve the preference; build the models on the GPU when a context came
// back, else on the CPU; run every GPU forward pass inside `guarded`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "nn/gpu.hpp"
#include "nn/invariant.hpp"

namespace qrv::nn::device {

enum class DevicePref : std::uint8_t {
    Auto = 0,  // the GPU when one opens and passes the self-test, else the CPU without a message
    Cpu = 1,   // the CPU; the GPU is not touched
    Gpu = 2,   // the GPU, or an error; never a fallback
};

// The label of a GPU run: "GPU (Vulkan)".
std::string gpu_label();
// The label of a CPU run: "CPU ({} threads)" with the workers a loop started on the calling
// thread may use (the calling worker's pool inside a pool, else the process-wide one).
std::string cpu_label();

// A GPU device that has passed the self-test. Copies share the device, which lives as long as
// the last copy and the tensors made on it.
class GpuContext {
public:
    // Opens the default device (a discrete GPU, else an integrated, a virtual, a CPU-type one)
    // and checks that it sums 1 + 2 + 3 to 6. A device that cannot be opened or fails on the way
    // gives "no usable GPU adapter found (Vulkan)"; a wrong sum the self-test's error.
    static Result<GpuContext> try_new();

    const std::shared_ptr<gpu::Device>& device() const { return device_; }
    const gpu::DeviceInfo& info() const { return gpu::info(*device_); }

private:
    friend class GpuContextMaker;
    explicit GpuContext(std::shared_ptr<gpu::Device> d) : device_(std::move(d)) {}
    std::shared_ptr<gpu::Device> device_;
};

// The preference → a context, or empty for the CPU, or an error (Gpu only):
//   Cpu: empty, with no Vulkan call.
//   Auto: the context; empty when none opens or passes the self-test, and when the default device
//     is a CPU-type Vulkan device (software on the same cores is no faster than the CPU kernels).
//   Gpu: the context (a CPU-type device included), else "GPU requested but not available: {}".
Result<std::optional<GpuContext>> resolve(DevicePref pref);

// The self-test's verdict on the sum it read back: accepted when |sum − 6| < 0.001 in single
// precision, else "GPU self-test returned {}, expected 6" (a sum that is not a number fails).
Status judge_self_test(float sum);

// The text of a failure of the GPU layer caught by `guarded`.
inline constexpr const char* kBackendPanic = "GPU inference failed (backend panic)";

// Runs the work (a function without arguments returning a Result) on the calling thread. Its
// value or its own error comes back unchanged. Any failure raised inside it becomes an error: a
// failure of the GPU layer "GPU inference failed (backend panic)", a broken invariant of the
// kernels (on any thread of the work) "inference failed: broken invariant: …", exhausted memory
// "inference ran out of memory", anything else "inference failed: {what}".
template <class F>
auto guarded(F&& work) -> std::invoke_result_t<F> {
    InvariantGuard open;
    try {
        return std::forward<F>(work)();
    } catch (const gpu::Failure&) {
        return std::unexpected(Error(kBackendPanic));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error("inference ran out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(Error(fmt::format("inference failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(Error("inference failed (an unknown failure)"));
    }
}

}  // namespace qrv::nn::device
