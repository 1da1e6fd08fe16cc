/*
 * Merges several font sources into each of ImGui's five faces and rewrites texts so that
 * pictographs too high for a 16-bit character can still be drawn. The position in `kMapped` ties
 * the two halves together: `map_code` adds it to `kMapBase`, and `remapped_font` writes a
 * character map that leads the same code to the pictograph's glyph. `install` adds the faces in
 * the order of `Face`, which lets `font` index the atlas by face. Texts must go through `map`
 * before drawing, and `install` must have run on the context before `font` can return the face
 * asked for.
 */
#include "app/widgets/glyphs.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>

#include "base/text.hpp"

namespace qrv::app::glyphs {

namespace {

// Sorted by code point; the position is the private-use offset, so new pictographs go at the end.
constexpr std::array<char32_t, 33> kMapped = {
    0x1F310, 0x1F319, 0x1F39E, 0x1F3A8, 0x1F3AF, 0x1F3E5, 0x1F3F7, 0x1F441, 0x1F464, 0x1F4AC, 0x1F4BB,
    0x1F4BE, 0x1F4C1, 0x1F4C2, 0x1F4C4, 0x1F4C8, 0x1F4CA, 0x1F4CB, 0x1F4CC, 0x1F4D0, 0x1F4DD, 0x1F4E4,
    0x1F4E5, 0x1F4E6, 0x1F4E9, 0x1F50D, 0x1F50F, 0x1F512, 0x1F513, 0x1F517, 0x1F52C, 0x1F58A, 0x1F5D1,
};

// High byte first: the numbers in a TrueType file are big-endian.
void put_u16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v >> 16);
    put_u16(out, v & 0xFFFF);
}
// Overwrites four existing bytes, high byte first; `at + 3` must already lie inside `s`.
void set_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
}

// Symbols the viewer's texts use beyond the blocks below (sorted code points).
constexpr char32_t kSymbols[] = {
    0x2202, 0x2206, 0x2207, 0x2208, 0x2211, 0x2212, 0x221A, 0x221B, 0x221E, 0x2229, 0x222A, 0x2248, 0x2260, 0x2264,
    0x2265, 0x2295, 0x2296, 0x229E, 0x22C5, 0x2300, 0x2308, 0x2309, 0x230A, 0x230B, 0x2316, 0x2328, 0x23E9, 0x23ED,
    0x23EE, 0x23F1, 0x23F3, 0x23F5, 0x23F8, 0x23F9, 0x23FA, 0x2460, 0x2461, 0x2462, 0x2463, 0x2500, 0x2502, 0x2600,
    0x2622, 0x267B, 0x2699, 0x26A0, 0x26F6, 0x270B, 0x270F, 0x2712, 0x2714, 0x2716, 0x271A, 0x2728, 0x2731, 0x2795,
    0x2796, 0x279C, 0x27F2, 0x27F3, 0x27F6, 0x2B06, 0x2B07, 0x2B1A, 0x2C7C, 0xFFFD,
};

// Code-point ranges of the faces (ImGui keeps the pointers while the atlas lives): Latin, Greek,
// Cyrillic, punctuation, super- and subscripts, letter-like symbols, arrows, geometric shapes, the
// symbols above; `hack` adds Hack's own private-use glyphs.
std::vector<ImWchar> make_ranges(bool hack) {
    // Single code points are gathered first and folded into ranges afterwards, so blocks and loose
    // symbols may touch or overlap freely.
    std::vector<char32_t> codes;
    const std::pair<char32_t, char32_t> blocks[] = {{0x0020, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x04FF},
                                                    {0x2000, 0x206F}, {0x2070, 0x209F}, {0x2100, 0x214F},
                                                    {0x2190, 0x21FF}, {0x25A0, 0x25FF}};
    for (const auto& [a, b] : blocks)
        for (char32_t c = a; c <= b; ++c) codes.push_back(c);
    codes.insert(codes.end(), std::begin(kSymbols), std::end(kSymbols));
    if (hack)
        for (char32_t c = 0xE0A0; c <= 0xE0A3; ++c) codes.push_back(c);
    // The run search below needs ascending codes without repeats: a repeated code would end a run
    // early and start an overlapping one.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<ImWchar> r;
    // Each run of consecutive codes becomes an inclusive first/last pair: 0x2460 to 0x2463 gives
    // one pair, while the lone 0x2202 gives a pair holding it twice. The blocks ending at 0x206F
    // and starting at 0x2070 join into one run.
    for (std::size_t i = 0; i < codes.size();) {
        std::size_t j = i;
        while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1) ++j;
        r.push_back(static_cast<ImWchar>(codes[i]));
        r.push_back(static_cast<ImWchar>(codes[j]));
        i = j + 1;
    }
    // ImGui reads the pairs up to a zero, so the list must end with one.
    r.push_back(0);
    return r;
}

