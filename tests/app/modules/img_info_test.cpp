// The "Image information" section: the report of the displayed series with its warnings, the
// open sections, "Read again", "Copy", the comparison of two workspaces and the value cells.
#include <imgui.h>
#include <imgui_internal.h>

#include "app/modules/playback_sections.hpp"
#include "app/state/playback/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

// Drives the section through the harness: a test loads workspaces, draws a frame, then checks the
// text drawn or clicks an item by name.
class ImageInfoTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        h.sections = [](ViewerApp& a) {
            // Set anew before each draw, so the section's header stays open whatever a click did
            // and its contents are there to read.
            ImGui::SetNextItemOpen(true, ImGuiCond_Always);
            img_info::image_info_section(a.features.playback.info, a.model.slots, a.model.open, a.frame.item_rects,
                                         a.shell);
        };
    }
    // A failed assertion here ends only this helper, not the calling test, which goes on with its
    // next line.
    void load(int ws, const fs::path& dir) {
        h.app().model.open[static_cast<std::size_t>(ws)] = true;
        h.app().start_load(ws, dir);
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[static_cast<std::size_t>(ws)].has_volume());
    }
    // The texts the section draws in one frame.
    std::string drawn() {
        // Wraps the section's draw function for a single frame, so that ImGui's text log collects
        // what is drawn.
        ImGuiContext& g = *ImGui::GetCurrentContext();
        auto draw = h.sections;
        std::string out;
        // The old draw function is captured by copy, while the text and the context are captured
        // by reference. The wrapper must therefore not outlive this call.
        h.sections = [&, draw](ViewerApp& a) {
            ImGui::LogToBuffer();
            draw(a);
            // The text has to be copied before LogFinish, which clears the log buffer.
            out = g.LogBuffer.c_str();
            ImGui::LogFinish();
        };
        h.frame();
        // Puts the plain draw function back; otherwise later frames would write to a string that
        // no longer exists.
        h.sections = draw;
        return out;
    }
    void click(const std::string& name) { click_item(h, name); }
    static bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
};

// A copy of the phantom's CT series (its other objects left out).
fs::path ct_copy(const fs::path& to) {
    fs::create_directories(to);
    // Files are chosen by name alone: those starting with "CT" are copied. The tests may cut or
    // modify the copies without touching the shared phantom.
    for (const auto& e : fs::directory_iterator(phantom_dir(false)))
        if (e.path().filename().string().starts_with("CT")) fs::copy_file(e.path(), to / e.path().filename());
    return to;
}

TEST_F(ImageInfoTest, ReportWarningsAndOpenSections) {
    EXPECT_TRUE(has(drawn(), "Load a workspace with an image volume"));
    load(0, phantom_dir());
    const std::string t = drawn();
    const imginfo::ImageInfo* info = img_info::info_report(h.app().features.playback.info, h.app().model.slots, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(has(t, info->title)) << t;
    const auto warned = info->warnings();
    // Both outcomes are accepted, since the phantom's own warnings are not fixed here. Either the
    // all-clear text is shown or each warning appears with its note, never both.
    if (warned.empty()) {
        EXPECT_TRUE(has(t, "Nothing unusual"));
    } else {
        EXPECT_FALSE(has(t, "Nothing unusual"));
        for (const auto* r : warned) {
            EXPECT_TRUE(has(t, fmt::format("{}: {}", r->label, r->value))) << r->label;
            EXPECT_TRUE(has(t, *r->note));
        }
    }
    EXPECT_FALSE(has(t, "files could not be read"));
    // Every section is listed; only the rows of "Sampling" are shown.
    ASSERT_GE(info->sections.size(), 2u);
    for (const auto& [title, rows] : info->sections) {
        EXPECT_TRUE(has(t, title)) << title;
        ASSERT_FALSE(rows.empty());
        // In the log a row's label and value stand in separate cells on successive lines. The
        // first row of each section is enough to tell whether the section is unfolded, and only
        // "Sampling" may be.
        const std::string line = fmt::format("| {} |\n{} |", rows.front().label, rows.front().value);
        EXPECT_EQ(has(t, line), title == "Sampling") << title << ": " << line << "\n" << t;
    }
    // The report is made once per series and volume.
    EXPECT_EQ(img_info::info_report(h.app().features.playback.info, h.app().model.slots, 0), info);
    // The same pointer after another frame shows that drawing did not build the report again.
    drawn();
    EXPECT_EQ(img_info::info_report(h.app().features.playback.info, h.app().model.slots, 0), info);
}

TEST_F(ImageInfoTest, CopyIsWhatTheCommandPrintsAndReadAgainCountsUnreadFiles) {
    const fs::path dir = ct_copy(tmp / "ct");
    load(0, dir);
    drawn();
    click("info.copy");
    // The command's error stream is dropped, so only the report itself is compared with the
    // clipboard, character for character.
    const auto r = qrv::testing::run_command(
        fmt::format("{} imginfo {} 2>/dev/null", qrv::testing::dev_exe(), qrv::testing::quoted(dir)));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(h.shell.clipboard, r.output);

    // Two files cut short after loading: "Read again" reads the headers once more.
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 40u);
    // A directory is listed in no particular order, so sorting makes indices 3 and 20 pick the
    // same two files on every run.
    std::sort(files.begin(), files.end());
    // A DICOM file starts with a 128-byte preamble and a four-byte mark, so 100 bytes end before
    // any header element.
    for (const auto& f : {files[3], files[20]}) fs::resize_file(f, 100);
    EXPECT_FALSE(has(drawn(), "could not be read"));  // the cached report stands
    click("info.read_again");
    EXPECT_TRUE(has(drawn(), "2 of 40 files could not be read"));
}

