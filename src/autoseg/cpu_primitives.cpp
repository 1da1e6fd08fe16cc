// The organ network's pass on oneDNN's convolution primitives (see cpu.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "autoseg/cpu.hpp"
#include "autoseg/net.hpp"
#include "base/par.hpp"
#include "nn/invariant.hpp"

// GNU OpenMP, which oneDNN runs on: the thread count of parallel regions started on this thread.
extern "C" void omp_set_num_threads(int) noexcept;

namespace qrv::autoseg::cpu {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using nn::tensor::Act;

// Plans kept per network: a tile extent and a thread count or two are the usual working set.
constexpr std::size_t kept_plans = 4;

// The thread count oneDNN may use for a call on this thread: the pool's, or fewer when the
// machine's idle CPUs are fewer (par::workers): oneDNN splits each layer evenly among its threads
// and the layer ends with the slowest, so a thread that waits for a core holds up every layer.
// Under ThreadSanitizer
// the library's OpenMP threads are invisible to the sanitizer, so the calls run on the caller; so
// they do when the system let the pool start fewer threads than it asked for (a process limit):
// OpenMP ends the process when it cannot start a thread, and the pool holds what could be started.
int pass_threads() {
#if defined(__SANITIZE_THREAD__)
    return 1;
#else
    if (par::fewer_threads_note()) return 1;
    return std::max(1, par::workers(par::concurrency()));
#endif
}

memory::dims dims5(std::size_t c, std::size_t d, std::size_t h, std::size_t w) {
    return {1, static_cast<memory::dim>(c), static_cast<memory::dim>(d), static_cast<memory::dim>(h),
            static_cast<memory::dim>(w)};
}

memory::dims dims3(const Triple& t) {
    return {static_cast<memory::dim>(t[0]), static_cast<memory::dim>(t[1]), static_cast<memory::dim>(t[2])};
}

// The channel block of the activations: 16 lanes where the kernels use 512-bit registers.
std::size_t channel_block() {
    switch (dnnl::get_effective_cpu_isa()) {
        case dnnl::cpu_isa::avx512_mic:
        case dnnl::cpu_isa::avx512_mic_4ops:
        case dnnl::cpu_isa::avx512_core:
        case dnnl::cpu_isa::avx512_core_vnni:
        case dnnl::cpu_isa::avx512_core_bf16:
        case dnnl::cpu_isa::avx512_core_amx: return 16;
        case dnnl::cpu_isa::all:
        case dnnl::cpu_isa::sse41:
        case dnnl::cpu_isa::avx:
        case dnnl::cpu_isa::avx2:
        case dnnl::cpu_isa::avx2_vnni: return 8;
    }
    return 8;
}

// One activation's shape in the pass.
struct Shape {
    std::size_t channels = 0;
    Triple extent{};
};

// A convolution (or transposed convolution) with its weights in the primitive's layout.
struct Layer {
    dnnl::primitive prim;
    memory weights;
    memory bias;
    memory::desc src;
    memory::desc dst;
    Shape out;
    std::string name;
    std::string impl;
    int threads = 1;  // OpenMP threads the primitive was built for and runs on
    double macs = 0;  // multiply-adds of one pass through the layer
};

// Multiply-adds per thread below which a layer takes fewer threads than the pool: a parallel
// region costs a barrier over every thread, which on small layers (and on a busy machine)
// costs more than it saves. The result does not depend on the thread count.
constexpr double macs_per_thread = 32e6;

int threads_for(double macs, int pool) {
    return static_cast<int>(std::clamp(macs / macs_per_thread, 1.0, static_cast<double>(std::max(pool, 1))));
}

}  // namespace

struct Plan {
    Triple extent{};
    int threads = 0;
    memory::desc input;  // the caller's channel-first tile
    std::vector<std::vector<Layer>> encoder;
    std::vector<Layer> up;
    std::vector<dnnl::concat> concat;
    std::vector<memory::desc> concat_dst;
    // Per decoder level: the up-sampled and the skip channels are the two halves of the
    // concatenation's layout, so the up-sampling step and the encoder stage write straight into
    // it and no concatenation runs. The skip half starts `skip_offset[d]` bytes in.
    std::vector<bool> in_place;
    std::vector<std::size_t> skip_offset;
    std::vector<std::vector<Layer>> decoder;
    Layer seg;
    memory::desc logits;  // channel-first
};

