// The frame: which panels it shows, the menu requests it carries out and the planar windows.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/panels/layout.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/analysis_state.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using FrameTest = ViewerTest;

// The match is on the whole string, so "side##toggle" does not count as "side". The tests below
// need that to tell a hidden panel from its toggle, which is still drawn.
bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(FrameTest, BarsTreeAndModulesOnlyWithAStudyFromTheFrameThatInstallsIt) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    // With every switch off the module strip stays away, so the panel lists below can be compared
    // exactly.
    a.prefs.module_switches.fill(false);
    h.frame();
    EXPECT_EQ(a.frame.drawn_panels, (std::vector<std::string>{"menu_bar", "status", "central"}));
    // The study is installed by a frame, so the wait has to keep drawing frames. The deadline
    // turns a load that never arrives into a failure instead of a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!a.model.slots[0].study) {
        // This looks at the frame drawn last, while the study is still absent. Once the loop ends,
        // drawn_panels therefore belongs to the very frame that installed the study.
        EXPECT_FALSE(has(a.frame.drawn_panels, "top_bar"));
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        h.frame();
    }
    // The frame that installed the study already shows them; no module strip with every switch off.
    EXPECT_EQ(a.frame.drawn_panels,
              (std::vector<std::string>{"menu_bar", "top_bar", "side##toggle", "side", "status", "central"}));

    // One switch is enough to bring up both the strip and its toggle.
    a.prefs.module_switches[3] = true;
    h.frame();
    EXPECT_TRUE(has(a.frame.drawn_panels, "modules##toggle"));
    EXPECT_TRUE(has(a.frame.drawn_panels, "modules"));
    // Hiding slides the panels out over a few frames, asking for the next frame meanwhile.
    a.open.modules_panel_open = false;
    a.open.tree_panel_open = false;
    // A single step of 0.05 s leaves the slide part-way: openness lies strictly between 0 and 1,
    // the panel is still drawn, and a repaint delay of 0.0 is asked for.
    h.frame(0.05);
    EXPECT_TRUE(has(a.frame.drawn_panels, "side"));
    EXPECT_EQ(h.shell.repaint, 0.0);
    // Only openness changes during the slide; the stored width stays at its full 280.
    const float full = a.features.panel_sides.at("side").width;
    EXPECT_EQ(full, 280.0f);
    EXPECT_GT(a.features.panel_sides.at("side").openness, 0.0f);
    EXPECT_LT(a.features.panel_sides.at("side").openness, 1.0f);
    // With the step above this makes four steps, 0.2 s in all, by which time both panels are gone
    // and only their toggles remain.
    for (int i = 0; i < 3; ++i) h.frame(0.05);
    EXPECT_TRUE(has(a.frame.drawn_panels, "modules##toggle"));
    EXPECT_FALSE(has(a.frame.drawn_panels, "modules"));
    EXPECT_TRUE(has(a.frame.drawn_panels, "side##toggle"));
    EXPECT_FALSE(has(a.frame.drawn_panels, "side"));
    h.frame(0.05);
    EXPECT_EQ(h.shell.repaint, std::nullopt);  // at rest: no repaint asked
    EXPECT_EQ(a.features.panel_sides.at("modules").width, 320.0f);  // the width is kept for the next show
}

TEST_F(FrameTest, AllLeavesAOpenAndEmptyAndClosesTheOthers) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    a.start_load(1, phantom_dir(false));
    ASSERT_TRUE(h.settle());
    // Workspace D is open without a study, so closing all has to deal with an empty open workspace
    // as well as two loaded ones.
    a.model.open[3] = true;
    MenuRequests r;
    r.close_all = true;
    a.frame.scripted_menu = r;
    h.frame();
    // Slot 0 stays in the list although its study is gone: the result is {0}, not an empty list.
    EXPECT_EQ(a.model.open_slots(), (std::vector<int>{0}));
    EXPECT_TRUE(a.model.open[0]);
    EXPECT_FALSE(a.model.any_study());
    // The same frame no longer shows the tool bar and the tree.
    EXPECT_EQ(a.frame.drawn_panels, (std::vector<std::string>{"menu_bar", "status", "central"}));
    // The settings are loaded afresh, so this checks what was saved and not the values held in
    // memory.
    EXPECT_EQ(settings::load().session(0), std::vector<fs::path>{});
}

