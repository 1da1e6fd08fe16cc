// Recordings of a playback run: what is armed or running, its frames (the pictures cut from the
// window's screenshots) and the recorder's choices; the writers are the library's pictures'.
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

// The pictures a recording takes and writes (`picture::` holds their cut and their writers).
using Picture = picture::Picture;

}  // namespace qrv::app::record
