// What a process of ours costs before any work: `qrv-dev help` against `true`, each started with
// posix_spawn and waited for with wait4, in turns, many times, in one sitting. Prints for each
// command the median wall time and the median CPU time (user + system, which a loaded machine
// inflates far less than the wall) in ms, and ours / true for both. Further programs named on the
// command line (another tree's qrv-dev, a build with other link flags) run `help` in the same
// turns. Target: qrv-dev help within 2× true.
//
// usage: bench_start_time [QRV_DEV] [--runs N] [OTHER_QRV_DEV...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> wall_ms, cpu_ms;
};

// One run with standard output and error on /dev/null; false when it could not start or failed.
bool run_once(Command& c) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : c.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid) return false;
    const auto t1 = std::chrono::steady_clock::now();
    c.wall_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    c.cpu_ms.push_back(1e3 * (static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                              1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec)));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string load_average() {
    char buf[128] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
    }
    return std::string(buf, strnlen(buf, sizeof buf)).substr(0, 14);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dev = "build/release/qrv-dev";
    int runs = 200;
    std::vector<std::string> others;
    bool dev_given = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--runs") == 0 && a + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++a]));
        } else if (!dev_given) {
            dev = argv[a];
            dev_given = true;
        } else {
            others.push_back(argv[a]);
        }
    }
    if (access(dev.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing: build the release tree first\n", dev.c_str());
        return 1;
    }
    std::vector<Command> commands{{"true", {"true"}, {}, {}}, {"qrv-dev help", {dev, "help"}, {}, {}}};
    for (const auto& o : others) commands.push_back({o + " help", {o, "help"}, {}, {}});
    for (auto& c : commands)  // warm the page cache and the loader's
        for (int w = 0; w < 5; ++w)
            if (!run_once(c)) {
                std::fprintf(stderr, "%s did not run\n", c.name.c_str());
                return 1;
            }
    for (auto& c : commands) c.wall_ms.clear(), c.cpu_ms.clear();
    std::printf("load average before: %s\n", load_average().c_str());
    for (int r = 0; r < runs; ++r)
        for (auto& c : commands) run_once(c);
    std::printf("load average after:  %s\n", load_average().c_str());
    const double true_wall = median(commands[0].wall_ms), true_cpu = median(commands[0].cpu_ms);
    for (const auto& c : commands) {
        const double wall = median(c.wall_ms), cpu = median(c.cpu_ms);
        std::printf("%-48s %7.2f ms wall, %7.2f ms CPU (medians of %d)  / true: %5.2fx wall, %5.2fx CPU\n",
                    c.name.c_str(), wall, cpu, runs, wall / true_wall, true_cpu > 0 ? cpu / true_cpu : 0.0);
    }
    const double ratio = median(commands[1].wall_ms) / true_wall;
    std::printf("qrv-dev help / true: %.2fx wall (target <= 2x: %s)\n", ratio, ratio <= 2.0 ? "met" : "not met");
    return 0;
}
