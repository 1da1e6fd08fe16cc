// Slice view overlays: isodose segments by level, the fused image against a brute-force trilinear
// reference, and the caches as the harness's texture manager counts them on the phantom.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "app/frame/contexts.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/views/overlays.hpp"
#include "geometry/isolines.hpp"

namespace qrv::app::testing {
namespace {

using geometry::Vec3;

TEST(Isodose, SegmentsAreGroupedByLevelInListOrderAndZeroIsNeverContoured) {
    const std::size_t w = 40, h = 30;
    std::vector<float> plane(w * h);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c)
            plane[r * w + c] = 2.4f * std::exp(-(std::pow(c - 20.0f, 2.0f) + std::pow(r - 14.0f, 2.0f)) / 80.0f);
    const std::vector<IsodoseLevel> levels = {{107.0f, {255, 0, 255, 255}, true},
                                              {95.0f, {255, 0, 0, 255}, false},
                                              {0.0f, {0, 0, 255, 255}, true},
                                              {50.0f, {0, 255, 0, 255}, true},
                                              {30.0f, {0, 0, 255, 255}, true}};
    const auto segs = views::isodose_segments(plane, w, h, levels, 2.0f);
    // Level 1 is off and keeps its index; level 2 is 0 % and never contoured.
    std::vector<IsoSegment> expected;
    for (std::size_t i : {0u, 3u, 4u}) {
        const auto ms = render::marching_squares(plane, w, h, levels[i].percent / 100.0f * 2.0f);
        ASSERT_FALSE(ms.empty()) << i;
        for (const auto& s : ms) expected.push_back({i, {s.x0, s.y0}, {s.x1, s.y1}});
    }
    ASSERT_EQ(segs.size(), expected.size());
    for (std::size_t n = 0; n < segs.size(); ++n) {
        EXPECT_EQ(segs[n].level, expected[n].level);
        EXPECT_EQ(segs[n].a, expected[n].a);
        EXPECT_EQ(segs[n].b, expected[n].b);
    }
    // No reference dose, no lines.
    EXPECT_TRUE(views::isodose_segments(plane, w, h, levels, 0.0f).empty());
    EXPECT_TRUE(views::isodose_segments(plane, w, h, levels, -1.0f).empty());
}

// The undirected pieces of a level, each end as its coordinates' bits (ordered), counted.
using Piece = std::pair<std::array<float, 2>, std::array<float, 2>>;
Piece piece(std::array<float, 2> a, std::array<float, 2> b) { return a < b ? Piece{a, b} : Piece{b, a}; }

// What the chained lines draw, level by level, against the non-zero-length segments they came from.
void expect_lines_cover_segments(std::span<const IsoSegment> segs, const std::vector<std::array<float, 2>>& points,
                                 const std::vector<IsoLine>& lines, const std::string& what) {
    std::map<std::pair<std::size_t, Piece>, int> want, got;
    for (const auto& s : segs)
        if (s.a != s.b) ++want[{s.level, piece(s.a, s.b)}];
    for (const auto& l : lines) {
        ASSERT_LE(l.first + l.count, points.size()) << what;
        ASSERT_GE(l.count, 2u) << what;
        for (std::size_t i = 0; i + 1 < l.count; ++i)
            ++got[{l.level, piece(points[l.first + i], points[l.first + i + 1])}];
        if (l.closed) {
            // Two points where two cells put the same piece along a grid line at the level.
            ++got[{l.level, piece(points[l.first + l.count - 1], points[l.first])}];
        }
    }
    EXPECT_EQ(got, want) << what;
}

TEST(Isodose, ChainedLinesDrawEverySegmentOnceAndCloseWhereTheLevelDoes) {
    const std::vector<IsodoseLevel> levels = {{80.0f, {255, 0, 0, 255}, true}, {40.0f, {0, 255, 0, 255}, true}};
    auto bump = [](float cx, float cy, float s) {
        return [=](float x, float y) { return std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / s); };
    };
    struct Case {
        std::string name;
        std::size_t w, h;
        std::function<float(float, float)> f;
        std::size_t closed, open;  // lines over both levels
    };
    const auto one = bump(12.3f, 9.7f, 30.0f);
    const auto left = bump(7.2f, 8.1f, 10.0f), right = bump(24.6f, 10.4f, 12.0f);
    const auto corner = bump(0.4f, 0.3f, 60.0f);
    const std::vector<Case> cases = {
        {"one bump", 26, 20, one, 2, 0},
        {"two bumps", 32, 20, [&](float x, float y) { return left(x, y) + right(x, y); }, 4, 0},
        // Cut by the plane's edges: every line is open and ends on the border.
        {"bump at a corner", 20, 16, corner, 0, 2},
        {"ramp", 12, 9, [](float x, float y) { return 0.08f * x + 0.01f * y + 0.03f; }, 0, 2},
        // One saddle cell: each level cuts off two corners with two separate pieces (the centre's
        // mean 0.55 decides which two, differently for the two levels).
        {"saddle", 2, 2, [](float x, float y) { return x == y ? 0.9f : 0.2f; }, 0, 4},
    };
    for (const auto& c : cases) {
        std::vector<float> plane(c.w * c.h);
        for (std::size_t r = 0; r < c.h; ++r)
            for (std::size_t x = 0; x < c.w; ++x)
                plane[r * c.w + x] = c.f(static_cast<float>(x), static_cast<float>(r));
        const auto segs = views::isodose_segments(plane, c.w, c.h, levels, 1.0f);
        std::vector<std::array<float, 2>> points{{-1.0f, -1.0f}};  // refilled, not appended to
        std::vector<IsoLine> lines(3);
        views::chain_isodose(segs, points, lines);
        expect_lines_cover_segments(segs, points, lines, c.name);
        std::size_t closed = 0, open = 0;
        for (const auto& l : lines) {
            ++(l.closed ? closed : open);
            if (l.closed) continue;
            // An open line runs from border to border: no chain stops short.
            for (const auto& p : {points[l.first], points[l.first + l.count - 1]})
                EXPECT_TRUE(p[0] == 0.0f || p[1] == 0.0f || p[0] == static_cast<float>(c.w - 1) ||
                            p[1] == static_cast<float>(c.h - 1))
                    << c.name << " " << p[0] << "," << p[1];
        }
        EXPECT_EQ(closed, c.closed) << c.name;
        EXPECT_EQ(open, c.open) << c.name;
    }

