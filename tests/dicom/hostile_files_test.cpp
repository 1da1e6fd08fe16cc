// Files built to hurt a reader: sequences nested thousands of levels deep, and paths that are not
// regular files. Each must cost a clear sentence, never the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/progress.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/pixels.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"
#include "support/rt_fixture.hpp"
#include "support/time_budget.hpp"

namespace qrv::dicomfile {
namespace {

namespace hostile = qrv::testing::hostile;
using qrv::testing::FailsWith;
using qrv::testing::Succeeds;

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
            EXPECT_THAT(open(nested_file(dir, 10, undefined, implicit_vr)), Succeeds());
            for (int levels : {100, 5000, 100000}) {
                const auto path = nested_file(dir, levels, undefined, implicit_vr);
                auto r = open(path);
                EXPECT_THAT(
                    r, FailsWith(ErrorKind::Unsupported,
                                 fmt::format("open {}: its sequences nest more than 64 levels deep", path.string())))
                    << levels;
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
    EXPECT_THAT(open(path),
                FailsWith(ErrorKind::Unsupported,
                          fmt::format("open {}: its sequences nest more than 64 levels deep", path.string())));
}

// The deep files among the phantom's good files, loaded by the driver in a child process: the
// study loads, the hostile files cost a warning.
TEST(DicomfileNesting, AFolderLoadSkipsDeepFiles) {
    TempDir dir;
    progress::Progress progress;
    ASSERT_TRUE(gen_test_data::generate(dir.path(), {}, progress));
    for (bool implicit_vr : {false, true}) nested_file(dir, 100000, true, implicit_vr);
    const auto r =
        qrv::testing::run_command(fmt::format("'{}' load '{}'", qrv::testing::dev_exe(), dir.path().string()));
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
        EXPECT_THAT(open(p),
                    FailsWith(ErrorKind::InvalidArgument, fmt::format("{} is not a regular file", p.string())));
        EXPECT_FALSE(open_bare(p));
        EXPECT_FALSE(read_fast(p, Extent::Whole, 0));
    }
    EXPECT_THAT(open(dir / "absent.dcm"), FailsWith(ErrorKind::NotFound, ::testing::_));
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::dicomfile {
namespace {

using qrv::testing::TempDir;
using namespace qrv::testing::hostile;

// A small data set (SOP class, instance, name) as explicit little endian bytes.
std::vector<std::uint8_t> small_set(const std::filesystem::path& scratch) {
    DcmDataset ds;
    ds.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    ds.putAndInsertString(DCM_PatientName, "Deflated^Small");
    EXPECT_TRUE(ds.saveFile(scratch.c_str(), EXS_LittleEndianExplicit).good());
    return read_bytes(scratch);
}

// Inflation is bounded by a ratio and a ceiling; a cut stream gives what inflated before the cut.
TEST(DeflatedDataSets, InflationIsBounded) {
    const std::vector<std::uint8_t> text(100000, 'a');
    const auto packed = deflate_raw({text}, {1});
    auto back = inflate_data_set(packed);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, text);
    // The same bytes with a zlib header.
    std::vector<std::uint8_t> wrapped(compressBound(static_cast<uLong>(text.size())));
    uLongf len = static_cast<uLongf>(wrapped.size());
    ASSERT_EQ(compress(wrapped.data(), &len, text.data(), static_cast<uLong>(text.size())), Z_OK);
    wrapped.resize(len);
    back = inflate_data_set(wrapped);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, text);
    // Cut in the middle.
    back = inflate_data_set(std::span(packed).first(packed.size() / 2));
    ASSERT_TRUE(back);
    EXPECT_LT(back->size(), text.size());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), text.begin()));
    // 64 MiB of zeros from about 64 kB: past the ratio and the floor of 16 MB.
    const auto bomb = deflate_raw({std::vector<std::uint8_t>(1 << 20, 0)}, {64});
    ASSERT_LT(bomb.size() * kMaxInflateRatio, kInflateFloor);
    EXPECT_THAT(inflate_data_set(bomb),
                FailsWith(ErrorKind::Unsupported,
                          fmt::format("its deflated data set of {} bytes inflates to more than 16 MB (a ratio "
                                      "above 200 or more than 256 MB in all is refused)",
                                      bomb.size())));
}

