// Recordings of a playback run: the pictures cut from the window's screenshots and the two
// writers, one looping animated GIF or a folder of numbered PNG frames. The cut and the byte view
// of a picture serve the snapshots too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/platform/shell.hpp"
#include "base/error.hpp"

namespace qrv::app::record {

// What a recording writes.
enum class RecFormat : std::uint8_t { Gif = 0, PngFrames = 1 };

// Armed: waiting for a run to start. Running: taking its frames.
enum class RecState : std::uint8_t { Armed, Running };

// The run a recording follows: its kind (0 slices, 1 phases, 2 log steps), workspace and plane.
struct RecTarget {
    std::uint8_t kind = 0;
    int ws = 0;
    int pane = 0;
    bool operator==(const RecTarget&) const = default;
};

// One recording, armed or running.
struct Recording {
    RecState state = RecState::Armed;
    // The run position shown in the first stored frame (Running only).
    std::optional<std::size_t> first_position;
    RecTarget target;
    std::array<std::uint64_t, 4> rect{};  // x, y, width, height in physical pixels
    float fps = 10.0f;
    bool left_start = false;
    std::filesystem::path path;
    std::vector<Screenshot> frames;
    std::size_t limit = 600;
    std::optional<std::uint64_t> last_step;
    RecFormat format = RecFormat::Gif;
    bool waiting = false;
};

// The recorder's fields of the viewer: the recording, the choices of the section and the message
// of the last finished recording.
struct Recorder {
    std::optional<Recording> recording;
    RecFormat record_format = RecFormat::Gif;
    std::uint32_t record_limit = 600;  // 1..5000
    std::optional<std::string> record_message;
};

// An RGBA raster, 8 bits a channel, rows from the top, colour premultiplied by alpha as the GUI
// toolkit stores it (screenshots are opaque).
using Picture = Screenshot;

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

}  // namespace qrv::app::record
