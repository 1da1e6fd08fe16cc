// Single-precision matrix product over strided operands: C = alpha·A·B + beta·C.
//
// The arithmetic is oneDNN's `dnnl_sgemm`. An operand with a unit column stride is passed as
// it lies ('N'), one with a unit row stride as its transpose ('T'); any other stride pair is
// copied into a packed row-major block first.
//
// Threading: the destination is cut into fixed blocks of `block_rows` rows and every block is
// one single-threaded library call. The blocks run on `threads_for` threads: one after the other
// on the calling thread when that is 1, otherwise in as many even runs of blocks on the
// data-parallel pool. Each block is computed the same way whichever thread runs it, so the result does
// not depend on the thread count. The library's own OpenMP threading is never used: it is set
// to one thread on every thread that calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrv::nn::gemm {

// Rows of the destination per single-threaded library call.
inline constexpr std::size_t block_rows = 64;

// Multiply-adds a thread is given at the least: a product smaller than this runs on the calling
// thread, and a larger one on as many threads as it has this much work for (a task handed to a
// worker costs its wake-up and a cold cache, which a small product never earns back).
inline constexpr double macs_per_thread = 1e6;

// The threads an m × k × n product asked to use at most `threads` runs on: its work over
// macs_per_thread, at least 1, at most `threads` and its count of blocks.
int threads_for(std::size_t m, std::size_t k, std::size_t n, int threads);

// A read-only operand: element (r, c) is data[r·row_stride + c·col_stride].
struct View {
    const float* data = nullptr;
    std::size_t row_stride = 0;
    std::size_t col_stride = 0;
};

// The destination: element (r, c) is data[r·row_stride + c·col_stride].
struct ViewMut {
    float* data = nullptr;
    std::size_t row_stride = 0;
    std::size_t col_stride = 0;
};

// C (m × n) = alpha · A (m × k) · B (k × n) + beta · C.
// With `read_dst` false the old destination is never read (NaN or garbage in it does not
// matter) and beta is ignored. The destination must not overlap either operand.
void sgemm(std::size_t m, std::size_t k, std::size_t n, float alpha, View a, View b, float beta, ViewMut c,
           bool read_dst, int threads);

// One library call for the whole product on the calling thread, for callers that already
// parallelise above it (a task of a parallel loop). The operands must take the 'N' or 'T'
// form (see above); anything else is packed as in `sgemm`.
void sgemm_serial(std::size_t m, std::size_t k, std::size_t n, float alpha, View a, View b, float beta, ViewMut c,
                  bool read_dst);

// The multiply-adds (m·k·n) of every product computed through this module since the process
// started, on all threads: what a benchmark divides by a GEMM rate to name its floor.
std::uint64_t multiply_adds_so_far();

// The thread count a product started on this thread may use: the workers of the pool the
// caller runs in (the process-wide pool outside one).
int pool_threads();

// "oneDNN 2.6.3" and the instruction set its kernels use here ("avx512_core", …).
std::string library_name();
std::string instruction_set();

}  // namespace qrv::nn::gemm
