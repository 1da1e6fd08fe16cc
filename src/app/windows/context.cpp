/*
 * Builds the windows' view of the viewer by binding references to its fields, and forwards a few
 * operations to it. Nothing is copied, so a change made through a Context is at once a change of
 * the viewer.
 */
#include "app/windows/context.hpp"

#include <utility>

#include "app/viewer_app.hpp"

namespace qrv::app::windows {

// The members are references, so a new one must be bound here or the constructor does not compile.
Context::Context(ViewerApp& app)
    : viewer(app),
      shell(app.shell),
      slots(app.slots),
      open(app.open),
      status(app.status),
      notice(app.notice),
      theme(app.theme),
      item_rects(app.item_rects),
      job_cancels(app.job_cancels),
      model_revision(app.model_revision),
      study_revisions(app.study_revisions),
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
      dvh_job(app.dvh_job),
      dose_est(app.dose_est),
      dose_table_job(app.dose_table_job),
      stats_dialog(app.stats_dialog),
      compare_dialog(app.compare_dialog),
      drr_dialog(app.drr_dialog),
      drr_job(app.drr_job),
      transfer(app.transfer),
      transfer_matrix(app.transfer_matrix) {}

// The const_cast lets one constructor serve both cases, and the compiler then no longer stops a
// write. Writing through a view of an object that was itself defined const is undefined behaviour.
Context::Context(const ViewerApp& app) : Context(const_cast<ViewerApp&>(app)) {}

std::vector<int> Context::open_slots() const { return viewer.open_slots(); }
int Context::first_volume_slot() const { return viewer.first_volume_slot(); }
bool Context::any_volume() const { return viewer.any_volume(); }
// The path is taken by value and moved on, which spares a second copy.
void Context::start_load(int ws, std::filesystem::path folder) const { viewer.start_load(ws, std::move(folder)); }
void Context::persist_settings() const { viewer.persist_settings(); }
void Context::choose(std::string title, pick::Ask ask,
                     std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const {
    viewer.choose(std::move(title), std::move(ask), std::move(then));
}

}  // namespace qrv::app::windows
