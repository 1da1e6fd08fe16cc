/*
 * Performs blocking GETs through libcurl, either streamed into a file with progress and
 * cancellation or collected into a string of bounded size. Each request owns an Easy, whose handle
 * is checked for null before common() sets the shared options and the caller adds its own. While
 * curl_easy_perform runs, libcurl hands the data to callbacks that work on a Transfer or a Sink
 * living on the caller's stack. A callback can only stop the transfer, so it records the reason in
 * that struct, and the caller reads this record before the CURLcode. RemoteFile::ensure builds on
 * the file download and gives the final name only to a finished file.
 */
#include "store/download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "store/http_internal.hpp"

namespace qrv::nn::cache {

namespace fs = std::filesystem;

namespace {

constexpr long kConnectSeconds = 30;
constexpr long kReadSeconds = 60;
constexpr long kChunk = 262144;

// Runs from every Easy constructor before its handle is made; call_once makes concurrent first
// requests wait until the one initialisation has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one handle and its header list. Copying is deleted because two owners would free both
// twice, and because libcurl holds the address of this object's errbuf.
struct Easy {
    CURL* h = nullptr;
    curl_slist* headers = nullptr;
    // Starts empty, so message() can tell whether libcurl wrote a detailed text and otherwise
    // falls back to the generic one for the code.
    char errbuf[CURL_ERROR_SIZE] = {};
    Easy() {
        global_init();
        h = curl_easy_init();
    }
    ~Easy() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    // The options every request shares: time-outs, redirects, and only HTTP(S); a request that
    // starts on HTTPS is never redirected to plain HTTP. Certificates are always verified.
    void common(const std::string& url) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program
        // with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
        // Together with the next option this ends a transfer that stays below 1 byte per second
        // for 60 seconds. There is no limit on the total time, so a large file on a slow line may
        // take as long as it needs.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReadSeconds);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        const bool tls = url.size() >= 8 && text::iequals_ascii(std::string_view(url).substr(0, 8), "https://");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    std::string message(CURLcode code) const {
        if (errbuf[0] != '\0') return errbuf;
        return curl_easy_strerror(code);
    }
};

// Content-Length read strictly: digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> content_length(std::string_view v) {
    v = text::trim(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps. With n = 1844674407370955161 the digit 5
        // still fits, giving exactly UINT64_MAX, while for 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// State shared by the three callbacks and download_to_file during one transfer.
struct Transfer {
    const fs::path* target = nullptr;
    std::string_view label;
    progress::ProgressSink* sink = nullptr;
    std::uint64_t expected = 0;
    std::optional<std::uint64_t> length;  // of the latest response
    std::FILE* file = nullptr;
    // Handed to setvbuf as the file's buffer, so the file must be closed before this struct goes
    // away; each exit of download_to_file that has an open file closes it.
    char write_buffer[8192];
    std::uint64_t received = 0;
    bool body_started = false;
    bool cancelled = false;
    std::optional<std::string> create_error;
    std::optional<std::string> write_error;

    // A received length of 0 counts as known; `expected` is used only when the header is missing
    // or unreadable.
    std::uint64_t total() const { return length ? *length : expected; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Without the reset, the length of a redirect answer would remain as the total for a final
    // answer that sends none.
    if (line.starts_with("HTTP/")) t->length.reset();  // a new response (after a redirect)
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::iequals_ascii(text::trim(line.substr(0, colon)), "content-length"))
        t->length = content_length(line.substr(colon + 1));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->sink->cancelled()) {
        t->cancelled = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with an error; the flag
        // set above lets the caller report it as a cancellation.
        return 0;
    }
    t->body_started = true;
    // Opened at the first body data, so a request that fails earlier does not truncate an existing
    // target.
    if (t->file == nullptr) {
        t->file = std::fopen(t->target->c_str(), "wbe");
        if (t->file == nullptr) {
            t->create_error = std::strerror(errno);
            return 0;
        }
        std::setvbuf(t->file, t->write_buffer, _IOFBF, sizeof t->write_buffer);
    }
    if (n > 0 && std::fwrite(data, 1, n, t->file) != n) {
        t->write_error = std::strerror(errno ? errno : EIO);
        return 0;
    }
    t->received += n;
    const std::uint64_t total = t->total();
    // An unknown total of 0 is divided as 1, which the cap turns into a full bar; the cap also
    // covers an `expected` that is too small. With 5,500,000 of 12,000,000 bytes the text says "5
    // / 12 MB" and the fraction is about 0.46.
    const double fraction = std::min(1.0, double(t->received) / double(total == 0 ? 1 : total));
    t->sink->report(fmt::format("Downloading {}: {} / {} MB", t->label, t->received / 1000000, total / 1000000),
                    static_cast<float>(fraction));
    return n;
}

// libcurl also calls this while no data arrives, for instance during connecting, so a cancellation
// need not wait for the next on_body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sink->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

Status download_to_file(std::string_view url_text, const fs::path& target, std::uint64_t expected,
                        std::string_view label, progress::ProgressSink& sink) {
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string url(url_text);
    sink.report(fmt::format("Downloading {}", label), 0.0f);
    Easy easy;
    if (easy.h == nullptr) return std::unexpected(Error("the HTTP client could not start").context("download {}", url));
    Transfer t;
    t.target = &target;
    t.label = label;
    t.sink = &sink;
    t.expected = expected;
    easy.common(url);
    // A status of 400 or above fails before its body reaches on_body, so an error page never lands
    // in the target.
    curl_easy_setopt(easy.h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy.h, CURLOPT_BUFFERSIZE, kChunk);
    curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy.h, CURLOPT_XFERINFODATA, &t);
    // The progress callback is off by default; without this line on_progress would never run.
    curl_easy_setopt(easy.h, CURLOPT_NOPROGRESS, 0L);
    // A sink cancelled beforehand sends no request; the next line then sets the flag that no
    // callback had the chance to set.
    const CURLcode code = sink.cancelled() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(easy.h);
    if (code == CURLE_ABORTED_BY_CALLBACK && !t.cancelled) t.cancelled = sink.cancelled();