// The activations' memory, kept from one pass to the next: a fresh block of a few hundred
// megabytes costs a page fault per 4 KiB at its first write, on every layer of every tile. A
// pass takes the smallest free block that holds what it needs (or allocates one) and gives it
// back when the activation is dropped; at its end the blocks it did not use are released, so
// the pool holds at most the working set of the latest passes.
class Buffers {
public:
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() {
        for (const Block& b : free_) release(b.data);
    }

    // The number of the pass starting now.
    std::uint64_t begin() {
        const std::lock_guard lock(mutex_);
        return ++passes_;
    }

    // A block of at least `bytes`, 64-byte aligned, that comes back here when the last owner
    // drops it. When none is free, the free blocks (all smaller) are released before a new one
    // is allocated: a pass's activations grow toward its end, and so the pool adds little to
    // the peak of allocating every activation afresh.
    std::shared_ptr<void> take(std::size_t bytes, std::uint64_t pass) {
        Block got{};
        std::vector<Block> smaller;
        {
            const std::lock_guard lock(mutex_);
            auto best = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->bytes >= bytes && (best == free_.end() || it->bytes < best->bytes)) best = it;
            if (best != free_.end()) {
                got = *best;
                free_.erase(best);
            } else {
                smaller.swap(free_);
            }
        }
        for (const Block& b : smaller) release(b.data);
        if (got.data == nullptr) got = {::operator new(std::max<std::size_t>(bytes, 64), alignment), bytes, 0};
        got.last = pass;
        return {got.data, [this, got](void*) noexcept {
                    const std::lock_guard lock(mutex_);
                    try {
                        free_.push_back(got);
                    } catch (const std::bad_alloc&) {
                        release(got.data);  // no room to list it: it is not kept
                    }
                }};
    }

    // Releases the free blocks that no pass since `pass` has used.
    void trim(std::uint64_t pass) {
        std::vector<Block> unused;
        {
            const std::lock_guard lock(mutex_);
            auto keep = std::partition(free_.begin(), free_.end(), [&](const Block& b) { return b.last >= pass; });
            unused.assign(keep, free_.end());
            free_.erase(keep, free_.end());
        }
        for (const Block& b : unused) release(b.data);
    }

private:
    static constexpr std::align_val_t alignment{64};
    struct Block {
        void* data = nullptr;
        std::size_t bytes = 0;
        std::uint64_t last = 0;  // the latest pass that took it
    };
    static void release(void* p) { ::operator delete(p, alignment); }

    std::mutex mutex_;
    std::vector<Block> free_;
    std::uint64_t passes_ = 0;
};

class PlanCache {
public:
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    std::mutex mutex;
    std::vector<std::shared_ptr<const Plan>> plans;  // most recently used last
    Buffers buffers;
};

std::shared_ptr<PlanCache> make_plan_cache() { return std::make_shared<PlanCache>(); }

