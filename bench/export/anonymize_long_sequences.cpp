// Anonymising files whose sequences hold many items: the phantom's structure set with one ROI of
// CONTOURS contours, and a CT slice with a private sequence of ITEMS empty items. For each file,
// in the same run: reading it (the structure set reader; the toolkit's whole read for the slice),
// anonymize::scan and anonymize::apply into a new folder, and as peers pydicom reading and writing
// it back and dcmodify erasing the private tags of a copy. Each figure is the best of three.
//
// usage: bench_anonymize_long_sequences [CONTOURS] [ITEMS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>

#include "base/progress.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "export/anonymize.hpp"
#include "rt/gen_test_data.hpp"
#include "rt/rtstruct.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// Returns the smallest of three wall-clock times in seconds, which sheds runs slowed by other work
// on the machine. `f` runs three times, so it must be repeatable and undo or overwrite whatever
// its previous run left behind.
double best_of_three(const std::function<void()>& f) {
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Times a whole shell command, so process start-up counts too. A non-zero exit is reported on
// stderr for each failing run, but its time still enters the result.
double command_seconds(const std::string& command) {
    return best_of_three([&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    });
}

std::string q(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// Scans the whole parent folder of `file`, so the file must sit alone there. Outputs go beside
// that folder, not into it, or later scans would pick them up. `load` is the read time in seconds
// and the divisor of the printed ratio.
void report(const fs::path& file, double load, const char* load_what) {
    progress::Progress p;
    const fs::path dir = file.parent_path();
    const double scan = best_of_three([&] {
        if (!anonymize::scan(dir, p)) std::abort();
    });
    // The timed scans discard their results; this extra one, outside the clock, supplies the file
    // list and rows for apply.
    auto sc = anonymize::scan(dir, p);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.remove_private = false;  // every walk goes through the long sequence
    const fs::path out = dir.parent_path() / fmt::format("{}_out", dir.filename().string());
    const double apply = best_of_three([&] {
        // Each round starts without the previous output; clearing it is part of the measured time.
        fs::remove_all(out);
        params.out_folder = out;
        if (!anonymize::apply(sc->files, sc->root, params, p)) std::abort();
    });
    // Includes starting the interpreter and importing the module.
    const double pydicom = command_seconds(fmt::format(
        "/usr/bin/python3 -c \"import pydicom,sys; pydicom.dcmread(sys.argv[1]).save_as(sys.argv[2])\" {} {}", q(file),
        q(dir.parent_path() / "pydicom_copy.dcm")));
    // The copy is renewed in each round, since after one pass no private tags would be left to
    // erase. Output is discarded, so only the exit status reveals a failure.
    const double dcmodify = command_seconds(fmt::format("cp {} {} && dcmodify -nb -ep {} >/dev/null 2>&1", q(file),
                                                        q(dir.parent_path() / "dcmodify_copy.dcm"),
                                                        q(dir.parent_path() / "dcmodify_copy.dcm")));
    // With a read of 0.30 s, a scan of 0.10 s and an apply of 0.35 s, the ratio prints as 1.50.
    std::printf(
        "%-16s %s %.3f s | scan %.3f s | apply %.3f s | scan+apply / read %.2f | peers: pydicom read+write "
        "%.3f s, cp+dcmodify -ep %.3f s\n",
        file.filename().c_str(), load_what, load, scan, apply, (scan + apply) / load, pydicom, dcmodify);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t contours = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40'000;
    const std::size_t items = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
    dcmtk_setup::ensure();
    const fs::path base = fs::temp_directory_path() / fmt::format("qrv-bench-long-{}", ::getpid());
    if (!gen_test_data::generate(base / "phantom", gen_test_data::GenParams{}, [](std::string_view) {})) return 1;

    {
        // The block frees the enlarged dataset before anything is measured.
        DcmFileFormat ff;
        if (ff.loadFile((base / "phantom" / "RS_synth.dcm").c_str()).bad()) return 1;
        DcmItem* roi = nullptr;
        ff.getDataset()->findAndGetSequenceItem(DCM_ROIContourSequence, roi, 0);
        DcmSequenceOfItems* seq = nullptr;
        if (roi == nullptr || roi->findAndGetSequence(DCM_ContourSequence, seq).bad() || seq == nullptr) return 1;
        const DcmItem first(*seq->getItem(0));
        // Counting starts at the contours already present: with 30 in the phantom and 40,000
        // wanted, 39,970 deep copies are added. The sequence owns each inserted item.
        for (std::size_t k = seq->card(); k < contours; ++k) seq->insert(new DcmItem(first));
        fs::create_directories(base / "rs");
        if (ff.saveFile((base / "rs" / "RS_long.dcm").c_str(), EXS_LittleEndianExplicit).bad()) return 1;
    }
    {
        DcmFileFormat ff;
        if (ff.loadFile((base / "phantom" / "CT_000.dcm").c_str()).bad()) return 1;
        DcmDataset& ds = *ff.getDataset();
        // Private creator element: it reserves block 10 of group 0009, which (0009,1010) below
        // belongs to.
        ds.putAndInsertString(DcmTagKey(0x0009, 0x0010), "QRV TEST");
        auto* sq = new DcmSequenceOfItems(DcmTag(0x0009, 0x1010, EVR_SQ));
        for (std::size_t k = 0; k < items; ++k) sq->insert(new DcmItem());
        // The dataset takes ownership of the sequence, and `true` replaces an element with the
        // same tag.
        ds.insert(sq, true);
        fs::create_directories(base / "ct");
        if (ff.saveFile((base / "ct" / "CT_private.dcm").c_str(), EXS_LittleEndianExplicit).bad()) return 1;
    }
    std::printf("structure set of %zu contours, private sequence of %zu items\n", contours, items);
    const fs::path rs = base / "rs" / "RS_long.dcm";
    // The read is timed while the arguments are evaluated, hence before any scan or apply.
    report(rs, best_of_three([&] {
               if (!rtstruct::load(rs)) std::abort();
           }),
           "rtstruct::load");
    const fs::path ct = base / "ct" / "CT_private.dcm";
    report(ct, best_of_three([&] {
               if (!dicomfile::open(ct)) std::abort();
           }),
           "toolkit read  ");
    // Also removes the outputs and peer copies, which `report` placed directly under `base`.
    fs::remove_all(base);
    return 0;
}
