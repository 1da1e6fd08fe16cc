// The handler's options for a real session: its tool table, its redactor, its audit folder and
// job timeout from the configuration, and the tool runner around the session.
#include "mcp/core.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace qrv::mcp::server {

Options session_options(session::Session session) {
    Options o;
    const auto& cfg = session.config();
    o.audit = std::make_shared<const audit::Audit>(audit_folder(cfg.audit_log));
    o.job_timeout = job_timeout(cfg.job_timeout_minutes);
    o.redact = [redactor = session.redactor()](std::string_view t) { return redactor->text(t); };
    o.tools = tools::specs();
    // The session moves behind the computing-call lock: only a worker holding it runs this.
    o.call = [core = std::make_shared<Core>(std::move(session))](const std::string& tool, json arguments,
                                                                 progress::Progress& progress) -> ToolResult {
        auto r = core->call_public(tool, std::move(arguments), progress);
        if (r) return std::move(*r);
        return std::unexpected(ToolError(std::move(r.error().text), r.error().kind));
    };
    return o;
}

}  // namespace qrv::mcp::server
