// A held registration in the viewer: the phantom and its moved copy under another Patient ID. The
// section's run and "▶ Register and propagate" both hold the result with ✖ and the two patients
// named, land nothing and install nothing; the propagation through the active registration then
// names the held result and what to do; the held result is the one `qrv-dev register` gives for the
// same pair and settings (transform, warnings, verdict); accepted, it is used and named as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <imgui.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/reg/choices.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "app/widgets/widgets.hpp"
#include "base/fsio.hpp"
#include "qrv-ui/layout_cmds.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

// The moved copy with another Patient ID.
const fs::path& other_patient_dir() {
    static qrv::testing::TempDir dir;
    static const fs::path path = [] {
        const fs::path out = dir / "other";
        fs::copy(simulated_dir(), out, fs::copy_options::recursive);
        const auto r = ::qrv::testing::run_command("dcmodify -nb -m \"(0010,0020)=OTHER-PATIENT\" " +
                                                   ::qrv::testing::quoted(out) + "/* 2>&1");
        if (r.status != 0) throw std::runtime_error(r.output);
        return out;
    }();
    return path;
}

class RegHoldTest : public RegTest {
protected:
    void load_two_patients() {
        h.start(plain_phantom_dir(), other_patient_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[1].has_volume());
        auto& m = h.app().features.reg;
        m.reg_levels = 2;
        m.reg_iterations = 60;
        m.reg_samples = 2000;
        m.reg_method = registration::RegMethod::ElastixRigid;
    }
};

TEST_F(RegHoldTest, TwoPatientsAreHeldByTheSectionAsByTheCommandLine) {
    load_two_patients();
    auto& a = h.app();
    reg::start_registration(a, false);
    ASSERT_TRUE(wait_reg());
    ASSERT_FALSE(a.model.registration);
    ASSERT_TRUE(a.features.reg.held);
    const auto& held = *a.features.reg.held;
    EXPECT_EQ(held.verdict, reg_service::Verdict::Held);
    ASSERT_FALSE(held.result.warnings.empty());
    EXPECT_TRUE(held.result.warnings[0].starts_with("the images are of two patients")) << held.result.warnings[0];
    // A hold is its own kind of message, never an error.
    EXPECT_EQ(a.model.hold, reg::hold_status(held));
    EXPECT_FALSE(a.model.status) << *a.model.status;
    // Each sentence once: none of the warnings repeats a note.
    for (const auto& n : held.result.notes)
        EXPECT_EQ(std::count(held.result.warnings.begin(), held.result.warnings.end(), n), 0) << n;

    // The command line on the same pair and settings: the same transform, warnings and verdict.
    const auto r = ::qrv::testing::run_command(
        fmt::format("{} register {} {} --method rigid --levels 2 --iterations 60 --samples 2000 2>/dev/null",
                    ::qrv::testing::dev_exe(), ::qrv::testing::quoted(plain_phantom_dir()),
                    ::qrv::testing::quoted(other_patient_dir())));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["verdict"], "held");
    EXPECT_EQ(j["warnings"].get<std::vector<std::string>>(), held.result.warnings);
    EXPECT_EQ(j["notes"].get<std::vector<std::string>>(), held.result.notes);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::stod(j["rigid"]["angles_rad"][i].get<std::string>()), held.result.transform->rigid.params[i]);
        EXPECT_EQ(std::stod(j["rigid"]["translation"][i].get<std::string>()),
                  held.result.transform->rigid.params[3 + i]);
    }

    // Propagation through "the active registration" names the held one and what to do.
    reg::open_propagate_module(a, 1);
    ASSERT_TRUE(a.features.prop.propagate);
    auto& d = *a.features.prop.propagate;
    d.target = reg::RegistrationOther{};
    d.picked.assign(d.picked.size(), true);
    reg::run_pressed(a);
    EXPECT_FALSE(a.model.jobs[reg::kPropJob]);
    ASSERT_TRUE(a.model.refusal);
    EXPECT_TRUE(a.model.refusal->starts_with("The last registration (B ▶ A) maps between two patients and is held"))
        << *a.model.refusal;
    EXPECT_FALSE(a.model.status) << *a.model.status;

    // Accepted, it is installed and a propagation through it runs, named as used as it is; the
    // word that it was held goes with it.
    reg::accept_held_registration(a);
    EXPECT_FALSE(a.model.hold);
    ASSERT_TRUE(a.model.registration);
    // Held, not failed: its checks hold, the pair is what is named.
    EXPECT_FALSE(a.model.registration->outcome.failed);
    EXPECT_EQ(reg::standing_of(*a.model.registration, a.features.reg), reg_service::Verdict::Held);
}

