/*
 * Carries out one recorded set or item action by handing it to the code that does the work. Both
 * functions visit the action's variant `v`, choose a branch at compile time from the type of the
 * alternative, and forward its fields either to a set operation, with the editing context, or to a
 * window or section that takes chosen items. A rename only leaves a request in the apply context.
 * The actions arrive by value, so a branch may move lists out of them.
 */
#include "app/edits/set_actions.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "app/dvh/window.hpp"
#include "app/edits/context.hpp"
#include "app/reg/propagate.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/sets.hpp"

namespace qrv::app::sets {

void apply_set_action(const edits::Steps& steps, SetAction a) {
    const auto& ctx = steps.apply;
    const auto& edit = steps.edit;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SetAction::New>) {
                new_set(edit, x.ws, x.seg);
                // The only branch of the two functions that raises the revision itself.
                ++ctx.model.model_revision;
            } else if constexpr (std::is_same_v<T, SetAction::Remove>) {
                remove_set(edit, x.set);
            } else if constexpr (std::is_same_v<T, SetAction::Rename>) {
                // The new name is not known yet, so only the row is noted; a later request
                // replaces one still waiting.
                ctx.rename_request = rename::Set{x.set.ws, x.set.index, x.set.seg};
            } else if constexpr (std::is_same_v<T, SetAction::Connect>) {
                connect(edit, x.set, x.series_uid);
            } else if constexpr (std::is_same_v<T, SetAction::Transfer>) {
                transfer_set(edit, x);
            } else {
                // Takes whichever alternative the tests above did not name, so a new alternative
                // of SetAction needs its own branch before this one.
                export_seg_series(edit, x.set, std::move(x.chosen));
            }
        },
        a.v);
}

namespace {

// One operand per chosen item of the set, for the windows that take items.
std::vector<ItemRef> item_refs(const SetRef& set, const std::vector<std::size_t>& chosen) {
    // Order and duplicates of `chosen` are kept. Items 0 and 3 of segment set 2 become {2, 0, 1}
    // and {2, 3, 1}; for a structure set the last number is 0.
    std::vector<ItemRef> items;
    items.reserve(chosen.size());
    for (std::size_t i : chosen) items.push_back(ItemRef{set.index, i, set.seg ? 1 : 0});
    return items;
}

}  // namespace

void apply_item_action(const edits::Steps& steps, ItemAction a) {
    const auto& ctx = steps.apply;
    const auto& edit = steps.edit;
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ItemAction::Transfer>) {
                // The whole alternative is moved away here, so nothing after this call may read
                // `x`.
                transfer_items(edit, std::move(x));
            } else if constexpr (std::is_same_v<T, ItemAction::Remove>) {
                remove_items(edit, x.set, std::move(x.items));
            } else if constexpr (std::is_same_v<T, ItemAction::Rename>) {
                ctx.rename_request = rename::Item{x.item, x.ws, x.set, x.seg};
            } else if constexpr (std::is_same_v<T, ItemAction::ExportSeg>) {
                export_seg_series(edit, x.set, std::move(x.items));
            } else if constexpr (std::is_same_v<T, ItemAction::CopyToPhases>) {
                transfer_to_phases(edit, std::move(x));
            } else if constexpr (std::is_same_v<T, ItemAction::Dvh>) {
                dvh_win::open_dvh_dialog(steps.windows, x.set.ws, item_refs(x.set, x.items));
            } else if constexpr (std::is_same_v<T, ItemAction::Combine>) {
                structedit::open_combine_dialog(edit, x.set.ws, item_refs(x.set, x.items));
            } else {
                // Stops the build when ItemAction gains an alternative without a branch, which
                // would otherwise be treated as a propagation.
                static_assert(std::is_same_v<T, ItemAction::Propagate>);
                // The Structure propagation section, aimed at the set with these items ticked.
                reg::aim_propagate_module(
                    steps.tree.reg_ctx, x.set.ws,
                    reg::SetPick{x.set.seg ? reg::SetPick::Kind::Segments : reg::SetPick::Kind::Rois, x.set.index},
                    x.items);
            }
        },
        a.v);
}

}  // namespace qrv::app::sets
