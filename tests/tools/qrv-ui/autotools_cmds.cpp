/*
 * Drives automatic organ segmentation and body outlining from script lines that begin with
 * "autotools". The harness and the real window have separate entry points, but both start runs
 * through start_run, file results through add_pending and report through state_json. Settings and
 * the pending organ result live in the app's auto_tools state, running work in the model's job
 * slots. An organ result has to be pending before "add" can file it, so a script starts the run,
 * waits, and then adds or discards.
 */
#include "qrv-ui/autotools_cmds.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/modules/panel.hpp"
#include "app/state/autotools/state.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {
namespace {

// Turns "A" to "D" into 0 to 3; anything else throws.
int ws_arg(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error("a workspace is a letter A to D");
}

// The search skips the first two words, the command and its sub-command, so w must hold at least
// two.
bool has(const std::vector<std::string>& w, const char* word) {
    return std::find(w.begin() + 2, w.end(), word) != w.end();
}

// Jobs, results and messages that do not exist are printed as null, so the keys are the same in
// each report.
nlohmann::ordered_json state_json(const app::ViewerApp& a) {
    const auto& t = a.features.auto_tools;
    nlohmann::ordered_json j;
    j["seg_workspace"] = std::string(1, app::workspace_letter(t.seg_workspace));
    j["autoseg_job"] = a.model.jobs[qrv::app::auto_tools::kAutosegJob]
                           ? nlohmann::ordered_json(a.model.jobs[qrv::app::auto_tools::kAutosegJob]->progress->get())
                           : nullptr;
    j["body_job"] = a.model.jobs[qrv::app::auto_tools::kBodyJob]
                        ? nlohmann::ordered_json(a.model.jobs[qrv::app::auto_tools::kBodyJob]->progress->get())
                        : nullptr;
    nlohmann::ordered_json pending = nullptr;
    if (t.autoseg_pending) {
        auto rows = nlohmann::ordered_json::array();
        // organs and selected run in parallel: entry i of one belongs to entry i of the other.
        for (std::size_t i = 0; i < t.autoseg_pending->organs.size(); ++i) {
            const auto& o = t.autoseg_pending->organs[i];
            rows.push_back({{"name", o.name},
                            {"label", o.label},
                            {"voxels", o.voxels},
                            {"selected", static_cast<bool>(t.autoseg_pending->selected[i])}});
        }
        pending = {{"workspace", std::string(1, app::workspace_letter(t.autoseg_pending->workspace))},
                   {"results", t.autoseg_pending->results.size()},
                   {"rows", rows}};
    }
    j["pending"] = pending;
    j["body_outcome"] = t.body && t.body->outcome ? nlohmann::ordered_json(*t.body->outcome) : nullptr;
    j["model_note"] = t.models.note ? nlohmann::ordered_json(*t.models.note) : nullptr;
    j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nullptr;
    j["notice"] = a.model.notice ? nlohmann::ordered_json(*a.model.notice) : nullptr;
    return j;
}

// `organ` and `body`: starts the run for the workspace; false for other sub-commands.
bool start_run(app::ViewerApp& a, const std::vector<std::string>& w) {
    auto& t = a.features.auto_tools;
    const std::string& c = w[1];
    if (c == "organ") {
        if (w.size() < 3) throw std::runtime_error("autotools organ WS");
        const int ws = ws_arg(w[2]);
        t.seg_workspace = ws;
        // The settings are created on first use only, so options that this command does not set
        // survive from earlier runs. Workspace, variant and the phase choice are overwritten each
        // time.
        if (!t.autoseg) t.autoseg.emplace();
        t.autoseg->workspace = ws;
        // "high" wins if both words are given, and without either the fast variant runs.
        t.autoseg->variant = has(w, "high")      ? autoseg::Variant::High
                             : has(w, "preview") ? autoseg::Variant::Preview
                                                 : autoseg::Variant::Fast;
        t.autoseg->output.every_phase = has(w, "phases");
        app::auto_tools::start_autoseg(app::auto_tools::tooling(a));
        return true;
    }
    if (c == "body") {
        if (w.size() < 3) throw std::runtime_error("autotools body WS");
        const int ws = ws_arg(w[2]);
        t.seg_workspace = ws;
        // The default output is set only when the settings are created, so a choice made since
        // then is kept.
        if (!t.body) {
            t.body.emplace();
            t.body->tool_output.output = app::seg_engines::kBoth;
        }
        t.body->workspace = ws;
        t.body->tool_output.every_phase = has(w, "phases");
        app::auto_tools::start_body(app::auto_tools::tooling(a));
        return true;
    }
    return false;
}

// `add [KIND]`: files the pending organ result.
void add_pending(app::ViewerApp& a, const std::vector<std::string>& w) {
    auto& t = a.features.auto_tools;
    if (!t.autoseg_pending) throw std::runtime_error("no pending auto-segmentation result");
    // The result is moved out and its slot cleared before it is applied, so it can be filed once;
    // a second "add" finds nothing pending and throws.
    auto p = std::move(*t.autoseg_pending);
    t.autoseg_pending.reset();
    // The remainder keeps the number within 0 to 2 before the cast, so 4 selects kind 1. Without
    // the word, the output kind already held by the result stays.
    if (w.size() > 2) p.tool_output.output = static_cast<app::seg_engines::OutputKind>(std::stoul(w[2]) % 3);
    app::auto_tools::apply_autoseg_selection(app::auto_tools::tooling(a), std::move(p));
}

}  // namespace

