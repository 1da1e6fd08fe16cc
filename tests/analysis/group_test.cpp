// The group propagation workflow on a generated 4D CT with known shifts per phase.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "analysis/group.hpp"
#include "analysis/motion.hpp"
#include "analysis/motion_run.hpp"
#include "analysis/select.hpp"
#include "analysis/side_by_side.hpp"
#include "masks/dicomseg.hpp"
#include "motion_phantom.hpp"
#include "rt/rt_writers.hpp"
#include "study/export_identity.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
namespace grp = workflow::group;
using geometry::Vec3;

struct GroupFixture {
    testing::TempDir dir;
    std::shared_ptr<const volume::Volume> source;
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;
    std::vector<Vec3> shifts;
    propagate::Subject gtv;
};

const GroupFixture& fixture() {
    static GroupFixture* f = [] {
        auto* g = new GroupFixture;
        g->source = std::make_shared<const volume::Volume>(testing::motion_base());
        g->shifts = {{0, 0, 0}, {2.5, 0, -3}, {0, 3.5, 4.5}, {-3, -2, 2}, {4, 1.5, -4}};
        const auto written = testing::write_4d(g->dir.path(), *g->source, g->shifts, {});
        progress::Progress p;
        auto study = loader::load_directory(g->dir.path(), p);
        EXPECT_TRUE(study) << fmt::format("{:#}", study.error());
        g->phases = testing::phase_list(*study, written);
        for (std::size_t k = 0; k < g->phases.size(); ++k) g->phases[k].first = fmt::format("P{}", k + 1);
        auto s = workflow::select::Structure::from_roi(testing::ball_roi(testing::kGtv, {}, g->source->grid()))
                     .subject_on(g->source->grid());
        EXPECT_TRUE(s);
        g->gtv = std::move(*s);
        return g;
    }();
    return *f;
}

grp::GroupRequest request() {
    const auto& f = fixture();
    grp::GroupRequest r;
    r.params = testing::quick_rigid();
    r.subjects = {f.gtv};
    r.phases = f.phases;
    r.group_name = "4DCT";
    r.source_uid = "1.2.3";
    r.source_volume = f.source;
    r.group_index = 3;
    r.source_slot = 2;
    return r;
}

TEST(GroupRun, RecoversEveryPhaseShiftAndReusesTransforms) {
    const auto& f = fixture();
    progress::Progress prog;
    auto out = grp::run(request(), prog);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->group_name, "4DCT");
    EXPECT_EQ(out->source_uid, "1.2.3");
    EXPECT_EQ(out->group_index, 3u);
    EXPECT_EQ(out->source_slot, 2u);
    ASSERT_EQ(out->phases.size(), 5u);
    const auto before = motion::centroid_mm(f.gtv.mask, f.source->grid());
    ASSERT_TRUE(before);
    for (std::size_t k = 0; k < 5; ++k) {
        const auto& po = out->phases[k];
        EXPECT_EQ(po.phase, fmt::format("P{}", k + 1));
        EXPECT_EQ(po.series_uid, f.phases[k].second.series_instance_uid);
        ASSERT_TRUE(po.figures);
        EXPECT_EQ(po.figures->metric, "MSD");
        EXPECT_TRUE(po.note.starts_with("MSD ")) << po.note;
        ASSERT_EQ(po.propagated.size(), 1u);
        const auto after = motion::centroid_mm(po.propagated[0].mask, po.grid);
        ASSERT_TRUE(after);
        // Against the landing through the true motion (phase point p lies at p − shift in the
        // source): on 3 mm voxels the landed centroid itself moves in steps of the lattice.
        registration::Mat4 truth;
        truth.m[3] = -f.shifts[k].x;
        truth.m[7] = -f.shifts[k].y;
        truth.m[11] = -f.shifts[k].z;
        progress::Quiet quiet;
        const auto exact = propagate::propagate(f.source->grid(), po.grid, registration::Transform3::of_matrix(truth),
                                                false, {f.gtv}, quiet);
        ASSERT_TRUE(exact && exact->size() == 1);
        const auto want = motion::centroid_mm(exact->front().mask, po.grid);
        EXPECT_LT((*after - *want).length(), 1.0) << po.phase << " " << po.note;
        EXPECT_LT((*after - *before - f.shifts[k]).length(), 2.0) << po.phase;
        // The transform maps the phase (fixed) into the source (moving).
        EXPECT_LT((po.transform->map(testing::kGtv.centre + f.shifts[k]) - testing::kGtv.centre).length(), 1.0);
    }

    // Phases 1 and 3 reuse the first run's transforms; phase 4's entry is empty and `reuse` ends
    // before phase 5: those are registered again.
    grp::GroupRequest again = request();
    again.reuse = {out->phases[0].transform, nullptr, out->phases[2].transform, nullptr};
    again.keep_shape = true;
    progress::Progress prog2;
    auto second = grp::run(std::move(again), prog2);
    ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
    for (std::size_t k = 0; k < 5; ++k) {
        const bool reused = k == 0 || k == 2;
        EXPECT_EQ(second->phases[k].note == "transform reused", reused) << k;
        EXPECT_EQ(second->phases[k].figures.has_value(), !reused) << k;
        // Carried as a rigid body: the fit's residual is reported.
        EXPECT_TRUE(second->phases[k].propagated.at(0).deformation_left_out_mm) << k;
    }
    EXPECT_EQ(second->phases[2].transform, out->phases[2].transform);
}

