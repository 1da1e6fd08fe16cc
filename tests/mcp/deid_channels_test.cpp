// One de-identification behind every channel: the command-line anonymiser's rule (scan and
// apply), the server's anonymize and its export under the redacting policy read each text in the
// character set its file declares and take the patient's name out of ROI names and labels alike,
// written back in that set; a real plan keeps every element the profile does not name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "mcp/phi.hpp"
#include "mcp/session.hpp"
#include "store/settings.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

std::vector<fs::path> files_in(const fs::path& dir) { return qrv::testing::files_below(dir); }

fs::path real_set() { return fs::path(qrv::testing::real_data_dir()) / "dicompyler-core-example"; }

// One patient's name and ROI names as bytes of the declared set.
struct Case {
    const char* what;
    const char* charset;  // "" declares none
    std::string name;     // Patient's Name, bytes as written
    std::vector<std::string> rois;
    std::vector<std::string> expected;  // the ROI names a copy holds, as UTF-8
    std::vector<std::string> forms;     // spellings of the name no output may hold (UTF-8)
    bool latin1 = true;                 // whether Latin-1 holds the names
    std::string id = "PID482913";       // Patient ID
};

std::vector<Case> cases() {
    return {
        {"Latin-1 declared",
         "ISO_IR 100",
         "M\xdcLLER^J\xdcRGEN",
         {"GTV_M\xdcLLER", "gtv_m\xfcller", "PTV J\xfcrgen M\xfcller", "Lung_L", "MUELLER_CTV"},
         {"GTV_", "gtv_", "PTV", "Lung_L", "_CTV"},
         {"müller", "jürgen", "mueller", "muller"}},
        {"Cyrillic declared",
         "ISO_IR 144",
         "\xb8\xd2\xd0\xdd\xde\xd2^\xbf\xd5\xe2\xe0",  // ИВАНОВ^Петр in ISO 8859-5
         {"GTV_\xb8\xd2\xd0\xdd\xde\xd2", "\xd8\xd2\xd0\xdd\xde\xd2 ptv", "Heart", "Ivanov_CTV", "PTV Petr"},
         {"GTV_", "ptv", "Heart", "_CTV", "PTV"},
         {"иванов", "петр", "ivanov", "petr"},
         false},
        {"UTF-8, decomposed in the ROI",
         "ISO_IR 192",
         "M\xc3\xbcller^Zofia",
         {"GTV_Mu\xcc\x88ller", "Zofia_PTV", "Cord"},
         {"GTV_", "_PTV", "Cord"},
         {"müller", "zofia"}},
        {"Latin-1 undeclared",
         "",
         "M\xdcLLER^J\xdcRGEN",
         {"GTV_M\xdcLLER", "Lung_R"},
         {"GTV_", "Lung_R"},
         {"müller", "jürgen"}},
    };
}

// The real set (CT slice, structure set, plan) under `dir` as the case's patient.
void make_case(const Case& c, const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* f : {"ct.0.dcm", "rtss.dcm", "rtplan.dcm"}) {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile((real_set() / f).c_str()).good()) << f;
        DcmDataset& ds = *ff.getDataset();
        if (*c.charset)
            ASSERT_TRUE(ds.putAndInsertString(DCM_SpecificCharacterSet, c.charset).good());
        else
            ds.findAndDeleteElement(DCM_SpecificCharacterSet);
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, c.name.c_str()).good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientID, c.id.c_str()).good());
        // A description that names the patient, which the copies keep without the name.
        const std::string surname = c.name.substr(0, c.name.find_first_of("^="));
        ASSERT_TRUE(ds.putAndInsertString(DCM_StudyDescription, ("Breast " + surname + " " + c.id).c_str()).good());
        if (DcmSequenceOfItems* rois = nullptr; ds.findAndGetSequence(DCM_StructureSetROISequence, rois).good()) {
            ASSERT_GE(rois->card(), c.rois.size());
            for (unsigned long i = 0; i < c.rois.size(); ++i)
                ASSERT_TRUE(rois->getItem(i)->putAndInsertString(DCM_ROIName, c.rois[i].c_str()).good());
        }
        ASSERT_TRUE(ff.saveFile((dir / f).c_str(), EXS_LittleEndianExplicit).good());
    }
}

// The ROI names of the structure sets below `dir`, decoded by pydicom from each file's declared
// set, the first `n` of each; and each file's declared set.
struct Structures {
    std::vector<std::vector<std::string>> names;
    std::set<std::string> charsets;
};
// What a python3 snippet prints of the file `d` pydicom read from it, as JSON; null when it fails.
json read_by_pydicom(const fs::path& f, const std::string& script) {
    const auto r = qrv::testing::run_command(
        "/usr/bin/python3 -c \"import pydicom,sys,json; "
        "d=pydicom.dcmread(sys.argv[1])\n" +
        script + "\" " + qrv::testing::quoted(f));
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return nullptr;
    return json::parse(r.output);
}

Structures structures_in(const fs::path& dir, std::size_t n) {
    Structures out;
    for (const auto& f : files_in(dir)) {
        const json j = read_by_pydicom(
            f,
            "print(json.dumps([d.get('SpecificCharacterSet',''), [r.ROIName for r in d.StructureSetROISequence] "
            "if d.Modality=='RTSTRUCT' else None]))");
        if (j.is_null() || j[1].is_null()) continue;
        out.charsets.insert(j[0].is_string() ? j[0].get<std::string>() : j[0].dump());
        std::vector<std::string> names = j[1];
        names.resize(std::min(n, names.size()));
        out.names.push_back(std::move(names));
    }
    return out;
}

// No spelling of the name in any file of `dir`, decoded by pydicom (every text at every depth),
// in any path below it, or in `shown`.
void nothing_of(const std::vector<std::string>& forms, const fs::path& dir, const std::string& shown,
                const std::string& where) {
    const std::string words = fmt::format("{}", fmt::join(forms, "|"));
    const fs::path script = dir.parent_path() / "names_left.py";
    std::ofstream(script) << "import os, sys, unicodedata, warnings, pydicom\n"
                             "warnings.simplefilter('ignore')\n"
                             "f = lambda s: ''.join(unicodedata.normalize('NFKC', s).casefold().split())\n"
                             "words = [f(w) for w in sys.argv[2].split('|')]\n"
                             "def walk(n, x):\n"
                             "    for el in x:\n"
                             "        if el.VR == 'SQ':\n"
                             "            for it in el.value: walk(n, it)\n"
                             "        elif el.VR in ('PN','LO','SH','ST','LT','UT','UC') and "
                             "any(w in f(str(el.value)) for w in words):\n"
                             "            print(n, el.keyword, repr(str(el.value)))\n"
                             "for d, dirs, names in os.walk(sys.argv[1]):\n"
                             "    for n in dirs + names:\n"
                             "        if any(w in f(n) for w in words): print('path', os.path.join(d, n))\n"
                             "    for n in names:\n"
                             "        walk(n, pydicom.dcmread(os.path.join(d, n), force=True))\n";
    const auto r = qrv::testing::run_command("/usr/bin/python3 " + qrv::testing::quoted(script) + " " +
                                             qrv::testing::quoted(dir) + " " + qrv::testing::quoted(words));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "") << where;
    // Searched as the files are, blanks left out.
    std::string bare = text::fold(shown);
    std::erase(bare, ' ');
    for (const auto& w : forms)
        EXPECT_EQ(bare.find(text::fold(w)), std::string::npos) << where << ": " << w << " in " << shown;
}

