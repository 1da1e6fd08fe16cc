// The shared widgets, form grids and tool rows: their texts and choices as tables, and the
// hover texts and clicks of enabled and disabled buttons with a pointer in a bare GUI context.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "app/support/gui_context.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/section_header.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

using Items = std::vector<std::pair<ItemRef, std::string>>;

// The text is looked up by the whole key, and the first match wins. A selection that is absent
// from the list, or no selection at all, shows the caller's text for none.
TEST(Widgets, PickerTexts) {
    const ItemRef a{0, 1, 0}, b{0, 2, 0}, seg{0, 1, 1};
    const Items items = {{a, "PTV"}, {b, "Lung"}, {a, "PTV copy"}};
    const struct {
        std::optional<ItemRef> sel;
        Items list;
        std::string shown;
    } cases[] = {
        {std::nullopt, items, "no limit"},
        {a, items, "PTV"},                // two items of equal key: the first one's name
        {b, items, "Lung"},
        {seg, items, "no limit"},         // same indices, other kind: not in the list
        {ItemRef{3, 3, 0}, items, "no limit"},
        {a, {}, "no limit"},
    };
    for (const auto& c : cases) EXPECT_EQ(widgets::item_picker_text(c.sel, c.list, "no limit"), c.shown);

    const std::vector<std::string> names = {"CT", "MR"};
    // The index 2 is one past the end of two names and falls back to the prompt, as does index 0
    // in an empty list.
    const struct {
        std::optional<std::size_t> sel;
        std::vector<std::string> list;
        std::string shown;
    } idx[] = {{1, names, "MR"}, {2, names, "(pick)"}, {std::nullopt, names, "(pick)"}, {0, {}, "(pick)"}};
    for (const auto& c : idx) EXPECT_EQ(widgets::index_picker_text(c.sel, c.list), c.shown);
}

// The selection {9, 9, 0} is not among the items. Drawing the closed picker must not clear or
// replace it, so code that reads the selection can still meet a key the list no longer has.
TEST(Widgets, AStaleSelectionStaysUntilThePickerIsDrawnAndUnused) {
    Gui gui;
    std::optional<ItemRef> sel = ItemRef{9, 9, 0};
    const Items items = {{ItemRef{0, 0, 0}, "Body"}};
    gui.frame([&] { widgets::item_picker("grow_limit", sel, items, 160.0f, "no limit"); });
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->container, 9u);
}

TEST(Widgets, DisabledButtonsNeverClickAndOnlyTipWidgetExplains) {
    Gui gui;
    struct Case {
        const char* what;
        std::function<bool()> draw;
        bool tip_expected;
        bool click_expected;
    };
    // The two "off" rows show the difference: a disabled enabled_tip_button stays silent, while a
    // disabled tip_widget still shows its text, which suits a reason why the control cannot be
    // used. Neither reports a click.
    const std::vector<Case> cases = {
        {"enabled_tip_button on", [] { return widgets::enabled_tip_button(true, "Run", "Runs it"); }, true, true},
        {"enabled_tip_button off", [] { return widgets::enabled_tip_button(false, "Run", "Runs it"); }, false, false},
        {"tip_widget on", [] { return widgets::tip_widget(true, [] { return ImGui::Button("Invert"); }, "why"); }, true,
         true},
        {"tip_widget off", [] { return widgets::tip_widget(false, [] { return ImGui::Button("Invert"); }, "why"); },
         true, false},
        {"tip_button", [] { return widgets::tip_button("💾 Save", "Saves"); }, true, true},
        {"small_tip_button", [] { return widgets::small_tip_button("x", "Removes"); }, true, true},
        {"glyph_button", [] { return widgets::glyph_button(false, "✏", "Pen"); }, true, true},
    };
    for (const auto& c : cases) {
        // A fresh context for each case keeps the hover, the pressed button and the tooltip of one
        // control from reaching the next.
        Gui g;
        std::array<float, 4> rect{};
        bool clicked = false;
        auto draw = [&] {
            // A button reports its click in a single frame, so the results of all frames are
            // gathered; a plain assignment would lose the click if another frame followed.
            clicked |= c.draw();
            rect = Gui::last_rect();
        };
        // This first frame only finds out where the control lies. The pointer can be put on it
        // afterwards, and the next frames see the hover.
        g.frame(draw);
        g.point_at(rect);
        g.frame(draw);
        g.frame(draw);  // the hover delay of tooltips is not used by SetTooltip
        EXPECT_EQ(Gui::tooltip_shown(), c.tip_expected) << c.what;
        g.press(true);
        g.frame(draw);
        g.press(false);
        g.frame(draw);
        EXPECT_EQ(clicked, c.click_expected) << c.what;
    }
}

