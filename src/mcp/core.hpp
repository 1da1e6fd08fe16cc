// The server's session behind its computing-call lock, and the one call that turns a tool call
// into what may leave the server: a redacted result or a redacted failure text.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "mcp/phi.hpp"
#include "mcp/session.hpp"

namespace qrv::mcp {

class Core {
public:
    explicit Core(session::Session session) : session_(std::move(session)) {}

    session::Session& session() { return session_; }
    const session::Session& session() const { return session_; }

    // Runs the tool on the session. A result leaves through the redactor; a failure leaves as its
    // whole context chain ("outer: inner"), redacted.
    std::expected<nlohmann::json, phi::Public> call_public(std::string_view name, nlohmann::json arguments,
                                                           progress::Progress& progress);

private:
    session::Session session_;
};

}  // namespace qrv::mcp