namespace {

// Reorders caller-owned weights (read only) into the primitive's layout.
memory reorder_weights(const dnnl::engine& eng, dnnl::stream& s, const memory::desc& user, const float* values,
                       const memory::desc& wanted) {
    memory from(user, eng, const_cast<float*>(values));  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
    memory to(wanted, eng);
    dnnl::reorder(from, to).execute(s, from, to);
    return to;
}

memory bias_memory(const dnnl::engine& eng, const std::vector<float>& bias, std::size_t n) {
    memory m(memory::desc({static_cast<memory::dim>(n)}, memory::data_type::f32, Tag::a), eng);
    std::memcpy(m.get_data_handle(), bias.data(), n * sizeof(float));
    return m;
}

std::size_t out_extent(std::size_t size, std::size_t k, std::size_t stride) {
    const std::size_t pad = k / 2;
    if (stride == 0 || size + 2 * pad < k)
        nn::broken_invariant(fmt::format("conv3d: kernel {} stride {} on size {}", k, stride, size));
    return (size + 2 * pad - k) / stride + 1;
}

// The layer of a chosen primitive: its weights (in the caller's layout `user`) reordered into the
// primitive's, its bias copied.
template <class Prim, class Pd>
Layer layer_of(const Pd& pd, const dnnl::engine& eng, dnnl::stream& s, const memory::desc& user, const float* weights,
               const std::vector<float>& bias, const Shape& out, std::string name, int threads, double macs) {
    Layer layer;
    layer.weights = reorder_weights(eng, s, user, weights, pd.weights_desc());
    layer.bias = bias_memory(eng, bias, out.channels);
    layer.prim = Prim(pd);
    layer.src = pd.src_desc();
    layer.dst = pd.dst_desc();
    layer.out = out;
    layer.name = std::move(name);
    layer.impl = pd.impl_info_str();
    layer.threads = threads;
    layer.macs = macs;
    return layer;
}

// The primitive for the first activation layout of `tags` that has an optimised implementation
// (the reference kernels are orders of magnitude slower: channel counts that are no multiple of
// the 16-lane block get the 8-lane one, or the library's own choice with `any`), else the last.
template <class Pd, class Make>
Pd first_fast(const std::vector<Tag>& tags, Make&& make) {
    std::optional<Pd> last;
    std::optional<dnnl::error> failure;
    for (const Tag tag : tags) {
        try {
            Pd pd = make(tag);
            if (!std::string_view(pd.impl_info_str()).starts_with("ref")) return pd;
            last = std::move(pd);
        } catch (const dnnl::error& e) {
            if (e.status != dnnl_unimplemented) throw;
            failure = e;
        }
    }
    if (last) return std::move(*last);
    throw *failure;
}

// A convolution with zero padding floor(k / 2); `src_any` lets the primitive pick the input's
// layout (the first layer reads the one-channel tile).
Layer make_conv(const dnnl::engine& eng, dnnl::stream& s, int pool, const std::vector<Tag>& tags, const Shape& in,
                std::size_t out_channels, const std::vector<float>& weight, const std::vector<float>& bias,
                Triple kernel, Triple stride, bool src_any, std::string name) {
    const auto f32 = memory::data_type::f32;
    Shape out{out_channels,
              {out_extent(in.extent[0], kernel[0], stride[0]), out_extent(in.extent[1], kernel[1], stride[1]),
               out_extent(in.extent[2], kernel[2], stride[2])}};
    memory::dims pad_l(3), pad_r(3);
    for (std::size_t a = 0; a < 3; ++a) {
        const auto l = static_cast<memory::dim>(kernel[a] / 2);
        pad_l[a] = l;
        pad_r[a] = static_cast<memory::dim>((out.extent[a] - 1) * stride[a] + kernel[a]) -
                   static_cast<memory::dim>(in.extent[a]) - l;
    }
    const memory::dims wdims{static_cast<memory::dim>(out_channels), static_cast<memory::dim>(in.channels),
                             static_cast<memory::dim>(kernel[0]), static_cast<memory::dim>(kernel[1]),
                             static_cast<memory::dim>(kernel[2])};
    const memory::desc wany(wdims, f32, Tag::any);
    const memory::desc bdesc({static_cast<memory::dim>(out_channels)}, f32, Tag::a);
    const double macs = static_cast<double>(out.extent[0] * out.extent[1] * out.extent[2]) *
                        static_cast<double>(out_channels * in.channels * kernel[0] * kernel[1] * kernel[2]);
    const int threads = threads_for(macs, pool);
    omp_set_num_threads(threads);
    const auto pd = first_fast<dnnl::convolution_forward::primitive_desc>(tags, [&](Tag tag) {
        const memory::desc src(dims5(in.channels, in.extent[0], in.extent[1], in.extent[2]), f32,
                               src_any ? Tag::any : tag);
        const memory::desc dst(dims5(out.channels, out.extent[0], out.extent[1], out.extent[2]), f32, tag);
        const dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src, wany, bdesc, dst, dims3(stride), pad_l, pad_r);
        return dnnl::convolution_forward::primitive_desc(d, eng);
    });
    return layer_of<dnnl::convolution_forward>(pd, eng, s, memory::desc(wdims, f32, Tag::oidhw), weight.data(), bias,
                                               out, std::move(name), threads, macs);
}

