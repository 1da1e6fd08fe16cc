#include "dicom/elements.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qrv::elements {

namespace {

// Top-level element with a primitive value, or null (absent, sequence, encapsulated pixels).
DcmElement* leaf(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(tag, el, OFFalse).bad() || el == nullptr) return nullptr;
    if (!el->isLeaf()) return nullptr;
    if (el->ident() == EVR_PixelData) {
        auto* pd = OFstatic_cast(DcmPixelData*, el);
        E_TransferSyntax rep = EXS_Unknown;
        const DcmRepresentationParameter* param = nullptr;
        pd->getCurrentRepresentationKey(rep, param);
        if (rep != EXS_Unknown && DcmXfer(rep).isEncapsulated()) return nullptr;
    }
    return el;
}

enum class Kind { Text, DateTime, Tag, Int, Float, Other };

Kind kind_of(DcmEVR vr) {
    // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_DA:
        case EVR_DT:
        case EVR_TM: return Kind::DateTime;
        case EVR_AE:
        case EVR_AS:
        case EVR_CS:
        case EVR_DS:
        case EVR_IS:
        case EVR_LO:
        case EVR_LT:
        case EVR_PN:
        case EVR_SH:
        case EVR_ST:
        case EVR_UC:
        case EVR_UI:
        case EVR_UR:
        case EVR_UT: return Kind::Text;
        case EVR_AT: return Kind::Tag;
        case EVR_OB:
        case EVR_OW:
        case EVR_US:
        case EVR_SS:
        case EVR_UL:
        case EVR_SL:
        case EVR_OL:
        case EVR_UV:
        case EVR_SV:
        case EVR_OV: return Kind::Int;
        case EVR_FL:
        case EVR_FD:
        case EVR_OF:
        case EVR_OD: return Kind::Float;
        default: return Kind::Other;
    }
#pragma GCC diagnostic pop
}

// Text VRs that hold one value in which a backslash is ordinary text.
bool single_valued_text(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR; }

