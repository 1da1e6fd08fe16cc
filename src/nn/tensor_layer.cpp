/*
 * Runs the tensor operations of the network on the CPU: layout changes, matrix products,
 * element-wise maps, reductions, convolutions and resizes. An operation checks its shapes first,
 * takes an output buffer whose old contents are unspecified, fills it from pool tasks that write
 * disjoint ranges, and wraps it in a Tensor with its shape. The Tensor shares its values
 * read-only, so handles can be copied cheaply and reshaped without touching the data. When the
 * last handle goes, the buffer returns to a process-wide cache from which later operations draw.
 * Matrix products and the grouped convolutions go through one tiling routine, while maps and
 * reductions split their index range by a common grain.
 */
#include "nn/tensor_layer.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "nn/invariant.hpp"

namespace qrv::nn::tl {
namespace {

// Values per task of the element-wise loops.
constexpr std::size_t grain = 16384;

// Rows and columns of one tile of a product; each tile is one single-threaded library call,
// so the tiling (fixed by the shapes) and not the pool decides the arithmetic. Tall products get
// tall tiles (fewer calls, each packing the right operand once) while keeping about sixteen of
// them for the pool.
constexpr std::size_t tile_cols = 512;
// A sixteenth of the rows, rounded up to a multiple of 64 and held between 64 and 1024. For m =
// 4096 that is 256 rows and 16 tiles; m = 100 gives 64 rows and 2 tiles; m = 20000 would give
// 1280, is capped at 1024, and so makes 20 tiles.
std::size_t tile_rows_for(std::size_t m) { return std::clamp<std::size_t>((m / 16 + 63) / 64 * 64, 64, 1024); }

// Buffers of dropped tensors, kept for the next tensor of the same size: a network allocates the
// same few sizes again and again, and fresh pages from the system cost more than the arithmetic
// on them. Bounded by `pool_bytes`; `release_cached_buffers` empties it.
class BufferPool {
public:
    // 256 MiB of idle buffers, counted by their size in values. Buffers that belong to living
    // tensors are not part of the count.
    static constexpr std::size_t pool_bytes = std::size_t{256} << 20;

    // Returns a buffer of exactly n values. A reused one still holds the numbers of the tensor it
    // came from, so the caller has to write each element before the result is read. Only an exact
    // size matches; a larger idle buffer is not cut down.
    Floats take(std::size_t n) {
        {
            // The lock covers just the lookup. The inner block ends before the fallback
            // allocation, so a large allocation does not hold up other threads.
            std::lock_guard lock(mutex_);
            if (auto it = free_.find(n); it != free_.end()) {
                Floats f = std::move(it->second);
                free_.erase(it);
                // Keeps held_ equal to the bytes still in free_; without it the pool would seem
                // full and stop accepting buffers.
                held_ -= n * sizeof(float);
                return f;
            }
        }
        Floats f;
        f.resize(n);
        return f;
    }

    // Takes over the buffer only if it decides to keep it. On the two early returns f is left as
    // it was, and its owner frees the memory as usual.
    void give(Floats&& f) {
        const std::size_t bytes = f.size() * sizeof(float);
        if (bytes < (std::size_t{64} << 10)) return;  // small buffers come cheaply from malloc
        std::lock_guard lock(mutex_);
        // A full pool turns the newcomer away and evicts nothing, so the sizes already cached stay
        // until they are taken or the pool is cleared.
        if (held_ + bytes > pool_bytes) return;
        held_ += bytes;
        // The key is read from f before its storage moves: std::move is only a cast here, and the
        // move itself happens inside emplace, when the node is built.
        free_.emplace(f.size(), std::move(f));
    }

