#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "export/anonymize.hpp"
#include "export/anonymize_internal.hpp"
#include "export/file_copy_internal.hpp"

namespace qrv::anonymize::journal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "quorvia in-place anonymisation journal 1";

// A path as one field of a line: backslash, tab and line feed escaped.
std::string escaped(const fs::path& p) {
    std::string out;
    for (char c : p.native()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::optional<fs::path> unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            default: return std::nullopt;
        }
    }
    return fs::path(out);
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        line.remove_prefix(tab + 1);
    }
}

const char* state_name(State s) {
    switch (s) {
        case State::Prepare: return "prepare";
        case State::Commit: return "commit";
        case State::Finished: return "finished";
    }
    return "";
}

Status io_error(const fs::path& p, std::string_view what, int err) {
    return fail(ErrorKind::Io, "{} {}: {}", what, text::lossy_utf8(p), std::strerror(err));
}

template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Writes a staged file's de-identified form to a new file beside `target` and renames it over
// that name, so that no byte is written through a file another name may share: 0, or the system's
// error (the new file then removed). It takes the permission bits `mode`.
int place_staged(const fs::path& target, int stage, const Entry& e, mode_t mode) {
    const fs::path temp = file_copy::temp_beside(target, "tmp_anon");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = fsio::copy_range(stage, e.offset, e.length, fd);
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
    return err;
}

// The start of the names of a folder's stage files.
std::string stage_prefix(const fs::path& canon_root) {
    return fmt::format(".{}.quorvia-anonymize-stage.", canon_root.filename().native());
}

}  // namespace

int sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc != 0 && err != EINVAL ? err : 0;
}

fs::path path_for(const fs::path& canon_root) {
    return canon_root.parent_path() / fmt::format(".{}.quorvia-anonymize-journal", canon_root.filename().native());
}

fs::path record_for(const fs::path& canon_root) {
    return canon_root.parent_path() / fmt::format(".{}.quorvia-anonymized", canon_root.filename().native());
}

fs::path lock_for(const fs::path& canon_root) {
    return canon_root.parent_path() / fmt::format(".{}.quorvia-anonymize-lock", canon_root.filename().native());
}

fs::path stage_for(const fs::path& canon_root, std::size_t k) {
    // Named as this program's temporaries are, so that a listing of the folder beside passes over it.
    return canon_root.parent_path() / fmt::format("{}{}-{}.tmp_anon", stage_prefix(canon_root), ::getpid(), k);
}

Status write(const fs::path& path, const Journal& j) {
    std::string text = fmt::format("{}\nstate\t{}\n", kMagic, state_name(j.state));
    for (const auto& p : j.stages) text += fmt::format("stage\t{}\n", escaped(p));
    for (const auto& e : j.entries)
        if (e.stage >= 0)
            text += fmt::format("staged\t{}\t{}\t{}\t{}\t{}\n", escaped(e.source), escaped(e.target), e.stage, e.offset,
                                e.length);
        else
            text += fmt::format("entry\t{}\t{}\t{}\n", escaped(e.source), escaped(e.temp), escaped(e.target));
    for (const auto& d : j.done) text += fmt::format("done\t{}\t{}\t{}\n", escaped(d.path), d.size, d.mtime_ns);
    if (auto st = fsio::write_atomic(path, text); !st)
        return std::unexpected(std::move(st.error()).context("write the anonymisation journal"));
    return {};
}

