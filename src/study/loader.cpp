#include "study/loader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::loader {

namespace fs = std::filesystem;
using geometry::Vec3;

namespace {
// Set by tests to read every file through the toolkit.
std::atomic<bool> toolkit_only{false};
}  // namespace

// =============================================================================================
// Element getters
// =============================================================================================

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
    switch (vr) {
        case EVR_DA:
        case EVR_DT:
        case EVR_TM:
            return Kind::DateTime;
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
        case EVR_UT:
            return Kind::Text;
        case EVR_AT:
            return Kind::Tag;
        case EVR_OB:
        case EVR_OW:
        case EVR_US:
        case EVR_SS:
        case EVR_UL:
        case EVR_SL:
        case EVR_OL:
        case EVR_UV:
        case EVR_SV:
        case EVR_OV:
            return Kind::Int;
        case EVR_FL:
        case EVR_FD:
        case EVR_OF:
        case EVR_OD:
            return Kind::Float;
        default:
            return Kind::Other;
    }
}

// Text VRs that hold one value in which a backslash is ordinary text.
bool single_valued_text(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR; }

std::string_view strip_trailing_padding(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

std::string_view strip_ws_nul(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0'; };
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
    switch (vr) {
        case EVR_OB:
            return 1;
        case EVR_OW:
        case EVR_US:
        case EVR_SS:
            return 2;
        case EVR_UL:
        case EVR_SL:
        case EVR_OL:
        case EVR_FL:
        case EVR_OF:
            return 4;
        default:
            return 8;
    }
}

std::size_t binary_count(DcmElement* el, DcmEVR vr) { return el->getLength() / value_size(vr); }

// The value at `pos` of an integer VR, widened.
std::optional<std::int64_t> int_at(DcmElement* el, DcmEVR vr, unsigned long pos) {
    bool ok = false;
    std::int64_t out = 0;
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
        default:
            return std::nullopt;
    }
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
                    if (v) out += (vr == EVR_FL || vr == EVR_OF) ? text::plain(static_cast<float>(*v)) : text::plain(*v);
                } else if (vr == EVR_UV || vr == EVR_OV) {
                    Uint64 v = 0;
                    if (el->getUint64(v, i).good()) out += fmt::format("{}", v);
                } else if (auto v = int_at(el, vr, i)) {
                    out += fmt::format("{}", *v);
                }
            }
            break;
        }
        default: {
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
        default:
            return std::nullopt;
    }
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
        default:
            return std::nullopt;
    }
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
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<DcmItem*>> items_of(DcmItem& ds, const DcmTagKey& tag) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(tag, el, OFFalse).bad() || el == nullptr) return std::nullopt;
    if (el->ident() != EVR_SQ) return std::nullopt;
    auto* seq = OFstatic_cast(DcmSequenceOfItems*, el);
    std::vector<DcmItem*> items;
    const unsigned long n = seq->card();
    items.reserve(n);
    for (unsigned long i = 0; i < n; ++i) items.push_back(seq->getItem(i));
    return items;
}

// =============================================================================================
// Series records and the SUV factor
// =============================================================================================

namespace {
std::string text_of(DcmItem& ds, const DcmTagKey& tag) { return str_of(ds, tag).value_or(std::string()); }

// The getters over one item read by the toolkit.
struct ToolkitItem {
    DcmItem* ds;
    std::optional<std::string> str(const DcmTagKey& tag) const { return str_of(*ds, tag); }
    std::optional<double> f64(const DcmTagKey& tag) const { return f64_of(*ds, tag); }
    std::optional<std::int32_t> i32(const DcmTagKey& tag) const { return i32_of(*ds, tag); }
    std::optional<std::vector<double>> f64s(const DcmTagKey& tag) const { return f64s_of(*ds, tag); }
    std::optional<ToolkitItem> first_item(const DcmTagKey& tag) const {
        auto items = items_of(*ds, tag);
        if (!items || items->empty()) return std::nullopt;
        return ToolkitItem{items->front()};
    }
};

// The elements the fast reader's results are asked for, with the VR the toolkit's dictionary
// gives them (what it reads them as under implicit VR).
struct Known {
    DcmTagKey tag;
    const char* vr;
};
const Known kKnown[] = {
    {DCM_SOPClassUID, "UI"}, {DCM_StudyDate, "DA"}, {DCM_SeriesTime, "TM"}, {DCM_AcquisitionTime, "TM"},
    {DCM_Modality, "CS"}, {DCM_StudyDescription, "LO"}, {DCM_SeriesDescription, "LO"}, {DCM_PatientName, "PN"},
    {DCM_PatientID, "LO"}, {DCM_PatientWeight, "DS"}, {DCM_SliceThickness, "DS"},
    {DCM_RadiopharmaceuticalStartTime, "TM"}, {DCM_RadionuclideTotalDose, "DS"}, {DCM_RadionuclideHalfLife, "DS"},
    {DCM_StudyInstanceUID, "UI"}, {DCM_SeriesInstanceUID, "UI"}, {DCM_StudyID, "SH"}, {DCM_SeriesNumber, "IS"},
    {DCM_ImagePositionPatient, "DS"}, {DCM_ImageOrientationPatient, "DS"}, {DCM_FrameOfReferenceUID, "UI"},
    {DCM_TemporalPositionIdentifier, "IS"}, {DCM_NumberOfFrames, "IS"}, {DCM_Rows, "US"}, {DCM_Columns, "US"},
    {DCM_PixelSpacing, "DS"}, {DCM_BitsAllocated, "US"}, {DCM_BitsStored, "US"}, {DCM_HighBit, "US"},
    {DCM_PixelRepresentation, "US"}, {DCM_WindowCenter, "DS"}, {DCM_WindowWidth, "DS"},
    {DCM_RescaleIntercept, "DS"}, {DCM_RescaleSlope, "DS"}, {DCM_Units, "CS"},
    {DCM_RadiopharmaceuticalInformationSequence, "SQ"},
};

std::uint32_t tag_number(const DcmTagKey& t) { return std::uint32_t{t.getGroup()} << 16 | t.getElement(); }

const Known* known(std::uint32_t tag) {
    for (const Known& k : kKnown)
        if (tag_number(k.tag) == tag) return &k;
    return nullptr;
}

// Whether every element the getters may be asked for is written with the VR the toolkit would
// read it as, and an item's tags ascend (the toolkit keeps one element per tag). Otherwise the
// toolkit reads the file, so that odd encodings keep its exact behaviour.
bool usable(const dicomfile::Parsed& file, const std::vector<dicomfile::Element>& elements) {
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        if (i > 0 && e.tag <= prev) return false;
        prev = e.tag;
        if (file.implicit_vr) continue;
        if (const Known* k = known(e.tag); k && (e.vr[0] != k->vr[0] || e.vr[1] != k->vr[1])) return false;
    }
    return true;
}

