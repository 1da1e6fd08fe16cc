/*
 * Draws the image registration panel with immediate-mode ImGui rows and carries out what the user
 * asks for there. On a frame, `registration_section` first drops a fixed group that is no longer
 * offered, then draws a hint, the progress of a running registration, or the setup rows followed
 * by the group, held and active results. Settings such as the method or the picks go straight into
 * the state behind `RegCtx`; actions are noted in a `RegRequests` and run by `apply_reg_requests`
 * after drawing. That order matters, because the rows hold references to results and landmark
 * pairs which the actions may delete.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/reg/choices.hpp"
#include "app/reg/external.hpp"
#include "app/reg/field_sample.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/matrix_editor.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/report_ui.hpp"
#include "app/reg/run.hpp"
#include "app/reg/scoring.hpp"
#include "app/reg/sections.hpp"
#include "app/reg/sections_internal.hpp"
#include "app/reg/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/widgets/flow.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/section_header.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "registration/rbf_warp.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app::reg {

using registration::RegMethod;
using windows::detail::note;

namespace {

// Shown for a pick that matches none of the offered images.
constexpr const char* kNoPick = "(none)";

// One line of the method combo: `entry` is the label in the list, `hover` the paragraph printed
// under the combo once the method is chosen.
struct MethodEntry {
    const char* entry;
    const char* hover;
};
// Indexed by the numeric value of `RegMethod` and cast back from the picked row, so the order here
// must follow the order of the enumerators. Swapping two rows would label one engine and start
// another.
constexpr std::array<MethodEntry, 4> kMethods{{
    {"Rigid (elastix)",
     "6-DOF Euler transform about the fixed-image centre. Stochastic sampling and the ASGD optimizer - seconds, and "
     "tolerant of a poor starting alignment."},
    {"B-spline (elastix)",
     "Rigid pre-alignment, then a cubic B-spline free-form deformation, both optimized by ASGD on random samples. "
     "Fast; the displacement inside uniform regions is interpolated from the lattice."},
    {"B-spline (plastimatch)",
     "Centre-of-gravity alignment, then a B-spline deformation optimized over every eligible voxel with the exact "
     "analytic gradient and a bending-energy penalty (L-BFGS). Deterministic and smoother than the stochastic engine, "
     "and the only one with mutual information - so also the CT-MR option. Slower."},
    {"Landmarks (plastimatch)",
     "A deformation interpolating the landmark pairs you place - thin-plate spline, Gaussian or Wendland kernel. "
     "Image intensities are not used at all, so it works across modalities and where an intensity metric has nothing "
     "to lock onto."},
}};

// A 4D group offered as a fixed target. Workspace and group index identify it together, since a
// group index counts within the study of one workspace; `label` is for display alone.
struct GroupTargetEntry {
    int ws = 0;
    std::size_t group = 0;
    std::string label;
};

// Whatever theme is not the light one counts as dark, so a further theme would get the dark
// colours until this test is extended.
bool dark(const RegCtx& ctx) { return ctx.theme != settings::Theme::Light; }

// Gives the row of a method in `kMethods`. The result may lie past the end for a method that has
// no row, which is why `method_rows` checks it against the table size before indexing.
std::size_t method_index(RegMethod m) { return static_cast<std::size_t>(m); }

// `id` must begin with "##": ImGui hides such a label, and `id + 2` skips the two characters to
// build the item name, so "##Margin" becomes "reg/Margin". AlwaysClamp matters because ImGui lets
// a user type a number into a drag field, and without the flag a typed value could leave the range
// from `lo` to `hi`.
bool drag_uint(const char* id, unsigned& v, float speed, unsigned lo, unsigned hi) {
    ImGui::SetNextItemWidth(140.0f);
    return widgets::drag_uint(id, v, speed, lo, hi, "%u", ImGuiSliderFlags_AlwaysClamp, fmt::format("reg/{}", id + 2));
}

// The counterpart of `drag_uint` for doubles, with the same "##" rule for `id`. The format text
// sets what is displayed, so "%.0f mm" shows whole millimetres.
bool drag_double(const char* id, double& v, float speed, double lo, double hi, const char* fmt_text) {
    ImGui::SetNextItemWidth(140.0f);
    return widgets::drag_double(id, v, speed, lo, hi, fmt_text, ImGuiSliderFlags_AlwaysClamp,
                                fmt::format("reg/{}", id + 2));
}

const char* kernel_label(registration::landmark::LandmarkKernel k) {
    switch (k) {
        case registration::landmark::LandmarkKernel::ThinPlate: return "Thin-plate spline";
        case registration::landmark::LandmarkKernel::Gaussian: return "Gaussian RBF";
        case registration::landmark::LandmarkKernel::Wendland: return "Wendland RBF";
    }
    // Reached when `k` holds none of the listed enumerators. The switch has no default case, which
    // lets a compiler warn when a new kernel is left out here.
    return "";
}
const char* kernel_hover(registration::landmark::LandmarkKernel k) {
    switch (k) {
        case registration::landmark::LandmarkKernel::ThinPlate:
            return "φ(r) = r with an affine term: the classic minimum-bending-energy warp. Global - every landmark "
                   "influences the whole volume - and it reproduces a global shift or rotation exactly. Needs at least "
                   "four landmarks that are not coplanar.";
        case registration::landmark::LandmarkKernel::Gaussian:
            return "φ(r) = exp(−r²/2R²). Smooth and global, but the displacement decays with distance, so anatomy far "
                   "from every landmark is left almost alone. The radius sets how far a landmark reaches.";
        case registration::landmark::LandmarkKernel::Wendland:
            return "φ(r) = (1 − r/R)⁴(4r/R + 1), exactly zero beyond the radius: a strictly local correction. Nothing "
                   "outside the radius of some landmark moves at all, which is what a local fix-up of one structure "
                   "should do.";
    }
    return "";
}

// Keeps the group entries of the propagation choices and drops the other kinds of target, so a
// group carries the same label here as in the propagation choices.
std::vector<GroupTargetEntry> group_targets(const RegCtx& ctx) {
    std::vector<GroupTargetEntry> out;
    for (const auto& [t, label] : propagate_group_choices(ctx))
        if (const auto* g = std::get_if<GroupTarget>(&t)) out.push_back({g->ws, g->group, label});
    return out;
}

// True as soon as one open workspace has a study with at least one 4D group. The panel uses it to
// stay available with a single workspace, where a group's phases can be registered without a
// second study.
bool study_has_group(const RegCtx& ctx) {
    for (int ws = 0; ws < kWorkspaces; ++ws)
        if (ctx.model.open[static_cast<std::size_t>(ws)])
            if (const auto* st = study_of(ctx.model.slots, ws); st && !st->fourd_groups.empty()) return true;
    return false;
}

// Answers 0 when the study is gone or the group index is out of range, so a stale choice switches
// the group run off instead of indexing past the end.
std::size_t phase_count(const RegCtx& ctx, int ws, std::size_t group) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st || group >= st->fourd_groups.size()) return 0;
    return st->fourd_groups[group].phase_members().size();
}

// A pick is a pair of indices that can outlive the study it was made in, so both the workspace and
// the series index are tested against what is loaded now.
bool pick_exists(const RegCtx& ctx, const RegPick& p) {
    const auto* st = study_of(ctx.model.slots, p.slot);
    return st && p.series < st->series.size();
}

// Patient millimetres of a workspace's cursor.
geometry::Vec3 cursor_mm(const RegCtx& ctx, int ws) {
    // The workspace must hold a study with a volume, as both are dereferenced here.
    // `apply_reg_requests` looks for the two studies before it asks for a position.
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    const auto& v = *s.study->volume;
    return v.grid().position(s.cursor[0], s.cursor[1], s.cursor[2]);
}

// The residuals of the active landmark warp when it was solved from as many pairs as there are now.
std::vector<double> known_residuals(const RegCtx& ctx) {
    // Every way out before the last line returns an empty list, which `landmark_rows` reads as no
    // residuals to print. A warp of another kind ends here too, because `get_if` then gives null.
    if (!ctx.model.registration || !ctx.model.registration->transform) return {};
    const auto* rbf = std::get_if<registration::landmark::RbfWarp>(&ctx.model.registration->transform->warp.kind);
    // Residuals are matched to pairs by index, so a differing count would put them beside the
    // wrong landmarks. After a warp solved from 6 pairs, adding a seventh hides all the residuals
    // until a new warp has 7 centres.
    if (!rbf || rbf->centres.size() != ctx.reg.landmarks.size()) return {};
    return rbf->residuals();
}

// Draws the settings the given method uses, each group of rows behind its own test. The method is
// a parameter and not read from `ctx.reg`, so a caller can show the rows of a method other than
// the one selected in this panel. The values themselves are shared: they are read from and written
// to `ctx.reg` whichever method is passed.
void param_rows_impl(const RegCtx& ctx, RegMethod method) {
    auto& m = ctx.reg;
    form::form("reg_params_form", [&](form::Form& f) {
        // The landmark method does not look at image intensities, so the pyramid, the iterations
        // and the threshold would have no effect on it. A method outside this list, such as
        // `Given`, gets none of these rows.
        const bool intensity = method == RegMethod::ElastixRigid || method == RegMethod::ElastixBSpline ||
                               method == RegMethod::PlastimatchBSpline;
        if (intensity) {
            f.name("Resolutions", "Pyramid levels, coarse to fine (elastix NumberOfResolutions)");
            drag_uint("##Resolutions", m.reg_levels, 0.1f, 1, 5);
            f.name("Iterations/level",
                   "The stochastic engine wants hundreds of cheap iterations; the dense one converges in tens of "
                   "expensive ones");
            drag_uint("##Iterations/level", m.reg_iterations, 10.0f, 10, 5000);
            f.name("Body threshold",
                   "Only fixed-image voxels above this drive the metric - a crude body mask that keeps air out of the "
                   "cost");
            ImGui::SetNextItemWidth(140.0f);
            widgets::drag_float("##Body threshold", m.reg_threshold_hu, 10.0f, -2000.0f, 2000.0f, "%.0f HU",
                                ImGuiSliderFlags_AlwaysClamp, "reg/Body threshold");
        }
        if (method == RegMethod::ElastixRigid || method == RegMethod::ElastixBSpline) {
            f.name("Samples/iter", "elastix NumberOfSpatialSamples, redrawn every iteration");
            drag_uint("##Samples/iter", m.reg_samples, 100.0f, 500, 50000);
        }
        if (method == RegMethod::PlastimatchBSpline) {
            f.name("Metric");
            // Draws one of two mutually exclusive chips. The highlight comes from comparing the
            // stored metric with the chip's value, so choosing one chip releases the other without
            // further bookkeeping.
            auto metric = [&](const char* label, registration::Metric value, const char* tip) {
                if (widgets::chip(label, m.reg_metric == value, fmt::format("reg/{}", label))) m.reg_metric = value;
                widgets::tip(tip);
            };
            metric("Mean squares", registration::Metric::MeanSquares,
                   "Mean squared HU difference. Right when the two images measure the same thing (CT-CT); "
                   "meaningless when they do not.");
            ImGui::SameLine();
            metric("Mutual information", registration::Metric::MutualInformation,
                   "Mattes mutual information over a 32 × 32 joint histogram with cubic B-spline Parzen windows. "
                   "Needs no intensity correspondence, so it is what CT-MR and CT-CBCT need. Slower and less sharply "
                   "peaked.");
            f.name("Regularization",
                   "plastimatch young_modulus: the weight of the bending-energy penalty on the control lattice. Higher "
                   "is smoother and less likely to fold; 0 turns it off.");
            // The front ends' weight for the metric until the user sets one.
            double weight =
                m.reg_regularization.value_or(registration::front_end_defaults(method, m.reg_metric).regularization);
            // The weight is stored only when the user changes it. Until then `reg_regularization`
            // stays empty, and the number shown follows the default of the current method and
            // metric; writing it back on each frame would freeze the default of the first metric
            // shown.
            if (drag_double("##Regularization", weight, 0.005f, 0.0, 2.0, "%.3f")) m.reg_regularization = weight;
        }
        if (method == RegMethod::ElastixBSpline || method == RegMethod::PlastimatchBSpline) {
            f.name("B-spline grid",
                   "Control-point spacing (elastix FinalGridSpacingInPhysicalUnits, plastimatch grid_spacing). Finer "
                   "resolves more detail and costs more.");
            drag_double("##B-spline grid", m.reg_grid_mm, 1.0f, 4.0, 128.0, "%.0f mm");
        }
        if (method == RegMethod::Landmarks) {
            using registration::landmark::LandmarkKernel;
            f.name("Kernel");
            // Order of the rows in the kernel combo. The index the combo returns is looked up in
            // this array, so the order may change without regard to the values of the enumerators.
            constexpr std::array<LandmarkKernel, 3> kernels{LandmarkKernel::ThinPlate, LandmarkKernel::Gaussian,
                                                            LandmarkKernel::Wendland};
            if (auto i = entry_combo(
                    "reg_kernel", kernel_label(m.landmark_kernel), 170.0f, kernels,
                    [&](std::size_t k) { return std::string(kernel_label(kernels[k])); },
                    [&](std::size_t k) { return kernels[k] == m.landmark_kernel; }))
                m.landmark_kernel = kernels[*i];
            // The description and the Reach row follow the kernel picked in this same frame.
            f.name("");
            widgets::push_visible_wrap();
            widgets::weak_text(kernel_hover(m.landmark_kernel));
            ImGui::PopTextWrapPos();
            // The thin-plate spline has no radius, so Reach is offered for the Gaussian and
            // Wendland kernels. The stored reach is left alone while hidden and comes back when
            // the user returns to one of them.
            if (m.landmark_kernel != LandmarkKernel::ThinPlate) {
                f.name("Reach");
                drag_double("##Reach", m.landmark_reach_mm, 1.0f, 2.0, 400.0, "%.0f mm");
            }
            f.name("Stiffness",
                   "0 passes exactly through every landmark. Larger values smooth the field instead - which is what "
                   "inconsistent pairs need.");
            drag_double("##Stiffness", m.landmark_stiffness, 0.01f, 0.0, 100.0, "%.2f");
        }
    });
}

// The display name of one side ("{letter} · {position}").
std::pair<std::string, std::string> sides(const RegCtx& ctx) {
    return ctx.model.registration->describe(ctx.model.slots);
}

// True when the series with this instance UID is the active one of the workspace and a volume is
// loaded there. Comparing UIDs instead of indices notices that another study has since been loaded
// into the same workspace, where the same index would name a different series.
bool side_on_display(const RegCtx& ctx, int ws, const std::string& uid) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st || !ctx.model.slots[static_cast<std::size_t>(ws)].has_volume()) return false;
    return st->active_series < st->series.size() && st->series[st->active_series].series_instance_uid == uid;
}

// Prints the figures computed for the active registration, then a table of displacement per
// structure and the Dice scores. Needs an active registration, as it is dereferenced at once.
// Scoring is only requested through `rq`; the scores appear in a later frame, once `r.dice` has
// been filled.
void analysis_rows(const RegCtx& ctx, RegRequests& rq) {
    const auto& r = *ctx.model.registration;
    const auto& a = r.outcome.analysis;
    const bool dk = dark(ctx);
    // The overlap is optional, so its line is left out when it was not measured, while the rigid
    // fit, displacement and Jacobian below are printed regardless.
    if (a.overlap) {
        widgets::text("Image overlap:");
        ImGui::SameLine();
        const auto c = dice_colour(a.overlap->dice_after, dk);
        ImGui::TextColored(widgets::colour(c), "Dice %.3f", a.overlap->dice_after);
        ImGui::SameLine();
        // Positive when the transform improved the overlap. From 0.812 before to 0.934 after, the
        // gain is 0.122 and the line reads "was 0.812  ▲ +0.122"; a gain of exactly zero also
        // takes the upward arrow.
        const double gain = a.overlap->dice_after - a.overlap->dice_before;
        widgets::weak_text(fmt::format("was {:.3f}  {} {:+.3f}", a.overlap->dice_before, gain >= 0 ? "▲" : "▼", gain));
        widgets::tip(fmt::format(
            "Dice of the tissue of the two images: every voxel above {:.0f} HU counts as tissue, and the score is the "
            "overlap of the fixed image's tissue with the moving image's, before the transform and after it. {} "
            "probes.\n\nIt is an image score, not an anatomical one - it says the two workspaces now cover the same "
            "space. For anatomy, score the structures below.",
            a.overlap->threshold_hu, a.overlap->samples));
    }
    widgets::text("Best-fitting rigid body:");
    widgets::text(fmt::format("t = ({:.2f}, {:.2f}, {:.2f}) mm   r = ({:.2f}, {:.2f}, {:.2f})°", a.rigid.translation.x,
                              a.rigid.translation.y, a.rigid.translation.z, a.rigid.rotation_deg.x,
                              a.rigid.rotation_deg.y, a.rigid.rotation_deg.z));
    widgets::weak_text(residual_text(a.rigid.residual));
    widgets::text("Displacement:");
    widgets::text(fmt::format("mean {:.2f} · p95 {:.2f} · max {:.2f} mm", a.displacement.mean, a.displacement.p95,
                              a.displacement.max));
    widgets::weak_text(fmt::format("mean vector ({:.2f}, {:.2f}, {:.2f}) mm · RMS {:.2f} mm", a.mean_displacement.x,
                                   a.mean_displacement.y, a.mean_displacement.z, a.displacement.rms));
    widgets::text("Jacobian:");
    widgets::text(a.jacobian.line());
    widgets::weak_text(fmt::format("{} probes on a {:.0f} mm lattice", a.points, a.step_mm));
    // A closed node leaves here, which skips both the tables and the `TreePop` at the end. ImGui
    // expects that pop only for a node that reported itself open.
    if (!ImGui::TreeNodeEx("Per structure", ImGuiTreeNodeFlags_DefaultOpen)) return;
    const auto* st = study_of(ctx.model.slots, r.fixed_slot);
    // Index of the structure set in use on the fixed workspace. It is checked against the number
    // of sets below, because a study may have none.
    const std::size_t set = ctx.model.slots[static_cast<std::size_t>(r.fixed_slot)].set;
    if (st && set < st->structure_sets.size() && r.transform) {
        const auto rows = displacement_rows(*r.transform, st->structure_sets[set]);
        if (widgets::begin_table("reg_disp", 4, rows.size())) {
            ImGui::TableNextRow();
            // An empty heading over the column of coloured squares, so the header row has as many
            // cells as the four columns of the body.
            widgets::header_cell("", {}, 0.0f);
            for (const char* h : {"Structure", "Mean mm", "Max mm"}) widgets::header_cell(h);
            for (const auto& row : rows) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextColored(widgets::colour(row.colour), "%s", glyphs::map("◼").c_str());
                ImGui::TableNextColumn();
                widgets::text(row.name);
                ImGui::TableNextColumn();
                widgets::text(fmt::format("{:.2f}", row.stats.mean));
                ImGui::TableNextColumn();
                widgets::text(fmt::format("{:.2f}", row.stats.max));
                widgets::tip(row.hover());
            }
            widgets::end_table();
        }
        if (rows.empty()) widgets::weak_text("No contoured structure on this workspace.");
        ImGui::Separator();
    }
    // Three states are told apart: no value means the structures have not been scored, an empty
    // list means scoring ran but no names matched, and a filled list is shown as a table. Treating
    // the first two alike would hide that the pairing had been tried.
    if (!r.dice) {
        if (widgets::tip_button("Score structures (Dice)",
                                "Pair every structure of the fixed workspace with the one of the same name on the "
                                "moving workspace, warp the moving one through this registration, and score the "
                                "overlap",
                                "reg/Score structures (Dice)"))
            rq.score = true;
    } else if (r.dice->empty()) {
        widgets::weak_text("No structure of the fixed workspace shares its name with one on the moving workspace.");
        if (widgets::tip_button("Score again", "Rerun the pairing", "reg/Score again")) rq.score = true;
    } else {
        if (widgets::begin_table("reg_dice", 5, r.dice->size())) {
            ImGui::TableNextRow();
            widgets::header_cell("", {}, 0.0f);
            for (const char* h : {"Structure", "Dice", "Was", "Gain"}) widgets::header_cell(h);
            for (const auto& d : *r.dice) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextColored(widgets::colour(d.colour), "%s", glyphs::map("◼").c_str());
                ImGui::TableNextColumn();
                widgets::text(d.name);
                ImGui::TableNextColumn();
                const auto c = dice_colour(d.dice, dk);
                ImGui::TextColored(widgets::colour(c), "%.3f", d.dice);
                ImGui::TableNextColumn();
                widgets::text(fmt::format("{:.3f}", d.before));
                ImGui::TableNextColumn();
                // Gain from the registration, with an explicit sign: 0.90 after and 0.75 before
                // gives "+0.150", and a structure that got worse shows a minus.
                widgets::text(fmt::format("{:+.3f}", d.dice - d.before));
                widgets::tip(fmt::format("fixed {:.2f} cm³, warped moving {:.2f} cm³", d.fixed_cm3, d.moving_cm3));
            }
            widgets::end_table();
        }
        if (widgets::tip_button("Score again", "Recompute after editing a structure or refining the fit",
                                "reg/Score again"))
            rq.score = true;
    }
    ImGui::TreePop();
}

// Shows a finished group registration: its facts, one table row per phase, the warnings of the
// runs and a button to drop it. Needs `ctx.prop.group_registration` to be set. A chip in the last
// column makes a phase the active registration, which `result_block` then shows further down.
void group_block(const RegCtx& ctx, RegRequests& rq) {
    const auto& g = *ctx.prop.group_registration;
    ImGui::Separator();
    widgets::text(fmt::format("✔ {} phase by phase", g.label));
    facts("reg_group_facts", {{"Group", g.label},
                              {"Moving image", fmt::format("workspace {}", workspace_letter(g.source_ws))},
                              {"Phases", std::to_string(g.phases.size())}});
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    // Tightens the rows of this one table. The matching `PopStyleVar` stands after the table
    // block, so it also runs when `begin_table` returns false and the style stack stays balanced.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.0f));
    if (widgets::begin_table("reg_phase_grid", 5, g.phases.size())) {
        ImGui::TableNextRow();
        for (const char* h : {"Phase", "Metric ▶", "Iters", "t, s", "Vector field"}) widgets::header_cell(h);
        for (std::size_t i = 0; i < g.phases.size(); ++i) {
            const auto& p = g.phases[i];
            // The chips carry the same text in many rows. ImGui derives an item's identity from
            // its label and the ID stack, so without the row index a click on one could not be
            // told from a click on another.
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            widgets::text(p.label);
            ImGui::TableNextColumn();
            // A phase without figures has no numbers from a run. Its method text takes the metric
            // cell and dashes fill the next two, so both branches advance by the same number of
            // columns and the field chip lands in the fifth.
            if (p.figures) {
                widgets::text(registration::metric_change_text(p.figures->metric, p.figures->before, p.figures->after));
                widgets::tip(p.method);
                ImGui::TableNextColumn();
                widgets::text(std::to_string(p.figures->iterations));
                ImGui::TableNextColumn();
                widgets::text(fmt::format("{:.1f}", p.figures->seconds));
            } else {
                widgets::text(p.method);
                ImGui::TableNextColumn();
                widgets::text("-");
                ImGui::TableNextColumn();
                widgets::text("-");
            }
            ImGui::TableNextColumn();
            // This text is what identifies a phase as the active registration: it is compared with
            // the registration's note. Group "4D" and phase "50%" give "4D · 50%", so the
            // separator here must agree with the one used where the note is written.
            const std::string label = fmt::format("{} · {}", g.label, p.label);
            // A phase counts as shown only while the field is switched on as well. Hiding just
            // clears `field_show`, so the phase stays the active registration and its chip returns
            // to "show".
            const bool shown = ctx.field_show && ctx.model.registration && ctx.model.registration->note == label;
            const std::string text = shown ? "👁 on the views" : "👁 show";
            if (widgets::chip(text, shown, fmt::format("reg/phase {}", p.label))) {
                if (shown)
                    rq.hide_phase = true;
                else
                    rq.show_phase = i;
            }
            widgets::tip(
                "Draw this phase's deformation field on the views (and in 3D): its transform becomes the active "
                "registration, with the fusion overlay and the Vector field settings below, and the phase is put on "
                "display if it is not. Click again to hide the field. The group registration stays as it is.");
            ImGui::PopID();
        }
        widgets::end_table();
    }
    ImGui::PopStyleVar();
    // What each phase's run said of itself.
    for (const auto& p : g.phases) {
        // Warnings belong to the figures of a run, so a phase without figures has none to print.
        if (!p.figures) continue;
        for (std::size_t i = 0; i < p.figures->warnings.size(); ++i)
            warning_line(fmt::format("{}: {}", p.label, p.figures->warnings[i]), dark(ctx),
                         fmt::format("reg/phase warning {} {}", p.label, i));
    }
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (widgets::tip_button("Clear group registration", "The next run against this group registers again",
                            "reg/Clear group registration"))
        rq.clear_group = true;
}

// What a run reported of itself: its warnings first (a similarity that did not improve, a
// transform that folds, ...), wrapped, then what it chose on its own, which fails nothing.
void said_lines(const RegCtx& ctx, const registration::RegistrationResult& r) {
    // The index goes into the item name so that two warnings with the same wording stay separate
    // items.
    for (std::size_t i = 0; i < r.warnings.size(); ++i)
        warning_line(r.warnings[i], dark(ctx), fmt::format("reg/warning {}", i));
    widgets::push_visible_wrap();
    for (std::size_t i = 0; i < r.notes.size(); ++i)
        widgets::weak_text(fmt::format("ℹ {}", r.notes[i]), fmt::format("reg/note {}", i));
    ImGui::PopTextWrapPos();
}

// The last run, held because its checks failed: its warnings, and the choice to accept it anyway
// or to drop it.
void held_block(const RegCtx& ctx, RegRequests& rq) {
    // The caller must have checked that a result is held. It sits apart from
    // `ctx.model.registration`, so an earlier active registration remains in force and is drawn
    // below this block.
    const auto& o = *ctx.reg.held;
    ImGui::Separator();
    // One line, shortened with "…" where the panel is narrower, its whole text on hover.
    widgets::fitted_text(fmt::format("✖ {} {}  ({} ▶ {})", registration::method_label(o.result.method),
                                     o.verdict == reg_service::Verdict::Held ? "is held: the images are of two patients"
                                                                             : "failed its checks",
                                     workspace_letter(o.moving.slot), workspace_letter(o.fixed.slot)),
                         0.0f, "reg/held");
    said_lines(ctx, o.result);
    widgets::push_visible_wrap();
    widgets::weak_text(ctx.model.registration
                           ? "Not applied: the fusion and the propagation keep the registration below."
                           : "Not applied: the fusion and the propagation do not use it.");
    ImGui::PopTextWrapPos();
    if (widgets::tip_button("Accept", "Use this result although it failed its checks; its warnings go with it",
                            "reg/Accept"))
        rq.accept_held = true;
    // The second way out is offered only when the held result brought an alternative along, which
    // is the identity of the shared frame of reference.
    if (o.alternative) {
        ImGui::SameLine();
        if (widgets::tip_button("Accept the scanner's alignment",
                                "The images share a frame of reference: use its identity instead of this result",
                                "reg/Accept alternative"))
            rq.accept_alternative = true;
    }
    ImGui::SameLine();
    if (widgets::tip_button("Discard", "Drop this result", "reg/Discard")) rq.discard_held = true;
}

// Shows the active registration: heading, warnings, facts and analysis, then the controls of the
// fusion overlay and the deformation field, and at the end the actions on the whole result. View
// settings take effect at once through `ctx`, whereas resampling, saving, propagating and clearing
// wait in `rq`. Needs an active registration.
void result_block(const RegCtx& ctx, RegRequests& rq) {
    const auto& r = *ctx.model.registration;
    const auto [fixed, moving] = sides(ctx);
    ImGui::Separator();
    widgets::fitted_text(result_heading(ctx), 0.0f,
                         standing_of(r, ctx.reg) != reg_service::Verdict::Sound ? "reg/result failed" : "reg/result");
    said_lines(ctx, r.outcome);
    // The note is set when the registration came from a phase of a group. The sentence matters
    // because "Clear registration" then behaves differently: `apply_reg_requests` keeps the group
    // in that case and drops it otherwise.
    if (r.note)
        widgets::weak_text(fmt::format(
            "Phase {} of the group registration above, on display. Clearing it here leaves the group as it is.",
            *r.note));
    facts("reg_result_facts", result_facts(ctx));
    if (widgets::collapsing_header("Analysis", ImGuiTreeNodeFlags_DefaultOpen, "reg/Analysis")) analysis_rows(ctx, rq);

    // The view mode is stored as a number in which 1 means fusion, while the checkbox needs a
    // bool. The local copy translates, and the mode is written back only on a click, so drawing
    // the row does not change it.
    bool fusion_on = ctx.reg_view_mode == 1;
    if (widgets::checkbox("Fusion overlay on", fusion_on, "reg/Fusion overlay on"))
        ctx.reg_view_mode = fusion_on ? 1 : 0;
    ImGui::SameLine();
    const std::string f0 = fmt::format("fixed ({})", fixed), f1 = fmt::format("moving ({})", moving);
    // Side 0 draws the moving image on the fixed workspace and side 1 the reverse. The same
    // numbering decides below which of the two workspaces has to have its series on display.
    if (widgets::chip(f0, ctx.fusion_side == 0, "reg/fusion fixed")) ctx.fusion_side = 0;
    widgets::tip("The moving image warped onto the fixed one");
    ImGui::SameLine();
    if (widgets::chip(f1, ctx.fusion_side == 1, "reg/fusion moving")) ctx.fusion_side = 1;
    widgets::tip("The fixed image carried back onto the moving one");
    const bool on_display = ctx.fusion_side == 0 ? side_on_display(ctx, r.fixed_slot, r.fixed_series)
                                                 : side_on_display(ctx, r.moving_slot, r.moving_series);
    // The overlay is drawn on the image that belongs to the chosen side. If the user has switched
    // that workspace to another series, the checkbox is on but nothing appears, and this line
    // explains why.
    if (ctx.reg_view_mode == 1 && !on_display)
        widgets::weak_text("That image is not on display: click its series in the data tree to see the overlay.");
    ImGui::SetNextItemWidth(200.0f);
    widgets::slider_float("Fusion blend", ctx.fusion_blend, 0.0f, 1.0f, "%.3f", 0, "reg/Fusion blend");

    if (widgets::collapsing_header("Vector field", 0, "reg/Vector field")) {
        widgets::checkbox("Show the deformation field", ctx.field_show, "reg/Show the deformation field");
        widgets::tip(
            "Draw the recovered displacement in every view - and in the 3D window - instead of leaving it implicit in "
            "the fusion colours");
        // A transform without a deformable part would leave nothing to draw once the rigid part is
        // removed, so the checkbox is disabled for it.
        const bool deformable = r.transform && has_deformation(*r.transform);
        if (widgets::tip_widget(
                deformable,
                [&] {
                    // The checkbox writes the setting itself, and its true return asks for a
                    // rebuild: the rigid part is taken out when the field is sampled, so the
                    // stored samples no longer fit the new setting.
                    return ImGui::Checkbox("Deformation only (leave the rigid part out)", &ctx.reg.field_deform_only);
                },
                "Draw what the B-spline adds on top of the rigid alignment rather than the whole displacement. A "
                "registration between two frames of reference - a cardiac CT onto a 4DCT phase - moves every point by "
                "the same hundreds of millimetres, and drawn whole the field shows that jump and hides the "
                "deformation.",
                "reg/Deformation only"))
            rq.rebuild_field = true;
        widgets::text("Style");
        // The style affects only how the sampled vectors are drawn, so switching it asks for no
        // rebuild. The same holds for the arrow scale and the colouring below.
        for (auto s : {registration::dvf::FieldStyle::Arrows, registration::dvf::FieldStyle::DeformedGrid,
                       registration::dvf::FieldStyle::ColourOnly}) {
            ImGui::SameLine();
            const char* l = registration::dvf::label(s);
            if (widgets::chip(l, ctx.field_style == s, fmt::format("reg/style {}", l))) ctx.field_style = s;
        }
        widgets::text("Spacing");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(120.0f);
        const double lo = 2.0, hi = 60.0;
        // Spacing sets the lattice on which the field is sampled, so a change needs new samples.
        // Halving it from 20 mm to 10 mm gives about eight times as many points in a volume. The
        // DICOM export uses this spacing too.
        if (widgets::drag_double("##spacing", ctx.field_spacing_mm, 1.0f, lo, hi, "%.0f mm",
                                 ImGuiSliderFlags_AlwaysClamp, "reg/Spacing"))
            rq.rebuild_field = true;
        widgets::tip("Lattice the field is sampled on");
        widgets::text("Arrow scale");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("##arrow", &ctx.field_arrow_scale, 0.5f, 20.0f);
        widgets::tip("Arrows are drawn this many times their true length; millimetre motion is invisible at 1×");
        ImGui::Checkbox("Colour by magnitude", &ctx.field_colour);
        widgets::tip("Blue → red over the field's own range, so where the deformation is largest reads at a glance");
        // The job entry is set while a field is being sampled. During that time the progress text
        // replaces the description of the field, which would still speak of the previous samples.
        if (!ctx.model.jobs[kFieldJob]) {
            if (r.field) widgets::weak_text(r.field->describe());
        } else {
            windows::detail::spinner(ImGui::GetTextLineHeight());
            ImGui::SameLine();
            widgets::weak_text(ctx.model.jobs[kFieldJob]->progress->get());
        }
        if (widgets::tip_button("💾 Save as DICOM",
                                "Write the field as a Deformable Spatial Registration object: the whole mapping in one "
                                "grid, with identity pre- and post-matrices, so another system has no composition rule "
                                "to get wrong",
                                "reg/💾 Save as DICOM"))
            rq.save_dicom = true;
    }
    if (widgets::tip_button("⇄ Propagate structures",
                            "Open the structures propagation module, aimed at this registration",
                            "reg/⇄ Propagate structures"))
        rq.open_propagation = r.moving_slot;
    ImGui::SameLine();
    if (widgets::button("Clear registration", "reg/Clear registration")) rq.clear_registration = true;
}

// The fixed and moving image rows, with the note on a group or a one-workspace pair.
void image_rows(const RegCtx& ctx, form::Form& f, const std::vector<RegChoice>& choices,
                const std::vector<GroupTargetEntry>& targets) {
    auto& m = ctx.reg;
    auto entry_text = [&](const RegChoice& c) {
        return fmt::format("{}{}", c.label, c.displayed ? " (displayed)" : "");
    };
    // Looks a pick up by workspace and series together, since a series index repeats between
    // workspaces.
    auto label_of = [&](const RegPick& p) -> std::string {
        for (const auto& c : choices)
            if (c.slot == p.slot && c.series == p.series) return c.label;
        return kNoPick;
    };
    f.name("Fixed image",
           "The image the other is aligned onto; the transform maps its coordinates into the moving image's. A "
           "series that is not on display is loaded for the run.");
    std::string shown = label_of(m.reg_fixed);
    // A chosen group takes precedence over the single image, although `reg_fixed` keeps its old
    // value underneath. The group is found among `targets` because `registration_section` has
    // already dropped a choice missing from that same list.
    if (m.reg_fixed_group) {
        shown.clear();
        for (const auto& t : targets)
            if (t.ws == m.reg_fixed_group->first && t.group == m.reg_fixed_group->second)
                shown = fmt::format("every phase of {}", t.label);
    }
    ImGui::SetNextItemWidth(row_width(230.0f));
    widgets::combo(
        "##reg_fixed_image", shown,
        [&] {
            for (std::size_t i = 0; i < choices.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                const auto& c = choices[i];
                const std::string t = entry_text(c);
                if (widgets::fitted_selectable(
                        t, !m.reg_fixed_group && c.slot == m.reg_fixed.slot && c.series == m.reg_fixed.series,
                        list_room(), fmt::format("reg_fixed_image/{}", t))) {
                    m.reg_fixed = {c.slot, c.series};
                    // The fixed side is either one image or one group. Picking an image has to
                    // release the group, or the group would go on deciding both the label above
                    // and which run button is offered.
                    m.reg_fixed_group.reset();
                }
                ImGui::PopID();
            }
            if (!targets.empty()) ImGui::Separator();
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // Offsets the IDs of the groups from those of the images listed before them, which
                // count up from 0. Image 0 and group 0 thus get 0 and 1000 within the same popup.
                ImGui::PushID(static_cast<int>(1000 + i));
                const std::string t = fmt::format("every phase of {}", targets[i].label);
                // An empty optional compares unequal to any pair, so no group is highlighted while
                // a single image is chosen.
                if (widgets::fitted_selectable(t, m.reg_fixed_group == std::pair{targets[i].ws, targets[i].group},
                                               list_room(), fmt::format("reg_fixed_image/{}", t)))
                    m.reg_fixed_group = std::pair{targets[i].ws, targets[i].group};
                ImGui::PopID();
            }
        },
        "reg_fixed_image", 0, widgets::Fit::Middle);
    f.name("Moving image", "The image that is moved and deformed onto the fixed one");
    if (auto i = entry_combo(
            "reg_moving_image", label_of(m.reg_moving), 230.0f, choices,
            [&](std::size_t k) { return entry_text(choices[k]); },
            [&](std::size_t k) {
                return choices[k].slot == m.reg_moving.slot && choices[k].series == m.reg_moving.series;
            },
            widgets::Fit::Middle))
        m.reg_moving = {choices[*i].slot, choices[*i].series};
    // The group text comes first because `reg_fixed` is still set beneath a group choice, and
    // comparing its workspace with the moving one would say nothing about the run that is about to
    // start.
    if (m.reg_fixed_group) {
        f.wide([] {
            widgets::push_visible_wrap();
            widgets::text(
                "Every phase is registered on its own against the moving image. The transforms are kept, so "
                "sending structures to the same group afterwards costs no registration at all.");
            ImGui::PopTextWrapPos();
        });
    } else if (m.reg_fixed.slot == m.reg_moving.slot) {
        f.wide([] {
            widgets::push_visible_wrap();
            widgets::text(
                "Two series of one workspace. The fusion overlay needs each on display in its own workspace: load "
                "the same folder as the other workspace to see it; propagation works either way.");
            ImGui::PopTextWrapPos();
        });
    }
}

// The method, region, margin and start rows.
void method_rows(const RegCtx& ctx, form::Form& f, int fixed_ws) {
    auto& m = ctx.reg;
    f.name("Method");
    const std::size_t mi = method_index(m.reg_method);
    // The label falls back to an empty string for a method without a row in the table, so the
    // combo can still be drawn and another method picked.
    if (auto i = entry_combo(
            "reg_method", mi < kMethods.size() ? kMethods[mi].entry : "", 190.0f, kMethods,
            [&](std::size_t k) { return std::string(kMethods[k].entry); }, [&](std::size_t k) { return k == mi; }))
        m.reg_method = static_cast<RegMethod>(*i);
    // Taken again after the combo, which may just have changed the method. Using `mi` here would
    // print the description of the old method for one frame.
    const std::size_t now = method_index(m.reg_method);
    if (now < kMethods.size())
        f.wide([&] {
            widgets::push_visible_wrap();
            widgets::text(kMethods[now].hover);
            ImGui::PopTextWrapPos();
        });
    f.name("Region",
           "Restrict the registration to one structure of the fixed workspace. Samples come from inside it only "
           "and the B-spline lattice covers it alone, so a small structure can be aligned at a fine grid - and, "
           "when it refines an existing result, the rest of the patient keeps that result untouched.");
    // The regions are the structures of the fixed workspace, listed anew for the workspace passed
    // in. The stored value is the first member of an entry and not its row, so it does not depend
    // on the order of the list.
    const auto regions = region_choices_for(ctx, fixed_ws);
    if (auto i = entry_combo(
            "reg_roi", region_label(ctx, fixed_ws).value_or("Whole image"), 190.0f, regions,
            [&](std::size_t k) { return regions[k].second; },
            [&](std::size_t k) { return regions[k].first == m.reg_region; }))
        m.reg_region = regions[*i].first;
    f.name("Margin",
           "The structure is grown by this much before sampling. Without a margin nothing outside the structure "
           "constrains its boundary, and the boundary is what you are aligning.");
    drag_double("##Margin", m.reg_margin_mm, 1.0f, 0.0, 60.0, "%.0f mm");
    f.name("Start from",
           "Where the search begins. The engines take steps of a few millimetres, so two images that do not "
           "overlap at the identity (different frames of reference: a cardiac CT and a 4DCT) never find each "
           "other. Automatic keeps the identity when they overlap and matches the centres of gravity when they do "
           "not; a structure contoured on both workspaces matches its centroids, which is the surest start for an "
           "organ.");
    const auto inits = init_choices_for(ctx, fixed_ws);
    // Stays empty when the stored start is not among the starts offered for this workspace, so the
    // combo shows no label instead of a wrong one.
    std::string init_shown;
    for (const auto& [v, l] : inits)
        if (v == m.reg_init) init_shown = l;
    if (auto i = entry_combo(
            "reg_init", init_shown, 190.0f, inits, [&](std::size_t k) { return inits[k].second; },
            [&](std::size_t k) { return inits[k].first == m.reg_init; }))
        m.reg_init = inits[*i].first;
}

// The landmark pairs with their distances and residuals.
void landmark_rows(const RegCtx& ctx, RegRequests& rq) {
    auto& m = ctx.reg;
    // ImGui takes the identity of the header from the part after "###". The count in front can
    // change from 2 to 3 without the section being treated as a new one, which would reset whether
    // it is open.
    const std::string head = fmt::format("Landmarks ({})###reg_landmarks", m.landmarks.size());
    const bool open = widgets::collapsing_header(head, ImGuiTreeNodeFlags_DefaultOpen,
                                                 fmt::format("reg/Landmarks ({})", m.landmarks.size()));
    if (open) {
        if (widgets::tip_button("➕ Add pair",
                                "Take the crosshair of each workspace as one pair. Put both crosshairs on the same "
                                "anatomy first - and turn off View ▶ Sync crosshairs, or they move together.",
                                "reg/➕ Add pair"))
            rq.add_pair = true;
        ImGui::SameLine();
        if (widgets::tip_widget(!m.landmarks.empty(), [] { return ImGui::Button("Clear all"); }, "", "reg/Clear all"))
            rq.clear_pairs = true;
        if (m.landmarks.empty()) widgets::weak_text("No pairs yet.", "reg/No pairs yet.");
        const auto residuals = known_residuals(ctx);
        // Height of the scrolling list: one framed row per pair plus 4 pixels, capped at 160. With
        // rows of 23 pixels, 3 pairs take 73; 7 pairs would need 165, so the list stays at 160 and
        // scrolls.
        const float h =
            std::min(160.0f, (ImGui::GetFrameHeightWithSpacing()) * static_cast<float>(m.landmarks.size()) + 4.0f);
        // An empty list skips the child altogether, since a height of only a few pixels would
        // leave a stray strip.
        if (!m.landmarks.empty() && ImGui::BeginChild("reg_pairs", ImVec2(0.0f, h))) {
            for (std::size_t i = 0; i < m.landmarks.size(); ++i) {
                const auto& p = m.landmarks[i];
                ImGui::PushID(static_cast<int>(i));
                // The index is noted and the pair erased after drawing. Erasing here would shift
                // the remaining pairs while the loop is running and leave `p` referring to the
                // wrong one or to none.
                if (widgets::small_button("🗑", fmt::format("reg/🗑 {}", p.label))) rq.remove_pair = i;
                ImGui::SameLine();
                // The distance between the two points as placed, before any transform. An offset
                // of (3, 4, 0) mm prints as 5.0 mm, and between two frames of reference it can be
                // large without the pair being wrong.
                const geometry::Vec3 d = p.moving - p.fixed;
                widgets::text(fmt::format("{}: {:.1f} mm", p.label, std::sqrt(d.dot(d))),
                              fmt::format("reg/pair {}", p.label));
                widgets::tip(fmt::format("fixed ({:.1f}, {:.1f}, {:.1f})\nmoving ({:.1f}, {:.1f}, {:.1f})", p.fixed.x,
                                         p.fixed.y, p.fixed.z, p.moving.x, p.moving.y, p.moving.z));
                // `known_residuals` returns either one value per pair or nothing, so this test
                // shows the column for the whole list or not at all.
                if (i < residuals.size()) {
                    ImGui::SameLine();
                    widgets::weak_text(fmt::format("residual {:.2f} mm", residuals[i]),
                                       fmt::format("reg/residual {}", p.label));
                }
                ImGui::PopID();
            }
        }
        // ImGui requires `EndChild` whenever `BeginChild` was called, even if it returned false
        // because the child is clipped. The test therefore repeats the condition under which the
        // call was made and not its result.
        if (!m.landmarks.empty()) ImGui::EndChild();
    }
}

// The run against a 4D group.
void group_run_row(const RegCtx& ctx, RegRequests& rq) {
    auto& m = ctx.reg;
    // The caller has to make sure that a group is chosen, as the optional is dereferenced without
    // a test.
    const auto [gws, gi] = *m.reg_fixed_group;
    const std::size_t n = phase_count(ctx, gws, gi);
    const bool moving_ok = pick_exists(ctx, m.reg_moving);
    // Needs at least two phases, a moving image that still exists and no other run in the
    // propagation job slot, which group runs share with propagation. A group that has vanished
    // counts 0 phases and disables the button as well.
    const bool enabled = n > 1 && moving_ok && !ctx.model.jobs[reg::kPropJob];
    if (widgets::tip_widget(
            enabled, [&] { return ImGui::Button(fmt::format("▶ Register {} phases", n).c_str()); },
            "One registration per phase, against the moving image", "reg/group run"))
        rq.group_run = std::tuple{m.reg_moving, gws, gi};
    // Gives the reason for a disabled button. The running job is named first, because picking
    // another image would not enable the button while it lasts.
    if (ctx.model.jobs[reg::kPropJob])
        widgets::weak_text("A run against a group is already going.");
    else if (!moving_ok)
        widgets::weak_text("Pick a moving image.");
}

// Register and refine.
void run_buttons(const RegCtx& ctx, RegRequests& rq, bool both) {
    auto& m = ctx.reg;
    // Refining adds a correction to the active registration, so there must be one on the same
    // fixed workspace. The rigid method is left out, as the correction has to be a deformable one.
    const bool refine_ok = ctx.model.registration && ctx.model.registration->fixed_slot == m.reg_fixed.slot &&
                           (m.reg_method == RegMethod::ElastixBSpline ||
                            m.reg_method == RegMethod::PlastimatchBSpline || m.reg_method == RegMethod::Landmarks);
    if (widgets::tip_widget(
            both, [] { return ImGui::Button(glyphs::map("▶ Register").c_str()); }, "Recover the transform from scratch",
            "reg/▶ Register"))
        rq.run = 0;
    ImGui::SameLine();
    if (widgets::tip_widget(
            both && refine_ok, [] { return ImGui::Button(glyphs::map("▶ Refine").c_str()); },
            "Recover a correction on top of the active registration and add the two together - how a local "
            "registration is meant to be used after a global one",
            "reg/▶ Refine"))
        rq.run = 1;
    if (!both)
        widgets::weak_text("Load two workspaces (comparison mode) first",
                           "reg/Load two workspaces (comparison mode) first");
}

// The transform matrix: what was registered, typed numbers, and applying them.
void matrix_rows(const RegCtx& ctx, RegRequests& rq, bool both) {
    auto& m = ctx.reg;
    // Collects the matrices the editor can show: the active registration first, then the phases of
    // the group that have a transform. A phase without one is skipped, so rows of this list need
    // not line up with phase indices.
    std::vector<MatrixChoice> mc;
    if (ctx.model.registration && ctx.model.registration->transform)
        mc.push_back({std::string(registration::method_label(ctx.model.registration->outcome.method)),
                      matrix_of(*ctx.model.registration->transform)});
    if (ctx.prop.group_registration)
        for (const auto& p : ctx.prop.group_registration->phases)
            if (p.transform) mc.push_back({p.label, matrix_of(*p.transform)});
    if (mc.empty())
        widgets::weak_text(
            "Nothing has been registered yet, so there is no transform to show. Type one in and tick *Use this "
            "matrix* to hand it over.");
    matrix_editor_multi(ctx, "reg_matrix", m.reg_matrix, m.reg_matrix_row, mc);
    // The matrix of a deformable transform holds its rigid part alone. The hint appears when the
    // active registration is deformable, since applying the matrix would replace it with that
    // part.
    if (ctx.model.registration && (ctx.model.registration->outcome.method == RegMethod::ElastixBSpline ||
                                   ctx.model.registration->outcome.method == RegMethod::PlastimatchBSpline ||
                                   ctx.model.registration->outcome.method == RegMethod::Landmarks))
        widgets::weak_text("the transform is deformable: this is its rigid part, and using it drops the deformation");
    windows::detail::RectScope rects(ctx.item_rects);
    // Needs two loaded volumes and the "use" tick of the editor, so numbers that were merely being
    // looked at cannot replace the active registration with one click.
    if (widgets::tip_widget(
            both && m.reg_matrix.use_matrix,
            [] { return ImGui::Button(glyphs::map("▶ Apply as the registration").c_str()); },
            "Install these numbers as the active registration of the two workspaces, without running anything. It "
            "replaces whatever registration is active.",
            "reg/▶ Apply as the registration"))
        rq.apply_matrix = true;
}

// Draws the part of the panel that prepares a run, in the order in which the choices depend on
// each other: images, method and region, parameters, landmarks, and then the run itself.
void setup_rows(const RegCtx& ctx, RegRequests& rq, const std::vector<GroupTargetEntry>& targets, bool both) {
    auto& m = ctx.reg;
    // Must come first: it settles the stored picks against what is loaded, and the rows below, as
    // well as `fixed_ws`, read them.
    settle_reg_picks(ctx.model, ctx.reg);
    const auto choices = reg_choices(ctx);
    // Taken before the form is drawn, so the region and start lists keep to one workspace for the
    // whole frame. A fixed image picked in this frame reaches them in the next one.
    const int fixed_ws = m.reg_fixed.slot;
    form::form("reg_setup", [&](form::Form& f) {
        image_rows(ctx, f, choices, targets);
        method_rows(ctx, f, fixed_ws);
    });

    if (widgets::collapsing_header("Parameters", 0, "reg/Parameters")) parameter_rows(ctx, m.reg_method);

    if (m.reg_method == RegMethod::Landmarks) landmark_rows(ctx, rq);

    // With a group as the fixed side, the group button replaces Register and Refine, and the
    // matrix rows are left out, as they install one transform between a pair of workspaces.
    if (m.reg_fixed_group) {
        group_run_row(ctx, rq);
        return;
    }

    run_buttons(ctx, rq, both);

    if (widgets::collapsing_header("Transform matrix###reg_matrix_header", 0, "reg/Transform matrix"))
        matrix_rows(ctx, rq, both);
}

}  // namespace

// Carries out what the drawn rows asked for. It runs after they are finished, so it may replace or
// delete the registration, the group, the held result and the landmark pairs. It may also be
// called with nothing requested, in which case it changes nothing. Where an action cannot be done,
// the reason goes to `ctx.model.refusal` for the user.
void apply_reg_requests(const RegCtx& ctx, RegRequests& rq) {
    auto& m = ctx.reg;
    if (rq.clear_group) {
        ctx.prop.group_registration.reset();
        // The revision is raised when the group or the active registration is dropped here, so
        // that a holder of an older number can tell that something has changed.
        ++ctx.model.reg_revision;
    }
    if (rq.show_phase) show_group_phase(ctx, *rq.show_phase);
    // Turns the drawing of the field off and leaves the phase as the active registration, so its
    // fusion and its result block remain.
    if (rq.hide_phase) ctx.field_show = false;
    if (rq.group_run) {
        const auto& [moving, ws, group] = *rq.group_run;
        start_group_registration(ctx, moving, ws, group);
    }
    if (rq.open_propagation) open_propagate_module(ctx, *rq.open_propagation);
    // The job is tested again at the moment of starting, so a request cannot start a second run in
    // an occupied slot. The comparison turns 1 into a refinement and 0 into a run from scratch.
    if (rq.run && !ctx.model.jobs[kRegJob]) start_registration(ctx, *rq.run == 1);
    if (rq.cancel) ctx.job_cancels.ask(reg::kRegKind);
    if (rq.apply_matrix) {
        // Clamped because it is the start of the search below and is then passed on as a workspace
        // index.
        const int f = std::clamp(m.reg_fixed.slot, 0, kWorkspaces - 1);
        std::optional<int> other;
        for (int k = 1; k < kWorkspaces && !other; ++k) {
            // Walks the other workspaces as a ring, starting after the fixed one, and takes the
            // first that qualifies. If there were four and `f` were 2, the order would be 3, 0, 1.
            // Workspace 0 qualifies without being marked open, and `k` stays below `kWorkspaces`,
            // so the walk does not come back to `f`.
            const int w = (f + k) % kWorkspaces;
            if (w == 0 || ctx.model.open[static_cast<std::size_t>(w)]) other = w;
        }
        if (!other || *other == f) {
            ctx.model.refusal = "A transform pairs two workspaces; open another one first.";
        } else {
            // The typed numbers are installed with the method `Given`, which `result_facts` uses
            // to leave out the figures of a run.
            apply_external_transform_between(ctx, registration::Transform3::of_matrix(m.reg_matrix.matrix),
                                             RegMethod::Given, f, *other, m.field_deform_only);
        }
    }
    if (rq.accept_held) accept_held_registration(ctx);
    if (rq.accept_alternative) accept_held_alternative(ctx);
    if (rq.discard_held) {
        // The result and the hold on the model are released together, here and when the
        // registration is cleared. Resetting one alone would leave the two disagreeing about
        // whether a decision is pending.
        m.held.reset();
        ctx.model.hold.reset();
    }
    if (rq.clear_registration) {
        m.held.reset();
        ctx.model.hold.reset();
        // Has to be read before the registration is reset, as the note goes with it. It decides
        // how much is cleared: a phase on display is only taken off, while a registration of its
        // own also takes the group, the fixed group choice and a running registration with it.
        const bool phase = ctx.model.registration && ctx.model.registration->note;
        // A field still being sampled belongs to the registration that is about to go, so its job
        // is told to stop in both cases.
        if (ctx.model.jobs[kFieldJob]) ctx.model.jobs[kFieldJob]->progress->cancel();
        if (!phase) {
            if (ctx.model.jobs[kRegJob]) ctx.model.jobs[kRegJob]->progress->cancel();
            ctx.prop.group_registration.reset();
            m.reg_fixed_group.reset();
        }
        ctx.model.registration.reset();
        // Switches the fusion overlay off, as there is no transform left to draw it with.
        ctx.reg_view_mode = 0;
        ++ctx.model.reg_revision;
    }
    if (rq.add_pair) {
        const int fw = m.reg_fixed.slot, mw = m.reg_moving.slot;
        // Each workspace has one crosshair, so two series of the same workspace would give the
        // same point twice and a pair without any displacement.
        if (fw == mw) {
            ctx.model.refusal =
                "Landmarks are picked with the two crosshairs, one per workspace: load the moving image in the other "
                "workspace for that.";
        } else if (!study_of(ctx.model.slots, fw) || !study_of(ctx.model.slots, mw)) {
            ctx.model.refusal = "Load both workspaces before placing landmarks";
        } else {
            registration::landmark::LandmarkPair p;
            p.label = fmt::format("L{}", m.landmarks.size() + 1);
            p.fixed = cursor_mm(ctx, fw);
            p.moving = cursor_mm(ctx, mw);
            m.landmarks.push_back(std::move(p));
        }
    }
    // The bounds are tested because an index past the end would make `erase` undefined behaviour.
    if (rq.remove_pair && *rq.remove_pair < m.landmarks.size())
        m.landmarks.erase(m.landmarks.begin() + static_cast<std::ptrdiff_t>(*rq.remove_pair));
    if (rq.clear_pairs) m.landmarks.clear();
    if (rq.rebuild_field) rebuild_field(ctx);
    // Asks for a file name only when there is something to write and both studies are loaded, as
    // their frame of reference UIDs go into the object.
    if (rq.save_dicom && ctx.model.registration && study_of(ctx.model.slots, ctx.model.registration->fixed_slot) &&
        study_of(ctx.model.slots, ctx.model.registration->moving_slot)) {
        ctx.calls.choose_for(&Host::registering, "Save the deformation field as DICOM",
                             pick::Ask{pick::Ask::Save{"deformable_registration.dcm", std::nullopt, std::nullopt}},
                             [](const RegCtx& a, std::vector<std::filesystem::path> paths) {
                                 // No path means that no file was chosen, so the function ends
                                 // without a message.
                                 if (paths.empty() || paths.back().empty()) return;
                                 // The same conditions are tested again on the context handed to
                                 // the callback. The callback captures nothing from the frame that
                                 // asked, and by the time it runs the registration may have been
                                 // cleared or a study closed.
                                 if (!a.model.registration ||
                                     !study_of(a.model.slots, a.model.registration->fixed_slot) ||
                                     !study_of(a.model.slots, a.model.registration->moving_slot))
                                     return;
                                 const auto& path = paths.back();
                                 // The result is false when writing failed. The error then goes to
                                 // the status text, while success is reported as a notice with the
                                 // path.
                                 if (auto w = save_field_as_dicom(a, path); !w)
                                     a.model.status = fmt::format("Writing the field failed: {:#}", w.error());
                                 else
                                     a.model.notice = fmt::format("✔ Deformation field written to {}", path.string());
                             });
    }
    if (rq.score && ctx.model.registration) score_registration_structures(ctx);
}

// The one-line title of the active registration, written moving ▶ fixed, or an empty string when
// there is none. A result that was accepted in spite of its checks keeps the cross and says why,
// so the acceptance stays visible afterwards.
std::string result_heading(const RegCtx& ctx) {
    if (!ctx.model.registration) return {};
    const auto& r = *ctx.model.registration;
    const auto [fixed, moving] = sides(ctx);
    const auto method = registration::method_label(r.outcome.method);
    switch (standing_of(r, ctx.reg)) {
        // Leaves the switch for the plain heading with the tick at the end of the function.
        case reg_service::Verdict::Sound: break;
        case reg_service::Verdict::Held:
            return fmt::format("✖ {}  ({} ▶ {}), accepted although the images are of two patients", method, moving,
                               fixed);
        case reg_service::Verdict::Failed:
            return fmt::format("✖ {}  ({} ▶ {}), accepted although it failed its checks", method, moving, fixed);
    }
    return fmt::format("✔ {}  ({} ▶ {})", method, moving, fixed);
}

// The label and value pairs listed under the heading. Needs an active registration. A value that
// does not apply is left as an empty string, so the list has the same labels in the same order for
// each result.
std::vector<std::pair<std::string, std::string>> result_facts(const RegCtx& ctx) {
    const auto& r = *ctx.model.registration;
    const auto [fixed, moving] = r.describe(ctx.model.slots);
    // A transform that was typed in or taken over had no optimizer run, so metric, iterations and
    // time stay empty instead of showing zeros that look measured.
    const bool given = r.outcome.method == RegMethod::Given;
    return {{"Method", std::string(registration::method_label(r.outcome.method))},
            {"Fixed", fixed},
            {"Moving", moving},
            {"Region", r.outcome.region.value_or("")},
            {"Metric ▶", given ? std::string()
                               : fmt::format("{} {:.0f} ▶ {:.0f}", registration::metric_label(r.outcome.metric),
                                             r.outcome.initial_metric, r.outcome.final_metric)},
            {"Iters", given ? std::string() : std::to_string(r.outcome.iterations)},
            {"t, s", given ? std::string() : fmt::format("{:.1f}", r.outcome.elapsed_s)},
            {"Transform", r.transform ? r.transform->warp.describe() : std::string()}};
}

// Collects the identifying data for the exported field. Needs an active registration and a loaded
// volume on both its workspaces, because all of them are dereferenced; the save request checks for
// the registration and the studies before it gets this far.
dicom_export::RegMeta field_object_meta(const RegCtx& ctx) {
    dicom_export::RegMeta meta;
    const auto& r = *ctx.model.registration;
    const auto* fixed = study_of(ctx.model.slots, r.fixed_slot);
    const auto* moving = study_of(ctx.model.slots, r.moving_slot);
    // The fixed image supplies the source frame and the moving image the target, because the
    // transform takes fixed coordinates and gives moving ones. Exchanging the two UIDs would make
    // a reader apply the field in the wrong direction.
    meta.source_for_uid = fixed->volume->frame_of_reference_uid;
    meta.for_uid = moving->volume->frame_of_reference_uid;
    // The object is filed under the study of the fixed workspace's first series, and patient name
    // and ID come from the fixed side as well. Without a series the study UID keeps its default.
    if (!fixed->series.empty()) meta.study_uid = fixed->series.front().study_instance_uid;
    meta.patient_name = fixed->meta.patient_name;
    meta.patient_id = fixed->meta.patient_id;
    // The object names this system's own engine as what made it.
    const std::string engine(registration::engine_name(r.outcome.method));
    meta.label = engine;
    meta.description =
        fmt::format("{} - {}", engine, r.transform ? r.transform->warp.describe() : std::string("identity"));
    return meta;
}

// Samples the active transform and writes it to `path`. The grid is that of `fixed_volume`, which
// the registration keeps itself, so another series on display does not alter what is written. The
// field is sampled afresh here; the one drawn on the views may lack the rigid part.
Status save_field_as_dicom(const RegCtx& ctx, const std::filesystem::path& path) {
    if (!ctx.model.registration || !ctx.model.registration->transform || !ctx.model.registration->fixed_volume)
        return fail("no active registration");
    const auto& r = *ctx.model.registration;
    // The whole mapping, also when the views show the deformation alone: the object declares
    // identity pre- and post-matrices, so its grid must carry the rigid part too.
    const auto field = sample_field(*r.fixed_volume, *r.transform, r.region.get(), false, ctx.field_spacing_mm);
    return dicom_export::write_deformable_registration(path, field, field_object_meta(ctx));
}

// Wraps the parameter rows in a scope of their own for recording item rectangles, so the function
// can also be called from outside this panel.
void parameter_rows(const RegCtx& ctx, RegMethod method) {
    windows::detail::RectScope rects(ctx.item_rects);
    param_rows_impl(ctx, method);
}

// Entry point, called once per frame to draw the section. The group choice is checked first, then
// the section is either explained or drawn, and the requests collected on the way are carried out
// last.
void registration_section(const RegCtx& ctx) {
    windows::detail::RectScope rects(ctx.item_rects);
    // A fixed group choice lasts as long as its group is offered.
    const auto targets = group_targets(ctx);
    if (auto& g = ctx.reg.reg_fixed_group) {
        const bool there = std::any_of(targets.begin(), targets.end(), [&](const GroupTargetEntry& t) {
            return t.ws == g->first && t.group == g->second;
        });
        if (!there) g.reset();
    }
    const bool both = ctx.model.both_volumes();
    // Having two volumes is only one reason to show the controls. A 4D group, an existing or held
    // result and a running job count too; otherwise closing a workspace would hide the buttons
    // that clear a result or cancel a run.
    const bool enabled = both || study_has_group(ctx) || ctx.model.registration || ctx.reg.held ||
                         ctx.model.jobs[reg::kRegJob] || ctx.prop.group_registration;
    if (!enabled) {
        const bool open = modules::section_header("Image registration", "Image registration", "reg/header");
        if (open) {
            widgets::push_visible_wrap();
            widgets::weak_text(
                "Load a second workspace (File > Add DICOM folder), or a workspace with more than one image series - "
                "registration aligns one image onto another",
                "reg/hint");
            ImGui::PopTextWrapPos();
        }
        ImGui::Separator();
        // Leaves without reaching the requests, of which there can be none because no control was
        // drawn.
        return;
    }
    RegRequests rq;
    const bool open = modules::section_header("Image registration", "Image registration", "reg/header");
    if (open) {
        ImGui::Indent();
        // While a registration runs, its progress replaces the setup and the results, so neither
        // the settings nor the active result can be changed under it from here. Cancelling is the
        // one request this branch can make.
        if (ctx.model.jobs[reg::kRegJob]) {
            windows::detail::spinner(ImGui::GetTextLineHeight());
            ImGui::SameLine();
            using P = widgets::JobPart;
            static constexpr std::array<P, 3> kParts{P::Text, P::Bar, P::Cancel};
            if (widgets::job_progress_row(*ctx.model.jobs[reg::kRegJob]->progress,
                                          {.parts = kParts, .percent = true, .idle = {}, .cancel_name = "reg/Cancel"}))
                rq.cancel = true;
        } else {
            setup_rows(ctx, rq, targets, both);
            // The blocks go from the wider to the narrower: the group, then a result awaiting a
            // decision, then the active one. The texts inside refer to this order with "above" and
            // "below", so moving a block means changing them.
            if (ctx.prop.group_registration) group_block(ctx, rq);
            if (ctx.reg.held) held_block(ctx, rq);
            if (ctx.model.registration) result_block(ctx, rq);
        }
        ImGui::Unindent();
    }
    ImGui::Separator();
    // Also called when the section is folded; `rq` is then empty and the call does nothing.
    apply_reg_requests(ctx, rq);
}

}  // namespace qrv::app::reg
