// Anonymising folders of many small files that all share one series and instance number (so
// every output name after the first collides): a copy of 10,000 and of 20,000 files (linear when
// the second takes at most 2.2× the first), and the 20,000 rewritten in place against their copy
// (in place within 1.5× the copy). The floor in the same run: `cp -r` of the same folder. Medians
// of REPS runs, page cache warm.
//
// usage: bench_anonymize_many_files [FILES] [REPS]
#include <sys/wait.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
    dcmtk_setup::ensure();
    const fs::path base = fs::temp_directory_path() / fmt::format("qrv-bench-many-{}", ::getpid());
    const fs::path half = base / "half", whole = base / "whole";
    make_folder(half, files / 2);
    make_folder(whole, files);
    std::vector<double> t_half, t_whole, t_place, t_cp;
    for (int r = 0; r < reps; ++r) {
        fs::remove_all(base / "out");
        t_half.push_back(seconds_of([&] { anonymise(half, base / "out" / "half"); }));
        t_whole.push_back(seconds_of([&] { anonymise(whole, base / "out" / "whole"); }));
        fs::remove_all(base / "place");
        if (run(fmt::format("cp -r '{}' '{}'", whole.string(), (base / "place").string())) != 0) std::abort();
        t_place.push_back(seconds_of([&] { anonymise(base / "place", std::nullopt); }));
        fs::remove_all(base / "cp");
        t_cp.push_back(
            seconds_of([&] { run(fmt::format("cp -r '{}' '{}'", whole.string(), (base / "cp").string())); }));
        fs::remove_all(base / "cp");
    }
    const double h = median(t_half), w = median(t_whole), p = median(t_place), c = median(t_cp);
    std::printf("files sharing one series and instance number, medians of %d runs\n", reps);
    std::printf("copy of %zu files:      %.3f s\n", files / 2, h);
    std::printf("copy of %zu files:      %.3f s  (%.2fx the half; linear within 2.2x: %s)\n", files, w, w / h,
                w / h <= 2.2 ? "met" : "NOT met");
    std::printf("in place, %zu files:    %.3f s  (%.2fx the copy; target 1.5x: %s)\n", files, p, p / w,
                p / w <= 1.5 ? "met" : "NOT met");
    std::printf("floor, cp -r %zu files: %.3f s  (copy %.1fx the floor, in place %.1fx)\n", files, c, w / c, p / c);
    fs::remove_all(base);
    return 0;
}
