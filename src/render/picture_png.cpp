// PNG encoding through libpng into memory. libpng reports errors by longjmp: the jump target is a
// function that holds no object with a destructor, and the output buffer lives in its caller.
#include <cmath>
#include <csetjmp>
#include <string>

#include <png.h>

#include "render/picture.hpp"

namespace qrv::picture {

namespace {

// Shared by the libpng callbacks as both their I/O and their error pointer. It and the string it
// points to belong to encode_png() and outlive the jump.
struct PngSink {
    std::string* out = nullptr;
    char message[256] = {};
    bool out_of_memory = false;
};

void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->out->append(reinterpret_cast<const char*>(data), n);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
    }
    // Raised outside the handler: png_error() leaves by longjmp, which must not jump out of an
    // active catch block, and an exception must not travel through libpng's C frames.
    if (sink->out_of_memory) png_error(png, "out of memory");
}

void png_flush_none(png_structp) {}

// libpng requires that an error handler does not return. The message is copied first, cut to 255
// characters, since the jump abandons the frame that raised it.
void png_fail(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "PNG encoder error");
    std::longjmp(png_jmpbuf(png), 1);
}

void png_warn(png_structp, png_const_charp) {}

// 0 on success; the libpng message is left in the sink otherwise.
int png_run(PngSink& sink, const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h, bool snapshot,
            std::uint32_t ppm) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
    if (!png) {
        std::snprintf(sink.message, sizeof sink.message, "%s", "the PNG encoder could not start");
        return 1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink.message, sizeof sink.message, "%s", "the PNG encoder could not start");
        return 1;
    }
    // Errors from here on land in this branch, which frees both structs. Neither pointer is
    // reassigned before a jump could occur, so their values are still valid after it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 1;
    }
    png_set_write_fn(png, &sink, png_append, png_flush_none);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // These settings must precede png_write_info(), which writes the header chunks.
    if (snapshot) {
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
        png_set_compression_level(png, 6);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba + static_cast<std::size_t>(y) * w * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

}  // namespace

Result<std::string> encode_png(const Picture& pic, std::optional<std::uint32_t> dpi) {
    const auto bytes = rgba(pic);
    if (!bytes) return fail("frame to image");
    if (pic.width <= 0 || pic.height <= 0) return fail("the picture is empty ({} × {})", pic.width, pic.height);
    std::uint32_t ppm = 0;
    if (dpi) {
        // 96 dpi gives 3779.53, stored as 3780 pixels per metre; 300 dpi gives 11811.
        const double v = std::round(static_cast<double>(*dpi) / 0.0254);
        // Beyond about 109 million dpi the value would exceed 32 bits, and converting it would be
        // undefined, so it is capped.
        ppm = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::max(v, 0.0));
    }
    std::string out;
    PngSink sink;
    sink.out = &out;
    if (png_run(sink, bytes->data(), static_cast<std::uint32_t>(pic.width), static_cast<std::uint32_t>(pic.height),
                dpi.has_value(), ppm) != 0) {
        // Tested first, so that the caller learns the picture size instead of the bare libpng
        // text.
        if (sink.out_of_memory) return fail("the PNG of {} × {} pixels does not fit in memory", pic.width, pic.height);
        return fail("{}", sink.message);
    }
    return out;
}

}  // namespace qrv::picture
