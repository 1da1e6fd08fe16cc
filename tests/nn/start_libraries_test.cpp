// What the programs map at start: the network library (with its OpenMP and OpenCL loaders), the
// HTTP library (with the TLS, Kerberos and LDAP libraries behind it) and the zip library (with the
// cryptographic and bzip2 libraries behind it) are opened on the first network call, download or
// archive read, not before main; the digests are linked in. The loader's own log (LD_DEBUG=libs) of real child
// processes says which libraries each one looked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <oneapi/dnnl/dnnl.h>

#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// The loader's log of one run of a program: every library it looked for, and what the run printed.
testing::CommandResult loader_log(const fs::path& program, const std::string& args) {
    return testing::run_command("LD_DEBUG=libs " + testing::quoted(program) + " " + args);
}

bool looked_for(const std::string& log, const std::string& soname) {
    return log.find("find library=" + soname) != std::string::npos;
}

TEST(StartLibraries, ARunWithoutANetworkOpensNeitherTheNetworkNorTheHttpNorTheZipLibraries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer trees map the network library at start, and their runtimes more";
#endif
    const fs::path dev = testing::dev_exe();
    const fs::path mcp = dev.parent_path() / "qrv-mcp";
    ASSERT_TRUE(fs::exists(mcp)) << mcp;
    struct Case {
        fs::path program;
        std::string args;
        int status;  // the server answers an unknown option with its usage and status 2
    };
    for (const Case& c : {Case{dev, "help", 0}, Case{mcp, "--help", 2}}) {
        const auto r = loader_log(c.program, c.args);
        SCOPED_TRACE(c.program.filename().string() + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.output.substr(0, 2000);
        // The control: the log is there, and names a library every program links.
        EXPECT_TRUE(looked_for(r.output, "libdcmdata.so.17")) << r.output.substr(0, 2000);
        // (Kerberos is left out: some toolchains link the toolkit's libnsl, which brings it.)
        for (const char* lazy : {"libdnnl.so.2", "libgomp.so.1", "libOpenCL.so.1", "libcurl.so.4", "libssl.so.3",
                                 "libldap-2.5.so.0", "libzip.so.4", "libcrypto.so.3", "libbz2.so.1.0"})
            EXPECT_FALSE(looked_for(r.output, lazy)) << lazy << " is opened at start";
    }
}

TEST(StartLibraries, TheNetworkLibraryIsOpenedOnItsFirstCall) {
    // `info` asks the network library for its version and instruction set.
    const auto r = loader_log(testing::dev_exe(), "info");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(looked_for(r.output, "libdnnl.so.2"));
    EXPECT_TRUE(looked_for(r.output, "libgomp.so.1"));
    EXPECT_NE(r.output.find("\"library\": \"oneDNN 2."), std::string::npos) << r.output.substr(0, 2000);
}

// The network library's OpenMP threads park when they wait unless the user chose otherwise; its
// own report of its settings (OMP_DISPLAY_ENV) at the load says which spin count it took. Its
// default, which the first case would show if nothing parked them, is 300000.
TEST(StartLibraries, TheNetworkLibrarysWaitingThreadsParkUnlessTheUserChoseAPolicy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer trees load the network library's OpenMP at start, before any policy is set";
#endif
    struct Case {
        std::string env;
        std::string spin;
    };
    for (const Case& c :
         {Case{"", "0"}, Case{"OMP_WAIT_POLICY=active", "30000000000"}, Case{"GOMP_SPINCOUNT=1000", "1000"}}) {
        SCOPED_TRACE(c.env);
        const auto r =
            testing::run_command("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT " + c.env + " OMP_DISPLAY_ENV=verbose " +
                                 testing::quoted(testing::dev_exe()) + " info");
        EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
        EXPECT_NE(r.output.find("GOMP_SPINCOUNT = '" + c.spin + "'"), std::string::npos) << r.output.substr(0, 4000);
    }
}

// The policy is each program's, set first in its `main`: the network library's load changes
// nothing in the environment, which other threads may be reading by then.
TEST(StartLibraries, TheNetworkLibrarysLoadLeavesTheEnvironmentAsItWas) {
    const char* before = std::getenv("OMP_WAIT_POLICY");
    const std::string was = before == nullptr ? "(unset)" : before;
    ASSERT_NE(dnnl_version(), nullptr);
    const char* after = std::getenv("OMP_WAIT_POLICY");
    EXPECT_EQ(after == nullptr ? "(unset)" : std::string(after), was);
}

TEST(StartLibraries, TheZipLibraryIsOpenedOnTheFirstArchiveRead) {
    // `pth` lists the tensors of a checkpoint, which is a zip archive.
    const fs::path ckpt = fs::path(testing::source_dir()) / "tests/data/nn/organ/checkpoint_final.pth";
    const auto r = loader_log(testing::dev_exe(), "pth " + testing::quoted(ckpt) + " --state-key network_weights");
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
    EXPECT_TRUE(looked_for(r.output, "libzip.so.4"));
    EXPECT_NE(r.output.find("\"encoder.stages.0.0.convs.0.conv.weight\""), std::string::npos)
        << r.output.substr(0, 2000);
}

}  // namespace
}  // namespace qrv