// The exported plan below `dir` keeps every element of `source` the profile does not name, as an
// independent walk of both files finds (a text holding the patient's name may lose it), and
// dciodvfy finds nothing in it that it did not find in the source.
void expect_plan_kept(const fs::path& source, const fs::path& dir, const std::string& declared_name) {
    fs::path plan;
    for (const auto& f : files_in(dir))
        if (auto ff = qrv::testing::load(f); ff && qrv::testing::str(*ff->getDataset(), DCM_Modality) == "RTPLAN")
            plan = f;
    ASSERT_FALSE(plan.empty());
    auto src = qrv::testing::load(source);
    ASSERT_TRUE(src);
    const std::string name =
        declared_name.empty() ? qrv::testing::str(*src->getDataset(), DCM_PatientName) : declared_name;
    const std::string id = qrv::testing::str(*src->getDataset(), DCM_PatientID);
    std::string words;
    for (const auto& part : anonymize::identity_words({anonymize::text_in(*src->getDataset(), name), id}))
        words += " " + qrv::testing::quoted(part);
    const auto kept = qrv::testing::run_command(
        "/usr/bin/python3 " + qrv::testing::quoted(fs::path(qrv::testing::source_dir()) / "tests/mcp/kept_check.py") +
        " " + qrv::testing::quoted(source) + " " + qrv::testing::quoted(plan) + words);
    if (kept.status == 77) GTEST_SKIP() << kept.output;
    EXPECT_EQ(kept.status, 0) << kept.output;
    const auto before = qrv::testing::dciodvfy_lines(source, "Error");
    for (const auto& e : qrv::testing::dciodvfy_lines(plan, "Error"))
        EXPECT_NE(std::find(before.begin(), before.end(), e), before.end()) << e;
}

// The independent check of the profile's table (its attribute list as GDCM ships it, walked over
// every element of both folders by pydicom) finds nothing in a copy.
void expect_profile_clean(const fs::path& source, const fs::path& copy) {
    const auto r = qrv::testing::run_command(
        "/usr/bin/python3 " +
        qrv::testing::quoted(fs::path(qrv::testing::source_dir()) / "tests/export/deid_check.py") + " " +
        qrv::testing::quoted(source) + " " + qrv::testing::quoted(copy));
    if (r.status == 77) GTEST_SKIP() << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}

config::Config config_of(const fs::path& base, config::PhiPolicy policy) {
    config::Config c;
    c.roots = {base / "r1"};
    c.output_dir = base / "out";
    c.phi_policy = policy;
    return c;
}

// The one session folder under the output folder.
fs::path session_of(const fs::path& base) {
    for (const auto& e : fs::directory_iterator(base / "out")) return e.path();
    return {};
}

TEST(DeidChannels, EachChannelTakesTheNameOutOfRoiNamesReadInTheirSet) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        const fs::path source = base / "r1" / "p";
        make_case(c, source);
        const std::string declared = *c.charset ? c.charset : "";

        // The command line's copy.
        const auto cli =
            qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " +
                                      qrv::testing::quoted(source) + " " + qrv::testing::quoted(base / "cli"));
        ASSERT_EQ(cli.status, 0) << cli.output;
        const Structures by_cli = structures_in(base / "cli", c.expected.size());
        EXPECT_EQ(by_cli.names, std::vector<std::vector<std::string>>{c.expected});
        EXPECT_EQ(by_cli.charsets, std::set<std::string>{declared});
        nothing_of(c.forms, base / "cli", cli.output, "the command-line copy");
        expect_profile_clean(source, base / "cli");

        // The server's copy.
        {
            Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Refuse));
            const auto r = call(core, "anonymize", {{"path", "root1/p"}, {"folder", "copy"}});
            ASSERT_TRUE(r.ok) << r.error;
            const Structures by_server = structures_in(session_of(base) / "copy", c.expected.size());
            EXPECT_EQ(by_server.names, std::vector<std::vector<std::string>>{c.expected});
            EXPECT_EQ(by_server.charsets, std::set<std::string>{declared});
            nothing_of(c.forms, session_of(base) / "copy", r.result.dump(), "the server's copy");
            expect_profile_clean(source, session_of(base) / "copy");
            fs::remove_all(base / "out");
        }

        // The server's export under the redacting policy: the structure set it copies (kept in its
        // format, unchanged) is the anonymiser's copy, in the set its file declares.
        {
            Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
            const auto opened = call(core, "open_dataset", {{"path", "root1/p"}});
            ASSERT_TRUE(opened.ok) << opened.error;
            const auto r =
                call(core, "export",
                     {{"dataset", "ds1"}, {"format", "rtstruct"}, {"include_images", true}, {"folder", "x"}});
            ASSERT_TRUE(r.ok) << r.error;
            const Structures by_export = structures_in(session_of(base) / "x", c.expected.size());
            EXPECT_EQ(by_export.names, std::vector<std::vector<std::string>>{c.expected});
            EXPECT_EQ(by_export.charsets, std::set<std::string>{declared});
            nothing_of(c.forms, session_of(base) / "x", r.result.dump() + opened.result.dump(), "the export");
            // Its plan keeps every element the profile leaves.
            expect_plan_kept(source / "rtplan.dcm", session_of(base) / "x", c.name);
        }
    }
}

// Each file below `dir` by its SOP Instance UID, as bytes.
std::map<std::string, std::string> by_instance(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& f : files_in(dir)) {
        auto ff = qrv::testing::load(f);
        if (!ff) continue;
        std::ifstream in(f, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(out.emplace(qrv::testing::str(*ff->getDataset(), DCM_SOPInstanceUID), bytes).second) << f;
    }
    return out;
}

// Under a site's alias key every channel renews each UID and forms the alias alike: the command
// line's copy and its rewrite in place, and the server's copy, write the same files, byte for byte,
// from the same folder; a run without a key renews the UIDs afresh. The redacted export's objects
// carry the same alias, and the UIDs it renews for an identifier's digits are the anonymiser's.
TEST(DeidChannels, UnderTheSiteKeyEveryChannelWritesTheSameFiles) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const qrv::testing::UserFolders folders(base);
    settings::Settings cfg;
    cfg.anonymizer_alias_key = *anonymize::alias_key_from_hex("0123456789abcdeffedcba9876543210");
    ASSERT_TRUE(settings::save(cfg));
    const Case c = cases()[0];
    const fs::path source = base / "r1" / "p";
    make_case(c, source);
    const fs::path in_place = base / "r1" / "q";
    make_case(c, in_place);

    const std::string dev = std::string(qrv::testing::dev_exe()) + " anonymize ";
    const auto copy =
        qrv::testing::run_command(dev + qrv::testing::quoted(source) + " " + qrv::testing::quoted(base / "cli"));
    ASSERT_EQ(copy.status, 0) << copy.output;
    const auto rewrite = qrv::testing::run_command(dev + qrv::testing::quoted(in_place) + " - --in-place");
    ASSERT_EQ(rewrite.status, 0) << rewrite.output;
    const auto by_cli = by_instance(base / "cli");
    ASSERT_EQ(by_cli.size(), 3u);
    EXPECT_EQ(by_instance(in_place), by_cli) << "in place";
    for (const auto& [uid, bytes] : by_cli) EXPECT_TRUE(uid.starts_with("2.25.")) << uid;

    {
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Refuse));
        const auto r = call(core, "anonymize", {{"path", "root1/p"}, {"folder", "copy"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(by_instance(session_of(base) / "copy"), by_cli) << "the server's copy";
    }
    fs::remove_all(base / "out");

    // The export under redact names the patient by the same alias as the copies.
    std::string alias;
    for (const auto& f : files_in(base / "cli"))
        if (auto ff = qrv::testing::load(f)) alias = qrv::testing::str(*ff->getDataset(), DCM_PatientID);
    ASSERT_TRUE(anonymize::looks_anonymized(alias)) << alias;
    {
        Core redacting = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
        const auto opened = call(redacting, "open_dataset", {{"path", "root1/p"}});
        ASSERT_TRUE(opened.ok) << opened.error;
        const auto x = call(redacting, "export", {{"dataset", "ds1"}, {"include_images", true}, {"folder", "x"}});
        ASSERT_TRUE(x.ok) << x.error;
        std::size_t seen = 0;
        for (const auto& f : files_in(session_of(base) / "x"))
            if (auto ff = qrv::testing::load(f)) {
                EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_PatientID), alias) << f;
                ++seen;
            }
        EXPECT_GE(seen, 3u);
    }

    // Without the key, two copies of one folder share no renewed UID.
    ASSERT_TRUE(settings::save(settings::Settings{}));
    const auto again =
        qrv::testing::run_command(dev + qrv::testing::quoted(source) + " " + qrv::testing::quoted(base / "cli2"));
    ASSERT_EQ(again.status, 0) << again.output;
    for (const auto& [uid, bytes] : by_instance(base / "cli2")) EXPECT_FALSE(by_cli.contains(uid)) << uid;
}

