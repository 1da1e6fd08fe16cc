// Helpers of the organ-network tests: the committed fixture network (plans, weights, tiles and
// torch's logits) and small hand-made plans and weight maps.
#pragma once

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "autoseg/config.hpp"
#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "nn/tensor.hpp"
#include "support/nn_testing.hpp"
#include "support/paths.hpp"

namespace qrv::testing {

inline std::filesystem::path autoseg_data() {
    return std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "autoseg";
}

inline std::vector<float> floats_of(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The fixture network's plans and weights (converted into `cache` first).
struct FixtureNet {
    autoseg::ModelConfig config;
    nn::cache::WeightMap weights;
};
FixtureNet fixture_net(const std::filesystem::path& cache);

}  // namespace qrv::testing