TEST(Widgets, ColorSwatchIsTwelvePointsAndReportsNoChangeUntouched) {
    Gui gui;
    std::array<std::uint8_t, 3> rgb{10, 20, 30};
    std::array<float, 4> rect{};
    bool changed = false;
    gui.frame([&] {
        changed = widgets::color_swatch(rgb);
        rect = Gui::last_rect();
    });
    EXPECT_FALSE(changed);
    EXPECT_FLOAT_EQ(rect[2] - rect[0], 12.0f);
    EXPECT_FLOAT_EQ(rect[3] - rect[1], 12.0f);
    // The colour is compared as well as the return value, so a draw that altered the bytes without
    // reporting a change would fail.
    EXPECT_EQ(rgb, (std::array<std::uint8_t, 3>{10, 20, 30}));
}

// Names share a least width of 104 points and wide rows one of 260. A longer name makes its cell
// wider instead of being held at the minimum. The small tolerance absorbs floating-point rounding.
TEST(Forms, NameCellsAndWideRowsKeepTheirLeastWidths) {
    Gui gui;
    std::array<float, 4> short_name{}, long_name{}, wide{};
    int runs = 0;
    auto draw = [&] {
        // The form returns what its body returns. The body counts its own runs, so comparing the
        // two shows that the result is from this pass.
        const int r = form::form("reg_setup", [&](form::Form& f) {
            f.name("Bins", std::string_view("How many"));
            short_name = Gui::last_rect();
            ImGui::TextUnformatted("64");
            f.name("A much longer setting name than that");
            long_name = Gui::last_rect();
            ImGui::TextUnformatted("1");
            f.wide([] { ImGui::TextUnformatted("note"); });
            wide = Gui::last_rect();
            return ++runs;
        });
        EXPECT_EQ(r, runs);
    };
    gui.frame(draw);
    gui.frame(draw);
    // Two frames must give exactly two runs: the form may not call its body an extra time to
    // measure it, since bodies can have side effects such as this counter.
    EXPECT_EQ(runs, 2);
    EXPECT_GE(short_name[2] - short_name[0], 104.0f - 0.01f);
    EXPECT_GT(long_name[2] - long_name[0], 104.0f);
    EXPECT_GE(wide[2] - wide[0], 260.0f - 0.01f);
    // The hover text covers the whole cell, not only the text.
    gui.point_at({short_name[2] - 3.0f, short_name[1], short_name[2] - 1.0f, short_name[3]});
    // The pointer is now in a strip one to three points from the right edge of the cell. For a
    // cell ending at 104 that is 101 to 103, well past the short word "Bins".
    gui.frame(draw);
    EXPECT_TRUE(Gui::tooltip_shown());
    // An empty form still runs its body once.
    int empty_runs = 0;
    // This body returns nothing, so the form must accept a void body as well as one with a result.
    gui.frame([&] { form::form("empty", [&](form::Form&) { ++empty_runs; }); });
    EXPECT_EQ(empty_runs, 1);
}

// The arguments are the current workspace, which workspaces are loaded, and whether choosing is
// allowed. The list holds the loaded workspaces and the current one, in index order.
TEST(Rows, WorkspaceRadios) {
    using R = rows::WorkspaceRadio;
    auto eq = [](const std::vector<R>& a, const std::vector<R>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].ws != b[i].ws || a[i].marked != b[i].marked || a[i].enabled != b[i].enabled) return false;
        return true;
    };
    // With only the current workspace loaded there is nothing to choose between, so there are no
    // radios at all instead of a single one.
    EXPECT_TRUE(rows::workspace_radios(0, {true, false, false, false}, true).empty());
    EXPECT_TRUE(eq(rows::workspace_radios(0, {true, false, true, false}, true), {{0, true, true}, {2, false, true}}));
    // The current workspace is shown, marked and disabled when it is not loaded.
    EXPECT_TRUE(eq(rows::workspace_radios(1, {true, false, true, false}, true),
                   {{0, false, true}, {1, true, false}, {2, false, true}}));
    // With choosing switched off the radios stay visible and the current one stays marked, but all
    // of them are disabled, including the loaded workspace 1.
    EXPECT_TRUE(
        eq(rows::workspace_radios(0, {true, true, false, false}, false), {{0, true, false}, {1, false, false}}));

    Gui gui;
    std::optional<int> got;
    // The row draws no radios for this state and returns an empty optional, which callers must
    // keep apart from a choice of workspace 0.
    gui.frame([&] { got = rows::workspace_row(0, {true, false, false, false}, true); });
    EXPECT_FALSE(got);
}

