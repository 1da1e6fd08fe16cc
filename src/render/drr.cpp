/*
 * Turns a CT volume into a simulated radiograph, which can be repackaged as a planar image or
 * compared with another. render checks the settings, sets up a beam frame and a Tracer that the
 * parallel rows share, and asks it for one line integral per pixel. The tracer clips the
 * source-to-pixel segment to the volume in voxel coordinates and hands the remaining interval to
 * the exact or the sampling projector. Both weight contribution by millimetres, so their images
 * are comparable. The tracer must be complete, table included, before the rows start, since they
 * read it without a lock.
 */
#include "render/drr.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "base/par.hpp"

namespace qrv::drr {

std::string_view label(Engine engine) { return engine == Engine::RayCast ? "Ray-cast (ITK)" : "Siddon (plastimatch)"; }

std::string_view short_label(Engine engine) { return engine == Engine::RayCast ? "Ray-cast" : "Siddon"; }

DrrParams DrrParams::for_volume(const volume::Volume& volume) {
    DrrParams p;
    // The middle of voxel centres 0 to n − 1: 512 voxels give 255.5, between voxels 255 and 256.
    // Converting before subtracting makes an empty axis give −0.5 instead of wrapping around.
    const auto half = [](std::size_t n) { return (static_cast<double>(n) - 1.0) / 2.0; };
    p.isocentre = volume.grid().position(half(volume.dims[0]), half(volume.dims[1]), half(volume.dims[2]));
    return p;
}

Geometry Geometry::frame(const DrrParams& params) {
    const double g = params.gantry_deg * std::numbers::pi / 180.0;
    const double c = params.couch_deg * std::numbers::pi / 180.0;
    const bool turn = params.couch_deg != 0.0;
    const double cc = std::cos(c), sc = std::sin(c);
    // Rotation about patient y. At gantry 0 the source direction lies on that axis, so the couch
    // turns only the detector: a couch angle of 90 takes det_v from (0, 0, 1) to (1, 0, 0).
    auto couch = [&](const Vec3& v) -> Vec3 {
        if (!turn) return v;
        return {v.x * cc + v.z * sc, v.y, -v.x * sc + v.z * cc};
    };
    // Unit direction from the isocentre to the source: (0, −1, 0) at gantry 0, (1, 0, 0) at gantry
    // 90, both with the couch at 0.
    const Vec3 s = couch({std::sin(g), -std::cos(g), 0.0});
    Geometry f;
    f.source = params.isocentre + s * params.sad_mm;
    f.beam_dir = -s;
    // On the far side of the isocentre from the source, 500 mm beyond it with the default
    // distances. With sid_mm below sad_mm the factor turns negative and the detector lies between
    // source and isocentre.
    f.detector_centre = params.isocentre - s * (params.sid_mm - params.sad_mm);
    f.det_u = couch({std::cos(g), std::sin(g), 0.0});
    f.det_v = couch({0.0, 0.0, 1.0});
    return f;
}

float contribution(float value, const DrrParams& params) {
    // Negated so that a NaN value also contributes nothing. The threshold applies in raw mode too.
    if (!(value >= params.hu_threshold)) return 0.0f;
    if (params.raw) return value;
    // Linear in the value: 0 gives 0.0206 per mm, 1000 gives 0.0412 and −1000 gives 0. A threshold
    // below −1000 would let negative results through, hence the floor in the next line.
    const float mu = (value / 1000.0f + 1.0f) * 0.0206f;
    return mu > 0.0f ? mu : 0.0f;
}

namespace {

// The most pixels one image may have: 8192 × 8192.
constexpr std::size_t kMaxPixels = std::size_t{1} << 26;
// The most samples the ray cast takes along one ray.
constexpr double kMaxSamples = 1e8;

// Half away from zero; NaN gives 0; saturated far outside any index range.
long long round_index(double x) {
    // std::clamp passes NaN through, and converting NaN or an out-of-range double to an integer is
    // undefined, so both are dealt with before the cast.
    if (std::isnan(x)) return 0;
    return static_cast<long long>(std::round(std::clamp(x, -1e15, 1e15)));
}

// Everything the rays of one image share.
struct Tracer {
    // Volume and parameters are held by reference and must outlive the tracer.
    const volume::Volume& vol;
    const DrrParams& params;
    Geometry frame;
    double du = 0, dv = 0;
    std::array<long long, 3> n{};
    std::vector<float> lut;  // contribution per stored 16-bit value, for the exact tracer

