// The MCP server's configuration, mcp.toml: the folders a client may read, where results go, the
// policy for data that still identifies a patient, the model folder, the compute device and the
// limits of the session. Read once at start-up and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dirwalk.hpp"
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

// A readable folder held open since it was pinned: its real path resolved then (a folder
// configured as a link is followed once, there), its descriptor kept, and whether the path still
// leads to that very folder asked at every use.
struct Pinned {
    std::filesystem::path given;  // as configured
    std::filesystem::path path;   // canonical when pinned
    std::string label;            // "root1", "output"; empty for folders pinned by a caller
    std::shared_ptr<const dirwalk::Fd> fd;
    // Whether `path` still leads, through no link, to the folder held open.
    bool intact() const;
    // "{label} was replaced since the server started; nothing under it is read" (the label, or
    // the pinned path when there is none); asked right after intact() said no on the same thread,
    // "{label} could not be checked: Too many open files" where that check met a limit of this
    // machine rather than another folder.
    Error replaced() const;
};

// The readable folders held open, for the walks and the confined opens.
class Roots {
public:
    Roots() = default;
    explicit Roots(std::vector<Pinned> pins) : pins_(std::move(pins)) {}
    // Canonical folders pinned now, without labels.
    Roots(const std::vector<std::filesystem::path>& canonical);  // NOLINT(google-explicit-constructor)
    const std::vector<Pinned>& pins() const { return pins_; }
    // The pinned folder that holds the canonical path `p` (the innermost), or none.
    const Pinned* holder(const std::filesystem::path& p) const;

private:
    std::vector<Pinned> pins_;
};

// The folder pinned now: canonicalised and opened (O_PATH); none when it does not exist.
std::optional<Pinned> pin_folder(const std::filesystem::path& folder, std::string label);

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
    // The readable folders that exist: as pinned by pin(), else canonicalised and opened now.
    Roots canonical_readable() const;
    // Pins the readable folders that exist, once (the server does so when it starts); a folder
    // pinned already stays as it was pinned, and one that does not exist yet is pinned when it
    // is first used after it appears. Copies of the configuration share the pins.
    void pin();
    // Whether pin() has been called.
    bool pinned() const;
    // The pinned folder labelled `label`, if any.
    std::optional<Pinned> pinned_folder(std::string_view label) const;
    // `models_dir` when set and not empty, else data_dir()/models. Neither created nor checked.
    std::filesystem::path models_folder() const;
    // "gpu" -> Gpu, "cpu" -> Cpu, anything else Auto.
    DevicePref device_pref() const;

private:
    struct Pins;
    // Pins the readable folders not pinned yet that exist now (the caller holds the pins' lock).
    void pin_missing(Pins& pins) const;
    std::shared_ptr<Pins> pins_;
};

// The sandboxed package's desktop launcher, SNAP/snap/command-chain/desktop-launch, when that is
// a regular file (links followed).
std::optional<std::filesystem::path> desktop_launcher(const settings::SnapEnv& snap);

// Whether `path` equals `folder` or lies below it, by whole path components (both canonical).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace qrv::mcp::config
