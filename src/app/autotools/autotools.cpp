// The section, the organ auto-segmentation form, its run and its landing, the results window and
// the filing of the organs picked there.
#include "app/autotools/autotools.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/context.hpp"
#include "app/autotools/phases.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/play.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/section_header.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/tool_rows.hpp"
#include "base/text.hpp"

namespace qrv::app::seg_engines {

// The callback captures nothing and writes through the Tooling it is handed, not through `ctx`, so
// it holds no reference into the frame that opened the dialog. An empty answer leaves the setting
// as it was.
void model_folder_dialog(const auto_tools::Tooling& ctx) {
    auto_tools::choose(ctx, "Model folder", pick::Ask{pick::Ask::Folder{}},
                       [](const auto_tools::Tooling& t, std::vector<std::filesystem::path> p) {
                           if (!p.empty()) t.models_dir_text = text::lossy_utf8(p.back());
                       });
}

}  // namespace qrv::app::seg_engines

namespace qrv::app::auto_tools {

using seg_engines::PhaseInfo;
using seg_engines::ToolOutput;

namespace {

// Turns a workspace number into an array index that stays in range: -1 becomes 0, and kWorkspaces
// or more becomes the last slot. Because a wrong number lands silently on a real slot, a caller
// that must reject it has to test the range first, as workspace_available does.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Gives the group name and its number of phases for the scope row, or nothing when the workspace
// shows no 4D group. The number is the length of the phase index list, so no phase data is
// resolved here.
std::optional<std::pair<std::string, std::size_t>> group_of(const auto_tools::ToolingView& ctx, int ws) {
    const auto list = play::fourd_phases(ctx.model.slots, ws);
    if (!list) return std::nullopt;
    return std::pair{list->group, list->indices.size()};
}

// Builds the output choice a new form starts with. The study's structure sets are tested for
// emptiness first because size() - 1 would wrap around on an empty list.
ToolOutput initial_output(const auto_tools::ToolingView& ctx, int ws, seg_engines::OutputKind kind) {
    ToolOutput o;
    const StudySlot& s = ctx.model.slots[at(ws)];
    // The workspace's current set is the suggested target, held to the last existing one: with
    // `set` at 3 and two structure sets, the target becomes 1.
    if (s.study && !s.study->structure_sets.empty()) o.target_set = std::min(s.set, s.study->structure_sets.size() - 1);
    o.output = kind;
    return o;
}

// A tool header: "{icon} {name}", closed at first, its body indented.
bool tool_header(std::string_view icon, std::string_view name) {
    // The title doubles as the tail of the rectangle name, icon included, so changing either
    // argument also changes the name under which the header's rectangle is recorded.
    const std::string title = fmt::format("{} {}", icon, name);
    return widgets::collapsing_header(title, 0, fmt::format("auto_tools/{}", title));
}

// The format call passes this through fmt::runtime, so the compiler doesn't check its
// placeholders. Keep exactly one, for the job's title; a second would throw when the message is
// built.
constexpr const char* kChanged =
    "{} finished, but the workspace changed while it was running - the result was discarded.";

}  // namespace

// The range test has to come before at(), which would otherwise clamp a bad number and answer for
// another workspace. Workspace 0 skips the `open` flag, so it needs nothing but a volume.
bool workspace_available(const auto_tools::ToolingView& ctx, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return false;
    return ctx.model.slots[at(ws)].has_volume() && (ws == 0 || ctx.model.open[at(ws)]);
}

// Looks at the job slots alone and not at which workspace a job belongs to, so a run in one
// workspace locks the selector for the others too. The section passes the negated answer to the
// workspace row.
bool run_lock(const auto_tools::ToolingView& ctx) {
    return ctx.model.jobs[kAutosegJob].has_value() || ctx.model.jobs[kBodyJob].has_value() ||
           ctx.model.jobs[kSegvolJob].has_value() || ctx.model.jobs[kMedsam2Job].has_value() ||
           ctx.model.jobs[motion_win::kMotionJob].has_value();
}

// Draws the four tool forms over one shared workspace choice, `seg_workspace`. Each form reads
// that field itself, so it has to be valid before the first form is drawn and must not change
// until the last one is done.
void auto_tools_section(const auto_tools::Tooling& ctx) {
    const widgets::RectScope rects(ctx.item_rects);
    AutoTools& t = ctx.auto_tools;
    const bool open = modules::section_header("Structure auto tools", "Structure auto tools", "auto_tools/header");
    // The row's answer is held back until the end of the function. Writing it at once would also
    // work for the forms below, but this way the old choice stays in force for the whole frame and
    // the new one starts with the next.
    std::optional<int> picked;
    if (open) {
        ImGui::Indent();
        if (!ctx.model.any_volume()) {
            widgets::weak_text("Load a workspace with an image volume to segment");
        } else {
            // The chosen workspace may have lost its volume since the last frame. Moving to the
            // first slot with one comes before the availability flags and the forms, which all
            // rely on the choice.
            if (!ctx.model.slots[at(t.seg_workspace)].has_volume()) t.seg_workspace = ctx.model.first_volume_slot();
            std::array<bool, 4> avail{};
            for (int w = 0; w < kWorkspaces; ++w) avail[at(w)] = workspace_available(ctx, w);
            picked = rows::workspace_row(t.seg_workspace, avail, !run_lock(ctx));
            if (tool_header("👤", "Body contour")) {
                ImGui::Indent();
                body_section(ctx);
                ImGui::Unindent();
            }
            if (tool_header("🔬", "Auto-segmentation")) {
                ImGui::Indent();
                autoseg_section(ctx);
                ImGui::Unindent();
            }
            if (tool_header("💬", "Prompt segmentation")) {
                ImGui::Indent();
                prompt_seg::segvol_section(ctx);
                ImGui::Unindent();
            }
            if (tool_header("⏩", "Slice propagation")) {
                ImGui::Indent();
                box_seg::medsam2_section(ctx);
                ImGui::Unindent();
            }
        }
        ImGui::Unindent();
    } else if (ctx.model.any_volume() && !ctx.model.slots[at(t.seg_workspace)].has_volume()) {
        // A closed section repairs the choice as well, so code that reads `seg_workspace` while
        // the section is folded doesn't meet a slot without a volume when another slot has one.
        t.seg_workspace = ctx.model.first_volume_slot();
    }
    ImGui::Separator();
    if (picked) t.seg_workspace = *picked;
}

// ---- organ auto-segmentation --------------------------------------------------------------------

std::string variant_state(autoseg::Variant variant, const autoseg::PartFlags& parts,
                          const std::filesystem::path& folder) {
    // Adds up the sizes of the models missing from the folder. Two missing models of 135,500,000
    // bytes each give 271,000,000, shown as 271 MB. The division truncates, so less than one
    // million bytes reads as 0 MB, yet still as a download because the test is on the byte sum.
    std::uint64_t sum = 0;
    for (const auto& spec : autoseg::variant_specs(variant, parts))
        if (!autoseg::weights::is_cached(spec, folder)) sum += spec.size_bytes;
    return sum > 0 ? fmt::format("downloads {} MB once", sum / 1'000'000) : std::string("weights cached ✔");
}

// Draws the organ form and keeps its state in `t.autoseg` between frames. Clicks on the run and
// folder buttons are only noted while drawing and carried out at the end, after the last widget.
void autoseg_section(const auto_tools::Tooling& ctx) {
    const widgets::RectScope rects(ctx.item_rects);
    AutoTools& t = ctx.auto_tools;
    const int sw = t.seg_workspace;
    if (ctx.model.slots[at(sw)].has_volume()) {
        // The form is created the first time a workspace with a volume is chosen, and starts with
        // segments as its output. Later frames change its workspace alone, so the model, parts and
        // device chosen by the user survive a switch.
        if (!t.autoseg) {
            t.autoseg.emplace();
            t.autoseg->workspace = sw;
            t.autoseg->output = initial_output(ctx, sw, seg_engines::kSegments);
        } else if (!ctx.model.jobs[kAutosegJob]) {
            // The form follows the selector just while no organ job runs. During a run it stays
            // bound to the workspace it was started for, which the `enabled` test below compares
            // with the job's workspace.
            t.autoseg->workspace = sw;
        }
    }
    const auto group = group_of(ctx, sw);
    // Without a volume so far there is no form to draw. Once created, the form is still drawn
    // after its volume is gone, and start_autoseg does its own check for a study.
    if (!t.autoseg) return;
    AutosegDialog& d = *t.autoseg;
    // False implies that the job slot is filled, since the first operand must be false. The
    // progress branch at the bottom depends on this when it dereferences the slot.
    const bool enabled = !ctx.model.jobs[kAutosegJob] || t.autoseg_job_workspace != d.workspace;
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::TotalSegmentator);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(
        "Segments the CT into up to 117 anatomical structures with TotalSegmentator's nnU-Net models, run natively "
        "in this program.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    ImGui::TextUnformatted("Model:");
    struct V {
        autoseg::Variant v;
        const char* label;
        const char* tip;
    };
    static constexpr V kVariants[] = {
        {autoseg::Variant::Fast, "3 mm - fast",
         "Single model, all 117 structures. Good quality, practical on any CPU."},
        {autoseg::Variant::High, "1.5 mm - high quality",
         "Five sub-models at full resolution - the reference quality. Slow without a GPU."},
        {autoseg::Variant::Preview, "6 mm - preview", "Coarse but very fast - a quick look."},
    };
    for (const V& v : kVariants) {
        // The state is worked out anew for each variant in each frame, with the current sub-model
        // ticks and folder. Ticking a sub-model or changing the folder therefore updates the
        // download size without any further step.
        const std::string text = fmt::format("{}  ({})", v.label, variant_state(v.v, d.parts, folder));
        if (!enabled) ImGui::BeginDisabled();
        if (widgets::radio_button(text, d.variant == v.v, fmt::format("auto_tools/variant/{}", v.label)))
            d.variant = v.v;
        if (enabled) widgets::tip(v.tip);
        if (!enabled) ImGui::EndDisabled();
    }
    if (d.variant == autoseg::Variant::High) {
        ImGui::TextUnformatted("Sub-models:");
        static constexpr const char* kParts[] = {"organs", "vertebrae", "cardiac", "muscles", "ribs"};
        // The label's position is the flag's position in `d.parts`, so the order of kParts is part
        // of the meaning and can't be rearranged on its own.
        for (std::size_t i = 0; i < 5; ++i) {
            ImGui::SameLine();
            bool b = d.parts[i];
            if (ImGui::Checkbox(kParts[i], &b)) d.parts[i] = b;
        }
    }
    seg_engines::scope_row(d.output.every_phase, group);
    ImGui::Separator();
    // Stays false while the options are folded, because the folder row isn't drawn then.
    bool folder_clicked = false;
    if (ImGui::CollapsingHeader("Options##autoseg")) {
        seg_engines::device_row(d.device);
        folder_clicked = seg_engines::models_dir_row(ctx.models_dir_text, models::Engine::TotalSegmentator);
    }
    ImGui::Separator();
    seg_engines::licence_line(
        "Weights: TotalSegmentator 'total' task (Apache-2.0), downloaded once from the official GitHub release.",
        false);
    ImGui::Separator();
    bool run = false;
    if (enabled) {
        // The sub-model ticks count for the High variant alone. High with all five flags off can't
        // run, while Fast and Preview can run with the same flags.
        const bool can = d.variant != autoseg::Variant::High ||
                         std::any_of(d.parts.begin(), d.parts.end(), [](bool b) { return b; });
        run = widgets::enabled_tip_button(can, "▶ Segment##autoseg",
                                          d.output.every_phase
                                              ? "Run the network on every phase of the group, one after another"
                                              : "Run the network on the whole volume",
                                          "auto_tools/autoseg/run");
    } else {
        widgets::job_progress(ctx.job_cancels, auto_tools::kAutosegKind, *ctx.model.jobs[kAutosegJob]->progress);
    }
    if (folder_clicked) seg_engines::model_folder_dialog(ctx);
    if (run) start_autoseg(ctx);
}

// Copies what the run needs out of the form and the slot, then hands it to a job. It does nothing
// if an organ job is already in its slot or the form or study is gone, so a click that arrives
// late is harmless to a running job.
void start_autoseg(const auto_tools::Tooling& ctx) {
    AutoTools& t = ctx.auto_tools;
    if (ctx.model.jobs[kAutosegJob] || !t.autoseg) return;
    const AutosegDialog& d = *t.autoseg;
    const int ws = d.workspace;
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.study) return;
    // The shared pointer keeps the volume alive for the job even if the workspace is given another
    // study meanwhile. `shown` records which series it was, so that the landing can tell whether
    // that series is still displayed.
    std::shared_ptr<const volume::Volume> volume = s.study->volume;
    PhaseInfo shown = PhaseInfo::displayed(*s.study);
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::TotalSegmentator);
    const autoseg::Variant variant = d.variant;
    const nn::device::DevicePref device = d.device;
    const autoseg::PartFlags parts = d.parts;
    std::optional<std::pair<std::string, std::vector<seg_engines::PhaseInput>>> phases;
    // With every phase asked for, a failure has already put its reason in the status line, so
    // returning is enough. It comes before the settings are saved and the job is started; without
    // every phase, `phases` stays empty.
    if (!seg_engines::resolve_phases(ctx.model.slots, ctx.model.status, ws, d.output.every_phase, phases)) return;
    ctx.persist_settings();
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Starting auto-segmentation");
    t.autoseg_job_workspace = ws;
    // The job owns copies of all its inputs and touches neither the form nor the slots. The lambda
    // is mutable so that it can move its captures out, and each return names AutosegDone because
    // the return type is deduced and has to agree.
    ctx.model.jobs.start(
        kAutosegJob, ws,
        [ws, volume = std::move(volume), shown = std::move(shown), folder, variant, device, parts,
         phases = std::move(phases)](progress::Progress& p) mutable {
            auto tool = [&](const volume::Volume& v, progress::Progress& pr) {
                return autoseg::run(v, variant, device, parts, folder, pr);
            };
            if (phases)
                return AutosegDone{ws, seg_engines::run_on_phases<autoseg::AutosegResult>(
                                           phases->first, std::move(phases->second), p, tool)};
            auto r = tool(*volume, p);
            if (!r) return AutosegDone{ws, std::unexpected(std::move(r.error()))};
            // A single run is wrapped as a list of one entry, the same shape a phase run gives.
            // The landing and the results window can then treat both alike and tell them apart by
            // the group in the first entry.
            PhaseResults<autoseg::AutosegResult> list;
            list.emplace_back(std::move(shown), std::move(*r));
            return AutosegDone{ws, std::move(list)};
        },
        progress);
}