// Every control records the rectangle it drew into the installed record: under the name it is
// given, after the naming scope's prefix; with no name, under its label without the "##" part,
// but only inside a naming scope (and never for texts and label-less controls).
TEST(ItemRects, ControlsRecordTheirOwnRectangleUnderTheirNameOrLabel) {
    // These values live outside the cases because the lambdas hold references to them and the
    // controls edit them in place; they must outlast the loops below.
    bool flag = false;
    std::string field;
    double number = 0.5;
    float fraction = 0.5f;
    unsigned count = 4;
    int step = 3;
    struct Case {
        const char* what;
        std::function<void(std::string_view)> draw;
        const char* label_name;  // what it records under with no name given; null: nothing
    };
    // The null entries are the controls that record nothing without a name. A text field appears
    // twice because its label decides: "##f" has no visible part and gives no name, while
    // "Name##f" gives "Name". A "###" part is cut off in the same way.
    const std::vector<Case> cases = {
        {"tip_button", [](std::string_view n) { widgets::tip_button("Go##one", "Goes", n); }, "Go"},
        {"small_tip_button", [](std::string_view n) { widgets::small_tip_button("x", "Removes", n); }, "x"},
        {"enabled_tip_button off", [](std::string_view n) { widgets::enabled_tip_button(false, "Run", "", n); }, "Run"},
        {"glyph_button", [](std::string_view n) { widgets::glyph_button(false, "✏", "Pen", n); }, "✏"},
        {"button", [](std::string_view n) { widgets::button("📋 Copy###copy", n); }, "📋 Copy"},
        {"small_button", [](std::string_view n) { widgets::small_button("None", n); }, "None"},
        {"checkbox", [&](std::string_view n) { widgets::checkbox("fill##f", flag, n); }, "fill"},
        {"chip", [](std::string_view n) { widgets::chip("GIF", false, n); }, "GIF"},
        {"selectable", [](std::string_view n) { widgets::selectable("Row", true, n); }, "Row"},
        {"menu_item off", [](std::string_view n) { widgets::menu_item("✏ Rename", false, n); }, "✏ Rename"},
        {"collapsing_header", [](std::string_view n) { widgets::collapsing_header("Head###h", 0, n); }, "Head"},
        {"text_field with a hidden label", [&](std::string_view n) { widgets::text_field("##f", "", field, 0, n); },
         nullptr},
        {"text_field", [&](std::string_view n) { widgets::text_field("Name##f", "", field, 0, n); }, "Name"},
        {"text", [](std::string_view n) { widgets::text("some words", n); }, nullptr},
        {"weak_text", [](std::string_view n) { widgets::weak_text("some words", n); }, nullptr},
        {"tip_widget", [](std::string_view n) { widgets::tip_widget(true, [] { return ImGui::Button("B"); }, "", n); },
         nullptr},
        {"selectable with flags",
         [](std::string_view n) { widgets::selectable("File##f", false, n, ImGuiSelectableFlags_AllowDoubleClick); },
         "File"},
        {"tree_node",
         [](std::string_view n) { widgets::tree_node("exp/ws0", "", ImGuiTreeNodeFlags_NoTreePushOnOpen, n); },
         "exp/ws0"},
        {"radio_button", [](std::string_view n) { widgets::radio_button("Box##kind", true, n); }, "Box"},
        {"combo, closed", [](std::string_view n) { widgets::combo("Run##r", "first", [] {}, n); }, "Run"},
        {"drag_double",
         [&](std::string_view n) { widgets::drag_double("Margin##m", number, 0.1f, 0.0, 1.0, "%.1f", 0, n); },
         "Margin"},
        {"slider_double",
         [&](std::string_view n) { widgets::slider_double("Detail##d", number, 0.0, 1.0, "%.1f", 0, n); }, "Detail"},
        {"slider_int", [&](std::string_view n) { widgets::slider_int("Step##s", step, 0, 9, "%d", 0, n); }, "Step"},
        {"progress_bar", [](std::string_view n) { widgets::progress_bar(0.5f, ImVec2(100.0f, 0.0f), "", n); }, nullptr},
        {"image", [](std::string_view n) { widgets::image(ImGui::GetIO().Fonts->TexID, ImVec2(32.0f, 32.0f), n); },
         nullptr},
        {"button with a size", [](std::string_view n) { widgets::button("Add##a", ImVec2(120.0f, 34.0f), n); }, "Add"},
        {"chip with flags",
         [](std::string_view n) { widgets::chip("Dark", true, n, ImGuiSelectableFlags_DontClosePopups); }, "Dark"},
        {"begin_menu, closed",
         [](std::string_view n) {
             // ImGui wants EndMenu only after a BeginMenu that returned true. The menu stays
             // closed in this test, so the branch is there to keep the calls paired.
             if (widgets::begin_menu("File##m", true, n)) ImGui::EndMenu();
         },
         "File"},
        {"combo with flags",
         [](std::string_view n) { widgets::combo("##p", "CT", [] {}, n, ImGuiComboFlags_HeightLargest); }, nullptr},
        {"drag_float",
         [&](std::string_view n) { widgets::drag_float("HU##t", fraction, 1.0f, -1.0f, 1.0f, "%.0f", 0, n); }, "HU"},
        {"drag_uint", [&](std::string_view n) { widgets::drag_uint("Levels", count, 0.1f, 1, 5, "%u", 0, n); },
         "Levels"},
        {"slider_float",
         [&](std::string_view n) { widgets::slider_float("Blend", fraction, 0.0f, 1.0f, "%.3f", 0, n); }, "Blend"},
        {"input_double",
         [&](std::string_view n) { widgets::input_double("Cell##c", number, "%.3f", ImGuiInputTextFlags_ReadOnly, n); },
         "Cell"},
        {"section_header", [](std::string_view n) { modules::section_header("Section", "Section", n); }, nullptr},
    };
    struct Mode {
        const char* what;
        bool installed;
        const char* prefix;  // null: no naming scope
        const char* name;
    };
    // The modes cross the conditions that matter: a record installed or not, a naming scope or
    // not, a name or not. The first has a scope and a name but no record, and must leave the map
    // empty.
    const Mode modes[] = {
        {"no record", false, "p/", "given"},        {"record, no name", true, nullptr, ""},
        {"record, a name", true, nullptr, "given"}, {"scope, no name", true, "p/", ""},
        {"scope, a name", true, "p/", "given"},
    };
    Gui gui;
    for (const auto& c : cases) {
        for (const auto& m : modes) {
            // A new map for each mode ensures that an entry written in an earlier mode cannot
            // satisfy a later one.
            widgets::ItemRects rects;
            std::array<float, 4> drawn{};
            gui.frame([&] {
                // The scopes are optionals so that a mode can leave either out. Both end with the
                // frame's lambda, the naming scope first, and the check on rect_sink afterwards
                // relies on that.
                std::optional<widgets::RectScope> scope;
                if (m.installed) scope.emplace(rects);
                std::optional<widgets::ItemNames> names;
                if (m.prefix != nullptr) names.emplace(m.prefix);
                c.draw(m.name);
                // This is read directly after the draw, while the control is still ImGui's last
                // item; anything drawn in between would replace the rectangle.
                drawn = Gui::last_rect();
            });
            // The expected map is built from the rules. For "Go##one" in scope "p/" the name
            // "given" yields "p/given", and no name yields "p/Go". At most one of the two
            // conditions holds, as they differ on whether the name is empty.
            widgets::ItemRects want;
            const std::string prefix = m.prefix != nullptr ? m.prefix : "";
            if (m.installed && *m.name != '\0') want[prefix + m.name] = drawn;
            if (m.installed && *m.name == '\0' && m.prefix != nullptr && c.label_name != nullptr)
                want[prefix + c.label_name] = drawn;
            // Whole maps are compared, so a stray second entry fails as surely as a missing or
            // misplaced one.
            EXPECT_EQ(rects, want) << c.what << ", " << m.what;
            EXPECT_EQ(widgets::rect_sink(), nullptr) << c.what << ", " << m.what;
        }
    }
}

