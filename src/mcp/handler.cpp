// The request handling of one protocol session: the handshake, routing, tool calls with progress
// notifications and cancellation, the job tools, and the end of input.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "mcp/server_runtime.hpp"
#include "mcp/tools/args.hpp"

namespace qrv::mcp::server {

namespace {

using Clock = std::chrono::steady_clock;

// Longest line taken in; a longer one is answered as a parse error and skipped.
constexpr std::size_t max_line = 64u << 20;

constexpr std::string_view async_suffix = "_async";

// How long a plain call asked to stop by cancel_job may take before its client is answered anyway.
constexpr std::chrono::milliseconds stop_wait{400};
// A waiting call with a token hears from the server at least this often, whether or not its
// progress moved: a client that resets its timeout on progress keeps waiting through a long stage.
constexpr std::chrono::milliseconds keep_alive{1000};

// The one protocol version that has JSON-RPC batches (added by it, removed by the next).
constexpr std::string_view batch_version = "2025-03-26";

// Writes whole lines to the output, one writer at a time. A broken pipe ends all output quietly.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    void send(const json& message) {
        std::string line = jsonrpc::dump(message);
        line += '\n';
        std::lock_guard lock(mutex_);
        if (broken_) return;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken_ = true;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
    bool broken_ = false;
};

// Splits the input into lines (a trailing carriage return dropped). Blocks in read.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    struct Line {
        std::string text;
        bool overlong = false;
    };
    std::optional<Line> next() {
        for (;;) {
            if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                Line line{skipping_ ? std::string() : buf_.substr(start_, nl - start_), skipping_};
                start_ = scanned_ = nl + 1;
                skipping_ = false;
                if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
                return line;
            }
            // The lines taken are dropped once per read, so a burst of short lines costs linear time.
            buf_.erase(0, start_);
            start_ = 0;
            scanned_ = buf_.size();
            if (buf_.size() > max_line) {  // keep nothing of a line that is too long
                buf_.clear();
                scanned_ = 0;
                skipping_ = true;
            }
            if (eof_) {
                if (buf_.empty() && !skipping_) return std::nullopt;
                Line line{skipping_ ? std::string() : std::move(buf_), skipping_};
                buf_.clear();
                scanned_ = 0;
                skipping_ = false;
                if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // no line feed before this
    bool skipping_ = false;
    bool eof_ = false;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// The answers of one batch, sent together as one array once the last one is in. A request
// that gets no answer (cancelled by the client) is dropped from the count; a batch of
// notifications only gets no answer at all.
class Batch {
public:
    Batch(std::shared_ptr<Output> out, std::size_t expected) : out_(std::move(out)), expected_(expected) { flush(); }
    void add(json message) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(message));
        flush();
    }
    void drop() {
        std::lock_guard lock(mutex_);
        if (expected_ > 0) --expected_;
        flush();
    }

private:
    void flush() {
        if (sent_ || answers_.size() < expected_) return;
        sent_ = true;
        if (!answers_.empty()) out_->send(json(std::move(answers_)));
    }
    std::shared_ptr<Output> out_;
    std::mutex mutex_;
    std::size_t expected_;
    std::vector<json> answers_;
    bool sent_ = false;
};

// Where the answer of one request goes: straight to the output, or into its batch.
struct Reply {
    std::shared_ptr<Output> out;
    std::shared_ptr<Batch> batch;
    void send(json message) const {
        if (batch)
            batch->add(std::move(message));
        else
            out->send(message);
    }
    // The request gets no answer.
    void none() const {
        if (batch) batch->drop();
    }
};

// One tools/call request from its arrival until its one answer.
struct Pending {
    std::mutex mutex;
    bool answered = false;
    json id;
    std::string key;  // the id's text, the key of the in-flight table
    Reply reply;
    std::shared_ptr<progress::Progress> progress;
    std::optional<json> token;
    std::string last_message;
    float last_fraction = -1.0f;
    std::optional<double> sent;  // the last progress sent; each one sent is above the one before
    Clock::time_point sent_at{};
    std::shared_ptr<Job> job;    // a computing call's job, and its handle
    std::string handle;
};

