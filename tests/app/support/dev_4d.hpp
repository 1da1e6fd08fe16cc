// The 4D CT that `qrv-dev gen-test-data --4d N` writes, for the checks that run the viewer and the
// command line on the same folder.
#pragma once

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qrv-ui/harness.hpp"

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

// Writes that 4D CT into `dir` and starts the harness on it, settled.
inline ::testing::AssertionResult start_on_dev_4d_ct(qrv::ui::Harness& h, const std::filesystem::path& dir,
                                                     int phases) {
    const auto gen = dev_4d_ct(dir, phases);
    if (gen.status != 0) return ::testing::AssertionFailure() << "qrv-dev gen-test-data: " << gen.output;
    h.start(dir);
    if (!h.settle()) return ::testing::AssertionFailure() << "the 4D CT did not load";
    return ::testing::AssertionSuccess();
}

}  // namespace qrv::app::testing
