// The nnU-Net plans of an organ or body model ("plans.json" in its weights archive): the few
// entries the system runs on, read into a `ModelConfig`. Only the "3d_fullres" configuration of
// a PlainConvUNet with CT or z-score normalisation and no axis transposition is accepted;
// everything else is refused with a message that starts "plans.json:".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qrv::autoseg {

using Triple = std::array<std::size_t, 3>;

struct ModelConfig {
    std::vector<std::size_t> features;     // channels per stage, full resolution first
    std::vector<Triple> kernel_sizes;      // convolution kernel per stage
    std::vector<Triple> strides;           // down-sampling stride per stage, stage 0 included
    std::vector<std::size_t> n_conv_encoder;  // one per stage
    std::vector<std::size_t> n_conv_decoder;  // one fewer than the stages
    Triple patch_size{};                   // tile size, in the plans' axis order
    std::array<double, 3> spacing{};       // model-grid spacing in mm, in the plans' axis order
    float clip_low = 0.0f;
    float clip_high = 0.0f;
    float mean = 0.0f;
    float std = 1.0f;
    bool zscore = false;  // true: "ZScoreNormalization" (the run fills mean and std); false: CT

    std::size_t stages() const { return features.size(); }

    // Parses the text of a plans file. Touches no files.
    static Result<ModelConfig> from_plans_json(std::string_view text);

    bool operator==(const ModelConfig&) const = default;
};

}  // namespace qrv::autoseg