TEST_F(FrameTest, AddFolderAsksWithTheWorkspaceLetterAndCancelChangesNothing) {
    h.start();
    ViewerApp& a = h.app();
    MenuRequests r;
    // The slot number counts from zero, so 2 is workspace C in the dialog title and 1 is B.
    r.add = std::pair{MenuRequests::AddKind::Folder, 2};
    // The answer is queued before the frame because the dialog is asked and answered within it;
    // nullopt stands for a cancelled dialog.
    h.shell.folder_answers.emplace_back(std::nullopt);
    a.frame.scripted_menu = r;
    h.frame();
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select DICOM folder to add to workspace C");
    EXPECT_FALSE(a.model.open[2]);
    EXPECT_FALSE(a.model.jobs[kLoadJob]);

    h.shell.folder_answers.emplace_back(phantom_dir());
    // The request is set again because a frame uses it up; r itself is copied and can be reused.
    a.frame.scripted_menu = r;
    h.frame();
    // The workspace opens in the frame that starts the load, before any study has arrived.
    EXPECT_TRUE(a.model.open[2]);
    EXPECT_TRUE(a.model.jobs[kLoadJob]);
    // This request comes before the load into C has settled and has no answer queued. The dialog
    // is still asked for, and workspace B stays closed.
    r.add = std::pair{MenuRequests::AddKind::Files, 1};
    a.frame.scripted_menu = r;
    h.frame();
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select DICOM file(s) to add to workspace B");
    EXPECT_FALSE(a.model.open[1]);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a.model.slots[2].study);
}

TEST_F(FrameTest, ThemeRequestIsAppliedAndSaved) {
    h.start();
    MenuRequests r;
    r.theme = settings::Theme::Light;
    h.app().frame.scripted_menu = r;
    h.frame();
    // The choice has to reach three places: the running preferences, the shell that shows it, and
    // the saved settings.
    EXPECT_EQ(h.app().prefs.theme, settings::Theme::Light);
    EXPECT_EQ(h.shell.theme, settings::Theme::Light);
    EXPECT_EQ(settings::load().theme, settings::Theme::Light);
}

// Each request alone, merged into an empty set and into a full one: it arrives, and a merge of an
// empty set takes nothing away.
TEST(MenuRequestsMerge, EveryFieldArrives) {
    using Set = void (*)(MenuRequests&);
    using Got = bool (*)(const MenuRequests&);
    // The test walks this table and not the struct, so a field added to MenuRequests is covered
    // only once it has a row here. The lambdas capture nothing, which lets them convert to the
    // plain function pointers Set and Got.
    const struct {
        const char* name;
        Set set;
        Got got;
    } fields[] = {
        {"add", [](MenuRequests& r) { r.add = std::pair{MenuRequests::AddKind::Files, 2}; },
         [](const MenuRequests& r) { return r.add == std::pair{MenuRequests::AddKind::Files, 2}; }},
        {"close", [](MenuRequests& r) { r.close = 3; }, [](const MenuRequests& r) { return r.close == 3; }},
        {"close_all", [](MenuRequests& r) { r.close_all = true; }, [](const MenuRequests& r) { return r.close_all; }},
        {"export_dicom", [](MenuRequests& r) { r.export_dicom = true; },
         [](const MenuRequests& r) { return r.export_dicom; }},
        {"save_image", [](MenuRequests& r) { r.save_image = true; },
         [](const MenuRequests& r) { return r.save_image; }},
        {"theme", [](MenuRequests& r) { r.theme = settings::Theme::Light; },
         [](const MenuRequests& r) { return r.theme == settings::Theme::Light; }},
        {"modules_changed", [](MenuRequests& r) { r.modules_changed = true; },
         [](const MenuRequests& r) { return r.modules_changed; }},
        {"drr", [](MenuRequests& r) { r.drr = true; }, [](const MenuRequests& r) { return r.drr; }},
        {"pacs", [](MenuRequests& r) { r.pacs = true; }, [](const MenuRequests& r) { return r.pacs; }},
        {"models", [](MenuRequests& r) { r.models = true; }, [](const MenuRequests& r) { return r.models; }},
        {"generator", [](MenuRequests& r) { r.generator = true; }, [](const MenuRequests& r) { return r.generator; }},
        {"testdata", [](MenuRequests& r) { r.testdata = true; }, [](const MenuRequests& r) { return r.testdata; }},
        {"settings_changed", [](MenuRequests& r) { r.settings_changed = true; },
         [](const MenuRequests& r) { return r.settings_changed; }},
    };
    MenuRequests all;
    for (const auto& f : fields) f.set(all);
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        MenuRequests one;
        f.set(one);
        MenuRequests into;
        // A default object must read as unset, or the check after the merge would pass even if
        // merge did nothing.
        EXPECT_FALSE(f.got(into));
        into.merge(one);
        EXPECT_TRUE(f.got(into));
        // A fresh copy is taken for each row. For "close", full holds 3 and the merged set holds
        // no request, and the 3 must survive.
        MenuRequests full = all;
        full.merge(MenuRequests{});
        EXPECT_TRUE(f.got(full));
    }
}

