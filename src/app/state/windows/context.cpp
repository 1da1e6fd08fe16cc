#include "app/state/windows/context.hpp"

#include <utility>

#include "app/viewer/viewer_app.hpp"

namespace qrv::app::windows {

Context::Context(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      theme(app.prefs.theme),
      item_rects(app.frame.item_rects),
      job_cancels(app.frame.job_cancels),
      testdata_folder(app.prefs.testdata_folder),
      archive_dir_text(app.prefs.archive_dir_text),
      show_testdata(app.open.show_testdata),
      show_pacs(app.open.show_pacs),
      show_generator(app.open.show_generator),
      show_anonymize(app.open.show_anonymize),
      dialogs(app.features.dialogs),
      windows(app.features.windows),
      playback(app.features.playback),
      struct_tools(app.features.struct_tools),
      reg(app.features.reg),
      dvh_dialog(app.features.dvh_dialog),
      dvh_open(app.open.dvh_open),
      dose_est(app.features.dose_est),
      stats_dialog(app.features.stats_dialog),
      drr_dialog(app.features.drr_dialog),
      transfer(app.features.transfer),
      transfer_matrix(app.features.transfer_matrix) {}

void Context::start_load(int ws, std::filesystem::path folder) const { calls.start_load(ws, std::move(folder)); }
void Context::persist_settings() const { calls.persist_settings(); }
void Context::choose(std::string title, pick::Ask ask,
                     std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const {
    calls.choose(std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::windows
