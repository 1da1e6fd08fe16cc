// How deeply a file nests sequences and items, found by walking element headers only. The
// toolkit's reader recurses once per level, so a file of a few kilobytes nesting thousands of
// levels overflows the stack: such files are refused before the toolkit sees them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"

namespace qrv::dicomfile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kItem = 0xFFFEE000u;
constexpr std::uint32_t kItemEnd = 0xFFFEE00Du;
constexpr std::uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
constexpr std::uint32_t kPixelData = 0x7FE00010u;
constexpr std::size_t kOpen = static_cast<std::size_t>(-1);  // a container ended by a delimiter

std::uint16_t rd16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
std::uint32_t rd32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The explicit VRs written with two reserved bytes and a 32-bit length.
bool long_form(char a, char b) {
    static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                            "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (v[0] == a && v[1] == b) return true;
    return false;
}

// A read-only view of a whole regular file.
struct Mapped {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Mapped() = default;
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() {
        if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
    }
};

}  // namespace

Structure walk_structure(std::span<const std::uint8_t> bytes, bool implicit_vr, bool big_endian, int limit,
                         std::optional<std::uint32_t> stop_at) {
    const std::uint8_t* d = bytes.data();
    const std::size_t n = bytes.size();
    Structure out;
    // Each open container: where it began and its end offset (kOpen when a delimiter ends it).
    // The data set is the bottom entry. A sequence and its item make one level, so the depth
    // is half the open containers, rounded down.
    struct Open {
        std::size_t at;
        std::size_t end;
        bool fragments = false;  // encapsulated pixel data: its items hold bytes, not elements
    };
    std::vector<Open> open{{0, n}};
    auto push = [&](std::size_t at, std::size_t end, bool fragments = false) {
        // A container that ends beyond the one holding it.
        const std::size_t parent_end = open.back().end;
        if (end != kOpen && parent_end != kOpen && end > parent_end) {
            out.overrun_at = at;
            return false;
        }
        open.push_back({at, end, fragments});
        out.depth = std::max(out.depth, static_cast<int>(open.size()) / 2);
        return out.depth <= limit;
    };
    std::size_t pos = 0;
    std::uint32_t previous_top = 0;
    while (pos + 8 <= n) {
        while (open.size() > 1 && open.back().end != kOpen && pos >= open.back().end) open.pop_back();
        const std::size_t at = pos;
        const std::uint32_t tag = std::uint32_t{rd16(d + pos, big_endian)} << 16 | rd16(d + pos + 2, big_endian);
        if (stop_at && open.size() == 1 && tag == *stop_at) break;
        // Top-level tags ascend; going back is what bytes read in the wrong byte order, or from
        // the middle of a value, look like.
        if (open.size() == 1 && (tag >> 16) != 0xFFFE) {
            if (tag < previous_top && !out.backwards_at) out.backwards_at = at;
            previous_top = tag;
        }
        if (tag == kItemEnd || tag == kSequenceEnd) {
            pos += 8;
            if (open.size() > 1 && open.back().end == kOpen) open.pop_back();
            continue;
        }
        if (tag == kItem) {
            const std::uint32_t len = rd32(d + pos + 4, big_endian);
            pos += 8;
            if (open.back().fragments) {
                // A fragment of compressed pixel data: skipped whole.
                if (len == kUndefined) break;
                pos += len;
                continue;
            }
            if (!push(at, len == kUndefined ? kOpen : pos + len)) return out;
            continue;
        }
        std::uint32_t len = 0;
        bool sequence = false;
        bool fragments = false;
        std::size_t value = 0;
        if (implicit_vr) {
            len = rd32(d + pos + 4, big_endian);
            value = pos + 8;
            // Without the VR, a value of undefined length or one that starts with an item is
            // taken for a sequence: never fewer levels than the toolkit would enter.
            fragments = len == kUndefined && tag == kPixelData;
            sequence = !fragments &&
                       (len == kUndefined || (value + 4 <= n && (std::uint32_t{rd16(d + value, big_endian)} << 16 |
                                                                 rd16(d + value + 2, big_endian)) == kItem));
        } else {
            const char a = static_cast<char>(d[pos + 4]), b = static_cast<char>(d[pos + 5]);
            if (long_form(a, b)) {
                if (pos + 12 > n) break;
                len = rd32(d + pos + 8, big_endian);
                value = pos + 12;
            } else {
                len = rd16(d + pos + 6, big_endian);
                value = pos + 8;
            }
            fragments = len == kUndefined && a == 'O';
            sequence = (a == 'S' && b == 'Q') || (len == kUndefined && !fragments);
        }
        if (sequence || fragments) {
            if (!push(at, len == kUndefined ? kOpen : value + len, fragments)) return out;
            pos = value;
            continue;
        }
        if (len == kUndefined) break;  // a plain value without an end: nothing more to walk
        // A value running past the item or sequence holding it, or past the end of the bytes.
        // Bytes written in the other byte order read as lengths of thousands or millions, so
        // they end here too rather than as a data set of garbage.
        const std::size_t holder = open.back().end;
        if (open.size() > 1 && ((holder != kOpen && value + len > holder) || value + len > n)) {
            out.overrun_at = at;
            return out;
        }
        if (value + len > n) {
            out.beyond_at = at;
            return out;
        }
        pos = value + len;
    }
    // Containers whose delimiter never came: the file ends inside them.
    for (std::size_t k = 1; k < open.size(); ++k)
        if (open[k].end == kOpen || open[k].end > n) {
            out.unclosed_at = open[k].at;
            break;
        }
    return out;
}

