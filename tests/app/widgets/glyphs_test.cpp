// The viewer's fonts: every character of the viewer's own texts has a glyph after the map, in
// every face; the pictographs above U+FFFF travel through the private-use map.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/support/gui_context.hpp"
#include "app/widgets/glyphs.hpp"
#include "base/text.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace fs = std::filesystem;

// The loop has no step of its own: next_utf8 takes the index by reference and moves it past the
// character it read.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) out.push_back(text::next_utf8(s, i));
    return out;
}

// The source tree is walked when the test runs, so new files are covered without a list to
// maintain, but the tree must be present on the machine that runs the test.
std::vector<fs::path> app_sources() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(qrv::testing::source_dir()) / "src" / "app"))
        if (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") files.push_back(e.path());
    return files;
}

// Binary mode keeps the UTF-8 bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The string literals of a source file (plain "…" literals, escapes kept as written).
std::vector<std::string> literals(const std::string& src) {
    // A backslash is matched together with the character after it, so an escaped quote does not
    // end the literal. The scan knows nothing of comments, so quoted text inside them is collected
    // too.
    static const std::regex lit(R"re("((?:[^"\\\n]|\\.)*)")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(src.begin(), src.end(), lit); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

TEST(Glyphs, MapSendsEachPictographAboveTheBmpToItsPrivateCode) {
    const auto m = glyphs::mapped();
    ASSERT_EQ(m.size(), 33u);
    // A pictograph's place in the sorted table decides its private code, kMapBase plus the index.
    // Inserting one therefore shifts the codes of all that follow it, and the count above has to
    // change with it.
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end()));
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(glyphs::map_code(m[i]), glyphs::kMapBase + i);
    // Whatever the map does not know must pass through byte for byte: characters below U+10000,
    // pictographs outside the table, and a sequence cut off in the middle.
    const struct {
        std::string in, out;
    } cases[] = {
        {"💾 Export DICOM", "\xee\xa0\x8b Export DICOM"},  // U+1F4BE -> U+E80B
        {"plain ⟳ text", "plain ⟳ text"},
        {"\xf0\x9f\x98\x80 not in the map", "\xf0\x9f\x98\x80 not in the map"},  // U+1F600 stays
        {"bad \xf0\x9f tail", "bad \xf0\x9f tail"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(glyphs::map(c.in), c.out) << c.in;
}

TEST(Glyphs, EveryCharacterOfTheViewersTextsHasAGlyphInEveryFace) {
    Gui gui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas.Fonts.Size, glyphs::kFaces);
    EXPECT_LE(atlas.TexWidth, 4096);
    EXPECT_LE(atlas.TexHeight, 4096);
    std::set<char32_t> chars;
    // ASCII is left out. Since escapes stay as written, a character spelled as a hex escape in a
    // source counts as plain ASCII here and is not collected.
    for (const auto& f : app_sources())
        for (const auto& l : literals(read(f)))
            for (char32_t c : decode(l))
                if (c >= 0x80) chars.insert(c);
    // Without this check an empty scan would let the glyph loop pass while looking at little more
    // than the map.
    ASSERT_GT(chars.size(), 10u);  // the scan found the pictographs
    for (char32_t c : glyphs::mapped()) chars.insert(c);
    for (int f = 0; f < atlas.Fonts.Size; ++f)
        for (char32_t c : chars) {
            // With 16-bit ImWchar the cast below would cut a larger code: 0x1F4BE would turn into
            // 0xF4BE and the lookup would test a different character. Hence the range check comes
            // first.
            const char32_t code = glyphs::map_code(c);
            ASSERT_LT(code, 0x10000u);
            EXPECT_NE(atlas.Fonts[f]->FindGlyphNoFallback(static_cast<ImWchar>(code)), nullptr)
                << "face " << f << " lacks U+" << std::hex << static_cast<unsigned>(c);
        }
    // Hack's own private-use glyph reaches the proportional faces through the chain.
    EXPECT_NE(glyphs::font(glyphs::Face::Body)->FindGlyphNoFallback(0xE0A0), nullptr);
    EXPECT_NE(glyphs::font(glyphs::Face::Mono)->FindGlyphNoFallback(0xE0A0), nullptr);
    EXPECT_FLOAT_EQ(glyphs::font(glyphs::Face::Home32)->FontSize, 32.0f);
}

TEST(Glyphs, ASecondInstallChangesNothing) {
    Gui gui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ImFont* body = glyphs::font(glyphs::Face::Body);
    // Sizes are noted before the second call. Loading the fonts again into the same atlas would
    // add faces or glyphs, or change the texture, and so show up in one of these numbers.
    const int glyphs_before = body->Glyphs.Size, w = atlas.TexWidth, h = atlas.TexHeight;
    glyphs::install(gui.ctx());
    EXPECT_EQ(atlas.Fonts.Size, glyphs::kFaces);
    EXPECT_EQ(glyphs::font(glyphs::Face::Body), body);
    EXPECT_EQ(body->Glyphs.Size, glyphs_before);
    EXPECT_EQ(atlas.TexWidth, w);
    EXPECT_EQ(atlas.TexHeight, h);
}

TEST(Glyphs, TheRemappedFontHoldsEveryPictographAndRejectsJunk) {
    const std::string font = glyphs::remapped_font(glyphs::symbols_ttf());
    ASSERT_FALSE(font.empty());
    Gui gui;
    ImFont* f = glyphs::font(glyphs::Face::Body);
    for (std::size_t i = 0; i < glyphs::mapped().size(); ++i) {
        const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(glyphs::kMapBase + i));
        ASSERT_NE(g, nullptr) << i;
        // A glyph can exist and still have an empty outline, so the width of its quad is checked
        // as well as its presence.
        EXPECT_GT(g->X1 - g->X0, 1.0f) << "pictograph " << i << " is blank";
    }
    // Eight bytes cannot hold the twelve-byte header that a TrueType file begins with. The answer
    // is an empty string, the same as for no input at all.
    const unsigned char junk[] = {0, 1, 0, 0, 0, 9, 0, 0};
    EXPECT_TRUE(glyphs::remapped_font(junk).empty());
    EXPECT_TRUE(glyphs::remapped_font({}).empty());
}

// The alpha of a glyph's cell in the atlas, row by row.
std::vector<unsigned char> cell(const ImFontGlyph& g) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    // Texture coordinates are fractions of the atlas, so multiplying by its size gives pixels:
    // 0.25 in an atlas 1024 wide is column 256. Rows are w bytes apart, whatever the width of the
    // cell.
    const int x0 = static_cast<int>(g.U0 * w), x1 = static_cast<int>(g.U1 * w);
    const int y0 = static_cast<int>(g.V0 * h), y1 = static_cast<int>(g.V1 * h);
    std::vector<unsigned char> out;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) out.push_back(px[y * w + x]);
    return out;
}

