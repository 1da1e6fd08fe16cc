// Opening DICOM files: ordinary Part-10 files through the toolkit, and bare data sets (no
// preamble, no "DICM", no file meta group) whose uncompressed encoding is found by walking the
// element headers under each candidate encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include "base/error.hpp"
#include "base/progress.hpp"

class DcmFileFormat;

namespace qrv::dicomfile {

// The candidate encodings of a bare data set, in the order they are tried.
enum class Enc { ImplicitLe, ExplicitLe, ExplicitBe };

// The transfer syntax UID of an encoding.
std::string_view uid_of(Enc e);

// The result of one header walk.
struct Walk {
    std::optional<std::size_t> tag_at;  // byte offset where the sought element begins
    std::size_t elements = 0;           // complete elements walked before the walk stopped
    bool operator==(const Walk&) const = default;
};

using File = std::unique_ptr<DcmFileFormat>;

// Opens a DICOM file. With `until`, reading stops before the first element carrying that tag
// (header-only readers pass Pixel Data). A file with a file header that the toolkit cannot read
// fails with "open {path}: ..."; a file without one is read as a bare data set, and one whose meta
// group names no transfer syntax in the encoding the toolkit detects from its data set (entered
// into the meta group). With `stop`, a cancel that comes while the toolkit reads the file ends the
// read within a few elements, and the open fails as cancelled.
Result<File> open(const std::filesystem::path& path, const std::optional<DcmTagKey>& until = std::nullopt,
                  const progress::ProgressSink* stop = nullptr);

// Opens the whole file for the reader of one kind of object; its errors come under the context
// "open {kind} {path}", with the path as valid UTF-8.
Result<File> open_object(const std::filesystem::path& path, std::string_view kind);
// The same, reporting to `sink` the share of the file read so far (about every hundredth of it)
// and ending the read, as cancelled, within a few elements of a cancel of `sink`.
Result<File> open_object(const std::filesystem::path& path, std::string_view kind, progress::ProgressSink& sink);

// Reads a file without a file header as a bare data set and attaches file meta information.
Result<File> open_bare(const std::filesystem::path& path, const std::optional<DcmTagKey>& until = std::nullopt);

// The encoding a bare data set is most likely written in, with its walk up to Pixel Data.
std::optional<std::pair<Enc, Walk>> sniff(std::span<const std::uint8_t> bytes);

// Walks element headers from offset 0 without interpreting any value.
Walk walk(std::span<const std::uint8_t> bytes, Enc enc, std::optional<DcmTagKey> until);

// ---- guards run before the toolkit reads a file ---------------------------------------------

// The deepest nesting of sequences and items a file may have. The toolkit's reader recurses once
// per level, so deeper files are refused before it reads them.
inline constexpr int kMaxNesting = 64;

// What a walk over the element headers of a data set finds, without interpreting any value.
struct Structure {
    int depth = 0;  // the deepest nesting of sequences (a sequence and its item are one level)
    // Where a sequence, item or element begins that runs past the end of the one holding it.
    std::optional<std::size_t> overrun_at;
    // Where a sequence or item begins that is still open when the bytes end.
    std::optional<std::size_t> unclosed_at;
    // Where a top-level element begins whose value runs past the end of the bytes, and where
    // that value would end.
    std::optional<std::size_t> beyond_at;
    std::uint64_t beyond_end = 0;
    // Where the first element of unknown VR and undefined length begins under an explicit VR: the
    // toolkit reads its items in implicit VR, so what the walk finds after it may be misread.
    std::optional<std::size_t> unknown_sequence_at;
    // Where the first top-level element begins whose tag is lower than the one before it.
    std::optional<std::size_t> backwards_at;
    // Elements and items walked (the walk stops once there are more than kMaxElements).
    std::size_t elements = 0;
    // Where a zero tag follows the top-level elements: padding, where the walk stops.
    std::optional<std::size_t> padding_at;
    // Under explicit VR, where the first element begins whose VR is not one of the standard's
    // (or whose tag is of the item group without being an item or a delimiter).
    std::optional<std::size_t> odd_at;
    // The image's size as the top-level elements before its pixels give it, and the length of its
    // native pixel data (a defined length at the top level) with where that element begins.
    struct Image {
        std::uint32_t rows = 0, columns = 0, samples = 1, bits = 0;
        std::optional<std::uint64_t> frames;  // none: no Number of Frames, or one that does not read as a count
        bool frames_unreadable = false;
        std::optional<std::uint64_t> pixel_length;
        std::uint32_t bits_per_value = 0;  // 0: Bits Allocated; 32 or 64 for float pixel data
        std::size_t pixel_at = 0;
    } image;
};

// Notes a top-level element of the image's size (rows, columns, samples, bits, frames), or its
// pixel data, in `image`, as the walk does; `v` is the value's first bytes (at least the first 16
// of a longer value), or nullptr; `len` the value's length and `at` where the element begins.
void note_image(Structure::Image& image, std::uint32_t tag, const std::uint8_t* v, std::size_t len, std::size_t at,
                bool big_endian);

// Padding past what native pixel data needs that is still read: half of what it needs, at least
// this much.
inline constexpr std::uint64_t kPixelSlack = std::uint64_t{64} * 1024;

// Whether the native pixel data the walk found is longer than its image's rows × columns ×
// frames × samples × bits need (a length rounded up to even) by more than the slack: "the file is
// damaged: its pixel data (at byte {}) holds {} bytes, more than the {} its {}x{} pixels, {}
// frame(s) and {} sample(s) of {} bits need (with padding, at most {} more); it is not read".
// Nothing when the walk found no such data or no size to judge it by.
Status judge_pixel_length(const Structure& found, std::size_t start);

// The most elements and items (values, sequences, items) a file may hold: the toolkit builds an
// object of a few hundred bytes for each, so a file of many tiny items costs far more memory
// than its size.
inline constexpr std::size_t kMaxElements = 2'000'000;

// A deflated data set is inflated at most to kMaxInflateRatio times its size (but always to
// kInflateFloor), and never beyond kMaxInflated.
inline constexpr std::size_t kMaxInflateRatio = 200;
inline constexpr std::size_t kInflateFloor = std::size_t{16} << 20;
inline constexpr std::size_t kMaxInflated = std::size_t{256} << 20;

// Inflates a deflated data set (raw deflate, or with a zlib header) within those bounds; more is
// refused with a sentence. A damaged or cut stream gives the bytes inflated before the damage.
Result<std::vector<std::uint8_t>> inflate_data_set(std::span<const std::uint8_t> deflated);

// Fails when a walk found more nesting or more elements than a file may hold.
Status judge_limits(const Structure& found);

// Walks the element headers of a data set, following sequences and items; the walk stops at the
// first overrun, as soon as the depth passes `limit`, and at a top-level element tagged `stop_at`.
// Under implicit VR a value of undefined length, or one that begins with an item, counts as a
// sequence.
Structure walk_structure(std::span<const std::uint8_t> bytes, bool implicit_vr, bool big_endian, int limit,
                         std::optional<std::uint32_t> stop_at = std::nullopt);

// Refuses a file (Part-10 or a bare data set) that nests sequences more than kMaxNesting levels
// deep ("its sequences nest more than 64 levels deep"), holds more than kMaxElements elements,
// or whose sequences and items run past the
// ones holding them, never end, or (in a Part-10 file, whose transfer syntax is declared) run past
// the end of the file or whose top-level tags go backwards ("the file is damaged: …"). With `until` (a header-only
// read) only the nesting up to that top-level element is judged. A deflated data set is inflated
// (within the bounds above) and its nesting and elements judged. The file is read, never mapped:
// one that shrinks while it is read fails with an I/O error. A file it cannot open passes, for
// the reader to judge.
Status check_structure(const std::filesystem::path& path, std::optional<DcmTagKey> until = std::nullopt);

// "the file is truncated at byte {at} ({expected} expected)": what a file shorter than it was
// when it was opened, or than its elements declare, is refused with, under a context naming the
// file and the step.
Error truncated(std::uintmax_t at, std::uintmax_t expected);

// What the toolkit's reader refused a file with, as a sentence that says what it means (a stream
// that ended inside an element, a deflated data set that does not inflate), the toolkit's own
// text quoted at its end; the caller's context names the file and the step.
Error toolkit_error(const OFCondition& c);

// Fails unless the path names a regular file (after links): "{path} is not a regular file" for a
// FIFO, a device or a socket, which would block a reader or never end.
Status require_regular(const std::filesystem::path& path);

// ---- the fast reader --------------------------------------------------------------------------
// Reads ordinary Part-10 files without the toolkit: preamble, "DICM", an explicit little endian
// meta group and a data set in implicit or explicit little endian (encapsulated pixel data
// included) or explicit big endian. Anything else, and any structure it does not fully
// understand, gives nothing: the caller then reads the file through the toolkit.

// One element found by the fast reader; its value is bytes [at, at + length) of the buffer.
struct Element {
    std::uint32_t tag = 0;
    std::array<char, 2> vr{' ', ' '};  // as written; blanks under implicit VR
    std::size_t at = 0;
    std::size_t length = 0;
};

// How far the fast reader goes: up to Pixel Data (what a header scan reads), or the whole file.
enum class Extent { Header, Whole };

struct Parsed {
    std::vector<std::uint8_t> bytes;  // holds what was read of the file, possibly followed by spare room
    std::size_t size = 0;             // bytes read
    std::string transfer_syntax;
    bool implicit_vr = false;
    bool big_endian = false;
    bool encapsulated = false;  // the transfer syntax compresses pixel data
    // Top-level elements with a plain value, in file order (no sequences, no Pixel Data).
    std::vector<Element> elements;
    std::vector<std::uint32_t> sequences;  // top-level sequence tags
    // The elements of the first item of the sequence asked for, if it has one.
    std::optional<std::vector<Element>> first_item;
    // Top-level Pixel Data with a defined length (Whole only).
    std::optional<Element> pixel_data;

    const Element* find(std::uint32_t tag) const;
    std::span<const std::uint8_t> value(const Element& e) const { return {bytes.data() + e.at, e.length}; }
};

// Reads the file (for Header, only as much as reaching Pixel Data needs) and parses it; the
// elements of the first item of the top-level sequence `first_item_of` are kept as well. The
// file is read into `buffer` (grown when too small), which a caller reading many files can take
// back from `bytes` and pass again.
std::optional<Parsed> read_fast(const std::filesystem::path& path, Extent extent, std::uint32_t first_item_of,
                                std::vector<std::uint8_t> buffer = {});
// The same from an open descriptor (read from where it stands; it stays open).
std::optional<Parsed> read_fast(int fd, Extent extent, std::uint32_t first_item_of,
                                std::vector<std::uint8_t> buffer = {});

// Parses out.bytes[0, out.size); `complete` tells whether they are the whole file.
enum class FastOutcome { Parsed, NeedMore, Refused };
FastOutcome parse_fast(Parsed& out, Extent extent, std::uint32_t first_item_of, bool complete);

}  // namespace qrv::dicomfile
