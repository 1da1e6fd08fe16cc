/*
 * Wraps ImGui's items so that labels are mapped to drawable glyphs, hover texts are shown and
 * rectangles are recorded in one call. Most controls go through `recorded`; those that cut their
 * text measure it with `fit_end` or `fit_middle` and then call `shortened_item`, so that the whole
 * text appears on hover. Hover and record both refer to ImGui's last item, which makes the order
 * of calls within a control matter. The last hover text, the last shortened item and the noted
 * texts are kept between calls, each stamped with its frame.
 */
#include "app/widgets/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/widgets/glyphs.hpp"

namespace qrv::app::widgets {

namespace {

// The latest hover text as the caller gave it, before glyph mapping; it counts only in the frame
// stored beside it.
std::string g_tip;
int g_tip_frame = -1;

// The whole text of the item last drawn shortened in this frame, and its rectangle: a hover text
// its caller gives that item afterwards keeps the whole text as its first line, so a row's hover
// names the row before it says more.
struct Shortened {
    std::string whole;
    ImVec2 min{}, max{};
    int frame = -1;
};
Shortened g_shortened;

// The rectangle and frame stand in for an identity. Exact comparison works because both sides are
// read from the same item's rectangle.
bool on_shortened_item() {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    return g_shortened.frame == ImGui::GetFrameCount() && g_shortened.min.x == lo.x && g_shortened.min.y == lo.y &&
           g_shortened.max.x == hi.x && g_shortened.max.y == hi.y;
}

void tip_if_hovered(std::string_view tip, ImGuiHoveredFlags flags = 0) {
    if (tip.empty() || !ImGui::IsItemHovered(flags)) return;
    std::string whole(tip);
    // If "Left kidney" was drawn cut and its caller adds "Click to edit", the hover shows both on
    // separate lines. The `starts_with` test keeps the whole text from appearing twice when it is
    // the hover text itself or already begins it.
    if (on_shortened_item() && !whole.starts_with(g_shortened.whole)) whole = g_shortened.whole + "\n" + whole;
    show_tip(whole);
}

// Marks the last item as drawn shortened from `whole`, and shows `whole` as its hover text.
void shortened_item(std::string_view whole, ImGuiHoveredFlags flags = 0) {
    // Stored before the hover text is shown, so that `tip_if_hovered` compares with this item's
    // text and not an earlier one's.
    g_shortened =
        Shortened{std::string(whole), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetFrameCount()};
    tip_if_hovered(whole, flags);
}

}  // namespace

void show_tip(std::string_view tip) {
    // Replaces a hover text given earlier in the frame, as the toolkit's own does; its lines wrap
    // at forty characters' width, or at the program window's when that is narrower.
    ImGui::BeginTooltipEx(ImGuiTooltipFlags_OverridePreviousTooltip, ImGuiWindowFlags_None);
    const float pad = ImGui::GetStyle().WindowPadding.x;
    // In a program window narrower than forty characters, the padding is taken off four times to
    // leave a margin.
    const float room = std::min(40.0f * ImGui::GetFontSize(), ImGui::GetMainViewport()->WorkSize.x - 4.0f * pad);
    // The wrap width never falls below one character's height, even when `room` comes out negative
    // in a tiny window.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(room, ImGui::GetFontSize()));
    const std::string m = glyphs::map(tip);
    ImGui::TextUnformatted(m.c_str(), m.c_str() + m.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    g_tip = tip;
    g_tip_frame = ImGui::GetFrameCount();
}

void tip(std::string_view t) { tip_if_hovered(t); }

// A hover text from an earlier frame counts as none.
std::string shown_tip() { return g_tip_frame == ImGui::GetFrameCount() ? g_tip : std::string(); }

void text(std::string_view s, std::string_view name) {
    const std::string m = glyphs::map(s);
    ImGui::TextUnformatted(m.c_str(), m.c_str() + m.size());
    if (!name.empty()) record_item({}, name);
}

void weak_text(std::string_view s, std::string_view name) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    // Called without the name, so the item is recorded once, below.
    text(s);
    ImGui::PopStyleColor();
    if (!name.empty()) record_item({}, name);
}

namespace {

// ImGui edits the string's own storage. When it needs more room it calls back here, and `Buf` must
// be pointed at the storage again because `resize` may have moved it.
int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

}  // namespace

bool text_field(const char* id, const char* hint, std::string& text, int flags, std::string_view name) {
    // Starts with some room, so that short entries do not make the string grow at each character.
    if (text.capacity() < 64) text.reserve(64);
    // The size passed counts the terminating zero, hence one more than the capacity. The callback
    // flag is added to the caller's flags because without it the text could not outgrow that size.
    const bool changed = ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                                                  flags | ImGuiInputTextFlags_CallbackResize, resize_callback, &text);
    record_item(id, name);
    return changed;
}

