// The journal of an in-place anonymisation: the plan of a run that rewrites the files of a folder,
// kept beside the folder, so that a run cut short (even killed) is completed or rolled back by the
// next one before it does anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qrv::anonymize::journal {

// One file of the plan: the source it replaces, the temporary that holds its de-identified form
// and the name it takes (all canonical paths inside the folder).
struct Entry {
    std::filesystem::path source, temp, target;
};

// A file the journal knows as de-identified: its path, size and modification time (ns), so that a
// file changed since is not taken for it.
struct Done {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};

// Prepare: the temporaries are being written and no source is changed yet (rolled back).
// Commit: every temporary is complete and the sources are being replaced (completed).
// Finished: a completed run's files, which the next in-place run does not de-identify again.
enum class State { Prepare, Commit, Finished };

struct Journal {
    State state = State::Prepare;
    std::vector<Entry> entries;
    std::vector<Done> done;
};

// The journal of a folder (canonical): a hidden file beside it in its parent folder.
std::filesystem::path path_for(const std::filesystem::path& canon_root);

// The record a whole in-place run leaves beside the folder: a journal in the Finished state that
// names every file it wrote.
std::filesystem::path record_for(const std::filesystem::path& canon_root);
// The lock file of a folder (canonical), beside it.
std::filesystem::path lock_for(const std::filesystem::path& canon_root);

// Written through a temporary and a rename (synced), so it is either the old one or the new one.
Status write(const std::filesystem::path& path, const Journal& journal);
// Nothing when there is no journal; an error when it cannot be read or does not parse.
Result<std::optional<Journal>> read(const std::filesystem::path& path);

// The size and modification time of a file, or nothing.
std::optional<Done> stat_of(const std::filesystem::path& path);

// Renames every temporary that still exists onto its target, removes each source that no target
// replaced and the folders that this left empty (up to the root), then records the targets as
// finished beside the files already there: in `journal`, and in the journal's file too unless
// `write_finished` is false (a caller that removes the journal at once, which until then still
// says commit, so that a run cut short in between is completed again). Safe to run again on the
// same journal after being cut short.
Status finish_commit(const std::filesystem::path& path, Journal& journal, const std::filesystem::path& canon_root,
                     bool write_finished = true);

// Removes the journal (none there is no error) and syncs its folder, so that it does not come
// back after a power cut.
Status remove(const std::filesystem::path& path);

// Removes every temporary of the plan that exists and then the journal: the sources are as they
// were.
Status roll_back(const std::filesystem::path& path, const Journal& journal);

}  // namespace qrv::anonymize::journal
