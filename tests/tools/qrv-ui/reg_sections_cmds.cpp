/*
 * Sets up and inspects the registration and propagation sections of the real window by writing
 * preferences, slots and display state directly. The commands do not wait: sections-load just
 * leaves a pending load. sections-print reads back what the state holds at that moment as one JSON
 * line.
 */
#include "qrv-ui/reg_sections_cmds.hpp"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/reg/prop_state.hpp"
#include "app/reg/sections.hpp"
#include "app/reg/state.hpp"
#include "registration/reg_params.hpp"

namespace qrv::ui {

// The path is taken from rest, not from the split words; the word count only proves that one was
// given.
bool reg_sections_display_command(app::ViewerApp& a, const std::vector<std::string>& w, const std::string& rest) {
    if (w.empty()) return false;
    if (w[0] == "sections-load" && w.size() > 2) {
        // Only the first character counts, and "B" gives 1. Characters before "A" come out
        // negative, so both ends are checked before the value is used as an index.
        const int ws = w[1][0] - 'A';
        if (ws < 0 || ws >= app::kWorkspaces) throw std::runtime_error("sections-load WS PATH");
        a.model.open[static_cast<std::size_t>(ws)] = true;
        // There is a single pending load, so a second command replaces one that has not been taken
        // up yet.
        a.loading.pending_load = std::pair{ws, std::filesystem::path(rest)};
        return true;
    }
    if (w[0] == "sections-open") {
        a.prefs.module_switches[0] = a.prefs.module_switches[2] = true;
        a.prefs.modules_open = {"registration", "propagation"};
        a.prefs.restore_modules = true;
        return true;
    }
    if (w[0] == "sections-rois" && w.size() > 2) {
        const int ws = w[1][0] - 'A';
        if (ws < 0 || ws >= app::kWorkspaces) throw std::runtime_error("sections-rois WS BITS");
        auto& v = a.model.slots[static_cast<std::size_t>(ws)].roi_visible;
        // The list takes the length of the bit string and starts all off. "0100" leaves four flags
        // with just the second on, and a character other than "1" means off.
        v.assign(w[2].size(), false);
        for (std::size_t i = 0; i < w[2].size(); ++i) v[i] = w[2][i] == '1';
        return true;
    }
    if (w[0] == "sections-solo-prop") {
        // Everything is switched off first; in the reverse order the fill would also clear the one
        // switch that is wanted.
        a.prefs.module_switches.fill(false);
        a.prefs.module_switches[2] = true;
        return true;
    }
    if (w[0] == "sections-fusion" && w.size() > 1) {
        a.display.reg_view_mode = w[1] == "on" ? 1 : 0;
        return true;
    }
    if (w[0] == "sections-print") {
        nlohmann::ordered_json j;
        j["result_label"] = a.model.registration ? nlohmann::ordered_json(app::reg::result_heading(a))
                                                 : nlohmann::ordered_json(nullptr);
        // A run held because its checks failed: its warnings.
        j["held_warnings"] = a.features.reg.held ? nlohmann::ordered_json(a.features.reg.held->result.warnings)
                                                 : nlohmann::ordered_json(nullptr);
        j["matrix"] = a.features.reg.reg_matrix.matrix.to_text();
        j["tsv"] = a.features.prop.propagate ? nlohmann::ordered_json(a.features.prop.propagate->report.to_tsv())
                                             : nlohmann::ordered_json(nullptr);
        j["fusion_on"] = a.display.reg_view_mode == 1;
        j["field_show"] = a.display.field_show;
        // The two size keys describe workspace A and are missing when it holds no study, unlike
        // the keys above, which fall back to null.
        if (const auto& st = a.model.slots[0].study) {
            const auto& v = *st->volume;
            j["a_dims"] = {v.dims[0], v.dims[1], v.dims[2]};
            j["a_spacing"] = {v.spacing.x, v.spacing.y, v.spacing.z};
        }
        // Created before the loop so that a frame without panes prints an empty list.
        j["panes"] = nlohmann::ordered_json::array();
        for (const auto& p : a.frame.pane_rects)
            j["panes"].push_back({{"ws", p.ws},
                                  {"kind", static_cast<int>(p.kind)},
                                  {"min", {p.min.x, p.min.y}},
                                  {"max", {p.max.x, p.max.y}}});
        std::cout << j.dump() << std::endl;
        return true;
    }
    return false;
}

}  // namespace qrv::ui