    void clear() {
        // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex
        // is released first and the memory is handed back to the system afterwards, without
        // blocking take and give.
        std::unordered_multimap<std::size_t, Floats> drop;
        std::lock_guard lock(mutex_);
        drop.swap(free_);
        held_ = 0;
    }

private:
    // Guards both free_ and held_, which have to change together: held_ is the sum of the bytes of
    // the buffers in free_.
    std::mutex mutex_;
    std::unordered_multimap<std::size_t, Floats> free_;
    std::size_t held_ = 0;
};

BufferPool& pool() {
    // Built on the first call; the language makes that initialisation safe when several threads
    // arrive at once.
    static BufferPool p;
    return p;
}

// A buffer for a result that is about to be filled completely. Code that needs zeros must write
// them itself, as zeros does.
Floats uninit(std::size_t n) { return pool().take(n); }

// One product of a batch: A (m × k), B (k × n) into C (m × n).
struct Gemm {
    // The views point into buffers owned elsewhere and carry a row and a column stride: element
    // (r, c) lies at data + r · row_stride + c · col_stride. Swapping the two strides therefore
    // transposes an operand without copying it.
    gemm::View a, b;
    gemm::ViewMut c;
};

// All products of a batch, cut into tiles that run on the pool.
template <class Get>
void tiled_gemm(std::size_t batches, std::size_t m, std::size_t k, std::size_t n, Get&& get) {
    if (batches == 0 || m == 0 || n == 0) return;
    const std::size_t tile_rows = tile_rows_for(m);
    // Both counts round up, so the last row and column of tiles may be smaller. For m = 1000 and n
    // = 1200 the tiles are 64 × 512: 16 by 3 of them, the last with 40 rows and 176 columns.
    const std::size_t rt = (m + tile_rows - 1) / tile_rows;
    const std::size_t ct = (n + tile_cols - 1) / tile_cols;
    par::for_each_index(batches * rt * ct, [&](std::size_t t) {
        // One flat index covers batch, tile row and tile column, the column running fastest. With
        // rt = 16, ct = 3 and t = 52: batch 52 / 48 = 1, tile row 17 % 16 = 1 (r0 = 64), tile
        // column 52 % 3 = 1 (c0 = 512).
        const std::size_t bi = t / (rt * ct);
        const std::size_t r0 = (t / ct % rt) * tile_rows;
        const std::size_t c0 = t % ct * tile_cols;
        // Called once per tile and from several threads at a time, so get must only compute views
        // and change no shared state.
        const Gemm g = get(bi);
        const gemm::View a{g.a.data + r0 * g.a.row_stride, g.a.row_stride, g.a.col_stride};
        const gemm::View b{g.b.data + c0 * g.b.col_stride, g.b.row_stride, g.b.col_stride};
        const gemm::ViewMut c{g.c.data + r0 * g.c.row_stride + c0 * g.c.col_stride, g.c.row_stride, g.c.col_stride};
        // The inner extent k is never split: each output value comes from one call, and no partial
        // sums are merged between tasks. The tiles cover disjoint blocks of C, so they need no
        // locking.
        gemm::sgemm_serial(std::min(tile_rows, m - r0), k, std::min(tile_cols, n - c0), 1.0f, a, b, 0.0f, c, false);
    });
}

// Row-major strides of a shape.
std::array<std::size_t, max_rank> strides_of(const Shape& s) {
    std::array<std::size_t, max_rank> st{};
    std::size_t acc = 1;
    // Counts down from the last axis, the test coming before the decrement because i is unsigned.
    // Shape [2, 3, 4] gives strides 12, 4, 1; entries past the rank stay 0.
    for (std::size_t i = s.rank(); i-- > 0;) {
        st[i] = acc;
        acc *= s[i];
    }
    return st;
}

void check_rank(const Tensor& t, std::size_t rank, const char* op) {
    // The empty test comes first, so the rank is asked only of a tensor that has data.
    if (t.empty() || t.rank() != rank)
        broken_invariant(fmt::format("{} takes a rank-{} tensor, got {}", op, rank,
                                     t.empty() ? std::string("none") : t.shape().text()));
}

// Applies f to each value on its own and keeps the shape. f runs on several threads at once, so it
// must not depend on order or on shared mutable state.
template <class F>
Tensor map_unary(const Tensor& t, F&& f) {
    const std::size_t n = t.numel();
    Floats out = uninit(n);
    const float* in = t.data();
    par::for_each_range(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = f(in[i]);
    });
    return Tensor(std::move(out), t.shape());
}

// Combines two tensors of equal rank, stretching axes of extent 1: [4, 1, 8] with [1, 3, 8] gives
// [4, 3, 8]. Missing leading axes are not added, so a caller with a lower-rank operand has to
// reshape it first.
template <class F>
Tensor map_binary(const Tensor& a, const Tensor& b, F&& f, const char* op) {
    if (a.rank() != b.rank())
        broken_invariant(fmt::format("{}: ranks differ, {} and {}", op, a.shape().text(), b.shape().text()));
    const std::size_t r = a.rank();
    Shape os = a.shape();
    for (std::size_t i = 0; i < r; ++i) {
        if (a.dim(i) == b.dim(i)) continue;
        if (a.dim(i) != 1 && b.dim(i) != 1)
            broken_invariant(
                fmt::format("{}: shapes {} and {} do not broadcast", op, a.shape().text(), b.shape().text()));
        os[i] = std::max(a.dim(i), b.dim(i));
    }
    const std::size_t n = os.numel();
    Floats out = uninit(n);
    const float* pa = a.data();
    const float* pb = b.data();
    // With equal shapes both operands share the output's index, so one flat loop does and no
    // coordinates are needed.
    if (a.shape() == b.shape()) {
        par::for_each_range(n, grain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) out[i] = f(pa[i], pb[i]);
        });
        return Tensor(std::move(out), os);
    }
    const auto sa = strides_of(a.shape());
    const auto sb = strides_of(b.shape());
    std::array<std::size_t, max_rank> ea{}, eb{};  // effective strides, 0 on broadcast axes
    for (std::size_t i = 0; i < r; ++i) {
        // A stride of 0 makes each coordinate on that axis read the same element, which is the
        // whole of broadcasting. An axis that is 1 in both operands also gets 0; if it is the last
        // axis, the general loop below handles it.
        ea[i] = a.dim(i) == 1 ? 0 : sa[i];
        eb[i] = b.dim(i) == 1 ? 0 : sb[i];
    }
    const std::size_t last = os[r - 1];
    const std::size_t rows = last == 0 ? 0 : n / last;
    // Turns the grain from values into rows: rows of 512 values make tasks of 32, and rows longer
    // than the grain go one at a time. The inner max keeps an empty row from dividing by zero.
    const std::size_t row_grain = std::max<std::size_t>(1, grain / std::max<std::size_t>(last, 1));
    par::for_each_range(rows, row_grain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t row = lo; row < hi; ++row) {
            // Splits the row number into the coordinates of the leading axes, last one first. For
            // output [4, 3, 8], row 7 is (2, 1): an operand [4, 1, 8] starts at 2 · 8 = 16 and an
            // operand [1, 3, 8] at 1 · 8 = 8.
            std::size_t rest = row, oa = 0, ob = 0;
            for (std::size_t i = r - 1; i-- > 0;) {
                const std::size_t c = rest % os[i];
                rest /= os[i];
                oa += c * ea[i];
                ob += c * eb[i];
            }
            float* o = out.data() + row * last;
            const float* ra = pa + oa;
            const float* rb = pb + ob;
            // The usual cases (a bias row, a value per row) as plain contiguous loops.
            if (ea[r - 1] == 1 && eb[r - 1] == 1)
                for (std::size_t j = 0; j < last; ++j) o[j] = f(ra[j], rb[j]);
            else if (ea[r - 1] == 1 && eb[r - 1] == 0)
                for (std::size_t j = 0; j < last; ++j) o[j] = f(ra[j], rb[0]);
            else if (ea[r - 1] == 0 && eb[r - 1] == 1)
                for (std::size_t j = 0; j < last; ++j) o[j] = f(ra[0], rb[j]);
            else
                for (std::size_t j = 0; j < last; ++j) o[j] = f(ra[j * ea[r - 1]], rb[j * eb[r - 1]]);
        }
    });
    return Tensor(std::move(out), os);
}

// A tensor seen as [outer, len, inner] around one axis.
struct AxisView {
    // The extents start at 1, the empty product, so the first axis leaves outer at 1 and the last
    // axis leaves inner at 1. Callers use inner == 1 to recognise contiguous lanes.
    std::size_t outer = 1, len = 1, inner = 1;
};
// Splits the shape at the axis: [2, 3, 4, 5] around axis 1 is outer 2, len 3, inner 20. The axis
// must have been checked already, since s[axis] is read directly.
AxisView around(const Shape& s, std::size_t axis) {
    AxisView v;
    for (std::size_t i = 0; i < axis; ++i) v.outer *= s[i];
    v.len = s[axis];
    for (std::size_t i = axis + 1; i < s.rank(); ++i) v.inner *= s[i];
    return v;
}

// Calls f(lane, base) on the pool for every lane along the axis (lane = outer index · inner +
// inner index): the lane's values sit at base + l · inner for l in [0, len).
template <class F>
void for_each_lane(const AxisView& v, F&& f) {
    // A lane costs len values, so the grain is divided by it: lanes of 64 values run 256 to a
    // task.
    par::for_each_range(v.outer * v.inner, std::max<std::size_t>(1, grain / std::max<std::size_t>(v.len, 1)),
                        [&](std::size_t lo, std::size_t hi) {
                            // Skips whole outer blocks of len · inner values, then steps inside
                            // one. With len 3 and inner 4, lane 5 has base 1 · 12 + 1 = 13 and its
                            // values lie at 13, 17 and 21. An inner of 0 leaves no lanes, so the
                            // division is not reached.
                            for (std::size_t i = lo; i < hi; ++i) f(i, i / v.inner * v.len * v.inner + i % v.inner);
                        });
}

void check_axis(const Tensor& t, std::size_t axis, const char* op) {
    if (t.empty() || axis >= t.rank())
        broken_invariant(
            fmt::format("{}: axis {} of {}", op, axis, t.empty() ? std::string("none") : t.shape().text()));
}

// GELU takes erf eight values at a time from the C library's vector math (libmvec) where the
// processor has AVX2, else from the scalar function; the arithmetic around erf is the same.
bool gelu_vector() {
    // Asked once and remembered, as the processor does not change during a run. The functions
    // built for AVX2 may only be called when this is true.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace

// The name follows the x86 vector function ABI: d for AVX2, N for no mask, 8 lanes, v for one
// vector argument. The target attribute lets this one declaration use 256-bit registers without
// building the whole file for AVX2.
extern "C" __attribute__((target("avx2"))) __m256 _ZGVdN8v_erff(__m256);

namespace {

// gelu of `count` (at most 8) values; a short tail is padded to a full vector.
__attribute__((target("avx2"))) void gelu8(const float* in, float* out, std::size_t count) {
    // The copy reads just count inputs and the last copy writes just count outputs, so a tail
    // never touches memory past either array. The zero padding is computed along and dropped.
    alignas(32) float buf[8] = {};
    std::copy(in, in + count, buf);
    const __m256 x = _mm256_load_ps(buf);
    const __m256 e = _ZGVdN8v_erff(_mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f)));
    // x/2 · (1 + erf(x/√2)), multiplied in the same order as the scalar branch in Cpu::gelu; a
    // change here belongs there too.
    const __m256 y = _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    _mm256_store_ps(buf, y);
    std::copy(buf, buf + count, out);
}

}  // namespace