// The server as its own process (qrv-mcp), spoken to over pipes line by line as a client speaks to
// it: every line it sent is kept, and its standard error goes to a file.
class ServerProcess {
public:
    ServerProcess(const fs::path& config, const fs::path& errors) {
        const fs::path exe = fs::path(qrv::testing::dev_exe()).parent_path() / "qrv-mcp";
        EXPECT_TRUE(fs::exists(exe)) << exe;
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args{exe.string(), "--config", config.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (!killed_) {
            EXPECT_EQ(finish(), 0);
        }
    }

    // Sends the request and leaves its answer to come.
    void send(int id, const std::string& method, json params) {
        const std::string line =
            json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The answer to the request, the notifications before it kept among the lines.
    json request(int id, const std::string& method, json params) {
        send(id, method, std::move(params));
        for (;;) {
            const std::string got = next_line();
            if (got.empty()) return nullptr;
            const json j = json::parse(got, nullptr, false);
            if (j.contains("id") && j["id"] == id) return j;
        }
    }
    // The structured result of a tool's call, or null with the error in `error`.
    json call(int id, const std::string& tool, json args, std::string& error) {
        const json r = request(id, "tools/call",
                               {{"name", tool}, {"arguments", std::move(args)}, {"_meta", {{"progressToken", id}}}});
        if (!r.contains("result") || r["result"].value("isError", true)) {
            error = r.dump();
            return nullptr;
        }
        return r["result"]["structuredContent"];
    }
    void initialize() {
        const json r = request(0, "initialize",
                               {{"protocolVersion", "2025-11-25"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        ASSERT_TRUE(r.contains("result")) << r.dump();
        const std::string note = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n";
        ASSERT_EQ(::write(to_, note.data(), note.size()), static_cast<ssize_t>(note.size()));
    }
    // Ends the server (its input closed) and gives its exit status.
    int finish() {
        if (pid_ <= 0) return status_;
        ::close(to_);
        while (!next_line().empty()) {
        }
        ::close(from_);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    const std::string& lines() const { return lines_; }
    // Waits up to a millisecond for what the server sends next (a progress message) and keeps it; false
    // once the server has ended.
    bool wait_a_moment() {
        if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = 0;
            return false;
        }
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) {
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Kills the server outright; whether it was the kill that ended it.
    bool kill() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = 0;
        ::close(to_);
        ::close(from_);
        killed_ = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        return killed_;
    }

private:
    // The next line the server sent; empty once it has closed its output (or after two minutes
    // without a line, which guards against a server that never answers and measures nothing).
    std::string next_line() {
        for (;;) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_ += line + "\n";
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 120000) <= 0) return {};
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1, status_ = 0;
    bool killed_ = false;
    std::string buf_, lines_;
};

std::string file_text(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every SOP Instance UID an object refers to (Referenced SOP Instance UID, at any depth).
std::set<std::string> references_of(const fs::path& f) {
    std::set<std::string> out;
    auto ff = qrv::testing::load(f);
    if (!ff) return out;
    DcmStack stack;
    while (ff->getDataset()->nextObject(stack, OFTrue).good()) {
        auto* el = dynamic_cast<DcmElement*>(stack.top());
        if (el == nullptr || el->getTag() != DCM_ReferencedSOPInstanceUID) continue;
        OFString v;
        if (el->getOFStringArray(v).good()) out.insert(std::string(text::trim(v.c_str())));
    }
    return out;
}

// The files below `dir`, relative to it, in order.
std::vector<std::string> relative_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& f : files_in(dir)) out.push_back(f.lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Under the site's key the server's export under the redacting policy, asked of the real server
// process, writes each file it copies as the command-line anonymiser writes that file, byte for
// byte, under the name the export's own layout gives it (patient, study, series: the paths the
// same export writes under the allowing policy, the patient's folder named by the alias and the
// study's by the profile's date and the description without the name) (uid_mode new as its default, keep as its
// --keep-uids, under which the study UID that carries the patient ID's digits is renewed by both); the objects it makes
// itself (a structure set written as a segmentation) hold no spelling of the patient's name or ID, nor does any path,
// answer, progress message, line of standard error or of the audit log, and their references lead
// to the files written beside them. The copied plan keeps every element outside the rule.
TEST(DeidChannels, TheServersRedactedExportCopiesWhatTheCommandLineWrites) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const qrv::testing::UserFolders folders(base);
    settings::Settings cfg;
    cfg.anonymizer_alias_key = *anonymize::alias_key_from_hex("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(settings::save(cfg));
    const Case c = cases()[0];
    const fs::path source = base / "r1" / "p";
    make_case(c, source);
    // A dose of the same patient and study beside them, and a study UID that carries the ID's digits.
    const std::string study_uid = "1.2.826.0.1.3680043.2.1143.482913.7";
    std::string frame;
    if (auto ct = qrv::testing::load(source / "ct.0.dcm"))
        frame = qrv::testing::str(*ct->getDataset(), DCM_FrameOfReferenceUID);
    {
        auto ff = qrv::testing::load(fs::path(qrv::testing::real_data_dir()) / "pydicom-rt" / "rtdose.dcm");
        ASSERT_TRUE(ff);
        DcmDataset& ds = *ff->getDataset();
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, c.name.c_str()).good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_SpecificCharacterSet, c.charset).good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientID, "PID482913").good());
        ASSERT_TRUE(ds.putAndInsertString(DCM_FrameOfReferenceUID, frame.c_str()).good());
        ASSERT_TRUE(ff->saveFile((source / "rtdose.dcm").c_str(), EXS_LittleEndianExplicit).good());
    }
    for (const auto& f : files_in(source)) {
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff) << f;
        ASSERT_TRUE(ff->loadAllDataIntoMemory().good());
        ASSERT_TRUE(ff->getDataset()->putAndInsertString(DCM_StudyInstanceUID, study_uid.c_str()).good());
        ASSERT_TRUE(ff->saveFile(f.c_str(), EXS_LittleEndianExplicit).good());
    }
    const fs::path config = base / "mcp.toml";
    std::ofstream(config) << fmt::format("roots = [\"{}\"]\noutput_dir = \"{}\"\nphi_policy = \"redact\"\n",
                                         (base / "r1").string(), (base / "out").string());
    std::vector<std::string> forms = c.forms;
    forms.push_back("PID482913");

    struct Mode {
        const char* uid_mode;
        const char* format;
        const char* cli;  // the command line's option that matches
        std::size_t copied;  // files the export copies: the slice, the plan, the dose, (the set)
        std::size_t renewed;  // UIDs renewed for the ID's digits
    };
    for (const Mode& m : {Mode{"new", "seg", "", 3, 0}, Mode{"keep", "rtstruct", " --keep-uids", 4, 1}}) {
        SCOPED_TRACE(m.uid_mode);
        const fs::path cli_dir = base / fmt::format("cli-{}", m.uid_mode);
        const auto cli =
            qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " +
                                      qrv::testing::quoted(source) + " " + qrv::testing::quoted(cli_dir) + m.cli);
        ASSERT_EQ(cli.status, 0) << cli.output;
        const auto by_cli = by_instance(cli_dir);
        ASSERT_EQ(by_cli.size(), 4u);
        const std::string cli_study =
            qrv::testing::str(*qrv::testing::load(files_in(cli_dir).front())->getDataset(), DCM_StudyInstanceUID);
        EXPECT_NE(cli_study, study_uid);

        json reply;
        std::string shown;
        {
            ServerProcess server(config, base / "stderr.txt");
            server.initialize();
            std::string error;
            const json opened = server.call(1, "open_dataset", {{"path", "root1/p"}}, error);
            ASSERT_FALSE(opened.is_null()) << error;
            reply = server.call(2, "export",
                                {{"dataset", "ds1"},
                                 {"include_images", true},
                                 {"format", m.format},
                                 {"uid_mode", m.uid_mode},
                                 {"folder", "x"}},
                                error);
            ASSERT_FALSE(reply.is_null()) << error;
            // The server's copy under the same option is the command line's too.
            const json copy = server.call(
                3, "anonymize", {{"path", "root1/p"}, {"folder", "copy"}, {"remap_uids", m.renewed == 0}}, error);
            ASSERT_FALSE(copy.is_null()) << error;
            EXPECT_EQ(by_instance(session_of(base) / "copy"), by_cli);
            if (m.renewed > 0) {
                EXPECT_EQ(copy["uids_remapped"], m.renewed);
            }
            EXPECT_EQ(server.finish(), 0);
            shown = server.lines();
        }
        shown += file_text(base / "stderr.txt");
        std::size_t logs = 0;
        for (const auto& f : qrv::testing::files_below(base / "data"))
            if (f.filename().string().starts_with("audit-")) {
                shown += file_text(f);
                ++logs;
            }
        EXPECT_EQ(logs, 1u);
        EXPECT_NE(shown.find(" export "), std::string::npos);

