// The drawing calls of the views, the tool bar and the data tree: the editor's part of the viewer,
// handed to the logic.
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"

namespace qrv::app::editor {

Drawing drawing(ViewerApp& app) { return drawing(editing(app)); }

DrawingView drawing(const ViewerApp& app) { return drawing(editing(app)); }

Drawing drawing(const Editing& ctx) { return Drawing{ctx.model, ctx.struct_tools, ctx.window}; }

DrawingView drawing(const EditingView& ctx) { return DrawingView{ctx.model, ctx.struct_tools, ctx.window}; }

std::optional<std::size_t> new_roi(ViewerApp& app, int ws, std::optional<std::string> name, std::string_view roi_type) {
    return new_roi(drawing(app), ws, std::move(name), roi_type);
}

std::optional<std::pair<std::string, Rgb>> edit_roi_name(const ViewerApp& app, int ws) {
    return edit_roi_name(drawing(app), ws);
}

void undo_roi_edit(ViewerApp& app, int ws) { undo_roi_edit(drawing(app), ws); }

void draw_point(ViewerApp& app, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    draw_point(drawing(app), ws, plane, level, p);
}

void commit_draw(ViewerApp& app) { commit_draw(drawing(app)); }

std::vector<std::array<double, 3>> draw_preview(const ViewerApp& app) { return draw_preview(drawing(app)); }

void brush_step(ViewerApp& app, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p, bool first, bool alt) {
    brush_step(drawing(app), ws, plane, level, prev, p, first, alt);
}

void brush_release(ViewerApp& app, int plane) { brush_release(drawing(app), plane); }

bool nudge_step(ViewerApp& app, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p) {
    return nudge_step(drawing(app), ws, plane, level, prev, p);
}

bool pick_roi_at(ViewerApp& app, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    return pick_roi_at(drawing(app), ws, plane, level, p);
}

std::vector<std::vector<std::array<double, 3>>> interp_preview_at(const ViewerApp& app, int ws, int plane,
                                                                  std::size_t level) {
    return interp_preview_at(drawing(app), ws, plane, level);
}

void wire_click(ViewerApp& app, int ws, int plane, std::size_t level, const std::array<double, 3>& p) {
    wire_click(drawing(app), ws, plane, level, p);
}

}  // namespace qrv::app::editor