    // Random planes, with and without values exactly at a level (corners where four segments
    // meet, and zero-length pieces): the lines still draw exactly the segments.
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const std::size_t w = 3 + rng() % 14, h = 3 + rng() % 14;
        std::vector<float> plane(w * h);
        for (auto& v : plane)
            v = round % 2 ? static_cast<float>(rng() % 3) * 0.4f : std::uniform_real_distribution<float>(0, 1)(rng);
        const auto segs = views::isodose_segments(plane, w, h, levels, 1.0f);
        std::vector<std::array<float, 2>> points;
        std::vector<IsoLine> lines;
        views::chain_isodose(segs, points, lines);
        expect_lines_cover_segments(segs, points, lines, fmt::format("random {}", round));
    }
}

// The largest distance from a point to a polyline.
float off_by(ImVec2 p, std::span<const ImVec2> line) {
    float best = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const ImVec2 a = line[i], b = line[i + 1];
        const float dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
        const float t = l2 > 0.0f ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0f, 1.0f) : 0.0f;
        best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
    }
    return best;
}

TEST(Isodose, ThinnedLinesStayWithinTheToleranceAndKeepTheirTurns) {
    struct Case {
        std::string name;
        std::vector<ImVec2> points;
        std::size_t at_most;
    };
    std::vector<Case> cases;
    {
        Case c{"straight", {}, 2};
        for (int i = 0; i < 50; ++i) c.points.emplace_back(3.0f + 1.5f * i, 7.0f - 0.5f * i);
        cases.push_back(c);
    }
    {
        // A circle of radius 100 in 628 pieces needs about 50 within 0.2.
        Case c{"circle", {}, 70};
        for (int i = 0; i < 628; ++i)
            c.points.emplace_back(300.0f + 100.0f * std::cos(i / 100.0f), 200.0f + 100.0f * std::sin(i / 100.0f));
        cases.push_back(c);
    }
    {
        Case c{"zigzag", {}, 40};  // every turn is wider than the tolerance: all points stay
        for (int i = 0; i < 40; ++i) c.points.emplace_back(2.0f * i, i % 2 ? 1.0f : 0.0f);
        cases.push_back(c);
    }
    {
        Case c{"hairpin", {}, 3};  // out and back along one line: the turn stays
        for (int i = 0; i <= 20; ++i) c.points.emplace_back(static_cast<float>(i), 0.0f);
        for (int i = 19; i >= 0; --i) c.points.emplace_back(static_cast<float>(i), 0.1f);
        cases.push_back(c);
    }
    cases.push_back({"two points", {{1.0f, 1.0f}, {1.0f, 1.0f}}, 2});
    std::mt19937 rng(3);
    for (int n = 0; n < 20; ++n) {
        Case c{fmt::format("random walk {}", n), {}, 400};
        ImVec2 p(0.0f, 0.0f);
        float heading = 0.0f;
        for (int i = 0; i < 400; ++i) {
            heading += std::uniform_real_distribution<float>(-0.3f, 0.3f)(rng) * (n % 4 + 1);
            const float step = std::uniform_real_distribution<float>(0.0f, 1.5f)(rng);
            p = ImVec2(p.x + step * std::cos(heading), p.y + step * std::sin(heading));
            c.points.push_back(p);
        }
        cases.push_back(c);
    }
    const float tol = 0.2f;
    for (const auto& c : cases) {
        auto thin = c.points;
        thin.resize(views::thin_polyline(thin, tol));
        EXPECT_LE(thin.size(), c.at_most) << c.name;
        ASSERT_GE(thin.size(), 2u) << c.name;
        // Kept points are original points, in order, the first and the last among them.
        EXPECT_EQ(std::memcmp(&thin.front(), &c.points.front(), sizeof(ImVec2)), 0) << c.name;
        EXPECT_EQ(std::memcmp(&thin.back(), &c.points.back(), sizeof(ImVec2)), 0) << c.name;
        std::size_t at = 0;
        for (const auto& k : thin) {
            while (at < c.points.size() && std::memcmp(&c.points[at], &k, sizeof(ImVec2)) != 0) ++at;
            ASSERT_LT(at, c.points.size()) << c.name;
            ++at;
        }
        for (const auto& p : c.points) EXPECT_LE(off_by(p, thin), tol * 1.001f) << c.name;
    }
}

