/*
 * Drives the DVH window from script lines and reports what it shows. Both entry points hand the
 * line to edit, which opens the window, changes its options, starts a run or prints JSON; they
 * differ in how they wait. The headless one loops over frames itself, while the display one
 * answers Waiting and leaves the frames to its caller. The curves come from a job, so a script
 * waits for it before it prints or probes them.
 */
#include "qrv-ui/dvh_cmds.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/viewer/viewer_app.hpp"
#include "qrv-ui/script_words.hpp"

namespace qrv::ui {

namespace {

using J = nlohmann::ordered_json;

app::dvh_win::DvhDialog& dialog(app::ViewerApp& a) {
    if (!a.features.dvh_dialog) throw std::runtime_error("the DVH window was never opened");
    return *a.features.dvh_dialog;
}

// For "dvh open A Heart Lung" the workspace is word 2 and the names start at word 3. All names are
// turned into indices before the window is opened, so one unknown name throws and opens nothing. A
// name must match exactly, and the first of equal names wins.
void open(app::ViewerApp& a, const std::vector<std::string>& w) {
    const int ws = workspace_of(w.at(2));
    const auto& slot = a.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.study || slot.set >= slot.study->structure_sets.size())
        throw std::runtime_error("the workspace shows no structure set");
    const auto& rois = slot.study->structure_sets[slot.set].rois;
    std::vector<app::ItemRef> items;
    for (std::size_t k = 3; k < w.size(); ++k) {
        std::size_t i = 0;
        while (i < rois.size() && rois[i].name != w[k]) ++i;
        if (i == rois.size()) throw std::runtime_error(fmt::format("no structure named {}", w[k]));
        items.push_back({slot.set, i, 0});
    }
    app::dvh_win::open_dvh_dialog(a, ws, items);
}

void set(app::ViewerApp& a, const std::vector<std::string>& w) {
    auto& d = dialog(a);
    const bool v = on_off(w.at(3));
    if (w[2] == "cumulative")
        d.cumulative = v;
    else if (w[2] == "dose-percent")
        d.dose_percent = v;
    else if (w[2] == "volume-percent")
        d.volume_percent = v;
    else
        throw std::runtime_error(fmt::format("no DVH option {}", w[2]));
}

J state(const app::ViewerApp& a) {
    J j;
    j["open"] = a.open.dvh_open;
    j["running"] = a.model.jobs[app::dvh_win::kDvhJob].has_value();
    // Before the first open, the object has only the keys open and running.
    if (!a.features.dvh_dialog) return j;
    const auto& d = *a.features.dvh_dialog;
    j["message"] = d.message ? J(*d.message) : J();
    j["cumulative"] = d.cumulative;
    j["volume_percent"] = d.volume_percent;
    j["skipped"] = d.skipped;
    j["notes"] = d.notes;
    J curves = J::array();
    for (const auto& c : d.curves)
        curves.push_back({{"name", c.name},
                          {"dose", c.dose_label},
                          {"colour", {c.colour[0], c.colour[1], c.colour[2]}},
                          {"volume_cc", c.volume_cc},
                          {"d50", dvh::Metric{dvh::Metric::Kind::DosePct, 50.0}.evaluate(c)}});
    j["curves"] = std::move(curves);
    return j;
}

J probes(const app::ViewerApp& a, const std::string& name) {
    const auto& d = *a.features.dvh_dialog;
    const auto plot = a.frame.item_rects.find("dvh_plot");
    const auto origin = a.frame.item_rects.find("dvh_origin");
    if (plot == a.frame.item_rects.end() || origin == a.frame.item_rects.end())
        throw std::runtime_error("no plot drawn yet");
    const dvh::Dvh* c = nullptr;
    // The loop runs to the end, so of several curves with one name the last is used.
    for (const auto& k : d.curves)
        if (k.name == name) c = &k;
    if (!c) throw std::runtime_error(fmt::format("no curve of {}", name));
    const auto& r = plot->second;
    const auto area = app::dvh_win::plot_area({r[0], r[1], r[2], r[3]});
    const auto ax = app::dvh_win::axes(d);
    const double d50 = dvh::Metric{dvh::Metric::Kind::DosePct, 50.0}.evaluate(*c);
    J j;
    j["origin"] = {origin->second[0], origin->second[1]};
    j["plot"] = {area.left, area.top, area.right, area.bottom};
    j["colour"] = {c->colour[0], c->colour[1], c->colour[2]};
    const auto top = app::dvh_win::map_point(0.0, c->volume_cc, *c, d, ax, area);
    // The volume goes in as cc, not as a percentage: for an 80 cc structure with a D50% of 30 this
    // maps the point at dose 30 and 40 cc.
    const auto mid = app::dvh_win::map_point(d50, 0.5 * c->volume_cc, *c, d, ax, area);
    j["top"] = {top[0], top[1]};
    j["d50"] = {mid[0], mid[1]};
    return j;
}

// The lines both modes share; false for a line that is not one of them.
bool edit(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    // Both callers have already checked that w[1] exists. A line with too few words matches no
    // branch and gives false instead of throwing.
    if (w[1] == "open" && w.size() > 2) {
        open(a, w);
    } else if (w[1] == "set" && w.size() > 3) {
        set(a, w);
    } else if (w[1] == "recompute") {
        app::dvh_win::start_dvh(a);
    } else if (w[1] == "print") {
        out << state(a).dump() << std::endl;
    } else if (w[1] == "probes" && w.size() > 2) {
        out << probes(a, w[2]).dump() << std::endl;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool dvh_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.size() < 2 || w[0] != "dvh") return false;
    auto& a = h.app();
    if (edit(a, w, out)) return true;
    if (w[1] == "wait") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (a.model.jobs[app::dvh_win::kDvhJob]) {
            // Frames keep the viewer running while the job computes. The limit is wall time, not
            // the harness's own clock, and the short sleep keeps the loop from spinning.
            h.frame();
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the DVH job did not end in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One more frame draws the window after the job is gone; when no job was running, it is
        // the only one.
        h.frame();
        return true;
    }
    return false;
}

DisplayStep dvh_display_step(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return DisplayStep::NotMine;
    // Looks once and returns, so the caller has to offer the same line again on later frames until
    // the job slot is empty.
    if (w[0] == "dvh-wait") return a.model.jobs[app::dvh_win::kDvhJob] ? DisplayStep::Waiting : DisplayStep::Done;
    if (w[0] != "dvh" || w.size() < 2) return DisplayStep::NotMine;
    return edit(a, w, out) ? DisplayStep::Done : DisplayStep::NotMine;
}

}  // namespace qrv::ui
