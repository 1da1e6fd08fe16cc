// Time and peak memory of the rigid move of a structure whose box spans 100 voxels on every axis
// (a ball of radius 49.5 voxels on a 200³ grid, an ellipsoid in millimetres), turned by three
// angles and shifted. Each run happens in a child process, so its peak resident size is its own; a
// child that does nothing gives the baseline. Prints its figures; run it from build/release as
// bench_rigid_move.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include <fmt/format.h>

#include "base/par.hpp"
#include "contours/contours.hpp"

namespace {

using qrv::contours::Poly;
using qrv::contours::Rigid;
using qrv::contours::Stack;

struct Run {
    double ms = 0;
    long peak_kib = 0;
    std::size_t slices = 0;
};

// Runs the move in a child; the child reports its time and slice count through a pipe.
Run in_child(const std::function<std::pair<double, std::size_t>()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const auto [ms, slices] = work();
        const double msg[2] = {ms, double(slices)};
        (void)!write(fds[1], msg, sizeof msg);
        _exit(0);
    }
    double msg[2] = {0, 0};
    (void)!read(fds[0], msg, sizeof msg);
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {msg[0], usage.ru_maxrss, std::size_t(msg[1])};
}

}  // namespace

int main() {
    const std::array<std::size_t, 3> dims{200, 200, 200};
    const qrv::geometry::Vec3 spacing{0.9, 0.9, 1.5};
    // A ball whose voxel box is 100 × 100 × 100: rings on 100 slices.
    Stack s;
    const double r = 49.5;
    for (std::uint64_t l = 50; l < 150; ++l) {
        const double dz = double(l) - 99.5;
        const double rr = std::sqrt(std::max(r * r - dz * dz, 0.25));
        Poly ring;
        for (int k = 0; k < 256; ++k) {
            const double t = 2 * std::numbers::pi * k / 256;
            ring.points.push_back({99.5 + rr * std::cos(t), 99.5 + rr * std::sin(t)});
        }
        s.region_mut(l).rings.push_back(ring);
    }
    const auto box = *s.bbox(dims);
    const auto c = s.centroid3();
    Rigid move = Rigid::euler_about({c.x * spacing.x, c.y * spacing.y, c.z * spacing.z}, {0.35, -0.2, 0.6});
    move.translation = {4.5, -3, 6};
    fmt::print("rigid move of a structure with a {}x{}x{}-voxel box on a {}x{}x{} grid, spacing {} x {} x {} mm\n",
               box.second[0] - box.first[0] + 1, box.second[1] - box.first[1] + 1, box.second[2] - box.first[2] + 1,
               dims[0], dims[1], dims[2], spacing.x, spacing.y, spacing.z);

    const Run idle = in_child([] { return std::pair{0.0, std::size_t{0}}; });
    auto timed = [&](int threads) {
        return in_child([&, threads] {
            return qrv::par::with_threads(threads, [&] {
                const auto t0 = std::chrono::steady_clock::now();
                const auto moved = s.rigid_moved(dims, spacing, move);
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                return std::pair{ms, moved ? moved->slices.size() : std::size_t{0}};
            });
        });
    };
    for (const int threads : {qrv::par::concurrency(), 1}) {
        for (int rep = 0; rep < 3; ++rep) {
            const Run run = timed(threads);
            fmt::print(
                "{:2} threads: {:8.1f} ms, {} slices, peak resident {:6.1f} MiB ({:6.1f} MiB above an idle child)\n",
                threads, run.ms, run.slices, double(run.peak_kib) / 1024, double(run.peak_kib - idle.peak_kib) / 1024);
        }
    }
    return 0;
}
