// The settings file: lenient reading, byte-exact writing, the defaults file beside the program,
// and a write the file system refuses.
#include <filesystem>
#include <fstream>

#include <sys/resource.h>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "store/settings.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using settings::PaneKind;
using settings::Settings;
using settings::Theme;

// Checks how settings text becomes a record and back, and what a save leaves on disk when it
// fails. Reading and rendering are compared in the test process with hand-built records and with
// files kept beside the tests. Loading and saving run in child processes, because the folder comes
// from XDG_CONFIG_HOME and a file size limit would stay with the process. The children report
// through a descriptor and their exit code. A file that cannot be read here gives a failed
// expectation and empty text.
std::string checked_in(const char* name) {
    auto text = fsio::read_all(fs::path(qrv::testing::source_dir()) / "tests/store/data" / name);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Shared by the rendering, round-trip and saving cases and mirrored in settings_full.txt, so a
// change here needs the same change there. It includes paths with a blank and with a non-ASCII
// letter, and leaves session_b and view_row_d at their defaults.
Settings full_record() {
    Settings s;
    s.theme = Theme::Light;
    s.models_dir = "/data/models";
    s.archive_dir = "/data/my archive";
    s.module_image_registration = true;
    s.module_structures_propagation = true;
    s.module_structure_editor = true;
    s.module_dose_estimation = true;
    s.module_image_information = true;
    s.module_playback = true;
    s.pane_buttons = true;
    s.modules_open = {"playback", "registration"};
    s.graphics_backend = gfx::Backend::Vulkan;
    s.view_row_a = {PaneKind::ThreeD, PaneKind::Axial};
    s.view_row_b = {PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal, PaneKind::ThreeD};
    s.view_row_c = {PaneKind::Coronal};
    s.session_a = {"/a", "/b c"};
    s.session_c = {"/studies/Müller"};
    return s;
}

TEST(Settings, ParseCases) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Settings&)> expect;  // applied to the defaults to get the expected record
        // The record the text is read into. Cases about ignored values start away from the
        // default, so that keeping the earlier value can be told from resetting it.
        Settings start = {};
    };
    Settings with_models;
    with_models.models_dir = "/m";
    Settings buttons_on;
    buttons_on.pane_buttons = true;
    Settings light;
    light.theme = Theme::Light;
    // Lines apply in order and a later one overrides an earlier one, but an empty value means
    // different things: models_dir keeps its path, while a session is cleared. Lists drop what
    // they cannot use, so 3d, Axial, axial, foo leaves ThreeD and Axial. A bar always splits a
    // session, so /x|y is read as two paths.
    const std::vector<Case> cases = {
        {"empty file", "", [](Settings&) {}},
        {"comments only", "# theme = light\n   # x = 1\n", [](Settings&) {}},
        {"key in capitals, no blanks", "THEME=LIGHT\n", [](Settings& s) { s.theme = Theme::Light; }},
        {"unknown theme value", "theme = blue\n", [](Settings& s) { s.theme = Theme::Light; }, light},
        {"auto theme", "theme = auto\n", [](Settings& s) { s.theme = Theme::System; }},
        {"white theme", "theme = white\n", [](Settings& s) { s.theme = Theme::Light; }},
        {"empty models_dir keeps the earlier one", "models_dir = /m\nmodels_dir =\n",
         [](Settings& s) { s.models_dir = "/m"; }},
        {"pane buttons YES", "pane_buttons = YES\n", [](Settings& s) { s.pane_buttons = true; }},
        {"pane buttons maybe", "pane_buttons = maybe\n", [](Settings& s) { s.pane_buttons = true; }, buttons_on},
        {"view row 3d, Axial, axial, foo", "view_row_b = 3d, Axial, axial, foo\n",
         [](Settings& s) { s.view_row_b = {PaneKind::ThreeD, PaneKind::Axial}; }},
        {"view row of four", "view_row_a = axial,sagittal,coronal,3d\n",
         [](Settings& s) {
             s.view_row_a = {PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal, PaneKind::ThreeD};
         }},
        {"view row of commas", "view_row_c = 3d\nview_row_c = ,,,\n", [](Settings&) {}},
        {"view row of nonsense", "view_row_d = front, back\n", [](Settings&) {}},
        {"sessions split at bars", "session_a = /a| |/b|\n", [](Settings& s) { s.session_a = {"/a", "/b"}; }},
        {"empty session empties", "session_a = /a\nsession_a =\n", [](Settings&) {}},
        {"a bar inside a path", "session_b = /x|y\n", [](Settings& s) { s.session_b = {"/x", "y"}; }},
        {"empty backend is Automatic", "graphics_backend = vulkan\ngraphics_backend =\n", [](Settings&) {}},
        {"backend alias", "graphics_backend = GL\n", [](Settings& s) { s.graphics_backend = gfx::Backend::OpenGL; }},
        {"unknown backend ignored", "graphics_backend = vulkan\ngraphics_backend = glide\n",
         [](Settings& s) { s.graphics_backend = gfx::Backend::Vulkan; }},
        {"modules_open lower-cased, blanks dropped", "modules_open = Playback, ,Registration\n",
         [](Settings& s) { s.modules_open = {"playback", "registration"}; }},
        {"Windows line ends", "theme = light\r\npane_buttons = on\r\n",
         [](Settings& s) {
             s.theme = Theme::Light;
             s.pane_buttons = true;
         }},
        {"hash later in the line is part of the value", "archive_dir = /a#b\n",
         [](Settings& s) { s.archive_dir = "/a#b"; }},
        {"line without =, unknown key", "theme\nfoo = bar\n", [](Settings&) {}},
    };
    for (const auto& c : cases) {
        // The same start record is the base of both the expected result and the reading, so fields
        // the text does not mention must stay equal.
        Settings expected = c.start;
        c.expect(expected);
        EXPECT_EQ(settings::parse_into(c.start, c.text), expected) << c.what;
    }
    (void)with_models;
}