TEST(GroupRun, CancelWhilePhasesRunReturnsNothing) {
    // The phases run side by side: a cancel as soon as they start reaches the registrations
    // running inside them, and the run hands back the first phase's cancel, nothing partial. On a
    // busy machine the watcher may wake only after the phases ended, and the run is then
    // cancelled as a whole ("cancelled", no phase named), or after the run ended, which then
    // hands back its result: the run is repeated until a cancel reaches a phase.
    std::optional<std::string> in_phase;
    for (int attempt = 0; attempt < 20 && !in_phase; ++attempt) {
        progress::Progress prog;
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            while (!stop.load()) {
                // The start's text, or the text of a phase at work.
                const std::string text = prog.get();
                if (text.find("side by side") != std::string::npos || text.starts_with("Phase P")) {
                    prog.cancel();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto out = grp::run(request(), prog);
        stop = true;
        watcher.join();
        if (out) {
            EXPECT_FALSE(prog.cancelled()) << "a cancelled run handed back a result";
            continue;
        }
        const std::string text = fmt::format("{:#}", out.error());
        EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled) << text;
        if (text.starts_with("phase 'P"))
            in_phase = text;
        else
            EXPECT_EQ(text, "cancelled");
    }
    ASSERT_TRUE(in_phase) << "no cancel reached a phase in 20 runs";
    EXPECT_TRUE(in_phase->ends_with("cancelled")) << *in_phase;
}

// A cancel of the job reaches phases already running side by side: each spins until its own
// progress says cancelled (bounded, so that a relay that never comes fails rather than hangs).
TEST(SideBySide, ACancelReachesEveryRunningPhase) {
    progress::Progress job;
    std::atomic<int> started{0};
    std::thread canceller([&] {
        const int want = std::min(3, par::concurrency());
        while (started.load() < want) std::this_thread::yield();
        job.cancel();
    });
    const auto out = workflow::side_by_side(
        3, job,
        [&](std::size_t, progress::Progress& own) {
            ++started;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!own.cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            return own.cancelled();
        },
        [](std::size_t k) { return fmt::format("P{}", k); });
    canceller.join();
    EXPECT_EQ(out, (std::vector<bool>{true, true, true}));
}

// A phase's thread waiting inside the phase's own loops never takes up another whole phase (the
// phase waiting would end only when that other one does): no phase starts on a thread that is
// inside another. Many more phases than workers, each a string of small loops.
TEST(SideBySide, NoPhaseStartsInsideAnother) {
    thread_local int inside = 0;
    std::atomic<int> nested{0};
    const std::size_t phases = 6 * static_cast<std::size_t>(std::max(par::concurrency(), 2));
    progress::Progress job;
    const auto out = workflow::side_by_side(
        phases, job,
        [&](std::size_t k, progress::Progress&) {
            if (inside > 0) ++nested;
            ++inside;
            std::atomic<std::uint64_t> sum{0};
            for (int round = 0; round < 20; ++round)
                par::for_each_index(64, [&](std::size_t i) {
                    std::uint64_t x = i + k;
                    for (int step = 0; step < 2000; ++step) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                    sum += x & 1;
                });
            --inside;
            return sum.load();
        },
        [](std::size_t k) { return fmt::format("P{}", k); });
    EXPECT_EQ(out.size(), phases);
    EXPECT_EQ(nested.load(), 0) << "phases started on a thread already inside another phase";
}

// Side by side, the phases give what one after another gives, in phase order, and the job's
// progress only rises.
TEST(GroupRun, PhasesSideBySideMatchOneAtATime) {
    grp::GroupRequest r = request();
    progress::Progress prog;
    std::atomic<bool> stop{false};
    std::vector<float> seen;
    std::thread sampler([&] {
        while (!stop.load()) {
            const float f = prog.fraction();
            if (seen.empty() || f != seen.back()) seen.push_back(f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto together = grp::run(std::move(r), prog);
    stop = true;
    sampler.join();
    ASSERT_TRUE(together) << fmt::format("{:#}", together.error());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
    EXPECT_NEAR(prog.fraction(), 1.0f, 1e-5f);
    const auto& f = fixture();
    ASSERT_EQ(together->phases.size(), f.phases.size());
    for (std::size_t k = 0; k < f.phases.size(); ++k) {
        grp::GroupRequest one = request();
        one.phases = {f.phases[k]};
        progress::Progress p;
        auto alone = grp::run(std::move(one), p);
        ASSERT_TRUE(alone);
        const auto& a = alone->phases.at(0);
        const auto& b = together->phases[k];
        EXPECT_EQ(b.phase, a.phase);
        EXPECT_EQ(b.note.substr(0, b.note.find('(')), a.note.substr(0, a.note.find('('))) << b.phase;
        ASSERT_EQ(b.propagated.size(), 1u);
        EXPECT_EQ(b.propagated[0].mask, a.propagated[0].mask) << b.phase;
    }
}

TEST(GroupRun, StagesOfOnePhaseAndNoSubjects) {
    // A stage's own message is soon replaced by what the loader, the registration or the
    // propagation report inside it, so a sampling thread on a busy machine can miss all three of a
    // one-phase run: the run is repeated until one is seen. Every sample of every run is checked.
    bool loading = false, registering = false, propagating = false;
    for (int attempt = 0; attempt < 25 && !(loading || registering || propagating); ++attempt) {
        grp::GroupRequest r = request();
        r.phases.resize(1);
        progress::Progress prog;
        std::atomic<bool> stop{false};
        std::mutex m;
        std::vector<std::pair<std::string, float>> seen;
        std::thread sampler([&] {
            while (!stop.load()) {
                std::string text = prog.get();  // the message first, then the fraction
                const float f = prog.fraction();
                {
                    std::lock_guard lock(m);
                    if (seen.empty() || seen.back().first != text || seen.back().second != f)
                        seen.emplace_back(text, f);
                }
                std::this_thread::yield();
            }
        });
        auto out = grp::run(std::move(r), prog);
        stop = true;
        sampler.join();
        ASSERT_TRUE(out);
        for (const auto& [text, f] : seen) {
            // A stage enters its range before it sets its message, and the fraction is read after
            // the message: it is at least the stage's start, but may already belong to a later stage.
            if (text == "Phase P1: loading (1/1)") {
                loading = true;
            } else if (text == "Phase P1: registering (1/1)") {
                registering = true;
                EXPECT_GE(f, 0.25f - 1e-6f);
            } else if (text == "Phase P1: propagating (1/1)" || text.starts_with("Propagating ")) {
                propagating = true;
                EXPECT_GE(f, 0.80f - 1e-6f) << text;
            }
        }
        EXPECT_NEAR(prog.fraction(), 1.0f, 1e-5f);
    }
    EXPECT_TRUE(loading || registering || propagating);

    // No subjects: every phase still gets a transform, nothing is propagated.
    grp::GroupRequest none = request();
    none.subjects.clear();
    none.phases.resize(2);
    progress::Progress p2;
    auto bare = grp::run(std::move(none), p2);
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->phases.size(), 2u);
    for (const auto& po : bare->phases) {
        EXPECT_TRUE(po.transform);
        EXPECT_TRUE(po.propagated.empty());
    }
    // Zero phases: an empty outcome.
    grp::GroupRequest zero = request();
    zero.phases.clear();
    progress::Progress p3;
    auto empty = grp::run(std::move(zero), p3);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->phases.empty());
}

// Phases that cannot be one 4D acquisition with the source: one on another frame of reference and
// one on a lattice of fewer slices, filed beside a sound phase. Each is registered and carried as
// asked, and its figures say what is odd about it; the sound phase says nothing of either.
TEST(GroupRun, APhaseOnAnotherFrameOrLatticeSaysSo) {
    const auto& f = fixture();
    testing::TempDir dir;
    const volume::Volume& base = *f.source;
    // Another scan of the phantom on a frame of its own, and one cut to its middle 70 slices.
    volume::Volume other_frame = base;
    other_frame.frame_of_reference_uid = dicom_export::new_uid();
    volume::Volume shorter = base;
    shorter.dims[2] = base.dims[2] - 10;
    shorter.origin = base.grid().position(0, 0, 5);
    shorter.voxels.assign(base.voxels.begin() + static_cast<std::ptrdiff_t>(5 * base.dims[0] * base.dims[1]),
                          base.voxels.begin() + static_cast<std::ptrdiff_t>(75 * base.dims[0] * base.dims[1]));
    shorter.update_range();
    std::vector<std::string> uids;
    for (const auto& [folder, v] : {std::pair{"frame", &other_frame}, std::pair{"short", &shorter}}) {
        loader::LoadedStudy s;
        s.volume = std::make_shared<const volume::Volume>(*v);
        s.meta.patient_name = "MOTION^PHANTOM";
        s.meta.patient_id = "QRV-4D";
        loader::SeriesInfo si;
        si.series_instance_uid = dicom_export::new_uid();
        si.study_instance_uid = dicom_export::new_uid();
        si.modality = "CT";
        s.series.push_back(si);
        ASSERT_TRUE(simulate::write_study(s, dir.path() / folder));
        uids.push_back(si.series_instance_uid);
    }
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    grp::GroupRequest r = request();
    r.phases.resize(1);  // P1, the source's own frame and lattice
    for (const auto& [label, uid] : {std::pair{"F", uids[0]}, std::pair{"S", uids[1]}})
        for (const auto& info : study->series)
            if (info.series_instance_uid == uid) r.phases.emplace_back(label, info);
    ASSERT_EQ(r.phases.size(), 3u);
    auto out = grp::run(std::move(r), p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    ASSERT_EQ(out->phases.size(), 3u);
    // The warnings of phase k that hold `text`.
    const auto holding = [&](std::size_t k, std::string_view text) {
        std::vector<std::string> got;
        for (const auto& w : out->phases[k].figures->warnings)
            if (w.find(text) != std::string::npos) got.push_back(w);
        return got;
    };
    for (const auto& po : out->phases) {
        ASSERT_TRUE(po.figures) << po.phase;
        // Each is still carried as asked.
        ASSERT_EQ(po.propagated.size(), 1u);
        EXPECT_GT(po.propagated[0].landed_voxels, 0u) << po.phase;
    }
    using Texts = std::vector<std::string>;
    EXPECT_EQ(holding(1, "frame of reference"),
              Texts{"phase F lies on another frame of reference than the source series"});
    EXPECT_EQ(holding(2, "lattice"), Texts{"phase S has another lattice (64×64×70) than phase P1 (64×64×80)"});
    EXPECT_EQ(holding(1, "lattice"), Texts{});
    EXPECT_EQ(holding(2, "frame of reference"), Texts{});
    EXPECT_EQ(holding(0, "phase "), Texts{});
}

// The source phase itself is carried through the identity: not registered, no figures to warn
// from, the contour landing as drawn; the outcome names the phase. The other phases register.
TEST(GroupRun, TheSourcePhaseIsCarriedUnregistered) {
    const auto& f = fixture();
    grp::GroupRequest r = request();
    r.phases.resize(3);
    r.source_uid = f.phases[0].second.series_instance_uid;  // P1 lies as the source does
    progress::Progress prog;
    auto out = grp::run(std::move(r), prog);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->source_phase, "P1");
    ASSERT_EQ(out->phases.size(), 3u);
    const auto& own = out->phases[0];
    EXPECT_EQ(own.note, grp::kSourcePhaseNote);
    EXPECT_FALSE(own.figures);
    ASSERT_EQ(own.propagated.size(), 1u);
    EXPECT_EQ(own.propagated[0].mask, f.gtv.mask);
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_TRUE(out->phases[k].figures) << k;
        EXPECT_NE(out->phases[k].note, grp::kSourcePhaseNote) << k;
    }
    // A source that is no phase of the group names none.
    progress::Progress p2;
    grp::GroupRequest other = request();
    other.phases.resize(1);
    auto none = grp::run(std::move(other), p2);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->source_phase, "");
}

// Each registration judges the pair by the Modalities the series state: the fixed image's from
// each phase, the moving one's from the settings or else from the source phase. A CT phase against
// a source stated as MR runs as mutual information, though both hold CT numbers by content.
TEST(GroupRun, ModalitiesComeFromTheSeries) {
    const auto& f = fixture();
    const std::string mi(registration::metric_label(registration::Metric::MutualInformation));
    const std::string ms(registration::metric_label(registration::Metric::MeanSquares));
    struct Case {
        const char* what;
        std::vector<std::string> phase_modality;  // of P1, P2, P3
        std::string settings_moving;
        bool source_is_p1;
        std::vector<std::string> metric;  // per phase; empty: not registered
    };
    const Case cases[] = {
        {"every series CT", {"CT", "CT", "CT"}, "", false, {ms, ms, ms}},
        {"one phase MR", {"CT", "MR", "CT"}, "", false, {ms, mi, ms}},
        {"the source named PT by the front end", {"CT", "CT", "CT"}, "PT", false, {mi, mi, mi}},
        {"the source phase MR", {"MR", "CT", "CT"}, "", true, {"", mi, mi}},
        {"no Modality stated: by content", {"", "", ""}, "", false, {ms, ms, ms}},
    };
    for (const auto& c : cases) {
        grp::GroupRequest r = request();
        r.phases.resize(3);
        for (std::size_t k = 0; k < 3; ++k) r.phases[k].second.modality = c.phase_modality[k];
        r.params.moving_modality = c.settings_moving;
        if (c.source_is_p1) r.source_uid = f.phases[0].second.series_instance_uid;
        progress::Progress p;
        auto out = grp::run(std::move(r), p);
        ASSERT_TRUE(out) << c.what << ": " << fmt::format("{:#}", out.error());
        ASSERT_EQ(out->phases.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& po = out->phases[k];
            EXPECT_EQ(po.figures ? po.figures->metric : std::string(), c.metric[k]) << c.what << " " << po.phase;
        }
    }
}

// Three phases of `base` 3 mm apart written into `dir`, the GTV drawn on the second, and read back.
Result<loader::LoadedStudy> three_phases_drawn_on_the_second(const fs::path& dir, const volume::Volume& base,
                                                             progress::Progress& p) {
    testing::write_4d(dir, base, {{0, 0, 0}, {0, 0, 3}, {0, 0, 6}}, {{}, {&testing::kGtv}, {}});
    return loader::load_directory(dir, p);
}

// The GTV carried from the drawn 50 % onto every phase and filed as a front end lands it: ROIs of
// each phase's structure set, or a new segmentation series per phase, each marked as a copy
// (carried from the source phase when `name_source`).
void propagate_gtv_and_land(loader::LoadedStudy& study, grp::Landing landing, bool name_source) {
    progress::Progress p;
    grp::StudyRun run;
    run.structures = {"GTV"};
    run.params = testing::quick_rigid();
    const auto out = grp::run_on_study(study, run, p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->source_label, "50%");
    const std::string from = name_source ? out->outcome.copied_from() : std::string();
    for (const auto& po : out->outcome.phases) {
        if (landing == grp::Landing::Segmentation) {
            auto series = po.seg_series("4D", from);
            ASSERT_TRUE(series) << po.phase;
            study.seg_series.push_back(std::move(*series));
        } else {
            ASSERT_TRUE(grp::land_items_as(study, po.series_uid, po.study_uid, po.grid, po.propagated,
                                           fmt::format("4D {}", po.phase), "GTV", from));
        }
    }
}

// Where a group propagation carries from: the pick, else the phase whose own series the structures
// are drawn on (the default reference first when several are), else the default reference.
TEST(GroupSource, ThePickThenTheContouredPhaseThenTheDefault) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    // GTV drawn on phases 2 and 3 only, the Marker on phase 3 only; no set on phase 1.
    const auto written = testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 6}},
                                           {{}, {&testing::kGtv}, {&testing::kGtv, &testing::kMarker}, {}});
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto phases = testing::phase_list(*study, written);
    using Names = std::vector<std::string>;
    struct Case {
        Names names;
        std::optional<std::size_t> picked, fallback;
        std::optional<std::size_t> phase;
        std::string how;
    };
    const Case cases[] = {
        {{"GTV"}, 3, 0, 3, "picked"},                    // the user's pick wins
        {{"GTV"}, std::nullopt, 0, 1, "drawn on"},       // the first phase carrying it
        {{"GTV"}, std::nullopt, 2, 2, "drawn on"},       // the default reference when it carries it
        {{"gtv"}, std::nullopt, 0, 1, "drawn on"},       // names compare as the lookup does
        {{"GTV", "Marker"}, std::nullopt, 0, 2, "drawn on"},  // every structure on one phase
        {{"Liver"}, std::nullopt, 0, 0, "default reference"},  // drawn on no phase
        {{}, std::nullopt, 3, 3, "default reference"},   // nothing named
        {{"Liver"}, std::nullopt, std::nullopt, std::nullopt, ""},
        {{"GTV"}, 9, 0, 1, "drawn on"},                  // a pick out of range counts as none
    };
    for (const auto& c : cases) {
        const auto got = grp::choose_source(*study, phases, c.names, c.picked, c.fallback);
        const std::string what = fmt::format("{} picked {} fallback {}", fmt::join(c.names, ","),
                                             c.picked ? int(*c.picked) : -1, c.fallback ? int(*c.fallback) : -1);
        ASSERT_EQ(got.has_value(), c.phase.has_value()) << what;
        if (!got) continue;
        EXPECT_EQ(got->phase, *c.phase) << what;
        EXPECT_EQ(got->how, c.how) << what;
    }
}

