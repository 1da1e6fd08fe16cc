// The committed stand-in checkpoint and the reference files of scripts/make_medsam2_fixtures.py.
#pragma once

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "medsam2/config.hpp"
#include "medsam2/model.hpp"
#include "nn/cache.hpp"
#include "support/paths.hpp"

namespace qrv::medsam2::testing_standin {

inline std::filesystem::path data_dir() {
    return std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "medsam2";
}

inline nlohmann::json read_json(const std::string& name) {
    std::ifstream f(data_dir() / name);
    EXPECT_TRUE(f) << name;
    return nlohmann::json::parse(f);
}

// A checkpoint of the data folder through the conversion the model uses.
inline nn::cache::WeightMap convert(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qrv_medsam2_{}_{}", name, ::getpid());
    std::filesystem::create_directories(dir);
    progress::Quiet quiet;
    auto m = nn::cache::convert_checkpoint(data_dir() / name, dir / "w.safetensors", nn::cache::medsam2_spec(), quiet);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(m) << m.error().chain();
    return m ? std::move(*m) : nn::cache::WeightMap{};
}

// The committed stand-in's weight map, its layer sizes (model width 32) and the model built from
// them, made once per test program.
inline const nn::cache::WeightMap& standin_weights() {
    static const nn::cache::WeightMap map = convert("standin.pt");
    return map;
}
inline const config::Config& standin_config() {
    static const config::Config c = config::scaled(4, 32);
    return c;
}
inline const model::Medsam2<nn::tl::Cpu>& standin_model() {
    static const model::Medsam2<nn::tl::Cpu> m = [] {
        auto r = model::Medsam2<nn::tl::Cpu>::load(nn::params::Params(standin_weights()), {}, standin_config());
        EXPECT_TRUE(r) << r.error().chain();
        return std::move(*r);
    }();
    return m;
}

// The script's test inputs: sin(0.37·i·(seed + 1) + 0.11·seed) · cos(0.013·i + seed), in double.
inline nn::tl::Tensor wave(nn::tl::Shape shape, int seed) {
    std::vector<float> v(shape.numel());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = static_cast<double>(i);
        v[i] = static_cast<float>(std::sin(0.37 * x * (seed + 1) + 0.11 * seed) * std::cos(0.013 * x + seed));
    }
    return nn::tl::Cpu::from_slice(v, shape);
}
}  // namespace qrv::medsam2::testing_standin
