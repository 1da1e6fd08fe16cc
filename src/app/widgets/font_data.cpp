// The font files, embedded when the viewer is built (paths from the build, Debian's font packages).
#include <span>

#include "app/widgets/glyphs.hpp"

#define QRV_EMBED(sym, file)                                                                            \
    __asm__(".section .rodata." #sym ",\"a\"\n.global " #sym "\n.balign 16\n" #sym ":\n.incbin \"" file \
            "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n")

QRV_EMBED(qrv_font_sans, QRV_FONT_SANS);
QRV_EMBED(qrv_font_mono, QRV_FONT_MONO);
QRV_EMBED(qrv_font_symbols, QRV_FONT_SYMBOLS);

extern "C" {
extern const unsigned char qrv_font_sans[], qrv_font_sans_end[];
extern const unsigned char qrv_font_mono[], qrv_font_mono_end[];
extern const unsigned char qrv_font_symbols[], qrv_font_symbols_end[];
}

namespace qrv::app::glyphs {

std::span<const unsigned char> sans_ttf() { return {qrv_font_sans, qrv_font_sans_end}; }
std::span<const unsigned char> mono_ttf() { return {qrv_font_mono, qrv_font_mono_end}; }
std::span<const unsigned char> symbols_ttf() { return {qrv_font_symbols, qrv_font_symbols_end}; }

}  // namespace qrv::app::glyphs
