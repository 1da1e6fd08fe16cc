// The registration entry: one registration of a moving image onto a fixed image, run on the
// caller's thread with its loops on the shared pool, reporting progress texts and reading the
// caller's cancel flag through the optimisers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"

namespace qrv::registration {

// The prepared inputs of one run; lives for the duration of one call.
struct RegSetup {
    std::vector<RegImage> fixed_levels;   // coarsest first; each with its eligible list
    std::vector<RegImage> moving_levels;  // the same number of levels; eligible lists empty
    const volume::Volume& fixed;
    const RegParams& params;
    Vec3 centre;                          // rotation centre, mm
    RigidTransform start_rigid;           // the start alignment about `centre`
};

// What an optimiser hands back.
struct Outcome {
    Transform3 transform;
    std::uint64_t effort = 0;
    double last_cost = 0.0;
};

// The error of a cancelled registration: "registration cancelled" (kind Cancelled).
Error cancelled_error();

// Registers `moving` onto `fixed`: the result's transform maps fixed patient points into the
// moving image. Errors: nothing eligible to sample, the method Given, cancellation, and the
// optimisers' and the landmark solver's own errors.
Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& params, progress::Progress& progress);

}  // namespace qrv::registration
