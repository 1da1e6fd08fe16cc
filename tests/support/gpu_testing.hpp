// GPU tests run on Mesa's lavapipe (the Vulkan driver on the CPU) with the Khronos validation
// layer on: every warning or error the layer reports fails the test that caused it. Under
// ThreadSanitizer the layer stays off (it reports races of its own).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "nn/device.hpp"
#include "nn/gpu.hpp"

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

// Points the Vulkan loader of this process at lavapipe alone.
inline void use_lavapipe() {
    const std::string manifest = lavapipe_manifest();
    ASSERT_FALSE(manifest.empty()) << "lavapipe (mesa-vulkan-drivers) is not installed";
    ::setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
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