Status check_structure(const fs::path& path, std::optional<DcmTagKey> until) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};  // the reader reports what is wrong with the file
    struct stat st{};
    Mapped m;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            m.data = static_cast<const std::uint8_t*>(p);
            m.size = static_cast<std::size_t>(st.st_size);
        }
    }
    ::close(fd);
    if (!m.data) return {};

    const std::span<const std::uint8_t> all(m.data, m.size);
    std::size_t meta = 0;
    if (m.size >= 132 && std::memcmp(m.data + 128, "DICM", 4) == 0)
        meta = 132;
    else if (m.size >= 4 && std::memcmp(m.data, "DICM", 4) == 0)
        meta = 4;

    bool implicit_vr = false, big_endian = false;
    bool readable = meta > 0;  // a data set in a known encoding, not bytes of some other kind
    std::size_t start = 0;
    if (meta > 0) {
        // The file meta group: explicit VR little endian, group 0002, then the data set in the
        // encoding its Transfer Syntax UID names.
        std::size_t pos = meta;
        std::string_view syntax;
        while (pos + 8 <= m.size && rd16(m.data + pos, false) == 0x0002) {
            const std::uint16_t element = rd16(m.data + pos + 2, false);
            const char a = static_cast<char>(m.data[pos + 4]), b = static_cast<char>(m.data[pos + 5]);
            std::size_t value = pos + 8;
            std::size_t len = rd16(m.data + pos + 6, false);
            if (long_form(a, b)) {
                if (pos + 12 > m.size) break;
                len = rd32(m.data + pos + 8, false);
                value = pos + 12;
            }
            if (len == kUndefined || value + len > m.size) break;
            if (element == 0x0010)
                syntax = text::trim(std::string_view(reinterpret_cast<const char*>(m.data + value), len));
            pos = value + len;
        }
        while (!syntax.empty() && syntax.back() == '\0') syntax.remove_suffix(1);
        // A deflated data set cannot be walked without inflating it; the toolkit inflates it.
        if (syntax == UID_DeflatedExplicitVRLittleEndianTransferSyntax) return {};
        implicit_vr = syntax == UID_LittleEndianImplicitTransferSyntax;
        big_endian = syntax == UID_BigEndianExplicitTransferSyntax;
        start = pos;
    } else if (auto sniffed = sniff(all)) {
        readable = true;
        implicit_vr = sniffed->first == Enc::ImplicitLe;
        big_endian = sniffed->first == Enc::ExplicitBe;
    }
    std::optional<std::uint32_t> stop;
    if (until) stop = std::uint32_t{until->getGroup()} << 16 | until->getElement();
    const Structure found = walk_structure(all.subspan(start), implicit_vr, big_endian, kMaxNesting, stop);
    if (found.depth > kMaxNesting)
        return fail(ErrorKind::Unsupported, "its sequences nest more than {} levels deep", kMaxNesting);
    // A header-only read stops before the rest could matter; damage is judged on whole reads.
    if (until) return {};
    if (found.overrun_at)
        return fail(
            "the file is damaged: the sequence, item or element at byte {} runs past the end of the one "
            "holding it",
            start + *found.overrun_at);
    // A value longer than the file is refused in any DICOM file, with a file header or without:
    // the toolkit allocates what a length declares when it reads from memory. Backwards tags are judged only where a
    // transfer syntax is declared; a bare data set's encoding is a guess, and what does not fit it is left to the
    // reader.
    if (readable && found.beyond_at)
        return fail("the file is damaged: the element at byte {} runs past the end of the file",
                    start + *found.beyond_at);
    if (meta > 0 && found.backwards_at)
        return fail(
            "the file is damaged: the element at byte {} comes after a higher tag (is the data set in the "
            "byte order its transfer syntax names?)",
            start + *found.backwards_at);
    if (found.unclosed_at)
        return fail("the file is damaged: the sequence or item at byte {} is still open where the file ends",
                    start + *found.unclosed_at);
    return {};
}

Status require_regular(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        return fail(Error(std::strerror(e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io)
                        .context("read {}", text::lossy_utf8(path)));
    }
    if (S_ISDIR(st.st_mode))
        return fail(
            Error(std::strerror(EISDIR), ErrorKind::InvalidArgument).context("read {}", text::lossy_utf8(path)));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidArgument, "{} is not a regular file", text::lossy_utf8(path));
    return {};
}

}  // namespace qrv::dicomfile
