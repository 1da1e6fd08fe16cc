// The per-user folders (configuration, data, program), the sandboxed-package environment, the
// viewer's settings file `viewer_settings.txt` (with the installation's `viewer-defaults.txt`),
// and the entry that starts the MCP server from an assistant's client.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "export/anonymize.hpp"
#include "store/gfx.hpp"

namespace qrv::settings {

// ---- folders ----------------------------------------------------------------------------------

// The sandboxed package the program runs in; present only when all three values are non-empty.
struct SnapEnv {
    std::string name;                   // SNAP_INSTANCE_NAME, else SNAP_NAME (invalid UTF-8 -> U+FFFD)
    std::filesystem::path snap;         // SNAP
    std::filesystem::path user_common;  // SNAP_USER_COMMON

    // The package's command for its program `app`: /snap/bin/NAME when the package name (the
    // instance name before its first "_") is `app`, else /snap/bin/NAME.app.
    std::filesystem::path command(std::string_view app) const;
    bool operator==(const SnapEnv&) const = default;
};

// Reads the environment on every call.
std::optional<SnapEnv> snap_env();
// Where the settings file and mcp.toml live. Computes only; never creates the folder.
std::filesystem::path config_dir();
// Where models, the archive, templates, user data and the server's logs live. Never created here.
std::filesystem::path data_dir();
// The folder of the running program (else the working folder, else ".").
std::filesystem::path app_dir();
// `viewer-defaults.txt` beside the running program (not tested for existence).
std::optional<std::filesystem::path> defaults_path();
// data_dir()/user_data/structure_editor/user_axes, created with its parents (a failure is ignored).
std::filesystem::path user_axes_dir();

// ---- the settings file -------------------------------------------------------------------------

enum class Theme { Dark, Light, System };
enum class PaneKind { Axial, Sagittal, Coronal, ThreeD };

// One field per key of the file; a default-constructed record holds the defaults.
struct Settings {
    Theme theme = Theme::Dark;
    std::optional<std::filesystem::path> models_dir;
    std::optional<std::filesystem::path> archive_dir;
    bool module_image_registration = false;
    bool module_image_simulation = false;
    bool module_structures_propagation = false;
    bool module_structure_editor = false;
    bool module_structure_auto_tools = false;
    bool module_dose_estimation = false;
    bool module_image_information = false;
    bool module_playback = false;
    bool pane_buttons = false;
    std::vector<std::string> modules_open;  // lower case, no empty entries
    gfx::Backend graphics_backend = gfx::Backend::Automatic;
    // What each view row of workspaces A to D shows: one to four kinds, none twice.
    std::vector<PaneKind> view_row_a = default_row();
    std::vector<PaneKind> view_row_b = default_row();
    std::vector<PaneKind> view_row_c = default_row();
    std::vector<PaneKind> view_row_d = default_row();
    // What workspaces A to D were last loaded from, in loading order.
    std::vector<std::filesystem::path> session_a;
    std::vector<std::filesystem::path> session_b;
    std::vector<std::filesystem::path> session_c;
    std::vector<std::filesystem::path> session_d;
    // The key of the anonymiser's patient alias (32 hex digits). The all-zero default makes
    // aliases reproducible across sites: the same patient gets the same alias everywhere. A site
    // that must not be matched with others sets its own key.
    anonymize::AliasKey anonymizer_alias_key{};

    static std::vector<PaneKind> default_row() { return {PaneKind::Axial, PaneKind::Sagittal, PaneKind::Coronal}; }
    // Workspace i (0 = A … 3 = D).
    std::vector<PaneKind>& view_row(int i);
    const std::vector<PaneKind>& view_row(int i) const;
    std::vector<std::filesystem::path>& session(int i);
    const std::vector<std::filesystem::path>& session(int i) const;

    bool operator==(const Settings&) const = default;
};

// "dark", "light", "system"; "axial", "sagittal", "coronal", "3d".
std::string_view theme_key(Theme t);
std::string_view pane_key(PaneKind k);

// The defaults, then viewer-defaults.txt, then the user's file, key by key. Never fails; a
// missing, unreadable or non-UTF-8 file is skipped whole.
Settings load();
// `s` with every recognised line of `text` applied; lines and values not understood are skipped.
Settings parse_into(Settings s, std::string_view text);
// "1", "on", "yes", "true" / "0", "off", "no", "false" (trimmed, ASCII case ignored).
std::optional<bool> bool_from_str(std::string_view text);
// The whole file text.
std::string render(const Settings& s);
// Writes render(s) to config_dir()/viewer_settings.txt through a temporary file and a rename, so
// a failed write leaves the previous file whole. Errors: "create {folder}", "write {file}".
Status save(const Settings& s);
// config_dir()/viewer_settings.txt.
std::filesystem::path file_path();

// ---- the MCP server's launch entry --------------------------------------------------------------

struct McpLaunch {
    std::filesystem::path command;
    std::vector<std::string> args;

    // The command (as valid UTF-8) and each argument after one blank; nothing quoted.
    std::string display() const;
    // The "mcpServers" entry of a client's configuration file (eight lines).
    std::string client_snippet() const;
    bool operator==(const McpLaunch&) const = default;
};

// snap, else Flatpak (FLATPAK_ID), else AppImage (APPIMAGE), else app_dir()/qrv-mcp.
McpLaunch mcp_client_launch();
std::string mcp_client_snippet();

}  // namespace qrv::settings
