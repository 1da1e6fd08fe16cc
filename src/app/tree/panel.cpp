/*
 * Draws the data tree from the loaded studies anew each frame, as nested nodes from workspace
 * through patient and study down to the series rows. study_section gathers what the rows share
 * into one Section, and the body functions receive it by reference through the lambdas given to
 * wrapped_node. A node's focus changes and menu actions go into a local Pending, which commit
 * moves into the model and the tree context once that node is drawn. Clicks that switch a series
 * or clear a workspace are held in locals too and carried out after the loop or popup that found
 * them.
 */
#include "app/tree/panel.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/landing.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/dose_section.hpp"
#include "app/tree/layout.hpp"
#include "app/tree/levels.hpp"
#include "app/tree/menus.hpp"
#include "app/tree/object_sections.hpp"
#include "app/tree/plan_section.hpp"
#include "app/tree/seg_section.hpp"
#include "app/tree/struct_section.hpp"
#include "app/tree/tree_edit.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "study/fourd.hpp"

namespace qrv::app::tree {

// These members are const and pass the request on to `calls`, so drawing code that holds only a
// const TreeCtx can still start it.
void TreeCtx::persist_settings() const { calls.persist_settings(); }
void TreeCtx::clear_slot(int ws) const { calls.clear_slot(ws); }
void TreeCtx::close_workspace(int ws) const { calls.close_workspace(ws); }
void TreeCtx::start_series_switch(int ws, std::size_t index) const { calls.start_series_switch(ws, index); }
// Goes through playback with the host's playing state, unlike start_series_switch, so a phase of a
// group being shown need not be handled as a plain switch.
void TreeCtx::show_series(int ws, std::size_t index) const { play::show_series(calls.host().playing(), ws, index); }
void TreeCtx::on_study_loaded(int ws, loader::LoadedStudy study) const { calls.on_study_loaded(ws, std::move(study)); }
void TreeCtx::apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                               std::size_t index) const {
    calls.apply_new_volume(ws, std::move(volume), window, index);
}

// The outer loop follows kSegmentJobKinds, so that table's order, not the order of the running
// jobs, decides which one is reported: if jobs of kinds 2 and 0 both run here, kind 0 wins. The
// icon is read at the same index, so kSegmentJobIcons must keep the same order and be at least as
// long.
std::optional<BusyJob> busy_job(const Model& model, int motion_ws, int ws) {
    const std::vector<JobEntry> running = model.jobs.entries();
    for (std::size_t k = 0; k < kSegmentJobKinds.size(); ++k)
        for (const JobEntry& e : running) {
            // An entry without progress is passed over even when its kind matches, so a returned
            // BusyJob has a progress to show.
            if (e.kind != kSegmentJobKinds[k] || !e.progress) continue;
            // The motion job is placed by the workspace the caller passes in; the other kinds are
            // placed by the owners recorded in their entry.
            const bool here = e.kind == motion_win::kMotionKind ? motion_ws == ws : e.owners.has(ws);
            if (here) return BusyJob{kSegmentJobIcons[k], e.progress};
        }
    return std::nullopt;
}

