#include "export/anonymize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "export/anonymize_internal.hpp"
#include "export/file_copy_internal.hpp"
#include "study/loader.hpp"

namespace qrv::anonymize {

namespace fs = std::filesystem;

// Why a media directory (DICOMDIR) is left out.
constexpr std::string_view kMediaDirectory =
    "it is a media directory (DICOMDIR), whose records name the files by the names they had; it is neither "
    "copied nor rewritten, and it still holds the patients' names and IDs";

// How many files a note names before it gives the rest as a count.
constexpr std::size_t kNamedAtMost = 50;

// ---- rule table -------------------------------------------------------------------------------

std::vector<Rule> rules() {
    using A = RuleAction;
    return {
        {DCM_PatientName, "PatientName", Vr::PN, A::Alias, true},
        {DCM_PatientID, "PatientID", Vr::LO, A::Alias, true},
        {DCM_PatientBirthDate, "PatientBirthDate", Vr::DA, A::Blank, true},
        {DCM_PatientBirthTime, "PatientBirthTime", Vr::TM, A::Blank, true},
        {DCM_PatientSex, "PatientSex", Vr::CS, A::Blank, true},
        {DCM_PatientAge, "PatientAge", Vr::AS, A::Blank, true},
        {DCM_PatientWeight, "PatientWeight", Vr::DS, A::Blank, true},
        {DCM_PatientSize, "PatientSize", Vr::DS, A::Blank, true},
        {DCM_RETIRED_OtherPatientIDs, "OtherPatientIDs", Vr::LO, A::Blank, true},
        {DCM_PatientAddress, "PatientAddress", Vr::LO, A::Blank, true},
        {DCM_PatientTelephoneNumbers, "PatientTelephoneNumbers", Vr::SH, A::Blank, true},
        {DCM_PatientComments, "PatientComments", Vr::LT, A::Blank, true},
        {DCM_EthnicGroup, "EthnicGroup", Vr::SH, A::Blank, true},
        {DCM_StudyDate, "StudyDate", Vr::DA, A::FixedDate, true},
        {DCM_SeriesDate, "SeriesDate", Vr::DA, A::FixedDate, true},
        {DCM_AcquisitionDate, "AcquisitionDate", Vr::DA, A::FixedDate, true},
        {DCM_ContentDate, "ContentDate", Vr::DA, A::FixedDate, true},
        {DCM_StudyTime, "StudyTime", Vr::TM, A::FixedTime, true},
        {DCM_SeriesTime, "SeriesTime", Vr::TM, A::FixedTime, true},
        {DCM_AcquisitionTime, "AcquisitionTime", Vr::TM, A::FixedTime, true},
        {DCM_ContentTime, "ContentTime", Vr::TM, A::FixedTime, true},
        {DCM_AccessionNumber, "AccessionNumber", Vr::SH, A::Blank, true},
        {DCM_ReferringPhysicianName, "ReferringPhysicianName", Vr::PN, A::Blank, true},
        {DCM_PerformingPhysicianName, "PerformingPhysicianName", Vr::PN, A::Blank, true},
        {DCM_PhysiciansOfRecord, "PhysiciansOfRecord", Vr::PN, A::Blank, true},
        {DCM_OperatorsName, "OperatorsName", Vr::PN, A::Blank, true},
        {DCM_InstitutionName, "InstitutionName", Vr::LO, A::Blank, true},
        {DCM_InstitutionAddress, "InstitutionAddress", Vr::ST, A::Blank, true},
        {DCM_InstitutionalDepartmentName, "InstitutionalDepartmentName", Vr::LO, A::Blank, true},
        {DCM_StationName, "StationName", Vr::SH, A::Blank, true},
        {DCM_DeviceSerialNumber, "DeviceSerialNumber", Vr::LO, A::Blank, true},
        {DCM_StudyID, "StudyID", Vr::SH, A::FixedText, true, "1"},
        {DCM_StudyDescription, "StudyDescription", Vr::LO, A::Keep, false},
        {DCM_SeriesDescription, "SeriesDescription", Vr::LO, A::Keep, false},
        {DCM_Manufacturer, "Manufacturer", Vr::LO, A::Keep, false},
        {DCM_ManufacturerModelName, "ManufacturerModelName", Vr::LO, A::Keep, false},
    };
}

std::vector<std::pair<DcmTagKey, std::string>> identity_tags() {
    static const std::set<std::string_view> left_out{"StudyID",     "PatientSex",    "PatientAge",        "PatientSize",
                                                     "StationName", "PatientWeight", "DeviceSerialNumber"};
    std::vector<std::pair<DcmTagKey, std::string>> out;
    for (const Rule& r : rules()) {
        const bool kind =
            r.action == RuleAction::Alias || r.action == RuleAction::Blank || r.action == RuleAction::FixedText;
        if (kind && !left_out.contains(r.keyword)) out.emplace_back(r.tag, r.keyword);
    }
    return out;
}

// ---- alias ------------------------------------------------------------------------------------

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    std::uint64_t v0, v1, v2, v3;
    std::uint64_t tail = 0;
    std::size_t fed = 0;

