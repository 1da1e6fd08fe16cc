// The propagation module's run onto every phase of a 4D group, the library's run on the study,
// `qrv-dev group` and the server's propagate_to_group (each as a child) on the same three-phase 4D
// CT: the same source, notes, registrations (metric before and after, iterations), warnings and
// landed volumes on every phase, for both deformable engines, when the registration panel's
// settings are the command's.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/group.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/state.hpp"
#include "app/support/dev_4d.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

// A registration's metric line without its seconds: "MSD 812.4 ▶ 64.1  (80 iters".
std::string untimed(const std::string& line) { return line.substr(0, line.rfind(',')); }

class PropAgainstDevSlow : public ViewerTest {
protected:
    // The module opened on A with only "TARGET" ticked, the run's settings cut as the commands'
    // below (two levels, 30 iterations, 2000 samples).
    reg::PropagateDialog* aim_at_target() {
        ViewerApp& a = h.app();
        a.features.reg.reg_levels = 2;
        a.features.reg.reg_iterations = 30;
        a.features.reg.reg_samples = 2000;
        reg::open_propagate_module(a, 0);
        if (!a.features.prop.propagate || !a.features.prop.propagate->set) return nullptr;
        auto& d = *a.features.prop.propagate;
        const auto entries = reg::set_entries(a, 0, *d.set);
        d.picked.assign(entries.size(), false);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (std::get<0>(entries[i]) == "TARGET") d.picked[i] = true;
        return &d;
    }
    // The harness started on `dir`, settled, with its study's one 4D group loaded into A.
    ::testing::AssertionResult started_on_group(const fs::path& dir) {
        h.start(dir);
        if (!h.settle()) return ::testing::AssertionFailure() << "the folder did not load";
        const auto& st = h.app().model.slots[0].study;
        if (!st || st->fourd_groups.size() != 1) return ::testing::AssertionFailure() << "no study with one 4D group";
        return ::testing::AssertionSuccess();
    }
    // Frames until the propagation has ended; false after ten minutes of wall time.
    bool propagation_ended() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (h.app().model.jobs[reg::kPropJob] && std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !h.app().model.jobs[reg::kPropJob];
    }
};