// ImGui reports a disabled item as not hovered unless this flag is given.
void tip_always(std::string_view tip) { tip_if_hovered(tip, ImGuiHoveredFlags_AllowWhenDisabled); }

bool tip_button(std::string_view label, std::string_view tip, std::string_view name) {
    const bool clicked = ImGui::Button(glyphs::map(label).c_str());
    tip_if_hovered(tip);
    record_item(label, name);
    return clicked;
}

bool small_tip_button(std::string_view label, std::string_view tip, std::string_view name) {
    const bool clicked = ImGui::SmallButton(glyphs::map(label).c_str());
    tip_if_hovered(tip);
    record_item(label, name);
    return clicked;
}

// A disabled button is still recorded but shows no hover text and returns false. `tip_always`,
// called right after it, can give it one.
bool enabled_tip_button(bool enabled, std::string_view label, std::string_view tip, std::string_view name) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(glyphs::map(label).c_str());
    record_item(label, name);
    if (!enabled) {
        ImGui::EndDisabled();
        return false;
    }
    tip_if_hovered(tip);
    return clicked;
}

bool glyph_button(bool selected, std::string_view glyph, std::string_view tip, std::string_view name) {
    const std::string label = glyphs::map(glyph);
    // The last argument leaves the part after "##" out of the measurement, as it is not drawn.
    const ImVec2 text_size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    // An explicit size is needed because a selectable would otherwise stretch across the rest of
    // the row.
    const bool clicked = ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_None,
                                           ImVec2(text_size.x + pad.x, text_size.y + pad.y));
    tip_if_hovered(tip);
    record_item(glyph, name);
    return clicked;
}

namespace {

// Draws one toolkit item by `draw` (handed the glyph-mapped label) and records it.
template <class Draw>
bool recorded(std::string_view label, std::string_view name, Draw&& draw) {
    // The mapped copy lives here so that the pointer given to `draw` stays valid during the call.
    // The record takes the unmapped label, so names do not depend on the private-use codes.
    const std::string m = glyphs::map(label);
    const bool r = std::forward<Draw>(draw)(m.c_str());
    record_item(label, name);
    return r;
}

}  // namespace

bool button(std::string_view label, std::string_view name) {
    return recorded(label, name, [](const char* m) { return ImGui::Button(m); });
}

bool button(std::string_view label, ImVec2 size, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::Button(m, size); });
}

bool small_button(std::string_view label, std::string_view name) {
    return recorded(label, name, [](const char* m) { return ImGui::SmallButton(m); });
}

bool checkbox(std::string_view label, bool& value, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::Checkbox(m, &value); });
}

