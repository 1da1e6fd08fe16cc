// Arguments the organ-network commands share: the device preference and the organ-model folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "nn/device.hpp"
#include "store/models.hpp"
#include "store/settings.hpp"

namespace qrv::dev {

// "auto", "cpu" or "gpu".
inline std::optional<nn::device::DevicePref> parse_device(std::string_view s) {
    if (s == "auto") return nn::device::DevicePref::Auto;
    if (s == "cpu") return nn::device::DevicePref::Cpu;
    if (s == "gpu") return nn::device::DevicePref::Gpu;
    return std::nullopt;
}

// The organ-model folder of the settings' models root.
inline std::filesystem::path default_organ_models() {
    const auto s = settings::load();
    const auto root = models::root_from_setting(s.models_dir ? s.models_dir->string() : std::string());
    return root / models::folder_of(models::Engine::TotalSegmentator);
}

}  // namespace qrv::dev