// Whether a message gets an answer: requests and faults do, notifications and responses do not.
bool answered(const jsonrpc::Message& m) {
    return std::holds_alternative<jsonrpc::Request>(m) || std::holds_alternative<jsonrpc::Fault>(m);
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<QrvServer> server, std::shared_ptr<Runtime> rt, std::shared_ptr<Output> out,
               std::chrono::milliseconds period)
        : server_(std::move(server)), rt_(std::move(rt)), out_(std::move(out)), period_(period) {}

    void dispatch(jsonrpc::Message msg) { dispatch(std::move(msg), Reply{out_, nullptr}); }

    // The messages of one batch; their answers leave as one array.
    void dispatch_batch(std::vector<jsonrpc::Message> messages) {
        if (messages.size() == 1 && !std::holds_alternative<jsonrpc::Request>(messages.front()))
            return dispatch(std::move(messages.front()));
        const auto expected = static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), answered));
        const Reply reply{out_, std::make_shared<Batch>(out_, expected)};
        for (auto& m : messages) dispatch(std::move(m), reply);
    }

    bool calls_pending() const {
        std::lock_guard lock(inflight_mutex_);
        return !inflight_.empty();
    }

private:
    void dispatch(jsonrpc::Message msg, const Reply& to) {
        if (auto* f = std::get_if<jsonrpc::Fault>(&msg)) {
            to.send(jsonrpc::error(f->id, f->code, f->message));
        } else if (auto* n = std::get_if<jsonrpc::Notification>(&msg)) {
            if (n->method == "notifications/cancelled") cancelled(n->params);
        } else if (auto* r = std::get_if<jsonrpc::Request>(&msg)) {
            if (r->method == "tools/call") {
                auto p = std::make_shared<Pending>();
                p->id = r->id;
                p->key = jsonrpc::dump(r->id);
                p->reply = to;
                {
                    std::lock_guard lock(inflight_mutex_);
                    inflight_[p->key] = p;
                }
                rt_->post([self = shared_from_this(), p, params = std::move(r->params)] {
                    try {
                        self->call_tool(p, params);
                    } catch (const std::exception& e) {
                        self->answer(p, jsonrpc::error(p->id, jsonrpc::internal_error, e.what()));
                    }
                });
            } else {
                rt_->post([self = shared_from_this(), req = std::move(*r), to] {
                    try {
                        self->request(req, to);
                    } catch (const std::exception& e) {
                        // A handler that throws (out of memory) answers an internal error; the
                        // session goes on.
                        to.send(jsonrpc::error(req.id, jsonrpc::internal_error, e.what()));
                    }
                });
            }
        }
    }

    static void reply(const Reply& to, const json& id, std::expected<json, RpcError> r) {
        to.send(r ? jsonrpc::result(id, std::move(*r)) : jsonrpc::error(id, r.error().code, r.error().message));
    }

    // The list requests page nothing: every list comes whole, so no cursor a client may send
    // names a page of ours.
    static std::optional<RpcError> cursor_fault(const json& params) {
        if (!params.is_object()) return std::nullopt;
        const auto it = params.find("cursor");
        if (it == params.end() || it->is_null()) return std::nullopt;
        return RpcError{jsonrpc::invalid_params, "invalid cursor: every list comes whole, on one page"};
    }

    void request(const jsonrpc::Request& r, const Reply& to) {
        const std::string& m = r.method;
        if (m == "ping") return reply(to, r.id, json::object());
        if (m == "tools/list" || m == "prompts/list" || m == "resources/list" || m == "resources/templates/list") {
            if (auto fault = cursor_fault(r.params)) return reply(to, r.id, std::unexpected(std::move(*fault)));
            if (m == "tools/list") return reply(to, r.id, server_->list_tools());
            if (m == "prompts/list") return reply(to, r.id, server_->list_prompts());
            if (m == "resources/list") return reply(to, r.id, server_->list_resources());
            return reply(to, r.id, json{{"resourceTemplates", json::array()}});
        }
        if (m == "prompts/get") return reply(to, r.id, server_->get_prompt(r.params));
        if (m == "resources/read") return reply(to, r.id, server_->read_resource(r.params));
        if (m == "initialize")
            return reply(to, r.id,
                         std::unexpected(RpcError{jsonrpc::invalid_request, "the session is already initialized"}));
        // Everything else (completion/complete among it) belongs to a capability the server
        // does not declare.
        reply(to, r.id, std::unexpected(RpcError{jsonrpc::method_not_found, m}));
    }

    // Answers a pending call once; false when it had been answered already.
    bool answer(const std::shared_ptr<Pending>& p, json message) {
        {
            std::lock_guard lock(p->mutex);
            if (p->answered) return false;
            p->answered = true;
            p->reply.send(std::move(message));
        }
        forget(p);
        return true;
    }
    void forget(const std::shared_ptr<Pending>& p) {
        std::lock_guard lock(inflight_mutex_);
        if (const auto it = inflight_.find(p->key); it != inflight_.end() && it->second == p) inflight_.erase(it);
    }
    void answer_tool(const std::shared_ptr<Pending>& p, const ToolResult& r) {
        answer(p, jsonrpc::result(p->id, tool_result(r)));
    }

    void call_tool(const std::shared_ptr<Pending>& p, const json& params) {
        {
            std::lock_guard lock(p->mutex);
            if (p->answered) return;  // cancelled before it began
        }
        const auto name_it = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name_it == params.end() || !name_it->is_string()) {
            answer(p, jsonrpc::error(p->id, jsonrpc::invalid_params, "a tool name is required"));
            return;
        }
        const std::string name = name_it->get<std::string>();
        json args = nullptr;
        if (const auto a = params.find("arguments"); a != params.end()) args = *a;
        if (!args.is_null() && !args.is_object()) {
            answer(p, jsonrpc::error(p->id, jsonrpc::invalid_params, "the tool arguments must be an object"));
            return;
        }
        if (name == "job_result" || name == "cancel_job") return job_tool(p, name, args);
        if (name == "list_jobs") return answer_tool(p, server_->list_jobs());
        const bool background = name.size() >= async_suffix.size() && name.ends_with(async_suffix);
        const std::string base = background ? name.substr(0, name.size() - async_suffix.size()) : name;
        const ToolSpec* spec = server_->spec(base);
        // A name the server does not have is a protocol error (invalid params), as the protocol
        // puts it; a tool's own refusals are tool results.
        if (!spec) {
            answer(p,
                   jsonrpc::error(p->id, jsonrpc::invalid_params, fmt::format("unknown tool '{}'", args::echo(name))));
            return;
        }
        auto progress = std::make_shared<progress::Progress>();
        progress->set("starting");
        if (!background) {
            std::lock_guard lock(p->mutex);
            if (p->answered) return;
            p->progress = progress;
            if (const auto meta = params.find("_meta"); meta != params.end()) p->token = progress_token(*meta);
        }
        auto started = server_->start(spec->name, args, progress);
        if (!started) {
            // A tool that only reads is answered from the state the last call left.
            if (spec->read_only && started.error().busy)
                if (auto r = server_->answer_while_busy(spec->name, args)) {
                    if (*r)
                        server_->audit().line(spec->name, 0, "ok", summary_of(**r));
                    else
                        server_->audit().line(spec->name, 0, "error", r->error().text);
                    return answer_tool(p, *r);
                }
            if (started.error().busy) return answer_tool(p, std::unexpected(busy_refusal(server_->stopping_job())));
            return answer_tool(p, std::unexpected(std::move(started.error())));
        }
        if (background) {
            const std::string handle = server_->add_job(spec->name, progress, *started);
            return answer_tool(p, json{{"job", handle},
                                       {"note", "poll with list_jobs, fetch with job_result, stop with cancel_job"},
                                       {"tool", spec->name}});
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        if (spec->computing) {
            // A plain computing call is a job too: list_jobs shows it and cancel_job reaches it.
            const std::string handle = server_->add_job(spec->name, progress, *started, [weak, p](const ToolResult& r) {
                if (auto self = weak.lock()) self->answer_tool(p, r);
            });
            auto job = server_->job(handle);
            std::lock_guard lock(p->mutex);
            p->job = std::move(job);
            p->handle = handle;
        } else {
            (*started)->on_ready([weak, p](std::optional<ToolResult> r) {
                if (auto self = weak.lock())
                    self->answer_tool(p, r ? std::move(*r) : c_public(std::string(no_result_text)));
            });
        }
        schedule_tick(p);
    }

    void schedule_tick(const std::shared_ptr<Pending>& p) {
        rt_->post_after(period_, [weak = weak_from_this(), p] {
            if (auto self = weak.lock()) self->tick(p);
        });
    }

    // A quarter-second check of a waiting call: a notification when the message changed, the
    // fraction moved by more than 0.01 or a second passed since the last one, and only before the
    // answer. A call that cancel_job asked
    // to stop and that has not stopped within stop_wait is answered as cancelled at once, saying
    // that it is still stopping: the client is not kept waiting on a loop that is slow to see it.
    void tick(const std::shared_ptr<Pending>& p) {
        std::optional<ToolResult> stopping;
        {
            std::lock_guard lock(p->mutex);
            if (p->answered) return;
            if (const auto asked = p->job ? cancel_asked(*p->job) : std::nullopt) {
                if (Clock::now() - *asked >= stop_wait)
                    stopping = c_public(fmt::format("cancelled: {} was asked to stop and has not stopped yet; the "
                                                    "server stays busy until it has, and job_result {} then gives "
                                                    "what it did",
                                                    p->job->tool, p->handle),
                                        ErrorKind::Cancelled);
            }
        }
        if (stopping) {
            answer_tool(p, *stopping);
            return;
        }
        {
            std::lock_guard lock(p->mutex);
            if (p->answered) return;
            const std::string message = p->progress->get();
            const float f = p->progress->fraction();
            const bool quiet_too_long = p->sent && Clock::now() - p->sent_at >= keep_alive;
            if (progress_moved(p->last_message, p->last_fraction, message, f) || quiet_too_long) {
                p->last_message = message;
                p->last_fraction = f;
                const auto value = notified_progress(p->sent, f);
                if (p->token && value) {
                    p->sent = value;
                    p->sent_at = Clock::now();
                    out_->send(jsonrpc::notification("notifications/progress", json{{"message", server_->text(message)},
                                                                                    {"progress", *value},
                                                                                    {"progressToken", *p->token},
                                                                                    {"total", 1.0}}));
                }
            }
        }
        schedule_tick(p);
    }

    // The client gave up a request: its run is asked to stop, and it gets no answer.
    void cancelled(const json& params) {
        if (!params.is_object()) return;
        const auto id = params.find("requestId");
        if (id == params.end()) return;
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(inflight_mutex_);
            const auto it = inflight_.find(jsonrpc::dump(*id));
            if (it == inflight_.end()) return;
            p = it->second;
        }
        {
            std::lock_guard lock(p->mutex);
            if (p->answered) return;
            p->answered = true;
            if (p->progress) p->progress->cancel();
            if (p->job) {
                std::lock_guard job_lock(p->job->mutex);
                if (!p->job->result && !p->job->cancel_requested) {
                    p->job->cancel_requested = true;
                    p->job->cancel_at = Clock::now();
                }
            }
            p->reply.none();
        }
        forget(p);
    }

    // When cancel_job asked a job that is still running to stop; nothing when it did not.
    static std::optional<Clock::time_point> cancel_asked(const Job& job) {
        std::lock_guard lock(job.mutex);
        if (!job.cancel_requested || job.result) return std::nullopt;
        return job.cancel_at;
    }

    void job_tool(const std::shared_ptr<Pending>& p, const std::string& name, const json& args) {
        const auto it = args.is_object() ? args.find("job") : args.end();
        if (!args.is_object() || it == args.end() || !it->is_string()) {
            answer(p, jsonrpc::error(p->id, jsonrpc::invalid_params, "a job handle is required"));
            return;
        }
        const std::string handle = it->get<std::string>();
        const auto job = server_->job(handle);
        if (!job) return answer_tool(p, c_public(server_->missing_job_text(handle), ErrorKind::NotFound));
        if (name == "cancel_job") {
            {
                std::lock_guard lock(job->mutex);
                if (!job->result && !job->cancel_requested) {
                    job->cancel_requested = true;
                    job->cancel_at = Clock::now();
                }
            }
            job->progress->cancel();
            server_->audit().line("cancel_job", 0, "ok", handle);
            return answer_tool(p, json{{"cancel_requested", true}, {"job", handle}});
        }
        ToolResult r;
        {
            std::lock_guard lock(job->mutex);
            if (!job->result)
                r = c_public(fmt::format("{} is still running ({}: {})", handle, job->tool,
                                         server_->text(job->progress->get())));
            else
                r = *job->result;
        }
        answer_tool(p, r);
    }

    std::shared_ptr<QrvServer> server_;
    std::shared_ptr<Runtime> rt_;
    std::shared_ptr<Output> out_;
    std::chrono::milliseconds period_;
    mutable std::mutex inflight_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> inflight_;
};

}  // namespace