    // Patient point to fractional voxel index, with whole numbers at voxel centres. Projecting on
    // each axis separately inverts the grid only while the three directions are orthonormal.
    Vec3 to_voxel(const Vec3& p) const {
        const Vec3 d = p - vol.origin;
        return {d.dot(vol.row_dir) / vol.spacing.x, d.dot(vol.col_dir) / vol.spacing.y,
                d.dot(vol.normal) / vol.spacing.z};
    }

    float pixel(std::size_t c, std::size_t r) const {
        // Offset of the pixel's centre from the detector's centre, in pixels. Column 0 of 512
        // gives −255.5, which at 400 mm width (0.78125 mm per pixel) is about −199.6 mm along
        // det_u.
        const double fc = (static_cast<double>(c) + 0.5) - static_cast<double>(params.cols) / 2.0;
        const double fr = (static_cast<double>(r) + 0.5) - static_cast<double>(params.rows) / 2.0;
        const Vec3 P = frame.detector_centre + frame.det_u * (fc * du) - frame.det_v * (fr * dv);
        const Vec3 S = frame.source;
        const Vec3 s = to_voxel(S);
        // Left unnormalised, so t = 0 is the source and t = 1 the pixel. The mapping is affine, so
        // the same t marks the same point in patient and voxel coordinates.
        const Vec3 e = to_voxel(P) - s;
        double tmin = 0.0, tmax = 1.0;
        const double sv[3] = {s.x, s.y, s.z};
        const double ev[3] = {e.x, e.y, e.z};
        // Intersects the segment with the volume's outer faces, one axis at a time: voxels reach
        // half an index beyond their centres, so 512 of them span −0.5 to 511.5. The latest entry
        // and earliest exit remain. A ray parallel to an axis would divide by nearly zero, so it
        // is only tested for lying between the faces.
        for (int a = 0; a < 3; ++a) {
            const double hi = static_cast<double>(n[a]) - 0.5;
            if (std::fabs(ev[a]) < 1e-12) {
                if (sv[a] < -0.5 || sv[a] > hi) return 0.0f;
                continue;
            }
            const double t1 = (-0.5 - sv[a]) / ev[a];
            const double t2 = (hi - sv[a]) / ev[a];
            tmin = std::max(tmin, std::min(t1, t2));
            tmax = std::min(tmax, std::max(t1, t2));
            if (tmin >= tmax) return 0.0f;
        }
        // NaN anywhere in the geometry: no value.
        if (!(tmin < tmax)) return 0.0f;
        // Millimetres per unit of t, whatever the voxel spacing: an interval of 0.2 on a 1500 mm
        // ray is 300 mm.
        const double len = (P - S).length();
        return params.engine == Engine::RayCast ? ray_cast(s, e, tmin, tmax, len) : siddon(sv, ev, tmin, tmax, len);
    }

