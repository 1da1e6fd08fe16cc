// Every hostile input, alone and among the phantom's good files, through every entry point of the
// driver (tags, object, seg, series, load, volumes, the anonymiser's scan and writer, export), each
// in a child process under a plain address-space limit: no signal, a clear sentence or warning,
// peak memory under 1 GB and under 5 s, and the good files still loaded, anonymised and exported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicom_export.hpp"
#include "dicom/dicomfile.hpp"
#include "rt/gen_test_data.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/rerun.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;
using namespace qrv::testing::hostile;
using namespace qrv::testing::child;

// ---- the hostile files ---------------------------------------------------------------------------

std::unique_ptr<DcmFileFormat> load_file(const fs::path& p) {
    auto f = std::make_unique<DcmFileFormat>();
    EXPECT_TRUE(f->loadFile(p.c_str()).good()) << p;
    return f;
}

void new_instance(DcmDataset& ds) {
    char uid[100];
    ds.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
}

// A copy of `src` with its transfer syntax UID swapped for explicit big endian, the bytes unchanged.
void wrong_endian(const fs::path& src, const fs::path& out) {
    auto b = read_bytes(src);
    const std::string le("1.2.840.10008.1.2.1\0", 20), be("1.2.840.10008.1.2.2\0", 20);
    auto it = std::search(b.begin(), b.end(), le.begin(), le.end());
    ASSERT_NE(it, b.end()) << src;
    std::copy(be.begin(), be.end(), it);
    write_bytes(out, b);
}

// A copy of `src` with a sequence and an item of undefined length inserted before Pixel Data (or
// at the end) that are never closed: the item swallows the rest of the data set.
void runaway_item(const fs::path& src, const fs::path& out) {
    auto b = read_bytes(src);
    std::vector<std::uint8_t> pd;
    put16(pd, 0x7FE0), put16(pd, 0x0010);
    auto at = std::search(b.begin() + 132, b.end(), pd.begin(), pd.end());
    std::vector<std::uint8_t> ins;
    put16(ins, 0x0040), put16(ins, 0x0275), ins.push_back('S'), ins.push_back('Q'), put16(ins, 0),
        put32(ins, 0xFFFFFFFF);
    put16(ins, 0xFFFE), put16(ins, 0xE000), put32(ins, 0xFFFFFFFF);
    put16(ins, 0x0040), put16(ins, 0x0009), ins.push_back('S'), ins.push_back('H'), put16(ins, 4);
    for (char c : {'A', 'B', 'C', 'D'}) ins.push_back(static_cast<std::uint8_t>(c));
    b.insert(at, ins.begin(), ins.end());
    write_bytes(out, b);
}

// A CT slice of the phantom claiming 65535 × 65535 pixels, native or JPEG-LS compressed.
void huge_slice(const fs::path& src, const fs::path& out, bool jpeg_ls) {
    auto f = load_file(src);
    DcmDataset& ds = *f->getDataset();
    new_instance(ds);
    E_TransferSyntax xfer = EXS_LittleEndianExplicit;
    if (jpeg_ls) {
        DJLSEncoderRegistration::registerCodecs();
        DJLSRepresentationParameter param(2, OFTrue);
        ASSERT_TRUE(ds.chooseRepresentation(EXS_JPEGLSLossless, &param).good());
        xfer = EXS_JPEGLSLossless;
    }
    ds.putAndInsertUint16(DCM_Rows, 65535);
    ds.putAndInsertUint16(DCM_Columns, 65535);
    ASSERT_TRUE(f->saveFile(out.c_str(), xfer).good());
}

