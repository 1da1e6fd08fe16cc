#include "qrv-ui/chrome_cmds.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

namespace qrv::ui {

bool chrome_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.empty() || w[0] != "panes") return false;
    nlohmann::ordered_json j;
    j["panes"] = nlohmann::ordered_json::array();
    for (const auto& p : a.pane_rects)
        j["panes"].push_back({std::string(1, app::workspace_letter(p.ws)), static_cast<int>(p.kind), p.min.x, p.min.y,
                              p.max.x, p.max.y});
    j["open"] = a.open_slots();
    j["studies"] = {a.slots[0].study.has_value(), a.slots[1].study.has_value(), a.slots[2].study.has_value(),
                    a.slots[3].study.has_value()};
    j["theme"] = a.theme == settings::Theme::Light ? "light" : a.theme == settings::Theme::Dark ? "dark" : "system";
    std::cout << j.dump() << std::endl;
    return true;
}

}  // namespace qrv::ui
