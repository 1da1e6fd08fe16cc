/*
 * Builds DICOM objects in memory and writes them to disk through DCMTK. Callers fill a data set
 * with the put functions, whose tag-key and list forms end in a few group-and-element versions,
 * then hand it to write_object, which converts its texts, adds the file meta group, and saves to a
 * temporary file that is committed under the final name. Texts are handled as UTF-8 up to that
 * point and become Latin-1 just before writing, so code that edits values has to run earlier. The
 * UID counter is the only mutable state kept between calls. Failures in writing come back as a
 * Status.
 */
#include "dicom/dicom_export.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "dicom/dcmtk_setup.hpp"

namespace qrv::dicom_export {

namespace fs = std::filesystem;

std::atomic<uint64_t> UID_COUNTER{1};

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when Vr grows. The return after it covers only values outside the enumeration.
DcmEVR to_evr(Vr vr) {
    switch (vr) {
        case Vr::AE: return EVR_AE;
        case Vr::AS: return EVR_AS;
        case Vr::AT: return EVR_AT;
        case Vr::CS: return EVR_CS;
        case Vr::DA: return EVR_DA;
        case Vr::DS: return EVR_DS;
        case Vr::DT: return EVR_DT;
        case Vr::FL: return EVR_FL;
        case Vr::FD: return EVR_FD;
        case Vr::IS: return EVR_IS;
        case Vr::LO: return EVR_LO;
        case Vr::LT: return EVR_LT;
        case Vr::OB: return EVR_OB;
        case Vr::OD: return EVR_OD;
        case Vr::OF: return EVR_OF;
        case Vr::OL: return EVR_OL;
        case Vr::OV: return EVR_OV;
        case Vr::OW: return EVR_OW;
        case Vr::PN: return EVR_PN;
        case Vr::SH: return EVR_SH;
        case Vr::SL: return EVR_SL;
        case Vr::SQ: return EVR_SQ;
        case Vr::SS: return EVR_SS;
        case Vr::ST: return EVR_ST;
        case Vr::SV: return EVR_SV;
        case Vr::TM: return EVR_TM;
        case Vr::UC: return EVR_UC;
        case Vr::UI: return EVR_UI;
        case Vr::UL: return EVR_UL;
        case Vr::UN: return EVR_UN;
        case Vr::UR: return EVR_UR;
        case Vr::US: return EVR_US;
        case Vr::UT: return EVR_UT;
        case Vr::UV: return EVR_UV;
    }
    return EVR_UN;
}

DcmTag tag_of(uint16_t group, uint16_t element, Vr vr) { return DcmTag(group, element, DcmVR(to_evr(vr))); }

// The next code point of UTF-8 text, or a negative value for an invalid byte (which is skipped).
int32_t next_code_point(std::string_view s, int32_t& i) {
    UChar32 c;
    // U8_NEXT moves i past at least one byte even when the sequence is malformed, which is what
    // ends the loops built on this function. It reads before it tests the end, so i must be below
    // the size on entry.
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    return c;
}

// Empty values keep their place: "A", "" and "B" give A\\B, three values. An empty list and a
// single empty value both give an empty text. A backslash inside a value is not escaped and so
// reads back as a separator.
std::string join_values(std::span<const std::string> values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += '\\';
        out += values[i];
    }
    return out;
}

// Text VRs whose bytes follow the declared character set.
bool charset_sensitive(DcmEVR vr) {
    return vr == EVR_PN || vr == EVR_SH || vr == EVR_LO || vr == EVR_ST || vr == EVR_LT || vr == EVR_UT || vr == EVR_UC;
}

// UTF-8 to ISO 8859-1: characters outside it, and invalid bytes, become "?".
std::string to_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        const int32_t c = next_code_point(s, i);
        // Latin-1 bytes equal the first 256 code points, so U+00FC becomes the byte 0xFC. A
        // character outside that range costs one "?" however many bytes it had: the three bytes of
        // "€" become a single "?".
        out += (c >= 0 && c < 256) ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
    }
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

