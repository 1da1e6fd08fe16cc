// Tool calls: progress notifications, cancellation, jobs, the watchdog, a tool that throws, and
// the audit log.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/audit.hpp"
#include "mcp/server.hpp"
#include "mcp_testing.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::json;
using testing::ServerPipe;
using testing::tool_text;

fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / fmt::format("qrv_mcp_{}_{}", name, ::getpid());
    fs::remove_all(d);
    return d;
}

std::vector<std::string> read_lines(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
}

// Strips the date and time of an audit line.
std::string body(const std::string& line) { return line.substr(line.find(' ') + 1); }
std::string without_ms(const std::string& line) {
    const std::string b = body(line);
    const auto sp = b.find(' ');
    const auto sp2 = b.find(' ', sp + 1);
    return b.substr(0, sp) + b.substr(sp2);
}

TEST(McpCalls, ProgressNotificationsComeBeforeTheAnswerRiseAndNeedAToken) {
    ServerPipe s;
    s.initialize();
    // Falls back at a new stage (0.6 -> 0.2); creeps by 0.005 (no notification on its own).
    const json fractions = json::parse(R"([["a",0.3],["a",0.6],["b",0.2],["b",0.205],["b",0.21],["b",0.9]])");
    // The server looks at a call's progress every 50 ms; on a loaded machine a look can come late
    // enough to miss a stage, so the call is made again (up to five times) until the
    // notifications show at least three states. Every answer is checked.
    std::vector<json> seen;
    for (int attempt = 0; attempt < 5 && (attempt == 0 || seen.size() < 3); ++attempt) {
        const int id = 10 + attempt;
        s.call(id, "steps", {{"fractions", fractions}}, {{"progressToken", "tok"}});
        seen.clear();
        const json r = s.response(id, &seen);
        ASSERT_FALSE(r.is_null());
        EXPECT_EQ(r["result"]["structuredContent"], json::parse(R"({"done":true})"));
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0]["params"],
              json::parse(R"({"message":"starting","progress":0.0,"progressToken":"tok","total":1.0})"));
    double last = -1;
    std::set<std::string> messages;
    for (const json& n : seen) {
        ASSERT_EQ(n["method"], "notifications/progress");
        const double p = n["params"]["progress"];
        EXPECT_GT(p, last) << n;
        last = p;
        messages.insert(n["params"]["message"]);
    }
    EXPECT_TRUE(messages.count("b"));
    // Nothing follows the answer.
    EXPECT_TRUE(s.next(300ms).is_null());

    // Without a token: the same call sends no notification at all.
    s.call(2, "steps", {{"fractions", fractions}});
    seen.clear();
    EXPECT_EQ(s.response(2, &seen)["result"]["isError"], false);
    EXPECT_TRUE(seen.empty());
}

TEST(McpCalls, CancelledCallGetsNoAnswerAndKeepsTheLockUntilItsCheckpoint) {
    const fs::path audit = fresh_dir("cancel");
    ServerPipe s([&](server::Options& o) { o.audit = std::make_shared<const audit::Audit>(audit); });
    s.initialize();
    s.call("c1", "gate", json::object(), {{"progressToken", 1}});
    ASSERT_TRUE(eventually([&] { return s.gate().entered.load() == 1; }));
    s.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "c1"}}}});
    // A cancelled request gets no answer at all: the next lines are the ping's and the echo's.
    s.request("p1", "ping");
    std::vector<json> seen;
    EXPECT_EQ(s.response("p1", &seen)["result"], json::object());
    // The run ends at its next checkpoint and is audited; until then a new call may be refused.
    ASSERT_TRUE(eventually([&] { return read_lines(audit).size() == 1; }));
    EXPECT_EQ(without_ms(read_lines(audit)[0]), "gate error cancelled");
    EXPECT_EQ(tool_text(s.call_result(2, "echo", {{"x", 1}})), "{\"args\":{\"x\":1}}");
    s.request("p2", "ping");
    EXPECT_EQ(s.response("p2", &seen)["result"], json::object());
    for (const json& m : seen) EXPECT_FALSE(m.contains("id") && m["id"] == "c1") << m;
    fs::remove_all(audit);
}

