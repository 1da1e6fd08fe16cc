// The organ-network commands of qrv-dev, run as a child process.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autoseg/autoseg_testing.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/nn_testing.hpp"
#include "support/paths.hpp"

namespace qrv::autoseg {
namespace {

namespace fs = std::filesystem;

// Runs one command to its end with HOME set to the given directory. The download base is passed on
// only when it isn't empty, so the plans and forward calls set no server address.
testing::ChildResult dev(const std::vector<std::string>& args, const fs::path& home, const std::string& base = {}) {
    std::vector<std::string> env{"HOME=" + home.string()};
    if (!base.empty()) env.push_back("QRV_MODEL_BASE_URL=" + base);
    return testing::run_with_env(qrv::testing::dev_exe(), args, env);
}

// The steps build on each other: prepare fills the models directory, which the second catalogue
// call and the forward runs then read. The exit codes are therefore mostly asserted, to stop
// before later steps fail for a reason that lies further up.
TEST(DevCommands, PlansCataloguePrepareForward) {
    testing::TempDir tmp;
    // The server's handler captures this string by reference. It is declared before the server and
    // so destroyed after it.
    const std::string archive = testing::read_file(testing::autoseg_data() / "archive.zip");
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        testing::LoopbackServer::Reply r;
        // One path is served and any other gets a 404, which is what makes the total_6mm download
        // fail further down.
        if (path == "/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip")
            r.body = archive;
        else
            r.status = 404;
        return r;
    });

    auto plans = dev({"plans", (testing::autoseg_data() / "unet/plans.json").string()}, tmp.path());
    ASSERT_EQ(plans.status, 0) << plans.err;
    const auto pj = nlohmann::json::parse(plans.out);
    EXPECT_EQ(pj["features"], nlohmann::json::parse("[4, 8, 16]"));
    EXPECT_EQ(pj["kernel_sizes"][0], nlohmann::json::parse("[1, 3, 3]"));
    // Compared as text, not as a number: a JSON number -958 would not equal this string.
    EXPECT_EQ(pj["clip_low"], "-958");

    const fs::path models = tmp.path() / "models";
    auto before = dev({"catalogue", models.string()}, tmp.path(), server.base());
    ASSERT_EQ(before.status, 0) << before.err;
    const auto bj = nlohmann::json::parse(before.out);
    ASSERT_EQ(bj.size(), 10u);
    EXPECT_EQ(bj[3]["class_offset"], 50);
    // The address must begin with the base passed through the environment, which shows that the
    // override reaches the catalogue.
    EXPECT_EQ(bj[0]["url"], server.base() + "/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip");
    EXPECT_EQ(bj[0]["is_cached"], false);

    auto prep = dev({"prepare", "total_3mm", models.string()}, tmp.path(), server.base());
    ASSERT_EQ(prep.status, 0) << prep.err;
    // Progress goes to stderr. Stdout has to stay one JSON document, since the whole of it is
    // parsed below.
    EXPECT_NE(prep.err.find("Unpacking weights (total 3 mm)"), std::string::npos) << prep.err;
    EXPECT_NE(prep.err.find("Downloading weights (total 3 mm)"), std::string::npos) << prep.err;
    EXPECT_EQ(nlohmann::json::parse(prep.out)["is_cached"], true);
    // This is a new process, so the cached state has to come from the models directory and not
    // from memory.
    auto after = dev({"catalogue", models.string()}, tmp.path(), server.base());
    EXPECT_EQ(nlohmann::json::parse(after.out)[0]["is_cached"], true);

    // The server answers 404 here. The command must exit with 1 and name the model by its label
    // with spaces, not by the argument's spelling.
    auto missing = dev({"prepare", "total_6mm", models.string()}, tmp.path(), server.base());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("prepare model 'total 6 mm': download "), std::string::npos) << missing.err;

    // The first committed tile through the prepared model equals torch's logits.
    const auto tiles = testing::floats_of(testing::read_file(testing::autoseg_data() / "unet/tiles.bin"));
    const auto logits = testing::floats_of(testing::read_file(testing::autoseg_data() / "unet/logits.bin"));
    // One tile is 6 × 12 × 16 = 1152 voxels. The tile file holds more than one, so just the first
    // 1152 floats are written out.
    const std::size_t voxels = 6 * 12 * 16;
    testing::write_file(tmp.path() / "tile.bin",
                        testing::f32_bytes(std::vector<float>(tiles.begin(), tiles.begin() + voxels)));
    // No download base is given, because the weights are already unpacked under models.
    auto fwd = dev({"forward", (models / "total_3mm").string(), (tmp.path() / "tile.bin").string(),
                    (tmp.path() / "out.bin").string()},
                   tmp.path());
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_EQ(nlohmann::json::parse(fwd.out)["classes"], 3);
    const auto out = testing::floats_of(testing::read_file(tmp.path() / "out.bin"));
    // Three classes give 3456 floats, in the same order as logits.bin. The size is checked first
    // because it bounds the loop over both arrays.
    ASSERT_EQ(out.size(), 3 * voxels);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], logits[i], 1e-5) << i;

    // The same tile on the GPU (lavapipe), and a GPU asked for where no driver is.
    const std::string manifest = testing::lavapipe_manifest();
    // A machine without the software driver fails this test; it is not skipped.
    ASSERT_FALSE(manifest.empty()) << "lavapipe (mesa-vulkan-drivers) is not installed";
    const std::vector<std::string> forward_gpu = {"forward",
                                                  (models / "total_3mm").string(),
                                                  (tmp.path() / "tile.bin").string(),
                                                  (tmp.path() / "gpu.bin").string(),
                                                  "--device",
                                                  "gpu"};
    // The driver keeps allocations that the leak checker of a sanitizer build cannot attribute.
    auto gpu = testing::run_with_env(
        qrv::testing::dev_exe(), forward_gpu,
        {"HOME=" + tmp.path().string(), "VK_DRIVER_FILES=" + manifest, "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(gpu.status, 0) << gpu.err;
    // Equal logits alone could also come from the CPU, so the reported device is checked too.
    EXPECT_EQ(nlohmann::json::parse(gpu.out)["device"], "GPU (Vulkan)");
    const auto on_gpu = testing::floats_of(testing::read_file(tmp.path() / "gpu.bin"));
    ASSERT_EQ(on_gpu.size(), 3 * voxels);
    for (std::size_t i = 0; i < on_gpu.size(); ++i) ASSERT_NEAR(on_gpu[i], logits[i], 1e-5) << i;
    // The Vulkan loader is pointed at a driver file that doesn't exist. Since the GPU was asked
    // for explicitly, the command must fail and not fall back to the CPU.
    auto no_driver = testing::run_with_env(
        qrv::testing::dev_exe(), forward_gpu,
        {"HOME=" + tmp.path().string(), "VK_DRIVER_FILES=/nonexistent/icd.json", "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(no_driver.status, 1);
    EXPECT_NE(no_driver.err.find("GPU requested but not available: no usable GPU adapter found (Vulkan)"),
              std::string::npos)
        << no_driver.err;

    // A JSON file stands where the tile belongs, so its length doesn't fit the patch.
    auto short_tile = dev({"forward", (models / "total_3mm").string(),
                           (testing::autoseg_data() / "unet/plans.json").string(), (tmp.path() / "x.bin").string()},
                          tmp.path());
    EXPECT_EQ(short_tile.status, 1);
    // A failed run must not leave an output file that could be taken for logits.
    EXPECT_FALSE(fs::exists(tmp.path() / "x.bin"));
}

}  // namespace
}  // namespace qrv::autoseg
