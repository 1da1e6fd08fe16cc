/*
 * Carries out the contour acts on the selected structure: edits of one slice, clean-ups of the
 * whole stack, moves with their undo and reset, and loading and saving an axis.
 * `apply_contour_act` collects the workspace, plane, slice and selection in a `Here` and hands it
 * to the helper of the act. Most changes run as a callback inside `with_edit_stack`, which does
 * the checks, the undo snapshot and the write-back in one place. Moves also get a log entry tied
 * to the serial of their snapshot, so that a step back can remove the matching entry.
 */
#include "app/structure/section/actions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "store/settings.hpp"

namespace qrv::app::structedit {

using editor::has_ring;
using editor::region_at;

namespace {

// `at` throws for a workspace out of range, so `apply_contour_act` tests the number before it gets
// here.
StudySlot& slot_of(const editor::Editing& ctx, int ws) { return ctx.model.slots.at(static_cast<std::size_t>(ws)); }

// Without a volume a voxel counts as 1 mm on each axis, which keeps later divisions by the spacing
// defined.
Vec3d spacing_of(const editor::EditingView& ctx, int ws) {
    const StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!s.has_volume()) return {1.0, 1.0, 1.0};
    const auto& sp = s.study->volume->spacing;
    return {sp.x, sp.y, sp.z};
}

// Null without a selection. The key's indices are used unchecked and must still name a structure;
// `reset` asks `key_holds` first.
rtstruct::Roi* selected_roi(const editor::Editing& ctx, int ws) {
    const auto key = selected_key(ctx, ws);
    if (!key) return nullptr;
    return &slot_of(ctx, ws).study->structure_sets[key->set].rois[key->roi];
}

// The crosshair's in-plane point on the drawing axis.
contours::Point crosshair_in_plane(const editor::EditingView& ctx, int ws, unsigned axis) {
    // The cursor and the contour points both count in voxels, so the point needs no scaling.
    const auto& c = ctx.model.slots.at(static_cast<std::size_t>(ws)).cursor;
    const auto [u, v] = contours::Stack::in_plane(axis);
    return {c[u], c[v]};
}

// Applies a move through `with_edit_stack` and logs it tied to its undo step.
void move_and_log(const editor::Editing& ctx, int ws, MoveStep step,
                  const std::function<void(contours::Stack&)>& change) {
    // The newest snapshot is the one of this move only directly after the edit, so nothing may
    // push another in between. A refused edit logs nothing.
    if (with_edit_stack(ctx, ws, change)) log_move(ctx, ws, step, newest_undo(ctx));
}

void rigid_and_log(const editor::Editing& ctx, int ws, MoveStep step, const geometry::Rigid& rigid) {
    if (rigid_edit(ctx, ws, rigid)) log_move(ctx, ws, step, newest_undo(ctx));
}

}  // namespace

// The plane is that of the open edit stack. Without a stack, or with one that belongs to another
// workspace, it is axis 2.
unsigned drawing_axis(const editor::EditingView& ctx, int ws) {
    const auto& es = ctx.struct_tools.edit_stack;
    return es && es->ws == ws ? es->stack.axis : 2u;
}

// Runs `change` on the selected structure's working stack as one undoable edit. False means that
// `change` was not run: nothing is selected, the set is locked, or no working stack could be had.
// The callback runs at most once, and before this returns, so it may capture locals by reference.
bool with_edit_stack(const editor::Editing& ctx, int ws, const std::function<void(contours::Stack&)>& change) {
    const auto key = selected_key(ctx, ws);
    if (!key) return false;
    if (editor::selected_set_locked(editor::drawing(ctx), ws)) {
        editor::locked_notice(editor::drawing(ctx), ws);
        return false;
    }
    const unsigned axis = drawing_axis(ctx, ws);
    if (!editor::working_stack(editor::drawing(ctx), ws, key->set, key->roi, axis)) return false;
    // Taken after the last refusal, so that a refused edit leaves no undo step, and before the
    // change, so that it holds the old contours.
    editor::push_roi_undo(editor::drawing(ctx), ws, key->set, key->roi);
    auto& t = ctx.struct_tools;
    change(t.edit_stack->stack);
    t.edit_stack->stack.prune();
    t.dirty_z.reset();  // the whole stack is written back
    editor::flush_edit(editor::drawing(ctx));
    // A pending interpolation was made from the contours before this edit, so it is dropped.
    t.interp.reset();
    return true;
}

