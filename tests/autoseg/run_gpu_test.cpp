// The organ run on the GPU (lavapipe): the same labels as on the CPU up to rounding, and a device
// failure in the middle of the prediction ends the run without a fall-back.
#include <gtest/gtest.h>

#include "autoseg/autoseg.hpp"
#include "autoseg/organ_fixture.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::autoseg {
namespace {

class GpuOrganRunSlow : public qrv::testing::GpuTest {};

TEST_F(GpuOrganRunSlow, LabelsMatchTheCpuRun) {
    testing::TempDir dir;
    const volume::Volume v = testing::phantom_volume(dir.path() / "study");
    testing::ServedFixture served(testing::kTotal3mmArchive);
    const auto models = dir.path() / "models";

    progress::Progress pc;
    auto cpu = run(v, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, pc);
    ASSERT_TRUE(cpu) << cpu.error().chain();
    progress::Progress pg;
    auto gpu = run(v, Variant::Fast, nn::device::DevicePref::Gpu, {}, models, pg);
    ASSERT_TRUE(gpu) << gpu.error().chain();
    EXPECT_EQ(gpu->device, nn::device::gpu_label());
    EXPECT_EQ(pg.device(), gpu->device);
    ASSERT_EQ(gpu->labels.size(), cpu->labels.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < cpu->labels.size(); ++i) differ += cpu->labels[i] != gpu->labels[i];
    EXPECT_LE(static_cast<double>(differ), 1e-4 * static_cast<double>(cpu->labels.size())) << differ;
    ASSERT_EQ(gpu->hits.size(), cpu->hits.size());
    for (std::size_t i = 0; i < cpu->hits.size(); ++i) EXPECT_EQ(gpu->hits[i].label, cpu->hits[i].label);
    testing::expect_matches_reference(gpu->labels);

    // The device is lost during a forward pass: the run ends, naming the model.
    nn::gpu::testing::fail_submission(400, -4);
    progress::Progress pl;
    auto lost = run(v, Variant::Fast, nn::device::DevicePref::Gpu, {}, models, pl);
    nn::gpu::testing::fail_submission(0, 0);
    EXPECT_THAT(lost, testing::FailsWith(ErrorKind::Failed,
                                         "inference (total 3 mm): GPU forward: GPU inference failed (backend panic)"));
}

}  // namespace
}  // namespace qrv::autoseg
