/*
 * Builds the context menus of the tree rows as plain data and draws them afterwards. The builders
 * return a Menu whose items carry a finished Record of what choosing them asks for, so building
 * one changes nothing. context_menu opens the popup and calls the builder, draw_menu walks the
 * entries, and the record of a chosen item is stored in Pending for the caller to act on.
 * Workspace and list indices are copied into the records, so they must be acted on while they
 * still fit the study they were built from.
 */
#include "app/tree/menus.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

MenuEntry item(std::string label, Record r, std::string tip = {}) {
    return MenuEntry{MenuEntry::Kind::Item, std::move(label), std::move(tip), std::move(r), {}};
}
MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, {}, std::nullopt, {}}; }
MenuEntry submenu(std::string label, Menu children) {
    return MenuEntry{MenuEntry::Kind::Submenu, std::move(label), {}, std::nullopt, std::move(children)};
}

using F = FourDAction;

}  // namespace

// Each kind of record has its own slot: a second one of the same kind replaces the first, and the
// other slots stay as they are. The visited record is an rvalue, so its strings and lists are
// moved into the slot.
void Pending::take(Record r) {
    std::visit(
        [&](auto&& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TreeAction>) {
                tree = std::forward<decltype(v)>(v);
            } else if constexpr (std::is_same_v<T, FourDAction>) {
                fourd = std::forward<decltype(v)>(v);
            } else if constexpr (std::is_same_v<T, SetAction>) {
                set = std::forward<decltype(v)>(v);
            } else if constexpr (std::is_same_v<T, ItemAction>) {
                item = std::forward<decltype(v)>(v);
            } else if constexpr (std::is_same_v<T, RowRequest>) {
                request = std::forward<decltype(v)>(v);
            } else {
                // What is left is the rename target; a new alternative in Record would also end up
                // here unless it gets a branch above.
                rename = std::forward<decltype(v)>(v);
            }
        },
        std::move(r));
}

// A target that is not in `open` is still offered, marked as new: "B" when open, "B (new)" when
// not.
std::string target_label(int target, const std::vector<int>& open) {
    const char letter = workspace_letter(target);
    if (std::find(open.begin(), open.end(), target) != open.end()) return std::string(1, letter);
    return fmt::format("{} (new)", letter);
}

void transfer_entries(Menu& menu, std::string_view noun, const std::vector<int>& targets, const std::vector<int>& open,
                      const std::function<Record(int, std::uint8_t)>& record) {
    // Without targets no entry is added. One target gives a direct item such as "Copy series to
    // workspace B"; two or more give a submenu for each verb with one item per target. `record` is
    // called while the menu is built, so callers can pass a lambda that captures their locals by
    // reference.
    if (targets.empty()) return;
    for (const auto& [verb, mode] : {std::pair{"Copy", kCopy}, std::pair{"Move", kMove}}) {
        if (targets.size() == 1) {
            menu.push_back(item(fmt::format("{} {} to workspace {}", verb, noun, target_label(targets[0], open)),
                                record(targets[0], mode)));
            continue;
        }
        Menu sub;
        for (const int t : targets) sub.push_back(item(target_label(t, open), record(t, mode)));
        menu.push_back(submenu(fmt::format("{} {} to workspace", verb, noun), std::move(sub)));
    }
}

Menu node_menu(bool patient, const std::string& key, int ws, const std::vector<int>& targets,
               const std::vector<int>& open) {
    // Makes a fresh row for every entry, since each record owns its copy of the key.
    auto row = [&]() -> TreeAction::Row {
        if (patient) return TreeAction::Patient{key};
        return TreeAction::Study{key};
    };
    Menu m;
    rename::RenameTarget target = rename::Study{ws, key};
    if (patient) target = rename::Patient{ws, key};
    m.push_back(item("✏ Rename", std::move(target)));
    m.push_back(separator());
    transfer_entries(m, patient ? "patient" : "study", targets, open,
                     [&](int to, std::uint8_t mode) { return Record{TreeAction{row(), ws, to, mode}}; });
    m.push_back(separator());
    // A removal has no destination, so the source workspace is given twice and the mode alone
    // tells it from a transfer.
    m.push_back(item("🗑 Remove", TreeAction{row(), ws, ws, kRemove}));
    return m;
}

