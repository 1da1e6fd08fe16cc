// The menu bar, the tool bar and the status bar, driven through real frames of the headless
// harness: menus opened and items clicked at the rectangles the last frame drew.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <imgui_internal.h>

#include "app/chrome/chrome.hpp"
#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/frame/bar_contexts.hpp"
#include "app/model/shown.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/views/cursor.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/compare_win.hpp"
#include "base/text.hpp"

namespace qrv::app::testing {
namespace {

using chrome::StatusItem;
using geometry::Vec3;

std::shared_ptr<volume::Volume> volume_of(std::array<std::size_t, 3> dims, int16_t lo, int16_t hi) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = {1.0, 1.0, 2.0};
    v->origin = {-10.0, -20.0, 5.0};
    v->voxels.assign(dims[0] * dims[1] * dims[2], lo);
    if (!v->voxels.empty()) v->voxels.back() = hi;
    v->update_range();
    return v;
}

loader::LoadedStudy study_of(std::shared_ptr<const volume::Volume> v, std::string modality = "CT") {
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].modality = std::move(modality);
    st.meta.patient_name = "DOE^JANE^^";
    st.meta.study_date = "20240131";
    return st;
}

// A dose grid of constant dose over the box [0, 3] × [0, 3] × [0, 2] mm of patient space.
rtdose::DoseGrid constant_dose(float gy) {
    rtdose::DoseGrid g;
    g.cols = g.rows = 4;
    g.frames = 3;
    g.frame_offsets = {0.0, 1.0, 2.0};
    g.dose.assign(4 * 4 * 3, gy);
    g.row_dir = {1.0, 0.0, 0.0};
    g.col_dir = {0.0, 1.0, 0.0};
    g.normal = {0.0, 0.0, 1.0};
    g.max_dose = gy;
    return g;
}

std::vector<std::string> texts(const std::vector<StatusItem>& items, StatusItem::Kind kind) {
    std::vector<std::string> out;
    for (const auto& i : items)
        if (i.kind == kind) out.push_back(i.text);
    return out;
}

class ChromeTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    ViewerApp& a() { return h.app(); }
    bool drawn(const std::string& name) { return a().frame.item_rects.count(name) > 0; }
    const std::array<float, 4>& rect(const std::string& name) {
        static const std::array<float, 4> none{-100.0f, -100.0f, -90.0f, -90.0f};
        auto it = a().frame.item_rects.find(name);
        EXPECT_NE(it, a().frame.item_rects.end()) << name;
        return it == a().frame.item_rects.end() ? none : it->second;
    }
    void click(const std::string& name) { click_item(h, name); }
    // Opens the presets drop-down and lets it settle in place.
    void open_presets() {
        click("presets");
        h.frame();
        h.frame();
    }
    void hover(const std::string& name) { rest_on(h, rect(name)); }
    // Opens a top-level menu (a click on its button) and, when given, rests on a nested menu.
    void open_menu(const std::string& menu, const std::string& nested = {}) {
        // A click in the central area first closes whatever menu is open.
        ImGui::GetIO().MousePos = ImVec2(700.0f, 600.0f);
        h.frame();
        ImGui::GetIO().MouseDown[0] = true;
        h.frame();
        ImGui::GetIO().MouseDown[0] = false;
        h.frame();
        click("menu " + menu);
        if (!nested.empty()) {
            hover("menu " + menu + "/" + nested);
            h.frame();
        }
    }
    std::vector<std::string> rows_under(const std::string& prefix) {
        std::vector<std::pair<float, std::string>> rows;
        for (const auto& [name, r] : a().frame.item_rects)
            if (name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos)
                rows.emplace_back(r[1], name.substr(prefix.size()));
        std::sort(rows.begin(), rows.end());
        std::vector<std::string> out;
        for (auto& [y, n] : rows) out.push_back(n);
        return out;
    }
};

// ---- status bar ----

TEST_F(ChromeTest, StatusBarCursorValueAndDose) {
    EXPECT_EQ(texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Weak),
              std::vector<std::string>{"No data loaded"});
    EXPECT_EQ(chrome::status_items(bars_context(a())).size(), 1u);  // no "?" either

    a().model.slots[0].study = study_of(volume_of({512, 2, 3}, -1000, 77));
    auto& s = a().model.slots[0];
    // The views show the slices through the cursor, as after a click: the bar describes where
    // the slices shown meet.
    struct Case {
        std::array<double, 3> cursor;
        std::string position;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{255.6, 0.4, -0.6}, "( 245.6, -19.6,   3.8)mm ijk(256,  0, -1)", std::nullopt},
        {{511.4, 1.0, 2.0}, "( 501.4, -19.0,   9.0)mm ijk(511,  1,  2)", "   77 HU"},
        {{511.5, 1.0, 2.0}, "( 501.5, -19.0,   9.0)mm ijk(512,  1,  2)", std::nullopt},
        {{0.0, 0.0, 0.0}, "( -10.0, -20.0,   5.0)mm ijk(  0,  0,  0)", "-1000 HU"},
        {{-0.5, 0.0, 0.0}, "( -10.5, -20.0,   5.0)mm ijk( -1,  0,  0)", std::nullopt},
    };
    for (const Case& c : cases) {
        s.cursor = c.cursor;
        views::sync_views_to_cursor(a(), 0, false, 0);
        const auto mono = texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono);
        ASSERT_FALSE(mono.empty());
        EXPECT_EQ(mono[0], c.position);
        if (c.value) {
            ASSERT_EQ(mono.size(), 2u) << c.position;
            EXPECT_EQ(mono[1], *c.value);
        } else {
            EXPECT_EQ(mono.size(), 1u) << c.position;
        }
    }
    // The value is real (stored step times the value scale) and carries the modality's unit.
    s.cursor = {0.0, 0.0, 0.0};
    views::sync_views_to_cursor(a(), 0, false, 0);
    struct Unit {
        const char* modality;
        const char* units;
        double scale;
        const char* text;
    };
    const Unit units[] = {
        {"MR", "", 1.0, "-1000 raw"},          {"PT", "", 1.0, "-1000 raw"},        {"PT", "BQML", 3.0, "-3000 Bq/mL"},
        {"PT", "GML", 0.00025, "-0.2500 SUV"}, {"PT", "CNTS", 1.0, "-1000 counts"}, {"CT", "", 0.001, "-1.000 HU"},
    };
    for (const Unit& u : units) {
        s.study->series[0].modality = u.modality;
        s.study->series[0].units = u.units;
        auto scaled = std::make_shared<volume::Volume>(*s.study->volume);
        scaled->value_scale = u.scale;
        s.study->volume = scaled;
        EXPECT_EQ(texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono).at(1), u.text)
            << u.modality << u.units;
    }

    // Dose: two decimals and a whole per cent of the reference; a zero reference counts as 1e-6.
    s.study->volume = volume_of({4, 4, 3}, 0, 0);
    auto g = constant_dose(1.234f);
    g.origin = {-10.0, -20.0, 5.0};
    s.study->doses.push_back(g);
    s.ref_dose = 2.0f;
    s.cursor = {1.0, 1.0, 0.5};
    views::sync_views_to_cursor(a(), 0, false, 0);
    auto mono = texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_EQ(mono[2], "1.23 Gy (62%)");
    s.ref_dose = 0.0f;
    mono = texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono);
    EXPECT_EQ(mono.at(2), fmt::format("1.23 Gy ({:.0f}%)", 1.234f * 100.0f / 0.000001f));  // in f32
    s.cursor = {1.0, 1.0, 2.0};
    views::sync_views_to_cursor(a(), 0, false, 0);  // 4 mm along the normal: past the grid's last frame
    EXPECT_EQ(texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono).size(), 2u);
    s.dose = 1;  // no such grid
    s.cursor = {1.0, 1.0, 0.5};
    views::sync_views_to_cursor(a(), 0, false, 0);
    EXPECT_EQ(texts(chrome::status_items(bars_context(a())), StatusItem::Kind::Mono).size(), 2u);
}

