/*
 * Brings the segment meshes, the registered structures and the isodose shells of a D3Window up to
 * date on every poll_surfaces call. Each step first collects a finished job from the slot of its
 * kind and workspace, then compares a freshly computed content key with the one stored in the
 * window. Meshing starts only when that slot is free and the keys differ, so a change made during
 * a running job is noticed once its result has been collected. The new key is stored before the
 * job starts; a failed job is therefore not repeated until its inputs change.
 */
#include "app/d3/surfaces.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "base/par.hpp"
#include "render/scene3d_surfaces.hpp"

namespace qrv::app::d3 {
namespace {

using Meshes = D3Window::Meshes;

// Copies the float's bit pattern with memcpy, which is well defined where a pointer cast would
// break the aliasing rules. Keys then react to any change of the value, however small.
std::uint64_t bits(float f) {
    std::uint32_t b = 0;
    std::memcpy(&b, &f, 4);
    return b;
}

const rtdose::DoseGrid* active_dose(const StudySlot& slot) {
    // The dose index is clamped to the last dose: with two doses, a stored index of 5 selects
    // index 1. The returned pointer refers into the study and owns nothing.
    if (!slot.study || slot.study->doses.empty()) return nullptr;
    return &slot.study->doses[std::min(slot.dose, slot.study->doses.size() - 1)];
}

// The registration's identity: the viewer's registration counter, the two workspaces and the
// transform's address (kept alive by the window while its surfaces are shown).
std::uint64_t registration_generation(const ActiveRegistration& r, std::uint64_t reg_revision) {
    std::uint64_t g = mix(0x7265676eull, reg_revision);
    g = mix(g, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(r.transform.get())));
    // The casts through 32 bits keep a negative slot from spreading its sign over the upper half.
    // Fixed slot 1 with moving slot 0 gives 0x100000000, the swapped pair gives 1.
    return mix(g, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.fixed_slot)) << 32) |
                      static_cast<std::uint32_t>(r.moving_slot));
}

// A message already standing in `status` wins and the new one is dropped; `dead` ends up empty
// either way.
void report(std::optional<std::string>& status, std::optional<std::string>& dead) {
    if (dead && (!status || status->empty())) status = std::move(*dead);
    dead.reset();
}

void segment_step(const SurfaceSources& src, std::optional<std::string>& status, D3Window& w, Repaint& repaint) {
    const Slots& slots = src.slots;
    std::optional<std::string> dead;
    if (auto d = poll_job(repaint, src.jobs.at(kSegMeshJob, w.workspace), "Segmentation meshing", dead))
        w.seg_meshes = std::make_shared<const Meshes>(std::move(*d));
    report(status, dead);
    const std::uint64_t k = segment_key(slots, w.workspace);
    if (src.jobs.at(kSegMeshJob, w.workspace) || k == w.seg_key) return;
    w.seg_key = k;
    const StudySlot& slot = slots[w.workspace];
    std::vector<scene3d::SegmentGrid> grids;
    const auto segs = slot.segs();
    // `i` counts all segments, including those without a grid, so a mesh still refers to its own
    // segment: if only segments 0 and 2 have grids, they carry 0 and 2.
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (auto g = segs[i].mesh_grid()) grids.push_back({i, segs[i].color, mesh3d::MaskGrid::from(std::move(*g))});
    // Publishing an empty set removes the old surfaces without a job. When there are grids, the
    // previous meshes stay in place until the new result is collected.
    if (grids.empty()) {
        w.seg_meshes = std::make_shared<const Meshes>();
        return;
    }
    const auto lattice = scene3d::lattice_of(slot.study->volume->grid());
    src.jobs.start(
        kSegMeshJob, {},
        [grids = std::move(grids), lattice](progress::Progress&) mutable {
            return scene3d::segment_surfaces(std::move(grids), lattice);
        },
        nullptr, w.workspace);
}

