// `qrv-dev mesh DIR STRUCTURE OUT.stl`: the surface of one structure of the folder's first
// structure set holding it, as a binary STL file.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "command.hpp"
#include "render/mesh3d.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

// Shifting takes the low byte first whatever the byte order of the machine: 0x01020304 is appended
// as 04 03 02 01.
void put_u32(std::string& s, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}
// Copies the bit pattern instead of converting the value, so 1.0f goes out as 0x3F800000, in bytes
// 00 00 80 3F.
void put_f32(std::string& s, float f) {
    std::uint32_t v = 0;
    std::memcpy(&v, &f, 4);
    put_u32(s, v);
}

// Binary STL, little endian: 80-byte header, triangle count, then per triangle the face normal,
// the three corners and a zero attribute word.
std::string stl_of(const mesh3d::RoiMesh& m, const std::string& name) {
    // The header must stay exactly 80 bytes because the triangle count follows at a fixed offset.
    // The text prefix takes 13 of them, so up to 67 bytes of the name fit; the rest is cut, and a
    // shorter name leaves spaces.
    std::string s(80, ' ');
    const std::string head = "quorvia mesh " + name;
    std::memcpy(s.data(), head.data(), std::min<std::size_t>(head.size(), 80));
    // Each triangle adds 12 floats and 2 bytes, 50 in all, so a mesh of two triangles gives 80 + 4
    // + 100 = 184 bytes.
    put_u32(s, static_cast<std::uint32_t>(m.triangles.size()));
    for (const auto& t : m.triangles) {
        const auto& a = m.positions[t[0]];
        const auto& b = m.positions[t[1]];
        const auto& c = m.positions[t[2]];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // Cross product of two edges, so its direction follows the corner order: (0,0,0), (1,0,0),
        // (0,1,0) gives (0,0,1). Swapping two corners would turn it round.
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A triangle without area has length 0 and gets a zero normal; dividing would write NaN
        // into the file.
        for (float& x : n) x = len > 0 ? x / len : 0.0f;
        for (float x : n) put_f32(s, x);
        for (const auto* p : {&a, &b, &c})
            for (float x : *p) put_f32(s, x);
        s.append(2, '\0');
    }
    return s;
}

int run_mesh(const Args& args) {
    if (args.size() != 3) return usage_error("mesh");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    for (const auto& set : study->structure_sets)
        for (std::size_t i = 0; i < set.rois.size(); ++i) {
            // The first structure with this name decides the result: if it gives no surface the
            // command fails, and later sets are not tried.
            if (set.rois[i].name != args[1]) continue;
            auto mesh = mesh3d::build_roi_mesh(i, set.rois[i]);
            if (!mesh) return fail_with(fmt::format("structure {} gives no surface", utf8(args[1])));
            auto st = fsio::write_atomic(args[2], stl_of(*mesh, set.rois[i].name));
            if (!st) return fail_with(fmt::format("{:#}", st.error()));
            nlohmann::ordered_json j;
            j["output"] = utf8(args[2]);
            j["structure"] = utf8(set.rois[i].name);
            j["vertices"] = mesh->positions.size();
            j["triangles"] = mesh->triangles.size();
            j["body"] = mesh->body;
            j["color"] = mesh->color;
            print_json(j);
            return 0;
        }
    return fail_with(fmt::format("no structure named {} in {}", utf8(args[1]), utf8(args[0])));
}

Register reg("mesh",
             {"mesh DIR STRUCTURE OUT.stl", "the surface of a structure of the folder as a binary STL file", run_mesh});

}  // namespace
}  // namespace qrv::dev
