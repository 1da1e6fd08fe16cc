// The recording and snapshot steps in real frames of the harness: one picture per step of the run,
// none lost or doubled, the end of a cycle, the frame limit, another ▶ and "⏹ Stop and save"; the
// snapshot's screenshot in the second frame after arming, a rectangle that left the window, and
// the written file.
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "app/frame/contexts.hpp"
#include "app/frame/module_contexts.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/record/capture.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/playback/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {
namespace {

using play::EndMode;
using play::PlayTarget;
using play::RunKind;

// Fixture for the recorder and snapshot tests. It loads a phantom volume into slot 0 and replaces
// the screenshot source with one that paints the current slice number into the picture. A stored
// frame's first byte therefore names the step it was taken at, and whole recordings can be
// compared as lists of slice numbers.
class RecordCaptureTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        h.app().start_load(0, phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(h.app().model.slots[0].has_volume());
        // Number of slices along the third axis, which the tests use as the length of a full run
        // through slot 0, view 0.
        count = h.app().model.slots[0].study->volume->dims[2];
        // Every screenshot is filled with the axial slice shown when it was taken, so each stored
        // frame says which step it shows.
        h.shell.shooter = [this] {
            // Only the red byte of each pixel carries the slice; the other three stay 255. The
            // slice is cast to eight bits, so slice 256 would read as 0, which is why the run test
            // first asserts fewer than 256 slices.
            const ImVec2 d = ImGui::GetIO().DisplaySize;
            const int w = static_cast<int>(d.x), hh = static_cast<int>(d.y);
            Screenshot s{w, hh, std::vector<std::uint8_t>(std::size_t(w) * hh * 4, 255)};
            const auto v = static_cast<std::uint8_t>(h.app().model.slots[0].views[0].slice);
            for (std::size_t i = 0; i < s.rgba.size(); i += 4) s.rgba[i] = v;
            return s;
        };
        h.frame();
    }
    play::PlayState& ps() { return h.app().features.playback.play; }
    record::Recorder& rec() { return h.app().features.playback.rec; }
    // Arms the recorder as a user would through the file dialog. The answer is queued before
    // arm_recording runs because the recording must exist as soon as that call returns. A GIF
    // takes a file path, the other format a folder, and both lie inside the test's temporary
    // directory.
    void arm(record::RecFormat format, std::uint32_t limit = 600) {
        rec().record_format = format;
        rec().record_limit = limit;
        if (format == record::RecFormat::Gif)
            h.shell.path_answers.push_back(tmp.path() / "run.gif");
        else
            h.shell.folder_answers.push_back(tmp.path() / "frames");
        record::arm_recording(recording_context(h.app()));
        ASSERT_TRUE(rec().recording);
    }
    // Frames until the recording has ended (by time on the injected clock, at most `seconds`),
    // the slices its frames showed, read from what was stored before the writer ran.
    std::vector<int> run_until_done(double seconds = 30.0) {
        // The list is rebuilt before each frame because the recording, with its frames, is gone
        // once it ends. What is returned is the state just before the ending frame. With the
        // default 30 seconds and steps of 0.05 the loop gives up after about 600 frames, so
        // callers still have to check that the recording ended.
        std::vector<int> shown;
        for (double t = 0; t < seconds && rec().recording; t += 0.05) {
            const auto& r = *rec().recording;
            shown.clear();
            for (const auto& f : r.frames) shown.push_back(f.rgba[0]);
            h.frame(0.05);
        }
        return shown;
    }
    std::size_t count = 0;
};

// Slices a looping run shows until it is back at its start, which is not repeated. With 10 slices,
// start 0 and step 4 this gives 0, 4, 8, 2, 6; with step 3 it visits all ten slices before
// returning to 0. The start must be below count, otherwise the remainder can never equal it and
// the loop does not end.
std::vector<int> expected_loop(std::size_t count, std::size_t start, std::size_t step) {
    std::vector<int> out;
    std::size_t s = start;
    do {
        out.push_back(static_cast<int>(s));
        s = (s + step) % count;
    } while (s != start);
    return out;
}

