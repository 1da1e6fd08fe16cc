// Playback: the frame-order rule, the tick's cadence, runs over slices, phases and the move log,
// the 4D phase cache with its budget and failures, phase switching with the carry-over, and the
// Playback section.
#include <fstream>
#include <random>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/edits/rename.hpp"
#include "app/frame/contexts.hpp"
#include "app/frame/module_contexts.hpp"
#include "app/modules/playback_sections.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/tree/levels.hpp"
#include "dicom/dicom_export.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using play::EndMode;
using play::PlayTarget;
using play::RunKind;

// ---- fixtures ----

// A 4D CT of `n` phases in one study: folder P{i} holds phase i ("CT {p}%") with a structure set
// drawn on it and, with `doses`, a copy of the phantom's dose named RD_{p}%.dcm; plus a MIP
// series ("CT MIP") without objects.
struct Phased {
    std::vector<std::string> uids;  // per phase
    std::vector<std::string> labels;
};

Phased make_phased(const fs::path& out, int n, bool doses) {
    Phased fx;
    gen_test_data::Ids base;
    base.study_uid = dicom_export::new_uid();
    base.frame_uid = dicom_export::new_uid();
    base.plan_uid = dicom_export::new_uid();
    base.date = "20240101";
    base.time = "120000";
    auto one = [&](const std::string& folder, const std::string& description, double shift, int number, bool objects,
                   const std::string& pct) {
        gen_test_data::GenParams p;
        p.extras = false;
        p.target_shift_y = shift;
        gen_test_data::Ids ids = base;
        ids.ct_series_uid = dicom_export::new_uid();
        ids.rtstruct_uid = dicom_export::new_uid();
        const fs::path scratch = out / (".s" + folder);
        const fs::path dir = out / folder;
        fs::create_directories(dir);
        fs::create_directories(scratch);
        ASSERT_TRUE(gen_test_data::write_ct(scratch, p, ids, [](std::string_view) {}));
        qrv::testing::restamp_series(scratch, dir, "", description, ids.ct_series_uid, base.study_uid, base.frame_uid,
                                     number);
        if (objects) {
            ASSERT_TRUE(gen_test_data::write_rtstruct(dir, p, ids));
            if (doses) {
                ASSERT_TRUE(gen_test_data::write_rtdose(scratch, p, ids));
                fs::rename(scratch / "RD_synth.dcm", dir / ("RD_" + pct + ".dcm"));
            }
        }
        fs::remove_all(scratch);
        fx.uids.push_back(ids.ct_series_uid);
    };
    for (int i = 0; i < n; ++i) {
        const int pct = i * 100 / n;
        const double shift = 8.0 * (1.0 - std::abs(double(pct) - 50.0) / 50.0);
        const std::string label = fmt::format("{}%", pct);
        one(fmt::format("P{:02d}", i), fmt::format("CT {}%", pct), shift, 100 + i, true, label);
        fx.labels.push_back(label);
    }
    one("MIP", "CT MIP", 4.0, 201, false, "");
    fx.uids.pop_back();
    return fx;
}

// The phased studies every test shares, written once per process.
const fs::path& phased_dir(int n, bool doses = false) {
    static qrv::testing::TempDir dir;
    static std::map<std::pair<int, bool>, fs::path> made;
    auto& p = made[{n, doses}];
    if (p.empty()) {
        p = dir / fmt::format("4d_{}_{}", n, doses);
        make_phased(p, n, doses);
    }
    return p;
}

std::uint64_t rchar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

class PlaybackTest : public ViewerTest {
protected:
    play::PlayState& ps() { return h.app().features.playback.play; }
    StudySlot& slot(int ws) { return h.app().model.slots[static_cast<std::size_t>(ws)]; }
    loader::LoadedStudy& study(int ws) { return *slot(ws).study; }

