#include "livewire.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qrv::livewire {

using contours::Point;
using contours::Poly;

Edges Edges::make(std::span<const float> image, std::size_t width, std::size_t height, Point origin, float level,
                  float window) {
    Edges e;
    e.width = width;
    e.height = height;
    e.origin = origin;
    e.strength.assign(width * height, 0.0f);
    if (width < 3 || height < 3 || image.size() / width < height) return e;
    const float lower = level - 0.5f * window;
    const float divisor = std::fabs(window) < 1e-6f ? 1.0f : window;
    std::vector<float> n(width * height);
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = std::clamp((image[i] - lower) / divisor, 0.0f, 1.0f);
    auto at = [&](std::size_t i, std::size_t j) { return n[j * width + i]; };
    for (std::size_t j = 1; j + 1 < height; ++j) {
        for (std::size_t i = 1; i + 1 < width; ++i) {
            const float gx = (2 * at(i + 1, j) + at(i + 1, j - 1) + at(i + 1, j + 1)) -
                             (2 * at(i - 1, j) + at(i - 1, j - 1) + at(i - 1, j + 1));
            const float gy = (2 * at(i, j + 1) + at(i - 1, j + 1) + at(i + 1, j + 1)) -
                             (2 * at(i, j - 1) + at(i - 1, j - 1) + at(i + 1, j - 1));
            e.strength[j * width + i] = std::sqrt(gx * gx + gy * gy);
        }
    }
    return e;
}

float Edges::sample(Point q) const {
    if (width < 2 || height < 2) return 0.0f;
    const double u = q.x - origin.x, v = q.y - origin.y;
    if (!(u >= 0) || !(v >= 0)) return 0.0f;
    const double fk = std::floor(u), fo = std::floor(v);
    if (fk + 1 >= static_cast<double>(width) || fo + 1 >= static_cast<double>(height)) return 0.0f;
    const auto k = static_cast<std::size_t>(fk), o = static_cast<std::size_t>(fo);
    const float fx = static_cast<float>(u - fk), fy = static_cast<float>(v - fo);
    auto s = [&](std::size_t i, std::size_t j) { return strength[j * width + i]; };
    return (1 - fy) * ((1 - fx) * s(k, o) + fx * s(k + 1, o)) + fy * ((1 - fx) * s(k, o + 1) + fx * s(k + 1, o + 1));
}

Poly Edges::snap(const Poly& ring, double radius) const {
    const std::size_t n = ring.size();
    if (n < 3 || !(radius > 0)) return ring;
    const double steps = std::max(std::ceil(2 * radius), 2.0);
    const auto h = static_cast<std::int64_t>(std::min(steps, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    std::vector<Point> snapped(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point p = ring.points[i];
        const Point a = ring.points[(i + n - 1) % n], b = ring.points[(i + 1) % n];
        const double tx = b.x - a.x, ty = b.y - a.y;
        const double len = std::hypot(tx, ty);
        if (len < 1e-9) {
            snapped[i] = p;
            continue;
        }
        const Point normal{-ty / len, tx / len};
        Point best = p;
        float score_best = sample(p);
        for (std::int64_t j = -h; j <= h; ++j) {
            const double offset = static_cast<double>(j) * radius / static_cast<double>(h);
            const Point q{p.x + offset * normal.x, p.y + offset * normal.y};
            const float ratio = static_cast<float>(std::fabs(offset) / radius);
            const float score = (1.0f - 0.4f * ratio) * sample(q);
            if (score > score_best) {
                score_best = score;
                best = q;
            }
        }
        snapped[i] = best;
    }
    Poly out;
    out.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = snapped[(i + n - 1) % n], p = snapped[i], b = snapped[(i + 1) % n];
        out.points[i] = {0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y};
    }
    return out;
}

}  // namespace qrv::livewire