TEST_F(ChromeTest, StatusBarPrefixesSeparatorsAndHint) {
    a().model.slots[0].study = study_of(volume_of({4, 4, 4}, 0, 1));
    auto items = chrome::status_items(bars_context(a()));
    EXPECT_EQ(texts(items, StatusItem::Kind::Mono).at(0).substr(0, 1), "(");
    EXPECT_TRUE(texts(items, StatusItem::Kind::Separator).empty());
    EXPECT_EQ(items.back().kind, StatusItem::Kind::Hint);
    EXPECT_EQ(items.back().text, "LMB crosshair · RMB W/L · MMB pan · wheel slice · Ctrl+wheel zoom");

    // A and B open, B empty: A prefixed and followed by a separator; B adds nothing.
    a().model.open[1] = true;
    items = chrome::status_items(bars_context(a()));
    EXPECT_EQ(texts(items, StatusItem::Kind::Mono).at(0).substr(0, 4), "A: (");
    EXPECT_EQ(texts(items, StatusItem::Kind::Separator).size(), 1u);
    EXPECT_EQ(items.size(), 4u);  // position, value, separator, hint

    // B loaded without an image volume: its weak line, and no separator after it.
    a().model.slots[1].study = study_of(std::make_shared<volume::Volume>());
    items = chrome::status_items(bars_context(a()));
    EXPECT_EQ(texts(items, StatusItem::Kind::Weak), std::vector<std::string>{"B: no image volume"});
    EXPECT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3].kind, StatusItem::Kind::Weak);

    a().features.struct_tools.seg_tool = editor::kGrow;
    EXPECT_EQ(chrome::status_items(bars_context(a())).back().text,
              "LMB press seed · drag up/down = grow/shrink · release commit · Esc cancel · Ctrl+Z undo");
    // Every tool has its own hint, looked up by value.
    for (int t = 1; t <= 9; ++t) {
        a().features.struct_tools.seg_tool = t;
        ASSERT_NE(chrome::tool_row(t), nullptr);
        EXPECT_EQ(chrome::tool_row(t)->value, t);
        EXPECT_EQ(chrome::status_items(bars_context(a())).back().text, chrome::tool_row(t)->hint);
    }
    h.frame();
    EXPECT_TRUE(drawn("status ?"));
}

// ---- tool bar ----

TEST_F(ChromeTest, WindowFieldsPresetsAndFullRange) {
    a().model.slots[0].study = study_of(volume_of({4, 4, 4}, -1024, 3071));
    a().display.window.second = 0.0f;
    h.frame();
    EXPECT_EQ(a().display.window.second, 1.0f);
    a().display.window.second = 30000.0f;
    h.frame();
    EXPECT_EQ(a().display.window.second, 20000.0f);

    EXPECT_EQ(chrome::preset_text(bars_context(a())), "CT presets");
    a().display.window = {50.0f, 350.0f};  // the values of a preset, not chosen
    EXPECT_EQ(chrome::preset_text(bars_context(a())), "CT presets");
    // Chosen through the drop-down: Head/Neck soft tissue, then Mediastinum with the same values.
    open_presets();
    click("preset Head/Neck soft tissue");
    EXPECT_EQ(a().display.ct_preset, 3u);
    EXPECT_EQ(chrome::preset_text(bars_context(a())), "Head/Neck soft tissue");
    open_presets();
    click("preset Mediastinum");
    EXPECT_EQ(chrome::preset_text(bars_context(a())), "Mediastinum");
    EXPECT_EQ(a().display.window, (std::pair{50.0f, 350.0f}));
    // Changed elsewhere (a right-drag): the preset is forgotten.
    a().display.window.second += 4.0f;
    EXPECT_EQ(chrome::preset_text(bars_context(a())), "CT presets");
    EXPECT_FALSE(a().display.ct_preset);

    open_presets();
    click("preset Full range");
    EXPECT_EQ(a().display.window, (std::pair{1023.5f, 4095.0f}));
    a().model.slots[0].study->volume = volume_of({2, 2, 2}, 0, 0);
    a().display.ct_preset = 10;
    EXPECT_TRUE(chrome::full_range(bars_context(a())));
    EXPECT_EQ(a().display.window, (std::pair{0.0f, 1.0f}));
    EXPECT_FALSE(a().display.ct_preset);
    // A volume over the whole 16-bit range: 65535, which the width field pulls down to 20000.
    a().model.slots[0].study->volume = volume_of({2, 2, 2}, -32768, 32767);
    EXPECT_TRUE(chrome::full_range(bars_context(a())));
    EXPECT_EQ(a().display.window.second, 65535.0f);
    h.frame();
    EXPECT_EQ(a().display.window.second, 20000.0f);

    // Nothing qualifies: nothing changes, the remembered preset stays.
    a().model.slots[0].study->volume = volume_of({0, 2, 2}, 0, 0);
    a().display.window = {400.0f, 1800.0f};
    a().display.ct_preset = 10;
    EXPECT_FALSE(chrome::full_range(bars_context(a())));
    EXPECT_EQ(a().display.window, (std::pair{400.0f, 1800.0f}));
    EXPECT_EQ(a().display.ct_preset, 10u);
    // The active workspace decides, open or not.
    a().model.slots[2].study = study_of(volume_of({2, 2, 2}, 10, 30));
    a().model.active_slot = 2;
    EXPECT_TRUE(chrome::full_range(bars_context(a())));
    EXPECT_EQ(a().display.window, (std::pair{20.0f, 20.0f}));
}

