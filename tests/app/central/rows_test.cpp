// The central area's rows and panes through real headless frames: one grey texture per shown
// pane, uploads only when the slice, the window or the volume change.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <imgui.h>

#include "app/central/rows.hpp"
#include "app/frame/contexts.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

using settings::PaneKind;

class RowsTest : public ViewerTest {
protected:
    const ui::HeadlessShell::RecordedTexture* find(const std::string& name) const {
        for (const auto& t : h.shell.textures)
            if (t.name == name && !t.freed) return &t;
        return nullptr;
    }
    // Uploads of the grey images (the overlays have their own test).
    int uploads() const {
        int n = 0;
        for (const auto& t : h.shell.textures)
            if (t.name.rfind("img", 0) == 0) n += 1 + t.updates;
        return n;
    }
};

TEST_F(RowsTest, EffectiveRowIsTheStandardRowOrTheFirstFourStored) {
    h.start();
    auto& a = h.app();
    a.display.view_rows[1] = {};
    EXPECT_EQ(views::effective_row(a.display.view_rows, 1),
              (std::vector{PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal}));
    a.display.view_rows[2] = {PaneKind::ThreeD, PaneKind::Coronal, PaneKind::Axial, PaneKind::Sagittal,
                              PaneKind::Axial};
    EXPECT_EQ(views::effective_row(a.display.view_rows, 2),
              (std::vector{PaneKind::ThreeD, PaneKind::Coronal, PaneKind::Axial, PaneKind::Sagittal}));
    EXPECT_TRUE(views::effective_row(a.display.view_rows, 4).empty());
}

TEST_F(RowsTest, PanesOfTheRowGetTexturesThatPanAndZoomNeverUploadAgain) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    const auto& vol = *h.app().model.slots[0].study->volume;
    for (int v = 0; v < 3; ++v) {
        const auto* t = find(fmt::format("img0_{}", v));
        ASSERT_NE(t, nullptr) << v;
        const std::size_t w = v == 1 ? vol.dims[1] : vol.dims[0];
        const std::size_t ht = v == 0 ? vol.dims[1] : vol.dims[2];
        EXPECT_EQ(static_cast<std::size_t>(t->width), w);
        EXPECT_EQ(static_cast<std::size_t>(t->height), ht);
    }
    // The pane centre of the axial view lies in the phantom's target (100 HU): 40/400 gives 165.
    const auto* ax = find("img0_0");
    const std::size_t mid = (vol.dims[1] / 2 * vol.dims[0] + vol.dims[0] / 2) * 4;
    EXPECT_EQ(ax->rgba[mid], 165);

    const int before = uploads();
    h.frame();
    auto& views = h.app().model.slots[0].views;
    views[0].zoom = 5.0f;
    views[1].pan = {12.0f, -3.0f};
    h.frame();
    EXPECT_EQ(uploads(), before);

    h.app().display.window = {50.0f, 350.0f};
    h.frame();
    EXPECT_EQ(uploads(), before + 3);
    views[2].slice += 1;
    h.frame();
    EXPECT_EQ(uploads(), before + 4);
    EXPECT_EQ(find("img0_2")->updates, 2);

    // A stored slice beyond the last one is pulled back to the last slice.
    views[0].slice = 100000;
    h.frame();
    EXPECT_EQ(views[0].slice, vol.dims[2] - 1);
}

// The buttons of an empty open row, by the workspace and the button's offset below the row's
// middle: "Add DICOM folder" (220 × 28 around +10) and "Close this workspace" (220 × 24 around +44).
std::array<float, 4> empty_row_button(const ViewerApp& a, int ws, float below) {
    const auto [lo, hi] = a.frame.row_rects[static_cast<std::size_t>(ws)].value();
    const float cx = 0.5f * (lo.x + hi.x);
    const float cy = 0.5f * (lo.y + hi.y) + below;
    return {cx - 100.0f, cy - 8.0f, cx + 100.0f, cy + 8.0f};
}

TEST_F(RowsTest, AnEmptyRowLoadsAChosenFolderIntoItsOwnWorkspaceOrClosesIt) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    a.model.open = {true, true, true, true};
    h.frame();
    ASSERT_TRUE(a.frame.row_rects[2]);

    // The desktop's dialog answers in the click's frame: C opens its load there.
    h.shell.folder_answers.emplace_back(phantom_dir());
    click_on(h, empty_row_button(a, 2, 10.0f));
    ASSERT_FALSE(h.shell.dialog_titles.empty());
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select DICOM folder to add to workspace C");
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a.model.slots[2].study);
    EXPECT_FALSE(a.model.slots[1].study);
    EXPECT_FALSE(a.model.slots[3].study);

    // Without a dialog program the in-app browser takes the request; its answer, frames later,
    // still loads into D.
    h.shell.no_dialog_service = true;
    h.frame();
    click_on(h, empty_row_button(a, 3, 10.0f));
    ASSERT_TRUE(a.features.picker.browser);
    EXPECT_EQ(a.features.picker.browser->title, "Select DICOM folder to add to workspace D");
    a.features.picker.browser->navigate(phantom_dir());
    h.frame();
    click_on(h, a.features.picker.browser->rects.at("Select this folder"));
    EXPECT_FALSE(a.features.picker.browser);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a.model.slots[3].study);
    EXPECT_FALSE(a.model.slots[1].study);

    // B's row goes with its Close button.
    h.frame();
    click_on(h, empty_row_button(a, 1, 44.0f));
    EXPECT_FALSE(a.model.open[1]);
    EXPECT_TRUE(a.model.open[2]);
    EXPECT_TRUE(a.model.open[3]);
}