std::string_view strip_trailing_padding(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

std::string_view strip_ws_nul(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal number with optional sign, fraction and exponent; the whole text must be used.
std::optional<double> parse_f64(std::string_view raw) {
    std::string_view s = strip_ws_nul(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Rules out "inf", "nan" and a second sign, which the parser below would accept.
    if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return std::nullopt;
    double v = 0.0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<std::int64_t> parse_i64(std::string_view raw) {
    std::string_view s = strip_ws_nul(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    if (v > std::uint64_t{1} << 63) return std::nullopt;
    if (!negative && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// The raw text of a string element (padding included).
std::string raw_text(DcmElement* el) {
    char* p = nullptr;
    Uint32 n = 0;
    if (el->getString(p, n).bad() || p == nullptr) return {};
    return std::string(p, n);
}

// The values of a multi-valued text element, without interpreting them.
std::vector<std::string_view> split_values(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t bs = s.find('\\', start);
        if (bs == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, bs - start));
        start = bs + 1;
    }
}

// The rules every text value goes through, whichever reader found it.

// Each value loses its trailing padding; values are joined with "\".
std::string joined_text(std::string_view raw, bool single) {
    if (single) return std::string(strip_trailing_padding(raw));
    std::string out;
    bool first = true;
    for (std::string_view v : split_values(raw)) {
        if (!first) out += '\\';
        first = false;
        out += strip_trailing_padding(v);
    }
    return out;
}

// The finished text of str_of: trimmed, nothing when empty.
std::optional<std::string> finished_text(std::string_view out) {
    std::string_view trimmed = text::trim(out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string_view first_text_value(std::string_view raw, bool single) {
    if (single) return raw;
    const std::size_t bs = raw.find('\\');
    return bs == std::string_view::npos ? raw : raw.substr(0, bs);
}

std::optional<double> text_f64(std::string_view raw, bool single) {
    if (raw.empty()) return std::nullopt;
    return parse_f64(first_text_value(raw, single));
}

std::optional<std::int32_t> narrow_i32(std::optional<std::int64_t> v) {
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int32_t> text_i32(std::string_view raw, bool single) {
    if (raw.empty()) return std::nullopt;
    return narrow_i32(parse_i64(first_text_value(raw, single)));
}

std::optional<std::vector<double>> text_f64s(std::string_view raw, bool single) {
    if (raw.empty()) return std::nullopt;
    std::vector<double> out;
    if (single) {
        auto v = parse_f64(raw);
        if (!v) return std::nullopt;
        out.push_back(*v);
        return out;
    }
    for (std::string_view s : split_values(raw)) {
        auto v = parse_f64(s);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::size_t value_size(DcmEVR vr) {
    // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_OB: return 1;
        case EVR_OW:
        case EVR_US:
        case EVR_SS: return 2;
        case EVR_UL:
        case EVR_SL:
        case EVR_OL:
        case EVR_FL:
        case EVR_OF: return 4;
        default: return 8;
    }
#pragma GCC diagnostic pop
}

std::size_t binary_count(DcmElement* el, DcmEVR vr) { return el->getLength() / value_size(vr); }

// The value at `pos` of an integer VR, widened.
std::optional<std::int64_t> int_at(DcmElement* el, DcmEVR vr, unsigned long pos) {
    bool ok = false;
    std::int64_t out = 0;
    // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_OB: {
            Uint8 v = 0;
            ok = el->getUint8(v, pos).good();
            out = v;
            break;
        }
        case EVR_OW:
        case EVR_US: {
            Uint16 v = 0;
            ok = el->getUint16(v, pos).good();
            out = v;
            break;
        }
        case EVR_SS: {
            Sint16 v = 0;
            ok = el->getSint16(v, pos).good();
            out = v;
            break;
        }
        case EVR_UL:
        case EVR_OL: {
            Uint32 v = 0;
            ok = el->getUint32(v, pos).good();
            out = v;
            break;
        }
        case EVR_SL: {
            Sint32 v = 0;
            ok = el->getSint32(v, pos).good();
            out = v;
            break;
        }
        case EVR_UV:
        case EVR_OV: {
            Uint64 v = 0;
            ok = el->getUint64(v, pos).good();
            if (v > static_cast<Uint64>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            out = static_cast<std::int64_t>(v);
            break;
        }
        case EVR_SV: {
            Sint64 v = 0;
            ok = el->getSint64(v, pos).good();
            out = v;
            break;
        }
        default: return std::nullopt;
    }
#pragma GCC diagnostic pop
    if (!ok) return std::nullopt;
    return out;
}

// The value at `pos` of a numeric VR as a 64-bit float (64-bit integers may round).
std::optional<double> num_at(DcmElement* el, DcmEVR vr, unsigned long pos) {
    if (vr == EVR_FL || vr == EVR_OF) {
        Float32 v = 0;
        if (el->getFloat32(v, pos).bad()) return std::nullopt;
        return v;
    }
    if (vr == EVR_FD || vr == EVR_OD) {
        Float64 v = 0;
        if (el->getFloat64(v, pos).bad()) return std::nullopt;
        return v;
    }
    if (vr == EVR_UV || vr == EVR_OV) {
        Uint64 v = 0;
        if (el->getUint64(v, pos).bad()) return std::nullopt;
        return static_cast<double>(v);
    }
    auto i = int_at(el, vr, pos);
    if (!i) return std::nullopt;
    return static_cast<double>(*i);
}

}  // namespace

std::optional<std::string> str_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = leaf(ds, tag);
    if (el == nullptr) return std::nullopt;
    const DcmEVR vr = el->getVR();
    std::string out;
    switch (kind_of(vr)) {
        case Kind::Text:
        case Kind::DateTime: {
            out = joined_text(raw_text(el), single_valued_text(vr));
            break;
        }
        case Kind::Int:
        case Kind::Float: {
            const std::size_t n = binary_count(el, vr);
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) out += '\\';
                if (kind_of(vr) == Kind::Float) {
                    auto v = num_at(el, vr, i);
                    if (v)
                        out += (vr == EVR_FL || vr == EVR_OF) ? text::plain(static_cast<float>(*v)) : text::plain(*v);
                } else if (vr == EVR_UV || vr == EVR_OV) {
                    Uint64 v = 0;
                    if (el->getUint64(v, i).good()) out += fmt::format("{}", v);
                } else if (auto v = int_at(el, vr, i)) {
                    out += fmt::format("{}", *v);
                }
            }
            break;
        }
        case Kind::Tag:
        case Kind::Other: {
            OFString s;
            if (el->getOFStringArray(s, OFFalse).bad()) return std::nullopt;
            out.assign(s.c_str(), s.length());
            break;
        }
    }
    return finished_text(out);
}

std::optional<double> f64_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = leaf(ds, tag);
    if (el == nullptr) return std::nullopt;
    const DcmEVR vr = el->getVR();
    switch (kind_of(vr)) {
        case Kind::Text:
            if (el->getLength() == 0) return std::nullopt;
            return text_f64(raw_text(el), single_valued_text(vr));
        case Kind::Int:
        case Kind::Float:
            if (binary_count(el, vr) == 0) return std::nullopt;
            return num_at(el, vr, 0);
        case Kind::DateTime:
        case Kind::Tag:
        case Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int32_t> i32_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = leaf(ds, tag);
    if (el == nullptr) return std::nullopt;
    const DcmEVR vr = el->getVR();
    switch (kind_of(vr)) {
        case Kind::Text:
            if (el->getLength() == 0) return std::nullopt;
            return text_i32(raw_text(el), single_valued_text(vr));
        case Kind::Int:
            if (binary_count(el, vr) == 0) return std::nullopt;
            return narrow_i32(int_at(el, vr, 0));
        case Kind::DateTime:
        case Kind::Float:
        case Kind::Tag:
        case Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<double>> f64s_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = leaf(ds, tag);
    if (el == nullptr) return std::nullopt;
    const DcmEVR vr = el->getVR();
    std::vector<double> out;
    switch (kind_of(vr)) {
        case Kind::Text:
            if (el->getLength() == 0) return std::nullopt;
            return text_f64s(raw_text(el), single_valued_text(vr));
        case Kind::Int:
        case Kind::Float: {
            const std::size_t n = binary_count(el, vr);
            if (n == 0) return std::nullopt;
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto v = num_at(el, vr, i);
                if (!v) return std::nullopt;
                out.push_back(*v);
            }
            return out;
        }
        case Kind::DateTime:
        case Kind::Tag:
        case Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<DcmItem*>> items_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(tag, el, OFFalse).bad() || el == nullptr) return std::nullopt;
    if (el->ident() != EVR_SQ) return std::nullopt;
    auto* seq = OFstatic_cast(DcmSequenceOfItems*, el);
    std::vector<DcmItem*> items;
    const unsigned long n = seq->card();
    items.reserve(n);
    // Item by item from the one before: the toolkit's getItem(i) walks its list from the start,
    // which made a sequence of many items quadratic.
    for (DcmObject* o = seq->nextInContainer(nullptr); o != nullptr && items.size() < n; o = seq->nextInContainer(o))
        items.push_back(OFstatic_cast(DcmItem*, o));
    return items;
}

// =============================================================================================
// The fast reader's view of a header
// =============================================================================================

namespace {

// The elements the fast reader's results are asked for, with the VR the toolkit's dictionary
// gives them (what it reads them as under implicit VR).
struct Known {
    DcmTagKey tag;
    const char* vr;
};
const Known kKnown[] = {
    {DCM_SpecificCharacterSet, "CS"},
    {DCM_SOPClassUID, "UI"},
    {DCM_StudyDate, "DA"},
    {DCM_SeriesTime, "TM"},
    {DCM_AcquisitionTime, "TM"},
    {DCM_Modality, "CS"},
    {DCM_StudyDescription, "LO"},
    {DCM_SeriesDescription, "LO"},
    {DCM_PatientName, "PN"},
    {DCM_PatientID, "LO"},
    {DCM_PatientBirthDate, "DA"},
    {DCM_PatientWeight, "DS"},
    {DCM_SliceThickness, "DS"},
    {DCM_RadiopharmaceuticalStartTime, "TM"},
    {DCM_RadionuclideTotalDose, "DS"},
    {DCM_RadionuclideHalfLife, "DS"},
    {DCM_StudyInstanceUID, "UI"},
    {DCM_SeriesInstanceUID, "UI"},
    {DCM_StudyID, "SH"},
    {DCM_SeriesNumber, "IS"},
    {DCM_ImagePositionPatient, "DS"},
    {DCM_ImageOrientationPatient, "DS"},
    {DCM_FrameOfReferenceUID, "UI"},
    {DCM_TemporalPositionIdentifier, "IS"},
    {DCM_NumberOfFrames, "IS"},
    {DCM_SamplesPerPixel, "US"},
    {DCM_PhotometricInterpretation, "CS"},
    {DCM_Rows, "US"},
    {DCM_Columns, "US"},
    {DCM_PixelSpacing, "DS"},
    {DCM_BitsAllocated, "US"},
    {DCM_BitsStored, "US"},
    {DCM_HighBit, "US"},
    {DCM_PixelRepresentation, "US"},
    {DCM_WindowCenter, "DS"},
    {DCM_WindowWidth, "DS"},
    {DCM_RescaleIntercept, "DS"},
    {DCM_RescaleSlope, "DS"},
    {DCM_Units, "CS"},
    {DCM_AcquisitionNumber, "IS"},
    {DCM_TemporalPositionIndex, "UL"},
    {DCM_TriggerTime, "DS"},
    {DCM_EchoNumbers, "IS"},
    {DCM_DiffusionBValue, "FD"},
    {DCM_NominalPercentageOfCardiacPhase, "FL"},
    {DCM_EchoTime, "DS"},
    {DCM_RadiopharmaceuticalInformationSequence, "SQ"},
};

const Known* known(std::uint32_t tag) {
    for (const Known& k : kKnown)
        if (tag_number(k.tag) == tag) return &k;
    return nullptr;
}

// Whether every element the getters may be asked for is written with the VR the toolkit would
// read it as, and an item's tags ascend (the toolkit keeps one element per tag). Otherwise the
// toolkit reads the file, so that odd encodings keep its exact behaviour.
// Whether a value reads alike through the getters and the toolkit: a text without control bytes
// (a NUL only as the last, padding byte), a UID within its 64 characters, one 16-bit number where
// one is read. A damaged length that swallows the elements after it, binary bytes and all, fails
// this, and the toolkit then decides what the file says.
bool plain_value(const dicomfile::Parsed& file, const dicomfile::Element& e, const Known& k) {
    const std::string_view vr(k.vr, 2);
    if (vr == "US") return e.length == 2;
    if (vr == "UL") return e.length == 4;
    if (vr == "FD") return e.length == 8;
    if (vr == "FL") return e.length == 4;
    if (vr == "SQ") return true;
    if (vr == "UI" && e.length > 64) return false;
    const auto v = file.value(e);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] < 0x20 && !(v[i] == 0 && i + 1 == v.size())) return false;
    return true;
}

bool usable_items(const dicomfile::Parsed& file, const std::vector<dicomfile::Element>& elements) {
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        if (i > 0 && e.tag <= prev) return false;
        prev = e.tag;
        const Known* k = known(e.tag);
        if (!k) continue;
        if (!plain_value(file, e, *k)) return false;
        if (!file.implicit_vr && (e.vr[0] != k->vr[0] || e.vr[1] != k->vr[1])) return false;
    }
    return true;
}

}  // namespace

// Whether the file as a whole is for the fast getters: its top-level elements and the first
// item asked for pass `usable`, and no element they ask for is a sequence where they expect a
// value.
bool usable(const dicomfile::Parsed& file) {
    if (!usable_items(file, file.elements)) return false;
    if (file.first_item && !usable_items(file, *file.first_item)) return false;
    for (std::uint32_t t : file.sequences)
        if (const Known* k = known(t); k && std::string_view(k->vr) != "SQ") return false;
    return true;
}

const dicomfile::Element* FastItem::find(const DcmTagKey& tag) const {
    const std::uint32_t t = tag_number(tag);
    for (const auto& e : *elements)
        if (e.tag == t) return &e;
    return nullptr;
}
// The value as the toolkit hands it out: it removes every space from a UID when it reads it.
std::string FastItem::raw(const dicomfile::Element& e) const {
    auto v = file->value(e);
    std::string out(reinterpret_cast<const char*>(v.data()), v.size());
    const Known* k = known(e.tag);
    if (k && std::string_view(k->vr) == "UI") std::erase(out, ' ');
    return out;
}
namespace {
// The width of one value of a binary element the getters are asked for (US, UL, FD), else 0.
std::size_t binary(const DcmTagKey& tag) {
    const Known* k = known(tag_number(tag));
    if (!k) return 0;
    const std::string_view vr(k->vr, 2);
    return vr == "US" ? 2 : vr == "UL" || vr == "FL" ? 4 : vr == "FD" ? 8 : 0;
}
bool single_float(const DcmTagKey& tag) {
    const Known* k = known(tag_number(tag));
    return k && std::string_view(k->vr, 2) == "FL";
}
bool floating(const DcmTagKey& tag) { return binary(tag) == 8 || single_float(tag); }
// A binary value as read for `tag`: the bits of a 32-bit float where the tag is one.
std::optional<double> valued(const DcmTagKey& tag, std::optional<double> v) {
    if (v && single_float(tag)) return std::bit_cast<float>(static_cast<std::uint32_t>(*v));
    return v;
}
}  // namespace
std::optional<std::uint16_t> FastItem::us(const dicomfile::Element& e) const {
    if (e.length < 2) return std::nullopt;
    const auto v = file->value(e);
    return file->big_endian ? static_cast<std::uint16_t>(v[0] << 8 | v[1])
                            : static_cast<std::uint16_t>(v[1] << 8 | v[0]);
}
// Value `index` of a binary element of values `width` bytes wide, in the file's byte order.
std::optional<double> FastItem::number(const dicomfile::Element& e, std::size_t width, std::size_t index) const {
    if (e.length < (index + 1) * width) return std::nullopt;
    const auto v = file->value(e).subspan(index * width, width);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t b = file->big_endian ? i : width - 1 - i;
        bits = bits << 8 | v[b];
    }
    if (width == 8) return std::bit_cast<double>(bits);
    return static_cast<double>(bits);
}
std::optional<std::string> FastItem::str(const DcmTagKey& tag) const {
    const auto* e = find(tag);
    if (!e) return std::nullopt;
    if (const std::size_t width = binary(tag)) {
        std::string out;
        for (std::size_t i = 0; (i + 1) * width <= e->length; ++i) {
            if (i > 0) out += '\\';
            out += floating(tag) ? text::plain(*valued(tag, number(*e, width, i)))
                                 : fmt::format("{}", *number(*e, width, i));
        }
        return finished_text(out);
    }
    return finished_text(joined_text(raw(*e), false));
}
std::optional<double> FastItem::f64(const DcmTagKey& tag) const {
    const auto* e = find(tag);
    if (!e) return std::nullopt;
    if (const std::size_t width = binary(tag)) return valued(tag, number(*e, width, 0));
    return text_f64(raw(*e), false);
}
std::optional<std::int32_t> FastItem::i32(const DcmTagKey& tag) const {
    const auto* e = find(tag);
    if (!e) return std::nullopt;
    if (floating(tag)) return std::nullopt;
    if (const std::size_t width = binary(tag)) {
        const auto v = number(*e, width, 0);
        if (!v || *v > 2147483647.0) return std::nullopt;
        return static_cast<std::int32_t>(*v);
    }
    return text_i32(raw(*e), false);
}
std::optional<std::vector<double>> FastItem::f64s(const DcmTagKey& tag) const {
    const auto* e = find(tag);
    if (!e || binary(tag)) return std::nullopt;
    return text_f64s(raw(*e), false);
}
std::optional<FastItem> FastItem::first_item(const DcmTagKey& tag) const {
    if (elements != &file->elements || tag != DCM_RadiopharmaceuticalInformationSequence || !file->first_item)
        return std::nullopt;
    return FastItem{file, &*file->first_item};
}
bool FastItem::exists(const DcmTagKey& tag) const {
    return find(tag) != nullptr ||
           std::find(file->sequences.begin(), file->sequences.end(), tag_number(tag)) != file->sequences.end();
}

}  // namespace qrv::elements
