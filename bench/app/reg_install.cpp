// Cost of the registration module's GUI-thread steps. Prints one line per figure (milliseconds):
//   install_*: installing a deformable transform (a displacement-field warp) between two
//     512 × 512 × 300 CTs — the analysis, the overlap and the field sampling timed alone, then the
//     whole installation, which must stay within 1.1× their sum;
//   score_*: scoring 10 same-named structure pairs against the 20 propagation calls it makes;
//   land_*: landing 10 propagated structures as contours with their measures.
// Usage: bench_reg_install [--small] (256 × 256 × 100 volumes, for a quick look).
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "analysis/propagate.hpp"
#include "app/reg/external.hpp"
#include "app/reg/field_sample.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/run.hpp"
#include "app/reg/scoring.hpp"
#include "base/par.hpp"
#include "qrv-ui/harness.hpp"
#include "registration/analysis.hpp"
#include "support/timing.hpp"

using namespace qrv;

namespace {

std::shared_ptr<const volume::Volume> body(std::array<std::size_t, 3> d, double shift_x) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = d;
    v->spacing = {1.0, 1.0, 1.0};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.resize(d[0] * d[1] * d[2]);
    const double cx = d[0] / 2.0 + shift_x, cy = d[1] / 2.0, cz = d[2] / 2.0;
    par::for_each_index(d[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < d[1]; ++j)
            for (std::size_t i = 0; i < d[0]; ++i) {
                const double x = (i - cx) / (0.4 * d[0]), y = (j - cy) / (0.3 * d[1]), z = (k - cz) / (0.45 * d[2]);
                const double r = x * x + y * y + z * z;
                v->voxels[(k * d[1] + j) * d[0] + i] = r < 1.0 ? static_cast<int16_t>(40 + 200 * (r < 0.2)) : -1000;
            }
    });
    v->min_value = -1000;
    v->max_value = 240;
    return v;
}

loader::LoadedStudy study_of(std::shared_ptr<const volume::Volume> v, const std::string& uid) {
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].series_instance_uid = uid;
    return st;
}

// A ROI: a circle of radius r mm on every slice from z0 to z1 around (cx, cy).
rtstruct::Roi disc(std::string name, double cx, double cy, double r, int z0, int z1) {
    rtstruct::Roi roi;
    roi.name = std::move(name);
    roi.color = {200, 100, 50};
    for (int z = z0; z <= z1; ++z) {
        rtstruct::Contour c;
        for (int a = 0; a < 48; ++a)
            c.points.push_back({cx + r * std::cos(a * M_PI / 24), cy + r * std::sin(a * M_PI / 24), double(z)});
        roi.contours.push_back(std::move(c));
    }
    return roi;
}

}  // namespace