// The structures drawn on 50 % alone, carried onto every phase and landed there as each front end
// lands them (into a structure set on the first propagation, as segmentations on the second): the
// copies this program made never count as drawn, so the propagation's source and the motion run's
// default reference stay the drawn phase, fresh and after one and two propagations.
TEST(GroupSource, CopiesThisProgramLandedAreNeverTheDrawnPhase) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    const auto written = testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 2}},
                                           {{}, {}, {&testing::kGtv}, {}});
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    const auto& group = study->fourd_groups[0];
    const auto phases = testing::phase_list(*study, written);
    ASSERT_EQ(phases[2].first, "50%");
    // The source and the motion run's default reference, as every front end takes them.
    const auto from_the_drawn_phase = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto choice =
            grp::choose_source(*study, phases, {"GTV"}, std::nullopt, grp::phase_named(group, phases, {}));
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->phase, 2u) << phases[choice->phase].first;
        EXPECT_EQ(choice->how, "drawn on");
        EXPECT_EQ(workflow::motion::default_reference(*study, group, phases, {"GTV"}), 2u);
        // What a group listing shows before any structure is named, as the viewer's motion window
        // opens on it.
        EXPECT_EQ(workflow::motion::group_default_reference(*study, 0), std::optional<std::size_t>(2));
        // The series the server carries from when none is picked: the drawn phase's.
        const auto drawn = grp::drawn_source(*study, &group, phases, {"GTV"});
        ASSERT_TRUE(drawn);
        EXPECT_EQ(study->series[*drawn].series_instance_uid, phases[2].second.series_instance_uid);
        EXPECT_FALSE(grp::drawn_source(*study, &group, phases, {}));
        EXPECT_FALSE(grp::drawn_source(*study, &group, phases, {"GTV", "Liver"}));
        workflow::motion::StudyRun mr;
        mr.targets = {"GTV"};
        const auto q = workflow::motion::request_on_study(*study, mr);
        ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
        EXPECT_EQ(q->phases[q->reference].first, "50%");
    };
    from_the_drawn_phase("fresh");
    // Two propagations landed as structure sets, then one landed as segmentations.
    for (const bool as_segmentation : {false, false, true}) {
        propagate_gtv_and_land(*study, as_segmentation ? grp::Landing::Segmentation : grp::Landing::StructureSet,
                               false);
        from_the_drawn_phase(as_segmentation ? "after landing segmentations" : "after landing structure sets");
    }
}

