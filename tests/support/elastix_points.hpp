// The point files of elastix's transformix: the points written for it, and the mapped points
// read back from its outputpoints.txt.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "geometry/geometry.hpp"

namespace qrv::testing::elastix_points {

// The points in transformix's input form, in patient millimetres.
inline void write(const std::filesystem::path& file, const std::vector<geometry::Vec3>& pts) {
    std::ofstream p(file);
    p << "point\n" << pts.size() << "\n";
    for (const auto& q : pts) p << fmt::format("{} {} {}\n", q.x, q.y, q.z);
}

// The mapped points of transformix's output, or nothing when their count is not `count`.
inline std::optional<std::vector<geometry::Vec3>> read(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file);
    std::vector<geometry::Vec3> mapped;
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("OutputPoint = [");
        if (at == std::string::npos) continue;
        std::istringstream s(line.substr(at + 15));
        geometry::Vec3 q;
        s >> q.x >> q.y >> q.z;
        mapped.push_back(q);
    }
    if (mapped.size() != count) return std::nullopt;
    return mapped;
}

}  // namespace qrv::testing::elastix_points
