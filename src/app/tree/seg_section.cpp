/*
 * Draws the segmentation series of one study node and carries out what the user asked for there.
 * seg_section copies the active series' segments into a SegFrame, the row functions draw from that
 * snapshot and only note requests in it, and apply_requests writes them to the slot and the model
 * at the end. Because of this split, indices and references stay valid while rows are drawn, and
 * every row of a frame sees the same state. Requests that need more than a field change are handed
 * to the model as a set or item action.
 */
#include "app/tree/seg_section.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/state/widgets/job_progress.hpp"
#include "app/tree/items.hpp"
#include "app/tree/menus.hpp"
#include "app/tree/rows.hpp"
#include "app/tree/set_menus.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

// What one segment row shows, copied by value, with its volume already formatted.
struct Entry {
    std::string name;
    bool visible = false;
    std::array<std::uint8_t, 3> color{};
    std::string volume;
};

// One frame of the section: the rows' snapshot and the requests the rows make, applied after.
struct SegFrame {
    std::string tag;
    // Index into the study's seg_series, set only when the workspace's active series is listed in
    // this node.
    std::optional<std::size_t> active;
    bool volume_ok = false;
    // True only with an active series and a volume, so code behind it may use both without further
    // tests.
    bool lattice_ok = false;
    // Filled only when lattice_ok holds; position i is segment i of the active series, as in the
    // tick vectors.
    std::vector<Entry> entries;
    // Edited while the rows are drawn; ticks_before keeps the starting state to tell which ones
    // changed.
    std::vector<bool> ticks;
    std::vector<bool> ticks_before;
    // Taken before drawing, so buttons and menus work on the ticks as they stood at the start of
    // the frame.
    std::vector<std::size_t> ticked;
    bool shift = false;

    // Requests of this frame.
    bool make_new = false;
    std::optional<std::size_t> make_active;
    std::optional<bool> shown;
    std::optional<std::size_t> active_segment;
    // Empty for no request, true for "All", false for "None".
    std::optional<bool> all;
    std::optional<LastTick> last;
    bool ticked_now = false;
    std::optional<ItemAction> item;
    std::vector<std::pair<std::size_t, std::array<std::uint8_t, 3>>> recolor;
    Pending pend;  // the set and item menus
    std::optional<BusyJob> busy;
    bool cancel = false;
};

// The running job's progress row, with its cancel button.
void job_row(const TreeCtx& ctx, SegFrame& f, std::size_t k) {
    // Dereferences f.busy unchecked, so call it only while a job is set.
    widgets::text(f.busy->icon);
    ImGui::SameLine();
    using P = widgets::JobPart;
    static constexpr std::array<P, 4> kParts{P::Bar, P::SameLine, P::Cancel, P::Text};
    if (widgets::job_progress_row(*f.busy->progress, {.parts = kParts,
                                                      .bar_width = 120.0f,
                                                      .percent = true,
                                                      .idle = {},
                                                      .weak = true,
                                                      .small_button = true,
                                                      .bar_name = fmt::format("tree {} seg job bar {}", f.tag, k),
                                                      .cancel_name = fmt::format("tree {} seg job cancel {}", f.tag, k),
                                                      .rects = &ctx.item_rects}))
        f.cancel = true;
}

// The active series' buttons and its segment rows.
void segment_rows(const TreeCtx& ctx, const StudySlot& slot, SegFrame& f, int ws, std::size_t k) {
    const SetRef ref{ws, k, true};
    if (widgets::small_tip_button("All", "Show and select every segmentation",
                                  fmt::format("tree {} seg all {}", f.tag, k)))
        f.all = true;
    ImGui::SameLine();
    if (widgets::small_button("None", fmt::format("tree {} seg none {}", f.tag, k))) f.all = false;
    ImGui::SameLine();
    selection_buttons(ctx, ref, f.ticked, f.item);
    for (std::size_t i = 0; i < f.entries.size(); ++i) {
        // Scopes the IDs by row, since "##tick" and "item_menu" are the same in each one.
        ImGui::PushID(static_cast<int>(i));
        auto rgb = f.entries[i].color;
        if (widgets::color_swatch(rgb)) f.recolor.emplace_back(i, rgb);
        ImGui::SameLine();
        // A throwaway copy: the checkbox may flip it, but the change that counts is made by
        // tick_click in f.ticks, which also gets the Shift state and the last tick.
        bool box = f.ticks[i];
        if (widgets::checkbox("##tick", box, fmt::format("tree {} seg tick {} {}", f.tag, k, i))) {
            tick_click(f.ticks, ref, i, f.shift, f.last);
            f.ticked_now = true;
        }
        widgets::tip(kSegTickTip);
        ImGui::SameLine();
        if (widgets::chip(f.entries[i].name, slot.segment == i, fmt::format("tree {} seg name {} {}", f.tag, k, i)))
            f.active_segment = i;
        // The right click has to be read while the name is still ImGui's last item, as does the
        // rectangle in the next step; the volume text below replaces it.
        const bool row_menu = ImGui::IsItemClicked(ImGuiMouseButton_Right);
        focus_row(label_response(), rename::Item{i, ws, k, true}, ctx.tree_focus, f.pend.focus);
        widgets::tip("Click to make this the segmentation the tools edit\nF2: rename, Delete: remove");
        ImGui::SameLine();
        widgets::weak_text(f.entries[i].volume);
        context_menu(
            "item_menu", row_menu, [&] { return item_menu(ctx, ref, i, f.entries[i].name, f.ticked); }, f.pend,
            &ctx.item_rects);
        ImGui::PopID();
    }
}