bool chip(std::string_view label, bool selected, std::string_view name, int flags) {
    return recorded(label, name, [&](const char* m) {
        const ImVec2 size = ImGui::CalcTextSize(m, nullptr, true);
        const float room = ImGui::GetContentRegionAvail().x;
        // With less than a point left there is nothing sensible to fit into, so the chip keeps its
        // natural size.
        if (size.x <= room || room < 1.0f) return ImGui::Selectable(m, selected, flags, size);
        // Wider than the rest of the row: shortened with "…" to fit it and whole on hover. The
        // item keeps its label (so its identity, which its menus and state hang on) with the
        // label's text made invisible, and the shortened text is drawn over it.
        const std::string_view whole(m);
        const std::string shown = fit_end(whole.substr(0, whole.find("##")), room);
        ImVec2 at = ImGui::GetCursorScreenPos();
        // Text drawn by hand misses ImGui's baseline shift, so it is added here; otherwise a chip
        // beside framed items would sit too high.
        at.y += ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset;
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        const bool clicked = ImGui::Selectable(m, selected, flags, ImVec2(room, size.y));
        ImGui::PopStyleColor();
        // Follows the `PopStyleColor`, since the colour in force before it is fully transparent.
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), shown.c_str(),
                                            shown.c_str() + shown.size());
        // Takes the label without its hidden id and before mapping; `show_tip` maps it itself.
        shortened_item(label.substr(0, label.find("##")));
        return clicked;
    });
}

bool selectable(std::string_view label, bool selected, std::string_view name, int flags) {
    return recorded(label, name, [&](const char* m) { return ImGui::Selectable(m, selected, flags); });
}

bool fitted_selectable(std::string_view label, bool selected, float room, std::string_view name) {
    const std::string whole = glyphs::map(label);
    // A `room` of zero or less counts as one point, so the text shrinks to about "…".
    const std::string shown = fit_middle(whole, std::max(room, 1.0f));
    const bool clicked = ImGui::Selectable(shown.c_str(), selected);
    record_item(label, name);
    if (shown != whole) shortened_item(label);
    return clicked;
}

bool menu_item(std::string_view label, bool enabled, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::MenuItem(m, nullptr, false, enabled); });
}

bool begin_menu(std::string_view label, bool enabled, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::BeginMenu(m, enabled); });
}

bool collapsing_header(std::string_view label, int flags, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::CollapsingHeader(m, flags); });
}

bool tree_node(std::string_view id, std::string_view text, int flags, std::string_view name) {
    const std::string shown = glyphs::map(text);
    // The identity comes from `id` and the shown text is a separate argument, so the text may
    // change without losing the node's open state. The text goes through "%s" so that a percent
    // sign in it is not read as a format.
    return recorded(id, name, [&](const char* m) { return ImGui::TreeNodeEx(m, flags, "%s", shown.c_str()); });
}

bool radio_button(std::string_view label, bool active, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::RadioButton(m, active); });
}

bool detail::begin_combo(std::string_view label, std::string_view preview, int flags, Fit fit, std::string_view name) {
    // The shown choice fits the box: shortened with "…" when longer, and whole on hover.
    const std::string whole = glyphs::map(preview);
    // The space for text is the box without its side padding and without the square arrow button.
    // A box 200 wide with padding 4 and a frame height of 20 leaves 172.
    float room = ImGui::CalcItemWidth() - ImGui::GetStyle().FramePadding.x * 2.0f;
    if (!(flags & ImGuiComboFlags_NoArrowButton)) room -= ImGui::GetFrameHeight();
    room = std::max(room, 1.0f);
    // With the preview switched off nothing is shown, so the text is not cut and no hover text
    // follows.
    const std::string shown = (flags & ImGuiComboFlags_NoPreview) ? whole
                              : fit == Fit::Middle                ? fit_middle(whole, room)
                                                                  : fit_end(whole, room);
    if (!name.empty())
        note_text(std::string(name), whole, shown, ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size()).x,
                  room);
    const bool open = ImGui::BeginCombo(glyphs::map(label).c_str(), shown.c_str(), flags);
    // While the list is open, the last item is no longer the box, so the hover text is given only
    // to a closed one. When this returns true, the caller has to end the combo.
    if (!open && shown != whole) shortened_item(preview);
    return open;
}