// The presets follow the unit of the image shown: the CT rows for an image in HU only; a PET in
// SUV (or an image of raw values) is offered its full range, and no CT row is drawn.
TEST_F(ChromeTest, PresetsFollowTheImagesUnit) {
    struct Case {
        const char* modality;
        const char* units;
        std::string text;
    };
    const Case cases[] = {{"CT", "", "CT presets"},
                          {"PT", "GML", "Window (SUV)"},
                          {"PT", "BQML", "Window (Bq/mL)"},
                          {"MR", "", "Window (raw)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modality + std::string(" ") + c.units);
        a().model.slots[0].study = study_of(volume_of({4, 4, 4}, 0, 3000), c.modality);
        a().model.slots[0].study->series[0].units = c.units;
        a().display.ct_preset = 5;
        a().display.window = chrome::preset_window(chrome::CT_PRESETS[5], chrome::window_scale(a().model));
        const bool ct = c.text == "CT presets";
        EXPECT_EQ(chrome::ct_presets_apply(a().model), ct);
        EXPECT_EQ(chrome::preset_text(bars_context(a())), ct ? "Lungs" : c.text);
        EXPECT_EQ(a().display.ct_preset.has_value(), ct);
        h.frame();
        open_presets();
        EXPECT_EQ(drawn("preset Brain"), ct);
        EXPECT_TRUE(drawn("preset Full range"));
        click("preset Full range");
        EXPECT_EQ(a().display.window, (std::pair{1500.0f, 3000.0f}));
        // The button leaves the list open: a click outside it closes it for the next case.
        ImGui::GetIO().MousePos = ImVec2(700.0f, 600.0f);
        ImGui::GetIO().MouseDown[0] = true;
        h.frame();
        ImGui::GetIO().MouseDown[0] = false;
        h.frame();
    }
}

// All workspaces share one window, kept in the unit of the window's workspace (the active one
// with a volume): a pane whose image has another unit applies the window's numbers in its own unit
// and says so, naming them, while its status value keeps its own unit; panes of the window's unit
// say nothing. The PET pane's pixels are the CT's window read in Bq/mL (C 7500 / W 15000 of the
// CT draws the PET's 0 to 15000 Bq/mL from black to white), not the CT's stored steps taken as the
// PET's 0.5 Bq/mL steps.
TEST_F(ChromeTest, APaneOfAnotherUnitSaysWhoseWindowItsGreyIs) {
    a().model.slots[0].study = study_of(volume_of({8, 8, 4}, -1000, 1000), "CT");
    auto pet = volume_of({8, 8, 4}, 0, 30000);
    pet->value_scale = 0.5;  // stored 30000 = 15000 Bq/mL
    for (std::size_t i = 0; i < pet->voxels.size(); ++i)
        pet->voxels[i] = static_cast<int16_t>(i * 30000 / (pet->voxels.size() - 1));  // 0 to 15000 Bq/mL
    a().model.slots[1].study = study_of(pet, "PT");
    a().model.slots[1].study->series[0].units = "BQML";
    a().model.slots[2].study = study_of(volume_of({8, 8, 4}, -1000, 1000), "CT");
    for (const int ws : {1, 2}) a().model.open[static_cast<std::size_t>(ws)] = true;
    a().display.window = {7500.0f, 15000.0f};
    const auto shown_now = [&](const std::string& id) -> std::optional<std::string> {
        const auto& texts = widgets::drawn_texts();
        const auto it = texts.find(id);
        if (it == texts.end() || it->second.frame != ImGui::GetFrameCount()) return std::nullopt;
        return it->second.whole;
    };
    const struct {
        int active;
        std::optional<std::string> a, b, c;
    } cases[] = {
        {0, std::nullopt, "grey: A's window C 7500 / W 15000 (HU) applied in Bq/mL", std::nullopt},
        {1, "grey: B's window C 3750 / W 7500 (Bq/mL) applied in HU", std::nullopt,
         "grey: B's window C 3750 / W 7500 (Bq/mL) applied in HU"},
        {2, std::nullopt, "grey: C's window C 7500 / W 15000 (HU) applied in Bq/mL", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        a().model.active_slot = c.active;
        h.frame();
        EXPECT_EQ(shown_now("pane/A/Axial/window"), c.a);
        EXPECT_EQ(shown_now("pane/B/Axial/window"), c.b);
        EXPECT_EQ(shown_now("pane/C/Axial/window"), c.c);
        EXPECT_EQ(shown_now("pane/B/Sagittal/window"), c.b);
        if (c.active == 0) {
            // B's axial pixels: the PET under C 7500 / W 15000 in Bq/mL.
            const ViewState& view = a().model.slots[1].views[0];
            std::vector<int16_t> values;
            std::vector<render::Rgba> want, old;
            render::grey_plane(*pet, 0, view.slice, render::GreyWindow{7500.0, 15000.0}, values, want);
            render::grey_plane(*pet, 0, view.slice, render::GreyWindow{3750.0, 7500.0}, values, old);
            ASSERT_FALSE(view.pixel_buffer.empty());
            EXPECT_TRUE(view.pixel_buffer == want);
            EXPECT_FALSE(want == old);  // the check tells the two readings apart
        }
    }
    // B's values stay in its own unit whichever window draws it.
    EXPECT_EQ(value_text(*a().model.slots[1].study, 30000), "15000.0 Bq/mL");
}

// A volume that keeps its files' own values beside its 16-bit steps reads them out as stored: a
// PET's 2605.29 Bq/mL is not shown as the nearest step of the volume's one scale.
TEST_F(ChromeTest, TheStatusValueReadsTheValueAsStored) {
    auto pet = volume_of({2, 2, 1}, 0, 32767);
    pet->value_scale = 0.08;  // one step of the volume is 0.08 Bq/mL, coarser than the files'
    pet->voxels[1] = 32566;   // 2605.28 at the volume's step
    pet->real_voxels.assign(pet->voxels.size(), 0.0f);
    pet->real_voxels[1] = 2605.29f;
    auto st = study_of(pet, "PT");
    st.series[0].units = "BQML";
    EXPECT_EQ(value_text_at(st, 1), "2605.29 Bq/mL");
    EXPECT_EQ(value_text_at(st, 0), "0 Bq/mL");
    pet->real_voxels.clear();  // no kept values: the voxel at the volume's step
    EXPECT_EQ(value_text_at(st, 1), value_text(st, 32566));
    EXPECT_EQ(value_text_at(st, 1), "2605.28 Bq/mL");
}

TEST_F(ChromeTest, ResetLabelAnd3DButtons) {
    a().model.slots[0].study = study_of(volume_of({1, 1, 1}, 0, 0));
    a().model.slots[0].cursor = {3.0, 4.0, 5.0};
    a().model.slots[1].study = study_of(volume_of({5, 8, 3}, 0, 0));
    a().model.slots[1].views[0].zoom = 2.0f;  // B is closed
    a().model.slots[1].views[2].pan = {3.0f, 1.0f};
    h.frame();
    click("⟲");
    EXPECT_EQ(a().model.slots[0].cursor, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(a().model.slots[1].cursor, (std::array<double, 3>{2.0, 3.5, 1.0}));
    EXPECT_EQ(a().model.slots[1].views[0].zoom, 0.0f);
    EXPECT_EQ(a().model.slots[1].views[2].pan, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(a().model.slots[1].views[0].slice, 1u);  // the axial view through the centre

    EXPECT_EQ(chrome::workspace_label(a().model), "A: DOE JANE   20240131");
    a().model.open[1] = true;
    EXPECT_EQ(chrome::workspace_label(a().model), "A: DOE JANE   20240131   B: DOE JANE   20240131");

    // 3D buttons: A always (greyed while it holds nothing drawable), B to D only with a study.
    using B = chrome::D3Button;
    auto same = [](B x, B y) { return x.shown == y.shown && x.enabled == y.enabled; };
    EXPECT_TRUE(same(chrome::d3_button(bars_context(a()), 0), B{true, false}));
    a().model.slots[1].study->structure_sets.emplace_back();  // a set without structures
    EXPECT_TRUE(same(chrome::d3_button(bars_context(a()), 1), B{true, true}));
    EXPECT_TRUE(same(chrome::d3_button(bars_context(a()), 2), B{false, false}));
    a().model.slots[0].study.reset();
    EXPECT_TRUE(same(chrome::d3_button(bars_context(a()), 0), B{true, false}));
    a().display.view_rows[1] = {settings::PaneKind::Axial, settings::PaneKind::ThreeD};
    EXPECT_TRUE(same(chrome::d3_button(bars_context(a()), 1), B{false, false}));
}

// ---- drawing tools ----

TEST_F(ChromeTest, DrawingToolsRow) {
    // The start values of the row's settings.
    EXPECT_FALSE(a().features.struct_tools.tools_open);
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);
    EXPECT_FLOAT_EQ(a().features.struct_tools.brush_radius, 5.0f);
    EXPECT_TRUE(a().features.struct_tools.brush_3d);
    EXPECT_EQ(a().features.struct_tools.brush_edge, 0);
    EXPECT_FLOAT_EQ(a().features.struct_tools.brush_tolerance, 0.15f);
    EXPECT_TRUE(a().features.struct_tools.wire_learn);
    EXPECT_FALSE(a().features.struct_tools.grow_limit);
    EXPECT_EQ(a().features.struct_tools.draw_mode, 0);

    // Without a volume the row folds and the tool is put down.
    a().features.struct_tools.tools_open = true;
    a().features.struct_tools.seg_tool = editor::kPaint;
    a().model.slots[1].study = study_of(volume_of({0, 0, 0}, 0, 0));
    h.frame();
    EXPECT_FALSE(a().features.struct_tools.tools_open);
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);

    a().model.slots[0].study = study_of(volume_of({8, 8, 4}, 0, 100));
    h.frame();
    click("✏ Draw structure");
    EXPECT_TRUE(a().features.struct_tools.tools_open);
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);
    EXPECT_TRUE(drawn("tool Brush"));
    click("tool Brush");
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kBrush);
    EXPECT_FALSE(drawn("tools reach"));  // edge mode "any"
    click("edge bone");
    EXPECT_EQ(a().features.struct_tools.brush_edge, 1);
    EXPECT_TRUE(drawn("tools reach"));
    EXPECT_TRUE(drawn("tools Auto"));
    click("tool Brush");  // a second click puts the tool down
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);
    EXPECT_FALSE(drawn("tools +"));
    EXPECT_FALSE(drawn("tools 3D"));

    click("tool Nudge");
    EXPECT_FALSE(drawn("tools 3D"));
    click("tool Paint");
    EXPECT_TRUE(drawn("tools 3D"));
    EXPECT_TRUE(drawn("tools +"));  // "▸ new segmentation" and its "+"
    EXPECT_FALSE(drawn("tools Auto"));
    click("tools +");
    ASSERT_EQ(a().model.slots[0].study->seg_series.size(), 1u);

    // Live wire: "forget" only while something was learned.
    click("tool Live wire");
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kLiveWire);
    EXPECT_FALSE(drawn("tools forget"));
    a().features.struct_tools.wire.emplace();
    a().features.struct_tools.wire->costs.learned.assign(32, 0.5f);
    h.frame();
    click("tools forget");
    EXPECT_TRUE(a().features.struct_tools.wire->costs.learned.empty());
    h.frame();
    EXPECT_FALSE(drawn("tools forget"));

    // Folding puts the tool down.
    click("✏ Draw structure");
    EXPECT_FALSE(a().features.struct_tools.tools_open);
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);
}

