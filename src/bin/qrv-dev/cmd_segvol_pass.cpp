// `qrv-dev segvol-pass`: one SegVol network pass over a prepared 32 × 256 × 256 window (raw
// little-endian floats) with a prompt, printing the quality scores, the SHA-256 of the first
// mask's logits, the warnings of the pass and its time.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/segvol_args.hpp"
#include "nn/cache.hpp"
#include "nn/params.hpp"
#include "segvol/net.hpp"

namespace qrv::dev {
namespace {

// The size must match exactly, so a truncated file or one of another shape is refused before the
// copy. A window of 32 × 256 × 256 values is 2097152 floats, or 8388608 bytes.
Result<std::vector<float>> read_floats(const std::string& path, std::size_t expected) {
    QRV_TRY(auto bytes, fsio::read_all(path));
    if (bytes.size() != expected * 4)
        return fail("{} holds {} bytes, expected {} ({} floats)", utf8(path), bytes.size(), expected * 4, expected);
    std::vector<float> v(expected);
    // The bytes are copied with no swap, so the host must use the file's little-endian order.
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

int run(const Args& args) {
    std::vector<std::string> pos;
    std::vector<segvol::prompt::Point> points;
    std::vector<segvol::prompt::Box> boxes;
    std::string text_file, device = "cpu";
    std::size_t vit_heads = 12;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that stands last without its value matches none of the branches that need one
        // and ends in the usage error below.
        const bool more = i + 1 < args.size();
        if (args[i] == "--box" && more) {
            const auto v = segvol_args::numbers(args[++i], 6, 6);
            if (!v) return usage_error("segvol-pass");
            segvol::prompt::Box b{};
            // The six numbers are already window coordinates in the network's axis order, so
            // unlike segvol there is no flip, crop or clamping here.
            std::copy(v->begin(), v->end(), b.begin());
            boxes.push_back(b);
        } else if (args[i] == "--point" && more) {
            const auto v = segvol_args::numbers(args[++i], 3, 4);
            if (!v) return usage_error("segvol-pass");
            segvol::prompt::Point p;
            p.coords = {(*v)[0], (*v)[1], (*v)[2]};
            // Without a fourth number the point keeps its default label. The cast drops a
            // fraction, so 1.9 gives 1.
            if (v->size() == 4) p.label = static_cast<std::int8_t>((*v)[3]);
            points.push_back(p);
        } else if (args[i] == "--text-embedding" && more) {
            text_file = args[++i];
        } else if (args[i] == "--device" && more) {
            device = args[++i];
        } else if (args[i] == "--vit-heads" && more) {
            const auto v = segvol_args::numbers(args[++i], 1, 1);
            // The lower bound keeps the head count from becoming zero, which could not be used as
            // a divisor in the width check. A value such as 12.7 is cut to 12.
            if (!v || (*v)[0] < 1) return usage_error("segvol-pass");
            vit_heads = static_cast<std::size_t>((*v)[0]);
        } else if (!args[i].starts_with("--")) {
            // Positional arguments may stand between options; only their own order counts, weights
            // first and volume second.
            pos.push_back(args[i]);
        } else {
            return usage_error("segvol-pass");
        }
    }
    if (pos.size() != 2 || (device != "cpu" && device != "gpu")) return usage_error("segvol-pass");

    auto map = nn::cache::load_safetensors(pos[0]);
    if (!map) return fail_with(fmt::format("{:#}", map.error()));
    const auto sizes = segvol_args::sizes_of(*map, vit_heads);
    // Checked before the network is built. A width of 768 passes with 12 heads, as 768 = 12 × 64 =
    // 8 × 96, but fails with 10 heads, which leave a remainder of 8.
    if (sizes.width % sizes.vit_heads != 0 || sizes.width % 8 != 0)
        return fail_with(fmt::format("{} heads do not divide a width of {}", sizes.vit_heads, sizes.width));
    auto net = segvol::net::SegVolNet::build(nn::params::Params(*map), sizes);
    if (!net) return fail_with(fmt::format("{:#}", net.error()));
    // The GPU is touched only on request, and an error in attaching it ends the command instead of
    // falling back to the CPU.
    if (device == "gpu") {
        const auto attached = segvol_args::attach_gpu(*net, *map, sizes, nn::device::DevicePref::Gpu, nullptr);
        if (!attached) return fail_with(fmt::format("{:#}", attached.error()));
    }
    // The network and the GPU attachment take their weights from the map, so both have to come
    // before it is emptied.
    map->clear();
    auto volume = read_floats(pos[1], segvol::vit::kVolumeValues);
    if (!volume) return fail_with(fmt::format("{:#}", volume.error()));
    std::optional<std::vector<float>> text;
    if (!text_file.empty()) {
        // The embedding must hold exactly one float per unit of the network's width: for a width
        // of 768 the file has 3072 bytes.
        auto t = read_floats(text_file, sizes.width);
        if (!t) return fail_with(fmt::format("{:#}", t.error()));
        text = std::move(*t);
    }

    // Only the forward pass is timed; reading the weights and the inputs is already done.
    const auto t0 = std::chrono::steady_clock::now();
    const auto out =
        net->forward(*volume, points, boxes, text ? std::optional<std::span<const float>>(*text) : std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    nlohmann::ordered_json j;
    nlohmann::ordered_json iou = nlohmann::ordered_json::array();
    for (float v : out.iou) iou.push_back(text::plain(v));
    j["iou"] = std::move(iou);
    j["mask_extent"] = {out.d, out.h, out.w};
    const auto first = out.mask(0);
    // The hash runs over the raw bytes of the logits, hence the size times sizeof(float). A change
    // in a single bit of one logit gives another hash, so equal hashes mean bit-identical masks,
    // not merely close ones.
    j["mask_sha256"] = hash::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(first.data()),
                                                                  first.size() * sizeof(float)));
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const auto& w : out.warnings) warnings.push_back(w);
    j["warnings"] = std::move(warnings);
    j["seconds"] = text::plain(seconds);
    print_json(j);
    // The warnings go to stderr as well as into the JSON, so they can be seen when the output is
    // piped.
    for (const auto& w : out.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    return 0;
}

Register reg("segvol-pass",
             {"segvol-pass WEIGHTS VOLUME [--box A0,A1,A2,B0,B1,B2] [--point P0,P1,P2[,LABEL]] "
              "[--text-embedding FILE] [--device cpu|gpu] [--vit-heads N]",
              "one SegVol network pass over a raw 32x256x256 float window: IoU scores, SHA-256 of the first mask",
              run});

}  // namespace
}  // namespace qrv::dev