// Checks a finished run against the workspace as it is now and, if it still fits, parks it in
// `t.autoseg_pending` for the results window. Nothing is filed here; that waits for the user's
// choice of organs.
void on_autoseg_done(const auto_tools::Tooling& ctx, AutosegDone done) {
    AutoTools& t = ctx.auto_tools;
    if (!done.result) {
        // A cancelled run ends without a message of its own; other errors replace the status line.
        if (!is_cancellation(done.result.error()))
            ctx.model.status = fmt::format("{} failed: {:#}", "Auto-segmentation", done.result.error());
        return;
    }
    auto& list = *done.result;
    if (list.empty()) return;
    const StudySlot& s = ctx.model.slots[at(done.ws)];
    const bool phases = list.front().first.group.has_value();
    bool same = false;
    if (s.study) {
        if (!phases) {
            // A single result must belong to the series on display. A phase result needs less: one
            // series of the study with the same UID as one of the phases is enough, so moving to
            // another phase during the run doesn't discard it.
            same = seg_engines::still_displays(*s.study, list.front().first);
        } else {
            same = std::any_of(list.begin(), list.end(), [&](const auto& r) {
                return std::any_of(s.study->series.begin(), s.study->series.end(), [&](const loader::SeriesInfo& x) {
                    return x.series_instance_uid == r.first.series_uid;
                });
            });
        }
    }
    if (!same) {
        ctx.model.status = fmt::format(fmt::runtime(kChanged), "Auto-segmentation");
        return;
    }
    // The organs are merged while `list` still holds the results, since it is moved into the
    // record further down.
    auto organs = merge_hits(list);
    if (organs.empty()) {
        ctx.model.status = phases ? "Auto-segmentation found no organs on any phase."
                                  : "Auto-segmentation found no organs in this volume.";
        return;
    }
    AutosegPending p;
    // The output choice is read from the form now, not from when the run began, so changes made
    // during the run count. Whether the result covers phases is still decided by its own group,
    // not by the form's tick.
    p.tool_output = t.autoseg ? t.autoseg->output : ToolOutput{};
    p.results = std::move(list);
    // All organs start ticked. The size has to be read before the next line moves `organs` away,
    // or the selection would no longer match it.
    p.selected.assign(organs.size(), true);
    p.organs = std::move(organs);
    p.workspace = done.ws;
    t.autoseg_pending = std::move(p);
}

