// The server's audit log: one line per tool run, appended to "audit-YYYYMMDD.log" (UTC date) in
// one folder. Write-only and best effort: nothing it does can make a call fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qrv::mcp::audit {

class Audit {
public:
    // Without a folder it writes nothing and creates nothing.
    explicit Audit(std::optional<std::filesystem::path> folder = std::nullopt) : folder_(std::move(folder)) {}

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // Appends "{date}T{time} {tool} {ms}ms {status} {summary}" and a line feed. The summary is cut
    // to its first 400 characters; every field is escaped (see `escaped`), so a line never holds
    // more than one record nor a byte that drives a terminal. The
    // folder is made when missing; a file that is not a regular file, or any failure, loses the
    // line silently.
    void line(std::string_view tool, std::uint64_t elapsed_ms, std::string_view status, std::string_view summary) const;

private:
    std::optional<std::filesystem::path> folder_;
};

// Text made fit for one log line: invalid UTF-8 as U+FFFD, carriage returns and line feeds as
// blanks, a backslash doubled, other control characters as "\x1b", C1 controls and the Unicode
// line and paragraph separators as "\u2028".
std::string escaped(std::string_view s);
// The summary part of a line: the first 400 characters, escaped.
std::string summary_text(std::string_view summary);

}  // namespace qrv::mcp::audit
