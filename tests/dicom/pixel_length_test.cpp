// Native pixel data is measured against its image's size before it is read: a 96×96 slice whose
// Pixel Data claims (and holds, in a sparse file) 2 GiB is refused by name at once, in any native
// syntax, without the memory a whole read would take; a little padding past the image is read as
// before; and no file of the real test sets is refused by the measure. Pixel data stored with a
// 64-bit VR is read as words.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "base/progress.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/pixels.hpp"
#include "rt/gen_test_data.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::dicomfile {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

constexpr std::uint16_t kSide = 96;
constexpr std::uint64_t kNeed = std::uint64_t{kSide} * kSide * 2;  // one frame, one sample, 16 bits

// A 96×96 16-bit slice in `xfer` (a native syntax) whose Pixel Data, the last element, is given
// the length `length`: the file is extended (sparsely) to hold it.
fs::path slice(const TempDir& dir, const std::string& name, E_TransferSyntax xfer, std::uint64_t length) {
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.116.1");
    ds->putAndInsertString(DCM_Modality, "CT");
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_Rows, kSide);
    ds->putAndInsertUint16(DCM_Columns, kSide);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 1);
    const std::vector<Uint16> pixels(kNeed / 2, 100);
    ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    const fs::path path = dir / name;
    EXPECT_TRUE(ff.saveFile(path.c_str(), xfer).good());
    // The Pixel Data's length field sits just before its value, the file's last kNeed bytes.
    const auto size = fs::file_size(path);
    const std::uint64_t length_at = size - kNeed - 4;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(length_at));
    const auto l = static_cast<std::uint32_t>(length);
    const char le[4] = {static_cast<char>(l & 0xFF), static_cast<char>((l >> 8) & 0xFF),
                        static_cast<char>((l >> 16) & 0xFF), static_cast<char>((l >> 24) & 0xFF)};
    f.write(le, 4);
    f.close();
    fs::resize_file(path, length_at + 4 + length);
    return path;
}

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(PixelLength, PixelDataLongerThanItsImageIsRefusedBeforeItIsRead) {
    TempDir dir;
    struct Case {
        const char* name;
        E_TransferSyntax xfer;
        std::uint64_t length;
        bool refused;
    };
    const Case cases[] = {
        {"exact-explicit.dcm", EXS_LittleEndianExplicit, kNeed, false},
        {"exact-implicit.dcm", EXS_LittleEndianImplicit, kNeed, false},
        {"padded.dcm", EXS_LittleEndianExplicit, kNeed + 128, false},
        {"slack.dcm", EXS_LittleEndianExplicit, kNeed + kPixelSlack, false},
        {"past-slack.dcm", EXS_LittleEndianExplicit, kNeed + kPixelSlack + 2, true},
        {"2gib-explicit.dcm", EXS_LittleEndianExplicit, std::uint64_t{2} << 30, true},
        {"2gib-implicit.dcm", EXS_LittleEndianImplicit, std::uint64_t{2} << 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = slice(dir, c.name, c.xfer, c.length);
        const long before = peak_kib();
        auto file = open(path);
        if (!c.refused) {
            ASSERT_TRUE(file) << file.error().chain();
            auto decoded = pixels::decode(*(*file)->getDataset());
            ASSERT_TRUE(decoded) << decoded.error().chain();
            EXPECT_EQ(decoded->rows, kSide);
            continue;
        }
        ASSERT_FALSE(file);
        const std::string text = file.error().chain();
        EXPECT_NE(text.find(path.string()), std::string::npos) << text;
        EXPECT_NE(text.find(fmt::format(
                      "its pixel data (at byte {}) holds {} bytes, more than the {} its 96x96 pixels, "
                      "1 frame(s) and 1 sample(s) of 16 bits need",
                      fs::file_size(path) - c.length - (c.xfer == EXS_LittleEndianImplicit ? 8 : 12), c.length, kNeed)),
                  std::string::npos)
            << text;
        // Refused from its header: nothing near the length claimed was read into memory.
        EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at the peak";
    }
}

// The real files: none is refused by the measure. One of pydicom's (MR_small_padded.dcm) holds
// 128 bytes past its image and is read.
TEST(PixelLength, NoRealFileIsRefusedByTheMeasure) {
    std::vector<fs::path> folders{"/usr/lib/python3/dist-packages/pydicom/data/test_files",
                                  fs::path(testing::real_data_dir())};
    std::size_t read = 0;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            ADD_FAILURE() << "missing test data: " << folder;
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const auto st = check_structure(it->path());
            ++read;
            if (!st) {
                EXPECT_EQ(st.error().chain().find("its pixel data (at byte"), std::string::npos) << it->path();
            }
        }
    }
    EXPECT_GT(read, 300u);
    const auto padded = open("/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small_padded.dcm");
    ASSERT_TRUE(padded) << padded.error().chain();
}