    void load(int ws, const fs::path& dir) {
        if (!started_) {
            h.start();
            started_ = true;
        }
        h.app().model.open[static_cast<std::size_t>(ws)] = true;
        h.app().start_load(ws, dir);
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(slot(ws).has_volume());
    }
    // Shows phase `i` of a workspace by loading it alone.
    void show(int ws, std::size_t i) {
        play::goto_phase(play::playing(h.app()), ws, i);
        ASSERT_TRUE(h.settle());
        const auto cur = play::current_phase(h.app().model.slots, ws);
        ASSERT_TRUE(cur);
        ASSERT_EQ(cur->first, i);
    }
    // Frames until no phase read runs.
    bool read_done(double timeout = 120.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (h.app().model.jobs[play::kPhaseReadJob]) {
            h.frame(1e-6);
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The texts drawn by the sections in one frame.
    std::string section_text(double dt = 1e-6) {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        auto draw = h.sections;
        h.sections = [&, draw](ViewerApp& a) {
            ImGui::LogToBuffer();
            draw(a);
            text_ = g.LogBuffer.c_str();
            ImGui::LogFinish();
        };
        h.frame(dt);
        h.sections = draw;
        return text_;
    }
    void playback_section() {
        h.sections = [](ViewerApp& a) {
            ImGui::SetNextItemOpen(true, ImGuiCond_Always);
            play::playback_section(playback_section_context(a));
        };
    }

    // The rectangle of a named item of the last frame.
    std::array<float, 4> rect(const std::string& name) {
        const auto& r = h.app().frame.item_rects;
        if (const auto it = r.find(name); it != r.end()) return it->second;
        std::string keys;
        for (const auto& [k, v] : r) keys += k + " ";
        ADD_FAILURE() << "no item " << name << " among " << keys;
        return {-10.0f, -10.0f, -9.0f, -9.0f};
    }

    // Clicks a named item of the last frame, then lets one more frame draw the outcome.
    void click(const std::string& name) {
        click_item(h, name);
        h.frame(1e-6);
    }

    std::string text_;
    bool started_ = false;
};

// ---- advance ----

TEST(PlaybackAdvance, TableOfCases) {
    using R = std::optional<std::pair<std::uint64_t, std::int32_t>>;
    struct Case {
        std::uint64_t cur, count, step;
        std::int32_t dir;
        EndMode mode;
        R want;
    };
    const Case cases[] = {
        {5, 10, 1, 1, EndMode::Loop, std::pair{6ull, 1}},    {9, 10, 1, 1, EndMode::Loop, std::pair{0ull, 1}},
        {0, 10, 1, -1, EndMode::Loop, std::pair{9ull, -1}},  {9, 10, 1, 1, EndMode::Bounce, std::pair{8ull, -1}},
        {0, 10, 1, -1, EndMode::Bounce, std::pair{1ull, 1}}, {8, 10, 4, 1, EndMode::Bounce, std::pair{4ull, -1}},
        {1, 10, 4, -1, EndMode::Bounce, std::pair{5ull, 1}}, {9, 10, 1, 1, EndMode::Once, std::nullopt},
        {0, 1, 1, 1, EndMode::Loop, std::pair{0ull, 1}},     {0, 1, 1, 1, EndMode::Once, std::nullopt},
        {3, 0, 1, 1, EndMode::Loop, std::nullopt},           {3, 0, 1, 1, EndMode::Bounce, std::nullopt},
        {2, 10, 0, 1, EndMode::Loop, std::pair{3ull, 1}},    {8, 10, 5, 1, EndMode::Loop, std::pair{3ull, 1}},
        {0, 1, 1, -1, EndMode::Bounce, std::pair{0ull, -1}}, {4, 10, 1, -1, EndMode::Once, std::pair{3ull, -1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(play::advance(c.cur, c.count, c.step, c.dir, c.mode), c.want)
            << c.cur << " " << c.count << " " << c.step << " " << c.dir << " " << int(c.mode);
}

TEST(PlaybackAdvance, LoopAndBounceStayInRange) {
    std::mt19937_64 rng(47);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t count = 1 + rng() % 40;
        const std::uint64_t step = rng() % 50;
        const std::int32_t dir = (rng() & 1) ? 1 : -1;
        const std::uint64_t cur = rng() % count;
        for (EndMode m : {EndMode::Loop, EndMode::Bounce}) {
            const auto r = play::advance(cur, count, step, dir, m);
            ASSERT_TRUE(r);
            EXPECT_LT(r->first, count);
            EXPECT_TRUE(r->second == 1 || r->second == -1);
        }
    }
    // A bounce over 4 frames shows each end once.
    std::uint64_t at = 0;
    std::int32_t dir = 1;
    std::vector<std::uint64_t> seen{at};
    for (int i = 0; i < 8; ++i) {
        std::tie(at, dir) = *play::advance(at, 4, 1, dir, EndMode::Bounce);
        seen.push_back(at);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 2, 1, 0, 1, 2}));
}

// ---- small texts ----

TEST(PlaybackTexts, SizeText) {
    EXPECT_EQ(play::size_text(1024ull << 20), "1.0 GB");
    EXPECT_EQ(play::size_text(static_cast<std::uint64_t>(1023.6 * 1048576.0)), "1024 MB");
    EXPECT_EQ(play::size_text(1000ull << 20), "1000 MB");
    EXPECT_EQ(play::size_text(0), "0 MB");
}

TEST(PlaybackTexts, DoseIsForPhase) {
    struct Case {
        const char* name;
        const char* label;
        bool want;
    };
    const Case cases[] = {
        {"RD 50% [PHYSICAL]", "50%", true}, {"phase_50%.dcm", "50%", true}, {"RD 150%", "50%", false},
        {"RD 1.50%", "50%", false},         {"dose_10.dcm", "10", true},    {"dose_100.dcm", "10", false},
        {"RD_50% max", "   ", false},       {"RD_50%", "", false},          {"RD_50%.dcm", " 50% ", true},
        {"rd_A50%", "50%", false},          {"150% then 50%", "50%", true}, {"RD·50%", "50%", true},
        {"PHASE 50%", "phase 50%", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(play::dose_is_for_phase(c.name, c.label), c.want) << c.name << " / " << c.label;
}

// ---- runs over slices ----

TEST_F(PlaybackTest, TickCadenceClampsAndResynchronises) {
    load(0, phantom_dir());
    auto& a = h.app();
    const std::size_t count = study(0).volume->dims[2];
    ASSERT_GE(count, 10u);
    // 0.1 slices/s is floored at 0.25: one step per 4 s.
    ps().speeds[0] = 0.1f;
    slot(0).views[0].slice = 0;
    h.shell.clock = 100.0;  // binary-exact sums from here
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    for (int i = 0; i < 63; ++i) h.frame(0.0625);
    EXPECT_EQ(slot(0).views[0].slice, 0u);
    EXPECT_EQ(ps().frames_shown, 0u);
    h.frame(0.0625);
    EXPECT_EQ(slot(0).views[0].slice, 1u);
    EXPECT_EQ(ps().frames_shown, 1u);
    // Between steps only a repaint at the due time is asked for.
    h.frame(1.0);
    ASSERT_TRUE(h.shell.repaint);
    EXPECT_NEAR(*h.shell.repaint, 3.0, 1e-9);

    // 200 slices/s is capped at 60: 60 steps in a second of 60 frames, none more.
    ps().speeds[0] = 200.0f;
    play::stop(play::playing(a));
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    const auto before = ps().frames_shown;
    for (int i = 0; i < 60; ++i) h.frame(1.0 / 60.0 + 1e-9);
    EXPECT_EQ(ps().frames_shown - before, 60u);
    // At most one step per frame, even when far behind.
    const auto b2 = ps().frames_shown;
    h.frame(1.0);
    EXPECT_EQ(ps().frames_shown - b2, 1u);
    EXPECT_DOUBLE_EQ(ps().run->last_step, h.shell.clock);

    // A frame 1.5 intervals late keeps the cadence; 3 intervals late takes one step and resyncs.
    ps().speeds[0] = 10.0f;
    play::stop(play::playing(a));
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    const double t0 = h.shell.clock;
    h.frame(0.15);
    EXPECT_NEAR(ps().run->last_step, t0 + 0.1, 1e-9);
    h.frame(0.3);
    EXPECT_NEAR(ps().run->last_step, h.shell.clock, 1e-9);
}

TEST_F(PlaybackTest, StepsStopsRestartsAndWaitsForTheRecording) {
    load(0, phantom_dir());
    auto& a = h.app();
    ps().speeds[0] = 8.0f;
    ps().slice_step = 3;
    slot(0).views[0].slice = 0;
    h.shell.clock = 100.0;
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    h.frame(0.125);
    h.frame(0.125);
    EXPECT_EQ(slot(0).views[0].slice, 6u);
    // While a recording waits for its picture no step is taken and a repaint is asked at once.
    ps().capture_waiting = true;
    h.frame(0.375);
    EXPECT_EQ(slot(0).views[0].slice, 6u);
    ASSERT_TRUE(h.shell.repaint);
    EXPECT_EQ(*h.shell.repaint, 0.0);
    ps().capture_waiting = false;
    h.frame(1e-6);
    EXPECT_EQ(slot(0).views[0].slice, 9u);

    // The axial ▶ again stops; the coronal ▶ restarts the run on the coronal view.
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    EXPECT_FALSE(ps().run);
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 2}, h.shell.clock);
    ASSERT_TRUE(ps().run);
    EXPECT_EQ(ps().run->target, (PlayTarget{RunKind::Slices, 0, 2}));
    const auto coronal = slot(0).views[2].slice;
    h.frame(0.125);
    EXPECT_NE(slot(0).views[2].slice, coronal);

    // Once stops at the end.
    ps().end_mode = EndMode::Once;
    ps().slice_step = 1;
    slot(0).views[2].slice = play::view_count(play::playing(h.app()), 0, 2) - 2;
    h.frame(0.125);
    EXPECT_TRUE(ps().run);
    h.frame(0.125);
    EXPECT_FALSE(ps().run);

    // A one-slice view stops at once.
    auto flat = std::make_shared<volume::Volume>(*study(0).volume);
    flat->dims[2] = 1;
    study(0).volume = flat;
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    EXPECT_TRUE(ps().run);
    h.frame(1e-6);
    EXPECT_FALSE(ps().run);
}

// ---- the move log ----

struct HarnessLog final : play::MoveLog {
    int ws = 0;
    bool on = true;
    std::size_t n = 5;
    std::optional<std::size_t> step;
    std::vector<std::size_t> asked;
    int workspace() const override { return ws; }
    bool dynamic() const override { return on; }
    std::size_t entries() const override { return n; }
    std::optional<std::size_t> shown() const override { return step; }
    bool show_log_step(std::size_t s) override {
        asked.push_back(s);
        step = s;
        return true;
    }
};

TEST_F(PlaybackTest, DynamicLogStepsTheMoveLog) {
    load(0, phantom_dir());
    auto log = std::make_shared<HarnessLog>();
    ps().move_log = log;
    ps().speeds[2] = 2.0f;
    ps().end_mode = EndMode::Bounce;
    h.shell.clock = 100.0;
    // The present state counts as the last step.
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::DynamicLog, 0, 0}, h.shell.clock);
    for (int i = 0; i < 6; ++i) h.frame(0.5);
    EXPECT_EQ(log->asked, (std::vector<std::size_t>{3, 2, 1, 0, 1, 2}));
    // The same target stops it; a log switched off stops it at the next tick.
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::DynamicLog, 0, 0}, h.shell.clock);
    EXPECT_FALSE(ps().run);
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::DynamicLog, 0, 0}, h.shell.clock);
    log->on = false;
    h.frame(0.5);
    EXPECT_FALSE(ps().run);
    EXPECT_EQ(log->asked.size(), 6u);
}

