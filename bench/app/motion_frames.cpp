// Cost of the motion windows per frame in the headless harness: the Motion results window with 20
// runs (10 phases × 12 tracks, a reference structure, ITVs and registration quality) and a
// comparison, against the same frames with the window closed; the Structure motion window with
// 200 candidates on the 10 phases of a 4D group, against the same frames closed; and one CSV
// export of a run with its comparison (text, bytes and the file written through a temporary
// sibling); and the frames of both windows while a run of the 4D CT works on the pool, against
// the same frames once it has finished. Prints one line per figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "analysis/motion_report.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/motion_results.hpp"
#include "app/windows/motion_win.hpp"
#include "base/fsio.hpp"
#include "masks/dicomseg.hpp"
#include "qrv-ui/harness.hpp"
#include "study/fourd.hpp"
#include "support/bench_ct.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using motion::MotionModel;

namespace {

// Builds one synthetic report from its number alone, so repeated calls need no patient data. The
// number shows in the title and in one value of each ITV; the tracks and quality entries are the
// same in every run.
motion::MotionReport run(int number) {
    motion::MotionReport r;
    r.title = fmt::format("#{} A · 4DCT · ref 0%", number);
    r.workspace = "A";
    r.patient = "DOE J";
    r.reference_phase = "0%";
    r.reference_structure = "Heart";
    // The phases must be filled before the first track is made, because the lambda below indexes
    // them from 0 to 9.
    for (int p = 0; p < 10; ++p) r.phases.push_back(fmt::format("{}%", p * 10));
    auto track = [&](std::string name, MotionModel m, double amp) {
        motion::Track t;
        t.name = std::move(name);
        t.model = m;
        for (int p = 0; p < 10; ++p) {
            motion::PhaseSample s;
            s.phase = r.phases[static_cast<std::size_t>(p)];
            // Ten steps of 0.6283 rad make one full turn, so the path closes after the last phase.
            // With amp 4, phase 0 gives y 0 and z 2, and phase 5 gives y near 0 and z near -2.
            s.centroid = {0.1 * p, amp * std::sin(p * 0.6283), 0.5 * amp * std::cos(p * 0.6283)};
            s.volume = 20.0 + p;
            t.samples.push_back(s);
        }
        return t;
    };
    const MotionModel models[3] = {MotionModel::Rigid, MotionModel::Deformable, MotionModel::AsContoured};
    for (int i = 0; i < 12; ++i) {
        // Three successive tracks share a name and differ in model: i = 4 gives GTV1, Deformable,
        // amplitude 7. The twelve tracks therefore cover GTV0 to GTV3.
        r.tracks.push_back(track(fmt::format("GTV{}", i / 3), models[i % 3], 3.0 + i));
        // Reads the name from the track just pushed, so it has to follow that push.
        r.itvs.push_back({r.tracks.back().name, fmt::format("ITV {}", i), 0.0, 30.0 + i + number, models[i % 3]});
    }
    for (const auto m : models) r.reference_tracks.push_back(track("Heart", m, 2.0));
    // Starts at 1 because phase 0 is the reference itself, which leaves nine quality entries for
    // ten phases.
    for (int p = 1; p < 10; ++p) {
        motion::RegQa q;
        q.phase = r.phases[static_cast<std::size_t>(p)];
        q.text = "MSD 1234.6 ▶ 56.8  (400 iters, 12.3 s)";
        q.image_dice = {0.7, 0.9};
        q.structure_dice = {{"GTV0", 0.85}, {"GTV1", 0.55}};
        r.quality.push_back(q);
    }
    return r;
}

// Returns the mean, not the median, over the frames, with the cost of the callback included. The
// callback runs ahead of every frame to set the window state that the frame is to be measured in.
template <class F>
double per_frame_ms(ui::Harness& h, int frames, F&& before) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        before();
        h.frame(1.0 / 60.0);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
}

// Needs at least one value, since it dereferences the minimum directly.
double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

