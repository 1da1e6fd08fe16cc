// A group phase shown as the active registration.
#include "app/reg/group_phase.hpp"

#include <fmt/format.h>

#include "app/reg/external.hpp"
#include "app/reg/run.hpp"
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
    if (const auto* chain = std::get_if<registration::WarpChain>(&w.kind)) {
        for (const auto& p : chain->parts)
            if (deforms(p)) return true;
        return false;
    }
    return true;
}

}  // namespace

bool install_transform_between(ViewerApp& app, registration::Transform3 transform, registration::RegMethod method,
                               int fixed_ws, int moving_ws) {
    auto t = std::make_shared<const registration::Transform3>(std::move(transform));
    const auto& fs = app.slots[static_cast<std::size_t>(fixed_ws)];
    const auto& ms = app.slots[static_cast<std::size_t>(moving_ws)];
    if (!fs.study || !ms.study) {
        app.status = "A transform from a file pairs two loaded workspaces; load them both.";
        return false;
    }
    if (!fs.has_volume() || !ms.has_volume()) return false;
    app.module_switches[0] = true;
    RegOutcome o;
    o.result.analysis = registration::analysis::analyse(*fs.study->volume, *t, nullptr);
    o.result.analysis.overlap = registration::analysis::overlap(*fs.study->volume, *ms.study->volume, *t, nullptr);
    o.field = sample_field(*fs.study->volume, *t, nullptr, app.reg.field_deform_only, app.field_spacing_mm);
    o.result.transform = t;
    o.result.method = method;
    o.fixed = {displayed_series_uid(fs), fs.study->volume, fixed_ws};
    o.moving = {displayed_series_uid(ms), ms.study->volume, moving_ws};
    install_registration(app, std::move(o));
    app.reg_view_mode = 1;
    views::set_cursor(app, fixed_ws, app.slots[static_cast<std::size_t>(fixed_ws)].cursor, views::kNoView);
    return true;
}

void show_group_phase(ViewerApp& app, std::size_t index) {
    const auto& g = app.prop.group_registration;
    if (!g || index >= g->phases.size() || g->dest_ws < 0 || g->dest_ws >= kWorkspaces) return;
    const auto& slot = app.slots[static_cast<std::size_t>(g->dest_ws)];
    if (!slot.study) return;
    const GroupPhaseReg& p = g->phases[index];
    if (displayed_series_uid(slot) != p.series_uid) {
        const auto& series = slot.study->series;
        for (std::size_t k = 0; k < series.size(); ++k)
            if (series[k].series_instance_uid == p.series_uid) {
                app.reg.pending_group_phase = PendingPhase{p.series_uid, g->dest_ws, index};
                app.start_series_switch(g->dest_ws, k);
                return;
            }
        app.status = fmt::format("Phase {} is no longer in workspace {}.", p.label, workspace_letter(g->dest_ws));
        return;
    }
    if (!p.transform) return;
    registration::Transform3 copy = *p.transform;
    copy.warp = p.transform->warp.clone();
    const bool deforming = !copy.matrix && deforms(copy.warp);
    const auto method = !p.figures ? registration::RegMethod::Given
                        : deforming ? registration::RegMethod::ElastixBSpline
                                    : registration::RegMethod::ElastixRigid;
    if (deforming) app.reg.field_deform_only = true;
    const std::string label = fmt::format("{} · {}", g->label, p.label);
    const auto figures = p.figures;
    const int dest = g->dest_ws, source = g->source_ws;
    // A refused installation leaves whatever was active as it was, unlabelled.
    if (install_transform_between(app, std::move(copy), method, dest, source) && app.registration) {
        app.registration->note = label;
        if (figures) {
            auto& r = app.registration->outcome;
            r.initial_metric = figures->before;
            r.final_metric = figures->after;
            r.iterations = figures->iterations;
            r.elapsed_s = figures->seconds;
            r.metric = figures->metric == "−MI" ? registration::Metric::MutualInformation
                                                : registration::Metric::MeanSquares;
        }
    }
    app.field_show = true;
    if (app.field_style == registration::dvf::FieldStyle::ColourOnly) app.field_style = registration::dvf::FieldStyle::Arrows;
}

void poll_pending_group_phase(ViewerApp& app) {
    auto& pending = app.reg.pending_group_phase;
    if (!pending) return;
    if (app.load_job || app.pending_series) return;
    const PendingPhase p = std::move(*pending);
    pending.reset();
    if (p.slot < 0 || p.slot >= kWorkspaces) return;
    const auto& slot = app.slots[static_cast<std::size_t>(p.slot)];
    if (slot.study && slot.has_volume() && displayed_series_uid(slot) == p.series_uid) show_group_phase(app, p.index);
}

bool switch_keeps_group(const ViewerApp& app, int ws, std::size_t index) {
    const auto& p = app.reg.pending_group_phase;
    if (!p || p->slot != ws || ws < 0 || ws >= kWorkspaces) return false;
    const auto& st = app.slots[static_cast<std::size_t>(ws)].study;
    return st && index < st->series.size() && st->series[index].series_instance_uid == p->series_uid;
}

}  // namespace qrv::app::reg
