// Progress reporting and cancellation shared between a job, the pool threads it fans out to,
// and whoever shows or cancels it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qrv::progress {

// What long library operations report through. Both operations have do-nothing defaults.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // A status text (empty keeps the current one) and the caller's own 0..1 fraction.
    virtual void report(std::string_view message, float fraction) {
        (void)message;
        (void)fraction;
    }
    // Whether the caller has been asked to stop.
    virtual bool cancelled() const { return false; }
};

// The sink that ignores every report and is never cancelled.
class Quiet final : public ProgressSink {};

// The shared progress object of one background job.
class Progress final : public ProgressSink {
public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set(std::string_view message);
    void set(std::string&& message);
    void set(const char* message) { set(std::string_view(message)); }
    void set_prefix(std::string_view prefix);
    void set_device(std::string_view device);
    // The prefix immediately followed by the message.
    std::string get() const;
    std::string device() const;

    void report(std::string_view message, float fraction) override;
    bool cancelled() const override { return cancel_.load(std::memory_order_relaxed); }
    void cancel() { cancel_.store(true, std::memory_order_relaxed); }

    // Enters a stage [s, s + w) of the base range (fractions of the base range).
    void set_range(float start, float span);
    // Sets the base range in overall fractions and enters all of it.
    void set_base(float start, float span);
    float fraction() const { return fraction_.load(std::memory_order_relaxed); }
    // How many reports and texts it has been given so far: a watcher sees by it that a long
    // stage is still reporting while its fraction and text stand still.
    std::size_t reports() const { return reports_.load(std::memory_order_relaxed); }
    // The base range (offset, scale) in overall fractions.
    std::pair<float, float> window() const {
        return {base_start_.load(std::memory_order_relaxed), base_span_.load(std::memory_order_relaxed)};
    }
    // The current stage (offset, scale) in overall fractions, into which `report` maps.
    std::pair<float, float> sub_range() const {
        return {range_start_.load(std::memory_order_relaxed), range_span_.load(std::memory_order_relaxed)};
    }

private:
    mutable std::mutex message_mutex_;  // the message and its prefix
    std::string message_;
    std::string prefix_;
    mutable std::mutex device_mutex_;
    std::string device_;
    std::atomic<float> fraction_{0.0f};
    std::atomic<float> range_start_{0.0f};
    std::atomic<float> range_span_{1.0f};
    std::atomic<float> base_start_{0.0f};
    std::atomic<float> base_span_{1.0f};
    std::atomic<bool> cancel_{false};
    std::atomic<std::size_t> reports_{0};
};

// Counts the items of a parallel loop as they start (or finish) and reports "{what} {k}/{n}" with
// the fraction k/n at the first item, every `every` items after it and at the last; the reports
// never go back, whatever order the threads reach them in.
class ItemCount {
public:
    ItemCount(ProgressSink& sink, std::string_view what, std::size_t total, std::size_t every = 1)
        : sink_(sink), what_(what), total_(total), every_(every == 0 ? 1 : every) {}
    // One more item started (or finished).
    void done();

private:
    ProgressSink& sink_;
    std::string what_;
    std::size_t total_;
    std::size_t every_;
    std::mutex mutex_;
    std::size_t count_ = 0;
};

}  // namespace qrv::progress
