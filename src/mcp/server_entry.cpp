/*
 * Turns the argument words into a CommandLine and builds two operator messages as strings, leaving
 * printing, reading the configuration and checking that a path exists to the caller.
 */
#include "mcp/server_entry.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/server.hpp"

namespace qrv::mcp::entry {

std::optional<CommandLine> parse(std::span<const char* const> args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (text::lossy_utf8(a) != a) return std::nullopt;
        if (a == "--check") {
            cl.check = true;
        } else if (a == "--config") {
            if (i + 1 >= args.size()) return std::nullopt;
            // The pre-increment consumes the value, so the loop never sees it as an option:
            // "--config --check" sets config to "--check" and leaves check false.
            const std::string_view v = args[++i];
            if (text::lossy_utf8(v) != v) return std::nullopt;
            cl.config = std::filesystem::path(std::string(v));
        } else {
            return std::nullopt;
        }
    }
    return cl;
}

std::string summary_line(const Summary& s) {
    // Placeholders are filled by position, so the text and the argument list must change together.
    return fmt::format("qrv-mcp {}: {} root(s), output {}, PHI policy '{}', device {}, downloads {}", server::version,
                       s.roots, s.output_configured ? "configured" : "not configured", s.phi_policy, s.device,
                       s.downloads ? "allowed" : "off");
}

std::string no_roots_line(const std::filesystem::path& config_path) {
    return fmt::format("qrv-mcp: no roots in {}; no workspace can be opened until some are configured",
                       text::lossy_utf8(config_path));
}

}  // namespace qrv::mcp::entry