void registered_step(const SurfaceSources& src, std::optional<std::string>& status, D3Window& w, Repaint& repaint) {
    std::optional<std::string> dead;
    if (auto d = poll_job(repaint, src.jobs.at(kRegMeshJob, w.workspace), "Registered meshing", dead))
        w.reg_meshes = std::make_shared<const Meshes>(std::move(*d));
    report(status, dead);
    // Runs after the collection above, so a result that arrives while the surfaces are hidden is
    // dropped at once. Clearing the key makes switching them on again look like a change, which
    // starts the meshing anew.
    if (!w.show_registered) {
        w.reg_meshes.reset();
        w.reg_transform.reset();
        w.reg_key = 0;
        return;
    }
    const std::uint64_t k = registered_key(src, w.workspace);
    if (src.jobs.at(kRegMeshJob, w.workspace) || k == w.reg_key) return;
    w.reg_key = k;
    // The old surfaces go before the new job starts, unlike the segments, because they belong to
    // another mapping or other structures. They also stay away when one of the checks below
    // returns early.
    w.reg_meshes.reset();
    w.reg_transform.reset();
    const auto& reg = src.registration;
    const auto other = other_workspace(reg, w.workspace);
    if (!reg || !reg->transform || !other) return;
    const auto set = active_set(src.slots, *other);
    if (!set) return;
    const bool unmap = maps_with_unmap(reg, w.workspace);
    // Holding the transform keeps its address, which is part of the key, from being reused by a
    // different transform.
    w.reg_transform = reg->transform;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    src.jobs.start(
        kRegMeshJob, {},
        [set = *set->first, t = reg->transform, unmap](progress::Progress& p) {
            auto meshes = mesh3d::build_meshes(set, p);
            p.set("Mapping the surfaces through the registration");
            carry_meshes(meshes, *t, unmap);
            return meshes;
        },
        progress, w.workspace);
}

void isodose_step(const SurfaceSources& src, std::optional<std::string>& status, D3Window& w, Repaint& repaint) {
    std::optional<std::string> dead;
    if (auto d = poll_job(repaint, src.jobs.at(kIsoMeshJob, w.workspace), "Isodose meshing", dead)) {
        auto shared = std::make_shared<const Meshes>(std::move(*d));
        // `iso_key` still belongs to the job just collected, since this step leaves it alone while
        // the slot is occupied. A full cache takes no further entries and evicts none; the shells
        // are shown all the same.
        if (w.iso_cache.size() < kD3CacheLimit) w.iso_cache[w.iso_key] = shared;
        w.iso_meshes = std::move(shared);
    }
    report(status, dead);
    const std::uint64_t k = isodose_key(src.slots, src.isodose_levels, w.workspace, w.show_isodose);
    if (src.jobs.at(kIsoMeshJob, w.workspace) || k == w.iso_key) return;
    w.iso_key = k;
    if (const auto hit = w.iso_cache.find(k); hit != w.iso_cache.end()) {
        w.iso_meshes = hit->second;
        return;
    }
    const StudySlot& slot = src.slots[w.workspace];
    const rtdose::DoseGrid* dose = active_dose(slot);
    if (!dose || !w.show_isodose) {
        w.iso_meshes.reset();
        return;
    }
    std::vector<scene3d::ShellLevel> levels;
    for (std::size_t i = 0; i < src.isodose_levels.size(); ++i) {
        const auto& l = src.isodose_levels[i];
        if (l.shown) levels.push_back({i, l.percent, {l.rgba[0], l.rgba[1], l.rgba[2]}});
    }
    // A reference dose of zero or below is raised to 1e-6, so the shell builder gets a positive
    // one.
    const float ref = std::max(slot.ref_dose, 1e-6f);
    src.jobs.start(
        kIsoMeshJob, {},
        [grid = *dose, ref, levels = std::move(levels)](progress::Progress&) {
            return scene3d::isodose_shells(grid, ref, levels);
        },
        nullptr, w.workspace);
}

}  // namespace

