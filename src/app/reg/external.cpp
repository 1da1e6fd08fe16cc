/*
 * Turns a ready-made transform into the kind of outcome a registration run leaves, without
 * optimising anything. The two workspaces and their volumes are checked first; then the analysis,
 * the overlap and the vector field are computed and gathered in one outcome, which
 * `install_registration` takes over. The view mode and the cursor are set only after that, so they
 * act on the new registration.
 */
#include "app/reg/external.hpp"

#include <memory>
#include <utility>

#include "app/reg/field_sample.hpp"
#include "app/reg/run.hpp"
#include "app/views/cursor.hpp"
#include "registration/analysis.hpp"
#include "registration/field.hpp"

namespace qrv::app::reg {

namespace {

bool zero_dim(const volume::Volume& v) { return v.dims[0] == 0 || v.dims[1] == 0 || v.dims[2] == 0; }

// The Series Instance UID of the series a workspace displays; empty when out of range.
std::string displayed_uid(const StudySlot& s) {
    if (!s.study || s.study->active_series >= s.study->series.size()) return {};
    return s.study->series[s.study->active_series].series_instance_uid;
}

}  // namespace

std::optional<registration::RegistrationResult> apply_external_transform_between(const RegCtx& ctx,
                                                                                 registration::Transform3 transform,
                                                                                 registration::RegMethod method,
                                                                                 int fixed, int moving,
                                                                                 bool deform_only) {
    // The outcome keeps this same object, so what is installed is exactly what the analysis,
    // overlap and field below were computed from.
    auto shared = std::make_shared<const registration::Transform3>(std::move(transform));
    if (fixed < 0 || fixed >= kWorkspaces || moving < 0 || moving >= kWorkspaces) return std::nullopt;
    const StudySlot& f = ctx.model.slots[static_cast<std::size_t>(fixed)];
    const StudySlot& m = ctx.model.slots[static_cast<std::size_t>(moving)];
    if (!f.study || !m.study) {
        ctx.model.refusal = "A transform from a file pairs two loaded workspaces; load them both.";
        return std::nullopt;
    }
    const auto fixed_volume = f.study->volume;
    const auto moving_volume = m.study->volume;
    // The last check that can refuse: the module switch and everything after it are reached only
    // with two usable volumes.
    if (!fixed_volume || !moving_volume || zero_dim(*fixed_volume) || zero_dim(*moving_volume)) return std::nullopt;
    ctx.module_switches[0] = true;

    RegOutcome o;
    o.result.analysis = registration::analysis::analyse(*fixed_volume, *shared, nullptr);
    o.result.analysis.overlap = registration::analysis::overlap(*fixed_volume, *moving_volume, *shared, nullptr);
    o.result.transform = shared;
    o.result.method = method;
    // No region is passed, so the field covers the whole grid of the fixed volume.
    o.field = sample_field(*fixed_volume, *shared, nullptr, deform_only, ctx.field_spacing_mm);
    o.fixed = {displayed_uid(f), fixed_volume, fixed};
    o.moving = {displayed_uid(m), moving_volume, moving};
    // Copied out before the installation, because `o` is moved from there and must not be read
    // afterwards.
    registration::RegistrationResult result = o.result;
    // Installed as a run's outcome is: the active registration keeps the result, and the
    // registration revision rises.
    install_registration(ctx, std::move(o));
    ctx.reg_view_mode = 1;
    views::set_cursor(views::Cursors(ctx.model, ctx.sync_workspaces), fixed,
                      ctx.model.slots[static_cast<std::size_t>(fixed)].cursor, views::kNoView);
    return result;
}

}  // namespace qrv::app::reg