// Whether the file as a whole is for the fast getters: its top-level elements and the first
// item asked for pass `usable`, and no element they ask for is a sequence where they expect a
// value.
bool usable(const dicomfile::Parsed& file) {
    if (!usable(file, file.elements)) return false;
    if (file.first_item && !usable(file, *file.first_item)) return false;
    for (std::uint32_t t : file.sequences)
        if (const Known* k = known(t); k && std::string_view(k->vr) != "SQ") return false;
    return true;
}

// The getters over one item found by the fast reader; only the elements of kKnown are asked
// for, each with the VR checked by `usable`.
struct FastItem {
    const dicomfile::Parsed* file;
    const std::vector<dicomfile::Element>* elements;

    const dicomfile::Element* find(const DcmTagKey& tag) const {
        const std::uint32_t t = tag_number(tag);
        for (const auto& e : *elements)
            if (e.tag == t) return &e;
        return nullptr;
    }
    // The value as the toolkit hands it out: it removes every space from a UID when it reads it.
    std::string raw(const dicomfile::Element& e) const {
        auto v = file->value(e);
        std::string out(reinterpret_cast<const char*>(v.data()), v.size());
        const Known* k = known(e.tag);
        if (k && std::string_view(k->vr) == "UI") std::erase(out, ' ');
        return out;
    }
    static bool binary(const DcmTagKey& tag) {
        const Known* k = known(tag_number(tag));
        return k && k->vr[0] == 'U' && k->vr[1] == 'S';
    }
    std::optional<std::uint16_t> us(const dicomfile::Element& e) const {
        if (e.length < 2) return std::nullopt;
        const auto v = file->value(e);
        return file->big_endian ? static_cast<std::uint16_t>(v[0] << 8 | v[1]) : static_cast<std::uint16_t>(v[1] << 8 | v[0]);
    }
    std::optional<std::string> str(const DcmTagKey& tag) const {
        const auto* e = find(tag);
        if (!e) return std::nullopt;
        if (binary(tag)) {
            std::string out;
            for (std::size_t i = 0; i + 2 <= e->length; i += 2) {
                if (i > 0) out += '\\';
                dicomfile::Element one = *e;
                one.at += i;
                out += fmt::format("{}", *us(one));
            }
            return finished_text(out);
        }
        return finished_text(joined_text(raw(*e), false));
    }
    std::optional<double> f64(const DcmTagKey& tag) const {
        const auto* e = find(tag);
        if (!e) return std::nullopt;
        if (binary(tag)) return us(*e);
        return text_f64(raw(*e), false);
    }
    std::optional<std::int32_t> i32(const DcmTagKey& tag) const {
        const auto* e = find(tag);
        if (!e) return std::nullopt;
        if (binary(tag)) return us(*e);
        return text_i32(raw(*e), false);
    }
    std::optional<std::vector<double>> f64s(const DcmTagKey& tag) const {
        const auto* e = find(tag);
        if (!e || binary(tag)) return std::nullopt;
        return text_f64s(raw(*e), false);
    }
    std::optional<FastItem> first_item(const DcmTagKey& tag) const {
        if (elements != &file->elements || tag != DCM_RadiopharmaceuticalInformationSequence || !file->first_item)
            return std::nullopt;
        return FastItem{file, &*file->first_item};
    }
    bool exists(const DcmTagKey& tag) const {
        return find(tag) != nullptr ||
               std::find(file->sequences.begin(), file->sequences.end(), tag_number(tag)) != file->sequences.end();
    }
};

template <class Item>
std::optional<std::int64_t> wide_i32(const Item& ds, const DcmTagKey& tag) {
    auto v = ds.i32(tag);
    if (!v) return std::nullopt;
    return std::int64_t{*v};
}

template <class Item>
std::string text_in(const Item& ds, const DcmTagKey& tag) {
    return ds.str(tag).value_or(std::string());
}

template <class Item>
std::optional<double> suv_factor_in(const Item& ds) {
    if (ds.str(DCM_Modality) != "PT") return std::nullopt;
    if (ds.str(DCM_Units) != "BQML") return std::nullopt;
    auto weight = ds.f64(DCM_PatientWeight);
    if (!weight) return std::nullopt;
    auto first = ds.first_item(DCM_RadiopharmaceuticalInformationSequence);
    if (!first) return std::nullopt;
    auto dose = first->f64(DCM_RadionuclideTotalDose);
    auto half_life = first->f64(DCM_RadionuclideHalfLife);
    auto start_text = first->str(DCM_RadiopharmaceuticalStartTime);
    if (!dose || !half_life || !start_text) return std::nullopt;
    auto start = tm_seconds(*start_text);
    if (!start) return std::nullopt;
    // A Series Time that is present but unreadable does not fall back to the Acquisition Time.
    auto series_text = ds.str(DCM_SeriesTime);
    if (!series_text) series_text = ds.str(DCM_AcquisitionTime);
    if (!series_text) return std::nullopt;
    auto series_time = tm_seconds(*series_text);
    if (!series_time) return std::nullopt;
    return suv_bw_factor(*weight, *dose, *half_life, *series_time - *start);
}

