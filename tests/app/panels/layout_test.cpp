// Layout that holds at any panel width: result tables keep every column at least its header and
// the least width wide and scroll sideways instead; Escape closes the open menu before anything
// else reads it; popups are opaque.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/chrome/chrome.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

class LayoutTest : public ViewerTest {
protected:
    int open_popups() const { return ImGui::GetCurrentContext()->OpenPopupStack.Size; }
    std::array<float, 4> rect(const std::string& name) {
        const auto it = h.app().frame.item_rects.find(name);
        if (it == h.app().frame.item_rects.end()) throw std::runtime_error("no item " + name);
        return it->second;
    }
};

TEST_F(LayoutTest, ResultTableColumnsKeepTheirWidthInANarrowArea) {
    h.start();
    struct Case {
        float area;  // the width the table is drawn in, points
        std::vector<std::string> headers;
    };
    const std::vector<Case> cases = {
        {120.0f, {"Structure", "Volume [cm³]", "Dmean [Gy]", "Dmin [Gy]", "Dmax [Gy]", "D95% [Gy]", "D2% [Gy]"}},
        {60.0f, {"M", "It", "t, s", "D", "Filed as"}},  // headers narrower than the least width
        {900.0f, {"Structure", "Dice"}},                // room to spare: no squeezing either way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front() + " in " + std::to_string(c.area));
        float scroll_max = 0.0f;
        h.sections = [&](ViewerApp&) {
            ImGui::BeginChild("narrow", ImVec2(c.area, 200.0f));
            if (widgets::begin_table("layout_probe", static_cast<int>(c.headers.size()), 3)) {
                ImGui::TableNextRow();
                for (const auto& t : c.headers) widgets::header_cell(t);
                for (int r = 0; r < 3; ++r) {
                    ImGui::TableNextRow();
                    for (std::size_t i = 0; i < c.headers.size(); ++i) {
                        ImGui::TableNextColumn();
                        ImGui::TextUnformatted("1.000");
                    }
                }
                scroll_max = ImGui::GetScrollMaxX();
                widgets::end_table();
            }
            ImGui::EndChild();
        };
        // Fixed-fit columns take their measured width from the second frame on, the scroll
        // range from the frame after.
        for (int i = 0; i < 3; ++i) h.frame();
        const auto& drawn = widgets::drawn_tables().at("layout_probe");
        ASSERT_EQ(drawn.widths.size(), c.headers.size());
        float total = 0.0f;
        for (std::size_t i = 0; i < c.headers.size(); ++i) {
            const float least = std::max(drawn.min_points, ImGui::CalcTextSize(c.headers[i].c_str()).x);
            EXPECT_GE(drawn.widths[i], least) << c.headers[i];
            total += drawn.widths[i];
        }
        // What does not fit scrolls: the hidden part is exactly what the columns need beyond the area.
        if (total > c.area)
            EXPECT_GT(scroll_max, 0.0f);
        else
            EXPECT_EQ(scroll_max, 0.0f);
    }
    EXPECT_NEAR(widgets::drawn_tables().at("layout_probe").min_points, 44.0f * ImGui::GetFontSize() / 14.0f, 1e-4);
}

