// The server's output tools on the benchmarks' 4D CT (ten phases of 512×512×150, 1,500 files),
// page cache warm, 8 worker threads, in the same run:
//  - the anonymize tool (scan, rows, copies with UIDs renewed and private elements removed)
//    against `cp -r` of the folder followed by `dcmodify` with the same rows on the copies
//    (8 processes in parallel; dcmodify renews no UIDs). Target: no slower.
//  - the export tool on the anonymized copy (images included, new UIDs), in files per second.
//
// usage: bench_output_tools [PHASES] [SLICES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "export/anonymize.hpp"
#include "mcp/core.hpp"
#include "support/bench_ct.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace qrv;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    const int phases = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    const fs::path dir = qrv_bench::ensure_4d_folder(phases, slices);
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-output-{}", ::getpid());
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work / "out");
    std::system(("cat " + q(dir) + "/*/*.dcm > /dev/null").c_str());  // warm the page cache

    mcp::config::Config config;
    config.roots = {dir.parent_path()};
    config.output_dir = work / "out";
    mcp::Core core{mcp::session::Session(config)};
    progress::Progress progress;

    auto t0 = std::chrono::steady_clock::now();
    auto anon = par::with_threads(
        8, [&] { return core.call_public("anonymize", json{{"path", "root1/" + dir.filename().string()}}, progress); });
    const double ours = ms_since(t0);
    if (!anon) {
        std::printf("anonymize failed: %s\n", anon.error().text.c_str());
        return 1;
    }
    const auto files = (*anon)["files"].get<std::size_t>();

    // The peer: cp -r, then dcmodify on the copies with the same rows.
    progress::Progress quiet;
    auto sc = anonymize::scan(dir, quiet);
    if (!sc) return 1;
    std::string mods;
    for (const auto& r : anonymize::rows_of(*sc))
        mods += fmt::format(" -i '({:04x},{:04x})={}'", r.tag.getGroup(), r.tag.getElement(), r.text);
    mods += " -i '(0012,0062)=YES' -i '(0012,0063)=quorvia anonymizer' -ep";
    t0 = std::chrono::steady_clock::now();
    const std::string peer = "cp -r " + q(dir) + " " + q(work / "peer") + " && find " + q(work / "peer") +
                             " -name '*.dcm' -print0 | xargs -0 -P 8 -n 100 dcmodify -q -nb -nrc" + mods;
    if (std::system(peer.c_str()) != 0) std::printf("peer failed\n");
    const double peer_ms = ms_since(t0);
    std::printf(
        "anonymize tool %zu files: %.0f ms (%.0f files/s); cp -r + dcmodify: %.0f ms (%.0f files/s); ratio %.2f\n",
        files, ours, 1000.0 * files / ours, peer_ms, 1000.0 * sc->files.size() / peer_ms, ours / peer_ms);

    auto opened = par::with_threads(
        8, [&] { return core.call_public("open_dataset", json{{"path", "output/session/anonymized"}}, progress); });
    if (!opened) {
        std::printf("open_dataset failed: %s\n", opened.error().text.c_str());
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    auto exported = par::with_threads(8, [&] {
        return core.call_public("export", json{{"dataset", "ds1"}, {"include_images", true}, {"uid_mode", "new"}},
                                progress);
    });
    const double ex = ms_since(t0);
    if (!exported) {
        std::printf("export failed: %s\n", exported.error().text.c_str());
        return 1;
    }
    const auto written = (*exported)["files"].get<std::size_t>();
    std::printf("export tool (images, new UIDs) %zu files: %.0f ms (%.0f files/s)\n", written, ex,
                1000.0 * written / ex);
    fs::remove_all(work, ec);
    return 0;
}
