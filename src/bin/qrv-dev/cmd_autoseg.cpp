// `qrv-dev plans`, `catalogue`, `prepare` and `forward`: the organ models' plans as read, the
// model catalogue with what is cached, the preparation of one model, and the CPU logits of one
// tile.
#include <cstdio>
#include <cstring>

#include "autoseg/config.hpp"
#include "autoseg/gpu.hpp"
#include "autoseg/net.hpp"
#include "autoseg/weights.hpp"
#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

// Progress lines on standard error ("{percent}% {message}"), so standard output carries only the JSON.
class ProgressLines final : public progress::ProgressSink {
public:
    // Skips a line equal to the last one printed, so reports of 0.421 and 0.428 with the same
    // message give a single " 42%" line. The cast cuts the fraction off rather than rounding, so
    // 0.999 still shows 99%.
    void report(std::string_view message, float fraction) override {
        std::string line = fmt::format("{:3d}% {}", static_cast<int>(fraction * 100.0f), message);
        if (line == last_) return;
        last_ = line;
        std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    // Starts empty, which no formatted line can equal since each holds a percent sign, so the
    // first report is printed whatever it says.
    std::string last_;
};

// Gives one inner array per triple, in the order of the vector, such as [[3,3,3],[1,3,3]].
J triples_json(const std::vector<autoseg::Triple>& v) {
    J a = J::array();
    for (const auto& t : v) a.push_back(t);
    return a;
}

// Serves both `plans` and `prepare`, so a change of keys here changes the output of both. The
// decimal fields become JSON strings through text::plain, which keeps the shortest digits that
// read back to the same value: 0.00001 prints as "0.00001", not with an exponent.
J config_json(const autoseg::ModelConfig& c) {
    J j;
    j["features"] = c.features;
    j["kernel_sizes"] = triples_json(c.kernel_sizes);
    j["strides"] = triples_json(c.strides);
    j["n_conv_encoder"] = c.n_conv_encoder;
    j["n_conv_decoder"] = c.n_conv_decoder;
    j["patch_size"] = c.patch_size;
    j["spacing"] = J::array({text::plain(c.spacing[0]), text::plain(c.spacing[1]), text::plain(c.spacing[2])});
    j["clip_low"] = text::plain(c.clip_low);
    j["clip_high"] = text::plain(c.clip_high);
    j["mean"] = text::plain(c.mean);
    j["std"] = text::plain(c.std);
    j["zscore"] = c.zscore;
    return j;
}

// Needs only the plans file, no weights, so it shows how a file is parsed before any network is
// built from it.
int run_plans(const Args& args) {
    if (args.size() != 1) return usage_error("plans");
    auto text = fsio::read_all(args[0]);
    if (!text) return fail_with(fmt::format("{:#}", text.error()));
    auto c = autoseg::ModelConfig::from_plans_json(*text);
    if (!c) return fail_with(fmt::format("{:#}", c.error()));
    print_json(config_json(*c));
    return 0;
}

// Lists each spec whether or not it is cached; the folder argument serves only to answer
// is_cached.
int run_catalogue(const Args& args) {
    if (args.size() != 1) return usage_error("catalogue");
    J list = J::array();
    for (const auto& s : autoseg::weights::all_specs()) {
        J e;
        e["id"] = s.id;
        e["label"] = s.label;
        e["url"] = utf8(s.url);
        e["size_bytes"] = s.size_bytes;
        e["class_offset"] = s.class_offset;
        e["is_cached"] = autoseg::weights::is_cached(s, args[0]);
        list.push_back(std::move(e));
    }
    print_json(list);
    return 0;
}

int run_prepare(const Args& args) {
    if (args.size() != 2) return usage_error("prepare");
    // Held in a named local because `it` points into it and is still used in the ensure_model
    // call.
    const auto all = autoseg::weights::all_specs();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.id == args[0]; });
    if (it == all.end()) return fail_with(fmt::format("no model '{}' in the catalogue", args[0]));
    ProgressLines lines;
    auto m = autoseg::weights::ensure_model(*it, args[1], lines);
    if (!m) return fail_with(fmt::format("{:#}", m.error()));
    J j;
    j["id"] = m->spec.id;
    j["folder"] = utf8(text::lossy_utf8(fs::path(args[1]) / m->spec.id));
    // Asked after ensure_model has succeeded, so the output shows what the cache check now finds
    // in the folder instead of assuming it.
    j["is_cached"] = autoseg::weights::is_cached(m->spec, args[1]);
    j["tensors"] = m->weights.size();
    j["config"] = config_json(m->config);
    print_json(j);
    return 0;
}

