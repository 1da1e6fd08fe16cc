// The MCP server's configuration, mcp.toml: the folders a client may read, where results go, the
// policy for data that still identifies a patient, the model folder, the compute device and the
// limits of the session. Read once at start-up and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/settings.hpp"

namespace qrv::mcp::config {

// What opening a dataset does when its checked files still carry identifying values.
enum class PhiPolicy : std::uint8_t { Refuse = 0, Redact = 1, Allow = 2 };

// "refuse", "redact" or "allow".
std::string_view policy_name(PhiPolicy p);

// The compute device the networks are asked to use.
enum class DevicePref : std::uint8_t { Auto, Gpu, Cpu };

// A folder a client may read, with the label results show in its place ("root1", "output").
struct Readable {
    std::filesystem::path folder;
    std::string label;
};

// A client path resolved inside a readable folder.
struct Resolved {
    std::filesystem::path path;  // canonical
    std::string label;
};

struct Config {
    std::vector<std::filesystem::path> roots;
    std::optional<std::filesystem::path> output_dir;
    PhiPolicy phi_policy = PhiPolicy::Refuse;
    std::optional<std::filesystem::path> models_dir;
    bool allow_model_download = false;
    std::string device = "auto";
    std::size_t max_open_datasets = 4;
    std::uint64_t job_timeout_minutes = 60;
    bool audit_log = true;
    std::optional<std::filesystem::path> viewer_exe;

    // The defaults; also what a missing or empty file gives.
    static Config defaults() { return {}; }
    // Reads and checks the file. A missing file gives the defaults; a failure to read is
    // "read {path}: …"; a parse or check failure is wrapped in the path's text.
    static Result<Config> load(const std::filesystem::path& path);
    // The file's text to a checked configuration. Reader failures carry the context "mcp.toml"
    // ("unknown field `root`, expected one of …"); the checks fail with "max_open_datasets must
    // be at least 1", "device must be auto, gpu or cpu (got '{}')" or "output_dir must not be
    // empty".
    static Result<Config> parse(std::string_view toml_text);

    // The roots labelled root1, root2, … in order, then the output folder labelled "output".
    std::vector<Readable> readable() const;
    // The canonical path of an existing client path and the label of the first readable folder
    // that holds it (whole path components: /data/root10 is not inside /data/root1). Fails with
    // "no roots are configured in mcp.toml; no dataset can be opened", "'{}' contains a NUL
    // character", "'{}' does not exist" around the system's error, or "'{}' is outside the
    // configured roots ({} configured)". Whether a path is outside is decided on its text before
    // the file system is asked about it, and a missing path behind a link out of the roots is
    // outside too: the answer for a path outside never depends on whether it exists.
    Result<Resolved> resolve_input(const std::filesystem::path& client_path) const;
    // The readable folders that exist, canonicalised now.
    std::vector<std::filesystem::path> canonical_readable() const;
    // `models_dir` when set and not empty, else data_dir()/models. Neither created nor checked.
    std::filesystem::path models_folder() const;
    // "gpu" -> Gpu, "cpu" -> Cpu, anything else Auto.
    DevicePref device_pref() const;
};

// The sandboxed package's desktop launcher, SNAP/snap/command-chain/desktop-launch, when that is
// a regular file (links followed).
std::optional<std::filesystem::path> desktop_launcher(const settings::SnapEnv& snap);

// Whether `path` equals `folder` or lies below it, by whole path components (both canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace qrv::mcp::config
