// Separable resampling of 2-D images on the host: the slices brought to the model's input size with
// a cubic filter, mask prompts and masks with a linear one. Images are row-major (column fastest),
// sizes (height, width). The filter is centred on pixel centres, widens when shrinking if
// antialiasing is on, and is cut at the border with the remaining weights scaled to sum to 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qrv::medsam2::resample {

enum class Filter { Cubic, Linear };

// (height, width)
using Size = std::array<std::size_t, 2>;

// The resampling weights of one axis: output sample o reads the source from starts[o] on, with the
// weights coeffs[o·taps …]; unused trailing weights are 0.
struct Weights {
    std::vector<std::size_t> starts;
    std::vector<double> coeffs;
    std::size_t taps = 2;
};

// The weights for `in` source samples to `out` output samples (both nonzero). `a` is the cubic
// filter's parameter (the linear filter ignores it).
Weights weights(std::size_t in, std::size_t out, Filter filter, bool antialias, double a);

// The image resized; the two passes accumulate in double precision and keep floats between them.
// A source whose length is not height × width is a broken invariant and stops the process.
std::vector<float> resize(std::span<const float> src, Size from, Size to, Filter filter, double a, bool antialias);

// The byte image resized in fixed point with 22 fractional bits, rounded to bytes between the
// passes. Same invariant as `resize`.
std::vector<std::uint8_t> resize_u8(std::span<const std::uint8_t> src, Size from, Size to, Filter filter, double a,
                                    bool antialias);

}  // namespace qrv::medsam2::resample
