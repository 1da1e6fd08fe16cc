#include "base/dirwalk.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::dirwalk {

namespace fs = std::filesystem;

namespace {

using DevIno = std::pair<dev_t, ino_t>;

FileType type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return FileType::Regular;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    return FileType::Other;
}

Special special_of(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Special::None;
    if (S_ISFIFO(st.st_mode)) return Special::Fifo;
    if (S_ISSOCK(st.st_mode)) return Special::Socket;
    if (S_ISCHR(st.st_mode)) return Special::CharDevice;
    if (S_ISBLK(st.st_mode)) return Special::BlockDevice;
    return Special::Unknown;
}

// The entry of `p`, whose own (not followed) status is `lst`; `st` receives the status of what it
// finally refers to.
Entry entry_from(fs::path p, const struct stat& lst, struct stat& st) {
    Entry e;
    e.path = std::move(p);
    e.via_link = S_ISLNK(lst.st_mode);
    if (e.via_link) {
        if (::stat(e.path.c_str(), &st) != 0) {
            e.type = FileType::Symlink;  // dangling, a loop of links, or a target out of reach
            e.error = errno;
            return e;
        }
    } else {
        st = lst;
    }
    e.type = type_of(st);
    e.special = special_of(st);
    return e;
}

// The system's reason for an errno, starting in lower case.
std::string reason_of(int err) {
    std::string r = std::strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
}

// A folder's entry: its name and the type its directory entry gives (DT_UNKNOWN where the file
// system does not say).
struct Named {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool operator<(const Named& o) const { return name < o.name; }
};

// Entries of a folder, sorted bytewise by name; nothing when the folder cannot be opened.
std::optional<std::vector<Named>> list_names(const fs::path& dir, int& err) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err = errno;
        return std::nullopt;
    }
    std::vector<Named> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (is_own_temp(e->d_name)) continue;  // a write of this program, cut short or under way
        names.push_back({e->d_name, e->d_type});
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// One folder's listing: its entries, sorted by name, with paths below the path it was listed
// through, and for each entry that is a folder, its identity.
struct Folder {
    fs::path path;
    bool listed = false;
    int error = 0;  // errno when it could not be listed
    std::vector<Entry> entries;
    std::vector<std::pair<std::size_t, DevIno>> folders;  // (entry, identity)
};

void list_folder(Folder& f) {
    auto names = list_names(f.path, f.error);
    if (!names) return;
    f.listed = true;
    f.entries.reserve(names->size());
    for (const auto& [name, dtype] : *names) {
        fs::path p = f.path / name;
        // A plain file as its folder lists it needs no look of its own: most entries of a study.
        if (dtype == DT_REG) {
            Entry e;
            e.path = std::move(p);
            e.type = FileType::Regular;
            f.entries.push_back(std::move(e));
            continue;
        }
        struct stat lst{};
        if (::lstat(p.c_str(), &lst) != 0) continue;
        struct stat st{};
        Entry e = entry_from(std::move(p), lst, st);
        if (e.type == FileType::Directory) f.folders.emplace_back(f.entries.size(), DevIno{st.st_dev, st.st_ino});
        f.entries.push_back(std::move(e));
    }
}

// "{digits}-{digits}" and nothing else.
bool pid_and_count(std::string_view s) {
    const auto dash = s.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == s.size()) return false;
    auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(s.substr(0, dash)) && digits(s.substr(dash + 1));
}

}  // namespace

bool is_own_temp(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    // ".{name}.tmp-{pid}-{count}"
    if (const auto p = name.rfind(".tmp-"); p != std::string_view::npos && p > 0 && pid_and_count(name.substr(p + 5)))
        return true;
    // ".{name}.{pid}-{count}.tmp" and ".{name}.{pid}-{count}.tmp_anon"
    for (std::string_view ext : {std::string_view(".tmp"), std::string_view(".tmp_anon")}) {
        if (!name.ends_with(ext)) continue;
        const std::string_view rest = name.substr(0, name.size() - ext.size());
        const auto dot = rest.rfind('.');
        if (dot != std::string_view::npos && dot > 0 && pid_and_count(rest.substr(dot + 1))) return true;
    }
    return false;
}