// Nesting is judged on the inflated data set, before the toolkit reads it.
TEST(DeflatedDataSets, NestingIsJudgedAfterInflation) {
    TempDir dir;
    const auto base = small_set(dir / "set.bin");
    for (int levels : {10, 100, 100000}) {
        auto set = base;
        const auto deep = nested(levels, levels % 2 == 0, false);
        set.insert(set.end(), deep.begin(), deep.end());
        const auto path = dir / fmt::format("deflated_{}.dcm", levels);
        deflated_file(path, deflate_raw({set}, {1}), UID_SecondaryCaptureImageStorage);
        for (bool header : {false, true}) {
            auto r = header ? open(path, DcmTagKey(0x7FE0, 0x0010)) : open(path);
            if (levels <= kMaxNesting) {
                EXPECT_THAT(r, Succeeds());
                continue;
            }
            EXPECT_THAT(r,
                        FailsWith(ErrorKind::Unsupported,
                                  fmt::format("open {}: its sequences nest more than 64 levels deep", path.string())))
                << levels;
        }
    }
}

// Lengths in a deflated data set that the toolkit would allocate as declared, before it finds
// the bytes missing (found by fuzzing): each is refused from the walk with a sentence.
TEST(DeflatedDataSets, LengthsTheToolkitWouldAllocate) {
    TempDir dir;
    const auto base = small_set(dir / "set.bin");
    auto element = [](std::vector<std::uint8_t>& b, std::uint16_t element, const char* vr, bool long_form,
                      std::uint32_t length, const std::string& value) {
        put16(b, 0x7FDF), put16(b, element), b.push_back(static_cast<std::uint8_t>(vr[0]));
        b.push_back(static_cast<std::uint8_t>(vr[1]));
        if (long_form)
            put16(b, 0), put32(b, length);
        else
            put16(b, static_cast<std::uint16_t>(length));
        b.insert(b.end(), value.begin(), value.end());
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> add;
        std::string error;  // after "open {path}: "
    };
    const std::vector<Case> cases = {
        {"a value of 2 GB", [&](auto& b) { element(b, 0x1000, "OB", true, 0x80000000u, "only these bytes"); },
         "the file is damaged: an element of its deflated data set runs past the data set's end"},
        {"an unknown VR, whose text is a 32-bit length",
         [&](auto& b) { element(b, 0x1000, "LM", false, 18, "Synthetic phantom "); },
         "the file is damaged: an element of its deflated data set runs past the data set's end"},
        {"an element of no known VR, whole", [&](auto& b) { element(b, 0x1000, "QQ", true, 4, "abcd"); },
         fmt::format("the file is damaged: its deflated data set holds an element of no known VR at byte {}",
                     base.size())},
        {"a zero tag, then more",
         [&](auto& b) {
             for (int i = 0; i < 8; ++i) b.push_back(0);
             element(b, 0x1000, "OB", true, 0x80000000u, "x");
         },
         fmt::format("the file is damaged: its deflated data set holds a zero tag at byte {}", base.size())},
    };
    for (const Case& c : cases) {
        auto set = base;
        c.add(set);
        const auto path = dir / "lying.dcm";
        deflated_file(path, deflate_raw({set}, {1}), UID_SecondaryCaptureImageStorage);
        EXPECT_THAT(open(path), FailsWith(ErrorKind::Failed, fmt::format("open {}: {}", path.string(), c.error)))
            << c.what;
    }
}

// A file of more elements and items than the toolkit should build objects for is refused from
// its headers, plain or deflated.
TEST(DicomfileLimits, ElementCounts) {
    TempDir dir;
    auto set = small_set(dir / "set.bin");
    const std::uint32_t items = 1'100'000;  // an item and a value each: past the limit
    put16(set, 0x7FDF), put16(set, 0x0010), set.push_back('L'), set.push_back('O'), put16(set, 8);
    for (char c : std::string("HOSTILE ")) set.push_back(static_cast<std::uint8_t>(c));
    put16(set, 0x7FDF), put16(set, 0x1001), set.push_back('S'), set.push_back('Q'), put16(set, 0),
        put32(set, items * 20);
    for (std::uint32_t i = 0; i < items; ++i) {
        put16(set, 0xFFFE), put16(set, 0xE000), put32(set, 12);
        put16(set, 0x7FDF), put16(set, 0x1002), set.push_back('U'), set.push_back('L'), put16(set, 4), put32(set, i);
    }
    const Structure walked = walk_structure(set, false, false, kMaxNesting);
    EXPECT_GT(walked.elements, kMaxElements);
    EXPECT_THAT(judge_limits(walked),
                FailsWith(ErrorKind::Unsupported, "it holds more than 2000000 elements and items"));
    const auto deflated = dir / "many_deflated.dcm";
    deflated_file(deflated, deflate_raw({set}, {1}), UID_SecondaryCaptureImageStorage);
    EXPECT_THAT(open(deflated),
                FailsWith(ErrorKind::Unsupported,
                          fmt::format("open {}: it holds more than 2000000 elements and items", deflated.string())));
}

