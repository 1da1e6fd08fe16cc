// The value types of the CPU kernels and the operations on them that are not linear algebra:
// `Mat`, a row-major matrix of floats (token sequences: one row per token, one column per
// feature), and `Act`, a channel-first 3-D activation, with the transposed convolutions whose
// kernel equals their stride (the up-sampling steps of the 3-D networks).
//
// The kernels return no error values: a wrong shape or length is a broken invariant that stops
// the process with a message on standard error (`broken_invariant`).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "geometry/volume.hpp"
#include "nn/invariant.hpp"

namespace qrv::nn::tensor {

// Float storage whose `resize(n)` leaves new values unset; write `assign(n, 0.0f)` where zeros
// are meant. Kernels whose every output value is written allocate their results this way.
using Floats = std::vector<float, volume::DefaultInitAllocator<float>>;

using nn::broken_invariant;
using nn::check_eq;

// A row-major matrix: row i is data[i·cols, (i + 1)·cols). Invariant: data.size() == rows·cols.
struct Mat {
    Floats data;
    std::size_t rows = 0;
    std::size_t cols = 0;

    // Takes the values over; their count must be rows·cols ("3x4 needs 12 values").
    static Mat from_vec(std::size_t rows, std::size_t cols, Floats values);
    // Copies the values; their count must be rows·cols.
    static Mat from_span(std::size_t rows, std::size_t cols, std::span<const float> values);
    // rows × cols zeros.
    static Mat zeros(std::size_t rows, std::size_t cols);

    // This matrix with the rows of `below` appended; the column counts must be equal.
    Mat vcat(const Mat& below) &&;
    // Adds `other` in place: element by element when the row counts are equal, or its single
    // row to every row. Any other row count stops the process.
    void add_assign(const Mat& other);

    // Row i, read only or writable; a row outside the matrix stops the process.
    std::span<const float> row(std::size_t i) const;
    std::span<float> row_mut(std::size_t i);
    // A copy of rows [begin, end).
    Mat rows_range(std::size_t begin, std::size_t end) const;
};

// A channel-first 3-D activation: voxel (c, z, y, x) is data[((c·d + z)·h + y)·w + x], each
// channel's d·h·w values one contiguous block.
struct Act {
    Floats data;
    std::size_t channels = 0;
    std::size_t d = 0;
    std::size_t h = 0;
    std::size_t w = 0;

    std::size_t voxels() const { return d * h * w; }

    // Channels = the token matrix's columns; token t = (z·h + y)·w + x becomes voxel (z, y, x)
    // of every channel. The matrix must have exactly d·h·w ≥ 1 rows.
    static Act from_tokens(const Mat& tokens, std::size_t d, std::size_t h, std::size_t w);
};

// Transposed 3-D convolution whose kernel equals its stride (sd, sh, sw): every input voxel
// spreads into its own block of output voxels.
//   weight: [C_in, C_out, sd, sh, sw] row-major, at least C_in·C_out·sd·sh·sw values;
//   bias: at least C_out values.
// The output has C_out channels and extent (D·sd, H·sh, W·sw). Stride (2, 2, 2) is handed to
// `conv_transpose3d_2x`.
Act conv_transpose3d_stride(const Act& input, std::span<const float> weight, std::span<const float> bias,
                            std::size_t c_out, std::array<std::size_t, 3> stride);
// The same with stride (2, 2, 2).
Act conv_transpose3d_2x(const Act& input, std::span<const float> weight, std::span<const float> bias,
                        std::size_t c_out);

}  // namespace qrv::nn::tensor
