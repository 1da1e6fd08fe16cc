// The slice tracker: carries one prompted object from the prompted slice through the following
// slices in one direction. The prompted slice is decoded from the prompt alone; every later slice
// attends to the memory entries of the prompted slice and of up to six slices just before it and
// to the object pointers of the prompted slice and of up to fifteen earlier slices, each tagged
// with its distance. Every decoded slice leaves its entry in the memory bank; entries that no
// later slice of the direction can read any more are released.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "medsam2/memory_encode.hpp"
#include "medsam2/model.hpp"
#include "nn/invariant.hpp"

namespace qrv::medsam2::track {

using nn::tl::Shape;

// Memory slot of the prompted entry; tracked slices at distance d take slot d − 1.
inline constexpr std::size_t kPromptedSlot = 6;
inline constexpr std::size_t kMemorySlices = 6;
// Look-back of the object pointers: candidates at distances 1 … 15.
inline constexpr std::size_t kPointerSpan = 16;

// (memory slot, slice), in attention order.
struct MemorySlot {
    std::size_t slot = 0;
    std::size_t slice = 0;
    bool operator==(const MemorySlot&) const = default;
};
// (temporal position, slice), in attention order.
struct PointerEntry {
    float position = 0.0f;
    std::size_t slice = 0;
    bool operator==(const PointerEntry&) const = default;
};

// The memory entries slice t attends to: every prompted slice (ascending) with slot 6, then the
// tracked slices at distances 6 … 1 behind t (ahead of t when `reverse`) with slot d − 1.
std::vector<MemorySlot> select_memory(std::span<const std::size_t> prompted,
                                      const std::function<bool(std::size_t)>& has_tracked, std::size_t t, bool reverse);

// The object pointers slice t reads: the prompted slices on the near side with their signed
// distance, then the tracked slices at distances 1 … min(slices, 16) − 1 that exist.
std::vector<PointerEntry> pointer_entries(std::span<const std::size_t> prompted,
                                          const std::function<bool(std::size_t)>& has_tracked, std::size_t t,
                                          bool reverse, std::size_t slices);

// The temporal encoding of pointer positions (as [m, width] host values): x = p ÷ max(K − 1, 1),
// width / 2 sines then width / 2 cosines of x ÷ 10000^(2⌊i/2⌋ ÷ (width / 2)).
std::vector<float> pointer_tpos(std::span<const PointerEntry> entries, std::size_t slices, std::size_t width);

// What one decoded slice leaves behind. `pos_enc` shares the model's fixed encoding.
template <class B>
struct SliceMemory {
    typename B::Tensor features;  // [1, 1024, mem_dim]
    typename B::Tensor pos_enc;   // [1, 1024, mem_dim]
    typename B::Tensor obj_ptr;   // [1, d]
};

template <class B>
struct MemoryBank {
    std::map<std::size_t, SliceMemory<B>> prompted;
    std::map<std::size_t, SliceMemory<B>> tracked;
};

// The prompt on the prompted slice: points in model-input pixels, or a mask [1, 1, 512, 512].
template <class B>
struct Prompt {
    std::variant<std::vector<prompt::Point>, typename B::Tensor> value;
};

template <class B>
struct SliceOutput {
    typename B::Tensor low_res;  // [1, 1, 128, 128]
};

template <class B>
class Tracker {
public:
    Tracker(const model::Medsam2<B>& model, std::size_t slices)
        : model_(&model), slices_(slices), pos_tokens_(memory::position_tokens(model.memory_encoder)) {}

    const MemoryBank<B>& bank() const { return bank_; }

    // Decodes the prompted slice from its prompt and stores its entry as prompted.
    SliceOutput<B> prompt(std::size_t slice, const model::SliceFeatures<B>& f, const Prompt<B>& p) {
        auto image = model_->without_memory(f);
        sam::SamOutput<B> out;
        if (const auto* points = std::get_if<std::vector<prompt::Point>>(&p.value))
            out = model_->sam.forward(std::move(image), f.high_res_features, *points, std::nullopt, points->size() < 2);
        else
            out = model_->mask_as_output(std::move(image), f, std::get<typename B::Tensor>(p.value));
        return finish(slice, f, std::move(out), true);
    }

    // Decodes slice t with memory (without it while no prompted entry exists) and stores its entry
    // as tracked. `reverse`: the run moves towards lower slice indices.
    SliceOutput<B> track(std::size_t t, const model::SliceFeatures<B>& f, bool reverse) {
        typename B::Tensor image;
        if (bank_.prompted.empty())
            image = model_->without_memory(f);
        else
            image = attend(t, f, reverse);
        auto out = model_->sam.forward(std::move(image), f.high_res_features, {}, std::nullopt, true);
        auto result = finish(t, f, std::move(out), false);
        release(t, reverse);
        return result;
    }

