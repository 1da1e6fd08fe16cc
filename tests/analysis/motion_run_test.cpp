// The 4D motion run on a generated 10-phase 4D CT whose target moves ±5 mm along SI on a sine:
// trajectories against the truth, the ITV against the true union, the correlation with a
// surrogate, the per-phase lookup of contours on each phase's own series, and the validation.
#include <gtest/gtest.h>

#include "base/par.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/ranges.h>

#include "analysis/motion_run.hpp"
#include "analysis/motion_run_internal.hpp"
#include "masks/dicomseg.hpp"
#include "masks/morphology.hpp"
#include "motion_phantom.hpp"
#include "study/export_identity.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace wm = workflow::motion;
namespace sel = workflow::select;
using geometry::Vec3;
using motion::MotionModel;

const testing::Ball kNode{"Node", {-20, 30, -15}, 7.0, 0, {0, 255, 0}};

Vec3 truth(std::size_t k) { return {0, 0, 5.0 * std::sin(2.0 * std::numbers::pi * double(k) / 10.0)}; }

struct RunFixture {
    testing::TempDir dir;
    volume::Volume base;
    loader::LoadedStudy study;
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;
    std::optional<Result<wm::MotionOutcome>> outcome;
};

RunFixture& fixture() {
    static RunFixture* f = [] {
        auto* r = new RunFixture;
        r->base = testing::motion_base();
        std::vector<Vec3> shifts;
        std::vector<std::vector<const testing::Ball*>> drawn;
        for (std::size_t k = 0; k < 10; ++k) {
            shifts.push_back(truth(k));
            // The GTV is drawn on every phase, the node only on the reference phase.
            if (k == 0)
                drawn.push_back({&testing::kGtv, &testing::kMarker, &kNode});
            else
                drawn.push_back({&testing::kGtv});
        }
        const auto written = testing::write_4d(r->dir.path(), r->base, shifts, drawn);
        progress::Progress p;
        auto study = loader::load_directory(r->dir.path(), p);
        EXPECT_TRUE(study) << fmt::format("{:#}", study.error());
        r->study = std::move(*study);
        r->phases = testing::phase_list(r->study, written);

        wm::MotionRequest q;
        q.params = testing::quick_rigid();
        // A shift of a few millimetres of the textured phantom takes few steps: the tracks still land
        // within 0.3 mm of the truth.
        q.params.iterations = 40;
        q.title = "Run 1";
        q.workspace = "A";
        q.patient = "MOTION PHANTOM";
        q.group_name = "4DCT";
        q.study_uid = written.study_uid;
        q.phases = r->phases;
        const std::string& ref_uid = r->phases[0].second.series_instance_uid;
        for (const char* n : {"GTV", "Node"}) q.targets.push_back(*sel::find_drawn_on(r->study, n, ref_uid));
        q.contoured = wm::contoured_targets(r->study, {"GTV", "Node"}, r->phases);
        q.models = {MotionModel::Rigid, MotionModel::AsContoured};
        q.reference_structure = sel::find_drawn_on(r->study, "Marker", ref_uid);
        q.reference = 0;
        q.itv_margin_mm = 5;
        q.build_itv = true;
        q.keep_phase_segs = true;
        progress::Progress run;
        r->outcome = wm::run(std::move(q), run);
        EXPECT_NEAR(run.fraction(), 0.95f, 1e-4f);  // the assembly's stage opened last
        return r;
    }();
    return *f;
}

const motion::Track* track(const std::vector<motion::Track>& list, const std::string& name, MotionModel m) {
    for (const auto& t : list)
        if (t.name == name && t.model == m) return &t;
    return nullptr;
}