// Zero bytes after a file's data set (a pre-allocated copy, a growing download): the fast reader
// leaves the file to the guarded read, which refuses it with a sentence at once instead of
// letting the toolkit read millions of empty elements; zeros inside a file are walked as before.
TEST(DicomfileLimits, TrailingZeros) {
    TempDir dir;
    progress::Progress progress;
    ASSERT_TRUE(gen_test_data::generate(dir / "phantom", {}, progress));
    const auto src = dir / "phantom" / "RS_synth.dcm";
    auto bytes = read_bytes(src);
    const std::size_t end = bytes.size();
    bytes.resize(end + (std::size_t{64} << 20), 0);
    const auto padded = dir / "padded.dcm";
    write_bytes(padded, bytes);

    EXPECT_FALSE(read_fast(padded, Extent::Header, 0));
    for (bool header : {false, true}) {
        EXPECT_THAT(header ? open(padded, DcmTagKey(0x7FE0, 0x0010)) : open(padded),
                    FailsWith(ErrorKind::Failed,
                              fmt::format("open {}: the file is damaged: its data set stops at byte {} and zero "
                                          "bytes fill the remaining {} (a copy still being written?)",
                                          padded.string(), end, std::size_t{64} << 20)));
    }
    // Anything but zeros after the zeros is not padding: the walk goes on, through millions of
    // empty elements, and stops at the element limit.
    bytes.back() = 1;
    write_bytes(padded, bytes);
    EXPECT_THAT(open(padded),
                FailsWith(ErrorKind::Unsupported,
                          fmt::format("open {}: it holds more than 2000000 elements and items", padded.string())));
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::pixels {
namespace {

// A real JPEG-LS slice whose one fragment is followed by `extra` fragments of two bytes each, as
// a file of many fragments per frame is built; the rest of the file as it was.
std::filesystem::path with_fragments(const testing::TempDir& dir, std::size_t extra) {
    const auto source = std::filesystem::path("/usr/lib/python3/dist-packages/pydicom/data/test_files") /
                        "MR_small_jpeg_ls_lossless.dcm";
    std::ifstream in(source, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Pixel Data (OB or OW) of undefined length.
    const std::uint8_t tag[] = {0xE0, 0x7F, 0x10, 0x00};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(tag), std::end(tag));
    EXPECT_NE(at, bytes.end()) << source;
    std::size_t pos = static_cast<std::size_t>(at - bytes.begin()) + 12;
    const auto item_length = [&](std::size_t p) {
        return std::size_t{bytes[p + 4]} | std::size_t{bytes[p + 5]} << 8 | std::size_t{bytes[p + 6]} << 16 |
               std::size_t{bytes[p + 7]} << 24;
    };
    pos += 8 + item_length(pos);  // the offset table
    pos += 8 + item_length(pos);  // the one fragment
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    const std::uint8_t piece[] = {0xFE, 0xFF, 0x00, 0xE0, 2, 0, 0, 0, 0, 0};
    out.reserve(out.size() + extra * sizeof piece + 8);
    for (std::size_t i = 0; i < extra; ++i) out.insert(out.end(), std::begin(piece), std::end(piece));
    const std::uint8_t end[] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(end), std::end(end));
    const auto path = dir / fmt::format("fragments_{}.dcm", extra);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
}

// A frame of far more fragments than its pixels need is refused, naming the count, before the
// decoder sees it; fragments up to the bound decode to the pixels of the one fragment (joined
// first, so the decoder does not walk the list once per fragment).
TEST(CompressedFragments, FarTooManyAreRefusedBeforeDecoding) {
    testing::TempDir dir;
    struct Case {
        std::size_t extra;
        bool refused;
    };
    std::vector<std::uint8_t> reference;
    for (const Case c : {Case{0, false}, Case{3, false}, Case{100, false}, Case{1'000'000, true}}) {
        SCOPED_TRACE(c.extra);
        const auto path = with_fragments(dir, c.extra);
        const double t0 = testing::cpu_seconds();
        auto file = dicomfile::open(path);
        ASSERT_TRUE(file) << fmt::format("{:#}", file.error());
        auto d = decode(*(*file)->getDataset());
        const double seconds = testing::cpu_seconds() - t0;
        if (c.refused) {
            ASSERT_FALSE(d);
            EXPECT_EQ(fmt::format("{:#}", d.error()),
                      fmt::format("its compressed pixel data holds {} fragments, far more than its 1 frame(s) of "
                                  "64x64 pixels need (at most {}): refused before decoding",
                                  c.extra + 1, kFragmentsPerFrame + 64 * 64 * 2 * 3 / kBytesPerFragment));
            fmt::print("{} fragments refused in {:.3f} s of CPU (read and check)\n", c.extra + 1, seconds);
            EXPECT_LT(seconds, testing::budget(3.0));
        } else {
            ASSERT_TRUE(d) << fmt::format("{:#}", d.error());
            ASSERT_EQ(d->rows * d->cols, 64u * 64u);
            ASSERT_GE(d->bytes, 64u * 64u * 2u);
            const std::vector<std::uint8_t> pixels(d->data, d->data + 64 * 64 * 2);
            if (reference.empty()) reference = pixels;
            EXPECT_EQ(pixels, reference);
        }
    }
}

}  // namespace
}  // namespace qrv::pixels

