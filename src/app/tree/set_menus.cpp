/*
 * Composes context menus as lists of MenuEntry values, where each clickable entry carries a record
 * of what was chosen for other code to apply later. Four small builders make the entries, and
 * larger menus are assembled from smaller ones: set_header_menu ends with the entries of set_menu,
 * and roi_row_menu ends with those of item_menu. Submenus are filled as separate lists first, then
 * moved into their parent. Study data is looked up through ctx.model.slots while building, so
 * labels and marks show the state at that moment.
 */
#include "app/tree/set_menus.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/tree/items.hpp"
#include "app/tree/rows.hpp"

namespace qrv::app::tree {

namespace {

// The one builder here whose entry holds a record. Callers pass a SetAction, an ItemAction or a
// RowRequest, which converts to Record.
MenuEntry item(std::string label, Record r, std::string tip = {}) {
    return MenuEntry{MenuEntry::Kind::Item, std::move(label), std::move(tip), std::move(r), {}};
}
MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, {}, std::nullopt, {}}; }
// Text without a record, used for headings and weak notes: such an entry has nothing to apply.
MenuEntry plain(MenuEntry::Kind kind, std::string label) {
    return MenuEntry{kind, std::move(label), {}, std::nullopt, {}};
}
MenuEntry submenu(std::string label, Menu children) {
    return MenuEntry{MenuEntry::Kind::Submenu, std::move(label), {}, std::nullopt, std::move(children)};
}

}  // namespace

// Two spaces take the place of the dot on series that are not current. A current CT series with an
// empty description and 120 slices reads "● series CT (120 sl.)".
std::string connect_label(const loader::SeriesInfo& s, bool current) {
    return fmt::format("{} {} {} ({} sl.)", current ? "●" : "  ", s.description.empty() ? "series" : s.description,
                       s.modality, slice_count(s));
}

Menu set_menu(const TreeCtx& ctx, SetRef set) {
    Menu m;
    m.push_back(item("✏ Rename", SetAction{SetAction::Rename{set}}));
    m.push_back(separator());

    Menu connect;
    // Without a study the Connect submenu is still added, but with no entries.
    if (const loader::LoadedStudy* st = study_of(ctx.model.slots, set.ws)) {
        // The UID the set refers to now. set.index counts within seg_series or within
        // structure_sets depending on set.seg, so each list has its own bounds check; an index out
        // of range leaves this empty.
        std::string current;
        if (set.seg && set.index < st->seg_series.size()) current = st->seg_series[set.index].referenced_series_uid;
        if (!set.seg && set.index < st->structure_sets.size())
            current = st->structure_sets[set.index].referenced_series_uid;
        // The test for an empty `current` keeps a set without a reference from marking a series
        // whose own UID is empty.
        for (const auto& s : st->series)
            connect.push_back(item(connect_label(s, !current.empty() && s.series_instance_uid == current),
                                   SetAction{SetAction::Connect{set, s.series_instance_uid}}));
        // Only segmentations may be tied to no series. The entry records Connect with an empty
        // UID, and it carries the dot when no reference was found above.
        if (set.seg) {
            connect.push_back(separator());
            connect.push_back(
                item(fmt::format("{} (no image series: any image of this frame)", current.empty() ? "●" : "  "),
                     SetAction{SetAction::Connect{set, {}}}, kUnboundTip));
        }
    }
    m.push_back(submenu("🔗 Connect to image series", std::move(connect)));
    m.push_back(separator());

    // Other open workspaces that hold a study, in slot order.
    std::vector<int> targets;
    // With slots 0, 1 and 2 open, the set in slot 1 and no study in slot 2, `targets` becomes {0}.
    // The full `open` list is kept too, because transfer_entries takes both.
    const std::vector<int> open = open_slots(ctx.model.open);
    for (const int ws : open)
        if (ws != set.ws && study_of(ctx.model.slots, ws)) targets.push_back(ws);
    // The callback turns a target slot and a mode into a record: 1 for kCopy, 0 for any other
    // mode. It captures `set` by reference, so it must not be called after set_menu returns.
    transfer_entries(m, "series", targets, open, [&](int to, std::uint8_t mode) {
        return Record{SetAction{SetAction::Transfer{static_cast<std::uint8_t>(mode == kCopy ? 1 : 0), to, set}}};
    });
    if (set.seg) {
        m.push_back(separator());
        m.push_back(item("💾 Export as DICOM SEG", SetAction{SetAction::ExportSeg{set, {}}}, kExportSeriesTip));
    }
    m.push_back(separator());
    m.push_back(item("🗑 Remove", SetAction{SetAction::Remove{set}}));
    return m;
}

// The requests made here carry only the set's index, not its workspace; whoever applies them must
// supply the workspace the menu was opened in.
Menu set_header_menu(const TreeCtx& ctx, SetRef set, const std::vector<std::string>& templates) {
    using K = RowRequest::Kind;
    Menu m;
    Menu tmpl;
    tmpl.push_back(item("Save this set as a template", RowRequest{K::SaveTemplate, set.index, {}}, kSaveTemplateTip));
    // A note without a record, so that the submenu explains why nothing follows the save entry.
    if (templates.empty()) tmpl.push_back(plain(MenuEntry::Kind::Weak, "no templates saved yet"));
    for (const auto& name : templates)
        tmpl.push_back(
            item(fmt::format("Apply '{}'", name), RowRequest{K::ApplyTemplate, set.index, name}, kApplyTemplateTip));
    m.push_back(submenu("🏷 Template", std::move(tmpl)));
    // Stays false when the study or the set cannot be found, so the menu then offers "Lock". Both
    // labels send the same ToggleLock request, which flips the flag rather than setting a given
    // state.
    bool locked = false;
    if (const loader::LoadedStudy* st = study_of(ctx.model.slots, set.ws); st && set.index < st->structure_sets.size())
        locked = st->structure_sets[set.index].approved;
    m.push_back(item(locked ? "🔓 Unlock" : "🔒 Lock", RowRequest{K::ToggleLock, set.index, {}},
                     locked ? kUnlockTip : kLockTip));
    m.push_back(separator());
    for (auto& e : set_menu(ctx, set)) m.push_back(std::move(e));
    return m;
}

