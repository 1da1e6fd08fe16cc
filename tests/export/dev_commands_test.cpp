// qrv-dev's export and anonymize commands, black-box from a shell.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirwalk.hpp"
#include "base/progress.hpp"
#include "export/anonymize.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

testing::CommandResult dev(const std::string& args) {
    return testing::run_command(std::string(qrv::testing::dev_exe()) + " " + args + " 2>/dev/null");
}

TEST(ExportDevCommands, ExportAndAnonymizeFromAShell) {
    testing::TempDir tmp;
    const std::string ph = testing::quoted(testing::phantom());
    auto ex = dev("export " + ph + " " + testing::quoted(tmp / "out") + " --uids new --layout flat");
    ASSERT_EQ(ex.status, 0) << ex.output;
    json j = json::parse(ex.output);
    EXPECT_EQ(j["files"], 43);
    EXPECT_EQ(dirwalk::files(tmp / "out")->size(), 43u);

    auto scan = dev("anonymize " + ph + " --scan");
    ASSERT_EQ(scan.status, 0) << scan.output;
    j = json::parse(scan.output);
    EXPECT_EQ(j["files"], 47);
    EXPECT_EQ(j["findings"][0]["keyword"], "PatientName");
    EXPECT_FALSE(j.contains("written"));

    auto an = dev("anonymize " + ph + " " + testing::quoted(tmp / "anon"));
    ASSERT_EQ(an.status, 0) << an.output;
    EXPECT_EQ(json::parse(an.output)["written"], 47);
    EXPECT_EQ(dirwalk::files(tmp / "anon")->size(), 47u);

    EXPECT_EQ(dev("export " + ph).status, 2);
    EXPECT_EQ(dev("export " + ph + " x --uids maybe").status, 2);
    EXPECT_EQ(dev("anonymize " + testing::quoted(tmp / "missing") + " --scan").status, 1);
}

// ---- an in-place anonymisation killed and run again ---------------------------------------------------

// Every entry below `dir` as the file system holds it (this program's temporaries included); a
// folder removed while it is listed is passed over.
std::vector<fs::path> raw_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code e2; it->is_regular_file(e2)) out.push_back(it->path());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies of the phantom, each with UIDs of its own, in one folder: a source whose export takes
// long enough to be cut short.
fs::path phantom_copies(const fs::path& root, int copies, std::string_view stem = "copy") {
    progress::Progress p;
    auto sc = anonymize::scan(testing::phantom(), p);
    EXPECT_TRUE(sc) << testing::error_text(sc);
    for (int k = 0; sc && k < copies; ++k) {
        anonymize::ApplyParams params;
        params.remove_private = false;
        params.mark_deidentified = false;
        params.out_folder = root / fmt::format("{}_{}", stem, k);
        auto n = anonymize::apply(sc->files, sc->root, params, p);
        EXPECT_TRUE(n) << testing::error_text(n);
    }
    return root;
}

// Where the child is killed: a state of the folder and of its journal, seen by polling.
enum class KillAt { JournalWritten, HalfTheTemporaries, Committing, HalfRenamed };

const char* name_of(KillAt k) {
    switch (k) {
        case KillAt::JournalWritten: return "journal written";
        case KillAt::HalfTheTemporaries: return "half the de-identified files written";
        case KillAt::Committing: return "commit begun";
        case KillAt::HalfRenamed: return "half the files renamed";
    }
    return "";
}