// A workspace of 10 phase series of a 4D group with 20 segments drawn on each.
void fill_workspace(app::ViewerApp& a) {
    loader::LoadedStudy st;
    auto v = std::make_shared<volume::Volume>();
    v->dims = {32, 32, 16};
    v->spacing = {2.0, 2.0, 2.0};
    v->frame_of_reference_uid = "1.2.3";
    // One small volume stands for all ten phases: the phases differ in their series entries and
    // segment series, not in voxels.
    v->voxels.assign(32 * 32 * 16, 0);
    st.volume = v;
    fourd::FourDGroup g;
    g.name = "4DCT";
    g.study_uid = "9.1";
    for (int p = 0; p < 10; ++p) {
        loader::SeriesInfo s;
        s.series_instance_uid = fmt::format("1.{}", p);
        s.study_instance_uid = "9.1";
        s.modality = "CT";
        s.description = fmt::format("CT {}%", p * 10);
        st.series.push_back(s);
        g.members.push_back(fourd::member_for(s, static_cast<std::size_t>(p) + 1));
        auto ss = dicomseg::SegSeries::make(fmt::format("Phase {}", p), v->grid(), s.series_instance_uid, "9.1");
        // For one phase the 20 names are distinct, as 7 and 23 share no factor, but the set shifts
        // with the phase: phase 0 lacks Organ 2, 9 and 16, phase 1 lacks Organ 3, 10 and 17. Names
        // thus match across most phases without being the same list everywhere.
        for (int k = 0; k < 20; ++k)
            ss.segments.push_back(segmentation::Segmentation::from_mask(fmt::format("Organ {}", (k * 7 + p) % 23),
                                                                        {10, 200, 10}, {32, 32, 16},
                                                                        std::vector<std::uint8_t>(32 * 32 * 16, 0)));
        st.seg_series.push_back(std::move(ss));
    }
    st.fourd_groups.push_back(std::move(g));
    a.model.slots[0].study = std::move(st);
}

// Box segments "GTV" on every phase of the workspace's 4D group, following the breathing.
void phase_targets(app::ViewerApp& a) {
    auto& st = *a.model.slots[0].study;
    // Throws when the study has no group, so the caller checks that first. The reference stays
    // valid below because only the segment series grow.
    const auto& g = st.fourd_groups.at(0);
    const auto grid = st.volume->grid();
    const auto d = st.volume->dims;
    const auto phases = g.phase_members();
    for (std::size_t i = 0; i < phases.size(); ++i) {
        auto ss =
            dicomseg::SegSeries::make(fmt::format("Phase {}", i), grid, g.members[phases[i]].series_uid, g.study_uid);
        std::vector<std::uint8_t> mask(d[0] * d[1] * d[2], 0);
        // A triangle wave: for ten phases it runs 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, and the box moves
        // two voxels in y per unit, 10 at most.
        const std::size_t dy = i < phases.size() / 2 ? i : phases.size() - i;
        // The box is 40 x 40 x 8 voxels. For ten phases it fits a volume of at least 40 columns,
        // 60 rows and 8 slices; the indices are unsigned and are not clamped here.
        for (std::size_t z = d[2] / 2 - 4; z < d[2] / 2 + 4; ++z)
            for (std::size_t y = d[1] / 2 - 20 + 2 * dy; y < d[1] / 2 + 20 + 2 * dy; ++y)
                for (std::size_t x = d[0] / 2 - 20; x < d[0] / 2 + 20; ++x) mask[x + d[0] * (y + d[1] * z)] = 1;
        ss.segments.push_back(segmentation::Segmentation::from_mask("GTV", {10, 200, 10}, d, std::move(mask)));
        st.seg_series.push_back(std::move(ss));
    }
}

// The median frame of both motion windows while a rigid run of every phase works on the pool,
// and the median of the same frames after it finished.
void frames_while_running(std::vector<motion::MotionReport> runs) {
    const auto dir = qrv_bench::ensure_4d_folder(10, 60);
    ui::Harness h;
    h.start(dir);
    if (!h.settle(600.0) || !h.app().model.slots[0].study || h.app().model.slots[0].study->fourd_groups.empty()) {
        std::printf("frames during a run: the 4D CT did not load as a group\n");
        return;
    }
    auto& a = h.app();
    auto& m = a.features.windows.motion;
    phase_targets(a);
    // The runs have to be in place before the first frame with the results window open, as
    // keep_open selects indices 19 and 3 and so counts on 20 runs.
    m.runs = std::move(runs);
    app::motion_win::open_motion_dialog(a, 0, 0);
    h.frame();
    if (!m.dialog) {
        std::printf("frames during a run: the window did not open\n");
        return;
    }
    // This reference holds only while the dialog exists; nothing in this function resets it.
    auto& d = *m.dialog;
    // Leaves one target, the rigid model and every phase, so the work on the pool is a plain rigid
    // run.
    std::fill(d.every_phase_targets.begin(), d.every_phase_targets.end(), false);
    if (!d.every_phase_targets.empty()) d.every_phase_targets[0] = true;
    d.deformable = false;
    d.local_rigid = false;
    std::fill(d.phases.begin(), d.phases.end(), true);
    auto keep_open = [&] {
        m.results_open = true;
        m.selected = 19;
        m.compared = 3;
    };
    keep_open();
    h.frame();
    // Passes the request directly instead of clicking in the window. The job is looked up right
    // after, with no frame in between.
    app::motion_win::motion_requests(a, app::motion_win::BodyRequests{std::nullopt, true, false, false, false}, true);
    if (!a.model.jobs[qrv::app::motion_win::kMotionJob]) {
        std::printf("frames during a run: Analyse did not start (%s)\n", d.message ? d.message->c_str() : "");
        return;
    }
    std::vector<double> busy, idle;
    // The job is known to be present here, so at least one busy sample is taken and the median has
    // input.
    while (a.model.jobs[qrv::app::motion_win::kMotionJob]) {
        const auto t0 = std::chrono::steady_clock::now();
        keep_open();
        h.frame(1.0 / 60.0);
        // The sample is taken before the pause, so the 2 ms sleep is not part of the figure.
        busy.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ::usleep(2000);
    }
    // Takes as many idle frames as busy ones but no fewer than 100: a run of 40 frames is compared
    // with 100, one of 350 with 350. The pause is kept so that both loops have the same pace.
    for (std::size_t i = 0; i < std::max<std::size_t>(busy.size(), 100); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        keep_open();
        h.frame(1.0 / 60.0);
        idle.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ::usleep(2000);
    }
    const double b = qrv::bench::median(busy), i = qrv::bench::median(idle);
    std::printf(
        "both motion windows while a rigid run of 10 phases works on the pool: %.3f ms per frame (median of "
        "%zu), idle %.3f ms: %.2fx (target <= 1.2x)\n",
        b, busy.size(), i, b / i);
}

}  // namespace