// A transposed convolution whose kernel equals its stride; torch's weight order [in, out, …].
Layer make_up(const dnnl::engine& eng, dnnl::stream& s, int pool, const std::vector<Tag>& tags, const Shape& in,
              const TranspConv& t, std::string name) {
    const auto f32 = memory::data_type::f32;
    Shape out{t.out_channels, {in.extent[0] * t.stride[0], in.extent[1] * t.stride[1], in.extent[2] * t.stride[2]}};
    const memory::dims wdims{static_cast<memory::dim>(t.out_channels), static_cast<memory::dim>(t.in_channels),
                             static_cast<memory::dim>(t.stride[0]), static_cast<memory::dim>(t.stride[1]),
                             static_cast<memory::dim>(t.stride[2])};
    const memory::desc wany(wdims, f32, Tag::any);
    const memory::desc bdesc({static_cast<memory::dim>(t.out_channels)}, f32, Tag::a);
    const memory::dims zero{0, 0, 0};
    const double macs = static_cast<double>(out.extent[0] * out.extent[1] * out.extent[2]) *
                        static_cast<double>(t.out_channels * t.in_channels);
    const int threads = threads_for(macs, pool);
    omp_set_num_threads(threads);
    const auto pd = first_fast<dnnl::deconvolution_forward::primitive_desc>(tags, [&](Tag tag) {
        const memory::desc src(dims5(in.channels, in.extent[0], in.extent[1], in.extent[2]), f32, tag);
        const memory::desc dst(dims5(out.channels, out.extent[0], out.extent[1], out.extent[2]), f32, tag);
        const dnnl::deconvolution_forward::desc d(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::deconvolution_direct, src, wany, bdesc, dst,
                                                  dims3(t.stride), zero, zero);
        return dnnl::deconvolution_forward::primitive_desc(d, eng);
    });
    return layer_of<dnnl::deconvolution_forward>(pd, eng, s, memory::desc(wdims, f32, Tag::iodhw), t.weight.data(),
                                                 t.bias, out, std::move(name), threads, macs);
}

std::size_t block_of(const memory::desc& m, const Shape& shape);

// Whether `cat` (channels of `u` then of `skip`) is `u`'s layout followed by `skip`'s: both in
// the same channel-blocked layout, `u`'s channels whole blocks, so each half is a dense
// activation of its own.
bool halves_of(const memory::desc& cat, const Shape& cat_shape, const memory::desc& u, const Shape& u_shape,
               const memory::desc& skip, const Shape& skip_shape) {
    const std::size_t b = block_of(cat, cat_shape);
    return (b == 8 || b == 16) && u_shape.channels % b == 0 && block_of(u, u_shape) == b &&
           block_of(skip, skip_shape) == b && cat.get_size() == u.get_size() + skip.get_size();
}

