// mcp.toml: defaults, refusals with their context chains, and resolving client paths inside the
// readable folders.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/config.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::mcp::config {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a caller loads it. Opening truncates, so a table loop can reuse one path, and
// binary mode keeps bytes such as 0xff as given.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(McpConfig, MissingAndEmptyFilesGiveTheDefaults) {
    TempDir dir;
    write(dir / "empty.toml", "");
    // Absence counts as success with defaults, not as a read failure, so both paths must pass the
    // same checks.
    for (const fs::path& p : {dir / "missing.toml", dir / "empty.toml"}) {
        auto c = Config::load(p);
        ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
        EXPECT_TRUE(c->roots.empty());
        EXPECT_FALSE(c->output_dir);
        EXPECT_EQ(c->phi_policy, PhiPolicy::Refuse);
        EXPECT_FALSE(c->models_dir);
        EXPECT_FALSE(c->allow_model_download);
        EXPECT_EQ(c->device, "auto");
        EXPECT_EQ(c->max_open_datasets, 4u);
        EXPECT_EQ(c->job_timeout_minutes, 60u);
        EXPECT_TRUE(c->audit_log);
        EXPECT_FALSE(c->viewer_exe);
        // models_dir stays unset in the struct; models_folder() works out the fallback under the
        // data folder when asked.
        EXPECT_EQ(c->models_folder(), settings::data_dir() / "models");
        EXPECT_EQ(c->device_pref(), DevicePref::Auto);
    }
}

TEST(McpConfig, ReadsEveryKey) {
    // parse() takes the text itself, so no file is involved, and the folders named here need not
    // exist for it to succeed.
    auto c = Config::parse(R"(roots = ["/a", "/b"]
output_dir = "/out"
phi_policy = "redact"
models_dir = ""
allow_model_download = true
device = "cpu"
max_open_datasets = 2
job_timeout_minutes = 0
audit_log = false
viewer_exe = "/usr/bin/quorvia"
)");
    ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
    // The outer parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(c->roots, (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_EQ(*c->output_dir, "/out");
    EXPECT_EQ(c->phi_policy, PhiPolicy::Redact);
    EXPECT_EQ(c->models_folder(), settings::data_dir() / "models");  // empty means the default
    EXPECT_TRUE(c->allow_model_download);
    EXPECT_EQ(c->device_pref(), DevicePref::Cpu);
    EXPECT_EQ(c->max_open_datasets, 2u);
    // Zero is a legal timeout, while max_open_datasets refuses it (see the refusals below).
    EXPECT_EQ(c->job_timeout_minutes, 0u);
    EXPECT_FALSE(c->audit_log);
    EXPECT_EQ(*c->viewer_exe, "/usr/bin/quorvia");
    // Roots come first, numbered from 1 in list order, and the output folder follows under its own
    // label: two roots and one output give three entries.
    const auto r = c->readable();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].label, "root1");
    EXPECT_EQ(r[1].label, "root2");
    EXPECT_EQ(r[2].label, "output");
}