TEST(McpCalls, BusyRefusalsJobsAndTheirListing) {
    const fs::path audit = fresh_dir("jobs");
    ServerPipe s([&](server::Options& o) { o.audit = std::make_shared<const audit::Audit>(audit); });
    s.initialize();
    EXPECT_EQ(s.call_result(1, "list_jobs")["structuredContent"], json::parse(R"({"dropped":0,"jobs":[]})"));

    const json started = s.call_result(2, "gate_async", json::object());
    EXPECT_EQ(
        started["structuredContent"],
        json::parse(
            R"({"job":"job1","note":"poll with list_jobs, fetch with job_result, stop with cancel_job","tool":"gate"})"));
    ASSERT_TRUE(eventually([&] { return s.gate().entered.load() == 1; }));
    // While it runs: busy for plain and background calls (no handle used), a refusal of its own
    // kind, and the job tools answer.
    for (const std::string tool : {"echo", "echo_async", "gate", "gate_async"}) {
        const json busy = s.call_result(3, tool);
        EXPECT_EQ(busy["isError"], true) << tool;
        EXPECT_EQ(tool_text(busy), std::string(server::busy_text)) << tool;
        EXPECT_EQ(busy["_meta"], json::parse(R"({"kind":"busy"})")) << tool;
    }
    const json still = s.call_result(5, "job_result", {{"job", "job1"}});
    EXPECT_EQ(still["isError"], true);
    EXPECT_EQ(tool_text(still), "job1 is still running (gate: starting)");
    const json running = s.call_result(6, "list_jobs")["structuredContent"]["jobs"];
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]["state"], "running");
    EXPECT_EQ(running[0]["message"], "starting");
    // Job tools need a text handle.
    for (const json& bad : {json(nullptr), json::object(), json{{"job", 1}}}) {
        s.call(7, "cancel_job", bad);
        EXPECT_EQ(s.response(7)["error"], json::parse(R"({"code":-32602,"message":"a job handle is required"})"))
            << bad;
    }
    // Ids this server never gave, however they are spelt: none of them "finished and was dropped".
    for (const std::string id : {"job9", "job18446744073709551616", "job99999999999999999999999"})
        EXPECT_EQ(tool_text(s.call_result(8, "job_result", {{"job", id}})), "no job '" + id + "'");
    // An unknown tool is a protocol error (invalid params), its name echoed short.
    const std::string long_name(1 << 20, 'x');
    for (const std::string name : {"_async", "list_jobs_async", "nope", "Echo", long_name.c_str()}) {
        s.call(9, name);
        const json error = s.response(9)["error"];
        EXPECT_EQ(error["code"], -32602) << error;
        const std::string shown = name.size() > 80 ? std::string(64, 'x') + "… (1048576 bytes)" : name;
        EXPECT_EQ(error["message"], "unknown tool '" + shown + "'");
    }

    s.gate().release();
    ASSERT_TRUE(
        eventually([&] { return s.call_result(10, "list_jobs")["structuredContent"]["jobs"][0]["state"] == "done"; }));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(s.call_result(11, "job_result", {{"job", "job1"}})["structuredContent"],
                  json::parse(R"({"released":true})"));
    // A quick tool runs as a job too; failures end "failed"; twelve jobs sort as text.
    for (int i = 2; i <= 12; ++i) {
        const std::string tool = i % 2 ? "fail_async" : "echo_async";
        json r;
        ASSERT_TRUE(eventually([&] {
            r = s.call_result(100 + i, tool, json::object());
            return r["isError"] == false;
        }));
        EXPECT_EQ(r["structuredContent"]["job"], fmt::format("job{}", i));
        ASSERT_TRUE(eventually([&] {
            return s.call_result(12, "job_result", {{"job", fmt::format("job{}", i)}})["content"][0]["text"] !=
                   fmt::format("job{} is still running ({}: starting)", i, tool.substr(0, 4));
        }));
    }
    const json jobs = s.call_result(13, "list_jobs")["structuredContent"]["jobs"];
    std::vector<std::string> order;
    for (const auto& j : jobs) order.push_back(j["job"]);
    EXPECT_EQ(order, (std::vector<std::string>{"job1", "job10", "job11", "job12", "job2", "job3", "job4", "job5",
                                               "job6", "job7", "job8", "job9"}));
    EXPECT_EQ(jobs[2]["state"], "failed");
    EXPECT_EQ(jobs[3]["state"], "done");
    EXPECT_EQ(jobs[3].size(), 6u);

    // cancel_job of a finished job: requested, the job stays done, one audit line.
    EXPECT_EQ(s.call_result(14, "cancel_job", {{"job", "job1"}})["structuredContent"],
              json::parse(R"({"cancel_requested":true,"job":"job1"})"));
    EXPECT_EQ(s.call_result(15, "list_jobs")["structuredContent"]["jobs"][0]["state"], "done");
    // One line per run (12 jobs) and one for cancel_job; none for lists, job_result or refusals.
    ASSERT_TRUE(eventually([&] { return read_lines(audit).size() == 13; }));
    const auto lines = read_lines(audit);
    EXPECT_EQ(body(lines.back()), "cancel_job 0ms ok job1");
    EXPECT_EQ(without_ms(lines[0]), "gate ok {\"released\":true}");
    fs::remove_all(audit);
}

