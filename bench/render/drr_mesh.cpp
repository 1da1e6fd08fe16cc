// DRR and mesh speed on a 512 × 512 × 200 CT: both projectors at gantry 0, 45 and 90 against
// `plastimatch drr` (exact tracer) on the same volume and geometry in the same run, with the
// Pearson correlation of every image against the peer's; then the surface of a 512 × 512 × 200
// body mask and of a body outline drawn as contours. Prints its figures; threads: QRV_BENCH_THREADS
// (default 8) for both programs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "masks/segmentation.hpp"
#include "render/drr.hpp"
#include "render/mesh3d.hpp"
#include "support/mha.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// 512 columns of 0.9765625 mm and 200 slices of 2.5 mm both span 500 mm, so the volume is a 500 mm
// cube. It holds 52,428,800 voxels, which at two bytes each is the 100 MB the closing note speaks
// of.
constexpr std::size_t NX = 512, NY = 512, NZ = 200;
constexpr double SX = 0.9765625, SZ = 2.5;

// Inside the elliptic body of slice k (patient mm about the centre).
bool in_body(double x, double y, double z) {
    // The half-width varies with z: 160 mm at z = 0 and about 179 mm at the end slices, so the
    // side walls curve along the body instead of forming a plain cylinder. The contour loop in
    // main repeats these two formulas and has to change with them.
    const double a = 170.0 - 10.0 * std::cos(z / 90.0), b = 115.0;
    return (x * x) / (a * a) + (y * y) / (b * b) <= 1.0;
}

volume::Volume make_ct() {
    volume::Volume v;
    v.dims = {NX, NY, NZ};
    v.spacing = {SX, SX, SZ};
    v.origin = {-250.0, -250.0, -250.0};
    v.voxels.resize(NX * NY * NZ);
    par::for_each_index(NZ, [&](std::size_t k) {
        // Seeding by slice index makes the noise the same on every run, whatever thread takes the
        // slice and in whatever order.
        std::mt19937 rng(static_cast<unsigned>(k));
        std::normal_distribution<float> noise(0.0f, 15.0f);
        const double z = -250.0 + SZ * double(k) + 0.0;
        for (std::size_t j = 0; j < NY; ++j)
            for (std::size_t i = 0; i < NX; ++i) {
                const double x = -250.0 + SX * double(i), y = -250.0 + SX * double(j);
                float hu = -1000.0f;
                if (in_body(x, y, z)) {
                    hu = 40.0f;
                    // Folding x with fabs lets one ellipse test serve both lungs, centred at x =
                    // -70 and x = 70, y = -10.
                    const double lx = std::fabs(x) - 70.0, ly = y + 10.0;
                    if ((lx * lx) / (55.0 * 55.0) + (ly * ly) / (75.0 * 75.0) <= 1.0) hu = -800.0f;  // lungs
                    const double sx = x, sy = y - 80.0;
                    if (sx * sx + sy * sy <= 15.0 * 15.0) hu = 900.0f;  // spine
                    // Noise is drawn for body voxels only; air stays at exactly -1000 and the
                    // couch at exactly 200.
                    hu += noise(rng);
                } else if (y > 130.0 && y < 140.0 && std::fabs(x) < 240.0) {
                    // The body ends at |y| = 115, so the couch at 130 to 140 never touches it and
                    // an air gap remains between them.
                    hu = 200.0f;  // couch top
                }
                v.voxels[i + NX * (j + NY * k)] = static_cast<int16_t>(std::lround(hu));
            }
    });
    v.update_range();
    return v;
}

void write_mha(const fs::path& path, const volume::Volume& v) {
    qrv::bench::write_mha(path, v.voxels.data(), v.dims, {v.spacing.x, v.spacing.y, v.spacing.z},
                          {v.origin.x, v.origin.y, v.origin.z});
}

