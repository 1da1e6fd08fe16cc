// File helpers shared by the stores: bounded reads of small text files that never block on a
// pipe or device, regular-file tests, and copies that appear under their final name only whole.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::store_files {

// Size of a regular file (links followed); nothing for anything else or an unreadable path.
inline std::optional<std::uint64_t> regular_size(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Whether the path's metadata can be read (links followed): it exists in any form.
inline bool exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Whether the entry itself (links not followed) is a folder / a regular file.
inline bool is_dir_nofollow(const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline bool is_regular_nofollow(const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole of a regular file of at most `limit` bytes; nothing for a missing, non-regular,
// unreadable or larger file. Opened without blocking, so a FIFO in its place does no harm.
inline std::optional<std::string> read_small(const std::filesystem::path& p, std::uint64_t limit) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);  // a file that shrank while it was read
    return out;
}

// Copies a regular file to `target` through a temporary sibling and a rename, so that nothing
// half-written ever carries the final name. Returns the system's error text on failure, leaving
// no temporary file behind.
inline std::optional<std::string> copy_whole(const std::filesystem::path& source, const std::filesystem::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return std::string(std::strerror(errno));
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno ? errno : EINVAL;
        ::close(in);
        return std::string(std::strerror(e));
    }
    const std::filesystem::path tmp = fsio::temp_sibling(target);
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return std::string(std::strerror(e));
    }
    auto give_up = [&](int e) {
        ::close(in);
        ::close(out);
        ::unlink(tmp.c_str());
        return std::optional<std::string>(std::strerror(e));
    };
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return give_up(errno);
        // Fall back to plain reads and writes from where the copy stands.
        char buf[1 << 16];
        for (;;) {
            const ssize_t r = ::read(in, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return give_up(errno);
            if (r == 0) break;
            ssize_t done = 0;
            while (done < r) {
                const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(r - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return give_up(errno);
                done += w;
            }
        }
        break;
    }
    ::close(in);
    if (::close(out) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::string(std::strerror(e));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::string(std::strerror(e));
    }
    return std::nullopt;
}

enum class EntryType { Dir, Regular, Other };
struct DirEntry {
    std::string name;
    EntryType type;  // the entry's own type: a link is Other
};

// The entries of a folder sorted by name, typed without following links; nothing when the
// folder cannot be listed. Unreadable entries are skipped.
inline std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<DirEntry> out;
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        DirEntry entry{std::string(name), EntryType::Other};
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::lstat((dir / entry.name).c_str(), &st) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR)
            entry.type = EntryType::Dir;
        else if (type == DT_REG)
            entry.type = EntryType::Regular;
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// Whether a file name is one of our own temporary siblings (".NAME.tmp-PID-N").
inline bool is_temp_name(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

}  // namespace qrv::store_files
