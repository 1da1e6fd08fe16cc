// The end of a benchmark that drives the real viewer window through a scripted run: its exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/frame/main_window.hpp"

namespace qrv::bench {

// Runs the scripted window on `folder` with `step`. Exit status 1 with a message on standard error
// when the window failed, or when the run did not get to its end (`done` false) or set `error`;
// otherwise leaves at once with 0 (the viewer's workers end with the process).
inline int run_window_to_end(const std::filesystem::path& folder, const app::FrameStep& step, const std::string& error,
                             const bool& done) {
    auto r = app::run_scripted_window(folder, step);
    if (!r) {
        std::fprintf(stderr, "%s\n", fmt::format("{:#}", r.error()).c_str());
        return 1;
    }
    if (!error.empty() || !done) {
        std::fprintf(stderr, "%s\n", error.empty() ? "the window closed early" : error.c_str());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace qrv::bench