// Decides what the menu of a series acts on. The ticked series count only when the clicked one is
// among them and there are at least two: with 2, 5 and 7 ticked, a click on 5 gives all three and
// "the 3 ticked series", while a click on 4 gives just 4. The count is the length of the list in
// both cases.
SeriesSubject series_subject(std::size_t index, const std::vector<std::size_t>& ticked) {
    const bool is_ticked = std::find(ticked.begin(), ticked.end(), index) != ticked.end();
    if (is_ticked && ticked.size() >= 2)
        return {ticked, ticked.size(), fmt::format("the {} ticked series", ticked.size())};
    return {{index}, 1, "series"};
}

// Pairs each name with its position in fourd_groups, because leaving out dissolved groups makes
// the position in the result differ from the group index that the actions need.
std::vector<std::pair<std::size_t, std::string>> group_names(const loader::LoadedStudy& st) {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (std::size_t i = 0; i < st.fourd_groups.size(); ++i)
        if (!st.fourd_groups[i].dissolved) out.emplace_back(i, st.fourd_groups[i].name);
    return out;
}

Menu series_menu(int ws, std::size_t index, const SeriesSubject& subject, const std::vector<int>& targets,
                 const std::vector<int>& open, const std::vector<std::pair<std::size_t, std::string>>& groups) {
    const bool one = subject.count <= 1;
    auto row = [&]() -> TreeAction::Row {
        if (one) return TreeAction::Series{index};
        return TreeAction::SeriesList{subject.list};
    };
    Menu m;
    // Rename takes the clicked series even when the rest of the menu acts on all ticked ones.
    m.push_back(item("✏ Rename", rename::Series{ws, index}));
    m.push_back(separator());
    transfer_entries(m, subject.noun, targets, open,
                     [&](int to, std::uint8_t mode) { return Record{TreeAction{row(), ws, to, mode}}; });
    m.push_back(separator());
    // One series and several use different action types, picked by `one`, while the labels share
    // the subject's noun. The last two entries don't depend on `groups`, so the submenu is never
    // empty.
    Menu fourd;
    for (const auto& [g, name] : groups) {
        const std::string label = fmt::format("Add {} to {}", subject.noun, name);
        if (one) {
            fourd.push_back(item(label, F{F::AddSeries{ws, g, index}}));
        } else {
            fourd.push_back(item(label, F{F::AddSeriesList{subject.list, ws, g}}));
        }
    }
    if (one) {
        fourd.push_back(item("New 4D group from this series", F{F::NewGroupFromSeries{ws, index}}));
    } else {
        fourd.push_back(item(fmt::format("New 4D group from {}", subject.noun),
                             F{F::NewGroupFromList{subject.list, ws}}, kNewGroupListTip));
    }
    fourd.push_back(item("Re-detect 4D groups", F{F::Redetect{ws}}));
    m.push_back(submenu("4D group", std::move(fourd)));
    m.push_back(separator());
    m.push_back(item(fmt::format("🗑 Remove {}", subject.noun), TreeAction{row(), ws, ws, kRemove}));
    return m;
}

Menu modality_menu(int ws, const std::vector<std::size_t>& indices, const std::string& noun,
                   const std::vector<std::pair<std::size_t, std::string>>& groups, const std::vector<int>& targets,
                   const std::vector<int>& open) {
    Menu m;
    // A modality with a single series gets no 4D entries. The transfers and the removal below pass
    // a SeriesList even for one index.
    if (indices.size() >= 2) {
        m.push_back(item(fmt::format("🎞 New 4D group from {}", noun), F{F::NewGroupFromList{indices, ws}},
                         kNewGroupModalityTip));
        for (const auto& [g, name] : groups)
            m.push_back(item(fmt::format("Add {} to {}", noun, name), F{F::AddSeriesList{indices, ws, g}}));
        m.push_back(separator());
    }
    transfer_entries(m, noun, targets, open, [&](int to, std::uint8_t mode) {
        return Record{TreeAction{TreeAction::SeriesList{indices}, ws, to, mode}};
    });
    m.push_back(separator());
    m.push_back(item(fmt::format("🗑 Remove {}", noun), TreeAction{TreeAction::SeriesList{indices}, ws, ws, kRemove}));
    return m;
}