        const fs::path out = session_of(base) / "x";
        const auto by_export = by_instance(out);
        std::size_t copied = 0;
        std::set<std::string> written;
        for (const auto& [uid, bytes] : by_export) {
            written.insert(uid);
            if (const auto f = by_cli.find(uid); f != by_cli.end()) {
                EXPECT_TRUE(bytes == f->second) << uid << " differs from the command line's copy";
                ++copied;
            }
        }
        EXPECT_EQ(copied, m.copied);
        EXPECT_EQ(by_export.size(), 4u);
        EXPECT_EQ(reply["files"], by_export.size());
        EXPECT_EQ(reply["uids_renewed_for_identifiers"], m.renewed);
        // The dose (of one beam) is copied whole: nothing is said of what a dose written anew lacks.
        for (const auto& w : reply["warnings"])
            EXPECT_EQ(w.get<std::string>().find("fraction group"), std::string::npos) << w;
        // The objects made by the export refer only to what was written beside them.
        for (const auto& f : files_in(out)) {
            auto ff = qrv::testing::load(f);
            ASSERT_TRUE(ff);
            if (by_cli.contains(qrv::testing::str(*ff->getDataset(), DCM_SOPInstanceUID))) continue;
            EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_StudyInstanceUID), cli_study);
            const auto refs = references_of(f);
            EXPECT_FALSE(refs.empty()) << f;
            for (const auto& r : refs) EXPECT_TRUE(written.contains(r)) << f << " refers to " << r;
            const auto errors = qrv::testing::dciodvfy_lines(f, "Error");
            EXPECT_TRUE(errors.empty()) << f << "\n" << fmt::format("{}", fmt::join(errors, "\n"));
        }
        nothing_of(forms, out, shown, "the server's redacted export");
        expect_plan_kept(source / "rtplan.dcm", out, c.name);

        // The same export under the allowing policy lays out the same files: its patient's and
        // study's folders named by the ID, the date and the description as read.
        const std::vector<std::string> redacted = relative_files(out);
        fs::remove_all(base / "out");
        {
            Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Allow));
            ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/p"}}).ok);
            const auto r = call(core, "export",
                                {{"dataset", "ds1"},
                                 {"include_images", true},
                                 {"format", m.format},
                                 {"uid_mode", m.uid_mode},
                                 {"folder", "y"}});
            ASSERT_TRUE(r.ok) << r.error;
        }
        const std::vector<std::string> allowed = relative_files(session_of(base) / "y");
        ASSERT_EQ(redacted.size(), allowed.size())
            << fmt::format("{}", fmt::join(redacted, " ")) << " | " << fmt::format("{}", fmt::join(allowed, " "));
        ASSERT_FALSE(redacted.empty());
        const fs::path first(redacted.front());
        const std::string patient = first.begin()->string(), study = std::next(first.begin())->string();
        EXPECT_TRUE(anonymize::looks_anonymized(patient)) << patient;
        EXPECT_TRUE(study.starts_with("20000101_Breast")) << study;
        std::vector<std::string> expected;
        for (const auto& a : allowed) {
            const fs::path p(a);
            ASSERT_GE(std::distance(p.begin(), p.end()), 3) << a;
            EXPECT_EQ(p.begin()->string(), "PID482913") << a;
            fs::path e = fs::path(patient) / study;
            for (auto part = std::next(p.begin(), 2); part != p.end(); ++part) e /= *part;
            expected.push_back(e.string());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(redacted, expected);
        fs::remove_all(base / "out");
    }
}

// The private folders of `stem` directly in `dir` (a server's temporary folder), and the files
// each holds beside its marker.
std::map<fs::path, std::size_t> private_copies(const fs::path& dir, std::string_view stem) {
    std::map<fs::path, std::size_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(fmt::format("{}-", stem))) continue;
        std::size_t n = 0;
        std::error_code walk;
        for (fs::recursive_directory_iterator f(it->path(), walk), fend; !walk && f != fend; f.increment(walk))
            if (f->is_regular_file(walk) && f->path().filename() != export_::kStagingMarker) ++n;
        out[it->path()] = n;
    }
    return out;
}

// The process's temporary folder set to a folder of the test's for as long as it lives (the
// servers it starts inherit it).
class TempFolderSet {
public:
    explicit TempFolderSet(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    TempFolderSet(const TempFolderSet&) = delete;
    TempFolderSet& operator=(const TempFolderSet&) = delete;
    ~TempFolderSet() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// The real server killed while a call holds the patient's files in its private temporary folder
// (the redacted export's copies, anonymize's copy of the source) leaves them there; the next
// server removes them when it starts, before it answers, but leaves a folder of the same form
// that a live process holds, and one without the marker, which is not this program's.
TEST(DeidChannels, WhatAKilledServerCopiedOfThePatientIsRemovedAtTheNextStart) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const qrv::testing::UserFolders folders(base);
    const fs::path temp = base / "tmp";
    fs::create_directories(temp);
    const TempFolderSet temp_set(temp);
    qrv::testing::copy_phantom(base / "r1" / "p");
    // A larger folder for the copy, so that the kill finds it under way.
    for (const char* part : {"a", "b", "c", "d"}) qrv::testing::copy_phantom(base / "r1" / "q" / part);
    const fs::path config = base / "mcp.toml";
    std::ofstream(config) << fmt::format("roots = [\"{}\"]\noutput_dir = \"{}\"\nphi_policy = \"redact\"\n",
                                         (base / "r1").string(), (base / "out").string());
    struct Killed {
        std::string_view stem;
        const char* tool;
        json args;
    };
    const std::vector<Killed> calls{
        {mcp::session::kExportCopies, "export", {{"dataset", "ds1"}, {"include_images", true}, {"folder", "x"}}},
        {mcp::session::kSourceCopies, "anonymize", {{"path", "root1/q"}, {"folder", "copy"}}},
    };
    std::vector<fs::path> left;  // what each killed server left
    for (const Killed& k : calls) {
        SCOPED_TRACE(k.tool);
        ServerProcess server(config, base / "stderr.txt");
        server.initialize();
        // What the server before left is gone once this one answers.
        for (const auto& l : left) EXPECT_FALSE(fs::exists(l)) << l;
        std::string error;
        ASSERT_FALSE(server.call(1, "open_dataset", {{"path", "root1/p"}}, error).is_null()) << error;
        server.send(2, "tools/call", {{"name", k.tool}, {"arguments", k.args}, {"_meta", {{"progressToken", 2}}}});
        // Killed once its private folder holds some of the patient's files.
        bool copying = false;
        while (!copying && server.wait_a_moment())
            for (const auto& [dir, n] : private_copies(temp, k.stem)) copying |= n >= 10;
        ASSERT_TRUE(copying && server.kill()) << "the call ended before the kill";
        const auto after = private_copies(temp, k.stem);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_GE(after.begin()->second, 10u);
        left.push_back(after.begin()->first);
    }

    // A private folder this process holds, and one of the same form without the marker.
    std::optional<export_::PrivateTemp> held;
    if (auto made = export_::PrivateTemp::make(mcp::session::kExportCopies)) held.emplace(std::move(*made));
    ASSERT_TRUE(held);
    std::ofstream(held->path() / "copy.dcm") << "held";
    const fs::path foreign = temp / fmt::format("{}-mine01", mcp::session::kSourceCopies);
    fs::create_directories(foreign);
    std::ofstream(foreign / "keep.txt") << "mine";
    {
        ServerProcess server(config, base / "stderr.txt");
        server.initialize();
        for (const auto& l : left) EXPECT_FALSE(fs::exists(l)) << l;
        EXPECT_EQ(file_text(held->path() / "copy.dcm"), "held");
        EXPECT_EQ(file_text(foreign / "keep.txt"), "mine");
    }
    // Nor does a call that makes a private folder of its own remove either.
    {
        ServerProcess server(config, base / "stderr.txt");
        server.initialize();
        std::string error;
        ASSERT_FALSE(server.call(1, "anonymize", {{"path", "root1/p"}, {"folder", "copy"}}, error).is_null()) << error;
        EXPECT_EQ(file_text(held->path() / "copy.dcm"), "held");
        EXPECT_EQ(file_text(foreign / "keep.txt"), "mine");
        EXPECT_EQ(private_copies(temp, mcp::session::kSourceCopies).size(), 1u);  // the foreign one
    }
    const fs::path held_dir = held->path();
    held.reset();
    EXPECT_FALSE(fs::exists(held_dir.parent_path()));
}

// The segment labels of the segmentations below `dir`, decoded by pydicom.
std::vector<std::vector<std::string>> segment_labels_in(const fs::path& dir) {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : files_in(dir)) {
        const auto r = qrv::testing::run_command(
            "/usr/bin/python3 -c \"import pydicom,sys,json; d=pydicom.dcmread(sys.argv[1]); "
            "print(json.dumps([s.SegmentLabel for s in d.SegmentSequence] if d.Modality=='SEG' else None))\" " +
            qrv::testing::quoted(f));
        EXPECT_EQ(r.status, 0) << r.output;
        if (r.status != 0) continue;
        const json j = json::parse(r.output);
        if (!j.is_null()) out.push_back(j);
    }
    return out;
}

