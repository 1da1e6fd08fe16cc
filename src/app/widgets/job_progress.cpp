/*
 * Draws a job's progress as a row of parts, in the order its look lists them. `job_lines` turns
 * the progress into ready strings and a bar fill without drawing, `job_progress_row` draws them
 * and reports a click on Cancel, and `job_progress` passes that click on as a request for the
 * job's kind.
 */
#include "app/widgets/job_progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::widgets {

namespace {

// A record handed over in the look takes precedence over the installed one.
void note_as(const JobLook& look, const std::string& name) {
    if (name.empty()) return;
    if (look.rects != nullptr) {
        note(*look.rects, name);
    } else {
        note(name);
    }
}

}  // namespace

JobLines job_lines(const progress::Progress& progress, const JobLook& look) {
    JobLines l;
    const std::string device = progress.device();
    if (!device.empty()) l.device = fmt::format("Running on: {}", device);
    const float f = progress.fraction();
    // NaN needs its own case because `clamp` would pass it through; other values are held to the
    // bar's range, so 1.4 becomes 1.
    l.fill = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
    std::string said = progress.get();
    // The idle text replaces only an empty message; the prefix goes before either.
    if (said.empty()) said = std::string(look.idle);
    l.text = fmt::format("{}{}", look.prefix, said);
    return l;
}

bool job_progress_row(const progress::Progress& progress, const JobLook& look) {
    const JobLines l = job_lines(progress, look);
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
                // A null overlay makes ImGui print its percentage, while an empty string leaves
                // the bar blank.
                ImGui::ProgressBar(l.fill, ImVec2(look.bar_width, 0.0f), look.percent ? nullptr : "");
                note_as(look, look.bar_name);
                break;
            case JobPart::Cancel:
                clicked = look.small_button ? ImGui::SmallButton(glyphs::map("Cancel").c_str())
                                            : ImGui::Button(glyphs::map("Cancel").c_str());
                // The hover text and the note both refer to the item drawn last, so nothing may be
                // drawn between them and the button.
                if (!look.tip.empty()) tip(look.tip);
                note_as(look, look.cancel_name);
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
