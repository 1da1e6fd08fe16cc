/*
 * Turns text into token ids by byte-pair encoding. Loading checks the vocabulary and builds a
 * table from bytes to printable characters, then reads the merge list, whose order sets the
 * priority of each merge. Encoding normalises the text, cuts it into words, and merges each word's
 * symbols by rank before looking up their ids. The vocabulary is shared between instances that
 * differ only in their merges, and encoding changes no member.
 */
#include "segvol/bpe.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::segvol::bpe {

namespace fs = std::filesystem;

namespace {

// Tokeniser files are a few megabytes; anything far larger is not one.
constexpr std::uint64_t kFileLimit = 64ull << 20;

// The code point at s[i] of valid UTF-8 text, advancing i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
    // four. For C3 A9 the result is (3 << 6) | 0x29 = U+00E9.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i = std::min(s.size(), i + len);
    return c;
}

// The whole regular file as UTF-8 text; a FIFO or device in its place is refused without blocking.
Result<std::string> read_text_file(const fs::path& path) {
    auto out = fsio::read_regular(path, kFileLimit);
    // The lossy conversion alters only text that is not valid UTF-8, so any difference means the
    // file is malformed.
    if (out && text::lossy_utf8(std::string_view(*out)) != *out)
        return fail(Error("the file is not UTF-8 text", ErrorKind::Io).context("read {}", text::lossy_utf8(path)));
    return out;
}

}  // namespace

Result<Bpe> Bpe::from_dir(const fs::path& dir) {
    auto vocab = read_text_file(dir / "vocab.json");
    if (!vocab) return fail(vocab.error());
    auto merges = read_text_file(dir / "merges.txt");
    if (!merges) return fail(merges.error());
    return create(*vocab, *merges);
}

Result<Bpe> Bpe::create(std::string_view vocab_json, std::string_view merges_txt) {
    Bpe b;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(vocab_json);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()).context("parse vocab.json"));
    }
    if (!doc.is_object()) return fail(Error("the text is not a JSON object").context("parse vocab.json"));
    for (const auto& [key, value] : doc.items()) {
        // The parser stores non-negative integers as unsigned, so -1, 3.0 and strings are refused
        // here. Testing the 64-bit value first keeps the narrowing to 32 bits further down exact.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return fail(
                Error(fmt::format("the id of {:?} is not a 32-bit unsigned integer", key)).context("parse vocab.json"));
    }
    if (doc.size() != VOCAB_SIZE) return fail("vocab.json has {} entries, expected {}", doc.size(), VOCAB_SIZE);
    auto encoder = std::make_shared<std::unordered_map<std::string, std::uint32_t>>();
    encoder->reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
        const auto id = value.get<std::uint32_t>();
        // Only ids below the vocabulary size have a row in the text encoder's embedding.
        if (id >= VOCAB_SIZE) return fail("vocab.json id {} is out of range", id);
        encoder->emplace(key, id);
    }
    b.encoder_ = std::move(encoder);
    b.byte_encoder_.resize(256);
    char32_t extra = 0;
    for (unsigned v = 0; v < 256; ++v) {
        // Bytes outside these ranges are numbered from U+0100 upwards in byte order: 0x00 becomes
        // U+0100 and the space, the 33rd of them, U+0120. No symbol can therefore contain a space,
        // which the pair keys in ranks_ use as separator.
        const bool printable = (v >= 0x21 && v <= 0x7E) || (v >= 0xA1 && v <= 0xAC) || (v >= 0xAE);
        text::append_utf8(b.byte_encoder_[v], printable ? static_cast<char32_t>(v) : 0x100 + extra++);
    }
    return read_merges(std::move(b), merges_txt);
}

Result<Bpe> Bpe::with_merges(std::string_view merges_txt) const {
    Bpe b;
    // The vocabulary is shared through its pointer, not parsed again; ranks_ starts empty, so none
    // of this object's merges carry over.
    b.encoder_ = encoder_;
    b.byte_encoder_ = byte_encoder_;
    return read_merges(std::move(b), merges_txt);
}

Result<Bpe> Bpe::read_merges(Bpe b, std::string_view merges_txt) {
    std::uint32_t accepted = 0;
    std::size_t pos = 0;
    while (pos < merges_txt.size()) {
        std::size_t end = merges_txt.find('\n', pos);
        if (end == std::string_view::npos) end = merges_txt.size();
        std::string_view line = merges_txt.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Skipped lines use up no rank: after a "#version" line, "i n" gets rank 0 and "t h" rank
        // 1.
        if (text::trim(line).empty() || line.starts_with("#version")) continue;
        const auto fields = text::split_ws(line);
        if (fields.size() < 2)
            return fail("merges.txt line {} is malformed: {:?}", accepted + 1, text::lossy_utf8(line));
        std::string key(fields[0]);
        key += ' ';
        key += fields[1];
        // A pair listed twice keeps the later rank, and fields after the second are ignored.
        b.ranks_.insert_or_assign(std::move(key), accepted);
        ++accepted;
    }
    if (accepted == 0) return fail("merges.txt contains no merges");
    return b;
}

