// The in-app browser: listing, sizes, picking, the save flow and the dispatcher's pass, and the
// viewer falling back to it where no dialog program serves a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include "app/support/gui_context.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {
namespace {

namespace fs = std::filesystem;
using pick::Ask;
using pick::Entry;

// The temporary stream closes at the end of the statement, so the file is on disk with its full
// size before the next call lists it. An existing file is truncated.
void touch(const fs::path& p, std::size_t bytes = 0) { std::ofstream(p) << std::string(bytes, 'x'); }

// Folders get a trailing slash so one string comparison checks name, kind and order together. A
// listing that holds the error text instead of entries makes std::get throw, so a failed listing
// cannot pass for an empty folder.
std::vector<std::string> names(const pick::Listing& l) {
    std::vector<std::string> out;
    for (const auto& e : std::get<std::vector<Entry>>(l)) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

TEST(Browser, ListingFiltersHidesAndSorts) {
    qrv::testing::TempDir tmp;
    for (const char* f : {"table.CSV", "table", "a.csv", ".hidden.csv", "scan.tar.gz", "notes.txt"}) touch(tmp / f, 3);
    fs::create_directories(tmp / "zz");
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / ".git");
    fs::create_directory_symlink(tmp / "data", tmp / "link_to_data");
    // The filter ignores case, so table.CSV stays, while table, which has no extension, goes.
    // Folders pass whatever the filter says, except the hidden .git, and come before the files.
    const Ask csv{Ask::Save{"x", {}, pick::csv_filter()}};
    EXPECT_EQ(names(pick::list_dir(tmp.path(), csv)), (std::vector<std::string>{"data/", "zz/", "a.csv", "table.CSV"}));
    // Folder and multi-file requests admit every item; a link to a folder is a file.
    EXPECT_EQ(names(pick::list_dir(tmp.path(), Ask{Ask::Folder{}})),
              (std::vector<std::string>{"data/", "zz/", "a.csv", "link_to_data", "notes.txt", "scan.tar.gz", "table",
                                        "table.CSV"}));
    // A name with two dots is matched by its ending: scan.tar.gz passes the filter "gz".
    const Ask gz{Ask::File{{}, pick::Filter{"GZ", {"gz"}}}};
    EXPECT_EQ(names(pick::list_dir(tmp.path(), gz)), (std::vector<std::string>{"data/", "zz/", "scan.tar.gz"}));
    const auto all = std::get<std::vector<Entry>>(pick::list_dir(tmp.path(), Ask{Ask::Files{}}));
    for (const auto& e : all) {
        EXPECT_EQ(e.path, tmp / e.name);
        if (e.name == "a.csv") {
            EXPECT_EQ(e.size, 3u);
        }
        if (e.is_dir) {
            EXPECT_EQ(e.size, 0u);
        }
    }
    // A folder that cannot be read gives the variant's string, with the path and the system's
    // error text, rather than an empty list of entries.
    const auto err = pick::list_dir(tmp / "missing", Ask{Ask::Folder{}});
    ASSERT_TRUE(std::holds_alternative<std::string>(err));
    EXPECT_EQ(std::get<std::string>(err),
              "Could not list " + (tmp / "missing").string() + ": No such file or directory");
}

// Names that differ only in case compare equal once lower-cased, so their order must come from the
// directory itself. The test reads that order with readdir and changes nothing in the folder
// before listing it. It needs a file system that keeps "a" and "A" apart, which the count of six
// checks.
TEST(Browser, EqualLowerCasedNamesKeepTheirOrderOnDisk) {
    qrv::testing::TempDir tmp;
    for (const char* f : {"b", "A", "a", "B", "É", "é"}) touch(tmp / f);
    std::vector<std::string> disk;
    DIR* d = ::opendir(tmp.path().c_str());
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') disk.emplace_back(e->d_name);
    ::closedir(d);
    auto pos = [&](const std::string& n) { return std::find(disk.begin(), disk.end(), n) - disk.begin(); };
    const auto got = names(pick::list_dir(tmp.path(), Ask{Ask::Files{}}));
    ASSERT_EQ(got.size(), 6u);
    // Ranks the lower-cased names: a is 0, b is 1 and é is 2, so É has to be folded to é and
    // sorted after the ASCII letters. Neighbours of equal rank must then follow their position on
    // disk.
    auto key = [](const std::string& n) { return n == "É" || n == "é" ? 2 : (n == "a" || n == "A") ? 0 : 1; };
    for (std::size_t i = 1; i < got.size(); ++i) {
        ASSERT_LE(key(got[i - 1]), key(got[i])) << got[i - 1] << " before " << got[i];
        if (key(got[i - 1]) == key(got[i])) {
            EXPECT_LT(pos(got[i - 1]), pos(got[i]));
        }
    }
}

TEST(Browser, HumanSizes) {
    // The unit is chosen before rounding, so 1048575 bytes, just under 1 MB, shows as 1024 kB.
    // Halves go to the even number: 1536 is 1.5 kB and 2560 is 2.5 kB, and both show as 2 kB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 kB"},
        {1536, "2 kB"},
        {2560, "2 kB"},
        {1048575, "1024 kB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120ull, "5.00 GB"},
    };
    for (const auto& [n, t] : cases) EXPECT_EQ(pick::human_size(n), t) << n;
}

TEST(Browser, PickingOpeningAndNavigating) {
    qrv::testing::TempDir tmp;
    touch(tmp / "one.dcm");
    touch(tmp / "two.dcm");
    fs::create_directories(tmp / "sub");
    auto b = pick::Browser::open("Pick", Ask{Ask::Files{}}, tmp.path(), nullptr);
    // A copy, so the entries stay usable after refresh and navigate replace the browser's own
    // list. The folder sorts first: list[0] is sub, list[1] one.dcm and list[2] two.dcm.
    const auto list = std::get<std::vector<Entry>>(b.entries);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(b.action_enabled());
    EXPECT_EQ(b.action_label(), "Open");
    b.click_file(list[1]);
    b.click_file(list[2]);
    EXPECT_EQ(b.action_label(), "Open 2 files");
    b.refresh();  // "⟳" keeps the picks
    EXPECT_EQ(b.picked.size(), 2u);
    // Taking the result leaves the picks in place, which the next click relies on to remove one of
    // the two.
    const auto chosen = b.action();
    EXPECT_EQ(chosen.kind, pick::Outcome::Kind::Chosen);
    EXPECT_EQ(chosen.paths, (std::vector<fs::path>{tmp / "one.dcm", tmp / "two.dcm"}));
    b.click_file(list[1]);  // picked again: removed
    EXPECT_EQ(b.picked, (std::vector<fs::path>{tmp / "two.dcm"}));
    b.navigate(tmp / "sub");  // "⬆ Up" and the path buttons clear them
    EXPECT_TRUE(b.picked.empty());
    b.navigate("/");
    EXPECT_FALSE(b.can_go_up());
    b.navigate(tmp / "sub");
    EXPECT_TRUE(b.can_go_up());

    // Opening on a missing folder still gives a browser, only with its action disabled, and
    // navigating to a real folder recovers it. A folder request needs no pick: its result is the
    // folder being shown.
    auto f = pick::Browser::open("Folder", Ask{Ask::Folder{}}, tmp / "missing", nullptr);
    EXPECT_FALSE(f.listed());
    EXPECT_FALSE(f.action_enabled());
    f.navigate(tmp.path());
    EXPECT_EQ(f.action_label(), "Select this folder");
    EXPECT_EQ(f.action().paths, (std::vector<fs::path>{tmp.path()}));
}

TEST(Browser, SavingOverAFileAsksOnceAndAFolderIsNeverATarget) {
    qrv::testing::TempDir tmp;
    touch(tmp / "plan.csv");
    fs::create_directories(tmp / "out.csv");
    auto b = pick::Browser::open("Save", Ask{Ask::Save{"plan", {}, pick::csv_filter()}}, tmp.path(), nullptr);
    EXPECT_EQ(b.name, "plan");
    // The extension is added before the check for an existing file, so "plan" collides with
    // plan.csv. The first action only raises the warning, and the second returns the path.
    EXPECT_EQ(b.action().kind, pick::Outcome::Kind::Pending);
    EXPECT_EQ(b.overwrite_warning(), "plan.csv exists here. Save again to replace it.");
    const auto second = b.action();
    EXPECT_EQ(second.kind, pick::Outcome::Kind::Chosen);
    EXPECT_EQ(second.paths, (std::vector<fs::path>{tmp / "plan.csv"}));

    b.name = "out";
    // The name is set directly, so the confirmation is cleared by hand to start this case without
    // one. Both actions stay pending because a folder, unlike a file, cannot be confirmed away.
    b.confirm_overwrite = false;
    EXPECT_EQ(b.action().kind, pick::Outcome::Kind::Pending);
    EXPECT_EQ(b.action().kind, pick::Outcome::Kind::Pending);
    EXPECT_EQ(b.overwrite_warning(), "out.csv is a folder here.");

    // A name of spaces alone counts as empty.
    b.name = "  ";
    EXPECT_FALSE(b.action_enabled());
    b.name = "new";
    EXPECT_EQ(b.action().paths, (std::vector<fs::path>{tmp / "new.csv"}));
    // Picking a file copies its name and drops a pending confirmation.
    b.confirm_overwrite = true;
    b.click_file(Entry{"plan.csv", tmp / "plan.csv", 0, false});
    EXPECT_EQ(b.name, "plan.csv");
    EXPECT_FALSE(b.confirm_overwrite);
}

using BrowserViewerTest = ViewerTest;

// Clicks a button of the open browser by its label (drawn in the previous frame).
void click_browser(qrv::ui::Harness& h, const std::string& label) {
    // Needs an open browser, and at() throws if no button with that label was drawn, so a wrong
    // label fails here instead of clicking elsewhere.
    click_on(h, h.app().features.picker.browser->rects.at(label));
}

TEST_F(BrowserViewerTest, WithoutADialogServiceTheBrowserTakesTheRequestAndRunsItsWork) {
    h.start();
    h.shell.no_dialog_service = true;
    ViewerApp& a = h.app();
    a.frame.scripted_menu = MenuRequests{};
    // Slot 1 is the workspace titled B.
    a.frame.scripted_menu->add = std::pair{MenuRequests::AddKind::Folder, 1};
    h.frame();
    ASSERT_TRUE(a.features.picker.browser);
    EXPECT_EQ(a.features.picker.browser->title, "Select DICOM folder to add to workspace B");
    a.features.picker.browser->navigate(phantom_dir());
    // Draws the browser once so that its buttons have rectangles to click.
    h.frame();
    click_browser(h, "Select this folder");
    EXPECT_FALSE(a.features.picker.browser);
    EXPECT_EQ(a.features.picker.last_folder, phantom_dir());
    // The workspace opens with the choice itself, while its study is checked only after settle has
    // let the loading finish.
    EXPECT_TRUE(a.model.open[1]);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a.model.slots[1].study.has_value());

    // Cancel drops the work and remembers the folder; the next browser opens there.
    a.frame.scripted_menu = MenuRequests{};
    a.frame.scripted_menu->add = std::pair{MenuRequests::AddKind::Files, 2};
    h.frame();
    ASSERT_TRUE(a.features.picker.browser);
    // The folder remembered from the folder request also serves as the start for a request for
    // files.
    EXPECT_EQ(a.features.picker.browser->folder, phantom_dir());
    h.frame();
    click_browser(h, "Cancel");
    EXPECT_FALSE(a.features.picker.browser);
    EXPECT_FALSE(a.model.open[2]);
}

}  // namespace
}  // namespace qrv::app::testing
