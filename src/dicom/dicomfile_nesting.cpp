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

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"

namespace qrv::dicomfile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kItem = 0xFFFEE000u;
constexpr std::uint32_t kItemEnd = 0xFFFEE00Du;
constexpr std::uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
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
    static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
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

int nesting_depth(std::span<const std::uint8_t> bytes, bool implicit_vr, bool big_endian, int limit) {
    const std::uint8_t* d = bytes.data();
    const std::size_t n = bytes.size();
    // The end offset of each open container (kOpen when a delimiter ends it); the data set is
    // the bottom entry. A sequence and its item make one level, so the depth is half the open
    // containers, rounded up.
    std::vector<std::size_t> ends{n};
    int deepest = 0;
    auto depth_now = [&] { return static_cast<int>(ends.size()) / 2; };
    std::size_t pos = 0;
    while (pos + 8 <= n) {
        while (ends.size() > 1 && ends.back() != kOpen && pos >= ends.back()) ends.pop_back();
        const std::uint32_t tag = std::uint32_t{rd16(d + pos, big_endian)} << 16 | rd16(d + pos + 2, big_endian);
        if (tag == kItemEnd || tag == kSequenceEnd) {
            pos += 8;
            if (ends.size() > 1 && ends.back() == kOpen) ends.pop_back();
            continue;
        }
        if (tag == kItem) {
            const std::uint32_t len = rd32(d + pos + 4, big_endian);
            pos += 8;
            ends.push_back(len == kUndefined ? kOpen : pos + len);
            deepest = std::max(deepest, depth_now());
            if (deepest > limit) return deepest;
            continue;
        }
        std::uint32_t len = 0;
        bool sequence = false;
        std::size_t value = 0;
        if (implicit_vr) {
            len = rd32(d + pos + 4, big_endian);
            value = pos + 8;
            // Without the VR, a value of undefined length or one that starts with an item is
            // taken for a sequence: never fewer levels than the toolkit would enter.
            sequence = len == kUndefined ||
                       (value + 4 <= n && (std::uint32_t{rd16(d + value, big_endian)} << 16 | rd16(d + value + 2, big_endian)) == kItem);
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
            sequence = (a == 'S' && b == 'Q') || len == kUndefined;
        }
        if (sequence) {
            ends.push_back(len == kUndefined ? kOpen : value + len);
            deepest = std::max(deepest, depth_now());
            if (deepest > limit) return deepest;
            pos = value;
            continue;
        }
        if (len == kUndefined) break;  // a plain value without an end: nothing more to walk
        pos = value + len;
    }
    return deepest;
}

Status check_nesting(const fs::path& path) {
    const std::string shown = text::lossy_utf8(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};  // the reader reports what is wrong with the file
    struct stat st {};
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
        if (syntax == "1.2.840.10008.1.2.1.99") return {};
        implicit_vr = syntax == "1.2.840.10008.1.2";
        big_endian = syntax == "1.2.840.10008.1.2.2";
        start = pos;
    } else if (auto sniffed = sniff(all)) {
        implicit_vr = sniffed->first == Enc::ImplicitLe;
        big_endian = sniffed->first == Enc::ExplicitBe;
    }
    const int depth = nesting_depth(all.subspan(start), implicit_vr, big_endian, kMaxNesting);
    if (depth > kMaxNesting)
        return fail(ErrorKind::Unsupported, "{} nests sequences more than {} levels deep", shown, kMaxNesting);
    return {};
}

Status require_regular(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        return fail(Error(std::strerror(e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io)
                        .context("read {}", text::lossy_utf8(path)));
    }
    if (S_ISDIR(st.st_mode))
        return fail(Error(std::strerror(EISDIR), ErrorKind::InvalidArgument).context("read {}", text::lossy_utf8(path)));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidArgument, "{} is not a regular file", text::lossy_utf8(path));
    return {};
}

}  // namespace qrv::dicomfile
