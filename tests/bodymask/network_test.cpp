// The model-assisted body outline through the organ run's engine: the fixture network served on
// loopback as the 6 mm body model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autoseg/autoseg.hpp"
#include "autoseg/organ_fixture.hpp"
#include "base/hash.hpp"
#include "bodymask/bodymask.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::bodymask {
namespace {

namespace fs = std::filesystem;

TEST(BodyNetwork, RunsTheCatalogueModelInItsRange) {
    testing::TempDir dir;
    const volume::Volume v = testing::phantom_volume(dir.path() / "study");
    progress::Progress p;
    std::pair<float, float> loading{-1.0f, -1.0f};
    // Only the 6 mm body model's archive is served.
    testing::ServedFixture served(testing::kBody6mmArchive, [&] { loading = p.sub_range(); });
    const fs::path models = dir.path() / "models";

    // The network answer is the engine's own labels, on the device asked for.
    BodyOptions o = default_options("CT");
    o.method = Method::ModelAssisted;
    o.device = nn::device::DevicePref::Cpu;
    std::vector<std::uint8_t> labels;
    std::string device;
    const NetworkRun net = model_network(models, o.device);
    const NetworkRun spy = [&](const volume::Volume& vol, std::uint8_t model, float start, float span,
                               progress::Progress& prog) -> Result<NetworkAnswer> {
        EXPECT_EQ(model, 0);
        EXPECT_FLOAT_EQ(start, 0.0f);
        EXPECT_FLOAT_EQ(span, 0.7f);
        auto a = net(vol, model, start, span, prog);
        if (a) {
            labels = a->labels;
            device = a->device_label;
        }
        return a;
    };
    auto with_spy = contour_body(v, o, spy, p);
    EXPECT_EQ(served.requests(), 1);
    EXPECT_FLOAT_EQ(loading.first, 0.0f);
    EXPECT_FLOAT_EQ(loading.second, 0.7f * 0.15f);
    ASSERT_EQ(labels.size(), v.voxels.size());
    EXPECT_TRUE(device.starts_with("CPU (")) << device;
    progress::Progress q;
    auto direct = autoseg::run_specs(v, std::vector{autoseg::weights::all_specs()[8]}, "body outline", 0.0f, 0.7f,
                                     nn::device::DevicePref::Cpu, models, q);
    ASSERT_TRUE(direct) << direct.error().chain();
    EXPECT_EQ(direct->labels, labels);

    // The named entry point gives the same outcome as the hook, and the driver the same mask.
    progress::Progress r;
    auto named = contour_body_with_models(v, o, models, r);
    ASSERT_EQ(named.has_value(), with_spy.has_value());
    if (named) {
        EXPECT_EQ(named->mask, with_spy->mask);
        EXPECT_EQ(named->device_label, device);
        EXPECT_FLOAT_EQ(r.fraction(), 1.0f);
    } else {
        EXPECT_EQ(named.error().chain(), with_spy.error().chain());
    }
    const auto dev = testing::run_with_env(
        QRV_DEV_EXE,
        {"body", (dir.path() / "study").string(), "--method", "model", "--device", "cpu", "--models", models.string()},
        {"HOME=" + dir.path().string()});
    if (named) {
        ASSERT_EQ(dev.status, 0) << dev.err;
        const auto j = nlohmann::json::parse(dev.out);
        EXPECT_EQ(j["mask_sha256"], hash::sha256(named->mask));
        EXPECT_EQ(j["method"], "model");
        EXPECT_EQ(j["device"], device);
    } else {
        EXPECT_EQ(dev.status, 1);
        EXPECT_NE(dev.err.find(named.error().chain()), std::string::npos) << dev.err;
    }
}

}  // namespace
}  // namespace qrv::bodymask
