// The journal of an in-place anonymisation: the plan of a run that rewrites the files of a folder,
// kept beside the folder, so that a run cut short (even killed) is completed or rolled back by the
// next one before it does anything else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qrv::anonymize::journal {

// One file of the plan: the source it replaces, the temporary that holds its de-identified form
// and the name it takes (all canonical paths inside the folder). A staged file's de-identified
// form lies instead in one of the journal's stage files, at `offset` for `length` bytes (`temp`
// is empty), as journals of earlier runs may name them: it is written to a new file beside the
// target and renamed over it, as a temporary is, never over the source itself.
struct Entry {
    std::filesystem::path source, temp, target;
    int stage = -1;  // into Journal::stages; -1 when the temporary holds it
    std::uint64_t offset = 0, length = 0;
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
    std::vector<std::filesystem::path> stages;  // the stage files a run may write, beside the journal
};

// The journal of a folder (canonical): a hidden file beside it in its parent folder.
std::filesystem::path path_for(const std::filesystem::path& canon_root);

// The record a whole in-place run leaves beside the folder: a journal in the Finished state that
// names every file it wrote.
std::filesystem::path record_for(const std::filesystem::path& canon_root);
// The lock file of a folder (canonical), beside it.
std::filesystem::path lock_for(const std::filesystem::path& canon_root);
// The stage file `k` of this process's run on a folder (canonical), beside it.
std::filesystem::path stage_for(const std::filesystem::path& canon_root, std::size_t k);

// Written through a temporary and a rename (synced), so it is either the old one or the new one.
Status write(const std::filesystem::path& path, const Journal& journal);
// Nothing when there is no journal; an error when it cannot be read or does not parse.
Result<std::optional<Journal>> read(const std::filesystem::path& path);

// The size and modification time of a file, or nothing.
std::optional<Done> stat_of(const std::filesystem::path& path);

// Renames every temporary that still exists onto its target, removes each source that no target
// replaced, writes each staged file to a new file beside its target and renames it over that
// name (removing the source where it had another), removes the folders that this left empty (up to the
// root), makes all of it durable, then records the targets as
// finished beside the files already there: in `journal`, and in the journal's file too unless
// `write_finished` is false (a caller that removes the journal at once, which until then still
// says commit, so that a run cut short in between is completed again). Safe to run again on the
// same journal after being cut short.
Status finish_commit(const std::filesystem::path& path, Journal& journal, const std::filesystem::path& canon_root,
                     bool write_finished = true);

// Removes the journal (none there is no error) and syncs its folder, so that it does not come
// back after a power cut.
Status remove(const std::filesystem::path& path);

// Removes every temporary and stage file of the plan that exists and then the journal: the sources
// are as they were.
Status roll_back(const std::filesystem::path& path, const Journal& journal);

// Removes the stage files of a plan no journal needs any more (those not there are no error).
void remove_stages(const std::vector<std::filesystem::path>& stages);
// Removes the stage files runs on the folder (canonical) left behind, cut short after their
// journal was gone: to be called under the folder's lock with no journal to complete.
void remove_stale_stages(const std::filesystem::path& canon_root);

// Syncs a folder's entries to the disk: 0, or the system's error (a file system that cannot sync
// folders counts as synced).
int sync_folder(const std::filesystem::path& folder);

// The file systems a run writes on, each held open from before its writes. One sync of each file
// system makes every write on it durable at once (data and folder entries), where a flush per file
// costs a wait on the disk per file; and since it was opened before the writes, that sync reports
// a write-back failure that came at any time in between.
class FileSystems {
public:
    FileSystems() = default;
    FileSystems(const FileSystems&) = delete;
    FileSystems& operator=(const FileSystems&) = delete;
    ~FileSystems();
    // Holds the file system `folder` lies on, unless one of the same device is held: 0, or the
    // system's error.
    int hold(const std::filesystem::path& folder);
    // Syncs every file system held: nothing, or the folder whose file system failed and why.
    std::optional<std::pair<std::filesystem::path, int>> sync() const;
    bool empty() const { return held_.empty(); }

private:
    struct Held {
        dev_t dev;
        int fd;
        std::filesystem::path folder;
    };
    std::vector<Held> held_;
};

}  // namespace qrv::anonymize::journal
