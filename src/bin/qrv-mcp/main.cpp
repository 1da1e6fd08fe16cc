// qrv-mcp: the headless MCP server. Standard output carries the protocol only; every line this
// program writes itself goes to standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/wait_policy.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/server_entry.hpp"
#include "mcp/session.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"

namespace {

void err_line(std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
}

// Ends the process at once: tool runs still going on their own threads are not waited for and no
// destructor races them.
[[noreturn]] void quit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qrv;
    wait_policy::park_at_start();  // first: before any thread starts
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away ends the output, not the process
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) like a full disk
    // The toolkit's dictionary is set up before any thread starts: making it sets an environment
    // variable for a moment, which a thread reading the environment at that time must not see.
    dcmtk_setup::ensure();
    const auto cl = mcp::entry::parse(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
    if (!cl) {
        err_line(mcp::entry::usage_line);
        quit(2);
    }
    const auto path = cl->config ? *cl->config : settings::config_dir() / "mcp.toml";
    auto config = mcp::config::Config::load(path);
    if (!config) {
        err_line(fmt::format("qrv-mcp: {:#}", config.error()));
        quit(1);
    }
    err_line(mcp::entry::summary_line({config->roots.size(), config->output_dir.has_value(),
                                       mcp::config::policy_name(config->phi_policy), config->device,
                                       config->allow_model_download}));
    if (config->roots.empty()) err_line(mcp::entry::no_roots_line(path));
    if (cl->check) return 0;

    const auto backend = gfx::from_env().value_or(settings::load().graphics_backend);
    gfx::export_choice(backend);
    auto options = mcp::server::session_options(mcp::session::Session(std::move(*config)));
    options.diagnostic = err_line;
    if (auto served = mcp::server::serve_stdio(std::move(options)); !served) {
        err_line(fmt::format("qrv-mcp: {:#}", served.error()));
        quit(1);
    }
    quit(0);
}