int main() {
    // The process id keeps simultaneous runs apart. The two variables are set before the first
    // harness exists, so that whatever reads them later finds this folder and not the user's own.
    const fs::path home = fs::temp_directory_path() / fmt::format("qrv-bench-motion-{}", ::getpid());
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // Declared outside the block so the reports outlive the first harness, which is destroyed
    // before the second one starts.
    std::vector<motion::MotionReport> runs;
    {
        ui::Harness h;
        h.start();
        auto& a = h.app();
        auto& m = a.features.windows.motion;
        for (int i = 1; i <= 20; ++i) m.runs.push_back(run(i));
        constexpr int kFrames = 200;
        std::vector<double> open, closed;
        // Closed and open frames alternate, so a slow drift of the machine touches both. The
        // figure for each is the lowest of five means, and the two may come from different rounds.
        for (int round = 0; round < 5; ++round) {
            closed.push_back(per_frame_ms(h, kFrames, [&] { m.results_open = false; }));
            open.push_back(per_frame_ms(h, kFrames, [&] {
                m.results_open = true;
                // Indices count from 0: this is run #20, compared with run #4.
                m.selected = 19;
                m.compared = 3;
            }));
        }
        std::printf(
            "results window, 20 runs (10 phases x 12 tracks) and a comparison: %.3f ms per frame "
            "(closed: %.3f ms, window alone %.3f ms)\n",
            best(open), best(closed), best(open) - best(closed));

        const fs::path out = home / "motion.csv";
        fs::create_directories(home);
        std::vector<double> exports;
        for (int i = 0; i < 20; ++i) {
            // The time covers building the text, encoding it and writing the file, all on the
            // calling thread.
            const auto t0 = std::chrono::steady_clock::now();
            const auto bytes = motion::csv_file_bytes(app::motion_results::export_text(m.runs, 19, true, 3));
            if (!fsio::write_atomic(out, bytes)) std::printf("export failed\n");
            exports.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("CSV export of a run and its comparison: %.3f ms\n", best(exports));

        // Closed first, so that the results window adds nothing to the motion window's frames.
        m.results_open = false;
        fill_workspace(a);
        std::vector<double> win, idle;
        for (int round = 0; round < 5; ++round) {
            idle.push_back(per_frame_ms(h, kFrames, [&] { m.dialog.reset(); }));
            win.push_back(per_frame_ms(h, kFrames, [&] {
                // Opens the dialog on the first frame of each round only, as the idle frames
                // before it reset it. One opening is therefore spread over the 200 frames of the
                // mean. The open round comes last, which leaves the dialog there for the candidate
                // count printed below.
                if (!m.dialog) app::motion_win::open_motion_dialog(a, 0, 0);
            }));
        }
        std::printf(
            "motion window, 200 candidates on 10 phases: %.3f ms per frame (closed: %.3f ms, window alone "
            "%.3f ms; %zu candidates)\n",
            best(win), best(idle), best(win) - best(idle), m.dialog ? m.dialog->targets.size() : 0);
        runs = m.runs;
    }
    frames_while_running(std::move(runs));
    // With an error code the removal does not throw, so a failed cleanup leaves the exit status at
    // 0.
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
