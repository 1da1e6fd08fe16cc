// The organ run end to end: the fixture network served on loopback as the 3 mm model, run on the
// generated phantom, with its progress layout, its merging of part models and its failures.
#include "autoseg/autoseg.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autoseg/autoseg_testing.hpp"
#include "autoseg/organ_fixture.hpp"
#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::autoseg {
namespace {

namespace fs = std::filesystem;
using progress::Progress;

ModelSpec spec_of(const std::string& id) {
    for (const auto& s : weights::all_specs())
        if (s.id == id) return s;
    throw std::runtime_error("no catalogue entry " + id);
}

// The phantom study and the fixture network served as total_3mm, shared by the suite.
class OrganRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir;
        volume_ = new volume::Volume(testing::phantom_volume(dir_->path() / "study"));
    }
    static void TearDownTestSuite() {
        delete volume_;
        delete dir_;
    }

    static std::unique_ptr<testing::ServedFixture> serve(std::function<void()> on_request = {}, int pause_ms = 0) {
        return std::make_unique<testing::ServedFixture>(testing::kTotal3mmArchive, std::move(on_request), pause_ms);
    }

    // A prepared copy of the fixture model under `models/id`, with its plans edited by `edit`.
    static void copy_model(const fs::path& models, const std::string& id,
                           const std::function<void(nlohmann::json&)>& edit = {}) {
        fs::create_directories(models / id);
        fs::copy_file(models / "total_3mm" / weights::kCacheFile, models / id / weights::kCacheFile);
        auto plans = nlohmann::json::parse(testing::read_file(models / "total_3mm" / weights::kPlansFile));
        if (edit) edit(plans);
        ASSERT_TRUE(fsio::write_atomic(models / id / weights::kPlansFile, plans.dump()));
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline volume::Volume* volume_ = nullptr;
};

TEST_F(OrganRun, FastRunOnThePhantom) {
    testing::TempDir home;
    const fs::path models = home.path() / "models";
    Progress p;
    p.set_base(0.25f, 0.25f);  // the second of four phases
    std::pair<float, float> loading{-1.0f, -1.0f};
    auto server = serve([&] { loading = p.sub_range(); });

    auto r = run(*volume_, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, p);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FLOAT_EQ(loading.first, 0.25f);
    EXPECT_FLOAT_EQ(loading.second, 0.0375f);
    EXPECT_FLOAT_EQ(p.fraction(), 0.5f);
    EXPECT_FLOAT_EQ(p.sub_range().first, 0.4875f);
    EXPECT_EQ(p.get(), "Auto-segmentation finished");
    EXPECT_EQ(r->device, nn::device::cpu_label());
    EXPECT_EQ(p.device(), r->device);
    EXPECT_EQ(r->dims, volume_->dims);
    EXPECT_EQ(r->volume_dims, volume_->dims);
    EXPECT_EQ(r->frame_of_reference_uid, volume_->frame_of_reference_uid);
    EXPECT_EQ(r->variant, Variant::Fast);
    ASSERT_EQ(r->labels.size(), volume_->voxels.size());
    EXPECT_GE(r->seconds, 0.0);

    // The fixture network has three classes: labels 0 to 2 only, and the hits count them.
    std::array<std::uint64_t, 256> counts{};
    for (auto l : r->labels) ++counts[l];
    for (std::size_t l = 3; l < 256; ++l) EXPECT_EQ(counts[l], 0u) << l;
    ASSERT_FALSE(r->hits.empty());
    const double voxel_ml = volume_->spacing.x * volume_->spacing.y * volume_->spacing.z / 1000.0;
    for (std::size_t i = 0; i < r->hits.size(); ++i) {
        const auto& h = r->hits[i];
        EXPECT_EQ(h.voxels, counts[h.label]);
        EXPECT_EQ(h.name, classes::class_name(h.label));
        EXPECT_EQ(h.color, classes::class_color(h.label));
        EXPECT_DOUBLE_EQ(h.volume_ml, static_cast<double>(h.voxels) * voxel_ml);
        if (i > 0) {
            EXPECT_GE(r->hits[i - 1].voxels, h.voxels);
        }
    }

    // The labels are torch's, computed independently (scripts/make_autoseg_reference.py).
    testing::expect_matches_reference(r->labels);

    // A second run loads the cache (no request) and gives the same bytes; the driver agrees.
    const int requests = server->requests();
    Progress q;
    auto again = run(*volume_, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, q);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(server->requests(), requests);
    EXPECT_EQ(again->labels, r->labels);
    const auto dev = testing::run_with_env(
        qrv::testing::dev_exe(),
        {"organs", (dir_->path() / "study").string(), "--device", "cpu", "--models", models.string()},
        {"HOME=" + home.path().string()});
    ASSERT_EQ(dev.status, 0) << dev.err;
    const auto j = nlohmann::json::parse(dev.out);
    EXPECT_EQ(j["labels_sha256"], hash::sha256(r->labels));
    EXPECT_EQ(j["variant"], "3 mm (fast)");
    EXPECT_EQ(j["hits"].size(), r->hits.size());
    EXPECT_EQ(j["hits"][0]["voxels"], r->hits[0].voxels);
    EXPECT_EQ(
        testing::run_with_env(qrv::testing::dev_exe(), {"organs", (dir_->path() / "study").string(), "--variant", "x"},
                              {"HOME=" + home.path().string()})
            .status,
        2);
}

