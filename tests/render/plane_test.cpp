#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "analysis/dvh.hpp"
#include "contours/contours.hpp"
#include "masks/segmentation.hpp"
#include "render/render.hpp"
#include "support/render_fixture.hpp"

namespace qrv::render {
namespace {

using geometry::Vec3;
using testing::make_volume;

// Voxel (i, j, k) of plane cell (c, r), straight from the orientation table.
std::array<std::size_t, 3> voxel_of(const volume::Volume& v, std::uint8_t plane, std::size_t s, std::size_t c,
                                    std::size_t r) {
    const std::size_t nz = v.dims[2];
    if (plane == 0) return {c, r, s};
    if (plane == 1) return {s, c, nz - 1 - r};
    return {c, s, nz - 1 - r};
}

volume::Volume anisotropic() {
    return make_volume(
        {5, 4, 3}, {0.7, 1.3, 2.5},
        [](std::size_t i, std::size_t j, std::size_t k) { return int16_t(i * 37 + j * 101 + k * 503 - 900); },
        {-3.0, 4.0, 10.0});
}

std::vector<Rgba> grey(const volume::Volume& v, std::uint8_t plane, std::size_t slice, double centre, double width) {
    std::vector<int16_t> values;
    std::vector<Rgba> out;
    grey_plane(v, plane, slice, GreyWindow{centre, width}, values, out);
    return out;
}

// The grey of every cell against the formula on the voxel's real value, in every orientation, for
// stored values that are the real ones (scale 1) and for a fractional scale (PET-like), under
// windows wide, narrow, below one stored step and negative.
TEST(GreyPlane, EqualsNaiveReferenceInEveryOrientationInRealUnits) {
    const std::size_t sizes[3][2] = {{5, 4}, {4, 3}, {5, 3}};
    struct Window {
        double centre, width;
    };
    for (const double scale : {1.0, 0.125, 3.0}) {
        auto v = anisotropic();
        v.value_scale = scale;
        for (const Window w : {Window{40, 400}, Window{-200, 1500}, Window{0, 0.25}, Window{100, -5}}) {
            const double wp = std::max(w.width, scale);
            for (std::uint8_t plane = 0; plane < 3; ++plane) {
                const std::size_t nslices = plane == 0 ? 3 : (plane == 1 ? 5 : 4);
                for (std::size_t s = 0; s < nslices; ++s) {
                    const auto img = grey(v, plane, s, w.centre, w.width);
                    const auto [W, H] = sizes[plane];
                    ASSERT_EQ(img.size(), W * H);
                    for (std::size_t r = 0; r < H; ++r)
                        for (std::size_t c = 0; c < W; ++c) {
                            const auto [i, j, k] = voxel_of(v, plane, s, c, r);
                            const double g = std::clamp(
                                (v.real_value(v.at(i, j, k)) - (w.centre - wp / 2)) * (255.0 / wp), 0.0, 255.0);
                            // Truncated, within one level where the float arithmetic meets an edge.
                            EXPECT_NEAR(img[r * W + c][0], std::floor(g), 1.0)
                                << int(plane) << " s" << s << " c" << c << " r" << r << " w" << w.width << " x"
                                << scale;
                            EXPECT_EQ(img[r * W + c][0], img[r * W + c][2]);
                            EXPECT_EQ(img[r * W + c][3], 255);
                        }
                }
            }
        }
    }
    // A slice index past the end is clamped; an empty volume gives an empty image.
    const auto v = anisotropic();
    EXPECT_EQ(grey(v, 0, 99, 0, 100), grey(v, 0, 2, 0, 100));
    EXPECT_TRUE(grey(volume::Volume{}, 0, 0, 0, 100).empty());
}

// A window narrower than one stored step acts as one step: the levels split between two stored
// values, in the volume's unit.
TEST(GreyPlane, NarrowWindowActsAsOneStoredStep) {
    for (const double scale : {1.0, 0.5}) {
        auto v = make_volume({4, 1, 1}, {1, 1, 1}, [](std::size_t i, std::size_t, std::size_t) {
            return int16_t(std::array<int, 4>{-1, 0, 1, 2}[i]);
        });
        v.value_scale = scale;
        const auto img = grey(v, 0, 0, 0.5 * scale, 0.0);  // lo 0, one step wide
        EXPECT_EQ(img[0][0], 0) << scale;
        EXPECT_EQ(img[1][0], 0) << scale;
        EXPECT_EQ(img[2][0], 255) << scale;
        EXPECT_EQ(img[3][0], 255) << scale;
    }
}

// A MONOCHROME1 volume shows every cell as 255 − the grey its values give, in every
// orientation; its values stay as stored.
TEST(GreyPlane, MonochromeOneIsInvertedForDisplayOnly) {
    auto v = anisotropic();
    const auto stored = v.voxels;
    for (std::uint8_t plane = 0; plane < 3; ++plane) {
        v.monochrome1 = false;
        const auto plain = grey(v, plane, 1, 40, 900);
        v.monochrome1 = true;
        const auto inverted = grey(v, plane, 1, 40, 900);
        ASSERT_EQ(plain.size(), inverted.size());
        bool varied = false;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(inverted[i], (Rgba{std::uint8_t(255 - plain[i][0]), std::uint8_t(255 - plain[i][1]),
                                         std::uint8_t(255 - plain[i][2]), 255}));
            varied |= plain[i][0] != plain[0][0];
        }
        EXPECT_TRUE(varied) << int(plane);
    }
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), v.voxels.begin(), v.voxels.end()));
}