std::shared_ptr<volume::Volume> random_volume(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 origin,
                                              unsigned seed) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = spacing;
    v->origin = origin;
    v->voxels.resize(dims[0] * dims[1] * dims[2]);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-300, 400);
    for (auto& x : v->voxels) x = static_cast<int16_t>(d(rng));
    v->update_range();
    return v;
}

// Trilinear value of `v` at a patient point, in double precision; nothing outside [0, n − 1).
std::optional<double> reference_sample(const volume::Volume& v, const Vec3& p) {
    const Vec3 idx = v.grid().index_of(p);
    const double x[3] = {idx.x, idx.y, idx.z};
    std::size_t i0[3];
    double f[3];
    for (int a = 0; a < 3; ++a) {
        if (!(x[a] >= 0.0) || !(std::floor(x[a]) + 1.0 < static_cast<double>(v.dims[static_cast<std::size_t>(a)])))
            return std::nullopt;
        i0[a] = static_cast<std::size_t>(std::floor(x[a]));
        f[a] = x[a] - std::floor(x[a]);
    }
    double sum = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        double wgt = 1.0;
        std::size_t at[3];
        for (int a = 0; a < 3; ++a) {
            const bool hi = (corner >> a) & 1;
            at[a] = i0[a] + (hi ? 1 : 0);
            wgt *= hi ? f[a] : 1.0 - f[a];
        }
        sum += wgt * v.at(at[0], at[1], at[2]);
    }
    return sum;
}

