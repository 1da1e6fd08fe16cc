// The DICOM writing toolkit every writer of the system stands on: putting elements into a data
// set, the text of decimal strings, UTC dates and times, new UIDs, tag edits and Part-10 files
// in explicit VR little endian, and the export identity stamped into exported objects. The RT
// writers stand on it in rt/rt_writers.hpp. Nothing here prints.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "base/error.hpp"

namespace qrv::dicom_export {

// The value representations the writers use.
enum class Vr {
    AE,
    AS,
    AT,
    CS,
    DA,
    DS,
    DT,
    FL,
    FD,
    IS,
    LO,
    LT,
    OB,
    OD,
    OF,
    OL,
    OV,
    OW,
    PN,
    SH,
    SL,
    SQ,
    SS,
    ST,
    SV,
    TM,
    UC,
    UI,
    UL,
    UN,
    UR,
    US,
    UT,
    UV
};

// The toolkit's data set (the top level of a file) and sequence item. Element operations take
// a DcmItem so they work on both.
using DataSet = DcmDataset;
using Item = DcmItem;
using DataSetPtr = std::unique_ptr<DcmDataset>;
using ItemPtr = std::unique_ptr<DcmItem>;

DataSetPtr new_dataset();
ItemPtr new_item();

// ---- elements -------------------------------------------------------------------------
// Each operation replaces an element of the same tag and leaves everything else alone.

// One text value exactly as given (no trimming, no splitting, no padding); "" stores an
// element of length zero.
void put_str(Item& ds, uint16_t group, uint16_t element, Vr vr, std::string_view value);
// A multi-valued text element, values in order; an empty list stores a zero-length element.
void put_strs(Item& ds, uint16_t group, uint16_t element, Vr vr, std::span<const std::string> values);
void put_strs(Item& ds, uint16_t group, uint16_t element, Vr vr, std::initializer_list<std::string_view> values);
// Each value through fmt_ds, stored as DS.
void put_ds(Item& ds, uint16_t group, uint16_t element, std::span<const double> values);
void put_ds(Item& ds, uint16_t group, uint16_t element, std::initializer_list<double> values);
// The plain decimal text of the value, as IS.
void put_is(Item& ds, uint16_t group, uint16_t element, int64_t value);
// One binary 16-bit value, as US.
void put_us(Item& ds, uint16_t group, uint16_t element, uint16_t value);
// A sequence (undefined length in the file) holding the items in order.
void put_seq(Item& ds, uint16_t group, uint16_t element, std::vector<ItemPtr> items);
// A sequence of exactly one item.
void put_seq1(Item& ds, uint16_t group, uint16_t element, ItemPtr item);

// The same operations naming the element by its tag key, e.g. `put_str(ds, DCM_PatientName,
// Vr::PN, "Doe^John")` with DCMTK's `DCM_*` names (dcmtk/dcmdata/dcdeftag.h). The value
// representation is still the caller's, never looked up in the dictionary.
void put_str(Item& ds, const DcmTagKey& tag, Vr vr, std::string_view value);
void put_strs(Item& ds, const DcmTagKey& tag, Vr vr, std::span<const std::string> values);
void put_strs(Item& ds, const DcmTagKey& tag, Vr vr, std::initializer_list<std::string_view> values);
void put_ds(Item& ds, const DcmTagKey& tag, std::span<const double> values);
void put_ds(Item& ds, const DcmTagKey& tag, std::initializer_list<double> values);
void put_is(Item& ds, const DcmTagKey& tag, int64_t value);
void put_us(Item& ds, const DcmTagKey& tag, uint16_t value);
void put_seq(Item& ds, const DcmTagKey& tag, std::vector<ItemPtr> items);
void put_seq1(Item& ds, const DcmTagKey& tag, ItemPtr item);

// The decimal-string text of every DS the system writes: six decimals (rounded to nearest from
// the exact binary value, ties to even), trailing zeros and then a trailing point removed; an
// empty result or a lone "-" becomes "0". No exponent: 1e20 gives 1 and twenty zeros;
// -1e-7 gives "-0". NaN gives "NaN", infinities "inf" and "-inf".
std::string fmt_ds(double value);

// The decimal-string text of a value that scales stored integers (Dose Grid Scaling, Rescale
// Slope): as many decimals as fit in the 16 characters a DS allows, trailing zeros and then a
// trailing point removed, so a small scale keeps its significant digits ("0.0000004503" rather
// than "0"). Beyond 16 digits before the point the exponent form. Not finite: "0".
std::string fmt_ds16(double value);
// The value fmt_ds16's text reads back as: what a reader multiplies the stored integers by.
double ds16_value(double value);

// The first `n` characters (code points, not bytes) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

// ---- clock and UIDs -------------------------------------------------------------------

struct DateTime {
    std::string date;  // DA, YYYYMMDD
    std::string time;  // TM, HHMMSS
};
// The current UTC date and time of the system clock; a clock before 1970 counts as 1970-01-01.
DateTime today();
// The same for a given clock reading.
DateTime date_time_at(std::chrono::system_clock::time_point t);

// The process-wide counter behind new_uid: starts at 1, one atomic increment per UID.
extern std::atomic<uint64_t> UID_COUNTER;
// "2.25." + nanoseconds since the epoch + the counter (modulo 10000) as four digits.
std::string new_uid();

// ---- tag edits and files ----------------------------------------------------------------

// One edit of a data set: a non-empty value sets the element as one text; empty removes it.
struct TagPatch {
    uint16_t group = 0;
    uint16_t element = 0;
    Vr vr = Vr::LO;
    std::string value;