TEST_F(RegHoldTest, RegisterAndPropagateHoldsAndLandsNothing) {
    load_two_patients();
    auto& a = h.app();
    reg::open_propagate_module(a, 1);
    ASSERT_TRUE(a.features.prop.propagate);
    auto& d = *a.features.prop.propagate;
    d.target = reg::SeriesTarget{0, 0};
    d.picked.assign(d.picked.size(), false);
    ASSERT_GE(d.picked.size(), 2u);
    d.picked[1] = true;
    const auto sets_before = a.model.slots[0].study->structure_sets.size();
    const auto segs_before = a.model.slots[0].study->seg_series.size();
    reg::run_pressed(a);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
    ASSERT_TRUE(wait_prop(300.0));
    EXPECT_FALSE(a.model.registration);
    ASSERT_TRUE(a.features.reg.held);
    EXPECT_EQ(a.features.reg.held->verdict, reg_service::Verdict::Held);
    ASSERT_TRUE(a.features.prop.propagate);
    EXPECT_TRUE(a.features.prop.propagate->report.note.starts_with("✖ Nothing was propagated."))
        << a.features.prop.propagate->report.note;
    EXPECT_TRUE(a.features.prop.propagate->report.blocks.empty());
    EXPECT_EQ(a.model.slots[0].study->structure_sets.size(), sets_before);
    EXPECT_EQ(a.model.slots[0].study->seg_series.size(), segs_before);
    ASSERT_TRUE(a.model.hold);
    EXPECT_EQ(*a.model.hold, reg::hold_status(*a.features.reg.held));
    EXPECT_FALSE(a.model.status) << *a.model.status;
}