// libmvec's expf over eight floats (the AVX2 form of the vector function ABI).
extern "C" __attribute__((target("avx2"))) __m256 _ZGVdN8v_expf(__m256);  // NOLINT(bugprone-reserved-identifier)

namespace {

// The softmax of one contiguous lane of n values into o, eight at a time; the short tail is
// padded with −∞, whose exponential adds nothing.
__attribute__((target("avx2"))) void softmax_lane8(const float* p, float* o, std::size_t n) {
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(p + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    float mx = -INFINITY;
    for (float v : lanes) mx = std::max(mx, v);
    // Goes on from where the vector loop stopped, so the tail counts towards the maximum before
    // any exponential is taken.
    for (; i < n; ++i) mx = std::max(mx, p[i]);
    const __m256 m = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        // With the maximum subtracted the largest exponent is 0, so large scores cannot overflow,
        // and the ratios stay the same. For 1, 2, 3 the exponentials are 0.135, 0.368 and 1;
        // divided by their sum 1.503 they give 0.090, 0.245 and 0.665.
        const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_loadu_ps(p + i), m));
        _mm256_storeu_ps(o + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    // The tail goes through the same vector exponential as the rest. For n = 11 one full vector is
    // followed by three values and five pads; the whole vector joins the sum, but only three
    // results are stored.
    if (i < n) {
        alignas(32) float buf[8];
        std::fill(std::begin(buf), std::end(buf), -INFINITY);
        std::copy(p + i, p + n, buf);
        const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_load_ps(buf), m));
        _mm256_store_ps(buf, e);
        std::copy(buf, buf + (n - i), o + i);
        vsum = _mm256_add_ps(vsum, e);
    }
    _mm256_store_ps(lanes, vsum);
    float s = 0.0f;
    for (float v : lanes) s += v;
    const __m256 d = _mm256_set1_ps(s);
    // Needs a pass of its own, because the sum is known only after all exponentials are stored;
    // until here o holds unscaled values.
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(o + i, _mm256_div_ps(_mm256_loadu_ps(o + i), d));
    for (; i < n; ++i) o[i] /= s;
}

// Sum of n contiguous values in eight running partial sums (a fixed order, whatever the pool).
float sum8(const float* p, std::size_t n) {
    // Partial sum j takes elements j, j + 8, j + 16 and so on. Float addition depends on order, so
    // spelling this order out lets the loop use vector registers without changing the result. For
    // n = 19, sixteen values go through the partial sums and three are added singly at the end.
    std::array<float, 8> acc{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j) acc[j] += p[i + j];
    float s = 0.0f;
    for (float a : acc) s += a;
    for (; i < n; ++i) s += p[i];
    return s;
}

// Sum of the squared deviations from mu of n contiguous values, in the same order as sum8.
float deviation8(const float* p, std::size_t n, float mu) {
    // Returns the plain sum; the caller divides by the count. mu has to be the finished mean of
    // the same values, so sum8 runs first.
    std::array<float, 8> acc{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j) {
            const float c = p[i + j] - mu;
            acc[j] += c * c;
        }
    float s = 0.0f;
    for (float a : acc) s += a;
    for (; i < n; ++i) {
        const float c = p[i] - mu;
        s += c * c;
    }
    return s;
}

}  // namespace

namespace {

// Cubic convolution weights for the fraction t (kernel a = −0.75).
std::array<double, 4> cubic_weights(double t) {
    // The weights belong to the samples at −1, 0, 1 and 2 from the floor of the position, with t
    // in [0, 1), and add up to 1. t = 0 gives 0, 1, 0, 0, the sample itself; t = 0.5 gives
    // −0.09375, 0.59375, 0.59375, −0.09375.
    constexpr double a = -0.75;
    auto near = [](double x) { return ((a + 2) * x - (a + 3)) * x * x + 1; };
    auto far = [](double x) { return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a; };
    return {far(t + 1), near(t), near(1 - t), far(2 - t)};
}

}  // namespace

Shape::Shape(std::initializer_list<std::size_t> dims)
    : Shape(std::span<const std::size_t>(dims.begin(), dims.size())) {}

Shape::Shape(std::span<const std::size_t> dims) {
    // A shape built from extents thus has at least one axis, on which the r − 1 indexing in the
    // operations relies. An extent of 0 is allowed and means a tensor without values.
    if (dims.empty() || dims.size() > max_rank)
        broken_invariant(fmt::format("a tensor has 1 to {} axes, not {}", max_rank, dims.size()));
    rank_ = dims.size();
    std::copy(dims.begin(), dims.end(), dims_.begin());
}

std::size_t Shape::numel() const {
    std::size_t n = 1;
    for (std::size_t i = 0; i < rank_; ++i) n *= dims_[i];
    return n;
}

bool Shape::operator==(const Shape& other) const {
    // Only the first rank_ entries count. [2, 3] and [2, 3, 1] differ, although they hold the same
    // number of values.
    return rank_ == other.rank_ && std::equal(dims_.begin(), dims_.begin() + rank_, other.dims_.begin());
}

std::string Shape::text() const { return fmt::format("[{}]", fmt::join(dims(), ", ")); }

Tensor::Tensor(Floats values, Shape shape) : shape_(shape) {
    // Tested separately because numel of a shape without axes is 1, the empty product, so a single
    // value would pass the count check below.
    if (shape.rank() == 0) broken_invariant("a tensor needs a shape");
    if (values.size() != shape.numel())
        broken_invariant(
            fmt::format("a tensor of shape {} needs {} values, got {}", shape.text(), shape.numel(), values.size()));
    BufferPool& p = pool();  // made before any tensor that returns its buffer to it, so it outlives them
    // The values are const for everyone who holds a handle. The deleter runs on whichever thread
    // drops the last one, which is why the pool has to lock.
    data_ = std::shared_ptr<const Floats>(new Floats(std::move(values)), [&p](const Floats* f) {
        // The const_cast is allowed because the Floats object itself was created non-const. If the
        // pool declines the buffer, its memory is still in f and the delete below frees it;
        // otherwise the delete removes only the emptied object.
        p.give(std::move(*const_cast<Floats*>(f)));
        delete f;
    });
}

Tensor Tensor::reshape(Shape shape) const& {
    // Copies the handle and not the values; the result shares its buffer with the original.
    Tensor t = *this;
    return std::move(t).reshape(shape);
}

Tensor Tensor::reshape(Shape shape) && {
    if (empty() || shape.numel() != numel())
        broken_invariant(
            fmt::format("cannot reshape {} to {}", empty() ? std::string("none") : shape_.text(), shape.text()));
    // Moved only after the checks, which still read this tensor. The values stay where they are
    // and just the shape is replaced, so the element count has to match.
    Tensor t = std::move(*this);
    t.shape_ = shape;
    return t;
}