// The window is in real values and each image takes it in its own unit: a CT's C 50 / W 500 HU is
// C 50 / W 500 in the other image's unit, whatever the value scales of the two (the voxels of a
// PET are steps of a small fraction of its unit).
TEST(Fusion, PixelsFollowTheWindowTheBlendAndABruteForceTrilinearReference) {
    const auto own = random_volume({14, 11, 9}, {1.2, 0.9, 2.0}, {-5.0, 3.0, 1.0}, 1);
    const auto other = random_volume({16, 15, 12}, {1.0, 1.1, 1.5}, {-8.0, 0.0, -2.0}, 2);
    const auto rigid = registration::RigidTransform::make({0.05, -0.03, 0.08, 1.5, -2.0, 0.7}, {2.0, 6.0, 7.0});
    const auto t = registration::Transform3::of_rigid(rigid);
    const std::pair<float, float> window{50.0f, 500.0f};
    const float lo = 50.0f - 250.0f;
    auto grey = [&](double x) { return std::clamp((x - lo) * 255.0 / 500.0, 0.0, 255.0); };
    struct Scales {
        double own, other;
    };
    for (const Scales sc : {Scales{1.0, 1.0}, Scales{2.0, 0.25}, Scales{0.5, 1.5}}) {
        SCOPED_TRACE(fmt::format("value scales {}, {}", sc.own, sc.other));
        own->value_scale = sc.own;
        other->value_scale = sc.other;
        for (int plane = 0; plane < 3; ++plane) {
            const std::size_t slice = plane == 0 ? 4 : plane == 1 ? 6 : 5;
            std::vector<int16_t> buf;
            own->extract_slice(plane, slice, buf);
            const auto [w, h] = render::plane_size(*own, static_cast<std::uint8_t>(plane));
            for (bool inverse : {false, true}) {
                const auto one = views::fuse_plane(*own, plane, slice, buf, *other, t, inverse, window, 1.0f);
                const auto capped = views::fuse_plane(*own, plane, slice, buf, *other, t, inverse, window, 1.7f);
                const auto zero = views::fuse_plane(*own, plane, slice, buf, *other, t, inverse, window, 0.0f);
                const auto below = views::fuse_plane(*own, plane, slice, buf, *other, t, inverse, window, -0.2f);
                const auto half = views::fuse_plane(*own, plane, slice, buf, *other, t, inverse, window, 0.5f);
                ASSERT_EQ(one.size(), w * h);
                EXPECT_EQ(one, capped);
                EXPECT_EQ(zero, below);
                std::size_t covered = 0, missing = 0;
                for (std::size_t r = 0; r < h; ++r) {
                    for (std::size_t c = 0; c < w; ++c) {
                        const std::size_t n = r * w + c;
                        const double g = grey(buf[n] * sc.own);
                        const auto gi = static_cast<std::uint8_t>(g);
                        // α 0 is the grey image in all three channels; red and blue are always grey
                        // (to the level in the image's own steps; off them, within the truncation).
                        if (sc.own == 1.0) {
                            EXPECT_EQ(zero[n], (render::Rgba{gi, gi, gi, 255}));
                            EXPECT_EQ(one[n][0], gi);
                        }
                        EXPECT_NEAR(zero[n][0], g, 1.01);
                        EXPECT_EQ(zero[n], (render::Rgba{zero[n][0], zero[n][0], zero[n][0], 255}));
                        EXPECT_NEAR(one[n][0], g, 1.01);
                        EXPECT_EQ(one[n][2], one[n][0]);
                        const double top = static_cast<double>(own->dims[2]) - 1.0;
                        const Vec3 p = plane == 0   ? own->grid().position(c, r, slice)
                                       : plane == 1 ? own->grid().position(slice, c, top - r)
                                                    : own->grid().position(c, slice, top - r);
                        const Vec3 q = inverse ? t.unmap(p) : t.map(p);
                        const auto s = reference_sample(*other, q);
                        const double big_g = s ? grey(*s * sc.other) : 0.0;
                        (s ? covered : missing) += 1;
                        EXPECT_NEAR(one[n][1], big_g, 1.01) << plane << " " << r << " " << c;
                        EXPECT_NEAR(half[n][1], g + 0.5 * (big_g - g), 1.01);
                    }
                }
                EXPECT_GT(covered, 0u);
                EXPECT_GT(missing, 0u);  // uncovered pixels lean to magenta: green 0 at α 1
            }
        }
    }
}

