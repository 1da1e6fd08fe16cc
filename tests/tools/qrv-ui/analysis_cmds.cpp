/*
 * Turns script lines, already split into words, into actions on the DRR, Structure details and
 * Structure comparison windows, and prints their state as JSON. analysis_command serves the
 * harness, where waiting runs frames in a loop; analysis_display_step serves the real window and
 * reports Waiting instead of blocking. Both try the open commands first and then go by the first
 * word. The handlers change the dialog objects kept in the app's features directly, so a window
 * has to be open before it can be edited. Bad arguments are reported by exceptions, while a false
 * or NotMine result leaves the line to someone else.
 */
#include "qrv-ui/analysis_cmds.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/structure/tools/items.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/compare_win.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/stats_win.hpp"

namespace qrv::ui {

namespace {

// Gives the zero-based workspace index, so "C" becomes 2. Lower case, longer words and letters
// past D throw.
int letter(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// Any other word throws, so a typing error in a script cannot pass for "off".
bool on_off(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::runtime_error("expected on or off");
}

// False covers both lines that are not "open" and windows not known here, so the caller can go on
// looking for a handler.
bool open_window(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.size() < 2 || w[0] != "open") return false;
    if (w[1] == "drr") {
        app::drr_win::open_drr_dialog(a);
    } else if (w[1] == "structure-details") {
        app::stats_win::open_stats_dialog(a);
    } else if (w[1] == "compare") {
        app::compare_win::open_compare_dialog(a);
    } else {
        return false;
    }
    return true;
}

// Takes the dialog out of the app and hands it to carry_out by value. The reset is needed because
// an optional that was moved from still counts as filled. References into the old dialog are
// invalid once this has run.
void drr_act(app::ViewerApp& a, const app::drr_win::Requests& req) {
    if (!a.features.drr_dialog) throw std::runtime_error("the DRR window is not open");
    app::drr_win::DrrDialog d = std::move(*a.features.drr_dialog);
    a.features.drr_dialog.reset();
    app::drr_win::carry_out(a, std::move(d), req, true);
}

// Whether the window is open and whether a render is running are independent, so the job and its
// progress are reported before the early return for a closed window.
nlohmann::ordered_json drr_state(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    j["open"] = a.features.drr_dialog.has_value();
    j["running"] = a.model.jobs[qrv::app::drr_win::kDrrJob].has_value();
    if (a.model.jobs[qrv::app::drr_win::kDrrJob])
        j["progress"] = a.model.jobs[qrv::app::drr_win::kDrrJob]->progress->get();
    if (!a.features.drr_dialog) return j;
    const auto& d = *a.features.drr_dialog;
    const auto& p = d.params;
    j["workspace"] = std::string(1, app::workspace_letter(d.workspace));
    j["params"] = {{"width_mm", p.width_mm},
                   {"height_mm", p.height_mm},
                   {"cols", p.cols},
                   {"rows", p.rows},
                   {"sad_mm", p.sad_mm},
                   {"sid_mm", p.sid_mm},
                   {"gantry_deg", p.gantry_deg},
                   {"couch_deg", p.couch_deg},
                   {"isocentre", {p.isocentre.x, p.isocentre.y, p.isocentre.z}},
                   {"step_mm", p.step_mm},
                   {"hu_threshold", p.hu_threshold},
                   {"engine", std::string(drr::label(p.engine))},
                   {"raw", p.raw}};
    j["run_both"] = d.run_both;
    j["invert"] = d.invert;
    j["show_difference"] = d.show_difference;
    j["black"] = d.black;
    j["white"] = d.white;
    j["texture_key"] = d.texture_key;
    j["textures"] = d.textures.size();
    // ordered_json keeps its members in a vector, so adding another key to j may move them and
    // leave this reference dangling. It is therefore last used before the next key is added; the
    // same holds for beams below and for the rows in the other two reports.
    auto& results = j["results"] = nlohmann::ordered_json::array();
    for (const auto& r : d.results)
        results.push_back({{"engine", std::string(drr::label(r.image.engine))},
                           {"cols", r.image.cols},
                           {"rows", r.image.rows},
                           {"min", r.image.min},
                           {"max", r.image.max},
                           {"seconds", r.image.seconds},
                           {"gantry_deg", r.params.gantry_deg}});
    // The key is absent, not null, while there is no comparison.
    if (d.comparison)
        j["comparison"] = {{"max_abs", d.comparison->max_abs},
                           {"mean_abs", d.comparison->mean_abs},
                           {"rel_mean", d.comparison->rel_mean},
                           {"pearson", d.comparison->pearson}};
    // The position in this array is the index that "drr beam I" expects, since both come from
    // beam_list for the dialog's workspace.
    auto& beams = j["beams"] = nlohmann::ordered_json::array();
    for (const auto& b : app::drr_win::beam_list(a.model, d.workspace)) beams.push_back(b.label);
    return j;
}

// Settings and the workspace are written straight into the dialog and return at once. The
// remaining sub-commands each fill one field of a request that drr_act carries out. The caller
// must make sure that w has at least two words.
bool drr_edit(app::ViewerApp& a, const std::vector<std::string>& w) {
    const std::string& c = w[1];
    app::drr_win::Requests req;
    if (!a.features.drr_dialog) throw std::runtime_error("the DRR window is not open");
    auto& d = *a.features.drr_dialog;
    // A "set" without a field or value does not enter here and ends as an unknown command further
    // down.
    if (c == "set" && w.size() > 3) {
        const std::string& f = w[2];
        const std::string& v = w[3];
        // The text is converted before the assignment, so a value that std::stod refuses throws
        // and leaves the old setting in place.
        if (f == "gantry")
            d.params.gantry_deg = std::stod(v);
        else if (f == "couch")
            d.params.couch_deg = std::stod(v);
        else if (f == "sad")
            d.params.sad_mm = std::stod(v);
        else if (f == "sid")
            d.params.sid_mm = std::stod(v);
        else if (f == "cols")
            d.params.cols = std::stoul(v);
        else if (f == "rows")
            d.params.rows = std::stoul(v);
        else if (f == "black")
            d.black = std::stof(v);
        else if (f == "white")
            d.white = std::stof(v);
        else if (f == "run-both")
            d.run_both = on_off(v);
        else if (f == "invert")
            d.invert = on_off(v);
        else if (f == "difference")
            d.show_difference = on_off(v);
        else
            throw std::runtime_error("unknown DRR setting");
        return true;
    }
    if (c == "workspace" && w.size() > 2) {
        d.workspace = letter(w[2]);
        return true;
    }
    if (c == "render")
        req.render = true;
    else if (c == "cancel")
        req.cancel = true;
    else if (c == "add")
        req.add = true;
    else if (c == "crosshair")
        req.take_crosshair = true;
    else if (c == "close")
        req.close = true;
    else if (c == "beam" && w.size() > 2) {
        // The index is resolved against the workspace the dialog has now, so "drr workspace" must
        // come before "drr beam". With three beams, 0 to 2 are accepted and 3 throws.
        const auto beams = app::drr_win::beam_list(a.model, d.workspace);
        const auto i = std::stoul(w[2]);
        if (i >= beams.size()) throw std::runtime_error("no such beam");
        req.from_beam = std::pair{beams[i].plan, beams[i].beam};
    } else {
        throw std::runtime_error("unknown drr command");
    }
    // This moves the dialog away, so d must not be used from here on.
    drr_act(a, req);
    return true;
}

// print and wait are handled here because they need the output stream and the harness's frames.
// They also work with the window closed; the rest goes to drr_edit, which demands an open one.
bool drr_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    auto& a = h.app();
    if (w.size() < 2) throw std::runtime_error("incomplete drr command");
    const std::string& c = w[1];
    if (c == "print") {
        out << drr_state(a).dump() << "\n";
        return true;
    }
    if (c == "wait") {
        // The limit is wall time on a steady clock, so changes to the system time do not affect
        // it. It is checked only while the job is still there, and running into it throws.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (a.model.jobs[qrv::app::drr_win::kDrrJob]) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the render did not end");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            h.frame();
        }
        // One more frame after the job has gone lets the window take in the result before the next
        // script line. It also runs when there was no job at all.
        h.frame();
        return true;
    }
    return drr_edit(a, w);
}

