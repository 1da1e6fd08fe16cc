// The documentation pages compiled into the server from the repository's docs folder (the source
// file is generated at build time from docs/*.md).
#pragma once

#include <span>
#include <string_view>

namespace qrv::mcp::docs_builtin {

struct Page {
    std::string_view name;  // file name, e.g. "dvh.md"
    std::string_view body;  // the markdown text
};

std::span<const Page> pages();

}  // namespace qrv::mcp::docs_builtin