// A window too narrow for the tool bar's one row wraps it to further rows rather than running past
// its right edge: with the brush in hand every control of the drawing tools, the tool's note and
// the workspace's label lie inside the window, and a note still too long for its row is shortened
// with its whole text on hover.
TEST_F(ChromeTest, TheBarWrapsSoEveryDrawingControlIsInReach) {
    a().model.slots[0].study = study_of(volume_of({8, 8, 4}, 0, 100));
    a().features.struct_tools.tools_open = true;
    h.frame();
    click("tool Brush");
    click("edge bone");  // its reach slider as well
    const std::string note = "Auto starts outside the structure: it cuts; choose Extend to add";
    a().features.struct_tools.tool_note = editor::ToolNote{editor::kBrush, 0, note};
    const char* names[] = {"✏ Draw structure", "tool Paint",     "tool Nudge",  "tools erase",
                           "edge any",         "edge dark",      "tools reach", "tools +",
                           "tools Auto",       "tools Subtract", "tools note",  "workspace label"};
    for (const ImVec2 size : {ImVec2(1920.0f, 1080.0f), ImVec2(1280.0f, 720.0f), ImVec2(900.0f, 520.0f)}) {
        ImGui::GetIO().DisplaySize = size;
        for (int i = 0; i < 6; ++i) h.frame();
        const std::string at = fmt::format("{:.0f}x{:.0f}", size.x, size.y);
        for (const char* n : names) {
            ASSERT_TRUE(drawn(n)) << at << " " << n;
            const auto& r = rect(n);
            EXPECT_GE(r[0], 0.0f) << at << " " << n;
            EXPECT_LE(r[2], size.x) << at << " " << n;
            EXPECT_LT(r[3], size.y / 2.0f) << at << " " << n;
        }
        const auto& t = widgets::drawn_texts().at("tools note");
        EXPECT_EQ(t.whole, note) << at;
        EXPECT_LE(t.width, t.room + 0.5f) << at;
        if (t.shown != t.whole) {
            EXPECT_TRUE(t.shown.ends_with("\u2026")) << at << " " << t.shown;
        }
    }
    // At the smallest size the drawing tools took a row below the window fields.
    EXPECT_GT(rect("tools Subtract")[1], rect("presets")[3]);
}

