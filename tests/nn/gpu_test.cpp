// The Vulkan compute layer's operations against plain CPU references, on lavapipe with the
// validation layer on; ranges of large buffers; injected submission failures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "nn/gpu.hpp"
#include "nn/gpu_internal.hpp"
#include "support/gpu_testing.hpp"

QRV_GPU_LSAN_SUPPRESSIONS()

namespace qrv::nn {
namespace {

using gpu::Tensor;
using Shape = std::vector<std::size_t>;

// An empty shape counts as 1 value, the empty product, and an extent of 0 gives 0.
std::size_t count(const Shape& s) {
    std::size_t n = 1;
    for (auto v : s) n *= v;
    return n;
}

std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Compares like the loop of the tensor layer's tests, but accepts a NaN where the reference has
// one too. The power and root tests need that for negative inputs.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                     const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool same_nan = std::isnan(got[i]) && std::isnan(want[i]);
        // Negated so that a NaN on one side alone is a mismatch. The bound is tol below magnitude
        // 1 and tol times the magnitude above it; 0 asks for equality.
        if (!same_nan && !(std::fabs(got[i] - want[i]) <= tol * std::max(1.0f, std::fabs(want[i])))) {
            if (++bad <= 5) ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// References, in double precision.
std::vector<float> conv3d_ref(const std::vector<float>& x, const Shape& xs, const std::vector<float>& w,
                              const Shape& ws, const std::vector<float>& b, std::array<std::size_t, 3> st,
                              std::array<std::size_t, 3> pad, Shape& out_shape) {
    // Inputs are laid out as {batch, channel, depth, height, width} and weights as {output, input,
    // depth, height, width}, the last axis running fastest.
    const std::size_t n = xs[0], c = xs[1], o = ws[0];
    std::array<std::size_t, 3> in{xs[2], xs[3], xs[4]}, k{ws[2], ws[3], ws[4]}, out{};
    // Integer division drops a last step that does not fit: extent 9 with padding 1, kernel 3 and
    // stride 2 gives (9 + 2 − 3) / 2 + 1 = 5. The arithmetic is unsigned, so the padded extent
    // must not be smaller than the kernel.
    for (int a = 0; a < 3; ++a) out[a] = (in[a] + 2 * pad[a] - k[a]) / st[a] + 1;
    out_shape = {n, o, out[0], out[1], out[2]};
    std::vector<float> r(count(out_shape));
    for (std::size_t nb = 0; nb < n; ++nb)
        for (std::size_t oc = 0; oc < o; ++oc)
            for (std::size_t z = 0; z < out[0]; ++z)
                for (std::size_t y = 0; y < out[1]; ++y)
                    for (std::size_t xx = 0; xx < out[2]; ++xx) {
                        double acc = 0;
                        for (std::size_t ci = 0; ci < c; ++ci)
                            for (std::size_t i = 0; i < k[0]; ++i)
                                for (std::size_t j = 0; j < k[1]; ++j)
                                    for (std::size_t q = 0; q < k[2]; ++q) {
                                        // Signed, because padding puts the first taps before the
                                        // volume: z = 0, i = 0 and padding 1 give −1, which would
                                        // wrap around in an unsigned type.
                                        const long iz = long(z * st[0] + i) - long(pad[0]);
                                        const long iy = long(y * st[1] + j) - long(pad[1]);
                                        const long ix = long(xx * st[2] + q) - long(pad[2]);
                                        // A tap outside the volume adds nothing, which amounts to
                                        // padding with zeros. The check has to come before the
                                        // read below, where the index is used as is.
                                        if (iz < 0 || iy < 0 || ix < 0 || iz >= long(in[0]) || iy >= long(in[1]) ||
                                            ix >= long(in[2]))
                                            continue;
                                        acc += double(w[(((oc * c + ci) * k[0] + i) * k[1] + j) * k[2] + q]) *
                                               x[(((nb * c + ci) * in[0] + iz) * in[1] + iy) * in[2] + ix];
                                    }
                        // The sum stays in double until the bias is added, so the reference is
                        // rounded to float once and its own error stays well below the tolerance.
                        r[(((nb * o + oc) * out[0] + z) * out[1] + y) * out[2] + xx] = float(acc + b[oc]);
                    }
    return r;
}

std::vector<float> convt3d_ref(const std::vector<float>& x, const Shape& xs, const std::vector<float>& w,
                               const Shape& ws, const std::vector<float>& b) {
    // Transposed weights are laid out as {input, output, depth, height, width}, so the output
    // channels come from the second extent. The kernel sizes double as strides.
    const std::size_t n = xs[0], c = xs[1], o = ws[1], sd = ws[2], sh = ws[3], sw = ws[4];
    const std::size_t od = xs[2] * sd, oh = xs[3] * sh, ow = xs[4] * sw;
    std::vector<float> r(n * o * od * oh * ow);
    for (std::size_t nb = 0; nb < n; ++nb)
        for (std::size_t oc = 0; oc < o; ++oc)
            for (std::size_t z = 0; z < od; ++z)
                for (std::size_t y = 0; y < oh; ++y)
                    for (std::size_t xx = 0; xx < ow; ++xx) {
                        // With stride equal to kernel size the copies of the kernel do not
                        // overlap, so an output value draws on one input position per channel.
                        // Quotient and remainder find it: with sd = 2, z = 5 reads input slice 2
                        // with kernel slice 1.
                        double acc = b[oc];
                        for (std::size_t ci = 0; ci < c; ++ci)
                            acc += double(x[(((nb * c + ci) * xs[2] + z / sd) * xs[3] + y / sh) * xs[4] + xx / sw]) *
                                   w[(((ci * o + oc) * sd + z % sd) * sh + y % sh) * sw + xx % sw];
                        r[(((nb * o + oc) * od + z) * oh + y) * ow + xx] = float(acc);
                    }
    return r;
}

class GpuOps : public testing::GpuTest {
protected:
    // Puts the values on the fixture's device. Tests that open a context of their own must not use
    // it for that context's tensors.
    Tensor up(const std::vector<float>& v, Shape s) { return gpu::upload(context().device(), v, std::move(s)); }
};

TEST(GpuChoice, PrefersDiscreteThenIntegratedThenVirtualThenCpu) {
    using T = gpu::DeviceType;
    struct Case {
        std::vector<T> types;
        // The index into types, or nullopt when the list is empty.
        std::optional<std::size_t> want;
    };
    // Two rules beyond the order in the test's name: a device of type Other ranks behind the CPU,
    // and among equals the first wins, so {Integrated, Discrete, Discrete} gives 1.
    const std::vector<Case> cases = {
        {{}, std::nullopt},           {{T::Cpu}, 0},
        {{T::Cpu, T::Integrated}, 1}, {{T::Cpu, T::Integrated, T::Discrete}, 2},
        {{T::Virtual, T::Cpu}, 0},    {{T::Cpu, T::Virtual}, 1},
        {{T::Other, T::Cpu}, 1},      {{T::Integrated, T::Discrete, T::Discrete}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu::choose_device(c.types), c.want) << c.types.size();
}

// The validation layer is really on: a buffer of size 0 breaks a rule of the API, and the message
// reaches the list every GPU test checks at its end.
TEST_F(GpuOps, ValidationMessagesAreCollected) {
    if (!testing::kValidate) GTEST_SKIP() << "the validation layer is off under ThreadSanitizer";
    auto& d = *context().device();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 0;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    // A driver may still create the buffer despite the broken rule; it is then destroyed here so
    // that it does not outlive the device.
    if (d.vk.vkCreateBuffer(d.device, &bi, nullptr, &b) == VK_SUCCESS) d.vk.vkDestroyBuffer(d.device, b, nullptr);
    // Taking the messages also removes the deliberate one from the list, so the check at the end
    // of the test does not fail on it.
    const auto messages = gpu::testing::take_validation_messages();
    // Must be an ASSERT, as the next line reads the first message.
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("VUID-VkBufferCreateInfo-size"), std::string::npos) << messages[0];
}

TEST_F(GpuOps, UploadReadRoundTripAndShapeChecks) {
    const auto v = random_values(1000, 1);
    EXPECT_EQ(gpu::read(up(v, {10, 100})), v);
    // Ties these tests to a software device; run on a hardware GPU, this line fails.
    EXPECT_EQ(gpu::info(*context().device()).type, gpu::DeviceType::Cpu);
    // Broken invariants of the caller throw the layer's failure, never abort.
    EXPECT_THROW(up(v, {10, 10}), gpu::Failure);
    const auto a = up(random_values(6, 2), {2, 3});
    const auto b = up(random_values(8, 3), {2, 4});
    // The last extents are 3 and 4; broadcasting needs them equal or one of them 1.
    EXPECT_THROW(gpu::add(a, b), gpu::Failure);
    // Joining along axis 0 needs the other extents to match, and 3 and 4 do not.
    EXPECT_THROW(gpu::concat(a, b, 0), gpu::Failure);
    // Axes count from 0, so 2 is one past the end of a rank-2 tensor.
    EXPECT_THROW(gpu::mean_keep(a, 2), gpu::Failure);
    EXPECT_THROW(gpu::conv3d(a, a, a, {1, 1, 1}, {0, 0, 0}), gpu::Failure);
}

TEST_F(GpuOps, Conv3dMatchesReference) {
    struct Case {
        Shape x, w;
        std::array<std::size_t, 3> stride, pad;
    };
    const std::vector<Case> cases = {
        {{1, 1, 6, 7, 8},
         {5, 1, 3, 3, 3},
         {1, 1, 1},
         {1, 1, 1}},   // first block: one channel in, fewer outputs than a block
        {{1, 3, 4, 5, 6}, {19, 3, 3, 3, 3}, {1, 1, 1}, {1, 1, 1}},  // two whole output blocks and a partial one
        {{1, 3, 5, 9, 9}, {4, 3, 3, 3, 3}, {2, 2, 2}, {1, 1, 1}},   // odd sizes with stride 2 round up
        {{1, 2, 4, 8, 8}, {8, 2, 1, 3, 3}, {1, 2, 2}, {0, 1, 1}},   // anisotropic kernel and stride
        {{2, 6, 3, 4, 5}, {3, 6, 1, 1, 1}, {1, 1, 1}, {0, 0, 0}},   // 1×1×1 head, batch of two
        {{1, 2, 4, 4, 4}, {2, 2, 2, 2, 2}, {1, 1, 1}, {0, 0, 0}},   // even kernel, no padding
    };
    unsigned seed = 10;
    for (const auto& c : cases) {
        // Separate declarators are evaluated in order, so input, weight and bias take three
        // consecutive seeds in each case.
        const auto x = random_values(count(c.x), seed++), w = random_values(count(c.w), seed++),
                   b = random_values(c.w[0], seed++);
        Shape want_shape;
        // Also fills want_shape, which the device's shape is then compared with.
        const auto want = conv3d_ref(x, c.x, w, c.w, b, c.stride, c.pad, want_shape);
        const Tensor r = gpu::conv3d(up(x, c.x), up(w, c.w), up(b, {c.w[0]}), c.stride, c.pad);
        EXPECT_EQ(r.shape, want_shape);
        // The label is the seed after its three increments, not the position in the table: the
        // first case reports as 13, the second as 16.
        expect_near_all(gpu::read(r), want, 1e-5f, fmt::format("conv3d case {}", seed));
    }
    // The organ network's anisotropic first stage: 40 × 128 × 128 with kernel (1, 3, 3) and
    // stride (1, 2, 2) gives 40 × 64 × 64.
    const Tensor big =
        gpu::conv3d(up(std::vector<float>(40 * 128 * 128, 1.0f), {1, 1, 40, 128, 128}),
                    up(std::vector<float>(9, 1.0f), {1, 1, 1, 3, 3}), up({0.5f}, {1}), {1, 2, 2}, {0, 1, 1});
    // Only the shape is checked here; the values are never read back. The sides follow from (128 +
    // 2 − 3) / 2 + 1 = 64, and the depth from kernel 1 and no padding.
    EXPECT_EQ(big.shape, (Shape{1, 1, 40, 64, 64}));
}

TEST_F(GpuOps, TransposedConvMatchesReference) {
    struct Case {
        Shape x, w;
    };
    // Channel counts and kernel sides differ within a case, so a swap of the first two weight axes
    // or of two kernel sides shows. The last case turns 2×2×2 into 4×2×6.
    const std::vector<Case> cases = {
        {{1, 4, 3, 4, 5}, {4, 3, 2, 2, 2}},
        {{1, 5, 2, 3, 3}, {5, 2, 1, 2, 2}},
        {{2, 2, 2, 2, 2}, {2, 5, 2, 1, 3}},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        const auto x = random_values(count(c.x), seed++), w = random_values(count(c.w), seed++),
                   b = random_values(c.w[1], seed++);
        const Tensor r = gpu::conv_transpose3d(up(x, c.x), up(w, c.w), up(b, {c.w[1]}));
        EXPECT_EQ(r.shape, (Shape{c.x[0], c.w[1], c.x[2] * c.w[2], c.x[3] * c.w[3], c.x[4] * c.w[4]}));
        expect_near_all(gpu::read(r), convt3d_ref(x, c.x, w, c.w, b), 1e-5f, "conv_transpose3d");
    }
}

TEST_F(GpuOps, MeanOverEachAxisKeepsIt) {
    const Shape s{2, 3, 4, 5, 6};
    const auto x = random_values(count(s), 60);
    const Tensor t = up(x, s);
    for (std::size_t axis = 0; axis < s.size(); ++axis) {
        // Any axis reduces to three nested extents: for axis 2 outer is 2 · 3 = 6, the axis has 4
        // entries and inner is 5 · 6 = 30. Neighbours along the axis then lie inner values apart.
        std::size_t outer = 1, inner = 1;
        for (std::size_t k = 0; k < axis; ++k) outer *= s[k];
        for (std::size_t k = axis + 1; k < s.size(); ++k) inner *= s[k];
        std::vector<float> want(outer * inner);
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t i = 0; i < inner; ++i) {
                double acc = 0;
                for (std::size_t k = 0; k < s[axis]; ++k) acc += x[(o * s[axis] + k) * inner + i];
                want[o * inner + i] = float(acc / double(s[axis]));
            }
        const Tensor r = gpu::mean_keep(t, axis);
        Shape ws = s;
        // The averaged axis stays with extent 1, so the result broadcasts against the input
        // without a reshape.
        ws[axis] = 1;
        EXPECT_EQ(r.shape, ws);
        expect_near_all(gpu::read(r), want, 1e-6f, fmt::format("mean over axis {}", axis));
    }
}

TEST_F(GpuOps, BroadcastArithmetic) {
    struct Case {
        Shape a, b, out;
    };
    const std::vector<Case> cases = {
        {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
        {{1, 3, 2, 3, 4}, {1, 3, 1, 1, 1}, {1, 3, 2, 3, 4}},  // per-channel statistics
        {{1, 3, 1, 1, 1}, {1, 3, 2, 3, 4}, {1, 3, 2, 3, 4}},
        {{4, 5}, {1}, {4, 5}},                                // a different rank
        {{3, 1, 5}, {1, 4, 1}, {3, 4, 5}},                    // both stretch
    };
    unsigned seed = 70;
    for (const auto& c : cases) {
        // The second operand stays between 0.5 and 2, which keeps the quotients finite and of
        // moderate size.
        const auto a = random_values(count(c.a), seed++), b = random_values(count(c.b), seed++, 0.5f, 2.0f);
        const Tensor ta = up(a, c.a), tb = up(b, c.b);
        // Reference by explicit index arithmetic over the output, both shapes right-aligned.
        auto index = [](const Shape& s, const Shape& out, std::size_t flat) {
            // Peels coordinates off the flat output index from the last axis to the first and
            // builds the operand's own index. For {1, 4, 1} in {3, 4, 5}, flat index 27 has
            // coordinates 1, 1, 2; only the middle one counts, so the index is 1.
            std::size_t idx = 0, stride = 1, rest = flat;
            for (std::size_t k = out.size(); k-- > 0;) {
                const std::size_t coord = rest % out[k];
                rest /= out[k];
                const std::size_t kk = k + s.size();
                // Compares sums instead of subtracting first, since k minus the rank difference
                // would wrap below zero. Leading output axes that a shorter shape lacks are
                // skipped.
                if (kk >= out.size()) {
                    const std::size_t ext = s[kk - out.size()];
                    // An axis of extent 1 repeats its single entry, so its coordinate is ignored.
                    if (ext != 1) idx += coord * stride;
                    stride *= ext;
                }
            }
            return idx;
        };
        const std::size_t n = count(c.out);
        std::vector<float> add(n), sub(n), mul(n), div(n);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = a[index(c.a, c.out, i)], y = b[index(c.b, c.out, i)];
            add[i] = x + y, sub[i] = x - y, mul[i] = x * y, div[i] = x / y;
        }
        const Tensor r = gpu::add(ta, tb);
        EXPECT_EQ(r.shape, c.out);
        expect_near_all(gpu::read(r), add, 0, "add");
        expect_near_all(gpu::read(gpu::sub(ta, tb)), sub, 0, "sub");
        expect_near_all(gpu::read(gpu::mul(ta, tb)), mul, 0, "mul");
        // Vulkan allows a division an error of 2.5 units in the last place, about 3e-7 near 1,
        // while sums and products must be correctly rounded.
        expect_near_all(gpu::read(gpu::div(ta, tb)), div, 3e-7f, "div");
    }
}

TEST_F(GpuOps, ScalarOperations) {
    std::vector<float> x = random_values(777, 80, -3.0f, 3.0f);
    // Pins the edge cases that random values would hardly hit: both zeros, and a negative base
    // with an exact cube of −8.
    x[0] = 0.0f, x[1] = -0.0f, x[2] = -2.0f;
    const Tensor t = up(x, {777});
    auto map = [&](auto f) {
        std::vector<float> r(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) r[i] = f(x[i]);
        return r;
    };
    // Squaring must match v * v exactly, also for negative values, where a power computed through
    // a logarithm would give NaN.
    expect_near_all(gpu::read(gpu::pow_scalar(t, 2.0f)), map([](float v) { return v * v; }), 0, "pow 2");
    expect_near_all(gpu::read(gpu::pow_scalar(t, 3.0f)), map([](float v) { return std::pow(v, 3.0f); }), 1e-5f,
                    "pow 3");
    // For a negative base the host gives NaN, and expect_near_all requires the device to give NaN
    // at the same places.
    expect_near_all(gpu::read(gpu::pow_scalar(t, 1.5f)), map([](float v) { return std::pow(v, 1.5f); }), 1e-5f,
                    "pow 1.5");
    expect_near_all(gpu::read(gpu::add_scalar(t, 1e-5f)), map([](float v) { return v + 1e-5f; }), 0, "add scalar");
    expect_near_all(gpu::read(gpu::leaky_relu(t, 0.01f)), map([](float v) { return v < 0 ? v * 0.01f : v; }), 0,
                    "leaky relu");
    // A square plus 1e-5 is at least 1e-5, which keeps the next check inside the domain of sqrt;
    // the negative case has its own check below.
    const Tensor pos = gpu::add_scalar(gpu::pow_scalar(t, 2.0f), 1e-5f);
    expect_near_all(gpu::read(gpu::sqrt(pos)), map([](float v) { return std::sqrt(v * v + 1e-5f); }), 1e-7f, "sqrt");
    const auto neg = gpu::read(gpu::sqrt(up({-1.0f}, {1})));
    EXPECT_TRUE(std::isnan(neg[0]));
}

TEST_F(GpuOps, ConcatAlongChannelsAndInnerAxes) {
    const Shape sa{1, 2, 3, 4, 5}, sb{1, 3, 3, 4, 5};
    const auto a = random_values(count(sa), 90), b = random_values(count(sb), 91);
    const Tensor r = gpu::concat(up(a, sa), up(b, sb), 1);
    EXPECT_EQ(r.shape, (Shape{1, 5, 3, 4, 5}));
    // With a single batch entry the channels are the outermost extent that varies, so joining them
    // is appending one buffer to the other: 120 values, then 180.
    auto want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(gpu::read(r), want);
    // Along the last axis every row interleaves.
    const auto c = random_values(6, 92), d = random_values(4, 93);
    const auto rc = gpu::read(gpu::concat(up(c, {2, 3}), up(d, {2, 2}), 1));
    EXPECT_EQ(rc, (std::vector<float>{c[0], c[1], c[2], d[0], d[1], c[3], c[4], c[5], d[2], d[3]}));
}

TEST_F(GpuOps, SumOfAllValues) {
    // From a single value up to 300001, with sizes that are mostly no powers of two, so a
    // reduction in steps has to handle leftovers.
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{255}, std::size_t{1000}, std::size_t{300001}}) {
        const auto x = random_values(n, static_cast<unsigned>(n));
        double want = 0;
        for (float v : x) want += v;
        const Tensor r = gpu::sum(up(x, {n}));
        EXPECT_EQ(r.shape, (Shape{1}));
        // The allowed error grows with the number of values, since rounding errors add up: 2e-6
        // for one value, about 0.3 for 300001.
        EXPECT_NEAR(gpu::read(r)[0], want, 1e-6 * double(n) + 1e-6) << n;
    }
}

