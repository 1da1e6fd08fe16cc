// The MCP server's handler object and its serving over standard input and output.
//
// QrvServer holds what outlives one request: the computing-call lock around the tool runner, the
// redaction of outgoing texts, the audit log, the job table and its counter, the tool table and
// the job timeout. Every tool run is a job of the server's crew, on a thread of its own, one at a
// time (a second call is refused as busy, never queued); the crew sets the run's cancel flag at
// the job timeout and joins every worker when the server stops. The protocol is served by two
// threads of a small run time, so a long tool never stalls the pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/job.hpp"
#include "base/progress.hpp"
#include "mcp/audit.hpp"
#include "mcp/tool_spec.hpp"

namespace qrv::mcp::session {
class Session;
}

namespace qrv::mcp::server {

using json = nlohmann::json;

// The server's version, shown by the start-up summary and in the handshake answer.
inline constexpr std::string_view version = "0.1.0";

// Why a tool run failed, as it leaves the server: the client-facing text (already redacted by
// the runner) and the kind of the error behind it, which the client reads beside the text. A
// refusal because another computing call holds the server is of its own kind, "busy": the call
// itself was fine and may be sent again.
struct ToolError {
    std::string text;
    ErrorKind kind = ErrorKind::Failed;
    bool busy = false;
    ToolError(std::string t = {}, ErrorKind k = ErrorKind::Failed) : text(std::move(t)), kind(k) {}
    bool operator==(const ToolError&) const = default;
};

// The outcome of one tool run: its JSON value, or why there is none.
using ToolResult = std::expected<json, ToolError>;

// Runs one tool of the table on the session. Called only on a worker thread that holds the
// computing-call lock; must not throw for any outside input (a throw is a broken invariant that
// the worker contains).
using CallFn = std::function<ToolResult(const std::string& tool, json arguments, progress::Progress& progress)>;
// Redacts a text that leaves the server (root paths to labels, identifying values to "[redacted]").
using RedactFn = std::function<std::string(std::string_view)>;
// Answers a read-only tool (ToolSpec::read_only) while another call holds the computing-call
// lock, from the state the last finished call left.
using WhileBusyFn = std::function<ToolResult(const std::string& tool, const json& arguments)>;

struct Options {
    ToolTable tools;
    CallFn call;
    RedactFn redact;  // empty: texts leave unchanged
    WhileBusyFn while_busy;  // empty: read-only tools are refused as busy too
    std::shared_ptr<const audit::Audit> audit = std::make_shared<const audit::Audit>();
    std::optional<std::chrono::nanoseconds> job_timeout = std::chrono::minutes(60);  // none: no deadline
    // One line for an event the operator should see (a tool that broke an invariant); empty: dropped.
    std::function<void(std::string_view)> diagnostic;
    std::chrono::milliseconds progress_period{250};
};

// max(minutes, 1) minutes; nothing (no deadline) when that does not fit the clock.
std::optional<std::chrono::nanoseconds> job_timeout(std::uint64_t minutes);
// settings::data_dir()/mcp when the audit log is on, else nothing.
std::optional<std::filesystem::path> audit_folder(bool audit_log);

inline constexpr std::string_view busy_text =
    "the server is busy with another computing call; wait for it or cancel it";
inline constexpr std::string_view not_initialized_text = "the session is not initialized yet: send initialize first";
inline constexpr std::string_view no_result_text = "the worker thread ended without a result";

// ---- result shaping -------------------------------------------------------------------------

// A failure carrying a fixed message of the server, unchanged.
ToolResult c_public(std::string message, ErrorKind kind = ErrorKind::Failed);
// The refusal of a call that came while another computing call holds the server (busy_text),
// or, when that call was asked to stop and has not yet, one that says so.
ToolError busy_refusal(std::optional<std::string> stopping = std::nullopt);
// The kind a client reads in the result's _meta: "busy" for a busy refusal, else kind_name(kind).
std::string_view kind_text(const ToolError& e);
// {"content": [{"text": compact JSON, "type": "text"}], "isError": false, "structuredContent": value}
// or {"_meta": {"kind": kind_text(error)}, "content": [{"text": message, "type": "text"}], "isError": true}.
json tool_result(const ToolResult& r);
// The compact JSON text of a value, cut to its first 200 characters: the audit summary of a success.
std::string summary_of(const json& value);
// The client's "progressToken" from a request's _meta: a string, or an integer within the signed
// 64-bit range; nothing for anything else.
std::optional<json> progress_token(const json& meta);

// Whether a waiting call's progress is worth a notification: the message changed (byte for byte)
// or the fraction moved by more than 0.01 in 32-bit arithmetic since the last one sent (exactly
// 0.01 is not enough; two NaN fractions count as equal).
bool progress_moved(std::string_view last_message, float last_fraction, std::string_view message, float fraction);

// The "progress" of the next notification, given the last one sent. Values move in whole
// thousandths, so each one a client shows (as a per cent with one decimal) differs from the one
// before: the fraction clamped to 0..1 (NaN as 0) and cut down to its thousandth. Where that does
// not rise above the last one (a new message at the same fraction, or a stage that starts lower),
// since each notification's progress must rise: one thousandth above the last, as long as that
// stays below 1 and within progress_lead of the fraction, else the next value above the last (the
// message is shown, the progress does not run ahead of the work). Nothing once 1 has been sent.
inline constexpr double progress_lead = 0.05;
std::optional<double> notified_progress(std::optional<double> last_sent, float fraction);

// ---- one-shot result channel ------------------------------------------------------------------

// Carries one tool result from a worker to whoever waits for it; the receiver learns when the
// worker ended without sending one (its continuation then runs with nothing).
using ResultChannel = job::Channel<ToolResult>;

// ---- jobs -----------------------------------------------------------------------------------

// One computing call: a background one, or a plain one whose client waits for its answer.
struct Job {
    std::uint64_t number = 0;  // of the handle ("job7": 7)
    std::string tool;          // without the "_async" ending
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<progress::Progress> progress;
    mutable std::mutex mutex;
    std::optional<ToolResult> result;  // nothing while it runs
    bool cancel_requested = false;     // cancel_job came while it ran
    std::chrono::steady_clock::time_point cancel_at;  // when it came
};

// ---- the handler object -------------------------------------------------------------------------

struct RpcError {
    int code;
    std::string message;
};

class QrvServer {
public:
    explicit QrvServer(Options options);

