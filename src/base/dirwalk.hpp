// Recursive directory walk that follows symbolic links and stops at link loops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qrv::dirwalk {

enum class FileType { Regular, Directory, Symlink, Other };

// What a file of type Other is.
enum class Special : unsigned char { None, Fifo, Socket, CharDevice, BlockDevice, Unknown };

struct Entry {
    std::filesystem::path path;  // as reached from the root (links are not resolved in the path)
    FileType type = FileType::Other;  // the type of what the path finally refers to
    bool via_link = false;            // the path itself is a symbolic link
    Special special = Special::None;  // type Other: what it is
    // errno of a folder that could not be listed, or of a link whose target could not be reached
    // (type Symlink); 0 otherwise.
    int error = 0;
    // A folder met again (through a link, a loop among them): the path the walk entered it
    // through, from which its entries are listed; it is not entered again. Empty otherwise.
    std::filesystem::path repeats;
};

// What an entry is, for a sentence: "a FIFO (named pipe)", "a socket", "a character device", …
std::string_view special_name(Special s);

// Why the walk's entry is not read as a file of the folder, or nothing for a regular file and a
// folder the walk entered: "a FIFO (named pipe)", "a link to a socket", "a link that leads
// nowhere", "a link that leads round a loop of links", "a folder that could not be read
// (permission denied)", "a folder met again, read as {path relative to root}". Reads nothing.
std::optional<std::string> not_read(const Entry& e, const std::filesystem::path& root);

// One path as the walk would list it (its link followed): the entry a folder's listing gives for
// it, without `repeats`; a path that does not exist is type Other with `error` set.
Entry entry_of(const std::filesystem::path& path);

// Whether a file name is one of this program's temporary files: ".{name}.tmp-{pid}-{n}" (settings,
// stores, journals) or ".{name}.{pid}-{n}.tmp" / "….tmp_anon" (exports and de-identified files),
// written beside the file they become. They are never part of a study.
bool is_own_temp(std::string_view name);

// Every entry below `root` (the root itself excluded), depth first, each folder's entries
// sorted by name, this program's temporary files left out. Symbolic links are followed; a folder already visited (same
// device and inode) is listed (with `repeats`) but not entered again, so loops end and no folder's files appear twice.
// Dangling links are reported with type Symlink. Unreadable sub-folders are listed (with `error`) and not entered.
// Fails only when the root itself cannot be read.
Result<std::vector<Entry>> walk(const std::filesystem::path& root);

// The regular files of walk(root), in walk order.
Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& root);

// Removes `root` and everything below it without following links, as remove_all does, but
// unlinks the files side by side on the pool: one after another, 20,000 small files take over a
// second. What cannot be removed is left; gives whether the root is gone.
bool remove_tree(const std::filesystem::path& root) noexcept;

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
// The same from a folder held open (`shown` is its path, for messages): what a path to the
// folder leads to since it was opened does not matter. A folder not open falls back to `shown`.
Result<Fd> open_below(const Fd& root, const std::filesystem::path& shown, const std::filesystem::path& relative);
Result<Fd> open_folder_below(const Fd& root, const std::filesystem::path& shown, const std::filesystem::path& relative);
// The regular file `name` (one path component) of the open folder `dir`, not through a link and
// never blocking.
Result<Fd> open_in(const Fd& dir, const std::filesystem::path& name);

}  // namespace qrv::dirwalk
