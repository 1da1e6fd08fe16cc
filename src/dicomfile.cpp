#include "dicomfile.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dcmtk_setup.hpp"
#include "text.hpp"

namespace qrv::dicomfile {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kUids = {
    "1.2.840.10008.1.2",    // Implicit VR Little Endian
    "1.2.840.10008.1.2.1",  // Explicit VR Little Endian
    "1.2.840.10008.1.2.2",  // Explicit VR Big Endian
};

const DcmTagKey kPixelData(0x7FE0, 0x0010);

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
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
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
    auto io_error = [&](int e) { return fail(Error(std::strerror(e)).context("read {}", text::lossy_utf8(path))); };
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return io_error(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return io_error(errno);
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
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
        Walk w = walk(bytes, enc, kPixelData);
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
    std::vector<std::uint8_t> bytes = QRV_TRY(read_file(path));
    auto file = std::make_unique<DcmFileFormat>();
    DcmInputBufferStream in;
    if (bytes.size() > 4) in.setBuffer(bytes.data() + 4, static_cast<offile_off_t>(bytes.size() - 4));
    in.setEos();
    file->transferInit();
    OFCondition c = file->readUntilTag(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, until ? *until : DCM_UndefinedTagKey);
    file->transferEnd();
    if (c.good() && !file->getMetaInfo()->tagExists(DCM_TransferSyntaxUID)) c = EC_FileMetaInfoHeaderMissing;
    if (c.bad()) return fail(Error(c.text()).context("open {}", text::lossy_utf8(path)));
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

Result<File> open(const fs::path& path, std::optional<DcmTagKey> until) {
    dcmtk_setup::ensure();
    ensure_reading_options();
    auto file = std::make_unique<DcmFileFormat>();
    // Refuse files without a meta header here: those are read as bare data sets below, with
    // an encoding found by walking, rather than by the toolkit's own guess.
    OFCondition c = until ? file->loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength,
                                                   ERM_fileOnly, *until)
                          : file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
    if (c.good()) return file;
    switch (file_header(path)) {
        case Header::Preamble:
            return fail(Error(c.text()).context("open {}", text::lossy_utf8(path)));
        case Header::DicmFirst:
            return open_dicm_first(path, until);
        case Header::None:
            break;
    }
    return open_bare(path, until);
}

Result<File> open_bare(const fs::path& path, std::optional<DcmTagKey> until) {
    dcmtk_setup::ensure();
    ensure_reading_options();
    const std::string shown = text::lossy_utf8(path);
    std::vector<std::uint8_t> bytes = QRV_TRY(read_file(path));
    auto sniffed = sniff(bytes);
    if (!sniffed)
        return fail("{} has no DICOM file header and does not begin with a readable data set element", shown);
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
        DcmInputBufferStream in;
        in.setBuffer(bytes.data(), static_cast<offile_off_t>(length));
        in.setEos();
        ds->transferInit();
        OFCondition c = ds->read(in, xfer, EGL_noChange, DCM_MaxReadLength);
        ds->transferEnd();
        if (c.bad()) return fail(Error(c.text()).context("read {} as a header-less data set ({})", shown, uid));
    }

    OFString sop_class, sop_instance;
    ds->findAndGetOFStringArray(DCM_SOPClassUID, sop_class);
    ds->findAndGetOFStringArray(DCM_SOPInstanceUID, sop_instance);
    DcmMetaInfo* meta = file->getMetaInfo();
    OFCondition c = meta ? meta->putAndInsertString(DCM_TransferSyntaxUID, uid.c_str()) : EC_IllegalCall;
    if (c.good()) c = meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sop_class.c_str());
    if (c.good()) c = meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop_instance.c_str());
    if (c.bad()) return fail(Error(c.text()).context("build a file meta table for {}", shown));
    return file;
}

Result<File> open_object(const fs::path& path, std::string_view kind) {
    return with_context(open(path), "open {} {}", kind, text::lossy_utf8(path));
}

}  // namespace qrv::dicomfile