nlohmann::ordered_json stats_state(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    j["open"] = a.features.stats_dialog.has_value();
    if (!a.features.stats_dialog) return j;
    const auto& d = *a.features.stats_dialog;
    j["workspace"] = std::string(1, app::workspace_letter(d.workspace));
    j["dice_ref"] = app::stats_win::dice_ref_label(a.model, d.dice_ref);
    // The rows belong to the model revision they were computed at: rows from revision 7 count as
    // stale once the model is at 8.
    j["stale"] = d.computed_at != a.model.model_revision;
    auto& rows = j["rows"] = nlohmann::ordered_json::array();
    for (const auto& r : d.rows) {
        nlohmann::ordered_json row{{"name", r.name},     {"type", r.roi_type}, {"format", r.format},
                                   {"voxels", r.voxels}, {"slices", r.slices}, {"points", r.points}};
        // Volumes and Dice values go out as text with fixed decimals, 12.3 as "12.30", which keeps
        // the output steady for comparisons. A value that does not exist is null.
        row["surface_cm3"] = r.surface_cm3 ? nlohmann::ordered_json(fmt::format("{:.2f}", *r.surface_cm3)) : nullptr;
        row["voxel_cm3"] = fmt::format("{:.2f}", r.voxel_cm3);
        row["grey"] = r.grey ? nlohmann::ordered_json(*r.grey) : nullptr;
        row["dice"] = r.dice ? nlohmann::ordered_json(fmt::format("{:.3f}", r.dice->first)) : nullptr;
        row["point_mm"] = r.point_mm ? nlohmann::ordered_json(*r.point_mm) : nullptr;
        rows.push_back(std::move(row));
    }
    return j;
}