TEST(MotionRun, TenPhaseSineAgainstTheTruth) {
    auto& f = fixture();
    ASSERT_TRUE(*f.outcome) << fmt::format("{:#}", f.outcome->error());
    const wm::MotionOutcome& out = **f.outcome;
    const auto& rep = out.report;
    ASSERT_EQ(rep.phases.size(), 10u);
    EXPECT_EQ(rep.reference_phase, "0%");
    EXPECT_EQ(rep.reference_structure, std::optional<std::string>("Marker"));

    for (MotionModel m : {MotionModel::Rigid, MotionModel::AsContoured}) {
        const motion::Track* t = track(rep.tracks, "GTV", m);
        ASSERT_TRUE(t) << motion::label(m);
        const auto d = t->displacements();
        ASSERT_EQ(d.size(), 10u);
        for (std::size_t k = 0; k < 10; ++k) {
            EXPECT_LT((d[k] - truth(k)).length(), 1.0) << motion::label(m) << " phase " << k << " SI " << d[k].z;
            EXPECT_TRUE(t->samples[k].grey);
        }
        EXPECT_NEAR(t->peak_to_peak(), 10.0 * std::sin(0.4 * std::numbers::pi), 1.0);
    }
    // The node is drawn on the reference phase alone: no as-contoured track, and the report says so
    // for every other phase.
    EXPECT_TRUE(track(rep.tracks, "Node", MotionModel::Rigid));
    EXPECT_FALSE(track(rep.tracks, "Node", MotionModel::AsContoured));
    // The phantom moves by a pure shift, so the phases at one height of the sine hold the very same
    // images, and the report says so once per pair.
    ASSERT_EQ(rep.notes.size(), 14u) << fmt::format("{}", fmt::join(rep.notes, "\n"));
    EXPECT_EQ(rep.notes[0], "'Node' is not drawn on phase 10%'s own series: no as-contoured sample there");
    const char* const pairs[] = {"0%, 50%", "10%, 40%", "20%, 30%", "60%, 90%", "70%, 80%"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rep.notes[9 + i], fmt::format("phases {} hold the same images (identical pixel data): one series may "
                                                "be filed under 2 labels, and the motion between them reads as none",
                                                pairs[i]));

    // The surrogate moves with the target.
    bool found = false;
    for (const auto& c : rep.correlations)
        if (c.name == "GTV" && c.model == MotionModel::Rigid)
            for (const auto& a : c.axes)
                if (std::string_view(a.axis) == "SI") {
                    found = true;
                    EXPECT_GT(a.r, 0.99);
                }
    EXPECT_TRUE(found);

    // Nine global rigid registrations, each with the carried GTV's Dice against its own contour.
    ASSERT_EQ(rep.quality.size(), 9u);
    for (const auto& q : rep.quality) {
        EXPECT_TRUE(q.text.starts_with("MSD ")) << q.text;
        ASSERT_EQ(q.structure_dice.size(), 1u) << q.phase;
        EXPECT_EQ(q.structure_dice[0].first, "GTV");
        EXPECT_GT(q.structure_dice[0].second, 0.8);
    }

    // The ITV holds the true union of every phase's target.
    ASSERT_TRUE(out.itv_series);
    EXPECT_EQ(out.itv_series->label, "4D ITV - 4DCT");
    EXPECT_EQ(out.itv_series->series_uid, f.phases[0].second.series_instance_uid);
    const volume::Grid g = out.itv_series->grid;
    const wm::OutSeries::Segment* itv = nullptr;
    for (const auto& s : out.itv_series->segments)
        if (s.name == "ITV GTV +5mm (rigid)") itv = &s;
    ASSERT_TRUE(itv);
    std::size_t missing = 0, union_count = 0;
    std::vector<std::uint8_t> all(g.voxel_count(), 0);
    for (std::size_t k = 0; k < 10; ++k) {
        const auto m = testing::ball_mask(testing::kGtv, truth(k), g);
        for (std::size_t i = 0; i < m.size(); ++i) all[i] |= m[i];
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i]) {
            ++union_count;
            missing += itv->mask[i] ? 0 : 1;
        }
    EXPECT_GT(union_count, 0u);
    EXPECT_EQ(missing, 0u);
    bool named = false;
    for (const auto& r : rep.itvs)
        if (r.name == "ITV GTV +5mm (rigid)") {
            named = true;
            EXPECT_EQ(r.margin_mm, 5.0);
            EXPECT_GT(r.volume_cm3, static_cast<double>(union_count) * 0.027);
        }
    EXPECT_TRUE(named);

    // One series per phase but the reference, labelled by phase and group.
    ASSERT_EQ(out.phase_series.size(), 9u);
    EXPECT_EQ(out.phase_series[0].label, "4D 10% - 4DCT");
    EXPECT_EQ(out.phase_series[0].segments.front().name, "GTV (10%, rigid)");

    const std::string csv = rep.csv();
    EXPECT_NE(csv.find("\nNotes\n"), std::string::npos);
    EXPECT_NE(csv.find("GTV,Offset to Marker SI,mm,rigid,"), std::string::npos);
}