TEST_F(RecordCaptureTest, LoopBounceStepsAndOnceKeepOneFramePerStep) {
    // Ten slices keep the start at slice 5 in range and give the bounce list a middle; the upper
    // bound keeps slice numbers distinct in one byte.
    ASSERT_GE(count, 10u);
    ASSERT_LT(count, 256u);
    struct Case {
        const char* name;
        EndMode mode;
        std::size_t start;
        std::uint32_t step;
        std::vector<int> want;
    };
    std::vector<int> bounce;
    for (std::size_t i = 0; i < count; ++i) bounce.push_back(int(i));
    // The way back leaves out both end slices: with 10 slices the list is 0 to 9, then 8 down to
    // 1, 18 frames in all. Slice 0 would already open the next cycle. Stopping at 1 also keeps the
    // unsigned index from wrapping below zero.
    for (std::size_t i = count - 2; i >= 1; --i) bounce.push_back(int(i));
    std::vector<int> once;
    for (std::size_t i = 0; i < count; ++i) once.push_back(int(i));
    const std::vector<Case> cases = {
        {"loop from 0", EndMode::Loop, 0, 1, expected_loop(count, 0, 1)},
        {"loop from 5", EndMode::Loop, 5, 1, expected_loop(count, 5, 1)},
        {"every 3rd", EndMode::Loop, 0, 3, expected_loop(count, 0, 3)},
        {"every 4th", EndMode::Loop, 0, 4, expected_loop(count, 0, 4)},
        {"bounce", EndMode::Bounce, 0, 1, bounce},
        {"once", EndMode::Once, 0, 1, once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ps().end_mode = c.mode;
        ps().slice_step = c.step;
        h.app().model.slots[0].views[0].slice = c.start;
        arm(record::RecFormat::Gif);
        // Both counters run on across the cases, so each case compares differences from its own
        // start.
        const int shots_before = h.shell.screenshot_requests;
        const auto steps_before = ps().frames_shown;
        play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
        const auto shown = run_until_done();
        ASSERT_FALSE(rec().recording);
        // Comparing the whole list catches a lost, doubled or reordered picture, which a
        // comparison of lengths alone could miss.
        EXPECT_EQ(shown, c.want);
        ASSERT_TRUE(rec().record_message);
        EXPECT_EQ(*rec().record_message,
                  fmt::format("{} frames written to {}", c.want.size(), (tmp.path() / "run.gif").string()));
        // Exactly one screenshot per step shown (the first picture shows the starting slice).
        EXPECT_EQ(std::uint64_t(h.shell.screenshot_requests - shots_before), ps().frames_shown - steps_before + 1);
        // The run may or may not outlast its recording, depending on the end mode, so it is
        // stopped only if it still exists. The next case then starts with no run in progress.
        if (ps().run) play::stop(play::playing(h.app()));
        h.frame();
    }
}

TEST_F(RecordCaptureTest, LimitAnotherRunAndCancelEndTheRecording) {
    ps().end_mode = EndMode::Loop;
    ps().slice_step = 1;
    h.app().model.slots[0].views[0].slice = 0;
    // The limit of 3 has to cut the run short before its cycle is complete, since the message
    // expected below gives the limit as the reason.
    arm(record::RecFormat::PngFrames, 3);
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    run_until_done();
    EXPECT_EQ(rec().record_message,
              fmt::format("3 frames written to {} (the frame limit was reached)", (tmp.path() / "frames").string()));
    // File numbers start at 1 and are padded to four digits, so three frames end at frame_0003.
    EXPECT_TRUE(fs::exists(tmp.path() / "frames" / "frame_0003.png"));
    EXPECT_FALSE(fs::exists(tmp.path() / "frames" / "frame_0004.png"));
    play::stop(play::playing(h.app()));
    h.frame();

    // ▶ on another pane ends the recording and writes what was taken.
    arm(record::RecFormat::Gif);
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    for (int i = 0; i < 8; ++i) h.frame(0.05);
    ASSERT_TRUE(rec().recording);
    // The count is copied now because the recording no longer exists after the switch. The message
    // must later give the same number, so the frame in which the other pane takes over may not add
    // a picture.
    const auto taken = rec().recording->frames.size();
    ASSERT_GT(taken, 0u);
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 2}, h.shell.clock);
    h.frame(0.05);
    ASSERT_FALSE(rec().recording);
    EXPECT_EQ(rec().record_message, fmt::format("{} frames written to {}", taken, (tmp.path() / "run.gif").string()));
    play::stop(play::playing(h.app()));
    h.frame();

    // "⏹ Stop and save" while armed.
    arm(record::RecFormat::Gif);
    h.frame();
    record::finish_recording(recording_context(h.app()), false);
    EXPECT_EQ(rec().record_message, "Recording cancelled before a run started.");

    // The run ends before its first picture arrives.
    arm(record::RecFormat::Gif);
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    // A tiny time step starts the run and leaves its first picture requested but not yet
    // delivered, which the waiting flag confirms.
    h.frame(1e-4);
    ASSERT_TRUE(rec().recording);
    ASSERT_TRUE(rec().recording->waiting);
    play::stop(play::playing(h.app()));
    h.shell.shot_ready.reset();  // the picture never comes
    h.frame(1e-4);
    EXPECT_FALSE(rec().recording);
    EXPECT_EQ(rec().record_message, "Nothing was recorded: the run ended first.");
    // The play state has a waiting flag of its own, and it must be cleared as well even though no
    // picture came.
    EXPECT_FALSE(ps().capture_waiting);
}