    explicit Sip(const AliasKey& k)
        : v0(k.k0 ^ 0x736f6d6570736575ULL),
          v1(k.k1 ^ 0x646f72616e646f6dULL),
          v2(k.k0 ^ 0x6c7967656e657261ULL),
          v3(k.k1 ^ 0x7465646279746573ULL) {}
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void byte(std::uint8_t b) {
        tail |= std::uint64_t{b} << (8 * (fed % 8));
        ++fed;
        if (fed % 8 == 0) {
            v3 ^= tail;
            round();
            v0 ^= tail;
            tail = 0;
        }
    }
    void bytes(std::string_view s) {
        for (char c : s) byte(static_cast<std::uint8_t>(c));
    }
    void u64(std::uint64_t x) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    std::uint64_t finish() {
        const std::uint64_t b = tail | (std::uint64_t{fed & 0xff} << 56);
        v3 ^= b;
        round();
        v0 ^= b;
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::uint64_t siphash13(const AliasKey& key, std::string_view bytes) {
    Sip h(key);
    h.bytes(bytes);
    return h.finish();
}

std::optional<AliasKey> alias_key_from_hex(std::string_view text) {
    text = text::trim(text);
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
    auto half = [](std::string_view h) { return std::stoull(std::string(h), nullptr, 16); };
    return AliasKey{half(text.substr(0, 16)), half(text.substr(16))};
}

std::string alias_key_hex(const AliasKey& key) { return fmt::format("{:016x}{:016x}", key.k0, key.k1); }

std::string patient_alias(const std::vector<std::string>& ids, const AliasKey& key) {
    Sip h(key);
    for (const auto& id : ids) {
        h.bytes(id);
        h.byte(0xff);
    }
    return fmt::format("anon_{:06x}", h.finish() & 0xffffff);
}

bool looks_anonymized(std::string_view value) {
    value = text::trim(value);
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    value = text::trim(value);
    if (value.empty()) return true;
    return value.size() == 11 && value.starts_with("anon_") && std::all_of(value.begin() + 5, value.end(), is_hex);
}

// ---- walking data sets --------------------------------------------------------------------------

namespace {

std::string clean_uid(std::string_view v) {
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    return std::string(text::trim(v));
}

// A UID the anonymiser renews: any but the standard's own (under 1.2.840.10008).
bool renewable(std::string_view uid) { return !uid.empty() && !uid.starts_with("1.2.840.10008"); }

std::vector<std::string> split_values(const std::string& s) {
    std::vector<std::string> out;
    std::size_t b = 0;
    for (;;) {
        std::size_t e = s.find('\\', b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

std::string raw_text(DcmElement& el) {
    OFString v;
    if (el.getOFStringArray(v).bad()) return {};
    return std::string(v.c_str(), v.length());
}

// The children of an item (its elements) or of a sequence (its items), in order. Each is reached
// from the one before: the toolkit's getElement(i) and getItem(k) walk their lists from the start,
// which made every walk quadratic in the size of an item or a sequence.
template <class Child, class Container>
std::vector<Child*> children(Container& c) {
    std::vector<Child*> out;
    out.reserve(c.card());
    for (DcmObject* o = c.nextInContainer(nullptr); o != nullptr; o = c.nextInContainer(o))
        out.push_back(static_cast<Child*>(o));
    return out;
}

std::vector<DcmElement*> elements_in(DcmItem& ds) { return children<DcmElement>(ds); }
std::vector<DcmItem*> items_in(DcmSequenceOfItems& sq) { return children<DcmItem>(sq); }

// A walk's look at the cancel flag, once per batch of items, so a cancel stops a walk over a
// sequence of a million items within a moment.
struct Poll {
    const progress::Progress* progress = nullptr;
    std::size_t seen = 0;
    bool stop = false;
    bool tick() {
        if (stop) return true;
        if (progress != nullptr && (++seen % 1024) == 0 && progress->cancelled()) stop = true;
        return stop;
    }
};

void walk_stats_in(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count, Poll& poll) {
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->getTag().getGroup() % 2 == 1) ++private_count;
        if (el->ident() == EVR_SQ) {
            for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                if (poll.tick()) return;
                walk_stats_in(*it, uids, private_count, poll);
            }
        } else if (el->getTag().getEVR() == EVR_UI || el->ident() == EVR_UI) {
            for (const auto& v : split_values(raw_text(*el))) {
                std::string c = clean_uid(v);
                if (renewable(c)) uids.insert(std::move(c));
            }
        }
    }
}

}  // namespace

void walk_stats(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count) {
    Poll poll;
    walk_stats_in(ds, uids, private_count, poll);
}

// ---- scan -----------------------------------------------------------------------------------------

namespace {

struct FileScan {
    // Why the file was not read ("" when it was), and whether it was read and is not DICOM.
    std::string unread;
    bool not_dicom = false;
    std::string modality;
    FileHead head;
    dicomfile::File kept;  // the whole data set, kept for the writer
    std::optional<journal::Done> stamp;
    std::vector<std::pair<std::size_t, std::string>> values;  // rule index, value text
    std::unordered_set<std::string> uids;
    std::size_t private_count = 0;
    // Why its pixel data cannot be what its header declares (the file ends first); "" when whole.
    std::string cut_short;
};

std::string value_text(DcmItem& ds, const DcmTagKey& tag, bool& present) {
    DcmElement* el = nullptr;
    present = ds.findAndGetElement(tag, el, OFFalse).good() && el != nullptr;
    if (!present || !el->isLeaf() || el->ident() == EVR_SQ || el->ident() == EVR_pixelSQ) return {};
    return std::string(text::trim(raw_text(*el)));
}

FileHead head_of(DcmItem& ds) {
    return {elements::str_of(ds, DCM_Modality).value_or(""), elements::str_of(ds, DCM_SeriesInstanceUID).value_or(""),
            elements::i32_of(ds, DCM_SeriesNumber), elements::i32_of(ds, DCM_InstanceNumber)};
}

// The system's reason for an errno, starting in lower case.
std::string reason_of(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// Why a listed file cannot be read: it vanished, it is unreadable (with the system's reason), or
// nothing when it opens.
std::optional<std::string> open_refusal(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int err = errno;
    if (err == ENOENT) return std::string("it vanished before it was read");
    return fmt::format("it is unreadable ({})", reason_of(err));
}

// Whether a file begins as a Part-10 file does (128 bytes, then "DICM").
bool has_dicom_header(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char head[132];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 128, "DICM", 4) == 0;
}

// Why a file that begins as a Part-10 file could not be read: the reader's own sentence (a limit
// it passes, a damage it names), or, where the toolkit only reports its stream's state, that the
// file is damaged and ends inside its elements.
std::string damaged_text(const fs::path& p, const Error& e) {
    const std::string chain = e.chain();
    // The reader's check of the file's structure names the damage (a cut, a length past the end).
    if (chain.find("the file is truncated at byte") != std::string::npos ||
        chain.find("the file is damaged") != std::string::npos)
        return fmt::format("it is damaged: {}", e.root());
    const bool stream_state = chain.find("I/O suspension or premature end of stream") != std::string::npos ||
                              chain.find("Invalid stream") != std::string::npos;
    if (!stream_state) return fmt::format("it could not be read as DICOM ({})", chain);
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? std::string(
                    "it is damaged: it ends inside its elements (cut short, or a length that runs past "
                    "its end)")
              : fmt::format(
                    "it is damaged: its {} bytes end inside its elements (cut short, or a length that runs "
                    "past its end)",
                    size);
}

// Native pixel data longer than its image's rows × columns × samples × frames × bits need (the
// padding a whole read lets through) is cut to that length, rounded up to even: bytes past the
// image are never checked, so they are not copied into a de-identified file. Whether it was cut.
bool trim_pixel_padding(DcmDataset& ds, const std::string& ts) {
    if (DcmXfer(ts.c_str()).isEncapsulated()) return false;
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr) return false;
    const auto num = [&](const DcmTagKey& t, long fallback) {
        long v = fallback;
        if (auto text = elements::str_of(ds, t)) v = std::strtol(text->c_str(), nullptr, 10);
        Uint16 u = 0;
        if (ds.findAndGetUint16(t, u).good()) v = u;
        return v;
    };
    const long rows = num(DCM_Rows, 0), cols = num(DCM_Columns, 0), bits = num(DCM_BitsAllocated, 0);
    const long samples = std::max(1L, num(DCM_SamplesPerPixel, 1)), frames = std::max(1L, num(DCM_NumberOfFrames, 1));
    if (rows <= 0 || cols <= 0 || bits <= 0) return false;
    std::uint64_t need =
        (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(samples) *
             static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(bits) +
         7) /
        8;
    need += need % 2;
    if (el->getLength() <= need) return false;
    Uint8* data = nullptr;
    if (el->getUint8Array(data).bad() || data == nullptr) return false;
    const std::vector<Uint8> kept(data, data + need);
    return el->putUint8Array(kept.data(), static_cast<unsigned long>(need)).good();
}

// Why a whole read of a file refuses what a read of its header passed (pixel data longer than its
// image needs, a deflated data set that inflates past its bound): the reader's damage as
// damaged_text names it, any other refusal as a reason the file cannot be copied.
std::string refused_text(const fs::path& p, const Error& e) {
    std::string text = damaged_text(p, e);
    if (text.starts_with("it is damaged")) return text;
    return fmt::format("it cannot be copied: {}", e.root());
}

// The regular files below the root whose real location is inside it, and the sentences that name
// the folders whose files could not be listed and the entries never opened (special files, links
// that lead nowhere).
struct Listing {
    std::vector<fs::path> files;
    std::size_t outside = 0;
    std::vector<std::string> locked;
};

Listing list_inside(const fs::path& root, const fs::path& canon_root) {
    Listing out;
    auto entries = dirwalk::walk(root);
    if (!entries) return out;
    for (auto& e : *entries) {
        if (e.type == dirwalk::FileType::Directory) {
            // The walk passes over folders it cannot list; they are named, not lost unseen.
            if (DIR* d = ::opendir(e.path.c_str())) {
                ::closedir(d);
            } else {
                const int err = errno;
                out.locked.push_back(fmt::format("folder {} could not be read ({}) - its files were left out",
                                                 text::lossy_utf8(e.path.lexically_relative(root)), reason_of(err)));
            }
            continue;
        }
        if (e.type != dirwalk::FileType::Regular) {
            // Special files and links that lead nowhere are never opened: named with what they are.
            if (auto why = dirwalk::not_read(e, root))
                out.locked.push_back(
                    fmt::format("{} was left out: it is {}", text::lossy_utf8(e.path.lexically_relative(root)), *why));
            continue;
        }
        std::error_code ec;
        const fs::path real = fs::canonical(e.path, ec);
        if (ec) continue;
        if (!file_copy::inside(real, canon_root)) {
            ++out.outside;
            continue;
        }
        out.files.push_back(std::move(e.path));
    }
    return out;
}

}  // namespace

struct Kept {
    std::mutex mutex;
    std::vector<dicomfile::File> files;                // one per scanned file; empty where not kept
    std::vector<std::optional<journal::Done>> stamps;  // its size and modification time when read
};

namespace {

// The memory the kept data sets may take, shared by the scan's workers.
struct KeepBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};
    bool take(std::size_t n) {
        for (std::size_t u = used.load(); u <= limit && n <= limit - u;)
            if (used.compare_exchange_weak(u, u + n)) return true;
        return false;
    }
    void give(std::size_t n) { used -= n; }
};

// What the toolkit takes in memory for an item and its few elements, beyond their values.
constexpr std::size_t kItemBytes = 1024;

// The bytes a scan may keep: as asked, but at most an eighth of an address-space limit.
std::size_t keep_limit(std::size_t asked) {
    rlimit lim{};
    if (asked == 0 || ::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return asked;
    return std::min(asked, static_cast<std::size_t>(lim.rlim_cur / 8));
}

}  // namespace

