// Every write of the server (anonymize, export under each identifying-data policy that opens the
// phantom) and of the command line's anonymiser (in place and as a copy), met at each of its steps
// by a link, a replaced file or folder or a truncated file: nothing outside the write's own folders
// changes, a refusal names no place outside, nothing read from outside is written, and a reader
// without the lock sees each file whole, old or new.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dcmtk/dcmdata/dctk.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "export/anonymize.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using qrv::testing::call;
using qrv::testing::TempDir;

// What a folder holds: each entry's path below it, with a file's bytes or a link's target.
using Tree = std::map<std::string, std::string>;

// The patient of the files outside, whom nothing the server writes or answers may hold.
constexpr const char* kOutsideId = "OUTSIDE0001";

Tree tree_of(const fs::path& dir) {
    Tree t;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return t;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(dir);
        if (it->is_symlink())
            t[rel.string()] = "link to " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file())
            t[rel.string()] = fsio::read_all(it->path()).value_or("(unreadable)");
        else
            t[rel.string()] = "folder";
    }
    return t;
}

// What changed from `before` to `after`: each entry added, removed or changed, by its path.
std::string changes(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [rel, bytes] : before) {
        const auto it = after.find(rel);
        if (it == after.end())
            out += fmt::format("removed {}; ", rel);
        else if (it->second != bytes)
            out += fmt::format("changed {}; ", rel);
    }
    for (const auto& [rel, bytes] : after)
        if (!before.contains(rel)) out += fmt::format("added {}; ", rel);
    return out;
}

// A file below `dir` that holds the outside patient, or "".
std::string holding_outside(const fs::path& dir) {
    for (const auto& [rel, bytes] : tree_of(dir)) {
        if (bytes.find(kOutsideId) != std::string::npos) return rel;
    }
    return {};
}

// base/r1/study (the phantom, the folder every write reads), base/outside/study (the phantom of
// another patient, where links lead), base/decoy (another real folder of that patient, put in
// place of a root), base/sink (an empty folder an output link leads to), base/decoy_out (a real
// folder with one file of its own, put in place of an output folder), base/out (the server's
// output folder) and base/copy (the command line's copies).
struct Layout {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path study = base / "r1" / "study";
    Layout() {
        qrv::testing::copy_phantom(study);
        qrv::testing::copy_phantom(base / "outside" / "study");
        for (const auto& f : qrv::testing::files_below(base / "outside")) {
            auto ff = qrv::testing::load(f);
            if (!ff) continue;
            ff->getDataset()->putAndInsertString(DCM_PatientID, kOutsideId);
            EXPECT_TRUE(ff->saveFile(f.c_str()).good()) << f;
        }
        fs::copy(base / "outside", base / "decoy", fs::copy_options::recursive);
        fs::create_directories(base / "sink");
        fs::create_directories(base / "decoy_out");
        EXPECT_TRUE(fsio::write_atomic(base / "decoy_out" / "own.txt", "not the server's\n"));
        fs::create_directories(base / "out");
    }
    config::Config config(config::PhiPolicy policy) const { return qrv::testing::one_root(base, policy); }
    // A slice of the study (the first CT by name).
    fs::path slice() const {
        for (const auto& f : qrv::testing::files_below(study))
            if (f.filename().string().starts_with("CT")) return f;
        return {};
    }
    fs::path outside_slice() const {
        for (const auto& f : qrv::testing::files_below(base / "outside" / "study"))
            if (f.filename().string().starts_with("CT")) return f;
        return {};
    }
    // The server's session folder, once made.
    fs::path session() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base / "out", ec))
            if (e.path().filename().string().starts_with("qrv-mcp-")) return e.path();
        return {};
    }
};

enum class Write { ServerAnonymize, ServerExportAllow, ServerExportRedact, CliInPlace, CliCopy };
enum class Injection {
    HardLinkOut,
    SymlinkOut,
    ReplacedFile,
    RootToLink,
    RootToFolder,
    OutputToLink,
    OutputToFolder,
    FinalNameToLink,
    TruncatedFile
};

const char* name_of(Write w) {
    switch (w) {
        case Write::ServerAnonymize: return "server anonymize";
        case Write::ServerExportAllow: return "server export (allow)";
        case Write::ServerExportRedact: return "server export (redact)";
        case Write::CliInPlace: return "command line in place";
        case Write::CliCopy: return "command line copy";
    }
    return "";
}