// Without a dialog program "⏺ Record" asks the in-app browser; its answer, frames later, arms the
// recorder, which then takes the next run.
TEST_F(RecordCaptureTest, TheInAppBrowsersLaterAnswerArmsTheRecorder) {
    // The arm helper does not fit here, because it expects a recording as soon as arm_recording
    // returns. On this path the call only opens the browser, and the recording appears after Save
    // is clicked.
    h.shell.no_dialog_service = true;
    rec().record_format = record::RecFormat::Gif;
    record::arm_recording(recording_context(h.app()));
    auto& picker = h.app().features.picker;
    ASSERT_TRUE(picker.browser);
    EXPECT_EQ(picker.browser->title, "Save the recording");
    EXPECT_FALSE(rec().recording);
    picker.browser->navigate(tmp.path());
    // The browser has to be drawn once before its button can be clicked, since the position of
    // "Save" is looked up among its rectangles.
    h.frame();
    ASSERT_TRUE(picker.browser);
    click_on(h, picker.browser->rects.at("Save"));
    EXPECT_FALSE(picker.browser);
    ASSERT_TRUE(rec().recording);
    EXPECT_EQ(rec().recording->state, record::RecState::Armed);
    // The test types no file name, so playback.gif is the name the browser offers by itself.
    EXPECT_EQ(rec().recording->path, tmp.path() / "playback.gif");

    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    for (int i = 0; i < 8; ++i) h.frame(0.05);
    ASSERT_TRUE(rec().recording);
    EXPECT_EQ(rec().recording->state, record::RecState::Running);
    const auto taken = rec().recording->frames.size();
    ASSERT_GT(taken, 0u);
    // Finishing during a run writes at once: the message and the file are checked with no further
    // frame in between.
    record::finish_recording(recording_context(h.app()), false);
    EXPECT_EQ(rec().record_message,
              fmt::format("{} frames written to {}", taken, (tmp.path() / "playback.gif").string()));
    EXPECT_TRUE(fs::exists(tmp.path() / "playback.gif"));
}

