// The harness's scripts with wrong arguments: every command of its own table (`qrv-ui --commands`)
// run alone, with words it cannot read, before the viewer is started and on a loaded study whose
// names were made long. Each run ends with exit status 0, or 2 and an error line; none aborts, and
// every command of the table is one the harness knows; a word of neither table is refused. The two spellings of a wait
// read the same in the harness.
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/support/viewer_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

struct ScriptRun {
    int status = -1;
    std::string last_line;  // the last line printed on standard error
};

ScriptRun run_script(const fs::path& script) {
    const auto r = qrv::testing::run_command(fmt::format(
        "({} {} 2>&1 >/dev/null)", qrv::testing::quoted(qrv::testing::ui_exe()), qrv::testing::quoted(script)));
    ScriptRun out{r.status, {}};
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.last_line = line;
    return out;
}

std::vector<std::string> harness_commands() {
    const auto r = qrv::testing::run_command(qrv::testing::quoted(qrv::testing::ui_exe()) + " --commands");
    EXPECT_EQ(r.status, 0) << r.output;
    return nlohmann::json::parse(r.output).at("harness").get<std::vector<std::string>>();
}

TEST(HarnessScripts, EveryCommandWithWrongArgumentsIsAnErrorLine) {
    qrv::testing::TempDir tmp;
    const std::vector<std::string> commands = harness_commands();
    ASSERT_GT(commands.size(), 50u);
    const std::string study = phantom_dir().string();
    // The wrong arguments: none, one word no command reads, words no command reads (a name that is
    // not there, a number out of range, a negative index, a letter past D), the viewer not
    // started, and the same on a study whose every name was made long.
    const auto variants = [&](const std::string& c) {
        return std::vector<std::string>{
            fmt::format("start\n{}\n", c),
            fmt::format("start\n{} ZZ\n", c),
            fmt::format("start\n{} ZZ -1 99999999999999999999 E LEFT\n", c),
            fmt::format("{} A 0\n", c),
            fmt::format("start {}\nsettle\nlong-names\n{} open A LEFT 1e400 -7\n", study, c),
        };
    };
    struct Case {
        std::string command, script;
        ScriptRun run;
    };
    std::vector<Case> cases;
    for (const auto& c : commands)
        for (auto& s : variants(c)) cases.push_back({c, std::move(s), {}});
    // A few processes at a time; each case has its own script file.
    for (std::size_t i = 0; i < cases.size(); i += 8) {
        std::vector<std::future<ScriptRun>> runs;
        for (std::size_t k = i; k < std::min(cases.size(), i + 8); ++k) {
            const fs::path script = tmp / fmt::format("case{}.ui", k);
            std::ofstream(script) << cases[k].script;
            runs.push_back(std::async(std::launch::async, [script] { return run_script(script); }));
        }
        for (std::size_t k = i; k < std::min(cases.size(), i + 8); ++k) cases[k].run = runs[k - i].get();
    }
    // Runs on a started viewer in which the harness took the command for one of its own (before
    // "start" every command is refused alike, whether anything runs it or not).
    std::map<std::string, int> known;
    for (const auto& c : cases) {
        const std::string where = fmt::format("{:?}", c.script);
        EXPECT_TRUE(c.run.status == 0 || c.run.status == 2)
            << where << ": exit " << c.run.status << ", " << c.run.last_line;
        if (c.run.status != 0) {
            EXPECT_TRUE(c.run.last_line.starts_with("qrv-ui: line ")) << where << ": " << c.run.last_line;
        }
        if (c.script.starts_with("start") && c.run.last_line.find("unknown command " + c.command) == std::string::npos)
            ++known[c.command];
    }
    for (const auto& c : commands) EXPECT_GT(known[c], 0) << c << ": the harness never took it for its own";
}

// Each mode runs only the commands of its own table: any other first word, one of the other mode's
// among them, is refused with its line, the real window's before it opens (so these runs need no
// display). A command dispatched but left out of the table therefore never runs, and the run above
// finds a listed one that nothing runs.
TEST(HarnessScripts, EachModeRunsOnlyTheCommandsOfItsTable) {
    qrv::testing::TempDir tmp;
    struct Case {
        bool window;
        std::string script, refused;  // the refused line's number and word
    };
    const Case cases[] = {
        {false, "start\nno-such-command A\n", "line 2: no-such-command is not a command of the harness"},
        {false, "start\nframe 1\nlayout\n", "line 3: layout is not a command of the harness"},
        {false, "start\nframe\nquit\n", "line 3: quit is not a command of the harness"},
        {true, "start\nframe\nno-such-command A\n", "line 3: no-such-command is not a command of the real window"},
        {true, "start\nload A /nowhere\n", "line 2: load is not a command of the real window"},
        {true, "start\nsettle\nstart\n", "line 3: start is not a command of the real window"},
    };
    for (const Case& c : cases) {
        const fs::path script = tmp / "refused.ui";
        std::ofstream(script) << c.script;
        const auto r = qrv::testing::run_command(
            fmt::format("({}{} {} 2>&1 >/dev/null)", qrv::testing::quoted(qrv::testing::ui_exe()),
                        c.window ? " --display" : "", qrv::testing::quoted(script)));
        EXPECT_EQ(r.status, 2) << c.script << r.output;
        EXPECT_NE(r.output.find("qrv-ui: " + c.refused), std::string::npos) << c.script << r.output;
    }
}

// "GROUP-wait" and "GROUP wait" are one command in the harness, as in the real window.
TEST(HarnessScripts, BothSpellingsOfAWaitRead) {
    qrv::testing::TempDir tmp;
    for (const char* group : {"reg", "prop", "dvh", "motion", "autotools", "d3", "drr"}) {
        for (const auto& spelling : {fmt::format("{}-wait", group), fmt::format("{} wait", group)}) {
            const fs::path script = tmp / "wait.ui";
            // The 3D view's wait names its workspace.
            const std::string body = fmt::format("start {}\nsettle\n{}{}\nprint\n", phantom_dir().string(), spelling,
                                                 std::string_view(group) == "d3" ? " A" : "");
            std::ofstream(script) << body;
            const ScriptRun r = run_script(script);
            EXPECT_EQ(r.status, 0) << spelling << ": " << r.last_line;
        }
    }
}

}  // namespace
}  // namespace qrv::app::testing
