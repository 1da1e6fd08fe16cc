/*
 * Turns script words into edits of the registration and propagation state, calls into those
 * modules, and JSON reports of what they hold. Both entry points share apply for edits and
 * requests. reg_command adds the blocking waits and the printing, and drives frames itself while
 * it waits; reg_display_step never loops but reports Waiting, so its caller can ask again on a
 * later frame. A malformed argument ends in an exception, while a verb that apply does not know
 * makes it return false.
 */
#include "qrv-ui/reg_cmds.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/reg_service.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/run.hpp"
#include "app/reg/scoring.hpp"
#include "app/reg/state.hpp"

namespace qrv::ui {
namespace {

// "B" gives slot 1. The result is always 0 to 3, so it can index the workspaces directly.
int ws_arg(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error("a workspace is a letter A to D");
}

bool on_off(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::runtime_error("on or off");
}

// Bounds-checked access to a word, counted from the group name: in "reg set levels 3" index 2 is
// "levels" and index 3 is "3". The words must not be empty, because the error text quotes the
// first one. The returned reference lives as long as the word list.
const std::string& arg(const std::vector<std::string>& w, std::size_t i) {
    if (i >= w.size())
        throw std::runtime_error(fmt::format("{} {} needs more arguments", w[0], w.size() > 1 ? w[1] : ""));
    return w[i];
}

// A result as the front ends compare it: its rigid parameters (angles in radians, translation in
// mm, each read back exactly), its warnings and notes and its failed mark.
nlohmann::ordered_json result_json(const registration::RegistrationResult& r) {
    nlohmann::ordered_json j;
    // A run without a transform prints null here, which a reader can tell apart from a transform
    // whose parameters are all zero.
    j["rigid"] = r.transform ? nlohmann::ordered_json(r.transform->rigid.params) : nlohmann::ordered_json(nullptr);
    j["warnings"] = r.warnings;
    j["notes"] = r.notes;
    j["failed"] = r.failed;
    return j;
}

// Gathers the module's settings, its jobs and the active and held results without changing the
// viewer. The top-level keys are written on each print, with null where there is no status,
// registration or held run, so a script can compare two prints key by key.
nlohmann::ordered_json reg_json(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    const auto& m = a.features.reg;
    j["fixed"] = {std::string(1, app::workspace_letter(m.reg_fixed.slot)), m.reg_fixed.series};
    j["moving"] = {std::string(1, app::workspace_letter(m.reg_moving.slot)), m.reg_moving.series};
    j["method"] = static_cast<int>(m.reg_method);
    // A job slot holds a value for as long as its job is listed, so presence stands for running.
    // The progress text below is empty when the slot is.
    j["running"] = a.model.jobs[qrv::app::reg::kRegJob].has_value();
    j["progress"] =
        a.model.jobs[qrv::app::reg::kRegJob] ? a.model.jobs[qrv::app::reg::kRegJob]->progress->get() : std::string();
    j["field_job"] = a.model.jobs[qrv::app::reg::kFieldJob].has_value();
    j["reg_revision"] = a.model.reg_revision;
    j["reg_view_mode"] = a.display.reg_view_mode;
    j["field_show"] = a.display.field_show;
    j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json choices = nlohmann::ordered_json::array();
    for (const auto& c : app::reg::reg_choices(a)) choices.push_back(c.label);
    j["choices"] = choices;
    if (const auto& r = a.model.registration) {
        nlohmann::ordered_json ar;
        ar["fixed"] = std::string(1, app::workspace_letter(r->fixed_slot));
        ar["moving"] = std::string(1, app::workspace_letter(r->moving_slot));
        ar["note"] = r->note ? nlohmann::ordered_json(*r->note) : nlohmann::ordered_json(nullptr);
        ar["metric"] = r->outcome.metric_line();
        ar["field"] = r->field ? r->field->describe() : std::string();
        if (r->transform) {
            // Where the origin lands is a compact probe of the whole transform: for one that only
            // shifts, it is the shift itself. The key is left out when there is no transform.
            const auto p = r->transform->map({0, 0, 0});
            ar["map_origin"] = {p.x, p.y, p.z};
        }
        ar["residual"] = app::reg::residual_text(r->outcome.analysis.rigid.residual);
        ar["result"] = result_json(r->outcome);
        // The verdict on the active registration is worked out at print time from the registration
        // and the module state together, so it is added after result_json has filled in the rest.
        ar["result"]["verdict"] = std::string(reg_service::verdict_word(app::reg::standing_of(*r, m)));
        // Null means there are no scores, while an empty list means scores exist but cover no
        // structure.
        if (r->dice) {
            nlohmann::ordered_json d = nlohmann::ordered_json::array();
            for (const auto& s : *r->dice)
                d.push_back({{"name", s.name},
                             {"dice", s.dice},
                             {"before", s.before},
                             {"fixed_cm3", s.fixed_cm3},
                             {"moving_cm3", s.moving_cm3}});
            ar["dice"] = d;
        } else {
            ar["dice"] = nullptr;
        }
        j["registration"] = ar;
    } else {
        j["registration"] = nullptr;
    }
    // A held run stands apart from the active registration and may be present beside it. Its
    // verdict was stored with it, so it is read here and not worked out again.
    if (const auto& held = m.held) {
        nlohmann::ordered_json jh = result_json(held->result);
        jh["verdict"] = std::string(reg_service::verdict_word(held->verdict));
        jh["held"] = true;
        j["held"] = jh;
    } else {
        j["held"] = nullptr;
    }
    return j;
}

// Unlike reg_json, this leaves keys out: source, picks, landing, report and warnings appear only
// while the propagation state exists, and group_registration only when there is one.
nlohmann::ordered_json prop_json(const app::ViewerApp& a) {
    nlohmann::ordered_json j;
    j["running"] = a.model.jobs[qrv::app::reg::kPropJob].has_value();
    j["status"] = a.model.status ? nlohmann::ordered_json(*a.model.status) : nlohmann::ordered_json(nullptr);
    if (const auto& d = a.features.prop.propagate) {
        j["source"] = {std::string(1, app::workspace_letter(d->source_ws)), d->source_series};
        j["picked"] = d->picked;
        j["landing"] = d->landing;
        // The report is nested as blocks, each with its own items. An item's filing is reduced to
        // a yes or no, while the block carries the name it was filed under, or null.
        nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
        for (const auto& b : d->report.blocks) {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const auto& it : b.items)
                items.push_back({{"name", it.name},
                                 {"source_cm3", it.source_cm3},
                                 {"landed_cm3", it.landed_cm3},
                                 {"outside", it.outside ? nlohmann::ordered_json(*it.outside) : nullptr},
                                 {"warning", it.warning ? nlohmann::ordered_json(*it.warning) : nullptr},
                                 {"filed", it.filed.has_value()}});
            blocks.push_back(
                {{"name", b.name},
                 {"method", b.method},
                 {"filed_as", b.filed_as ? nlohmann::ordered_json(*b.filed_as) : nlohmann::ordered_json(nullptr)},
                 {"warnings", b.warnings},
                 {"items", items}});
        }
        j["report"] = blocks;
        j["warnings"] = d->report.warning_lines();
    }
    if (const auto& g = a.features.prop.group_registration) {
        nlohmann::ordered_json phases = nlohmann::ordered_json::array();
        for (const auto& p : g->phases) phases.push_back(p.label);
        j["group_registration"] = {{"label", g->label}, {"phases", phases}, {"notes", g->notes}};
    }
    return j;
}

// Edits and requests shared by the harness and the real window; false when not one of them.
bool apply(app::ViewerApp& a, const std::vector<std::string>& w) {
    // Each edit needs a verb after the group name, so a bare "reg" or "prop" is refused before
    // w[1] is read.
    if (w.size() < 2) return false;
    if (w[0] == "reg") {
        auto& m = a.features.reg;
        const std::string& v = w[1];
        if (v == "pick") {
            // The letter and number are parsed before a side is chosen, so a bad word throws and
            // leaves both picks as they were. "reg pick fixed B 2" sets the fixed side to slot 1,
            // series 2.
            const app::reg::RegPick p{ws_arg(arg(w, 3)), std::stoul(arg(w, 4))};
            (arg(w, 2) == "fixed" ? m.reg_fixed : m.reg_moving) = p;
        } else if (v == "region") {
            const std::string& k = arg(w, 2);
            // The index is read only in the branches that use it, so "reg region whole" is
            // complete with three words. A word other than whole or structure is taken as a
            // segment.
            m.reg_region = k == "whole"       ? app::reg::RegRoi::whole()
                           : k == "structure" ? app::reg::RegRoi::structure(std::stoul(arg(w, 3)))
                                              : app::reg::RegRoi::segment(std::stoul(arg(w, 3)));
        } else if (v == "init") {
            // The first three starts stand alone; the two centroid starts also need the index of
            // the structure or segment whose centroid is used.
            const std::string& k = arg(w, 2);
            if (k == "auto")
                m.reg_init = app::reg::InitAuto{};
            else if (k == "identity")
                m.reg_init = app::reg::InitIdentity{};
            else if (k == "cog")
                m.reg_init = app::reg::InitCentres{};
            else if (k == "centroid-structure")
                m.reg_init = app::reg::Centroid{app::reg::RegRoi::structure(std::stoul(arg(w, 3)))};
            else if (k == "centroid-segment")
                m.reg_init = app::reg::Centroid{app::reg::RegRoi::segment(std::stoul(arg(w, 3)))};
            else
                throw std::runtime_error("unknown start");
        } else if (v == "method") {
            // The number is the enumerator's own value, the same one reg_json prints under
            // "method", so a printed value can be fed back.
            m.reg_method = static_cast<registration::RegMethod>(std::stoi(arg(w, 2)));
        } else if (v == "metric") {
            m.reg_metric = static_cast<registration::Metric>(std::stoi(arg(w, 2)));
        } else if (v == "set") {
            const std::string& k = arg(w, 2);
            // The value is parsed as a double before the setting is looked up. The three counts
            // then drop the fraction, so "reg set levels 3.9" stores 3, while margin and grid keep
            // it.
            const double x = std::stod(arg(w, 3));
            if (k == "levels")
                m.reg_levels = static_cast<unsigned>(x);
            else if (k == "iterations")
                m.reg_iterations = static_cast<unsigned>(x);
            else if (k == "samples")
                m.reg_samples = static_cast<unsigned>(x);
            else if (k == "margin")
                m.reg_margin_mm = x;
            else if (k == "grid")
                m.reg_grid_mm = x;
            else
                throw std::runtime_error("unknown setting");
        } else if (v == "start") {
            // An extra word other than "refine" is ignored and gives a plain start.
            app::reg::start_registration(a, w.size() > 2 && w[2] == "refine");
        } else if (v == "cancel") {
            app::reg::cancel_registration(a);
        } else if (v == "accept") {
            app::reg::accept_held_registration(a);
        } else if (v == "score") {
            app::reg::score_registration_structures(a);
        } else if (v == "field") {
            // The spacing and the show switch live in the display state, whereas deform-only
            // belongs to the registration module.
            const std::string& k = arg(w, 2);
            if (k == "spacing")
                a.display.field_spacing_mm = std::stod(arg(w, 3));
            else if (k == "deform-only")
                m.field_deform_only = on_off(arg(w, 3));
            else if (k == "show")
                a.display.field_show = on_off(arg(w, 3));
            else
                throw std::runtime_error("unknown field setting");
        } else if (v == "rebuild-field") {
            app::reg::rebuild_field(a);
        } else {
            // An unknown verb returns false so that each caller can answer in its own way; an
            // unknown word after a known verb throws.
            return false;
        }
        return true;
    }
    if (w[0] == "prop") {
        const std::string& v = w[1];
        if (v == "open") {
            app::reg::open_propagate_module(a, ws_arg(arg(w, 2)));
            return true;
        }
        // The verbs below work on state that exists once the module is open, and the reference
        // taken next would be invalid without it. That is why "open" is handled first.
        if (!a.features.prop.propagate) throw std::runtime_error("prop: open the module first");
        auto& d = *a.features.prop.propagate;
        if (v == "tick") {
            // Ticks are only added, and earlier ones stay. With three entries, "prop tick 0 2 7"
            // sets the first and third and skips 7 as out of range.
            for (std::size_t i = 2; i < w.size(); ++i) {
                const auto k = std::stoul(w[i]);
                if (k < d.picked.size()) d.picked[k] = true;
            }
        } else if (v == "landing") {
            d.landing = static_cast<std::uint8_t>(std::stoi(arg(w, 2)));
        } else if (v == "close") {
            d.options.close_mm = std::stod(arg(w, 2));
        } else if (v == "fill") {
            d.options.fill = on_off(arg(w, 2));
        } else if (v == "shape") {
            d.options.keep_shape = on_off(arg(w, 2));
        } else if (v == "target") {
            // The number of words depends on the target: other needs none, series and group need a
            // workspace and an index, and phase needs a further index. A missing one throws before
            // the target is assigned.
            const std::string& k = arg(w, 2);
            if (k == "other")
                d.target = app::reg::RegistrationOther{};
            else if (k == "series")
                d.target = app::reg::SeriesTarget{ws_arg(arg(w, 3)), std::stoul(arg(w, 4))};
            else if (k == "group")
                d.target = app::reg::GroupTarget{ws_arg(arg(w, 3)), std::stoul(arg(w, 4))};
            else if (k == "phase")
                d.target = app::reg::PhaseTarget{ws_arg(arg(w, 3)), std::stoul(arg(w, 4)), std::stoul(arg(w, 5))};
            else
                throw std::runtime_error("unknown target");
        } else if (v == "start") {
            app::reg::run_pressed(a);
        } else if (v == "cancel") {
            // Cancelling is a request made through the job's progress object. The slot is not
            // emptied here, so a wait is still needed before relying on the run being over.
            // Without a job this does nothing.
            if (a.model.jobs[qrv::app::reg::kPropJob]) a.model.jobs[qrv::app::reg::kPropJob]->progress->cancel();
        } else {
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace

// Returns false only for a line of another group. Within "reg" and "prop" a line is either carried
// out or throws, so a misspelt command stops the script instead of passing unnoticed.
bool reg_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty() || (w[0] != "reg" && w[0] != "prop")) return false;
    auto& a = h.app();
    if (w.size() >= 2 && (w[1] == "wait")) {
        // Frames until the module's jobs are gone, by wall time (at most 600 s).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        // Registration counts as busy during a field job too, so after "reg wait" neither a run
        // nor a field rebuild is listed.
        const auto busy = [&] {
            return w[0] == "reg" ? (a.model.jobs[qrv::app::reg::kRegJob] || a.model.jobs[qrv::app::reg::kFieldJob])
                                 : a.model.jobs[qrv::app::reg::kPropJob].has_value();
        };
        while (busy()) {
            // Nothing else runs frames in the harness, so the wait has to run them. The pause of
            // 20 ms after each keeps the loop from spinning and limits it to about 50 frames a
            // second.
            h.frame();
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error(fmt::format("{} wait: still running", w[0]));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    if (w.size() >= 2 && w[1] == "print") {
        out << (w[0] == "reg" ? reg_json(a) : prop_json(a)).dump() << "\n";
        return true;
    }
    if (w.size() >= 2 && w[0] == "prop" && w[1] == "tsv") {
        // Written as a JSON string, so the report's tabs and line breaks are escaped and the
        // answer stays on one output line. Without an open module it is an empty string.
        out << nlohmann::json(a.features.prop.propagate ? a.features.prop.propagate->report.to_tsv() : std::string())
                   .dump()
            << "\n";
        return true;
    }
    if (!apply(a, w)) throw std::runtime_error(fmt::format("unknown {} command", w[0]));
    return true;
}

// Must not block, because the window's frames run outside it: the wait words look at the job slots
// once and return. The print and tsv verbs belong to reg_command, so here they come back as
// NotMine.
DisplayStep reg_display_step(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (w.empty()) return DisplayStep::NotMine;
    if (w[0] == "reg-wait")
        return (a.model.jobs[qrv::app::reg::kRegJob] || a.model.jobs[qrv::app::reg::kFieldJob]) ? DisplayStep::Waiting
                                                                                                : DisplayStep::Done;
    if (w[0] == "prop-wait") return a.model.jobs[qrv::app::reg::kPropJob] ? DisplayStep::Waiting : DisplayStep::Done;
    if (w[0] != "reg" && w[0] != "prop") return DisplayStep::NotMine;
    return apply(a, w) ? DisplayStep::Done : DisplayStep::NotMine;
}

}  // namespace qrv::ui