    // The patch of one tag, e.g. `TagPatch::of(DCM_PatientID, Vr::LO, "ID1")`.
    static TagPatch of(const DcmTagKey& tag, Vr vr, std::string value) {
        return {tag.getGroup(), tag.getElement(), vr, std::move(value)};
    }
    DcmTagKey tag() const { return {group, element}; }
};
// Applies the patches in order (a later patch of the same tag wins), each value cut to what its
// value representation holds (fit_to_vr), so an object written from a source whose value is too
// long is still valid.
void apply(Item& ds, std::span<const TagPatch> patches);

// The most characters one value of a text representation holds (SH 16, LO 64, PN 64 a component
// group, ST 1024, …); 0 where no length is enforced here (UIDs, numbers, dates and unlimited texts,
// which cutting would make wrong rather than short).
std::size_t max_chars(Vr vr);
// The value cut to what its representation holds: each of several values (backslash-separated,
// where the representation allows several) and each component group of a name on its own.
// Unchanged when it fits.
std::string fit_to_vr(Vr vr, std::string_view value);
// One sentence for each patch whose value fit_to_vr cuts, naming the element, its value and what
// is written instead, e.g. "StudyID “IBSI_1_STS_003_CT” has 17 characters where SH holds 16: written
// as “IBSI_1_STS_003_C”".
std::vector<std::string> cut_values(std::span<const TagPatch> patches);

// Adds the file meta information (explicit VR little endian, the given SOP class unless the
// data set names its own) and writes the Part-10 file at `path` through a temporary sibling,
// so a failed write never leaves a half-written file under the final name. Text values are
// written in ISO 8859-1 when the data set declares "ISO_IR 100"; characters outside it become
// "?". Errors: "build file meta: …" or "write {path}: …".
Status write_object(DataSetPtr ds, std::string_view sop_class_uid, const std::filesystem::path& path);

// Writes the whole file (preamble, meta group as it stands, data set) to `tmp`, which must not
// exist yet, in the given transfer syntax; pixel data keeps its representation. A failure names
// the system's reason (e.g. "No space left on device") where there is one; `tmp` may then hold a
// partial file for the caller to remove.
Status save_file(DcmFileFormat& file, E_TransferSyntax xfer, E_EncodingType encoding, const std::filesystem::path& tmp);

// ---- export identity ------------------------------------------------------------------

// One identity element stamped into exported objects.
struct ExportField {
    std::string value;        // what is written
    std::string study_value;  // the study's own value, to restore an edited field
    std::string keyword;      // DICOM keyword, the field's name
    uint16_t group = 0;
    uint16_t element = 0;
    bool enabled = true;
    Vr vr = Vr::LO;

    // The field of one tag, e.g. `ExportField::of(DCM_PatientName, Vr::PN, "PatientName", v)`,
    // with `study_value` equal to `value`.
    static ExportField of(const DcmTagKey& tag, Vr vr, std::string keyword, std::string value, bool enabled = true) {
        std::string study = value;
        return {std::move(value), std::move(study), std::move(keyword), tag.getGroup(), tag.getElement(), enabled, vr};
    }
    DcmTagKey tag() const { return {group, element}; }
};

struct ExportParams {
    std::vector<ExportField> fields;

    // The defaults for a loaded study: `dicom_export::for_study` (study/export_identity.hpp).
};

// The context of one write.
struct Ctx {
    std::string study_uid;
    std::string for_uid;  // frame of reference
    std::string date;     // DA
    std::string time;     // TM
    const ExportParams& params;
};

// Puts the character set, the enabled identity fields (trimmed; never SeriesDescription),
// StudyInstanceUID and Modality.
void common_elements(Item& ds, const Ctx& ctx, std::string_view modality);

// ---- code strings -----------------------------------------------------------------------

// a–z upper-cased, A–Z and 0–9 kept, every other character one "_"; as many characters as given.
std::string sanitize_cs(std::string_view text);

// ---- storage classes -------------------------------------------------------------------

inline constexpr const char* CT_IMAGE_STORAGE = UID_CTImageStorage;
inline constexpr const char* RTSTRUCT_STORAGE = UID_RTStructureSetStorage;
inline constexpr const char* DEFORMABLE_REG_STORAGE = UID_DeformableSpatialRegistrationStorage;

}  // namespace qrv::dicom_export
