// The three bars of the main window: the menu bar with its six menus (File, View, Modules, Tools,
// Settings, Help) and the requests it applies after it is drawn, the tool bar (display window and
// its presets, 3D buttons, crosshair and sync switches, the reset of every view, the drawing tools)
// and the status bar (cursor, stored value and dose of every open workspace).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chrome/context.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "store/gfx.hpp"

namespace qrv::app::chrome {

// ---- menus and popups ----
// The key presses of this frame after Escape has closed the innermost open menu or popup: the
// presses without that Escape when it did, unchanged otherwise.
std::vector<int> escape_to_popup(const std::vector<int>& presses);
// Gives popups, menus and hover texts an opaque background (the themes' own is translucent).
void opaque_popups();

// ---- menu bar ----
// Draws the six menus into the current panel; the menus record their requests in `req`.
void menu_bar(const Menus& ctx, MenuRequests& req);
// One row of the Help menu: a heading, a weak line, or a separator (empty text).
struct HelpRow {
    enum class Kind { Heading, Line, Separator };
    Kind kind = Kind::Line;
    std::string text;
};
// The Help menu's rows, top to bottom.
const std::vector<HelpRow>& help_rows();
// The Graphics backend sub-menu's status line: the backend of this run (`active`, when the window
// layer knows it), else the one the environment names, else the one chosen in the settings.
std::string backend_status_line(const std::optional<gfx::Backend>& active, gfx::Backend chosen);
// The MCP server sub-menu's first line for the server program at `server` (a regular file, or a
// link to one, counts as installed).
std::string mcp_install_line(const std::filesystem::path& server);

// ---- what the Tools menu's openers start from ----
// Structure details: the reference workspace after w (cyclic A, B, C, D, A; A counts as open) when
// it holds a study; nothing otherwise, and nothing for w = A without another open workspace.
std::optional<int> details_reference(const Model& model, int w);
// Transfer by relationship: the destination, the first open of B, C and D, else A.
int transfer_destination(const Model& model);
// The position among the workspace's structure candidates of the first whose name, lower-cased,
// contains "heart" or "herz".
std::optional<std::size_t> heart_reference(const Model& model, int ws);

// ---- tool bar ----
struct CtPreset {
    std::string_view name;
    float centre = 0.0f;
    float width = 0.0f;
};
inline constexpr std::array<CtPreset, 12> CT_PRESETS{{{"Brain", 40.0f, 80.0f},
                                                      {"Subdural", 75.0f, 215.0f},
                                                      {"Stroke", 32.0f, 8.0f},
                                                      {"Head/Neck soft tissue", 50.0f, 350.0f},
                                                      {"Temporal bone", 600.0f, 2800.0f},
                                                      {"Lungs", -600.0f, 1500.0f},
                                                      {"Mediastinum", 50.0f, 350.0f},
                                                      {"Abdomen", 50.0f, 400.0f},
                                                      {"Liver", 30.0f, 150.0f},
                                                      {"Spine soft tissue", 50.0f, 250.0f},
                                                      {"Bone", 400.0f, 1800.0f},
                                                      {"Angio (CTA)", 170.0f, 600.0f}}};
// Whether the CT presets fit the image the window fields speak for: one in HU (or none shown).
bool ct_presets_apply(const Model& model);
// The closed drop-down's text; forgets the remembered preset once the window differs from it.
// For an image in another unit, "Window ({unit})": the drop-down then offers the full range only.
std::string preset_text(const Bars& ctx);
// The value scale of the image the window fields speak for (the active workspace's, else the
// first open one with a volume; 1 without any), and a preset's window in stored steps.
double window_scale(const Model& model);
std::pair<float, float> preset_window(const CtPreset& p, double scale);
// "Full range": the window over the value range of the chosen workspace's volume; false (and
// nothing changed) when no workspace qualifies.
bool full_range(const Bars& ctx);
// "⟲": fit zoom, clear pan and caches of every view, cursors to the volume centres.
void reset_all_views(const Bars& ctx);
// The tool bar's right-hand label: "{letter}: {patient, ^ as blanks} {study date}" joined by three blanks.
std::string workspace_label(const Model& model);
// Whether workspace ws gets a "3D" button, and whether it is enabled.
struct D3Button {
    bool shown = false;
    bool enabled = false;
};
D3Button d3_button(const Bars& ctx, int ws);
// Draws the tool bar's row into the current panel.
void top_bar(const Bars& ctx);

// ---- drawing tools ----
struct DrawToolRow {
    std::string_view glyph;
    std::string_view name;
    std::string_view tip;
    int value = 0;
    std::string_view hint;
};
extern const std::array<DrawToolRow, 9> DRAW_TOOLS;
// The row of a tool value 1 to 9, or nothing.
const DrawToolRow* tool_row(int value);
// The workspace the tools act on: `active_slot` when it holds a volume, else first_volume_slot.
int tool_target(const Model& model);
// Draws "✏ Draw structure" and, unfolded, the tools and their settings.
void draw_tools(const Bars& ctx);

// ---- status bar ----
struct StatusItem {
    enum class Kind { Weak, Mono, Separator, Hint };
    Kind kind = Kind::Mono;
    std::string text;
    // Shortened first when the line is too long (the positions; values and doses stay whole).
    bool yields = false;
    // "{letter} position", "{letter} value" or "{letter} dose": the drawn text's name after "status/".
    std::string name;
};
// The voxel position the status bar describes for workspace ws: with a drawing tool in hand and
// the pointer over one of the workspace's views, the point under the pointer; otherwise where the
// three slices shown meet (the crosshair, with the slice of a view scrolled away from it).
std::array<double, 3> status_point(const Bars& ctx, int ws);
// What the status bar shows, left to right (the "?" hint last, with its hover text). A value on
// a plane that no slice of the series filled reads "gap: no slice".
std::vector<StatusItem> status_items(const Bars& ctx);
// Rounds a cursor coordinate to a voxel index: halves away from zero, saturating, NaN to 0.
std::int64_t voxel_index(double x);
// Draws the status bar's row into the current panel.
void status_bar(const Bars& ctx);

}  // namespace qrv::app::chrome
