// DVH benchmark: every structure of a study, our histograms against `plastimatch dvh` on the same
// files in the same run. Two studies: the synthetic phantom, and a generated 512×512×200 CT with
// 40 spheres in a linear dose gradient on a 2.5 mm dose grid, where each sphere's DVH is known
// analytically. Prints wall times (load, filling, histograms; the peer's whole run), the largest
// difference between the two cumulative curves at every dose row, and each side's error against
// the analytic D95, D50 and D5.
//
// Then the request as a user makes it, by structure count: a body outline and 0, 9 or 99 spheres on
// the same 512×512×200 CT and dose, each side a process of its own (ours `bench_dvh --request DIR`:
// the request `qrv-dev dvh` makes, the image's voxels let go once its lattice is known;
// `plastimatch dvh`), median wall time of 3 and each one's peak resident memory against the CT's
// and the dose's sizes (medians of 3), with the child's own load and DVH times and its peak once
// loaded, which tell where the peak lies; beside them the same request keeping the voxels.
//
//   bench_dvh [WORKDIR]
#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/dvh.hpp"
#include "analysis/dvh_folder.hpp"
#include "analysis/dvh_service.hpp"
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
    std::vector<double> t_load, t_fill, t_dvh, t_service;
    std::vector<dvh::Dvh> dvhs;
    bool identical = true;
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
        if (study->doses.empty() || study->volume->grid().voxel_count() == 0) {
            fmt::print(stderr, "{} holds no {}: {}\n", dir.string(), study->doses.empty() ? "dose" : "image",
                       fmt::join(study->warnings, "; "));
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
        masks.clear();
        // The DVH service on the same request: each structure by its own box.
        const auto chosen = dvh::service::choose(*study, {});
        if (!chosen) std::exit(1);
        const std::vector<dvh::Metric> none;
        std::optional<dvh::service::Answer> answer;
        t_service.push_back(bench::ms_of([&] {
            auto a = dvh::service::run(
                {*chosen, std::span<const rtdose::DoseGrid>(study->doses.data(), 1), grid, none, width, std::nullopt},
                progress);
            if (!a) std::exit(1);
            answer = std::move(*a);
        }));
        for (std::size_t r = 0; r < dvhs.size(); ++r)
            identical = identical && r < answer->computed.size() && answer->computed[r].dvh.bins == dvhs[r].bins &&
                        answer->computed[r].dvh.mean == dvhs[r].mean && answer->computed[r].dvh.min == dvhs[r].min &&
                        answer->computed[r].dvh.max == dvhs[r].max;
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
    fmt::print(
        "  ours through the service (each structure by its own box): {:.1f} ms against {:.1f} ms filling whole "
        "lattices; histograms bit-identical: {}\n",
        bench::median(t_service), bench::median(t_fill) + bench::median(t_dvh), identical ? "yes" : "NO");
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

// ---- by structure count ----------------------------------------------------------------------

// The CT and dose of the sphere study with a body outline (a 180 mm circle on every slice) and
// `spheres` spheres spread along the CT, in its own folder (the CT slices linked, not copied).
fs::path count_study(const fs::path& work, const fs::path& big, std::size_t spheres) {
    const fs::path dir = work / fmt::format("count_{}", spheres + 1);
    if (fs::exists(dir / "RS.dcm")) return dir;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(big))
        if (e.path().filename().string().starts_with("CT_")) fs::create_symlink(e.path(), dir / e.path().filename());
    fs::copy_file(big / "RD.dcm", dir / "RD.dcm");
    std::vector<rtstruct::Roi> rois;
    rtstruct::Roi body;
    body.name = "BODY";
    body.number = 1;
    body.color = {0, 200, 0};
    body.interpreted_type = "EXTERNAL";
    for (int k = 0; k < qrv_bench::kSphereSlices; ++k)
        body.contours.push_back(qrv_bench::circle(0, 0, 180, qrv_bench::slice_z(k)));
    rois.push_back(std::move(body));
    for (std::size_t s = 0; s < spheres; ++s) {
        const double angle = static_cast<double>(s) * 2.0 * std::numbers::pi / static_cast<double>(spheres);
        const double ring = 60.0 + 25.0 * static_cast<double>(s % 4);
        const double z = -340.0 + 440.0 * (static_cast<double>(s) + 0.5) / static_cast<double>(spheres);
        rtstruct::Roi roi;
        roi.name = fmt::format("Sphere_{:03}", s + 1);
        roi.number = static_cast<int32_t>(s + 2);
        roi.color = {static_cast<uint8_t>(40 + s), 120, 200};
        roi.interpreted_type = "ORGAN";
        qrv_bench::add_sphere(roi, ring * std::cos(angle), ring * std::sin(angle), z,
                              8.0 + 2.0 * static_cast<double>(s % 7), qrv_bench::kSphereSlices);
        rois.push_back(std::move(roi));
    }
    // The bench CT's identity (fixed), so that the structures lie in its frame.
    const qrv_bench::SeriesIds ids;
    qrv_bench::write_structure_set(dir / "RS.dcm", ids, std::move(rois), "Count");
    return dir;
}

