// The committed reference cases of the SegVol tests (tests/data/segvol, written by
// tests/segvol/make_references.py): per case its operation, parameters and float32 arrays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"

namespace qrv::testing {

// Picks the cases of one operation out of a JSON index and fills their arrays from the binary file
// each entry names. That file is read from its first byte with the arrays back to back, so the
// order and shapes in the index alone say where each one lies.
inline std::filesystem::path segvol_data() {
    return std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "segvol";
}

struct SegvolCase {
    std::string name;
    std::string op;
    nlohmann::json params;
    std::map<std::string, std::vector<float>> arrays;
};

// An operation that no case carries gives an empty vector, not an error.
inline std::vector<SegvolCase> segvol_cases(const std::string& op) {
    std::ifstream mf(segvol_data() / "references.json");
    if (!mf) throw std::runtime_error("missing tests/data/segvol/references.json");
    const auto doc = nlohmann::json::parse(mf);
    std::vector<SegvolCase> out;
    for (const auto& c : doc.at("cases")) {
        if (c.at("op") != op) continue;
        SegvolCase sc{c.at("name"), c.at("op"), c.at("params"), {}};
        std::ifstream f(segvol_data() / c.at("file").get<std::string>(), std::ios::binary);
        for (const auto& a : c.at("arrays")) {
            // Starting at 1, a shape of [2, 3] gives 6 floats (24 bytes) and an empty shape gives
            // one, a scalar.
            std::size_t n = 1;
            for (const auto& d : a.at("shape")) n *= d.get<std::size_t>();
            std::vector<float> v(n);
            f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
            // This also catches a file that could not be opened, since its stream has already
            // failed; bytes left after the last array go unnoticed.
            if (!f) throw std::runtime_error("short file " + c.at("file").get<std::string>());
            sc.arrays[a.at("name")] = std::move(v);
        }
        out.push_back(std::move(sc));
    }
    return out;
}

}  // namespace qrv::testing