// A dose grid with dose = f(u, v, w) at its voxels, frames 2 mm apart.
rtdose::DoseGrid dose_grid(Vec3 origin, Vec3 row, Vec3 col, std::size_t nc, std::size_t nr, std::size_t nf,
                           std::array<double, 2> spacing, double frame_gap) {
    rtdose::DoseGrid g;
    g.cols = nc;
    g.rows = nr;
    g.frames = nf;
    g.spacing = spacing;
    g.origin = origin;
    g.row_dir = row;
    g.col_dir = col;
    g.normal = row.cross(col);
    for (std::size_t f = 0; f < nf; ++f) g.frame_offsets.push_back(frame_gap * double(f));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 70.0f);
    g.dose.resize(nc * nr * nf);
    for (auto& d : g.dose) d = u(rng);
    return g;
}

TEST(SampleDosePlane, EqualsDirectSamplingInEveryOrientation) {
    const auto v = anisotropic();
    const auto dose = dose_grid({-5, 2, 9}, {1, 0, 0}, {0, 1, 0}, 6, 5, 4, {1.1, 0.9}, 2.0);
    std::vector<float> out{1, 2, 3};
    const std::size_t sizes[3][2] = {{5, 4}, {4, 3}, {5, 3}};
    for (std::uint8_t plane = 0; plane < 3; ++plane)
        for (std::size_t s = 0; s < 3; ++s) {
            sample_dose_plane(v, dose, plane, s, out);
            const auto [W, H] = sizes[plane];
            ASSERT_EQ(out.size(), W * H);
            for (std::size_t r = 0; r < H; ++r)
                for (std::size_t c = 0; c < W; ++c) {
                    const auto [i, j, k] = voxel_of(v, plane, s, c, r);
                    const Vec3 p = v.grid().position(double(i), double(j), double(k));
                    const Vec3 d = p - dose.origin;
                    const float want =
                        dose.sample_uvw(d.dot(dose.row_dir) / 1.1, d.dot(dose.col_dir) / 0.9, d.dot(dose.normal))
                            .value_or(0.0f);
                    EXPECT_NEAR(out[r * W + c], want, 1e-4) << int(plane) << " " << s << " " << c << " " << r;
                }
        }
    // Some cells are inside and some outside the grid in this layout.
    sample_dose_plane(v, dose, 0, 0, out);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float x) { return x > 0.0f; }));
    // A grid that misses the plane gives zeros; an empty volume an empty raster.
    const auto far = dose_grid({500, 500, 500}, {1, 0, 0}, {0, 1, 0}, 3, 3, 3, {1, 1}, 1.0);
    sample_dose_plane(v, far, 1, 2, out);
    EXPECT_EQ(out, std::vector<float>(12, 0.0f));
    sample_dose_plane(volume::Volume{}, far, 0, 0, out);
    EXPECT_TRUE(out.empty());
}