// With another phase on display and no "From image" picked, a run onto the group carries from
// the phase its structure set is drawn on: the section names that phase, the run carries it
// through unregistered and says so. A picked image is kept.
TEST_F(PropAgainstDevSlow, WithoutAPickTheGroupRunCarriesFromThePhaseTheSetIsDrawnOn) {
    const fs::path dir = tmp / "4d3";
    const auto gen = dev_4d_ct(dir, 3);
    ASSERT_EQ(gen.status, 0) << gen.output;
    h.start(dir);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study);
    const auto& st = *a.model.slots[0].study;
    ASSERT_EQ(st.fourd_groups.size(), 1u);
    ASSERT_FALSE(st.structure_sets.empty());
    std::size_t drawn_on = st.series.size(), other = st.series.size();
    for (std::size_t i = 0; i < st.series.size(); ++i)
        (st.series[i].series_instance_uid == st.structure_sets[0].referenced_series_uid ? drawn_on : other) = i;
    ASSERT_LT(drawn_on, st.series.size());
    ASSERT_LT(other, st.series.size());
    a.start_series_switch(0, other);
    ASSERT_TRUE(h.settle());
    auto* aimed = aim_at_target();
    ASSERT_TRUE(aimed);
    auto& d = *aimed;
    ASSERT_EQ(d.source_series, other);
    d.target = reg::GroupTarget{0, 0};
    const std::vector<std::string> names{"TARGET"};
    struct Case {
        const char* what;
        bool picked;
        std::optional<std::size_t> chosen;
    };
    for (const Case& c : {Case{"no pick: the phase drawn on", false, drawn_on}, Case{"picked: kept", true, {}}}) {
        SCOPED_TRACE(c.what);
        d.source_picked = c.picked;
        const auto chosen = reg::group_source(a, d, 0, 0, names);
        EXPECT_EQ(chosen ? std::optional<std::size_t>(chosen->first) : std::nullopt, c.chosen);
        a.prefs.module_switches.fill(false);
        a.prefs.module_switches[2] = true;
        a.frame.item_rects.clear();
        for (int i = 0; i < 3; ++i) h.frame();
        ASSERT_TRUE(a.frame.item_rects.count("prop/header"));
        if (!a.frame.item_rects.count("prop_src")) {  // unfold the section at the header's left end
            auto r = a.frame.item_rects.at("prop/header");
            r[2] = r[0] + 40.0f;
            click_on(h, r);
            for (int i = 0; i < 3; ++i) h.frame();
        }
        ASSERT_TRUE(a.frame.item_rects.count("prop_src"));
        EXPECT_EQ(a.frame.item_rects.count("prop/source phase") > 0, c.chosen.has_value());
    }
    d.source_picked = false;
    const auto chosen = reg::group_source(a, d, 0, 0, names);
    ASSERT_TRUE(chosen);
    reg::start_propagation(a, d);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
    ASSERT_TRUE(propagation_ended()) << "the run did not end in time";
    const auto& rep = a.features.prop.propagate->report;
    EXPECT_NE(rep.note.find(fmt::format("Carried from phase {}", chosen->second)), std::string::npos) << rep.note;
    ASSERT_EQ(a.features.prop.group_registration->source_uid, st.series[drawn_on].series_instance_uid);
    bool source_block = false;
    for (const auto& b : rep.blocks)
        if (b.name == chosen->second) {
            source_block = true;
            EXPECT_EQ(b.method, workflow::group::kSourcePhaseNote);
            EXPECT_TRUE(!b.reg || b.reg->warnings.empty()) << "the source phase is not registered";
        }
    EXPECT_TRUE(source_block) << chosen->second;
}

