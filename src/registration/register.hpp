// The registration entry: one registration of a moving image onto a fixed image, run on the
// caller's thread with its loops on the shared pool, reporting progress texts and reading the
// caller's cancel flag through the optimisers.
#pragma once

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"
#include "registration/reg_setup.hpp"

namespace qrv::registration {

// Registers `moving` onto `fixed`: the result's transform maps fixed patient points into the
// moving image. Errors: nothing eligible to sample, the method Given, cancellation, and the
// optimisers' and the landmark solver's own errors.
Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& params, progress::Progress& progress);

}  // namespace qrv::registration