TEST_F(RowsTest, AnEmptyOpenRowAndAOneKindRowDrawOnlyTheirOwnPanes) {
    h.start(phantom_dir());
    h.app().model.open[1] = true;
    h.app().display.view_rows[0] = {PaneKind::Coronal};
    ASSERT_TRUE(h.settle());
    h.frame();
    EXPECT_NE(find("img0_2"), nullptr);
    EXPECT_EQ(find("img0_0"), nullptr);
    EXPECT_EQ(find("img0_1"), nullptr);
    for (const auto& t : h.shell.textures) EXPECT_NE(t.name.rfind("img1_", 0), 0u) << t.name;

    // Emptying the workspace gives its pane textures back.
    h.app().clear_slot(0);
    // (the home screen's logo, drawn while the study loaded, lives as long as the program)
    for (const auto& t : h.shell.textures)
        if (t.name != "application-logo") {
            EXPECT_TRUE(t.freed) << t.name;
        }
}

// A study with no image volume has one message across its row's slice panes, at no size smaller
// than the UI font's: whole where the row has room (broken at its words), else shortened with "…"
// and whole on hover; its button's label likewise. So is an empty open row's title.
TEST_F(RowsTest, TheMessagesOfARowWithoutSlicesFitTheirRoomOrSayItAllOnHover) {
    h.start();
    ViewerApp& a = h.app();
    loader::LoadedStudy st;
    st.planar_images.resize(6);
    st.doses.resize(2);
    a.model.slots[0].study = std::move(st);
    ASSERT_FALSE(a.model.slots[0].has_volume());
    const std::string line = "6 images · 2 dose grids - open them from the panel on the left.";
    struct Case {
        ImVec2 size;
        bool four_rows;
        float side;  // the data tree's width, with the module panel out (0: the tree alone, its own width)
        bool whole;  // the message shown whole
    };
    const Case cases[] = {{{900.0f, 520.0f}, false, 0.0f, true},
                          {{1280.0f, 720.0f}, false, 0.0f, true},
                          {{1920.0f, 1080.0f}, false, 0.0f, true},
                          {{900.0f, 520.0f}, true, 0.0f, true},
                          {{900.0f, 520.0f}, true, 420.0f, false}};
    const float side = a.features.panel_sides["side"].width;
    for (const Case& c : cases) {
        const std::string at = fmt::format("{:.0f}x{:.0f}{}", c.size.x, c.size.y, c.four_rows ? ", four rows" : "");
        ImGui::GetIO().DisplaySize = c.size;
        a.model.open = {true, c.four_rows, c.four_rows, c.four_rows};
        a.features.panel_sides["side"].width = c.side > 0.0f ? c.side : side;
        if (c.side > 0.0f) a.prefs.module_switches.fill(true);  // the module panel beside the tree
        for (int i = 0; i < 6; ++i) h.frame();
        const auto& texts = widgets::drawn_texts();
        for (const char* name : {"central A no volume", "central A add folder", "central B title"}) {
            const auto it = texts.find(name);
            if (!c.four_rows && std::string_view(name) == "central B title") continue;
            ASSERT_NE(it, texts.end()) << at << " " << name;
            const auto& t = it->second;
            EXPECT_GE(t.frame, ImGui::GetFrameCount() - 2) << at << " " << name;
            EXPECT_LE(t.width, t.room + 0.5f) << at << " " << name << ": " << t.shown;
            if (t.shown != t.whole) {
                EXPECT_NE(t.shown.find("…"), std::string::npos) << at << " " << name;
            }
        }
        const auto& msg = texts.at("central A no volume");
        EXPECT_EQ(msg.shown != msg.whole, !c.whole) << at << ": " << msg.shown;
        EXPECT_NE(msg.whole.find(line), std::string::npos) << at;
        if (c.whole) {
            // Broken at its words, never cut: every word of the line is shown.
            std::string joined = msg.shown;
            std::replace(joined.begin(), joined.end(), '\n', ' ');
            EXPECT_NE(joined.find(line), std::string::npos) << at << ": " << msg.shown;
        } else {
            rest_on(h, a.frame.item_rects.at("central A no volume"));
            h.frame();
            EXPECT_EQ(widgets::shown_tip(), msg.whole) << at;
        }
    }
}

