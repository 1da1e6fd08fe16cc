// The feature-pyramid neck that completes the image encoder: 1×1 lateral projections of the four
// trunk levels to the model width and one top-down step (levels 2 and 3), and the 2-D sine/cosine
// position encoding of a feature grid.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/ops.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::neck {

using nn::params::Params;
using nn::tl::Shape;

// The position encoding as [1, channels, rows, cols] on the host: the first half of the channels
// encodes the row, the second half the column, as sine/cosine pairs. Channels must be a multiple
// of four (a broken invariant otherwise).
std::vector<float> sine_pos_embed_values(std::size_t rows, std::size_t cols, std::size_t channels);

template <class B>
typename B::Tensor sine_pos_embed(std::size_t rows, std::size_t cols, std::size_t channels,
                                  const typename B::Device& device = {}) {
    return ops::from_slice<B>(sine_pos_embed_values(rows, cols, channels), Shape{1, channels, rows, cols}, device);
}

template <class B>
struct Neck {
    // convs[i] projects trunk level 3 − i.
    std::vector<layers::Conv<B>> convs;

    static Result<Neck> load(const Params& p, const typename B::Device& device = {},
                             const config::Config& cfg = config::published()) {
        Neck n;
        n.convs.reserve(4);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t in = cfg.embed_dim << (3 - i);
            QRV_TRY(auto conv, layers::Conv<B>::load(p, fmt::format("image_encoder.neck.convs.{}.conv", i),
                                                     cfg.model_dim, in, 1, 1, 0, 1, device));
            n.convs.push_back(std::move(conv));
        }
        return n;
    }

    // The trunk's maps, finest first (at least four; only the first four are read) -> four maps
    // of the model width in the same order.
    std::vector<typename B::Tensor> forward(std::span<const typename B::Tensor> features) const {
        if (features.size() < 4 || convs.size() != 4)
            nn::broken_invariant(fmt::format("the neck takes four levels, got {}", features.size()));
        std::array<std::optional<typename B::Tensor>, 4> slots;
        std::optional<typename B::Tensor> previous;
        for (std::size_t u = 4; u-- > 0;) {
            auto current = convs[3 - u](features[u]);
            if ((u == 2 || u == 3) && previous) {
                const Shape s = B::shape(*previous);
                current = B::add(std::move(current), B::resize_nearest(*previous, 2 * s[2], 2 * s[3]));
            }
            previous = current;
            slots[u] = std::move(current);
        }
        std::vector<typename B::Tensor> out;
        out.reserve(4);
        for (auto& s : slots) {
            if (!s) nn::broken_invariant("every level set");
            out.push_back(std::move(*s));
        }
        return out;
    }
};

}  // namespace qrv::medsam2::neck
