// `qrv-dev imginfo DIR`: loads a folder as the viewer does and prints the image-information
// report of the series it displays, as plain text (what the viewer's "Copy" puts on the
// clipboard).
#include <cstdio>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "bin/qrv-dev/command.hpp"
#include "study/imginfo.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

int run_imginfo(const Args& args) {
    if (args.size() != 1) return usage_error("imginfo");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    if (study->active_series >= study->series.size() || !study->volume)
        return fail_with("the folder holds no image series");
    const std::string text = imginfo::describe(study->series[study->active_series], *study->volume).text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

Register reg("imginfo", {"imginfo DIR", "the image-information report of the series a folder displays, as plain text",
                         run_imginfo});

}  // namespace
}  // namespace qrv::dev