TEST(BandOutline, AxisParallelPiecesThatMeetAreJoined) {
    using S = render::PlaneSegment;
    std::vector<S> segs = {
        {3.0f, 0.5f, 3.0f, 1.5f}, {3.0f, 1.5f, 3.0f, 2.5f}, {3.0f, 3.0f, 3.0f, 4.0f},  // a gap before 3.0
        {7.0f, 2.5f, 7.0f, 1.5f}, {7.0f, 0.5f, 7.0f, 1.5f},  // reversed ends
        {3.0f, 0.5f, 7.0f, 0.5f}, {7.0f, 0.5f, 9.0f, 0.5f},  // a cap, extended
        {1.0f, 1.0f, 2.0f, 2.0f},  // diagonal: kept
        {3.0f, 2.0f, 3.0f, 2.2f},  // inside a run
    };
    views::join_band_segments(segs);
    EXPECT_EQ(segs, (std::vector<S>{{3.0f, 0.5f, 3.0f, 2.5f},
                                    {3.0f, 3.0f, 3.0f, 4.0f},
                                    {7.0f, 0.5f, 7.0f, 2.5f},
                                    {3.0f, 0.5f, 9.0f, 0.5f},
                                    {1.0f, 1.0f, 2.0f, 2.0f}}));
}

TEST(Isocentre, OpaqueWithinOneSliceFaintBeyond) {
    EXPECT_EQ(views::isocentre_alpha(0.0), 255);
    EXPECT_EQ(views::isocentre_alpha(1.0), 255);
    EXPECT_EQ(views::isocentre_alpha(-1.0), 255);
    EXPECT_EQ(views::isocentre_alpha(1.5), 80);
    EXPECT_EQ(views::isocentre_alpha(-1.5), 80);
}

class OverlayTest : public ViewerTest {
protected:
    // Uploads (creations and updates) per texture name.
    std::map<std::string, int> uploads() const {
        std::map<std::string, int> n;
        for (const auto& t : h.shell.textures) n[t.name] += 1 + t.updates;
        return n;
    }
    const ui::HeadlessShell::RecordedTexture* find(const std::string& name) const {
        for (const auto& t : h.shell.textures)
            if (t.name == name && !t.freed) return &t;
        return nullptr;
    }
    // A registration of A's displayed series (fixed) to B's (moving) by a 10 mm shift along x,
    // where the second phantom sits.
    ActiveRegistration link_a_to_b() {
        auto& a = h.app();
        ActiveRegistration reg;
        reg.fixed_slot = 0;
        reg.moving_slot = 1;
        reg.fixed_series = a.model.slots[0].study->series[a.model.slots[0].study->active_series].series_instance_uid;
        reg.moving_series = a.model.slots[1].study->series[a.model.slots[1].study->active_series].series_instance_uid;
        reg.fixed_volume = a.model.slots[0].study->volume;
        reg.moving_volume = a.model.slots[1].study->volume;
        registration::Mat4 m = registration::Mat4::identity();
        m.m[3] = 10.0;
        reg.transform = std::make_shared<registration::Transform3>(registration::Transform3::of_matrix(m));
        return reg;
    }
    // The names whose upload count changed between two counts.
    static std::vector<std::string> changed(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
        std::vector<std::string> out;
        for (const auto& [name, n] : b)
            if (!a.contains(name) || a.at(name) != n) out.push_back(name);
        return out;
    }
};