// A SEG over the phantom's grid position with the given size, depth and pixel bytes.
void seg_file(const fs::path& out, int rows, int cols, int bits, const std::string& type, std::size_t pixel_bytes) {
    DcmFileFormat file;
    DcmDataset& ds = *file.getDataset();
    ds.putAndInsertString(DCM_SOPClassUID, UID_SegmentationStorage);
    new_instance(ds);
    ds.putAndInsertString(DCM_Modality, "SEG");
    ds.putAndInsertString(DCM_PatientName, "PHANTOM^RT");
    ds.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
    ds.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(cols));
    ds.putAndInsertString(DCM_NumberOfFrames, "1");
    ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bits));
    ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bits));
    ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits > 0 ? bits - 1 : 0));
    ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds.putAndInsertString(DCM_SegmentationType, type.c_str());
    DcmItem* seg = nullptr;
    ds.findOrCreateSequenceItem(DCM_SegmentSequence, seg, 0);
    seg->putAndInsertUint16(DCM_SegmentNumber, 1);
    seg->putAndInsertString(DCM_SegmentLabel, "hostile");
    DcmItem* shared = nullptr;
    ds.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
    DcmItem* measures = nullptr;
    shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, measures, 0);
    measures->putAndInsertString(DCM_PixelSpacing, "2\\2");
    measures->putAndInsertString(DCM_SliceThickness, "2");
    DcmItem* orient = nullptr;
    shared->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orient, 0);
    orient->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    DcmItem* frame = nullptr;
    ds.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, 0);
    DcmItem* pos = nullptr;
    frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, pos, 0);
    pos->putAndInsertString(DCM_ImagePositionPatient, "-95\\-95\\0");
    DcmItem* ident = nullptr;
    frame->findOrCreateSequenceItem(DCM_SegmentIdentificationSequence, ident, 0);
    ident->putAndInsertUint16(DCM_ReferencedSegmentNumber, 1);
    const std::vector<Uint8> pixels(pixel_bytes, 0xFF);
    ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    ASSERT_TRUE(file.saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
}

