#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "study/loader.hpp"
#include "support/big_structure_set.hpp"
#include "support/dicom_testing.hpp"
#include "support/fourd_fixture.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"
#include "support/time_budget.hpp"

namespace qrv::loader {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

void copy_phantom(const fs::path& to, std::initializer_list<const char*> names) {
    for (const char* n : names) fs::copy_file(testing::phantom() / n, to / n);
}

void copy_ct(const fs::path& to, const std::string& prefix = "") {
    for (const auto& e : fs::directory_iterator(testing::phantom()))
        if (e.path().filename().string().rfind("CT_", 0) == 0)
            fs::copy_file(e.path(), to / (prefix + e.path().filename().string()));
}

void text_files(const fs::path& dir, int n) {
    for (int i = 0; i < n; ++i) std::ofstream(dir / fmt::format("notes_{}.txt", i)) << "not DICOM " << i << "\n";
}

std::string qrv_dev(const std::string& args) {
    auto r = testing::run_command(fmt::format("{} {}", qrv::testing::dev_exe(), args));
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// Two CT series (the smaller one with the lower series number), the phantom's RT objects, a DX
// without position and three text files.
struct MixedFolder {
    TempDir dir;
    MixedFolder() {
        copy_ct(dir.path());
        copy_phantom(dir.path(), {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm", "DX_synth.dcm", "RI_synth.dcm",
                                  "REG_synth.dcm", "RT_record_synth.dcm"});
        // The second series: 12 slices restamped with their own series UID and number 0.
        TempDir part;
        int i = 0;
        for (const auto& e : fs::directory_iterator(testing::phantom()))
            if (e.path().filename().string().rfind("CT_0", 0) == 0 && i++ < 12)
                fs::copy_file(e.path(), part.path() / e.path().filename());
        testing::restamp_series(part.path(), dir.path(), "small_", "Small CT", "1.2.826.0.1.3680043.10.1.1",
                                "1.2.826.0.1.3680043.10.1.2", "1.2.826.0.1.3680043.10.1.3", 0);
        text_files(dir.path(), 3);
    }
};

TEST(LoadStudy, MixedFolder) {
    MixedFolder f;
    progress::Progress progress;
    auto study = load_directory(f.dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    ASSERT_EQ(study->series.size(), 2u);
    EXPECT_EQ(study->series[0].files.size(), 40u);  // the larger series first, whatever the numbers
    EXPECT_EQ(study->series[1].files.size(), 12u);
    EXPECT_EQ(study->series[0].slice_positions, 40u);
    EXPECT_EQ(study->series[1].slice_positions, 12u);
    EXPECT_EQ(study->volume->dims, (std::array<std::size_t, 3>{96, 96, 40}));
    ASSERT_FALSE(study->warnings.empty());
    EXPECT_EQ(study->warnings.front(),
              "3 file(s) were not readable as DICOM and were skipped (notes_0.txt, notes_1.txt, notes_2.txt)");
    EXPECT_EQ(study->structure_sets.size(), 1u);
    EXPECT_EQ(study->plans.size(), 1u);
    EXPECT_EQ(study->doses.size(), 1u);
    EXPECT_EQ(study->planar_images.size(), 2u);  // the DX and the RT Image
    EXPECT_EQ(study->registrations.size(), 1u);
    EXPECT_EQ(study->records.size(), 1u);
    EXPECT_EQ(study->meta.patient_id, "RTTEST001");
    EXPECT_EQ(study->active_series, 0u);
    EXPECT_EQ(progress.fraction(), 1.0f);  // the whole load done
}

// A load through an opener reads every file only through the descriptors it gives, and reads the
// same study as a load by path: the objects keep their own file names, labels and paths, and a
// file the opener refuses is named with its reason. A file that is a link to a slice (swapped in
// after a walk) is refused by a confined opener.
TEST(LoadStudy, AnOpenerIsTheOnlyWayToTheFiles) {
    MixedFolder f;
    progress::Progress plain_progress;
    auto plain = load_directory(f.dir.path(), plain_progress);
    ASSERT_TRUE(plain) << plain.error().chain();
    fs::create_symlink(testing::phantom() / "CT_000.dcm", f.dir.path() / "swapped.dcm");

    std::atomic<std::size_t> opened{0};
    const OpenFile open = [&](const fs::path& p) -> Result<dirwalk::Fd> {
        ++opened;
        if (p.filename() == "notes_1.txt") return fail("refused for the test");
        return dirwalk::open_below(f.dir.path(), p.lexically_relative(f.dir.path()));
    };
    progress::Progress progress;
    auto study = load_directory(f.dir.path(), progress, {}, open);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_GE(opened.load(), 40u + 12u + 7u + 3u + 1u + 40u);  // headers, then slices and objects again
    ASSERT_EQ(study->series.size(), plain->series.size());
    for (std::size_t i = 0; i < study->series.size(); ++i) EXPECT_EQ(study->series[i].files, plain->series[i].files);
    EXPECT_EQ(study->volume->voxels, plain->volume->voxels);
    ASSERT_EQ(study->structure_sets.size(), 1u);
    EXPECT_EQ(study->structure_sets[0].file_name, plain->structure_sets[0].file_name);
    ASSERT_EQ(study->doses.size(), 1u);
    EXPECT_EQ(study->doses[0].label, plain->doses[0].label);
    ASSERT_EQ(study->plans.size(), 1u);
    EXPECT_EQ(study->plans[0].path, f.dir.path() / "RP_synth.dcm");
    EXPECT_EQ(study->plans[0].label, plain->plans[0].label);
    ASSERT_EQ(study->planar_images.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(study->planar_images[i].label, plain->planar_images[i].label);
    ASSERT_EQ(study->registrations.size(), 1u);
    EXPECT_EQ(study->registrations[0].label, plain->registrations[0].label);
    ASSERT_EQ(study->records.size(), 1u);
    EXPECT_EQ(study->records[0].label, plain->records[0].label);
    ASSERT_GE(study->warnings.size(), 3u);
    EXPECT_EQ(study->warnings[0], "2 file(s) were not readable as DICOM and were skipped (notes_0.txt, notes_2.txt)");
    EXPECT_EQ(study->warnings[1], "1 file(s) could not be opened: refused for the test (notes_1.txt)");
    EXPECT_EQ(study->warnings[2], "1 file(s) could not be opened: a link on the way is not followed (swapped.dcm)");
}

// Copies of slices (the same series given twice over, in part) are files, not slices: the series
// keeps every path and counts each position once.
TEST(LoadStudy, CopiedSlicesCountOnce) {
    TempDir dir;
    copy_ct(dir.path());
    fs::create_directory(dir.path() / "again");
    int copies = 0;
    for (const auto& e : fs::directory_iterator(testing::phantom()))
        if (e.path().filename().string().rfind("CT_0", 0) == 0 && copies++ < 15)
            fs::copy_file(e.path(), dir.path() / "again" / e.path().filename());
    progress::Progress progress;
    auto study = load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    ASSERT_EQ(study->series.size(), 1u);
    EXPECT_EQ(study->series[0].files.size(), 55u);
    EXPECT_EQ(study->series[0].slice_positions, 40u);
}

// The load's fraction, watched from another thread as a progress bar would: it only rises, stays
// in the range the caller gave and ends at its top; a single series' reconstruction leaves the
// fraction to its caller.
TEST(LoadStudy, FractionRisesWithinTheCallersRange) {
    MixedFolder f;
    progress::Progress progress;
    progress.set_base(0.5f, 0.25f);
    std::atomic<bool> done{false};
    std::vector<float> seen;
    std::thread watch([&] {
        while (!done.load() && seen.size() < 1'000'000) {
            seen.push_back(progress.fraction());
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    auto study = load_directory(f.dir.path(), progress);
    done = true;
    watch.join();
    ASSERT_TRUE(study) << study.error().chain();
    seen.push_back(progress.fraction());
    EXPECT_FLOAT_EQ(seen.back(), 0.75f);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_GE(seen[i], 0.5f) << i;
        ASSERT_LE(seen[i], 0.75f) << i;
        if (i > 0) {
            ASSERT_GE(seen[i], seen[i - 1]) << i;
        }
    }

    progress::Progress alone;
    alone.set_base(0.2f, 0.1f);
    ASSERT_TRUE(load_series_volume(study->series.front(), alone));
    EXPECT_EQ(alone.fraction(), 0.2f);
}

TEST(LoadStudyExt, OutputIsDeterministicAndIndependentOfFileNames) {
    MixedFolder f;
    const std::string first = qrv_dev("load " + testing::quoted(f.dir.path()));
    for (int run = 0; run < 4; ++run) EXPECT_EQ(qrv_dev("load " + testing::quoted(f.dir.path())), first);
    // Rename the slices so that the walk and path order change (the text files keep their names:
    // the warning about them names them).
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(f.dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("CT_", 0) == 0 || n.rfind("small_", 0) == 0) names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    std::shuffle(names.begin(), names.end(), std::mt19937(5));
    for (std::size_t i = 0; i < names.size(); ++i) fs::rename(names[i], f.dir.path() / fmt::format("{:03d}_x", i));
    EXPECT_EQ(qrv_dev("load " + testing::quoted(f.dir.path())), first);
}

TEST(LoadStudy, ObjectsWithoutImages) {
    TempDir dir;
    copy_phantom(dir.path(), {"RS_synth.dcm", "RP_synth.dcm"});
    progress::Progress progress;
    auto study = load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_TRUE(study->series.empty());
    EXPECT_TRUE(study->volume->voxels.empty());
    EXPECT_EQ(study->volume->dims, (std::array<std::size_t, 3>{0, 0, 0}));
    EXPECT_EQ(study->window, (std::pair<float, float>{40.0f, 400.0f}));
    ASSERT_FALSE(study->warnings.empty());
    EXPECT_EQ(study->warnings.front(),
              "No image series with slice positions - nothing to reconstruct a volume from. Everything else in the "
              "selection was loaded; single images are under Planar images.");
    EXPECT_EQ(study->structure_sets.size(), 1u);
    EXPECT_EQ(study->plans.size(), 1u);
    // No frame-of-reference warning without a volume.
    EXPECT_EQ(study->warnings.size(), 1u);
}

TEST(LoadStudy, ErrorsAndLinkLoops) {
    progress::Progress progress;
    EXPECT_EQ(load_files({}, "x", progress).error().chain(), "No files to open");
    TempDir empty;
    fs::create_directories(empty.path() / "a" / "b");
    EXPECT_EQ(load_directory(empty.path(), progress).error().chain(),
              fmt::format("No files found in {}", empty.path().string()));
    TempDir text;
    text_files(text.path(), 2);
    // The refusal says why the first file was not read.
    const std::string refused = load_directory(text.path(), progress).error().chain();
    EXPECT_TRUE(
        refused.starts_with(fmt::format("No DICOM files found in {} ({}/", text.path().string(), text.path().string())))
        << refused;
    // and, since an error carries no warnings, names every file it left out.
    EXPECT_TRUE(
        refused.ends_with("has no DICOM file header and does not begin with a readable data set element): 2 "
                          "file(s) were not readable as DICOM and were skipped (notes_0.txt, notes_1.txt)"))
        << refused;

    TempDir loop;
    fs::create_directories(loop.path() / "ct");
    copy_ct(loop.path() / "ct");
    fs::create_directory_symlink(loop.path(), loop.path() / "ct" / "back");
    auto study = load_directory(loop.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_EQ(study->series.size(), 1u);
    EXPECT_EQ(study->series[0].files.size(), 40u);
}

// A folder that is not one: its own sentence rather than "No files found".
TEST(LoadStudy, PathsThatAreNotFolders) {
    progress::Progress progress;
    TempDir dir;
    const fs::path missing = dir / "nowhere";
    auto r = load_directory(missing, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), fmt::format("{} does not exist", missing.string()));
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    fs::copy_file(testing::phantom() / "CT_000.dcm", dir / "CT_000.dcm");
    r = load_directory(dir / "CT_000.dcm", progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), fmt::format("{} is a file, not a folder", (dir / "CT_000.dcm").string()));
}

// Files of several patients load together with a warning naming each patient once, and every
// warning about a file names it by its path below the folder.
TEST(LoadStudy, SeveralPatientsAndFilesInSubFolders) {
    TempDir dir;
    copy_ct(dir.path());
    for (const char* sub : {"a", "b", "c"}) {
        fs::create_directories(dir / sub);
        fs::copy_file(testing::phantom() / "RS_synth.dcm", dir / sub / "RS.dcm");
    }
    // Each structure set drawn on another frame of reference, so each earns the same warning.
    auto restamp = [](const fs::path& p, const char* id, const char* name) {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(p.c_str()).good());
        DcmDataset& ds = *ff.getDataset();
        ds.putAndInsertString(DCM_PatientID, id);
        ds.putAndInsertString(DCM_PatientName, name);
        DcmItem* frame = nullptr;
        ASSERT_TRUE(ds.findAndGetSequenceItem(DCM_ReferencedFrameOfReferenceSequence, frame, 0).good());
        frame->putAndInsertString(DCM_FrameOfReferenceUID, "1.2.826.0.1.3680043.8.498.999");
        ASSERT_TRUE(ff.saveFile(p.c_str(), EXS_LittleEndianExplicit).good());
    };
    restamp(dir / "a" / "RS.dcm", "THIRD-3", "Third^Patient");
    restamp(dir / "b" / "RS.dcm", "RTTEST001", "PHANTOM^RT");
    restamp(dir / "c" / "RS.dcm", "OTHER-2", "Other^Patient");
    progress::Progress progress;
    auto study = load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_EQ(study->meta.patient_id, "RTTEST001");  // the first file in path order with an ID
    EXPECT_EQ(study->structure_sets.size(), 3u);
    const std::string joined = fmt::format("{}", fmt::join(study->warnings, "\n"));
    EXPECT_EQ(std::count(study->warnings.begin(), study->warnings.end(),
                         "the folder holds files of 3 patients (RTTEST001, THIRD-3, OTHER-2); showing PHANTOM^RT "
                         "(RTTEST001)"),
              1)
        << joined;
    for (const char* sub : {"a", "b", "c"})
        EXPECT_EQ(
            std::count(study->warnings.begin(), study->warnings.end(),
                       fmt::format("RTSTRUCT {}/RS.dcm frame of reference differs from the image volume - contours "
                                   "may be misaligned",
                                   sub)),
            1)
            << joined;

    // One patient: no such warning.
    TempDir one;
    copy_ct(one.path());
    copy_phantom(one.path(), {"RS_synth.dcm"});
    auto single = load_directory(one.path(), progress);
    ASSERT_TRUE(single);
    for (const auto& w : single->warnings) EXPECT_EQ(w.find("patients"), std::string::npos) << w;
}

// An allocation failure while reading one object costs a warning, not the load.
TEST(LoadStudy, OutOfMemoryInOneObjectIsAWarning) {
    std::vector<std::string> warnings;
    progress::Progress progress;
    const std::vector<fs::path> paths = {"/d/one.dcm", "/d/sub/two.dcm", "/d/three.dcm"};
    std::vector<fs::path> kept;
    auto got = parse_group<int>(
        paths, "RTDOSE", "Parsing",
        [](const fs::path& p) -> Result<int> {
            if (p.filename() == "two.dcm") throw std::bad_alloc();
            return static_cast<int>(p.string().size());
        },
        warnings, progress, "/d", &kept);
    EXPECT_EQ(got, (std::vector<int>{10, 12}));
    EXPECT_EQ(kept, (std::vector<fs::path>{"/d/one.dcm", "/d/three.dcm"}));
    EXPECT_EQ(warnings,
              std::vector<std::string>{"RTDOSE sub/two.dcm load failed: not enough memory to read /d/sub/two.dcm"});
}

// Each failure of a group is recorded as its warning names it; a reader that takes a sink gets
// one per file whose fractions add up, over the group, to the share `moved` sees rise to 1, and
// whose cancel is the load's.
TEST(LoadStudy, AGroupRecordsItsFailuresAndSumsItsReadersProgress) {
    std::vector<std::string> warnings;
    std::vector<FailedObject> failed;
    std::vector<float> moved;
    progress::Progress progress;
    const std::vector<fs::path> paths = {"/d/one.dcm", "/d/sub/two.dcm", "/d/three.dcm", "/d/four.dcm"};
    std::atomic<int> saw_cancel{0};
    std::mutex order;
    auto got = parse_group<int>(
        paths, "RTSTRUCT", "Parsing",
        [&](const fs::path& p, progress::ProgressSink& sink) -> Result<int> {
            if (p.filename() == "two.dcm") return fail("no contours here");
            sink.report("ignored", 0.5f);
            sink.report({}, 0.25f);  // a fraction that goes back is not counted again
            sink.report({}, 1.0f);
            if (sink.cancelled()) ++saw_cancel;
            return static_cast<int>(p.string().size());
        },
        warnings, progress, "/d", nullptr, &failed,
        [&](float f) {
            const std::lock_guard lock(order);
            moved.push_back(f);
        });
    EXPECT_EQ(got, (std::vector<int>{10, 12, 11}));
    EXPECT_EQ(warnings, std::vector<std::string>{"RTSTRUCT sub/two.dcm load failed: no contours here"});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, "/d/sub/two.dcm");
    EXPECT_EQ(failed[0].kind, "RTSTRUCT");
    EXPECT_EQ(failed[0].shown, "sub/two.dcm");
    EXPECT_EQ(failed[0].reason, "no contours here");
    // Three files read, each to its end: six rises, three quarters of the group.
    ASSERT_EQ(moved.size(), 6u);
    EXPECT_TRUE(std::is_sorted(moved.begin(), moved.end()));
    EXPECT_FLOAT_EQ(moved.back(), 0.75f);
    EXPECT_EQ(saw_cancel, 0);
    EXPECT_EQ(progress.get(), "Parsing");

    // A cancel of the load that comes while a file is read reaches its reader's sink.
    progress::Progress cancelled;
    bool told = false;
    (void)parse_group<int>(
        {"/d/one.dcm"}, "RTSTRUCT", "Parsing",
        [&](const fs::path&, progress::ProgressSink& sink) -> Result<int> {
            const bool before = sink.cancelled();
            cancelled.cancel();
            told = !before && sink.cancelled();
            return 1;
        },
        warnings, cancelled);
    EXPECT_TRUE(told);
}

// Files and sub-folders the user may not read are named apart from files that are not DICOM
// (run as an unprivileged user, since the owner of the files could read them anyway).
TEST(LoadStudyExt, UnreadableFilesAndFoldersAreCountedApart) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    copy_ct(dir.path());
    text_files(dir.path(), 2);
    fs::create_directories(dir / "locked");
    fs::copy_file(testing::phantom() / "RS_synth.dcm", dir / "locked" / "RS.dcm");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    for (const char* n : {"CT_000.dcm", "CT_001.dcm", "notes_0.txt"})
        fs::permissions(dir / n, fs::perms::owner_read | fs::perms::owner_write);
    auto r =
        testing::run_command(fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups {} load {} 2>/dev/null",
                                         qrv::testing::dev_exe(), testing::quoted(dir.path())));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.output;
    EXPECT_EQ(j["warnings"][0], "folder locked could not be read (permission denied) - its files were skipped");
    EXPECT_EQ(j["warnings"][1], "1 file(s) were not readable as DICOM and were skipped (notes_1.txt)");
    EXPECT_EQ(j["warnings"][2],
              "3 file(s) could not be opened: permission denied (CT_000.dcm, CT_001.dcm, notes_0.txt)");
    EXPECT_EQ(j["series"][0]["files"], 38);
}

// A folder of CT slices beside one entry of each kind a load leaves out: each is named with what
// it is, by the library, by `qrv-dev load`, `series` and `tags` in child processes, and none of
// them blocks on a special file.
TEST(LoadStudy, EveryEntryLeftOutIsNamedWithWhy) {
    TempDir dir;
    const fs::path d = fs::canonical(dir.path());
    copy_ct(d);
    std::ofstream(d / "notes.txt") << "not DICOM at all, only words\n";
    std::ofstream(d / "empty.dcm").flush();
    std::ofstream(d / "one.dcm") << "x";
    fs::copy_file(testing::phantom() / "RS_synth.dcm", d / "cut.dcm");
    fs::resize_file(d / "cut.dcm", fs::file_size(d / "cut.dcm") / 2);  // a header cut short
    ASSERT_EQ(::mkfifo((d / "pipe.dcm").c_str(), 0600), 0);
    {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        const std::string where = (d / "sock.dcm").string();
        ASSERT_LT(where.size(), sizeof at.sun_path);
        std::copy(where.begin(), where.end(), at.sun_path);
        ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ::close(sock);
    }
    fs::create_symlink("/dev/null", d / "null.dcm");
    fs::create_symlink("nowhere.dcm", d / "dangling.dcm");
    fs::create_symlink("loop.dcm", d / "loop.dcm");
    fs::create_directories(d / "sub");
    fs::create_symlink("..", d / "sub" / "up");

    struct Case {
        const char* name;
        const char* kind;
        const char* reason;  // the reason, or its beginning for a damaged file
    };
    const Case cases[] = {
        {"cut.dcm", "damaged", "the file is truncated at byte "},
        {"dangling.dcm", "link", "a link that leads nowhere"},
        {"empty.dcm", "too_short", "empty"},
        {"loop.dcm", "link", "a link that leads round a loop of links"},
        {"notes.txt", "not_dicom", "not readable as DICOM"},
        {"null.dcm", "special", "a link to a character device"},
        {"one.dcm", "too_short", "1 byte"},
        {"pipe.dcm", "special", "a FIFO (named pipe)"},
        {"sock.dcm", "special", "a socket"},
        {"sub/up", "repeat", "a link to a folder read already, as the folder itself"},
    };
    const auto check = [&](const nlohmann::json& skipped, const std::string& front) {
        ASSERT_TRUE(skipped.is_array()) << front;
        ASSERT_EQ(skipped.size(), std::size(cases)) << front << ": " << skipped.dump();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            EXPECT_EQ(skipped[i]["file"], (d / c.name).string()) << front;
            EXPECT_EQ(skipped[i]["kind"], c.kind) << front << ": " << c.name;
            EXPECT_TRUE(skipped[i]["reason"].get<std::string>().starts_with(c.reason))
                << front << ": " << c.name << ": " << skipped[i]["reason"];
        }
    };

