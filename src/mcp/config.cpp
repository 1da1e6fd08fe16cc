// Reading mcp.toml with toml++, checking it, and resolving client paths inside the readable folders.
#include "mcp/config.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::mcp::config {

namespace fs = std::filesystem;

std::string_view policy_name(PhiPolicy p) {
    switch (p) {
        case PhiPolicy::Refuse: return "refuse";
        case PhiPolicy::Redact: return "redact";
        case PhiPolicy::Allow: return "allow";
    }
    return "refuse";
}

namespace {

constexpr std::array<std::string_view, 10> KEYS{
    "roots",  "output_dir",        "phi_policy",          "models_dir", "allow_model_download",
    "device", "max_open_datasets", "job_timeout_minutes", "audit_log",  "viewer_exe"};

std::string backticked(const auto& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// What a TOML value is, for the wrong-type message.
std::string kind_of(const toml::node& n) {
    if (n.is_string()) return fmt::format("string \"{}\"", n.value<std::string>().value_or(""));
    if (n.is_integer()) return fmt::format("integer `{}`", n.value<std::int64_t>().value_or(0));
    if (n.is_floating_point()) return fmt::format("floating point `{}`", text::plain(n.value<double>().value_or(0.0)));
    if (n.is_boolean()) return fmt::format("boolean `{}`", n.value<bool>().value_or(false));
    if (n.is_array()) return "array";
    if (n.is_table()) return "table";
    return "date or time";
}

Error wrong_type(const toml::node& n, std::string_view expected, std::string_view key) {
    return Error::make(ErrorKind::InvalidArgument, "invalid type: {}, expected {} for key `{}`", kind_of(n), expected,
                       key);
}

Result<std::string> string_of(const toml::node& n, std::string_view key) {
    if (!n.is_string()) return std::unexpected(wrong_type(n, "a string", key));
    return *n.value<std::string>();
}

Result<bool> bool_of(const toml::node& n, std::string_view key) {
    if (!n.is_boolean()) return std::unexpected(wrong_type(n, "a boolean", key));
    return *n.value<bool>();
}

Result<std::uint64_t> unsigned_of(const toml::node& n, std::string_view key) {
    if (!n.is_integer()) return std::unexpected(wrong_type(n, "a non-negative integer", key));
    const std::int64_t v = *n.value<std::int64_t>();
    if (v < 0)
        return fail(ErrorKind::InvalidArgument,
                    "invalid value: integer `{}`, expected a non-negative integer for key `{}`", v, key);
    return static_cast<std::uint64_t>(v);
}

// The TOML document to a record, defaults for missing keys; unchecked.
Result<Config> read_document(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(ErrorKind::InvalidArgument, "{} at line {} column {}", e.description(), where.line, where.column);
    }
    Config c;
    for (auto&& [k, node] : doc) {
        const std::string key(k.str());
        if (std::find(KEYS.begin(), KEYS.end(), key) == KEYS.end())
            return fail(ErrorKind::InvalidArgument, "unknown field `{}`, expected one of {}", key, backticked(KEYS));
        if (key == "roots") {
            const toml::array* arr = node.as_array();
            if (!arr) return std::unexpected(wrong_type(node, "a list of folder paths", key));
            for (const auto& item : *arr) {
                QRV_TRY(std::string root, string_of(item, key));
                c.roots.emplace_back(std::move(root));
            }
        } else if (key == "output_dir") {
            QRV_TRY(c.output_dir, string_of(node, key));
        } else if (key == "phi_policy") {
            QRV_TRY(const std::string v, string_of(node, key));
            if (v == "refuse")
                c.phi_policy = PhiPolicy::Refuse;
            else if (v == "redact")
                c.phi_policy = PhiPolicy::Redact;
            else if (v == "allow")
                c.phi_policy = PhiPolicy::Allow;
            else
                return fail(ErrorKind::InvalidArgument,
                            "unknown variant `{}`, expected one of `refuse`, `redact`, `allow`", v);
        } else if (key == "models_dir") {
            QRV_TRY(c.models_dir, string_of(node, key));
        } else if (key == "allow_model_download") {
            QRV_TRY(c.allow_model_download, bool_of(node, key));
        } else if (key == "device") {
            QRV_TRY(c.device, string_of(node, key));
        } else if (key == "max_open_datasets") {
            QRV_TRY(c.max_open_datasets, unsigned_of(node, key));
        } else if (key == "job_timeout_minutes") {
            QRV_TRY(c.job_timeout_minutes, unsigned_of(node, key));
        } else if (key == "audit_log") {
            QRV_TRY(c.audit_log, bool_of(node, key));
        } else if (key == "viewer_exe") {
            QRV_TRY(c.viewer_exe, string_of(node, key));
        }
    }
    return c;
}

// The folder `path` opened O_PATH with no link followed on the way; -1 when that fails.
int open_no_links(const fs::path& path) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // A kernel without openat2: the last component at least is not followed.
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool same_file(int a, int b) {
    struct stat sa{};
    struct stat sb{};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

namespace {

// The limit of this machine that this thread's last Pinned::intact() met (0: none): a folder that
// could not be opened for it was not replaced, and replaced(), asked right after, says so.
thread_local int limit_met = 0;

}  // namespace

bool Pinned::intact() const {
    limit_met = 0;
    if (!fd || fd->get() < 0) return false;
    const dirwalk::Fd now(open_no_links(path));
    if (now.get() < 0 && fsio::machine_limit(errno)) limit_met = errno;
    if (now.get() < 0 || !same_file(now.get(), fd->get())) return false;
    if (given.empty() || given == path) return true;
    // A folder configured as a link: the link must still lead to the folder it led to then.
    const dirwalk::Fd through(::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (through.get() < 0 && fsio::machine_limit(errno)) limit_met = errno;
    return through.get() >= 0 && same_file(through.get(), fd->get());
}

Error Pinned::replaced() const {
    const std::string shown = label.empty() ? text::lossy_utf8(path) : label;
    if (limit_met != 0)
        return Error::make(ErrorKind::Io, "{} could not be checked: {}", shown, std::strerror(limit_met));
    return Error::make(ErrorKind::InvalidArgument, "{} was replaced since the server started; nothing under it is read",
                       shown);
}

std::optional<Pinned> pin_folder(const fs::path& folder, std::string label) {
    std::error_code ec;
    fs::path canon = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const int fd = open_no_links(canon);
    if (fd < 0) return std::nullopt;
    return Pinned{folder, std::move(canon), std::move(label), std::make_shared<const dirwalk::Fd>(fd)};
}

Roots::Roots(const std::vector<fs::path>& canonical) {
    for (const auto& f : canonical)
        if (auto p = pin_folder(f, {})) pins_.push_back(std::move(*p));
}

const Pinned* Roots::holder(const fs::path& p) const {
    const Pinned* best = nullptr;
    for (const auto& f : pins_)
        if (path_within(p, f.path) && (!best || f.path.native().size() > best->path.native().size())) best = &f;
    return best;
}

// The pins, shared by the copies of one configuration; the output folder may be pinned later
// than the roots (when it is first made).
struct Config::Pins {
    mutable std::mutex mutex;
    bool done = false;
    std::vector<Pinned> folders;
};

void Config::pin() {
    if (!pins_) pins_ = std::make_shared<Pins>();
    std::lock_guard lock(pins_->mutex);
    pins_->done = true;
    pin_missing(*pins_);
}

void Config::pin_missing(Pins& pins) const {
    // In the order of readable(); a folder pinned already stays as it was pinned.
    std::vector<Pinned> folders;
    for (const auto& r : readable()) {
        const auto known =
            std::find_if(pins.folders.begin(), pins.folders.end(), [&](const Pinned& p) { return p.label == r.label; });
        if (known != pins.folders.end())
            folders.push_back(*known);
        else if (auto p = pin_folder(r.folder, r.label))
            folders.push_back(std::move(*p));
    }
    pins.folders = std::move(folders);
}

bool Config::pinned() const {
    if (!pins_) return false;
    std::lock_guard lock(pins_->mutex);
    return pins_->done;
}

std::optional<Pinned> Config::pinned_folder(std::string_view label) const {
    if (!pinned()) return std::nullopt;
    const Roots roots = canonical_readable();
    for (const auto& p : roots.pins())
        if (p.label == label) return p;
    return std::nullopt;
}

Result<Config> Config::parse(std::string_view toml_text) {
    auto read = read_document(toml_text);
    if (!read) return std::unexpected(std::move(read.error()).context("mcp.toml"));
    Config c = std::move(*read);
    if (c.max_open_datasets < 1) return fail(ErrorKind::InvalidArgument, "max_open_datasets must be at least 1");
    if (c.device != "auto" && c.device != "gpu" && c.device != "cpu")
        return fail(ErrorKind::InvalidArgument, "device must be auto, gpu or cpu (got '{}')", c.device);
    if (c.output_dir && c.output_dir->empty()) return fail(ErrorKind::InvalidArgument, "output_dir must not be empty");
    return c;
}

Result<Config> Config::load(const fs::path& path) {
    const std::string shown = text::lossy_utf8(path);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Config::defaults();
        return fail(ErrorKind::Io, "read {}: {}", shown, std::strerror(errno));
    }
    // Never open a FIFO or a device: opening one may block for ever.
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Io, "read {}: not a regular file", shown);
    QRV_TRY(const std::string data, fsio::read_all(path));
    if (text::lossy_utf8(std::string_view(data)) != data)
        return fail(ErrorKind::InvalidArgument, "read {}: stream did not contain valid UTF-8", shown);
    auto parsed = parse(data);
    if (!parsed) return std::unexpected(std::move(parsed.error()).context(shown));
    return parsed;
}

std::vector<Readable> Config::readable() const {
    std::vector<Readable> out;
    out.reserve(roots.size() + 1);
    for (std::size_t i = 0; i < roots.size(); ++i) out.push_back({roots[i], fmt::format("root{}", i + 1)});
    if (output_dir) out.push_back({*output_dir, "output"});
    return out;
}

bool path_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A trailing separator gives an empty last component: the folder itself.
        if (f->empty() && std::next(f) == folder.end()) return true;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

Result<Resolved> Config::resolve_input(const fs::path& client_path) const {
    const auto folders = readable();
    if (folders.empty())
        return fail(ErrorKind::InvalidArgument, "no roots are configured in mcp.toml; no dataset can be opened");
    const std::string shown = text::lossy_utf8(client_path);
    // The system would read the path only up to the NUL: another path than the one asked for.
    if (client_path.native().find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidArgument, "'{}' contains a NUL character", shown);
    const auto outside = [&] {
        return fail(ErrorKind::InvalidArgument, "'{}' is outside the configured roots ({} configured)", shown,
                    roots.size());
    };
    // Decided on the text first, before the path itself is looked at, so that a path outside
    // gets the same answer whether it exists or not.
    std::error_code ec;
    const fs::path lexical = fs::absolute(client_path, ec).lexically_normal();
    if (ec) return outside();
    const Roots pins = canonical_readable();
    std::vector<fs::path> given_folders;
    const Pinned* lexical_holder = nullptr;  // the pinned folder the text names
    bool lexically_inside = false;
    for (const auto& r : folders) {
        std::error_code aec;
        const fs::path as_given = fs::absolute(r.folder, aec).lexically_normal();
        const bool in_given = !aec && path_within(lexical, as_given);
        if (!aec) given_folders.push_back(as_given);
        lexically_inside = lexically_inside || in_given;
        for (const auto& p : pins.pins()) {
            if (p.label != r.label) continue;
            const bool in_pin = path_within(lexical, p.path);
            lexically_inside = lexically_inside || in_pin;
            if ((in_given || in_pin) &&
                (!lexical_holder || p.path.native().size() > lexical_holder->path.native().size()))
                lexical_holder = &p;
        }
    }
    if (!lexically_inside) return outside();
    // A folder replaced since it was pinned (by a link out, say) is refused by its label: what
    // its path leads to now is neither resolved nor shown.
    if (lexical_holder && !lexical_holder->intact()) return std::unexpected(lexical_holder->replaced());
    fs::path canon = fs::canonical(client_path, ec);
    if (ec) {
        // A missing path behind a link out of the roots answers as one that exists there.
        std::error_code wec;
        const fs::path weak = fs::weakly_canonical(client_path, wec);
        // (A root that does not exist yet resolves to itself.)
        const bool weak_inside =
            !wec && (pins.holder(weak) || std::any_of(given_folders.begin(), given_folders.end(),
                                                      [&](const fs::path& f) { return path_within(weak, f); }));
        // (A folder swapped away meanwhile is refused by its label, as above.)
        if (lexical_holder && !lexical_holder->intact()) return std::unexpected(lexical_holder->replaced());
        if (!weak_inside) return outside();
        return std::unexpected(Error(ec.message(), ErrorKind::NotFound).context("'{}' does not exist", shown));
    }
    for (const auto& p : pins.pins()) {
        if (!path_within(canon, p.path)) continue;
        if (!p.intact()) return std::unexpected(p.replaced());
        return Resolved{std::move(canon), p.label};
    }
    if (lexical_holder && !lexical_holder->intact()) return std::unexpected(lexical_holder->replaced());
    return outside();
}

Roots Config::canonical_readable() const {
    if (pinned()) {
        std::lock_guard lock(pins_->mutex);
        // A folder that did not exist when the server started is pinned when first it does.
        if (pins_->folders.size() < readable().size()) pin_missing(*pins_);
        return Roots(pins_->folders);
    }
    std::vector<Pinned> out;
    for (const auto& r : readable())
        if (auto p = pin_folder(r.folder, r.label)) out.push_back(std::move(*p));
    return Roots(std::move(out));
}

fs::path Config::models_folder() const {
    if (models_dir && !models_dir->empty()) return *models_dir;
    return settings::data_dir() / "models";
}

DevicePref Config::device_pref() const {
    if (device == "gpu") return DevicePref::Gpu;
    if (device == "cpu") return DevicePref::Cpu;
    return DevicePref::Auto;
}

std::optional<fs::path> desktop_launcher(const settings::SnapEnv& snap) {
    fs::path p = snap.snap / "snap" / "command-chain" / "desktop-launch";
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && !ec) return p;
    return std::nullopt;
}

}  // namespace qrv::mcp::config
