/*
 * Fetches a folder of sample data from a GitHub repository and finds the datasets in it.
 * download() asks list() for the repository tree, falls back on builtin_listing() when GitHub
 * limits the rate, and hands the entries to download_entries(), which fetches only files not yet
 * present. Each file goes to a ".part" name and is renamed when complete, so a later run can tell
 * finished files by their final name and size. Progress of a single file reaches the caller's sink
 * through a Window, which maps it onto that file's share of the whole.
 */
#include "store/testdata.hpp"

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "store/download.hpp"
#include "store/http_internal.hpp"
#include "store/json_internal.hpp"

namespace qrv::testdata {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A tree listing of a large repository is a few megabytes.
constexpr std::size_t kListingLimit = 64 << 20;
constexpr int kMaxNesting = 64;

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty path gives one empty part.
// safe_path() relies on this to reject both.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Every part names a file or folder: none empty, ".", ".." or holding a NUL.
bool safe_path(std::string_view path) {
    // Entry paths come from the listing and are joined to the destination folder; a ".." part
    // would lead out of it.
    for (auto p : parts_of(path))
        if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string_view::npos) return false;
    return true;
}

// A path for a URL: each part percent-encoded outside the unreserved characters (and "+").
std::string url_path(std::string_view path) {
    std::string out;
    // Works byte by byte, so a character of several bytes becomes several escapes. "/" stays as
    // the separator: "a b/c.dcm" becomes "a%20b/c.dcm".
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string tree_url(const Service& s) {
    return fmt::format("{}/repos/{}/git/trees/{}?recursive=1", s.api, s.repository, kBranch);
}

}  // namespace

// The text passed in is dropped in favour of the window's own message, so the user keeps seeing
// "file 3 of 20" while the download reports.
void Window::report(std::string_view, float fraction) {
    // With base 0.75 and span 0.25, a file that is half done reports 0.875. Clamping keeps a
    // fraction out of range from spilling into the next file's share.
    inner.report(message, base + std::clamp(fraction, 0.0f, 1.0f) * span);
}

fs::path RemoteEntry::path_in(const fs::path& dest) const {
    fs::path p = dest;
    // No part contains "/", so each /= appends; an absolute right-hand side would replace the path
    // built so far.
    for (auto part : parts_of(path)) p /= std::string(part);
    return p;
}

