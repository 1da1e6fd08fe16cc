// The "Playback" section of the module panel.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/modules/playback_sections.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/playback/sections_internal.hpp"
#include "app/record/capture.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::play {

namespace {

using sections::amber;
using sections::green;
using sections::usable;

// Turns a workspace number into an index that is in range: a negative number gives 0, one too
// large gives the last workspace.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Without a shell there is no clock and the time stays at 0.
double clock_now(const Playing& ctx) { return ctx.shell != nullptr ? ctx.shell->now() : 0.0; }

// A button greyed out and inert while disabled, noted under `name` for scripted clicks.
bool button(widgets::ItemRects& rects, const std::string& name, bool enabled, std::string_view label,
            std::string_view tip) {
    // The scope has to outlive the call below, since the button's rectangle is noted under `name`
    // while it is drawn.
    const widgets::RectScope scope(rects);
    return widgets::tip_widget(enabled, [&] { return ImGui::Button(glyphs::map(label).c_str()); }, tip, name);
}

void label(std::string_view s) {
    widgets::text(s);
    ImGui::SameLine();
}

// Draws the slice transport for one view of workspace `w`. Button presses are only collected in
// `toggle` and `delta` while the row is drawn and are carried out at the end, whereas the slider
// writes the slice at once.
void slice_rows(const SectionCtx& sec, int w, double now) {
    const Playing& ctx = sec.playing;
    PlayState& ps = ctx.play;
    // Narrows the horizontal gaps for the transport only. The matching pop comes after the row, so
    // an early return in between would leave the style stack unbalanced.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, ImGui::GetStyle().ItemSpacing.y));
    label("Slices");
    static constexpr const char* kPanes[] = {"Axial", "Sagittal", "Coronal"};
    {
        const widgets::RectScope scope(sec.item_rects);
        for (int p = 0; p < 3; ++p) {
            if (p > 0) ImGui::SameLine();
            if (widgets::chip(kPanes[p], ps.section_pane == p, fmt::format("playback.pane.{}", p))) ps.section_pane = p;
        }
    }
    // Read after the chips, so a click on another pane already applies to the rest of this frame.
    // The clamp keeps the index valid for the three views.
    const int p = std::clamp(ps.section_pane, 0, 2);
    const std::size_t count = view_count(ctx, w, p);
    const bool several = count >= 2;
    // The whole target must match: a run through the slices of another pane or workspace leaves
    // this button showing ▶.
    const bool playing = ps.run && ps.run->target == PlayTarget{RunKind::Slices, w, p};
    int delta = 0;
    bool toggle = false;
    if (button(sec.item_rects, "playback.slice_prev", several, "⏮", "The slice before this one")) delta = -1;
    ImGui::SameLine();
    if (button(sec.item_rects, "playback.slice_play", several, playing ? "⏸" : "▶",
               "Play through the slices of this view"))
        toggle = true;
    ImGui::SameLine();
    if (button(sec.item_rects, "playback.slice_next", several, "⏭", "The slice after this one")) delta = 1;
    ImGui::SameLine();
    ViewState& view = ctx.model.slots[at(w)].views[static_cast<std::size_t>(p)];
    if (!several) {
        widgets::weak_text("one slice");
    } else {
        // The stored slice may lie beyond the end of the current stack, so it is limited for
        // display. Subtracting 1 cannot wrap because this branch has at least two slices.
        int shown = static_cast<int>(std::min(view.slice, count - 1));
        const std::string value = std::to_string(shown + 1);
        ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - 70.0f));
        // The slider works from 0 while the text counts from 1: slice 4 of 120 reads "5" and "5 /
        // 120". The text is passed as the format string, which works because it holds digits only.
        // The cap at 2^30 keeps the upper bound within an int.
        if (ImGui::SliderInt("##slice", &shown, 0, static_cast<int>(std::min<std::size_t>(count - 1, 1 << 30)),
                             value.c_str(), ImGuiSliderFlags_AlwaysClamp))
            view.slice = static_cast<std::size_t>(std::max(shown, 0));
        ImGui::SameLine();
        widgets::weak_text(fmt::format("{} / {}", std::min(view.slice, count - 1) + 1, count));
    }
    ImGui::PopStyleVar();
    if (toggle) toggle_play(ctx, PlayTarget{RunKind::Slices, w, p}, now);
    if (delta != 0 && several) {
        // Signed arithmetic lets a step back from slice 0 become -1 and be clamped to 0 instead of
        // wrapping. At the other end, slice 9 of 10 plus 1 gives 10 and is clamped to 9.
        const auto next = static_cast<long long>(std::min(view.slice, count - 1)) + delta;
        view.slice = static_cast<std::size_t>(std::clamp<long long>(next, 0, static_cast<long long>(count) - 1));
    }
}

