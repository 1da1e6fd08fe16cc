#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/peer_check.hpp"

namespace qrv::testing::peer_check {
namespace {

// The registration benchmark's figures at 128³ (2 mm voxels): elastix's B-spline stage with its
// own step diverged to 6.2 mm; with a small step it converges to 0.49 mm. A peer or an engine
// beyond the bound is reported failed and no ratio is printed; within it, both ratios are.
TEST(PeerCheck, NoRatioAgainstAnEngineBeyondItsBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        Figures ours, peer;
        bool ours_ok, peer_ok;
        std::vector<std::string> said;
    };
    for (const Row& r : std::vector<Row>{
             {"diverged peer",
              {1029, 6311, 0.690},
              {4378, 11242, 6.223},
              true,
              false,
              {"elastix failed: error 6.223 mm beyond its bound of 2.000 mm", "no ratio"}},
             {"converged peer",
              {1050, 6345, 0.690},
              {4299, 11301, 0.490},
              true,
              true,
              {"ours / elastix: wall 0.24, CPU 0.56", "error ours 0.690 mm, elastix 0.490 mm",
               "ours as accurate: NOT met", "no more CPU: met"}},
             {"ours more accurate",
              {2000, 12000, 0.400},
              {1000, 11000, 0.490},
              true,
              true,
              {"ours / elastix: wall 2.00, CPU 1.09", "ours as accurate: met", "no more CPU: NOT met"}},
             {"ours beyond",
              {1000, 6000, 2.5},
              {4000, 11000, 0.49},
              false,
              true,
              {"ours failed: error 2.500 mm beyond its bound of 2.000 mm", "no ratio"}},
             {"both beyond",
              {1000, 6000, 3.0},
              {4000, 11000, 6.2},
              false,
              false,
              {"elastix failed", "; ours failed", "no ratio"}},
             {"no error figure", {1000, 6000, 0.5}, {4000, 11000, nan}, true, false, {"elastix failed", "no ratio"}},
             {"on the bound", {1000, 6000, 2.0}, {4000, 11000, 2.0}, true, true, {"ours / elastix"}},
         }) {
        const Comparison c = compare(r.ours, "elastix", r.peer, 2.0);
        EXPECT_EQ(c.ours_ok, r.ours_ok) << r.what;
        EXPECT_EQ(c.peer_ok, r.peer_ok) << r.what;
        for (const auto& s : r.said) EXPECT_NE(c.line.find(s), std::string::npos) << r.what << ": " << c.line;
        if (!r.ours_ok || !r.peer_ok) {
            EXPECT_EQ(c.line.find("wall"), std::string::npos) << r.what << ": " << c.line;
            EXPECT_EQ(c.line.find("CPU"), std::string::npos) << r.what << ": " << c.line;
        }
    }
}

// torch's small U-Net passes at load 150, medians of 3 (CPU and wall seconds): with passive waits
// and with spinning ones (OMP_WAIT_POLICY=active, whose one-thread pass already burns ten CPUs).
TEST(PeerCheck, APeerWhoseThreadsSpinFails) {
    const Pass parked1{1.571, 1.952, 1}, spun1{9.631, 0.935, 1};
    struct Row {
        const char* what;
        Pass pass, base;
        bool ok;
    };
    for (const Row& r : std::vector<Row>{
             {"parked, one thread", parked1, parked1, true},
             {"parked, 4 threads", {2.932, 1.719, 4}, parked1, true},
             {"parked, 16 threads", {3.411, 1.520, 16}, parked1, true},
             {"spun, one thread", spun1, spun1, false},
             {"spun, 4 threads", {7.567, 0.702, 4}, parked1, false},
             {"spun, 16 threads", {34.688, 4.036, 16}, parked1, false},
             {"parked, 4 threads, one ideal", {1.6, 0.4, 4}, parked1, true},
         }) {
        const WaitCheck c = waits(r.pass, r.base);
        EXPECT_EQ(c.ok, r.ok) << r.what << ": " << c.line;
        EXPECT_EQ(c.line.find("failed") != std::string::npos, !r.ok) << r.what << ": " << c.line;
    }
}

}  // namespace
}  // namespace qrv::testing::peer_check