// Our texts are UTF-8; a data set that declares "ISO_IR 100" must hold Latin-1 bytes.
void encode_latin1(DcmDataset& ds) {
    OFString charset;
    // The declaration has to be exactly this one value; without it, or with several character sets
    // listed, the texts stay as they are. Only the top level is asked, and its answer is applied
    // to nested items too.
    if (ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad() || charset != "ISO_IR 100") return;
    DcmStack stack;
    // OFTrue makes the walk descend into sequences, so names and descriptions inside items are
    // converted as well. The loop changes values in place and neither inserts nor removes
    // elements, which keeps the stack's position valid.
    while (ds.nextObject(stack, OFTrue).good()) {
        auto* obj = stack.top();
        // Sequences and items are not leaves. Testing that first is what makes the cast to
        // DcmElement below valid, since an item is no DcmElement.
        if (!obj->isLeaf() || !charset_sensitive(obj->ident())) continue;
        auto* el = static_cast<DcmElement*>(obj);
        char* raw = nullptr;
        Uint32 len = 0;
        if (el->getString(raw, len).bad() || raw == nullptr || len == 0) continue;
        std::string_view value(raw, len);
        // ASCII bytes are the same in both encodings, so such values need no rewriting. Other
        // values must still be UTF-8 here: an already converted "ü" is the lone byte 0xFC, which
        // is not valid UTF-8, so a data set should pass through once.
        if (is_ascii(value)) continue;
        // Composed first: a decomposed "u" and diaeresis is the "ü" Latin-1 holds.
        const std::string latin = to_latin1(text::nfc(value));
        el->putString(latin.data(), static_cast<Uint32>(latin.size()));
    }
}

}  // namespace

DataSetPtr new_dataset() { return std::make_unique<DcmDataset>(); }
ItemPtr new_item() { return std::make_unique<DcmItem>(); }

// ---- elements -------------------------------------------------------------------------

void put_str(Item& ds, uint16_t group, uint16_t element, Vr vr, std::string_view value) {
    // The length is passed along because a string_view need not end in a null character.
    ds.putAndInsertString(tag_of(group, element, vr), value.data(), static_cast<Uint32>(value.size()), OFTrue);
}

void put_strs(Item& ds, uint16_t group, uint16_t element, Vr vr, std::span<const std::string> values) {
    put_str(ds, group, element, vr, join_values(values));
}

void put_strs(Item& ds, uint16_t group, uint16_t element, Vr vr, std::initializer_list<std::string_view> values) {
    std::vector<std::string> v(values.begin(), values.end());
    put_strs(ds, group, element, vr, std::span<const std::string>(v));
}

void put_ds(Item& ds, uint16_t group, uint16_t element, std::span<const double> values) {
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // For example 1.5, -2 and 0.25 are stored as the one text 1.5\-2\0.25.
        if (i) joined += '\\';
        joined += fmt_ds(values[i]);
    }
    put_str(ds, group, element, Vr::DS, joined);
}

void put_ds(Item& ds, uint16_t group, uint16_t element, std::initializer_list<double> values) {
    // The span only points at the list's array, which lives until the caller's full expression
    // ends, so it outlasts this call.
    put_ds(ds, group, element, std::span<const double>(values.begin(), values.size()));
}

void put_is(Item& ds, uint16_t group, uint16_t element, int64_t value) {
    put_str(ds, group, element, Vr::IS, std::to_string(value));
}

void put_us(Item& ds, uint16_t group, uint16_t element, uint16_t value) {
    ds.putAndInsertUint16(tag_of(group, element, Vr::US), value, 0, OFTrue);
}

void put_seq(Item& ds, uint16_t group, uint16_t element, std::vector<ItemPtr> items) {
    auto seq = std::make_unique<DcmSequenceOfItems>(tag_of(group, element, Vr::SQ));
    // Ownership moves in two steps: each item is released to the sequence, which appends it, and
    // the sequence is then released to the data set. Pointers a caller kept to the items refer to
    // objects the data set now owns. An empty vector gives a sequence without items.
    for (auto& it : items) seq->insert(it.release());
    ds.insert(seq.release(), OFTrue);
}

