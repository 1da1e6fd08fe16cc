// `qrv-dev gen-test-data OUT [--no-extras]`: writes the synthetic phantom study into OUT and
// prints what was written, with the progress messages in the order they came.
// `qrv-dev gen-test-data --4d N OUT`: writes a 4D CT of N breathing phases ("CT {p}%", the
// target moving along y up to 8 mm at mid-cycle), each phase in its own folder with its own
// structure set, plus an average and a MIP series ("CT AVG", "CT MIP"), all in one study and
// one frame of reference.
#include <cmath>
#include <cstdlib>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "dicom/dicom_export.hpp"
#include "rt/gen_test_data.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// Gives every CT file of `dir` the series description and number.
Status restamp(const fs::path& dir, const std::string& description, int number) {
    // Relies on the names write_ct gives its slices, CT_000.dcm upward without gaps. The first
    // file that can't be read, written or renamed ends the loop, with the earlier slices already
    // restamped.
    for (int i = 0; i < gen_test_data::CT_SLICES; ++i) {
        const fs::path p = dir / fmt::format("CT_{:03}.dcm", i);
        DcmFileFormat ff;
        if (!ff.loadFile(p.c_str()).good()) return fail("read {}", text::lossy_utf8(p));
        // DCMTK may leave large values such as pixel data in the file until they are needed.
        // Reading everything now means the save below no longer depends on the file that is about
        // to be replaced.
        ff.loadAllDataIntoMemory();
        DcmDataset& ds = *ff.getDataset();
        // putAndInsertString replaces an element that is already there, so the slice ends up with
        // one description and one number.
        ds.putAndInsertString(DCM_SeriesDescription, description.c_str());
        ds.putAndInsertString(DCM_SeriesNumber, std::to_string(number).c_str());
        // The new content goes to a temporary name in the same folder and is then renamed over the
        // slice. A failed save therefore leaves the old slice whole, and the rename stays within
        // one file system.
        const fs::path tmp = dir / fmt::format(".CT_{:03}.tmp", i);
        if (!ff.saveFile(tmp.c_str(), EXS_LittleEndianExplicit).good()) return fail("write {}", text::lossy_utf8(tmp));
        std::error_code ec;
        fs::rename(tmp, p, ec);
        if (ec) return fail("rename {}: {}", text::lossy_utf8(tmp), ec.message());
    }
    return {};
}

// Writes one folder per phase, then AVG and MIP, through the shared lambda below. The first
// failure ends the run, and folders finished by then stay on disk.
int run_gen_4d(int phases, const std::string& out) {
    // These identifiers are made once and copied for every folder, which is what puts all series
    // in one study and one frame of reference.
    gen_test_data::Ids base;
    const auto now = dicom_export::today();
    base.date = now.date;
    base.time = now.time;
    base.study_uid = dicom_export::new_uid();
    base.frame_uid = dicom_export::new_uid();
    base.plan_uid = dicom_export::new_uid();
    std::size_t files = 0;
    nlohmann::ordered_json series = nlohmann::ordered_json::array();
    // Writes one folder and records it. It captures by reference, so files and series add up over
    // the calls; a folder is listed in series only after everything in it was written.
    auto one = [&](const std::string& folder, const std::string& description, double shift, int number,
                   bool structures) -> Status {
        gen_test_data::GenParams p;
        p.extras = false;
        p.target_shift_y = shift;
        gen_test_data::Ids ids = base;
        // Each folder needs its own series and structure set UIDs; with the shared ones the phases
        // would merge into a single series.
        ids.ct_series_uid = dicom_export::new_uid();
        ids.rtstruct_uid = dicom_export::new_uid();
        const fs::path dir = fs::path(out) / folder;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail("create directory {}: {}", text::lossy_utf8(dir), ec.message());
        QRV_CHECK(gen_test_data::write_ct(dir, p, ids, [](std::string_view) {}));
        // Must follow write_ct, since it rewrites the slices that call has just produced.
        QRV_CHECK(restamp(dir, description, number));
        files += gen_test_data::CT_SLICES;
        if (structures) {
            QRV_CHECK(gen_test_data::write_rtstruct(dir, p, ids));
            ++files;
        }
        nlohmann::ordered_json s;
        s["folder"] = folder;
        s["description"] = description;
        s["series_number"] = number;
        s["series_uid"] = ids.ct_series_uid;
        s["structure_set"] = structures;
        series.push_back(std::move(s));
        return {};
    };
    for (int i = 0; i < phases; ++i) {
        // Integer division, so the label is rounded down: 3 phases give 0, 33 and 66 %. With at
        // most 100 phases the labels stay distinct.
        const int pct = i * 100 / phases;
        // A triangle wave, 0 mm at 0 % and 8 mm at 50 %. For 10 phases, i = 3 gives 30 % and 8 ×
        // (1 − 20/50) = 4.8 mm; 70 % gives the same. An odd count has no 50 % phase, so its
        // largest shift stays below 8 mm.
        const double shift = 8.0 * (1.0 - std::abs(double(pct) - 50.0) / 50.0);
        // Phase series are numbered from 100. The limit of 100 phases keeps them at 199 or lower,
        // clear of 200 and 201 below, and keeps the folder names at two digits.
        if (auto st = one(fmt::format("P{:02d}", i), fmt::format("CT {}%", pct), shift, 100 + i, true); !st)
            return fail_with(fmt::format("{:#}", st.error()));
    }
    // Both are generated with the target at 4 mm, midway between 0 and 8, and get no structure
    // set.
    for (auto [folder, description, number] : {std::tuple{"AVG", "CT AVG", 200}, std::tuple{"MIP", "CT MIP", 201}})
        if (auto st = one(folder, description, 4.0, number, false); !st)
            return fail_with(fmt::format("{:#}", st.error()));
    nlohmann::ordered_json j;
    j["folder"] = text::lossy_utf8(fs::path(out));
    j["files_written"] = files;
    j["phases"] = phases;
    j["study_uid"] = base.study_uid;
    j["series"] = std::move(series);
    print_json(j);
    return 0;
}

