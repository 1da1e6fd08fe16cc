#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "export/export.hpp"

namespace qrv::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = kStagingMarker;
constexpr std::string_view kMarkerText = "quorvia export: unfinished until this file is gone\n";

Error sys_error(int e, std::string_view what, const fs::path& p) {
    return Error(std::strerror(e), ErrorKind::Io).context("{} {}", what, text::lossy_utf8(p));
}

// Whether `name` has the form of a staging folder: ".{name}.export.tmp-{pid}-{count}" (the form
// the folder walk passes over as a write of this program).
bool staging_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    const auto p = name.rfind(".export.tmp-");
    if (p == std::string_view::npos) return false;
    const std::string_view rest = name.substr(p + 12);
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
    for (char c : rest)
        if (c != '-' && (c < '0' || c > '9')) return false;
    return true;
}

// Moves everything of `from` into `to` (an existing folder): entries `to` lacks are renamed into
// it, folders both hold are merged, and a file of `to` with the name of one of `from` is replaced,
// as a write to an existing folder replaces it. The marker stays behind.
// A folder as it is reached (through a descriptor held, say) and as messages name it.
struct Place {
    fs::path real, shown;
    Place operator/(const fs::path& name) const { return {real / name, shown / name}; }
};

Status merge_into(const Place& from, const Place& to) {
    std::error_code ec;
    for (fs::directory_iterator it(from.real, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name == kMarker) continue;
        const Place src = from / name, dst = to / name;
        struct stat ss{}, ds{};
        if (::lstat(src.real.c_str(), &ss) != 0) return std::unexpected(sys_error(errno, "look at", src.shown));
        if (::lstat(dst.real.c_str(), &ds) == 0 && S_ISDIR(ss.st_mode) && S_ISDIR(ds.st_mode)) {
            if (auto st = merge_into(src, dst); !st) return st;
            continue;
        }
        if (::rename(src.real.c_str(), dst.real.c_str()) != 0)
            return std::unexpected(sys_error(errno, fmt::format("move {} to", text::lossy_utf8(src.shown)), dst.shown));
    }
    if (ec) return std::unexpected(Error(ec.message(), ErrorKind::Io).context("list {}", text::lossy_utf8(from.shown)));
    return {};
}

// Makes the marker in the open folder `dir` (`shown` its path, for messages), locked before it
// takes its name, so that no other run ever sees it unheld; its descriptor, which holds the lock
// until it is closed.
Result<int> hold_marker(int dir, const fs::path& shown) {
    const std::string temp = fmt::format("{}.tmp", kMarker);
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(sys_error(errno, "create", shown / temp));
    if (::flock(fd, LOCK_EX) != 0 ||
        ::write(fd, kMarkerText.data(), kMarkerText.size()) != static_cast<ssize_t>(kMarkerText.size()) ||
        ::renameat(dir, temp.c_str(), dir, std::string(kMarker).c_str()) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(sys_error(e, "create", shown / kMarker));
    }
    return fd;
}

// The folder `name` of the open folder `dir`, opened without following a link.
Result<dirwalk::Fd> folder_in(int dir, const std::string& name, const fs::path& shown) {
    dirwalk::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int e = errno;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(ErrorKind::InvalidArgument, "{} is a link; nothing is written through it", text::lossy_utf8(shown));
    return std::unexpected(sys_error(e, "open", shown));
}

// Removes the folder `dir` (directly, not through a link; with `owner`, only one of that user)
// when it holds a marker of this program that nobody holds: one its run, killed, left behind. A
// run under way holds its marker, and a folder without one is not this program's: both are left.
// The folder is removed under the marker's lock. Whether it was removed.
bool remove_unheld(const fs::path& dir, std::optional<uid_t> owner = std::nullopt) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    struct stat ds{};
    if (::fstat(dfd, &ds) != 0 || (owner && ds.st_uid != *owner)) {
        ::close(dfd);
        return false;
    }
    const int fd = ::openat(dfd, std::string(kMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dfd);
    if (fd < 0) return false;  // not ours: no marker
    struct stat ms{};
    char text[128] = {};
    const bool ours = ::fstat(fd, &ms) == 0 && S_ISREG(ms.st_mode) &&
                      ::read(fd, text, sizeof text - 1) == static_cast<ssize_t>(kMarkerText.size()) &&
                      std::string_view(text) == kMarkerText;
    bool removed = false;
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = dirwalk::remove_tree(dir);
    ::close(fd);
    return removed;
}

}  // namespace

std::vector<fs::path> remove_stale_staging(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (staging_name(dir.filename().native()) && remove_unheld(dir)) removed.push_back(dir);
    }
    return removed;
}

namespace {

// The private folders of `stem` in the system's temporary folder: "{stem}-" and six characters.
bool private_name(std::string_view name, std::string_view stem) {
    return name.size() == stem.size() + 7 && name.starts_with(stem) && name[stem.size()] == '-';
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : t;
}

}  // namespace

std::size_t remove_abandoned_temps(std::string_view stem) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(temp_folder(), ec), end; !ec && it != end; it.increment(ec))
        if (private_name(it->path().filename().native(), stem) && remove_unheld(it->path(), ::geteuid())) ++removed;
    return removed;
}