TEST(Settings, BoolWords) {
    for (const char* t : {"1", "on", "YES", " true "}) EXPECT_EQ(settings::bool_from_str(t), true) << t;
    for (const char* t : {"0", "Off", "no", "FALSE"}) EXPECT_EQ(settings::bool_from_str(t), false) << t;
    // Other words give no value instead of false, which is how pane_buttons = maybe can leave an
    // enabled setting on.
    for (const char* t : {"", "maybe", "2", "y"}) EXPECT_EQ(settings::bool_from_str(t), std::nullopt) << t;
}

TEST(Settings, RenderMatchesCheckedInFiles) {
    // Any change to what render writes, even to blanks or comments, shows up here and needs the
    // checked-in files updated.
    EXPECT_EQ(settings::render(Settings{}), checked_in("settings_default.txt"));
    EXPECT_EQ(settings::render(full_record()), checked_in("settings_full.txt"));
}

// A path with a line break is left out of the file instead of adding a line of its own.
TEST(Settings, LineBreaksInPathsAddNoKeys) {
    Settings s;
    // The part after each break is a valid settings line. Written out as it stands, it would be
    // read back as a setting of its own.
    s.models_dir = "/m\ntheme = light";
    s.archive_dir = "/a\r\ngraphics_backend = vulkan";
    s.session_a = {"/ok", "/x\npane_buttons = on"};
    s.session_b = {"/y\nmodule_playback = on"};
    const Settings back = settings::parse_into(Settings{}, settings::render(s));
    Settings expected;
    // Only the offending path is dropped; its neighbour in the same session stays.
    expected.session_a = {"/ok"};
    EXPECT_EQ(back, expected);
}

TEST(Settings, RoundTrip) {
    // Reading starts from the defaults, so a field that render forgot would come back with its
    // default and differ in the full record.
    for (const Settings& s : {Settings{}, full_record()})
        EXPECT_EQ(settings::parse_into(Settings{}, settings::render(s)), s);
}

// The installation's viewer-defaults.txt beside the program, overridden key by key by the user's file.
TEST(Settings, LoadAppliesDefaultsThenTheUsersFile) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "bin");
    // The program looks for the defaults file beside its own executable, so it is copied into a
    // folder where the test can put one.
    fs::copy_file(qrv::testing::dev_exe(), tmp / "bin/qrv-dev");
    std::ofstream(tmp / "bin/viewer-defaults.txt")
        << "theme = light\ngraphics_backend = vulkan\nmodule_playback = on\n";
    fs::create_directories(tmp / "cfg/Quorvia");
    // Replaces the user's file on each call, so nothing carries over from one load to the next.
    auto load = [&](const std::string& users_file) {
        std::ofstream(tmp / "cfg/Quorvia/viewer_settings.txt") << users_file;
        auto r = testing::run_with_env((tmp / "bin/qrv-dev").string(), {"folders"},
                                       {"XDG_CONFIG_HOME=" + (tmp / "cfg").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out)["settings"];
    };
    auto j = load("graphics_backend = opengl\npane_buttons = on\n");
    // The user's file does not name the theme, so the installation's value stands, while its
    // vulkan gives way to opengl below.
    EXPECT_EQ(j["theme"], "light");
    EXPECT_EQ(j["graphics_backend"], "opengl");
    EXPECT_EQ(j["module_playback"], true);
    EXPECT_EQ(j["pane_buttons"], true);
    j = load("theme = dark\n");
    EXPECT_EQ(j["theme"], "dark");
    // A user's file that is not UTF-8 is skipped whole.
    j = load("theme = system\nmodels_dir = /\xff\n");
    // The theme line itself is valid, yet one bad byte elsewhere discards it too, and light comes
    // from the installation's defaults.
    EXPECT_EQ(j["theme"], "light");
    EXPECT_TRUE(j["models_dir"].is_null());
}

