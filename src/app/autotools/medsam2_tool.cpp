// The slice propagation form, its run start, its job and the landing of its mask.
#include "app/autotools/medsam2_tool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/segvol_tool.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/tool_rows.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"
#include "medsam2/preprocess.hpp"
#include "medsam2/weights.hpp"

namespace qrv::app::box_seg {

namespace {

// Turns a workspace number into a slot index that is in range whatever comes in: -1 gives slot 0
// and a number past the end gives the last slot.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

constexpr const char* kJob = "Slice propagation";

// Width comes before level here, the reverse of the display window pair that bounds_of takes.
struct Preset {
    const char* label;
    float width;
    float level;
};
// The form stores a position in this table as the chosen preset, so reordering the rows changes
// what a stored choice means.
constexpr Preset kPresets[] = {
    {"Brain", 80.0f, 40.0f},    {"Abdomen", 400.0f, 40.0f},     {"Bone", 1800.0f, 400.0f},
    {"Lung", 1500.0f, -600.0f}, {"Mediastinum", 400.0f, 40.0f},
};

// Indexed by the chosen variant. The combo box below loops over four entries and clamps to index
// 3, so both must change along with this list.
constexpr const char* kVariants[] = {"General (recommended)", "CT lesions", "MRI liver lesions", "Base (2024-11)"};

// A corner or click of the box's view and slice as a voxel index of the volume.
medsam2::preprocess::Index3 voxel_of(const volume::Volume& vol, std::uint8_t view, std::size_t s, float x, float y) {
    // Axial pictures use volume x and y directly. The other two views draw z upwards, so the
    // picture row is flipped: with 100 slices, row 0 is z 99 and row 99 is z 0.
    const double nz = static_cast<double>(vol.dims[2]);
    std::array<double, 3> v{};
    const double sd = static_cast<double>(s);
    if (view == 0)
        v = {x, y, sd};
    else if (view == 1)
        v = {sd, x, nz - 1.0 - y};
    else
        v = {x, sd, nz - 1.0 - y};
    medsam2::preprocess::Index3 out{};
    for (std::size_t a = 0; a < 3; ++a) {
        const double r = std::round(v[a]);  // half away from zero
        // An axis of length 0 would wrap round when 1 is taken from it, so it is given a top index
        // of 0.
        const std::size_t top = vol.dims[a] == 0 ? 0 : vol.dims[a] - 1;
        // Coordinates outside the picture land on the nearest edge voxel: on an axis of 512, 511.6
        // rounds to 512 and becomes 511. The cap at 1e15 comes before the cast because converting
        // a double too large for the integer type is undefined.
        out[a] = r <= 0.0 ? 0 : std::min(static_cast<std::size_t>(std::min(r, 1e15)), top);
    }
    return out;
}

// Used when the form moves to another workspace, where the old box, target segment and mask have
// no meaning. Dropping the range too lets the form start again from the whole stack, which its
// Clear button does not do.
void reset_prompt(Medsam2State& m) {
    m.prompt.reset();
    m.target.reset();
    m.last_mask.reset();
    m.range.reset();
    m.range_touched = false;
}

}  // namespace

// The view numbering is 0 axial, 1 sagittal and anything else coronal, the same as in voxel_of,
// view_slices and prepared_range; the four must agree.
std::string_view view_name(std::uint8_t view) { return view == 0 ? "axial" : view == 1 ? "sagittal" : "coronal"; }

// Counts slices along the axis the view looks down: z for axial, x for sagittal, y for coronal.
std::size_t view_slices(const volume::Volume& vol, std::uint8_t view) {
    return view == 0 ? vol.dims[2] : view == 1 ? vol.dims[0] : vol.dims[1];
}

// Carries the box and its clicks from picture coordinates through volume voxels to the prepared
// stack, whose index is slice first and then the two in-plane positions. Gives nothing without a
// box or with an empty volume.
std::optional<StackPrompt> engine_prompt(const Medsam2State& state, const volume::Volume& vol) {
    if (!state.prompt) return std::nullopt;
    const BoxPrompt& p = *state.prompt;
    const auto [x0, y0, x1, y1] = p.normalised();
    // A box under 2 pixels on either side counts as no box: one from 10 to 11.5 is refused.
    if (x1 - x0 < 2.0f || y1 - y0 < 2.0f) return std::nullopt;
    if (vol.dims[0] == 0 || vol.dims[1] == 0 || vol.dims[2] == 0) return std::nullopt;
    const auto a = medsam2::preprocess::volume_index_to_prepared(vol, voxel_of(vol, p.plane, p.slice, x0, y0));
    const auto b = medsam2::preprocess::volume_index_to_prepared(vol, voxel_of(vol, p.plane, p.slice, x1, y1));
    StackPrompt out;
    // Both corners lie on the same slice of the view, so the first one is enough to tell the stack
    // slice.
    out.slice = a[0];
    auto f = [](std::size_t v) { return static_cast<float>(v); };
    // Labels follow the SAM convention: 2 and 3 are the box's low and high corners, 1 is an
    // include click and 0 an exclude click. The minimum and maximum are taken again because the
    // change of axes may flip a direction, which would swap the corners.
    out.points.push_back({f(std::min(a[1], b[1])), f(std::min(a[2], b[2])), 2});
    out.points.push_back({f(std::max(a[1], b[1])), f(std::max(a[2], b[2])), 3});
    for (const BoxClick& c : p.clicks) {
        const auto k = medsam2::preprocess::volume_index_to_prepared(vol, voxel_of(vol, p.plane, p.slice, c.x, c.y));
        out.points.push_back({f(k[1]), f(k[2]), c.include ? 1 : 0});
    }
    return out;
}

// Translates the form's range, counted in slices of the view, into slices of the prepared stack.
std::optional<std::pair<std::size_t, std::size_t>> prepared_range(const Medsam2State& state, const volume::Volume& vol,
                                                                  std::uint8_t view) {
    if (!state.range) return std::nullopt;
    // The lambda below takes 1 from the dimensions, which would wrap round for an empty axis.
    if (vol.dims[0] == 0 || vol.dims[1] == 0 || vol.dims[2] == 0) return std::nullopt;
    // Only the stack slice is read from the result, so any voxel on view slice f will do; this
    // takes the one at the picture's first row and column.
    auto stack_slice = [&](std::size_t f) {
        const std::size_t nz = vol.dims[2];
        medsam2::preprocess::Index3 v = view == 0   ? medsam2::preprocess::Index3{0, 0, f}
                                        : view == 1 ? medsam2::preprocess::Index3{f, 0, nz - 1}
                                                    : medsam2::preprocess::Index3{0, f, nz - 1};
        // Holds a range left over from a longer volume inside this one.
        for (std::size_t a = 0; a < 3; ++a) v[a] = std::min(v[a], vol.dims[a] - 1);
        return medsam2::preprocess::volume_index_to_prepared(vol, v)[0];
    };
    const std::size_t a = stack_slice(state.range->first), b = stack_slice(state.range->second);
    // The stack may run against the view. In a reversed stack of 100 slices, 10 to 20 maps to 89
    // and 79, which must come back as 79 to 89.
    return std::pair{std::min(a, b), std::max(a, b)};
}

// Returns width first, then level. An index past the table takes the last preset instead of
// reading beyond it.
std::pair<float, float> preset_window(std::uint8_t preset) {
    const Preset& p = kPresets[std::min<std::size_t>(preset, std::size(kPresets) - 1)];
    return {p.width, p.level};
}

// Gives the lowest and highest intensity of the window, from the preset if one is chosen and
// otherwise from the display window. Abdomen, width 400 and level 40, gives -160 to 240.
std::pair<float, float> bounds_of(const WindowSource& source, std::pair<float, float> level_width) {
    float width = level_width.second, level = level_width.first;
    // The tie names width first because preset_window returns it first, while level_width holds
    // the level first.
    if (source.preset) std::tie(width, level) = preset_window(*source.preset);
    return {level - width / 2.0f, level + width / 2.0f};
}

// Edits a zero-based slice index shown to the user as one-based: with a largest index of 99 the
// field runs from 1 to 100, and entering 100 stores 99. Returns true only when the stored value
// really changed.
bool one_based(const char* id, std::size_t& value, std::size_t largest, std::string_view prefix,
               std::string_view name) {
    unsigned long long shown = static_cast<unsigned long long>(std::min(value, largest)) + 1;
    const unsigned long long lo = 1, hi = static_cast<unsigned long long>(largest) + 1;
    std::string escaped;
    // The prefix becomes part of a printf format, so each percent sign is doubled to be printed as
    // itself.
    for (char c : prefix) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    escaped += "%llu";
    ImGui::SetNextItemWidth(72.0f);
    // At a speed of 0.25 it takes about four pixels of dragging to move one slice. The clamp flag
    // applies the limits to typed numbers as well.
    const bool dragged = ImGui::DragScalar(id, ImGuiDataType_U64, &shown, 0.25f, &lo, &hi, escaped.c_str(),
                                           ImGuiSliderFlags_AlwaysClamp);
    widgets::record_item(id, name);
    if (!dragged) return false;
    const std::size_t next = static_cast<std::size_t>(std::clamp(shown, lo, hi) - 1);
    if (next == value) return false;
    value = next;
    return true;
}

// Does the heavy work from its own input and leaves the form's state alone; on_medsam2_done puts
// the results there. The engine, stack and volume go back with the mask so that the next run can
// skip the preparing and loading steps.
Result<Medsam2Done> run_job(Medsam2Input in, progress::Progress& p) {
    std::shared_ptr<const medsam2::preprocess::Prepared> stack;
    std::shared_ptr<const volume::Volume> vol;
    if (in.reuse && in.reuse->stack && in.reuse->volume) {
        stack = in.reuse->stack;
        vol = in.reuse->volume;
    } else {
        p.set("Preparing the study");
        if (!in.volume) return fail("no volume to prepare");
        QRV_TRY(auto made, medsam2::preprocess::Prepared::prepare(*in.volume, in.lo, in.hi));
        stack = std::make_shared<const medsam2::preprocess::Prepared>(std::move(made));
        vol = in.volume;
        // The engine keeps encoded slices between runs. Those belong to the previous stack, so
        // they must go before the engine is used on a new one.
        if (in.engine) in.engine->clear_cache();
    }
    // Weights are loaded and a device chosen only when no engine was handed in from an earlier
    // run.
    std::shared_ptr<medsam2::engine::Engine> engine = in.engine;
    if (!engine) {
        p.set("Loading the weights");
        const std::string hub = in.hub.empty() ? std::string(nn::cache::kDefaultHub) : in.hub;
        // Spelled out: g++ 12 warns falsely about freeing the error of this one through the macro.
        auto weights = medsam2::weights::load(in.variant, in.folder, p, hub);
        if (!weights) return std::unexpected(std::move(weights.error()));
        p.set("Choosing the compute device");
        QRV_TRY(engine, medsam2::engine::Engine::load(*weights, in.device, in.config));
    }
    p.set_device(engine->label());
    // The clock starts after preparing and loading, so the reported seconds cover the segmentation
    // and its mapping back to the volume.
    const auto start = std::chrono::steady_clock::now();
    const medsam2::engine::EnginePrompt prompt = medsam2::engine::PointsPrompt{in.prompt.points};
    Medsam2Done d;
    if (in.propagate) {
        QRV_TRY(auto seg, engine->propagate(*stack, in.prompt.slice, prompt, in.options, p));
        QRV_TRY(d.mask, stack->mask_to_volume_grid(seg.masks, *vol));
        // Finds the first and last stack slices with any set pixel. Gaps between them are counted
        // in: hits on 12, 13 and 20 give a span of 12 to 20. With no hit the span stays unset.
        for (std::size_t k = 0; k < seg.masks.size(); ++k) {
            const auto& m = seg.masks[k];
            if (std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; })) {
                if (!d.span) d.span = std::pair{k, k};
                d.span->second = k;
            }
        }
        d.count = seg.voxels;
        d.tracked = seg.slices_run;
    } else {
        p.set("Segmenting this slice");
        QRV_TRY(auto mask, engine->preview(*stack, in.prompt.slice, prompt, in.options));
        // Counted before the mask is moved into the list below, after which it can no longer be
        // read.
        d.count = morphology::count_set(mask);
        // The mapping to the volume takes a list with one mask per stack slice, so the single
        // previewed mask is put in a list of full depth with the others left empty.
        std::vector<std::vector<std::uint8_t>> masks(stack->depth);
        if (in.prompt.slice < masks.size()) masks[in.prompt.slice] = std::move(mask);
        QRV_TRY(d.mask, stack->mask_to_volume_grid(masks, *vol));
        d.span = std::pair{in.prompt.slice, in.prompt.slice};
        d.tracked = 1;
    }
    d.seconds = prompt_seg::seconds_since(start);
    d.key = std::move(in.key);
    // The label has to be read before the engine pointer is moved away on the next line.
    d.device = engine->label();
    d.engine = std::move(engine);
    d.stack = std::move(stack);
    d.volume = std::move(vol);
    d.propagated = in.propagate;
    return d;
}

