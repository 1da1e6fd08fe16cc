// The "Slice propagation" tool: a box drawn on one slice, refined by clicks, previewed on that
// slice or followed through a slice range by MedSAM2; its form, its job and the landing of its
// mask into the segment the tool writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/autotools/context_fwd.hpp"
#include "app/state/autotools/state.hpp"
#include "medsam2/engine.hpp"

namespace qrv::app::box_seg {

// The engine prompt of a box: its stack slice and pixel prompts (box corners, then clicks).
struct StackPrompt {
    std::size_t slice = 0;
    std::vector<medsam2::engine::PixelPrompt> points;
};

std::string_view view_name(std::uint8_t view);
// The number of slices of a view of the volume.
std::size_t view_slices(const volume::Volume& vol, std::uint8_t view);

std::optional<StackPrompt> engine_prompt(const Medsam2State& state, const volume::Volume& vol);
std::optional<std::pair<std::size_t, std::size_t>> prepared_range(const Medsam2State& state, const volume::Volume& vol,
                                                                  std::uint8_t view);

// (width, level) of a window preset, and the intensity bounds of a window.
std::pair<float, float> preset_window(std::uint8_t preset);
std::pair<float, float> bounds_of(const WindowSource& source, std::pair<float, float> viewport_level_width);

// A drag value over a 0-based index shown and typed 1-based, recorded like the project's controls
// (widgets/rects.hpp: `record_item`); true when it changed.
bool one_based(const char* id, std::size_t& value, std::size_t largest, std::string_view prefix,
               std::string_view name = {});

// What one run receives on the job thread.
struct Medsam2Input {
    StackPrompt prompt;
    medsam2::infer::PropagateOptions options;
    PrepKey key;
    std::filesystem::path folder;
    std::shared_ptr<medsam2::engine::Engine> engine;
    std::optional<Prepared> reuse;
    std::shared_ptr<const volume::Volume> volume;
    float lo = 0.0f;
    float hi = 0.0f;
    bool propagate = false;
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
    std::uint8_t variant = 0;
    int workspace = 0;
    std::string hub;
    medsam2::config::Config config;
};

Result<Medsam2Done> run_job(Medsam2Input input, progress::Progress& progress);

// Starts a preview or a propagation on the tool's workspace (nothing while a job runs). (The form
// and the landing, which the section calls, are declared with the section in autotools.hpp.)
void start_medsam2(const auto_tools::Tooling& ctx, bool propagate);

}  // namespace qrv::app::box_seg