    // The library: every entry in `skipped`, and each named in a warning beside its count.
    progress::Progress progress;
    auto study = load_directory(d, progress);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_EQ(study->series.at(0).files.size(), 40u);
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& k : study->skipped)
        listed.push_back({{"file", k.path.string()}, {"kind", skip_kind_name(k.kind)}, {"reason", k.reason}});
    check(listed, "library");
    const std::string said = fmt::format("{}", fmt::join(study->warnings, " | "));
    for (const char* w :
         {"4 file(s) were not readable as DICOM and were skipped (cut.dcm: the file is truncated at byte ",
          "empty.dcm: empty, notes.txt, one.dcm: 1 byte)",
          "3 special file(s) were not read, as reading one may block (null.dcm: a link to a character device, "
          "pipe.dcm: a FIFO (named pipe), sock.dcm: a socket)",
          "2 link(s) could not be followed and were skipped (dangling.dcm: a link that leads nowhere, loop.dcm: a "
          "link that leads round a loop of links)",
          "1 folder(s) met again through links were not read again (sub/up: a link to a folder read already, as the "
          "folder itself)"})
        EXPECT_NE(said.find(w), std::string::npos) << w << "\nnot in: " << said;

    // The same files given one by one (all but the folder) are named alike.
    std::vector<fs::path> given;
    for (const Case& c : cases)
        if (std::string_view(c.kind) != "repeat") given.push_back(d / c.name);
    given.push_back(d / "CT_000.dcm");
    auto chosen = load_files(given, "selected files", progress);
    ASSERT_TRUE(chosen) << chosen.error().chain();
    ASSERT_EQ(chosen->skipped.size(), given.size() - 1);
    for (std::size_t i = 0; i + 1 < given.size(); ++i) {
        EXPECT_EQ(skip_kind_name(chosen->skipped[i].kind), cases[i].kind) << cases[i].name;
        EXPECT_TRUE(chosen->skipped[i].reason.starts_with(cases[i].reason)) << chosen->skipped[i].reason;
    }

    // The command line, in child processes that a blocking read would keep past the timeout.
    for (const char* command : {"load", "series"}) {
        const auto r = testing::run_command(
            fmt::format("timeout 60 {} {} {} 2>/dev/null", qrv::testing::dev_exe(), command, testing::quoted(d)));
        ASSERT_EQ(r.status, 0) << command << ": " << r.output;
        const auto j = nlohmann::json::parse(r.output, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.output;
        check(j["skipped"], command);
    }
    for (const Case& c : cases) {
        if (std::string_view(c.kind) == "repeat") continue;
        const auto r = testing::run_command(
            fmt::format("timeout 60 {} tags {} PatientName", qrv::testing::dev_exe(), testing::quoted(d / c.name)));
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find((d / c.name).string()), std::string::npos) << r.output;
        const std::string_view kind = c.kind;
        if (kind == "too_short" || kind == "special" || kind == "link") {
            EXPECT_NE(r.output.find(c.reason), std::string::npos) << c.name << ": " << r.output;
        }
    }
}

