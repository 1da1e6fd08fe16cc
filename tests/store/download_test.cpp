// The model-file download against loopback servers: progress figures, cancellation, failures,
// the ".part" file of RemoteFile::ensure, and an untrusted HTTPS server.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "store/download.hpp"
#include "store/testdata.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using Reply = testing::LoopbackServer::Reply;

// Records every report; asks to stop once `cancel_after` chunk reports were made.
class Recorder final : public progress::ProgressSink {
public:
    // A negative value means no cancellation; 0 would count as cancelled before the first report.
    explicit Recorder(int cancel_after = -1) : cancel_after_(cancel_after) {}
    void report(std::string_view m, float f) override {
        messages.emplace_back(m);
        fractions.push_back(f);
        // Only reports with a figure in MB count as chunks. The opening "Downloading ckpt" does
        // not, so Recorder(1) lets the transfer begin before it asks to stop.
        if (m.find(" MB") != std::string_view::npos) ++chunks_;
    }
    bool cancelled() const override { return cancel_after_ >= 0 && chunks_ >= cancel_after_; }
    std::vector<std::string> messages;
    std::vector<float> fractions;

private:
    int cancel_after_;
    int chunks_ = 0;
};

TEST(Download, ProgressFigures) {
    // One byte short of 2 MB, which shows that the figures are cut down and not rounded: 1999999
    // bytes print as "1", not "2".
    const std::string body(1999999, 'b');
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        Reply r;
        if (path == "/nolength") {
            r.body = std::string(1000, 'n');
            r.content_length = false;
        } else if (path == "/cut") {
            r.body = body;
            r.length_text = "5000000";  // announces more than it sends
        } else if (path == "/zero") {
            r.body = "";
        } else if (path.starts_with("/hop")) {  // /hop3 -> /hop2 -> ... -> /nolength
            // /hopN takes N redirects to reach /nolength: /hop4 answers 302 for 4, 3, 2 and 1.
            // That is within the limit of five, while /hop7 is beyond it.
            const int n = std::stoi(path.substr(4));
            r.status = 302;
            r.headers.push_back(n > 1 ? "Location: /hop" + std::to_string(n - 1) : "Location: /nolength");
        } else {
            r.status = 404;
            r.body = "gone";
        }
        return r;
    });
    testing::TempDir tmp;

    Recorder a;
    // Without a Content-Length the size passed by the caller serves as the total: 155851016 bytes
    // give "155 MB", and the 1000 bytes received give "0".
    ASSERT_TRUE(nn::cache::download_to_file(server.base() + "/nolength", tmp / "n.bin", 155851016, "ckpt", a));
    EXPECT_EQ(a.messages.front(), "Downloading ckpt");
    EXPECT_EQ(a.fractions.front(), 0.0f);
    EXPECT_EQ(a.messages.back(), "Downloading ckpt: 0 / 155 MB");
    EXPECT_EQ(fs::file_size(tmp / "n.bin"), 1000u);

    Recorder b;
    // Here the announced length wins over the caller's size of 1: the total is 5 MB and the last
    // fraction is 1999999 / 5000000 = 0.3999998. The last report therefore covers all bytes that
    // came before the connection ended.
    auto cut = nn::cache::download_to_file(server.base() + "/cut", tmp / "c.bin", 1, "big", b);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().chain().starts_with("download read: ")) << cut.error().chain();
    EXPECT_EQ(b.messages.back(), "Downloading big: 1 / 5 MB");
    EXPECT_EQ(b.fractions.back(), 0.3999998f);
    EXPECT_EQ(fs::file_size(tmp / "c.bin"), 1999999u);  // stays for the next attempt to overwrite

    Recorder c;
    ASSERT_TRUE(nn::cache::download_to_file(server.base() + "/zero", tmp / "z.bin", 0, "empty", c));
    EXPECT_EQ(fs::file_size(tmp / "z.bin"), 0u);
    // With a total of zero a plain division would give 0/0. A NaN fails this comparison as well,
    // so the check catches that too, not just values above 1.
    for (float f : c.fractions) EXPECT_LE(f, 1.0f);

    // Redirects are followed, up to five.
    Recorder h;
    ASSERT_TRUE(nn::cache::download_to_file(server.base() + "/hop4", tmp / "h.bin", 0, "h", h));
    EXPECT_EQ(fs::file_size(tmp / "h.bin"), 1000u);
    EXPECT_FALSE(nn::cache::download_to_file(server.base() + "/hop7", tmp / "h7.bin", 0, "h", h));
    EXPECT_FALSE(fs::exists(tmp / "h7.bin"));

    Recorder d;
    const std::string url = server.base() + "/missing";
    auto missing = nn::cache::download_to_file(url, tmp / "m.bin", 10, "m", d);
    ASSERT_FALSE(missing);
    // outer() is the outermost message alone; chain() adds the causes behind it, as used for the
    // cut body above.
    EXPECT_EQ(missing.error().outer(), "download " + url);
    EXPECT_FALSE(fs::exists(tmp / "m.bin"));  // nothing created before an answer

    Recorder e;
    // Relies on nothing listening on port 1 of the loopback address, so the connection fails at
    // once without a server.
    auto refused = nn::cache::download_to_file("http://127.0.0.1:1/x", tmp / "r.bin", 10, "r", e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(), "download http://127.0.0.1:1/x");
    // A file: address must fail, not copy a local file to the target.
    auto scheme = nn::cache::download_to_file("file:///etc/passwd", tmp / "p.bin", 10, "p", e);
    ASSERT_FALSE(scheme);
    EXPECT_FALSE(fs::exists(tmp / "p.bin"));
}