// Buffers larger than one binding's range are bound as consecutive ranges. A device opened with
// ranges of 1 KiB (256 floats) runs every operation on tensors spanning several of them.
TEST_F(GpuOps, BuffersSpanningSeveralBindingRanges) {
    gpu::testing::set_binding_range(1024);
    auto c = device::GpuContext::try_new();
    // Reset before the assertion can leave the test, so that contexts opened later do not inherit
    // the small range.
    gpu::testing::set_binding_range(0);
    ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
    const auto& dev = c->device();
    // Proves that the device kept the range it was opened with after the reset; without this the
    // checks below could pass on a single range.
    ASSERT_EQ(gpu::info(*dev).binding_range, 1024u);
    auto up2 = [&](const std::vector<float>& v, Shape s) { return gpu::upload(dev, v, std::move(s)); };

    const Shape xs{1, 2, 5, 10, 9};  // 900 values: four ranges
    const auto x = random_values(count(xs), 100);
    const Tensor tx = up2(x, xs);
    EXPECT_EQ(gpu::read(tx), x);

    // The 1800 output values lie just above 7 · 256 = 1792, so this case uses all eight ranges a
    // buffer may be bound as.
    const Shape ws{4, 2, 3, 3, 3};  // output 1800 values: eight ranges
    const auto w = random_values(count(ws), 101), b = random_values(4, 102);
    Shape cs;
    const auto want_conv = conv3d_ref(x, xs, w, ws, b, {1, 1, 1}, {1, 1, 1}, cs);
    expect_near_all(gpu::read(gpu::conv3d(tx, up2(w, ws), up2(b, {4}), {1, 1, 1}, {1, 1, 1})), want_conv, 1e-5f,
                    "ranged conv3d");

    const Shape ts{3, 2, 1, 1, 2};
    const auto tw = random_values(count(ts), 103), tb = random_values(2, 104);
    const Shape small{1, 3, 3, 5, 6};  // output 1 × 2 × 3 × 5 × 12 = 360 values
    const auto xsm = random_values(count(small), 105);
    expect_near_all(gpu::read(gpu::conv_transpose3d(up2(xsm, small), up2(tw, ts), up2(tb, {2}))),
                    convt3d_ref(xsm, small, tw, ts, tb), 1e-5f, "ranged conv_transpose3d");

    // Axis 2 has five slices of 90 values per channel. Slices do not line up with the 256 floats
    // of a range, so one mean gathers values from several ranges.
    std::vector<float> mean2(2 * 90);
    for (std::size_t ci = 0; ci < 2; ++ci)
        for (std::size_t i = 0; i < 90; ++i) {
            double acc = 0;
            for (std::size_t z = 0; z < 5; ++z) acc += x[(ci * 5 + z) * 90 + i];
            mean2[ci * 90 + i] = float(acc / 5);
        }
    expect_near_all(gpu::read(gpu::mean_keep(tx, 2)), mean2, 1e-6f, "ranged mean");

    std::vector<float> want_add(x.size()), want_lrelu(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        want_add[i] = x[i] + x[i];
        // Scaling by 0.5 is exact in binary, hence the tolerance of 0 below.
        want_lrelu[i] = x[i] < 0 ? x[i] * 0.5f : x[i];
    }
    expect_near_all(gpu::read(gpu::add(tx, tx)), want_add, 0, "ranged add");
    expect_near_all(gpu::read(gpu::leaky_relu(tx, 0.5f)), want_lrelu, 0, "ranged leaky relu");
    // 900 + 900 values again fill eight ranges, and the second operand starts in the middle of
    // one.
    auto joined = x;
    joined.insert(joined.end(), x.begin(), x.end());
    EXPECT_EQ(gpu::read(gpu::concat(tx, tx, 1)), joined);
    double total = 0;
    for (float v : x) total += v;
    EXPECT_NEAR(gpu::read(gpu::sum(tx))[0], total, 1e-3);

    // More than eight ranges cannot be bound: the layer fails, it does not read past a range.
    const Tensor too_big = up2(std::vector<float>(8 * 256 + 1, 1.0f), {8 * 256 + 1});
    // 2049 values need a ninth range for a single float. The upload above stands outside the
    // EXPECT_THROW, so it must succeed, and it is the operation that refuses.
    EXPECT_THROW(gpu::add_scalar(too_big, 1.0f), gpu::Failure);
}

