// Device choice, the GPU self-test and the guard, on lavapipe with the validation layer on, with
// no driver and with no Vulkan loader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "nn/device.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::nn::device {
namespace {

// Follows a device preference through resolve, GpuContext::try_new, judge_self_test and guarded to
// a GPU context, the CPU or an error sentence, first inside this process and finally through the
// driver's device command in a child. Failing conditions come from process-wide state: an
// environment variable, the loader's name, the validation switch and a planned submission failure.
// That makes the order of setup, attempt and reset matter within a test. An explicit GPU request
// wraps kNoAdapter in a longer sentence, while GpuContext::try_new returns it bare.
const char* const kNoAdapter = "no usable GPU adapter found (Vulkan)";

// Environment variables set for one scope.
class ScopedEnv {
public:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied before setenv runs, because a change to the environment may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An empty old_ means the variable was not set at all. It is then removed, since restoring
        // it as an empty string would leave it defined.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Device : public testing::GpuTest {};

// The label of a CPU run under an eight-worker pool (ThreadSanitizer builds run at most four).
std::string eight_worker_label() {
    // The count is read inside the pool, so a build that caps the workers yields its own number
    // and comparisons with this label still hold.
    return fmt::format("CPU ({} threads)", par::with_threads(8, [] { return par::concurrency(); }));
}

TEST(DeviceLabels, CpuCountsThePoolsWorkers) {
    EXPECT_EQ(gpu_label(), "GPU (Vulkan)");
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(eight_worker_label(), "CPU (8 threads)");
#endif
    EXPECT_EQ(par::with_threads(8, [] { return cpu_label(); }), eight_worker_label());
    EXPECT_EQ(par::with_threads(1, [] { return cpu_label(); }), "CPU (1 threads)");
}

TEST(DeviceSelfTest, JudgesTheSum) {
    struct Case {
        float sum;
        const char* error;  // nullptr: accepted
    };
    // The rows bracket the tolerance: 6.0005 and 5.9995 are 0.0005 away from 6 and pass, 5.99 is
    // 0.01 away and fails. NaN has its own row because every ordered comparison with it is false,
    // so a test of the form "difference above the limit" would let it through.
    const std::vector<Case> cases = {
        {6.0f, nullptr},
        {6.0005f, nullptr},
        {5.9995f, nullptr},
        {5.99f, "GPU self-test returned 5.99, expected 6"},
        {6.5f, "GPU self-test returned 6.5, expected 6"},
        {0.0f, "GPU self-test returned 0, expected 6"},
        {std::numeric_limits<float>::quiet_NaN(), "GPU self-test returned NaN, expected 6"},
        {std::numeric_limits<float>::infinity(), "GPU self-test returned inf, expected 6"},
    };
    for (const auto& c : cases) {
        const auto r = judge_self_test(c.sum);
        if (!c.error)
            EXPECT_TRUE(r) << c.sum;
        else {
            EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, c.error)) << c.sum;
        }
    }
}

TEST(DeviceCpu, MakesNoVulkanCall) {
    const auto before = gpu::testing::open_count();
    gpu::testing::set_loader_name("libvulkan-absent.so.1");
    const auto r = resolve(DevicePref::Cpu);
    // Comes before ASSERT_TRUE, which returns from the test on failure and would skip this call.
    gpu::testing::set_loader_name("");
    // The answer has two levels: the Result tells whether the choice succeeded, the optional
    // inside it whether a GPU was chosen. Running on the CPU is a success with an empty optional.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(gpu::testing::open_count(), before);
}

TEST_F(Device, LavapipePassesTheSelfTestAndOnlyGpuTakesIt) {
    auto c = GpuContext::try_new();
    ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
    // Lavapipe renders in software and reports a CPU-type device, which is what makes Gpu and Auto
    // part ways below.
    EXPECT_EQ(c->info().type, gpu::DeviceType::Cpu);
    EXPECT_NE(c->info().name.find("llvmpipe"), std::string::npos) << c->info().name;
    // 1 + 2 + 3 is exact in float, so plain equality will do here.
    EXPECT_EQ(gpu::read(gpu::sum(gpu::upload(c->device(), std::vector<float>{1, 2, 3}, {3})))[0], 6.0f);

    // Gpu takes the CPU-type device; Auto does not, silently.
    const auto g = resolve(DevicePref::Gpu);
    ASSERT_TRUE(g) << fmt::format("{:#}", g.error());
    EXPECT_TRUE(g->has_value());
    const auto a = resolve(DevicePref::Auto);
    ASSERT_TRUE(a) << fmt::format("{:#}", a.error());
    EXPECT_FALSE(a->has_value());
}

