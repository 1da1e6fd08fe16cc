// Building the viewer, writing its settings, restoring the last session and moving old model folders.
#include <fstream>

#include "app/support/viewer_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using ConstructionTest = ViewerTest;

// With no settings file present, the viewer must come up with its built-in values: one open
// workspace, eight isodose levels from 107 down to 30 percent, and generator and test folders
// under the data folder. Starting must neither begin a load nor write a settings file.
TEST_F(ConstructionTest, DefaultsAndNothingSaved) {
    h.start();
    ViewerApp& a = h.app();
    EXPECT_EQ(a.model.open, (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(a.display.window, (std::pair<float, float>{40.0f, 400.0f}));
    // The size is asserted first because front() and back() need a list that is not empty.
    ASSERT_EQ(a.display.isodose_levels.size(), 8u);
    EXPECT_EQ(a.display.isodose_levels.front().percent, 107.0f);
    EXPECT_EQ(a.display.isodose_levels.front().rgba, (std::array<std::uint8_t, 4>{255, 0, 255, 255}));
    EXPECT_EQ(a.display.isodose_levels.back().percent, 30.0f);
    EXPECT_EQ(a.prefs.gen_patient, "DevovEredor");
    EXPECT_EQ(a.prefs.gen_folder, (settings::data_dir() / "test_data").string());
    EXPECT_EQ(a.prefs.testdata_folder, (settings::data_dir() / "data-test").string());
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_FALSE(a.model.jobs[kLoadJob]);
    EXPECT_EQ(h.shell.theme, settings::Theme::Dark);  // applied to the toolkit
    EXPECT_FALSE(fs::exists(settings_file()));
}

// The file is written before the start because the viewer reads its settings while it is being
// built. The letter at the end of a key picks the workspace: session_b lands at index 1 and
// view_row_c at index 2.
TEST_F(ConstructionTest, SettingsMirrorsAreReadAndTheSessionGoesToLastRun) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << "theme = light\nmodule_playback = on\npane_buttons = yes\n"
                                      "session_b = /old/b\nview_row_c = coronal\nmodels_dir = /models/here\n";
    h.start(std::nullopt, fs::path("/nowhere/second"));
    ViewerApp& a = h.app();
    EXPECT_EQ(a.prefs.theme, settings::Theme::Light);
    EXPECT_EQ(h.shell.theme, settings::Theme::Light);
    // Switch 7 is the one that module_playback sets. The file spells true as "on" here and as
    // "yes" for pane_buttons, and both must be read as true.
    EXPECT_TRUE(a.prefs.module_switches[7]);
    EXPECT_TRUE(a.display.pane_buttons);
    EXPECT_EQ(a.loading.last_run_sources[1], (std::vector<fs::path>{"/old/b"}));
    // The stored session is only remembered as the last run's. It must not become workspace B's
    // current source until the user restores it.
    EXPECT_TRUE(a.model.sources[1].empty());
    EXPECT_EQ(a.display.view_rows[2], (std::vector<settings::PaneKind>{settings::PaneKind::Coronal}));
    EXPECT_EQ(a.prefs.models_dir_text, "/models/here");
    // A second path opens B and waits for the first frame without a load.
    EXPECT_TRUE(a.model.open[1]);
    // Asserted because the next line dereferences it. The first member is the workspace index, 1
    // for B.
    ASSERT_TRUE(a.loading.pending_load);
    EXPECT_EQ(a.loading.pending_load->first, 1);
    EXPECT_TRUE(a.model.sources[1].empty());
}

// The typed folder is trimmed and then compared with the default. A blank text or the default
// itself leaves no models_dir key in the file, and another folder is written without its outer
// blanks.
TEST_F(ConstructionTest, TypedDefaultFolderIsNotSaved) {
    h.start();
    ViewerApp& a = h.app();
    const std::string def = (settings::data_dir() / "models").string();
    const std::pair<std::string, bool> cases[] = {
        {"  " + def + "\t", false}, {"   ", false}, {"", false}, {"/elsewhere/models ", true}};
    for (const auto& [typed, kept] : cases) {
        a.prefs.models_dir_text = typed;
        a.persist_settings();
        const std::string text = settings_text();
        EXPECT_EQ(text.find("models_dir") != std::string::npos, kept) << "typed '" << typed << "':\n" << text;
        if (kept) {
            // The typed text ends in a blank. Finding the path directly before the line break
            // shows that the blank was cut off.
            EXPECT_NE(text.find("/elsewhere/models\n"), std::string::npos) << text;
        }
    }
}

// One viewer saves twice, first to a place that cannot be created and then to a good one. The
// configuration folder is looked up at each save, so changing the environment variable between the
// calls is enough.
TEST_F(ConstructionTest, FailedSaveIsShownAndTheNextGoodSaveClearsIt) {
    h.start();
    ViewerApp& a = h.app();
    // The configuration folder's parent is a plain file: the folder cannot be made.
    std::ofstream(tmp / "blocked") << "x";
    ::setenv("XDG_CONFIG_HOME", (tmp / "blocked").c_str(), 1);
    a.persist_settings();
    // The message is dereferenced below, so a missing one must stop the test here.
    ASSERT_TRUE(a.prefs.settings_error);
    EXPECT_TRUE(a.prefs.settings_error->starts_with("⚠ settings not saved: ")) << *a.prefs.settings_error;
    EXPECT_NE(a.prefs.settings_error->find("blocked"), std::string::npos) << *a.prefs.settings_error;
    // The failure has its own field and must leave the general status line empty.
    EXPECT_FALSE(a.model.status);
    ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
    a.persist_settings();
    EXPECT_FALSE(a.prefs.settings_error);
}

// Workspace A's folder exists, but both of C's are gone. The restore is all or nothing: A is not
// loaded either, the message lists just the missing paths in their stored order, and the saved
// session is dropped.
TEST_F(ConstructionTest, RestoreWithOnePathGoneLoadsNothingAndForgetsTheSession) {
    const fs::path present = tmp / "present";
    fs::create_directories(present);
    fs::create_directories(settings_file().parent_path());
    // One session line can hold several paths, separated by "|".
    std::ofstream(settings_file()) << "session_a = " << present.string() << "\nsession_c = " << (tmp / "gone").string()
                                   << "|" << (tmp / "gone2").string() << "\n";
    h.start();
    ViewerApp& a = h.app();
    // Still true with paths missing: the disk is checked when the restore is asked for, not when
    // it is offered.
    ASSERT_TRUE(a.can_restore());
    a.restore_last_session();
    EXPECT_EQ(a.model.status, "The last session cannot be restored. This is no longer on disk:\n" +
                                  (tmp / "gone").string() + "\n" + (tmp / "gone2").string());
    EXPECT_TRUE(a.loading.restore_queue.empty());
    EXPECT_FALSE(a.can_restore());
    EXPECT_FALSE(a.model.open[2]);
    // A frame is run so that a load left waiting would have the chance to start its job.
    h.frame();
    EXPECT_FALSE(a.model.jobs[kLoadJob]);
    // The next start offers nothing to restore.
    const settings::Settings next = settings::load();
    // These settings were read again from disk, so the session is gone from the file and not only
    // from the running viewer.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(next.session(i).empty()) << i;
}

TEST_F(ConstructionTest, MovedModelFoldersAreAnnouncedOnStandardError) {
    // The older layout kept the weights beside the program: a copy of the driver in a folder of
    // its own (on the data folder's file system, for the move) has one there.
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin / "segvol_model");
    // The program itself is copied because the old weights are looked for beside the running
    // executable.
    fs::copy_file(qrv::testing::ui_exe(), bin / "qrv-ui");
    std::ofstream(bin / "segvol_model" / "weights.bin") << "w";
    std::ofstream(tmp / "script.txt") << "start\n";
    const auto r =
        qrv::testing::run_command(fmt::format("'{}' '{}'", (bin / "qrv-ui").string(), (tmp / "script.txt").string()));
    const fs::path root = settings::data_dir() / "models";
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so the move must be announced exactly once and nothing else
    // may be printed.
    EXPECT_EQ(r.output, fmt::format("moved the segvol weights into {}\n", root.string()));
    EXPECT_TRUE(fs::exists(root / "segvol" / "weights.bin"));
    // The old folder must be gone: the weights are moved, not copied, and segvol_model becomes
    // segvol under the models folder.
    EXPECT_FALSE(fs::exists(bin / "segvol_model"));
}

}  // namespace
}  // namespace qrv::app::testing
