/*
 * Checks the getters that look up named tensors in a weight map, compare their shapes with the
 * expected ones and return views of the data. The first test fills one map with good, misshapen,
 * bias-less and empty tensors, then runs a table of calls against it. Each outcome, whether sizes
 * or an error, is reduced to one string, so the wording of the errors is tested too. The second
 * test compares pointers to show that the views point into the map, which must therefore outlive
 * them.
 */
#include "nn/params.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace {

using namespace qrv::nn;
using params::Params;

// Each value equals its own flat index, so a view's content shows its position in the tensor. A
// zero in the shape gives no data; an empty shape would give one element. The count is taken
// before the shape is moved from.
cache::WTensor filled(std::vector<std::size_t> shape) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    cache::WTensor t{std::move(shape), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) t.data[i] = static_cast<float>(i);
    return t;
}

TEST(Params, LayerGetters) {
    cache::WeightMap m;
    m["blk.qkv.weight"] = filled({2304, 768});
    m["blk.qkv.bias"] = filled({2304});
    m["norm.weight"] = filled({256});
    // This holds the same 256 values as a [256] bias but has one more dimension, which `norm` must
    // refuse: shapes are compared, not element counts.
    m["norm.bias"] = filled({1, 256});
    m["proj.weight"] = filled({8, 4});
    m["head.weight"] = filled({8, 4});
    m["head.bias"] = filled({7});
    // The second dimension is inputs per group. With 3 inputs and 2 groups the division rounds
    // down to 1, so this shape is accepted; with 1 group, 3 is expected and it is refused.
    m["dw.weight"] = filled({6, 1, 3, 3});
    m["dw.bias"] = filled({6});
    // A transposed convolution stores [in, out, k, k], so 16 inputs come first although the getter
    // takes the output count first, and the bias has 8 values, one for each output.
    m["up.weight"] = filled({16, 8, 2, 2});
    m["up.bias"] = filled({8});
    m["Upper.weight"] = filled({3});
    m["Upper.bias"] = filled({3});
    m["empty.weight"] = filled({0, 4});
    m["empty.bias"] = filled({0});
    const Params p(m);

    using Call = std::function<qrv::Result<std::pair<std::size_t, std::optional<std::size_t>>>()>;
    // Brings the three return types to one pair of weight size and optional bias size, and passes
    // an error through unchanged. A plain view and a layer without a bias both end with no second
    // value, printed as "-".
    auto sizes = [](auto r) -> qrv::Result<std::pair<std::size_t, std::optional<std::size_t>>> {
        if (!r) return std::unexpected(r.error());
        using R = std::decay_t<decltype(*r)>;
        // The branch must be chosen at compile time, because `weight` and `bias` don't exist on
        // the plain view that `get` returns.
        if constexpr (std::is_same_v<R, params::LayerOpt>)
            return std::pair{r->weight.size(), r->bias ? std::optional(r->bias->size()) : std::nullopt};
        else if constexpr (std::is_same_v<R, params::Layer>)
            return std::pair{r->weight.size(), std::optional(r->bias.size())};
        else
            return std::pair{r->size(), std::optional<std::size_t>()};
    };
    struct Case {
        const char* what;
        Call call;
        std::string expect;  // "w/b" sizes, or the error
    };
    // Sizes are element counts: 2304 × 768 = 1769472, 6 × 1 × 3 × 3 = 54 and 16 × 8 × 2 × 2 = 512.
    // `linear_opt` forgives a missing bias but not one of the wrong shape. The weight is checked
    // before the bias, so when both are wrong or missing the error names the weight.
    const std::vector<Case> cases = {
        {"get", [&] { return sizes(p.get("blk.qkv.weight", {2304, 768})); }, "1769472/-"},
        {"get missing", [&] { return sizes(p.get("blk.qkv.weights", {2304, 768})); },
         "checkpoint is missing blk.qkv.weights"},
        {"get transposed", [&] { return sizes(p.get("blk.qkv.weight", {768, 2304})); },
         "blk.qkv.weight has shape [2304, 768], expected [768, 2304]"},
        {"get extra dimension", [&] { return sizes(p.get("blk.qkv.bias", {1, 2304})); },
         "blk.qkv.bias has shape [2304], expected [1, 2304]"},
        {"linear", [&] { return sizes(p.linear("blk.qkv", 2304, 768)); }, "1769472/2304"},
        {"norm with a [1, 256] bias", [&] { return sizes(p.norm("norm", 256)); },
         "norm.bias has shape [1, 256], expected [256]"},
        {"linear without a bias", [&] { return sizes(p.linear("proj", 8, 4)); }, "checkpoint is missing proj.bias"},
        {"linear_opt without a bias", [&] { return sizes(p.linear_opt("proj", 8, 4)); }, "32/-"},
        {"linear_opt with a bias", [&] { return sizes(p.linear_opt("blk.qkv", 2304, 768)); }, "1769472/2304"},
        {"linear_opt with a wrong bias", [&] { return sizes(p.linear_opt("head", 8, 4)); },
         "head.bias has shape [7], expected [8]"},
        {"linear_opt wrong weight first", [&] { return sizes(p.linear_opt("head", 4, 8)); },
         "head.weight has shape [8, 4], expected [4, 8]"},
        {"both missing names the weight", [&] { return sizes(p.linear("nothing", 1, 1)); },
         "checkpoint is missing nothing.weight"},
        {"conv2d groups 2 of 3 inputs", [&] { return sizes(p.conv2d("dw", 6, 3, 3, 2)); }, "54/6"},
        {"conv2d groups 1", [&] { return sizes(p.conv2d("dw", 6, 3, 3, 1)); },
         "dw.weight has shape [6, 1, 3, 3], expected [6, 3, 3, 3]"},
        {"conv_transpose2d", [&] { return sizes(p.conv_transpose2d("up", 8, 16, 2)); }, "512/8"},
        {"conv_transpose2d swapped", [&] { return sizes(p.conv_transpose2d("up", 16, 8, 2)); },
         "up.weight has shape [16, 8, 2, 2], expected [8, 16, 2, 2]"},
        {"case matters", [&] { return sizes(p.norm("upper", 3)); }, "checkpoint is missing upper.weight"},
        {"upper case found", [&] { return sizes(p.norm("Upper", 3)); }, "3/3"},
        {"empty tensors", [&] { return sizes(p.linear("empty", 0, 4)); }, "0/0"},
    };
    for (const Case& c : cases) {
        auto r = c.call();
        std::string got =
            r ? std::to_string(r->first) + "/" + (r->second ? std::to_string(*r->second) : "-") : r.error().chain();
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

// Views borrow the map's data: no copy.
TEST(Params, ViewsBorrowTheMap) {
    cache::WeightMap m;
    m["l.weight"] = filled({2, 3});
    m["l.bias"] = filled({2});
    const Params p(m);
    auto l = p.linear("l", 2, 3).value();
    // Equal addresses prove that nothing was copied; equal values alone would not. Both keys exist
    // already, so operator[] only looks them up and inserts nothing.
    EXPECT_EQ(l.weight.data(), m["l.weight"].data.data());
    EXPECT_EQ(l.bias.data(), m["l.bias"].data.data());
    // Index 5 is the last element of the 2 × 3 weight, so the view reaches the end of the data.
    EXPECT_EQ(l.weight[5], 5.0f);
}

}  // namespace