Result<std::vector<Entry>> walk(const fs::path& root) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0)
        return fail(ErrorKind::Io, "read {}: {}", text::lossy_utf8(root), std::strerror(errno));
    std::vector<Entry> out;
    if (!S_ISDIR(st.st_mode)) return out;

    // First every folder below the root is listed once, a level at a time with the folders of a
    // level listed in parallel (the listing is most of a walk's time): a folder is known by its
    // device and inode, so one reached again (through a link) is not listed again, and loops end.
    const DevIno root_id{st.st_dev, st.st_ino};
    std::vector<Folder> folders(1);
    folders[0].path = root;
    std::map<DevIno, std::size_t> known{{root_id, 0}};
    std::vector<std::vector<std::size_t>> inner(1);  // by folder: its sub-folders' folder indices
    for (std::vector<std::size_t> level{0}; !level.empty();) {
        par::for_each_index(level.size(), [&](std::size_t i) { list_folder(folders[level[i]]); });
        std::vector<std::size_t> next;
        for (std::size_t f : level)
            for (const auto& [entry, id] : folders[f].folders) {
                const auto [it, fresh] = known.try_emplace(id, folders.size());
                if (fresh) {
                    Folder sub;
                    sub.path = folders[f].entries[entry].path;
                    folders.push_back(std::move(sub));
                    inner.emplace_back();
                    next.push_back(it->second);
                }
                inner[f].push_back(it->second);
            }
        level = std::move(next);
    }
    if (!folders[0].listed)
        return fail(ErrorKind::Io, "read {}: {}", text::lossy_utf8(root), std::strerror(folders[0].error));

    // Then the entries in walk order, depth first: a folder is entered where it is first met in
    // that order, and every later path to it is listed but not entered. Each folder is entered at
    // most once, so its entries move out; they keep their paths when it is entered through the
    // path it was listed through, and are renamed below the path it is entered through otherwise.
    std::map<DevIno, fs::path> entered{{root_id, root}};  // each folder entered: the path it was entered through
    struct Open {
        std::size_t folder;
        fs::path path;
        bool renamed;          // entered through another path than it was listed through
        std::size_t next = 0;  // its next entry
        std::size_t sub = 0;   // its next sub-folder
    };
    std::size_t total = 0;
    for (const Folder& f : folders) total += f.entries.size();
    out.reserve(total);
    std::vector<Open> stack;
    stack.push_back({0, root, false});
    while (!stack.empty()) {
        Open& top = stack.back();
        Folder& f = folders[top.folder];
        if (top.next == f.entries.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        Entry e = std::move(f.entries[i]);
        if (top.renamed) e.path = top.path / e.path.filename();
        const bool folder = top.sub < f.folders.size() && f.folders[top.sub].first == i;
        if (!folder) {
            out.push_back(std::move(e));
            continue;
        }
        const DevIno id = f.folders[top.sub].second;
        const std::size_t sub = inner[top.folder][top.sub++];
        const auto [at, fresh] = entered.try_emplace(id, e.path);
        if (!folders[sub].listed)
            e.error = folders[sub].error;
        else if (!fresh)
            e.repeats = at->second;
        out.push_back(e);
        if (fresh && folders[sub].listed) {
            const bool renamed = e.path.native() != folders[sub].path.native();
            stack.push_back({sub, std::move(e.path), renamed});
        }
    }
    return out;
}

std::string_view special_name(Special s) {
    switch (s) {
        case Special::None: return "a regular file or folder";
        case Special::Fifo: return "a FIFO (named pipe)";
        case Special::Socket: return "a socket";
        case Special::CharDevice: return "a character device";
        case Special::BlockDevice: return "a block device";
        case Special::Unknown: return "a special file";
    }
    return "a special file";
}