template <class Item>
SeriesInfo series_info_in(const Item& ds, const fs::path& path) {
    SeriesInfo s;
    s.series_instance_uid = text_in(ds, DCM_SeriesInstanceUID);
    s.modality = text_in(ds, DCM_Modality);
    s.description = text_in(ds, DCM_SeriesDescription);
    s.patient_id = text_in(ds, DCM_PatientID);
    s.patient_name = text_in(ds, DCM_PatientName);
    s.study_instance_uid = text_in(ds, DCM_StudyInstanceUID);
    s.study_date = text_in(ds, DCM_StudyDate);
    s.study_description = text_in(ds, DCM_StudyDescription);
    s.study_id = text_in(ds, DCM_StudyID);
    s.series_number = wide_i32(ds, DCM_SeriesNumber);
    s.temporal_position = wide_i32(ds, DCM_TemporalPositionIdentifier);
    s.suv_factor = suv_factor_in(ds);
    s.files.push_back(path);
    return s;
}
}  // namespace

PatientMeta patient_meta_of(DcmItem& ds) {
    return PatientMeta{text_of(ds, DCM_PatientName), text_of(ds, DCM_PatientID), text_of(ds, DCM_StudyDate),
                       text_of(ds, DCM_StudyDescription), text_of(ds, DCM_StudyID)};
}

SeriesInfo series_info_of(DcmItem& ds, const fs::path& path) { return series_info_in(ToolkitItem{&ds}, path); }

std::optional<double> tm_seconds(std::string_view text) {
    std::string kept;
    for (char c : text)
        if ((c >= '0' && c <= '9') || c == '.') kept += c;
    if (kept.size() < 6) return std::nullopt;
    auto part = [](std::string_view s) -> std::optional<double> {
        double v = 0.0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
        if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    const std::string_view k(kept);
    auto h = part(k.substr(0, 2));
    auto m = part(k.substr(2, 2));
    auto s = part(k.substr(4));
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *s;
}

std::optional<double> suv_bw_factor(double weight_kg, double dose_bq, double half_life_s, double elapsed_s) {
    // Written as "not above 0" so that a NaN input gives nothing as well.
    if (!(weight_kg > 0.0) || !(dose_bq > 0.0) || !(half_life_s > 0.0)) return std::nullopt;
    if (elapsed_s < 0.0) elapsed_s += 86400.0;
    if (!(elapsed_s >= 0.0) || elapsed_s > 21600.0) return std::nullopt;
    const double decayed = dose_bq * std::exp2(-elapsed_s / half_life_s);
    if (!(decayed > 0.0)) return std::nullopt;
    return weight_kg * 1000.0 / decayed;
}

std::optional<double> suv_factor_of(DcmItem& ds) { return suv_factor_in(ToolkitItem{&ds}); }

// =============================================================================================
// Series reconstruction
// =============================================================================================

namespace {

struct SliceRec {
    std::optional<double> thickness;
    std::string frame_of_reference_uid;
    std::vector<int16_t> pixels;
    Vec3 position;
    double depth = 0.0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    Vec3 row_dir;
    Vec3 col_dir;
    std::array<double, 2> pixel_spacing{1.0, 1.0};
    std::optional<std::pair<float, float>> window;
    int16_t min_value = 32767;
    int16_t max_value = -32768;
    // The index of the plane of the volume block the voxels went to, when they went there rather
    // than to `pixels`.
    std::optional<std::size_t> slot;
};

// A plane of the volume block to convert a slice's voxels into: taken only by a slice of
// exactly `size` voxels.
struct Target {
    std::int16_t* data = nullptr;
    std::size_t size = 0;
    std::size_t slot = 0;
};


// Stored values of one sample type: shifted down past the unused low bits, masked to Bits
// Stored and sign-extended for signed data.
template <class T>
struct Sample {
    int shift;
    int bits;
    bool is_signed;
    std::uint64_t mask;
    std::int64_t operator()(const std::uint8_t* p) const {
        T raw;
        std::memcpy(&raw, p, sizeof raw);  // the toolkit holds OW data in host byte order
        std::uint64_t v = (std::uint64_t{raw} >> shift) & mask;
        if (is_signed && (v >> (bits - 1)) != 0) return static_cast<std::int64_t>(v) - (std::int64_t{1} << bits);
        return static_cast<std::int64_t>(v);
    }
};

template <class T, class F>
void convert_with(const Decoded& d, std::size_t n, std::int16_t* out, F&& to_voxel) {
    const int bits = std::min(d.bits_stored, static_cast<int>(8 * sizeof(T)));
    const int shift = std::max(0, d.high_bit + 1 - bits);
    const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    const Sample<T> sample{shift, bits, d.is_signed, mask};
    const std::uint8_t* p = d.data;
    for (std::size_t i = 0; i < n; ++i, p += sizeof(T)) out[i] = to_voxel(sample(p));
}

// A rescaled value as a voxel: the toolkit's 32-bit float, rounded half away from zero and
// saturated; not-a-number becomes 0.
std::int16_t float_voxel(double stored, double slope, double intercept) {
    const float f = static_cast<float>(stored * slope + intercept);
    if (std::isnan(f)) return 0;
    const float r = std::round(f);
    if (r <= -32768.0f) return -32768;
    if (r >= 32767.0f) return 32767;
    return static_cast<std::int16_t>(r);
}

// Whether stored + intercept is exact in 16 bits for every possible stored value.
bool integer_way(const Decoded& d) {
    if (d.slope != 1.0 || !std::isfinite(d.intercept) || std::floor(d.intercept) != d.intercept) return false;
    int b = std::min(d.bits_stored, 16);
    if (b == 0) b = 1;
    const double lo = d.is_signed ? -std::ldexp(1.0, b - 1) : 0.0;
    const double hi = d.is_signed ? std::ldexp(1.0, b - 1) - 1.0 : std::ldexp(1.0, b) - 1.0;
    return lo + d.intercept >= -32768.0 && d.intercept + hi <= 32767.0;
}

// The first `n` values of the decoded data as voxels, with the modality rescale applied.
void convert(const Decoded& d, std::size_t n, std::int16_t* out) {
    if (integer_way(d) && d.bits_allocated <= 16) {
        const auto icpt = static_cast<std::int64_t>(d.intercept);
        auto to_voxel = [icpt](std::int64_t s) { return static_cast<std::int16_t>(s + icpt); };
        if (d.bits_allocated == 8)
            convert_with<std::uint8_t>(d, n, out, to_voxel);
        else
            convert_with<std::uint16_t>(d, n, out, to_voxel);
        return;
    }
    const double slope = d.slope;
    const double icpt = d.intercept;
    auto to_voxel = [slope, icpt](std::int64_t s) { return float_voxel(static_cast<double>(s), slope, icpt); };
    if (d.bits_allocated == 8)
        convert_with<std::uint8_t>(d, n, out, to_voxel);
    else if (d.bits_allocated == 16)
        convert_with<std::uint16_t>(d, n, out, to_voxel);
    else
        convert_with<std::uint32_t>(d, n, out, to_voxel);
}


}  // namespace

namespace {

// The pixel module of one header, without the data.
template <class Item>
Result<Decoded> pixel_module_in(const Item& ds) {
    Decoded d;
    auto rows = ds.i32(DCM_Rows);
    auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0) return fail("the image has no valid Rows and Columns");
    d.rows = static_cast<std::size_t>(*rows);
    d.cols = static_cast<std::size_t>(*cols);
    d.frames = std::max<long>(1, ds.i32(DCM_NumberOfFrames).value_or(1));
    auto bits_allocated = ds.i32(DCM_BitsAllocated);
    if (!bits_allocated) return fail("the image has no Bits Allocated");
    d.bits_allocated = *bits_allocated;
    // Bits Stored and High Bit are repaired the way viewers do: at most Bits Allocated, and a
    // High Bit that does not fit is taken as Bits Stored - 1.
    d.bits_stored = std::clamp(ds.i32(DCM_BitsStored).value_or(d.bits_allocated), 1, std::max(1, d.bits_allocated));
    d.high_bit = ds.i32(DCM_HighBit).value_or(d.bits_stored - 1);
    if (d.high_bit < d.bits_stored - 1 || d.high_bit >= d.bits_allocated) d.high_bit = d.bits_stored - 1;
    d.is_signed = ds.i32(DCM_PixelRepresentation).value_or(0) != 0;
    d.slope = ds.f64(DCM_RescaleSlope).value_or(1.0);
    d.intercept = ds.f64(DCM_RescaleIntercept).value_or(0.0);
    return d;
}

}  // namespace

