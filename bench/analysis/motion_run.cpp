// The 4D motion run and the group propagation over the loading benchmark's 4D CT (ten phases of
// 512×512×150, 0.98 × 0.98 × 2.5 mm): the motion run with the rigid model over one target (seconds
// per registered phase), the group run registering every phase, and the same group run again
// reusing the first run's transforms; peak resident memory after each. Prints plain text.
// With `cpus`: only the motion run as the front ends start it (the local rigid fit of 15 mm, its
// check on a wider region, the ITV), on 8, 16 and 32 CPUs taken in turn (the process pinned to
// the first N CPUs it may use, and a pool of N workers), three runs each; printed: the medians,
// the CPU time beside each, and 16 and 32 against 8 (target: at most 0.8 and 0.7), each met or
// not, and whether every run gave the same result (a digest of its figures, notes and ITV masks).
//
// With `cpus N` only the runs on N CPUs, three times (for a profile of one count); with `cpus half`
// every count beside busy loops on half the cores. Each count runs on at most that many workers,
// fewer when the machine's idle CPUs are fewer (printed); each larger count must not be slower.
// The generator's peak memory (making the study folder) is printed apart from the runs'.
//
// usage: bench_motion_run [PHASES] [SLICES] [cpus [N|half]]
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/group.hpp"
#include "analysis/motion_run.hpp"
#include "analysis/select.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"
#include "support/busy_load.hpp"
#include "support/timing.hpp"

using namespace qrv;

namespace {

// The process's peak resident memory (MB) since the start or the last reset_peak().
double peak_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}
// Starts the peak anew from what the process holds now (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? one + " " + five + " " + fifteen : std::string("?");
}

// A ball of 30 mm radius inside the body as a segment on the grid.
workflow::select::Structure target(const volume::Grid& g) {
    workflow::select::SegmentGeometry seg;
    seg.grid = g;
    seg.mask.assign(g.voxel_count(), 0);
    const geometry::Vec3 c = g.position(static_cast<double>(g.dims[0]) / 2.0 + 40, static_cast<double>(g.dims[1]) / 2.0,
                                        static_cast<double>(g.dims[2]) / 2.0);
    par::for_each_index(g.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if ((g.position(double(i), double(j), double(k)) - c).length() < 30.0)
                    seg.mask[(k * g.dims[1] + j) * g.dims[0] + i] = 1;
    });
    workflow::select::Structure s;
    s.name = "GTV";
    s.geometry = std::move(seg);
    s.colour = {255, 0, 0};
    return s;
}

double cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Everything a run's answer holds but its timings, as one number: runs that agree bit for bit
// give the same digest.
std::size_t digest(const workflow::motion::MotionOutcome& out) {
    const auto& r = out.report;
    std::string text;
    const auto add = [&](double x) { text += text::plain(x) + ' '; };
    for (const auto* tracks : {&r.tracks, &r.reference_tracks})
        for (const auto& t : *tracks)
            for (const auto& s : t.samples) {
                add(s.centroid.x), add(s.centroid.y), add(s.centroid.z), add(s.volume);
                if (s.grey) add((*s.grey)[0]), add((*s.grey)[1]), add((*s.grey)[2]);
            }
    for (const auto& q : r.quality) {
        if (q.metric) add(q.metric->start), add(q.metric->end), add(double(q.metric->iterations));
        add(q.displacement_p95_mm);
    }
    for (const auto& itv : r.itvs) add(itv.volume_cm3);
    for (const auto& n : r.notes) text += n + '\n';
    if (out.itv_series)
        for (const auto& seg : out.itv_series->segments) text.append(seg.mask.begin(), seg.mask.end());
    return std::hash<std::string>{}(text);
}

// Pins the process to the first n CPUs of those it may use (all of them for n = 0); false when
// it has fewer.
bool pin_to(const cpu_set_t& allowed, int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && (n == 0 || taken < n); ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &set);
            ++taken;
        }
    if (n != 0 && taken != n) return false;
    // A mask is a thread's own: every thread the process has (the pool's workers included) is
    // pinned, and threads started later inherit it from the one that starts them.
    bool all = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (sched_setaffinity(std::stoi(task.path().filename().string()), sizeof(set), &set) != 0 && errno != ESRCH)
            all = false;
    return all;
}

