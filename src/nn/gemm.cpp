#include "nn/gemm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <oneapi/dnnl/dnnl.h>

#include "base/par.hpp"
#include "nn/invariant.hpp"

// GNU OpenMP, which oneDNN runs on: the thread count of parallel regions started on this thread.
extern "C" void omp_set_num_threads(int) noexcept;

namespace qrv::nn::gemm {
namespace {

// An operand as the library takes it: a pointer, 'N' or 'T' and the leading dimension.
struct Operand {
    const float* data = nullptr;
    char trans = 'N';
    std::size_t ld = 1;
};

// The 'N' or 'T' form of a rows × cols operand, or nothing when its strides allow neither.
// A dimension of extent 1 never steps, so its stride does not matter.
bool direct_form(std::size_t rows, std::size_t cols, const View& v, Operand& out) {
    if ((v.col_stride == 1 || cols <= 1) && (rows <= 1 || v.row_stride >= cols)) {
        out = {v.data, 'N', rows <= 1 ? std::max<std::size_t>(cols, 1) : v.row_stride};
        return true;
    }
    if ((v.row_stride == 1 || rows <= 1) && (cols <= 1 || v.col_stride >= rows)) {
        out = {v.data, 'T', cols <= 1 ? std::max<std::size_t>(rows, 1) : v.col_stride};
        return true;
    }
    return false;
}

// Copies a strided rows × cols operand into a row-major block.
std::vector<float> pack(std::size_t rows, std::size_t cols, const View& v) {
    std::vector<float> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) out[r * cols + c] = v.data[r * v.row_stride + c * v.col_stride];
    return out;
}

Operand operand(std::size_t rows, std::size_t cols, const View& v, std::vector<float>& packed) {
    Operand o;
    if (direct_form(rows, cols, v, o)) return o;
    packed = pack(rows, cols, v);
    return {packed.data(), 'N', std::max<std::size_t>(cols, 1)};
}

// Rows [r0, r0 + mb) of the product: one single-threaded library call. `a` is advanced to the
// block's first row according to its form; c is row-major with leading dimension ldc.
void call_block(std::size_t r0, std::size_t mb, std::size_t k, std::size_t n, float alpha, const Operand& a,
                const Operand& b, float beta, float* c, std::size_t ldc) {
    omp_set_num_threads(1);
    const float* a0 = a.trans == 'N' ? a.data + r0 * a.ld : a.data + r0;
    const auto status = dnnl_sgemm(a.trans, b.trans, static_cast<dnnl_dim_t>(mb), static_cast<dnnl_dim_t>(n),
                                   static_cast<dnnl_dim_t>(k), alpha, a0, static_cast<dnnl_dim_t>(a.ld), b.data,
                                   static_cast<dnnl_dim_t>(b.ld), beta, c + r0 * ldc, static_cast<dnnl_dim_t>(ldc));
    if (status != dnnl_success)
        broken_invariant(
            fmt::format("dnnl_sgemm failed with status {} ({}x{} by {}x{})", static_cast<int>(status), mb, k, k, n));
}

enum class Split { blocks, one_call };

void run(std::size_t m, std::size_t k, std::size_t n, float alpha, View av, View bv, float beta, ViewMut cv,
         bool read_dst, int threads, Split split) {
    if (m == 0 || n == 0) return;
    if (!read_dst) beta = 0.0f;
    if (k == 0) {
        // No products to sum: the destination is only scaled (or cleared).
        for (std::size_t r = 0; r < m; ++r)
            for (std::size_t j = 0; j < n; ++j) {
                float& x = cv.data[r * cv.row_stride + j * cv.col_stride];
                x = read_dst ? beta * x : 0.0f;
            }
        return;
    }

    // A destination with a unit row stride is filled as its transpose: Cᵀ = Bᵀ·Aᵀ.
    if (!(cv.col_stride == 1 || n <= 1) && (cv.row_stride == 1 || m <= 1) && (n <= 1 || cv.col_stride >= m)) {
        run(n, k, m, alpha, View{bv.data, bv.col_stride, bv.row_stride}, View{av.data, av.col_stride, av.row_stride},
            beta, ViewMut{cv.data, cv.col_stride, cv.row_stride}, read_dst, threads, split);
        return;
    }

    std::vector<float> pa, pb, pc;
    const Operand a = operand(m, k, av, pa);
    const Operand b = operand(k, n, bv, pb);
    float* c = cv.data;
    std::size_t ldc = m <= 1 ? n : cv.row_stride;
    const bool c_direct = (cv.col_stride == 1 || n <= 1) && (m <= 1 || cv.row_stride >= n);
    if (!c_direct) {
        pc = read_dst ? pack(m, n, View{cv.data, cv.row_stride, cv.col_stride}) : std::vector<float>(m * n);
        c = pc.data();
        ldc = n;
    }

    if (split == Split::one_call) {
        call_block(0, m, k, n, alpha, a, b, beta, c, ldc);
    } else {
        const std::size_t blocks = (m + block_rows - 1) / block_rows;
        auto one = [&](std::size_t i) {
            const std::size_t r0 = i * block_rows;
            call_block(r0, std::min(block_rows, m - r0), k, n, alpha, a, b, beta, c, ldc);
        };
        const int used = threads_for(m, k, n, threads);
        if (used < 2) {
            for (std::size_t i = 0; i < blocks; ++i) one(i);
        } else if (static_cast<std::size_t>(used) >= blocks || used >= par::concurrency()) {
            par::for_each_index(blocks, one);
        } else {
            // `used` tasks of consecutive blocks: no more workers than the work pays for.
            const std::size_t runs = static_cast<std::size_t>(used);
            par::for_each_index(runs, [&](std::size_t t) {
                for (std::size_t i = t * blocks / runs; i < (t + 1) * blocks / runs; ++i) one(i);
            });
        }
    }

    if (!c_direct)
        for (std::size_t r = 0; r < m; ++r)
            for (std::size_t j = 0; j < n; ++j) cv.data[r * cv.row_stride + j * cv.col_stride] = pc[r * n + j];
}

// Per-thread counts, one cache line each, so that the products of a parallel loop do not contend
// for one counter; a thread outside the pool's slots shares the first.
struct alignas(64) MacSlot {
    std::atomic<std::uint64_t> macs{0};
};
constexpr std::size_t kMacSlots = 256;
MacSlot mac_slots[kMacSlots];

void count_macs(std::size_t m, std::size_t k, std::size_t n) {
    const int i = tbb::this_task_arena::current_thread_index();
    const std::size_t slot = i < 0 || static_cast<std::size_t>(i) >= kMacSlots ? 0 : static_cast<std::size_t>(i);
    mac_slots[slot].macs.fetch_add(static_cast<std::uint64_t>(m) * k * n, std::memory_order_relaxed);
}

const char* isa_name(dnnl_cpu_isa_t isa) {
    // oneDNN's enum: a library newer than these headers may report an instruction set not named here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (isa) {
        case dnnl_cpu_isa_sse41: return "sse41";
        case dnnl_cpu_isa_avx: return "avx";
        case dnnl_cpu_isa_avx2: return "avx2";
        case dnnl_cpu_isa_avx2_vnni: return "avx2_vnni";
        case dnnl_cpu_isa_avx512_mic: return "avx512_mic";
        case dnnl_cpu_isa_avx512_mic_4ops: return "avx512_mic_4ops";
        case dnnl_cpu_isa_avx512_core: return "avx512_core";
        case dnnl_cpu_isa_avx512_core_vnni: return "avx512_core_vnni";
        case dnnl_cpu_isa_avx512_core_bf16: return "avx512_core_bf16";
        case dnnl_cpu_isa_avx512_core_amx: return "avx512_core_amx";
        case dnnl_cpu_isa_all: return "all";
        default: return "unknown";
    }
#pragma GCC diagnostic pop
}

}  // namespace

