#include "dicom/dicomfile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"

namespace qrv::dicomfile {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kUids = {
    UID_LittleEndianImplicitTransferSyntax,
    UID_LittleEndianExplicitTransferSyntax,
    UID_BigEndianExplicitTransferSyntax,
};

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `want` bytes, repeating short reads until they have arrived or the file ends.
// Returns the count read, or -1 with errno set.
ssize_t read_full(int fd, std::uint8_t* out, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

enum class Header { None, Preamble, DicmFirst };

// Whether the file starts like a Part-10 file: "DICM" after a 128-byte preamble, or at offset 0.
// A file that cannot be opened or read counts as having no header.
Header file_header(const fs::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return Header::None;
    std::array<std::uint8_t, 132> head{};
    ssize_t n = read_full(f.fd, head.data(), head.size());
    if (n < 0) return Header::None;
    if (n == 132 && std::memcmp(head.data() + 128, "DICM", 4) == 0) return Header::Preamble;
    if (n >= 4 && std::memcmp(head.data(), "DICM", 4) == 0) return Header::DicmFirst;
    return Header::None;
}

// The whole file, or the I/O error under "read {path}".
Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    auto io_error = [&](int e) {
        return fail(Error(std::strerror(e), e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io)
                        .context("read {}", text::lossy_utf8(path)));
    };
    // Opened without waiting, so that a FIFO cannot block; only regular files are read.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return io_error(errno);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return io_error(errno);
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::InvalidArgument, "{} is not a regular file", text::lossy_utf8(path));
    std::vector<std::uint8_t> out;
    // Regular files are read in one go; anything else grows as it arrives.
    std::size_t chunk = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
    for (;;) {
        const std::size_t old = out.size();
        out.resize(old + chunk);
        ssize_t n = read_full(f.fd, out.data() + old, chunk);
        if (n < 0) return io_error(errno);
        out.resize(old + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk) break;
        chunk = 1 << 16;
    }
    return out;
}

std::uint16_t u16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t u32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The explicit VRs encoded with a reserved field and a 32-bit length.
bool long_length_vr(char a, char b) {
    static constexpr std::array<const char*, 13> vrs = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : vrs)
        if (v[0] == a && v[1] == b) return true;
    return false;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string_view uid_of(Enc e) { return kUids[static_cast<std::size_t>(e)]; }

Walk walk(std::span<const std::uint8_t> bytes, Enc enc, std::optional<DcmTagKey> until) {
    Walk w;
    const std::size_t size = bytes.size();
    if (size < 8) return w;
    const bool big = enc == Enc::ExplicitBe;
    const bool explicit_vr = enc != Enc::ImplicitLe;
    const std::uint8_t* d = bytes.data();
    std::size_t n = 0;
    std::uint32_t prev = 0;
    for (;;) {
        // Invariant: at least 8 bytes remain from n.
        const std::uint16_t group = u16(d + n, big);
        const std::uint16_t element = u16(d + n + 2, big);
        const std::uint32_t tag = std::uint32_t{group} << 16 | element;
        if (w.elements > 0 && tag <= prev) return w;
        if (until && DcmTagKey(group, element) == *until) {
            w.tag_at = n;
            return w;
        }
        std::size_t header = 8;
        std::uint64_t length = 0;
        if (!explicit_vr) {
            length = u32(d + n + 4, big);
            if (length == 0xFFFFFFFFu) return w;
        } else {
            const char a = static_cast<char>(d[n + 4]);
            const char b = static_cast<char>(d[n + 5]);
            if (long_length_vr(a, b)) {
                if (size - n < 12) return w;
                header = 12;
                length = u32(d + n + 8, big);
                if (length == 0xFFFFFFFFu) return w;
            } else {
                if (!upper(a) || !upper(b)) return w;
                length = u16(d + n + 6, big);
            }
        }
        const std::uint64_t end = std::uint64_t{n} + header + length;
        if (end > size) return w;
        ++w.elements;
        prev = tag;
        n = static_cast<std::size_t>(end);
        if (size - n < 8) return w;
    }
}

std::optional<std::pair<Enc, Walk>> sniff(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    std::optional<std::pair<Enc, Walk>> best;
    for (Enc enc : {Enc::ImplicitLe, Enc::ExplicitLe, Enc::ExplicitBe}) {
        const std::uint16_t group = u16(bytes.data(), enc == Enc::ExplicitBe);
        if (group % 2 != 0 || group < 0x0002 || group > 0x0020) continue;
        Walk w = walk(bytes, enc, DCM_PixelData);
        if (w.elements <= 3) continue;
        // Equal counts go to the later candidate: explicit VR beats implicit, big endian both.
        if (!best || w.elements >= best->second.elements) best.emplace(enc, w);
    }
    return best;
}