// Decodes the pixel data of `ds` to its native form (compressed data through the registered
// decoders) and reads the pixel module. The data stays owned by the data set.
Result<Decoded> decode(DcmDataset& ds) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr)
        return fail("the file has no Pixel Data element");
    if (el->ident() != EVR_PixelData) return fail("the Pixel Data element is not pixel data");
    auto* pd = OFstatic_cast(DcmPixelData*, el);

    const E_TransferSyntax original = ds.getOriginalXfer();
    const DcmXfer ox(original);
    if (ox.isEncapsulated()) {
        if (!DcmCodecList::canChangeCoding(original, EXS_LittleEndianExplicit))
            return fail("no decoder is available for {} pixel data (transfer syntax {})", ox.getXferName(),
                        ox.getXferID());
        OFCondition c = ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (c.bad() || !ds.hasRepresentation(EXS_LittleEndianExplicit, nullptr))
            return fail("the {} pixel data could not be decoded: {}", ox.getXferName(), c.text());
    }

    Decoded d = QRV_TRY(pixel_module_in(ToolkitItem{&ds}));
    Uint8* bytes = nullptr;
    OFCondition c = pd->getUint8Array(bytes);
    if (c.bad()) return fail("the pixel data could not be read: {}", c.text());
    d.data = bytes;
    d.bytes = bytes ? pd->getLength() : 0;
    return d;
}

Status check_samples(const Decoded& d, std::string_view shown) {
    if (d.bits_allocated != 8 && d.bits_allocated != 16 && d.bits_allocated != 32)
        return fail(Error::make("Bits Allocated {} is not supported", d.bits_allocated).context("convert pixels of {}", shown));
    if (d.bytes / static_cast<std::size_t>(d.bits_allocated / 8) < d.rows * d.cols)
        return fail("pixel buffer smaller than Rows×Columns in {}", shown);
    return {};
}

void floats_of(const Decoded& d, std::size_t n, float* out) {
    const double slope = d.slope;
    const double icpt = d.intercept;
    auto sample = [&]<class T>(T) {
        const int bits = std::min(d.bits_stored, static_cast<int>(8 * sizeof(T)));
        const int shift = std::max(0, d.high_bit + 1 - bits);
        const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        const Sample<T> s{shift, bits, d.is_signed, mask};
        const std::uint8_t* p = d.data;
        for (std::size_t i = 0; i < n; ++i, p += sizeof(T))
            out[i] = static_cast<float>(static_cast<double>(s(p)) * slope + icpt);
    };
    if (d.bits_allocated == 8)
        sample(std::uint8_t{});
    else if (d.bits_allocated == 16)
        sample(std::uint16_t{});
    else
        sample(std::uint32_t{});
}