// Draws the form each frame and collects what was pressed in local flags. Clearing, the folder
// dialog and the start of a run wait until everything is drawn, so the box does not vanish halfway
// through a frame.
void medsam2_section(const auto_tools::Tooling& ctx) {
    const widgets::RectScope rects(ctx.item_rects);
    auto_tools::AutoTools& t = ctx.auto_tools;
    Medsam2State& m = t.medsam2;
    const int w = t.seg_workspace;
    const bool running = ctx.model.jobs[auto_tools::kMedsam2Job].has_value();
    if (ctx.model.slots[at(w)].has_volume()) {
        // The form follows the chosen workspace only when that one has a volume and no run is
        // going. Until then it stays with its earlier workspace, whose box and range it still
        // holds.
        if (w != m.workspace && !running) {
            reset_prompt(m);
            m.workspace = w;
        }
        if (w == m.workspace) m.shown = true;
    }
    const StudySlot& s = ctx.model.slots[at(m.workspace)];
    if (!s.has_volume()) return;
    const volume::Volume& vol = *s.study->volume;
    const std::uint8_t view = tool_view(vol);
    const std::string_view vname = view_name(view);
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::Medsam2);

    ImGui::PushTextWrapPos(0.0f);
    widgets::text(fmt::format(
        "Follows a structure boxed on one slice through the stack with MedSAM2, run natively in this program. Drag a "
        "box around it in the {} view, on a slice where it is clear; the box stays - drag its corners to resize, its "
        "middle to move it.",
        vname));
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    ImGui::TextUnformatted("Draw:");
    struct T {
        BoxTool tool;
        const char* label;
        const char* tip;
    };
    static constexpr T kTools[] = {
        {BoxTool::Box, "⬚ Box", "Drag a new box, or move and resize the one that is there"},
        {BoxTool::Include, "➕ Include", "Click a spot the box got wrong - this is the structure"},
        {BoxTool::Exclude, "➖ Exclude", "Click a spot that must stay out"},
    };
    for (const T& x : kTools) {
        ImGui::SameLine();
        if (widgets::chip(x.label, m.tool == x.tool, fmt::format("auto_tools/medsam2/tool/{}", x.label)))
            m.tool = x.tool;
        widgets::tip(x.tip);
    }
    ImGui::SameLine();
    const bool clear = widgets::button("Clear##medsam2", "auto_tools/medsam2/clear");
    if (m.prompt) {
        const auto [x0, y0, x1, y1] = m.prompt->normalised();
        widgets::weak_text(fmt::format("Box on slice {} - {:.0f} x {:.0f} px, {} click(s)", m.prompt->slice + 1,
                                       x1 - x0, y1 - y0, m.prompt->clicks.size()),
                           "auto_tools/medsam2/box_line");
    } else {
        widgets::weak_text("No box yet.", "auto_tools/medsam2/box_line");
    }
    bool preview = widgets::enabled_tip_button(
        !running && m.prompt.has_value(), "👁 Preview this slice",
        "Segment only the slice the box is on. The slice is encoded once and kept, so adjusting the box after that is "
        "quick.",
        "auto_tools/medsam2/preview");
    ImGui::SameLine();
    ImGui::Checkbox("automatically##medsam2", &m.auto_preview);
    widgets::tip("Preview again whenever the box or the clicks change");
    ImGui::Separator();

    ImGui::TextUnformatted("Propagate through:");
    const std::size_t n = view_slices(vol, view);
    const std::size_t top = n == 0 ? 0 : n - 1;
    const std::size_t current = s.views[view].slice;
    // Without a stored range the form offers the whole stack.
    std::size_t first = m.range ? m.range->first : 0, last = m.range ? m.range->second : top;
    // Kept to tell below whether the user moved either end during this frame.
    const std::size_t first0 = first, last0 = last;
    one_based("##medsam2_from", first, top, "from ", "auto_tools/medsam2/from");
    ImGui::SameLine();
    if (ImGui::Button(glyphs::map("⇤ this slice##from").c_str())) first = current;
    ImGui::SameLine();
    one_based("##medsam2_to", last, top, "to ");
    ImGui::SameLine();
    if (ImGui::Button(glyphs::map("⇥ this slice##to").c_str())) last = current;
    if (ImGui::Button("Whole study##medsam2")) {
        first = 0;
        last = top;
    }
    if (m.prompt) {
        ImGui::SameLine();
        if (widgets::button("± 32 slices", "auto_tools/medsam2/pm32")) {
            // The comparison avoids wrapping below zero: a box on slice index 10 gives 0 to 42,
            // cut at the last slice in a shorter stack.
            first = m.prompt->slice >= 32 ? m.prompt->slice - 32 : 0;
            last = std::min(m.prompt->slice + 32, top);
        }
    }
    ImGui::SameLine();
    widgets::weak_text(fmt::format("{} of {} slices", std::max(first, last) - std::min(first, last) + 1, n),
                       "auto_tools/medsam2/range_line");
    if (first != first0 || last != last0) m.range_touched = true;
    // The ends may be entered in either order: from 30 to 12 is stored as 12 to 30. Clamping here
    // also pulls in a range that outlived a change to a shorter volume.
    m.range = std::pair{std::min(std::min(first, last), top), std::min(std::max(first, last), top)};
    // Offered only once a propagated mask is held, since previews do not set one.
    if (m.last_mask) {
        ImGui::Checkbox("Add to what is already there", &m.add_to_existing);
        widgets::tip(
            "Correcting a slice that drifted: scroll to it, draw a fresh box, and propagate again - the new run is "
            "added to the segmentation instead of replacing it.");
    }
    ImGui::TextUnformatted("Name:");
    ImGui::SameLine();
    windows::detail::input_text("##medsam2_name", m.name, "", 160.0f);
    ImGui::Separator();
    bool folder_clicked = false;
    if (ImGui::CollapsingHeader("Options##medsam2")) {
        ImGui::TextUnformatted("Window:");
        ImGui::SameLine();
        // A selectable without a width fills the rest of the row, which would leave no room for
        // the next one beside it.
        const auto fitted = [](const char* text) { return ImVec2(ImGui::CalcTextSize(text).x, 0.0f); };
        // No preset means the window of the viewport is used.
        if (ImGui::Selectable("Viewport##medsam2_win", !m.window.preset, 0, fitted("Viewport")))
            m.window.preset.reset();
        for (std::size_t i = 0; i < std::size(kPresets); ++i) {
            ImGui::SameLine();
            if (ImGui::Selectable(fmt::format("{}##medsam2_win", kPresets[i].label).c_str(), m.window.preset == i, 0,
                                  fitted(kPresets[i].label)))
                m.window.preset = static_cast<std::uint8_t>(i);
        }
        ImGui::TextUnformatted("Model:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(180.0f);
        if (ImGui::BeginCombo("##medsam2_variant", kVariants[std::min<std::size_t>(m.variant, 3)])) {
            for (std::uint8_t i = 0; i < 4; ++i)
                if (ImGui::Selectable(kVariants[i], m.variant == i)) m.variant = i;
            ImGui::EndCombo();
        }
        ImGui::Checkbox("Both directions", &m.options.both_directions);
        ImGui::Checkbox("Keep only the largest connected component", &m.options.keep_largest);
        ImGui::TextUnformatted("Threshold:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("##medsam2_threshold", &m.options.threshold, -4.0f, 4.0f, "%.2f",
                           ImGuiSliderFlags_AlwaysClamp);
        seg_engines::device_row(m.device);
        folder_clicked = seg_engines::models_dir_row(ctx.models_dir_text, models::Engine::Medsam2);
    }
    ImGui::Separator();
    bool cached = medsam2::weights::is_ready(m.variant, folder);
    // Stands in when the variant has no checkpoint entry to ask. The line below divides by a
    // million and drops the remainder, so this reads as 155 MB.
    std::uint64_t size = 155'851'016;
    if (auto f = medsam2::weights::checkpoint_file(m.variant)) {
        cached = cached || f->is_cached(folder);
        size = f->size;
    }
    seg_engines::licence_line(
        cached ? std::string("Weights: MedSAM2 (research and education only) - cached ✔.")
               : fmt::format("Weights: MedSAM2 (research and education only) - {} MB downloaded once from Hugging "
                             "Face, at your request, never redistributed.",
                             size / 1'000'000),
        true);
    ImGui::Separator();
    bool propagate = false, cancel = false;
    if (running) {
        cancel = widgets::job_progress(ctx.job_cancels, auto_tools::kMedsam2Kind,
                                       *ctx.model.jobs[auto_tools::kMedsam2Job]->progress);
    } else {
        propagate =
            widgets::enabled_tip_button(m.prompt.has_value(), "▶ Propagate",
                                        "Follow the structure through the slice range", "auto_tools/medsam2/propagate");
    }
    if (m.note) {
        ImGui::Separator();
        widgets::weak_text(*m.note, "auto_tools/medsam2/note");
    }

    if (folder_clicked) seg_engines::model_folder_dialog(ctx);
    // Forgetting the target makes the next run file a new segment instead of overwriting the last
    // one. The changed flag is lowered so that clearing does not set off an automatic preview.
    if (clear) {
        m.prompt.reset();
        m.target.reset();
        m.changed = false;
        m.last_mask.reset();
    }
    const bool pressed = preview || propagate || clear || cancel || folder_clicked;
    // An automatic preview waits until the mouse is released, so dragging a corner gives one run
    // at the end and not one for every movement. Any button pressed in the same frame takes
    // precedence.
    if (!pressed && m.auto_preview && m.changed && !running && !ImGui::IsAnyMouseDown()) preview = true;
    if ((preview || propagate) && !running) start_medsam2(ctx, propagate);
}