// A segmentation read from the folder is copied by the redacted export as the command line copies
// it while the session leaves it as it was; once the session has added a segment to it, the
// export writes it itself, the new segment in it, and puts it through the same rule: the patient's
// name is gone from its labels and its references lead to the slice written beside it.
TEST(DeidChannels, AnObjectTheSessionChangedIsWrittenByTheExportThroughTheRule) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const qrv::testing::UserFolders folders(base);
    settings::Settings cfg;
    cfg.anonymizer_alias_key = *anonymize::alias_key_from_hex("0123456789abcdeffedcba9876543210");
    ASSERT_TRUE(settings::save(cfg));
    // (A name in ASCII, so that the structure the call below combines is named as it stands.)
    const Case c{"ASCII", "ISO_IR 100", "NOWAK^EWA", {"GTV_NOWAK"}, {"GTV_"}, {"nowak", "ewa"}};
    make_case(c, base / "r1" / "seed");
    // The case's segmentation, as an export that keeps the patient's identity writes it.
    const fs::path source = base / "r1" / "p";
    fs::create_directories(source);
    fs::copy_file(base / "r1" / "seed" / "ct.0.dcm", source / "ct.0.dcm");
    {
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Allow));
        ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/seed"}}).ok);
        const auto r = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}, {"folder", "seg"}});
        ASSERT_TRUE(r.ok) << r.error;
        for (const auto& f : files_in(session_of(base) / "seg"))
            if (auto ff = qrv::testing::load(f); ff && qrv::testing::str(*ff->getDataset(), DCM_Modality) == "SEG")
                fs::copy_file(f, source / "seg.dcm");
        ASSERT_TRUE(fs::exists(source / "seg.dcm"));
    }
    fs::remove_all(base / "out");
    const auto cli = qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " +
                                               qrv::testing::quoted(source) + " " + qrv::testing::quoted(base / "cli"));
    ASSERT_EQ(cli.status, 0) << cli.output;
    const auto by_cli = by_instance(base / "cli");
    ASSERT_EQ(by_cli.size(), 2u);
    const auto cli_labels = segment_labels_in(base / "cli");
    ASSERT_EQ(cli_labels.size(), 1u);

    Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
    const auto opened = call(core, "open_dataset", {{"path", "root1/p"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const json asked = {{"dataset", "ds1"}, {"include_images", true}, {"uid_mode", "new"}};
    json first = asked;
    first["folder"] = "a";
    const auto as_read = call(core, "export", first);
    ASSERT_TRUE(as_read.ok) << as_read.error;
    EXPECT_EQ(by_instance(session_of(base) / "a"), by_cli);

    const auto added =
        call(core, "combine_structures",
             {{"dataset", "ds1"}, {"op", "union"}, {"operands", {{{"structure", "GTV_NOWAK"}}}}, {"name", "Union"}});
    ASSERT_TRUE(added.ok) << added.error;
    json second = asked;
    second["folder"] = "b";
    const auto changed = call(core, "export", second);
    ASSERT_TRUE(changed.ok) << changed.error;
    const fs::path out = session_of(base) / "b";
    const auto by_export = by_instance(out);
    ASSERT_EQ(by_export.size(), 2u);
    std::vector<std::string> wanted = cli_labels[0];
    wanted.push_back("Union");
    EXPECT_EQ(segment_labels_in(out), std::vector<std::vector<std::string>>{wanted});
    std::set<std::string> written;
    for (const auto& [uid, bytes] : by_export) written.insert(uid);
    for (const auto& f : files_in(out)) {
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff);
        if (qrv::testing::str(*ff->getDataset(), DCM_Modality) != "SEG") {
            // The slice, which the session did not change, is the command line's copy.
            const auto at = by_cli.find(qrv::testing::str(*ff->getDataset(), DCM_SOPInstanceUID));
            ASSERT_NE(at, by_cli.end());
            EXPECT_TRUE(by_export.at(at->first) == at->second);
            continue;
        }
        const auto refs = references_of(f);
        EXPECT_FALSE(refs.empty());
        for (const auto& r : refs) EXPECT_TRUE(written.contains(r)) << r;
        const auto errors = qrv::testing::dciodvfy_lines(f, "Error");
        EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "\n"));
    }
    std::vector<std::string> forms = c.forms;
    forms.push_back("PID482913");
    nothing_of(forms, out, changed.result.dump() + added.result.dump(), "the export of a changed segmentation");
}

// The export that keeps the patient's identity writes the patient's name and the study's
// description as the source holds them, whatever set the source declares (none, Latin-1, Cyrillic,
// UTF-8), in the objects it makes (a segmentation, a structure set written anew) as in the files
// it copies: pydicom reads the same text back from every file.
TEST(DeidChannels, AnExportKeepingTheIdentityWritesTheNameAsReadInAnySet) {
    struct Named {
        const char* what;
        const char* charset;
        std::string name;  // as the source's bytes
        std::string expected;  // as UTF-8
    };
    const std::vector<Named> names{
        {"Latin-1 declared", "ISO_IR 100", "M\xdcLLER^J\xdcRGEN", "MÜLLER^JÜRGEN"},
        {"Latin-1 undeclared", "", "M\xdcLLER^J\xdcRGEN", "MÜLLER^JÜRGEN"},
        {"Cyrillic declared", "ISO_IR 144", "\xb8\xd2\xd0\xdd\xde\xd2^\xbf\xd5\xe2\xe0", "Иванов^Петр"},
        {"UTF-8 declared", "ISO_IR 192", "M\xc3\xbcller^Zofia", "Müller^Zofia"},
    };
    for (const Named& n : names)
        for (const char* format : {"seg", "rtstruct"}) {
            SCOPED_TRACE(fmt::format("{}, {}", n.what, format));
            TempDir tmp;
            const fs::path base = fs::canonical(tmp.path());
            const Case c{n.what, n.charset, n.name, {"GTV"}, {"GTV"}, {}};
            make_case(c, base / "r1" / "p");
            Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Allow));
            ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/p"}}).ok);
            const auto r = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}, {"format", format}});
            ASSERT_TRUE(r.ok) << r.error;
            const std::string surname = n.expected.substr(0, n.expected.find('^'));
            std::set<std::string> kinds;
            for (const auto& f : files_in(session_of(base))) {
                const auto read = qrv::testing::run_command(
                    "/usr/bin/python3 -c \"import pydicom,sys,json; d=pydicom.dcmread(sys.argv[1]); "
                    "print(json.dumps([d.Modality, str(d.PatientName), d.get('StudyDescription', '')]))\" " +
                    qrv::testing::quoted(f));
                ASSERT_EQ(read.status, 0) << read.output;
                const json j = json::parse(read.output);
                kinds.insert(j[0].get<std::string>());
                EXPECT_EQ(j[1], n.expected) << f;
                EXPECT_EQ(j[2], "Breast " + surname + " PID482913") << f;
            }
            EXPECT_TRUE(kinds.contains(text::upper(format))) << fmt::format("{}", fmt::join(kinds, " "));
        }
}

