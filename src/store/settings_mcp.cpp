// The command an assistant's client runs to start the MCP server on this installation.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::settings {

namespace fs = std::filesystem;

namespace {

// An empty value counts as unset, so FLATPAK_ID= in the environment does not select the Flatpak
// launch.
std::optional<std::string> non_empty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// A JSON string of valid UTF-8 text: quotation mark, reverse solidus and control characters escaped.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

McpLaunch mcp_client_launch() {
    // For a snap the entry names a command under /snap/bin, such as /snap/bin/NAME.qrv-mcp,
    // instead of a file beside the running program.
    if (auto snap = snap_env()) return {snap->command("qrv-mcp"), {}};
    if (auto flatpak = non_empty("FLATPAK_ID"))
        return {fs::path("flatpak"), {"run", "--command=qrv-mcp", text::lossy_utf8(std::string_view(*flatpak))}};
    // APPIMAGE is the path of the image file itself; app_dir() would point into the mount, which
    // exists only while the image runs.
    if (auto appimage = non_empty("APPIMAGE")) return {fs::path(*appimage), {"mcp"}};
    return {app_dir() / "qrv-mcp", {}};
}

std::string McpLaunch::display() const {
    std::string out = text::lossy_utf8(command);
    for (const auto& a : args) {
        out += ' ';
        out += a;
    }
    return out;
}

std::string McpLaunch::client_snippet() const {
    std::string array = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) array += ',';
        // Invalid UTF-8 is replaced before json_string(), because dump() throws on it.
        array += json_string(text::lossy_utf8(std::string_view(args[i])));
    }
    array += ']';
    std::string out;
    out += "{\n";
    out += "  \"mcpServers\": {\n";
    out += "    \"quorvia\": {\n";
    // The text is laid out by hand; a json object would sort its keys and put "args" before
    // "command".
    out += "      \"command\": " + json_string(text::lossy_utf8(command)) + ",\n";
    out += "      \"args\": " + array + "\n";
    out += "    }\n";
    out += "  }\n";
    out += "}\n";
    return out;
}

std::string mcp_client_snippet() { return mcp_client_launch().client_snippet(); }

}  // namespace qrv::settings