Result<ScanResult> scan(const fs::path& root, progress::Progress& progress, const AliasKey& key,
                        std::size_t keep_bytes) {
    dcmtk_setup::ensure();
    progress.set("Scanning folder");
    const std::string shown = text::lossy_utf8(root);
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return fail("No files found in {}", shown);
    // An in-place run cut short is completed or rolled back before the folder is read.
    QRV_TRY(std::vector<std::string> recovered, recover(root));
    Listing listing = list_inside(root, canon_root);
    if (listing.files.empty()) {
        if (!listing.locked.empty()) return fail("No files found in {}: {}", shown, fmt::join(listing.locked, "; "));
        return fail("No files found in {}", shown);
    }

    const auto table = rules();
    KeepBudget budget{keep_limit(keep_bytes)};
    progress::ItemCount read(progress, "Reading headers", listing.files.size(), 64);
    auto scans = par::map(listing.files, [&](const fs::path& p) -> std::optional<FileScan> {
        read.done();
        if (progress.cancelled()) return std::nullopt;  // asked to stop: no further file is read
        FileScan fsn;
        if (auto why = open_refusal(p)) {
            fsn.unread = std::move(*why);
            return fsn;
        }
        if (auto r = dicomfile::require_regular(p); !r) {
            fsn.unread = fmt::format("it could not be read ({})", r.error().chain());
            return fsn;
        }
        // A file kept for the writer is read whole, while the budget lasts; any other only up to
        // its pixel data.
        std::optional<journal::Done> stamp;
        std::size_t reserved = 0;
        Result<dicomfile::File> file = fail("not read");
        if (keep_bytes > 0) {
            stamp = journal::stat_of(p);
            if (stamp && budget.take(stamp->size)) {
                reserved = stamp->size;
                file = dicomfile::open(p, std::nullopt, &progress);
                if (!file) {
                    budget.give(reserved);
                    reserved = 0;
                }
            }
        }
        if (!file && !progress.cancelled()) file = dicomfile::open(p, DCM_PixelData, &progress);
        if (progress.cancelled()) return std::nullopt;
        if (!file) {
            if (has_dicom_header(p))
                fsn.unread = damaged_text(p, file.error());
            else if (!fs::exists(p))
                fsn.unread = "it vanished before it was read";
            else
                fsn.not_dicom = true;
            return fsn;
        }
        DcmDataset& ds = *(*file)->getDataset();
        // A media directory lists the files by their names, which the copies do not keep: it is
        // neither copied nor rewritten, and it still names the patients.
        {
            OFString media;
            if (((*file)->getMetaInfo() != nullptr &&
                 (*file)->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, media).good() &&
                 media == UID_MediaStorageDirectoryStorage) ||
                ds.tagExists(DCM_DirectoryRecordSequence)) {
                fsn.unread = std::string(kMediaDirectory);
                return fsn;
            }
        }
        if (auto why = loader::pixels_cut_short(p)) fsn.cut_short = std::move(*why);
        // A file read only up to its pixel data is judged as the copy's whole read will judge it,
        // so that what the copy would refuse is left out here, named with why (a slice cut short
        // in its pixels is named so already).
        if (reserved == 0 && fsn.cut_short.empty())
            if (auto whole = dicomfile::check_structure(p); !whole) {
                fsn.unread = refused_text(p, whole.error());
                return fsn;
            }
        Poll poll{&progress};
        walk_stats_in(ds, fsn.uids, fsn.private_count, poll);
        if (poll.stop) {
            budget.give(reserved);
            return std::nullopt;
        }
        fsn.head = head_of(ds);
        fsn.modality = fsn.head.modality.empty() ? "?" : fsn.head.modality;
        for (std::size_t r = 0; r < table.size(); ++r) {
            bool present = false;
            std::string v = value_text(ds, table[r].tag, present);
            if (present) fsn.values.emplace_back(r, std::move(v));
        }
        if (reserved > 0) {
            if (budget.take(poll.seen * kItemBytes)) {
                fsn.kept = std::move(*file);
                fsn.stamp = std::move(stamp);
            } else {
                budget.give(reserved);
            }
        }
        return fsn;
    });

    ScanResult out;
    out.root = root;
    if (keep_bytes > 0) out.kept = std::make_shared<Kept>();
    std::size_t non_dicom = 0;
    std::vector<std::set<std::string>> values(table.size());
    std::vector<std::size_t> file_counts(table.size(), 0);
    std::unordered_set<std::string> uids;
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "the scan was cancelled");
    std::vector<std::string> unread;
    std::vector<std::string> non_dicom_names;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        auto& s = scans[i];
        if (!s) continue;
        const std::string rel = text::lossy_utf8(listing.files[i].lexically_relative(root));
        if (s->not_dicom) {
            ++non_dicom;
            if (non_dicom_names.size() < kNamedAtMost) non_dicom_names.push_back(rel);
            continue;
        }
        if (!s->unread.empty()) {
            unread.push_back(fmt::format("{} was left out: {}", rel, s->unread));
            if (s->unread.starts_with("it is damaged") || s->unread.starts_with("it cannot be copied") ||
                s->unread == kMediaDirectory)
                out.unreadable.push_back(fmt::format("{} ({})", rel, s->unread));
            if (s->unread == kMediaDirectory) out.media.push_back(listing.files[i]);
            continue;
        }
        if (!s->cut_short.empty())
            unread.push_back(fmt::format("{} cannot be de-identified as it is: {}", rel, s->cut_short));
        out.files.push_back(listing.files[i]);
        out.heads.push_back(std::move(s->head));
        if (out.kept) {
            out.kept->files.push_back(std::move(s->kept));
            out.kept->stamps.push_back(std::move(s->stamp));
        }
        ++out.modalities[s->modality];
        for (auto& [r, v] : s->values) {
            values[r].insert(std::move(v));
            ++file_counts[r];
        }
        uids.merge(s->uids);
        out.private_count += s->private_count;
    }
    if (out.files.empty()) {
        std::vector<std::string> why = listing.locked;
        why.insert(why.end(), unread.begin(), unread.end());
        if (!why.empty()) return fail("No DICOM files found in {}: {}", shown, fmt::join(why, "; "));
        return fail("No DICOM files found in {}", shown);
    }

    // Patient identifiers: the distinct IDs, else the distinct names (sets are already sorted).
    std::vector<std::string> ids;
    if (file_counts[1] > 0)
        ids.assign(values[1].begin(), values[1].end());
    else if (file_counts[0] > 0)
        ids.assign(values[0].begin(), values[0].end());
    const std::string alias = patient_alias(ids, key);

    if (non_dicom > 0)
        out.notes.push_back(fmt::format(
            "{} non-DICOM file(s) will be left untouched: {}{}", non_dicom, fmt::join(non_dicom_names, ", "),
            non_dicom > non_dicom_names.size() ? fmt::format(" and {} more", non_dicom - non_dicom_names.size())
                                               : std::string()));
    out.alias = alias;
    out.key = key;
    out.several_patients = ids.size() > 1;
    if (ids.size() > 1)
        out.notes.push_back(
            fmt::format("{} distinct patients in this folder - each receives an alias of its own, as a folder of "
                        "its own would give it, unless the PatientName/PatientID replacements are edited",
                        ids.size()));
    out.notes.insert(out.notes.begin(), recovered.begin(), recovered.end());
    if (auto j = journal::read(journal::path_for(canon_root)); j && *j && (*j)->state == journal::State::Finished) {
        std::size_t known = 0;
        for (const auto& d : (*j)->done)
            if (auto now = journal::stat_of(d.path); now && now->size == d.size && now->mtime_ns == d.mtime_ns) ++known;
        if (known > 0)
            out.notes.push_back(
                fmt::format("{} file(s) were de-identified in place by an earlier run (as its journal "
                            "records) and are not de-identified again in place",
                            known));
    }
    for (auto& l : listing.locked) out.notes.push_back(std::move(l));
    for (auto& u : unread) out.notes.push_back(std::move(u));
    if (listing.outside > 0)
        out.notes.push_back(fmt::format("{} file(s) reached through links that lead outside the folder were left out",
                                        listing.outside));

    for (std::size_t r = 0; r < table.size(); ++r) {
        if (file_counts[r] == 0) continue;
        const Rule& rule = table[r];
        TagFinding f;
        f.tag = rule.tag;
        f.keyword = rule.keyword;
        f.vr = rule.vr;
        f.file_count = file_counts[r];
        f.value_count = values[r].size();
        f.values.assign(values[r].begin(), values[r].end());
        f.examples.assign(f.values.begin(),
                          f.values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, f.values.size())));
        switch (rule.action) {
            case RuleAction::Alias: f.suggested = alias; break;
            case RuleAction::FixedDate: f.suggested = "20000101"; break;
            case RuleAction::FixedTime: f.suggested = "000000"; break;
            case RuleAction::Blank: break;
            case RuleAction::FixedText: f.suggested = rule.text; break;
            case RuleAction::Keep: f.suggested = f.examples.front(); break;
        }
        f.replacement = f.suggested;
        f.apply = rule.on_by_default;
        out.findings.push_back(std::move(f));
    }
    out.uid_count = uids.size();
    out.uids.assign(uids.begin(), uids.end());
    std::sort(out.uids.begin(), out.uids.end());
    progress.report("done", 1.0f);
    return out;
}

std::vector<Replacement> rows_of(const ScanResult& scan) {
    std::vector<Replacement> rows;
    for (const auto& f : scan.findings)
        if (f.apply) rows.push_back({f.tag, f.vr, std::string(text::trim(f.replacement))});
    return rows;
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

bool numeric_vr(DcmEVR vr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_DS:
        case EVR_IS:
        case EVR_FD:
        case EVR_FL:
        case EVR_SL:
        case EVR_SS:
        case EVR_UL:
        case EVR_US: return true;
        default: return false;
    }
#pragma GCC diagnostic pop
}

// The private creator of each block of the item: (group << 8 | block) -> creator, trimmed.
std::map<std::uint32_t, std::string> private_creators(DcmItem& ds) {
    std::map<std::uint32_t, std::string> out;
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 1 && t.getElement() >= 0x10 && t.getElement() <= 0xFF)
            out[(std::uint32_t{t.getGroup()} << 8) | t.getElement()] = std::string(text::trim(raw_text(*el)));
    }
    return out;
}

bool safe_private_element(const std::map<std::uint32_t, std::string>& creators, DcmElement& el) {
    const DcmTag& t = el.getTag();
    if (t.getElement() < 0x1000 || !numeric_vr(el.ident())) return false;
    const auto c = creators.find((std::uint32_t{t.getGroup()} << 8) | (t.getElement() >> 8));
    if (c == creators.end()) return false;
    return std::any_of(safe_private().begin(), safe_private().end(), [&](const SafePrivate& p) {
        return p.group == t.getGroup() && p.element == (t.getElement() & 0xFF) && c->second == p.creator;
    });
}

// Removes the private elements of one item (not of its sequences' items) but those on the safe
// list, and the creators of blocks left empty; how many were kept.
std::size_t strip_private(DcmItem& ds) {
    const auto creators = private_creators(ds);
    std::set<std::uint32_t> used;
    std::size_t kept = 0;
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 0 || (t.getElement() >= 0x10 && t.getElement() <= 0xFF)) continue;
        if (safe_private_element(creators, *el)) {
            used.insert((std::uint32_t{t.getGroup()} << 8) | (t.getElement() >> 8));
            ++kept;
        } else {
            delete ds.remove(el);
        }
    }
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 0 || t.getElement() < 0x10 || t.getElement() > 0xFF) continue;
        if (!used.contains((std::uint32_t{t.getGroup()} << 8) | t.getElement())) delete ds.remove(el);
    }
    return kept;
}

// Where `unmapped` is given, it is set when a renewable UID is not in the map (and stays as it is).
void transform_in(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map, Poll& poll,
                  bool* unmapped = nullptr, std::size_t* private_kept = nullptr) {
    if (remove_private) {
        const std::size_t kept = strip_private(ds);
        if (private_kept != nullptr) *private_kept += kept;
    }
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->ident() == EVR_SQ) {
            for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                if (poll.tick()) return;
                transform_in(*it, remove_private, remap_uids, map, poll, unmapped, private_kept);
            }
        } else if (remap_uids && el->ident() == EVR_UI) {
            auto parts = split_values(raw_text(*el));
            bool hit = false;
            for (auto& p : parts) {
                p = clean_uid(p);
                if (auto f = map.find(p); f != map.end()) {
                    p = f->second;
                    hit = true;
                } else if (unmapped != nullptr && renewable(p)) {
                    *unmapped = true;
                }
            }
            if (!hit) continue;
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\\" : "") + parts[i];
            el->putString(joined.c_str());
        }
    }
}

// The runs of six or more digits of the identifiers.
std::vector<std::string> digit_runs(const std::vector<std::string>& identifiers) {
    std::vector<std::string> runs;
    for (const auto& id : identifiers) {
        std::string run;
        for (char c : id + " ") {
            if (c >= '0' && c <= '9') {
                run += c;
                continue;
            }
            if (run.size() >= 6 && std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(run);
            run.clear();
        }
    }
    return runs;
}

bool holds_run(std::string_view uid, const std::vector<std::string>& runs) {
    return std::any_of(runs.begin(), runs.end(),
                       [&](const std::string& r) { return uid.find(r) != std::string_view::npos; });
}

}  // namespace

void transform(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map) {
    Poll poll;
    transform_in(ds, remove_private, remap_uids, map, poll);
}

const std::vector<SafePrivate>& safe_private() {
    static const std::vector<SafePrivate> list{
        {"SIEMENS MR HEADER", 0x0019, 0x0C, "diffusion b-value"},
        {"SIEMENS MR HEADER", 0x0019, 0x0E, "diffusion gradient direction"},
        {"GEMS_PARM_01", 0x0043, 0x39, "diffusion b-value"},
        {"Philips MR Imaging DD 001", 0x2005, 0x0D, "scale intercept"},
        {"Philips MR Imaging DD 001", 0x2005, 0x0E, "scale slope"},
    };
    return list;
}

bool uid_embeds(std::string_view uid, const std::vector<std::string>& identifiers) {
    return renewable(uid) && holds_run(uid, digit_runs(identifiers));
}

