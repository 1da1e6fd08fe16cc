// A prepared stand-in organ model as the organ-model folder holds one ("model.safetensors" and
// "plans.json" under the model's id): the committed fixture network with its output layer widened
// to every organ label, so that its three classes come out under labels of the test's choosing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "autoseg/classes.hpp"
#include "autoseg/weights.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "support/paths.hpp"

namespace qrv::testing {

// The label of an organ class by name; throws for an unknown name.
inline std::uint8_t organ_label(std::string_view name) {
    const auto& names = autoseg::classes::CLASS_NAMES;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) throw std::runtime_error(fmt::format("no organ class {}", name));
    return static_cast<std::uint8_t>(it - names.begin() + 1);
}

// Writes the stand-in into models/id. The fixture's classes 1 and 2 come out as `labels[0]` and
// `labels[1]`, its background as 0; no other label can win. With `everywhere` set, every voxel
// gets that label instead (0: a network that never finds anything).
inline void write_standin_model(const std::filesystem::path& models, const std::string& id,
                                std::array<std::uint8_t, 2> labels, std::optional<std::uint8_t> everywhere = {}) {
    namespace fs = std::filesystem;
    const fs::path data = fs::path(qrv::testing::source_dir()) / "tests" / "data" / "autoseg" / "unet";
    const fs::path folder = models / id;
    fs::create_directories(folder);
    progress::Quiet quiet;
    auto weights = nn::cache::convert_checkpoint(data / "checkpoint_final.pth", folder / autoseg::weights::kCacheFile,
                                                 nn::cache::organ_spec("stand-in"), quiet);
    if (!weights) throw std::runtime_error(weights.error().chain());

    // The last output layer: [classes, features, 1, 1, 1] and its bias.
    std::string last;
    for (const auto& [name, t] : *weights)
        if (name.starts_with("decoder.seg_layers.") && name.ends_with(".weight") && name > last) last = name;
    if (last.empty()) throw std::runtime_error("the fixture network has no output layer");
    const std::string bias_name = last.substr(0, last.size() - 6) + "bias";
    nn::cache::WTensor& w = weights->at(last);
    nn::cache::WTensor& b = weights->at(bias_name);
    const std::size_t classes = w.shape[0];
    const std::size_t features = w.data.size() / classes;
    constexpr std::size_t kWide = autoseg::classes::kClassCount + 1;
    nn::cache::WTensor wide_w{w.shape, std::vector<float>(kWide * features, 0.0f)};
    wide_w.shape[0] = kWide;
    nn::cache::WTensor wide_b{b.shape, std::vector<float>(kWide, -1000.0f)};
    wide_b.shape[0] = kWide;
    if (everywhere) {
        wide_b.data[*everywhere] = 1000.0f;
    } else {
        const std::array<std::size_t, 3> to{0, labels[0], labels[1]};
        for (std::size_t c = 0; c < 3 && c < classes; ++c) {
            std::copy_n(w.data.begin() + static_cast<std::ptrdiff_t>(c * features), features,
                        wide_w.data.begin() + static_cast<std::ptrdiff_t>(to[c] * features));
            wide_b.data[to[c]] = b.data[c];
        }
    }
    w = std::move(wide_w);
    b = std::move(wide_b);
    if (auto saved = nn::cache::save_tensor_map(folder / autoseg::weights::kCacheFile, *weights); !saved)
        throw std::runtime_error(saved.error().chain());
    fs::copy_file(data / "plans.json", folder / autoseg::weights::kPlansFile, fs::copy_options::overwrite_existing);
}

}  // namespace qrv::testing
