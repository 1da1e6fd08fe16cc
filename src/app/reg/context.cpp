#include "app/reg/context.hpp"

#include <utility>

#include "app/viewer/viewer_app.hpp"

namespace qrv::app::reg {

RegCtx::RegCtx(ViewerApp& app)
    : viewer(app),
      model(app.model),
      shell(app.shell),
      reg(app.reg),
      prop(app.prop),
      job_cancels(app.job_cancels),
      item_rects(app.item_rects),
      theme(app.theme),
      module_switches(app.module_switches),
      modules_panel_open(app.modules_panel_open),
      reg_view_mode(app.reg_view_mode),
      fusion_side(app.fusion_side),
      fusion_blend(app.fusion_blend),
      field_show(app.field_show),
      field_style(app.field_style),
      field_arrow_scale(app.field_arrow_scale),
      field_colour(app.field_colour),
      field_spacing_mm(app.field_spacing_mm) {}

bool RegCtx::loading() const { return viewer.model.jobs[kLoadJob] || viewer.pending_series; }

void RegCtx::start_series_switch(int ws, std::size_t index) const { viewer.start_series_switch(ws, index); }

void RegCtx::choose(std::string title, pick::Ask ask,
                    std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const {
    viewer.choose(std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::reg
