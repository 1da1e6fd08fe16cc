// Helpers shared by the pieces of the loader (loader*.cpp).
#pragma once

#include <atomic>
#include <string>

#include "study/loader.hpp"

namespace qrv::loader::detail {

// Set by tests to read every file through the toolkit.
inline std::atomic<bool> toolkit_only{false};

// load_series_volume without its catch: an allocation failure of the volume leaves as
// std::bad_alloc, so that the study load can go on without the volume.
Result<SeriesVolume> reconstruct(const SeriesInfo& series, progress::Progress& progress);
// "not enough memory to reconstruct series {description} ({n} files)"
std::string out_of_memory_text(const SeriesInfo& series);

}  // namespace qrv::loader::detail