std::shared_ptr<const Plan> build_plan(const UNet& net, const dnnl::engine& eng, Triple extent, int threads) {
    auto plan = std::make_shared<Plan>();
    plan->extent = extent;
    plan->threads = threads;
    const std::vector<Tag> tags = channel_block() == 16 ? std::vector{Tag::nCdhw16c, Tag::nCdhw8c, Tag::any}
                                                        : std::vector{Tag::nCdhw8c, Tag::any};
    const auto f32 = memory::data_type::f32;
    plan->input = memory::desc(dims5(1, extent[0], extent[1], extent[2]), f32, Tag::ncdhw);
    dnnl::stream s(eng);

    Shape x{1, extent};
    std::vector<std::pair<Shape, memory::desc>> skips;
    plan->encoder.resize(net.encoder().size());
    for (std::size_t st = 0; st < net.encoder().size(); ++st) {
        for (std::size_t c = 0; c < net.encoder()[st].size(); ++c) {
            const ConvBlock& b = net.encoder()[st][c];
            plan->encoder[st].push_back(make_conv(eng, s, threads, tags, x, b.out_channels, b.weight, b.bias, b.kernel,
                                                  b.stride, st == 0 && c == 0, fmt::format("enc {}.{} conv", st, c)));
            x = plan->encoder[st].back().out;
        }
        skips.emplace_back(x, plan->encoder[st].back().dst);
    }
    skips.pop_back();
    plan->decoder.resize(net.decoder().size());
    for (std::size_t d = 0; d < net.upsampling().size(); ++d) {
        plan->up.push_back(make_up(eng, s, threads, tags, x, net.upsampling()[d], fmt::format("dec {} up", d)));
        const Shape u = plan->up.back().out;
        const Shape skip = skips.back().first;
        if (u.extent != skip.extent)
            nn::broken_invariant(fmt::format("decoder level {}: up-sampled extent differs from its skip", d));
        x = {u.channels + skip.channels, u.extent};
        // The concatenation writes the layout the level's first convolution reads.
        const ConvBlock& b0 = net.decoder()[d].front();
        plan->decoder[d].push_back(make_conv(eng, s, threads, tags, x, b0.out_channels, b0.weight, b0.bias, b0.kernel,
                                             b0.stride, false, fmt::format("dec {}.0 conv", d)));
        const memory::desc cat = plan->decoder[d].front().src;
        const bool in_place = halves_of(cat, x, plan->up.back().dst, u, skips.back().second, skip);
        plan->concat.push_back(in_place ? dnnl::concat()
                                        : dnnl::concat(dnnl::concat::primitive_desc(
                                              cat, 1, {plan->up.back().dst, skips.back().second}, eng)));
        plan->concat_dst.push_back(cat);
        plan->in_place.push_back(in_place);
        plan->skip_offset.push_back(plan->up.back().dst.get_size());
        skips.pop_back();
        x = plan->decoder[d].back().out;
        for (std::size_t c = 1; c < net.decoder()[d].size(); ++c) {
            const ConvBlock& b = net.decoder()[d][c];
            plan->decoder[d].push_back(make_conv(eng, s, threads, tags, x, b.out_channels, b.weight, b.bias, b.kernel,
                                                 b.stride, false, fmt::format("dec {}.{} conv", d, c)));
            x = plan->decoder[d].back().out;
        }
    }
    plan->seg = make_conv(eng, s, threads, tags, x, net.classes(), net.seg_weight(), net.seg_bias(), {1, 1, 1},
                          {1, 1, 1}, false, "seg conv");
    plan->logits = memory::desc(dims5(net.classes(), x.extent[0], x.extent[1], x.extent[2]), f32, Tag::ncdhw);
    s.wait();
    return plan;
}

// The cached plan for this extent and thread count, built on first use.
std::shared_ptr<const Plan> plan_for(const UNet& net, Triple extent, int threads) {
    PlanCache& cache = net.plan_cache();
    {
        const std::lock_guard lock(cache.mutex);
        for (auto it = cache.plans.begin(); it != cache.plans.end(); ++it)
            if ((*it)->extent == extent && (*it)->threads == threads) {
                auto plan = *it;
                cache.plans.erase(it);
                cache.plans.push_back(plan);
                return plan;
            }
    }
    // Built outside the lock: another thread may build the same plan meanwhile; either copy works.
    auto plan = build_plan(net, cache.engine, extent, threads);
    const std::lock_guard lock(cache.mutex);
    cache.plans.push_back(plan);
    if (cache.plans.size() > kept_plans) cache.plans.erase(cache.plans.begin());
    return plan;
}

std::size_t voxels_of(const Shape& s) { return s.extent[0] * s.extent[1] * s.extent[2]; }

// An activation of the pass: its memory, and the pooled block under it (shared by views into
// it; none for the caller's tile).
struct Held {
    memory m;
    std::shared_ptr<void> storage;
};

// What one pass allocates from: the network's buffers, under this pass's number.
struct PassMemory {
    const dnnl::engine& eng;
    Buffers& buffers;
    std::uint64_t pass;

    Held fresh(const memory::desc& desc) const {
        auto block = buffers.take(desc.get_size(), pass);
        return {memory(desc, eng, block.get()), std::move(block)};
    }
    // A view of `whole`'s values from byte `offset` on, in the layout `desc`.
    Held part_of(const Held& whole, const memory::desc& desc, std::size_t offset) const {
        return {memory(desc, eng, static_cast<char*>(whole.m.get_data_handle()) + offset), whole.storage};
    }
};

