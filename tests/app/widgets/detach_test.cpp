// The tool-window host: titles, sizes, the embedded form, and the detached form's fresh openings,
// remembered geometry, keep-on-top and close through a recording stand-in of the window layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/extra_windows.hpp"
#include "app/support/gui_context.hpp"
#include "app/widgets/detach.hpp"

namespace qrv::app::testing {
namespace {

using detach::Geometry;
using platform::OsWindowReport;
using platform::OsWindowSettings;

// A title is the fixed prefix plus the label from its first letter or digit on. Only the front is
// trimmed: in "☢ DRR - workspace C" the symbol and the space go, while the later dash stays. A
// label with no letter or digit leaves the bare prefix.
TEST(ToolWindow, Titles) {
    const std::pair<const char*, const char*> cases[] = {
        {"💾 Export DICOM", "Quorvia: Export DICOM"},
        {"📐 Generate synthetic RT test study", "Quorvia: Generate synthetic RT test study"},
        {"◎ Transfer by relationship", "Quorvia: Transfer by relationship"},
        {"☢ DRR - workspace C", "Quorvia: DRR - workspace C"},
        {"3D structures - workspace B", "Quorvia: 3D structures - workspace B"},
        {"A: Portal [RTIMAGE]", "Quorvia: A: Portal [RTIMAGE]"},
        {"📈 Structure motion results - workspace D", "Quorvia: Structure motion results - workspace D"},
        {"🏥 PACS - patient archive", "Quorvia: PACS - patient archive"},
        {"Ωmega", "Quorvia: Ωmega"},
        {"½ half", "Quorvia: ½ half"},  // numeric in the Unicode sense
        {"📌 ◑ ★ -", "Quorvia: "},
        {"", "Quorvia: "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detach::window_title(in), out) << in;
}

// A height of zero or less means none was asked for and becomes 620, while a width below 320 is
// raised to 320. The height of 100 passes through here unchanged; the least height is applied
// later, when the window is made.
TEST(ToolWindow, DefaultSizes) {
    const std::pair<ImVec2, ImVec2> cases[] = {
        {{420, 0}, {420, 620}}, {{940, 640}, {940, 640}}, {{200, 100}, {320, 100}}, {{760, -5}, {760, 620}}};
    for (const auto& [in, out] : cases) {
        const ImVec2 s = detach::default_size(in);
        EXPECT_EQ(s.x, out.x);
        EXPECT_EQ(s.y, out.y);
    }
}

// It runs the content inside show, as a real window layer must within the pass, and answers with
// next. That report stays in force for the passes that follow until a test replaces it.
class Recorder final : public platform::ExtraWindows {
public:
    std::vector<std::pair<ImGuiID, OsWindowSettings>> shown;
    std::vector<std::pair<ImGuiID, bool>> levels;
    OsWindowReport next;
    OsWindowReport show(ImGuiID id, const OsWindowSettings& s, const std::function<void()>& content) override {
        shown.emplace_back(id, s);
        content();
        return next;
    }
    void set_on_top(ImGuiID id, bool on) override { levels.emplace_back(id, on); }
};

TEST(ToolWindow, ClosedFlagRunsNothingAndEmbeddedWindowsFloat) {
    Gui gui;
    bool open = false;
    int runs = 0;
    std::optional<int> r;
    // The body's result comes back in an optional: empty means the body did not run, and 1 means
    // it ran once and its count was handed through.
    gui.frame(
        [&] { r = detach::tool_window(gui.ctx(), "export", "💾 Export DICOM", open, {}, [&] { return ++runs; }); },
        true);
    EXPECT_FALSE(r);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(platform::memory(gui.ctx()).empty());

    open = true;
    gui.frame(
        [&] {
            r = detach::tool_window(gui.ctx(), "export", "💾 Export DICOM", open, {{200, 100}, true},
                                    [&] { return ++runs; });
        },
        true);
    EXPECT_EQ(r, 1);
    // ImGui hashes a window name from "###" on, so the identity here is tool_window/export and the
    // title in front of it can change without making a new window.
    ImGuiWindow* w = ImGui::FindWindowByName("Quorvia: Export DICOM###tool_window/export");
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Size.x, 320.0f);
    EXPECT_GE(w->Size.y, 200.0f);  // the minimum applies over the default height of 100
}

// The steps share one context and build on each other: first opening, later pass, close,
// reopening, then a second window. Moving a step changes what the following ones find remembered.
TEST(ToolWindow, DetachedWindowsOpenFreshKeepTheirPlaceAndClose) {
    Gui gui;
    Recorder rec;
    platform::set_extra_windows(gui.ctx(), &rec);
    bool open = true;
    auto draw = [&](std::string_view id = "d3_0") {
        return detach::tool_window(gui.ctx(), id, "3D structures - workspace A", open, {{640, 700}, false}, [] {});
    };
    gui.frame([&] { EXPECT_TRUE(draw()); }, true);
    ASSERT_EQ(rec.shown.size(), 1u);
    // This reference points into the recorder's vector. It is read only before the next frame,
    // because the next show appends an entry and may move the elements.
    const OsWindowSettings& first = rec.shown[0].second;
    EXPECT_EQ(first.title, "Quorvia: 3D structures - workspace A");
    ASSERT_TRUE(first.inner_size && first.min_inner_size);
    EXPECT_EQ(first.inner_size->x, 640.0f);
    EXPECT_EQ(first.inner_size->y, 700.0f);
    EXPECT_EQ(first.min_inner_size->x, 320.0f);
    EXPECT_EQ(first.min_inner_size->y, 200.0f);
    EXPECT_FALSE(first.position);  // the window manager places it

    // Later passes send only the title; the reported placement is remembered.
    rec.next.outer_min = ImVec2(100, 50);
    // Outer and inner sizes differ on purpose. The remembered position is the outer corner (100,
    // 50), but the remembered size is the inner one, so the check below expects a width of 690 and
    // not 700.
    rec.next.outer_size = ImVec2(700, 760);
    rec.next.inner_size = ImVec2(690, 730);
    gui.frame([&] { draw(); }, true);
    EXPECT_FALSE(rec.shown.back().second.inner_size);
    EXPECT_FALSE(rec.shown.back().second.position);
    const Geometry g = detach::geometry(gui.ctx(), "d3_0");
    ASSERT_TRUE(g.position && g.size);
    EXPECT_EQ(g.position->x, 100.0f);
    EXPECT_EQ(g.size->x, 690.0f);
    EXPECT_FALSE(detach::geometry(gui.ctx(), "d3_1").position);  // windows remember separately

    // A close request clears the flag; reopening (after a skipped pass) restores the placement.
    rec.next.close_requested = true;
    gui.frame([&] { draw(); }, true);
    EXPECT_FALSE(open);
    // The close request has to be cleared here, or the reopening pass would receive it again and
    // close at once.
    rec.next = {};
    gui.frame([&] { draw(); }, true);  // closed: nothing shown
    const std::size_t before = rec.shown.size();
    open = true;
    gui.frame([&] { draw(); }, true);
    ASSERT_EQ(rec.shown.size(), before + 1);
    const OsWindowSettings& again = rec.shown.back().second;
    ASSERT_TRUE(again.position && again.inner_size);
    EXPECT_EQ(again.position->x, 100.0f);
    // The height is the reported 730, not the 700 the caller asks for, so on reopening the
    // remembered placement wins over the default size.
    EXPECT_EQ(again.inner_size->y, 730.0f);

    // Without an outer rectangle nothing new is remembered.
    rec.next = {};
    gui.frame([&] { draw("d3_1"); }, true);
    EXPECT_FALSE(detach::geometry(gui.ctx(), "d3_1").size);
}

TEST(ToolWindow, KeepOnTopTogglesTheLevelAndIsOffOnEveryOpening) {
    Gui gui;
    Recorder rec;
    platform::set_extra_windows(gui.ctx(), &rec);
    bool open = true;
    // The rectangle starts as zeros, so the assertion after the search fails if no bar window was
    // found.
    std::array<float, 4> button{};
    auto draw = [&] {
        detach::tool_window(gui.ctx(), "pacs", "🏥 PACS - patient archive", open, {{720, 520}, true}, [] {});
    };
    gui.frame(draw, true);
    // The bar's button is the last item of the bar panel; find it by its window.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("tool_window_bar/pacs") != std::string_view::npos)
            button = {w->Pos.x + w->Size.x - 140.0f, w->Pos.y + 2.0f, w->Pos.x + w->Size.x - 20.0f,
                      w->Pos.y + w->Size.y - 2.0f};
    ASSERT_GT(button[2], 0.0f);
    // Pointing, pressing and releasing each get a frame of their own: ImGui must first see the
    // pointer over the button, and a button fires by default on the release.
    auto click = [&] {
        gui.point_at(button);
        gui.frame(draw, true);
        gui.press(true);
        gui.frame(draw, true);
        gui.press(false);
        gui.frame(draw, true);
    };
    click();
    // Four passes have been drawn by now, yet there is one entry: the level is sent when it
    // changes, not on each pass.
    ASSERT_EQ(rec.levels.size(), 1u);
    EXPECT_TRUE(rec.levels[0].second);
    EXPECT_TRUE(detach::on_top(gui.ctx(), "pacs"));
    click();
    ASSERT_EQ(rec.levels.size(), 2u);
    EXPECT_FALSE(rec.levels[1].second);
    // The third click leaves keep-on-top switched on, so that the reset checked at the end is a
    // real change.
    click();
    EXPECT_TRUE(detach::on_top(gui.ctx(), "pacs"));
    // A skipped pass makes the next one a fresh opening: keep-on-top off again.
    gui.frame([] {}, true);
    // The open flag stayed true throughout. It is the missing draw call in the frame before, not a
    // closed flag, that makes this pass a fresh opening.
    gui.frame(draw, true);
    EXPECT_FALSE(detach::on_top(gui.ctx(), "pacs"));
}

}  // namespace
}  // namespace qrv::app::testing