Result<PrivateTemp> PrivateTemp::make(std::string_view stem) {
    PrivateTemp t;
    t.removed_ = remove_abandoned_temps(stem);
    std::string pattern = (temp_folder() / fmt::format("{}-XXXXXX", stem)).native();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(sys_error(errno, "create a temporary folder in", temp_folder()));
    t.top_ = pattern;
    {
        QRV_TRY(const dirwalk::Fd top, folder_in(AT_FDCWD, pattern, t.top_));
        QRV_TRY(t.lock_, hold_marker(top.get(), t.top_));
    }
    t.dir_ = t.top_ / "data";
    if (::mkdir(t.dir_.c_str(), 0700) != 0) return std::unexpected(sys_error(errno, "create", t.dir_));
    return t;
}

PrivateTemp::PrivateTemp(PrivateTemp&& o) noexcept
    : top_(std::exchange(o.top_, {})),
      dir_(std::move(o.dir_)),
      lock_(std::exchange(o.lock_, -1)),
      removed_(o.removed_) {}

PrivateTemp::~PrivateTemp() {
    // Removed while its marker is still held, so that no one else takes it meanwhile.
    if (!top_.empty()) dirwalk::remove_tree(top_);
    if (lock_ >= 0) ::close(lock_);
}

Result<Staging> Staging::begin(const fs::path& final_dir) {
    static std::atomic<unsigned long> counter{0};
    Staging s;
    s.final_ = final_dir;
    std::error_code ec;
    const bool exists = fs::is_directory(final_dir, ec);
    if (!exists && fs::exists(fs::symlink_status(final_dir, ec)))
        return fail(ErrorKind::InvalidArgument, "{} exists and is not a folder", text::lossy_utf8(final_dir));
    fs::path parent = exists ? final_dir : final_dir.parent_path();
    if (parent.empty()) parent = ".";
    if (!exists) {
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message(), ErrorKind::Io).context("create directory {}", text::lossy_utf8(parent)));
    }
    s.removed_ = remove_stale_staging(parent);
    if (exists && final_dir.has_parent_path())
        for (auto& p : remove_stale_staging(final_dir.parent_path())) s.removed_.push_back(std::move(p));
    fsio::step("recovery", parent);
    const std::string stem = exists ? std::string() : final_dir.filename().native();
    if (!exists) s.final_name_ = stem;
    s.parent_ = dirwalk::Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (s.parent_.get() < 0) return std::unexpected(sys_error(errno, "open", parent));
    for (int tries = 0;; ++tries) {
        s.stage_name_ = fmt::format(".{}.export.tmp-{}-{}", stem, ::getpid(), counter.fetch_add(1));
        s.dir_ = parent / s.stage_name_;
        if (::mkdirat(s.parent_.get(), s.stage_name_.c_str(), 0755) == 0) break;
        if (errno != EEXIST || tries > 100) return std::unexpected(sys_error(errno, "create directory", s.dir_));
    }
    QRV_TRY(s.stage_, folder_in(s.parent_.get(), s.stage_name_, s.dir_));
    QRV_TRY(s.lock_, hold_marker(s.stage_.get(), s.dir_));
    return s;
}

Staging::Staging(Staging&& o) noexcept
    : final_(std::move(o.final_)),
      dir_(std::move(o.dir_)),
      parent_(std::move(o.parent_)),
      stage_(std::move(o.stage_)),
      stage_name_(std::move(o.stage_name_)),
      final_name_(std::move(o.final_name_)),
      removed_(std::move(o.removed_)),
      lock_(o.lock_) {
    o.lock_ = -1;
}

Staging::~Staging() {
    if (lock_ >= 0) ::close(lock_);
}

Status Staging::commit() {
    if (lock_ < 0) return {};
    fsio::step("commit", final_);
    const auto done = [&] {
        ::close(lock_);
        lock_ = -1;
    };
    if (!final_name_.empty()) {
        // The whole folder takes its final name at once; its marker goes after.
        if (::renameat2(parent_.get(), stage_name_.c_str(), parent_.get(), final_name_.c_str(), RENAME_NOREPLACE) ==
            0) {
            ::unlinkat(stage_.get(), std::string(kMarker).c_str(), 0);
            done();
            return {};
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            return std::unexpected(sys_error(errno, fmt::format("rename {} to", text::lossy_utf8(dir_)), final_));
    }
    // The folder exists (it did from the start, or it appeared during the run): the files move in,
    // into the folder of that name itself, never through a link put in its place.
    dirwalk::Fd opened;
    if (!final_name_.empty()) {
        QRV_TRY(opened, folder_in(parent_.get(), final_name_, final_));
    }
    const dirwalk::Fd& into = final_name_.empty() ? parent_ : opened;
    if (auto st = merge_into({stage_.proc_path(), dir_}, {into.proc_path(), final_}); !st) return st;
    dirwalk::remove_tree(parent_.proc_path() / stage_name_);
    done();
    return {};
}

}  // namespace qrv::export_
