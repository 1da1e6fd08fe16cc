// The body contour form, its run over the displayed series or every phase, and its landing.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/phase_landing.hpp"
#include "app/autotools/phases.hpp"
#include "app/playback/play.hpp"
#include "app/playback/sections_internal.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/tool_rows.hpp"
#include "base/text.hpp"

namespace qrv::app::auto_tools {

using seg_engines::PhaseInfo;

namespace {

// Clamps the workspace number to a valid index, so the lookups below can't leave the slot array. A
// number out of range reads the nearest slot instead of failing.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Gives the modality of the active series in capitals, "ct" as "CT", so that body_section can
// compare it as plain text. No study or an active index past the series list gives an empty
// string, which also counts as a modality there.
std::string upper_modality(const auto_tools::ToolingView& ctx, int ws) {
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.study || s.study->active_series >= s.study->series.size()) return {};
    std::string m = s.study->series[s.study->active_series].modality;
    // The characters pass through unsigned char because std::toupper is undefined for negative
    // values, which a plain char can hold for bytes outside ASCII.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return m;
}

// Replaces the whole option set with the defaults of a modality, name included, so a caller that
// wants to keep the name must save it first. The modality is stored last as the mark by which
// body_section notices a later change.
void reset_to(BodyDialog& d, const std::string& modality) {
    d.options = bodymask::default_options(modality);
    // The number is an index into kBodyModels: MR starts with entry 2, "body_mr", and everything
    // else with entry 0, "body_6mm".
    d.options.model = bodymask::is_mr(modality) ? 2 : 0;
    d.last_fraction = 0.12f;
    d.modality = modality;
}

// Both arrays are indexed by `options.model` and have to keep the same order and length: the first
// holds the ids looked up among the model specs, the second the text shown in the list.
constexpr const char* kBodyModels[] = {"body_6mm", "body_1_5mm", "body_mr"};
constexpr const char* kBodyModelText[] = {"CT 6 mm (fast)", "CT 1.5 mm", "MR"};

// Turns the result's mask into a segment by picking out the voxels with label 1. Both the single
// landing and the phase landing go through here, so name and colour are the same on either path.
segmentation::Segmentation body_segment(const bodymask::BodyResult& r) {
    return segmentation::Segmentation::from_label_map(r.name, {230, 230, 220}, r.dims, r.mask, 1);
}

// Edits the threshold rule in place, with controls that depend on which alternative the variant
// holds. A Fixed rule gets one slider and returns; for the other two the row reads the values into
// locals, lets the widgets change them and writes a whole new rule back.
void foreground_row(BodyDialog& d) {
    auto& rule = d.options.rule;
    if (auto* f = std::get_if<bodymask::Fixed>(&rule)) {
        ImGui::TextUnformatted("Tissue above:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(200.0f);
        ImGui::SliderFloat("##body_hu", &f->hu, -900.0f, 200.0f, "%.0f HU", ImGuiSliderFlags_AlwaysClamp);
        widgets::tip(
            "−300 HU sits in the gap between air and fat. The skin edge moves about half a millimetre per 100 HU "
            "through the partial-volume ramp, so this is the one number worth agreeing on with your planning system.");
        return;
    }
    const bool otsu = std::holds_alternative<bodymask::Otsu>(rule);
    // Whatever is neither Fixed nor Otsu is taken to be Percentile here. A fourth alternative in
    // the variant would make std::get throw, so it needs its own branch before this point.
    double sigma = otsu ? std::get<bodymask::Otsu>(rule).sigma_mm : std::get<bodymask::Percentile>(rule).sigma_mm;
    // Otsu has no fraction of its own, so the slider shows the remembered one. With 0.20 set,
    // switching to Otsu and back brings 0.20 back and not the starting 0.12.
    float fraction = otsu ? d.last_fraction : std::get<bodymask::Percentile>(rule).fraction;
    bool use_otsu = otsu;
    ImGui::TextUnformatted("Tissue above:");
    ImGui::SameLine();
    if (ImGui::RadioButton("a fraction of the signal", !use_otsu)) use_otsu = false;
    widgets::tip(
        "A low fraction of the 99th percentile. Robust, because the boundary being looked for is the largest step in "
        "the image.");
    ImGui::SameLine();
    if (ImGui::RadioButton("Otsu", use_otsu)) use_otsu = true;
    widgets::tip(
        "No constant to pick, but Otsu splits bright from dark rather than tissue from air, so it runs high on "
        "fat-suppressed series.");
    // Tests the rule as it was when the row began, not `use_otsu`, which the radio buttons may
    // just have changed. As `otsu` is constant, BeginDisabled and EndDisabled stay paired.
    if (otsu) ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(160.0f);
    ImGui::SliderFloat("##body_fraction", &fraction, 0.02f, 0.6f, "× p99  %.2f", ImGuiSliderFlags_AlwaysClamp);
    if (otsu) ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextUnformatted("bias blur:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f);
    ImGui::DragScalar("##body_blur", ImGuiDataType_Double, &sigma, 1.0f, nullptr, nullptr, "%.0f mm");
    // The drag widget above is given no limits, so the range of 0 to 200 mm is enforced here,
    // before the value goes into the rule.
    sigma = std::clamp(sigma, 0.0, 200.0);
    widgets::tip(
        "The receive coils shade the image, so one threshold cannot hold across it. Dividing by the image blurred far "
        "beyond any anatomy flattens the shading and leaves every edge intact.");
    d.last_fraction = fraction;
    // The rule is rebuilt in every frame, even with nothing clicked. The blur carries over between
    // the two alternatives, while the fraction survives under Otsu through `last_fraction` alone.
    if (use_otsu)
        rule = bodymask::Otsu{sigma};
    else
        rule = bodymask::Percentile{fraction, sigma};
}

// Draws a labelled number field. `id` must begin with "##", which keeps it off the screen in
// ImGui; `id + 2` skips those two characters, so "##body_shell" is recorded as
// "auto_tools/body/body_shell".
void drag(const char* label, const char* id, double& v, double lo, double hi, float speed, const char* fmt_,
          std::string_view tip) {
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120.0f);
    widgets::drag_double(id, v, speed, lo, hi, fmt_, ImGuiSliderFlags_AlwaysClamp,
                         fmt::format("auto_tools/body/{}", id + 2));
    // Clamping again after the widget also brings a value into range that was outside it before
    // and that the user didn't touch.
    v = std::clamp(v, lo, hi);
    if (!tip.empty()) widgets::tip(tip);
}

// A labelled slider on a value in millimetres, kept inside its range; the hover text covers the
// label and the slider, and `id` names the slider's rectangle for scripted clicks.
void slider(const char* label, const char* id, double& v, double lo, double hi, const char* fmt_,
            std::string_view tip) {
    ImGui::TextUnformatted(label);
    widgets::tip(tip);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(widgets::pt(120.0f));
    widgets::slider_double(id, v, lo, hi, fmt_, ImGuiSliderFlags_AlwaysClamp,
                           fmt::format("auto_tools/body/{}", id + 2));
    // Holds for values that arrive from the defaults as well as for those set with the slider, so
    // what the run receives lies between `lo` and `hi` once the row has been drawn.
    v = std::clamp(v, lo, hi);
    widgets::tip(tip);
}

// Label and id are joined into one ImGui string, of which the part before "##" is shown. As in the
// rows above, `id` has to start with those two characters for the rectangle name to come out
// right.
void check(const char* label, const char* id, bool& v, std::string_view tip) {
    widgets::checkbox(fmt::format("{}{}", label, id), v, fmt::format("auto_tools/body/{}", id + 2));
    widgets::tip(tip);
}

}  // namespace

// Draws the body form and keeps its state in `t.body`. The run and folder clicks are gathered in
// flags and acted on after the last widget, so the form isn't changed by them halfway through
// drawing.
void body_section(const auto_tools::Tooling& ctx) {
    const widgets::RectScope rects(ctx.item_rects);
    AutoTools& t = ctx.auto_tools;
    const int sw = t.seg_workspace;
    if (ctx.model.slots[at(sw)].has_volume()) {
        // Created on the first workspace with a volume, with segments and structures both as
        // output. The defaults depend on the modality, so reset_to has to run before the options
        // are first shown.
        if (!t.body) {
            t.body.emplace();
            t.body->workspace = sw;
            t.body->tool_output.output = seg_engines::kBoth;
            const StudySlot& s = ctx.model.slots[at(sw)];
            // An empty list is skipped because size() - 1 would wrap around. Otherwise the current
            // set is used, held to the last one: `set` at 4 with three sets gives 2.
            if (!s.study->structure_sets.empty())
                t.body->tool_output.target_set = std::min(s.set, s.study->structure_sets.size() - 1);
            reset_to(*t.body, upper_modality(ctx, sw));
        } else if (!ctx.model.jobs[kBodyJob]) {
            // While a body job runs, the form stays with the workspace of that job, so the
            // progress row further down remains visible even if the selector has moved.
            t.body->workspace = sw;
        }
    }
    if (!t.body) return;
    BodyDialog& d = *t.body;
    const std::string modality = upper_modality(ctx, d.workspace);
    // A change of modality makes the old threshold and model unsuitable, so the options go back to
    // the defaults: from CT to MR the model index goes from 0 to 2. Tuned values are lost, the
    // name is kept, and a running job postpones the reset.
    if (modality != d.modality && !ctx.model.jobs[kBodyJob]) {
        const auto keep_name = d.options.name;
        reset_to(d, modality);
        d.options.name = keep_name;
    }
    auto& o = d.options;
    // Read once before the radio buttons. A click on the other method changes `o.method` at once,
    // but the rest of the form keeps to the old layout until the next frame.
    const bool net = o.method == bodymask::Method::ModelAssisted;
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::TotalSegmentator);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(
        "Finds the patient's outer surface and leaves the couch, the chair and the immobilisation outside it - the "
        "EXTERNAL structure everything downstream starts from.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    ImGui::TextUnformatted("Method:");
    if (ImGui::RadioButton("Classical (threshold + morphology)", !net)) o.method = bodymask::Method::Classical;
    widgets::tip(
        "Threshold and morphology only. Nothing to download, a few seconds, and the same answer every time. "
        "Equipment is found by being thin and repeating slice after slice.");
    if (ImGui::RadioButton("Model-assisted (TotalSegmentator body)", net)) o.method = bodymask::Method::ModelAssisted;
    widgets::tip(
        "A body-outline network decides what is patient, the threshold still places the skin. Slower and needs a "
        "one-off download, but it is the only thing that removes a mask or a couch touching the skin with no gap.");
    ImGui::Separator();
    foreground_row(d);
    if (net) {
        ImGui::TextUnformatted("Model:");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(150.0f);
        // Limits the index to the last entry so that the two arrays can't be read past their end;
        // `o.model` itself is left as it is.
        const std::size_t m = std::min<std::size_t>(o.model, 2);
        if (ImGui::BeginCombo("##body_model", kBodyModelText[m])) {
            for (std::uint8_t i = 0; i < 3; ++i)
                if (ImGui::Selectable(kBodyModelText[i], m == i)) o.model = i;
            ImGui::EndCombo();
        }
        ImGui::SameLine();
        const auto specs = autoseg::weights::all_specs();
        // The spec is found by id to learn its size and whether it is cached. If no spec carries
        // the id, the iterator equals end() and must not be dereferenced, hence the test in both
        // places below; the size then reads 0 MB.
        const auto spec = std::find_if(specs.begin(), specs.end(),
                                       [&](const autoseg::ModelSpec& s) { return s.id == kBodyModels[m]; });
        if (spec != specs.end() && autoseg::weights::is_cached(*spec, folder))
            widgets::weak_text("cached ✔");
        else
            widgets::weak_text(
                fmt::format("{} MB to download once", spec != specs.end() ? spec->size_bytes / 1'000'000 : 0));
        const bool fixed = std::holds_alternative<bodymask::Fixed>(o.rule);
        // The kind of rule stands in for the modality: a Fixed threshold in HU goes with the CT
        // models 0 and 1, the other rules with model 2. A Fixed rule with model 2 shows the
        // warning, and so does Otsu with model 0. It warns without blocking the run.
        if ((!fixed && o.model != 2) || (fixed && o.model == 2))
            ImGui::TextColored(sections::amber(), "The chosen model was trained on the other modality.");
    }
    ImGui::TextUnformatted("Name:");
    ImGui::SameLine();
    windows::detail::input_text("##body_name", d.name, "", 140.0f);
    std::optional<std::pair<std::string, std::size_t>> group;
    // Uses the form's own workspace and not the selector's, so during a run the scope row
    // describes the group of the workspace the form is bound to.
    if (const auto list = play::fourd_phases(ctx.model.slots, d.workspace))
        group = std::pair{list->group, list->indices.size()};
    seg_engines::scope_row(d.tool_output.every_phase, group);
    seg_engines::output_rows(d.tool_output, seg_engines::structure_set_labels(ctx.model.slots, d.workspace),
                             d.tool_output.every_phase, "Body");
    ImGui::Separator();
    bool folder_clicked = false;
    const bool options_open = widgets::collapsing_header("Options##body", 0, "auto_tools/body/options");
    if (options_open) {
        slider("Smallest body detail:", "##body_detail", o.detail_mm, 0.0, 20.0, "%.1f mm",
               "The opening that decides what is solid enough to be a body. Anything thicker than twice this keeps "
               "its exact surface; anything thinner is left to the thin-anatomy step below.");
        check("Remove equipment that repeats slice after slice", "##body_equipment", o.remove_equipment,
              "A couch, a backrest, a seat pan and an arm rest are surfaces swept along one axis, so their footprint "
              "repeats. An ear or a finger never does.");
        // Greys out the three equipment fields. The checkbox comes before both tests of the flag
        // and nothing between them changes it, so BeginDisabled is matched by EndDisabled even in
        // the frame of a click.
        if (!o.remove_equipment) ImGui::BeginDisabled();
        drag("    shells up to:", "##body_shell", o.shell_mm, 0.5, 10.0, 0.1f, "%.1f mm",
             "Half the thickness a shell may have to count as equipment. A couch skin is one or two millimetres of "
             "carbon, a mask two or three; the thinnest tissue you would miss is a good deal thicker. Raising this is "
             "how you start deleting patients.");
        drag("    repeating over:", "##body_repeat", o.repeat_mm, 20.0, 600.0, 1.0f, "%.0f mm", "");
        ImGui::SameLine();
        drag("in at least", "##body_repeat_f", o.repeat_fraction, 0.5, 1.0, 0.01f, "%.2f", "");
        ImGui::SameLine();
        ImGui::TextUnformatted("of its slices");
        if (!o.remove_equipment) ImGui::EndDisabled();
        drag("Smallest body part:", "##body_part", o.min_part_cm3, 1.0, 5000.0, 1.0f, "%.0f cm³",
             "Kept as a volume, not as 'the largest object', so a leg scan comes out as two bodies rather than one.");
        check("Keep thin anatomy (skin, ears, fingers)", "##body_thin", o.keep_thin,
              "What the opening shaved off the body's own surface is always given back. What stands clear of it - an "
              "ear, a nose, a fingertip - is given back if it is small enough; a pad, a blanket or a bolus is not.");
        if (!o.keep_thin) ImGui::BeginDisabled();
        drag("    standing clear, up to:", "##body_clear", o.clear_mm, 10.0, 400.0, 1.0f, "%.0f mm", "");
        ImGui::SameLine();
        ImGui::TextUnformatted("across");
        if (!o.keep_thin) ImGui::EndDisabled();
        check("Solid body (fill lungs and gas)", "##body_solid", o.solid,
              "Lungs and bowel gas belong inside the body. Unticked gives the tissue shell the threshold sees "
              "instead, cavities open.");
        slider("Surface smoothing:", "##body_smooth", o.smooth_mm, 0.0, 10.0, "%.1f mm",
               "A closing applied last, to take the staircase off the contour.");
        // The margin, device and folder matter to the network alone, so the classical method hides
        // them. Their values stay in the options and reappear when the method is changed back.
        if (net) {
            ImGui::Separator();
            slider("Network margin:", "##body_margin", o.grow_mm, 0.0, 20.0, "%.1f mm",
                   "How far the network's answer is grown before it is used as a mask. It is planned at 6 mm or 1.5 "
                   "mm, so it needs room not to clip the skin the threshold found.");
            seg_engines::device_row(o.device);
            folder_clicked = seg_engines::models_dir_row(ctx.models_dir_text, models::Engine::TotalSegmentator);
        }
    }
    ImGui::Separator();
    seg_engines::licence_line(net ? "Weights: TotalSegmentator 'total' task (Apache-2.0), downloaded once from the "
                                    "official GitHub release."
                                  : "No weights and no network: thresholding and morphology, computed here.",
                              false);
    ImGui::Separator();
    bool run = false;
    // Progress is shown for a job that belongs to this form's workspace. Otherwise the button
    // appears and is always enabled; start_body itself refuses to start a second body job.
    if (ctx.model.jobs[kBodyJob] && t.body_job_workspace == d.workspace) {
        widgets::job_progress(ctx.job_cancels, auto_tools::kBodyKind, *ctx.model.jobs[kBodyJob]->progress);
    } else {
        run = widgets::enabled_tip_button(true, "▶ Contour",
                                          d.tool_output.every_phase
                                              ? "Find the patient surface on every phase of the group"
                                              : "Find the patient surface in the displayed series",
                                          "auto_tools/body/run");
    }
    if (d.outcome) {
        ImGui::Separator();
        widgets::weak_text(*d.outcome);
    }
    if (folder_clicked)
        auto_tools::choose(ctx, "Model folder", pick::Ask{pick::Ask::Folder{}},
                           [](const auto_tools::Tooling& t, std::vector<std::filesystem::path> p) {
                               if (!p.empty()) t.models_dir_text = text::lossy_utf8(p.back());
                           });
    if (run) start_body(ctx);
}

// Takes a snapshot of the form and the slot and starts the job from it. Each check that can fail
// comes before the settings are saved, so a refused start leaves no trace beyond a status message.
void start_body(const auto_tools::Tooling& ctx) {
    AutoTools& t = ctx.auto_tools;
    if (ctx.model.jobs[kBodyJob] || !t.body) return;
    const BodyDialog& d = *t.body;
    const int ws = d.workspace;
    const StudySlot& s = ctx.model.slots[at(ws)];
    if (!s.study) return;
    std::shared_ptr<const volume::Volume> volume = s.study->volume;
    PhaseInfo shown = PhaseInfo::displayed(*s.study);
    bodymask::BodyOptions options = d.options;
    const std::string name(text::trim(d.name));
    // The name typed in the form overrides the one in the options. Spaces around it are trimmed: "
    // Skin " becomes "Skin", and a field of nothing but spaces becomes "BODY".
    options.name = name.empty() ? std::string("BODY") : name;
    const auto folder = seg_engines::engine_models_dir(ctx.models_dir_text, models::Engine::TotalSegmentator);
    std::optional<std::pair<std::string, std::vector<seg_engines::PhaseInput>>> phases;
    if (d.tool_output.every_phase) {
        // The phases are resolved here and not in the job, because this reads the slots; the job
        // then works on its own inputs. A failure goes to the status line and no job is started.
        auto in = seg_engines::phase_inputs(ctx.model.slots, ws);
        if (!in) {
            ctx.model.status = fmt::format("{:#}", in.error());
            return;
        }
        phases = std::move(*in);
    }
    ctx.persist_settings();
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Preparing");
    t.body_job_workspace = ws;
    // Everything is captured by value, with the shared pointer keeping the volume alive, so edits
    // to the form during the run don't reach it. `tool` holds references to these captures, which
    // is fine because it is used only inside this call.
    ctx.model.jobs.start(
        kBodyJob, ws,
        [ws, volume = std::move(volume), shown = std::move(shown), options = std::move(options), folder,
         phases = std::move(phases)](progress::Progress& p) mutable {
            auto tool = [&](const volume::Volume& v, progress::Progress& pr) {
                return bodymask::contour_body_with_models(v, options, folder, pr);
            };
            if (phases)
                return BodyDone{ws, seg_engines::run_on_phases<bodymask::BodyResult>(
                                        phases->first, std::move(phases->second), p, tool)};
            auto r = tool(*volume, p);
            if (!r) return BodyDone{ws, std::unexpected(std::move(r.error()))};
            // One result becomes a list with one entry, so on_body_done receives the same type
            // from both kinds of run.
            PhaseResults<bodymask::BodyResult> list;
            list.emplace_back(std::move(shown), std::move(*r));
            return BodyDone{ws, std::move(list)};
        },
        progress);
}

// Files the result directly, without a window for choosing. An entry without a group is checked
// against the displayed series and lands there; entries with a group are left to land_on_phases.
// The summary is stored in the form's `outcome`.
void on_body_done(const auto_tools::Tooling& ctx, BodyDone done) {
    AutoTools& t = ctx.auto_tools;
    if (!done.result) {
        if (!is_cancellation(done.result.error()))
            ctx.model.status = fmt::format("{} failed: {:#}", "Body contour", done.result.error());
        return;
    }
    if (!t.body) return;
    // Read when the job ends, so the target and kind in force are those the form has now. Copied,
    // so that the filing below doesn't depend on the form.
    const seg_engines::ToolOutput out = t.body->tool_output;
    auto& list = *done.result;
    if (list.empty()) return;
    const int ws = done.ws;
    if (!list.front().first.group) {
        const auto& [info, r] = list.front();
        const StudySlot& s = ctx.model.slots[at(ws)];
        // Besides the series, the mask's dimensions must equal those of the grid it was made for,
        // since the segment is built from the mask with the result's own dimensions.
        if (!s.study || !seg_engines::still_displays(*s.study, info) || r.dims != info.grid.dims) {
            ctx.model.status =
                fmt::format("{} finished, but the workspace changed while it was running - the result was discarded.",
                            "Body contour");
            return;
        }
        if (r.voxels == 0) {
            ctx.model.status = "The body contour came out empty - lower the threshold, or reduce the opening radius.";
            return;
        }
        const auto sp = s.study->volume->spacing;
        // The volume of one voxel turns counts into cm³ after division by 1000. Spacing of 1 × 1 ×
        // 3 mm gives 3 mm³, so 50,000 voxels left out are reported as 150.00 cm³.
        const double voxel_mm3 = sp.x * sp.y * sp.z;
        std::vector<segmentation::Segmentation> segs;
        segs.push_back(body_segment(r));
        // Zero means that nothing was filed, so the function stops before writing a success line
        // and the previous outcome stays.
        if (editor::land_masks(ctx.editing, ws, out, "EXTERNAL", "Body", std::move(segs)) == 0) return;
        std::string pieces;
        // Separate volumes are listed from two pieces on, since for one piece the total already
        // says it. Volumes of 6000 and 5500.5 give ", 2 separate bodies (6000.00 + 5500.50) cm³".
        if (r.pieces.size() >= 2) {
            std::string vols;
            for (const auto& p : r.pieces) vols += (vols.empty() ? "" : " + ") + fmt::format("{:.2f}", p.volume_cm3);
            pieces = fmt::format(", {} separate bodies ({}) cm³", r.pieces.size(), vols);
        }
        const std::string device = r.device_label.empty() ? std::string() : fmt::format(" on {}", r.device_label);
        const std::string thin = r.thin_kept_voxels == 0
                                     ? std::string()
                                     : fmt::format(", {:.2f} cm³ of thin anatomy kept",
                                                   static_cast<double>(r.thin_kept_voxels) * voxel_mm3 / 1000.0);
        if (t.body)
            t.body->outcome = fmt::format(
                "✔ {}: {:.2f} cm³{} in {:.1f} s{} - {:.2f} cm³ of couch, chair, immobilisation and stray objects left "
                "out{}",
                r.name, r.volume_cm3, pieces, r.seconds, device,
                static_cast<double>(r.left_out_voxels) * voxel_mm3 / 1000.0, thin);
        return;
    }
    // Each phase's result passes through the same body_segment as a single one. The text for an
    // empty contour is handed over because the r.voxels test above covers the single result alone.
    const std::string line =
        seg_engines::land_on_phases(ctx, ws, list, out.output, "EXTERNAL", "the body contour came out empty",
                                    [](const auto& r) { return body_segment(r); });
    // An empty line leaves the earlier outcome standing instead of blanking it.
    if (!line.empty() && t.body) t.body->outcome = line;
}

}  // namespace qrv::app::auto_tools