TEST_F(OverlayTest, CachesRebuildOnlyWhatTheirKeysName) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    auto& a = h.app();
    const auto& slot = a.model.slots[0];
    ASSERT_FALSE(slot.study->doses.empty());
    ASSERT_EQ(a.display.dose_display, 3);
    for (int v = 0; v < 3; ++v) {
        EXPECT_NE(find(fmt::format("dose0_{}", v)), nullptr) << v;
        EXPECT_FALSE(slot.views[static_cast<std::size_t>(v)].isodose_segments.empty()) << v;
    }
    // The axial view through the middle cuts the phantom's structures.
    EXPECT_FALSE(slot.views[0].roi_graphics.empty());
    // Segments come grouped by level, in list order.
    const auto& segs = slot.views[0].isodose_segments;
    for (std::size_t n = 1; n < segs.size(); ++n) EXPECT_LE(segs[n - 1].level, segs[n].level);
    // The view draws them as chained lines.
    for (int v = 0; v < 3; ++v) {
        const auto& view = slot.views[static_cast<std::size_t>(v)];
        expect_lines_cover_segments(view.isodose_segments, view.isodose_points, view.isodose_lines,
                                    fmt::format("phantom view {}", v));
        EXPECT_LT(view.isodose_lines.size(), view.isodose_segments.size()) << v;
    }

    auto before = uploads();
    a.model.slots[0].views[0].zoom = 6.0f;
    a.model.slots[0].views[1].pan = {15.0f, -4.0f};
    h.frame();
    EXPECT_TRUE(changed(before, uploads()).empty());

    before = uploads();
    a.display.window = {60.0f, 350.0f};
    h.frame();
    EXPECT_EQ(changed(before, uploads()), (std::vector<std::string>{"img0_0", "img0_1", "img0_2"}));

    before = uploads();
    a.display.dose_display = 2;
    h.frame();
    EXPECT_EQ(changed(before, uploads()), (std::vector<std::string>{"dose0_0", "dose0_1", "dose0_2"}));

    // A slice step rebuilds that view's image and dose only.
    before = uploads();
    a.model.slots[0].views[2].slice += 1;
    h.frame();
    EXPECT_EQ(changed(before, uploads()), (std::vector<std::string>{"dose0_2", "img0_2"}));

    // Dose off: nothing sampled, and isodose levels switched off keep the rest of the key.
    before = uploads();
    a.display.dose_display = 0;
    h.frame();
    EXPECT_TRUE(changed(before, uploads()).empty());
}

TEST_F(OverlayTest, ASegmentationDrawsOnlyOnTheVolumesLattice) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    auto& a = h.app();
    auto& st = *a.model.slots[0].study;
    const auto& vol = *st.volume;
    const segmentation::Dims dims = vol.dims;
    // A box of set voxels around the middle of the volume.
    std::vector<std::uint8_t> mask(vol.voxels.size(), 0);
    const std::size_t cx = dims[0] / 2, cy = dims[1] / 2, cz = dims[2] / 2;
    for (std::size_t k = cz - 2; k <= cz + 2; ++k)
        for (std::size_t j = cy - 3; j <= cy + 3; ++j)
            for (std::size_t i = cx - 3; i <= cx + 3; ++i) mask[(k * dims[1] + j) * dims[0] + i] = 1;

    dicomseg::SegSeries other;
    other.grid = vol.grid();
    other.grid.dims = {dims[0] / 2, dims[1], dims[2]};
    other.segments.push_back(segmentation::Segmentation::from_mask(
        "half", {255, 0, 0}, other.grid.dims, std::vector<std::uint8_t>(dims[0] / 2 * dims[1] * dims[2], 1)));
    st.seg_series = {other};
    a.model.slots[0].seg_series = 0;
    h.frame();
    for (int v = 0; v < 3; ++v) EXPECT_EQ(find(fmt::format("seg0_{}", v)), nullptr);

    dicomseg::SegSeries same;
    same.grid = vol.grid();
    same.segments.push_back(segmentation::Segmentation::from_mask("box", {0, 200, 0}, dims, mask));
    st.seg_series.push_back(same);
    a.model.slots[0].seg_series = 1;
    ++a.model.model_revision;
    h.frame();
    const auto* t = find("seg0_0");
    ASSERT_NE(t, nullptr);
    const std::size_t mid = (cy * dims[0] + cx) * 4;
    EXPECT_NEAR(t->rgba[mid + 1], 200, 3);  // straight alpha: the colour itself (less rounding) at alpha 90
    EXPECT_EQ(t->rgba[mid + 0], 0);
    EXPECT_EQ(t->rgba[mid + 3], 90);
    EXPECT_EQ(t->rgba[3], 0);  // a corner outside the box stays transparent
    // Hiding the segmentation display drops the texture.
    a.model.slots[0].show_segments = false;
    h.frame();
    EXPECT_EQ(find("seg0_0"), nullptr);
}

