// The "Transfer by relationship" window: one structure of a source workspace placed into a
// destination workspace at the same offset from a reference structure both hold (or through a
// typed matrix), filed as a new coloured segment there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/windows/context.hpp"
#include "app/windows/transfer_state.hpp"
#include "geometry/volume.hpp"
#include "registration/transform3.hpp"

namespace qrv::app {
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::transfer_win {

// The first label containing "heart" or "herz" in any case.
std::optional<std::size_t> default_reference(std::span<const std::string> labels);
// The mask carried through `transform` (source patient points to destination ones) onto `dst`,
// nearest voxel; 0/1 per destination voxel.
std::vector<std::uint8_t> map_mask(std::span<const std::uint8_t> mask, const volume::Grid& src, const volume::Grid& dst,
                                   const registration::Transform3& transform);
// Opens a fresh dialog (source A, destination the first open of B to D), replacing any open one.
void open_transfer_dialog(const windows::Context& app);
// Sets the status when the dialog is open.
void transfer_status(const windows::Context& app, std::string text);
void swap_direction(const windows::Context& app);
// The "▶ Transfer" request.
void run_transfer(const windows::Context& app);
// The dispatcher's turn: upkeep, the window, then the swap, transfer and close requests.
void transfer_window(const windows::Context& app);

}  // namespace qrv::app::transfer_win