// No driver: the loader finds no device and vkCreateInstance fails without printing.
TEST_F(Device, NoDriverMeansNoAdapter) {
    // The Vulkan loader takes its driver manifests from this variable instead of searching for
    // them. The object lives to the end of the test, so all four attempts below run under it.
    ScopedEnv env("VK_DRIVER_FILES", "/nonexistent/qrv_no_driver.json");
    gpu::testing::set_validation(false);  // the layer is not the subject here
    ::testing::internal::CaptureStderr();
    // Outcomes are stored now and checked after the capture ends, so that no failed assertion can
    // return while stderr is still redirected.
    const auto auto_pick = resolve(DevicePref::Auto);
    const auto gpu_pick = resolve(DevicePref::Gpu);
    const auto direct = GpuContext::try_new();
    // Stays 0 if open_default throws nothing, and the comparison with -9 then fails too.
    int code = 0;
    try {
        gpu::open_default();
    } catch (const gpu::Failure& f) {
        code = f.code();
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, -9);  // VK_ERROR_INCOMPATIBLE_DRIVER from vkCreateInstance
    ASSERT_TRUE(auto_pick);
    EXPECT_FALSE(auto_pick->has_value());
    EXPECT_THAT(gpu_pick,
                testing::FailsWith(ErrorKind::Failed, fmt::format("GPU requested but not available: {}", kNoAdapter)));
    EXPECT_THAT(direct, testing::FailsWith(ErrorKind::Failed, kNoAdapter));
    EXPECT_EQ(printed, "");
}

TEST_F(Device, NoLoaderMeansNoAdapter) {
    gpu::testing::set_loader_name("libvulkan-absent.so.1");
    const auto before = gpu::testing::open_count();
    const auto auto_pick = resolve(DevicePref::Auto);
    const auto gpu_pick = resolve(DevicePref::Gpu);
    gpu::testing::set_loader_name("");
    // Both calls count although neither finds a loader: the failed attempt under Auto is not
    // remembered, and Gpu makes its own.
    EXPECT_EQ(gpu::testing::open_count(), before + 2);
    ASSERT_TRUE(auto_pick);
    EXPECT_FALSE(auto_pick->has_value());
    EXPECT_THAT(gpu_pick,
                testing::FailsWith(ErrorKind::Failed, fmt::format("GPU requested but not available: {}", kNoAdapter)));
}

