// The drr and mesh commands of qrv-dev, run as a shell runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "render/drr.hpp"
#include "rt/extras.hpp"
#include "support/paths.hpp"
#include "support/render_fixture.hpp"

namespace qrv {
namespace {

// Binary mode keeps the byte count exact, which the size and offset checks below rely on. A file
// that cannot be opened gives an empty string, so a missing output fails at the size check.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DevCommands, DrrAsPngAndRtImage) {
    testing::TempDir dir;
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    const std::string ph = testing::quoted(testing::phantom());
    // Dropping stderr keeps progress or warning text out of what is parsed as JSON below.
    auto r = testing::run_command(exe + " drr " + ph + " " + testing::quoted(dir / "a.png") +
                                  " --gantry 90 --projector raycast 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["projector"], "Ray-cast (ITK)");
    EXPECT_EQ(j["cols"], 512);
    EXPECT_EQ(j["gantry"], "90");
    const std::string png = slurp(dir / "a.png");
    // Stops the test on an empty or tiny file before the signature is cut out of it.
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    r = testing::run_command(exe + " drr " + ph + " " + testing::quoted(dir / "b.dcm") + " --gantry 180 --couch 90");
    ASSERT_EQ(r.status, 0) << r.output;
    auto back = extras::load_planar(dir / "b.dcm");
    ASSERT_TRUE(back) << testing::error_text(back);
    EXPECT_EQ(back->cols, 512u);
    // A blank image would read back with a maximum of 0, so this shows that the projection reached
    // the file.
    EXPECT_GT(back->max_value, 1.0f);

    // Bad arguments: usage and exit code 2; no volume: an error and exit code 1.
    for (const std::string& bad :
         {" drr " + ph + " x.png", " drr " + ph + " x.txt --gantry 0", " drr " + ph + " x.png --gantry zero",
          " drr " + ph + " x.png --gantry 0 --projector fast"}) {
        // In turn: no gantry angle, an output extension that is neither .png nor .dcm, an angle
        // that is not a number, and an unknown projector name.
        EXPECT_EQ(testing::run_command(exe + bad).status, 2) << bad;
    }
    // The folder exists but holds just the PNG and RT Image written above, so the arguments are
    // valid and the failure comes from loading.
    EXPECT_EQ(testing::run_command(exe + " drr " + testing::quoted(dir.path()) + " " + testing::quoted(dir / "c.png") +
                                   " --gantry 0")
                  .status,
              1);
}

TEST(DevCommands, MeshAsStl) {
    testing::TempDir dir;
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    const std::string ph = testing::quoted(testing::phantom());
    auto r = testing::run_command(exe + " mesh " + ph + " TARGET " + testing::quoted(dir / "t.stl") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    const std::size_t tris = j["triangles"];
    EXPECT_GT(tris, 100u);
    const std::string stl = slurp(dir / "t.stl");
    // Binary STL is an 80-byte header, a 4-byte triangle count and 50 bytes per triangle, so 100
    // triangles would take 5084 bytes.
    ASSERT_EQ(stl.size(), 84 + 50 * tris);
    std::uint32_t count = 0;
    std::memcpy(&count, stl.data() + 80, 4);
    EXPECT_EQ(count, tris);
    EXPECT_EQ(testing::run_command(exe + " mesh " + ph + " NOSUCH " + testing::quoted(dir / "n.stl")).status, 1);
    // A structure that is not found must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "n.stl"));
}

}  // namespace
}  // namespace qrv