// A PFM image (rows × cols floats); empty when it cannot be read.
std::vector<float> read_pfm(const fs::path& path, std::size_t& cols, std::size_t& rows) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    double scale = 0;
    in >> magic >> cols >> rows >> scale;
    // The extraction of the scale stops at the whitespace after it. This takes that one byte, as
    // otherwise every float would be read one byte off.
    in.get();
    // "Pf" marks a single-channel image, so a colour one is refused. The size is checked before
    // the allocation, up to 67,108,864 pixels.
    if (magic != "Pf" || cols * rows == 0 || cols * rows > (1u << 26)) return {};
    std::vector<float> px(cols * rows);
    in.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size() * 4));
    if (!in) return {};
    return px;
}

// Takes two passes, first the means and then the centred sums, over the length of the shorter
// image.
double pearson(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(n);
    mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // A constant image has zero variance and no defined correlation; it gives 0 instead of a
    // division by zero. Empty input ends here too, since both sums stay 0.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// The best correlation of `peer` (n × n) against `ours` over the eight flips and turns, and its name.
std::pair<double, std::string> best_pearson(const std::vector<float>& ours, const std::vector<float>& peer,
                                            std::size_t n) {
    // The start value lies below the lowest possible correlation of -1, so the untouched
    // orientation, tried first, can take the lead. The strict comparison further down lets it keep
    // that lead on a tie.
    std::pair<double, std::string> best{-2.0, ""};
    std::vector<float> t(peer.size());
    for (int m = 0; m < 8; ++m) {
        // The three bits of m select the orientation: m = 5 is 4 + 1, transposed with columns
        // flipped.
        const bool tr = m & 4, fr = m & 2, fc = m & 1;
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                // Maps a target pixel back to its source, flipping before swapping. With n = 512
                // and m = 5, target (0, 0) becomes (0, 511) and then (511, 0), so it reads
                // peer[511 * 512].
                std::size_t rr = fr ? n - 1 - r : r, cc = fc ? n - 1 - c : c;
                if (tr) std::swap(rr, cc);
                t[r * n + c] = peer[rr * n + cc];
            }
        const double p = pearson(ours, t);
        if (p > best.first)
            best = {p, fmt::format("{}{}{}", tr ? "transposed " : "", fr ? "rows flipped " : "",
                                   fc ? "columns flipped" : "")};
    }
    // Only m = 0 builds an empty name, so an empty one here means no flip or turn was needed.
    if (best.second.empty()) best.second = "as is";
    return best;
}

}  // namespace

