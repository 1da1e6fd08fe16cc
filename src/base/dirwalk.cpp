#include "base/dirwalk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "base/text.hpp"

namespace qrv::dirwalk {

namespace fs = std::filesystem;

namespace {

using DevIno = std::pair<dev_t, ino_t>;

FileType type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return FileType::Regular;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    return FileType::Other;
}

// A folder's entry: its name and the type its directory entry gives (DT_UNKNOWN where the file
// system does not say).
struct Named {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool operator<(const Named& o) const { return name < o.name; }
};

// Entries of a folder, sorted bytewise by name; nothing when the folder cannot be opened.
std::optional<std::vector<Named>> list_names(const fs::path& dir, int& err) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err = errno;
        return std::nullopt;
    }
    std::vector<Named> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.push_back({e->d_name, e->d_type});
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void walk_dir(const fs::path& dir, std::set<DevIno>& seen, std::vector<Entry>& out) {
    int err = 0;
    auto names = list_names(dir, err);
    if (!names) return;
    for (const auto& [name, dtype] : *names) {
        fs::path p = dir / name;
        // A plain file as its folder lists it needs no look of its own: most entries of a study.
        if (dtype == DT_REG) {
            out.push_back({std::move(p), FileType::Regular, false});
            continue;
        }
        struct stat lst{};
        if (::lstat(p.c_str(), &lst) != 0) continue;
        Entry e{p, FileType::Other, S_ISLNK(lst.st_mode)};
        struct stat st{};
        if (e.via_link) {
            if (::stat(p.c_str(), &st) != 0) {
                e.type = FileType::Symlink;  // dangling
                out.push_back(std::move(e));
                continue;
            }
        } else {
            st = lst;
        }
        e.type = type_of(st);
        out.push_back(e);
        if (e.type == FileType::Directory) {
            if (seen.insert({st.st_dev, st.st_ino}).second) walk_dir(p, seen, out);
        }
    }
}

}  // namespace

Result<std::vector<Entry>> walk(const fs::path& root) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0)
        return fail(ErrorKind::Io, "read {}: {}", text::lossy_utf8(root), std::strerror(errno));
    std::vector<Entry> out;
    if (!S_ISDIR(st.st_mode)) return out;
    std::set<DevIno> seen{{st.st_dev, st.st_ino}};
    int err = 0;
    if (!list_names(root, err)) return fail(ErrorKind::Io, "read {}: {}", text::lossy_utf8(root), std::strerror(err));
    walk_dir(root, seen, out);
    return out;
}

Result<std::vector<fs::path>> files(const fs::path& root) {
    QRV_TRY(auto entries, walk(root));
    std::vector<fs::path> out;
    for (auto& e : entries)
        if (e.type == FileType::Regular) out.push_back(std::move(e.path));
    return out;
}

}  // namespace qrv::dirwalk
