// The server's small run time: a fixed set of threads (fewer under a process limit) that run posted tasks and timed
// tasks. Tasks must not block for long: stop waits for the running ones and joins the threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qrv::mcp::server {

class Runtime {
public:
    using Task = std::function<void()>;
    // Starts up to `threads` threads: as many as the system lets the process start. With none,
    // post() runs each task on the caller's thread and timed tasks never run.
    explicit Runtime(int threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void post(Task task);
    void post_after(std::chrono::steady_clock::duration delay, Task task);
    // True once no task is queued or running (timed tasks not yet due do not count).
    bool idle() const;
    // Drops every queued and timed task, lets the running ones finish and joins the threads.
    void stop();

    struct State;  // shared with the threads

private:
    std::shared_ptr<State> s_;
    std::vector<std::thread> threads_;
};

}  // namespace qrv::mcp::server