// `h` in the layout `want`: itself, or a reordered copy.
Held in_layout(Held h, const memory::desc& want, dnnl::stream& s, const PassMemory& mem) {
    if (h.m.get_desc() == want) return h;
    Held to = mem.fresh(want);
    dnnl::reorder(h.m, to.m).execute(s, h.m, to.m);
    return to;
}

// Runs one layer from `in` into `dst` (in the layer's output layout), or into a new activation.
Held run(const Layer& layer, dnnl::stream& s, const PassMemory& mem, const Held& in,
         std::optional<Held> into = std::nullopt) {
    omp_set_num_threads(layer.threads);
    const Held src = in_layout(in, layer.src, s, mem);
    Held dst = into ? std::move(*into) : mem.fresh(layer.dst);
    layer.prim.execute(
        s,
        {{DNNL_ARG_SRC, src.m}, {DNNL_ARG_WEIGHTS, layer.weights}, {DNNL_ARG_BIAS, layer.bias}, {DNNL_ARG_DST, dst.m}});
    // The source's block may go back to the pool when this returns: the primitive must be done.
    s.wait();
    return dst;
}

// The channel block of an activation's layout: 16 or 8 for the blocked layouts, the channel
// count for channel-last, 1 for channel-first, 0 for any other.
std::size_t block_of(const memory::desc& m, const Shape& shape) {
    const auto dims = dims5(shape.channels, shape.extent[0], shape.extent[1], shape.extent[2]);
    const auto f32 = memory::data_type::f32;
    if (m == memory::desc(dims, f32, Tag::nCdhw16c)) return 16;
    if (m == memory::desc(dims, f32, Tag::nCdhw8c)) return 8;
    if (m == memory::desc(dims, f32, Tag::ndhwc)) return shape.channels;
    if (m == memory::desc(dims, f32, Tag::ncdhw)) return 1;
    return 0;
}

// Normalises a layer's output in place (in a channel-first copy if its layout is none of the
// known ones).
void norm(Held& h, const Layer& layer, const ConvBlock& block, dnnl::stream& s, const PassMemory& mem) {
    std::size_t b = block_of(layer.dst, layer.out);
    if (b == 0) {
        const Shape& o = layer.out;
        h = in_layout(
            h,
            memory::desc(dims5(o.channels, o.extent[0], o.extent[1], o.extent[2]), memory::data_type::f32, Tag::ncdhw),
            s, mem);
        b = 1;
    }
    s.wait();
    instance_norm_lrelu_blocked(static_cast<float*>(h.m.get_data_handle()), layer.out.channels, b, voxels_of(layer.out),
                                block.scale, block.shift);
}

