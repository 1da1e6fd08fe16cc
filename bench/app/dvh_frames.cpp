// The DVH window and the Dose estimation section on the 512×512×200 CT with 40 spheres and a
// 2.5 mm dose grid, in the headless harness, against `qrv-dev dvh` of the same structures in the
// same run (a child process: load, fill and histograms of the 40 spheres):
// - "Recompute" to the 40 curves in the window: wall time, the longest frame on the way, and the
//   peak resident memory of the process;
// - the Dose estimation table with the 40 spheres ticked: a move of one sphere to its new rows,
//   and the table key that every drawn frame computes.
//
//   bench_dvh_frames [WORKDIR]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "app/dose_est/section.hpp"
#include "app/dose_est/table.hpp"
#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_app.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "qrv-ui/harness.hpp"
#include "support/sphere_study.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The peer's whole run on the folder (median of 3); negative when it is missing or fails.
double peer_ms(const fs::path& dir) {
    const fs::path dev = fs::read_symlink("/proc/self/exe").parent_path() / "qrv-dev";
    if (!fs::exists(dev)) {
        std::printf("peer: %s is missing\n", dev.c_str());
        return -1.0;
    }
    const std::string cmd = fmt::format("'{}' dvh '{}' >/dev/null", dev.string(), dir.string());
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        int rc = 0;
        t.push_back(bench::ms_of([&] { rc = std::system(cmd.c_str()); }));
        if (rc != 0) {
            std::printf("peer: qrv-dev dvh failed (status %d)\n", rc);
            return -1.0;
        }
    }
    return bench::median(t);
}

// Frames until `done` holds: the wall time from the first frame and the longest frame.
template <class Done>
std::pair<double, double> frames_until(ui::Harness& h, Done&& done, double timeout_s = 300.0) {
    const auto t0 = Clock::now();
    double longest = 0.0;
    while (!done()) {
        const auto f0 = Clock::now();
        h.frame(1.0 / 60.0);
        longest = std::max(longest, ms_since(f0));
        if (ms_since(t0) > timeout_s * 1000.0) {
            std::printf("timed out\n");
            std::exit(1);
        }
    }
    return {ms_since(t0), longest};
}

}  // namespace

int main(int argc, char** argv) {
    dcmtk_setup::ensure();
    const fs::path work =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("qrv_bench_dvh_frames_{}", getpid());
    ::setenv("XDG_CONFIG_HOME", (work / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    const fs::path dir = work / "spheres";
    qrv_bench::write_sphere_study(dir);
    const double peer = peer_ms(dir);
    if (peer >= 0) std::printf("peer qrv-dev dvh, 40 spheres (load, fill, histograms): %.1f ms\n", peer);
    {
        ui::Harness h;
        h.start(dir);
        if (!h.settle(600.0)) {
            std::printf("the study did not load\n");
            return 1;
        }
        auto& a = h.app();
        const auto& set = a.model.slots[0].study->structure_sets.at(a.model.slots[0].set);
        std::vector<app::ItemRef> items;
        for (std::size_t i = 0; i < set.rois.size(); ++i) items.push_back({a.model.slots[0].set, i, 0});
        app::dvh_win::open_dvh_dialog(a, 0, items);
        frames_until(h, [&] { return !a.model.jobs[app::dvh_win::kDvhJob]; });
        std::vector<double> total, longest;
        for (int rep = 0; rep < 3; ++rep) {
            const auto t0 = Clock::now();
            app::dvh_win::start_dvh(a);  // what "Recompute" does after the frame that drew it
            const double start_ms = ms_since(t0);
            auto [ms, frame] = frames_until(h, [&] { return !a.model.jobs[app::dvh_win::kDvhJob]; });
            total.push_back(start_ms + ms);
            longest.push_back(std::max(start_ms, frame));
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf(
            "DVH window \"Recompute\" to %zu curves: %.1f ms (median of 3), longest frame %.1f ms; peak "
            "resident memory %.0f MB\n",
            a.features.dvh_dialog->curves.size(), bench::median(total),
            *std::max_element(longest.begin(), longest.end()), static_cast<double>(ru.ru_maxrss) / 1024.0);
        if (peer >= 0)
            std::printf("  target <= 1.3 x peer + 100 ms = %.1f ms; no frame over 250 ms\n", 1.3 * peer + 100.0);
        a.open.dvh_open = false;

        // The Dose estimation section with every sphere ticked.
        h.sections = [](app::ViewerApp& app) { app::dose_est::dose_est_body(app); };
        auto current = [&] {
            const auto key = app::dose_est::dose_est_key(a, 0, app::dose_est::dose_est_dose(a, 0));
            return !a.model.jobs[qrv::app::dose_est::kDoseTableJob] && a.features.dose_est.shown_key == key;
        };
        frames_until(h, current);
        std::vector<double> moves, move_frames;
        auto& rois = a.model.slots[0].study->structure_sets.at(a.model.slots[0].set).rois;
        for (int rep = 0; rep < 3; ++rep) {
            a.model.slots[0].edit_roi = 0;
            const double dx = rep % 2 == 0 ? 5.0 : -5.0;
            const auto t0 = Clock::now();
            for (auto& c : rois[0].contours)
                for (auto& p : c.points) p.x += dx;
            app::structedit::log_move(app::editor::editing(a), 0,
                                      app::structedit::MoveStep{app::structedit::MoveStep::Shift, {dx, 0, 0}});
            ++a.model.model_revision;
            auto [ms, frame] = frames_until(h, current);
            moves.push_back(ms_since(t0));
            move_frames.push_back(frame);
        }
        std::printf("Dose estimation, %zu rows: a move to new rows %.1f ms (median of 3), longest frame %.1f ms\n",
                    a.features.dose_est.rows.size(), bench::median(moves),
                    *std::max_element(move_frames.begin(), move_frames.end()));
        if (peer >= 0) std::printf("  target <= 1.3 x peer + 100 ms = %.1f ms\n", 1.3 * peer + 100.0);
        const auto dose = app::dose_est::dose_est_dose(a, 0);
        std::uint64_t sink = 0;
        const double key_full_ms = bench::median_ms(50, [&] { sink ^= app::dose_est::dose_est_key(a, 0, dose); });
        const double key_ms = bench::median_ms(200, [&] { sink ^= app::dose_est::current_key(a, 0, dose); });
        std::size_t points = 0;
        for (const auto& r : rois)
            for (const auto& c : r.contours) points += c.points.size();
        std::printf(
            "Dose estimation table key over %zu contour points: %.3f ms per frame kept (target <= 1 ms), "
            "%.3f ms hashed again%s\n",
            points, key_ms, key_full_ms, sink == 1 ? " " : "");
    }
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
