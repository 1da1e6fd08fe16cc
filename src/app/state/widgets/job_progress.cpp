/*
 * Turns a job's progress into the text and bar fill of a row, draws the parts in the order the
 * look lists them, and passes a click on Cancel on to the cancel requests. The progress is read
 * before anything is drawn, so the parts of one row work from a single set of values. The click is
 * also returned, so a caller without a job table can act on it.
 */
#include "app/state/widgets/job_progress.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>

#include "app/widgets/widgets.hpp"

namespace qrv::app::widgets {

JobLines job_lines(const progress::Progress& progress, const JobLook& look) {
    JobLines l;
    const std::string device = progress.device();
    if (!device.empty()) l.device = fmt::format("Running on: {}", device);
    const float f = progress.fraction();
    // The NaN test comes first because a NaN passes through clamp unchanged. A fraction of 1.3
    // fills the bar to 1.0.
    l.fill = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
    std::string said = progress.get();
    if (said.empty()) said = std::string(look.idle);
    l.text = fmt::format("{}{}", look.prefix, said);
    return l;
}

bool job_progress_row(const progress::Progress& progress, const JobLook& look) {
    const JobLines l = job_lines(progress, look);
    std::optional<RectScope> record;  // the look's own record, else the installed one
    if (look.rects != nullptr) record.emplace(*look.rects);
    // Stays false for a look that lists no Cancel part.
    bool clicked = false;
    for (const JobPart part : look.parts) {
        switch (part) {
            case JobPart::Device:
                if (!l.device.empty()) weak_text(l.device);
                break;
            case JobPart::Text:
                if (look.weak) {
                    weak_text(l.text);
                } else {
                    text(l.text);
                }
                break;
            case JobPart::Bar:
                progress_bar(l.fill, ImVec2(look.bar_width, 0.0f), look.percent ? nullptr : "", look.bar_name);
                break;
            case JobPart::Cancel:
                clicked = look.small_button ? small_tip_button("Cancel", look.tip, look.cancel_name)
                                            : tip_button("Cancel", look.tip, look.cancel_name);
                break;
            case JobPart::SameLine: ImGui::SameLine(); break;
        }
    }
    return clicked;
}

bool job_progress(CancelRequests& cancels, JobKind kind, const progress::Progress& progress, const JobLook& look) {
    const bool clicked = job_progress_row(progress, look);
    if (clicked) cancels.ask(kind);
    return clicked;
}

}  // namespace qrv::app::widgets
