// The "Prompt segmentation" tool: a box, a click or a structure name segmented with SegVol on the
// displayed series or on every phase of its group; its form, its run on the job thread and the
// landing of its coloured segments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/autotools/context_fwd.hpp"
#include "app/state/autotools/state.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"

namespace qrv::app::prompt_seg {

// The rotation of eight segment colours of the prompt and propagation results.
std::array<std::uint8_t, 3> rotation_colour(std::uint64_t index);
// The next colour of the rotation; the index moves on by one.
std::array<std::uint8_t, 3> take_colour(std::uint64_t& index);

// A class of the organ model's "total" task as the known-structure list shows and enters it.
std::string known_structure(std::uint8_t label);

// Seconds since `start` on the monotonic clock (whole seconds plus nanoseconds / 1e9; 0 when the
// clock went backwards).
double seconds_since(std::chrono::steady_clock::time_point start);

// The bytes still to download for a prompt of `kind` into the SegVol folder.
std::uint64_t missing_bytes(PromptKind kind, const std::filesystem::path& folder);
// The weights line of the form for those bytes.
std::string weights_line(std::uint64_t missing);

// The crosshair (voxel indices of `vol`) as a point of the prepared grid, or none when it lies
// outside the crop; `axes`, `flips` and `crop_start` as the preparation made them.
struct PreparedFrame {
    std::array<std::size_t, 3> axes{0, 1, 2};
    std::array<bool, 3> flips{false, false, false};
    std::array<std::size_t, 3> source{0, 0, 0};  // the volume's size along each canonical axis
    std::array<std::size_t, 3> crop_start{0, 0, 0};
    std::array<std::size_t, 3> crop{0, 0, 0};
};
std::optional<std::array<float, 3>> crosshair_in_prepared(const PreparedFrame& f, const std::array<double, 3>& voxel);
// The box of `half_mm` around the point, per canonical axis with the spacing of its source axis
// (floored at 0.001 mm, at least one voxel), limited to the crop: the three lows, then the highs.
std::array<float, 6> box_around(const PreparedFrame& f, const std::array<float, 3>& c,
                                const std::array<double, 3>& spacing_by_source, float half_mm);
// The request's crosshair carried to another volume through its patient point.
std::array<double, 3> voxel_of_point(const volume::Volume& vol, const std::array<double, 3>& p);

// One SegVol segmentation of one volume, on the job thread.
Result<SegVolResult> run_segvol(const std::shared_ptr<const volume::Volume>& vol, const SegVolRequest& request,
                                progress::Progress& progress);

// The request of the form for a volume and its crosshair (voxel indices).
SegVolRequest segvol_request(const SegVolDialog& d, const volume::Volume& v, const std::array<double, 3>& cursor,
                             std::string engine_dir);

// Builds the request of the form and starts the job. (The form and the landing, which the section
// calls, are declared with the section in autotools.hpp.)
void start_segvol(const auto_tools::Tooling& ctx);

}  // namespace qrv::app::prompt_seg
