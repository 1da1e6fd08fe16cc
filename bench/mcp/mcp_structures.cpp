// The structure and DVH tools against plastimatch on the same files, in the same run, each
// dataset already open:
//  - compute_dvh of BODY, TARGET and CORD with curves against `plastimatch dvh` at the same bin
//    width (target: no slower);
//  - compare_structures of TARGET against a target 4 mm along y, against `plastimatch dice --all`
//    on the two masks plastimatch rasterised (target: at most 2×).
// Two studies: the synthetic phantom (96×96×40, the shifted target in a second phantom of its own
// frame of reference), and a generated 512×512×200 CT with a 2.5 mm dose grid of 200³ voxels
// (a Gaussian peak of 60 Gy on the target; the shifted target a fourth structure of the same set).
// Also prints the peak resident memory of each side (ours: how far the process's high-water mark,
// reset before the call, rose above its resident size with the datasets open; the peer's whole
// process, from GNU time when it is installed) and how fast and how cheaply a bin width of 1e-9 Gy
// is refused.
//
// usage: bench_mcp_structures [REPEATS]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "dicom/dcmtk_setup.hpp"
#include "mcp/core.hpp"
#include "rt/gen_test_data.hpp"
#include "support/bench_ct.hpp"
#include "support/bench_rt.hpp"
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

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when unreadable.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// Resets the process's resident high-water mark to its present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peer's run through GNU time: (wall ms, peak resident kB or -1 without GNU time).
struct PeerRun {
    double ms = 0.0;
    long peak_kb = -1;
    bool ok = false;
};

PeerRun run_peer(const std::string& cmd, const fs::path& work) {
    static const bool gnu_time = std::system("/usr/bin/time -f %M true >/dev/null 2>&1") == 0;
    const fs::path mem = work / "peer_mem.txt";
    const std::string line = gnu_time ? "/usr/bin/time -f %M -o " + q(mem) + " " + cmd : cmd;
    PeerRun r;
    r.ms = bench::ms_of([&] { r.ok = std::system((line + " >/dev/null 2>&1").c_str()) == 0; });
    if (gnu_time) {
        std::ifstream in(mem);
        in >> r.peak_kb;
    }
    return r;
}

struct Case {
    std::string title;
    json dvh_args;
    json cmp_args;
    std::string dvh_cmd;
    std::string dice_cmd;
};

void run_case(mcp::Core& core, const Case& c, int repeats, const fs::path& work) {
    std::printf("%s\n", c.title.c_str());
    const double first = bench::ms_of([&] { must(core, "compute_dvh", c.dvh_args); });
    std::vector<double> ours_dvh, peer_dvh, ours_cmp, peer_cmp;
    long ours_dvh_kb = 0, ours_cmp_kb = 0, peer_dvh_kb = -1, peer_cmp_kb = -1;
    for (int i = 0; i < repeats; ++i) {
        reset_peak();
        long before = status_kb("VmRSS");
        ours_dvh.push_back(bench::ms_of([&] { must(core, "compute_dvh", c.dvh_args); }));
        ours_dvh_kb = std::max(ours_dvh_kb, status_kb("VmHWM") - before);
        const PeerRun pd = run_peer(c.dvh_cmd, work);
        if (!pd.ok) {
            std::fprintf(stderr, "plastimatch dvh failed: the peer is missing or broken\n");
            std::exit(1);
        }
        peer_dvh.push_back(pd.ms);
        peer_dvh_kb = std::max(peer_dvh_kb, pd.peak_kb);
        reset_peak();
        before = status_kb("VmRSS");
        ours_cmp.push_back(bench::ms_of([&] { must(core, "compare_structures", c.cmp_args); }));
        ours_cmp_kb = std::max(ours_cmp_kb, status_kb("VmHWM") - before);
        const PeerRun pc = run_peer(c.dice_cmd, work);
        if (!pc.ok) {
            std::fprintf(stderr, "plastimatch dice failed: the peer is missing or broken\n");
            std::exit(1);
        }
        peer_cmp.push_back(pc.ms);
        peer_cmp_kb = std::max(peer_cmp_kb, pc.peak_kb);
    }
    const double od = bench::median(ours_dvh), pd = bench::median(peer_dvh);
    const double oc = bench::median(ours_cmp), pc = bench::median(peer_cmp);
    std::printf("  compute_dvh first call               %8.1f ms\n", first);
    std::printf(
        "  compute_dvh (3 structures, curves) %8.1f ms   plastimatch dvh  %8.1f ms   ratio %.2f (target <= 1)\n", od,
        pd, od / pd);
    std::printf(
        "  compare_structures (TARGET, 4 mm)  %8.1f ms   plastimatch dice %8.1f ms   ratio %.2f (target <= 2)\n", oc,
        pc, oc / pc);
    std::printf(
        "  peak resident memory: compute_dvh +%ld MB over the open session, plastimatch dvh %ld MB; "
        "compare_structures +%ld MB, plastimatch dice %ld MB (whole process)\n",
        ours_dvh_kb / 1024, peer_dvh_kb / 1024, ours_cmp_kb / 1024, peer_cmp_kb / 1024);
    std::printf("  resident memory with the datasets open: %ld MB\n", status_kb("VmRSS") / 1024);
}

