// The SegVol stand-in network of tests/data/segvol (scripts/make_segvol_fixtures.py writes it with
// torch): its weights, torch's outputs, its sizes and its input volume.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "rt/gen_test_data.hpp"
#include "segvol/infer.hpp"
#include "segvol/net.hpp"
#include "segvol/preprocess.hpp"
#include "segvol/prompt.hpp"
#include "segvol/weights.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/segvol_refs.hpp"

namespace qrv::segvol::testing {

inline std::filesystem::path data_dir() {
    return std::filesystem::path(qrv::testing::source_dir()) / "tests" / "data" / "segvol";
}

inline weights::Sizes stand_in() {
    weights::Sizes s;
    s.width = 48;
    s.vit_depth = 2;
    s.vit_heads = 12;
    s.vit_mlp = 192;
    s.decoder_heads = 8;
    s.decoder_mlp = 64;
    s.iou_hidden = 16;
    return s;
}

inline const nn::cache::WeightMap& net_weights() {
    static const nn::cache::WeightMap map = nn::cache::load_safetensors(data_dir() / "net.safetensors").value();
    return map;
}

inline const nn::cache::WeightMap& refs() {
    static const nn::cache::WeightMap map = nn::cache::load_safetensors(data_dir() / "ref.safetensors").value();
    return map;
}

inline const std::vector<float>& ref(const std::string& name) { return refs().at(name).data; }

// Value i is ((i · 2654435761 mod 2³²) >> 16) / 32768 − 1, exact in single precision.
inline const std::vector<float>& volume() {
    static const std::vector<float> v = [] {
        std::vector<float> out(32 * 256 * 256);
        for (std::uint64_t i = 0; i < out.size(); ++i) {
            const std::uint64_t h = (i * 2654435761ULL) & 0xFFFFFFFFULL;
            out[i] = static_cast<float>(h >> 16) / 32768.0f - 1.0f;
        }
        return out;
    }();
    return v;
}

// The reference prompt of the fixture script.
inline std::vector<prompt::Point> points() { return {{{5, 100, 120}, 1}, {{20, 30, 40}, 0}}; }
inline std::vector<prompt::Box> boxes() { return {{2, 50, 60, 18, 150, 170}}; }

// Largest |a − b| against the largest |b|.
inline void expect_close(std::span<const float> got, std::span<const float> want, double rel, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(double(got[i]) - double(want[i])));
        scale = std::max(scale, std::abs(double(want[i])));
    }
    EXPECT_LE(worst, rel * scale) << what << ": largest difference " << worst << " against largest value " << scale;
}

// A copy of the weights with some entries changed or removed.
inline nn::cache::WeightMap edited(const std::vector<std::string>& remove,
                                   const std::vector<std::pair<std::string, nn::cache::WTensor>>& put = {}) {
    nn::cache::WeightMap m = net_weights();
    for (const auto& k : remove) m.erase(k);
    for (const auto& [k, t] : put) m[k] = t;
    return m;
}

inline nn::cache::WTensor zeros(std::vector<std::size_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return {std::move(shape), std::vector<float>(n, 0.0f)};
}

// The prepared volume of the whole-run references: value i is ((i · 2654435761 mod 2³²) >> 16) /
// 65536, exact in single precision.
inline preprocess::Prepared run_volume(const preprocess::Extent& dims) {
    preprocess::Prepared p;
    p.dims = dims;
    p.canonical_dims = dims;
    p.data.resize(dims[0] * dims[1] * dims[2]);
    for (std::uint64_t i = 0; i < p.data.size(); ++i)
        p.data[i] = static_cast<float>(((i * 2654435761ULL) & 0xFFFFFFFFULL) >> 16) / 65536.0f;
    return p;
}

// A whole run of the reference script on run_volume({70, 300, 300}) and the prompt it used.
struct RunCase {
    std::string name;  // segment_box, segment_points
    std::vector<prompt::Point> points;
    std::vector<prompt::Box> boxes;
    bool skip_search = false;
};

inline std::vector<RunCase> run_cases() {
    return {{"segment_box", {{{35, 150, 150}, 1}}, {{0, 0, 0, 69, 299, 299}}, true},
            {"segment_points", {{{20, 100, 200}, 1}, {{50, 250, 40}, 0}}, {}, false}};
}

