// The organ run on the GPU (lavapipe): the same labels as on the CPU up to rounding, and a device
// failure in the middle of the prediction ends the run without a fall-back.
#include <cstdlib>

#include <gtest/gtest.h>

#include "autoseg/autoseg.hpp"
#include "autoseg/autoseg_testing.hpp"
#include "rt/gen_test_data.hpp"
#include "store/store_testing.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"

namespace qrv::autoseg {
namespace {

class GpuOrganRunSlow : public qrv::testing::GpuTest {};

TEST_F(GpuOrganRunSlow, LabelsMatchTheCpuRun) {
    testing::TempDir dir;
    ASSERT_TRUE(gen_test_data::generate(dir.path() / "study", {}, [](std::string_view) {}));
    progress::Progress load;
    auto study = loader::load_directory(dir.path() / "study", load);
    ASSERT_TRUE(study) << study.error().chain();
    const volume::Volume& v = *study->volume;
    const std::string archive = testing::read_file(testing::autoseg_data() / "archive.zip");
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        testing::LoopbackServer::Reply r;
        if (path == "/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip") r.body = archive;
        else r.status = 404;
        return r;
    });
    ::setenv("QRV_MODEL_BASE_URL", server.base().c_str(), 1);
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

    // The device is lost during a forward pass: the run ends, naming the model.
    nn::gpu::testing::fail_submission(400, -4);
    progress::Progress pl;
    auto lost = run(v, Variant::Fast, nn::device::DevicePref::Gpu, {}, models, pl);
    nn::gpu::testing::fail_submission(0, 0);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().chain(), "inference (total 3 mm): GPU forward: GPU inference failed (backend panic)");
    ::unsetenv("QRV_MODEL_BASE_URL");
}

}  // namespace
}  // namespace qrv::autoseg