void put_seq1(Item& ds, uint16_t group, uint16_t element, ItemPtr item) {
    // An initializer list would copy its elements, and ItemPtr can only be moved, so the vector is
    // filled by push_back.
    std::vector<ItemPtr> items;
    items.push_back(std::move(item));
    put_seq(ds, group, element, std::move(items));
}

// This and the following tag-key overloads only unpack the key; a change of behaviour belongs in
// the group-and-element versions.
void put_str(Item& ds, const DcmTagKey& tag, Vr vr, std::string_view value) {
    put_str(ds, tag.getGroup(), tag.getElement(), vr, value);
}

void put_strs(Item& ds, const DcmTagKey& tag, Vr vr, std::span<const std::string> values) {
    put_strs(ds, tag.getGroup(), tag.getElement(), vr, values);
}

void put_strs(Item& ds, const DcmTagKey& tag, Vr vr, std::initializer_list<std::string_view> values) {
    put_strs(ds, tag.getGroup(), tag.getElement(), vr, values);
}

void put_ds(Item& ds, const DcmTagKey& tag, std::span<const double> values) {
    put_ds(ds, tag.getGroup(), tag.getElement(), values);
}

void put_ds(Item& ds, const DcmTagKey& tag, std::initializer_list<double> values) {
    put_ds(ds, tag.getGroup(), tag.getElement(), values);
}

void put_is(Item& ds, const DcmTagKey& tag, int64_t value) { put_is(ds, tag.getGroup(), tag.getElement(), value); }

void put_us(Item& ds, const DcmTagKey& tag, uint16_t value) { put_us(ds, tag.getGroup(), tag.getElement(), value); }

void put_seq(Item& ds, const DcmTagKey& tag, std::vector<ItemPtr> items) {
    put_seq(ds, tag.getGroup(), tag.getElement(), std::move(items));
}

void put_seq1(Item& ds, const DcmTagKey& tag, ItemPtr item) {
    put_seq1(ds, tag.getGroup(), tag.getElement(), std::move(item));
}

std::string fmt_ds(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // to_chars with a precision rounds the exact binary value to nearest, ties to even.
    char buf[400];
    // The longest result is that of the largest negative double: a sign, 309 digits, the point and
    // six decimals, 317 characters. The buffer holds that, so the call cannot run out of room and
    // its error code is not looked at.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    std::string s(buf, res.ptr);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point stops the removal of zeros, so zeros before it survive: 100 is first "100.000000",
    // then "100." and finally "100".
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.empty() || s == "-") return "0";
    return s;
}

std::string fmt_ds16(double value) {
    if (!std::isfinite(value)) return "0";
    // The first number of decimals that fits is taken, and the length is tested before zeros are
    // trimmed. One third takes 17 characters with 15 decimals and 16 with 14, giving
    // "0.33333333333333"; 1234.5 first fits with 11 decimals and is then trimmed to "1234.5".
    for (int decimals = 15; decimals >= 0; --decimals) {
        std::string t = fmt::format("{:.{}f}", value, decimals);
        if (t.size() > 16) continue;
        // With no decimals there is no point, and the zeros at the end are then digits of the
        // number: 1e15 is "1000000000000000", which trimming would turn into "1".
        if (t.find('.') != std::string::npos) {
            while (t.back() == '0') t.pop_back();
            if (t.back() == '.') t.pop_back();
        }
        // A tiny negative value such as -1e-20 rounds to "-0.0000000000000" and is trimmed to
        // "-0"; here it loses its sign, while fmt_ds keeps "-0".
        return t == "-0" ? "0" : t;
    }
    // Reached when even the whole digits do not fit, the sign included: 1e16 needs 17 characters
    // and becomes "1.000000000e+16", and so does -1e15, which becomes "-1.000000000e+15".
    return fmt::format("{:.9e}", value);
}

// Stored integers computed with this value, rather than the unrounded one, match what a reader
// gets back. It is 0 for zero, non-finite and very small input such as 1e-15, so a caller that
// divides by it has to handle 0.
double ds16_value(double value) { return std::strtod(fmt_ds16(value).c_str(), nullptr); }