// Drops idle buffers only. Those of living tensors come to the pool later, when their last handle
// goes, so it can fill again after this call.
void release_cached_buffers() { pool().clear(); }

// The operations consume the tensors they work on (see tensor_layer.hpp): taken by value, a
// handle the caller moves in is dropped when the call returns, even where the operation only
// reads it.
// NOLINTBEGIN(performance-unnecessary-value-param)

// ---- creation and layout ----------------------------------------------------------------------

Tensor Cpu::from_slice(std::span<const float> values, Shape shape, const Device&) {
    Floats f(values.begin(), values.end());
    return Tensor(std::move(f), shape);
}

std::vector<float> Cpu::to_vec(Tensor t) {
    if (t.empty()) broken_invariant("tensor is not f32");
    return {t.values().begin(), t.values().end()};
}

Tensor Cpu::zeros(Shape shape, const Device&) {
    Floats f;
    // Written out explicitly, since a buffer from uninit may carry old values.
    f.assign(shape.numel(), 0.0f);
    return Tensor(std::move(f), shape);
}

// Output axis i is input axis perm[i]. For [2, 3, 4] with perm 2, 0, 1 the output is [4, 2, 3],
// and its axes step through the input by 1, 12 and 4 values.
Tensor Cpu::permute(Tensor t, std::span<const std::size_t> perm) {
    const std::size_t r = t.rank();
    if (perm.size() != r) broken_invariant(fmt::format("permute of {} needs {} axes", t.shape().text(), r));
    std::array<bool, max_rank> seen{};
    Shape os = t.shape();
    for (std::size_t i = 0; i < r; ++i) {
        // With exactly r entries, all below r and none repeated, perm must name each axis once.
        // The range test comes first because it guards the index into seen.
        if (perm[i] >= r || seen[perm[i]])
            broken_invariant(fmt::format("permute of {}: bad axis order", t.shape().text()));
        seen[perm[i]] = true;
        os[i] = t.dim(perm[i]);
    }
    bool identity = true;
    for (std::size_t i = 0; i < r; ++i) identity = identity && perm[i] == i;
    // Nothing moves, so the input's buffer is passed on instead of copied.
    if (identity) return std::move(t).reshape(os);
    const auto st = strides_of(t.shape());
    std::array<std::size_t, max_rank> ps{};  // input stride of each output axis
    for (std::size_t i = 0; i < r; ++i) ps[i] = st[perm[i]];
    const std::size_t n = os.numel();
    Floats out = uninit(n);
    const float* in = t.data();
    const std::size_t last = os[r - 1];
    const std::size_t rows = last == 0 ? 0 : n / last;
    // The distance in the input between neighbours in an output row. It is 1 when the last axis
    // stays last, and the row can then be copied as one block.
    const std::size_t step = ps[r - 1];
    par::for_each_range(rows, std::max<std::size_t>(1, grain / std::max<std::size_t>(last, 1)),
                        [&](std::size_t lo, std::size_t hi) {
                            // The coordinates of the first row, then counted up row by row.
                            std::array<std::size_t, max_rank> at{};
                            // A task may start at any row, so the coordinates of row lo are worked
                            // out by division once; later rows in the task only count up.
                            std::size_t rest = lo, off = 0;
                            for (std::size_t i = r - 1; i-- > 0;) {
                                at[i] = rest % os[i];
                                off += at[i] * ps[i];
                                rest /= os[i];
                            }
                            for (std::size_t row = lo; row < hi; ++row) {
                                float* o = out.data() + row * last;
                                if (step == 1)
                                    std::memcpy(o, in + off, last * sizeof(float));
                                else
                                    for (std::size_t j = 0; j < last; ++j) o[j] = in[off + j * step];
                                for (std::size_t i = r - 1; i-- > 0;) {
                                    // Works like an odometer: step the innermost leading axis and,
                                    // when it is full, take back its whole travel and carry to the
                                    // next. For output [4, 2, 3] with steps 1, 12, 4 the rows
                                    // start at 0, 12, then 24 − 24 + 1 = 1, then 13.
                                    off += ps[i];
                                    if (++at[i] < os[i]) break;
                                    off -= at[i] * ps[i];
                                    at[i] = 0;
                                }
                            }
                        });
    return Tensor(std::move(out), os);
}

Tensor Cpu::transpose(Tensor t, std::size_t a, std::size_t b) {
    check_axis(t, a, "transpose");
    check_axis(t, b, "transpose");
    std::array<std::size_t, max_rank> perm{};
    // Starts from the identity order and swaps two entries. With a == b it stays the identity, and
    // permute then returns the input without a copy.
    for (std::size_t i = 0; i < t.rank(); ++i) perm[i] = i;
    std::swap(perm[a], perm[b]);
    const std::size_t rank = t.rank();  // read before t is moved into the call
    return permute(std::move(t), std::span<const std::size_t>(perm.data(), rank));
}

Tensor Cpu::slice(Tensor t, std::size_t axis, std::size_t begin, std::size_t end) {
    check_axis(t, axis, "slice");
    // begin == end is accepted and gives an axis of extent 0. Testing both bounds first also keeps
    // end − begin from wrapping.
    if (begin > end || end > t.dim(axis))
        broken_invariant(fmt::format("slice [{}, {}) of axis {} of {}", begin, end, axis, t.shape().text()));
    const AxisView v = around(t.shape(), axis);
    Shape os = t.shape();
    os[axis] = end - begin;
    const std::size_t len = end - begin;
    Floats out = uninit(os.numel());
    const float* in = t.data();
    // Each outer index is one contiguous copy. For [2, 5, 3], slice [1, 3) of axis 1: block 1
    // reads 6 values from (5 + 1) · 3 = 18 and writes them at 6.
    par::for_each_range(v.outer, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t o = lo; o < hi; ++o)
            std::memcpy(out.data() + o * len * v.inner, in + (o * v.len + begin) * v.inner,
                        len * v.inner * sizeof(float));
    });
    return Tensor(std::move(out), os);
}

Tensor Cpu::cat(std::span<const Tensor> parts, std::size_t axis) {
    if (parts.empty()) broken_invariant("cat of no tensors");
    check_axis(parts[0], axis, "cat");
    Shape os = parts[0].shape();
    // Set to 0 and then summed up over the parts, the first included. The comparison below skips
    // this axis, as it is still growing at that point.
    os[axis] = 0;
    for (const Tensor& p : parts) {
        bool fits = !p.empty() && p.rank() == os.rank();
        for (std::size_t i = 0; fits && i < os.rank(); ++i) fits = i == axis || p.dim(i) == os[i];
        if (!fits)
            broken_invariant(fmt::format("cat: {} does not fit {} on axis {}",
                                         p.empty() ? std::string("none") : p.shape().text(), parts[0].shape().text(),
                                         axis));
        os[axis] += p.dim(axis);
    }
    // Taken from the finished output shape, so v.len is the joint extent of all parts; computed
    // before the loop it would be wrong.
    const AxisView v = around(os, axis);
    Floats out = uninit(os.numel());
    par::for_each_range(v.outer, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t o = lo; o < hi; ++o) {
            float* dst = out.data() + o * v.len * v.inner;
            // Lays the parts side by side within each outer block. For [2, 1, 4] and [2, 3, 4] on
            // axis 1 the blocks are 4 and 12 values, and outer index 1 starts at output position
            // 16.
            for (const Tensor& p : parts) {
                const std::size_t block = p.dim(axis) * v.inner;
                std::memcpy(dst, p.data() + o * block, block * sizeof(float));
                dst += block;
            }
        }
    });
    return Tensor(std::move(out), os);
}

