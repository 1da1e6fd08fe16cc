// `qrv-dev medsam2-encode`: runs the segmentation network's image encoder (trunk and neck) on one
// prepared slice and prints each level's shape and SHA-256 and the time it took.
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/medsam2_args.hpp"
#include "medsam2/hiera.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/neck.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"
#include "nn/gpu_tensor_layer.hpp"

namespace qrv::dev {
namespace {

// Loads the trunk and the neck on backend B and encodes the slice; prints the JSON.
template <class B>
int encode(const nn::params::Params& p, const medsam2::config::Config& cfg, const std::vector<float>& values,
           const std::string& device_name, typename B::Device device) {
    // The trunk and the neck are both loaded before the clock below starts, so the printed seconds
    // cover the encoding but not the loading of weights.
    auto trunk = medsam2::layers::uploading([&] { return medsam2::hiera::Hiera<B>::load(p, device, cfg); });
    if (!trunk) return fail_with(fmt::format("{:#}", trunk.error()));
    auto neck = medsam2::layers::uploading([&] { return medsam2::neck::Neck<B>::load(p, device, cfg); });
    if (!neck) return fail_with(fmt::format("{:#}", neck.error()));

    double seconds = 0.0;
    // Filled inside the guarded call in the same order as the host copies, so shapes[u] belongs to
    // (*levels)[u] when the JSON is built.
    std::vector<nn::tl::Shape> shapes;
    auto levels = nn::device::guarded([&]() -> Result<std::vector<std::vector<float>>> {
        const auto start = std::chrono::steady_clock::now();
        // The slice is turned into a tensor after the clock has started, so handing the input to
        // the device counts towards the seconds.
        auto stages = trunk->forward(B::from_slice(values, nn::tl::Shape{1, 3, 512, 512}, device), device);
        if (!stages) return std::unexpected(stages.error());
        auto out = neck->forward(*stages);
        // Nothing reads the trunk's outputs once the neck has run, so they are dropped here rather
        // than held while the levels are copied to the host.
        stages->clear();
        std::vector<std::vector<float>> host;
        for (auto& t : out) {
            // The shape has to be taken first, because the next line moves the tensor away.
            shapes.push_back(B::shape(t));
            host.push_back(B::to_vec(std::move(t)));
        }
        // The clock stops only when every level is in host memory, so on the GPU the time includes
        // waiting for the results and reading them back.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return host;
    });
    if (!levels) return fail_with(fmt::format("{:#}", levels.error()));

    nlohmann::ordered_json j;
    j["device"] = device_name;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t u = 0; u < levels->size(); ++u) {
        nlohmann::ordered_json l;
        l["shape"] = std::vector<std::size_t>(shapes[u].dims().begin(), shapes[u].dims().end());
        // The digest covers the exact bytes of the floats, so a difference in the last bit of a
        // single value changes it.
        l["sha256"] = hash::sha256(nn::cache::pack_le((*levels)[u]));
        list.push_back(std::move(l));
    }
    j["levels"] = std::move(list);
    j["seconds"] = seconds;
    print_json(j);
    return 0;
}

int run_encode(const Args& args) {
    std::vector<std::string> pos;
    std::string device = "cpu";
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A trailing --device with no value fails this test, and since it starts with "--" it is
        // not taken as a path either: it ends in the usage error.
        if (args[i] == "--device" && i + 1 < args.size())
            device = args[++i];
        else if (!args[i].starts_with("--"))
            pos.push_back(args[i]);
        else
            return usage_error("medsam2-encode");
    }
    if (pos.size() != 2 || (device != "cpu" && device != "gpu")) return usage_error("medsam2-encode");

    auto map = nn::cache::load_safetensors(pos[0]);
    if (!map) return fail_with(fmt::format("{:#}", map.error()));
    const auto cfg = medsam2_config(*map);

    // The slice: 3 × 512 × 512 little-endian floats, channel by channel, row by row.
    const std::size_t n = std::size_t{3} * 512 * 512;
    std::error_code ec;
    // The size must be exactly 786,432 floats × 4 = 3,145,728 bytes. If the size can't be read,
    // file_size gives the largest possible value, which also fails the comparison.
    if (!std::filesystem::is_regular_file(pos[1], ec) || std::filesystem::file_size(pos[1], ec) != n * 4)
        return fail_with(fmt::format("{} is not a file of 3 × 512 × 512 32-bit floats", pos[1]));
    auto bytes = fsio::read_all(pos[1]);
    if (!bytes) return fail_with(fmt::format("{:#}", bytes.error()));
    // The copy below takes n * 4 bytes whatever was read, so the length is checked again in case
    // the file shrank or grew after the first check.
    if (bytes->size() != n * 4) return fail_with(fmt::format("{} changed while it was read", pos[1]));
    std::vector<float> values(n);
    std::memcpy(values.data(), bytes->data(), n * 4);

    const nn::params::Params p(*map);
    // The CPU path returns before a GPU context is asked for, so it also works on a machine
    // without a GPU.
    if (device == "cpu") return encode<nn::tl::Cpu>(p, cfg, values, device, {});
    const auto context = medsam2_gpu();
    if (!context) return fail_with(fmt::format("{:#}", context.error()));
    return encode<nn::tl::Gpu>(p, cfg, values, device, context->device());
}

Register reg_encode("medsam2-encode",
                    {"medsam2-encode WEIGHTS SLICE [--device cpu|gpu]",
                     "the image encoder on one slice (a weight cache and 3 × 512 × 512 floats): each level's shape "
                     "and SHA-256, and seconds",
                     run_encode});

}  // namespace
}  // namespace qrv::dev
