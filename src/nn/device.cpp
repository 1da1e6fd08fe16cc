/*
 * Opens the GPU a run may use and checks that it computes before handing it out. Both resolve and
 * try_new go through open_checked, which opens the default device, sums three floats on it and
 * passes the result to judge_self_test. Failures of the GPU layer come back as error values, and
 * resolve decides whether one means the CPU or a message.
 */
#include "nn/device.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::nn::device {
namespace {

const char* const kNoAdapter = "no usable GPU adapter found (Vulkan)";

}  // namespace

std::string gpu_label() { return "GPU (Vulkan)"; }

std::string cpu_label() { return fmt::format("CPU ({} threads)", par::concurrency()); }

Status judge_self_test(float sum) {
    if (std::fabs(sum - 6.0f) < 0.001f) return {};
    return fail("GPU self-test returned {}, expected 6", text::plain(sum));
}

// Stays outside the unnamed namespace: the friend declaration in GpuContext names this class, and
// one of the same name inside would be a different type without access to the constructor.
class GpuContextMaker {
public:
    static GpuContext make(std::shared_ptr<gpu::Device> d) { return GpuContext(std::move(d)); }
};

namespace {

// Opens the default device and runs the self-test; a CPU-type device only when allowed.
Result<GpuContext> open_checked(bool allow_cpu_type) {
    std::shared_ptr<gpu::Device> device;
    float sum = 0.0f;
    try {
        device = gpu::open_default();
        if (!allow_cpu_type && gpu::info(*device).type == gpu::DeviceType::Cpu) return fail("{}", kNoAdapter);
        const std::array<float, 3> values{1.0f, 2.0f, 3.0f};
        auto t = gpu::upload(device, values, {3});
        sum = gpu::read(gpu::sum(t)).at(0);
    } catch (const gpu::Failure&) {
        return fail("{}", kNoAdapter);
    }
    // Judged after the try block, so a wrong sum keeps its own message instead of kNoAdapter.
    QRV_CHECK(judge_self_test(sum));
    return GpuContextMaker::make(std::move(device));
}

}  // namespace

Result<GpuContext> GpuContext::try_new() { return open_checked(true); }

Result<std::optional<GpuContext>> resolve(DevicePref pref) {
    switch (pref) {
        case DevicePref::Cpu: return std::optional<GpuContext>{};
        case DevicePref::Auto: {
            auto c = open_checked(false);
            if (!c) return std::optional<GpuContext>{};
            return std::optional<GpuContext>(std::move(*c));
        }
        case DevicePref::Gpu: {
            auto c = GpuContext::try_new();
            if (!c) return fail("GPU requested but not available: {}", c.error().root());
            return std::optional<GpuContext>(std::move(*c));
        }
    }
    return fail("unknown device preference {}", static_cast<int>(pref));
}

}  // namespace qrv::nn::device
