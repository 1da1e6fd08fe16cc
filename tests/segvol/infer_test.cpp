#include "segvol/infer.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "nn/params.hpp"

namespace qrv::segvol::infer {
namespace {

using preprocess::Prepared;

// Records every report; cancels once `cancel_after` reports have been made (never when 0).
struct Sink final : progress::ProgressSink {
    std::vector<std::string> messages;
    std::size_t cancel_after = 0;
    void report(std::string_view m, float) override { messages.emplace_back(m); }
    bool cancelled() const override { return cancel_after != 0 && messages.size() >= cancel_after; }
};

// A window pass standing in for the network: logit +10 where the image is above 0.5 (or
// everywhere `bias` says), and the prompts it was given.
struct StandIn {
    float bias = 0.0f;
    bool threshold_image = true;
    std::vector<std::vector<Point>> points;
    std::vector<std::vector<Box>> boxes;
    WindowPass pass() {
        return [this](std::span<const float> image, std::span<const Point> p, std::span<const Box> b,
                      std::optional<std::span<const float>>) {
            points.emplace_back(p.begin(), p.end());
            boxes.emplace_back(b.begin(), b.end());
            std::vector<float> out(image.size());
            for (std::size_t i = 0; i < image.size(); ++i)
                out[i] = threshold_image ? (image[i] > 0.5f ? 10.0f : -10.0f) + bias : bias;
            return out;
        };
    }
};

// A prepared volume of zeros with a block of ones at [lo, hi).
Prepared block(Extent dims, Extent lo, Extent hi) {
    Prepared p;
    p.dims = dims;
    p.canonical_dims = dims;
    p.data.assign(dims[0] * dims[1] * dims[2], 0.0f);
    for (std::size_t z = lo[0]; z < hi[0]; ++z)
        for (std::size_t y = lo[1]; y < hi[1]; ++y)
            for (std::size_t x = lo[2]; x < hi[2]; ++x) p.data[(z * dims[1] + y) * dims[2] + x] = 1.0f;
    return p;
}

std::size_t ones(const Prepared& p) { return static_cast<std::size_t>(std::count(p.data.begin(), p.data.end(), 1.0f)); }

TEST(SegvolInfer, WindowStartsAndBoxes) {
    EXPECT_EQ(window_starts(300, 256, 128), (std::vector<std::size_t>{0, 44}));
    EXPECT_EQ(window_starts(600, 256, 192), (std::vector<std::size_t>{0, 192, 344}));
    EXPECT_EQ(window_starts(40, 32, 16), (std::vector<std::size_t>{0, 8}));
    EXPECT_EQ(window_starts(256, 256, 128), (std::vector<std::size_t>{0}));
    EXPECT_EQ(window_starts(10, 32, 16), (std::vector<std::size_t>{0}));
    EXPECT_EQ(window_grid({70, 300, 300}, 0.5f).size(), 16u);
    EXPECT_EQ(window_grid({32, 256, 256}, 0.5f), (std::vector<Extent>{{0, 0, 0}}));
    const Box b = box_to_grid({10, 100, 0, 20, 201, 600}, {64, 512, 512}, MODEL_GRID);
    EXPECT_EQ(b, (Box{5, 50, 0, 10, 100.5f, 255}));
}

TEST(SegvolInfer, RefusesBadPromptsAndOptions) {
    const Prepared p = block({40, 300, 280}, {10, 100, 100}, {20, 150, 150});
    const float nan = std::nanf("");
    struct Case {
        std::vector<Point> points;
        std::vector<Box> boxes;
        float overlap;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, {}, 0.5f, "a prompt is required: a box, at least one point, or a text embedding"},
        {{}, {{0, 0, 0, 40, 10, 10}}, 0.5f, "a box prompt lies outside the prepared volume"},
        {{}, {{5, 5, 5, 4, 10, 10}}, 0.5f, "a box prompt lies outside the prepared volume"},
        {{}, {{-1, 0, 0, 4, 10, 10}}, 0.5f, "a box prompt lies outside the prepared volume"},
        {{}, {{nan, 0, 0, 4, 10, 10}}, 0.5f, "a box prompt lies outside the prepared volume"},
        {{Point{{1, 300, 2}, 1}}, {}, 0.5f, "a point prompt lies outside the prepared volume"},
        {{Point{{1, nan, 2}, 1}}, {}, 0.5f, "a point prompt lies outside the prepared volume"},
        {{Point{{1, 2, 3}, 1}}, {}, nan, "overlap NaN is out of range"},
        {{Point{{1, 2, 3}, 1}}, {}, -0.25f, "overlap -0.25 is out of range"},
        {{Point{{1, 2, 3}, 1}}, {}, 1.0f, "overlap 1 is out of range"},
        {{Point{{1, 2, 3}, 1}}, {}, 0.999f, "overlap 0.999 is out of range"},
    };
    for (const auto& c : cases) {
        StandIn s;
        Sink sink;
        SegmentOptions o;
        o.overlap = c.overlap;
        const auto r = segment_with(s.pass(), p, c.points, c.boxes, std::nullopt, o, sink);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().chain(), c.error);
        EXPECT_TRUE(sink.messages.empty());
        EXPECT_TRUE(s.points.empty());
    }
}

