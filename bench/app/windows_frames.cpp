// Cost of the export and archive windows, headless (the harness's ImGui context without a
// renderer, so the figures are the GUI thread's own work per frame), with their peers in the same
// run:
//   - frames with the Export DICOM window open on a 10-phase 4D CT of 1,500 files, against the
//     viewer's bare frame on the same data;
//   - the export started from the window (job, all ticked) against `export::run` called directly
//     on the same plan, and against `qrv-dev export` of the folder (which also loads it);
//   - frames with the archive window listing 1,000 studies, against the bare frame;
//   - a send of a 40-structure workspace (write the structure set, file it into the archive)
//     against writing the same structure set alone (`export_derived`).
// Figures are medians in milliseconds, one per line as "name value".
//
//   bench_windows_frames [QRV_DEV]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "app/state/windows/state.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/windows.hpp"
#include "qrv-ui/windows.hpp"
#include "rt/gen_test_data.hpp"
#include "study/export_identity.hpp"
#include "support/archive_list.hpp"
#include "support/bench_ct.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::figure;

}  // namespace

int main(int argc, char** argv) {
    const fs::path dev = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "qrv-dev";
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-windows";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    // ---- export window on the 4D CT -------------------------------------------------------------
    const fs::path fourd = qrv_bench::ensure_4d_folder(10, 150);
    {
        qrv::ui::Harness h;
        h.start(fourd);
        if (!h.settle(600)) return 1;
        auto& a = h.app();
        for (int i = 0; i < 10; ++i) h.frame();
        figure("bare_frame_4d_ms", bench::median_ms(200, [&] { h.frame(); }));
        a.frame.scripted_menu = app::MenuRequests{};
        a.frame.scripted_menu->export_dicom = true;
        qrv::ui::windows_frame(h);
        for (int i = 0; i < 10; ++i) qrv::ui::windows_frame(h);
        figure("export_window_frame_ms", bench::median_ms(200, [&] { qrv::ui::windows_frame(h); }));

        // The window's export and the direct call, alternated (the first run of either also warms
        // the file cache).
        auto from_window = [&](const char* name, const fs::path& out) {
            a.features.windows.export_.folder = out.string();
            const auto t0 = Clock::now();
            app::export_win::export_effects(a, {false, true});
            qrv::ui::windows_until(h, [&] { return !a.model.jobs[qrv::app::export_win::kExportJob]; }, 600);
            figure(name, ms_since(t0));
        };
        export_::Slots slots{};
        slots[0] = &*a.model.slots[0].study;
        auto direct = [&](const char* name, const fs::path& out) {
            progress::Progress p;
            const auto t0 = Clock::now();
            auto r = export_::run(*a.features.windows.export_.plan, slots, out, p);
            figure(name, ms_since(t0));
            return r.has_value();
        };
        from_window("export_from_window_1_ms", scratch / "out_window1");
        std::printf("export_from_window_result %s\n", a.features.windows.export_.status.value_or("none").c_str());
        if (!direct("export_run_direct_1_ms", scratch / "out_direct1")) return 1;
        from_window("export_from_window_2_ms", scratch / "out_window2");
        if (!direct("export_run_direct_2_ms", scratch / "out_direct2")) return 1;
        auto t = Clock::now();
        const std::string said = qrv::bench::run_command(fmt::format("'{}' export '{}' '{}' >/dev/null", dev.string(),
                                                                     fourd.string(), (scratch / "out_dev").string()));
        figure("qrv_dev_export_with_load_ms", ms_since(t));
        (void)said;
    }

    // ---- archive window listing 1,000 studies; a 40-structure send -------------------------------
    {
        const fs::path phantom = scratch / "phantom";
        gen_test_data::GenParams params;
        if (!gen_test_data::generate(phantom, params, [](std::string_view) {})) return 1;
        qrv::ui::Harness h;
        h.start(phantom);
        if (!h.settle(600)) return 1;
        auto& a = h.app();
        for (int i = 0; i < 10; ++i) h.frame();
        figure("bare_frame_phantom_ms", bench::median_ms(200, [&] { h.frame(); }));
        a.prefs.archive_dir_text = (scratch / "archive").string();
        a.open_pacs_window();
        qrv::ui::windows_until(h, [&] { return !a.model.jobs[qrv::app::pacs_win::kArchiveJob]; }, 60);
        auto list = qrv_bench::archive_listing(scratch / "archive", 1000);
        a.features.windows.pacs->patients = std::move(list);
        a.features.windows.pacs->expanded = 500;
        for (int i = 0; i < 10; ++i) qrv::ui::windows_frame(h);
        figure("archive_window_1000_frame_ms", bench::median_ms(200, [&] { qrv::ui::windows_frame(h); }));

        loader::LoadedStudy study = *a.model.slots[0].study;
        auto& set = study.structure_sets.at(0);
        const auto base = set.rois;
        for (std::size_t i = 0; set.rois.size() < 40; ++i) {
            auto roi = base[i % base.size()];
            roi.number = static_cast<int>(set.rois.size() + 1);
            roi.name = fmt::format("{} {}", roi.name, set.rois.size());
            set.rois.push_back(std::move(roi));
        }
        study.seg_series.clear();
        study.structure_sets.resize(1);
        const auto id = dicom_export::for_study(study);
        progress::Progress p;
        auto t = Clock::now();
        auto sent = app::pacs_win::send_study(study, id, archive::Archive{scratch / "archive_send"}, scratch, p);
        figure("send_40_structures_ms", ms_since(t));
        if (!sent) return 1;
        t = Clock::now();
        auto written = export_::export_derived(study, scratch / "derived", id, p);
        figure("export_derived_40_structures_ms", ms_since(t));
        if (!written) return 1;
    }
    fs::remove_all(scratch);
    return 0;
}