namespace {

Vec3 unit_or_zero(const Vec3& v) { return v.normalized(); }

// One slice from its header and the pixel data `decode` gives, which must stay valid until the
// voxels have been converted.
// Position and axes of a slice from its header; false without an Image Position.
template <class Item>
bool placement_in(const Item& ds, SliceRec& s) {
    auto ipp = ds.f64s(DCM_ImagePositionPatient);
    if (!ipp || ipp->size() < 3) return false;
    s.position = Vec3::from_slice(*ipp);
    s.row_dir = {1.0, 0.0, 0.0};
    s.col_dir = {0.0, 1.0, 0.0};
    if (auto iop = ds.f64s(DCM_ImageOrientationPatient); iop && iop->size() >= 6) {
        s.row_dir = unit_or_zero({(*iop)[0], (*iop)[1], (*iop)[2]});
        s.col_dir = unit_or_zero({(*iop)[3], (*iop)[4], (*iop)[5]});
    }
    s.depth = s.position.dot(unit_or_zero(s.row_dir.cross(s.col_dir)));
    return true;
}

template <class Item, class Decode>
Result<SliceRec> slice_in(const Item& ds, const std::string& shown, const Target& target, Decode&& decode_pixels) {
    SliceRec s;
    if (!placement_in(ds, s)) return fail("missing ImagePositionPatient in {}", shown);
    if (auto ps = ds.f64s(DCM_PixelSpacing); ps && ps->size() >= 2) s.pixel_spacing = {(*ps)[1], (*ps)[0]};

    auto centre = ds.f64s(DCM_WindowCenter);
    auto width = ds.f64s(DCM_WindowWidth);
    if (centre && width && !centre->empty() && !width->empty() && width->front() > 1.0)
        s.window = std::pair{static_cast<float>(centre->front()), static_cast<float>(width->front())};

    Decoded d = QRV_TRY_CTX(decode_pixels(), "decode pixel data of {}", shown);
    if (d.frames > 1) return fail("multi-frame image {} not supported as part of a series", shown);
    QRV_CHECK(check_samples(d, shown));
    const std::size_t n = d.rows * d.cols;
    s.rows = d.rows;
    s.cols = d.cols;
    s.frame_of_reference_uid = text_in(ds, DCM_FrameOfReferenceUID);
    s.thickness = ds.f64(DCM_SliceThickness);
    // Straight into the block when the slice fits its plane: the pages are first touched here,
    // on this worker, and the voxels are not copied again.
    std::int16_t* out = nullptr;
    if (target.data && n == target.size) {
        out = target.data;
        s.slot = target.slot;
    } else {
        s.pixels.resize(n);
        out = s.pixels.data();
    }
    convert(d, n, out);

    std::int16_t lo = 32767, hi = -32768;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, out[i]);
        hi = std::max(hi, out[i]);
    }
    s.min_value = lo;
    s.max_value = hi;
    return s;
}

// A file read through the fast reader into this worker's buffer, which each worker keeps for its
// files, sparing each a fresh zero-filled block (and its page faults); the buffer goes back to
// the worker at the end unless it has grown past ordinary slices.
struct PooledRead {
    std::optional<dicomfile::Parsed> file;

    PooledRead(const fs::path& path, dicomfile::Extent extent) : file(dicomfile::read_fast(path, extent, 0, take())) {}
    ~PooledRead() {
        constexpr std::size_t kKeptBuffer = std::size_t{16} << 20;
        if (file && file->bytes.capacity() <= kKeptBuffer) pool() = std::move(file->bytes);
    }
    PooledRead(const PooledRead&) = delete;
    PooledRead& operator=(const PooledRead&) = delete;

private:
    static std::vector<std::uint8_t>& pool() {
        thread_local std::vector<std::uint8_t> buffer;
        return buffer;
    }
    static std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> b = std::move(pool());
        pool().clear();
        return b;
    }
};

// A slice through the fast reader: only native pixel data in a little endian transfer syntax
// (on a little endian machine, where the file's bytes are the samples as the toolkit holds
// them), and only when everything succeeds; otherwise nothing, and the toolkit reads the file.
std::optional<SliceRec> read_slice_fast(const fs::path& path, const std::string& shown, const Target& target) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    PooledRead read(path, dicomfile::Extent::Whole);
    auto& file = read.file;
    if (!file) return std::nullopt;
    if (file->big_endian || file->encapsulated || !file->pixel_data || !usable(*file)) return std::nullopt;
    const dicomfile::Element& pd = *file->pixel_data;
    if (!file->implicit_vr && !(pd.vr[0] == 'O' && (pd.vr[1] == 'W' || pd.vr[1] == 'B'))) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    auto slice = slice_in(ds, shown, target, [&]() -> Result<Decoded> {
        Decoded d = QRV_TRY(pixel_module_in(ds));
        d.data = file->bytes.data() + pd.at;
        d.bytes = pd.length;
        return d;
    });
    if (!slice) return std::nullopt;
    return std::move(*slice);
}

Result<SliceRec> read_slice(const fs::path& path, const Target& target) {
    const std::string shown = text::lossy_utf8(path);
    if (!toolkit_only.load(std::memory_order_relaxed))
        if (auto fast = read_slice_fast(path, shown, target)) return std::move(*fast);
    dicomfile::File file = QRV_TRY(dicomfile::open(path));
    DcmDataset& ds = *file->getDataset();
    return slice_in(ToolkitItem{&ds}, shown, target, [&] { return decode(ds); });
}

// A slice's place and size from its header alone (through the fast reader), for planning
// where its voxels go before any is decoded.
std::optional<SliceRec> header_of(const fs::path& path) {
    PooledRead read(path, dicomfile::Extent::Header);
    auto& file = read.file;
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    SliceRec s;
    auto rows = ds.i32(DCM_Rows);
    auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0 || !placement_in(ds, s)) return std::nullopt;
    s.rows = static_cast<std::size_t>(*rows);
    s.cols = static_cast<std::size_t>(*cols);
    return s;
}

// Ascending, with not-a-number after every number so the order stays a strict weak ordering.
bool depth_less(double a, double b) { return (!std::isnan(a) && std::isnan(b)) || a < b; }