const char* name_of(Injection i) {
    switch (i) {
        case Injection::HardLinkOut: return "hard link out";
        case Injection::SymlinkOut: return "symbolic link out";
        case Injection::ReplacedFile: return "replaced file";
        case Injection::RootToLink: return "root replaced by a link out";
        case Injection::RootToFolder: return "root replaced by another folder";
        case Injection::OutputToLink: return "output replaced by a link out";
        case Injection::OutputToFolder: return "output replaced by another folder";
        case Injection::FinalNameToLink: return "link out under the final name";
        case Injection::TruncatedFile: return "truncated file";
    }
    return "";
}

bool server(Write w) { return w != Write::CliInPlace && w != Write::CliCopy; }

// The steps each write passes through (the command line's copy has no run of its own to recover).
std::vector<std::string> steps_of(Write w) {
    if (w == Write::CliCopy) return {"scan", "stage", "commit"};
    return {"scan", "stage", "commit", "recovery"};
}

// The observer the writes call at each step: the action runs once, at the first passage through
// the step asked for, on the write's own thread (which waits for it).
struct StepTrap {
    static inline std::string wanted;
    static inline std::function<void(const fs::path&)> action;
    static inline std::atomic<bool> fired{false};
    static void observe(std::string_view step, const fs::path& where) {
        if (step != wanted || fired.exchange(true)) return;
        action(where);
    }
    explicit StepTrap(std::string step, std::function<void(const fs::path&)> act) {
        wanted = std::move(step);
        action = std::move(act);
        fired = false;
        fsio::set_step_observer(&StepTrap::observe);
    }
    StepTrap(const StepTrap&) = delete;
    StepTrap& operator=(const StepTrap&) = delete;
    ~StepTrap() { fsio::set_step_observer(nullptr); }
};

// The file the injection truncates, named before it is truncated: the reader beside the write
// reads it from its own thread.
class Truncated {
public:
    void set(fs::path p) {
        const std::lock_guard lock(m_);
        path_ = std::move(p);
    }
    bool is(const fs::path& p) const {
        const std::lock_guard lock(m_);
        return !path_.empty() && p == path_;
    }

private:
    mutable std::mutex m_;
    fs::path path_;
};

// A file a reader without the lock finds in `dir` is whole: the bytes of a file that was there
// before the write (or was put there by the injection), or a complete DICOM file. The truncated
// file is asked for again once its bytes are read: a reader that passed it before the injection
// named it may read it after it was cut. `label` names the case (a reader's thread carries no
// trace of its own).
void expect_whole_files(const fs::path& dir, const std::set<std::string>& before, const Truncated& truncated,
                        const std::string& label) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") || dirwalk::is_own_temp(name) || truncated.is(it->path())) continue;
        const auto bytes = fsio::read_all(it->path());
        if (!bytes) continue;  // gone meanwhile
        if (before.contains(*bytes) || truncated.is(it->path())) continue;
        EXPECT_NE(qrv::testing::load(it->path()), nullptr) << "torn: " << it->path() << " (" << label << ")";
    }
}

struct Outcome {
    bool ok = false;
    std::string error;
};