// The target alone moves (a Gaussian bump about it; the phantom around stands still), the GTV
// drawn on every phase where it truly lies. The global rigid fit follows the still body and reads
// almost nothing: it is named with its figures, in a run of it alone as beside the contoured
// model, and its ITV says it may be too small; the contoured model reads the motion and is not
// named. In the whole-phantom shift of the fixture no model is named.
TEST(MotionRun, AModelThatUnderReadsALocalMotionIsNamed) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    std::vector<simulate::SimParams> moves(5);
    std::vector<std::vector<const testing::Ball*>> drawn(5, {&testing::kGtv});
    for (std::size_t k = 0; k < moves.size(); ++k) {
        moves[k].bump_mm = {0, 0, 6.0 * std::sin(2.0 * std::numbers::pi * double(k) / 5.0)};
        moves[k].bump_centre_mm = testing::kGtv.centre;
        moves[k].sigma_mm = 14.0;
        moves[k].translation_mm = {};
    }
    // The contours follow the bump's value at the ball's centre, where it is largest.
    const auto written = testing::write_4d_moves(dir.path(), base, moves, {});
    testing::TempDir drawn_dir;
    std::vector<geometry::Vec3> at_centre;
    for (const auto& m : moves) at_centre.push_back(m.bump_mm);
    const auto contours = testing::write_4d(drawn_dir.path(), base, at_centre, drawn);
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    auto contoured_study = loader::load_directory(drawn_dir.path(), p);
    ASSERT_TRUE(study && contoured_study);
    const auto phases = testing::phase_list(*study, written);
    const auto contoured_phases = testing::phase_list(*contoured_study, contours);

    struct Case {
        std::vector<MotionModel> models;
        bool rigid_named;
    };
    for (const auto& c :
         {Case{{MotionModel::Rigid}, true}, Case{{MotionModel::Rigid, MotionModel::AsContoured}, true}}) {
        wm::MotionRequest q;
        q.params = testing::quick_rigid();
        q.group_name = "4DCT";
        q.study_uid = written.study_uid;
        q.phases = phases;
        q.targets = {*sel::find_drawn_on(*contoured_study, "GTV", contoured_phases[0].second.series_instance_uid)};
        // Each phase's own contour, taken as drawn on that phase.
        wm::ContouredTarget ct{"GTV", {}};
        for (const auto& [label, info] : contoured_phases)
            ct.per_phase.push_back(sel::find_drawn_on(*contoured_study, "GTV", info.series_instance_uid));
        q.contoured = {ct};
        q.models = c.models;
        q.build_itv = true;
        progress::Progress run;
        auto out = wm::run(std::move(q), run);
        ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
        const auto& rep = out->report;
        const std::string notes = fmt::format("{}", fmt::join(rep.notes, "\n"));
        const auto rigid = track(rep.tracks, "GTV", MotionModel::Rigid);
        ASSERT_TRUE(rigid);
        EXPECT_LT(rigid->peak_to_peak(), 2.0) << "the fixture no longer makes the global fit miss the target";
        EXPECT_TRUE(notes.find("the rigid model may under-read 'GTV': on ") != std::string::npos) << notes;
        EXPECT_TRUE(notes.find(" mm, the mean difference inside the target and its 5 mm margin falling from ") !=
                    std::string::npos)
            << notes;
        EXPECT_EQ(notes.find("the as contoured model may under-read"), std::string::npos) << notes;
        EXPECT_EQ(notes.find("the as contoured model reads almost no"), std::string::npos) << notes;
        if (c.models.size() == 2) {
            EXPECT_TRUE(notes.find("the rigid model reads almost no motion of 'GTV'") != std::string::npos ||
                        notes.find("the rigid model may under-read it") != std::string::npos)
                << notes;
        }
        // One ITV per model of the run, and each note once.
        EXPECT_EQ(rep.itvs.size(), c.models.size());
        for (const MotionModel m : c.models)
            EXPECT_EQ(std::count_if(rep.itvs.begin(), rep.itvs.end(),
                                    [&](const motion::ItvResult& i) { return i.model == m && i.target == "GTV"; }),
                      1)
                << motion::label(m);
        for (std::size_t i = 0; i < rep.notes.size(); ++i)
            for (std::size_t j = i + 1; j < rep.notes.size(); ++j) EXPECT_NE(rep.notes[i], rep.notes[j]);
        for (const auto& itv : rep.itvs) {
            EXPECT_EQ(!itv.warning.empty(), itv.model == MotionModel::Rigid) << motion::label(itv.model);
            if (itv.model == MotionModel::Rigid) {
                EXPECT_EQ(itv.warning,
                          "built from the rigid model, which may under-read 'GTV' (see the notes): the ITV may be too "
                          "small");
            }
        }
        const std::string csv = rep.csv();
        EXPECT_NE(csv.find(",ITV warning"), std::string::npos);
        EXPECT_NE(csv.find("which may under-read 'GTV'"), std::string::npos);
    }
    // The whole-phantom shift: nothing named, no ITV warned.
    auto& f = fixture();
    ASSERT_TRUE(*f.outcome);
    for (const auto& n : (*f.outcome)->report.notes) EXPECT_EQ(n.find("under-read"), std::string::npos) << n;
    for (const auto& itv : (*f.outcome)->report.itvs) EXPECT_TRUE(itv.warning.empty()) << itv.name;
    EXPECT_EQ((*f.outcome)->report.csv().find("ITV warning"), std::string::npos);
}