// The copies written into files, as a user saves a study after a propagation, and the folder read
// again: a copy says it is one (a structure set's ROI in its ROI Generation Description, a
// segmentation's segment in its Segment Description), so the library and the command line (its
// `motion` reference and its `group` source) stay on the drawn 50 %, fresh and after one and two
// propagations, whichever way the copies land. The drawn set, which takes the source phase's own
// copy when the copies land as structure sets, is saved too.
TEST(GroupSource, CopiesSavedAndReadBackAreNeverTheDrawnPhase) {
    for (const grp::Landing landing : {grp::Landing::StructureSet, grp::Landing::Segmentation}) {
        const bool as_sets = landing == grp::Landing::StructureSet;
        SCOPED_TRACE(as_sets ? "landed as structure sets" : "landed as segmentations");
        testing::TempDir dir;
        const volume::Volume base = testing::motion_base();
        testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 2}},
                          {{}, {}, {&testing::kGtv}, {}});
        const fs::path saved = dir.path() / "saved";
        // Every structure set and segmentation of the study written anew into `saved`, the files
        // they were read from gone.
        const auto save = [&](const loader::LoadedStudy& study) {
            for (const auto& e : fs::recursive_directory_iterator(dir.path()))
                if (e.is_regular_file() && (e.path().filename().string().starts_with("RS_") ||
                                            e.path().filename().string().starts_with("SEG_")))
                    fs::remove(e.path());
            fs::create_directories(saved);
            const auto params = dicom_export::for_study(study);
            for (std::size_t i = 0; i < study.structure_sets.size(); ++i) {
                const auto& set = study.structure_sets[i];
                const dicom_export::Ctx ctx{set.study_instance_uid, set.frame_of_reference_uid, "20260101", "101010",
                                            params};
                dicom_export::ImageRef ref;
                ref.series_uid = set.referenced_series_uid;
                ref.study_uid = set.study_instance_uid;
                ASSERT_TRUE(dicom_export::write_object(
                    dicom_export::build_rtstruct(set, ctx, static_cast<int64_t>(10 + i), dicom_export::new_uid(), ref),
                    dicom_export::RTSTRUCT_STORAGE, saved / fmt::format("RS_{:02}.dcm", i)));
            }
            for (std::size_t i = 0; i < study.seg_series.size(); ++i) {
                const auto& series = study.seg_series[i];
                dicomseg::SegWriteParams p;
                p.study_uid = series.study_instance_uid;
                p.frame_of_reference_uid = series.grid.frame_of_reference_uid;
                p.content_date = "20260101";
                p.content_time = "101010";
                p.referenced_series_uid = series.referenced_series_uid;
                p.identity = params;
                p.series_number = static_cast<std::int64_t>(40 + i);
                ASSERT_TRUE(dicomseg::write(series, p, saved / fmt::format("SEG_{:02}.dcm", i)));
            }
        };
        const std::string dev = testing::quoted(testing::dev_exe()) + " ";
        const auto on_the_drawn_phase = [&](const loader::LoadedStudy& study, const char* when) {
            SCOPED_TRACE(when);
            const auto& group = study.fourd_groups.at(0);
            auto phases = workflow::phases_of(group, study.series);
            ASSERT_TRUE(phases);
            EXPECT_EQ(workflow::motion::group_default_reference(study, 0), std::optional<std::size_t>(2));
            const auto choice =
                grp::choose_source(study, *phases, {"GTV"}, std::nullopt, grp::phase_named(group, *phases, {}));
            ASSERT_TRUE(choice);
            EXPECT_EQ((*phases)[choice->phase].first, "50%");
            const auto motion = testing::run_command(
                dev + "motion " + testing::quoted(dir.path()) +
                " --targets GTV --models rigid --levels 1 --iterations 5 --samples 500 2>/dev/null");
            ASSERT_EQ(motion.status, 0) << motion.output;
            EXPECT_EQ(nlohmann::json::parse(motion.output)["reference_phase"], "50%");
            const auto group_run =
                testing::run_command(dev + "group " + testing::quoted(dir.path()) +
                                     " --structures GTV --levels 1 --iterations 5 --samples 500 2>/dev/null");
            ASSERT_EQ(group_run.status, 0) << group_run.output;
            const auto j = nlohmann::json::parse(group_run.output);
            EXPECT_EQ(j["source_phase"], "50%");
            EXPECT_EQ(j["source_chosen"], "drawn on");
        };
        progress::Progress p;
        auto study = loader::load_directory(dir.path(), p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        on_the_drawn_phase(*study, "fresh");
        for (const char* when : {"after one propagation", "after two propagations"}) {
            propagate_gtv_and_land(*study, landing, true);
            save(*study);
            study = loader::load_directory(dir.path(), p);
            ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
            // Every phase holds a GTV now, each read from a file; only the drawn one is no copy.
            std::size_t copies = 0, drawn = 0;
            const auto count = [&](const std::string& name, const std::string& mark) {
                if (!name.starts_with("GTV")) return;
                if (!rtstruct::is_copy_description(mark)) {
                    ++drawn;
                    return;
                }
                ++copies;
                EXPECT_EQ(mark, "Quorvia copy from phase 50%");
            };
            for (const auto& set : study->structure_sets)
                for (const auto& roi : set.rois) count(roi.name, roi.generation_description);
            for (const auto& series : study->seg_series)
                for (const auto& seg : series.segments) count(seg.name, seg.description);
            EXPECT_EQ(drawn, 1u);
            EXPECT_GE(copies, 4u);
            on_the_drawn_phase(*study, when);
        }
    }
}

