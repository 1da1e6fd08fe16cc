// Names as people and systems write them: Unicode normalisation, full case folding, the common
// spellings of a name part and whole-word matching over them (over ICU, beside qrv::text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrv::text {

// The text in Unicode normalisation form C (composed), from UTF-8 (invalid bytes become U+FFFD).
std::string nfc(std::string_view s);
// The text in normalisation form KC (compatibility composed): full-width and other compatibility
// forms of letters and digits ("ＭＵＬＬＥＲ") written as the letters themselves.
std::string nfkc(std::string_view s);
// The key two spellings of one text are compared by: normalisation form C, then full Unicode case
// folding ("MÜLLER", "müller" and a decomposed "Müller" give one key; "Straße" gives "strasse").
std::string fold(std::string_view s);
// The folded keys a name part is written as: itself, with the common transliterations of umlauts
// and sharp s ("ü" as "ue", "ß" as "ss") and with its accents left off ("ü" as "u"); each once.
std::vector<std::string> spellings(std::string_view part);
// Where in `s` (UTF-8, taken as it stands) a folded key of `keys` (from fold or spellings) occurs
// as a whole word: no letter or digit directly before or after it. Byte ranges [begin, end) of
// whole code points, sorted by begin, overlapping hits merged.
std::vector<std::pair<std::size_t, std::size_t>> find_words(std::string_view s, const std::vector<std::string>& keys);
// The same, where each key says whether it must stand as a whole word (`whole[k]`) or is found
// inside a word too ("müller" in "Dr.Müllers"); `whole` holds one flag per key.
std::vector<std::pair<std::size_t, std::size_t>> find_folded(std::string_view s, const std::vector<std::string>& keys,
                                                             const std::vector<bool>& whole);

}  // namespace qrv::text