// A folder of two patients opened under the redacting policy: its export would give both one
// alias, so it is refused, naming the count and neither patient; nothing is written. The patients
// are told apart by their files, wherever the second one's are: a series of its own, a slice of
// the first one's series, its structure set or plan under the first one's study.
TEST(DeidChannels, ARedactedExportOfSeveralPatientsIsRefusedByTheirCount) {
    struct Second {
        const char* name;
        const char* from;  // the file the second patient's is made from
        const char* as;  // and its name
        std::optional<const char*> series;  // a series UID of its own
    };
    const std::vector<Second> seconds = {
        {"a series of its own", "ct.0.dcm", "other.dcm", "1.2.826.0.1.3680043.2.1143.77"},
        {"a slice of the same series", "ct.0.dcm", "other.dcm", std::nullopt},
        {"its structure set under the same study", "rtss.dcm", "rtss.dcm", std::nullopt},
        {"its plan under the same study", "rtplan.dcm", "rtplan.dcm", std::nullopt},
    };
    for (const auto& c : seconds) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        const fs::path source = base / "r1" / "p";
        make_case(cases()[0], source);
        {
            auto ff = qrv::testing::load(source / c.from);
            ASSERT_TRUE(ff);
            DcmDataset& ds = *ff->getDataset();
            ASSERT_TRUE(ds.putAndInsertString(DCM_PatientID, "PID771204").good());
            ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "NOWAK^EWA").good());
            if (c.series) {
                ASSERT_TRUE(ds.putAndInsertString(DCM_SeriesInstanceUID, *c.series).good());
            }
            if (std::string_view(c.from) != c.as) {
                ASSERT_TRUE(ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.77.1").good());
            }
            ASSERT_TRUE(ff->saveFile((source / c.as).c_str(), EXS_LittleEndianExplicit).good());
        }
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
        const auto opened = call(core, "open_dataset", {{"path", "root1/p"}});
        ASSERT_TRUE(opened.ok) << opened.error;
        const auto r = call(core, "export",
                            {{"dataset", "ds1"}, {"include_images", true}, {"include_plans", true}, {"folder", "x"}});
        ASSERT_FALSE(r.ok) << r.result.dump();
        EXPECT_NE(r.error.find("2 distinct patients"), std::string::npos) << r.error;
        for (const char* v : {"PID771204", "PID482913", "NOWAK", "EWA", "LLER"})
            EXPECT_EQ(r.error.find(v), std::string::npos) << v << " in " << r.error;
        EXPECT_FALSE(fs::exists(session_of(base) / "x"));
    }
}

// An image whose Burned In Annotation says YES is named in what the server answers for every copy
// it writes (the anonymize tool, the redacted export), as the scan names it for the command line.
TEST(DeidChannels, AnImageWithTextBurnedInIsNamedByEveryCopy) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path source = base / "r1" / "p";
    qrv::testing::copy_phantom(source);
    {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile((source / "DX_synth.dcm").c_str()).good());
        ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_BurnedInAnnotation, "YES").good());
        ASSERT_TRUE(ff.saveFile((source / "DX_synth.dcm").c_str()).good());
    }
    Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
    const auto opened = call(core, "open_dataset", {{"path", "root1/p"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    const std::vector<std::pair<std::string, json>> copies = {
        {"anonymize", {{"path", "root1/p"}, {"folder", "a"}}},
        {"export", {{"dataset", "ds1"}, {"include_images", true}, {"folder", "e"}}},
    };
    for (const auto& [tool, args] : copies) {
        SCOPED_TRACE(tool);
        const auto r = call(core, tool, args);
        ASSERT_TRUE(r.ok) << r.error;
        const std::string warnings = r.result["warnings"].dump();
        EXPECT_NE(warnings.find("1 image file(s) say Burned In Annotation YES"), std::string::npos) << warnings;
        EXPECT_NE(warnings.find("DX_synth.dcm"), std::string::npos) << warnings;
    }
}

// A redacted export of a real plan keeps every element the profile does not name, at every depth
// (beams, control points, devices, setups, fractions), as an independent walk of both files finds,
// and dciodvfy finds nothing in the copy that it did not find in the source.
TEST(DeidChannels, ARedactedExportKeepsEveryElementOfARealPlanTheProfileLeaves) {
    const fs::path real(qrv::testing::real_data_dir());
    struct Plan {
        fs::path folder;
        std::vector<fs::path> files;
    };
    for (const Plan& p : {Plan{real / "dicompyler-core-example", {"ct.0.dcm", "rtss.dcm", "rtplan.dcm"}},
                          Plan{real / "pydicom-rt", {"rtplan.dcm"}}}) {
        SCOPED_TRACE(p.folder.string());
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        fs::create_directories(base / "r1" / "p");
        for (const auto& f : p.files) fs::copy_file(p.folder / f, base / "r1" / "p" / f);
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Redact));
        const auto opened = call(core, "open_dataset", {{"path", "root1/p"}});
        ASSERT_TRUE(opened.ok) << opened.error;
        const auto r = call(core, "export", {{"dataset", "ds1"}, {"folder", "x"}});
        ASSERT_TRUE(r.ok) << r.error;
        expect_plan_kept(p.folder / "rtplan.dcm", session_of(base) / "x", {});
    }
}