// A run's series filed into a study: a series of an earlier run with the same label in the same
// study is replaced where it stands; another label, or the same label in another study, is
// appended.
TEST(MotionRun, ASeriesOfARunAgainReplacesTheEarlierRunsOfTheSameLabel) {
    const volume::Grid grid{};
    auto series = [&](std::string label, std::string study, std::string segment) {
        auto s = dicomseg::SegSeries::make(std::move(label), grid, "1.2.3", std::move(study));
        s.segments.push_back(segmentation::Segmentation::from_mask(std::move(segment), {1, 2, 3}, {1, 1, 1}, {1}));
        return s;
    };
    std::vector<dicomseg::SegSeries> into;
    into.push_back(series("Mine", "1.1", "a"));
    into.push_back(series("4D ITV - G", "1.1", "ITV (rigid)"));
    into.push_back(series("4D 10% - G", "1.1", "GTV (10%, rigid)"));
    struct Case {
        const char* label;
        const char* study;
        bool replaced;
        std::size_t at;
    };
    for (const Case c :
         {Case{"4D ITV - G", "1.1", true, 1}, Case{"4D 10% - G", "1.1", true, 2}, Case{"4D ITV - G", "9.9", false, 3},
          Case{"4D ITV - H", "1.1", false, 4}, Case{"4D ITV - G", "1.1", true, 1}}) {
        const std::size_t before = into.size();
        const std::string segment = fmt::format("ITV {} {}", c.label, c.study);
        EXPECT_EQ(wm::file_series(into, series(c.label, c.study, segment)), c.replaced) << c.label << " " << c.study;
        EXPECT_EQ(into.size(), before + (c.replaced ? 0 : 1)) << c.label;
        ASSERT_LT(c.at, into.size());
        EXPECT_EQ(into[c.at].segments.at(0).name, segment) << c.label;
    }
    EXPECT_EQ(into[0].segments.at(0).name, "a");
}

TEST(MotionRunExt, OutputSeriesPassTheChecker) {
    auto& f = fixture();
    ASSERT_TRUE(*f.outcome);
    wm::MotionOutcome out = **f.outcome;
    ASSERT_TRUE(out.itv_series);
    const std::string study_uid = out.study_uid;
    std::vector<dicomseg::SegSeries> series;
    series.push_back(std::move(*out.itv_series).into_seg_series(study_uid));
    series.push_back(std::move(out.phase_series[3]).into_seg_series(study_uid));
    EXPECT_EQ(series[0].description, "4D ITV - 4DCT");
    EXPECT_EQ(series[0].segments.size(), 3u);  // GTV and Node under rigid, GTV as contoured
    EXPECT_EQ(series[0].study_instance_uid, study_uid);
    EXPECT_EQ(series[1].referenced_series_uid, f.phases[4].second.series_instance_uid);
    testing::TempDir dir;
    for (std::size_t i = 0; i < series.size(); ++i) {
        dicomseg::SegWriteParams p;
        p.study_uid = study_uid;
        p.frame_of_reference_uid = series[i].grid.frame_of_reference_uid;
        p.content_date = "20260101";
        p.content_time = "120000";
        p.identity = dicom_export::for_study(f.study);
        // The enhanced equipment module of a SEG needs these two; the study's defaults lack them.
        using dicom_export::ExportField;
        p.identity.fields.push_back(
            ExportField::of(DCM_DeviceSerialNumber, dicom_export::Vr::LO, "DeviceSerialNumber", "0"));
        p.identity.fields.push_back(
            ExportField::of(DCM_SoftwareVersions, dicom_export::Vr::LO, "SoftwareVersions", "1"));
        p.series_number = static_cast<std::int64_t>(300 + i);
        // Written without the image series reference: the writer's reference to a series draws a
        // checker error of its own (no per-frame source images), which is not this test's subject.
        const auto path = dir / fmt::format("seg{}.dcm", i);
        ASSERT_TRUE(dicomseg::write(series[i], p, path));
        EXPECT_EQ(testing::dciodvfy_lines(path, "Error"), std::vector<std::string>{}) << i;
        auto back = dicomseg::load(path);
        ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
        ASSERT_EQ(back->segments.size(), series[i].segments.size());
        for (std::size_t s = 0; s < series[i].segments.size(); ++s)
            EXPECT_EQ(back->segments[s].voxel_count(), series[i].segments[s].voxel_count());
    }
}