int run_gen_test_data(const Args& args) {
    std::string out;
    gen_test_data::GenParams params;
    int phases = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--no-extras") {
            params.extras = false;
        } else if (a == "--4d" && i + 1 < args.size()) {
            const std::string& n = args[++i];
            char* end = nullptr;
            const long v = std::strtol(n.c_str(), &end, 10);
            // Rejects text without digits, trailing characters as in "10x", and counts outside 3
            // to 100. A number too large for long is clamped by strtol and fails the range test
            // too.
            if (end == n.c_str() || *end != '\0' || v < 3 || v > 100) return usage_error("gen-test-data");
            phases = static_cast<int>(v);
        } else if (out.empty() && !a.starts_with("--")) {
            out = a;
        } else {
            return usage_error("gen-test-data");
        }
    }
    if (out.empty()) return usage_error("gen-test-data");
    // The 4D run doesn't receive params: it switches the extras off itself, so --no-extras changes
    // nothing there.
    if (phases > 0) return run_gen_4d(phases, out);

    std::vector<std::string> messages;
    // Each message is copied into a string, as the view need not stay valid after the callback
    // returns.
    auto written = gen_test_data::generate(out, params, [&](std::string_view m) { messages.emplace_back(m); });
    if (!written) return fail_with(fmt::format("{:#}", written.error()));

    std::vector<std::string> files;
    files.reserve(gen_test_data::CT_SLICES + 16);
    // The list is built from the expected names, not read from the folder, so it must be kept in
    // step with what generate writes. The files_written figure below comes from generate itself.
    for (int i = 0; i < gen_test_data::CT_SLICES; ++i) files.push_back(fmt::format("CT_{:03}.dcm", i));
    for (const char* f : {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm"}) files.emplace_back(f);
    if (params.extras)
        for (const char* f : {"DX_synth.dcm", "RI_synth.dcm", "REG_synth.dcm", "RT_record_synth.dcm"})
            files.emplace_back(f);

    nlohmann::ordered_json j;
    j["folder"] = text::lossy_utf8(std::filesystem::path(out));
    j["files_written"] = *written;
    j["extras"] = params.extras;
    j["progress"] = messages;
    j["files"] = files;
    print_json(j);
    return 0;
}

Register reg("gen-test-data", {"gen-test-data OUT [--no-extras] | gen-test-data --4d N OUT",
                               "write the synthetic phantom study (CT, RTSTRUCT, RTPLAN, RTDOSE and extras) into OUT",
                               run_gen_test_data});

}  // namespace
}  // namespace qrv::dev
