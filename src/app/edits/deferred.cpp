/*
 * Takes the requests recorded in the model while drawing and passes each to the code that carries
 * it out, then repairs viewer state that refers to what was changed: picked rows, planar windows
 * and the dose display. The order of the calls matters, since a later request sees the study as
 * the earlier ones left it.
 */
#include "app/edits/deferred.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/edits/context.hpp"
#include "app/edits/rename.hpp"
#include "app/edits/set_actions.hpp"
#include "app/model/study_edits.hpp"
#include "app/platform/shell.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/tree/tree_edit.hpp"
#include "app/windows/motion_win.hpp"

namespace qrv::app::deferred {

namespace {

void drop_picks(const edits::Applying& ctx, int ws) {
    std::erase_if(ctx.picked_rows, [ws](const auto& p) { return p.first == ws; });
}

}  // namespace

void apply_fourd_action(const edits::Steps& steps, FourDAction a) {
    const auto& ctx = steps.apply;
    if (const auto* m = std::get_if<FourDAction::MotionAnalysis>(&a.v)) {
        motion_win::open_motion_dialog(steps.windows, m->ws, m->group);
        return;
    }
    // Motion analysis has returned by now, as it only opens a dialog; the remaining kinds edit the
    // groups.
    const int ws = std::visit([](const auto& x) { return x.ws; }, a.v);
    if (apply_fourd_edit(ctx.model, a).drop_picks) drop_picks(ctx, ws);
}

void remove_object(const edits::Steps& steps, ObjectRemoval r) {
    const auto& ctx = steps.apply;
    const Removed done = remove_from_study(ctx.model, r);
    if (!done.removed) return;
    if (done.no_dose_left) ctx.dose_display = 0;
    if (r.kind != ObjectRemoval::Kind::Planar) return;
    // Windows on the removed image go first, freeing their textures, and only then do higher
    // indices move down. With image 1 of 0 to 2 removed, the window on 1 closes and the one on 2
    // becomes 1; shifting first would close that one too.
    std::erase_if(ctx.planar_windows, [&](const PlanarWindow& w) {
        if (w.workspace != r.ws || w.image != r.index) return false;
        if (w.texture && ctx.shell) ctx.shell->free_texture(w.texture->id);
        return true;
    });
    for (auto& w : ctx.planar_windows)
        if (w.workspace == r.ws && w.image > r.index) --w.image;
}

void apply_end_of_frame(const edits::Steps& steps) {
    const auto& ctx = steps.apply;
    // Each field is emptied before its action runs, so a request recorded meanwhile in the same
    // field waits for the next frame instead of being wiped.
    if (auto a = std::exchange(ctx.model.tree_action, std::nullopt)) tree::tree_transfer(steps.tree, *a);
    if (auto a = std::exchange(ctx.model.set_action, std::nullopt)) sets::apply_set_action(steps, std::move(*a));
    if (auto a = std::exchange(ctx.model.object_removal, std::nullopt)) remove_object(steps, *a);
    if (auto a = std::exchange(ctx.model.item_action, std::nullopt)) sets::apply_item_action(steps, std::move(*a));
    if (auto a = std::exchange(ctx.model.fourd_action, std::nullopt)) apply_fourd_action(steps, std::move(*a));
    if (auto a = std::exchange(ctx.rename_request, std::nullopt)) rename::open_rename(steps, std::move(*a));
}

}  // namespace qrv::app::deferred
