#include "geometry/isolines.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace qrv::render {

namespace {

// Where the level crosses the edge from value p to value q, as a fraction from p. Shared edges are
// computed from the same two values in the same order by both cells, so the points agree exactly.
float fraction(float level, float p, float q) {
    if (std::fabs(static_cast<double>(q) - static_cast<double>(p)) < 1e-12) return 0.5f;
    return std::clamp((level - p) / (q - p), 0.0f, 1.0f);
}

}  // namespace

std::vector<Segment> marching_squares(std::span<const float> values, std::size_t width, std::size_t height,
                                      float level) {
    std::vector<Segment> out;
    if (width < 2 || height < 2) return out;
    if (values.size() / width < height) throw std::invalid_argument("marching squares: raster holds too few values");
    for (std::size_t y = 0; y + 1 < height; ++y) {
        const float* top = values.data() + y * width;
        const float* bottom = top + width;
        for (std::size_t x = 0; x + 1 < width; ++x) {
            const float a = top[x], b = top[x + 1], c = bottom[x + 1], d = bottom[x];
            // NaN compares false and so counts as below.
            const unsigned index =
                (a >= level ? 1u : 0u) | (b >= level ? 2u : 0u) | (c >= level ? 4u : 0u) | (d >= level ? 8u : 0u);
            if (index == 0 || index == 15) continue;
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            // Edge points, computed only when the case needs them.
            auto T = [&] { return std::pair{fx + fraction(level, a, b), fy}; };
            auto B = [&] { return std::pair{fx + fraction(level, d, c), fy + 1.0f}; };
            auto L = [&] { return std::pair{fx, fy + fraction(level, a, d)}; };
            auto R = [&] { return std::pair{fx + 1.0f, fy + fraction(level, b, c)}; };
            auto seg = [&](std::pair<float, float> p, std::pair<float, float> q) {
                out.push_back(Segment{p.first, p.second, q.first, q.second});
            };
            switch (index) {
                case 1:
                case 14: seg(L(), T()); break;
                case 2:
                case 13: seg(T(), R()); break;
                case 3:
                case 12: seg(L(), R()); break;
                case 4:
                case 11: seg(R(), B()); break;
                case 6:
                case 9: seg(T(), B()); break;
                case 7:
                case 8: seg(B(), L()); break;
                case 5:
                case 10: {
                    const float m = (a + b + d + c) * 0.25f;
                    const bool centre_above = m >= level;
                    // The two corners on the mean's side are cut off, each by its own segment.
                    if ((index == 5) == centre_above) {
                        seg(L(), T());
                        seg(R(), B());
                    } else {
                        seg(T(), R());
                        seg(B(), L());
                    }
                    break;
                }
                default: break;
            }
        }
    }
    return out;
}

}  // namespace qrv::render