namespace {

std::uint64_t seed_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0x5DEECE66DULL;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A new UID for `old`: SipHash-1-3 under `key` of the seed, the old UID and the counter. Under a
// site's own key with a fixed seed the same old UID is renewed alike by every run that holds the key.
std::string derive_uid(const AliasKey& key, std::uint64_t seed, const std::string& old, std::uint64_t n) {
    auto h = [&](std::uint64_t k) {
        Sip s(key);
        s.u64(k);
        s.bytes(old);
        s.byte(0xff);
        s.u64(n);
        return s.finish();
    };
    const std::uint64_t a = h(seed);
    const std::uint64_t b = h(seed ^ 0x9E3779B97F4A7C15ULL) % 10000000000000000000ULL;
    return fmt::format("2.25.{}{:019}", a, b);
}

// Attributes of the rule table that the profile removes outright: a row that blanks one removes
// it instead of leaving it present and empty.
bool removed_when_blank(const DcmTagKey& t) {
    static const std::set<DcmTagKey> removed{
        DCM_RETIRED_OtherPatientIDs, DCM_PatientAddress, DCM_PatientTelephoneNumbers,
        DCM_PatientComments,         DCM_EthnicGroup,    DCM_InstitutionAddress};
    return removed.contains(t);
}

void put_row(DcmItem& item, const Replacement& r) {
    if (r.text.empty() && removed_when_blank(r.tag))
        (void)item.findAndDeleteElement(r.tag, OFFalse, OFFalse);
    else
        dicom_export::put_str(item, r.tag, r.vr, r.text);
}

// Replaces each row's element wherever it already occurs inside sequence items, at any depth, so
// that no identifying value survives in a nested item (a referenced patient, a request
// attribute); one walk for all the rows.
void put_nested(DcmItem& ds, const std::map<DcmTagKey, const Replacement*>& rows, Poll& poll) {
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->ident() != EVR_SQ) continue;
        for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
            if (poll.tick()) return;
            std::vector<const Replacement*> hits;
            for (DcmElement* inner : elements_in(*it))
                if (auto f = rows.find(inner->getTag()); f != rows.end()) hits.push_back(f->second);
            for (const Replacement* r : hits) put_row(*it, *r);
            put_nested(*it, rows, poll);
        }
    }
}

// The rows: each top-level element is replaced or added (put_str stores exactly this text; ""
// keeps it present with an empty value), and copies of it inside sequence items are replaced too.
void put_rows(DcmDataset& ds, const std::vector<Replacement>& rows, Poll& poll) {
    std::map<DcmTagKey, const Replacement*> by_tag;
    for (const auto& r : rows) {
        put_row(ds, r);
        by_tag[r.tag] = &r;  // of two rows of one tag, the later one stands, as at the top level
    }
    put_nested(ds, by_tag, poll);
}

}  // namespace

// ---- the basic confidentiality profile ----------------------------------------------------------

namespace {

const Rule* rule_of(const DcmTagKey& t) {
    static const std::vector<Rule> table = rules();
    for (const Rule& r : table)
        if (r.tag == t) return &r;
    return nullptr;
}

}  // namespace

const std::map<DcmTagKey, ProfileAction>& profile_table() {
    using P = ProfileAction;
    // Identifiers, free text and labels the basic profile removes or replaces, for the kinds of
    // object the program reads (images, RT objects, segmentations, registrations). Names, dates
    // and times are caught by their value representation wherever they stand; UIDs are renewed
    // through the UID map.
    static const std::map<DcmTagKey, P> table{
        {DCM_InstitutionCodeSequence, P::Remove},
        {DCM_ReferringPhysicianAddress, P::Remove},
        {DCM_ReferringPhysicianTelephoneNumbers, P::Remove},
        {DCM_ReferringPhysicianIdentificationSequence, P::Remove},
        {DCM_TimezoneOffsetFromUTC, P::Remove},
        {DCM_PhysiciansOfRecordIdentificationSequence, P::Remove},
        {DCM_PerformingPhysicianIdentificationSequence, P::Remove},
        {DCM_PhysiciansReadingStudyIdentificationSequence, P::Remove},
        {DCM_OperatorIdentificationSequence, P::Remove},
        {DCM_AdmittingDiagnosesDescription, P::Remove},
        {DCM_AdmittingDiagnosesCodeSequence, P::Remove},
        {DCM_ReferencedStudySequence, P::Remove},
        {DCM_ReferencedPatientSequence, P::Remove},
        {DCM_DerivationDescription, P::Remove},
        {DCM_RETIRED_IdentifyingComments, P::Remove},
        {DCM_IssuerOfPatientID, P::Remove},
        {DCM_IssuerOfPatientIDQualifiersSequence, P::Remove},
        {DCM_PatientInsurancePlanCodeSequence, P::Remove},
        {DCM_PatientPrimaryLanguageCodeSequence, P::Remove},
        {DCM_OtherPatientIDsSequence, P::Remove},
        {DCM_OtherPatientNames, P::Remove},
        {DCM_PatientBirthName, P::Remove},
        {DCM_RETIRED_MedicalRecordLocator, P::Remove},
        {DCM_PatientMotherBirthName, P::Remove},
        {DCM_MilitaryRank, P::Remove},
        {DCM_BranchOfService, P::Remove},
        {DCM_RETIRED_InsurancePlanIdentification, P::Remove},
        {DCM_CountryOfResidence, P::Remove},
        {DCM_RegionOfResidence, P::Remove},
        {DCM_MedicalAlerts, P::Remove},
        {DCM_Allergies, P::Remove},
        {DCM_Occupation, P::Remove},
        {DCM_AdditionalPatientHistory, P::Remove},
        {DCM_PregnancyStatus, P::Remove},
        {DCM_PatientReligiousPreference, P::Remove},
        {DCM_PatientSexNeutered, P::Remove},
        {DCM_ResponsibleOrganization, P::Remove},
        {DCM_ProtocolName, P::Remove},
        {DCM_RETIRED_AcquisitionComments, P::Remove},
        {DCM_AcquisitionDeviceProcessingDescription, P::Remove},
        {DCM_AcquisitionProtocolDescription, P::Remove},
        {DCM_DetectorID, P::Dummy},
        {DCM_PlateID, P::Remove},
        {DCM_GantryID, P::Remove},
        {DCM_GeneratorID, P::Remove},
        {DCM_ImageComments, P::Remove},
        {DCM_FrameComments, P::Remove},
        {DCM_AdmissionID, P::Remove},
        {DCM_CurrentPatientLocation, P::Remove},
        {DCM_PatientState, P::Remove},
        {DCM_RequestedProcedureDescription, P::Remove},
        {DCM_RequestedProcedureID, P::Remove},
        {DCM_ScheduledProcedureStepDescription, P::Remove},
        {DCM_ScheduledProcedureStepID, P::Remove},
        {DCM_PerformedProcedureStepID, P::Remove},
        {DCM_PerformedProcedureStepDescription, P::Remove},
        {DCM_PerformedStationName, P::Remove},
        {DCM_PerformedLocation, P::Remove},
        {DCM_CommentsOnThePerformedProcedureStep, P::Remove},
        {DCM_RequestAttributesSequence, P::Remove},
        {DCM_ContentSequence, P::Remove},
        {DCM_VerifyingOrganization, P::Remove},
        {DCM_OriginalAttributesSequence, P::Remove},
        {DCM_StructureSetLabel, P::Dummy},
        {DCM_StructureSetName, P::Remove},
        {DCM_StructureSetDescription, P::Remove},
        {DCM_ROIDescription, P::Remove},
        {DCM_ROIGenerationDescription, P::Remove},
        {DCM_ROIObservationLabel, P::Remove},
        {DCM_ROIObservationDescription, P::Remove},
        {DCM_RTPlanLabel, P::Dummy},
        {DCM_RTPlanName, P::Remove},
        {DCM_RTPlanDescription, P::Remove},
        {DCM_PrescriptionDescription, P::Remove},
        {DCM_DoseReferenceDescription, P::Remove},
        {DCM_FractionGroupDescription, P::Remove},
        {DCM_BeamDescription, P::Remove},
        {DCM_ContentLabel, P::Dummy},
        {DCM_ContentDescription, P::Empty},
    };
    return table;
}

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The character set a data set writes its texts in, as its Specific Character Set declares: texts
// are read into UTF-8 from it and written back in it, so a name is found whatever set it was
// written in and a text that loses it keeps its bytes' meaning. Where nothing is declared (the
// default repertoire, which real files often overstep), a text is taken as UTF-8 when it is valid
// UTF-8 and as Latin-1 otherwise.
class TextCodec {
public:
    TextCodec() = default;
    explicit TextCodec(std::string declared) : declared_(std::move(declared)) {
        if (declared_ == "ISO_IR 6") declared_.clear();
    }
    // The declaration an item makes of its own, if any.
    static std::optional<TextCodec> declared_in(DcmItem& item) {
        OFString v;
        if (item.findAndGetOFStringArray(DCM_SpecificCharacterSet, v, OFFalse).bad() || v.empty()) return std::nullopt;
        return TextCodec(std::string(text::trim(std::string_view(v.c_str(), v.length()))));
    }
    // The codec of a data set: its declaration, else the default repertoire.
    static TextCodec of(DcmItem& ds) { return declared_in(ds).value_or(TextCodec()); }

    // The text in UTF-8, and whether it was taken as Latin-1 for want of a declaration.
    std::pair<std::string, bool> decode(std::string_view raw, bool multi_valued) const {
        if (is_ascii(raw)) return {std::string(raw), false};
        if (declared_ == "ISO_IR 192") return {text::lossy_utf8(raw), false};
        if (!declared_.empty()) {
            if (!to_utf8_) {
                to_utf8_ = std::make_unique<DcmSpecificCharacterSet>();
                if (to_utf8_->selectCharacterSet(declared_.c_str()).bad()) to_utf8_.reset();
            }
            OFString out;
            if (to_utf8_ &&
                to_utf8_->convertString(OFString(raw.data(), raw.size()), out, multi_valued ? "\\" : "").good())
                return {std::string(out.c_str(), out.length()), false};
        }
        if (text::lossy_utf8(raw) == raw) return {std::string(raw), false};
        std::string out;
        for (char c : raw) text::append_utf8(out, static_cast<unsigned char>(c));
        return {std::move(out), true};
    }
    // The UTF-8 text in the declared set (in Latin-1 again for a text read as Latin-1); nothing
    // when it cannot be written in it.
    std::optional<std::string> encode(std::string_view utf8, bool was_latin1) const {
        if (is_ascii(utf8) || declared_ == "ISO_IR 192") return std::string(utf8);
        if (declared_.empty()) {
            if (!was_latin1) return std::string(utf8);
            std::string out;
            for (std::size_t i = 0; i < utf8.size();) {
                const char32_t c = text::next_utf8(utf8, i);
                if (c > 0xff) return std::nullopt;
                out += static_cast<char>(c);
            }
            return out;
        }
        // A set switched by escape sequences cannot be written to: such a text is given no value.
        if (declared_.find('\\') != std::string::npos) return std::nullopt;
        if (!from_utf8_) {
            from_utf8_ = std::make_unique<DcmSpecificCharacterSet>();
            if (from_utf8_->selectCharacterSet("ISO_IR 192", declared_.c_str()).bad()) from_utf8_.reset();
        }
        OFString out;
        if (!from_utf8_ || from_utf8_->convertString(OFString(utf8.data(), utf8.size()), out).bad())
            return std::nullopt;
        return std::string(out.c_str(), out.length());
    }

private:
    std::string declared_;
    mutable std::unique_ptr<DcmSpecificCharacterSet> to_utf8_, from_utf8_;
};

