/*
 * Turns script lines into direct changes of the viewer's state and reports that state as JSON.
 * modules_command chooses by the first word: it writes module switches and the simulation form
 * straight into the ViewerApp, and hands a start to the app's own request function. An unknown
 * first word returns false so that the caller can try other commands, while a bad argument throws.
 * Drawn headers are read from the last frame's rectangles, so a change shows there only after
 * another frame has run.
 */
#include "qrv-ui/modules_cmds.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch/dispatch.hpp"
#include "app/frame/module_contexts.hpp"
#include "app/modules/panel.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

namespace {

// Maps "A" to "D" onto 0 to 3, so "C" gives 2. Lower case, empty and longer words throw, which
// keeps the result usable as a slot index without a further check.
int letter(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// std::stod stops at the first character it cannot use, so the count of used characters is
// compared with the length: "12mm" uses 2 of 4 and is refused. A word with no number at its start
// makes std::stod itself throw.
double number(const std::string& s) {
    std::size_t used = 0;
    const double v = std::stod(s, &used);
    if (used != s.size()) throw std::runtime_error(fmt::format("not a number: {}", s));
    return v;
}

// The index is that of the first component. "sim t 1 2 3" has 5 words and starts at 2, so it just
// passes; further words are ignored.
geometry::Vec3 vec(const std::vector<std::string>& w, std::size_t at) {
    if (w.size() < at + 3) throw std::runtime_error("three numbers expected");
    return {number(w[at]), number(w[at + 1]), number(w[at + 2])};
}

nlohmann::ordered_json vec_json(const geometry::Vec3& v) { return nlohmann::ordered_json::array({v.x, v.y, v.z}); }

}  // namespace

nlohmann::ordered_json modules_state(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    j["modules_open"] = a.prefs.modules_open;
    j["sections_tracked"] = a.features.modules_ui.sections_tracked;
    std::vector<std::pair<float, std::string>> drawn;
    // A section counts as drawn when the last frame recorded a rectangle under "module " plus its
    // title. Element 1 of that rectangle, its upper edge, becomes the sort key.
    for (const auto& s : app::modules::sections())
        if (const auto it = a.frame.item_rects.find(std::string("module ") + s.title); it != a.frame.item_rects.end())
            drawn.emplace_back(it->second[1], s.title);
    std::stable_sort(drawn.begin(), drawn.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    auto titles = nlohmann::ordered_json::array();
    for (const auto& d : drawn) titles.push_back(d.second);
    j["drawn"] = std::move(titles);
    const auto& sim = a.features.modules_ui.sim;
    j["sim"] = {{"source", std::string(1, app::workspace_letter(sim.source))},
                {"target", std::string(1, app::workspace_letter(sim.target))},
                {"t", vec_json(sim.params.translation_mm)},
                {"r", vec_json(sim.params.rotation_deg)},
                {"amp", vec_json(sim.params.bump_mm)},
                {"sigma", sim.params.sigma_mm},
                {"running", a.model.jobs[qrv::app::modules::kSimulationJob].has_value()},
                {"status", sim.status ? nlohmann::ordered_json(*sim.status) : nlohmann::ordered_json()}};
    return j;
}

bool modules_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    app::ViewerApp& a = h.app();
    const std::string& c = w[0];
    if (c == "modules-print") {
        out << nlohmann::ordered_json{{"modules", modules_state(a)}}.dump() << "\n";
        return true;
    }
    if (c == "module") {
        if (w.size() < 3) throw std::runtime_error("module KEY on|off");
        for (const auto& s : app::modules::sections())
            if (w[1] == s.key) {
                // Only the exact word "on" switches the section on; another word in its place
                // switches it off.
                a.prefs.module_switches[s.switch_index] = w[2] == "on";
                return true;
            }
        throw std::runtime_error(fmt::format("unknown module {}", w[1]));
    }
    if (c != "sim") return false;
    if (w.size() < 2) throw std::runtime_error("sim what?");
    auto& sim = a.features.modules_ui.sim;
    const std::string& what = w[1];
    // The word count is part of the condition, so "sim source" without a letter falls through to
    // the last branch and throws as an unknown sim command. The vector forms leave that check to
    // vec.
    if (what == "source" && w.size() > 2) {
        sim.source = letter(w[2]);
    } else if (what == "target" && w.size() > 2) {
        sim.target = letter(w[2]);
    } else if (what == "t") {
        sim.params.translation_mm = vec(w, 2);
    } else if (what == "r") {
        sim.params.rotation_deg = vec(w, 2);
    } else if (what == "amp") {
        sim.params.bump_mm = vec(w, 2);
    } else if (what == "sigma" && w.size() > 2) {
        // Values outside the range are moved to its nearest end rather than refused: 2 becomes 5
        // and 500 becomes 200.
        sim.params.sigma_mm = std::clamp(number(w[2]), 5.0, 200.0);
    } else if (what == "cursor" && w.size() > 5) {
        a.model.slots[static_cast<std::size_t>(letter(w[2]))].cursor = {number(w[3]), number(w[4]), number(w[5])};
    } else if (what == "start") {
        app::modules::request_simulation(app::simulation_context(a));
    } else if (what == "wait") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The job slot is tested before each frame, so frames run only while it is filled. The
        // deadline uses the steady clock, which changes of the system time do not move.
        while (a.model.jobs[qrv::app::modules::kSimulationJob]) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the simulation did not end");
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One more frame after the slot is empty, so that a following print reads rectangles drawn
        // without the job. It also runs when no job was there at all.
        h.frame();
    } else {
        throw std::runtime_error(fmt::format("unknown sim command {}", what));
    }
    return true;
}

}  // namespace qrv::ui