// Draws the phase transport for workspace `w`, or a single note when it shows no 4D group. As with
// the slices, presses are gathered in `toggle` and `go` and carried out last, so the whole row is
// drawn from the list and position read at the top.
void phase_rows(const SectionCtx& sec, int w, double now) {
    const Playing& ctx = sec.playing;
    PlayState& ps = ctx.play;
    const auto list = fourd_phases(ctx.model.slots, w);
    if (!list) {
        label("Phases");
        widgets::weak_text("this workspace is not showing a 4D group");
        return;
    }
    const std::size_t n = list->indices.size();
    // Empty when the group member on display is not one of its phases. The position in `first`
    // counts from 0 within the phase list.
    const auto cur = current_phase(ctx.model.slots, w);
    // The pane plays no part here, since a phase run belongs to the whole workspace; its target is
    // started below with pane 0.
    const bool playing = ps.run && ps.run->target.kind == RunKind::Phases && ps.run->target.ws == w;
    const bool ready = phase_cache_ready(ctx, w);
    const bool reading = ctx.model.jobs[play::kPhaseReadJob].has_value();
    label("Phases");
    widgets::weak_text(list->group);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, ImGui::GetStyle().ItemSpacing.y));
    bool toggle = false;
    std::optional<std::size_t> go;
    // From position 3 this goes to 2, and at position 0 the button is disabled. With no current
    // phase it leads to the first one.
    if (button(sec.item_rects, "playback.phase_prev", cur ? cur->first > 0 : n > 0, "⏮", "The phase before this one"))
        go = cur ? (cur->first > 0 ? cur->first - 1 : 0) : 0;
    ImGui::SameLine();
    // Disabled while the phases are being read, so a second press cannot toggle playback in the
    // middle of the job.
    if (button(sec.item_rects, "playback.phase_play", !reading, playing ? "⏸" : "▶",
               "Play through the phases. The first press reads them into memory."))
        toggle = true;
    ImGui::SameLine();
    // Also enabled without a current phase, in which case it enters the list at phase 0. At
    // position n - 1 it is disabled.
    if (button(sec.item_rects, "playback.phase_next", !cur || cur->first + 1 < n, "⏭", "The phase after this one"))
        go = cur ? std::min(cur->first + 1, n - 1) : 0;
    ImGui::SameLine();
    if (!cur) {
        widgets::weak_text("showing a member that is not a phase");
    } else {
        int pos = static_cast<int>(cur->first);
        const std::string value = std::to_string(pos + 1);
        ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - 110.0f));
        // Only a position that differs from the current one is passed on, because a step may mean
        // reading a phase from disk.
        if (ImGui::SliderInt("##phase", &pos, 0, static_cast<int>(n - 1), value.c_str(),
                             ImGuiSliderFlags_AlwaysClamp) &&
            static_cast<std::size_t>(pos) != cur->first)
            go = static_cast<std::size_t>(std::max(pos, 0));
        ImGui::SameLine();
        // The label list may be shorter than the index list; the label is then left blank and the
        // position still shown.
        const std::string phase_label = cur->first < list->labels.size() ? list->labels[cur->first] : std::string();
        widgets::weak_text(fmt::format("{} ({} / {})", phase_label, cur->first + 1, n));
    }
    ImGui::PopStyleVar();
    if (!ready && !reading)
        widgets::weak_text("Stepping reads one phase from disk; ▶ reads them all once, then plays.");
    if (toggle) toggle_play(ctx, PlayTarget{RunKind::Phases, w, 0}, now);
    if (go) goto_phase(ctx, w, *go);
}

// A whole-number field kept within [lo, hi], typed values included.
void count_field(const char* id, std::uint32_t& value, float speed, std::uint32_t lo, std::uint32_t hi,
                 const char* format, float width, std::string_view tip) {
    // The drag field limits what the user enters, and the clamp at the end also corrects a value
    // that was out of range beforehand: a slice step of 0 becomes 1 as soon as the field is drawn.
    ImGui::SetNextItemWidth(width);
    ImGui::DragScalar(id, ImGuiDataType_U32, &value, speed, &lo, &hi, format, ImGuiSliderFlags_AlwaysClamp);
    widgets::tip(tip);
    value = std::clamp(value, lo, hi);
}

// Draws one speed field with a lower limit of 0.25 per second, which is one step every four
// seconds. The suffix becomes part of a printf format, so it must not contain a bare percent sign.
// The id must start with "##", because its first two characters are cut off to form the noted
// name.
void speed_row(float& value, float speed, float hi, const char* id, const char* suffix, std::string_view tip) {
    ImGui::SetNextItemWidth(120.0f);
    ImGui::DragFloat(id, &value, speed, 0.25f, hi, fmt::format("%.2f{}", suffix).c_str(), ImGuiSliderFlags_AlwaysClamp);
    // Noted for scripted clicks without the "##": playback.speed_slices, …
    widgets::note(fmt::format("playback.{}", std::string_view(id).substr(2)));
    widgets::tip(tip);
    value = std::clamp(value, 0.25f, hi);
}