TEST(McpConfig, RefusalsCarryThePathAndTheirContext) {
    TempDir dir;
    const std::string path = (dir / "mcp.toml").string();
    struct Case {
        std::string text;
        std::string chain;  // the expected whole chain after "PATH: "
    };
    // The first three cases are values that parse but break a rule, and their chain has no
    // "mcp.toml: " link. The rest fail on a key, a variant or a type and do carry it. "GPU" and
    // "Refuse" also show that values are matched by case.
    const std::vector<Case> cases = {
        {"device = \"GPU\"\n", "device must be auto, gpu or cpu (got 'GPU')"},
        {"max_open_datasets = 0\n", "max_open_datasets must be at least 1"},
        {"output_dir = \"\"\n", "output_dir must not be empty"},
        {"root = [\"/a\"]\n",
         "mcp.toml: unknown field `root`, expected one of `roots`, `output_dir`, `phi_policy`, "
         "`models_dir`, `allow_model_download`, `device`, `max_open_datasets`, "
         "`job_timeout_minutes`, `audit_log`, `viewer_exe`"},
        {"phi_policy = \"Refuse\"\n",
         "mcp.toml: unknown variant `Refuse`, expected one of `refuse`, `redact`, `allow`"},
        {"roots = \"/a\"\n", "mcp.toml: invalid type: string \"/a\", expected a list of folder paths for key `roots`"},
        {"max_open_datasets = -1\n",
         "mcp.toml: invalid value: integer `-1`, expected a non-negative integer for key `max_open_datasets`"},
    };
    for (const auto& c : cases) {
        write(path, c.text);
        auto r = Config::load(path);
        ASSERT_FALSE(r) << c.text;
        // The alternate format prints the whole chain joined by ": ", so an added, lost or
        // reordered context fails the comparison.
        EXPECT_EQ(fmt::format("{:#}", r.error()), path + ": " + c.chain) << c.text;
    }
    // The TOML reader's own failures: a key given twice, a syntax error.
    for (const char* text : {"audit_log = true\naudit_log = false\n", "roots = [\n"}) {
        write(path, text);
        auto r = Config::load(path);
        ASSERT_FALSE(r) << text;
        // Only the prefix is compared, because the words after it come from the TOML reader.
        EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with(path + ": mcp.toml: "))
            << fmt::format("{:#}", r.error());
    }
}

TEST(McpConfig, UnreadableFilesFailWithReadAndNeverBlock) {
    TempDir dir;
    // The byte 0xff never occurs in valid UTF-8. The hex escape ends before "u", which is no hex
    // digit. The failure belongs to reading, so the message starts with "read" and not with the
    // path.
    write(dir / "bad.toml", std::string("device = \"c\xffu\"\n"));
    auto bad = Config::load(dir / "bad.toml");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(fmt::format("{:#}", bad.error()).starts_with("read " + (dir / "bad.toml").string() + ": "));
    // A folder in place of the file, and a FIFO that nobody writes to (opening it would block).
    fs::create_directory(dir / "folder.toml");
    // An ordinary open for reading waits for a writer, so a loader that opened the FIFO that way
    // would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    for (const char* name : {"folder.toml", "fifo.toml"}) {
        auto r = Config::load(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with("read ")) << fmt::format("{:#}", r.error());
    }
}

TEST(McpConfig, ResolvesByWholePathComponentsAndRefusesLinksOut) {
    TempDir dir;
    // The temporary folder may itself lie behind a link; the expected paths below are compared
    // with resolved ones, so the base must be free of links.
    const fs::path base = fs::canonical(dir.path());
    for (const char* d : {"root1/scan", "root10/scan", "outside/secret", "out/x", "data/site/a"})
        fs::create_directories(base / d);
    // The two links run in opposite directions: one sits inside root1 and leads out, the other
    // sits outside and leads in.
    fs::create_directory_symlink(base / "outside", base / "root1" / "escape");
    fs::create_directory_symlink(base / "root1" / "scan", base / "outside" / "into_root");
    Config c;
    // The second root is never created. It still counts in the "2 configured" message and does not
    // stop root1 from resolving.
    c.roots = {base / "root1", base / "missing_root"};
    auto inside = c.resolve_input(base / "root1" / "scan");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->path, base / "root1" / "scan");
    EXPECT_EQ(inside->label, "root1");
    // A root counts as inside itself, not only what lies below it.
    auto exact = c.resolve_input(base / "root1");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->label, "root1");

    // As text, ".../root10/scan" begins with ".../root1", so a plain string prefix test would let
    // it in; compared by component, "root10" is not "root1".
    auto sibling = c.resolve_input(base / "root10" / "scan");
    ASSERT_FALSE(sibling);
    EXPECT_EQ(sibling.error().chain(),
              fmt::format("'{}' is outside the configured roots (2 configured)", (base / "root10" / "scan").string()));
    // The text lies under root1, but the link resolves to outside/secret, so the resolved path
    // must be checked as well.
    EXPECT_FALSE(c.resolve_input(base / "root1" / "escape" / "secret"));
    // A path written outside the roots is refused on its text, even when a link there leads in.
    auto in_by_link = c.resolve_input(base / "outside" / "into_root");
    ASSERT_FALSE(in_by_link);
    EXPECT_TRUE(in_by_link.error().chain().ends_with("is outside the configured roots (2 configured)"));

    auto missing = c.resolve_input(base / "root1" / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().chain().starts_with(fmt::format("'{}' does not exist: ", (base / "root1" / "nope").string())));

    // Output folder only: paths there resolve as "output"; elsewhere the count reads 0.
    Config out_only;
    out_only.output_dir = base / "out";
    auto o = out_only.resolve_input(base / "out" / "x");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->label, "output");
    // The output folder is readable but is not a root, hence the count of 0.
    auto elsewhere = out_only.resolve_input(base / "root1");
    ASSERT_FALSE(elsewhere);
    EXPECT_TRUE(elsewhere.error().chain().ends_with("(0 configured)"));

    // Overlapping roots: the first in the list names it.
    Config nested;
    // The path data/site/a lies under both roots; list order decides, so it is root1 although
    // data/site is the closer match.
    nested.roots = {base / "data", base / "data" / "site"};
    auto n = nested.resolve_input(base / "data" / "site" / "a");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->label, "root1");

    // With neither roots nor an output folder the refusal has its own text, even for a folder that
    // exists.
    auto none = Config{}.resolve_input(base);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "no roots are configured in mcp.toml; no dataset can be opened");
}

