#include "mcp/server_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qrv::mcp::server {

using Clock = std::chrono::steady_clock;

struct Runtime::State {
    mutable std::mutex mutex;
    std::condition_variable cv;  // work or stop for the threads
    std::deque<Runtime::Task> ready;
    std::multimap<Clock::time_point, Runtime::Task> timed;
    int running = 0;
    bool stopping = false;
};

namespace {

void run(const std::shared_ptr<Runtime::State>& s) {
    std::unique_lock lock(s->mutex);
    while (!s->stopping) {
        const auto now = Clock::now();
        while (!s->timed.empty() && s->timed.begin()->first <= now) {
            s->ready.push_back(std::move(s->timed.begin()->second));
            s->timed.erase(s->timed.begin());
        }
        if (!s->ready.empty()) {
            Runtime::Task t = std::move(s->ready.front());
            s->ready.pop_front();
            ++s->running;
            lock.unlock();
            t();
            t = nullptr;  // destroy what the task holds outside the lock
            lock.lock();
            --s->running;
            continue;
        }
        if (s->timed.empty()) {
            s->cv.wait(lock);
        } else {
            // A copy: the node may be taken by another thread while this one waits.
            const Clock::time_point due = s->timed.begin()->first;
            s->cv.wait_until(lock, due);
        }
    }
}

}  // namespace

Runtime::Runtime(int threads) : s_(std::make_shared<State>()) {
    threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
    // As many as the system lets the process start (a process limit may leave none): with none,
    // post() runs each task on the caller's thread.
    const auto start_one = [this] {
        try {
            threads_.emplace_back(run, s_);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    for (int i = 0; i < threads && start_one(); ++i) {
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::post(Task task) {
    if (threads_.empty()) {
        {
            std::lock_guard lock(s_->mutex);
            if (s_->stopping) return;
        }
        task();
        return;
    }
    {
        std::lock_guard lock(s_->mutex);
        if (s_->stopping) return;
        s_->ready.push_back(std::move(task));
    }
    s_->cv.notify_one();
}

void Runtime::post_after(Clock::duration delay, Task task) {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->stopping) return;
        s_->timed.emplace(Clock::now() + delay, std::move(task));
    }
    s_->cv.notify_all();
}

bool Runtime::idle() const {
    std::lock_guard lock(s_->mutex);
    const auto now = Clock::now();
    const bool due = !s_->timed.empty() && s_->timed.begin()->first <= now;
    return s_->ready.empty() && s_->running == 0 && !due;
}

void Runtime::stop() {
    std::deque<Task> ready;
    std::multimap<Clock::time_point, Task> timed;
    {
        std::lock_guard lock(s_->mutex);
        s_->stopping = true;
        ready.swap(s_->ready);
        timed.swap(s_->timed);
    }
    s_->cv.notify_all();
    // The dropped tasks are destroyed here, outside the lock. A task may hold the last owner of
    // the run time and end it on one of its own threads, which is leaving anyway and cannot join
    // itself.
    ready.clear();
    timed.clear();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    threads_.clear();
}

}  // namespace qrv::mcp::server