// The phases, and within each phase the local fits and their checks, run side by side: the report
// is the same with one worker as with the whole pool, and its records come in phase order, each
// phase's local fits in target order.
TEST(MotionRun, PhasesSideBySideGiveTheResultOfOneWorker) {
    const auto& f = fixture();
    wm::MotionRequest q;
    q.params = testing::quick_rigid();
    q.params.iterations = 40;
    q.phases = {f.phases[0], f.phases[2], f.phases[4], f.phases[6]};
    const std::string ref_uid = f.phases[0].second.series_instance_uid;
    q.targets = {*sel::find_drawn_on(f.study, "GTV", ref_uid), *sel::find_drawn_on(f.study, "Node", ref_uid)};
    q.models = {MotionModel::Rigid};
    q.local_rigid_margin_mm = wm::kDefaultLocalRigidMarginMm;
    q.reference = 0;
    const auto once = [&](int threads) {
        return par::with_threads(threads, [&] {
            progress::Progress p;
            return wm::run(q, p);
        });
    };
    const auto many = once(par::concurrency());
    const auto one = once(1);
    ASSERT_TRUE(many && one);
    ASSERT_EQ(many->report.quality.size(), 6u);
    ASSERT_EQ(one->report.quality.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        const auto& a = many->report.quality[k];
        const auto& b = one->report.quality[k];
        EXPECT_EQ(a.phase, q.phases[k / 2 + 1].first);
        EXPECT_EQ(a.target, std::optional<std::string>(k % 2 == 0 ? "GTV" : "Node")) << k;
        ASSERT_TRUE(a.metric && b.metric);
        EXPECT_EQ(a.metric->start, b.metric->start) << k;
        EXPECT_EQ(a.metric->end, b.metric->end) << k;
        EXPECT_EQ(a.metric->iterations, b.metric->iterations) << k;
        EXPECT_EQ(a.displacement_p95_mm, b.displacement_p95_mm) << k;
    }
    EXPECT_EQ(many->report.notes, one->report.notes);
    ASSERT_EQ(many->report.tracks.size(), 2u);
    ASSERT_EQ(one->report.tracks.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(many->report.tracks[t].samples[k].centroid, one->report.tracks[t].samples[k].centroid) << k;
}

// A cancel while the local fits of the phases run reaches the registrations inside them: the run
// ends cancelled, with nothing partial. The cancel comes once a fit's own text shows (on a busy
// machine the run may end first: it is repeated until one is cancelled).
TEST(MotionRun, ACancelReachesTheLocalFitsSideBySide) {
    const auto& f = fixture();
    wm::MotionRequest q;
    q.params = testing::quick_rigid();
    q.phases = {f.phases[0], f.phases[2], f.phases[4]};
    const std::string ref_uid = f.phases[0].second.series_instance_uid;
    q.targets = {*sel::find_drawn_on(f.study, "GTV", ref_uid), *sel::find_drawn_on(f.study, "Node", ref_uid)};
    q.models = {MotionModel::Rigid};
    q.local_rigid_margin_mm = wm::kDefaultLocalRigidMarginMm;
    std::optional<Error> cancelled;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        progress::Progress p;
        std::atomic<bool> stop{false};
        std::optional<std::chrono::steady_clock::time_point> at;
        std::thread watcher([&] {
            while (!stop.load()) {
                if (p.get().find("rigid fit of ") != std::string::npos) {
                    at = std::chrono::steady_clock::now();
                    p.cancel();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        auto out = wm::run(q, p);
        const auto end = std::chrono::steady_clock::now();
        stop = true;
        watcher.join();
        if (out) continue;
        cancelled = std::move(out.error());
        if (at)
            std::printf("cancelled %.0f ms after the cancel\n",
                        std::chrono::duration<double, std::milli>(end - *at).count());
    }
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind(), ErrorKind::Cancelled) << fmt::format("{:#}", *cancelled);
}

// The registrations judge each pair by the Modalities the series state: a reference phase stated
// as MR against CT phases runs as mutual information (with the note saying so), though every
// phase holds CT numbers by content; stated as CT, as mean squares.
TEST(MotionRun, ModalitiesComeFromTheSeries) {
    const auto& f = fixture();
    for (const char* reference : {"CT", "MR"}) {
        wm::MotionRequest q;
        q.params = testing::quick_rigid();
        q.params.iterations = 40;
        q.phases = {f.phases[0], f.phases[3]};
        q.phases[0].second.modality = reference;
        q.targets = {*sel::find_drawn_on(f.study, "GTV", f.phases[0].second.series_instance_uid)};
        q.models = {MotionModel::Rigid, MotionModel::Deformable};
        q.params.grid_spacing_mm = 40;
        progress::Progress p;
        auto out = wm::run(std::move(q), p);
        ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
        ASSERT_EQ(out->report.quality.size(), 2u);
        const std::string want(registration::metric_label(std::string_view(reference) == "CT"
                                                              ? registration::Metric::MeanSquares
                                                              : registration::Metric::MutualInformation));
        for (const auto& rec : out->report.quality) {
            ASSERT_TRUE(rec.metric) << reference;
            EXPECT_EQ(rec.metric->name, want) << reference << " " << motion::label(rec.model);
        }
    }
}

// The request on a loaded study as every front end starts it: the group's phases in order, the
// reference named or the default one, the targets as drawn on it; what is missing is named.
TEST(MotionRun, RequestOnAStudy) {
    const auto& f = fixture();
    ASSERT_FALSE(f.study.fourd_groups.empty());
    wm::StudyRun run;
    run.targets = {"GTV"};
    run.reference_structure = "Marker";
    auto q = wm::request_on_study(f.study, run);
    ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
    ASSERT_EQ(q->phases.size(), 10u);
    EXPECT_EQ(q->reference, 0u);
    EXPECT_EQ(q->title, fmt::format("{} (reference 0%)", f.study.fourd_groups[0].name));
    EXPECT_EQ(q->local_rigid_margin_mm, std::optional<double>(wm::kDefaultLocalRigidMarginMm));
    EXPECT_EQ(q->params.iterations, wm::motion_settings().iterations);
    // The target, then the reference structure, each as drawn on every phase's own series.
    ASSERT_EQ(q->contoured.size(), 2u);
    EXPECT_EQ(q->contoured[0].name, "GTV");
    EXPECT_EQ(q->contoured[1].name, "Marker");
    for (const auto& c : q->contoured) EXPECT_EQ(c.per_phase.size(), 10u) << c.name;
    ASSERT_TRUE(q->reference_structure);
    // A pick may name the set it is taken from; the set's label must match.
    const std::string& ref_uid = q->phases[0].second.series_instance_uid;
    const auto own_set = std::find_if(f.study.structure_sets.begin(), f.study.structure_sets.end(),
                                      [&](const auto& set) { return set.referenced_series_uid == ref_uid; });
    ASSERT_NE(own_set, f.study.structure_sets.end());
    const auto in_set = wm::structures_on_phases(f.study, q->phases, 0, {{"gtv", own_set->label}}, std::nullopt);
    ASSERT_TRUE(in_set) << fmt::format("{:#}", in_set.error());
    EXPECT_EQ(in_set->targets[0].name, "GTV");
    EXPECT_EQ(in_set->contoured[0].name, "GTV");
    const auto elsewhere = wm::structures_on_phases(f.study, q->phases, 0, {{"GTV", "no such set"}}, std::nullopt);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(fmt::format("{:#}", elsewhere.error()),
              "'GTV' is not drawn on the reference phase 0%, nor on any other series of the study in a set labelled "
              "'no such set'");
    // Or the very item listed: taken where it is drawn, refused with where that is on any other phase.
    const auto node = sel::find_entry(f.study, "Node");
    ASSERT_TRUE(node);
    const wm::StructurePick item{"Node", std::nullopt, node->source};
    const auto on_its_phase = wm::structures_on_phases(f.study, q->phases, 0, {item}, std::nullopt);
    ASSERT_TRUE(on_its_phase) << fmt::format("{:#}", on_its_phase.error());
    EXPECT_EQ(on_its_phase->targets[0].name, "Node");
    const auto on_another = wm::structures_on_phases(f.study, q->phases, 3, {item}, std::nullopt);
    ASSERT_FALSE(on_another);
    EXPECT_EQ(fmt::format("{:#}", on_another.error()),
              fmt::format("'Node' is not drawn on the reference phase {}: it is drawn on phase 0%; take that phase as "
                          "the reference",
                          q->phases[3].first));
    run.reference_phase = "30%";
    run.reference_structure.reset();
    q = wm::request_on_study(f.study, run);
    ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
    EXPECT_EQ(q->phases[q->reference].first, "30%");
    struct Case {
        std::size_t group;
        std::optional<std::string> phase;
        std::string target;
        std::string error;
    };
    const Case refusals[] = {
        {4, std::nullopt, "GTV", "the study has no 4D group 5"},
        {0, "55%", "GTV",
         "the group has no phase '55%'; the phases are 0%, 10%, 20%, 30%, 40%, 50%, 60%, 70%, 80%, 90%"},
        {0, "30%", "Node",
         "'Node' is not drawn on the reference phase 30%: it is drawn on phase 0%; take that phase as the reference"},
        {0, "30%", "Liver", "'Liver' is not drawn on the reference phase 30%, nor on any other series of the study"},
    };
    for (const auto& c : refusals) {
        wm::StudyRun r;
        r.group = c.group;
        r.reference_phase = c.phase;
        r.targets = {c.target};
        const auto refused = wm::request_on_study(f.study, r);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(fmt::format("{:#}", refused.error()), c.error);
    }
    // The phases read and the models kept, and what the request says it left out (the report's
    // last notes).
    const std::string group_name = f.study.fourd_groups[0].name;
    struct Kept {
        std::vector<std::string> phases;  // asked for; empty: every phase
        std::optional<std::string> reference;
        std::string target;
        std::vector<motion::MotionModel> models;
        std::vector<std::string> read;  // the phases read; empty: the refusal below
        std::vector<std::string> closing;
        std::vector<motion::MotionModel> kept_models;
        std::string refusal;
    };
    using M = motion::MotionModel;
    const Kept kept[] = {
        {{"10%", "nope"},
         std::nullopt,
         "GTV",
         {M::Rigid},
         {"0%", "10%"},
         {fmt::format("no phase 'nope' in the group {}: it was left out", group_name)},
         {M::Rigid},
         ""},
        {{"20%", "90%"}, "30%", "GTV", {M::Rigid}, {"20%", "30%", "90%"}, {}, {M::Rigid}, ""},
        {{"0%"}, std::nullopt, "GTV", {M::Rigid}, {}, {}, {}, "select at least one phase besides the reference"},
        {{},
         std::nullopt,
         "Node",
         {M::Rigid, M::AsContoured},
         {"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%"},
         {"the as contoured model was left out: no target is drawn on every phase read"},
         {M::Rigid},
         ""},
        {{},
         std::nullopt,
         "GTV",
         {M::Rigid, M::AsContoured},
         {"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%"},
         {},
         {M::Rigid, M::AsContoured},
         ""},
        {{},
         std::nullopt,
         "Node",
         {M::AsContoured},
         {},
         {},
         {},
         "the 'as contoured' model needs a target that every phase carries"},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(fmt::format("{} on {}", c.target, fmt::join(c.phases, ", ")));
        wm::StudyRun r;
        r.targets = {c.target};
        r.models = c.models;
        r.reference_phase = c.reference;
        if (!c.phases.empty()) r.phases = c.phases;
        const auto got = wm::request_on_study(f.study, r);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(fmt::format("{:#}", got.error()), c.refusal);
            continue;
        }
        ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
        std::vector<std::string> read;
        for (const auto& p : got->phases) read.push_back(p.first);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(got->phases[got->reference].first, c.reference.value_or("0%"));
        EXPECT_EQ(got->closing_notes, c.closing);
        EXPECT_EQ(got->models, c.kept_models);
    }

    // A structure set drawn on a series the folder lacks: named so, never laid on another series.
    auto lacking = f.study;
    ASSERT_FALSE(lacking.structure_sets.empty());
    auto lost = lacking.structure_sets.front();
    lost.referenced_series_uid = "1.2.826.0.1.3680043.2.1125.9.9.9";
    ASSERT_FALSE(lost.rois.empty());
    lost.rois.resize(1);
    lost.rois[0].name = "Lost";
    lacking.structure_sets.push_back(std::move(lost));
    wm::StudyRun r;
    r.targets = {"Lost"};
    const auto refused = wm::request_on_study(lacking, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()),
              "'Lost' is not drawn on the reference phase 0%: its set is drawn on the series "
              "1.2.826.0.1.3680043.2.1125.9.9.9, which the study does not hold; load that series beside the group, "
              "or draw it on a phase");
}

// Where a target's reading is checked: the voxels of the whole volume's ball dilation, in index
// order, with the reference's values there, wherever the mask lies (against the low faces, the high
// faces, inside, on a lattice with thick slices) and nothing for an empty mask.
TEST(MotionRunSteps, MissRegionIsTheWholeVolumesDilation) {
    struct Case {
        std::array<std::size_t, 3> dims;
        Vec3 sp;
        std::array<std::size_t, 3> centre;
        double radius_vox;  // of the ball marked, in voxels; < 0 marks nothing
    };
    const Case cases[] = {
        {{40, 36, 20}, {0.98, 0.98, 2.5}, {2, 1, 0}, 3.0}, {{40, 36, 20}, {0.98, 0.98, 2.5}, {38, 35, 19}, 2.5},
        {{40, 36, 20}, {1, 1, 1}, {20, 17, 9}, 4.0},       {{33, 41, 17}, {0.5, 3, 1.2}, {16, 20, 8}, 0.0},
        {{33, 41, 17}, {0.5, 3, 1.2}, {30, 3, 15}, 1.5},   {{24, 24, 12}, {1, 1, 1}, {12, 12, 6}, -1.0},
    };
    for (const Case& c : cases) {
        volume::Volume v;
        v.dims = c.dims;
        v.spacing = c.sp;
        v.voxels.resize(c.dims[0] * c.dims[1] * c.dims[2]);
        for (std::size_t i = 0; i < v.voxels.size(); ++i)
            v.voxels[i] = static_cast<std::int16_t>((i * 7919) % 2000 - 1000);
        std::vector<std::uint8_t> mask(v.voxels.size(), 0);
        for (std::size_t k = 0; k < c.dims[2]; ++k)
            for (std::size_t j = 0; j < c.dims[1]; ++j)
                for (std::size_t i = 0; i < c.dims[0]; ++i) {
                    const double d[3] = {double(i) - double(c.centre[0]), double(j) - double(c.centre[1]),
                                         double(k) - double(c.centre[2])};
                    if (c.radius_vox >= 0 && d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= c.radius_vox * c.radius_vox)
                        mask[(k * c.dims[1] + j) * c.dims[0] + i] = 1;
                }
        const auto whole = morphology::dilate_mm(mask, c.dims, {c.sp.x, c.sp.y, c.sp.z}, wm::steps::kMissRegionMm);
        ASSERT_TRUE(whole);
        std::vector<std::size_t> at;
        std::vector<float> ref;
        for (std::size_t i = 0; i < whole->size(); ++i)
            if ((*whole)[i]) {
                at.push_back(i);
                ref.push_back(static_cast<float>(v.real_value(v.voxels[i])));
            }
        const auto got = wm::steps::miss_region(mask, v);
        EXPECT_EQ(got.at, at) << c.centre[0] << ',' << c.centre[1] << ',' << c.centre[2];
        EXPECT_EQ(got.ref, ref) << c.centre[0] << ',' << c.centre[1] << ',' << c.centre[2];
        EXPECT_EQ(at.empty(), c.radius_vox < 0);
    }
}

TEST(MotionRun, ValidationInOrder) {
    const auto& f = fixture();
    auto base = [&] {
        wm::MotionRequest q;
        q.phases = f.phases;
        q.targets = {*sel::find_drawn_on(f.study, "GTV", f.phases[0].second.series_instance_uid)};
        q.models = {MotionModel::Rigid};
        return q;
    };
    struct Case {
        std::function<void(wm::MotionRequest&)> change;
        const char* error;
    };
    const Case cases[] = {
        {[](wm::MotionRequest& q) { q.phases.resize(1); }, "the group needs at least two phases"},
        {[](wm::MotionRequest& q) { q.reference = 10; }, "the reference must be one of the phases"},
        {[](wm::MotionRequest& q) { q.targets.clear(); }, "tick at least one target structure"},
        {[](wm::MotionRequest& q) { q.models.clear(); },
         "choose at least one model (rigid / deformable / as contoured)"},
        {[&](wm::MotionRequest& q) {
             q.models = {MotionModel::AsContoured};
             q.contoured = wm::contoured_targets(f.study, {"Node", "Marker"}, f.phases);
         },
         "the 'as contoured' model needs a target that every phase carries"},
        {[](wm::MotionRequest& q) {
             q.reference_structure = q.targets[0];
             q.reference_structure->geometry = sel::SegmentGeometry{};
         },
         "'GTV' cannot be both target and reference"},
    };
    for (const auto& c : cases) {
        wm::MotionRequest q = base();
        c.change(q);
        progress::Progress p;
        auto out = wm::run(std::move(q), p);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(fmt::format("{:#}", out.error()), c.error);
        EXPECT_EQ(p.get(), "");  // refused before any work
    }
    // Only the reference phase's own GTV counts for it; another series' never stands in.
    const auto c = wm::contoured_targets(f.study, {"Node"}, f.phases);
    ASSERT_EQ(c[0].per_phase.size(), 10u);
    EXPECT_TRUE(c[0].per_phase[0]);
    for (std::size_t k = 1; k < 10; ++k) EXPECT_FALSE(c[0].per_phase[k]) << k;
}

TEST(MotionRun, AsContouredAloneRegistersNothingAndCancelStops) {
    const auto& f = fixture();
    wm::MotionRequest q;
    q.phases = {f.phases[0], f.phases[2], f.phases[5]};
    const std::string ref_uid = f.phases[2].second.series_instance_uid;
    q.targets = {*sel::find_drawn_on(f.study, "GTV", ref_uid)};
    q.contoured = wm::contoured_targets(f.study, {"GTV"}, q.phases);
    q.models = {MotionModel::AsContoured};
    q.reference = 1;  // a phase other than the first
    progress::Progress p;
    auto out = wm::run(q, p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_TRUE(out->report.quality.empty());
    EXPECT_FALSE(out->itv_series);
    EXPECT_TRUE(out->phase_series.empty());
    ASSERT_EQ(out->report.tracks.size(), 1u);
    const auto d = out->report.tracks[0].displacements();
    EXPECT_LT((d[0] - (truth(0) - truth(2))).length(), 1.0);
    EXPECT_LT((d[2] - (truth(5) - truth(2))).length(), 1.0);
    EXPECT_EQ(out->report.csv().find("Registration quality"), std::string::npos);

    progress::Progress cancelled;
    cancelled.cancel();
    auto stopped = wm::run(q, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(fmt::format("{:#}", stopped.error()), "cancelled");
}

TEST(MotionRun, EveryProgressTextOfAPhaseNamesIt) {
    // A client polls the job's text: the loader's and the registration's own texts come with the
    // phase in front, and the prefix is gone once the phases are done.
    const auto& f = fixture();
    wm::MotionRequest q;
    q.params = testing::quick_rigid();
    q.phases = {f.phases[0], f.phases[3], f.phases[6]};
    const std::string ref_uid = f.phases[0].second.series_instance_uid;
    q.targets = {*sel::find_drawn_on(f.study, "GTV", ref_uid)};
    q.models = {MotionModel::Rigid};
    q.reference = 0;
    progress::Progress p;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<std::string> seen;
    std::thread sampler([&] {
        while (!stop.load()) {
            std::string text = p.get();
            {
                std::lock_guard lock(m);
                if (seen.empty() || seen.back() != text) seen.push_back(std::move(text));
            }
            std::this_thread::yield();
        }
    });
    auto out = wm::run(q, p);
    stop = true;
    sampler.join();
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    for (const auto& t : seen) EXPECT_TRUE(t.empty() || t.starts_with("Phase ") || t == "Assembling the report") << t;
    EXPECT_EQ(p.get(), "Assembling the report");

    // A run that stops in a phase leaves no prefix behind either.
    progress::Progress cancelled;
    cancelled.cancel();
    ASSERT_FALSE(wm::run(q, cancelled));
    cancelled.set("next");
    EXPECT_EQ(cancelled.get(), "next");
}

}  // namespace
}  // namespace qrv