bool RemoteEntry::is_present(const fs::path& dest) const {
    struct stat st{};
    if (::stat(path_in(dest).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto len = static_cast<std::uint64_t>(st.st_size);
    // A listed size must match exactly, so a cut-off or changed file is fetched again. Size 0
    // means the size is unknown, and then any non-empty file counts as present.
    return size != 0 ? len == size : len > 0;
}

// Also used by list() on error answers, to get at GitHub's own message. On success the result is
// never empty; a listing with no usable file is an error.
Result<std::vector<RemoteEntry>> parse_tree(std::string_view body, const Service& service) {
    if (!store_json::nesting_within(body, kMaxNesting))
        return std::unexpected(Error("nested too deeply").context("GitHub answered with something other than JSON"));
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(Error(e.what()).context("GitHub answered with something other than JSON"));
    }
    // GitHub reports errors as an object with a "message", so this is tested before the missing
    // "tree" is complained about.
    if (doc.is_object()) {
        auto m = doc.find("message");
        if (m != doc.end() && m->is_string()) return fail("GitHub: {}", m->get<std::string>());
    }
    // find() is called only on an object. For other documents the placeholder iterator is never
    // compared, because the next test stops at !is_object().
    auto tree = doc.is_object() ? doc.find("tree") : json::iterator();
    if (!doc.is_object() || tree == doc.end() || !tree->is_array()) return fail("the listing has no \"tree\" array");
    const std::string prefix = std::string(kFolder) + "/";
    std::vector<RemoteEntry> out;
    for (const json& e : *tree) {
        if (!e.is_object()) continue;
        auto type = e.find("type");
        // Git lists files as "blob" and folders as "tree"; folders are created later from the
        // paths of the files.
        if (type == e.end() || !type->is_string() || type->get_ref<const std::string&>() != "blob") continue;
        auto path = e.find("path");
        if (path == e.end() || !path->is_string()) continue;
        const std::string& p = path->get_ref<const std::string&>();
        // The prefix ends in "/", so a sibling folder whose name merely starts the same way does
        // not match. The prefix is cut off below, leaving paths relative to the folder.
        if (p.size() <= prefix.size() || !p.starts_with(prefix)) continue;
        const std::string rest = p.substr(prefix.size());
        if (!safe_path(rest)) continue;
        RemoteEntry entry{rest, 0};
        auto size = e.find("size");
        // A size that is missing or not an unsigned number leaves 0, which is_present() reads as
        // unknown.
        if (size != e.end() && size->is_number_unsigned()) entry.size = size->get<std::uint64_t>();
        out.push_back(std::move(entry));
    }
    if (!out.empty()) return out;
    // GitHub cuts very large trees short and sets "truncated". The flag matters only when nothing
    // was found; a partial list of matching files is returned as it is.
    auto truncated = doc.find("truncated");
    if (truncated != doc.end() && truncated->is_boolean() && truncated->get<bool>())
        return fail("the listing of {}@{} was truncated before reaching {}/", service.repository, kBranch, kFolder);
    return fail("{}@{} has no files under {}/", service.repository, kBranch, kFolder);
}

Result<std::vector<RemoteEntry>> list(progress::ProgressSink& sink, const Service& service) {
    sink.report(fmt::format("Listing {}/ on GitHub", kFolder), 0.0f);
    const std::string url = tree_url(service);
    auto answer = http::get_text(
        url, {"Accept: application/vnd.github+json", fmt::format("User-Agent: quorvia/{}", service.version)},
        kListingLimit);
    if (!answer) return std::unexpected(std::move(answer.error()).context("list {}", url));
    if (answer->status >= 200 && answer->status < 300) return parse_tree(answer->body, service);
    // For an error status the body is parsed for its "message", which the status then wraps.
    // Without one, the answer is reported by status and URL alone.
    auto parsed = parse_tree(answer->body, service);
    if (!parsed && answer->body.find("\"message\"") != std::string::npos)
        return std::unexpected(std::move(parsed.error()).context("GitHub answered {}", answer->status));
    return fail("GitHub answered {} for {}", answer->status, url);
}

// Works on the error's wording, so it depends on the phrase "answered" used in list(). Changing
// that text would stop a 429 from being recognised here.
bool is_rate_limit(const Error& e) {
    std::string s = fmt::format("{:#}", e);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s.find("rate limit") != std::string::npos || s.find("answered 429") != std::string::npos;
}

// Sizes are 0, so presence is judged by a file being non-empty and progress is counted in files.
std::vector<RemoteEntry> builtin_listing() {
    static constexpr const char* kPrefix = "TCIA_4D-LUNG/P102";
    static constexpr const char* kPhases[] = {"0.0",  "10.0", "20.0", "30.0", "40.0",
                                              "50.0", "60.0", "70.0", "80.0", "90.0"};
    std::vector<RemoteEntry> out;
    // 10 phases of 50 slices, 10 phases of 133 slices and 10 structure files: 500 + 1330 + 10 =
    // 1840.
    out.reserve(1840);
    for (int p = 0; p < 10; ++p)
        for (int s = 0; s < 50; ++s)
            out.push_back(
                {fmt::format("{}/4DCBCT/{}_CT_4DCBCT__Gated__{}_A/CT_{:04}.dcm", kPrefix, 500 + p, kPhases[p], s), 0});
    for (int p = 0; p < 10; ++p)
        for (int s = 0; s < 133; ++s)
            out.push_back(
                {fmt::format("{}/4DFBCT+RTS/1_CT_4DFBCT__Gated__{}_A/CT_{:04}.dcm", kPrefix, kPhases[p], s), 0});
    for (int p = 0; p < 10; ++p) out.push_back({fmt::format("{}/4DFBCT+RTS/RS_RTS__{}_A.dcm", kPrefix, kPhases[p]), 0});
    return out;
}

Result<Summary> download_entries(const std::vector<RemoteEntry>& entries, const fs::path& dest,
                                 progress::ProgressSink& sink, const Service& service) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(dest)));

    // Holds pointers into entries, which must stay unchanged until the loop below is done.
    std::vector<const RemoteEntry*> missing;
    for (const auto& e : entries)
        if (safe_path(e.path) && !e.is_present(dest)) missing.push_back(&e);
    const std::size_t n = missing.size();
    std::uint64_t sized_total = 0;
    bool by_bytes = false;
    for (const auto* e : missing) {
        sized_total += e->size;
        // One known size is enough to count progress in bytes. Files of unknown size then add
        // nothing to the total and have a window of zero width.
        by_bytes = by_bytes || e->size != 0;
    }
    const std::uint64_t total = std::max<std::uint64_t>(1, by_bytes ? sized_total : n);
    const std::uint64_t total_mb = total / 1000000;

    Summary summary;
    summary.folder = dest;
    std::uint64_t done = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        const RemoteEntry& e = *missing[i - 1];
        // Asked before each file. Files already renamed stay in place, and the next run skips them
        // if they pass is_present().
        if (sink.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        const fs::path local = e.path_in(dest);
        const fs::path parent = local.parent_path();
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(parent)));
        const std::string message =
            by_bytes ? fmt::format("{}: file {} of {}, {} / {} MB", kFolder, i, n, done / 1000000, total_mb)
                     : fmt::format("{}: file {} of {}", kFolder, i, n);
        // With files of 3 MB and 1 MB the windows are 0 to 0.75 and 0.75 to 1. Without sizes each
        // file gets an equal share.
        Window window(message, sink, static_cast<float>(double(done) / double(total)),
                      static_cast<float>(double(by_bytes ? e.size : 1) / double(total)));
        fs::path part = local;
        // The extension is replaced, not added: CT_0001.dcm is fetched as CT_0001.part in the same
        // folder, which keeps the rename within one file system.
        part.replace_extension("part");
        const std::string url =
            fmt::format("{}/{}/{}/{}/{}", service.raw, service.repository, kBranch, kFolder, url_path(e.path));
        if (auto r = nn::cache::download_to_file(url, part, e.size, e.path, window); !r)
            return std::unexpected(std::move(r.error()).context("download {}", e.path));
        // The rename comes only after a successful download and replaces an older file of that
        // name, such as one whose size did not match.
        fs::rename(part, local, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("rename to {}", text::lossy_utf8(local)));
        done += by_bytes ? e.size : 1;
        struct stat st{};
        // Counts the bytes really on disk, since the listed size may be 0; the listed size serves
        // only if the file cannot be examined.
        summary.bytes += ::stat(local.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : e.size;
    }
    summary.datasets = datasets_in(dest);
    sink.report(fmt::format("{}: {} file(s)", kFolder, entries.size()), 1.0f);
    summary.downloaded = n;
    summary.present = entries.size() - n;
    return summary;
}

