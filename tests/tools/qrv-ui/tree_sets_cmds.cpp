/*
 * Answers two queries about the real window, each with one flushed JSON line on standard output:
 * which series a workspace shows, and where a vertex of a named structure lies on screen.
 * Workspaces are given as zero-based numbers here, not letters. Too few words throw, while a
 * workspace out of range still prints a line with null fields.
 */
#include "qrv-ui/tree_sets_cmds.hpp"

#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/views/plane_geometry.hpp"

namespace qrv::ui {

bool tree_sets_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (!w.empty() && w[0] == "shown") {
        if (w.size() < 2) throw std::runtime_error("shown WS");
        const int ws = std::stoi(w[1]);
        nlohmann::ordered_json j;
        j["series"] = nullptr;
        j["description"] = nullptr;
        j["phase"] = nullptr;
        if (ws >= 0 && ws < app::kWorkspaces) {
            const auto& st = a.model.slots[static_cast<std::size_t>(ws)].study;
            // The bound check also covers a study without series, where index 0 would already be
            // past the end.
            if (st && st->active_series < st->series.size()) {
                j["series"] = st->active_series;
                j["description"] = st->series[st->active_series].description;
            }
            if (const auto cur = app::play::current_phase(a.model.slots, ws)) j["phase"] = {cur->first, cur->second};
        }
        std::cout << j.dump() << std::endl;
        return true;
    }
    if (w.empty() || w[0] != "outline-probe") return false;
    if (w.size() < 3) throw std::runtime_error("outline-probe WS NAME");
    const int ws = std::stoi(w[1]);
    nlohmann::ordered_json j;
    j["probe"] = nullptr;
    const auto print = [&] { std::cout << j.dump() << std::endl; };
    if (ws < 0 || ws >= app::kWorkspaces) {
        print();
        return true;
    }
    const app::StudySlot& s = a.model.slots[static_cast<std::size_t>(ws)];
    // Takes the first axial pane of this workspace among the recorded pane rectangles.
    const auto pane = std::find_if(a.frame.pane_rects.begin(), a.frame.pane_rects.end(), [&](const app::PaneRect& p) {
        return p.ws == ws && p.kind == settings::PaneKind::Axial;
    });
    // The study is tested before it is dereferenced. These early exits print "probe" alone,
    // without "pane" and "slice".
    if (!s.study || !s.study->volume || s.set >= s.study->structure_sets.size() || pane == a.frame.pane_rects.end()) {
        print();
        return true;
    }
    const volume::Volume& v = *s.study->volume;
    const app::ViewState& view = s.views[0];
    // Builds the mapping from the view's current slice, zoom and pan and the pane's corners, so
    // the probe follows the view as it stands.
    const app::views::PlaneGeometry g = app::views::layout(
        v, 0, view.slice, view.zoom, view.pan, ImVec2(pane->min.x, pane->min.y), ImVec2(pane->max.x, pane->max.y));
    j["pane"] = {pane->min.x, pane->min.y, pane->max.x, pane->max.y};
    j["slice"] = view.slice;
    for (const auto& roi : s.study->structure_sets[s.set].rois) {
        if (roi.name != w[2]) continue;
        std::optional<std::array<double, 3>> best;
        for (const auto& c : roi.contours)
            for (const auto& p : c.points) {
                const auto ijk = v.grid().index_of(p);
                // Contour points become fractional voxel indices; half a slice either way counts
                // as on the slice, so slice 12 accepts 11.5 to 12.5.
                if (std::abs(ijk.z - static_cast<double>(view.slice)) > 0.5) continue;
                // The largest i + j wins: (25, 8) with 33 replaces (10, 20) with 30. On a tie the
                // earlier vertex stays.
                if (!best || ijk.x + ijk.y > (*best)[0] + (*best)[1]) best = std::array<double, 3>{ijk.x, ijk.y, ijk.z};
            }
        if (best) {
            const ImVec2 q = g.voxel_to_screen(*best);
            j["probe"] = {q.x, q.y};
        }
    }
    print();
    return true;
}

}  // namespace qrv::ui
