// The one progress row of a running job: its fraction as a bar, its text and its Cancel button,
// in the order and the look of the place that draws it. Cancel goes through the job table: the
// click is recorded by the job's kind and the table asks every running job of that kind to stop at
// the end of the frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/model/job.hpp"
#include "app/widgets/rects.hpp"
#include "base/progress.hpp"

namespace qrv::app::widgets {

// The parts of a progress row, drawn in the order they are listed.
enum class JobPart : std::uint8_t {
    Device,    // "Running on: {}" (weak), only while the progress names a device
    Text,      // the progress text after the look's prefix
    Bar,       // the fraction, clamped to 0..1 (0 while it is unknown)
    Cancel,    // the "Cancel" button
    SameLine,  // the next part on the line of the one before
};

// The row most tools show: the device line, the bar across the line, the text, then Cancel.
inline constexpr std::array<JobPart, 4> kStackedRow{JobPart::Device, JobPart::Bar, JobPart::Text, JobPart::Cancel};
// One line of a tool window: the bar, Cancel beside it (where it stays while the text changes),
// then the text; and the same line for a run that cannot be stopped, without the button.
inline constexpr std::array<JobPart, 5> kLineRow{JobPart::Bar, JobPart::SameLine, JobPart::Cancel, JobPart::SameLine,
                                                 JobPart::Text};
inline constexpr std::array<JobPart, 3> kLineRowNoCancel{JobPart::Bar, JobPart::SameLine, JobPart::Text};

// How a progress row looks where it is drawn.
struct JobLook {
    std::span<const JobPart> parts = kStackedRow;
    // The bar's width in points (-1: the rest of the line) and whether it shows the fraction as a
    // percentage inside (else it is bare).
    float bar_width = -1.0f;
    bool percent = false;
    // What stands before the progress text ("Loading: "), the text while the progress says
    // nothing ("Working"; empty: nothing), and whether the text is weak.
    std::string_view prefix{};
    std::string_view idle = "Working";
    bool weak = false;
    // A small button that fits in a line of text, else a push button; its hover text (none when
    // empty).
    bool small_button = false;
    std::string_view tip{};
    // The names the bar's and the button's rectangles are noted under (nothing when empty), in
    // `rects` or, when that is null, in the installed record.
    std::string bar_name{};
    std::string cancel_name{};
    ItemRects* rects = nullptr;
};

// What a row shows of a progress: the device line (empty without a device), the bar's fill and
// the text.
struct JobLines {
    std::string device;
    float fill = 0.0f;
    std::string text;
};
JobLines job_lines(const progress::Progress& progress, const JobLook& look);

// Draws the row; true in the frame Cancel was clicked (the caller stops the job).
bool job_progress_row(const progress::Progress& progress, const JobLook& look);

// Draws the row of a job of the viewer's job table; a click on Cancel asks the table to stop the
// running jobs of `kind` at the end of the frame. True in the frame Cancel was clicked.
bool job_progress(CancelRequests& cancels, JobKind kind, const progress::Progress& progress, const JobLook& look = {});

}  // namespace qrv::app::widgets
