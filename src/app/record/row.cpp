// The recording rows at the end of the Playback section: the format and frame limit while no
// recording exists, "⏺ Record" / "⏹ Stop and save" with the state, and the last result.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <imgui.h>

#include "app/playback/play.hpp"
#include "app/playback/sections_internal.hpp"
#include "app/record/capture.hpp"
#include "app/state/playback/state.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::record {

// Draws the rows and reports clicks through the callback, which runs in the middle of drawing. A
// click on stop can therefore remove the recording before the lines below it are drawn, and
// nothing from the recording may be kept across the call.
void recording_controls(Recorder& r, widgets::ItemRects& rects, const std::function<void(RowClick)>& on_click) {
    const widgets::RectScope scope(rects);
    const widgets::ItemNames names("record.");
    ImGui::PushID("recording");
    widgets::text("Save a run");
    // Taken once so that the disabled block is closed under the same condition that opened it.
    // Format and limit are locked while a recording exists, because it took its own copies when it
    // was armed.
    const bool idle = !r.recording;
    if (!idle) ImGui::BeginDisabled();
    widgets::text("As");
    ImGui::SameLine();
    if (widgets::chip("GIF", r.record_format == RecFormat::Gif, "gif")) r.record_format = RecFormat::Gif;
    widgets::tip(
        "One animated GIF at the run's own frame rate, looping. Written here, with no other program involved - which "
        "is also why it is 256 colours a frame and large for a long run.");
    ImGui::SameLine();
    if (widgets::chip("PNG frames", r.record_format == RecFormat::PngFrames, "png_frames"))
        r.record_format = RecFormat::PngFrames;
    widgets::tip(
        "One PNG per frame, numbered, in a folder of their own. Full colour and lossless, and what a video tool wants "
        "as input: ffmpeg, a video editor or a slide program will turn them into a film.");
    widgets::text("At most");
    ImGui::SameLine();
    const std::uint32_t lo = 1, hi = 5000;
    ImGui::SetNextItemWidth(120.0f);
    ImGui::DragScalar("##record_limit", ImGuiDataType_U32, &r.record_limit, 10.0f, &lo, &hi, "%u frames",
                      ImGuiSliderFlags_AlwaysClamp);
    widgets::tip(
        "Every frame is held in memory until the run ends, so a loop that never stops would fill it. The recording "
        "ends by itself here.");
    // The slider clamps what is entered through it, but not a value that was already outside the
    // range. Here a stored 0 becomes 1 and 9000 becomes 5000.
    r.record_limit = std::clamp(r.record_limit, lo, hi);
    if (!idle) ImGui::EndDisabled();

    if (r.recording) {
        const bool clicked =
            widgets::tip_button("⏹ Stop and save", "End the recording now and write what has been taken", "stop");
        if (clicked) on_click(RowClick::Stop);
    } else {
        const bool clicked = widgets::tip_button(
            "⏺ Record",
            "Arm the recorder: you are asked where the file goes, and then the next run you start with ▶ is taken, "
            "frame by frame, from the pane that ▶ belongs to. It ends by itself after one full cycle.",
            "record");
        if (clicked) on_click(RowClick::Record);
    }
    // Tested again rather than reusing the earlier flag, since the click above may have ended the
    // recording.
    if (r.recording) {
        ImGui::SameLine();
        if (r.recording->state == RecState::Armed) {
            widgets::weak_text("armed - press ▶ to start the run it takes");
        } else {
            std::uint64_t bytes = 0;
            // Four bytes per pixel, widened to 64 bits before multiplying so that large frames
            // cannot overflow. A frame of 800 by 600 counts 1,920,000 bytes, and 100 of them
            // 192,000,000.
            for (const auto& f : r.recording->frames) bytes += std::uint64_t(f.width) * std::uint64_t(f.height) * 4;
            widgets::weak_text(fmt::format("{} frames · {}", r.recording->frames.size(), play::size_text(bytes)));
        }
    }
    // The last result stays visible until a new recording is armed or another result replaces it.
    if (r.record_message) widgets::weak_text(*r.record_message);
    ImGui::PopID();
}

}  // namespace qrv::app::record
