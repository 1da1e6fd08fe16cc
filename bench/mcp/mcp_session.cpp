// The MCP session's own costs against the work they wrap, in the same run:
//  - open_dataset of the load benchmark's 4D CT (ten phases of 512×512×150) against
//    loader::load_directory of the same folder (target: at most 1.2×);
//  - Redactor::json of a 10 MB result with 10 roots and 50 identifying values against the
//    compact dump of the same value (target: at most 2×).
//
// usage: bench_mcp_session [PHASES] [SLICES] [REPEATS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "mcp/core.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A result of about 10 MB: rows of CSV-like text, paths under the roots and numbers.
json big_result(const std::vector<std::string>& roots) {
    json rows = json::array();
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < 10'000'000; ++i) {
        const std::string path = fmt::format("{}/patient{}/CT/slice{}.dcm", roots[i % roots.size()], i % 97, i);
        const std::string csv = fmt::format("Structure {},{}.25,{}.5,Dmean,{}", i % 13, i % 70, i % 40, i);
        bytes += path.size() + csv.size() + 60;
        rows.push_back(json{{"file", path}, {"csv", csv}, {"dose", 0.5 * double(i % 1000)}, {"index", i}});
    }
    return json{{"rows", std::move(rows)}, {"label", "result"}};
}

}  // namespace

int main(int argc, char** argv) {
    const int phases = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    qrv::dcmtk_setup::ensure();

    // ---- open_dataset against load_directory ----
    const fs::path dir = qrv_bench::ensure_4d_folder(phases, slices);
    {
        qrv::progress::Progress warm;
        if (!qrv::loader::load_directory(dir, warm)) std::abort();  // page cache warm
    }
    qrv::mcp::config::Config config;
    config.roots = {dir.parent_path()};
    config.phi_policy = qrv::mcp::config::PhiPolicy::Allow;  // the bench CT carries a patient name
    config.max_open_datasets = 1;
    std::vector<double> load_ms, open_ms;
    for (int r = 0; r < repeats; ++r) {
        load_ms.push_back(qrv::bench::ms_of([&] {
            qrv::progress::Progress progress;
            if (!qrv::loader::load_directory(dir, progress)) std::abort();
        }));
        qrv::mcp::Core core{qrv::mcp::session::Session(config)};
        open_ms.push_back(qrv::bench::ms_of([&] {
            qrv::progress::Progress progress;
            auto out = core.call_public("open_dataset", json{{"path", "root1/" + dir.filename().string()}}, progress);
            if (!out) {
                std::fprintf(stderr, "%s\n", out.error().text.c_str());
                std::abort();
            }
        }));
    }
    const double load = qrv::bench::median(load_ms), open = qrv::bench::median(open_ms);
    std::printf("open_dataset %d x %d slices: %.0f ms; load_directory alone %.0f ms; ratio %.2f (target <= 1.2)\n",
                phases, slices, open, load, open / load);
    {
        // Where the difference goes: the identifying-data check's sample and header reads.
        qrv::progress::Progress progress;
        auto study = qrv::loader::load_directory(dir, progress);
        if (!study) std::abort();
        const auto listed = *qrv::dirwalk::files(dir);
        std::vector<fs::path> sample;
        std::vector<double> pick_ms, check_ms;
        for (int r = 0; r < repeats; ++r) {
            pick_ms.push_back(qrv::bench::ms_of([&] { sample = qrv::mcp::phi::sample_of(*study, listed); }));
            check_ms.push_back(qrv::bench::ms_of([&] { (void)qrv::mcp::phi::classify(sample); }));
        }
        std::printf("  of which: sample %.1f ms, header check of %zu files %.1f ms\n", qrv::bench::median(pick_ms),
                    sample.size(), qrv::bench::median(check_ms));
    }

    // ---- Redactor::json against the compact dump ----
    qrv::mcp::phi::Redactor redactor;
    std::vector<std::string> roots;
    for (int i = 0; i < 10; ++i) {
        roots.push_back(fmt::format("/srv/dicom/site{}/data{}", i, i * 7));
        redactor.add_root(roots.back(), fmt::format("root{}", i + 1));
    }
    std::vector<std::string> values;
    for (int i = 0; i < 50; ++i) values.push_back(fmt::format("PATIENT{}^NAME{}", i * 37, i));
    redactor.add_values(values);
    const json result = big_result(roots);
    const std::size_t size = result.dump().size();
    std::vector<double> dump_ms, redact_ms;
    for (int r = 0; r < repeats; ++r) {
        std::string text;
        dump_ms.push_back(qrv::bench::ms_of([&] { text = result.dump(); }));
        if (text.empty()) std::abort();
        json copy = result;
        json out;  // freed after the timing, as the dump's text is
        redact_ms.push_back(qrv::bench::ms_of([&] { out = redactor.json(std::move(copy)); }));
        if (out.empty()) std::abort();
    }
    std::vector<double> serial_ms;  // the same on one thread
    for (int r = 0; r < repeats; ++r) {
        json copy = result;
        json out;
        serial_ms.push_back(
            qrv::bench::ms_of([&] { qrv::par::with_threads(1, [&] { out = redactor.json(std::move(copy)); }); }));
        if (out.empty()) std::abort();
    }
    const double dump = qrv::bench::median(dump_ms), redact = qrv::bench::median(redact_ms);
    std::printf(
        "Redactor::json of %.1f MB, 10 roots (%zu path forms), %zu values: %.1f ms; compact dump %.1f ms; "
        "ratio %.2f (target <= 2)\n",
        double(size) / 1e6, redactor.roots().size(), redactor.values().size(), redact, dump, redact / dump);
    std::printf("  on one thread: %.1f ms, ratio %.2f\n", qrv::bench::median(serial_ms),
                qrv::bench::median(serial_ms) / dump);
    return 0;
}
