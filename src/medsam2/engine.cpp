/*
 * Turns prompts given in stack pixels into the network's input grid and runs previews and
 * propagations on the backend picked at load. A public call visits the engine's variant, enters
 * the backend wrapper and ends in a template that checks the prompt and the slice index before it
 * obtains the slice's features through `anchor`. Calls share the one-entry cache, which the mutex
 * guards, and an atomic counter; the network itself runs without that lock.
 */
#include "medsam2/engine.hpp"

#include <cmath>
#include <type_traits>

#include "base/text.hpp"
#include "medsam2/resample.hpp"

namespace qrv::medsam2::engine {

Result<std::variant<std::vector<prompt::Point>, std::vector<float>>> prompt_values(const Prepared& stack,
                                                                                   const EnginePrompt& p) {
    const std::size_t n = prompt::input_size;
    if (const auto* pts = std::get_if<PointsPrompt>(&p)) {
        std::vector<prompt::Point> out;
        out.reserve(pts->points.size());
        const auto rows = static_cast<float>(stack.rows), cols = static_cast<float>(stack.cols);
        for (const auto& q : pts->points) {
            if (q.label < 0 || q.label > 3) return fail("unknown prompt label {}", q.label);
            // The upper bounds are inclusive, so a point on the far edge (row equal to the row
            // count) passes and scales to exactly n.
            const bool inside = std::isfinite(q.row) && std::isfinite(q.column) && q.row >= 0.0f && q.row <= rows &&
                                q.column >= 0.0f && q.column <= cols;
            if (!inside)
                return fail("prompt point ({}, {}) is outside the {} × {} slice", text::plain(q.row),
                            text::plain(q.column), stack.rows, stack.cols);
            // The order changes here from row, column to column, row. Each axis has its own scale,
            // so a slice that is not square is stretched: with 256 rows, 384 columns and n = 512,
            // row 64 and column 192 become (256, 128).
            out.push_back({q.column * static_cast<float>(n) / cols, q.row * static_cast<float>(n) / rows, q.label});
        }
        return out;
    }
    const auto& bytes = std::get<MaskPrompt>(p).bytes;
    // The test for empty bytes catches a stack without pixels, where both lengths are 0 and would
    // agree.
    if (bytes.size() != stack.rows * stack.cols || bytes.empty())
        return fail("the mask prompt holds {} bytes, expected {}", bytes.size(), stack.rows * stack.cols);
    const std::vector<float> values(bytes.begin(), bytes.end());
    auto v = resample::resize(values, {stack.rows, stack.cols}, {n, n}, resample::Filter::Linear, 0.0, true);
    // Linear resampling leaves fractions along the mask's border; the strict comparison makes them
    // binary again, and exactly 0.5 counts as outside.
    for (auto& x : v) x = x > 0.5f ? 1.0f : 0.0f;
    return v;
}

namespace {

template <class B>
Result<std::vector<std::uint8_t>> preview_on(Loaded<B>& l, const Prepared& stack, std::size_t slice,
                                             const EnginePrompt& p, const PropagateOptions& options) {
    const auto& net = l.model;
    QRV_TRY(const auto prompt, to_prompt<B>(stack, p, net.device));
    // Checked before `anchor`, which uses the index to take the slice out of the stack. A refused
    // prompt or index thus costs no encoding and leaves the cache as it was.
    if (slice >= stack.depth) return fail("slice {} is outside a stack of {}", slice, stack.depth);
    const preprocess::Stack<B> source{&stack, net.device};
    const auto f = anchor(l, source, slice);
    auto image = net.without_memory(f);
    sam::SamOutput<B> out;
    // The last argument is true for fewer than two points, so a single click sets it, while the
    // two corners of a box clear it.
    if (const auto* points = std::get_if<std::vector<prompt::Point>>(&prompt.value))
        out = net.sam.forward(std::move(image), f.high_res_features, *points, std::nullopt, points->size() < 2);
    else
        out = net.mask_as_output(std::move(image), f, std::get<typename B::Tensor>(prompt.value));
    const infer::MaskOut<B> to_mask(stack.rows, stack.cols, net.device);
    return to_mask(std::move(out.low_res), options.threshold);
}

template <class B>
Result<Segmentation> propagate_on(Loaded<B>& l, const Prepared& stack, std::size_t slice, const EnginePrompt& p,
                                  const PropagateOptions& options, progress::ProgressSink& progress) {
    const auto& net = l.model;
    QRV_TRY(const auto prompt, to_prompt<B>(stack, p, net.device));
    if (slice >= stack.depth) return fail("slice {} is outside a stack of {}", slice, stack.depth);
    // Reported only after the checks, so a refused call sends no progress from here.
    progress.report("Encoding the prompted slice", 0.0f);
    const preprocess::Stack<B> source{&stack, net.device};
    const auto f = anchor(l, source, slice);
    return infer::propagate_from(net, source, slice, f, prompt, options, progress);
}

// Runs a call on the engine's backend: on the GPU inside `nn::device::guarded`.
template <class B, class F>
auto on_backend(F&& work) -> std::invoke_result_t<F> {
    // CPU work is called directly, so an exception thrown there reaches the caller unchanged.
    if constexpr (std::is_same_v<B, nn::tl::Gpu>)
        return nn::device::guarded(std::forward<F>(work));
    else
        return std::forward<F>(work)();
}

// Inside a visit the argument is a reference to a `unique_ptr`; this strips the reference and
// reads the backend from the pointee.
template <class B>
using Backend = typename std::remove_cvref_t<B>::element_type::Backend;

}  // namespace

Result<std::shared_ptr<Engine>> Engine::load(const nn::cache::WeightMap& weights, nn::device::DevicePref pref,
                                             const config::Config& cfg) {
    QRV_TRY(const auto gpu, nn::device::resolve(pref));
    if (gpu) {
        using G = nn::tl::Gpu;
        return nn::device::guarded([&]() -> Result<std::shared_ptr<Engine>> {
            QRV_TRY(auto net, model::Medsam2<G>::load(nn::params::Params(weights), gpu->device(), cfg));
            // The mutex and the atomic make `Loaded` immovable, so it lives on the heap and the
            // variant holds just the pointer.
            auto l = std::make_unique<Loaded<G>>(std::move(net));
            // The constructor is private, which rules out `make_shared`.
            return std::shared_ptr<Engine>(new Engine(nn::device::gpu_label(), Inner(std::move(l))));
        });
    }
    using B = nn::tl::Cpu;
    QRV_TRY(auto net, model::Medsam2<B>::load(nn::params::Params(weights), {}, cfg));
    auto l = std::make_unique<Loaded<B>>(std::move(net));
    return std::shared_ptr<Engine>(new Engine(nn::device::cpu_label(), Inner(std::move(l))));
}

// Cache entries are matched by slice index alone, so a caller that moves to another stack must
// call this first, or the same index would return the earlier stack's features.
void Engine::clear_cache() {
    std::visit(
        [](auto& l) {
            std::lock_guard lock(l->mutex);
            l->cache.reset();
        },
        inner_);
}

Result<std::vector<std::uint8_t>> Engine::preview(const Prepared& stack, std::size_t slice, const EnginePrompt& prompt,
                                                  const PropagateOptions& options) {
    return std::visit(
        [&](auto& l) {
            return on_backend<Backend<decltype(l)>>([&] { return preview_on(*l, stack, slice, prompt, options); });
        },
        inner_);
}

Result<Segmentation> Engine::propagate(const Prepared& stack, std::size_t slice, const EnginePrompt& prompt,
                                       const PropagateOptions& options, progress::ProgressSink& progress) {
    return std::visit(
        [&](auto& l) {
            return on_backend<Backend<decltype(l)>>(
                [&] { return propagate_on(*l, stack, slice, prompt, options, progress); });
        },
        inner_);
}

std::size_t Engine::prompted_encodings() const {
    // Relaxed order is enough because no other data is published through the counter.
    return std::visit([](const auto& l) { return l->encodings.load(std::memory_order_relaxed); }, inner_);
}

std::optional<std::size_t> Engine::cached_slice() const {
    return std::visit(
        [](const auto& l) -> std::optional<std::size_t> {
            // Another thread may be replacing the entry in `anchor`, so even this read takes the
            // lock. It can do so in a const method because a const `unique_ptr` still gives a
            // mutable pointee.
            std::lock_guard lock(l->mutex);
            if (!l->cache) return std::nullopt;
            return l->cache->slice;
        },
        inner_);
}

}  // namespace qrv::medsam2::engine