TEST(SegvolInfer, SearchAndRefinementPaths) {
    // A block of ones in a 70 × 300 × 300 volume: the stand-in segments exactly the block.
    const Prepared p = block({70, 300, 300}, {20, 100, 120}, {50, 180, 200});
    const std::vector<Point> click{Point{{30.5f, 140.0f, 150.0f}, 1}};
    const std::vector<float> text(768, 0.0f);

    {  // refine on: the search pass locates, the windows refine.
        StandIn s;
        Sink sink;
        const auto r = segment_with(s.pass(), p, click, {}, std::nullopt, {}, sink);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_TRUE(r->coarse_pass);
        EXPECT_EQ(r->voxels, ones(p));
        for (std::size_t i = 0; i < p.data.size(); ++i) ASSERT_EQ(r->mask[i], p.data[i] > 0.5f ? 1 : 0) << i;
        EXPECT_EQ(sink.messages.front(), "Locating the structure");
        EXPECT_EQ(sink.messages.back(), "Assembling the mask");
        EXPECT_EQ(s.points.size(), r->windows + 1);
        EXPECT_EQ(sink.messages[1], fmt::format("Refining: window 1/{}", r->windows));
        // The click, mapped onto the model grid for the search pass.
        EXPECT_FLOAT_EQ(s.points[0][0].coords[0], 30.5f * 32 / 70);
    }
    {  // refine off: one pass, mask resized back with nearest samples.
        StandIn s;
        Sink sink;
        SegmentOptions o;
        o.refine = false;
        const auto r = segment_with(s.pass(), p, {}, {}, text, o, sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->windows, 0u);
        EXPECT_TRUE(r->coarse_pass);
        EXPECT_EQ(s.points.size(), 1u);
        EXPECT_EQ(sink.messages, std::vector<std::string>{"Locating the structure"});
        EXPECT_GT(r->voxels, 0u);
    }
    {  // skip_search with a box: no search pass, 16 windows over the whole volume-sized ROI.
        StandIn s;
        Sink sink;
        SegmentOptions o;
        o.skip_search = true;
        o.refine = false;  // the windows still run
        const std::vector<Box> boxes{{0, 0, 0, 69, 299, 299}, {1000, 1000, 1000, 1000, 1000, 1000}};
        const auto r = segment_with(s.pass(), p, click, std::span(boxes).first(1), std::nullopt, o, sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->coarse_pass);
        EXPECT_EQ(r->windows, 16u);
        EXPECT_EQ(r->voxels, ones(p));
        EXPECT_NE(sink.messages.front(), "Locating the structure");
        // Points outside a window are left out; boxes are clamped into every window.
        std::size_t with_point = 0;
        for (std::size_t w = 0; w < s.points.size(); ++w) {
            with_point += s.points[w].size();
            ASSERT_EQ(s.boxes[w].size(), 1u);
            for (std::size_t k = 0; k < 3; ++k) {
                EXPECT_GE(s.boxes[w][0][k], 0.0f);
                EXPECT_LE(s.boxes[w][0][k + 3], static_cast<float>(MODEL_GRID[k] - 1));
            }
        }
        EXPECT_GT(with_point, 0u);
        EXPECT_LT(with_point, 16u);
    }
    {  // no foreground in the search pass.
        StandIn s;
        s.threshold_image = false;
        s.bias = -5.0f;
        Sink sink;
        const auto r = segment_with(s.pass(), p, click, {}, std::nullopt, {}, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain(), "no foreground found: try a different prompt");
    }
    {  // cancel during the windows: nothing after the report that saw it.
        StandIn s;
        Sink sink;
        sink.cancel_after = 3;  // "Locating", window 1, window 2
        const auto r = segment_with(s.pass(), p, click, {}, std::nullopt, {}, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(s.points.size(), 3u);
    }
}

TEST(SegvolInfer, SmallAndModelSizedVolumes) {
    {  // Smaller than the model grid: padded at the high end, one window, padding not in the mask.
        const Prepared p = block({10, 40, 50}, {2, 5, 5}, {8, 30, 45});
        StandIn s;
        Sink sink;
        const auto r = segment_with(s.pass(), p, std::vector<Point>{Point{{5, 20, 20}, 1}}, {}, std::nullopt, {}, sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->windows, 1u);
        EXPECT_EQ(r->mask.size(), p.data.size());
        EXPECT_EQ(r->voxels, ones(p));
    }
    {  // Exactly the model grid: the grown ROI pads back to one window.
        const Prepared p = block(MODEL_GRID, {10, 100, 100}, {20, 150, 150});
        StandIn s;
        Sink sink;
        const auto r =
            segment_with(s.pass(), p, std::vector<Point>{Point{{15, 120, 120}, 1}}, {}, std::nullopt, {}, sink);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->windows, 1u);
        EXPECT_EQ(r->voxels, ones(p));
    }
}

