// Pictures and their files: an RGBA raster, the rectangle cut from it, its scaling to a print
// resolution, and the writers of recordings (one looping animated GIF or numbered PNG frames) and
// of snapshots (a PNG with its density in a pHYs chunk, or a JPEG with its JFIF density). Files are
// encoded in memory and written through a temporary sibling renamed into place, so a failed write
// leaves no partial file under the chosen name. Pure library code: the viewer and the command line
// write the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qrv::picture {

// An RGBA raster, 8 bits a channel, rows from the top, colour premultiplied by alpha as the GUI
// toolkit stores it (screenshots are opaque).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The rectangle (x, y, width, height) of `pic`, or nothing when it is empty or does not fit.
std::optional<Picture> cut(const Picture& pic, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                           std::uint64_t height);

// The four bytes of every pixel (red, green, blue, alpha as stored), pixel after pixel; nothing
// when the picture holds fewer bytes than its size says.
std::optional<std::span<const std::uint8_t>> rgba(const Picture& pic);

// One frame reduced to at most 256 colours: a palette and one index per pixel. `transparent` is
// the palette index of the fully transparent pixels, when the frame has any.
struct Indexed {
    std::vector<std::array<std::uint8_t, 3>> palette;
    std::vector<std::uint8_t> index;
    std::optional<std::uint8_t> transparent;
};

// The palette of a frame of `pixels` RGBA pixels: alpha counts as opaque above 0; at most 256
// distinct colours form the palette exactly, more are reduced by NeuQuant with every pixel
// sampled.
Indexed quantise(std::span<const std::uint8_t> rgba, std::size_t pixels);

// The 256-colour NeuQuant palette learnt from `rgb` (three bytes a pixel), every pixel sampled,
// and the nearest entry of each pixel.
Indexed neuquant(std::span<const std::uint8_t> rgb, std::size_t pixels);

// The GIF frame delay in hundredths of a second for a run of `fps` frames per second.
int gif_delay(float fps);

// The bytes of the animated GIF of `frames`; frames of another size than the first are left out.
Result<std::string> encode_gif(std::span<const Picture> frames, float fps);
// Writes the GIF to `path` (through a temporary sibling renamed into place).
Status write_gif(const std::filesystem::path& path, std::span<const Picture> frames, float fps);

// The bytes of an 8-bit RGBA PNG of `pic`. Without `dpi`: the codec's default settings and no chunk
// but IHDR, IDAT and IEND (recorded frames). With it: a pHYs chunk of round(dpi / 0.0254) pixels
// per metre, zlib level 6 and, per row, the one of the filters Sub, Up, Average and Paeth with the
// smallest sum of absolute values (snapshots).
Result<std::string> encode_png(const Picture& pic, std::optional<std::uint32_t> dpi);
// Writes frame_0001.png, frame_0002.png, … into `folder` (created with its parents); the number
// of files written. Files already written stay when a later one fails.
Result<std::size_t> write_pngs(const std::filesystem::path& folder, std::span<const Picture> frames);

// The scale of a picture of screen pixels at `ppp` pixels per point to `dpi` dots per inch (96 dots
// per inch at one pixel per point), clamped to [1/8, 8].
float scale_factor(std::uint32_t dpi, float ppp);

// The picture scaled by `factor` with the separable Lanczos filter of window 3 (vertical pass
// first, f32 between the passes). Unchanged size, an empty picture or a short pixel buffer give
// an unchanged copy. Throws std::bad_alloc when the result does not fit in memory.
Picture resample(const Picture& pic, float factor);

// The output sizes of `resample` for a source size and factor.
std::uint32_t resampled_size(std::uint32_t size, float factor);

// The JPEG bytes of `pic` (alpha dropped), quality clamp(quality, 1, 100), JFIF density in dots
// per inch clamp(dpi, 1, 65535).
Result<std::string> encode_jpeg(const Picture& pic, std::uint32_t dpi, std::uint8_t quality);

// The files, written through a temporary sibling renamed into place; errors name the path.
Status write_png(const std::filesystem::path& path, const Picture& pic, std::uint32_t dpi);
Status write_jpeg(const std::filesystem::path& path, const Picture& pic, std::uint32_t dpi, std::uint8_t quality);

}  // namespace qrv::picture