TEST_F(GpuOps, InjectedSubmissionFailureThrowsAndLosesTheDevice) {
    // A context of its own, because its device is lost on purpose and the fixture's device still
    // has to work at the end.
    auto c = device::GpuContext::try_new();
    ASSERT_TRUE(c);
    const Tensor t = gpu::upload(c->device(), std::vector<float>{1, 2, 3}, {3});
    // Set after the upload and counted from here: the first add_scalar is submission one and
    // passes, the second fails. This holds only while an operation makes one submission of its
    // own.
    gpu::testing::fail_submission(2, -4);  // VK_ERROR_DEVICE_LOST on the second submission
    EXPECT_NO_THROW(gpu::add_scalar(t, 1.0f));
    try {
        gpu::add_scalar(t, 1.0f);
        ADD_FAILURE() << "the injected failure did not throw";
    } catch (const gpu::Failure& f) {
        EXPECT_EQ(f.code(), -4);
        EXPECT_NE(std::string(f.what()).find("VK_ERROR_DEVICE_LOST"), std::string::npos) << f.what();
    }
    // A lost device takes no more work; other devices are not affected.
    EXPECT_THROW(gpu::read(t), gpu::Failure);
    // Runs on the fixture's device to show that the loss stays with the context it happened in.
    EXPECT_EQ(gpu::read(gpu::add_scalar(gpu::upload(context().device(), std::vector<float>{1}, {1}), 1.0f)),
              std::vector<float>{2.0f});
}