TEST(ExportDevCommands, InPlaceAnonymisationKilledThenRunAgain) {
    testing::TempDir tmp;
    // The source: eight copies of the phantom, each with UIDs of its own (a copy through the
    // anonymiser that renews only the UIDs), in folders named after the patient.
    const fs::path source = tmp / "source";
    phantom_copies(source, 8, "RTTEST001");
    const std::size_t total = raw_files(source).size();
    std::uintmax_t total_bytes = 0;
    for (const auto& f : raw_files(source)) total_bytes += fs::file_size(f);
    // Named by their UIDs, as some systems name their files.
    for (const auto& f : raw_files(source)) {
        auto ff = testing::load(f);
        fs::rename(f, f.parent_path() / (testing::str(*ff->getDataset(), DCM_SOPInstanceUID) + ".dcm"));
    }
    std::set<std::string> source_studies, source_series, source_uids;
    for (const auto& f : raw_files(source)) {
        auto ff = testing::load(f);
        source_studies.insert(testing::str(*ff->getDataset(), DCM_StudyInstanceUID));
        source_series.insert(testing::str(*ff->getDataset(), DCM_SeriesInstanceUID));
        source_uids.insert(testing::str(*ff->getDataset(), DCM_SOPInstanceUID));
    }
    ASSERT_EQ(source_studies.size(), 8u);
    const std::string alias = anonymize::patient_alias({"RTTEST001"});

    std::size_t kills = 0;
    for (KillAt at : {KillAt::JournalWritten, KillAt::HalfTheTemporaries, KillAt::Committing, KillAt::HalfRenamed}) {
        SCOPED_TRACE(name_of(at));
        const fs::path dir = tmp / "work";
        const fs::path journal = tmp / ".work.quorvia-anonymize-journal";
        const fs::path record = tmp / ".work.quorvia-anonymized";
        fs::remove_all(dir);
        fs::remove(record);  // the last kill point's: each kill point starts from a folder never anonymised
        fs::copy(source, dir, fs::copy_options::recursive);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(testing::dev_exe(), testing::dev_exe(), "anonymize", dir.c_str(), "--in-place", nullptr);
            ::_exit(127);
        }
        // Poll the state until the kill point or the child's own end.
        bool killed = false;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            bool reached = false;
            std::error_code ec;
            switch (at) {
                case KillAt::JournalWritten: reached = fs::exists(journal, ec); break;
                case KillAt::HalfTheTemporaries: {
                    // Half the bytes: small files are written to stage files beside the folder,
                    // the others to temporaries inside it.
                    std::uintmax_t written = 0;
                    for (const auto& f : raw_files(dir))
                        if (dirwalk::is_own_temp(f.filename().string())) written += fs::file_size(f, ec);
                    for (const auto& e : fs::directory_iterator(tmp.path(), ec))
                        if (e.path().filename().string().starts_with(".work.quorvia-anonymize-stage."))
                            written += e.file_size(ec);
                    reached = written >= total_bytes / 2;
                    break;
                }
                case KillAt::Committing: reached = slurp(journal).find("state\tcommit") != std::string::npos; break;
                case KillAt::HalfRenamed: {
                    std::size_t renamed = 0;
                    for (const auto& f : raw_files(dir))
                        renamed +=
                            !source_uids.contains(f.stem().string()) && !dirwalk::is_own_temp(f.filename().string())
                                ? 1
                                : 0;
                    reached = renamed >= total / 2;
                    break;
                }
            }
            if (reached) {
                ::kill(pid, SIGKILL);
                int status2 = 0;
                ::waitpid(pid, &status2, 0);
                killed = WIFSIGNALED(status2);
                break;
            }
        }
        std::printf("kill at %s: %s\n", name_of(at), killed ? "killed there" : "the run ended first");
        RecordProperty(name_of(at), killed ? "killed" : "ended first");
        // A run that ended before the kill was whole; running it again is a second anonymisation,
        // which this test does not judge.
        if (!killed) continue;
        ++kills;

        // On a busy machine the poll can see its state only after the run had ended its work (the
        // journal gone, the record written) and before it exited: the run was then whole, and the
        // next one refuses to de-identify it again unasked. Either way every file is de-identified
        // exactly once.
        const bool whole_before_kill = !fs::exists(journal) && fs::exists(record);
        auto again = dev("anonymize " + testing::quoted(dir) + " --in-place");
        if (whole_before_kill) {
            EXPECT_EQ(again.status, 1) << again.output;
            EXPECT_NE(again.output.find("was anonymised in place by an earlier run"), std::string::npos)
                << again.output;
        } else {
            ASSERT_EQ(again.status, 0) << again.output;
        }
        EXPECT_FALSE(fs::exists(journal));
        for (const auto& e : fs::directory_iterator(tmp.path()))  // nor a stage file
            EXPECT_FALSE(e.path().filename().string().starts_with(".work.quorvia-anonymize-stage.")) << e.path();
        std::set<std::string> studies, series;
        const auto files = raw_files(dir);
        EXPECT_EQ(files.size(), total);
        for (const auto& f : files) {
            EXPECT_FALSE(dirwalk::is_own_temp(f.filename().string())) << f;
            auto ff = testing::load(f);
            ASSERT_TRUE(ff) << f;
            DcmDataset& ds = *ff->getDataset();
            // De-identified once: the alias of the source's ID (twice would alias the alias).
            EXPECT_EQ(testing::str(ds, DCM_PatientID), alias) << f;
            EXPECT_EQ(testing::str(ds, DCM_PatientIdentityRemoved), "YES") << f;
            EXPECT_FALSE(source_uids.contains(testing::str(ds, DCM_SOPInstanceUID))) << f;
            EXPECT_FALSE(source_uids.contains(f.stem().string())) << f;  // named from the new identity
            studies.insert(testing::str(ds, DCM_StudyInstanceUID));
            series.insert(testing::str(ds, DCM_SeriesInstanceUID));
        }
        EXPECT_EQ(studies.size(), source_studies.size());
        EXPECT_EQ(series.size(), source_series.size());
        for (const auto& s : studies) EXPECT_FALSE(source_studies.contains(s));
    }
    EXPECT_GE(kills, 3u) << "the runs ended before most kill points: the folder is too small to cut them short";
}

struct Child {
    pid_t pid = -1;
    fs::path out, err;
    int status = -1;
};

Child start_dev(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    Child c{-1, out, err};
    c.pid = ::fork();
    if (c.pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) ::_exit(127);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        const std::string exe(qrv::testing::dev_exe());
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return c;
}

// ---- an export killed and run again ---------------------------------------------------------------------

// The staging folders of this program's exports directly in `dir`.
std::vector<fs::path> stagings(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".export.tmp-") != std::string::npos) out.push_back(e.path());
    return out;
}

