/*
 * Reports the object sections of the data tree as JSON and works their items with a simulated
 * pointer. objects_json joins the texts recorded under a workspace's prefix with the viewer state
 * behind them. The pointer commands look an item up by name in the rectangles of the last frame,
 * so it must have been drawn before the command runs; they then set ImGui's input and run further
 * frames for it to take effect.
 */
#include "qrv-ui/tree_objects_cmds.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/object_rows.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::ui {

namespace {

// Joins all words after the command with single spaces, as item names may contain them: {"tip",
// "tree", "A"} gives "tree A".
std::string rest_of(const std::vector<std::string>& w) {
    std::string s;
    for (std::size_t i = 1; i < w.size(); ++i) s += (i > 1 ? " " : "") + w[i];
    return s;
}

// The reference points into the frame's own map, so callers reduce it to a point before they run
// another frame. An unknown name throws.
const std::array<float, 4>& rect_of(Harness& h, const std::string& name) {
    const auto it = h.app().frame.item_rects.find(name);
    if (it == h.app().frame.item_rects.end())
        throw std::runtime_error(fmt::format("no item {} in the last frame", name));
    return it->second;
}

// Corners are x0, y0, x1, y1: {10, 20, 30, 60} gives (20, 40).
ImVec2 centre(const std::array<float, 4>& r) { return ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2); }

}  // namespace

nlohmann::ordered_json objects_json(Harness& h, int ws) {
    const app::ViewerApp& a = h.app();
    nlohmann::ordered_json j;
    const std::string prefix = fmt::format("tree {} ", app::workspace_letter(ws));
    nlohmann::ordered_json items = nlohmann::ordered_json::object();
    // Keeps the names of this workspace and cuts the prefix from the keys. "weak" and "colour"
    // appear only when set, so a reader must treat a missing key as unset.
    for (const auto& [name, d] : app::tree::object_texts()) {
        if (!name.starts_with(prefix)) continue;
        nlohmann::ordered_json e;
        e["text"] = d.text;
        if (d.weak) e["weak"] = true;
        if (d.colour) e["colour"] = *d.colour;
        items[name.substr(prefix.size())] = std::move(e);
    }
    j["items"] = std::move(items);
    const app::StudySlot& s = a.model.slots.at(static_cast<std::size_t>(ws));
    j["dose_display"] = a.display.dose_display;
    j["dose"] = s.dose;
    j["ref_dose"] = s.ref_dose;
    j["opacity"] = a.display.dose_opacity;
    j["threshold"] = a.display.dose_threshold;
    nlohmann::ordered_json levels = nlohmann::ordered_json::array();
    for (const auto& l : a.display.isodose_levels) levels.push_back({l.percent, l.shown});
    j["levels"] = std::move(levels);
    j["plan"] = s.plan;
    j["isocentres"] = s.show_plans;
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const auto& w : a.features.planar_windows)
        windows.push_back({{"ws", w.workspace}, {"image", w.image}, {"open", w.open}, {"window", {w.center, w.width}}});
    j["planar_windows"] = std::move(windows);
    if (a.model.registration) {
        j["registration"] = {{"fixed", a.model.registration->fixed_slot},
                             {"moving", a.model.registration->moving_slot}};
    } else {
        j["registration"] = nullptr;
    }
    j["reg_invert"] = a.display.reg_object_invert;
    j["reg_view_mode"] = a.display.reg_view_mode;
    j["warnings"] = s.study ? s.study->warnings.size() : 0;
    // A default-constructed JSON value is null, which is printed when there is no status.
    j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nlohmann::ordered_json();
    return j;
}

bool tree_objects_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return false;
    const std::string& c = w[0];
    if (c == "objects" && w.size() == 2) {
        if (w[1].size() != 1 || w[1][0] < 'A' || w[1][0] > 'D') throw std::runtime_error("not a workspace letter");
        out << objects_json(h, w[1][0] - 'A').dump() << "\n";
        return true;
    }
    if (c == "tip" && w.size() > 1) {
        // The point is set before the frames run, and the tip is read only after two frames with
        // the pointer at rest.
        ImGui::GetIO().MousePos = centre(rect_of(h, rest_of(w)));
        h.frame();
        h.frame();
        out << nlohmann::ordered_json{{"tip", app::widgets::shown_tip()}}.dump() << "\n";
        // Moves the pointer off the display so that later frames don't hover the item.
        ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
        return true;
    }
    if (c == "right-click" && w.size() > 1) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = centre(rect_of(h, rest_of(w)));
        h.frame();
        // ImGui finds a click by comparing button state between frames, so hover, press and
        // release each need their own frame. Button 1 is the right one. The pointer stays on the
        // item afterwards, unlike after `tip`.
        io.MouseDown[1] = true;
        h.frame();
        io.MouseDown[1] = false;
        h.frame();
        return true;
    }
    return false;
}

}  // namespace qrv::ui