// The test server with one more tool, "look", that only reads: it answers {"fresh":true} when it
// runs and `kept` while a computing call holds the session.
std::function<void(server::Options&)> with_look(server::WhileBusyFn kept) {
    return [kept = std::move(kept)](server::Options& o) {
        auto table = std::make_shared<std::vector<ToolSpec>>(*o.tools);
        table->push_back({json{{"type", "object"}}, "look", "Reads the session.", false, true});
        o.tools = table;
        const auto call = o.call;
        o.call = [call](const std::string& tool, json args, progress::Progress& p) -> server::ToolResult {
            if (tool == "look") return json{{"fresh", true}};
            return call(tool, std::move(args), p);
        };
        o.while_busy = kept;
    };
}

TEST(McpCalls, ReadOnlyToolsAnswerWhileAComputationRunsAndCancelledJobsSaySo) {
    ServerPipe s(with_look([](const std::string& tool, const json& args) -> server::ToolResult {
        return json{{"args", args}, {"kept", tool}};
    }));
    s.initialize();
    EXPECT_EQ(s.call_result(1, "look")["structuredContent"], json::parse(R"({"fresh":true})"));
    EXPECT_EQ(s.call_result(2, "gate_async", json::object())["structuredContent"]["job"], "job1");
    ASSERT_TRUE(eventually([&] { return s.gate().entered.load() == 1; }));
    // Fifty read-only calls pipelined while the computation runs: every one answered, none busy;
    // a computing call is still refused.
    for (int i = 0; i < 50; ++i) s.call(100 + i, "look", {{"n", i}});
    std::map<int, json> answers;  // they may come in any order
    while (answers.size() < 50) {
        const json m = s.next();
        ASSERT_FALSE(m.is_null()) << answers.size() << " answers";
        answers[m["id"].get<int>()] = m["result"]["structuredContent"];
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[100 + i], json({{"args", {{"n", i}}}, {"kept", "look"}}));
    EXPECT_EQ(tool_text(s.call_result(3, "echo")), std::string(server::busy_text));
    EXPECT_EQ(tool_text(s.call_result(4, "job_result", {{"job", "job1"}})), "job1 is still running (gate: starting)");
    // Cancelled, the job reads "cancelled", not "failed".
    s.call_result(5, "cancel_job", {{"job", "job1"}});
    ASSERT_TRUE(eventually(
        [&] { return s.call_result(6, "list_jobs")["structuredContent"]["jobs"][0]["state"] == "cancelled"; }));
    EXPECT_EQ(tool_text(s.call_result(7, "job_result", {{"job", "job1"}})), "cancelled");
    EXPECT_EQ(s.call_result(8, "look")["structuredContent"], json::parse(R"({"fresh":true})"));
}