namespace {

// Reads a Part-10 file that has "DICM" at offset 0 instead of after a preamble: the toolkit only
// looks for the prefix at offset 128, so the meta group and data set are parsed from memory.
Result<File> open_dicm_first(const fs::path& path, std::optional<DcmTagKey> until) {
    // Read from the file, not from memory: from memory the toolkit allocates whatever length a
    // value declares, from a file only what the file holds.
    auto file = std::make_unique<DcmFileFormat>();
    DcmInputFileStream in(path.c_str(), 4);
    if (in.status().bad()) return fail(toolkit_error(in.status()).context("open {}", text::lossy_utf8(path)));
    file->transferInit();
    OFCondition c =
        file->readUntilTag(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, until ? *until : DCM_UndefinedTagKey);
    file->transferEnd();
    if (c.good() && !file->getMetaInfo()->tagExists(DCM_TransferSyntaxUID)) c = EC_FileMetaInfoHeaderMissing;
    if (c.bad()) return fail(toolkit_error(c).context("open {}", text::lossy_utf8(path)));
    return file;
}

// Reads a Part-10 file whose file meta group names no transfer syntax: the toolkit reads its data
// set in the encoding it detects from the first elements (as it reads a data set without a meta
// group), and that encoding is entered into the meta group for the readers after it.
Result<File> open_without_syntax(const fs::path& path, std::optional<DcmTagKey> until) {
    const std::string shown = text::lossy_utf8(path);
    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition c =
        until
            ? file->loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect, *until)
            : file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect);
    if (c.bad()) return fail(toolkit_error(c).context("open {} (its file meta group names no transfer syntax)", shown));
    const E_TransferSyntax xfer = file->getDataset()->getOriginalXfer();
    if (xfer == EXS_Unknown)
        return fail(
            "{}: its file meta group names no transfer syntax, and the encoding of its data set could not be "
            "told from its elements",
            shown);
    DcmMetaInfo* meta = file->getMetaInfo();
    const OFCondition put =
        meta ? meta->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(xfer).getXferID()) : EC_IllegalCall;
    if (put.bad()) return fail(toolkit_error(put).context("build a file meta table for {}", shown));
    return file;
}

}  // namespace

namespace {

// Elements stored with VR UN although the dictionary knows their tag (some converters write
// nearly everything so) are read with the dictionary's VR, so their values reach the getters
// as text and numbers rather than as raw bytes.
void ensure_reading_options() {
    static std::once_flag once;
    std::call_once(once, [] { dcmEnableUnknownVRConversion.set(OFTrue); });
}

}  // namespace

namespace {

// A file stream that reads as if at its end once the run it serves is cancelled, so the toolkit's
// reader gives up after the element it is in rather than reading the rest of a large file. With a
// sink to report to, it reports the share of the file's `size` read, about every hundredth of it.
class StoppableFileStream final : public DcmInputFileStream {
public:
    StoppableFileStream(const fs::path& path, const progress::ProgressSink* stop, progress::ProgressSink* report,
                        std::uintmax_t size)
        : DcmInputFileStream(path.c_str()), stop_(stop), report_(report), size_(size), step_(size / 100 + 1) {}
    OFBool good() const override { return !stopped() && DcmInputFileStream::good(); }
    OFCondition status() const override { return stopped() ? EC_IllegalCall : DcmInputFileStream::status(); }
    OFBool eos() override { return stopped() || DcmInputFileStream::eos(); }
    offile_off_t avail() override { return stopped() ? 0 : DcmInputFileStream::avail(); }
    offile_off_t read(void* buf, offile_off_t buflen) override {
        if (stopped()) return 0;
        const offile_off_t n = DcmInputFileStream::read(buf, buflen);
        if (report_ != nullptr && n > 0) {
            read_ += static_cast<std::uintmax_t>(n);
            if (read_ >= next_) {
                next_ = read_ + step_;
                report_->report({}, static_cast<float>(static_cast<double>(std::min(read_, size_)) /
                                                       static_cast<double>(std::max<std::uintmax_t>(size_, 1))));
            }
        }
        return n;
    }

private:
    bool stopped() const { return stop_ != nullptr && stop_->cancelled(); }
    const progress::ProgressSink* stop_;
    progress::ProgressSink* report_;
    std::uintmax_t size_;
    std::uintmax_t step_;
    std::uintmax_t read_ = 0;
    std::uintmax_t next_ = 0;
};

// What the toolkit's file load does (a Part-10 file only, up to `until` if given), through a
// stream that a cancel ends and that reports to `report` how much of the file's `size` it read.
OFCondition load_part10(DcmFileFormat& file, const fs::path& path, const std::optional<DcmTagKey>& until,
                        const progress::ProgressSink* stop, progress::ProgressSink* report = nullptr,
                        std::uintmax_t size = 0) {
    StoppableFileStream in(path, stop, report, size);
    if (OFCondition c = in.status(); c.bad()) return c;
    if (OFCondition c = file.clear(); c.bad()) return c;
    file.setReadMode(ERM_fileOnly);
    file.transferInit();
    const OFCondition c = until ? file.readUntilTag(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, *until)
                                : file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    file.transferEnd();
    file.setReadMode(ERM_autoDetect);
    return c;
}

// open, reporting to `report` the share of the file the toolkit has read.
Result<File> open_reporting(const fs::path& path, const std::optional<DcmTagKey>& until,
                            const progress::ProgressSink* stop, progress::ProgressSink* report);

}  // namespace

