// GPU tests run on Mesa's lavapipe (the Vulkan driver on the CPU) with the Khronos validation
// layer on: every warning or error the layer reports fails the test that caused it. Under
// ThreadSanitizer the layer stays off (it reports races of its own).
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nn/device.hpp"
#include "nn/gpu.hpp"

// Defines, once per test binary, LeakSanitizer's suppressions of the GPU tests: lavapipe, the
// LLVM inside it, the loader and the validation layer keep allocations to the end of the process.
// The loader unloads the driver and the layer with the last instance, and a stack frame in an
// unloaded library has no name left to match, so both are kept mapped to the end of the process.
#if defined(__SANITIZE_ADDRESS__)
#define QRV_GPU_LSAN_SUPPRESSIONS()                                                           \
    extern "C" const char* __lsan_default_suppressions() {                                    \
        return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libVkLayer_khronos_validation.so\n" \
               "leak:libvulkan.so\n";                                                         \
    }                                                                                         \
    namespace {                                                                               \
    [[maybe_unused]] const bool qrv_gpu_libraries_kept = [] {                                 \
        for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})      \
            dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);                               \
        return true;                                                                          \
    }();                                                                                      \
    }
#else
#define QRV_GPU_LSAN_SUPPRESSIONS()
#endif

namespace qrv::testing {

// lavapipe's driver manifest, or empty when mesa-vulkan-drivers is not installed.
inline std::string lavapipe_manifest() {
    std::error_code ec;
    for (const char* dir : {"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d"}) {
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("lvp_icd") && name.ends_with(".json")) return e.path().string();
        }
    }
    return {};
}

// Points the Vulkan loader of this process at lavapipe alone. The driver and the validation
// layer are also loaded here once and stay loaded: the Vulkan loader unloads them with every
// instance, and allocations they keep could then no longer be told apart by their library.
inline void use_lavapipe() {
    const std::string manifest = lavapipe_manifest();
    ASSERT_FALSE(manifest.empty()) << "lavapipe (mesa-vulkan-drivers) is not installed";
    ::setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
    static const bool pinned = [&] {
        std::ifstream in(manifest);
        const auto j = nlohmann::json::parse(in, nullptr, false);
        if (!j.is_discarded() && j.contains("ICD"))
            ::dlopen(j["ICD"].value("library_path", "").c_str(), RTLD_NOW | RTLD_LOCAL);
        ::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_LOCAL);
        return true;
    }();
    (void)pinned;
}

// The environment prefix for a child process that opens Vulkan: under AddressSanitizer its leak
// check is off, as the driver it loads and unloads keeps allocations to the end.
inline std::string gpu_child_env() {
#if defined(__SANITIZE_ADDRESS__)
    return "ASAN_OPTIONS=detect_leaks=0 ";
#else
    return "";
#endif
}

inline constexpr bool kValidate =
#if defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// Base of GPU tests: lavapipe, validation on, and no validation message by the end of the test.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_lavapipe();
        nn::gpu::testing::set_validation(kValidate);
        nn::gpu::testing::take_validation_messages();
    }
    void TearDown() override {
        nn::gpu::testing::fail_submission(0, 0);
        const auto messages = nn::gpu::testing::take_validation_messages();
        EXPECT_TRUE(messages.empty()) << fmt::format("{}", fmt::join(messages, "\n"));
    }
    // A context on lavapipe, opened once per test binary.
    static const nn::device::GpuContext& context() {
        static nn::device::GpuContext c = [] {
            use_lavapipe();
            nn::gpu::testing::set_validation(kValidate);
            auto r = nn::device::GpuContext::try_new();
            if (!r) throw std::runtime_error(fmt::format("lavapipe did not open: {:#}", r.error()));
            return *r;
        }();
        return c;
    }
};

}  // namespace qrv::testing
