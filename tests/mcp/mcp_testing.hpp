// A server on a pair of pipes inside the test process, with a small table of test tools, and the
// means to talk to it line by line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace qrv::mcp::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A tool whose run the test controls: it reports and checks the cancel flag until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
};

inline std::shared_ptr<const std::vector<ToolSpec>> test_table() {
    auto t = std::make_shared<std::vector<ToolSpec>>();
    const json obj = {{"type", "object"}};
    t->push_back({obj, "gate", "Runs until the test releases it or it is cancelled.", true});
    t->push_back({obj, "steps", "Reports the fractions it is given, one per 80 ms.", true});
    t->push_back({obj, "boom", "Throws.", true});
    t->push_back({obj, "fail", "Fails with its text.", false});
    t->push_back({json::array(), "echo", "Returns its arguments.", false});
    return t;
}

class ServerPipe {
public:
    explicit ServerPipe(std::function<void(server::Options&)> tweak = {}) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        to_server_ = in[1];
        from_server_ = out[0];
        server::Options o;
        o.tools = test_table();
        o.call = [g = gate_](const std::string& tool, json args, progress::Progress& p) -> server::ToolResult {
            if (tool == "echo") return json{{"args", args}};
            if (tool == "fail") return std::unexpected(args.value("text", std::string("failed")));
            if (tool == "boom") throw std::runtime_error("broken invariant");
            if (tool == "steps") {
                for (const auto& f : args["fractions"]) {
                    std::this_thread::sleep_for(80ms);
                    if (p.cancelled()) return std::unexpected(std::string("cancelled"));
                    p.report(f[0].get<std::string>(), f[1].get<float>());
                }
                return json{{"done", true}};
            }
            ++g->entered;
            std::unique_lock l(g->m);
            while (!g->open && !p.cancelled()) g->cv.wait_for(l, 5ms);
            if (p.cancelled()) return std::unexpected(std::string("cancelled"));
            return json{{"released", true}};
        };
        o.diagnostic = [this](std::string_view line) {
            std::lock_guard l(diag_mutex_);
            diagnostics_.emplace_back(line);
        };
        o.progress_period = 50ms;
        if (tweak) tweak(o);
        thread_ = std::thread([this, o = std::move(o), fd_in = in[0], fd_out = out[1]]() mutable {
            status_ = server::serve(std::move(o), fd_in, fd_out, 200ms);
            ::close(fd_in);
            ::close(fd_out);
        });
    }
    ~ServerPipe() {
        gate_->release();
        close_input();
        if (thread_.joinable()) thread_.join();
        ::close(from_server_);
    }

    void send_raw(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(to_server_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void send(const json& m) { send_raw(m.dump()); }
    void request(const json& id, const std::string& method, json params = nullptr) {
        json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) m["params"] = std::move(params);
        send(m);
    }
    void initialize(const std::string& version = "2025-11-25") {
        request(0, "initialize",
                {{"protocolVersion", version},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        const json r = next();
        ASSERT_TRUE(r.contains("result")) << r.dump();
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    void call(const json& id, const std::string& tool, json args = nullptr, json meta = nullptr) {
        json params = {{"name", tool}};
        if (!args.is_null()) params["arguments"] = std::move(args);
        if (!meta.is_null()) params["_meta"] = std::move(meta);
        request(id, "tools/call", std::move(params));
    }

    // The next line from the server as JSON; null after `wait` without one. The default only
    // guards against a server that never answers: it is no measure of how soon one does (under a
    // sanitizer on a busy machine an answer that takes milliseconds alone can take many seconds).
    json next(std::chrono::milliseconds wait = 120000ms) {
        for (;;) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_.push_back(line);
                return json::parse(line);
            }
            pollfd p{from_server_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
            char chunk[65536];
            const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lines until the response with this id (notifications and other answers collected in `seen`).
    json response(const json& id, std::vector<json>* seen = nullptr) {
        for (;;) {
            json m = next();
            if (m.is_null()) return m;
            if (m.contains("id") && m["id"] == id && !m.contains("method")) return m;
            if (seen) seen->push_back(std::move(m));
        }
    }
    // Calls and returns the answer's result (a tool result) or the whole error message.
    json call_result(const json& id, const std::string& tool, json args = nullptr) {
        call(id, tool, std::move(args));
        const json r = response(id);
        return r.contains("result") ? r["result"] : r;
    }
    void close_input() {
        if (to_server_ >= 0) ::close(to_server_);
        to_server_ = -1;
    }
    Status wait_end() {
        close_input();
        thread_.join();
        return status_;
    }
    Gate& gate() { return *gate_; }
    std::vector<std::string> diagnostics() {
        std::lock_guard l(diag_mutex_);
        return diagnostics_;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    int to_server_ = -1;
    int from_server_ = -1;
    std::string buf_;
    std::vector<std::string> lines_;
    std::thread thread_;
    Status status_;
    std::mutex diag_mutex_;
    std::vector<std::string> diagnostics_;
};

// Waits until `pred` holds, up to `limit`: a guard against a state that never comes, not a
// measure of how soon it does.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

inline std::string tool_text(const json& result) { return result["content"][0]["text"].get<std::string>(); }

}  // namespace qrv::mcp::testing
