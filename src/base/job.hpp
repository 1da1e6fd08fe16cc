// Background jobs: one detached worker thread that computes one value and hands it back over a
// one-shot channel, a shared progress object for its texts, its fraction and the caller's cancel
// request, and a token that tells whether the result still fits what the caller shows now. The
// receiving side either polls without ever waiting or leaves a continuation that the sending side
// runs; whoever must not leave while a worker runs (a program that quits while a file is written)
// can wait for the worker's end. A job started in a crew runs on a thread the crew keeps and
// joins, so that no worker outlives the crew's owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/progress.hpp"

namespace qrv::job {

// What every channel knows whatever it carries: whether its sender has ended. Waiting for that
// end needs no knowledge of the value's type.
class Lifetime {
public:
    // Whether the sending end has been released (the worker is done, with or without a value).
    bool closed() const {
        std::lock_guard lock(mutex_);
        return !sender_alive_;
    }
    // Waits until the sending end is released or `deadline` passes; whether it was released.
    bool wait_closed(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return closed_cv_.wait_until(lock, deadline, [this] { return !sender_alive_; });
    }

protected:
    mutable std::mutex mutex_;
    mutable std::condition_variable closed_cv_;
    bool sender_alive_ = true;
};

// An unbounded channel that tells "nothing yet" from "the sender is gone". The receiver either
// takes values (`try_receive`) or leaves one continuation (`on_ready`); not both.
template <class T>
class Channel : public Lifetime {
public:
    using Continuation = std::function<void(std::optional<T>)>;

    enum class State { Value, Open, Closed };

    // Takes the oldest value when one has come. Never blocks.
    State try_receive(std::optional<T>& out) {
        std::lock_guard lock(mutex_);
        if (!values_.empty()) {
            out.emplace(std::move(values_.front()));
            values_.pop_front();
            return State::Value;
        }
        return sender_alive_ ? State::Open : State::Closed;
    }

    // Runs `k` once with the first value, or with nothing when the sender ends without one: at
    // once when that has already happened, else on the sending thread.
    void on_ready(Continuation k) {
        std::unique_lock lock(mutex_);
        if (values_.empty() && sender_alive_) {
            continuation_ = std::move(k);
            return;
        }
        std::optional<T> v;
        if (!values_.empty()) {
            v.emplace(std::move(values_.front()));
            values_.pop_front();
        }
        lock.unlock();
        k(std::move(v));
    }

    // The sending side (see `Sender`).
    void send(T&& value) {
        std::unique_lock lock(mutex_);
        if (continuation_) {
            auto k = std::exchange(continuation_, nullptr);
            lock.unlock();
            k(std::optional<T>(std::move(value)));
            return;
        }
        values_.push_back(std::move(value));
    }
    void close() {
        Continuation k;
        {
            std::lock_guard lock(mutex_);
            sender_alive_ = false;
            k = std::exchange(continuation_, nullptr);
        }
        closed_cv_.notify_all();
        if (k) k(std::nullopt);
    }

private:
    std::deque<T> values_;
    Continuation continuation_;
};

// The worker's end: closes the channel when the worker ends, however it ends.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
    Sender(Sender&& o) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (ch_) ch_->close();
    }
    void send(T&& value) { ch_->send(std::move(value)); }

private:
    std::shared_ptr<Channel<T>> ch_;
};

// The threads of the jobs started in it, which it joins: no worker outlives the crew. A job may
// carry a deadline, at which the crew's one watch thread sets the job's cancel flag when the job
// has not ended by then.
class Crew {
public:
    using Clock = std::chrono::steady_clock;

