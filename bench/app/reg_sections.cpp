// Cost of the Image registration and Structure propagation sections per frame, and of carrying a
// mask through a transform onto another lattice. Prints one line per figure (milliseconds):
//   sections_frame_ms: a harness frame with both sections open, on two 512 × 512 × NZ CTs (NZ 300
//     by default) whose fixed one holds 40 contoured ROIs and 20 segments, with an active
//     registration warping through a FIELD³ displacement field (FIELD 256 by default: a 512³ field
//     of double vectors takes 3.2 GB; FIELD=512 runs it when memory allows);
//   panel_off_frame_ms: the same frames with both modules switched off (the peer);
//   sections_only_ms: their difference, what the two sections add to a frame;
//   map_mask_ms: a 10⁶-voxel structure carried through a rotation and a shift onto the 512 × 512 × NZ
//     lattice, nearest voxel;
//   scipy_affine_order0_ms: scipy.ndimage.affine_transform(order=0) of the same mask onto the same
//     lattice in the same run (the peer; -1 when Debian's python3 has no scipy).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "app/reg/run.hpp"
#include "app/windows/transfer_win.hpp"
#include "base/par.hpp"
#include "qrv-ui/harness.hpp"
#include "support/timing.hpp"

using namespace qrv;

namespace {

std::size_t env_or(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::shared_ptr<const volume::Volume> ct(std::array<std::size_t, 3> d) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = d;
    v->spacing = {0.9, 0.9, 1.0};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.assign(d[0] * d[1] * d[2], -1000);
    v->min_value = -1000;
    v->max_value = 0;
    return v;
}

rtstruct::Roi square(std::string name, double x0, double y0, double side, int z0, int z1) {
    rtstruct::Roi r;
    r.name = std::move(name);
    r.color = {200, 80, 40};
    for (int z = z0; z <= z1; ++z) {
        rtstruct::Contour c;
        c.points = {{x0, y0, double(z)},
                    {x0 + side, y0, double(z)},
                    {x0 + side, y0 + side, double(z)},
                    {x0, y0 + side, double(z)}};
        r.contours.push_back(std::move(c));
    }
    return r;
}

}  // namespace

