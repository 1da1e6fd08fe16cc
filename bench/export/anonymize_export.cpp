// Anonymising and exporting a 4D CT folder: ten phase series of 512×512×150 (1,500 files),
// page cache warm, 8 worker threads. In the same run: anonymize::scan + anonymize::apply into a
// new folder (private elements removed, UIDs renewed, the default rows), against `cp -r` of the
// folder followed by `dcmodify` with the same rows and private elements erased on the copies
// (8 processes in parallel; dcmodify renews no UIDs). Then the peak memory of a child process
// anonymising half the folder and the whole folder, and the export of the folder (copies) in
// files per second.
//
// usage: bench_anonymize_export [PHASES] [SLICES]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "study/export_identity.hpp"
#include "study/loader.hpp"
#include "support/bench_ct.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace qrv;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Anonymises the folders' files (all phases, or the first `phases`) into `out`.
std::size_t anonymise(const fs::path& dir, const fs::path& out, int phases) {
    progress::Progress progress;
    auto sc = anonymize::scan(dir, progress);
    if (!sc) std::abort();
    std::vector<fs::path> files;
    for (const auto& f : sc->files)
        if (phases <= 0 || f.parent_path().filename().string() < fmt::format("ph{:02}", phases)) files.push_back(f);
    anonymize::ApplyParams p;
    p.replacements = anonymize::rows_of(*sc);
    p.out_folder = out;
    auto n = anonymize::apply(files, sc->root, p, progress);
    if (!n) std::abort();
    return *n;
}

long child_peak_kb(const char* self, const fs::path& dir, const fs::path& out, int phases) {
    const std::string ph = std::to_string(phases);
    const std::string d = dir.string(), o = out.string();
    char* argv[] = {const_cast<char*>(self),      const_cast<char*>("--child"),  const_cast<char*>(d.c_str()),
                    const_cast<char*>(o.c_str()), const_cast<char*>(ph.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
    int st = 0;
    struct rusage ru{};
    if (wait4(pid, &st, 0, &ru) < 0) return -1;
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") {
        par::with_threads(8, [&] { anonymise(argv[2], argv[3], std::atoi(argv[4])); });
        return 0;
    }
    const int phases = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-anon-4d-{}x{}", phases, slices);
    if (!fs::exists(dir / fmt::format("ph{:02}", phases - 1) / fmt::format("ct{:04}.dcm", slices - 1))) {
        for (int ph = 0; ph < phases; ++ph) fs::create_directories(dir / fmt::format("ph{:02}", ph));
        std::printf("writing %d phases of %d slices into %s\n", phases, slices, dir.c_str());
        par::for_each_index(static_cast<std::size_t>(phases * slices), [&](std::size_t i) {
            const int ph = static_cast<int>(i) / slices, k = static_cast<int>(i) % slices;
            qrv_bench::SeriesIds ids;
            ids.series_uid += fmt::format(".{}", ph);
            ids.description = fmt::format("CT {}%", ph * 100 / phases);
            ids.series_number = ph + 1;
            qrv_bench::write_ct_slice(dir / fmt::format("ph{:02}/ct{:04}.dcm", ph, k), k, ids);
        });
    }
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-anon-out-{}", ::getpid());
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    std::system(("cat " + q(dir) + "/*/*.dcm > /dev/null").c_str());  // warm the page cache

    progress::Progress quiet;
    auto sc = anonymize::scan(dir, quiet);
    if (!sc) return 1;
    const std::size_t nfiles = sc->files.size();

    // Ours.
    auto t0 = std::chrono::steady_clock::now();
    std::size_t n = par::with_threads(8, [&] { return anonymise(dir, work / "ours", 0); });
    const double ours = ms_since(t0);

    // The peer: cp -r, then dcmodify on the copies with the same rows.
    std::string mods;
    for (const auto& r : anonymize::rows_of(*sc))
        mods += fmt::format(" -i '({:04x},{:04x})={}'", r.tag.getGroup(), r.tag.getElement(), r.text);
    mods += " -i '(0012,0062)=YES' -i '(0012,0063)=quorvia anonymizer' -ep";
    t0 = std::chrono::steady_clock::now();
    const std::string peer = "cp -r " + q(dir) + " " + q(work / "peer") + " && find " + q(work / "peer") +
                             " -name '*.dcm' -print0 | xargs -0 -P 8 -n 100 dcmodify -q -nb -nrc" + mods;
    if (std::system(peer.c_str()) != 0) std::printf("peer failed\n");
    const double peer_ms = ms_since(t0);

    std::printf("anonymise %zu files: %.0f ms (%.0f files/s, UIDs renewed); cp -r + dcmodify: %.0f ms (%.0f files/s)\n",
                n, ours, 1000.0 * n / ours, peer_ms, 1000.0 * nfiles / peer_ms);

    // Peak memory of a fresh process over half and all of the folder.
    const long half = child_peak_kb(argv[0], dir, work / "half", phases / 2);
    const long all = child_peak_kb(argv[0], dir, work / "all", 0);
    std::printf("peak RSS: %d phases %ld KiB, %d phases %ld KiB\n", phases / 2, half, phases, all);

    // Export of the folder (copies).
    auto study = loader::load_directory(dir, quiet);
    if (!study) return 1;
    const export_::Slots slots{&*study, nullptr, nullptr, nullptr};
    auto plan = export_::ExportPlan::build(slots, dicom_export::for_study(*study));
    plan.set_uid_mode(export_::UidMode::New);
    t0 = std::chrono::steady_clock::now();
    auto sum = export_::run(plan, slots, work / "export", quiet);
    const double ex = ms_since(t0);
    if (!sum) return 1;
    std::printf("export (copies, new UIDs) %zu files: %.0f ms (%.0f files/s)\n", sum->files, ex,
                1000.0 * sum->files / ex);
    fs::remove_all(work, ec);
    return 0;
}