// The real thorax (mirp-lung1: a 512×512×134 CT, 3 mm slices, and its GTV, cord and two lungs)
// with its own four structures repeated to `count` (named "GTV-1", "GTV-1 #2", …) and a 2.5 mm
// dose grid of 200³ voxels over the CT, the CT slices linked, not copied. The written
// objects carry the CT's patient, study and frame. Nothing when the real set cannot be read.
std::optional<fs::path> lung_study(const fs::path& work, const fs::path& lung, std::size_t count) {
    const fs::path dir = work / fmt::format("lung1_{}", count);
    if (fs::exists(dir / "RD.dcm")) return dir;
    progress::Progress progress;
    auto real = loader::load_directory(lung, progress);
    if (!real || real->structure_sets.size() != 1 || real->series.size() != 1 || !real->volume) return std::nullopt;
    fs::create_directories(dir);
    for (const auto& f : real->series.front().files) fs::create_symlink(fs::absolute(f), dir / f.filename());
    const auto& own = real->structure_sets.front().rois;
    std::vector<rtstruct::Roi> rois;
    for (std::size_t s = 0; s < count; ++s) {
        rtstruct::Roi roi = own[s % own.size()];
        if (s >= own.size()) roi.name += fmt::format(" #{}", s / own.size() + 1);
        roi.number = static_cast<int32_t>(s + 1);
        rois.push_back(std::move(roi));
    }
    qrv_bench::SeriesIds ids;
    ids.study_uid = real->series.front().study_instance_uid;
    ids.frame_uid = real->structure_sets.front().frame_of_reference_uid;
    qrv_bench::write_structure_set(dir / "RS.dcm", ids, std::move(rois), "Lung1");
    const geometry::Vec3 o = real->volume->origin;
    qrv_bench::write_dose_grid(dir / "RD.dcm", ids, 200,
                               [&](double x, double, double) { return 30.0 + 0.1 * (x - o.x); },
                               {o.x + 1.25, o.y + 1.25, o.z});
    // The CT's patient on both objects.
    DcmFileFormat ct;
    if (ct.loadFile(real->series.front().files.front().c_str()).bad()) return std::nullopt;
    for (const char* name : {"RS.dcm", "RD.dcm"}) {
        DcmFileFormat f;
        // Read whole before it is written over.
        if (f.loadFile((dir / name).c_str()).bad() || f.loadAllDataIntoMemory().bad()) return std::nullopt;
        for (const DcmTagKey& t : {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex}) {
            OFString v;
            ct.getDataset()->findAndGetOFString(t, v);
            f.getDataset()->putAndInsertString(t, v.c_str());
        }
        if (f.saveFile((dir / name).c_str(), EXS_LittleEndianExplicit).bad()) return std::nullopt;
    }
    return dir;
}