std::string first_chars(std::string_view s, std::size_t n) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    // The cut falls between code points, so no UTF-8 sequence is split. An invalid byte counts as
    // one character, and a letter followed by a combining mark counts as two.
    for (std::size_t count = 0; count < n && i < len; ++count) next_code_point(s, i);
    return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

// ---- clock and UIDs -------------------------------------------------------------------

DateTime date_time_at(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    int64_t secs = duration_cast<seconds>(t.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    // The seconds are split into whole days and a rest: 90061 is one day and 3661 seconds, giving
    // "19700102" and "010101".
    const auto days = sys_days(std::chrono::days(secs / 86400));
    const year_month_day ymd(days);
    const int64_t sod = secs % 86400;
    return {fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day())),
            fmt::format("{:02}{:02}{:02}", sod / 3600, (sod / 60) % 60, sod % 60)};
}

DateTime today() { return date_time_at(std::chrono::system_clock::now()); }

std::string new_uid() {
    using namespace std::chrono;
    int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    if (ns < 0) ns = 0;
    // Two calls that read the same clock value still differ by their counter digits, which repeat
    // only after 10000 UIDs. Relaxed order is enough because the counter publishes no other data;
    // only distinct numbers are needed.
    const uint64_t n = UID_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return fmt::format("2.25.{}{:04}", static_cast<uint64_t>(ns), n % 10000);
}

// ---- tag edits and files ----------------------------------------------------------------

void apply(Item& ds, std::span<const TagPatch> patches) {
    for (const auto& p : patches) {
        // Removal looks only at this item's own level, so the same tag inside a nested sequence
        // stays. Because empty means removal, a patch cannot store a zero-length element; put_str
        // with "" does that.
        if (p.value.empty())
            ds.findAndDeleteElement(p.tag(), OFFalse, OFFalse);
        else
            put_str(ds, p.tag(), p.vr, fit_to_vr(p.vr, p.value));
    }
}

std::size_t max_chars(Vr vr) {
    switch (vr) {
        case Vr::AE:
        case Vr::CS:
        case Vr::SH: return 16;
        case Vr::LO:
        case Vr::PN: return 64;
        case Vr::ST: return 1024;
        case Vr::LT: return 10240;
        case Vr::AS:
        case Vr::AT:
        case Vr::DA:
        case Vr::DS:
        case Vr::DT:
        case Vr::FL:
        case Vr::FD:
        case Vr::IS:
        case Vr::OB:
        case Vr::OD:
        case Vr::OF:
        case Vr::OL:
        case Vr::OV:
        case Vr::OW:
        case Vr::SL:
        case Vr::SQ:
        case Vr::SS:
        case Vr::SV:
        case Vr::TM:
        case Vr::UC:
        case Vr::UI:
        case Vr::UL:
        case Vr::UN:
        case Vr::UR:
        case Vr::US:
        case Vr::UT:
        case Vr::UV: return 0;
    }
    return 0;
}

std::string fit_to_vr(Vr vr, std::string_view value) {
    const std::size_t n = max_chars(vr);
    if (n == 0 || value.size() <= n) return std::string(value);  // n characters take at least n bytes
    // Texts of one value (ST, LT) may hold backslashes; the others split there, and a name also
    // at its component groups.
    const bool multi = vr != Vr::ST && vr != Vr::LT;
    std::string out;
    out.reserve(value.size());
    std::size_t start = 0;
    // Each pass cuts one part and copies its separator, which does not count towards the limit:
    // for SH, "IBSI_1_STS_003_CT\AB" becomes "IBSI_1_STS_003_C\AB". After a separator at the very
    // end, start equals the size, the part is empty and the loop ends with the separator kept.
    while (true) {
        std::size_t end = value.size();
        if (multi) {
            const std::size_t b = value.find('\\', start);
            const std::size_t g = vr == Vr::PN ? value.find('=', start) : std::string_view::npos;
            // A separator that was not found is npos, the largest size_t, so the minimum falls on
            // the nearest one found or on the end of the text.
            end = std::min({end, b, g});
        }
        out += first_chars(value.substr(start, end - start), n);
        if (end == value.size()) break;
        out += value[end];
        start = end + 1;
    }
    return out;
}

