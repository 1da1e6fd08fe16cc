// Published-size MedSAM2 weights with random values, made by the fixture script with torch
// (one of its bench-* commands) and converted into the weight cache in a temporary folder that
// goes away with the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "nn/cache.hpp"

namespace qrv::bench {

struct PublishedWeights {
    std::string script;                 // the fixture script, which also times torch
    std::filesystem::path dir;
    std::filesystem::path checkpoint;  // torch's file of the weights
    std::optional<nn::cache::WeightMap> map;
    bool skipped = false;  // torch could not make them (python3-torch missing?)
    std::string error;     // why the conversion failed

    PublishedWeights(const std::string& name, const std::string& command) {
        script = std::string(QRV_BENCH_SOURCE_DIR) + "/scripts/make_medsam2_fixtures.py";
        dir = std::filesystem::temp_directory_path() / fmt::format("qrv_bench_{}_{}", name, ::getpid());
        std::filesystem::create_directories(dir);
        checkpoint = dir / "weights.pt";
        if (std::system(fmt::format("/usr/bin/python3 {} {} {}", script, command, checkpoint.string()).c_str()) != 0) {
            skipped = true;
            return;
        }
        progress::Quiet quiet;
        auto m =
            nn::cache::convert_checkpoint(checkpoint, dir / "weights.safetensors", nn::cache::medsam2_spec(), quiet);
        if (m)
            map = std::move(*m);
        else
            error = fmt::format("{:#}", m.error());
    }
    ~PublishedWeights() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    PublishedWeights(const PublishedWeights&) = delete;
    PublishedWeights& operator=(const PublishedWeights&) = delete;

    // torch's time on these weights through the script's `command` (its median of `runs`), with
    // OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to `threads`; −1 when it fails.
    double torch_seconds(const std::string& command, int threads, int runs) const {
        const std::string cmd =
            fmt::format("OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} /usr/bin/python3 {1} {2} {3} {0} {4}", threads,
                        script, command, checkpoint.string(), runs);
        FILE* p = popen(cmd.c_str(), "r");
        double s = -1;
        if (p != nullptr) {
            if (std::fscanf(p, "%lf", &s) != 1) s = -1;
            pclose(p);
        }
        return s;
    }

    // When the weights are not there: prints why under the benchmark's name and gives the exit
    // code (0 when torch is missing, 1 when the conversion failed).
    std::optional<int> unusable(std::string_view name) const {
        if (skipped) {
            fmt::print("{}: skipped (torch could not make the published-size weights; python3-torch missing?)\n", name);
            return 0;
        }
        if (!map) {
            fmt::print("{}: {}\n", name, error);
            return 1;
        }
        return std::nullopt;
    }
};

}  // namespace qrv::bench
