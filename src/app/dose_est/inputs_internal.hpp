// Helpers of the dose estimation table shared by its inputs and its section.
#pragma once

#include <vector>

#include "app/dose_est/inputs.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::loader {
struct LoadedStudy;
}
namespace qrv::rtstruct {
struct Roi;
}

namespace qrv::app::dose_est {

// The workspace's study while it holds a volume.
const loader::LoadedStudy* loaded(const windows::Context& app, int ws);
// Whether the study holds both physical and effective doses.
bool both_kinds(const loader::LoadedStudy& st);
// The shown set's structures that are ticked and not excluded.
std::vector<const rtstruct::Roi*> included(const windows::Context& app, int ws);

}  // namespace qrv::app::dose_est