Menu group_menu(int ws, std::size_t group, const std::vector<std::size_t>& series) {
    Menu m;
    m.push_back(item("✏ Rename", rename::Group{ws, group}));
    m.push_back(item("📈 Motion / ITV analysis", F{F::MotionAnalysis{ws, group}}));
    m.push_back(separator());
    m.push_back(item("Re-detect 4D groups", F{F::Redetect{ws}}));
    // Dissolving names the group by its index, while the removal below names the series
    // themselves, so it acts on exactly the list the caller passed, whose length the label shows.
    m.push_back(
        item("Dissolve group", F{F::Dissolve{ws, group}}, "Take the group apart; its series stay in the study"));
    m.push_back(item(fmt::format("🗑 Remove group and its {} series", series.size()),
                     TreeAction{TreeAction::SeriesList{series}, ws, ws, kRemove},
                     "Take the group's series - and the structure sets, plans and doses drawn on them - out of the "
                     "workspace"));
    return m;
}

Menu member_menu(int ws, std::size_t group, std::size_t member) {
    Menu m;
    // The last value is the step, -1 towards the front and +1 towards the back. Both entries are
    // offered for every member, the first and the last included.
    m.push_back(item("⬆ Move up", F{F::MoveMember{ws, group, member, -1}}));
    m.push_back(item("⬇ Move down", F{F::MoveMember{ws, group, member, +1}}));
    Menu roles;
    // The position of a name is the role number stored in the action, so the order of this array
    // is part of its meaning and the loop bound must follow its length.
    const char* names[] = {"Phase", "Average (AVG)", "MIP", "MinIP"};
    for (std::uint8_t r = 0; r < 4; ++r) roles.push_back(item(names[r], F{F::SetRole{ws, group, member, r}}));
    m.push_back(submenu("Role", std::move(roles)));
    m.push_back(separator());
    m.push_back(item("Remove from group", F{F::RemoveMember{ws, group, member}}));
    return m;
}

namespace {

// True when an entry was chosen.
bool draw_entries(const Menu& menu, Pending& out) {
    for (std::size_t i = 0; i < menu.size(); ++i) {
        const MenuEntry& e = menu[i];
        // The position serves as ID, so two entries with the same label, such as groups of equal
        // names, stay distinct to ImGui.
        ImGui::PushID(static_cast<int>(i));
        bool chosen = false;
        switch (e.kind) {
            case MenuEntry::Kind::Separator: ImGui::Separator(); break;
            case MenuEntry::Kind::Heading: widgets::text(e.label); break;
            case MenuEntry::Kind::Weak: widgets::weak_text(e.label); break;
            case MenuEntry::Kind::Submenu: {
                // EndMenu may be called only when the submenu is open. A choice inside it comes
                // back through `chosen`, so every outer level stops too.
                if (widgets::begin_menu(e.label, true, e.label)) {
                    chosen = draw_entries(e.children, out);
                    ImGui::EndMenu();
                }
                break;
            }
            case MenuEntry::Kind::Item:
                if (widgets::menu_item(e.label, true, e.label) && e.record) {
                    // The menu is const and the record is copied out of it; an item without a
                    // record can be clicked but chooses nothing.
                    out.take(*e.record);
                    chosen = true;
                }
                if (!e.tip.empty()) widgets::tip(e.tip);
                break;
        }
        ImGui::PopID();
        // Leaves only after PopID, so the ID stack stays balanced on the early return.
        if (chosen) return true;
    }
    return false;
}

}  // namespace

void draw_menu(const Menu& menu, Pending& out, std::map<std::string, std::array<float, 4>>* rects) {
    std::optional<widgets::RectScope> record;  // the given record, else the installed one
    if (rects != nullptr) record.emplace(*rects);
    const widgets::ItemNames names("menu ");
    // Reached after all submenus have ended, so the popup being closed is the one this menu was
    // drawn in, however deep the chosen entry was.
    if (draw_entries(menu, out)) ImGui::CloseCurrentPopup();
}

void context_menu(const char* id, bool secondary, const std::function<Menu()>& build, Pending& out,
                  std::map<std::string, std::array<float, 4>>* rects) {
    // `secondary` is needed just in the frame of the click; ImGui keeps the popup open in later
    // frames. Both calls must run under the same ID stack, or BeginPopup looks for another popup.
    if (secondary) ImGui::OpenPopup(id);
    if (!ImGui::BeginPopup(id)) return;
    // build runs in each frame the popup is open and not at all while it is closed, so the entries
    // follow the current state and closed menus cost nothing.
    draw_menu(build(), out, rects);
    ImGui::EndPopup();
}

}  // namespace qrv::app::tree
