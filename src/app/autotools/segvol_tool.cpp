// The prompt segmentation form, its run on one volume and the landing of its segments.
#include "app/autotools/segvol_tool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/phase_landing.hpp"
#include "app/autotools/phases.hpp"
#include "app/playback/play.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/tool_rows.hpp"
#include "autoseg/classes.hpp"
#include "base/text.hpp"
#include "nn/params.hpp"
#include "segvol/bpe.hpp"
#include "segvol/clip.hpp"
#include "segvol/gpu.hpp"
#include "segvol/infer.hpp"
#include "segvol/net.hpp"
#include "segvol/preprocess.hpp"
#include "segvol/weights.hpp"

namespace qrv::app::prompt_seg {

using auto_tools::SegVolDone;
using seg_engines::PhaseInfo;

namespace {

// Clamps rather than fails: -1 becomes 0 and anything past the end becomes the last workspace, so
// the slot lookups below stay in bounds.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

constexpr const char* kJob = "Prompt segmentation";

double dot(const volume::Vec3& a, const volume::Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The name, grid and mask come from the result, and only the colour comes from the caller. That
// lets a run over phases give the same colour to the structure on each phase.
segmentation::Segmentation segment_of(const SegVolResult& r, std::array<std::uint8_t, 3> colour) {
    return segmentation::Segmentation::from_label_map(r.name, colour, r.dims, r.mask, 1);
}

}  // namespace

// The modulo makes the palette repeat, so any index is valid; an index equal to the palette's size
// gives the first colour again.
std::array<std::uint8_t, 3> rotation_colour(std::uint64_t index) {
    return editor::kPalette[index % editor::kPalette.size()];
}

// Whole seconds and the remainder are converted separately, so 2,500,000,000 ns becomes 2 + 0.5 =
// 2.5. A start that lies in the future gives 0 instead of a negative time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() < 0) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Returns the colour at the current index and then advances it, so the caller's counter must
// outlive the call for the next segment to get the next colour.
std::array<std::uint8_t, 3> take_colour(std::uint64_t& index) { return rotation_colour(index++); }

// Underscores become spaces, so the text reads as a typed prompt would. The form puts the result
// straight into the structure field.
std::string known_structure(std::uint8_t label) {
    std::string name(autoseg::classes::class_name(label));
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Adds up what a run with this prompt would still have to fetch into `folder`. The checkpoint
// counts only when the weights are not ready and the file itself is not cached. The two tokenizer
// files count for text prompts alone, matching run_segvol, which asks for them only in its text
// branch.
std::uint64_t missing_bytes(PromptKind kind, const std::filesystem::path& folder) {
    std::uint64_t sum = 0;
    const auto checkpoint = segvol::weights::checkpoint_file();
    if (!segvol::weights::is_ready(folder) && !checkpoint.is_cached(folder)) sum += checkpoint.size;
    if (kind == PromptKind::Text) {
        for (const auto& f : {nn::cache::segvol_vocab(), nn::cache::segvol_merges()})
            if (!f.is_cached(folder)) sum += f.size;
    }
    return sum;
}

// Zero means everything is in place. Otherwise the size is in decimal megabytes, rounded down:
// 1,999,999 bytes reads as 1 MB, and less than a million reads as 0 MB.
std::string weights_line(std::uint64_t missing) {
    const std::string lead = "Weights: SegVol, published by its authors on Hugging Face; no licence declared";
    if (missing == 0) return lead + " - cached ✔.";
    return fmt::format("{} - {} MB downloaded once from Hugging Face, at your request, never redistributed.", lead,
                       missing / 1'000'000);
}

// Takes a voxel position in the volume's own axes through the steps of the preparation: pick the
// source axis, mirror it if flipped, subtract the crop's start. With a size of 100, a flip and a
// crop starting at 20, voxel 10 becomes 89 and then 69, which is accepted only if the crop is
// longer than 69. A position outside the volume or the crop gives no value.
std::optional<std::array<float, 3>> crosshair_in_prepared(const PreparedFrame& f, const std::array<double, 3>& voxel) {
    std::array<float, 3> out{};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t a = f.axes[k];
        if (a > 2) return std::nullopt;
        double c = voxel[a];
        const double size = static_cast<double>(f.source[k]);
        // Written as negated comparisons so that a NaN coordinate is rejected too; `c < 0.0 || c
        // >= size` would let it pass.
        if (!(c >= 0.0) || !(c < size)) return std::nullopt;
        // The mirror uses the last index, size - 1, and must precede the crop offset, which is
        // counted along the flipped axis. A fractional 99.5 in a size of 100 turns into -0.5 here,
        // and the check after the offset turns it away.
        if (f.flips[k]) c = size - 1.0 - c;
        c -= static_cast<double>(f.crop_start[k]);
        if (!(c >= 0.0) || !(c < static_cast<double>(f.crop[k]))) return std::nullopt;
        out[k] = static_cast<float>(c);
    }
    return out;
}

// Returns the low corner in the first three entries and the high corner in the last three, in
// prepared voxels. With 10 mm at a spacing of 2 mm the half-width is 5 voxels, so a centre at 3 in
// a crop of 64 gives 0 to 8, the low side cut at the edge.
std::array<float, 6> box_around(const PreparedFrame& f, const std::array<float, 3>& c,
                                const std::array<double, 3>& spacing_by_source, float half_mm) {
    std::array<float, 6> box{};
    for (std::size_t k = 0; k < 3; ++k) {
        // Spacing is stored by source axis while `k` counts prepared axes, hence the lookup
        // through `axes`. The floor of 0.001 keeps a zero spacing from dividing by zero.
        const float sp = static_cast<float>(std::max(spacing_by_source[std::min<std::size_t>(f.axes[k], 2)], 0.001));
        // At least one voxel each way: 10 mm at a spacing of 20 mm would be half a voxel, and is
        // raised to 1.
        const float half = std::max(half_mm / sp, 1.0f);
        box[k] = std::max(c[k] - half, 0.0f);
        box[k + 3] = std::min(c[k] + half, static_cast<float>(f.crop[k]) - 1.0f);
    }
    return box;
}

// Undoes the sum that segvol_request uses for `crosshair_mm`: the offset from the origin is
// projected on each axis and divided by its spacing. A point 20 mm along the row direction at 2 mm
// spacing is index 10. It relies on the three directions being unit length and at right angles.
// The result is neither rounded nor limited to the grid.
std::array<double, 3> voxel_of_point(const volume::Volume& v, const std::array<double, 3>& p) {
    const volume::Vec3 d{p[0] - v.origin.x, p[1] - v.origin.y, p[2] - v.origin.z};
    return {dot(d, v.row_dir) / v.spacing.x, dot(d, v.col_dir) / v.spacing.y, dot(d, v.normal) / v.spacing.z};
}

// Prepares the volume, loads the weights, builds the network, turns the request into one kind of
// prompt, then infers and maps the mask back to the volume's grid. It touches no application
// state, so it can run on the job thread; all it needs arrives in `req`. Cancellation is tested
// here between the early steps, and `progress` is handed to the long calls.
Result<SegVolResult> run_segvol(const std::shared_ptr<const volume::Volume>& vol, const SegVolRequest& req,
                                progress::Progress& progress) {
    const auto start = std::chrono::steady_clock::now();
    if (!vol) return fail("no volume to segment");
    QRV_TRY(auto prepared, segvol::preprocess::prepare(*vol));
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    const std::filesystem::path folder(req.engine_dir);
    const std::string hub = req.hub.empty() ? std::string(nn::cache::kDefaultHub) : req.hub;
    QRV_TRY(auto weights, segvol::weights::load(folder, progress, hub));
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    progress.set("Assembling the network");
    const nn::params::Params params(weights);
    auto built = segvol::net::SegVolNet::build(params, req.sizes);
    if (!built) return std::unexpected(built.error().context("assemble the SegVol network"));
    segvol::net::SegVolNet net = std::move(*built);
    progress.set("Choosing the compute device");
    QRV_TRY(auto context, nn::device::resolve(req.device));
    std::string label = nn::device::cpu_label();
    // No context means the CPU is used: the label stays as set and `net.gpu` is left alone.
    if (context) {
        auto vit = segvol::gpu::GpuVit::create(*context, params, req.sizes);
        if (!vit) return std::unexpected(vit.error().context("upload the image encoder"));
        // The encoder is moved into shared ownership because the hook outlives this block. The
        // lambda's copy of the pointer keeps the encoder alive for as long as `net` holds the
        // hook.
        auto shared = std::make_shared<segvol::gpu::GpuVit>(std::move(*vit));
        net.gpu = [shared](std::span<const float> image) { return shared->forward(image); };
        label = nn::device::gpu_label();
    }
    progress.set_device(label);

    // Copies just the geometry of the preparation, which is all that crosshair_in_prepared and
    // box_around need to place a prompt.
    PreparedFrame frame;
    for (std::size_t k = 0; k < 3; ++k) {
        frame.axes[k] = prepared.axes[k];
        frame.flips[k] = prepared.flips[k];
        frame.source[k] = prepared.canonical_dims[k];
        frame.crop_start[k] = prepared.crop_start[k];
        frame.crop[k] = prepared.dims[k];
    }
    // One of the three prompt forms gets filled below; the others stay empty, and `text` without a
    // value means a spatial prompt.
    std::vector<segvol::prompt::Point> points;
    std::vector<segvol::prompt::Box> boxes;
    std::optional<std::vector<float>> text;
    if (req.kind == PromptKind::Text) {
        // The form's button is disabled for a blank name, but this function takes any request, so
        // it checks for itself.
        if (text::trim(req.structure).empty()) return fail("enter a structure name");
        progress.set("Encoding the text prompt");
        QRV_CHECK(nn::cache::segvol_vocab(hub).ensure(folder, progress));
        QRV_CHECK(nn::cache::segvol_merges(hub).ensure(folder, progress));
        QRV_TRY(auto bpe, segvol::bpe::Bpe::from_dir(folder));
        QRV_TRY(auto encoder, segvol::clip::TextEncoder::build(params, req.text_sizes));
        text = encoder.encode_structure(bpe, req.structure);
    } else {
        // Both spatial prompts start from the crosshair in prepared coordinates. The crop can
        // exclude a crosshair that lies well inside the volume, which is why the message speaks of
        // the foreground.
        const auto c = crosshair_in_prepared(frame, req.crosshair_voxel);
        if (!c) return fail("the crosshair is outside the volume's foreground");
        if (req.kind == PromptKind::Point) {
            points.push_back({*c, 1});
        } else {
            boxes.push_back(
                box_around(frame, *c, {vol->spacing.x, vol->spacing.y, vol->spacing.z}, req.half_extent_mm));
        }
    }
    // Drops the loaded weights before inference to free their memory. This has to stay below the
    // text encoder's build, the last step that reads `params`, which was made from them.
    weights = {};
    segvol::infer::SegmentOptions options;
    options.overlap = req.overlap;
    options.threshold = req.threshold;
    options.refine = req.refine;
    options.skip_search = req.skip_search;
    std::optional<std::span<const float>> text_span;
    // The span only views the vector in `text`, so `text` must stay alive and unchanged until
    // segmentation returns.
    if (text) text_span = std::span<const float>(*text);
    QRV_TRY(auto out, segvol::infer::segment(net, prepared, points, boxes, text_span, options, progress));
    SegVolResult r;
    // Inference works on the flipped and cropped grid. The mask has to be brought back to the
    // volume's own, since `dims` below records that grid and on_segvol_done compares it with the
    // display.
    r.mask = prepared.mask_to_volume_grid(out.mask, *vol);
    r.name = req.name;
    r.device_label = label;
    r.frame_of_reference = vol->frame_of_reference_uid;
    r.voxels = out.voxels;
    r.windows = out.windows;
    r.dims = vol->dims;
    r.coarse_ran = out.coarse_pass;
    r.warnings = std::move(out.warnings);
    r.seconds = seconds_since(start);
    return r;
}

// Draws the form and edits the dialog state directly. The folder and run clicks are only noted
// while drawing and handled at the end, so a run starts with every edit made in the same frame.
void segvol_section(const auto_tools::Tooling& ctx) {
    const widgets::RectScope rects(ctx.item_rects);
    auto_tools::AutoTools& t = ctx.auto_tools;
    const int sw = t.seg_workspace;
    if (ctx.model.slots[at(sw)].has_volume()) {
        // The dialog is created the first time a workspace with a volume is shown. Its target
        // starts as the slot's current set, limited to the last one; with no sets it stays empty,
        // which output_rows shows as a new set.
        if (!t.segvol) {
            t.segvol.emplace();
            t.segvol->workspace = sw;
            const StudySlot& s = ctx.model.slots[at(sw)];
            if (!s.study->structure_sets.empty())
                t.segvol->tool_output.target_set = std::min(s.set, s.study->structure_sets.size() - 1);
        } else if (!ctx.model.jobs[auto_tools::kSegvolJob]) {
            // The form follows the selected workspace only while no job is running, so during a
            // run it stays with the workspace it was started on. A workspace without a volume
            // leaves it where it was.
            t.segvol->workspace = sw;
        }
    }
    if (!t.segvol) return;
    SegVolDialog& d = *t.segvol;
    // Resolved before the options are drawn, so a model folder edited below affects the weights
    // line from the next frame. start_segvol resolves the setting again for the run.
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::SegVol);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(
        "Segments whatever the prompt points at - a box, a click or a structure name - with SegVol, run natively in "
        "this program. For the lesions and targets a fixed-class model cannot cover.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    ImGui::TextUnformatted("Prompt:");
    struct K {
        PromptKind k;
        const char* label;
        const char* tip;
    };
    static constexpr K kKinds[] = {
        {PromptKind::Box, "Box",
         "A box centred on the crosshair - the most reliable prompt, and the only one that works well for lesions"},
        {PromptKind::Point, "Point", "A single click at the crosshair"},
        {PromptKind::Text, "Text", "A structure name, run through the model's trained prompt template"},
    };
    for (const K& k : kKinds) {
        ImGui::SameLine();
        if (widgets::radio_button(fmt::format("{}##segvol_kind", k.label), d.kind == k.k,
                                  fmt::format("auto_tools/segvol/kind/{}", k.label)))
            d.kind = k.k;
        widgets::tip(k.tip);
    }
    if (d.kind == PromptKind::Box) {
        ImGui::TextUnformatted("Half-extent:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(120.0f);
        ImGui::DragFloat("##segvol_half", &d.half_extent_mm, 0.5f, 2.0f, 300.0f, "%.0f mm",
                         ImGuiSliderFlags_AlwaysClamp);
        widgets::weak_text("Centred on the crosshair. Move it first, then run.");
    } else if (d.kind == PromptKind::Point) {
        widgets::weak_text("Uses the crosshair position. Move it first, then run.");
    } else {
        ImGui::TextUnformatted("Structure:");
        ImGui::SameLine();
        windows::detail::input_text("##segvol_structure", d.structure, "liver, pancreas, aorta", 180.0f,
                                    "auto_tools/segvol/structure");
        ImGui::SetNextItemWidth(180.0f);
        widgets::combo(
            "##segvol_known", "pick a known structure",
            [&] {
                for (std::uint8_t label = 1; label <= 117; ++label) {
                    const std::string name = known_structure(label);
                    if (widgets::selectable(fmt::format("{}##known{}", name, label), false,
                                            fmt::format("auto_tools/segvol/known/{}", label)))
                        d.structure = name;
                }
            },
            "auto_tools/segvol/known");
    }
    ImGui::TextUnformatted("Name:");
    ImGui::SameLine();
    windows::detail::input_text("##segvol_name", d.name, "", 160.0f);
    std::optional<std::pair<std::string, std::size_t>> group;
    // Uses the dialog's workspace rather than the selected one, since the two can differ during a
    // run.
    if (const auto list = play::fourd_phases(ctx.model.slots, d.workspace))
        group = std::pair{list->group, list->indices.size()};
    seg_engines::scope_row(d.tool_output.every_phase, group);
    seg_engines::output_rows(d.tool_output, seg_engines::structure_set_labels(ctx.model.slots, d.workspace),
                             d.tool_output.every_phase, "Prompt segmentation");
    ImGui::Separator();
    bool folder_clicked = false;
    const bool options_open = widgets::collapsing_header("Options##segvol", 0, "auto_tools/segvol/options");
    if (options_open) {
        ImGui::Checkbox("Refinement pass", &d.refine);
        widgets::tip(
            "The second, sliding-window pass. Without it the result is a single coarse pass - much faster, "
            "much blockier.");
        const bool box = d.kind == PromptKind::Box;
        // The same `box` value controls both the begin and the end call, which keeps ImGui's
        // disabled stack balanced.
        if (!box) ImGui::BeginDisabled();
        widgets::checkbox("Skip the search pass (box only)", d.skip_search, "auto_tools/segvol/skip_search");
        if (!box) ImGui::EndDisabled();
        widgets::tip_always(
            "The first pass only exists to locate the structure. With a box drawn by hand it is redundant: skipping it "
            "roughly halves the work and avoids losing small lesions to the downsample. This departs from the "
            "reference implementation.");
        ImGui::TextUnformatted("Threshold:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("##segvol_threshold", &d.threshold, 0.05f, 0.95f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
        seg_engines::device_row(d.device);
        folder_clicked = seg_engines::models_dir_row(ctx.models_dir_text, models::Engine::SegVol);
    }
    ImGui::Separator();
    // Worked out on each frame for the current prompt, so choosing Text adds any tokenizer files
    // not yet cached to the size at once.
    const std::string line = weights_line(missing_bytes(d.kind, folder));
    seg_engines::licence_line(line, true, "auto_tools/segvol/weights");
    ImGui::Separator();
    bool run = false;
    // Progress replaces the button only on the workspace the job belongs to.
    if (ctx.model.jobs[auto_tools::kSegvolJob] && t.segvol_job_workspace == d.workspace) {
        widgets::job_progress(ctx.job_cancels, auto_tools::kSegvolKind,
                              *ctx.model.jobs[auto_tools::kSegvolJob]->progress);
    } else {
        // Box and point prompts take their position from the crosshair and can run at once; a text
        // prompt needs a name that is more than spaces.
        const bool can = d.kind != PromptKind::Text || !text::trim(d.structure).empty();
        run = widgets::tip_widget(
            can, [] { return ImGui::Button(glyphs::map("▶ Segment##segvol").c_str()); },
            d.tool_output.every_phase ? "Run the network on the prompt on every phase of the group"
                                      : "Run the network on the prompt",
            "auto_tools/segvol/run");
    }
    if (d.outcome) {
        ImGui::Separator();
        widgets::weak_text(*d.outcome, "auto_tools/segvol/outcome");
    }
    if (folder_clicked) seg_engines::model_folder_dialog(ctx);
    if (run) start_segvol(ctx);
}

// Takes a snapshot of the form and the crosshair, so edits made during the run do not reach the
// job. The crosshair is kept both as a voxel of `v` and as a point in millimetres, because other
// phases may have a different grid.
SegVolRequest segvol_request(const SegVolDialog& d, const volume::Volume& v, const std::array<double, 3>& cursor,
                             std::string engine_dir) {
    SegVolRequest req;
    req.structure = std::string(text::trim(d.structure));
    req.engine_dir = std::move(engine_dir);
    req.name = std::string(text::trim(d.name));
    // The name "Prompted" gives way to the structure in a text prompt: "liver" yields a segment
    // called "liver". Any other name is kept as typed.
    if (d.kind == PromptKind::Text && req.name == "Prompted") req.name = req.structure;
    req.crosshair_voxel = cursor;
    const auto [i, j, k] = cursor;
    // Origin plus index times spacing along each direction. With the origin at 0, axis-aligned
    // directions and 2 mm spacing, voxel (10, 0, 0) is the point (20, 0, 0). voxel_of_point
    // reverses this and must change along with it.
    req.crosshair_mm = {
        v.origin.x + i * v.spacing.x * v.row_dir.x + j * v.spacing.y * v.col_dir.x + k * v.spacing.z * v.normal.x,
        v.origin.y + i * v.spacing.x * v.row_dir.y + j * v.spacing.y * v.col_dir.y + k * v.spacing.z * v.normal.y,
        v.origin.z + i * v.spacing.x * v.row_dir.z + j * v.spacing.y * v.col_dir.z + k * v.spacing.z * v.normal.z};
    req.overlap = d.overlap;
    req.threshold = d.threshold;
    req.refine = d.refine;
    req.skip_search = d.skip_search;
    req.half_extent_mm = d.half_extent_mm;
    req.kind = d.kind;
    req.device = d.device;
    req.hub = d.hub;
    req.sizes = d.sizes;
    req.text_sizes = d.text_sizes;
    return req;
}

// Gathers everything the job needs on the calling side, then hands it over by move, so the job
// does not read the slots or the dialog. It does nothing when a job is already running, the dialog
// is missing or the workspace has no volume.
void start_segvol(const auto_tools::Tooling& ctx) {
    auto_tools::AutoTools& t = ctx.auto_tools;
    if (ctx.model.jobs[auto_tools::kSegvolJob] || !t.segvol) return;
    const SegVolDialog& d = *t.segvol;
    const int ws = d.workspace;
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.study || !s.study->volume) return;
    std::shared_ptr<const volume::Volume> volume = s.study->volume;
    // Records what is on display now, so on_segvol_done can tell whether the result still belongs
    // to it.
    PhaseInfo shown = PhaseInfo::displayed(*s.study);
    SegVolRequest req =
        segvol_request(d, *volume, s.cursor,
                       text::lossy_utf8(seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::SegVol)));
    std::optional<std::pair<std::string, std::vector<seg_engines::PhaseInput>>> phases;
    // Comes before settings are saved and the job is started, so a group that cannot be resolved
    // leaves only its status message.
    if (!seg_engines::resolve_phases(ctx.model.slots, ctx.model.status, ws, d.tool_output.every_phase, phases)) return;
    ctx.persist_settings();
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Preparing the volume");
    // Set before the job starts, because the form compares it with its own workspace to decide
    // where to show progress.
    t.segvol_job_workspace = ws;
    ctx.model.jobs.start(
        auto_tools::kSegvolJob, ws,
        [ws, volume = std::move(volume), shown = std::move(shown), req = std::move(req),
         phases = std::move(phases)](progress::Progress& p) mutable {
            if (phases) {
                auto tool = [&](const volume::Volume& pv, progress::Progress& pr) {
                    SegVolRequest here = req;
                    // The voxel index belongs to the displayed grid, so each phase works out its
                    // own from the shared point. A point 20 mm along an axis is index 10 at 2 mm
                    // spacing but 8 at 2.5 mm. `req` itself stays unchanged for the next phase.
                    here.crosshair_voxel = voxel_of_point(pv, req.crosshair_mm);
                    // The phase volume lives for the step only; the run needs shared ownership.
                    std::shared_ptr<const volume::Volume> view(std::shared_ptr<const volume::Volume>{}, &pv);
                    // `view` points at the phase volume without owning it, which holds only
                    // because run_segvol finishes before run_on_phases releases that volume.
                    // Nothing reached from here may keep the pointer.
                    return run_segvol(view, here, pr);
                };
                return SegVolDone{
                    ws, seg_engines::run_on_phases<SegVolResult>(phases->first, std::move(phases->second), p, tool)};
            }
            auto r = run_segvol(volume, req, p);
            if (!r) return SegVolDone{ws, std::unexpected(std::move(r.error()))};
            // A single run is wrapped as a list of one, so that both kinds of run reach
            // on_segvol_done in the same form.
            auto_tools::PhaseResults<SegVolResult> list;
            list.emplace_back(std::move(shown), std::move(*r));
            return SegVolDone{ws, std::move(list)};
        },
        progress);
}

// Files a finished run. A failure is reported first; after that, a missing dialog or an empty list
// ends it quietly. A result without a group goes to the displayed series if that is still the one
// it was computed on, while a group's results go to their own phases through land_on_phases.
void on_segvol_done(const auto_tools::Tooling& ctx, SegVolDone done) {
    auto_tools::AutoTools& t = ctx.auto_tools;
    if (!done.result) {
        report_failure(kJob, done.result.error(), ctx.model.status);
        return;
    }
    if (!t.segvol) return;
    // Read when the run ends, so a change of output or target set made during the run applies to
    // its result.
    const seg_engines::ToolOutput out = t.segvol->tool_output;
    auto& list = *done.result;
    if (list.empty()) return;
    // The run's own warnings (a GPU pass that fell back to the CPU) reach the user and stderr,
    // each sentence once, whatever became of the masks.
    std::vector<std::string> warnings;
    for (const auto& [info, r] : list)
        for (const auto& w : r.warnings)
            if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
    if (!warnings.empty()) {
        std::string text;
        for (const auto& w : warnings) {
            std::fputs(fmt::format("quorvia: {}: {}\n", kJob, w).c_str(), stderr);
            text += (text.empty() ? "" : "\n") + w;
        }
        ctx.model.notice = fmt::format("{}: {}", kJob, text);
    }
    const int ws = done.ws;
    // run_on_phases sets the group on each of its results, so a first entry without one marks a
    // run on the displayed volume.
    if (!list.front().first.group) {
        const auto& [info, r] = list.front();
        const StudySlot& s = ctx.model.slots[at(ws)];
        // The mask is a plain voxel array that fits only the grid it was made on. If another
        // series, size or frame of reference is now displayed, the result is discarded instead of
        // being laid over the wrong image.
        if (!s.study || !s.has_volume() || !seg_engines::still_displays(*s.study, info) ||
            r.dims != s.study->volume->dims || r.frame_of_reference != s.study->volume->frame_of_reference_uid) {
            ctx.model.status = discarded_text(kJob);
            return;
        }
        if (r.voxels == 0) {
            ctx.model.status = "The prompt produced an empty mask. Try a larger box or a different prompt.";
            return;
        }
        // Taken only once the result is known to be current and not empty, so a discarded or empty
        // run does not use up a colour.
        const auto colour = take_colour(t.auto_color_index);
        std::vector<segmentation::Segmentation> segs;
        segs.push_back(segment_of(r, colour));
        // When nothing was filed, the previous outcome line is left as it is.
        if (editor::land_masks(ctx.editing, ws, out, "ORGAN", kJob, std::move(segs)) == 0) return;
        const StudySlot& now = ctx.model.slots[at(ws)];
        // The fallback of 1 mm³ applies if the volume is gone after landing. Normally 50,000
        // voxels of 1 × 1 × 2 mm make 100,000 mm³, and the division by 1000 shows 100.00 cm³.
        double voxel_mm3 = 1.0;
        if (now.study && now.study->volume) {
            const auto sp = now.study->volume->spacing;
            voxel_mm3 = sp.x * sp.y * sp.z;
        }
        if (t.segvol)
            t.segvol->outcome =
                fmt::format("✔ {}: {} voxels ({:.2f} cm³) in {:.1f} s on {} - {} refinement window(s), coarse pass {}",
                            r.name, r.voxels, static_cast<double>(r.voxels) * voxel_mm3 / 1000.0, r.seconds,
                            r.device_label, r.windows, r.coarse_ran ? "ran" : "skipped");
        return;
    }
    // One colour is taken for the whole group, before landing, so the structure looks the same on
    // each phase.
    const auto colour = take_colour(t.auto_color_index);
    const std::string line =
        seg_engines::land_on_phases(ctx, ws, list, out.output, "ORGAN", "the prompt produced an empty mask",
                                    [&](const auto& r) { return segment_of(r, colour); });
    // An empty line means no phase was reached, and the earlier outcome stays on the form. The
    // dialog is tested again before it is written to, since landing ran in between.
    if (!line.empty() && t.segvol) t.segvol->outcome = line;
}

}  // namespace qrv::app::prompt_seg