Result<File> open(const fs::path& path, const std::optional<DcmTagKey>& until, const progress::ProgressSink* stop) {
    return open_reporting(path, until, stop, nullptr);
}

namespace {

// Pixel Data of defined length that a writer gave a 64-bit VR (SV, UV): the toolkit then holds it
// as a plain value, which neither the pixel readers nor the copies take as pixel data. In a
// little-endian data set its bytes are the same as OW's, so it is held as OW (the file itself is
// not changed). Big-endian files, whose bytes such a VR orders otherwise, are left as they are.
Status pixel_data_as_ow(DcmFileFormat& file) {
    DcmDataset* ds = file.getDataset();
    DcmElement* el = nullptr;
    if (ds == nullptr || ds->findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr) return {};
    if (el->ident() == EVR_PixelData || el->getLengthField() == DCM_UndefinedLength) return {};
    if (DcmXfer(ds->getOriginalXfer()).isBigEndian()) return {};
    const Uint32 length = el->getLength();
    if (length % 2 != 0) return {};
    // The value as the toolkit holds it (all its bytes, in host order, which is the file's here).
    const void* held = nullptr;
    OFCondition c = EC_IllegalCall;
    if (el->ident() == EVR_SV) {
        Sint64* v = nullptr;
        c = el->getSint64Array(v);
        held = v;
    } else if (el->ident() == EVR_UV) {
        Uint64* v = nullptr;
        c = el->getUint64Array(v);
        held = v;
    } else {
        return {};
    }
    if (length > 0 && (c.bad() || held == nullptr))
        return fail("its Pixel Data (VR {}) could not be read: {}", DcmVR(el->getVR()).getVRName(), c.text());
    std::vector<Uint8> bytes(length);
    if (length > 0) std::memcpy(bytes.data(), held, length);
    auto pd = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, EVR_OW));
    if (pd->putUint8Array(bytes.data(), length).bad() || ds->insert(pd.get(), true).bad())
        return fail("its Pixel Data (VR {}) could not be held as OW", DcmVR(el->getVR()).getVRName());
    (void)pd.release();
    return {};
}

}  // namespace

namespace {

Result<File> open_reporting(const fs::path& path, const std::optional<DcmTagKey>& until,
                            const progress::ProgressSink* stop, progress::ProgressSink* report) {
    dcmtk_setup::ensure();
    ensure_reading_options();
    QRV_CHECK(require_regular(path));
    const auto size_now = [&]() -> std::optional<std::uintmax_t> {
        std::error_code ec;
        const auto n = fs::file_size(path, ec);
        return ec ? std::nullopt : std::optional(n);
    };
    // Taken before the structure check: a file shortened between that check and the toolkit's
    // read is then still told apart from one that was short from the start.
    const auto size_before = size_now();
    if (auto checked = check_structure(path, until); !checked)
        return fail(std::move(checked.error()).context("open {}", text::lossy_utf8(path)));
    auto file = std::make_unique<DcmFileFormat>();
    // Refuse files without a meta header here: those are read as bare data sets below, with
    // an encoding found by walking, rather than by the toolkit's own guess.
    OFCondition c = load_part10(*file, path, until, stop, report, size_before.value_or(0));
    if (stop != nullptr && stop->cancelled())
        return fail(Error("the read was cancelled", ErrorKind::Cancelled).context("open {}", text::lossy_utf8(path)));
    if (c.good()) {
        if (!until) QRV_CHECK_CTX(pixel_data_as_ow(*file), "open {}", text::lossy_utf8(path));
        return file;
    }
    // A file that another process shortened while it was read: the toolkit only sees its stream end.
    if (const auto after = size_now(); size_before && (!after || *after < *size_before))
        return fail(truncated(after.value_or(0), *size_before).context("open {}", text::lossy_utf8(path)));
    switch (file_header(path)) {
        case Header::Preamble:
            if (c == EC_FileMetaInfoHeaderMissing) return open_without_syntax(path, until);
            return fail(toolkit_error(c).context("open {}", text::lossy_utf8(path)));
        case Header::DicmFirst: return open_dicm_first(path, until);
        case Header::None: break;
    }
    return open_bare(path, until);
}

}  // namespace