// An open drop-down records its closed button, not its list or the last entry drawn in it; the
// entries record themselves inside the list.
TEST(ItemRects, AnOpenDropDownRecordsItsButtonAfterTheList) {
    Gui gui;
    widgets::ItemRects rects;
    bool open = false;
    auto draw = [&] {
        // The record is installed anew in each frame, but the map outlives the frames, so an entry
        // keeps its last rectangle until the control is drawn again.
        const widgets::RectScope scope(rects);
        open = widgets::combo(
            "##run", "first",
            [] {
                widgets::selectable("first", true, "run/first");
                widgets::selectable("second", false, "run/second");
            },
            "run");
    };
    gui.frame(draw);
    ASSERT_FALSE(open);
    // This is a copy, not a reference, because the frames below write to the same entry and the
    // comparison needs the rectangle from before the list opened.
    const auto closed = rects.at("run");
    gui.point_at(closed);
    gui.frame(draw);
    gui.press(true);
    gui.frame(draw);
    gui.press(false);
    gui.frame(draw);
    gui.frame(draw);  // a list is placed once it has been measured, a frame after it opens
    ASSERT_TRUE(open);
    // The entries drawn inside the list were ImGui's last items in the meantime. An equal
    // rectangle shows that the button's own was kept and not taken from them.
    EXPECT_EQ(rects.at("run"), closed);
    ASSERT_TRUE(rects.contains("run/first") && rects.contains("run/second"));
    // A rectangle is stored as left, top, right, bottom, so this compares the top of the first
    // entry with the bottom of the button.
    EXPECT_GE(rects.at("run/first")[1], closed[3]);  // the list opens below the button
    EXPECT_GT(rects.at("run/second")[1], rects.at("run/first")[1]);
}

