// Registration core figures: the quality analysis (deformation analysis and image overlap) of a
// 512×512×200 CT under a rigid motion plus a sampled displacement field, the simulated study of a
// 512×512×200 CT (rigid + bump), each on 32 workers and on 1; and sampling a vector field at
// 10^7 random points (ns per point, allocations counted). Prints plain text.
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "base/par.hpp"
#include "registration/analysis.hpp"
#include "registration/field.hpp"
#include "registration/simulate.hpp"
#include "support/alloc_count.hpp"
#include "support/timing.hpp"

using namespace qrv;
using geometry::Vec3;

namespace {

// Builds a synthetic scan without any input file: air at -1000, a wide cylinder of wavy soft
// values along the slice axis, and a dense core inside it. The result depends only on the indices,
// so every run measures the same volume.
std::shared_ptr<volume::Volume> ct_volume() {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {512, 512, 200};
    v->spacing = {0.98, 0.98, 2.5};
    v->origin = {-250, -250, -250};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.resize(v->dims[0] * v->dims[1] * v->dims[2]);
    // Each task fills one slice k and writes only that slice's voxels, so the workers need no
    // locking.
    par::for_each_index(200, [&](std::size_t k) {
        for (std::size_t j = 0; j < 512; ++j)
            for (std::size_t i = 0; i < 512; ++i) {
                // Distances are in voxels from the slice centre, so the radius of 200 below is 196
                // mm at 0.98 mm spacing.
                const double x = double(i) - 256, y = double(j) - 256;
                const double r2 = x * x + y * y;
                int16_t val = -1000;
                if (r2 < 200.0 * 200.0)
                    val = static_cast<int16_t>(40 + 30 * std::sin(0.05 * double(i + 2 * j + 3 * k)));
                // Must follow the wider test, because the core lies inside that cylinder and has
                // to overwrite its value.
                if (r2 < 40.0 * 40.0) val = 700;
                // x runs fastest, then y, then slices: i=1, j=2, k=3 lands at (3*512+2)*512+1 =
                // 787457.
                v->voxels[(k * 512 + j) * 512 + i] = val;
            }
    });
    v->update_range();
    return v;
}

}  // namespace