// ---- the phase cache ----

TEST_F(PlaybackTest, PhaseRunReadsThenPlaysFromTheCacheWithoutFiles) {
    load(0, phased_dir(10));
    auto& a = h.app();
    const auto list = play::fourd_phases(a.model.slots, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->indices.size(), 10u);
    EXPECT_FALSE(play::phase_cache_ready(play::playing(a), 0));
    ASSERT_EQ(play::phase_cache_estimate(play::playing(a), 0), 10ull * 96 * 96 * 40 * 2);

    // ▶4D uncached parks the run and reads; the run starts when the cache arrives.
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Phases, 0, 0}, h.shell.clock);
    EXPECT_FALSE(ps().run);
    ASSERT_TRUE(ps().pending);
    ASSERT_TRUE(h.app().model.jobs[play::kPhaseReadJob]);
    ASSERT_TRUE(read_done());
    ASSERT_TRUE(ps().run);
    EXPECT_FALSE(ps().pending);
    EXPECT_TRUE(play::phase_cache_ready(play::playing(a), 0));
    const auto& cache = *ps().caches[0];
    EXPECT_EQ(cache.uids.size(), 10u);
    EXPECT_EQ(play::cache_bytes(cache), 10ull * 96 * 96 * 40 * 2);

    // Steps at 4 phases/s swap the cache's own volume objects in; no file is read.
    const auto start = play::current_phase(a.model.slots, 0)->first;
    h.shell.clock = 200.0;
    ps().run->last_step = 200.0;
    // Reading /proc/self/io counts too: a second look measures what a look costs.
    const std::uint64_t r0 = rchar();
    const std::uint64_t read_before = rchar();
    for (int i = 0; i < 12; ++i) {
        h.frame(0.25);
        const auto cur = play::current_phase(a.model.slots, 0);
        ASSERT_TRUE(cur);
        EXPECT_EQ(cur->first, (start + 1 + static_cast<std::size_t>(i)) % 10);
        EXPECT_EQ(study(0).volume.get(), cache.volumes[cur->first].get());
    }
    EXPECT_LE(rchar() - read_before, 2 * (read_before - r0));
    EXPECT_EQ(ps().frames_shown, 12u);

    // "Free" drops the cache and stops the run.
    play::free_phase_cache(play::playing(a), 0);
    EXPECT_FALSE(ps().caches[0]);
    EXPECT_FALSE(ps().run);
}

