/*
 * Opens the viewer's dialogs, fills in their fields, acts as mouse and keyboard, and gives the
 * dialogs' state as JSON. The commands that need only the viewer sit in one helper used by both
 * the harness and the real window; those that need the harness, because they run frames or line up
 * answers of its shell, are for the harness alone. Most lines only store a value or a request,
 * which takes effect when a later frame reads it. So a script runs a frame before it looks at the
 * result.
 */
#include "qrv-ui/dispatch_cmds.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/frame/job_table.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "base/text.hpp"

namespace qrv::ui {

namespace {

// Turns an empty optional into JSON null, so that a message never set differs from an empty one.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

int letter(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// `rest` is the line after its first word, taken whole so that messages and folders may contain
// blanks; `w` is the same line in words. False means the line is not one of these, while an
// unknown window name throws.
bool open_command(app::ViewerApp& a, const std::vector<std::string>& w, const std::string& rest) {
    const std::string& c = w[0];
    if (c == "open" && w.size() > 1) {
        if (w[1] == "generator") {
            a.open.show_generator = true;
        } else if (w[1] == "anonymize") {
            a.open.show_anonymize = true;
        } else if (w[1] == "save-image") {
            // A dialog that is already up is kept, so opening it again does not reset the choices
            // made in it.
            if (!a.features.dialogs.save_image) a.features.dialogs.save_image = app::dispatch::SaveImgDialog{};
        } else if (w[1] == "export" || w[1] == "testdata") {
            // As the File menu asks for them.
            if (!a.frame.scripted_menu) a.frame.scripted_menu = app::MenuRequests{};
            (w[1] == "export" ? a.frame.scripted_menu->export_dicom : a.frame.scripted_menu->testdata) = true;
        } else if (w[1] == "archive") {
            a.open_pacs_window();
        } else {
            throw std::runtime_error("unknown window");
        }
        return true;
    }
    if (c == "export-folder") {
        a.features.windows.export_.folder = rest;
        return true;
    }
    // A message of each kind put up as a feature puts it: "notice TEXT", "error TEXT", "hold TEXT",
    // "refusal TEXT".
    for (const auto& [word, field] : {std::pair{"notice", &app::Model::notice}, std::pair{"error", &app::Model::status},
                                      std::pair{"hold", &app::Model::hold}, std::pair{"refusal", &app::Model::refusal}})
        if (c == word) {
            // The word picks the model field through a member pointer. `error` lands in `status`,
            // the field that `d3-print` shows under that name.
            a.model.*field = rest;
            return true;
        }
    return false;
}

}  // namespace

// Reads the state without changing it. Parts that exist only at times, the scan, the image dialog
// and the pending snapshot, print as null while they are absent.
nlohmann::ordered_json dispatch_state(const app::ViewerApp& a) {
    const auto& d = a.features.dialogs;
    nlohmann::ordered_json j;
    j["drawn"] = d.drawn;
    j["generator"] = {{"open", a.open.show_generator},
                      {"folder", a.prefs.gen_folder},
                      {"label", a.prefs.gen_patient},
                      {"dose_peak", d.gen_params.dose_peak},
                      {"target_shift_y", d.gen_params.target_shift_y},
                      {"phantom_shift", {d.gen_params.phantom_shift_x, d.gen_params.phantom_shift_y}},
                      {"reg_translation", d.gen_params.reg_translation},
                      {"extras", d.gen_params.extras},
                      {"load_when_done", d.gen_load_when_done},
                      {"files_line", app::dispatch::gen_files_line(d.gen_params.extras)},
                      {"running", a.model.jobs[qrv::app::dispatch::kGenerationJob].has_value()},
                      {"status", opt(d.gen_status)}};
    // Stays null until a scan has delivered its result, so a test can tell no scan from a scan
    // that found nothing, which has an empty `rows`.
    nlohmann::ordered_json scan;
    if (d.anon_scan) {
        // The rows go through the dispatch code's own label and text functions, so a test compares
        // finished text and not raw tags.
        auto rows = nlohmann::ordered_json::array();
        for (const auto& f : d.anon_scan->findings)
            rows.push_back({{"tag", app::dispatch::tag_label(f)},
                            {"values", app::dispatch::values_text(f)},
                            {"new", f.replacement},
                            {"include", f.apply}});
        scan = {{"summary", app::dispatch::scan_summary(*d.anon_scan)},
                {"notes", d.anon_scan->notes},
                {"files", d.anon_scan->files.size()},
                {"rows", std::move(rows)}};
    }
    j["anonymize"] = {{"open", a.open.show_anonymize},
                      {"folder", d.anon_folder.text},
                      {"output", d.anon_output.text},
                      {"in_place", d.anon_in_place},
                      {"scanning", a.model.jobs[qrv::app::dispatch::kScanJob].has_value()},
                      {"rewriting", a.model.jobs[qrv::app::dispatch::kAnonymizeJob].has_value()},
                      {"scan", std::move(scan)},
                      {"status", opt(d.anon_status)}};
    nlohmann::ordered_json si;
    if (d.save_image)
        si = {{"all", d.save_image->what.all},
              {"row", d.save_image->what.row},
              {"dpi", d.save_image->dpi},
              {"format", d.save_image->format},
              {"message", opt(d.save_image->message)}};
    j["save_image"] = std::move(si);
    nlohmann::ordered_json sr;
    // The path is made valid UTF-8 first, because the JSON library throws on dumping a string that
    // is not.
    if (d.pending_snapshot)
        sr = {{"path", text::lossy_utf8(d.pending_snapshot->path)},
              {"rect",
               {d.pending_snapshot->x, d.pending_snapshot->y, d.pending_snapshot->width, d.pending_snapshot->height}},
              {"dpi", d.pending_snapshot->dpi},
              {"format", d.pending_snapshot->format},
              {"quality", d.pending_snapshot->quality}};
    j["pending_snapshot"] = std::move(sr);
    j["snapshot_message"] = opt(d.snapshot_message);
    return j;
}

// Expects at least one word. False passes the line on to the other commands, while a line that
// belongs here but cannot be carried out throws.
bool dispatch_command(Harness& h, const std::vector<std::string>& w, const std::string& rest) {
    auto& a = h.app();
    auto& d = a.features.dialogs;
    const std::string& c = w[0];
    if (open_command(a, w, rest)) return true;
    // The words are the kind, the workspace and an index, and for `roi` a second index. Only a
    // request is stored; the index is not checked against the study here.
    if (c == "rename" && w.size() > 3) {
        namespace rn = app::rename;
        const int ws = letter(w[2]);
        const std::size_t i = std::stoul(w[3]);
        if (w[1] == "series") {
            a.tree_ui.rename_request = rn::Series{ws, i};
        } else if (w[1] == "rs" || w[1] == "seg") {
            a.tree_ui.rename_request = rn::Set{ws, i, w[1] == "seg"};
        } else if (w[1] == "roi" && w.size() > 4) {
            // The structure's index comes first in the request, its set's index third: `rename roi
            // B 1 4` asks for structure 4 of set 1 in workspace 1. Without the last word the line
            // ends as an unknown kind.
            a.tree_ui.rename_request = rn::Item{std::stoul(w[4]), ws, i, false};
        } else if (w[1] == "dose") {
            a.tree_ui.rename_request = rn::Dose{ws, i};
        } else if (w[1] == "plan") {
            a.tree_ui.rename_request = rn::Plan{ws, i};
        } else if (w[1] == "group") {
            a.tree_ui.rename_request = rn::Group{ws, i};
        } else {
            throw std::runtime_error("unknown rename kind");
        }
        return true;
    }
    if (c == "click") {
        // Items are known by the rectangles of the last frame, so an item must have been drawn
        // before it can be clicked.
        const auto it = a.frame.item_rects.find(rest);
        if (it == a.frame.item_rects.end()) throw std::runtime_error(fmt::format("no item {} in the last frame", rest));
        const auto r = it->second;
        ImGuiIO& io = ImGui::GetIO();
        // Aims at the middle: a rectangle from (10, 20) to (50, 40) is clicked at (30, 30).
        io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
        // Hovering, pressing and releasing each get a frame of their own. ImGui compares the
        // button between frames, so a press and release within one frame would go unseen.
        h.frame();
        io.MouseDown[0] = true;
        h.frame();
        io.MouseDown[0] = false;
        h.frame();
        // Moves the pointer out of the window, so that later frames show no item as hovered.
        io.MousePos = ImVec2(-1.0f, -1.0f);
        return true;
    }
    if (c == "type") {
        // ImGui hands the characters to the text field that is active in the next frame, so
        // `click` the field first.
        ImGui::GetIO().AddInputCharactersUTF8(rest.c_str());
        h.frame();
        return true;
    }
    if (c == "gen-folder") {
        a.prefs.gen_folder = rest;
        return true;
    }
    if (c == "gen-load") {
        // Any word other than `on` switches it off.
        d.gen_load_when_done = rest == "on";
        return true;
    }
    if (c == "anon-folder") {
        d.anon_folder.set_text(rest);
        return true;
    }
    if (c == "anon-output") {
        d.anon_output.set_text(rest);
        return true;
    }
    if (c == "anon-in-place") {
        d.anon_in_place = rest == "on";
        return true;
    }
    if (c == "answer-path") {
        // Answers are appended, so several can be lined up, and they have to be there before the
        // dialog that uses them is asked for.
        h.shell.path_answers.emplace_back(rest);
        return true;
    }
    if (c == "answer-path-cancel") {
        // An empty optional stands for a cancelled dialog, which is not the same as an answer with
        // an empty path.
        h.shell.path_answers.emplace_back(std::nullopt);
        return true;
    }
    if (c == "clock") {
        // A steady clock has no fixed zero, so only the difference between two readings means
        // anything.
        const auto t = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("{\"clock_ms\": %.3f}\n", std::chrono::duration<double, std::milli>(t).count());
        std::fflush(stdout);
        return true;
    }
    if (c == "no-dialogs") {
        h.shell.no_dialog_service = true;
        return true;
    }
    if (c == "wait-jobs") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            h.frame();
            // Covers the jobs of the whole viewer, where `d3 wait` looks at one view's. With
            // nothing running it returns after a single frame.
            if (app::jobs::running(a).empty()) return true;
            // The loop ends only by returning or by this error, so a job that hangs fails the
            // script after 120 s.
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the jobs did not finish in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

bool dispatch_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    std::string rest;
    // Joins the words after the first with single blanks, since the window passes words only:
    // `notice`, `Export`, `done` gives "Export done".
    for (std::size_t i = 1; i < w.size(); ++i) rest += (i > 1 ? " " : "") + w[i];
    return open_command(a, w, rest);
}

}  // namespace qrv::ui
