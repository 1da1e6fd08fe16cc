/*
 * Draws a text field of a given width for the tool windows.
 */
#include "app/windows/windows.hpp"

#include <string>

#include <imgui.h>

#include "app/windows/common.hpp"

namespace qrv::app::windows {

bool detail::input_text(const char* id, std::string& text, std::string_view hint, float width) {
    // A string view need not end in a null, which `c_str()` guarantees.
    const std::string h(hint);
    ImGui::SetNextItemWidth(width);
    return widgets::text_field(id, h.c_str(), text);
}

}  // namespace qrv::app::windows
