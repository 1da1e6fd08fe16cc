/*
 * Draws a text field of a given width, and carries an error from the call that stores it to the
 * call that draws it, through optionals the caller owns.
 */
#include "app/widgets/window_common.hpp"

#include <optional>
#include <string>
#include <utility>

#include <imgui.h>

#include "app/widgets/widgets.hpp"

namespace qrv::app::windows {

bool detail::input_text(const char* id, std::string& text, std::string_view hint, float width, std::string_view name) {
    // The field takes a null-terminated hint, which a string_view does not promise.
    const std::string h(hint);
    ImGui::SetNextItemWidth(width);
    return widgets::text_field(id, h.c_str(), text, 0, name);
}

void detail::report(std::optional<std::string>& error, std::optional<std::string>& message, std::string text) {
    // Copy first: the move below leaves `text` unspecified.
    message = text;
    error = std::move(text);
}

void detail::error_line(const std::optional<std::string>& error) {
    if (!error) return;
    // Red that reads on either theme: light on the dark background, dark on the light one.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Weighted brightness, green counting most: a grey background of 0.9 gives 0.9, so the dark
    // red is used.
    const bool dark = 0.2126f * bg.x + 0.7152f * bg.y + 0.0722f * bg.z < 0.5f;
    ImGui::PushStyleColor(ImGuiCol_Text, dark ? ImVec4(1.0f, 0.45f, 0.4f, 1.0f) : ImVec4(0.7f, 0.05f, 0.05f, 1.0f));
    // Position 0 wraps at the window's right edge.
    ImGui::PushTextWrapPos(0.0f);
    widgets::text("⚠ " + *error, "error");
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace qrv::app::windows
