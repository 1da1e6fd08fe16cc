// Whole-file reads and crash-safe writes: a file that other programs or later runs read is
// written under a temporary name in the same folder and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qrv::fsio {

// The whole file; fails with "read {path}: {reason}".
Result<std::string> read_all(const std::filesystem::path& path);
// The whole of a regular file of at most `limit` bytes, opened without blocking so that a FIFO or
// device in its place is refused at once. Fails with "read {path}: {reason}" ("not a regular
// file", "file is too large" or the system's reason).
Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t limit);

// Writes `data` to `path` through a temporary sibling, synced to the disk before the rename; the
// folder is synced after it. Fails with "write {path}: {reason}" and leaves no temporary file
// behind.
Status write_atomic(const std::filesystem::path& path, std::string_view data);

// A unique temporary name beside `path` (same folder, so the rename cannot cross file systems).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Syncs a finished temporary file, renames it over `path` and syncs the folder; removes the
// temporary on failure.
Status commit(const std::filesystem::path& temp, const std::filesystem::path& path);

}  // namespace qrv::fsio