Tensor Cpu::repeat(Tensor t, std::size_t axis, std::size_t times) {
    check_axis(t, axis, "repeat");
    // These are handles on one buffer, so the values are copied only once, by cat. Zero repeats
    // are answered separately because cat refuses an empty list.
    std::vector<Tensor> parts(times, t);
    if (times == 0) {
        Shape os = t.shape();
        os[axis] = 0;
        return Tensor(Floats{}, os);
    }
    return cat(parts, axis);
}

// ---- products -----------------------------------------------------------------------------------

Shape shapes::matmul(const Shape& a, const Shape& b, bool trans_b) {
    // The last two axes are the matrix and the ones before it broadcast: [8, 1, 5, 64] times [1,
    // 3, 7, 64] with trans_b gives [8, 3, 5, 7].
    const std::size_t r = a.rank();
    if (r < 2 || b.rank() != r) broken_invariant(fmt::format("matmul of {} and {}", a.text(), b.text()));
    const std::size_t k = a[r - 1];
    const std::size_t kb = trans_b ? b[r - 1] : b[r - 2];
    if (k != kb) broken_invariant(fmt::format("matmul: inner extents of {} and {} differ", a.text(), b.text()));
    Shape os = a;
    for (std::size_t i = 0; i + 2 < r; ++i) {
        if (a[i] != b[i] && a[i] != 1 && b[i] != 1)
            broken_invariant(fmt::format("matmul: batch axes of {} and {} do not broadcast", a.text(), b.text()));
        os[i] = std::max(a[i], b[i]);
    }
    os[r - 1] = trans_b ? b[r - 2] : b[r - 1];
    return os;
}

std::array<std::size_t, 2> shapes::batch_offsets(const Shape& a, const Shape& b, const Shape& out, std::size_t index) {
    const std::size_t r = out.rank();
    const auto sa = strides_of(a), sb = strides_of(b);
    std::size_t rest = index, oa = 0, ob = 0;
    // Walks the batch axes only, from the innermost outwards, and leaves out axes an operand
    // broadcasts. With a = [2, 1, 5, 4], b = [1, 3, 4, 6] and output batches [2, 3], index 4 is
    // (1, 1): a starts at value 20 and b at value 24.
    for (std::size_t i = r - 2; i-- > 0;) {
        const std::size_t c = rest % out[i];
        rest /= out[i];
        if (a[i] != 1) oa += c * sa[i];
        if (b[i] != 1) ob += c * sb[i];
    }
    return {oa, ob};
}

Tensor Cpu::matmul(Tensor a, Tensor b, bool trans_b) {
    if (a.empty() || b.empty()) broken_invariant("matmul of a tensor without data");
    const Shape os = shapes::matmul(a.shape(), b.shape(), trans_b);
    const std::size_t r = a.rank();
    const std::size_t m = a.dim(r - 2), k = a.dim(r - 1), n = os[r - 1];
    // A b without batch extent > 1 multiplies every row of a: one product of all rows.
    bool b_single = true;
    bool a_full = true;
    for (std::size_t i = 0; i + 2 < r; ++i) {
        b_single = b_single && b.dim(i) == 1;
        a_full = a_full && a.dim(i) == os[i];
    }
    Floats out = uninit(os.numel());
    // Has to come before the divisions by n and by m · n below.
    if (os.numel() == 0) return Tensor(std::move(out), os);
    // A transposed b is only viewed differently: neighbours along the inner extent are 1 apart and
    // columns are k apart.
    const gemm::View bv0 = trans_b ? gemm::View{b.data(), 1, k} : gemm::View{b.data(), n, 1};
    // For a = [8, 100, 64] and a single b the batches are stacked into one product of 800 rows.
    // This needs a to have all output batches: a batch that a broadcasts has to be written several
    // times but is stored once.
    if (b_single && a_full) {
        tiled_gemm(1, os.numel() / n, k, n,
                   [&](std::size_t) { return Gemm{{a.data(), k, 1}, bv0, {out.data(), n, 1}}; });
        return Tensor(std::move(out), os);
    }
    const std::size_t batches = os.numel() / (m * n);
    tiled_gemm(batches, m, k, n, [&](std::size_t bi) {
        const auto [oa, ob] = shapes::batch_offsets(a.shape(), b.shape(), os, bi);
        const gemm::View bv{b.data() + ob, bv0.row_stride, bv0.col_stride};
        return Gemm{{a.data() + oa, k, 1}, bv, {out.data() + bi * m * n, n, 1}};
    });
    return Tensor(std::move(out), os);
}

// ---- element-wise -------------------------------------------------------------------------------

Tensor Cpu::add(Tensor a, Tensor b) {
    return map_binary(a, b, [](float x, float y) { return x + y; }, "add");
}
Tensor Cpu::sub(Tensor a, Tensor b) {
    return map_binary(a, b, [](float x, float y) { return x - y; }, "sub");
}
Tensor Cpu::mul(Tensor a, Tensor b) {
    return map_binary(a, b, [](float x, float y) { return x * y; }, "mul");
}
Tensor Cpu::div(Tensor a, Tensor b) {
    return map_binary(a, b, [](float x, float y) { return x / y; }, "div");
}

Tensor Cpu::add_scalar(Tensor t, double s) {
    // The scalar is rounded to single precision once, before the loop, so the arithmetic stays in
    // float.
    const float f = static_cast<float>(s);
    return map_unary(t, [f](float x) { return x + f; });
}
Tensor Cpu::mul_scalar(Tensor t, double s) {
    const float f = static_cast<float>(s);
    return map_unary(t, [f](float x) { return x * f; });
}
Tensor Cpu::powi(Tensor t, int p) {
    return map_unary(t, [p](float x) {
        // Multiplies |p| times and inverts at the end for a negative p: x = 4 with p = −2 gives
        // 1/16. p = 0 gives 1 for any x, 0 included.
        float y = 1.0f;
        for (int i = 0; i < std::abs(p); ++i) y *= x;
        return p < 0 ? 1.0f / y : y;
    });
}
Tensor Cpu::sqrt(Tensor t) {
    return map_unary(t, [](float x) { return std::sqrt(x); });
}
Tensor Cpu::relu(Tensor t) {
    return map_unary(t, [](float x) { return x > 0.0f ? x : 0.0f; });
}
Tensor Cpu::sigmoid(Tensor t) {
    return map_unary(t, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
Tensor Cpu::gelu(Tensor t) {
    const std::size_t n = t.numel();
    Floats out = uninit(n);
    const float* in = t.data();
    const bool vector = gelu_vector();
    // Blocks of whole vectors, so every value takes the same path whatever the pool's size.
    par::for_each_range((n + 7) / 8, std::max<std::size_t>(1, grain / 8), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            // For n = 20 there are three blocks, of 8, 8 and 4 values. A block boundary never
            // depends on how tasks are split.
            const std::size_t at = b * 8, count = std::min<std::size_t>(8, n - at);
            if (vector) {
                gelu8(in + at, out.data() + at, count);
            } else {
                for (std::size_t i = at; i < at + count; ++i)
                    out[i] = in[i] * 0.5f * (1.0f + std::erf(in[i] * 0.70710678118654752f));
            }
        }
    });
    return Tensor(std::move(out), t.shape());
}
Tensor Cpu::gt_scalar(Tensor t, double s) {
    const float f = static_cast<float>(s);
    // The result is a float mask of ones and zeros that can be multiplied with a tensor; NaN
    // compares false and gives 0.
    return map_unary(t, [f](float x) { return x > f ? 1.0f : 0.0f; });
}

