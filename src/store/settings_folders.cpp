// The per-user folders and the sandboxed-package environment.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "Quorvia";

// The value of a variable; nothing when it is unset or set to the empty text.
std::optional<std::string> non_empty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// The running program file as the system reports it.
std::optional<fs::path> exe_path() {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(buf);
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// The parent folder of a path; nothing when the path is a root or has no parent.
std::optional<fs::path> parent_of(const fs::path& p) {
    if (!p.has_relative_path() || !p.has_parent_path()) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    return parent;
}

}  // namespace

fs::path SnapEnv::command(std::string_view app) const {
    const std::size_t cut = name.find('_');
    const std::string_view package = std::string_view(name).substr(0, cut);
    if (package == app) return fs::path("/snap/bin") / name;
    return fs::path("/snap/bin") / (name + "." + std::string(app));
}

std::optional<SnapEnv> snap_env() {
    auto name = non_empty("SNAP_INSTANCE_NAME");
    if (!name) name = non_empty("SNAP_NAME");
    if (!name) return std::nullopt;
    auto snap = non_empty("SNAP");
    if (!snap) return std::nullopt;
    auto common = non_empty("SNAP_USER_COMMON");
    if (!common) return std::nullopt;
    return SnapEnv{text::lossy_utf8(std::string_view(*name)), fs::path(*snap), fs::path(*common)};
}

fs::path config_dir() {
    if (auto s = snap_env()) return s->user_common / "config";
    if (auto x = non_empty("XDG_CONFIG_HOME")) return fs::path(*x) / kFolderName;
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / kFolderName;
    return app_dir();
}

fs::path data_dir() {
    if (auto s = snap_env()) return s->user_common / "data";
    if (auto x = non_empty("XDG_DATA_HOME")) return fs::path(*x) / kFolderName;
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local" / "share" / kFolderName;
    return app_dir();
}

fs::path app_dir() {
    if (auto exe = exe_path())
        if (auto parent = parent_of(*exe)) return *parent;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec && !cwd.empty()) return cwd;
    return fs::path(".");
}

std::optional<fs::path> defaults_path() {
    auto exe = exe_path();
    if (!exe) return std::nullopt;
    auto parent = parent_of(*exe);
    if (!parent) return std::nullopt;
    return *parent / "viewer-defaults.txt";
}

fs::path user_axes_dir() {
    fs::path dir = data_dir() / "user_data" / "structure_editor" / "user_axes";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows when a file there is read or written
    return dir;
}

}  // namespace qrv::settings