    Crew() = default;
    // A crew that reads its deadlines on `clock` instead of the steady clock (tests move it by
    // hand): its watch thread then waits for check_deadlines() instead of the time.
    explicit Crew(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() { stop(); }

    // Where start() ran the work.
    enum class Start : std::uint8_t { OwnThread, Here, Dropped };
    // What start() does when the system refuses a thread.
    enum class Refused : std::uint8_t { Throw, RunHere };
    // Runs `body` on a new thread of the crew, first joining the threads that have ended. Once
    // the crew has stopped nothing runs and `body` is released here (Dropped). When the system
    // refuses a thread (the watch thread a deadline needs, or the worker), std::system_error
    // leaves here and nothing runs, or, with Refused::RunHere, `body` runs to its end on the
    // caller's thread, without its deadline, before start() returns (Here).
    Start start(std::shared_ptr<progress::Progress> progress, std::move_only_function<void()> body,
                std::optional<Clock::time_point> deadline = std::nullopt, Refused refused = Refused::Throw);
    // Asks every job still running to stop (its cancel flag), joins every thread and starts no
    // job after. The wait lasts as long as the slowest job takes to see its cancel flag.
    void stop();
    // The jobs whose thread has not ended yet.
    std::size_t running() const;
    // Sets the cancel flag, now, of every job whose deadline the crew's clock has passed and that
    // has not ended: what the watch thread does at each deadline. It has done so when it returns.
    void check_deadlines();

private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        std::shared_ptr<progress::Progress> progress;
        std::optional<Clock::time_point> deadline;
    };
    void watch();
    // Cancels the due jobs (under the lock); the earliest deadline still ahead, if any.
    std::optional<Clock::time_point> cancel_due();

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // a new deadline, or the stop, for the watch thread
    std::list<Member> members_;
    std::thread watcher_;
    bool stopped_ = false;
    std::function<Clock::time_point()> clock_;  // empty: the steady clock
};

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
    std::shared_ptr<Channel<T>> receiver;
    std::shared_ptr<progress::Progress> progress;

    // The caller's revision when the job started (see `Token`).
    Token token;

    // Starts `work(progress)` on a detached thread; its return value is sent once. A worker that
    // throws ends without a value, which the poll reports. The thread is never joined. When the
    // system refuses a thread, std::system_error leaves here (like an allocation failure) and
    // nothing runs.
    template <class F>
    static Job spawn(std::shared_ptr<progress::Progress> progress, F work, Token token = {}) {
        auto ch = std::make_shared<Channel<T>>();
        std::thread(body(ch, progress, std::move(work))).detach();
        return Job{std::move(ch), std::move(progress), token};
    }

    // Starts `work(progress)` like `spawn`, on a thread of `crew`, which joins it; with a
    // deadline, the crew sets the cancel flag when it passes before the work has ended. A crew
    // that has stopped runs nothing: the job reads as gone at once.
    template <class F>
    static Job spawn_in(Crew& crew, std::shared_ptr<progress::Progress> progress, F work, Token token = {},
                        std::optional<Crew::Clock::time_point> deadline = std::nullopt) {
        auto ch = std::make_shared<Channel<T>>();
        crew.start(progress, body(ch, progress, std::move(work)), deadline);
        return Job{std::move(ch), std::move(progress), token};
    }
    // spawn_in, except that when the system refuses a thread the work runs to its end on the
    // caller's thread (its value is then waiting in the channel); `where` tells which it was.
    template <class F>
    static Job spawn_in_or_here(Crew& crew, std::shared_ptr<progress::Progress> progress, F work, Crew::Start& where,
                                std::optional<Crew::Clock::time_point> deadline = std::nullopt) {
        auto ch = std::make_shared<Channel<T>>();
        where = crew.start(progress, body(ch, progress, std::move(work)), deadline, Crew::Refused::RunHere);
        return Job{std::move(ch), std::move(progress), Token{}};
    }

    // Asks the worker to stop; it sees the request through its progress object.
    void cancel() const {
        if (progress) progress->cancel();
    }

    // Takes the value when it has arrived. Never blocks.
    Received try_receive(std::optional<T>& out) {
        switch (receiver->try_receive(out)) {
            case Channel<T>::State::Value: return Received::Value;
            case Channel<T>::State::Open: return Received::Running;
            case Channel<T>::State::Closed: return Received::Gone;
        }
        return Received::Gone;
    }

    // Whether the worker has ended; its value, if any, may still wait in the channel.
    bool finished() const { return receiver->closed(); }

private:
    // What a worker thread runs: the one value sent, or nothing when the work throws.
    template <class F>
    static auto body(std::shared_ptr<Channel<T>> ch, std::shared_ptr<progress::Progress> p, F work) {
        return [sender = Sender<T>(std::move(ch)), p = std::move(p), work = std::move(work)]() mutable {
            try {
                sender.send(work(*p));
            } catch (...) {  // NOLINT(bugprone-empty-catch): the closed channel is the report
                // The value is lost; the sender's end closes below and the poll says so.
            }
            // sender and p are released with the lambda.
        };
    }
};

}  // namespace qrv::job
