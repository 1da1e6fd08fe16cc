/*
 * Looks up named weights in a checkpoint map and checks their shapes before a layer is built from
 * them. The layer builders differ only in the shapes they expect and in whether the bias may be
 * absent; they all go through `get`, so a missing name or a wrong shape comes back as an error
 * naming the entry.
 */
#include "nn/params.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qrv::nn::params {

namespace {

template <class S>
std::string shape_text(const S& s) {
    return fmt::format("[{}]", fmt::join(s, ", "));
}

}  // namespace

Result<View> Params::get(std::string_view name, std::span<const std::size_t> shape) const {
    auto it = map_->find(name);
    if (it == map_->end()) return fail("checkpoint is missing {}", name);
    const auto& have = it->second.shape;
    // Rank counts as well as extents: [4, 1] does not match an expected [4], even though both hold
    // four values.
    if (!std::equal(have.begin(), have.end(), shape.begin(), shape.end()))
        return fail("{} has shape {}, expected {}", name, shape_text(have), shape_text(shape));
    return View(it->second.data);
}

Result<Layer> Params::norm(std::string_view prefix, std::size_t dim) const {
    QRV_TRY(View w, get(fmt::format("{}.weight", prefix), {dim}));
    QRV_TRY(View b, get(fmt::format("{}.bias", prefix), {dim}));
    return Layer{w, b};
}

Result<Layer> Params::linear(std::string_view prefix, std::size_t out, std::size_t in) const {
    QRV_TRY(View w, get(fmt::format("{}.weight", prefix), {out, in}));
    QRV_TRY(View b, get(fmt::format("{}.bias", prefix), {out}));
    return Layer{w, b};
}

Result<LayerOpt> Params::linear_opt(std::string_view prefix, std::size_t out, std::size_t in) const {
    QRV_TRY(View w, get(fmt::format("{}.weight", prefix), {out, in}));
    const std::string bias = fmt::format("{}.bias", prefix);
    // Only an absent bias is optional; one that exists with the wrong shape still fails in `get`.
    if (!contains(bias)) return LayerOpt{w, std::nullopt};
    QRV_TRY(View b, get(bias, {out}));
    return LayerOpt{w, b};
}

Result<Layer> Params::conv2d(std::string_view prefix, std::size_t out, std::size_t in, std::size_t k,
                             std::size_t groups) const {
    if (groups == 0) std::abort();  // a builder's broken invariant, not a property of the weights
    // Each group sees its share of the inputs: 32 inputs in 32 groups with k = 3 expect [out, 1,
    // 3, 3]. The division is why zero groups must stop above.
    QRV_TRY(View w, get(fmt::format("{}.weight", prefix), {out, in / groups, k, k}));
    QRV_TRY(View b, get(fmt::format("{}.bias", prefix), {out}));
    return Layer{w, b};
}

Result<Layer> Params::conv_transpose2d(std::string_view prefix, std::size_t out, std::size_t in, std::size_t k) const {
    // The input extent comes first here, the reverse of `conv2d`, yet the bias still has one value
    // per output.
    QRV_TRY(View w, get(fmt::format("{}.weight", prefix), {in, out, k, k}));
    QRV_TRY(View b, get(fmt::format("{}.bias", prefix), {out}));
    return Layer{w, b};
}

}  // namespace qrv::nn::params