TEST_F(PropAgainstDevSlow, TheGroupRunEqualsTheCommandLines) {
    const fs::path dir = tmp / "4d3";
    const auto gen = dev_4d_ct(dir, 3);
    ASSERT_EQ(gen.status, 0) << gen.output;
    const std::string dev = qrv::testing::quoted(qrv::testing::dev_exe());
    const fs::path config = tmp / "mcp.toml";
    std::ofstream(config) << fmt::format("roots = [\"{}\"]\nphi_policy = \"redact\"\n",
                                         fs::canonical(tmp.path()).string());
    progress::Progress loading;
    const auto study = loader::load_directory(dir, loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_TRUE(started_on_group(dir));
    ViewerApp& a = h.app();
    const auto& series = a.model.slots[0].study->series;
    std::size_t source = series.size();
    for (std::size_t i = 0; i < series.size(); ++i)
        if (series[i].description == "CT 0%") source = i;
    ASSERT_LT(source, series.size());
    a.start_series_switch(0, source);
    ASSERT_TRUE(h.settle());

    struct Case {
        registration::RegMethod method;  // the registration panel's and the library's
        const char* engine;              // the command's
        const char* served;              // the server's
    };
    for (const Case c : {Case{registration::RegMethod::PlastimatchBSpline, "dense", "plastimatch_bspline"},
                         Case{registration::RegMethod::ElastixBSpline, "bspline", "elastix_bspline"}}) {
        SCOPED_TRACE(c.engine);
        // Each run registers afresh from the automatic start, as the command does: no transforms of
        // the earlier run to reuse, no active registration to start from.
        a.features.prop.group_registration.reset();
        a.model.registration.reset();
        a.features.reg.reg_method = c.method;
        auto* aimed = aim_at_target();
        ASSERT_TRUE(aimed);
        auto& d = *aimed;
        d.target = reg::GroupTarget{0, 0};
        reg::start_propagation(a, d);
        ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
        ASSERT_TRUE(propagation_ended()) << "the viewer's run did not end in time";
        ASSERT_FALSE(a.model.status) << *a.model.status;
        const auto& blocks = a.features.prop.propagate->report.blocks;

        // The library, on the same schedule.
        workflow::group::StudyRun run;
        run.structures = {"TARGET"};
        run.params = workflow::group::group_settings(c.method);
        run.params.levels = 2;
        run.params.iterations = 30;
        run.params.samples = 2000;
        progress::Progress running;
        const auto lib = workflow::group::run_on_study(*study, run, running);
        ASSERT_TRUE(lib) << fmt::format("{:#}", lib.error());
        const auto& out = lib->outcome;
        const nlohmann::json notes(out.notes);

        const auto r = qrv::testing::run_command(dev + " group " + qrv::testing::quoted(dir) +
                                                 " --structures TARGET --levels 2 --iterations 30 --samples 2000" +
                                                 " --method " + c.engine + " 2>/dev/null");
        ASSERT_EQ(r.status, 0) << r.output;
        const auto j = nlohmann::json::parse(r.output);
        const auto& phases = j["phases"];

        // The server's core in a child.
        const nlohmann::json args{{"dataset", "ds1"},   {"group", "1"}, {"structures", {{{"structure", "TARGET"}}}},
                                  {"method", c.served}, {"levels", 2},  {"iterations", 30},
                                  {"samples", 2000}};
        const auto served = qrv::testing::run_command(fmt::format(
            "{} mcp-call --config {} open_dataset {} propagate_to_group {} 2>/dev/null", dev,
            qrv::testing::quoted(config), qrv::testing::quoted(nlohmann::json{{"path", "root1/4d3"}}.dump()),
            qrv::testing::quoted(args.dump())));
        ASSERT_EQ(served.status, 0) << served.output;
        nlohmann::json mcp;
        std::istringstream lines(served.output);
        for (std::string line; std::getline(lines, line);)
            if (auto k = nlohmann::json::parse(line, nullptr, false); !k.is_discarded() && k.contains("result"))
                mcp = k["result"];
        ASSERT_TRUE(mcp.contains("phases")) << served.output;

        EXPECT_EQ(j["source_phase"], lib->source_label);
        EXPECT_EQ(mcp["source"]["phase"], lib->source_label);
        EXPECT_EQ(j["notes"], notes);
        EXPECT_EQ(mcp["notes"], notes);
        ASSERT_EQ(out.phases.size(), 3u);
        ASSERT_EQ(phases.size(), out.phases.size());
        ASSERT_EQ(mcp["phases"].size(), out.phases.size());
        ASSERT_EQ(blocks.size(), out.phases.size());
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const auto& ph = out.phases[k];
            SCOPED_TRACE(ph.phase);
            const auto& p = phases[k];
            const auto& m = mcp["phases"][k];
            EXPECT_EQ(blocks[k].name, ph.phase);
            EXPECT_EQ(p["phase"], ph.phase);
            EXPECT_EQ(m["phase"], ph.phase);
            EXPECT_EQ(untimed(blocks[k].method), untimed(ph.note));
            EXPECT_EQ(untimed(p["note"].get<std::string>()), untimed(ph.note));
            EXPECT_EQ(untimed(m["registration"].get<std::string>()), untimed(ph.note));
            // The registration's warnings in each; the server's phase adds the landings'.
            const std::vector<std::string> reg_warnings =
                ph.figures ? ph.figures->warnings : std::vector<std::string>{};
            std::vector<std::string> all = reg_warnings;
            for (const auto& it : ph.propagated)
                if (const auto w = it.warning()) all.push_back(*w);
            EXPECT_EQ(blocks[k].reg ? blocks[k].reg->warnings : std::vector<std::string>{}, reg_warnings);
            EXPECT_EQ(p["registration"].is_null() ? nlohmann::json::array() : p["registration"]["warnings"],
                      nlohmann::json(reg_warnings));
            EXPECT_EQ(m["warnings"], nlohmann::json(all));
            ASSERT_EQ(ph.propagated.size(), 1u);
            ASSERT_EQ(blocks[k].items.size(), 1u);
            ASSERT_EQ(p["structures"].size(), 1u);
            ASSERT_EQ(m["structures"].size(), 1u);
            const double cm3 = ph.propagated[0].volume_after_cm3;
            EXPECT_EQ(blocks[k].items[0].name, "TARGET");
            EXPECT_EQ(blocks[k].items[0].landed_cm3, cm3);
            EXPECT_EQ(std::strtod(p["structures"][0]["result_cm3"].get<std::string>().c_str(), nullptr), cm3);
            EXPECT_NEAR(m["structures"][0]["result_cm3"].get<double>(), cm3, 0.005 + 1e-9);
        }
    }
}