Result<std::optional<Journal>> read(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Journal>{};
    auto text = fsio::read_regular(path, std::uint64_t{1} << 30);
    if (!text) return std::unexpected(std::move(text.error()).context("read the anonymisation journal"));
    const auto bad = [&] {
        return fail("the anonymisation journal {} is damaged; it was left as it is, and so was every file",
                    text::lossy_utf8(path));
    };
    Journal j;
    std::string_view rest = *text;
    bool first = true, stated = false;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return bad();  // cut short: it is written whole or not at all
        const std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (first) {
            if (line != kMagic) return bad();
            first = false;
            continue;
        }
        const auto f = fields(line);
        if (f[0] == "state" && f.size() == 2) {
            if (f[1] == "prepare")
                j.state = State::Prepare;
            else if (f[1] == "commit")
                j.state = State::Commit;
            else if (f[1] == "finished")
                j.state = State::Finished;
            else
                return bad();
            stated = true;
        } else if (f[0] == "entry" && f.size() == 4) {
            auto s = unescaped(f[1]), t = unescaped(f[2]), g = unescaped(f[3]);
            if (!s || !t || !g) return bad();
            j.entries.push_back({std::move(*s), std::move(*t), std::move(*g)});
        } else if (f[0] == "stage" && f.size() == 2) {
            auto p = unescaped(f[1]);
            if (!p) return bad();
            j.stages.push_back(std::move(*p));
        } else if (f[0] == "staged" && f.size() == 6) {
            auto s = unescaped(f[1]), g = unescaped(f[2]);
            const auto k = number<int>(f[3]);
            const auto offset = number<std::uint64_t>(f[4]), length = number<std::uint64_t>(f[5]);
            // Its stage file is named before it.
            if (!s || !g || !k || !offset || !length || *k < 0 || static_cast<std::size_t>(*k) >= j.stages.size() ||
                *length > UINT64_MAX - *offset)
                return bad();
            Entry e{std::move(*s), {}, std::move(*g)};
            e.stage = *k;
            e.offset = *offset;
            e.length = *length;
            j.entries.push_back(std::move(e));
        } else if (f[0] == "done" && f.size() == 4) {
            auto p = unescaped(f[1]);
            if (!p) return bad();
            Done d{std::move(*p)};
            d.size = std::strtoull(std::string(f[2]).c_str(), nullptr, 10);
            d.mtime_ns = std::strtoll(std::string(f[3]).c_str(), nullptr, 10);
            j.done.push_back(std::move(d));
        } else {
            return bad();
        }
    }
    if (first || !stated) return bad();
    return std::optional<Journal>(std::move(j));
}

