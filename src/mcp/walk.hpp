// The one walk of the tools that read folders (opening a dataset, anonymising, filing in the
// archive) and the one check of the files an export copies again: every entry's real path is
// checked against the readable folders, and what a link leads out of them to is neither read,
// copied nor listed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/dirwalk.hpp"
#include "base/error.hpp"
#include "mcp/config.hpp"

namespace qrv::mcp::walk {

// Whether the canonical form of `path` lies inside one of `folders` (canonical), by whole path
// components. A path that cannot be resolved is not inside.
bool resolves_within(const std::filesystem::path& path, const config::Roots& folders);

// Drops from a walk of `root` every entry whose real path lies outside all of `folders`
// (canonical). Only entries reached through a link are resolved; the others lie below the root,
// which the caller has resolved inside. Returns how many regular files were dropped (a folder
// outside counts by the files below it).
std::size_t keep_within(std::vector<dirwalk::Entry>& entries, const std::filesystem::path& root,
                        const config::Roots& folders);

// Opens a file of a confined walk for reading: its real path must lie inside one of `folders`
// (canonical), and it is then opened from that folder, as held open, one component at a time
// without following links, so a swap of the file (or of a folder on its way, or of the folder
// itself) for a link after the check reaches nothing outside. A folder whose path no longer leads
// to the folder held open is refused by its label.
Result<dirwalk::Fd> open_confined(const std::filesystem::path& file, const config::Roots& folders);

// How every read of an opened dataset's files reaches them (the load, a series reconstructed
// later, an export's copies, the analyses' phases): from the readable folder that holds the
// dataset, one path component at a time without following links, or, for a file reached through
// a link that stays inside the readable folders, through open_confined. A file or folder swapped
// for a link out after a check is refused, never read. Each folder on the way is opened once and
// its descriptor kept as long as the opener lives (a study's files share a few folders). Safe to
// call from several threads at once. It is the loader's and the export's OpenFile.
using Opener = std::function<Result<dirwalk::Fd>(const std::filesystem::path&)>;
Opener confined_opener(config::Roots folders, const std::filesystem::path& dataset);

// What a confined walk found: the regular files kept, in walk order, and the number of regular
// files left out because they lead outside.
struct Confined {
    std::vector<std::filesystem::path> files;
    std::size_t skipped = 0;
};
// dirwalk::walk(root) through keep_within. A root that is itself outside the folders gives nothing.
Result<Confined> files_within(const std::filesystem::path& root, const config::Roots& folders);

}  // namespace qrv::mcp::walk