// A child process's wall time and peak resident memory (MiB), or none when it failed.
struct Run {
    double ms = 0;
    double peak_mib = 0;
};

// Its standard output goes to `out` when given, else nowhere.
std::optional<Run> spawn(const std::vector<std::string>& argv, const fs::path& out = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return Run{ms, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// This process's peak resident memory so far (VmHWM), in MiB; 0 when it cannot be read.
double peak_so_far_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

// What a request child prints on its standard output: its load's and its DVH's wall times, and
// its peak resident memory once loaded and once the DVH is done.
struct Stages {
    double load_ms = 0, dvh_ms = 0, loaded_peak_mib = 0, dvh_peak_mib = 0;
};

// Its second line: what is resident once the study is loaded, in MiB, from /proc/self/smaps.
struct Resident {
    double ct = 0;        // the image's voxels the study holds
    double dose = 0;      // the first dose grid's values
    double points = 0;    // the structure sets' contour points (24 bytes each)
    double heap = 0;      // the main heap, which holds the points
    double anonymous = 0; // the rest of the process's own memory: the CT's and dose's blocks, the
                          // workers' heaps and stacks
    double files = 0;     // the program and its libraries
};

Resident resident(const loader::LoadedStudy& study) {
    Resident r;
    constexpr double kMiB = 1024.0 * 1024.0;
    r.ct = static_cast<double>(study.volume->voxels.size() * sizeof(std::int16_t)) / kMiB;
    r.dose = static_cast<double>(study.doses.front().dose.size() * sizeof(float)) / kMiB;
    std::size_t points = 0;
    for (const auto& set : study.structure_sets)
        for (const auto& roi : set.rois)
            for (const auto& c : roi.contours) points += c.points.size();
    r.points = static_cast<double>(points * sizeof(geometry::Vec3)) / kMiB;
    std::ifstream smaps("/proc/self/smaps");
    std::string line, mapping;
    while (std::getline(smaps, line)) {
        // A mapping's first line begins with its address range; its fields follow.
        if (const auto dash = line.find('-'); dash != std::string::npos && dash > 0 &&
                                              std::all_of(line.begin(), line.begin() + static_cast<long>(dash),
                                                          [](char ch) { return std::isxdigit(ch) != 0; })) {
            mapping = line;
            continue;
        }
        if (!line.starts_with("Rss:")) continue;
        const double mib = std::atof(line.c_str() + 4) / 1024.0;
        if (mapping.find("[heap]") != std::string::npos)
            r.heap += mib;
        else if (mapping.find('/') != std::string::npos)
            r.files += mib;
        else
            r.anonymous += mib;
    }
    return r;
}

std::optional<Stages> read_stages(const fs::path& file, Resident* held = nullptr) {
    std::ifstream in(file);
    Stages s;
    std::string word;
    if (!(in >> word >> s.load_ms >> s.dvh_ms >> s.loaded_peak_mib >> s.dvh_peak_mib) || word != "stages")
        return std::nullopt;
    Resident r;
    if (held && in >> word >> r.ct >> r.dose >> r.points >> r.heap >> r.anonymous >> r.files && word == "resident")
        *held = r;
    return s;
}

// `bench_dvh --request DIR SLICES [--keep-voxels]`: the request `qrv-dev dvh DIR --bin-width 0.05`
// makes (the library's one: load, the DVH service on every structure with the default metrics, the
// answer's text), with the image's voxels let go once its lattice is known unless asked to keep
// them. A folder that did not load whole (its image of SLICES slices, its dose and every file), or
// an answer that skipped a structure, fails, so that no figure is given for a case that was not
// run. Prints its stages (see Stages).
int request_only(const fs::path& dir, std::size_t slices, bool keep_voxels) {
    progress::Progress progress;
    const auto start = std::chrono::steady_clock::now();
    double load_ms = 0, loaded_peak = 0;
    bool whole = false;
    std::size_t structures = 0;
    Resident held;
    const auto answer = dvh::service::answer_folder(
        {.dir = dir, .bin_width = 0.05, .keep_voxels = keep_voxels}, progress, [&](const loader::LoadedStudy& study) {
            load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            loaded_peak = peak_so_far_mib();
            whole = !study.doses.empty() && study.volume->grid().dims[2] == slices && study.skipped.empty() &&
                    study.failed_objects.empty();
            if (whole) held = resident(study);
            structures = workflow::select::list(study).size();
        });
    // The text the command prints, made and dropped.
    const std::string text =
        answer ? answer->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : std::string();
    const double all_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!whole || !answer || !(*answer)["skipped"].empty() || (*answer)["structures"].size() != structures ||
        text.empty())
        return 1;
    fmt::print("stages {:.1f} {:.1f} {:.1f} {:.1f}\n", load_ms, all_ms - load_ms, loaded_peak, peak_so_far_mib());
    fmt::print("resident {:.1f} {:.1f} {:.1f} {:.1f} {:.1f} {:.1f}\n", held.ct, held.dose, held.points, held.heap,
               held.anonymous, held.files);
    return 0;
}

// `bench_dvh --structures FILE`: the structure set read alone (its peak is the reader's); with
// "-" nothing is read, for the empty process's peak.
int structures_only(std::string_view file) { return file == "-" || rtstruct::load(fs::path(file)) ? 0 : 1; }

// The structure set of the largest count read alone, in a process of its own: its peak resident
// memory above an empty process's, and that per contour point.
void structure_set_figures(const char* self, const fs::path& dir) {
    const fs::path file = dir / "RS.dcm";
    // The children first, while this process is small (a child's peak counts this one's at its start).
    std::vector<double> peaks, empty;
    for (int rep = 0; rep < 3; ++rep) {
        const auto r = spawn({self, "--structures", file.string()});
        const auto e = spawn({self, "--structures", "-"});
        if (!r || !e) return;
        peaks.push_back(r->peak_mib);
        empty.push_back(e->peak_mib);
    }
    const auto set = rtstruct::load(file);
    if (!set) return;
    std::size_t points = 0;
    for (const auto& roi : set->rois)
        for (const auto& c : roi.contours) points += c.points.size();
    const double above = bench::median(peaks) - bench::median(empty);
    fmt::print(
        "  its structure set read alone ({:.0f} MiB file, {} contour points): peak {:.0f} MiB, {:.0f} MiB above "
        "an empty run, {:.1f} bytes per point (a point is 24)\n",
        static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0), points, bench::median(peaks), above,
        above * 1024.0 * 1024.0 / static_cast<double>(std::max<std::size_t>(points, 1)));
}

