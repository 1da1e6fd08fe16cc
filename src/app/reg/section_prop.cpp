/*
 * Draws the "Structure propagation" section, where the user picks a source image, its structures
 * and a destination, and starts the run that carries them across. Each frame the dialog state is
 * taken out of `ctx.prop`, and `prepare` replaces choices that no longer exist and works out the
 * lists the rows show. The rows then edit the dialog directly, while presses with effects beyond
 * it are gathered in `Requests`. After drawing, dialog and matrix go back into `ctx.prop` and the
 * requests are carried out; this order matters, because `run_pressed` reads both from there.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/matrix_editor.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/report_ui.hpp"
#include "app/reg/run.hpp"
#include "app/reg/sections.hpp"
#include "app/reg/sections_internal.hpp"
#include "app/reg/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/section_header.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"

namespace qrv::app::reg {

using registration::RegMethod;
using windows::detail::note;

namespace {

// What the rows ask for while they draw, carried out by `propagate_section` once the dialog is
// back in `ctx.prop`. Acting at once would run code against a context whose dialog has been moved
// out.
struct Requests {
    // Three states: unset leaves the picks alone, true ticks all of them, false clears them.
    std::optional<bool> select_all;
    bool run = false;
    bool cancel = false;
    std::optional<std::size_t> show_phase;
    bool hide_field = false;
    // Starts each frame as the current setting; a difference after drawing is what triggers the
    // re-sampling.
    bool deform_only = false;
};

struct Summary {
    std::string fixed_uid, fixed_desc, moving_uid, moving_desc;
    int fixed_ws = 0, moving_ws = 0;
    std::string method;
    std::optional<std::string> region;
};

// What the rows are drawn from, worked out afresh every frame.
struct Frame {
    // Set exactly when there is an active registration. `destination_note` dereferences it after
    // testing only the registration, so the two must stay tied.
    std::optional<Summary> summary;
    std::optional<std::vector<std::string>> phase_labels;
    std::optional<std::size_t> shown;
    std::vector<MatrixChoice> matrix_choices;
    bool rigid_part = false;
    std::vector<std::pair<PropTarget, std::string>> groups, series, targets;
    std::optional<std::pair<std::string, std::string>> far_side;
    std::vector<std::pair<RegPick, std::string>> sources;
    std::vector<std::pair<SetPick, std::string>> sets;
    std::vector<std::tuple<std::string, Colour, std::optional<double>>> entries;
    std::vector<std::pair<RegRoi, std::string>> regions;
    bool on_the_spot = false, anchor_allowed = false, anchor_active = false, reuse = false;
    // The number of registrations a run onto a group, phase or series needs; it stays 0 for the
    // other image of the active registration.
    std::size_t destinations = 0;
    std::string source_uid;
    bool field_show = false;
};

// The same two colours `dice_colour` gives its lowest band, scaled from 0..255 to the 0..1 range
// ImGui takes.
ImVec4 warning_colour(const RegCtx& ctx) {
    return ctx.theme == settings::Theme::Light ? ImVec4(176 / 255.f, 56 / 255.f, 8 / 255.f, 1.f)
                                               : ImVec4(240 / 255.f, 120 / 255.f, 60 / 255.f, 1.f);
}

// The colour and the wrap position pushed here are popped before returning; a missing pop would
// carry them into the rows that follow.
void warning(const RegCtx& ctx, std::string_view text, std::string_view name = {}) {
    ImGui::PushStyleColor(ImGuiCol_Text, warning_colour(ctx));
    widgets::push_visible_wrap();
    widgets::text(text, name);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void wrapped(std::string_view text, bool weak = false, std::string_view name = {}) {
    widgets::push_visible_wrap();
    if (weak)
        widgets::weak_text(text, name);
    else
        widgets::text(text, name);
    ImGui::PopTextWrapPos();
}

bool same_target(const PropTarget& a, const PropTarget& b) { return a == b; }

// Returns an empty string when the workspace has no study or the index is past its series, so
// callers may pass a pick that has gone stale.
std::string series_uid(const RegCtx& ctx, int ws, std::size_t series) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st || series >= st->series.size()) return {};
    return st->series[series].series_instance_uid;
}

// The range test comes before the cast, which would turn a negative workspace into a huge index.
bool has_three_dims(const RegCtx& ctx, int ws) {
    return ws >= 0 && ws < kWorkspaces && ctx.model.slots[static_cast<std::size_t>(ws)].has_volume();
}

// The dialog's first state: workspace 0 is preferred, then 1, and the first with a volume and at
// least one series wins. When neither qualifies, the source stays at workspace 0 with the dialog's
// default series. The set is settled in either case.
PropagateDialog default_dialog(const RegCtx& ctx) {
    PropagateDialog d;
    int ws = 0;
    bool found = false;
    for (int w : {0, 1}) {
        const auto* st = study_of(ctx.model.slots, w);
        if (st && has_three_dims(ctx, w) && !st->series.empty()) {
            ws = w;
            found = true;
            break;
        }
    }
    d.source_ws = ws;
    if (found) {
        const auto* st = study_of(ctx.model.slots, ws);
        // Clamps a stale active index to the last series: with 3 series and an active index of 5,
        // series 2 is taken. The loop above accepted only a non-empty list, so the subtraction
        // cannot wrap.
        d.source_series = std::min(st->series.size() - 1, st->active_series);
    }
    settle_propagate_dialog_set(ctx, d);
    return d;
}

// The matrices the editor can show for a destination. The other image gives the active
// registration's matrix, a group one entry for each phase that has a transform, a single phase the
// entry with its label, and a plain series none. `rigid_part` reports that a listed transform also
// deforms, which a matrix cannot hold.
std::vector<MatrixChoice> matrix_choices(const RegCtx& ctx, const PropTarget& target, bool& rigid_part) {
    std::vector<MatrixChoice> out;
    rigid_part = false;
    if (std::holds_alternative<RegistrationOther>(target)) {
        if (ctx.model.registration && ctx.model.registration->transform) {
            const auto m = ctx.model.registration->outcome.method;
            out.push_back({std::string(registration::method_label(m)), matrix_of(*ctx.model.registration->transform)});
            // Here the method decides whether the transform counts as deformable; for the group
            // phases further down, the transform itself is asked.
            rigid_part =
                m == RegMethod::ElastixBSpline || m == RegMethod::PlastimatchBSpline || m == RegMethod::Landmarks;
        }
        return out;
    }
    const auto& g = ctx.prop.group_registration;
    if (!g || !g->group) return out;
    int ws = 0;
    std::size_t group = 0;
    std::optional<std::string> phase;
    if (const auto* t = std::get_if<GroupTarget>(&target)) {
        ws = t->ws;
        group = t->group;
    } else if (const auto* p = std::get_if<PhaseTarget>(&target)) {
        ws = p->ws;
        group = p->group;
        const auto* st = study_of(ctx.model.slots, ws);
        if (st && group < st->fourd_groups.size() && p->member < st->fourd_groups[group].members.size())
            phase = st->fourd_groups[group].members[p->member].label;
    } else {
        return out;
    }
    // The kept group registration counts only for the workspace and group it was made for; its
    // matrices would be wrong for another destination.
    if (g->dest_ws != ws || *g->group != group) return out;
    for (const auto& p : g->phases) {
        // Phases are matched by label and not by position, so the two lists need not have the same
        // order or length.
        if (phase && p.label != *phase) continue;
        if (!p.transform) continue;
        out.push_back({p.label, matrix_of(*p.transform)});
        if (has_deformation(*p.transform)) rigid_part = true;
    }
    return out;
}

// Builds the frame's lists and corrects the dialog on the way, so the rows never show a choice
// that is gone. The order is fixed by dependence: the target decides which sources are listed, the
// source decides the sets, and the set decides the entries. Moving a step up would build its list
// from a choice that is still to be corrected.
Frame prepare(const RegCtx& ctx, PropagateDialog& d) {
    Frame f;
    if (ctx.model.registration) {
        const auto& r = *ctx.model.registration;
        const auto [fd, md] = r.describe(ctx.model.slots);
        f.summary = Summary{r.fixed_series,
                            fd,
                            r.moving_series,
                            md,
                            r.fixed_slot,
                            r.moving_slot,
                            std::string(registration::method_label(r.outcome.method)),
                            r.outcome.region};
    }
    if (const auto& g = ctx.prop.group_registration) {
        f.phase_labels.emplace();
        for (std::size_t i = 0; i < g->phases.size(); ++i) {
            f.phase_labels->push_back(g->phases[i].label);
            // The phase on display is recognised by text: the group label and the phase label
            // joined by " · " must equal the registration's note. If the note is ever written in
            // another form, no phase is found here and its chip no longer shows as selected. The
            // first match is kept.
            if (!f.shown && ctx.model.registration && ctx.model.registration->note &&
                fmt::format("{} · {}", g->label, g->phases[i].label) == *ctx.model.registration->note)
                f.shown = i;
        }
    }
    f.field_show = ctx.field_show;
    f.groups = propagate_group_choices(ctx);
    f.series = propagate_series_choices(ctx, d);
    f.targets = f.groups;
    f.targets.insert(f.targets.end(), f.series.begin(), f.series.end());
    // The target is remembered between frames, and its group or series may have been unloaded
    // since; it then falls back to the other image of the active registration.
    if (!std::holds_alternative<RegistrationOther>(d.target)) {
        const bool found = std::any_of(f.targets.begin(), f.targets.end(),
                                       [&](const auto& t) { return same_target(t.first, d.target); });
        if (!found) d.target = RegistrationOther{};
    }
    // Without an active registration there is no other image, so the first listed target is taken.
    // Groups were put in front of the series, so a group wins when there is one.
    if (std::holds_alternative<RegistrationOther>(d.target) && !ctx.model.registration && !f.targets.empty())
        d.target = f.targets.front().first;
    f.matrix_choices = matrix_choices(ctx, d.target, f.rigid_part);
    f.on_the_spot = !std::holds_alternative<RegistrationOther>(d.target);
    f.anchor_allowed = std::holds_alternative<GroupTarget>(d.target) || std::holds_alternative<PhaseTarget>(d.target);

    const auto choices = reg_choices(ctx);
    for (const auto& c : choices) {
        const RegPick pick{c.slot, c.series};
        // A run through the active registration can start only from one of its two images, so
        // other series are left out and these two are marked. A destination registered on the
        // spot, or no registration at all, leaves every choice open.
        if (f.summary && !f.on_the_spot) {
            const std::string uid = series_uid(ctx, c.slot, c.series);
            // Workspace and series UID are both compared, so a series open in both workspaces is
            // not taken for the registered one on the wrong side.
            const bool is_moving = c.slot == f.summary->moving_ws && uid == f.summary->moving_uid;
            const bool is_fixed = c.slot == f.summary->fixed_ws && uid == f.summary->fixed_uid;
            if (!is_moving && !is_fixed) continue;
            f.sources.emplace_back(pick, fmt::format("{} · {}", c.label, is_moving ? "moving" : "fixed"));
        } else {
            f.sources.emplace_back(pick, c.label);
        }
    }
    const RegPick current{d.source_ws, d.source_series};
    // The remembered source may have dropped out of the list, for instance when the target changed
    // to the other image. The first source then takes over, and the set is cleared because it was
    // chosen for the old image. With no sources at all the dialog is left as it is.
    if (!f.sources.empty() &&
        std::none_of(f.sources.begin(), f.sources.end(), [&](const auto& s) { return s.first == current; })) {
        d.source_ws = f.sources.front().first.slot;
        d.source_series = f.sources.front().first.series;
        d.set.reset();
    }
    // Has to come before the entries are read, since they are taken from the set this call
    // settles.
    settle_propagate_dialog_set(ctx, d);
    f.sets = set_choices(ctx, d.source_ws);
    if (d.set) f.entries = set_entries(ctx, d.source_ws, *d.set);
    if (f.summary) f.regions = region_choices_for(ctx, f.summary->fixed_ws);
    // An anchor chosen for a group stays in the dialog when the target changes to a plain series
    // or the other image, but it does not count there.
    f.anchor_active = f.anchor_allowed && d.anchor.has_value();
    f.source_uid = series_uid(ctx, d.source_ws, d.source_series);
    if (f.summary) {
        // The structures land on the side they do not come from: a source that is the moving image
        // leads to the fixed one, and any other source is treated as the fixed image and leads to
        // the moving one.
        const bool from_moving = d.source_ws == f.summary->moving_ws && f.source_uid == f.summary->moving_uid;
        const std::string label = from_moving ? fmt::format("{} (fixed image)", f.summary->fixed_desc)
                                              : fmt::format("{} (moving image)", f.summary->moving_desc);
        f.far_side = std::pair{label, fmt::format("The far side of the last registration: {}, fixed {}, moving {}",
                                                  label, f.summary->fixed_desc, f.summary->moving_desc)};
    }
    if (!f.anchor_active && f.anchor_allowed) {
        const auto& g = ctx.prop.group_registration;
        int ws = 0;
        std::size_t group = 0;
        if (const auto* t = std::get_if<GroupTarget>(&d.target)) ws = t->ws, group = t->group;
        if (const auto* p = std::get_if<PhaseTarget>(&d.target)) ws = p->ws, group = p->group;
        // Transforms already made are reused only when destination workspace, group, source
        // workspace and source series all agree. An active anchor rules reuse out, because this
        // test is then not reached.
        f.reuse =
            g && g->dest_ws == ws && g->group == group && g->source_ws == d.source_ws && g->source_uid == f.source_uid;
    }
    // One phase or one series is one destination. A group counts its phase members, or 0 when its
    // index is no longer valid, which disables the run button.
    if (std::holds_alternative<PhaseTarget>(d.target) || std::holds_alternative<SeriesTarget>(d.target)) {
        f.destinations = 1;
    } else if (const auto* t = std::get_if<GroupTarget>(&d.target)) {
        const auto* st = study_of(ctx.model.slots, t->ws);
        f.destinations =
            st && t->group < st->fourd_groups.size() ? st->fourd_groups[t->group].phase_members().size() : 0;
    }
    return f;
}

// Under "From image" for a run onto a 4D group without a pick: the series it carries from.
void group_source_note(const RegCtx& ctx, const PropagateDialog& d) {
    int ws = 0;
    std::size_t group = 0;
    if (const auto* t = std::get_if<GroupTarget>(&d.target)) {
        ws = t->ws, group = t->group;
    } else if (const auto* p = std::get_if<PhaseTarget>(&d.target)) {
        ws = p->ws, group = p->group;
    } else {
        return;
    }
    const auto chosen = group_source(ctx, d, ws, group, picked_names(ctx, d));
    // Nothing is said when the run would carry from the very series the "From image" row shows;
    // the note is there for the case where the two differ.
    if (!chosen || chosen->first == d.source_series) return;
    wrapped(fmt::format("The run carries from {}, the image the structures are drawn on; pick an image above to "
                        "carry from another.",
                        chosen->second),
            true, "prop/source phase");
}

// The rows write to `d`, while `f` was worked out before them. A new choice therefore reaches the
// lists and the rows that depend on them in the next frame, and the indices returned by the combos
// stay valid for `f` in this one.
void what_form(const RegCtx& ctx, PropagateDialog& d, const Frame& f) {
    form::form("prop_what", [&](form::Form& form) {
        form.name("From image",
                  "The image the structures were drawn on. It is loaded for the run when it is not on display.");
        const RegPick cur{d.source_ws, d.source_series};
        std::string shown = "(none)";
        for (const auto& s : f.sources)
            if (s.first == cur) shown = s.second;
        if (const auto i = entry_combo(
                "prop_src", shown, 230.0f, f.sources, [&](std::size_t k) { return f.sources[k].second; },
                [&](std::size_t k) { return f.sources[k].first == cur; }, widgets::Fit::Middle)) {
            d.source_ws = f.sources[*i].first.slot;
            d.source_series = f.sources[*i].first.series;
            // Marks a choice made by hand. The automatic change of source in `prepare` leaves this
            // flag as it was.
            d.source_picked = true;
            d.set.reset();
        }
        group_source_note(ctx, d);
        form.name(
            "Structures of",
            "The structure set or segmentation series the structures are taken from; the one drawn on the image is "
            "preselected.");
        std::string set_shown = "(none)";
        for (const auto& s : f.sets)
            if (d.set && s.first == *d.set) set_shown = s.second;
        if (const auto i = entry_combo(
                "prop_set", set_shown, 230.0f, f.sets, [&](std::size_t k) { return f.sets[k].second; },
                [&](std::size_t k) { return d.set && f.sets[k].first == *d.set; })) {
            d.set = f.sets[*i].first;
            // Picks, colours and anchor are positions in the old set's entry list and would point
            // at other structures in the new one. For the rest of this frame `f.entries` still
            // holds the old entries while these lists are empty, which is why `entry_rows` checks
            // their size before it indexes them.
            d.picked.clear();
            d.colours.clear();
            d.anchor.reset();
        }
        form.name(
            "To",
            "Where they land: the other image of the active registration, a whole 4D group, or one phase of one.");
        std::string to_shown;
        if (std::holds_alternative<RegistrationOther>(d.target)) {
            to_shown = f.far_side ? f.far_side->first : "(nothing to propagate to)";
        } else {
            for (const auto& t : f.targets)
                if (same_target(t.first, d.target)) to_shown = t.second;
        }
        ImGui::SetNextItemWidth(row_width(230.0f));
        widgets::combo(
            "##prop_target", to_shown,
            [&] {
                // There is a far side only with an active registration, so without one this row is
                // not offered.
                if (f.far_side) {
                    if (widgets::fitted_selectable(f.far_side->first,
                                                   std::holds_alternative<RegistrationOther>(d.target), list_room(),
                                                   fmt::format("prop_target/{}", f.far_side->first)))
                        d.target = RegistrationOther{};
                    widgets::tip(f.far_side->second);
                }
                for (std::size_t i = 0; i < f.groups.size(); ++i) {
                    ImGui::PushID(static_cast<int>(i));
                    const auto& [t, l] = f.groups[i];
                    // Phases are indented to stand under their group. The recorded name below uses
                    // the plain label, so the indent does not become part of it.
                    const std::string text = std::holds_alternative<PhaseTarget>(t) ? "      " + l : l;
                    if (widgets::fitted_selectable(text, same_target(t, d.target), list_room(),
                                                   fmt::format("prop_target/{}", l)))
                        d.target = t;
                    ImGui::PopID();
                }
                if (!f.series.empty()) {
                    ImGui::Separator();
                    for (std::size_t i = 0; i < f.series.size(); ++i) {
                        // The groups above use ids from 0 in the same popup; starting at 1000
                        // keeps the series ids apart from them.
                        ImGui::PushID(static_cast<int>(1000 + i));
                        const auto& [t, l] = f.series[i];
                        if (widgets::fitted_selectable(l, same_target(t, d.target), list_room(),
                                                       fmt::format("prop_target/{}", l)))
                            d.target = t;
                        widgets::tip(
                            "Register the source onto this image and carry the structures across. Nothing is "
                            "registered yet, so the run makes its own transform.");
                        ImGui::PopID();
                    }
                }
            },
            "prop_target", 0, widgets::Fit::Middle);
    });
}

// The destination note's last line records itself under this name.
constexpr std::string_view kDestinationNote = "prop/destination note";

void destination_note(const RegCtx& ctx, const Frame& f) {
    ImGui::Separator();
    // A held run is named wherever the section would otherwise speak of no registration at all:
    // above a run that makes its own, or as the whole note.
    const RegOutcome* held = ctx.model.registration || !ctx.reg.held ? nullptr : &*ctx.reg.held;
    if (held) {
        const std::string note = held_registration_note(*held);
        // When the destination is registered on the spot, another note follows and takes the
        // shared name, so the held run gets its own. Otherwise the held note is the last line and
        // carries the shared name itself.
        const std::string_view name = f.on_the_spot ? std::string_view("prop/held") : kDestinationNote;
        warning(ctx, note, name);
        widgets::note_text(std::string(name), note, note, ImGui::GetItemRectSize().x, ImGui::GetContentRegionAvail().x);
    }
    if (f.on_the_spot) {
        wrapped(f.reuse ? fmt::format("This group is already registered against this image, so the {} transforms are "
                                      "reused.",
                                      f.destinations)
                        : fmt::format("One registration per destination ({}), each with its own transform; method and "
                                      "parameters from the registration module.",
                                      f.destinations),
                true, kDestinationNote);
    } else if (!ctx.model.registration) {
        // With a held run the warning above has already said why nothing is active, so this one is
        // left out.
        if (!held)
            warning(ctx,
                    "No active registration - run one in the registration module first, or send these to a 4D group "
                    "instead.",
                    kDestinationNote);
    } else {
        wrapped(fmt::format("Using: {}{}", f.summary->method,
                            f.summary->region ? fmt::format(" · restricted to {}", *f.summary->region) : std::string()),
                true);
        // What the registration said of itself goes with every run that uses it.
        const auto& said = ctx.model.registration->outcome;
        if (said.failed) warning(ctx, fmt::format("⚠ {}", kFailedChecks), "prop/using failed");
        for (std::size_t i = 0; i < said.warnings.size(); ++i)
            warning(ctx, fmt::format("⚠ {}", said.warnings[i]), fmt::format("prop/using warning {}", i));
        wrapped(fmt::format("Fixed {}, moving {}.", f.summary->fixed_desc, f.summary->moving_desc), true,
                kDestinationNote);
    }
}

// One row for each structure of the chosen set. The row index ties an entry to its pick, its
// colour override and the anchor, so these must keep the order of `f.entries`. "All" and "None"
// only leave a request, and the ticks change after the section has been drawn.
void entry_rows(PropagateDialog& d, const Frame& f, Requests& rq) {
    ImGui::Separator();
    if (widgets::button("All", "prop/All")) rq.select_all = true;
    ImGui::SameLine();
    if (widgets::button("None", "prop/None")) rq.select_all = false;
    ImGui::SameLine();
    widgets::weak_text(fmt::format("{} selected", std::count(d.picked.begin(), d.picked.end(), true)));
    // Offered only while at least one structure carries a colour chosen here.
    if (std::any_of(d.colours.begin(), d.colours.end(), [](const auto& c) { return c.has_value(); })) {
        ImGui::SameLine();
        if (widgets::small_tip_button(
                "Source colours", "Drop the colours chosen here: every copy lands in the colour its own structure has",
                "prop/Source colours"))
            for (auto& c : d.colours) c.reset();
    }
    // Room for the rows plus 8 pixels, at most 260, after which the list scrolls. With a row
    // height of 26, five rows take 138 and ten would take 268, so they are cut to 260. An empty
    // list still gets one row for its message.
    const float h = std::min(
        260.0f,
        ImGui::GetFrameHeightWithSpacing() * static_cast<float>(std::max<std::size_t>(1, f.entries.size())) + 8.0f);
    if (ImGui::BeginChild("prop_entries", ImVec2(0.0f, h))) {
        if (f.entries.empty()) widgets::weak_text("Nothing to propagate here.");
        for (std::size_t i = 0; i < f.entries.size(); ++i) {
            const auto& [name, colour, cm3] = f.entries[i];
            ImGui::PushID(static_cast<int>(i));
            if (i < d.picked.size()) {
                bool v = d.picked[i];
                if (widgets::checkbox("##pick", v, fmt::format("prop/pick {}", name))) d.picked[i] = v;
                ImGui::SameLine();
            }
            // An override wins over the structure's own colour. A change is stored as an override
            // in the dialog, so the source structure is not touched.
            Colour c = i < d.colours.size() && d.colours[i] ? *d.colours[i] : colour;
            if (widgets::color_swatch(c) && i < d.colours.size()) d.colours[i] = c;
            ImGui::SameLine();
            widgets::text(name);
            if (cm3) {
                ImGui::SameLine();
                widgets::weak_text(fmt::format("{:.2f} cm³", *cm3));
            }
            if (i < d.colours.size() && d.colours[i]) {
                ImGui::SameLine();
                widgets::weak_text("recoloured");
                widgets::tip("The copy lands in this colour; the structure it was propagated from keeps its own");
            }
            if (d.anchor == i) {
                ImGui::SameLine();
                widgets::weak_text("anchor", fmt::format("prop/anchor mark {}", name));
            }
            ImGui::PopID();
        }
    }
    // ImGui wants this call whatever `BeginChild` returned, so it stands outside the condition.
    ImGui::EndChild();
}

// Returns the click and not a new state. The caller writes its option, so pressing a chip that is
// already on changes nothing.
bool choice(const char* label, bool selected, std::string_view tip) {
    const bool clicked = widgets::chip(label, selected, fmt::format("prop/{}", label));
    widgets::tip(tip);
    return clicked;
}

// How the carried structures are shaped, stored and cleaned up. `landing` is 0 for a new
// segmentation series and 1 for the destination's structure set; the chips of a pair read the same
// value, so exactly one of them is lit for these two values.
void landing_form(PropagateDialog& d) {
    ImGui::Separator();
    form::form("prop_landing", [&](form::Form& form) {
        form.name("Carry");
        if (choice("deformed", !d.options.keep_shape,
                   "Each structure goes through the transform point by point: its shape and volume change as the "
                   "deformation does where it lies."))
            d.options.keep_shape = false;
        widgets::begin_piece("prop/keep shape");
        if (choice("keep shape", d.options.keep_shape,
                   "Each structure goes as a rigid body - the transform's best rigid fit over the structure itself: "
                   "where the deformation takes it, turned as the tissue around it turns, with its own shape and "
                   "volume. For a small target inside an organ whose outline the registration matched: inside, the "
                   "deformation is not measured, only interpolated. An anchor still follows the transform - it is the "
                   "run's check."))
            d.options.keep_shape = true;
        widgets::end_piece("prop/keep shape");
        form.name("Land as");
        if (choice("segmentation series", d.landing == 0,
                   "A new segmentation series bound to the destination image: editable masks, convertible to RTSTRUCT "
                   "later"))
            d.landing = 0;
        widgets::begin_piece("prop/structure set");
        if (choice("structure set", d.landing == 1,
                   "Contours appended to the destination image's own RT structure set (the one that references it; a "
                   "new set when there is none)."))
            d.landing = 1;
        widgets::end_piece("prop/structure set");
        form.name("Then");
        // The radius doubles as the switch, with 0 meaning off. It is written only on a click, so
        // a dragged value survives later frames, but unticking and ticking again brings back 2.0
        // mm. At that radius, pieces less than 4 mm apart are joined.
        bool close = d.options.close_mm > 0.0;
        if (widgets::checkbox("close gaps", close, "prop/close gaps")) d.options.close_mm = close ? 2.0 : 0.0;
        widgets::tip(
            "Morphological closing of each landed mask: pieces closer than twice the radius join into one surface. For "
            "a structure that arrives as a cloud of points.");
        if (d.options.close_mm > 0.0) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(80.0f);
            // The lower limit stays above 0, because a radius of 0 would untick the box in the
            // middle of a drag.
            const double lo = 0.5, hi = 20.0;
            widgets::drag_double("##close", d.options.close_mm, 0.5f, lo, hi, "%.1f mm", ImGuiSliderFlags_AlwaysClamp,
                                 "prop/close mm");
        }
        ImGui::SameLine();
        widgets::checkbox("fill", d.options.fill, "prop/fill");
        widgets::tip("Fill the interior slice by slice: a surface becomes a solid.");
    });
}

// An anchor named "Liver" gives "Liver_prop". The result is empty when there is no anchor or its
// index lies past the entries.
std::string default_anchor_name(const PropagateDialog& d, const Frame& f) {
    if (!d.anchor || *d.anchor >= f.entries.size()) return {};
    return fmt::format("{}_prop", std::get<0>(f.entries[*d.anchor]));
}

// Chooses the structure a group run aligns on. The anchor is an index into `f.entries`, so it is
// checked against the list before each use. The header starts open when an anchor is already set,
// so that an active one is not hidden.
void anchor_block(PropagateDialog& d, const Frame& f) {
    if (!widgets::collapsing_header("Anchor on a structure", d.anchor ? ImGuiTreeNodeFlags_DefaultOpen : 0,
                                    "prop/Anchor on a structure"))
        return;
    wrapped(
        "Aligns on a structure that the source and every phase carry (by name): centroids matched, a rigid fit on "
        "it, then a local deformable refinement. It travels along as the check: its overlap with each phase's own "
        "contour is reported.");
    widgets::text("Anchor");
    ImGui::SameLine();
    const bool valid = d.anchor && *d.anchor < f.entries.size();
    ImGui::SetNextItemWidth(200.0f);
    widgets::combo(
        "##prop_anchor", valid ? std::get<0>(f.entries[*d.anchor]) : std::string("None (plain run)"),
        [&] {
            if (widgets::selectable("None (plain run)", !d.anchor, "prop_anchor/None (plain run)")) {
                d.anchor.reset();
                d.anchor_name.clear();
                d.anchor_colour.reset();
            }
            for (std::size_t i = 0; i < f.entries.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                const std::string& n = std::get<0>(f.entries[i]);
                if (widgets::selectable(n, d.anchor == i, fmt::format("prop_anchor/{}", n))) {
                    d.anchor = i;
                    // Name and colour belong to the anchor chosen before; clearing them lets the
                    // defaults of the new one take their place further down in the same frame.
                    d.anchor_name.clear();
                    d.anchor_colour.reset();
                }
                ImGui::PopID();
            }
        },
        "prop_anchor");
    if (!d.anchor) return;
    const std::string def = default_anchor_name(d, f);
    // An empty name is filled again with the default, so a field the user clears shows the default
    // name in the next frame.
    if (d.anchor_name.empty()) d.anchor_name = def;
    form::form("prop_anchor_form", [&](form::Form& form) {
        form.name(
            "Lands as",
            "The propagated anchor's name and colour on each phase, next to the phase's own contour it is compared "
            "with");
        ImGui::SetNextItemWidth(160.0f);
        widgets::text_field("##anchor_name", def.c_str(), d.anchor_name, 0, "prop/anchor name");
        ImGui::SameLine();
        const bool in = *d.anchor < f.entries.size();
        // The chosen colour comes first, then the structure's own; white stands in when the index
        // has no entry.
        Colour c =
            d.anchor_colour ? *d.anchor_colour : (in ? std::get<1>(f.entries[*d.anchor]) : Colour{255, 255, 255});
        if (widgets::color_swatch(c)) d.anchor_colour = c;
        if (d.anchor_colour) {
            ImGui::SameLine();
            if (widgets::small_tip_button("↺", "Back to the anchor's own colour", "prop/↺")) d.anchor_colour.reset();
        }
        form.name("Margin", "How far beyond the anchor the registration looks.");
        ImGui::SetNextItemWidth(120.0f);
        const double lo = 0.0, hi = 60.0;
        // The clamp flag also holds typed values to 0 to 60 mm, not just dragged ones.
        ImGui::DragScalar("##anchor_margin", ImGuiDataType_Double, &d.anchor_margin_mm, 1.0f, &lo, &hi, "%.0f mm",
                          ImGuiSliderFlags_AlwaysClamp);
        form.name("Refine");
        ImGui::Checkbox("deformably", &d.refine_deformably);
        widgets::tip("A local B-spline on the anchor region after the rigid fit. Off keeps the alignment rigid.");
        ImGui::SameLine();
        ImGui::Checkbox("match the contours", &d.match_contours);
        widgets::tip(
            "Compare the anchor's surfaces (signed distance maps) rather than the image intensities: works across "
            "contrast, kernel and modality.");
    });
}

// Sets the region on which the active registration is refined before the structures are carried.
// Without a registration to refine, the controls are still drawn, greyed out below the reason, and
// the chosen region stays in the dialog.
void refine_block(const RegCtx& ctx, PropagateDialog& d, const Frame& f) {
    if (!widgets::collapsing_header("Refine locally first", 0, "prop/Refine locally first")) return;
    wrapped(
        "A structure inside a larger one lands where the *larger* one's deformation puts it. Refining the "
        "registration on the enclosing structure first is what fixes that - and it only changes the transform "
        "inside that structure.");
    // Held in a constant because `BeginDisabled` and `EndDisabled` have to be called in pairs, and
    // both calls depend on it.
    const bool available = !f.on_the_spot && ctx.model.registration;
    if (!available) {
        warning(ctx,
                f.on_the_spot ? "This destination is registered on the spot - each one gets its own transform, so "
                                "there is no standing registration here to refine. Send the structures through "
                                "the active registration to use this."
                              : "No active registration to refine - run one in the registration module first.",
                "prop/refine reason");
    }
    if (!available) ImGui::BeginDisabled();
    form::form("prop_local_form", [&](form::Form& form) {
        form.name("Region");
        std::string shown = "No refinement";
        for (const auto& [v, l] : f.regions)
            if (v == d.refine_region) shown = l;
        ImGui::SetNextItemWidth(200.0f);
        widgets::combo(
            "##prop_region", shown,
            [&] {
                if (widgets::selectable("No refinement", d.refine_region == RegRoi::whole(),
                                        "prop_region/No refinement"))
                    d.refine_region = RegRoi::whole();
                for (std::size_t i = 0; i < f.regions.size(); ++i) {
                    // The whole image stands for "No refinement" here and has its own row above,
                    // so it is not listed a second time.
                    if (f.regions[i].first == RegRoi::whole()) continue;
                    ImGui::PushID(static_cast<int>(i));
                    if (widgets::selectable(f.regions[i].second, f.regions[i].first == d.refine_region,
                                            fmt::format("prop_region/{}", f.regions[i].second)))
                        d.refine_region = f.regions[i].first;
                    ImGui::PopID();
                }
            },
            "prop_region");
        // The margin has a meaning only around a region, so it is hidden while no refinement is
        // chosen.
        if (!(d.refine_region == RegRoi::whole())) {
            form.name("Margin");
            ImGui::SetNextItemWidth(120.0f);
            const double lo = 0.0, hi = 60.0;
            ImGui::DragScalar("##refine_margin", ImGuiDataType_Double, &d.refine_margin_mm, 1.0f, &lo, &hi, "%.0f mm",
                              ImGuiSliderFlags_AlwaysClamp);
            form.wide([] {
                widgets::weak_text(
                    "The refinement replaces the active registration, so the sidebar reports exactly what the "
                    "propagation used.",
                    "prop/refine note");
            });
        }
    });
    if (!available) ImGui::EndDisabled();
}

// While a propagation runs, its progress row takes the place of the button, so a second run cannot
// be asked for here. Otherwise wording and availability follow the target: the other image needs
// an active registration, a group at least one phase, and a plain series has no condition.
void run_row(const RegCtx& ctx, const PropagateDialog& d, const Frame& f, Requests& rq) {
    if (ctx.model.jobs[reg::kPropJob]) {
        if (widgets::job_progress_row(*ctx.model.jobs[reg::kPropJob]->progress, {.cancel_name = "prop/progress"}))
            rq.cancel = true;
        return;
    }
    std::string text, tip;
    bool enabled = true;
    const std::string unit = f.destinations == 1 ? "phase" : "phases";
    if (std::holds_alternative<SeriesTarget>(d.target)) {
        text = "▶ Register and propagate";
        tip =
            "One registration onto that image, then the structures; method and parameters from the registration module";
    } else if (std::holds_alternative<RegistrationOther>(d.target)) {
        text = "▶ Propagate";
        tip = "Through the active registration onto its other image";
        enabled = ctx.model.registration.has_value();
    } else {
        enabled = f.destinations > 0;
        // The order of these two tests does not matter, since `prepare` sets `reuse` only when no
        // anchor is active.
        if (f.reuse) {
            text = fmt::format("▶ Propagate to {} {}", f.destinations, unit);
            tip = "Through the transforms already made for this group";
        } else if (f.anchor_active) {
            text = fmt::format("▶ Anchor and propagate to {} {}", f.destinations, unit);
            tip =
                "Per phase: centroids matched, a rigid fit on the anchor, the refinement, then the structures (and the "
                "anchor, as the check) carried across";
        } else {
            text = fmt::format("▶ Register and propagate to {} {}", f.destinations, unit);
            tip = "One registration per phase, then the structures";
        }
    }
    // The button's own name contains its full text, including the number of phases, and so changes
    // with the target; "prop/run" stays the same for all of them.
    if (widgets::tip_widget(
            enabled, [&] { return widgets::button(text, fmt::format("prop/{}", text)); }, tip, "prop/run"))
        rq.run = true;
}

void matrix_block(const RegCtx& ctx, PropagateDialog& d, MatrixEdit& edit, const Frame& f) {
    // ImGui builds the id from the part after "###" alone, so the visible title can change without
    // the header losing its open state.
    if (!widgets::collapsing_header("Transform matrix###prop_matrix_header", 0, "prop/Transform matrix")) return;
    windows::detail::RectScope* none = nullptr;
    (void)none;
    if (f.matrix_choices.empty())
        widgets::weak_text(
            "Nothing has been registered for this destination yet, so there is no transform to show. Type one in and "
            "tick *Use this matrix* to hand it over.");
    // Drawn even with nothing to choose from, because a matrix can be typed in by hand.
    matrix_editor_multi(ctx, "prop_matrix", edit, d.matrix_row, f.matrix_choices);
    windows::detail::RectScope back(ctx.item_rects);
    if (f.rigid_part)
        widgets::weak_text("the transform is deformable: this is its rigid part, and using it drops the deformation");
    if (edit.use_matrix)
        widgets::weak_text("The next run maps through these numbers instead of the registration's own transform.");
}

// The report of the last run and, when a group registration is kept, a chip for each of its phases
// that puts that phase's field on the views.
void last_run(const RegCtx& ctx, const PropagateDialog& d, const Frame& f, Requests& rq) {
    ImGui::Separator();
    widgets::text("Last run");
    ImGui::SameLine();
    if (widgets::small_tip_button("📋 Copy",
                                  "Both tables to the clipboard, tab separated - what a spreadsheet opens as a table",
                                  "prop/📋 Copy")) {
        const std::string tsv = d.report.to_tsv();
        // The shell can be missing, so it is tested first; ImGui's clipboard is set in either
        // case.
        if (ctx.shell) ctx.shell->set_clipboard(tsv);
        ImGui::SetClipboardText(tsv.c_str());
    }
    report_ui(d.report, "prop_run", ctx.theme != settings::Theme::Light);
    if (!f.phase_labels) return;
    widgets::text("Deformation field");
    widgets::tip(
        "The displacement the run's registration found, drawn on the views and in 3D. Arrows, grid, spacing and scale "
        "are set under Image registration ▸ Vector field.");
    for (std::size_t i = 0; i < f.phase_labels->size(); ++i) {
        const std::string text = fmt::format("👁 {}", (*f.phase_labels)[i]);
        const std::string mapped = glyphs::map(text);
        const float w = ImGui::CalcTextSize(mapped.c_str()).x + ImGui::GetStyle().ItemSpacing.x;
        if (ImGui::GetContentRegionAvail().x > w) ImGui::SameLine();
        // A chip is lit only when its phase is the one on display and the field is visible.
        // Pressing the phase on display while its field is hidden therefore asks to show it
        // instead of hiding it.
        const bool selected = f.shown == i && f.field_show;
        ImGui::PushID(static_cast<int>(i));
        if (widgets::chip(text, selected, fmt::format("prop/{}", text))) {
            if (selected)
                rq.hide_field = true;
            else
                rq.show_phase = i;
        }
        widgets::tip(selected ? "On the views; click to hide it"
                              : "Draw this phase's field on the views (the phase is put on display if it is not)");
        ImGui::PopID();
    }
    // The switch acts on the active registration's field, so it appears only while that
    // registration is one of this run's phases.
    if (f.shown) {
        widgets::checkbox("deformation only", rq.deform_only, "prop/deformation only");
        widgets::tip(
            "Leave the rigid part out: what the B-spline adds to the rigid alignment. The rigid part of an anchored "
            "run "
            "is the jump from one scanner's coordinates to the other's.");
    }
}

}  // namespace

void propagate_section(const RegCtx& ctx) {
    windows::detail::RectScope rects(ctx.item_rects);
    if (!ctx.prop.propagate) ctx.prop.propagate = default_dialog(ctx);
    Requests rq;
    rq.deform_only = ctx.reg.field_deform_only;
    // The dialog is moved out and its place in the context left empty until drawing is done. An
    // early return between here and the point where it is put back would lose the user's choices,
    // and they would start again from `default_dialog`.
    PropagateDialog d = std::move(*ctx.prop.propagate);
    ctx.prop.propagate.reset();
    MatrixEdit matrix = ctx.prop.prop_matrix;
    // Done even when the section is folded, so stale targets and sources are corrected then too.
    const Frame f = prepare(ctx, d);

    const bool open = modules::section_header("Structure propagation", "module_propagate", "prop/header");
    if (open) {
        ImGui::Indent();
        wrapped(
            "Carries structures onto another image through a registration. Every destination voxel is asked where "
            "it comes from and how much of it is inside, so the volume is kept.");
        ImGui::Separator();
        what_form(ctx, d, f);
        destination_note(ctx, f);
        entry_rows(d, f, rq);
        landing_form(d);
        ImGui::Separator();
        if (f.anchor_allowed) {
            anchor_block(d, f);
            ImGui::Separator();
        }
        refine_block(ctx, d, f);
        ImGui::Separator();
        run_row(ctx, d, f, rq);
        matrix_block(ctx, d, matrix, f);
        // Before the first report there is neither a table nor a note, and the block is left out.
        if (!d.report.blocks.empty() || !d.report.note.empty()) last_run(ctx, d, f, rq);
        ImGui::Unindent();
    }
    ImGui::Separator();
    // Applied to the local dialog before it is stored, so a run asked for in the same frame sees
    // the new ticks.
    if (rq.select_all)
        for (std::size_t i = 0; i < d.picked.size(); ++i) d.picked[i] = *rq.select_all;
    // Both have to be stored before any request is handled: `run_pressed` takes the dialog and the
    // matrix from the context and does nothing when the dialog is missing.
    ctx.prop.prop_matrix = matrix;
    ctx.prop.propagate = std::move(d);
    if (rq.show_phase) show_group_phase(ctx, *rq.show_phase);
    if (rq.hide_field) ctx.field_show = false;
    // Compared with the stored switch so that the field is re-sampled once per change and not in
    // each frame. The switch is written first, because the re-sampling reads it.
    if (rq.deform_only != ctx.reg.field_deform_only) {
        ctx.reg.field_deform_only = rq.deform_only;
        rebuild_field(ctx);
    }
    if (rq.cancel) ctx.job_cancels.ask(reg::kPropKind);
    if (rq.run) run_pressed(ctx);
}

// Starts the propagation with the stored dialog. It does nothing while a propagation job is
// present, so a second press cannot replace a running one, nor when no dialog is stored.
void run_pressed(const RegCtx& ctx) {
    if (ctx.model.jobs[reg::kPropJob] || !ctx.prop.propagate) return;
    // The run is started from a copy, so its input stays the same even if the stored dialog
    // changes during the call.
    const PropagateDialog copy = *ctx.prop.propagate;
    // The typed matrix replaces the transform only on the way to the other image of the active
    // registration. Groups, phases and plain series go through transforms made or reused for them,
    // so a ticked "Use this matrix" is not passed on there.
    const bool through_matrix =
        std::holds_alternative<RegistrationOther>(copy.target) && ctx.prop.prop_matrix.use_matrix;
    start_propagation(ctx, copy,
                      through_matrix ? std::optional<registration::Mat4>(ctx.prop.prop_matrix.matrix) : std::nullopt);
}

}  // namespace qrv::app::reg