// ---- menus ----

// Every pictograph that starts a row of a menu is drawn inside the menu: the menu keeps a padding
// from the font, so its clip rectangle, half that padding in from its edge, cuts none of them.
TEST_F(ChromeTest, MenuRowsKeepTheirPictographsInside) {
    const ImFont* font = glyphs::font(glyphs::Face::Body);
    ASSERT_NE(font, nullptr);
    for (const std::string menu : {"File", "View", "Modules", "Tools", "Settings", "Help"}) {
        SCOPED_TRACE(menu);
        open_menu(menu);
        const ImGuiWindow* w = ImGui::FindWindowByName("##Menu_00");
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->WasActive);
        EXPECT_GE(w->WindowPadding.x, 0.5f * font->FontSize);
        EXPECT_GE(w->WindowPadding.y, 0.4f * font->FontSize);
        const float text_x = w->DC.CursorStartPos.x;
        int rows = 0;
        for (const auto& [name, r] : a().frame.item_rects) {
            const std::string prefix = "menu " + menu + "/";
            if (name.rfind(prefix, 0) != 0 || name.find('/', prefix.size()) != std::string::npos) continue;
            const std::string label = glyphs::map(name.substr(prefix.size()));
            std::size_t at = 0;
            const char32_t c = text::next_utf8(label, at);
            const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
            if (g == nullptr || c < 0x2000) continue;  // letters sit inside their advance
            ++rows;
            EXPECT_GE(text_x + g->X0, w->InnerClipRect.Min.x) << name;
            EXPECT_GE(r[1] + g->Y0, w->InnerClipRect.Min.y - 0.5f) << name;
            EXPECT_LE(r[3], w->InnerClipRect.Max.y + 0.5f) << name;
        }
        if (menu == "File" || menu == "View") {
            EXPECT_GT(rows, 0);
        }
    }
}