TEST(McpConfig, AnOutsidePathAnswersTheSameWhetherItExistsOrNot) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const char* d : {"root1/scan", "outside/secret"}) fs::create_directories(base / d);
    fs::create_directory_symlink(base / "outside", base / "root1" / "escape");
    Config c;
    c.roots = {base / "root1"};
    const std::string outside = "is outside the configured roots (1 configured)";
    struct Case {
        fs::path path;
        std::string tail;  // what the message ends with
    };
    // Differing answers would tell a client what exists outside the roots. For example,
    // root1/../outside/nothing reduces to outside/nothing and is refused as outside, not as
    // missing. The NUL is added as a one-character string because a literal would end there.
    const std::vector<Case> cases = {
        {base / "outside" / "secret", outside},
        {base / "outside" / "nothing", outside},
        {base / "root1" / ".." / "outside" / "secret", outside},
        {base / "root1" / ".." / "outside" / "nothing", outside},
        // Behind a link out of the root: missing or not, the same answer.
        {base / "root1" / "escape" / "secret", outside},
        {base / "root1" / "escape" / "nothing", outside},
        {base / "root1" / "escape" / "nothing" / "deeper", outside},
        {fs::path(base.string() + "/root1/scan" + std::string(1, '\0') + "/../../outside"), "contains a NUL character"},
    };
    for (const auto& k : cases) {
        auto r = c.resolve_input(k.path);
        ASSERT_FALSE(r) << k.path;
        // The start of the message can differ from case to case, so only its end is compared.
        EXPECT_TRUE(r.error().chain().ends_with(k.tail)) << r.error().chain();
    }
    // Inside the root a missing path still says so.
    auto missing = c.resolve_input(base / "root1" / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain().find("does not exist"), std::string::npos) << missing.error().chain();
}

TEST(McpConfig, DesktopLauncherIsARegularFileOrNothing) {
    TempDir dir;
    settings::SnapEnv snap{"quorvia", dir.path(), dir / "common"};
    // Nothing has been created yet, so the result is empty; the same snap value finds the launcher
    // later, since each call looks at the disk again.
    EXPECT_FALSE(desktop_launcher(snap));
    fs::create_directories(dir / "snap" / "command-chain");
    // The file is created without execute permission and is still accepted: being a regular file
    // is enough.
    write(dir / "snap" / "command-chain" / "desktop-launch", "#!/bin/sh\n");
    ASSERT_TRUE(desktop_launcher(snap));
    EXPECT_EQ(*desktop_launcher(snap), dir / "snap" / "command-chain" / "desktop-launch");
}

}  // namespace
}  // namespace qrv::mcp::config