// A chip is as wide as the text it shows: a hidden "##" part of its label takes no room.
TEST(Widgets, AChipIsAsWideAsItsShownText) {
    Gui gui;
    std::array<float, 4> plain{}, hidden{};
    // Both chips are drawn in the same frame, so font and style are the same and only the label
    // differs.
    gui.frame([&] {
        widgets::chip("Gy", false);
        plain = Gui::last_rect();
        widgets::chip("Gy##dvh_gy_unit", false);
        hidden = Gui::last_rect();
    });
    EXPECT_FLOAT_EQ(hidden[2] - hidden[0], plain[2] - plain[0]);
    // Two chips of zero width would also be equal, so the width must be shown to be positive.
    EXPECT_GT(plain[2] - plain[0], 0.0f);
}

// A control shortened with "…" to its room shows its whole text on hover, and a hover text its
// caller gives it afterwards keeps that whole text as its first line (a row names itself before
// it says more); a control that fits keeps its caller's hover text alone.
TEST(Widgets, AShortenedControlsHoverStartsWithItsWholeText) {
    const std::string whole = "Parotid left with a name longer than its room";
    struct Case {
        const char* what;
        float room;
        std::function<void()> draw;  // the control, then the caller's own hover text "more"
        std::string tip;
    };
    // Chips take their room from the child window around them, 80 or 1000 points wide. The fitted
    // controls are given a width directly, so their room is 0 and no child is opened. The hidden
    // "##row" part must not appear in the hover text.
    const std::vector<Case> cases = {
        {"narrow chip", 80.0f,
         [&] {
             widgets::chip(whole + "##row", false);
             widgets::tip("more");
         },
         whole + "\nmore"},
        {"wide chip", 1000.0f,
         [&] {
             widgets::chip(whole + "##row", false);
             widgets::tip("more");
         },
         "more"},
        {"narrow button", 0.0f, [&] { widgets::fitted_button(whole, ImVec2(90.0f, 0.0f), "more"); }, whole + "\nmore"},
        {"wide button", 0.0f, [&] { widgets::fitted_button(whole, ImVec2(900.0f, 0.0f), "more"); }, "more"},
        {"narrow text", 0.0f, [&] { widgets::fitted_text(whole, 70.0f); }, whole},
    };
    for (const auto& c : cases) {
        Gui g;
        std::array<float, 4> rect{};
        auto draw = [&] {
            // ImGui needs EndChild after every BeginChild, whatever that returned, so both calls
            // hang on the same condition.
            if (c.room > 0.0f) ImGui::BeginChild("room", ImVec2(c.room, 100.0f));
            c.draw();
            // The rectangle is taken before EndChild, because ending the child makes the child
            // itself the last item and the pointer would be aimed at the whole room.
            rect = Gui::last_rect();
            if (c.room > 0.0f) ImGui::EndChild();
        };
        g.frame(draw);
        g.point_at(rect);
        g.frame(draw);
        std::string tip;
        g.frame([&] {
            draw();
            tip = widgets::shown_tip();
        });
        EXPECT_TRUE(Gui::tooltip_shown()) << c.what;
        // The full text is compared, so a control that fits fails if it repeats its own label, and
        // a shortened one fails if its label follows the caller's text instead of leading it.
        EXPECT_EQ(tip, c.tip) << c.what;
    }
}