int main() {
    const auto vol = ct_volume();
    const volume::Grid g = vol->grid();

    // A smooth deformation sampled into a field (4 mm nodes), under a rigid part.
    auto bs = registration::BSplineTransform::make(g, 40.0);
    // A sine of the index gives uneven but repeatable coefficients, each within ±3.
    for (std::size_t i = 0; i < bs.coefficients.size(); ++i) bs.coefficients[i] = 3.0 * std::sin(0.31 * double(i));
    // The rigid parameters are all zero here, so the sampled field carries the spline's motion
    // alone; the actual rigid motion is joined to it in t below.
    const auto smooth =
        registration::Transform3::of_rigid(registration::RigidTransform::make({}, {}), registration::Warp(bs));
    // Declared outside the timed lambda because the field is used again, both as the warp of t and
    // directly in the point sampling at the end.
    std::shared_ptr<const registration::dvf::VectorField> field;
    const double sample_ms = bench::ms_of([&] {
        field =
            std::make_shared<const registration::dvf::VectorField>(registration::dvf::sample(g, smooth, nullptr, 4.0));
    });
    std::printf("field sampled from a B-spline: %zu x %zu x %zu nodes, %.0f ms (%d workers)\n", field->dims[0],
                field->dims[1], field->dims[2], sample_ms, par::concurrency());
    const auto t = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0.02, -0.01, 0.05, 3, -2, 1}, simulate::lattice_centre(*vol)),
        registration::Warp(field));

    // Both worker counts run the same work on the same inputs, so the two printed lines can be
    // compared directly.
    for (int workers : {32, 1}) {
        std::vector<double> ta, to;
        registration::analysis::DeformationAnalysis a;
        std::optional<registration::analysis::ImageOverlap> o;
        for (int rep = 0; rep < 5; ++rep) {
            par::with_threads(workers, [&] {
                ta.push_back(bench::ms_of([&] { a = registration::analysis::analyse(*vol, t, nullptr); }));
                // The volume is compared with itself, so any change in overlap comes from t and
                // not from differing images.
                to.push_back(bench::ms_of([&] { o = registration::analysis::overlap(*vol, *vol, t, nullptr); }));
            });
        }
        // The times are medians of the five repetitions, while a and o hold the results of the
        // last one. An empty o prints both dice values as 0.000.
        std::printf(
            "quality analysis 512x512x200, %2d workers: analyse %.1f ms + overlap %.1f ms (%zu points, step %.2f mm, "
            "%s, dice %.3f -> %.3f)\n",
            workers, bench::median(ta), bench::median(to), a.points, a.step_mm, a.jacobian.line().c_str(),
            o ? o->dice_before : 0.0, o ? o->dice_after : 0.0);
    }

    // The study is put together in memory around the volume built above, with a single CT series
    // entry, so no loading from disk enters the figures.
    loader::LoadedStudy study;
    study.volume = vol;
    loader::SeriesInfo si;
    si.modality = "CT";
    study.series.push_back(si);
    simulate::SimParams p;
    p.translation_mm = {6, -4, 3};
    p.rotation_deg = {0, 0, 3};
    p.bump_mm = {0, 0, 6};
    p.bump_centre_mm = {20, 10, 0};
    p.sigma_mm = 25;
    for (int workers : {32, 1}) {
        progress::Progress progress;
        std::vector<double> times;
        // One worker gets a single repetition, so its figure is one raw time; with 32 workers it
        // is the median of three.
        for (int rep = 0; rep < (workers == 1 ? 1 : 3); ++rep)
            times.push_back(bench::ms_of([&] {
                par::with_threads(workers, [&] { (void)simulate::generate_transformed_study(study, p, progress); });
            }));
        std::printf("simulated study 512x512x200 (rigid + bump), %2d workers: %.0f ms\n", workers,
                    bench::median(times));
    }
    // Clears only the bump. Translation and rotation stay as set above, so the difference from the
    // previous 32-worker figure shows what the bump costs.
    p.bump_mm = {};
    {
        progress::Progress progress;
        const double ms = bench::ms_of(
            [&] { par::with_threads(32, [&] { (void)simulate::generate_transformed_study(study, p, progress); }); });
        std::printf("simulated study 512x512x200 (rigid only), 32 workers: %.0f ms\n", ms);
    }

    // 10^7 random points inside and around the field, one thread.
    std::mt19937_64 rng(1);
    // The ranges reach slightly past the volume, whose x and y run from -250 to 250.78 and z from
    // -250 to 247.5, so some points fall outside it.
    std::uniform_real_distribution<double> ux(-260, 260), uz(-260, 250);
    const std::size_t n = 10'000'000;
    std::vector<Vec3> pts(n);
    for (auto& q : pts) q = {ux(rng), ux(rng), uz(rng)};
    // Collects every sampled vector and is printed as the checksum, which keeps the compiler from
    // dropping the random-point loop as unused work.
    Vec3 sink;
    // Read after the points are allocated, so the difference leaves out their storage and shows
    // what the sampling itself allocates.
    const long before = qrv_bench::g_allocs.load();
    const double ms = bench::ms_of([&] {
        for (const auto& q : pts) sink += field->sample_patient(q);
    });
    const long allocs = qrv_bench::g_allocs.load() - before;
    // Milliseconds times 1e6 are nanoseconds: 500 ms over 10^7 points would print 50.0 ns.
    std::printf("VectorField::sample_patient: %.1f ns per point over %zu points, %ld allocations (checksum %.3f)\n",
                ms * 1e6 / double(n), n, allocs, sink.x + sink.y + sink.z);
    // The same number of points in scan order (rows of a 0.5 mm lattice), as resampling reads them.
    const double ms_scan = bench::ms_of([&] {
        // c stops all three loops at exactly n points. A row has 500 / 0.5 = 1000 points and a
        // plane 1000 rows, so 10^7 points fill ten planes, from z = -250 to -227.5.
        std::size_t c = 0;
        for (double z = -250; c < n; z += 2.5)
            for (double y = -250; y < 250 && c < n; y += 0.5)
                for (double x = -250; x < 250 && c < n; x += 0.5, ++c) sink += field->sample_patient({x, y, z});
    });
    std::printf("VectorField::sample_patient in scan order: %.1f ns per point\n", ms_scan * 1e6 / double(n));
    const long before_map = qrv_bench::g_allocs.load();
    const double ms_map = bench::ms_of([&] {
        // Takes every tenth random point, 10^6 in all, which is why the time below is divided by n
        // / 10.
        for (std::size_t i = 0; i < n; i += 10) sink += t.map(pts[i]);
    });
    std::printf("Transform3::map (rigid + field): %.1f ns per point, %ld allocations\n", ms_map * 1e6 / double(n / 10),
                qrv_bench::g_allocs.load() - before_map);
    return 0;
}