TEST(Download, CancelDeletesThePartialFile) {
    testing::LoopbackServer server([&](const std::string&, const std::string&) {
        Reply r;
        // 8 MiB sent with pauses keeps the transfer going long enough for the stop request after
        // the first chunk report to take effect.
        r.body = std::string(8 << 20, 'x');
        r.pause_ms = 5;
        return r;
    });
    testing::TempDir tmp;
    Recorder sink(1);
    auto r = nn::cache::download_to_file(server.base() + "/f", tmp / "f.part", 0, "f", sink);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));
    // Unlike the cut transfer in ProgressFigures, whose partial file stays, a cancelled one
    // removes what it has written.
    EXPECT_FALSE(fs::exists(tmp / "f.part"));
}

TEST(Download, RemoteFileEnsure) {
    std::atomic<int> served{0};
    testing::LoopbackServer server([&](const std::string&, const std::string&) {
        ++served;
        Reply r;
        r.body = "contents";
        return r;
    });
    testing::TempDir tmp;
    // The initialiser gives the file name, the address and the expected size; 8 is the length of
    // "contents".
    const nn::cache::RemoteFile f{"pytorch_model.bin", server.base() + "/pytorch_model.bin", 8};
    progress::Quiet quiet;
    EXPECT_FALSE(f.is_cached(tmp / "w"));
    // The folder "w" does not exist yet, so ensure has to create it before it downloads.
    auto path = f.ensure(tmp / "w", quiet);
    ASSERT_TRUE(path) << path.error().chain();
    EXPECT_EQ(*path, tmp / "w/pytorch_model.bin");
    EXPECT_EQ(fsio::read_all(*path).value_or(""), "contents");
    EXPECT_FALSE(fs::exists(tmp / "w/pytorch_model.part"));
    EXPECT_TRUE(f.is_cached(tmp / "w"));
    // Present whatever its size: no request.
    std::ofstream(tmp / "w/pytorch_model.bin") << "x";
    ASSERT_TRUE(f.ensure(tmp / "w", quiet));
    EXPECT_EQ(served, 1);
    // A folder under the name is not a file: the download runs and the rename fails.
    const nn::cache::RemoteFile g{"vocab.json", server.base() + "/vocab.json", 8};
    fs::create_directories(tmp / "v/vocab.json");
    EXPECT_FALSE(g.is_cached(tmp / "v"));
    EXPECT_FALSE(g.ensure(tmp / "v", quiet));
    EXPECT_EQ(served, 2);
    // The contents did arrive, and as the rename could not replace the folder, they remain under
    // the temporary name.
    EXPECT_TRUE(fs::is_regular_file(tmp / "v/vocab.part"));
    // A failing address names it twice: in the download and around it.
    const nn::cache::RemoteFile h{"a.bin", "http://127.0.0.1:1/a.bin", 8};
    auto failed = h.ensure(tmp / "h", quiet);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().chain().starts_with("download http://127.0.0.1:1/a.bin: download http://127.0.0.1:1/a.bin: "))
        << failed.error().chain();
    // The folder cannot be made below a file.
    std::ofstream(tmp / "plain") << "x";
    auto blocked = g.ensure(tmp / "plain/sub", quiet);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().outer(), "create " + (tmp / "plain/sub").string());
}