int main(int argc, char** argv) {
    const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
    const std::array<std::size_t, 3> dims =
        small ? std::array<std::size_t, 3>{256, 256, 100} : std::array<std::size_t, 3>{512, 512, 300};
    std::printf("workers %d, volumes %zu x %zu x %zu\n", par::concurrency(), dims[0], dims[1], dims[2]);
    const auto fixed = body(dims, 0.0);
    const auto moving = body(dims, 4.0);

    // A displacement-field warp on a lattice half the image's resolution.
    auto field = std::make_shared<registration::dvf::VectorField>();
    field->dims = {dims[0] / 2, dims[1] / 2, dims[2] / 2};
    field->spacing = {2.0, 2.0, 2.0};
    field->displacements.resize(field->dims[0] * field->dims[1] * field->dims[2]);
    par::for_each_index(field->dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < field->dims[1]; ++j)
            for (std::size_t i = 0; i < field->dims[0]; ++i)
                field->displacements[(k * field->dims[1] + j) * field->dims[0] + i] = {4.0 + std::sin(i * 0.05),
                                                                                       0.5 * std::cos(j * 0.05), 0.0};
    });
    field->max_length = 5.0;
    const auto transform = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}),
        registration::Warp(std::shared_ptr<const registration::dvf::VectorField>(field)));

    ui::Harness h;
    h.start();
    auto& a = h.app();
    a.model.open[1] = true;
    a.model.slots[0].study = study_of(fixed, "fixed");
    a.model.slots[1].study = study_of(moving, "moving");

    const double t_analyse =
        bench::median_ms(3, [&] { (void)registration::analysis::analyse(*fixed, transform, nullptr); });
    const double t_overlap =
        bench::median_ms(3, [&] { (void)registration::analysis::overlap(*fixed, *moving, transform, nullptr); });
    const double t_sample =
        bench::median_ms(3, [&] { (void)app::reg::sample_field(*fixed, transform, nullptr, false, 12.0); });
    const double t_install = bench::median_ms(3, [&] {
        app::reg::apply_external_transform_between(a, transform, registration::RegMethod::PlastimatchBSpline, 0, 1);
    });
    bench::figure("install_analyse", t_analyse);
    bench::figure("install_overlap", t_overlap);
    bench::figure("install_sample", t_sample);
    bench::figure("install_parts_sum", t_analyse + t_overlap + t_sample);
    bench::figure("install_whole", t_install);

    // Ten same-named structure pairs, scored through a rigid shift.
    const std::array<std::size_t, 3> sd{256, 256, 100};
    const auto sf = body(sd, 0.0), sm = body(sd, 4.0);
    a.model.slots[0].study = study_of(sf, "fixed");
    a.model.slots[1].study = study_of(sm, "moving");
    rtstruct::StructureSet fs, ms;
    fs.referenced_series_uid = "fixed";
    ms.referenced_series_uid = "moving";
    for (int i = 0; i < 10; ++i) {
        const double x = 70.0 + 12.0 * i, y = 128.0;
        fs.rois.push_back(disc(fmt::format("S{}", i), x, y, 5.0 + i % 3, 30, 60));
        ms.rois.push_back(disc(fmt::format("S{}", i), x + 4.0, y, 5.0 + i % 3, 30, 60));
    }
    a.model.slots[0].study->structure_sets = {fs};
    a.model.slots[1].study->structure_sets = {ms};
    a.model.slots[0].roi_visible.assign(10, true);
    const auto shift = std::make_shared<const registration::Transform3>(
        registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 4, 0, 0}, {})));
    app::reg::RegOutcome o;
    o.result.transform = shift;
    o.fixed = {"fixed", sf, 0};
    o.moving = {"moving", sm, 1};
    app::reg::install_registration(a, std::move(o));
    std::vector<propagate::Subject> subjects;
    for (const auto& r : ms.rois) {
        propagate::Subject s;
        s.name = r.name;
        s.mask = *segmentation::rasterize_roi(sm->grid(), r);
        subjects.push_back(std::move(s));
    }
    const auto identity = registration::Transform3::identity();
    const double t_props = bench::median_ms(3, [&] {
        progress::ProgressSink quiet;
        for (const auto& s : subjects) {
            (void)propagate::propagate(sm->grid(), sf->grid(), *shift, false, {s}, quiet);
            (void)propagate::propagate(sm->grid(), sf->grid(), identity, false, {s}, quiet);
        }
    });
    const double t_score = bench::median_ms(3, [&] { app::reg::score_registration_structures(a); });
    bench::figure("score_20_propagations", t_props);
    bench::figure("score_10_pairs", t_score);

    // Landing 10 carried structures as contours with their measures.
    progress::ProgressSink quiet;
    auto carried = propagate::propagate(sm->grid(), sf->grid(), *shift, false, subjects, quiet);
    if (!carried) return 1;
    const double t_land =
        bench::median_ms(3, [&] { (void)app::reg::land_rois(a, 0, "fixed", "", sf->grid(), *carried, "Propagated"); });
    bench::figure("land_10_contours", t_land);
    return 0;
}
