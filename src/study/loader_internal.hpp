// Helpers shared by the pieces of the loader (loader*.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "study/loader.hpp"
#include "study/reach.hpp"

namespace qrv::loader::detail {

// Set by tests to read every file through the toolkit.
inline std::atomic<bool> toolkit_only{false};

// A stage [start, start + span) of a progress object's current range, in which a count of
// finished items is shown as a rising fraction. Items are counted from any worker; the fraction
// shown never goes back. A stage of no span shows nothing.
class Stage {
public:
    Stage(progress::Progress* progress, float start, float span, std::size_t total)
        : progress_(span > 0.0f ? progress : nullptr), start_(start), span_(span), total_(total) {}
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // The part [a, a + w) of this stage, as a stage of its own over `total` items.
    Stage part(float a, float w, std::size_t total) const { return {progress_, start_ + a * span_, w * span_, total}; }
    // One more item done.
    void done() {
        if (!progress_ || total_ == 0) return;
        const std::size_t n = done_.fetch_add(1, std::memory_order_relaxed) + 1;
        // About a hundred reports over the stage, and its end.
        if (n != total_ && n % (total_ / 100 + 1) != 0) return;
        show(static_cast<float>(static_cast<double>(std::min(n, total_)) / static_cast<double>(total_)));
    }
    // The stage's share `f` (0..1) reached, whatever the count says.
    void show(float f) {
        if (!progress_) return;
        std::lock_guard lock(mutex_);
        const float at = start_ + span_ * std::clamp(f, 0.0f, 1.0f);
        if (!(at > shown_)) return;
        shown_ = at;
        progress_->report({}, at);
    }

private:
    progress::Progress* progress_;
    float start_;
    float span_;
    std::size_t total_;
    std::atomic<std::size_t> done_{0};
    std::mutex mutex_;
    float shown_ = -1.0f;
};

// A file's slice as the header scan found it: enough to plan where its voxels go without
// reading its header again.
struct ScannedSlice {
    HeaderRecord::Placement placement;
    std::array<double, 3> position{};
};

// load_series_volume without its catch: an allocation failure of the volume leaves as
// std::bad_alloc, so that the study load can go on without the volume. The plan of the slices
// fills the first tenth of `stage`, their decoding the rest. `scanned`, when it holds one entry
// for each of the series' files, gives the plan from a scan already made (an empty entry: a file
// the plan leaves out); otherwise the plan reads every file's header.
// With `open`, each file is read through its descriptor (see Reach).
Result<SeriesVolume> reconstruct(const SeriesInfo& series, progress::Progress& progress, const Stage& stage,
                                 std::span<const std::optional<ScannedSlice>> scanned = {},
                                 const OpenFile* open = nullptr);
// A file as one read reaches it (see reach.hpp).
using loader::Reach;

// "cancelled", of the cancelled kind, as every cancelled job says: what a load returns once its
// progress object has been cancelled (checked between files and between the stages of the load).
Error cancelled_error();
// "not enough memory to reconstruct series {description} ({n} files)"
std::string out_of_memory_text(const SeriesInfo& series);

}  // namespace qrv::loader::detail