// A scripted frame's DRR and models requests open their windows as the menu's do.
TEST_F(FrameTest, ScriptedDrrAndModelsRequestsOpenTheirWindows) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_FALSE(a.features.drr_dialog);
    ASSERT_FALSE(a.open.show_models);
    MenuRequests r;
    r.drr = true;
    r.models = true;
    a.frame.scripted_menu = r;
    h.frame();
    // The frame takes the request out, so it is carried out once and not again in the next frame.
    EXPECT_FALSE(a.frame.scripted_menu);
    EXPECT_TRUE(a.features.drr_dialog);
    EXPECT_TRUE(a.open.show_models);
}

TEST_F(FrameTest, PlanarWindowsOfAnEmptiedWorkspaceCloseInTheNextFrame) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    ASSERT_FALSE(a.model.slots[0].study->planar_images.empty());
    a.features.planar_windows.push_back(planar(0, 0));
    a.features.planar_windows.push_back(planar(0, 99));  // an image that does not exist
    h.frame();
    // The frame dropped the window for image 99 and kept the one for image 0.
    ASSERT_EQ(a.features.planar_windows.size(), 1u);
    // The study is reset directly because clear_slot removes the windows itself, which would leave
    // the frame's own clean-up untested.
    a.model.slots[0].study.reset();  // emptied by something that does not know the windows
    EXPECT_EQ(a.features.planar_windows.size(), 1u);
    h.frame();
    EXPECT_TRUE(a.features.planar_windows.empty());
}