    // What slice t attends to: the memory tokens and their encodings [1, M, mem_dim], the last
    // `pointer_tokens` of them object pointers. The bank must hold a prompted entry.
    struct Assembled {
        typename B::Tensor memory;
        typename B::Tensor memory_pos;
        std::size_t pointer_tokens = 0;
    };
    Assembled assemble(std::size_t t, bool reverse) const {
        const auto prompted = prompted_slices();
        const auto has = [this](std::size_t c) { return bank_.tracked.contains(c); };
        std::vector<typename B::Tensor> mem, pos;
        const std::size_t mdim = B::shape(model_->maskmem_tpos_enc)[1];
        for (const auto& sel : select_memory(prompted, has, t, reverse)) {
            const auto& e = entry(sel.slice);
            mem.push_back(e.features);
            auto tpos = B::reshape(B::slice(model_->maskmem_tpos_enc, 0, sel.slot, sel.slot + 1), Shape{1, 1, mdim});
            pos.push_back(B::add(e.pos_enc, std::move(tpos)));
        }
        const auto ptrs = pointer_entries(prompted, has, t, reverse, slices_);
        std::size_t pointer_tokens = 0;
        if (!ptrs.empty()) {
            const std::size_t d = B::shape(model_->image_pos)[2], m = ptrs.size(), split = d / mdim;
            std::vector<typename B::Tensor> list;
            list.reserve(m);
            for (const auto& p : ptrs) list.push_back(B::reshape(entry(p.slice).obj_ptr, Shape{1, 1, d}));
            mem.push_back(B::reshape(B::cat(list, 1), Shape{1, m * split, mdim}));
            auto enc = ops::from_slice<B>(pointer_tpos(ptrs, slices_, d), Shape{1, m, d}, model_->device);
            auto proj = B::reshape(model_->obj_ptr_tpos_proj(std::move(enc)), Shape{1, m, 1, mdim});
            pos.push_back(B::reshape(B::repeat(std::move(proj), 2, split), Shape{1, m * split, mdim}));
            pointer_tokens = m * split;
        }
        return {B::cat(mem, 1), B::cat(pos, 1), pointer_tokens};
    }

private:
    const SliceMemory<B>& entry(std::size_t slice) const {
        if (auto it = bank_.prompted.find(slice); it != bank_.prompted.end()) return it->second;
        if (auto it = bank_.tracked.find(slice); it != bank_.tracked.end()) return it->second;
        nn::broken_invariant("entry was listed");
    }

    std::vector<std::size_t> prompted_slices() const {
        std::vector<std::size_t> out;
        out.reserve(bank_.prompted.size());
        for (const auto& [k, v] : bank_.prompted) out.push_back(k);
        return out;
    }

    // The decoder input of slice t after the memory attention, [1, d, 32, 32].
    typename B::Tensor attend(std::size_t t, const model::SliceFeatures<B>& f, bool reverse) const {
        auto a = assemble(t, reverse);
        const auto s = B::shape(f.image_embed);
        auto cur = B::transpose(B::reshape(f.image_embed, Shape{1, s[1], s[2] * s[3]}), 1, 2);
        auto x = model_->memory_attention.forward(std::move(cur), model_->image_pos, a.memory, std::move(a.memory_pos),
                                                  a.pointer_tokens);
        return B::reshape(B::transpose(std::move(x), 1, 2), s);
    }

    SliceOutput<B> finish(std::size_t slice, const model::SliceFeatures<B>& f, sam::SamOutput<B> out, bool prompted) {
        SliceMemory<B> e{memory::encode<B>(*model_, f.image_embed, out.low_res, out.object_score, prompted),
                         pos_tokens_, std::move(out.obj_ptr)};
        auto& map = prompted ? bank_.prompted : bank_.tracked;
        map.insert_or_assign(slice, std::move(e));
        return {std::move(out.low_res)};
    }

    // Tracked entries more than 15 slices behind t can be read by no later slice of the direction.
    void release(std::size_t t, bool reverse) {
        auto& tr = bank_.tracked;
        if (!reverse) {
            if (t >= kPointerSpan) tr.erase(tr.begin(), tr.lower_bound(t - (kPointerSpan - 1)));
        } else {
            tr.erase(tr.upper_bound(t + (kPointerSpan - 1)), tr.end());
        }
    }

    const model::Medsam2<B>* model_;
    std::size_t slices_;
    typename B::Tensor pos_tokens_;
    MemoryBank<B> bank_;
};

}  // namespace qrv::medsam2::track