// ---- the results window --------------------------------------------------------------------------

std::string selection_note(std::size_t selected, std::uint64_t voxels, std::size_t runs) {
    // Reckons one byte per voxel for each mask and run. Three organs on 512 × 512 × 200 voxels
    // give 157,286,400 bytes, shown as 157 MB; ten phases give 1572 MB. The first operand is
    // widened to 64 bits so that the product is computed at that width.
    const std::uint64_t mb = static_cast<std::uint64_t>(selected) * voxels * runs / 1'000'000;
    return fmt::format("{} selected · ≈ {} MB of masks{}", selected, mb, runs >= 2 ? " over all phases" : "");
}

// Any kind other than the two tested gets the combined label, so a new output kind would show that
// text until it has a branch here.
std::string add_label(seg_engines::OutputKind kind, std::size_t n) {
    if (kind == seg_engines::kSegments) return fmt::format("Add {} segment(s)", n);
    if (kind == seg_engines::kStructures) return fmt::format("Add {} structure(s)", n);
    return fmt::format("Add {} segment(s) and structure(s)", n);
}

// Draws the pending record and acts on it after the window is finished. The drawing code works on
// a reference into `t.autoseg_pending`, so the record may be moved or reset only once the window's
// callback has returned.
void autoseg_results_turn(const auto_tools::Tooling& ctx) {
    AutoTools& t = ctx.auto_tools;
    if (!t.autoseg_pending) return;
    const widgets::RectScope rects(ctx.item_rects);
    ctx.dialogs.drawn.emplace_back("autoseg_results");
    AutosegPending& p = *t.autoseg_pending;
    // A bad number stops here with an exception, because at() would clamp it and the organs could
    // be filed in a different workspace.
    if (p.workspace < 0 || p.workspace >= kWorkspaces) throw std::logic_error("auto-segmentation result workspace");
    const auto labels = seg_engines::structure_set_labels(ctx.model.slots, p.workspace);
    const std::size_t runs = p.results.size();
    // front() needs at least one result, which on_autoseg_done ensures by returning on an empty
    // list. The first entry also supplies the device, the group and the voxel count, so the mask
    // estimate takes the other phases to be of equal size.
    const auto& first = p.results.front();
    const std::uint64_t voxels = first.first.grid.voxel_count();
    const double seconds = std::accumulate(p.results.begin(), p.results.end(), 0.0,
                                           [](double a, const auto& r) { return a + r.second.seconds; });
    const std::optional<std::string> group = first.first.group;
    bool add = false, discard = false, open = true;
    const std::string title =
        fmt::format("{} {} {} - workspace {}", "🔬", "Auto-segmentation", "results", workspace_letter(p.workspace));
    detach::tool_window(
        *ImGui::GetCurrentContext(), "autoseg_results", title, open, detach::Options{ImVec2(420.0f, 0.0f), true}, [&] {
            if (ImGui::BeginTable("autoseg_facts", 2)) {
                auto fact = [](std::string_view l, const std::string& v) {
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    widgets::weak_text(l);
                    ImGui::TableNextColumn();
                    widgets::text(v);
                };
                fact("Workspace", std::string(1, workspace_letter(p.workspace)));
                if (group) fact("Phases", fmt::format("{} of {}", runs, *group));
                fact("Structures", std::to_string(p.organs.size()));
                fact("Device", first.second.device);
                fact("t, s", fmt::format("{:.0f}", seconds));
                ImGui::EndTable();
            }
            tool_rows::gap(4.0f);
            if (tool_rows::button(ctx.item_rects, "autoseg_results", "All"))
                std::fill(p.selected.begin(), p.selected.end(), true);
            ImGui::SameLine();
            if (tool_rows::button(ctx.item_rects, "autoseg_results", "None"))
                std::fill(p.selected.begin(), p.selected.end(), false);
            ImGui::SameLine();
            // Counted after the All and None buttons, so a click on either shows in the note and
            // the add button in the same frame. A tick in the table below comes after the count
            // and shows one frame later.
            const std::size_t n_sel = static_cast<std::size_t>(std::count(p.selected.begin(), p.selected.end(), true));
            widgets::text(selection_note(n_sel, voxels, runs));
            if (ImGui::BeginChild("autoseg_scroll", ImVec2(0.0f, 320.0f))) {
                ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8.0f, 2.0f));
                if (ImGui::BeginTable("autoseg_organs", 4, ImGuiTableFlags_RowBg)) {
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    ImGui::TableNextColumn();
                    ImGui::TableNextColumn();
                    windows::detail::strong("Structure");
                    ImGui::TableNextColumn();
                    windows::detail::strong(runs >= 2 ? "Volume (mean)" : "Volume");
                    // The organs and their ticks are parallel lists; the shorter one bounds the
                    // loop so that a mismatch can't read past either.
                    const std::size_t rows_n = std::min(p.organs.size(), p.selected.size());
                    for (std::size_t i = 0; i < rows_n; ++i) {
                        const auto& o = p.organs[i];
                        ImGui::TableNextRow();
                        ImGui::TableNextColumn();
                        bool b = p.selected[i];
                        // The widget's ID uses the row number, which stays unique even if two
                        // organs share a name. The recorded rectangle uses the organ's name
                        // instead, so a script can find a row without knowing its position.
                        if (widgets::checkbox(fmt::format("##pick{}", i), b,
                                              fmt::format("autoseg_results/pick/{}", o.name)))
                            p.selected[i] = b;
                        ImGui::TableNextColumn();
                        const ImVec2 c = ImGui::GetCursorScreenPos();
                        // Drawing into the window's draw list doesn't move the layout cursor. The
                        // Dummy of the same size reserves the space, without which the table
                        // wouldn't account for the swatch.
                        ImGui::GetWindowDrawList()->AddRectFilled(c, ImVec2(c.x + 12.0f, c.y + 12.0f),
                                                                  IM_COL32(o.color.r, o.color.g, o.color.b, 255), 2.0f);
                        ImGui::Dummy(ImVec2(12.0f, 12.0f));
                        ImGui::TableNextColumn();
                        widgets::text(o.name);
                        ImGui::TableNextColumn();
                        widgets::text(fmt::format("{:.2f} cm³", o.volume_ml));
                    }
                    ImGui::EndTable();
                }
                ImGui::PopStyleVar();
            }
            // ImGui wants EndChild whatever BeginChild returned, unlike EndTable, which belongs
            // inside the successful branch.
            ImGui::EndChild();
            tool_rows::gap(4.0f);
            // Comes before the add button so that the button's label already names the output kind
            // chosen in this frame.
            seg_engines::output_rows(p.tool_output, labels, group.has_value(), "Auto-segmentation");
            tool_rows::gap(8.0f);
            if (tool_rows::button(ctx.item_rects, "autoseg_results", add_label(p.tool_output.output, n_sel), n_sel > 0))
                add = true;
            ImGui::SameLine();
            if (tool_rows::button(ctx.item_rects, "autoseg_results", "Discard")) discard = true;
        });
    if (add && !discard) {
        // The record is taken out and cleared before it is filed, so the window is gone in the
        // next frame whatever the filing does, and the same result can't be added twice. Closing
        // the window drops the result just like Discard.
        AutosegPending taken = std::move(*t.autoseg_pending);
        t.autoseg_pending.reset();
        apply_autoseg_selection(ctx, std::move(taken));
    } else if (discard || !open) {
        t.autoseg_pending.reset();
    }
}

