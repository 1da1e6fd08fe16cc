#include "app/tree/points.hpp"

#include <fmt/format.h>

#include "app/viewer_app.hpp"

namespace qrv::app::tree {

namespace {

// The active set of the workspace when it may change; the locked notice for an approved one.
rtstruct::StructureSet* writable_active_set(ViewerApp& app, int ws) {
    if (ws < 0 || static_cast<std::size_t>(ws) >= app.slots.size()) return nullptr;
    StudySlot& s = app.slots[static_cast<std::size_t>(ws)];
    if (!s.study || s.set >= s.study->structure_sets.size()) return nullptr;
    auto& set = s.study->structure_sets[s.set];
    if (set.approved) {
        app.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set.label);
        return nullptr;
    }
    return &set;
}

}  // namespace

bool move_point_to_crosshair(ViewerApp& app, int ws, std::size_t roi) {
    rtstruct::StructureSet* set = writable_active_set(app, ws);
    if (!set || roi >= set->rois.size()) return false;
    const StudySlot& s = app.slots[static_cast<std::size_t>(ws)];
    if (!s.study->volume) return false;
    const volume::Volume& v = *s.study->volume;
    const auto& c = s.cursor;
    const geometry::Vec3 p = v.origin + v.row_dir * (c[0] * v.spacing.x) + v.col_dir * (c[1] * v.spacing.y) +
                             v.normal * (c[2] * v.spacing.z);
    if (!set->rois[roi].set_point(p)) return false;
    ++app.model_revision;
    return true;
}

bool make_localization_point(ViewerApp& app, int ws, std::size_t roi) {
    rtstruct::StructureSet* set = writable_active_set(app, ws);
    if (!set || roi >= set->rois.size() || !set->rois[roi].point()) return false;
    for (std::size_t i = 0; i < set->rois.size(); ++i) {
        auto& r = set->rois[i];
        if (!r.point()) continue;
        if (i == roi) {
            r.interpreted_type = "ISOCENTER";
        } else if (r.interpreted_type == "ISOCENTER") {
            r.interpreted_type = "MARKER";
        }
    }
    ++app.model_revision;
    return true;
}

}  // namespace qrv::app::tree