namespace {
// Counts by the same steps as first_chars, so the number reported in cut_values agrees with how
// the cut is made.
std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len; ++count) next_code_point(s, i);
    return count;
}
}  // namespace

std::vector<std::string> cut_values(std::span<const TagPatch> patches) {
    std::vector<std::string> out;
    for (const auto& p : patches) {
        std::string fitted = fit_to_vr(p.vr, p.value);
        // The same function that apply uses decides here, so the message shows the text apply
        // stores. Patches that remove an element have an empty value, which fits, and so produce
        // no message.
        if (fitted == p.value) continue;
        DcmTag tag(p.tag());  // the toolkit looks the name up on demand, through a non-const call
        out.push_back(fmt::format("{} “{}” has {} characters where {} holds {}: written as “{}”", tag.getTagName(),
                                  p.value, char_count(p.value), DcmVR(to_evr(p.vr)).getVRName(), max_chars(p.vr),
                                  fitted));
    }
    return out;
}

namespace {

// The toolkit's output into a file descriptor that keeps the operating system's reason when a
// write fails (a full disk, a file size limit), which the toolkit's own file stream reports only
// as a stream suspended.
class FdConsumer : public DcmConsumer {
public:
    // The descriptor is borrowed: save_file opens and closes it.
    explicit FdConsumer(int fd) : fd_(fd) {}
    // The first error sticks; every later write returns 0 without touching the descriptor.
    OFBool good() const override { return error_ == 0; }
    OFCondition status() const override {
        return good() ? EC_Normal : makeOFCondition(OFM_dcmdata, 18, OF_error, std::strerror(error_));
    }
    OFBool isFlushed() const override { return OFTrue; }
    // Room is reported as unlimited until an error, since the descriptor is written to directly
    // and nothing is buffered here.
    offile_off_t avail() const override { return good() ? std::numeric_limits<offile_off_t>::max() : 0; }
    offile_off_t write(const void* buf, offile_off_t buflen) override {
        if (!good() || buf == nullptr || buflen <= 0) return 0;
        const char* p = static_cast<const char*>(buf);
        offile_off_t done = 0;
        // The system may accept fewer bytes than asked, so the rest is offered again. If 1000 of
        // 4096 bytes go out and the disk is then full, the result is 1000 and error_ holds the
        // reason.
        while (done < buflen) {
            const ssize_t n = ::write(fd_, p + done, static_cast<std::size_t>(buflen - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                break;
            }
            done += n;
        }
        return done;
    }
    void flush() override {}
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

class FdStream : public DcmOutputStream {
public:
    // The base class is constructed before consumer_, so it receives only an address, which must
    // not be used until the member exists.
    explicit FdStream(int fd) : DcmOutputStream(&consumer_), consumer_(fd) {}
    int error() const { return consumer_.error(); }

private:
    FdConsumer consumer_;
};

}  // namespace

Status save_file(DcmFileFormat& file, E_TransferSyntax xfer, E_EncodingType encoding, const fs::path& tmp) {
    // O_EXCL makes the call fail when the name is already taken, rather than write into an
    // existing file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io));
    OFCondition c;
    int error = 0;
    {
        FdStream stream(fd);
        DcmWriteCache cache;
        file.transferInit();
        // The meta group is written as it stands, so the transfer syntax it names must already
        // agree with xfer. This also keeps the empty instance UID that write_object may have put
        // there.
        c = file.write(stream, xfer, encoding, &cache, EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_dontUpdateMeta);
        file.transferEnd();
        if (c.good()) stream.flush();
        // Read out here because the stream is gone after this block, and it has to be gone before
        // the descriptor is closed.
        error = stream.error();
    }
    // Closing can report a write failure the system had held back; it counts only when no earlier
    // write failed, so the first cause is kept.
    if (::close(fd) != 0 && error == 0) error = errno;
    // A failed write also makes the toolkit's condition bad, so the system's reason is tested
    // first.
    if (error != 0) return fail(Error(std::strerror(error), ErrorKind::Io));
    if (c.bad()) return fail(Error(c.text(), ErrorKind::Io));
    return {};
}

Status write_object(DataSetPtr ds, std::string_view sop_class_uid, const fs::path& path) {
    dcmtk_setup::ensure();
    const std::string shown = text::lossy_utf8(path);

    // The data set's own SOP class and instance name the file; both must have a text form.
    std::string sop_class(sop_class_uid);
    std::string sop_instance;
    for (const auto& [key, out] :
         {std::pair{DCM_SOPClassUID, &sop_class}, std::pair{DCM_SOPInstanceUID, &sop_instance}}) {
        DcmElement* el = nullptr;
        if (ds->findAndGetElement(key, el, OFFalse).good() && el != nullptr) {
            OFString v;
            // An element under this tag that is not a leaf, such as a sequence, has no text and
            // ends the write with an error. When the element is absent, the class stays the
            // caller's and the instance stays empty.
            OFCondition c = el->isLeaf() ? el->getOFStringArray(v) : EC_IllegalCall;
            if (c.bad()) return fail(Error(c.text()).context("build file meta"));
            *out = v.c_str();
        }
    }
    encode_latin1(*ds);

    // OFFalse hands the data set over without a copy. From here ds is null, so the lookups and the
    // text conversion have to come before this line.
    DcmFileFormat file(ds.release(), OFFalse);
    DcmMetaInfo* meta = file.getMetaInfo();
    meta->putAndInsertString(DCM_MediaStorageSOPClassUID, sop_class.c_str());
    meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, sop_instance.c_str());
    meta->putAndInsertString(DCM_TransferSyntaxUID, UID_LittleEndianExplicitTransferSyntax);

