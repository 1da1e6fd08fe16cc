// The server program's command line and its start-up summary line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qrv::mcp::entry {

inline constexpr std::string_view usage_line = "usage: qrv-mcp [--config PATH] [--check]";

struct CommandLine {
    std::optional<std::filesystem::path> config;  // the last --config wins
    bool check = false;
};

// The arguments after the program name; nothing when they call for the usage line: an unknown
// argument, --config without a value, or an argument that is not valid UTF-8. The word after
// --config is its value whatever it looks like.
std::optional<CommandLine> parse(std::span<const char* const> args);

// What the summary line shows of the configuration.
struct Summary {
    std::size_t roots = 0;
    bool output_configured = false;
    std::string_view phi_policy = "refuse";
    std::string_view device = "auto";
    bool downloads = false;
};

// "qrv-mcp X.Y.Z: N root(s), output …, PHI policy '…', device …, downloads …"
std::string summary_line(const Summary& s);
// "qrv-mcp: no roots in PATH; no workspace can be opened until some are configured"
std::string no_roots_line(const std::filesystem::path& config_path);

}  // namespace qrv::mcp::entry