std::optional<Done> stat_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Done{path, static_cast<std::uintmax_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Status finish_commit(const fs::path& path, Journal& j, const fs::path& canon_root, bool write_finished) {
    // The de-identified forms are on the disk (synced before the journal was marked for commit).
    // Each temporary is renamed over its target and its source then removed; each staged file is
    // written to a new file beside its target, renamed over it, and its source then removed: no
    // byte goes through a file another name (a hard link, a backup made of links) may share, and
    // a reader sees the old file or the new one. Every folder, or where a file
    // was staged every file system, is synced once after all of it, before the journal may say
    // finished. Every target is a name of its own, no source that is a target is removed, and a
    // staged file's source is no other entry's target nor its target another entry's source, so
    // the entries are independent of each other and run across the pool. Should a rename be lost
    // to a power cut, its temporary is still there for the journal's next completion, as is the
    // stage, from which the target is written again; a step that fails keeps
    // what it would replace for the next run to complete. The paths are canonical, so one path
    // is one spelling.
    // The journal is read from the disk: it acts on nothing outside the folder and its stages.
    // A link among the folders above a path is followed here as the renames would follow it.
    std::error_code root_ec;
    const fs::path real_root = fs::weakly_canonical(canon_root, root_ec);
    // Each folder is resolved once: a run's files share a few.
    std::unordered_map<std::string, std::optional<fs::path>> resolved;
    const auto within = [&](const fs::path& p) {
        const fs::path n = p.lexically_normal();
        if (root_ec || !n.has_filename() || n.filename() == "." || n.filename() == "..") return false;
        auto [at, fresh] = resolved.try_emplace(n.parent_path().native());
        if (fresh) {
            std::error_code ec;
            fs::path parent = fs::weakly_canonical(n.parent_path(), ec);
            if (!ec) at->second = std::move(parent);
        }
        return at->second && file_copy::inside(*at->second / n.filename(), real_root);
    };
    for (const auto& e : j.entries)
        if (!within(e.source) || !within(e.target) || (!e.temp.empty() && !within(e.temp)))
            return fail("the anonymisation journal {} names a file outside {}; it was left as it is",
                        text::lossy_utf8(path), text::lossy_utf8(canon_root));
    for (const auto& p : j.stages)
        if (p.lexically_normal().parent_path() != canon_root.parent_path() ||
            !p.filename().native().starts_with(stage_prefix(canon_root)))
            return fail("the anonymisation journal {} names a stage that is not its folder's; it was left as it is",
                        text::lossy_utf8(path));
    std::unordered_set<std::string> targets;
    for (const auto& e : j.entries) targets.insert(e.target.native());
    const bool staged = std::any_of(j.entries.begin(), j.entries.end(), [](const Entry& e) { return e.stage >= 0; });
    std::vector<int> stage_fds(staged ? j.stages.size() : 0, -1);
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        }
    } closer{stage_fds};
    FileSystems file_systems;
    if (staged) {
        // Every stage is checked whole before any file is written from one: a file written over
        // in part could not be written again.
        std::vector<std::uint64_t> ends(j.stages.size(), 0);
        std::vector<std::uint8_t> used(j.stages.size(), 0);
        for (const auto& e : j.entries)
            if (e.stage >= 0) {
                const auto k = static_cast<std::size_t>(e.stage);
                used[k] = 1;
                ends[k] = std::max(ends[k], e.offset + e.length);
            }
        for (std::size_t k = 0; k < j.stages.size(); ++k) {
            if (used[k] == 0) continue;
            stage_fds[k] = ::open(j.stages[k].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st{};
            if (stage_fds[k] < 0 || ::fstat(stage_fds[k], &st) != 0)
                return io_error(j.stages[k], "complete the in-place anonymisation: read the staged files", errno);
            if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < ends[k])
                return fail(ErrorKind::Io,
                            "complete the in-place anonymisation: the staged files {} are cut short; every file "
                            "not yet replaced was left as it is",
                            text::lossy_utf8(j.stages[k]));
        }
        // Held before anything is written, so that the sync after it sees any write-back failure.
        std::set<fs::path> folders;
        for (const auto& e : j.entries) {
            folders.insert(e.source.parent_path());
            folders.insert(e.target.parent_path());
        }
        for (const auto& folder : folders)
            if (const int err = file_systems.hold(folder); err != 0 && err != ENOENT)
                return io_error(folder, "complete the in-place anonymisation: open", err);
    }
    struct Step {
        int renamed = 0;     // 0 renamed (or written) now, -1 done before, else the error
        int removed = 0;     // 0 removed now, -1 not removed, else the error
        bool moved = false;  // a staged file that left its source's name now
    };
    const std::vector<Step> done = par::map_index(j.entries.size(), [&](std::size_t k) -> Step {
        const Entry& e = j.entries[k];
        Step d;
        if (e.stage >= 0) {
            d.removed = -1;
            const int fd = stage_fds[static_cast<std::size_t>(e.stage)];
            // The new form goes to the target's name through a file of its own; the source, where
            // it is still there under another name, is then removed. Where the source is gone, it
            // took its target's name before the run was cut short: the target is written again,
            // as the disk may not hold it.
            struct stat at{};
            const bool source = ::lstat(e.source.c_str(), &at) == 0;
            if (!source && (e.target == e.source || ::lstat(e.target.c_str(), &at) != 0)) {
                d.renamed = -1;
                return d;
            }
            if (!S_ISREG(at.st_mode)) {
                d.renamed = EINVAL;  // a file of another kind in its place is refused
                return d;
            }
            d.renamed = place_staged(e.target, fd, e, at.st_mode & 0777);
            if (d.renamed == 0 && source && e.target != e.source) {
                d.moved = ::unlink(e.source.c_str()) == 0 || errno == ENOENT;
                if (!d.moved) d.renamed = errno;
            }
            return d;
        }
        if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
            const int err = errno;
            // A temporary no longer there was renamed before the run was cut short.
            struct stat st{};
            d.renamed = err == ENOENT && ::lstat(e.temp.c_str(), &st) != 0 && errno == ENOENT ? -1 : err;
        }
        if (d.renamed > 0 || targets.contains(e.source.native()))
            d.removed = -1;
        else if (::unlink(e.source.c_str()) != 0)
            d.removed = errno == ENOENT ? -1 : errno;
        return d;
    });
    std::set<fs::path> changed_in, emptied;
    for (std::size_t k = 0; k < done.size(); ++k) {
        const Entry& e = j.entries[k];
        if (done[k].renamed == 0) changed_in.insert(e.target.parent_path());
        if (done[k].removed == 0 || (done[k].moved && e.source.parent_path() != e.target.parent_path())) {
            changed_in.insert(e.source.parent_path());
            emptied.insert(e.source.parent_path());
        }
    }
    for (std::size_t k = 0; k < done.size(); ++k) {
        const Entry& e = j.entries[k];
        if (done[k].renamed > 0)
            return io_error(e.stage >= 0 ? e.source : e.target, "complete the in-place anonymisation: write",
                            done[k].renamed);
        if (done[k].removed > 0) return io_error(e.source, "remove the identified original", done[k].removed);
    }
    // Folders the renames emptied (their names may carry the patient's): removed when empty, up to
    // the root; a folder that still holds anything stays.
    for (auto f = emptied.rbegin(); f != emptied.rend(); ++f)
        for (fs::path d = *f; d != canon_root && file_copy::inside(d, canon_root); d = d.parent_path())
            if (::rmdir(d.c_str()) == 0)
                changed_in.insert(d.parent_path());
            else
                break;
    if (staged) {
        // The files written over need their data on the disk as well as their names: one sync of
        // each file system holds both, for every file at once.
        if (const auto bad = file_systems.sync())
            return io_error(bad->first, "complete the in-place anonymisation: sync", bad->second);
    } else {
        for (const auto& folder : changed_in) {
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) continue;  // emptied and removed
            if (const int err = sync_folder(folder))
                return io_error(folder, "complete the in-place anonymisation: sync", err);
        }
    }
    j.state = State::Finished;
    auto stamps = par::map_index(j.entries.size(), [&](std::size_t k) { return stat_of(j.entries[k].target); });
    for (auto& d : stamps)
        if (d) j.done.push_back(std::move(*d));
    j.entries.clear();
    if (!write_finished) return {};
    const std::vector<fs::path> stages = std::move(j.stages);
    j.stages.clear();
    if (auto st = write(path, j); !st) return st;
    remove_stages(stages);
    return {};
}

