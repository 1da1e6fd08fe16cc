/*
 * Runs the `d3-` script lines in the real window, one step per call. A line that changes something
 * writes to the viewer's model or display settings and is done at once; a waiting line only looks
 * at the state and answers Waiting until it holds, so the window keeps drawing in between. The 3D
 * view itself comes into being through frames, which is why a script puts up the pane first, then
 * waits, and only then sets switches or prints. Bad arguments throw.
 */
#include "qrv-ui/d3_display.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "qrv-ui/d3_cmds.hpp"

namespace qrv::ui {

namespace {

int ws_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

app::D3Window* state_of(app::ViewerApp& a, int ws) {
    for (auto& w : a.features.d3_windows)
        if (static_cast<int>(w.workspace) == ws) return &w;
    return nullptr;
}

// Looks among the panes the frame recorded, so null means that no 3D pane of this workspace has
// been drawn there, even if its view exists.
const app::PaneRect* pane_of(const app::ViewerApp& a, int ws) {
    for (const auto& r : a.frame.pane_rects)
        if (r.ws == ws && r.kind == settings::PaneKind::ThreeD) return &r;
    return nullptr;
}

// Gives the number of surfaces and their triangles together: two surfaces of 10 and 30 triangles
// give [2, 40]. No list gives null, an empty one [0, 0].
nlohmann::ordered_json count_of(const app::MeshList& l) {
    if (!l) return nullptr;
    std::size_t triangles = 0;
    for (const auto& m : *l) triangles += m.triangles.size();
    return {l->size(), triangles};
}

}  // namespace

DisplayStep d3_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    const std::string& c = w[0];
    // The prefix alone claims the line, so a misspelt `d3-` word ends in the error at the bottom
    // and is not offered to other commands.
    if (!c.starts_with("d3-")) return DisplayStep::NotMine;
    if (w.size() < 2) throw std::runtime_error(fmt::format("{} needs a workspace", c));
    const int ws = ws_of(w[1]);
    auto& slot = a.model.slots[static_cast<std::size_t>(ws)];
    if (c == "d3-pane" && w.size() == 3) {
        auto& row = a.display.view_rows[static_cast<std::size_t>(ws)];
        // An empty row is filled with the default panes first; otherwise the 3D pane would become
        // the only one in the row.
        if (row.empty()) row = settings::Settings::default_row();
        if (std::find(row.begin(), row.end(), settings::PaneKind::ThreeD) == row.end()) {
            // A row holds at most four panes here, so the last of a full row gives way: panes 1,
            // 2, 3, 4 become 1, 2, 3 and 3D. A row that already has a 3D pane keeps its order.
            if (row.size() >= 4) row.pop_back();
            row.push_back(settings::PaneKind::ThreeD);
        }
        if (w[2] == "max")
            a.display.maximised = std::pair{ws, settings::PaneKind::ThreeD};
        else
            a.display.maximised.reset();
        return DisplayStep::Done;
    }
    if ((c == "d3-hide" || c == "d3-show") && w.size() == 3) {
        const auto set = app::d3::active_set(a.model.slots, static_cast<std::size_t>(ws));
        if (!set) throw std::runtime_error("the workspace has no active structure set");
        const auto& rois = set->first->rois;
        // The tick list may be shorter than the set. Missing entries are added as ticked, so 2
        // ticks for 5 structures grow by three trues, and the loop below can index every
        // structure.
        if (slot.roi_visible.size() < rois.size()) slot.roi_visible.resize(rois.size(), true);
        bool found = false;
        // Runs on after a match, so structures that share a name change together. In a set without
        // structures even `all` finds nothing and throws.
        for (std::size_t i = 0; i < rois.size(); ++i)
            if (w[2] == "all" || rois[i].name == w[2]) {
                slot.roi_visible[i] = c == "d3-show";
                found = true;
            }
        if (!found) throw std::runtime_error(fmt::format("no structure named {}", w[2]));
        return DisplayStep::Done;
    }
    if (c == "d3-opacity" && w.size() == 3) {
        auto* s = state_of(a, ws);
        if (!s) throw std::runtime_error("no 3D view of that workspace");
        // Values outside the range are pulled to its ends: 0.05 becomes 0.2 and 1.5 becomes 1.
        s->surface_opacity = std::clamp(std::stof(w[2]), 0.2f, 1.0f);
        return DisplayStep::Done;
    }
    if (c == "d3-iso" && w.size() == 4) {
        // Both numbers are parsed before anything is stored, so a word that is no number leaves
        // the dose and the levels untouched.
        const float pct = std::stof(w[3]);
        slot.ref_dose = std::stof(w[2]);
        bool found = false;
        // Exactly the asked level stays on. With levels 95 and 50, asking for 50 hides 95; asking
        // for 70 hides both and adds 70 below. The levels belong to the display, not to one
        // workspace, unlike the reference dose above.
        for (auto& l : a.display.isodose_levels) {
            l.shown = l.percent == pct;
            found = found || l.shown;
        }
        if (!found) a.display.isodose_levels.push_back({pct, {0, 255, 255, 255}, true});
        // A missing view is accepted here: the dose and levels are set all the same, and only the
        // switch is left out.
        if (auto* s = state_of(a, ws)) s->show_isodose = true;
        return DisplayStep::Done;
    }
    if (c == "d3-set" && w.size() == 4) {
        auto* s = state_of(a, ws);
        if (!s) throw std::runtime_error("no 3D view of that workspace");
        set_d3_switch(*s, w[2], w[3]);
        return DisplayStep::Done;
    }
    if (c == "d3-load" && w.size() == 3) {
        a.model.open[static_cast<std::size_t>(ws)] = true;
        // Done means only that the load has been asked for; nothing here waits for its result.
        a.start_load(ws, w[2]);
        return DisplayStep::Done;
    }
    if (c == "d3-rigid" && w.size() == 6) {
        // d3-rigid FIXED MOVING TX TY TZ: a rigid registration of that translation between the two
        // workspaces' displayed series, installed as a run's result is.
        const int moving = ws_of(w[2]);
        const auto uid = [&](int s) {
            const auto& st = a.model.slots[static_cast<std::size_t>(s)].study;
            // Also catches a study without series, where index 0 is already past the end.
            if (!st || st->active_series >= st->series.size())
                throw std::runtime_error("d3-rigid: a workspace shows no series");
            return st->series[st->active_series].series_instance_uid;
        };
        // Built completely before it is installed, so a workspace without a series or a bad number
        // leaves the present registration in place.
        app::ActiveRegistration r;
        r.fixed_slot = ws;
        r.moving_slot = moving;
        r.fixed_series = uid(ws);
        r.moving_series = uid(moving);
        // The three leading zeros are the rotations, so the transform only shifts.
        r.transform = std::make_shared<const registration::Transform3>(registration::Transform3::of_rigid(
            registration::RigidTransform::make({0, 0, 0, std::stod(w[3]), std::stod(w[4]), std::stod(w[5])}, {})));
        a.model.registration = std::move(r);
        // Goes up with every install, so a new registration can be told from the last one even
        // between the same two series.
        ++a.model.reg_revision;
        return DisplayStep::Done;
    }
    if (c == "d3-wait") {
        const auto* s = state_of(a, ws);
        // A view that does not exist yet counts as not idle, so the line waits for it and does not
        // throw.
        const bool idle = s && s->meshes && !a.model.jobs.at(qrv::app::kMeshJob, s->workspace) &&
                          !a.model.jobs.at(qrv::app::kPhaseMeshJob, s->workspace) &&
                          !a.model.jobs.at(qrv::app::kSegMeshJob, s->workspace) &&
                          !a.model.jobs.at(qrv::app::kRegMeshJob, s->workspace) &&
                          !a.model.jobs.at(qrv::app::kIsoMeshJob, s->workspace);
        // Finished meshes are not enough: the pane must be on screen and its frame must hold
        // painted triangles, so that a picture taken next shows the surfaces.
        return idle && pane_of(a, ws) && !s->frame.painter.empty() ? DisplayStep::Done : DisplayStep::Waiting;
    }
    if (c == "d3-wait-phases") {
        const auto* s = state_of(a, ws);
        if (!s || a.model.jobs.at(qrv::app::kPhaseMeshJob, s->workspace)) return DisplayStep::Waiting;
        const auto [ready, total] = app::d3::phase_meshes_ready(a.model, *s);
        // Without the test on the total, 0 of 0 would pass as finished. 7 of 10 waits, 10 of 10 is
        // done.
        return total > 0 && ready == total ? DisplayStep::Done : DisplayStep::Waiting;
    }
    if (c == "d3-print") {
        nlohmann::ordered_json j;
        const auto* r = pane_of(a, ws);
        const auto* s = state_of(a, ws);
        j["pane"] = r ? nlohmann::ordered_json{r->min.x, r->min.y, r->max.x, r->max.y} : nlohmann::ordered_json();
        // Rectangles are in points; a script multiplies by this to find pixels, so x 100 at a
        // factor of 2 is pixel 200. Without a shell the factor is 1.
        j["ppp"] = a.shell ? a.shell->pixels_per_point() : 1.0f;
        if (s) {
            j["camera"] = {{"yaw", s->camera.yaw}, {"pitch", s->camera.pitch},   {"zoom", s->camera.zoom},
                           {"pan", s->camera.pan}, {"sphere", s->camera.sphere}, {"pan_mode", s->camera.pan_mode}};
            // Scale, centre and buttons depend on the pane's rectangle and are left out while no
            // pane is drawn.
            if (r) {
                const auto p = scene3d::Projection::of(s->camera, {r->min.x, r->min.y, r->max.x, r->max.y});
                j["scale"] = p.scale;
                j["centre"] = {p.sx, p.sy};
                // The button places are worked out anew from the pane's rectangle and switches, so
                // these arguments have to agree with how the pane is drawn for a scripted click to
                // land.
                const auto lay =
                    app::d3::pane_layout(ImVec2(r->min.x, r->min.y), ImVec2(r->max.x, r->max.y), a.display.pane_buttons,
                                         app::play::fourd_phases(a.model.slots, ws).has_value(), false, s->show_list);
                auto b = nlohmann::ordered_json::array();
                for (const auto& [lo, hi] : lay.buttons) b.push_back({lo.x, lo.y, hi.x, hi.y});
                j["buttons"] = std::move(b);
            }
            j["triangles"] = s->frame.triangles.size();
            j["picture_key"] =
                s->frame.picture_key ? nlohmann::ordered_json(*s->frame.picture_key) : nlohmann::ordered_json();
            j["surface_opacity"] = s->surface_opacity;
            j["meshes"] = count_of(s->meshes);
            j["reg_meshes"] = count_of(s->reg_meshes);
            j["iso_meshes"] = count_of(s->iso_meshes);
            // Only whether the job runs, where the harness's `d3 print` gives its progress.
            j["mesh_job"] = a.model.jobs.at(qrv::app::kMeshJob, s->workspace).has_value();
            const auto [ready, total] = app::d3::phase_meshes_ready(a.model, *s);
            j["phases"] = {ready, total};
        }
        const auto& run = a.features.playback.play.run;
        // A run of another kind or in another workspace prints false.
        j["playing"] = run && run->target.kind == app::play::RunKind::Phases && run->target.ws == ws;
        const auto phase = app::play::current_phase(a.model.slots, ws);
        j["phase"] = phase ? nlohmann::ordered_json(phase->first) : nlohmann::ordered_json();
        j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nlohmann::ordered_json();
        std::printf("%s\n", j.dump().c_str());
        // Output to a pipe is buffered, so without the flush a waiting test would not see the line
        // yet.
        std::fflush(stdout);
        return DisplayStep::Done;
    }
    // Known words with a wrong number of arguments end here too, since the branches above test
    // both.
    throw std::runtime_error(fmt::format("unknown or incomplete 3D line {}", c));
}

}  // namespace qrv::ui
