// One tool call, redacted on the way out.
#include "mcp/core.hpp"

#include <fmt/format.h>

#include "mcp/tools/table.hpp"

namespace qrv::mcp {

std::expected<nlohmann::json, phi::Public> Core::call_public(std::string_view name, nlohmann::json arguments,
                                                             progress::Progress& progress) {
    auto result = tools::dispatch(session_, name, std::move(arguments), progress);
    if (result) return session_.json(std::move(*result));
    return std::unexpected(phi::Public{session_.text(fmt::format("{:#}", result.error())), result.error().kind()});
}

}  // namespace qrv::mcp