Result<Summary> download(const fs::path& dest, progress::ProgressSink& sink, const Service& service) {
    auto entries = list(sink, service);
    if (!entries) {
        // Failures other than rate limiting are passed on, so a wrong repository or a dead
        // connection is not hidden by the built-in list.
        if (!is_rate_limit(entries.error())) return std::unexpected(std::move(entries.error()));
        sink.report("GitHub's listing is rate-limited - using the built-in file list", 0.0f);
        entries = builtin_listing();
    }
    return download_entries(*entries, dest, sink, service);
}

// A folder that cannot be opened gives an empty list, the same as one without subfolders.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const fs::path p = dir / std::string(name);
        struct stat st{};
        // stat() follows symbolic links, so a link to a folder counts as a folder.
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
    }
    ::closedir(d);
    // readdir() gives no particular order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

bool holds_regular_file(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::stat((dir / std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

// Skips wrapper folders that hold nothing but one further folder. With the built-in list in an
// empty destination it passes TCIA_4D-LUNG and P102 and returns 4DCBCT and 4DFBCT+RTS.
std::vector<fs::path> datasets_in(const fs::path& dir) {
    std::vector<fs::path> current = subfolders(dir);
    // A lone folder with files directly in it is itself the dataset, so the descent stops there.
    // The depth limit ends the walk even if links form a loop.
    for (int depth = 0; depth < 8 && current.size() == 1 && !holds_regular_file(current.front()); ++depth) {
        auto below = subfolders(current.front());
        // An empty lone folder is returned itself and not replaced by an empty list.
        if (below.empty()) break;
        current = std::move(below);
    }
    return current;
}

}  // namespace qrv::testdata
