#include "app/windows/windows.hpp"

#include "app/windows/dose_est/section.hpp"
#include "app/windows/dvh/window.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/testdata_win.hpp"

#include <string>

#include <imgui.h>

#include "app/windows/common.hpp"

namespace qrv::app::windows {

bool detail::input_text(const char* id, std::string& text, std::string_view hint, float width) {
    const std::string h(hint);
    ImGui::SetNextItemWidth(width);
    return widgets::text_field(id, h.c_str(), text);
}

void poll_jobs(ViewerApp& app) {
    export_win::poll_export_job(app);
    testdata_win::poll_testdata_job(app);
    pacs_win::poll_pacs_job(app);
    dvh_win::poll_dvh_job(app);
    dose_est::poll_dose_est(app);
    motion_win::poll_motion_job(app);
}

}  // namespace qrv::app::windows
