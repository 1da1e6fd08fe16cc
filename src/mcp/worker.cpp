// The job of a tool call: the computing-call lock, the tool, its audit line.
#include <exception>
#include <system_error>
#include <utility>

#include <malloc.h>
#include <pthread.h>

#include <fmt/format.h>

#include "mcp/server.hpp"
#include "mcp/server_internal.hpp"

namespace qrv::mcp::server {

namespace {

using Clock = std::chrono::steady_clock;

struct WorkerArgs {
    std::string tool;
    json arguments;
    std::shared_ptr<QrvServer::Core> core;
    std::shared_ptr<const audit::Audit> audit;
    std::function<void(std::string_view)> diagnostic;
    // A read-only tool whose worker finds the lock taken after the probe passed (another call
    // took it in between) is answered from the state the last call left, as at the probe.
    std::function<std::optional<ToolResult>()> while_busy;
};

void name_thread(const std::string& tool) {
    // The kernel keeps 15 bytes of a thread's name.
    std::string name = "qrv-mcp " + tool;
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

std::uint64_t ms_since(Clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
}

// The work of one tool call's job. A tool that throws has broken an invariant: the lock is free
// again, the operator sees one line, the audit says that no result came, and the exception goes
// on to the job, which ends without a value.
ToolResult worker(WorkerArgs& a, progress::Progress& progress) {
    name_thread(a.tool);
    const auto t0 = Clock::now();
    std::unique_lock lock(a.core->mutex, std::try_to_lock);
    std::optional<ToolResult> result;
    if (!lock) {
        if (a.while_busy) result = a.while_busy();
        if (!result) result = std::unexpected(busy_refusal());
    } else {
        const auto stopped = [&](std::string_view broke) {
            lock.unlock();
            if (a.diagnostic) a.diagnostic(fmt::format("qrv-mcp: tool {} stopped: {}", a.tool, broke));
            a.audit->line(a.tool, ms_since(t0), "error", no_result_text);
        };
        try {
            result = a.core->call(a.tool, std::move(a.arguments), progress);
        } catch (const std::exception& e) {
            stopped(e.what());
            throw;
        } catch (...) {
            stopped("unknown exception");
            throw;
        }
        lock.unlock();
    }
    if (*result)
        a.audit->line(a.tool, ms_since(t0), "ok", summary_of(**result));
    else
        a.audit->line(a.tool, ms_since(t0), "error", result->error().text);
    return std::move(*result);
}

// Every call runs on a thread of its own, and glibc gives new threads their own malloc arenas:
// what a call freed stays mapped, scattered over them, and a long session grows without bound.
// Handing the free pages back after each call keeps the server's size flat. The job releases its
// work (and this with it) after the result has been sent, so the answer does not wait for it.
// (Under a sanitizer its own allocator holds the memory and glibc's arenas were never set up:
// two calls ending at once would race to set them up inside malloc_trim, and there is nothing to
// hand back.)
class TrimWhenReleased {
public:
    TrimWhenReleased() = default;
    TrimWhenReleased(TrimWhenReleased&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
    TrimWhenReleased(const TrimWhenReleased&) = delete;
    TrimWhenReleased& operator=(const TrimWhenReleased&) = delete;
    TrimWhenReleased& operator=(TrimWhenReleased&&) = delete;
    ~TrimWhenReleased() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        if (armed_) ::malloc_trim(0);
#endif
    }

private:
    bool armed_ = true;
};

// The moment a call started now must be cancelled by; none when the timeout does not fit the clock.
std::optional<Clock::time_point> deadline_of(std::optional<std::chrono::nanoseconds> timeout) {
    const auto now = Clock::now();
    if (!timeout || *timeout < std::chrono::nanoseconds(0) || *timeout > Clock::time_point::max() - now)
        return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(*timeout);
}

}  // namespace

std::expected<std::shared_ptr<ResultChannel>, ToolError> QrvServer::start(
    std::string tool, json arguments, std::shared_ptr<progress::Progress> progress) {
    {
        // Only a probe: the worker takes the lock for real.
        std::unique_lock probe(core_->mutex, std::try_to_lock);
        if (!probe) return std::unexpected(busy_refusal());
    }
    std::shared_ptr<ResultChannel> channel;
    std::function<std::optional<ToolResult>()> fallback;
    if (const ToolSpec* s = spec(tool); s && s->read_only && while_busy_)
        fallback = [fn = while_busy_, tool, arguments] { return fn(tool, arguments); };
    // A system that lets the process start no thread for the call (a process limit) runs it here,
    // on the thread that took the request, to its end: the call is answered all the same, and
    // the operator is told so.
    const std::string name = tool;
    job::Crew::Start where = job::Crew::Start::OwnThread;
    try {
        auto job = job::Job<ToolResult>::spawn_in_or_here(
            crew_, std::move(progress),
            [a = WorkerArgs{std::move(tool), std::move(arguments), core_, audit_, diagnostic_, std::move(fallback)},
             trim = TrimWhenReleased()](progress::Progress& p) mutable { return worker(a, p); },
            where, deadline_of(job_timeout_));
        channel = std::move(job.receiver);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ToolError("could not start the call: out of memory"));
    }
    if (where == job::Crew::Start::Here && diagnostic_)
        diagnostic_(
            fmt::format("qrv-mcp: tool {} ran on the server's own thread, without its timeout: the system "
                        "let the process start no more threads (process or thread limit)",
                        name));
    return channel;
}

void QrvServer::stop() { crew_.stop(); }

}  // namespace qrv::mcp::server
