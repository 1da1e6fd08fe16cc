// The server's small run time: a fixed set of threads that run posted tasks and timed tasks.
// Tasks must not block for long; the threads are never joined (stop lets them end on their own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qrv::mcp::server {

class Runtime {
public:
    using Task = std::function<void()>;
    explicit Runtime(int threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void post(Task task);
    void post_after(std::chrono::steady_clock::duration delay, Task task);
    // True once no task is queued or running (timed tasks not yet due do not count).
    bool idle() const;
    // Drops every queued and timed task and lets the threads end; waits for them up to `limit`.
    void stop(std::chrono::steady_clock::duration limit = std::chrono::seconds(1));

    struct State;  // shared with the threads, which outlive the object when a task is slow to end

private:
    std::shared_ptr<State> s_;
};

}  // namespace qrv::mcp::server