TEST_F(PlaybackTest, BudgetCancelAndFailedReads) {
    // A copy: its files are cut below.
    const fs::path copy = tmp / "copy";
    fs::copy(phased_dir(10), copy, fs::copy_options::recursive);
    load(0, copy);
    auto& a = h.app();
    // A displayed phase of 512 × 512 × 200 voxels: ten of them are 1000 MB.
    const auto real = study(0).volume;
    auto big = std::make_shared<volume::Volume>();
    big->dims = {512, 512, 200};
    study(0).volume = big;
    ps().budget_mb = 256;
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Phases, 0, 0}, h.shell.clock);
    EXPECT_FALSE(h.app().model.jobs[play::kPhaseReadJob]);
    EXPECT_FALSE(ps().pending);
    EXPECT_EQ(a.model.status, fmt::format("Reading the 10 phases of {} would take about 1000 MB, over the 256 MB the "
                                          "Playback module allows. Raise the budget there, or play the slices instead.",
                                          play::fourd_phases(a.model.slots, 0)->group));
    ps().budget_mb = 4096;
    study(0).volume = real;
    a.model.status.reset();

    // Cancel: no cache, no message, the run stays parked.
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Phases, 0, 0}, h.shell.clock);
    ASSERT_TRUE(h.app().model.jobs[play::kPhaseReadJob]);
    h.app().model.jobs[play::kPhaseReadJob]->progress->cancel();
    ASSERT_TRUE(read_done());
    EXPECT_FALSE(ps().caches[0]);
    EXPECT_FALSE(a.model.status);
    EXPECT_TRUE(ps().pending);
    EXPECT_FALSE(ps().run);

    // A phase file cut short after loading: the whole read fails with the chain of causes.
    const auto list = *play::fourd_phases(a.model.slots, 0);
    const auto& files = study(0).series[list.indices[3]].files;
    ASSERT_FALSE(files.empty());
    // The loader skips a slice it cannot decode: cut every file of the phase.
    for (const auto& f : files) fs::resize_file(f, fs::file_size(f) - 2000);
    play::toggle_play(play::playing(a), PlayTarget{RunKind::Phases, 0, 0}, h.shell.clock);
    ASSERT_TRUE(read_done());
    ASSERT_TRUE(a.model.status) << ps().caches[0].has_value();
    EXPECT_TRUE(a.model.status->starts_with("Reading the phases failed: ")) << *a.model.status;
    EXPECT_FALSE(ps().caches[0]);
}

