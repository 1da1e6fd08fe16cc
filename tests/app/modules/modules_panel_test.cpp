// The module panel: its sections in their fixed order behind their switches, header-only sections,
// and the remembered unfolded sections (`modules_open`), written to the settings file only when
// they change, restored by "Restore last session".
#include <chrono>
#include <thread>

#include "app/modules/panel.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"

namespace qrv::app::testing {
namespace {

using Keys = std::vector<std::string>;

loader::LoadedStudy small_study() {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {8, 8, 4};
    v->voxels.assign(8 * 8 * 4, 0);
    v->update_range();
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].modality = "CT";
    return st;
}

// Switch indices by key (the settings file's order of the switches).
std::size_t switch_of(const std::string& key) {
    for (const auto& s : modules::sections())
        if (key == s.key) return s.switch_index;
    ADD_FAILURE() << key;
    return 0;
}

class ModulesPanelTest : public ViewerTest {
protected:
    void start(const Keys& stored = {}) {
        if (!stored.empty()) {
            settings::Settings s;
            s.modules_open = stored;
            ASSERT_TRUE(settings::save(s));
        }
        h.start();
        a().model.slots[0].study = small_study();
        h.frame();
    }
    ViewerApp& a() { return h.app(); }
    void switch_on(std::initializer_list<const char*> keys, bool on = true) {
        for (const char* k : keys) a().prefs.module_switches[switch_of(k)] = on;
        h.frame();
    }
    bool drawn(const std::string& title) { return a().frame.item_rects.count("module " + title) > 0; }
    float top(const std::string& title) {
        const auto it = a().frame.item_rects.find("module " + title);
        EXPECT_NE(it, a().frame.item_rects.end()) << title;
        return it == a().frame.item_rects.end() ? -1.0f : it->second[1];
    }
    // Clicks a section's header (drawn in the last frame) and draws the outcome.
    void toggle(const std::string& title) {
        const auto it = a().frame.item_rects.find("module " + title);
        ASSERT_NE(it, a().frame.item_rects.end()) << title;
        auto r = it->second;
        r[2] = r[0] + 40.0f;  // the left end of the header row, clear of any button on it
        click_on(h, r);
        h.frame();
    }
    // Whether the settings file was (re)written since `since` or, when it was removed, at all.
    bool written_since(std::optional<fs::file_time_type> since) {
        std::error_code ec;
        const auto t = fs::last_write_time(settings_file(), ec);
        if (ec) return false;
        return !since || t != *since;
    }
    std::optional<fs::file_time_type> mtime() {
        std::error_code ec;
        const auto t = fs::last_write_time(settings_file(), ec);
        return ec ? std::nullopt : std::optional(t);
    }
};

TEST(ModulesPanel, RememberedListRule) {
    struct Case {
        const char* what;
        Keys unfolded, remembered;
        bool tracked;
        std::optional<Keys> written;
        bool tracked_after;
    };
    const Case cases[] = {
        {"first unfold", {"simulation"}, {}, false, Keys{"simulation"}, true},
        {"same list", {"information", "dose"}, {"information", "dose"}, true, std::nullopt, true},
        {"one more", {"information", "dose"}, {"dose"}, true, Keys{"information", "dose"}, true},
        {"all folded before tracking keeps the list", {}, {"editor", "dose"}, false, std::nullopt, false},
        {"all folded once tracked empties it", {}, {"simulation"}, true, Keys{}, true},
        {"empty stays empty", {}, {}, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        bool tracked = c.tracked;
        EXPECT_EQ(modules::remembered_change(c.unfolded, c.remembered, tracked), c.written) << c.what;
        EXPECT_EQ(tracked, c.tracked_after) << c.what;
    }
}

TEST_F(ModulesPanelTest, PanelOrderAndHeaderOnlySections) {
    start();
    switch_on({"dose", "playback"});
    ASSERT_TRUE(drawn("Playback") && drawn("Dose estimation"));
    EXPECT_LT(top("Playback"), top("Dose estimation"));
    EXPECT_FALSE(drawn("Image information"));
    // Both start folded: nothing is remembered or written.
    for (int i = 0; i < 5; ++i) h.frame();
    EXPECT_TRUE(a().prefs.modules_open.empty());
    EXPECT_FALSE(fs::exists(settings_file()));

    // Every section on: the table's order, whatever the order of the switches. The sections whose
    // module is not in the panel yet still show their header, and it folds and unfolds.
    for (const auto& s : modules::sections()) a().prefs.module_switches[s.switch_index] = true;
    h.frame();
    float last = -1.0f;
    for (const auto& s : modules::sections()) {
        ASSERT_TRUE(drawn(s.title)) << s.title;
        EXPECT_GT(top(s.title), last) << s.title;
        last = top(s.title);
    }
    toggle("Structure propagation");
    EXPECT_EQ(a().prefs.modules_open, (Keys{"propagation"}));
    toggle("Structure propagation");
    EXPECT_TRUE(a().prefs.modules_open.empty());
}

TEST_F(ModulesPanelTest, UnfoldWritesFoldEmptiesAndUnchangedFramesWriteNothing) {
    start();
    switch_on({"simulation"});
    toggle("Image simulation");
    EXPECT_EQ(a().prefs.modules_open, (Keys{"simulation"}));
    EXPECT_NE(settings_text().find("modules_open = simulation\n"), std::string::npos) << settings_text();

    // 100 frames with nothing changed write nothing.
    const auto before = mtime();
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move the time
    for (int i = 0; i < 100; ++i) h.frame();
    EXPECT_FALSE(written_since(before));

    toggle("Image simulation");
    EXPECT_TRUE(a().prefs.modules_open.empty());
    EXPECT_NE(settings_text().find("modules_open = \n"), std::string::npos) << settings_text();
    fs::remove(settings_file());
    for (int i = 0; i < 100; ++i) h.frame();
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ModulesPanelTest, StoredListWaitsForAChangeOrARestore) {
    start({"editor", "dose"});
    ASSERT_EQ(a().prefs.modules_open, (Keys{"editor", "dose"}));
    switch_on({"editor", "dose"});
    fs::remove(settings_file());
    for (int i = 0; i < 100; ++i) h.frame();
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(a().prefs.modules_open, (Keys{"editor", "dose"}));

    // The restore unfolds both and keeps the list as it was: still nothing written.
    a().restore_last_session();
    for (int i = 0; i < 5; ++i) h.frame();
    EXPECT_FALSE(a().prefs.restore_modules);
    EXPECT_EQ(a().prefs.modules_open, (Keys{"editor", "dose"}));
    EXPECT_FALSE(fs::exists(settings_file()));
    // Both were unfolded: folding Dose estimation leaves the editor, folding that empties the list.
    toggle("Dose estimation");
    EXPECT_EQ(a().prefs.modules_open, (Keys{"editor"}));
    EXPECT_NE(settings_text().find("modules_open = editor\n"), std::string::npos) << settings_text();
    toggle("Structure editor");
    EXPECT_TRUE(a().prefs.modules_open.empty());
}

TEST_F(ModulesPanelTest, PanelOrderKeptAndSwitchedOffSectionsKeepTheirKey) {
    start();
    switch_on({"dose", "information"});
    toggle("Dose estimation");
    toggle("Image information");
    EXPECT_EQ(a().prefs.modules_open, (Keys{"information", "dose"}));
    EXPECT_NE(settings_text().find("modules_open = information,dose\n"), std::string::npos) << settings_text();

    // Switched off while unfolded: the key stays, and the section comes back unfolded.
    switch_on({"information"}, false);
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_FALSE(drawn("Image information"));
    EXPECT_EQ(a().prefs.modules_open, (Keys{"information", "dose"}));
    switch_on({"information"});
    toggle("Image information");  // it was unfolded: the click folds it
    EXPECT_EQ(a().prefs.modules_open, (Keys{"dose"}));
}

}  // namespace
}  // namespace qrv::app::testing
