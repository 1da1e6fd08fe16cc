// Background jobs of the viewer: one detached worker thread that computes one value and hands it
// back over a channel, plus a shared progress object for its texts, its fraction and the user's
// cancel request. The GUI thread polls a job slot once per frame without ever waiting.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/progress.hpp"

namespace qrv::app {

// Whoever draws the frames: asked to draw again after a delay even when no input arrives.
class Repaint {
public:
    virtual ~Repaint() = default;
    virtual void repaint_after(double seconds) = 0;
};

namespace detail {

// An unbounded single-value-at-a-time channel that tells "nothing yet" from "the sender is gone".
template <class T>
struct Channel {
    std::mutex mutex;
    std::deque<T> values;
    bool sender_alive = true;
};

// The worker's end: marks the channel closed when the worker ends, however it ends.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
    Sender(Sender&& o) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        if (!ch_) return;
        std::lock_guard lock(ch_->mutex);
        ch_->sender_alive = false;
    }
    void send(T&& value) {
        std::lock_guard lock(ch_->mutex);
        ch_->values.push_back(std::move(value));
    }

private:
    std::shared_ptr<Channel<T>> ch_;
};

}  // namespace detail

enum class Received { Value, Running, Gone };

template <class T>
struct Job {
    std::shared_ptr<detail::Channel<T>> receiver;
    std::shared_ptr<progress::Progress> progress;

    // Starts `work(progress)` on a detached thread; its return value is sent once. A worker that
    // throws ends without a value, which the poll reports. The thread is never joined.
    template <class F>
    static Job spawn(std::shared_ptr<progress::Progress> progress, F work) {
        auto ch = std::make_shared<detail::Channel<T>>();
        try {
            std::thread([sender = detail::Sender<T>(ch), p = progress, work = std::move(work)]() mutable {
                try {
                    sender.send(work(*p));
                } catch (...) {
                    // The value is lost; the sender's end closes below and the poll says so.
                }
                // sender and p are released with the lambda.
            }).detach();
        } catch (const std::system_error&) {
            std::fputs("failed to spawn thread\n", stderr);
            std::abort();
        }
        return Job{std::move(ch), std::move(progress)};
    }

    // Takes the value when it has arrived. Never blocks.
    Received try_receive(std::optional<T>& out) {
        std::lock_guard lock(receiver->mutex);
        if (!receiver->values.empty()) {
            out.emplace(std::move(receiver->values.front()));
            receiver->values.pop_front();
            return Received::Value;
        }
        return receiver->sender_alive ? Received::Running : Received::Gone;
    }
};

// Polls one job slot: an empty slot gives nothing and asks for no repaint; a running job asks for
// a repaint in 100 ms; a worker that ended without a value empties the slot and sets the status to
// "{what} thread terminated unexpectedly". A received value empties the slot and is returned.
template <class T>
std::optional<T> poll_job(Repaint& repaint, std::optional<Job<T>>& slot, std::string_view what,
                          std::optional<std::string>& status) {
    if (!slot) return std::nullopt;
    std::optional<T> value;
    switch (slot->try_receive(value)) {
        case Received::Value: slot.reset(); return value;
        case Received::Running: repaint.repaint_after(0.1); return std::nullopt;
        case Received::Gone:
            slot.reset();
            status = fmt::format("{} thread terminated unexpectedly", what);
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether a failure counts as the user's cancellation: its chain text mentions "cancelled".
bool is_cancellation(const Error& e);
// The generic report of a failed job: nothing for a cancellation, else "{what} failed: {:#}".
void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status);
// "{what} finished, but the workspace changed while it was running - the result was discarded."
std::string discarded_text(std::string_view what);

}  // namespace qrv::app
