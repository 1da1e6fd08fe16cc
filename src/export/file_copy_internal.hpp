// Writing a whole file that was read through the toolkit back out in its own transfer syntax,
// through a temporary sibling and a rename, and the path checks shared by the export and the
// anonymiser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

class DcmFileFormat;

namespace qrv::file_copy {

// The file's transfer syntax UID from its meta group (trailing NULs and blanks stripped), else the
// encoding the data set was read in.
std::string transfer_syntax_of(DcmFileFormat& file);

// Replaces the file meta information by a new group built from the data set's SOP class and
// instance (absent ones stay empty) and the transfer syntax. Errors carry the toolkit's text.
Status rebuild_meta(DcmFileFormat& file, std::string_view transfer_syntax);

// Writes preamble, meta and data set to `temp`, then renames it over `dest`. Pixel data keeps its
// representation (encapsulated fragments are written unchanged). Errors: "write {temp}: …"
// (the temporary is removed) and "replace {dest}: …".
Status save_via(DcmFileFormat& file, std::string_view transfer_syntax, const std::filesystem::path& temp,
                const std::filesystem::path& dest);

// The first half of save_via: the file written to `temp`, nothing replaced; with `mode`, the new
// file takes those permission bits exactly (the umask aside), else 0644 under the umask. Errors:
// "write {temp}: …" with the system's reason (the temporary is removed).
Status save_temp(DcmFileFormat& file, std::string_view transfer_syntax, const std::filesystem::path& temp,
                 std::optional<unsigned> mode = std::nullopt);

// The same with the temporary `name` made in the open folder `dir` (AT_FDCWD: the current folder),
// whatever a path to that folder leads to by now, and no link followed; `temp` is its path for
// messages.
Status save_temp_in(DcmFileFormat& file, std::string_view transfer_syntax, int dir, const std::filesystem::path& name,
                    const std::filesystem::path& temp, std::optional<unsigned> mode = std::nullopt);

// The file written like save_temp, at the current position of the open file `fd`: the number of
// bytes written, or the system's reason (what was written of it stays; the caller discards it).
Result<std::uint64_t> save_to(DcmFileFormat& file, std::string_view transfer_syntax, int fd);

// A temporary name beside `dest` that no other destination shares: the whole file name, the
// process and a counter, then `extension`.
std::filesystem::path temp_beside(const std::filesystem::path& dest, std::string_view extension);

// Whether `path` equals `root` or lies below it (both canonical, compared by components).
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qrv::file_copy
