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

// Copies `length` bytes at `offset` of the open file `from` to the start of the open file `to`
// (through the kernel where it can, else through a buffer): 0, or the system's error (EIO when
// `from` ends first).
int copy_range(int from, std::uint64_t offset, std::uint64_t length, int to);
// The whole of the open file `from` (from its start) copied to a new file `dest` (created, not
// replaced; a link there is not followed). Fails with "copy to {dest}: {reason}" and leaves no
// part of it behind.
Status copy_new(int from, const std::filesystem::path& dest);

// Whether the system's error is a limit of this machine or process (open files, memory) rather
// than anything of the file: a read refused for it says nothing of the file, and what it left out
// is missing, not unreadable.
bool machine_limit(int err);
// The limit an error names (the system's reason for one of those errors, anywhere in its chain),
// in lower case as it is written ("too many open files"); empty when it names none.
std::string machine_limit_in(const Error& error);

// The passage of a write from one of its steps to the next: "scan" (its sources listed and read),
// "stage" (its new files written beside their places), "commit" (they take their places) and
// "recovery" (what a run cut short left is looked for). `where` is the folder the step works in.
// Nothing happens unless an observer is set; one observer for the process, called on the thread
// that runs the write, which waits for it.
using StepObserver = void (*)(std::string_view step, const std::filesystem::path& where);
void set_step_observer(StepObserver observer);
void step(std::string_view name, const std::filesystem::path& where);

}  // namespace qrv::fsio
