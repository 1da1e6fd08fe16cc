/*
 * Drives the motion dialog and its results from script lines in two modes. motion_command runs the
 * harness's frames itself and can block until a run ends, while motion_display_step returns at
 * once and reports Waiting instead. Both pass the line to edit first, which changes the dialog or
 * posts requests, and then handle their own remaining words. Ticks and options need a dialog that
 * is already open. state and report only read the app, partly from the rectangles of the last
 * frame.
 */
#include "qrv-ui/motion_cmds.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/motion_results.hpp"
#include "app/windows/motion_win.hpp"
#include "qrv-ui/script_words.hpp"

namespace qrv::ui {

namespace {

using J = nlohmann::ordered_json;
namespace mw = app::motion_win;

// The reference points into the optional that holds the dialog, so it is fetched anew for each
// command and must not be kept once the window may have closed.
mw::MotionDialog& dialog(app::ViewerApp& a) {
    if (!a.features.windows.motion.dialog) throw std::runtime_error("the Structure motion window is not open");
    return *a.features.windows.motion.dialog;
}

// The range check comes before the write because indexing a vector<bool> checks nothing. With
// three entries 0 to 2 pass; "-1" wraps to a huge value in std::stoul and is refused too.
void tick(std::vector<bool>& list, const std::string& index, bool v) {
    const std::size_t i = std::stoul(index);
    if (i >= list.size()) throw std::runtime_error(fmt::format("no tick {}", i));
    list[i] = v;
}

// A structure on every phase by its place in the window's left column, or by its name.
std::string every_phase_place(app::ViewerApp& a, const mw::MotionDialog& d, const std::string& word) {
    // A word of digits alone is taken as a place, so a structure named "12" can be reached only by
    // its place. The empty word is excluded first because std::all_of is true for an empty range.
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return word;
    const auto groups = mw::motion_groups(a, d.workspace, d.group);
    // Incomplete groups are skipped but still counted, so the result is a place in the full list:
    // if group 0 is incomplete and group 1 matches, the answer is "1". Of several complete groups
    // with the same name the first wins.
    for (std::size_t j = 0; j < groups.size(); ++j)
        if (groups[j].complete() && groups[j].name == word) return std::to_string(j);
    throw std::runtime_error(fmt::format("no structure '{}' on every phase", word));
}

// The selected run's report: its phases, reference, notes, each track's per-phase displacements
// (each value the shortest text that reads back) and the ITVs.
J report(const app::ViewerApp& a) {
    const auto& m = a.features.windows.motion;
    // With no runs at all the selection is out of range as well (0 >= 0), so this one test covers
    // both the empty list and a stale selection.
    if (m.selected >= m.runs.size()) throw std::runtime_error("no motion run to report");
    const auto& r = m.runs[m.selected];
    const auto tracks = [](const std::vector<qrv::motion::Track>& list) {
        J out = J::array();
        for (const auto& t : list) {
            J d = J::array();
            // Each displacement becomes three strings rather than numbers, so writing the JSON
            // cannot change their digits.
            for (const auto& v : t.displacements())
                d.push_back({fmt::format("{}", v.x), fmt::format("{}", v.y), fmt::format("{}", v.z)});
            out.push_back({{"name", t.name}, {"model", qrv::motion::label(t.model)}, {"displacements", std::move(d)}});
        }
        return out;
    };
    J itvs = J::array();
    for (const auto& i : r.itvs)
        itvs.push_back({{"name", i.name},
                        {"model", qrv::motion::label(i.model)},
                        {"volume_cm3", fmt::format("{}", i.volume_cm3)},
                        {"warning", i.warning}});
    return {{"title", r.title},       {"phases", r.phases},         {"reference_phase", r.reference_phase},
            {"notes", r.notes},       {"tracks", tracks(r.tracks)}, {"reference_tracks", tracks(r.reference_tracks)},
            {"itvs", std::move(itvs)}};
}

// The lines both modes share; false for a line that is not one of them.
bool edit(app::ViewerApp& a, const std::vector<std::string>& w) {
    // Branches that take arguments test the word count first. A line that is too short matches
    // none of them and ends in the false at the bottom, so it counts as not handled instead of
    // throwing. This one only leaves an action in the model; the dialog is not opened here.
    if (w[1] == "group-menu" && w.size() > 3) {
        a.model.fourd_action = app::FourDAction{app::FourDAction::MotionAnalysis{workspace_of(w[2]), std::stoul(w[3])}};
    } else if (w[1] == "open" && w.size() > 2) {
        mw::open_motion_dialog(a, workspace_of(w[2]), std::nullopt);
    } else if (w[1] == "tick" && w.size() > 4) {
        auto& d = dialog(a);
        // A phase, a structure every phase carries, or a target drawn on one phase (a candidate).
        if (w[2] == "phase")
            tick(d.phases, w[3], on_off(w[4]));
        else if (w[2] == "every-phase")
            tick(d.every_phase_targets, every_phase_place(a, d, w[3]), on_off(w[4]));
        else if (w[2] == "target")
            tick(d.targets, w[3], on_off(w[4]));
        else
            throw std::runtime_error(fmt::format("no motion tick {}: phase, every-phase or target", w[2]));
    } else if (w[1] == "set" && w.size() > 3) {
        auto& d = dialog(a);
        // Counts are read with std::stoul and switches with on_off, and each option changes one
        // field of the open dialog. An unknown option name throws instead of returning false.
        if (w[2] == "levels")
            d.levels = std::stoul(w[3]);
        else if (w[2] == "iterations")
            d.iterations = std::stoul(w[3]);
        else if (w[2] == "samples")
            d.samples = std::stoul(w[3]);
        else if (w[2] == "rigid")
            d.rigid = on_off(w[3]);
        else if (w[2] == "local-rigid")
            d.local_rigid = on_off(w[3]);
        else if (w[2] == "deformable")
            d.deformable = on_off(w[3]);
        else if (w[2] == "contoured")
            d.contoured = on_off(w[3]);
        else if (w[2] == "itv")
            d.build_itv = on_off(w[3]);
        else
            throw std::runtime_error(fmt::format("no motion option {}", w[2]));
    } else if (w[1] == "analyse") {
        // BodyRequests is filled by position: the second field asks for the analysis here, and the
        // fifth asks for the cancel below. Reordering the struct's flags would still compile but
        // change what these lines request.
        mw::motion_requests(a, mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    } else if (w[1] == "cancel") {
        mw::motion_requests(a, mw::BodyRequests{std::nullopt, false, false, false, true}, true);
    } else {
        return false;
    }
    return true;
}

// Which keys appear depends on the state: the message and the tick lists need an open dialog, and
// "series" needs a valid selection. "runs", "selected" and "points" are written in every case, the
// lists possibly empty.
J state(const app::ViewerApp& a) {
    const auto& m = a.features.windows.motion;
    J j;
    j["open"] = m.dialog.has_value();
    j["running"] = a.model.jobs[qrv::app::motion_win::kMotionJob].has_value();
    if (m.dialog) {
        const auto& d = *m.dialog;
        j["message"] = d.message ? J(*d.message) : J();
        j["phases"] = d.phases;
        j["every_phase_targets"] = d.every_phase_targets;
        j["targets"] = d.targets;
    }
    j["results_open"] = m.results_open;
    J runs = J::array();
    for (const auto& r : m.runs) runs.push_back(r.title);
    j["runs"] = std::move(runs);
    j["selected"] = m.selected;
    J points = J::array();
    if (m.selected < m.runs.size()) {
        const auto series = app::motion_results::chart_series(m.runs[m.selected]);
        J s = J::array();
        for (const auto& x : series)
            s.push_back({{"label", x.label}, {"colour", {x.colour[0], x.colour[1], x.colour[2]}}});
        j["series"] = std::move(s);
        for (std::size_t i = 0; i < series.size(); ++i)
            for (std::size_t k = 0; k < series[i].values.size(); ++k) {
                // The chart's points are looked up by series and phase, so
                // "motion_results/point/1/3" is phase 3 of series 1, counted from 0. Points
                // without a rectangle in the last frame are left out, so the list can be shorter
                // than the data.
                const auto it = a.frame.item_rects.find(fmt::format("motion_results/point/{}/{}", i, k));
                if (it != a.frame.item_rects.end())
                    points.push_back({{"series", i}, {"phase", k}, {"x", it->second[0]}, {"y", it->second[1]}});
            }
    }
    j["points"] = std::move(points);
    // Where the Structure motion window's Analyse button is, in that window's pixels.
    if (const auto analyse = a.frame.item_rects.find("▶ Analyse"); analyse != a.frame.item_rects.end())
        j["analyse"] = analyse->second;
    const auto origin = a.frame.item_rects.find("motion_results/origin");
    if (origin != a.frame.item_rects.end()) j["origin"] = {origin->second[0], origin->second[1]};
    return j;
}

}  // namespace

bool motion_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    // Two words are required here because edit and the branches below read w[1] without checking.
    if (w.size() < 2 || w[0] != "motion") return false;
    auto& a = h.app();
    if (edit(a, w)) return true;
    if (w[1] == "wait") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        // The frame runs before the deadline test, and the short sleep keeps the loop from taking
        // a whole processor core while the job works.
        while (a.model.jobs[qrv::app::motion_win::kMotionJob]) {
            h.frame();
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the motion run did not end in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Runs once more after the job slot is empty, so that a following print describes a frame
        // drawn after the end of the run.
        h.frame();
    } else if (w[1] == "print") {
        out << state(a).dump() << std::endl;
    } else if (w[1] == "report") {
        out << report(a).dump() << std::endl;
    } else if (w[1] == "csv") {
        const auto& m = a.features.windows.motion;
        if (m.selected >= m.runs.size()) throw std::runtime_error("no motion run to write");
        // The table travels as a JSON string, which escapes its line breaks and keeps the answer
        // on one output line.
        out << J{{"csv", m.runs[m.selected].csv()}}.dump() << std::endl;
    } else {
        return false;
    }
    return true;
}

DisplayStep motion_display_step(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return DisplayStep::NotMine;
    // Looks at the job slot once and returns, so drawing frames between two calls is left to the
    // caller. With no run going on it is Done at once.
    if (w[0] == "motion-wait")
        return a.model.jobs[qrv::app::motion_win::kMotionJob] ? DisplayStep::Waiting : DisplayStep::Done;
    if (w[0] != "motion" || w.size() < 2) return DisplayStep::NotMine;
    if (edit(a, w)) return DisplayStep::Done;
    if (w[1] == "print") {
        out << state(a).dump() << std::endl;
        return DisplayStep::Done;
    }
    // "wait", "report" and "csv" belong to the harness mode alone and end here as NotMine.
    return DisplayStep::NotMine;
}

}  // namespace qrv::ui