// A length written "+42" still sizes the progress; a body cut short keeps its ".part" and never
// takes the final name; what arrives whole is the file served, byte for byte.
TEST(Download, OddLengthsAndShortBodies) {
    std::string whole(700001, '\0');
    // 37 is odd, so i * 37 % 256 runs through all 256 byte values, zero and line ends included,
    // before it repeats. A copy that stops at a zero byte or translates line ends would change the
    // hash.
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 37 % 256);
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        Reply r;
        if (path == "/plus/w.bin") {
            r.body = std::string(42, 'p');
            r.length_text = "+42";
        } else if (path == "/short/w.bin") {
            // 1000 bytes go out under an announced length of 700001, so the end of the connection
            // has to be recognised as a failure and not as the end of the file.
            r.body = whole.substr(0, 1000);
            r.length_text = "700001";
        } else {
            r.body = whole;
        }
        return r;
    });
    testing::TempDir tmp;
    progress::Quiet quiet;
    Recorder plus;
    ASSERT_TRUE(nn::cache::download_to_file(server.base() + "/plus/w.bin", tmp / "p.bin", 0, "p", plus));
    EXPECT_EQ(fs::file_size(tmp / "p.bin"), 42u);
    for (float f : plus.fractions) EXPECT_LE(f, 1.0f);

    const nn::cache::RemoteFile cut{"w.bin", server.base() + "/short/w.bin", 700001};
    // The checks after this call matter to is_cached, which goes by the final name and not by
    // size: a short file under w.bin would pass for a finished download from then on.
    auto failed = cut.ensure(tmp / "s", quiet);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain().find("download read"), std::string::npos) << failed.error().chain();
    EXPECT_TRUE(fs::is_regular_file(tmp / "s/w.part"));
    EXPECT_FALSE(fs::exists(tmp / "s/w.bin"));

    const nn::cache::RemoteFile full{"w.bin", server.base() + "/full/w.bin", 700001};
    // Uses the same folder on purpose: w.part with its 1000 bytes is still there. It must be
    // overwritten, since appending the full body to it would give another hash.
    auto got = full.ensure(tmp / "s", quiet);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(hash::sha256(fsio::read_all(*got).value_or("")), hash::sha256(whole));
    EXPECT_FALSE(fs::exists(tmp / "s/w.part"));
}

// An HTTPS server whose certificate no authority signed is refused.
TEST(DownloadExt, UntrustedCertificateIsRefused) {
    testing::TempDir tmp;
    // -nodes leaves the key without a passphrase, so the Python server can load it without
    // prompting.
    auto made = testing::run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                                     testing::quoted(tmp / "key.pem") + " -out " + testing::quoted(tmp / "cert.pem"));
    ASSERT_EQ(made.status, 0) << made.output;
    std::ofstream(tmp / "hello.txt") << "hello";
    // Port 0 lets the system choose a free port, which the script prints for the test to read. The
    // flush is needed because output to a pipe is buffered and the parent would wait for a line
    // that stays in the child. The socket already listens when the port is printed, so a
    // connection made before serve_forever simply waits.
    std::ofstream(tmp / "serve.py")
        << "import http.server, ssl, sys, os\n"
           "os.chdir(sys.argv[1])\n"
           "s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
           "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "ctx.load_cert_chain('cert.pem', 'key.pem')\n"
           "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
           "print(s.server_address[1], flush=True)\n"
           "s.serve_forever()\n";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    // The child's standard output becomes the pipe. If python3 cannot be started, _exit ends the
    // child at once, without running the test program's exit handlers or going on with the tests a
    // second time.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execlp("python3", "python3", (tmp / "serve.py").c_str(), tmp.path().c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end above; otherwise read would not see the end of the
    // pipe when the child dies, and this loop would hang. As it is, a failed start ends the loop
    // with an empty port.
    std::string port;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') port += ch;
    ASSERT_FALSE(port.empty()) << "the HTTPS server did not start";
    progress::Quiet quiet;
    const std::string url = "https://127.0.0.1:" + port + "/hello.txt";
    // Both results are kept and checked only after the server is stopped and reaped, because a
    // failing ASSERT returns from the test and would leave the process running.
    auto r = nn::cache::download_to_file(url, tmp / "got.txt", 5, "hello", quiet);
    testdata::Service service;
    service.api = "https://127.0.0.1:" + port;
    auto listing = testdata::list(quiet, service);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "download " + url);
    // Failure alone would also fit a server that cannot be reached; the word "certificate" in the
    // chain shows that the refusal came from the TLS check.
    EXPECT_NE(r.error().chain().find("certificate"), std::string::npos) << r.error().chain();
    EXPECT_FALSE(fs::exists(tmp / "got.txt"));
    ASSERT_FALSE(listing);
    EXPECT_NE(listing.error().chain().find("certificate"), std::string::npos) << listing.error().chain();
}

}  // namespace
}  // namespace qrv