// One series row; under the active one its job, buttons and segments.
void series_row(const TreeCtx& ctx, const StudySlot& slot, const loader::LoadedStudy& st, SegFrame& f, int ws,
                std::size_t k) {
    const auto& series = st.seg_series[k];
    const bool is_active = f.active && *f.active == k;
    // Ticks exist for the active series only, so the other rows show a plain total: "2/5" against
    // "5".
    const std::size_t visible = static_cast<std::size_t>(std::count(f.ticks.begin(), f.ticks.end(), true));
    const std::string count =
        is_active ? fmt::format("{}/{}", visible, series.segments.size()) : fmt::format("{}", series.segments.size());
    const std::string label =
        fmt::format("{} ({}){}", series.description, count, series_suffix(st, series.referenced_series_uid));
    ImGui::PushID(static_cast<int>(k));
    // Greys out the active series while its segments are hidden. The flag is held in a constant so
    // that push and pop of the colour always match.
    const bool weak = is_active && !slot.show_segments;
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    const FittedLabel fitted = fit_label(label);
    // The part after ### alone forms the ID, so the row keeps its identity when the count or the
    // fitted text changes.
    const bool clicked = widgets::selectable(fitted.shown + "###seg", is_active && slot.show_segments,
                                             fmt::format("tree {} seg series {}", f.tag, k));
    if (weak) ImGui::PopStyleColor();
    const RowResponse row = label_response();
    const bool secondary = row.secondary;
    focus_row(row, rename::Set{ws, k, true}, ctx.tree_focus, f.pend.focus);
    widgets::tip(fitted_tip(
        fitted, label,
        fmt::format("{}\nclick: show or hide\nright-click: connect to another image series, copy / move to the other "
                    "workspace, export as DICOM SEG, remove",
                    series.file_name.empty() ? "created here" : series.file_name)));
    // A click on the active series toggles its display; a click on another one makes it active and
    // shows it, even if display was off before.
    if (clicked) {
        if (is_active) {
            f.shown = !slot.show_segments;
        } else {
            f.make_active = k;
            f.shown = true;
        }
    }
    context_menu("set_menu", secondary, [&] { return set_menu(ctx, SetRef{ws, k, true}); }, f.pend, &ctx.item_rects);
    if (is_active) {
        // A missing volume is named first, because lattice_ok is false in that case too and would
        // give the wrong explanation.
        if (!f.volume_ok) {
            widgets::weak_text(
                "this workspace has no image volume - add the image series these segments "
                "were drawn on to see and edit them");
        } else if (!f.lattice_ok) {
            widgets::weak_text("drawn on another image series - display that series to see and edit these segments");
        } else {
            if (f.busy) job_row(ctx, f, k);
            segment_rows(ctx, slot, f, ws, k);
        }
    }
    ImGui::PopID();
}

// Applied right after the section, "All" and "None" over the tick clicks of this frame.
void apply_requests(const TreeCtx& ctx, StudySlot& slot, SegFrame& f, int ws) {
    // Comes before the comparison below, so a bulk choice replaces single ticks and is then
    // written the same way.
    if (f.all) f.ticks.assign(f.ticks.size(), *f.all);
    if (f.ticked_now) ctx.last_tick = f.last;
    if (f.lattice_ok && f.active) {
        auto& segs = slot.study->seg_series[*f.active].segments;
        for (std::size_t i = 0; i < f.ticks.size() && i < segs.size(); ++i)
            if (f.ticks[i] != f.ticks_before[i]) segs[i].visible = f.ticks[i];
        for (const auto& [i, rgb] : f.recolor)
            if (i < segs.size()) segs[i].color = rgb;
    }
    if (f.make_new) f.pend.set = SetAction{SetAction::New{ws, true}};
    // The shared focus and actions are overwritten only on a request, so a section without one
    // leaves another section's request in place.
    if (f.pend.focus) ctx.tree_focus = std::move(f.pend.focus);
    if (f.pend.set) ctx.model.set_action = std::move(f.pend.set);
    if (f.make_active) {
        slot.seg_series = *f.make_active;
        // The old segment index belonged to the previous series, so it restarts at 0. This runs
        // before active_segment is applied, which would otherwise be lost.
        slot.segment = 0;
        ++ctx.model.model_revision;
    }
    if (f.shown) slot.show_segments = *f.shown;
    if (f.active_segment) slot.segment = *f.active_segment;
    if (f.cancel && f.busy) f.busy->progress->cancel();
    // A choice from a row's menu takes precedence over one from the selection buttons.
    if (f.pend.item) f.item = std::move(f.pend.item);
    if (f.item) ctx.model.item_action = std::move(f.item);
}

}  // namespace