Result<File> open_bare(const fs::path& path, const std::optional<DcmTagKey>& until) {
    dcmtk_setup::ensure();
    ensure_reading_options();
    const std::string shown = text::lossy_utf8(path);
    if (auto checked = check_structure(path, until); !checked)
        return fail(std::move(checked.error()).context("open {}", shown));
    QRV_TRY(std::vector<std::uint8_t> bytes, read_file(path));
    auto sniffed = sniff(bytes);
    if (!sniffed) return fail("{} has no DICOM file header and does not begin with a readable data set element", shown);
    const Enc enc = sniffed->first;
    std::size_t length = bytes.size();
    if (until) {
        Walk w = walk(bytes, enc, until);
        if (w.tag_at) length = *w.tag_at;
    }
    const std::string uid(uid_of(enc));
    const E_TransferSyntax xfer = DcmXfer(uid.c_str()).getXfer();
    if (xfer == EXS_Unknown) return fail("transfer syntax {} is not in the registry", uid);

    auto file = std::make_unique<DcmFileFormat>();
    DcmDataset* ds = file->getDataset();
    if (length > 0) {
        // From the file, which bounds every value by what the file holds (see open_dicm_first).
        DcmInputFileStream in(path.c_str());
        ds->transferInit();
        OFCondition c = in.status();
        if (c.good())
            c = length < bytes.size() && until ? ds->readUntilTag(in, xfer, EGL_noChange, DCM_MaxReadLength, *until)
                                               : ds->read(in, xfer, EGL_noChange, DCM_MaxReadLength);
        ds->transferEnd();
        if (c.bad()) return fail(toolkit_error(c).context("read {} as a header-less data set ({})", shown, uid));
    }

    OFString sop_class, sop_instance;
    ds->findAndGetOFStringArray(DCM_SOPClassUID, sop_class);
    ds->findAndGetOFStringArray(DCM_SOPInstanceUID, sop_instance);
    DcmMetaInfo* meta = file->getMetaInfo();
    OFCondition c = meta ? meta->putAndInsertString(DCM_TransferSyntaxUID, uid.c_str()) : EC_IllegalCall;
    if (c.good()) c = meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sop_class.c_str());
    if (c.good()) c = meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop_instance.c_str());
    if (c.bad()) return fail(toolkit_error(c).context("build a file meta table for {}", shown));
    return file;
}

// =============================================================================================
// The fast reader
// =============================================================================================