    // The table entry of exactly that name.
    const ToolSpec* spec(std::string_view name) const;
    std::string text(std::string_view s) const;

    // Probes the computing-call lock and starts the tool's job; the refusal when the lock is held
    // (busy) or the thread cannot be started. Once the server has stopped, the channel closes empty.
    std::expected<std::shared_ptr<ResultChannel>, ToolError> start(std::string tool, json arguments,
                                                                   std::shared_ptr<progress::Progress> progress);
    // The answer of a read-only tool while the computing-call lock is held; nothing when the
    // server has no such answers.
    std::optional<ToolResult> answer_while_busy(const std::string& tool, const json& arguments) const;

    // Files a started call under the next handle ("job1", …) and collects its result; `then`, when
    // given, runs with the result once it is filed (a plain call's answer). Only the last
    // KEPT_FINISHED finished jobs are kept: older finished ones are dropped here.
    std::string add_job(std::string tool, std::shared_ptr<progress::Progress> progress,
                        const std::shared_ptr<ResultChannel>& channel,
                        std::function<void(const ToolResult&)> then = {});
    // A running job that cancel_job asked to stop, as "{tool} ({handle})"; nothing when none is.
    std::optional<std::string> stopping_job() const;
    // The job of a handle, or nothing.
    std::shared_ptr<Job> job(const std::string& handle) const;
    // Why there is no job of that handle: "no job '{}'", or that it finished and was dropped.
    std::string missing_job_text(const std::string& handle) const;
    // {"jobs": [{"elapsed_s", "job", "message", "progress", "state", "tool"}, …]} sorted by handle
    // text, with "dropped" (finished jobs dropped so far) and, when some were, a "note" saying so.
    json list_jobs() const;
    static constexpr std::size_t KEPT_FINISHED = 100;

    // The answers of "tools/list", "prompts/list", "prompts/get", "resources/list", "resources/read".
    json list_tools() const;
    json list_prompts() const;
    std::expected<json, RpcError> get_prompt(const json& params) const;
    json list_resources() const;
    std::expected<json, RpcError> read_resource(const json& params) const;

    const audit::Audit& audit() const { return *audit_; }

    // Asks every running tool to stop and waits until their workers have ended; no tool runs after.
    void stop();

    // The computing-call lock with the tool runner, shared with the worker threads.
    struct Core;

private:
    std::shared_ptr<Core> core_;
    RedactFn redact_;
    WhileBusyFn while_busy_;
    std::shared_ptr<const audit::Audit> audit_;
    mutable std::mutex jobs_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
    std::uint64_t jobs_dropped_ = 0;  // under jobs_mutex_
    std::atomic<std::uint64_t> job_counter_{0};
    ToolTable specs_;
    std::optional<std::chrono::nanoseconds> job_timeout_;
    std::function<void(std::string_view)> diagnostic_;
    job::Crew crew_;  // last: its workers are joined before the rest goes
};

// The answer to "initialize": the server information, the capabilities (tools, prompts,
// resources) and the instructions, with the negotiated protocol version.
json initialize_result(const json& params);
// The client's version when it is one the server speaks, else the newest.
std::string negotiate_version(const json& params);

// ---- serving --------------------------------------------------------------------------------

// The options of the real server: the session moves behind the computing-call lock, the tool
// table is tools::specs(), texts are redacted by the session's redactor, the audit folder and the
// job timeout come from its configuration.
Options session_options(session::Session session);

// Serves the protocol on two file descriptors until the input ends. Fails with "MCP handshake
// failed: …" when the input ends before an initialize request; a request other than ping before
// it is answered with an invalid-request error (not_initialized_text) and the wait goes on. At the end it
// finishes the requests already read (a tool call is waited for up to `grace`), asks the tool
// runs still going to stop, waits for their workers to end and returns.
Status serve(Options options, int in_fd, int out_fd, std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
// serve on standard input and output.
Status serve_stdio(Options options);

}  // namespace qrv::mcp::server