TEST(Settings, SaveThenLoad) {
    testing::ChildTempDir tmp;
    auto [code, said] = testing::in_child([&](int fd) {
        ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
        // The cfg folder does not exist yet, so save has to create it together with Quorvia.
        auto saved = settings::save(full_record());
        if (!saved) {
            testing::say(fd, saved.error().chain());
            return 1;
        }
        // Exit code 3 means that the record changed between save and load, and 1 that the save
        // failed, with the reason sent to the parent.
        return settings::load() == full_record() ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(fsio::read_all(tmp / "cfg/Quorvia/viewer_settings.txt").value_or(""), checked_in("settings_full.txt"));
}

TEST(Settings, RefusedWriteKeepsThePreviousFile) {
    testing::ChildTempDir tmp;
    auto [code, said] = testing::in_child([&](int fd) {
        ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
        // Done before the limit applies, so that there is a previous file to keep. Code 2 marks a
        // failure of this preparation.
        if (!settings::save(Settings{})) return 2;
        // By default this signal ends the process when a write exceeds the limit. Ignored, it lets
        // the write return an error that save can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100, 100};  // smaller than any settings file
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = settings::save(full_record());
        testing::say(fd, r ? "saved" : fmt::format("{:#}", r.error()));
        return 0;
    });
    ASSERT_EQ(code, 0);
    const fs::path file = tmp / "cfg/Quorvia/viewer_settings.txt";
    // The error names the settings file itself, whatever other file the write may have gone
    // through.
    EXPECT_TRUE(said.starts_with("write " + file.string())) << said;
    // The old content must be whole, neither cut off nor mixed with the new.
    EXPECT_EQ(fsio::read_all(file).value_or(""), settings::render(Settings{}));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// The same on a file system that is full: a 64 KiB tmpfs with only a few bytes left.
TEST(Settings, FullFileSystemKeepsThePreviousFile) {
    testing::ChildTempDir tmp;
    fs::create_directories(tmp / "cfg");
    auto [code, said] = testing::in_small_tmpfs((tmp / "cfg").string(), 64, [&](int fd) {
        ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
        if (!settings::save(Settings{})) return 2;
        const fs::path file = tmp / "cfg/Quorvia/viewer_settings.txt";
        const std::string before = fsio::read_all(file).value_or("");
        {
            // The stream lives in a block of its own, so it is closed before the next save. Its
            // file lies outside the Quorvia folder and does not add to the entry count.
            std::ofstream fill(tmp / "cfg/fill", std::ios::binary);
            const std::string block(1024, 'x');
            // Stops as soon as a write fails. The cap of 256 KiB is four times the size of the
            // file system, so it fills up before the loop runs out.
            for (int i = 0; i < 256 && fill; ++i) fill << block;
        }
        auto r = settings::save(full_record());
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
        // Sends the error, whether the old content is unchanged, and the number of entries in the
        // folder. The parent expects the last two to read true and 1.
        testing::say(fd, fmt::format("{}|{}|{}", r ? "saved" : fmt::format("{:#}", r.error()),
                                     fsio::read_all(file).value_or("") == before, entries));
        return 0;
    });
    // Code 77 stands for a mount that was not permitted. It has to be handled before the
    // assertion, which would count it as a failure.
    if (code == 77) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    ASSERT_EQ(code, 0);
    const std::string file = (tmp / "cfg/Quorvia/viewer_settings.txt").string();
    EXPECT_TRUE(said.starts_with("write " + file + ": ")) << said;
    EXPECT_TRUE(said.ends_with("|true|1")) << said;
}

TEST(Settings, UnwritableFolderIsACreateError) {
    testing::ChildTempDir tmp;
    // A plain file stands where the config folder should be, so no folder can be made below it.
    std::ofstream(tmp / "plain") << "x";
    auto [code, said] = testing::in_child([&](int fd) {
        ::setenv("XDG_CONFIG_HOME", (tmp / "plain").c_str(), 1);
        auto r = settings::save(Settings{});
        testing::say(fd, r ? "saved" : fmt::format("{:#}", r.error()));
        return 0;
    });
    // The message starts with create and the folder, not with write and the file, which shows at
    // which step the save stopped.
    EXPECT_TRUE(said.starts_with("create " + (tmp / "plain/Quorvia").string() + ": ")) << said;
}

}  // namespace
}  // namespace qrv
