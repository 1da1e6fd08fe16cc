// The view settings: their values at a start without a settings file, and that a second load
// keeps what the user set.
#include "app/support/tree_objects_fixture.hpp"

namespace qrv::app::testing {
namespace {

using ViewSettingsTest = ViewerTest;

TEST_F(ViewSettingsTest, AFreshStartHoldsTheStartValues) {
    h.start();
    h.frame();
    const ViewerApp& a = h.app();
    struct Case {
        const char* field;
        bool value;
        bool expected;
    };
    const Case cases[] = {
        {"show_contours", a.display.show_contours, true},
        {"show_crosshair", a.display.show_crosshair, true},
        {"sync_workspaces", a.display.sync_workspaces, true},
        {"show_orientation_labels", a.display.show_orientation_labels, true},
        {"show_isocenters", a.display.show_isocenters, true},
        {"data tree expanded", a.open.tree_panel_open, true},
        {"modules panel expanded", a.open.modules_panel_open, true},
        {"workspace A open", a.model.open[0], true},
        {"workspace B open", a.model.open[1], false},
        {"workspace C open", a.model.open[2], false},
        {"workspace D open", a.model.open[3], false},
        {"dose display chosen", a.display.dose_display_chosen, false},
        {"a preset in force", a.display.ct_preset.has_value(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.field;
    EXPECT_EQ(a.display.window, (std::pair{40.0f, 400.0f}));
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_EQ(a.model.active_slot, 0);
    EXPECT_EQ(a.prefs.theme, settings::Theme::Dark);
}

// Dose display Off, chosen in the tree, stays Off when a second workspace loads a study with a
// dose; so do the opacity, the threshold and the window of the first study.
TEST_F(ViewSettingsTest, ASecondLoadKeepsTheViewSettings) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    h.frame();
    ASSERT_EQ(a.display.dose_display, 3);
    click(h, "tree A dose display");
    click(h, "tree A dose mode");
    click(h, "tree A dose mode Off");
    ASSERT_EQ(a.display.dose_display, 0);
    a.display.dose_opacity = 0.8f;
    a.display.dose_threshold = 30.0f;
    a.display.window = {100.0f, 900.0f};
    a.model.open[1] = true;
    a.start_load(1, phantom_dir(false));
    ASSERT_TRUE(h.settle());
    h.frame();
    ASSERT_TRUE(a.model.slots[1].study);
    ASSERT_FALSE(a.model.slots[1].study->doses.empty());
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_FLOAT_EQ(a.display.dose_opacity, 0.8f);
    EXPECT_FLOAT_EQ(a.display.dose_threshold, 30.0f);
    EXPECT_EQ(a.display.window, (std::pair{100.0f, 900.0f}));
    EXPECT_TRUE(a.display.sync_workspaces);
}

}  // namespace
}  // namespace qrv::app::testing
