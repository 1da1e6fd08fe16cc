// A study's list of warnings as the data tree shows it.
#pragma once

#include <string>
#include <vector>

namespace qrv::app {

// Keeps the first of each warning text and drops its repeats, in order. A series loaded again
// (shown once more, or brought in again by files added to its workspace) warns again in the same
// words, which the list then holds once.
void keep_first_warnings(std::vector<std::string>& warnings);

}  // namespace qrv::app
