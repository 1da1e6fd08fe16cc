// Pictures cut from screenshots, and a recording written as one looping animated GIF (giflib) or
// as numbered PNG frames. Files are encoded in memory and written through a temporary sibling that
// is renamed into place, so a failed write leaves no partial file under the chosen name.
#include "render/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <gif_lib.h>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::picture {

namespace fs = std::filesystem;

std::optional<Picture> cut(const Picture& pic, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                           std::uint64_t height) {
    // Sizes must be positive before the casts below, where a negative one would turn into a huge
    // unsigned number.
    if (width == 0 || height == 0 || pic.width <= 0 || pic.height <= 0) return std::nullopt;
    const auto pw = static_cast<std::uint64_t>(pic.width);
    const auto ph = static_cast<std::uint64_t>(pic.height);
    // Written as subtractions because x + width could wrap. In a picture 100 wide, x = 90 leaves
    // 10 columns, so a width of 11 is refused.
    if (x > pw || width > pw - x || y > ph || height > ph - y) return std::nullopt;
    if (!rgba(pic)) return std::nullopt;
    Picture out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.rgba.resize(static_cast<std::size_t>(width * height * 4));
    // Rows are copied one at a time, since the source rows are longer than the cut. For a picture
    // 100 wide, a cut at (10, 2) starts at pixel 210, byte 840.
    for (std::uint64_t r = 0; r < height; ++r)
        std::memcpy(out.rgba.data() + r * width * 4, pic.rgba.data() + ((y + r) * pw + x) * 4,
                    static_cast<std::size_t>(width * 4));
    return out;
}

// Returns a view into the picture, valid while its buffer stays unchanged. Surplus bytes are left
// out of the view, a short buffer gives nothing, and a zero size gives an empty view.
std::optional<std::span<const std::uint8_t>> rgba(const Picture& pic) {
    if (pic.width < 0 || pic.height < 0) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height) * 4;
    if (pic.rgba.size() < n) return std::nullopt;
    return std::span<const std::uint8_t>(pic.rgba.data(), n);
}

float scale_factor(std::uint32_t dpi, float ppp) {
    // 192 dpi with a ppp of 1 gives 2. The lower bound on ppp avoids dividing by zero.
    return std::clamp((static_cast<float>(dpi) / 96.0f) / std::max(ppp, 0.1f), 0.125f, 8.0f);
}

int gif_delay(float fps) {
    // NaN is tested first, because std::clamp would hand it on to the integer cast.
    const float f = std::isnan(fps) ? 1.0f : std::clamp(fps, 1.0f, 50.0f);
    const int ms = static_cast<int>(std::clamp(1000.0f / f, 20.0f, 1000.0f));
    // GIF counts delays in hundredths of a second. 30 fps gives 33 ms and so 3; the results run
    // from 2 to 100.
    return ms / 10;
}

