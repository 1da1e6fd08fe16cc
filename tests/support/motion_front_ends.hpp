// The motion run the front-end comparisons make through the library: rigid on each target's region
// and as contoured, a short schedule (two levels, 20 iterations, 2000 samples), the ITV at no
// margin, the request made on the study as every front end makes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/motion_run.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::testing {

inline Result<workflow::motion::MotionOutcome> short_motion_run(
    const loader::LoadedStudy& study, std::vector<workflow::motion::StructurePick> targets,
    std::optional<workflow::motion::StructurePick> reference_structure = std::nullopt) {
    workflow::motion::StudyRun run;
    run.targets = std::move(targets);
    run.reference_structure = std::move(reference_structure);
    run.models = {motion::MotionModel::Rigid, motion::MotionModel::AsContoured};
    run.params.levels = 2;
    run.params.iterations = 20;
    run.params.samples = 2000;
    run.build_itv = true;
    auto request = workflow::motion::request_on_study(study, std::move(run));
    if (!request) return std::unexpected(std::move(request.error()));
    progress::Progress running;
    return workflow::motion::run(std::move(*request), running);
}

}  // namespace qrv::testing