Status remove(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return io_error(path, "remove the journal", errno);
    }
    if (const int err = sync_folder(path.parent_path()))
        return io_error(path.parent_path(), "remove the journal: sync", err);
    return {};
}

Status roll_back(const fs::path& path, const Journal& j) {
    for (const auto& e : j.entries)
        if (!e.temp.empty() && ::unlink(e.temp.c_str()) != 0 && errno != ENOENT)
            return io_error(e.temp, "remove the temporary", errno);
    for (const auto& p : j.stages)
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io_error(p, "remove the staged files", errno);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(path, "remove the journal", errno);
    return {};
}

void remove_stages(const std::vector<fs::path>& stages) {
    for (const auto& p : stages) ::unlink(p.c_str());
}

void remove_stale_stages(const fs::path& canon_root) {
    DIR* d = ::opendir(canon_root.parent_path().c_str());
    if (d == nullptr) return;
    const std::string prefix = stage_prefix(canon_root);
    std::vector<fs::path> stale;
    while (const dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with(prefix)) stale.push_back(canon_root.parent_path() / e->d_name);
    ::closedir(d);
    for (const auto& p : stale) ::unlink(p.c_str());
}

FileSystems::~FileSystems() {
    for (const Held& h : held_) ::close(h.fd);
}

int FileSystems::hold(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.dev == st.st_dev; })) {
        ::close(fd);
        return 0;
    }
    held_.push_back({st.st_dev, fd, folder});
    return 0;
}

std::optional<std::pair<fs::path, int>> FileSystems::sync() const {
    for (const Held& h : held_)
        if (::syncfs(h.fd) != 0) return std::pair{h.folder, errno};
    return std::nullopt;
}

}  // namespace qrv::anonymize::journal