namespace {

// giflib's write callback, with the output string in UserData. The exception must not travel
// through C code, so running out of memory is reported as a short write.
int gif_append(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::string*>(gif->UserData);
    try {
        out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

// Closes the encoder on early returns. Closing may still write through the callback, so the output
// string must be declared before this object and outlive it.
struct GifCloser {
    GifFileType* gif = nullptr;
    ~GifCloser() {
        if (gif) EGifCloseFile(gif, nullptr);
    }
};

struct MapFree {
    ColorMapObject* map = nullptr;
    ~MapFree() {
        if (map) GifFreeMapObject(map);
    }
};

Error gif_error(int code) {
    const char* m = GifErrorString(code);
    return Error(m ? m : "GIF encoder error");
}

}  // namespace

Result<std::string> encode_gif(std::span<const Picture> frames, float fps) {
    if (frames.empty()) return fail("nothing was recorded");
    const int w = frames.front().width;
    const int h = frames.front().height;
    // GIF stores frame sizes in 16 bits.
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return fail("a GIF cannot hold frames of {} × {} pixels", w, h);
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    try {
        // The frames of the animation's size, reduced to their palettes in parallel.
        std::vector<const Picture*> kept;
        for (const Picture& f : frames) {
            // Frames of another size are skipped. The first frame sets the size, so at least one
            // passes this test.
            if (f.width != w || f.height != h) continue;
            if (!rgba(f)) return fail("frame to image");
            kept.push_back(&f);
        }
        std::vector<Indexed> indexed(kept.size());
        // The view is dereferenced without a test because each kept frame passed the rgba check
        // above. Every task fills its own slot.
        par::for_each_index(kept.size(), [&](std::size_t i) { indexed[i] = quantise(*rgba(*kept[i]), pixels); });

        std::string out;
        int err = 0;
        GifCloser closer{EGifOpen(&out, gif_append, &err)};
        if (!closer.gif) return fail(gif_error(err));
        GifFileType* gif = closer.gif;
        // Selects GIF89a, which the loop, delay and transparency extensions need; it has to be set
        // before the screen descriptor is written.
        EGifSetGifVersion(gif, true);
        // A minimal global palette of two black entries; each frame brings its own local one.
        MapFree global{GifMakeMapObject(2, nullptr)};
        if (!global.map) return fail("out of memory");
        for (int i = 0; i < 2; ++i) global.map->Colors[i] = GifColorType{0, 0, 0};
        if (EGifPutScreenDesc(gif, w, h, 8, 0, global.map) == GIF_ERROR) return fail(gif_error(gif->Error));
        // The sub-block's identifier followed by a 16-bit repeat count, where 0 means endless.
        const GifByteType loop[3] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
            EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
            return fail(gif_error(gif->Error));
        const int delay = gif_delay(fps);
        std::vector<GifPixelType> row(static_cast<std::size_t>(w));
        for (Indexed& f : indexed) {
            GraphicsControlBlock gcb{};
            // Each frame is cleared before the next is drawn, so an older frame does not show
            // through transparent pixels.
            gcb.DisposalMode = DISPOSE_BACKGROUND;
            gcb.UserInputFlag = false;
            gcb.DelayTime = delay;
            gcb.TransparentColor = f.transparent ? int(*f.transparent) : NO_TRANSPARENT_COLOR;
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return fail(gif_error(gif->Error));
            // GIF palettes have a power of two as their size: 5 colours take 8 entries, and the
            // loop below pads the rest with black.
            int size = 2;
            while (size < static_cast<int>(f.palette.size())) size *= 2;
            MapFree local{GifMakeMapObject(size, nullptr)};
            if (!local.map) return fail("out of memory");
            for (int i = 0; i < size; ++i) {
                const auto c = i < static_cast<int>(f.palette.size()) ? f.palette[static_cast<std::size_t>(i)]
                                                                      : std::array<std::uint8_t, 3>{0, 0, 0};
                local.map->Colors[i] = GifColorType{c[0], c[1], c[2]};
            }
            if (EGifPutImageDesc(gif, 0, 0, w, h, false, local.map) == GIF_ERROR) return fail(gif_error(gif->Error));
            for (int y = 0; y < h; ++y) {
                // giflib takes a writable line and may mask its values in place, so it gets a
                // scratch row instead of the frame's indices.
                std::memcpy(row.data(), f.index.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w),
                            row.size());
                if (EGifPutLine(gif, row.data(), w) == GIF_ERROR) return fail(gif_error(gif->Error));
            }
            f = Indexed{};  // the frame is in the stream; release its indices
        }
        GifFileType* g = closer.gif;
        // Ownership is given up before closing, otherwise the destructor would close the same
        // handle again on return. The close writes the end of the stream, so out is complete only
        // after it.
        closer.gif = nullptr;
        if (EGifCloseFile(g, &err) == GIF_ERROR) return fail(gif_error(err));
        return out;
    } catch (const std::bad_alloc&) {
        return fail("{} frames of {} × {} pixels do not fit in memory", frames.size(), w, h);
    }
}

Status write_gif(const fs::path& path, std::span<const Picture> frames, float fps) {
    auto bytes = encode_gif(frames, fps);
    if (!bytes) {
        // Compares with the exact message of encode_gif, so both texts must change together. An
        // empty recording has no frame to name in the error context.
        if (bytes.error().root() == "nothing was recorded") return fail(std::move(bytes.error()));
        return fail(std::move(bytes.error()).context("write a frame of {}", text::lossy_utf8(path)));
    }
    return fsio::write_atomic(path, *bytes);
}

Result<std::size_t> write_pngs(const fs::path& folder, std::span<const Picture> frames) {
    std::error_code ec;
    // An existing folder is no error here; the check that follows also catches a path that is not
    // a folder.
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
        return fail(Error(ec ? ec.message() : std::string("not a folder"), ErrorKind::Io)
                        .context("create {}", text::lossy_utf8(folder)));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Numbering starts at 1, as in frame_0001.png; beyond 9999 the names simply grow longer.
        const fs::path file = folder / fmt::format("frame_{:04}.png", i + 1);
        Result<std::string> bytes = [&]() -> Result<std::string> {
            try {
                return encode_png(frames[i], std::nullopt);
            } catch (const std::bad_alloc&) {
                return fail("the frame does not fit in memory");
            }
        }();
        if (!bytes) return fail(std::move(bytes.error()).context("write {}", text::lossy_utf8(file)));
        // Stops at the first failure; frames written before it remain in the folder.
        if (auto w = fsio::write_atomic(file, *bytes); !w) return fail(std::move(w.error()));
    }
    return frames.size();
}

}  // namespace qrv::picture
