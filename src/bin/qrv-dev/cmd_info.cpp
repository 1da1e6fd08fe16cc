// `qrv-dev info`: what the library can do, with a small self-check on a built-in ramp volume.
#include <thread>

#include "base/par.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "geometry/volume.hpp"
#include "nn/gemm.hpp"

namespace qrv::dev {
namespace {

int run_info(const Args&) {
    // A 16×12×8 ramp volume on an oblique grid, sampled at its centre.
    volume::Volume v;
    v.dims = {16, 12, 8};
    v.spacing = {0.8, 0.8, 2.5};
    // The two directions have a dot product of −0.2 + 0.2 = 0, so they are perpendicular, turned
    // within the x-y plane, and their cross product is +z.
    v.row_dir = geometry::Vec3{1, 0.2, 0}.normalized();
    v.col_dir = geometry::Vec3{-0.2, 1, 0}.normalized();
    v.normal = v.row_dir.cross(v.col_dir).normalized();
    // The grid takes its size from dims, so dims must be set first: 16 × 12 × 8 = 1536 voxels.
    v.voxels.resize(v.grid().voxel_count(), 0);
    // Storage runs fastest along i, then j, then k. Values go from 0 to 15 + 110 + 700 = 825.
    for (std::size_t k = 0; k < 8; ++k)
        for (std::size_t j = 0; j < 12; ++j)
            for (std::size_t i = 0; i < 16; ++i)
                v.voxels[(k * 12 + j) * 16 + i] = static_cast<int16_t>(i + 10 * j + 100 * k);
    // Has to come after the voxels are filled, since the range printed below is read from the
    // volume.
    v.update_range();
    // The middle of index ranges 0–15, 0–11 and 0–7. The ramp is linear, so trilinear
    // interpolation gives 7.5 + 55 + 350 = 412.5 here.
    auto centre = v.grid().position(7.5, 5.5, 3.5);
    auto value = v.sample_patient(centre);
    auto [perm, flip] = v.grid().canonical_axes();

    nlohmann::ordered_json j;
    j["program"] = "qrv-dev";
    j["worker_threads"] = par::concurrency();
    j["gemm"] = {{"library", nn::gemm::library_name()}, {"instruction_set", nn::gemm::instruction_set()}};
    nlohmann::ordered_json cmds = nlohmann::ordered_json::array();
    // Read from the registry at run time, so a newly registered command appears without a change
    // here.
    for (auto& [name, c] : registry()) cmds.push_back(c.usage);
    j["commands"] = cmds;
    nlohmann::ordered_json demo;
    demo["dims"] = v.dims;
    demo["value_range"] = {v.min_value, v.max_value};
    demo["centre_mm"] = {text::plain(centre.x), text::plain(centre.y), text::plain(centre.z)};
    demo["sample_at_centre"] = value ? nlohmann::ordered_json(text::plain(*value)) : nlohmann::ordered_json(nullptr);
    demo["canonical_axes"] = {{"permutation", perm}, {"flips", flip}};
    j["ramp_volume_check"] = demo;
    print_json(j);
    return 0;
}

Register reg("info", {"info", "what the library can do, with a self-check on a built-in ramp volume", run_info});

}  // namespace
}  // namespace qrv::dev
