// Shapes and checks shared by the contours tests: rings, the boolean lattice's tolerance, voxel
// counts of a stack and a child process that measures its own peak resident size.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contours/contours.hpp"
#include "masks/morphology.hpp"
#include "support/rerun.hpp"

namespace qrv::contours::testkit {

// Counter-clockwise axis-aligned rectangle.
inline Poly rect(double x0, double y0, double x1, double y1) { return Poly{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }
inline Poly reversed(Poly p) {
    std::reverse(p.points.begin(), p.points.end());
    return p;
}
// Boolean results are exact only to the lattice: after simplification the traced boundary keeps
// within a quarter of the 1/8 step on average, so the area may differ by perimeter / 32.
inline double lattice_tolerance(double perimeter) { return perimeter / 32 + 1e-9; }

inline Poly circle_ring(Point c, double r, int n) {
    Poly p;
    for (int k = 0; k < n; ++k) {
        const double t = 2 * std::numbers::pi * k / n;
        p.points.push_back({c.x + r * std::cos(t), c.y + r * std::sin(t)});
    }
    return p;
}

// Runs `work` in a child process, so that its peak resident size is its own: whether it succeeded,
// and that peak in KiB. The child is this test binary started again on the current test alone
// (a fork of the many-threaded binary could inherit an allocator lock held by a pool thread and
// wait on it for ever): told so by the environment, it runs the test up to this call, where it
// does the work and sends its verdict and its peak (the high-water mark of its own memory map,
// which the parent's former peak does not enter as it does the child's resource usage). The
// test's steps before the call must therefore be the same in both processes and small beside the
// work.
inline constexpr const char* kRunInChild = "QRV_TEST_RUN_IN_CHILD";
inline std::pair<bool, long> run_in_child(const std::function<bool()>& work) {
    if (std::getenv(kRunInChild) != nullptr) {
        const bool ok = work();
        long peak = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) peak = std::strtol(line.c_str() + 6, nullptr, 10);
        const std::string said = std::to_string(ok ? 1 : 0) + " " + std::to_string(peak);
        [[maybe_unused]] const auto n = ::write(qrv::testing::kRerunFd, said.data(), said.size());
        _exit(0);
    }
    const std::string test = qrv::testing::current_test();
    if (test.empty()) return {false, 0};
    const qrv::testing::Rerun child = qrv::testing::rerun_test(test, kRunInChild, "1");
    if (!child.started || !child.exited || child.status != 0) return {false, 0};
    long ok = 0, peak = 0;
    std::istringstream(child.text) >> ok >> peak;
    return {ok == 1, peak};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool peak_size_meaningful = false;  // sanitizer builds keep freed memory in quarantine
#else
inline constexpr bool peak_size_meaningful = true;
#endif

// The number of voxels of a stack and the extent of their box per grid axis.
inline std::pair<std::size_t, std::array<std::size_t, 3>> voxels_of(const Stack& s, std::array<std::size_t, 3> dims) {
    const auto m = s.rasterize(dims);
    const auto e = morphology::mask_extent(m, dims);
    std::array<std::size_t, 3> size{0, 0, 0};
    if (e.box)
        for (std::size_t a = 0; a < 3; ++a) size[a] = e.box->second[a] - e.box->first[a] + 1;
    return {e.count, size};
}

}  // namespace qrv::contours::testkit
