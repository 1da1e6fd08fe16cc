/*
 * Maps a job's nested progress onto one overall fraction: the base window holds a stage, and a
 * report gives a position inside that stage. Numbers travel through relaxed atomics and texts
 * through mutexes, so a reader may briefly see a new fraction beside an old text. Item counts feed
 * the same path through the sink interface.
 */
#include "base/progress.hpp"

#include <fmt/format.h>

namespace qrv::progress {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

void Progress::set(std::string_view message) {
    reports_.fetch_add(1, relaxed);
    std::lock_guard lock(message_mutex_);
    message_.assign(message);
}

void Progress::set(std::string&& message) {
    reports_.fetch_add(1, relaxed);
    std::lock_guard lock(message_mutex_);
    message_ = std::move(message);
}

void Progress::set_prefix(std::string_view prefix) {
    std::lock_guard lock(message_mutex_);
    prefix_.assign(prefix);
}

void Progress::set_device(std::string_view device) {
    std::lock_guard lock(device_mutex_);
    device_.assign(device);
}

std::string Progress::get() const {
    // One lock for both: a text set and then its prefix changed is never read as the old text
    // under the new prefix.
    std::lock_guard lock(message_mutex_);
    if (prefix_.empty()) return message_;
    return prefix_ + message_;
}

std::string Progress::device() const {
    std::lock_guard lock(device_mutex_);
    return device_;
}

void Progress::report(std::string_view message, float fraction) {
    // Written so that NaN ends up at the start of the stage.
    float f = fraction > 0.0f ? (fraction < 1.0f ? fraction : 1.0f) : 0.0f;
    fraction_.store(range_start_.load(relaxed) + f * range_span_.load(relaxed), relaxed);
    // Either branch counts exactly one report, since set does its own counting.
    if (message.empty())
        reports_.fetch_add(1, relaxed);
    else
        set(message);
}

void Progress::set_range(float start, float span) {
    const float bs = base_start_.load(relaxed);
    const float bw = base_span_.load(relaxed);
    // With base (0.5, 0.4), stage (0.25, 0.5) starts at 0.6 and spans 0.2, so report(…, 0.5)
    // stores 0.7.
    const float rs = bs + start * bw;
    range_start_.store(rs, relaxed);
    range_span_.store(span * bw, relaxed);
    fraction_.store(rs, relaxed);
}

void Progress::set_base(float start, float span) {
    base_start_.store(start, relaxed);
    base_span_.store(span, relaxed);
    const float rs = start + 0.0f * span;
    range_start_.store(rs, relaxed);
    range_span_.store(span, relaxed);
    fraction_.store(rs, relaxed);
}

void ItemCount::done() {
    // Held through the report so that counts reach the sink in order; the sink must not call
    // done() on this object.
    std::lock_guard lock(mutex_);
    ++count_;
    // With every_ 10 and total_ 25, items 1, 11, 21 and 25 report.
    if ((count_ - 1) % every_ != 0 && count_ != total_) return;
    const float f = total_ == 0 ? 1.0f : static_cast<float>(count_) / static_cast<float>(total_);
    sink_.report(fmt::format("{} {}/{}", what_, count_, total_), f);
}

}  // namespace qrv::progress
