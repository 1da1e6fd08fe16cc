// The outline of a closed live-wire path: repeats and stretches walked out and back are gone, so
// nothing of zero width is left to turn into slivers.
#include <gtest/gtest.h>

#include "contours/livewire.hpp"

namespace qrv::livewire {
namespace {

using contours::Point;

TEST(ClosedOutline, DropsRepeatsAndSpursAcrossTheSeam) {
    // A 4 × 4 square, counter-clockwise from (0, 0).
    const std::vector<Point> square{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2},
                                    {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {0, 1}};
    struct Case {
        const char* name;
        std::vector<Point> path;
        std::vector<Point> outline;
    };
    std::vector<Point> closed = square;
    closed.push_back({0, 0});  // closed on its first point
    std::vector<Point> doubled;
    for (const Point& p : square) doubled.insert(doubled.end(), {p, p});
    // The first anchor two pixels outside the edge: the path leaves it and comes back the same way.
    std::vector<Point> spur_start{{-2, -2}, {-1, -1}};
    spur_start.insert(spur_start.end(), closed.begin(), closed.end());
    spur_start.insert(spur_start.end(), {{-1, -1}, {-2, -2}});
    // A spur in the middle of a side, out and back along three pixels.
    std::vector<Point> spur_side{square.begin(), square.begin() + 5};
    spur_side.insert(spur_side.end(), {{4, 1}, {5, 1}, {6, 1}, {5, 1}, {4, 1}, {3, 1}});
    spur_side.insert(spur_side.end(), square.begin() + 5, square.end());
    // The spur's tip lands on the seam: the path's last point is the tip.
    std::vector<Point> spur_tip = closed;
    spur_tip.push_back({-1, -1});
    const std::vector<Case> cases{
        {"a simple ring", square, square},
        {"closed on its first point", closed, square},
        {"every point twice", doubled, square},
        {"a spur at the first anchor", spur_start, square},
        {"a spur on a side", spur_side, square},
        {"a spur tip on the seam", spur_tip, square},
        {"out and back only", {{0, 0}, {1, 1}, {2, 2}, {1, 1}, {0, 0}}, {}},
        {"two points", {{0, 0}, {1, 0}}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = closed_outline(c.path);
        // The same cyclic sequence, from whichever point it starts.
        ASSERT_EQ(got.size(), c.outline.size());
        if (got.empty()) continue;
        std::size_t at = 0;
        while (at < got.size() && !(got[at] == c.outline[0])) ++at;
        ASSERT_LT(at, got.size());
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[(at + k) % got.size()], c.outline[k]) << k;
    }
}

}  // namespace
}  // namespace qrv::livewire