// The motion run on 8, 16 and 32 CPUs, in turn so that a busy spell of the machine falls on
// every count alike.
int by_cpus(const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
            const workflow::select::Structure& gtv, int slices, int only) {
    const std::vector<int> counts = only > 0 ? std::vector<int>{only} : std::vector<int>{8, 16, 32};
    constexpr int kRuns = 3;
    std::map<int, std::vector<double>> wall, cpu;
    std::map<int, std::vector<int>> workers;  // what the pool could give at each run
    std::vector<std::size_t> digests;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
    for (int run = 0; run < kRuns; ++run)
        for (const int n : counts) {
            if (!pin_to(allowed, n)) {
                std::printf("cannot run on %d CPUs: this process may use %d\n", n, CPU_COUNT(&allowed));
                return 1;
            }
            workflow::motion::MotionRequest m;
            m.params = workflow::motion::motion_settings();
            m.local_rigid_margin_mm = workflow::motion::kDefaultLocalRigidMarginMm;
            m.phases = phases;
            m.targets = {gtv};
            m.models = {motion::MotionModel::Rigid};
            m.build_itv = true;
            m.group_name = "bench";
            progress::Progress p;
            std::optional<workflow::motion::MotionOutcome> out;
            const double c0 = cpu_s();
            const double ms = bench::ms_of([&] {
                par::with_workers(n, [&] {
                    workers[n].push_back(par::concurrency());
                    if (auto r = workflow::motion::run(std::move(m), p)) out = std::move(*r);
                });
            });
            if (!out) return 1;
            digests.push_back(digest(*out));
            wall[n].push_back(ms / 1000.0);
            cpu[n].push_back(cpu_s() - c0);
        }
    std::printf("motion run (local rigid 15 mm, 1 target, ITV), %zu phases of 512x512x%d, medians of %d, load %s:\n",
                phases.size(), slices, kRuns, load_average().c_str());
    for (const int n : counts) {
        std::string ran;
        for (const int w : workers[n]) ran += (ran.empty() ? "" : ",") + std::to_string(w);
        std::printf("  %2d CPUs: %7.2f s wall, %7.1f s CPU (%.1f busy), workers %s\n", n, median(wall[n]),
                    median(cpu[n]), median(cpu[n]) / median(wall[n]), ran.c_str());
    }
    for (std::size_t i = 1; i < counts.size(); ++i) {
        const double ratio = median(wall[counts[i]]) / median(wall[counts[i - 1]]);
        std::printf("  %d / %d CPUs: %.2f (never slower with more: %s)\n", counts[i], counts[i - 1], ratio,
                    ratio <= 1.0 ? "met" : "NOT met");
    }
    for (const auto& [n, most] : {std::pair{16, 0.8}, std::pair{32, 0.7}}) {
        if (only > 0) break;
        const double ratio = median(wall[n]) / median(wall[8]);
        std::printf("  %d / 8 CPUs: %.2f (target at most %.1f: %s)\n", n, ratio, most,
                    ratio <= most ? "met" : "NOT met");
    }
    const bool same = std::all_of(digests.begin(), digests.end(), [&](std::size_t d) { return d == digests[0]; });
    std::printf("  result digest %016zx: %s\n", digests.empty() ? 0 : digests[0],
                same ? "the same in every run" : "DIFFERS between runs");
    pin_to(allowed, 0);
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int phase_count = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    dcmtk_setup::ensure();
    const auto dir = qrv_bench::ensure_4d_folder(phase_count, slices);
    // The study's generator (when the folder was not there yet) apart from the run's own peak.
    std::printf("peak resident memory of the generator: %.0f MB\n", peak_mb());
    reset_peak();
    progress::Progress loading;
    auto study = loader::load_directory(dir, loading);
    if (!study || study->fourd_groups.empty()) {
        std::printf("no 4D group in %s\n", dir.c_str());
        return 1;
    }
    auto phases = workflow::phases_of(study->fourd_groups.front(), study->series);
    if (!phases) return 1;
    const std::size_t n = phases->size();
    auto ref = loader::load_series_volume((*phases)[0].second, loading);
    if (!ref) return 1;
    const auto source = std::make_shared<const volume::Volume>(std::move(ref->volume));
    const workflow::select::Structure gtv = target(source->grid());
    study.value() = {};  // only the phase records are needed from here on
    const double after_load = peak_mb();
    if (argc > 3 && std::string_view(argv[3]) == "cpus") {
        std::printf("peak resident memory after loading (the generator's not counted): %.0f MB\n", after_load);
        // `cpus half`: beside busy loops on half the cores (bounded to 20 minutes).
        const bool half = argc > 4 && std::string_view(argv[4]) == "half";
        bench::Load load;
        if (half) std::printf("beside busy loops on half the cores (%ld)\n", bench::busy_half(load, 1200));
        const int code = by_cpus(*phases, gtv, slices, argc > 4 && !half ? std::atoi(argv[4]) : 0);
        std::printf("peak resident memory of the runs (with loading): %.0f MB\n", peak_mb());
        return code;
    }

    workflow::motion::MotionRequest m;
    m.phases = *phases;
    m.targets = {gtv};
    m.models = {motion::MotionModel::Rigid};
    m.build_itv = true;
    m.itv_margin_mm = 5;
    m.group_name = "bench";
    progress::Progress p1;
    bool ok = true;
    const double motion_ms = bench::ms_of([&] { ok = workflow::motion::run(std::move(m), p1).has_value(); });
    if (!ok) return 1;
    const double after_motion = peak_mb();

    auto subject = gtv.subject_on(source->grid());
    if (!subject) return 1;
    workflow::group::GroupRequest g;
    g.params = {};
    g.subjects = {*subject};
    g.phases = *phases;
    g.source_volume = source;
    progress::Progress p2;
    std::vector<std::shared_ptr<const registration::Transform3>> transforms;
    const double first_ms = bench::ms_of([&] {
        auto out = workflow::group::run(g, p2);
        if (!out) std::abort();
        for (const auto& ph : out->phases) transforms.push_back(ph.transform);
    });
    g.reuse = transforms;
    progress::Progress p3;
    const double reused_ms = bench::ms_of([&] {
        if (!workflow::group::run(g, p3)) std::abort();
    });

    // What a reused phase still costs: loading its volume (for its lattice) and the propagation.
    progress::Progress p4;
    const double load_ms = bench::ms_of([&] {
        if (!loader::load_series_volume((*phases)[1].second, p4)) std::abort();
    });

    progress::Quiet quiet;
    const double carry_ms = bench::ms_of([&] {
        if (!propagate::propagate(source->grid(), source->grid(), *transforms[1], false, g.subjects, quiet))
            std::abort();
    });

    std::printf("4D CT: %zu phases of 512x512x%d; %d workers\n", n, slices, par::concurrency());
    std::printf("%-46s %9.1f ms  (%.2f s per registered phase)\n", "motion run, rigid, 1 target, ITV", motion_ms,
                motion_ms / 1000.0 / double(n - 1));
    std::printf("%-46s %9.1f ms  (%.2f s per phase)\n", "group run, registering every phase", first_ms,
                first_ms / 1000.0 / double(n));
    std::printf("%-46s %9.1f ms  (%.1fx faster; target >= 10x)\n", "group run again, every transform reused", reused_ms,
                first_ms / reused_ms);
    std::printf("%-46s %9.1f ms\n", "loading one phase volume", load_ms);
    std::printf("%-46s %9.1f ms\n", "propagating the target through one transform", carry_ms);
    std::printf("peak resident memory: %.0f MB after loading, %.0f MB after the motion run, %.0f MB at the end\n",
                after_load, after_motion, peak_mb());
    return 0;
}
