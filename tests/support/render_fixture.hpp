// Small volumes, the loaded phantom study and mesh checks shared by the plane, DRR and mesh tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "render/mesh3d.hpp"
#include "study/loader.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::testing {

// A volume of nx·ny·nz voxels filled by f(i, j, k).
inline volume::Volume make_volume(std::array<std::size_t, 3> dims, geometry::Vec3 spacing,
                                  const std::function<int16_t(std::size_t, std::size_t, std::size_t)>& f,
                                  geometry::Vec3 origin = {}) {
    volume::Volume v;
    v.dims = dims;
    v.spacing = spacing;
    v.origin = origin;
    v.voxels.resize(dims[0] * dims[1] * dims[2]);
    for (std::size_t k = 0; k < dims[2]; ++k)
        for (std::size_t j = 0; j < dims[1]; ++j)
            for (std::size_t i = 0; i < dims[0]; ++i) v.voxels[i + dims[0] * (j + dims[1] * k)] = f(i, j, k);
    v.update_range();
    return v;
}

// The generated phantom study, loaded once per test program.
inline const loader::LoadedStudy& phantom_study() {
    static const std::unique_ptr<loader::LoadedStudy> study = [] {
        progress::Progress p;
        auto s = loader::load_directory(phantom(), p);
        EXPECT_TRUE(s.has_value()) << error_text(s);
        return s ? std::make_unique<loader::LoadedStudy>(std::move(*s)) : std::make_unique<loader::LoadedStudy>();
    }();
    return *study;
}

// What a mesh's topology says: whether every edge lies in exactly two triangles, and per
// connected piece V − E + F; plus the enclosed volume after the triangles of each piece have been
// wound consistently (surface nets promise no winding).
struct MeshCheck {
    bool two_per_edge = true;
    std::vector<long> euler;  // one per piece
    double volume = 0.0;      // mm³, summed over pieces
};

inline MeshCheck check_mesh(const mesh3d::RoiMesh& m) {
    MeshCheck r;
    using Edge = std::pair<std::uint32_t, std::uint32_t>;
    auto key = [](std::uint32_t a, std::uint32_t b) { return a < b ? Edge{a, b} : Edge{b, a}; };
    std::map<Edge, std::vector<std::size_t>> edges;
    for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        const auto& tr = m.triangles[t];
        for (int e = 0; e < 3; ++e) edges[key(tr[e], tr[(e + 1) % 3])].push_back(t);
    }
    for (auto& [e, ts] : edges)
        if (ts.size() != 2) r.two_per_edge = false;
    if (!r.two_per_edge) return r;

    // Pieces by flood fill over shared edges, flipping neighbours to agree on each shared edge.
    const std::size_t nt = m.triangles.size();
    std::vector<int> piece(nt, -1);
    auto tris = m.triangles;
    auto directed = [](const std::array<std::uint32_t, 3>& t, std::uint32_t a, std::uint32_t b) {
        for (int e = 0; e < 3; ++e)
            if (t[e] == a && t[(e + 1) % 3] == b) return true;
        return false;
    };
    int pieces = 0;
    for (std::size_t s = 0; s < nt; ++s) {
        if (piece[s] >= 0) continue;
        std::vector<std::size_t> stack{s};
        piece[s] = pieces;
        while (!stack.empty()) {
            const std::size_t t = stack.back();
            stack.pop_back();
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t a = tris[t][e], b = tris[t][(e + 1) % 3];
                for (std::size_t u : edges[key(a, b)]) {
                    if (u == t || piece[u] >= 0) continue;
                    // A consistent neighbour runs the shared edge the other way round.
                    if (directed(tris[u], a, b)) std::swap(tris[u][1], tris[u][2]);
                    piece[u] = pieces;
                    stack.push_back(u);
                }
            }
        }
        ++pieces;
    }
    std::vector<long> v(pieces, 0), e(pieces, 0), f(pieces, 0);
    std::vector<double> vol(pieces, 0.0);
    std::vector<int> vpiece(m.positions.size(), -1);
    for (std::size_t t = 0; t < nt; ++t) {
        ++f[piece[t]];
        for (auto idx : tris[t]) vpiece[idx] = piece[t];
        const auto& a = m.positions[tris[t][0]];
        const auto& b = m.positions[tris[t][1]];
        const auto& c = m.positions[tris[t][2]];
        vol[piece[t]] +=
            (static_cast<double>(a[0]) * (static_cast<double>(b[1]) * c[2] - static_cast<double>(b[2]) * c[1]) -
             static_cast<double>(a[1]) * (static_cast<double>(b[0]) * c[2] - static_cast<double>(b[2]) * c[0]) +
             static_cast<double>(a[2]) * (static_cast<double>(b[0]) * c[1] - static_cast<double>(b[1]) * c[0])) /
            6.0;
    }
    for (int p : vpiece)
        if (p >= 0) ++v[p];
    for (auto& [edge, ts] : edges) ++e[piece[ts[0]]];
    for (int p = 0; p < pieces; ++p) {
        r.euler.push_back(v[p] - e[p] + f[p]);
        r.volume += std::fabs(vol[p]);
    }
    return r;
}

}  // namespace qrv::testing