// Gathers everything the job needs into one input and starts it. Does nothing while another run is
// going or without a volume, and without a usable box it only writes the status line.
void start_medsam2(const auto_tools::Tooling& ctx, bool propagate) {
    auto_tools::AutoTools& t = ctx.auto_tools;
    Medsam2State& m = t.medsam2;
    if (ctx.model.jobs[auto_tools::kMedsam2Job]) return;
    const StudySlot& s = ctx.model.slots[at(m.workspace)];
    if (!s.has_volume()) return;
    const std::shared_ptr<const volume::Volume>& shown = s.study->volume;
    const volume::Volume& vol = *shown;
    const auto [lo, hi] = bounds_of(m.window, ctx.window);
    // The window's bounds are part of the key because the stack is prepared with them: another
    // preset, or another viewport window when no preset is set, means preparing again.
    PrepKey key{vol.frame_of_reference_uid, m.workspace, vol.dims, lo, hi};
    Medsam2Input in;
    // A stack is reused only when it was made from the very volume shown now.
    if (m.prepared && m.prepared->key == key && m.prepared->volume == shown)
        in.reuse = m.prepared;
    else
        in.volume = shown;
    const std::uint8_t view = tool_view(vol);
    auto prompt = engine_prompt(m, vol);
    if (!prompt) {
        ctx.model.status = fmt::format(
            "Draw a box in the {} view first - drag around the structure on a slice where it is "
            "clear.",
            view_name(view));
        return;
    }
    in.options.threshold = m.options.threshold;
    in.options.both_directions = m.options.both_directions;
    // Keeping the largest component applies to propagation only; a preview ignores the option.
    in.options.keep_largest = propagate && m.options.keep_largest;
    in.options.range = prepared_range(m, vol, view);
    auto progress = std::make_shared<progress::Progress>();
    progress->set(propagate ? "Propagating" : "Segmenting this slice");
    // The settings are copied, so changes made in the form during the run affect only the next
    // one.
    in.prompt = std::move(*prompt);
    in.key = std::move(key);
    in.folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::Medsam2);
    in.engine = m.engine;
    in.lo = lo;
    in.hi = hi;
    in.propagate = propagate;
    in.device = m.device;
    in.variant = m.variant;
    in.workspace = m.workspace;
    in.hub = m.hub;
    in.config = m.config;
    // Lowered as the run starts, so an edit made while it is working raises the flag again and is
    // previewed afterwards.
    m.changed = false;
    const int ws = m.workspace;
    // The function moves its input into run_job, which is why it is mutable and can be called only
    // once.
    ctx.model.jobs.start(
        auto_tools::kMedsam2Job, ws,
        [ws, in = std::move(in)](progress::Progress& p) mutable {
            return Medsam2Finished{ws, run_job(std::move(in), p)};
        },
        progress);
}

