// Download benchmark: a 200 MB file from a loopback HTTP server (python3's http.server, started
// here), fetched by nn::cache::download_to_file and by `curl -o` in the same run. Prints the
// median wall time of each (3 runs) and their ratio (target: ours at most 1.2 × curl).
//
//   bench_download
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "store/download.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// A port that was free a moment ago.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick an unused port; getsockname then reads back which one it
    // chose.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    const int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Tries a full TCP connect and drops it at once. It succeeds only when something is listening,
// which makes it the readiness test for the server started in main.
bool reachable(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv_bench_download_{}", ::getpid());
    fs::create_directories(dir / "served");
    {
        // The inner scope closes the stream, and so flushes it, before the server can hand the
        // file out.
        std::ofstream out(dir / "served/model.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        // A repeating pattern of 251 values, not zeros: bytes 0, 1 and 2 are 0, 131 and 11 (262
        // mod 251).
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
        for (int mb = 0; mb < 200; ++mb) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const int port = free_port();
    const pid_t server = ::fork();
    if (server == 0) {
        // The server logs each request; both its output streams are discarded so that they do not
        // mix with the results.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // http.server serves its current directory, so the child moves there before exec. Failures
        // leave through _Exit, which skips the exit handlers and stdio buffers inherited from the
        // parent.
        if (::chdir((dir / "served").c_str()) != 0) std::_Exit(126);
        const std::string p = std::to_string(port);
        ::execlp("python3", "python3", "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", nullptr);
        // Reached only when execlp fails, for instance because python3 is not on the path.
        std::_Exit(127);
    }
    // Polls up to 100 times with 50 ms between tries, so the server gets about 5 seconds to start
    // listening. Without the wait the first download could be refused.
    for (int i = 0; i < 100 && !reachable(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!reachable(port)) {
        std::fprintf(stderr, "the loopback server did not start\n");
        ::kill(server, SIGTERM);
        return 1;
    }
    const std::string url = fmt::format("http://127.0.0.1:{}/model.bin", port);
    const bool have_curl = std::system("command -v curl >/dev/null 2>&1") == 0;

    std::vector<double> ours, peer;
    for (int rep = 0; rep < 3; ++rep) {
        progress::Quiet quiet;
        // Removed outside the timed call, so each run writes a new file and the size check at the
        // end sees the last run's result.
        fs::remove(dir / "ours.bin");
        ours.push_back(bench::ms_of([&] {
            if (!nn::cache::download_to_file(url, dir / "ours.bin", 0, "model", quiet)) std::abort();
        }));
        if (have_curl) {
            fs::remove(dir / "curl.bin");
            // Silent mode keeps curl's progress meter out of the output. Its time includes
            // starting a shell and the curl process, while download_to_file is called within this
            // process.
            const std::string cmd = fmt::format("curl -s -o '{}' '{}'", (dir / "curl.bin").string(), url);
            peer.push_back(bench::ms_of([&] {
                if (std::system(cmd.c_str()) != 0) std::abort();
            }));
        }
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // 200 blocks of 1 MiB are 209,715,200 bytes, the same as 200 << 20. Only the length is
    // compared, not the content, and a mismatch also sets the exit status to 1.
    const bool same = fs::file_size(dir / "ours.bin") == 200u << 20;
    fmt::print("200 MB over loopback: download_to_file {:.0f} ms (median of 3){}\n", bench::median(ours),
               same ? "" : " - WRONG SIZE");
    if (have_curl)
        fmt::print("curl -o: {:.0f} ms; ours / curl = {:.2f}\n", bench::median(peer),
                   bench::median(ours) / bench::median(peer));
    else
        fmt::print("curl: not installed, no comparison\n");
    fs::remove_all(dir);
    return same ? 0 : 1;
}