// An oblique view: the volume's axes are turned against the dose grid's, so each raster row runs
// obliquely through the dose lattice. numpy computes the trilinear dose at random cells.
TEST(SampleDosePlaneExt, ObliquePlaneMatchesNumpyTrilinear) {
    testing::TempDir dir;
    const double a = 0.4, b = 0.3;
    volume::Volume v = make_volume({40, 36, 30}, {1.7, 1.3, 2.1},
                                   [](std::size_t, std::size_t, std::size_t) { return 0; }, {-20, -18, -25});
    v.row_dir = Vec3{std::cos(a), std::sin(a), 0.0};
    v.col_dir = Vec3{-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)};
    v.normal = v.row_dir.cross(v.col_dir);
    const Vec3 drow = Vec3{1, 0.2, -0.1}.normalized();
    const Vec3 dcol = drow.cross(Vec3{0, 0, 1}).normalized() * -1.0;
    auto dose = dose_grid({-45, -45, -45}, drow, dcol, 30, 28, 26, {3.0, 2.5}, 3.0);
    std::ofstream(dir / "dose.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(dose.dose.data()), std::streamsize(dose.dose.size() * 4));

    std::mt19937 rng(11);
    std::ostringstream cells;
    std::vector<std::array<std::size_t, 4>> picks;  // plane, slice, column, row
    std::vector<float> got;
    std::vector<float> out;
    for (std::uint8_t plane = 0; plane < 3; ++plane)
        for (std::size_t s : {3, 12, 20}) {
            sample_dose_plane(v, dose, plane, s, out);
            const auto [W, H] = plane_size(v, plane);
            for (int q = 0; q < 60; ++q) {
                const std::size_t c = rng() % W, r = rng() % H;
                const auto [i, j, k] = voxel_of(v, plane, s, c, r);
                cells << i << " " << j << " " << k << "\n";
                got.push_back(out[r * W + c]);
            }
        }
    std::ofstream(dir / "cells.txt") << cells.str();
    std::ofstream py(dir / "ref.py");
    py << "import numpy as np, sys\n"
       << "d = np.fromfile(sys.argv[1] + '/dose.bin', dtype=np.float32).astype(np.float64).reshape(26, 28, 30)\n"
       << "cells = np.loadtxt(sys.argv[1] + '/cells.txt').reshape(-1, 3)\n"
       << "o = np.array([-20., -18., -25.]); sp = np.array([1.7, 1.3, 2.1])\n"
       << fmt::format("R = np.array([[{},{},{}],[{},{},{}],[{},{},{}]])\n", v.row_dir.x, v.row_dir.y, v.row_dir.z,
                      v.col_dir.x, v.col_dir.y, v.col_dir.z, v.normal.x, v.normal.y, v.normal.z)
       << fmt::format("D = np.array([[{},{},{}],[{},{},{}],[{},{},{}]])\n", dose.row_dir.x, dose.row_dir.y,
                      dose.row_dir.z, dose.col_dir.x, dose.col_dir.y, dose.col_dir.z, dose.normal.x, dose.normal.y,
                      dose.normal.z)
       << "p = o + (cells * sp) @ R\n"
       << "q = (p - np.array([-45., -45., -45.])) @ D.T / np.array([3.0, 2.5, 3.0])\n"
       << "for u, v, w in q:\n"
       << "    if min(u, v, w) < 0 or u > 29 or v > 27 or w > 25:\n"
       << "        print(0.0); continue\n"
       << "    i0, j0, k0 = int(min(np.floor(u), 28)), int(min(np.floor(v), 26)), int(min(np.floor(w), 24))\n"
       << "    fu, fv, fw = u - i0, v - j0, w - k0\n"
       << "    c = d[k0:k0+2, j0:j0+2, i0:i0+2]\n"
       << "    wz = np.array([1 - fw, fw])[:, None, None]; wy = np.array([1 - fv, fv])[None, :, None]\n"
       << "    wx = np.array([1 - fu, fu])[None, None, :]\n"
       << "    print(repr(float((c * wz * wy * wx).sum())))\n";
    py.close();
    const auto r =
        testing::run_command("/usr/bin/python3 " + testing::quoted(dir / "ref.py") + " " + testing::quoted(dir.path()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    std::size_t n = 0, inside = 0;
    for (double want; in >> want; ++n) {
        ASSERT_LT(n, got.size());
        EXPECT_NEAR(got[n], want, 1e-5) << n;
        inside += want > 0.0;
    }
    EXPECT_EQ(n, got.size());
    EXPECT_GT(inside, got.size() / 3);  // the test samples the grid's inside, not only zeros
}

TEST(DoseColorwash, Colours) {
    struct Case {
        float dose, ref, cutoff, opacity;
        Rgba want;
    };
    const Case cases[] = {
        {0.0f, 10, 0, 1, {0, 0, 0, 0}},  // dose ≤ 0
        {-1.0f, 10, 0, 1, {0, 0, 0, 0}},          {NAN, 10, 0, 1, {0, 0, 0, 0}},
        {2.5f, 10, 0, 1, {0, 255, 255, 255}},  // t = 0.25
        {5.0f, 10, 0, 1, {0, 255, 0, 255}},  // t = 0.5
        {7.5f, 10, 0, 1, {255, 255, 0, 255}},  // t = 0.75
        {1.25f, 10, 0, 1, {0, 127, 255, 255}},  // 4t = 0.5
        {20.0f, 10, 0, 1, {255, 0, 0, 255}},  // above the reference: red
        {10.0f, 10, 0, 0.5f, {127, 0, 0, 127}},  // premultiplied
        {10.0f, 10, 0, 0.0f, {0, 0, 0, 0}},       {10.0f, 10, 0, 7.0f, {255, 0, 0, 255}},  // opacity clamped
        {2.0f, 10, 0.2f, 1, {0, 204, 255, 255}},  // exactly at the cut-off: coloured
        {1.99f, 10, 0.2f, 1, {0, 0, 0, 0}},  // just below
        {1e-6f, 0, 0, 1, {255, 0, 0, 255}},  // reference 0 acts as 1e-6
        {1.25e-7f, -3, 0, 1, {0, 127, 255, 255}},
    };
    std::vector<Rgba> out;
    for (const auto& c : cases) {
        const float d[1] = {c.dose};
        dose_colorwash(d, out, c.ref, c.cutoff, c.opacity);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.want) << c.dose << " ref " << c.ref << " cut " << c.cutoff << " op " << c.opacity;
    }
    dose_colorwash(std::vector<float>(1000, 3.0f), out, 10, 0, 1);
    EXPECT_EQ(out.size(), 1000u);
    dose_colorwash({}, out, 10, 0, 1);
    EXPECT_TRUE(out.empty());
}

// ---- structures on a plane ----

rtstruct::Contour square(double cx, double cy, double half, double z, const char* type = "CLOSED_PLANAR") {
    rtstruct::Contour c;
    c.geometric_type = type;
    c.points = {
        {cx - half, cy - half, z}, {cx + half, cy - half, z}, {cx + half, cy + half, z}, {cx - half, cy + half, z}};
    return c;
}

// Identity axes, 1 mm voxels, 20 slices from z = 0: voxel index = patient mm.
volume::Volume unit_volume() {
    return make_volume({30, 30, 20}, {1, 1, 1}, [](std::size_t, std::size_t, std::size_t) { return 0; });
}

TEST(RoiOnPlane, AxialPolygonsAndMarkers) {
    const auto v = unit_volume();
    rtstruct::Roi roi;
    roi.contours = {square(10, 10, 3, 10.0), square(10, 10, 3, 10.5)};
    rtstruct::Contour marker;
    marker.points = {{5, 6, 4.74}};
    marker.geometric_type = "POINT";
    rtstruct::Contour lone;  // one point, not POINT: still a marker
    lone.points = {{7, 8, 4.75}};
    rtstruct::Contour empty;
    roi.contours.push_back(marker);
    roi.contours.push_back(lone);
    roi.contours.push_back(empty);

    // Each contour is drawn on the slice its fill takes: 10.0 on slice 10, 10.5 (rounding up) on 11.
    auto g10 = roi_on_plane(v, roi, 0, 10);
    ASSERT_EQ(g10.polygons.size(), 1u);
    EXPECT_EQ(g10.polygons[0], (std::vector<PlanePoint>{{7, 7}, {13, 7}, {13, 13}, {7, 13}}));
    EXPECT_TRUE(g10.segments.empty());
    EXPECT_EQ(roi_on_plane(v, roi, 0, 11).polygons.size(), 1u);
    EXPECT_EQ(roi_on_plane(v, roi, 0, 9).polygons.size(), 0u);
    EXPECT_EQ(roi_on_plane(v, roi, 0, 4).points, (std::vector<PlanePoint>{{5, 6}}));
    EXPECT_EQ(roi_on_plane(v, roi, 0, 5).points, (std::vector<PlanePoint>{{5, 6}, {7, 8}}));
    // On a sagittal plane the marker sits at (j, nz − 1 − k) and its depth is i.
    EXPECT_EQ(roi_on_plane(v, roi, 1, 5).points, (std::vector<PlanePoint>{{6, float(19 - 4.74)}}));
    EXPECT_EQ(roi_on_plane(v, roi, 2, 8).points, (std::vector<PlanePoint>{{7, float(19 - 4.75)}}));

    // Points that are not numbers or lie far away draw nothing that breaks.
    rtstruct::Roi odd;
    odd.contours = {square(NAN, 10, 3, 10.0), square(1e300, -1e300, 3, 1e300), square(10, 10, INFINITY, 10.0)};
    for (std::uint8_t plane = 0; plane < 3; ++plane) (void)roi_on_plane(v, odd, plane, 10);

    rtstruct::Roi none;
    none.contours = {empty};
    const auto g = roi_on_plane(v, none, 1, 3);
    EXPECT_TRUE(g.polygons.empty() && g.segments.empty() && g.points.empty());
}

TEST(RoiOnPlane, SagittalBandsWithCaps) {
    const auto v = unit_volume();
    rtstruct::Roi single;
    single.contours = {square(10, 12, 3, 6.0)};
    // A single slice gives a closed rectangle, one slice high, at row nz − 1 − k = 13.
    const auto g = roi_on_plane(v, single, 1, 10);
    EXPECT_EQ(g.segments,
              (std::vector<PlaneSegment>{
                  {9, 12.5f, 9, 13.5f}, {15, 12.5f, 15, 13.5f}, {9, 12.5f, 15, 12.5f}, {9, 13.5f, 15, 13.5f}}));
    // A plane beyond the contour crosses nothing.
    EXPECT_TRUE(roi_on_plane(v, single, 1, 14).segments.empty());

    // Three slices: the middle one has no caps, the ends one each.
    rtstruct::Roi stack;
    stack.contours = {square(10, 12, 3, 6.0), square(10, 12, 3, 7.0), square(10, 12, 3, 8.0)};
    const auto s = roi_on_plane(v, stack, 2, 12);  // coronal: along = i, depth = j
    ASSERT_EQ(s.segments.size(), 3u * 2 + 2);
    EXPECT_EQ(s.segments[2], (PlaneSegment{7, 13.5f, 13, 13.5f}));  // lowest slice: bottom cap
    EXPECT_EQ(s.segments[3], (PlaneSegment{7, 11.5f, 7, 12.5f}));  // middle: walls only
    EXPECT_EQ(s.segments[4], (PlaneSegment{13, 11.5f, 13, 12.5f}));
    EXPECT_EQ(s.segments[7], (PlaneSegment{7, 10.5f, 13, 10.5f}));  // highest: top cap

    // A marker on the slice above fills nothing, so the top cap stays.
    rtstruct::Contour m;
    m.points = {{0, 0, 7.0}};
    single.contours.push_back(m);
    EXPECT_EQ(roi_on_plane(v, single, 1, 10).segments.size(), 4u);

    // A vertex exactly on the plane counts on the ≤ 0 side: a triangle on the far side touching
    // the plane gives a zero-width band, one on the near side nothing.
    rtstruct::Roi far, near;
    far.contours = {rtstruct::Contour{{{10, 5, 3}, {14, 3, 3}, {14, 7, 3}}, "CLOSED_PLANAR"}};
    near.contours = {rtstruct::Contour{{{10, 5, 3}, {6, 3, 3}, {6, 7, 3}}, "CLOSED_PLANAR"}};
    const auto gf = roi_on_plane(v, far, 1, 10);
    ASSERT_EQ(gf.segments.size(), 4u);
    EXPECT_EQ(gf.segments[0][0], 5.0f);
    EXPECT_EQ(gf.segments[1][0], 5.0f);
    EXPECT_TRUE(roi_on_plane(v, near, 1, 10).segments.empty());
}

// The cut a view draws agrees with the contour geometry's own reading of the structure: on axial
// planes the polygons cover the same area as the structure's stack slice; on sagittal and coronal
// planes a point of the line lies inside a band exactly when the stack's region contains it.
TEST(RoiOnPlane, AgreesWithTheContourStackOnThePhantom) {
    const auto& study = testing::phantom_study();
    ASSERT_FALSE(study.structure_sets.empty());
    const auto& vol = *study.volume;
    const auto grid = vol.grid();
    std::size_t checked = 0;
    for (const auto& roi : study.structure_sets[0].rois) {
        const auto stack = contours::Stack::from_roi(roi, grid);
        ASSERT_EQ(stack.axis, 2u);
        for (const auto& sl : stack.slices) {
            const std::size_t k = sl.level;
            // Axial: the polygons as a region against the stack's region on a sample lattice.
            contours::Region drawn;
            for (const auto& poly : roi_on_plane(vol, roi, 0, k).polygons) {
                contours::Poly p;
                for (const auto& q : poly) p.points.push_back({q[0], q[1]});
                drawn.rings.push_back(p);
            }
            for (double y = 0.13; y < 96; y += 1.7)
                for (double x = 0.29; x < 96; x += 1.3)
                    ASSERT_EQ(drawn.contains({x, y}), sl.region.contains({x, y})) << roi.name << " " << k;
            // Sagittal and coronal lines through the slice.
            for (std::uint8_t plane : {std::uint8_t{1}, std::uint8_t{2}})
                for (std::size_t s = 0; s < 96; s += 3) {
                    const auto g = roi_on_plane(vol, roi, plane, s);
                    const float row = float(vol.dims[2] - 1 - k);
                    std::vector<std::pair<float, float>> bands;
                    for (std::size_t q = 0; q + 1 < g.segments.size(); ++q) {
                        const auto& a = g.segments[q];
                        const auto& b = g.segments[q + 1];
                        // Wall pairs: two vertical segments of the same band.
                        if (a[0] == a[2] && b[0] == b[2] && a[1] == b[1] && a[1] < row && a[3] > row && a[0] <= b[0]) {
                            bands.push_back({a[0], b[0]});
                            ++q;
                        }
                    }
                    for (double t = 0.05; t < 96; t += 0.37) {
                        bool near_edge = false, in_band = false;
                        for (auto [x0, x1] : bands) {
                            near_edge |= std::fabs(t - x0) < 1e-3 || std::fabs(t - x1) < 1e-3;
                            in_band |= t > x0 && t < x1;
                        }
                        if (near_edge) continue;
                        const contours::Point p =
                            plane == 1 ? contours::Point{double(s), t} : contours::Point{t, double(s)};
                        ASSERT_EQ(in_band, sl.region.contains(p))
                            << roi.name << " plane " << int(plane) << " s " << s << " k " << k << " at " << t;
                        ++checked;
                    }
                }
        }
    }
    EXPECT_GT(checked, 10000u);
}

// A study of a dose alone: the structures are filled on the dose grid's own lattice, here
// contoured on every other frame (coarser than the lattice), with a gap the fill does not bridge
// and a hole on one plane (and a contour without area between two). On every plane of every orientation, a cell lies
// inside what is drawn exactly when the DVH's fill sets its voxel: on axial planes by the polygons' even-odd rule, on
// sagittal and coronal planes by the parity of the outline's walls left of it and of its edges above it (so bands left
// open, or stripes closed between contours, both fail).
TEST(RoiOnPlane, FollowsTheDvhFillOnADoseOnlyStudy) {
    rtdose::DoseGrid dose;
    dose.cols = 40, dose.rows = 36, dose.frames = 24;
    dose.spacing = {2.5, 2.5};
    dose.origin = {-50, -45, -30};
    dose.row_dir = {1, 0, 0}, dose.col_dir = {0, 1, 0}, dose.normal = {0, 0, 1};
    for (std::size_t k = 0; k < dose.frames; ++k) dose.frame_offsets.push_back(2.5 * double(k));
    dose.dose.assign(dose.cols * dose.rows * dose.frames, 1.0f);
    dose.max_dose = 1.0f;
    const auto lattice = dvh::dose_lattice(dose);
    ASSERT_TRUE(lattice) << lattice.error().chain();
    volume::Volume vol;
    vol.set_grid(*lattice);
    vol.voxels.assign(lattice->voxel_count(), 0);

    // Octagons whose size changes with z (vertices off the voxel centres), on frames 5 mm apart
    // from z = -20 to 0, then 15 and 20 after a gap of 15 mm; a hole inside the one at z = -10.
    const auto octagon = [](double cx, double cy, double r, double z) {
        rtstruct::Contour c;
        c.geometric_type = "CLOSED_PLANAR";
        for (int a = 0; a < 8; ++a) {
            const double t = (a + 0.5) * M_PI / 4.0;
            c.points.push_back({cx + r * std::cos(t), cy + 0.8 * r * std::sin(t), z});
        }
        return c;
    };
    rtstruct::Roi roi;
    roi.name = "PTV";
    for (const double z : {-20.0, -15.0, -10.0, -5.0, 0.0, 15.0, 20.0})
        roi.contours.push_back(octagon(3.1, -2.2, 18.3 - 0.4 * std::fabs(z + 5.0), z));
    roi.contours.push_back(octagon(3.1, -2.2, 6.1, -10.0));
    // A contour without area fills nothing, so it must not extend the stack either.
    roi.contours.push_back(
        rtstruct::Contour{{{0.3, 0.3, -17.5}, {10.3, 0.3, -17.5}, {5.3, 0.3, -17.5}}, "CLOSED_PLANAR"});

    const auto fill = segmentation::RoiFill::prepare(*lattice, roi, true);
    ASSERT_TRUE(fill);
    const auto [nx, ny, nz] = lattice->dims;
    std::vector<std::uint8_t> mask(nx * ny * nz, 0), slice(fill->width() * fill->height());
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(fill->lo[2], 0); k <= fill->hi[2] && k < std::ptrdiff_t(nz); ++k) {
        if (!fill->fill(k, slice)) continue;
        for (std::size_t jj = 0; jj < fill->height(); ++jj)
            for (std::size_t ii = 0; ii < fill->width(); ++ii) {
                const std::ptrdiff_t i = fill->lo[0] + std::ptrdiff_t(ii), j = fill->lo[1] + std::ptrdiff_t(jj);
                if (slice[jj * fill->width() + ii] && i >= 0 && j >= 0 && i < std::ptrdiff_t(nx) &&
                    j < std::ptrdiff_t(ny))
                    mask[std::size_t(i) + nx * (std::size_t(j) + ny * std::size_t(k))] = 1;
            }
    }
    // The filled slices: 8..18 (z = -10 … 15 mm, the contours' slabs) without 13 (the gap's middle half).
    std::size_t set_slices = 0;
    for (std::size_t k = 0; k < nz; ++k)
        set_slices +=
            std::any_of(mask.begin() + k * nx * ny, mask.begin() + (k + 1) * nx * ny, [](auto b) { return b; });
    ASSERT_GT(set_slices, 8u);

    std::size_t checked = 0, inside = 0;
    for (std::uint8_t plane = 0; plane < 3; ++plane) {
        const std::size_t slices = plane == 0 ? nz : plane == 1 ? nx : ny;
        const auto [w, h] = plane_size(vol, plane);
        for (std::size_t s = 0; s < slices; ++s) {
            const RoiPlaneGraphics g = roi_on_plane(vol, roi, plane, s);
            for (std::size_t r = 0; r < h; ++r)
                for (std::size_t c = 0; c < w; ++c) {
                    const auto [i, j, k] = voxel_of(vol, plane, s, c, r);
                    const bool want = mask[i + nx * (j + ny * k)] != 0;
                    const double x = double(c), y = double(r);
                    bool near = false, left = false, up = false;
                    if (plane == 0) {
                        for (const auto& poly : g.polygons)
                            for (std::size_t a = 0; a < poly.size(); ++a) {
                                const auto& p0 = poly[a];
                                const auto& p1 = poly[(a + 1) % poly.size()];
                                if ((p0[1] <= y) == (p1[1] <= y)) continue;
                                const double at = p0[0] + (p1[0] - p0[0]) * (y - p0[1]) / (p1[1] - p0[1]);
                                near |= std::fabs(at - x) < 1e-3;
                                left ^= at < x;
                            }
                        up = left;
                    } else {
                        for (const auto& seg : g.segments) {
                            const double lo_y = std::min(seg[1], seg[3]), hi_y = std::max(seg[1], seg[3]);
                            const double lo_x = std::min(seg[0], seg[2]), hi_x = std::max(seg[0], seg[2]);
                            if (seg[0] == seg[2] && lo_y < y && y < hi_y) {
                                near |= std::fabs(seg[0] - x) < 1e-3;
                                left ^= seg[0] < x;
                            }
                            if (seg[1] == seg[3] && lo_x < x && x < hi_x) up ^= seg[1] < y;
                            if (seg[1] == seg[3]) near |= std::fabs(lo_x - x) < 1e-3 || std::fabs(hi_x - x) < 1e-3;
                        }
                    }
                    if (near) continue;
                    ASSERT_EQ(left, want) << "plane " << int(plane) << " slice " << s << " cell " << c << "," << r;
                    ASSERT_EQ(up, want) << "plane " << int(plane) << " slice " << s << " cell " << c << "," << r;
                    ++checked;
                    inside += want;
                }
        }
    }
    EXPECT_GT(checked, 90000u);
    EXPECT_GT(inside, 2000u);
}

}  // namespace
}  // namespace qrv::render