// Asks for large pages over a fresh block, so that its first touch faults in a few hundred
// pages instead of tens of thousands; only a hint.
void large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Stacks the slices in place: drops those whose size differs from the first one's (returning
// how many), sorts the rest along the normal, and drops duplicates, within 0.01 mm of the last
// kept slice, where the earlier file wins.
std::size_t stack(std::vector<SliceRec>& slices) {
    if (slices.empty()) return 0;
    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    const auto mismatched = std::erase_if(slices, [&](const SliceRec& s) { return s.rows != rows || s.cols != cols; });
    std::stable_sort(slices.begin(), slices.end(), [](const SliceRec& a, const SliceRec& b) { return depth_less(a.depth, b.depth); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slices.size(); ++i)
        if (kept == 0 || !(std::abs(slices[i].depth - slices[kept - 1].depth) < 0.01)) {
            if (kept != i) slices[kept] = std::move(slices[i]);
            ++kept;
        }
    slices.resize(kept);
    return mismatched;
}

}  // namespace

Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress) {
    progress.set(fmt::format("Loading {} slice(s) of series {}", series.files.size(),
                             series.description.empty() ? series.modality : series.description));
    dcmtk_setup::ensure();

    // The plan: where each file's slice lands if every file decodes as its header says. Those
    // that fit are converted straight into their plane of a block made without a fill; what the
    // plan did not foresee is put right after decoding.
    std::vector<Target> targets(series.files.size());
    volume::Voxels block;
    if (!toolkit_only.load(std::memory_order_relaxed)) {
        std::vector<std::optional<SliceRec>> heads = par::map(series.files, [](const fs::path& p) { return header_of(p); });
        std::vector<SliceRec> planned;
        for (std::size_t i = 0; i < heads.size(); ++i)
            if (heads[i]) {
                heads[i]->slot = i;  // the file, for now
                planned.push_back(std::move(*heads[i]));
            }
        heads.clear();
        stack(planned);
        if (!planned.empty()) {
            const std::size_t size = planned.front().rows * planned.front().cols;
            block.resize(size * planned.size());
            large_pages(block.data(), block.size() * sizeof(std::int16_t));
            for (std::size_t k = 0; k < planned.size(); ++k)
                targets[*planned[k].slot] = {block.data() + k * size, size, k};
        }
    }

    std::vector<Result<SliceRec>> read = par::map_index(series.files.size(), [&](std::size_t i) { return read_slice(series.files[i], targets[i]); });

    SeriesVolume out;
    std::vector<SliceRec> slices;
    slices.reserve(read.size());
    for (auto& r : read) {
        if (r)
            slices.push_back(std::move(*r));
        else
            out.warnings.push_back(fmt::format("slice skipped: {:#}", r.error()));
    }
    read.clear();
    if (slices.empty()) return fail("No slices of the series could be decoded");

    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    const std::size_t mismatched = stack(slices);
    if (mismatched > 0) out.warnings.push_back(fmt::format("{} slice(s) with mismatched dimensions were dropped", mismatched));
    std::vector<SliceRec> kept = std::move(slices);

    double spacing_z = 1.0;
    if (kept.size() == 1) {
        spacing_z = kept.front().thickness ? std::fmax(*kept.front().thickness, 1e-6) : 1.0;
    } else {
        std::vector<double> gaps(kept.size() - 1);
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) gaps[i] = kept[i + 1].depth - kept[i].depth;
        std::sort(gaps.begin(), gaps.end(), depth_less);
        const double median = gaps[gaps.size() / 2];
        double deviation = 0.0;
        for (double g : gaps) {
            const double dev = std::abs(g - median);
            if (!std::isnan(dev)) deviation = std::max(deviation, dev);
        }
        if (median > 1e-6 && deviation / median > 0.01)
            out.warnings.push_back(fmt::format(
                "Non-uniform slice spacing (median {:.3f} mm, max deviation {:.3f} mm) - using median", median, deviation));
        spacing_z = std::fmax(median, 1e-6);
    }

    // The block holds the volume when the plan came true: every kept slice in its planned plane
    // and no plane left over. Otherwise the kept slices are copied, from the block or their own
    // buffers, into a block of their own.
    const std::size_t plane = rows * cols;
    volume::Volume& vol = out.volume;
    bool planned = block.size() == plane * kept.size();
    for (std::size_t k = 0; planned && k < kept.size(); ++k) planned = kept[k].slot == k;
    if (planned) {
        vol.voxels = std::move(block);
    } else {
        vol.voxels.resize(plane * kept.size());
        large_pages(vol.voxels.data(), vol.voxels.size() * sizeof(std::int16_t));
        par::for_each_index(kept.size(), [&](std::size_t k) {
            const std::int16_t* from = kept[k].slot ? block.data() + *kept[k].slot * plane : kept[k].pixels.data();
            std::copy(from, from + plane, vol.voxels.data() + k * plane);
            std::vector<std::int16_t>().swap(kept[k].pixels);
        });
        volume::Voxels().swap(block);
    }
    std::int16_t lo = 32767, hi = -32768;
    for (const auto& s : kept) {
        lo = std::min(lo, s.min_value);
        hi = std::max(hi, s.max_value);
    }

    const SliceRec& first = kept.front();
    vol.frame_of_reference_uid = first.frame_of_reference_uid;
    vol.dims = {cols, rows, kept.size()};
    vol.spacing = {first.pixel_spacing[0], first.pixel_spacing[1], spacing_z};
    vol.origin = first.position;
    vol.row_dir = first.row_dir;
    vol.col_dir = first.col_dir;
    vol.normal = unit_or_zero(first.row_dir.cross(first.col_dir));
    vol.min_value = lo;
    vol.max_value = hi;

    if (first.window)
        out.window = *first.window;
    else if (series.modality == "CT")
        out.window = {40.0f, 400.0f};
    else
        out.window = {(static_cast<float>(lo) + static_cast<float>(hi)) * 0.5f,
                      std::max(static_cast<float>(hi) - static_cast<float>(lo), 1.0f)};
    return out;
}

// =============================================================================================
// Loading a study
// =============================================================================================