// A name's every form, as people, systems and typists write it, is one redaction wherever the
// server or the command line puts it: the command line's copy, the server's listing, its export in
// either format, its protocol stream and its audit log hold none of it, and each ROI name reads
// alike in every channel (the listing's markers taken out, as the files take the words out).
TEST(DeidChannels, EveryFormOfTheNameIsTakenAlikeFromEveryChannel) {
    struct Form {
        const char* what;
        std::string name, id;
        std::vector<std::string> rois;
        std::vector<std::string> forms;  // what no channel may hold
    };
    const std::vector<Form> table{
        {"space-split", "M\u00dcLLER^J\u00dcRGEN", "PID482913", {"GTV_M\u00fc ller", "Lung_L"}, {"m\u00fcller"}},
        {"full-width", "M\u00dcLLER^J\u00dcRGEN", "PID482913", {"GTV_\uff2d\u00fcller", "Lung_L"}, {"m\u00fcller"}},
        {"decomposed",
         "M\u00dcLLER^J\u00dcRGEN",
         "PID482913",
         {"GTV_Mu\u0308ller", "J\u00fcrgen_PTV"},
         {"m\u00fcller", "j\u00fcrgen"}},
        {"CJK groups",
         "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046",
         "PID482913",
         {"GTV_\u5c71\u7530", "GTV_\u3084\u307e\u3060", "\u592a\u90ce_PTV", "Yamada_CTV"},
         {"\u5c71\u7530", "\u3084\u307e\u3060", "\u592a\u90ce", "yamada"}},
        {"Hangul",
         "Hong^Gildong=\ud64d^\uae38\ub3d9",
         "PID482913",
         {"GTV_\ud64d", "CTV_\uae38\ub3d9", "Hong_PTV"},
         {"\ud64d", "\uae38\ub3d9", "gildong"}},
        {"transliterated",
         "M\u00dcLLER^J\u00dcRGEN",
         "PID482913",
         {"GTV_MUELLER", "Muller_PTV", "JUERGEN"},
         {"mueller", "muller", "juergen"}},
        {"Cyrillic as Latin",
         "\u0418\u0432\u0430\u043d\u043e\u0432^\u041f\u0435\u0442\u0440",
         "PID482913",
         {"Ivanov_GTV", "PTV Petr"},
         {"ivanov", "\u0438\u0432\u0430\u043d\u043e\u0432", "petr"}},
        {"MRN digits", "NOWAK^EWA", "MRN7731902", {"GTV_7731902", "Lung_R"}, {"7731902", "nowak"}},
        {"glued",
         "KOWALSKI^JAROSLAW",
         "PID482913",
         {"JaroslawKowalski_TARGET", "KOWALSKIJAROSLAW"},
         {"kowalski", "jaroslaw"}},
    };
    // The ROI names as the listing shows them, with the markers taken out as the files take out
    // the words.
    const auto unmarked = [](std::string t) {
        for (std::size_t at = t.find(phi::MARKER); at != std::string::npos; at = t.find(phi::MARKER))
            t.erase(at, phi::MARKER.size());
        std::string kept;
        for (char c : t)
            if (c != ' ' || (!kept.empty() && kept.back() != ' ')) kept += c;
        while (!kept.empty() && kept.back() == ' ') kept.pop_back();
        return kept;
    };
    for (const Form& f : table) {
        SCOPED_TRACE(f.what);
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        const qrv::testing::UserFolders folders(base);
        const fs::path source = base / "r1" / "p";
        Case c{f.what, "ISO_IR 192", f.name, f.rois, {}, f.forms};
        c.id = f.id;
        make_case(c, source);
        std::vector<std::string> forms = f.forms;
        forms.push_back(f.id);

        const auto cli =
            qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " +
                                      qrv::testing::quoted(source) + " " + qrv::testing::quoted(base / "cli"));
        ASSERT_EQ(cli.status, 0) << cli.output;
        const Structures by_cli = structures_in(base / "cli", f.rois.size());
        ASSERT_EQ(by_cli.names.size(), 1u);
        nothing_of(forms, base / "cli", cli.output, "the command-line copy");

        const fs::path config = base / "mcp.toml";
        std::ofstream(config) << fmt::format("roots = [\"{}\"]\noutput_dir = \"{}\"\nphi_policy = \"redact\"\n",
                                             (base / "r1").string(), (base / "out").string());
        std::vector<std::string> listed;
        {
            ServerProcess server(config, base / "stderr.txt");
            server.initialize();
            std::string error;
            ASSERT_FALSE(server.call(1, "open_dataset", {{"path", "root1/p"}}, error).is_null()) << error;
            const json structures = server.call(2, "list_structures", {{"dataset", "ds1"}}, error);
            ASSERT_FALSE(structures.is_null()) << error;
            for (const auto& st : structures["structures"]) listed.push_back(unmarked(st["name"].get<std::string>()));
            for (const auto& [format, folder] : {std::pair{"rtstruct", "rs"}, std::pair{"seg", "seg"}})
                EXPECT_FALSE(
                    server
                        .call(3, "export",
                              {{"dataset", "ds1"}, {"format", format}, {"include_images", true}, {"folder", folder}},
                              error)
                        .is_null())
                    << format << ": " << error;
            EXPECT_EQ(server.finish(), 0);
            const fs::path out = session_of(base);
            nothing_of(forms, out / "rs", server.lines(), "the server's answers and structure-set export");
            nothing_of(forms, out / "seg", "", "the server's SEG export");
        }
        std::string audit;
        for (const auto& l : files_in(base / "data"))
            if (l.filename().string().starts_with("audit-")) audit += file_text(l);
        EXPECT_NE(audit.find("list_structures"), std::string::npos);
        for (const auto& w : forms)
            EXPECT_EQ(text::fold(audit).find(text::fold(w)), std::string::npos) << "the audit log: " << w;

        // One reading of each ROI name in every channel.
        const std::vector<std::string>& written = by_cli.names[0];
        for (const auto& n : written)
            EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << "\"" << n << "\" not listed";
        const Structures by_export = structures_in(session_of(base) / "rs", f.rois.size());
        EXPECT_EQ(by_export.names, std::vector<std::vector<std::string>>{written});
        // The segmentation holds the structures drawn on the one slice: the first, which names the
        // patient.
        const auto labels = segment_labels_in(session_of(base) / "seg");
        ASSERT_EQ(labels.size(), 1u);
        ASSERT_FALSE(labels[0].empty());
        EXPECT_EQ(labels[0][0], written[0]);
    }
}

// What a structure set holds beyond the program's model of it (an ion set's ROI Physical
// Properties, the densities a proton dose is computed with, and its references to the study,
// series and images it was drawn on), read back by pydicom, after an export by each channel.
struct Kept {
    std::vector<std::string> properties;  // "ROI number:property=value", in file order
    bool study_reference = false;
    std::size_t contour_images = 0;  // contours that name their image
};
std::map<std::string, Kept> kept_in(const fs::path& dir) {
    std::map<std::string, Kept> out;
    for (const auto& f : files_in(dir)) {
        const json j = read_by_pydicom(
            f,
            "if d.Modality!='RTSTRUCT': print(json.dumps([d.Modality, [], False, 0])); sys.exit(0)\n"
            "p=['%s:%s=%s'%(o.ReferencedROINumber,q.ROIPhysicalProperty,q.ROIPhysicalPropertyValue) for o in "
            "d.RTROIObservationsSequence for q in o.get('ROIPhysicalPropertiesSequence',[])]\n"
            "s=any('RTReferencedStudySequence' in x for x in d.get('ReferencedFrameOfReferenceSequence',[]))\n"
            "c=sum(1 for r in d.ROIContourSequence for k in r.get('ContourSequence',[]) if "
            "'ContourImageSequence' in k)\n"
            "print(json.dumps([d.Modality, p, s, c]))");
        if (j.is_null()) continue;
        Kept k{j[1].get<std::vector<std::string>>(), j[2].get<bool>(), j[3].get<std::size_t>()};
        out[j[0].get<std::string>()] = std::move(k);
    }
    return out;
}

// An ion structure set made from the real one: two ROIs given ROI Physical Properties (a relative
// stopping power and a relative electron density).
void make_ion_set(const fs::path& dir, bool with_image) {
    fs::create_directories(dir);
    auto ff = qrv::testing::load(real_set() / "rtss.dcm");
    ASSERT_TRUE(ff);
    DcmSequenceOfItems* obs = nullptr;
    ASSERT_TRUE(ff->getDataset()->findAndGetSequence(DCM_RTROIObservationsSequence, obs).good() && obs);
    ASSERT_GE(obs->card(), 2u);
    const std::vector<std::pair<const char*, const char*>> props{{"REL_STOPPING_RATIO", "1.042"},
                                                                 {"REL_ELEC_DENSITY", "0.27"}};
    for (unsigned long i = 0; i < props.size(); ++i) {
        auto* item = new DcmItem();
        ASSERT_TRUE(item->putAndInsertString(DCM_ROIPhysicalProperty, props[i].first).good());
        ASSERT_TRUE(item->putAndInsertString(DCM_ROIPhysicalPropertyValue, props[i].second).good());
        ASSERT_TRUE(obs->getItem(i)->insertSequenceItem(DCM_ROIPhysicalPropertiesSequence, item).good());
    }
    ASSERT_TRUE(ff->saveFile((dir / "rtss.dcm").c_str(), EXS_LittleEndianExplicit).good());
    if (with_image) fs::copy_file(real_set() / "ct.0.dcm", dir / "ct.0.dcm");
}