// The text in normalisation form KC (see text::nfkc), with ASCII as it stands.
std::string nfkc(std::string_view utf8) { return is_ascii(utf8) ? std::string(utf8) : text::nfkc(utf8); }

// The folded spellings of name parts and identifiers (of two characters or more), each read by
// `codec` (the data set's own values) or as UTF-8, else Latin-1 (values from elsewhere).
std::vector<std::string> keys_of(const std::vector<std::string>& words, const TextCodec& codec = TextCodec()) {
    std::vector<std::string> keys;
    for (const auto& raw : words) {
        const std::string w = nfkc(codec.decode(raw, true).first);
        const std::string f = text::fold(w);
        std::size_t points = 0;
        for (std::size_t i = 0; i < f.size() && points < 2; ++points) (void)text::next_utf8(f, i);
        if (points < 2) continue;
        for (auto& k : text::spellings(w))
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
    return keys;
}

// The text (as the element holds it) with the keys' whole words taken out, written back in its
// character set; a text that lost a word and cannot be written in it is given no value.
std::string scrub_keys(std::string_view raw, const std::vector<std::string>& keys, const TextCodec& codec = TextCodec(),
                       bool multi_valued = true) {
    if (keys.empty() || raw.empty()) return std::string(raw);
    const auto [utf8, latin] = codec.decode(raw, multi_valued);
    // Compared in compatibility form: a name written in full-width letters is the name.
    const std::string nfc = nfkc(utf8);
    const auto hits = text::find_words(nfc, keys);
    if (hits.empty()) return std::string(raw);
    std::string out;
    std::size_t at = 0;
    for (const auto& [b, e] : hits) {
        out.append(nfc, at, b - at);
        at = e;
    }
    out.append(nfc, at, std::string::npos);
    // Runs of blanks left behind become one blank; a bracket or separator left alone at an end goes.
    std::string kept;
    for (char c : out) {
        if (c == ' ' && (kept.empty() || kept.back() == ' ')) continue;
        kept += c;
    }
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return codec.encode(kept, latin).value_or(std::string());
}

}  // namespace

std::string text_in(DcmItem& ds, std::string_view raw) { return TextCodec::of(ds).decode(raw, true).first; }

std::string scrub_words(std::string_view text, const std::vector<std::string>& words) {
    return scrub_keys(text, keys_of(words));
}

namespace {

// The dummy a Dummy action writes, by value representation.
const char* dummy_of(DcmEVR vr) {
    // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_DA: return "20000101";
        case EVR_TM: return "000000";
        case EVR_DT: return "20000101000000";
        case EVR_IS:
        case EVR_DS: return "0";
        default: return "ANONYMIZED";
    }
#pragma GCC diagnostic pop
}

struct ProfileRun {
    std::vector<std::string> keys;  // the folded spellings of the patient's name parts and IDs
    std::set<DcmTagKey> row_tags;
    bool scrub_descriptions = true;
};

void profile_item(DcmItem& ds, const ProfileRun& run, int depth, Poll& poll, const TextCodec& outer) {
    const auto& table = profile_table();
    // An item inside a sequence may declare a set of its own.
    std::optional<TextCodec> own = depth == 0 ? std::nullopt : TextCodec::declared_in(ds);
    const TextCodec& codec = own ? *own : outer;
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        const DcmTagKey t = el->getTag();
        if (const Rule* rule = rule_of(t)) {
            // One the profile removes goes unless a row gives it a value.
            if (removed_when_blank(t) && !run.row_tags.contains(t)) {
                delete ds.remove(el);
                continue;
            }
            // The rows decide these; a description the caller keeps loses the patient's names.
            if (run.scrub_descriptions && (t == DCM_StudyDescription || t == DCM_SeriesDescription)) {
                const std::string v = raw_text(*el);
                const std::string c = scrub_keys(v, run.keys, codec);
                if (c != v) el->putString(c.c_str());
            }
            // Inside sequence items, where the scan (which reads the top level) did not show
            // them, attributes without a row get the rule's own replacement.
            if (depth > 0 && !run.row_tags.contains(t)) {
                switch (rule->action) {
                    case RuleAction::Alias:
                    case RuleAction::Blank: el->putString(""); break;
                    case RuleAction::FixedDate: el->putString("20000101"); break;
                    case RuleAction::FixedTime: el->putString("000000"); break;
                    case RuleAction::FixedText: el->putString(rule->text); break;
                    case RuleAction::Keep: break;
                }
            }
            continue;
        }
        if (auto f = table.find(t); f != table.end()) {
            switch (f->second) {
                case ProfileAction::Remove: delete ds.remove(el); continue;
                case ProfileAction::Empty: el->putString(""); continue;
                case ProfileAction::Dummy: el->putString(dummy_of(el->ident())); continue;
            }
        }
        // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (el->ident()) {
            case EVR_SQ: {
                for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                    if (poll.tick()) return;
                    profile_item(*it, run, depth + 1, poll, codec);
                }
                break;
            }
            case EVR_PN: el->putString(""); break;
            // A private text read without its dictionary (implicit VR) is bytes of an unknown
            // kind: where they are text, it loses the patient's names as a text does.
            case EVR_UNKNOWN:
            case EVR_UN: {
                Uint8* bytes = nullptr;
                if (t.getGroup() % 2 == 0 || el->getUint8Array(bytes).bad() || bytes == nullptr) break;
                const std::string v(reinterpret_cast<const char*>(bytes), el->getLength());
                if (!std::all_of(v.begin(), v.end(), [](char ch) {
                        return static_cast<unsigned char>(ch) >= 0x20 || ch == '\0' || ch == '\t' || ch == '\n' ||
                               ch == '\r';
                    }))
                    break;
                std::string c = scrub_keys(v, run.keys, codec);
                if (c == v) break;
                if (c.size() % 2 == 1) c += ' ';
                el->putUint8Array(reinterpret_cast<const Uint8*>(c.data()), static_cast<unsigned long>(c.size()));
                break;
            }
            // Free text, labels and names (a ROI called after the patient) lose the patient's names.
            case EVR_LO:
            case EVR_SH:
            case EVR_ST:
            case EVR_LT:
            case EVR_UT:
            case EVR_UC: {
                const std::string v = raw_text(*el);
                const bool multi = el->ident() == EVR_LO || el->ident() == EVR_SH || el->ident() == EVR_UC;
                const std::string c = scrub_keys(v, run.keys, codec, multi);
                if (c != v) el->putString(c.c_str());
                break;
            }
            case EVR_DA:
            case EVR_TM:
            case EVR_DT:
                if (el->getLength() > 0) el->putString(dummy_of(el->ident()));
                break;
            default: break;
        }
#pragma GCC diagnostic pop
    }
}

// The values of the patient's name and identifiers as the data set holds them.
std::vector<std::string> own_identity(DcmItem& ds) {
    std::vector<std::string> values;
    for (const DcmTagKey& t : {DCM_PatientName, DCM_PatientID, DCM_RETIRED_OtherPatientIDs}) {
        DcmElement* el = nullptr;
        if (ds.findAndGetElement(t, el, OFFalse).bad() || el == nullptr) continue;
        values.push_back(raw_text(*el));
    }
    return values;
}

void profile_with(DcmItem& ds, const std::vector<Replacement>& rows, const std::vector<std::string>& extra,
                  Poll& poll) {
    // The patient's name components and identifier, as they stand before the rows replace them.
    const TextCodec codec = TextCodec::of(ds);
    std::vector<std::string> values;
    for (const auto& v : own_identity(ds)) values.push_back(codec.decode(v, true).first);
    values.insert(values.end(), extra.begin(), extra.end());
    const std::vector<std::string> words = identity_words(values);
    const bool cleared = std::any_of(rows.begin(), rows.end(), [](const Replacement& r) {
        return (r.tag == DCM_StudyDescription || r.tag == DCM_SeriesDescription) && r.text.empty();
    });
    ProfileRun run{keys_of(words), {}, !cleared};
    for (const auto& r : rows) run.row_tags.insert(r.tag);
    profile_item(ds, run, 0, poll, codec);
}

}  // namespace

void apply_profile(DcmItem& ds, const std::vector<Replacement>& rows) {
    Poll poll;
    profile_with(ds, rows, {}, poll);
}

