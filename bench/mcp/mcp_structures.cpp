// The structure and DVH tools against plastimatch on the same files, in the same run, on the
// synthetic phantom (dataset already open):
//  - compute_dvh of BODY, TARGET and CORD against `plastimatch dvh` (target: no slower);
//  - compare_structures of TARGET against a copy whose target sits 4 mm along y, against
//    `plastimatch dice --all` on the two rasterised masks (target: at most 2×).
//
// usage: bench_mcp_structures [REPEATS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "dicom/dcmtk_setup.hpp"
#include "mcp/core.hpp"
#include "rt/gen_test_data.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace qrv;

namespace {

json must(mcp::Core& core, const std::string& tool, const json& args) {
    progress::Progress progress;
    auto out = core.call_public(tool, args, progress);
    if (!out) {
        std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), out.error().text.c_str());
        std::exit(1);
    }
    return *out;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-structures-{}", ::getpid());
    fs::create_directories(work / "r");
    const auto say = [](std::string_view) {};
    if (!gen_test_data::generate(work / "r" / "a", {}, say)) return 1;
    gen_test_data::GenParams shifted;
    shifted.target_shift_y = 4.0;
    if (!gen_test_data::generate(work / "r" / "b", shifted, say)) return 1;

    mcp::config::Config config;
    config.roots = {work / "r"};
    config.phi_policy = mcp::config::PhiPolicy::Redact;
    mcp::Core core{mcp::session::Session(std::move(config))};
    must(core, "open_dataset", {{"path", "root1/a"}});
    must(core, "open_dataset", {{"path", "root1/b"}});

    const json dvh_args{{"dataset", "ds1"},
                        {"structures", {{{"structure", "BODY"}}, {{"structure", "TARGET"}}, {{"structure", "CORD"}}}},
                        {"include_curves", true}};
    const json cmp_args{{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}},
                        {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}};
    must(core, "compute_dvh", dvh_args);  // warm: the series volume is in the session
    std::vector<double> ours_dvh, peer_dvh, ours_cmp, peer_cmp;
    const std::string dvh_cmd = "plastimatch dvh --input " + q(work / "r" / "a") + " --output-csv " +
                                q(work / "dvh.csv") + " --bin-width 0.03 --num-bins 2001 >/dev/null 2>&1";
    bench::run_command("plastimatch convert --input " + q(work / "r" / "a") + " --output-prefix " + q(work / "pa") +
                       " --prefix-format nrrd --output-img " + q(work / "ct.nrrd") + " >/dev/null 2>&1");
    bench::run_command("plastimatch convert --input " + q(work / "r" / "b") + " --fixed " + q(work / "ct.nrrd") +
                       " --output-prefix " + q(work / "pb") + " --prefix-format nrrd >/dev/null 2>&1");
    if (!fs::exists(work / "pa" / "TARGET.nrrd") || !fs::exists(work / "pb" / "TARGET.nrrd")) {
        std::fprintf(stderr, "plastimatch convert wrote no masks: the peer is missing\n");
        return 1;
    }
    const std::string dice_cmd = "plastimatch dice --all " + q(work / "pa" / "TARGET.nrrd") + " " +
                                 q(work / "pb" / "TARGET.nrrd") + " >/dev/null 2>&1";
    for (int i = 0; i < repeats; ++i) {
        ours_dvh.push_back(bench::ms_of([&] { must(core, "compute_dvh", dvh_args); }));
        peer_dvh.push_back(bench::ms_of([&] { bench::run_command(dvh_cmd); }));
        ours_cmp.push_back(bench::ms_of([&] { must(core, "compare_structures", cmp_args); }));
        peer_cmp.push_back(bench::ms_of([&] { bench::run_command(dice_cmd); }));
    }
    if (!fs::exists(work / "dvh.csv")) {
        std::fprintf(stderr, "plastimatch dvh wrote nothing: the peer is missing\n");
        return 1;
    }
    const double od = bench::median(ours_dvh), pd = bench::median(peer_dvh);
    const double oc = bench::median(ours_cmp), pc = bench::median(peer_cmp);
    std::printf(
        "compute_dvh (3 structures, curves)  %8.1f ms   plastimatch dvh   %8.1f ms   ratio %.2f (target <= 1)\n", od,
        pd, od / pd);
    std::printf("compare_structures (TARGET, 4 mm)  %8.1f ms   plastimatch dice  %8.1f ms   ratio %.2f (target <= 2)\n",
                oc, pc, oc / pc);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