// The vector is static because ImGui keeps the bare pointer; a local one would leave the atlas
// with a dangling range list.
const ImWchar* text_ranges() {
    static const std::vector<ImWchar> r = make_ranges(false);
    return r.data();
}
const ImWchar* hack_ranges() {
    static const std::vector<ImWchar> r = make_ranges(true);
    return r.data();
}
// Inclusive like the other ranges: 33 pictographs take 0xE800 to 0xE820. It grows with `kMapped`.
constexpr ImWchar kPrivate[] = {0xE800, static_cast<ImWchar>(0xE800 + kMapped.size() - 1), 0};

// Indexed by `Face`, as are the names below; both must follow the enum's order.
constexpr std::array<float, kFaces> kPoints = {14.0f, 18.0f, 14.0f, 32.0f, 14.0f};
constexpr std::array<const char*, kFaces> kNames = {"qrv body", "qrv heading", "qrv mono", "qrv home 32",
                                                    "qrv home 14"};

// Merged sources add entries to `ConfigData` but none to `Fonts`, so a finished atlas has exactly
// `kFaces` fonts. The name prefix tells them from another set of the same size, so every face's
// name must keep it.
bool installed(const ImFontAtlas& atlas) {
    return atlas.Fonts.Size == kFaces && !atlas.ConfigData.empty() &&
           std::strncmp(atlas.ConfigData[0].Name, "qrv ", 4) == 0;
}

// With `merge` set the glyphs go into the font added last, so each face needs one call without it
// first.
ImFont* add(ImFontAtlas& atlas, std::span<const unsigned char> ttf, float size, const ImWchar* ranges, bool merge,
            const char* name, int oversample) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.MergeMode = merge;
    cfg.OversampleH = oversample;
    cfg.OversampleV = 1;
    if (!merge) std::snprintf(cfg.Name, sizeof cfg.Name, "%s", name);
    // ImGui reads the data only; the flag above keeps it from freeing or writing it.
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()), static_cast<int>(ttf.size()), size, &cfg,
                                      ranges);
}

}  // namespace

std::span<const char32_t> mapped() { return kMapped; }

// The binary search relies on `kMapped` being sorted. For example 0x1F319 stands at position 1 and
// becomes 0xE801; an unlisted code comes back unchanged.
char32_t map_code(char32_t c) {
    if (c < 0x10000) return c;
    const auto it = std::lower_bound(kMapped.begin(), kMapped.end(), c);
    if (it == kMapped.end() || *it != c) return c;
    return kMapBase + static_cast<char32_t>(it - kMapped.begin());
}

std::string map(std::string_view s) {
    // Fast path: no four-byte sequence, nothing to do.
    if (std::none_of(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xF8) == 0xF0; }))
        return std::string(s);
    // A private-use code takes three bytes of UTF-8 where the pictograph took four, so mapping
    // does not lengthen the text.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = text::next_utf8(s, i);
        if (c >= 0x10000) {
            text::append_utf8(out, map_code(c));
        } else {
            // Shorter sequences are copied byte for byte instead of being encoded again.
            out.append(s.substr(at, i - at));
        }
    }
    return out;
}

float points(Face f) { return kPoints[static_cast<std::size_t>(f)]; }