// An ion structure set keeps its ROI Physical Properties and its references through every export:
// the command line's in either format, the server's as loaded and under the redacting policy. Where
// the format asked cannot hold them (a segmentation), the answer names what is not in it; where
// no image is at hand for a segmentation, the set is copied whole, not rebuilt.
TEST(DeidChannels, AnIonStructureSetKeepsItsPhysicalPropertiesThroughEveryExport) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const qrv::testing::UserFolders folders(base);
    make_ion_set(base / "r1" / "set", false);
    make_ion_set(base / "r1" / "with_ct", true);
    const auto source = kept_in(base / "r1" / "set");
    ASSERT_GE(source.at("RTSTRUCT").properties.size(), 2u);
    ASSERT_TRUE(source.at("RTSTRUCT").study_reference);
    ASSERT_GT(source.at("RTSTRUCT").contour_images, 0u);
    const auto errors_before = qrv::testing::dciodvfy_lines(base / "r1" / "set" / "rtss.dcm", "Error");
    const auto expect_kept = [&](const fs::path& out, const std::string& where) {
        const auto got = kept_in(out);
        ASSERT_TRUE(got.contains("RTSTRUCT")) << where;
        const Kept& k = got.at("RTSTRUCT");
        EXPECT_EQ(k.properties, source.at("RTSTRUCT").properties) << where;
        EXPECT_TRUE(k.study_reference) << where;
        EXPECT_EQ(k.contour_images, source.at("RTSTRUCT").contour_images) << where;
        for (const auto& f : files_in(out))
            for (const auto& e : qrv::testing::dciodvfy_lines(f, "Error"))
                EXPECT_NE(std::find(errors_before.begin(), errors_before.end(), e), errors_before.end())
                    << where << ": " << e;
    };
    const std::string dev = std::string(qrv::testing::dev_exe()) + " export ";
    for (const char* format : {"rtstruct", "seg"}) {
        SCOPED_TRACE(format);
        const fs::path out = base / fmt::format("cli-{}", format);
        const auto r = qrv::testing::run_command(dev + qrv::testing::quoted(base / "r1" / "set") + " " +
                                                 qrv::testing::quoted(out) + " --format " + format);
        ASSERT_EQ(r.status, 0) << r.output;
        expect_kept(out, fmt::format("qrv-dev export --format {}", format));
    }
    const std::string source_ct =
        read_by_pydicom(base / "r1" / "with_ct" / "ct.0.dcm", "print(json.dumps(d.SOPInstanceUID))");
    for (const char* uids : {"keep", "new"}) {
        // With the image under either UID option: the contours name the image as written.
        const fs::path out = base / fmt::format("cli-ct-{}", uids);
        const auto r = qrv::testing::run_command(dev + qrv::testing::quoted(base / "r1" / "with_ct") + " " +
                                                 qrv::testing::quoted(out) + " --format rtstruct --uids " + uids);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(kept_in(out).at("RTSTRUCT").properties, source.at("RTSTRUCT").properties) << uids;
        std::set<std::string> images, named;
        for (const auto& f : files_in(out)) {
            const json j =
                read_by_pydicom(f,
                                "print(json.dumps([d.Modality, d.SOPInstanceUID, [i.ReferencedSOPInstanceUID for r in "
                                "d.get('ROIContourSequence',[]) for k in r.get('ContourSequence',[]) for i in "
                                "k.get('ContourImageSequence',[])]]))");
            ASSERT_FALSE(j.is_null());
            if (j[0] == "CT") images.insert(j[1].get<std::string>());
            for (const auto& u : j[2]) named.insert(u.get<std::string>());
        }
        // (The set names many slices the folder lacks; the one it holds is named as written.)
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(named.contains(*images.begin())) << uids;
        if (std::string_view(uids) == "new") {
            EXPECT_FALSE(named.contains(source_ct)) << uids;
        }
    }
    {
        // With the image, a segmentation is written: what it cannot hold is named.
        const fs::path out = base / "cli-seg-ct";
        const auto r = qrv::testing::run_command(dev + qrv::testing::quoted(base / "r1" / "with_ct") + " " +
                                                 qrv::testing::quoted(out) + " --format seg");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(kept_in(out).contains("SEG"));
        EXPECT_NE(r.output.find("the ROI Physical Properties of "), std::string::npos) << r.output;
    }
    for (const auto policy : {config::PhiPolicy::Allow, config::PhiPolicy::Redact}) {
        SCOPED_TRACE(policy == config::PhiPolicy::Allow ? "allow" : "redact");
        fs::remove_all(base / "out");
        Core core = qrv::testing::core_with(config_of(base, policy));
        for (const char* folder : {"set", "with_ct"}) {
            const auto opened = call(core, "open_dataset", {{"path", fmt::format("root1/{}", folder)}});
            ASSERT_TRUE(opened.ok) << opened.error;
        }
        const auto rs = call(core, "export", {{"dataset", "ds1"}, {"format", "rtstruct"}, {"folder", "rs"}});
        ASSERT_TRUE(rs.ok) << rs.error;
        expect_kept(session_of(base) / "rs", "the server's export as RTSTRUCT");
        const auto seg = call(core, "export", {{"dataset", "ds1"}, {"folder", "seg"}});
        ASSERT_TRUE(seg.ok) << seg.error;
        expect_kept(session_of(base) / "seg", "the server's export in the default format, without images");
        const auto with_ct =
            call(core, "export", {{"dataset", "ds2"}, {"include_images", true}, {"format", "seg"}, {"folder", "ct"}});
        ASSERT_TRUE(with_ct.ok) << with_ct.error;
        if (kept_in(session_of(base) / "ct").contains("SEG"))
            EXPECT_NE(with_ct.result.dump().find("the ROI Physical Properties of "), std::string::npos)
                << with_ct.result.dump();
        else
            expect_kept(session_of(base) / "ct", "the server's export of a set the session left as read");
    }
}

}  // namespace
}  // namespace qrv::mcp::tools

namespace qrv::mcp::tools {
namespace {

// The refusing policy's check reads every file and refuses a dataset for what identifies whatever
// it holds, wherever it stands: salted into one slice (not the first) of an anonymised copy that
// opens, each addition below is refused naming its attribute and never its value.
TEST(DeidChannels, TheRefusingCheckRefusesEveryIdentifyingKindInAnySlice) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path phantom = base / "phantom";
    qrv::testing::copy_phantom(phantom);
    progress::Progress progress;
    auto sc = anonymize::scan(phantom, progress);
    ASSERT_TRUE(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = base / "anon";
    ASSERT_TRUE(anonymize::apply(*sc, params, progress));
    fs::create_directories(base / "r1");
    {
        fs::copy(base / "anon", base / "r1" / "clean", fs::copy_options::recursive);
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Refuse));
        const auto opened = call(core, "open_dataset", {{"path", "root1/clean"}});
        ASSERT_TRUE(opened.ok) << opened.error;
    }
    struct Salt {
        const char* shown;  // what the refusal names
        DcmTag tag;
        const char* value;
        bool nested = false;  // inside a sequence item
    };
    const std::vector<Salt> salts{
        {"ImageComments", DcmTag(DCM_ImageComments), "seen by Kowalczyk 4829137"},
        {"FrameComments", DcmTag(DCM_FrameComments), "Kowalczyk"},
        {"StationName", DcmTag(DCM_StationName), "CTAWP73412"},
        {"DeviceSerialNumber", DcmTag(DCM_DeviceSerialNumber), "SN-55121"},
        {"StudyDate", DcmTag(DCM_StudyDate), "20240317"},
        {"InstanceCreationDate", DcmTag(DCM_InstanceCreationDate), "20240318", true},
        {"private element (0011,1010)", DcmTag(0x0011, 0x1010, EVR_LO), "Kowalczyk"},
    };
    for (std::size_t i = 0; i < salts.size(); ++i) {
        const Salt& salt = salts[i];
        SCOPED_TRACE(salt.shown);
        const std::string name = fmt::format("case{}", i);
        fs::copy(base / "anon", base / "r1" / name, fs::copy_options::recursive);
        fs::path last_ct;
        for (const auto& f : files_in(base / "r1" / name))
            if (auto ff = qrv::testing::load(f); ff && qrv::testing::str(*ff->getDataset(), DCM_Modality) == "CT")
                last_ct = f;
        ASSERT_FALSE(last_ct.empty());
        {
            auto ff = qrv::testing::load(last_ct);
            DcmItem* into = ff->getDataset();
            if (salt.nested) {
                DcmItem* item = nullptr;
                ASSERT_TRUE(into->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
                into = item;
            }
            if (salt.tag.getGroup() == 0x0011) {
                ASSERT_TRUE(into->putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "ACME").good());
            }
            ASSERT_TRUE(into->putAndInsertString(salt.tag, salt.value).good());
            ASSERT_TRUE(ff->saveFile(last_ct.c_str()).good());
        }
        Core core = qrv::testing::core_with(config_of(base, config::PhiPolicy::Refuse));
        const auto opened = call(core, "open_dataset", {{"path", "root1/" + name}});
        ASSERT_FALSE(opened.ok) << salt.shown;
        EXPECT_NE(opened.error.find(salt.shown), std::string::npos) << opened.error;
        EXPECT_EQ(opened.error.find(salt.value), std::string::npos) << opened.error;
    }
}

}  // namespace
}  // namespace qrv::mcp::tools
