// DVH benchmark: every structure of a study, our histograms against `plastimatch dvh` on the same
// files in the same run. Two studies: the synthetic phantom, and a generated 512×512×200 CT with
// 40 spheres in a linear dose gradient on a 2.5 mm dose grid, where each sphere's DVH is known
// analytically. Prints wall times (load, filling, histograms; the peer's whole run), the largest
// difference between the two cumulative curves at every dose row, and each side's error against
// the analytic D95, D50 and D5.
//
//   bench_dvh [WORKDIR]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "analysis/dvh.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "masks/segmentation.hpp"
#include "rt/gen_test_data.hpp"
#include "rt/rt_writers.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"
#include "support/bench_rt.hpp"
#include "support/sphere_study.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using geometry::Vec3;

namespace {

using qrv_bench::kDoseAtZero;
using qrv_bench::kGradient;
using qrv_bench::Sphere;
using qrv_bench::spheres;

// The dose covering `fraction` of a sphere in the gradient.
double analytic_dose(const Sphere& s, double fraction) {
    auto cap = [](double c) { return (1.0 - c) * (1.0 - c) * (2.0 + c) / 4.0; };
    double lo = -1, hi = 1;
    for (int it = 0; it < 100; ++it) {
        const double mid = (lo + hi) / 2;
        (cap(mid) > fraction ? lo : hi) = mid;
    }
    return kDoseAtZero + kGradient * (s.centre.x + lo * s.radius);
}

// One side's cumulative curves: per structure, the fraction of its volume at each dose row.
struct Curves {
    std::vector<std::string> names;
    std::vector<std::vector<double>> fractions;  // [structure][row]
};

Curves read_peer_csv(const fs::path& csv) {
    Curves c;
    std::ifstream in(csv);
    std::string line;
    if (!std::getline(in, line)) return c;
    std::stringstream head(line);
    std::string cell;
    std::getline(head, cell, ',');
    while (std::getline(head, cell, ',')) c.names.push_back(cell);
    c.fractions.resize(c.names.size());
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::getline(row, cell, ',');
        for (std::size_t s = 0; s < c.names.size() && std::getline(row, cell, ','); ++s)
            c.fractions[s].push_back(std::atof(cell.c_str()));
    }
    return c;
}

// The dose at which a cumulative curve (fractions at rows of `width`) falls to `fraction`.
double dose_at(const std::vector<double>& f, double width, double fraction) {
    for (std::size_t r = 1; r < f.size(); ++r)
        if (f[r] < fraction) {
            const double t = (f[r - 1] - fraction) / std::max(1e-12, f[r - 1] - f[r]);
            return (static_cast<double>(r) - 1.0 + t) * width;
        }
    return static_cast<double>(f.size() - 1) * width;
}

