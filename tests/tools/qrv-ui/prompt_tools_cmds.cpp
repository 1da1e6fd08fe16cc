/*
 * Handles script lines that begin with "prompt" on a real display. "module" and "standin" write
 * settings into the app, while "box" prints one JSON line about the axial pane of the first
 * workspace. prompt_pending is the matching poll, telling whether a requested run still has to
 * finish.
 */
#include "qrv-ui/prompt_tools_cmds.hpp"

#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/modules/panel.hpp"
#include "app/state/autotools/state.hpp"
#include "app/views/plane_geometry.hpp"
#include "medsam2/config.hpp"

namespace qrv::ui {

// A filled job slot means pending, and so does having neither a note nor a status, which covers a
// request whose job has not appeared yet. A note or status already present with an empty slot
// gives false at once.
bool prompt_pending(const app::ViewerApp& a) {
    return a.model.jobs[qrv::app::auto_tools::kMedsam2Job].has_value() ||
           (!a.features.auto_tools.medsam2.note && !a.model.status);
}

bool prompt_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.size() < 2 || w[0] != "prompt") return false;
    if (w[1] == "module") {
        for (const auto& s : app::modules::sections())
            if (std::string_view(s.title) == "Structure auto tools") a.prefs.module_switches[s.switch_index] = true;
        // Nothing is fetched from the model host, and a drawn box starts no preview on its own.
        a.features.auto_tools.medsam2.hub = "http://127.0.0.1:1";
        a.features.auto_tools.medsam2.auto_preview = false;
        return true;
    }
    if (w[1] == "standin" && w.size() > 2) {
        // Belongs after "prompt module", which would overwrite the host set here.
        auto& m = a.features.auto_tools.medsam2;
        m.hub = w[2];
        m.config = medsam2::config::scaled(4, 32);
        m.device = nn::device::DevicePref::Cpu;
        return true;
    }
    if (w[1] != "box") return false;
    const auto& m = a.features.auto_tools.medsam2;
    nlohmann::ordered_json j;
    j["shown"] = m.shown;
    j["slice"] = a.model.slots[0].views[0].slice;
    // Set to null beforehand so that the keys are present even when the loop finds no pane or no
    // box.
    j["box"] = nullptr;
    j["screen"] = nullptr;
    j["pane"] = nullptr;
    j["job"] = a.model.jobs[qrv::app::auto_tools::kMedsam2Job].has_value();
    j["note"] = m.note ? nlohmann::ordered_json(*m.note) : nullptr;
    j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nullptr;
    for (const auto& r : a.frame.pane_rects) {
        // The volume test matters because the layout below dereferences the study's volume.
        // Without one, "pane" stays null too.
        if (r.ws != 0 || r.kind != settings::PaneKind::Axial || !a.model.slots[0].has_volume()) continue;
        j["pane"] = {r.min.x, r.min.y, r.max.x, r.max.y};
        // Comes after the pane is written, so a pane without a drawn box still reports its
        // rectangle.
        if (!m.prompt) break;
        const auto [x0, y0, x1, y1] = m.prompt->normalised();
        j["box"] = {x0, y0, x1, y1};
        const auto& vs = a.model.slots[0].views[0];
        // Rebuilds the mapping from the view's current slice, zoom and pan, so the printed corners
        // follow the image when it is moved or enlarged.
        const auto g = app::views::layout(*a.model.slots[0].study->volume, 0, vs.slice, vs.zoom, vs.pan,
                                          ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y));
        const ImVec2 p = g.plane_to_screen(x0, y0), q = g.plane_to_screen(x1, y1);
        j["screen"] = {p.x, p.y, q.x, q.y};
    }
    // std::endl flushes, so a program reading the output gets the line immediately.
    std::cout << j.dump() << std::endl;
    return true;
}

}  // namespace qrv::ui