// The 512×512×200 study: BODY (a cylinder of 190 mm radius), TARGET (a sphere of 30 mm radius at
// z = −125), TARGET4 (the same sphere 4 mm along y) and CORD (a cylinder of 8 mm radius at y = 80);
// the dose a Gaussian of 60 Gy and 40 mm width about the target's centre.
void write_large(const fs::path& dir) {
    fs::create_directories(dir);
    constexpr int slices = 200;
    qrv_bench::SeriesIds ids;
    par::for_each_index(slices, [&](std::size_t k) {
        qrv_bench::write_ct_slice(dir / fmt::format("CT_{:03}.dcm", k), static_cast<int>(k), ids);
    });
    auto roi = [](int number, const char* name, const char* type, std::array<std::uint8_t, 3> colour) {
        rtstruct::Roi r;
        r.number = number;
        r.name = name;
        r.interpreted_type = type;
        r.color = colour;
        return r;
    };
    std::vector<rtstruct::Roi> rois{roi(1, "BODY", "EXTERNAL", {0, 255, 0}), roi(2, "TARGET", "PTV", {255, 0, 0}),
                                    roi(3, "CORD", "ORGAN", {255, 255, 0}), roi(4, "TARGET4", "PTV", {255, 0, 255})};
    for (int k = 0; k < slices; ++k) {
        rois[0].contours.push_back(qrv_bench::circle(0.0, 0.0, 190.0, qrv_bench::slice_z(k)));
        rois[2].contours.push_back(qrv_bench::circle(0.0, 80.0, 8.0, qrv_bench::slice_z(k)));
    }
    qrv_bench::add_sphere(rois[1], 0.0, 0.0, -125.0, 30.0, slices);
    qrv_bench::add_sphere(rois[3], 0.0, 4.0, -125.0, 30.0, slices);
    qrv_bench::write_structure_set(dir / "RS.dcm", ids, std::move(rois), "Bench");
    qrv_bench::write_dose_grid(dir / "RD.dcm", ids, 200, [](double x, double y, double z) {
        const double r2 = x * x + y * y + (z + 125.0) * (z + 125.0);
        return 60.0 * std::exp(-r2 / (2.0 * 40.0 * 40.0));
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    dcmtk_setup::ensure();
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-structures-{}", ::getpid());
    fs::create_directories(work / "r");
    const auto say = [](std::string_view) {};
    if (!gen_test_data::generate(work / "r" / "a", {}, say)) return 1;
    gen_test_data::GenParams shifted;
    shifted.target_shift_y = 4.0;
    if (!gen_test_data::generate(work / "r" / "b", shifted, say)) return 1;
    write_large(work / "r" / "large");

    // The peer's masks: each structure set rasterised on its CT (b on a's).
    bench::run_command("plastimatch convert --input " + q(work / "r" / "a") + " --output-prefix " + q(work / "pa") +
                       " --prefix-format nrrd --output-img " + q(work / "ct.nrrd") + " >/dev/null 2>&1");
    bench::run_command("plastimatch convert --input " + q(work / "r" / "b") + " --fixed " + q(work / "ct.nrrd") +
                       " --output-prefix " + q(work / "pb") + " --prefix-format nrrd >/dev/null 2>&1");
    bench::run_command("plastimatch convert --input " + q(work / "r" / "large") + " --output-prefix " + q(work / "pl") +
                       " --prefix-format nrrd >/dev/null 2>&1");
    for (const fs::path& mask : {work / "pa" / "TARGET.nrrd", work / "pb" / "TARGET.nrrd", work / "pl" / "TARGET.nrrd",
                                 work / "pl" / "TARGET4.nrrd"})
        if (!fs::exists(mask)) {
            std::fprintf(stderr, "plastimatch convert wrote no %s: the peer is missing\n", mask.c_str());
            return 1;
        }

    mcp::config::Config config;
    config.roots = {work / "r"};
    config.phi_policy = mcp::config::PhiPolicy::Redact;
    mcp::Core core{mcp::session::Session(std::move(config))};
    must(core, "open_dataset", {{"path", "root1/a"}});
    must(core, "open_dataset", {{"path", "root1/b"}});
    must(core, "open_dataset", {{"path", "root1/large"}});

    const json three{{{"structure", "BODY"}}, {{"structure", "TARGET"}}, {{"structure", "CORD"}}};
    const auto dvh_cmd = [&](const std::string& study) {
        return "plastimatch dvh --input " + q(work / "r" / study) + " --output-csv " + q(work / "dvh.csv") +
               " --bin-width 0.03 --num-bins 2001";
    };
    const auto dice_cmd = [&](const fs::path& a, const fs::path& b) {
        return "plastimatch dice --all " + q(a) + " " + q(b);
    };
    run_case(
        core,
        {"phantom 96x96x40 (2 mm), dose 47x47x41 (4 x 4 x 2 mm)",
         {{"dataset", "ds1"}, {"structures", three}, {"include_curves", true}, {"bin_width", 0.03}},
         {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}}, {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}},
         dvh_cmd("a"),
         dice_cmd(work / "pa" / "TARGET.nrrd", work / "pb" / "TARGET.nrrd")},
        repeats, work);
    run_case(
        core,
        {"512x512x200 CT, dose 200x200x200 (2.5 mm)",
         {{"dataset", "ds3"}, {"structures", three}, {"include_curves", true}, {"bin_width", 0.03}},
         {{"a", {{"dataset", "ds3"}, {"structure", "TARGET"}}}, {"b", {{"dataset", "ds3"}, {"structure", "TARGET4"}}}},
         dvh_cmd("large"),
         dice_cmd(work / "pl" / "TARGET.nrrd", work / "pl" / "TARGET4.nrrd")},
        repeats, work);

    // A bin width asking for 6·10¹⁰ bins: refused before anything is allocated.
    progress::Progress progress;
    reset_peak();
    const long before = status_kb("VmRSS");
    bool refused = false;
    const double ms = bench::ms_of(
        [&] { refused = !core.call_public("compute_dvh", {{"dataset", "ds3"}, {"bin_width", 1e-9}}, progress); });
    std::printf("compute_dvh bin_width 1e-9 on the large study: %s in %.2f ms, peak resident memory +%ld kB\n",
                refused ? "refused" : "NOT refused", ms, status_kb("VmHWM") - before);

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