// The one group request with its inputs as the front ends give them: a source resolved elsewhere
// (its image and structures given), one phase alone, and earlier transforms matched by series and
// never reused for the source phase.
TEST(GroupStudy, TakesAGivenSourceOnePhaseAndEarlierTransforms) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    progress::Progress p;
    auto study = three_phases_drawn_on_the_second(dir.path(), base, p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto phases = workflow::phases_of(study->fourd_groups.at(0), study->series);
    ASSERT_TRUE(phases);
    ASSERT_EQ(phases->size(), 3u);
    grp::StudyRun run;
    run.structures = {"GTV"};
    run.params = testing::quick_rigid();
    const auto first = grp::run_on_study(*study, run, p);
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    EXPECT_EQ(first->reused, 0u);

    // Given: the 0 % phase's image, a GTV drawn where 0 % holds it (not on the study), no name.
    grp::GivenSource given;
    given.series = (*phases)[0].second;
    given.label = "elsewhere";
    given.how = "given";
    given.image = std::make_shared<const volume::Volume>(base);
    given.structures = {workflow::select::Structure::from_roi(testing::ball_roi(testing::kGtv, {}, base.grid()))};
    struct Case {
        const char* what;
        bool give;
        std::optional<std::string> only;
        bool earlier;
        std::vector<std::string> phases;  // run
        std::vector<std::string> notes;   // per phase: the source's, "transform reused" or registered ("")
        std::string label;
        std::size_t reused;
    };
    const std::string src(grp::kSourcePhaseNote);
    const Case cases[] = {
        {"the study's rule, earlier transforms",
         false,
         std::nullopt,
         true,
         {"0%", "33%", "66%"},
         {"transform reused", src, "transform reused"},
         "33%",
         2},
        {"given", true, std::nullopt, false, {"0%", "33%", "66%"}, {src, "", ""}, "elsewhere", 0},
        {"given, one phase", true, "66%", false, {"66%"}, {""}, "elsewhere", 0},
        // The earlier transforms map each phase onto 33 %: onto the given source the 0 % phase,
        // which is the source, takes none.
        {"given, earlier transforms",
         true,
         std::nullopt,
         true,
         {"0%", "33%", "66%"},
         {src, "transform reused", "transform reused"},
         "elsewhere",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        grp::StudyRun r = run;
        if (c.give) r.given = given;
        r.only_phase = c.only;
        if (c.earlier)
            for (const auto& po : first->outcome.phases) r.earlier.push_back({po.series_uid, po.transform});
        const auto out = grp::run_on_study(*study, r, p);
        ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
        EXPECT_EQ(out->source_label, c.label);
        EXPECT_EQ(out->source.how, c.give ? "given" : "drawn on");
        EXPECT_EQ(out->reused, c.reused);
        EXPECT_EQ(out->outcome.source_uid, (c.give ? (*phases)[0] : (*phases)[1]).second.series_instance_uid);
        ASSERT_EQ(out->outcome.phases.size(), c.phases.size());
        for (std::size_t k = 0; k < c.phases.size(); ++k) {
            const auto& po = out->outcome.phases[k];
            EXPECT_EQ(po.phase, c.phases[k]);
            if (c.notes[k].empty())
                EXPECT_TRUE(po.figures) << po.phase << ": " << po.note;
            else
                EXPECT_EQ(po.note, c.notes[k]) << po.phase;
            ASSERT_EQ(po.propagated.size(), 1u);
            EXPECT_GT(po.propagated[0].landed_voxels, 0u);
        }
        // The group's notes come whatever the source.
        EXPECT_EQ(out->outcome.notes, first->outcome.notes);
    }
    grp::StudyRun gone = run;
    gone.only_phase = "99%";
    const auto refused = grp::run_on_study(*study, gone, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()),
              fmt::format("phase '99%' of {} has no series any more", study->fourd_groups[0].name));
}