// The phantom's structure set with its first contour replaced by `n` copies of one point.
void coincident_points(const fs::path& src, const fs::path& out, std::size_t n) {
    auto f = load_file(src);
    DcmDataset& ds = *f->getDataset();
    new_instance(ds);
    DcmItem* roi = nullptr;
    ASSERT_TRUE(ds.findAndGetSequenceItem(DCM_ROIContourSequence, roi, 0).good());
    DcmItem* contour = nullptr;
    ASSERT_TRUE(roi->findAndGetSequenceItem(DCM_ContourSequence, contour, 0).good());
    std::string data;
    data.reserve(n * 12);
    for (std::size_t i = 0; i < n; ++i) data += i ? "\\1\\2\\0" : "1\\2\\0";
    contour->putAndInsertString(DCM_ContourData, data.c_str());
    contour->putAndInsertString(DCM_NumberOfContourPoints, std::to_string(n).c_str());
    ASSERT_TRUE(f->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
}

// ---- second round: declared counts, deflated data sets, padding --------------------------------

// The phantom's dose with a Number of Frames no pixel data could hold and no frame offsets.
void lying_frames(const fs::path& src, const fs::path& out) {
    auto f = load_file(src);
    DcmDataset& ds = *f->getDataset();
    new_instance(ds);
    ds.putAndInsertString(DCM_NumberOfFrames, "2147483647");
    delete ds.remove(DCM_GridFrameOffsetVector);
    ASSERT_TRUE(f->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
}

// A SEG of one 512 × 512 frame whose Segment Sequence lists `n` segments.
void many_segments(const fs::path& out, int n) {
    seg_file(out, 512, 512, 1, "BINARY", 512 * 512 / 8);
    auto f = load_file(out);
    DcmDataset& ds = *f->getDataset();
    for (int i = 1; i < n; ++i) {
        DcmItem* seg = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_SegmentSequence, seg, -2).good());
        seg->putAndInsertUint16(DCM_SegmentNumber, static_cast<Uint16>(1 + i % 65535));
    }
    ASSERT_TRUE(f->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
}

// A copy of `src` with a private sequence of `n` items of 20 bytes (one 4-byte value each)
// inserted before Pixel Data.
void many_items(const fs::path& src, const fs::path& out, std::uint32_t n) {
    auto b = read_bytes(src);
    std::vector<std::uint8_t> pd;
    put16(pd, 0x7FE0), put16(pd, 0x0010);
    auto at = std::search(b.begin() + 132, b.end(), pd.begin(), pd.end());
    ASSERT_NE(at, b.end());
    std::vector<std::uint8_t> ins;
    put16(ins, 0x7FDF), put16(ins, 0x0010), ins.push_back('L'), ins.push_back('O'), put16(ins, 8);
    for (char c : std::string("HOSTILE ")) ins.push_back(static_cast<std::uint8_t>(c));
    put16(ins, 0x7FDF), put16(ins, 0x1001), ins.push_back('S'), ins.push_back('Q'), put16(ins, 0), put32(ins, n * 20);
    ins.reserve(ins.size() + std::size_t{n} * 20);
    for (std::uint32_t i = 0; i < n; ++i) {
        put16(ins, 0xFFFE), put16(ins, 0xE000), put32(ins, 12);
        put16(ins, 0x7FDF), put16(ins, 0x1002), ins.push_back('U'), ins.push_back('L'), put16(ins, 4), put32(ins, i);
    }
    b.insert(at, ins.begin(), ins.end());
    write_bytes(out, b);
}

// The data set of a small file (a SOP class, an instance, a name) as explicit little endian bytes.
std::vector<std::uint8_t> small_data_set(const fs::path& scratch, const char* sop_class) {
    DcmDataset ds;
    char uid[100];
    ds.putAndInsertString(DCM_SOPClassUID, sop_class);
    ds.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    ds.putAndInsertString(DCM_PatientName, "Deflated^Hostile");
    EXPECT_TRUE(ds.saveFile(scratch.c_str(), EXS_LittleEndianExplicit).good());
    auto b = read_bytes(scratch);
    fs::remove(scratch);
    return b;
}

// A deflated file whose data set is a private value of `gib` GiB of zeros (about 1 MB per GiB).
void deflate_bomb(const fs::path& out, std::uint32_t gib) {
    auto ds = small_data_set(out.string() + ".tmp", UID_SecondaryCaptureImageStorage);
    put16(ds, 0x7FDF), put16(ds, 0x0010), ds.push_back('L'), ds.push_back('O'), put16(ds, 8);
    for (char c : std::string("HOSTILE ")) ds.push_back(static_cast<std::uint8_t>(c));
    put16(ds, 0x7FDF), put16(ds, 0x1000), ds.push_back('O'), ds.push_back('B'), put16(ds, 0);
    put32(ds, gib << 30);
    deflated_file(out, deflate_raw({ds, std::vector<std::uint8_t>(1 << 20, 0)}, {1, std::size_t{gib} << 10}),
                  UID_SecondaryCaptureImageStorage);
}

// A copy of `src` (a new instance) with `bytes` zero bytes appended.
void trailing_zeros(const fs::path& src, const fs::path& out, std::size_t bytes) {
    auto f = load_file(src);
    new_instance(*f->getDataset());
    ASSERT_TRUE(f->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
    std::ofstream o(out, std::ios::binary | std::ios::app);
    const std::vector<char> zeros(1 << 20, 0);
    for (std::size_t done = 0; done < bytes; done += zeros.size())
        o.write(zeros.data(), static_cast<std::streamsize>(std::min(zeros.size(), bytes - done)));
}

struct Case {
    std::string name;
    std::function<void(const fs::path& out)> make;
    bool special = false;  // a FIFO or a device link: made in place, not a regular file
};

std::vector<Case> cases(const fs::path& phantom) {
    std::vector<Case> out;
    for (int levels : {100, 5000, 100000})
        for (bool undefined : {false, true})
            out.push_back(
                {fmt::format("nesting_{}_{}", levels, undefined ? "undefined" : "defined"),
                 [=](const fs::path& p) { fs::rename(nested_file(p.parent_path(), levels, undefined, false), p); }});
    out.push_back({"huge_native", [=](const fs::path& p) { huge_slice(phantom / "CT_000.dcm", p, false); }});
    out.push_back({"huge_jpeg_ls", [=](const fs::path& p) { huge_slice(phantom / "CT_000.dcm", p, true); }});
    out.push_back({"huge_seg", [](const fs::path& p) { seg_file(p, 65535, 65535, 1, "BINARY", 5000); }});
    for (int bits : {0, 7, 12, 24, 64})
        out.push_back({fmt::format("seg_bits_{}", bits),
                       [=](const fs::path& p) { seg_file(p, 96, 96, bits, "BINARY", 96 * 96 * 8); }});
    out.push_back({"seg_fractional_16", [](const fs::path& p) { seg_file(p, 96, 96, 16, "FRACTIONAL", 96 * 96 * 2); }});
    for (std::size_t n : {10000, 100000})
        out.push_back({fmt::format("coincident_{}", n),
                       [=](const fs::path& p) { coincident_points(phantom / "RS_synth.dcm", p, n); }});
    out.push_back({"runaway_item_ct", [=](const fs::path& p) { runaway_item(phantom / "CT_001.dcm", p); }});
    out.push_back({"runaway_item_rs", [=](const fs::path& p) { runaway_item(phantom / "RS_synth.dcm", p); }});
    for (const char* src : {"CT_002", "RS_synth", "RD_synth", "RP_synth"})
        out.push_back({fmt::format("wrong_endian_{}", src),
                       [=](const fs::path& p) { wrong_endian(phantom / (std::string(src) + ".dcm"), p); }});
    out.push_back({"lying_frames", [=](const fs::path& p) { lying_frames(phantom / "RD_synth.dcm", p); }});
    out.push_back({"many_segments", [](const fs::path& p) { many_segments(p, 20000); }});
    out.push_back({"many_items", [=](const fs::path& p) { many_items(phantom / "CT_001.dcm", p, 3'000'000); }});
    for (int levels : {100, 5000})
        out.push_back({fmt::format("deflated_nesting_{}", levels), [=](const fs::path& p) {
                           auto ds = small_data_set(p.string() + ".tmp", UID_SecondaryCaptureImageStorage);
                           const auto deep = nested(levels, false, false);
                           ds.insert(ds.end(), deep.begin(), deep.end());
                           deflated_file(p, deflate_raw({ds}, {1}), UID_SecondaryCaptureImageStorage);
                       }});
    out.push_back({"deflate_bomb_1gib", [](const fs::path& p) { deflate_bomb(p, 1); }});
    out.push_back({"trailing_zeros_rs",
                   [=](const fs::path& p) { trailing_zeros(phantom / "RS_synth.dcm", p, std::size_t{64} << 20); }});
    out.push_back({"dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true});
    out.push_back({"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true});
    return out;
}

// The phantom study written to dir/"phantom".
fs::path make_phantom(const TempDir& dir) {
    dcmtk_setup::ensure();
    const fs::path phantom = dir / "phantom";
    progress::Progress progress;
    EXPECT_TRUE(gen_test_data::generate(phantom, {}, progress));
    return phantom;
}

TEST(HostileInputs, EveryEntryPointAloneAndAmongGoodFiles) {
    TempDir dir;
    const fs::path phantom = make_phantom(dir);
    ASSERT_FALSE(HasFailure());

    // What the good files give on their own.
    const ChildRun series_ref = run_driver({"series", phantom.string()});
    const ChildRun volumes_ref = run_driver({"volumes", phantom.string()});
    const ChildRun export_ref = run_driver({"export", phantom.string(), (dir / "export_ref").string()});
    ASSERT_EQ(series_ref.status, 0) << series_ref.output;
    ASSERT_EQ(volumes_ref.status, 0) << volumes_ref.output;
    ASSERT_EQ(export_ref.status, 0) << export_ref.output;
    const auto series_json = nlohmann::json::parse(series_ref.output);
    const auto volumes_json = nlohmann::json::parse(volumes_ref.output);
    const auto exported = nlohmann::json::parse(export_ref.output)["files"].get<int>();
    const auto phantom_files = static_cast<int>(std::distance(fs::directory_iterator(phantom), {}));
    // A run that stops on the hostile file, in a sentence naming it: the good files beside it are
    // then not all written, and the run says so.
    auto refused_naming = [](const ChildRun& r, const std::string& name) {
        const auto j = nlohmann::json::parse(r.output, nullptr, false);
        return r.status == 1 && !j.is_discarded() && j.contains("error") && j["error"].is_string() &&
               j["error"].get<std::string>().find(name + ".dcm") != std::string::npos;
    };
    // Files under a folder, counted after a run.
    auto files_under = [](const fs::path& p) {
        int n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            n += it->is_regular_file() ? 1 : 0;
        return n;
    };

    struct Job {
        std::string what;
        std::vector<std::string> args;
        std::function<std::string(const ChildRun&)> good;  // the good files' check, for folder runs
    };
    std::vector<Job> jobs;
    for (const Case& c : cases(phantom)) {
        const fs::path alone = dir / ("alone_" + c.name);
        const fs::path among = dir / ("among_" + c.name);
        fs::create_directories(alone);
        fs::create_directories(among);
        for (const auto& e : fs::directory_iterator(phantom))
            fs::create_hard_link(e.path(), among / e.path().filename());
        const fs::path file = alone / (c.name + ".dcm");
        c.make(file);
        if (::testing::Test::HasFatalFailure()) return;
        if (c.special)
            c.make(among / (c.name + ".dcm"));
        else
            fs::create_hard_link(file, among / (c.name + ".dcm"));

        const std::string f = file.string();
        for (auto args : std::vector<std::vector<std::string>>{{"tags", f, "PatientName", "Rows", "ContourData"},
                                                               {"object", "rtstruct", f},
                                                               {"object", "rtdose", f},
                                                               {"object", "rtplan", f},
                                                               {"seg", f}})
            jobs.push_back({c.name + " " + args[0] + " " + args[1], args, nullptr});
        for (const char* cmd : {"series", "load", "volumes"})
            jobs.push_back({fmt::format("{} {} alone", c.name, cmd), {cmd, alone.string()}, nullptr});
        // The anonymiser's scan and writer, and the export, each into a folder of its own.
        const std::string out = (dir / ("out_" + c.name)).string();
        jobs.push_back({c.name + " anonymize --scan alone", {"anonymize", alone.string(), "--scan"}, nullptr});
        jobs.push_back({c.name + " anonymize alone", {"anonymize", alone.string(), out + "_anon_alone"}, nullptr});
        jobs.push_back({c.name + " export alone", {"export", alone.string(), out + "_export_alone"}, nullptr});
        jobs.push_back({c.name + " anonymize among good files",
                        {"anonymize", among.string(), out + "_anon_among"},
                        [&, o = out + "_anon_among", name = c.name](const ChildRun& r) -> std::string {
                            if (refused_naming(r, name)) return {};
                            if (r.status != 0 || files_under(o) < phantom_files)
                                return fmt::format("{} of the phantom's {} files anonymised", files_under(o),
                                                   phantom_files);
                            return {};
                        }});
        jobs.push_back({c.name + " export among good files",
                        {"export", among.string(), out + "_export_among"},
                        [&, o = out + "_export_among", name = c.name](const ChildRun& r) -> std::string {
                            if (refused_naming(r, name)) return {};
                            if (r.status != 0 || files_under(o) < exported)
                                return fmt::format("{} of the phantom's {} files exported", files_under(o), exported);
                            return {};
                        }});
        jobs.push_back(
            {c.name + " series among good files", {"series", among.string()}, [&](const ChildRun& r) -> std::string {
                 auto j = nlohmann::json::parse(r.output, nullptr, false);
                 if (r.status != 0 || j.is_discarded() || j["dims"] != series_json["dims"] ||
                     j["series_instance_uid"] != series_json["series_instance_uid"])
                     return "the phantom's series did not load";
                 return {};
             }});
        jobs.push_back(
            {c.name + " load among good files", {"load", among.string()}, [&](const ChildRun& r) -> std::string {
                 if (r.status != 0 || r.output.find("\"TARGET\"") == std::string::npos ||
                     r.output.find(series_json["series_instance_uid"].get<std::string>()) == std::string::npos)
                     return "the phantom's study did not load";
                 return {};
             }});
        jobs.push_back(
            {c.name + " volumes among good files", {"volumes", among.string()}, [&](const ChildRun& r) -> std::string {
                 auto j = nlohmann::json::parse(r.output, nullptr, false);
                 if (r.status != 0 || j.is_discarded() || !j.contains("structure_sets")) return "no structure sets";
                            // The phantom's own structure set is among them, unchanged.
                 for (const auto& s : j["structure_sets"])
                     if (s == volumes_json["structure_sets"][0]) return {};
                 return "the phantom's structure volumes changed or are missing";
             }});
    }

    // Eight children at a time.
    std::vector<std::string> verdicts(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                const ChildRun r = run_driver(jobs[i].args);
                std::string v = judge(r, jobs[i].what);
                if (v.empty() && jobs[i].good)
                    if (std::string g = jobs[i].good(r); !g.empty())
                        v = jobs[i].what + ": " + g + "\n" + r.output.substr(0, 600);
                verdicts[i] = std::move(v);
            }
        });
    for (auto& t : workers) t.join();
    int bad = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const std::string& v = verdicts[i];
        if (v.empty()) continue;
        ADD_FAILURE() << v;
        ++bad;
    }
    EXPECT_EQ(bad, 0) << "of " << jobs.size() << " runs";
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// The child of the test below is this test binary started again: a fork of a process whose pool
// threads may be inside the allocator can inherit its lock held and wait on it for ever. The
// variable names the folder the child writes in; its text goes to the parent on `kRerunFd`.
constexpr const char* kRefusedWrite = "QRV_TEST_WRITE_REFUSED";

// A write that the system refuses part-way (a full disk; here a file size limit, which fails the
// same way without filling a disk) names the system's reason, and leaves no file behind.
TEST(HostileOutput, AFailedWriteNamesTheSystemsReason) {
    if (const char* folder = std::getenv(kRefusedWrite)) {
        // The child: both writes under the limit, their texts to the parent.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto ds = dicom_export::new_dataset();
        dicom_export::put_str(*ds, DCM_SOPInstanceUID, dicom_export::Vr::UI, "1.2.3");
        const std::vector<Uint8> pixels(1 << 20, 7);
        ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
        std::string out;
        if (auto w = dicom_export::write_object(std::move(ds), UID_SecondaryCaptureImageStorage,
                                                fs::path(folder) / "big.dcm");
            !w)
            out += w.error().chain();
        out += "\n";
        if (auto w = fsio::write_atomic(fs::path(folder) / "big.txt", std::string(1 << 20, 'x')); !w)
            out += w.error().chain();
        (void)!::write(testing::kRerunFd, out.data(), out.size());
        ::_exit(0);
    }
    TempDir dir;
    const fs::path object = dir / "big.dcm";
    const fs::path text = dir / "big.txt";
    const testing::Rerun child = testing::rerun_test(testing::current_test(), kRefusedWrite, dir.path().string());
    ASSERT_TRUE(child.started);
    ASSERT_TRUE(child.exited);
    const std::string& got = child.text;
    EXPECT_EQ(got, fmt::format("write {}: File too large\nwrite {}: File too large", object.string(), text.string()));
    // Nothing half-written is left, under the final name or a temporary one.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// A file that another process truncates while the driver reads it is an error for that file,
// never a signal: the reads are timed at several points of the walk and of the toolkit's read.
TEST(HostileInputs, AFileTruncatedWhileItIsRead) {
    TempDir dir;
    const fs::path phantom = make_phantom(dir);
    ASSERT_FALSE(HasFailure());
    // Many small items (below the element limit), so that reading takes a while.
    const fs::path big = dir / "big.dcm";
    many_items(phantom / "CT_001.dcm", big, 900'000);
    const auto bytes = read_bytes(big);
    std::vector<std::string> verdicts;
    for (int delay_ms : {0, 5, 20, 60, 150, 400}) {
        for (const char* cmd : {"tags", "series"}) {
            const fs::path folder = dir / fmt::format("t_{}_{}", cmd, delay_ms);
            fs::create_directories(folder);
            const fs::path file = folder / "big.dcm";
            write_bytes(file, bytes);
            const std::vector<std::string> args = std::string(cmd) == "tags"
                                                      ? std::vector<std::string>{"tags", file.string(), "PatientName"}
                                                      : std::vector<std::string>{"series", folder.string()};
            const ChildRun r = run_driver(args, rlim_t{1} << 30, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
            });
            if (std::string v = judge(r, fmt::format("{} truncated after {} ms", cmd, delay_ms)); !v.empty())
                verdicts.push_back(v);
        }
    }
    for (const auto& v : verdicts) ADD_FAILURE() << v;
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Under a plain address-space limit (no allocator variable set) that the phantom fits in many
// times over, the pool starts the workers the limit leaves room for and every run ends normally.
TEST(HostileInputs, RunsUnderAPlainAddressSpaceLimit) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
    TempDir dir;
    const fs::path phantom = make_phantom(dir);
    ASSERT_FALSE(HasFailure());
    for (const rlim_t limit : {rlim_t{1536} << 20, rlim_t{300} << 20}) {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"series", phantom.string()},
                 {"anonymize", phantom.string(), "--scan"},
                 {"anonymize", phantom.string(), (dir / fmt::format("anon_{}", limit >> 20)).string()},
                 {"load", phantom.string()}}) {
            const ChildRun r = run_driver(args, limit);
            const std::string what = fmt::format("{} {} under {} MB", args[0], args.back(), limit >> 20);
            EXPECT_EQ(judge(r, what), "");
            EXPECT_EQ(r.status, 0) << what << "\n" << r.output.substr(0, 600);
        }
    }
}

}  // namespace
}  // namespace qrv