// A command-line export killed while it writes leaves no file under a final name, only its marked
// staging folder; the next run (to another folder beside it) removes that folder, leaves a folder
// of the same form without the marker alone, and does not touch the staging of a run under way.
TEST(ExportDevCommands, AnExportKilledMidRunLeavesNoFinalFileAndTheNextRunTidiesUp) {
    testing::TempDir tmp;
    const fs::path source = phantom_copies(tmp / "source", 8);
    const fs::path outs = tmp / "outs";
    fs::create_directories(outs / ".mine.export.tmp-1-1");  // a user's folder of the same form
    std::ofstream(outs / ".mine.export.tmp-1-1" / "keep.txt") << "mine";
    const auto good = dev("export " + testing::quoted(source) + " " + testing::quoted(tmp / "whole"));
    ASSERT_EQ(good.status, 0) << good.output;
    const std::size_t total = json::parse(good.output)["files"];
    ASSERT_GE(total, 300u);

    // The staged files of the first export, once some are there.
    const auto staged_files = [&](const fs::path& dir) {
        std::size_t n = 0;
        for (const auto& s : stagings(dir))
            if (s.filename().string().starts_with(".first."))
                for (const auto& f : raw_files(s)) n += f.extension() == ".dcm" ? 1 : 0;
        return n;
    };
    Child first =
        start_dev({"export", source.string(), (outs / "first").string()}, tmp / "first.out", tmp / "first.err");
    ASSERT_GT(first.pid, 0);
    bool killed = false;
    for (;;) {
        int status = 0;
        if (::waitpid(first.pid, &status, WNOHANG) == first.pid) break;
        if (staged_files(outs) >= 20) {
            ::kill(first.pid, SIGKILL);
            ::waitpid(first.pid, &status, 0);
            killed = WIFSIGNALED(status);
            break;
        }
    }
    ASSERT_TRUE(killed) << "the export ended before the kill: the source is too small to cut it short";
    EXPECT_FALSE(fs::exists(outs / "first"));  // nothing under a final name
    ASSERT_EQ(stagings(outs).size(), 2u);       // the killed run's and the user's
    EXPECT_GE(staged_files(outs), 20u);

    // A second export removes the killed run's folder; a third one, started while the second is
    // under way, leaves the second's alone.
    Child second =
        start_dev({"export", source.string(), (outs / "second").string()}, tmp / "second.out", tmp / "second.err");
    ASSERT_GT(second.pid, 0);
    bool second_staging = false;
    for (;;) {
        int status = 0;
        if (::waitpid(second.pid, &status, WNOHANG) == second.pid) {
            second.status = status;
            break;
        }
        for (const auto& s : stagings(outs)) second_staging |= s.filename().string().starts_with(".second.");
        if (second_staging) break;
    }
    const auto third = dev("export " + testing::quoted(source) + " " + testing::quoted(outs / "third"));
    ASSERT_EQ(third.status, 0) << third.output;
    if (second.status == -1) {
        ASSERT_EQ(::waitpid(second.pid, &second.status, 0), second.pid);
    }
    std::printf("the second run was %s when the third began\n", second_staging ? "under way" : "over");
    ASSERT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << slurp(second.err);

    // The second run, the first to start after the kill, removed the killed run's folder.
    const json j = json::parse(slurp(second.out));
    bool noted = false;
    for (const auto& n : j["notes"])
        noted |= n.get<std::string>().find("removed 1 unfinished export folder(s)") != std::string::npos &&
                 n.get<std::string>().find(".first.export.tmp-") != std::string::npos;
    EXPECT_TRUE(noted) << j.dump(1);
    const auto left = stagings(outs);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), ".mine.export.tmp-1-1");
    EXPECT_EQ(slurp(left[0] / "keep.txt"), "mine");
    for (const char* name : {"second", "third"}) {
        SCOPED_TRACE(name);
        const auto files = raw_files(outs / name);
        EXPECT_EQ(files.size(), total);
        for (const auto& f : files) {
            EXPECT_FALSE(f.filename().string().starts_with(".")) << f;
            EXPECT_TRUE(testing::load(f)) << f;
        }
    }
}

// ---- one identity map per run --------------------------------------------------------------------------

// The identities and references of an exported folder, read by pydicom; nullopt when it is absent.
std::optional<json> identities(const std::string& command, const fs::path& a, const fs::path& b = {}) {
    const auto r = testing::run_command(
        "/usr/bin/python3 " +
        testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/identity_check.py") + " " + command +
        " " + testing::quoted(a) + (b.empty() ? std::string() : " " + testing::quoted(b)) + " 2>&1");
    if (r.status == 77) return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.output;
    if (command != "check") return json::object();
    return json::parse(r.output);
}

