// Figures of the file browser's listing and of the font set-up: `list_dir` of 10,000 files, with
// and without a filter, against `find DIR -maxdepth 1 -printf '%f %s\n' | sort -f` in the same
// run; the viewer's frame (headless harness) with the in-app browser showing that folder against
// one showing an empty folder; and `glyphs::install` with the atlas size it builds. Prints one line
// per figure.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/viewer/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/glyphs.hpp"
#include "qrv-ui/harness.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv::app;

namespace {

template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-list-{}", ::getpid());
    fs::create_directories(dir);
    for (int i = 0; i < 10000; ++i) {
        const char* ext = i % 3 == 0 ? "csv" : i % 3 == 1 ? "dcm" : "txt";
        std::ofstream(dir / fmt::format("File_{:05}_{}.{}", (i * 7919) % 10000, i % 7 ? "a" : "B", ext))
            << std::string(static_cast<std::size_t>(i % 100), 'x');
    }
    const pick::Ask all{pick::Ask::Folder{}};
    const pick::Ask csv{pick::Ask::Save{"x", {}, pick::csv_filter()}};
    std::size_t n_all = 0, n_csv = 0;
    const double t_all =
        best_ms(7, [&] { n_all = std::get<std::vector<pick::Entry>>(pick::list_dir(dir, all)).size(); });
    const double t_csv =
        best_ms(7, [&] { n_csv = std::get<std::vector<pick::Entry>>(pick::list_dir(dir, csv)).size(); });
    const std::string cmd = fmt::format("find '{}' -maxdepth 1 -printf '%f %s\\n' | sort -f > /dev/null", dir.string());
    const double t_find = best_ms(7, [&] {
        if (std::system(cmd.c_str()) != 0) std::fputs("find | sort failed\n", stderr);
    });
    std::printf("list_dir 10000 files, unfiltered: %.2f ms (%zu entries)\n", t_all, n_all);
    std::printf("list_dir 10000 files, CSV filter: %.2f ms (%zu entries)\n", t_csv, n_csv);
    std::printf("find -maxdepth 1 -printf | sort -f (peer, same run): %.2f ms\n", t_find);
    std::printf("ratio unfiltered / peer: %.2f\n", t_all / t_find);

    {
        const fs::path empty = dir.string() + "-empty";
        fs::create_directories(empty);
        qrv::ui::Harness h;
        h.start();
        auto browse = [&](const fs::path& folder) {
            h.app().features.picker.browser =
                pick::Browser::open("Open", all, folder, [](ViewerApp&, std::vector<fs::path>) {});
            for (int i = 0; i < 10; ++i) h.frame();
            return qrv::bench::median_ms(200, [&] { h.frame(); });
        };
        const double t_empty = browse(empty);
        const double t_full = browse(dir);
        std::printf("frame, browser on an empty folder (peer): %.3f ms\n", t_empty);
        std::printf("frame, browser on 10000 files: %.3f ms (+%.3f ms, target <= +1)\n", t_full, t_full - t_empty);
        fs::remove_all(empty);
    }
    fs::remove_all(dir);

    double t_install = 1e30;
    int tw = 0, th = 0;
    for (int i = 0; i < 3; ++i) {
        ImGuiContext* ctx = ImGui::CreateContext();
        t_install = std::min(t_install, best_ms(1, [&] { glyphs::install(*ctx); }));
        tw = ImGui::GetIO().Fonts->TexWidth;
        th = ImGui::GetIO().Fonts->TexHeight;
        ImGui::DestroyContext(ctx);
    }
    std::printf("glyphs::install: %.1f ms, atlas %d x %d\n", t_install, tw, th);
    return 0;
}
