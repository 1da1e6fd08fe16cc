// Named weight access for model builders: a tensor by its exact name, with its shape checked
// against what the builder expects, so a missing or misshapen weight fails the load by name.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nn/cache.hpp"

namespace qrv::nn::params {

// A tensor's values, borrowed from the weight map (which must outlive it).
using View = std::span<const float>;

struct Layer {
    View weight;
    View bias;
};
struct LayerOpt {
    View weight;
    std::optional<View> bias;
};

class Params {
public:
    explicit Params(const cache::WeightMap& map) : map_(&map) {}

    // The tensor `name` with exactly the expected shape (no broadcasting, no dropped 1s).
    Result<View> get(std::string_view name, std::span<const std::size_t> shape) const;
    Result<View> get(std::string_view name, std::initializer_list<std::size_t> shape) const {
        return get(name, std::span<const std::size_t>(shape.begin(), shape.size()));
    }
    // "{prefix}.weight" [dim], "{prefix}.bias" [dim].
    Result<Layer> norm(std::string_view prefix, std::size_t dim) const;
    // "{prefix}.weight" [out, in], "{prefix}.bias" [out].
    Result<Layer> linear(std::string_view prefix, std::size_t out, std::size_t in) const;
    // As linear; the bias only when a tensor of that name exists.
    Result<LayerOpt> linear_opt(std::string_view prefix, std::size_t out, std::size_t in) const;
    // "{prefix}.weight" [out, in / groups, k, k], "{prefix}.bias" [out]; groups must be at least 1.
    Result<Layer> conv2d(std::string_view prefix, std::size_t out, std::size_t in, std::size_t k,
                         std::size_t groups) const;
    // "{prefix}.weight" [in, out, k, k], "{prefix}.bias" [out].
    Result<Layer> conv_transpose2d(std::string_view prefix, std::size_t out, std::size_t in, std::size_t k) const;

    bool contains(std::string_view name) const { return map_->find(name) != map_->end(); }

private:
    const cache::WeightMap* map_;
};

}  // namespace qrv::nn::params