TEST_F(ImageInfoTest, ComparesTwoWorkspaces) {
    load(0, phantom_dir(true));
    load(1, phantom_dir(false));
    std::string t = drawn();
    EXPECT_TRUE(has(t, "Compare"));
    // Two loaded workspaces only offer the comparison; it is drawn after the click.
    EXPECT_FALSE(has(t, "against"));
    click("info.compare");
    t = drawn();
    EXPECT_TRUE(has(t, "A against B")) << t;
    const auto* a = img_info::info_report(h.app().features.playback.info, h.app().model.slots, 0);
    const auto* b = img_info::info_report(h.app().features.playback.info, h.app().model.slots, 1);
    ASSERT_TRUE(a && b);
    const auto diffs = img_info::differences(*a, *b);
    // The two phantom variants differ in their frame of reference and in nothing else the report
    // lists, so exactly one difference is expected.
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(std::get<0>(diffs[0]), "Frame of reference");
    EXPECT_TRUE(has(t, "Different frames of reference: nothing but a registration relates the two"));
    EXPECT_FALSE(has(t, "The two workspaces agree on all of it"));

    // A copy whose Pixel Spacing was changed differs in the spacing and the field of view.
    const fs::path dir = ct_copy(tmp / "spacing");
    // With -nb dcmodify leaves no backup files, which would otherwise sit in the folder that is
    // loaded next. The C++ escape yields one backslash, DICOM's separator between the two values,
    // and the single quotes keep the shell from consuming it. The asterisk stays outside the
    // quotes so that the shell expands it.
    const auto r = qrv::testing::run_command(
        fmt::format("dcmodify -nb -m '(0028,0030)=0.5\\0.5' {}/*", qrv::testing::quoted(dir)));
    ASSERT_EQ(r.status, 0) << r.output;
    h.app().clear_slot(1);
    load(1, dir);
    // The report is fetched again after the slot was cleared and reloaded, instead of using the
    // earlier pointer for workspace B.
    const auto* c = img_info::info_report(h.app().features.playback.info, h.app().model.slots, 1);
    ASSERT_NE(c, nullptr);
    std::vector<std::string> labels;
    for (const auto& d :
         img_info::differences(*img_info::info_report(h.app().features.playback.info, h.app().model.slots, 0), *c))
        labels.push_back(std::get<0>(d));
    // Looks for the expected labels among the differences without fixing their number, as the copy
    // may differ in other rows too.
    EXPECT_TRUE(std::find(labels.begin(), labels.end(), "Voxel spacing") != labels.end());
    EXPECT_TRUE(std::find(labels.begin(), labels.end(), "Field of view") != labels.end());
    EXPECT_TRUE(has(drawn(), "Voxel spacing"));

    // The same report on both sides agrees.
    EXPECT_TRUE(img_info::differences(*c, *c).empty());
    EXPECT_FALSE(img_info::frames_differ(*c, *c));
}

TEST(ImageInfoCells, LongTextsKeepTheirTail) {
    const std::string uid = "1.2.826.0.1.3680043.8.498.12345678901234567890123456789012345678";
    // The expected tails below are cut at 64 minus the characters kept, so the length is checked
    // first.
    ASSERT_EQ(uid.size(), 64u);
    // A cell 140 wide with characters 7 wide holds 20: one goes to the ellipsis and 19 to the end
    // of the UID.
    EXPECT_EQ(img_info::cell_text(uid, 20.0f * 7.0f, 7.0f), "…" + uid.substr(64 - 19));
    // A text with white space comes back whole, although it is longer than the cell.
    EXPECT_EQ(img_info::cell_text(uid + " x", 20.0f * 7.0f, 7.0f), uid + " x");
    // Five characters of the tail are kept however narrow the cell is: a width of three characters
    // and the negative width below give the same text.
    EXPECT_EQ(img_info::cell_text(uid, 3.0f * 7.0f, 7.0f), "…" + uid.substr(64 - 5));
    EXPECT_EQ(img_info::cell_text(uid, -5.0f, 7.0f), "…" + uid.substr(64 - 5));
    // Only two characters fit in this width, yet the text has no more than the five that are kept
    // anyway, so it gets no ellipsis.
    EXPECT_EQ(img_info::cell_text("short", 20.0f, 7.0f), "short");
    // Characters are counted as code points, not bytes.
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "ü";
    std::string tail_9;
    for (int i = 0; i < 9; ++i) tail_9 += "ü";
    // Ten characters fit, so the ellipsis and nine letters remain. Each letter takes two bytes, so
    // a cut after nine bytes would split one.
    EXPECT_EQ(img_info::cell_text(wide, 10.0f, 1.0f), "…" + tail_9);
    EXPECT_EQ(img_info::cell_text("a\u00a0b", 1.0f, 1.0f), "a\u00a0b");  // no-break space is white space
}

}  // namespace
}  // namespace qrv::app::testing
