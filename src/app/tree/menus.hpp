// The context menus of the data tree as lists of entries: the transfer entries (Copy and Move to
// another workspace), the node menu of patient and study rows, the series row menu, the modality
// menu and the 4D group and member menus. Building a menu changes nothing; drawing it records the
// chosen entry's action in a pending slot for the end of the frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/actions.hpp"
#include "study/loader.hpp"

namespace qrv::app::tree {

// A request of a structure-set or structure row that its section applies right after drawing:
// templates and the lock of set `index`, or an action on structure `index` of the active set.
struct RowRequest {
    enum class Kind : std::uint8_t {
        SaveTemplate,
        ApplyTemplate,  // `name`: the template
        ToggleLock,
        Edit,
        Localize,
        PoiAtCentre,
        MoveToCrosshair,
        MakeLocalization,
    };
    Kind kind = Kind::ToggleLock;
    std::size_t index = 0;
    std::string name;
};

// What a menu entry records when chosen.
using Record = std::variant<TreeAction, FourDAction, rename::RenameTarget, SetAction, ItemAction, RowRequest>;

struct MenuEntry {
    // Heading: strong text; Weak: a weak label; neither can be chosen.
    enum class Kind { Item, Submenu, Separator, Heading, Weak };
    Kind kind = Kind::Item;
    std::string label;
    std::string tip;                 // hover text; empty for none
    std::optional<Record> record;    // Item
    std::vector<MenuEntry> children; // Submenu
};
using Menu = std::vector<MenuEntry>;

// The records a node's menus and rows make during one frame; a later record of a kind replaces
// an earlier one.
struct Pending {
    std::optional<TreeAction> tree;
    std::optional<FourDAction> fourd;
    std::optional<rename::RenameTarget> rename;
    std::optional<rename::RenameTarget> focus;
    std::optional<SetAction> set;
    std::optional<ItemAction> item;
    std::optional<RowRequest> request;
    void take(Record r);
};

// Transfer operations (`TreeAction::mode`).
inline constexpr std::uint8_t kCopy = 0;
inline constexpr std::uint8_t kMove = 1;
inline constexpr std::uint8_t kRemove = 2;

// "A" … "D" for an open workspace, "{letter} (new)" for one that is not open.
std::string target_label(int target, const std::vector<int>& open);
// Copy, then Move: with one target a button "{verb} {noun} to workspace {label}" each, with more a
// submenu "{verb} {noun} to workspace" of the target labels each; nothing without targets.
void transfer_entries(Menu& menu, std::string_view noun, const std::vector<int>& targets, const std::vector<int>& open,
                      const std::function<Record(int target, std::uint8_t mode)>& record);

// The menu of a patient row (`patient`) or a study row with its key.
Menu node_menu(bool patient, const std::string& key, int ws, const std::vector<int>& targets,
               const std::vector<int>& open);

// What the series row menu acts on: the right-clicked series, or every ticked series when the
// row is one of two or more ticked rows.
struct SeriesSubject {
    std::vector<std::size_t> list;
    std::size_t count = 1;
    std::string noun;  // "series" or "the {count} ticked series"
};
SeriesSubject series_subject(std::size_t index, const std::vector<std::size_t>& ticked);

// (group index, name) of the workspace's 4D groups that are not dissolved.
std::vector<std::pair<std::size_t, std::string>> group_names(const loader::LoadedStudy& study);

Menu series_menu(int ws, std::size_t index, const SeriesSubject& subject, const std::vector<int>& targets,
                 const std::vector<int>& open, const std::vector<std::pair<std::size_t, std::string>>& groups);
// The menu of a modality group's row; `noun` is "all {n} {modality} series".
Menu modality_menu(int ws, const std::vector<std::size_t>& indices, const std::string& noun,
                   const std::vector<std::pair<std::size_t, std::string>>& groups, const std::vector<int>& targets,
                   const std::vector<int>& open);
// The menu of a 4D group's header; `series` are the indices of its rows.
Menu group_menu(int ws, std::size_t group, const std::vector<std::size_t>& series);
// The menu of a member row of a 4D group.
Menu member_menu(int ws, std::size_t group, std::size_t member);

inline constexpr const char* kNewGroupListTip =
    "One custom group of the ticked series, its phases in temporal order - by the percent in their descriptions, "
    "else by temporal position, else by series number, else in the order they were ticked";
inline constexpr const char* kNewGroupModalityTip =
    "One custom 4D group of every series under this node, its phases in temporal order - by the percent in their "
    "descriptions, else by temporal position, else by series number";

// Draws `menu` into the open popup; the chosen entry's record goes into `out` and the whole
// context menu closes. Each entry's rectangle goes into `rects` (null: the installed record) under
// "menu {label}".
void draw_menu(const Menu& menu, Pending& out, std::map<std::string, std::array<float, 4>>* rects);
// A row's context menu, opened when `secondary` (a secondary click on the row's label) and built
// by `build` only while it is open.
void context_menu(const char* id, bool secondary, const std::function<Menu()>& build, Pending& out,
                  std::map<std::string, std::array<float, 4>>* rects);

}  // namespace qrv::app::tree
