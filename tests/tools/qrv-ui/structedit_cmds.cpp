/*
 * Drives the structure editor from script lines beginning with "se-": they fill the editor's form
 * and tool fields, trigger its actions and dump its state as JSON. Both entry points go through
 * run_command and differ in how time passes. The harness hands in a function that runs a frame, so
 * se-wait can loop there; the real window keeps se-wait away from run_command and has
 * structedit_jobs_running to poll instead. Settings persist in the viewer between lines, so a
 * script sets fields first and then acts on them.
 */
#include "qrv-ui/structedit_cmds.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/frame/contexts.hpp"
#include "app/structure/section/actions.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/section/insert.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

namespace {

namespace se = app::structedit;

// Results are 0 to 3, which dump relies on when it indexes the per-workspace cache.
int workspace(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// The count includes the command word itself, so need(w, 3) asks for two arguments. It must come
// before the words are indexed.
void need(const std::vector<std::string>& w, std::size_t n) {
    if (w.size() < n) throw std::runtime_error("missing argument");
}

bool on(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::runtime_error(fmt::format("expected on or off, not {}", s));
}

// Text that does not start with a number throws from stof, which ends the command.
float num(const std::string& s) { return std::stof(s); }

// Maps a script word to the editor's action. The table is built on the first call and kept; an
// unknown word throws, so no action is run by default.
se::ContourAct::Kind act_kind(const std::string& s) {
    using K = se::ContourAct;
    static const std::map<std::string, K::Kind> kinds{{"accept-interp", K::AcceptInterp},
                                                      {"snap", K::SetSnap},
                                                      {"copy", K::CopySlice},
                                                      {"paste", K::PasteSlice},
                                                      {"clear", K::ClearSlice},
                                                      {"delete-one", K::DeleteOne},
                                                      {"thin", K::Thin},
                                                      {"resolve", K::ResolveOverlaps},
                                                      {"remove-holes", K::RemoveHoles},
                                                      {"keep-largest", K::KeepLargest},
                                                      {"drop-small", K::DropSmall},
                                                      {"limit-points", K::LimitPoints},
                                                      {"smooth", K::Smooth},
                                                      {"move", K::Move},
                                                      {"scale", K::Scale},
                                                      {"rotate", K::Rotate},
                                                      {"move-axis", K::MoveAlongAxis},
                                                      {"turn-axis", K::TurnAboutAxis},
                                                      {"back", K::Back},
                                                      {"reset", K::Reset},
                                                      {"load-axis", K::LoadAxis},
                                                      {"load-last-axis", K::LoadLastAxis},
                                                      {"save-axis", K::SaveAxis},
                                                      {"save-last-axis", K::SaveLastAxis},
                                                      {"piece", K::Piece},
                                                      {"to-crosshair", K::MoveToCrosshair},
                                                      {"update", K::UpdateDerived},
                                                      {"edit-recipe", K::EditRecipe},
                                                      {"underive", K::Underive},
                                                      {"type", K::SetType}};
    const auto it = kinds.find(s);
    if (it == kinds.end()) throw std::runtime_error(fmt::format("unknown action {}", s));
    return it->second;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json();
}

// Reads the state as it stands and changes nothing, so derived states are as fresh as the last
// refresh. ws selects only whose derived states are listed; the other values belong to the viewer
// or the tools as a whole.
nlohmann::ordered_json dump(const app::ViewerApp& a, int ws) {
    const auto& t = a.features.struct_tools;
    nlohmann::ordered_json j;
    // "error" and "done" come from the viewer's shared status and notice, so they may stem from
    // something other than the last editor command.
    j["error"] = optional_text(a.model.status);
    j["done"] = optional_text(a.model.notice);
    j["message"] = optional_text(t.new_roi.message);
    j["low"] = t.new_roi.low;
    j["high"] = t.new_roi.high;
    j["moves"] = t.moves;
    j["move_log"] = nlohmann::ordered_json::array();
    for (const auto& e : t.move_log)
        j["move_log"].push_back({{"kind", int(e.step.kind)}, {"v", e.step.v}, {"name", e.name}, {"roi", e.key.roi}});
    // The summary key is missing, not null, when there is no move to sum up.
    if (const auto s = se::move_summary(a.features.struct_tools))
        j["summary"] = {{"name", s->first},
                        {"relative_to", s->second.relative_to},
                        {"shift_mm", s->second.shift_mm},
                        {"rotation_deg", s->second.rotation_deg},
                        {"scale_pct", s->second.scale_pct}};
    j["undo"] = a.features.struct_tools.roi_undo.size();
    j["axis"] = t.axis ? nlohmann::ordered_json{{"ws", t.axis->ws}, {"a", t.axis->a}, {"b", t.axis->b}}
                       : nlohmann::ordered_json();
    j["derived"] = nlohmann::ordered_json::array();
    // An entry without a state is kept as null so that positions in the list still match positions
    // in the cache.
    for (const auto& s : t.derived_cache[static_cast<std::size_t>(ws)].states)
        j["derived"].push_back(s ? nlohmann::ordered_json(se::status_word(*s)) : nlohmann::ordered_json());
    // With no combine state the note is null and the row count 0; an empty combine state prints
    // the same.
    j["combine_note"] = t.combine ? optional_text(t.combine->note) : nlohmann::ordered_json();
    j["combine_rows"] = t.combine ? t.combine->rows.size() : 0;
    // The queue is counted apart from the running job, because updates can be waiting while the
    // job slot is empty.
    j["jobs"] = {{"combine", a.model.jobs[qrv::app::editor::kCombineJob].has_value()},
                 {"derived", a.model.jobs[qrv::app::editor::kDerivedJob].has_value()},
                 {"queue", t.derived_queue.size()}};
    return j;
}

}  // namespace

namespace {

// The commands on a viewer; `frame` runs one frame (nothing in the real window, whose frames run
// on their own: se-wait is a waiting step there).
bool run_command(app::ViewerApp& a, const std::function<void()>& frame, const std::vector<std::string>& w,
                 std::ostream& out) {
    // Lines without the prefix are turned down before any state is touched, so other command
    // groups can be tried.
    if (w.empty() || !w[0].starts_with("se-")) return false;
    auto& t = a.features.struct_tools;
    auto& f = t.new_roi;
    const std::string& c = w[0];
    if (c == "se-form") {
        // Each form field takes at least one value, checked once here; the fields made of three
        // numbers ask for more in their own branch.
        need(w, 3);
        const std::string& k = w[1];
        if (k == "kind")
            f.kind = static_cast<std::uint8_t>(std::stoi(w[2]));
        else if (k == "shape")
            f.shape = static_cast<std::uint8_t>(std::stoi(w[2]));
        else if (k == "low")
            f.low = num(w[2]);
        else if (k == "high")
            f.high = num(w[2]);
        else if (k == "radius")
            f.half_mm = {num(w[2]), num(w[2]), num(w[2])};
        else if (k == "half") {
            need(w, 5);
            // Three separate half sizes, where "radius" above puts one number in all three:
            // "se-form radius 10" equals "se-form half 10 10 10".
            f.half_mm = {num(w[2]), num(w[3]), num(w[4])};
        } else if (k == "centre") {
            need(w, 5);
            f.centre_mm = {num(w[2]), num(w[3]), num(w[4])};
        } else if (k == "name")
            f.name = w[2];
        else if (k == "type")
            f.roi_type = w[2];
        else if (k == "segmentation")
            f.as_segmentation = on(w[2]);
        else if (k == "largest")
            f.keep_largest = on(w[2]);
        else if (k == "fill")
            f.fill_cavities = on(w[2]);
        else if (k == "dose-pct")
            f.dose_pct = num(w[2]);
        else if (k == "dose-gy")
            f.dose_gy = num(w[2]);
        else if (k == "absolute")
            f.dose_absolute = on(w[2]);
        else
            throw std::runtime_error(fmt::format("unknown form field {}", k));
    } else if (c == "se-create") {
        need(w, 2);
        se::create_from_form(app::editor::editing(a), workspace(w[1]));
    } else if (c == "se-poi") {
        need(w, 2);
        se::add_point_of_interest(app::editor::editing(a), workspace(w[1]));
    } else if (c == "se-suv") {
        need(w, 3);
        se::set_suv(app::editor::editing(a), workspace(w[1]), on(w[2]));
    } else if (c == "se-set") {
        // These values are only stored in the tools' state; no contour is changed until an action
        // is run.
        need(w, 3);
        const std::string& k = w[1];
        if (k == "shift") {
            need(w, 5);
            t.shift_mm = {num(w[2]), num(w[3]), num(w[4])};
        } else if (k == "rotate") {
            need(w, 5);
            t.rotate_deg = {num(w[2]), num(w[3]), num(w[4])};
        } else if (k == "scale")
            t.scale_pct = num(w[2]);
        else if (k == "thin")
            t.thin_every = static_cast<unsigned>(std::stoul(w[2]));
        else if (k == "axis-shift")
            t.axis_shift_mm = num(w[2]);
        else if (k == "axis-turn")
            t.axis_turn_deg = num(w[2]);
        else if (k == "keep")
            t.keep_axis = on(w[2]);
        else if (k == "draw")
            t.draw_axis = on(w[2]);
        else if (k == "axis") {
            // Nine words: the command, the field, a workspace and two points of three numbers.
            // "se-set axis A 0 0 0 0 0 10" stores a line from (0, 0, 0) to (0, 0, 10) in workspace
            // 0. The parts are parsed before the assignment, so a bad one leaves the old axis in
            // place.
            need(w, 9);
            t.axis =
                se::DrawnAxis{workspace(w[2]), {num(w[3]), num(w[4]), num(w[5])}, {num(w[6]), num(w[7]), num(w[8])}};
        } else
            throw std::runtime_error(fmt::format("unknown editor field {}", k));
    } else if (c == "se-act") {
        need(w, 3);
        // Starts with the flag off and no text, which is what an action without a fourth word
        // gets.
        se::ContourAct act{act_kind(w[2]), false, {}};
        if (w.size() > 3) {
            // The fourth word is free text for the type action and on or off for the rest, so
            // "se-act A snap on" sets the flag, while "se-act A snap yes" throws before anything
            // is applied.
            if (act.kind == se::ContourAct::SetType)
                act.text = w[3];
            else
                act.flag = on(w[3]);
        }
        se::apply_contour_act(app::editor::editing(a), workspace(w[1]), act);
    } else if (c == "se-combine-row") {
        need(w, 5);
        // The row command names its workspace, while the op, name, as and clear commands below use
        // the one the tools currently hold in t.ws. Rows are therefore best added for that same
        // workspace.
        auto& d = se::combine_state(app::editor::editing(a), workspace(w[1]));
        // The script's order differs from the reference's: the first number after the workspace
        // goes last. "se-combine-row A 1 0 3 2.5" builds the reference {0, 3, 1} with a uniform
        // margin of 2.5; without the last word the margin is the default one.
        app::ItemRef ref{std::stoul(w[3]), std::stoul(w[4]), std::stoi(w[2])};
        d.rows.push_back({w.size() > 5 ? structops::Margin::uniform(num(w[5])) : structops::Margin{}, ref, false});
    } else if (c == "se-combine-op") {
        need(w, 2);
        se::combine_state(app::editor::editing(a), t.ws).op = static_cast<structops::BoolOp>(std::stoi(w[1]));
    } else if (c == "se-combine-name") {
        need(w, 2);
        se::combine_state(app::editor::editing(a), t.ws).name = w[1];
    } else if (c == "se-combine-as") {
        need(w, 2);
        auto& d = se::combine_state(app::editor::editing(a), t.ws);
        // A word other than "rt" turns as_structure off. The recipe is kept only when "derived"
        // follows, so repeating the command without it switches that off again.
        d.as_structure = w[1] == "rt";
        d.keep_recipe = w.size() > 2 && w[2] == "derived";
    } else if (c == "se-combine-clear") {
        // Removes the rows but leaves the chosen operation, name and output settings for the next
        // combination.
        se::combine_state(app::editor::editing(a), t.ws).rows.clear();
    } else if (c == "se-combine-start") {
        se::start_combine(app::editor::editing(a));
    } else if (c == "se-update-all") {
        need(w, 2);
        se::update_all_derived(app::editor::editing(a), workspace(w[1]));
    } else if (c == "se-update") {
        need(w, 4);
        se::start_derived_update(app::editor::editing(a), workspace(w[1]), std::stoul(w[2]), std::stoul(w[3]));
    } else if (c == "se-wait") {
        // The limit is in seconds, 120 unless given. With 0 the loop body does not run, so no
        // frame passes.
        const double secs = w.size() > 1 ? std::stod(w[1]) : 120.0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
        while (std::chrono::steady_clock::now() < end) {
            frame();
            // Checked after a frame, so work that the frame starts or finishes is taken into
            // account. The queue must be empty too, since a queued update may not have a job yet.
            if (!a.model.jobs[qrv::app::editor::kCombineJob] && !a.model.jobs[qrv::app::editor::kDerivedJob] &&
                t.derived_queue.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop also ends when time runs out, so a job still listed here is reported as an
        // error.
        if (a.model.jobs[qrv::app::editor::kCombineJob] || a.model.jobs[qrv::app::editor::kDerivedJob])
            throw std::runtime_error("the editor's jobs did not finish in time");
    } else if (c == "se-dump") {
        need(w, 2);
        const int ws = workspace(w[1]);
        // dump reads only cached derived states, so they are brought up to date first; without
        // this the list could describe contours as they were before the last edit.
        se::refresh_derived(app::editor::editing(a), ws);
        out << dump(a, ws).dump() << "\n";
    } else {
        // An unknown "se-" word is left to the caller to report, whereas a bad argument to a known
        // one throws.
        return false;
    }
    return true;
}

}  // namespace

// Passes the harness's own frame function, so se-wait can move the viewer on while it loops.
bool structedit_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    return run_command(h.app(), [&] { h.frame(); }, w, out);
}

bool structedit_display_command(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    // Waiting here with a frame function that does nothing would hold up the caller until the time
    // limit, as no frame could run in between. The line is returned as not handled, and the caller
    // can poll structedit_jobs_running from frame to frame.
    if (!w.empty() && w[0] == "se-wait") return false;
    return run_command(a, [] {}, w, out);
}

// Uses the same three conditions that let se-wait stop, so an update still in the queue counts as
// running even when both job slots are empty.
bool structedit_jobs_running(const app::ViewerApp& a) {
    const auto& t = a.features.struct_tools;
    return a.model.jobs[qrv::app::editor::kCombineJob] || a.model.jobs[qrv::app::editor::kDerivedJob] ||
           !t.derived_queue.empty();
}

}  // namespace qrv::ui