void sgemm(std::size_t m, std::size_t k, std::size_t n, float alpha, View a, View b, float beta, ViewMut c,
           bool read_dst, int threads) {
    count_macs(m, k, n);
    run(m, k, n, alpha, a, b, beta, c, read_dst, threads, Split::blocks);
}

void sgemm_serial(std::size_t m, std::size_t k, std::size_t n, float alpha, View a, View b, float beta, ViewMut c,
                  bool read_dst) {
    count_macs(m, k, n);
    run(m, k, n, alpha, a, b, beta, c, read_dst, 1, Split::one_call);
}

std::uint64_t multiply_adds_so_far() {
    std::uint64_t total = 0;
    for (const MacSlot& s : mac_slots) total += s.macs.load(std::memory_order_relaxed);
    return total;
}

int pool_threads() { return par::concurrency(); }

int threads_for(std::size_t m, std::size_t k, std::size_t n, int threads) {
    const double work = static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n);
    const double blocks = static_cast<double>((m + block_rows - 1) / block_rows);
    const double most = std::min(static_cast<double>(std::max(threads, 1)), std::max(blocks, 1.0));
    return static_cast<int>(std::clamp(std::floor(work / macs_per_thread), 1.0, most));
}

std::string library_name() {
    const dnnl_version_t* v = dnnl_version();
    return fmt::format("oneDNN {}.{}.{}", v->major, v->minor, v->patch);
}

std::string instruction_set() { return isa_name(dnnl_get_effective_cpu_isa()); }

}  // namespace qrv::nn::gemm