int main() {
    const char* env = std::getenv("QRV_BENCH_THREADS");
    // atoi gives 0 for text that is not a number, which the lower bound turns into one thread.
    const int threads = env ? std::max(1, std::atoi(env)) : 8;
    fmt::print("threads: {} (ours and the peer's)\n", threads);
    const auto ct = make_ct();
    fmt::print("CT {} x {} x {}, {:.4f} x {:.4f} x {} mm\n", NX, NY, NZ, SX, SX, SZ);

    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // dir can be set only after the call.
    char tmpl[] = "/tmp/qrv-bench-drr-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    write_mha(dir / "ct.mha", ct);
    const bool peer = std::system("command -v plastimatch > /dev/null 2>&1") == 0;
    if (!peer) fmt::print("plastimatch not found: the peer's columns stay empty\n");

    progress::Quiet quiet;
    fmt::print("\n{:>7} {:>10} {:>10} {:>16} {:>16} {:>10} {:>10} {:>10}  {}\n", "gantry", "Siddon", "Ray-cast",
               "peer exact", "peer uniform", "r S/peer", "r R/peer", "r S/R", "peer orientation");
    for (double gantry : {0.0, 45.0, 90.0}) {
        // Built afresh for each angle, because the RayCast engine set further down would otherwise
        // carry over into the next angle's first series.
        auto p = drr::DrrParams::for_volume(ct);
        p.gantry_deg = gantry;
        std::vector<double> ts, tr;
        drr::DrrImage siddon, ray;
        for (int rep = 0; rep < 3; ++rep) {
            ts.push_back(
                bench::ms_of([&] { siddon = *par::with_threads(threads, [&] { return drr::render(ct, p, quiet); }); }));
        }
        p.engine = drr::Engine::RayCast;
        for (int rep = 0; rep < 3; ++rep)
            tr.push_back(
                bench::ms_of([&] { ray = *par::with_threads(threads, [&] { return drr::render(ct, p, quiet); }); }));
        const double r_sr = drr::DrrComparison::of(siddon, ray)->pearson;

        // One peer run per algorithm: "exact" (its voxel-intersection tracer) and "uniform" (its
        // fixed-step sampler); the correlations are taken against the exact one.
        std::string peer_ms[2] = {"-", "-"}, r_s = "-", r_r = "-", how = "";
        if (peer) {
            // The beam frame in the peer's terms: detector normal towards the source, "up" the +det_v edge.
            const auto f = drr::Geometry::frame(p);
            const auto nrm = -f.beam_dir;
            for (int alg = 0; alg < 2; ++alg) {
                const std::string prefix = fmt::format("g{}_{}_", int(gantry), alg);
                // Only the isocentre and the beam frame come from p; the image size, panel size
                // and distances are literals. The images are compared pixel by pixel, so these
                // literals must agree with the geometry in p. The redirection truncates peer.txt
                // on each run.
                const std::string cmd = fmt::format(
                    "OMP_NUM_THREADS={} plastimatch drr -t pfm -i {} -P inline -r \"512 512\" -z \"400 400\" "
                    "--sad 1000 --sid 1500 -o \"{} {} {}\" -n \"{} {} {}\" --vup \"{} {} {}\" -I {} -O {} > {} 2>&1",
                    threads, alg == 0 ? "exact" : "uniform", p.isocentre.x, p.isocentre.y, p.isocentre.z, nrm.x, nrm.y,
                    nrm.z, f.det_v.x, f.det_v.y, f.det_v.z, (dir / "ct.mha").string(), (dir / prefix).string(),
                    (dir / "peer.txt").string());
                std::vector<double> tp;
                int status = 0;
                for (int rep = 0; rep < 3; ++rep)
                    tp.push_back(bench::ms_of([&] { status = std::system(cmd.c_str()); }));
                std::size_t c = 0, r = 0;
                const std::vector<float> img = read_pfm(dir / (prefix + "0000.pfm"), c, r);
                // The peer's own "Total time" line: its projection loop without reading the volume.
                double own = -1.0;
                {
                    // The log holds the last of the three runs only, so the bracketed time is from
                    // that run while the wall time is a median. The 11 skipped characters are the
                    // label itself, and seconds become milliseconds. Without such a line the
                    // bracket shows -1.
                    std::ifstream log(dir / "peer.txt");
                    for (std::string line; std::getline(log, line);)
                        if (line.rfind("Total time:", 0) == 0) own = std::atof(line.c_str() + 11) * 1000.0;
                }
                if (status != 0 || c != 512 || r != 512) {
                    peer_ms[alg] = "failed";
                    // Goes on to the other algorithm; if the exact one failed, the correlation
                    // columns keep their dash.
                    continue;
                }
                peer_ms[alg] = fmt::format("{:.0f} ({:.0f})", bench::median(tp), own);
                if (alg == 0) {
                    auto [rs, hs] = best_pearson(siddon.pixels, img, 512);
                    auto [rr, hr] = best_pearson(ray.pixels, img, 512);
                    r_s = fmt::format("{:.5f}", rs);
                    r_r = fmt::format("{:.5f}", rr);
                    // Each projector is matched in its own best orientation, but only the one
                    // found for the first is printed.
                    how = hs;
                }
            }
        }
        fmt::print("{:>7} {:>10.0f} {:>10.0f} {:>16} {:>16} {:>10} {:>10} {:>10.5f}  {}\n", gantry, bench::median(ts),
                   bench::median(tr), peer_ms[0], peer_ms[1], r_s, r_r, r_sr, how);
    }
    fmt::print(
        "(milliseconds, median of 3; peer: wall time of the whole program, reading the 100 MB volume included; in "
        "brackets the\n"
        " time it reports itself as \"Total time\")\n");

    // ---- meshes ----
    std::vector<std::uint8_t> mask(NX * NY * NZ, 0);
    // The threshold leaves out the lungs at about -800, so the mask has inner cavities as well as
    // an outer wall. The couch passes the threshold at 200 and is kept out by in_body. Each slice
    // writes its own bytes, so slices can run in parallel.
    par::for_each_index(NZ, [&](std::size_t k) {
        for (std::size_t j = 0; j < NY; ++j)
            for (std::size_t i = 0; i < NX; ++i)
                mask[i + NX * (j + NY * k)] =
                    ct.voxels[i + NX * (j + NY * k)] > -500 &&
                    in_body(-250.0 + SX * double(i), -250.0 + SX * double(j), -250.0 + SZ * double(k));
    });
    const auto seg = segmentation::Segmentation::from_mask("body", {0, 255, 0}, {NX, NY, NZ}, std::move(mask));
    std::optional<segmentation::MeshGrid> grid;
    const double t_grid = bench::ms_of([&] { grid = par::with_threads(threads, [&] { return seg.mesh_grid(); }); });
    mesh3d::LatticeGeometry lat;
    lat.origin = ct.origin;
    lat.spacing = ct.spacing;
    std::optional<mesh3d::RoiMesh> mesh;
    // The cell counts and step are copied now because the timed call below moves the grid away.
    // That move is also why the surface is timed once and not repeated.
    const auto cells = grid->cell_dims;
    const std::size_t step = grid->step;
    const double t_mesh = bench::ms_of([&] {
        mesh = par::with_threads(threads, [&] {
            return mesh3d::mesh_from_mask(0, {0, 255, 0}, mesh3d::MaskGrid::from(std::move(*grid)), lat);
        });
    });
    // Triangles per millisecond divided by 1000 gives millions per second: 500,000 triangles in
    // 250 ms is 2.00.
    fmt::print(
        "\nbody mask {} x {} x {}: grid {} x {} x {} (step {}) {:.0f} ms; surface {:.0f} ms, {} triangles, {:.2f} M "
        "triangles/s\n",
        NX, NY, NZ, cells[0], cells[1], cells[2], step, t_grid, t_mesh, mesh->triangles.size(),
        double(mesh->triangles.size()) / t_mesh / 1000.0);

    // The same body as contours, one 128-point outline per slice.
    rtstruct::Roi body;
    body.name = "BODY";
    for (std::size_t k = 0; k < NZ; ++k) {
        rtstruct::Contour c;
        const double z = -250.0 + SZ * double(k);
        const double a = 170.0 - 10.0 * std::cos(z / 90.0), b = 115.0;
        for (int q = 0; q < 128; ++q) {
            // q stops at 127, so the outline does not repeat its first point at the end.
            const double t = 2 * std::numbers::pi * q / 128;
            c.points.push_back({a * std::cos(t), b * std::sin(t), z});
        }
        body.contours.push_back(std::move(c));
    }
    std::optional<mesh3d::RoiMesh> cm;
    const double t_roi =
        bench::ms_of([&] { cm = par::with_threads(threads, [&] { return mesh3d::build_roi_mesh(0, body); }); });
    fmt::print("body contours {} slices x 128 points: {:.0f} ms, {} triangles, {:.2f} M triangles/s\n", NZ, t_roi,
               cm->triangles.size(), double(cm->triangles.size()) / t_roi / 1000.0);
    fs::remove_all(dir);
    return 0;
}