namespace {

constexpr std::uint32_t kPixelDataTag = 0x7FE00010u;
constexpr std::uint32_t kMetaGroupLength = 0x00020000u;     // (0002,0000)
constexpr std::uint32_t kTransferSyntaxUidTag = 0x00020010u;  // (0002,0010)
constexpr std::uint32_t kItem = 0xFFFEE000u;
constexpr std::uint32_t kItemEnd = 0xFFFEE00Du;
constexpr std::uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr std::uint64_t kUndefined = 0xFFFFFFFFu;
constexpr int kMaxDepth = 32;

bool known_vr(char a, char b) {
    static constexpr std::array<const char*, 34> vrs = {
        "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
        "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    for (const char* v : vrs)
        if (v[0] == a && v[1] == b) return true;
    return false;
}

enum class Step { Ok, Bad, More };

struct Cursor {
    const std::uint8_t* d = nullptr;
    std::size_t size = 0;  // bytes available
    bool big = false;
    bool implicit = false;
    bool complete = false;  // the bytes are the whole file

    // What running out of bytes before `end` means: more to read, or a broken structure.
    Step short_of(std::size_t end) const { return end == size && !complete ? Step::More : Step::Bad; }
};

struct Head {
    std::uint32_t tag = 0;
    std::array<char, 2> vr{' ', ' '};
    std::size_t header = 8;
    std::uint64_t length = 0;
    bool undefined() const { return length == kUndefined; }
};

// The element header at `n`, which must lie (with its value, when defined) before `end`.
Step head_at(const Cursor& c, std::size_t n, std::size_t end, Head& h) {
    if (end - n < 8) return c.short_of(end);
    const std::uint8_t* p = c.d + n;
    h.tag = std::uint32_t{u16(p, c.big)} << 16 | u16(p + 2, c.big);
    h.vr = {' ', ' '};
    if (c.implicit || (h.tag >> 16) == 0xFFFE) {
        h.header = 8;
        h.length = u32(p + 4, c.big);
    } else {
        const char a = static_cast<char>(p[4]);
        const char b = static_cast<char>(p[5]);
        if (!known_vr(a, b)) return Step::Bad;
        h.vr = {a, b};
        if (long_length_vr(a, b)) {
            if (end - n < 12) return c.short_of(end);
            h.header = 12;
            h.length = u32(p + 8, c.big);
        } else {
            h.header = 8;
            h.length = u16(p + 6, c.big);
        }
    }
    if (!h.undefined() && h.length > end - n - h.header) return c.short_of(end);
    return Step::Ok;
}

Step walk_items(const Cursor& c, std::size_t& n, std::size_t end, bool undefined, int depth,
                std::optional<std::vector<Element>>* first_item);

// The fragments of encapsulated pixel data, after its header, up to the sequence delimiter.
Step walk_fragments(const Cursor& c, std::size_t& n, std::size_t end) {
    for (;;) {
        Head h;
        if (Step s = head_at(c, n, end, h); s != Step::Ok) return s;
        if (h.undefined()) return Step::Bad;
        n += h.header + static_cast<std::size_t>(h.length);
        if (h.tag == kSequenceEnd) return h.length == 0 ? Step::Ok : Step::Bad;
        if (h.tag != kItem) return Step::Bad;
    }
}

// Whether a defined-length value under implicit VR holds items (a sequence the dictionary
// knows as such): it then starts with an item tag.
bool starts_with_item(const Cursor& c, std::size_t at, std::uint64_t length) {
    if (length < 8) return false;
    const std::uint8_t* p = c.d + at;
    return (std::uint32_t{u16(p, c.big)} << 16 | u16(p + 2, c.big)) == kItem;
}

// The tags the toolkit's dictionary gives VR SQ, which it reads as sequences under implicit VR
// whatever their value holds. Copied once, so that looking them up takes no lock.
class SequenceTags {
public:
    SequenceTags() {
        const DcmDataDictionary& dict = dcmDataDict.rdlock();
        auto& d = const_cast<DcmDataDictionary&>(dict);
        auto add = [&](const DcmDictEntry* e) {
            if (e == nullptr || e->getEVR() != EVR_SQ) return;
            if (e->getPrivateCreator() == nullptr && !e->isRepeating())
                exact_.push_back(std::uint32_t{e->getGroup()} << 16 | e->getElement());
            else
                ranges_.push_back({e->getGroup(), e->getUpperGroup(), e->getElement(), e->getUpperElement(),
                                   e->getPrivateCreator() != nullptr});
        };
        for (auto it = d.normalBegin(); it != d.normalEnd(); ++it) add(*it);
        for (auto it = d.repeatingBegin(); it != d.repeatingEnd(); ++it) add(*it);
        dcmDataDict.rdunlock();
        std::sort(exact_.begin(), exact_.end());
    }

    // Private entries match on the group and the low byte of the element, whatever the block
    // their creator reserved: more than the toolkit matches, which only makes the fast reader
    // refuse more.
    bool contains(std::uint32_t tag) const {
        if (std::binary_search(exact_.begin(), exact_.end(), tag)) return true;
        const std::uint16_t g = static_cast<std::uint16_t>(tag >> 16);
        const std::uint16_t e = static_cast<std::uint16_t>(tag);
        for (const Range& r : ranges_) {
            if (g < r.group_lo || g > r.group_hi) continue;
            if (r.is_private ? (e & 0xFF) == (r.element_lo & 0xFF) : (e >= r.element_lo && e <= r.element_hi))
                return true;
        }
        return false;
    }

private:
    struct Range {
        std::uint16_t group_lo, group_hi, element_lo, element_hi;
        bool is_private;
    };
    std::vector<std::uint32_t> exact_;
    std::vector<Range> ranges_;
};

const SequenceTags& sequence_tags() {
    static const SequenceTags tags;
    return tags;
}

enum class Shape { Value, Sequence, Fragments };

// What the element with header `h` holds; Bad for what the fast reader does not take.
std::optional<Shape> shape_of(const Cursor& c, const Head& h, std::size_t value_at) {
    if ((h.tag >> 16) == 0xFFFE) return std::nullopt;
    if (c.implicit) {
        // Of undefined length, only Pixel Data and the dictionary's sequences are taken: the
        // toolkit refuses such a length on an element its dictionary gives another VR, and reads
        // an unknown one as a sequence of its own rules.
        if (h.undefined()) {
            if (h.tag == kPixelDataTag) return Shape::Fragments;
            if (!sequence_tags().contains(h.tag)) return std::nullopt;
            return Shape::Sequence;
        }
        const bool items = starts_with_item(c, value_at, h.length);
        if (sequence_tags().contains(h.tag)) {
            if (h.length != 0 && !items) return std::nullopt;
            return Shape::Sequence;
        }
        return items ? Shape::Sequence : Shape::Value;
    }
    if (h.vr[0] == 'S' && h.vr[1] == 'Q') return Shape::Sequence;
    if (h.undefined()) {
        if (h.tag == kPixelDataTag && h.vr[0] == 'O') return Shape::Fragments;
        return std::nullopt;  // UN of undefined length and the like
    }
    if (h.vr[0] == 'U' && h.vr[1] == 'N') {
        // The toolkit reads an unknown-VR value that holds items as a sequence.
        if (starts_with_item(c, value_at, h.length)) return std::nullopt;
    }
    return Shape::Value;
}

// The elements of one data set (an item's contents) from `n`: up to `end` when the item has a
// defined length, else up to and including the item delimiter.
Step walk_set(const Cursor& c, std::size_t& n, std::size_t end, bool undefined, int depth,
              std::vector<Element>* capture) {
    if (depth > kMaxDepth) return Step::Bad;
    for (;;) {
        if (!undefined && n == end) return Step::Ok;
        Head h;
        if (Step s = head_at(c, n, end, h); s != Step::Ok) return s;
        if (h.tag == kItemEnd) {
            if (!undefined || h.length != 0) return Step::Bad;
            n += h.header;
            return Step::Ok;
        }
        const std::size_t value_at = n + h.header;
        auto shape = shape_of(c, h, value_at);
        if (!shape) return Step::Bad;
        if (*shape == Shape::Value) {
            if (capture) capture->push_back(Element{h.tag, h.vr, value_at, static_cast<std::size_t>(h.length)});
            n = value_at + static_cast<std::size_t>(h.length);
            continue;
        }
        n = value_at;
        const std::size_t inner_end = h.undefined() ? end : value_at + static_cast<std::size_t>(h.length);
        Step s = *shape == Shape::Fragments ? walk_fragments(c, n, inner_end)
                                            : walk_items(c, n, inner_end, h.undefined(), depth + 1, nullptr);
        if (s != Step::Ok) return s;
        if (!h.undefined() && n != inner_end) return Step::Bad;
    }
}

// The items of a sequence from `n` (after its header); the first one's elements go to
// `first_item` when given.
Step walk_items(const Cursor& c, std::size_t& n, std::size_t end, bool undefined, int depth,
                std::optional<std::vector<Element>>* first_item) {
    if (depth > kMaxDepth) return Step::Bad;
    bool first = true;
    for (;;) {
        if (!undefined && n == end) return Step::Ok;
        Head h;
        if (Step s = head_at(c, n, end, h); s != Step::Ok) return s;
        if (h.tag == kSequenceEnd) {
            if (!undefined || h.length != 0) return Step::Bad;
            n += h.header;
            return Step::Ok;
        }
        if (h.tag != kItem) return Step::Bad;
        n += h.header;
        std::vector<Element>* capture = nullptr;
        if (first && first_item) capture = &first_item->emplace();
        first = false;
        if (h.undefined()) {
            if (Step s = walk_set(c, n, end, true, depth + 1, capture); s != Step::Ok) return s;
        } else {
            const std::size_t item_end = n + static_cast<std::size_t>(h.length);
            if (Step s = walk_set(c, n, item_end, false, depth + 1, capture); s != Step::Ok) return s;
        }
    }
}

struct Syntax {
    std::string_view uid;
    bool implicit;
    bool big;
    bool encapsulated;
};

constexpr std::array<Syntax, 15> kSyntaxes = {{
    {UID_LittleEndianImplicitTransferSyntax, true, false, false},
    {UID_LittleEndianExplicitTransferSyntax, false, false, false},
    {UID_BigEndianExplicitTransferSyntax, false, true, false},
    {UID_JPEGProcess1TransferSyntax, false, false, true},
    {UID_JPEGProcess2_4TransferSyntax, false, false, true},
    {UID_JPEGProcess14TransferSyntax, false, false, true},
    {UID_JPEGProcess14SV1TransferSyntax, false, false, true},
    {UID_JPEGLSLosslessTransferSyntax, false, false, true},
    {UID_JPEGLSLossyTransferSyntax, false, false, true},
    {UID_JPEG2000LosslessOnlyTransferSyntax, false, false, true},
    {UID_JPEG2000TransferSyntax, false, false, true},
    {UID_JPEG2000Part2MulticomponentImageCompressionLosslessOnlyTransferSyntax, false, false, true},
    {UID_JPEG2000Part2MulticomponentImageCompressionTransferSyntax, false, false, true},
    {UID_RLELosslessTransferSyntax, false, false, true},
    {UID_MPEG2MainProfileAtMainLevelTransferSyntax, false, false, true},
}};

// Whether the native pixel data (Pixel Data, or its float and double forms) whose header begins at
// `n` is longer than its image needs, judged as the structure check judges it, from the top-level
// elements before it: such a file is left to the toolkit's path, whose check refuses it by name
// before anything reads it. Nothing is judged until the header is there.
bool pixels_past_their_image(const Parsed& out, const Cursor& c, std::size_t n, std::uint32_t tag) {
    if (tag != kPixelDataTag && tag != 0x7FE00008u && tag != 0x7FE00009u) return false;
    if (c.size - n < 8) return false;
    std::uint64_t length = u32(c.d + n + 4, c.big);
    if (!c.implicit) {
        const char a = static_cast<char>(c.d[n + 4]), b = static_cast<char>(c.d[n + 5]);
        if (long_length_vr(a, b)) {
            if (c.size - n < 12) return false;
            length = u32(c.d + n + 8, c.big);
        } else {
            length = u16(c.d + n + 6, c.big);
        }
    }
    if (length == kUndefined) return false;
    Structure found;
    for (const Element& e : out.elements)
        note_image(found.image, e.tag, out.bytes.data() + e.at, e.length, e.at, c.big);
    note_image(found.image, tag, nullptr, static_cast<std::size_t>(length), n, c.big);
    return !judge_pixel_length(found, 0);
}

}  // namespace

const Element* Parsed::find(std::uint32_t tag) const {
    for (const Element& e : elements)
        if (e.tag == tag) return &e;
    return nullptr;
}

FastOutcome parse_fast(Parsed& out, Extent extent, std::uint32_t first_item_of, bool complete) {
    out.elements.clear();
    out.sequences.clear();
    out.first_item.reset();
    out.pixel_data.reset();
    auto outcome = [](Step s) { return s == Step::More ? FastOutcome::NeedMore : FastOutcome::Refused; };

    // Preamble, "DICM" and the meta group, always explicit little endian.
    const std::size_t size = out.size;
    if (size < 132) return complete ? FastOutcome::Refused : FastOutcome::NeedMore;
    if (std::memcmp(out.bytes.data() + 128, "DICM", 4) != 0) return FastOutcome::Refused;
    Cursor meta{out.bytes.data(), size, false, false, complete};
    std::size_t n = 132;
    std::optional<std::size_t> meta_end;
    std::optional<Syntax> syntax;
    for (;;) {
        if (size - n < 4) {
            if (n == size && complete) break;
            return complete ? FastOutcome::Refused : FastOutcome::NeedMore;
        }
        if (u16(out.bytes.data() + n, false) != 0x0002) break;
        Head h;
        if (Step s = head_at(meta, n, size, h); s != Step::Ok) return outcome(s);
        if (h.undefined() || (h.vr[0] == 'S' && h.vr[1] == 'Q')) return FastOutcome::Refused;
        const std::size_t value_at = n + h.header;
        const std::size_t length = static_cast<std::size_t>(h.length);
        if (h.tag == kMetaGroupLength) {
            if (length != 4 || h.vr != std::array<char, 2>{'U', 'L'}) return FastOutcome::Refused;
            meta_end = value_at + 4 + u32(out.bytes.data() + value_at, false);
        } else if (h.tag == kTransferSyntaxUidTag) {
            std::string_view uid(reinterpret_cast<const char*>(out.bytes.data() + value_at), length);
            while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.remove_suffix(1);
            for (const Syntax& x : kSyntaxes)
                if (x.uid == uid) syntax = x;
            if (!syntax) return FastOutcome::Refused;
        }
        n = value_at + length;
    }
    if (!syntax || (meta_end && *meta_end != n)) return FastOutcome::Refused;
    out.transfer_syntax = std::string(syntax->uid);
    out.implicit_vr = syntax->implicit;
    out.big_endian = syntax->big;
    out.encapsulated = syntax->encapsulated;

    // The data set, top level: tags ascending, each element taken whole.
    const Cursor c{out.bytes.data(), size, syntax->big, syntax->implicit, complete};
    std::uint32_t prev = 0;
    while (n < size) {
        if (size - n < 4) return complete ? FastOutcome::Refused : FastOutcome::NeedMore;
        const std::uint32_t tag = std::uint32_t{u16(c.d + n, c.big)} << 16 | u16(c.d + n + 2, c.big);
        if (tag <= prev || (tag >> 16) <= 0x0002) return FastOutcome::Refused;
        prev = tag;
        // A header scan stops before Pixel Data or anything after it, as the toolkit does; the
        // toolkit reads that element's whole header first, so a file cut inside it is refused.
        if (extent == Extent::Header && tag >= kPixelDataTag) {
            std::size_t header = 8;
            if (!c.implicit && size - n >= 6) {
                const char a = static_cast<char>(c.d[n + 4]), b2 = static_cast<char>(c.d[n + 5]);
                if (!known_vr(a, b2) || long_length_vr(a, b2)) header = 12;
            } else if (!c.implicit) {
                header = 12;
            }
            if (size - n >= header) return FastOutcome::Parsed;
            return complete ? FastOutcome::Refused : FastOutcome::NeedMore;
        }
        // Pixel data far longer than its image is judged from its header, before it is read.
        if (extent == Extent::Whole && !syntax->encapsulated && pixels_past_their_image(out, c, n, tag))
            return FastOutcome::Refused;
        Head h;
        if (Step s = head_at(c, n, size, h); s != Step::Ok) return outcome(s);
        const std::size_t value_at = n + h.header;
        auto shape = shape_of(c, h, value_at);
        if (!shape) return FastOutcome::Refused;
        if (*shape == Shape::Value) {
            Element e{h.tag, h.vr, value_at, static_cast<std::size_t>(h.length)};
            if (h.tag == kPixelDataTag)
                out.pixel_data = e;
            else
                out.elements.push_back(e);
            n = value_at + e.length;
            continue;
        }
        n = value_at;
        const std::size_t end = h.undefined() ? size : value_at + static_cast<std::size_t>(h.length);
        Step s = Step::Ok;
        if (*shape == Shape::Fragments) {
            s = walk_fragments(c, n, end);
        } else {
            out.sequences.push_back(h.tag);
            s = walk_items(c, n, end, h.undefined(), 1, h.tag == first_item_of ? &out.first_item : nullptr);
        }
        if (s != Step::Ok) return outcome(s);
        if (!h.undefined() && n != end) return FastOutcome::Refused;
    }
    return FastOutcome::Parsed;
}

std::optional<Parsed> read_fast(const fs::path& path, Extent extent, std::uint32_t first_item_of,
                                std::vector<std::uint8_t> buffer) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::nullopt;
    return read_fast(f.fd, extent, first_item_of, std::move(buffer));
}