    auto release = [&] {
        if (t.file) std::fclose(t.file);  // the buffer's rest is written out; failures ignored
        t.file = nullptr;
    };
    // The recorded causes come before `code`, because a stop by a callback also shows up there as
    // a general libcurl error that would hide the real reason.
    if (t.cancelled) {
        release();
        std::error_code ec;
        fs::remove(target, ec);
        return fail(ErrorKind::Cancelled, "cancelled");
    }
    if (t.create_error) return std::unexpected(Error(*t.create_error).context("create {}", text::lossy_utf8(target)));
    if (t.write_error) {
        release();
        return std::unexpected(Error(*t.write_error).context("write download"));
    }
    if (code != CURLE_OK) {
        release();
        Error e(easy.message(code));
        if (t.body_started) return std::unexpected(std::move(e).context("download read"));
        return std::unexpected(std::move(e).context("download {}", url));
    }
    if (t.file == nullptr) {  // an empty body: the file is created all the same
        t.file = std::fopen(target.c_str(), "wbe");
        if (t.file == nullptr)
            return std::unexpected(Error(std::strerror(errno)).context("create {}", text::lossy_utf8(target)));
    }
    // fwrite may only have filled the buffer, so a full disk can first show here or at the close.
    // The flush's errno is kept because fclose, which must run in either case, can overwrite it.
    const bool flushed = std::fflush(t.file) == 0;
    const int flush_errno = errno;
    const bool closed = std::fclose(t.file) == 0;
    t.file = nullptr;
    if (!flushed || !closed)
        return std::unexpected(Error(std::strerror(!flushed ? flush_errno : errno)).context("write download"));
    return {};
}

bool RemoteFile::is_cached(const fs::path& folder) const {
    struct stat st{};
    return ::stat((folder / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> RemoteFile::ensure(const fs::path& folder, progress::ProgressSink& sink) const {
    fs::path target = folder / name;
    if (is_cached(folder)) return target;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(folder)));
    // "vocab.json" is downloaded as "vocab.part" in the same folder, so the rename stays within
    // one directory. As the final name appears only after a successful download, is_cached can
    // rely on its presence alone.
    fs::path part = target;
    part.replace_extension("part");
    if (auto r = download_to_file(url, part, size, name, sink); !r)
        return std::unexpected(std::move(r.error()).context("download {}", url));
    fs::rename(part, target, ec);
    if (ec)
        return std::unexpected(
            Error(fmt::format("rename {} to {}: {}", text::lossy_utf8(part), text::lossy_utf8(target), ec.message())));
    return target;
}

RemoteFile segvol_vocab(std::string_view hub) {
    return {"vocab.json", fmt::format("{}/BAAI/SegVol/resolve/main/vocab.json", hub), 862328};
}
RemoteFile segvol_merges(std::string_view hub) {
    return {"merges.txt", fmt::format("{}/BAAI/SegVol/resolve/main/merges.txt", hub), 524619};
}

}  // namespace qrv::nn::cache

namespace qrv::http {

namespace {

struct Sink {
    std::string* body;
    std::size_t limit;
    bool too_big = false;
};

std::size_t on_text(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the body never exceeds the limit: with a limit of 100 and 90
    // bytes held, 10 more are accepted and 11 end the transfer.
    if (s->body->size() + n > s->limit) {
        s->too_big = true;
        return 0;
    }
    s->body->append(data, n);
    return n;
}

}  // namespace

// CURLOPT_FAILONERROR is not set here, so a 404 comes back as an Answer with its status and body,
// and the caller must check the status.
Result<Answer> get_text(const std::string& url, const std::vector<std::string>& headers, std::size_t limit) {
    nn::cache::Easy easy;
    if (easy.h == nullptr) return fail("the HTTP client could not start");
    Answer a;
    Sink sink{&a.body, limit};
    easy.common(url);
    for (const auto& h : headers) easy.headers = curl_slist_append(easy.headers, h.c_str());
    // libcurl keeps the pointer to this list without copying it; Easy frees it only after the
    // request is over.
    if (easy.headers) curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_text);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(easy.h);
    if (sink.too_big) return fail("the answer is larger than {} bytes", limit);
    if (code != CURLE_OK) return fail("{}", easy.message(code));
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
}

}  // namespace qrv::http