TEST_F(ChromeTest, FileMenuRowsAndRequests) {
    open_menu("File", "📂 Add DICOM folder");
    EXPECT_EQ(rows_under("menu File/📂 Add DICOM folder/"), (std::vector<std::string>{"A · empty", "B · empty"}));
    // Clear is greyed out: resting on it opens nothing.
    hover("menu File/🗑 Clear workspace");
    h.frame();
    EXPECT_TRUE(rows_under("menu File/🗑 Clear workspace/").empty());

    a().model.open = {true, true, false, true};
    open_menu("File", "📄 Add DICOM file(s)");
    EXPECT_EQ(rows_under("menu File/📄 Add DICOM file(s)/"),
              (std::vector<std::string>{"A · empty", "B · empty", "D · empty", "C · empty"}));
    a().model.open = {true, false, false, false};

    // A cancelled add leaves B closed; a chosen folder opens B and starts its load in that frame.
    open_menu("File", "📂 Add DICOM folder");
    h.shell.folder_answers.emplace_back(std::nullopt);
    click("menu File/📂 Add DICOM folder/B · empty");
    ASSERT_FALSE(h.shell.dialog_titles.empty());
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select DICOM folder to add to workspace B");
    EXPECT_FALSE(a().model.open[1]);
    h.frame();
    EXPECT_FALSE(drawn("menu File/📂 Add DICOM folder"));  // the menu closed
    open_menu("File", "📂 Add DICOM folder");
    h.shell.folder_answers.emplace_back(phantom_dir(false));
    hover("menu File/📂 Add DICOM folder/B · empty");
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frame();  // the click's frame: the request is applied right after the bar
    EXPECT_TRUE(a().model.open[1]);
    EXPECT_TRUE(a().model.jobs[kLoadJob]);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a().model.slots[1].study);

    // One loaded workspace: its row, no "All".
    open_menu("File", "🗑 Clear workspace");
    const auto one = rows_under("menu File/🗑 Clear workspace/");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].rfind("B · ", 0), 0u) << one[0];
    a().model.slots[3].study = study_of(volume_of({2, 2, 2}, 0, 0));
    a().model.open[3] = true;
    a().model.slots[0].study = study_of(volume_of({2, 2, 2}, 0, 0));
    open_menu("File", "🗑 Clear workspace");
    const auto three = rows_under("menu File/🗑 Clear workspace/");
    ASSERT_EQ(three.size(), 4u);
    EXPECT_EQ(three.back(), "All");
    click("menu File/🗑 Clear workspace/All");
    EXPECT_EQ(a().model.open_slots(), std::vector<int>{0});
    EXPECT_FALSE(a().model.any_study());

    open_menu("File");
    click("menu File/Quit");
    EXPECT_TRUE(h.shell.closed);
}

TEST_F(ChromeTest, ViewAndModulesWriteTheSettingsOncePerChange) {
    ASSERT_FALSE(fs::exists(settings_file()));
    open_menu("View");
    for (const char* on : {"Contours", "Crosshair", "Orientation labels", "Isocenters", "Data tree (F9)"})
        EXPECT_TRUE(drawn(std::string("menu View/") + on)) << on;
    EXPECT_FALSE(drawn("menu View/Sync the workspaces"));
    EXPECT_EQ(a().prefs.theme, settings::Theme::Dark);
    h.frame();
    EXPECT_FALSE(fs::exists(settings_file()));  // opening writes nothing

    click("menu View/☀ Light");
    EXPECT_EQ(a().prefs.theme, settings::Theme::Light);
    EXPECT_EQ(h.shell.theme, settings::Theme::Light);
    EXPECT_NE(settings_text().find("theme = light"), std::string::npos) << settings_text();
    fs::remove(settings_file());
    EXPECT_TRUE(drawn("menu View/☀ Light"));  // the View menu stays open
    click("menu View/☀ Light");
    EXPECT_FALSE(fs::exists(settings_file()));

    // Modules: merely opening the menu expands a collapsed panel once a switch is on.
    a().prefs.module_switches[7] = true;
    a().open.modules_panel_open = false;
    open_menu("Modules");
    EXPECT_TRUE(a().open.modules_panel_open);
    EXPECT_FALSE(fs::exists(settings_file()));
    // The menu order differs from the settings order.
    EXPECT_EQ(rows_under("menu Modules/"),
              (std::vector<std::string>{"Image information", "Playback", "Image registration", "Image simulation",
                                        "Structure editor", "Structure auto tools", "Structure propagation",
                                        "Dose estimation"}));
    // The panel shows its sections in the menu's order.
    a().model.slots[0].study = study_of(volume_of({2, 2, 2}, 0, 0));
    a().prefs.module_switches = {};
    a().prefs.module_switches[0] = a().prefs.module_switches[7] = a().prefs.module_switches[6] = true;
    h.frame();
    ASSERT_TRUE(drawn("module Image information") && drawn("module Playback") && drawn("module Image registration"));
    EXPECT_LT(rect("module Image information")[1], rect("module Playback")[1]);
    EXPECT_LT(rect("module Playback")[1], rect("module Image registration")[1]);
    a().prefs.module_switches = {};
    a().prefs.module_switches[7] = true;
    open_menu("Modules");
    click("menu Modules/Dose estimation");
    EXPECT_TRUE(a().prefs.module_switches[5]);
    EXPECT_NE(settings_text().find("module_dose_estimation = on"), std::string::npos) << settings_text();
    fs::remove(settings_file());
    h.frame();
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ChromeTest, FailedSaveShowsInTheSettingsMenu) {
    // A file where the configuration folder should be.
    const fs::path dir = settings::config_dir();
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "x";
    open_menu("View");
    click("menu View/☀ Light");
    EXPECT_EQ(a().prefs.theme, settings::Theme::Light);
    ASSERT_TRUE(a().prefs.settings_error);
    EXPECT_EQ(a().prefs.settings_error->rfind("⚠ settings not saved: ", 0), 0u) << *a().prefs.settings_error;
    fs::remove(dir);
}

