// How deeply a file nests sequences and items, found by walking element headers only. The
// toolkit's reader recurses once per level, so a file of a few kilobytes nesting thousands of
// levels overflows the stack: such files are refused before the toolkit sees them.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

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

// The explicit VRs written with two reserved bytes and a 32-bit length: all but the short ones.
// An unknown VR is read so too, as the toolkit reads it (and as the standard has every VR added
// after the short ones written): its four length bytes are the length the toolkit allocates.
bool long_form(char a, char b) {
    static constexpr const char* kShort[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                             "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    for (const char* v : kShort)
        if (v[0] == a && v[1] == b) return false;
    return true;
}

// Whether two bytes name a VR of the standard.
bool standard_vr(char a, char b) {
    static constexpr const char* kAll[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
                                           "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                           "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    for (const char* v : kAll)
        if (v[0] == a && v[1] == b) return true;
    return false;
}

// The bytes of a span, for the walk.
struct SpanBytes {
    std::span<const std::uint8_t> all;
    std::size_t size() const { return all.size(); }
    // [pos, pos + len) inside the bytes, or nullptr.
    const std::uint8_t* at(std::size_t pos, std::size_t len) {
        return pos <= all.size() && len <= all.size() - pos ? all.data() + pos : nullptr;
    }
    bool failed() const { return false; }
};

// The bytes of an open file, read through a window as the walk reaches them: only the element
// headers are read, and a file that another process truncates meanwhile gives a short read,
// which ends the walk as an error for that file (a mapping would end the process with SIGBUS).
class FileBytes {
public:
    FileBytes(int fd, std::size_t size) : fd_(fd), size_(size) {}
    std::size_t size() const { return size_; }
    const std::uint8_t* at(std::size_t pos, std::size_t len) {
        if (pos > size_ || len > size_ - pos || len > kWindow) return nullptr;
        if (pos < begin_ || pos + len > begin_ + have_) {
            begin_ = pos;
            have_ = 0;
            const std::size_t want = std::min(kWindow, size_ - pos);
            window_.resize(kWindow);
            while (have_ < want) {
                const ssize_t n = ::pread(fd_, window_.data() + have_, want - have_, static_cast<off_t>(pos + have_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    short_read_ = n == 0 ? std::optional<int>(0) : std::optional<int>(errno);
                    break;
                }
                have_ += static_cast<std::size_t>(n);
            }
            if (pos + len > begin_ + have_) return nullptr;
        }
        return window_.data() + (pos - begin_);
    }
    // Where the next byte at or after `pos` lies that the file holds as data: a sparse file's
    // holes read as zeros, so they are passed over unread; the size where only holes follow.
    std::size_t data_from(std::size_t pos) const {
        const off_t d = ::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
        if (d < 0) return errno == ENXIO ? size_ : pos;
        return std::min(static_cast<std::size_t>(d), size_);
    }
    // The file ended before the size it had when it was opened (0), or the system refused a read.
    bool failed() const { return short_read_.has_value(); }
    std::optional<int> short_read() const { return short_read_; }

private:
    static constexpr std::size_t kWindow = std::size_t{1} << 18;
    int fd_;
    std::size_t size_;
    std::vector<std::uint8_t> window_;
    std::size_t begin_ = 0, have_ = 0;
    std::optional<int> short_read_;
};

// Inflates a deflated data set piece by piece from a source of its packed bytes (raw deflate as
// the transfer syntax stores it; a zlib header is accepted as well), within the bounds: more than
// kMaxInflateRatio times the packed size (but at least kInflateFloor), or kMaxInflated in all,
// is refused with a sentence.
class Inflater {
public:
    // Fills up to `cap` bytes; 0 at the end of the packed bytes.
    using Source = std::function<std::size_t(std::uint8_t* dst, std::size_t cap)>;

    Inflater(Source source, std::uint64_t packed_size)
        : source_(std::move(source)),
          most_(std::min<std::uint64_t>(
              kMaxInflated, std::max<std::uint64_t>(kInflateFloor, packed_size > UINT64_MAX / kMaxInflateRatio
                                                                       ? UINT64_MAX
                                                                       : packed_size * kMaxInflateRatio))),
          packed_size_(packed_size),
          in_(kChunk) {
        refill();
        const bool wrapped = z_.avail_in >= 2 && (in_[0] & 0x0F) == 8 && ((in_[0] << 8) | in_[1]) % 31 == 0;
        ended_ = inflateInit2(&z_, wrapped ? MAX_WBITS : -MAX_WBITS) != Z_OK;
        started_ = !ended_;
    }
    ~Inflater() {
        if (started_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends the next inflated bytes to `out`; false once the stream has ended, is damaged, or
    // passed the bounds (then `refused` says so).
    bool produce(std::vector<std::uint8_t>& out) {
        if (ended_) return false;
        if (z_.avail_in == 0 && !source_done_) refill();
        const std::size_t old = out.size();
        out.resize(old + kChunk);
        z_.next_out = out.data() + old;
        z_.avail_out = static_cast<uInt>(kChunk);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        out.resize(old + (kChunk - z_.avail_out));
        if (z_.total_out > most_) {
            refused_ = Error(fmt::format("its deflated data set of {} bytes inflates to more than {} MB (a ratio above "
                                         "{} or more than {} MB in all is refused)",
                                         packed_size_, most_ >> 20, kMaxInflateRatio, kMaxInflated >> 20),
                             ErrorKind::Unsupported);
            ended_ = true;
            return false;
        }
        // The end of the stream, damage, or no more input: what came so far is all there is.
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) ||
            (rc == Z_BUF_ERROR && z_.avail_in == 0 && source_done_))
            ended_ = true;
        return out.size() > old || !ended_;
    }
    const std::optional<Error>& refused() const { return refused_; }

private:
    static constexpr std::size_t kChunk = std::size_t{1} << 16;
    void refill() {
        const std::size_t n = source_(in_.data(), in_.size());
        if (n == 0) source_done_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(n);
    }
    Source source_;
    std::uint64_t most_;
    std::uint64_t packed_size_;
    std::vector<std::uint8_t> in_;
    z_stream z_{};
    bool started_ = false, ended_ = false, source_done_ = false;
    std::optional<Error> refused_;
};

// The inflated bytes of a deflated data set for the walk, which only moves forward: bytes behind
// the position last asked for are dropped, so the walk holds a window, not the data set.
class InflatingBytes {
public:
    InflatingBytes(Inflater::Source source, std::uint64_t packed_size) : z_(std::move(source), packed_size) {}
    // Unknown before the end: the walk stops where the bytes do.
    std::size_t size() const { return std::numeric_limits<std::size_t>::max() / 4; }
    const std::uint8_t* at(std::size_t pos, std::size_t len) {
        furthest_ = std::max(furthest_, pos);
        if (pos < begin_) return nullptr;
        for (;;) {
            // Drop what lies before `pos`.
            const std::size_t drop = std::min(pos - begin_, buf_.size() - head_);
            head_ += drop;
            begin_ += drop;
            if (head_ > (std::size_t{1} << 20)) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
            if (pos == begin_ && buf_.size() - head_ >= len) return buf_.data() + head_;
            if (!z_.produce(buf_)) return nullptr;
        }
    }
    bool failed() const { return z_.refused().has_value(); }
    const std::optional<Error>& refused() const { return z_.refused(); }
    // Whether the walk was sent beyond the last inflated byte: a value longer than the data set,
    // which the toolkit would allocate as declared.
    bool asked_past_end() const { return furthest_ > begin_ + (buf_.size() - head_); }

private:
    Inflater z_;
    std::size_t furthest_ = 0;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;   // where begin_ lies in buf_
    std::size_t begin_ = 0;  // the position of buf_[head_] in the inflated bytes
};

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void note_image(Structure::Image& image, std::uint32_t tag, const std::uint8_t* v, std::size_t len, std::size_t at,
                bool big_endian) {
    const auto us = [&](std::uint32_t& to) {
        if (v != nullptr && len == 2) to = rd16(v, big_endian);
    };
    switch (tag) {
        case 0x00280002u: us(image.samples); break;
        case 0x00280010u: us(image.rows); break;
        case 0x00280011u: us(image.columns); break;
        case 0x00280100u: us(image.bits); break;
        case 0x00280008u: {
            // Number of Frames, IS: digits with spaces around them.
            if (v == nullptr || len > 16) {
                image.frames_unreadable = true;
                break;
            }
            const std::string_view t = text::trim(std::string_view(reinterpret_cast<const char*>(v), len));
            std::uint64_t f = 0;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
            if (ec != std::errc() || end != t.data() + t.size() || t.empty())
                image.frames_unreadable = true;
            else
                image.frames = f;
            break;
        }
        case 0x7FE00008u:  // Float Pixel Data
        case 0x7FE00009u:  // Double Float Pixel Data
        case 0x7FE00010u:  // Pixel Data
            image.pixel_length = len;
            image.pixel_at = at;
            image.bits_per_value = tag == 0x7FE00008u ? 32 : tag == 0x7FE00009u ? 64 : 0;
            break;
        default: break;
    }
}

namespace {

template <class Bytes>
Structure walk(Bytes& bytes, std::size_t start, const bool data_set_implicit, const bool data_set_big, int limit,
               std::optional<std::uint32_t> stop_at, bool stop_at_padding = true) {
    const std::size_t n = bytes.size() - start;
    Structure out;
    // The header bytes [pos, pos + len) of the walk, or nullptr when they are not all there.
    auto hdr = [&](std::size_t pos, std::size_t len) { return bytes.at(start + pos, len); };
    // Each open container: where it began and its end offset (kOpen when a delimiter ends it).
    // The data set is the bottom entry. A sequence and its item make one level, so the depth
    // is half the open containers, rounded down.
    // The toolkit reads the items of an unknown-VR sequence of undefined length in implicit VR
    // little endian whatever the data set's encoding, so each container has its own.
    struct Open {
        std::size_t at;
        std::size_t end;
        bool fragments = false;  // encapsulated pixel data: its items hold bytes, not elements
        bool implicit_vr = false, big_endian = false;
    };
    std::vector<Open> open{{0, n, false, data_set_implicit, data_set_big}};
    auto push = [&](std::size_t at, std::size_t end, bool fragments = false) {
        // A container that ends beyond the one holding it.
        const std::size_t parent_end = open.back().end;
        if (end != kOpen && parent_end != kOpen && end > parent_end) {
            out.overrun_at = at;
            return false;
        }
        open.push_back({at, end, fragments, open.back().implicit_vr, open.back().big_endian});
        out.depth = std::max(out.depth, static_cast<int>(open.size()) / 2);
        return out.depth <= limit;
    };
    std::size_t pos = 0;
    std::uint32_t previous_top = 0;
    while (pos + 8 <= n) {
        while (open.size() > 1 && open.back().end != kOpen && pos >= open.back().end) open.pop_back();
        const bool implicit_vr = open.back().implicit_vr, big_endian = open.back().big_endian;
        const std::size_t at = pos;
        const std::uint8_t* h = hdr(pos, pos + 12 <= n ? 12 : 8);
        if (h == nullptr) break;
        const std::uint32_t tag = std::uint32_t{rd16(h, big_endian)} << 16 | rd16(h + 2, big_endian);
        if (++out.elements > kMaxElements) return out;
        // The toolkit stops at the first top-level tag at or past the one sought (a damaged length
        // may skip the sought tag itself), so the walk does too.
        if (stop_at && open.size() == 1 && tag >= *stop_at && (tag >> 16) != 0xFFFE) break;
        // Top-level tags ascend; going back is what bytes read in the wrong byte order, or from
        // the middle of a value, look like.
        if (open.size() == 1 && (tag >> 16) != 0xFFFE) {
            // Zero bytes after the data set (a pre-allocated copy, a growing download) read as
            // millions of empty elements: the walk ends where they begin.
            if (stop_at_padding && tag == 0 && previous_top > 0) {
                out.padding_at = at;
                break;
            }
            if (tag < previous_top && !out.backwards_at) out.backwards_at = at;
            previous_top = tag;
        }
        if (tag == kItemEnd || tag == kSequenceEnd) {
            pos += 8;
            if (open.size() > 1 && open.back().end == kOpen) open.pop_back();
            continue;
        }
        if (tag == kItem) {
            const std::uint32_t len = rd32(h + 4, big_endian);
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
        bool unknown_sequence = false;
        std::size_t value = 0;
        if (implicit_vr) {
            len = rd32(h + 4, big_endian);
            value = pos + 8;
            // Without the VR, a value of undefined length or one that starts with an item is
            // taken for a sequence: never fewer levels than the toolkit would enter.
            fragments = len == kUndefined && tag == kPixelData;
            const std::uint8_t* v = !fragments && len != kUndefined && value + 4 <= n ? hdr(value, 4) : nullptr;
            sequence = !fragments && (len == kUndefined || (v != nullptr && (std::uint32_t{rd16(v, big_endian)} << 16 |
                                                                             rd16(v + 2, big_endian)) == kItem));
        } else {
            const char a = static_cast<char>(h[4]), b = static_cast<char>(h[5]);
            if (!out.odd_at && ((tag >> 16) == 0xFFFE || !standard_vr(a, b))) out.odd_at = at;
            if (long_form(a, b)) {
                if (pos + 12 > n) break;
                len = rd32(h + 8, big_endian);
                value = pos + 12;
            } else {
                len = rd16(h + 6, big_endian);
                value = pos + 8;
            }
            fragments = len == kUndefined && a == 'O';
            sequence = (a == 'S' && b == 'Q') || (len == kUndefined && !fragments);
            unknown_sequence = len == kUndefined && a == 'U' && b == 'N';
            if (unknown_sequence && !out.unknown_sequence_at) out.unknown_sequence_at = at;
        }
        if (sequence || fragments) {
            if (!push(at, len == kUndefined ? kOpen : value + len, fragments)) return out;
            if (unknown_sequence) open.back().implicit_vr = true, open.back().big_endian = false;
            pos = value;
            continue;
        }
        if (len == kUndefined) break;  // a plain value without an end: nothing more to walk
        if (open.size() == 1 && value + len <= n)
            note_image(out.image, tag, hdr(value, std::min<std::size_t>(len, 16)), len, at, big_endian);
        // A value running past the item or sequence holding it, or past the end of the bytes.
        // Bytes written in the other byte order read as lengths of thousands or millions, so
        // they end here too rather than as a data set of garbage.
        const std::size_t holder = open.back().end;
        if (open.size() > 1 && ((holder != kOpen && value + len > holder) || value + len > n)) {
            out.overrun_at = at;
            // Past the end of the bytes as well: the file may be cut there.
            if (value + len > n) {
                out.beyond_at = at;
                out.beyond_end = std::uint64_t{value} + len;
            }
            return out;
        }
        if (value + len > n) {
            out.beyond_at = at;
            out.beyond_end = std::uint64_t{value} + len;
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

}  // namespace

Structure walk_structure(std::span<const std::uint8_t> bytes, bool implicit_vr, bool big_endian, int limit,
                         std::optional<std::uint32_t> stop_at) {
    SpanBytes b{bytes};
    return walk(b, 0, implicit_vr, big_endian, limit, stop_at);
}

Result<std::vector<std::uint8_t>> inflate_data_set(std::span<const std::uint8_t> deflated) {
    std::size_t fed = 0;
    Inflater z(
        [&](std::uint8_t* dst, std::size_t cap) {
            const std::size_t n = std::min(cap, deflated.size() - fed);
            std::memcpy(dst, deflated.data() + fed, n);
            fed += n;
            return n;
        },
        deflated.size());
    std::vector<std::uint8_t> out;
    while (z.produce(out)) {
    }
    if (z.refused()) return std::unexpected(*z.refused());
    // A damaged stream gives what inflated before the damage; the reader reports the damage.
    return out;
}

namespace {

// Whether the file holds only zero bytes from `from` to its end.
bool zeros_to_end(FileBytes& file, std::size_t from) {
    constexpr std::size_t kStep = std::size_t{1} << 16;
    for (std::size_t at = file.data_from(from); at < file.size(); at = file.data_from(at + kStep)) {
        const std::size_t n = std::min(kStep, file.size() - at);
        const std::uint8_t* p = file.at(at, n);
        if (p == nullptr) return false;
        if (std::any_of(p, p + n, [](std::uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

}  // namespace

Status judge_pixel_length(const Structure& found, std::size_t start) {
    const Structure::Image& im = found.image;
    if (!im.pixel_length || im.rows == 0 || im.columns == 0 || im.frames_unreadable) return {};
    const std::uint64_t bits = im.bits_per_value != 0 ? im.bits_per_value : im.bits;
    if (bits == 0 || im.samples == 0) return {};
    const std::uint64_t frames = im.frames.value_or(1);
    if (frames == 0) return {};
    // A size past 64 bits is more than any length the file can hold.
    std::uint64_t need_bits = std::uint64_t{im.rows} * im.columns * im.samples;  // < 2⁴⁸
    if (__builtin_mul_overflow(need_bits, frames, &need_bits) || __builtin_mul_overflow(need_bits, bits, &need_bits))
        return {};
    std::uint64_t need = need_bits / 8 + (need_bits % 8 != 0 ? 1 : 0);
    need += need & 1;  // values are padded to an even length
    // A little more is padding some writers add (and the pixels read use only what they need);
    // far more is what a damaged or hostile length looks like, which would be read whole.
    const std::uint64_t slack = std::max<std::uint64_t>(need / 2, kPixelSlack);
    if (*im.pixel_length <= need || *im.pixel_length - need <= slack) return {};
    return fail(
        "the file is damaged: its pixel data (at byte {}) holds {} bytes, more than the {} its {}x{} pixels, {} "
        "frame(s) and {} sample(s) of {} bits need (with padding, at most {} more); it is not read",
        start + im.pixel_at, *im.pixel_length, need, im.columns, im.rows, frames, im.samples, bits, slack);
}

Status judge_limits(const Structure& found) {
    if (found.depth > kMaxNesting)
        return fail(ErrorKind::Unsupported, "its sequences nest more than {} levels deep", kMaxNesting);
    if (found.elements > kMaxElements)
        return fail(ErrorKind::Unsupported, "it holds more than {} elements and items", kMaxElements);
    return {};
}

namespace {

// How the data set of a file is encoded and where it starts.
struct Encoding {
    std::size_t meta = 0;  // where the file meta group starts (0: no "DICM")
    std::size_t start = 0;
    bool implicit_vr = false, big_endian = false;
    bool readable = false;  // a data set in a known encoding, not bytes of some other kind
    bool deflated = false;
    bool named_syntax = false;
    // The meta group's length element, where there is one, gives the length its elements take:
    // the toolkit's meta group reader reads on to where that length ends.
    bool meta_length_honest = true;
};

// The encoding of the file's data set, from its file meta group or its first elements; none when
// the file could not be read as far.
std::optional<Encoding> encoding_of(FileBytes& file) {
    // The first bytes: the preamble and "DICM", or a bare data set's first elements.
    const std::size_t head_len = std::min<std::size_t>(file.size(), 1u << 16);
    const std::uint8_t* head = file.at(0, head_len);
    if (head == nullptr) return std::nullopt;
    Encoding enc;
    std::size_t& meta = enc.meta;
    if (head_len >= 132 && std::memcmp(head + 128, "DICM", 4) == 0)
        meta = 132;
    else if (head_len >= 4 && std::memcmp(head, "DICM", 4) == 0)
        meta = 4;

    bool& implicit_vr = enc.implicit_vr;
    bool& big_endian = enc.big_endian;
    enc.readable = meta > 0;
    if (meta > 0) {
        // The file meta group: explicit VR little endian, group 0002, then the data set in the
        // encoding its Transfer Syntax UID names.
        std::size_t pos = meta;
        std::string syntax;
        std::optional<std::uint64_t> meta_end;  // where the group length says the group ends
        for (;;) {
            const std::uint8_t* h = file.at(pos, pos + 12 <= file.size() ? 12 : 8);
            if (h == nullptr || rd16(h, false) != 0x0002) break;
            const std::uint16_t element = rd16(h + 2, false);
            const char a = static_cast<char>(h[4]), b = static_cast<char>(h[5]);
            std::size_t value = pos + 8;
            std::size_t len = rd16(h + 6, false);
            if (long_form(a, b)) {
                if (pos + 12 > file.size()) break;
                len = rd32(h + 8, false);
                value = pos + 12;
            }
            if (len == kUndefined || value > file.size() || len > file.size() - value) break;
            if (element == 0x0000 && len == 4) {
                const std::uint8_t* v = file.at(value, 4);
                if (v == nullptr) break;
                meta_end = std::uint64_t{value} + 4 + rd32(v, false);
            }
            if (element == 0x0010) {
                const std::uint8_t* v = file.at(value, std::min<std::size_t>(len, 64));
                if (v == nullptr) break;
                syntax = text::trim(std::string_view(reinterpret_cast<const char*>(v), std::min<std::size_t>(len, 64)));
            }
            pos = value + len;
        }
        if (file.failed()) return std::nullopt;
        enc.meta_length_honest = !meta_end || *meta_end == pos;
        while (!syntax.empty() && syntax.back() == '\0') syntax.pop_back();
        enc.named_syntax = !syntax.empty();
        enc.deflated = syntax == UID_DeflatedExplicitVRLittleEndianTransferSyntax;
        implicit_vr = syntax == UID_LittleEndianImplicitTransferSyntax;
        big_endian = syntax == UID_BigEndianExplicitTransferSyntax;
        enc.start = pos;
        if (!enc.named_syntax && pos < file.size()) {
            // A meta group that names no transfer syntax: the data set is walked in the encoding
            // its first elements show, as the reader detects it.
            const std::size_t n = std::min<std::size_t>(file.size() - pos, 1u << 16);
            const std::uint8_t* rest = file.at(pos, n);
            if (rest == nullptr) return std::nullopt;
            if (auto sniffed = sniff(std::span<const std::uint8_t>(rest, n))) {
                implicit_vr = sniffed->first == Enc::ImplicitLe;
                big_endian = sniffed->first == Enc::ExplicitBe;
            } else if (n >= 6) {
                // Too few elements to compare the encodings: the reader's own rule, explicit VR
                // when two upper-case letters follow the first tag, big endian when the group
                // reads smaller so.
                const auto upper = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
                implicit_vr = !(upper(rest[4]) && upper(rest[5]));
                big_endian = !implicit_vr && rd16(rest, true) < rd16(rest, false);
            }
        }
    } else if (auto sniffed = sniff(std::span<const std::uint8_t>(head, head_len))) {
        enc.readable = true;
        implicit_vr = sniffed->first == Enc::ImplicitLe;
        big_endian = sniffed->first == Enc::ExplicitBe;
    }
    return enc;
}

using Shrank = std::function<Status()>;

// A deflated data set: the toolkit inflates it and then reads it.
Status check_deflated(FileBytes& file, std::size_t start, std::optional<std::uint32_t> stop,
                      const std::optional<DcmTagKey>& until, const Shrank& shrank) {
    // The toolkit inflates the data set and then reads it: the inflated bytes are bounded and
    // walked here first, as they inflate, so that neither their size nor their nesting
    // reaches the toolkit unchecked. Their damage is left to the toolkit's reader.
    std::size_t at = start;
    InflatingBytes inflated(
        [&](std::uint8_t* dst, std::size_t cap) -> std::size_t {
            const std::size_t want = std::min(cap, file.size() - at);
            const std::uint8_t* p = want > 0 ? file.at(at, want) : nullptr;
            if (p == nullptr) return 0;
            std::memcpy(dst, p, want);
            at += want;
            return want;
        },
        file.size() - start);
    const Structure found = walk(inflated, 0, false, false, kMaxNesting, stop);
    if (file.failed()) return shrank();
    if (inflated.refused()) return std::unexpected(*inflated.refused());
    QRV_CHECK(judge_limits(found));
    if (!until) QRV_CHECK(judge_pixel_length(found, 0));
    // Lengths that the toolkit would allocate before it finds the bytes missing.
    if (found.overrun_at)
        return fail(
            "the file is damaged: in its deflated data set, the sequence, item or element at byte {} "
            "runs past the end of the one holding it",
            *found.overrun_at);
    if (inflated.asked_past_end())
        return fail("the file is damaged: an element of its deflated data set runs past the data set's end");
    // An element the toolkit may read with other lengths than the walk did.
    if (found.odd_at)
        return fail("the file is damaged: its deflated data set holds an element of no known VR at byte {}",
                    *found.odd_at);
    // Past a zero tag the walk saw nothing, and the toolkit would read on.
    if (found.padding_at)
        return fail("the file is damaged: its deflated data set holds a zero tag at byte {}", *found.padding_at);
    return {};
}

// The toolkit may read the bytes in another encoding than the one the walks above take: its meta
// group reader reads on in explicit VR little endian as far as the group length says (which may
// lie), and a data set written in another encoding than its meta group names is read part way in
// whatever the toolkit takes it for. Its reader recurses once per level however it reads, so the
// bytes are walked for nesting and element count under each encoding too, from the meta group on.
// Bytes read in an encoding they are not written in stop the walk within a few elements.
Status check_every_reading(FileBytes& file, const Encoding& enc, bool whole, const Shrank& shrank) {
    struct Reading {
        std::size_t from;
        bool implicit_vr, big_endian;
    };
    const Reading readings[] = {
        {enc.meta > 0 ? enc.meta : enc.start, false, false},
        {enc.start, true, false},
        {enc.start, false, true},
    };
    for (const Reading& r : readings) {
        // The encoding the data set's own walk takes, as far as the toolkit reads it in that one.
        const bool walked_so = !enc.deflated && r.implicit_vr == enc.implicit_vr && r.big_endian == enc.big_endian;
        if (walked_so && (whole || enc.meta_length_honest)) continue;
        Structure found = walk(file, r.from, r.implicit_vr, r.big_endian, kMaxNesting, std::nullopt);
        if (file.failed()) return shrank();
        if (found.padding_at && !zeros_to_end(file, r.from + *found.padding_at)) {
            found = walk(file, r.from, r.implicit_vr, r.big_endian, kMaxNesting, std::nullopt, false);
            if (file.failed()) return shrank();
        }
        QRV_CHECK(judge_limits(found));
    }
    return {};
}

// A data set as stored: walked in its encoding, then judged for damage.
Status check_plain(FileBytes& file, const Encoding& enc, std::optional<std::uint32_t> stop,
                   const std::optional<DcmTagKey>& until, const Shrank& shrank) {
    const std::size_t start = enc.start;
    const std::size_t meta = enc.meta;
    const bool implicit_vr = enc.implicit_vr, big_endian = enc.big_endian, readable = enc.readable;
    const bool named_syntax = enc.named_syntax;
    Structure found = walk(file, start, implicit_vr, big_endian, kMaxNesting, stop);
    if (file.failed()) return shrank();
    // Zeros to the end are padding; a zero tag with anything after it is walked as any other tag.
    if (found.padding_at && !zeros_to_end(file, start + *found.padding_at)) {
        found = walk(file, start, implicit_vr, big_endian, kMaxNesting, stop, false);
        if (file.failed()) return shrank();
    }
    QRV_CHECK(judge_limits(found));
    if (found.padding_at)
        return fail(
            "the file is damaged: its data set stops at byte {} and zero bytes fill the remaining {} (a copy "
            "still being written?)",
            start + *found.padding_at, file.size() - start - *found.padding_at);
    // A top-level element before the sought tag that the end of a Part-10 file cuts: the file is
    // truncated whatever part of it is read.
    const auto cut = [&] {
        return fail(
            Error(fmt::format("{}: the element at byte {} runs past its end",
                              truncated(file.size(), start + found.beyond_end).root(), start + *found.beyond_at),
                  ErrorKind::Io));
    };
    // A header-only read stops before the rest could matter; damage is judged on whole reads.
    // Only under the encoding the file names and before any unknown-VR sequence (whose items the
    // toolkit reads in another encoding): elsewhere the walk may have misread what the toolkit
    // reads well.
    const bool walk_trusted = named_syntax && !(found.unknown_sequence_at && found.beyond_at &&
                                                *found.unknown_sequence_at < *found.beyond_at);
    if (until) return walk_trusted && found.beyond_at ? cut() : Status{};
    // Pixel data longer than its image needs is refused before the toolkit reads it whole.
    if (readable) QRV_CHECK(judge_pixel_length(found, start));
    if (found.overrun_at && found.beyond_at != found.overrun_at)
        return fail(
            "the file is damaged: the sequence, item or element at byte {} runs past the end of the one "
            "holding it",
            start + *found.overrun_at);
    // A value longer than the file is refused in any DICOM file, with a file header or without:
    // the toolkit allocates what a length declares when it reads from memory. Backwards tags are judged only where a
    // transfer syntax is declared; a bare data set's encoding is a guess, and what does not fit it is left to the
    // reader.
    if (found.beyond_at && (readable || found.beyond_at == found.overrun_at)) return cut();
    if (meta > 0 && found.backwards_at)
        return fail(
            "the file is damaged: the element at byte {} comes after a higher tag (is the data set in the "
            "byte order its transfer syntax names?)",
            start + *found.backwards_at);
    if (found.unclosed_at)
        return fail(ErrorKind::Io,
                    "the file is truncated at byte {}: the sequence or item at byte {} is still open there",
                    file.size(), start + *found.unclosed_at);
    return {};
}

}  // namespace

Status check_structure(const fs::path& path, std::optional<DcmTagKey> until) {
    const Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) return {};  // the reader reports what is wrong with the file
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
    FileBytes file(fd.fd, static_cast<std::size_t>(st.st_size));
    const Shrank shrank = [&]() -> Status {
        const int e = file.short_read().value_or(0);
        if (e != 0) return fail(ErrorKind::Io, "{}", std::strerror(e));
        struct stat now{};
        const std::uintmax_t at = ::fstat(fd.fd, &now) == 0 ? static_cast<std::uintmax_t>(now.st_size) : 0;
        return fail(truncated(std::min<std::uintmax_t>(at, file.size()), file.size()));
    };

    const std::optional<Encoding> enc = encoding_of(file);
    if (!enc) return shrank();
    std::optional<std::uint32_t> stop;
    if (until) stop = std::uint32_t{until->getGroup()} << 16 | until->getElement();
    QRV_CHECK(check_every_reading(file, *enc, !until, shrank));
    if (enc->deflated) return check_deflated(file, enc->start, stop, until, shrank);
    return check_plain(file, *enc, stop, until, shrank);
}

Error truncated(std::uintmax_t at, std::uintmax_t expected) {
    return Error(fmt::format("the file is truncated at byte {} ({} expected)", at, expected), ErrorKind::Io);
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
