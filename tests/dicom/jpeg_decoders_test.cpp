// The toolkit's JPEG and JPEG-LS decoders are opened on the first decoding of compressed pixels, not
// mapped at start: a run that reads no file, or only native pixels, does not look for their
// libraries, and compressed copies of the phantom's CT read to the same voxels as the plain files.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv::testing;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool looked_for(const std::string& log, const std::string& soname) {
    return log.find("find library=" + soname) != std::string::npos;
}

// The voxel digest line `series` prints for a folder, or the whole output when there is none.
std::string voxel_digest(const std::string& out) {
    const auto at = out.find("\"voxels_sha256\"");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
}

TEST(JpegDecodersExt, OpenedOnFirstUseAndDecodeAsBefore) {
    const fs::path dev = dev_exe();
    const auto help = run_command("LD_DEBUG=libs " + quoted(dev) + " help");
    ASSERT_EQ(help.status, 0) << help.output.substr(0, 2000);
    ASSERT_TRUE(looked_for(help.output, "libdcmdata.so.17")) << "the control: the loader's log is there";
    // The sanitizer trees link every library they are given, needed or not: there the start maps
    // them all, and only the reads below are checked.
    if (!kSanitized) {
        EXPECT_FALSE(looked_for(help.output, "libdcmjpeg.so.17"));
        EXPECT_FALSE(looked_for(help.output, "libdcmjpls.so.17"));
    }

    TempDir dir;
    const auto made = run_command(fmt::format("{} gen-test-data {} --no-extras", quoted(dev), quoted(dir / "p")));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(dir / "plain");
    for (const auto& e : fs::directory_iterator(dir / "p"))
        if (e.path().filename().string().rfind("CT_", 0) == 0)
            fs::copy_file(e.path(), dir / "plain" / e.path().filename());
    const auto plain = run_command(fmt::format("LD_DEBUG=libs {} series {}", quoted(dev), quoted(dir / "plain")));
    ASSERT_EQ(plain.status, 0) << plain.output.substr(plain.output.size() > 3000 ? plain.output.size() - 3000 : 0);
    if (!kSanitized) {
        EXPECT_FALSE(looked_for(plain.output, "libdcmjpeg.so.17"));
        EXPECT_FALSE(looked_for(plain.output, "libdcmjpls.so.17"));
    }
    const std::string want = voxel_digest(plain.output);
    ASSERT_NE(want, plain.output) << "no voxel digest in: " << plain.output;
    struct Case {
        const char* tool;
        const char* library;
    };
    for (const Case& c : {Case{"dcmcjpeg +e1", "libdcmjpeg.so.17"}, Case{"dcmcjpls +el", "libdcmjpls.so.17"}}) {
        SCOPED_TRACE(c.tool);
        const fs::path folder = dir / fmt::format("{}", c.library);
        fs::create_directories(folder);
        for (const auto& e : fs::directory_iterator(dir / "plain")) {
            const auto r =
                run_command(fmt::format("{} {} {}", c.tool, quoted(e.path()), quoted(folder / e.path().filename())));
            ASSERT_EQ(r.status, 0) << r.output;
        }
        const auto read = run_command(fmt::format("LD_DEBUG=libs {} series {}", quoted(dev), quoted(folder)));
        ASSERT_EQ(read.status, 0) << read.output.substr(read.output.size() > 3000 ? read.output.size() - 3000 : 0);
        EXPECT_TRUE(looked_for(read.output, c.library));
        EXPECT_EQ(voxel_digest(read.output), want);
    }
}

}  // namespace
