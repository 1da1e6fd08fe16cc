/*
 * Forwards the viewer's call to the shared button helper with the viewer's own rectangles.
 */
#include "app/windows/tool_rows.hpp"

#include "app/viewer_app.hpp"

namespace qrv::app::tool_rows {

bool button(ViewerApp& app, std::string_view window, std::string_view text, bool enabled) {
    return button(app.item_rects, window, text, enabled);
}

}  // namespace qrv::app::tool_rows
