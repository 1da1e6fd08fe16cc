// The running state of a display run for the program that drives it: with QRV_UI_STATE naming a
// file, every frame replaces that file with one JSON object
//   {"frame", "line", "command", "mouse": [x, y], "down": [l, r, m], "presses": [l, r, m],
//    "releases": [l, r, m], "wheel"}
// (the frame count; the script line being run, from 0, and its first word, "end" after the last;
// the pointer as the main window's GUI saw it in its last frame, in window pixels, or null when it
// was outside; the buttons held then; how many presses and releases of each button that GUI has
// handled; the wheel notches it has received, up positive, handled by the next frame). A driver
// waits on these instead of on the clock: a click has landed once its release is counted, a gate
// is reached once its line is the one being run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qrv::ui {

class FrameState {
public:
    // The writer QRV_UI_STATE asks for, or none.
    static std::optional<FrameState> from_env();
    explicit FrameState(std::filesystem::path path) : path_(std::move(path)) {}

    // Counts what the last frame's GUI handled and rewrites the file (through a sibling renamed into
    // place, so a reader never sees half of it). Call once per frame, before the next one starts.
    void update(std::size_t line, std::string_view command);
    // Rewrites the file with the same counts for the line now being run (a wait that starts
    // within a frame's step: the driver sees that it has begun).
    void note(std::size_t line, std::string_view command);

private:
    void write(std::size_t line, std::string_view command) const;

    std::filesystem::path path_;
    std::array<std::uint64_t, 3> presses_{};
    std::array<std::uint64_t, 3> releases_{};
    double wheel_ = 0.0;
};

}  // namespace qrv::ui
