/*
 * Turns ticks on structure and segment rows into at most one pending `ItemAction`. `tick_click`
 * edits the tick flags, `ticked_list` reduces them to indices, and `selection_buttons` offers what
 * can be done with those. For a copy or move it chains three steps: `destination_entries` lists
 * the targets, `draw_destinations` returns the picked one, and `destination_action` packs it with
 * the source and items. Structure data is only read here; the result goes into the caller's
 * `action`, which stays untouched when nothing is chosen.
 */
#include "app/tree/items.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

void tick_click(std::vector<bool>& ticks, SetRef set, std::size_t row, bool shift, std::optional<LastTick>& last) {
    if (row >= ticks.size()) return;
    // The new state comes from the clicked row, not from the anchor, and the whole range takes it.
    const bool state = !ticks[row];
    ticks[row] = state;
    // The anchor counts only in this very container and while its row still exists.
    if (shift && last && last->first == set && last->second < ticks.size()) {
        // The range works in both directions and overwrites mixed states: with the anchor at 5, a
        // Shift-click on an unticked row 2 ticks rows 2 to 5, both ends included.
        const std::size_t lo = std::min(last->second, row);
        const std::size_t hi = std::max(last->second, row);
        for (std::size_t i = lo; i <= hi; ++i) ticks[i] = state;
    }
    // A Shift-click moves the anchor as well, so the next range starts from this row. A row out of
    // range has returned earlier and leaves the anchor alone.
    last = LastTick{set, row};
}

std::vector<std::size_t> ticked_list(const std::vector<bool>& ticks) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < ticks.size(); ++i)
        if (ticks[i]) out.push_back(i);
    return out;
}

// The tips all embed `ticked`, so the singular or plural is settled once: one segment gives "1
// ticked segment", while zero takes the plural.
SelectionTexts selection_texts(bool seg, std::size_t n) {
    const char* noun = seg ? (n == 1 ? "segment" : "segments") : (n == 1 ? "structure" : "structures");
    SelectionTexts t;
    t.ticked = fmt::format("{} ticked {}", n, noun);
    t.copy_tip = fmt::format("Copy the {} into another series", t.ticked);
    t.move_tip = fmt::format("Move the {} into another series", t.ticked);
    t.remove_tip = fmt::format("Remove the {}", t.ticked);
    t.export_tip = fmt::format("Write the {} as a DICOM SEG file of their own", t.ticked);
    t.count = fmt::format("{} selected", n);
    return t;
}

std::vector<DestinationEntry> destination_entries(const TreeCtx& ctx, SetRef source) {
    using Kind = DestinationEntry::Kind;
    std::vector<DestinationEntry> out;
    for (const int ws : open_slots(ctx.model.open)) {
        // The sign is tested before the cast, because a negative number would turn into a huge
        // index.
        if (ws < 0 || static_cast<std::size_t>(ws) >= ctx.model.slots.size()) continue;
        const auto& study = ctx.model.slots[static_cast<std::size_t>(ws)].study;
        if (!study) continue;
        const loader::LoadedStudy& st = *study;
        out.push_back({Kind::Heading, fmt::format("Workspace {}", static_cast<char>('A' + ws)), {}, std::nullopt});
        for (std::size_t i = 0; i < st.structure_sets.size(); ++i) {
            // The last member tells the two kinds of container apart: set 0 and segmentation
            // series 0 of one workspace are different references, and only the source itself is
            // left out.
            const SetRef ref{ws, i, false};
            if (ref == source) continue;
            const auto& set = st.structure_sets[i];
            out.push_back(
                {Kind::Button,
                 fmt::format("▣ {} ({} ROIs)", set.label.empty() ? set.file_name : set.label, set.rois.size()),
                 {},
                 Destination{Destination::Set{ref}}});
        }
        for (std::size_t i = 0; i < st.seg_series.size(); ++i) {
            const SetRef ref{ws, i, true};
            if (ref == source) continue;
            const auto& series = st.seg_series[i];
            out.push_back({Kind::Button,
                           fmt::format("✏ {} ({} segments)", series.description, series.segments.size()),
                           {},
                           Destination{Destination::Set{ref}}});
        }
        // `kNew` stands in the place of an index here and in the next entry, so whoever handles
        // the action must check for it before using the value as a subscript.
        out.push_back({Kind::Button,
                       "▣ ➕ a new RT structure set",
                       {},
                       Destination{Destination::Set{SetRef{ws, ItemAction::kNew, false}}}});
        out.push_back({Kind::Button,
                       "✏ ➕ a new segmentation series",
                       {},
                       Destination{Destination::Set{SetRef{ws, ItemAction::kNew, true}}}});
        // `g` is the position in the study's own group list. Skipped groups do not shift it, so
        // the destination still points at the right group.
        for (std::size_t g = 0; g < st.fourd_groups.size(); ++g) {
            const auto& group = st.fourd_groups[g];
            if (group.dissolved) continue;
            const std::size_t phases = group.phase_members().size();
            if (phases == 0) continue;
            out.push_back(
                {Kind::Button,
                 fmt::format("✏ ⏱ each phase of {} ({}): a segmentation series per phase", group.name, phases),
                 kPhasesTip, Destination{Destination::Phases{ws, g, false}}});
            out.push_back({Kind::Button,
                           fmt::format("▣ ⏱ each phase of {} ({}): each phase's RT structure set", group.name, phases),
                           kPhasesTip, Destination{Destination::Phases{ws, g, true}}});
        }
        out.push_back({Kind::Separator, {}, {}, std::nullopt});
    }
    return out;
}

