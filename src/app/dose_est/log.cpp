/*
 * Keeps a history of the dose table, whose entries carry the rows, the text of a move and saved
 * contours, and puts a chosen entry back. log_after_computation and log_finished_move decide by
 * the editor's move counter whether log_dose_state appends a step. Showing a step writes the saved
 * contours into the loaded study itself; the contours from before the log was left are parked in
 * `now` until back_to_now returns them. SectionLog hands the same entries to playback, which steps
 * through show_log_step as the buttons do. All of this works on the one DoseEst that state_of
 * gives.
 */
#include "app/dose_est/log.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dose_est/inputs.hpp"
#include "app/dose_est/table.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/object_rows.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"

namespace qrv::app::dose_est {

namespace {

// Gives null for a workspace without a volume but throws for an index outside 0 to kWorkspaces -
// 1, so a doubtful index has to be tested first, as log_dose_state does with the move's key.
StudySlot* loaded_slot(const windows::Context& app, int ws) {
    if (ws < 0 || ws >= kWorkspaces) throw std::logic_error("dose log: workspace index out of range");
    auto& s = app.model.slots[static_cast<std::size_t>(ws)];
    return s.has_volume() ? &s : nullptr;
}

// Writes the states back; a state whose structure is gone, renamed or in a locked set is skipped.
// True when a structure was changed.
bool restore(const windows::Context& app, const std::vector<const RoiState*>& states) {
    // The pointers lead into the log or a NowState, which must stay unchanged until the loop ends.
    // Contours are copied out, so the same entry can be put back again.
    bool changed = false;
    for (const RoiState* st : states) {
        StudySlot* s = loaded_slot(app, st->workspace);
        if (!s || st->set >= s->study->structure_sets.size()) continue;
        auto& set = s->study->structure_sets[st->set];
        // The name is compared as well as the index because removing a structure shifts those
        // behind it: with number 3 gone, the old number 4 sits at 3, and its name tells that the
        // saved contours are not its own.
        if (set.approved || st->roi >= set.rois.size() || set.rois[st->roi].name != st->name) continue;
        set.rois[st->roi].contours = st->contours;
        changed = true;
    }
    return changed;
}

// After contours were put back: the editors drop what they derived from the old ones.
void contours_changed(const windows::Context& app) {
    // Callers come here only when restore reports a change, so a step with nothing to put back
    // leaves the revision and the edit stack alone.
    ++app.model.model_revision;
    app.struct_tools.edit_stack.reset();
}

// Hashes through dose_est_key directly rather than through current_key, so the result describes
// the contours just written.
std::uint64_t key_now(const windows::Context& app) {
    const int ws = dose_est::state_of(app).workspace;
    return dose_est_key(app, ws, dose_est_dose(app, ws));
}

// The playback module's view of the section's log.
class SectionLog final : public play::MoveLog {
public:
    explicit SectionLog(const windows::Context& app) : app_(app) {}
    int workspace() const override { return section().workspace; }
    bool dynamic() const override { return section().dynamic; }
    std::size_t entries() const override { return section().log.size(); }
    std::optional<std::size_t> shown() const override { return section().shown_step; }
    bool show_log_step(std::size_t step) override { return dose_est::show_log_step(app_, step); }
    bool is_for(const windows::Context& app) const { return &app_.model == &app.model; }

private:
    // The viewer outlives the log, and the parts this view names stay where they are.
    DoseEst& section() const { return dose_est::state_of(app_); }
    // A copy, so the view does not depend on how long the caller's Context object lives.
    windows::Context app_;
};

}  // namespace

std::optional<RoiState> roi_state(const windows::Context& app, int ws, std::size_t set, std::size_t roi) {
    const StudySlot* s = loaded_slot(app, ws);
    if (!s || set >= s->study->structure_sets.size()) return std::nullopt;
    const auto& rois = s->study->structure_sets[set].rois;
    if (roi >= rois.size()) return std::nullopt;
    return RoiState{rois[roi].name, rois[roi].contours, ws, set, roi};
}

std::vector<RoiState> log_states(const windows::Context& app) {
    std::vector<RoiState> out;
    const int ws = dose_est::state_of(app).workspace;
    const StudySlot* s = loaded_slot(app, ws);
    if (!s || s->set >= s->study->structure_sets.size()) return out;
    const std::size_t n = s->study->structure_sets[s->set].rois.size();
    for (std::size_t i = 0; i < n; ++i)
        if (auto st = roi_state(app, ws, s->set, i)) out.push_back(std::move(*st));
    return out;
}

void log_dose_state(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    const auto& moves = app.struct_tools.move_log;
    LogEntry entry;
    if (!moves.empty()) {
        if (auto summary = structedit::move_summary(app.struct_tools)) {
            entry.moved = std::move(summary->first);
            entry.summary = std::move(summary->second);
        }
    }
    // The first entry keeps the whole shown set, later ones only the structure moved last: with 10
    // structures, step 0 holds ten states and step 1 holds one. That is why show_log_step gathers
    // a step's contours through states_at instead of reading one entry. If the move's key no
    // longer holds, the entry still gets its rows but no contours.
    if (!e.log.empty() && !moves.empty()) {
        const auto& key = moves.back().key;
        if (key.ws >= 0 && key.ws < kWorkspaces && structedit::key_holds(app.model, key))
            if (auto st = roi_state(app, key.ws, key.set, key.roi)) entry.states.push_back(std::move(*st));
    } else {
        entry.states = log_states(app);
    }
    entry.rows = e.rows;
    // Taken before the push, so the step equals the entry's index; results_table relies on this
    // when it compares it with shown_step.
    entry.step = e.log.size();
    e.log.push_back(std::move(entry));
    // Keeps one move from being logged twice, as both callers that follow moves refuse a counter
    // equal to logged_move.
    e.logged_move = app.struct_tools.moves;
    e.shown_step.reset();
    // The structures as they stand are the present now.
    e.now.reset();
}

void restart_log(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    // Emptied first, because an empty log makes log_dose_state save the whole shown set. Without
    // rows the log stays empty and the next logged move becomes step 0. The parked contours are
    // dropped, not put back, so a step on show now becomes the present.
    e.log.clear();
    e.shown_step.reset();
    e.now.reset();
    if (!e.rows.empty()) log_dose_state(app);
}

bool show_log_step(const windows::Context& app, std::size_t step) {
    DoseEst& e = dose_est::state_of(app);
    if (step >= e.log.size()) return false;
    // Parked only on the way out of the present: going from now to step 3 and then to step 1 keeps
    // the contours from before step 3 was shown.
    if (!e.shown_step && !e.now) {
        NowState now;
        now.states = log_states(app);
        now.rows = e.rows;
        // Asked before the contours change. It is false when the rows belong to older inputs, for
        // example while their replacement is still being computed.
        now.current = e.shown_key == key_now(app);
        e.now = std::move(now);
    }
    if (restore(app, states_at(e.log, step))) contours_changed(app);
    e.shown_step = step;
    e.rows = e.log[step].rows;
    // Taken after the contours were written, so start_dose_est finds the logged rows current and
    // does not compute them again.
    e.shown_key = key_now(app);
    return true;
}

void back_to_now(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    if (!e.now) {
        if (!e.log.empty() && show_log_step(app, e.log.size() - 1)) e.shown_step.reset();
        return;
    }
    // Moved into a local, which owns the states the pointers below lead to until restore is done.
    NowState now = std::move(*e.now);
    e.now.reset();
    std::vector<const RoiState*> states;
    states.reserve(now.states.size());
    for (const auto& st : now.states) states.push_back(&st);
    if (restore(app, states)) contours_changed(app);
    e.rows = std::move(now.rows);
    // Rows that were current for those contours stay current; otherwise the table recomputes.
    if (now.current) e.shown_key = key_now(app);
    e.shown_step.reset();
}

bool log_playing(const windows::Context& app) {
    const auto& run = app.playback.play.run;
    return run && run->target.kind == play::RunKind::DynamicLog && run->target.ws == dose_est::state_of(app).workspace;
}

void dynamic_header(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    ImGui::SameLine();
    if (widgets::chip("Dynamic", e.dynamic, "dose_est.dynamic")) {
        // Turning it off keeps the entries; turning it on again starts a new log.
        e.dynamic = !e.dynamic;
        if (e.dynamic) restart_log(app);
    }
    widgets::tip(
        "Log the table after every move of a structure: each finished Move / Rotate / Scale / hand drag adds "
        "the rows as they then stand, with what was moved and by how much since its origin");
    if (e.dynamic && !e.log.empty()) {
        ImGui::SameLine();
        if (widgets::small_tip_button("Clear log", "Start the log again from the table as it is", "dose_est.clear_log"))
            restart_log(app);
    }
}

void dose_log_transport(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    if (e.rows.empty() || !e.dynamic || e.log.size() < 2) return;
    const std::size_t last = e.log.size() - 1;
    // The clamp keeps the index into the log valid; without a chosen step the row stands at the
    // last entry.
    const std::size_t shown = e.shown_step ? std::min(*e.shown_step, last) : last;
    const bool at_now = !e.shown_step;
    const bool playing = log_playing(app);
    // Clicks are only noted while the row is drawn and carried out after the style is popped, so
    // the log and the shown step stay the same for the widgets that follow.
    std::optional<std::size_t> jump;
    bool play = false, now = false;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, 4.0f));
    windows::detail::strong("Step");
    ImGui::SameLine();
    if (widgets::tip_widget(
            shown > 0, [] { return widgets::small_button("⏮"); }, "The step before this one", "dose_est.back"))
        jump = shown - 1;
    ImGui::SameLine();
    if (widgets::small_tip_button(playing ? "⏸" : "▶",
                                  "Play the log: the structures move as they were moved, and the table follows. Speed "
                                  "and what happens at the end are in the Playback module.",
                                  "dose_est.play"))
        play = true;
    ImGui::SameLine();
    if (widgets::tip_widget(
            shown + 1 < e.log.size(), [] { return widgets::small_button("⏭"); }, "The step after this one",
            "dose_est.forward"))
        jump = shown + 1;
    ImGui::SameLine();
    int value = static_cast<int>(shown);
    ImGui::SetNextItemWidth(160.0f);
    // The sign is tested before the cast, since a negative int would become a huge size_t. A value
    // past the end is turned away by show_log_step.
    if (widgets::slider_int("##dose_log_step", value, 0, static_cast<int>(last), "%d", 0, "dose_est.slider") &&
        value >= 0 && static_cast<std::size_t>(value) != shown)
        jump = static_cast<std::size_t>(value);
    ImGui::SameLine();
    widgets::weak_text(fmt::format("{} / {}", shown, last));
    widgets::tip(fmt::format(
        "The log holds the contours of every step so it can be played again: {} for {} steps. Clear log gives it back.",
        play::size_text(log_bytes(e.log)), e.log.size()));
    if (!at_now) {
        ImGui::SameLine();
        if (widgets::small_tip_button("Now", "Back to the last step, where the structures actually stand",
                                      "dose_est.now"))
            now = true;
        const auto c = tree::warning_colour(app.theme);
        ImGui::PushStyleColor(ImGuiCol_Text,
                              ImVec4(static_cast<float>(c[0]) / 255.0f, static_cast<float>(c[1]) / 255.0f,
                                     static_cast<float>(c[2]) / 255.0f, 1.0f));
        widgets::text("⏱");
        ImGui::PopStyleColor();
        ImGui::SameLine();
        const auto& moved = e.log[shown].moved;
        widgets::weak_text(moved.empty() ? std::string("Showing the state the log started from")
                                         : fmt::format("Showing step {}, after {} moved", shown, moved));
    }
    ImGui::PopStyleVar();

    if (play) {
        // The run plays the log found in the playback slot, so it has to be there before the run
        // starts.
        offer_log(app);
        play::toggle_play(app.calls.host().playing(), play::PlayTarget{play::RunKind::DynamicLog, e.workspace, 0},
                          app.shell != nullptr ? app.shell->now() : 0.0);
    }
    if (jump) {
        // Stopped first, or a running playback would go on setting steps over the chosen one.
        play::stop(app.calls.host().playing());
        show_log_step(app, *jump);
    }
    if (now) {
        play::stop(app.calls.host().playing());
        back_to_now(app);
    }
}