// One study by structure count: what its CT and dose grid hold, and the folder for a count
// (nothing when it cannot be made).
struct CountCase {
    std::string title;
    double ct_mib = 0;  // the CT's voxels (16 bits)
    double dose_mib = 0;  // the dose grid's (32 bits)
    std::size_t slices = 0;
    std::function<std::optional<fs::path>(std::size_t)> folder;
};

// The by-count figures; false when a case did not load (and so has none).
bool run_counts(const fs::path& work, const char* self, const CountCase& c, const std::vector<std::size_t>& counts) {
    const bool peer = std::system("command -v plastimatch >/dev/null 2>&1") == 0;
    rusage self_usage{};
    getrusage(RUSAGE_SELF, &self_usage);
    fmt::print(
        "by structure count on {} (CT {:.0f} MiB + dose {:.0f} MiB), each side its own process, "
        "median of 3 (a child's peak includes this process's {:.0f} MiB at its start):\n",
        c.title, c.ct_mib, c.dose_mib, static_cast<double>(self_usage.ru_maxrss) / 1024.0);
    std::fflush(stdout);
    bool any_failed = false;
    for (const std::size_t count : counts) {
        const auto dir = c.folder(count);
        std::vector<double> ours_ms, peer_ms, ours_peak, peer_peak, load_ms, dvh_ms, loaded_peak;
        // The same request keeping the image's voxels, as a load for the viewer does.
        std::vector<double> kept_ms, kept_peak, kept_load_ms, kept_dvh_ms;
        bool failed = !dir;
        const fs::path stages_file = work / "request_stages.txt";
        Resident held;
        for (int rep = 0; rep < 3 && !failed; ++rep) {
            const auto o = spawn({self, "--request", dir->string(), std::to_string(c.slices)}, stages_file);
            const auto stages = o ? read_stages(stages_file, &held) : std::nullopt;
            if (!o || !stages) {
                failed = true;
                break;
            }
            ours_ms.push_back(o->ms);
            ours_peak.push_back(o->peak_mib);
            load_ms.push_back(stages->load_ms);
            dvh_ms.push_back(stages->dvh_ms);
            loaded_peak.push_back(stages->loaded_peak_mib);
            const auto k =
                spawn({self, "--request", dir->string(), std::to_string(c.slices), "--keep-voxels"}, stages_file);
            const auto kept = k ? read_stages(stages_file) : std::nullopt;
            if (!k || !kept) {
                failed = true;
                break;
            }
            kept_ms.push_back(k->ms);
            kept_peak.push_back(k->peak_mib);
            kept_load_ms.push_back(kept->load_ms);
            kept_dvh_ms.push_back(kept->dvh_ms);
            if (!peer) continue;
            const auto p = spawn({"plastimatch", "dvh", "--input", dir->string(), "--output-csv",
                                  (work / fmt::format("peer_{}.csv", count)).string(), "--bin-width", "0.05",
                                  "--num-bins", "100000"});
            if (!p) {
                fmt::print("  {} structures: plastimatch failed\n", count);
                failed = true;
                break;
            }
            peer_ms.push_back(p->ms);
            peer_peak.push_back(p->peak_mib);
        }
        if (failed || ours_ms.empty()) {
            fmt::print("  {} structures: ours failed (the case did not load whole), no figure\n", count);
            any_failed = true;
            continue;
        }
        const double ours = bench::median(ours_ms), peak = bench::median(ours_peak);
        fmt::print(
            "  {:3} structures: ours {:7.0f} ms (load {:.0f}, DVH {:.0f}), peak {:5.0f} MiB ({:.2f}x CT+dose; "
            "{:.0f} MiB once loaded)",
            count, ours, bench::median(load_ms), bench::median(dvh_ms), peak, peak / (c.ct_mib + c.dose_mib),
            bench::median(loaded_peak));
        if (peer_ms.empty()) {
            fmt::print("; plastimatch not installed, no comparison\n");
        } else {
            const double theirs = bench::median(peer_ms);
            fmt::print("; plastimatch {:7.0f} ms, peak {:5.0f} MiB; ours / peer {:.3f}x\n", theirs,
                       bench::median(peer_peak), ours / theirs);
        }
        fmt::print(
            "      keeping the image's voxels: {:7.0f} ms (load {:.0f}, DVH {:.0f}), peak {:5.0f} MiB ({:.2f}x "
            "CT+dose)\n",
            bench::median(kept_ms), bench::median(kept_load_ms), bench::median(kept_dvh_ms), bench::median(kept_peak),
            bench::median(kept_peak) / (c.ct_mib + c.dose_mib));
        if (count == counts.back())
            fmt::print(
                "      resident once loaded (the last run): CT {:.1f} + dose {:.1f} MiB in blocks of their own, "
                "{:.1f} MiB else anonymous (workers' heaps and stacks, …); main heap {:.1f} MiB, of it {:.1f} "
                "contour points; program and libraries {:.1f} MiB\n",
                held.ct, held.dose, held.anonymous - held.ct - held.dose, held.heap, held.points, held.files);
        std::fflush(stdout);
    }
    return !any_failed;
}

}  // namespace

