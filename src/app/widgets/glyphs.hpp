// The viewer's fonts and the pictographs above U+FFFF. Dear ImGui's characters are 16 bits wide,
// so each pictograph of the viewer's labels that lies above U+FFFF is drawn from a private-use
// code point (from U+E800 on) of a font made at start-up from Symbola's glyphs. Labels pass
// through `map` before they reach ImGui; the widgets of this folder do that themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

namespace qrv::app::glyphs {

// First private-use code point of the map.
inline constexpr char32_t kMapBase = 0xE800;

// The pictographs above U+FFFF that the viewer draws, in the order of their private-use codes.
std::span<const char32_t> mapped();
// The private-use code of a pictograph, or the code point itself when it is not mapped.
char32_t map_code(char32_t c);
// UTF-8 text with every mapped pictograph replaced by its private-use code.
std::string map(std::string_view utf8);

// The font sizes the viewer uses, in points.
enum class Face { Body, Heading, Mono, Home32, Home14 };
inline constexpr int kFaces = 5;
float points(Face f);

// Adds the fonts to the GUI context's atlas and builds it: each proportional face chains DejaVu
// Sans, Symbola, the mapped pictographs and Hack; the monospace face chains Hack, DejaVu Sans,
// Symbola and the mapped pictographs. A second call on the same context changes nothing.
void install(ImGuiContext& ctx);
// The installed font of a face, or the atlas's first font before `install`.
ImFont* font(Face f);

// The embedded font files (for tests).
std::span<const unsigned char> sans_ttf();
std::span<const unsigned char> mono_ttf();
std::span<const unsigned char> symbols_ttf();
// A copy of a TrueType font whose only character map sends kMapBase + i to the glyph of
// `mapped()[i]` in `source` (pictographs the font lacks are left out); empty when the source
// cannot be read.
std::string remapped_font(std::span<const unsigned char> source);

}  // namespace qrv::app::glyphs