// The characters (code points) of UTF-8 text.
std::size_t characters(std::string_view s) {
    return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The held run's messages and series choices on a study whose every name is long (patients,
// series and structures of 120 characters, the series sharing their first 40), at the three
// sizes: the hold waits in "Held", never in "Error"; Propagate pressed through it is refused in
// "Not started"; both boxes lie inside the window, their text within its room. The Fixed, Moving,
// From and To drop-downs show their long name shortened with "…" and its end kept (the fixed and
// the moving series are told apart there), within their room, the whole name noted for the hover.
TEST_F(RegHoldTest, HeldRunsMessagesAndChoicesFitAtEachSize) {
    load_two_patients();
    auto& a = h.app();
    const auto made = qrv::ui::make_names_long(a).at("long_names");
    for (const char* kind : {"patients", "series", "rois"}) {
        ASSERT_FALSE(made.at(kind).empty()) << kind;
        for (const auto& n : made.at(kind)) EXPECT_EQ(characters(n.get<std::string>()), 120u) << kind << ": " << n;
    }
    reg::start_registration(a, false);
    ASSERT_TRUE(wait_reg());
    ASSERT_TRUE(a.features.reg.held);
    reg::open_propagate_module(a, 0);
    ASSERT_TRUE(a.features.prop.propagate);
    a.features.prop.propagate->target = reg::RegistrationOther{};
    reg::run_pressed(a);
    ASSERT_TRUE(a.model.refusal);
    EXPECT_NE(a.model.refusal->find("is held, not applied"), std::string::npos) << *a.model.refusal;
    a.prefs.module_switches.fill(true);
    a.prefs.modules_open = {"registration", "propagation"};
    a.prefs.restore_modules = true;
    const std::pair<float, float> sizes[] = {{900, 520}, {1280, 720}, {1920, 1080}};
    for (const auto& [width, height] : sizes) {
        const std::string where = fmt::format("{}x{}", width, height);
        ImGui::GetIO().DisplaySize = ImVec2(width, height);
        for (int i = 0; i < 4; ++i) h.frame();
        const auto& drawn = a.features.dialogs.drawn;
        EXPECT_EQ(std::ranges::count(drawn, "Error"), 0) << where;
        for (const char* title : {"Held", "Not started"}) {
            ASSERT_EQ(std::ranges::count(drawn, title), 1) << where << " " << title;
            const auto r = a.frame.item_rects.at(title);
            EXPECT_TRUE(r[0] >= 0.0f && r[1] >= 0.0f && r[2] <= width && r[3] <= height)
                << where << " " << title << ": " << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
            const auto& t = widgets::drawn_texts().at(fmt::format("message/{}", title));
            EXPECT_LE(t.width, t.room + 0.5f) << where << " " << title;
        }
        std::vector<std::string> ends;
        for (const char* id : {"reg_fixed_image", "reg_moving_image", "prop_src", "prop_target"}) {
            const auto it = widgets::drawn_texts().find(id);
            ASSERT_NE(it, widgets::drawn_texts().end()) << where << " " << id;
            const auto& t = it->second;
            EXPECT_GE(t.frame, ImGui::GetFrameCount() - 2) << where << " " << id << ": not drawn";
            EXPECT_GT(characters(t.whole), 120u) << where << " " << id << ": " << t.whole;
            const auto cut = t.shown.rfind("…");
            ASSERT_NE(cut, std::string::npos) << where << " " << id << ": " << t.shown;
            const std::string end = t.shown.substr(cut + std::string_view("…").size());
            EXPECT_GE(characters(end), 4u) << where << " " << id << ": " << t.shown;
            EXPECT_TRUE(t.whole.ends_with(end)) << where << " " << id << ": " << t.shown << " of " << t.whole;
            EXPECT_LE(t.width, t.room + 0.5f) << where << " " << id;
            ends.push_back(end);
        }
        EXPECT_NE(ends[0], ends[1]) << where << ": Fixed and Moving shown alike";
    }
}

// The viewer as a script drives it, through the harness program: the section's run and then
// "▶ Register and propagate" onto the fixed series, for a sound pair (the phantom and its moved
// copy) and one that is held (the copy under another Patient ID). The section's result has the
// transform, warnings, notes and verdict that `qrv-dev register` gives for the pair and settings
// (and the server gives the command line's, by the server's own tests); the held pair lands
// nothing and stays held with the same result.
TEST(RegHoldScript, TheHarnessAnswersAsTheCommandLine) {
    qrv::testing::TempDir tmp;
    struct Case {
        const char* name;
        const fs::path& moving;
        const char* verdict;
    };
    for (const Case& c : {Case{"sound", simulated_dir(), "sound"}, Case{"two patients", other_patient_dir(), "held"}}) {
        const fs::path script = tmp / fmt::format("{}.ui", c.verdict);
        ASSERT_TRUE(fsio::write_atomic(script, section_run_script(plain_phantom_dir(), c.moving, R"(prop open B
prop target series A 0
prop tick 1
prop start
prop wait
prop print
reg print
)")));
        const auto ui = ::qrv::testing::run_command(fmt::format(
            "{} {} 2>/dev/null", ::qrv::testing::quoted(::qrv::testing::ui_exe()), ::qrv::testing::quoted(script)));
        ASSERT_EQ(ui.status, 0) << c.name << ": " << ui.output;
        std::vector<nlohmann::json> lines;
        std::istringstream in(ui.output);
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        ASSERT_EQ(lines.size(), 3u) << c.name << ": " << ui.output;
        const nlohmann::json& section = lines[0];
        const bool held = std::string(c.verdict) == "held";
        // The section's result: installed when sound, held when not.
        ASSERT_EQ(section["registration"].is_null(), held) << c.name << ": " << section.dump();
        ASSERT_EQ(section["held"].is_null(), !held) << c.name << ": " << section.dump();
        const nlohmann::json& result = held ? section["held"] : section["registration"]["result"];

        const auto dev = ::qrv::testing::run_command(fmt::format(
            "{} register {} {} --method rigid --levels 2 --iterations 60 --samples 2000 2>/dev/null",
            ::qrv::testing::dev_exe(), ::qrv::testing::quoted(plain_phantom_dir()), ::qrv::testing::quoted(c.moving)));
        ASSERT_EQ(dev.status, 0) << dev.output;
        const auto j = nlohmann::json::parse(dev.output);
        EXPECT_EQ(j["verdict"], c.verdict) << c.name;
        // A held result reads as the command line reads it: held, not failed.
        EXPECT_EQ(result["verdict"], j["verdict"]) << c.name;
        EXPECT_EQ(result["failed"], j["failed"]) << c.name;
        EXPECT_EQ(j["warnings"], result["warnings"]) << c.name;
        EXPECT_EQ(j["notes"], result["notes"]) << c.name;
        ASSERT_EQ(result["rigid"].size(), 6u) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::stod(j["rigid"]["angles_rad"][i].get<std::string>()), result["rigid"][i].get<double>())
                << c.name;
            EXPECT_EQ(std::stod(j["rigid"]["translation"][i].get<std::string>()), result["rigid"][3 + i].get<double>())
                << c.name;
        }

        // "▶ Register and propagate": the sound pair lands its structure, the held one nothing and
        // is held again with the section's result.
        const nlohmann::json& prop = lines[1];
        const nlohmann::json& after = lines[2];
        ASSERT_TRUE(prop["report"].is_array()) << c.name << ": " << prop.dump();
        if (held) {
            EXPECT_TRUE(prop["report"].empty()) << c.name << ": " << prop.dump();
            ASSERT_FALSE(after["held"].is_null()) << c.name << ": " << after.dump();
            EXPECT_EQ(after["held"]["verdict"], "held");
            EXPECT_EQ(after["held"]["rigid"], result["rigid"]);
            EXPECT_EQ(after["held"]["warnings"], result["warnings"]);
            EXPECT_TRUE(after["registration"].is_null()) << after.dump();
        } else {
            ASSERT_EQ(prop["report"].size(), 1u) << c.name << ": " << prop.dump();
            ASSERT_EQ(prop["report"][0]["items"].size(), 1u) << prop.dump();
            EXPECT_GT(prop["report"][0]["items"][0]["landed_cm3"].get<double>(), 0.0) << prop.dump();
            EXPECT_TRUE(after["held"].is_null()) << after.dump();
        }
    }
}

}  // namespace
}  // namespace qrv::app::testing