// Part models: labels shifted by their offset, later models overwriting earlier ones, offsets that
// would pass 255 and spacings that differ refused.
TEST_F(OrganRun, MergingPartModels) {
    testing::TempDir home;
    const fs::path models = home.path() / "models";
    auto server = serve();
    const ModelSpec base = spec_of("total_3mm");
    Progress p;
    auto plain = run_specs(*volume_, std::span(&base, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(plain) << plain.error().chain();
    EXPECT_EQ(p.get(), "Mapping labels back to the CT grid");

    copy_model(models, "ribs");
    copy_model(models, "wide", [](nlohmann::json& j) {
        j["configurations"]["3d_fullres"]["spacing"] = nlohmann::json::array({3.0, 3.0, 1.5});
    });
    const ModelSpec ribs{"ribs", "ribs", "", 0, 91};
    auto shifted = run_specs(*volume_, std::span(&ribs, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(shifted) << shifted.error().chain();
    ASSERT_EQ(shifted->labels.size(), plain->labels.size());
    std::size_t found = 0;
    for (std::size_t i = 0; i < plain->labels.size(); ++i) {
        const std::uint8_t want = plain->labels[i] == 0 ? 0 : static_cast<std::uint8_t>(plain->labels[i] + 91);
        if (shifted->labels[i] != want) {
            ADD_FAILURE() << "voxel " << i;
            break;
        }
        found += want != 0;
    }
    EXPECT_GT(found, 0u);

    // The later model wins wherever both found something.
    const std::vector<ModelSpec> both{base, ribs};
    auto merged = run_specs(*volume_, both, "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(merged) << merged.error().chain();
    EXPECT_EQ(merged->labels, shifted->labels);
    const std::vector<ModelSpec> back{ribs, base};
    auto first_wins = run_specs(*volume_, back, "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(first_wins);
    EXPECT_EQ(first_wins->labels, plain->labels);

    // A z-score model labels differently; where it finds something it wins, elsewhere the first
    // model's labels stay.
    copy_model(models, "zscore", [](nlohmann::json& j) {
        j["configurations"]["3d_fullres"]["normalization_schemes"] = nlohmann::json::array({"ZScoreNormalization"});
    });
    const ModelSpec zs{"zscore", "zscore", "", 0, 0};
    auto z = run_specs(*volume_, std::span(&zs, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(z) << z.error().chain();
    EXPECT_NE(z->labels, plain->labels);
    const std::vector<ModelSpec> ct_then_z{base, ModelSpec{"zscore", "zscore", "", 0, 50}};
    auto layered = run_specs(*volume_, ct_then_z, "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_TRUE(layered) << layered.error().chain();
    std::size_t from_first = 0, from_second = 0;
    for (std::size_t i = 0; i < plain->labels.size(); ++i) {
        const std::uint8_t want = z->labels[i] != 0 ? static_cast<std::uint8_t>(z->labels[i] + 50) : plain->labels[i];
        if (layered->labels[i] != want) {
            ADD_FAILURE() << "voxel " << i;
            break;
        }
        from_second += z->labels[i] != 0;
        from_first += z->labels[i] == 0 && plain->labels[i] != 0;
    }
    EXPECT_GT(from_first, 0u);
    EXPECT_GT(from_second, 0u);

    // Three classes from 253 end at 255; from 254 they would wrap into the background.
    const ModelSpec top{"ribs", "ribs", "", 0, 253};
    EXPECT_TRUE(run_specs(*volume_, std::span(&top, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p));
    const ModelSpec over{"ribs", "ribs", "", 0, 254};
    auto refused = run_specs(*volume_, std::span(&over, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              "the model (ribs) labels 3 classes from offset 254, beyond the 255 a label map holds");

    const std::vector<ModelSpec> mixed{base, ModelSpec{"wide", "wide", "", 0, 0}};
    auto disagree = run_specs(*volume_, mixed, "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    EXPECT_THAT(disagree, testing::FailsWith(ErrorKind::Failed, "sub-models disagree on spacing"));
    EXPECT_EQ(spacing_text({3.0, 3.0, 1.5}), "3 \u00d7 3 \u00d7 1.5");
    EXPECT_EQ(spacing_text({1.5, 1.5, 1.5}), "1.5");
    EXPECT_EQ(spacing_text({6.0, 6.0, 6.0}), "6");
}

TEST_F(OrganRun, FailuresAndCancels) {
    testing::TempDir home;
    const fs::path models = home.path() / "models";
    int requests_seen = 0;
    Progress p;
    auto server = serve([&] { ++requests_seen; });

    // The high-quality set with no part: refused before any download.
    auto none = run(*volume_, Variant::High, nn::device::DevicePref::Cpu, {}, models, p);
    EXPECT_THAT(none, testing::FailsWith(ErrorKind::InvalidArgument, "no sub-models selected"));
    EXPECT_EQ(requests_seen, 0);

    // A cancel during the download ends inside the preparation's context.
    Progress c;
    auto cancel_server = serve([&] { c.cancel(); }, 50);
    auto during = run(*volume_, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, c);
    ASSERT_FALSE(during);
    EXPECT_TRUE(during.error().chain().starts_with("prepare model 'total 3 mm': ")) << during.error().chain();
    EXPECT_TRUE(during.error().chain().ends_with("cancelled")) << during.error().chain();
    EXPECT_EQ(during.error().kind(), ErrorKind::Cancelled);

    // With the model cached, a cancel is noticed right after it loads: a bare "cancelled".
    auto ok_server = serve();
    Progress ok;
    ASSERT_TRUE(run(*volume_, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, ok));
    Progress later;
    later.cancel();
    auto after_load = run(*volume_, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, later);
    EXPECT_THAT(after_load, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));

    // Weights that do not fit the plans end in "assemble network (…)".
    copy_model(models, "broken",
               [](nlohmann::json& j) { j["configurations"]["3d_fullres"]["UNet_base_num_features"] = 8; });
    const ModelSpec broken{"broken", "broken net", "", 0, 0};
    auto assemble = run_specs(*volume_, std::span(&broken, 1), "t", 0.0f, 1.0f, nn::device::DevicePref::Cpu, models, p);
    ASSERT_FALSE(assemble);
    EXPECT_TRUE(assemble.error().chain().starts_with("assemble network (broken net): ")) << assemble.error().chain();
}

// A header spacing that makes the model grid huge is refused before anything is allocated.
TEST_F(OrganRun, WildSpacingIsRefused) {
    testing::TempDir home;
    const fs::path models = home.path() / "models";
    auto server = serve();
    for (const double s : {1e6, 1e9}) {
        volume::Volume wild = *volume_;
        wild.spacing = {s, 1.0, s};
        Progress p;
        auto r = run(wild, Variant::Fast, nn::device::DevicePref::Cpu, {}, models, p);
        ASSERT_FALSE(r) << s;
        EXPECT_TRUE(r.error().chain().starts_with("the model grid of ")) << r.error().chain();
        EXPECT_NE(r.error().chain().find("more than this machine has"), std::string::npos);
    }
}

// The tile hooks move the fraction through the current stage and stop on a cancel.
TEST(OrganHooks, TileProgressAndCancel) {
    Progress p;
    p.set_base(0.25f, 0.25f);
    p.set_range(0.2f, 0.75f);  // the inference stage of a one-model run
    EXPECT_FLOAT_EQ(p.sub_range().first, 0.30f);
    int calls = 0;
    Hooks hooks(
        [&](std::span<const float>) -> Result<std::vector<float>> {
            ++calls;
            return std::vector<float>{};
        },
        p, "3 mm (fast)", 0, 2);
    EXPECT_TRUE(hooks.forward({}));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(hooks.tile_done(3, 4));
    EXPECT_FLOAT_EQ(p.fraction(), 0.30f + 0.75f * 0.1875f);
    EXPECT_EQ(p.get(), "Segmenting (3 mm (fast)), model 1/2: tile 3/4");
    EXPECT_TRUE(hooks.tile_done(4, 4));
    EXPECT_FLOAT_EQ(p.fraction(), 0.4875f);
    p.cancel();
    EXPECT_FALSE(hooks.tile_done(1, 4));
}

TEST(OrganHits, CountsSizesAndOrder) {
    // 0.8 × 0.8 × 2.5 mm: 0.0016 ml a voxel. Equal counts keep label order; above 117 is no hit.
    std::vector<std::uint8_t> labels;
    labels.insert(labels.end(), 1000, 5);
    labels.insert(labels.end(), 10, 3);
    labels.insert(labels.end(), 10, 2);
    labels.insert(labels.end(), 50, 118);
    labels.insert(labels.end(), 7, 0);
    const auto hits = count_hits(labels, {0.8, 0.8, 2.5});
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].label, 5);
    EXPECT_NEAR(hits[0].volume_ml, 1.6, 1e-12);
    EXPECT_EQ(hits[1].label, 2);
    EXPECT_EQ(hits[2].label, 3);
    EXPECT_TRUE(count_hits(std::vector<std::uint8_t>(9, 0), {1, 1, 1}).empty());
}

}  // namespace
}  // namespace qrv::autoseg