// Objects of other patients that reference the CT's patient's objects, a plan and three doses in a
// study of their own (the plan without a frame of reference), and objects and images sharing one
// SOP Instance UID, each exported with kept and with new UIDs: every object under its own patient,
// every reference resolving to a file of the export and every frame of reference to an image,
// under new UIDs no source UID left and no study split, and each cross-patient reference and
// shared UID named.
TEST(ExportDevCommands, EachObjectKeepsItsIdentityAndEveryReferenceResolves) {
    testing::TempDir tmp;
    struct Case {
        std::string make;
        std::map<std::string, std::string> patient;  // modality → patient ID written
        std::size_t notes_of_other_patients, notes_of_shared_uids;
    };
    const std::vector<Case> cases{
        {"make-cross",
         {{"CT", "RTTEST001"}, {"RTDOSE", "RTTEST001"}, {"RTSTRUCT", "OTHER003"}, {"RTPLAN", "OTHER002"}},
         3,
         0},
        {"make-split",
         {{"CT", "RTTEST001"}, {"RTDOSE", "RTTEST001"}, {"RTSTRUCT", "RTTEST001"}, {"RTPLAN", "RTTEST001"}},
         0,
         0},
        {"make-dup",
         {{"CT", "RTTEST001"}, {"RTDOSE", "RTTEST001"}, {"RTSTRUCT", "RTTEST001"}, {"RTPLAN", "RTTEST001"}},
         0,
         3},
    };
    for (const auto& c : cases) {
        const fs::path source = tmp / c.make;
        if (!identities(c.make, testing::phantom(), source)) GTEST_SKIP() << "python3-pydicom is not installed";
        const auto before = identities("check", source);
        ASSERT_TRUE(before);
        std::set<std::string> source_uids, source_studies;
        for (const auto& [name, f] : (*before)["files"].items()) {
            for (const char* k : {"sop", "series", "study", "frame"}) source_uids.insert(f[k].get<std::string>());
            source_studies.insert(f["study"].get<std::string>());
        }
        source_uids.erase("");
        for (const std::string mode : {"keep", "new"}) {
            SCOPED_TRACE(c.make + " --uids " + mode);
            const fs::path out = tmp / (c.make + "_" + mode);
            const auto ex = dev("export " + testing::quoted(source) + " " + testing::quoted(out) + " --uids " + mode);
            ASSERT_EQ(ex.status, 0) << ex.output;
            const json summary = json::parse(ex.output);
            std::size_t other_patients = 0, shared = 0;
            for (const auto& n : summary["notes"]) {
                const std::string t = n.get<std::string>();
                other_patients += t.find("which belongs to another patient") != std::string::npos ? 1 : 0;
                shared += t.find("carry one SOP Instance UID") != std::string::npos ||
                                  t.find("(one SOP Instance UID, the same bytes)") != std::string::npos
                              ? 1
                              : 0;
            }
            EXPECT_EQ(other_patients, c.notes_of_other_patients) << summary.dump(1);
            EXPECT_EQ(shared, c.notes_of_shared_uids) << summary.dump(1);
            const auto after = identities("check", out);
            ASSERT_TRUE(after);
            EXPECT_EQ((*after)["unresolved"], json::array()) << (*after)["unresolved"].dump(1);
            EXPECT_EQ((*after)["frames_without_image"], json::array()) << (*after)["frames_without_image"].dump(1);
            std::set<std::string> sops, studies;
            for (const auto& [name, f] : (*after)["files"].items()) {
                const std::string modality = f["modality"];
                ASSERT_TRUE(c.patient.contains(modality)) << name;
                EXPECT_EQ(f["patient_id"], c.patient.at(modality)) << name;
                EXPECT_TRUE(sops.insert(f["sop"].get<std::string>()).second) << name << " repeats a SOP Instance UID";
                studies.insert(f["study"].get<std::string>());
                if (mode == "new") {
                    for (const char* k : {"sop", "series", "study", "frame"})
                        EXPECT_FALSE(source_uids.contains(f[k].get<std::string>())) << name << " keeps its " << k;
                }
            }
            // A study per source study and patient: the cross-patient objects sit in studies of
            // their own patients under new UIDs, and in the source's under kept ones.
            const std::size_t patients = c.make == "make-cross" ? 3 : 1;
            EXPECT_EQ(studies.size(), mode == "new" ? source_studies.size() * patients : source_studies.size());
        }
    }
}

