// The model-assisted body outline through the organ run's engine: the fixture network served on
// loopback as the 6 mm body model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autoseg/autoseg.hpp"
#include "autoseg/organ_fixture.hpp"
#include "autoseg/standin_model.hpp"
#include "base/hash.hpp"
#include "bodymask/bodymask.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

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
        qrv::testing::dev_exe(),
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

// A torso of 40 HU lying on a 900 HU couch that touches its back, in air: 40 × 34 × 27 voxels of
// 6 mm (built the same way by scripts/make_autoseg_reference.py).
volume::Volume couch_volume() {
    volume::Volume v;
    v.dims = {40, 34, 27};
    v.spacing = {6.0, 6.0, 6.0};
    v.frame_of_reference_uid = "1.2.3.4";
    v.voxels.assign(40 * 34 * 27, -1000);
    for (std::size_t z = 0; z < 27; ++z)
        for (std::size_t y = 0; y < 34; ++y)
            for (std::size_t x = 0; x < 40; ++x) {
                const double dx = (x * 6.0 - 120) / 100, dy = (y * 6.0 - 90) / 60, dz = (z * 6.0 - 80) / 70;
                std::int16_t& value = v.voxels[x + 40 * (y + 34 * z)];
                if (dx * dx + dy * dy + dz * dz <= 1.0) value = 40;
                if (y >= 24 && y < 28) value = 900;
            }
    return v;
}

// Couch voxels in the columns x ∈ [x0, x1) that the mask holds.
std::size_t couch_kept(const std::vector<std::uint8_t>& mask, std::size_t x0, std::size_t x1) {
    std::size_t k = 0;
    for (std::size_t z = 0; z < 27; ++z)
        for (std::size_t y = 24; y < 28; ++y)
            for (std::size_t x = x0; x < x1; ++x) k += mask[x + 40 * (y + 34 * z)] != 0;
    return k;
}

// The stand-in body network (hand-set weights: soft tissue 1, air and the bright couch 0) served
// as the 6 mm body model: its labels are torch's, and the couch the threshold keeps is left out.
TEST(BodyNetwork, StandInLeavesTheTouchingCouchOut) {
    testing::TempDir dir;
    const volume::Volume v = couch_volume();
    testing::ServedFixture served(testing::kBody6mmArchive, {}, 0, testing::autoseg_data() / "body" / "archive.zip");
    const fs::path models = dir.path() / "models";
    BodyOptions o = default_options("CT");
    o.method = Method::ModelAssisted;
    o.device = nn::device::DevicePref::Cpu;
    const NetworkRun net = model_network(models, o.device);
    std::vector<std::uint8_t> labels;
    float after_network = -1.0f;  // where the network's stages end
    const NetworkRun spy = [&](const volume::Volume& vol, std::uint8_t model, float start, float span,
                               progress::Progress& prog) -> Result<NetworkAnswer> {
        auto a = net(vol, model, start, span, prog);
        if (a) labels = a->labels;
        const auto [first, span_left] = prog.sub_range();
        after_network = first + span_left;
        return a;
    };
    progress::Progress p;
    auto m = contour_body(v, o, spy, p);
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(served.requests(), 1);
    testing::expect_matches_reference(labels, testing::autoseg_data() / "body" / "couch_labels.zip");
    EXPECT_TRUE(m->device_label.starts_with("CPU (")) << m->device_label;
    EXPECT_EQ(m->method, Method::ModelAssisted);
    EXPECT_FLOAT_EQ(after_network, 0.7f);
    EXPECT_FLOAT_EQ(p.fraction(), 1.0f);
    EXPECT_EQ(p.get(), "Body contour finished");

    // The couch beyond the grown bound is out; the classical outline keeps it.
    EXPECT_EQ(couch_kept(m->mask, 0, 5), 0u);
    EXPECT_EQ(couch_kept(m->mask, 35, 40), 0u);
    EXPECT_GT(m->left_out_voxels, 0u);
    progress::Progress c;
    auto classical = contour_body(v, default_options("CT"), {}, c);
    ASSERT_TRUE(classical) << classical.error().chain();
    EXPECT_GT(couch_kept(classical->mask, 0, 5), 0u);
    EXPECT_LT(m->voxels, classical->voxels);

    // A body network that answers background everywhere: no classical stage runs.
    testing::write_standin_model(dir.path() / "empty", "body_6mm", {1, 2}, std::uint8_t{0});
    progress::Progress q;
    auto none = contour_body_with_models(v, o, dir.path() / "empty", q);
    ASSERT_THAT(none,
                testing::FailsWith(ErrorKind::Failed, "the body-outline network found no patient in this volume"));
    EXPECT_EQ(q.get(), "Cleaning up the network's answer");
}

}  // namespace
}  // namespace qrv::bodymask