std::uint64_t segment_key(const Slots& slots, std::size_t ws) {
    std::uint64_t k = mix(static_cast<std::uint64_t>(ws) + 1, 0x5e63e54);
    if (ws >= slots.size()) return k;
    // The key depends on the number and order of the segments as well as on their revisions, so
    // adding, removing or editing one starts a new meshing.
    for (const auto& s : slots[ws].segs()) k = mix(k, s.revision() + 1);
    return k;
}

std::uint64_t registered_key(const SurfaceSources& src, std::size_t ws) {
    if (!src.registration) return 0;
    const auto other = other_workspace(src.registration, ws);
    const std::uint64_t structures = other ? structure_key_of(src.slots, src.edit_generation, *other) : 0;
    return mix(mix(structures, registration_generation(*src.registration, src.reg_revision)), 1);
}

std::uint64_t isodose_key(const Slots& slots, const std::vector<IsodoseLevel>& levels, std::size_t ws,
                          bool show_isodose) {
    if (ws >= slots.size() || !show_isodose) return 0;
    const StudySlot& slot = slots[ws];
    const rtdose::DoseGrid* dose = active_dose(slot);
    if (!dose) return 0;
    // Uses the same clamp as active_dose, so an index past the end yields the key of the dose that
    // is really shown.
    std::uint64_t k = mix(std::min(slot.dose, slot.study->doses.size() - 1), 0x1503d0e5);
    for (unsigned char b : dose->sop_instance_uid) k = mix(k, b);
    k = mix(k, bits(slot.ref_dose));
    for (const auto& l : levels) {
        // Hidden levels stay out of the key, so editing one starts no job.
        if (!l.shown) continue;
        k = mix(k, bits(l.percent));
        // Packs the colour into one word, so 255, 128, 0 becomes 0xFF8000. Alpha is left out and
        // changing it alone rebuilds nothing.
        k = mix(k, (std::uint64_t{l.rgba[0]} << 16) | (std::uint64_t{l.rgba[1]} << 8) | l.rgba[2]);
    }
    return k;
}

bool maps_with_unmap(const std::optional<ActiveRegistration>& registration, std::size_t ws) {
    // In the fixed workspace's window the other side's points are those of the moving workspace,
    // and `unmap` brings them over.
    return registration && static_cast<std::size_t>(registration->fixed_slot) == ws;
}

void carry_meshes(std::vector<mesh3d::RoiMesh>& meshes, const registration::Transform3& t, bool unmap) {
    // The normals turn with the linear part: the matrix's 3 × 3 block when the transform is a
    // matrix, the rigid rotation otherwise.
    geometry::Mat3 r = t.rigid.rotation;
    // Takes the first three entries of each row of four and skips 3, 7 and 11, the translation,
    // which must not act on directions.
    if (t.matrix)
        r = {t.matrix->m[0], t.matrix->m[1], t.matrix->m[2], t.matrix->m[4], t.matrix->m[5],
             t.matrix->m[6], t.matrix->m[8], t.matrix->m[9], t.matrix->m[10]};
    // Transposes the block, which for a rotation is its inverse; the entry at index 1 moves to
    // index 3.
    if (unmap) r = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    for (auto& m : meshes) {
        // The ranges are half-open and each call writes only its own vertices, so they can run in
        // parallel without a lock.
        par::for_each_range(m.positions.size(), 512, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                auto& p = m.positions[i];
                const geometry::Vec3 v{p[0], p[1], p[2]};
                const geometry::Vec3 q = unmap ? t.unmap(v) : t.map(v);
                p = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)};
            }
        });
        for (auto& n : m.normals) {
            const geometry::Vec3 q = registration::mat_vec(r, geometry::Vec3{n[0], n[1], n[2]});
            n = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)};
        }
    }
}

void poll_surfaces(const SurfaceSources& sources, std::optional<std::string>& status, D3Window& w, Repaint& repaint) {
    // When several steps fail in one call, the first message stays, because `report` fills only an
    // empty status.
    segment_step(sources, status, w, repaint);
    registered_step(sources, status, w, repaint);
    isodose_step(sources, status, w, repaint);
}

}  // namespace qrv::app::d3