TEST_F(LayoutTest, LongLabelsKeepTheirStartAndTheirEnd) {
    h.start();
    h.frame();
    const std::vector<std::string> doses = {"RD1.2.752.243.1.1.20250523160114.1 [PHYSICAL] max 61.20 Gy",
                                            "RD1.2.752.243.1.1.20250523160114.2 [PHYSICAL] max 58.05 Gy",
                                            "RD1.2.752.243.1.1.20250523160114.3 [EFFECTIVE] max 66.00 Gy"};
    auto width = [](const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; };
    for (const float room : {1.0f, 60.0f, 150.0f, 260.0f}) {
        SCOPED_TRACE(room);
        std::vector<std::string> shown;
        for (const auto& d : doses) {
            const std::string s = widgets::fit_middle(d, room);
            EXPECT_LE(width(s), std::max(room, width("…")));
            EXPECT_NE(s.find("…"), std::string::npos);
            EXPECT_EQ(d.rfind(s.substr(0, s.find("…")), 0), 0u);  // the start is the label's start
            const std::string tail = s.substr(s.find("…") + std::string("…").size());
            EXPECT_TRUE(d.ends_with(tail));
            shown.push_back(s);
        }
        // With room for a few characters at the end, the three stay told apart.
        if (room >= 150.0f) {
            EXPECT_NE(shown[0], shown[1]);
            EXPECT_NE(shown[1], shown[2]);
        }
    }
    EXPECT_EQ(widgets::fit_middle(doses[0], 2000.0f), doses[0]);  // a label that fits is left whole
    // Characters of several bytes are never cut.
    const std::string wide = widgets::fit_middle("ÄÖÜßéèêëÄÖÜßéèêë ÄÖÜßéèêë", 50.0f);
    for (std::size_t i = 0; i + 1 < wide.size(); ++i) {
        if ((static_cast<unsigned char>(wide[i]) & 0xE0) == 0xC0) {
            EXPECT_EQ(static_cast<unsigned char>(wide[i + 1]) & 0xC0, 0x80) << wide;
        }
    }
}

TEST_F(LayoutTest, EdgePanelsResizeByTheirInnerEdge) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.app().prefs.module_switches.fill(true);  // the module panel on the right as well
    for (int i = 0; i < 10; ++i) h.frame();
    struct Case {
        const char* panel;
        float drag;   // pointer movement, points
        float grown;  // the change of the panel's width
    };
    for (const Case c : {Case{"side", 60.0f, 60.0f}, Case{"side", -400.0f, 96.0f - 340.0f},  // stops at 96
                         Case{"modules", -50.0f, 50.0f}}) {
        SCOPED_TRACE(std::string(c.panel) + " by " + std::to_string(c.drag));
        const ImGuiWindow* grip = ImGui::FindWindowByName((std::string("##") + c.panel + "_resize").c_str());
        ASSERT_NE(grip, nullptr);
        const float before = h.app().features.panel_sides[c.panel].width;
        const ImVec2 at(grip->Pos.x + grip->Size.x / 2, grip->Pos.y + grip->Size.y / 2);
        ImGui::GetIO().MousePos = at;
        h.frame();
        ImGui::GetIO().MouseDown[0] = true;
        h.frame();
        ImGui::GetIO().MousePos = ImVec2(at.x + c.drag, at.y);
        h.frame();
        ImGui::GetIO().MouseDown[0] = false;
        h.frame();
        ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
        h.frame();
        if (c.grown < 0.0f)
            EXPECT_FLOAT_EQ(h.app().features.panel_sides[c.panel].width, 96.0f);
        else
            EXPECT_FLOAT_EQ(h.app().features.panel_sides[c.panel].width, before + c.grown);
        h.app().features.panel_sides[c.panel].width = c.panel == std::string("side") ? 340.0f : 320.0f;
        h.frame();
    }
}

TEST_F(LayoutTest, EscapeClosesTheOpenMenuFirst) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    h.frame();
    for (const char* menu : {"menu File", "menu View", "menu Tools"}) {
        SCOPED_TRACE(menu);
        click_on(h, rect(menu));
        h.frame();
        ASSERT_EQ(open_popups(), 1);
        // A stroke in progress is what Escape would cancel otherwise: it stays while a menu is open.
        h.app().features.struct_tools.draw_stroke.emplace();
        h.shell.keys = {GLFW_KEY_ESCAPE};
        h.frame();
        h.shell.keys.clear();
        EXPECT_EQ(open_popups(), 0);
        EXPECT_TRUE(h.app().features.struct_tools.draw_stroke.has_value());
        // With nothing open the key reaches the views again.
        h.shell.keys = {GLFW_KEY_ESCAPE};
        h.frame();
        h.shell.keys.clear();
        EXPECT_FALSE(h.app().features.struct_tools.draw_stroke.has_value());
    }
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_PopupBg].w, 1.0f);
}

}  // namespace
}  // namespace qrv::app::testing
