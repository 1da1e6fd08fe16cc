// The 4D group of a folder as the 4D commands take it: the loaded study and its first group that
// is not dissolved. The phases, the reference and the source are the library's run's to choose.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::dev {

struct FolderGroup {
    loader::LoadedStudy study;
    std::size_t group = 0;  // index into study.fourd_groups
    const fourd::FourDGroup& the_group() const { return study.fourd_groups[group]; }
};

// Fails with the load's errors or "the folder holds no 4D group".
inline Result<FolderGroup> folder_group(const std::string& dir) {
    progress::Progress loading;
    auto study = loader::load_directory(dir, loading);
    if (!study) return fail(std::move(study.error()));
    FolderGroup out;
    out.study = std::move(*study);
    const auto& groups = out.study.fourd_groups;
    while (out.group < groups.size() && groups[out.group].dissolved) ++out.group;
    if (out.group == groups.size()) return fail("the folder holds no 4D group");
    return out;
}

}  // namespace qrv::dev