// The run on a loaded study as every front end starts it: the source is the phase the structures
// are drawn on, carried unregistered; the others are registered onto it. Its refusals name what
// is missing.
TEST(GroupStudy, CarriesFromTheContouredPhaseAndNamesWhatIsMissing) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    progress::Progress p;
    auto study = three_phases_drawn_on_the_second(dir.path(), base, p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_FALSE(study->fourd_groups.empty());
    grp::StudyRun run;
    run.structures = {"GTV"};
    run.params = testing::quick_rigid();
    auto out = grp::run_on_study(*study, run, p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->source.how, "drawn on");
    EXPECT_EQ(out->source_label, "33%");
    EXPECT_EQ(out->outcome.source_phase, "33%");
    ASSERT_EQ(out->outcome.phases.size(), 3u);
    EXPECT_EQ(out->outcome.phases[1].note, grp::kSourcePhaseNote);
    for (std::size_t k : {0u, 2u}) {
        const auto& po = out->outcome.phases[k];
        ASSERT_TRUE(po.figures) << po.phase;
        ASSERT_EQ(po.propagated.size(), 1u);
        const auto c = motion::centroid_mm(po.propagated[0].mask, po.grid);
        ASSERT_TRUE(c);
        // Drawn where phase 2 holds it (3 mm up); carried to where each phase holds it.
        EXPECT_NEAR(c->z - testing::kGtv.centre.z, 3.0 * double(k), 1.0) << po.phase;
    }
    struct Case {
        std::size_t group;
        std::vector<std::string> structures;
        std::optional<std::string> source;
        std::string error;
    };
    const Case refusals[] = {
        {5, {"GTV"}, std::nullopt, "the study has no 4D group 6"},
        {0, {"GTV"}, "99%", "the group has no phase '99%'"},
        {0, {"Liver"}, std::nullopt, "'Liver' is not drawn on the source phase 0%"},
        {0, {"GTV"}, "66%", "'GTV' is not drawn on the source phase 66%"},
    };
    for (const auto& c : refusals) {
        grp::StudyRun r = run;
        r.group = c.group;
        r.structures = c.structures;
        r.source_phase = c.source;
        auto refused = grp::run_on_study(*study, r, p);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(fmt::format("{:#}", refused.error()), c.error);
    }
}