namespace {

// A drag field over a value of the toolkit's data `type`.
template <class T>
bool drag_scalar(const char* label, ImGuiDataType type, T& value, float speed, T lo, T hi, const char* format,
                 int flags, std::string_view name) {
    // ImGui reads the value and both limits through untyped pointers, so `type` must describe
    // exactly the type `T`.
    return recorded(label, name,
                    [&](const char* m) { return ImGui::DragScalar(m, type, &value, speed, &lo, &hi, format, flags); });
}

}  // namespace

bool drag_double(const char* label, double& value, float speed, double lo, double hi, const char* format, int flags,
                 std::string_view name) {
    return drag_scalar(label, ImGuiDataType_Double, value, speed, lo, hi, format, flags, name);
}

bool slider_double(const char* label, double& value, double lo, double hi, const char* format, int flags,
                   std::string_view name) {
    return recorded(label, name, [&](const char* m) {
        return ImGui::SliderScalar(m, ImGuiDataType_Double, &value, &lo, &hi, format, flags);
    });
}

bool slider_int(const char* label, int& value, int lo, int hi, const char* format, int flags, std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::SliderInt(m, &value, lo, hi, format, flags); });
}

bool drag_float(const char* label, float& value, float speed, float lo, float hi, const char* format, int flags,
                std::string_view name) {
    return recorded(label, name,
                    [&](const char* m) { return ImGui::DragFloat(m, &value, speed, lo, hi, format, flags); });
}

bool drag_uint(const char* label, unsigned& value, float speed, unsigned lo, unsigned hi, const char* format, int flags,
               std::string_view name) {
    return drag_scalar(label, ImGuiDataType_U32, value, speed, lo, hi, format, flags, name);
}

bool slider_float(const char* label, float& value, float lo, float hi, const char* format, int flags,
                  std::string_view name) {
    return recorded(label, name, [&](const char* m) { return ImGui::SliderFloat(m, &value, lo, hi, format, flags); });
}

bool input_double(const char* label, double& value, const char* format, int flags, std::string_view name) {
    return recorded(label, name, [&](const char* m) {
        // The two null steps leave out the minus and plus buttons.
        return ImGui::InputScalar(m, ImGuiDataType_Double, &value, nullptr, nullptr, format, flags);
    });
}

void progress_bar(float fraction, ImVec2 size, const char* overlay, std::string_view name) {
    ImGui::ProgressBar(fraction, size, overlay);
    if (!name.empty()) record_item({}, name);
}

void image(ImTextureID texture, ImVec2 size, std::string_view name) {
    ImGui::Image(texture, size);
    if (!name.empty()) record_item({}, name);
}

// A selection that is not among the items reads as `empty_text`, the same as no selection; the
// selection itself is left alone.
std::string item_picker_text(const std::optional<ItemRef>& selection,
                             std::span<const std::pair<ItemRef, std::string>> items, std::string_view empty_text) {
    if (selection)
        for (const auto& [key, name] : items)
            if (key == *selection) return name;
    return std::string(empty_text);
}