// A hover text longer than the program's window is wide wraps inside it, whole.
TEST(Widgets, AHoverTextWrapsInsideTheWindow) {
    std::string long_tip;
    // Thirty copies of 34 characters make 1020, far more than one line can hold even in the wider
    // window of 1200 points.
    for (int i = 0; i < 30; ++i) long_tip += "Structure set of a planning study ";
    for (const float width : {500.0f, 1200.0f}) {
        Gui g;
        // The display size is set before the first frame, so each frame of this case is laid out
        // for the same window width.
        ImGui::GetIO().DisplaySize = ImVec2(width, 400.0f);
        std::array<float, 4> rect{};
        auto draw = [&] {
            widgets::tip_button("Row", long_tip);
            rect = Gui::last_rect();
        };
        g.frame(draw);
        g.point_at(rect);
        g.frame(draw);
        // ImGui sizes an auto-fitting window from the content measured in the frame before. The
        // second hover frame therefore gives the tooltip its settled size and place.
        g.frame(draw);
        const ImGuiWindow* tip = nullptr;
        // ImGui keeps windows in this list after they stop being drawn, so the tooltip flag alone
        // is not enough; Active limits the search to those of the current frame.
        for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) tip = w;
        ASSERT_NE(tip, nullptr) << width;
        EXPECT_GE(tip->Pos.x, 0.0f) << width;
        EXPECT_LE(tip->Pos.x + tip->Size.x, width) << width;
        EXPECT_GT(tip->Size.y, 3.0f * ImGui::GetFontSize()) << width << ": wrapped onto several lines";
        // Wrapping is a matter of drawing only: the recorded hover text is the caller's string,
        // without added line breaks or cuts.
        EXPECT_EQ(widgets::shown_tip(), long_tip) << width;
    }
}

TEST(ItemRects, NamingScopesNestAndGiveTheEarlierOneBack) {
    Gui gui;
    widgets::ItemRects rects;
    gui.frame([&] {
        const widgets::RectScope scope(rects);
        {
            const widgets::ItemNames outer("menu Tools/");
            {
                // An inner scope replaces the outer prefix and does not extend it: the button is
                // recorded as "record.stop", not "menu Tools/record.stop".
                const widgets::ItemNames inner("record.");
                widgets::button("Stop", "stop");
            }
            // The inner scope has ended and "menu Tools/" applies again. With no name given, the
            // label is used, pictograph included, as "menu Tools/📦 Models".
            widgets::button("📦 Models");
        }
        widgets::button("Unnamed");  // no scope any more: nothing
        // A given name is recorded even outside a naming scope, without a prefix; the label alone
        // would not be, as the button before shows.
        widgets::button("Named", "Named");
    });
    const std::vector<std::string> names = [&] {
        std::vector<std::string> v;
        for (const auto& [k, r] : rects) v.push_back(k);
        return v;
    }();
    // The keys come out in byte order, not in the order drawn: the capital N sorts before the
    // lower-case m and r.
    EXPECT_EQ(names, (std::vector<std::string>{"Named", "menu Tools/📦 Models", "record.stop"}));
    // The label is cut at the first "##", so later ones do not matter. "###id" begins with one and
    // leaves an empty name, and a label without any is returned whole.
    EXPECT_EQ(widgets::label_name("a##b##c"), "a");
    EXPECT_EQ(widgets::label_name("###id"), "");
    EXPECT_EQ(widgets::label_name("plain"), "plain");
}

}  // namespace
}  // namespace qrv::app::testing
