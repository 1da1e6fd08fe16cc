// Permission checks that root would pass straight through: run as root, the test runs itself
// again in a child process as the unprivileged user 65534 (through setpriv, as the loader's
// permission test does) and passes or fails with that run.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qrv::testing {

// True when the caller should go on with the checks itself (not root). As root it runs the
// current test again unprivileged, records that run's result and returns false; without setpriv
// the test is skipped with the reason.
inline bool unprivileged_or_rerun() {
    if (::geteuid() != 0) return true;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "setpriv is not installed, so the check cannot run without root's privileges";
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        ADD_FAILURE() << "cannot find the test program: " << ec.message();
        return false;
    }
    // The child runs in /tmp, which the unprivileged user may enter.
    const std::string command = "cd /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups '" + exe.string() +
                                "' --gtest_filter='" + filter + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return false;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    return false;
}

}  // namespace qrv::testing