std::vector<std::string> identity_words(const std::vector<std::string>& values) {
    std::vector<std::string> words;
    for (const auto& v : values) {
        std::string part;
        for (char c : v + "^") {
            if (c == '^' || c == '=' || c == '\\' || c == ' ' || c == ',') {
                if (!part.empty()) words.push_back(std::move(part));
                part.clear();
            } else {
                part += c;
            }
        }
        // An identifier also whole (one with blanks inside); a whole name is its parts.
        const std::string_view t = text::trim(v);
        if (!t.empty() && t.find('^') == std::string_view::npos && t.find(' ') != std::string_view::npos)
            words.emplace_back(t);
    }
    // The name's parts glued together, as systems write them ("JuergenMueller", "MULLERJURGEN").
    const std::size_t parts = words.size();
    for (std::size_t a = 0; a < parts; ++a)
        for (std::size_t b = 0; b < parts; ++b)
            if (a != b && words.size() < 64) words.push_back(words[a] + words[b]);
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

namespace {

// The comments, stations and devices that identify whatever they hold.
const std::set<DcmTagKey> kAlwaysIdentifying{DCM_ImageComments,
                                             DCM_FrameComments,
                                             DCM_RETIRED_AcquisitionComments,
                                             DCM_RETIRED_StudyComments,
                                             DCM_RETIRED_IdentifyingComments,
                                             DCM_CommentsOnThePerformedProcedureStep,
                                             DCM_RequestedProcedureComments,
                                             DCM_ImagingServiceRequestComments,
                                             DCM_PatientComments,
                                             DCM_StationName,
                                             DCM_PerformedStationName,
                                             DCM_DeviceSerialNumber};

void identifying_item(DcmItem& ds, const std::vector<std::string>& keys, int depth, std::vector<Identifying>& out,
                      const TextCodec& outer) {
    if (depth > 32) return;
    // An item inside a sequence may declare a set of its own.
    std::optional<TextCodec> own = depth == 0 ? std::nullopt : TextCodec::declared_in(ds);
    const TextCodec& codec = own ? *own : outer;
    for (DcmElement* el : elements_in(ds)) {
        DcmTag tag = el->getTag();
        const DcmTagKey t = tag.getXTag();
        if (el->ident() == EVR_SQ) {
            for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el)))
                identifying_item(*it, keys, depth + 1, out, codec);
            continue;
        }
        const bool priv = tag.getGroup() % 2 == 1;
        if (priv && tag.getElement() <= 0xFF) continue;  // a creator names a maker, not a patient
        const auto name = [&] {
            return priv ? fmt::format("private element ({:04x},{:04x})", tag.getGroup(), tag.getElement())
                        : std::string(tag.getTagName());
        };
        // What identifies whatever it holds: a real date (any but the profile's fixed one), a
        // free-text comment, a station or device name, and a private text.
        if (el->ident() == EVR_DA || el->ident() == EVR_DT || kAlwaysIdentifying.contains(t) ||
            (priv && (el->ident() == EVR_LO || el->ident() == EVR_SH || el->ident() == EVR_ST ||
                      el->ident() == EVR_LT || el->ident() == EVR_UT || el->ident() == EVR_UC))) {
            const std::string v(text::trim(raw_text(*el)));
            // The profile's own fixed date and dummies (a writer's "0" serial number) name nothing.
            const bool fixed = v == "20000101" || v == "20000101000000" || v == "0" || v == "ANONYMIZED";
            if (!v.empty() && !fixed && !looks_anonymized(v)) out.push_back({name(), v, false});
            continue;
        }
        // The rule table's own attributes at the top level are the caller's.
        if (const Rule* r = depth == 0 ? rule_of(t) : nullptr; r != nullptr && r->action != RuleAction::Keep) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (el->ident()) {
            case EVR_PN: {
                const std::string v(text::trim(raw_text(*el)));
                if (!v.empty() && !looks_anonymized(v)) out.push_back({name(), v, true});
                break;
            }
            case EVR_UNKNOWN:
            case EVR_UN: {
                // Bytes of an unknown kind (a private text read without its dictionary) as text.
                Uint8* bytes = nullptr;
                if (el->getUint8Array(bytes).bad() || bytes == nullptr) break;
                const std::string v(text::trim(std::string(reinterpret_cast<const char*>(bytes), el->getLength())));
                if (!v.empty() && scrub_keys(v, keys, codec) != v) out.push_back({name(), v, false});
                break;
            }
            case EVR_LO:
            case EVR_SH:
            case EVR_ST:
            case EVR_LT:
            case EVR_UT:
            case EVR_UC: {
                const std::string v(text::trim(raw_text(*el)));
                if (!v.empty() && !looks_anonymized(v) && scrub_keys(v, keys, codec) != v)
                    out.push_back({name(), v, false});
                break;
            }
            default: break;
        }
#pragma GCC diagnostic pop
    }
}

}  // namespace

std::vector<Identifying> identifying_in(DcmItem& ds, const std::vector<std::string>& words) {
    const TextCodec codec = TextCodec::of(ds);
    std::vector<std::string> own;
    for (const auto& v : own_identity(ds))
        if (!looks_anonymized(std::string(text::trim(v)))) own.push_back(codec.decode(v, true).first);
    own.insert(own.end(), words.begin(), words.end());
    // The check takes words of three characters or more: a two-letter part ("RT" of PHANTOM^RT,
    // "Li") is as often an ordinary word of a description, which the copy loses all the same.
    std::vector<std::string> long_words;
    for (auto& w : identity_words(own)) {
        std::size_t points = 0;
        for (std::size_t i = 0; i < w.size() && points < 3; ++points) (void)text::next_utf8(w, i);
        if (points >= 3) long_words.push_back(std::move(w));
    }
    std::vector<Identifying> out;
    identifying_item(ds, keys_of(long_words), 0, out, codec);
    return out;
}

Result<std::vector<std::string>> recover(const fs::path& root) {
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));
    const fs::path jpath = journal::path_for(canon_root);
    {
        QRV_TRY(auto first, journal::read(jpath));
        if (!first) return std::vector<std::string>{};
    }
    // A journal is only acted on under the folder's lock: a run that is writing it is left alone.
    QRV_TRY(const InPlaceLock lock, InPlaceLock::take(canon_root));
    QRV_TRY(auto j, journal::read(jpath));
    if (!j) return std::vector<std::string>{};
    switch (j->state) {
        case journal::State::Prepare:
            if (auto st = journal::roll_back(jpath, *j); !st)
                return std::unexpected(std::move(st.error()).context("roll back the cut-short anonymisation"));
            return std::vector<std::string>{
                "an in-place anonymisation of this folder was cut short before it changed any file: its "
                "temporary files were removed and every file is as it was"};
        case journal::State::Commit: {
            const std::size_t n = j->entries.size();
            if (auto st = journal::finish_commit(jpath, *j, canon_root); !st)
                return std::unexpected(std::move(st.error()));
            return std::vector<std::string>{
                fmt::format("an in-place anonymisation of this folder was cut short while it replaced the files: "
                            "it was completed ({} file(s) de-identified, once)",
                            n)};
        }
        case journal::State::Finished: return std::vector<std::string>{};
    }
    return std::vector<std::string>{};
}

namespace {

// The folders a run made, removed again (those left empty, the deepest first) unless it wrote
// its copies: a run that fails or is cancelled leaves no trace.
struct MadeFolders {
    std::vector<fs::path> made;
    bool keep = false;
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        if (keep) return;
        std::sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
        for (const auto& d : made) {
            std::error_code ec;
            fs::remove(d, ec);  // a folder that is not empty stays
        }
    }
    // Makes the folder and those above it that are missing, noting each one made.
    void create(const fs::path& dir, std::error_code& ec) {
        std::vector<fs::path> missing;
        for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
            std::error_code e2;
            if (fs::exists(fs::symlink_status(p, e2))) break;
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        fs::create_directories(dir, ec);
        if (!ec) made.insert(made.end(), missing.begin(), missing.end());
    }
};

// The names of a folder's entries (links and folders among them), or nothing when it cannot be
// listed.
std::optional<std::unordered_set<std::string>> names_in(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::unordered_set<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace(n);
    }
    const bool whole = errno == 0;
    ::closedir(d);
    if (!whole) return std::nullopt;
    return names;
}

// The file systems an in-place run writes its temporaries on, each held open from before the
// first temporary is written. One sync of each file system makes every temporary on it durable at
// once (data and folder entries), where a flush per file costs a wait on the disk per file; and
// since it was opened before the writes, that sync reports a write-back failure that came at any
// time in between.
class FileSystems {
public:
    FileSystems() = default;
    FileSystems(const FileSystems&) = delete;
    FileSystems& operator=(const FileSystems&) = delete;
    ~FileSystems() {
        for (const Held& h : held_) ::close(h.fd);
    }
    // Holds the file system `folder` lies on, unless one of the same device is held: 0, or the
    // system's error.
    int hold(const fs::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.dev == st.st_dev; })) {
            ::close(fd);
            return 0;
        }
        held_.push_back({st.st_dev, fd, folder});
        return 0;
    }
    // Syncs every file system held: nothing, or the folder whose file system failed and why.
    std::optional<std::pair<fs::path, int>> sync() const {
        for (const Held& h : held_)
            if (::syncfs(h.fd) != 0) return std::pair{h.folder, errno};
        return std::nullopt;
    }

private:
    struct Held {
        dev_t dev;
        int fd;
        fs::path folder;
    };
    std::vector<Held> held_;
};

// The data sets an apply took from its scan, by file.
struct Taken {
    std::vector<dicomfile::File> files;
    std::vector<std::optional<journal::Done>> stamps;
};