void run_case(const char* title, const fs::path& dir, double width, const std::vector<Sphere>* analytic) {
    // Ours: load, fill every structure into the image lattice, histograms (median of 3).
    std::vector<double> t_load, t_fill, t_dvh;
    std::vector<dvh::Dvh> dvhs;
    for (int rep = 0; rep < 3; ++rep) {
        progress::Progress progress;
        std::optional<loader::LoadedStudy> study;
        t_load.push_back(bench::ms_of([&] {
            auto loaded = loader::load_directory(dir, progress);
            if (!loaded) {
                fmt::print(stderr, "{:#}\n", loaded.error());
                std::exit(1);
            }
            study = std::move(*loaded);
        }));
        if (study->doses.empty()) {
            fmt::print(stderr, "{} holds no dose: {}\n", dir.string(), fmt::join(study->warnings, "; "));
            std::exit(1);
        }
        const volume::Grid grid = study->volume->grid();
        std::vector<const rtstruct::Roi*> rois;
        for (const auto& set : study->structure_sets)
            for (const auto& roi : set.rois)
                if (!roi.contours.empty()) rois.push_back(&roi);
        std::vector<std::vector<std::uint8_t>> masks;
        t_fill.push_back(bench::ms_of([&] {
            for (const auto* roi : rois)
                masks.push_back(
                    segmentation::rasterize_roi(grid, *roi).value_or(std::vector<std::uint8_t>(grid.voxel_count(), 0)));
        }));
        dvhs.clear();
        t_dvh.push_back(bench::ms_of([&] {
            for (std::size_t r = 0; r < rois.size(); ++r) {
                auto d = dvh::compute(rois[r]->name, rois[r]->color, masks[r], width, grid, study->doses.front());
                if (!d) {
                    fmt::print(stderr, "{}: {:#}\n", rois[r]->name, d.error());
                    std::exit(1);
                }
                dvhs.push_back(std::move(*d));
            }
        }));
    }
    const double ours_ms = bench::median(t_load) + bench::median(t_fill) + bench::median(t_dvh);

    // The peer on the same folder, same bin width.
    const fs::path csv = dir / "peer_dvh.csv";
    const std::string cmd = fmt::format(
        "plastimatch dvh --input '{}' --output-csv '{}' --bin-width {} "
        "--num-bins 100000 >/dev/null 2>&1",
        dir.string(), csv.string(), width);
    double peer_ms = -1;
    int rc = -1;
    if (std::system("command -v plastimatch >/dev/null 2>&1") == 0)
        peer_ms = bench::ms_of([&] { rc = std::system(cmd.c_str()); });

    fmt::print("{}: {} structures\n", title, dvhs.size());
    fmt::print("  ours: load {:.1f} ms, fill {:.1f} ms, histograms {:.1f} ms (median of 3); all {:.1f} ms\n",
               bench::median(t_load), bench::median(t_fill), bench::median(t_dvh), ours_ms);
    if (peer_ms < 0) {
        fmt::print("  plastimatch: not installed, no comparison\n");
        return;
    }
    if (rc != 0) {
        fmt::print("  plastimatch: failed (status {})\n", rc);
        return;
    }
    const Curves peer = read_peer_csv(csv);
    fmt::print("  plastimatch dvh: {:.1f} ms; ours is {:.1f}x faster\n", peer_ms, peer_ms / ours_ms);
    double worst = 0, sum = 0;
    std::size_t rows = 0;
    for (std::size_t s = 0; s < dvhs.size() && s < peer.names.size(); ++s) {
        const auto suffix = dvhs[s].cumulative();
        for (std::size_t r = 0; r < peer.fractions[s].size() && r < suffix.size(); ++r) {
            const double ours = dvhs[s].volume_cc > 0 ? suffix[r].second / dvhs[s].volume_cc : 0.0;
            const double d = std::abs(ours - peer.fractions[s][r]) * 100.0;
            worst = std::max(worst, d);
            sum += d;
            ++rows;
        }
    }
    fmt::print("  cumulative curves at {} dose rows: largest difference {:.2f} % of volume, mean {:.3f} %\n", rows,
               worst, rows ? sum / static_cast<double>(rows) : 0.0);
    if (!analytic) return;
    double err_ours = 0, err_peer = 0, worst_ours = 0, worst_peer = 0;
    int count = 0;
    for (std::size_t s = 0; s < analytic->size() && s < dvhs.size() && s < peer.names.size(); ++s) {
        for (double pct : {95.0, 50.0, 5.0}) {
            const double truth = analytic_dose((*analytic)[s], pct / 100.0);
            const double ours = dvh::Metric{dvh::Metric::Kind::DosePct, pct}.evaluate(dvhs[s]);
            const double theirs = dose_at(peer.fractions[s], width, pct / 100.0);
            err_ours += std::abs(ours - truth);
            err_peer += std::abs(theirs - truth);
            worst_ours = std::max(worst_ours, std::abs(ours - truth));
            worst_peer = std::max(worst_peer, std::abs(theirs - truth));
            ++count;
        }
    }
    fmt::print(
        "  D95/D50/D5 against the analytic spheres ({} values): ours mean {:.3f} Gy (worst {:.3f}), "
        "plastimatch mean {:.3f} Gy (worst {:.3f})\n",
        count, err_ours / count, worst_ours, err_peer / count, worst_peer);
}

}  // namespace

int main(int argc, char** argv) {
    dcmtk_setup::ensure();
    const fs::path work =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("qrv_bench_dvh_{}", getpid());
    fs::create_directories(work);

    const fs::path phantom = work / "phantom";
    progress::Progress progress;
    if (!gen_test_data::generate(phantom, {}, progress)) return 1;
    run_case("phantom", phantom, 0.03, nullptr);

    const fs::path big = work / "spheres";
    qrv_bench::write_sphere_study(big);
    const auto all = spheres();
    run_case("512x512x200 CT, 40 spheres, 2.5 mm dose grid", big, 0.05, &all);

    if (argc <= 1) fs::remove_all(work);
    return 0;
}
