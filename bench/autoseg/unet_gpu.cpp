// The organ U-Net's forward pass on the GPU path against the CPU path, for information: the
// committed fixture network (6×12×16 tile, 3 classes) and a 4-stage network with random weights
// (features 8…64, 3 classes, 64³ tile). Here the only Vulkan device is lavapipe, software on the
// same cores, so the figures say what the GPU path costs without a GPU, not what a GPU gives.
// Usage: bench_unet_gpu [THREADS [RUNS]]
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "autoseg/config.hpp"
#include "autoseg/gpu.hpp"
#include "autoseg/net.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"
#include "support/timing.hpp"
#include "support/wait_policy_peer.hpp"

namespace fs = std::filesystem;
using qrv::autoseg::Triple;

namespace {

// Because it never returns, the code after each `if (!x) die(...)` can dereference x without
// another check.
[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_unet_gpu: %s\n", m.c_str());
    std::exit(1);
}

// nnU-Net tensor names with random weights for a plain network of the given features.
qrv::nn::cache::WeightMap random_weights(const qrv::autoseg::ModelConfig& c, std::size_t classes) {
    // The fixed seed makes runs of one build repeatable. All tensors draw from this one generator,
    // so changing the order of the put calls changes the weights.
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 0.2f);
    qrv::nn::cache::WeightMap m;
    // The element count is the product of the shape: {16, 8, 3, 3, 3} gives 3456 floats. It is
    // taken before the shape is moved into the map.
    auto put = [&](const std::string& name, std::vector<std::size_t> shape) {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        std::vector<float> v(n);
        for (auto& x : v) x = nd(rng);
        m[name] = qrv::nn::cache::WTensor{std::move(shape), std::move(v)};
    };
    // Convolution weights are stored output channels first, then input channels, then the kernel.
    // The bias and both norm tensors hold one value per output channel.
    auto block = [&](const std::string& p, std::size_t in, std::size_t out, Triple k) {
        put(p + ".conv.weight", {out, in, k[0], k[1], k[2]});
        put(p + ".conv.bias", {out});
        put(p + ".norm.weight", {out});
        put(p + ".norm.bias", {out});
    };
    const std::size_t n = c.stages();
    // Only the first convolution of a stage changes the channel count, from the previous stage's
    // features, or from the single image channel at stage 0. With features 8, 16, stage 1 goes 8
    // to 16, then 16 to 16.
    for (std::size_t s = 0; s < n; ++s)
        for (std::size_t b = 0; b < c.n_conv_encoder[s]; ++b)
            block(fmt::format("encoder.stages.{}.0.convs.{}", s, b), b ? c.features[s] : (s ? c.features[s - 1] : 1),
                  c.features[s], c.kernel_sizes[s]);
    // Decoder stages count from the deepest level upwards, so d and the resolution level l run in
    // opposite directions: with n = 4, d = 0, 1, 2 gives l = 2, 1, 0.
    for (std::size_t d = 0; d + 1 < n; ++d) {
        const std::size_t l = n - 2 - d;
        const Triple st = c.strides[l + 1];
        // The transposed convolution undoes the stride that led into level l + 1, so that stride
        // is also its kernel size. Its weight has input channels first, the reverse of an ordinary
        // convolution.
        put(fmt::format("decoder.transpconvs.{}.weight", d), {c.features[l + 1], c.features[l], st[0], st[1], st[2]});
        put(fmt::format("decoder.transpconvs.{}.bias", d), {c.features[l]});
        // The first convolution takes the upsampled map joined with the encoder's map of the same
        // level, hence twice the features: at l = 2 of the 4-stage network, 32 + 32 = 64 channels
        // in, 32 out.
        for (std::size_t b = 0; b < c.n_conv_decoder[d]; ++b)
            block(fmt::format("decoder.stages.{}.convs.{}", d, b), b ? c.features[l] : 2 * c.features[l], c.features[l],
                  c.kernel_sizes[l]);
    }
    // Only the full-resolution decoder stage, index n - 2, gets an output layer here; its 1×1×1
    // kernel maps features[0] channels to one score per class.
    put(fmt::format("decoder.seg_layers.{}.weight", n - 2), {classes, c.features[0], 1, 1, 1});
    put(fmt::format("decoder.seg_layers.{}.bias", n - 2), {classes});
    return m;
}

