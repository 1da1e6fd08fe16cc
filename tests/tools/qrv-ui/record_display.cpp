/*
 * Lets a script take snapshots and recordings by writing the same viewer state the dialogs use,
 * then polling that state for the outcome. An arming command returns at once; the matching wait
 * command answers Waiting until the pending request or the recording is gone, then prints the
 * message left behind. Arming clears the earlier message first, so a later wait does not report an
 * older result.
 */
#include "qrv-ui/record_display.hpp"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/record/record.hpp"

namespace qrv::ui {

namespace {

// "A" gives row 0 and "D" row 3; lower case and longer words throw.
std::size_t row_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return static_cast<std::size_t>(s[0] - 'A');
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// Flushed per line so that a program reading the output through a pipe gets each answer at once,
// not when the buffer fills.
void print(const nlohmann::ordered_json& j) {
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

// Needs at least one word. A known command with the wrong number of words falls through to NotMine
// instead of throwing.
DisplayStep record_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    namespace dp = app::dispatch;
    const std::string& c = w[0];
    // Without a shell the scale is 1, so points and pixels are the same.
    const float ppp = a.shell ? a.shell->pixels_per_point() : 1.0f;
    if (c == "row" && w.size() == 2) {
        const auto r = dp::region(dp::ImgWhat{false, row_of(w[1])}, a.frame.row_rects);
        print({{"row", r ? nlohmann::ordered_json(*r) : nlohmann::ordered_json()}, {"ppp", ppp}});
        return DisplayStep::Done;
    }
    if (c == "snapshot" && w.size() == 5) {
        const auto r = dp::region(dp::ImgWhat{false, row_of(w[1])}, a.frame.row_rects);
        if (!r) throw std::runtime_error("that row is not on screen");
        // The layout rectangle is in points, while the request holds pixels, so it is scaled by
        // the display's factor here.
        const auto px = dp::pixel_rect(*r, ppp);
        dp::PendingSnapshot req;
        req.x = px[0];
        req.y = px[1];
        req.width = px[2];
        req.height = px[3];
        req.dpi = static_cast<std::uint32_t>(std::stoul(w[2]));
        req.format = w[3] == "jpg" ? 1 : 0;
        req.path = w[4];
        a.features.dialogs.pending_snapshot = std::move(req);
        a.features.dialogs.snapshot_message.reset();
        return DisplayStep::Done;
    }
    if (c == "wait-snapshot") {
        if (a.features.dialogs.pending_snapshot) return DisplayStep::Waiting;
        print({{"snapshot_message", opt(a.features.dialogs.snapshot_message)}});
        return DisplayStep::Done;
    }
    if (c == "record" && w.size() == 3) {
        app::record::Recording armed;
        armed.format = w[1] == "pngs" ? app::record::RecFormat::PngFrames : app::record::RecFormat::Gif;
        armed.path = w[2];
        armed.limit = a.features.playback.rec.record_limit;
        a.features.playback.rec.record_message.reset();
        a.features.playback.rec.recording = std::move(armed);
        a.features.playback.play.capture_waiting = false;
        return DisplayStep::Done;
    }
    if (c == "wait-record") {
        if (a.features.playback.rec.recording) return DisplayStep::Waiting;
        print({{"record_message", opt(a.features.playback.rec.record_message)}});
        return DisplayStep::Done;
    }
    return DisplayStep::NotMine;
}

}  // namespace qrv::ui