// A group whose 50 % phase is described "CT 55%" (an uneven step): with the panel's rigid start
// value the viewer's run takes the library's group engine and schedule, and shows the run's notes,
// as `qrv-dev group` without an engine named: the same phases, notes, registrations (iterations
// included) and landed volumes.
TEST_F(PropAgainstDevSlow, TheGroupRunTakesTheLibrarysScheduleAndShowsItsNotes) {
    const fs::path dir = tmp / "4d4";
    const auto gen = dev_4d_ct(dir, 4);
    ASSERT_EQ(gen.status, 0) << gen.output;
    const auto mod = qrv::testing::run_command(
        fmt::format("dcmodify -nb -m \"SeriesDescription=CT 55%\" {}/CT* 2>&1", qrv::testing::quoted(dir / "P02")));
    ASSERT_EQ(mod.status, 0) << mod.output;
    const std::string dev = qrv::testing::quoted(qrv::testing::dev_exe());
    ASSERT_TRUE(started_on_group(dir));
    ViewerApp& a = h.app();
    a.features.reg.reg_method = registration::RegMethod::ElastixRigid;
    auto* aimed = aim_at_target();
    ASSERT_TRUE(aimed);
    aimed->target = reg::GroupTarget{0, 0};
    reg::start_propagation(a, *aimed);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
    ASSERT_TRUE(propagation_ended()) << "the viewer's run did not end in time";
    ASSERT_FALSE(a.model.status) << *a.model.status;
    const auto& report = a.features.prop.propagate->report;
    ASSERT_TRUE(a.features.prop.group_registration);
    const auto& notes = a.features.prop.group_registration->notes;

    const auto r =
        qrv::testing::run_command(dev + " group " + qrv::testing::quoted(dir) +
                                  " --structures TARGET --levels 2 --iterations 30 --samples 2000" + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_FALSE(j["notes"].empty()) << "the set no longer carries a note of the group";
    EXPECT_EQ(nlohmann::json(notes), j["notes"]);
    for (const auto& n : notes) EXPECT_NE(report.note.find(n), std::string::npos) << n << "\n" << report.note;
    const auto& phases = j["phases"];
    ASSERT_EQ(report.blocks.size(), phases.size());
    for (std::size_t k = 0; k < phases.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& b = report.blocks[k];
        const auto& p = phases[k];
        EXPECT_EQ(b.name, p["phase"].get<std::string>());
        EXPECT_EQ(untimed(b.method), untimed(p["note"].get<std::string>()));
        ASSERT_EQ(b.reg.has_value(), !p["registration"].is_null());
        if (b.reg) {
            EXPECT_EQ(b.reg->iterations, p["registration"]["iterations"].get<unsigned>());
        }
        ASSERT_EQ(b.items.size(), 1u);
        ASSERT_EQ(p["structures"].size(), 1u);
        EXPECT_EQ(b.items[0].landed_cm3,
                  std::strtod(p["structures"][0]["result_cm3"].get<std::string>().c_str(), nullptr));
    }
}

}  // namespace
}  // namespace qrv::app::testing
