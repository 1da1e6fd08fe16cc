// The 4D group of a folder as the 4D commands take it: the loaded study, its first group that is
// not dissolved, the group's phases in run order and the reference phase among them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::dev {

struct FolderGroup {
    loader::LoadedStudy study;
    std::size_t group = 0;  // index into study.fourd_groups
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;
    std::size_t reference = 0;  // index into phases
    const fourd::FourDGroup& the_group() const { return study.fourd_groups[group]; }
};

// The reference is the phase labelled `reference_phase` (an error when there is none), else the
// group's default reference, else the first phase.
inline Result<FolderGroup> folder_group(const std::string& dir, const std::optional<std::string>& reference_phase) {
    progress::Progress loading;
    auto study = loader::load_directory(dir, loading);
    if (!study) return fail(std::move(study.error()));
    FolderGroup out;
    out.study = std::move(*study);
    const auto& groups = out.study.fourd_groups;
    while (out.group < groups.size() && groups[out.group].dissolved) ++out.group;
    if (out.group == groups.size()) return fail("the folder holds no 4D group");
    const auto& group = groups[out.group];
    auto phases = workflow::phases_of(group, out.study.series);
    if (!phases) return fail(std::move(phases.error()));
    out.phases = std::move(*phases);
    std::string wanted;
    if (reference_phase) {
        wanted = *reference_phase;
    } else if (const auto m = group.default_reference()) {
        wanted = group.members[*m].label;
    }
    bool found = false;
    for (std::size_t k = 0; k < out.phases.size() && !found; ++k)
        if (out.phases[k].first == wanted) {
            out.reference = k;
            found = true;
        }
    if (reference_phase && !found) return fail("the group has no phase '{}'", *reference_phase);
    return out;
}

}  // namespace qrv::dev
