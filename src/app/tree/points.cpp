/*
 * Moves the crosshair to a structure, and adds, moves or retypes point structures in the active
 * set of a workspace. Each action first resolves the workspace index, its study and its set index,
 * and ends without effect when one of them does not hold. Actions that only read take the set from
 * active_set; changes to existing points take it from writable_active_set, which also leaves the
 * locked notice in the model. A change raises model_revision as its last step, once the data is in
 * place.
 */
#include "app/tree/points.hpp"

#include <fmt/format.h>

#include "analysis/motion.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/items.hpp"
#include "app/views/cursor.hpp"

namespace qrv::app::tree {

namespace {

// The active set of the workspace when it may change; the locked notice for an approved one.
rtstruct::StructureSet* writable_active_set(const TreeCtx& ctx, int ws) {
    // The sign is tested before the cast, since -1 as std::size_t would become a huge index.
    if (ws < 0 || static_cast<std::size_t>(ws) >= ctx.model.slots.size()) return nullptr;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    // The set index is only a number: with no structure sets loaded even 0 is out of range, and
    // the caller gets nullptr without a notice.
    if (!s.study || s.set >= s.study->structure_sets.size()) return nullptr;
    auto& set = s.study->structure_sets[s.set];
    if (set.approved) {
        ctx.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set.label);
        return nullptr;
    }
    return &set;
}

// The centre of gravity of structure `roi` of the active set, from its mask on the volume.
std::optional<geometry::Vec3> centre_of(const TreeCtx& ctx, int ws, std::size_t set, std::size_t roi) {
    const auto m = editor::item_mask_grid(ctx.model.slots, ws, ItemRef{set, roi, 0});
    if (!m) return std::nullopt;
    return motion::centroid_mm(m->mask, m->grid);
}

// Hands out approved sets too, but const, so callers can read a locked set or leave the refusal to
// a later call.
const rtstruct::StructureSet* active_set(const TreeCtx& ctx, int ws) {
    if (ws < 0 || static_cast<std::size_t>(ws) >= ctx.model.slots.size()) return nullptr;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study || s.set >= s.study->structure_sets.size()) return nullptr;
    return &s.study->structure_sets[s.set];
}

}  // namespace

void localize(const TreeCtx& ctx, int ws, std::size_t roi) {
    const rtstruct::StructureSet* set = active_set(ctx, ws);
    if (!set || roi >= set->rois.size()) return;
    // A stored point wins over the mask, so no mask is asked for in that case.
    if (const auto p = set->rois[roi].point()) {
        views::set_cursor_patient(views::Cursors(ctx.model, ctx.sync_workspaces), ws, *p);
        return;
    }
    const std::size_t k = ctx.model.slots[static_cast<std::size_t>(ws)].set;
    const auto m = editor::item_mask_grid(ctx.model.slots, ws, ItemRef{k, roi, 0});
    // Without a mask the crosshair stays put and the status is left alone; only a mask without a
    // centroid is reported below.
    if (!m) return;
    const auto c = motion::centroid_mm(m->mask, m->grid);
    if (!c) {
        ctx.model.status = "That structure has no geometry to centre on.";
        return;
    }
    views::set_cursor_patient(views::Cursors(ctx.model, ctx.sync_workspaces), ws, *c);
}

std::optional<std::size_t> poi_at_centre(const TreeCtx& ctx, int ws, std::size_t roi) {
    const rtstruct::StructureSet* set = active_set(ctx, ws);
    if (!set || roi >= set->rois.size()) return std::nullopt;
    const std::size_t k = ctx.model.slots[static_cast<std::size_t>(ws)].set;
    // centre_of folds a missing mask and a mask without a centroid into one empty result, so here
    // both lead to the message.
    const auto c = centre_of(ctx, ws, k, roi);
    if (!c) {
        ctx.model.status = "That structure has no geometry to take a centre of.";
        return std::nullopt;
    }
    // The name is composed before new_roi runs, because adding a structure can move the elements
    // of rois and invalidate references into them.
    const std::string name = fmt::format("{} centre", set->rois[roi].name);
    const auto made = editor::new_roi(editor::drawing(ctx.calls.host().editing()), ws, name, "MARKER");
    if (!made) return std::nullopt;
    // Slot, set and new index are looked up and checked afresh, so no pointer from before the
    // insertion is used to write the point.
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study || s.set >= s.study->structure_sets.size() || *made >= s.study->structure_sets[s.set].rois.size())
        return std::nullopt;
    s.study->structure_sets[s.set].rois[*made].set_point(*c);
    ++ctx.model.model_revision;
    return made;
}

bool move_point_to_crosshair(const TreeCtx& ctx, int ws, std::size_t roi) {
    rtstruct::StructureSet* set = writable_active_set(ctx, ws);
    if (!set || roi >= set->rois.size()) return false;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study->volume) return false;
    const volume::Volume& v = *s.study->volume;
    const auto& c = s.cursor;
    // The cursor counts voxels along the volume's axes, so each component is scaled by its spacing
    // before it follows its direction: c[0] = 10 at 2 mm spacing moves 20 mm from the origin along
    // row_dir.
    const geometry::Vec3 p = v.origin + v.row_dir * (c[0] * v.spacing.x) + v.col_dir * (c[1] * v.spacing.y) +
                             v.normal * (c[2] * v.spacing.z);
    if (!set->rois[roi].set_point(p)) return false;
    ++ctx.model.model_revision;
    return true;
}

bool make_localization_point(const TreeCtx& ctx, int ws, std::size_t roi) {
    rtstruct::StructureSet* set = writable_active_set(ctx, ws);
    // Requiring a point here guarantees that the loop reaches `roi` and does not skip it as a
    // non-point.
    if (!set || roi >= set->rois.size() || !set->rois[roi].point()) return false;
    for (std::size_t i = 0; i < set->rois.size(); ++i) {
        auto& r = set->rois[i];
        // Structures that are not points keep their type, whatever it is. With points 0
        // (ISOCENTER) and 1 (MARKER), choosing 1 swaps the two types; a point of another type
        // stays as it is.
        if (!r.point()) continue;
        if (i == roi) {
            r.interpreted_type = "ISOCENTER";
        } else if (r.interpreted_type == "ISOCENTER") {
            r.interpreted_type = "MARKER";
        }
    }
    ++ctx.model.model_revision;
    return true;
}

}  // namespace qrv::app::tree