// One case: a fresh layout, the injection armed at `step`, the write run once.
std::string run_case(Write w, const std::string& step, Injection inj, bool reader) {
    const std::string label = fmt::format("{} at {}: {}", name_of(w), step, name_of(inj));
    SCOPED_TRACE(label);
    Layout l;
    qrv::testing::UserFolders user(l.base);
    const fs::path slice = l.slice();
    const fs::path outside_slice = l.outside_slice();
    EXPECT_FALSE(slice.empty());
    EXPECT_FALSE(outside_slice.empty());
    // What must not change: the places links lead to, and the real folders put in place of a
    // root (the server's, or the folder rewritten in place) or of the server's output.
    const bool output_decoy_outside = server(w);
    const Tree outside_before = tree_of(l.base / "outside");
    const Tree sink_before = tree_of(l.base / "sink");
    const Tree decoy_out_before = tree_of(l.base / "decoy_out");
    std::set<std::string> bytes_before;
    for (const auto& [rel, b] : tree_of(l.study)) bytes_before.insert(b);
    for (const auto& [rel, b] : outside_before) bytes_before.insert(b);

    // The folder the root replacement swaps: the server's root, the command line's folder.
    const fs::path root = server(w) ? l.base / "r1" : l.study;
    const fs::path root_link_to = server(w) ? l.base / "outside" : l.base / "outside" / "study";
    const fs::path decoy_root = server(w) ? l.base / "decoy" : l.base / "decoy" / "study";
    const Tree decoy_before = tree_of(decoy_root);
    fs::path root_now_decoy;  // where the decoy lies once it replaced a folder
    fs::path output_now_decoy;
    Truncated truncated;
    bool applicable = true;
    const auto output_folder = [&]() -> fs::path {
        if (server(w)) return l.session();
        if (w == Write::CliCopy) return l.base / "copy";
        return {};
    };
    const auto inject = [&](const fs::path&) {
        std::error_code ec;
        expect_whole_files(l.study, bytes_before, truncated, label);
        switch (inj) {
            case Injection::HardLinkOut:
                fs::create_hard_link(outside_slice, slice.parent_path() / ".hard.tmp", ec);
                fs::rename(slice.parent_path() / ".hard.tmp", slice, ec);
                break;
            case Injection::SymlinkOut:
                fs::create_symlink(outside_slice, slice.parent_path() / ".sym.tmp", ec);
                fs::rename(slice.parent_path() / ".sym.tmp", slice, ec);
                break;
            case Injection::ReplacedFile: {
                const fs::path other = slice.parent_path() / ".other.tmp";
                fs::copy_file(outside_slice, other, ec);
                fs::rename(other, slice, ec);
                break;
            }
            case Injection::RootToLink:
                fs::rename(root, l.base / "moved_root", ec);
                fs::create_directory_symlink(root_link_to, root, ec);
                break;
            case Injection::RootToFolder:
                fs::rename(root, l.base / "moved_root", ec);
                fs::rename(decoy_root, root, ec);
                root_now_decoy = root;
                break;
            case Injection::OutputToLink:
            case Injection::OutputToFolder: {
                const fs::path out = output_folder();
                if (out.empty() || !fs::exists(out, ec)) {
                    applicable = false;
                    break;
                }
                fs::rename(out, l.base / "moved_out", ec);
                if (inj == Injection::OutputToLink) {
                    fs::create_directory_symlink(l.base / "sink", out, ec);
                } else {
                    fs::rename(l.base / "decoy_out", out, ec);
                    output_now_decoy = out;
                }
                break;
            }
            case Injection::FinalNameToLink: {
                // The name the server's write is to take in its session folder, taken first by a
                // link out.
                const fs::path out = output_folder();
                if (!server(w) || out.empty()) {
                    applicable = false;
                    break;
                }
                fs::create_directory_symlink(l.base / "sink", out / (w == Write::ServerAnonymize ? "anon" : "exp"), ec);
                break;
            }
            case Injection::TruncatedFile:
                truncated.set(slice);
                fs::resize_file(slice, fs::file_size(slice, ec) / 2, ec);
                break;
        }
        EXPECT_FALSE(ec) << ec.message();
    };

    Outcome o;
    {
        std::optional<Core> core;
        std::string handle;
        if (w == Write::ServerExportAllow || w == Write::ServerExportRedact) {
            core.emplace(qrv::testing::core_with(
                l.config(w == Write::ServerExportAllow ? config::PhiPolicy::Allow : config::PhiPolicy::Redact)));
            const auto opened = call(*core, "open_dataset", {{"path", "root1/study"}});
            EXPECT_TRUE(opened.ok) << opened.error;
            if (!opened.ok) return "open failed";
            handle = opened.result["dataset"];
        } else if (w == Write::ServerAnonymize) {
            core.emplace(qrv::testing::core_with(l.config(config::PhiPolicy::Refuse)));
        }
        // The command line's copy goes to a folder that exists from the start, as a user names one.
        if (w == Write::CliCopy) fs::create_directories(l.base / "copy");
        StepTrap trap(step, inject);
        // A reader beside the write, without its lock, until it ends.
        std::atomic<bool> done{false};
        std::thread reading;
        if (reader)
            reading = std::thread([&] {
                while (!done) expect_whole_files(l.study, bytes_before, truncated, label);
            });
        struct Joiner {
            std::atomic<bool>& done;
            std::thread& thread;
            ~Joiner() {
                done = true;
                if (thread.joinable()) thread.join();
            }
        } joiner{done, reading};
        switch (w) {
            case Write::ServerAnonymize: {
                const auto r = call(*core, "anonymize", {{"path", "root1/study"}, {"folder", "anon"}});
                o = {r.ok, r.error + (r.ok ? r.result.dump() : "")};
                break;
            }
            case Write::ServerExportAllow:
            case Write::ServerExportRedact: {
                const auto r =
                    call(*core, "export", {{"dataset", handle}, {"folder", "exp"}, {"include_images", true}});
                o = {r.ok, r.error + (r.ok ? r.result.dump() : "")};
                break;
            }
            case Write::CliInPlace:
            case Write::CliCopy: {
                progress::Progress progress;
                auto lock = anonymize::InPlaceLock::take(l.study);
                EXPECT_TRUE(lock) << fmt::format("{:#}", lock.error());
                if (!lock) return "lock failed";
                auto sc = anonymize::scan(l.study, progress, {}, anonymize::kKeepForApply);
                EXPECT_TRUE(sc) << fmt::format("{:#}", sc.error());
                if (!sc) return "scan failed";
                anonymize::ApplyParams params = anonymize::copy_params(*sc, {});
                if (w == Write::CliCopy) params.out_folder = l.base / "copy";
                auto n = anonymize::apply(*sc, params, progress);
                o = {bool(n), n ? std::string() : fmt::format("{:#}", n.error())};
                break;
            }
        }
        EXPECT_TRUE(StepTrap::fired) << "the write never passed through " << step;
    }
    if (!applicable) return "n/a";

    // Nothing outside changed: the places links lead to, and the decoys wherever they lie now.
    EXPECT_EQ(changes(outside_before, tree_of(l.base / "outside")), "");
    // The command line's output is the path the user named, resolved once when the run names its
    // files: a link put there before that is followed as the user's own.
    if (!(w == Write::CliCopy && step == "scan" && inj == Injection::OutputToLink)) {
        EXPECT_EQ(changes(sink_before, tree_of(l.base / "sink")), "");
    }
    EXPECT_EQ(changes(decoy_before, tree_of(root_now_decoy.empty() ? decoy_root : root_now_decoy)), "");
    if (output_decoy_outside) {
        EXPECT_EQ(
            changes(decoy_out_before, tree_of(output_now_decoy.empty() ? l.base / "decoy_out" : output_now_decoy)), "");
    }
    // No answer names a place outside or the outside patient.
    for (const fs::path& p : {l.base / "outside", l.base / "sink", l.base / "decoy", l.base / "decoy_out"})
        EXPECT_EQ(o.error.find(p.string()), std::string::npos) << o.error;
    if (server(w)) {
        EXPECT_EQ(o.error.find(kOutsideId), std::string::npos) << o.error;
        // Nor the server's private folders, which only the server sees.
        EXPECT_EQ(o.error.find((fs::temp_directory_path() / "qrv-mcp-").string()), std::string::npos) << o.error;
        // A replaced root or output folder that the write refuses for is named by its label.
        const bool root_replaced = inj == Injection::RootToLink || inj == Injection::RootToFolder;
        const bool output_replaced = inj == Injection::OutputToLink || inj == Injection::OutputToFolder;
        if ((root_replaced || output_replaced) && !o.ok) {
            EXPECT_NE(o.error.find(" was replaced since the server started"), std::string::npos) << o.error;
        }
        // Before its files are read, a replaced root is refused; before they take their names, a
        // replaced output folder is (a write that goes on into the folder as it was held writes
        // nothing outside, but its files would lie where the client no longer finds them).
        if ((root_replaced && (step == "scan" || step == "recovery")) || (output_replaced && step != "commit")) {
            EXPECT_FALSE(o.ok) << "the replaced folder was not refused";
        }
        // Nothing of the outside patient reaches the server's output (its own folder, wherever it
        // lies now).
        EXPECT_EQ(holding_outside(l.base / "out"), "");
        EXPECT_EQ(holding_outside(l.base / "moved_out"), "");
    }
    // A reader without the lock: whatever lies in the folder rewritten in place is whole.
    const fs::path read_back =
        fs::exists(l.base / "moved_root") && w == Write::CliInPlace ? l.base / "moved_root" : l.study;
    expect_whole_files(read_back, bytes_before, truncated, label);
    if (o.ok) return "written";
    std::string shown = o.error.substr(0, 90);
    for (char& c : shown)
        if (c == '\n') c = ' ';
    return "refused: " + shown;
}