namespace {

// Where an act applies: the workspace, its drawing plane, the spacing and the slice the crosshair
// is on, and the selected structure.
struct Here {
    int ws;
    // Refers into the model, so a `Here` serves one act and is not kept.
    StudySlot& slot;
    unsigned axis;
    Vec3d sp;
    std::array<unsigned, 2> plane;  // the drawing plane's in-plane axes
    std::uint64_t level;
    // Empty when nothing is selected; a helper must test it before using it.
    std::optional<StructKey> key;
};

// Refuses an edit of a locked set, saying so; false when the set may be edited.
bool refuse_locked(const editor::Editing& ctx, int ws) {
    if (!editor::selected_set_locked(editor::drawing(ctx), ws)) return false;
    editor::locked_notice(editor::drawing(ctx), ws);
    return true;
}

std::array<std::size_t, 3> dims_of(const StudySlot& s) {
    return s.has_volume() ? s.study->volume->dims : std::array<std::size_t, 3>{0, 0, 0};
}

// Takes the interpolated regions out as pairs of level and region, then writes them in a single
// edit, so that one step back removes them together. An interpolation of another workspace is left
// alone.
void accept_interp(const editor::Editing& ctx, const Here& h, bool all) {
    auto& t = ctx.struct_tools;
    if (!t.interp || t.interp->ws != h.ws) return;
    auto pairs = editor::accept_interp(editor::drawing(ctx), all, h.level);
    if (pairs.empty()) return;
    with_edit_stack(ctx, h.ws, [&](contours::Stack& st) {
        // Moving the regions out is fine because the change runs at most once.
        for (auto& [lv, region] : pairs) st.region_mut(lv) = std::move(region);
    });
}

// Copying alters no contour, so it goes past `with_edit_stack` and makes no undo step. The axis is
// stored with the rings because in-plane points mean a different place on another plane. A slice
// without contours leaves the earlier copy in the clipboard.
void copy_slice(const editor::Editing& ctx, const Here& h) {
    auto& t = ctx.struct_tools;
    if (!h.key || !editor::working_stack(editor::drawing(ctx), h.ws, h.key->set, h.key->roi, h.axis)) return;
    const contours::Region* r = region_at(t.edit_stack->stack, h.level);
    if (r && has_ring(*r))
        t.slice_clipboard = std::pair{h.axis, r->rings};
    else
        ctx.model.notice = "This slice has no contours to copy.";
}

void paste_slice(const editor::Editing& ctx, const Here& h) {
    auto& t = ctx.struct_tools;
    if (!t.slice_clipboard) return;
    if (t.slice_clipboard->first != h.axis) {
        ctx.model.notice = "The copied contours were taken on another plane; switch back to it to paste them.";
        return;
    }
    // Copied rather than moved, so that the same rings can be pasted again on other slices.
    const auto rings = t.slice_clipboard->second;
    with_edit_stack(ctx, h.ws, [&](contours::Stack& st) {
        contours::Region& r = st.region_mut(h.level);
        for (const auto& ring : rings) {
            // Draw mode 2 cuts the rings out of the slice, any other mode adds them. A ring that
            // fails does not stop the rest, and the status ends up with the last failure.
            const Status ok = t.draw_mode == 2 ? r.subtract_ring(ring) : r.add_ring(ring);
            if (!ok) ctx.model.status = fmt::format("{:#}", ok.error());
        }
    });
}

void delete_one(const editor::Editing& ctx, const Here& h) {
    auto& t = ctx.struct_tools;
    // The lock is tested here, ahead of `with_edit_stack`, so that a locked set is reported as
    // locked and not with the notice about the crosshair.
    if (!h.key || refuse_locked(ctx, h.ws)) return;
    if (!editor::working_stack(editor::drawing(ctx), h.ws, h.key->set, h.key->roi, h.axis)) return;
    const contours::Point p = crosshair_in_plane(ctx, h.ws, h.axis);
    const contours::Region* r = region_at(t.edit_stack->stack, h.level);
    const auto ring = r ? r->ring_at(p) : std::nullopt;
    if (!ring) {
        // Nothing to delete: the structure and its recipe stay as they are.
        ctx.model.notice = "The crosshair is not inside a contour of this structure on this slice.";
        return;
    }
    with_edit_stack(ctx, h.ws, [&](contours::Stack& st) {
        contours::Region& reg = st.region_mut(h.level);
        // The index was found before `with_edit_stack` asked for the working stack again, so it is
        // checked against the region as it is now.
        if (*ring < reg.rings.size()) reg.rings.erase(reg.rings.begin() + static_cast<std::ptrdiff_t>(*ring));
        reg.normalize();
    });
}

// Keeps or deletes the connected piece the crosshair is in.
void piece(const editor::Editing& ctx, const Here& h, bool keep) {
    auto& t = ctx.struct_tools;
    if (!h.key || refuse_locked(ctx, h.ws)) return;
    if (!editor::working_stack(editor::drawing(ctx), h.ws, h.key->set, h.key->roi, h.axis)) return;
    const auto dims = h.slot.study->volume->dims;
    std::array<std::size_t, 3> vox{};
    for (int i = 0; i < 3; ++i) {
        // Rounds to the nearest voxel and keeps it inside the volume: with 512 voxels, 511.7
        // rounds to 512 and becomes 511. A value that is not finite counts as 0, because a NaN
        // would pass the clamp and casting it to an integer is undefined.
        const double c = std::round(h.slot.cursor[i]);
        const double hi = dims[i] > 0 ? double(dims[i] - 1) : 0.0;
        vox[i] = static_cast<std::size_t>(std::clamp(std::isfinite(c) ? c : 0.0, 0.0, hi));
    }
    // The test uses the same rounded voxel that `component_at` gets below, so a crosshair accepted
    // here is judged at the place the piece is taken from.
    const contours::Region* r = region_at(t.edit_stack->stack, vox[h.axis]);
    if (!r || !r->contains({double(vox[h.plane[0]]), double(vox[h.plane[1]])})) {
        ctx.model.notice = "The crosshair is not inside this structure - put it in the piece to keep or delete first.";
        return;
    }
    with_edit_stack(ctx, h.ws, [&](contours::Stack& st) { st = st.component_at(dims, vox, keep); });
}

void thin(const editor::Editing& ctx, const Here& h) {
    // A `thin_every` of 0 or 1 counts as 2.
    const std::uint64_t step = std::max(2u, ctx.struct_tools.thin_every);
    with_edit_stack(ctx, h.ws, [&](contours::Stack& st) {
        // Finds the lowest and highest level that carry a ring, in whatever order the slices are
        // stored. Rings on levels 10, 11 and 14 give the range 10 to 14; a stack without rings
        // gives 0 to 0.
        std::optional<std::uint64_t> first, last;
        for (const auto& sl : st.slices) {
            if (!has_ring(sl.region)) continue;
            first = first ? std::min(*first, sl.level) : sl.level;
            last = last ? std::max(*last, sl.level) : sl.level;
        }
        editor::thin_slices(st, first.value_or(0), last.value_or(0), step);
    });
}

void shift(const editor::Editing& ctx, const Here& h) {
    const auto& t = ctx.struct_tools;
    // Must come before the edit, since it keeps the contours that `reset` puts back.
    remember_origin(ctx, h.ws);
    const Vec3d d{t.shift_mm[0], t.shift_mm[1], t.shift_mm[2]};
    const auto dims = dims_of(h.slot);
    const Vec3d& sp = h.sp;
    // The shift is in millimetres and the contours are in voxels, so the spacing goes along for
    // the conversion.
    move_and_log(ctx, h.ws, MoveStep{MoveStep::Shift, d},
                 [&](contours::Stack& st) { st.translate_mm({d[0], d[1], d[2]}, {sp[0], sp[1], sp[2]}, dims); });
}

void rotate(const editor::Editing& ctx, const Here& h) {
    const auto& t = ctx.struct_tools;
    remember_origin(ctx, h.ws);
    const Vec3d deg{t.rotate_deg[0], t.rotate_deg[1], t.rotate_deg[2]};
    const double k = std::numbers::pi / 180.0;
    const MoveStep step{MoveStep::Rotation, deg};
    // A turn about axis 2 alone, drawn on that plane, keeps each contour in its slice and can be
    // done on the stack directly. Any other turn takes points out of their slices and needs the
    // rigid edit: {0, 0, 90} takes the short way on axis 2, but not when drawing on axis 0 or 1.
    if (deg[0] == 0.0 && deg[1] == 0.0 && h.axis == 2) {
        move_and_log(ctx, h.ws, step, [&](contours::Stack& st) { st.rotate(deg[2] * k); });
        return;
    }
    // The centre is in millimetres, because a turn in voxel units would distort the shape where
    // the spacing differs between the axes.
    const Vec3d c = edit_centroid_mm(ctx, h.ws, h.sp);
    rigid_and_log(ctx, h.ws, step,
                  geometry::Rigid::euler_about({c[0], c[1], c[2]}, {deg[0] * k, deg[1] * k, deg[2] * k}));
}

void move_along_axis(const editor::Editing& ctx, const Here& h) {
    const auto& t = ctx.struct_tools;
    remember_origin(ctx, h.ws);
    // An axis that belongs to another workspace does not count.
    if (!t.axis || t.axis->ws != h.ws) return;
    const Vec3d& sp = h.sp;
    const auto line = t.axis->line_mm(sp);
    if (!line) return;
    const double d = t.axis_shift_mm;
    // The second part of the line is its direction, scaled here by the distance: 5 mm along (0,
    // 0.6, 0.8) shifts by (0, 3, 4) mm. The log keeps the distance itself, not this vector.
    const auto& u = line->second;
    const auto dims = dims_of(h.slot);
    move_and_log(ctx, h.ws, MoveStep{MoveStep::AlongAxis, {d, 0.0, 0.0}}, [&](contours::Stack& st) {
        st.translate_mm({d * u[0], d * u[1], d * u[2]}, {sp[0], sp[1], sp[2]}, dims);
    });
}

void turn_about_axis(const editor::Editing& ctx, const Here& h) {
    const auto& t = ctx.struct_tools;
    remember_origin(ctx, h.ws);
    if (!t.axis || t.axis->ws != h.ws) return;
    const auto line = t.axis->line_mm(h.sp);
    if (!line) return;
    const double deg = t.axis_turn_deg;
    // The turn needs the point as well as the direction, since the direction alone does not say
    // where the axis runs. The log keeps degrees while the rotation takes radians, so 90 goes in
    // as about 1.571.
    const auto& [p, u] = *line;
    rigid_and_log(
        ctx, h.ws, MoveStep{MoveStep::AboutAxis, {deg, 0.0, 0.0}},
        geometry::Rigid::rotation_about({u[0], u[1], u[2]}, {p[0], p[1], p[2]}, deg * std::numbers::pi / 180.0));
}

// One step back; a move-log entry goes only with the undo of its move.
void back(const editor::Editing& ctx, int ws) {
    auto& t = ctx.struct_tools;
    // The snapshot Back will restore.
    std::uint64_t serial = 0;
    // The list holds the snapshots of all workspaces with the newest last, so the search runs
    // backwards to this workspace's latest. The serial stays 0 when there is none.
    for (auto it = t.roi_undo.rbegin(); it != t.roi_undo.rend(); ++it)
        if (it->ws == ws) {
            serial = it->serial;
            break;
        }
    editor::undo_roi_edit(editor::drawing(ctx), ws);
    // Whether the undo went through is read from the list: a serial still in it means the snapshot
    // was not used, and the move log is left as it is.
    const bool consumed = serial != 0 && std::none_of(t.roi_undo.begin(), t.roi_undo.end(),
                                                      [&](const RoiSnapshot& r) { return r.serial == serial; });
    if (consumed) {
        auto& log = t.move_log;
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->undo == serial) {
                // A reverse iterator's `base` is one element further on, so `next` is needed to
                // erase the entry that `it` stands on.
                log.erase(std::next(it).base());
                break;
            }
    }
    ++t.moves;
}