// Read-only calls that arrive together with a computing call, or with each other, are never
// refused as busy: one whose worker finds the lock taken after its probe passed is answered from
// the kept state, as one refused at the probe is.
TEST(McpCalls, ReadOnlyCallsRacingForTheLockAreNeverRefused) {
    ServerPipe s(
        with_look([](const std::string& tool, const json&) -> server::ToolResult { return json{{"kept", tool}}; }));
    s.initialize();
    int id = 1000;
    for (int round = 0; round < 20; ++round) {
        std::set<int> asked;
        const auto look = [&] {
            asked.insert(++id);
            s.call(id, "look");
        };
        for (int i = 0; i < 5; ++i) look();
        const int gate = ++id;
        s.call(gate, "gate_async", json::object());
        for (int i = 0; i < 20; ++i) look();
        std::size_t seen = 0;
        bool gate_answered = false;
        while (seen < asked.size() || !gate_answered) {
            const json m = s.next();
            ASSERT_FALSE(m.is_null()) << "round " << round << ": " << seen << " answers";
            if (m["id"] == gate) {
                gate_answered = true;
                continue;
            }
            ASSERT_TRUE(asked.count(m["id"].get<int>())) << m;
            ++seen;
            const json& r = m["result"];
            EXPECT_EQ(r["isError"], false) << "round " << round << ": " << m;
            EXPECT_TRUE(r["structuredContent"] == json({{"fresh", true}}) ||
                        r["structuredContent"] == json({{"kept", "look"}}))
                << m;
        }
        s.gate().release();
        ASSERT_TRUE(eventually([&] {
            const json jobs = s.call_result(++id, "list_jobs")["structuredContent"]["jobs"];
            return std::none_of(jobs.begin(), jobs.end(), [](const json& j) { return j["state"] == "running"; });
        }));
    }
}

// The test server with one more computing tool, "stubborn", that runs until `release`d whatever
// its cancel flag says, as a loop that never looks at it would.
std::function<void(server::Options&)> with_stubborn(std::shared_ptr<testing::Gate> release) {
    return [release = std::move(release)](server::Options& o) {
        auto table = std::make_shared<std::vector<ToolSpec>>(*o.tools);
        table->push_back({json{{"type", "object"}}, "stubborn", "Ignores its cancel flag.", true});
        o.tools = table;
        const auto call = o.call;
        o.call = [call, release](const std::string& tool, json args, progress::Progress& p) -> server::ToolResult {
            if (tool != "stubborn") return call(tool, std::move(args), p);
            ++release->entered;
            std::unique_lock l(release->m);
            release->cv.wait(l, [&] { return release->open; });
            return json{{"finished", true}, {"cancel_seen", p.cancelled()}};
        };
    };
}

// A plain computing call is a job: list_jobs shows it while its client waits, and cancel_job
// stops it. One that stops at its checkpoint answers its own "cancelled"; one that does not stop
// is answered as cancelled soon all the same, saying it is still stopping, while the server stays
// busy (and says why) until it ends, and job_result then gives what it did.
TEST(McpCalls, PlainComputingCallsAreJobsThatCancelJobReachesAndAnswersPromptly) {
    auto release = std::make_shared<testing::Gate>();
    ServerPipe s(with_stubborn(release));
    s.initialize();
    struct Case {
        std::string tool;
        std::string answer_starts;  // of the plain call's answer after cancel_job
        std::string state;          // of its job once it has ended
    };
    const std::vector<Case> cases = {
        {"gate", "cancelled", "cancelled"},
        {"stubborn",
         "cancelled: stubborn was asked to stop and has not stopped yet; the server stays busy until it "
         "has, and job_result job2 then gives what it did",
         "done"},
    };
    int id = 10;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string handle = fmt::format("job{}", i + 1);
        const int call_id = ++id;
        s.call(call_id, c.tool, json::object(), {{"progressToken", "t"}});
        json listed;
        ASSERT_TRUE(eventually([&] {
            listed = s.call_result(++id, "list_jobs")["structuredContent"]["jobs"];
            return listed.size() == i + 1 &&
                   (c.tool == "gate" ? s.gate().entered.load() == 1 : release->entered.load() == 1);
        })) << listed;
        EXPECT_EQ(listed[i]["job"], handle);
        EXPECT_EQ(listed[i]["tool"], c.tool);
        EXPECT_EQ(listed[i]["state"], "running");
        EXPECT_EQ(s.call_result(++id, "cancel_job", {{"job", handle}})["structuredContent"],
                  (json{{"cancel_requested", true}, {"job", handle}}));
        const json answer = s.response(call_id);
        ASSERT_TRUE(answer.contains("result")) << answer;
        EXPECT_EQ(answer["result"]["isError"], true) << answer;
        EXPECT_TRUE(tool_text(answer["result"]).starts_with(c.answer_starts)) << answer;
        if (c.tool == "stubborn") {
            EXPECT_EQ(answer["result"]["_meta"], json::parse(R"({"kind":"cancelled"})"));
            // Answered while the run goes on: the server is busy and says which call is stopping.
            const json busy = s.call_result(++id, "echo");
            EXPECT_EQ(tool_text(busy),
                      "the server is busy: stubborn (job2) was asked to stop and is still stopping; try again shortly");
            EXPECT_EQ(busy["_meta"], json::parse(R"({"kind":"busy"})"));
            EXPECT_EQ(s.call_result(++id, "list_jobs")["structuredContent"]["jobs"][i]["state"], "running");
            release->release();
        }
        ASSERT_TRUE(eventually(
            [&] { return s.call_result(++id, "list_jobs")["structuredContent"]["jobs"][i]["state"] == c.state; }));
    }
    // What the stubborn run did, though it was asked to stop: it finished, having seen the flag.
    EXPECT_EQ(s.call_result(++id, "job_result", {{"job", "job2"}})["structuredContent"],
              json::parse(R"({"cancel_seen":true,"finished":true})"));
    EXPECT_EQ(s.call_result(++id, "echo", {{"a", 1}})["isError"], false);
}

