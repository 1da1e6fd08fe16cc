// One pair, one answer in every front end: drawn pairs (a rigid move that registers, a mirrored
// copy, a series moved onto a frame of reference of its own) written as image series, the moving
// one with a box drawn on it, then registered and the box carried onto the fixed image through the
// library's requests, `qrv-dev register`, the server (qrv-mcp as a child over its pipes) and the
// viewer's harness (the registration section, then the propagation through its result, accepted
// where it is held): the same verdict, failed and held marks, warnings, and the same share of the
// box mapped outside the fixed image with the same warnings. Every pair runs the rigid method
// under mean squares, the one metric each front end lets its user ask of that method.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/reg_service.hpp"
#include "analysis/select.hpp"
#include "app/reg/reg_fixture.hpp"
#include "base/fsio.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/reg_families.hpp"
#include "support/server_exe.hpp"

namespace qrv::app::testing {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using qrv::testing::reg_families::Family;

// qrv-mcp as a child over two pipes, one request a line and one answer a line, each read by a
// deadline.
class ServerChild {
public:
    // The child reads requests from `in` and writes answers to `out`; this side keeps the opposite
    // ends, `in[1]` and `out[0]`. A constructor can't return an error, so when a pipe can't be
    // made the members stay at -1 and started() tells the caller.
    ServerChild(const fs::path& config, const fs::path& home) {
        int in[2], out[2];
        // O_CLOEXEC keeps the raw pipe ends out of every program executed from here. Without it
        // the server would inherit a copy of `in[1]`, and closing `to_` would never give it end of
        // input. The copies dup2 makes on 0 and 1 don't carry the flag, so those two stay open
        // across execl.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // What the server writes to stderr would mix with the test's own output. If /dev/null
            // can't be opened, it simply keeps the inherited stderr.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            // The server's home, data and config folders are moved under the test's own, so the
            // settings of whoever runs the tests don't change its answers.
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            execl(qrv::testing::mcp_exe(), "qrv-mcp", "--config", config.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the buffered output
            // copied from the test process, which exit() would run and print a second time.
            _exit(127);
        }
        // The child's ends must be closed here too: while this process held `out[1]`, read() would
        // not report end of file after the server's death, and answer() would wait out its whole
        // deadline.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ServerChild() {
        // Closing the input first gives the server its end of input, the chance to finish by
        // itself.
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            int status = 0;
            // With WNOHANG, 0 means the child still runs, so only then is it signalled, followed
            // by a blocking wait that leaves no zombie. A child that has already ended is reaped
            // by this first call and its pid isn't signalled.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGTERM);
                waitpid(pid_, &status, 0);
            }
        }
    }
    // A copy would close the same descriptors and wait for the same child a second time.
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    // True says that the pipes and the fork succeeded, not that the program ran: a failed execl
    // shows up in initialize(), whose answer never comes.
    bool started() const { return pid_ > 0 && to_ >= 0 && from_ >= 0; }

    // The protocol's handshake, to be made once before the first call(). It uses id 0, which
    // call() can't repeat because its ids start at 1.
    bool initialize() {
        if (!send({{"jsonrpc", "2.0"},
                   {"id", 0},
                   {"method", "initialize"},
                   {"params",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", J::object()},
                     {"clientInfo", {{"name", "front-ends"}, {"version", "1"}}}}}}))
            return false;
        if (!answer(0)) return false;
        // A notification has no id and gets no answer, so nothing is read after it.
        return send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }

    // A tool's structured result; the error's text when the tool refused.
    std::pair<J, std::string> call(const std::string& tool, const J& arguments) {
        // A new id for each call lets answer() pass over anything that belongs to an earlier
        // request.
        const int id = ++id_;
        if (!send({{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", tool}, {"arguments", arguments}}}}))
            return {J(), "the server's input is closed"};
        const auto a = answer(id);
        if (!a) return {J(), "no answer from the server"};
        const J& r = (*a)["result"];
        // Refusals and broken pipes both arrive as text in the second member, so callers test only
        // whether that is empty. A result without `isError` counts as a success.
        if (r.value("isError", false)) return {J(), r["content"][0]["text"].get<std::string>()};
        return {r["structuredContent"], std::string()};
    }

private:
    bool send(const J& message) {
        // dump() without an indent escapes line breaks inside strings, so the one added here is
        // the only one and marks the end of the message.
        const std::string line = message.dump() + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            // write() may take only part of a long line; the loop goes on from `done` until the
            // rest is through.
            const ssize_t n = write(to_, line.data() + done, line.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The answer to request `id`, other lines (notifications) passed over; nothing after ten minutes.
    std::optional<J> answer(int id) {
        // The end is fixed once, so a stream of notifications can't push it back.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            // One read can bring several lines or half of one. Whole lines are used up before
            // polling again, and an unfinished tail stays in `buffer_` until the next read
            // completes it.
            for (auto at = buffer_.find('\n'); at != std::string::npos; at = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                // With exceptions off, a line that isn't JSON gives a discarded value, which
                // is_object() then turns away.
                J m = J::parse(line, nullptr, false);
                // A message with a `method` is a request from the server's side; its id may equal
                // ours by chance, so it isn't taken for the answer.
                if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method")) return m;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout and an interrupting signal both lead back to the top, where the time left
            // is worked out anew and decides. Ten minutes are 600000 ms, well within an int.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            // Zero is end of file: the server has closed its output, so waiting longer is
            // pointless.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // -1 stands for "not there" in all three handles; started() and the destructor both rely on
    // it.
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int id_ = 0;
    // Kept between calls, since a read may bring bytes beyond the answer being waited for.
    std::string buffer_;
};

// {"a", "b"} becomes "a; b", and no texts give an empty string, which the comparisons below match
// with a JSON null.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

TEST(RegFrontEndsUi, DrawnPairsAnswerAlikeInTheLibraryQrvDevTheServerAndTheViewer) {
    ASSERT_TRUE(qrv::testing::reg_families::sources().complete());
    struct Drawn {
        const char* name;
        Family family;
        // Checked against the library's answer alone; the other front ends are then compared with
        // the library.
        reg_service::Verdict verdict;
    };
    const Drawn drawn[] = {{"sound", Family::Rigid, reg_service::Verdict::Sound},
                           {"mirrored", Family::Mirrored, reg_service::Verdict::Failed},
                           {"cross-frame", Family::CrossFrame, reg_service::Verdict::Failed}};
    qrv::testing::TempDir root, out, home;
    std::vector<qrv::testing::reg_families::Case> cases;
    for (const Drawn& d : drawn) {
        cases.push_back(qrv::testing::reg_families::draw(d.family, 11));
        // Valid for this round only, as the next push_back may move the cases.
        const auto& c = cases.back();
        // The family's number and a last digit, 1 for fixed and 2 for moving, keep these texts
        // distinct: a family numbered 3 gives 2.25.121231 and 2.25.121232.
        qrv::testing::reg_families::write_series(*c.fixed, root / fmt::format("{}-fixed", d.name),
                                                 fmt::format("2.25.1212{}1", static_cast<int>(d.family)));
        qrv::testing::reg_families::write_series(*c.moving, root / fmt::format("{}-moving", d.name),
                                                 fmt::format("2.25.1212{}2", static_cast<int>(d.family)),
                                                 {qrv::testing::reg_families::box_roi(*c.moving, "BOX", 30.0)});
    }
    const fs::path config = home / "mcp.toml";
    ASSERT_TRUE(fsio::write_atomic(
        config, fmt::format("roots = [\"{}\"]\noutput_dir = \"{}\"\nphi_policy = \"redact\"\n",
                            fs::canonical(root.path()).string(), fs::canonical(out.path()).string())));
    // One server answers for all pairs, and its config has to be written before it starts. Being
    // declared after the temporary folders, it is destroyed before them, so the child has ended by
    // then.
    ServerChild server(config, home.path());
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.initialize());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = drawn[i].name;
        SCOPED_TRACE(name);
        const fs::path fixed_dir = root / fmt::format("{}-fixed", name),
                       moving_dir = root / fmt::format("{}-moving", name);

        // The library: the pair's request, then the box carried through its answer.
        progress::Progress progress;
        // Read back from disk instead of using the drawn case, so the library starts from the same
        // files as the other front ends.
        auto fixed = loader::load_directory(fixed_dir, progress);
        auto moving = loader::load_directory(moving_dir, progress);
        ASSERT_TRUE(fixed && moving);
        auto request = qrv::testing::reg_families::request_of(*fixed, *moving, registration::Metric::MeanSquares);
        // These three numbers recur in the qrv-dev options, the server's arguments and
        // section_run_script(). Change them in all four places together, or the front ends answer
        // different questions.
        request.settings.levels = 2;
        request.settings.iterations = 60;
        request.settings.samples = 2000;
        const auto a = reg_service::answer(request, progress);
        ASSERT_TRUE(a) << a.error().root();
        EXPECT_EQ(a->verdict, drawn[i].verdict) << joined(a->warnings);
        namespace sel = workflow::select;
        const auto entries = sel::list(*moving);
        ASSERT_EQ(entries.size(), 1u);
        const auto box = sel::structure(*moving, entries.front());
        ASSERT_TRUE(box);
        // The box was drawn on the moving image, so that image's grid is the source and the fixed
        // image the destination.
        auto subject = box->subject_on(moving->volume->grid());
        ASSERT_TRUE(subject) << subject.error().root();
        reg_service::PropRequest prop;
        prop.source = moving->volume;
        prop.destination = fixed->volume;
        prop.registration = reg_service::through(*a, "the registration", true);
        prop.subjects.push_back(std::move(*subject));
        const auto carried = reg_service::answer(prop, progress);
        ASSERT_TRUE(carried) << carried.error().root();
        ASSERT_EQ(carried->items.size(), 1u);
        const auto& item = carried->items.front();

        // qrv-dev register.
        const auto dev = qrv::testing::run_command(fmt::format(
            "{} register {} {} --method rigid --metric msd --levels 2 --iterations 60 --samples 2000 2>/dev/null",
            qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(fixed_dir),
            qrv::testing::quoted(moving_dir)));
        // Status 0 is required for the failing pairs as well: a bad verdict is read from the
        // output, not from the exit code.
        ASSERT_EQ(dev.status, 0) << dev.output;
        const J j = J::parse(dev.output);

        // The server: register, then propagate the box onto the fixed image (accepted where held).
        const auto f = server.call("open_dataset", {{"path", fmt::format("root1/{}-fixed", name)}});
        // `root1` leads to the first folder of the config's `roots`, so "root1/sound-moving" is
        // the folder written above as "sound-moving".
        const auto m = server.call("open_dataset", {{"path", fmt::format("root1/{}-moving", name)}});
        ASSERT_TRUE(f.second.empty() && m.second.empty()) << f.second << m.second;
        const auto reg = server.call("register", {{"fixed", {{"dataset", f.first["dataset"]}}},
                                                  {"moving", {{"dataset", m.first["dataset"]}}},
                                                  {"metric", "mean_squares"},
                                                  {"levels", 2},
                                                  {"iterations", 60},
                                                  {"samples", 2000}});
        ASSERT_TRUE(reg.second.empty()) << reg.second;
        // The handle from `register` ties this call to that result. `accept_held` matters for the
        // pairs whose result is held, which are to be carried here and not refused.
        const auto sp = server.call("propagate", {{"reg", reg.first["reg"]},
                                                  {"structures", {{{"structure", "BOX"}}}},
                                                  {"to", "fixed"},
                                                  {"accept_held", true}});
        ASSERT_TRUE(sp.second.empty()) << sp.second;
        ASSERT_EQ(sp.first["structures"].size(), 1u) << sp.first.dump();

        // The viewer's harness: the section's run, then the box through its result.
        const fs::path script = home / fmt::format("{}.ui", name);
        // `reg accept` comes after the section's `reg print`, so the first printed line still
        // shows a held result as held. The box is in B, `other` is the registration's other side,
        // and 0 is the index of the only structure.
        ASSERT_TRUE(fsio::write_atomic(script, section_run_script(fixed_dir, moving_dir, R"(reg accept
prop open B
prop target other
prop tick 0
prop start
prop wait
prop print
)")));
        const auto ui = qrv::testing::run_command(fmt::format(
            "{} {} 2>/dev/null", qrv::testing::quoted(qrv::testing::ui_exe()), qrv::testing::quoted(script)));
        ASSERT_EQ(ui.status, 0) << ui.output;
        std::vector<J> lines;
        std::istringstream in(ui.output);
        for (std::string line; std::getline(in, line);) lines.push_back(J::parse(line));
        // One line from `reg print` and one from `prop print`; the other commands must print
        // nothing on stdout.
        ASSERT_EQ(lines.size(), 2u) << ui.output;
        const J& section = lines[0];
        const bool held = a->held();
        // The section keeps its result in one of two places, under `held` or under `registration`,
        // and the library's answer says which to read.
        ASSERT_EQ(section["held"].is_null(), !held) << section.dump();
        const J& result = held ? section["held"] : section["registration"]["result"];
        const J& viewer_prop = lines[1];
        ASSERT_EQ(viewer_prop["report"].size(), 1u) << viewer_prop.dump();
        ASSERT_EQ(viewer_prop["report"][0]["items"].size(), 1u) << viewer_prop.dump();
        const J& viewer_item = viewer_prop["report"][0]["items"][0];

        const std::string verdict(reg_service::verdict_word(a->verdict));
        const J server_reg = reg.first["analysis"];
        for (const J* side : {&j, &server_reg}) {
            EXPECT_EQ((*side)["verdict"], verdict);
            EXPECT_EQ((*side)["failed"], a->verdict == reg_service::Verdict::Failed);
            EXPECT_EQ((*side)["held"], held);
            EXPECT_EQ((*side)["warnings"].get<std::vector<std::string>>(), a->warnings);
            // Only the number of landings is compared, not their contents.
            EXPECT_EQ((*side)["landings"].size(), a->landings.size());
        }
        EXPECT_EQ(result["verdict"], verdict);
        EXPECT_EQ(result["failed"], a->verdict == reg_service::Verdict::Failed);
        EXPECT_EQ(result["warnings"].get<std::vector<std::string>>(), a->warnings);

        // The share outside and the box's own warnings: the server rounds to three places.
        const J& server_item = sp.first["structures"][0];
        // The same rounding is applied to the library's value: 0.12345 becomes 123.45, then 123,
        // then 0.123. The viewer's share is not rounded, so it is compared at full precision.
        EXPECT_EQ(server_item["outside"].get<double>(), std::round(item.outside * 1000.0) / 1000.0);
        ASSERT_TRUE(viewer_item["outside"].is_number()) << viewer_item.dump();
        EXPECT_DOUBLE_EQ(viewer_item["outside"].get<double>(), item.outside);
        const std::string warned = joined(item.warnings);
        std::printf("%-12s %-7s outside %.4f, %zu warning(s) of the registration, the box's: %s\n", name.c_str(),
                    verdict.c_str(), item.outside, a->warnings.size(), warned.empty() ? "none" : warned.c_str());
        // Both give a null where the box has no warnings, and one joined text where it has some.
        EXPECT_EQ(server_item["warning"].is_null() ? std::string() : server_item["warning"].get<std::string>(), warned);
        EXPECT_EQ(viewer_item["warning"].is_null() ? std::string() : viewer_item["warning"].get<std::string>(), warned);
        // A held result carried as it is says so first in each front end (naming the registration
        // as that front end names it), the registration's own warnings after that line.
        std::vector<std::string> whole;
        // Takes the box's own warnings out of the full list by their text: {H, R, W} with W
        // belonging to the box leaves {H, R}. The viewer reports these apart from the item's,
        // while the server's list has them all.
        for (const auto& w : carried->warnings)
            if (std::find(item.warnings.begin(), item.warnings.end(), w) == item.warnings.end()) whole.push_back(w);
        EXPECT_EQ(whole.empty(), !held);
        const auto viewer_whole = viewer_prop["report"][0]["warnings"].get<std::vector<std::string>>();
        const auto server_all = sp.first["warnings"].get<std::vector<std::string>>();
        // The sizes must agree before the loops below index one list by the other's length.
        ASSERT_EQ(viewer_whole.size(), whole.size());
        ASSERT_EQ(server_all.size(), carried->warnings.size());
        // Starts at 1 because the first sentence names the registration in each front end's own
        // words.
        for (std::size_t k = 1; k < whole.size(); ++k) EXPECT_EQ(viewer_whole[k], whole[k]);
        for (std::size_t k = 1; k < server_all.size(); ++k) EXPECT_EQ(server_all[k], carried->warnings[k]);
        // The handles are given back before the next pair opens its own two datasets on the same
        // server.
        ASSERT_TRUE(server.call("close_dataset", {{"dataset", f.first["dataset"]}}).second.empty());
        ASSERT_TRUE(server.call("close_dataset", {{"dataset", m.first["dataset"]}}).second.empty());
    }
}

}  // namespace
}  // namespace qrv::app::testing
