// `qrv-ui SCRIPT`: runs scripted frames of the real viewer without a window and prints its state
// as one JSON object per `print` line. Script lines (blank lines and lines starting with # skipped):
//   start [PATH [PATH]]        build the viewer with the start-up paths
//   frame [N]                  N frames of 50 ms (default 1)
//   settle                     frames until no load runs, none is parked and nothing is queued
//   load WS PATH | files WS PATH... | series WS INDEX
//   answer-folder PATH | answer-folder-cancel | answer-files PATH...
//   menu add-folder WS | menu add-files WS | menu close WS | menu close-all | menu theme KEY
//   close WS | clear WS | restore | models-dir TEXT | persist | modules on|off
//   key NAME...                one frame with these keys pressed: F2 F9 F10 Delete Up Down Escape
//                              [ ] Z ctrl-z
//   answer-save PATH | answer-save-cancel
//   tool N                     the drawing tool (0 none, 1 Paint, 4 Polygon, …)
//   focus KIND WS INDEX        tree focus: series, rs, seg, dose, plan, planar, group
//   new-set WS rs|seg | remove-set WS INDEX rs|seg | export-seg WS INDEX [SEGMENT...]
//   tree copy|move|remove FROM TO series INDEX... | study UID | patient KEY
//   tree WS                    the workspace's data tree and the focused row's keyboard level
//   fourd new-group WS SERIES | fourd dissolve WS GROUP | fourd redetect WS
//   the drawing commands of draw_commands.hpp (set-tool, pointer, dump-rois, dump-segs, …)
//   the module panel's commands of modules_cmds.hpp (module KEY on|off, sim …, modules-print)
//   the structure editor's commands of structedit_cmds.hpp (se-form, se-create, se-act, se-dump, …)
//   the 3D view's commands of d3_cmds.hpp (d3 open|close|print|camera WS …)
//   the registration and propagation commands of reg_cmds.hpp (reg …, prop …); on the real window
//   also those of reg_sections_cmds.hpp (sections-load, sections-open, sections-print)
//   the structure auto tools' commands of autotools_cmds.hpp (autotools organ|body|wait|add|print …)
//   the DVH window's commands of dvh_cmds.hpp (dvh open|set|recompute|wait|print|probes …)
//   the motion windows' commands of motion_cmds.hpp (motion group-menu|open|tick|set|analyse|wait|print …)
//   long-names                 every name of the loaded studies made long (layout_cmds.hpp)
//   print | rects              the state, or only the named item rectangles of the last frame
//   jobs                       {"jobs": [...]}: the kinds of the jobs running now, in the poll order
// At the end the viewer quits as the program does: every job is asked to stop and the writers
// finish their files first.
// WS is a letter A to D. Exit status 0, or 2 on a script error (with a message on stderr), in
// either mode. A group's wait (reg, prop, dvh, motion, autotools, d3, drr) is written GROUP-wait in
// either mode; GROUP wait reads the same. `qrv-ui --commands` prints each mode's commands
// (command_table.hpp); a first word that is not in the mode's table is a script error (the real
// window's before it opens).
//
// `qrv-ui --display SCRIPT` runs the script in the real viewer window (OpenGL, on $DISPLAY), one
// step per frame. Its first line is `start [PATH]`; then:
//   frame [N] | settle | planar WS MODALITY|last (opens the first planar image of that modality, or
//   the last one)
//   wait-closed (until no planar window is shown) | wait-file PATH | print | rects | quit
//   jobs (the kinds of the jobs running now) | export-start (what the Export DICOM window's
//   "💾 Export" button asks for) | menu-quit (what File ▸ Quit does; the lines after it are not run)
//   layout (panels, panes, open popups and table columns; see layout_cmds.hpp) | active WS (the
//   workspace whose window every workspace shares)
//   shot PATH (the window shell's screenshot of a frame, read back before it is shown, as PPM)
//   play WS PANE | speed slices|phases|log RATE | watch N (see playback_display.hpp)
//   prompt module | prompt box | prompt-wait (see prompt_tools_cmds.hpp)
//   clock (prints {"clock_ms"}, the steady clock)
//   view WS PLANE | draw-dump WS (see draw_commands.hpp)
//   the structure editor's se-… commands (structedit_cmds.hpp); se-wait waits for its jobs
//   idle SECONDS (the window waits as an interactive run does; prints {"idle_frames"}, the frames
//   drawn meanwhile)
//   idle-wait (until no job runs, waiting as an interactive run does in slices of 0.1 s, the
//   repaint interval of a running job; prints {"idle_frames", "slices"})
//   row WS | snapshot WS DPI png|jpg PATH | wait-snapshot | record gif|pngs PATH | wait-record
//   (see record_display.hpp)
//   autotools panel|models-dir|organ|body|add|print | autotools-wait (see autotools_cmds.hpp)
//   d3-pane | d3-hide | d3-show | d3-opacity | d3-iso | d3-set | d3-wait | d3-wait-phases | d3-rigid | d3-load |
//   d3-print (see d3_display.hpp) dvh open|set|recompute|print|probes … | dvh-wait (see dvh_cmds.hpp) motion
//   group-menu|open|tick|set|analyse|cancel|print … | motion-wait (see motion_cmds.hpp)
// With QRV_UI_STATE set, the run's state is rewritten to that file every frame (frame_state.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/frame/job_table.hpp"
#include "app/frame/main_window.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/windows/export_win.hpp"
#include "qrv-ui/analysis_cmds.hpp"
#include "qrv-ui/autotools_cmds.hpp"
#include "qrv-ui/chrome_cmds.hpp"
#include "qrv-ui/command_table.hpp"
#include "qrv-ui/d3_cmds.hpp"
#include "qrv-ui/d3_display.hpp"
#include "qrv-ui/dispatch_cmds.hpp"
#include "qrv-ui/draw_commands.hpp"
#include "qrv-ui/dvh_cmds.hpp"
#include "qrv-ui/frame_state.hpp"
#include "qrv-ui/harness.hpp"
#include "qrv-ui/layout_cmds.hpp"
#include "qrv-ui/modules_cmds.hpp"
#include "qrv-ui/motion_cmds.hpp"
#include "qrv-ui/playback_display.hpp"
#include "qrv-ui/prompt_tools_cmds.hpp"
#include "qrv-ui/record_display.hpp"
#include "qrv-ui/reg_cmds.hpp"
#include "qrv-ui/reg_sections_cmds.hpp"
#include "qrv-ui/script_words.hpp"
#include "qrv-ui/shot.hpp"
#include "qrv-ui/structedit_cmds.hpp"
#include "qrv-ui/tree_cmd.hpp"
#include "qrv-ui/tree_objects_cmds.hpp"
#include "qrv-ui/tree_sets_cmds.hpp"

