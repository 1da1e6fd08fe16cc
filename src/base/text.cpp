#include "base/text.hpp"
#include "base/text_fold.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qrv::text {

namespace {

// ICU case-mapping object for the root locale; one per thread because a UCaseMap is not shared.
UCaseMap* case_map() {
    thread_local struct Holder {
        UCaseMap* map = nullptr;
        Holder() {
            UErrorCode status = U_ZERO_ERROR;
            map = ucasemap_open("", 0, &status);
            if (U_FAILURE(status)) map = nullptr;
        }
        ~Holder() {
            if (map) ucasemap_close(map);
        }
    } holder;
    return holder.map;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
    std::string src = lossy_utf8(s);
    if (src.empty()) return src;
    UCaseMap* cm = case_map();
    if (!cm) return src;
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n =
            fn(cm, out.data(), static_cast<int32_t>(out.size()), src.data(), static_cast<int32_t>(src.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return src;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return src;
}

// Decodes the code point at byte i (advancing i); invalid bytes give a negative value.
UChar32 next_cp(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    return c;
}

}  // namespace

std::string lower(std::string_view s) { return map_case(s, ucasemap_utf8ToLower); }

namespace {

// The library's normalisers, taken once and together: the library makes them on first use (from
// shared objects) behind its own synchronisation, which the thread sanitizer cannot see; a
// function's static is ordered for it.
enum class Form { composed, decomposed, compatibility };

const icu::Normalizer2* normalizer(Form form) {
    static const std::array<const icu::Normalizer2*, 3> all = [] {
        const auto take = [](const icu::Normalizer2* (*get)(UErrorCode&)) -> const icu::Normalizer2* {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* n = get(status);
            return U_FAILURE(status) ? nullptr : n;
        };
        return std::array<const icu::Normalizer2*, 3>{take(&icu::Normalizer2::getNFCInstance),
                                                      take(&icu::Normalizer2::getNFDInstance),
                                                      take(&icu::Normalizer2::getNFKCInstance)};
    }();
    switch (form) {
        case Form::composed: return all[0];
        case Form::decomposed: return all[1];
        case Form::compatibility: return all[2];
    }
    return nullptr;
}

std::string normalized(std::string_view s, Form form) {
    std::string src = lossy_utf8(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = normalizer(form);
    if (n == nullptr) return src;
    const icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(src.data(), static_cast<int32_t>(src.size())));
    if (n->isNormalized(u, status) && U_SUCCESS(status)) return src;
    status = U_ZERO_ERROR;
    const icu::UnicodeString out = n->normalize(u, status);
    if (U_FAILURE(status)) return src;
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

// The transliterations of Cyrillic into Latin letters a name may be written in: the library's
// scholarly one ("Ж" as "Ž", read without accents as "Z"), its BGN/PCGN one of Russian names as
// English writes them ("Ж" as "Zh", "Ю" as "Yu"), the machine-readable passports' ("Ю" as "Iu",
// "Й" as "I", the soft sign left out), and the plain English spelling of names ("Юрий" as "Yuri",
// "Игнатьев" as "Ignatiev"). The last two are rules of our own over folded (lower-case) text.
// Made once, in order, under a function's static; a transliterator is not made for several
// threads at once, so each is used under the lock.
constexpr std::string_view kPassportRules =
    "щ > shch; ж > zh; х > kh; ц > ts; ч > ch; ш > sh; ъ > ie; ю > iu; я > ia; є > ie; ь > ; "
    "а > a; б > b; в > v; г > g; ґ > g; д > d; е > e; ё > e; з > z; и > i; і > i; ї > i; й > i; к > k; "
    "л > l; м > m; н > n; о > o; п > p; р > r; с > s; т > t; у > u; ф > f; ы > y; э > e;";
constexpr std::string_view kEnglishRules =
    "ий > i; ый > y; ь } [аеёиоуэюя] > i; ь > ; ъ > ; щ > shch; ж > zh; х > kh; ц > ts; ч > ch; "
    "ш > sh; ё > yo; ю > yu; я > ya; й > y; а > a; б > b; в > v; г > g; д > d; е > e; з > z; и > i; "
    "к > k; л > l; м > m; н > n; о > o; п > p; р > r; с > s; т > t; у > u; ф > f; ы > y; э > e;";

struct Latin {
    std::mutex lock;
    std::vector<std::unique_ptr<icu::Transliterator>> all;
    Latin() {
        for (const char* id : {"Cyrillic-Latin", "Russian-Latin/BGN"}) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::Transliterator> t(
                icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
            if (U_SUCCESS(status) && t) all.push_back(std::move(t));
        }
        for (const auto& [id, rules] :
             {std::pair{"qrv-passport", kPassportRules}, std::pair{"qrv-english", kEnglishRules}}) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createFromRules(
                icu::UnicodeString::fromUTF8(id),
                icu::UnicodeString::fromUTF8(icu::StringPiece(rules.data(), static_cast<int32_t>(rules.size()))),
                UTRANS_FORWARD, where, status));
            if (U_SUCCESS(status) && t) all.push_back(std::move(t));
        }
    }
};

Latin& latin() {
    static Latin l;
    return l;
}

// The text in Latin letters by each of the transliterators, as UTF-8.
std::vector<std::string> in_latin(std::string_view utf8) {
    Latin& l = latin();
    std::vector<std::string> out;
    const std::lock_guard hold(l.lock);
    for (const auto& t : l.all) {
        icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
        t->transliterate(u);
        std::string bytes;
        u.toUTF8String(bytes);
        out.push_back(std::move(bytes));
    }
    return out;
}

// Whether the text holds a Cyrillic letter (U+0400 to U+052F).
bool has_cyrillic(std::string_view utf8) {
    for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b >= 0xd0 && b <= 0xd4) return true;
    }
    return false;
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string nfc(std::string_view s) { return normalized(s, Form::composed); }

std::string nfkc(std::string_view s) { return normalized(s, Form::compatibility); }

std::string fold(std::string_view s) {
    if (ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return nfc(map_case(nfc(s), ucasemap_utf8FoldCase));
}

std::vector<std::string> spellings(std::string_view part) {
    std::vector<std::string> out;
    auto add = [&](std::string k) {
        if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    };
    const std::string key = fold(part);
    add(key);
    if (ascii(key)) return out;
    // Umlauts and sharp s as they are written without them.
    std::string translit;
    for (std::size_t i = 0; i < key.size();) {
        const char32_t c = next_utf8(key, i);
        switch (c) {
            case U'\u00e4': translit += "ae"; break;
            case U'\u00f6': translit += "oe"; break;
            case U'\u00fc': translit += "ue"; break;
            case U'\u00df': translit += "ss"; break;
            default: append_utf8(translit, c);
        }
    }
    add(std::move(translit));
    // Accents left off: the decomposed form without its combining marks.
    const auto bare = [](const std::string& k) {
        const std::string decomposed = normalized(k, Form::decomposed);
        std::string b;
        for (std::size_t i = 0; i < decomposed.size();) {
            const char32_t c = next_utf8(decomposed, i);
            if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) append_utf8(b, c);
        }
        return nfc(b);
    };
    add(bare(key));
    // A Cyrillic name as Latin letters write it ("Иванов" as "ivanov", "Жуков" as "zhukov" and
    // "zukov"), with the letter marks some of them keep ("ʹ" of the soft sign) left out.
    if (has_cyrillic(key))
        for (const std::string& l : in_latin(key)) {
            std::string letters;
            for (std::size_t i = 0; i < l.size();) {
                const char32_t c = next_utf8(l, i);
                if (u_charType(static_cast<UChar32>(c)) != U_MODIFIER_LETTER) append_utf8(letters, c);
            }
            const std::string k = fold(letters);
            add(k);
            add(bare(k));
        }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> find_words(std::string_view s, const std::vector<std::string>& keys) {
    return find_folded(s, keys, std::vector<bool>(keys.size(), true));
}

std::vector<std::pair<std::size_t, std::size_t>> find_folded(std::string_view s, const std::vector<std::string>& keys,
                                                             const std::vector<bool>& whole) {
    // The folded text code point by code point, each folded byte knowing the code point it came
    // from (its byte range in `s`).
    std::string folded;
    std::vector<std::uint32_t> from;  // folded byte -> index of its code point
    std::vector<std::size_t> starts;  // code point -> byte in s; one past the last at the end
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        const std::size_t at = i;
        const char32_t c = next_utf8(s, i);
        cps.push_back(c);
        const std::string f = c < 0x80 ? fold(s.substr(at, 1)) : fold(s.substr(at, i - at));
        for (std::size_t k = 0; k < f.size(); ++k) from.push_back(static_cast<std::uint32_t>(cps.size() - 1));
        folded += f;
    }
    starts.push_back(s.size());
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::string& key = keys[k];
        if (key.empty()) continue;
        const bool as_word = k >= whole.size() || whole[k];
        for (std::size_t p = folded.find(key); p != std::string::npos; p = folded.find(key, p + 1)) {
            const std::size_t e = p + key.size();
            const std::uint32_t first = from[p], last = from[e - 1];
            // Whole code points only: the key must start and end where one's folding does.
            if (p > 0 && from[p - 1] == first) continue;
            if (e < folded.size() && from[e] == last) continue;
            if (as_word && first > 0 && is_alnum(cps[first - 1])) continue;
            if (as_word && last + 1 < cps.size() && is_alnum(cps[last + 1])) continue;
            hits.emplace_back(starts[first], starts[last + 1]);
        }
    }
    std::sort(hits.begin(), hits.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& h : hits) {
        if (!merged.empty() && h.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, h.second);
        else
            merged.push_back(h);
    }
    return merged;
}
std::string upper(std::string_view s) { return map_case(s, ucasemap_utf8ToUpper); }

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_numeric(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_if(std::string_view s, bool (*drop)(char32_t)) {
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0, start = n;
    while (i < n) {
        const int32_t before = i;
        const UChar32 c = next_cp(s, i);
        if (c < 0 || !drop(static_cast<char32_t>(c))) {
            start = before;
            break;
        }
    }
    // Walk forward remembering the end of the last kept code point.
    int32_t end = start;
    i = start;
    while (i < n) {
        const UChar32 c = next_cp(s, i);
        if (c < 0 || !drop(static_cast<char32_t>(c))) end = i;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view trim(std::string_view s) {
    return trim_if(s, [](char32_t c) { return is_space(c); });
}

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0, piece = -1;
    while (i < n) {
        const int32_t before = i;
        const UChar32 c = next_cp(s, i);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && piece >= 0) {
            out.push_back(s.substr(static_cast<std::size_t>(piece), static_cast<std::size_t>(before - piece)));
            piece = -1;
        } else if (!space && piece < 0) {
            piece = before;
        }
    }
    if (piece >= 0) out.push_back(s.substr(static_cast<std::size_t>(piece)));
    return out;
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::size_t ifind_ascii(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (iequals_ascii(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

bool all_alnum(std::string_view s) {
    if (s.empty()) return false;
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) {
        UChar32 c = next_cp(s, i);
        if (c < 0 || !u_isalnum(c)) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c = next_cp(bytes, i);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::string lossy_utf8(const std::filesystem::path& p) { return lossy_utf8(std::string_view(p.native())); }

std::string file_name(const std::filesystem::path& p) { return lossy_utf8(p.filename()); }

std::optional<std::string> file_stem(const std::filesystem::path& p) {
    const std::filesystem::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return lossy_utf8(name.stem());
}

namespace {
template <class F>
std::string plain_impl(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return "0";  // a negative zero (a direction component) reads as 0 too
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}
}  // namespace

std::string plain(double v) { return plain_impl(v); }
std::string plain(float v) { return plain_impl(v); }

char32_t next_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
        const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
        i += 2;
        return c;
    }
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            i += 3;
            return c;
        }
    }
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            i += 4;
            return c;
        }
    }
    ++i;
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qrv::text
