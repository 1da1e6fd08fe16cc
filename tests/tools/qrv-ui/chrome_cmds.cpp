#include "qrv-ui/chrome_cmds.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "app/chrome/chrome.hpp"
#include "app/model/shown.hpp"

namespace qrv::ui {

namespace {

// The top bar's patient text and, per open workspace, its objects that are not drawn and whether
// a dose is laid over its panes.
nlohmann::ordered_json patient_json(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    j["label"] = app::chrome::workspace_label(a.model);
    j["workspaces"] = nlohmann::ordered_json::array();
    for (int ws : a.model.open_slots()) {
        const auto& s = a.model.slots[static_cast<std::size_t>(ws)];
        if (!s.study) continue;
        bool dose = false;
        for (const auto& v : s.views) dose = dose || v.dose_key.has_value();
        j["workspaces"].push_back({{"letter", std::string(1, app::workspace_letter(ws))},
                                   {"unmatched", app::mismatch_lines(*s.study, s.draw_unmatched)},
                                   {"draw_unmatched", s.draw_unmatched},
                                   {"dose_drawn", dose}});
    }
    return j;
}

}  // namespace

bool chrome_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (!w.empty() && w[0] == "patient") {
        std::cout << patient_json(a).dump() << std::endl;
        return true;
    }
    // active A|B|C|D: the workspace whose window all of them share, as a click in its pane makes it.
    if (w.size() == 2 && w[0] == "active" && w[1].size() == 1 && w[1][0] >= 'A' && w[1][0] <= 'D') {
        a.model.active_slot = w[1][0] - 'A';
        return true;
    }
    if (w.empty() || w[0] != "panes") return false;
    nlohmann::ordered_json j;
    j["panes"] = nlohmann::ordered_json::array();
    for (const auto& p : a.frame.pane_rects)
        j["panes"].push_back({std::string(1, app::workspace_letter(p.ws)), static_cast<int>(p.kind), p.min.x, p.min.y,
                              p.max.x, p.max.y});
    j["open"] = a.model.open_slots();
    j["studies"] = {a.model.slots[0].study.has_value(), a.model.slots[1].study.has_value(),
                    a.model.slots[2].study.has_value(), a.model.slots[3].study.has_value()};
    j["theme"] = a.prefs.theme == settings::Theme::Light  ? "light"
                 : a.prefs.theme == settings::Theme::Dark ? "dark"
                                                          : "system";
    std::cout << j.dump() << std::endl;
    return true;
}

}  // namespace qrv::ui
