#include "app/state/windows/context.hpp"

#include <utility>

#include "app/viewer/viewer_app.hpp"

namespace qrv::app::windows {

Context::Context(ViewerApp& app)
    : viewer(app),
      model(app.model),
      shell(app.shell),
      theme(app.theme),
      item_rects(app.item_rects),
      job_cancels(app.job_cancels),
      testdata_folder(app.testdata_folder),
      archive_dir_text(app.archive_dir_text),
      show_testdata(app.show_testdata),
      show_pacs(app.show_pacs),
      dialogs(app.dialogs),
      windows(app.windows),
      playback(app.playback),
      struct_tools(app.struct_tools),
      reg(app.reg),
      dvh_dialog(app.dvh_dialog),
      dvh_open(app.dvh_open),
      dose_est(app.dose_est),
      stats_dialog(app.stats_dialog),
      compare_dialog(app.compare_dialog),
      drr_dialog(app.drr_dialog),
      transfer(app.transfer),
      transfer_matrix(app.transfer_matrix) {}

Context::Context(const ViewerApp& app) : Context(const_cast<ViewerApp&>(app)) {}

void Context::start_load(int ws, std::filesystem::path folder) const { viewer.start_load(ws, std::move(folder)); }
void Context::persist_settings() const { viewer.persist_settings(); }
void Context::choose(std::string title, pick::Ask ask,
                     std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const {
    viewer.choose(std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::windows
