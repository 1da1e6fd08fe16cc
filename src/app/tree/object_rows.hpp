// What the object sections of the data tree share: the outputs their rows record, the row widget
// of dose and plan rows, the object row menu ("✏ Rename", "🗑 Remove"), the warning colours, and
// the record of the texts they drew (for scripted checks).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include <imgui.h>

#include "app/model/actions.hpp"
#include "app/tree/context.hpp"
#include "app/tree/rows.hpp"

namespace qrv::app::tree {

// The rename, removal and focus outputs of a section's rows in one frame.
struct ObjectOutputs {
    std::optional<rename::RenameTarget> rename;
    std::optional<ObjectRemoval> removal;
    std::optional<rename::RenameTarget> focus;
};
// Moves the outputs into the viewer's rename request, pending removal and focused row.
void commit(const TreeCtx& ctx, ObjectOutputs& out);

// A selectable row label, highlighted when `current` and `on`, dimmed when `current` and not `on`,
// with its hover text and, when `focused`, the keyboard mark.
RowResponse object_series_row(const std::string& text, bool current, bool on, bool focused, const std::string& tip);

// The object row menu of a row whose secondary click is `secondary`: "✏ Rename" records the
// target's rename, "🗑 Remove" the removal; either closes the menu.
void object_row_menu(const TreeCtx& ctx, bool secondary, const rename::RenameTarget& target, ObjectRemoval removal,
                     ObjectOutputs& out);

// Whether the viewer's visuals are dark: its theme, or for the system's theme the window background.
bool dark_visuals(const TreeCtx& ctx);
// Orange (240, 120, 60) on dark visuals, (176, 56, 8) on light ones.
std::array<int, 3> abnormal_colour(const TreeCtx& ctx);
// Amber (240, 190, 60) on dark visuals, (146, 98, 0) on light ones.
std::array<int, 3> warning_colour(const TreeCtx& ctx);
std::array<int, 3> warning_colour(settings::Theme theme);

// One named item an object section drew: its text, whether it was dimmed, its colour when drawn
// in one of its own.
struct DrawnText {
    std::string text;
    bool weak = false;
    std::optional<std::array<int, 3>> colour;
    std::string shown;  // as drawn: through the glyph map and, for a fitted row, cut to its room
};
// Records the last item's rectangle in the viewer's item rectangles and its text under `name`.
void mark(const TreeCtx& ctx, const std::string& name, std::string text, bool weak = false,
          std::optional<std::array<int, 3>> colour = std::nullopt);
// The same for a row whose rectangle is `r` (a node's title).
void mark(const TreeCtx& ctx, const std::string& name, std::string text, const RowResponse& r, bool weak = false);
// The items recorded in the current frame (empty after a frame that recorded none).
std::map<std::string, DrawnText> object_texts();

}  // namespace qrv::app::tree
