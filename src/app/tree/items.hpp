// The item rows of structure sets and segmentation series in the data tree: the tick rule shared
// by structure and segment rows (a plain click, a Shift-click range from the last tick), the
// selection buttons that act on the ticked rows, and the destination menu listing the places
// that items can be copied or moved to. Drawing changes no data: the buttons and the menu record
// one pending item action for the end of the frame.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/actions.hpp"
#include "app/tree/context.hpp"

namespace qrv::app::tree {

// The range anchor: the container and row of the last click on any tick box.
using LastTick = std::pair<SetRef, std::size_t>;

// A click on row `row`'s tick box of container `set`: the row flips; with Shift held and the
// last tick in this very container on a row that still exists, every row between the two takes
// the clicked row's new state. The last tick becomes this row. Nothing for a row out of range.
void tick_click(std::vector<bool>& ticks, SetRef set, std::size_t row, bool shift, std::optional<LastTick>& last);

// The ascending indices of the ticked rows.
std::vector<std::size_t> ticked_list(const std::vector<bool>& ticks);

// The texts of the selection buttons for `n` ticked rows of a structure set or segmentation series.
struct SelectionTexts {
    std::string ticked;      // "{n} ticked {noun}"
    std::string copy_tip;    // "Copy the {T} into another series"
    std::string move_tip;    // "Move the {T} into another series"
    std::string remove_tip;  // "Remove the {T}"
    std::string export_tip;  // "Write the {T} as a DICOM SEG file of their own"
    std::string count;       // "{n} selected"
};
SelectionTexts selection_texts(bool seg, std::size_t n);

inline constexpr const char* kSegTickTip =
    "Show / select this segmentation\nShift-click: tick or untick the whole range from the last one";
inline constexpr const char* kRoiTickTip =
    "Show / select this structure\nShift-click: tick or untick the whole range from the last one";

// A place that items can be put: a set or series of a workspace (`ItemAction::kNew` makes a new
// one), or every phase of a 4D group, as a segmentation series per phase or into each phase's
// structure set.
struct Destination {
    struct Set {
        SetRef set;
        bool operator==(const Set&) const = default;
    };
    struct Phases {
        int ws = 0;
        std::size_t group = 0;
        bool as_structure_sets = false;
        bool operator==(const Phases&) const = default;
    };
    std::variant<Set, Phases> v;
    bool operator==(const Destination&) const = default;
};

struct DestinationEntry {
    enum class Kind { Heading, Button, Separator };
    Kind kind = Kind::Button;
    std::string label;
    std::string tip;
    std::optional<Destination> destination;  // Button
};
// Every open workspace that holds a study: its heading, its structure sets and segmentation
// series (the source excepted), the two new-set entries and two entries per 4D group that is
// not dissolved and has phases, then a separator.
std::vector<DestinationEntry> destination_entries(const TreeCtx& ctx, SetRef source);

inline constexpr const char* kPhasesTip =
    "Copies the structure onto every phase of the group as it is, in patient coordinates, with no registration. "
    "Use the propagation module when the structure should follow the motion.";

// The item action of putting `items` of `from` at `to`; `copy` false moves them.
ItemAction destination_action(const Destination& to, SetRef from, std::vector<std::size_t> items, bool copy);

// Draws the destination entries into the open menu; the clicked one, closing the menu. Each
// button's rectangle goes into `rects` (null: the installed record) under "menu {label}".
std::optional<Destination> draw_destinations(const std::vector<DestinationEntry>& entries,
                                             std::map<std::string, std::array<float, 4>>* rects);

// The selection buttons of a container's ticked rows on the current line: "Copy to", "Move to",
// "🗑" and, for a segmentation series, "💾", greyed while nothing is ticked; then "{n} selected".
// A button or a picked destination records its action in `action`.
void selection_buttons(const TreeCtx& ctx, SetRef set, const std::vector<std::size_t>& ticked,
                       std::optional<ItemAction>& action);

}  // namespace qrv::app::tree
