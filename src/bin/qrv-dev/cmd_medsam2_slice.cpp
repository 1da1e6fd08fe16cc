// `qrv-dev medsam2-slice`: encodes one prepared slice and decodes it with a box, clicks or a mask
// prompt (no memory); writes the chosen mask's low- and high-resolution logits into OUT and prints
// the IoUs, the object score and the SHA-256 of the object pointer.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/medsam2_args.hpp"
#include "medsam2/model.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"
#include "nn/gpu_tensor_layer.hpp"

namespace qrv::dev {
namespace {

using nn::tl::Shape;

// Whole plain numbers separated by commas, exactly `count` of them.
std::optional<std::vector<float>> numbers(std::string_view s, std::size_t count) {
    std::vector<float> out;
    for (const auto& item : comma_list(s)) {
        try {
            std::size_t used = 0;
            // stof stops at the first character it can't use and reports how many it took: "12x"
            // gives 12 with used = 2 against a size of 3, and is refused. Fractions pass; "inf"
            // and "nan" parse but fail the finite test.
            const float v = std::stof(item, &used);
            if (used != item.size() || !std::isfinite(v)) return std::nullopt;
            out.push_back(v);
        } catch (const std::exception&) {
            // stof throws on an item with no number, such as an empty one, and on a number too
            // large for a float; both count as bad input here.
            return std::nullopt;
        }
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

// A regular file of little-endian floats whose count is one of `counts`.
Result<std::vector<float>> read_floats(const std::string& path, std::initializer_list<std::size_t> counts,
                                       std::string_view what) {
    std::error_code ec;
    // Anything but a regular file gets size 0, which matches none of the counts the callers pass,
    // so a folder or a missing path ends in the same message as a wrong size.
    const auto size = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
    bool fits = false;
    // The error code is tested as well, since a failed file_size returns a huge number and not a
    // size.
    for (auto n : counts) fits = fits || (!ec && size == n * 4);
    if (!fits) return fail("{} is not a file of {}", utf8(path), what);
    QRV_TRY(auto bytes, fsio::read_all(path));
    // The vector and the copy below are sized from the first look at the file, so a read of
    // another length must stop here.
    if (bytes.size() != size) return fail("{} changed while it was read", utf8(path));
    std::vector<float> v(size / 4);
    std::memcpy(v.data(), bytes.data(), size);
    return v;
}

Status write_floats(const std::filesystem::path& path, std::span<const float> v) {
    // Kept in a named variable because the text view passed to the writer only points into these
    // bytes.
    const auto bytes = nn::cache::pack_le(v);
    return fsio::write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The head's outputs read back to the host.
struct Decoded {
    // Tells whether the head was asked for several candidate masks; decode sets it from the prompt
    // and it is printed with the results.
    bool multimask = false;
    std::vector<float> low_res, high_res, ious, obj_ptr;
    float object_score = 0.0f;
};

// Loads the network on backend B, encodes the slice and decodes it without memory.
template <class B>
Result<Decoded> decode(const nn::params::Params& params, const medsam2::config::Config& cfg,
                       const std::vector<float>& slice, const std::vector<medsam2::prompt::Point>& points,
                       const std::optional<std::vector<float>>& mask_values, typename B::Device device) {
    QRV_TRY(const auto net, medsam2::model::Medsam2<B>::load(params, device, cfg));
    return nn::device::guarded([&]() -> Result<Decoded> {
        std::optional<typename B::Tensor> mask;
        if (mask_values) {
            // 16,384 values mean a 128 × 128 mask and anything else is taken as 512 × 512. That
            // holds because run_slice reads the mask with read_floats, which lets through only
            // these two counts.
            const std::size_t side = mask_values->size() == std::size_t{128} * 128 ? 128 : 512;
            mask = B::from_slice(*mask_values, Shape{1, 1, side, side}, device);
        }
        const auto features = net.encode_slice(B::from_slice(slice, Shape{1, 3, 512, 512}, device));
        Decoded d;
        // Several masks are asked for only when there is a single click. Two clicks, or a box,
        // which is stored as two points, make points.size() 2 and turn it off; a mask prompt has
        // no points, so it needs its own test.
        d.multimask = points.size() < 2 && !mask;
        auto out = net.sam.forward(net.without_memory(features), features.high_res_features, points, std::move(mask),
                                   d.multimask);
        d.low_res = B::to_vec(std::move(out.low_res));
        d.high_res = B::to_vec(std::move(out.high_res));
        d.ious = B::to_vec(std::move(out.ious));
        d.obj_ptr = B::to_vec(std::move(out.obj_ptr));
        // The score comes back as a tensor like the other outputs; its first element is the one
        // reported.
        d.object_score = B::to_vec(std::move(out.object_score))[0];
        return d;
    });
}

int run_slice(const Args& args) {
    std::vector<std::string> pos;
    std::vector<medsam2::prompt::Point> points;
    std::optional<std::string> mask_path;
    std::string device = "cpu";
    bool box = false, clicks = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--device" && has_value) {
            device = args[++i];
        } else if (a == "--box" && has_value) {
            const auto v = numbers(args[++i], 4);
            if (!v) return fail_with(fmt::format("--box takes R0,C0,R1,C1, not {}", utf8(args[i])));
            // The option gives rows first, but a point holds the column first. --box 10,20,30,40
            // becomes (20, 10) with label 2 for the first corner and (40, 30) with label 3 for the
            // second. The corners are not sorted, so they are passed on in the order given.
            points.push_back({(*v)[1], (*v)[0], 2});
            points.push_back({(*v)[3], (*v)[2], 3});
            box = true;
        } else if (a == "--click" && has_value) {
            const auto v = numbers(args[++i], 3);
            if (!v || ((*v)[2] != 0.0f && (*v)[2] != 1.0f))
                return fail_with(fmt::format("--click takes R,C,L with the label 0 or 1, not {}", utf8(args[i])));
            // Each --click adds one point, again with column and row swapped: 10,20,1 becomes (20,
            // 10) with label 1. The check above has already limited the label to 0 or 1, so the
            // cast loses nothing.
            points.push_back({(*v)[1], (*v)[0], static_cast<int>((*v)[2])});
            clicks = true;
        } else if (a == "--mask" && has_value) {
            mask_path = args[++i];
        } else if (!a.starts_with("--")) {
            pos.push_back(a);
        } else {
            // Unknown options end here, and so do known ones that come last without their value,
            // because has_value is then false.
            return usage_error("medsam2-slice");
        }
    }
    // Counts kinds of prompt, not points: three clicks still count as 1, while a box with a click
    // counts as 2 and is refused, as is a call with no prompt at all.
    const int prompts = (box ? 1 : 0) + (mask_path ? 1 : 0) + (clicks ? 1 : 0);
    if (pos.size() != 3 || prompts != 1 || (device != "cpu" && device != "gpu")) return usage_error("medsam2-slice");

    auto map = nn::cache::load_safetensors(pos[0]);
    if (!map) return fail_with(fmt::format("{:#}", map.error()));
    const auto cfg = medsam2_config(*map);

    const auto slice = read_floats(pos[1], {std::size_t{3} * 512 * 512}, "3 × 512 × 512 32-bit floats");
    if (!slice) return fail_with(fmt::format("{:#}", slice.error()));
    std::optional<std::vector<float>> mask;
    if (mask_path) {
        // The mask may be given at either of two sizes; decode tells them apart later by the
        // number of values alone.
        auto m = read_floats(*mask_path, {std::size_t{128} * 128, std::size_t{512} * 512},
                             "128 × 128 or 512 × 512 32-bit floats");
        if (!m) return fail_with(fmt::format("{:#}", m.error()));
        mask = std::move(*m);
    }

    const nn::params::Params params(*map);
    // A Result needs some content before the branches assign it. This error is not printed, since
    // each branch either replaces it or returns.
    Result<Decoded> out = fail("no device");
    if (device == "cpu") {
        out = decode<nn::tl::Cpu>(params, cfg, *slice, points, mask, {});
    } else {
        const auto context = medsam2_gpu();
        if (!context) return fail_with(fmt::format("{:#}", context.error()));
        out = decode<nn::tl::Gpu>(params, cfg, *slice, points, mask, context->device());
    }
    if (!out) return fail_with(fmt::format("{:#}", out.error()));
    const bool multimask = out->multimask;

    const std::filesystem::path dir = pos[2];
    std::error_code ec;
    // The folder is made only after the decoding has succeeded, so a failed run leaves no empty
    // OUT behind. A folder that already exists is not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail_with(fmt::format("create {}: {}", utf8(dir.string()), ec.message()));
    // Both files are written before the JSON is printed, so the paths in it name files that were
    // written. If the second write fails, the first file stays in place.
    for (const auto& [name, t] : {std::pair{"low_res.f32", &out->low_res}, std::pair{"high_res.f32", &out->high_res}})
        if (auto s = write_floats(dir / name, *t); !s) return fail_with(fmt::format("{:#}", s.error()));

    nlohmann::ordered_json j;
    j["device"] = device;
    j["multimask"] = multimask;
    j["ious"] = out->ious;
    j["object_score"] = out->object_score;
    j["obj_ptr_sha256"] = hash::sha256(nn::cache::pack_le(out->obj_ptr));
    j["low_res"] = (dir / "low_res.f32").string();
    j["high_res"] = (dir / "high_res.f32").string();
    print_json(j);
    return 0;
}

Register reg_slice("medsam2-slice",
                   {"medsam2-slice WEIGHTS SLICE (--box R0,C0,R1,C1 | --click R,C,L ... | --mask FILE) "
                    "[--device cpu|gpu] OUT",
                    "decodes one slice (3 × 512 × 512 floats) with a box, clicks or a mask prompt: writes "
                    "OUT/low_res.f32 and OUT/high_res.f32, prints the IoUs, the object score and the pointer's "
                    "SHA-256",
                    run_slice});

}  // namespace
}  // namespace qrv::dev
