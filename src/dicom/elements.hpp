// Reading element values: the one way every reader takes values out of a data set read by the
// toolkit, and the same getters over a header read by the fast reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "dicom/dicomfile.hpp"

class DcmItem;

namespace qrv::elements {

// ---- element getters ----------------------------------------------------------------------
// Each looks the tag up among the top-level elements of `ds` (never inside sequences) and gives
// nothing when the element is absent or its value does not convert. They never fail.

// The value as text: each value loses trailing blanks and NULs, values are joined with "\",
// and the whole is trimmed of white space. Empty text gives nothing.
std::optional<std::string> str_of(DcmItem& ds, const DcmTagKey& tag);
// The first value as a number: decimal text (not dates, times or tags) or any numeric VR.
std::optional<double> f64_of(DcmItem& ds, const DcmTagKey& tag);
// The first value as a 32-bit integer: integer text or an integer VR whose value fits.
std::optional<std::int32_t> i32_of(DcmItem& ds, const DcmTagKey& tag);
// All values as numbers, in order; nothing if any value fails or there is none.
std::optional<std::vector<double>> f64s_of(DcmItem& ds, const DcmTagKey& tag);
// The items of a sequence, borrowed from `ds`, in file order (possibly none).
std::optional<std::vector<DcmItem*>> items_of(DcmItem& ds, const DcmTagKey& tag);

// The tag as one number: group in the high 16 bits, element in the low.
inline std::uint32_t tag_number(const DcmTagKey& t) { return std::uint32_t{t.getGroup()} << 16 | t.getElement(); }

// ---- the getters over one header ------------------------------------------------------------
// Both views answer the same questions (str, f64, i32, f64s, first_item), so the code that reads
// a header is written once for either reader.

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

// The getters over one item found by the fast reader. Only the elements a folder scan and a
// slice read ask for are answered, each with the VR checked by `usable`.
struct FastItem {
    const dicomfile::Parsed* file;
    const std::vector<dicomfile::Element>* elements;

    std::optional<std::string> str(const DcmTagKey& tag) const;
    std::optional<double> f64(const DcmTagKey& tag) const;
    std::optional<std::int32_t> i32(const DcmTagKey& tag) const;
    std::optional<std::vector<double>> f64s(const DcmTagKey& tag) const;
    // Only the first item of the sequence the fast reader was asked to keep.
    std::optional<FastItem> first_item(const DcmTagKey& tag) const;
    bool exists(const DcmTagKey& tag) const;

private:
    const dicomfile::Element* find(const DcmTagKey& tag) const;
    std::string raw(const dicomfile::Element& e) const;
    std::optional<std::uint16_t> us(const dicomfile::Element& e) const;
    std::optional<double> number(const dicomfile::Element& e, std::size_t width, std::size_t index) const;
};

// Whether the fast reader's result can answer for the file: every element the getters may be
// asked for is written with the VR the toolkit would read it as, an item's tags ascend, and no
// element asked for is a sequence where a value is expected. Otherwise the toolkit reads the
// file, so that odd encodings keep its exact behaviour.
bool usable(const dicomfile::Parsed& file);

// The value as text, empty when absent.
template <class Item>
std::string text_in(const Item& ds, const DcmTagKey& tag) {
    return ds.str(tag).value_or(std::string());
}

// The 32-bit integer value widened, when present.
template <class Item>
std::optional<std::int64_t> wide_i32(const Item& ds, const DcmTagKey& tag) {
    auto v = ds.i32(tag);
    if (!v) return std::nullopt;
    return std::int64_t{*v};
}

}  // namespace qrv::elements