// Feeds the same tile to both paths, then prints the median times, their ratio (above 1 means the
// GPU path is slower) and the largest difference between the outputs.
void bench(const std::string& name, const qrv::autoseg::UNet& net, const qrv::nn::device::GpuContext& ctx, int threads,
           int runs) {
    const Triple e = net.config().patch_size;
    std::vector<float> tile(e[0] * e[1] * e[2]);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = std::sin(0.01f * float(i));
    qrv::nn::tensor::Act in;
    in.channels = 1, in.d = e[0], in.h = e[1], in.w = e[2];
    in.data.assign(tile.begin(), tile.end());

    std::vector<double> cpu_times, gpu_times;
    qrv::nn::tensor::Act cpu;
    // The first pass is not timed, matching the GPU warm-up below. The last timed output stays in
    // cpu for the comparison.
    qrv::par::with_threads(threads, [&] {
        cpu = net.forward_cpu(in);
        for (int i = 0; i < runs; ++i) cpu_times.push_back(qrv::bench::ms_of([&] { cpu = net.forward_cpu(in); }));
    });
    auto gnet = qrv::autoseg::gpu::GpuNet::create(ctx, net);
    if (!gnet) die(gnet.error().chain());
    auto logits = gnet->forward(tile, e);  // warm-up: pipelines are built on first use
    if (!logits) die(logits.error().chain());
    for (int i = 0; i < runs; ++i) gpu_times.push_back(qrv::bench::ms_of([&] { logits = gnet->forward(tile, e); }));
    // Elements are compared by flat index, so both paths must lay out their logits in the same
    // order.
    double worst = 0;
    for (std::size_t i = 0; i < cpu.data.size(); ++i)
        worst = std::max(worst, double(std::fabs(cpu.data[i] - (*logits)[i])));
    std::printf("%-44s CPU (%d threads) %9.1f ms   %s %9.1f ms   ratio %6.1f   max |diff| %.2g\n", name.c_str(),
                threads, qrv::bench::median(cpu_times), ctx.info().name.c_str(), qrv::bench::median(gpu_times),
                qrv::bench::median(gpu_times) / qrv::bench::median(cpu_times), worst);
}

}  // namespace

int main(int argc, char** argv) {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    auto ctx = qrv::nn::device::resolve(qrv::nn::device::DevicePref::Gpu);
    if (!ctx) die(ctx.error().chain());
    const fs::path data = fs::path(QRV_BENCH_SOURCE_DIR) / "tests" / "data" / "autoseg" / "unet";
    // The process id keeps the directories of simultaneous runs apart.
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-unet-gpu-{}", ::getpid());
    fs::create_directories(work);

    qrv::progress::Quiet quiet;
    auto weights = qrv::nn::cache::convert_checkpoint(data / "checkpoint_final.pth", work / "model.safetensors",
                                                      qrv::nn::cache::organ_spec("fixture"), quiet);
    if (!weights) die(weights.error().chain());
    auto text = qrv::fsio::read_all(data / "plans.json");
    if (!text) die(text.error().chain());
    auto config = qrv::autoseg::ModelConfig::from_plans_json(*text);
    if (!config) die(config.error().chain());
    auto fixture = qrv::autoseg::UNet::build(std::move(*config), *weights);
    if (!fixture) die(fixture.error().chain());
    bench("fixture network, 6x12x16 tile, 3 classes", *fixture, **ctx, threads, runs);

    qrv::autoseg::ModelConfig c;
    // The per-stage lists must agree in length: four entries each, but three for the decoder,
    // which has one stage fewer. Stride 1 keeps the first stage at full size, then the tile halves
    // from 64 to 32, 16 and 8.
    c.features = {8, 16, 32, 64};
    c.kernel_sizes = {Triple{3, 3, 3}, Triple{3, 3, 3}, Triple{3, 3, 3}, Triple{3, 3, 3}};
    c.strides = {Triple{1, 1, 1}, Triple{2, 2, 2}, Triple{2, 2, 2}, Triple{2, 2, 2}};
    c.n_conv_encoder = {2, 2, 2, 2};
    c.n_conv_decoder = {2, 2, 2};
    c.patch_size = {64, 64, 64};
    auto w = random_weights(c, 3);
    auto small = qrv::autoseg::UNet::build(c, w);
    if (!small) die(small.error().chain());
    bench("4 stages, features 8..64, 3 classes, 64^3", *small, **ctx, threads, runs);
    std::error_code ec;
    // With an error code passed in, a failed removal does not throw after the figures are printed.
    fs::remove_all(work, ec);
    return 0;
}
