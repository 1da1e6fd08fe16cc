// The committed stand-in checkpoint and the reference files of scripts/make_medsam2_fixtures.py.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "nn/cache.hpp"

namespace qrv::medsam2::testing_standin {

inline std::filesystem::path data_dir() { return std::filesystem::path(QRV_SOURCE_DIR) / "tests" / "data" / "medsam2"; }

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

}  // namespace qrv::medsam2::testing_standin
