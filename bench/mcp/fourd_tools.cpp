// The 4D workflow tools on the generated 4D CT (`qrv-dev gen-test-data --4d N`), with the
// server's default registration settings:
//  - "propagate_to_group" of TARGET from the 0 % phase onto every phase: seconds per phase,
//    against workflow::group::run alone with the same request (the tool's own cost);
//  - the identical call again, every transform reused (target: at least 10× faster);
//  - "analyse_motion" of TARGET with CORD as reference: seconds per registered phase;
//  - cancellation: the cancel flag raised in the middle of a phase of each run, and the time
//    until the call returns "cancelled" (target: within the running phase).
//
// usage: bench_fourd_tools [QRV_DEV] [PHASES] [REPEATS]   (QRV_DEV: qrv-dev beside this program)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/group.hpp"
#include "analysis/select.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "mcp/core.hpp"
#include "mcp/tools/registration.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

json must(qrv::mcp::Core& core, std::string_view tool, const json& args) {
    qrv::progress::Progress progress;
    auto out = core.call_public(tool, args, progress);
    if (!out) {
        std::fprintf(stderr, "%s: %s\n", std::string(tool).c_str(), out.error().text.c_str());
        std::abort();
    }
    return *out;
}

// Raises the cancel flag `after_s` into the call and returns (seconds from the flag to the
// return, the failure text).
std::pair<double, std::string> cancel_latency(qrv::mcp::Core& core, std::string_view tool, const json& args,
                                              double after_s) {
    qrv::progress::Progress progress;
    std::chrono::steady_clock::time_point flagged;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(after_s));
        flagged = std::chrono::steady_clock::now();
        progress.cancel();
    });
    auto out = core.call_public(tool, args, progress);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    const double s = std::chrono::duration<double>(returned - flagged).count();
    return {s, out ? std::string("finished before the cancel") : out.error().text};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dev = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "qrv-dev";
    const int phases = argc > 2 ? std::max(3, std::atoi(argv[2])) : 10;
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    qrv::dcmtk_setup::ensure();
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-fourd-{}", ::getpid());
    if (qrv::bench::run_command(
            fmt::format("'{}' gen-test-data --4d {} '{}'", dev.string(), phases, (dir / "4d").string()))
            .empty()) {
        std::fprintf(stderr, "could not generate the 4D CT with %s\n", dev.c_str());
        return 1;
    }

    qrv::mcp::config::Config config;
    config.roots = {dir};
    config.phi_policy = qrv::mcp::config::PhiPolicy::Redact;
    qrv::mcp::Core core{qrv::mcp::session::Session(config)};
    must(core, "open_dataset", {{"path", "root1/4d"}});
    const json groups = must(core, "list_4d_groups", {{"dataset", "ds1"}});
    std::uint32_t source_number = 1;
    for (const auto& m : groups["groups"][0]["members"])
        if (m["label"] == "0%") source_number = m["series"];

    auto& session = core.session();
    const auto* d = *session.dataset("ds1");
    qrv::workflow::group::GroupRequest request;
    request.params = *qrv::mcp::tools::reg::build_params(qrv::registration::RegMethod::ElastixBSpline, {});
    request.phases = *qrv::workflow::phases_of(d->study.fourd_groups[0], d->study.series);
    qrv::progress::Progress load;
    request.source_volume = *session.volume("ds1", source_number - 1, load);
    const auto target = *qrv::workflow::select::find_drawn_on(d->study, "TARGET",
                                                              d->study.series[source_number - 1].series_instance_uid);
    request.subjects = {*target.subject_on(request.source_volume->grid())};
    request.group_name = d->study.fourd_groups[0].name;

    // The library and the tool in turn (the tool's earlier group registrations dropped, so it
    // registers every phase again), then the tool once more with every transform reused.
    const json args = {{"dataset", "ds1"},
                       {"group", "1"},
                       {"source_series", source_number},
                       {"structures", json::array({{{"structure", "TARGET"}}})}};
    std::vector<double> tool_s, library_s;
    for (int r = 0; r < repeats; ++r) {
        library_s.push_back(qrv::bench::ms_of([&] {
                                qrv::progress::Progress progress;
                                if (!qrv::workflow::group::run(request, progress)) std::abort();
                            }) /
                            1000.0);
        session.group_registrations().clear();
        tool_s.push_back(qrv::bench::ms_of([&] { must(core, "propagate_to_group", args); }) / 1000.0);
    }
    const double first = qrv::bench::median(tool_s), library = qrv::bench::median(library_s);
    const double reused = qrv::bench::ms_of([&] { must(core, "propagate_to_group", args); }) / 1000.0;
    std::printf(
        "propagate_to_group, %d phases: %.2f s per phase (%.1f s); workflow::group::run alone %.2f s per phase; "
        "tool overhead %+.1f %%\n",
        phases, first / phases, first, library / phases, (first / library - 1.0) * 100.0);
    std::printf(
        "propagate_to_group again (%d transforms reused): %.2f s per phase (%.2f s); %.1fx faster "
        "(target >= 10x)\n",
        phases, reused / phases, reused, first / reused);

    const json motion = {{"dataset", "ds1"},
                         {"group", "1"},
                         {"targets", json::array({{{"structure", "TARGET"}}})},
                         {"reference_structure", {{"structure", "CORD"}}}};
    const double analysed = qrv::bench::ms_of([&] { must(core, "analyse_motion", motion); }) / 1000.0;
    const double per_phase = analysed / (phases - 1);
    std::printf(
        "analyse_motion (rigid, local rigid, deformable, as contoured), %d phases: %.2f s per registered "
        "phase (%.1f s)\n",
        phases, per_phase, analysed);

    // Fresh source series so nothing is reused: the cancel lands inside a registration.
    json fresh = args;
    fresh["source_dataset"] = "ds1";
    fresh["source_series"] = source_number + 1 <= d->study.series.size() ? source_number + 1 : 1;
    const auto [group_s, group_text] = cancel_latency(core, "propagate_to_group", fresh, 2.5 * first / phases);
    std::printf("cancel propagate_to_group 2.5 phases in: returned %.3f s after the flag (%s); a phase takes %.2f s\n",
                group_s, group_text.c_str(), first / phases);
    const auto [motion_s, motion_text] = cancel_latency(core, "analyse_motion", motion, 2.5 * per_phase);
    std::printf("cancel analyse_motion 2.5 phases in: returned %.3f s after the flag (%s); a phase takes %.2f s\n",
                motion_s, motion_text.c_str(), per_phase);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