TEST_F(PlaybackTest, SyncedGroupsReadInTurnAndMapPhases) {
    struct Case {
        int other;
        std::size_t from, want;
    };
    // (phases of B, phase of A before the step, phase of B after it) for 10-phase A.
    for (const Case c : {Case{8, 4, 4}, Case{8, 8, 7}, Case{5, 6, 3}}) {
        SCOPED_TRACE(c.other);
        h.sections = nullptr;
        if (started_) {
            h.app().close_workspace(1);
            h.app().clear_slot(0);
            ps().caches = {};
        }
        load(0, phased_dir(10));
        load(1, phased_dir(c.other));
        auto& a = h.app();
        a.display.sync_workspaces = true;
        ps().end_mode = EndMode::Loop;
        // Both caches are read, one after the other, before the run starts.
        play::toggle_play(play::playing(a), PlayTarget{RunKind::Phases, 0, 0}, h.shell.clock);
        ASSERT_TRUE(h.app().model.jobs[play::kPhaseReadJob]);
        for (int i = 0; i < 20000 && !ps().caches[0]; ++i) {
            h.frame(1e-6);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(play::phase_cache_ready(play::playing(a), 0));
        EXPECT_FALSE(ps().run) << a.model.both_volumes() << " " << play::fourd_phases(a.model.slots, 1).has_value()
                               << " " << play::phase_cache_ready(play::playing(a), 1) << " " << a.model.open[1];
        ASSERT_TRUE(h.app().model.jobs[play::kPhaseReadJob]);  // B's read, started by the resumed target
        ASSERT_TRUE(read_done());
        EXPECT_TRUE(play::phase_cache_ready(play::playing(a), 1));
        ASSERT_TRUE(ps().run);
        ASSERT_TRUE(play::show_phase(play::playing(a), 0, c.from));
        h.shell.clock = 300.0;
        ps().run->last_step = 300.0;
        h.frame(0.25);
        EXPECT_EQ(play::current_phase(a.model.slots, 0)->first, c.from + 1);
        EXPECT_EQ(play::current_phase(a.model.slots, 1)->first, c.want);
        play::stop(play::playing(a));
    }
    // A partner whose group changed after its read is stale and is not stepped.
    auto& a = h.app();
    auto& group = study(1).fourd_groups.front();
    group.members.erase(group.members.begin() + 1);
    ASSERT_FALSE(play::phase_cache_ready(play::playing(a), 1));
    const auto b_volume = study(1).volume;
    const auto b_series = study(1).active_series;
    h.shell.clock = 400.0;
    ps().run = play::Run{PlayTarget{RunKind::Phases, 0, 0}, 400.0, 1};
    h.frame(0.25);
    h.frame(0.25);
    EXPECT_EQ(ps().frames_shown >= 2, true);
    EXPECT_EQ(study(1).volume, b_volume);
    EXPECT_EQ(study(1).active_series, b_series);
}

// ---- phase switching and the carry-over ----

TEST_F(PlaybackTest, PhaseChangeCarriesItsObjects) {
    const auto& dir = phased_dir(10, true);
    h.start();
    started_ = true;
    playback_section();
    load(0, dir);
    auto& a = h.app();
    auto& st = study(0);
    ASSERT_EQ(st.structure_sets.size(), 10u);
    ASSERT_EQ(st.doses.size(), 10u);
    // A segmentation series per phase, made here.
    for (std::size_t i = 0; i < 10; ++i) {
        dicomseg::SegSeries seg;
        seg.description = fmt::format("seg {}", i);
        seg.referenced_series_uid = st.series[play::fourd_phases(a.model.slots, 0)->indices[i]].series_instance_uid;
        seg.grid = st.volume->grid();
        st.seg_series.push_back(std::move(seg));
    }
    for (std::size_t i : {5ul, 2ul}) {
        slot(0).roi_visible.assign(slot(0).roi_visible.size(), false);
        slot(0).roi_visible.clear();
        show(0, i);
        const std::string& uid = st.series[st.active_series].series_instance_uid;
        EXPECT_EQ(st.structure_sets[slot(0).set].referenced_series_uid, uid);
        EXPECT_EQ(slot(0).roi_visible, std::vector<bool>(st.structure_sets[slot(0).set].rois.size(), true));
        EXPECT_EQ(st.seg_series[slot(0).seg_series].referenced_series_uid, uid);
        EXPECT_TRUE(st.doses[slot(0).dose].label.starts_with(fmt::format("RD_{}%", i * 10)))
            << st.doses[slot(0).dose].label;
    }
    // With the switches off nothing is carried.
    ps().carry_structures = ps().carry_segmentations = ps().carry_dose = false;
    const auto set = slot(0).set, seg = slot(0).seg_series, dose = slot(0).dose;
    show(0, 7);
    EXPECT_EQ(slot(0).set, set);
    EXPECT_EQ(slot(0).seg_series, seg);
    EXPECT_EQ(slot(0).dose, dose);

    // The MIP shown: not a phase; the section says so and ⏮ and ⏭ go to phase 0.
    const std::size_t mip = [&] {
        for (std::size_t k = 0; k < st.series.size(); ++k)
            if (st.series[k].description == "CT MIP") return k;
        return st.series.size();
    }();
    ASSERT_LT(mip, st.series.size());
    a.start_series_switch(0, mip);
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(play::current_phase(a.model.slots, 0));
    ASSERT_TRUE(play::fourd_phases(a.model.slots, 0));
    EXPECT_NE(section_text().find("showing a member that is not a phase"), std::string::npos);
    click("playback.phase_next");
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(play::current_phase(a.model.slots, 0))
        << a.model.status.value_or("") << " " << st.active_series << " " << mip;
    EXPECT_EQ(play::current_phase(a.model.slots, 0)->first, 0u);
}

TEST_F(PlaybackTest, OnePhaseLoadLandsOnlyOnItsOwnSeries) {
    load(0, phased_dir(10));
    auto& a = h.app();
    auto& st = study(0);
    const auto list = *play::fourd_phases(a.model.slots, 0);
    const auto volume = st.volume;
    const auto active = st.active_series;
    const auto set = slot(0).set;
    // The series is removed from the list while its phase loads: nothing changes.
    play::goto_phase(play::playing(a), 0, 3);
    ASSERT_TRUE(a.model.jobs[kLoadJob]);
    const std::size_t k = list.indices[3];
    st.series.erase(st.series.begin() + static_cast<std::ptrdiff_t>(k));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(st.volume, volume);
    EXPECT_EQ(st.active_series, active);
    EXPECT_EQ(slot(0).set, set);
    EXPECT_FALSE(a.model.status);
    // A one-phase load while the load job is busy is dropped.
    a.start_series_switch(0, active);
    ASSERT_TRUE(a.model.jobs[kLoadJob]);
    play::goto_phase(play::playing(a), 0, 4);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(st.active_series, active);
}

// ↑/↓ in the data tree over the phases of the 4D group: the phase is shown as playback shows it
// (one phase loaded, the group kept), and the next series after the last phase loads as a series.
TEST_F(PlaybackTest, TreeFocusStepsThroughThePhases) {
    load(0, phased_dir(4));
    auto& a = h.app();
    const auto list = play::fourd_phases(a.model.slots, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->indices.size(), 4u);
    a.tree_ui.tree_focus = rename::Series{0, list->indices[1]};
    const auto level = tree::tree_level_of(study(0), 0, *a.tree_ui.tree_focus);
    rename::step_focus(a, 1);
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Series{0, list->indices[2]}));
    ASSERT_TRUE(h.settle());
    const auto cur = play::current_phase(a.model.slots, 0);
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->first, 2u);
    EXPECT_TRUE(play::fourd_phases(a.model.slots, 0));  // still the group's phase
    EXPECT_EQ(study(0).active_series, list->indices[2]);
    // With the phases read into the cache, a step shows the next phase from it at once: no load.
    play::start_phase_cache(play::playing(a), 0);
    ASSERT_TRUE(read_done());
    ASSERT_TRUE(play::phase_cache_ready(play::playing(a), 0));
    rename::step_focus(a, -1);
    EXPECT_FALSE(a.model.jobs[kLoadJob]);
    EXPECT_EQ(play::current_phase(a.model.slots, 0)->first, 1u);
    EXPECT_GE(level.size(), 4u);
}

