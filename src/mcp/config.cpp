// Reading mcp.toml with toml++, checking it, and resolving client paths inside the readable folders.
#include "mcp/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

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

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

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
    std::vector<std::pair<fs::path, const Readable*>> canon_folders;
    std::vector<fs::path> given_folders;
    bool lexically_inside = false;
    for (const auto& r : folders) {
        std::error_code aec;
        const fs::path as_given = fs::absolute(r.folder, aec).lexically_normal();
        if (!aec && path_within(lexical, as_given)) lexically_inside = true;
        if (!aec) given_folders.push_back(as_given);
        if (auto folder = canonical_of(r.folder)) {
            if (path_within(lexical, *folder)) lexically_inside = true;
            canon_folders.emplace_back(std::move(*folder), &r);
        }
    }
    if (!lexically_inside) return outside();
    const auto label_of = [&](const fs::path& p) -> const Readable* {
        for (const auto& [folder, r] : canon_folders)
            if (path_within(p, folder)) return r;
        return nullptr;
    };
    fs::path canon = fs::canonical(client_path, ec);
    if (ec) {
        // A missing path behind a link out of the roots answers as one that exists there.
        std::error_code wec;
        const fs::path weak = fs::weakly_canonical(client_path, wec);
        // (A root that does not exist yet resolves to itself.)
        const bool weak_inside =
            !wec && (label_of(weak) || std::any_of(given_folders.begin(), given_folders.end(),
                                                   [&](const fs::path& f) { return path_within(weak, f); }));
        if (!weak_inside) return outside();
        return std::unexpected(Error(ec.message(), ErrorKind::NotFound).context("'{}' does not exist", shown));
    }
    if (const Readable* r = label_of(canon)) return Resolved{std::move(canon), r->label};
    return outside();
}

std::vector<fs::path> Config::canonical_readable() const {
    std::vector<fs::path> out;
    for (const auto& r : readable())
        if (auto folder = canonical_of(r.folder)) out.push_back(std::move(*folder));
    return out;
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