std::string volume_text(std::size_t voxels, const std::array<double, 3>& spacing) {
    // Spacing in mm gives mm³, and 1000 mm³ make 1 cm³: 5000 voxels of 1 x 1 x 3 mm are 15000 mm³,
    // shown as "15.00 cm³".
    const double cc = static_cast<double>(voxels) * spacing[0] * spacing[1] * spacing[2] / 1000.0;
    return fmt::format("{:.2f} cm³", cc);
}

void seg_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node, bool on_screen) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = static_cast<char>('A' + ws);
    SegFrame f;
    // Prefix for the recorded widget names: workspace 0, patient 0, study 1 gives "A 0 1".
    f.tag = fmt::format("{} {} {}", letter, p, s);

    // The active series of this study: the workspace's index clamped to the list.
    if (!st.seg_series.empty()) {
        // An index past the end means the last series: 5 with three series gives 2. If that series
        // belongs to another study node, nothing is active here.
        const std::size_t k = std::min(st.seg_series.size() - 1, slot.seg_series);
        if (std::find(node.seg_series.begin(), node.seg_series.end(), k) != node.seg_series.end()) f.active = k;
    }
    f.volume_ok = slot.has_volume();
    // The order of the tests matters: the active index and the volume are dereferenced only after
    // both are known to exist. Equal grid dimensions are what counts as lying on the displayed
    // volume.
    f.lattice_ok = f.active && f.volume_ok && st.seg_series[*f.active].grid.dims == st.volume->dims;
    // The rows' snapshot, empty unless the active series lies on the displayed volume.
    if (f.lattice_ok) {
        for (const auto& g : st.seg_series[*f.active].segments)
            f.entries.push_back(
                {g.name, g.visible, g.color,
                 volume_text(g.voxel_count(), {st.volume->spacing[0], st.volume->spacing[1], st.volume->spacing[2]})});
    }
    f.ticks.reserve(f.entries.size());
    for (const auto& e : f.entries) f.ticks.push_back(e.visible);
    f.ticks_before = f.ticks;
    f.ticked = ticked_list(f.ticks);
    f.shift = ImGui::GetIO().KeyShift;
    // Starts from the shared value and is written back only if a tick was clicked in this section.
    f.last = ctx.last_tick;
    f.busy = busy_job(ctx.model, ctx.motion_workspace, ws);

    const widgets::RectScope rects(ctx.item_rects);
    // Workspace, patient and study form the ID, so each section keeps its own open state in the
    // window's storage.
    ImGui::PushID(fmt::format("segs/{}/{}/{}", ws, p, s).c_str());
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID open_id = ImGui::GetID("open");
    // Until a state has been stored, a section with series starts open and an empty one closed.
    bool open = storage->GetBool(open_id, !node.seg_series.empty());
    if (ImGui::ArrowButton("##toggle", open ? ImGuiDir_Down : ImGuiDir_Right)) open = !open;
    ImGui::SameLine();
    widgets::text(fmt::format("Segmentations ({})", node.seg_series.size()), fmt::format("tree {} segs", f.tag));
    // The title toggles like the arrow beside it; the click must be read before "+" becomes the
    // last item.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open = !open;
    ImGui::SameLine();
    const bool can_new = on_screen && f.volume_ok;
    if (widgets::tip_widget(
            can_new, [] { return ImGui::SmallButton("+"); },
            can_new     ? kNewSegTip
            : on_screen ? kNoVolumeTip
                        : kNotOnScreenTip,
            fmt::format("tree {} segs +", f.tag)))
        f.make_new = true;
    storage->SetBool(open_id, open);

    if (open) {
        ImGui::Indent();
        for (const std::size_t k : node.seg_series) {
            // The node holds bare indices, and one beyond the loaded list is passed over.
            if (k >= st.seg_series.size()) continue;
            series_row(ctx, slot, st, f, ws, k);
        }
        ImGui::Unindent();
    }
    ImGui::PopID();

    // Runs for a closed section as well, since "+" in the header works without opening it.
    apply_requests(ctx, slot, f, ws);
}

}  // namespace qrv::app::tree
