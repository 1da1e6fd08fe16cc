#include "mcp/walk.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/par.hpp"
#include "mcp/config.hpp"

namespace qrv::mcp::walk {

namespace fs = std::filesystem;

bool resolves_within(const fs::path& path, const std::vector<fs::path>& folders) {
    std::error_code ec;
    const fs::path c = fs::canonical(path, ec);
    return !ec &&
           std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return config::path_within(c, f); });
}

std::size_t keep_within(std::vector<dirwalk::Entry>& entries, const fs::path& root,
                        const std::vector<fs::path>& folders) {
    // The walk is depth first, so a folder reached through a link comes before its entries.
    std::set<fs::path> linked_dirs;
    auto through_link = [&](const dirwalk::Entry& e) {
        if (e.via_link) return true;
        for (fs::path p = e.path.parent_path(); p != root && p.has_relative_path(); p = p.parent_path())
            if (linked_dirs.contains(p)) return true;
        return false;
    };
    std::vector<char> check(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.type != dirwalk::FileType::Directory && e.type != dirwalk::FileType::Regular) continue;
        check[i] = through_link(e) ? 1 : 0;
        if (check[i] && e.type == dirwalk::FileType::Directory) linked_dirs.insert(e.path);
    }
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

Result<Confined> files_within(const fs::path& root, const std::vector<fs::path>& folders) {
    Confined out;
    if (!resolves_within(root, folders)) return out;
    QRV_TRY(auto entries, dirwalk::walk(root));
    out.skipped = keep_within(entries, root, folders);
    for (auto& e : entries)
        if (e.type == dirwalk::FileType::Regular) out.files.push_back(std::move(e.path));
    return out;
}

}  // namespace qrv::mcp::walk