// 32 channels of 128³ take 268 MB, more than lavapipe's 128 MiB storage-buffer range.
TEST_F(GpuOps, LargeActivationsSpanTwoRanges) {
    const auto& dev = context().device();
    const std::uint64_t range = gpu::info(*dev).binding_range;
    const Shape s{1, 32, 128, 128, 128};
    const std::size_t n = count(s);
    // Guards the purpose of the test: on a device with a larger range the tensor would fit into
    // one binding and nothing would be split.
    ASSERT_GT(n * sizeof(float), range);
    std::vector<float> x(n);
    // The channel number plus a ramp from 0 to 0.999 that repeats every 1000 values. A value read
    // from the wrong channel is off by about 1 or more in the mean, and a small shift changes the
    // ramp.
    for (std::size_t i = 0; i < n; ++i) x[i] = float(i % 1000) * 0.001f + float(i / (128 * 128 * 128));
    const Tensor t = gpu::upload(dev, x, s);
    const Tensor bias = gpu::upload(dev, random_values(32, 7), {1, 32, 1, 1, 1});
    const auto r = gpu::read(gpu::add(t, bias));
    const auto bv = gpu::read(bias);
    std::size_t bad = 0;
    // Samples about 16000 of the 67 million values to keep the check quick. The step 4099 is 32
    // rows of 128 plus 3, so the column changes from one sample to the next.
    for (std::size_t i = 0; i < n; i += 4099) bad += r[i] != x[i] + bv[i / (128 * 128 * 128)];
    // The stride need not land on the last value, which lies at the far end of the last range, so
    // it is checked by itself.
    bad += r[n - 1] != x[n - 1] + bv[31];
    EXPECT_EQ(bad, 0u);
    // Since mean_keep keeps the rank, axes 3 and 4 still have their numbers after axis 2 is
    // averaged. One value per channel remains.
    const auto m = gpu::read(gpu::mean_keep(gpu::mean_keep(gpu::mean_keep(t, 2), 3), 4));
    ASSERT_EQ(m.size(), 32u);
    // The ramp averages 0.001 · 999 / 2 = 0.4995. A channel of 2097152 values is no whole number
    // of ramps, and float sums round, so the bound leaves room for both.
    for (std::size_t c = 0; c < 32; ++c) EXPECT_NEAR(m[c], float(c) + 0.4995f, 2e-3f) << c;
}

}  // namespace
}  // namespace qrv::nn
