// Text helpers: Unicode case folding, trimming and character classes (over ICU), lossy UTF-8 of
// file names, and the one plain-number formatter used for every float shown or written as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrv::text {

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string lower(std::string_view s);
// Full Unicode upper-casing of UTF-8 text.
std::string upper(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Removes leading and trailing code points for which `drop` is true.
std::string_view trim_if(std::string_view s, bool (*drop)(char32_t));
// The pieces of the text between runs of Unicode white space (none for blank text).
std::vector<std::string_view> split_ws(std::string_view s);
// Byte-wise equality ignoring ASCII case only.
bool iequals_ascii(std::string_view a, std::string_view b);
// Position of the first occurrence of `needle`, ignoring ASCII case, or npos.
std::size_t ifind_ascii(std::string_view hay, std::string_view needle);
// True for a Unicode letter or digit code point.
bool is_alnum(char32_t c);
// True for a Unicode white-space code point.
bool is_space(char32_t c);
// True for a code point with the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// True for a code point of the general categories Nd, Nl or No.
bool is_numeric(char32_t c);
// True when every code point of the UTF-8 text is a letter or digit (false for empty text).
bool all_alnum(std::string_view s);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);
// The code point at s[i] (advancing i past it); an invalid sequence gives U+FFFD and advances one
// byte.
char32_t next_utf8(std::string_view s, std::size_t& i);
// Valid UTF-8 from arbitrary bytes: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path's text as valid UTF-8, for messages and reports.
std::string lossy_utf8(const std::filesystem::path& p);
// The file name part of a path, as valid UTF-8.
std::string file_name(const std::filesystem::path& p);
// The last component of a path without its last extension ("a.b.dcm" -> "a.b"; ".hidden" and
// "README" stay whole), as valid UTF-8; nothing when the path ends in no file name (empty, a
// trailing separator, "." or "..").
std::optional<std::string> file_stem(const std::filesystem::path& p);

// A number's plain text: the shortest decimal that reads back to the same value, never with an
// exponent (1e20 -> "100000000000000000000", 1e-7 -> "0.0000001", 3.0 -> "3").
// Non-finite values give "NaN", "inf" and "-inf"; a negative zero gives "0".
std::string plain(double v);
std::string plain(float v);

}  // namespace qrv::text