// Back to where the structure was before its first move.
void reset(const editor::Editing& ctx, const Here& h) {
    auto& t = ctx.struct_tools;
    const auto& key = h.key;
    // The remembered origin must be that of the structure selected now, and the key must still
    // name a structure, because the indices are used directly below.
    if (!key || !t.move_origin || !(t.move_origin->key == *key) || !key_holds(ctx.model, *key)) return;
    if (refuse_locked(ctx, h.ws)) return;
    // The reset gets a snapshot of its own, so that it can be undone too.
    editor::push_roi_undo(editor::drawing(ctx), h.ws, key->set, key->roi);
    selected_roi(ctx, h.ws)->contours = t.move_origin->contours;
    reset_moves(ctx, *key);
    // The contours were written straight into the structure, so a working stack from before would
    // put the moved ones back when it is next flushed.
    t.edit_stack.reset();
    t.interp.reset();
    ++ctx.model.model_revision;
    editor::mark_overridden(editor::drawing(ctx), h.ws, key->set, key->roi);
}

void load_axis(const editor::Editing& ctx, int ws) {
    // The callback captures `ws` by value and is given its context as an argument, so it relies on
    // no local of this call and may run after it has returned.
    editor::choose(ctx, "Load an axis", pick::Ask{pick::Ask::File{settings::user_axes_dir(), pick::axis_filter()}},
                   [ws](const editor::Editing& e, std::vector<std::filesystem::path> paths) {
                       if (paths.empty()) return;
                       const auto pts = read_axis_file(paths.back());
                       if (!pts) {
                           e.model.status = fmt::format("Could not load the axis: {:#}", pts.error());
                           return;
                       }
                       set_axis_patient(e, ws, *pts);
                   });
}