    // Walks from voxel to voxel through the faces the ray crosses, adding each voxel's table value
    // times the millimetres inside it. tnext holds the t of the next face on each axis, tdelta the
    // t between two faces.
    float siddon(const double (&s)[3], const double (&e)[3], double tmin, double tmax, double len) const {
        long long idx[3];
        long long step[3];
        double tdelta[3], tnext[3];
        for (int a = 0; a < 3; ++a) {
            // The entry point lies on a face, where rounding could pick the voxel outside: −0.5
            // rounds to −1. The small nudge moves it inwards, and the clamp catches what is left.
            idx[a] = std::clamp<long long>(round_index(s[a] + e[a] * (tmin + 1e-9)), 0, n[a] - 1);
            if (std::fabs(e[a]) >= 1e-12) {
                step[a] = e[a] > 0 ? 1 : -1;
                tdelta[a] = std::fabs(1.0 / e[a]);
                // With s = −100, e = 200 and entry at t = 0.4975, the first voxel is 0, its far
                // face is at (0 + 0.5 + 100) / 200 = 0.5025, and later faces follow every 0.005.
                tnext[a] = (static_cast<double>(idx[a]) + 0.5 * static_cast<double>(step[a]) - s[a]) / e[a];
            } else {
                step[a] = 0;
                tdelta[a] = std::numeric_limits<double>::infinity();
                tnext[a] = std::numeric_limits<double>::infinity();
            }
        }
        const long long nx = n[0], ny = n[1];
        const int16_t* vox = vol.voxels.data();
        // Bounds the loop well above the number of faces a straight ray can cross, n0 + n1 + n2
        // plus one per axis.
        const long long cap = 4 * (n[0] + n[1] + n[2]) + 8;
        float total = 0.0f;
        double t = tmin;
        for (long long it = 0; it < cap && t < tmax; ++it) {
            // The nearest face decides the axis to step on. When the ray meets an edge, two are
            // equal: the lower axis goes first and the other follows with a zero length, which
            // adds nothing.
            int a = 2;
            if (tnext[0] <= tnext[1] && tnext[0] <= tnext[2])
                a = 0;
            else if (tnext[1] <= tnext[2])
                a = 1;
            const double m = std::min(tnext[a], tmax);
            const double length = (m - t) * len;
            if (length > 0.0) {
                const int16_t v = vox[idx[0] + nx * (idx[1] + ny * idx[2])];
                total += static_cast<float>(length) * lut[static_cast<uint16_t>(v)];
            }
            // The step may leave the volume, so the bounds test has to come before the next round
            // reads a voxel.
            idx[a] += step[a];
            tnext[a] += tdelta[a];
            if (idx[a] < 0 || idx[a] >= n[a]) break;
            t = m;
        }
        return total;
    }