TEST(McpCalls, OnlyTheLastHundredFinishedJobsAreKept) {
    ServerPipe s;
    s.initialize();
    constexpr int n = 130;
    for (int i = 1; i <= n; ++i) {
        json r;
        ASSERT_TRUE(eventually([&] {
            r = s.call_result(i, "echo_async", json::object());
            return r["isError"] == false;
        }));
        // Each finishes before the next starts, so the table is pruned at every start past 100.
        ASSERT_TRUE(eventually([&] {
            return s.call_result(1000 + i, "job_result", {{"job", fmt::format("job{}", i)}})["isError"] == false;
        }));
    }
    const json listed = s.call_result(2000, "list_jobs")["structuredContent"];
    const std::size_t kept = server::QrvServer::KEPT_FINISHED;
    // The newest job was filed after the last pruning: one more than the kept number.
    ASSERT_EQ(listed["jobs"].size(), kept + 1);
    EXPECT_EQ(listed["dropped"], n - static_cast<int>(kept) - 1);
    EXPECT_EQ(listed["note"], fmt::format("{} older finished job(s) were dropped; the last {} finished jobs are kept",
                                          n - kept - 1, kept));
    std::set<std::string> handles;
    for (const auto& j : listed["jobs"]) handles.insert(j["job"]);
    EXPECT_FALSE(handles.contains("job29"));
    EXPECT_TRUE(handles.contains("job30"));
    EXPECT_TRUE(handles.contains(fmt::format("job{}", n)));
    // A dropped handle says so; one never handed out is unknown.
    EXPECT_EQ(tool_text(s.call_result(2001, "job_result", {{"job", "job1"}})),
              "job1 finished and was dropped: only the last 100 finished jobs are kept");
    EXPECT_EQ(tool_text(s.call_result(2002, "job_result", {{"job", "job999"}})), "no job 'job999'");
    EXPECT_EQ(tool_text(s.call_result(2003, "job_result", {{"job", "job01"}})), "no job 'job01'");
}