// The variant has just two alternatives, so once the `Set` test fails, `std::get` finds `Phases`.
// The items are moved into the action, so `items` is spent after either branch.
ItemAction destination_action(const Destination& to, SetRef from, std::vector<std::size_t> items, bool copy) {
    if (const auto* set = std::get_if<Destination::Set>(&to.v)) {
        return ItemAction{ItemAction::Transfer{std::move(items), from, set->set.ws, set->set.index, set->set.seg,
                                               static_cast<std::uint8_t>(copy ? 1 : 0)}};
    }
    const auto& phases = std::get<Destination::Phases>(to.v);
    ItemAction::CopyToPhases c;
    c.items = std::move(items);
    c.set = from;
    c.group_ws = phases.ws;
    c.group = phases.group;
    // The order matters: first whether the phases' structure sets are the target, then whether it
    // is a copy. Copying into structure sets gives {1, 1}, and moving into segmentation series
    // gives {0, 0}.
    c.flags = {static_cast<std::uint8_t>(phases.as_structure_sets ? 1 : 0), static_cast<std::uint8_t>(copy ? 1 : 0)};
    return ItemAction{std::move(c)};
}

std::optional<Destination> draw_destinations(const std::vector<DestinationEntry>& entries,
                                             std::map<std::string, std::array<float, 4>>* rects) {
    std::optional<Destination> picked;
    std::optional<widgets::RectScope> record;  // the given record, else the installed one
    // The scope sits in an optional of the function so that it outlives this `if` and covers the
    // whole loop; with a null `rects` none is created.
    if (rects != nullptr) record.emplace(*rects);
    const widgets::ItemNames names("menu ");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DestinationEntry& e = entries[i];
        // Labels repeat, for example the new-set entries under each workspace, so the position
        // supplies a distinct ID.
        ImGui::PushID(static_cast<int>(i));
        switch (e.kind) {
            case DestinationEntry::Kind::Separator: ImGui::Separator(); break;
            case DestinationEntry::Kind::Heading: ImGui::TextUnformatted(glyphs::map(e.label).c_str()); break;
            case DestinationEntry::Kind::Button:
                if (widgets::menu_item(e.label, true, e.label) && e.destination) picked = e.destination;
                if (!e.tip.empty()) widgets::tip(e.tip);
                break;
        }
        ImGui::PopID();
    }
    // Must run before the caller's `EndPopup`, since it closes the popup currently being drawn.
    if (picked) ImGui::CloseCurrentPopup();
    return picked;
}

void selection_buttons(const TreeCtx& ctx, SetRef set, const std::vector<std::size_t>& ticked,
                       std::optional<ItemAction>& action) {
    const SelectionTexts t = selection_texts(set.seg, ticked.size());
    const bool enabled = !ticked.empty();
    // The kind is part of the ID because a structure set and a segmentation series can share
    // workspace and index; their popups would otherwise be the same one.
    ImGui::PushID(fmt::format("selection/{}/{}/{}", set.ws, set.index, set.seg ? 1 : 0).c_str());
    ImGui::BeginDisabled(!enabled);
    const widgets::RectScope rects(ctx.item_rects);
    const widgets::ItemNames names(fmt::format("selection {} {} {} ", set.ws, set.index, set.seg ? "seg" : "rts"));
    const auto transfer_button = [&](const char* label, const char* popup, const std::string& tip, bool copy) {
        if (widgets::small_tip_button(label, tip) && enabled) ImGui::OpenPopup(popup);
        // Stands outside the click test because the popup stays open over many frames while the
        // click lasts one. The destinations are gathered only while it is open, and `EndPopup` is
        // due only when `BeginPopup` returned true.
        if (ImGui::BeginPopup(popup)) {
            if (const auto to = draw_destinations(destination_entries(ctx, set), &ctx.item_rects))
                action = destination_action(*to, set, ticked, copy);
            ImGui::EndPopup();
        }
    };
    transfer_button("Copy to", "copy_to", t.copy_tip, true);
    ImGui::SameLine();
    transfer_button("Move to", "move_to", t.move_tip, false);
    ImGui::SameLine();
    const bool remove = widgets::small_tip_button("🗑", t.remove_tip, "remove");
    // The action gets its own copy of the ticked indices, so it stays valid after the caller's
    // list is gone.
    if (remove && enabled) action = ItemAction{ItemAction::Remove{ticked, set}};
    if (set.seg) {
        ImGui::SameLine();
        const bool write = widgets::small_tip_button("💾", t.export_tip, "export");
        if (write && enabled) action = ItemAction{ItemAction::ExportSeg{ticked, set}};
    }
    // Closed before the count is drawn, so "0 selected" is not greyed along with the buttons.
    ImGui::EndDisabled();
    ImGui::SameLine();
    widgets::weak_text(t.count);
    ImGui::PopID();
}

}  // namespace qrv::app::tree