// ---- reductions ---------------------------------------------------------------------------------

Tensor Cpu::mean(Tensor t, std::size_t axis) {
    check_axis(t, axis, "mean");
    const AxisView v = around(t.shape(), axis);
    Shape os = t.shape();
    // The axis is kept with extent 1, so the mean can be broadcast back against t, for instance by
    // sub. The output is then [outer, 1, inner], which is why the lane number is also the output
    // index.
    os[axis] = 1;
    Floats out = uninit(v.outer * v.inner);
    const float* in = t.data();
    for_each_lane(v, [&](std::size_t lane, std::size_t base) {
        const float* p = in + base;
        float s = 0.0f;
        for (std::size_t l = 0; l < v.len; ++l) s += p[l * v.inner];
        out[lane] = s / static_cast<float>(v.len);
    });
    return Tensor(std::move(out), os);
}

Tensor Cpu::softmax(Tensor t, std::size_t axis) {
    check_axis(t, axis, "softmax");
    const AxisView v = around(t.shape(), axis);
    Floats out = uninit(t.numel());
    const float* in = t.data();
    if (v.inner == 1 && gelu_vector()) {
        // Rows of the last axis (attention scores): whole rows, vectorised where the processor
        // has AVX2 (the test gelu makes).
        par::for_each_range(v.outer, std::max<std::size_t>(1, grain / std::max<std::size_t>(v.len, 1)),
                            [&](std::size_t lo, std::size_t hi) {
                                for (std::size_t r = lo; r < hi; ++r)
                                    softmax_lane8(in + r * v.len, out.data() + r * v.len, v.len);
                            });
        return Tensor(std::move(out), t.shape());
    }
    for_each_lane(v, [&](std::size_t, std::size_t base) {
        const float* p = in + base;
        float* o = out.data() + base;
        // The same steps as softmax_lane8 for lanes whose values lie inner apart, or where AVX2 is
        // absent: maximum, shifted exponentials, division by their sum.
        float mx = -INFINITY;
        for (std::size_t l = 0; l < v.len; ++l) mx = std::max(mx, p[l * v.inner]);
        float s = 0.0f;
        for (std::size_t l = 0; l < v.len; ++l) {
            const float e = std::exp(p[l * v.inner] - mx);
            o[l * v.inner] = e;
            s += e;
        }
        for (std::size_t l = 0; l < v.len; ++l) o[l * v.inner] /= s;
    });
    return Tensor(std::move(out), t.shape());
}

// Shifts and scales each lane along the axis to mean 0 and variance close to 1, then applies one
// weight and one bias per position on that axis. With axis 1 of an [N, C, H, W] map, a lane is the
// channels of one pixel.
Tensor Cpu::norm(Tensor x, std::size_t axis, const Tensor& weight, const Tensor& bias, double eps) {
    check_axis(x, axis, "norm");
    const AxisView v = around(x.shape(), axis);
    if (weight.empty() || bias.empty() || weight.numel() != v.len || bias.numel() != v.len)
        broken_invariant(
            fmt::format("norm over axis {} of {}: weight and bias need {} values", axis, x.shape().text(), v.len));
    const float e = static_cast<float>(eps);
    const float n = static_cast<float>(v.len);
    Floats out = uninit(x.numel());
    const float* in = x.data();
    const float* w = weight.data();
    const float* b = bias.data();
    if (v.inner == 1) {
        // Over the last axis (tokens, channels-last maps): contiguous rows.
        par::for_each_range(v.outer, std::max<std::size_t>(1, grain / std::max<std::size_t>(v.len, 1)),
                            [&](std::size_t lo, std::size_t hi) {
                                for (std::size_t r = lo; r < hi; ++r) {
                                    const float* p = in + r * v.len;
                                    float* o = out.data() + r * v.len;
                                    const float mu = sum8(p, v.len) / n;
                                    // The variance divides by n, not n − 1, and eps is added under
                                    // the root, so a constant row does not divide by zero. For the
                                    // row 1, 3: mean 2, squared deviations 2, variance 1, results
                                    // close to −1 and 1 before weight and bias.
                                    const float sd = std::sqrt(deviation8(p, v.len, mu) / n + e);
                                    for (std::size_t l = 0; l < v.len; ++l) o[l] = (p[l] - mu) / sd * w[l] + b[l];
                                }
                            });
        return Tensor(std::move(out), x.shape());
    }
    // Adds in plain order instead of eight partial sums, so its last bits can differ from the
    // contiguous path for the same values. x is stepped by inner here, while w and b are still
    // indexed by l.
    for_each_lane(v, [&](std::size_t, std::size_t base) {
        const float* p = in + base;
        float* o = out.data() + base;
        float s = 0.0f;
        for (std::size_t l = 0; l < v.len; ++l) s += p[l * v.inner];
        const float mu = s / n;
        float q = 0.0f;
        for (std::size_t l = 0; l < v.len; ++l) {
            const float c = p[l * v.inner] - mu;
            q += c * c;
        }
        const float sd = std::sqrt(q / n + e);
        for (std::size_t l = 0; l < v.len; ++l) o[l * v.inner] = (p[l * v.inner] - mu) / sd * w[l] + b[l];
    });
    return Tensor(std::move(out), x.shape());
}

double Cpu::sum(Tensor t) {
    // Adds in double and on one thread, which limits rounding over many values and keeps the order
    // fixed.
    double s = 0.0;
    for (float x : t.values()) s += x;
    return s;
}

// ---- feature maps -------------------------------------------------------------------------------