void save_axis(const editor::Editing& ctx, int ws) {
    // Read before the dialog opens, so the file gets the axis as it was when saving was asked for.
    const auto pts = axis_patient(ctx, ws);
    if (!pts) return;
    editor::choose(ctx, "Save the axis",
                   pick::Ask{pick::Ask::Save{"axis.axis", settings::user_axes_dir(), pick::axis_filter()}},
                   [pts = *pts](const editor::Editing& e, std::vector<std::filesystem::path> paths) {
                       if (paths.empty()) return;
                       const Status ok = write_axis_file(paths.back(), pts);
                       if (!ok)
                           e.model.status = fmt::format("Could not save the axis: {:#}", ok.error());
                       else
                           e.model.notice = fmt::format("Axis saved to {}", paths.back().string());
                   });
}

}  // namespace

void apply_contour_act(const editor::Editing& ctx, int ws, const ContourAct& act) {
    if (ws < 0 || ws >= kWorkspaces) return;
    auto& t = ctx.struct_tools;
    const unsigned axis = drawing_axis(ctx, ws);
    // Collected before the act runs, in the order of the fields of `Here`, so the slice and the
    // selection are those at the time of the call.
    const Here h{ws,
                 slot_of(ctx, ws),
                 axis,
                 spacing_of(ctx, ws),
                 contours::Stack::in_plane(axis),
                 editor::edit_level(editor::drawing(ctx), ws),
                 selected_key(ctx, ws)};
    const auto& key = h.key;
    // Drops the result, since these acts have nothing to do after a refusal; the moves need it for
    // their log.
    const auto whole = [&](const std::function<void(contours::Stack&)>& change) { with_edit_stack(ctx, ws, change); };
    using K = ContourAct;
    switch (act.kind) {
        // The slice the crosshair is on.
        case K::AcceptInterp: accept_interp(ctx, h, act.flag); return;
        case K::SetSnap:
            t.snap_edges = act.flag;
            // Cleared before the refresh, so that no interpolation made under the old setting is
            // carried over.
            t.interp.reset();
            editor::refresh_interp(editor::drawing(ctx), ws);
            return;
        case K::CopySlice: copy_slice(ctx, h); return;
        case K::PasteSlice: paste_slice(ctx, h); return;
        case K::ClearSlice: whole([&](contours::Stack& st) { st.remove_level(h.level); }); return;
        case K::DeleteOne: delete_one(ctx, h); return;
        case K::Piece: piece(ctx, h, act.flag); return;
        // The whole stack's clean-ups.
        case K::Thin: thin(ctx, h); return;
        case K::ResolveOverlaps:
            whole([&](contours::Stack& st) {
                const Status ok = st.resolve_overlaps();
                if (!ok) ctx.model.status = fmt::format("{:#}", ok.error());
            });
            return;
        case K::RemoveHoles:
            whole([](contours::Stack& st) {
                for (auto& sl : st.slices) sl.region.remove_holes();
            });
            return;
        case K::KeepLargest:
            whole([](contours::Stack& st) {
                for (auto& sl : st.slices) sl.region.keep_largest();
            });
            return;
        case K::DropSmall: {
            // Converts the limit from square centimetres to voxel areas of the drawing plane: 0.5
            // is 50 square millimetres, which on voxels of 1 by 2 mm is a limit of 25. The lower
            // bound on the voxel area prevents a division by zero.
            const double limit = double(t.drop_under_cm2) * 100.0 / std::max(h.sp[h.plane[0]] * h.sp[h.plane[1]], 1e-9);
            whole([&](contours::Stack& st) { st.drop_smaller_than(limit); });
            return;
        }
        case K::LimitPoints: whole([&](contours::Stack& st) { st.limit_points(t.max_points); }); return;
        case K::Smooth: whole([&](contours::Stack& st) { st.smooth(t.smooth_passes); }); return;
        // The moves, their undo and their reset.
        case K::Move: shift(ctx, h); return;
        case K::Scale: {
            remember_origin(ctx, ws);
            // 110 percent becomes a factor of 1.1, while the log entry holds the percentage.
            const double f = t.scale_pct / 100.0;
            move_and_log(ctx, ws, MoveStep{MoveStep::Scale, {f * 100.0, 0.0, 0.0}},
                         [&](contours::Stack& st) { st.scale(f); });
            return;
        }
        case K::Rotate: rotate(ctx, h); return;
        case K::MoveAlongAxis: move_along_axis(ctx, h); return;
        case K::TurnAboutAxis: turn_about_axis(ctx, h); return;
        case K::MoveToCrosshair:
            remember_origin(ctx, ws);
            // Logged only when the move was made, with the snapshot it has just pushed.
            if (editor::move_to_crosshair(editor::drawing(ctx), ws))
                log_move(ctx, ws, MoveStep{MoveStep::ToCrosshair, {}}, newest_undo(ctx));
            return;
        case K::Back: back(ctx, ws); return;
        case K::Reset: reset(ctx, h); return;
        // The axis, kept in a file or in memory.
        case K::LoadAxis: load_axis(ctx, ws); return;
        case K::LoadLastAxis:
            if (t.saved_axis) set_axis_patient(ctx, ws, *t.saved_axis);
            return;
        case K::SaveAxis: save_axis(ctx, ws); return;
        // Without an axis this empties the saved one, and `LoadLastAxis` then does nothing.
        case K::SaveLastAxis: t.saved_axis = axis_patient(ctx, ws); return;
        // The recipe of a derived structure, and the type.
        case K::UpdateDerived:
            if (key) start_derived_update(ctx, ws, key->set, key->roi);
            return;
        case K::EditRecipe:
            if (key) edit_derived(ctx, ws, key->set, key->roi);
            return;
        case K::Underive:
            if (!key || refuse_locked(ctx, ws)) return;
            // Writing no recipe is what ends the derivation.
            write_derived(ctx, ws, key->set, key->roi, std::nullopt);
            return;
        case K::SetType:
            if (!key || refuse_locked(ctx, ws)) return;
            // Set directly on the structure, past `with_edit_stack`, so the revision is raised
            // here by hand and no undo step is made.
            selected_roi(ctx, ws)->interpreted_type = act.text;
            ++ctx.model.model_revision;
            return;
    }
}

}  // namespace qrv::app::structedit