// The run's mask against the reference's (decoded from its run lengths), leaving out the voxels
// whose averaged logit lay within 1e-4 of the threshold's.
inline void expect_reference_mask(const std::string& name, std::span<const std::uint8_t> mask) {
    const auto bytes = fsio::read_all(data_dir() / (name + ".bin"));
    ASSERT_TRUE(bytes.has_value()) << name;
    std::vector<std::uint32_t> words(bytes->size() / 4);
    std::memcpy(words.data(), bytes->data(), words.size() * 4);
    ASSERT_FALSE(words.empty());
    const std::size_t runs = words[0];
    ASSERT_GT(words.size(), runs + 1);
    std::vector<std::uint8_t> want;
    want.reserve(mask.size());
    for (std::size_t r = 0; r < runs; ++r) want.insert(want.end(), words[1 + r], static_cast<std::uint8_t>(r % 2));
    ASSERT_EQ(want.size(), mask.size()) << name;
    const std::size_t near = words[1 + runs];
    ASSERT_EQ(words.size(), runs + 2 + near);
    for (std::size_t i = 0; i < near; ++i) want[words[runs + 2 + i]] = mask[words[runs + 2 + i]];
    std::size_t differ = 0, set = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        differ += mask[i] != want[i];
        set += want[i];
    }
    EXPECT_EQ(differ, 0u) << name << ": voxels unlike the reference (" << near << " left out near the threshold)";
    EXPECT_GT(set, 0u) << name;
    EXPECT_LT(set, mask.size()) << name;
}

// The phantom end to end: loaded from its files, prepared, segmented by `net` from a box (search
// skipped) and from one click (search pass), and laid back onto the series' voxels. Each step is
// checked against the numpy and torch transcriptions (make_references.py --phantom, then
// make_segvol_fixtures.py --phantom): the preparation within one float32 ulp, the masks exactly
// but for the voxels whose averaged logit lay within 1e-4 of the threshold's.
inline void expect_phantom_end_to_end(const net::SegVolNet& net) {
    qrv::testing::TempDir tmp;
    ASSERT_TRUE(gen_test_data::generate(tmp.path(), {}, [](std::string_view) {}));
    progress::Progress progress;
    const auto loaded = loader::load_directory(tmp.path(), progress);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    const auto& vol = *loaded->volume;
    const auto prepared = preprocess::prepare(vol);
    ASSERT_TRUE(prepared) << prepared.error().chain();

    const auto cases = qrv::testing::segvol_cases("prepare_phantom");
    ASSERT_EQ(cases.size(), 1u);
    const auto& p = cases[0].params;
    EXPECT_EQ(nlohmann::json(vol.dims), p["dims"]);
    EXPECT_EQ(nlohmann::json(prepared->axes), p["axes"]);
    EXPECT_EQ(nlohmann::json(prepared->flips), p["flips"]);
    EXPECT_EQ(nlohmann::json(prepared->canonical_dims), p["canonical_dims"]);
    EXPECT_EQ(nlohmann::json(prepared->crop_start), p["crop_start"]);
    const auto& d = prepared->dims;
    ASSERT_EQ(nlohmann::json(d), p["crop_size"]);
    const auto& want = cases[0].arrays.at("data");
    ASSERT_EQ(prepared->data.size(), want.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        off += std::abs(prepared->data[i] - want[i]) > std::abs(want[i]) * 1.2e-7f;
    EXPECT_EQ(off, 0u) << "prepared values more than one ulp from numpy's";

    const std::vector<prompt::Box> whole{{0, 0, 0, float(d[0] - 1), float(d[1] - 1), float(d[2] - 1)}};
    const std::vector<prompt::Point> click{{{float(d[0] / 2), float(d[1] / 2), float(d[2] / 2)}, 1}};
    struct Run {
        std::string name;
        std::span<const prompt::Point> points;
        std::span<const prompt::Box> boxes;
        bool skip_search;
    };
    for (const Run& r : {Run{"segment_phantom_box", {}, whole, true}, Run{"segment_phantom_point", click, {}, false}}) {
        SCOPED_TRACE(r.name);
        infer::SegmentOptions o;
        o.skip_search = r.skip_search;
        progress::Quiet quiet;
        const auto out = infer::segment(net, *prepared, r.points, r.boxes, std::nullopt, o, quiet);
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(out->coarse_pass, !r.skip_search);
        expect_reference_mask(r.name, prepared->mask_to_volume_grid(out->mask, vol));
    }
}

}  // namespace qrv::segvol::testing
