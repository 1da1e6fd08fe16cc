// The local archive and the models folder, page cache warm:
//  - importing a 10-phase 4D CT (512×512 slices, 1,500 files by default) into an empty archive,
//    beside `cp -r` of the same folder in the same run, then importing it again (all there);
//  - listing an archive of 1,000 studies that have their sidecars (no DICOM file opened);
//  - models::status of the 16 assets.
//
// usage: bench_archive_import [PHASES] [SLICES] [REPEATS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "store/archive.hpp"
#include "store/models.hpp"
#include "support/bench_ct.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using qrv::bench::median;
using qrv::bench::ms_of;

namespace {

// Wraps a path for the shell that std::system starts. Nothing is special to the shell inside
// single quotes except the quote itself, so each one closes the string, adds an escaped quote and
// opens it again: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Each file is read to its end into a string that is dropped at once: the only effect wanted is
// that the kernel holds its pages, so the first timed copy does not pay for the disk.
void read_all_files(const fs::path& dir) {
    const auto files = *qrv::dirwalk::files(dir);
    qrv::par::for_each_index(files.size(), [&](std::size_t i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    });
}

}  // namespace

// The generated trees stay in the temporary folder, so a later run of the same shape starts
// measuring at once. Only the copy and the archive are made anew in each round.
int main(int argc, char** argv) {
    const int phases = argc > 1 ? std::atoi(argv[1]) : 10;
    const int slices = argc > 2 ? std::atoi(argv[2]) : 150;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-archive-{}x{}", phases, slices);
    const fs::path src = work / "src";
    const fs::path marker = work / "src.ok";
    // The marker is written after the last slice, so a run stopped half way leaves none and the
    // next one starts over. Clearing the work folder takes the listing tree below with it.
    if (!fs::exists(marker)) {
        fs::remove_all(work);
        std::printf("writing %d phases of %d slices into %s\n", phases, slices, src.c_str());
        qrv::par::for_each_index(static_cast<std::size_t>(phases * slices), [&](std::size_t i) {
            // One flat index covers all phases: with 150 slices, i = 310 is phase 2, slice 10.
            const int ph = static_cast<int>(i) / slices, k = static_cast<int>(i) % slices;
            qrv_bench::SeriesIds ids;
            ids.series_uid = fmt::format("1.2.826.0.1.3680043.8.498.1000.{}", ph);
            ids.description = fmt::format("CT {}%", ph * 100 / phases);
            ids.series_number = 100 + ph;
            // Many workers ask for the same folder; one that exists already is not an error, so
            // they need no order among themselves.
            fs::create_directories(src / fmt::format("ph{:02}", ph));
            qrv_bench::write_ct_slice(src / fmt::format("ph{:02}/ct{:04}.dcm", ph, k), k, ids);
        });
        std::ofstream(marker) << "ok\n";
    }
    read_all_files(src);  // warm the page cache

    std::vector<double> cp_ms, first_ms, second_ms;
    for (int r = 0; r < repeats; ++r) {
        const fs::path copy = work / "cp", arc = work / "arc";
        // Both targets go before the clock starts. With the copy's folder still there, cp -r would
        // nest the source inside it, and the first import would not meet an empty archive.
        fs::remove_all(copy);
        fs::remove_all(arc);
        cp_ms.push_back(ms_of([&] {
            if (std::system(("cp -r " + quoted(src) + " " + quoted(copy)).c_str()) != 0) std::abort();
        }));
        const qrv::archive::Archive a{arc};
        qrv::archive::ImportSummary s1, s2;
        qrv::progress::Progress p;
        first_ms.push_back(ms_of([&] { s1 = *a.import(src, p); }));
        // Must follow the first import on the same archive: it measures the case where everything
        // has already been stored.
        second_ms.push_back(ms_of([&] { s2 = *a.import(src, p); }));
        if (r == 0) {
            std::printf("first: %s\nsecond: %s\n", s1.describe().c_str(), s2.describe().c_str());
            // Done in the first round only and outside the timed imports. The at() calls throw if
            // the scan lists no patient or no study.
            const auto listed = a.scan();
            const double rebuild =
                ms_of([&] { (void)qrv::archive::Archive::rebuild_sidecars(listed.at(0).studies.at(0).dir); });
            std::printf("of which one sidecar rebuild over every file: %.1f ms\n", rebuild);
        }
    }
    const double cp = median(cp_ms), first = median(first_ms), second = median(second_ms);
    std::printf(
        "cp -r %d files: %.1f ms\nimport into an empty archive: %.1f ms (%.2f x cp -r)\n"
        "import again, all there: %.1f ms (%.1f %% of the first)\n",
        phases * slices, cp, first, first / cp, second, 100.0 * second / first);

    // An archive of 1,000 studies with their sidecars: 100 patients of 10 studies.
    const fs::path big = work / "listing";
    // Same scheme as the marker above: written last, so a partly built tree is rebuilt.
    if (!fs::exists(big / "done")) {
        fs::remove_all(big);
        for (int p = 0; p < 100; ++p) {
            const fs::path pd = big / fmt::format("P{:03}", p);
            fs::create_directories(pd);
            std::ofstream(pd / "PATIENT.txt") << fmt::format("name = Patient^{}\nid = P{:03}\n", p, p);
            for (int s = 0; s < 10; ++s) {
                const fs::path sd = pd / fmt::format("1.2.3.{}.{}", p, s);
                fs::create_directories(sd);
                // Month comes from the study and day from the patient, kept within 1 to 10 and 1
                // to 28 so that every date exists: p = 30, s = 4 gives 20240503.
                std::ofstream(sd / "STUDY.txt") << fmt::format(
                    "uid = 1.2.3.{}.{}\ndate = 2024{:02}{:02}\ndescription = Study {}\nmodalities = CT,RTSTRUCT\nfiles "
                    "= 151\n",
                    p, s, s + 1, p % 28 + 1, s);
                std::ofstream(sd / "1.dcm") << "not opened";
            }
        }
        std::ofstream(big / "done") << "ok";
    }
    std::vector<double> scan_ms;
    std::size_t studies = 0;
    for (int r = 0; r < 5; ++r)
        scan_ms.push_back(ms_of([&] {
            // Reset in each run, so the figure printed is one listing's count and not the sum of
            // five.
            studies = 0;
            for (const auto& p : qrv::archive::Archive{big}.scan()) studies += p.studies.size();
        }));
    std::printf("listing %zu studies with sidecars: %.2f ms\n", studies, median(scan_ms));

    const auto assets = qrv::models::inventory();
    const fs::path models = work / "models";
    fs::create_directories(models / "totalsegmentator/total_3mm");
    std::ofstream(models / "totalsegmentator/total_3mm/model.safetensors") << "x";
    std::vector<double> status_ms;
    for (int r = 0; r < 101; ++r)
        status_ms.push_back(ms_of([&] {
            // One sample is a pass over the whole inventory, so the median printed is for all
            // assets together, not for one.
            for (const auto& a : assets) (void)qrv::models::status(a, models);
        }));
    std::printf("models::status of %zu assets: %.3f ms\n", assets.size(), median(status_ms));
    return 0;
}