// What a front end watching the run sees: the job's fraction rises from loading the source to
// the end (it never falls back when the phases start), and a run cancelled before or while it
// works ends as cancelled, an outcome apart from a failure.
TEST(GroupStudy, ProgressRisesThroughTheRunAndACancelEndsCancelled) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 3}, {0, 0, 6}}, {{&testing::kGtv}, {}, {}});
    progress::Progress loading;
    auto study = loader::load_directory(dir.path(), loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    grp::StudyRun run;
    run.structures = {"GTV"};
    run.params = testing::quick_rigid();

    progress::Progress p;
    std::atomic<bool> over{false};
    float highest = 0.0f, worst_fall = 0.0f;
    std::size_t polls = 0;
    std::thread watcher([&] {
        while (!over.load()) {
            const float f = p.fraction();
            worst_fall = std::max(worst_fall, highest - f);
            highest = std::max(highest, f);
            ++polls;
            std::this_thread::yield();
        }
    });
    auto out = grp::run_on_study(*study, run, p);
    over.store(true);
    watcher.join();
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_GT(polls, 0u);
    EXPECT_LE(worst_fall, 0.01f) << "the fraction fell back by " << worst_fall << " after reaching " << highest;
    EXPECT_LE(p.fraction(), 1.0f);

    progress::Progress before;
    before.cancel();
    auto stopped = grp::run_on_study(*study, run, before);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(is_cancelled(stopped.error())) << fmt::format("{:#}", stopped.error());

    // A cancel once the phases are registering: repeated until one lands while the run works (on
    // a busy machine the run may end first).
    std::optional<Error> cancelled;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        progress::Progress job;
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            while (!done.load() && job.get().find("registering") == std::string::npos) std::this_thread::yield();
            job.cancel();
        });
        auto r = grp::run_on_study(*study, run, job);
        done.store(true);
        canceller.join();
        if (!r) cancelled = std::move(r.error());
    }
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(is_cancelled(*cancelled)) << fmt::format("{:#}", *cancelled);
}

}  // namespace
}  // namespace qrv
