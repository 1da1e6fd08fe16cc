// The DRR window: digitally reconstructed radiographs of one workspace's CT with one projector or
// both, rendered in a background job, shown with a grey window (and, for both projectors, their
// difference and agreement figures), and filed as planar images of the workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/windows/context.hpp"
#include "app/windows/analysis_state.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::drr_win {

// One pickable beam of the workspace's plans: "{plan label} · {beam name} (G {:.1}°)".
struct BeamEntry {
    std::size_t plan = 0;
    std::size_t beam = 0;
    std::string label;
};

// What the window's body asked for in one frame.
struct Requests {
    bool render = false;
    bool cancel = false;
    bool take_crosshair = false;
    std::optional<std::pair<std::size_t, std::size_t>> from_beam;  // plan and beam index
    bool add = false;
    bool close = false;
};

// The Tools menu's request.
void open_drr_dialog(const windows::Context& app);
// The per-frame driver (the dispatcher's turn).
void drr_window(const windows::Context& app);
// What the driver does after the body: crosshair, beam, filing, keeping or dropping the window
// (it stays while a render runs), cancel and the start of a render, in this order.
void carry_out(const windows::Context& app, DrrDialog d, const Requests& req, bool open);
// The completion step: takes a finished render at the start of the frame.
void poll_drr(const windows::Context& app);
// Starts the render job for the window's state.
void start_drr(const windows::Context& app);
// Files the results as planar images of the window's workspace, each with the parameters it was
// rendered with and the current inversion.
void add_drr_to_tree(const windows::Context& app, const DrrDialog& d);
// Rebuilds the window's textures when the display state changed; true when it did.
bool refresh_drr_textures(const windows::Context& app, DrrDialog& d);
// Gives the window's textures back to the shell.
void release_textures(const windows::Context& app, DrrDialog& d);

// The job's work: Siddon then ray-cast when `run_both`, else the parameters' projector.
Result<std::vector<DrrResult>> render_all(const volume::Volume& volume, const drr::DrrParams& params, bool run_both,
                                          progress::Progress& progress);
// The key of the display state the textures follow.
std::uint64_t texture_key(const DrrDialog& d);
// RGBA of one image under the grey window, and of the signed difference of two.
std::vector<std::uint8_t> grey_pixels(const drr::DrrImage& image, float black, float white, bool invert);
std::vector<std::uint8_t> difference_pixels(const drr::DrrImage& a, const drr::DrrImage& b);
// The plan beams of a workspace, in plan then beam order.
std::vector<BeamEntry> beam_list(const Model& model, int ws);
// The side of a tile: clamp(width / max(n, 1) − 8, 80, 520).
float tile_size(float available_width, std::size_t textures);

}  // namespace qrv::app::drr_win