// usage: bench_dvh [WORK [--counts N,N,...] [--lung DIR]]. WORK (relative to the current folder or
// not) holds the studies made and is kept; without it a temporary folder is used and removed.
// With --counts only the by-count figures are made, for those structure counts. With --lung, the
// real thorax folder (mirp-lung1 of the shared real data) is counted too, its own structures
// repeated.
int main(int argc, char** argv) {
    dcmtk_setup::ensure();
    if ((argc == 4 || (argc == 5 && std::string_view(argv[4]) == "--keep-voxels")) &&
        std::string_view(argv[1]) == "--request")
        return request_only(argv[2], std::strtoul(argv[3], nullptr, 10), argc == 5);
    if (argc == 3 && std::string_view(argv[1]) == "--structures") return structures_only(argv[2]);
    std::vector<std::size_t> counts{1, 10, 100};
    bool counts_only = false;
    std::optional<fs::path> lung;
    for (int a = 2; a < argc; a += 2) {
        const std::string_view opt = argv[a];
        if (a + 1 >= argc || (opt != "--counts" && opt != "--lung")) {
            fmt::print(stderr, "usage: bench_dvh [WORK [--counts N,N,...] [--lung DIR]]\n");
            return 2;
        }
        if (opt == "--lung") {
            lung = fs::absolute(argv[a + 1]);
            continue;
        }
        counts.clear();
        for (const auto part : std::views::split(std::string_view(argv[a + 1]), ','))
            counts.push_back(std::strtoul(std::string(part.begin(), part.end()).c_str(), nullptr, 10));
        counts_only = true;
    }
    if (std::any_of(counts.begin(), counts.end(), [](std::size_t c) { return c == 0; })) {
        fmt::print(stderr, "bench_dvh: a structure count is at least 1\n");
        return 2;
    }
    // The work folder is made absolute, so that the links its studies hold to the CT lead to it
    // from wherever they lie.
    std::error_code ec;
    const fs::path work = fs::absolute(
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("qrv_bench_dvh_{}", getpid()), ec);
    if (ec || (!fs::create_directories(work, ec) && ec)) {
        fmt::print(stderr, "bench_dvh: cannot make the work folder {}\n", argv[1]);
        return 1;
    }

    // The counts first, while this process is small: a child's peak memory counts this one's
    // resident size at the moment it starts.
    const fs::path big = work / "spheres";
    if (!fs::exists(big / "RD.dcm")) qrv_bench::write_sphere_study(big);
    const double dose_mib = 200.0 * 200.0 * 200.0 * 4.0 / (1024.0 * 1024.0);
    const CountCase spheres_case{"the 512x512x200 CT",
                                 512.0 * 512.0 * qrv_bench::kSphereSlices * 2.0 / (1024.0 * 1024.0), dose_mib,
                                 static_cast<std::size_t>(qrv_bench::kSphereSlices),
                                 [&](std::size_t n) { return std::optional(count_study(work, big, n - 1)); }};
    bool counted = run_counts(work, argv[0], spheres_case, counts);
    if (lung) {
        const CountCase lung_case{"the real thorax (mirp-lung1, 512x512x134, its 4 structures repeated)",
                                  512.0 * 512.0 * 134.0 * 2.0 / (1024.0 * 1024.0),
                                  200.0 * 200.0 * 200.0 * 4.0 / (1024.0 * 1024.0), 134,
                                  [&](std::size_t n) { return lung_study(work, *lung, n); }};
        counted = run_counts(work, argv[0], lung_case, counts) && counted;
        if (const auto dir = lung_study(work, *lung, *std::max_element(counts.begin(), counts.end())))
            structure_set_figures(argv[0], *dir);
    }
    if (counts_only) return counted ? 0 : 1;

    const fs::path phantom = work / "phantom";
    progress::Progress progress;
    if (!gen_test_data::generate(phantom, {}, progress)) return 1;
    run_case("phantom", phantom, 0.03, nullptr);

    const auto all = spheres();
    run_case("512x512x200 CT, 40 spheres, 2.5 mm dose grid", big, 0.05, &all);

    if (argc <= 1) fs::remove_all(work);
    return counted ? 0 : 1;
}