// The order of the branches matters: start_run is called as a condition and does its work there,
// which is why its branch is empty. Words it does not know go on to the branches after it.
bool autotools_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty() || w[0] != "autotools") return false;
    if (w.size() < 2) throw std::runtime_error("autotools needs a sub-command");
    app::ViewerApp& a = h.app();
    auto& t = a.features.auto_tools;
    const std::string& c = w[1];
    if (c == "section") {
        // Stores a function that draws the section; nothing is drawn by this line itself.
        h.sections = [](app::ViewerApp& app) { app::auto_tools::auto_tools_section(app::auto_tools::tooling(app)); };
    } else if (start_run(a, w)) {
    } else if (c == "wait") {
        // Waits for whichever of the three jobs is running, for at most ten minutes. Reaching the
        // limit ends the loop without an error.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while ((a.model.jobs[qrv::app::auto_tools::kAutosegJob] || a.model.jobs[qrv::app::auto_tools::kBodyJob] ||
                a.model.jobs[qrv::app::auto_tools::kModelFetchJob]) &&
               std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Runs even if no job was active, so what follows sees the state after at least one full
        // frame.
        h.frame();
    } else if (c == "add") {
        add_pending(a, w);
    } else if (c == "discard") {
        t.autoseg_pending.reset();
    } else if (c == "print") {
        out << state_json(a).dump() << "\n";
    } else {
        throw std::runtime_error("unknown autotools command " + c);
    }
    return true;
}

}  // namespace qrv::ui

namespace qrv::ui {

DisplayStep autotools_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.empty()) return DisplayStep::NotMine;
    // A single check instead of a loop: the line stays Waiting as long as one of the three jobs
    // exists.
    if (w[0] == "autotools-wait")
        return a.model.jobs[qrv::app::auto_tools::kAutosegJob] || a.model.jobs[qrv::app::auto_tools::kBodyJob] ||
                       a.model.jobs[qrv::app::auto_tools::kModelFetchJob]
                   ? DisplayStep::Waiting
                   : DisplayStep::Done;
    if (w[0] != "autotools" || w.size() < 2) return DisplayStep::NotMine;
    const std::string& c = w[1];
    if (c == "panel") {
        // The module panel with the section switched on and unfolded.
        for (const auto& section : app::modules::sections())
            if (std::string_view(section.key) == "auto") a.prefs.module_switches[section.switch_index] = true;
        // Replaces the whole list of unfolded sections, so any others are folded.
        a.prefs.modules_open = {"auto"};
        a.prefs.restore_modules = true;
    } else if (c == "models-dir" && w.size() > 2) {
        a.prefs.models_dir_text = w[2];
    } else if (c == "add") {
        add_pending(a, w);
    } else if (c == "print") {
        // This entry point is given no output stream, so the state goes to standard output,
        // flushed at once for a reader on the other end.
        std::cout << state_json(a).dump() << std::endl;
    } else if (!start_run(a, w)) {
        return DisplayStep::NotMine;
    }
    return DisplayStep::Done;
}

}  // namespace qrv::ui