// The image rewrite writes every source image, or names each one it leaves out with why: a
// three-phase series (the load splits it into its phases) is written whole, and of a series with
// a second image at one position and a byte copy of a third, the two are named.
TEST(ExportDevCommands, TheImageRewriteWritesEveryImageOrNamesIt) {
    testing::TempDir tmp;
    struct Case {
        std::string make;
        std::size_t images;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases{
        {"make-phases", 120, {}},
        {"make-dup", 40, {"zz_CT_005_other.dcm (at the position of CT_005.dcm", "zz_CT_007_copy.dcm (at the position"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        const fs::path source = tmp / c.make;
        if (!identities(c.make, testing::phantom(), source)) GTEST_SKIP() << "python3-pydicom is not installed";
        const fs::path out = tmp / (c.make + "_out");
        const auto ex =
            dev("export " + testing::quoted(source) + " " + testing::quoted(out) + " --rewrite-images --layout flat");
        ASSERT_EQ(ex.status, 0) << ex.output;
        const json j = json::parse(ex.output);
        std::size_t images = 0;
        for (const auto& f : raw_files(out)) images += f.filename().string().starts_with("CT_") ? 1 : 0;
        EXPECT_EQ(images, c.images);
        std::string left;
        for (const auto& n : j["notes"])
            if (n.get<std::string>().find("were not written by the rewrite") != std::string::npos) left = n;
        EXPECT_EQ(left.empty(), c.named.empty()) << j.dump(1);
        for (const auto& name : c.named) EXPECT_NE(left.find(name), std::string::npos) << left;
        if (!c.named.empty()) {
            EXPECT_NE(left.find(fmt::format("{} of its {} source image(s)", c.named.size(), c.images + c.named.size())),
                      std::string::npos)
                << left;
        }
    }
}

// A real PET series rewritten keeps each value within its source image's step: every slice under a
// slope of its own (one slope for the volume put values up to 5.9 of the source's steps off).
TEST(ExportDevCommands, ARewrittenPetKeepsEachValueWithinItsSourcesStep) {
    const fs::path pet = testing::real_data("mirp-sts003/PET");
    if (!fs::exists(pet)) GTEST_SKIP() << "the real PET series is not on this machine: " << pet;
    testing::TempDir tmp;
    const auto ex =
        dev("export " + testing::quoted(pet) + " " + testing::quoted(tmp / "out") + " --rewrite-images --layout flat");
    ASSERT_EQ(ex.status, 0) << ex.output;
    const json exported = json::parse(ex.output);
    for (const auto& n : exported["notes"])
        EXPECT_EQ(n.get<std::string>().find("the volume's one step"), std::string::npos) << n;
    const auto r = testing::run_command(
        "/usr/bin/python3 " +
        testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/identity_check.py") + " pet-steps " +
        testing::quoted(pet) + " " + testing::quoted(tmp / "out") + " 2>&1");
    if (r.status == 77) GTEST_SKIP() << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    const json j = json::parse(r.output);
    EXPECT_EQ(j["images"], 51);
    EXPECT_LE(j["worst_steps"].get<double>(), 0.51) << r.output;
}

// ---- a large dose under an address-space limit ------------------------------------------------------

// A CT and a 315 MB dose (300 frames of 512 × 512) exported in a child under address-space limits:
// the dose streams to its file at about its own size (it was written at three times it, and a
// limit of 700 or 800 MB ended the program on an uncaught allocation failure, 40 files written and
// no JSON); under a limit the load cannot meet, the dose is named as left out. Every run answers
// with its JSON and leaves only complete files.
TEST(ExportDevCommands, ALargeDoseIsWrittenAtAboutItsOwnSizeOrNamed) {
    if (testing::child::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
    testing::TempDir tmp;
    const fs::path source = tmp / "source";
    fs::create_directories(source);
    for (const auto& e : fs::directory_iterator(testing::phantom())) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("CT_") || n == "RD_synth.dcm") fs::copy_file(e.path(), source / n);
    }
    constexpr std::size_t frames = 300, rows = 512, cols = 512, voxels = frames * rows * cols;
    const auto made = testing::run_command(
        "/usr/bin/python3 " + testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/big_dose.py") +
        " " + testing::quoted(source / "RD_synth.dcm") + fmt::format(" {} {} {} 2>&1", frames, rows, cols));
    if (made.status == 77) GTEST_SKIP() << made.output;
    ASSERT_EQ(made.status, 0) << made.output;
    const long dose_kb = static_cast<long>(voxels * 4 / 1024);

    for (const rlim_t mb : {rlim_t{300}, rlim_t{500}, rlim_t{800}}) {
        SCOPED_TRACE(fmt::format("limit {} MB", mb));
        const fs::path out = tmp / fmt::format("out_{}", mb);
        const auto ex =
            testing::child::run_driver({"export", source.string(), out.string(), "--layout", "flat"}, mb << 20);
        // At about the dose's own size: the loaded grid, one frame of words and the rest of the study.
        EXPECT_EQ(testing::child::judge(ex, "export", dose_kb * 5 / 4 + 64 * 1024), "") << ex.output;
        const fs::path dose = out / "RD_PLAN.dcm";
        // A dose left out for lack of memory makes the run partial: it exits 1 and names it.
        ASSERT_EQ(ex.status, fs::exists(dose) ? 0 : 1) << ex.output;
        const json j = json::parse(ex.output);
        // Only complete files, none of this program's temporaries, no staging folder left.
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
            if (e.is_regular_file() && e.path().parent_path() == out) {
                EXPECT_TRUE(testing::load(e.path())) << e.path();
            }
        }
        if (!fs::exists(dose)) {
            // The load could not hold the dose: it says so by name, and the rest was written.
            EXPECT_EQ(mb, 300u);
            EXPECT_EQ(j["files"], 40);
            EXPECT_EQ(j["not_written"], json::array({"RTDOSE RD_synth.dcm"})) << ex.output;
            bool named = false;
            for (const auto& n : j["notes"])
                named |= n.get<std::string>().find("RD_synth.dcm load failed: not enough memory") != std::string::npos;
            EXPECT_TRUE(named) << j.dump(1);
            continue;
        }
        EXPECT_EQ(j["files"], 41);
        // Every stored value times the written scaling is the source's dose, to half a step and
        // the single precision the program holds a dose in.
        auto ff = testing::load(dose);
        ASSERT_TRUE(ff);
        DcmDataset& ds = *ff->getDataset();
        const double scaling = std::stod(testing::str(ds, DCM_DoseGridScaling));
        const Uint16* words = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(ds.findAndGetUint16Array(DCM_PixelData, words, &count).good());
        ASSERT_EQ(count, voxels * 2);
        double worst = 0.0;
        for (std::size_t i = 0; i < voxels; ++i) {
            const double v = static_cast<double>(words[2 * i] | (static_cast<uint32_t>(words[2 * i + 1]) << 16));
            worst = std::max(worst, std::abs(v * scaling - static_cast<double>(i % 100000) * 1e-4));
        }
        EXPECT_LE(worst, scaling / 2 + 10.0 * 0x1p-23);
        std::printf("limit %lu MB: the 315 MB dose exported at a peak of %ld MB\n", static_cast<unsigned long>(mb),
                    ex.peak_kb / 1024);
    }
}

// A second series too large for the memory left, rewritten in a child under an address-space
// limit: the series is named as not written with why, the run exits 1 with its JSON, and the
// first series' files are written whole (without the limit, both are).
TEST(ExportDevCommands, ASeriesTheMemoryCannotHoldIsNamedAsNotWritten) {
    if (testing::child::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
    testing::TempDir tmp;
    const fs::path source = tmp / "source";
    fs::create_directories(source);
    for (const auto& e : fs::directory_iterator(testing::phantom()))
        if (e.path().filename().string().starts_with("CT_")) fs::copy_file(e.path(), source / e.path().filename());
    const auto made = testing::run_command(
        "/usr/bin/python3 " + testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/big_dose.py") +
        " series " + testing::quoted(source / "CT_000.dcm") + " " + testing::quoted(source) + " 20 2048 2>&1");
    if (made.status == 77) GTEST_SKIP() << made.output;
    ASSERT_EQ(made.status, 0) << made.output;
    for (const rlim_t mb : {rlim_t{250}, rlim_t{4096}}) {
        SCOPED_TRACE(fmt::format("limit {} MB", mb));
        const fs::path out = tmp / fmt::format("out_{}", mb);
        const auto ex = testing::child::run_driver(
            {"export", source.string(), out.string(), "--rewrite-images", "--layout", "flat"}, mb << 20);
        EXPECT_EQ(testing::child::judge(ex, "export"), "") << ex.output;
        const json j = json::parse(ex.output);
        std::size_t images = 0;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
            if (e.is_regular_file() && e.path().parent_path() == out) {
                EXPECT_TRUE(testing::load(e.path())) << e.path();
                ++images;
            }
        }
        if (mb == 4096) {
            EXPECT_EQ(ex.status, 0) << ex.output;
            EXPECT_EQ(images, 60u);
            continue;
        }
        EXPECT_EQ(ex.status, 1) << ex.output;
        EXPECT_EQ(images, 40u);
        EXPECT_EQ(j["not_written"], json::array({"series “Big”"})) << ex.output;
        // The reload's own account says that the memory ran out, and the note that the rest is whole.
        const std::string note = j["notes"].dump();
        EXPECT_NE(note.find("series “Big” was not written: its images could not be loaded again ("), std::string::npos)
            << ex.output;
        EXPECT_NE(note.find("not enough memory"), std::string::npos) << ex.output;
    }
}

// ---- two in-place runs on one folder -------------------------------------------------------------------

// Two runs started together on one folder, the second from 0 to 1 s after the first: one of them
// de-identifies every file once; the other is refused naming the run that holds the folder (or,
// started after it ended, the record of that run) and changes nothing. No file is lost, every
// file carries the one alias, and nothing of either run is left beside the files.
TEST(ExportDevCommandsSlow, TwoInPlaceRunsOnOneFolderDeidentifyItOnce) {
    testing::TempDir tmp;
    const std::string alias = anonymize::patient_alias({"RTTEST001"});
    // Six copies of the phantom in one folder, so that a run lasts about as long as the offsets.
    const std::size_t copies = 6, total = copies * raw_files(testing::phantom()).size();
    std::size_t refused_running = 0, refused_done = 0;
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        const fs::path dir = tmp / fmt::format("t{}", trial) / "work";
        fs::create_directories(dir);
        for (std::size_t k = 0; k < copies; ++k)
            fs::copy(testing::phantom(), dir / fmt::format("c{}", k), fs::copy_options::recursive);
        const std::vector<std::string> args{"anonymize", dir.string(), "--in-place"};
        Child runs[2];
        runs[0] = start_dev(args, dir.parent_path() / "a.out", dir.parent_path() / "a.err");
        // The second run's start, spread over the first second of the first.
        std::this_thread::sleep_for(std::chrono::microseconds(trial * 1'000'000 / 29));
        runs[1] = start_dev(args, dir.parent_path() / "b.out", dir.parent_path() / "b.err");
        for (auto& r : runs) {
            ASSERT_GT(r.pid, 0);
            ASSERT_EQ(::waitpid(r.pid, &r.status, 0), r.pid);
        }
        const int ok = (WIFEXITED(runs[0].status) && WEXITSTATUS(runs[0].status) == 0 ? 1 : 0) +
                       (WIFEXITED(runs[1].status) && WEXITSTATUS(runs[1].status) == 0 ? 2 : 0);
        ASSERT_TRUE(ok == 1 || ok == 2) << slurp(runs[0].err) << slurp(runs[1].err);
        const Child& loser = runs[ok == 1 ? 1 : 0];
        const Child& winner = runs[ok == 1 ? 0 : 1];
        EXPECT_EQ(WEXITSTATUS(loser.status), 1);
        const std::string why = slurp(loser.err);
        if (why.find(fmt::format("being anonymised in place by another run (process {} (qrv-dev)", winner.pid)) !=
            std::string::npos)
            ++refused_running;
        else if (why.find("was anonymised in place by an earlier run") != std::string::npos)
            ++refused_done;
        else
            ADD_FAILURE() << why;
        EXPECT_NE(why.find("changed nothing"), std::string::npos) << why;
        EXPECT_EQ(json::parse(slurp(winner.out))["written"], total);

        const auto files = raw_files(dir);
        EXPECT_EQ(files.size(), total);
        std::set<std::string> ids;
        for (const auto& f : files) {
            EXPECT_FALSE(dirwalk::is_own_temp(f.filename().string())) << f;
            auto ff = testing::load(f);
            ASSERT_TRUE(ff) << f;
            ids.insert(testing::str(*ff->getDataset(), DCM_PatientID));
            EXPECT_EQ(testing::str(*ff->getDataset(), DCM_PatientIdentityRemoved), "YES") << f;
        }
        EXPECT_EQ(ids, std::set<std::string>{alias});
        EXPECT_FALSE(fs::exists(dir.parent_path() / ".work.quorvia-anonymize-journal"));
        EXPECT_FALSE(fs::exists(dir.parent_path() / ".work.quorvia-anonymize-lock"));
        EXPECT_TRUE(fs::exists(dir.parent_path() / ".work.quorvia-anonymized"));
    }
    std::printf("second run refused while the first ran: %zu, after it ended: %zu\n", refused_running, refused_done);
    EXPECT_GT(refused_running, 0u);

    // Asked again, a finished folder is de-identified anew, under the alias of its alias.
    const fs::path dir = tmp / "t0" / "work";
    const auto again = dev("anonymize " + testing::quoted(dir) + " --in-place --again");
    ASSERT_EQ(again.status, 0) << again.output;
    auto ff = testing::load(raw_files(dir).front());
    EXPECT_EQ(testing::str(*ff->getDataset(), DCM_PatientID), anonymize::patient_alias({alias}));
}

