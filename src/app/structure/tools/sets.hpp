// Structure sets and segmentation series of the workspaces: making, removing and tying them to
// image series, removing their structures or segments, writing a segmentation series as DICOM
// SEG, carrying structures and segments between sets and workspaces (onto another grid where
// needed), and copying chosen structures onto the phases of a 4D group in a background job.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/actions.hpp"
#include "app/structure/tools/context_fwd.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::app::sets {

// Indices sorted ascending and cleared of duplicates.
std::vector<std::size_t> sorted_unique(std::vector<std::size_t> v);

// Adds an empty structure set or segmentation series on the displayed volume and selects it;
// nothing when the workspace holds no volume with three non-zero dimensions.
std::optional<std::size_t> new_set(const editor::Editing& ctx, int ws, bool seg);
// Removes the set; the selection keeps pointing at the same sets.
void remove_set(const editor::Editing& ctx, SetRef ref);
// Removes the items (indices out of range skipped); a locked structure set is refused with the
// locked notice.
void remove_items(const editor::Editing& ctx, SetRef ref, std::vector<std::size_t> items);

// The series that is written: the series itself for an empty list, else a copy holding clones of
// the chosen segments (ascending) under a fresh SOP Instance UID.
using SegToWrite = std::variant<const dicomseg::SegSeries*, dicomseg::SegSeries>;
SegToWrite seg_to_write(const dicomseg::SegSeries& series, std::vector<std::size_t> chosen);
// "SEG_{cleaned description}{_n_of_m}.dcm".
std::string suggested_seg_name(const std::string& description, std::optional<std::pair<std::size_t, std::size_t>> part);
// Asks for a file (the dialog program, or the in-app browser when none serves) and then writes the
// chosen segments (all of them for an empty list) as one DICOM SEG file.
void export_seg_series(const editor::Editing& ctx, SetRef ref, std::vector<std::size_t> chosen);
// Writes them to `path`, from what the series holds now; the outcome goes to "Done" or "Error".
void write_seg_series(const editor::Editing& ctx, SetRef ref, const std::vector<std::size_t>& chosen,
                      const std::filesystem::path& path);
// Ties a set to an image series of its workspace.
void connect(const editor::Editing& ctx, SetRef ref, const std::string& series_uid);
// Re-binds the workspace's segmentation series to its displayed volume.
void rebind_seg_series(const editor::Editing& ctx, int ws);

// Carries items into another set (a new one for `kNew`), onto its grid.
void transfer_items(const editor::Editing& ctx, ItemAction::Transfer t);
// Copies a whole set to another workspace; a move removes it from the source.
void transfer_set(const editor::Editing& ctx, const SetAction::Transfer& t);
// Starts the "Copy to phases" job.
void transfer_to_phases(const editor::Editing& ctx, ItemAction::CopyToPhases c);
// The current indices of the items a copy onto phases carried, found by the identity kept with the
// request (set UID, then ROI Number or segment name, each matched once), with the set's index;
// nothing when the set is gone.
std::optional<std::pair<std::size_t, std::vector<std::size_t>>> carried_items(const editor::EditingView& ctx,
                                                                              const PhasesCopy& req);
// Removes the carried items of a landed move onto phases, by their identity.
void remove_carried(const editor::Editing& ctx, const PhasesCopy& req);

}  // namespace qrv::app::sets