// The run of apply; with `scanned` (whose files and root are the ones given) its UIDs and headers
// stand for a header pass, and the data sets in `from_scan` for reading their files again.
Result<std::size_t> apply_run(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
                              progress::Progress& progress, const ScanResult* scanned, Taken* from_scan) {
    dcmtk_setup::ensure();
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));
    const bool in_place = !params.out_folder;

    // In place, a run cut short is completed or rolled back first; the files its journal knows as
    // de-identified (and unchanged since) are not de-identified again.
    const fs::path jpath = journal::path_for(canon_root);
    const fs::path rpath = journal::record_for(canon_root);
    // The files known as de-identified, in the order their journals name them (by canonical path,
    // one spelling each), and where each is in that list.
    std::vector<journal::Done> finished;
    std::unordered_map<std::string, std::size_t> finished_at;
    const auto know = [&](journal::Done&& d) {
        if (!finished_at.try_emplace(d.path.native(), finished.size()).second) return false;
        finished.push_back(std::move(d));
        return true;
    };
    // The folder's lock, in place and for copies alike: a copy taken while another run rewrites the
    // folder would mix files of before and after, so it is refused naming that run.
    auto taken = InPlaceLock::take(canon_root);
    if (!taken) return std::unexpected(std::move(taken.error()));
    const InPlaceLock lock = std::move(*taken);
    std::size_t recorded = 0;  // files known from a whole earlier run's record
    if (in_place) {
        if (auto r = recover(root); !r) return std::unexpected(std::move(r.error()));
        QRV_TRY(auto j, journal::read(jpath));
        if (j && j->state == journal::State::Finished)
            for (auto& d : j->done) know(std::move(d));
        if (!params.again) {
            QRV_TRY(auto rec, journal::read(rpath));
            if (rec)
                for (auto& d : rec->done)
                    if (know(std::move(d))) ++recorded;
        }
    }

    // Every source must really lie inside the scanned folder; in place, one file is rewritten once
    // however many links lead to it.
    struct Job {
        fs::path source;    // as listed
        fs::path relative;  // below root
        fs::path real;      // canonical
        std::size_t index;  // in `files`
    };
    std::vector<Job> jobs;
    std::unordered_set<std::string> seen;  // canonical, so one file is one spelling
    std::size_t already = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const fs::path& f = files[k];
        const fs::path real = fs::canonical(f, ec);
        if (ec)
            return std::unexpected(Error(ec.message())
                                       .context("open {}", text::lossy_utf8(f))
                                       .context(in_place ? "no file was changed" : "no copy was written"));
        if (!file_copy::inside(real, canon_root))
            return fail("{} lies outside {}", text::lossy_utf8(f), text::lossy_utf8(root));
        fs::path rel = f.lexically_relative(root);
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") rel = real.lexically_relative(canon_root);
        if (in_place && !seen.insert(real.native()).second) continue;
        if (auto at = finished_at.find(real.native()); at != finished_at.end()) {
            const journal::Done& d = finished[at->second];
            const auto now = journal::stat_of(real);
            if (now && now->size == d.size && now->mtime_ns == d.mtime_ns) {
                ++already;
                continue;
            }
        }
        jobs.push_back({f, std::move(rel), real, k});
    }
    // A folder a whole earlier run left de-identified is not de-identified again unless asked.
    if (in_place && jobs.empty() && already > 0 && recorded > 0)
        return fail(
            "{} was anonymised in place by an earlier run ({} file(s), none changed since; its record is "
            "{}); this run changed nothing (ask for it to be done again to de-identify it anew)",
            text::lossy_utf8(root), already, text::lossy_utf8(rpath.filename()));

    // The UIDs to renew and what names a copy: the scan's, or from one header pass. Without
    // remapping, those that carry an identifier's digits are renewed all the same.
    const std::vector<std::string> runs =
        params.remap_uids ? std::vector<std::string>{} : digit_runs(params.uid_identifiers);
    const bool collect = params.remap_uids || !runs.empty();
    std::vector<FileHead> heads;
    std::set<std::string> all;
    if (scanned != nullptr) {
        heads.reserve(jobs.size());
        for (const Job& j : jobs) heads.push_back(scanned->heads[j.index]);
        if (collect) all.insert(scanned->uids.begin(), scanned->uids.end());
    } else {
        struct Head {
            std::unordered_set<std::string> uids;
            FileHead head;
        };
        if (collect) progress.set("Collecting UIDs");
        auto read = par::map(jobs, [&](const Job& j) -> Result<Head> {
            if (progress.cancelled()) return fail(ErrorKind::Cancelled, "the anonymisation was cancelled");
            auto file = dicomfile::open(j.source, DCM_PixelData, &progress);
            if (!file)
                return std::unexpected(std::move(file.error()).context("re-open {}", text::lossy_utf8(j.source)));
            DcmDataset& ds = *(*file)->getDataset();
            Head h;
            std::size_t ignored = 0;
            Poll poll{&progress};
            if (collect) walk_stats_in(ds, h.uids, ignored, poll);
            if (poll.stop) return fail(ErrorKind::Cancelled, "the anonymisation was cancelled");
            h.head = head_of(ds);
            return h;
        });
        heads.reserve(jobs.size());
        for (auto& h : read) {
            if (!h)
                return std::unexpected(
                    std::move(h.error()).context(in_place ? "no file was changed" : "no copy was written"));
            all.insert(h->uids.begin(), h->uids.end());
            heads.push_back(std::move(h->head));
        }
    }

    UidMap map;
    if (collect) {
        const AliasKey key = params.uid_key.value_or(AliasKey{});
        const std::uint64_t seed = params.uid_key ? 0 : params.uid_seed.value_or(seed_now());
        std::unordered_set<std::string> handed;
        for (const auto& u : all) {
            if (!params.remap_uids && !holds_run(u, runs)) continue;
            for (std::uint64_t n = 0;; ++n) {
                std::string c = derive_uid(key, seed, u, n);
                if (handed.insert(c).second) {
                    map.emplace(u, std::move(c));
                    break;
                }
            }
        }
    }

    // A file is named from its new identity (modality, series and instance numbers), never from
    // the source's folder and file names, which may carry names, IDs and old UIDs: copies below the
    // output folder, rewritten files below the folder itself.
    fs::path canon_out = canon_root;
    MadeFolders folders_made;
    if (!in_place) {
        folders_made.create(*params.out_folder, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
        canon_out = fs::canonical(*params.out_folder, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
    }
    const std::string shown_out = text::lossy_utf8(in_place ? root : *params.out_folder);
    std::unordered_set<std::string> sources;
    for (const auto& j : jobs) sources.insert(j.real.native());
    // In place a name is free unless another file of the run takes it or a file that is not
    // rewritten (and so would be lost) already has it: each folder's names are listed once rather
    // than looked up one by one.
    std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> listed;
    const auto exists = [&](const fs::path& p) {
        auto [at, fresh] = listed.try_emplace(p.parent_path().native());
        if (fresh) at->second = names_in(p.parent_path());
        if (at->second) return at->second->contains(p.filename().native());
        std::error_code e2;
        return fs::exists(fs::symlink_status(p, e2));
    };
    auto free_name = [&](std::unordered_set<std::string>& taken, const fs::path& name) {
        if (!taken.insert(name.lexically_normal().native()).second) return false;
        if (!in_place) return true;
        const fs::path p = (canon_out / name).lexically_normal();
        return sources.contains(p.native()) || !exists(p);
    };
    // In place a folder named after the patient (the names and IDs the scan found, and the
    // caller's words) is renamed without them, as its files are.
    std::vector<std::string> folder_keys;
    if (in_place) {
        std::vector<std::string> values = params.words;
        if (scanned)
            for (const auto& f : scanned->findings)
                if (f.keyword == "PatientName" || f.keyword == "PatientID" || f.keyword == "OtherPatientIDs")
                    values.insert(values.end(), f.values.begin(), f.values.end());
        for (auto& v : values) v = TextCodec().decode(v, true).first;
        folder_keys = keys_of(identity_words(values));
    }
    const auto unnamed = [&](const fs::path& folder) {
        if (folder_keys.empty()) return folder;
        fs::path out;
        for (const auto& part : folder) {
            const std::string& was = part.native();
            std::string now = scrub_keys(was, folder_keys);
            if (now != was) {
                const auto separator = [](char c) { return c == '_' || c == '-' || c == ' ' || c == '.' || c == ','; };
                while (!now.empty() && separator(now.front())) now.erase(now.begin());
                while (!now.empty() && separator(now.back())) now.pop_back();
                if (now.empty()) now = "redacted";
            }
            out /= now;
        }
        return out;
    };
    std::vector<fs::path> dests;  // one per job
    {
        std::map<std::string, std::string> folder_of;  // source series → folder
        std::set<std::string> folders;
        std::unordered_set<std::string> taken;  // names below the output folder, lexically normal
        std::unordered_map<std::string, std::size_t> next_suffix;  // folder/stem → the next "_k" to try
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const FileHead& h = heads[i];
            std::string mod;
            for (char c : h.modality)
                if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) mod += c;
            if (mod.empty()) mod = "OT";
            auto [f, fresh] = folder_of.try_emplace(h.series);
            if (fresh) {
                const std::string base = fmt::format("{}_{}", mod, h.series_number.value_or(0));
                std::string name = base;
                for (std::size_t k = 2; !folders.insert(name).second; ++k) name = fmt::format("{}_{}", base, k);
                f->second = name;
            }
            // In place a file keeps its folder and takes the name a copy would have, its series
            // number in it.
            const fs::path folder =
                in_place ? unnamed(jobs[i].real.parent_path().lexically_relative(canon_root)) : fs::path(f->second);
            const std::string series =
                in_place ? fmt::format("{}_{}_", mod, h.series_number.value_or(0)) : fmt::format("{}_", mod);
            const std::string stem = h.instance_number ? fmt::format("{}{:04}", series, *h.instance_number)
                                                       : series.substr(0, series.size() - 1);
            // A taken name is followed by "_2", "_3", …, counted on from the last one given for the
            // stem, so that many files of one series and instance number are named in linear time.
            fs::path name = folder / (stem + ".dcm");
            if (!free_name(taken, name)) {
                std::size_t& k = next_suffix[(folder / stem).native()];
                if (k < 2) k = 2;
                do name = folder / fmt::format("{}_{}.dcm", stem, k++);
                while (!free_name(taken, name));
            }
            dests.push_back((canon_out / name).lexically_normal());
        }
    }
    // The folders, made before anything is written; a link among them must not carry a file
    // elsewhere.
    FileSystems file_systems;
    {
        std::map<fs::path, fs::path> real_parent;
        for (auto& dest : dests) {
            auto [f, fresh] = real_parent.try_emplace(dest.parent_path());
            if (fresh) {
                std::error_code e2;
                folders_made.create(dest.parent_path(), e2);
                if (e2)
                    return std::unexpected(
                        Error(e2.message()).context("create {}", text::lossy_utf8(dest.parent_path())));
                f->second = fs::canonical(dest.parent_path(), e2);
                if (e2 || !file_copy::inside(f->second, canon_out))
                    return fail("{} lies outside {}", text::lossy_utf8(dest), shown_out);
                if (in_place)
                    if (const int err = file_systems.hold(f->second))
                        return fail(ErrorKind::Io, "open {}: {}", text::lossy_utf8(f->second), std::strerror(err));
            }
            dest = f->second / dest.filename();
            std::error_code e2;
            if (fs::is_symlink(dest, e2))
                return fail("{} is a link; it is not written through", text::lossy_utf8(dest));
        }
    }

    // Every file is first written to a temporary beside its destination; the destinations are
    // taken only when all of them were written, so a full disk, a damaged or vanished source or a
    // cancel leaves every file as it was and writes no copy. In place the journal beside the
    // folder holds the plan meanwhile, so that even a killed run is completed or rolled back.
    journal::Journal plan;
    std::vector<fs::path> temps(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        temps[i] = file_copy::temp_beside(dests[i], "tmp_anon");
        plan.entries.push_back({jobs[i].real, temps[i], dests[i]});
    }
    if (in_place && !jobs.empty())
        if (auto st = journal::write(jpath, plan); !st)
            return std::unexpected(std::move(st.error()).context("no file was changed"));
    progress::ItemCount started(progress, "Anonymizing", jobs.size());
    std::vector<std::uint8_t> written(jobs.size(), 0);  // the temporaries on the disk, by job
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto cancelled = [] { return fail(ErrorKind::Cancelled, "the anonymisation was cancelled"); };
    std::atomic<bool> unseen{false};  // a file holds a renewable UID the scan did not see
    std::atomic<std::size_t> kept_private{0};
    std::mutex trimmed_lock;
    std::vector<std::string> trimmed;  // the written files whose pixel padding was cut
    if (params.report != nullptr) {
        params.report->embedding_uids.clear();
        if (!params.remap_uids)
            for (const auto& [old, renewed] : map) params.report->embedding_uids.push_back(old);
    }
    auto results = par::map(order, [&](std::size_t i) -> Status {
        const Job& j = jobs[i];
        if (progress.cancelled()) return cancelled();
        started.done();
        // The scan's data set while the file is as it was read; else the file, read again.
        dicomfile::File file;
        if (from_scan != nullptr && from_scan->files[j.index]) {
            const auto now = journal::stat_of(j.source);
            const auto& then = from_scan->stamps[j.index];
            if (now && then && then->path == j.source && now->size == then->size && now->mtime_ns == then->mtime_ns)
                file = std::move(from_scan->files[j.index]);
            else
                from_scan->files[j.index].reset();
        }
        if (!file) {
            auto opened = dicomfile::open(j.source, std::nullopt, &progress);
            if (!opened) return std::unexpected(std::move(opened.error()));
            file = std::move(*opened);
        }
        DcmFileFormat& ff = *file;
        const std::string ts = file_copy::transfer_syntax_of(ff);
        DcmDataset& ds = *ff.getDataset();
        Poll poll{&progress};
        bool unmapped = false;
        std::size_t private_kept = 0;
        transform_in(ds, params.remove_private, params.remap_uids || !map.empty(), map, poll,
                     scanned && params.remap_uids ? &unmapped : nullptr, &private_kept);
        kept_private += private_kept;
        if (unmapped) {
            unseen = true;
            return fail("{} holds a UID the scan did not see", text::lossy_utf8(j.source));
        }
        // Several patients in the folder: a row that keeps the folder's alias gives this file the
        // alias of its own patient (its ID, else its name, as the scan forms an alias).
        std::vector<Replacement> own_rows;
        if (scanned && scanned->several_patients) {
            std::string own;
            for (const DcmTagKey& t : {DCM_PatientID, DCM_PatientName})
                if (own.empty()) own = std::string(text::trim(elements::str_of(ds, t).value_or("")));
            own_rows = params.replacements;
            for (auto& r : own_rows)
                if ((r.tag == DCM_PatientName || r.tag == DCM_PatientID) && text::trim(r.text) == scanned->alias &&
                    !own.empty())
                    r.text = patient_alias({own}, scanned->key);
        }
        if (trim_pixel_padding(ds, ts)) {
            const std::lock_guard<std::mutex> hold(trimmed_lock);
            trimmed.push_back(text::lossy_utf8(dests[i].lexically_relative(canon_out)));
        }
        const std::vector<Replacement>& rows = own_rows.empty() ? params.replacements : own_rows;
        profile_with(ds, rows, params.words, poll);
        put_rows(ds, rows, poll);
        if (poll.stop) return cancelled();
        // A segmentation's equipment module needs a Device Serial Number: an emptied one takes
        // the profile's dummy, so the copy stays a valid object.
        if (elements::str_of(ds, DCM_SOPClassUID).value_or("") == UID_SegmentationStorage &&
            ds.tagExists(DCM_DeviceSerialNumber) && !elements::str_of(ds, DCM_DeviceSerialNumber))
            dicom_export::put_str(ds, DCM_DeviceSerialNumber, Vr::LO, "ANONYMIZED");
        if (params.mark_deidentified) {
            dicom_export::put_str(ds, DCM_PatientIdentityRemoved, Vr::CS, "YES");
            dicom_export::put_str(ds, DCM_DeidentificationMethod, Vr::LO, "quorvia anonymizer");
        }
        if (auto m = file_copy::rebuild_meta(ff, ts); !m)
            return std::unexpected(std::move(m.error()).context("rebuild file meta of {}", text::lossy_utf8(j.source)));
        if (progress.cancelled()) return cancelled();
        written[i] = 1;  // a temporary cut short by a failure is removed too
        if (auto st = file_copy::save_temp(ff, ts, temps[i]); !st) return st;
        // A cancel that came while the file was written still writes nothing.
        if (progress.cancelled()) return cancelled();
        return {};
    });
    // In place the journal is marked for commit only once every temporary is on the disk, so a
    // power cut cannot leave it pointing at a temporary the disk never held whole: all of them are
    // made durable together, by one sync of each file system they were written on.
    if (in_place && !jobs.empty() &&
        std::all_of(results.begin(), results.end(), [](const Status& r) { return r.has_value(); }))
        if (const auto bad = file_systems.sync())
            results[0] =
                fail(ErrorKind::Io, "write below {}: {}", text::lossy_utf8(bad->first), std::strerror(bad->second));
    const auto failed = std::find_if(results.begin(), results.end(), [](const Status& r) { return !r.has_value(); });
    if (failed != results.end()) {
        // Only the temporaries begun are removed, side by side, so that a cancel of many files is
        // answered within moments rather than after one removal per file in turn.
        par::for_each_index(temps.size(), [&](std::size_t i) {
            if (written[i] == 0) return;
            std::error_code e2;
            fs::remove(temps[i], e2);
        });
        if (in_place) {
            std::error_code e2;
            fs::remove(jpath, e2);
        }
        // A cancel is told as such, whatever else failed beside it.
        const auto stop =
            std::find_if(results.begin(), results.end(), [](const Status& r) { return !r && is_cancelled(r.error()); });
        // A file changed since the scan: every file's UIDs are collected again and the run made anew.
        if (unseen && stop == results.end()) {
            if (from_scan != nullptr) from_scan->files.clear();
            return apply_run(files, root, params, progress, nullptr, nullptr);
        }
        Error e = std::move(stop != results.end() ? stop->error() : failed->error());
        return std::unexpected(std::move(e).context(in_place ? "no file was changed" : "no copy was written"));
    }
    if (in_place) {
        if (!jobs.empty()) {
            plan.state = journal::State::Commit;
            if (auto st = journal::write(jpath, plan); !st) {
                (void)journal::roll_back(jpath, plan);
                return std::unexpected(std::move(st.error()).context("no file was changed"));
            }
            // The journal still says commit until the record is written and it is removed: a run
            // cut short in between is completed once more, which changes nothing.
            if (auto st = journal::finish_commit(jpath, plan, canon_root, false); !st)
                return std::unexpected(
                    std::move(st.error())
                        .context("the files are being replaced; the next run of the anonymiser on {} completes it",
                                 text::lossy_utf8(root)));
        }
        // The run is whole: a record of files a cut-short run finished is spent with it, and the
        // record of the whole run names every file it leaves de-identified (each file this run
        // wrote as the commit found it once renamed).
        if (params.record) {
            journal::Journal record;
            record.state = journal::State::Finished;
            const std::vector<std::uint8_t> unchanged = par::map_index(finished.size(), [&](std::size_t i) {
                const journal::Done& d = finished[i];
                const auto now = journal::stat_of(d.path);
                return static_cast<std::uint8_t>(now && now->size == d.size && now->mtime_ns == d.mtime_ns);
            });
            for (std::size_t i = 0; i < finished.size(); ++i)
                if (unchanged[i] != 0) record.done.push_back(finished[i]);
            record.done.insert(record.done.end(), plan.done.begin(), plan.done.end());
            if (auto st = journal::write(rpath, record); !st) {
                if (!jobs.empty()) (void)journal::write(jpath, plan);
                return std::unexpected(std::move(st.error()).context("the files were de-identified"));
            }
        }
        // A journal that cannot be removed is left saying finished, never commit: completed again,
        // it would remove files put under its sources' names since.
        if (auto gone = journal::remove(jpath); !gone && !jobs.empty())
            if (auto st = journal::write(jpath, plan); !st)
                return std::unexpected(std::move(st.error()).context("the files were de-identified"));
    } else {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (::rename(temps[i].c_str(), dests[i].c_str()) != 0) {
                const Error err =
                    Error(std::strerror(errno), ErrorKind::Io).context("replace {}", text::lossy_utf8(dests[i]));
                // Renames within one folder need no space; should one fail all the same, say
                // exactly which copies were written and leave no temporary behind.
                for (std::size_t k = i + 1; k < jobs.size(); ++k) {
                    std::error_code e2;
                    fs::remove(temps[k], e2);
                }
                std::string written;
                for (std::size_t k = 0; k < i; ++k)
                    written +=
                        fmt::format("{}{}", k ? ", " : "", text::lossy_utf8(dests[k].lexically_relative(canon_out)));
                return std::unexpected(Error(err).context("{} of {} copies were written ({}); the others were not", i,
                                                          jobs.size(), i ? written : std::string("none")));
            }
        }
    }
    folders_made.keep = true;
    progress.report("done", 1.0f);
    if (params.report != nullptr) {
        params.report->private_kept = kept_private;
        std::sort(trimmed.begin(), trimmed.end());
        params.report->trimmed_pixels = std::move(trimmed);
    }
    return jobs.size() + already;
}

}  // namespace

