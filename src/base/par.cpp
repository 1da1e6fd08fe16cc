#include "base/par.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <unistd.h>

namespace qrv::par {

#if defined(__SANITIZE_THREAD__)
namespace detail {

int& sanitizer_threads() {
    thread_local int n = 4;
    return n;
}

namespace {

// One fork_join call: the chunks handed to workers, and how many of them have not ended yet.
struct Loop {
    const std::function<void(std::size_t)>* body = nullptr;
    int inherited = 1;
    std::vector<std::exception_ptr>* thrown = nullptr;
    std::mutex m;
    std::condition_variable ended;
    std::size_t running = 0;
};

void run_chunk(const Loop& loop, std::size_t c) {
    try {
        (*loop.body)(c);
    } catch (...) {
        (*loop.thrown)[c] = std::current_exception();
    }
}

// A thread that runs one chunk at a time, handed to it through its own mutex and condition
// variable, and waits on the idle stack in between. Every hand-off goes through std::mutex, so
// the sanitizer orders a chunk after the code that started the loop and the code after the loop
// after the chunk, exactly as with a thread start and join; a race inside a loop body is found as
// before.
struct Worker {
    std::mutex m;
    std::condition_variable wake;
    Loop* loop = nullptr;
    std::size_t chunk = 0;
};

class Pool {
public:
    // An idle worker, or a new one; nullptr when no thread can be started (the caller then runs
    // the chunk itself).
    Worker* take() {
        {
            std::lock_guard lock(m_);
            if (!idle_.empty()) {
                Worker* w = idle_.back();
                idle_.pop_back();
                return w;
            }
        }
        auto* w = new (std::nothrow) Worker;
        if (w == nullptr) return nullptr;
        try {
            std::thread([this, w] { serve(w); }).detach();
        } catch (const std::system_error&) {
            delete w;
            return nullptr;
        }
        return w;
    }

    // A process made by fork() has only the thread that called it: the workers listed here are
    // the parent's, so a child runs its loops on its own thread (the sanitizer does not support
    // starting threads after a fork of a process that has several).
    bool forked() const { return ::getpid() != pid_; }

private:
    [[noreturn]] void serve(Worker* w) {
        for (;;) {
            Loop* loop = nullptr;
            std::size_t c = 0;
            {
                std::unique_lock lock(w->m);
                w->wake.wait(lock, [w] { return w->loop != nullptr; });
                loop = std::exchange(w->loop, nullptr);
                c = w->chunk;
            }
            sanitizer_threads() = loop->inherited;
            run_chunk(*loop, c);
            // Back on the stack before the loop learns the chunk ended, so the caller's next loop
            // finds this worker idle instead of starting another thread.
            {
                std::lock_guard lock(m_);
                idle_.push_back(w);
            }
            // Notified under the lock: the caller may end the Loop as soon as it can take it.
            std::lock_guard lock(loop->m);
            if (--loop->running == 0) loop->ended.notify_one();
        }
    }

    std::mutex m_;
    std::vector<Worker*> idle_;
    const pid_t pid_ = ::getpid();
};

// Never destroyed: workers wait on it until the process ends, and a loop may start from another
// static's destructor.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

void fork_join(std::size_t chunks, const std::function<void(std::size_t)>& body) {
    if (chunks == 0) return;
    // A chunk's exception reaches the caller after every chunk has ended, as the pool's does.
    std::vector<std::exception_ptr> thrown(chunks);
    Loop loop;
    loop.body = &body;
    loop.inherited = sanitizer_threads();
    loop.thrown = &thrown;
    std::vector<Worker*> workers;
    if (chunks > 1 && !pool().forked()) {
        workers.reserve(chunks - 1);
        for (std::size_t c = 1; c < chunks; ++c) {
            Worker* w = pool().take();
            if (w == nullptr) break;
            workers.push_back(w);
        }
    }
    loop.running = workers.size();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker* w = workers[i];
        {
            std::lock_guard lock(w->m);
            w->loop = &loop;
            w->chunk = i + 1;
        }
        w->wake.notify_one();
    }
    run_chunk(loop, 0);
    // The chunks no worker could take.
    for (std::size_t c = workers.size() + 1; c < chunks; ++c) run_chunk(loop, c);
    {
        std::unique_lock lock(loop.m);
        loop.ended.wait(lock, [&loop] { return loop.running == 0; });
    }
    for (auto& e : thrown)
        if (e) std::rethrow_exception(e);
}

}  // namespace detail

int concurrency() { return detail::sanitizer_threads(); }
#else
int concurrency() { return tbb::this_task_arena::max_concurrency(); }
#endif

}  // namespace qrv::par
