// What the handler object shares with its worker threads.
#pragma once

#include <mutex>

#include "mcp/server.hpp"

namespace qrv::mcp::server {

// The computing-call lock around the tool runner: held by a worker for the whole run of a tool.
struct QrvServer::Core {
    std::mutex mutex;
    CallFn call;
};

}  // namespace qrv::mcp::server
