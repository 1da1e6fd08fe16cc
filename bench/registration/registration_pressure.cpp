// Registration CPU time on a busy machine. The same dense B-spline registration (the analytic
// phantom on N³ voxels over a 256 mm cube under a small rigid motion and a 7 mm bump, the front
// ends' settings) and a small 4D-like run (single registrations of 64³ phases one after another,
// each on its own pair) are timed in three conditions, taken in turn within each of REPS rounds:
// - quiet: nothing else started by this bench;
// - hog: one busy loop per core, plus a process that keeps touching HOG_MIB of memory;
// - build: a parallel build-like load, JOBS loops each compiling a small C++ file over and over.
// Each figure is this process's own CPU time (user and system; the loads are other processes) and
// wall time; the medians of REPS rounds, and each loaded median against the quiet one (target
// CPU time <= 1.3x). The machine's load average is printed before and after each condition.
// Usage: bench_registration_pressure [N [REPS [HOG_MIB [JOBS]]]] (default 128 3 2048 16).
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../tests/support/reg_truth.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "registration/register.hpp"
#include "support/busy_load.hpp"
#include "support/reg_cube.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using geometry::Vec3;

using bench::Load;

namespace {

double cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return 1e3 * static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-3 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

std::string load_average() {
    std::array<double, 3> l{};
    if (::getloadavg(l.data(), 3) != 3) return "unknown";
    return fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

void touch(std::size_t mib) {
    const std::size_t bytes = mib << 20;
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) ::_exit(1);
    auto* p = static_cast<volatile char*>(m);
    for (char v = 0;; ++v)
        for (std::size_t i = 0; i < bytes; i += 4096) p[i] = v;
}

void hog(Load& load, std::size_t mib) {
    bench::busy_loops(load);
    load.start([mib] { touch(mib); });
}

// JOBS loops compiling a small C++ file (the standard containers and a few templates) over and
// over, as a parallel build keeps the machine busy with short processes that start and end.
void build(Load& load, const fs::path& dir, int jobs) {
    const fs::path src = dir / "unit.cpp";
    std::ofstream(src) << "#include <map>\n#include <string>\n#include <vector>\n#include <algorithm>\n"
                          "template <int N> struct F { static int v() { return F<N - 1>::v() + N; } };\n"
                          "template <> struct F<0> { static int v() { return 0; } };\n"
                          "int f(std::map<std::string, std::vector<int>>& m) { int s = F<200>::v();\n"
                          "  for (auto& [k, v] : m) { std::sort(v.begin(), v.end()); s += int(v.size()); }\n"
                          "  return s; }\n";
    for (int j = 0; j < jobs; ++j)
        load.start([&, j] {
            const std::string cmd = fmt::format("c++ -O2 -c '{}' -o '{}' 2>/dev/null", src.string(),
                                                (dir / fmt::format("u{}.o", j)).string());
            for (;;)
                if (std::system(cmd.c_str()) == -1) ::_exit(1);
        });
}

struct Times {
    std::vector<double> dense_cpu, dense_wall, run_cpu, run_wall;
};

using testing::truth::Pair;

using bench::cube_pair;

// One registration with the front ends' dense B-spline settings; exits on a failure, which has no
// figure.
void register_pair(const Pair& pair) {
    const registration::RegParams p = registration::front_end_defaults(registration::RegMethod::PlastimatchBSpline,
                                                                       registration::Metric::MeanSquares);
    progress::Progress prog;
    const auto r = registration::register_images(pair.fixed, pair.moving, p, prog);
    if (!r) {
        std::fprintf(stderr, "bench_registration_pressure: the registration failed: %s\n", r.error().root().c_str());
        std::exit(1);
    }
}

void once(const Pair& dense, const std::vector<Pair>& phases, Times& t) {
    double c0 = cpu_ms();
    t.dense_wall.push_back(bench::ms_of([&] { register_pair(dense); }));
    t.dense_cpu.push_back(cpu_ms() - c0);
    c0 = cpu_ms();
    t.run_wall.push_back(bench::ms_of([&] {
        for (const Pair& ph : phases) register_pair(ph);
    }));
    t.run_cpu.push_back(cpu_ms() - c0);
}

}  // namespace

int main(int argc, char** argv) try {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2048;
    const int jobs = argc > 4 ? std::atoi(argv[4]) : 16;
    if (n < 16 || n > 512 || reps < 1 || jobs < 1 || mib > (std::size_t{1} << 20)) {
        std::fprintf(stderr, "usage: bench_registration_pressure [N [REPS [HOG_MIB [JOBS]]]]\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-pressure-{}", ::getpid());
    fs::create_directories(dir);
    const Pair dense = cube_pair(n);
    std::vector<Pair> phases;
    phases.reserve(6);
    for (int k = 0; k < 6; ++k) phases.push_back(cube_pair(64));
    std::printf(
        "dense B-spline at %zu^3 and a 4D-like run of 6 registrations at 64^3, the front ends' settings, %d pool "
        "threads; loads: hog = %ld busy loops and %zu MiB touched in a loop; build = %d compile loops\n",
        n, par::concurrency(), ::sysconf(_SC_NPROCESSORS_ONLN), mib, jobs);
    std::fflush(stdout);
    static const std::array<const char*, 3> names{"quiet", "hog", "build"};
    std::array<Times, 3> times;
    for (int r = 0; r < reps; ++r)
        for (std::size_t c = 0; c < names.size(); ++c) {
            Load load;
            if (c == 1) hog(load, mib);
            if (c == 2) build(load, dir, jobs);
            const std::string before = load_average();
            once(dense, phases, times[c]);
            std::printf(
                "round %d %-5s dense %8.0f ms CPU %8.0f ms wall; 4D-like %8.0f ms CPU %8.0f ms wall (load %s "
                "before, %s after)\n",
                r + 1, names[c], times[c].dense_cpu.back(), times[c].dense_wall.back(), times[c].run_cpu.back(),
                times[c].run_wall.back(), before.c_str(), load_average().c_str());
            std::fflush(stdout);
        }
    const Times& q = times[0];
    for (std::size_t c = 0; c < names.size(); ++c) {
        const Times& t = times[c];
        const double dc = bench::median(t.dense_cpu) / bench::median(q.dense_cpu);
        const double rc = bench::median(t.run_cpu) / bench::median(q.run_cpu);
        std::printf(
            "median of %d, %-5s: dense CPU %.0f ms (%.2fx quiet), wall %.0f ms (%.2fx); 4D-like CPU %.0f ms "
            "(%.2fx quiet), wall %.0f ms (%.2fx)%s\n",
            reps, names[c], bench::median(t.dense_cpu), dc, bench::median(t.dense_wall),
            bench::median(t.dense_wall) / bench::median(q.dense_wall), bench::median(t.run_cpu), rc,
            bench::median(t.run_wall), bench::median(t.run_wall) / bench::median(q.run_wall),
            c == 0 ? "" : (dc <= 1.3 && rc <= 1.3 ? "; CPU target 1.3x: met" : "; CPU target 1.3x: NOT met"));
    }
    fs::remove_all(dir);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_registration_pressure: %s\n", e.what());
    return 1;
}
