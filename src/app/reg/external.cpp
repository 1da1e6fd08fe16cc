#include "app/reg/external.hpp"

#include <memory>
#include <utility>

#include "app/views/cursor.hpp"
#include "registration/analysis.hpp"
#include "registration/field.hpp"

namespace qrv::app::reg {

namespace {

// Whether the warp adds a deformation (a chain counts when any part does).
bool deforms(const registration::Warp& w) {
    if (w.is_rigid_only()) return false;
    if (const auto* chain = std::get_if<registration::WarpChain>(&w.kind)) {
        for (const auto& part : chain->parts)
            if (deforms(part)) return true;
        return false;
    }
    return true;
}

bool zero_dim(const volume::Volume& v) { return v.dims[0] == 0 || v.dims[1] == 0 || v.dims[2] == 0; }

// The Series Instance UID of the series a workspace displays; empty when out of range.
std::string displayed_uid(const StudySlot& s) {
    if (!s.study || s.study->active_series >= s.study->series.size()) return {};
    return s.study->series[s.study->active_series].series_instance_uid;
}

}  // namespace

registration::dvf::VectorField sample_field(const volume::Volume& volume, const registration::Transform3& transform,
                                            const registration::RegionMask* region, bool deform_only,
                                            double spacing_mm) {
    const volume::Grid grid = volume.grid();
    if (!deform_only || transform.matrix || !deforms(transform.warp))
        return registration::dvf::sample(grid, transform, region, spacing_mm);
    const registration::Transform3 deformation = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}), transform.warp.clone());
    return registration::dvf::sample(grid, deformation, region, spacing_mm);
}

std::optional<registration::RegistrationResult> apply_external_transform_between(
    ViewerApp& app, registration::Transform3 transform, registration::RegMethod method, int fixed, int moving,
    bool deform_only) {
    auto shared = std::make_shared<const registration::Transform3>(std::move(transform));
    if (fixed < 0 || fixed >= kWorkspaces || moving < 0 || moving >= kWorkspaces) return std::nullopt;
    const StudySlot& f = app.slots[static_cast<std::size_t>(fixed)];
    const StudySlot& m = app.slots[static_cast<std::size_t>(moving)];
    if (!f.study || !m.study) {
        app.status = "A transform from a file pairs two loaded workspaces; load them both.";
        return std::nullopt;
    }
    const auto fixed_volume = f.study->volume;
    const auto moving_volume = m.study->volume;
    if (!fixed_volume || !moving_volume || zero_dim(*fixed_volume) || zero_dim(*moving_volume)) return std::nullopt;
    app.module_switches[0] = true;

    registration::RegistrationResult result;
    result.analysis = registration::analysis::analyse(*fixed_volume, *shared, nullptr);
    result.analysis.overlap = registration::analysis::overlap(*fixed_volume, *moving_volume, *shared, nullptr);
    result.transform = shared;
    result.method = method;
    auto field = std::make_shared<const registration::dvf::VectorField>(
        sample_field(*fixed_volume, *shared, nullptr, deform_only, app.field_spacing_mm));

    ActiveRegistration active;
    active.fixed_series = displayed_uid(f);
    active.fixed_volume = fixed_volume;
    active.moving_series = displayed_uid(m);
    active.moving_volume = moving_volume;
    active.transform = shared;
    active.field = std::move(field);
    active.fixed_slot = fixed;
    active.moving_slot = moving;
    app.registration = std::move(active);
    app.reg_view_mode = 1;
    ++app.reg_revision;
    views::set_cursor(app, fixed, app.slots[static_cast<std::size_t>(fixed)].cursor, views::kNoView);
    return result;
}

}  // namespace qrv::app::reg
