// Binary STL output of the qrv-dev mesh commands.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "render/mesh3d.hpp"

namespace qrv::dev {

inline void put_u32(std::string& s, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}
inline void put_f32(std::string& s, float f) {
    std::uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    put_u32(s, v);
}

// Binary STL, little endian: 80-byte header, triangle count, then per triangle the face normal,
// the three corners and a zero attribute word.
inline std::string stl_of(const mesh3d::RoiMesh& m, const std::string& name) {
    std::string s(80, ' ');
    const std::string head = "quorvia mesh " + name;
    std::memcpy(s.data(), head.data(), std::min<std::size_t>(head.size(), 80));
    put_u32(s, static_cast<std::uint32_t>(m.triangles.size()));
    for (const auto& t : m.triangles) {
        const auto& a = m.positions[t[0]];
        const auto& b = m.positions[t[1]];
        const auto& c = m.positions[t[2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (float& x : n) x = len > 0 ? x / len : 0.0f;
        for (float x : n) put_f32(s, x);
        for (const auto* p : {&a, &b, &c})
            for (float x : *p) put_f32(s, x);
        s.append(2, '\0');
    }
    return s;
}

}  // namespace qrv::dev