void offer_log(const windows::Context& app) {
    // Offered again when the viewer's state has moved since (the log points back at it).
    auto& slot = app.playback.play.move_log;
    // The cast gives null for an empty slot and for a log of another class; both are replaced. A
    // matching log is kept, so calling this on every frame makes no new object.
    const auto* mine = dynamic_cast<const SectionLog*>(slot.get());
    if (!mine || !mine->is_for(app)) slot = std::make_shared<SectionLog>(app);
}

void log_after_computation(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    const std::uint64_t moves = app.struct_tools.moves;
    const bool dragging = app.struct_tools.hand_undo != 0;
    // The rows belong to a finished move only if they were not requested during a hand drag and
    // the counter has not changed since. Requested at move 5 with move 4 logged, they are logged
    // while the counter is still 5; at 6 they are outdated and a later computation has to log.
    if (e.dynamic && !e.request_mid_drag && !dragging && moves == e.request_move && e.logged_move != moves)
        log_dose_state(app);
}

void log_finished_move(const windows::Context& app) {
    DoseEst& e = dose_est::state_of(app);
    const std::uint64_t moves = app.struct_tools.moves;
    const bool dragging = app.struct_tools.hand_undo != 0;
    // Serves a request made during a drag: asked for at counter 4, let go in the same place at 5.
    // The key is unchanged, so no computation follows that could log move 5, and the rows already
    // shown are logged instead.
    if (e.dynamic && !dragging && !e.rows.empty() && moves != e.request_move && e.logged_move != moves)
        log_dose_state(app);
}

}  // namespace qrv::app::dose_est
