// The central area's rows and panes through real headless frames: one grey texture per shown
// pane, uploads only when the slice, the window or the volume change.
#include <gtest/gtest.h>

#include "app/views/rows.hpp"
#include "viewer_fixture.hpp"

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
    int uploads() const {
        int n = 0;
        for (const auto& t : h.shell.textures) n += 1 + t.updates;
        return n;
    }
};

TEST_F(RowsTest, EffectiveRowIsTheStandardRowOrTheFirstFourStored) {
    h.start();
    auto& a = h.app();
    a.view_rows[1] = {};
    EXPECT_EQ(views::effective_row(a, 1), (std::vector{PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal}));
    a.view_rows[2] = {PaneKind::ThreeD, PaneKind::Coronal, PaneKind::Axial, PaneKind::Sagittal, PaneKind::Axial};
    EXPECT_EQ(views::effective_row(a, 2),
              (std::vector{PaneKind::ThreeD, PaneKind::Coronal, PaneKind::Axial, PaneKind::Sagittal}));
    EXPECT_TRUE(views::effective_row(a, 4).empty());
}

TEST_F(RowsTest, PanesOfTheRowGetTexturesThatPanAndZoomNeverUploadAgain) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    const auto& vol = *h.app().slots[0].study->volume;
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
    auto& views = h.app().slots[0].views;
    views[0].zoom = 5.0f;
    views[1].pan = {12.0f, -3.0f};
    h.frame();
    EXPECT_EQ(uploads(), before);

    h.app().window = {50.0f, 350.0f};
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

TEST_F(RowsTest, AnEmptyOpenRowAndAOneKindRowDrawOnlyTheirOwnPanes) {
    h.start(phantom_dir());
    h.app().open[1] = true;
    h.app().view_rows[0] = {PaneKind::Coronal};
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

}  // namespace
}  // namespace qrv::app::testing