namespace {

using Scanned = detail::HeaderRecord;

std::optional<Scanned> scan_header(const fs::path& path) {
    if (!toolkit_only.load(std::memory_order_relaxed))
        if (auto fast = detail::scan_header_fast(path)) return fast;
    return detail::scan_header_toolkit(path);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

enum class FileKind { Struct, Seg, Dose, Plan, Reg, Record, Planar, Image, Ignored };

struct PathLists {
    std::vector<fs::path> structs, segs, doses, plans, regs, records, planar;
};

FileKind classify(const Scanned& r, bool any_positioned, const std::unordered_set<std::string>& positioned_series) {
    const std::string& m = r.info.modality;
    const std::string& c = r.sop_class_uid;
    if (m == "RTSTRUCT" || c == "1.2.840.10008.5.1.4.1.1.481.3") return FileKind::Struct;
    if (m == "SEG" || c == "1.2.840.10008.5.1.4.1.1.66.4") return FileKind::Seg;
    if (m == "RTDOSE" || c == "1.2.840.10008.5.1.4.1.1.481.2") return FileKind::Dose;
    if (m == "RTPLAN" || m == "RTIONPLAN" || c == "1.2.840.10008.5.1.4.1.1.481.5" || c == "1.2.840.10008.5.1.4.1.1.481.8")
        return FileKind::Plan;
    if (m == "REG" || c == "1.2.840.10008.5.1.4.1.1.66.1" || c == "1.2.840.10008.5.1.4.1.1.66.3") return FileKind::Reg;
    if (m == "RTRECORD" || c == "1.2.840.10008.5.1.4.1.1.481.4" || c == "1.2.840.10008.5.1.4.1.1.481.9")
        return FileKind::Record;
    const bool planar = one_of(m, {"RTIMAGE", "DX", "CR", "MG", "XA", "RF", "PX"}) ||
                        one_of(c, {"1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1",
                                   "1.2.840.10008.5.1.4.1.1.481.1"});
    if (planar && !r.positioned) return FileKind::Planar;
    if (!any_positioned || !positioned_series.contains(r.info.series_instance_uid)) return FileKind::Planar;
    if (r.positioned && one_of(m, {"", "CT", "MR", "PT", "NM", "US", "OT", "DX", "CR", "MG", "XA", "RF", "PX", "RTIMAGE"}))
        return FileKind::Image;
    return FileKind::Ignored;
}

void parse_objects(const PathLists& lists, const std::string& volume_frame, LoadedStudy& study,
                   progress::Progress& progress) {
    auto& w = study.warnings;
    study.structure_sets = parse_group<rtstruct::StructureSet>(lists.structs, "RTSTRUCT", "Parsing RT Structure Sets",
                                                               rtstruct::load, w, progress);
    study.seg_series = parse_group<dicomseg::SegSeries>(lists.segs, "SEG", "Parsing segmentations (SEG)",
                                                        dicomseg::load, w, progress);
    study.doses = parse_group<rtdose::DoseGrid>(lists.doses, "RTDOSE", "Parsing RT Dose", rtdose::load, w, progress);
    study.plans = parse_group<rtplan::PlanInfo>(lists.plans, "RTPLAN", "Parsing RT Plan", rtplan::load, w, progress);
    study.planar_images = parse_group<extras::PlanarImage>(lists.planar, "planar image",
                                                           "Loading planar images (DX/RTIMAGE)", extras::load_planar, w,
                                                           progress);
    study.registrations = parse_group<extras::SpatialReg>(lists.regs, "REG", "Parsing spatial registrations (REG)",
                                                          extras::load_reg, w, progress);
    for (const auto& r : study.registrations)
        if (r.deformable)
            w.push_back(fmt::format("REG {} is a deformable registration - only its rigid matrices are read", r.label));
    study.records = parse_group<extras::TreatRecord>(lists.records, "RTRECORD", "Parsing treatment records",
                                                     extras::load_record, w, progress);

    auto differs = [&](const std::string& f) { return !f.empty() && !volume_frame.empty() && f != volume_frame; };
    for (const auto& s : study.structure_sets)
        if (differs(s.frame_of_reference_uid))
            w.push_back(fmt::format(
                "RTSTRUCT {} frame of reference differs from the image volume - contours may be misaligned", s.file_name));
    for (const auto& s : study.seg_series)
        if (differs(s.grid.frame_of_reference_uid))
            w.push_back(fmt::format(
                "SEG {} frame of reference differs from the image volume - the segments may be misaligned", s.file_name));
    for (const auto& d : study.doses)
        if (differs(d.frame_of_reference_uid))
            w.push_back("RTDOSE frame of reference differs from the image volume - overlay may be misaligned");
}

}  // namespace

namespace detail {

std::optional<HeaderRecord> scan_header_toolkit(const fs::path& path) {
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return std::nullopt;
    DcmDataset& ds = *(*file)->getDataset();
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_of(ds, DCM_SOPClassUID);
    s.positioned = ds.tagExists(DCM_ImagePositionPatient, OFFalse) && ds.tagExists(DCM_Rows, OFFalse);
    return s;
}

std::optional<HeaderRecord> scan_header_fast(const fs::path& path) {
    auto file = dicomfile::read_fast(path, dicomfile::Extent::Header,
                                     tag_number(DCM_RadiopharmaceuticalInformationSequence));
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    HeaderRecord s;
    s.info = series_info_in(ds, path);
    s.sop_class_uid = text_in(ds, DCM_SOPClassUID);
    s.positioned = ds.exists(DCM_ImagePositionPatient) && ds.exists(DCM_Rows);
    return s;
}

void set_toolkit_only(bool on) { toolkit_only.store(on); }

}  // namespace detail

Result<LoadedStudy> load_directory(const fs::path& dir, progress::Progress& progress) {
    progress.set("Scanning directory");
    std::vector<fs::path> files;
    if (auto found = dirwalk::files(dir)) files = std::move(*found);
    if (files.empty()) return fail("No files found in {}", text::lossy_utf8(dir));
    return load_files(files, text::lossy_utf8(dir), progress);
}

Result<LoadedStudy> load_files(const std::vector<fs::path>& given, std::string_view label, progress::Progress& progress) {
    if (given.empty()) return fail("No files to open");
    progress.set(fmt::format("Reading headers of {} files", given.size()));
    dcmtk_setup::ensure();

    std::vector<fs::path> paths = given;
    std::stable_sort(paths.begin(), paths.end());

    std::vector<Scanned> records = par::filter_map(paths, [](const fs::path& p) { return scan_header(p); });

    LoadedStudy study;
    if (const std::size_t k = paths.size() - records.size(); k > 0)
        study.warnings.push_back(fmt::format("{} file(s) were not readable as DICOM and were skipped", k));
    if (records.empty()) return fail("No DICOM files found in {}", label);

    for (const auto& r : records) {
        if (!r.info.patient_id.empty()) {
            study.meta = PatientMeta{r.info.patient_name, r.info.patient_id, r.info.study_date,
                                     r.info.study_description, r.info.study_id};
            break;
        }
    }

    std::unordered_set<std::string> positioned_series;
    for (const auto& r : records)
        if (r.positioned) positioned_series.insert(r.info.series_instance_uid);
    const bool any_positioned = !positioned_series.empty();

    PathLists lists;
    std::unordered_map<std::string, std::size_t> series_index;
    for (auto& r : records) {
        const fs::path& path = r.info.files.front();
        switch (classify(r, any_positioned, positioned_series)) {
            case FileKind::Struct: lists.structs.push_back(path); break;
            case FileKind::Seg: lists.segs.push_back(path); break;
            case FileKind::Dose: lists.doses.push_back(path); break;
            case FileKind::Plan: lists.plans.push_back(path); break;
            case FileKind::Reg: lists.regs.push_back(path); break;
            case FileKind::Record: lists.records.push_back(path); break;
            case FileKind::Planar: lists.planar.push_back(path); break;
            case FileKind::Image: {
                auto [it, fresh] = series_index.try_emplace(r.info.series_instance_uid, study.series.size());
                if (fresh) study.series.push_back(std::move(r.info));
                else study.series[it->second].files.push_back(path);
                break;
            }
            case FileKind::Ignored: break;
        }
    }

    std::stable_sort(study.series.begin(), study.series.end(), [](const SeriesInfo& a, const SeriesInfo& b) {
        if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
        const int64_t na = a.series_number.value_or(std::numeric_limits<int64_t>::max());
        const int64_t nb = b.series_number.value_or(std::numeric_limits<int64_t>::max());
        if (na != nb) return na < nb;
        return a.series_instance_uid < b.series_instance_uid;
    });

    if (study.series.empty()) {
        study.warnings.push_back(
            "No image series with slice positions - nothing to reconstruct a volume from. Everything else in the "
            "selection was loaded; single images are under Planar images.");
    } else {
        SeriesVolume sv = QRV_TRY(load_series_volume(study.series.front(), progress));
        study.window = sv.window;
        for (auto& w : sv.warnings) study.warnings.push_back(std::move(w));
        study.volume = std::make_shared<const volume::Volume>(std::move(sv.volume));
    }

    parse_objects(lists, study.volume->frame_of_reference_uid, study, progress);
    study.fourd_groups = fourd::detect(study.series);
    study.active_series = 0;
    return study;
}

// ---- merging ----------------------------------------------------------------------------------

namespace {

// Appends each incoming item unless `same` finds it among the current items (those appended by
// this pass included).
template <class T, class Same>
void merge_list(std::vector<T>& current, std::vector<T>& incoming, Same same) {
    for (auto& item : incoming) {
        const bool dup = std::any_of(current.begin(), current.end(), [&](const T& c) { return same(c, item); });
        if (!dup) current.push_back(std::move(item));
    }
}

// Structure sets and segmentation series: by SOP Instance UID, else by file name, else never.
template <class T>
bool same_object(const T& c, const T& n) {
    if (!n.sop_instance_uid.empty()) return c.sop_instance_uid == n.sop_instance_uid;
    if (!n.file_name.empty()) return c.file_name == n.file_name;
    return false;
}

}  // namespace

std::vector<std::string> merge_study(LoadedStudy& current, LoadedStudy incoming) {
    std::unordered_set<std::string> known;
    for (const auto& s : current.series) known.insert(s.series_instance_uid);
    std::size_t dropped = 0;
    for (auto& s : incoming.series) {
        if (!known.insert(s.series_instance_uid).second) {
            ++dropped;
            continue;
        }
        current.series.push_back(std::move(s));
    }

    merge_list(current.structure_sets, incoming.structure_sets, same_object<rtstruct::StructureSet>);
    merge_list(current.seg_series, incoming.seg_series, same_object<dicomseg::SegSeries>);
    merge_list(current.plans, incoming.plans, [](const rtplan::PlanInfo& c, const rtplan::PlanInfo& n) {
        return !n.sop_instance_uid.empty() && c.sop_instance_uid == n.sop_instance_uid;
    });
    merge_list(current.doses, incoming.doses, [](const rtdose::DoseGrid& c, const rtdose::DoseGrid& n) {
        return c.cols == n.cols && c.rows == n.rows && c.frames == n.frames &&
               c.study_instance_uid == n.study_instance_uid && c.referenced_plan_uid == n.referenced_plan_uid &&
               c.label == n.label && c.max_dose == n.max_dose;
    });
    merge_list(current.planar_images, incoming.planar_images,
               [](const extras::PlanarImage& c, const extras::PlanarImage& n) {
                   return c.label == n.label && c.rows == n.rows && c.cols == n.cols;
               });
    merge_list(current.registrations, incoming.registrations,
               [](const extras::SpatialReg& c, const extras::SpatialReg& n) { return c.label == n.label; });
    merge_list(current.records, incoming.records, [](const extras::TreatRecord& c, const extras::TreatRecord& n) {
        return c.label == n.label && c.date == n.date;
    });

    for (auto& g : incoming.fourd_groups) {
        if (!g.manual) continue;
        const bool shares = std::any_of(current.fourd_groups.begin(), current.fourd_groups.end(), [&](const fourd::FourDGroup& c) {
            return std::any_of(c.members.begin(), c.members.end(), [&](const fourd::Member& cm) {
                return std::any_of(g.members.begin(), g.members.end(),
                                   [&](const fourd::Member& m) { return m.series_uid == cm.series_uid; });
            });
        });
        if (!shares) current.fourd_groups.push_back(std::move(g));
    }
    current.fourd_groups = fourd::refresh(current.fourd_groups, current.series);

    for (auto& w : incoming.warnings) current.warnings.push_back(std::move(w));

    std::vector<std::string> notices;
    if (dropped > 0) notices.push_back(fmt::format("{} series were already present and were not added again", dropped));
    return notices;
}

}  // namespace qrv::loader
