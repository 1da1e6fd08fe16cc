/*
 * Builds one escaped text line per record and appends it to the log named after the current date.
 * The file is opened and closed again for each record, so no descriptor is held between calls and
 * a new date moves on to a new file by itself.
 */
#include "mcp/audit.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "dicom/dicom_export.hpp"

namespace qrv::mcp::audit {

namespace fs = std::filesystem;

std::string escaped(std::string_view s) {
    const std::string utf8 = text::lossy_utf8(s);
    std::string out;
    out.reserve(utf8.size());
    // No increment here: `next_utf8` moves `i` past the character it decodes.
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = text::next_utf8(utf8, i);
        // Must come before the control range below, which would turn a line feed into `\x0a`
        // instead of a blank.
        if (c == U'\r' || c == U'\n')
            out += ' ';
        else if (c == U'\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
            text::append_utf8(out, c);
    }
    return out;
}

// Cut first, then escaped, so the result can exceed the limit: 400 backslashes come out as 800.
std::string summary_text(std::string_view summary) { return escaped(dicom_export::first_chars(summary, 400)); }

void Audit::line(std::string_view tool, std::uint64_t elapsed_ms, std::string_view status,
                 std::string_view summary) const {
    if (!folder_) return;
    // Read once, so the file name and the line's own stamp carry the same date even around
    // midnight.
    const auto now = dicom_export::today();
    std::error_code ec;
    fs::create_directories(*folder_, ec);  // 0777 before the umask; a failure shows at the open
    const fs::path file = *folder_ / fmt::format("audit-{}.log", now.date);
    // Non-blocking, so that a FIFO planted under the name cannot stall the worker.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return;
    struct stat st{};
    // Checks the open descriptor, not the path, so the answer holds for the very file written to.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string text = fmt::format("{}T{} {} {}ms {} {}\n", now.date, now.time, escaped(tool), elapsed_ms,
                                             escaped(status), summary_text(summary));
        // One write per line, so lines of concurrent writers never interleave.
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace qrv::mcp::audit
