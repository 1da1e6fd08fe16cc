// The prepared inputs of one registration run as the entry hands them to an optimiser, and what
// an optimiser hands back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"

namespace qrv::registration {

// Lives for the duration of one call: owns both pyramids, refers to the volume and parameters.
struct RegSetup {
    std::vector<RegImage> fixed_levels;   // coarsest first; each with its eligible list
    std::vector<RegImage> moving_levels;  // the same number of levels; eligible lists empty
    const volume::Volume& fixed;
    const RegParams& params;
    Vec3 centre;                          // rotation centre, mm
    RigidTransform start_rigid;           // the start alignment about `centre`
    // The start is the identity or a centre of gravity, with no region: a rigid run also tries a
    // few turned starts at its coarsest level and keeps the best by its metric.
    bool search_rotations = false;
    // The least share of fixed samples inside the moving image a start may have: a quarter of
    // the share the two fields of view allow (a moving image smaller than the fixed one holds
    // fewer of its samples however well aligned).
    double min_inside = 0.25;
};

// What an optimiser hands back.
struct Outcome {
    Transform3 transform;
    std::uint64_t effort = 0;
    double last_cost = 0.0;
    // What the caller must pass on about a stage that did not do what was asked.
    std::vector<std::string> warnings;
    // What a stage chose on its own without failing (the rigid stage kept over a B-spline that did
    // not improve it).
    std::vector<std::string> notes;
};

// The error of a cancelled registration: "registration cancelled" (kind Cancelled).
Error cancelled_error();

}  // namespace qrv::registration
