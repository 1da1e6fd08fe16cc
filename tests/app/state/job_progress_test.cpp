// The progress row of a running job: its lines as a table of progresses and looks, the parts in
// the order and on the lines a look asks for, the rectangles it notes, and a Cancel click that is
// recorded by the job's kind (the job itself is asked by the job table, not by the row).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "app/state/widgets/job_progress.hpp"
#include "app/support/gui_context.hpp"

namespace qrv::app::testing {
namespace {

// Kinds of this test's own, as features name theirs.
constexpr JobKind kExportKind{.rank = 30, .name = "Export", .writes_files = true};
constexpr JobKind kDvhKind{.rank = 140, .name = "DVH"};
constexpr JobKind kDrrKind{.rank = 180, .name = "DRR"};

using widgets::JobLook;
using widgets::JobPart;

TEST(JobProgress, Lines) {
    const struct {
        std::string device, message;
        float fraction;
        JobLook look;
        std::string running;
        float fill;
        std::string text;
    } cases[] = {
        {"", "", 0.5f, {}, "", 0.5f, "Working"},
        {"CPU (8 threads)", "Loading", -0.5f, {}, "Running on: CPU (8 threads)", 0.0f, "Loading"},
        {"GPU", "", 1.5f, {}, "Running on: GPU", 1.0f, "Working"},
        {"", "", std::numeric_limits<float>::quiet_NaN(), {}, "", 0.0f, "Working"},
        {"", "", 0.25f, {.idle = {}}, "", 0.25f, ""},
        {"", "3 of 9 files", 0.3f, {.prefix = "Loading: "}, "", 0.3f, "Loading: 3 of 9 files"},
        {"", "", 0.3f, {.prefix = "Copy to each phase: ", .idle = {}}, "", 0.3f, "Copy to each phase: "},
    };
    for (const auto& c : cases) {
        progress::Progress p;
        if (!c.device.empty()) p.set_device(c.device);
        p.report(c.message, c.fraction);
        const auto l = widgets::job_lines(p, c.look);
        EXPECT_EQ(l.device, c.running) << c.text;
        EXPECT_FLOAT_EQ(l.fill, c.fill) << c.fraction;
        EXPECT_EQ(l.text, c.text);
    }
}

// The bar and the button are noted under the look's names; a stacked row puts the button under
// the bar, a row with `SameLine` beside it, and a bar of a given width keeps it.
TEST(JobProgress, PartsFollowTheLook) {
    using P = JobPart;
    static constexpr std::array<P, 3> kInline{P::Bar, P::SameLine, P::Cancel};
    const struct {
        const char* what;
        JobLook look;
        bool beside;
        float bar_width;
    } cases[] = {
        {"stacked", {}, false, 0.0f},
        {"inline", {.parts = kInline, .bar_width = 120.0f, .percent = true, .small_button = true}, true, 120.0f},
    };
    for (const auto& c : cases) {
        Gui gui;
        widgets::ItemRects rects;
        JobLook look = c.look;
        look.bar_name = "bar";
        look.cancel_name = "cancel";
        look.rects = &rects;
        progress::Progress p;
        p.report("half", 0.5f);
        gui.frame([&] { (void)widgets::job_progress_row(p, look); });
        ASSERT_TRUE(rects.contains("bar") && rects.contains("cancel")) << c.what;
        const auto bar = rects.at("bar"), cancel = rects.at("cancel");
        if (c.beside) {
            EXPECT_GT(cancel[0], bar[2]) << c.what;
            EXPECT_LT(cancel[1], bar[3]) << c.what;
        } else {
            EXPECT_GE(cancel[1], bar[3]) << c.what;
        }
        if (c.bar_width > 0.0f) {
            EXPECT_NEAR(bar[2] - bar[0], c.bar_width, 1.0f) << c.what;
        }
    }
}

// The row records its bar and its button into the look's record when it names one, else into the
// installed record; the installed record is the same again after the row, and unnamed parts are
// recorded nowhere.
TEST(JobProgress, RectanglesGoToTheLooksRecordOrTheInstalledOne) {
    Gui gui;
    progress::Progress p;
    const struct {
        const char* what;
        bool own_record;
        const char* bar_name;
        const char* cancel_name;
    } cases[] = {
        {"installed record", false, "bar", "cancel"},
        {"the look's record", true, "bar", "cancel"},
        {"bar only", false, "bar", ""},
        {"no names", true, "", ""},
    };
    for (const auto& c : cases) {
        widgets::ItemRects installed, own;
        gui.frame([&] {
            const widgets::RectScope scope(installed);
            (void)widgets::job_progress_row(
                p, {.bar_name = c.bar_name, .cancel_name = c.cancel_name, .rects = c.own_record ? &own : nullptr});
            EXPECT_EQ(widgets::rect_sink(), &installed) << c.what;
        });
        const widgets::ItemRects& got = c.own_record ? own : installed;
        const widgets::ItemRects& other = c.own_record ? installed : own;
        EXPECT_EQ(got.size(), (*c.bar_name ? 1u : 0u) + (*c.cancel_name ? 1u : 0u)) << c.what;
        EXPECT_EQ(got.contains("bar"), *c.bar_name != '\0') << c.what;
        EXPECT_EQ(got.contains("cancel"), *c.cancel_name != '\0') << c.what;
        EXPECT_TRUE(other.empty()) << c.what;
    }
}

// A click on Cancel returns true and records the kind, no other; the progress is not cancelled by
// the row. A row without Cancel records nothing.
TEST(JobProgress, CancelIsRecordedByKind) {
    Gui gui;
    widgets::ItemRects rects;
    CancelRequests cancels;
    progress::Progress p;
    bool clicked = false;
    auto draw = [&] {
        clicked |= widgets::job_progress(cancels, kDvhKind, p, {.cancel_name = "cancel", .rects = &rects});
    };
    gui.frame(draw);
    ASSERT_TRUE(rects.contains("cancel"));
    gui.point_at(rects.at("cancel"));
    gui.frame(draw);
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(cancels.empty());
    gui.press(true);
    gui.frame(draw);
    gui.press(false);
    gui.frame(draw);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(cancels.asked(kDvhKind));
    EXPECT_FALSE(cancels.asked(kDrrKind));
    EXPECT_FALSE(p.cancelled());

    static constexpr std::array<JobPart, 2> kNoCancel{JobPart::Bar, JobPart::Text};
    CancelRequests none;
    rects.clear();
    auto bare = [&] { (void)widgets::job_progress(none, kExportKind, p, {.parts = kNoCancel, .rects = &rects}); };
    gui.frame(bare);
    gui.press(true);
    gui.frame(bare);
    gui.press(false);
    gui.frame(bare);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qrv::app::testing