// Shows what is held in memory for workspace `w` and offers to read or free it. A held cache need
// not belong to the group on display, so holding one and being ready are tested separately.
void memory_rows(const SectionCtx& sec, int w) {
    const Playing& ctx = sec.playing;
    PlayState& ps = ctx.play;
    widgets::text("Phases in memory:");
    const auto& cache = ps.caches[at(w)];
    const bool ready = phase_cache_ready(ctx, w);
    const auto estimate = phase_cache_estimate(ctx, w);
    // The tests run from the most specific case down: phases of this group held, phases of another
    // group held, nothing held but a group to read, and no group at all.
    if (cache && ready) {
        ImGui::TextColored(green(), "%s", glyphs::map("✔").c_str());
        ImGui::SameLine();
        widgets::weak_text(fmt::format("{} phases, {}", cache->volumes.size(), size_text(cache_bytes(*cache))));
    } else if (cache) {
        widgets::weak_text(fmt::format("held for {}; ▶ reads this group instead", cache->group));
    } else if (estimate) {
        widgets::weak_text(fmt::format("none; reading them would take about {}", size_text(*estimate)));
    } else {
        widgets::weak_text("none, and this workspace has no 4D group");
    }
    // While the read job exists, its progress and cancel button take the place of Read and Free,
    // so neither can be pressed during the read.
    if (ctx.model.jobs[play::kPhaseReadJob]) {
        using P = widgets::JobPart;
        static constexpr std::array<P, 3> kParts{P::Bar, P::Text, P::Cancel};
        widgets::job_progress(sec.job_cancels, play::kPhaseReadKind, *ctx.model.jobs[play::kPhaseReadJob]->progress,
                              {.parts = kParts,
                               .idle = {},
                               .weak = true,
                               .tip = "Stop reading the phases",
                               .cancel_name = "playback.cancel",
                               .rects = &sec.item_rects});
    } else {
        // Needs an estimate, meaning there is something to read, and is disabled once this group
        // is already held.
        if (button(sec.item_rects, "playback.read", estimate.has_value() && !ready, "Read phases",
                   "Read every phase of this workspace's 4D group into memory, so that playing them is smooth"))
            start_phase_cache(ctx, w);
        ImGui::SameLine();
        // Depends only on a cache being held, so one left from another group can be freed as well.
        if (button(sec.item_rects, "playback.free", cache.has_value(), "Free",
                   "Give the memory back. Playing reads the phases again."))
            free_phase_cache(ctx, w);
    }
    label("Budget");
    // The budget is counted in megabytes, from 256 up to 65536.
    count_field("##budget", ps.budget_mb, 256.0f, 256, 65536, "%u MB", 120.0f,
                "A group whose phases would need more than this is refused rather than read: ten phases of a large "
                "CT run to about a gigabyte, and the machine has other work to do.");
    widgets::weak_text("The 3D window has its own ▶4D, and a Prepare that meshes every phase so the surfaces keep up.");
}

}  // namespace

// Draws the header by hand and then the body, so that the stop button can sit on the header line.
void playback_section(const SectionCtx& sec) {
    const Playing& ctx = sec.playing;
    PlayState& ps = ctx.play;
    // The header's identity is the module panel's for "Playback", so the panel can fold and
    // unfold it; its text is drawn beside it, with room for the stop button.
    const bool open = !ImGui::GetCurrentWindow()->SkipItems &&
                      ImGui::TreeNodeBehavior(ImGui::GetID("Playback"),
                                              ImGuiTreeNodeFlags_CollapsingHeader | ImGuiTreeNodeFlags_AllowItemOverlap,
                                              "##Playback");
    ImGui::PushID("Playback");
    ImGui::SameLine();
    ImGui::TextUnformatted("Playback");
    // Offered for a run of any kind in any workspace, and also while the section is folded.
    if (ps.run) {
        ImGui::SameLine();
        const widgets::RectScope scope(sec.item_rects);
        if (widgets::small_tip_button("⏸", "Stop what is playing", "playback.stop")) stop(ctx);
    }
    // The collapsing header flag pushes nothing onto the tree stack, so there is no TreePop to
    // match; only the indent has to be undone.
    if (open) {
        ImGui::Indent();
        playback_body(sec);
        ImGui::Unindent();
    }
    ImGui::PopID();
    ImGui::Separator();
}

