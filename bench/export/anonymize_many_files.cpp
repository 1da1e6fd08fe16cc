// Anonymising folders of many small files that all share one series and instance number (so
// every output name after the first collides), at two sizes (5,000 and 20,000 files by default):
// a copy, made durable after it (the copy, then a sync of its file system), against the same files
// rewritten in place, which makes its files durable before it replaces any, each by a new file
// renamed over its name (the ratio to the copy and sync is printed as a figure, with no target:
// in place buys its safety with the time it takes); both again while another process keeps
// writing to the same disk. Every file
// written is read back and checked after its timing. Also the
// copy's growth from the smaller to the larger size (linear within 1.1× the ratio of the sizes),
// and the floor, `cp -r` and `sync`. Medians of REPS runs in one run, the page cache warm; the
// load average of the machine is printed beside the figures.
//
// usage: bench_anonymize_many_files [SMALL] [LARGE] [REPS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/progress.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "export/anonymize.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

double seconds_of(const auto& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `n` small CT slices of one patient, one series, all with instance number 1.
void make_folder(const fs::path& dir, std::size_t n) {
    fs::create_directories(dir);
    char study[100], series[100], frame[100];
    dcmGenerateUniqueIdentifier(study);
    dcmGenerateUniqueIdentifier(series);
    dcmGenerateUniqueIdentifier(frame);
    std::vector<Uint16> pixels(16 * 16, 1000);
    for (std::size_t i = 0; i < n; ++i) {
        DcmFileFormat ff;
        DcmDataset& ds = *ff.getDataset();
        char sop[100];
        dcmGenerateUniqueIdentifier(sop);
        ds.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds.putAndInsertString(DCM_SOPInstanceUID, sop);
        ds.putAndInsertString(DCM_StudyInstanceUID, study);
        ds.putAndInsertString(DCM_SeriesInstanceUID, series);
        ds.putAndInsertString(DCM_FrameOfReferenceUID, frame);
        ds.putAndInsertString(DCM_Modality, "CT");
        ds.putAndInsertString(DCM_PatientName, "Bench^Many");
        ds.putAndInsertString(DCM_PatientID, "BENCH0001");
        ds.putAndInsertString(DCM_StudyDate, "20240101");
        ds.putAndInsertString(DCM_SeriesNumber, "1");
        ds.putAndInsertString(DCM_InstanceNumber, "1");
        ds.putAndInsertString(DCM_ImagePositionPatient, fmt::format("0\\0\\{}", i).c_str());
        ds.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
        ds.putAndInsertString(DCM_PixelSpacing, "1\\1");
        ds.putAndInsertUint16(DCM_Rows, 16);
        ds.putAndInsertUint16(DCM_Columns, 16);
        ds.putAndInsertUint16(DCM_BitsAllocated, 16);
        ds.putAndInsertUint16(DCM_BitsStored, 16);
        ds.putAndInsertUint16(DCM_HighBit, 15);
        ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
        ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
        const fs::path f = dir / fmt::format("slice{:06}.dcm", i);
        if (ff.saveFile(f.c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
    }
}

std::size_t anonymise(const fs::path& dir, const std::optional<fs::path>& out) {
    progress::Progress progress;
    auto sc = anonymize::scan(dir, progress);
    if (!sc) {
        std::fprintf(stderr, "scan: %s\n", sc.error().chain().c_str());
        std::abort();
    }
    anonymize::ApplyParams p;
    p.replacements = anonymize::rows_of(*sc);
    p.out_folder = out;
    auto n = anonymize::apply(*sc, p, progress);
    if (!n) {
        std::fprintf(stderr, "apply: %s\n", n.error().chain().c_str());
        std::abort();
    }
    return *n;
}

int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

// Makes everything written below `dir` durable: one sync of its file system.
void sync_of(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) std::abort();
    ::close(fd);
}

std::string load_average() {
    std::array<double, 3> l{};
    if (::getloadavg(l.data(), 3) != 3) return "unknown";
    return fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

// Another process that keeps writing to the disk below `dir` (64 MiB at a time, flushed, over
// and over in one file) until it is stopped.
struct DiskWriter {
    pid_t pid = -1;
    explicit DiskWriter(const fs::path& dir) {
        const fs::path file = dir / "writer.bin";
        pid = ::fork();
        if (pid != 0) return;
        std::vector<char> chunk(1 << 20, 'x');
        for (;;) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(1);
            for (int i = 0; i < 64; ++i)
                if (::write(fd, chunk.data(), chunk.size()) < 0) ::_exit(1);
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    ~DiskWriter() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

struct Figures {
    std::vector<double> copy, copy_sync, place, floor;
};

// The files below `dir`, each with the alias in place of the patient's ID; aborts on any other.
std::size_t check_written(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        DcmFileFormat ff;
        OFString id;
        if (ff.loadFile(e.path().c_str()).bad() || ff.getDataset()->findAndGetOFString(DCM_PatientID, id).bad() ||
            id == "BENCH0001") {
            std::fprintf(stderr, "%s was not de-identified\n", e.path().c_str());
            std::abort();
        }
        ++n;
    }
    return n;
}

// One run of each: the copy (and its sync), the copy of a fresh `cp -r` rewritten in place, and the
// floor. Every file of both is checked after its timing.
void once(const fs::path& src, const fs::path& base, std::size_t files, Figures& f) {
    fs::remove_all(base / "out");
    double copy = 0;
    std::size_t written = 0;
    const double with_sync = seconds_of([&] {
        copy = seconds_of([&] { written = anonymise(src, base / "out"); });
        sync_of(base / "out");
    });
    if (written != files || check_written(base / "out") != files) {
        std::fprintf(stderr, "the copy wrote %zu of %zu files\n", written, files);
        std::abort();
    }
    f.copy.push_back(copy);
    f.copy_sync.push_back(with_sync);
    fs::remove_all(base / "out");
    fs::remove_all(base / "place");
    if (run(fmt::format("cp -r '{}' '{}'", src.string(), (base / "place").string())) != 0) std::abort();
    sync_of(base);
    f.place.push_back(seconds_of([&] { written = anonymise(base / "place", std::nullopt); }));
    if (written != files || check_written(base / "place") != files) {
        std::fprintf(stderr, "in place rewrote %zu of %zu files\n", written, files);
        std::abort();
    }
    fs::remove_all(base / "place");
    fs::remove_all(base / "cp");
    f.floor.push_back(seconds_of([&] {
        if (run(fmt::format("cp -r '{}' '{}' && sync", src.string(), (base / "cp").string())) != 0) std::abort();
    }));
    fs::remove_all(base / "cp");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const std::size_t large = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
    if (small == 0 || large == 0 || reps <= 0) {
        std::fprintf(stderr, "usage: bench_anonymize_many_files [SMALL] [LARGE] [REPS]\n");
        return 2;
    }
    dcmtk_setup::ensure();
    const fs::path base = fs::temp_directory_path() / fmt::format("qrv-bench-many-{}", ::getpid());
    const std::array<std::size_t, 2> sizes{small, large};
    std::array<Figures, 2> quiet, busy;
    for (std::size_t s = 0; s < sizes.size(); ++s) make_folder(base / fmt::format("src{}", s), sizes[s]);
    sync_of(base);
    std::printf("load average before: %s\n", load_average().c_str());
    for (int r = 0; r < reps; ++r)
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            const fs::path src = base / fmt::format("src{}", s);
            once(src, base, sizes[s], quiet[s]);
            const DiskWriter writer(base);
            once(src, base, sizes[s], busy[s]);
        }
    std::printf("load average after:  %s\n", load_average().c_str());
    std::printf("files sharing one series and instance number, medians of %d runs\n", reps);
    for (std::size_t s = 0; s < sizes.size(); ++s)
        for (const bool loaded : {false, true}) {
            const Figures& f = loaded ? busy[s] : quiet[s];
            const double c = median(f.copy), cs = median(f.copy_sync), p = median(f.place), fl = median(f.floor);
            std::printf("%zu files%s:\n", sizes[s], loaded ? ", another process writing to the disk" : "");
            std::printf(
                "  copy %.3f s, copy and sync %.3f s, in place %.3f s (%.2fx the copy and sync); floor cp -r "
                "and sync %.3f s\n",
                c, cs, p, p / cs, fl);
        }
    const double grow = median(quiet[1].copy) / median(quiet[0].copy);
    const double ratio = static_cast<double>(large) / static_cast<double>(small);
    std::printf("copy of %zu against %zu files: %.2fx (linear within %.2fx: %s)\n", large, small, grow, 1.1 * ratio,
                grow <= 1.1 * ratio ? "met" : "NOT met");
    fs::remove_all(base);
    return 0;
}
