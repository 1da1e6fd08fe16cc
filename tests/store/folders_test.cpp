// The per-user folders, the sandbox environment and the MCP client launch entry, each case in a
// child process (qrv-dev folders) with an environment of its own.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the developer program's folders command under hand-picked environments and compares the
// JSON it prints with the expected folders, settings path, sandbox name and MCP launch entry. The
// folders helper starts the process and parses its output, and the table cases hand it one
// environment each. The cases on SnapEnv and McpLaunch build those values directly, since they
// depend on no variable. The user axes case calls the library inside a child that sets its own
// variable and reports back through a descriptor.
const std::string kDev = qrv::testing::dev_exe();
// Expected wherever nothing in the environment picks a folder, and also the place where the MCP
// program is looked for in a plain installation.
const std::string kAppDir = fs::path(qrv::testing::dev_exe()).parent_path().string();

// Each entry of env is one NAME=value string. The empty list must lead to the program folder,
// which holds only if no HOME reaches the child, so env stands for all its folder variables and is
// not added to inherited ones.
json folders(const std::vector<std::string>& env) {
    auto r = testing::run_with_env(kDev, {"folders"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The expectations do not stop the helper. Empty output still reaches json::parse, which
    // throws and so fails the calling test.
    EXPECT_FALSE(r.out.empty());
    return json::parse(r.out);
}

TEST(Folders, ChosenByTheEnvironment) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string config, data;
        std::string snap_name;  // empty: no sandbox
    };
    // The order of choice is a complete sandbox, then XDG, then HOME, then the program folder. A
    // sandbox needs a name, SNAP and a non-empty SNAP_USER_COMMON, and its folders get no Quorvia
    // part. An empty XDG_CONFIG_HOME counts as unset, but an empty HOME counts as set and gives
    // the relative .config/Quorvia.
    const std::vector<Case> cases = {
        {"sandbox wins over XDG and HOME",
         {"SNAP_INSTANCE_NAME=quorvia_beta", "SNAP=/snap/quorvia/12", "SNAP_USER_COMMON=/home/u/snap/quorvia/common",
          "XDG_CONFIG_HOME=/x/c", "XDG_DATA_HOME=/x/d", "HOME=/home/u"},
         "/home/u/snap/quorvia/common/config",
         "/home/u/snap/quorvia/common/data",
         "quorvia_beta"},
        {"empty instance name falls back to SNAP_NAME",
         {"SNAP_INSTANCE_NAME=", "SNAP_NAME=quorvia", "SNAP=/snap/q", "SNAP_USER_COMMON=/c", "HOME=/home/u"},
         "/c/config",
         "/c/data",
         "quorvia"},
        {"no SNAP, no sandbox",
         {"SNAP_INSTANCE_NAME=quorvia", "SNAP_USER_COMMON=/c", "HOME=/home/u"},
         "/home/u/.config/Quorvia",
         "/home/u/.local/share/Quorvia",
         ""},
        {"empty SNAP_USER_COMMON, no sandbox",
         {"SNAP_NAME=quorvia", "SNAP=/snap/q", "SNAP_USER_COMMON=", "HOME=/home/u"},
         "/home/u/.config/Quorvia",
         "/home/u/.local/share/Quorvia",
         ""},
        {"empty XDG_CONFIG_HOME falls through to HOME",
         {"XDG_CONFIG_HOME=", "HOME=/home/u"},
         "/home/u/.config/Quorvia",
         "/home/u/.local/share/Quorvia",
         ""},
        {"relative XDG folders stay relative",
         {"XDG_CONFIG_HOME=rel/cfg", "XDG_DATA_HOME=rel/data", "HOME=/home/u"},
         "rel/cfg/Quorvia",
         "rel/data/Quorvia",
         ""},
        {"empty HOME gives relative folders", {"HOME="}, ".config/Quorvia", ".local/share/Quorvia", ""},
        {"nothing set: the program folder", {}, kAppDir, kAppDir, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json j = folders(c.env);
        EXPECT_EQ(j["config_dir"], c.config);
        EXPECT_EQ(j["data_dir"], c.data);
        EXPECT_EQ(j["app_dir"], kAppDir);
        // The settings file follows the config folder in each case, relative ones included:
        // rel/cfg/Quorvia/viewer_settings.txt.
        EXPECT_EQ(j["settings_file"], (fs::path(c.config) / "viewer_settings.txt").string());
        // Without a sandbox the entry is JSON null, not an object with an empty name.
        if (c.snap_name.empty())
            EXPECT_TRUE(j["snap"].is_null());
        else
            EXPECT_EQ(j["snap"]["name"], c.snap_name);
    }
}

TEST(Folders, SnapCommand) {
    struct Case {
        const char* name;
        const char* app;
        const char* command;
    };
    // The app name is left out when the instance name equals it or continues it with an
    // underscore, so qrv-mcp_k stays as it is. Otherwise the two are joined by a dot. The qrv-mcpx
    // row shows that a shared beginning alone is not enough.
    const Case cases[] = {
        {"qrv-mcp", "qrv-mcp", "/snap/bin/qrv-mcp"},
        {"qrv-mcp_k", "qrv-mcp", "/snap/bin/qrv-mcp_k"},
        {"quorvia", "qrv-mcp", "/snap/bin/quorvia.qrv-mcp"},
        {"quorvia_beta", "qrv-mcp", "/snap/bin/quorvia_beta.qrv-mcp"},
        {"qrv-mcpx", "qrv-mcp", "/snap/bin/qrv-mcpx.qrv-mcp"},
    };
    for (const auto& c : cases) {
        settings::SnapEnv env{c.name, "/snap/x", "/c"};
        EXPECT_EQ(env.command(c.app), fs::path(c.command)) << c.name;
    }
}

TEST(Folders, UserAxesFolderIsCreatedOrStillReturned) {
    testing::ChildTempDir tmp;
    // A data folder that can be created, and one below a plain file, which cannot.
    std::ofstream(tmp / "file") << "x";
    for (const fs::path& base : {tmp / "data", tmp / "file" / "below"}) {
        // The variable is set in the child, so the second base does not meet the value left by the
        // first.
        auto [code, said] = testing::in_child([&](int fd) {
            ::setenv("XDG_DATA_HOME", base.c_str(), 1);
            testing::say(fd, settings::user_axes_dir().string());
            return 0;
        });
        // Also required for the base below the plain file: a folder that cannot be created must
        // not end the process.
        EXPECT_EQ(code, 0);
        const fs::path expected = base / "Quorvia" / "user_data" / "structure_editor" / "user_axes";
        EXPECT_EQ(said, expected.string());
        // True for the first base only. The path is returned both times, so callers cannot take
        // its existence for granted.
        EXPECT_EQ(fs::is_directory(expected), base == tmp / "data");
    }
}

TEST(McpLaunch, PackagingCases) {
    const std::vector<std::string> snap = {"SNAP_INSTANCE_NAME=quorvia", "SNAP=/snap/quorvia/1", "SNAP_USER_COMMON=/c"};
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string command;
        std::vector<std::string> args;
    };
    std::vector<std::string> snap_and_flatpak = snap;
    snap_and_flatpak.push_back("FLATPAK_ID=org.example.Quorvia");
    // Snap is asked first, then Flatpak, then AppImage, then the program beside the executable.
    // Command and arguments stay separate: Flatpak launches flatpak itself and names the program
    // in an argument, while an AppImage gets the single argument mcp.
    const std::vector<Case> cases = {
        {"snap wins over Flatpak", snap_and_flatpak, "/snap/bin/quorvia.qrv-mcp", {}},
        {"Flatpak wins over AppImage",
         {"FLATPAK_ID=org.example.Quorvia", "APPIMAGE=/opt/Q.AppImage"},
         "flatpak",
         {"run", "--command=qrv-mcp", "org.example.Quorvia"}},
        {"empty FLATPAK_ID: AppImage", {"FLATPAK_ID=", "APPIMAGE=/opt/Q.AppImage"}, "/opt/Q.AppImage", {"mcp"}},
        {"plain files", {"HOME=/home/u"}, kAppDir + "/qrv-mcp", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json j = folders(c.env);
        EXPECT_EQ(j["mcp"]["command"], c.command);
        // An empty vector converts to [], so the entry has to carry an args array even when there
        // are no arguments.
        EXPECT_EQ(j["mcp"]["args"], json(c.args));
        // The display form joins command and arguments with single blanks, as in flatpak run
        // --command=qrv-mcp org.example.Quorvia.
        std::string display = c.command;
        for (const auto& a : c.args) display += " " + a;
        EXPECT_EQ(j["mcp"]["display"], display);
        // The snippet is JSON that reads back to the same entry.
        const json snippet = json::parse(j["mcp"]["snippet"].get<std::string>());
        EXPECT_EQ(snippet["mcpServers"]["quorvia"]["command"], c.command);
        EXPECT_EQ(snippet["mcpServers"]["quorvia"]["args"], json(c.args));
    }
}

TEST(McpLaunch, SnippetBytes) {
    const settings::McpLaunch plain{"/opt/quorvia/qrv-mcp", {}};
    // Comparing the text itself also pins the indentation, the args array on one line and the
    // final line break, which a parsed comparison would not notice.
    EXPECT_EQ(plain.client_snippet(),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"quorvia\": {\n"
              "      \"command\": \"/opt/quorvia/qrv-mcp\",\n"
              "      \"args\": []\n"
              "    }\n"
              "  }\n"
              "}\n");
    const settings::McpLaunch flatpak{"flatpak", {"run", "--command=qrv-mcp", "org.example.Quorvia"}};
    EXPECT_EQ(flatpak.client_snippet(),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"quorvia\": {\n"
              "      \"command\": \"flatpak\",\n"
              "      \"args\": [\"run\",\"--command=qrv-mcp\",\"org.example.Quorvia\"]\n"
              "    }\n"
              "  }\n"
              "}\n");
    // A quote, a backslash and a tab are characters that JSON must escape. The display form shows
    // them raw, without quoting.
    const settings::McpLaunch odd{"/opt/a\"b\\c/qrv-mcp", {"x\ty"}};
    EXPECT_EQ(odd.display(), "/opt/a\"b\\c/qrv-mcp x\ty");
    const std::string s = odd.client_snippet();
    // The expected pieces are raw string literals, so their backslashes are part of the snippet:
    // the tab appears there as a backslash followed by t.
    EXPECT_NE(s.find(R"("command": "/opt/a\"b\\c/qrv-mcp",)"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("args": ["x\ty"])"), std::string::npos) << s;
}

}  // namespace
}  // namespace qrv