namespace {

// What every row of one workspace's section shares in a frame.
struct Section {
    // `ctx` and `st` are references, so a Section must not outlive the study_section call that
    // builds it, and the study must stay in place while rows are drawn.
    const TreeCtx& ctx;
    int ws = 0;
    char letter = 'A';
    const loader::LoadedStudy& st;
    // Index into st.series. It is not checked here; the rows only compare it with their own index,
    // and study_body tests the range before reading the series.
    std::size_t displayed = 0;
    std::vector<int> targets;
    std::vector<int> open;
    std::vector<std::pair<std::size_t, std::string>> groups;
    std::array<Badge, 4> badges;
    // Indices into st.series, found from the (workspace, series UID) pairs in picked_rows.
    std::vector<std::size_t> ticked;
    // Indexed by series index, so it needs one entry per series: series_rows checks an index
    // against st.series only before reading here.
    std::vector<std::string> ordinals;
    SeriesIndex index;
    // Read once per section, so the rows of a frame agree on whether a click ticks or switches.
    bool ctrl = false;
};

// Moves what a node recorded into the viewer's pending fields; empty slots leave them alone.
void commit(const TreeCtx& ctx, Pending& p) {
    // A filled slot replaces what an earlier node committed in the same frame, so the last one
    // drawn wins.
    if (p.tree) ctx.model.tree_action = std::move(p.tree);
    if (p.rename) ctx.rename_request = std::move(p.rename);
    if (p.focus) ctx.tree_focus = std::move(p.focus);
    if (p.fourd) ctx.model.fourd_action = std::move(p.fourd);
    // A moved-from std::optional still tests true, so without this reset a second commit of the
    // same Pending would post a hollowed-out action.
    p = Pending{};
}

// Draws one modality group's rows. A plain click switches to the series, a ctrl-click toggles its
// tick, and both wait until the loop is done, so `ticked` and `displayed` hold for the whole list.
void series_rows(Section& c, const std::vector<std::size_t>& list) {
    const TreeCtx& ctx = c.ctx;
    Pending pend;
    std::optional<std::string> tick;
    std::optional<std::size_t> switch_to;
    for (const std::size_t i : list) {
        // Must precede the reads of st.series and ordinals below; an index past the end is skipped
        // without a row.
        if (i >= c.st.series.size()) continue;
        const auto& s = c.st.series[i];
        const bool ticked = std::find(c.ticked.begin(), c.ticked.end(), i) != c.ticked.end();
        const std::string label = series_row_text(s, c.ordinals[i], ticked);
        const rename::RenameTarget target = rename::Series{c.ws, i};
        const bool focused = ctx.tree_focus && *ctx.tree_focus == target;
        // Each row opens a popup of the same name, "series_menu"; the series index on the ID stack
        // keeps them apart.
        ImGui::PushID(static_cast<int>(i));
        const RowResponse r = badged_series_row(label, i == c.displayed, c.badges, s.series_instance_uid, focused,
                                                fmt::format("tree {} series {}", c.letter, i));
        // The new focus goes to `pend`, while `focused` was read from the context, so the
        // highlight moves on the next frame.
        focus_row(r, target, ctx.tree_focus, pend.focus);
        if (r.clicked) {
            // Ctrl is tested first, so a ctrl-click on the displayed series still toggles its
            // tick, whereas a plain click on it does nothing.
            if (c.ctrl) {
                tick = s.series_instance_uid;
            } else if (i != c.displayed) {
                switch_to = i;
            }
        }
        context_menu(
            "series_menu", r.secondary,
            [&] { return series_menu(c.ws, i, series_subject(i, c.ticked), c.targets, c.open, c.groups); }, pend,
            &ctx.item_rects);
        // The full label is put above the tip only when the row had to cut it.
        if (r.hovered) widgets::show_tip(r.cut ? fmt::format("{}\n{}", label, series_row_tip(s)) : series_row_tip(s));
        ImGui::PopID();
    }
    commit(ctx, pend);
    if (tick) {
        // Ticks are kept by workspace and UID instead of by index. With (0, u1) in the list, a
        // ctrl-click on u1 in workspace 0 removes it, while one on u1 in workspace 1 adds a second
        // pair.
        const std::pair<int, std::string> pair{c.ws, *tick};
        const auto it = std::find(ctx.picked_rows.begin(), ctx.picked_rows.end(), pair);
        if (it != ctx.picked_rows.end()) {
            ctx.picked_rows.erase(it);
        } else {
            ctx.picked_rows.push_back(pair);
        }
    }
    if (switch_to) ctx.start_series_switch(c.ws, *switch_to);
}

// `g` picks the group in fourd_groups; `p` and `s` serve only to make the node's key unique. Rows
// exist just for members that resolve to a loaded series, and the header and rows share one
// Pending.
void fourd_node(Section& c, std::size_t p, std::size_t s, std::size_t g) {
    const TreeCtx& ctx = c.ctx;
    if (g >= c.st.fourd_groups.size()) return;
    const fourd::FourDGroup& group = c.st.fourd_groups[g];
    const auto resolved = c.index.resolve(group);
    const auto rows = member_rows(group, resolved, c.st, c.ordinals);
    const bool holds =
        std::any_of(rows.begin(), rows.end(), [&](const MemberRow& r) { return r.series == c.displayed; });
    Pending pend;
    std::optional<std::size_t> clicked;
    const RowResponse head = wrapped_node(
        fmt::format("fourd/{}/{}/{}/{}", c.ws, p, s, g), holds, fmt::format("🎞 {}", group.name),
        [&] {
            for (const MemberRow& row : rows) {
                const rename::RenameTarget target = rename::Series{c.ws, row.series};
                const bool focused = ctx.tree_focus && *ctx.tree_focus == target;
                // The member's index is the ID, which stays distinct even if two members resolve
                // to the same series.
                ImGui::PushID(static_cast<int>(row.member));
                const RowResponse r =
                    badged_series_row(row.label, row.series == c.displayed, c.badges, row.series_uid, focused,
                                      fmt::format("tree {} member {} {}", c.letter, g, row.member));
                focus_row(r, target, ctx.tree_focus, pend.focus);
                if (r.hovered && r.cut) widgets::show_tip(row.label);
                // Only noted here: show_series runs at the very end, after the node is drawn and
                // `pend` is committed.
                if (r.clicked && row.series != c.displayed) clicked = row.series;
                context_menu(
                    "member_menu", r.secondary, [&] { return member_menu(c.ws, g, row.member); }, pend,
                    &ctx.item_rects);
                ImGui::PopID();
            }
            // The test also keeps the unsigned subtraction from wrapping. With 10 members and 8
            // rows the line reads "2 member(s) whose series is gone".
            if (rows.size() < group.members.size())
                widgets::weak_text(
                    fmt::format("{} member(s) whose series is gone", group.members.size() - rows.size()));
            // What the group's series say before anything is measured on it, as every front end says it.
            for (const auto& note : fourd::notes(c.st.fourd_groups, g, c.st.series)) widgets::weak_text(note);
        },
        fmt::format("tree {} fourd {}", c.letter, g));
    focus_row(head, rename::Group{c.ws, g}, ctx.tree_focus, pend.focus);
    ImGui::PushID(static_cast<int>(g));
    std::vector<std::size_t> series;
    series.reserve(rows.size());
    // The group menu gets the series still present, in row order; members without a series are
    // left out.
    for (const MemberRow& r : rows) series.push_back(r.series);
    context_menu("group_menu", head.secondary, [&] { return group_menu(c.ws, g, series); }, pend, &ctx.item_rects);
    ImGui::PopID();
    if (head.hovered)
        ImGui::SetTooltip("%s",
                          "A 4D sub-study: the phases in temporal order, then the reconstructions.\nClick a phase "
                          "to display it; right-click for analysis and edits.\nF2: rename, Delete: dissolve");
    commit(ctx, pend);
    // A phase of the group on display is shown as playback shows it; another member loads.
    if (clicked) ctx.show_series(c.ws, *clicked);
}

void study_body(Section& c, std::size_t p, std::size_t s, const StudyNode& node) {
    const TreeCtx& ctx = c.ctx;
    for (std::size_t g = 0; g < node.modalities.size(); ++g) {
        const auto& [modality, list] = node.modalities[g];
        const bool holds = std::find(list.begin(), list.end(), c.displayed) != list.end();
        const RowResponse r = wrapped_node(
            fmt::format("mod/{}/{}/{}/{}", c.ws, p, s, g), holds, fmt::format("{} ({})", modality, list.size()),
            [&] { series_rows(c, list); }, fmt::format("tree {} mod {} {} {}", c.letter, p, s, g));
        // By now series_rows has committed its own Pending inside the node, and the slots left
        // empty here do not disturb it.
        Pending pend;
        ImGui::PushID(fmt::format("mod/{}/{}/{}/{}", c.ws, p, s, g).c_str());
        context_menu(
            "modality_menu", r.secondary,
            [&] {
                // For a CT group of three the menu's subject reads "all 3 CT series".
                return modality_menu(c.ws, list, fmt::format("all {} {} series", list.size(), modality), c.groups,
                                     c.targets, c.open);
            },
            pend, &ctx.item_rects);
        ImGui::PopID();
        commit(ctx, pend);
    }
    for (const std::size_t g : node.fourd_groups) fourd_node(c, p, s, g);
    // The structure-set, segmentation, dose and plan sections of the study come here.
    const bool on_screen = c.displayed < c.st.series.size() && c.st.series[c.displayed].study_instance_uid == node.key;
    // `on_screen` compares study UIDs, with a range test first because an empty series list has no
    // displayed entry to read. Only these two sections take it; doses and plans are drawn without
    // it.
    structures_section(ctx, c.ws, p, s, node, on_screen);
    seg_section(ctx, c.ws, p, s, node, on_screen);
    dose_section(ctx, c.ws, p, s, node);
    plan_section(ctx, c.ws, p, s, node);
}

// Node keys are built from the positions `p` and `s`, but the rename target and the menu carry
// node.key, the study instance UID, which does not depend on where the study stands in the layout.
void patient_body(Section& c, std::size_t p, const PatientNode& patient) {
    const TreeCtx& ctx = c.ctx;
    for (std::size_t s = 0; s < patient.studies.size(); ++s) {
        const StudyNode& node = patient.studies[s];
        const std::string key = fmt::format("study_tree/{}/{}/{}", c.ws, p, s);
        const RowResponse r = wrapped_node(
            key, true, node.title, [&] { study_body(c, p, s, node); },
            fmt::format("tree {} study {} {}", c.letter, p, s));
        Pending pend;
        focus_row(r, rename::Study{c.ws, node.key}, ctx.tree_focus, pend.focus);
        ImGui::PushID(key.c_str());
        context_menu(
            "node_menu", r.secondary, [&] { return node_menu(false, node.key, c.ws, c.targets, c.open); }, pend,
            &ctx.item_rects);
        ImGui::PopID();
        commit(ctx, pend);
    }
}

// Appears only under the workspace the copy was started from, and needs the job, its request and
// its progress to exist; otherwise nothing is drawn.
void progress_row(const TreeCtx& ctx, int ws) {
    const auto& job = ctx.model.jobs[editor::kPhasesCopyJob];
    const auto& req = ctx.struct_tools.phases_copy;
    if (!job || !req || req->source_ws != ws) return;
    const auto& progress = job->progress;
    if (!progress) return;
    const char* spinner[] = {"◐", "◓", "◑", "◒"};
    // Eight steps a second, wrapped to 0..3 by the mask, so a full turn takes half a second. At
    // 1.3 s, 10.4 truncates to 10, and 10 & 3 = 2 picks the third glyph.
    widgets::text(spinner[static_cast<int>(ImGui::GetTime() * 8.0) & 3]);
    ImGui::SameLine();
    using P = widgets::JobPart;
    static constexpr std::array<P, 3> kParts{P::Text, P::SameLine, P::Cancel};
    widgets::job_progress(ctx.job_cancels, editor::kPhasesCopyKind, *progress,
                          {.parts = kParts,
                           .prefix = "Copy to each phase: ",
                           .idle = {},
                           .small_button = true,
                           .cancel_name = fmt::format("tree {} cancel copy", workspace_letter(ws))});
}

}  // namespace

