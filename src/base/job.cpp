#include "base/job.hpp"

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

void Crew::start(std::shared_ptr<progress::Progress> progress, std::move_only_function<void()> body,
                 std::optional<Clock::time_point> deadline) {
    std::list<Member> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;  // `body` is released below, outside the lock
        for (auto it = members_.begin(); it != members_.end();) {
            const auto next = std::next(it);
            if (it->ended->load(std::memory_order_acquire)) ended.splice(ended.end(), members_, it);
            it = next;
        }
        // The watch thread first: when the system refuses it, no worker has started.
        if (deadline && !watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::thread t([flag, body = std::move(body)]() mutable {
            body();
            body = nullptr;  // what the work held is released before the thread counts as ended
            flag->store(true, std::memory_order_release);
        });
        members_.push_back(Member{std::move(t), std::move(flag), std::move(progress), deadline});
    }
    if (deadline) wake_.notify_all();
    for (auto& m : ended) join_or_leave(m.thread);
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