// With items 1, 3 and 4 ticked, a click on 3 gives all three and "the 3 ticked structures"; a
// click on 2 gives {2} and its quoted name. A single tick on the clicked item also gives the
// quoted name.
ItemSubject item_subject(bool seg, std::size_t index, const std::string& name, const std::vector<std::size_t>& ticked) {
    if (ticked.size() > 1 && std::find(ticked.begin(), ticked.end(), index) != ticked.end())
        return {ticked, fmt::format("the {} ticked {}", ticked.size(), seg ? "segments" : "structures")};
    return {{index}, fmt::format("'{}'", name)};
}

Menu destination_menu(const TreeCtx& ctx, SetRef source, const std::vector<std::size_t>& items, bool copy) {
    Menu m;
    for (const auto& e : destination_entries(ctx, source)) {
        switch (e.kind) {
            case DestinationEntry::Kind::Heading: m.push_back(plain(MenuEntry::Kind::Heading, e.label)); break;
            case DestinationEntry::Kind::Separator: m.push_back(separator()); break;
            case DestinationEntry::Kind::Button:
                // A button without a destination has nothing to record and is left out of the
                // menu.
                if (e.destination)
                    m.push_back(item(e.label, destination_action(*e.destination, source, items, copy), e.tip));
                break;
        }
    }
    return m;
}

Menu item_menu(const TreeCtx& ctx, SetRef source, std::size_t index, const std::string& name,
               const std::vector<std::size_t>& ticked) {
    // Fixed once here, so the labels and the recorded item lists below speak of the same items.
    const ItemSubject subject = item_subject(source.seg, index, name, ticked);
    // Builds any item action that starts with the item list and then the source set; a type passed
    // here must keep that field order. The type cannot be deduced from arguments, hence the
    // explicit operator() calls below.
    const auto chosen = [&]<typename T>() { return ItemAction{T{subject.items, source}}; };
    Menu m;
    // Rename takes the clicked index, not the subject's list, so it concerns one item even when
    // several are ticked.
    m.push_back(item("✏ Rename", ItemAction{ItemAction::Rename{index, source.ws, source.index, source.seg}}));
    m.push_back(separator());
    m.push_back(submenu(fmt::format("Copy {} to", subject.label), destination_menu(ctx, source, subject.items, true)));
    m.push_back(submenu(fmt::format("Move {} to", subject.label), destination_menu(ctx, source, subject.items, false)));
    m.push_back(separator());
    m.push_back(
        item(fmt::format("∪ Combine {}", subject.label), chosen.operator()<ItemAction::Combine>(), kCombineTip));
    m.push_back(item(fmt::format("📊 Plot {} on a DVH", subject.label), chosen.operator()<ItemAction::Dvh>(), kDvhTip));
    m.push_back(item(fmt::format("⇄ Map {} to the other workspace", subject.label),
                     chosen.operator()<ItemAction::Propagate>(), kMapTip));
    if (source.seg) {
        m.push_back(separator());
        m.push_back(item(fmt::format("💾 Export {} as DICOM SEG", subject.label),
                         chosen.operator()<ItemAction::ExportSeg>(), kExportItemsTip));
    }
    m.push_back(separator());
    // The label names no items, yet the action covers the whole subject: with three items ticked
    // and one of them clicked, all three are recorded for removal.
    m.push_back(item("🗑 Remove", chosen.operator()<ItemAction::Remove>()));
    return m;
}

Menu roi_row_menu(const TreeCtx& ctx, SetRef source, std::size_t index, const rtstruct::Roi& roi,
                  const std::vector<std::size_t>& ticked) {
    using K = RowRequest::Kind;
    Menu m;
    m.push_back(
        item("📝 Edit in the Structure editor", RowRequest{K::Edit, index, {}}, "Select it and open the editor on it"));
    m.push_back(item("⌖ Localize", RowRequest{K::Localize, index, {}},
                     "Put the crosshair on it: on the point, or on the centre of gravity of the structure"));
    // Whether the structure has a point decides the entries: one without gets a new point at its
    // centre, one with a point can be moved or made the localization point.
    if (!roi.point()) {
        m.push_back(item("+ POI at its centre", RowRequest{K::PoiAtCentre, index, {}},
                         "A new point of interest at this structure's centre of gravity"));
    } else {
        m.push_back(item("Move to the crosshair", RowRequest{K::MoveToCrosshair, index, {}},
                         "Put the point where the three views cross"));
        // Left out for a point that already has this type, compared as an exact string.
        if (roi.interpreted_type != "ISOCENTER")
            m.push_back(item("Make the localization point", RowRequest{K::MakeLocalization, index, {}},
                             "The one point per structure set the patient is lined up on; any other falls back to a "
                             "plain marker"));
    }
    m.push_back(separator());
    // `ticked` is used only from here on; the entries above concern the clicked row alone.
    for (auto& e : item_menu(ctx, source, index, roi.name, ticked)) m.push_back(std::move(e));
    return m;
}

}  // namespace qrv::app::tree