ComboResponse item_picker(std::string_view id, std::optional<ItemRef>& selection,
                          std::span<const std::pair<ItemRef, std::string>> items, float width,
                          std::string_view empty_text) {
    ComboResponse r;
    // The leading "##" keeps the id out of sight while still identifying the box.
    const std::string label = "##" + std::string(id);
    const std::string preview = glyphs::map(item_picker_text(selection, items, empty_text));
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(label.c_str(), preview.c_str());
    // Asked only while closed, when the last item is still the box.
    if (!open) r.hovered = ImGui::IsItemHovered();
    if (open) {
        // The first entry clears the selection. Choosing it when nothing is selected is not
        // reported as a change.
        if (ImGui::Selectable(glyphs::map(empty_text).c_str(), !selection) && selection) {
            selection.reset();
            r.changed = true;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& [key, name] = items[i];
            const bool sel = selection && *selection == key;
            // The index becomes part of the identity, so items with equal names stay separate
            // entries.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(glyphs::map(name).c_str(), sel) && !sel) {
                selection = key;
                r.changed = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return r;
}

std::string index_picker_text(const std::optional<std::size_t>& selection, std::span<const std::string> names) {
    // An index past the end, as after the list has shrunk, reads like no selection.
    if (selection && *selection < names.size()) return names[*selection];
    return "(pick)";
}

void index_picker(std::string_view id, std::optional<std::size_t>& selection, std::span<const std::string> names) {
    const std::string label = "##" + std::string(id);
    ImGui::SetNextItemWidth(260.0f);
    if (ImGui::BeginCombo(label.c_str(), glyphs::map(index_picker_text(selection, names)).c_str())) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            // An empty selection compares unequal to every index, so no entry is marked then.
            if (ImGui::Selectable(glyphs::map(names[i]).c_str(), selection == i)) selection = i;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

bool color_swatch(std::array<std::uint8_t, 3>& rgb) {
    // The array's address is the identity, so several swatches can stand in one window. The array
    // must not move while its picker is open, or the popup is no longer found. Opening and drawing
    // the popup both happen under this id.
    ImGui::PushID(&rgb);
    const ImVec4 shown = colour(rgb);
    float col[3] = {shown.x, shown.y, shown.z};
    if (ImGui::ColorButton("##swatch", shown, ImGuiColorEditFlags_NoAlpha, ImVec2(12.0f, 12.0f)))
        ImGui::OpenPopup("##picker");
    tip_if_hovered("Click to change the colour");
    bool changed = false;
    if (ImGui::BeginPopup("##picker")) {
        changed = ImGui::ColorPicker3("##pick", col, ImGuiColorEditFlags_NoAlpha);
        ImGui::EndPopup();
    }
    // Written back only after an edit. Each channel is clamped and rounded to the nearest step:
    // 0.5 gives 127.5 and is stored as 128.
    if (changed)
        for (int k = 0; k < 3; ++k)
            rgb[static_cast<std::size_t>(k)] =
                static_cast<std::uint8_t>(std::lround(std::clamp(col[k], 0.0f, 1.0f) * 255.0f));
    ImGui::PopID();
    return changed;
}

// Maps 0 to 255 onto 0 to 1; `color_swatch` does the reverse.
ImVec4 colour(const std::array<std::uint8_t, 3>& rgb, float alpha) {
    return ImVec4(static_cast<float>(rgb[0]) / 255.0f, static_cast<float>(rgb[1]) / 255.0f,
                  static_cast<float>(rgb[2]) / 255.0f, alpha);
}

namespace {

// The most characters of `text` that fit into `width` as measured, kept as `head` of them from the
// start and `tail` from the end around "…" (`split` chooses the two from the count kept).
template <class Measure, class Split>
std::string fit_with(std::string_view text, float width, Measure&& wide, Split&& split) {
    if (wide(text) <= width) return std::string(text);
    // Character starts (UTF-8 lead bytes), then a binary search on the count kept.
    std::vector<std::size_t> starts;
    // Bytes of the form 10xxxxxx continue a character, so cutting at the collected positions never
    // splits one: "aé" is three bytes with starts 0 and 1.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    const std::size_t n = starts.size();
    auto shortened = [&](std::size_t keep) {
        // `split` must return two counts that add up to `keep`. Keeping 5 of "abcdefgh" in the
        // middle style gives 3 and 2, hence "abc…gh".
        const auto [head, tail] = split(keep);
        std::string out(text.substr(0, head < n ? starts[head] : text.size()));
        out += "\u2026";
        if (tail > 0) out += text.substr(starts[n - tail]);
        return out;
    };
    // The whole text is already known to be too wide, so at most `n - 1` characters are kept. The
    // search assumes that keeping more characters never makes the result narrower.
    std::size_t lo = 0, hi = n > 0 ? n - 1 : 0;  // `lo` characters always fit (none at worst)
    while (lo < hi) {
        // Rounding up guarantees progress: with `lo` 3 and `hi` 4 it tries 4, whereas rounding
        // down would try 3 again and never finish.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (wide(shortened(mid)) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    // If not even "…" fits, it is returned all the same, so the result can be wider than `width`.
    return shortened(lo);
}

std::map<std::string, DrawnText>& texts() {
    static std::map<std::string, DrawnText> t;
    return t;
}

}  // namespace

std::string fit_middle(std::string_view text, float width) {
    const auto wide = [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; };
    // One more character at the start than at the end.
    return fit_with(text, width, wide, [](std::size_t keep) { return std::pair{(keep + 1) / 2, keep / 2}; });
}

std::string fit_end(std::string_view text, float width, float size) {
    ImFont* font = ImGui::GetFont();
    // A positive `size` measures for text drawn at another size than the current one. The huge
    // limit and zero wrap width below keep the measurement on one unbroken line.
    const float at = size > 0.0f ? size : ImGui::GetFontSize();
    const auto wide = [&](std::string_view t) {
        return font->CalcTextSizeA(at, 1.0e9f, 0.0f, t.data(), t.data() + t.size()).x;
    };
    return fit_with(text, width, wide, [](std::size_t keep) { return std::pair{keep, std::size_t{0}}; });
}

void note_text(const std::string& name, std::string_view whole, std::string_view shown, float width, float room) {
    // One entry per name, overwritten by each later drawing; names no longer drawn stay with their
    // old frame number.
    DrawnText& t = texts()[name];
    t.frame = ImGui::GetFrameCount();
    t.whole = whole;
    t.shown = shown;
    t.width = width;
    t.room = room;
}

const std::map<std::string, DrawnText>& drawn_texts() { return texts(); }

void fitted_text(std::string_view s, float width, std::string_view name) {
    const std::string whole = glyphs::map(s);
    // A `width` of zero or less means the rest of the row, taken as at least one point.
    const float room = width > 0.0f ? width : std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const std::string shown = fit_end(whole, room);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    if (shown != whole) shortened_item(s);
    if (!name.empty()) {
        record_item({}, name);
        note_text(std::string(name), whole, shown, ImGui::CalcTextSize(shown.c_str()).x, room);
    }
}

bool fitted_button(std::string_view label, ImVec2 size, std::string_view tip, std::string_view name) {
    const std::string whole = glyphs::map(label);
    // The padding on both sides is not available to the text: a width of 100 with padding 4 leaves
    // 92. Without a positive width the room is the label's own, so it is not cut.
    const float room = size.x > 0.0f ? std::max(1.0f, size.x - 2.0f * ImGui::GetStyle().FramePadding.x)
                                     : ImGui::CalcTextSize(whole.c_str()).x;
    const std::string shown = fit_end(whole, room);
    // The whole label is the button's identity, so it stays the same button however it is cut.
    const bool clicked = ImGui::Button((shown + "###" + whole).c_str(), size);
    // Has to come before the caller's hover text: `tip_if_hovered` then finds the button marked as
    // shortened and puts the whole label first. In the other order the label would replace the
    // caller's text.
    if (shown != whole) shortened_item(label);
    tip_if_hovered(tip);
    record_item(label, name);
    if (!name.empty()) note_text(std::string(name), whole, shown, ImGui::CalcTextSize(shown.c_str()).x, room);
    return clicked;
}

void strong_text(std::string_view s, std::string_view name) {
    // The face has no bold cut: the text is drawn again a point to the right, which reads as
    // bold and keeps the line's alignment with the framed items beside it.
    const std::string m = glyphs::map(s);
    ImGui::TextUnformatted(m.c_str(), m.c_str() + m.size());
    const ImVec2 at = ImGui::GetItemRectMin();
    // Drawing into the window's list creates no item, so the record below still gets the rectangle
    // of the first text.
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + 1.0f, at.y), ImGui::GetColorU32(ImGuiCol_Text), m.c_str(),
                                        m.c_str() + m.size());
    if (!name.empty()) record_item({}, name);
}

}  // namespace qrv::app::widgets
