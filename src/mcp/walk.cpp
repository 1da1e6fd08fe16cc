/*
 * Keeps listings and opens of files inside a set of readable folders. A listing is filtered after
 * the walk: what was reached through a link is resolved to its real path and dropped if that
 * leaves the folders. An open starts at the descriptor held for the readable folder, first through
 * a cache of opened subfolders and, where that gives nothing, by resolving the whole path again.
 * Both ask intact() first, so a folder replaced since it was pinned gives no files.
 */
#include "mcp/walk.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "mcp/config.hpp"

namespace qrv::mcp::walk {

namespace fs = std::filesystem;

bool resolves_within(const fs::path& path, const config::Roots& folders) {
    std::error_code ec;
    const fs::path c = fs::canonical(path, ec);
    // On an error canonical returns an empty path, so ec is tested before the folders are asked.
    return !ec && folders.holder(c) != nullptr;
}

Result<dirwalk::Fd> open_confined(const fs::path& file, const config::Roots& folders) {
    std::error_code ec;
    const fs::path c = fs::canonical(file, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(file)));
    const config::Pinned* holder = folders.holder(c);
    if (!holder)
        return fail(ErrorKind::InvalidArgument, "{} leads outside the readable folders", text::lossy_utf8(file));
    if (!holder->intact()) return std::unexpected(holder->replaced());
    // With the holder /data, a link /data/l.dcm to /data/s1/a.dcm is opened as s1/a.dcm: the
    // resolved path is used, because the open below follows no links.
    return dirwalk::open_below(*holder->fd, holder->path, c.lexically_relative(holder->path));
}

Opener confined_opener(config::Roots folders, const fs::path& dataset) {
    struct Folders {
        config::Roots readable;
        std::optional<config::Pinned> pinned;  // the readable folder holding the dataset
        fs::path holder;
        std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<const Result<dirwalk::Fd>>> open;
        // The folder `dir` (below the holder) opened confined, once.
        std::shared_ptr<const Result<dirwalk::Fd>> folder(const fs::path& dir) {
            // Held across the open itself, so two threads asking for the same folder open it once.
            // The shared pointer returned stays usable after the lock is released.
            std::lock_guard lock(mutex);
            auto& slot = open[dir.native()];
            if (!slot) {
                const fs::path rel = dir == holder ? fs::path() : dir.lexically_relative(holder);
                // A failure is kept as well: later files of that folder skip the retry and go to
                // open_confined.
                slot =
                    std::make_shared<const Result<dirwalk::Fd>>(dirwalk::open_folder_below(*pinned->fd, holder, rel));
            }
            return slot;
        }
    };
    auto held = std::make_shared<Folders>();
    held->readable = std::move(folders);
    if (const config::Pinned* p = held->readable.holder(dataset)) {
        held->pinned = *p;
        held->holder = p->path;
    }
    // Copies of the opener share one Folders through the pointer, and so one cache and one mutex.
    return [held](const fs::path& file) -> Result<dirwalk::Fd> {
        // Asked at every open, so a folder replaced after the dataset was opened is refused then.
        if (held->pinned && !held->pinned->intact()) return std::unexpected(held->pinned->replaced());
        if (!held->holder.empty() && config::path_within(file, held->holder) && file.has_filename()) {
            const auto dir = held->folder(file.parent_path());
            // Either failure falls through to the full resolution below, which is how a file
            // behind an inner link is still reached.
            if (*dir)
                if (auto fd = dirwalk::open_in(**dir, file.filename())) return fd;
        }
        return open_confined(file, held->readable);
    };
}

std::size_t keep_within(std::vector<dirwalk::Entry>& entries, const fs::path& root, const config::Roots& folders) {
    // A walk of a folder replaced since it was pinned listed what the path leads to now: none of it.
    std::error_code ec;
    if (const config::Pinned* p = folders.holder(fs::canonical(root, ec)); !ec && p && !p->intact()) {
        // Counted before the clear, so the caller still learns how many files were left out.
        const auto files = std::count_if(entries.begin(), entries.end(),
                                         [](const dirwalk::Entry& e) { return e.type == dirwalk::FileType::Regular; });
        entries.clear();
        return static_cast<std::size_t>(files);
    }
    // The walk is depth first, so a folder reached through a link comes before its entries.
    std::set<fs::path> linked_dirs;
    auto through_link = [&](const dirwalk::Entry& e) {
        if (e.via_link) return true;
        // Climbs to the root; has_relative_path ends the loop at "/", whose parent is itself.
        for (fs::path p = e.path.parent_path(); p != root && p.has_relative_path(); p = p.parent_path())
            if (linked_dirs.contains(p)) return true;
        return false;
    };
    std::vector<char> check(entries.size(), 0);
    // Must run in walk order: if root/a is a link to a folder, its entry puts root/a in
    // linked_dirs, and root/a/f.dcm is then marked through its parent.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.type != dirwalk::FileType::Directory && e.type != dirwalk::FileType::Regular) continue;
        check[i] = through_link(e) ? 1 : 0;
        if (check[i] && e.type == dirwalk::FileType::Directory) linked_dirs.insert(e.path);
    }
    // Resolving touches the file system for each marked entry, so it runs in parallel; the lambda
    // only reads shared state.
    const auto inside = par::map_index(
        entries.size(), [&](std::size_t i) { return !check[i] || resolves_within(entries[i].path, folders); });
    std::size_t dropped = 0;
    std::vector<dirwalk::Entry> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!inside[i]) {
            if (entries[i].type == dirwalk::FileType::Regular) ++dropped;
            continue;
        }
        out.push_back(std::move(entries[i]));
    }
    entries = std::move(out);
    return dropped;
}

Result<Confined> files_within(const fs::path& root, const config::Roots& folders) {
    Confined out;
    // A root outside, or one that cannot be resolved, is an empty success, not an error.
    if (!resolves_within(root, folders)) return out;
    std::error_code ec;
    if (const config::Pinned* p = folders.holder(fs::canonical(root, ec)); p && !p->intact())
        return std::unexpected(p->replaced());
    QRV_TRY(auto entries, dirwalk::walk(root));
    // A folder a limit of this machine kept from being listed would leave its files out unseen.
    for (const auto& e : entries)
        if (e.type == dirwalk::FileType::Directory && fsio::machine_limit(e.error))
            return fail(ErrorKind::Io, "read {}: {}", text::lossy_utf8(e.path), std::strerror(e.error));
    // Must come before the loop below, which moves the paths out of the entries.
    out.skipped = keep_within(entries, root, folders);
    for (auto& e : entries)
        if (e.type == dirwalk::FileType::Regular) out.files.push_back(std::move(e.path));
    return out;
}

}  // namespace qrv::mcp::walk