    // Samples at the middles of n equal pieces of the clipped ray; s + t·e is the voxel position of
    // the patient point S + t·(P − S). The trilinear value has the lattice limits of
    // Volume::sample_patient: nothing below 0 or where the integer part + 1 reaches the dimension,
    // that is outside [0, n − 1) on any axis.
    float ray_cast(const Vec3& s, const Vec3& e, double tmin, double tmax, double len) const {
        const double L = len * (tmax - tmin);
        if (!(L > 0.0) || !std::isfinite(L)) return 0.0f;
        // A 250.4 mm path with a 1 mm step gets 251 samples of about 0.998 mm each, so the weights
        // add up to the whole path. Zero or negative steps count as 0.001 mm; at the sample limit
        // the pieces grow longer instead of the ray being cut short.
        const double count = std::min(std::max(std::ceil(L / std::max(params.step_mm, 0.001)), 1.0), kMaxSamples);
        const auto ns = static_cast<long long>(count);
        const auto w = static_cast<float>(L / count);
        const double dt = (tmax - tmin) / count;
        const double hx = static_cast<double>(n[0] - 1), hy = static_cast<double>(n[1] - 1),
                     hz = static_cast<double>(n[2] - 1);
        const auto nx = static_cast<std::size_t>(n[0]);
        const std::size_t plane = nx * static_cast<std::size_t>(n[1]);
        const int16_t* vox = vol.voxels.data();
        auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
        float total = 0.0f;
        for (long long k = 0; k < ns; ++k) {
            const double t = tmin + (static_cast<double>(k) + 0.5) * dt;
            // The clipped interval reaches half a voxel beyond the outer centres, so samples there
            // are skipped although they were counted. An axis with a single voxel has no valid
            // sample, so this projector returns 0 for a one-slice volume, where the exact tracer
            // does not.
            const double u = s.x + t * e.x, v = s.y + t * e.y, q = s.z + t * e.z;
            // Written so that NaN fails as well.
            if (!(u >= 0.0 && u < hx && v >= 0.0 && v < hy && q >= 0.0 && q < hz)) continue;
            const auto i0 = static_cast<std::size_t>(u), j0 = static_cast<std::size_t>(v),
                       k0 = static_cast<std::size_t>(q);
            const auto fu = static_cast<float>(u - static_cast<double>(i0));
            const auto fv = static_cast<float>(v - static_cast<double>(j0));
            const auto fw = static_cast<float>(q - static_cast<double>(k0));
            // The strict upper limits above guarantee the next voxel on every axis. In these names
            // the second digit is the step in j and the third the step in k; index 0 or 1 is the
            // step in i.
            const int16_t* p000 = vox + (k0 * static_cast<std::size_t>(n[1]) + j0) * nx + i0;
            const int16_t* p010 = p000 + nx;
            const int16_t* p001 = p000 + plane;
            const int16_t* p011 = p001 + nx;
            const float c00 = lerp(p000[0], p000[1], fu);
            const float c10 = lerp(p010[0], p010[1], fu);
            const float c01 = lerp(p001[0], p001[1], fu);
            const float c11 = lerp(p011[0], p011[1], fu);
            // Threshold and model act on the interpolated value, not on the stored voxels. Between
            // −1000 and 0, a quarter of the way gives −750 and counts at the default threshold of
            // −800; a tenth gives −900 and does not.
            total += contribution(lerp(lerp(c00, c10, fv), lerp(c01, c11, fv), fw), params) * w;
        }
        return total;
    }
};

}  // namespace

Result<DrrImage> render(const volume::Volume& volume, const DrrParams& params, progress::ProgressSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    if (params.cols == 0 || params.rows == 0) return fail("the detector has no pixels");
    // Written so that NaN distances are refused as well.
    if (!(params.sad_mm > 0.0) || !(params.sid_mm > 0.0))
        return fail("source-to-axis and source-to-imager distances must be positive");
    // Dividing avoids the overflow that cols × rows could have, and rows is known to be non-zero
    // here. It also keeps the product below within range.
    if (params.cols > kMaxPixels / params.rows)
        return fail("the detector has too many pixels: {} × {} (at most {} in all)", params.cols, params.rows,
                    kMaxPixels);

    Tracer tr{volume, params, Geometry::frame(params), 0.0, 0.0, {}, {}};
    tr.du = params.width_mm / static_cast<double>(params.cols);
    tr.dv = params.height_mm / static_cast<double>(params.rows);
    for (int a = 0; a < 3; ++a) tr.n[a] = static_cast<long long>(volume.dims[a]);
    // The projectors index voxels unchecked, so a volume with fewer voxels than its dimensions
    // promise is treated as empty and yields an all-zero image, not an error.
    const bool empty = volume.dims[0] == 0 || volume.dims[1] == 0 || volume.dims[2] == 0 ||
                       volume.voxels.size() < volume.dims[0] * volume.dims[1] * volume.dims[2];
    // Indexed by the value's unsigned bit pattern, so −1000 is found at 64536. Only the exact
    // tracer can use it, because interpolated values fall between the stored ones.
    if (params.engine == Engine::Siddon) {
        tr.lut.resize(65536);
        for (std::size_t i = 0; i < 65536; ++i)
            tr.lut[i] = contribution(static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(i))), params);
    }

    DrrImage img;
    img.cols = params.cols;
    img.rows = params.rows;
    img.pixel_mm = {tr.du, tr.dv};
    img.engine = params.engine;
    img.pixels.assign(params.cols * params.rows, 0.0f);
    par::rows(img.pixels, params.cols, [&](std::size_t r, std::span<float> row) {
        if (sink.cancelled() || empty) return;
        for (std::size_t c = 0; c < row.size(); ++c) row[c] = tr.pixel(c, r);
    });
    if (sink.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (float v : img.pixels) {
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // NaN pixels are ignored. If no other pixel exists, lo is still above hi and both limits
    // become 0 instead of infinities.
    img.min = lo <= hi ? lo : 0.0f;
    img.max = lo <= hi ? hi : 0.0f;
    sink.report("done", 1.0f);
    img.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return img;
}

// The parameters should be those the image was rendered with: the angles, distances and threshold
// shown come from them, while engine, pixel size and time come from the image.
extras::PlanarImage DrrImage::to_planar(const DrrParams& params, bool inverted) const {
    extras::PlanarImage p;
    p.pixels = pixels;
    // Mirrors within the same range, so min and max stay valid for the window below: from 0 to 6,
    // a 6 becomes 0 and a 1.5 becomes 4.5.
    if (inverted)
        for (float& v : p.pixels) v = (min + max) - v;
    auto& d = p.details;
    d.emplace_back("Source", fmt::format("DRR - {}", label(engine)));
    d.emplace_back("Geometry", fmt::format("SAD {:.0f} mm · SID {:.0f} mm · gantry {:.1f}° · couch {:.1f}°",
                                           params.sad_mm, params.sid_mm, params.gantry_deg, params.couch_deg));
    d.emplace_back("Isocentre", fmt::format("({:.1f}, {:.1f}, {:.1f}) mm", params.isocentre.x, params.isocentre.y,
                                            params.isocentre.z));
    d.emplace_back("Panel", fmt::format("{:.0f} × {:.0f} mm", params.width_mm, params.height_mm));
    d.emplace_back("HU model", params.raw ? "Raw line integral" : "Attenuation (μ from HU)");
    d.emplace_back("Threshold", fmt::format("{:.0f} HU", params.hu_threshold));
    if (engine == Engine::RayCast) d.emplace_back("Step", fmt::format("{:.2f} mm", params.step_mm));
    d.emplace_back("Render time", fmt::format("{:.2f} s", seconds));
    d.emplace_back("Greyscale", inverted ? "inverted - dark is high attenuation, as on a radiograph"
                                         : "line integral - bright is high attenuation");
    p.label = fmt::format("DRR {} · G {:.0f}° C {:.0f}°", short_label(engine), params.gantry_deg, params.couch_deg);
    p.modality = "RTIMAGE";
    p.rows = rows;
    p.cols = cols;
    p.spacing = pixel_mm;
    p.window_center = (min + max) / 2.0f;
    // A constant image would otherwise get a window of zero width.
    p.window_width = std::max(max - min, 1.0f);
    p.min_value = min;
    p.max_value = max;
    return p;
}

std::optional<DrrComparison> DrrComparison::of(const DrrImage& a, const DrrImage& b) {
    if (a.cols != b.cols || a.rows != b.rows || a.pixels.empty()) return std::nullopt;
    const double N = static_cast<double>(a.pixels.size());
    // Stops at the shorter list, in case a pixel list does not match its stated size.
    const std::size_t n = std::min(a.pixels.size(), b.pixels.size());
    double sa = 0, sb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sa += a.pixels[i];
        sb += b.pixels[i];
    }
    const double ma = sa / N, mb = sb / N;
    double max_abs = 0, sum_abs = 0, sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a.pixels[i], y = b.pixels[i];
        const double diff = std::fabs(x - y);
        if (diff > max_abs) max_abs = diff;  // NaN never wins
        sum_abs += diff;
        // Sums around the means, which is why the first pass must finish beforehand. For {1, 3}
        // against {2, 6} the correlation is 4 / √(2 · 8) = 1 although mean_abs is 2: a pure scale
        // difference shows only in the difference figures.
        sab += (x - ma) * (y - mb);
        saa += (x - ma) * (x - ma);
        sbb += (y - mb) * (y - mb);
    }
    DrrComparison c;
    c.max_abs = static_cast<float>(max_abs);
    c.mean_abs = static_cast<float>(sum_abs / N);
    // The comparisons here and below are also false for NaN, so a NaN pixel in the first image
    // gives 0 for both ratios while mean_abs becomes NaN.
    c.rel_mean = std::fabs(ma) > 1e-9 ? static_cast<float>(sum_abs / N / std::fabs(ma)) : 0.0f;
    c.pearson = saa > 0 && sbb > 0 ? static_cast<float>(sab / std::sqrt(saa * sbb)) : 0.0f;
    return c;
}

}  // namespace qrv::drr