void Bpe::encode_word(std::string_view word, std::vector<std::uint32_t>& out) const {
    std::vector<std::string> symbols;
    symbols.reserve(word.size());
    for (char ch : word) symbols.push_back(byte_encoder_[static_cast<unsigned char>(ch)]);
    // The marker joins the last symbol, so a piece that ends a word differs from the same letters
    // inside one. The word must not be empty, or back() has no element; encode passes at least one
    // code point.
    symbols.back() += "</w>";
    std::string key;
    std::vector<std::string> next;
    while (symbols.size() > 1) {
        std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
        std::size_t best_at = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]);
            key += ' ';
            key += symbols[i + 1];
            const auto it = ranks_.find(key);
            // A lower rank wins, and the strict comparison keeps the leftmost pair. With "l o" at
            // rank 0 and "lo w</w>" at rank 1, "low" goes from l, o, w</w> to lo, w</w> to
            // low</w>.
            if (it != ranks_.end() && it->second < best) {
                best = it->second;
                best_at = i;
            }
        }
        if (best_at == symbols.size()) break;
        // These have to be copies, since the loop below moves strings out of symbols while still
        // comparing against them.
        const std::string first = symbols[best_at], second = symbols[best_at + 1];
        next.clear();
        for (std::size_t i = 0; i < symbols.size();) {
            // Every occurrence is merged in one pass from left to right without overlap: a, a,
            // a</w> with the pair "a a" becomes aa, a</w>.
            if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
                next.push_back(first + second);
                i += 2;
            } else {
                next.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols.swap(next);
    }
    for (const auto& s : symbols) {
        const auto it = encoder_->find(s);
        // A symbol without a vocabulary entry adds no id and raises no error.
        if (it != encoder_->end()) out.push_back(it->second);
    }
}

std::vector<std::uint32_t> Bpe::encode(std::string_view input) const {
    // Lower-cased (invalid UTF-8 read as U+FFFD), white-space runs as one space, trimmed.
    const std::string lowered = text::lower(input);
    std::vector<char32_t> cps;
    cps.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size();) {
        const char32_t c = next_code_point(lowered, i);
        if (text::is_space(c)) {
            // Leading white space is dropped as well, because nothing is stored while cps is
            // empty.
            if (!cps.empty() && cps.back() != U' ') cps.push_back(U' ');
        } else {
            cps.push_back(c);
        }
    }
    if (!cps.empty() && cps.back() == U' ') cps.pop_back();

    static constexpr std::u32string_view kContractions[] = {U"'s", U"'t", U"'re", U"'ve", U"'m", U"'ll", U"'d"};
    std::vector<std::uint32_t> out{START_OF_TEXT};
    // Ids past the first 76 are cut below, so the words that would give them are not merged.
    constexpr std::size_t kKept = MAX_IDS - 1;
    // The view points into cps, which must not change from here on.
    const std::u32string_view s(cps.data(), cps.size());
    std::string word;
    std::size_t i = 0;
    while (i < s.size() && out.size() < kKept) {
        const char32_t c = s[i];
        std::size_t end = i + 1;
        if (text::is_space(c)) {
            ++i;
            continue;
        }
        bool contraction = false;
        if (c == U'\'') {
            // No entry is a prefix of another, so their order does not matter. "don't" splits into
            // "don" and "'t"; an apostrophe that starts none of them falls through to the
            // punctuation run.
            for (auto k : kContractions)
                if (s.substr(i).starts_with(k)) {
                    end = i + k.size();
                    contraction = true;
                    break;
                }
        }
        if (!contraction) {
            // Letters form one run and so do other signs, but a digit stays alone because end
            // remains i + 1: "ct20!?" gives "ct", "2", "0", "!?".
            if (text::is_alphabetic(c)) {
                while (end < s.size() && text::is_alphabetic(s[end])) ++end;
            } else if (!text::is_numeric(c)) {
                while (end < s.size() && !text::is_space(s[end]) && !text::is_alphabetic(s[end]) &&
                       !text::is_numeric(s[end]))
                    ++end;
            }
        }
        word.clear();
        for (std::size_t k = i; k < end; ++k) text::append_utf8(word, s[k]);
        encode_word(word, out);
        i = end;
    }
    // The last word may add several ids past the bound, so the list is cut before the end marker
    // goes on; the marker is thus present even in truncated text. Empty input gives just the two
    // markers.
    if (out.size() > kKept) out.resize(kKept);
    out.push_back(END_OF_TEXT);
    return out;
}

}  // namespace qrv::segvol::bpe