Tensor Cpu::conv2d(Tensor x, const Tensor& weight, const Tensor& bias, std::size_t stride, std::size_t padding,
                   std::size_t groups) {
    check_rank(x, 4, "conv2d");
    check_rank(weight, 4, "conv2d weight");
    const std::size_t nb = x.dim(0), cin = x.dim(1), h = x.dim(2), w = x.dim(3);
    const std::size_t cout = weight.dim(0), cig = weight.dim(1), kh = weight.dim(2), kw = weight.dim(3);
    if (stride == 0 || groups == 0 || cin != cig * groups || cout % groups != 0)
        broken_invariant(fmt::format("conv2d of {} with weight {}, stride {}, groups {}", x.shape().text(),
                                     weight.shape().text(), stride, groups));
    if (!bias.empty() && (bias.rank() != 1 || bias.dim(0) != cout))
        broken_invariant(fmt::format("conv2d bias {} for {} channels", bias.shape().text(), cout));
    // Must precede the output size below, whose unsigned subtraction would otherwise wrap to a
    // huge number.
    if (h + 2 * padding < kh || w + 2 * padding < kw)
        broken_invariant(fmt::format("conv2d kernel {}x{} larger than the padded {}", kh, kw, x.shape().text()));
    // Counts the kernel positions that fit completely. With h = 224, kernel 7, stride 2 and
    // padding 3: (224 + 6 − 7) / 2 + 1 = 112.
    const std::size_t ho = (h + 2 * padding - kh) / stride + 1, wo = (w + 2 * padding - kw) / stride + 1;
    const std::size_t hw = ho * wo, cog = cout / groups, kk = kh * kw, kdim = cig * kk;
    Floats out = uninit(nb * cout * hw);
    const float* in = x.data();
    const float* wt = weight.data();
    auto in_at = [&](const float* plane, std::size_t oy, std::size_t ox, std::size_t ky, std::size_t kx) {
        // Signed, because a position in the padding lies before the plane: with padding 1, output
        // 0 and kernel row 0 read row −1, which yields 0. The padding is thus never stored.
        const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(oy * stride + ky) - static_cast<std::ptrdiff_t>(padding);
        const std::ptrdiff_t ix = static_cast<std::ptrdiff_t>(ox * stride + kx) - static_cast<std::ptrdiff_t>(padding);
        if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(h) || ix >= static_cast<std::ptrdiff_t>(w))
            return 0.0f;
        return plane[static_cast<std::size_t>(iy) * w + static_cast<std::size_t>(ix)];
    };

    // One input and one output channel per group means cin == cout, so the same plane number nc
    // serves both the input and the output.
    if (cig == 1 && cog == 1) {
        // Depthwise: every channel with its own kernel, summed in kernel order.
        par::for_each_index(nb * cout, [&](std::size_t nc) {
            const std::size_t c = nc % cout;
            const float* plane = in + nc * h * w;
            const float* k = wt + c * kk;
            float* o = out.data() + nc * hw;
            for (std::size_t oy = 0; oy < ho; ++oy)
                for (std::size_t ox = 0; ox < wo; ++ox) {
                    float s = 0.0f;
                    for (std::size_t ky = 0; ky < kh; ++ky)
                        for (std::size_t kx = 0; kx < kw; ++kx) s += k[ky * kw + kx] * in_at(plane, oy, ox, ky, kx);
                    o[oy * wo + ox] = s;
                }
        });
    } else {
        // For a 1 × 1 kernel without stride or padding the column matrix would equal the input
        // planes, so these are multiplied directly.
        const bool direct = kh == 1 && kw == 1 && stride == 1 && padding == 0;
        Floats col;
        // One buffer serves all images and groups in turn. That is why the two loops below run one
        // after another, with the parallel work inside them.
        if (!direct) col = uninit(kdim * hw);
        for (std::size_t n = 0; n < nb; ++n)
            for (std::size_t g = 0; g < groups; ++g) {
                const float* src = in + (n * cin + g * cig) * h * w;
                if (!direct) {
                    // Column matrix [C_in/groups · kH · kW, H_out · W_out].
                    par::for_each_index(kdim, [&](std::size_t row) {
                        const float* plane = src + row / kk * h * w;
                        // A row of the column matrix is one kernel tap of one input channel. For a
                        // 3 × 3 kernel, row 14 is channel 1, ky = 5 / 3 = 1 and kx = 14 % 3 = 2.
                        const std::size_t ky = row % kk / kw, kx = row % kw;
                        float* dst = col.data() + row * hw;
                        for (std::size_t oy = 0; oy < ho; ++oy)
                            for (std::size_t ox = 0; ox < wo; ++ox) dst[oy * wo + ox] = in_at(plane, oy, ox, ky, kx);
                    });
                }
                const float* bsrc = direct ? src : col.data();
                float* dst = out.data() + (n * cout + g * cog) * hw;
                tiled_gemm(1, cog, kdim, hw, [&](std::size_t) {
                    // The group's weights already lie in memory as a cog × kdim matrix, one row
                    // per output channel, in the same tap order as the rows of the column matrix.
                    return Gemm{{wt + g * cog * kdim, kdim, 1}, {bsrc, hw, 1}, {dst, hw, 1}};
                });
            }
    }
    // Added once the products are done, as it is a single value per output channel, the same for
    // all images.
    if (!bias.empty()) {
        const float* bp = bias.data();
        par::for_each_index(nb * cout, [&](std::size_t nc) {
            float* o = out.data() + nc * hw;
            const float b = bp[nc % cout];
            for (std::size_t i = 0; i < hw; ++i) o[i] += b;
        });
    }
    return Tensor(std::move(out), Shape{nb, cout, ho, wo});
}

Tensor Cpu::conv_transpose2d_2x(Tensor x, const Tensor& weight, const Tensor& bias) {
    check_rank(x, 4, "conv_transpose2d_2x");
    check_rank(weight, 4, "conv_transpose2d_2x weight");
    const std::size_t nb = x.dim(0), cin = x.dim(1), h = x.dim(2), w = x.dim(3);
    const std::size_t cout = weight.dim(1), kh = weight.dim(2), kw = weight.dim(3);
    // The weight is laid out as [C_in, C_out, kH, kW]. Empty maps are refused because h − 1 and w
    // − 1 below would wrap.
    if (weight.dim(0) != cin || kh == 0 || kw == 0 || h == 0 || w == 0)
        broken_invariant(
            fmt::format("conv_transpose2d_2x of {} with weight {}", x.shape().text(), weight.shape().text()));
    if (!bias.empty() && (bias.rank() != 1 || bias.dim(0) != cout))
        broken_invariant(fmt::format("conv_transpose2d_2x bias {} for {} channels", bias.shape().text(), cout));
    // Inputs are placed two apart and the last one adds a full kernel: h = 16 with a kernel of 2
    // gives 32, with a kernel of 3 it gives 33.
    const std::size_t ho = 2 * (h - 1) + kh, wo = 2 * (w - 1) + kw, hw = h * w, kk = kh * kw;
    // Y [C_out · kH · kW, H · W] = Wᵀ · X: every input pixel's contribution to each kernel tap.
    Floats y = uninit(cout * kk * hw);
    Floats out = uninit(nb * cout * ho * wo);
    const float* bp = bias.empty() ? nullptr : bias.data();
    for (std::size_t n = 0; n < nb; ++n) {
        tiled_gemm(1, cout * kk, cin, hw, [&](std::size_t) {
            // The strides 1 and cout · kk read the weight transposed: a row is one tap of one
            // output channel and a column is one input channel. y is filled anew for each image.
            return Gemm{{weight.data(), 1, cout * kk}, {x.data() + n * cin * hw, hw, 1}, {y.data(), hw, 1}};
        });
        // Gather: output (oy, ox) sums the taps (i, j) with oy − i and ox − j even and inside.
        par::for_each_index(cout * ho, [&](std::size_t row) {
            // Each task owns one output row and collects what belongs to it. Spreading the inputs
            // out instead would let several tasks add to the same pixel.
            const std::size_t co = row / ho, oy = row % ho;
            float* o = out.data() + ((n * cout + co) * ho + oy) * wo;
            for (std::size_t ox = 0; ox < wo; ++ox) {
                float s = bp ? bp[co] : 0.0f;
                // i starts at the parity of oy, so oy − i is always even. For h = 2 and a kernel
                // of 3, oy = 4 tries i = 0, which needs input row 2 and is skipped, then i = 2,
                // which takes row 1. A larger i gives a smaller row, hence continue and not break.
                for (std::size_t i = oy % 2; i < kh && i <= oy; i += 2) {
                    const std::size_t iy = (oy - i) / 2;
                    if (iy >= h) continue;
                    for (std::size_t j = ox % 2; j < kw && j <= ox; j += 2) {
                        const std::size_t ix = (ox - j) / 2;
                        if (ix >= w) continue;
                        s += y[(co * kk + i * kw + j) * hw + iy * w + ix];
                    }
                }
                o[ox] = s;
            }
        });
    }
    return Tensor(std::move(out), Shape{nb, cout, ho, wo});
}