TEST_F(RecordCaptureTest, SnapshotTakesTheSecondFramesScreenshot) {
    const fs::path file = tmp.path() / "view_A.png";
    // Places the request straight into the dialog state, without going through a file dialog. The
    // tests then step the frames by hand: the first only counts down, the second asks for the
    // screenshot, and the third receives it and clears the request.
    auto arm_snapshot = [&](std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t hh) {
        dispatch::PendingSnapshot r;
        r.path = file;
        r.x = x;
        r.y = y;
        r.width = w;
        r.height = hh;
        r.dpi = 96;
        h.app().features.dialogs.pending_snapshot = r;
    };
    arm_snapshot(10, 20, 30, 40);
    const int before = h.shell.screenshot_requests;
    h.frame();  // counts down
    EXPECT_EQ(h.shell.screenshot_requests, before);
    h.frame();  // sends the command
    EXPECT_EQ(h.shell.screenshot_requests, before + 1);
    ASSERT_TRUE(h.app().features.dialogs.pending_snapshot);
    h.frame();  // the picture arrives
    EXPECT_FALSE(h.app().features.dialogs.pending_snapshot);
    EXPECT_EQ(h.app().features.dialogs.snapshot_message, fmt::format("30 × 40 pixels written to {}", file.string()));
    EXPECT_TRUE(fs::exists(file));
    // The window is gone by then: "Error" tells a failure; a success leaves the screen as it is.
    EXPECT_FALSE(h.app().model.notice);
    EXPECT_FALSE(h.app().model.status);

    // A width of 1u << 20 is 1,048,576 pixels, far wider than the window, so the rectangle cannot
    // lie inside the picture. Three frames carry the request through to its result, as above.
    arm_snapshot(0, 0, 1u << 20, 10);
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.app().features.dialogs.snapshot_message,
              "The row moved out from under the picture before it was taken; nothing was written.");
    EXPECT_EQ(h.app().model.status, h.app().features.dialogs.snapshot_message);

    // A folder under the chosen name: the error names the path.
    fs::create_directories(tmp.path() / "taken.png");
    arm_snapshot(0, 0, 8, 8);
    // The helper fills in the usual file, so the path is replaced before any frame has run.
    h.app().features.dialogs.pending_snapshot->path = tmp.path() / "taken.png";
    for (int i = 0; i < 3; ++i) h.frame();
    ASSERT_TRUE(h.app().features.dialogs.snapshot_message);
    // Only the start of the message is compared, up to and including the path; whatever reason
    // follows is left open.
    EXPECT_TRUE(h.app().features.dialogs.snapshot_message->starts_with("Could not write the image: write " +
                                                                       (tmp.path() / "taken.png").string()))
        << *h.app().features.dialogs.snapshot_message;
    EXPECT_EQ(h.app().model.status, h.app().features.dialogs.snapshot_message);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

TEST_F(RecordCaptureTest, SectionRowsShowTheRecordersState) {
    std::string drawn;
    // Draws the recording row inside each frame while ImGui's log collects its text. The buffer
    // must be copied before LogFinish, which clears it. Each frame overwrites the copy, so drawn
    // holds the text of the latest frame only.
    h.sections = [&](ViewerApp& a) {
        ImGui::LogToBuffer();
        record::recording_row(recording_context(a));
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    };
    h.frame();
    EXPECT_NE(drawn.find("Save a run"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Record"), std::string::npos) << drawn;
    arm(record::RecFormat::Gif);
    h.frame();
    EXPECT_NE(drawn.find("armed - press"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Stop and save"), std::string::npos) << drawn;
    play::toggle_play(play::playing(h.app()), PlayTarget{RunKind::Slices, 0, 0}, h.shell.clock);
    for (int i = 0; i < 4; ++i) h.frame(0.05);
    ASSERT_TRUE(rec().recording);
    // The count is read after the frame but compared with text drawn during it, so the two agree
    // only if no picture is stored after the row has been drawn.
    EXPECT_NE(drawn.find(fmt::format("{} frames · ", rec().recording->frames.size())), std::string::npos) << drawn;
    record::finish_recording(recording_context(h.app()), false);
    // Finishing sets the message at once, but the row shows it only when it is drawn again.
    h.frame();
    ASSERT_TRUE(rec().record_message);
    EXPECT_NE(drawn.find(*rec().record_message), std::string::npos) << drawn;
}

}  // namespace
}  // namespace qrv::app::testing