std::optional<Parsed> read_fast(int fd, Extent extent, std::uint32_t first_item_of, std::vector<std::uint8_t> buffer) {
    dcmtk_setup::ensure();
    const struct {
        int fd;
    } f{fd};  // the caller's descriptor, which stays open
    struct stat st{};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::size_t>(st.st_size);
    Parsed out;
    out.bytes = std::move(buffer);
    // A first block holds the whole header of most images: a header scan reads no more, and a
    // whole read judges the pixel data's length there before it reads the rest.
    constexpr std::size_t kFirstBlock = 8 << 10;
    std::size_t want = std::min(file_size, kFirstBlock);
    for (;;) {
        const std::size_t have = out.size;
        // Only ever grown, so that a buffer passed again is not filled with zeros again.
        if (out.bytes.size() < want) out.bytes.resize(want);
        const ssize_t got = read_full(f.fd, out.bytes.data() + have, want - have);
        if (got < 0) return std::nullopt;
        out.size = have + static_cast<std::size_t>(got);
        const bool complete = out.size < want || out.size >= file_size;
        switch (parse_fast(out, extent, first_item_of, complete)) {
            case FastOutcome::Parsed: return out;
            case FastOutcome::Refused: return std::nullopt;
            case FastOutcome::NeedMore: break;
        }
        if (complete) return std::nullopt;
        want = file_size;
    }
}

Error toolkit_error(const OFCondition& c) {
    const std::string raw = c.text();
    if (c == EC_StreamNotifyClient)
        return Error(fmt::format("the file ends inside an element or a sequence: it is cut short, or a length in it "
                                 "is damaged (the toolkit reports \"{}\")",
                                 raw),
                     ErrorKind::Io);
    if (raw.starts_with("ZLib Error"))
        return Error(
            fmt::format("its deflated data set does not inflate: the compressed bytes are damaged or cut "
                        "short (the toolkit reports \"{}\")",
                        raw));
    return Error(fmt::format("the toolkit cannot read it (it reports \"{}\")", raw));
}

Result<File> open_object(const fs::path& path, std::string_view kind) {
    return with_context(open(path), "open {} {}", kind, text::lossy_utf8(path));
}

Result<File> open_object(const fs::path& path, std::string_view kind, progress::ProgressSink& sink) {
    return with_context(open_reporting(path, std::nullopt, &sink, &sink), "open {} {}", kind, text::lossy_utf8(path));
}

}  // namespace qrv::dicomfile