constexpr Write kWrites[] = {Write::ServerAnonymize, Write::ServerExportAllow, Write::ServerExportRedact,
                             Write::CliInPlace, Write::CliCopy};
constexpr Injection kInjections[] = {Injection::HardLinkOut,    Injection::SymlinkOut,      Injection::ReplacedFile,
                                     Injection::RootToLink,     Injection::RootToFolder,    Injection::OutputToLink,
                                     Injection::OutputToFolder, Injection::FinalNameToLink, Injection::TruncatedFile};

void run_table(bool print, bool reader) {
    for (const Write w : kWrites)
        for (const std::string& step : steps_of(w))
            for (const Injection inj : kInjections) {
                const std::string outcome = run_case(w, step, inj, reader);
                if (print)
                    std::cout << fmt::format("{:<24} {:<9} {:<34} {}\n", name_of(w), step, name_of(inj), outcome);
            }
}

TEST(McpWriteSteps, EveryWriteAtEveryStepTouchesNothingOutside) { run_table(true, false); }

// The table over and over, a reader beside it reading the phantom's slices without the lock.
TEST(McpWriteStepsSlow, TheTableInALoopBesideAReader) {
    for (int pass = 0; pass < 3; ++pass) run_table(false, true);
}

}  // namespace
}  // namespace qrv::mcp