TEST(Glyphs, HomeScreenPictographsAreDrawnAndAreNotTheFallback) {
    Gui gui;
    for (glyphs::Face f : {glyphs::Face::Body, glyphs::Face::Home14}) {
        ImFont* font = glyphs::font(f);
        // FindGlyph answers with the fallback for a missing character, which makes it right for
        // this reference cell. The pictographs are looked up with the variant that returns null,
        // so a gap cannot pass as a glyph.
        const ImFontGlyph* fallback = font->FindGlyph(0xFFFD);
        ASSERT_NE(fallback, nullptr);
        const auto fb = cell(*fallback);
        for (char32_t c : {0x1F4C2, 0x27F3, 0x1F3E5, 0x1F4D0, 0x1F50F, 0x1F4E5, 0x1F4E6, 0x1F4CC}) {
            const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(glyphs::map_code(c)));
            ASSERT_NE(g, nullptr) << std::hex << static_cast<unsigned>(c);
            const auto px = cell(*g);
            // Only pixels with an alpha above 64 count as ink, and more than eight are needed, so
            // a few faint edge pixels do not make a cell pass as drawn.
            const auto inked = std::count_if(px.begin(), px.end(), [](unsigned char a) { return a > 64; });
            EXPECT_GT(inked, 8) << "blank cell for U+" << std::hex << static_cast<unsigned>(c);
            EXPECT_NE(px, fb) << std::hex << static_cast<unsigned>(c);
        }
    }
}

// A text call of the GUI toolkit given a literal with a pictograph above U+FFFF would draw
// U+FFFD: such literals go through the glyph map (the widgets, or glyphs::map).
std::vector<std::string> raw_calls(const std::string& src) {
    // The first group is the toolkit function and the second its literal. Only a literal directly
    // after the opening parenthesis matches, so text passed through glyphs::map, or given as a
    // later argument, is not reported. A new text function must be added to the list by hand.
    static const std::regex call(
        R"re(ImGui::(Text\w*|Button|SmallButton|Selectable|MenuItem|BeginMenu|Begin|SetTooltip|Checkbox|RadioButton|CollapsingHeader|TreeNode\w*|BeginCombo|BeginTabItem|LabelText|InputText\w*)\(\s*"((?:[^"\\\n]|\\.)*)")re");
    std::vector<std::string> bad;
    for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
        const auto codes = decode((*it)[2].str());
        if (std::any_of(codes.begin(), codes.end(), [](char32_t c) { return c >= 0x10000; }))
            bad.push_back((*it)[0].str());
    }
    return bad;
}

TEST(Glyphs, NoRawToolkitTextCallCarriesAPictographAboveTheBmp) {
    // These three checks try the scanner itself before it is trusted with the sources: two calls
    // it must report, then a character below U+10000 and a widgets call it must leave alone.
    EXPECT_EQ(raw_calls("if (ImGui::Button(\"💾 Save\")) {}").size(), 1u);
    EXPECT_EQ(raw_calls("ImGui::TextUnformatted( \"📂 x\");").size(), 1u);
    EXPECT_TRUE(raw_calls("ImGui::Button(\"⟳ again\"); widgets::tip_button(\"💾 Save\", \"\");").empty());
    std::vector<std::string> bad;
    for (const auto& f : app_sources())
        for (const auto& b : raw_calls(read(f))) bad.push_back(f.filename().string() + ": " + b);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}

}  // namespace
}  // namespace qrv::app::testing
