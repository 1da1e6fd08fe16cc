// One tool call, redacted on the way out.
#include "mcp/core.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/tools/args.hpp"
#include "mcp/tools/table.hpp"

namespace qrv::mcp {

std::expected<nlohmann::json, phi::Public> Core::call_public(std::string_view name, nlohmann::json arguments,
                                                             progress::Progress& progress) {
    // A failure quotes a long argument (a handle, a path, a name, however deep it sits in the
    // arguments) only as its echo: its first bytes and its length.
    std::vector<std::string> long_values;
    args::long_strings(arguments, long_values);
    auto result = tools::dispatch(session_, name, std::move(arguments), progress);
    if (result) return session_.json(std::move(*result));
    std::string text = session_.text(fmt::format("{:#}", result.error()));
    // Longest first, so that a value inside a longer one is not cut before the longer one is.
    std::sort(long_values.begin(), long_values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& v : long_values) text = args::echo_within(std::move(text), session_.text(v));
    return std::unexpected(phi::Public{std::move(text), result.error().kind()});
}

}  // namespace qrv::mcp