// Checks that the result still fits the workspace, merges it with the earlier mask if asked, then
// rewrites the segment of the previous run or files a new one. On failure the box, engine and
// masks stay as they were.
void on_medsam2_done(const auto_tools::Tooling& ctx, Medsam2Finished done) {
    auto_tools::AutoTools& t = ctx.auto_tools;
    Medsam2State& m = t.medsam2;
    if (!done.result) {
        report_failure(kJob, done.result.error(), ctx.model.status);
        return;
    }
    Medsam2Done& r = *done.result;
    // Stored before the checks below, so even a discarded result spares the next run the loading
    // of the engine.
    m.engine = r.engine;
    m.prepared = Prepared{r.key, r.stack, r.volume};
    const int w = done.ws;
    StudySlot& s = ctx.model.slots[at(w)];
    // The result counts only while the workspace shows the very lattice the stack was made from.
    if (!s.has_volume() || !r.volume || !s.study->volume->grid().matches(r.volume->grid()) ||
        s.study->volume->dims != r.key.dims || s.study->volume->frame_of_reference_uid != r.key.frame_of_reference ||
        r.mask.size() != s.study->volume->grid().voxel_count()) {
        ctx.model.status = discarded_text(kJob);
        return;
    }
    // Joins the two masks voxel by voxel, then counts again because the run's own count leaves out
    // the earlier voxels. The sizes must match for the indices to mean the same voxels.
    if (m.add_to_existing && m.last_mask && m.last_mask->size() == r.mask.size()) {
        const auto& old = *m.last_mask;
        for (std::size_t i = 0; i < r.mask.size(); ++i) r.mask[i] = (r.mask[i] != 0 || old[i] != 0) ? 1 : 0;
        r.count = morphology::count_set(r.mask);
    }
    if (r.count == 0) {
        m.note = "Nothing found inside the box. Try a tighter box, an include click, or a different window.";
        return;
    }
    std::string name(text::trim(m.name));
    if (!r.propagated) name = fmt::format("{} (this slice)", name);
    const auto dims = s.study->volume->dims;
    bool written = false;
    if (m.target && !s.study->seg_series.empty()) {
        const std::size_t series = std::min(s.seg_series, s.study->seg_series.size() - 1);
        auto& segs = s.study->seg_series[series];
        // The segment may have been renamed, moved or deleted since the last run. It is
        // overwritten only if series, position, name and grid all still agree; otherwise the
        // result is filed as a new segment.
        if (m.target->series == series && m.target->index < segs.segments.size() &&
            segs.segments[m.target->index].name == m.target->name && segs.grid.dims == dims &&
            segs.grid.matches(s.study->volume->grid())) {
            auto& old = segs.segments[m.target->index];
            // Replaces the segment in place with its colour kept, so a propagation takes over the
            // segment its preview made.
            old = segmentation::Segmentation::from_label_map(name, old.color, dims, r.mask, 1);
            // The name differs between a preview and a propagation, and the next run's check
            // compares it, so the target must carry the new one.
            m.target->name = name;
            s.segment = m.target->index;
            ++ctx.model.model_revision;
            written = true;
        }
    }
    if (!written) {
        const auto colour = prompt_seg::take_colour(t.auto_color_index);
        const auto added = editor::add_colored_segmentation(ctx.editing, w, name, colour, dims, r.mask);
        if (!added) {
            m.target.reset();
            m.note = "Nothing was added: the workspace has no segmentation on this volume.";
            return;
        }
        // The series index is read after the filing, so that it names the series the workspace has
        // selected by then.
        m.target = Target{s.seg_series, *added, name};
    }
    // Only propagated masks become the base for adding. The mask kept is the merged one, so
    // repeated corrections build on each other.
    if (r.propagated) m.last_mask = r.mask;
    const auto sp = s.study->volume->spacing;
    // Spacing is in millimetres and 1000 mm³ make 1 cm³: 20000 voxels of 1 x 1 x 2.5 mm come to 50
    // cm³.
    const double cm3 = static_cast<double>(r.count) * sp.x * sp.y * sp.z / 1000.0;
    if (!r.propagated) {
        m.note = fmt::format("This slice: {} pixels in {:.1f} s on {}", r.count, r.seconds, r.device);
    } else {
        // Both ends count, so a span of 12 to 20 reads as 9 slices. It describes this run alone,
        // even when the voxel count includes an earlier mask.
        const std::string span =
            r.span ? fmt::format("{} slice(s)", r.span->second - r.span->first + 1) : std::string("nothing");
        m.note = fmt::format("✔ {}: {} voxels ({:.2f} cm³) over {} in {:.1f} s on {} - {} slice(s) tracked", name,
                             r.count, cm3, span, r.seconds, r.device, r.tracked);
    }
}

}  // namespace qrv::app::box_seg