TEST_F(ChromeTest, SettingsMenuBackendAndMcp) {
    // A backend Linux does not offer ("dx12" in the file) marks no choice; the status line names it.
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << "graphics_backend = dx12\n";
    a().prefs.graphics_backend = settings::load().graphics_backend;
    fs::remove(settings_file());
    EXPECT_EQ(a().prefs.graphics_backend, gfx::Backend::Dx12);
    const auto offered = gfx::offered();
    EXPECT_EQ(std::find(offered.begin(), offered.end(), gfx::Backend::Dx12), offered.end());
    ::unsetenv("WGPU_BACKEND");
    EXPECT_EQ(chrome::backend_status_line(a().prefs.active_backend, a().prefs.graphics_backend),
              "DirectX 12 is set now. A change takes effect the next time the program starts.");
    ::setenv("WGPU_BACKEND", "gl", 1);
    EXPECT_EQ(chrome::backend_status_line(a().prefs.active_backend, a().prefs.graphics_backend).substr(0, 14),
              "OpenGL is set ");
    a().prefs.active_backend = gfx::Backend::Vulkan;
    EXPECT_EQ(chrome::backend_status_line(a().prefs.active_backend, a().prefs.graphics_backend).substr(0, 14),
              "Vulkan is set ");
    ::unsetenv("WGPU_BACKEND");

    a().prefs.graphics_backend = gfx::Backend::Automatic;
    open_menu("Settings", "Graphics backend");
    click("menu Settings/Graphics backend/Automatic");  // already marked: nothing saved
    EXPECT_FALSE(fs::exists(settings_file()));
    open_menu("Settings", "Graphics backend");
    click("menu Settings/Graphics backend/OpenGL");
    EXPECT_EQ(a().prefs.graphics_backend, gfx::Backend::OpenGL);
    EXPECT_NE(settings_text().find("graphics_backend = opengl"), std::string::npos) << settings_text();

    // A folder where the server should be is not an installed server.
    const fs::path folder = tmp / "qrv-mcp";
    fs::create_directories(folder);
    EXPECT_EQ(chrome::mcp_install_line(folder).rfind("MCP not installed: " + folder.string() + " was not found.", 0),
              0u);
    const fs::path file = tmp / "bin" / "qrv-mcp";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    EXPECT_EQ(chrome::mcp_install_line(file).rfind("MCP installed: ", 0), 0u);

    open_menu("Settings", "MCP server");
    click("menu Settings/MCP server/Copy client configuration");
    EXPECT_EQ(h.shell.clipboard, settings::mcp_client_snippet());
    EXPECT_EQ(h.shell.clipboard.back(), '\n');
}

TEST_F(ChromeTest, ToolsMenuEnabledItemsAndOpenerTargets) {
    auto enabled_items = [&] {
        open_menu("Tools");
        // A greyed-out item shows no hover text: rest on each and read the tip.
        std::vector<std::string> on;
        for (const char* item : {"◑ Structure comparison", "📋 Structure details", "📈 Structure motion",
                                 "◎ Transfer by relationship", "📊 Dose-volume histograms", "📈 Motion results",
                                 "☢ Digitally reconstructed radiograph", "🏥 PACS - patient archive"}) {
            hover(std::string("menu Tools/") + item);
            if (!widgets::shown_tip().empty()) on.emplace_back(item);
        }
        return on;
    };
    EXPECT_EQ(enabled_items(), std::vector<std::string>{"🏥 PACS - patient archive"});
    a().model.slots[0].study = study_of(volume_of({4, 4, 4}, 0, 1));
    EXPECT_EQ(enabled_items(),
              (std::vector<std::string>{"◑ Structure comparison", "📋 Structure details", "📈 Structure motion",
                                        "☢ Digitally reconstructed radiograph", "🏥 PACS - patient archive"}));
    // A dose only in a closed workspace C enables the DVH item, for workspace B.
    a().model.slots[2].study = study_of(volume_of({4, 4, 4}, 0, 1));
    a().model.slots[2].study->doses.push_back(constant_dose(1.0f));
    EXPECT_TRUE(dvh_win::any_dose(a().model));
    EXPECT_EQ(dvh_win::dvh_workspace(a().model), 1);
    a().model.slots[0].study->doses.push_back(constant_dose(1.0f));
    EXPECT_EQ(dvh_win::dvh_workspace(a().model), 0);
    open_menu("Tools");
    click("menu Tools/📊 Dose-volume histograms");
    EXPECT_TRUE(a().open.dvh_open);
    ASSERT_TRUE(a().features.dvh_dialog);
    // The analysis items open their windows afresh.
    open_menu("Tools");
    click("menu Tools/◑ Structure comparison");
    EXPECT_TRUE(a().features.windows.tools.find<app::compare_win::CompareDialog>());
    open_menu("Tools");
    click("menu Tools/📋 Structure details");
    ASSERT_TRUE(a().features.stats_dialog);
    EXPECT_EQ(a().features.stats_dialog->workspace, 0);
    open_menu("Tools");
    click("menu Tools/📈 Structure motion");
    EXPECT_TRUE(a().features.windows.motion.dialog);
    // "☢ Digitally reconstructed radiograph" twice: the isocentre the user set stays, the detector,
    // distances and angles go back; while a render runs nothing changes.
    open_menu("Tools");
    click("menu Tools/☢ Digitally reconstructed radiograph");
    ASSERT_TRUE(a().features.drr_dialog);
    auto& drr = a().features.drr_dialog->params;
    const geometry::Vec3 iso{1.5, -2.0, 7.0};
    drr.isocentre = iso;
    drr.gantry_deg = 90.0;
    drr.sid_mm = 1200.0;
    drr.cols = 64;
    open_menu("Tools");
    click("menu Tools/☢ Digitally reconstructed radiograph");
    ASSERT_TRUE(a().features.drr_dialog);
    EXPECT_EQ(a().features.drr_dialog->params.isocentre, iso);
    EXPECT_EQ(a().features.drr_dialog->params.gantry_deg, 0.0);
    EXPECT_EQ(a().features.drr_dialog->params.sid_mm, 1500.0);
    EXPECT_EQ(a().features.drr_dialog->params.cols, 512u);
    // Shared with the job, and set on the way out, so that a failed check still lets the job end.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } guard{release};
    a().model.jobs[drr_win::kDrrJob] =
        drr_win::DrrJob::spawn(std::make_shared<progress::Progress>(), [release](progress::Progress&) {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Result<std::vector<drr_win::DrrResult>>(std::unexpected(Error("cancelled")));
        });
    a().features.drr_dialog->params.gantry_deg = 45.0;
    open_menu("Tools");
    click("menu Tools/☢ Digitally reconstructed radiograph");
    EXPECT_EQ(a().features.drr_dialog->params.gantry_deg, 45.0);
    *release = true;
    const auto drr_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (a().model.jobs[drr_win::kDrrJob] && std::chrono::steady_clock::now() < drr_end) h.frame();
    a().features.drr_dialog.reset();
    // "📦 Downloaded models" while its window is open: the download message goes, the folder is
    // read again.
    open_menu("Tools");
    click("menu Tools/📦 Downloaded models");
    ASSERT_TRUE(a().open.show_models);
    h.frame();
    ASSERT_FALSE(a().features.auto_tools.models.rows.empty());
    a().features.auto_tools.models.note = "✔ All 3 file(s) were already in /x";
    a().features.auto_tools.models.rows.resize(1);
    open_menu("Tools");
    click("menu Tools/📦 Downloaded models");
    EXPECT_TRUE(a().open.show_models);
    EXPECT_FALSE(a().features.auto_tools.models.note);
    EXPECT_NE(a().features.auto_tools.models.rows.size(), 1u);
    a().open.show_models = false;
    a().model.open[1] = true;
    a().model.slots[1].study = study_of(volume_of({4, 4, 4}, 0, 1));
    const auto two = enabled_items();
    EXPECT_NE(std::find(two.begin(), two.end(), "◎ Transfer by relationship"), two.end());

    // Structure details' reference workspace: the next open one after w, cyclically.
    a().model.open = {true, false, true, false};
    EXPECT_EQ(chrome::details_reference(a().model, 0), 2);
    a().model.open = {true, false, false, false};
    EXPECT_EQ(chrome::details_reference(a().model, 0), std::nullopt);
    a().model.open = {true, false, false, true};
    EXPECT_EQ(chrome::details_reference(a().model, 2), std::nullopt);  // D open but empty
    EXPECT_EQ(chrome::details_reference(a().model, 3), 0);
    EXPECT_EQ(chrome::transfer_destination(a().model), 3);

    // Transfer's reference presets: "Heart" in A, "HERZ_1" in B; none without a match.
    auto set_with = [](std::string set_name, std::vector<std::string> names) {
        rtstruct::StructureSet set;
        set.label = std::move(set_name);
        for (auto& n : names) {
            rtstruct::Roi r;
            r.name = std::move(n);
            set.rois.push_back(std::move(r));
        }
        return set;
    };
    a().model.slots[0].study->structure_sets = {set_with("Plan", {"Body", "Heart"})};
    a().model.slots[1].study->structure_sets = {set_with("Plan", {"HERZ_1", "Lung"})};
    EXPECT_EQ(chrome::heart_reference(a().model, 0), 1u);
    EXPECT_EQ(chrome::heart_reference(a().model, 1), 0u);
    a().model.slots[1].study->structure_sets = {set_with("Plan", {"Lung"})};
    EXPECT_EQ(chrome::heart_reference(a().model, 1), std::nullopt);
    a().model.slots[1].study->structure_sets = {set_with("Heart study", {"Lung", "Body"})};
    EXPECT_EQ(chrome::heart_reference(a().model, 1), 0u);  // the candidate's name holds the set's
}