TEST_F(Device, GuardPassesResultsAndCatchesFailures) {
    // A value and an ordinary error pass through unchanged.
    const auto v = guarded([]() -> Result<int> { return 7; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);
    const auto e =
        guarded([]() -> Result<std::vector<float>> { return fail("GPU returned unexpected logits size {}", 5); });
    EXPECT_THAT(e, testing::FailsWith(ErrorKind::Failed, "GPU returned unexpected logits size 5"));
    // A broken invariant inside the work.
    const auto broken = guarded([]() -> Result<int> { throw gpu::Failure("broken invariant of the GPU code: x"); });
    EXPECT_THAT(broken, testing::FailsWith(ErrorKind::Failed, kBackendPanic));
    // Any other failure inside the work: a broken invariant of the CPU kernels (on the calling
    // thread or on a pool thread), exhausted memory, anything else thrown.
    struct Thrown {
        const char* what;
        std::function<void()> raise;
        std::string error;
    };
    const std::vector<Thrown> thrown = {
        {"invariant", [] { check_eq(2, 3, "sizes differ"); },
         "inference failed: broken invariant: sizes differ\n  left: 2\n right: 3"},
        {"invariant on the pool",
         [] {
             // Index 17 may run on a worker, yet its failure has to arrive at the guarded call on
             // this thread.
             par::for_each_index(64, [](std::size_t i) {
                 if (i == 17) broken_invariant("row 17");
             });
         },
         "inference failed: broken invariant: row 17"},
        {"memory", [] { throw std::bad_alloc(); }, "inference ran out of memory"},
        {"other", [] { throw std::runtime_error("odd"); }, "inference failed: odd"},
        {"not an exception", [] { throw 5; }, "inference failed (an unknown failure)"},
    };
    for (const Thrown& t : thrown) {
        const auto r = guarded([&]() -> Result<int> {
            t.raise();
            // Reached only if raise returns normally, which ASSERT_FALSE then reports.
            return 1;
        });
        ASSERT_FALSE(r) << t.what;
        EXPECT_EQ(r.error().chain(), t.error) << t.what;
    }
    // Outside a guard a broken invariant still stops the process with its sentence.
    EXPECT_DEATH(check_eq(1, 2, "unguarded"), "broken invariant: unguarded");

    // A device loss in the middle of real work; a second run in the same process then succeeds.
    auto pass = [](const GpuContext& c) {
        return guarded([&]() -> Result<std::vector<float>> {
            gpu::Tensor t = gpu::upload(c.device(), std::vector<float>{1, 2, 3, 4}, {1, 4});
            // Each round subtracts 1 and halves what is negative. The first value goes 1, 0, -0.5,
            // -0.75, -0.875 and the last 4, 3, 2, 1, 0. These fractions are exact in float, so the
            // results can be compared for equality.
            for (int i = 0; i < 4; ++i) t = gpu::leaky_relu(gpu::add_scalar(t, -1.0f), 0.5f);
            return gpu::read(t);
        });
    };
    auto first = resolve(DevicePref::Gpu);
    ASSERT_TRUE(first && first->has_value());
    // -4 is VK_ERROR_DEVICE_LOST. The failure is planned after resolve has returned, so that it
    // falls on the work of pass.
    gpu::testing::fail_submission(4, -4);
    const auto lost = pass(**first);
    EXPECT_THAT(lost, testing::FailsWith(ErrorKind::Failed, kBackendPanic));
    // A lost Vulkan device stays lost, so the second run needs a new context; the first one is
    // still alive meanwhile.
    auto second = resolve(DevicePref::Gpu);
    ASSERT_TRUE(second && second->has_value());
    const auto ok = pass(**second);
    ASSERT_TRUE(ok) << fmt::format("{:#}", ok.error());
    EXPECT_EQ(*ok, (std::vector<float>{-0.875f, -0.75f, -0.5f, 0.0f}));
}

// The driver's device command as a child process sees it.
TEST_F(Device, DevCommandPrintsTheLabelOrTheError) {
    const std::string exe = qrv::testing::dev_exe();
    struct Case {
        std::string env, pref, want_key, want;
        int status;
    };
    // A shell assignment placed before the command, so it reaches the child alone; the trailing
    // space separates it from what follows.
    const std::string no_driver = "VK_DRIVER_FILES=/nonexistent/qrv_no_driver.json ";
    const std::vector<Case> cases = {
        {"", "cpu", "device", eight_worker_label(), 0},
        {"", "gpu", "device", "GPU (Vulkan)", 0},
        {"", "auto", "device", eight_worker_label(), 0},
        {no_driver, "auto", "device", eight_worker_label(), 0},
        {no_driver, "gpu", "error", fmt::format("GPU requested but not available: {}", kNoAdapter), 1},
    };
    for (const auto& c : cases) {
        const auto r =
            testing::run_command(testing::gpu_child_env() + c.env + exe + " device " + c.pref + " --threads 8");
        EXPECT_EQ(r.status, c.status) << c.pref << "\n" << r.output;
        // With exceptions off, bad JSON gives a discarded value, and the assertion can show the
        // raw output.
        const auto j = nlohmann::json::parse(r.output, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.output;
        EXPECT_EQ(j.value(c.want_key, ""), c.want) << c.env << c.pref;
    }
}

}  // namespace
}  // namespace qrv::nn::device
