// The redactor, the identifying-data check and the cleaning of DICOM texts.
#include "mcp/phi.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "dicom/dicomfile.hpp"
#include "export/anonymize.hpp"

namespace qrv::mcp::phi {

namespace fs = std::filesystem;

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// Length of the UTF-8 sequence starting with a lead byte, 0 for a byte that cannot lead one.
int seq_len(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Decodes one code point at i of valid UTF-8; sets n to its length.
char32_t decode_at(std::string_view s, std::size_t i, int& n) {
    const auto b = static_cast<unsigned char>(s[i]);
    n = std::max(1, seq_len(b));
    if (i + static_cast<std::size_t>(n) > s.size()) n = 1;
    if (n == 1) return b;
    char32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    return c;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const int len = seq_len(b);
        if (len == 0 || i + static_cast<std::size_t>(len) > n) return false;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if ((b1 & 0xC0) != 0x80) return false;
        if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
        if (b == 0xED && b1 > 0x9F) return false;  // surrogates
        if (b == 0xF0 && b1 < 0x90) return false;  // overlong
        if (b == 0xF4 && b1 > 0x8F) return false;  // beyond U+10FFFF
        for (int k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string as_utf8(std::string_view s) { return valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point that ends just before byte i (valid UTF-8), or nothing at the start.
std::optional<char32_t> before(std::string_view s, std::size_t i) {
    if (i == 0) return std::nullopt;
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
    int n = 0;
    return decode_at(s, j, n);
}

std::optional<char32_t> after(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::nullopt;
    int n = 0;
    return decode_at(s, i, n);
}

// Case through the text module's Unicode mappings: a letter that lower-casing changes is upper
// case, one that upper-casing changes is lower case (letters without case are neither).
std::string utf8_of(char32_t c) {
    std::string out;
    text::append_utf8(out, c);
    return out;
}
bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    const std::string u = utf8_of(c);
    return text::is_alphabetic(c) && text::lower(u) != u;
}
bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    const std::string u = utf8_of(c);
    return text::is_alphabetic(c) && text::upper(u) != u;
}

bool is_letter(char32_t c) { return text::is_alphabetic(c); }
bool is_number(char32_t c) { return text::is_numeric(c); }

// Whether a word boundary lies between the code points a and b, which follow each other inside a
// run of letters and digits: a lower-case letter before an upper-case one ("JohnDoe"), an
// upper-case letter before one that starts a capitalised word ("JOHNDoe": `next` is the code
// point after b), and a change between letters and digits when `word` (the side that belongs to
// the value) is a letter ("John2", "2John"; a value of digits stays joined to letters, so "12"
// leaves the handle "ds12" alone).
bool word_break(char32_t a, char32_t b, std::optional<char32_t> next, char32_t word) {
    if (is_lower(a) && is_upper(b)) return true;
    if (is_upper(a) && is_upper(b) && next && is_lower(*next)) return true;
    if (is_letter(word) && ((is_letter(a) && is_number(b)) || (is_number(a) && is_letter(b)))) return true;
    return false;
}

// Whether a short value found at [b, e) stands alone: at each end either no letter or digit
// touches it, or a word boundary of a camel-case or letter/digit run lies there; a decimal point
// with a digit behind it does not end a number ("12.50" and "3.12" are numbers, not the value 12).
bool stands_alone(std::string_view s, std::size_t b, std::size_t e) {
    int n = 0;
    const char32_t first = decode_at(s, b, n);
    const std::optional<char32_t> second = after(s, b + static_cast<std::size_t>(n));
    const char32_t last = *before(s, e);
    if (auto c = before(s, b)) {
        if (text::is_alnum(*c) && !word_break(*c, first, second, first)) return false;
        if (*c == U'.' && b >= 2 && is_digit(s[b - 2])) return false;
    }
    if (auto c = after(s, e)) {
        int m = 0;
        (void)decode_at(s, e, m);
        if (text::is_alnum(*c) && !word_break(last, *c, after(s, e + static_cast<std::size_t>(m)), last)) return false;
        if (*c == U'.' && e + 1 < s.size() && is_digit(s[e + 1])) return false;
    }
    return true;
}

// A byte that may belong to a file or folder name: a path does not end before it.
bool name_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-' || c == '~' || c == '+' || c == '@' || c == '%';
}

// Whether s[b, e) is a whole path: nothing of a folder name touches it on either side, so the
// folder /x/out is not found in /x/outside or /a/x/out. A full stop ends a sentence, not the
// path, unless a name byte follows it.
bool path_bounded(std::string_view s, std::size_t b, std::size_t e) {
    if (b > 0 && (name_byte(s[b - 1]) || s[b - 1] == '.')) return false;
    if (e < s.size()) {
        if (name_byte(s[e])) return false;
        if (s[e] == '.' && e + 1 < s.size() && (name_byte(s[e + 1]) || s[e + 1] == '.')) return false;
    }
    return true;
}

// Two-letter words of ordinary English text. A name part that is one of them ("Do", "An", "To")
// is redacted only where it is written with a capital, so that "do not" and "an error" stay
// readable in every message of a patient so named.
bool common_word(std::string_view low) {
    static constexpr std::string_view kWords[] = {"am", "an", "as", "at", "be", "by", "do", "go", "he",
                                                  "if", "in", "is", "it", "me", "my", "no", "of", "oh",
                                                  "on", "or", "so", "to", "up", "us", "we"};
    return std::find(std::begin(kWords), std::end(kWords), low) != std::end(kWords);
}

// Two-letter codes that the program's own texts use (modalities) and titles written with names:
// not learned as name parts ("RT" of PHANTOM^RT, "Dr" of "Dr Li Pan"), so that "RT Dose" and
// "MR series" stay readable. A full value that is one of them is still redacted.
bool code_or_title(std::string_view low) {
    static constexpr std::string_view kCodes[] = {"ct", "mr", "pt", "rt", "nm", "us", "dx", "cr", "mg", "xa",
                                                  "rf", "px", "ot", "sr", "ms", "dr", "jr", "ii", "iv", "md"};
    return std::find(std::begin(kCodes), std::end(kCodes), low) != std::end(kCodes);
}

bool has_capital(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// One replacement pass over s (and its lowered copy low, kept in step). With `alone`, only
// matches that stand alone are replaced; with `path`, only whole paths; with `capital`, only
// matches that hold a capital letter.
bool replace_pass(std::string& s, std::string& low, std::string_view needle_low, std::string_view replacement,
                  bool alone, bool path = false, bool capital = false) {
    if (needle_low.empty()) return false;
    std::size_t pos = low.find(needle_low);
    if (pos == std::string::npos) return false;
    std::string out;
    std::size_t from = 0;
    bool changed = false;
    while (pos != std::string::npos) {
        const std::size_t end = pos + needle_low.size();
        if ((!alone || stands_alone(s, pos, end)) && (!path || path_bounded(s, pos, end)) &&
            (!capital || has_capital(std::string_view(s).substr(pos, end - pos)))) {
            out.append(s, from, pos - from);
            out.append(replacement);
            from = end;
            changed = true;
            pos = low.find(needle_low, end);
        } else {
            pos = low.find(needle_low, pos + 1);
        }
    }
    if (!changed) return false;
    out.append(s, from, std::string::npos);
    s = std::move(out);
    low = lowered(s);
    return true;
}

// The textual forms of a path: as written, with '/' and with '\', trailing separators removed,
// the extended-length prefix dropped; empty forms and repeats left out.
void collect_forms(const fs::path& p, std::vector<std::string>& forms) {
    std::string t = text::lossy_utf8(p);
    if (t.starts_with("\\\\?\\")) t.erase(0, 4);
    std::string slash = t, back = t;
    std::replace(slash.begin(), slash.end(), '\\', '/');
    std::replace(back.begin(), back.end(), '/', '\\');
    for (std::string f : {t, slash, back}) {
        while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
        if (f.empty()) continue;
        if (std::find(forms.begin(), forms.end(), f) != forms.end()) continue;
        forms.push_back(std::move(f));
    }
}

// Trims white space, then trailing NULs, then white space again.
std::string trimmed_value(std::string_view v) {
    std::string_view t = text::trim(v);
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return std::string(text::trim(t));
}

// Automata above this many table cells are not built; every text then takes the full passes.
constexpr std::size_t MAX_CELLS = std::size_t{1} << 24;

}  // namespace

// ---- the redactor ---------------------------------------------------------------------------

void Redactor::add_root(const fs::path& path, std::string_view label) {
    std::vector<std::string> forms;
    collect_forms(path, forms);
    std::error_code ec;
    const fs::path canon = fs::canonical(path, ec);
    if (!ec) collect_forms(canon, forms);
    for (auto& f : forms) roots_.emplace_back(std::move(f), std::string(label));
    std::stable_sort(roots_.begin(), roots_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    rebuild();
}

void Redactor::add_values(const std::vector<std::string>& values, const std::vector<std::string>& names) {
    auto known = [&](std::string_view c) {
        return std::any_of(values_.begin(), values_.end(),
                           [&](const std::string& v) { return text::iequals_ascii(v, c); });
    };
    std::vector<std::string> candidates;
    std::vector<std::string> capital_parts;  // two-letter name parts that are common words
    // Texts are made valid UTF-8 before they are redacted; values are made so the same way, so a
    // name read in another character set still meets itself.
    for (const auto& raw : values) {
        const std::string t(text::trim(as_utf8(raw)));
        if (t.size() >= 2) candidates.push_back(t);
        if (t.find('^') == std::string::npos) continue;
        std::string blanks = t;
        std::replace(blanks.begin(), blanks.end(), '^', ' ');
        candidates.emplace_back(text::trim(blanks));
        std::size_t from = 0;
        for (;;) {
            const std::size_t to = t.find('^', from);
            const std::string piece(
                text::trim(std::string_view(t).substr(from, to == std::string::npos ? std::string::npos : to - from)));
            if (piece.size() >= 3) candidates.push_back(piece);
            if (to == std::string::npos) break;
            from = to + 1;
        }
    }
    // A person's name as people write it: parts split on '^', '=' (between its alphabetic,
    // ideographic and phonetic groups), '\\', spaces, commas and hyphens; each
    // part of two characters or more alone, and any two parts glued in either order, bare or
    // with a space or an underscore between them ("DOEJANE", "Jane_Doe"); case never matters.
    // Parts shorter than SUBSTRING_MIN are only ever found as words (see stands_alone): "Li" of
    // LI^XIAO goes from "Li_GTV" and "CT Li", never from "LIVER" or "Lipid"; a two-letter part
    // that is a common English word is found only with a capital.
    for (const auto& raw : names) {
        const std::string t(text::trim(as_utf8(raw)));
        if (t.size() >= 2) candidates.push_back(t);
        std::vector<std::string> parts;
        std::size_t from = 0;
        while (parts.size() < MAX_NAME_PARTS) {
            const std::size_t to = t.find_first_of("^ ,-=\\", from);
            const std::string_view piece =
                text::trim(std::string_view(t).substr(from, to == std::string::npos ? std::string::npos : to - from));
            if (!piece.empty()) parts.emplace_back(piece);
            if (to == std::string::npos) break;
            from = to + 1;
        }
        const auto common = [](const std::string& piece) { return piece.size() == 2 && common_word(lowered(piece)); };
        for (const auto& piece : parts) {
            if (piece.size() < 2 || (piece.size() == 2 && code_or_title(lowered(piece)))) continue;
            (common(piece) ? capital_parts : candidates).push_back(piece);
        }
        // Two such words glued ("do an") are found only with a capital too.
        for (std::size_t i = 0; i < parts.size(); ++i)
            for (std::size_t j = 0; j < parts.size(); ++j) {
                if (i == j) continue;
                for (std::string_view glue : {"", " ", "_"}) {
                    std::string g = parts[i];
                    g += glue;
                    g += parts[j];
                    (common(parts[i]) && common(parts[j]) ? capital_parts : candidates).push_back(std::move(g));
                }
            }
    }
    // The digits an identifier holds, written alone ("7731902" of "MRN7731902"), as the
    // anonymiser's rule takes them out of the files.
    for (auto& w : anonymize::identifier_digits(values)) candidates.push_back(std::move(w));
    // A value met as a value of its own is found in any case, even when it was learned before as
    // a part found only with a capital.
    for (const auto& c : candidates) capital_only_.erase(lowered(c));
    for (auto& p : capital_parts) {
        if (known(p) || std::any_of(candidates.begin(), candidates.end(),
                                    [&](const std::string& c) { return text::iequals_ascii(c, p); }))
            continue;
        capital_only_.insert(lowered(p));
        candidates.push_back(std::move(p));
    }
    // The anonymiser's spellings of each value: the plain-ASCII ones are values of their own
    // ("Mueller", "Muller" of Müller), the others are searched for in folded text.
    {
        std::vector<std::string> ascii_forms;
        for (const auto& c : candidates) {
            const bool plain =
                std::all_of(c.begin(), c.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
            if (plain) continue;
            for (auto& k : text::spellings(c)) {
                if (std::all_of(k.begin(), k.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
                    if (k.size() >= 2) ascii_forms.push_back(std::move(k));
                } else if (std::find(folded_.begin(), folded_.end(), k) == folded_.end()) {
                    folded_.push_back(std::move(k));
                }
            }
        }
        for (auto& a : ascii_forms) candidates.push_back(std::move(a));
        std::sort(folded_.begin(), folded_.end(), [](const std::string& a, const std::string& b) {
            if (a.size() != b.size()) return a.size() > b.size();
            return a < b;
        });
        folded_whole_.clear();
        for (const auto& k : folded_) folded_whole_.push_back(k.size() < SUBSTRING_MIN);
    }
    for (auto& c : candidates)
        if (!known(c)) values_.push_back(std::move(c));
    std::sort(values_.begin(), values_.end(), [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    });
    rebuild();
}

void Redactor::rebuild() {
    needles_.clear();
    for (const auto& [p, l] : roots_) needles_.push_back(lowered(p));
    for (const auto& v : values_) needles_.push_back(lowered(v));
    const std::size_t nroots = roots_.size();
    // Aho-Corasick over ASCII-lowered bytes, with byte classes so the table stays small.
    Automaton a;
    std::array<std::uint16_t, 256> cls{};
    std::uint16_t classes = 1;
    std::size_t total = 1;
    bool any = false;
    for (const auto& n : needles_) {
        total += n.size();
        any = any || !n.empty();
        for (char c : n) {
            auto u = static_cast<unsigned char>(c);
            if (cls[u] == 0) cls[u] = classes++;
        }
    }
    for (std::size_t c = 'A'; c <= 'Z'; ++c) cls[c] = cls[c - 'A' + 'a'];
    if (!any || total * classes > MAX_CELLS) {
        // No needles: nothing ever matches. Too many: the filter is off and every text takes the
        // full passes.
        a.classes = any ? 1 : 0;
        automaton_ = std::move(a);
        return;
    }
    a.cls = cls;
    a.classes = classes;
    const std::size_t K = classes;
    a.next.assign(K, 0);
    a.out.assign(1, 0);
    a.ends.assign(1, {});
    for (std::size_t id = 0; id < needles_.size(); ++id) {
        const std::string& n = needles_[id];
        if (n.empty()) continue;
        std::uint32_t st = 0;
        for (char c : n) {
            const std::size_t k = cls[static_cast<unsigned char>(c)];
            if (a.next[st * K + k] == 0) {
                a.next[st * K + k] = static_cast<std::uint32_t>(a.out.size());
                a.out.push_back(0);
                a.ends.emplace_back();
                a.next.resize(a.out.size() * K, 0);
            }
            st = a.next[st * K + k];
        }
        a.out[st] |= id < nroots ? 1 : 2;
        a.ends[st].push_back(static_cast<std::uint32_t>(id));
    }
    // Breadth-first: failure links folded into the transition table, the outputs and the links
    // to the nearest state where a needle ends.
    std::vector<std::uint32_t> fail_of(a.out.size(), 0);
    a.dict.assign(a.out.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t k = 0; k < K; ++k)
        if (auto st = a.next[k]) queue.push_back(st);
    while (!queue.empty()) {
        const std::uint32_t st = queue.front();
        queue.pop_front();
        const std::uint32_t f = fail_of[st];
        a.out[st] |= a.out[f];
        a.dict[st] = a.ends[f].empty() ? a.dict[f] : f;
        for (std::size_t k = 0; k < K; ++k) {
            std::uint32_t& t = a.next[st * K + k];
            if (t) {
                fail_of[t] = a.next[f * K + k];
                queue.push_back(t);
            } else {
                t = a.next[f * K + k];
            }
        }
    }
    automaton_ = std::move(a);
}

std::uint8_t Redactor::Automaton::scan(std::string_view s) const {
    if (classes == 0) return 0;
    if (next.empty()) return 3;
    const std::size_t K = classes;
    std::uint32_t st = 0;
    std::uint8_t hit = 0;
    for (char c : s) {
        st = next[st * K + cls[static_cast<unsigned char>(c)]];
        hit |= out[st];
        if (hit == 3) break;
    }
    return hit;
}

std::vector<bool> Redactor::Automaton::found(std::string_view s, std::size_t needles) const {
    std::vector<bool> f(needles, next.empty() && classes != 0);
    if (next.empty()) return f;
    const std::size_t K = classes;
    std::uint32_t st = 0;
    for (char c : s) {
        st = next[st * K + cls[static_cast<unsigned char>(c)]];
        if (out[st] == 0) continue;
        for (std::uint32_t t = ends[st].empty() ? dict[st] : st; t != 0; t = dict[t])
            for (std::uint32_t id : ends[t]) f[id] = true;
    }
    return f;
}

std::string Redactor::text(std::string_view in) const {
    std::string s = as_utf8(in);
    redact_all(s);
    return s;
}

void Redactor::redact_all(std::string& s) const {
    // A name written in compatibility forms (full-width "ＭＵＬＬＥＲ") is its letters, as the
    // anonymiser's rule reads it: a text holding such forms is searched in form KC too, and shown
    // in that form where it holds a name there.
    if (!std::all_of(s.begin(), s.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
        std::string compat = text::nfkc(s);
        if (compat != text::nfc(s)) {
            const std::string before = compat;
            redact_passes(compat);
            if (compat != before) {
                s = std::move(compat);
                return;
            }
        }
    }
    redact_passes(s);
}

void Redactor::redact_passes(std::string& s) const {
    if (automaton_.scan(s) != 0) redact_found(s);
    redact_spaced(s);
    if (folded_.empty() || std::all_of(s.begin(), s.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
        return;
    // Searched composed (a decomposed name is one word there); a text without a hit stays as it was.
    const std::string composed = text::nfc(s);
    const auto hits = text::find_folded(composed, folded_, folded_whole_);
    if (hits.empty()) return;
    s = composed;
    std::string out;
    std::size_t at = 0;
    for (const auto& [b, e] : hits) {
        out.append(s, at, b - at);
        out.append(MARKER);
        at = e;
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

void Redactor::redact_spaced(std::string& s) const {
    if (s.find(' ') == std::string::npos) return;
    std::string bare;
    std::vector<std::size_t> at;  // where each byte of `bare` stands in `s`
    bare.reserve(s.size());
    at.reserve(s.size());
    const std::string low = lowered(s);
    for (std::size_t i = 0; i < low.size(); ++i)
        if (low[i] != ' ') {
            bare += low[i];
            at.push_back(i);
        }
    // Only values long enough to be found inside words, and only hits that span a space: the
    // others the passes before have taken. Those outside ASCII are searched folded.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!folded_.empty()) {
        std::vector<std::string> longer;
        for (const auto& k : folded_)
            if (k.size() >= SUBSTRING_MIN && k.find(' ') == std::string::npos) longer.push_back(k);
        for (const auto& [b, e] : text::find_folded(bare, longer, std::vector<bool>(longer.size(), false)))
            if (at[e - 1] + 1 - at[b] != e - b) spans.emplace_back(at[b], at[e - 1] + 1);
    }
    for (const auto& v : values_) {
        if (v.size() < SUBSTRING_MIN || v.find(' ') != std::string::npos) continue;
        const std::string needle = lowered(v);
        if (capital_only_.contains(needle)) continue;
        for (std::size_t p = bare.find(needle); p != std::string::npos; p = bare.find(needle, p + 1)) {
            const std::size_t b = at[p], e = at[p + needle.size() - 1] + 1;
            if (e - b != needle.size()) spans.emplace_back(b, e);
        }
    }
    if (spans.empty()) return;
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t done = 0;
    for (const auto& [b, e] : spans) {
        if (e <= done) continue;
        if (b >= done) {
            out.append(s, done, b - done);
            out.append(MARKER);
        }
        done = e;
    }
    out.append(s, done, std::string::npos);
    s = std::move(out);
}

void Redactor::redact_found(std::string& s) const {
    std::string low = lowered(s);
    const std::size_t nroots = roots_.size();
    // Folders, then values, each in list order; after a replacement the text is scanned again
    // for the needles still to come.
    auto f = automaton_.found(low, needles_.size());
    for (std::size_t i = 0; i < needles_.size(); ++i) {
        if (!f[i]) continue;
        const bool changed = i < nroots
                                 ? replace_pass(s, low, needles_[i], roots_[i].second, false, true)
                                 : replace_pass(s, low, needles_[i], MARKER, values_[i - nroots].size() < SUBSTRING_MIN,
                                                false, capital_only_.contains(needles_[i]));
        if (!changed) continue;
        if (automaton_.scan(low) == 0) return;
        f = automaton_.found(low, needles_.size());
    }
}

std::string Redactor::paths_only(std::string_view in) const {
    std::string s = as_utf8(in);
    if ((automaton_.scan(s) & 1) == 0) return s;
    std::string low = lowered(s);
    auto f = automaton_.found(low, needles_.size());
    for (std::size_t i = 0; i < roots_.size(); ++i)
        if (f[i] && replace_pass(s, low, needles_[i], roots_[i].second, false, true))
            f = automaton_.found(low, needles_.size());
    return s;
}

nlohmann::json Redactor::json(nlohmann::json v) const {
    switch (v.type()) {
        case nlohmann::json::value_t::string: {
            auto& str = v.get_ref<std::string&>();
            if (!valid_utf8(str)) str = text::lossy_utf8(std::string_view(str));
            redact_all(str);
            return v;
        }
        case nlohmann::json::value_t::array: {
        // Long arrays (rows of a table, points of a curve) in parallel: the redactor only reads.
            auto& a = v.get_ref<nlohmann::json::array_t&>();
            if (a.size() >= 256)
                par::for_each_range(a.size(), 64, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) a[i] = json(std::move(a[i]));
                });
            else
                for (auto& e : a) e = json(std::move(e));
            return v;
        }
        case nlohmann::json::value_t::object: {
            bool keys_change = false;
            for (auto it = v.begin(); it != v.end() && !keys_change; ++it)
                keys_change = !valid_utf8(it.key()) || (automaton_.scan(it.key()) & 1) != 0;
            if (!keys_change) {
                for (auto it = v.begin(); it != v.end(); ++it) it.value() = json(std::move(it.value()));
                return v;
            }
        // Members in ascending order of their original keys: a later one overwrites an earlier
        // one whose key redacts the same.
            nlohmann::json out = nlohmann::json::object();
            for (auto it = v.begin(); it != v.end(); ++it) out[paths_only(it.key())] = json(std::move(it.value()));
            return out;
        }
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::boolean:
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: return v;
    }
    return v;
}

std::string SharedRedactor::text(std::string_view s) const {
    std::shared_lock lock(mutex_);
    return redactor_.text(s);
}

nlohmann::json SharedRedactor::json(nlohmann::json value) const {
    std::shared_lock lock(mutex_);
    return redactor_.json(std::move(value));
}

void SharedRedactor::add_root(const fs::path& path, std::string_view label) {
    std::unique_lock lock(mutex_);
    redactor_.add_root(path, label);
}

void SharedRedactor::add_values(const std::vector<std::string>& values, const std::vector<std::string>& names) {
    std::unique_lock lock(mutex_);
    redactor_.add_values(values, names);
}

std::size_t SharedRedactor::value_count() const {
    std::shared_lock lock(mutex_);
    return redactor_.values().size();
}

// ---- helpers -------------------------------------------------------------------------------

std::string replace_ci(std::string_view text, std::string_view needle, std::string_view replacement) {
    std::string s(text);
    if (needle.empty()) return s;
    std::string low = lowered(s);
    replace_pass(s, low, lowered(needle), replacement, false);
    return s;
}

std::string clean_text(std::string_view in) {
    const std::string s = as_utf8(in);
    std::string kept;
    kept.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        int n = 0;
        const char32_t c = decode_at(s, i, n);
        if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) kept.append(s, i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
    }
    const std::string_view t = text::trim(kept);
    std::size_t chars = 0, cut = t.size();
    for (std::size_t i = 0; i < t.size();) {
        int n = 0;
        decode_at(t, i, n);
        if (chars == CLEAN_TEXT_MAX - 1) cut = i;
        ++chars;
        i += static_cast<std::size_t>(n);
    }
    if (chars <= CLEAN_TEXT_MAX) return std::string(t);
    std::string out(t.substr(0, cut));
    out += "\u2026";
    return out;
}

std::string PhiVerdict::describe() const {
    if (tags.empty())
        return fmt::format(
            "anonymized ({} files checked: the patient's name, IDs, birth date, address and comments, the physician, "
            "operator and institution attributes, every person name at any depth, and every text, private ones "
            "included, for the patient's name and IDs)",
            files);
    std::string list;
    for (std::size_t i = 0; i < tags.size() && i < 3; ++i) {
        if (i) list += ", ";
        list += tags[i];
    }
    if (tags.size() > 3) list = fmt::format("{} and {} more", list, tags.size() - 3);
    // A private element is named even where the list is cut: it is what a copy that kept the
    // private groups still holds, and no other attribute of the list points to it.
    std::vector<std::string_view> hidden;
    for (std::size_t i = 3; i < tags.size(); ++i)
        if (tags[i].starts_with("private element")) hidden.push_back(tags[i]);
    constexpr std::size_t kShownPrivate = 4;
    if (!hidden.empty()) {
        list += fmt::format(
            ", among them {}",
            fmt::join(hidden.begin(),
                      hidden.begin() + static_cast<std::ptrdiff_t>(std::min(hidden.size(), kShownPrivate)), ", "));
        if (hidden.size() > kShownPrivate)
            list += fmt::format(" and {} other private element{}", hidden.size() - kShownPrivate,
                                hidden.size() - kShownPrivate == 1 ? "" : "s");
    }
    return fmt::format("carries identifying data in {} tag{} ({})", tags.size(), tags.size() == 1 ? "" : "s", list);
}

Public c_public(std::string_view message) { return Public{Redactor{}.text(message)}; }

// ---- the check -----------------------------------------------------------------------------

namespace {

// Every file of every image series, each once; each goes into `seen`.
std::vector<fs::path> series_files(const loader::LoadedStudy& study, std::unordered_set<std::string>& seen) {
    std::vector<fs::path> out;
    for (const auto& s : study.series)
        for (const auto& f : s.files)
            if (seen.insert(f.native()).second) out.push_back(f);
    return out;
}

}  // namespace

std::vector<fs::path> sample_files(const loader::LoadedStudy& study, const std::optional<fs::path>& folder) {
    std::unordered_set<std::string> seen;
    std::vector<fs::path> out = series_files(study, seen);
    if (!folder) return out;
    // Depth first with an explicit stack; links below the folder are neither sampled nor entered.
    std::vector<fs::path> stack{*folder};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        std::vector<fs::path> subdirs;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // The entry's type as the listing gave it (no system call unless it is unknown).
            std::error_code sec;
            if (it->is_symlink(sec) || sec) continue;
            if (it->is_directory(sec))
                subdirs.push_back(it->path());
            else if (!sec && it->is_regular_file(sec) && !seen.contains(it->path().native()))
                out.push_back(it->path());
        }
        for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) stack.push_back(std::move(*r));
    }
    return out;
}

std::vector<fs::path> sample_of(const loader::LoadedStudy& study, const std::vector<fs::path>& listed) {
    std::unordered_set<std::string> seen;
    std::vector<fs::path> out = series_files(study, seen);
    for (const auto& f : listed)
        if (seen.insert(f.native()).second) out.push_back(f);
    return out;
}

PhiVerdict classify(const std::vector<fs::path>& files, const loader::OpenFile& open,
                    const std::vector<std::string>& words) {
    const auto tags = anonymize::identity_tags();
    struct Found {
        std::vector<std::pair<std::size_t, std::string>> tags;  // by identity tag
        std::vector<anonymize::Identifying> rest;                // the profile's rule elsewhere
    };
    const std::vector<Found> per_file = par::map(files, [&](const fs::path& p) -> Found {
        Found found;
        try {
            dirwalk::Fd fd;
            if (open) {
                auto opened = open(p);
                if (!opened) return found;
                fd = std::move(*opened);
            }
            auto file = dicomfile::open(open ? fd.proc_path() : p, DCM_PixelData);
            if (!file || !*file) return found;
            DcmDataset* ds = (*file)->getDataset();
            if (ds == nullptr) return found;
            for (std::size_t i = 0; i < tags.size(); ++i) {
                auto v = loader::str_of(*ds, tags[i].first);
                if (!v) continue;
                std::string t = trimmed_value(anonymize::text_in(*ds, *v));
                if (!anonymize::looks_anonymized(t)) found.tags.emplace_back(i, std::move(t));
            }
            found.rest = anonymize::identifying_in(*ds, words);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
            // An unreadable file contributes nothing; the check itself never fails.
        }
        return found;
    });
    std::vector<bool> flagged(tags.size(), false);
    std::vector<bool> person(tags.size(), false);
    for (std::size_t i = 0; i < tags.size(); ++i) person[i] = DcmTag(tags[i].first).getEVR() == EVR_PN;
    std::set<std::string> values, names;
    std::vector<std::string> others;  // keywords beyond the identity tags, in the order first met
    // Those that hold the patient's name or ID come first, so that a refusal cut short names them.
    std::vector<std::string> patients;
    for (const auto& f : per_file)
        for (const auto& r : f.rest)
            if (r.patient && std::find(patients.begin(), patients.end(), r.keyword) == patients.end())
                patients.push_back(r.keyword);
    others = patients;
    for (const auto& f : per_file) {
        for (const auto& [i, v] : f.tags) {
            flagged[i] = true;
            values.insert(v);
            if (person[i]) names.insert(v);
        }
        for (const auto& r : f.rest) {
            if (std::find(others.begin(), others.end(), r.keyword) == others.end()) others.push_back(r.keyword);
            // A person's name is learnt; a text is flagged for the patient's words it holds, which
            // the identity tags gave already.
            if (r.person) {
                values.insert(r.value);
                names.insert(r.value);
            }
        }
    }
    PhiVerdict verdict;
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (flagged[i]) verdict.tags.push_back(tags[i].second);
    for (auto& k : others)
        if (std::find(verdict.tags.begin(), verdict.tags.end(), k) == verdict.tags.end())
            verdict.tags.push_back(std::move(k));
    verdict.values.assign(values.begin(), values.end());
    verdict.names.assign(names.begin(), names.end());
    verdict.files = files.size();
    return verdict;
}

}  // namespace qrv::mcp::phi