// The Tools menu lists the windows' registered entries and its own in one order, a separator
// before each group; the entries that open a window of their own open it.
TEST_F(ChromeTest, ToolsMenuRowsGroupsAndWindows) {
    open_menu("Tools");
    const std::vector<std::vector<std::string>> groups = {
        {"◑ Structure comparison", "📋 Structure details", "📈 Structure motion"},
        {"◎ Transfer by relationship", "📊 Dose-volume histograms", "📈 Motion results",
         "☢ Digitally reconstructed radiograph", "🏥 PACS - patient archive", "📦 Downloaded models",
         "🔏 Anonymize DICOM folder"},
        {"📐 Generate test data", "📥 Download test data"},
    };
    std::vector<std::string> order;
    std::vector<std::size_t> group_starts;
    for (const auto& g : groups) {
        group_starts.push_back(order.size());
        order.insert(order.end(), g.begin(), g.end());
    }
    ASSERT_EQ(rows_under("menu Tools/"), order);
    // A separator widens the gap above the first row of a group; the other gaps are all alike.
    std::vector<float> gaps;
    for (std::size_t i = 1; i < order.size(); ++i)
        gaps.push_back(rect("menu Tools/" + order[i])[1] - rect("menu Tools/" + order[i - 1])[3]);
    const float plain = gaps[1];
    for (std::size_t i = 1; i < order.size(); ++i) {
        const bool starts = std::find(group_starts.begin(), group_starts.end(), i) != group_starts.end();
        if (starts) {
            EXPECT_GT(gaps[i - 1], plain + 0.5f) << order[i];
        } else {
            EXPECT_FLOAT_EQ(gaps[i - 1], plain) << order[i];
        }
    }

    struct Case {
        const char* item;
        bool (*open)(ViewerApp&);
    };
    const Case cases[] = {
        {"🏥 PACS - patient archive", [](ViewerApp& v) { return v.open.show_pacs && v.features.windows.pacs; }},
        {"🔏 Anonymize DICOM folder", [](ViewerApp& v) { return v.open.show_anonymize; }},
        {"📐 Generate test data", [](ViewerApp& v) { return v.open.show_generator; }},
        {"📥 Download test data", [](ViewerApp& v) { return v.open.show_testdata; }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.open(a())) << c.item;
        open_menu("Tools");
        click(std::string("menu Tools/") + c.item);
        h.frame();
        EXPECT_TRUE(c.open(a())) << c.item;
    }
}

TEST_F(ChromeTest, HelpRows) {
    const auto& rows = chrome::help_rows();
    std::size_t separators = 0;
    for (const auto& r : rows) separators += r.kind == chrome::HelpRow::Kind::Separator;
    EXPECT_EQ(rows.size() - separators, 24u);
    EXPECT_EQ(separators, 4u);
    EXPECT_EQ(rows[15].text, "Slice propagation (the box takes over the left button in its view):");
    EXPECT_EQ(rows.back().text.rfind("quorvia ", 0), 0u);
    EXPECT_NE(rows.back().text.find(" - research / QA viewer, not a medical device"), std::string::npos);
    open_menu("Help");
    EXPECT_TRUE(drawn("menu Help"));
}

}  // namespace
}  // namespace qrv::app::testing
