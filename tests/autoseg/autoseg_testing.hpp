// Helpers of the organ-network tests: the committed fixture network (plans, weights, tiles and
// torch's logits) and small hand-made plans and weight maps.
#pragma once

#include <cstring>
#include <filesystem>
#include <random>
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

// A weight map of normally distributed values (mean 0), filled tensor by tensor under the names
// and shapes the network reads.
class RandomWeights {
public:
    RandomWeights(unsigned seed, float sd) : rng_(seed), values_(0.0f, sd) {}

    void put(const std::string& name, std::vector<std::size_t> shape) {
        std::size_t n = 1;
        for (const std::size_t e : shape) n *= e;
        std::vector<float> v(n);
        for (auto& x : v) x = values_(rng_);
        map[name] = nn::cache::WTensor{std::move(shape), std::move(v)};
    }
    // The four tensors of a block with a 3³ convolution from `in` to `out` channels.
    void block(const std::string& prefix, std::size_t in, std::size_t out) {
        put(prefix + ".conv.weight", {out, in, 3, 3, 3});
        put(prefix + ".conv.bias", {out});
        put(prefix + ".norm.weight", {out});
        put(prefix + ".norm.bias", {out});
    }

    nn::cache::WeightMap map;

private:
    std::mt19937 rng_;
    std::normal_distribution<float> values_;
};

}  // namespace qrv::testing
