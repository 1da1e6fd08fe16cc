// The handler's options for a real session: its tool table, its redactor, its audit folder and
// job timeout from the configuration, the tool runner around the session, and the answers of the
// read-only tools while a computation runs.
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "mcp/core.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace qrv::mcp::server {

namespace {

bool read_only(std::string_view tool) {
    return std::find(tools::read_only_tools.begin(), tools::read_only_tools.end(), tool) !=
           tools::read_only_tools.end();
}

// What the read-only tools answered when the last call finished, kept for the time a computing
// call holds the session. Written by the worker that holds the computing-call lock, read by the
// request handler.
class Snapshot {
public:
    // Recomputes every read-only answer; the caller holds the computing-call lock.
    void refresh(Core& core) {
        progress::Progress quiet;
        std::map<std::string, ToolResult, std::less<>> answers;
        for (auto& [tool, arguments] : tools::read_only_calls(core.session())) {
            auto key = tools::read_only_key(tool, arguments);
            if (!key) continue;  // every call listed reads back
            auto r = core.call_public(tool, std::move(arguments), quiet);
            answers.emplace(
                std::move(key->key),
                r ? ToolResult(std::move(*r)) : std::unexpected(ToolError(std::move(r.error().text), r.error().kind)));
        }
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
        stage_ = Stage::Finishing;
    }
    // A computing call has taken the session.
    void running(std::string tool) {
        std::lock_guard lock(mutex_);
        running_ = std::move(tool);
        stage_ = Stage::Running;
    }
    // The call that took the session is about to give it back: the answers kept are the current
    // state. (A read-only call changes nothing and leaves the stage as it is.)
    void idle() {
        std::lock_guard lock(mutex_);
        stage_ = Stage::Idle;
    }

    ToolResult answer(const std::string& tool, const json& arguments, const phi::SharedRedactor& redactor) const {
        auto key = tools::read_only_key(tool, arguments);
        if (!key)
            return std::unexpected(ToolError(redactor.text(fmt::format("{:#}", key.error())), key.error().kind()));
        std::lock_guard lock(mutex_);
        const auto it = answers_.find(key->key);
        if (it == answers_.end()) return std::unexpected(ToolError(redactor.text(key->missing), ErrorKind::NotFound));
        ToolResult r = it->second;
        if (!r) return r;
        // Values learned since (an anonymisation learns the names it replaces) are redacted too.
        json value = redactor.json(std::move(*r));
        const std::string tool_running = running_.empty() ? std::string("a call") : running_;
        if (value.is_object()) {
            switch (stage_) {
                case Stage::Idle:  // the lock is held by a read-only call, or by one not begun yet
                    break;
                case Stage::Running:
                    value["note"] = fmt::format(
                        "the state when the last call finished; {} is running and its changes are not shown yet",
                        tool_running);
                    break;
                case Stage::Finishing:
                    value["note"] = fmt::format("the state {} left; the server is finishing that call", tool_running);
                    break;
            }
        }
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ToolResult, std::less<>> answers_;  // by read-only key
    std::string running_;  // the last computing call that took the session
    // Where that call is: given back (the answers are the current state), running (its changes not
    // shown yet), or done and giving the session back (the answers are those it left).
    enum class Stage { Idle, Running, Finishing };
    Stage stage_ = Stage::Idle;
};

}  // namespace

Options session_options(session::Session session) {
    Options o;
    const auto& cfg = session.config();
    o.audit = std::make_shared<const audit::Audit>(audit_folder(cfg.audit_log));
    o.job_timeout = job_timeout(cfg.job_timeout_minutes);
    const auto redactor = session.redactor();
    o.redact = [redactor](std::string_view t) { return redactor->text(t); };
    o.tools = tools::specs();
    auto core = std::make_shared<Core>(std::move(session));
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->refresh(*core);
    // The session moves behind the computing-call lock: only a worker holding it runs this.
    o.call = [core, snapshot](const std::string& tool, json arguments, progress::Progress& progress) -> ToolResult {
        // A read-only call changes nothing: what was kept still stands, and the answers given
        // meanwhile need no note.
        const bool reads = read_only(tool);
        if (!reads) snapshot->running(tool);
        // However the call ends (a tool that throws included), the session is given back.
        struct GiveBack {
            Snapshot* snapshot;
            ~GiveBack() {
                if (snapshot) snapshot->idle();
            }
        } give_back{reads ? nullptr : snapshot.get()};
        auto r = core->call_public(tool, std::move(arguments), progress);
        if (!reads) snapshot->refresh(*core);
        if (r) return std::move(*r);
        return std::unexpected(ToolError(std::move(r.error().text), r.error().kind));
    };
    o.while_busy = [snapshot, redactor](const std::string& tool, const json& arguments) {
        return snapshot->answer(tool, arguments, *redactor);
    };
    return o;
}

}  // namespace qrv::mcp::server
