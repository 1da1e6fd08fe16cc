// Where the tests find the MCP server, qrv-mcp, to start it as a child over its pipes. Apart from
// paths.hpp, which nearly every test includes, so that adding a program rebuilds only its users.
#pragma once

namespace qrv::testing {

const char* mcp_exe();  // the MCP server, qrv-mcp

}  // namespace qrv::testing
