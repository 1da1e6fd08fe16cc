// Installing a transform that comes from outside a registration run (a registration object read
// from a file, a typed matrix, a phase of a group registration) as the viewer's active
// registration between two loaded workspaces, and the sampling of a transform into the vector
// field the views draw.
#pragma once

#include <optional>

#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app::reg {

// Installs `transform` (fixed points to moving points) as the active registration between the
// fixed and the moving workspace, with its deformation analysis, image overlap and sampled field
// computed here, on the calling thread. A workspace without a loaded study sets the status text
// "A transform from a file pairs two loaded workspaces; load them both." and installs nothing; a
// volume with a zero dimension (or a slot outside 0 to 3) installs nothing without a word. On
// success the "Image registration" module is switched on, the fused view shown, the registration
// revision raised and the fixed workspace's cursor set again where it is, so linked cursors
// follow; the result (method `method`, no metric, no iterations) is returned for the caller.
// `deform_only` is the registration module's choice of sampling the deformation alone.
std::optional<registration::RegistrationResult> apply_external_transform_between(const RegCtx& ctx,
                                                                                 registration::Transform3 transform,
                                                                                 registration::RegMethod method,
                                                                                 int fixed, int moving,
                                                                                 bool deform_only = false);

}  // namespace qrv::app::reg