Act execute(const UNet& net, const Plan& plan, const dnnl::engine& eng, const Act& input) {
    dnnl::stream s(eng);
    Buffers& buffers = net.plan_cache().buffers;
    const PassMemory mem{eng, buffers, buffers.begin()};
    Held x{memory(plan.input, eng,
                  const_cast<float*>(input.data.data())),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
           nullptr};
    // Per encoder stage but the deepest: its output, or the concatenation of the decoder level
    // that reads it when the stage writes into that concatenation's skip half.
    std::vector<Held> skips;
    const std::size_t levels = plan.up.size();
    for (std::size_t st = 0; st < plan.encoder.size(); ++st) {
        const bool last_stage = st + 1 == plan.encoder.size();
        const std::size_t d = last_stage ? 0 : levels - 1 - st;  // the decoder level reading this stage
        const bool into_cat = !last_stage && plan.in_place[d];
        const Held cat = into_cat ? mem.fresh(plan.concat_dst[d]) : Held{};
        for (std::size_t c = 0; c < plan.encoder[st].size(); ++c) {
            const Layer& layer = plan.encoder[st][c];
            const bool to_cat = into_cat && c + 1 == plan.encoder[st].size();
            Held y = to_cat ? run(layer, s, mem, x, mem.part_of(cat, layer.dst, plan.skip_offset[d]))
                            : run(layer, s, mem, x);
            norm(y, layer, net.encoder()[st][c], s, mem);
            x = std::move(y);
        }
        skips.push_back(into_cat ? cat : x);
    }
    skips.pop_back();
    for (std::size_t d = 0; d < levels; ++d) {
        if (plan.in_place[d]) {
            Held cat = std::move(skips.back());
            skips.pop_back();
            run(plan.up[d], s, mem, x, mem.part_of(cat, plan.up[d].dst, 0));
            x = std::move(cat);
        } else {
            Held u = run(plan.up[d], s, mem, x);
            x = {};
            Held cat = mem.fresh(plan.concat_dst[d]);
            omp_set_num_threads(plan.decoder[d].front().threads);
            plan.concat[d].execute(
                s, {{DNNL_ARG_MULTIPLE_SRC, u.m}, {DNNL_ARG_MULTIPLE_SRC + 1, skips.back().m}, {DNNL_ARG_DST, cat.m}});
            s.wait();
            u = {};
            skips.pop_back();
            x = std::move(cat);
        }
        for (std::size_t c = 0; c < plan.decoder[d].size(); ++c) {
            const Layer& layer = plan.decoder[d][c];
            Held y = run(layer, s, mem, x);
            norm(y, layer, net.decoder()[d][c], s, mem);
            x = std::move(y);
        }
    }
    Held logits = run(plan.seg, s, mem, x);
    x = {};
    Act out;
    out.channels = net.classes();
    out.d = plan.seg.out.extent[0];
    out.h = plan.seg.out.extent[1];
    out.w = plan.seg.out.extent[2];
    out.data.resize(out.channels * out.voxels());
    memory plain(plan.logits, eng, out.data.data());
    dnnl::reorder(logits.m, plain).execute(s, logits.m, plain);
    s.wait();
    logits = {};
    buffers.trim(mem.pass);
    return out;
}

// Blocks of `Fixed` lanes (known when compiled), or of `lanes` lanes when Fixed is 0.
template <std::size_t Fixed>
void norm_lanes(float* data, std::size_t channels, std::size_t voxels, std::span<const float> scale,
                std::span<const float> shift, std::size_t lanes) {
    const std::size_t B = Fixed != 0 ? Fixed : lanes;
    // Fixed chunks of voxels, whatever the thread count: each chunk's sums are its own slots,
    // added in chunk order.
    constexpr std::size_t chunk = 4096;
    const std::size_t groups = (channels + B - 1) / B;
    const std::size_t chunks = (voxels + chunk - 1) / chunk;
    std::vector<double> sums(groups * chunks * 2 * B, 0.0);
    par::for_each_index(groups * chunks, [&](std::size_t t) {
        const std::size_t g = t / chunks, k = t % chunks;
        const std::size_t v0 = k * chunk, v1 = std::min(voxels, v0 + chunk);
        const float* p = data + (g * voxels + v0) * B;
        double* s = sums.data() + t * 2 * B;
        double* q = s + B;
        for (std::size_t v = v0; v < v1; ++v, p += B)
            for (std::size_t l = 0; l < B; ++l) {
                const double x = p[l];
                s[l] += x;
                q[l] += x * x;
            }
    });
    std::vector<float> a(groups * B, 0.0f), b(groups * B, 0.0f);
    for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t g = c / B, l = c % B;
        double sum = 0.0, squares = 0.0;
        for (std::size_t k = 0; k < chunks; ++k) {
            const double* part = sums.data() + (g * chunks + k) * 2 * B;
            sum += part[l];
            squares += part[B + l];
        }
        const double mean = sum / static_cast<double>(voxels);
        double var = squares / static_cast<double>(voxels) - mean * mean;
        if (var < 0.0) var = 0.0;
        a[c] = static_cast<float>(static_cast<double>(scale[c]) / std::sqrt(var + 1e-5));
        b[c] = shift[c] - static_cast<float>(mean) * a[c];
    }
    par::for_each_index(groups * chunks, [&](std::size_t t) {
        const std::size_t g = t / chunks, k = t % chunks;
        const std::size_t v0 = k * chunk, v1 = std::min(voxels, v0 + chunk);
        float* p = data + (g * voxels + v0) * B;
        const float* ga = a.data() + g * B;
        const float* gb = b.data() + g * B;
        const std::size_t real = std::min(B, channels - g * B);
        constexpr float slope = 0.01f;
        for (std::size_t v = v0; v < v1; ++v, p += B)
            for (std::size_t l = 0; l < B; ++l) {
                const float y = p[l] * ga[l] + gb[l];
                p[l] = l >= real ? 0.0f : y < 0.0f ? slope * y : y;
            }
    });
}

}  // namespace

