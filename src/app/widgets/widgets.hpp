// The small controls the viewer's panels, bars and tool windows share: buttons with hover texts,
// the glyph button, the structure and name pickers and the colour swatch. Each draws into the
// current window for this frame and returns what the user did; labels go through the glyph map.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/widgets/item_ref.hpp"
#include "app/widgets/rects.hpp"

struct ImVec4;

namespace qrv::app::widgets {

// Each control below records the item it draws (rects.hpp: `record_item`) under `name`, or, inside
// an `ItemNames` scope and with `name` empty, under its label without the "##" part.

// A push button; true when clicked.
bool tip_button(std::string_view label, std::string_view tip, std::string_view name = {});
// A small button that fits inside a line of text; true when clicked.
bool small_tip_button(std::string_view label, std::string_view tip, std::string_view name = {});
// A push button, greyed out and inert while disabled; the hover text only while enabled.
bool enabled_tip_button(bool enabled, std::string_view label, std::string_view tip, std::string_view name = {});
// A push button drawn by `button` (called once, returns its click), greyed out and inert while
// disabled; its hover text is shown in both states, so it can say why it is off. It has no label
// of its own, so it records only under a `name` given.
template <class Button>
bool tip_widget(bool enabled, Button&& button, std::string_view tip, std::string_view name = {});
// A toggle-style button: selected look while `selected`; otherwise framed only under the pointer.
bool glyph_button(bool selected, std::string_view glyph, std::string_view tip, std::string_view name = {});
// A push button with no hover text; true when clicked.
bool button(std::string_view label, std::string_view name = {});
// The same, `size` points large (a zero side: fitted to the label).
bool button(std::string_view label, ImVec2 size, std::string_view name = {});
// A small button with no hover text; true when clicked.
bool small_button(std::string_view label, std::string_view name = {});
// A check box on `value`; true when clicked.
bool checkbox(std::string_view label, bool& value, std::string_view name = {});
// A selectable as wide as its text (a choice among a few on one line; `flags` are the toolkit's
// selectable flags); true when clicked.
bool chip(std::string_view label, bool selected, std::string_view name = {}, int flags = 0);
// A selectable the width of the window or the open list (`flags` are the toolkit's selectable
// flags); true when clicked.
bool selectable(std::string_view label, bool selected, std::string_view name = {}, int flags = 0);
// A selectable whose label, when wider than `room` points, is shortened in the middle with "…";
// its hover text is then the whole label. Recorded under `name` when one is given.
bool fitted_selectable(std::string_view label, bool selected, float room, std::string_view name = {});
// A menu entry, greyed out and inert while disabled; true when chosen.
bool menu_item(std::string_view label, bool enabled = true, std::string_view name = {});
// A menu of a menu bar or a submenu, greyed out while disabled; true while open, and then the
// caller ends it with the toolkit's EndMenu. It records right after it begins: while the menu is
// open, that is the open menu's title row.
bool begin_menu(std::string_view label, bool enabled = true, std::string_view name = {});
// A collapsing header (`flags` are the toolkit's tree-node flags); true while open.
bool collapsing_header(std::string_view label, int flags = 0, std::string_view name = {});
// A tree node showing `text`, its open state kept under `id` (`flags` are the toolkit's tree-node
// flags); true while open. It records under `id`'s name when it is given no name.
bool tree_node(std::string_view id, std::string_view text, int flags = 0, std::string_view name = {});
// A radio button, marked while `active`; true when clicked.
bool radio_button(std::string_view label, bool active, std::string_view name = {});
// A drop-down showing `preview` while closed; while open, `items` (called once) draws its entries
// (`flags` are the toolkit's combo flags). It records the closed button, after the list is drawn;
// true while open.
// How a text wider than its room is shortened with "…": its start kept, or its start and its end
// (so that names differing only at their end stay told apart).
enum class Fit : std::uint8_t { End, Middle };
template <class Items>
bool combo(std::string_view label, std::string_view preview, Items&& items, std::string_view name = {}, int flags = 0,
           Fit fit = Fit::End);
// Number fields that drag (`speed` per point of pointer travel) and sliders, between `lo` and `hi`
// as the toolkit's slider `flags` say, their value written with the printf-style `format`; true
// when the value changed. The width is the caller's (the toolkit's next-item width).
bool drag_double(const char* label, double& value, float speed, double lo, double hi, const char* format, int flags = 0,
                 std::string_view name = {});
bool slider_double(const char* label, double& value, double lo, double hi, const char* format, int flags = 0,
                   std::string_view name = {});
bool slider_int(const char* label, int& value, int lo, int hi, const char* format, int flags = 0,
                std::string_view name = {});
bool drag_float(const char* label, float& value, float speed, float lo, float hi, const char* format, int flags = 0,
                std::string_view name = {});
bool drag_uint(const char* label, unsigned& value, float speed, unsigned lo, unsigned hi, const char* format,
               int flags = 0, std::string_view name = {});
bool slider_float(const char* label, float& value, float lo, float hi, const char* format, int flags = 0,
                  std::string_view name = {});
// A number field one types into, its value written with `format` (`flags` are the toolkit's
// input-text flags: read-only, say); true when the value changed.
bool input_double(const char* label, double& value, const char* format, int flags = 0, std::string_view name = {});
// A bar filled to `fraction` (0..1) of `size` with `overlay` inside it (null: the percentage); it
// has no label, so it records only under a `name` given.
void progress_bar(float fraction, ImVec2 size, const char* overlay, std::string_view name = {});
// A texture drawn as an image of `size` points; recorded only under a `name` given.
void image(ImTextureID texture, ImVec2 size, std::string_view name = {});

// What a drop-down did this frame (the closed button's response, for a caller's hover text).
struct ComboResponse {
    bool hovered = false;
    bool changed = false;
};
// The structure picker: the empty choice first, then the items; a selection that is not in the
// list shows the empty choice and stays set.
ComboResponse item_picker(std::string_view id, std::optional<ItemRef>& selection,
                          std::span<const std::pair<ItemRef, std::string>> items, float width,
                          std::string_view empty_text);
// The text on the closed structure picker.
std::string item_picker_text(const std::optional<ItemRef>& selection,
                             std::span<const std::pair<ItemRef, std::string>> items, std::string_view empty_text);
// The name picker, 260 points wide; "(pick)" when the selection is unset or outside the list.
void index_picker(std::string_view id, std::optional<std::size_t>& selection, std::span<const std::string> names);
std::string index_picker_text(const std::optional<std::size_t>& selection, std::span<const std::string> names);
// A 12 × 12 point swatch opening the colour picker; true in the frame the colour changed.
bool color_swatch(std::array<std::uint8_t, 3>& rgb);
// 8-bit red, green and blue as the toolkit's colour (components 0 to 1), with opacity `alpha`.
ImVec4 colour(const std::array<std::uint8_t, 3>& rgb, float alpha = 1.0f);

// A single-line text field on a std::string of any length, with a hint shown while it is empty;
// `flags` are the toolkit's input-text flags. True when the text changed.
bool text_field(const char* id, const char* hint, std::string& text, int flags = 0, std::string_view name = {});

// Shows `tip` as the hover text of the last item while it is hovered and enabled. An item these
// widgets drew shortened with "…" keeps its whole text as the first line of any hover text given
// to it afterwards in the frame.
void tip(std::string_view tip);
// Shows `tip` as the hover text now (the caller knows its item is hovered), its lines wrapped so
// that it stays inside the program's window.
void show_tip(std::string_view tip);
// Shows `tip` as the hover text of the last item, also while it is disabled.
void tip_always(std::string_view tip);
// The hover text shown by these widgets in the current frame (empty when none), for tests.
std::string shown_tip();
// `text` (already through the glyph map) as it fits into `width` points: whole when it fits,
// otherwise its start and its end around "…", cut between characters, so labels that differ only
// at their end (file names made of UIDs) stay told apart.
std::string fit_middle(std::string_view text, float width);
// `text` (already through the glyph map) as it fits into `width` points at `size` points of the
// current font (0: the font's own size): whole when it fits, otherwise its start and "…", cut
// between characters.
std::string fit_end(std::string_view text, float width, float size = 0.0f);
// Text through the glyph map in `width` points (0 or less: the rest of the row), shortened with
// "…" when it does not fit, and then its whole text is its hover text. Noted as a drawn text
// under `name` when one is given.
void fitted_text(std::string_view s, float width = 0.0f, std::string_view name = {});
// A push button `size` points large (a zero side: fitted to the label) whose label, when wider
// than the button, is shortened with "…"; its hover text is then the whole label, then `tip`.
// Noted as a drawn text under `name` when one is given. True when clicked.
bool fitted_button(std::string_view label, ImVec2 size, std::string_view tip, std::string_view name = {});
// A label in strong text (emboldened, at the text colour's full strength); recorded only under a
// `name` given.
void strong_text(std::string_view s, std::string_view name = {});

// The texts noted under a name as of the last frame each was drawn in: the whole text, the text
// shown, the shown text's width and the room it was given (points), for the layout checks.
struct DrawnText {
    int frame = -1;
    std::string whole;
    std::string shown;
    float width = 0.0f;
    float room = 0.0f;
};
void note_text(const std::string& name, std::string_view whole, std::string_view shown, float width, float room);
const std::map<std::string, DrawnText>& drawn_texts();

// Plain text through the glyph map (no formatting); recorded only under a `name` given.
void text(std::string_view s, std::string_view name = {});
// Dimmed text through the glyph map; recorded only under a `name` given.
void weak_text(std::string_view s, std::string_view name = {});

}  // namespace qrv::app::widgets

#include <imgui.h>

namespace qrv::app::widgets {

template <class Button>
bool tip_widget(bool enabled, Button&& button, std::string_view tip, std::string_view name) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = std::forward<Button>(button)();
    if (!enabled) ImGui::EndDisabled();
    tip_always(tip);
    if (!name.empty()) record_item({}, name);
    return clicked && enabled;
}

namespace detail {
// The toolkit's drop-down under the glyph-mapped `label` and `preview`; true while open.
// The shown choice noted as a drawn text under `name` when one is given.
bool begin_combo(std::string_view label, std::string_view preview, int flags, Fit fit, std::string_view name);
}  // namespace detail

template <class Items>
bool combo(std::string_view label, std::string_view preview, Items&& items, std::string_view name, int flags, Fit fit) {
    const bool open = detail::begin_combo(label, preview, flags, fit, name);
    if (open) {
        std::forward<Items>(items)();
        ImGui::EndCombo();
    }
    record_item(label, name);
    return open;
}

}  // namespace qrv::app::widgets