// Takes the record by value because it consumes it: the phase branch empties the label maps as it
// goes. Results that carry a group go to every phase, a single one to the displayed series.
void apply_autoseg_selection(const auto_tools::Tooling& ctx, AutosegPending p) {
    std::vector<segmentation::LabelClass> picked;
    const std::size_t n = std::min(p.organs.size(), p.selected.size());
    for (std::size_t i = 0; i < n; ++i)
        if (p.selected[i])
            picked.push_back(
                {p.organs[i].label, p.organs[i].name, {p.organs[i].color.r, p.organs[i].color.g, p.organs[i].color.b}});
    if (picked.empty() || p.results.empty()) return;
    const int ws = p.workspace;
    if (p.results.front().first.group) {
        const std::string group = *p.results.front().first.group;
        std::vector<workflow::group::PhaseCopy> copies;
        copies.reserve(p.results.size());
        for (auto& [info, r] : p.results) {
            std::vector<segmentation::LabelClass> here;
            // A phase receives just the picked organs the network found on it. If the liver was
            // hit on phases 1 to 3 but not on 4, the fourth copy has no liver segment rather than
            // an empty one.
            for (const auto& c : picked)
                if (std::any_of(r.hits.begin(), r.hits.end(),
                                [&](const autoseg::OrganHit& h) { return h.label == c.label; }))
                    here.push_back(c);
            auto segs = segmentation::Segmentation::from_label_map_many(info.grid.dims, r.labels, here);
            // Drops this phase's label map as soon as its masks exist, so that the maps of
            // finished phases don't stay in memory beside the masks of the whole group.
            r.labels = {};
            copies.push_back(info.copy(std::move(segs), {}));
        }
        editor::land_phases(ctx.editing, ws, group, p.tool_output.output, "ORGAN", std::move(copies));
        return;
    }
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.study) return;
    const auto& [info, r] = p.results.front();
    // Checked again although the landing did so, because the user can switch series while the
    // results window is open. Masks are built on the grid of the analysed series and belong to no
    // other.
    if (!seg_engines::still_displays(*s.study, info)) {
        ctx.model.status = "Workspace changed - auto-segmentation result discarded.";
        return;
    }
    auto segs = segmentation::Segmentation::from_label_map_many(info.grid.dims, r.labels, picked);
    editor::land_masks(ctx.editing, ws, p.tool_output, "ORGAN", "Auto-segmentation", std::move(segs));
}

