// Background jobs: one detached worker thread that computes one value and hands it back over a
// one-shot channel, a shared progress object for its texts, its fraction and the caller's cancel
// request, and a token that tells whether the result still fits what the caller shows now. The
// receiving side polls without ever waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/progress.hpp"

namespace qrv::job {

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

// What a job's result was computed from: the caller's revision counter at the start. A result
// whose token differs from the caller's counter when it arrives is stale and is dropped.
struct Token {
    std::uint64_t revision = 0;
    bool stale(std::uint64_t now) const { return now != revision; }
    bool operator==(const Token&) const = default;
};

template <class T>
struct Job {
    std::shared_ptr<detail::Channel<T>> receiver;
    std::shared_ptr<progress::Progress> progress;

    // The caller's revision when the job started (see `Token`).
    Token token;

    // Starts `work(progress)` on a detached thread; its return value is sent once. A worker that
    // throws ends without a value, which the poll reports. The thread is never joined. When the
    // system refuses a thread, std::system_error leaves here (like an allocation failure) and
    // nothing runs.
    template <class F>
    static Job spawn(std::shared_ptr<progress::Progress> progress, F work, Token token = {}) {
        auto ch = std::make_shared<detail::Channel<T>>();
        std::thread([sender = detail::Sender<T>(ch), p = progress, work = std::move(work)]() mutable {
            try {
                sender.send(work(*p));
            } catch (...) {
                // The value is lost; the sender's end closes below and the poll says so.
            }
            // sender and p are released with the lambda.
        }).detach();
        return Job{std::move(ch), std::move(progress), token};
    }

    // Asks the worker to stop; it sees the request through its progress object.
    void cancel() const {
        if (progress) progress->cancel();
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

}  // namespace qrv::job