// `qrv-dev load DIR --progress` in a child process pinned to one CPU, its progress lines read as
// they come; with `cancel_at`, SIGINT is sent once a line's fraction reaches it. The lines, and
// the exit status.
struct ProgressRun {
    std::vector<nlohmann::json> lines;
    int status = -1;
};
ProgressRun load_with_progress(const fs::path& dir, std::optional<float> cancel_at) {
    ProgressRun out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return out;
    const std::string dev = qrv::testing::dev_exe();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(fds[1], 2);
        ::execlp("taskset", "taskset", "-c", "0", dev.c_str(), "load", dir.c_str(), "--progress", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string pending;
    bool sent = false;
    const auto t0 = std::chrono::steady_clock::now();
    for (char buf[4096];;) {
        pollfd p{fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() - t0 > std::chrono::minutes(2) || ::poll(&p, 1, 1000) < 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
            auto j = nlohmann::json::parse(pending.substr(0, at), nullptr, false);
            if (j.is_discarded() || !j.contains("cpu_s")) continue;  // the run's own error line
            if (cancel_at && !sent && j.contains("progress") && j["progress"].get<float>() >= *cancel_at) {
                ::kill(pid, SIGINT);
                sent = true;
            }
            out.lines.push_back(std::move(j));
        }
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A load cancelled part-way: it exits 1 having reported the cancel and its end, and the CPU time
// from the one to the other stays under `bound` seconds.
void expect_cancelled_within(const ProgressRun& cut, double bound) {
    EXPECT_EQ(cut.status, 1);
    const auto cancel =
        std::find_if(cut.lines.begin(), cut.lines.end(), [](const nlohmann::json& j) { return j.contains("cancel"); });
    ASSERT_NE(cancel, cut.lines.end());
    ASSERT_TRUE(cut.lines.back().contains("end"));
    const double stop = cut.lines.back()["cpu_s"].get<double>() - (*cancel)["cpu_s"].get<double>();
    fmt::print("cancel to end: {:.3f} s of CPU\n", stop);
    EXPECT_LT(stop, bound);
}

// A large folder (20,000 slices in 40 series) loaded on one CPU, so that its loops last: the
// largest gap between two progress reports, in the child's own CPU time, stays under a second,
// and a cancel sent midway ends the run as cancelled within a second of CPU.
TEST(LoadStudyExt, ProgressAndCancelReachEveryLoopOfALargeLoad) {
    TempDir dir;
    const fs::path d = dir.path();
    constexpr int kSeries = 40, kSlices = 500;
    std::atomic<int> failed{0};
    // A series a worker: the toolkit's data sets are not to be shared between threads.
    par::for_each_index(kSeries, [&](std::size_t s) {
        const fs::path folder = d / fmt::format("s{:02}", s);
        fs::create_directories(folder);
        DcmFileFormat f;
        if (f.loadFile((testing::phantom() / "CT_000.dcm").c_str()).bad()) ++failed;
        DcmDataset& ds = *f.getDataset();
        ds.putAndInsertUint16(DCM_Rows, 8);
        ds.putAndInsertUint16(DCM_Columns, 8);
        const std::vector<Uint16> px(64, 1000);
        ds.putAndInsertUint16Array(DCM_PixelData, px.data(), px.size());
        ds.putAndInsertString(DCM_SeriesInstanceUID, fmt::format("1.2.826.0.1.3680043.10.77.{}", s + 1).c_str());
        for (int k = 0; k < kSlices; ++k) {
            ds.putAndInsertString(DCM_SOPInstanceUID,
                                  fmt::format("1.2.826.0.1.3680043.10.77.{}.{}", s + 1, k + 1).c_str());
            ds.putAndInsertString(DCM_ImagePositionPatient, fmt::format("0\\0\\{}", 2.5 * k).c_str());
            if (f.saveFile((folder / fmt::format("CT_{:04}.dcm", k)).c_str(), EXS_LittleEndianExplicit).bad()) ++failed;
        }
    });
    ASSERT_EQ(failed, 0);

    // The gaps between reports, the start and the end included.
    const auto widest = [](const std::vector<nlohmann::json>& lines, std::size_t from, std::size_t to) {
        std::pair<double, std::string> w{0.0, ""};
        for (std::size_t i = from + 1; i <= to && i < lines.size(); ++i) {
            const double gap = lines[i]["cpu_s"].get<double>() - lines[i - 1]["cpu_s"].get<double>();
            if (gap > w.first) w = {gap, fmt::format("{} -> {}", lines[i - 1].dump(), lines[i].dump())};
        }
        return w;
    };
    const ProgressRun whole = load_with_progress(d, std::nullopt);
    ASSERT_EQ(whole.status, 0);
    ASSERT_GE(whole.lines.size(), 3u);
    EXPECT_TRUE(whole.lines.back().contains("end"));
    EXPECT_GE(whole.lines[whole.lines.size() - 2]["progress"].get<float>(), 1.0f);
    const auto [gap, where] = widest(whole.lines, 0, whole.lines.size() - 1);
    fmt::print("load of {} files: {:.2f} s of CPU, {} reports, widest gap {:.3f} s\n", kSeries * kSlices,
               whole.lines.back()["cpu_s"].get<double>(), whole.lines.size(), gap);
    // Under a second, and (so that the check bites on a folder that loads this fast) under a
    // quarter of the whole run: no loop of the load runs unreported for long.
    const double whole_cpu = whole.lines.back()["cpu_s"].get<double>() - whole.lines.front()["cpu_s"].get<double>();
    EXPECT_LT(gap, std::min(1.0, 0.25 * whole_cpu)) << where;

    expect_cancelled_within(load_with_progress(d, 0.2f), 1.0);
}

// One large structure set (4 ROIs of 15,000 contours, 55 MB) loaded on one CPU: its read reports
// the object stage's rising share with no gap of over a quarter of the run, and a cancel sent once
// that share moves (past 0.91: nothing else reports there) ends the run as cancelled after a small
// share of what the whole load costs.
TEST(LoadStudyExt, ALargeStructureSetReportsProgressAndAnswersACancel) {
    TempDir dir;
    testing::write_big_structure_set(dir / "RS_big.dcm", 4, 15000, 64);
    const ProgressRun whole = load_with_progress(dir.path(), std::nullopt);
    ASSERT_EQ(whole.status, 0);
    ASSERT_GE(whole.lines.size(), 3u);
    const double whole_cpu = whole.lines.back()["cpu_s"].get<double>() - whole.lines.front()["cpu_s"].get<double>();
    std::size_t in_objects = 0;
    double gap = 0.0;
    for (std::size_t i = 1; i < whole.lines.size(); ++i) {
        gap = std::max(gap, whole.lines[i]["cpu_s"].get<double>() - whole.lines[i - 1]["cpu_s"].get<double>());
        if (whole.lines[i].contains("progress")) {
            const float f = whole.lines[i]["progress"].get<float>();
            in_objects += f > 0.905f && f < 0.995f;
        }
    }
    fmt::print("load of one structure set: {:.2f} s of CPU, {} reports in its read, widest gap {:.3f} s\n", whole_cpu,
               in_objects, gap);
    EXPECT_GE(in_objects, 20u);
    EXPECT_LT(gap, std::min(testing::budget(1.0), 0.25 * whole_cpu));

    expect_cancelled_within(load_with_progress(dir.path(), 0.91f), std::min(testing::budget(1.0), 0.25 * whole_cpu));
}

// The pixel data a header declares against the file's size: a slice or dose cut inside its
// pixels is named with the bytes its pixels need (the length the toolkit reads from the whole
// file), and whole files, files without pixels and compressed pixels never are.
TEST(LoadStudy, PixelsCutShortAreNamedFromTheHeader) {
    TempDir dir;
    const fs::path d = dir.path();
    const auto pixel_bytes = [](const fs::path& whole) -> std::uint64_t {
        DcmFileFormat f;
        if (f.loadFile(whole.c_str()).bad()) return 0;
        DcmElement* e = nullptr;
        if (f.getDataset()->findAndGetElement(DCM_PixelData, e).bad() || e == nullptr) return 0;
        return e->getLength();
    };
    const auto cut = [&](const char* from, const char* name, std::uintmax_t drop) {
        fs::copy_file(testing::phantom() / from, d / name);
        if (drop > 0) fs::resize_file(d / name, fs::file_size(d / name) - drop);
        return d / name;
    };
    struct Case {
        fs::path file;
        std::uint64_t needs;  // 0: not named
    };
    const std::uint64_t ct = pixel_bytes(testing::phantom() / "CT_000.dcm");
    const std::uint64_t rd = pixel_bytes(testing::phantom() / "RD_synth.dcm");
    ASSERT_GT(ct, 0u);
    ASSERT_GT(rd, 0u);
    std::vector<Case> cases = {
        {cut("CT_000.dcm", "ct_whole.dcm", 0), 0},          {cut("CT_000.dcm", "ct_last_bytes.dcm", 2), ct},
        {cut("CT_000.dcm", "ct_half.dcm", ct / 2), ct},     {cut("RD_synth.dcm", "rd_whole.dcm", 0), 0},
        {cut("RD_synth.dcm", "rd_frames.dcm", rd / 3), rd}, {cut("RS_synth.dcm", "rs_cut.dcm", 1000), 0},
    };
    std::ofstream(d / "notes.txt") << "not DICOM at all, only words\n";
    cases.push_back({d / "notes.txt", 0});
    if (std::system("command -v dcmcjpls >/dev/null 2>&1") == 0) {
        ASSERT_EQ(std::system(fmt::format("dcmcjpls {} {}", testing::quoted(testing::phantom() / "CT_000.dcm"),
                                          testing::quoted(d / "ls.dcm"))
                                  .c_str()),
                  0);
        fs::resize_file(d / "ls.dcm", fs::file_size(d / "ls.dcm") - 100);
        cases.push_back({d / "ls.dcm", 0});  // compressed: its length says nothing of its pixels
    }
    for (const Case& c : cases) {
        const auto said = pixels_cut_short(c.file);
        if (c.needs == 0) {
            EXPECT_FALSE(said) << c.file.filename() << ": " << *said;
        } else {
            ASSERT_TRUE(said) << c.file.filename();
            EXPECT_TRUE(said->starts_with(fmt::format("its pixel data needs {} bytes, and the file ends ", c.needs)))
                << *said;
        }
    }
}

// On every file written by other software (the real folders and pydicom's test files, 4:2:2
// colour among them), the check names only MR_truncated.dcm, whose pixels pydicom refuses for the
// same shortfall (8130 of 8192 bytes).
TEST(LoadStudyExt, PixelsCutShortOnRealFiles) {
    const fs::path pydicom_files = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
    ASSERT_TRUE(fs::is_directory(pydicom_files)) << "pydicom's test files are absent";
    std::vector<std::string> named;
    std::size_t files = 0;
    for (const fs::path& root : {fs::path(qrv::testing::real_data_dir()), pydicom_files}) {
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            ++files;
            if (auto why = pixels_cut_short(e.path())) named.push_back(e.path().filename().string() + ": " + *why);
        }
    }
    EXPECT_GT(files, 500u);
    EXPECT_EQ(named, std::vector<std::string>{"MR_truncated.dcm: its pixel data needs 8192 bytes, and the file ends "
                                              "8130 bytes after its header"});
}

TEST(LoadStudy, DamagedDoseBecomesAWarning) {
    TempDir dir;
    for (const char* n : {"RD_a.dcm", "RD_b.dcm", "RD_c.dcm"})
        fs::copy_file(testing::phantom() / "RD_synth.dcm", dir.path() / n);
    fs::resize_file(dir.path() / "RD_b.dcm", fs::file_size(dir.path() / "RD_b.dcm") / 2);
    copy_ct(dir.path());
    progress::Progress progress;
    auto study = load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_EQ(study->doses.size(), 2u);
    const std::string prefix =
        fmt::format("RTDOSE RD_b.dcm load failed: open RTDOSE {}: ", (dir.path() / "RD_b.dcm").string());
    ASSERT_EQ(std::count_if(study->warnings.begin(), study->warnings.end(),
                            [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }),
              1)
        << fmt::format("{}", fmt::join(study->warnings, "\n"));
}

TEST(LoadStudy, FourDGroupsAndMergeTwice) {
    TempDir dir;
    const auto fx = testing::make_4d_ct(dir.path(), 10, true);
    progress::Progress progress;
    auto study = load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    ASSERT_EQ(study->series.size(), 12u);
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    const auto& g = study->fourd_groups[0];
    EXPECT_EQ(g.name, "4DCT - CT (10 phases + 2)");
    ASSERT_EQ(g.members.size(), 12u);
    EXPECT_EQ(g.members[0].label, "0%");
    EXPECT_EQ(g.members[9].label, "90%");
    EXPECT_EQ(g.members[10].label, "AVG");
    EXPECT_EQ(g.members[11].label, "MIP");
    EXPECT_EQ(g.members[3].series_uid, fx.series_uids[3]);

    // Merging the same folder again adds nothing and says so.
    auto again = load_directory(dir.path(), progress);
    ASSERT_TRUE(again);
    const auto before_volume = study->volume;
    const auto before_groups = study->fourd_groups;
    const std::size_t warnings_before = study->warnings.size();
    auto notices = merge_study(*study, std::move(*again));
    EXPECT_EQ(notices, std::vector<std::string>{"12 series were already present and were not added again"});
    EXPECT_EQ(study->series.size(), 12u);
    EXPECT_EQ(study->volume, before_volume);
    EXPECT_EQ(study->fourd_groups, before_groups);
    EXPECT_EQ(study->warnings.size(), 2 * warnings_before);
}

// A cancel stops the load wherever it is seen: before the walk, from inside it (before any
// header is read), while the headers are read and once the volume's slices are being decoded.
// Each time the load fails with an error of the cancelled kind. (The two cancels from a watcher
// thread race the load: on a busy machine the load may finish before the watcher runs, which is
// no fault, so those cases are tried again, up to ten times, until a cancel lands.)
TEST(LoadStudy, ACancelledLoadStopsWithACancelledError) {
    TempDir dir;
    testing::make_4d_ct(dir.path(), 10, false);
    enum class When { Before, InTheWalk, HeadersBegun, VolumeBegun };
    const struct {
        When when;
        const char* what;
    } cases[] = {{When::Before, "before the call"},
                 {When::InTheWalk, "from the walk"},
                 {When::HeadersBegun, "once headers are read"},
                 {When::VolumeBegun, "once the volume's slices are decoded"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool raced = c.when == When::HeadersBegun || c.when == When::VolumeBegun;
        for (int attempt = 0;; ++attempt) {
            progress::Progress progress;
            if (c.when == When::Before) progress.cancel();
            // A watcher that cancels as soon as the fraction passes the start of the stage.
            std::atomic<bool> done{false};
            std::thread watch;
            if (raced) {
                const float start = c.when == When::HeadersBegun ? 0.0f : 0.4f;
                watch = std::thread([&, start] {
                    while (!done.load() && !(progress.fraction() > start)) std::this_thread::yield();
                    progress.cancel();
                });
            }
            const PruneWalk prune = [&](std::vector<dirwalk::Entry>&) {
                if (c.when == When::InTheWalk) progress.cancel();
                return std::vector<std::string>{};
            };
            auto study = load_directory(dir.path(), progress, prune);
            done = true;
            if (watch.joinable()) watch.join();
            if (study && raced && attempt < 9) continue;  // the load won the race: try again
            ASSERT_FALSE(study) << "after " << attempt + 1 << " tries";
            EXPECT_TRUE(is_cancelled(study.error())) << study.error().chain();
            EXPECT_EQ(study.error().chain(), "cancelled");
            // Cancelled before any header: none was counted.
            if (c.when == When::Before || c.when == When::InTheWalk) {
                EXPECT_EQ(progress.fraction(), 0.0f);
            }
            break;
        }
    }

    // A series reconstructed on its own sees the cancel too.
    progress::Progress first;
    auto study = load_directory(dir.path(), first);
    ASSERT_TRUE(study) << study.error().chain();
    progress::Progress cancelled;
    cancelled.cancel();
    auto volume = load_series_volume(study->series.front(), cancelled);
    ASSERT_FALSE(volume);
    EXPECT_TRUE(is_cancelled(volume.error())) << volume.error().chain();
}

TEST(MergeStudy, DuplicateRules) {
    LoadedStudy cur, in;
    SeriesInfo s;
    s.series_instance_uid = "A";
    in.series = {s, s};  // a repeat within the incoming study is dropped and counted
    rtplan::PlanInfo p;  // plans without SOP Instance UID are always appended
    cur.plans = {p};
    in.plans = {p};
    rtstruct::StructureSet a;
    a.file_name = "rs.dcm";
    cur.structure_sets = {a};
    rtstruct::StructureSet same_name = a, other_uid = a;
    other_uid.sop_instance_uid = "9";
    in.structure_sets = {same_name, other_uid};
    rtdose::DoseGrid d;
    d.sop_instance_uid = "1";
    d.max_dose = 60.0f;
    cur.doses = {d};
    d.sop_instance_uid = "2";  // not compared
    in.doses = {d};
    fourd::FourDGroup manual;
    manual.manual = true;
    manual.members = {{"A", "t1", std::nullopt, fourd::Role::Phase}};
    in.fourd_groups = {manual};
    cur.window = {10.0f, 20.0f};
    in.window = {1.0f, 2.0f};
    cur.skipped = {{"/a/notes.txt", SkipKind::NotDicom, "not readable as DICOM", "notes.txt"}};
    in.skipped = {{"/b/cut.dcm", SkipKind::Damaged, "the file is truncated", "cut.dcm"}};
    in.failed_objects = {{"/b/RD.dcm", "RTDOSE", "RD.dcm", "cut short"}};
    auto notices = merge_study(cur, std::move(in));
    // What either load left out stays on record.
    ASSERT_EQ(cur.skipped.size(), 2u);
    EXPECT_EQ(cur.skipped[1].shown, "cut.dcm");
    ASSERT_EQ(cur.failed_objects.size(), 1u);
    EXPECT_EQ(cur.failed_objects[0].kind, "RTDOSE");
    EXPECT_EQ(notices, std::vector<std::string>{"1 series were already present and were not added again"});
    EXPECT_EQ(cur.series.size(), 1u);
    EXPECT_EQ(cur.plans.size(), 2u);
    EXPECT_EQ(cur.structure_sets.size(), 2u);
    EXPECT_EQ(cur.structure_sets[1].sop_instance_uid, "9");
    EXPECT_EQ(cur.doses.size(), 1u);
    ASSERT_EQ(cur.fourd_groups.size(), 1u);  // kept by refresh: manual, and its series is present
    EXPECT_EQ(cur.window, (std::pair<float, float>{10.0f, 20.0f}));
}

// Every folder of real files written by other software loads; its warnings are those recorded.
TEST(LoadStudyExt, RealFoldersLoadWithTheirWarnings) {
    const fs::path expected_path = fs::path(qrv::testing::source_dir()) / "tests/data/real_folder_warnings.json";
    nlohmann::ordered_json got;
    for (const char* name : {"dcmqi-seg", "dicom2nifti-mr-compressed", "dicompyler-core-example", "highdicom-seg-dx",
                             "pydicom-edgecases", "pydicom-rt", "rt-utils"}) {
        const fs::path dir = fs::path(qrv::testing::real_data_dir()) / name;
        progress::Progress progress;
        auto study = load_directory(dir, progress);
        ASSERT_TRUE(study) << name << ": " << study.error().chain();
        nlohmann::ordered_json w = nlohmann::ordered_json::array();
        for (std::string s : study->warnings) {
            for (std::size_t at; (at = s.find(dir.string())) != std::string::npos;)
                s.replace(at, dir.string().size(), "{dir}");
            w.push_back(s);
        }
        got[name] = w;
    }
    if (std::getenv("QRV_WRITE_EXPECTED")) std::ofstream(expected_path) << got.dump(2) << "\n";
    std::ifstream in(expected_path);
    ASSERT_TRUE(in) << expected_path;
    EXPECT_EQ(got, nlohmann::ordered_json::parse(in));
}

}  // namespace
}  // namespace qrv::loader

namespace qrv::loader {
namespace {

// DICOM texts need not be UTF-8: the driver prints such bytes as U+FFFD instead of failing.
TEST(LoadStudyExt, DriverPrintsTextsThatAreNotUtf8) {
    TempDir dir;
    copy_ct(dir.path());
    const fs::path rs = dir.path() / "RS.dcm";
    fs::copy_file(testing::phantom() / "RS_synth.dcm", rs);
    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(rs.c_str()).good());
    ff.loadAllDataIntoMemory();
    // Declared UTF-8, which the byte is not (in the Latin-1 the phantom declares it is an "é").
    ff.getDataset()->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    ff.getDataset()->putAndInsertString(DCM_StructureSetLabel, "Struct\xe9");
    ASSERT_TRUE(ff.saveFile(rs.c_str(), EXS_LittleEndianExplicit).good());
    for (const char* cmd : {"load", "object rtstruct"}) {
        const fs::path arg = std::string(cmd) == "load" ? dir.path() : rs;
        const std::string out = qrv_dev(fmt::format("{} {}", cmd, testing::quoted(arg)));
        EXPECT_NE(out.find("Struct\uFFFD"), std::string::npos) << cmd;
    }
}

}  // namespace
}  // namespace qrv::loader
