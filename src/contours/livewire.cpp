#include "contours/livewire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "base/par.hpp"

namespace qrv::livewire {

using contours::Point;
using contours::Poly;

namespace {

// Whether an image of width × height pixels is large enough for the 3 × 3 operators and `values`
// holds all its pixels.
bool usable_image(std::span<const float> values, std::size_t width, std::size_t height) {
    return width >= 3 && height >= 3 && values.size() / width >= height;
}

// The image seen through a display window, clamped to [0, 1]; a window narrower than 1e-6 divides by 1.
std::vector<float> windowed(std::span<const float> values, std::size_t count, float centre, float window) {
    const float lower = centre - 0.5f * window;
    const float divisor = std::fabs(window) < 1e-6f ? 1.0f : window;
    std::vector<float> n(count);
    for (std::size_t i = 0; i < count; ++i) n[i] = std::clamp((values[i] - lower) / divisor, 0.0f, 1.0f);
    return n;
}

struct Gradient {
    float gx, gy;
};

// The 3 × 3 Sobel gradient at an interior pixel (rows grow downwards).
Gradient sobel(const std::vector<float>& n, std::size_t width, std::size_t i, std::size_t j) {
    auto at = [&](std::size_t x, std::size_t y) { return n[y * width + x]; };
    return {(2 * at(i + 1, j) + at(i + 1, j - 1) + at(i + 1, j + 1)) -
                (2 * at(i - 1, j) + at(i - 1, j - 1) + at(i - 1, j + 1)),
            (2 * at(i, j + 1) + at(i - 1, j + 1) + at(i + 1, j + 1)) -
                (2 * at(i, j - 1) + at(i - 1, j - 1) + at(i + 1, j - 1))};
}

}  // namespace

Edges Edges::make(std::span<const float> image, std::size_t width, std::size_t height, Point origin, float level,
                  float window) {
    Edges e;
    e.width = width;
    e.height = height;
    e.origin = origin;
    e.strength.assign(width * height, 0.0f);
    if (!usable_image(image, width, height)) return e;
    const std::vector<float> n = windowed(image, width * height, level, window);
    for (std::size_t j = 1; j + 1 < height; ++j) {
        for (std::size_t i = 1; i + 1 < width; ++i) {
            const Gradient g = sobel(n, width, i, j);
            e.strength[j * width + i] = std::sqrt(g.gx * g.gx + g.gy * g.gy);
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
    const auto h =
        static_cast<std::int64_t>(std::min(steps, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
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

// ---- live wire --------------------------------------------------------------------------------

namespace {

// The IEEE total order of f32 as an unsigned integer: negative values get all bits flipped,
// others only the sign bit.
std::uint32_t total_order(float f) {
    const auto b = std::bit_cast<std::uint32_t>(f);
    return b & 0x80000000u ? ~b : b | 0x80000000u;
}

// The learned-table bin of an edge strength: ⌊32·g⌋ up to 31, 0 for a negative or NaN product.
std::size_t bin_of(float g) {
    const float b = std::floor(32.0f * g);
    if (!(b > 0)) return 0;
    return b >= 31 ? 31 : static_cast<std::size_t>(b);
}

constexpr std::size_t bins = 32;

// A min-heap of integer keys with four children per node: shallower than a binary heap, and its
// children share a cache line.
class QuadHeap {
public:
    explicit QuadHeap(std::size_t capacity) { keys_.reserve(capacity); }
    bool empty() const { return keys_.empty(); }
    void push(std::uint64_t key) {
        std::size_t i = keys_.size();
        keys_.push_back(key);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (keys_[parent] <= key) break;
            keys_[i] = keys_[parent];
            i = parent;
        }
        keys_[i] = key;
    }
    std::uint64_t pop() {
        const std::uint64_t top = keys_.front();
        const std::uint64_t last = keys_.back();
        keys_.pop_back();
        const std::size_t n = keys_.size();
        if (n == 0) return top;
        std::size_t i = 0;
        while (true) {
            const std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            const std::size_t end = std::min(first + 4, n);
            for (std::size_t c = first + 1; c < end; ++c)
                if (keys_[c] < keys_[best]) best = c;
            if (last <= keys_[best]) break;
            keys_[i] = keys_[best];
            i = best;
        }
        keys_[i] = last;
        return top;
    }

private:
    std::vector<std::uint64_t> keys_;
};

}  // namespace

std::uint64_t Node::key() const { return std::uint64_t{total_order(cost)} << 32 | index; }

bool Node::operator<(const Node& other) const { return key() > other.key(); }

Costs Costs::make(std::span<const float> values, std::size_t width, std::size_t height, float centre, float window) {
    Costs c;
    c.width = width;
    c.height = height;
    const std::size_t m = width * height;
    c.gradient.assign(m, 0.0f);
    c.dir_x.assign(m, 0.0f);
    c.dir_y.assign(m, 0.0f);
    c.zero_cross.assign(m, 1.0f);
    if (!usable_image(values, width, height)) return c;
    const std::vector<float> n = windowed(values, m, centre, window);
    std::vector<float> laplacian(m, 0.0f);
    float most = 1e-6f;
    for (std::size_t y = 1; y + 1 < height; ++y) {
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const std::size_t k = y * width + x;
            const Gradient g = sobel(n, width, x, y);
            const float mag = std::sqrt(g.gx * g.gx + g.gy * g.gy);
            c.gradient[k] = mag;
            if (mag > 1e-9f) {
                c.dir_x[k] = g.gx / mag;
                c.dir_y[k] = g.gy / mag;
            }
            laplacian[k] = n[k - 1] + n[k + 1] + n[k - width] + n[k + width] - 4 * n[k];
            if (mag > most) most = mag;
        }
    }
    for (float& g : c.gradient) g /= most;
    // On a change of sign the pixel nearer to zero is the crossing; a flat area counts as one.
    for (std::size_t y = 1; y + 1 < height; ++y) {
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const std::size_t k = y * width + x;
            const float j = laplacian[k];
            bool crossing = j == 0;
            for (const std::size_t q : {k - 1, k + 1, k - width, k + width})
                crossing = crossing || (j * laplacian[q] < 0 && std::fabs(j) <= std::fabs(laplacian[q]));
            if (crossing) c.zero_cross[k] = 0.0f;
        }
    }
    return c;
}

Tree Costs::tree(Pixel seed) const {
    Tree t;
    t.width = width;
    t.height = height;
    t.seed = seed;
    const std::size_t m = width * height;
    t.prev.assign(m, no_link);
    if (m == 0 || m >= no_link || seed.x >= width || seed.y >= height) return t;
    if (gradient.size() != m || dir_x.size() != m || dir_y.size() != m || zero_cross.size() != m) return t;
    const std::size_t x0 = seed.x > reach ? seed.x - reach : 0, x1 = std::min(width - 1, seed.x + reach);
    const std::size_t y0 = seed.y > reach ? seed.y - reach : 0, y1 = std::min(height - 1, seed.y + reach);

    // The eight steps in their order, each along one of four lines (1, 0), (0, 1), (1, 1), (1, −1),
    // forwards (σ = +1) or backwards (σ = −1). A step backwards has exactly the negated unit vector,
    // so D·u of a pixel is ±(D·u_line) bit for bit.
    struct Step {
        std::ptrdiff_t dx, dy;
        float length, ux, uy;
        unsigned line;
        bool forward;
    };
    static const std::array<Step, 8> steps = [] {
        std::array<Step, 8> s{};
        constexpr std::array<std::array<int, 2>, 8> d{
            {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
        constexpr std::array<unsigned, 8> line{2, 1, 3, 0, 0, 3, 1, 2};
        constexpr std::array<bool, 8> forward{false, false, true, false, true, false, true, true};
        for (std::size_t i = 0; i < 8; ++i) {
            const auto dx = static_cast<float>(d[i][0]), dy = static_cast<float>(d[i][1]);
            const float l = std::sqrt(dx * dx + dy * dy);
            s[i] = {d[i][0], d[i][1], l, dx / std::max(l, 1e-6f), dy / std::max(l, 1e-6f), line[i], forward[i]};
        }
        return s;
    }();
    const bool trained = learned.size() == bins;
    constexpr float pi = std::numbers::pi_v<float>;

    // The window with a border of one pixel that counts as visited, so the search needs no bounds
    // checks. Local index (wy + 1)·pw + wx + 1 orders pixels as the image index does (row, then
    // column), so it may stand for the pixel in the queue's tie-break.
    const std::size_t ww = x1 - x0 + 1, wh = y1 - y0 + 1, pw = ww + 2, pn = pw * (wh + 2);
    // Per window pixel, computed in parallel before the search: the terms of entering it,
    // 0.43·fG + 0.43·fZ; the arccosines of ±(D·u_line), clamped to [−1, 1], for the four lines; and
    // per step whether the sign s of a = D(p)·u equals the step's σ.
    struct Local {
        float enter;
        std::array<float, 8> angle;  // line L: [2L] for +D·u, [2L + 1] for −D·u
        std::uint8_t same_sign;      // bit i for step i
    };
    std::vector<Local> local(pn);
    std::vector<std::uint8_t> visited(pn, 1);
    par::for_each_range(wh, 8, [&](std::size_t yb, std::size_t ye) {
        for (std::size_t wy = yb; wy < ye; ++wy) {
            for (std::size_t wx = 0; wx < ww; ++wx) {
                const std::size_t r = (y0 + wy) * width + x0 + wx, lr = (wy + 1) * pw + wx + 1;
                Local& l = local[lr];
                visited[lr] = 0;
                const float g = gradient[r];
                const float fg = trained ? 0.5f * (1 - g) + 0.5f * (1 - learned[bin_of(g)]) : 1 - g;
                l.enter = 0.43f * fg + 0.43f * zero_cross[r];
                // D(r) = (dir_y, −dir_x): the gradient direction turned a quarter turn, along the edge.
                const float ex = dir_y[r], ey = -dir_x[r];
                l.same_sign = 0;
                for (std::size_t i = 0; i < 8; ++i) {
                    const Step& st = steps[i];
                    const float a = ex * st.ux + ey * st.uy;
                    if ((a >= 0) == st.forward) l.same_sign |= static_cast<std::uint8_t>(1u << i);
                    if (!st.forward) continue;
                    l.angle[2 * std::size_t{st.line}] = std::acos(std::clamp(a, -1.0f, 1.0f));
                    l.angle[2 * std::size_t{st.line} + 1] = std::acos(std::clamp(-a, -1.0f, 1.0f));
                }
            }
        }
    });
    std::array<std::ptrdiff_t, 8> offset{};
    for (std::size_t i = 0; i < 8; ++i) offset[i] = steps[i].dy * static_cast<std::ptrdiff_t>(pw) + steps[i].dx;

    // Dijkstra; stale queue entries are skipped. The queue holds packed keys (`Node::key` of the
    // local index): one integer comparison orders them as `Node` does.
    std::vector<float> dist(pn, std::numeric_limits<float>::max());
    std::vector<std::uint32_t> from(pn, no_link);
    QuadHeap queue(4096);
    const std::size_t start = (seed.y - y0 + 1) * pw + seed.x - x0 + 1;
    dist[start] = 0;
    queue.push(Node{0.0f, static_cast<std::uint32_t>(start)}.key());
    while (!queue.empty()) {
        const auto lp = static_cast<std::uint32_t>(queue.pop());
        if (visited[lp]) continue;
        visited[lp] = 1;
        const float dp = dist[lp];
        const Local& here = local[lp];
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t lq = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(lp) + offset[i]);
            if (visited[lq]) continue;
            const Step& st = steps[i];
            // With s the sign of a = D(p)·u, the direction term reads arccos(s·a) and arccos(s·b),
            // b = D(q)·u: both are the entries of the line's sign s·σ.
            const std::size_t k = 2 * st.line + ((here.same_sign >> i) & 1u ? 0 : 1);
            const float fd = (here.angle[k] + local[lq].angle[k]) / pi;
            const float c = dp + st.length * (local[lq].enter + 0.14f * fd);
            if (c < dist[lq]) {
                dist[lq] = c;
                from[lq] = lp;
                queue.push(Node{c, static_cast<std::uint32_t>(lq)}.key());
            }
        }
    }
    // Local predecessors back to image indices.
    for (std::size_t wy = 0; wy < wh; ++wy) {
        for (std::size_t wx = 0; wx < ww; ++wx) {
            const std::uint32_t f = from[(wy + 1) * pw + wx + 1];
            if (f == no_link) continue;
            const std::size_t fy = f / pw - 1, fx = f % pw - 1;
            t.prev[(y0 + wy) * width + x0 + wx] = static_cast<std::uint32_t>((y0 + fy) * width + x0 + fx);
        }
    }
    return t;
}

std::vector<Pixel> Tree::path_to(Pixel target) const {
    const std::size_t m = width * height;
    if (target.x >= width || target.y >= height || seed.x >= width || seed.y >= height || prev.size() != m) return {};
    // A walk longer than any path in the window means a broken tree.
    const std::size_t limit = std::min<std::size_t>(2 * m, (2 * reach) * (2 * reach)) + 8;
    const std::size_t s = seed.y * width + seed.x;
    std::vector<Pixel> path;
    std::size_t n = target.y * width + target.x;
    while (true) {
        path.push_back({n % width, n / width});
        if (n == s) {
            std::reverse(path.begin(), path.end());
            return path;
        }
        if (path.size() >= limit || prev[n] == no_link) return {};
        n = prev[n];
    }
}

std::vector<contours::Point> closed_outline(std::span<const contours::Point> path) {
    // One pass with a stack: a point equal to the top is a repeat, a point equal to the one below
    // the top turns back, so the top was the tip of a spur.
    std::vector<contours::Point> out;
    out.reserve(path.size());
    for (const contours::Point& p : path) {
        if (!out.empty() && out.back() == p) continue;
        if (out.size() >= 2 && out[out.size() - 2] == p) {
            out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    // Then across the seam between the last point and the first, where the outline closes.
    std::size_t lo = 0;
    while (out.size() - lo >= 2) {
        const std::size_t n = out.size() - lo;
        if (out.back() == out[lo]) {
            out.pop_back();
        } else if (n >= 3 && out[lo + 1] == out.back()) {
            ++lo;  // the first point is a tip
            out.pop_back();
        } else if (n >= 3 && out[out.size() - 2] == out[lo]) {
            out.pop_back();  // the last point is a tip
            out.pop_back();
        } else {
            break;
        }
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lo));
    if (out.size() < 3) out.clear();
    return out;
}

void Costs::train(std::span<const Pixel> path) {
    if (path.empty()) return;
    std::vector<float> bin = learned.size() == bins ? learned : std::vector<float>(bins, 0.0f);
    for (float& b : bin) b *= 0.6f;
    for (const Pixel& p : path) {
        if (p.x >= width || p.y >= height) continue;
        const std::size_t k = p.y * width + p.x;
        if (k < gradient.size()) bin[bin_of(gradient[k])] += 1.0f;
    }
    std::vector<float> smooth(bins);
    for (std::size_t k = 0; k < bins; ++k)
        smooth[k] = 0.5f * bin[k] + 0.25f * bin[k == 0 ? 0 : k - 1] + 0.25f * bin[std::min(k + 1, bins - 1)];
    const float most = std::max(1e-6f, *std::max_element(smooth.begin(), smooth.end()));
    for (float& v : smooth) v /= most;
    learned = std::move(smooth);
}

}  // namespace qrv::livewire
