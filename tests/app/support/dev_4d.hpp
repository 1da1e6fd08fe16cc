// The 4D CT that `qrv-dev gen-test-data --4d N` writes, for the checks that run the viewer and the
// command line on the same folder.
#pragma once

#include <filesystem>

#include <fmt/format.h>

#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {

// Writes the 4D CT of `phases` phases ("CT {p}%", each with its own structure set) into `dir`;
// the command's exit status and output.
inline qrv::testing::CommandResult dev_4d_ct(const std::filesystem::path& dir, int phases) {
    return qrv::testing::run_command(qrv::testing::quoted(qrv::testing::dev_exe()) +
                                     fmt::format(" gen-test-data --4d {} ", phases) + qrv::testing::quoted(dir) +
                                     " 2>&1");
}

}  // namespace qrv::app::testing