TEST_F(FrameTest, DriverPrintsTheStateOfScriptedFrames) {
    const fs::path script = tmp / "script.txt";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before the program reads it. The first print follows start with no settle between
    // them, which is how it catches the load still running.
    std::ofstream(script) << "start " << phantom_dir().string() << "\nprint\nsettle\nmenu close-all\nframe\nprint\n";
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0]["loading"], true);
    // Both prints say "empty" for different reasons: here the study has not been installed yet, in
    // the second it has been closed.
    EXPECT_EQ(lines[0]["workspaces"][0]["summary"], "empty");
    EXPECT_EQ(lines[1]["loading"], false);
    EXPECT_EQ(lines[1]["workspaces"][0]["summary"], "empty");
    EXPECT_EQ(lines[1]["open_slots"], nlohmann::json::array({0}));
    EXPECT_EQ(lines[1]["panels"], nlohmann::json::array({"menu_bar", "status", "central"}));
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST_F(FrameTest, PlanarTexturesFollowTheDisplayWindowAndAreReleasedWithTheirWindow) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    h.frame();
    // The count serves as a base index: the first planar texture lands at b and the one made later
    // in this test at b + 1.
    const std::size_t b = h.shell.textures.size();  // the slice views' own textures come first
    const auto& images = a.model.slots[0].study->planar_images;
    ASSERT_FALSE(images.empty());
    const auto& img = images[0];
    PlanarWindow w = planar(0, 0);
    w.center = img.window_center;
    w.width = img.window_width;
    a.features.planar_windows.push_back(w);
    h.frame();
    ASSERT_EQ(h.shell.textures.size(), b + 1);
    const auto& t = h.shell.textures[b];
    EXPECT_EQ(t.name, "planar0_0");
    EXPECT_EQ(t.width, static_cast<int>(img.cols));
    EXPECT_EQ(t.height, static_cast<int>(img.rows));
    // Grey levels by the window, checked at the darkest and the brightest pixel.
    const auto [lo, hi] = std::minmax_element(img.pixels.begin(), img.pixels.end());
    for (auto it : {lo, hi}) {
        const std::size_t i = static_cast<std::size_t>(it - img.pixels.begin());
        // The floor of 1 keeps the division below from dividing by zero.
        const float width = std::max(img.window_width, 1.0f);
        // The window's lower edge maps to 0 and its upper edge to 255, and the cast then
        // truncates. With centre 50 and width 100, a pixel of 25 gives 25 * 255 / 100 = 63.75,
        // stored as 63; pixels below 0 or above 100 are clamped.
        const float g = std::clamp((*it - (img.window_center - width / 2.0f)) * 255.0f / width, 0.0f, 255.0f);
        // Each pixel takes four bytes, so i * 4 is its red value and i * 4 + 3 its alpha.
        EXPECT_EQ(t.rgba[i * 4], static_cast<std::uint8_t>(g)) << i;
        EXPECT_EQ(t.rgba[i * 4 + 3], 255);
    }
    h.frame();
    EXPECT_EQ(h.shell.textures[b].updates, 0);  // unchanged window: not made again
    a.features.planar_windows[0].width *= 2.0f;
    h.frame();
    // A changed window rewrites the existing texture: the count stays the same and only updates
    // goes up.
    EXPECT_EQ(h.shell.textures.size(), b + 1);
    EXPECT_EQ(h.shell.textures[b].updates, 1);
    const float kept = a.features.planar_windows[0].width;
    a.features.planar_windows[0].open = false;  // the window's close button
    h.frame();
    // Hidden, not dropped: it keeps its window/level, and its texture is freed.
    ASSERT_EQ(a.features.planar_windows.size(), 1u);
    EXPECT_FALSE(a.features.planar_windows[0].open);
    EXPECT_EQ(a.features.planar_windows[0].width, kept);
    EXPECT_FALSE(a.features.planar_windows[0].texture);
    // A freed texture keeps its entry in the shell's list, which is why the next one is counted as
    // b + 2 below.
    EXPECT_TRUE(h.shell.textures[b].freed);
    a.features.planar_windows.clear();

    // A window whose workspace is emptied goes with its texture.
    a.features.planar_windows.push_back(w);
    h.frame();
    ASSERT_EQ(h.shell.textures.size(), b + 2);
    // Here the window and its texture go at once, without another frame.
    a.clear_slot(0);
    EXPECT_TRUE(h.shell.textures[b + 1].freed);
    EXPECT_TRUE(a.features.planar_windows.empty());
}

TEST(ViewerProgram, HelpPrintsItsUsageOnStandardOutputAndExitsZero) {
    // No display is needed: the usage is printed before any window opens.
    for (const char* flag : {"--help", "-h"}) {
        // Standard error is thrown away, so the usage text can only have come from standard
        // output.
        const auto out = qrv::testing::run_command(
            fmt::format("env -u DISPLAY '{}' {} 2>/dev/null", qrv::testing::viewer_exe(), flag));
        EXPECT_EQ(out.status, 0) << flag;
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // output begins with the usage line.
        EXPECT_EQ(out.output.rfind("usage: quorvia [PATH [PATH]]\n", 0), 0u) << flag << ": " << out.output;
    }
}

}  // namespace
}  // namespace qrv::app::testing
