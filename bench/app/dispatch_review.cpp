// Frames of the viewer while the anonymiser window shows the review of a folder's scan, in a real
// GLFW + OpenGL window (run it under Xvfb with llvmpipe; bench/app/dispatch_review.py does),
// against the same viewer's frames with the window closed (the bare frame), in the same run.
//
//   bench_dispatch_review DIR    scans DIR once, then 300 frames each way
//
// Prints "name value" lines: the median frame in milliseconds, the scan's file and row counts.
#include <cstdio>
#include <optional>

#include "app/dispatch/dispatch.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/viewer_app.hpp"
#include "support/gl_shell.hpp"
#include "support/gl_window.hpp"

using namespace qrv;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bench_dispatch_review DIR\n", stderr);
        return 2;
    }
    progress::Progress progress;
    auto scan = anonymize::scan(argv[1], progress);
    if (!scan) {
        std::fprintf(stderr, "scan failed: %s\n", scan.error().chain().c_str());
        return 1;
    }
    bench::GlBenchWindow window;
    if (!window.open(1680, 940, "dispatch review")) return 1;
    bench::BenchShell shell;
    app::ViewerApp viewer = app::ViewerApp::create(shell, std::nullopt, std::nullopt, std::nullopt);
    auto draw = [&] { viewer.ui(shell); };
    const double bare = window.median_frames(300, draw);
    viewer.features.dialogs.anon_scan = std::move(*scan);
    viewer.features.dialogs.anon_folder.set(argv[1]);
    viewer.open.show_anonymize = true;
    const double review = window.median_frames(300, draw);
    std::printf("bare_frame %.3f\nreview_frame %.3f\nfiles %zu\nrows %zu\n", bare, review,
                viewer.features.dialogs.anon_scan->files.size(), viewer.features.dialogs.anon_scan->findings.size());
    return 0;
}
