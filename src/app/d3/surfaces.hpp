// The 3D view's other surfaces: the segments of the workspace's segmentation series, the other
// workspace's structures carried through the active registration, and the isodose shells of the
// active dose. Each kind has a content key; a job runs only when its key changes, and the shells
// are cached by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/d3/d3.hpp"
#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"
#include "registration/transform3.hpp"
#include "render/mesh3d.hpp"

namespace qrv::app::d3 {

// Mixing step of the surface keys: (key XOR word) × 0x100000001b3, wrapping.
constexpr std::uint64_t mix(std::uint64_t key, std::uint64_t word) { return (key ^ word) * 0x100000001b3ull; }

// The segmentation key: the workspace, then every segment's revision when the chosen series
// matches the displayed volume.
std::uint64_t segment_key(const Slots& slots, std::size_t ws);
// The registered key of a window of `ws`: 0 without an active registration; otherwise the other
// workspace's structure key and the registration's generation.
std::uint64_t registered_key(const SurfaceSources& sources, std::size_t ws);
// The isodose key: 0 unless the workspace is loaded, has an active dose and `show_isodose` is on;
// otherwise the dose index, its SOP Instance UID, the reference dose and every enabled level.
std::uint64_t isodose_key(const Slots& slots, const std::vector<IsodoseLevel>& levels, std::size_t ws,
                          bool show_isodose);
// Whether a window of `ws` carries the other side's points with `unmap` (the registration's fixed
// workspace) rather than `map`.
bool maps_with_unmap(const std::optional<ActiveRegistration>& registration, std::size_t ws);

// Every vertex through `map` (or `unmap`) in double precision; every normal through the rotation
// of the transform's linear part (transposed for `unmap`), not renormalised.
void carry_meshes(std::vector<mesh3d::RoiMesh>& meshes, const registration::Transform3& transform, bool unmap);

// The per-frame steps of these surfaces (poll_surfaces) are declared with the driver in d3.hpp.

}  // namespace qrv::app::d3
