// The status bar and the pane titles as text, through real frames of the headless harness: what
// the bar describes (the point under the pointer with a drawing tool in hand, the slices shown
// otherwise), a gap plane's value marked as filled, and at the smallest window the value and every
// pane title whole, measured with the font against the room they were given.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/chrome/chrome.hpp"
#include "app/frame/bar_contexts.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/views/cursor.hpp"
#include "app/widgets/widgets.hpp"
#include "support/dicom_writer_support.hpp"

namespace qrv::app::testing {
namespace {

using chrome::StatusItem;

const StatusItem* item_named(const std::vector<StatusItem>& items, const std::string& name) {
    for (const auto& i : items)
        if (i.name == name) return &i;
    return nullptr;
}

std::string item_text(ViewerApp& app, const std::string& name) {
    const auto items = chrome::status_items(bars_context(app));
    const StatusItem* i = item_named(items, name);
    return i ? i->text : std::string("(none)");
}

// A CT of 4 × 4 slices at z = 0, 3, 6 and 15 mm: on the 3 mm grid, planes 3 and 4 have no slice.
// Slice n holds 100 n + 10 HU everywhere.
fs::path gap_series(const qrv::testing::TempDir& dir) {
    const double z[] = {0.0, 3.0, 6.0, 15.0};
    for (int n = 0; n < 4; ++n) {
        qrv::testing::SliceSpec s;
        s.position = qrv::testing::z_position(z[n]);
        s.intercept = "-1024";
        s.slope = "1";
        s.values.assign(16, static_cast<std::uint16_t>(1024 + 100 * n + 10));
        qrv::testing::write_slice(dir / fmt::format("ct{}.dcm", n), s);
    }
    return dir.path();
}

class StatusText : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    StudySlot& slot() { return a().model.slots[0]; }
};

// A plane no slice filled reads as a gap, not as the series' minimum; its neighbours read their
// measured values.
TEST_F(StatusText, GapPlaneValueIsMarked) {
    qrv::testing::TempDir dir;
    h.start(gap_series(dir));
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(slot().has_volume());
    const volume::Volume& v = *slot().study->volume;
    ASSERT_EQ(v.dims[2], 6u);
    EXPECT_EQ(v.empty_planes, (std::vector<std::size_t>{3, 4}));
    struct Case {
        double k;
        std::string value;
    };
    const Case cases[] = {
        {0.0, "   10 HU"}, {2.0, "  210 HU"}, {3.0, "gap: no slice"}, {4.4, "gap: no slice"}, {5.0, "  310 HU"},
    };
    for (const Case& c : cases) {
        views::set_cursor(a(), 0, {1.0, 1.0, c.k}, views::kNoView);
        EXPECT_EQ(item_text(a(), "A value"), c.value) << c.k;
        h.frame();
        const auto& texts = widgets::drawn_texts();
        const auto it = texts.find("status/A value");
        ASSERT_NE(it, texts.end());
        EXPECT_EQ(it->second.shown, c.value) << c.k;  // what the bar drew
    }
}

// Without a tool the bar describes where the slices shown meet: a scrolled view's slice, not the
// crosshair's old one. With a drawing tool in hand it follows the pointer over a view.
TEST_F(StatusText, FollowsTheSliceShownAndThePointer) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(slot().has_volume());
    views::set_cursor(a(), 0, {20.0, 30.0, 10.0}, views::kNoView);
    h.frame();
    EXPECT_EQ(chrome::status_point(bars_context(a()), 0), (std::array<double, 3>{20.0, 30.0, 10.0}));
    // The axial view scrolled to slice 14: the bar speaks of slice 14, the crosshair stays.
    slot().views[0].slice = 14;
    h.frame();
    EXPECT_EQ(chrome::status_point(bars_context(a()), 0), (std::array<double, 3>{20.0, 30.0, 14.0}));
    EXPECT_EQ(slot().cursor[2], 10.0);
    EXPECT_NE(item_text(a(), "A position").find("ijk( 20, 30, 14)"), std::string::npos) << item_text(a(), "A position");