std::optional<std::string> not_read(const Entry& e, const fs::path& root) {
    switch (e.type) {
        case FileType::Regular: return std::nullopt;
        case FileType::Directory: {
            if (e.error != 0) return fmt::format("a folder that could not be read ({})", reason_of(e.error));
            if (e.repeats.empty()) return std::nullopt;
            const fs::path rel = e.repeats.lexically_relative(root);
            const std::string as = rel.empty() || rel.native() == "."              ? std::string("the folder itself")
                                   : !rel.empty() && rel.begin()->native() != ".." ? text::lossy_utf8(rel)
                                                                                   : text::lossy_utf8(e.repeats);
            return fmt::format("{} to a folder read already, as {}", e.via_link ? "a link" : "a second path", as);
        }
        case FileType::Symlink:
            if (e.error == ELOOP) return std::string("a link that leads round a loop of links");
            if (e.error == ENOENT || e.error == ENOTDIR || e.error == 0)
                return std::string("a link that leads nowhere");
            return fmt::format("a link whose target cannot be reached ({})", reason_of(e.error));
        case FileType::Other:
            if (e.special == Special::None) {
                if (e.error != 0) return fmt::format("not found ({})", reason_of(e.error));
                return std::string("not a regular file");
            }
            return fmt::format("{}{}", e.via_link ? "a link to " : "", special_name(e.special));
    }
    return std::string("not a regular file");
}

Entry entry_of(const fs::path& path) {
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) != 0) {
        Entry e;
        e.path = path;
        e.error = errno;
        return e;
    }
    struct stat st{};
    return entry_from(path, lst, st);
}

Result<std::vector<fs::path>> files(const fs::path& root) {
    QRV_TRY(auto entries, walk(root));
    std::vector<fs::path> out;
    for (auto& e : entries)
        if (e.type == FileType::Regular) out.push_back(std::move(e.path));
    return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path Fd::proc_path() const { return fmt::format("/proc/self/fd/{}", fd_); }

namespace {

// The components of `relative` opened one at a time from `root`, each from the descriptor of the
// one before and without following a link; the last one is a file (`file`) or a folder.
// The folder is `root_fd` when that is open (it is borrowed, not closed), else opened from `root`.
Result<Fd> open_components(const std::filesystem::path& root, int root_fd, const std::filesystem::path& relative,
                           bool file) {
    const auto refused = [&](std::string_view why) {
        return std::unexpected(
            Error(std::string(why)).context("open {} below {}", text::lossy_utf8(relative), text::lossy_utf8(root)));
    };
    if ((file && relative.empty()) || relative.is_absolute()) return refused("not a path below the folder");
    Fd dir(root_fd >= 0 ? ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return refused(std::strerror(errno));
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i].native();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return refused("the path leaves the folder");
        const bool last = i + 1 == parts.size();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last && file ? O_NONBLOCK : O_DIRECTORY);
        Fd next(::openat(dir.get(), name.c_str(), flags));
        if (next.get() < 0)
            return refused(errno == ELOOP || errno == ENOTDIR ? "a link on the way is not followed"
                                                              : std::strerror(errno));
        dir = std::move(next);
    }
    if (!file) return dir;
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return refused(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    return dir;
}

}  // namespace

Result<Fd> open_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
    return open_components(root, -1, relative, true);
}

Result<Fd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
    return open_components(root, -1, relative, false);
}

Result<Fd> open_below(const Fd& root, const std::filesystem::path& shown, const std::filesystem::path& relative) {
    if (root.get() < 0) return open_below(shown, relative);
    return open_components(shown, root.get(), relative, true);
}

Result<Fd> open_folder_below(const Fd& root, const std::filesystem::path& shown,
                             const std::filesystem::path& relative) {
    if (root.get() < 0) return open_folder_below(shown, relative);
    return open_components(shown, root.get(), relative, false);
}

Result<Fd> open_in(const Fd& dir, const std::filesystem::path& name) {
    const auto refused = [&](std::string_view why) {
        return std::unexpected(Error(std::string(why)).context("open {}", text::lossy_utf8(name)));
    };
    const std::string& n = name.native();
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
        return refused("the path leaves the folder");
    Fd f(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.get() < 0) return refused(errno == ELOOP ? "a link on the way is not followed" : std::strerror(errno));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return refused(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    return f;
}

bool remove_tree(const fs::path& root) noexcept {
    std::error_code ec;
    try {
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
        par::for_each_range(files.size(), 256, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                std::error_code e2;
                fs::remove(files[i], e2);
            }
        });
        ec.clear();
    } catch (const std::exception&) {
        // No room to list the tree: remove_all below takes it one entry at a time.
        ec.clear();
    }
    fs::remove_all(root, ec);
    return !fs::exists(fs::symlink_status(root, ec));
}

}  // namespace qrv::dirwalk