namespace qrv::anonymize {

namespace fs = std::filesystem;

namespace {

// The folders this thread holds the lock of, with how often it took each.
std::map<fs::path, int>& held_here() {
    thread_local std::map<fs::path, int> held;
    return held;
}

std::string own_program() {
    auto comm = fsio::read_regular("/proc/self/comm", 256);
    if (!comm) return "this program";
    return std::string(text::trim(*comm));
}

}  // namespace

Result<InPlaceLock> InPlaceLock::take(const fs::path& root) {
    std::error_code ec;
    const fs::path canon = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));
    InPlaceLock lock;
    lock.root_ = canon;
    lock.path_ = journal::lock_for(canon);
    if (auto h = held_here().find(canon); h != held_here().end()) {
        ++h->second;
        return lock;
    }
    // The lock file is made, checked and removed beneath the folder it lies in, held open: a
    // parent renamed or swapped for another meanwhile never gets a lock file made or left in it.
    const int dir = ::open(lock.path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return fail(ErrorKind::Io, "lock {} for the in-place run: {}", text::lossy_utf8(canon), std::strerror(errno));
    const std::string name = lock.path_.filename().native();
    const auto give_up = [&] { ::close(dir); };
    // The file may be removed by a holder that is done between our open and our lock: then the
    // lock held is on a file no longer there, and it is taken again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool read_only = false;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            // Beside a folder this process cannot write (read-only media, another user's folder) no
            // run of its own can rewrite it either: one a lock file shows is still waited for, and
            // where none can be opened the lock holds nothing.
            fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                give_up();
                return lock;
            }
            read_only = true;
        }
        if (fd < 0) {
            const int err = errno;
            give_up();
            return fail(ErrorKind::Io, "lock {} for the in-place run: {}", text::lossy_utf8(canon), std::strerror(err));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            std::string holder;
            if (err == EWOULDBLOCK) {
                // The holder writes who it is right after it took the lock: a moment is given for it.
                char buf[512];
                ssize_t n = 0;
                for (int look = 0; look < 100 && n <= 0; ++look) {
                    n = ::pread(fd, buf, sizeof buf, 0);
                    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                holder =
                    n > 0
                        ? std::string(text::trim(text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)))))
                        : std::string("a run that is just starting");
            }
            ::close(fd);
            give_up();
            if (err != EWOULDBLOCK)
                return fail(ErrorKind::Io, "lock {} for the in-place run: {}", text::lossy_utf8(canon),
                            std::strerror(err));
            return fail("{} is being anonymised in place by another run ({}); this run changed nothing",
                        text::lossy_utf8(canon), holder);
        }
        struct stat locked{}, named{};
        if (::fstat(fd, &locked) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        const auto now = std::chrono::system_clock::now();
        const std::string who = fmt::format("process {} ({}), started {:%Y-%m-%d %H:%M:%S} UTC", ::getpid(),
                                            own_program(), std::chrono::floor<std::chrono::seconds>(now));
        if (!read_only &&
            (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.data(), who.size(), 0) != static_cast<ssize_t>(who.size()))) {
            // A short write is the disk's want of room: the lock file goes (while still held, as a
            // lock given back goes), so a full disk leaves nothing beside the folder.
            const int err = errno != 0 ? errno : ENOSPC;
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
            give_up();
            return fail(ErrorKind::Io, "lock {} for the in-place run: {}", text::lossy_utf8(canon), std::strerror(err));
        }
        lock.fd_ = fd;
        lock.dir_ = dir;
        held_here()[canon] = 1;
        return lock;
    }
    give_up();
    return fail("{} is being anonymised in place by other runs one after another; this run changed nothing",
                text::lossy_utf8(canon));
}

InPlaceLock::InPlaceLock(InPlaceLock&& other) noexcept
    : root_(std::move(other.root_)), path_(std::move(other.path_)), fd_(other.fd_), dir_(other.dir_) {
    other.root_.clear();
    other.fd_ = -1;
    other.dir_ = -1;
}

InPlaceLock::~InPlaceLock() {
    if (root_.empty()) return;
    auto& held = held_here();
    const auto h = held.find(root_);
    if (h == held.end()) return;
    if (--h->second > 0) return;
    held.erase(h);
    if (fd_ >= 0) {
        // Removed while still held, so that no other run takes a lock on a file about to go.
        if (dir_ >= 0) ::unlinkat(dir_, path_.filename().c_str(), 0);
        ::close(fd_);
    }
    if (dir_ >= 0) ::close(dir_);
}

}  // namespace qrv::anonymize
