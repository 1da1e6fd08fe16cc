#include "qrv-ui/playback_display.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/frame/contexts.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"

namespace qrv::ui {

namespace {

namespace play = app::play;

int ws_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

int pane_of(const std::string& s) {
    if (s == "axial") return 0;
    if (s == "sagittal") return 1;
    if (s == "coronal") return 2;
    throw std::runtime_error(fmt::format("not a plane view: {}", s));
}

// The steps still to print and the step count last seen, of the `watch` line being run.
struct Watch {
    int left = 0;
    std::uint64_t seen = 0;
    bool started = false;  // a run was seen: its end ends the watch
    std::chrono::steady_clock::time_point until;  // how long a run that has not begun is waited for
};
std::optional<Watch> watching;

}  // namespace

DisplayStep playback_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    auto& ps = a.features.playback.play;
    const std::string& c = w[0];
    if (c == "play" && w.size() == 3) {
        const int ws = ws_of(w[1]), pane = pane_of(w[2]);
        ps.run_origin = play::RunOrigin{ws, static_cast<std::uint8_t>(pane)};
        play::toggle_play(play::playing(a), play::PlayTarget{play::RunKind::Slices, ws, pane},
                          a.shell ? a.shell->now() : 0.0);
        return DisplayStep::Done;
    }
    if (c == "pane-buttons" && w.size() == 2) {
        // The bars' buttons shown, as the fold button's first press leaves them.
        a.display.pane_buttons = w[1] == "on";
        return DisplayStep::Done;
    }
    if (c == "speed" && w.size() == 3) {
        const std::size_t kind = w[1] == "slices" ? 0 : w[1] == "phases" ? 1 : w[1] == "log" ? 2 : 3;
        if (kind > 2) throw std::runtime_error(fmt::format("not a run kind: {}", w[1]));
        ps.speeds[kind] = std::stof(w[2]);
        return DisplayStep::Done;
    }
    if (c == "watch" && w.size() == 2) {
        if (!watching)
            watching = Watch{std::stoi(w[1]), ps.frames_shown, false,
                             std::chrono::steady_clock::now() + std::chrono::seconds(60)};
        // A run started by a click the script's driver makes (the pane's own button) may not have
        // begun yet.
        if (ps.run) watching->started = true;
        if (!watching->started && std::chrono::steady_clock::now() < watching->until) return DisplayStep::Waiting;
        if (ps.frames_shown != watching->seen) {
            watching->seen = ps.frames_shown;
            --watching->left;
            const auto& run = ps.run ? ps.run : std::optional<play::Run>();
            const int ws = run ? run->target.ws : 0, pane = run ? run->target.pane : 0;
            nlohmann::ordered_json j;
            j["slice"] = a.model.slots[static_cast<std::size_t>(ws)].views[static_cast<std::size_t>(pane)].slice;
            for (const auto& r : a.frame.pane_rects)
                if (r.ws == ws && static_cast<int>(r.kind) == pane) j["pane"] = {r.min.x, r.min.y, r.max.x, r.max.y};
            std::printf("%s\n", j.dump().c_str());
            std::fflush(stdout);
        }
        if (watching->left > 0 && ps.run) return DisplayStep::Waiting;
        watching.reset();
        return DisplayStep::Done;
    }
    return DisplayStep::NotMine;
}

}  // namespace qrv::ui