TEST_F(OverlayTest, FusedImageOnTheFixedOrMovingSideFollowsItsKey) {
    h.start(phantom_dir(), phantom_dir(false));
    ASSERT_TRUE(h.settle());
    h.frame();
    auto& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume() && a.model.slots[1].has_volume());
    const ActiveRegistration reg = link_a_to_b();
    a.model.registration = reg;
    a.display.reg_view_mode = 1;
    a.display.fusion_blend = 1.0f;
    h.frame();
    for (int v = 0; v < 3; ++v) {
        EXPECT_NE(find(fmt::format("fusion0_{}", v)), nullptr) << v;
        EXPECT_EQ(find(fmt::format("fusion1_{}", v)), nullptr) << v;
    }
    const auto& view = a.model.slots[0].views[0];
    const auto expected = views::fuse_plane(*reg.fixed_volume, 0, view.slice, view.slice_buffer, *reg.moving_volume,
                                            *reg.transform, false, a.display.window, 1.0f);
    const auto* t = find("fusion0_0");
    ASSERT_EQ(t->rgba.size(), expected.size() * 4);
    EXPECT_EQ(std::memcmp(t->rgba.data(), expected.data(), t->rgba.size()), 0);
    // Shifted by exactly the phantoms' offset, the target's pixels agree: green equals grey.
    const auto& vol = *reg.fixed_volume;
    const std::size_t mid = (vol.dims[1] / 2 * vol.dims[0] + vol.dims[0] / 2) * 4;
    EXPECT_EQ(t->rgba[mid + 1], t->rgba[mid]);

    auto before = uploads();
    a.model.slots[0].views[0].zoom = 4.0f;
    a.model.slots[0].views[0].pan = {3.0f, 3.0f};
    h.frame();
    EXPECT_TRUE(changed(before, uploads()).empty());
    before = uploads();
    a.display.fusion_blend = 0.4f;
    h.frame();
    EXPECT_EQ(changed(before, uploads()), (std::vector<std::string>{"fusion0_0", "fusion0_1", "fusion0_2"}));
    before = uploads();
    a.display.fusion_blend = 1.7f;  // acts as 1
    h.frame();
    a.display.fusion_blend = 1.0f;
    h.frame();
    EXPECT_EQ(changed(before, uploads()), (std::vector<std::string>{"fusion0_0", "fusion0_1", "fusion0_2"}));
    EXPECT_EQ(uploads()["fusion0_0"], before["fusion0_0"] + 1);

    // The moving side: B's views are fused through the inverse mapping.
    a.display.fusion_side = 1;
    h.frame();
    EXPECT_NE(find("fusion1_0"), nullptr);
    // B showing another series than the registration's moving one: no fused image there.
    before = uploads();
    a.model.slots[1].study->series[a.model.slots[1].study->active_series].series_instance_uid = "another";
    h.frame();
    EXPECT_FALSE(views::fusion_applies(views::viewing(a), 1));
    EXPECT_EQ(before["fusion1_0"], uploads()["fusion1_0"]);
}