void study_section(const TreeCtx& ctx, int ws) {
    const widgets::RectScope rects(ctx.item_rects);  // the rows record themselves for scripted clicks
    // at() throws for an index outside the slots, including a negative `ws`, which the cast turns
    // into a huge value.
    const StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    const char letter = workspace_letter(ws);
    ImGui::PushID(ws);
    ImGui::PushFont(glyphs::font(glyphs::Face::Heading));
    widgets::text(fmt::format("Workspace {}", letter), fmt::format("tree {} heading", letter));
    ImGui::PopFont();
    // Takes no argument and so depends on the item just drawn: nothing else may be drawn between
    // the heading's text and this call.
    const RowResponse heading = label_response();
    // Acting on the menu at once would pull the study from under `slot` and `st`, which the rest
    // of the section still reads, so the request waits for the end.
    bool clear = false;
    if (heading.secondary) ImGui::OpenPopup("workspace_menu");
    if (ImGui::BeginPopup("workspace_menu")) {
        const std::string item = fmt::format("Clear workspace {}", letter);
        if (widgets::menu_item(item, true, "menu " + item)) {
            clear = true;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    progress_row(ctx, ws);

    if (slot.study) {
        const loader::LoadedStudy& st = *slot.study;
        // Positional initialisation: these values must stay in the order of Section's members.
        // Several are vectors or integers of the same type, so swapping two of them could compile
        // unnoticed.
        Section c{ctx,
                  ws,
                  letter,
                  st,
                  st.active_series,
                  ctx.model.transfer_targets(ws),
                  ctx.model.open_slots(),
                  group_names(st),
                  series_badges(ctx, ws),
                  picked_series(ws, ctx.picked_rows, st.series),
                  name_ordinals(st),
                  SeriesIndex(st.series),
                  ImGui::GetIO().KeyCtrl};
        // The layout is rebuilt each frame and lives only in this call; the nodes below hold
        // references into it and must not keep them.
        const auto patients = tree_layout(st);
        for (std::size_t p = 0; p < patients.size(); ++p) {
            const PatientNode& patient = patients[p];
            const std::string key = fmt::format("pat_hdr/{}/{}", ws, p);
            const RowResponse r = wrapped_node(
                key, true, patient.label, [&] { patient_body(c, p, patient); },
                fmt::format("tree {} patient {}", letter, p));
            Pending pend;
            focus_row(r, rename::Patient{ws, patient.key}, ctx.tree_focus, pend.focus);
            ImGui::PushID(key.c_str());
            context_menu(
                "node_menu", r.secondary, [&] { return node_menu(true, patient.key, ws, c.targets, c.open); }, pend,
                &ctx.item_rects);
            ImGui::PopID();
            commit(ctx, pend);
        }

        // The dose display node, then planar images, registrations, treatment records and warnings.
        workspace_object_sections(ctx, ws);
    }
    ImGui::Separator();
    ImGui::PopID();
    if (clear) {
        // The menu item reads "Clear workspace" for each slot, but only workspace 0 goes to
        // clear_slot; the others are closed.
        if (ws == 0) {
            ctx.clear_slot(0);
        } else {
            ctx.close_workspace(ws);
        }
    }
}

void side_panel(const TreeCtx& ctx) {
    ImGui::BeginChild("tree_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
    for (const int ws : ctx.model.open_slots())
        if (ctx.model.slots[static_cast<std::size_t>(ws)].study) study_section(ctx, ws);
    // ImGui wants EndChild after each BeginChild, whatever BeginChild returned, so its result is
    // not tested.
    ImGui::EndChild();
}

}  // namespace qrv::app::tree