// Changing the workspace or the reference sets dirty and computes nothing here. print and csv give
// the rows as they stand at that moment, so a script has to let the window recompute first. print
// alone accepts a closed window.
bool stats_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    auto& a = h.app();
    if (w.size() < 2) throw std::runtime_error("incomplete stats command");
    if (w[1] == "print") {
        out << stats_state(a).dump() << "\n";
        return true;
    }
    if (!a.features.stats_dialog) throw std::runtime_error("the Structure details window is not open");
    auto& d = *a.features.stats_dialog;
    namespace sw = app::stats_win;
    if (w[1] == "workspace" && w.size() > 2) {
        d.workspace = letter(w[2]);
        d.dirty = true;
    } else if (w[1] == "ref" && w.size() > 2 && w[2] == "nothing") {
        d.dice_ref = sw::DiceNothing{};
        d.dirty = true;
    } else if (w[1] == "ref" && w.size() > 3 && w[2] == "same") {
        d.dice_ref = sw::DiceSameName{letter(w[3])};
        d.dirty = true;
    } else if (w[1] == "ref" && w.size() > 4 && w[2] == "structure") {
        const int ws = letter(w[3]);
        // The index counts within the combine candidates of the named workspace, not within its
        // full structure list. What is stored is the candidate's own identifier, the first of the
        // pair.
        const auto c = app::editor::combine_candidates(a.model.slots, ws);
        const auto i = std::stoul(w[4]);
        if (i >= c.size()) throw std::runtime_error("no such structure");
        d.dice_ref = sw::DiceStructure{ws, c[i].first};
        d.dirty = true;
    } else if (w[1] == "refresh") {
        d.dirty = true;
    } else if (w[1] == "csv") {
        out << sw::stats_csv(d.rows);
    } else {
        throw std::runtime_error("unknown stats command");
    }
    return true;
}

// The dialog is looked up by its type among the open tool windows, and print needs it open too,
// unlike the other two windows' print.
bool compare_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    auto& a = h.app();
    if (w.size() < 2) throw std::runtime_error("incomplete compare command");
    if (!a.features.windows.tools.find<app::compare_win::CompareDialog>())
        throw std::runtime_error("the Structure comparison window is not open");
    auto& d = *a.features.windows.tools.find<app::compare_win::CompareDialog>();
    // Stores the choice for one side without comparing anything: "compare pick 2 B 0" sets
    // workspace_b to 1 and pick_b to 0. The results change with "compare run".
    if (w[1] == "pick" && w.size() > 4) {
        const int ws = letter(w[3]);
        const std::size_t i = std::stoul(w[4]);
        if (w[2] == "1") {
            d.workspace_a = ws;
            d.pick_a = i;
        } else {
            d.workspace_b = ws;
            d.pick_b = i;
        }
    } else if (w[1] == "rigid" && w.size() > 2) {
        d.rigid_offset = on_off(w[2]);
    } else if (w[1] == "run") {
        app::compare_win::compare_now(a);
    } else if (w[1] == "print") {
        nlohmann::ordered_json j;
        j["notes"] = d.notes;
        auto& rows = j["rows"] = nlohmann::ordered_json::array();
        for (const auto& [k, v] : d.rows) rows.push_back({k, v});
        j["csv"] = d.csv;
        out << j.dump() << "\n";
    } else {
        throw std::runtime_error("unknown compare command");
    }
    return true;
}

}  // namespace

// False means that the first word, or the window named after "open", is not handled here. Once the
// first word is drr, stats or compare, a mistake throws instead.
bool analysis_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return false;
    if (open_window(h.app(), w)) return true;
    if (w[0] == "drr") return drr_command(h, w, out);
    if (w[0] == "stats") return stats_command(h, w, out);
    if (w[0] == "compare") return compare_command(h, w, out);
    return false;
}

// Nothing here sleeps or runs frames. While a render job exists, "drr-wait" returns Waiting, so
// the wait depends on the caller asking again with the same line.
DisplayStep analysis_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.empty()) return DisplayStep::NotMine;
    if (open_window(a, w)) return DisplayStep::Done;
    if (w[0] == "drr-wait") return a.model.jobs[qrv::app::drr_win::kDrrJob] ? DisplayStep::Waiting : DisplayStep::Done;
    if (w[0] == "drr" && w.size() > 1) {
        // Goes straight to drr_edit, so "drr print" and "drr wait" are not known on this path.
        drr_edit(a, w);
        return DisplayStep::Done;
    }
    // With the comparison window closed the line falls through to NotMine, where the harness
    // version throws.
    if (w[0] == "compare" && w.size() > 1 && a.features.windows.tools.find<app::compare_win::CompareDialog>()) {
        auto& d = *a.features.windows.tools.find<app::compare_win::CompareDialog>();
        if (w[1] == "pick" && w.size() > 4) {
            (w[2] == "1" ? d.workspace_a : d.workspace_b) = letter(w[3]);
            (w[2] == "1" ? d.pick_a : d.pick_b) = std::stoul(w[4]);
        } else if (w[1] == "run") {
            app::compare_win::compare_now(a);
        } else {
            return DisplayStep::NotMine;
        }
        return DisplayStep::Done;
    }
    return DisplayStep::NotMine;
}

}  // namespace qrv::ui