namespace {

int ws_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string rest_after(const std::string& line, std::size_t n_words) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) return {};
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

int key_of(const std::string& k) {
    static const std::pair<const char*, int> names[] = {
        {"F2", GLFW_KEY_F2},           {"F9", GLFW_KEY_F9},       {"F10", GLFW_KEY_F10},
        {"Delete", GLFW_KEY_DELETE},   {"Up", GLFW_KEY_UP},       {"Down", GLFW_KEY_DOWN},
        {"Escape", GLFW_KEY_ESCAPE},   {"Enter", GLFW_KEY_ENTER}, {"[", GLFW_KEY_LEFT_BRACKET},
        {"]", GLFW_KEY_RIGHT_BRACKET}, {"Z", GLFW_KEY_Z},         {"ctrl-z", GLFW_KEY_Z}};
    for (const auto& [name, code] : names)
        if (k == name) return code;
    throw std::runtime_error(fmt::format("unknown key {}", k));
}

bool seg_flag(const std::string& s) {
    if (s == "seg") return true;
    if (s == "rs") return false;
    throw std::runtime_error(fmt::format("not rs or seg: {}", s));
}

std::vector<std::size_t> indices(const std::vector<std::string>& w, std::size_t from) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < w.size(); ++i) out.push_back(std::stoul(w[i]));
    return out;
}

