// The worker thread of a tool call and its watchdog.
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "mcp/server_internal.hpp"

namespace qrv::mcp::server {

namespace {

using Clock = std::chrono::steady_clock;

// The worker tells its watchdog that the tool has returned, or (through its destructor) that the
// worker is leaving without having said so.
struct DoneSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool gone = false;
};

class DoneSender {
public:
    explicit DoneSender(std::shared_ptr<DoneSignal> s) : s_(std::move(s)) {}
    DoneSender(const DoneSender&) = delete;
    DoneSender& operator=(const DoneSender&) = delete;
    ~DoneSender() { finish(false); }
    void signal() { finish(true); }

private:
    void finish(bool done) {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            if (done)
                s_->done = true;
            else
                s_->gone = true;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<DoneSignal> s_;
};

void watchdog(std::shared_ptr<DoneSignal> s, std::optional<std::chrono::nanoseconds> timeout,
              const std::shared_ptr<progress::Progress>& progress) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout >= std::chrono::nanoseconds(0) && *timeout <= Clock::time_point::max() - now)
        deadline = now + std::chrono::duration_cast<Clock::duration>(*timeout);
    std::unique_lock lock(s->mutex);
    const auto over = [&] { return s->done || s->gone; };
    if (deadline)
        s->cv.wait_until(lock, *deadline, over);
    else
        s->cv.wait(lock, over);
    if (!s->done) progress->cancel();
}

// Closes the channel however the worker ends: the receiver then learns that no result will come
// when none was sent.
using Sender = job::Sender<ToolResult>;

struct WorkerArgs {
    std::string tool;
    std::optional<std::chrono::nanoseconds> timeout;
    json arguments;
    std::shared_ptr<QrvServer::Core> core;
    std::shared_ptr<progress::Progress> progress;
    std::shared_ptr<const audit::Audit> audit;
    std::function<void(std::string_view)> diagnostic;
};

void name_thread(const std::string& tool) {
    // The kernel keeps 15 bytes of a thread's name.
    std::string name = "qrv-mcp " + tool;
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

void worker(WorkerArgs a, Sender sender) {
    name_thread(a.tool);
    const auto t0 = Clock::now();
    std::optional<ToolResult> result;
    std::string broke;  // what a tool that threw said
    std::unique_lock lock(a.core->mutex, std::try_to_lock);
    if (!lock) {
        result = c_public(std::string(busy_text));
    } else {
        try {
            auto signal = std::make_shared<DoneSignal>();
            DoneSender done(signal);
            std::thread(watchdog, signal, a.timeout, a.progress).detach();
            result = a.core->call(a.tool, std::move(a.arguments), *a.progress);
            done.signal();
        } catch (const std::exception& e) {
            broke = e.what();
        } catch (...) {
            broke = "unknown exception";
        }
        lock.unlock();
    }
    const auto elapsed = Clock::now() - t0;
    const auto ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    if (!result) {
        // A broken invariant inside the tool: the lock is free again, the caller learns that no
        // result will come, and the operator sees one line.
        if (a.diagnostic) a.diagnostic(fmt::format("qrv-mcp: tool {} stopped: {}", a.tool, broke));
        a.audit->line(a.tool, ms, "error", no_result_text);
        return;  // the sender closes empty
    }
    if (*result)
        a.audit->line(a.tool, ms, "ok", summary_of(**result));
    else
        a.audit->line(a.tool, ms, "error", result->error().text);
    sender.send(std::move(*result));
    // Every call runs on a thread of its own, and glibc gives new threads their own malloc arenas:
    // what a call freed stays mapped, scattered over them, and a long session grows without
    // bound. Handing the free pages back after each call keeps the server's size flat.
    ::malloc_trim(0);
}

}  // namespace

std::expected<std::shared_ptr<ResultChannel>, std::string> QrvServer::start(
    std::string tool, json arguments, std::shared_ptr<progress::Progress> progress) {
    {
        // Only a probe: the worker takes the lock for real.
        std::unique_lock probe(core_->mutex, std::try_to_lock);
        if (!probe) return std::unexpected(std::string(busy_text));
    }
    auto channel = std::make_shared<ResultChannel>();
    try {
        std::thread(worker,
                    WorkerArgs{std::move(tool), job_timeout_, std::move(arguments), core_, std::move(progress), audit_,
                               diagnostic_},
                    Sender(channel))
            .detach();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("could not start a worker thread: {}", e.code().message()));
    }
    return channel;
}

}  // namespace qrv::mcp::server
