// The state of the two prompt tools that the viewer holds inside `AutoTools`: the SegVol prompt
// form and its job slot, the slice-propagation tool state and its job slot, and the position in
// the colour rotation both tools draw from. Plain data; the engines' types are only named here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "app/state/autotools/output.hpp"
#include "app/state/views/box_prompt.hpp"
#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "medsam2/config.hpp"
#include "nn/device.hpp"
#include "segvol/clip.hpp"
#include "segvol/weights.hpp"

namespace qrv::medsam2::engine {
class Engine;
}
namespace qrv::medsam2::preprocess {
struct Prepared;
}

namespace qrv::app::seg_engines {
struct PhaseInfo;
}

namespace qrv::app::prompt_seg {

enum class PromptKind : std::uint8_t { Box = 0, Point = 1, Text = 2 };

// What one SegVol run receives.
struct SegVolRequest {
    std::string structure;
    std::string engine_dir;
    std::string name;
    std::array<double, 3> crosshair_voxel{0.0, 0.0, 0.0};
    std::array<double, 3> crosshair_mm{0.0, 0.0, 0.0};
    float overlap = 0.5f;
    float threshold = 0.5f;
    bool refine = true;
    bool skip_search = false;
    float half_extent_mm = 40.0f;
    PromptKind kind = PromptKind::Box;
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
    // Where the checkpoint and tokeniser files are published, and the layer sizes of the
    // network (the published ones; tests run a narrow stand-in).
    std::string hub;
    segvol::weights::Sizes sizes;
    segvol::clip::Sizes text_sizes;
};

// One volume's result.
struct SegVolResult {
    std::vector<std::uint8_t> mask;  // one byte per voxel of the volume grid, 1 inside
    std::string name;
    std::string device_label;
    std::string frame_of_reference;
    std::uint64_t voxels = 0;
    std::uint64_t windows = 0;
    double seconds = 0.0;
    std::array<std::size_t, 3> dims{0, 0, 0};
    bool coarse_ran = false;
    // What the network passes had to say (a GPU pass that fell back to the CPU, say).
    std::vector<std::string> warnings;
};

// The prompt tool's form.
struct SegVolDialog {
    seg_engines::ToolOutput tool_output;
    std::string structure;
    std::string name = "Prompted";
    std::optional<std::string> outcome;
    int workspace = 0;
    float overlap = 0.5f;
    float threshold = 0.5f;
    bool refine = true;
    bool skip_search = false;
    float half_extent_mm = 40.0f;
    PromptKind kind = PromptKind::Box;
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
    std::string hub = std::string(nn::cache::kDefaultHub);
    segvol::weights::Sizes sizes;
    segvol::clip::Sizes text_sizes;
};

}  // namespace qrv::app::prompt_seg

namespace qrv::app::box_seg {

// The window the 8-bit stack is made with: the views' own, or a preset of the table.
struct WindowSource {
    std::optional<std::uint8_t> preset;  // none: the viewport's window
    bool operator==(const WindowSource&) const = default;
};

// Identifies a prepared stack.
struct PrepKey {
    std::string frame_of_reference;
    int workspace = 0;
    std::array<std::size_t, 3> dims{0, 0, 0};
    float lo = 0.0f;
    float hi = 0.0f;
    bool operator==(const PrepKey&) const = default;
};

struct Prepared {
    PrepKey key;
    std::shared_ptr<const medsam2::preprocess::Prepared> stack;
    std::shared_ptr<const volume::Volume> volume;
};

// The segment the tool wrote last: its segmentation series, its index and the name it was given.
// Results replace it only while all three still match.
struct Target {
    std::size_t series = 0;
    std::size_t index = 0;
    std::string name;
};

// The tracking options the tool hands the engine with every run; the stack range is filled at
// the run start, the slices per side are left to the engine.
struct TrackOptions {
    float threshold = 0.0f;
    bool both_directions = true;
    bool keep_largest = true;
};

struct Medsam2State {
    std::optional<BoxPrompt> prompt;
    BoxTool tool = BoxTool::Box;
    int workspace = 0;
    bool shown = false;
    bool changed = false;
    std::optional<int> dragging_view;  // the view a left press on the box started in
    bool auto_preview = true;
    std::optional<std::pair<std::size_t, std::size_t>> range;
    bool range_touched = false;
    bool add_to_existing = true;
    std::string name = "Propagated";
    WindowSource window;
    std::uint8_t variant = 0;
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
    TrackOptions options;
    std::shared_ptr<medsam2::engine::Engine> engine;
    std::optional<Prepared> prepared;
    std::optional<Target> target;
    std::optional<std::vector<std::uint8_t>> last_mask;
    std::optional<std::string> note;
    // The model host of the checkpoints and the layer sizes of the network (the published ones;
    // tests run a narrow stand-in).
    std::string hub = std::string(nn::cache::kDefaultHub);
    medsam2::config::Config config = medsam2::config::published();
};

// What a finished MedSAM2 run hands back.
struct Medsam2Done {
    std::optional<std::pair<std::size_t, std::size_t>> span;
    std::vector<std::uint8_t> mask;
    std::size_t count = 0;
    std::size_t tracked = 0;
    double seconds = 0.0;
    PrepKey key;
    std::string device;
    std::shared_ptr<medsam2::engine::Engine> engine;
    std::shared_ptr<const medsam2::preprocess::Prepared> stack;
    std::shared_ptr<const volume::Volume> volume;
    bool propagated = false;
};

struct Medsam2Finished {
    int ws = 0;
    Result<Medsam2Done> result;
};

}  // namespace qrv::app::box_seg
