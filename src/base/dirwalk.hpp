// Recursive directory walk that follows symbolic links and stops at link loops.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace qrv::dirwalk {

enum class FileType { Regular, Directory, Symlink, Other };

struct Entry {
    std::filesystem::path path;  // as reached from the root (links are not resolved in the path)
    FileType type = FileType::Other;  // the type of what the path finally refers to
    bool via_link = false;            // the path itself is a symbolic link
};

// Every entry below `root` (the root itself excluded), depth first, each folder's entries
// sorted by name. Symbolic links are followed; a folder already visited (same device and inode)
// is listed but not entered again, so loops end and no folder's files appear twice. Dangling
// links are reported with type Symlink. Unreadable sub-folders are skipped. Fails only when the
// root itself cannot be read.
Result<std::vector<Entry>> walk(const std::filesystem::path& root);

// The regular files of walk(root), in walk order.
Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& root);

}  // namespace qrv::dirwalk
