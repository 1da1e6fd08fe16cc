// Files built to hurt a reader: sequences nested thousands of levels deep, and paths that are not
// regular files. Each must cost a clear sentence, never the process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/progress.hpp"
#include "dicom/dicomfile.hpp"
#include "rt/gen_test_data.hpp"
#include "support/dicom_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/time_budget.hpp"

namespace qrv::dicomfile {
namespace {

namespace hostile = qrv::testing::hostile;

using qrv::testing::TempDir;

using namespace qrv::testing::hostile;

std::filesystem::path nested_file(const TempDir& dir, int levels, bool undefined, bool implicit_vr) {
    return hostile::nested_file(dir.path(), levels, undefined, implicit_vr);
}

TEST(DicomfileNesting, DepthOfRawSequences) {
    for (bool implicit_vr : {false, true})
        for (bool undefined : {false, true})
            for (int levels : {1, 3, 64, 65, 5000}) {
                const auto b = nested(levels, undefined, implicit_vr);
                EXPECT_EQ(walk_structure(b, implicit_vr, false, kMaxNesting).depth, std::min(levels, kMaxNesting + 1))
                    << levels << " levels, undefined " << undefined << ", implicit " << implicit_vr;
            }
    // Flat elements and truncated headers are no nesting at all.
    std::vector<std::uint8_t> flat;
    put16(flat, 0x0010), put16(flat, 0x0010), flat.push_back('P'), flat.push_back('N'), put16(flat, 2);
    flat.push_back('A'), flat.push_back(' ');
    EXPECT_EQ(walk_structure(flat, false, false, kMaxNesting).depth, 0);
    EXPECT_EQ(walk_structure(std::span(flat).first(5), false, false, kMaxNesting).depth, 0);
}

TEST(DicomfileNesting, DeepFilesAreRefusedBeforeTheToolkitReadsThem) {
    TempDir dir;
    for (bool implicit_vr : {false, true})
        for (bool undefined : {false, true}) {
            // A plan's deepest sequences are a handful of levels: such files still open.
            auto shallow = open(nested_file(dir, 10, undefined, implicit_vr));
            EXPECT_TRUE(shallow) << (shallow ? "" : shallow.error().chain());
            for (int levels : {100, 5000, 100000}) {
                const auto path = nested_file(dir, levels, undefined, implicit_vr);
                const auto t0 = std::chrono::steady_clock::now();
                auto r = open(path);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                ASSERT_FALSE(r) << levels;
                EXPECT_EQ(r.error().chain(),
                          fmt::format("open {}: its sequences nest more than 64 levels deep", path.string()));
                EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
                EXPECT_LT(s, testing::budget(5.0));
                EXPECT_FALSE(open(path, DcmTagKey(0x7FE0, 0x0010)));
            }
        }
}

TEST(DicomfileNesting, BareDataSetsAreCheckedToo) {
    TempDir dir;
    std::vector<std::uint8_t> b;
    // A few plain elements first so the encoding can be recognised, then the nest.
    for (std::uint16_t e : {0x0016, 0x0018, 0x0020}) {
        put16(b, 0x0008), put16(b, e), b.push_back('U'), b.push_back('I'), put16(b, 4);
        for (char c : {'1', '.', '2', '\0'}) b.push_back(static_cast<std::uint8_t>(c));
    }
    put16(b, 0x0010), put16(b, 0x0010), b.push_back('P'), b.push_back('N'), put16(b, 2), b.push_back('A'),
        b.push_back(' ');
    const auto tail = nested(5000, true, false);
    b.insert(b.end(), tail.begin(), tail.end());
    const auto path = dir / "bare.dcm";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    auto r = open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), fmt::format("open {}: its sequences nest more than 64 levels deep", path.string()));
}

// The deep files among the phantom's good files, loaded by the driver in a child process: the
// study loads, the hostile files cost a warning.
TEST(DicomfileNesting, AFolderLoadSkipsDeepFiles) {
    TempDir dir;
    progress::Progress progress;
    ASSERT_TRUE(gen_test_data::generate(dir.path(), {}, progress));
    for (bool implicit_vr : {false, true}) nested_file(dir, 100000, true, implicit_vr);
    const auto r = qrv::testing::run_command(fmt::format("'{}' load '{}'", QRV_DEV_EXE, dir.path().string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 file(s) were not readable as DICOM and were skipped"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"TARGET\""), std::string::npos);
}

TEST(DicomfileOpen, OnlyRegularFilesAreRead) {
    TempDir dir;
    const auto fifo = dir / "waiting.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir / "zero.dcm";
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& p : {fifo, zero}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = open(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), fmt::format("{} is not a regular file", p.string()));
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_FALSE(open_bare(p));
        EXPECT_FALSE(read_fast(p, Extent::Whole, 0));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), testing::budget(5.0));
    }
    auto missing = open(dir / "absent.dcm");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace qrv::dicomfile
