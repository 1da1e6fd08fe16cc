// The structure-set section of a study in the data tree: the header "RT structures ({})" with its
// "+" button, one row per structure set of the study (click: show or hide the active set, or make
// another active with every structure ticked), and under the active set the "All" and "None"
// buttons, "Update derived" while a derived structure is stale, the selection buttons and one row
// per structure with colour, tick, derived mark, name and point mark. Drawing changes no data; the section applies what
// its rows asked for right after.
#pragma once

#include <cstddef>
#include <string>

#include "app/structure/tools/section_state.hpp"
#include "app/tree/context.hpp"
#include "app/tree/layout.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::tree {

inline constexpr const char* kNewSetTip = "New: an empty RT structure set, drawn on the displayed image series";
inline constexpr const char* kNewSetNotOnScreenTip =
    "Display this study's images first - a new set is drawn on the series on screen";
inline constexpr const char* kUpdateDerivedTip =
    "Re-run the recipe of every derived structure here whose operands have changed";

// "{🔒 }{name} ({count}){suffix}" of a set row; the name is the label, else the file name.
std::string set_row_text(const rtstruct::StructureSet& set, const std::string& count, const std::string& suffix);
// The name button's text: "{name}  [{type}]", or the name alone without a type.
std::string roi_row_text(const rtstruct::Roi& roi);
// The point mark of a point structure with a point: "🎯" for "ISOCENTER", else "✱"; with its hover
// text "{description}\n{x:.1f}, {y:.1f}, {z:.1f} mm". Nothing for other structures.
struct PointMark {
    std::string mark;
    std::string tip;
};
std::optional<PointMark> point_mark(const rtstruct::Roi& roi);
// The hover text of a structure's derived-status mark.
std::string derived_tip(structedit::DerivedStatus status);

// Saves set `k` of the workspace as a template under its label: "Saved '{}' as a template of {}
// structure(s), in {}." as the notice, "Could not save the template: {:#}" as the status.
void save_template(const TreeCtx& ctx, int ws, std::size_t k);
// Adds the structures of template `name` that set `k` lacks; a locked set adds nothing.
void apply_template(const TreeCtx& ctx, int ws, std::size_t k, const std::string& name);
// Flips the lock of set `k` (when it exists); the change counter rises in either case.
void toggle_lock(const TreeCtx& ctx, int ws, std::size_t k);

void structures_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node,
                        bool on_screen);

}  // namespace qrv::app::tree
