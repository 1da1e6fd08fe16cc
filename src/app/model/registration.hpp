// The registration that links a fixed and a moving workspace, as the model holds it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "geometry/volume.hpp"
#include "registration/field.hpp"
#include "registration/reg_params.hpp"
#include "registration/region.hpp"
#include "registration/transform3.hpp"

namespace qrv::app {

namespace reg {

// One scored pair of same-named structures.
struct StructDice {
    std::string name;  // the fixed structure's
    double dice = 0.0;    // after the registration
    double before = 0.0;  // with the identity transform
    double fixed_cm3 = 0.0;
    double moving_cm3 = 0.0;  // the moving structure carried through the registration
    std::array<std::uint8_t, 3> colour{0, 0, 0};
};

}  // namespace reg

enum class Side { Fixed, Moving };

// The registration that links a fixed and a moving workspace.
struct ActiveRegistration {
    std::string fixed_series;
    std::shared_ptr<const volume::Volume> fixed_volume;
    std::string moving_series;
    std::shared_ptr<const volume::Volume> moving_volume;
    std::optional<std::string> note;
    // Patient points of the fixed frame to the moving frame (`map`) and back (`unmap`).
    std::shared_ptr<const registration::Transform3> transform;
    // The displacement field sampled on the fixed image, when one was made.
    std::shared_ptr<const registration::dvf::VectorField> field;
    int fixed_slot = 0;
    int moving_slot = 1;
    // The registration run's figures and analysis; the sampling region of the run; the scores of
    // same-named structures (none: not scored yet, empty: no pair found).
    registration::RegistrationResult outcome;
    std::shared_ptr<const registration::RegionMask> region;
    std::optional<std::vector<reg::StructDice>> dice;

    // Whether the fusion overlay applies to the views of workspace `ws` on `side`.
    bool fusion_on_slot(int ws, Side side, const std::array<StudySlot, kWorkspaces>& slots) const;
    // "{letter} · {1-based series position or ?}" for the fixed side, then the moving side.
    std::pair<std::string, std::string> describe(const std::array<StudySlot, kWorkspaces>& slots) const;
};

}  // namespace qrv::app
