/*
 * Drives a workspace's 3D view from a harness script and reports its state as JSON. Each `d3` line
 * is checked for a verb and a workspace letter, then acts on that workspace's entry in the
 * viewer's list of 3D views. Opening goes through the viewer's own function, while the other
 * changes are written straight into the entry and show from the next frame on. Meshing runs as
 * jobs beside the frames, so a script waits between opening a view and printing its surfaces. The
 * switch setter is shared with the real window's script lines.
 */
#include "qrv-ui/d3_cmds.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/d3/scene.hpp"
#include "app/d3/state.hpp"

namespace qrv::ui {
namespace {

std::size_t ws_arg(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return static_cast<std::size_t>(s[0] - 'A');
    throw std::runtime_error("a workspace is a letter A to D");
}

// Null means that the workspace has no 3D view yet. The pointer leads into the viewer's own list,
// so look it up again after a frame instead of keeping it.
app::D3Window* find(app::ViewerApp& a, std::size_t ws) {
    for (auto& w : a.features.d3_windows)
        if (w.workspace == ws) return &w;
    return nullptr;
}

// Only reads. A null value stands for something that does not exist yet, which a test can tell
// from an empty list or a zero.
nlohmann::ordered_json state_json(const app::ViewerApp& a, const app::D3Window& w, bool painter) {
    nlohmann::ordered_json j;
    j["workspace"] = std::string(1, app::workspace_letter(static_cast<int>(w.workspace)));
    j["open"] = w.open;
    j["scene_id"] = w.scene_id;
    j["mesh_key"] = w.mesh_key;
    j["structure_key"] = app::d3::structure_key_of(a.model.slots, a.model.edit_generation, w.workspace);
    j["mesh_generation"] = w.mesh_generation;
    j["edit_generation"] = w.edit_generation;
    j["viewer_edit_generation"] = a.model.edit_generation;
    j["camera"] = {{"yaw", w.camera.yaw}, {"pitch", w.camera.pitch},   {"zoom", w.camera.zoom},
                   {"pan", w.camera.pan}, {"sphere", w.camera.sphere}, {"pan_mode", w.camera.pan_mode}};
    j["fit_pending"] = w.fit_pending;
    j["surface_opacity"] = w.surface_opacity;
    // Stays null until a first set of surfaces is there; a finished set without surfaces prints as
    // an empty array.
    nlohmann::ordered_json meshes = nullptr;
    if (w.meshes) {
        meshes = nlohmann::ordered_json::array();
        for (const auto& m : *w.meshes)
            meshes.push_back({{"roi", m.roi_index}, {"triangles", m.triangles.size()}, {"body", m.body}});
    }
    j["meshes"] = meshes;
    j["roi_hashes"] = w.roi_hashes;
    j["pending_rois"] = w.pending_rois ? nlohmann::ordered_json(*w.pending_rois) : nlohmann::ordered_json(nullptr);
    j["mesh_cache"] = w.mesh_cache.size();
    // A running job prints its progress and an idle one null, so a job that has just begun at 0 is
    // not mistaken for no job.
    j["mesh_job"] = a.model.jobs.at(qrv::app::kMeshJob, w.workspace)
                        ? nlohmann::ordered_json(a.model.jobs.at(qrv::app::kMeshJob, w.workspace)->progress->get())
                        : nlohmann::ordered_json(nullptr);
    j["phase_job"] =
        a.model.jobs.at(qrv::app::kPhaseMeshJob, w.workspace)
            ? nlohmann::ordered_json(a.model.jobs.at(qrv::app::kPhaseMeshJob, w.workspace)->progress->get())
            : nlohmann::ordered_json(nullptr);
    const auto [ready, total] = app::d3::phase_meshes_ready(a.model, w);
    j["phases"] = {ready, total};
    // Keeps the same distinction as `meshes` for the three other surface lists: null for no list,
    // an empty array for an empty one.
    const auto list = [](const app::MeshList& l) {
        if (!l) return nlohmann::ordered_json(nullptr);
        auto a = nlohmann::ordered_json::array();
        for (const auto& m : *l)
            a.push_back({{"index", m.roi_index}, {"triangles", m.triangles.size()}, {"color", m.color}});
        return a;
    };
    const auto job = [](const auto& j) {
        return j ? nlohmann::ordered_json(j->progress->get()) : nlohmann::ordered_json(nullptr);
    };
    j["show_isodose"] = w.show_isodose;
    j["show_registered"] = w.show_registered;
    j["seg_key"] = w.seg_key;
    j["reg_key"] = w.reg_key;
    j["iso_key"] = w.iso_key;
    j["seg_meshes"] = list(w.seg_meshes);
    j["reg_meshes"] = list(w.reg_meshes);
    j["iso_meshes"] = list(w.iso_meshes);
    j["iso_cache"] = w.iso_cache.size();
    j["seg_job"] = job(a.model.jobs.at(qrv::app::kSegMeshJob, w.workspace));
    j["reg_job"] = job(a.model.jobs.at(qrv::app::kRegMeshJob, w.workspace));
    j["iso_job"] = job(a.model.jobs.at(qrv::app::kIsoMeshJob, w.workspace));
    j["order_key"] = w.frame.order_key ? nlohmann::ordered_json(*w.frame.order_key) : nlohmann::ordered_json(nullptr);
    j["picture_key"] =
        w.frame.picture_key ? nlohmann::ordered_json(*w.frame.picture_key) : nlohmann::ordered_json(nullptr);
    j["triangles"] = w.frame.triangles.size();
    // Printed on request only, since the list holds three vertices for every triangle painted.
    if (painter) {
        auto v = nlohmann::ordered_json::array();
        // The colour is packed with red in the lowest byte and alpha in the highest: 0x80FF4000
        // prints as red 0, green 64, blue 255, alpha 128.
        for (const auto& p : w.frame.painter)
            v.push_back({p.x, p.y, p.col & 255u, (p.col >> 8) & 255u, (p.col >> 16) & 255u, p.col >> 24});
        j["painter"] = std::move(v);
    }
    return j;
}

}  // namespace

void set_d3_switch(app::D3Window& s, const std::string& name, const std::string& value) {
    // The value is checked before the name and nothing is written until both are known, so a
    // refused line leaves the view as it was.
    if (value != "on" && value != "off") throw std::runtime_error("d3 set: on or off");
    const bool on = value == "on";
    if (name == "isodose")
        s.show_isodose = on;
    else if (name == "registered")
        s.show_registered = on;
    else if (name == "arrows")
        s.show_arrows = on;
    else if (name == "dose")
        s.dose_on_surface = on;
    else
        throw std::runtime_error("d3 set: isodose, registered, arrows or dose");
}

bool d3_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty() || w[0] != "d3") return false;
    // The workspace is the third word for every verb and is read before the verb is looked at, so
    // a bad letter is reported even when the verb is unknown too.
    if (w.size() < 3) throw std::runtime_error("d3 needs a verb and a workspace");
    auto& a = h.app();
    const std::size_t ws = ws_arg(w[2]);
    if (w[1] == "open") {
        app::d3::open_d3_window(a, ws);
    } else if (w[1] == "close") {
        // Clears the flag only; the entry is not removed here, and closing a view that does not
        // exist is no error.
        if (auto* s = find(a, ws)) s->open = false;
    } else if (w[1] == "print") {
        const auto* s = find(a, ws);
        // A missing view prints null, so every print line still gets exactly one line of answer.
        out << (s ? state_json(a, *s, w.size() > 3 && w[3] == "painter") : nlohmann::ordered_json(nullptr)).dump()
            << "\n";
    } else if (w[1] == "wait") {
        // Frames until the view's structure and phase jobs are idle, by time (at most 180 s).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        for (;;) {
            // The frame comes before the check, so the state judged is never older than this
            // command.
            h.frame();
            const auto* s = find(a, ws);
            // Idle jobs alone are not enough: they are idle before the first meshing starts as
            // well, so `meshes` must also be there. Without a view there is nothing to wait for
            // and the loop ends after one frame.
            if (!s || (!a.model.jobs.at(qrv::app::kMeshJob, s->workspace) &&
                       !a.model.jobs.at(qrv::app::kPhaseMeshJob, s->workspace) &&
                       !a.model.jobs.at(qrv::app::kSegMeshJob, s->workspace) &&
                       !a.model.jobs.at(qrv::app::kRegMeshJob, s->workspace) &&
                       !a.model.jobs.at(qrv::app::kIsoMeshJob, s->workspace) && s->meshes))
                break;
            // Checked after the state, so a view that becomes ready in the last frame still
            // passes. The pause below leaves the jobs time to work between frames.
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("d3 wait: meshing did not finish");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (w[1] == "set" && w.size() > 4) {
        // d3 set WS isodose|registered|arrows|dose on|off
        auto* s = find(a, ws);
        if (!s) throw std::runtime_error("d3 set: no 3D view of that workspace");
        set_d3_switch(*s, w[3], w[4]);
    } else if (w[1] == "camera" && w.size() > 5) {
        if (auto* s = find(a, ws)) {
            s->camera.yaw = std::stof(w[3]);
            s->camera.pitch = std::stof(w[4]);
            s->camera.zoom = std::stof(w[5]);
        }
    } else {
        // Also reached by `set` and `camera` with too few words, because their branches test the
        // word count along with the verb.
        throw std::runtime_error("unknown d3 command");
    }
    return true;
}

}  // namespace qrv::ui
