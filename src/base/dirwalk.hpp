// Recursive directory walk that follows symbolic links and stops at link loops.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qrv::dirwalk {

enum class FileType { Regular, Directory, Symlink, Other };

struct Entry {
    std::filesystem::path path;  // as reached from the root (links are not resolved in the path)
    FileType type = FileType::Other;  // the type of what the path finally refers to
    bool via_link = false;            // the path itself is a symbolic link
};

// Whether a file name is one of this program's temporary files: ".{name}.tmp-{pid}-{n}" (settings,
// stores, journals) or ".{name}.{pid}-{n}.tmp" / "….tmp_anon" (exports and de-identified files),
// written beside the file they become. They are never part of a study.
bool is_own_temp(std::string_view name);

// Every entry below `root` (the root itself excluded), depth first, each folder's entries
// sorted by name, this program's temporary files left out. Symbolic links are followed; a folder already visited (same
// device and inode) is listed but not entered again, so loops end and no folder's files appear twice. Dangling links
// are reported with type Symlink. Unreadable sub-folders are skipped. Fails only when the root itself cannot be read.
Result<std::vector<Entry>> walk(const std::filesystem::path& root);

// The regular files of walk(root), in walk order.
Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& root);

// An open file descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    // "/proc/self/fd/N": opening it reaches the very file this descriptor holds, whatever its
    // path has become since.
    std::filesystem::path proc_path() const;

private:
    int fd_ = -1;
};

// Opens the regular file `relative` below the folder `root` one path component at a time, each
// from the descriptor of the folder before it and without following a link (O_NOFOLLOW), never
// blocking (a FIFO or device is refused). A component that is a link, "." or "..", or a file
// that is no regular file is refused: whatever the path becomes between a check and this open,
// what is opened lies below the root.
Result<Fd> open_below(const std::filesystem::path& root, const std::filesystem::path& relative);
// The folder `relative` below `root` opened the same way (an empty `relative`: the root itself).
Result<Fd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& relative);
// The regular file `name` (one path component) of the open folder `dir`, not through a link and
// never blocking.
Result<Fd> open_in(const Fd& dir, const std::filesystem::path& name);

}  // namespace qrv::dirwalk