// Runs in a fixed order: options, plans and weights, the tile's size check, then the device. The
// GPU and CPU branches both fill `out` and `device`, so the writing and the JSON at the end are
// shared by the two.
int run_forward(const Args& all) {
    // FOLDER TILE OUT [--device auto|cpu|gpu]
    Args args;
    nn::device::DevicePref pref = nn::device::DevicePref::Cpu;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Other words keep their order in `args`, so --device may stand before, between or after
        // the three positional ones.
        if (all[i] != "--device") {
            args.push_back(all[i]);
            continue;
        }
        if (i + 1 >= all.size()) return usage_error("forward");
        const std::string& d = all[++i];
        if (d == "auto")
            pref = nn::device::DevicePref::Auto;
        else if (d == "cpu")
            pref = nn::device::DevicePref::Cpu;
        else if (d == "gpu")
            pref = nn::device::DevicePref::Gpu;
        else
            return usage_error("forward");
    }
    if (args.size() != 3) return usage_error("forward");
    const fs::path dir = args[0];
    auto text = fsio::read_all(dir / autoseg::weights::kPlansFile);
    if (!text) return fail_with(fmt::format("{:#}", text.error()));
    auto config = autoseg::ModelConfig::from_plans_json(*text);
    if (!config) return fail_with(fmt::format("{:#}", config.error()));
    auto weights = nn::cache::load_safetensors(dir / autoseg::weights::kCacheFile);
    if (!weights) return fail_with(fmt::format("{:#}", weights.error()));
    // Copied now because `config` is moved into build on the next line and must not be read after
    // that.
    const autoseg::Triple tile = config->patch_size;
    auto net = autoseg::UNet::build(std::move(*config), *weights);
    if (!net) return fail_with(fmt::format("{:#}", net.error()));
    auto bytes = fsio::read_all(args[1]);
    if (!bytes) return fail_with(fmt::format("{:#}", bytes.error()));
    const std::size_t voxels = tile[0] * tile[1] * tile[2];
    // Each voxel is a four-byte float: a 128x128x128 tile has 2097152 voxels and needs 8388608
    // bytes. The size must match exactly, since the memcpy below copies the whole file into a
    // buffer resized to `voxels` elements.
    if (bytes->size() != voxels * 4)
        return fail_with(fmt::format("tile {} holds {} bytes, the plans' tile {}x{}x{} needs {}", args[1],
                                     bytes->size(), tile[0], tile[1], tile[2], voxels * 4));
    nn::tensor::Act in;
    in.channels = 1;
    in.d = tile[0];
    in.h = tile[1];
    in.w = tile[2];
    in.data.resize(voxels);
    // The bytes are copied as they stand, without swapping, so the file's floats must be in the
    // byte order of the machine.
    std::memcpy(in.data.data(), bytes->data(), bytes->size());
    auto context = nn::device::resolve(pref);
    if (!context) return fail_with(fmt::format("{:#}", context.error()));
    nn::tensor::Act out;
    std::string device;
    // resolve has three outcomes: an error, handled above, a context that selects the GPU, or an
    // empty one that selects the CPU branch.
    if (*context) {
        auto gpu_net = autoseg::gpu::GpuNet::create(**context, *net);
        if (!gpu_net) return fail_with(fmt::format("{:#}", gpu_net.error()));
        auto logits = gpu_net->forward(in.data, tile);  // inside the GPU guard
        if (!logits) return fail_with(fmt::format("{:#}", logits.error()));
        // The GPU returns one flat run of values, so the class count comes from its length:
        // 4194304 values over 2097152 voxels make 2 classes. The CPU branch gets its channels and
        // extent from forward_cpu.
        out.channels = logits->size() / voxels;
        out.d = tile[0];
        out.h = tile[1];
        out.w = tile[2];
        out.data.assign(logits->begin(), logits->end());
        device = nn::device::gpu_label();
    } else {
        out = net->forward_cpu(in);
        device = nn::device::cpu_label();
    }
    // Four bytes per logit, over classes times voxels: 2 classes on a 2097152-voxel tile give
    // 16777216 bytes.
    std::string raw(out.data.size() * 4, '\0');
    std::memcpy(raw.data(), out.data.data(), raw.size());
    // Written before the JSON is printed, so a printed result means that OUT was written.
    if (auto w = fsio::write_atomic(args[2], raw); !w) return fail_with(fmt::format("{:#}", w.error()));
    J j;
    j["device"] = device;
    j["classes"] = out.channels;
    j["extent"] = J::array({out.d, out.h, out.w});
    j["bytes"] = raw.size();
    print_json(j);
    return 0;
}

// The four objects are constructed during static initialisation, each tying one command word to
// its function; `plans` and `prepare` differ in what they read but print the same config keys.
Register reg_plans("plans", {"plans FILE", "the ModelConfig read from an nnU-Net plans file", run_plans});
Register reg_catalogue("catalogue",
                       {"catalogue DIR", "the organ-model catalogue, with whether each model is cached in DIR",
                        run_catalogue});
Register reg_prepare("prepare", {"prepare ID DIR",
                                 "download, unpack and convert one organ model into DIR/ID (progress lines on standard "
                                 "error) and print its plans",
                                 run_prepare});
Register reg_forward("forward", {"forward MODEL_DIR TILE OUT [--device auto|cpu|gpu]",
                                 "the logits of one tile on the chosen device (the CPU by default) (raw little-endian "
                                 "floats of the plans' tile size) written "
                                 "to OUT as raw floats",
                                 run_forward});

}  // namespace
}  // namespace qrv::dev
