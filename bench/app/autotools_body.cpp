// Speed of the body contour tool in the viewer, headless (the harness's ImGui context): from the
// start of a run (what "▶ Contour" does) to the frame that has filed the outline as a structure
// and a segment ("both"), on the body-outline benchmark CT (512×512×200). The peer of the same run
// is the outline alone, the call `qrv-dev body` makes once its folder is loaded. Two rounds each;
// prints one line per figure (milliseconds).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/autotools/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "bodymask/bodymask.hpp"
#include "qrv-ui/harness.hpp"
#include "support/body_ct.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-autotools-body";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    std::printf("building the synthetic CT (512x512x200)...\n");
    auto ct = std::make_shared<volume::Volume>(bench::body_ct::make_phantom().ct);

    ui::Harness h;
    h.start();
    auto& a = h.app();
    a.prefs.models_dir_text = (scratch / "models").string();
    loader::LoadedStudy st;
    st.volume = ct;
    loader::SeriesInfo s;
    s.series_instance_uid = "1.2.826.0.1.3680043.8.498.77";
    s.study_instance_uid = "1.2.826.0.1.3680043.8.498.78";
    s.modality = "CT";
    st.series.push_back(s);
    st.active_series = 0;
    a.model.slots[0].study = std::move(st);
    for (int i = 0; i < 5; ++i) h.frame();

    const auto folder = app::seg_engines::engine_models_dir(a.prefs.models_dir_text, models::Engine::TotalSegmentator);
    for (int round = 1; round <= 2; ++round) {
        {
            auto& t = a.features.auto_tools;
            t.body.emplace();
            t.body->workspace = 0;
            t.body->options = bodymask::default_options("CT");
            t.body->modality = "CT";
            t.body->tool_output.output = app::seg_engines::kBoth;
            const auto before = a.model.slots[0].study->structure_sets.size();
            const auto t0 = Clock::now();
            app::auto_tools::start_body(app::auto_tools::tooling(a));
            if (!a.model.jobs[qrv::app::auto_tools::kBodyJob]) return 1;
            while (a.model.jobs[qrv::app::auto_tools::kBodyJob]) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                h.frame();
            }
            const double ms = ms_since(t0);
            if (a.model.status || !t.body->outcome || a.model.slots[0].study->structure_sets.size() != before + 1) {
                std::printf("the run did not file its outline: %s\n",
                            a.model.status ? a.model.status->c_str() : "(no outcome)");
                return 1;
            }
            bench::figure(fmt::format("body_tool_contour_to_filed_{}_ms", round).c_str(), ms);
        }
        {
            progress::Progress p;
            const auto t0 = Clock::now();
            const auto r = bodymask::contour_body_with_models(*ct, bodymask::default_options("CT"), folder, p);
            const double ms = ms_since(t0);
            if (!r) return 1;
            bench::figure(fmt::format("body_outline_alone_{}_ms", round).c_str(), ms);
        }
    }
    fs::remove_all(scratch);
    return 0;
}
