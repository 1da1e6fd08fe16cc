#include "app/reg/context.hpp"

#include <utility>

#include "app/viewer/viewer_app.hpp"

namespace qrv::app::reg {

RegCtx::RegCtx(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      reg(app.features.reg),
      prop(app.features.prop),
      job_cancels(app.frame.job_cancels),
      item_rects(app.frame.item_rects),
      theme(app.prefs.theme),
      module_switches(app.prefs.module_switches),
      modules_panel_open(app.open.modules_panel_open),
      sync_workspaces(app.display.sync_workspaces),
      reg_view_mode(app.display.reg_view_mode),
      fusion_side(app.display.fusion_side),
      fusion_blend(app.display.fusion_blend),
      field_show(app.display.field_show),
      field_style(app.display.field_style),
      field_arrow_scale(app.display.field_arrow_scale),
      field_colour(app.display.field_colour),
      field_spacing_mm(app.display.field_spacing_mm) {}

bool RegCtx::loading() const { return calls.loading(); }

void RegCtx::start_series_switch(int ws, std::size_t index) const { calls.start_series_switch(ws, index); }

}  // namespace qrv::app::reg