// ---- hostile files among good ones -------------------------------------------------------------------

// Hostile files, each among the phantom's good files, through the export and the anonymiser (scan
// and writing) in a child process under an address-space limit: no signal, a sentence, every good
// file written, and the anonymiser names the file it left out.
TEST(ExportDevCommands, HostileFilesAmongGoodOnesAreLeftOutByName) {
    testing::TempDir tmp;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;  // writes the hostile file into the folder
    };
    const std::vector<Case> cases{
        {"nested",
         [](const fs::path& d) {
             fs::rename(testing::hostile::nested_file(d, 20'000, true, false), d / "nested.dcm");
         }},
        {"nested_implicit",
         [](const fs::path& d) {
             fs::rename(testing::hostile::nested_file(d, 20'000, false, true), d / "nested_implicit.dcm");
         }},
        {"cut_header",
         [](const fs::path& d) {
             auto b = testing::hostile::read_bytes(testing::phantom() / "RD_synth.dcm");
             b.resize(200);
             testing::hostile::write_bytes(d / "cut_header.dcm", b);
         }},
        {"huge_length",
         [](const fs::path& d) {
             auto b = testing::hostile::read_bytes(testing::phantom() / "RS_synth.dcm");
             // The first element after the file meta declares 4 GiB - 2.
             for (std::size_t i = 132; i + 8 < b.size(); ++i)
                 if (b[i] == 0x08 && b[i + 1] == 0x00 && b[i + 2] == 0x05 && b[i + 3] == 0x00) {
                     b[i + 6] = 0xFE, b[i + 7] = 0xFF;
                     b.insert(b.begin() + static_cast<std::ptrdiff_t>(i + 8), {0xFF, 0xFF});
                     break;
                 }
             testing::hostile::write_bytes(d / "huge_length.dcm", b);
         }},
        {"many_items",
         [](const fs::path& d) {
             // A valid slice with a private sequence of 600,000 empty items (within the readers'
             // bound on elements and items): read, walked and written in time linear in the items.
             auto ff = testing::load(testing::phantom() / "CT_000.dcm");
             DcmDataset& ds = *ff->getDataset();
             ds.putAndInsertString(DcmTagKey(0x0009, 0x0010), "QRV TEST");
             auto* sq = new DcmSequenceOfItems(DcmTag(0x0009, 0x1010, EVR_SQ));
             for (int k = 0; k < 600'000; ++k) sq->insert(new DcmItem());
             ds.insert(sq, true);
             ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
             ff->saveFile((d / "many_items.dcm").c_str(), EXS_LittleEndianExplicit);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / c.name;
        fs::copy(testing::phantom(), dir, fs::copy_options::recursive);
        c.make(dir);
        ASSERT_TRUE(fs::exists(dir / (c.name + ".dcm")));

        const auto ex = testing::child::run_driver({"export", dir.string(), (tmp / (c.name + "_export")).string()});
        EXPECT_EQ(testing::child::judge(ex, c.name + " export"), "");
        ASSERT_EQ(ex.status, 0) << ex.output;
        EXPECT_EQ(json::parse(ex.output)["files"], c.name == "many_items" ? 44 : 43) << ex.output;

        const auto an = testing::child::run_driver({"anonymize", dir.string(), (tmp / (c.name + "_anon")).string()});
        EXPECT_EQ(testing::child::judge(an, c.name + " anonymize"), "");
        ASSERT_EQ(an.status, 0) << an.output;
        const json j = json::parse(an.output);
        // The slice of many items is a good file too (and a second slice at its place in the series).
        EXPECT_EQ(j["written"], c.name == "many_items" ? 48 : 47) << an.output;
        if (c.name == "many_items") continue;
        // Left out by name, or counted as not DICOM when it does not even begin as a DICOM file.
        const std::string notes = j["notes"].dump();
        EXPECT_TRUE(notes.find(c.name + ".dcm was left out") != std::string::npos ||
                    notes.find("1 non-DICOM file(s) will be left untouched: " + c.name + ".dcm") != std::string::npos)
            << notes;
    }
}

// A folder whose only file is damaged has nothing to export, and the refusal names the file and
// what is wrong with it rather than only that nothing is selected.
TEST(ExportDevCommands, AnExportOfOnlyADamagedFileNamesIt) {
    testing::TempDir tmp;
    const struct {
        std::string name;
        std::size_t keep;  // bytes of the phantom's dose kept
        std::string why;   // what the refusal says of it
    } cases[] = {{"pixels_cut", 4000, "truncated"}, {"header_cut", 200, "cut short"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        auto b = testing::hostile::read_bytes(testing::phantom() / "RD_synth.dcm");
        ASSERT_GT(b.size(), c.keep);
        b.resize(c.keep);
        testing::hostile::write_bytes(dir / "RD_cut.dcm", b);
        const auto ex = testing::child::run_driver({"export", dir.string(), (tmp / (c.name + "_out")).string()});
        EXPECT_NE(ex.status, 0) << ex.output;
        EXPECT_NE(ex.output.find("RD_cut.dcm"), std::string::npos) << ex.output;
        EXPECT_NE(ex.output.find(c.why), std::string::npos) << ex.output;
        EXPECT_FALSE(fs::exists(tmp / (c.name + "_out") / "RD_cut.dcm"));
    }
    // Among good files, the scan names a slice whose pixel data the file cannot hold before any
    // copy is tried.
    const fs::path study = tmp / "study";
    fs::copy(testing::phantom(), study, fs::copy_options::recursive);
    auto slice = testing::hostile::read_bytes(study / "CT_005.dcm");
    slice.resize(slice.size() - 1000);
    testing::hostile::write_bytes(study / "CT_005.dcm", slice);
    ASSERT_EQ(::mkfifo((study / "pipe").c_str(), 0600), 0);
    fs::create_symlink(study / "gone.dcm", study / "dangling.dcm");
    const auto scan = dev("anonymize " + testing::quoted(study) + " --scan");
    ASSERT_EQ(scan.status, 0) << scan.output;
    const std::string notes = json::parse(scan.output)["notes"].dump();
    EXPECT_NE(notes.find("CT_005.dcm cannot be de-identified as it is: its pixel data needs"), std::string::npos)
        << notes;
    EXPECT_EQ(notes.find("CT_004.dcm"), std::string::npos) << notes;
    // Entries never opened are named with what they are.
    EXPECT_NE(notes.find("pipe was left out: it is a FIFO"), std::string::npos) << notes;
    EXPECT_NE(notes.find("dangling.dcm was left out: it is a link that leads nowhere"), std::string::npos) << notes;
}

// In place, a file that cannot be read (a structure set cut short) stays as it was, the patient's
// name in it: the run does not end as a success, and names the file and what it still holds.
TEST(ExportDevCommands, InPlaceWithAnUnreadableFileIsNoSuccess) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "work";
    fs::copy(testing::phantom(), dir, fs::copy_options::recursive);
    fs::path rs;
    for (const auto& f : raw_files(dir))
        if (auto ff = testing::load(f); ff && testing::str(*ff->getDataset(), DCM_Modality) == "RTSTRUCT") rs = f;
    ASSERT_FALSE(rs.empty());
    fs::resize_file(rs, fs::file_size(rs) / 2);
    const auto r = testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " + testing::quoted(dir) +
                                        " --in-place 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string name = rs.lexically_relative(dir).string();
    EXPECT_NE(r.output.find("could not be rewritten and still hold identifying data: " + name), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\"still_identifying\""), std::string::npos) << r.output;
    EXPECT_NE(slurp(rs).find("RTTEST001"), std::string::npos);  // the file the message names, as it was
}

}  // namespace
}  // namespace qrv