    // The pointer over the axial pane, the Polygon tool in hand: the voxel under the pointer, on
    // the slice that pane shows; two places, two positions.
    const auto pane = std::find_if(a().frame.pane_rects.begin(), a().frame.pane_rects.end(),
                                   [](const PaneRect& p) { return p.ws == 0 && p.kind == settings::PaneKind::Axial; });
    ASSERT_NE(pane, a().frame.pane_rects.end());
    editor::set_seg_tool(editor::editing(a()), editor::kPolygon);
    std::vector<std::array<double, 3>> seen;
    for (const float f : {0.4f, 0.6f}) {
        ImGui::GetIO().MousePos =
            ImVec2(pane->min.x + f * (pane->max.x - pane->min.x), pane->min.y + f * (pane->max.y - pane->min.y));
        h.frame();
        h.frame();
        const auto p = chrome::status_point(bars_context(a()), 0);
        EXPECT_EQ(p, a().frame.pane_pointer.ijk);
        EXPECT_DOUBLE_EQ(p[2], 14.0);
        seen.push_back(p);
    }
    EXPECT_GT(std::abs(seen[1][0] - seen[0][0]), 1.0);
    EXPECT_GT(std::abs(seen[1][1] - seen[0][1]), 1.0);
    // The pointer away from the views: back to the slices shown.
    ImGui::GetIO().MousePos = ImVec2(-100.0f, -100.0f);
    h.frame();
    h.frame();
    EXPECT_EQ(chrome::status_point(bars_context(a()), 0), (std::array<double, 3>{20.0, 30.0, 14.0}));
}

// At the smallest window size the status bar's value and dose stay whole (the position gives way),
// and every pane title is whole beside its slice counter.
TEST_F(StatusText, SmallestWindowKeepsValueAndTitlesWhole) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(slot().has_volume());
    for (const ImVec2 size : {ImVec2(900.0f, 520.0f), ImVec2(1920.0f, 1080.0f)}) {
        ImGui::GetIO().DisplaySize = size;
        for (int i = 0; i < 6; ++i) h.frame();
        const std::string at = fmt::format("{:.0f}x{:.0f}", size.x, size.y);
        const auto& texts = widgets::drawn_texts();
        const auto value = texts.find("status/A value");
        ASSERT_NE(value, texts.end()) << at;
        EXPECT_EQ(value->second.shown, value->second.whole) << at;
        EXPECT_NE(value->second.whole.find(" HU"), std::string::npos) << at;
        EXPECT_LE(value->second.width, value->second.room + 0.5f) << at;
        const auto position = texts.find("status/A position");
        ASSERT_NE(position, texts.end()) << at;
        EXPECT_LE(position->second.width, position->second.room + 0.5f) << at;
        int titles = 0;
        for (const auto& [name, t] : texts) {
            if (name.rfind("pane/", 0) != 0 || t.frame < ImGui::GetFrameCount() - 2) continue;
            EXPECT_EQ(t.shown, t.whole) << at << " " << name;
            EXPECT_LE(t.width, t.room + 0.5f) << at << " " << name << " " << t.shown;
            titles += name.ends_with("/title") ? 1 : 0;
        }
        EXPECT_GE(titles, 3) << at;
    }
}

// The fitting helpers: a text that fits is left whole; one that does not keeps its start before
// "…" and fits its room, cut between characters.
TEST_F(StatusText, FitEndShortensAtTheEnd) {
    h.start();
    h.frame();
    const std::string text = "Sagittal · B";
    const float full = ImGui::CalcTextSize(text.c_str()).x;
    EXPECT_EQ(widgets::fit_end(text, full + 1.0f), text);
    for (const float room : {full * 0.7f, full * 0.4f, 20.0f}) {
        const std::string s = widgets::fit_end(text, room);
        EXPECT_TRUE(s.ends_with("\u2026")) << s;
        EXPECT_EQ(text.rfind(s.substr(0, s.size() - 3), 0), 0u) << s;
        EXPECT_LE(ImGui::CalcTextSize(s.c_str()).x, room) << s;
    }
    // At a size of its own: the same text at 28 points needs about twice the room.
    EXPECT_NE(widgets::fit_end(text, full + 1.0f, 2.0f * ImGui::GetFontSize()), text);
    // Characters of several bytes are never split.
    const std::string wide = widgets::fit_end("ÄÖÜßéèêë", 30.0f);
    EXPECT_TRUE(wide.ends_with("\u2026"));
    EXPECT_EQ(std::string("ÄÖÜßéèêë").rfind(wide.substr(0, wide.size() - 3), 0), 0u);
}

}  // namespace
}  // namespace qrv::app::testing