Result<std::size_t> apply(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
                          progress::Progress& progress) {
    return apply_run(files, root, params, progress, nullptr, nullptr);
}

Result<std::size_t> apply(const ScanResult& scan, const ApplyParams& params, progress::Progress& progress) {
    if (scan.heads.size() != scan.files.size()) return apply(scan.files, scan.root, params, progress);
    Taken taken;
    if (scan.kept) {
        std::lock_guard lock(scan.kept->mutex);
        if (scan.kept->files.size() == scan.files.size() && scan.kept->stamps.size() == scan.files.size()) {
            taken.files = std::move(scan.kept->files);
            taken.stamps = std::move(scan.kept->stamps);
        }
        scan.kept->files.clear();
        scan.kept->stamps.clear();
    }
    auto done = apply_run(scan.files, scan.root, params, progress, &scan, taken.files.empty() ? nullptr : &taken);
    // In place every file a media directory names took a new name: the directory, which also
    // names the patients, is removed (the viewer and the loader read the folder without it).
    if (done && !params.out_folder)
        for (const auto& m : scan.media) {
            std::error_code ec;
            if (!fs::remove(m, ec) || ec) continue;
            if (params.report)
                params.report->removed_media.push_back(text::lossy_utf8(m.lexically_relative(scan.root)));
        }
    // The data sets a cancelled or failed run did not reach are freed side by side: one after
    // another, those of 20,000 small files take half a second, which a cancel would wait for.
    par::for_each_range(taken.files.size(), 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) taken.files[i].reset();
    });
    return done;
}

}  // namespace qrv::anonymize
