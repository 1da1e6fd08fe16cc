// The context menus of structure sets, segmentation series and their items as lists of entries:
// the set menu (rename, connect to an image series, copy or move to another workspace, export,
// remove), a structure set's header menu (templates and the lock before it), the item menu of
// structures and segments (rename, copy and move to any destination, combine, DVH, mapping,
// export, remove) and a structure row's own entries before it. Building a menu changes nothing;
// a chosen entry records one set action, item action or row request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tree/context.hpp"
#include "app/tree/menus.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::tree {

inline constexpr const char* kExportSeriesTip = "Write this series as one DICOM Segmentation file";
inline constexpr const char* kUnboundTip =
    "Tie the segmentation to no image series. It shows on every image of the same frame of reference - every phase "
    "of a 4D study, say - resampled onto whichever is displayed.";
inline constexpr const char* kSaveTemplateTip =
    "The names, types, colours and recipes - not the geometry. Saved under the set's own label, in the templates "
    "folder";
inline constexpr const char* kApplyTemplateTip =
    "Create the structures of this template that are not here yet, with their types, colours and recipes. Nothing "
    "already in the set is touched";
inline constexpr const char* kLockTip =
    "Make this set read-only: no drawing, no new structures, nothing removed. It is written out as an approved "
    "structure set, and it is a guard against a slip of the hand, not a signature - anyone here can unlock it again";
inline constexpr const char* kUnlockTip = "Allow this set to be edited again";
inline constexpr const char* kCombineTip =
    "Open the structure-algebra window with these as its operands - union, intersection, subtraction, margins";
inline constexpr const char* kDvhTip =
    "Open the dose-volume histogram window with these structures against the loaded dose";
inline constexpr const char* kMapTip =
    "Open the propagation module with these structures picked, to carry them through the active registration - "
    "rigid or deformable, landing as contours or as masks";
inline constexpr const char* kExportItemsTip = "Writes just these segments, as a SEG series of their own";

// The label of one image series in the Connect submenu: "{mark} {description} {modality} ({slices} sl.)".
std::string connect_label(const loader::SeriesInfo& s, bool current);

// The menu of a whole set (both kinds).
Menu set_menu(const TreeCtx& ctx, SetRef set);
// A structure set's header menu: "🏷 Template" with the saved `templates`, "🔒 Lock" or "🔓 Unlock",
// a separator, then the set menu.
Menu set_header_menu(const TreeCtx& ctx, SetRef set, const std::vector<std::string>& templates);

// What the item menu acts on: every ticked item when the right-clicked one is one of two or more
// ticked, else the right-clicked item alone.
struct ItemSubject {
    std::vector<std::size_t> items;
    std::string label;  // "the {n} ticked structures|segments" or "'{name}'"
};
ItemSubject item_subject(bool seg, std::size_t index, const std::string& name, const std::vector<std::size_t>& ticked);

// The destination entries as menu entries recording the copy or move of `items` of `source`.
Menu destination_menu(const TreeCtx& ctx, SetRef source, const std::vector<std::size_t>& items, bool copy);
// The item menu of structure or segment `index` of `source`.
Menu item_menu(const TreeCtx& ctx, SetRef source, std::size_t index, const std::string& name,
               const std::vector<std::size_t>& ticked);
// A structure row's menu: its editor, crosshair and point entries, a separator, the item menu.
Menu roi_row_menu(const TreeCtx& ctx, SetRef source, std::size_t index, const rtstruct::Roi& roi,
                  const std::vector<std::size_t>& ticked);

}  // namespace qrv::app::tree