    // The toolkit completes the group (length, version, implementation); an empty instance UID
    // stays empty rather than being replaced by one the toolkit makes up.
    OFCondition c = file.validateMetaInfo(EXS_LittleEndianExplicit, EWM_updateMeta);
    if (c.bad()) return fail(Error(c.text()).context("build file meta"));
    if (sop_instance.empty()) {
        meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, "");
        // The length was worked out while the group held the toolkit's own UID, so it has to be
        // computed again after that value is emptied.
        c = meta->computeGroupLengthAndPadding(EGL_recalcGL, EPD_noChange, EXS_LittleEndianExplicit,
                                               EET_ExplicitLength);
        if (c.bad()) return fail(Error(c.text()).context("build file meta"));
    }

    const fs::path tmp = fsio::temp_sibling(path);
    if (auto saved = save_file(file, EXS_LittleEndianExplicit, EET_UndefinedLength, tmp); !saved) {
        std::error_code ec;
        // An error of the removal itself goes into ec and is dropped, so the caller sees why the
        // write failed.
        fs::remove(tmp, ec);
        return fail(saved.error().context("write {}", shown));
    }
    // Synced before the rename and the folder after it, so a crash never leaves a torn file
    // under the final name.
    return fsio::commit(tmp, path);
}

// ---- export identity ------------------------------------------------------------------

void common_elements(Item& ds, const Ctx& ctx, std::string_view modality) {
    // This value is also what makes write_object convert the texts to Latin-1.
    put_str(ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 100");
    for (const auto& f : ctx.params.fields) {
        if (!f.enabled || f.tag() == DCM_SeriesDescription) continue;
        // An enabled field that is blank after trimming is stored with length zero, not left out.
        // The study UID and modality are put after the loop, so they win over a field of the same
        // tag.
        put_str(ds, f.tag(), f.vr, text::trim(f.value));
    }
    put_str(ds, DCM_StudyInstanceUID, Vr::UI, ctx.study_uid);
    put_str(ds, DCM_Modality, Vr::CS, modality);
}

std::string sanitize_cs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    // One character comes out per code point, not per byte: "Ü1-a" becomes "_1_A". The result is
    // not shortened to the 16 characters of a CS value.
    while (i < n) {
        const int32_t c = next_code_point(text, i);
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += static_cast<char>(c);
        else
            out += '_';
    }
    return out;
}

}  // namespace qrv::dicom_export
