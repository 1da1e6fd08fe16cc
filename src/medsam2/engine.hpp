// The tracking engine: one loaded network on the compute device chosen at load time, with a
// one-entry cache of the image encoding of the last prompted slice. `preview` segments the
// prompted slice alone; `propagate` tracks the object from it through the neighbouring slices.
//
// The network code is written once over the tensor layer's backend; the engine keeps the model of
// the backend it was loaded on and dispatches every call to it. On the GPU backend the load and
// every call run inside `nn::device::guarded`: a failure of the device ends that call with "GPU
// inference failed (backend panic)" and leaves the engine usable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "medsam2/config.hpp"
#include "medsam2/infer.hpp"
#include "medsam2/model.hpp"
#include "medsam2/preprocess.hpp"
#include "medsam2/track.hpp"
#include "nn/cache.hpp"
#include "nn/device.hpp"
#include "nn/gpu_tensor_layer.hpp"

namespace qrv::medsam2::engine {

using infer::PropagateOptions;
using infer::Segmentation;
using preprocess::Prepared;

// One point in stack pixels. Labels: 0 exclude click, 1 include click, 2 box corner with the
// smaller row and column, 3 the corner with the larger ones.
struct PixelPrompt {
    float row = 0.0f;
    float column = 0.0f;
    std::int32_t label = 1;
};

struct PointsPrompt {
    std::vector<PixelPrompt> points;
};
// rows × columns bytes of the prompted stack slice, 0 outside, 1 inside.
struct MaskPrompt {
    std::vector<std::uint8_t> bytes;
};
using EnginePrompt = std::variant<PointsPrompt, MaskPrompt>;

// The encoding of one stack slice.
template <class B>
struct Cache {
    model::SliceFeatures<B> features;
    std::size_t slice = 0;
};

// The model and its cache on one backend.
template <class B>
struct Loaded {
    using Backend = B;
    explicit Loaded(model::Medsam2<B> m) : model(std::move(m)) {}
    model::Medsam2<B> model;
    std::mutex mutex;
    std::optional<Cache<B>> cache;
    std::atomic<std::size_t> encodings{0};  // slices encoded by `anchor`
};

// The tracker's prompt: points scaled to the 512 × 512 input, or the mask resampled to it and
// cut at 0.5. Refuses a label outside 0 … 3 ("unknown prompt label {}"), a point that is not a
// number or lies outside the slice ("prompt point ({}, {}) is outside the {} × {} slice", row,
// column, rows, columns) and a mask of another length than rows × columns.
template <class B>
Result<track::Prompt<B>> to_prompt(const Prepared& stack, const EnginePrompt& p, const typename B::Device& device);

// The host part of `to_prompt`: the points, or the 512 × 512 mask values.
Result<std::variant<std::vector<prompt::Point>, std::vector<float>>> prompt_values(const Prepared& stack,
                                                                                   const EnginePrompt& p);

template <class B>
Result<track::Prompt<B>> to_prompt(const Prepared& stack, const EnginePrompt& p, const typename B::Device& device) {
    QRV_TRY(auto v, prompt_values(stack, p));
    if (auto* points = std::get_if<std::vector<prompt::Point>>(&v)) return track::Prompt<B>{std::move(*points)};
    const std::size_t n = prompt::input_size;
    return track::Prompt<B>{ops::from_slice<B>(std::get<std::vector<float>>(v), nn::tl::Shape{1, 1, n, n}, device)};
}

// The features of stack slice `slice`, from the cache or encoded (outside the lock) and cached.
template <class B>
model::SliceFeatures<B> anchor(Loaded<B>& l, const preprocess::Stack<B>& stack, std::size_t slice) {
    {
        std::lock_guard lock(l.mutex);
        if (l.cache && l.cache->slice == slice) return l.cache->features.clone();
    }
    auto f = l.model.encode_slice(stack.slice(slice));
    l.encodings.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(l.mutex);
    l.cache = Cache<B>{f.clone(), slice};
    return f;
}

class Engine {
public:
    // The model built from the weights on the device the preference gives (`nn::device::resolve`:
    // Auto takes the GPU only where that does); `cfg` holds the layer sizes (the published ones
    // unless a test runs a narrow stand-in).
    static Result<std::shared_ptr<Engine>> load(const nn::cache::WeightMap& weights, nn::device::DevicePref pref,
                                                const config::Config& cfg = config::published());

    // "CPU ({} threads)" or "GPU (Vulkan)".
    const std::string& label() const { return label_; }

    // Forgets the cached slice encoding; safe at any time.
    void clear_cache();

    // The mask of the prompted slice alone (rows × columns bytes); only the options' threshold is read.
    Result<std::vector<std::uint8_t>> preview(const Prepared& stack, std::size_t slice, const EnginePrompt& prompt,
                                              const PropagateOptions& options);

    // The prompted slice and the run around it.
    Result<Segmentation> propagate(const Prepared& stack, std::size_t slice, const EnginePrompt& prompt,
                                   const PropagateOptions& options, progress::ProgressSink& progress);

    // Slices encoded for a prompt so far (the cache's misses).
    std::size_t prompted_encodings() const;
    // The stack index held by the cache, if any.
    std::optional<std::size_t> cached_slice() const;

private:
    using Inner = std::variant<std::unique_ptr<Loaded<nn::tl::Gpu>>, std::unique_ptr<Loaded<nn::tl::Cpu>>>;
    Engine(std::string label, Inner inner) : label_(std::move(label)), inner_(std::move(inner)) {}

    std::string label_;
    Inner inner_;
};

}  // namespace qrv::medsam2::engine