TEST(McpCalls, WatchdogCancelsAtTheDeadlineAndAThrowingToolLeavesTheServerUsable) {
    const fs::path audit = fresh_dir("watchdog");
    ServerPipe s([&](server::Options& o) {
        o.audit = std::make_shared<const audit::Audit>(audit);
        o.job_timeout = 200ms;
    });
    s.initialize();
    const auto t0 = std::chrono::steady_clock::now();
    const json r = s.call_result(1, "gate");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(tool_text(r), "cancelled");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);

    // A tool that throws: the lock is released, the call is answered, the next call runs.
    EXPECT_EQ(tool_text(s.call_result(2, "boom")), std::string(server::no_result_text));
    // The two plain calls were jobs 1 and 2.
    const json boom = s.call_result(3, "boom_async");
    EXPECT_EQ(boom["structuredContent"]["job"], "job3");
    ASSERT_TRUE(eventually(
        [&] { return tool_text(s.call_result(4, "job_result", {{"job", "job3"}})) == server::no_result_text; }));
    const json jobs = s.call_result(6, "list_jobs")["structuredContent"]["jobs"];
    ASSERT_EQ(jobs.size(), 3u) << jobs;
    EXPECT_EQ(jobs[0]["tool"], "gate");
    EXPECT_EQ(jobs[1]["tool"], "boom");
    EXPECT_EQ(jobs[1]["state"], "failed");
    EXPECT_EQ(s.call_result(5, "echo")["isError"], false);
    EXPECT_EQ(s.diagnostics(), (std::vector<std::string>{"qrv-mcp: tool boom stopped: broken invariant",
                                                         "qrv-mcp: tool boom stopped: broken invariant"}));
    ASSERT_TRUE(eventually([&] { return read_lines(audit).size() == 4; }));
    const auto lines = read_lines(audit);
    EXPECT_EQ(without_ms(lines[0]), "gate error cancelled");
    EXPECT_EQ(without_ms(lines[1]), "boom error the worker thread ended without a result");
    fs::remove_all(audit);
}

// The names of this process's threads that start with `prefix`.
std::vector<std::string> threads_named(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(t.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// The end of input stops the computations still running and waits for their workers: when the
// server returns, a background job has been cancelled and audited, and its thread is gone.
TEST(McpCalls, TheEndOfInputCancelsRunningWorkAndNoWorkerOutlivesTheServer) {
    const fs::path audit = fresh_dir("end");
    ServerPipe s([&](server::Options& o) { o.audit = std::make_shared<const audit::Audit>(audit); });
    s.initialize();
    EXPECT_EQ(s.call_result(1, "gate_async", json::object())["structuredContent"]["job"], "job1");
    ASSERT_TRUE(eventually([&] { return s.gate().entered.load() == 1; }));
    EXPECT_EQ(threads_named("qrv-mcp gate"), std::vector<std::string>{"qrv-mcp gate"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.wait_end());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(threads_named("qrv-mcp gate"), std::vector<std::string>{});
    const auto lines = read_lines(audit);  // no waiting: the worker has written it already
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(without_ms(lines[0]), "gate error cancelled");
    fs::remove_all(audit);
}

TEST(McpAudit, OneLinePerCallCutAndFlattenedAndNothingWhenOff) {
    const fs::path dir = fresh_dir("audit") / "nested" / "mcp";
    const audit::Audit a(dir);
    std::string text;
    for (int i = 0; i < 50; ++i) text += "line\r\nbreak ";  // 600 characters
    a.line("fail", 12, "error", text);
    const auto lines = read_lines(dir);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    ASSERT_EQ(l.size(), std::string("20261218T013100 ").size() + std::string("fail 12ms error ").size() + 400);
    EXPECT_EQ(l.find('\r'), std::string::npos);
    EXPECT_TRUE(l.substr(16).starts_with("fail 12ms error line  break line"));
    // The name of the file is the UTC date of the line.
    const auto name = fs::directory_iterator(dir)->path().filename().string();
    EXPECT_EQ(name, "audit-" + l.substr(0, 8) + ".log");
    EXPECT_EQ(l[8], 'T');

    // A FIFO under the day's name is skipped without blocking.
    fs::remove(dir / name);
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    a.line("fail", 1, "error", "x");
    EXPECT_TRUE(fs::is_fifo(dir / name));

    // Control characters, C1 controls and the Unicode line separators are escaped, a backslash
    // doubled: one call is one line, and nothing in it drives a terminal.
    fs::remove(dir / name);
    a.line("x\x1b", 1, "ok", std::string("a\0b\x1b[31mc\u2028d\u2029e\u0085f\x7fg\\h", 24));
    const auto escaped = read_lines(dir);
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(body(escaped[0]), "x\\x1b 1ms ok a\\x00b\\x1b[31mc\\u2028d\\u2029e\\u0085f\\x7fg\\\\h");

    const fs::path off = fresh_dir("audit_off");
    audit::Audit(std::nullopt).line("x", 1, "ok", "y");
    EXPECT_FALSE(fs::exists(off));
    fs::remove_all(dir.parent_path().parent_path());
}

}  // namespace
}  // namespace qrv::mcp