void instance_norm_lrelu_blocked(float* data, std::size_t channels, std::size_t block, std::size_t voxels,
                                 std::span<const float> scale, std::span<const float> shift) {
    if (scale.size() < channels || shift.size() < channels)
        nn::broken_invariant(fmt::format("instance norm: {} scales and {} shifts for {} channels", scale.size(),
                                         shift.size(), channels));
    if (voxels == 0 || channels == 0) return;
    switch (block) {
        case 1: norm_lanes<1>(data, channels, voxels, scale, shift, 1); return;
        case 8: norm_lanes<8>(data, channels, voxels, scale, shift, 8); return;
        case 16: norm_lanes<16>(data, channels, voxels, scale, shift, 16); return;
        default: break;
    }
    // Channel-last: one group of all the channels.
    if (block != channels) nn::broken_invariant(fmt::format("instance norm: channel block {} of {}", block, channels));
    norm_lanes<0>(data, channels, voxels, scale, shift, block);
}

std::optional<Act> forward_primitives(const UNet& net, const Act& input) {
    if (input.channels != 1)
        nn::broken_invariant(fmt::format("UNet input has {} channels, expected 1", input.channels));
    nn::check_eq(input.data.size(), input.voxels(), "UNet input values");
    const int threads = pass_threads();
    omp_set_num_threads(threads);
    try {
        const auto plan = plan_for(net, {input.d, input.h, input.w}, threads);
        return execute(net, *plan, net.plan_cache().engine, input);
    } catch (const dnnl::error& e) {
        if (e.status == dnnl_out_of_memory) throw std::bad_alloc();
        if (e.status == dnnl_unimplemented) return std::nullopt;
        nn::broken_invariant(fmt::format("oneDNN: {} (status {})", e.what(), static_cast<int>(e.status)));
    }
}

double multiply_adds(const UNet& net, Triple extent) {
    const int threads = pass_threads();
    omp_set_num_threads(threads);
    double macs = 0;
    try {
        const auto plan = plan_for(net, extent, threads);
        for (const auto& stage : plan->encoder)
            for (const Layer& l : stage) macs += l.macs;
        for (std::size_t d = 0; d < plan->up.size(); ++d) {
            macs += plan->up[d].macs;
            for (const Layer& l : plan->decoder[d]) macs += l.macs;
        }
        macs += plan->seg.macs;
    } catch (const dnnl::error&) {
        return 0;
    }
    return macs;
}

std::vector<std::string> primitive_kinds(const UNet& net, Triple extent) {
    const int threads = pass_threads();
    omp_set_num_threads(threads);
    std::vector<std::string> lines;
    try {
        const auto plan = plan_for(net, extent, threads);
        auto add = [&](const Layer& l) {
            lines.push_back(fmt::format("{} {} ({} threads)", l.name, l.impl, l.threads));
        };
        for (const auto& stage : plan->encoder)
            for (const Layer& l : stage) add(l);
        for (std::size_t d = 0; d < plan->up.size(); ++d) {
            add(plan->up[d]);
            if (plan->in_place[d]) lines.back() += ", into the concatenation";
            for (const Layer& l : plan->decoder[d]) add(l);
        }
        add(plan->seg);
    } catch (const dnnl::error& e) {
        lines.push_back(fmt::format("no oneDNN pass: {}", e.what()));
    }
    return lines;
}

}  // namespace qrv::autoseg::cpu

namespace qrv::autoseg {

nn::tensor::Act UNet::forward_cpu(const nn::tensor::Act& input) const {
    if (auto out = cpu::forward_primitives(*this, input)) return std::move(*out);
    return cpu::forward_columns(*this, input);
}

}  // namespace qrv::autoseg
