// What the anonymiser's steps (its rules, scan, changes to a data set and runs) share among
// themselves; not for use outside the anonymiser.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "export/anonymize.hpp"
#include "export/anonymize_internal.hpp"

class DcmDataset;
class DcmElement;

namespace qrv::anonymize {

inline bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

struct Kept {
    std::mutex mutex;
    std::vector<dicomfile::File> files;                // one per scanned file; empty where not kept
    std::vector<std::optional<journal::Done>> stamps;  // its size and modification time when read
};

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

// ---- walking data sets --------------------------------------------------------------------------

// A UID's text without trailing NULs and blanks.
std::string clean_uid(std::string_view v);
// A UID the anonymiser renews: any but the standard's own (under 1.2.840.10008).
bool renewable(std::string_view uid);
// The values of a multi-valued text, split at backslashes.
std::vector<std::string> split_values(const std::string& s);
// An element's whole value as the toolkit holds it (values joined by backslashes).
std::string raw_text(DcmElement& el);
// The elements of an item and the items of a sequence, in order, in linear time.
std::vector<DcmElement*> elements_in(DcmItem& ds);
std::vector<DcmItem*> items_in(DcmSequenceOfItems& sq);
// walk_stats with a cancel look.
void walk_stats_in(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count, Poll& poll);
// What names a file's copy.
FileHead head_of(DcmItem& ds);
// Cuts native pixel data past what its image needs; whether it did.
bool trim_pixel_padding(DcmDataset& ds, const std::string& ts);

// ---- UIDs ---------------------------------------------------------------------------------------

// The seed of a run without a key: the clock's nanoseconds.
std::uint64_t seed_now();
// The n-th candidate new UID for `old` under `key` and `seed`.
std::string derive_uid(const AliasKey& key, std::uint64_t seed, const std::string& old, std::uint64_t n);
// The runs of six or more digits of the identifiers, and whether a UID holds one.
std::vector<std::string> digit_runs(const std::vector<std::string>& identifiers);
bool holds_run(std::string_view uid, const std::vector<std::string>& runs);

// ---- changes to a data set ----------------------------------------------------------------------

// transform with a cancel look; where `unmapped` is given, it is set when a renewable UID is not
// in the map, and `private_kept` counts the private elements kept as on the safe list.
void transform_in(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map, Poll& poll,
                  bool* unmapped = nullptr, std::size_t* private_kept = nullptr);
// The rows written into the data set, at the top level and where their tags stand in sequences.
void put_rows(DcmDataset& ds, const std::vector<Replacement>& rows, Poll& poll);
// The folded spellings of name parts and identifiers (of two characters or more).
std::vector<std::string> keys_of(const std::vector<std::string>& words, const TextCodec& codec = TextCodec());
// The text with the keys' whole words taken out, written back in its character set.
std::string scrub_keys(std::string_view raw, const std::vector<std::string>& keys, const TextCodec& codec = TextCodec(),
                       bool multi_valued = true);
// apply_profile with the caller's words beside the data set's own and a cancel look.
void profile_with(DcmItem& ds, const std::vector<Replacement>& rows, const std::vector<std::string>& extra, Poll& poll);

}  // namespace qrv::anonymize
