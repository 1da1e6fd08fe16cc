// The home screen in real viewer frames: its buttons, their sizes and hover texts, the throttled
// archive check, the logo made once, the link and the buttons' effects.
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

using HomeTest = ViewerTest;

const char* const kAdd = "📂  Add DICOM folder";
const char* const kRestore = "⟳  Restore last session";
const char* const kPacs = "🏥  Load data from PACS";

float width(const std::array<float, 4>& r) { return r[2] - r[0]; }
float height(const std::array<float, 4>& r) { return r[3] - r[1]; }

// The hover text over a named item of the last frame (empty when none).
std::string hover(qrv::ui::Harness& h, const std::string& name) {
    rest_on(h, h.app().frame.item_rects.at(name));
    return widgets::shown_tip();
}

void click(qrv::ui::Harness& h, const std::string& name) { click_item(h, name); }

TEST_F(HomeTest, ButtonsSizesAndHoverTexts) {
    h.start();
    h.frame();
    h.frame();
    const auto& rects = h.app().frame.item_rects;
    for (const char* name : {"logo", "GitHub", kAdd, kRestore, kPacs, "📐  Generate test data",
                             "🔏   Anonymize DICOM folder", "📥  Download test data", "📦  Downloaded models"})
        EXPECT_TRUE(rects.count(name)) << name;
    EXPECT_FLOAT_EQ(width(rects.at(kAdd)), 488.0f);
    EXPECT_FLOAT_EQ(height(rects.at(kAdd)), 34.0f);
    EXPECT_GE(width(rects.at(kRestore)), 240.0f);
    EXPECT_FLOAT_EQ(width(rects.at("📐  Generate test data")), 240.0f);
    EXPECT_FLOAT_EQ(width(rects.at("logo")), 128.0f);
    // Centred: the add button's middle is the central area's middle, the column roughly too.
    const float mid = (rects.at(kAdd)[0] + rects.at(kAdd)[2]) / 2;
    EXPECT_NEAR(mid, (rects.at("logo")[0] + rects.at("logo")[2]) / 2, 1.0f);
    EXPECT_GT(h.app().frame.home_height, 300.0f);

    EXPECT_EQ(hover(h, kAdd), "Scan a folder of DICOM files into workspace A");
    EXPECT_EQ(hover(h, kRestore), "Nothing to restore: no folder was open when QRV was last closed");
    EXPECT_EQ(hover(h, kPacs), "The local patient archive is empty: import a study into it first");
    h.app().loading.last_run_sources[2] = {tmp / "somewhere"};
    h.frame();
    EXPECT_EQ(hover(h, kRestore), "Load again what was open when QRV was last closed");
    EXPECT_EQ(hover(h, "📦  Downloaded models"), "Manage downloaded AI model weights");
}

TEST_F(HomeTest, ArchiveCheckEveryHalfSecondOfInputTime) {
    const fs::path archive = tmp / "archive";
    fs::create_directories(archive);
    h.start();
    h.app().prefs.archive_dir_text = archive.string();
    h.frame(0.05);
    EXPECT_FALSE(h.app().frame.archive_has_patients);
    fs::create_directories(archive / "Doe_John");
    const double checked = h.app().frame.archive_check_time;
    for (int i = 0; i < 8; ++i) h.frame(0.05);  // 0.4 s later: the cached answer
    EXPECT_FALSE(h.app().frame.archive_has_patients);
    EXPECT_EQ(h.app().frame.archive_check_time, checked);
    h.frame(0.1);
    EXPECT_TRUE(h.app().frame.archive_has_patients);
    EXPECT_EQ(hover(h, kPacs), "Take a study out of the local patient archive");
    click(h, kPacs);
    EXPECT_TRUE(h.app().open.show_pacs);
}

TEST_F(HomeTest, LogoOnceLinkAndTheButtonsEffects) {
    h.start();
    for (int i = 0; i < 4; ++i) h.frame();
    int logos = 0;
    for (const auto& t : h.shell.textures) logos += t.name == "application-logo";
    EXPECT_EQ(logos, 1);

    click(h, "GitHub");
    ASSERT_EQ(h.shell.urls.size(), 1u);
    EXPECT_TRUE(h.shell.urls[0].starts_with("https://github.com/"));

    const struct {
        const char* label;
        bool OpenWindows::* flag;
    } tools[] = {{"📐  Generate test data", &OpenWindows::show_generator},
                 {"🔏   Anonymize DICOM folder", &OpenWindows::show_anonymize},
                 {"📥  Download test data", &OpenWindows::show_testdata},
                 {"📦  Downloaded models", &OpenWindows::show_models}};
    for (const auto& t : tools) {
        EXPECT_FALSE(h.app().open.*t.flag) << t.label;
        click(h, t.label);
        EXPECT_TRUE(h.app().open.*t.flag) << t.label;
    }
    // A disabled restore does nothing.
    click(h, kRestore);
    EXPECT_TRUE(h.app().loading.restore_queue.empty());

    // Add DICOM folder: a cancelled dialog does nothing; a chosen folder loads into A.
    h.shell.folder_answers.emplace_back(std::nullopt);
    click(h, kAdd);
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select a DICOM folder");
    EXPECT_FALSE(h.app().model.jobs[kLoadJob]);
    h.shell.folder_answers.emplace_back(phantom_dir());
    click(h, kAdd);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.app().model.slots[0].study.has_value());
}

// The title's glyphs stand out from the window behind them on either theme: the mean of the
// colour differences is large (white on the light theme's grey would be about 0.2).
TEST_F(HomeTest, TheTitleIsReadableOnBothThemes) {
    h.start();
    for (const auto theme : {settings::Theme::Dark, settings::Theme::Light}) {
        MenuRequests r;
        r.theme = theme;
        h.app().frame.scripted_menu = r;
        h.frame();
        h.frame();
        ASSERT_TRUE(h.app().frame.item_rects.count("home title"));
        const auto box = h.app().frame.item_rects.at("home title");
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        const ImDrawData* dd = ImGui::GetDrawData();
        ASSERT_NE(dd, nullptr);
        double sum = 0.0;
        std::size_t n = 0;
        for (int l = 0; l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
                if (v.pos.x < box[0] || v.pos.x > box[2] || v.pos.y < box[1] || v.pos.y > box[3]) continue;
                const ImVec4 c = ImGui::ColorConvertU32ToFloat4(v.col);
                if (c.w < 0.5f) continue;
                sum += (std::abs(c.x - bg.x) + std::abs(c.y - bg.y) + std::abs(c.z - bg.z)) / 3.0;
                ++n;
            }
        ASSERT_GT(n, 20u) << settings::theme_key(theme);
        EXPECT_GT(sum / static_cast<double>(n), 0.5) << settings::theme_key(theme);
    }
}

}  // namespace
}  // namespace qrv::app::testing