// The whole run on the stand-in network: a model-sized volume with a box and the search pass
// skipped is one window, whose mask is the network's upscaled first mask thresholded.
TEST(SegvolInfer, RunsTheNetwork) {
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net.has_value()) << net.error().chain();
    Prepared p;
    p.dims = MODEL_GRID;
    p.canonical_dims = MODEL_GRID;
    p.data = testing::volume();
    for (float& v : p.data) v = 0.5f * (v + 1.0f);
    // A box over the whole grid, so that the region is the whole volume.
    const std::vector<Box> boxes{{0, 0, 0, 31, 255, 255}};
    const std::vector<Point> points = testing::points();
    SegmentOptions o;
    o.skip_search = true;
    Sink sink;
    const auto r = segment(*net, p, points, boxes, std::nullopt, o, sink);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->windows, 1u);
    EXPECT_FALSE(r->coarse_pass);
    const auto logits = run_window(*net, p.data, points, boxes, std::nullopt);
    ASSERT_EQ(logits.size(), p.data.size());
    std::size_t want = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const std::uint8_t in = 1.0f / (1.0f + std::exp(-logits[i])) > 0.5f ? 1 : 0;
        ASSERT_EQ(r->mask[i], in) << i;
        want += in;
    }
    EXPECT_EQ(r->voxels, want);
    EXPECT_GT(want, 0u);
    EXPECT_LT(want, logits.size());
}

// Whole runs on a 70 × 300 × 300 volume (16 windows each) equal the float64 torch reference.
TEST(SegvolInferSlow, WholeRunsMatchTheReference) {
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net.has_value()) << net.error().chain();
    const Prepared p = testing::run_volume({70, 300, 300});
    for (const auto& c : testing::run_cases()) {
        SCOPED_TRACE(c.name);
        SegmentOptions o;
        o.skip_search = c.skip_search;
        Sink sink;
        const auto r = segment(*net, p, c.points, c.boxes, std::nullopt, o, sink);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->windows, 16u);
        EXPECT_EQ(r->coarse_pass, !c.skip_search);
        testing::expect_reference_mask(c.name, r->mask);
    }
}

}  // namespace
}  // namespace qrv::segvol::infer
