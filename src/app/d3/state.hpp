// One 3D view of a workspace: camera, display switches, the surfaces it shows with the keys of
// their content, caches of finished surfaces and the background mesh jobs. The floating 3D
// window and the 3D pane of the workspace's view row draw the same state. Plain data and small
// pure helpers; the viewer's code that fills and draws it lives beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "registration/transform3.hpp"
#include "render/mesh3d.hpp"
#include "render/scene3d.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app {

using D3Frame = scene3d::Frame;
using MeshList = scene3d::MeshList;
using MeshCache = std::unordered_map<std::uint64_t, MeshList>;

inline constexpr float kD3Yaw = 0.7f;
inline constexpr float kD3Pitch = -0.5f;
inline constexpr std::size_t kD3CacheLimit = 64;

struct D3Window {
    std::size_t workspace = 0;
    bool open = true;
    std::uint64_t scene_id = 0;

    // Camera (yaw, pitch, zoom, pan, sphere, pan_mode) and the scene's display switches.
    scene3d::Camera camera{kD3Yaw, kD3Pitch, 1.0f, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 100.0f}, false};
    bool fit_pending = true;
    bool show_isodose = false;
    bool show_registered = false;
    bool show_arrows = false;
    float surface_opacity = 1.0f;
    float iso_opacity = 0.35f;
    float reg_opacity = 0.55f;
    std::vector<std::pair<std::size_t, float>> roi_opacity;  // factors other than 1, by ROI index
    bool show_list = false;
    bool dose_on_surface = false;
    D3Frame frame;

    MeshList meshes, seg_meshes, reg_meshes, iso_meshes;
    std::uint64_t mesh_key = 0, seg_key = 0, reg_key = 0, iso_key = 0;
    std::uint64_t mesh_generation = 0;
    std::uint64_t edit_generation = 0;
    std::vector<std::uint64_t> roi_hashes;
    std::optional<std::vector<std::size_t>> pending_rois;
    // The transform the registered surfaces were carried through, held so that a later
    // registration can never reuse its address (which enters the registered key).
    std::shared_ptr<const registration::Transform3> reg_transform;
    MeshCache mesh_cache, iso_cache;

    using Meshes = std::vector<mesh3d::RoiMesh>;
    using PhaseMeshes = std::vector<std::pair<std::uint64_t, Meshes>>;

    // The factor of a ROI in `roi_opacity`, 1 when absent; setting a value within 1e-6 of 1
    // removes the entry, a non-finite one changes nothing.
    float roi_factor(std::size_t roi) const;
    void set_roi_factor(std::size_t roi, float factor);
    // yaw 0.7, pitch −0.5, zoom 1, no pan; the sphere is to be refitted.
    void reset_camera();
};

// A 3D window's meshing jobs, in the job table under the window's workspace: its structures, its
// segmentations, the other side's structures carried through the registration, the isodose
// shells and the structures of every phase of a 4D group.
inline constexpr JobKind kMeshKind{.rank = 250, .name = "Meshing"};
inline constexpr JobSlot<D3Window::Meshes> kMeshJob{kMeshKind, 0};
inline constexpr JobSlot<D3Window::Meshes> kSegMeshJob{kMeshKind, 1};
inline constexpr JobSlot<D3Window::Meshes> kRegMeshJob{kMeshKind, 2};
inline constexpr JobSlot<D3Window::Meshes> kIsoMeshJob{kMeshKind, 3};
inline constexpr JobSlot<D3Window::PhaseMeshes> kPhaseMeshJob{kMeshKind, 4};

// The model revision and the displayed series of every workspace as the 3D views last saw them.
struct D3EditWatch {
    std::uint64_t model_revision = 0;
    std::array<std::size_t, 4> series{};
};

namespace d3 {

// SipHash-1-3 with a zero key over: the contour count (u64 LE), then per contour its geometric
// type's bytes, a 0xFF byte and every point's x, y, z as IEEE-754 doubles (LE).
std::uint64_t roi_hash(const rtstruct::Roi& roi);
// SipHash-1-3 with a zero key over raw bytes.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

// What a user typed into a percent field, ÷ 100: blanks trimmed, trailing '%' removed, a finite
// decimal number; none otherwise ("nan" and "inf" included).
std::optional<double> percent_parser(std::string_view text);

// The structure key of workspace `ws`: optionally a set with its list position, and the
// viewer's edit generation.
std::uint64_t structure_key(std::size_t ws, const rtstruct::StructureSet* set, std::size_t position,
                            std::uint64_t edit_generation);

// A partial re-mesh's result: the old meshes whose ROI is not pending, in order, then the new
// ones, sorted stably by triangle count, most first.
std::vector<mesh3d::RoiMesh> merge_meshes(const std::vector<mesh3d::RoiMesh>& old, std::span<const std::size_t> pending,
                                          std::vector<mesh3d::RoiMesh> delivered);
// The box of every finite vertex: centre and half diagonal (at least 10 mm); none without vertices.
std::optional<std::array<float, 4>> fit_sphere(const std::vector<mesh3d::RoiMesh>& meshes);

}  // namespace d3
}  // namespace qrv::app