// A fused image drawn with another workspace's window takes its numbers in that workspace's unit
// and applies them in each image's own, as the panes do: A's voxels in steps of 0.5 of its unit,
// B's in steps of 0.01 of theirs, A's window of C/W steps is C/W × 0.5 in either image's unit, not
// C/W of B's steps.
TEST_F(OverlayTest, AFusedImageTakesABorrowedWindowInRealValues) {
    h.start(phantom_dir(), phantom_dir(false));
    ASSERT_TRUE(h.settle());
    auto& a = h.app();
    ASSERT_TRUE(a.model.slots[0].has_volume() && a.model.slots[1].has_volume());
    for (const auto& [ws, scale] : {std::pair{0, 0.5}, std::pair{1, 0.01}}) {
        auto v = std::make_shared<volume::Volume>(*a.model.slots[ws].study->volume);
        v->value_scale = scale;
        a.model.slots[ws].study->volume = v;
    }
    a.model.active_slot = 0;
    ASSERT_EQ(a.model.window_slot(), 0);
    const ActiveRegistration reg = link_a_to_b();
    a.model.registration = reg;
    a.display.reg_view_mode = 1;
    a.display.fusion_blend = 0.5f;
    const std::pair<double, double> real{a.display.window.first * 0.5, a.display.window.second * 0.5};
    for (int side : {0, 1}) {
        SCOPED_TRACE(side == 0 ? "fused on A" : "fused on B");
        a.display.fusion_side = side;
        h.frame();
        const int ws = side;
        const auto& view = a.model.slots[static_cast<std::size_t>(ws)].views[0];
        const volume::Volume& own = side == 0 ? *reg.fixed_volume : *reg.moving_volume;
        const volume::Volume& other = side == 0 ? *reg.moving_volume : *reg.fixed_volume;
        const auto expected =
            views::fuse_plane(own, 0, view.slice, view.slice_buffer, other, *reg.transform, side == 1, real, 0.5f);
        // A's numbers read as B's steps: what the fusion must not draw.
        const auto as_steps = views::fuse_plane(own, 0, view.slice, view.slice_buffer, other, *reg.transform, side == 1,
                                                {real.first * 0.01, real.second * 0.01}, 0.5f);
        ASSERT_NE(expected, as_steps);
        const auto* t = find(fmt::format("fusion{}_0", ws));
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->rgba.size(), expected.size() * 4);
        EXPECT_EQ(std::memcmp(t->rgba.data(), expected.data(), t->rgba.size()), 0);
    }
}

TEST_F(OverlayTest, TheVectorFieldShowsOnTheFixedSideInItsStyle) {
    h.start(phantom_dir(), phantom_dir(false));
    ASSERT_TRUE(h.settle());
    auto& a = h.app();
    ActiveRegistration reg = link_a_to_b();
    reg.field = std::make_shared<registration::dvf::VectorField>(
        registration::dvf::sample(reg.fixed_volume->grid(), *reg.transform, nullptr, 12.0));
    a.model.registration = reg;
    h.frame();
    for (const auto& v : a.model.slots[0].views) EXPECT_TRUE(v.field_glyphs.empty() && v.field_lines.empty());

    a.display.field_show = true;
    h.frame();
    for (const auto& v : a.model.slots[0].views) {
        EXPECT_FALSE(v.field_glyphs.empty());
        EXPECT_TRUE(v.field_lines.empty());
        for (const auto& g : v.field_glyphs) EXPECT_NEAR(g.magnitude, 10.0f, 1e-3);
    }
    for (const auto& v : a.model.slots[1].views) EXPECT_TRUE(v.field_glyphs.empty());
    a.display.field_style = registration::dvf::FieldStyle::DeformedGrid;
    h.frame();
    for (const auto& v : a.model.slots[0].views) {
        EXPECT_TRUE(v.field_glyphs.empty());
        EXPECT_FALSE(v.field_lines.empty());
    }
    a.display.field_style = registration::dvf::FieldStyle::ColourOnly;
    h.frame();
    for (const auto& v : a.model.slots[0].views) EXPECT_TRUE(v.field_glyphs.empty() && v.field_lines.empty());
    // A series other than the fixed one on display: no field.
    a.display.field_style = registration::dvf::FieldStyle::Arrows;
    a.model.slots[0].study->series[a.model.slots[0].study->active_series].series_instance_uid = "another";
    h.frame();
    for (const auto& v : a.model.slots[0].views) EXPECT_TRUE(v.field_glyphs.empty() && !v.field_key);
}

}  // namespace
}  // namespace qrv::app::testing