TEST_F(RowsTest, LayoutEditsChangeTheStoredRowAndTheMaximisedPane) {
    h.start();
    auto& a = h.app();
    using E = views::LayoutEdits;
    const std::vector standard{PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal};
    // An empty stored row becomes the standard row before the first edit.
    a.display.view_rows[0] = {};
    EXPECT_TRUE(views::apply_layout_edits(views::viewing(a), E{.toggle = E::Toggle{0, PaneKind::ThreeD, true}}));
    EXPECT_EQ(a.display.view_rows[0],
              (std::vector{PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal, PaneKind::ThreeD}));
    EXPECT_TRUE(views::row_shows_scene(a.model.open, a.display.view_rows, 0));
    // Unticking keeps the order of the others; moves swap with a neighbour inside the row only.
    EXPECT_TRUE(views::apply_layout_edits(views::viewing(a), E{.toggle = E::Toggle{0, PaneKind::Sagittal, false}}));
    EXPECT_EQ(a.display.view_rows[0], (std::vector{PaneKind::Axial, PaneKind::Coronal, PaneKind::ThreeD}));
    EXPECT_TRUE(views::apply_layout_edits(views::viewing(a), E{.move = E::Move{0, 2, true}}));
    EXPECT_EQ(a.display.view_rows[0], (std::vector{PaneKind::Axial, PaneKind::ThreeD, PaneKind::Coronal}));
    EXPECT_FALSE(views::apply_layout_edits(views::viewing(a), E{.move = E::Move{0, 0, true}}));
    EXPECT_FALSE(views::apply_layout_edits(views::viewing(a), E{.move = E::Move{0, 2, false}}));
    EXPECT_FALSE(views::apply_layout_edits(views::viewing(a), E{}));

    // The maximised pane stays through a move of its kind and goes when its kind leaves the row.
    a.display.maximised = std::pair{0, PaneKind::Coronal};
    views::apply_layout_edits(views::viewing(a), E{.move = E::Move{0, 2, true}});
    EXPECT_TRUE(a.display.maximised.has_value());
    views::apply_layout_edits(views::viewing(a), E{.toggle = E::Toggle{0, PaneKind::Coronal, false}});
    EXPECT_FALSE(a.display.maximised.has_value());

    // Reset, and the rows reach the settings file.
    a.display.view_rows[2] = {PaneKind::ThreeD, PaneKind::Coronal};
    EXPECT_TRUE(views::apply_layout_edits(views::viewing(a), E{.reset = 2}));
    EXPECT_EQ(a.display.view_rows[2], standard);
    a.display.view_rows[0] = {PaneKind::Coronal, PaneKind::ThreeD};
    a.persist_settings();
    EXPECT_NE(settings_text().find("view_row_a = coronal,3d"), std::string::npos) << settings_text();

    // A closed workspace's row never shows the scene, whatever it stores.
    a.display.view_rows[2] = {PaneKind::ThreeD};
    EXPECT_FALSE(views::row_shows_scene(a.model.open, a.display.view_rows, 2));
    a.model.open[2] = true;
    EXPECT_TRUE(views::row_shows_scene(a.model.open, a.display.view_rows, 2));
    EXPECT_FALSE(views::row_shows_scene(a.model.open, a.display.view_rows, 4));
}

TEST_F(RowsTest, RowRectanglesSplitTheCentralAreaAndAClosedMaximisedPaneIsForgotten) {
    h.start();
    h.frame();
    for (const auto& r : h.app().frame.row_rects) EXPECT_FALSE(r.has_value());  // the home screen
    h.app().start_load(0, phantom_dir());
    h.app().model.open[1] = true;
    ASSERT_TRUE(h.settle());
    h.frame();
    auto& a = h.app();
    ASSERT_TRUE(a.frame.row_rects[0] && a.frame.row_rects[1]);
    EXPECT_FALSE(a.frame.row_rects[2]);
    const auto [a_lo, a_hi] = *a.frame.row_rects[0];
    const auto [b_lo, b_hi] = *a.frame.row_rects[1];
    EXPECT_FLOAT_EQ(a_hi.y, b_lo.y);
    EXPECT_NEAR(a_hi.y - a_lo.y, b_hi.y - b_lo.y, 1e-3);
    EXPECT_EQ(a_lo.x, b_lo.x);
    EXPECT_EQ(a_hi.x, b_hi.x);

    // A maximised pane takes the whole area as its row; closing its workspace ends it.
    a.display.maximised = std::pair{0, PaneKind::Sagittal};
    h.frame();
    ASSERT_TRUE(a.frame.row_rects[0]);
    EXPECT_FALSE(a.frame.row_rects[1]);
    EXPECT_FLOAT_EQ(a.frame.row_rects[0]->second.y, b_hi.y);
    a.clear_slot(0);
    a.start_load(1, phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    EXPECT_FALSE(a.display.maximised.has_value());
    EXPECT_TRUE(a.frame.row_rects[0] && a.frame.row_rects[1]);
}

}  // namespace
}  // namespace qrv::app::testing