// A dose whose Pixel Data a writer gave a 64-bit VR (SV, UV) is read as the same dose stored as
// OW: the same pixels, to the byte.
TEST(PixelLength, PixelDataWithASixtyFourBitVrIsReadAsWords) {
    TempDir dir;
    progress::Progress progress;
    ASSERT_TRUE(gen_test_data::generate(dir / "phantom", {}, progress));
    const fs::path dose = dir / "phantom" / "RD_synth.dcm";
    auto original = open(dose);
    ASSERT_TRUE(original) << original.error().chain();
    const auto want = pixels::decode(*(*original)->getDataset());
    ASSERT_TRUE(want) << want.error().chain();
    const std::string bytes = [&] {
        std::ifstream in(dose, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    const std::size_t at = bytes.rfind(std::string("\xE0\x7F\x10\x00OW", 6));
    ASSERT_NE(at, std::string::npos);
    for (const char* vr : {"SV", "UV"}) {
        SCOPED_TRACE(vr);
        std::string changed = bytes;
        changed.replace(at + 4, 2, vr);
        const fs::path path = dir / (std::string(vr) + ".dcm");
        std::ofstream(path, std::ios::binary) << changed;
        auto file = open(path);
        ASSERT_TRUE(file) << file.error().chain();
        const auto got = pixels::decode(*(*file)->getDataset());
        ASSERT_TRUE(got) << got.error().chain();
        ASSERT_EQ(got->bytes, want->bytes);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got->data), got->bytes),
                  std::string_view(reinterpret_cast<const char*>(want->data), want->bytes));
    }
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::dicomfile {
namespace {

namespace fs = std::filesystem;
namespace hostile = qrv::testing::hostile;
namespace child = qrv::testing::child;
using qrv::testing::TempDir;

// One slice of the phantom with its pixel data declaring more than the image needs, in every
// native syntax and deflated: the load, the export and the anonymiser (each in a child process)
// apply one rule. Up to the padding the slice is read by all three; past it the load leaves the
// slice out by name, from its header, with the child's memory near that of the exact case, and the
// export and the anonymiser leave it out too.
TEST(PixelLength, LoadExportAndAnonymiseAgreeOnOneRule) {
    TempDir dir;
    const fs::path study = qrv::testing::phantom();
    const std::uint64_t need = 96 * 96 * 2;
    struct Extra {
        const char* name;
        std::uint64_t bytes;
        bool refused;
    };
    const Extra extras[] = {{"exact", 0, false},
                            {"+64 KiB", kPixelSlack, false},
                            {"+1 MiB", std::uint64_t{1} << 20, true},
                            {"2 GiB", (std::uint64_t{2} << 30) - need - 2, true}};
    std::string table = fmt::format("{:<12} {:<8} {:>9} {:>8} {:>7} {:>10}\n", "syntax", "pixels", "load", "peak MB",
                                    "export", "anonymise");
    for (const auto syntax : {hostile::PixelSyntax::ExplicitLe, hostile::PixelSyntax::ImplicitLe,
                              hostile::PixelSyntax::ExplicitBe, hostile::PixelSyntax::Deflated}) {
        long exact_peak_kb = 0;
        for (const Extra& e : extras) {
            const std::string name = fmt::format("{} {}", hostile::pixel_syntax_name(syntax), e.name);
            SCOPED_TRACE(name);
            const fs::path folder = dir / fmt::format("case_{}_{}", static_cast<int>(syntax), e.bytes);
            fs::copy(study, folder, fs::copy_options::recursive);
            hostile::long_pixels_slice(study / "CT_005.dcm", folder / "CT_005.dcm", e.bytes, syntax);
            const auto load = child::run_driver({"load", folder.string()}, rlim_t{4} << 30);
            const auto exp = child::run_driver({"export", folder.string(), folder.string() + "_export"});
            const auto anon = child::run_driver({"anonymize", folder.string(), folder.string() + "_anon"});
            for (const auto* r : {&load, &exp, &anon}) EXPECT_EQ(child::judge(*r, name), "");
            const std::string why = "the file is damaged: its pixel data (at byte";
            const auto said = [&](const child::ChildRun& r, const std::string& what) {
                return r.output.find(what) != std::string::npos && r.output.find(why) != std::string::npos;
            };
            const bool by_load = said(load, fmt::format("slice skipped: open {}", (folder / "CT_005.dcm").string()));
            const bool by_export = said(exp, "CT_005.dcm was not copied");
            const bool by_anon = said(anon, "CT_005.dcm was left out");
            EXPECT_EQ(by_load, e.refused) << load.output.substr(0, 3000);
            EXPECT_EQ(by_export, e.refused) << exp.output.substr(0, 3000);
            EXPECT_EQ(by_anon, e.refused) << anon.output.substr(0, 3000);
            // Read from its header: the load's peak is near the exact slice's.
            if (e.bytes == 0) exact_peak_kb = load.peak_kb;
            EXPECT_LT(load.peak_kb - exact_peak_kb, 64 * 1024) << "KiB more at the peak";
            table += fmt::format("{:<12} {:<8} {:>9} {:>8} {:>7} {:>10}\n", hostile::pixel_syntax_name(syntax), e.name,
                                 by_load ? "refused" : "read", load.peak_kb / 1024, by_export ? "left out" : "copied",
                                 by_anon ? "left out" : "copied");
        }
    }
    std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace qrv::dicomfile