int main() {
    const std::size_t nz = env_or("NZ", 300), nf = env_or("FIELD", 256);
    const std::array<std::size_t, 3> dims{512, 512, nz};
    ui::Harness h;
    h.start();
    auto& a = h.app();
    for (int ws : {0, 1}) {
        loader::LoadedStudy st;
        st.volume = ct(dims);
        st.series.resize(1);
        st.series[0].series_instance_uid = fmt::format("1.{}", ws);
        a.model.slots[static_cast<std::size_t>(ws)].study = std::move(st);
        a.model.open[static_cast<std::size_t>(ws)] = true;
    }
    auto& fixed = *a.model.slots[0].study;
    rtstruct::StructureSet set;
    set.label = "RS";
    for (int i = 0; i < 40; ++i)
        set.rois.push_back(square(fmt::format("ROI {}", i), 20.0 + 10.0 * (i % 8), 20.0 + 10.0 * (i / 8), 8.0, 10, 60));
    fixed.structure_sets.push_back(set);
    a.model.slots[1].study->structure_sets.push_back(set);
    auto seg = dicomseg::SegSeries::make("Segments", fixed.volume->grid(), "1.0", "9");
    for (int i = 0; i < 20; ++i) {
        std::vector<std::uint8_t> m(dims[0] * dims[1] * dims[2], 0);
        for (std::size_t z = 10; z < 40; ++z)
            for (std::size_t y = 100; y < 140; ++y)
                for (std::size_t x = 10 + 20 * i; x < 25 + 20 * static_cast<std::size_t>(i); ++x)
                    m[(z * dims[1] + y) * dims[0] + x] = 1;
        seg.segments.push_back(segmentation::Segmentation::from_mask(fmt::format("Seg {}", i), {40, 200, 80},
                                                                     {dims[0], dims[1], dims[2]}, std::move(m)));
    }
    fixed.seg_series.push_back(std::move(seg));

    auto field = std::make_shared<registration::dvf::VectorField>();
    field->dims = {nf, nf, nf};
    field->spacing = {512.0 * 0.9 / nf, 512.0 * 0.9 / nf, double(nz) / nf};
    field->displacements.resize(nf * nf * nf);
    par::for_each_index(nf, [&](std::size_t k) {
        for (std::size_t j = 0; j < nf; ++j)
            for (std::size_t i = 0; i < nf; ++i)
                field->displacements[(k * nf + j) * nf + i] = {2.0 + std::sin(i * 0.05), 0.5 * std::cos(j * 0.05), 0.0};
    });
    field->max_length = 3.5;
    app::reg::RegOutcome o;
    o.result.transform = std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}),
        registration::Warp(std::shared_ptr<const registration::dvf::VectorField>(field))));
    o.result.method = registration::RegMethod::PlastimatchBSpline;
    o.fixed = {"1.0", fixed.volume, 0};
    o.moving = {"1.1", a.model.slots[1].study->volume, 1};
    o.field = *field;
    app::reg::install_registration(a, std::move(o));

    // Both sections unfolded, as "Restore last session" leaves them.
    a.prefs.module_switches[0] = a.prefs.module_switches[2] = true;
    a.prefs.modules_open = {"registration", "propagation"};
    a.prefs.restore_modules = true;
    for (int i = 0; i < 10; ++i) h.frame();
    const double on = bench::median_ms(200, [&] { h.frame(); });
    if (!a.frame.item_rects.count("reg/result") || !a.frame.item_rects.count("prop/run"))
        std::printf("warning: the sections were not drawn open\n");
    a.prefs.module_switches[0] = a.prefs.module_switches[2] = false;
    for (int i = 0; i < 5; ++i) h.frame();
    const double off = bench::median_ms(200, [&] { h.frame(); });
    bench::figure("sections_frame_ms", on);
    bench::figure("panel_off_frame_ms", off);
    bench::figure("sections_only_ms", on - off);

    // A 10⁶-voxel block (100 × 100 × 100) carried through a 10° turn about z and a shift.
    volume::Grid g = fixed.volume->grid();
    std::vector<std::uint8_t> mask(g.voxel_count(), 0);
    for (std::size_t z = 100; z < 200; ++z)
        for (std::size_t y = 200; y < 300; ++y)
            for (std::size_t x = 200; x < 300; ++x) mask[(z * dims[1] + y) * dims[0] + x] = 1;
    const double ang = 10.0 * M_PI / 180.0;
    registration::Mat4 m;
    m.m = {std::cos(ang), -std::sin(ang), 0, 12.5, std::sin(ang), std::cos(ang), 0, -7.0, 0, 0, 1, 3.0, 0, 0, 0, 1};
    const auto t = registration::Transform3::of_matrix(m);
    std::size_t landed = 0;
    const double ours = bench::median_ms(5, [&] {
        const auto out = app::transfer_win::map_mask(mask, g, g, t);
        landed = 0;
        for (auto v : out) landed += v;
    });
    bench::figure("map_mask_ms", ours);
    std::printf("map_mask_voxels %zu\n", landed);

    // The peer: the same lattice and the same motion in voxel units, nearest neighbour.
    const auto dir = std::filesystem::temp_directory_path() / "qrv_bench_reg_sections";
    std::filesystem::create_directories(dir);
    const auto raw = dir / "mask.u8";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(mask.data()), std::streamsize(mask.size()));
    const std::string py = fmt::format(R"PY(
import sys, time, numpy as np
from scipy import ndimage
nz, ny, nx = {}, {}, {}
m = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(nz, ny, nx)
sx, sy, sz = 0.9, 0.9, 1.0
a = np.array([[{}, {}, 0], [{}, {}, 0], [0, 0, 1]])
t = np.array([{}, {}, {}])
# Output voxel (x, y, z) in mm p = S·i; the source point is A⁻¹(p − t); in index order (z, y, x).
ai = np.linalg.inv(a)
S = np.diag([sx, sy, sz]); Si = np.linalg.inv(S)
lin_xyz = Si @ ai @ S
off_xyz = -Si @ ai @ t
P = np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0]])
lin = P @ lin_xyz @ P
off = P @ off_xyz
best = 1e9
for _ in range(3):
    t0 = time.perf_counter()
    out = ndimage.affine_transform(m, lin, offset=off, order=0, output=np.uint8)
    best = min(best, (time.perf_counter() - t0) * 1000)
print("scipy_affine_order0_ms", round(best, 3))
print("scipy_voxels", int(out.sum()))
)PY",
                                       dims[2], dims[1], dims[0], std::cos(ang), -std::sin(ang), std::sin(ang),
                                       std::cos(ang), 12.5, -7.0, 3.0);
    const auto script = dir / "peer.py";
    std::ofstream(script) << py;
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), raw.string());
    if (std::system(cmd.c_str()) != 0) std::printf("scipy_affine_order0_ms -1\n");
    std::filesystem::remove_all(dir);
    return 0;
}
