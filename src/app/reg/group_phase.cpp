// A group phase shown as the active registration.
#include "app/reg/group_phase.hpp"

#include <fmt/format.h>

#include "app/reg/external.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "app/views/cursor.hpp"
#include "registration/analysis.hpp"

namespace qrv::app::reg {

namespace {

std::string displayed_series_uid(const StudySlot& s) {
    if (!s.study || s.study->active_series >= s.study->series.size()) return {};
    return s.study->series[s.study->active_series].series_instance_uid;
}

bool deforms(const registration::Warp& w) {
    if (w.is_rigid_only()) return false;
    // The recursion also searches a chain held inside another chain; one deforming part at any
    // depth is enough.
    if (const auto* chain = std::get_if<registration::WarpChain>(&w.kind)) {
        for (const auto& p : chain->parts)
            if (deforms(p)) return true;
        return false;
    }
    return true;
}

}  // namespace

// Runs in one or two passes. With the phase's series on display it installs the transform at once;
// otherwise it notes the phase, starts the series switch and returns, and
// `poll_pending_group_phase` calls it again after the load.
void show_group_phase(const RegCtx& ctx, std::size_t index) {
    const auto& g = ctx.prop.group_registration;
    if (!g || index >= g->phases.size() || g->dest_ws < 0 || g->dest_ws >= kWorkspaces) return;
    const auto& slot = ctx.model.slots[static_cast<std::size_t>(g->dest_ws)];
    if (!slot.study) return;
    const GroupPhaseReg& p = g->phases[index];
    if (displayed_series_uid(slot) != p.series_uid) {
        const auto& series = slot.study->series;
        for (std::size_t k = 0; k < series.size(); ++k)
            if (series[k].series_instance_uid == p.series_uid) {
                // Noted before the switch starts, so that `switch_keeps_group` can recognise the
                // volume it brings.
                ctx.reg.pending_group_phase = PendingPhase{p.series_uid, g->dest_ws, index};
                ctx.start_series_switch(g->dest_ws, k);
                return;
            }
        ctx.model.status = fmt::format("Phase {} is no longer in workspace {}.", p.label, workspace_letter(g->dest_ws));
        return;
    }
    if (!p.transform) return;
    // The group keeps its own transform: the copy gets a cloned warp and is then moved into the
    // installation.
    registration::Transform3 copy = *p.transform;
    copy.warp = p.transform->warp.clone();
    // A matrix rules out a deformation here, whatever the warp holds.
    const bool deforming = !copy.matrix && deforms(copy.warp);
    // A phase without run figures counts as given. With figures, the method follows from the
    // transform: a deforming warp is labelled B-spline, a matrix or a rigid-only warp rigid.
    const auto method = !p.figures  ? registration::RegMethod::Given
                        : deforming ? registration::RegMethod::ElastixBSpline
                                    : registration::RegMethod::ElastixRigid;
    // Written to the module's own setting, so it stays on after this phase.
    if (deforming) ctx.reg.field_deform_only = true;
    // The label, figures and workspace numbers are copied first, so nothing after the installation
    // reads the group again.
    const std::string label = fmt::format("{} · {}", g->label, p.label);
    const auto figures = p.figures;
    const int dest = g->dest_ws, source = g->source_ws;
    // A refused installation leaves whatever was active as it was, unlabelled.
    if (apply_external_transform_between(ctx, std::move(copy), method, dest, source, ctx.reg.field_deform_only) &&
        ctx.model.registration) {
        ctx.model.registration->note = label;
        if (figures) {
            auto& r = ctx.model.registration->outcome;
            r.initial_metric = figures->before;
            r.final_metric = figures->after;
            r.iterations = figures->iterations;
            r.elapsed_s = figures->seconds;
            r.warnings = figures->warnings;
            r.metric = registration::metric_of_label(figures->metric);
        }
    }
    ctx.field_show = true;
    // Only the colour-only style is replaced; another chosen style is kept.
    if (ctx.field_style == registration::dvf::FieldStyle::ColourOnly)
        ctx.field_style = registration::dvf::FieldStyle::Arrows;
}

void poll_pending_group_phase(const RegCtx& ctx) {
    auto& pending = ctx.reg.pending_group_phase;
    if (!pending) return;
    if (ctx.loading()) return;
    // Taken out and cleared before the phase is shown, because `show_group_phase` may write a new
    // note, which a later reset would erase.
    const PendingPhase p = std::move(*pending);
    pending.reset();
    if (p.slot < 0 || p.slot >= kWorkspaces) return;
    const auto& slot = ctx.model.slots[static_cast<std::size_t>(p.slot)];
    // If another series ended up on display, the note is simply dropped and not tried again.
    if (slot.study && slot.has_volume() && displayed_series_uid(slot) == p.series_uid) show_group_phase(ctx, p.index);
}

bool switch_keeps_group(const RegCtx& ctx, int ws, std::size_t index) {
    const auto& p = ctx.reg.pending_group_phase;
    if (!p || p->slot != ws || ws < 0 || ws >= kWorkspaces) return false;
    const auto& st = ctx.model.slots[static_cast<std::size_t>(ws)].study;
    // The index alone is not enough: the series it names must carry the UID that was noted.
    return st && index < st->series.size() && st->series[index].series_instance_uid == p->series_uid;
}

}  // namespace qrv::app::reg
