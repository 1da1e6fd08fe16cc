// The editor's drawing logic over its context: the parts of `editor::Editing` that strokes, the
// brush, nudge and live wire read and write.
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"

namespace qrv::app::editor {

Drawing drawing(const Editing& ctx) { return Drawing{ctx.model, ctx.struct_tools, ctx.window}; }

DrawingView drawing(const EditingView& ctx) { return DrawingView{ctx.model, ctx.struct_tools, ctx.window}; }

}  // namespace qrv::app::editor