Tensor Cpu::max_pool2x2(Tensor x) {
    check_rank(x, 4, "max_pool2x2");
    // The halves round down, so an odd last row or column is left out: a 5 × 5 plane gives 2 × 2.
    const std::size_t planes = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3), ho = h / 2, wo = w / 2;
    Floats out = uninit(planes * ho * wo);
    const float* in = x.data();
    par::for_each_index(planes * ho, [&](std::size_t row) {
        const std::size_t p = row / ho, oy = row % ho;
        const float* r0 = in + (p * h + 2 * oy) * w;
        const float* r1 = r0 + w;
        float* o = out.data() + row * wo;
        for (std::size_t ox = 0; ox < wo; ++ox)
            o[ox] = std::max(std::max(r0[2 * ox], r0[2 * ox + 1]), std::max(r1[2 * ox], r1[2 * ox + 1]));
    });
    return Tensor(std::move(out), Shape{x.dim(0), x.dim(1), ho, wo});
}

Tensor Cpu::resize_nearest(Tensor x, std::size_t out_h, std::size_t out_w) {
    check_rank(x, 4, "resize_nearest");
    const std::size_t planes = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3);
    Floats out = uninit(planes * out_h * out_w);
    const float* in = x.data();
    par::for_each_index(planes * out_h, [&](std::size_t row) {
        const std::size_t p = row / out_h, oy = row % out_h;
        // Multiplies before dividing, so the integer result is the floor of the exact position and
        // stays below h. From 3 rows to 5 the sources are 0, 0, 1, 1, 2.
        const float* src = in + (p * h + oy * h / out_h) * w;
        float* o = out.data() + row * out_w;
        for (std::size_t ox = 0; ox < out_w; ++ox) o[ox] = src[ox * w / out_w];
    });
    return Tensor(std::move(out), Shape{x.dim(0), x.dim(1), out_h, out_w});
}

Tensor Cpu::resize_bilinear(Tensor x, std::size_t out_h, std::size_t out_w) {
    check_rank(x, 4, "resize_bilinear");
    const std::size_t planes = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3);
    if ((h == 0 || w == 0) && out_h * out_w > 0)
        broken_invariant(fmt::format("resize_bilinear of {}", x.shape().text()));
    // Per output coordinate: the two source indices and the weight of the second, in single
    // precision as the device computes them.
    struct Taps {
        std::size_t i0, i1;
        float l1;
    };
    auto taps = [](std::size_t out, std::size_t in) {
        std::vector<Taps> t(out);
        const float scale = static_cast<float>(in) / static_cast<float>(out);
        for (std::size_t o = 0; o < out; ++o) {
            // Aligns pixel centres and holds positions before the first centre at 0. From 2 to 4
            // the positions are 0, 0.25, 0.75 and 1.25; for the last one both indices are 1, so
            // its weight has no effect.
            const float src = std::max((static_cast<float>(o) + 0.5f) * scale - 0.5f, 0.0f);
            const std::size_t i0 = std::min(static_cast<std::size_t>(src), in - 1);
            t[o] = {i0, std::min(i0 + 1, in - 1), src - static_cast<float>(i0)};
        }
        return t;
    };
    // Worked out once per axis and then only read, so all tasks share the tables.
    const auto ty = taps(out_h, h), tx = taps(out_w, w);
    Floats out = uninit(planes * out_h * out_w);
    const float* in = x.data();
    par::for_each_index(planes * out_h, [&](std::size_t row) {
        const std::size_t p = row / out_h, oy = row % out_h;
        const float* r0 = in + (p * h + ty[oy].i0) * w;
        const float* r1 = in + (p * h + ty[oy].i1) * w;
        const float ly = ty[oy].l1;
        float* o = out.data() + row * out_w;
        for (std::size_t ox = 0; ox < out_w; ++ox) {
            const Taps& t = tx[ox];
            // Blends horizontally within each of the two source rows and then vertically between
            // them.
            o[ox] = (1.0f - ly) * ((1.0f - t.l1) * r0[t.i0] + t.l1 * r0[t.i1]) +
                    ly * ((1.0f - t.l1) * r1[t.i0] + t.l1 * r1[t.i1]);
        }
    });
    return Tensor(std::move(out), Shape{x.dim(0), x.dim(1), out_h, out_w});
}

Tensor Cpu::resize_bicubic(Tensor x, std::size_t out_h, std::size_t out_w) {
    check_rank(x, 4, "resize_bicubic");
    const std::size_t planes = x.dim(0) * x.dim(1), h = x.dim(2), w = x.dim(3);
    // Clamping an index needs at least one source row and column; with none, the upper bound in
    // taps would be −1.
    if (h == 0 || w == 0) broken_invariant(fmt::format("resize_bicubic of {}", x.shape().text()));
    // Per output coordinate: the four clamped source indices and their weights.
    struct Taps {
        std::array<std::size_t, 4> at;
        std::array<double, 4> wt;
    };
    auto taps = [](std::size_t out, std::size_t in) {
        std::vector<Taps> t(out);
        const double scale = static_cast<double>(in) / static_cast<double>(out);
        for (std::size_t i = 0; i < out; ++i) {
            const double src = (static_cast<double>(i) + 0.5) * scale - 0.5;
            // Floor and not truncation, since src can be negative. From 2 to 4, output 0 has src =
            // −0.25, floor −1 and fraction 0.75; its indices −2, −1, 0, 1 are clamped to 0, 0, 0,
            // 1, which repeats the edge value.
            const double fl = std::floor(src);
            t[i].wt = cubic_weights(src - fl);
            for (int k = 0; k < 4; ++k) {
                const auto j = static_cast<std::ptrdiff_t>(fl) - 1 + k;
                t[i].at[static_cast<std::size_t>(k)] =
                    static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, static_cast<std::ptrdiff_t>(in) - 1));
            }
        }
        return t;
    };
    const auto ty = taps(out_h, h), tx = taps(out_w, w);
    Floats out = uninit(planes * out_h * out_w);
    const float* in = x.data();
    par::for_each_index(planes * out_h, [&](std::size_t row) {
        const std::size_t p = row / out_h, oy = row % out_h;
        const float* plane = in + p * h * w;
        float* o = out.data() + row * out_w;
        for (std::size_t ox = 0; ox < out_w; ++ox) {
            // Sums in double and rounds once at the end. The outer weights can be negative, so a
            // result may lie slightly outside the range of its sixteen source values.
            double s = 0.0;
            for (int a = 0; a < 4; ++a) {
                double r = 0.0;
                const float* src = plane + ty[oy].at[static_cast<std::size_t>(a)] * w;
                for (int b = 0; b < 4; ++b)
                    r += tx[ox].wt[static_cast<std::size_t>(b)] * src[tx[ox].at[static_cast<std::size_t>(b)]];
                s += ty[oy].wt[static_cast<std::size_t>(a)] * r;
            }
            o[ox] = static_cast<float>(s);
        }
    });
    return Tensor(std::move(out), Shape{x.dim(0), x.dim(1), out_h, out_w});
}

// NOLINTEND(performance-unnecessary-value-param)

}  // namespace qrv::nn::tl