namespace qrv::dicomfile {
namespace {

using qrv::testing::TempDir;
namespace hostile = qrv::testing::hostile;
namespace child = qrv::testing::child;

// Whether the reader refuses the file, whole and header-only, for its nesting.
bool refused_as_deep(const std::filesystem::path& path) {
    const std::string deep = "its sequences nest more than 64 levels deep";
    const auto whole = open(path);
    const auto header = open(path, DCM_PixelData);
    const bool refused = !whole && !header && whole.error().root() == deep && header.error().root() == deep;
    EXPECT_TRUE(refused) << qrv::testing::error_text(whole) << " / " << qrv::testing::error_text(header);
    return refused;
}

// A slice with thousands of unclosed sequence levels wherever the toolkit's reader would meet them
// (behind an honest meta group, as meta elements of one whose group length lies, in a data set of
// the other VR than its meta group declares, inside a deflated data set) is refused by name by the
// reader and by every command of the driver, never with a signal.
TEST(DicomfileNesting, DeepNestsAreRefusedWhereverTheToolkitWouldMeetThem) {
    TempDir dir;
    const auto slice = qrv::testing::phantom() / "CT_000.dcm";
    const std::string deep = "its sequences nest more than 64 levels deep";
    std::string table = fmt::format("{:<30} {:>6}  reader  load  anonymize  export\n", "where", "levels");
    for (hostile::NestAt at :
         {hostile::NestAt::AfterMeta, hostile::NestAt::LyingMeta, hostile::NestAt::ExplicitBehindImplicit,
          hostile::NestAt::ImplicitBehindExplicit, hostile::NestAt::Deflated, hostile::NestAt::InsideUnknown})
        for (int levels : {65, 4'000, 8'000, 20'000}) {
            const std::string name = fmt::format("{} / {}", hostile::nest_at_name(at), levels);
            SCOPED_TRACE(name);
            const auto folder = dir / fmt::format("case_{}_{}", static_cast<int>(at), levels);
            std::filesystem::create_directories(folder);
            const auto path = hostile::deep_slice(slice, folder / "deep.dcm", levels, at);
            const bool reader = refused_as_deep(path);
            const auto load = child::run_driver({"load", folder.string()});
            const auto anon = child::run_driver({"anonymize", folder.string(), (dir / "anon").string()});
            const auto exp = child::run_driver({"export", folder.string(), (dir / "export").string()});
            bool named[3] = {};
            int k = 0;
            for (const auto* r : {&load, &anon, &exp}) {
                EXPECT_EQ(child::judge(*r, name), "");
                named[k] = r->signal == 0 && r->output.find("deep.dcm") != std::string::npos &&
                           r->output.find(deep) != std::string::npos;
                EXPECT_TRUE(named[k++]) << r->output;
            }
            table += fmt::format("{:<30} {:>6}  {:<6}  {:<4}  {:<9}  {}\n", hostile::nest_at_name(at), levels,
                                 reader ? "refused" : "READ", named[0] ? "named" : "NOT", named[1] ? "named" : "NOT",
                                 named[2] ? "named" : "NOT");
        }
    std::printf("%s", table.c_str());
}

// The images the family of nested slices is built from: the phantom's CT and real images of
// other writers in several encodings.
std::vector<std::filesystem::path> nest_sources() {
    const std::filesystem::path real = qrv::testing::real_data_dir();
    return {qrv::testing::phantom() / "CT_000.dcm", real / "pydicom-edgecases/CT_small.dcm",
            real / "pydicom-edgecases/MR_small_implicit.dcm", real / "pydicom-edgecases/MR_small_bigendian.dcm",
            real / "dicompyler-core-example/ct.0.dcm"};
}

// `count` members of the nest family at `seed`, opened whole and header-only: a hostile member
// opened is a miss, a good one refused a false alarm. Prints the table by placement.
void run_nest_family(unsigned seed, int count) {
    TempDir dir;
    const auto sources = nest_sources();
    std::mt19937 rng(seed);
    struct Row {
        int cases = 0, misses = 0, false_alarms = 0, deepest = 0;
    };
    std::map<std::string, Row> rows;
    for (int i = 0; i < count; ++i) {
        const hostile::NestCase c = hostile::draw_nest_case(rng, sources);
        const std::string family = c.closed ? "closed, at most 62 levels" : hostile::nest_at_name(c.at);
        SCOPED_TRACE(fmt::format("{}: {} levels from {}", family, c.levels, c.source.string()));
        const auto path = hostile::nest_case_file(c, dir / fmt::format("case_{}.dcm", i));
        Row& row = rows[family];
        ++row.cases;
        row.deepest = std::max(row.deepest, c.levels);
        if (c.closed) {
            const auto whole = open(path);
            const auto header = open(path, DCM_PixelData);
            EXPECT_TRUE(whole && header) << qrv::testing::error_text(whole) << " / "
                                         << qrv::testing::error_text(header);
            row.false_alarms += !(whole && header);
        } else {
            row.misses += !refused_as_deep(path);
        }
    }
    std::printf("%-30s %6s %7s %13s %8s\n", "family", "cases", "misses", "false alarms", "deepest");
    for (const auto& [family, row] : rows)
        std::printf("%-30s %6d %7d %13d %8d\n", family.c_str(), row.cases, row.misses, row.false_alarms, row.deepest);
}

TEST(DicomfileNesting, NestFamily) { run_nest_family(125, 15); }
TEST(DicomfileNestingSlow, NestFamily) { run_nest_family(20270102, 400); }

// Every real file of other writers that the toolkit reads, and pydicom's own test files, is
// judged by the walks under every encoding without a false alarm: none of them nests or counts
// past the limits, whatever encoding its bytes are walked in.
TEST(DicomfileNesting, NoRealFileIsRefusedForItsNestingUnderAnyEncoding) {
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path& root :
         {std::filesystem::path(qrv::testing::real_data_dir()),
          std::filesystem::path("/usr/lib/python3/dist-packages/pydicom/data/test_files")}) {
        if (!std::filesystem::is_directory(root)) {
            ADD_FAILURE() << root << " is missing: the files it holds are not judged";
            continue;
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    int read = 0, judged = 0;
    for (const auto& f : files) {
        DcmFileFormat ff;
        if (ff.loadFile(f.c_str()).bad()) continue;
        ++read;
        for (const auto& until : {std::optional<DcmTagKey>{}, std::optional<DcmTagKey>{DCM_PixelData}}) {
            const auto r = check_structure(f, until);
            ++judged;
            if (r) continue;
            const std::string why = r.error().root();
            EXPECT_EQ(why.find("levels deep"), std::string::npos) << f << ": " << why;
            EXPECT_EQ(why.find("elements and items"), std::string::npos) << f << ": " << why;
        }
    }
    std::printf("%zu files, %d read by the toolkit, %d judgements\n", files.size(), read, judged);
    EXPECT_GT(read, 300);
}

}  // namespace
}  // namespace qrv::dicomfile

namespace qrv::dicomfile {
namespace {

// The committed corpus of the fuzz target for the toolkit's reading path (grown from the phantom's
// files and their nesting, meta length and pixel length mutations by scripts/fuzz.sh), replayed
// as the loader reads a file: whole, up to Pixel Data, and through the toolkit's header scan.
// Under the sanitizers any memory or undefined-behaviour error fails the run; a refusal is a
// sentence.
TEST(DicomfileFuzzReplay, ToolkitReadCorpus) {
    const std::filesystem::path dir =
        std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "dicom" / "fuzz" / "toolkit_read";
    std::size_t files = 0, opened = 0;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            ++files;
            for (const auto& until : {std::optional<DcmTagKey>{}, std::optional<DcmTagKey>{DCM_PixelData}}) {
                const auto r = open(e.path(), until);
                if (r) {
                    ++opened;
                    continue;
                }
                EXPECT_FALSE(r.error().root().empty()) << e.path();
            }
            (void)loader::detail::scan_header_toolkit(e.path());
        }
    std::printf("%zu files, %zu reads opened\n", files, opened);
    EXPECT_GT(files, 50u) << dir;
}

}  // namespace
}  // namespace qrv::dicomfile