// The scripted run on a real display.
int run_display(const char* script) {
    std::ifstream file(script);
    if (!file) {
        std::cerr << "qrv-ui: cannot read " << script << "\n";
        return 2;
    }
    std::vector<std::vector<std::string>> lines;
    std::optional<std::filesystem::path> first;
    int n = 0;
    for (std::string line; std::getline(file, line);) {
        ++n;
        auto w = words(line);
        if (w.empty() || w[0].starts_with("#")) continue;
        if (lines.empty() && w[0] == "start") {
            if (w.size() > 1) first = rest_after(line, 1);
            lines.push_back({"frame", "1"});
            continue;
        }
        qrv::ui::wait_words(w, true);
        if (!qrv::ui::listed(qrv::ui::kWindowCommands, w[0])) {
            std::cerr << fmt::format("qrv-ui: line {}: {} is not a command of the real window (qrv-ui --commands)\n", n,
                                     w[0]);
            return 2;
        }
        if (w[0] == "wait-file" || w[0] == "shot") w = {w[0], rest_after(line, 1)};
        if (w[0] == "sections-load" && w.size() > 2) w = {w[0], w[1], rest_after(line, 2)};
        if (w[0] == "snapshot" && w.size() > 4) w = {w[0], w[1], w[2], w[3], rest_after(line, 4)};
        if (w[0] == "record" && w.size() > 2) w = {w[0], w[1], rest_after(line, 2)};
        lines.push_back(std::move(w));
    }
    std::size_t at = 0;
    int wait = 0;
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    std::string error;
    qrv::ui::ShotStep shot;
    bool idling = false;
    std::uint64_t wait_frames = 0, wait_slices = 0;
    auto timed_out = [&](int seconds = 120) {
        if (!waiting_since) waiting_since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *waiting_since > std::chrono::seconds(seconds);
    };
    auto state = qrv::ui::FrameState::from_env();
    const qrv::app::FrameStep script_step = [&](qrv::app::ViewerApp& a, qrv::app::Shell& shell) {
        if (state) state->update(at, at < lines.size() ? std::string_view(lines[at][0]) : std::string_view("end"));
        if (wait > 0) {
            --wait;
            return true;
        }
        while (at < lines.size()) {
            const auto& w = lines[at];
            const std::string& c = w[0];
            if (c == "frame") {
                wait = w.size() > 1 ? std::stoi(w[1]) : 1;
                ++at;
                return true;
            }
            if (c == "settle") {
                if (a.model.jobs[qrv::app::kLoadJob] || a.loading.pending_load || a.loading.pending_files ||
                    a.loading.pending_series || !a.loading.restore_queue.empty()) {
                    if (timed_out()) error = "the loads did not finish in time";
                    return error.empty();
                }
            } else if (c == "wait-closed") {
                if (std::ranges::any_of(a.features.planar_windows,
                                        [](const qrv::app::PlanarWindow& pw) { return pw.open; })) {
                    if (timed_out()) error = "the planar window was not closed";
                    return error.empty();
                }
            } else if (c == "wait-file") {
                if (w.size() < 2 || !std::filesystem::exists(w[1])) {
                    if (timed_out()) error = "the file did not appear";
                    return error.empty();
                }
            } else if (c == "shot" && w.size() > 1) {
                auto r = qrv::ui::shot_step(shell, shot, w[1]);
                if (!r) {
                    error = fmt::format("{:#}", r.error());
                    return false;
                }
                if (!*r) {
                    if (timed_out()) error = "no screenshot arrived";
                    return error.empty();
                }
            } else if (c == "planar" && w.size() > 2) {
                const int ws = ws_of(w[1]);
                const auto& st = a.model.slots[static_cast<std::size_t>(ws)].study;
                std::optional<std::size_t> image;
                if (w[2] == "last" && st && !st->planar_images.empty()) image = st->planar_images.size() - 1;
                for (std::size_t i = 0; st && i < st->planar_images.size() && !image; ++i)
                    if (st->planar_images[i].modality == w[2]) image = i;
                if (!image) {
                    error = "no planar image of that modality";
                    return false;
                }
                // As the data tree opens it: a window hidden before is shown again as it was, a
                // new one at the image's own stored window.
                auto kept = std::find_if(
                    a.features.planar_windows.begin(), a.features.planar_windows.end(),
                    [&](const qrv::app::PlanarWindow& pw) { return pw.workspace == ws && pw.image == *image; });
                if (kept != a.features.planar_windows.end()) {
                    kept->open = true;
                } else {
                    qrv::app::PlanarWindow pw;
                    pw.workspace = ws;
                    pw.image = *image;
                    pw.center = st->planar_images[*image].window_center;
                    pw.width = st->planar_images[*image].window_width;
                    a.features.planar_windows.push_back(pw);
                }
            } else if (c == "clock") {
                const auto t = std::chrono::steady_clock::now().time_since_epoch();
                nlohmann::ordered_json j;
                j["clock_ms"] = std::chrono::duration<double, std::milli>(t).count();
                std::cout << j.dump() << std::endl;
            } else if (c == "idle" && w.size() > 1) {
                if (!idling) {
                    idling = true;
                    qrv::app::script_idle(shell, shell.now() + std::stod(w[1]));
                    if (state) state->note(at, c);  // the driver sees the wait begin
                    return true;
                }
                idling = false;
                nlohmann::ordered_json j;
                j["idle_frames"] = qrv::app::script_idle(shell, 0.0);
                std::cout << j.dump() << std::endl;
            } else if (c == "idle-wait") {
                // Each slice ends in one scripted frame, which looks at the jobs again.
                wait_frames += qrv::app::script_idle(shell, 0.0);
                if (!qrv::app::jobs::running(a).empty()) {
                    if (timed_out(1800)) {
                        error = "the jobs did not end in time";
                        return false;
                    }
                    ++wait_slices;
                    qrv::app::script_idle(shell, shell.now() + 0.1);
                    return true;
                }
                const std::uint64_t slices = std::exchange(wait_slices, 0);
                nlohmann::ordered_json j;
                j["idle_frames"] = std::exchange(wait_frames, 0) + slices;  // with the slices' own frames
                j["slices"] = slices;
                std::cout << j.dump() << '\n' << std::flush;
            } else if (c == "print") {
                nlohmann::ordered_json j;
                j["planar_windows"] =
                    std::ranges::count_if(a.features.planar_windows, [](const auto& pw) { return pw.open; });
                j["studies"] = {a.model.slots[0].study.has_value(), a.model.slots[1].study.has_value(),
                                a.model.slots[2].study.has_value(), a.model.slots[3].study.has_value()};
                j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nlohmann::ordered_json();
                std::cout << j.dump() << std::endl;
            } else if (c == "rects") {
                nlohmann::ordered_json j = nlohmann::ordered_json::object();
                for (const auto& [name, r] : a.frame.item_rects) j[name] = r;
                std::cout << j.dump() << std::endl;
            } else if (const auto s = qrv::ui::analysis_display_step(a, w); s != qrv::ui::DisplayStep::NotMine) {
                if (s == qrv::ui::DisplayStep::Waiting) return true;
            } else if (const auto dv = qrv::ui::dvh_display_step(a, w, std::cout);
                       dv != qrv::ui::DisplayStep::NotMine) {
                if (dv == qrv::ui::DisplayStep::Waiting) {
                    if (timed_out()) error = "the DVH job did not end in time";
                    return error.empty();
                }
            } else if (const auto mo = qrv::ui::motion_display_step(a, w, std::cout);
                       mo != qrv::ui::DisplayStep::NotMine) {
                if (mo == qrv::ui::DisplayStep::Waiting) return true;
            } else if (c == "prompt-wait") {
                // The first preview fetches its network and prepares the stack: minutes under a sanitizer.
                if (qrv::ui::prompt_pending(a)) {
                    if (timed_out(420)) error = "the slice propagation preview did not end in time";
                    return error.empty();
                }
            } else if (c == "se-wait") {
                if (qrv::ui::structedit_jobs_running(a)) {
                    if (timed_out()) error = "the editor's jobs did not finish in time";
                    return error.empty();
                }
            } else if (const auto drawn = [&]() -> std::optional<bool> {
                           try {
                               if (qrv::ui::structedit_display_command(a, w, std::cout)) return true;
                               return qrv::ui::draw_display_command(a, w, std::cout);
                           } catch (const std::exception& ex) {
                               error = ex.what();
                               return std::nullopt;
                           }
                       }();
                       !drawn || *drawn) {
                if (!drawn) return false;
            } else if (qrv::ui::reg_sections_display_command(a, w, w.size() > 2 ? w.back() : std::string())) {
            } else if (qrv::ui::dispatch_display_command(a, w)) {
            } else if (qrv::ui::chrome_display_command(a, w)) {
            } else if (qrv::ui::layout_display_command(a, w)) {
            } else if (qrv::ui::prompt_display_command(a, w)) {
            } else if (qrv::ui::tree_sets_display_command(a, w)) {
            } else if (const auto p = qrv::ui::playback_display_step(a, w); p != qrv::ui::DisplayStep::NotMine) {
                if (p == qrv::ui::DisplayStep::Waiting) return true;
            } else if (const auto rd = qrv::ui::record_display_step(a, w); rd != qrv::ui::DisplayStep::NotMine) {
                if (rd == qrv::ui::DisplayStep::Waiting) {
                    if (timed_out()) error = "the picture or recording did not finish in time";
                    return error.empty();
                }
            } else if (const auto d3 = qrv::ui::d3_display_step(a, w); d3 != qrv::ui::DisplayStep::NotMine) {
                if (d3 == qrv::ui::DisplayStep::Waiting) {
                    if (timed_out()) error = "the 3D view did not finish meshing in time";
                    return error.empty();
                }
            } else if (const auto r = qrv::ui::reg_display_step(a, w); r != qrv::ui::DisplayStep::NotMine) {
                if (r == qrv::ui::DisplayStep::Waiting) return true;
            } else if (const auto at_ = qrv::ui::autotools_display_step(a, w); at_ != qrv::ui::DisplayStep::NotMine) {
                if (at_ == qrv::ui::DisplayStep::Waiting) {
                    if (timed_out()) error = "the auto tool's run did not finish in time";
                    return error.empty();
                }
            } else if (c == "jobs") {
                auto names = nlohmann::json::array();
                for (const auto& e : qrv::app::jobs::running(a))
                    names.push_back(std::string(qrv::app::job_name(e.kind)));
                std::cout << nlohmann::json{{"jobs", std::move(names)}}.dump() << std::endl;
            } else if (c == "export-start") {
                // What the Export DICOM window's "💾 Export" button asks for.
                qrv::app::export_win::export_effects(a, {.start = true});
            } else if (c == "menu-quit") {
                // What File ▸ Quit does: the window is asked to close, and the viewer leaves as it
                // does for the window's own close button.
                shell.close_main_window();
                ++at;
                return true;
            } else if (c == "quit") {
                at = lines.size();
                return false;
            } else {
                error = fmt::format("unknown or incomplete command {}", c);
                return false;
            }
            waiting_since.reset();
            ++at;
        }
        return false;
    };
    // A script line the commands refuse (a bad number, a name that is not there) ends the run with
    // its error line, as the harness's mode does, never with an exception out of the frame.
    const qrv::app::FrameStep step = [&](qrv::app::ViewerApp& a, qrv::app::Shell& shell) {
        try {
            return script_step(a, shell);
        } catch (const std::exception& ex) {
            error = fmt::format("{}: {}", at < lines.size() ? lines[at][0] : std::string("end"), ex.what());
            return false;
        }
    };
    auto r = qrv::app::run_scripted_window(first, step);
    if (!r) {
        std::cerr << fmt::format("qrv-ui: {:#}\n", r.error());
        return 2;
    }
    if (!error.empty()) {
        std::cerr << "qrv-ui: " << error << "\n";
        return 2;
    }
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--display") return run_display(argv[2]);
    if (argc == 2 && std::string_view(argv[1]) == "--commands") {
        std::cout << nlohmann::json{{"harness", qrv::ui::kHarnessCommands}, {"window", qrv::ui::kWindowCommands}}.dump()
                  << "\n";
        return 0;
    }
    if (argc != 2) {
        std::cerr << "usage: qrv-ui SCRIPT\n";
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::cerr << "qrv-ui: cannot read " << argv[1] << "\n";
        return 2;
    }
    qrv::ui::Harness h;
    std::string line;
    int n = 0;
    try {
        while (std::getline(file, line)) {
            ++n;
            auto w = words(line);
            if (w.empty() || w[0].starts_with("#")) continue;
            qrv::ui::wait_words(w, false);
            const std::string& c = w[0];
            if (!qrv::ui::listed(qrv::ui::kHarnessCommands, c))
                throw std::runtime_error(fmt::format("{} is not a command of the harness (qrv-ui --commands)", c));
            auto need = [&](std::size_t k) {
                if (w.size() < k) throw std::runtime_error("missing argument");
            };
            if (c == "start") {
                std::optional<std::filesystem::path> a, b;
                if (w.size() > 1) a = w[1];
                if (w.size() > 2) b = w[2];
                h.start(a, b);
            } else if (c == "frame") {
                const int k = w.size() > 1 ? std::stoi(w[1]) : 1;
                for (int i = 0; i < k; ++i) h.frame();
            } else if (c == "settle") {
                if (!h.settle()) throw std::runtime_error("the loads did not finish in time");
            } else if (c == "load") {
                need(3);
                h.app().start_load(ws_of(w[1]), rest_after(line, 2));
            } else if (c == "files") {
                need(3);
                h.app().start_load_files(ws_of(w[1]), {w.begin() + 2, w.end()});
            } else if (c == "series") {
                need(3);
                h.app().start_series_switch(ws_of(w[1]), std::stoul(w[2]));
            } else if (c == "answer-folder") {
                need(2);
                h.shell.folder_answers.emplace_back(rest_after(line, 1));
            } else if (c == "answer-folder-cancel") {
                h.shell.folder_answers.emplace_back(std::nullopt);
            } else if (c == "answer-files") {
                h.shell.files_answers.emplace_back(w.begin() + 1, w.end());
            } else if (c == "menu") {
                need(2);
                qrv::app::MenuRequests r;
                if (w[1] == "add-folder" && w.size() > 2) {
                    r.add = std::pair{qrv::app::MenuRequests::AddKind::Folder, ws_of(w[2])};
                } else if (w[1] == "add-files" && w.size() > 2) {
                    r.add = std::pair{qrv::app::MenuRequests::AddKind::Files, ws_of(w[2])};
                } else if (w[1] == "close" && w.size() > 2) {
                    r.close = ws_of(w[2]);
                } else if (w[1] == "close-all") {
                    r.close_all = true;
                } else if (w[1] == "theme" && w.size() > 2) {
                    r.theme = w[2] == "light"    ? qrv::settings::Theme::Light
                              : w[2] == "system" ? qrv::settings::Theme::System
                                                 : qrv::settings::Theme::Dark;
                } else {
                    throw std::runtime_error("unknown menu request");
                }
                h.app().frame.scripted_menu = r;
            } else if (c == "close") {
                need(2);
                h.app().close_workspace(ws_of(w[1]));
            } else if (c == "clear") {
                need(2);
                h.app().clear_slot(ws_of(w[1]));
            } else if (c == "restore") {
                h.app().restore_last_session();
            } else if (c == "models-dir") {
                h.app().prefs.models_dir_text = rest_after(line, 1);
            } else if (c == "persist") {
                h.app().persist_settings();
            } else if (c == "modules") {
                need(2);
                h.app().prefs.module_switches.fill(w[1] == "on");
            } else if (c == "key") {
                need(2);
                bool ctrl = false;
                h.shell.keys.clear();
                for (std::size_t i = 1; i < w.size(); ++i) {
                    ctrl |= w[i] == "ctrl-z";
                    h.shell.keys.push_back(key_of(w[i]));
                }
                ImGui::GetIO().KeyCtrl = ctrl;
                h.frame();
                ImGui::GetIO().KeyCtrl = false;
            } else if (c == "answer-save") {
                need(2);
                h.shell.save_answers.emplace_back(rest_after(line, 1));
            } else if (c == "answer-save-cancel") {
                h.shell.save_answers.emplace_back(std::nullopt);
            } else if (c == "tool") {
                need(2);
                h.app().features.struct_tools.seg_tool = std::stoi(w[1]);
            } else if (c == "focus") {
                need(4);
                namespace rn = qrv::app::rename;
                const int ws = ws_of(w[2]);
                const std::size_t i = std::stoul(w[3]);
                auto& f = h.app().tree_ui.tree_focus;
                if (w[1] == "series") {
                    f = rn::Series{ws, i};
                } else if (w[1] == "rs" || w[1] == "seg") {
                    f = rn::Set{ws, i, w[1] == "seg"};
                } else if (w[1] == "dose") {
                    f = rn::Dose{ws, i};
                } else if (w[1] == "plan") {
                    f = rn::Plan{ws, i};
                } else if (w[1] == "planar") {
                    f = rn::Planar{ws, i};
                } else if (w[1] == "group") {
                    f = rn::Group{ws, i};
                } else {
                    throw std::runtime_error("unknown focus kind");
                }
            } else if (c == "new-set") {
                need(3);
                h.app().model.set_action = qrv::app::SetAction{qrv::app::SetAction::New{ws_of(w[1]), seg_flag(w[2])}};
            } else if (c == "remove-set") {
                need(4);
                h.app().model.set_action =
                    qrv::app::SetAction{qrv::app::SetAction::Remove{{ws_of(w[1]), std::stoul(w[2]), seg_flag(w[3])}}};
            } else if (c == "export-seg") {
                need(3);
                h.app().model.set_action = qrv::app::SetAction{
                    qrv::app::SetAction::ExportSeg{{ws_of(w[1]), std::stoul(w[2]), true}, indices(w, 3)}};
            } else if (qrv::ui::tree_command(h.app(), w, std::cout)) {
            } else if (c == "tree") {
                need(6);
                const std::uint8_t mode = w[1] == "copy" ? 0 : w[1] == "move" ? 1 : 2;
                qrv::app::TreeAction::Row row;
                if (w[4] == "series") {
                    row = qrv::app::TreeAction::SeriesList{indices(w, 5)};
                } else if (w[4] == "study") {
                    row = qrv::app::TreeAction::Study{w[5]};
                } else if (w[4] == "patient") {
                    row = qrv::app::TreeAction::Patient{rest_after(line, 5)};
                } else {
                    throw std::runtime_error("unknown tree row");
                }
                h.app().model.tree_action = qrv::app::TreeAction{std::move(row), ws_of(w[2]), ws_of(w[3]), mode};
            } else if (c == "fourd") {
                need(3);
                using F = qrv::app::FourDAction;
                const int ws = ws_of(w[2]);
                if (w[1] == "new-group" && w.size() > 3) {
                    h.app().model.fourd_action = F{F::NewGroupFromSeries{ws, std::stoul(w[3])}};
                } else if (w[1] == "dissolve" && w.size() > 3) {
                    h.app().model.fourd_action = F{F::Dissolve{ws, std::stoul(w[3])}};
                } else if (w[1] == "redetect") {
                    h.app().model.fourd_action = F{F::Redetect{ws}};
                } else {
                    throw std::runtime_error("unknown 4D edit");
                }
            } else if (qrv::ui::modules_command(h, w, std::cout)) {
            } else if (qrv::ui::analysis_command(h, w, std::cout)) {
            } else if (qrv::ui::dvh_command(h, w, std::cout)) {
            } else if (qrv::ui::motion_command(h, w, std::cout)) {
            } else if (qrv::ui::dispatch_command(h, w, rest_after(line, 1))) {
            } else if (qrv::ui::draw_command(h, w, std::cout)) {
            } else if (qrv::ui::structedit_command(h, w, std::cout)) {
            } else if (qrv::ui::d3_command(h, w, std::cout)) {
            } else if (qrv::ui::tree_objects_command(h, w, std::cout)) {
            } else if (qrv::ui::reg_command(h, w, std::cout)) {
            } else if (qrv::ui::autotools_command(h, w, std::cout)) {
            } else if (c == "long-names") {
                std::cout << qrv::ui::make_names_long(h.app()).dump() << "\n";
            } else if (c == "rects") {
                std::cout << h.state()["rects"].dump() << "\n";
            } else if (c == "print") {
                std::cout << h.state().dump() << "\n";
            } else if (c == "jobs") {
                auto names = nlohmann::json::array();
                for (const auto& e : qrv::app::jobs::running(h.app()))
                    names.push_back(std::string(qrv::app::job_name(e.kind)));
                std::cout << nlohmann::json{{"jobs", std::move(names)}}.dump() << "\n";
            } else {
                throw std::runtime_error(fmt::format("unknown command {}", c));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << fmt::format("qrv-ui: line {}: {}\n", n, e.what());
        return 2;
    }
    return 0;
}