Status serve(Options options, int in_fd, int out_fd, std::chrono::milliseconds grace) {
    const auto period = options.progress_period;
    auto server = std::make_shared<QrvServer>(std::move(options));
    auto out = std::make_shared<Output>(out_fd);
    LineReader reader(in_fd);

    // The handshake: nothing but an initialize request (or a ping) is served before it; any other
    // request is answered with an error, a notification is dropped.
    bool initialized = false;
    bool batches = false;  // the negotiated version has JSON-RPC batches
    while (!initialized) {
        auto line = reader.next();
        if (!line)
            return std::unexpected(
                Error("initialize request").context("connection closed").context("MCP handshake failed"));
        if (line->overlong) {
            out->send(jsonrpc::error(nullptr, jsonrpc::parse_error, "parse error: the line is too long"));
            continue;
        }
        if (blank(line->text)) continue;
        auto msg = jsonrpc::parse(line->text);
        if (auto* f = std::get_if<jsonrpc::Fault>(&msg)) {
            out->send(jsonrpc::error(f->id, f->code, f->message));
        } else if (auto* r = std::get_if<jsonrpc::Request>(&msg)) {
            if (r->method == "initialize") {
                out->send(jsonrpc::result(r->id, initialize_result(r->params)));
                batches = negotiate_version(r->params) == batch_version;
                initialized = true;
            } else if (r->method == "ping") {
                out->send(jsonrpc::result(r->id, json::object()));
            } else {
                // Answered, and the server keeps waiting for the handshake.
                out->send(jsonrpc::error(r->id, jsonrpc::invalid_request, std::string(not_initialized_text)));
            }
        }
    }

    auto rt = std::make_shared<Runtime>(2);
    auto conn = std::make_shared<Connection>(server, rt, out, period);
    while (auto line = reader.next()) {
        if (line->overlong) {
            out->send(jsonrpc::error(nullptr, jsonrpc::parse_error, "parse error: the line is too long"));
            continue;
        }
        if (blank(line->text)) continue;
        if (batches && line->text.find_first_not_of(" \t") != std::string::npos &&
            line->text[line->text.find_first_not_of(" \t")] == '[')
            conn->dispatch_batch(jsonrpc::parse_batch(line->text));
        else
            conn->dispatch(jsonrpc::parse(line->text));
    }
    // The input has ended: finish what was read, giving running tool calls a short grace, then
    // ask the tools still running to stop and wait for their workers: none outlives the server.
    const auto until = Clock::now() + grace;
    while (Clock::now() < until && !(rt->idle() && !conn->calls_pending()))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rt->stop();
    server->stop();
    return {};
}

Status serve_stdio(Options options) {
    // Every tool call runs on a thread of its own, and glibc would give the threads new malloc
    // arenas (up to eight per core) that keep what they freed: a session of thousands of calls
    // grew by tens of megabytes. A few shared arenas keep the server's size flat.
    ::mallopt(M_ARENA_MAX, 4);
    return serve(std::move(options), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace qrv::mcp::server
