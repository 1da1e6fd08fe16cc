#include "base/job.hpp"

#include <system_error>

namespace qrv::job {

namespace {

// A thread cannot join itself: the crew's last owner may let go of it on one of its own threads
// (that thread is ending anyway), which is then left to end alone.
void join_or_leave(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

}  // namespace

Crew::Start Crew::start(std::shared_ptr<progress::Progress> progress, std::move_only_function<void()> body,
                        std::optional<Clock::time_point> deadline, Refused refused) {
    std::list<Member> ended;
    // Held apart from the thread's own copy of its function, so that a thread the system refuses
    // leaves the work here, to run on the caller's thread when asked to.
    auto work = std::make_shared<std::move_only_function<void()>>(std::move(body));
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return Start::Dropped;  // the work is released below, outside the lock
        for (auto it = members_.begin(); it != members_.end();) {
            const auto next = std::next(it);
            if (it->ended->load(std::memory_order_acquire)) ended.splice(ended.end(), members_, it);
            it = next;
        }
        try {
            // The watch thread first: when the system refuses it, no worker has started.
            if (deadline && !watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
            auto flag = std::make_shared<std::atomic<bool>>(false);
            std::thread t([flag, work]() mutable {
                (*work)();
                *work = nullptr;  // what the work held is released before the thread counts as ended
                work.reset();
                flag->store(true, std::memory_order_release);
            });
            members_.push_back(Member{std::move(t), std::move(flag), std::move(progress), deadline});
            started = true;
        } catch (const std::system_error&) {
            if (refused == Refused::Throw) throw;
        }
    }
    if (started && deadline) wake_.notify_all();
    for (auto& m : ended) join_or_leave(m.thread);
    if (started) return Start::OwnThread;
    // The system lets the process start no more threads: the work runs here, to its end, and no
    // deadline cuts it short (there is no thread to watch it).
    (*work)();
    *work = nullptr;
    return Start::Here;
}

std::optional<Crew::Clock::time_point> Crew::cancel_due() {
    const auto now = clock_ ? clock_() : Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& m : members_) {
        if (!m.deadline || m.ended->load(std::memory_order_acquire)) continue;
        if (*m.deadline <= now) {
            if (m.progress) m.progress->cancel();
            m.deadline.reset();
        } else if (!next || *m.deadline < *next) {
            next = m.deadline;
        }
    }
    return next;
}

void Crew::watch() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        const auto next = cancel_due();
        // A clock of the caller's moves when the caller says so, not with the time.
        if (next && !clock_)
            wake_.wait_until(lock, *next);
        else
            wake_.wait(lock);
    }
}

void Crew::check_deadlines() {
    std::lock_guard lock(mutex_);
    cancel_due();
}

void Crew::stop() {
    std::list<Member> members;
    std::thread watcher;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& m : members_)
            if (m.progress && !m.ended->load(std::memory_order_acquire)) m.progress->cancel();
        members.swap(members_);
        watcher = std::move(watcher_);
    }
    wake_.notify_all();
    join_or_leave(watcher);
    for (auto& m : members) join_or_leave(m.thread);
}

std::size_t Crew::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& m : members_) n += m.ended->load(std::memory_order_acquire) ? 0 : 1;
    return n;
}

}  // namespace qrv::job