// Without a shell the slot isn't touched, so a finished result waits there for a later call.
// Otherwise a value from poll_job is moved on to the landing in the same call.
void poll_autoseg(const auto_tools::Tooling& ctx) {
    if (!ctx.shell) return;
    if (auto v = poll_job(*ctx.shell, ctx.model.jobs[auto_tools::kAutosegJob], "Auto-segmentation", ctx.model.status))
        on_autoseg_done(ctx, std::move(*v));
}

// The title given to poll_job is this job's own, and the landing belongs to the slice propagation
// form; the slot, title and landing must be changed together.
void poll_medsam2(const auto_tools::Tooling& ctx) {
    if (!ctx.shell) return;
    if (auto v = poll_job(*ctx.shell, ctx.model.jobs[auto_tools::kMedsam2Job], "Slice propagation", ctx.model.status))
        box_seg::on_medsam2_done(ctx, std::move(*v));
}

void poll_segvol(const auto_tools::Tooling& ctx) {
    if (!ctx.shell) return;
    if (auto v = poll_job(*ctx.shell, ctx.model.jobs[auto_tools::kSegvolJob], "Prompt segmentation", ctx.model.status))
        prompt_seg::on_segvol_done(ctx, std::move(*v));
}

void poll_body(const auto_tools::Tooling& ctx) {
    if (!ctx.shell) return;
    if (auto v = poll_job(*ctx.shell, ctx.model.jobs[auto_tools::kBodyJob], "Body contour", ctx.model.status))
        on_body_done(ctx, std::move(*v));
}

}  // namespace qrv::app::auto_tools

// The frame's poll of this feature's jobs.
namespace qrv::app {
namespace {
// Ties the job kind to its poll function. The kind is the same one the form passes to
// job_progress, so the two uses have to stay in step.
const jobs::Poll poll_autoseg_row{auto_tools::kAutosegKind, jobs::Stage::Start, &auto_tools::poll_autoseg};
const jobs::Poll poll_medsam2_row{auto_tools::kMedsam2Kind, jobs::Stage::Start, &auto_tools::poll_medsam2};
const jobs::Poll poll_segvol_row{auto_tools::kSegvolKind, jobs::Stage::Start, &auto_tools::poll_segvol};
const jobs::Poll poll_body_row{auto_tools::kBodyKind, jobs::Stage::Start, &auto_tools::poll_body};
}  // namespace
}  // namespace qrv::app

// The results window's turn among the tool windows.
namespace qrv::app {
namespace {
// The name is the same string that the turn adds to `dialogs.drawn` and uses for its window and
// button rectangles; renaming one means renaming the others.
const windows::Turn autoseg_results_turn_row{"autoseg_results", 160, &auto_tools::autoseg_results_turn};
}  // namespace
}  // namespace qrv::app