// Only the character map is new: the source's bytes are copied whole, the map goes at the end, and
// the font's table directory is redirected to it. The 12 bytes checked first are the fixed header
// before that directory.
std::string remapped_font(std::span<const unsigned char> source) {
    stbtt_fontinfo info;
    if (source.size() < 12 || !stbtt_InitFont(&info, source.data(), 0)) return {};
    // The new character map: one format-4 segment per pictograph, then the closing segment.
    std::vector<std::pair<unsigned, unsigned>> pairs;  // (code, glyph)
    for (std::size_t k = 0; k < kMapped.size(); ++k) {
        const int g = stbtt_FindGlyphIndex(&info, static_cast<int>(kMapped[k]));
        // Glyph 0 stands for a missing character, so such a pictograph gets no entry. The others
        // keep their codes, since the code comes from `k` and not from the number of pairs, and
        // they stay in the ascending order that format 4 demands.
        if (g > 0) pairs.emplace_back(static_cast<unsigned>(kMapBase + k), static_cast<unsigned>(g));
    }
    const unsigned segs = static_cast<unsigned>(pairs.size()) + 1;
    // The search fields need the largest power of two not above `segs`. With all 33 pictographs
    // there are 34 segments, so `search` ends at 32 and `selector` at 5.
    unsigned search = 1, selector = 0;
    while (search * 2 <= segs) {
        search *= 2;
        ++selector;
    }
    std::string sub;
    put_u16(sub, 4);
    // Subtable length in bytes: 14 of header, 2 of padding and four 2-byte arrays with one entry
    // per segment. 34 segments give 288.
    put_u16(sub, 16 + 8 * segs);
    put_u16(sub, 0);
    put_u16(sub, segs * 2);
    put_u16(sub, search * 2);
    put_u16(sub, selector);
    put_u16(sub, segs * 2 - search * 2);
    // End codes come before start codes; both are the same here, because each segment covers a
    // single character.
    for (const auto& [code, g] : pairs) put_u16(sub, code);
    put_u16(sub, 0xFFFF);
    put_u16(sub, 0);
    for (const auto& [code, g] : pairs) put_u16(sub, code);
    put_u16(sub, 0xFFFF);
    // The glyph is the code plus this delta modulo 65536: glyph 5 at 0xE800 is stored as 0x1805.
    for (const auto& [code, g] : pairs) put_u16(sub, (g - code) & 0xFFFF);
    // Takes the closing code 0xFFFF round to glyph 0.
    put_u16(sub, 1);
    // A range offset of zero makes the reader use the delta alone, so no glyph array follows.
    for (unsigned k = 0; k < segs; ++k) put_u16(sub, 0);
    std::string cmap;
    // Table header: version 0 and one record, for platform 3 encoding 1 (Windows, 16-bit Unicode).
    // Its subtable starts at byte 12, right after the 4-byte header and the 8-byte record.
    put_u16(cmap, 0);
    put_u16(cmap, 1);
    put_u16(cmap, 3);
    put_u16(cmap, 1);
    put_u32(cmap, 12);
    cmap += sub;

    // The source with the new map appended and its table record pointed at it.
    std::string out(reinterpret_cast<const char*>(source.data()), source.size());
    const unsigned tables = (std::uint32_t{source[4]} << 8) | source[5];
    // The whole directory, 16 bytes per table, must lie within the source before the loop below
    // reads it.
    if (12 + 16 * static_cast<std::size_t>(tables) > source.size()) return {};
    while (out.size() % 4) out += '\0';
    // Taken after the padding above, since tables start on four-byte boundaries.
    const auto at = static_cast<std::uint32_t>(out.size());
    for (unsigned t = 0; t < tables; ++t) {
        const std::size_t rec = 12 + 16 * static_cast<std::size_t>(t);
        if (std::memcmp(source.data() + rec, "cmap", 4) == 0) {
            // In a directory record the offset stands at byte 8 and the length at byte 12.
            set_u32(out, rec + 8, at);
            set_u32(out, rec + 12, static_cast<std::uint32_t>(cmap.size()));
        }
    }
    out += cmap;
    return out;
}

// `GetIO` answers for the current context, so `ctx` is made current for the work and the earlier
// one is put back at the end.
void install(ImGuiContext& ctx) {
    ImGuiContext* const previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(&ctx);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (!installed(atlas)) {
        // Made once per process and kept: the atlas reads it whenever it is built again.
        static const std::string pictographs = remapped_font(symbols_ttf());
        const std::span<const unsigned char> picto(reinterpret_cast<const unsigned char*>(pictographs.data()),
                                                   pictographs.size());
        // Drops whatever fonts were there; otherwise the positions in `Fonts` would not match
        // `Face`.
        atlas.Clear();
        atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
        for (int f = 0; f < kFaces; ++f) {
            const float size = kPoints[static_cast<std::size_t>(f)];
            const char* name = kNames[static_cast<std::size_t>(f)];
            if (static_cast<Face>(f) == Face::Mono) {
                // When sources overlap, the one added first supplies the glyph, so the order of
                // these calls decides which design wins.
                add(atlas, mono_ttf(), size, hack_ranges(), false, name, 1);
                add(atlas, sans_ttf(), size, text_ranges(), true, name, 1);
                add(atlas, symbols_ttf(), size, text_ranges(), true, name, 1);
                if (!picto.empty()) add(atlas, picto, size, kPrivate, true, name, 1);
            } else {
                // The sizes up to 18 are rasterised with twice the horizontal resolution; the
                // 32-point face does without, which saves texture space.
                add(atlas, sans_ttf(), size, text_ranges(), false, name, size <= 18.0f ? 2 : 1);
                add(atlas, symbols_ttf(), size, text_ranges(), true, name, 1);
                if (!picto.empty()) add(atlas, picto, size, kPrivate, true, name, 1);
                add(atlas, mono_ttf(), size, hack_ranges(), true, name, 1);
            }
        }
        atlas.Build();
    }
    ImGui::SetCurrentContext(previous);
}

ImFont* font(Face f) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Before `install` a caller may get null, when the atlas holds no font at all.
    if (!installed(atlas)) return atlas.Fonts.empty() ? nullptr : atlas.Fonts[0];
    return atlas.Fonts[static_cast<int>(f)];
}

}  // namespace qrv::app::glyphs