// ---- the section ----

TEST_F(PlaybackTest, SectionRows) {
    h.start();
    started_ = true;
    playback_section();
    EXPECT_EQ(section_text(),
              "### Playback ###\nLoad a workspace with an image volume\n" + std::string(32, '-') + "\n");
    load(0, phased_dir(10));
    slot(0).views[0].slice = 0;
    std::string t = section_text();
    EXPECT_NE(t.find("1 / 40"), std::string::npos) << t;
    EXPECT_NE(t.find("Stepping reads one phase from disk"), std::string::npos);
    EXPECT_NE(t.find("none; reading them would take about 7 MB"), std::string::npos) << t;

    // Speeds typed outside their ranges are clamped; the slice step cannot be 0.
    ps().speeds = {100.0f, 0.0f, 25.0f};
    ps().slice_step = 0;
    ps().budget_mb = 10;
    section_text();
    EXPECT_EQ(ps().speeds, (std::array<float, 3>{60.0f, 0.25f, 20.0f}));
    EXPECT_EQ(ps().slice_step, 1u);
    EXPECT_EQ(ps().budget_mb, 256u);
    ps().budget_mb = 4096;

    // ▶ of the slices plays the chosen view, and the header gets its stop button.
    click("playback.pane.2");
    EXPECT_EQ(ps().section_pane, 2);
    click("playback.slice_play");
    ASSERT_TRUE(ps().run);
    EXPECT_EQ(ps().run->target, (PlayTarget{RunKind::Slices, 0, 2}));
    click("playback.stop");
    EXPECT_FALSE(ps().run);

    // While the phases are read, the phase ▶ is greyed out and Cancel replaces Read and Free.
    // (A read that never ends, so that the frames below all fall within it.)
    h.app().model.jobs[play::kPhaseReadJob] = Job<play::PhaseRead>{
        {std::make_shared<job::Channel<play::PhaseRead>>(), std::make_shared<progress::Progress>(), job::Token{}},
        Owners{}};
    t = section_text();
    EXPECT_EQ(t.find("Stepping reads one phase from disk"), std::string::npos);
    EXPECT_NE(t.find("Cancel"), std::string::npos);
    EXPECT_EQ(t.find("Read phases"), std::string::npos);
    click("playback.phase_play");
    EXPECT_FALSE(ps().run);
    EXPECT_FALSE(ps().pending);
    click("playback.cancel");
    EXPECT_TRUE(h.app().model.jobs[play::kPhaseReadJob]->progress->cancelled());
    h.app().model.jobs[play::kPhaseReadJob].reset();
    h.frame(1e-6);
    click("playback.read");
    ASSERT_TRUE(read_done());
    t = section_text();
    EXPECT_NE(t.find("10 phases, 7 MB"), std::string::npos) << t;

    // A cache of another group.
    ps().caches[0]->group = "another group";
    ps().caches[0]->uids[0] = "1.2.3";
    t = section_text();
    EXPECT_NE(t.find("held for another group; ▶ reads this group instead"), std::string::npos) << t;
    click("playback.free");
    EXPECT_FALSE(ps().caches[0]);

    // A one-slice view: greyed buttons and "one slice".
    auto flat = std::make_shared<volume::Volume>(*study(0).volume);
    flat->dims[2] = 1;
    study(0).volume = flat;
    click("playback.pane.0");
    EXPECT_NE(section_text().find("one slice"), std::string::npos);
    click("playback.slice_play");
    EXPECT_FALSE(ps().run);
}

}  // namespace
}  // namespace qrv::app::testing