// Settles which workspace the section works on, then draws the transports, the playback settings,
// the memory rows and the recording row for it.
void playback_body(const SectionCtx& sec) {
    const Playing& ctx = sec.playing;
    PlayState& ps = ctx.play;
    const double now = clock_now(ctx);
    // Leaving here first means the fallback below has a volume to find.
    if (!ctx.model.any_volume()) {
        widgets::weak_text("Load a workspace with an image volume");
        return;
    }
    // The remembered workspace may have become unusable since the last frame, and the choice then
    // falls back to the first one with a volume.
    if (!usable(ctx.model.slots, ctx.model.open, ps.section_slot)) ps.section_slot = ctx.model.first_volume_slot();
    // The array has four entries, so `kWorkspaces` must not grow beyond four without it.
    std::array<bool, 4> avail{};
    for (int ws = 0; ws < kWorkspaces; ++ws) avail[at(ws)] = usable(ctx.model.slots, ctx.model.open, ws);
    if (const auto chosen = rows::workspace_row(ps.section_slot, avail, true)) ps.section_slot = *chosen;
    // Taken after the row, so a newly chosen workspace is used by everything below in the same
    // frame.
    const int w = ps.section_slot;

    // The two transports share their button labels: each gets an identity of its own.
    ImGui::PushID("slices");
    slice_rows(sec, w, now);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    ImGui::PushID("phases");
    phase_rows(sec, w, now);
    ImGui::PopID();
    ImGui::Separator();

    label("Speed");
    // The three entries of `speeds` are slices, phases and log steps in that order, each with its
    // own upper limit: 60, 30 and 20 per second.
    speed_row(ps.speeds[0], 0.5f, 60.0f, "##speed_slices", " slices/s",
              "How fast ▶3D runs through the slices of a view");
    // The later fields have no label in front of them, so they are indented instead. The Unindent
    // below must use the same amount.
    ImGui::Indent(38.0f);
    speed_row(ps.speeds[1], 0.25f, 30.0f, "##speed_phases", " phases/s",
              "How fast ▶4D runs through the phases of a 4D group. A ten-phase breathing cycle at 5 phases/s is one "
              "breath every two seconds.");
    speed_row(ps.speeds[2], 0.25f, 20.0f, "##speed_log", " steps/s",
              "How fast the Dose estimation module's Dynamic log plays. Slower than the others by default: every step "
              "is a different arrangement of the anatomy with its own dose numbers, and the numbers are there to be "
              "read.");
    ImGui::Unindent(38.0f);

    label("At the end");
    const std::pair<EndMode, std::pair<const char*, const char*>> modes[] = {
        {EndMode::Loop, {"Loop", "At the end, start again from the beginning"}},
        {EndMode::Bounce,
         {"Bounce",
          "At the end, turn around and run back. For a breathing cycle this is the honest one: the jump from the last "
          "phase to the first is a jump the patient never made."}},
        {EndMode::Once, {"Once", "Stop at the end"}}};
    bool first = true;
    for (const auto& [mode, texts] : modes) {
        if (!first) ImGui::SameLine();
        first = false;
        // A Selectable without a size takes the full remaining width; giving it the size of its
        // text leaves room for the next mode on the same line.
        if (ImGui::Selectable(texts.first, ps.end_mode == mode, 0, ImGui::CalcTextSize(texts.first)))
            ps.end_mode = mode;
        widgets::tip(texts.second);
    }

    label("Slice step");
    // The lower limit of 1 keeps the step from being 0. This setting concerns slices only.
    count_field("##slice_step", ps.slice_step, 1.0f, 1, 20, "%u", 80.0f,
                "Show every n-th slice, so that a long stack can be watched in one pass. Phases always step one at a "
                "time: skipping phases of a breathing cycle hides the motion the cine is there to show.");
    ImGui::Separator();

    widgets::text("A phase change carries with it:");
    // These boxes only set flags. Ticking one does not switch anything by itself.
    ImGui::Checkbox("Structures", &ps.carry_structures);
    widgets::tip(
        "Switch to the structure set drawn on the new phase, when the study has one per phase (matched by the series "
        "the set references)");
    ImGui::Checkbox("Segmentations", &ps.carry_segmentations);
    widgets::tip("Switch to the segmentation series that belongs to the new phase");
    ImGui::Checkbox("Dose", &ps.carry_dose);
    widgets::tip(
        "Switch to the dose named after the new phase. A dose carries no reference to an image series, so the only "
        "thing that can tie one to a phase is what it is called; a study whose doses are not named after its phases "
        "keeps the dose it has.");
    ImGui::Separator();

    memory_rows(sec, w);
    ImGui::Separator();
    // Recording draws on its own context and does not depend on the workspace chosen above.
    record::recording_row(sec.record);
}

}  // namespace qrv::app::play
